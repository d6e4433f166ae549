/*
 * Holds the SQL of the journal's tables and turns rows into C++ values and back. Functions that
 * take a transaction run inside the caller's and never commit, so steps made of several statements
 * are whole only as far as that transaction is. A turn is addressed by five key columns; its
 * request fingerprint is stored but takes no part in lookups. Single-row lookups report an absent
 * row as an empty optional or false and keep database errors apart from it. Updates do not say
 * whether a row matched, so callers check a turn's state before changing it. Times come in as Unix
 * milliseconds; no clock is read here.
 */
#include "sessionjournal/journal_rows.h"

#include <algorithm>

#include "sessionjournal/sessionjournal.h"

namespace darovidiz::sessionjournal::rows {

namespace {

// The 16 columns every entry read selects, in ScanEntry's order.
constexpr std::string_view kEntryColumns =
    "workspace_id, agent_id, host_id, session_handle, idempotency_key, request_fingerprint, "
    "runtime_behavior_fingerprint, rsi_policy_receipt_id, core_policy_revision, "
    "core_policy_content_hash, status, receipt, ambiguity_reason, created_at_ms, updated_at_ms, "
    "public_input";

// The placeholders stand in the order KeyParams fills them. The request fingerprint is left out,
// so a key reused with another fingerprint still finds the stored turn and the caller can compare
// the two.
constexpr std::string_view kKeyMatch =
    "workspace_id = ? AND agent_id = ? AND host_id = ? AND session_handle = ? AND "
    "idempotency_key = ?";

// The turn key's five values as statement parameters.
std::vector<sql::Param> KeyParams(const Scope& scope, std::string_view handle,
                                  std::string_view key) {
  // This order is shared by every statement that uses kKeyMatch and by the INSERT column lists.
  // Changing it here alone would bind values to the wrong columns without an SQL error, since all
  // five are text.
  return {sql::Param(scope.workspace_id), sql::Param(scope.agent_id), sql::Param(scope.host_id),
          sql::Param(handle), sql::Param(key)};
}

std::vector<sql::Param> KeyParams(const Identity& id) {
  return KeyParams(id.scope, id.session_handle, id.idempotency_key);
}

// Params of the key followed by more.
std::vector<sql::Param> KeyThen(const Identity& id, std::vector<sql::Param> more) {
  // The extra values come first and the key last, because an UPDATE's SET placeholders stand
  // before those of its WHERE. AcceptEntry, for instance, binds now_ms and then the five key
  // values.
  std::vector<sql::Param> out = std::move(more);
  std::vector<sql::Param> key = KeyParams(id);
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

// Drops the number that Exec returns. A statement that matched no row is therefore a success, and
// the caller is not told.
Status Done(Result<int64_t> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Whether the database holds the table (one of the journal's own, made on first use).
Result<bool> TableExists(sql::Querier& q, std::string_view name) {
  // COUNT gives one row whether or not the table is there, so a missing table reads as 0 and not
  // as a no-rows error.
  sql::Row row = q.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                            {sql::Param(name)});
  int64_t n = 0;
  DZ_TRY(row.Scan(&n));
  return n > 0;
}

// Decodes the current row (selected as kEntryColumns).
Result<Entry> ScanEntry(const sql::RowReader& row) {
  Entry e;
  std::optional<std::string> behavior_fp, receipt_id, content_hash, receipt, reason;
  std::optional<int64_t> revision;
  int64_t created = 0, updated = 0;
  Status s =
      row.Scan(&e.identity.scope.workspace_id, &e.identity.scope.agent_id,
               &e.identity.scope.host_id, &e.identity.session_handle, &e.identity.idempotency_key,
               &e.identity.request_fingerprint, &behavior_fp, &receipt_id, &revision, &content_hash,
               &e.status, &receipt, &reason, &created, &updated, &e.public_input);
  if (!s) {
    // Reached through a single-row query that found nothing. EntryOf tests for that case before it
    // calls this, so there an absent turn is an empty optional instead of this error.
    if (errors::Is(s.error(), sql::kErrNoRows)) return errors::Fail(kErrTurnNotFound);
    return std::unexpected(s.error());
  }
  // Each has_value adds 0 or 1. The four columns form one receipt: 4 means it is whole, 0 means
  // the turn has none, and 1 to 3 is refused below rather than read as a receipt with gaps.
  const int present = behavior_fp.has_value() + receipt_id.has_value() + revision.has_value() +
                      content_hash.has_value();
  if (present == 4) {
    BehaviorReceipt b{*behavior_fp, *receipt_id, *revision, *content_hash};
    // A receipt with all four columns can still hold bad values. Failing here fails the whole read
    // of the entry.
    DZ_TRY(b.Validate());
    e.behavior_receipt = std::move(b);
  } else if (present != 0) {
    return errors::Fail("incomplete behavior receipt");
  }
  // NULL and an empty value both become empty text, so an Entry does not tell them apart.
  // InsertImportedEntry goes the other way and stores empty text as NULL.
  e.receipt = receipt.value_or("");
  e.ambiguity_reason = reason.value_or("");
  e.created_at = Instant::FromUnixMillis(created);
  e.updated_at = Instant::FromUnixMillis(updated);
  return e;
}

// Takes the query's result unopened, so callers can pass tx.Query straight in and a failed query
// is returned as it is. One row that does not decode fails the whole list; no partial list is
// returned.
Result<std::vector<Entry>> ScanEntries(Result<sql::Rows> rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<Entry> out;
  while (true) {
    bool next = DZ_TRY(rows->Next());
    if (!next) break;
    Entry e = DZ_TRY(ScanEntry(*rows));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Result<std::optional<Entry>> EntryOf(sql::Tx& tx, const Scope& scope, std::string_view handle,
                                     std::string_view key) {
  // Built once: a key walk looks up hundreds of handles a poll.
  static const std::string kByKey = "SELECT " + std::string(kEntryColumns) +
                                    " FROM session_turn_journal WHERE " + std::string(kKeyMatch);
  sql::Row row = tx.QueryRow(kByKey, KeyParams(scope, handle, key));
  // The row's error is read before decoding so that the three outcomes stay apart: no such turn, a
  // database error, and a stored row that ScanEntry refuses.
  if (Status s = row.Err(); !s) {
    if (!errors::Is(s.error(), sql::kErrNoRows)) return std::unexpected(s.error());
    return std::optional<Entry>();
  }
  Entry e = DZ_TRY(ScanEntry(row));
  return std::optional<Entry>(std::move(e));
}

namespace {

// Used by both ScopeEntries and WalkScopeOutcomes, so the two see the same rows in the same order.
// Handle and key settle ties between equal update times, which makes the cut at LIMIT repeatable.
// SQLite reads a negative limit as no limit.
const std::string& ByScope() {
  static const std::string kByScope =
      "SELECT " + std::string(kEntryColumns) +
      " FROM session_turn_journal WHERE workspace_id = ? AND agent_id = ? AND host_id = ? "
      "ORDER BY updated_at_ms DESC, session_handle, idempotency_key LIMIT ?";
  return kByScope;
}

// Whether ScanEntry reads the row's values as they are, with no conversion and no refusal: each
// text column a text (or blob), each integer column an integer, NULL only where it is allowed,
// and a behaviour receipt absent or whole and valid.
bool ReadAsItIs(std::span<const sql::ValueView> v) {
  using sql::Kind;
  // The numbers below are positions in kEntryColumns, so this check has to change together with
  // that list: 0 to 5 are the key and request fingerprint, 6 to 9 the behaviour receipt, 10 the
  // status, 11 the receipt, 12 the ambiguity reason, 13 and 14 the times, 15 the public input.
  if (v.size() != 16) return false;
  auto text = [&](size_t i) { return v[i].kind == Kind::kText || v[i].kind == Kind::kBlob; };
  auto optional_text = [&](size_t i) { return v[i].kind == Kind::kNull || text(i); };
  for (size_t i : {0, 1, 2, 3, 4, 5, 10}) {
    if (!text(i)) return false;
  }
  for (size_t i : {6, 7, 9, 11, 12, 15}) {
    if (!optional_text(i)) return false;
  }
  // SQLite can store a value of another type than its column declares, so the kind is checked on
  // each row and not assumed from the schema.
  if (v[8].kind != Kind::kNull && v[8].kind != Kind::kInt64) return false;
  if (v[13].kind != Kind::kInt64 || v[14].kind != Kind::kInt64) return false;
  const int present = (v[6].kind != Kind::kNull) + (v[7].kind != Kind::kNull) +
                      (v[8].kind != Kind::kNull) + (v[9].kind != Kind::kNull);
  if (present == 0) return true;
  // Validity is asked only when all four values are present; with 1 to 3 of them the first test
  // already gives false.
  return present == 4 && BehaviorReceipt::Valid(v[6].bytes, v[7].bytes, v[8].int64, v[9].bytes);
}

}  // namespace

Result<std::vector<Entry>> ScopeEntries(sql::Tx& tx, const Scope& scope, int64_t limit) {
  return ScanEntries(
      tx.Query(ByScope(), {sql::Param(scope.workspace_id), sql::Param(scope.agent_id),
                           sql::Param(scope.host_id), sql::Param(limit)}));
}

// Goes through the rows ScopeEntries would return without building an Entry for each. False means
// some row needs the decoding read. Rows before it may have been visited by then, so walk holds a
// partial result that must not be used as the answer.
Result<bool> WalkScopeOutcomes(sql::Tx& tx, const Scope& scope, int64_t limit,
                               std::span<const std::string> handles, OutcomeWalk& walk) {
  Result<sql::Rows> rows =
      tx.Query(ByScope(), {sql::Param(scope.workspace_id), sql::Param(scope.agent_id),
                           sql::Param(scope.host_id), sql::Param(limit)});
  if (!rows) return std::unexpected(rows.error());
  while (true) {
    if (!DZ_TRY(rows->NextView())) break;
    const std::span<const sql::ValueView> v = rows->View();
    // Checked before the handle filter, so an odd row under a handle nobody asked for also ends
    // the walk. ScopeEntries would have to decode that row too, and both paths must agree on when
    // a read fails.
    if (!ReadAsItIs(v)) {
      // Ends this read first, so that the caller can go on to another query in the same
      // transaction.
      rows->Close();
      return false;
    }
    const std::string_view handle = v[3].bytes;
    // The limit has been applied by now. With a limit of 2 and the two newest rows under other
    // handles, nothing is visited even if older rows match.
    if (std::find(handles.begin(), handles.end(), handle) == handles.end()) continue;
    walk.Visit({handle, v[4].bytes, v[5].bytes, v[10].bytes, v[11].bytes});
  }
  return true;
}

// Within one handle only the idempotency key can break a tie, so it alone follows the update time
// in the order.
Result<std::vector<Entry>> HandleEntries(sql::Tx& tx, const Scope& scope, std::string_view handle,
                                         int64_t limit) {
  static const std::string kByHandle =
      "SELECT " + std::string(kEntryColumns) +
      " FROM session_turn_journal WHERE workspace_id = ? AND agent_id = ? AND host_id = ? "
      "AND session_handle = ? ORDER BY updated_at_ms DESC, idempotency_key LIMIT ?";
  return ScanEntries(
      tx.Query(kByHandle, {sql::Param(scope.workspace_id), sql::Param(scope.agent_id),
                           sql::Param(scope.host_id), sql::Param(handle), sql::Param(limit)}));
}

Result<std::vector<EntryWithTasks>> HandleEntriesWithTasks(sql::Tx& tx, const Scope& scope,
                                                           std::string_view handle, int64_t limit) {
  // The progress row's tasks beside each entry, in the one statement.
  static const std::string kByHandle =
      "SELECT " + std::string(kEntryColumns) +
      ", (SELECT p.tasks_json FROM session_turn_progress p WHERE p.workspace_id = j.workspace_id "
      "AND p.agent_id = j.agent_id AND p.host_id = j.host_id AND p.session_handle = "
      "j.session_handle AND p.idempotency_key = j.idempotency_key) FROM session_turn_journal j "
      "WHERE workspace_id = ? AND agent_id = ? AND host_id = ? AND session_handle = ? ORDER BY "
      "updated_at_ms DESC, idempotency_key LIMIT ?";
  Result<sql::Rows> rows =
      tx.Query(kByHandle, {sql::Param(scope.workspace_id), sql::Param(scope.agent_id),
                           sql::Param(scope.host_id), sql::Param(handle), sql::Param(limit)});
  if (!rows) return std::unexpected(rows.error());
  // The tasks come after the entry's sixteen columns, at index 16, so ScanEntry's positions stay
  // as they are. The subquery gives NULL for a turn without a progress row, which reads as an
  // empty optional and keeps the entry in the list.
  const size_t tasks_column = rows->Columns().size() - 1;
  std::vector<EntryWithTasks> out;
  while (true) {
    bool next = DZ_TRY(rows->Next());
    if (!next) break;
    EntryWithTasks e{DZ_TRY(ScanEntry(*rows)), DZ_TRY(rows->OptionalText(tasks_column))};
    out.push_back(std::move(e));
  }
  return out;
}

// Covers every workspace, agent and host, with no limit and no promised order. Open means pending
// or accepted; the other two statuses, completed and ambiguous, are the settled ones that can
// expire.
Result<std::vector<Entry>> OpenEntries(sql::Tx& tx) {
  return ScanEntries(
      tx.Query("SELECT " + std::string(kEntryColumns) +
               " FROM session_turn_journal WHERE status IN ('pending', 'accepted')"));
}

// Ordered by creation, not by last update as in HandleEntries, so a turn keeps its place when it
// is accepted or completed. Newest comes first, and equal times fall back to the key in descending
// order.
Result<std::vector<Entry>> SessionEntries(sql::Tx& tx, const Scope& scope, std::string_view handle,
                                          int64_t limit) {
  return ScanEntries(tx.Query(
      "SELECT " + std::string(kEntryColumns) +
          " FROM session_turn_journal WHERE workspace_id = ? AND agent_id = ? AND host_id = ? "
          "AND session_handle = ? ORDER BY created_at_ms DESC, idempotency_key DESC LIMIT ?",
      {sql::Param(scope.workspace_id), sql::Param(scope.agent_id), sql::Param(scope.host_id),
       sql::Param(handle), sql::Param(limit)}));
}

// A session whose turns have all expired still has a history, so both tables are asked. Each has
// its own four placeholders, which is why the scope and handle are bound twice.
Result<bool> SessionHistoryExists(sql::Tx& tx, const Scope& scope, std::string_view handle) {
  constexpr std::string_view kMatch =
      "workspace_id = ? AND agent_id = ? AND host_id = ? AND session_handle = ?";
  sql::Row row =
      tx.QueryRow("SELECT EXISTS (SELECT 1 FROM session_turn_journal WHERE " + std::string(kMatch) +
                      ") OR EXISTS (SELECT 1 FROM session_turn_expired_identities WHERE " +
                      std::string(kMatch) + ")",
                  {sql::Param(scope.workspace_id), sql::Param(scope.agent_id),
                   sql::Param(scope.host_id), sql::Param(handle), sql::Param(scope.workspace_id),
                   sql::Param(scope.agent_id), sql::Param(scope.host_id), sql::Param(handle)});
  int64_t found = 0;
  DZ_TRY(row.Scan(&found));
  return found != 0;
}

Result<int64_t> EntryCount(sql::Tx& tx) {
  int64_t n = 0;
  sql::Row row = tx.QueryRow("SELECT COUNT(*) FROM session_turn_journal");
  DZ_TRY(row.Scan(&n));
  return n;
}

// Gives back the fingerprint and not just a yes, so that a caller can tell a repeat of the expired
// request from a different request under the same key. An empty optional means the key has not
// expired.
Result<std::optional<std::string>> ExpiredFingerprint(sql::Tx& tx, const Scope& scope,
                                                      std::string_view handle,
                                                      std::string_view key) {
  const std::vector<sql::Param> params = KeyParams(scope, handle, key);
  sql::Row row = tx.QueryRow(
      "SELECT request_fingerprint FROM session_turn_expired_identities WHERE workspace_id = ? "
      "AND agent_id = ? AND host_id = ? AND session_handle = ? AND idempotency_key = ?",
      params);
  std::string stored;
  Status s = row.Scan(&stored);
  if (!s) {
    if (errors::Is(s.error(), sql::kErrNoRows)) return std::optional<std::string>();
    return std::unexpected(s.error());
  }
  return std::optional<std::string>(std::move(stored));
}

// Moves settled turns out of the journal and keeps only their identities. Pending and accepted
// turns stay however old they are. The comparison is strict: with a cutoff of 1000, a turn updated
// at 999 goes and one updated at 1000 stays.
Status ExpireStaleEntries(sql::Tx& tx, int64_t cutoff_ms) {
  // The copy must come before the delete, which removes the rows it reads, and both must use the
  // same condition, or a turn would vanish without a trace. OR IGNORE keeps an identity that is
  // already recorded, with its first fingerprint.
  DZ_TRY(Done(tx.Exec(
      "INSERT OR IGNORE INTO session_turn_expired_identities (workspace_id, agent_id, "
      "host_id, session_handle, idempotency_key, request_fingerprint) SELECT workspace_id, "
      "agent_id, host_id, session_handle, idempotency_key, request_fingerprint FROM "
      "session_turn_journal WHERE status IN ('completed', 'ambiguous') AND updated_at_ms < ?",
      {sql::Param(cutoff_ms)})));
  DZ_TRY(
      Done(tx.Exec("DELETE FROM session_turn_journal WHERE status IN ('completed', "
                   "'ambiguous') AND updated_at_ms < ?",
                   {sql::Param(cutoff_ms)})));
  return {};
}

// count must not be negative: SQLite would read that as no limit and every settled entry would go.
Result<int64_t> ExpireOldestEntries(sql::Tx& tx, int64_t count) {
  // The oldest settled entries, by age and then key. The retention index holds each status's
  // entries in that order (its key ends with the table's), so each status gives its first
  // `count` from the index without a sort of the whole journal, and only those are merged.
  static const std::string kOldest = [] {
    std::string first[2];
    int i = 0;
    for (const char* status : {"completed", "ambiguous"}) {
      // Each half is wrapped in a SELECT of its own because SQLite allows ORDER BY and LIMIT only
      // at the end of a UNION, not on its parts. ?1 names the same parameter wherever it appears,
      // so one bound count serves all three limits.
      first[i++] =
          std::string(
              "SELECT * FROM (SELECT workspace_id, agent_id, host_id, session_handle, "
              "idempotency_key, updated_at_ms FROM session_turn_journal WHERE status = '") +
          status +
          "' ORDER BY updated_at_ms, workspace_id, agent_id, host_id, session_handle, "
          "idempotency_key LIMIT ?1)";
    }
    // No entry among the oldest overall can lie beyond the first count of its own status, so
    // merging the two short lists loses nothing. With count 2, completed times 10, 30, 50 and
    // ambiguous times 20, 40, the halves give 10, 30 and 20, 40, and the merge keeps 10 and 20.
    return "SELECT workspace_id, agent_id, host_id, session_handle, idempotency_key FROM (" +
           first[0] + " UNION ALL " + first[1] +
           ") ORDER BY updated_at_ms, workspace_id, agent_id, host_id, session_handle, "
           "idempotency_key LIMIT ?1";
  }();
  static const std::string kCopy =
      "INSERT OR IGNORE INTO session_turn_expired_identities (workspace_id, agent_id, host_id, "
      "session_handle, idempotency_key, request_fingerprint) SELECT workspace_id, agent_id, "
      "host_id, session_handle, idempotency_key, request_fingerprint FROM session_turn_journal "
      "WHERE (workspace_id, agent_id, host_id, session_handle, idempotency_key) IN (" +
      kOldest + ")";
  static const std::string kDelete =
      "DELETE FROM session_turn_journal WHERE (workspace_id, agent_id, host_id, session_handle, "
      "idempotency_key) IN (" +
      kOldest + ")";
  // Both statements work out the oldest entries anew. They agree because the copy leaves the
  // journal table alone and the order, ending in the full key, has no ties.
  DZ_TRY(Done(tx.Exec(kCopy, {sql::Param(count)})));
  // Returns the number from the delete, which can be below count when fewer entries are settled.
  return tx.Exec(kDelete, {sql::Param(count)});
}

// A turn without a progress row reads as not cancelled, the same as a row whose flag is 0.
Result<bool> CancelRequested(sql::Tx& tx, const Identity& identity) {
  sql::Row row = tx.QueryRow("SELECT EXISTS (SELECT 1 FROM session_turn_progress WHERE " +
                                 std::string(kKeyMatch) + " AND cancel_requested <> 0)",
                             KeyParams(identity));
  int64_t found = 0;
  DZ_TRY(row.Scan(&found));
  return found != 0;
}

Status DeleteEntry(sql::Tx& tx, const Identity& identity) {
  // The turn's events and progress go before the turn they belong to, so this does not depend on
  // foreign key actions. The identity is not copied to the expired table, so unlike an expired
  // turn the key leaves no record there. A table name cannot be a bound parameter, hence the fixed
  // list joined into the text.
  for (const char* table :
       {"session_turn_public_events", "session_turn_progress", "session_turn_journal"}) {
    DZ_TRY(Done(tx.Exec(std::string("DELETE FROM ") + table + " WHERE " + std::string(kKeyMatch),
                        KeyParams(identity))));
  }
  return {};
}

Status InsertEntry(sql::Tx& tx, const Identity& identity,
                   const std::optional<BehaviorReceipt>& behavior,
                   const std::optional<std::string>& public_input, int64_t now_ms) {
  // Values are added in the order of the column list below: five for the key, the fingerprint,
  // four for the behaviour receipt, two times and the public input. The status is a literal in the
  // statement and takes no placeholder.
  std::vector<sql::Param> row = KeyParams(identity);
  row.emplace_back(identity.request_fingerprint);
  if (behavior) {
    row.emplace_back(behavior->runtime_behavior_fingerprint);
    row.emplace_back(behavior->rsi_policy_receipt_id);
    row.emplace_back(behavior->core_policy_revision);
    row.emplace_back(behavior->core_policy_content_hash);
  } else {
    // Four NULLs keep the later values in their places and store the receipt as wholly absent, the
    // only form besides a complete one that ScanEntry accepts.
    for (int i = 0; i < 4; ++i) row.emplace_back(nullptr);
  }
  // Bound twice, as creation and as update time, so a new turn starts with the two equal.
  row.emplace_back(now_ms);
  row.emplace_back(now_ms);
  row.emplace_back(public_input);
  // A plain INSERT, so a key the journal already holds comes back as an error and the stored turn
  // is not replaced.
  return Done(
      tx.Exec("INSERT INTO session_turn_journal (workspace_id, agent_id, host_id, session_handle, "
              "idempotency_key, request_fingerprint, runtime_behavior_fingerprint, "
              "rsi_policy_receipt_id, core_policy_revision, core_policy_content_hash, status, "
              "created_at_ms, updated_at_ms, public_input) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
              "'pending', ?, ?, ?)",
              row));
}

// Only a pending turn changes. Accepting one twice, or after it has settled, matches no row,
// leaves its update time alone and still returns success.
Status AcceptEntry(sql::Tx& tx, const Identity& identity, int64_t now_ms) {
  return Done(
      tx.Exec("UPDATE session_turn_journal SET status = 'accepted', updated_at_ms = ? "
              "WHERE " +
                  std::string(kKeyMatch) + " AND status = 'pending'",
              KeyThen(identity, {sql::Param(now_ms)})));
}

// Sets no condition on the current status: an ambiguous turn becomes completed and loses its
// reason, and a completed one gets the new receipt. Whether that is allowed has to be decided
// before the call.
Status CompleteEntry(sql::Tx& tx, const Identity& identity, std::string_view receipt,
                     int64_t now_ms) {
  return Done(
      tx.Exec("UPDATE session_turn_journal SET status = 'completed', receipt = ?, "
              "ambiguity_reason = NULL, updated_at_ms = ? WHERE " +
                  std::string(kKeyMatch),
              KeyThen(identity, {sql::Param::Blob(std::string(receipt)), sql::Param(now_ms)})));
}

// Leaves the receipt column alone, so whatever receipt an accepted turn has is kept beside the
// reason. A settled turn is not touched.
Status MarkEntryAmbiguous(sql::Tx& tx, const Identity& identity, std::string_view reason,
                          int64_t now_ms) {
  return Done(
      tx.Exec("UPDATE session_turn_journal SET status = 'ambiguous', ambiguity_reason = ?, "
              "updated_at_ms = ? WHERE " +
                  std::string(kKeyMatch) + " AND status IN ('pending', 'accepted')",
              KeyThen(identity, {sql::Param(reason), sql::Param(now_ms)})));
}

// Like MarkEntryAmbiguous, but it also clears the receipt. Choose between the two by whether a
// partial receipt should outlive the turn.
Status SettleOpenEntry(sql::Tx& tx, const Identity& identity, std::string_view reason,
                       int64_t now_ms) {
  return Done(
      tx.Exec("UPDATE session_turn_journal SET status = 'ambiguous', receipt = NULL, "
              "ambiguity_reason = ?, updated_at_ms = ? WHERE " +
                  std::string(kKeyMatch) + " AND status IN ('pending', 'accepted')",
              KeyThen(identity, {sql::Param(reason), sql::Param(now_ms)})));
}

Result<std::optional<ProgressRow>> ProgressOf(sql::Tx& tx, const Identity& id) {
  static const std::string kProgress =
      "SELECT cursor, assistant_text, tasks_json, phase, execution_json, cancel_requested, "
      "terminal_json, updated_at_ms FROM session_turn_progress WHERE " +
      std::string(kKeyMatch);
  sql::Row row = tx.QueryRow(kProgress, KeyParams(id));
  ProgressRow p;
  // The targets follow the order of the SELECT list. Neither names the columns to the other, so a
  // column added to one must be added at the same place in the other.
  Status s = row.Scan(&p.cursor, &p.assistant_text, &p.tasks_json, &p.phase, &p.execution_json,
                      &p.cancel_requested, &p.terminal_json, &p.updated_at_ms);
  if (!s) {
    if (errors::Is(s.error(), sql::kErrNoRows)) return std::optional<ProgressRow>();
    return std::unexpected(s.error());
  }
  return std::optional<ProgressRow>(std::move(p));
}

// Reads the one column instead of the whole progress row, which spares loading the assistant text.
// An empty optional means there is no progress row.
Result<std::optional<std::string>> TasksJSONOf(sql::Tx& tx, const Identity& id) {
  static const std::string kTasks =
      "SELECT tasks_json FROM session_turn_progress WHERE " + std::string(kKeyMatch);
  sql::Row row = tx.QueryRow(kTasks, KeyParams(id));
  std::string tasks;
  Status s = row.Scan(&tasks);
  if (!s) {
    if (errors::Is(s.error(), sql::kErrNoRows)) return std::optional<std::string>();
    return std::unexpected(s.error());
  }
  return std::optional<std::string>(std::move(tasks));
}

// Writes the key and the time only, so the other columns start from the table's defaults.
// UpdateProgress cannot create a row, so this has to run first for a turn.
Status InsertProgress(sql::Tx& tx, const Identity& identity, int64_t now_ms) {
  std::vector<sql::Param> progress = KeyParams(identity);
  progress.emplace_back(now_ms);
  return Done(
      tx.Exec("INSERT INTO session_turn_progress (workspace_id, agent_id, host_id, session_handle, "
              "idempotency_key, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?)",
              progress));
}

// Overwrites every progress column, so a caller changing one field reads the row with ProgressOf,
// edits it and passes it back whole. The row is taken by value so that its long texts can be moved
// into the parameters.
Status UpdateProgress(sql::Tx& tx, const Identity& identity, ProgressRow row) {
  std::vector<sql::Param> update;
  // Eight values for the SET list and five for the key.
  update.reserve(13);
  update.emplace_back(row.cursor);
  update.emplace_back(std::move(row.assistant_text));
  update.emplace_back(std::move(row.tasks_json));
  // An absent phase is stored as NULL, not as empty text, and ProgressOf reads it back as absent.
  // The terminal state below is treated the same way.
  update.push_back(row.phase ? sql::Param(std::move(*row.phase)) : sql::Param());
  update.emplace_back(std::move(row.execution_json));
  update.emplace_back(row.cancel_requested);
  update.push_back(row.terminal_json ? sql::Param(std::move(*row.terminal_json)) : sql::Param());
  update.emplace_back(row.updated_at_ms);
  // The key goes last because the WHERE placeholders follow those of the SET list.
  for (sql::Param& p : KeyParams(identity)) update.push_back(std::move(p));
  return Done(
      tx.Exec("UPDATE session_turn_progress SET cursor = ?, assistant_text = ?, tasks_json = ?, "
              "phase = ?, execution_json = ?, cancel_requested = ?, terminal_json = ?, "
              "updated_at_ms = ? WHERE " +
                  std::string(kKeyMatch),
              update));
}

// The cursor itself is excluded, so a reader passes the last cursor it has seen: with events 1 to
// 5, asking after 3 gives 4 and 5. A turn with no newer events gives an empty list, not an error.
Result<std::vector<EventRow>> EventsAfter(sql::Tx& tx, const Identity& identity, int64_t cursor) {
  std::vector<sql::Param> params = KeyParams(identity);
  params.emplace_back(cursor);
  sql::Rows rows = DZ_TRY(
      tx.Query("SELECT cursor, payload_json, created_at_ms FROM session_turn_public_events WHERE " +
                   std::string(kKeyMatch) + " AND cursor > ? ORDER BY cursor",
               params));
  std::vector<EventRow> out;
  while (true) {
    bool next = DZ_TRY(rows.Next());
    if (!next) break;
    EventRow event;
    if (Status scan = rows.Scan(&event.cursor, &event.payload_json, &event.created_at_ms); !scan) {
      return std::unexpected(scan.error());
    }
    out.push_back(std::move(event));
  }
  return out;
}

// The cursor is the caller's; none is assigned here.
Status InsertEvent(sql::Tx& tx, const Identity& identity, EventRow event) {
  std::vector<sql::Param> insert = KeyParams(identity);
  insert.emplace_back(event.cursor);
  insert.emplace_back(std::move(event.payload_json));
  insert.emplace_back(event.created_at_ms);
  return Done(tx.Exec(
      "INSERT INTO session_turn_public_events (workspace_id, agent_id, host_id, session_handle, "
      "idempotency_key, cursor, payload_json, created_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      insert));
}

// Includes the cursor itself, the exact counterpart of EventsAfter: deleting through 3 leaves what
// a read after 3 returns. The events that remain keep their cursors.
Status DeleteEventsThrough(sql::Tx& tx, const Identity& identity, int64_t cursor) {
  std::vector<sql::Param> key = KeyParams(identity);
  key.emplace_back(cursor);
  return Done(tx.Exec(
      "DELETE FROM session_turn_public_events WHERE " + std::string(kKeyMatch) + " AND cursor <= ?",
      key));
}

// Looks for the predecessor's table name, runtime_turn_journal, which differs from this journal's
// session_turn_journal, so a database of the current kind does not match. Only the presence of the
// row matters, so no value is scanned.
Result<bool> HasPredecessorJournal(sql::Querier& q) {
  sql::Row row = q.QueryRow(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'runtime_turn_journal'");
  Status found = row.Err();
  if (!found) {
    if (errors::Is(found.error(), sql::kErrNoRows)) return false;
    return std::unexpected(found.error());
  }
  return true;
}

}  // namespace darovidiz::sessionjournal::rows

namespace darovidiz::sessionjournal::rows {

Status CreateStopHolds(sql::Tx& tx) {
  // The foreign key ties a hold to its turn: where SQLite enforces foreign keys, a hold needs an
  // existing turn and goes when that turn is deleted, expiry included. IF NOT EXISTS lets this run
  // before each insert.
  return Done(
      tx.Exec("CREATE TABLE IF NOT EXISTS session_turn_stop_holds ("
              "workspace_id TEXT NOT NULL, agent_id TEXT NOT NULL, host_id TEXT NOT NULL, "
              "session_handle TEXT NOT NULL, idempotency_key TEXT NOT NULL, "
              "held_at_ms INTEGER NOT NULL, "
              "PRIMARY KEY (workspace_id, agent_id, host_id, session_handle, idempotency_key), "
              "FOREIGN KEY (workspace_id, agent_id, host_id, session_handle, idempotency_key) "
              "REFERENCES session_turn_journal (workspace_id, agent_id, host_id, "
              "session_handle, idempotency_key) ON DELETE CASCADE) WITHOUT ROWID"));
}

Result<bool> StopHoldsExist(sql::Querier& q) { return TableExists(q, "session_turn_stop_holds"); }

Status InsertStopHold(sql::Tx& tx, const Identity& identity, int64_t now_ms) {
  // The table is made on the first hold, in the same transaction as the hold itself.
  DZ_TRY(CreateStopHolds(tx));
  // held_at_ms leads the column list because KeyThen puts the extra value before the key. On a
  // second hold DO NOTHING keeps the row, so the first time stands.
  return Done(
      tx.Exec("INSERT INTO session_turn_stop_holds (held_at_ms, workspace_id, agent_id, host_id, "
              "session_handle, idempotency_key) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
              KeyThen(identity, {sql::Param(now_ms)})));
}

Result<bool> HeldAtStop(sql::Tx& tx, const Identity& identity) {
  // A SELECT on a missing table is an SQL error, so its presence is checked first. No table means
  // no turn was ever held, and a read does not create it.
  if (!DZ_TRY(StopHoldsExist(tx))) return false;
  sql::Row row =
      tx.QueryRow("SELECT COUNT(*) FROM session_turn_stop_holds WHERE " + std::string(kKeyMatch),
                  KeyParams(identity));
  int64_t n = 0;
  DZ_TRY(row.Scan(&n));
  return n > 0;
}

Status CreateImportLedger(sql::Tx& tx) {
  // The key is the pair of path and digest, so one path can be listed again with other content,
  // and one digest under several paths.
  return Done(
      tx.Exec("CREATE TABLE IF NOT EXISTS session_turn_python_imports ("
              "source_path TEXT NOT NULL, source_digest TEXT NOT NULL, "
              "schema_version INTEGER NOT NULL, entries INTEGER NOT NULL, "
              "events INTEGER NOT NULL, progress_rows INTEGER NOT NULL, "
              "skipped_rows INTEGER NOT NULL DEFAULT 0, imported_at_ms INTEGER NOT NULL, "
              "PRIMARY KEY (source_path, source_digest)) WITHOUT ROWID"));
}

Result<bool> ImportLedgerExists(sql::Querier& q) {
  return TableExists(q, "session_turn_python_imports");
}

// Ignores the path, which is how a copy of an imported source is recognised wherever it lies.
Result<bool> ImportLedgerHasDigest(sql::Tx& tx, std::string_view digest) {
  sql::Row row =
      tx.QueryRow("SELECT COUNT(*) FROM session_turn_python_imports WHERE source_digest = ?",
                  {sql::Param(digest)});
  int64_t n = 0;
  DZ_TRY(row.Scan(&n));
  return n > 0;
}

// Ignores the digest. A path that is known while its current digest is not means the content has
// changed since the import.
Result<bool> ImportLedgerHasPath(sql::Tx& tx, std::string_view path) {
  sql::Row row = tx.QueryRow(
      "SELECT COUNT(*) FROM session_turn_python_imports WHERE source_path = ?", {sql::Param(path)});
  int64_t n = 0;
  DZ_TRY(row.Scan(&n));
  return n > 0;
}

// Tells a journal that has imported something before from one that never has, whatever the source
// was.
Result<bool> ImportLedgerHasAny(sql::Tx& tx) {
  sql::Row row = tx.QueryRow("SELECT COUNT(*) FROM session_turn_python_imports");
  int64_t n = 0;
  DZ_TRY(row.Scan(&n));
  return n > 0;
}

// Looks in the journal only, so an expired turn is not found here; ExpiredFingerprint answers for
// those. The request fingerprint in id is not compared.
Result<bool> HoldsTurnKey(sql::Tx& tx, const Identity& id) {
  sql::Row row = tx.QueryRow(
      "SELECT COUNT(*) FROM session_turn_journal WHERE workspace_id = ? AND agent_id = ? AND "
      "host_id = ? AND session_handle = ? AND idempotency_key = ?",
      KeyParams(id));
  int64_t n = 0;
  DZ_TRY(row.Scan(&n));
  return n > 0;
}

// The counts stored are those of the source's rows, not of the rows written; skipped_rows accounts
// for what was left out. A path and digest already listed fail on the primary key.
Status InsertImportLedger(sql::Tx& tx, const ImportResult& r, int64_t now_ms) {
  return Done(tx.Exec(
      "INSERT INTO session_turn_python_imports (source_path, source_digest, schema_version, "
      "entries, events, progress_rows, skipped_rows, imported_at_ms) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {sql::Param(r.source_path), sql::Param(r.source_digest), sql::Param(r.schema_version),
       sql::Param(r.entries), sql::Param(r.events), sql::Param(r.progress_rows),
       sql::Param(r.skipped_rows), sql::Param(now_ms)}));
}

// Unlike InsertEntry, this takes status, receipt, reason and both times from the entry, so an
// imported turn keeps its history. It too is a plain INSERT, so a key the journal already holds
// fails and the caller can drop the whole import. public_input is not among the columns.
Status InsertImportedEntry(sql::Tx& tx, const Entry& e) {
  std::vector<sql::Param> insert = KeyParams(e.identity);
  insert.emplace_back(e.identity.request_fingerprint);
  const auto& b = e.behavior_receipt;
  // All four receipt columns depend on the same test, so they are stored together or are all NULL.
  insert.push_back(b ? sql::Param(b->runtime_behavior_fingerprint) : sql::Param());
  insert.push_back(b ? sql::Param(b->rsi_policy_receipt_id) : sql::Param());
  insert.push_back(b ? sql::Param(b->core_policy_revision) : sql::Param());
  insert.push_back(b ? sql::Param(b->core_policy_content_hash) : sql::Param());
  insert.emplace_back(e.status);
  // Empty means absent in an Entry, so it becomes NULL here and in the reason below. A receipt
  // that is present is bound as a blob, so its bytes are not treated as text.
  insert.push_back(e.receipt.empty() ? sql::Param() : sql::Param::Blob(e.receipt));
  insert.push_back(e.ambiguity_reason.empty() ? sql::Param() : sql::Param(e.ambiguity_reason));
  insert.emplace_back(e.created_at.UnixMillis());
  insert.emplace_back(e.updated_at.UnixMillis());
  return Done(tx.Exec(
      "INSERT INTO session_turn_journal (workspace_id, agent_id, host_id, session_handle, "
      "idempotency_key, request_fingerprint, runtime_behavior_fingerprint, "
      "rsi_policy_receipt_id, core_policy_revision, core_policy_content_hash, status, receipt, "
      "ambiguity_reason, created_at_ms, updated_at_ms) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      insert));
}

}  // namespace darovidiz::sessionjournal::rows
