// The runtime policy controller: where the session host turns policy intents into guarded,
// idempotent Core policy revisions, and admits every turn of a budgeted session against the
// budget ledger.
//
// A policy intent is a small JSON object asking for a session's behaviour mode and two optional
// caps (API cost, session tokens). An unchanged policy is only recorded in the policy intent
// journal; a change becomes the Core's ReviseRSIPolicy under a runtime guard the controller
// issues. The journal makes every intent idempotent: the same request replays its result, another
// request under the same key is refused, and a guard that expired during a failed attempt is
// replaced once.
//
// A budgeted turn (a Base policy capping cost or session tokens) is configured in the ledger
// under a revision named after the Core policy revision and reserved as a root turn; the prepared
// turn the host keeps is proved against the ledger again before it is settled, held or released.
//
// The controller keeps no state between calls and takes no lock: the journal and the ledger
// serialise concurrent calls in their transactions. Its collaborators are not owned.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/contract.h"
#include "runtimepolicy/budget/ledger.h"
#include "runtimepolicy/controller/host_ports.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/guard_issuer.h"
#include "runtimepolicy/policy_intent_store.h"
#include "runtimepolicy/reliability.h"

namespace darovidiz::runtimepolicy::controller {

using errors::Error;
using platform::time::Instant;

// The label of the keyed digest that names the Core idempotency key of a policy intent. Fixed
// for all time: the Core keys of earlier revisions are derived from it.
inline constexpr std::string_view kPolicyIntentLabel = "darovidiz.runtime-policy.intent.v1";
static_assert(kPolicyIntentLabel.size() == 34);

// The budget capability of a harness host and model.
class BudgetCapabilityResolver {
 public:
  virtual ~BudgetCapabilityResolver() = default;
  virtual Result<budget::Capability> Capability(const core::CallContext& ctx,
                                                std::string_view host_id,
                                                std::string_view model_id) = 0;
};

using ControllerClock = std::function<Instant()>;

class Controller final : public BudgetPort,
                         public RecoveredTurnBudget,
                         public PolicyResolver,
                         public PolicyReviser {
 public:
  // The intent as operation "first_turn": a changing policy only while the session has no
  // runtime record (generation 0).
  Result<core::SessionReceipt> ResolvePolicy(const core::CallContext& ctx,
                                             const PolicyIntentRequest& request) override;
  // The intent as operation "revise".
  Result<core::SessionReceipt> RevisePolicy(const core::CallContext& ctx,
                                            const PolicyIntentRequest& request) override;

  // True for a receipt that fails its own checks, is not Base, or caps cost or session tokens.
  bool RequiresPreparation(const core::RSIPolicyReceipt& receipt) const override;
  Result<BudgetPreparedTurn> Prepare(const core::CallContext& ctx,
                                     const BudgetPrepareRequest& request) override;
  Status Settle(const core::CallContext& ctx, const BudgetPreparedTurn& prepared,
                const BudgetOutcome& outcome) override;
  Status HoldAmbiguous(const core::CallContext& ctx, const BudgetPreparedTurn& prepared,
                       std::string_view reason) override;
  Status Release(const core::CallContext& ctx, const BudgetPreparedTurn& prepared,
                 std::string_view reason) override;
  Status ReleaseRecoveredTurn(const core::CallContext& ctx, std::string_view workspace_id,
                              std::string_view session_id, std::string_view host_id,
                              std::string_view turn_id) override;
  Status SettleRecoveredTurn(const core::CallContext& ctx, std::string_view workspace_id,
                             std::string_view session_id, std::string_view host_id,
                             std::string_view turn_id, std::string_view status) override;

 private:
  friend Result<std::unique_ptr<Controller>> NewController(
      Authority authority, BudgetCapabilityResolver* capabilities, budget::BudgetLedger* ledger,
      core::Service* core, const GuardIssuer* issuer, PolicyIntentStore* intents,
      ControllerClock clock, ReliabilityCeilings reliability);
  Controller() = default;

  struct Requested;
  Instant Now() const;
  Result<core::SessionReceipt> ApplyPolicyIntent(const core::CallContext& ctx,
                                                 std::string_view operation,
                                                 const PolicyIntentRequest& request);
  Result<core::RuntimeGuardEvidence> IssuePolicyIntentGuard(const core::CallContext& ctx,
                                                            std::string_view mode,
                                                            const PolicyIntentRequest& request);
  Result<core::SessionReceipt> Revise(const core::CallContext& ctx, const Requested& requested,
                                      const PolicyIntentRequest& request,
                                      const core::RuntimeGuardEvidence& guard);
  Result<budget::Binding> BindingForPrepared(const core::CallContext& ctx,
                                             const BudgetPreparedTurn& prepared);

  Authority authority_;
  BudgetCapabilityResolver* capabilities_ = nullptr;
  budget::BudgetLedger* ledger_ = nullptr;
  core::Service* core_ = nullptr;
  const GuardIssuer* issuer_ = nullptr;
  PolicyIntentStore* intents_ = nullptr;
  ControllerClock clock_;
  ReliabilityCeilings reliability_;
};

// Fails with "runtime budget controller requires Core, authority, guard issuer and durable
// journals" without the authority, ledger, Core, issuer or journal; "runtime budget controller
// authorities do not share one owner boundary" when the issuer signs with another authority;
// kErrReliabilityCeilingsInvalid for ceilings out of bounds (all zero means the defaults).
// Without a clock the controller reads the wall clock.
Result<std::unique_ptr<Controller>> NewController(Authority authority,
                                                  BudgetCapabilityResolver* capabilities,
                                                  budget::BudgetLedger* ledger, core::Service* core,
                                                  const GuardIssuer* issuer,
                                                  PolicyIntentStore* intents, ControllerClock clock,
                                                  ReliabilityCeilings reliability);

}  // namespace darovidiz::runtimepolicy::controller
