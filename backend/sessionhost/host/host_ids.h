// The host's identifiers and bounds of its leases: random ids, the canonical turn ids, the
// longest lease and the grace of a lapsed runtime.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::sessionhost::host {

inline constexpr std::chrono::nanoseconds kMaxLeaseTTL = std::chrono::seconds(60);
// How long serve lets a runtime's lease stay expired, nothing using the runtime, before it ends
// the runtime: long beyond a page's renewal (every 15 s) and a hidden tab's slowed timers (about
// once a minute), so only a runtime whose client is gone is ended.
inline constexpr std::chrono::nanoseconds kLapsedRuntimeGrace = std::chrono::minutes(10);

// 24 bytes of the secure random source as 48 lower-case hex digits.
platform::errors::Result<std::string> RandomID();

// "turn_" and the lower-case hex SHA-256 of the session id and the key joined by one NUL byte.
std::string CanonicalTurnID(std::string_view session_id, std::string_view idempotency_key);
// The key of a turn of the version-1 API: "legacyturn_" over its session id and turn id.
std::string LegacyTurnID(std::string_view session_id, std::string_view turn_id);

}  // namespace darovidiz::sessionhost::host
