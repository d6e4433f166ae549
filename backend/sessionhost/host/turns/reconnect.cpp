// The reconnect of a canonical session onto a fresh native conversation: the store records it,
// the provider retires the old runtime session, and the store confirms it; and the same move
// made for a turn whose conversation the runtime can no longer resume.
#include <mutex>
#include <shared_mutex>

#include "sessionhost/fault.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/preparation_hold.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/patterns.h"
#include "sessionhost/runtimestore/runtime_store.h"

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

Result<bool> TurnResets::FreshConversationForTurn(const sync::Context& ctx,
                                                  std::string_view host_id,
                                                  std::string_view session_id,
                                                  TurnRequest& request) {
  auto* resume = Offers<ProviderConversationResume>(host_.provider_);
  auto* store = dynamic_cast<SQLiteRuntimeStore*>(host_.store_);
  if (resume == nullptr || store == nullptr || request.expected_generation < 1 ||
      !Matches(Patterns().idempotency_key, request.idempotency_key))
    return false;
  // Only for a turn that would otherwise go on to run: one its own first checks refuse (a
  // request invalid for the host, a host not connected, a runtime process gone) moves nothing,
  // and is refused as before.
  if (!ValidateTurnRequest(host_id, request) || !host_.CapabilityOf(host_id)) return false;
  if (auto* status = Offers<ProviderRuntimeStatus>(host_.provider_);
      status != nullptr && !status->RuntimeConnected(host_id))
    return false;
  const ReconnectRequest move{request.expected_generation,
                              Opaque("fresh_", {session_id, request.idempotency_key}), true};
  // A repeat of a turn the session was moved for: the move is finished when it was left
  // unconfirmed, and the turn goes on at the generation it gave the session.
  const ReconnectOperation recorded =
      DZ_TRY(store->MultiAgentReconnectOperation(ctx, session_id, move.idempotency_key));
  if (recorded.found) {
    if (recorded.host_id != host_id ||
        recorded.request.expected_generation != request.expected_generation)
      return false;
    if (!recorded.completed) DZ_TRY(ReconnectCanonicalSession(ctx, host_id, session_id, move));
    request.expected_generation += 1;
    return true;
  }
  // Only a session the turn would run on as it stands, resuming a conversation of this host:
  // anything else (a switch, a pending segment, another generation, a turn already begun) is
  // left to the turn's own checks.
  auto got = host_.store_->Get(ctx, session_id);
  if (!got) return false;
  const Session& session = *got;
  if (session.generation != request.expected_generation || session.transition || session.pending ||
      !session.active || session.active->host_id != host_id || session.active->status != "active" ||
      session.active->provider_handle.empty())
    return false;
  // A conversation the runtime resumes (every turn of a live one) moves nothing: that is asked
  // first, so such a turn reads neither its preparation nor its journal here.
  if (resume->ConversationResumable(ctx, host_id, session_id, session.active->provider_handle))
    return false;
  if (auto* preparations = dynamic_cast<TurnPreparationStore*>(host_.store_)) {
    auto found = preparations->TurnPreparation(ctx, session_id, request.idempotency_key);
    if (found || !errors::Is(found.error(), kErrNotFound)) return false;
  }
  if (auto found = host_.FindJournal(ctx, request.idempotency_key, session);
      found || !errors::Is(found.error(), kErrNotFound))
    return false;
  auto moved = ReconnectCanonicalSession(ctx, host_id, session_id, move);
  if (!moved) {
    // A move recorded but not confirmed holds the session: that is said. Any other refusal
    // (unresolved work of the session among them) is the turn's own to meet.
    if (const Fault* f = AsFault(moved.error()); f != nullptr && f->code == kTeardownUncertainCode)
      return errors::Fail(moved.error());
    return false;
  }
  request.expected_generation = moved->generation;
  return true;
}

}  // namespace darovidiz::sessionhost::host
