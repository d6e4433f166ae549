/*
 * Carries out policy changes, delegations and stops by ordering calls to the policy store, the
 * catalog, an Admission and an Executor. Service reads the session's current policy, refuses while
 * a revision is pending, and builds a short-lived Coordinator for each delegation or stop. The
 * Coordinator records a step before it acts on it, so a failure in between leaves a record behind.
 * One mutex serializes policy revisions, delegations and messages; policy reads, model searches
 * and stops do not take it.
 */
#include "multiagent/service.h"

#include "platform/crypto/crypto.h"

namespace darovidiz::multiagent {

namespace {

auto Unavailable() { return errors::Fail(kErrUnavailable); }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned keeps the shifted value between 0 and 15. Byte 0xAF gives 10 and
  // 15, so "af"; as a negative char it would index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

// The same parent and key give the same id, which lets a repeated request meet its earlier
// reservation. The NULs keep the parts apart: parent "ab" with key "c" and parent "a" with key
// "bc" hash different input.
std::string DerivedChildID(std::string_view parent_session_id, std::string_view key) {
  std::string input = "vantorel.multiagent.child.v1";
  input += '\0';
  input += parent_session_id;
  input += '\0';
  input += key;
  return "multiagent-" + platform::crypto::SHA256Hex(input).substr(0, 32);
}

Result<std::string> NewChildID() {
  const std::string bytes = DZ_TRY(platform::crypto::RandomBytes(16));
  // 16 bytes become 32 digits, so these ids have the same form and length as the derived ones.
  return "multiagent-" + Hex(bytes);
}

host::MultiAgentPolicyResponse PolicyView(const PolicyReceipt& r) {
  host::MultiAgentPolicyResponse out;
  out.schema_version = 1;
  out.session_id = r.session_id;
  out.revision = r.revision;
  // A pending revision that turns the mode on shows enabled false and requested_enabled true, so a
  // caller can tell a wish from what is in force.
  out.enabled = r.policy.enabled && r.application_state == kApplied;
  out.requested_enabled = r.policy.enabled;
  out.allowed_hosts = r.policy.allowed_hosts;
  out.content_hash = r.content_hash;
  out.application_state = r.application_state;
  // A caller can repeat the revision under this key to finish it.
  if (r.application_state == kPending) out.pending_operation_id = r.idempotency_key;
  return out;
}

Result<Child> Coordinator::Delegate(const Context& ctx, std::string_view parent,
                                    std::string_view prompt, std::string_view name,
                                    std::string_view selector, std::string_view effort,
                                    std::string_view key) {
  // Checked ahead of the arguments, so a session with the mode off gets the disabled error even
  // for a malformed request.
  if (!policy_.Validate() || !policy_.enabled) return errors::Fail(kErrDisabled);
  if (admission_ == nullptr || executor_ == nullptr || catalog_ == nullptr || !ValidID(parent) ||
      !ValidText(prompt, kMaxPromptBytes) || !ValidText(name, kMaxNameBytes) ||
      !ValidText(key, kMaxKeyBytes)) {
    return errors::Fail(kErrInvalid);
  }
  // Resolving comes before the reservation, so an unknown or disallowed model leaves no reserved
  // child behind.
  const Model model = DZ_TRY(catalog_->Resolve(ctx, policy_, selector, effort));
  // The fields are filled by position and most are strings, so a change of order in
  // AdmissionRequest would compile and mix them up. The reservation gets the prompt's digest; the
  // prompt itself goes to the executor alone.
  AdmissionRequest request{std::string(parent), DerivedChildID(parent, key),
                           std::string(name),   platform::crypto::SHA256Hex(prompt),
                           model.host_id,       model.model_id,
                           model.selector,      model.default_effort,
                           std::string(key)};
  Admission::Admitted admitted = DZ_TRY(admission_->ReserveAndAdmit(ctx, request));
  // A replay returns the stored child if its turn already runs or has completed. With another
  // status, such as one admitted but never dispatched, it goes on and dispatches.
  if (admitted.replayed &&
      (admitted.child.status == "running" || admitted.child.status == "completed")) {
    return std::move(admitted.child);
  }
  // Recorded before the turn is sent. If the marking fails, as for a rejected child, nothing is
  // dispatched.
  DZ_TRY(admission_->MarkDispatching(ctx, admitted.child));
  Executor::Dispatched dispatched =
      executor_->Dispatch(ctx, DispatchRequest{admitted.child, std::string(prompt)});
  // Dispatch may return an error together with its outcome, so the outcome is stored before that
  // error is returned. If storing fails too, the storage error is the one reported.
  Result<Child> updated = admission_->ApplyDispatchOutcome(ctx, admitted.child, dispatched.outcome);
  if (!updated) return errors::Fail(updated.error());
  if (dispatched.error) return errors::Fail(*dispatched.error);
  return updated;
}

Result<bool> Coordinator::Stop(const Context& ctx, std::string_view parent,
                               std::string_view child) {
  if (admission_ == nullptr || executor_ == nullptr || !ValidID(parent) || !ValidID(child)) {
    return errors::Fail(kErrInvalid);
  }
  // The tombstone comes first and is not undone, so it stays even when the executor then fails to
  // stop the child.
  const Child stopped = DZ_TRY(admission_->Tombstone(ctx, parent, child));
  return executor_->Stop(ctx, stopped);
}

Result<host::MultiAgentPolicyResponse> Service::Policy(const Context& ctx,
                                                       std::string_view session_id) {
  if (o_.policies == nullptr) return Unavailable();
  return PolicyView(DZ_TRY(o_.policies->Current(ctx, session_id)));
}

Result<std::vector<host::MultiAgentModel>> Service::FindModels(const Context& ctx,
                                                               std::string_view session_id,
                                                               std::string_view query,
                                                               int64_t limit) {
  if (o_.policies == nullptr) return Unavailable();
  const PolicyReceipt current = DZ_TRY(o_.policies->Current(ctx, session_id));
  // While a revision is pending, the mode is neither on nor off for use, so the search is refused
  // rather than run on the requested hosts.
  if (current.application_state != kApplied) return Unavailable();
  const std::vector<Model> models = DZ_TRY(o_.catalog.Find(ctx, current.policy, query, limit));
  std::vector<host::MultiAgentModel> out;
  out.reserve(models.size());
  for (const Model& m : models) {
    out.push_back(host::MultiAgentModel{m.host_id, m.provider, m.model_id, m.label, m.selector,
                                        m.efforts, m.default_effort});
  }
  return out;
}

Result<host::MultiAgentPolicyResponse> Service::RevisePolicy(
    const Context& ctx, const host::MultiAgentPolicyRequest& request) {
  // Held until the return, including during the hooks below. The mutex is not recursive, so a hook
  // must not call back into RevisePolicy, Delegate or Message on the same thread.
  std::lock_guard lock(mu_);
  if (o_.policies == nullptr) return Unavailable();
  const multiagent::Policy policy{1, request.enabled, request.allowed_hosts};
  if (!ValidText(request.idempotency_key, kMaxKeyBytes) || !policy.Validate()) {
    return errors::Fail(kErrInvalid);
  }
  const std::string hash = PolicyContentHash(policy);
  // Looked up before can_revise is asked, so repeating an applied revision answers from its
  // receipt even when the session can't be revised now. The same key with other content is
  // refused.
  const PolicyStore::Found found =
      DZ_TRY(o_.policies->ByOperation(ctx, request.session_id, request.idempotency_key));
  if (found.found) {
    if (found.receipt.content_hash != hash) return errors::Fail(kErrInvalid);
    if (found.receipt.application_state == kApplied) return PolicyView(found.receipt);
  }
  if (o_.can_revise) {
    const bool can = DZ_TRY(o_.can_revise(ctx, request.session_id));
    if (!can) return Unavailable();
  }
  PolicyStore::Revised revised = DZ_TRY(o_.policies->ReviseForApply(
      ctx, request.session_id, request.expected_revision, hash, policy, request.idempotency_key));
  // The revision is already stored as pending here. If applying it fails, it stays pending, and a
  // repeat with the same key comes back to this point.
  if (revised.needs_apply) {
    if (!o_.apply_policy) return Unavailable();
    DZ_TRY(o_.apply_policy(ctx, request.session_id, request.idempotency_key));
    DZ_TRY(o_.policies->MarkApplied(ctx, request.session_id, revised.receipt.revision,
                                    request.idempotency_key));
    // The receipt was taken before MarkApplied. Without this line the answer would still show
    // pending, with enabled false.
    revised.receipt.application_state = std::string(kApplied);
  }
  return PolicyView(revised.receipt);
}

Result<host::MultiAgentChildResponse> Service::Delegate(
    const Context& ctx, const host::MultiAgentDelegateRequest& request) {
  std::lock_guard lock(mu_);
  if (o_.policies == nullptr || !o_.admission_factory) return Unavailable();
  const PolicyReceipt current = DZ_TRY(o_.policies->Current(ctx, request.parent_session_id));
  if (current.application_state != kApplied) return Unavailable();
  // Built for this call and this policy. The Coordinator keeps a bare pointer to it, so the
  // admission has to outlive it, as the order of these locals ensures.
  std::unique_ptr<Admission> admission =
      DZ_TRY(o_.admission_factory(ctx, request.parent_session_id, current));
  Coordinator coordinator(current.policy, &o_.catalog, admission.get(), o_.executor);
  const Child child =
      DZ_TRY(coordinator.Delegate(ctx, request.parent_session_id, request.prompt, request.name,
                                  request.selector, request.effort, request.idempotency_key));
  return host::MultiAgentChildResponse{
      1, child.child_id, child.name, child.selector, child.effort, child.status};
}

Result<host::MultiAgentStopResponse> Service::Stop(const Context& ctx, std::string_view parent,
                                                   std::string_view child) {
  if (o_.stop_admission == nullptr) return Unavailable();
  // Stopping never reads the policy, so an empty one will do: a child can be stopped after the
  // mode was turned off or while a revision is pending.
  Coordinator coordinator(multiagent::Policy{}, &o_.catalog, o_.stop_admission, o_.executor);
  const bool delivered = DZ_TRY(coordinator.Stop(ctx, parent, child));
  // The status is the same whether or not the executor delivered the stop; delivered carries that
  // difference.
  return host::MultiAgentStopResponse{1, std::string(child), delivered, "cancellation_requested"};
}

Result<canonical::Value> Service::Message(const Context& ctx,
                                          const host::MultiAgentMessageRequest& request) {
  std::lock_guard lock(mu_);
  if (!o_.message_delivery) return Unavailable();
  return o_.message_delivery(ctx, request);
}

}  // namespace darovidiz::multiagent
