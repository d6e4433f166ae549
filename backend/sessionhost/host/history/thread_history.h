// The pieces of a session's own thread history that the turn pipeline and the switch handoff
// share with it: the accepted-turn receipt as the history reads it back, the masking of the
// session's provider handles, and the history's byte bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sessionhost/host/turns/turn.h"
#include "sessionhost/runtimestore/runtime_records.h"

namespace darovidiz::sessionhost::host {

// What a provider handle becomes wherever a text of the thread is shown.
inline constexpr std::string_view kPrivateRuntimeReference = "[private runtime reference]";

// The accepted turn a journal receipt holds (its id, session, segment ordinal, status and input
// fingerprint required; generation, assistant text, capture admission and usage as present);
// none when the text is no such receipt.
std::optional<AcceptedTurn> DecodeAcceptedTurnReceipt(std::string_view json);

// The provider handles of the session's earlier, active and pending segments replaced by the
// private reference, then the public sanitiser with the bound.
std::string ThreadSanitize(std::string_view text, size_t bound, const Session& session);

// The most JSON bytes of a history of limit turns (1 to 50), and each turn's text budget:
// (total - 2048) / limit - 1200, within 128 and 16384.
int64_t ThreadHistoryBytes(int64_t limit);
int64_t ThreadTurnBudget(int64_t limit);

}  // namespace darovidiz::sessionhost::host
