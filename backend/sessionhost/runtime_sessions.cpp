// Sessions and segments: Ensure, Get, ProviderHandle, Activate and FailPreparing, and the reads
// of transitions and forced interruptions that a session read carries.
#include "sessionhost/host_errors.h"
#include "sessionhost/runtime_internal.h"
#include "sessionhost/runtime_store.h"

namespace darovidiz::sessionhost {

namespace {

using sql::Param;

// The order here is a contract with the Scan call in ScanTransition, which binds by position. A
// column added, dropped or moved must change in both places, or values land in the wrong members.
constexpr std::string_view kTransitionColumns =
    "transition_id, session_id, idempotency_key, request_fingerprint, version, mode, stage, "
    "phase, from_ordinal, from_host_id, target_ordinal, target_host_id, expected_generation, "
    "handoff_id, map_revision, map_hash, risk_code, blocking_reason, failure_reason, "
    "consistency_code, force_allowed, force_block_reason, created_at_ms, updated_at_ms, "
    "display_until_ms";

// Turns one row selected with kTransitionColumns into a Transition. It leaves session_generation
// alone, since that value lives in runtime_sessions; GetTransition sets it afterwards.
Result<Transition> ScanTransition(const sql::RowReader& row) {
  Transition t;
  // The flag is read as an integer because SQLite has no boolean storage type; any non-zero value
  // becomes true below.
  int64_t force_allowed = 0;
  DZ_TRY(row.Scan(&t.id, &t.vantorel_session_id, &t.idempotency_key, &t.request_fingerprint,
                  &t.version, &t.mode, &t.stage, &t.phase, &t.from_ordinal, &t.from_host_id,
                  &t.target_ordinal, &t.target_host_id, &t.expected_generation, &t.handoff_id,
                  &t.map_revision, &t.map_hash, &t.risk_code, &t.blocking_reason, &t.failure_reason,
                  &t.consistency_code, &force_allowed, &t.force_block_reason, &t.created_at_ms,
                  &t.updated_at_ms, &t.display_until_ms));
  t.force_allowed = force_allowed != 0;
  return t;
}

// Expects the eight columns in the order that Get selects them.
Result<Segment> ScanSegment(const sql::RowReader& row) {
  Segment s;
  // provider_handle is NULL until Activate stores one, so it is read as an optional and NULL
  // becomes an empty string. A preparing segment therefore shows an empty handle.
  std::optional<std::string> handle;
  DZ_TRY(row.Scan(&s.ordinal, &s.generation, &s.host_id, &s.status, &handle, &s.reason_code,
                  &s.created_at_ms, &s.updated_at_ms));
  s.provider_handle = handle.value_or("");
  return s;
}

// Takes a Querier so that the same lookup serves both an open transaction and plain reads. A
// missing session row becomes kErrNotFound, which Ensure relies on to tell "create it" from a real
// read failure.
Result<int64_t> SessionGeneration(sql::Querier& q, std::string_view session_id) {
  sql::Row row =
      q.QueryRow("SELECT generation FROM runtime_sessions WHERE session_id=?", {Param(session_id)});
  int64_t generation = 0;
  if (Status read = row.Scan(&generation); !read) {
    if (IsNoRows(read.error())) return errors::Fail(kErrNotFound);
    return errors::Fail(read.error());
  }
  return generation;
}

}  // namespace

// Creates the session with its first segment in 'preparing', or leaves an existing session
// untouched, whatever its segments' hosts are. Either way the result is read back through Get, so
// a repeated call is harmless to stored state.
Result<Session> SQLiteRuntimeStore::Ensure(const Context& ctx, std::string_view session_id,
                                           std::string_view host_id, std::string_view) {
  if (!ValidSessionID(session_id) || !KnownHost(host_id)) return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  // The lookup and the inserts share one transaction. The store is opened with _txlock set to
  // immediate, so the write lock is taken at the start and two callers cannot both find the
  // session missing and insert it.
  sql::Tx tx = DZ_TRY(Begin(ctx));
  auto existing = SessionGeneration(tx, session_id);
  if (!existing) {
    if (!errors::Is(existing.error(), kErrNotFound)) return errors::Fail(existing.error());
    // Policy revisions or continuity pauses may exist for an id that has no session row. One such
    // row in either table is enough to refuse creation with kErrConflict; the sum must be 0 to go
    // on.
    const int64_t fenced =
        DZ_TRY(Count(tx,
                     "SELECT (SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?) + "
                     "(SELECT COUNT(*) FROM runtime_continuity_pauses WHERE session_id=?)",
                     {Param(session_id), Param(session_id)}));
    if (fenced > 0) return errors::Fail(kErrConflict);
    // The first segment takes ordinal 1, so next_ordinal starts at 2. Session and segment both
    // start at generation 1, which is the expected_generation the first Activate or FailPreparing
    // must pass.
    DZ_TRY(
        tx.Exec("INSERT INTO runtime_sessions(session_id, generation, next_ordinal, "
                "updated_at_ms) VALUES(?, 1, 2, ?)",
                {Param(session_id), Param(now)}));
    DZ_TRY(
        tx.Exec("INSERT INTO runtime_segments(session_id, ordinal, generation, host_id, "
                "status, provider_handle, reason_code, created_at_ms, updated_at_ms) "
                "VALUES(?, 1, 1, ?, 'preparing', NULL, NULL, ?, ?)",
                {Param(session_id), Param(host_id), Param(now), Param(now)}));
  }
  DZ_TRY(tx.Commit());
  return Get(ctx, session_id);
}

// Assembles the full view of a session from several reads: generation, segments in order, newest
// transition and newest forced interruption. An unknown session fails at the generation read,
// before anything else is queried.
Result<Session> SQLiteRuntimeStore::Get(const Context& ctx, std::string_view session_id) {
  if (!ValidSessionID(session_id)) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  Session session;
  session.id = std::string(session_id);
  session.generation = DZ_TRY(SessionGeneration(reads, session_id));
  {
    // The braces end the life of rows before the later queries run. The ordering by ordinal
    // matters, because latest is taken from the back of history.
    sql::Rows rows = DZ_TRY(db_.With(ctx).Query(
        "SELECT ordinal, generation, host_id, status, provider_handle, reason_code, "
        "created_at_ms, updated_at_ms FROM runtime_segments WHERE session_id=? ORDER BY ordinal",
        {Param(session_id)}));
    while (DZ_TRY(rows.Next())) session.history.push_back(DZ_TRY(ScanSegment(rows)));
  }
  // These are copies of history entries, left unset when no segment has the status. With segment 1
  // active and segment 2 failed, active is 1, pending is unset and latest is 2.
  for (const Segment& segment : session.history) {
    if (segment.status == kSegmentActive) session.active = segment;
    if (segment.status == kSegmentPreparing) session.pending = segment;
  }
  if (!session.history.empty()) session.latest = session.history.back();
  auto transition = GetTransition(ctx, session_id, "");
  // There are two ways to have no transition to show: kErrNotFound when no row exists, and a
  // successful empty optional when the newest one is past its display time. Both leave the field
  // unset; other errors fail the whole read.
  if (transition) {
    session.transition = std::move(*transition);
  } else if (!errors::Is(transition.error(), kErrNotFound)) {
    return errors::Fail(transition.error());
  }
  session.forced_interruption = DZ_TRY(ForcedInterruption(ctx, session_id, ""));
  return session;
}

// Gives the handle of the active segment, provided the caller's generation is still the session's
// current one. A missing session and a session without an active segment both give kErrNotFound,
// as the join yields no row for either.
Result<std::string> SQLiteRuntimeStore::ProviderHandle(const Context& ctx,
                                                       std::string_view session_id,
                                                       int64_t generation) {
  DZ_TRY(ctx.Err());
  sql::Row row = db_.With(ctx).QueryRow(
      "SELECT s.generation, g.provider_handle FROM runtime_sessions s "
      "JOIN runtime_segments g ON g.session_id=s.session_id AND g.status='active' "
      "WHERE s.session_id=?",
      {Param(session_id)});
  int64_t stored = 0;
  std::optional<std::string> handle;
  if (Status read = row.Scan(&stored, &handle); !read) {
    if (IsNoRows(read.error())) return errors::Fail(kErrNotFound);
    return errors::Fail(read.error());
  }
  // The comparison uses the session's generation, not the segment's, because FailPreparing raises
  // only the former. A NULL or malformed stored handle is also reported as kErrConflict rather
  // than returned.
  if (stored != generation || !handle || !ValidProviderHandle(*handle)) {
    return errors::Fail(kErrConflict);
  }
  return *handle;
}

// Moves a preparing segment to active, seals the one it replaces and raises the generation, all in
// one transaction. Repeating a successful call gives kErrConflict: after expected_generation 1
// succeeds the session is at 2, so the same request no longer matches.
Result<Session> SQLiteRuntimeStore::Activate(const Context& ctx, const ActivateRequest& request) {
  if (request.expected_generation < 1 || request.ordinal < 1 ||
      !ValidProviderHandle(request.provider_handle) || !ValidKey(request.operation_id)) {
    return errors::Fail(kErrInvalidRequest);
  }
  // Read once, so the rows changed below carry the same timestamp, and a zero clock fails before a
  // transaction is opened.
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const int64_t generation = DZ_TRY(SessionGeneration(tx, request.session_id));
  if (generation != request.expected_generation) return errors::Fail(kErrConflict);
  sql::Row row = tx.QueryRow("SELECT status FROM runtime_segments WHERE session_id=? AND ordinal=?",
                             {Param(request.session_id), Param(request.ordinal)});
  std::string status;
  if (Status read = row.Scan(&status); !read) {
    if (IsNoRows(read.error())) return errors::Fail(kErrNotFound);
    return errors::Fail(read.error());
  }
  if (status != kSegmentPreparing) return errors::Fail(kErrConflict);
  // FailPreparing brings quiescing segments back to active, so the replaced segment must leave
  // that status here, or a later failed switch could revive it.
  DZ_TRY(
      tx.Exec("UPDATE runtime_segments SET status='sealed', updated_at_ms=? "
              "WHERE session_id=? AND status='quiescing'",
              {Param(now), Param(request.session_id)}));
  // The segment is stamped with the same new generation the session gets in the next statement.
  // Any earlier reason_code is cleared.
  DZ_TRY(
      tx.Exec("UPDATE runtime_segments SET status='active', provider_handle=?, "
              "reason_code=NULL, generation=?, updated_at_ms=? "
              "WHERE session_id=? AND ordinal=?",
              {Param(request.provider_handle), Param(generation + 1), Param(now),
               Param(request.session_id), Param(request.ordinal)}));
  DZ_TRY(tx.Exec("UPDATE runtime_sessions SET generation=?, updated_at_ms=? WHERE session_id=?",
                 {Param(generation + 1), Param(now), Param(request.session_id)}));
  // Matches only a transition that targets this ordinal and is still packaging. A first
  // activation, with no transition, updates no rows and that is not an error.
  DZ_TRY(
      tx.Exec("UPDATE runtime_transitions SET stage='verifying', phase='verifying', "
              "version=version+1, updated_at_ms=? "
              "WHERE session_id=? AND target_ordinal=? AND stage='packaging'",
              {Param(now), Param(request.session_id), Param(request.ordinal)}));
  DZ_TRY(tx.Commit());
  return Get(ctx, request.session_id);
}

// Undoes an attempted switch: the preparing segment fails, a quiescing one becomes active again,
// and an unfinished transition to that ordinal is marked failed with the same reason code.
Result<Session> SQLiteRuntimeStore::FailPreparing(const Context& ctx,
                                                  const FailSegmentRequest& request) {
  if (!ValidReasonCode(request.reason_code)) return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const int64_t generation = DZ_TRY(SessionGeneration(tx, request.session_id));
  if (generation != request.expected_generation) return errors::Fail(kErrConflict);
  // The status test sits in the WHERE clause, so the row count tells whether the segment was still
  // preparing. An unknown ordinal and an already active or failed segment both give 0 and end in
  // kErrConflict.
  const int64_t failed = DZ_TRY(tx.Exec(
      "UPDATE runtime_segments SET status='failed', reason_code=?, updated_at_ms=? "
      "WHERE session_id=? AND ordinal=? AND status='preparing'",
      {Param(request.reason_code), Param(now), Param(request.session_id), Param(request.ordinal)}));
  if (failed != 1) return errors::Fail(kErrConflict);
  // The restored segment keeps its own generation and provider handle. If it was activated at
  // generation 2 and the switch then fails, the session moves to 3 while the segment still says 2.
  DZ_TRY(
      tx.Exec("UPDATE runtime_segments SET status='active', updated_at_ms=? "
              "WHERE session_id=? AND status='quiescing'",
              {Param(now), Param(request.session_id)}));
  // The generation rises on failure too, so callers holding the old number get kErrConflict from
  // ProviderHandle and Activate and must read the session again.
  DZ_TRY(tx.Exec("UPDATE runtime_sessions SET generation=?, updated_at_ms=? WHERE session_id=?",
                 {Param(generation + 1), Param(now), Param(request.session_id)}));
  // Transitions already acknowledged or failed are excluded, which keeps their final stage and
  // first failure reason.
  DZ_TRY(tx.Exec(
      "UPDATE runtime_transitions SET stage='failed', phase='failed', "
      "failure_reason=?, version=version+1, updated_at_ms=? "
      "WHERE session_id=? AND target_ordinal=? "
      "AND stage NOT IN ('acknowledged','failed')",
      {Param(request.reason_code), Param(now), Param(request.session_id), Param(request.ordinal)}));
  DZ_TRY(tx.Commit());
  return Get(ctx, request.session_id);
}

// An empty transition_id asks for the session's newest transition, a non-empty one for that
// transition by name. No matching row is kErrNotFound, not an empty optional; the empty optional
// is kept for an expired display.
Result<std::optional<Transition>> SQLiteRuntimeStore::GetTransition(
    const Context& ctx, std::string_view session_id, std::string_view transition_id) {
  if (!ValidSessionID(session_id) || (!transition_id.empty() && !ValidKey(transition_id))) {
    return errors::Fail(kErrInvalidRequest);
  }
  DZ_TRY(ctx.Err());
  // The statements are joined once and kept as statics; ids are bound as parameters and never
  // become part of the text.
  static const std::string kNewest = "SELECT " + std::string(kTransitionColumns) +
                                     " FROM runtime_transitions WHERE session_id=? "
                                     "ORDER BY created_at_ms DESC LIMIT 1";
  static const std::string kNamed = "SELECT " + std::string(kTransitionColumns) +
                                    " FROM runtime_transitions WHERE session_id=? "
                                    "AND transition_id=? ORDER BY created_at_ms DESC LIMIT 1";
  sql::Row row = transition_id.empty()
                     ? db_.With(ctx).QueryRow(kNewest, {Param(session_id)})
                     : db_.With(ctx).QueryRow(kNamed, {Param(session_id), Param(transition_id)});
  if (Status found = row.Err(); !found) {
    if (IsNoRows(found.error())) return errors::Fail(kErrNotFound);
    return errors::Fail(found.error());
  }
  Transition transition = DZ_TRY(ScanTransition(row));
  sql::Scoped reads = db_.With(ctx);
  // This is the session's generation at the time of reading, which may have moved past the
  // expected_generation stored with the transition.
  transition.session_generation = DZ_TRY(SessionGeneration(reads, session_id));
  // Hides an acknowledged transition once its display time has passed, but only for the newest
  // lookup; by id it stays readable. The limit is inclusive: with display_until_ms 5000 it is
  // still returned at 5000 and hidden from 5001.
  if (transition_id.empty() && transition.stage == "acknowledged" && transition.display_until_ms) {
    const int64_t now = DZ_TRY(NowMS());
    if (*transition.display_until_ms < now) return std::optional<Transition>();
  }
  return std::optional<Transition>(std::move(transition));
}

// An empty turn_key asks for the session's interruption with the highest generation, otherwise the
// search is limited to that turn. Unlike GetTransition, finding nothing is a success with an empty
// optional.
Result<std::optional<ForcedInterruption>> SQLiteRuntimeStore::ForcedInterruption(
    const Context& ctx, std::string_view session_id, std::string_view turn_key) {
  DZ_TRY(ctx.Err());
  constexpr std::string_view kNewest =
      "SELECT turn_key, previous_generation, generation, interrupted_at_ms "
      "FROM runtime_forced_interruptions WHERE session_id=? ORDER BY generation DESC LIMIT 1";
  constexpr std::string_view kOfTurn =
      "SELECT turn_key, previous_generation, generation, interrupted_at_ms "
      "FROM runtime_forced_interruptions WHERE session_id=? AND turn_key=? "
      "ORDER BY generation DESC LIMIT 1";
  sql::Row row = turn_key.empty()
                     ? db_.With(ctx).QueryRow(kNewest, {Param(session_id)})
                     : db_.With(ctx).QueryRow(kOfTurn, {Param(session_id), Param(turn_key)});
  // The type needs its namespace here, because inside this method the plain name refers to the
  // method itself.
  sessionhost::ForcedInterruption record;
  if (Status read = row.Scan(&record.turn_key, &record.previous_generation, &record.generation,
                             &record.interrupted_at_ms);
      !read) {
    if (IsNoRows(read.error())) return std::optional<sessionhost::ForcedInterruption>();
    return errors::Fail(read.error());
  }
  // Not read from the table: every interruption found is reported as needing reconciliation.
  record.reconciliation_required = true;
  return std::optional<sessionhost::ForcedInterruption>(std::move(record));
}

}  // namespace darovidiz::sessionhost
