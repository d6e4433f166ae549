// What accompanies every call of the Core service: the caller's context, the identity of the
// call, and the outcome of a command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/context.h"
#include "platform/sync/context.h"

namespace darovidiz::core {

// The context of one call: its cancellation, deadline and call-scoped values. A default one
// never ends.
using CallContext = platform::sync::Context;

// Who calls, in which workspace and session, and under which idempotency key.
//
// Trust: a CommandMeta is built only by trusted in-process code (the transports, the session
// host, the composition root) from the transport's own identity and the daemon's configuration.
// The actor, its kind, its agent id and above all its roles (the "admin" role bypasses the
// membership and ownership checks of memories, conflicts and drift) are never taken from
// request bodies, headers or tool arguments. A transport that lets a caller name its actor or
// roles hands that caller every private record of the workspace.
struct CommandMeta {
  // The workspace acted in; its workspace_id is required by every operation.
  domain::WorkspaceContext workspace;
  // Who acts; its actor_id is required by every operation.
  domain::ActorContext actor;
  // The session acted in; empty when the caller has none. Commands require it, and so do the
  // reads that act for a session.
  std::string session_id;
  // The caller's key of this write; empty for reads. Commands require it.
  std::string idempotency_key;
};

// HTTP statuses that commands answer with: 201 for the commands that create something, 200
// for the others.
inline constexpr int64_t kStatusOK = 200;
inline constexpr int64_t kStatusCreated = 201;

// The outcome of a command.
template <class T>
struct Outcome {
  // Built by the command, or rebuilt from the stored receipt when the command is replayed.
  T value{};
  // The command's own status, else the status stored with its receipt, else 200.
  int64_t http_status = kStatusOK;
  // The receipt's JSON text, as stored by the first run or as produced by the replay; empty
  // when there is none, and transports then project value themselves.
  std::string canonical_json;
  // The version of the root goal's continuity stream that the command advanced or checked; 0
  // for a command that reports none (such as session creation).
  int64_t stream_version = 0;
  // Whether this is the replay of an earlier command with the same key and request.
  bool replayed = false;
};

// The texts of SessionStatus and SessionCapability (core/session.h): the Core creates every
// session "open" and writes no other status; a session is a "continuity" session, or an
// "rsi_child_task" session admitted under a parent for a multi-agent task.
inline constexpr std::string_view kSessionStatusOpen = "open";
inline constexpr std::string_view kSessionCapabilityContinuity = "continuity";
inline constexpr std::string_view kSessionCapabilityRSIChildTask = "rsi_child_task";

}  // namespace darovidiz::core
