// The hand-over of a running preparation into the session's turn admission, the admission's
// dispatch state, and the two probes for unfinished work.
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_rows.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "sessionhost/runtimestore/turn_rows.h"

namespace darovidiz::sessionhost {

// Turns a running preparation into a turn admission inside one transaction. The checks, the
// insert, the delete and the fence's consumption share `tx`, and each failure returns before
// Commit, so a caller sees either the finished hand-over or an error.
Result<TurnAdmission> SQLiteRuntimeStore::TransferTurnPreparation(
    const Context& ctx, const sessionhost::TurnPreparation& preparation, std::string_view owner_id,
    const TurnAdmissionRequest& request) {
  // The request has to repeat the preparation's identity field by field. A mismatch is a malformed
  // request, reported before the clock or the database is touched, whereas disagreement with
  // stored rows further down is a conflict.
  if (!ValidKey(owner_id) || request.session_id != preparation.session_id ||
      request.host_id != preparation.host_id || request.ordinal != preparation.ordinal ||
      request.idempotency_key != preparation.idempotency_key ||
      request.request_fingerprint != preparation.request_fingerprint ||
      request.expected_generation != preparation.generation) {
    return errors::Fail(kErrInvalidRequest);
  }
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const std::string_view session = preparation.session_id;

  const std::optional<sessionhost::TurnPreparation> stored =
      DZ_TRY(rows::PreparationByID(tx, preparation.id));
  if (!stored) return errors::Fail(kErrNotFound);
  // The whole stored row is compared, not just owner and status, so a caller holding an outdated
  // copy gets a conflict even when id and owner still match.
  if (stored->owner_id != owner_id || stored->status != kPreparationRunning ||
      !(*stored == preparation)) {
    return errors::Fail(kErrConflict);
  }

  const std::optional<int64_t> stored_generation = DZ_TRY(rows::SessionGeneration(tx, session));
  if (!stored_generation) return errors::Fail(kErrNotFound);
  const int64_t generation = *stored_generation;
  // A preparation made at generation 4 cannot be admitted once its session stands at 5.
  if (generation != preparation.generation) return errors::Fail(kErrConflict);

  // The count covers the session, not this ordinal, so an admission already held for another turn
  // of it also blocks the transfer.
  if (DZ_TRY(ReconfigurationPending(tx, session)) ||
      DZ_TRY(rows::TurnAdmissionCount(tx, session)) > 0) {
    return errors::Fail(kErrConflict);
  }
  const bool fenced = !request.continuity_fence_id.empty();
  // A session with policy revisions can be admitted through a fence alone.
  if (!fenced && DZ_TRY(rows::PolicyRevisionCount(tx, session)) > 0) {
    return errors::Fail(kErrConflict);
  }
  const int64_t pauses = DZ_TRY(rows::ContinuityPauseCount(tx, session));
  // A fenced request may pass while the session is paused, provided the permit check accepts its
  // key and fingerprint; an unfenced one fails on any pause.
  if (fenced) {
    DZ_TRY(RequireTurnPermit(tx, session, request.continuity_fence_id, preparation.idempotency_key,
                             preparation.request_fingerprint));
  } else if (pauses > 0) {
    return errors::Fail(ContinuityPausedFault(false));
  }

  DZ_TRY(CheckTurnTarget(tx, session, preparation.ordinal, preparation.host_id,
                         request.bootstrap_transition_id));

  TurnAdmission admission{
      .id = Opaque("ta_", {preparation.session_id, preparation.idempotency_key}),
      .idempotency_key = preparation.idempotency_key,
      .session_id = preparation.session_id,
      .ordinal = preparation.ordinal,
      .generation = preparation.generation,
      .host_id = preparation.host_id,
      .transition_id = request.bootstrap_transition_id,
      .replayed = false,
      .request_fingerprint = preparation.request_fingerprint,
  };
  DZ_TRY(rows::InsertPreparedAdmission(tx, admission, now));
  // Exactly one row has to go. With any other count the return precedes Commit, so the admission
  // inserted above does not stand beside a preparation that was not removed.
  const int64_t removed = DZ_TRY(rows::DeleteRunningPreparation(tx, preparation.id, owner_id));
  if (removed != 1) return errors::Fail(kErrConflict);
  if (fenced) {
    DZ_TRY(ConsumeContinuityFence(tx, preparation.session_id, request.continuity_fence_id,
                                  generation, now));
  }
  DZ_TRY(tx.Commit());
  return admission;
}

// Moves an admission to dispatching and can be repeated: a second call moves no row, finds the
// state already dispatching and succeeds.
Status SQLiteRuntimeStore::MarkTurnDispatching(const Context& ctx, std::string_view session_id,
                                               std::string_view admission_id) {
  DZ_TRY(ctx.Err());
  sql::Scoped writes = db_.With(ctx);
  const int64_t moved = DZ_TRY(rows::MarkDispatching(writes, session_id, admission_id));
  if (moved == 1) return {};
  // No row moved, so the state is read to tell the cases apart: a missing admission gives
  // kErrNotFound, and any state but dispatching a conflict.
  const std::string state = DZ_TRY(TurnDispatchState(ctx, session_id, admission_id));
  if (state == kDispatchDispatching) return {};
  return errors::Fail(kErrConflict);
}

// A missing admission is an error here rather than an empty state, which MarkTurnDispatching
// relies on.
Result<std::string> SQLiteRuntimeStore::TurnDispatchState(const Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view admission_id) {
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  std::optional<std::string> state = DZ_TRY(rows::DispatchState(reads, session_id, admission_id));
  if (!state) return errors::Fail(kErrNotFound);
  return *state;
}

Result<bool> SQLiteRuntimeStore::HasPendingSessionWork(const Context& ctx,
                                                       std::string_view session_id) {
  // An invalid id is refused instead of being answered with "no work".
  if (!ValidSessionID(session_id)) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  const int64_t pending = DZ_TRY(rows::PendingSessionWork(reads, session_id));
  return pending != 0;
}

// The same probe as HasPendingSessionWork without a session to narrow it, hence no id to validate.
Result<bool> SQLiteRuntimeStore::HasPendingDesktopWork(const Context& ctx) {
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  const int64_t pending = DZ_TRY(rows::PendingDesktopWork(reads));
  return pending != 0;
}

}  // namespace darovidiz::sessionhost
