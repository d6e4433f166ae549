// Continuity events: one record per change to a goal's world, appended to the stream of the
// goal's tree at the next stream version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "internal/domain/context.h"
#include "internal/domain/fields.h"

namespace darovidiz::domain {

// One continuity event: its identity and place in the stream, its type and schema version, when
// it happened and was recorded, who did it where, its payload and the optional correlation,
// causation and idempotency identifiers. The decoder does not test event_type against the
// catalogue; appending does (AcceptEventType).
struct EventRecord {
  std::string event_id;
  std::string stream_id;
  int64_t stream_version = 0;
  std::string event_type;
  int64_t schema_version = 1;
  Instant occurred_at;
  Instant recorded_at;
  ActorContext actor;
  std::string workspace_id;
  canonical::Object payload;
  std::optional<std::string> correlation_id;
  std::optional<std::string> causation_id;
  std::optional<std::string> idempotency_key;

  static const Fields<EventRecord>& Table();
  static void Check(Reader& r, const EventRecord& e);
  // Payload compares by its canonical text.
  friend bool operator==(const EventRecord& a, const EventRecord& b);
};

Result<EventRecord> DecodeEventRecord(std::string_view path, const canonical::Value& v);

// The bounds of an idempotency key in characters, after white space is trimmed: every event of a
// command carries the command's key, so these are the bounds of every command's key.
inline constexpr int64_t kIdempotencyKeyMinChars = 8;
inline constexpr int64_t kIdempotencyKeyMaxChars = 256;
// The event record's check of a command's idempotency key, with its reader's error text
// ("idempotency_key: string is shorter than 8 characters").
Status CheckIdempotencyKey(std::string_view key);

}  // namespace darovidiz::domain
