/*
 * Runs the statements for turn preparations and admissions and maps their rows to records. A state
 * change names the state it expects in its WHERE clause and mostly returns the number of rows
 * changed, so a caller that lost a race sees 0 rather than an error and must check the count. A
 * preparation moves between running and retryable until it is cancelled or deleted; an admission
 * written as prepared moves to dispatching. No function opens a transaction, so steps that must
 * hold together need one from the caller.
 */
#include "sessionhost/runtimestore/turn_rows.h"

#include "sessionhost/runtimestore/runtime_internal.h"

namespace darovidiz::sessionhost::rows {

namespace {

using errors::Result;
using errors::Status;
using sql::Param;

// ScanPreparation reads these columns by position, so a column added, removed or moved here needs
// the same change in its Scan call.
constexpr std::string_view kPreparationColumns =
    "preparation_id, session_id, host_id, idempotency_key, request_fingerprint, "
    "expected_generation, generation, ordinal, owner_id, status, reason_code, created_at_ms, "
    "updated_at_ms";

// The owner is NULL once a preparation is released or cancelled, and the reason is NULL while it
// runs. Both are read through optionals and become empty strings, so a caller cannot tell NULL
// from empty text.
Result<TurnPreparation> ScanPreparation(const sql::RowReader& row) {
  TurnPreparation p;
  std::optional<std::string> owner;
  std::optional<std::string> reason;
  DZ_TRY(row.Scan(&p.id, &p.session_id, &p.host_id, &p.idempotency_key, &p.request_fingerprint,
                  &p.expected_generation, &p.generation, &p.ordinal, &owner, &p.status, &reason,
                  &p.created_at_ms, &p.updated_at_ms));
  p.owner_id = owner.value_or("");
  p.reason_code = reason.value_or("");
  return p;
}

// The one row of a preparation query; none when there is none.
Result<std::optional<TurnPreparation>> ScanPreparationRow(sql::Row row) {
  // The row's error is looked at before scanning, so that a query without a match becomes an empty
  // optional while any other database error still fails.
  if (Status found = row.Err(); !found) {
    if (IsNoRows(found.error())) return std::optional<TurnPreparation>();
    return errors::Fail(found.error());
  }
  return std::optional<TurnPreparation>(DZ_TRY(ScanPreparation(row)));
}

// Read by position in ScanAdmission. COALESCE turns the NULL of an admission without a transition
// into an empty string, which lets the scan write into a plain string.
constexpr std::string_view kAdmissionColumns =
    "admission_id, idempotency_key, session_id, ordinal, generation, host_id, "
    "COALESCE(transition_id, ''), request_fingerprint, admitted_at_ms";

// The reference points into the record being returned, so one Scan fills both the admission and
// its time.
Result<StoredAdmission> ScanAdmission(const sql::RowReader& row) {
  StoredAdmission stored;
  TurnAdmission& a = stored.admission;
  DZ_TRY(row.Scan(&a.id, &a.idempotency_key, &a.session_id, &a.ordinal, &a.generation, &a.host_id,
                  &a.transition_id, &a.request_fingerprint, &stored.admitted_at_ms));
  return stored;
}

// The counterpart of the COALESCE in kAdmissionColumns: an empty id is stored as NULL and reads
// back as empty. Binding the empty string would read back the same but would not count as NULL in
// SQL.
Param TransitionParam(const TurnAdmission& a) {
  return a.transition_id.empty() ? Param() : Param(a.transition_id);
}

}  // namespace

// There is no filter on status, so a cancelled preparation that has not been deleted yet is
// returned too; callers have to look at the status. The SQL text is built on the first call and
// reused.
Result<std::optional<TurnPreparation>> PreparationOfSession(sql::Querier& q,
                                                            std::string_view session_id) {
  static const std::string kSQL = "SELECT " + std::string(kPreparationColumns) +
                                  " FROM runtime_turn_preparations WHERE session_id=?";
  return ScanPreparationRow(q.QueryRow(kSQL, {Param(session_id)}));
}

// The same key in another session does not match. The fingerprint is not part of the condition
// either; it comes back in the record, where the caller can compare it with the request.
Result<std::optional<TurnPreparation>> PreparationOfTurn(sql::Querier& q,
                                                         std::string_view session_id,
                                                         std::string_view idempotency_key) {
  static const std::string kSQL = "SELECT " + std::string(kPreparationColumns) +
                                  " FROM runtime_turn_preparations WHERE session_id=? "
                                  "AND idempotency_key=?";
  return ScanPreparationRow(q.QueryRow(kSQL, {Param(session_id), Param(idempotency_key)}));
}

Result<std::optional<TurnPreparation>> PreparationByID(sql::Querier& q,
                                                       std::string_view preparation_id) {
  static const std::string kSQL = "SELECT " + std::string(kPreparationColumns) +
                                  " FROM runtime_turn_preparations WHERE preparation_id=?";
  return ScanPreparationRow(q.QueryRow(kSQL, {Param(preparation_id)}));
}

// An unknown id and a preparation in another status look the same to the caller: both give an
// empty optional.
Result<std::optional<TurnPreparation>> CancelledPreparation(sql::Querier& q,
                                                            std::string_view preparation_id) {
  static const std::string kSQL = "SELECT " + std::string(kPreparationColumns) +
                                  " FROM runtime_turn_preparations WHERE preparation_id=? "
                                  "AND status='cancelled'";
  return ScanPreparationRow(q.QueryRow(kSQL, {Param(preparation_id)}));
}

Result<std::vector<TurnPreparation>> AllPreparations(sql::Querier& q) {
  static const std::string kAll = "SELECT " + std::string(kPreparationColumns) +
                                  " FROM runtime_turn_preparations ORDER BY created_at_ms";
  // A failure while stepping or scanning returns the error and drops the rows read so far, so a
  // caller never gets a partial list. Rows with equal created_at_ms come in no fixed order.
  sql::Rows rows = DZ_TRY(q.Query(kAll));
  std::vector<TurnPreparation> all;
  while (DZ_TRY(rows.Next())) all.push_back(DZ_TRY(ScanPreparation(rows)));
  return all;
}

// Status and reason are literals in the statement, so p.status and p.reason_code are ignored. The
// thirteen columns are filled by eleven parameters and these two literals; keep the counts in step
// when adding a column.
Status InsertPreparation(sql::Querier& q, const TurnPreparation& p) {
  DZ_TRY(q.Exec(
      "INSERT INTO runtime_turn_preparations(preparation_id, session_id, host_id, "
      "idempotency_key, request_fingerprint, expected_generation, generation, ordinal, owner_id, "
      "status, reason_code, created_at_ms, updated_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 'running', NULL, ?, ?)",
      {Param(p.id), Param(p.session_id), Param(p.host_id), Param(p.idempotency_key),
       Param(p.request_fingerprint), Param(p.expected_generation), Param(p.generation),
       Param(p.ordinal), Param(p.owner_id), Param(p.created_at_ms), Param(p.updated_at_ms)}));
  return {};
}

// The condition on 'retryable' decides between competing owners: the first call changes 1 row and
// sets it running, and a second finds no retryable row and changes 0. The old reason is cleared
// because it no longer applies.
Result<int64_t> RetakePreparation(sql::Querier& q, std::string_view session_id,
                                  std::string_view preparation_id, std::string_view owner_id,
                                  int64_t now_ms) {
  return q.Exec(
      "UPDATE runtime_turn_preparations SET owner_id=?, status='running', reason_code=NULL, "
      "updated_at_ms=? WHERE session_id=? AND preparation_id=? AND status='retryable'",
      {Param(owner_id), Param(now_ms), Param(session_id), Param(preparation_id)});
}

// Matching the owner protects a later holder. If A releases the preparation and B retakes it, a
// late second release by A changes 0 rows and leaves B's run alone.
Result<int64_t> ReleasePreparation(sql::Querier& q, std::string_view preparation_id,
                                   std::string_view owner_id, std::string_view reason_code,
                                   int64_t now_ms) {
  return q.Exec(
      "UPDATE runtime_turn_preparations SET owner_id=NULL, status='retryable', reason_code=?, "
      "updated_at_ms=? WHERE preparation_id=? AND owner_id=? AND status='running'",
      {Param(reason_code), Param(now_ms), Param(preparation_id), Param(owner_id)});
}

// No owner is asked for, so this takes a running preparation away from whoever holds it. That
// owner's later release or delete then changes 0 rows, as does a second cancel. The row itself
// stays until DeleteCancelledPreparation removes it.
Result<int64_t> CancelPreparation(sql::Querier& q, std::string_view preparation_id,
                                  int64_t now_ms) {
  return q.Exec(
      "UPDATE runtime_turn_preparations SET status='cancelled', owner_id=NULL, "
      "reason_code='user_cancelled', updated_at_ms=? "
      "WHERE preparation_id=? AND status IN ('running','retryable')",
      {Param(now_ms), Param(preparation_id)});
}

// Neither session nor owner limits this update, so it also takes rows from owners still at work.
// Their later release or delete would then match nothing.
Status ReleaseRunningPreparations(sql::Querier& q, int64_t now_ms) {
  DZ_TRY(
      q.Exec("UPDATE runtime_turn_preparations SET status='retryable', owner_id=NULL, "
             "reason_code='process_recovery', updated_at_ms=? WHERE status='running'",
             {Param(now_ms)}));
  return {};
}

// The two updates cover separate statuses, and 'failed' from the first is not in the list of the
// second, so no row is changed twice. If the second fails, the first stands unless the caller's
// transaction rolls back. Rows with a NULL owner are not matched by <>.
Status EndForeignTargetPreparations(sql::Querier& q, std::string_view owner_id, int64_t now_ms) {
  DZ_TRY(q.Exec(
      "UPDATE runtime_target_preparations SET status='failed', reason_code='owner_restarted', "
      "updated_at_ms=? WHERE owner_id<>? AND status='reserved'",
      {Param(now_ms), Param(owner_id)}));
  DZ_TRY(q.Exec(
      "UPDATE runtime_target_preparations SET status='unknown', reason_code='owner_restarted', "
      "updated_at_ms=? WHERE owner_id<>? AND status IN ('dispatched','ready','claimed')",
      {Param(now_ms), Param(owner_id)}));
  return {};
}

// The status condition keeps a running or retryable preparation from being removed by its id
// alone.
Result<int64_t> DeleteCancelledPreparation(sql::Querier& q, std::string_view preparation_id) {
  return q.Exec(
      "DELETE FROM runtime_turn_preparations WHERE preparation_id=? AND status='cancelled'",
      {Param(preparation_id)});
}

// A result of 1 proves the caller still held the preparation at that moment; 0 means it was
// released, cancelled, taken by another owner or already gone.
Result<int64_t> DeleteRunningPreparation(sql::Querier& q, std::string_view preparation_id,
                                         std::string_view owner_id) {
  return q.Exec(
      "DELETE FROM runtime_turn_preparations WHERE preparation_id=? AND owner_id=? "
      "AND status='running'",
      {Param(preparation_id), Param(owner_id)});
}

// The join drops an admission the session has moved past: one at generation 3 is not returned once
// the session is at 4, even if the caller asks for 3. The transition id is not selected, so that
// field of the result keeps its default value.
Result<std::optional<TurnAdmission>> CancellableAdmission(sql::Querier& q,
                                                          std::string_view session_id,
                                                          std::string_view host_id,
                                                          std::string_view idempotency_key,
                                                          int64_t generation) {
  sql::Row row = q.QueryRow(
      "SELECT a.admission_id, a.session_id, a.idempotency_key, a.ordinal, a.generation, "
      "a.host_id, a.request_fingerprint FROM runtime_turn_admissions a "
      "JOIN runtime_sessions s ON s.session_id = a.session_id "
      "WHERE a.session_id=? AND a.host_id=? AND a.idempotency_key=? AND a.generation=? "
      "AND s.generation = a.generation",
      {Param(session_id), Param(host_id), Param(idempotency_key), Param(generation)});
  TurnAdmission a;
  // This query has its own column order, with the session before the key, so it scans here instead
  // of through ScanAdmission.
  if (!DZ_TRY(ScanFound(row, [&] {
        return row.Scan(&a.id, &a.session_id, &a.idempotency_key, &a.ordinal, &a.generation,
                        &a.host_id, &a.request_fingerprint);
      }))) {
    return std::optional<TurnAdmission>();
  }
  return std::optional<TurnAdmission>(std::move(a));
}

// The dispatch state is not among the columns read; DispatchState fetches it separately.
Result<std::optional<StoredAdmission>> AdmissionOfSession(sql::Querier& q,
                                                          std::string_view session_id) {
  static const std::string kAdmissionOfSession = "SELECT " + std::string(kAdmissionColumns) +
                                                 " FROM runtime_turn_admissions WHERE session_id=?";
  sql::Row row = q.QueryRow(kAdmissionOfSession, {Param(session_id)});
  if (Status found = row.Err(); !found) {
    if (IsNoRows(found.error())) return std::optional<StoredAdmission>();
    return errors::Fail(found.error());
  }
  return std::optional<StoredAdmission>(DZ_TRY(ScanAdmission(row)));
}

Result<std::vector<StoredAdmission>> AllAdmissions(sql::Querier& q) {
  static const std::string kAll = "SELECT " + std::string(kAdmissionColumns) +
                                  " FROM runtime_turn_admissions ORDER BY admitted_at_ms";
  sql::Rows rows = DZ_TRY(q.Query(kAll));
  std::vector<StoredAdmission> all;
  while (DZ_TRY(rows.Next())) all.push_back(DZ_TRY(ScanAdmission(rows)));
  return all;
}

// The parameters follow this statement's column order, which starts with the session and differs
// from kAdmissionColumns.
Status InsertAdmission(sql::Querier& q, const TurnAdmission& a, int64_t admitted_at_ms) {
  DZ_TRY(
      q.Exec("INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
             "request_fingerprint, ordinal, generation, host_id, transition_id, admitted_at_ms) "
             "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {Param(a.session_id), Param(a.id), Param(a.idempotency_key),
              Param(a.request_fingerprint), Param(a.ordinal), Param(a.generation), Param(a.host_id),
              TransitionParam(a), Param(admitted_at_ms)}));
  return {};
}

// Naming the state matters for the next step: MarkDispatching changes a row in 'prepared' and no
// other.
Status InsertPreparedAdmission(sql::Querier& q, const TurnAdmission& a, int64_t admitted_at_ms) {
  DZ_TRY(
      q.Exec("INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
             "request_fingerprint, ordinal, generation, host_id, transition_id, dispatch_state, "
             "admitted_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, 'prepared', ?)",
             {Param(a.session_id), Param(a.id), Param(a.idempotency_key),
              Param(a.request_fingerprint), Param(a.ordinal), Param(a.generation), Param(a.host_id),
              TransitionParam(a), Param(admitted_at_ms)}));
  return {};
}

// The dispatch state is not checked, so an admission goes whether or not it has begun dispatching.
Result<int64_t> DeleteAdmission(sql::Querier& q, std::string_view session_id,
                                std::string_view admission_id) {
  return q.Exec("DELETE FROM runtime_turn_admissions WHERE session_id=? AND admission_id=?",
                {Param(session_id), Param(admission_id)});
}

// Deletes by snapshot: a row whose id matches but whose key, generation or time differs is kept.
// The dispatch state is not part of StoredAdmission and is not compared.
Result<int64_t> DeleteExactAdmission(sql::Querier& q, const StoredAdmission& stored) {
  const TurnAdmission& a = stored.admission;
  // In SQL, comparing NULL with = is never true, so the column is coalesced and the id is bound as
  // it is, without TransitionParam. An empty id then matches a stored NULL.
  return q.Exec(
      "DELETE FROM runtime_turn_admissions WHERE session_id=? AND admission_id=? "
      "AND idempotency_key=? AND request_fingerprint=? AND ordinal=? AND generation=? "
      "AND host_id=? AND COALESCE(transition_id, '')=? AND admitted_at_ms=?",
      {Param(a.session_id), Param(a.id), Param(a.idempotency_key), Param(a.request_fingerprint),
       Param(a.ordinal), Param(a.generation), Param(a.host_id), Param(a.transition_id),
       Param(stored.admitted_at_ms)});
}

// Works once per admission: the first call changes 1 row, and a repeat changes 0 because the state
// is no longer 'prepared'.
Result<int64_t> MarkDispatching(sql::Querier& q, std::string_view session_id,
                                std::string_view admission_id) {
  return q.Exec(
      "UPDATE runtime_turn_admissions SET dispatch_state='dispatching' "
      "WHERE session_id=? AND admission_id=? AND dispatch_state='prepared'",
      {Param(session_id), Param(admission_id)});
}

Result<std::optional<std::string>> DispatchState(sql::Querier& q, std::string_view session_id,
                                                 std::string_view admission_id) {
  sql::Row row = q.QueryRow(
      "SELECT dispatch_state FROM runtime_turn_admissions WHERE session_id=? AND admission_id=?",
      {Param(session_id), Param(admission_id)});
  std::string state;
  // Scan also reports a missing row, so no separate check of Err comes first; that case becomes an
  // empty optional and other errors are passed on.
  if (Status read = row.Scan(&state); !read) {
    if (IsNoRows(read.error())) return std::optional<std::string>();
    return errors::Fail(read.error());
  }
  return std::optional<std::string>(std::move(state));
}

Result<int64_t> TurnAdmissionCount(sql::Querier& q, std::string_view session_id) {
  return Count(q, "SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id=?",
               {Param(session_id)});
}

}  // namespace darovidiz::sessionhost::rows
