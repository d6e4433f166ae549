// The steps the turn pipeline shares: the Core session of a turn, the release of a budget
// reservation and the activation of a segment with an observed provider handle.
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

// Gives closing work a context that outlives the caller: the caller's cancellation is dropped and
// a limit of five seconds set instead, so a cancelled turn can still release its budget or
// activate its segment. Whoever takes it calls cancel() when done.
sync::WithCancelResult FinishingContext(const sync::Context& caller) {
  return sync::WithTimeout(sync::WithoutCancel(caller), std::chrono::seconds(5));
}

Result<core::SessionReceipt> Host::CoreSession(const sync::Context& ctx,
                                               std::string_view session_id) {
  // A malformed id ends here with kErrInvalidRequest, before Core is asked; workspace and actor
  // come from the host's options, not from the caller.
  if (!Matches(Patterns().identifier, session_id)) return errors::Fail(kErrInvalidRequest);
  core::CommandMeta meta;
  meta.workspace = options_.workspace;
  meta.actor = options_.actor;
  meta.session_id = std::string(session_id);
  return core_->GetSession(ctx, meta, session_id);
}

Status Host::ReleaseBudgetPreparation(
    const sync::Context& ctx, std::string_view reason,
    const runtimepolicy::controller::BudgetPreparedTurn& reservation) {
  if (options_.budget == nullptr) return errors::Fail(kErrUnsupported);
  auto finishing = FinishingContext(ctx);
  Status released = options_.budget->Release(finishing.ctx, reservation, reason);
  // The status is held first so that cancel() runs whether the release succeeded or failed.
  finishing.cancel();
  return released;
}

Result<Session> Host::ActivateObservedProvider(const sync::Context& ctx,
                                               std::string_view session_id, int64_t ordinal,
                                               int64_t expected_generation,
                                               std::string_view operation_id,
                                               std::string_view provider_handle) {
  auto finishing = FinishingContext(ctx);
  // Filled by position: ordinal comes before expected_generation and both are int64_t, so swapping
  // them would still compile.
  ActivateRequest request{std::string(session_id), ordinal, expected_generation,
                          std::string(operation_id), std::string(provider_handle)};
  Result<Session> session = store_->Activate(finishing.ctx, request);
  finishing.cancel();
  return session;
}

}  // namespace darovidiz::sessionhost::host
