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

namespace {

inline constexpr std::string_view kFreshMovePrefix = "fresh_";

// The key of the reconnect that moves a session onto a fresh conversation for a turn.
std::string FreshMoveKey(std::string_view session_id, std::string_view turn_key) {
  return Opaque(kFreshMovePrefix, {session_id, turn_key});
}

// Whether a turn's earlier preparation may go with it onto a fresh conversation: retryable
// (released, so never admitted) on this host, made for this very request at the session's
// current generation and segment. A policy intent goes along: its resolution is bound to the
// fingerprint the turn had before the move (FingerprintBeforeMove). A turn carrying a continuity
// fence or a front-goal claim stays: no reconnect starts while the session's fence stands, and a
// front-goal claim names the goal scope of the conversation it was sent on, which a fresh one
// does not have. Such a turn meets its own checks and, failing on the resume, says why.
bool Carriable(const TurnPreparation& p, const Session& session, const TurnRequest& request) {
  auto fingerprint = RequestFingerprint(request);
  return p.status == kPreparationRetryable && p.host_id == session.active->host_id &&
         p.expected_generation == request.expected_generation &&
         p.generation == session.generation && p.ordinal == session.active->ordinal &&
         fingerprint && p.request_fingerprint == *fingerprint &&
         request.continuity_fence_id.empty() && !request.front_goal_start &&
         !request.front_goal_check;
}

}  // namespace

Result<bool> TurnResets::AdoptUnusedMove(const sync::Context& ctx, std::string_view host_id,
                                         std::string_view session_id, const ReconnectRequest& own) {
  auto* store = dynamic_cast<SQLiteRuntimeStore*>(host_.store_);
  if (store == nullptr || own.expected_generation < 1 || !own.replace_native_session ||
      !own.carried_preparation_id.empty())
    return false;
  const ReconnectOperation unused =
      DZ_TRY(store->UnusedReconnect(ctx, session_id, own.expected_generation));
  if (!unused.found || unused.host_id != host_id ||
      !unused.request.idempotency_key.starts_with(kFreshMovePrefix) ||
      unused.request.idempotency_key == own.idempotency_key)
    return false;
  // A move stopped before its old runtime's retirement was confirmed is finished first, as its
  // own repeat would finish it.
  if (!unused.completed)
    DZ_TRY(ReconnectCanonicalSession(ctx, host_id, session_id, unused.request));
  if (Status adopted = store->AdoptReconnect(ctx, session_id, host_id, unused.request, own);
      !adopted) {
    // Taken meanwhile (another request adopted it, or a turn began on it): the request goes on
    // as sent and meets its own checks.
    if (errors::Is(adopted.error(), kErrConflict)) return false;
    return errors::Fail(adopted.error());
  }
  return true;
}

Result<Session> TurnResets::ReconnectSession(const sync::Context& ctx, std::string_view host_id,
                                             std::string_view session_id,
                                             const ReconnectRequest& request) {
  DZ_TRY(host_.CurrentLease(host_id));
  DZ_TRY(AdoptUnusedMove(ctx, host_id, session_id, request));
  return ReconnectCanonicalSession(ctx, host_id, session_id, request);
}

Result<Session> TurnResets::CarryTurnOnto(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view session_id, const ReconnectRequest& move,
                                          const TurnPreparation& carried,
                                          const std::optional<sessionjournal::Identity>& begun) {
  DZ_TRY(host_.CurrentLease(host_id));
  DZ_TRY(host_.CoreSession(ctx, session_id));
  auto* preparations = dynamic_cast<TurnPreparationStore*>(host_.store_);
  if (preparations == nullptr) return errors::Fail(kErrUnsupported);
  auto lock = host_.ResetLock(session_id);
  std::unique_lock reset(*lock);
  // Claims, cancels and admissions of the preparation all hold this lock: unchanged since it was
  // read, it is still retryable and its turn has not reached the runtime. The pending entry goes
  // first, so that whatever stops part-way leaves a state a retry already knows: the preparation
  // without its entry (begun again at the next attempt), then carried with the move in one
  // commit.
  auto again = preparations->TurnPreparation(ctx, session_id, carried.idempotency_key);
  if (!again) return errors::Fail(again.error());
  if (*again != carried) return errors::Fail(kErrConflict);
  if (begun) DZ_TRY(host_.journal_->DropPending(ctx, *begun));
  return ReplaceNativeSession(ctx, host_id, session_id, move);
}

Result<std::string> TurnResets::FingerprintBeforeMove(const sync::Context& ctx,
                                                      std::string_view host_id,
                                                      std::string_view session_id,
                                                      const TurnRequest& request,
                                                      std::string fingerprint) {
  auto* store = dynamic_cast<SQLiteRuntimeStore*>(host_.store_);
  if (store == nullptr || request.expected_generation < 2 ||
      !Matches(Patterns().idempotency_key, request.idempotency_key))
    return fingerprint;
  const ReconnectOperation recorded = DZ_TRY(store->MultiAgentReconnectOperation(
      ctx, session_id, FreshMoveKey(session_id, request.idempotency_key)));
  if (!recorded.found || recorded.host_id != host_id ||
      recorded.request.expected_generation + 1 != request.expected_generation)
    return fingerprint;
  TurnRequest first = request;
  first.expected_generation = recorded.request.expected_generation;
  return RequestFingerprint(first);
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
  ReconnectRequest move{request.expected_generation,
                        FreshMoveKey(session_id, request.idempotency_key), true};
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
  // The move the daemon made for a turn that was never recorded (serve stopped between the two),
  // unused since, is the one this turn would make: it becomes this turn's.
  if (DZ_TRY(AdoptUnusedMove(ctx, host_id, session_id, move))) {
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
  // A turn begun before on this conversation goes along only while it provably never reached
  // the runtime: its preparation retryable (never admitted) and its journal entry, if any,
  // pending. It is carried onto the fresh conversation rather than run twice or left failing.
  std::optional<TurnPreparation> carried;
  if (auto* preparations = dynamic_cast<TurnPreparationStore*>(host_.store_)) {
    auto found = preparations->TurnPreparation(ctx, session_id, request.idempotency_key);
    if (found) {
      carried = std::move(*found);
    } else if (!errors::Is(found.error(), kErrNotFound)) {
      return false;
    }
  }
  std::optional<sessionjournal::Identity> begun;
  if (auto found = host_.FindJournal(ctx, request.idempotency_key, session); found) {
    if (!carried || found->first.status != "pending" ||
        found->second.session_handle !=
            RuntimeSegmentJournalKey(session_id, session.active->ordinal) ||
        found->second.request_fingerprint != carried->request_fingerprint)
      return false;
    begun = std::move(found->second);
  } else if (!errors::Is(found.error(), kErrNotFound)) {
    return false;
  }
  if (carried && !Carriable(*carried, session, request)) return false;
  // A reservation from the usage budget goes along unchanged: the ledger holds it for the turn
  // (its id, not its fingerprint), and the preparation at the next generation takes it up again.
  if (carried) {
    TurnRequest at_next = request;
    at_next.expected_generation = session.generation + 1;
    auto fingerprint = RequestFingerprint(at_next);
    if (!fingerprint) return false;
    move.carried_preparation_id = carried->id;
    move.carried_fingerprint = std::move(*fingerprint);
  }
  auto moved = carried ? CarryTurnOnto(ctx, host_id, session_id, move, *carried, begun)
                       : ReconnectCanonicalSession(ctx, host_id, session_id, move);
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
