// Adopting a version-1 session: its canonical Core session (the one of the same id, or one made
// for it once) and a fresh runtime session on the requesting harness.
#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "sessionhost/host/legacy/legacy.h"
#include "sessionhost/host/legacy/legacy_api.h"
#include "sessionhost/host/turns/prepare_internal.h"
#include "sessionhost/patterns.h"
#include "sessionhost/public_receipt.h"

namespace darovidiz::sessionhost::host {

namespace {

// Whether the Core has no session of the id: the host's own not-found, or the Core's fault.
bool CoreSessionMissing(const errors::Error& err) {
  // Both forms count as missing. Any other error is not taken as absence, so AdoptLegacy creates a
  // session only on a definite "not found".
  if (errors::Is(err, kErrNotFound)) return true;
  const core::Fault* fault = core::FindFault(err);
  return fault != nullptr && fault->code == "not_found";
}

}  // namespace

Result<LegacyAdoptionResponse> LegacyApi::AdoptLegacy(const sync::Context& ctx,
                                                      std::string_view host_id,
                                                      std::string_view previous_session_id,
                                                      std::string_view idempotency_key,
                                                      bool replace_native_session) {
  // Malformed ids and a missing consent to replace the native session are refused before the
  // operation begins, so nothing has to be undone.
  if (!Matches(Patterns().identifier, previous_session_id) ||
      !Matches(Patterns().idempotency_key, idempotency_key) || !replace_native_session)
    return errors::Fail(kErrInvalidRequest);
  const Lease lease = DZ_TRY(host_.BeginRuntimeOperation(host_id));
  // Ends the operation on each later return, including those inside DZ_TRY. It is declared only
  // after the begin succeeded, so each end has its begin.
  struct EndOperation {
    Host* host;
    std::string host_id;
    ~EndOperation() { host->EndRuntimeOperation(host_id); }
  } end{&host_, std::string(host_id)};
  // Adoption is an optional ability of the store. It is looked up before the Core is touched, so
  // an unsupported store leaves no new Core session behind.
  auto* adoptions = dynamic_cast<LegacyAdoptionStore*>(host_.store_);
  if (adoptions == nullptr) return errors::Fail(kErrUnsupported);
  // The shared_ptr is declared before the lock that uses it, so the mutex outlives the unlock.
  // Holding it exclusively makes adoptions of one previous id run one after another.
  std::shared_ptr<std::shared_mutex> reset = host_.ResetLock(previous_session_id);
  std::unique_lock adopting(*reset);
  {
    std::unique_lock state(host_.state_.mu);
    if (host_.state_.legacy_lanes.contains(previous_session_id)) return errors::Fail(kErrConflict);
  }

  core::CommandMeta meta;
  meta.workspace = host_.options_.workspace;
  meta.actor = host_.options_.actor;
  Result<core::SessionReceipt> read = host_.CoreSession(ctx, previous_session_id);
  if (!read) {
    if (!CoreSessionMissing(read.error())) return std::unexpected(read.error());
    core::CommandMeta create = meta;
    // The key comes from workspace, actor and previous id, not from the caller's idempotency_key.
    // Two adoptions of one id under different caller keys therefore send the Core the same
    // creation key.
    create.idempotency_key =
        Opaque("legacy_adopt_", {host_.options_.workspace.workspace_id,
                                 host_.options_.actor.actor_id, previous_session_id});
    core::Outcome<core::SessionReceipt> created =
        DZ_TRY(host_.core_->CreateSession(ctx, create, core::CreateSessionCommand{}));
    // A created receipt replaces the failed read, so found and created sessions pass the same
    // checks below.
    read = std::move(created.value);
  }
  const core::SessionReceipt& receipt = *read;
  const std::string& session_id = receipt.session.session.session_id;
  if (!Matches(Patterns().identifier, session_id) ||
      receipt.workspace.workspace_id != host_.options_.workspace.workspace_id ||
      receipt.actor.actor_id != host_.options_.actor.actor_id || receipt.status != "open")
    return errors::Fail(kErrConflict);
  // A session with a root goal must have a binding that names the same session and goal. One
  // without a root goal skips this check.
  if (receipt.root_goal_id) {
    core::CommandMeta bound = meta;
    bound.session_id = session_id;
    const core::SessionBindingReceipt binding = DZ_TRY(host_.core_->GetSessionBinding(ctx, bound));
    if (binding.session.session_id != session_id || binding.root.goal_id != *receipt.root_goal_id)
      return errors::Fail(kErrConflict);
  }
  LegacyAdoptionResponse out;
  out.core_session = DZ_TRY(PublicSessionReceiptValue(receipt));
  // The public form must encode; the answer carries it as that canonical text decodes.
  DZ_TRY(canonical::Encode(out.core_session));
  // The store is written last, once the receipt has passed its checks and its public form has
  // encoded, so a failure above stores no adoption.
  out.session = DZ_TRY(adoptions->AdoptLegacy(ctx, previous_session_id, session_id, host_id));
  out.receipt = lease;
  out.previous_session_id = std::string(previous_session_id);
  return out;
}

}  // namespace darovidiz::sessionhost::host
