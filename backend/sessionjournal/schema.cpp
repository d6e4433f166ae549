/*
 * Creates the SQLite tables of the session journal, or upgrades older ones, inside a transaction
 * the caller owns, and lists the columns of each table. Init refuses a database that holds the
 * predecessor's tables, then lets the stored schema_version choose between building everything,
 * doing nothing, upgrading and failing. A fresh database and an upgraded one must end with the
 * same columns, so a change to a CREATE text also needs an upgrade step in Init and a matching
 * entry in OwnershipInventory.
 */
#include "sessionjournal/schema.h"

#include <set>
#include <string>

#include "platform/errors/errors.h"
#include "sessionjournal/sessionjournal.h"

namespace darovidiz::sessionjournal::internal {

namespace {

namespace sql = platform::sql;

// Has no foreign key to the journal, so a row here can outlive the turn it names. The upgrade from
// version 2 runs this same text.
constexpr std::string_view kCreateExpiredIdentities =
    R"(CREATE TABLE session_turn_expired_identities (
  workspace_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  host_id TEXT NOT NULL,
  session_handle TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  request_fingerprint TEXT NOT NULL,
  PRIMARY KEY (workspace_id, agent_id, host_id, session_handle, idempotency_key)
) WITHOUT ROWID)";

// The CHECKs tie the nullable columns together: the four behaviour columns are all set or all
// NULL, and the status decides about receipt and ambiguity_reason. A completed row without a
// receipt is refused, while an accepted one may have a receipt or not. In a table upgraded by
// ALTER, public_input is the last column, so queries must name their columns and not count on
// positions.
constexpr std::string_view kCreateJournal = R"(CREATE TABLE session_turn_journal (
  workspace_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  host_id TEXT NOT NULL,
  session_handle TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  request_fingerprint TEXT NOT NULL,
  runtime_behavior_fingerprint TEXT,
  rsi_policy_receipt_id TEXT,
  core_policy_revision INTEGER,
  core_policy_content_hash TEXT,
  status TEXT NOT NULL CHECK (status IN ('pending', 'accepted', 'completed', 'ambiguous')),
  receipt BLOB,
  public_input TEXT,
  ambiguity_reason TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (workspace_id, agent_id, host_id, session_handle, idempotency_key),
  CHECK ((runtime_behavior_fingerprint IS NULL AND rsi_policy_receipt_id IS NULL
          AND core_policy_revision IS NULL AND core_policy_content_hash IS NULL)
      OR (runtime_behavior_fingerprint IS NOT NULL AND rsi_policy_receipt_id IS NOT NULL
          AND core_policy_revision IS NOT NULL AND core_policy_content_hash IS NOT NULL)),
  CHECK ((status = 'pending' AND receipt IS NULL AND ambiguity_reason IS NULL)
      OR (status = 'accepted' AND ambiguity_reason IS NULL)
      OR (status = 'completed' AND receipt IS NOT NULL AND ambiguity_reason IS NULL)
      OR (status = 'ambiguous' AND receipt IS NULL AND ambiguity_reason IS NOT NULL))
) WITHOUT ROWID)";

// Lets SQLite find the rows of one status in order of updated_at_ms without reading the whole
// table.
constexpr std::string_view kCreateRetentionIndex =
    "CREATE INDEX session_turn_journal_retention ON session_turn_journal (status, updated_at_ms)";

// The cursor ends the primary key, so the events of one turn lie together in cursor order and a
// repeated cursor is refused. SQLite carries out the cascade only on connections that have
// foreign_keys switched on.
constexpr std::string_view kCreatePublicEvents = R"(CREATE TABLE session_turn_public_events (
  workspace_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  host_id TEXT NOT NULL,
  session_handle TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  cursor INTEGER NOT NULL CHECK (cursor > 0),
  payload_json TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (workspace_id, agent_id, host_id, session_handle, idempotency_key, cursor),
  FOREIGN KEY (workspace_id, agent_id, host_id, session_handle, idempotency_key)
    REFERENCES session_turn_journal (workspace_id, agent_id, host_id, session_handle,
                                     idempotency_key) ON DELETE CASCADE
) WITHOUT ROWID)";

// Holds one row per turn. The defaults describe a turn without events, so an insert needs just the
// key and updated_at_ms; 0 can mean "no event yet" because event cursors start at 1.
constexpr std::string_view kCreateProgress = R"(CREATE TABLE session_turn_progress (
  workspace_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  host_id TEXT NOT NULL,
  session_handle TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  cursor INTEGER NOT NULL DEFAULT 0,
  assistant_text TEXT NOT NULL DEFAULT '',
  tasks_json TEXT NOT NULL DEFAULT '[]',
  phase TEXT,
  execution_json TEXT NOT NULL DEFAULT '{}',
  cancel_requested INTEGER NOT NULL DEFAULT 0 CHECK (cancel_requested IN (0, 1)),
  terminal_json TEXT,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (workspace_id, agent_id, host_id, session_handle, idempotency_key),
  FOREIGN KEY (workspace_id, agent_id, host_id, session_handle, idempotency_key)
    REFERENCES session_turn_journal (workspace_id, agent_id, host_id, session_handle,
                                     idempotency_key) ON DELETE CASCADE
) WITHOUT ROWID)";

// The set of column names of table (read with table_info; the name is one of ours).
errors::Result<std::set<std::string>> JournalColumns(sql::Tx& tx, std::string_view table) {
  // Quotes inside the name are doubled, so a"b becomes "a""b" and stays one identifier.
  std::string quoted = "\"";
  for (char c : table) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  // An unknown table gives no rows here, and so an empty set instead of an error.
  sql::Rows rows = DZ_TRY(tx.Query("SELECT name FROM pragma_table_info(" + quoted + ")"));
  std::set<std::string> out;
  while (true) {
    bool next = DZ_TRY(rows.Next());
    if (!next) break;
    std::string name = DZ_TRY(rows.Text(0));
    out.insert(std::move(name));
  }
  return out;
}

// Drops the number tx.Exec gives on success, so that callers handle a plain Status.
errors::Status Exec(sql::Tx& tx, std::string_view statement) {
  DZ_TRY(tx.Exec(statement));
  return {};
}

errors::Status CreateSchema(sql::Tx& tx) {
  // The journal must exist before its index. None of these statements says IF NOT EXISTS, so a
  // leftover table makes creation fail, and undoing the earlier statements is left to the
  // transaction.
  for (std::string_view statement : {kCreateExpiredIdentities, kCreateJournal,
                                     kCreateRetentionIndex, kCreatePublicEvents, kCreateProgress}) {
    if (errors::Status s = Exec(tx, statement); !s) return s;
  }
  return {};
}

// SQLite has no IF NOT EXISTS for ADD COLUMN and fails on a duplicate, hence the look at the
// columns first. The statement must add the very column that is named.
errors::Status AddColumnUnlessPresent(sql::Tx& tx, std::string_view table, std::string_view column,
                                      std::string_view statement) {
  std::set<std::string> columns = DZ_TRY(JournalColumns(tx, table));
  if (columns.contains(std::string(column))) return {};
  return Exec(tx, statement);
}

}  // namespace

const sqliteownership::Inventory& OwnershipInventory() {
  static const sqliteownership::Inventory inventory = [] {
    const std::vector<std::string> key = {"workspace_id", "agent_id", "host_id", "session_handle",
                                          "idempotency_key"};
    // Puts the five key columns first: with({"request_fingerprint"}) gives six names. The metadata
    // table is not keyed by turn and does without it.
    auto with = [&](std::vector<std::string> more) {
      std::vector<std::string> out = key;
      out.insert(out.end(), more.begin(), more.end());
      return out;
    };
    return sqliteownership::Inventory{
        {"session_turn_expired_identities", with({"request_fingerprint"})},
        {"session_turn_journal",
         with({"request_fingerprint", "runtime_behavior_fingerprint", "rsi_policy_receipt_id",
               "core_policy_revision", "core_policy_content_hash", "status", "receipt",
               "ambiguity_reason", "created_at_ms", "updated_at_ms", "public_input"})},
        {"session_turn_journal_metadata", {"key", "value"}},
        {"session_turn_progress",
         with({"cursor", "assistant_text", "tasks_json", "phase", "execution_json",
               "cancel_requested", "terminal_json", "updated_at_ms"})},
        {"session_turn_public_events", with({"cursor", "payload_json", "created_at_ms"})},
    };
  }();
  return inventory;
}

errors::Status Init(sql::Tx& tx) {
  // Counted before anything is written, so a refused database gets no new table from this call.
  sql::Row predecessor = tx.QueryRow(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
      "('runtime_turn_journal_metadata', 'runtime_turn_journal', 'runtime_turn_public_events', "
      "'runtime_turn_progress')");
  int64_t count = 0;
  if (errors::Status s = predecessor.Scan(&count); !s) return s;
  if (count > 0) return errors::Fail(kErrPredecessorJournal);

  // Makes the version query below valid on a new database too, where it finds the table empty.
  if (errors::Status s = Exec(tx,
                              "CREATE TABLE IF NOT EXISTS session_turn_journal_metadata ("
                              "key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID");
      !s) {
    return s;
  }
  sql::Row version_row =
      tx.QueryRow("SELECT value FROM session_turn_journal_metadata WHERE key = 'schema_version'");
  std::string version;
  if (errors::Status s = version_row.Scan(&version); !s) {
    // Only a missing row means a new database; any other read error goes back to the caller and
    // creates nothing.
    if (!errors::Is(s.error(), sql::kErrNoRows)) return s;
    if (errors::Status c = CreateSchema(tx); !c) return c;
    DZ_TRY(tx.Exec(
        "INSERT INTO session_turn_journal_metadata (key, value) VALUES ('schema_version', ?)",
        {sql::Param(std::string(kSchemaVersion))}));
    return {};
  }

  if (version == kSchemaVersion) return {};
  // Versions are compared as exact text, so an unlisted one, such as "05", is refused before any
  // table is altered.
  if (version != "1" && version != "2" && version != "3" && version != "4" && version != "5") {
    return errors::Fail("unsupported session journal schema version " + errors::Quote(version));
  }
  // Each step moves version on so that the next one applies. From "1" all of them run; from "4"
  // only the public_input column is left to add.
  if (version == "1") {
    // The default fills the existing rows with an empty state, and SQLite demands a non-NULL
    // default when it adds a NOT NULL column.
    if (errors::Status s = AddColumnUnlessPresent(tx, "session_turn_progress", "execution_json",
                                                  "ALTER TABLE session_turn_progress ADD COLUMN "
                                                  "execution_json TEXT NOT NULL DEFAULT '{}'");
        !s) {
      return s;
    }
    version = "2";
  }
  if (version == "2") {
    if (errors::Status s = Exec(tx, kCreateExpiredIdentities); !s) return s;
    version = "3";
  }
  if (version == "3") version = "4";
  if (version == "4") version = "5";
  // Runs for every older version. The column is nullable, so turns stored before it existed read
  // as having no public input.
  if (errors::Status s =
          AddColumnUnlessPresent(tx, "session_turn_journal", "public_input",
                                 "ALTER TABLE session_turn_journal ADD COLUMN public_input TEXT");
      !s) {
    return s;
  }
  // Recorded after all the steps, so a failed step returns before the new version is written. An
  // UPDATE is enough because the row was read above.
  errors::Result<int64_t> put =
      tx.Exec("UPDATE session_turn_journal_metadata SET value = ? WHERE key = 'schema_version'",
              {sql::Param(std::string(kSchemaVersion))});
  if (!put) return std::unexpected(put.error());
  return {};
}

}  // namespace darovidiz::sessionjournal::internal
