// The identities the agent session derives from its bound identity and an operation's inputs:
// idempotency keys, the ids of what a command creates, and the instant a start carries, so that a
// repeated call with the same inputs sends the Core a byte-identical command.
#pragma once

#include <string>
#include <string_view>

#include "internal/domain/context.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"

namespace darovidiz::agentsession {

namespace errors = platform::errors;
using platform::time::Instant;

// Operation names inside derived keys.
inline constexpr std::string_view kKeyStartGoal = "start-goal";
inline constexpr std::string_view kKeyContinueGoal = "continue-goal";
inline constexpr std::string_view kKeyContinueActivate = "continue-activate";
inline constexpr std::string_view kKeyPause = "pause";
inline constexpr std::string_view kKeyCompletionCheckpoint = "completion-checkpoint";
inline constexpr std::string_view kKeyCompletionFinish = "completion-finish";
inline constexpr std::string_view kKeyRemember = "remember";
inline constexpr std::string_view kKeyOnTrack = "on-track";

// Who the keys are derived for.
struct Binding {
  domain::WorkspaceContext workspace;
  domain::ActorContext actor;
  std::string session_id;
};

// The canonical JSON of {"schema": 1, "workspace_id", "actor_id", "session_id", "operation",
// "goal_id", "extra"}; text that is not valid UTF-8 fails ("Request validation failed.").
errors::Result<std::string> KeyDocument(const Binding& binding, std::string_view operation,
                                        std::string_view goal_id, std::string_view extra);

// "agent-session:" operation ":" and the SHA-256 hex of KeyDocument. The two completion keys
// read "agent-completion:" step ":" and the same hex instead.
errors::Result<std::string> Key(const Binding& binding, std::string_view operation,
                                std::string_view goal_id, std::string_view extra);

// The first 16 bytes of SHA-256 over key, one zero byte and label, as 32 hex digits.
std::string Entity(std::string_view key, std::string_view label);

// 2024-01-01T00:00:00Z plus the seconds of SHA-256(key)[0..3] (big-endian) plus the
// microseconds of [4..5] * 16 + the high four bits of [6].
Instant StartGoalRequestInstant(std::string_view key);

}  // namespace darovidiz::agentsession
