// Policy-revision fences: a reserved row per session that holds its runtime boundary while the
// Core makes a policy revision or a continuity control durable, and the idempotency history
// each completed or committed fence leaves.
#include <string>

#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_rows.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost {

using sql::Param;

namespace {

// Generation 0 passes here because ReservePolicyRevision treats a session with no runtime row as
// being at generation 0. CommitPolicyRevision has its own check and needs at least 1.
bool ValidFenceRequest(const PolicyRevisionFenceRequest& r) {
  return ValidSessionID(r.session_id) && r.expected_generation >= 0 &&
         ValidKey(r.idempotency_key) && ValidFingerprint(r.request_fingerprint);
}

// The history row of a key: its fingerprint and expected generation, if one exists.
struct HistoryRow {
  std::string fingerprint;
  // The generation the request named, not the one it led to: after a commit from 5 to 6 this is
  // still 5, so the original request keeps matching.
  int64_t expected_generation = 0;
};

// Takes a Querier so that ReservePolicyRevision can read inside its transaction and
// ReplayPolicyRevision without one. An empty optional means the key has no history; a failed query
// comes back as an error instead.
Result<std::optional<HistoryRow>> History(sql::Querier& q, std::string_view session_id,
                                          std::string_view key) {
  sql::Row row = q.QueryRow(
      "SELECT request_fingerprint, expected_generation FROM runtime_policy_revision_history "
      "WHERE session_id=? AND idempotency_key=?",
      {Param(session_id), Param(key)});
  HistoryRow h;
  if (!DZ_TRY(ScanFound(row, [&] { return row.Scan(&h.fingerprint, &h.expected_generation); })))
    return std::optional<HistoryRow>();
  return std::optional<HistoryRow>(std::move(h));
}

// Segments that hold the boundary: quiescing ones, and preparing ones but the cancelled first
// segment (ordinal 1, generation 1, "initial_preparation_cancelled", no provider handle).
constexpr std::string_view kBoundarySegments =
    "SELECT COUNT(*) FROM runtime_segments WHERE session_id=? AND (status='quiescing' OR "
    "(status='preparing' AND NOT (ordinal=1 AND generation=1 AND "
    "IFNULL(reason_code, '')='initial_preparation_cancelled' AND "
    "(provider_handle IS NULL OR provider_handle=''))))";

// The numbered ?1 lets one bound session id serve both subqueries. Callers only test the sum
// against zero, so which table held the work is not reported.
constexpr std::string_view kTurnWork =
    "SELECT (SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id=?1) + "
    "(SELECT COUNT(*) FROM runtime_turn_preparations WHERE session_id=?1)";

}  // namespace

// Looks for the key in the history, then for a pending fence, and only then checks the session's
// state. The order matters for retries: once a commit has moved the session from 5 to 6, a
// repeated request for 5 would fail the generation check if the history were not read first.
Result<PolicyRevisionFence> SQLiteRuntimeStore::ReservePolicyRevision(
    const Context& ctx, const PolicyRevisionFenceRequest& request) {
  if (!ValidFenceRequest(request)) return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  const std::string_view session = request.session_id;
  // Derived from session and key alone, so a retry computes the same id and can be compared with
  // the stored row. The fingerprint is not part of it and has to be compared separately.
  const std::string fence_id = Opaque("policyfence_", {session, request.idempotency_key});
  PolicyRevisionFence fence{.id = fence_id,
                            .session_id = request.session_id,
                            .generation = request.expected_generation,
                            .idempotency_key = request.idempotency_key,
                            .request_fingerprint = request.request_fingerprint,
                            .replayed = false};
  sql::Tx tx = DZ_TRY(Begin(ctx));

  if (auto done = DZ_TRY(History(tx, session, request.idempotency_key))) {
    if (done->fingerprint != request.request_fingerprint ||
        done->expected_generation != request.expected_generation)
      return errors::Fail(kErrConflict);
    // A finished fence has no row left to release, complete or commit, so the replay carries no
    // id. ValidKey refuses an empty id if a caller passes it on.
    fence.id.clear();
    fence.replayed = true;
    return fence;
  }
  {
    // Selected by session without the key, so a fence held under a different key is found too and
    // ends in a conflict.
    sql::Row row = tx.QueryRow(
        "SELECT fence_id, idempotency_key, request_fingerprint, generation "
        "FROM runtime_policy_revisions WHERE session_id=?",
        {Param(session)});
    std::string id, key, fingerprint;
    int64_t generation = 0;
    if (DZ_TRY(ScanFound(row, [&] { return row.Scan(&id, &key, &fingerprint, &generation); }))) {
      if (id != fence_id || key != request.idempotency_key ||
          fingerprint != request.request_fingerprint || generation != request.expected_generation)
        return errors::Fail(kErrConflict);
      // Unlike a replay from the history, this one keeps the id, because the fence is still
      // pending and the caller needs the id to finish or release it.
      fence.replayed = true;
      return fence;
    }
  }
  const std::optional<int64_t> generation = DZ_TRY(rows::SessionGeneration(tx, session));
  // A missing session row counts as generation 0: a request for 0 goes on, a request for 1
  // conflicts.
  if (generation.value_or(0) != request.expected_generation) return errors::Fail(kErrConflict);
  // The query's IFNULL matters for a first segment without a reason code. A bare comparison with
  // NULL would make the whole NOT clause NULL, and that preparing segment would go uncounted
  // instead of holding the boundary.
  if (DZ_TRY(Count(tx, kBoundarySegments, {Param(session)})) > 0) return errors::Fail(kErrConflict);
  if (DZ_TRY(Count(tx, kTurnWork, {Param(session)})) > 0) return errors::Fail(kErrConflict);
  if (DZ_TRY(rows::OpenTransitionCount(tx, session)) > 0) return errors::Fail(kErrConflict);

  DZ_TRY(tx.Exec(
      "INSERT INTO runtime_policy_revisions(session_id, fence_id, idempotency_key, "
      "request_fingerprint, generation, reserved_at_ms) VALUES(?,?,?,?,?,?)",
      {Param(session), Param(fence_id), Param(request.idempotency_key),
       Param(request.request_fingerprint), Param(request.expected_generation), Param(now)}));
  DZ_TRY(tx.Commit());
  return fence;
}

// Answers from the history alone: true for the same request, false for a key with no history,
// which includes a fence still pending, and kErrConflict when the key was used with another
// fingerprint or generation.
Result<bool> SQLiteRuntimeStore::ReplayPolicyRevision(const Context& ctx,
                                                      const PolicyRevisionFenceRequest& request) {
  if (!ValidFenceRequest(request)) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  const auto done = DZ_TRY(History(reads, request.session_id, request.idempotency_key));
  if (!done) return false;
  if (done->fingerprint == request.request_fingerprint &&
      done->expected_generation == request.expected_generation)
    return true;
  return errors::Fail(kErrConflict);
}

// Drops the fence without writing history, so the same key can be reserved afresh. Session and
// fence id must both match, which keeps an outdated id from removing a newer fence.
Status SQLiteRuntimeStore::ReleasePolicyRevision(const Context& ctx, std::string_view session_id,
                                                 std::string_view fence_id) {
  if (!ValidSessionID(session_id) || !ValidKey(fence_id)) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  sql::Scoped writes = db_.With(ctx);
  const int64_t deleted =
      DZ_TRY(writes.Exec("DELETE FROM runtime_policy_revisions WHERE session_id=? AND fence_id=?",
                         {Param(session_id), Param(fence_id)}));
  if (deleted != 1) return errors::Fail(kErrNotFound);
  return {};
}

// Finishes a fence without moving the session: the fence's own generation is recorded as the
// result, so a fence at 5 leaves history with 5 as both expected and result generation.
Status SQLiteRuntimeStore::CompletePolicyRevision(const Context& ctx, std::string_view session_id,
                                                  std::string_view fence_id) {
  if (!ValidSessionID(session_id) || !ValidKey(fence_id)) return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const std::optional<rows::PolicyRevisionRow> fence =
      DZ_TRY(rows::PolicyRevision(tx, session_id, fence_id));
  if (!fence) return errors::Fail(kErrNotFound);
  // Recording goes before the delete, since the call is given the fence id but not the key or
  // fingerprint, which the fence row holds.
  DZ_TRY(RecordPolicyRevision(tx, session_id, fence_id, fence->generation, now));
  DZ_TRY(rows::DeleteFence(tx, session_id, fence_id));
  return tx.Commit();
}

Status SQLiteRuntimeStore::CompleteContinuityClear(const Context& ctx, std::string_view session_id,
                                                   std::string_view fence_id) {
  if (!ValidSessionID(session_id) || !ValidKey(fence_id)) return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const std::optional<rows::PolicyRevisionRow> fence =
      DZ_TRY(rows::PolicyRevision(tx, session_id, fence_id));
  if (!fence) return errors::Fail(kErrNotFound);
  DZ_TRY(RecordPolicyRevision(tx, session_id, fence_id, fence->generation, now));
  DZ_TRY(rows::DeleteFence(tx, session_id, fence_id));
  // Shares the transaction with the history and the fence, so the pause goes only if those two
  // changes are committed as well.
  DZ_TRY(rows::DeleteContinuityPause(tx, session_id));
  return tx.Commit();
}

// Turns a reserved fence into a generation change: the active segment starts quiescing, a new
// segment on the same host is prepared, and the fence becomes history, all in one transaction.
Result<Session> SQLiteRuntimeStore::CommitPolicyRevision(
    const Context& ctx, const PolicyRevisionCommitRequest& request) {
  const std::string_view session = request.session_id;
  if (!ValidSessionID(session) || request.expected_generation < 1 || !ValidKey(request.fence_id))
    return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  {
    sql::Tx tx = DZ_TRY(Begin(ctx));
    const auto counters = DZ_TRY(rows::Counters(tx, session));
    if (!counters) return errors::Fail(kErrNotFound);
    const int64_t generation = counters->generation, next_ordinal = counters->next_ordinal;
    if (generation != request.expected_generation) return errors::Fail(kErrConflict);
    {
      sql::Row row = tx.QueryRow(
          "SELECT fence_id, generation FROM runtime_policy_revisions WHERE session_id=?",
          {Param(session)});
      std::string id;
      int64_t fenced_at = 0;
      // No fence at all is kErrNotFound; a fence with another id or generation is kErrConflict.
      if (!DZ_TRY(ScanFound(row, [&] { return row.Scan(&id, &fenced_at); })))
        return errors::Fail(kErrNotFound);
      if (id != request.fence_id || fenced_at != generation) return errors::Fail(kErrConflict);
    }
    // Turn work and open transitions are counted again inside this transaction instead of relying
    // on the counts made at reservation.
    if (DZ_TRY(Count(tx, kTurnWork, {Param(session)})) > 0) return errors::Fail(kErrConflict);
    if (DZ_TRY(rows::OpenTransitionCount(tx, session)) > 0) return errors::Fail(kErrConflict);
    int64_t active = 0;
    std::string host_id;
    {
      sql::Row row = tx.QueryRow(
          "SELECT ordinal, host_id FROM runtime_segments WHERE session_id=? AND status='active' "
          "ORDER BY ordinal DESC LIMIT 1",
          {Param(session)});
      if (!DZ_TRY(ScanFound(row, [&] { return row.Scan(&active, &host_id); })))
        return errors::Fail(kErrNotFound);
    }
    // With generation 5 and next ordinal 3, both segments end up at generation 6, the new one
    // takes ordinal 3, and the session's next ordinal becomes 4.
    const int64_t next = generation + 1;
    DZ_TRY(
        tx.Exec("UPDATE runtime_segments SET status='quiescing', generation=?, updated_at_ms=? "
                "WHERE session_id=? AND ordinal=? AND status='active'",
                {Param(next), Param(now), Param(session), Param(active)}));
    // The reason code is one that AdmissibleSegmentReason accepts, which is what lets a preparing
    // segment other than the first take a turn.
    DZ_TRY(
        tx.Exec("INSERT INTO runtime_segments(session_id, ordinal, generation, host_id, status, "
                "reason_code, created_at_ms, updated_at_ms) "
                "VALUES(?,?,?,?,'preparing','policy_route_rebind',?,?)",
                {Param(session), Param(next_ordinal), Param(next), Param(host_id), Param(now),
                 Param(now)}));
    DZ_TRY(tx.Exec(
        "UPDATE runtime_sessions SET generation=?, next_ordinal=?, updated_at_ms=? "
        "WHERE session_id=? AND generation=?",
        {Param(next), Param(next_ordinal + 1), Param(now), Param(session), Param(generation)}));
    // Passes the new generation as the result, where CompletePolicyRevision passes the unchanged
    // one.
    DZ_TRY(RecordPolicyRevision(tx, session, request.fence_id, next, now));
    const int64_t deleted =
        DZ_TRY(tx.Exec("DELETE FROM runtime_policy_revisions WHERE session_id=? AND fence_id=?",
                       {Param(session), Param(request.fence_id)}));
    if (deleted != 1) return errors::Fail(kErrConflict);
    DZ_TRY(tx.Commit());
  }
  // Runs after the transaction's block has closed. An error from here does not undo the commit;
  // ReplayPolicyRevision with the original request still answers true.
  return Get(ctx, session);
}

}  // namespace darovidiz::sessionhost
