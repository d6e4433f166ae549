// Turn preparations: the durable claim one turn request holds on a session while the host
// prepares the turn (claim, lookup, release for retry, cancel, finish, start-up recovery).
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtime_internal.h"
#include "sessionhost/runtime_store.h"

namespace darovidiz::sessionhost {

namespace {

using sql::Param;
using Preparation = sessionhost::TurnPreparation;

// ScanPreparation reads these columns by position; a change of order or number here must be made
// there too.
constexpr std::string_view kPreparationColumns =
    "preparation_id, session_id, host_id, idempotency_key, request_fingerprint, "
    "expected_generation, generation, ordinal, owner_id, status, reason_code, created_at_ms, "
    "updated_at_ms";

Result<Preparation> ScanPreparation(const sql::RowReader& row) {
  Preparation p;
  // Both columns may be NULL: a retryable or cancelled row has no owner, and a running one has no
  // reason. The struct shows NULL as an empty string.
  std::optional<std::string> owner;
  std::optional<std::string> reason;
  DZ_TRY(row.Scan(&p.id, &p.session_id, &p.host_id, &p.idempotency_key, &p.request_fingerprint,
                  &p.expected_generation, &p.generation, &p.ordinal, &owner, &p.status, &reason,
                  &p.created_at_ms, &p.updated_at_ms));
  p.owner_id = owner.value_or("");
  p.reason_code = reason.value_or("");
  return p;
}

// The one row of a preparation query; kErrNotFound when there is none.
Result<Preparation> ScanPreparationRow(sql::Row row) {
  if (Status found = row.Err(); !found) {
    if (IsNoRows(found.error())) return errors::Fail(kErrNotFound);
    return errors::Fail(found.error());
  }
  return ScanPreparation(row);
}

// Looks up by session alone, so BeginTurnPreparation also finds a preparation held for another
// turn and refuses to add a second one.
const std::string& PreparationOfSession() {
  static const std::string kSQL = "SELECT " + std::string(kPreparationColumns) +
                                  " FROM runtime_turn_preparations WHERE session_id=?";
  return kSQL;
}

const std::string& PreparationOfTurn() {
  static const std::string kSQL = "SELECT " + std::string(kPreparationColumns) +
                                  " FROM runtime_turn_preparations WHERE session_id=? "
                                  "AND idempotency_key=?";
  return kSQL;
}

Result<bool> Any(sql::Querier& q, std::string_view statement,
                 std::initializer_list<sql::Param> params) {
  return DZ_TRY(Count(q, statement, params)) > 0;
}

}  // namespace

// All checks and writes share one transaction, and no refusal commits. A new session's row, its
// first segment and the preparation therefore appear together with the final commit.
Result<Preparation> SQLiteRuntimeStore::BeginTurnPreparation(const Context& ctx,
                                                             const BeginPreparationRequest& request,
                                                             Preparation* running) {
  if (!ValidSessionID(request.session_id) || !KnownHost(request.host_id) ||
      !ValidKey(request.idempotency_key) || !ValidFingerprint(request.request_fingerprint) ||
      request.expected_generation < 0 || !ValidKey(request.owner_id)) {
    return errors::Fail(kErrInvalidRequest);
  }
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const Param session(request.session_id);
  const bool fenced = !request.continuity_fence_id.empty();

  // A fenced request must hold the permit for exactly this turn key and fingerprint. In return it
  // skips the next two checks, which turn away every unfenced request while the session has a
  // policy revision or a continuity pause.
  if (fenced) {
    DZ_TRY(RequireTurnPermit(tx, session, request.continuity_fence_id, request.idempotency_key,
                             request.request_fingerprint));
  }
  if (!fenced && DZ_TRY(Any(tx, "SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?",
                            {session}))) {
    return errors::Fail(kErrConflict);
  }
  if (!fenced && DZ_TRY(Any(tx, "SELECT COUNT(*) FROM runtime_continuity_pauses WHERE session_id=?",
                            {session}))) {
    return errors::Fail(ContinuityPausedFault(true));
  }
  // From here on the checks apply to fenced and unfenced requests alike.
  if (DZ_TRY(ReconfigurationPending(tx, session))) {
    return errors::Fail(ReconnectUnconfirmedFault());
  }
  // Only a rejection of this turn key counts; one recorded for another turn of the session does
  // not block.
  if (DZ_TRY(Any(tx,
                 "SELECT COUNT(*) FROM runtime_front_goal_rejections WHERE session_id=? "
                 "AND turn_key=?",
                 {session, Param(request.idempotency_key)}))) {
    return errors::Fail(kErrAmbiguous);
  }
  // Asked before the held preparation is looked at, so a session with both an admission and a
  // preparation reports the collision.
  if (DZ_TRY(
          Any(tx, "SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id=?", {session}))) {
    return errors::Fail(kErrAdmissionCollision);
  }

  if (auto held = ScanPreparationRow(tx.QueryRow(PreparationOfSession(), {session})); held) {
    // A repeat must be the same request in all four values. The owner is not compared, which lets
    // a new owner take over a retryable preparation.
    if (held->host_id != request.host_id || held->idempotency_key != request.idempotency_key ||
        held->request_fingerprint != request.request_fingerprint ||
        held->expected_generation != request.expected_generation) {
      return errors::Fail(kErrConflict);
    }
    // A running claim is not handed out again, even to the owner that holds it; the caller can
    // read the existing row through running.
    if (held->status == kPreparationRunning) {
      if (running != nullptr) *running = *held;
      return errors::Fail(kErrPreparationRunning);
    }
    if (held->status == kPreparationRetryable) {
      // The takeover keeps the id, generation, ordinal and creation time of the first claim and
      // does not repeat the session and segment checks below. The status in the WHERE clause makes
      // it count only if the row is still retryable.
      const int64_t taken = DZ_TRY(tx.Exec(
          "UPDATE runtime_turn_preparations SET owner_id=?, status='running', reason_code=NULL, "
          "updated_at_ms=? WHERE session_id=? AND preparation_id=? AND status='retryable'",
          {Param(request.owner_id), Param(now), session, Param(held->id)}));
      if (taken != 1) return errors::Fail(kErrConflict);
      DZ_TRY(tx.Commit());
      // Brings the row read earlier into line with the update, so the caller gets the stored state
      // without a second read.
      held->owner_id = request.owner_id;
      held->status = std::string(kPreparationRunning);
      held->reason_code.clear();
      held->updated_at_ms = now;
      return *held;
    }
    // What remains is neither running nor retryable: a cancelled preparation keeps refusing its
    // own turn until FinishPreparation deletes the row.
    return errors::Fail(kErrConflict);
  } else if (!errors::Is(held.error(), kErrNotFound)) {
    // Only a missing row lets a new preparation be made; a failed read must not pass for a free
    // session.
    return errors::Fail(held.error());
  }

  int64_t generation = 0;
  sql::Row generation_row =
      tx.QueryRow("SELECT generation FROM runtime_sessions WHERE session_id=?", {session});
  if (Status read = generation_row.Scan(&generation); !read) {
    if (!IsNoRows(read.error())) return errors::Fail(read.error());
    // An unknown session can only be opened by a caller that expects generation 0; one that names
    // a later generation relies on state the store does not have.
    if (request.expected_generation != 0) return errors::Fail(kErrConflict);
    // next_ordinal starts at 2 because the segment inserted next takes ordinal 1.
    DZ_TRY(
        tx.Exec("INSERT INTO runtime_sessions(session_id, generation, next_ordinal, "
                "updated_at_ms) VALUES(?, 1, 2, ?)",
                {session, Param(now)}));
    DZ_TRY(
        tx.Exec("INSERT INTO runtime_segments(session_id, ordinal, generation, host_id, "
                "status, provider_handle, reason_code, created_at_ms, updated_at_ms) "
                "VALUES(?, 1, 1, ?, 'preparing', NULL, NULL, ?, ?)",
                {session, Param(request.host_id), Param(now), Param(now)}));
    generation = 1;
  }
  // Expecting 0 is accepted while the session is still at generation 1, so a first turn can be
  // asked for again. Expected 3 at generation 3 passes, expected 0 at generation 3 is a conflict.
  // Expected 1 at generation 1 also passes, but without the stricter first-turn checks below.
  const bool first_turn = request.expected_generation == 0 && generation == 1;
  if (request.expected_generation != generation && !first_turn) {
    return errors::Fail(kErrConflict);
  }

  // A preparing segment wins over an active one whatever their ordinals, and among equals the
  // highest ordinal wins: active 5 beside preparing 4 gives 4.
  sql::Row current = tx.QueryRow(
      "SELECT ordinal, host_id, status, reason_code FROM runtime_segments "
      "WHERE session_id=? AND status IN ('preparing','active') "
      "ORDER BY CASE status WHEN 'preparing' THEN 0 ELSE 1 END, ordinal DESC LIMIT 1",
      {session});
  int64_t ordinal = 0;
  std::string host_id;
  std::string status;
  std::optional<std::string> reason;
  if (Status read = current.Scan(&ordinal, &host_id, &status, &reason); !read) {
    if (IsNoRows(read.error())) return errors::Fail(kErrNotFound);
    return errors::Fail(read.error());
  }
  if (host_id != request.host_id) return errors::Fail(kErrConflict);
  // FinishPreparation leaves this reason on a first segment whose preparation was cancelled. It
  // has to be cleared before the first-turn check, which refuses a segment with any reason.
  if (generation == 1 && ordinal == 1 && status == kSegmentPreparing &&
      reason == kInitialPreparationCancelled) {
    const int64_t cleared = DZ_TRY(
        tx.Exec("UPDATE runtime_segments SET reason_code=NULL WHERE session_id=? AND ordinal=1 "
                "AND generation=1 AND status='preparing' AND provider_handle IS NULL "
                "AND reason_code=?",
                {session, Param(kInitialPreparationCancelled)}));
    // No row changes when the segment already has a provider handle, and the request is then a
    // conflict.
    if (cleared != 1) return errors::Fail(kErrConflict);
    reason.reset();
  }
  if (first_turn) {
    // A first turn needs the untouched first segment: still preparing, and with no reason left on
    // it.
    if (ordinal != 1 || status != kSegmentPreparing || reason) return errors::Fail(kErrConflict);
    // Acknowledged and failed transitions are over; one at any other stage is still open and
    // blocks the first turn.
    if (DZ_TRY(Any(tx,
                   "SELECT COUNT(*) FROM runtime_transitions WHERE session_id=? "
                   "AND stage NOT IN ('acknowledged','failed')",
                   {session}))) {
      return errors::Fail(kErrConflict);
    }
  }

  // The id is made from the session and the key alone, not from the owner or the time. generation
  // is the session's actual one and may differ from the expected one: a first turn stores 0 as
  // expected and 1 as actual.
  Preparation preparation{
      .id = Opaque("tp_", {request.session_id, request.idempotency_key}),
      .session_id = request.session_id,
      .host_id = request.host_id,
      .idempotency_key = request.idempotency_key,
      .request_fingerprint = request.request_fingerprint,
      .expected_generation = request.expected_generation,
      .generation = generation,
      .ordinal = ordinal,
      .owner_id = request.owner_id,
      .status = std::string(kPreparationRunning),
      .reason_code = "",
      .created_at_ms = now,
      .updated_at_ms = now,
  };
  DZ_TRY(tx.Exec(
      "INSERT INTO runtime_turn_preparations(preparation_id, session_id, host_id, "
      "idempotency_key, request_fingerprint, expected_generation, generation, ordinal, owner_id, "
      "status, reason_code, created_at_ms, updated_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 'running', NULL, ?, ?)",
      {Param(preparation.id), session, Param(preparation.host_id),
       Param(preparation.idempotency_key), Param(preparation.request_fingerprint),
       Param(preparation.expected_generation), Param(preparation.generation),
       Param(preparation.ordinal), Param(preparation.owner_id), Param(now), Param(now)}));
  DZ_TRY(tx.Commit());
  return preparation;
}

// Returns the row in whatever status it has, so a caller must look at status before treating the
// turn as running. A session without this turn gives kErrNotFound.
Result<Preparation> SQLiteRuntimeStore::TurnPreparation(const Context& ctx,
                                                        std::string_view session_id,
                                                        std::string_view idempotency_key) {
  if (!ValidSessionID(session_id) || !ValidKey(idempotency_key)) {
    return errors::Fail(kErrInvalidRequest);
  }
  DZ_TRY(ctx.Err());
  return ScanPreparationRow(
      db_.With(ctx).QueryRow(PreparationOfTurn(), {Param(session_id), Param(idempotency_key)}));
}

// Gives up a running claim so that the same request can take it again through
// BeginTurnPreparation. The row itself stays and goes on blocking other turns of the session.
Status SQLiteRuntimeStore::RetryTurnPreparation(const Context& ctx, std::string_view preparation_id,
                                                std::string_view owner_id,
                                                std::string_view reason_code) {
  if (!ValidKey(preparation_id) || !ValidKey(owner_id) || !ValidReasonCode(reason_code)) {
    return errors::Fail(kErrInvalidRequest);
  }
  const int64_t now = DZ_TRY(NowMS());
  DZ_TRY(ctx.Err());
  const int64_t released = DZ_TRY(db_.With(ctx).Exec(
      "UPDATE runtime_turn_preparations SET owner_id=NULL, status='retryable', reason_code=?, "
      "updated_at_ms=? WHERE preparation_id=? AND owner_id=? AND status='running'",
      {Param(reason_code), Param(now), Param(preparation_id), Param(owner_id)}));
  // An unknown id, another owner and a preparation cancelled in the meantime all change no row and
  // all come back as a conflict.
  if (released != 1) return errors::Fail(kErrConflict);
  return {};
}

// Marks the preparation cancelled but keeps the row, so the session stays claimed until one of the
// finish methods removes it. Cancelling again succeeds and returns the row with its first reason
// and time.
Result<Preparation> SQLiteRuntimeStore::CancelTurnPreparation(const Context& ctx,
                                                              std::string_view session_id,
                                                              std::string_view host_id,
                                                              std::string_view idempotency_key,
                                                              int64_t generation) {
  if (!ValidSessionID(session_id) || !KnownHost(host_id) || !ValidKey(idempotency_key) ||
      generation < 0) {
    return errors::Fail(kErrInvalidRequest);
  }
  sql::Tx tx = DZ_TRY(Begin(ctx));
  Preparation preparation = DZ_TRY(ScanPreparationRow(
      tx.QueryRow(PreparationOfTurn(), {Param(session_id), Param(idempotency_key)})));
  // Either generation names the turn: a first turn stored with expected 0 and actual 1 can be
  // cancelled with 0 or with 1, while 2 is a conflict.
  if (preparation.host_id != host_id ||
      (generation != preparation.expected_generation && generation != preparation.generation)) {
    return errors::Fail(kErrConflict);
  }
  if (preparation.status != kPreparationCancelled) {
    const int64_t now = DZ_TRY(NowMS());
    // Clearing the owner also shuts out the task still preparing: its RetryTurnPreparation matches
    // no row, so it cannot turn the cancelled preparation back into a retryable one.
    const int64_t cancelled =
        DZ_TRY(tx.Exec("UPDATE runtime_turn_preparations SET status='cancelled', owner_id=NULL, "
                       "reason_code='user_cancelled', updated_at_ms=? "
                       "WHERE preparation_id=? AND status IN ('running','retryable')",
                       {Param(now), Param(preparation.id)}));
    if (cancelled != 1) return errors::Fail(kErrConflict);
    preparation.status = std::string(kPreparationCancelled);
    preparation.owner_id.clear();
    preparation.reason_code = "user_cancelled";
    preparation.updated_at_ms = now;
  }
  DZ_TRY(tx.Commit());
  return preparation;
}

Status SQLiteRuntimeStore::FinishTurnPreparation(const Context& ctx,
                                                 std::string_view preparation_id) {
  return FinishPreparation(ctx, preparation_id, /*settle_fence=*/false);
}

Status SQLiteRuntimeStore::FinishCancelledPreparation(const Context& ctx,
                                                      std::string_view preparation_id) {
  return FinishPreparation(ctx, preparation_id, /*settle_fence=*/true);
}

// Removes a cancelled preparation and what it leaves behind, in one transaction. A preparation in
// any other status is not found, so a running claim cannot be removed this way.
Status SQLiteRuntimeStore::FinishPreparation(const Context& ctx, std::string_view preparation_id,
                                             bool settle_fence) {
  sql::Tx tx = DZ_TRY(Begin(ctx));
  static const std::string kCancelled = "SELECT " + std::string(kPreparationColumns) +
                                        " FROM runtime_turn_preparations WHERE preparation_id=? "
                                        "AND status='cancelled'";
  const Preparation p =
      DZ_TRY(ScanPreparationRow(tx.QueryRow(kCancelled, {Param(preparation_id)})));
  const Param session(p.session_id);

  if (settle_fence) {
    // The permit counts only if it still fits this turn: same key and fingerprint, a fence at the
    // expected generation, a session at the actual one, and no admission. Otherwise the fence is
    // left as it is and the preparation is still removed.
    sql::Row permit = tx.QueryRow(
        "SELECT p.fence_id FROM runtime_continuity_turn_permits p "
        "JOIN runtime_policy_revisions f ON f.session_id=p.session_id AND f.fence_id=p.fence_id "
        "JOIN runtime_sessions s ON s.session_id=p.session_id "
        "WHERE p.session_id=? AND p.turn_key=? AND p.turn_fingerprint=? AND f.generation=? "
        "AND s.generation=? "
        "AND NOT EXISTS (SELECT 1 FROM runtime_turn_admissions a WHERE a.session_id=p.session_id)",
        {session, Param(p.idempotency_key), Param(p.request_fingerprint),
         Param(p.expected_generation), Param(p.generation)});
    std::string fence_id;
    if (Status read = permit.Scan(&fence_id); read) {
      const int64_t now = DZ_TRY(NowMS());
      DZ_TRY(RecordPolicyRevision(tx, p.session_id, fence_id, p.generation, now));
      DZ_TRY(
          tx.Exec("DELETE FROM runtime_continuity_turn_permits WHERE session_id=? "
                  "AND fence_id=?",
                  {session, Param(fence_id)}));
      // Has to come before the segment update below, which does nothing while the session has a
      // row in this table. Such a row also makes BeginTurnPreparation refuse unfenced turns.
      DZ_TRY(tx.Exec("DELETE FROM runtime_policy_revisions WHERE session_id=? AND fence_id=?",
                     {session, Param(fence_id)}));
    } else if (!IsNoRows(read.error())) {
      return read;
    }
  }

  // Only a preparation of the session's very first segment qualifies, whether the caller expected
  // generation 0 or 1.
  if (p.generation == 1 && p.ordinal == 1 && p.expected_generation <= 1) {
    // Marks the segment only while nothing else has happened in the session: one segment, next
    // ordinal 2, no admission, dispatch selection, transition or policy revision. Changing no row
    // is no error here, so the count is not looked at. BeginTurnPreparation recognises the mark
    // and clears it.
    DZ_TRY(tx.Exec(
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
        {Param(kInitialPreparationCancelled), session, Param(p.host_id)}));
  }

  // Deleting the row is what frees the session for another turn, and it takes effect together with
  // the changes above.
  const int64_t deleted = DZ_TRY(
      tx.Exec("DELETE FROM runtime_turn_preparations WHERE preparation_id=? AND status='cancelled'",
              {Param(p.id)}));
  if (deleted != 1) return errors::Fail(kErrNotFound);
  return tx.Commit();
}

// Takes every running claim from its owner, whoever that is, so it belongs before this process
// starts preparing turns; run later, it would release claims still being worked on.
Result<std::vector<Preparation>> SQLiteRuntimeStore::RecoverTurnPreparations(const Context& ctx) {
  const int64_t now = DZ_TRY(NowMS());
  DZ_TRY(ctx.Err());
  DZ_TRY(
      db_.With(ctx).Exec("UPDATE runtime_turn_preparations SET status='retryable', owner_id=NULL, "
                         "reason_code='process_recovery', updated_at_ms=? WHERE status='running'",
                         {Param(now)}));
  static const std::string kAll = "SELECT " + std::string(kPreparationColumns) +
                                  " FROM runtime_turn_preparations ORDER BY created_at_ms";
  // Cancelled rows are returned too, with their status unchanged, so the caller can tell those to
  // finish from those to retry. The oldest come first.
  sql::Rows rows = DZ_TRY(db_.With(ctx).Query(kAll));
  std::vector<Preparation> all;
  while (DZ_TRY(rows.Next())) all.push_back(DZ_TRY(ScanPreparation(rows)));
  return all;
}

}  // namespace darovidiz::sessionhost
