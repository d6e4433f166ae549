/*
 * Holds the SQL of the runtime store as small functions that each read or change a few rows
 * through the querier they are given. None of them begins or commits a transaction, so a caller
 * that combines several must pass one transaction to all of them to get a consistent result.
 * Lookups return an empty optional when no row matches and keep errors for real failures. Many
 * updates carry their state precondition in the WHERE clause; some hand back the number of changed
 * rows so the caller can tell whether it held, the others succeed even when nothing matched.
 */
#include "sessionhost/runtimestore/runtime_rows.h"

#include "sessionhost/runtimestore/runtime_internal.h"

namespace darovidiz::sessionhost::rows {

namespace {

using errors::Result;
using errors::Status;
using sql::Param;

// The order here is a contract with ScanTransition, which reads by position. A column added,
// removed or moved in one place must change in the other as well, or values land in the wrong
// fields.
constexpr std::string_view kTransitionColumns =
    "transition_id, session_id, idempotency_key, request_fingerprint, version, mode, stage, "
    "phase, from_ordinal, from_host_id, target_ordinal, target_host_id, expected_generation, "
    "handoff_id, map_revision, map_hash, risk_code, blocking_reason, failure_reason, "
    "consistency_code, force_allowed, force_block_reason, created_at_ms, updated_at_ms, "
    "display_until_ms";

// Reads one row selected with kTransitionColumns. The session's generation is not among the
// columns, so session_generation stays 0 until a caller fills it.
Result<Transition> ScanTransition(const sql::RowReader& row) {
  Transition t;
  int64_t force_allowed = 0;
  DZ_TRY(row.Scan(&t.id, &t.vantorel_session_id, &t.idempotency_key, &t.request_fingerprint,
                  &t.version, &t.mode, &t.stage, &t.phase, &t.from_ordinal, &t.from_host_id,
                  &t.target_ordinal, &t.target_host_id, &t.expected_generation, &t.handoff_id,
                  &t.map_revision, &t.map_hash, &t.risk_code, &t.blocking_reason, &t.failure_reason,
                  &t.consistency_code, &force_allowed, &t.force_block_reason, &t.created_at_ms,
                  &t.updated_at_ms, &t.display_until_ms));
  // The flag is stored as an integer, so it is scanned into a local first; any value other than 0
  // counts as true.
  t.force_allowed = force_allowed != 0;
  return t;
}

}  // namespace

// An empty result means that the session has no runtime row, which differs from a stored
// generation of any value.
Result<std::optional<int64_t>> SessionGeneration(sql::Querier& q, std::string_view session_id) {
  sql::Row row =
      q.QueryRow("SELECT generation FROM runtime_sessions WHERE session_id=?", {Param(session_id)});
  int64_t generation = 0;
  if (!DZ_TRY(ScanFound(row, [&] { return row.Scan(&generation); }))) {
    return std::optional<int64_t>();
  }
  return std::optional<int64_t>(generation);
}

// A new session starts at generation 1 with segment 1 already 'preparing', so the next free
// ordinal is 2. The session and its segment are two statements: outside a transaction, a failure
// of the second would leave a session without segments.
Status InsertSession(sql::Querier& q, std::string_view session_id, std::string_view host_id,
                     int64_t now_ms) {
  DZ_TRY(
      q.Exec("INSERT INTO runtime_sessions(session_id, generation, next_ordinal, "
             "updated_at_ms) VALUES(?, 1, 2, ?)",
             {Param(session_id), Param(now_ms)}));
  DZ_TRY(
      q.Exec("INSERT INTO runtime_segments(session_id, ordinal, generation, host_id, "
             "status, provider_handle, reason_code, created_at_ms, updated_at_ms) "
             "VALUES(?, 1, 1, ?, 'preparing', NULL, NULL, ?, ?)",
             {Param(session_id), Param(host_id), Param(now_ms), Param(now_ms)}));
  return {};
}

// Overwrites the generation without comparing the old one, so the caller must have checked it in
// the same transaction. The next ordinal is untouched, and an unknown session changes nothing yet
// still reports success.
Status SetSessionGeneration(sql::Querier& q, std::string_view session_id, int64_t generation,
                            int64_t now_ms) {
  DZ_TRY(q.Exec("UPDATE runtime_sessions SET generation=?, updated_at_ms=? WHERE session_id=?",
                {Param(generation), Param(now_ms), Param(session_id)}));
  return {};
}

// One query returns the session and its segments in ascending ordinal, so both come from the same
// read. An unknown session gives an empty optional, while a known one without segments gives a
// value with an empty list.
Result<std::optional<SessionSegments>> SessionWithSegments(sql::Querier& q,
                                                           std::string_view session_id) {
  // The session row joined with its segments: one row a segment, or one row without a segment
  // (its ordinal NULL, a column no segment has NULL) for a session that has none.
  sql::Rows rows = DZ_TRY(
      q.Query("SELECT s.generation, g.ordinal, g.generation, g.host_id, g.status, "
              "g.provider_handle, g.reason_code, g.created_at_ms, g.updated_at_ms "
              "FROM runtime_sessions s LEFT JOIN runtime_segments g ON g.session_id=s.session_id "
              "WHERE s.session_id=? ORDER BY g.ordinal",
              {Param(session_id)}));
  std::optional<SessionSegments> found;
  while (DZ_TRY(rows.Next())) {
    if (!found) found.emplace();
    // Column 1 is the segment's ordinal. When it is NULL the remaining segment columns are NULL
    // too and could not fill the plain fields of a Segment, so only the generation is read.
    if (DZ_TRY(rows.IsNull(1))) {
      DZ_TRY(rows.Scan(&found->generation));
      continue;
    }
    Segment s;
    std::optional<std::string> handle;
    DZ_TRY(rows.Scan(&found->generation, &s.ordinal, &s.generation, &s.host_id, &s.status, &handle,
                     &s.reason_code, &s.created_at_ms, &s.updated_at_ms));
    // A NULL handle becomes an empty string, which is how Segment expresses that there is none.
    s.provider_handle = handle.value_or("");
    found->segments.push_back(std::move(s));
  }
  return found;
}

// Picks the segment that the session is moving to, or else the one it runs on. With segment 2
// 'active' and segment 3 'preparing' the result is 3; once no segment is 'preparing', the active
// one is returned. Within one status the highest ordinal wins. A session with only quiescing,
// suspended, sealed or failed segments gives an empty result.
Result<std::optional<CurrentSegmentRow>> CurrentSegment(sql::Querier& q,
                                                        std::string_view session_id) {
  sql::Row row = q.QueryRow(
      "SELECT ordinal, host_id, status, reason_code FROM runtime_segments "
      "WHERE session_id=? AND status IN ('preparing','active') "
      "ORDER BY CASE status WHEN 'preparing' THEN 0 ELSE 1 END, ordinal DESC LIMIT 1",
      {Param(session_id)});
  CurrentSegmentRow s;
  if (!DZ_TRY(ScanFound(
          row, [&] { return row.Scan(&s.ordinal, &s.host_id, &s.status, &s.reason_code); }))) {
    return std::optional<CurrentSegmentRow>();
  }
  return std::optional<CurrentSegmentRow>(std::move(s));
}

// Looks a segment up by its exact ordinal in whatever status it has, so the caller must judge the
// status itself. CurrentSegment, by contrast, filters on it.
Result<std::optional<SegmentTargetRow>> SegmentTarget(sql::Querier& q, std::string_view session_id,
                                                      int64_t ordinal) {
  sql::Row row = q.QueryRow(
      "SELECT status, host_id, reason_code FROM runtime_segments WHERE session_id=? AND ordinal=?",
      {Param(session_id), Param(ordinal)});
  SegmentTargetRow s;
  if (!DZ_TRY(ScanFound(row, [&] { return row.Scan(&s.status, &s.host_id, &s.reason_code); }))) {
    return std::optional<SegmentTargetRow>();
  }
  return std::optional<SegmentTargetRow>(std::move(s));
}

Result<std::optional<std::string>> SegmentStatus(sql::Querier& q, std::string_view session_id,
                                                 int64_t ordinal) {
  sql::Row row = q.QueryRow("SELECT status FROM runtime_segments WHERE session_id=? AND ordinal=?",
                            {Param(session_id), Param(ordinal)});
  std::string status;
  if (!DZ_TRY(ScanFound(row, [&] { return row.Scan(&status); }))) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(status));
}

// The inner join makes two situations look alike: an unknown session and a session without an
// active segment both give an empty result. The generation is read in the same query as the
// handle, so the pair belongs together.
Result<std::optional<ActiveHandleRow>> ActiveHandle(sql::Querier& q, std::string_view session_id) {
  sql::Row row = q.QueryRow(
      "SELECT s.generation, g.provider_handle FROM runtime_sessions s "
      "JOIN runtime_segments g ON g.session_id=s.session_id AND g.status='active' "
      "WHERE s.session_id=?",
      {Param(session_id)});
  ActiveHandleRow h;
  if (!DZ_TRY(ScanFound(row, [&] { return row.Scan(&h.generation, &h.provider_handle); }))) {
    return std::optional<ActiveHandleRow>();
  }
  return std::optional<ActiveHandleRow>(std::move(h));
}

// Takes back the mark set by MarkInitialCancellation. The conditions repeat the pristine state of
// a first segment and require that exact reason code, so a segment that carries another reason,
// such as a forced interruption, keeps it. The result is the number of rows changed: 1 when the
// mark was there, otherwise 0.
Result<int64_t> ClearInitialCancellation(sql::Querier& q, std::string_view session_id) {
  return q.Exec(
      "UPDATE runtime_segments SET reason_code=NULL WHERE session_id=? AND ordinal=1 "
      "AND generation=1 AND status='preparing' AND provider_handle IS NULL "
      "AND reason_code=?",
      {Param(session_id), Param(kInitialPreparationCancelled)});
}

// Marks the first segment only while nothing has happened in the session: generation 1, next
// ordinal 2, a single segment without a handle or reason, and no admission, dispatch selection,
// transition or policy revision. All of this sits in one statement, so the checks and the write
// cannot be separated by another writer. When a condition does not hold nothing is marked, and the
// caller still gets success.
Status MarkInitialCancellation(sql::Querier& q, std::string_view session_id,
                               std::string_view host_id) {
  DZ_TRY(q.Exec(
      "UPDATE runtime_segments SET reason_code=? "
      "WHERE session_id=? AND ordinal=1 AND generation=1 AND host_id=? AND status='preparing' "
      "AND provider_handle IS NULL AND reason_code IS NULL "
      "AND EXISTS (SELECT 1 FROM runtime_sessions s WHERE "
      "s.session_id=runtime_segments.session_id "
      "AND s.generation=1 AND s.next_ordinal=2) "
      "AND (SELECT COUNT(*) FROM runtime_segments g "
      "WHERE g.session_id=runtime_segments.session_id)=1 "
      "AND NOT EXISTS (SELECT 1 FROM runtime_turn_admissions a "
      "WHERE a.session_id=runtime_segments.session_id) "
      "AND NOT EXISTS (SELECT 1 FROM runtime_dispatch_selections d "
      "WHERE d.session_id=runtime_segments.session_id) "
      "AND NOT EXISTS (SELECT 1 FROM runtime_transitions t "
      "WHERE t.session_id=runtime_segments.session_id) "
      "AND NOT EXISTS (SELECT 1 FROM runtime_policy_revisions f "
      "WHERE f.session_id=runtime_segments.session_id)",
      {Param(kInitialPreparationCancelled), Param(session_id), Param(host_id)}));
  return {};
}

// Ends the quiescing state for good, whereas ReactivateQuiescing returns the same segments to
// service. Whichever runs first leaves no 'quiescing' row for the other to match.
Status SealQuiescing(sql::Querier& q, std::string_view session_id, int64_t now_ms) {
  DZ_TRY(
      q.Exec("UPDATE runtime_segments SET status='sealed', updated_at_ms=? "
             "WHERE session_id=? AND status='quiescing'",
             {Param(now_ms), Param(session_id)}));
  return {};
}

Status ReactivateQuiescing(sql::Querier& q, std::string_view session_id, int64_t now_ms) {
  DZ_TRY(
      q.Exec("UPDATE runtime_segments SET status='active', updated_at_ms=? "
             "WHERE session_id=? AND status='quiescing'",
             {Param(now_ms), Param(session_id)}));
  return {};
}

// There is no condition on the current status, so the caller must first make sure that the segment
// may become active, for example through SegmentTarget. The segment takes the given generation,
// and an earlier reason code is cleared so that it does not outlive the preparation it described.
Status ActivateSegment(sql::Querier& q, std::string_view session_id, int64_t ordinal,
                       std::string_view provider_handle, int64_t generation, int64_t now_ms) {
  DZ_TRY(
      q.Exec("UPDATE runtime_segments SET status='active', provider_handle=?, "
             "reason_code=NULL, generation=?, updated_at_ms=? "
             "WHERE session_id=? AND ordinal=?",
             {Param(provider_handle), Param(generation), Param(now_ms), Param(session_id),
              Param(ordinal)}));
  return {};
}

// Only a segment that is still 'preparing' can fail here. A result of 0 tells the caller that the
// segment is missing or has already moved on, and its row is then unchanged.
Result<int64_t> FailPreparingSegment(sql::Querier& q, std::string_view session_id, int64_t ordinal,
                                     std::string_view reason_code, int64_t now_ms) {
  return q.Exec(
      "UPDATE runtime_segments SET status='failed', reason_code=?, updated_at_ms=? "
      "WHERE session_id=? AND ordinal=? AND status='preparing'",
      {Param(reason_code), Param(now_ms), Param(session_id), Param(ordinal)});
}

// Advances the switch that targets this ordinal from 'packaging' to 'verifying'. A transition in
// any other stage, or one whose target ordinal is still NULL, does not match. The version grows by
// one, which invalidates a version that another caller read earlier and would pass to
// AcknowledgeTransition.
Status VerifyTransitions(sql::Querier& q, std::string_view session_id, int64_t ordinal,
                         int64_t now_ms) {
  DZ_TRY(
      q.Exec("UPDATE runtime_transitions SET stage='verifying', phase='verifying', "
             "version=version+1, updated_at_ms=? "
             "WHERE session_id=? AND target_ordinal=? AND stage='packaging'",
             {Param(now_ms), Param(session_id), Param(ordinal)}));
  return {};
}

// Fails a switch from whichever unfinished stage it is in. Finished transitions are excluded, so a
// repeated call neither replaces the first failure reason nor raises the version again.
Status FailTransitions(sql::Querier& q, std::string_view session_id, int64_t ordinal,
                       std::string_view reason_code, int64_t now_ms) {
  DZ_TRY(
      q.Exec("UPDATE runtime_transitions SET stage='failed', phase='failed', "
             "failure_reason=?, version=version+1, updated_at_ms=? "
             "WHERE session_id=? AND target_ordinal=? "
             "AND stage NOT IN ('acknowledged','failed')",
             {Param(reason_code), Param(now_ms), Param(session_id), Param(ordinal)}));
  return {};
}

// An empty transition id asks for the session's most recently created transition. A given id must
// also belong to the session, so another session's transition reads as not found.
Result<std::optional<Transition>> TransitionOf(sql::Querier& q, std::string_view session_id,
                                               std::string_view transition_id) {
  static const std::string kNewest = "SELECT " + std::string(kTransitionColumns) +
                                     " FROM runtime_transitions WHERE session_id=? "
                                     "ORDER BY created_at_ms DESC LIMIT 1";
  static const std::string kNamed = "SELECT " + std::string(kTransitionColumns) +
                                    " FROM runtime_transitions WHERE session_id=? "
                                    "AND transition_id=? ORDER BY created_at_ms DESC LIMIT 1";
  sql::Row row = transition_id.empty()
                     ? q.QueryRow(kNewest, {Param(session_id)})
                     : q.QueryRow(kNamed, {Param(session_id), Param(transition_id)});
  // The row's state is checked before scanning so that a missing row becomes an empty optional,
  // while any other database error is passed on.
  if (Status found = row.Err(); !found) {
    if (IsNoRows(found.error())) return std::optional<Transition>();
    return errors::Fail(found.error());
  }
  return std::optional<Transition>(DZ_TRY(ScanTransition(row)));
}

// Unlike TransitionOf, this does not check which session owns the transition; a caller that cares
// must compare vantorel_session_id.
Result<std::optional<Transition>> TransitionByID(sql::Querier& q, std::string_view transition_id) {
  static const std::string kByID = "SELECT " + std::string(kTransitionColumns) +
                                   " FROM runtime_transitions WHERE transition_id=?";
  sql::Row row = q.QueryRow(kByID, {Param(transition_id)});
  if (Status found = row.Err(); !found) {
    if (IsNoRows(found.error())) return std::optional<Transition>();
    return errors::Fail(found.error());
  }
  return std::optional<Transition>(DZ_TRY(ScanTransition(row)));
}

// The version works as an optimistic lock. If the caller read version 7, the row must still have 7
// and then becomes 8; a second call with 7 changes nothing and returns 0. The transition must also
// be 'verifying' and have a handoff, so a switch cannot be acknowledged straight from 'packaging'.
Result<int64_t> AcknowledgeTransition(sql::Querier& q, std::string_view transition_id,
                                      int64_t version, int64_t now_ms, int64_t display_until_ms) {
  return q.Exec(
      "UPDATE runtime_transitions SET stage='acknowledged', phase='acknowledged', "
      "version=version+1, updated_at_ms=?, display_until_ms=? "
      "WHERE transition_id=? AND version=? AND stage='verifying' AND handoff_id IS NOT NULL",
      {Param(now_ms), Param(display_until_ms), Param(transition_id), Param(version)});
}

// Only a 'delivered' handoff advances. Any other status is left as it is without an error, so
// success does not prove that the handoff is now acknowledged.
Status AcknowledgeHandoff(sql::Querier& q, std::string_view handoff_id, int64_t now_ms) {
  DZ_TRY(
      q.Exec("UPDATE runtime_handoffs SET status='acknowledged', updated_at_ms=? "
             "WHERE handoff_id=? AND status='delivered'",
             {Param(now_ms), Param(handoff_id)}));
  return {};
}

Result<std::optional<TransitionTargetRow>> TransitionTarget(sql::Querier& q,
                                                            std::string_view session_id,
                                                            std::string_view transition_id) {
  sql::Row row = q.QueryRow(
      "SELECT stage, target_ordinal, target_host_id FROM runtime_transitions "
      "WHERE transition_id=? AND session_id=?",
      {Param(transition_id), Param(session_id)});
  TransitionTargetRow t;
  if (!DZ_TRY(ScanFound(
          row, [&] { return row.Scan(&t.stage, &t.target_ordinal, &t.target_host_id); }))) {
    return std::optional<TransitionTargetRow>();
  }
  return std::optional<TransitionTargetRow>(std::move(t));
}

// An empty turn key asks for the session's latest reset, a given one for the latest reset of that
// turn; ForceReset uses the second form to recognise a repeat. Generations grow with each reset,
// so the highest one is the newest. The table query does not read reconciliation_required, which
// keeps its default of true.
Result<std::optional<ForcedInterruption>> ForcedInterruptionOf(sql::Querier& q,
                                                               std::string_view session_id,
                                                               std::string_view turn_key) {
  constexpr std::string_view kNewest =
      "SELECT turn_key, previous_generation, generation, interrupted_at_ms "
      "FROM runtime_forced_interruptions WHERE session_id=? ORDER BY generation DESC LIMIT 1";
  constexpr std::string_view kOfTurn =
      "SELECT turn_key, previous_generation, generation, interrupted_at_ms "
      "FROM runtime_forced_interruptions WHERE session_id=? AND turn_key=? "
      "ORDER BY generation DESC LIMIT 1";
  sql::Row row = turn_key.empty() ? q.QueryRow(kNewest, {Param(session_id)})
                                  : q.QueryRow(kOfTurn, {Param(session_id), Param(turn_key)});
  ForcedInterruption record;
  if (!DZ_TRY(ScanFound(row, [&] {
        return row.Scan(&record.turn_key, &record.previous_generation, &record.generation,
                        &record.interrupted_at_ms);
      }))) {
    return std::optional<ForcedInterruption>();
  }
  return std::optional<ForcedInterruption>(std::move(record));
}

Result<std::optional<int64_t>> LegacyIdentityFence(sql::Querier& q, std::string_view session_id) {
  sql::Row row =
      q.QueryRow("SELECT generation FROM runtime_legacy_identity_fences WHERE session_id=?",
                 {Param(session_id)});
  int64_t fence = 0;
  if (!DZ_TRY(ScanFound(row, [&] { return row.Scan(&fence); }))) return std::optional<int64_t>();
  return std::optional<int64_t>(fence);
}

// Reads both counters in one query, so a caller that derives the next generation and ordinal works
// from a matching pair.
Result<std::optional<SessionCounters>> Counters(sql::Querier& q, std::string_view session_id) {
  sql::Row row =
      q.QueryRow("SELECT generation, next_ordinal FROM runtime_sessions WHERE session_id=?",
                 {Param(session_id)});
  SessionCounters c;
  if (!DZ_TRY(ScanFound(row, [&] { return row.Scan(&c.generation, &c.next_ordinal); })))
    return std::optional<SessionCounters>();
  return std::optional<SessionCounters>(c);
}

Result<int64_t> PolicyRevisionCount(sql::Querier& q, std::string_view session_id) {
  return Count(q, "SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?",
               {Param(session_id)});
}

Result<int64_t> ContinuityPauseCount(sql::Querier& q, std::string_view session_id) {
  return Count(q, "SELECT COUNT(*) FROM runtime_continuity_pauses WHERE session_id=?",
               {Param(session_id)});
}

// Adds policy revisions and continuity pauses, so a session with one of each gives 2. Zero means
// that neither kind holds the session.
Result<int64_t> FenceCount(sql::Querier& q, std::string_view session_id) {
  return Count(q,
               "SELECT (SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?) + "
               "(SELECT COUNT(*) FROM runtime_continuity_pauses WHERE session_id=?)",
               {Param(session_id), Param(session_id)});
}

// Open means every stage except 'acknowledged' and 'failed', so a newly introduced stage counts as
// open until it is excluded here. FailTransitions and the pending-work sums use the same condition
// and must change with it.
Result<int64_t> OpenTransitionCount(sql::Querier& q, std::string_view session_id) {
  return Count(q,
               "SELECT COUNT(*) FROM runtime_transitions WHERE session_id=? "
               "AND stage NOT IN ('acknowledged','failed')",
               {Param(session_id)});
}

// A completion time of 0 marks an operation as unfinished.
Result<int64_t> PendingReconfigurationCount(sql::Querier& q, std::string_view session_id) {
  return Count(q,
               "SELECT COUNT(*) FROM runtime_legacy_operations WHERE "
               "session_id=? AND kind='mcp_reconfiguration' AND "
               "completed_at_ms=0",
               {Param(session_id)});
}

// Returns the first of the operations that PendingReconfigurationCount counts. Ordering by result
// generation and then by operation id makes repeated calls choose the same one. The operation id
// serves as the idempotency key, and a NULL expected generation is read as 0.
Result<std::optional<PendingReconnectRow>> PendingReconnect(sql::Querier& q,
                                                            std::string_view session_id) {
  sql::Row row = q.QueryRow(
      "SELECT operation_id, coalesce(expected_generation, 0) FROM runtime_legacy_operations "
      "WHERE "
      "session_id=? AND kind='mcp_reconfiguration' AND completed_at_ms=0 "
      "ORDER BY result_generation, operation_id LIMIT 1",
      {Param(session_id)});
  PendingReconnectRow pending;
  if (!DZ_TRY(ScanFound(
          row, [&] { return row.Scan(&pending.idempotency_key, &pending.expected_generation); })))
    return std::optional<PendingReconnectRow>();
  return pending;
}

Result<int64_t> FrontGoalRejectionCount(sql::Querier& q, std::string_view session_id,
                                        std::string_view turn_key) {
  return Count(q,
               "SELECT COUNT(*) FROM runtime_front_goal_rejections WHERE session_id=? "
               "AND turn_key=?",
               {Param(session_id), Param(turn_key)});
}

// The stored fingerprint is returned, not compared, so the caller decides whether the turn key is
// being reused for a different request.
Result<std::optional<FrontGoalRejectionRow>> FrontGoalRejection(sql::Querier& q,
                                                                std::string_view session_id,
                                                                std::string_view turn_key) {
  sql::Row row = q.QueryRow(
      "SELECT host_id, request_fingerprint, settled FROM runtime_front_goal_rejections "
      "WHERE session_id=? AND turn_key=?",
      {Param(session_id), Param(turn_key)});
  FrontGoalRejectionRow found;
  if (!DZ_TRY(ScanFound(row, [&] {
        return row.Scan(&found.host_id, &found.request_fingerprint, &found.settled);
      })))
    return std::optional<FrontGoalRejectionRow>();
  return std::optional<FrontGoalRejectionRow>(std::move(found));
}

// A permit counts only when session, fence, turn key and fingerprint all match and the fence
// itself still exists. The join enforces the last part: a permit left behind by a removed fence
// gives 0.
Result<int64_t> TurnPermitCount(sql::Querier& q, std::string_view session_id,
                                std::string_view fence_id, std::string_view turn_key,
                                std::string_view fingerprint) {
  return Count(
      q,
      "SELECT COUNT(*) FROM runtime_continuity_turn_permits p "
      "JOIN runtime_policy_revisions f ON f.session_id=p.session_id AND f.fence_id=p.fence_id "
      "WHERE p.session_id=? AND p.fence_id=? AND p.turn_key=? AND p.turn_fingerprint=?",
      {Param(session_id), Param(fence_id), Param(turn_key), Param(fingerprint)});
}

// The sum is meant to be compared with zero, not read as a number of turns: a turn that has both a
// preparation and an admission adds 2. Continuity pauses are not included.
Result<int64_t> PendingSessionWork(sql::Querier& q, std::string_view session_id) {
  const Param session(session_id);
  return Count(q,
               "SELECT (SELECT COUNT(*) FROM runtime_turn_preparations WHERE session_id=?) + "
               "(SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id=?) + "
               "(SELECT COUNT(*) FROM runtime_transitions WHERE session_id=? "
               "AND stage NOT IN ('acknowledged','failed')) + "
               "(SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?)",
               {session, session, session, session});
}

// Covers all sessions at once. Besides the kinds of work in PendingSessionWork it adds unfinished
// legacy operations of every kind, not just reconfigurations.
Result<int64_t> PendingDesktopWork(sql::Querier& q) {
  return Count(
      q,
      "SELECT (SELECT COUNT(*) FROM runtime_turn_admissions) + "
      "(SELECT COUNT(*) FROM runtime_turn_preparations) + "
      "(SELECT COUNT(*) FROM runtime_policy_revisions) + "
      "(SELECT COUNT(*) FROM runtime_transitions WHERE stage NOT IN ('acknowledged','failed')) + "
      "(SELECT COUNT(*) FROM runtime_legacy_operations WHERE completed_at_ms=0)",
      {});
}

// Finds the fence that let this prepared turn through. The two generations are checked separately:
// a preparation with expected generation 4 and generation 5 needs a fence reserved at 4 and a
// session that now stands at 5. Once the session has moved further, or any turn of it is admitted,
// the result is empty.
Result<std::optional<std::string>> SettlingFence(sql::Querier& q, const TurnPreparation& p) {
  sql::Row permit = q.QueryRow(
      "SELECT p.fence_id FROM runtime_continuity_turn_permits p "
      "JOIN runtime_policy_revisions f ON f.session_id=p.session_id AND f.fence_id=p.fence_id "
      "JOIN runtime_sessions s ON s.session_id=p.session_id "
      "WHERE p.session_id=? AND p.turn_key=? AND p.turn_fingerprint=? AND f.generation=? "
      "AND s.generation=? "
      "AND NOT EXISTS (SELECT 1 FROM runtime_turn_admissions a WHERE a.session_id=p.session_id)",
      {Param(p.session_id), Param(p.idempotency_key), Param(p.request_fingerprint),
       Param(p.expected_generation), Param(p.generation)});
  std::string fence_id;
  if (Status read = permit.Scan(&fence_id); !read) {
    if (IsNoRows(read.error())) return std::optional<std::string>();
    return errors::Fail(read.error());
  }
  return std::optional<std::string>(std::move(fence_id));
}

// Permits go first, so a failure between the statements cannot leave permits whose fence is gone.
// Both deletes name the fence, so other fences of the session stay, and so does a continuity
// pause.
Status DeleteFence(sql::Querier& q, std::string_view session_id, std::string_view fence_id) {
  const Param session(session_id);
  DZ_TRY(
      q.Exec("DELETE FROM runtime_continuity_turn_permits WHERE session_id=? "
             "AND fence_id=?",
             {session, Param(fence_id)}));
  DZ_TRY(q.Exec("DELETE FROM runtime_policy_revisions WHERE session_id=? AND fence_id=?",
                {session, Param(fence_id)}));
  return {};
}

// Clears the pause and every fence and permit of the session whatever their ids, so it suits only
// a caller that means to lift them all; DeleteFence removes a single one.
Status DeleteContinuityFence(sql::Querier& q, std::string_view session_id) {
  const Param session(session_id);
  DZ_TRY(q.Exec("DELETE FROM runtime_continuity_pauses WHERE session_id=?", {session}));
  DZ_TRY(q.Exec("DELETE FROM runtime_continuity_turn_permits WHERE session_id=?", {session}));
  DZ_TRY(q.Exec("DELETE FROM runtime_policy_revisions WHERE session_id=?", {session}));
  return {};
}

// Supplies the values that InsertRevisionHistory stores, so it has to be read before DeleteFence
// removes the row.
Result<std::optional<PolicyRevisionRow>> PolicyRevision(sql::Querier& q,
                                                        std::string_view session_id,
                                                        std::string_view fence_id) {
  sql::Row row = q.QueryRow(
      "SELECT idempotency_key, request_fingerprint, generation FROM runtime_policy_revisions "
      "WHERE session_id=? AND fence_id=?",
      {Param(session_id), Param(fence_id)});
  PolicyRevisionRow r;
  if (Status read = row.Scan(&r.idempotency_key, &r.request_fingerprint, &r.generation); !read) {
    if (IsNoRows(read.error())) return std::optional<PolicyRevisionRow>();
    return errors::Fail(read.error());
  }
  return std::optional<PolicyRevisionRow>(std::move(r));
}

// The generation at which the fence was reserved is stored as the expected generation, beside the
// generation that the revision ended with. Together with the key and fingerprint, this keeps the
// request recognisable after its fence is deleted.
Status InsertRevisionHistory(sql::Querier& q, std::string_view session_id,
                             const PolicyRevisionRow& revision, int64_t result_generation,
                             int64_t completed_at_ms) {
  DZ_TRY(q.Exec(
      "INSERT INTO runtime_policy_revision_history(session_id, idempotency_key, "
      "request_fingerprint, expected_generation, result_generation, completed_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?)",
      {Param(session_id), Param(revision.idempotency_key), Param(revision.request_fingerprint),
       Param(revision.generation), Param(result_generation), Param(completed_at_ms)}));
  return {};
}

Status TrimRevisionHistory(sql::Querier& q, int64_t cap) {
  // Only the rows beyond the cap are sought and deleted, the oldest first with ties broken from
  // the end: the exact complement of the newest cap rows (completion time descending, then
  // session and key ascending), without sorting the whole history on every completion.
  const int64_t rows = DZ_TRY(Count(q, "SELECT COUNT(*) FROM runtime_policy_revision_history", {}));
  // This return is more than a shortcut. With 3 rows and a cap of 5 the limit below would be -2,
  // and SQLite treats a negative LIMIT as no limit, so the whole history would be deleted.
  if (rows <= cap) return {};
  // With 105 rows and a cap of 100, the 5 oldest go. If sessions a and b completed in the same
  // millisecond and only one row is over the cap, the descending tie-break removes b.
  DZ_TRY(
      q.Exec("DELETE FROM runtime_policy_revision_history WHERE (session_id, idempotency_key) IN "
             "(SELECT session_id, idempotency_key FROM runtime_policy_revision_history "
             "ORDER BY completed_at_ms ASC, session_id DESC, idempotency_key DESC LIMIT ?)",
             {Param(rows - cap)}));
  return {};
}

}  // namespace darovidiz::sessionhost::rows
