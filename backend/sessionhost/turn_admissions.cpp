// Turn admissions (the one turn of a session that may run on its runtime) and the history of
// completed policy revisions that an admission through a continuity fence records.
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtime_internal.h"
#include "sessionhost/runtime_store.h"

namespace darovidiz::sessionhost {

namespace {

using sql::Param;

// Pairs an admission with its stored time, which RecoverTurnAdmissions needs to tell two
// admissions of the same turn apart when it deletes.
struct StoredAdmission {
  TurnAdmission admission;
  int64_t admitted_at_ms = 0;
};

// The order here must match the Scan call in ScanAdmission, as values are bound by position.
// AdmitTurn stores an absent transition as NULL, and COALESCE turns that back into the empty
// string that requests use, so the two can be compared directly.
constexpr std::string_view kAdmissionColumns =
    "admission_id, idempotency_key, session_id, ordinal, generation, host_id, "
    "COALESCE(transition_id, ''), request_fingerprint, admitted_at_ms";

Result<StoredAdmission> ScanAdmission(const sql::RowReader& row) {
  StoredAdmission stored;
  TurnAdmission& a = stored.admission;
  DZ_TRY(row.Scan(&a.id, &a.idempotency_key, &a.session_id, &a.ordinal, &a.generation, &a.host_id,
                  &a.transition_id, &a.request_fingerprint, &stored.admitted_at_ms));
  return stored;
}

}  // namespace

// The flag changes only the wording; callers see the same code and status for both cases.
errors::Error ContinuityPausedFault(bool preparation) {
  return MakeFault("continuity_paused", 409,
                   preparation ? "A durable pause intent fences new provider preparation."
                               : "A durable pause intent fences new provider work.");
}

errors::Error ReconnectUnconfirmedFault() {
  return MakeFault(
      "runtime_teardown_uncertain", 409,
      "Reconnect retirement is not confirmed. Retry the same reconnect before starting new work.");
}

errors::Error LegacyReceiptCoverageFault() {
  return MakeFault("runtime_legacy_receipt_coverage", 409,
                   "This session predates durable operation identity retention. An unseen "
                   "operation cannot safely run in its old generation. Start a fresh session or "
                   "explicitly reconnect this session before submitting new work; unresolved "
                   "work must first be reconciled or force reset.");
}

// Copies the session's pending revision into the history and then trims the history, all inside
// the caller's transaction. The revision's own generation becomes expected_generation, while the
// result generation and completion time come from the caller.
Status SQLiteRuntimeStore::RecordPolicyRevision(sql::Tx& tx, std::string_view session_id,
                                                std::string_view fence_id,
                                                int64_t result_generation,
                                                int64_t completed_at_ms) {
  sql::Row row = tx.QueryRow(
      "SELECT idempotency_key, request_fingerprint, generation FROM runtime_policy_revisions "
      "WHERE session_id=? AND fence_id=?",
      {Param(session_id), Param(fence_id)});
  std::string key;
  std::string fingerprint;
  int64_t generation = 0;
  if (Status read = row.Scan(&key, &fingerprint, &generation); !read) {
    // A fence with no matching revision is an error rather than a no-op, so the caller's
    // transaction stops before anything is recorded.
    if (IsNoRows(read.error())) return errors::Fail(kErrNotFound);
    return read;
  }
  DZ_TRY(
      tx.Exec("INSERT INTO runtime_policy_revision_history(session_id, idempotency_key, "
              "request_fingerprint, expected_generation, result_generation, completed_at_ms) "
              "VALUES(?, ?, ?, ?, ?, ?)",
              {Param(session_id), Param(key), Param(fingerprint), Param(generation),
               Param(result_generation), Param(completed_at_ms)}));
  // The cap covers the whole table, not one session, so a completion in a busy session can push
  // out another session's oldest entry. Session id and key break ties between equal completion
  // times, which keeps the choice of surviving rows deterministic.
  DZ_TRY(tx.Exec(
      "DELETE FROM runtime_policy_revision_history WHERE (session_id, idempotency_key) NOT IN "
      "(SELECT session_id, idempotency_key FROM runtime_policy_revision_history "
      "ORDER BY completed_at_ms DESC, session_id ASC, idempotency_key ASC LIMIT ?)",
      {Param(kPolicyRevisionHistoryCap)}));
  return {};
}

// Records the revision before deleting anything, because RecordPolicyRevision reads the row that
// the last delete removes. The deletes go by session rather than by fence, so every pause, permit
// and revision of the session is cleared. The caller must supply the transaction and commit it.
Status SQLiteRuntimeStore::ConsumeContinuityFence(sql::Tx& tx, std::string_view session_id,
                                                  std::string_view fence_id,
                                                  int64_t result_generation,
                                                  int64_t completed_at_ms) {
  DZ_TRY(RecordPolicyRevision(tx, session_id, fence_id, result_generation, completed_at_ms));
  const Param session(session_id);
  DZ_TRY(tx.Exec("DELETE FROM runtime_continuity_pauses WHERE session_id=?", {session}));
  DZ_TRY(tx.Exec("DELETE FROM runtime_continuity_turn_permits WHERE session_id=?", {session}));
  DZ_TRY(tx.Exec("DELETE FROM runtime_policy_revisions WHERE session_id=?", {session}));
  return {};
}

// Grants the session's single turn slot, or returns the admission already held when the request
// repeats it exactly. The checks and the insert share one transaction, and each early return
// leaves before the commit. The order matters: a pending reconnect and the continuity fence are
// checked first, then an existing admission, then the generation and the target segment.
Result<TurnAdmission> SQLiteRuntimeStore::AdmitTurn(const Context& ctx,
                                                    const TurnAdmissionRequest& request) {
  if (!ValidSessionID(request.session_id) || !KnownHost(request.host_id) || request.ordinal < 1 ||
      request.expected_generation < 1 || !ValidKey(request.idempotency_key) ||
      !ValidFingerprint(request.request_fingerprint)) {
    return errors::Fail(kErrInvalidRequest);
  }
  const int64_t now = DZ_TRY(NowMS());
  // Built from the session and the idempotency key alone, so the replay check below can compare it
  // with the stored id. The other request fields are not part of it and have to be compared
  // separately.
  const std::string admission_id = Opaque("ta_", {request.session_id, request.idempotency_key});
  const bool fenced = !request.continuity_fence_id.empty();
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const Param session(request.session_id);

  // Comes before the replay lookup, so even a repeated request is refused while a reconnect is
  // still open.
  if (DZ_TRY(ReconfigurationPending(tx, session))) {
    return errors::Fail(ReconnectUnconfirmedFault());
  }
  if (fenced) {
    DZ_TRY(RequireTurnPermit(tx, session, request.continuity_fence_id, request.idempotency_key,
                             request.request_fingerprint));
  }
  // Without a fence id, either an outstanding pause or a pending policy revision blocks the turn.
  // The pause is tested first because it has its own fault, while a revision alone gives a plain
  // conflict.
  if (!fenced &&
      DZ_TRY(Count(tx, "SELECT COUNT(*) FROM runtime_continuity_pauses WHERE session_id=?",
                   {session})) > 0) {
    return errors::Fail(ContinuityPausedFault(false));
  }
  if (!fenced &&
      DZ_TRY(Count(tx, "SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?",
                   {session})) > 0) {
    return errors::Fail(kErrConflict);
  }

  static const std::string kAdmissionOfSession = "SELECT " + std::string(kAdmissionColumns) +
                                                 " FROM runtime_turn_admissions WHERE session_id=?";
  sql::Row existing = tx.QueryRow(kAdmissionOfSession, {session});
  // A successful status here means a row was found. No row is the normal path to a new admission,
  // and any other error ends the call.
  if (Status found = existing.Err(); found) {
    StoredAdmission stored = DZ_TRY(ScanAdmission(existing));
    const TurnAdmission& a = stored.admission;
    // Reusing the key is not enough; each of these fields must match. If the stored ordinal is 3
    // and the request says 4 under the same key, the result is a conflict, just as for a different
    // turn while the slot is taken.
    if (a.id == admission_id && a.idempotency_key == request.idempotency_key &&
        a.request_fingerprint == request.request_fingerprint && a.ordinal == request.ordinal &&
        a.generation == request.expected_generation && a.host_id == request.host_id &&
        a.transition_id == request.bootstrap_transition_id) {
      // Nothing has been written at this point, so no commit is needed. The session's current
      // generation and segment are not checked again for a replay.
      stored.admission.replayed = true;
      return stored.admission;
    }
    return errors::Fail(kErrConflict);
  } else if (!IsNoRows(found.error())) {
    return errors::Fail(found.error());
  }

  sql::Row generation_row =
      tx.QueryRow("SELECT generation FROM runtime_sessions WHERE session_id=?", {session});
  int64_t generation = 0;
  if (Status read = generation_row.Scan(&generation); !read) {
    if (IsNoRows(read.error())) return errors::Fail(kErrNotFound);
    return errors::Fail(read.error());
  }
  // Stops a caller acting on an outdated view: if the session has moved to generation 4, a request
  // expecting 3 is refused.
  if (generation != request.expected_generation) return errors::Fail(kErrConflict);

  DZ_TRY(CheckTurnTarget(tx, session, request.ordinal, request.host_id,
                         request.bootstrap_transition_id));

  DZ_TRY(tx.Exec(
      "INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
      "request_fingerprint, ordinal, generation, host_id, transition_id, admitted_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {session, Param(admission_id), Param(request.idempotency_key),
       Param(request.request_fingerprint), Param(request.ordinal),
       Param(request.expected_generation), Param(request.host_id),
       request.bootstrap_transition_id.empty() ? Param() : Param(request.bootstrap_transition_id),
       Param(now)}));
  // Consuming the fence in the same transaction as the insert means both take effect or neither
  // does. The generation passed on equals the expected one, since the check above required it, and
  // the completion time equals the admission time.
  if (fenced) {
    DZ_TRY(ConsumeContinuityFence(tx, request.session_id, request.continuity_fence_id, generation,
                                  now));
  }
  DZ_TRY(tx.Commit());
  return TurnAdmission{
      .id = admission_id,
      .idempotency_key = request.idempotency_key,
      .session_id = request.session_id,
      .ordinal = request.ordinal,
      .generation = request.expected_generation,
      .host_id = request.host_id,
      .transition_id = request.bootstrap_transition_id,
      .replayed = false,
      .request_fingerprint = request.request_fingerprint,
  };
}

// Both ids must match, so a late release for an earlier turn cannot free a slot now held under
// another admission id. Releasing twice gives not found the second time.
Status SQLiteRuntimeStore::ReleaseTurn(const Context& ctx, std::string_view session_id,
                                       std::string_view admission_id) {
  DZ_TRY(ctx.Err());
  const int64_t deleted = DZ_TRY(db_.With(ctx).Exec(
      "DELETE FROM runtime_turn_admissions WHERE session_id=? AND admission_id=?",
      {Param(session_id), Param(admission_id)}));
  if (deleted != 1) return errors::Fail(kErrNotFound);
  return {};
}

// Reads all admissions oldest first, asks the callback about each, and deletes the refused ones in
// a single transaction. The callback runs before that transaction begins, so rows may change in
// between; the delete below allows for this.
Result<std::vector<TurnAdmission>> SQLiteRuntimeStore::RecoverTurnAdmissions(
    const Context& ctx, const std::function<bool(const TurnAdmission&)>& keep) {
  // Calling an empty std::function would throw, so it is rejected before any query.
  if (!keep) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  std::vector<StoredAdmission> all;
  {
    static const std::string kAll = "SELECT " + std::string(kAdmissionColumns) +
                                    " FROM runtime_turn_admissions ORDER BY admitted_at_ms";
    // The inner scope ends the row cursor before the callbacks run and before the transaction
    // opens.
    sql::Rows rows = DZ_TRY(db_.With(ctx).Query(kAll));
    while (DZ_TRY(rows.Next())) all.push_back(DZ_TRY(ScanAdmission(rows)));
  }
  std::vector<StoredAdmission> release;
  for (StoredAdmission& stored : all) {
    if (!keep(stored.admission)) release.push_back(std::move(stored));
  }
  std::vector<TurnAdmission> released;
  if (release.empty()) return released;
  sql::Tx tx = DZ_TRY(Begin(ctx));
  for (const StoredAdmission& stored : release) {
    const TurnAdmission& a = stored.admission;
    // Matches every column that was read, so a row replaced since then survives and is left out of
    // the result. A turn released and admitted again under the same key has the same id, but a
    // different admitted_at_ms keeps it from being deleted. COALESCE is needed because a NULL
    // transition would never equal the empty string.
    const int64_t deleted = DZ_TRY(
        tx.Exec("DELETE FROM runtime_turn_admissions WHERE session_id=? AND admission_id=? "
                "AND idempotency_key=? AND request_fingerprint=? AND ordinal=? AND generation=? "
                "AND host_id=? AND COALESCE(transition_id, '')=? AND admitted_at_ms=?",
                {Param(a.session_id), Param(a.id), Param(a.idempotency_key),
                 Param(a.request_fingerprint), Param(a.ordinal), Param(a.generation),
                 Param(a.host_id), Param(a.transition_id), Param(stored.admitted_at_ms)}));
    if (deleted == 1) released.push_back(a);
  }
  DZ_TRY(tx.Commit());
  return released;
}

// The fence covers its own generation and all earlier ones: with a fence of 2, generation 2 is
// refused and generation 3 passes. A session without a fence row passes at any generation.
Status SQLiteRuntimeStore::CheckLegacyIdentityCoverage(const Context& ctx,
                                                       std::string_view session_id,
                                                       int64_t generation) {
  DZ_TRY(ctx.Err());
  sql::Row row = db_.With(ctx).QueryRow(
      "SELECT generation FROM runtime_legacy_identity_fences WHERE session_id=?",
      {Param(session_id)});
  int64_t fence = 0;
  if (Status read = row.Scan(&fence); !read) {
    if (IsNoRows(read.error())) return {};
    return read;
  }
  if (fence >= generation) return errors::Fail(LegacyReceiptCoverageFault());
  return {};
}

}  // namespace darovidiz::sessionhost
