// The runtime store's schema: its tables and indexes, the refusal of the predecessor runtime's
// files, and the upgrade of every older schema version, in one transaction.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost {

namespace {

// Pairs the statement that creates a table with the column list the table must have once
// InitializeSchema is done. Nothing derives one from the other, so a change to a table's columns
// has to be made in both, and a column that older files lack also needs a ColumnAddition.
struct TableSpec {
  std::string_view name;
  // May hold several statements joined by semicolons, as runtime_segments does with its two
  // indexes. Each carries IF NOT EXISTS because InitializeSchema runs the text on existing files
  // too, not just on new ones.
  std::string_view create;  // the statement that creates it (and its indexes) when missing
  // Copied into RuntimeInventory. It describes the finished table rather than the CREATE text:
  // runtime_dispatch_selections lists speed, which its CREATE lacks and SelectionColumnAdditions
  // supplies.
  std::vector<std::string> columns;
};

// Default for the request_fingerprint columns added by LegacyColumnAdditions. SQLite accepts a new
// NOT NULL column only with a non-null default, and rows already in the table then read as this
// value.
constexpr std::string_view kZeroFingerprint =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The single list from which the CREATE statements, TableNames and RuntimeInventory are all built,
// so a table added here reaches each of them. It is built on first use and lives until the program
// ends, which keeps the returned reference valid.
const std::vector<TableSpec>& Tables() {
  // Partial unique indexes carry rules that span rows: a session has at most one 'active' segment,
  // at most one 'preparing' segment, and at most one transition whose stage is neither
  // 'acknowledged' nor 'failed'. So a second segment can be inserted as 'preparing' beside an
  // active one, but it cannot become 'active' until the first has left that status. A CHECK that
  // evaluates to NULL passes in SQLite, which is why receipt may be NULL despite its length limit
  // of 16384.
  static const std::vector<TableSpec> tables{
      {"runtime_metadata",
       "CREATE TABLE IF NOT EXISTS runtime_metadata ("
       "key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID",
       {"key", "value"}},
      {"runtime_front_goal_rejections",
       "CREATE TABLE IF NOT EXISTS runtime_front_goal_rejections ("
       "session_id TEXT NOT NULL, turn_key TEXT NOT NULL, host_id TEXT NOT NULL, "
       "request_fingerprint TEXT NOT NULL, "
       "settled INTEGER NOT NULL CHECK(settled IN (0,1)), "
       "PRIMARY KEY(session_id, turn_key)) WITHOUT ROWID",
       {"session_id", "turn_key", "host_id", "request_fingerprint", "settled"}},
      {"runtime_legacy_identity_fences",
       "CREATE TABLE IF NOT EXISTS runtime_legacy_identity_fences ("
       "session_id TEXT PRIMARY KEY NOT NULL, "
       "generation INTEGER NOT NULL CHECK(generation>=0)) WITHOUT ROWID",
       {"session_id", "generation"}},
      {"runtime_continuity_pauses",
       "CREATE TABLE IF NOT EXISTS runtime_continuity_pauses ("
       "session_id TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID",
       {"session_id"}},
      {"runtime_continuity_turn_permits",
       "CREATE TABLE IF NOT EXISTS runtime_continuity_turn_permits ("
       "session_id TEXT PRIMARY KEY NOT NULL, fence_id TEXT NOT NULL, turn_key TEXT NOT NULL, "
       "turn_fingerprint TEXT NOT NULL) WITHOUT ROWID",
       {"session_id", "fence_id", "turn_key", "turn_fingerprint"}},
      {"runtime_forced_interruptions",
       "CREATE TABLE IF NOT EXISTS runtime_forced_interruptions ("
       "session_id TEXT NOT NULL, turn_key TEXT NOT NULL, "
       "previous_generation INTEGER NOT NULL, generation INTEGER NOT NULL, "
       "interrupted_at_ms INTEGER NOT NULL, "
       "PRIMARY KEY(session_id, turn_key)) WITHOUT ROWID",
       {"session_id", "turn_key", "previous_generation", "generation", "interrupted_at_ms"}},
      {"runtime_sessions",
       "CREATE TABLE IF NOT EXISTS runtime_sessions ("
       "session_id TEXT PRIMARY KEY NOT NULL, "
       "generation INTEGER NOT NULL CHECK(generation>=0), "
       "next_ordinal INTEGER NOT NULL CHECK(next_ordinal>=1), "
       "updated_at_ms INTEGER NOT NULL) WITHOUT ROWID",
       {"session_id", "generation", "next_ordinal", "updated_at_ms"}},
      {"runtime_legacy_adoptions",
       "CREATE TABLE IF NOT EXISTS runtime_legacy_adoptions ("
       "previous_session_id TEXT PRIMARY KEY NOT NULL, "
       "session_id TEXT NOT NULL UNIQUE REFERENCES runtime_sessions(session_id), "
       "host_id TEXT NOT NULL) WITHOUT ROWID",
       {"previous_session_id", "session_id", "host_id"}},
      {"runtime_native_imports",
       "CREATE TABLE IF NOT EXISTS runtime_native_imports ("
       "source_key TEXT PRIMARY KEY NOT NULL, "
       "session_id TEXT NOT NULL UNIQUE REFERENCES runtime_sessions(session_id), "
       "host_id TEXT NOT NULL, snapshot_json BLOB NOT NULL) WITHOUT ROWID",
       {"source_key", "session_id", "host_id", "snapshot_json"}},
      {"runtime_native_import_requests",
       "CREATE TABLE IF NOT EXISTS runtime_native_import_requests ("
       "host_id TEXT NOT NULL, idempotency_key TEXT NOT NULL, token_hash TEXT NOT NULL, "
       "source_key TEXT NOT NULL REFERENCES runtime_native_imports(source_key), "
       "PRIMARY KEY(host_id, idempotency_key)) WITHOUT ROWID",
       {"host_id", "idempotency_key", "token_hash", "source_key"}},
      {"runtime_dispatch_selections",
       "CREATE TABLE IF NOT EXISTS runtime_dispatch_selections ("
       "session_id TEXT PRIMARY KEY NOT NULL "
       "REFERENCES runtime_sessions(session_id) ON DELETE CASCADE, "
       "host_id TEXT NOT NULL, ordinal INTEGER NOT NULL, model TEXT NOT NULL, "
       "effort TEXT NOT NULL, mode TEXT NOT NULL, "
       "fast INTEGER NOT NULL CHECK(fast IN (0,1)), "
       "claude_ultracode INTEGER NOT NULL CHECK(claude_ultracode IN (0,1)), "
       "context_window_tokens INTEGER CHECK(context_window_tokens IS NULL OR "
       "(context_window_tokens>0 AND context_window_tokens<=2000000000))) WITHOUT ROWID",
       {"session_id", "host_id", "ordinal", "model", "effort", "mode", "fast", "claude_ultracode",
        "context_window_tokens", "speed"}},
      {"runtime_segments",
       "CREATE TABLE IF NOT EXISTS runtime_segments ("
       "session_id TEXT NOT NULL REFERENCES runtime_sessions(session_id) ON DELETE CASCADE, "
       "ordinal INTEGER NOT NULL CHECK(ordinal>=1), "
       "generation INTEGER NOT NULL CHECK(generation>=1), "
       "host_id TEXT NOT NULL, "
       "status TEXT NOT NULL CHECK(status IN "
       "('preparing','active','quiescing','suspended','sealed','failed')), "
       "provider_handle TEXT, reason_code TEXT, "
       "created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
       "PRIMARY KEY(session_id, ordinal)) WITHOUT ROWID;"
       "CREATE UNIQUE INDEX IF NOT EXISTS runtime_one_active "
       "ON runtime_segments(session_id) WHERE status='active';"
       "CREATE UNIQUE INDEX IF NOT EXISTS runtime_one_pending "
       "ON runtime_segments(session_id) WHERE status='preparing'",
       {"session_id", "ordinal", "generation", "host_id", "status", "provider_handle",
        "reason_code", "created_at_ms", "updated_at_ms"}},
      {"runtime_legacy_operations",
       "CREATE TABLE IF NOT EXISTS runtime_legacy_operations ("
       "session_id TEXT NOT NULL REFERENCES runtime_sessions(session_id) ON DELETE CASCADE, "
       "operation_id TEXT NOT NULL, kind TEXT NOT NULL, request_ordinal INTEGER, "
       "request_host_id TEXT, request_fingerprint TEXT NOT NULL, expected_generation INTEGER, "
       "result_ordinal INTEGER NOT NULL, result_generation INTEGER NOT NULL, "
       "completed_at_ms INTEGER NOT NULL, "
       "PRIMARY KEY(session_id, operation_id)) WITHOUT ROWID",
       {"session_id", "operation_id", "kind", "request_ordinal", "request_host_id",
        "request_fingerprint", "expected_generation", "result_ordinal", "result_generation",
        "completed_at_ms"}},
      {"runtime_turn_admissions",
       "CREATE TABLE IF NOT EXISTS runtime_turn_admissions ("
       "session_id TEXT PRIMARY KEY NOT NULL "
       "REFERENCES runtime_sessions(session_id) ON DELETE CASCADE, "
       "admission_id TEXT NOT NULL UNIQUE, idempotency_key TEXT NOT NULL, "
       "request_fingerprint TEXT NOT NULL, ordinal INTEGER NOT NULL, "
       "generation INTEGER NOT NULL, host_id TEXT NOT NULL, transition_id TEXT, "
       "dispatch_state TEXT NOT NULL DEFAULT 'dispatching', "
       "admitted_at_ms INTEGER NOT NULL) WITHOUT ROWID",
       {"session_id", "admission_id", "idempotency_key", "request_fingerprint", "ordinal",
        "generation", "host_id", "transition_id", "dispatch_state", "admitted_at_ms"}},
      {"runtime_turn_preparations",
       "CREATE TABLE IF NOT EXISTS runtime_turn_preparations ("
       "session_id TEXT PRIMARY KEY NOT NULL "
       "REFERENCES runtime_sessions(session_id) ON DELETE CASCADE, "
       "preparation_id TEXT NOT NULL UNIQUE, host_id TEXT NOT NULL, "
       "idempotency_key TEXT NOT NULL, request_fingerprint TEXT NOT NULL, "
       "expected_generation INTEGER NOT NULL CHECK(expected_generation>=0), "
       "generation INTEGER NOT NULL CHECK(generation>=1), "
       "ordinal INTEGER NOT NULL CHECK(ordinal>=1), owner_id TEXT, "
       "status TEXT NOT NULL CHECK(status IN ('running','retryable','cancelled')), "
       "reason_code TEXT, created_at_ms INTEGER NOT NULL, "
       "updated_at_ms INTEGER NOT NULL) WITHOUT ROWID",
       {"session_id", "preparation_id", "host_id", "idempotency_key", "request_fingerprint",
        "expected_generation", "generation", "ordinal", "owner_id", "status", "reason_code",
        "created_at_ms", "updated_at_ms"}},
      {"runtime_preparation_thread_context",
       "CREATE TABLE IF NOT EXISTS runtime_preparation_thread_context ("
       "preparation_id TEXT PRIMARY KEY NOT NULL "
       "REFERENCES runtime_turn_preparations(preparation_id) ON DELETE CASCADE, "
       "context BLOB NOT NULL CHECK(length(context)<=8192)) WITHOUT ROWID",
       {"preparation_id", "context"}},
      {"runtime_policy_revisions",
       "CREATE TABLE IF NOT EXISTS runtime_policy_revisions ("
       "session_id TEXT PRIMARY KEY NOT NULL, fence_id TEXT NOT NULL UNIQUE, "
       "idempotency_key TEXT NOT NULL, request_fingerprint TEXT NOT NULL, "
       "generation INTEGER NOT NULL CHECK(generation>=0), "
       "reserved_at_ms INTEGER NOT NULL) WITHOUT ROWID",
       {"session_id", "fence_id", "idempotency_key", "request_fingerprint", "generation",
        "reserved_at_ms"}},
      {"runtime_policy_revision_history",
       "CREATE TABLE IF NOT EXISTS runtime_policy_revision_history ("
       "session_id TEXT NOT NULL, idempotency_key TEXT NOT NULL, "
       "request_fingerprint TEXT NOT NULL, "
       "expected_generation INTEGER NOT NULL CHECK(expected_generation>=0), "
       "result_generation INTEGER NOT NULL CHECK(result_generation>=0), "
       "completed_at_ms INTEGER NOT NULL, "
       "PRIMARY KEY(session_id, idempotency_key)) WITHOUT ROWID",
       {"session_id", "idempotency_key", "request_fingerprint", "expected_generation",
        "result_generation", "completed_at_ms"}},
      {"runtime_transitions",
       "CREATE TABLE IF NOT EXISTS runtime_transitions ("
       "transition_id TEXT PRIMARY KEY NOT NULL, "
       "session_id TEXT NOT NULL REFERENCES runtime_sessions(session_id) ON DELETE CASCADE, "
       "idempotency_key TEXT NOT NULL, request_fingerprint TEXT NOT NULL, "
       "version INTEGER NOT NULL, mode TEXT NOT NULL, stage TEXT NOT NULL, "
       "phase TEXT NOT NULL, from_ordinal INTEGER NOT NULL, from_host_id TEXT NOT NULL, "
       "target_ordinal INTEGER, target_host_id TEXT, expected_generation INTEGER NOT NULL, "
       "handoff_id TEXT, map_revision INTEGER, map_hash TEXT, risk_code TEXT, "
       "blocking_reason TEXT, failure_reason TEXT, consistency_code TEXT, "
       "force_allowed INTEGER NOT NULL, force_block_reason TEXT, "
       "created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
       "display_until_ms INTEGER, UNIQUE(session_id, idempotency_key));"
       "CREATE UNIQUE INDEX IF NOT EXISTS runtime_one_open_transition "
       "ON runtime_transitions(session_id) WHERE stage NOT IN ('acknowledged','failed')",
       {"transition_id",
        "session_id",
        "idempotency_key",
        "request_fingerprint",
        "version",
        "mode",
        "stage",
        "phase",
        "from_ordinal",
        "from_host_id",
        "target_ordinal",
        "target_host_id",
        "expected_generation",
        "handoff_id",
        "map_revision",
        "map_hash",
        "risk_code",
        "blocking_reason",
        "failure_reason",
        "consistency_code",
        "force_allowed",
        "force_block_reason",
        "created_at_ms",
        "updated_at_ms",
        "display_until_ms"}},
      {"runtime_handoffs",
       "CREATE TABLE IF NOT EXISTS runtime_handoffs ("
       "handoff_id TEXT PRIMARY KEY NOT NULL, "
       "session_id TEXT NOT NULL REFERENCES runtime_sessions(session_id) ON DELETE CASCADE, "
       "idempotency_key TEXT NOT NULL, from_segment_id TEXT NOT NULL, "
       "to_segment_id TEXT NOT NULL, goal_id TEXT, goal_hash TEXT, checkpoint_id TEXT, "
       "checkpoint_hash TEXT, map_revision INTEGER NOT NULL, map_hash TEXT NOT NULL, "
       "content_hash TEXT NOT NULL, payload_json BLOB NOT NULL, "
       "status TEXT NOT NULL CHECK(status IN ('prepared','delivered','acknowledged','failed')), "
       "failure_reason TEXT, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
       "UNIQUE(session_id, idempotency_key)) WITHOUT ROWID",
       {"handoff_id", "session_id", "idempotency_key", "from_segment_id", "to_segment_id",
        "goal_id", "goal_hash", "checkpoint_id", "checkpoint_hash", "map_revision", "map_hash",
        "content_hash", "payload_json", "status", "failure_reason", "created_at_ms",
        "updated_at_ms"}},
      {"runtime_target_preparations",
       "CREATE TABLE IF NOT EXISTS runtime_target_preparations ("
       "preparation_id TEXT PRIMARY KEY NOT NULL, session_id TEXT NOT NULL, "
       "transition_id TEXT NOT NULL UNIQUE REFERENCES runtime_transitions(transition_id), "
       "host_id TEXT NOT NULL, generation INTEGER NOT NULL CHECK(generation>=1), "
       "ordinal INTEGER NOT NULL CHECK(ordinal>=1), lease_id TEXT NOT NULL, "
       "lease_generation INTEGER NOT NULL CHECK(lease_generation>=1), "
       "config_revision TEXT NOT NULL CHECK(config_revision='switch-target-lifecycle-v1'), "
       "owner_id TEXT NOT NULL, selection_digest TEXT NOT NULL, plan_digest TEXT NOT NULL, "
       "status TEXT NOT NULL CHECK(status IN "
       "('reserved','dispatched','ready','unknown','claimed','failed','consumed','retired')), "
       "receipt BLOB CHECK(length(receipt)<=16384), "
       "claimed_turn_key TEXT NOT NULL DEFAULT '', "
       "claimed_turn_fingerprint TEXT NOT NULL DEFAULT '', "
       "reason_code TEXT NOT NULL DEFAULT '', "
       "created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
       "FOREIGN KEY(session_id, ordinal) REFERENCES runtime_segments(session_id, ordinal)) "
       "WITHOUT ROWID",
       {"preparation_id", "session_id", "transition_id", "host_id", "generation", "ordinal",
        "lease_id", "lease_generation", "config_revision", "owner_id", "selection_digest",
        "plan_digest", "status", "receipt", "claimed_turn_key", "claimed_turn_fingerprint",
        "reason_code", "created_at_ms", "updated_at_ms"}},
  };
  // Where foreign keys are enforced, deleting a session also removes its rows in tables declared
  // ON DELETE CASCADE, such as segments and admissions. The adoption and native import tables
  // reference sessions without that clause, so their rows block the delete until they are removed
  // first.
  return tables;
}

// The predecessor runtime's tables; any of them refuses the file.
constexpr std::array<std::string_view, 5> kPredecessorTables{
    "runtime_segment_metadata", "runtime_segment_sessions", "runtime_segment_operations",
    "runtime_harness_transitions", "runtime_segment_turn_admissions"};

// One column an upgrade adds when its table lacks it.
struct ColumnAddition {
  // Has to be one of TableNames, otherwise TableColumns refuses it and the whole upgrade fails.
  std::string_view table;
  // Compared exactly, including case, with the names SQLite reports. It must be the column that
  // the statement adds: with a different name here the check would miss it on the next start, and
  // the repeated ALTER would fail on a duplicate column.
  std::string_view column;
  // A view that owns nothing, so the text behind it has to outlive the list. String literals do,
  // and formatted text has to be kept in a static string.
  std::string_view statement;
};

// Columns checked on every start, whatever version the file has. A new file needs this as well,
// because the CREATE statement leaves out speed. Rows already present get NULL for
// context_window_tokens and an empty speed, and both values satisfy the CHECK that comes with the
// column.
const std::vector<ColumnAddition>& SelectionColumnAdditions() {
  static const std::vector<ColumnAddition> additions{
      {"runtime_dispatch_selections", "context_window_tokens",
       "ALTER TABLE runtime_dispatch_selections ADD COLUMN context_window_tokens INTEGER "
       "CHECK(context_window_tokens IS NULL OR "
       "(context_window_tokens>0 AND context_window_tokens<=2000000000))"},
      {"runtime_dispatch_selections", "speed",
       "ALTER TABLE runtime_dispatch_selections ADD COLUMN speed TEXT NOT NULL DEFAULT '' "
       "CHECK(speed IN ('','normal','fast','ultrafast'))"},
  };
  return additions;
}

// Columns that only files at versions 1 to 7 may lack. For a new file the CREATE statements
// already include all four.
const std::vector<ColumnAddition>& LegacyColumnAdditions() {
  // Static because the additions list below keeps only a view of this text. A local string would
  // be destroyed on return and leave the list pointing at freed memory.
  static const std::string admission_fingerprint = fmt::format(
      "ALTER TABLE runtime_turn_admissions ADD COLUMN request_fingerprint TEXT NOT NULL "
      "DEFAULT '{}'",
      kZeroFingerprint);
  static const std::string transition_fingerprint = fmt::format(
      "ALTER TABLE runtime_transitions ADD COLUMN request_fingerprint TEXT NOT NULL "
      "DEFAULT '{}'",
      kZeroFingerprint);
  // Initialized after the two strings it views, so their order matters. The '{}' in the
  // payload_json statement does not pass through fmt::format and reaches SQLite as written, as an
  // empty JSON object, whereas the same two characters in the fingerprint statements are a
  // placeholder that gets replaced.
  static const std::vector<ColumnAddition> additions{
      {"runtime_turn_admissions", "request_fingerprint", admission_fingerprint},
      {"runtime_turn_admissions", "dispatch_state",
       "ALTER TABLE runtime_turn_admissions ADD COLUMN dispatch_state TEXT NOT NULL "
       "DEFAULT 'dispatching'"},
      {"runtime_handoffs", "payload_json",
       "ALTER TABLE runtime_handoffs ADD COLUMN payload_json BLOB NOT NULL DEFAULT '{}'"},
      {"runtime_transitions", "request_fingerprint", transition_fingerprint},
  };
  return additions;
}

// Exact, case-sensitive match against the list built from Tables, so a predecessor table such as
// runtime_segment_metadata is not accepted.
bool OwnTable(std::string_view table) {
  const auto& names = SQLiteRuntimeStore::TableNames();
  return std::find(names.begin(), names.end(), table) != names.end();
}

// The column names of one of the store's own tables, read inside tx. The name is checked
// against the store's table list and bound as a parameter, never written into the statement.
Result<std::set<std::string>> TableColumns(sql::Tx& tx, std::string_view table) {
  // Fails instead of returning an empty set, which AddMissingColumns would take to mean that every
  // column is missing.
  if (!OwnTable(table)) {
    return errors::Fail("runtime store: not a table of the store: " + errors::Quote(table));
  }
  sql::Rows rows = DZ_TRY(tx.Query("SELECT name FROM pragma_table_info(?)", {sql::Param(table)}));
  std::set<std::string> columns;
  while (DZ_TRY(rows.Next())) columns.insert(DZ_TRY(rows.Text(0)));
  return columns;
}

// Makes additions repeatable: SQLite has no IF NOT EXISTS for ADD COLUMN, so each column is looked
// up first and skipped when present. The first failure stops the loop, and columns added before it
// stay in tx until the caller ends the transaction.
Status AddMissingColumns(sql::Tx& tx, const std::vector<ColumnAddition>& additions) {
  for (const ColumnAddition& addition : additions) {
    // Read again for each addition, so the check sees columns added earlier in the same loop.
    const std::set<std::string> columns = DZ_TRY(TableColumns(tx, addition.table));
    if (columns.contains(std::string(addition.column))) continue;
    DZ_TRY(tx.Exec(addition.statement));
  }
  return {};
}

// Adds up one lookup per name. A table name occurs once in sqlite_master, so each distinct name
// contributes 0 or 1: if two of five names exist the result is 2. Indexes and views are not
// counted.
Result<int64_t> CountTables(sql::Tx& tx, std::initializer_list<std::string_view> names) {
  int64_t total = 0;
  for (std::string_view name : names) {
    total += DZ_TRY(Count(tx, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                          {sql::Param(name)}));
  }
  return total;
}

// An UPDATE, which changes nothing and still succeeds when the row is absent. InitializeSchema
// therefore calls it only after it has read a version, and inserts the row itself otherwise.
Status SetVersion(sql::Tx& tx) {
  DZ_TRY(tx.Exec("UPDATE runtime_metadata SET value=? WHERE key='schema_version'",
                 {sql::Param(kRuntimeSchemaVersion)}));
  return {};
}

}  // namespace

// Names in the order of Tables. The views point at string literals and the vector is static, so
// callers may keep both. OwnTable depends on this list to decide which tables may be inspected.
const std::vector<std::string_view>& SQLiteRuntimeStore::TableNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const TableSpec& t : Tables()) out.push_back(t.name);
    return out;
  }();
  return names;
}

// Maps each table name to its full column list, built once from Tables. It matches a file only
// after InitializeSchema has succeeded, since an older file can still lack some of the columns.
const sqliteownership::Inventory& RuntimeInventory() {
  static const sqliteownership::Inventory inventory = [] {
    sqliteownership::Inventory out;
    for (const TableSpec& t : Tables()) out[std::string(t.name)] = t.columns;
    return out;
  }();
  return inventory;
}

// Brings a new or older file to the current schema inside the caller's transaction and never
// commits. Some failures come after tables and columns have already been written, so the caller
// must roll back on an error to leave the file as it was.
Status InitializeSchema(sql::Tx& tx) {
  // Both counts have to be taken before the CREATE loop, which would itself create
  // runtime_metadata and hide that it was missing. The five elements are spelled out because an
  // array does not convert to an initializer_list, so a sixth predecessor name would have to be
  // added here too.
  const int64_t predecessor =
      DZ_TRY(CountTables(tx, {kPredecessorTables[0], kPredecessorTables[1], kPredecessorTables[2],
                              kPredecessorTables[3], kPredecessorTables[4]}));
  const int64_t metadata = DZ_TRY(CountTables(tx, {"runtime_metadata"}));
  if (predecessor > 0) return errors::Fail(kErrPredecessorRuntimeState);
  // A runtime_segments table without runtime_metadata is also treated as the predecessor's. A new,
  // empty file has neither table and passes, and a file that has runtime_metadata is not asked
  // about its segments at all.
  if (metadata == 0 && DZ_TRY(CountTables(tx, {"runtime_segments"})) > 0) {
    return errors::Fail(kErrPredecessorRuntimeState);
  }
  // Creates what is missing and leaves existing tables as they are, even when their columns are
  // out of date. This is why the column additions follow, and why they can assume that their
  // tables exist.
  for (const TableSpec& t : Tables()) DZ_TRY(tx.Exec(t.create));
  // Runs before the version is read, so files at versions 8 to 14 need nothing more than a new
  // version number further down.
  DZ_TRY(AddMissingColumns(tx, SelectionColumnAdditions()));

  // The version is kept as text and compared as text, so only the exact spellings listed below are
  // recognized.
  sql::Row row = tx.QueryRow("SELECT value FROM runtime_metadata WHERE key='schema_version'");
  std::string version;
  if (Status read = row.Scan(&version); !read) {
    // Only a missing row means that the file has no version yet. Any other read error is returned,
    // because treating it as a new file would skip the upgrade steps.
    if (!IsNoRows(read.error())) return read;
    DZ_TRY(tx.Exec("INSERT INTO runtime_metadata(key, value) VALUES('schema_version', ?)",
                   {sql::Param(kRuntimeSchemaVersion)}));
    // Leaves before the upgrade branches: tables just created from the current statements already
    // have the legacy columns.
    return {};
  }
  // The three groups of older versions differ in the work they still need: 1 to 6 need identity
  // fences and the legacy columns, 7 needs the legacy columns, and 8 to 14 need just the version
  // number.
  static const std::set<std::string> kFenced{"1", "2", "3", "4", "5", "6"};
  static const std::set<std::string> kVersionOnly{"8", "9", "10", "11", "12", "13", "14"};
  if (kFenced.contains(version)) {
    // Records every existing session with the generation it has at the moment of the upgrade, so a
    // session at generation 3 gets a fence at 3. OR IGNORE keeps a fence that is already there
    // instead of failing on its primary key.
    DZ_TRY(
        tx.Exec("INSERT OR IGNORE INTO runtime_legacy_identity_fences(session_id, generation) "
                "SELECT session_id, generation FROM runtime_sessions"));
    DZ_TRY(AddMissingColumns(tx, LegacyColumnAdditions()));
    // Once the current version is stored, the next start matches none of the upgrade branches, so
    // later sessions are not given fences by this step.
    DZ_TRY(SetVersion(tx));
  } else if (version == "7") {
    DZ_TRY(AddMissingColumns(tx, LegacyColumnAdditions()));
    DZ_TRY(SetVersion(tx));
  } else if (kVersionOnly.contains(version)) {
    DZ_TRY(SetVersion(tx));
  } else if (version != kRuntimeSchemaVersion) {
    // Reached by a value outside 1 to 14 that is not the current version, which includes files
    // from a later schema. The tables and columns added above are still pending in tx at this
    // point, so this error too must end in a rollback.
    return errors::Fail(errors::WrapText(
        "unsupported runtime store schema " + errors::Quote(version), kErrUnsupportedSchema));
  }
  return {};
}

}  // namespace darovidiz::sessionhost
