// The controller as the session host's budget port: preparing a budgeted turn in the ledger and
// proving a prepared turn before it is settled, held or released.
#include <fmt/format.h>

#include "publicactivity/publicactivity.h"
#include "runtimepolicy/controller/controller.h"

namespace darovidiz::runtimepolicy::controller {

namespace {

// Two refusals that callers must be able to tell apart: Capability() answers a request, receipt or
// prepared turn that cannot be proved, Blocked() a well-formed turn that the clock or the ledger
// does not let start.
auto Capability() { return errors::Fail(kErrCapabilityUnavailable); }
auto Blocked() { return errors::Fail(budget::kErrAdmissionBlocked); }

// "-<revision>-<content hash>": how the ledger revision of a Core policy revision ends.
std::string CoreRevisionSuffix(int64_t revision, std::string_view content_hash) {
  // Prepare appends this to the ledger revision and BindingForPrepared searches for it, so both go
  // through this one helper. Revision 2 with hash "ab12" gives "-2-ab12".
  return fmt::format("-{}-{}", revision, content_hash);
}

// A Base receipt whose budget caps cost or session tokens.
bool Budgeted(const ReceiptPolicies& policies) {
  // Caps on wall time or children alone do not count, since the ledger policy built in Prepare
  // carries the token and cost caps and nothing else of the budget.
  return policies.mode == kBehaviorModeBase &&
         (policies.budget.max_api_cost_micro_usd || policies.budget.max_session_tokens);
}

}  // namespace

bool Controller::RequiresPreparation(const core::RSIPolicyReceipt& receipt) const {
  // True does not promise that Prepare succeeds. A receipt that fails validation or has another
  // mode also answers true, which sends the host to Prepare, where the same validation refuses it.
  Result<ReceiptPolicies> policies = ValidateReceipt(receipt);
  return !policies || policies->mode != kBehaviorModeBase || Budgeted(*policies);
}

Result<BudgetPreparedTurn> Controller::Prepare(const core::CallContext& ctx,
                                               const BudgetPrepareRequest& request) {
  const core::SessionReceipt& session = request.core_session;
  // These checks come before any ledger call, so a malformed request leaves no row behind. The
  // session id must also equal the one inside the Core receipt, or a turn could be charged to
  // another session.
  if (ledger_ == nullptr || request.host_id.empty() || request.session_id.empty() ||
      request.turn_id.empty() || request.request_fingerprint.empty() ||
      request.session_id != session.session.session.session_id ||
      session.workspace.workspace_id.empty()) {
    return Capability();
  }
  Result<ReceiptPolicies> policies = ValidateReceipt(session.rsi_policy);
  if (!policies || !Budgeted(*policies)) return Capability();

  // Budgeted turns only within the effective wall-clock ceiling after the session's start.
  const Instant start =
      session.started_at.IsZero() ? session.session.session.started_at : session.started_at;
  const Instant now = Now();
  const int64_t wall_seconds = reliability_.Effective(policies->budget).max_wall_seconds;
  // The ceiling is exclusive and elapsed time is cut to whole seconds: under 60 seconds, 59.9 s
  // divides to 59 and passes, while 60.0 s gives 60 and is blocked. A clock that reads earlier
  // than the start is blocked as well.
  if (start.IsZero() || now < start || now.MicrosSince(start) / 1'000'000 >= wall_seconds) {
    return Blocked();
  }

  // Without a resolver the policy is display-only with its three flags off. A resolver that fails
  // or returns an invalid capability refuses the turn; it does not fall back to this default.
  budget::Capability capability{std::string(budget::kEnforcementDisplayOnly), false, false, false};
  if (capabilities_ != nullptr) {
    Result<budget::Capability> resolved =
        capabilities_->Capability(ctx, request.host_id, request.model);
    if (!resolved || !resolved->Validate()) return Capability();
    capability = std::move(*resolved);
  }

  const core::RSIPolicyReceipt& receipt = session.rsi_policy;
  budget::Policy policy;
  // The name ties one ledger policy to one Core revision and its content. Configuring the same
  // name later with a different capability is therefore an identity conflict in the ledger.
  policy.revision =
      "rsi-budget-core-v1" + CoreRevisionSuffix(receipt.revision, receipt.content_hash);
  policy.hash = receipt.budget_policy_hash;
  policy.max_total_tokens = policies->budget.max_session_tokens;
  policy.max_api_cost_micro_usd = policies->budget.max_api_cost_micro_usd;
  policy.capability = std::move(capability);

  budget::AdmissionRequest admission;
  admission.scope =
      budget::Scope{session.workspace.workspace_id, request.session_id, request.host_id};
  admission.turn_id = request.turn_id;
  admission.lineage_id = request.session_id;
  admission.policy = policy;
  // A prepared turn is its own root: the turn id serves as both the admitted turn and the root
  // turn.
  admission.attribution = budget::Attribution{std::string(budget::kRoleRoot), request.turn_id, ""};

  // Errors from Configure and Admit reach the caller unchanged. Blocked() is kept for a ledger
  // that answered, but did not admit the turn.
  DZ_TRY(ledger_->Configure(ctx, admission.scope, policy));
  budget::Admitted admitted = DZ_TRY(ledger_->Admit(ctx, admission));
  if (!admitted.decision.admit) return Blocked();
  // The id computed from the request must match the turn the ledger returns, because it becomes
  // the reservation token by which the closing calls find the binding.
  const std::string binding_id = admission.ID();
  if (admitted.turn.ID() != binding_id) return Blocked();
  // The ledger replays a turn whatever became of it; only an open reservation can carry the
  // turn's run. One that was settled, held or given back would let the provider work outside
  // the cap, and its settlement would then be refused.
  if (admitted.turn.status != budget::kStatusReserved) return Blocked();

  // Derived from workspace, session, revision and hash, without the turn, so BindingForPrepared
  // can compute it again from the stored scope. By now the reservation exists, which is why a
  // failure here has to give it back.
  Result<std::string> receipt_id = authority_.PolicyReceiptID(
      admission.scope.workspace_id, request.session_id, receipt.revision, receipt.content_hash);
  if (!receipt_id) {
    (void)ledger_->Release(ctx, admission);  // no half-made reservation stays behind
    return Capability();
  }
  // Nothing here depends on the clock, so repeating Prepare for a turn that is still reserved
  // returns an equal value.
  return BudgetPreparedTurn{binding_id, receipt.behavior_policy_hash, std::move(*receipt_id),
                            receipt.revision, receipt.content_hash};
}

Result<budget::Binding> Controller::BindingForPrepared(const core::CallContext& ctx,
                                                       const BudgetPreparedTurn& prepared) {
  // Settle, HoldAmbiguous and Release come through here before they touch the ledger row. The
  // token must have the form of a digest before it is looked up.
  if (ledger_ == nullptr || !budget::ValidDigest(prepared.reservation_token)) return Capability();
  Result<budget::Binding> binding = ledger_->LookupBinding(ctx, prepared.reservation_token);
  if (!binding || binding->ID() != prepared.reservation_token) return Capability();
  // The scope comes from the stored binding and the revision and hash from the caller, so a token
  // paired with the receipt id of another session or revision does not match.
  Result<std::string> receipt_id =
      authority_.PolicyReceiptID(binding->scope.workspace_id, binding->scope.session_id,
                                 prepared.core_policy_revision, prepared.core_policy_content_hash);
  if (!receipt_id || *receipt_id != prepared.policy_receipt_id ||
      !budget::ValidDigest(prepared.runtime_behavior_fingerprint) ||
      binding->policy.revision.find(CoreRevisionSuffix(
          prepared.core_policy_revision, prepared.core_policy_content_hash)) == std::string::npos) {
    return Capability();
  }
  return binding;
}

Status Controller::Settle(const core::CallContext& ctx, const BudgetPreparedTurn& prepared,
                          const BudgetOutcome& outcome) {
  // The status is a gate only and is not passed to the ledger; an unknown one is refused before
  // any lookup.
  if (!publicactivity::IsTurnEnd(outcome.status)) {
    return Capability();
  }
  const budget::Binding binding = DZ_TRY(BindingForPrepared(ctx, prepared));
  budget::Usage usage{std::string(budget::kProvenanceUnavailable), {}, {}, {}, {}};
  if (outcome.usage) {
    // The host's cost figure is not carried: only the provider's token counts are proved.
    usage =
        budget::Usage{std::string(budget::kProvenanceProviderReported), outcome.usage->input_tokens,
                      outcome.usage->output_tokens, outcome.usage->total_tokens, std::nullopt};
  }
  DZ_TRY(ledger_->Settle(ctx, binding, usage));
  return {};
}

Status Controller::HoldAmbiguous(const core::CallContext& ctx, const BudgetPreparedTurn& prepared,
                                 std::string_view) {
  // A held turn can still be settled later, but the ledger refuses to release it. The unnamed last
  // argument is not used.
  const budget::Binding binding = DZ_TRY(BindingForPrepared(ctx, prepared));
  DZ_TRY(ledger_->MarkAmbiguous(ctx, binding));
  return {};
}

Status Controller::Release(const core::CallContext& ctx, const BudgetPreparedTurn& prepared,
                           std::string_view) {
  const budget::Binding binding = DZ_TRY(BindingForPrepared(ctx, prepared));
  DZ_TRY(ledger_->Release(ctx, binding));
  return {};
}

Status Controller::ReleaseRecoveredTurn(const core::CallContext& ctx, std::string_view workspace_id,
                                        std::string_view session_id, std::string_view host_id,
                                        std::string_view turn_id) {
  // Unlike the calls that take a prepared turn, recovery treats a missing ledger or an unknown
  // turn as success: there is no reservation to close.
  if (ledger_ == nullptr) return {};
  const budget::Scope scope{std::string(workspace_id), std::string(session_id),
                            std::string(host_id)};
  const std::optional<budget::Binding> binding =
      DZ_TRY(ledger_->LookupTurnBinding(ctx, scope, turn_id));
  if (!binding) return {};
  DZ_TRY(ledger_->Release(ctx, *binding));
  return {};
}

Status Controller::SettleRecoveredTurn(const core::CallContext& ctx, std::string_view workspace_id,
                                       std::string_view session_id, std::string_view host_id,
                                       std::string_view turn_id, std::string_view status) {
  // Checked ahead of the ledger, so a status that is no turn end is refused even when no ledger is
  // configured.
  if (!publicactivity::IsTurnEnd(status)) return Capability();
  if (ledger_ == nullptr) return {};
  const budget::Scope scope{std::string(workspace_id), std::string(session_id),
                            std::string(host_id)};
  const std::optional<budget::Binding> binding =
      DZ_TRY(ledger_->LookupTurnBinding(ctx, scope, turn_id));
  if (!binding) return {};
  // The outcome was observed after the fact: no usage of it is proved.
  const budget::Usage usage{std::string(budget::kProvenanceUnavailable), {}, {}, {}, {}};
  DZ_TRY(ledger_->Settle(ctx, *binding, usage));
  return {};
}

}  // namespace darovidiz::runtimepolicy::controller
