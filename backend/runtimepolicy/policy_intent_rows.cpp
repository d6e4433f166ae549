/*
 * Holds the journal's SQL text and runs it with parameters bound by position. The functions begin
 * no transaction and judge no fingerprint or limit; the store does that around them. An intent
 * starts as a row with neither guard nor receipt, and the two updates fill those columns in later.
 * The key columns come in the same order in the table, the queries and KeyOf, and the binding
 * depends on it.
 */
#include "runtimepolicy/policy_intent_rows.h"

#include <array>

namespace darovidiz::runtimepolicy::intent_rows {

namespace {

// IF NOT EXISTS lets this run each time the schema is prepared, before the version is asked for.
constexpr std::string_view kCreateMetadata =
    "CREATE TABLE IF NOT EXISTS rsi_policy_intent_metadata ("
    "key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID";
constexpr std::string_view kSelectSchemaVersion =
    "SELECT value FROM rsi_policy_intent_metadata WHERE key = 'schema_version'";
// Without IF NOT EXISTS, an operations table that exists while no version is recorded makes the
// statement fail and is not adopted. A null guard_json or receipt_json means that step has not
// been recorded yet.
constexpr std::string_view kCreateOperations =
    "CREATE TABLE rsi_policy_intent_operations ("
    "operation TEXT NOT NULL CHECK(operation IN ('revise','first_turn')), "
    "workspace_id TEXT NOT NULL, agent_id TEXT NOT NULL, session_id TEXT NOT NULL, "
    "idempotency_key TEXT NOT NULL, request_fingerprint TEXT NOT NULL, "
    "guard_json TEXT, receipt_json TEXT, "
    "created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
    "PRIMARY KEY (operation, workspace_id, agent_id, session_id, idempotency_key)) WITHOUT ROWID";
constexpr std::string_view kInsertSchemaVersion =
    "INSERT INTO rsi_policy_intent_metadata (key, value) VALUES ('schema_version', ?)";
constexpr std::string_view kSelectIntent =
    "SELECT operation, workspace_id, agent_id, session_id, idempotency_key, "
    "request_fingerprint, guard_json, receipt_json FROM rsi_policy_intent_operations "
    "WHERE operation = ? AND workspace_id = ? AND agent_id = ? AND session_id = ? AND "
    "idempotency_key = ?";
constexpr std::string_view kCountLive =
    "SELECT count(*) FROM rsi_policy_intent_operations WHERE receipt_json IS NULL";
// Eight placeholders: the five key columns, the fingerprint and the two times. Guard and receipt
// are literal nulls, so a new row counts as live.
constexpr std::string_view kInsertIntent =
    "INSERT INTO rsi_policy_intent_operations (operation, workspace_id, agent_id, session_id, "
    "idempotency_key, request_fingerprint, guard_json, receipt_json, created_at_ms, "
    "updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, ?, ?)";
// The row is found by its key alone; the fingerprint is not part of the condition, so the caller
// has to compare it first.
constexpr std::string_view kUpdateGuard =
    "UPDATE rsi_policy_intent_operations SET guard_json = ?, updated_at_ms = ? "
    "WHERE operation = ? AND workspace_id = ? AND agent_id = ? AND session_id = ? AND "
    "idempotency_key = ?";
constexpr std::string_view kUpdateReceipt =
    "UPDATE rsi_policy_intent_operations SET receipt_json = ?, updated_at_ms = ? "
    "WHERE operation = ? AND workspace_id = ? AND agent_id = ? AND session_id = ? AND "
    "idempotency_key = ?";

// The five key columns of an entry.
std::array<sql::Param, 5> KeyOf(const PolicyIntentEntry& e) {
  return {e.operation, e.workspace_id, e.agent_id, e.session_id, e.idempotency_key};
}

// The targets follow the column order of kSelectIntent, and a change to one needs the same change
// to the other.
Status ScanIntent(const sql::RowReader& row, IntentRow& out) {
  return row.Scan(&out.operation, &out.workspace_id, &out.agent_id, &out.session_id,
                  &out.idempotency_key, &out.request_fingerprint, &out.guard_json,
                  &out.receipt_json);
}

// The column text and the time, then the key columns.
Status UpdateColumn(sql::Tx& tx, std::string_view statement, const PolicyIntentEntry& entry,
                    const std::string& text, int64_t now_ms) {
  const auto key = KeyOf(entry);
  const sql::Param params[] = {text, now_ms, key[0], key[1], key[2], key[3], key[4]};
  // In SQL an UPDATE that matches no row is not an error, and the number of rows is not looked at
  // here. The caller must have found the row in the same transaction.
  DZ_TRY(tx.Exec(statement, params));
  return {};
}

}  // namespace

Status PrepareSchema(sql::Tx& tx) {
  DZ_TRY(tx.Exec(kCreateMetadata));
  sql::Row row = tx.QueryRow(kSelectSchemaVersion);
  if (Status found = row.Err(); !found) {
    // Only the lack of a row means a new journal. Another read error must not lead to the creation
    // of tables.
    if (!errors::Is(found.error(), sql::kErrNoRows)) {
      return errors::Fail(kErrPolicyIntentJournal);
    }
    DZ_TRY(tx.Exec(kCreateOperations));
    // Written in the same transaction as the table, so a version is on record only together with
    // the operations table.
    DZ_TRY(tx.Exec(kInsertSchemaVersion, {kPolicyIntentSchemaVersion}));
    return {};
  }
  Result<std::string> version = row.Text(0);
  if (!version || *version != kPolicyIntentSchemaVersion) {
    return errors::Fail(kErrPolicyIntentJournal);
  }
  return {};
}

Result<std::optional<IntentRow>> ReadIntent(sql::Tx& tx, const PolicyIntentEntry& entry) {
  const auto key = KeyOf(entry);
  sql::Row row = tx.QueryRow(kSelectIntent, key);
  if (Status found = row.Err(); !found) {
    // No row is a normal answer here, an empty optional; other errors are passed on.
    if (errors::Is(found.error(), sql::kErrNoRows)) return std::optional<IntentRow>();
    return errors::Fail(found.error());
  }
  IntentRow out;
  DZ_TRY(ScanIntent(row, out));
  return std::optional<IntentRow>(std::move(out));
}

Result<int64_t> CountLive(sql::Tx& tx) {
  // A count without grouping yields one row even for an empty table, so there is no case of a
  // missing row to handle.
  sql::Row count = tx.QueryRow(kCountLive);
  return count.Int64(0);
}

Status InsertIntent(sql::Tx& tx, const PolicyIntentEntry& entry, int64_t now_ms) {
  const auto key = KeyOf(entry);
  // The time is bound twice, as created_at_ms and updated_at_ms; later updates change only the
  // second.
  const sql::Param params[] = {key[0], key[1], key[2], key[3], key[4], entry.request_fingerprint,
                               now_ms, now_ms};
  DZ_TRY(tx.Exec(kInsertIntent, params));
  return {};
}

Status UpdateGuard(sql::Tx& tx, const PolicyIntentEntry& entry, const std::string& guard_json,
                   int64_t now_ms) {
  return UpdateColumn(tx, kUpdateGuard, entry, guard_json, now_ms);
}

Status UpdateReceipt(sql::Tx& tx, const PolicyIntentEntry& entry, const std::string& receipt_json,
                     int64_t now_ms) {
  return UpdateColumn(tx, kUpdateReceipt, entry, receipt_json, now_ms);
}

}  // namespace darovidiz::runtimepolicy::intent_rows
