// The ports of harness switches the host calls: the target preparations a turn claims, the waits on
// them, the own-thread contexts of a target's first turn and the start-up recovery of targets.
#pragma once

#include "sessionhost/host/host_fwd.h"
#include "sessionhost/host/runtime_records.h"

namespace darovidiz::sessionhost::host {

// The switch-target preparation a turn claimed: the prepared session it starts on and the
// preparation's id; both empty when nothing was claimed.
struct TargetClaim {
  std::optional<TargetSessionReceipt> receipt;
  std::string preparation_id;
};

// The switch-target preparations of harness switches, as a turn uses them.
class SwitchTargets {
 public:
  virtual ~SwitchTargets() = default;
  // The ready preparation of the turn's transition (in stage "packaging", on a preparing
  // segment), validated and claimed for the turn; an empty claim when there is none to claim.
  virtual Result<TargetClaim> ClaimPreparedTarget(const sync::Context& ctx, const Lease& lease,
                                                  const PreparedTurn& turn) = 0;
  // Marks the claimed preparation consumed once the turn's segment holds its provider handle.
  virtual Status ConsumeTargetPreparation(const sync::Context& ctx, std::string_view preparation_id,
                                          std::string_view idempotency_key,
                                          std::string_view fingerprint) = 0;
  // Marks the claimed preparation retired after the turn failed before its runtime took it.
  virtual Status RetireFailedTargetPreparationClaim(const sync::Context& ctx,
                                                    std::string_view preparation_id,
                                                    std::string_view idempotency_key,
                                                    std::string_view fingerprint,
                                                    std::string_view reason) = 0;
};

// Optional capability of the switch targets: while the session's switch is packaging, waits for
// this host's own target preparation still in flight (or ctx); true when a wait completed.
// "target_preparation_uncertain" (409) for a preparation that cannot be waited for. Without it
// a turn on a packaging switch is refused so.
class TargetPreparationAwaiter {
 public:
  virtual ~TargetPreparationAwaiter() = default;
  virtual Result<bool> AwaitTargetPreparation(const sync::Context& ctx, const Session& session) = 0;
};

// Whose thread a history read is for: the caller's workspace and actor, and the session.
struct ThreadScope {
  std::string workspace_id;
  std::string actor_id;
  std::string session_id;
};

// Optional capability of the switch targets: the bounded own-thread context a switch target's
// first turn carries, frozen for the target harness from the session's earlier thread under the
// turn's claimed preparation, so that every attempt of it carries the same bytes; and the same
// for the first turn of a fresh conversation a reconnect opened, whose agent knows nothing of the
// session's earlier conversation either.
class HandoffThreadContexts {
 public:
  virtual ~HandoffThreadContexts() = default;
  virtual Result<acp::OwnThreadContext> HandoffThreadContext(
      const sync::Context& ctx, const Transition& transition, const PromptHandoff& handoff,
      const TurnPreparation& preparation, const Session& session, const Segment& segment) = 0;
  virtual Result<acp::OwnThreadContext> FreshConversationThreadContext(
      const sync::Context& ctx, const TurnPreparation& preparation, const Session& session,
      const Segment& segment) = 0;
};

// Optional capability of the switch targets: at start-up, ends the target preparations that
// another process owned (reserved ones fail, dispatched, ready or claimed ones become unknown,
// all with reason "owner_restarted").
class SwitchTargetRecovery {
 public:
  virtual ~SwitchTargetRecovery() = default;
  virtual Status RecoverTargetPreparations(const sync::Context& ctx, std::string_view owner_id) = 0;
};

}  // namespace darovidiz::sessionhost::host
