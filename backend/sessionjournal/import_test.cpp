/*
 * Runs the import of a predecessor journal on real SQLite files and checks the outcome from
 * outside, through the sqlite3 program and a Python script. A test takes a SQL fixture text, often
 * altered in one place, builds a source file from it, imports it and compares the returned counts
 * with the stored rows. Full text dumps taken before and after a call show whether it wrote
 * anything. The tests lean on the journal and path that the fixture's base class holds, so a test
 * that needs several empty journals clears, recreates or redirects them itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/oracle/oracle.h"
#include "sessionjournal/sessionjournal_testing.h"

namespace darovidiz::sessionjournal {
namespace {

namespace oracle = platform::oracle;

// A file that cannot be opened gives an empty string and no error here, so a wrong version name
// shows up only in the checks that follow.
std::string Fixture(std::string_view version) {
  std::ifstream in(std::string(DAROVIDIZ_SOURCE_DIR) +
                   "/backend/sessionjournal/testdata/predecessor/" + std::string(version) + ".sql");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// journal_, path_ and dir_ come from JournalTest. The helpers read the journal through path_ in a
// separate process, so they see what the journal has committed and nothing it still holds in
// memory.
class ImportTest : public JournalTest {
 protected:
  // A predecessor file built by the sqlite3 program from the SQL text.
  std::string Source(const std::string& sql, const std::string& name = "turn-journal.sqlite3") {
    // The name may carry a directory of its own, as "moved/turn-journal.sqlite3" does, which is
    // why the parent path is created from the joined path.
    const std::string path = dir_.Join("old/" + name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Calling Source twice with one name must replace the file. Without the removal the second
    // script would run its CREATE TABLE statements against the tables of the first.
    std::filesystem::remove(path);
    // A leading line feed keeps a script that opens with a comment from reading as an option.
    EXPECT_TRUE(oracle::RunCommand({"sqlite3", path, "\n" + sql})) << sql;
    return path;
  }
  // The dump holds the schema as well as the rows, so two equal dumps also rule out a table that
  // was created and left empty.
  std::string Dump(const std::string& path) {
    auto out = oracle::RunCommand({"sqlite3", path, ".dump"});
    EXPECT_TRUE(out);
    return out.value_or("");
  }
  // The output is the sqlite3 program's list form: columns joined by a vertical bar, a line feed
  // after each row, and NULL printed as nothing. That is why the tests ask for "IS NULL" where
  // NULL and empty text must be told apart.
  std::string Sql(const std::string& query) {
    auto out = oracle::RunCommand({"sqlite3", path_, query});
    EXPECT_TRUE(out) << query;
    return out.value_or("");
  }
  Result<ImportResult> Import(const std::string& path) {
    return journal_->ImportPythonJournal(platform::sync::Background(), path);
  }
  // The import's error message, or "ok".
  std::string ImportError(const std::string& sql) {
    // The source has the default name, so successive calls in one test overwrite the same file and
    // import from the same path.
    auto r = Import(Source(sql));
    return r ? "ok" : r.error().Message();
  }
};

// The source digest as an independent Python program computes it from the converted rows the
// journal stored.
TEST_F(ImportTest, AVersionFiveSourceImportsOnceAndItsDigestMatches) {
  const std::string source = Source(Fixture("v5"));
  // Taken before the first import and compared at the very end, so it covers both import calls.
  const std::string before = Dump(source);
  auto r = Import(source);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->schema_version, 5);
  EXPECT_EQ(r->entries, 2);
  EXPECT_EQ(r->events, 6);
  EXPECT_EQ(r->progress_rows, 2);
  EXPECT_EQ(r->imported_entries, 2);
  EXPECT_EQ(r->imported_events, 6);
  EXPECT_EQ(r->imported_progress_rows, 2);
  EXPECT_FALSE(r->already_imported);
  EXPECT_EQ(r->source_path, source);

  // The last column is 1 for both turns because the import's INSERT does not name public_input.
  // Only k1 carries a behaviour receipt.
  EXPECT_EQ(Sql("SELECT idempotency_key, status, runtime_behavior_fingerprint IS NOT NULL, "
                "created_at_ms, updated_at_ms, public_input IS NULL FROM session_turn_journal "
                "ORDER BY 1"),
            "k1|completed|1|1000|2000|1\nk2|accepted|0|3000|4000|1\n");
  EXPECT_EQ(Sql("SELECT cursor, payload_json FROM session_turn_public_events WHERE "
                "idempotency_key='k1' AND cursor IN (2, 3)"),
            "2|{\"kind\":\"assistant_delta\",\"text\":\"Hello \\u003cworld\\u003e\"}\n"
            "3|{\"kind\":\"task_upsert\",\"task\":{\"id\":\"t1\",\"title\":\"Read\","
            "\"status\":\"completed\"}}\n");
  // Tasks ordered by id whatever their member names; a start time of 1.5 is no start time.
  EXPECT_EQ(Sql("SELECT tasks_json, phase, cancel_requested, execution_json, terminal_json "
                "FROM session_turn_progress WHERE idempotency_key='k1'"),
            "[{\"id\":\"t1\",\"title\":\"Read\",\"status\":\"completed\"},{\"id\":\"t2\","
            "\"title\":\"Write\",\"status\":\"in_progress\"}]|completed|0|{\"model_id\":\"gpt-5\","
            "\"input_tokens\":10,\"output_tokens\":5,\"total_tokens\":15,\"usage_present\":true}|"
            "{\"status\":\"completed\",\"summary\":\"done\"}\n");
  // k2's progress shows the stored forms of absent values: tasks are the JSON text null, execution
  // is an empty object, and phase and terminal state are SQL NULL.
  EXPECT_EQ(Sql("SELECT tasks_json, phase IS NULL, cancel_requested, execution_json, "
                "terminal_json IS NULL FROM session_turn_progress WHERE idempotency_key='k2'"),
            "null|1|1|{}|1\n");

  // The digest, recomputed by Python from the source's rows and the stored JSON forms.
  auto digest = oracle::RunPython(R"(
import hashlib, sqlite3, sys
src = sqlite3.connect(sys.argv[1]); dst = sqlite3.connect(sys.argv[2])
lines = ['v=5\n']
for r in src.execute('SELECT workspace_id, agent_id, host_id, session_handle, idempotency_key, '
                     'request_fingerprint, status, ambiguity_reason, created_at_ms, updated_at_ms, '
                     'receipt, runtime_behavior_fingerprint, rsi_policy_receipt_id, '
                     'core_policy_revision, core_policy_content_hash FROM runtime_turn_journal '
                     'ORDER BY 1, 2, 3, 4, 5'):
    lines.append('e:%s:%s:%s:%s:%s:%s:%s:%s:%d:%d:%s\n' % (r[0], r[1], r[2], r[3], r[4], r[5],
                 r[6], r[7] or '', r[8], r[9], (r[10] or b'').hex()))
    if r[11] is not None:
        lines.append('b:%s:%s:%d:%s\n' % (r[11], r[12], r[13], r[14]))
for r in dst.execute('SELECT session_handle, idempotency_key, cursor, payload_json, created_at_ms '
                     'FROM session_turn_public_events ORDER BY 1, 2, 3'):
    lines.append('e:%s:%s:%d:%s:%d\n' % r)
for r in dst.execute('SELECT session_handle, idempotency_key, cursor, assistant_text, tasks_json, '
                     'phase, cancel_requested, terminal_json, execution_json, updated_at_ms '
                     'FROM session_turn_progress ORDER BY 1, 2'):
    lines.append('p:%s:%s:%d:%s:%s:%s:%s:%s:%s:%d\n' % (r[0], r[1], r[2], r[3], r[4], r[5] or '',
                 'true' if r[6] else 'false', r[7] or 'null',
                 'null' if r[8] == '{}' else r[8], r[9]))
print(hashlib.sha256(''.join(lines).encode()).hexdigest())
)",
                                  {source, path_});
  // The script hashes the version line, then entries from the source, then events and progress
  // from the journal, each sorted by key. Absent values have fixed spellings: k2's progress, with
  // no tasks, no phase, cancel set, no terminal state and execution {}, adds
  // "null::true:null:null" between its assistant text and its time. Changing a spelling, the order
  // or a stored JSON form changes the digest.
  ASSERT_TRUE(digest);
  // Python's print ends its output with a line feed, so one is added to the journal's digest
  // before comparing.
  EXPECT_EQ(r->source_digest + "\n", *digest);
  EXPECT_EQ(Sql("SELECT source_path, source_digest, schema_version, entries, events, "
                "progress_rows FROM session_turn_python_imports"),
            source + "|" + r->source_digest + "|5|2|6|2\n");

  // The journal's own reads take the imported turns; ownership admits the ledger.
  auto progress = journal_->Progress(
      platform::sync::Background(),
      Identity{Scope{"ws", "agent", "codex"}, "rs_1", "k1", std::string(64, 'a')}, 0);
  ASSERT_TRUE(progress) << progress.error().Message();
  // Reading after cursor 0 returns all of k1's events. The sixth imported event belongs to k2.
  EXPECT_EQ(progress->events.size(), 5u);
  EXPECT_TRUE(journal_->VerifyDatabaseOwnership(platform::sync::Background()));

  // A second call writes nothing; the source never changed.
  const std::string journal_before = Dump(path_);
  auto again = Import(source);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->already_imported);
  EXPECT_EQ(again->imported_entries + again->imported_events + again->imported_progress_rows, 0);
  // The digest is still computed on a repeat; it is what identifies the source as one already
  // imported.
  EXPECT_EQ(again->source_digest, r->source_digest);
  EXPECT_EQ(Dump(path_), journal_before);
  EXPECT_EQ(Dump(source), before);
}

// Walks the five schema versions to show what each can supply: events and progress from version 3,
// execution state from version 4, behaviour receipts from version 5.
TEST_F(ImportTest, EachVersionReadsItsOwnColumns) {
  struct Case {
    const char* version;
    int64_t events, progress;
    const char* behavior;   // behaviour receipts stored
    const char* execution;  // k1's stored execution state
  };
  const Case cases[] = {
      {"v1", 0, 0, "0", "{}"},
      {"v2", 0, 0, "0", "{}"},
      {"v3", 6, 2, "0", "{}"},
      {"v4", 6, 2, "0",
       "{\"model_id\":\"gpt-5\",\"input_tokens\":10,\"output_tokens\":5,"
       "\"total_tokens\":15,\"usage_present\":true}"},
      {"v5", 6, 2, "1",
       "{\"model_id\":\"gpt-5\",\"input_tokens\":10,\"output_tokens\":5,"
       "\"total_tokens\":15,\"usage_present\":true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Sql("PRAGMA foreign_keys=ON; DELETE FROM session_turn_journal; DROP TABLE IF EXISTS "
        "session_turn_python_imports");
    auto r = Import(Source(Fixture(c.version), std::string(c.version) + ".sqlite3"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->events, c.events);
    EXPECT_EQ(r->progress_rows, c.progress);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM session_turn_journal WHERE "
                  "runtime_behavior_fingerprint IS NOT NULL"),
              std::string(c.behavior) + "\n");
    // For v1 and v2 the source has no progress rows, yet "{}" is expected rather than no output.
    // So the import must leave a progress row for the turn even when the source has none.
    EXPECT_EQ(Sql("SELECT execution_json FROM session_turn_progress WHERE "
                  "idempotency_key='k1'"),
              std::string(c.execution) + "\n");
    EXPECT_EQ(Sql("SELECT events, progress_rows FROM session_turn_python_imports"),
              std::to_string(c.events) + "|" + std::to_string(c.progress) + "\n");
  }
}

// Each case breaks one thing in an otherwise valid source and expects the exact message, so a case
// that fails for some other reason does not pass.
TEST_F(ImportTest, RefusalsLeaveTheJournalUntouched) {
  const std::string v5 = Fixture("v5");
  // Replaces the first occurrence only. A pattern that is no longer in the fixture is reported,
  // since the unchanged text would otherwise import normally and hide what went wrong.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string fp(64, 'a'), fb(64, 'b');
  struct Case {
    std::string name, sql, want;
  };
  // The fixture writes its version with a plus sign, and the first test shows that this reads as
  // 5. The version cases swap the whole pair.
  const std::string version = "'schema_version', '+5'";
  // Some edits need a word. The partial schema case renames the progress table in both its CREATE
  // and its INSERT, so the script still runs and only the table is missing. Setting one of the
  // four behaviour columns to NULL leaves three. In the usage case 10 input and 5 output tokens
  // make 15, so a total of 16 is refused. The event case points at k9, a key no turn has.
  const std::vector<Case> cases = {
      {"version 0", replace(v5, version, "'schema_version', '0'"),
       "unsupported Python runtime journal schema version 0"},
      {"version 6", replace(v5, version, "'schema_version', '6'"),
       "unsupported Python runtime journal schema version 6"},
      {"version -1", replace(v5, version, "'schema_version', '-1'"),
       "unsupported Python runtime journal schema version -1"},
      {"letters", replace(v5, version, "'schema_version', '5a'"),
       "Python journal schema version is invalid"},
      {"empty", replace(v5, version, "'schema_version', ''"),
       "Python journal schema version is invalid"},
      {"no metadata table", "CREATE TABLE runtime_turn_journal (x);",
       "Python journal metadata is missing: no such table: runtime_turn_journal_metadata"},
      {"partial schema",
       replace(replace(Fixture("v3"), "CREATE TABLE runtime_turn_progress (", "CREATE TABLE x ("),
               "INSERT INTO runtime_turn_progress VALUES", "INSERT INTO x VALUES"),
       "Python journal schema is partial (runtime_turn_progress missing)"},
      {"pending with a receipt",
       replace(v5, "'accepted',\n   CAST('partial' AS BLOB)",
               "'pending',\n   CAST('partial' AS BLOB)"),
       "invalid Python journal state"},
      {"completed without a receipt",
       replace(v5, "CAST('{\"status\":\"completed\"}' AS BLOB)", "NULL"),
       "invalid Python journal state"},
      {"ambiguous with a capital",
       replace(v5, "'accepted',\n   CAST('partial' AS BLOB), NULL",
               "'ambiguous',\n   NULL, 'Process'"),
       "invalid Python journal state"},
      {"ambiguous with a blank",
       replace(v5, "'accepted',\n   CAST('partial' AS BLOB), NULL", "'ambiguous',\n   NULL, 'a b'"),
       "invalid Python journal state"},
      {"three behaviour values", replace(v5, "'rsi_1', 3,", "'rsi_1', NULL,"),
       "partial Python behavior receipt"},
      {"unknown kind", replace(v5, "'cancel_requested', 'null'", "'mystery\"kind', 'null'"),
       "unsupported Python public event kind \"mystery\\\"kind\""},
      {"usage without a total", replace(v5, ",\"total_tokens\":15}', 1400", "}', 1400"),
       "invalid public execution usage"},
      {"progress usage that does not add up",
       replace(v5, "\"output_tokens\":5,\"total_tokens\":15}}'",
               "\"output_tokens\":5,\"total_tokens\":16}}'"),
       "invalid Python execution usage"},
      {"event without its turn",
       replace(v5, "('ws', 'agent', 'codex', 'rs_1', 'k2', 1, 'cancel_requested'",
               "('ws', 'agent', 'codex', 'rs_1', 'k9', 1, 'cancel_requested'"),
       "session journal turn not found"},
  };
  // Taken once, before the loop, so anything a case leaves behind also fails the cases after it.
  const std::string before = Dump(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that imports after all yields "ok" here, which makes the mismatch easy to read.
    EXPECT_EQ(ImportError(c.sql), c.want);
    EXPECT_EQ(Dump(path_), before);
  }
  // The second path is absolute except for its leading blank, so it shows that the path is not
  // trimmed before the check.
  for (const std::string& relative :
       {std::string("old/turn-journal.sqlite3"), " " + dir_.Join("old/turn-journal.sqlite3"),
        std::string("")}) {
    auto r = Import(relative);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Python journal source path must be absolute");
  }
}

TEST_F(ImportTest, AnEmptySourceStillRecordsItsImport) {
  std::string empty = Fixture("v5");
  // Cuts the script just before its first turn is inserted. The version row must come before that
  // point, because the import still reads version 5. If the marker were not found, the whole text
  // would stay and the zero counts would fail.
  empty = empty.substr(0, empty.find("INSERT INTO runtime_turn_journal VALUES"));
  auto r = Import(Source(empty));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->imported_entries, 0);
  EXPECT_EQ(Sql("SELECT schema_version, entries, events, progress_rows FROM "
                "session_turn_python_imports"),
            "5|0|0|0\n");
}

// The same content under another path counts as imported; a known path whose content changed is
// reported and left alone.
TEST_F(ImportTest, CopiedAndChangedSourcesWriteNothing) {
  const std::string source = Source(Fixture("v5"));
  ASSERT_TRUE(Import(source));
  const std::string journal_before = Dump(path_);
  const std::string copy = Source(Fixture("v5"), "copy.sqlite3");
  auto copied = Import(copy);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(copied->already_imported);
  // The ledger's key includes the path, so a row for the copy would have been possible; the equal
  // dump shows that none is added.
  EXPECT_EQ(Dump(path_), journal_before);

  // Writes the version 4 content over the file that source names, so the returned path is the same
  // and is not needed. The digest starts from the version, so it differs from the recorded one.
  Source(Fixture("v4"));
  auto changed = Import(source);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(changed->source_changed);
  EXPECT_FALSE(changed->already_imported);
  EXPECT_EQ(changed->imported_entries, 0);
  EXPECT_EQ(Dump(path_), journal_before);
}

// A predecessor imported before, then changed and reached through another path (its state home
// moved): its first turn is one the journal holds, or one whose receipt has expired since; it is
// reported as changed and left alone, the journal and the source unchanged.
TEST_F(ImportTest, AnImportedSourceChangedAndMovedWritesNothing) {
  // The two rounds cover the two places a turn key can be found: the journal itself and the table
  // of expired identities.
  for (const bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "an expired turn" : "a held turn");
    // A fresh journal each time.
    ASSERT_TRUE(journal_->Close().has_value());
    journal_.reset();
    // SQLite keeps the write-ahead log and its index in files beside the database. All three go,
    // and only after the journal is closed, so that nothing of the old database reaches the new
    // one.
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + end);
    ASSERT_NO_FATAL_FAILURE(Reopen());
    ASSERT_TRUE(Import(Source(Fixture("v5"))));
    if (expired) {
      auto db = std::make_unique<platform::sql::Db>(RawDB(path_));
      // Stands in for expiry by hand. The identities are copied first, because the deletes below
      // remove the rows they are copied from.
      RawExec(
          *db,
          "INSERT INTO session_turn_expired_identities (workspace_id, agent_id, host_id, "
          "session_handle, idempotency_key, request_fingerprint) SELECT workspace_id, agent_id, "
          "host_id, session_handle, idempotency_key, request_fingerprint FROM "
          "session_turn_journal");
      RawExec(*db, "DELETE FROM session_turn_public_events");
      RawExec(*db, "DELETE FROM session_turn_progress");
      RawExec(*db, "DELETE FROM session_turn_journal");
      (void)db->Close();
    }
    const std::string journal_before = Dump(path_);
    // Both the path and the digest are new to the ledger here, so neither lookup can recognise the
    // source; only its turn keys can.
    const std::string moved = Source(Fixture("v4"), "moved/turn-journal.sqlite3");
    const std::string source_before = Dump(moved);
    auto r = Import(moved);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->source_changed);
    EXPECT_FALSE(r->already_imported);
    EXPECT_EQ(r->imported_entries + r->imported_events + r->imported_progress_rows, 0);
    EXPECT_EQ(Dump(path_), journal_before);
    EXPECT_EQ(Dump(moved), source_before);
  }
}

TEST_F(ImportTest, AKeyTheJournalHoldsFailsTheWholeImport) {
  // The database handle is a temporary that goes away at the end of this statement, before the
  // dump and the import. Only k2 is taken; k1 is free, so the unchanged dump below shows that k1
  // was not kept either.
  RawExec(*std::make_unique<platform::sql::Db>(RawDB(path_)),
          "INSERT INTO session_turn_journal (workspace_id, agent_id, host_id, session_handle, "
          "idempotency_key, request_fingerprint, status, created_at_ms, updated_at_ms) VALUES "
          "('ws', 'agent', 'codex', 'rs_1', 'k2', '" +
              std::string(64, 'b') + "', 'pending', 1, 1)");
  const std::string before = Dump(path_);
  auto r = Import(Source(Fixture("v5")));
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // storage error's own text after the prefix is left open.
  EXPECT_EQ(r.error().Message().rfind("session journal storage failure: ", 0), 0u)
      << r.error().Message();
  EXPECT_EQ(Dump(path_), before);
}

// A turn whose receipt the journal could not read back is left out with its rows, and counted.
TEST_F(ImportTest, AnUnreadableTurnIsLeftOutAndCounted) {
  std::string v5 = Fixture("v5");
  const std::string receipt = "CAST('partial' AS BLOB)";
  // 2097153 bytes is 2 MiB plus one. The blob replaces k2's receipt.
  v5.replace(v5.find(receipt), receipt.size(), "randomblob(2097153)");
  auto r = Import(Source(v5));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->imported_entries, 1);
  EXPECT_EQ(r->imported_events, 5);
  EXPECT_EQ(r->imported_progress_rows, 1);
  // The three are k2's entry, its one event and its progress row; k1's entry, five events and one
  // progress row remain.
  EXPECT_EQ(r->skipped_rows, 3);
  // The ledger's entry count is what the source held, 2, not the 1 that was stored.
  EXPECT_EQ(Sql("SELECT entries, skipped_rows FROM session_turn_python_imports"), "2|3\n");
}

// An event that converts but that the journal's own reads would refuse is left out and counted;
// its turn and the turn's other events are imported.
TEST_F(ImportTest, AnEventTheJournalRefusesIsLeftOutAndCounted) {
  // This is k1's event at cursor 1, as the cursors left at the end of each case show.
  const std::string phase = R"('phase', '{"phase":"running"}')";
  struct Case {
    const char* name;
    std::string event;
  } cases[] = {
      {"assistant text over 4096 bytes",
       R"('assistant_delta', '{"text":")" + std::string(4097, 'x') + R"("}')"},
      {"an assistant delta without text", R"('assistant_delta', '{"text":""}')"},
      {"a task removal of an id with a space", R"('task_remove', '{"task_id":"t 1"}')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array names a new directory, so each case opens an empty journal and
    // needs no clearing.
    path_ = dir_.Join("state-" + std::to_string(&c - cases) + "/session-journal.db");
    Reopen();
    std::string v5 = Fixture("v5");
    v5.replace(v5.find(phase), phase.size(), c.event);
    auto r = Import(Source(v5));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->events, 6);
    EXPECT_EQ(r->imported_entries, 2);
    EXPECT_EQ(r->imported_events, 5);
    EXPECT_EQ(r->skipped_rows, 1);
    // The remaining events keep the source's cursors. Nothing is renumbered to close the gap at 1.
    EXPECT_EQ(Sql("SELECT group_concat(cursor) FROM (SELECT cursor FROM "
                  "session_turn_public_events WHERE idempotency_key='k1' ORDER BY cursor)"),
              "2,3,4,5\n");
    EXPECT_EQ(Sql("SELECT entries, events, skipped_rows FROM session_turn_python_imports"),
              "2|6|1\n");
  }
}

}  // namespace
}  // namespace darovidiz::sessionjournal
