// The hand-over of a running preparation into the session's turn admission, the admission's
// dispatch state, and the two probes for unfinished work.
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtime_internal.h"
#include "sessionhost/runtime_store.h"

namespace darovidiz::sessionhost {

namespace {

using sql::Param;

}  // namespace

// Turns a running preparation into a turn admission within one transaction, then tracks that
// admission's dispatch and answers whether unfinished work remains. The transfer compares request,
// caller's copy and stored row, then checks the session's generation, competing work and
// continuity fence, and only then inserts the admission and deletes the preparation. An admission
// starts as 'prepared', and MarkTurnDispatching moves it to 'dispatching', reading
// TurnDispatchState when its update changes nothing. Both probes count preparations as well as
// admissions, so a session stays pending on either side of the transfer's commit.
Result<TurnAdmission> SQLiteRuntimeStore::TransferTurnPreparation(
    const Context& ctx, const sessionhost::TurnPreparation& preparation, std::string_view owner_id,
    const TurnAdmissionRequest& request) {
  // The request has to name the very turn that was prepared. This compares only what the caller
  // passed in, before the clock is read or a transaction begins, so a mismatch is an invalid
  // request and not a conflict.
  if (!ValidKey(owner_id) || request.session_id != preparation.session_id ||
      request.host_id != preparation.host_id || request.ordinal != preparation.ordinal ||
      request.idempotency_key != preparation.idempotency_key ||
      request.request_fingerprint != preparation.request_fingerprint ||
      request.expected_generation != preparation.generation) {
    return errors::Fail(kErrInvalidRequest);
  }
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const Param session(preparation.session_id);

  // The lookup is by preparation id alone. A missing row can thus be reported as not found, while
  // a row that exists under another owner or in another status is reported as a conflict further
  // down.
  sql::Row stored_row = tx.QueryRow(
      "SELECT preparation_id, session_id, host_id, idempotency_key, request_fingerprint, "
      "expected_generation, generation, ordinal, owner_id, status, reason_code, created_at_ms, "
      "updated_at_ms FROM runtime_turn_preparations WHERE preparation_id=?",
      {Param(preparation.id)});
  if (Status found = stored_row.Err(); !found) {
    if (IsNoRows(found.error())) return errors::Fail(kErrNotFound);
    return errors::Fail(found.error());
  }
  sessionhost::TurnPreparation stored;
  // The owner and reason columns are scanned through optionals because they may be NULL. NULL
  // becomes an empty string before the comparison, so it matches a preparation whose field is
  // empty.
  std::optional<std::string> stored_owner;
  std::optional<std::string> stored_reason;
  DZ_TRY(stored_row.Scan(&stored.id, &stored.session_id, &stored.host_id, &stored.idempotency_key,
                         &stored.request_fingerprint, &stored.expected_generation,
                         &stored.generation, &stored.ordinal, &stored_owner, &stored.status,
                         &stored_reason, &stored.created_at_ms, &stored.updated_at_ms));
  stored.owner_id = stored_owner.value_or("");
  stored.reason_code = stored_reason.value_or("");
  // Ownership and status alone are not enough: the caller's copy must also equal the stored row,
  // so a copy that no longer matches it cannot be transferred.
  if (stored.owner_id != owner_id || stored.status != kPreparationRunning ||
      !(stored == preparation)) {
    return errors::Fail(kErrConflict);
  }

  sql::Row generation_row =
      tx.QueryRow("SELECT generation FROM runtime_sessions WHERE session_id=?", {session});
  int64_t generation = 0;
  if (Status read = generation_row.Scan(&generation); !read) {
    if (IsNoRows(read.error())) return errors::Fail(kErrNotFound);
    return errors::Fail(read.error());
  }
  // The preparation is bound to the generation it was made under. If it was prepared at generation
  // 4 and the session row now says 5, the transfer is a conflict and nothing is inserted.
  if (generation != preparation.generation) return errors::Fail(kErrConflict);

  // A session takes a new admission only when it has none. The count ignores dispatch_state, so an
  // admission already 'dispatching' blocks the transfer just as a 'prepared' one does.
  if (DZ_TRY(ReconfigurationPending(tx, session)) ||
      DZ_TRY(Count(tx, "SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id=?",
                   {session})) > 0) {
    return errors::Fail(kErrConflict);
  }
  // A fence id selects the path a turn takes through a policy change or pause. Without one, a
  // single policy revision row for the session refuses the turn; with one, that row is tolerated
  // and the permit check below decides.
  const bool fenced = !request.continuity_fence_id.empty();
  if (!fenced &&
      DZ_TRY(Count(tx, "SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?",
                   {session})) > 0) {
    return errors::Fail(kErrConflict);
  }
  // The pause count matters only to a turn without a fence: one pause row is enough to refuse it.
  // A fenced turn must instead hold a permit matching its idempotency key and request fingerprint,
  // whatever the count is.
  const int64_t pauses = DZ_TRY(
      Count(tx, "SELECT COUNT(*) FROM runtime_continuity_pauses WHERE session_id=?", {session}));
  if (fenced) {
    DZ_TRY(RequireTurnPermit(tx, session, request.continuity_fence_id, preparation.idempotency_key,
                             preparation.request_fingerprint));
  } else if (pauses > 0) {
    return errors::Fail(ContinuityPausedFault(false));
  }

  DZ_TRY(CheckTurnTarget(tx, session, preparation.ordinal, preparation.host_id,
                         request.bootstrap_transition_id));

  // The admission id is built from the session id and idempotency key; neither the preparation id
  // nor the time goes into it.
  const std::string admission_id =
      Opaque("ta_", {preparation.session_id, preparation.idempotency_key});
  // The row starts as 'prepared', the one state MarkTurnDispatching moves on from. An absent
  // bootstrap transition is bound as an empty Param instead of as an empty string.
  DZ_TRY(tx.Exec(
      "INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
      "request_fingerprint, ordinal, generation, host_id, transition_id, dispatch_state, "
      "admitted_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, 'prepared', ?)",
      {session, Param(admission_id), Param(preparation.idempotency_key),
       Param(preparation.request_fingerprint), Param(preparation.ordinal),
       Param(preparation.generation), Param(preparation.host_id),
       request.bootstrap_transition_id.empty() ? Param() : Param(request.bootstrap_transition_id),
       Param(now)}));
  // The delete repeats the owner and status conditions. Unless exactly one row goes, the method
  // returns before Commit, so the admission is never committed beside a preparation that was not
  // removed.
  const int64_t removed =
      DZ_TRY(tx.Exec("DELETE FROM runtime_turn_preparations WHERE preparation_id=? AND owner_id=? "
                     "AND status='running'",
                     {Param(preparation.id), Param(owner_id)}));
  if (removed != 1) return errors::Fail(kErrConflict);
  // The fence is consumed in the same transaction as the swap, so its use and the new admission
  // are committed together.
  if (fenced) {
    DZ_TRY(ConsumeContinuityFence(tx, preparation.session_id, request.continuity_fence_id,
                                  generation, now));
  }
  DZ_TRY(tx.Commit());
  // The result is never marked as replayed: an admission that already exists ends in a conflict
  // above and is not handed back.
  return TurnAdmission{
      .id = admission_id,
      .idempotency_key = preparation.idempotency_key,
      .session_id = preparation.session_id,
      .ordinal = preparation.ordinal,
      .generation = preparation.generation,
      .host_id = preparation.host_id,
      .transition_id = request.bootstrap_transition_id,
      .replayed = false,
      .request_fingerprint = preparation.request_fingerprint,
  };
}

// The state test and the change are one UPDATE, so of two callers only one can move the row. The
// other sees zero rows changed, reads 'dispatching' and also succeeds, which makes a repeated call
// harmless. A missing admission comes back as kErrNotFound from TurnDispatchState, and a remaining
// state other than 'dispatching' is a conflict.
Status SQLiteRuntimeStore::MarkTurnDispatching(const Context& ctx, std::string_view session_id,
                                               std::string_view admission_id) {
  DZ_TRY(ctx.Err());
  const int64_t moved = DZ_TRY(
      db_.With(ctx).Exec("UPDATE runtime_turn_admissions SET dispatch_state='dispatching' "
                         "WHERE session_id=? AND admission_id=? AND dispatch_state='prepared'",
                         {Param(session_id), Param(admission_id)}));
  if (moved == 1) return {};
  const std::string state = DZ_TRY(TurnDispatchState(ctx, session_id, admission_id));
  if (state == kDispatchDispatching) return {};
  return errors::Fail(kErrConflict);
}

Result<std::string> SQLiteRuntimeStore::TurnDispatchState(const Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view admission_id) {
  DZ_TRY(ctx.Err());
  sql::Row row = db_.With(ctx).QueryRow(
      "SELECT dispatch_state FROM runtime_turn_admissions WHERE session_id=? AND admission_id=?",
      {Param(session_id), Param(admission_id)});
  std::string state;
  if (Status read = row.Scan(&state); !read) {
    if (IsNoRows(read.error())) return errors::Fail(kErrNotFound);
    return errors::Fail(read.error());
  }
  return state;
}

// Adds four counts in one statement, with the session bound once for each placeholder. No
// preparation, one admission, no open transition and no revision give 0 + 1 + 0 + 0 = 1, hence
// true. A transition stops counting once it is acknowledged or failed, while rows of the other
// three tables count as long as they exist.
Result<bool> SQLiteRuntimeStore::HasPendingSessionWork(const Context& ctx,
                                                       std::string_view session_id) {
  if (!ValidSessionID(session_id)) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  const Param session(session_id);
  sql::Scoped reads = db_.With(ctx);
  const int64_t pending =
      DZ_TRY(Count(reads,
                   "SELECT (SELECT COUNT(*) FROM runtime_turn_preparations WHERE session_id=?) + "
                   "(SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id=?) + "
                   "(SELECT COUNT(*) FROM runtime_transitions WHERE session_id=? "
                   "AND stage NOT IN ('acknowledged','failed')) + "
                   "(SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?)",
                   {session, session, session, session}));
  return pending != 0;
}

// The same sum over all sessions, with one more source: legacy operations whose completed_at_ms is
// still 0.
Result<bool> SQLiteRuntimeStore::HasPendingDesktopWork(const Context& ctx) {
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  const int64_t pending = DZ_TRY(Count(
      reads,
      "SELECT (SELECT COUNT(*) FROM runtime_turn_admissions) + "
      "(SELECT COUNT(*) FROM runtime_turn_preparations) + "
      "(SELECT COUNT(*) FROM runtime_policy_revisions) + "
      "(SELECT COUNT(*) FROM runtime_transitions WHERE stage NOT IN ('acknowledged','failed')) + "
      "(SELECT COUNT(*) FROM runtime_legacy_operations WHERE completed_at_ms=0)",
      {}));
  return pending != 0;
}

}  // namespace darovidiz::sessionhost
