// The reconnect of a canonical session onto a fresh native conversation: the store records it,
// the provider retires the old runtime session, and the store confirms it.
#include <mutex>
#include <shared_mutex>

#include "sessionhost/fault.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/preparation_hold.h"
#include "sessionhost/host/turns/turn_resets.h"

namespace darovidiz::sessionhost::host {

Result<Session> TurnResets::ReconnectCanonicalSession(const sync::Context& ctx,
                                                      std::string_view host_id,
                                                      std::string_view session_id,
                                                      const ReconnectRequest& request) {
  DZ_TRY(host_.CurrentLease(host_id));
  DZ_TRY(host_.CoreSession(ctx, session_id));
  auto lock = host_.ResetLock(session_id);
  std::unique_lock reset(*lock);
  return ReplaceNativeSession(ctx, host_id, session_id, request);
}

Result<Session> TurnResets::ReplaceNativeSession(const sync::Context& ctx, std::string_view host_id,
                                                 std::string_view session_id,
                                                 const ReconnectRequest& request) {
  auto* reconnects = dynamic_cast<ReconnectStore*>(host_.store_);
  if (reconnects == nullptr) return errors::Fail(kErrUnsupported);
  DZ_TRY(reconnects->Reconnect(ctx, session_id, host_id, request));  // a replay goes on alike
  HoldReconnectForTests(ctx, request.idempotency_key);
  if (DZ_TRY(reconnects->ReconnectRetirementPending(ctx, session_id, request))) {
    if (auto* retirer = Offers<ProviderRuntimeRetirer>(host_.provider_)) {
      const std::string operation = Opaque("reconnect_", {session_id, request.idempotency_key});
      if (Status retired = retirer->RetireSessionRuntime(host_id, session_id, operation);
          !retired) {
        return errors::Fail(*errors::Join(
            {MakeFault("runtime_teardown_uncertain", 409,
                       "The fresh conversation is recorded, but local runtime retirement was not "
                       "confirmed. Reconnect the host before continuing."),
             retired.error()}));
      }
    }
    DZ_TRY(reconnects->ConfirmReconnectRetirement(ctx, session_id, request));
  }
  return host_.store_->Get(ctx, session_id);
}

}  // namespace darovidiz::sessionhost::host
