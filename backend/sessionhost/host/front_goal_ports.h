// The ports of front-goal admission the host calls: the settlement of a refused claim and the scope
// checks of a claim, with the scope's projection.
#pragma once

#include "sessionhost/host/host_fwd.h"
#include "sessionhost/host/runtime_records.h"

namespace darovidiz::sessionhost::host {

// The settlement of a front-goal claim that the host refused before dispatch.
class FrontGoalAdmission {
 public:
  virtual ~FrontGoalAdmission() = default;
  // A turn preparation that carries the claim's rejection, for a refusal met before any was
  // claimed.
  virtual Result<TurnPreparation> AcquireFrontGoalRejection(const sync::Context& ctx,
                                                            std::string_view host_id,
                                                            std::string_view session_id,
                                                            const TurnRequest& request) = 0;
  // Records the rejection of that exact claim in the runtime store and the journal and settles
  // the preparation.
  virtual Status SettleFrontGoalRejectedClaim(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      const std::optional<TurnPreparation>& preparation,
      const std::optional<runtimepolicy::controller::BudgetPreparedTurn>& budget,
      const TurnRequest& request, bool began_journal) = 0;
  // The recorded rejection of the turn of that key as its JSON object (with a fingerprint, only
  // the rejection of that request); kErrNotFound when the turn was not refused there.
  virtual Result<std::string> ReadFrontGoalRejection(const sync::Context& ctx,
                                                     std::string_view host_id,
                                                     std::string_view session_id,
                                                     std::string_view idempotency_key,
                                                     std::string_view fingerprint) {
    (void)ctx, (void)host_id, (void)session_id, (void)idempotency_key, (void)fingerprint;
    return errors::Fail(kErrNotFound);
  }
};

// The front-goal scope: whether the session's bound goal may continue now, and under which
// exact Core, runtime and provider facts (the answer of the front-goal scope route).
struct FrontGoalScopeProjection {
  int64_t schema_version = 1;
  Lease receipt;
  std::string session_id;
  int64_t generation = 0;
  int64_t segment_ordinal = 0;
  int64_t session_version = 0;
  std::string goal_id;
  std::string goal_status;
  int64_t goal_version = 0;
  int64_t stream_version = 0;
  std::string effective_mode;
  int64_t policy_revision = 0;
  std::string policy_content_hash;
  std::string budget_state = "unknown";
  std::string goal_constraints_state = "unknown";
  std::string scope_state = "unknown";
  std::string reason;
  bool continue_ready = false;
  std::string scope_fingerprint;
  std::string route_digest;
  std::string framework_version;
  std::string framework_sha256;
  std::string framework_transport;

  static const domain::Fields<FrontGoalScopeProjection>& Table();
  friend bool operator==(const FrontGoalScopeProjection&,
                         const FrontGoalScopeProjection&) = default;
};

// The scope checks of a turn's front-goal claim (a front-goal start or check).
class FrontGoalScope {
 public:
  virtual ~FrontGoalScope() = default;
  // Before the preparation claim: the scope that admits the claim (ready with the claimed goal,
  // versions, policy and scope fingerprint), none for a request without a claim; else
  // "front_goal_scope_changed" (409) or the error that stopped the projection.
  virtual Result<std::optional<FrontGoalScopeProjection>> Preflight(const sync::Context& ctx,
                                                                    std::string_view session_id,
                                                                    const Lease& lease,
                                                                    const TurnRequest& request) = 0;
  // Right after the preparation claim: freezes the claim in the Core under the turn's key (a
  // retry replays the receipt), validated before and after; the Core's refusal unchanged.
  virtual Result<core::SessionReceipt> Freeze(const sync::Context& ctx, std::string_view session_id,
                                              std::string_view fingerprint,
                                              const FrontGoalScopeProjection& scope,
                                              const Lease& lease, const TurnRequest& request) = 0;
  // At admission and at the final fence: the claimed goal is active, the session open in Base
  // mode, the segment active, the provider scope ready and the completed source turn matching;
  // else "front_goal_scope_changed" (409) or the error that stopped the check.
  virtual Status ValidateSourceScope(const sync::Context& ctx, std::string_view session_id,
                                     const Lease& lease, const TurnRequest& request) = 0;
  // The scope a client reads before it builds a claim: the continuation scope, or with
  // explicit_start the start scope (generation 0 for a session without a runtime).
  virtual Result<FrontGoalScopeProjection> Project(const sync::Context& ctx,
                                                   std::string_view session_id,
                                                   std::string_view goal_id, int64_t generation,
                                                   const Lease& lease, bool explicit_start) = 0;
};

// Whether err refuses a front-goal claim for good: a host fault of a scope, source, subject,
// lease, retirement or budget-boundary guard, or a Core fault of a stale admission or a denied
// authorization.
bool FrontGoalDefiniteGuardError(const errors::Error& err);

}  // namespace darovidiz::sessionhost::host
