// The runtime store's SQL for continuity pauses, turn permits, the boundary readiness reads and
// the front-goal rejection rows: fixed statements with bound values only.
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_rows.h"

namespace darovidiz::sessionhost::rows {

namespace {

using errors::Result;
using errors::Status;
using sql::Param;

// The session's open work, one subquery per source; four session parameters.
constexpr std::string_view kOpenWork =
    "(SELECT COUNT(*) FROM runtime_segments WHERE session_id=? AND (status='quiescing' OR "
    "(status='preparing' AND NOT (ordinal=1 AND generation=1 AND "
    "COALESCE(reason_code,'')='initial_preparation_cancelled' AND provider_handle IS NULL)))) + "
    "(SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id=?) + "
    "(SELECT COUNT(*) FROM runtime_turn_preparations WHERE session_id=?) + "
    "(SELECT COUNT(*) FROM runtime_transitions WHERE session_id=? "
    "AND stage NOT IN ('acknowledged','failed'))";

}  // namespace

// The marker is the row itself; a second insert for the session is skipped, so callers need not
// test for it first.
Status InsertContinuityPause(sql::Querier& q, std::string_view session_id) {
  DZ_TRY(
      q.Exec("INSERT INTO runtime_continuity_pauses(session_id) VALUES(?) "
             "ON CONFLICT(session_id) DO NOTHING",
             {Param(session_id)}));
  return {};
}

// The number of deleted rows is dropped, so removing an absent marker counts as success.
Status DeleteContinuityPause(sql::Querier& q, std::string_view session_id) {
  DZ_TRY(q.Exec("DELETE FROM runtime_continuity_pauses WHERE session_id=?", {Param(session_id)}));
  return {};
}

// Counts by session and key alone, whatever the admission's dispatch state or generation.
Result<int64_t> AdmissionCountOfTurn(sql::Querier& q, std::string_view session_id,
                                     std::string_view turn_key) {
  return Count(q,
               "SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id=? "
               "AND idempotency_key=?",
               {Param(session_id), Param(turn_key)});
}

// Reads generation and open work in one statement, so the two values describe the same moment.
// Policy revisions are added to the open work here, which makes any fence block the plain
// boundary.
Result<BoundaryRow> ContinuityBoundary(sql::Querier& q, std::string_view session_id) {
  // Built once, on the first call. COALESCE turns a missing session into generation 0, so Scan
  // gets a number and not NULL.
  static const std::string kSQL =
      "SELECT COALESCE((SELECT generation FROM runtime_sessions WHERE session_id=?),0), " +
      std::string(kOpenWork) +
      " + (SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?)";
  const Param s(session_id);
  // Six session parameters: one for the generation, four inside kOpenWork, one for the policy
  // revisions. A new subquery in kOpenWork needs one more here and in ContinuityFenceBoundary.
  sql::Row row = q.QueryRow(kSQL, {s, s, s, s, s, s});
  BoundaryRow r;
  DZ_TRY(row.Scan(&r.generation, &r.open_work));
  return r;
}

// Reports the named fence apart from the open work, so the caller can demand that fence and still
// require zero open work. Other fences of the session are not counted in either value.
Result<FenceBoundaryRow> ContinuityFenceBoundary(sql::Querier& q, std::string_view session_id,
                                                 std::string_view fence_id) {
  // An absent fence gives generation -1, which differs from the 0 of an absent session; without
  // that, a missing fence would look like one at generation 0.
  static const std::string kSQL =
      "SELECT COALESCE((SELECT generation FROM runtime_sessions WHERE session_id=?),0), "
      "COALESCE((SELECT generation FROM runtime_policy_revisions WHERE session_id=? "
      "AND fence_id=?),-1), "
      "(SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=? AND fence_id=?), " +
      std::string(kOpenWork);
  const Param s(session_id), f(fence_id);
  // Nine values in text order: the session, then session and fence for the generation lookup, the
  // same pair for the count, and four sessions for kOpenWork.
  sql::Row row = q.QueryRow(kSQL, {s, s, f, s, f, s, s, s, s});
  FenceBoundaryRow r;
  DZ_TRY(row.Scan(&r.generation, &r.fence_generation, &r.fences, &r.open_work));
  return r;
}

// Stricter than the readiness reads: it wants an exact state and not merely no open work.
// Preparations, admissions, transitions and policy revisions must be absent altogether, and the
// revision history must not hold this idempotency key, so a key already recorded there gives
// false.
Result<bool> PauseRenewalBoundary(sql::Querier& q, std::string_view session_id,
                                  std::string_view idempotency_key, std::string_view host_id,
                                  std::string_view provider_handle) {
  const Param s(session_id);
  // Segments are counted twice on purpose. The first count proves there is just one, the second
  // that this one is ordinal 1 at generation 2, active, with the given host and handle and no
  // reason. With a matching segment plus another, the second count is still 1 but the first is 2,
  // so the result is false.
  sql::Row row = q.QueryRow(
      "SELECT "
      "(SELECT COUNT(*) FROM runtime_sessions WHERE session_id=? AND generation=2)=1 "
      "AND (SELECT COUNT(*) FROM runtime_continuity_pauses WHERE session_id=?)=1 "
      "AND (SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?)=0 "
      "AND (SELECT COUNT(*) FROM runtime_policy_revision_history WHERE session_id=? "
      "AND idempotency_key=?)=0 "
      "AND (SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id=?)=0 "
      "AND (SELECT COUNT(*) FROM runtime_turn_preparations WHERE session_id=?)=0 "
      "AND (SELECT COUNT(*) FROM runtime_transitions WHERE session_id=?)=0 "
      "AND (SELECT COUNT(*) FROM runtime_segments WHERE session_id=?)=1 "
      "AND (SELECT COUNT(*) FROM runtime_segments WHERE session_id=? AND ordinal=1 "
      "AND generation=2 AND status='active' AND host_id=? AND provider_handle=? "
      "AND reason_code IS NULL)=1",
      {s, s, s, s, Param(idempotency_key), s, s, s, s, s, Param(host_id), Param(provider_handle)});
  // SQLite has no separate boolean type: the chain of ANDs arrives as the integer 1 or 0.
  int64_t ready = 0;
  DZ_TRY(row.Scan(&ready));
  return ready != 0;
}

// The session is part of the condition, so a fence id held by another session does not count.
Result<int64_t> PolicyRevisionCountOfFence(sql::Querier& q, std::string_view session_id,
                                           std::string_view fence_id) {
  return Count(q, "SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=? AND fence_id=?",
               {Param(session_id), Param(fence_id)});
}

// The conflict target is session_id, so a session holds at most one permit, whichever fence it
// names. A skipped insert also returns success; AuthorizeContinuityTurn therefore follows it with
// ExactTurnPermitCount.
Status InsertTurnPermit(sql::Querier& q, std::string_view session_id, std::string_view fence_id,
                        std::string_view turn_key, std::string_view fingerprint) {
  DZ_TRY(
      q.Exec("INSERT INTO runtime_continuity_turn_permits"
             "(session_id, fence_id, turn_key, turn_fingerprint) VALUES(?,?,?,?) "
             "ON CONFLICT(session_id) DO NOTHING",
             {Param(session_id), Param(fence_id), Param(turn_key), Param(fingerprint)}));
  return {};
}

// Compares all four stored values, so a permit of the same session for another fence, turn or
// fingerprint counts as 0.
Result<int64_t> ExactTurnPermitCount(sql::Querier& q, std::string_view session_id,
                                     std::string_view fence_id, std::string_view turn_key,
                                     std::string_view fingerprint) {
  return Count(q,
               "SELECT COUNT(*) FROM runtime_continuity_turn_permits WHERE session_id=? "
               "AND fence_id=? AND turn_key=? AND turn_fingerprint=?",
               {Param(session_id), Param(fence_id), Param(turn_key), Param(fingerprint)});
}

// Gives an empty optional when the turn has no admission, while a failed read comes back as an
// error. The caller compares the fields itself, because a mismatch there is a refusal and not an
// absence.
Result<std::optional<TurnAdmissionKeyRow>> AdmissionOfTurn(sql::Querier& q,
                                                           std::string_view session_id,
                                                           std::string_view turn_key) {
  sql::Row row = q.QueryRow(
      "SELECT admission_id, dispatch_state, request_fingerprint, host_id "
      "FROM runtime_turn_admissions WHERE session_id=? AND idempotency_key=?",
      {Param(session_id), Param(turn_key)});
  TurnAdmissionKeyRow r;
  if (!DZ_TRY(ScanFound(row, [&] {
        // The targets follow the order of the selected columns; three of the four are compared
        // with caller values, so a swap would turn valid turns into refusals.
        return row.Scan(&r.admission_id, &r.dispatch_state, &r.request_fingerprint, &r.host_id);
      })))
    return std::optional<TurnAdmissionKeyRow>();
  return std::optional<TurnAdmissionKeyRow>(std::move(r));
}

// Removes the row only while it is still prepared, so an admission in another dispatch state
// stays. The result is the number of rows deleted, 0 when nothing matched.
Result<int64_t> DeletePreparedAdmission(sql::Querier& q, std::string_view session_id,
                                        std::string_view admission_id) {
  return q.Exec(
      "DELETE FROM runtime_turn_admissions WHERE session_id=? AND admission_id=? "
      "AND dispatch_state='prepared'",
      {Param(session_id), Param(admission_id)});
}

// Gathers in one read what the settle needs to decide whether a session is still as its first
// claim left it: the accepted answer is 1 segment, 1 untouched first segment and 0 other rows. The
// preparation and admission must be deleted earlier in the same transaction, since either one
// would raise other_rows to 1.
Result<FreshSessionCounts> FreshSession(sql::Querier& q, std::string_view session_id,
                                        std::string_view host_id) {
  const Param s(session_id);
  sql::Row row = q.QueryRow(
      "SELECT (SELECT COUNT(*) FROM runtime_segments WHERE session_id=?), "
      "(SELECT COUNT(*) FROM runtime_segments WHERE session_id=? AND ordinal=1 "
      "AND generation=1 AND host_id=? AND status='preparing' AND provider_handle IS NULL), "
      "(SELECT COUNT(*) FROM runtime_turn_preparations WHERE session_id=?) + "
      "(SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id=?) + "
      "(SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?) + "
      "(SELECT COUNT(*) FROM runtime_continuity_pauses WHERE session_id=?) + "
      "(SELECT COUNT(*) FROM runtime_transitions WHERE session_id=?)",
      {s, s, Param(host_id), s, s, s, s, s});
  // segments and untouched_first are both needed: two segments with an untouched first give 2 and
  // 1, which the caller refuses.
  FreshSessionCounts c;
  DZ_TRY(row.Scan(&c.segments, &c.untouched_first, &c.other_rows));
  return c;
}

// Repeats the counters the caller has just checked, so a session that moved past its first
// generation or ordinal is not deleted even if called directly.
Result<int64_t> DeleteFreshSession(sql::Querier& q, std::string_view session_id) {
  return q.Exec(
      "DELETE FROM runtime_sessions WHERE session_id=? AND generation=1 AND next_ordinal=2",
      {Param(session_id)});
}

// Has no conflict clause, unlike the marker and permit inserts: a second reserve of the same row
// fails with the database's error. The row starts with settled 0.
Status InsertFrontGoalRejection(sql::Querier& q, std::string_view session_id,
                                std::string_view turn_key, std::string_view host_id,
                                std::string_view fingerprint) {
  DZ_TRY(
      q.Exec("INSERT INTO runtime_front_goal_rejections"
             "(session_id, turn_key, host_id, request_fingerprint, settled) "
             "VALUES(?,?,?,?,0)",
             {Param(session_id), Param(turn_key), Param(host_id), Param(fingerprint)}));
  return {};
}

// The condition settled=0 makes this a one-time step. The first call changes 1 row, a repeat
// changes 0, and the caller treats every count but 1 as a conflict.
Result<int64_t> SettleFrontGoalRejection(sql::Querier& q, std::string_view session_id,
                                         std::string_view turn_key, std::string_view host_id,
                                         std::string_view fingerprint) {
  return q.Exec(
      "UPDATE runtime_front_goal_rejections SET settled=1 WHERE session_id=? AND turn_key=? "
      "AND host_id=? AND request_fingerprint=? AND settled=0",
      {Param(session_id), Param(turn_key), Param(host_id), Param(fingerprint)});
}

}  // namespace darovidiz::sessionhost::rows
