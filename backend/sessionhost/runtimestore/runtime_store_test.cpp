/*
 * Checks opening, upgrading, refusing and closing a runtime store on real SQLite files in
 * temporary directories. Tests on the shared fixture start with an open store_ at path_ driven by
 * clock_, while the plain tests make their own directory and call OpenRuntimeStore themselves.
 * Results are mostly read back through the sqlite3 program, so the store's own code does not vouch
 * for what it wrote. The two upgrade tests start from MakeOlderFile, which builds a current file
 * and then takes it back to a chosen version with raw SQL. The refusal tests check the error and
 * also that the disk was left as it was.
 */
#include "sessionhost/runtimestore/runtime_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/file.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"
#include "sqliteownership/sqliteownership.h"

namespace darovidiz::sessionhost {
namespace {

namespace fs = platform::fs;
namespace oracle = platform::oracle;

// Output is returned exactly as sqlite3 prints it, with the closing newline, so expected values
// end in "\n". A failed run is recorded as a non-fatal failure and yields an empty string, letting
// the calling test go on.
std::string Sqlite3(const std::string& path, const std::string& statement) {
  auto out = oracle::RunCommand({"sqlite3", path, statement});
  EXPECT_TRUE(out) << statement;
  return out.value_or("");
}

// In the last check cid counts from zero, so cid=9 is the tenth column. dflt_value holds the
// default as SQL text, quotes included, which is why an empty-string default prints as two quote
// marks.
TEST_F(RuntimeStoreTest, NewFileHasEveryTableAndVersion15) {
  const auto dir = fs::Lstat(dir_.Join("runtime"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Perm(), 0700u);
  const auto file = fs::Lstat(path_);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->IsRegular());
  EXPECT_EQ(file->Perm(), 0600u);
  ASSERT_TRUE(store_->Close());
  store_.reset();

  EXPECT_EQ(Sqlite3(path_, "SELECT value FROM runtime_metadata WHERE key='schema_version'"),
            "15\n");
  EXPECT_EQ(Sqlite3(path_, "SELECT count(*) FROM sqlite_master WHERE type='table'"), "21\n");
  // SQLite stores a null sql for the indexes it makes itself for PRIMARY KEY and UNIQUE
  // constraints. Filtering on it leaves the indexes declared by a CREATE INDEX statement.
  EXPECT_EQ(Sqlite3(path_,
                    "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                    "WHERE type='index' AND sql IS NOT NULL ORDER BY name)"),
            "runtime_one_active,runtime_one_open_transition,runtime_one_pending\n");
  // Every table but the transitions is declared WITHOUT ROWID.
  EXPECT_EQ(Sqlite3(path_,
                    "SELECT group_concat(name, ',') FROM sqlite_master WHERE type='table' "
                    "AND sql NOT LIKE '%WITHOUT ROWID'"),
            "runtime_transitions\n");
  // Write-ahead mode is recorded in the database file, so another process still reports it after
  // the store has closed.
  EXPECT_EQ(Sqlite3(path_, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(Sqlite3(path_, "PRAGMA integrity_check"), "ok\n");
  // The speed column came from the column upgrade, after the others.
  EXPECT_EQ(Sqlite3(path_,
                    "SELECT name || ':' || dflt_value FROM pragma_table_info("
                    "'runtime_dispatch_selections') WHERE cid=9"),
            "speed:''\n");
}

// Opening a file already at the current version must be a no-op for both rows and schema text. The
// row written by Ensure makes the data half of that comparison meaningful.
TEST_F(RuntimeStoreTest, ReopeningChangesNothingAndOwnershipHolds) {
  ASSERT_TRUE(store_->VerifyDatabaseOwnership(kCtx));
  ASSERT_TRUE(store_->Ensure(kCtx, "s1", "codex", "op1"));
  const std::string before = Snapshot();
  const std::string schema_before = Sqlite3(path_, "SELECT sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(store_->Close());
  store_.reset();
  auto again = OpenRuntimeStore(kCtx, path_, {"codex"}, clock_.Fn());
  ASSERT_TRUE(again) << again.error().Message();
  // store_ is already reset here, so Snapshot() has to work without it.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Sqlite3(path_, "SELECT sql FROM sqlite_master ORDER BY name"), schema_before);
  EXPECT_TRUE((*again)->VerifyDatabaseOwnership(kCtx));
}

// Verification looks at the schema as it is at the time of the call: the same open store refuses,
// accepts again once the extra table is gone, then refuses for another reason. A wrong set of
// tables and a wrong set of columns are separate errors, and callers can tell them apart.
TEST_F(RuntimeStoreTest, OwnershipRefusesAnExtraTableOrAMissingColumn) {
  Exec("CREATE TABLE extra (x)");
  auto extra = store_->VerifyDatabaseOwnership(kCtx);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(errors::Is(extra.error(), sqliteownership::kErrInventoryMismatch));
  Exec("DROP TABLE extra");
  ASSERT_TRUE(store_->VerifyDatabaseOwnership(kCtx));
  Exec("ALTER TABLE runtime_dispatch_selections DROP COLUMN speed");
  auto missing = store_->VerifyDatabaseOwnership(kCtx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sqliteownership::kErrColumnsMismatch));
}

// The result is the prefix, unhashed, followed by the hex SHA-256 of the parts joined with one
// zero byte. The separator keeps part boundaries significant: without it {"sess", "2", "1"} and
// {"sess", "21"} would both hash "sess21". No parts hash zero bytes, and two empty parts hash the
// single separator.
TEST(OpaqueTest, WorkedExampleAndEdgeParts) {
  EXPECT_EQ(Opaque("ta_", {"abc", "def"}),
            "ta_516a5e926ce20c5f4d80f00e1a01abdf14986def6588d6abeed9fce090bc660c");
  // Independent digests of the joined bytes.
  auto digest = [](const std::string& script) {
    // The argument is spliced in as Python source, so the doubled backslashes in the calls reach
    // Python as escapes and no raw zero byte has to pass through a command line. Python's \x takes
    // exactly two hex digits, so \x002 is a zero byte followed by the character 2.
    auto out =
        oracle::RunPython("import hashlib,sys\nprint(hashlib.sha256(" + script + ").hexdigest())");
    EXPECT_TRUE(out);
    return oracle::Lines(out.value_or(""))[0];
  };
  EXPECT_EQ(Opaque("", {"abc"}), digest("b'abc'"));
  EXPECT_EQ(Opaque("x_", {}), "x_" + digest("b''"));
  EXPECT_EQ(Opaque("rs_", {"sess", "2", "1"}), "rs_" + digest("b'sess\\x002\\x001'"));
  EXPECT_EQ(Opaque("p_", {"", ""}), "p_" + digest("b'\\x00'"));
}

struct PathCase {
  const char* name;
  std::string path;  // relative to the temporary directory when it begins with "@"
  // The text expected after the common "invalid session host request: " prefix.
  const char* reason;
};

// Covers three kinds of refusal: a path that is not absolute, a symbolic link among the parent
// directories, and a final component that is a link, a directory or a FIFO.
TEST(OpenRuntimeStoreTest, PathRefusals) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", dir.Join("linked").c_str()), 0);
  // The target does not exist, so a check that followed the link would see a missing file and
  // might go on to create real/elsewhere.db. Refusal therefore depends on examining the link
  // itself, and the last expectation looks for that target.
  ASSERT_EQ(::symlink("elsewhere.db", dir.Join("real/leaf-link.db").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join("real/leaf-dir.db").c_str(), 0700), 0);
  // Opening a FIFO for reading or writing alone normally blocks until the other end is opened, so
  // this leaf has to be recognised without such an open or the test would hang.
  ASSERT_EQ(::mkfifo(dir.Join("real/leaf-fifo.db").c_str(), 0600), 0);
  const std::vector<PathCase> cases{
      {"empty", "", "runtime store path must be absolute"},
      {"blanks", "   ", "runtime store path must be absolute"},
      {"relative", "runtime/session-runtime.db", "runtime store path must be absolute"},
      {"blank before slash", " /tmp/x.db", "runtime store path must be absolute"},
      {"linked parent", "@linked/session-runtime.db", "runtime store path contains indirection"},
      {"linked leaf", "@real/leaf-link.db", "runtime store leaf is unsafe"},
      {"directory leaf", "@real/leaf-dir.db", "runtime store leaf is unsafe"},
      {"fifo leaf", "@real/leaf-fifo.db", "runtime store leaf is unsafe"},
  };
  for (const PathCase& c : cases) {
    // "@real/leaf-dir.db" becomes real/leaf-dir.db under the temporary directory. Other paths are
    // passed unchanged, including the one with a leading blank, which would count as absolute if
    // the store trimmed it.
    const std::string path = c.path.starts_with('@') ? dir.Join(c.path.substr(1)) : c.path;
    auto got = OpenRuntimeStore(kCtx, path, {"codex"});
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), kErrInvalidRequest)) << c.name;
    EXPECT_EQ(got.error().Message(), std::string("invalid session host request: ") + c.reason)
        << c.name;
  }
  // Nothing was created through the link.
  EXPECT_TRUE(fs::IsNotExist(fs::Lstat(dir.Join("real/session-runtime.db")).error()));
  EXPECT_TRUE(fs::IsNotExist(fs::Lstat(dir.Join("real/elsewhere.db")).error()));
}

// A host id may not contain upper-case letters or a hyphen, start with a digit, be empty or exceed
// 64 characters. The 65-character case puts a valid host first, so checking the first entry alone
// would not be enough. An empty list has its own message.
TEST(OpenRuntimeStoreTest, HostRefusals) {
  testutil::TempDir dir;
  const std::vector<std::pair<std::vector<std::string>, const char*>> cases{
      {{"Codex"}, "invalid host id"},
      {{"1codex"}, "invalid host id"},
      {{"claude-code"}, "invalid host id"},
      {{"codex", std::string(65, 'a')}, "invalid host id"},
      {{""}, "invalid host id"},
      {{}, "at least one host is required"},
  };
  for (const auto& [hosts, reason] : cases) {
    auto got = OpenRuntimeStore(kCtx, dir.Join("s.db"), hosts);
    ASSERT_FALSE(got) << reason;
    EXPECT_TRUE(errors::Is(got.error(), kErrInvalidRequest));
    EXPECT_EQ(got.error().Message(), std::string("invalid session host request: ") + reason);
  }
  // This must come before the accepted open below, which uses the same path and creates the file.
  // It shows that hosts are checked before anything is put on disk.
  EXPECT_TRUE(fs::IsNotExist(fs::Lstat(dir.Join("s.db")).error()));
  // Exactly 64 characters is the longest id accepted, and naming a host twice is not an error.
  auto ok = OpenRuntimeStore(kCtx, dir.Join("s.db"), {std::string(64, 'a'), "codex", "codex"});
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST(OpenRuntimeStoreTest, AWiderExistingFileIsNarrowed) {
  testutil::TempDir dir;
  const std::string path = dir.Join("s.db");
  {
    auto made = fs::CreateExclusive(path, 0644);
    ASSERT_TRUE(made);
  }
  // The creation mode is reduced by the process umask. Under a umask of 077 the file would already
  // be 0600 and the test would prove nothing, so the wider mode is set explicitly.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto store = OpenRuntimeStore(kCtx, path, {"codex"});
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(fs::Lstat(path)->Perm(), 0600u);
  // A write is needed for the -wal file to exist. The store also stays open until the check,
  // because SQLite normally removes that file when the last connection closes.
  ASSERT_TRUE((*store)->Ensure(kCtx, "s", "codex", "op"));
  // The write-ahead log takes the mode of the database file.
  EXPECT_EQ(fs::Lstat(path + "-wal")->Perm(), 0600u);
}

// A file at an older version: the version row set, two sessions (one already fenced) and an
// admission; below version 8 without the columns those upgrades add. The selection columns are
// dropped at every version: every open adds them back.
void MakeOlderFile(const std::string& path, int version) {
  {
    // Starting from a store made by the current code avoids keeping a copy of each old schema. The
    // scope releases the store before the raw connection edits the file. ASSERT macros need a
    // function returning void, and on failure they leave this helper, not the calling test.
    auto store = OpenRuntimeStore(kCtx, path, {"codex"});
    ASSERT_TRUE(store) << store.error().Message();
  }
  sql::Db raw = RawDb(path);
  // Session s-a is at generation 3 and has no fence; s-b is at generation 5 with a fence at 2. The
  // differing numbers show whether an upgrade overwrote the existing fence, since it would then
  // read 5.
  std::vector<std::string> statements{
      "ALTER TABLE runtime_dispatch_selections DROP COLUMN speed",
      "ALTER TABLE runtime_dispatch_selections DROP COLUMN context_window_tokens",
      "INSERT INTO runtime_sessions VALUES('s-a', 3, 2, 1), ('s-b', 5, 2, 1)",
      "INSERT INTO runtime_legacy_identity_fences VALUES('s-b', 2)",
  };
  // The order matters: the columns go first, and the admission is then inserted without them, so
  // the upgrade has to supply their values for an existing row.
  if (version <= 7) {
    statements.insert(
        statements.end(),
        {
            "ALTER TABLE runtime_turn_admissions DROP COLUMN request_fingerprint",
            "ALTER TABLE runtime_turn_admissions DROP COLUMN dispatch_state",
            "ALTER TABLE runtime_handoffs DROP COLUMN payload_json",
            "ALTER TABLE runtime_transitions DROP COLUMN request_fingerprint",
            "INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
            "ordinal, generation, host_id, transition_id, admitted_at_ms) "
            "VALUES('s-a', 'ta_x', 'k', 1, 3, 'codex', NULL, 7)",
        });
  } else {
    // Both values differ from the defaults the upgrade gives, 'f' against '0' and 'prepared'
    // against 'dispatching', so a rewritten row would be noticed.
    statements.push_back(
        "INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
        "request_fingerprint, ordinal, generation, host_id, transition_id, dispatch_state, "
        "admitted_at_ms) VALUES('s-a', 'ta_x', 'k', '" +
        std::string(64, 'f') + "', 1, 3, 'codex', NULL, 'prepared', 7)");
  }
  for (const std::string& statement : statements) {
    auto done = raw.With(platform::sync::Background()).Exec(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().Message();
  }
  ASSERT_TRUE(raw.With(platform::sync::Background())
                  .Exec("UPDATE runtime_metadata SET value=? WHERE key='schema_version'",
                        {sql::Param(std::to_string(version))}));
  ASSERT_TRUE(raw.Close());
}

TEST(RuntimeSchemaUpgradeTest, EveryOlderVersionReaches15) {
  for (int v = 1; v <= 14; ++v) {
    SCOPED_TRACE("version " + std::to_string(v));
    testutil::TempDir dir;
    const std::string path = dir.Join("s.db");
    MakeOlderFile(path, v);
    auto store = OpenRuntimeStore(kCtx, path, {"codex"});
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ(Sqlite3(path, "SELECT value FROM runtime_metadata WHERE key='schema_version'"),
              "15\n");
    // The selection columns come back on every open, whatever the version.
    EXPECT_EQ(Sqlite3(path,
                      "SELECT group_concat(name, ',') FROM pragma_table_info("
                      "'runtime_dispatch_selections') WHERE cid>=8"),
              "context_window_tokens,speed\n");
    // SQLite appends added columns at the end, so the order tells whether the upgrade ran. Up to
    // version 7 the table is left with eight columns, admitted_at_ms last at cid 7, and the two
    // restored ones follow at 8 and 9. From version 8 cid 7 is still transition_id. ifnull prints
    // "-" for a column without a default, which group_concat would otherwise skip.
    const std::string admission_columns =
        Sqlite3(path,
                "SELECT group_concat(name || '=' || ifnull(dflt_value, '-'), ',') FROM "
                "pragma_table_info('runtime_turn_admissions') WHERE cid>=7");
    const std::string fences =
        Sqlite3(path,
                "SELECT group_concat(session_id || ':' || generation, ',') FROM "
                "(SELECT * FROM runtime_legacy_identity_fences ORDER BY session_id)");
    if (v <= 7) {
      EXPECT_EQ(admission_columns, "admitted_at_ms=-,request_fingerprint='" + std::string(64, '0') +
                                       "',dispatch_state='dispatching'\n");
      // The admission was inserted before these columns came back, so it reads their defaults.
      EXPECT_EQ(Sqlite3(path,
                        "SELECT request_fingerprint || '|' || dispatch_state FROM "
                        "runtime_turn_admissions"),
                std::string(64, '0') + "|dispatching\n");
      EXPECT_EQ(Sqlite3(path,
                        "SELECT name || '=' || dflt_value FROM pragma_table_info("
                        "'runtime_handoffs') WHERE name='payload_json'"),
                "payload_json='{}'\n");
      // Counting from zero, cid 24 is the twenty-fifth column: the restored column sits after the
      // 24 that remained.
      EXPECT_EQ(Sqlite3(path,
                        "SELECT cid FROM pragma_table_info('runtime_transitions') "
                        "WHERE name='request_fingerprint'"),
                "24\n");
    } else {
      // Nothing is added: the columns stay where they were and keep their values.
      EXPECT_EQ(admission_columns,
                "transition_id=-,dispatch_state='dispatching',admitted_at_ms=-\n");
      EXPECT_EQ(Sqlite3(path,
                        "SELECT request_fingerprint || '|' || dispatch_state FROM "
                        "runtime_turn_admissions"),
                std::string(64, 'f') + "|prepared\n");
    }
    // Ownership has to hold for both column orders checked above, so it cannot depend on a
    // column's position.
    EXPECT_TRUE((*store)->VerifyDatabaseOwnership(kCtx));
    // Versions 1 to 6 fence every session at its generation; a fence already there stays.
    EXPECT_EQ(fences, v <= 6 ? "s-a:3,s-b:2\n" : "s-b:2\n");
  }
}

// Refusal must come before any change. Files from MakeOlderFile lack the selection columns that an
// open adds back, so even an upgrade that started and then gave up would alter the dump.
TEST(RuntimeSchemaUpgradeTest, RefusedFilesStayAsTheyWere) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // run on a fresh store file
    // Selects the expected error: predecessor state when true, unsupported schema when false.
    bool predecessor;
  };
  // The version text must be in plain form: "07" and " 7" are refused although a lenient parser
  // would read both as 7. The value with a double quote also exercises quoting in the message. The
  // predecessor tables are added to a file whose version would otherwise be accepted, so their
  // presence alone causes the refusal. Dropping runtime_metadata leaves the other tables behind,
  // and such a file is not taken for a new one.
  const std::vector<Case> cases{
      {"version 16", {"UPDATE runtime_metadata SET value='16' WHERE key='schema_version'"}, false},
      {"version 0", {"UPDATE runtime_metadata SET value='0' WHERE key='schema_version'"}, false},
      {"leading zero",
       {"UPDATE runtime_metadata SET value='07' WHERE key='schema_version'"},
       false},
      {"blank", {"UPDATE runtime_metadata SET value=' 7' WHERE key='schema_version'"}, false},
      {"not a number",
       {"UPDATE runtime_metadata SET value='abc\"' WHERE key='schema_version'"},
       false},
      {"predecessor sessions", {"CREATE TABLE runtime_segment_sessions (x)"}, true},
      {"predecessor admissions", {"CREATE TABLE runtime_segment_turn_admissions (x)"}, true},
      {"segments without metadata", {"DROP TABLE runtime_metadata"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.Join("s.db");
    // Version 12 upgrades normally, so whatever is refused below is due to the setup statements.
    MakeOlderFile(path, 12);
    {
      sql::Db raw = RawDb(path);
      for (const std::string& statement : c.setup)
        ASSERT_TRUE(raw.With(platform::sync::Background()).Exec(statement));
      ASSERT_TRUE(raw.Close());
    }
    const std::string before = Sqlite3(path, ".dump");
    auto store = OpenRuntimeStore(kCtx, path, {"codex"});
    ASSERT_FALSE(store);
    if (c.predecessor) {
      EXPECT_TRUE(errors::Is(store.error(), kErrPredecessorRuntimeState));
      EXPECT_EQ(store.error().Message(), "Python runtime segment state requires explicit import");
    } else {
      EXPECT_TRUE(errors::Is(store.error(), kErrUnsupportedSchema));
      auto value = Sqlite3(path, "SELECT value FROM runtime_metadata WHERE key='schema_version'");
      // Drops the newline sqlite3 prints, so the value matches what the store read and quoted.
      value.pop_back();
      EXPECT_EQ(store.error().Message(),
                "unsupported runtime store schema " + errors::Quote(value));
    }
    EXPECT_EQ(Sqlite3(path, ".dump"), before);
  }
}

// Session s1 is created while the clock still works, so admitting and activating have an existing
// session at generation 1 to name and the clock is what stops them. s2 and s3 are new, so those
// calls would have to create something.
TEST_F(RuntimeStoreTest, ZeroClockRefusesEveryWriteBeforeTheFile) {
  ASSERT_TRUE(store_->Ensure(kCtx, "s1", "codex", "op"));
  const std::string before = Snapshot();
  // The store is already open, so it must ask the clock again for later writes instead of keeping
  // an earlier reading.
  clock_.Set(0);
  auto ensure = store_->Ensure(kCtx, "s2", "codex", "op");
  ASSERT_FALSE(ensure);
  EXPECT_TRUE(errors::Is(ensure.error(), kErrZeroClock));
  EXPECT_EQ(ensure.error().Message(), "runtime store clock returned zero");
  auto begin = store_->BeginTurnPreparation(kCtx, {.session_id = "s3",
                                                   .host_id = "codex",
                                                   .idempotency_key = "k1",
                                                   .request_fingerprint = kFingerprintA,
                                                   .owner_id = "o1",
                                                   .continuity_fence_id = ""});
  ASSERT_FALSE(begin);
  EXPECT_TRUE(errors::Is(begin.error(), kErrZeroClock));
  auto admit = store_->AdmitTurn(kCtx, {.continuity_fence_id = "",
                                        .session_id = "s1",
                                        .expected_generation = 1,
                                        .host_id = "codex",
                                        .ordinal = 1,
                                        .idempotency_key = "k1",
                                        .bootstrap_transition_id = "",
                                        .request_fingerprint = kFingerprintA});
  ASSERT_FALSE(admit);
  EXPECT_TRUE(errors::Is(admit.error(), kErrZeroClock));
  auto activate = store_->Activate(kCtx, {.session_id = "s1",
                                          .ordinal = 1,
                                          .expected_generation = 1,
                                          .operation_id = "op",
                                          .provider_handle = "acph_x"});
  // The && keeps error() from being called on a result that holds a value.
  EXPECT_TRUE(!activate && errors::Is(activate.error(), kErrZeroClock));
  EXPECT_TRUE(errors::Is(store_->RecoverTurnPreparations(kCtx).error(), kErrZeroClock));
  EXPECT_EQ(Snapshot(), before);
}

// After Close the object can still be called, and valid arguments get the database layer's closed
// error, not an invalid-request one.
TEST(OpenRuntimeStoreTest, ClosedStoreRefusesWork) {
  testutil::TempDir dir;
  auto store = OpenRuntimeStore(kCtx, dir.Join("s.db"), {"codex"});
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Close());
  auto got = (*store)->Ensure(kCtx, "s", "codex", "op");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), sql::kErrClosed));
}

}  // namespace
}  // namespace darovidiz::sessionhost
