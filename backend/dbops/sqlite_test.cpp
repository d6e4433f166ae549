/*
 * Runs checks, backups and restores on real SQLite files in temporary folders, and damages some of
 * them with the sqlite3 command line tool. Most refusals are compared by message text, several
 * also by error kind, since callers may rely on either. The restore tests first make an archive
 * with Backup and unpack it with ExtractBackupArchive, then alter the manifest or the payload so
 * that one particular check must fail. They also list the destination folder afterwards, to prove
 * that a refused restore leaves neither a stage nor a database behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dbops/dbops_testing.h"

namespace darovidiz::dbops {
namespace {

namespace oracle = platform::oracle;
namespace sql = platform::sql;
namespace stdfs = std::filesystem;

CheckOptions SQLiteAt(const std::string& path) { return CheckOptions{"sqlite", path, ""}; }

// Directory iteration has no fixed order, so the names are sorted to make the comparisons stable.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SQLiteTest, CheckReportsRevisionAndState) {
  testutil::TempDir dir;
  MakeCoreDatabase(dir.Join("head.db"));
  MakeCoreDatabase(dir.Join("old.db"), "d713c1b9a4ef");
  // A file of zero bytes is a valid, empty SQLite database, so this case must give a report and
  // not an error.
  std::ofstream(dir.Join("empty.db")).close();

  auto head = Check(kNoStop, SQLiteAt(dir.Join("head.db")));
  ASSERT_TRUE(head) << head.error().Message();
  // Compares the whole JSON text, so a renamed, reordered or added field fails here too.
  EXPECT_EQ(ReportJSON(*head),
            "{\"engine\":\"sqlite\",\"status\":\"current\",\"current_revision\":\"d6b127a8ef90\","
            "\"head_revision\":\"d6b127a8ef90\",\"schema_marker\":\"vantorel-d6b127a8ef90\","
            "\"is_current\":true,\"empty\":false,\"integrity_ok\":true,\"foreign_keys_ok\":true,"
            "\"scope\":\"core_database_only\"}");

  auto old = Check(kNoStop, SQLiteAt(dir.Join("old.db")));
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(old->status, "migration_required");
  EXPECT_FALSE(old->is_current);
  EXPECT_EQ(old->current_revision, "d713c1b9a4ef");
  EXPECT_EQ(old->schema_marker, "vantorel-d713c1b9a4ef");

  auto empty = Check(kNoStop, SQLiteAt(dir.Join("empty.db")));
  ASSERT_TRUE(empty) << empty.error().Message();
  // An empty database has no revision or marker, and the report leaves out both fields instead of
  // writing empty strings.
  EXPECT_EQ(ReportJSON(*empty),
            "{\"engine\":\"sqlite\",\"status\":\"migration_required\","
            "\"head_revision\":\"d6b127a8ef90\",\"is_current\":false,\"empty\":true,"
            "\"integrity_ok\":true,\"foreign_keys_ok\":true,\"scope\":\"core_database_only\"}");
}

TEST(SQLiteTest, CheckRefusals) {
  testutil::TempDir dir;
  MakeCoreDatabase(dir.Join("core.db"));
  // The link points to a good database, so the refusal can come only from the path check.
  stdfs::create_symlink(dir.Join("core.db"), dir.Join("link.db"));

  auto linked = Check(kNoStop, SQLiteAt(dir.Join("link.db")));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(errors::Is(linked.error(), kErrUnsafePath));
  EXPECT_EQ(linked.error().Message(),
            "SQLite database: unsafe database operation path: symlink or reparse component");

  // A memory naming a goal that does not exist (the sqlite3 tool leaves foreign keys off).
  MakeCoreDatabase(dir.Join("orphan.db"));
  ASSERT_TRUE(oracle::RunCommand({"sqlite3", dir.Join("orphan.db"), kSeedRows}));
  ASSERT_TRUE(oracle::RunCommand({"sqlite3", dir.Join("orphan.db"),
                                  "UPDATE memories SET goal_id = 'gone' WHERE id = 'mem_old'"}));
  auto orphan = Check(kNoStop, SQLiteAt(dir.Join("orphan.db")));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(errors::Is(orphan.error(), kErrIntegrity));
  // Only the start of the message is compared, because the foreign key's index depends on how the
  // table is declared.
  EXPECT_TRUE(orphan.error().Message().starts_with(
      "database backup failed integrity checks: foreign_key_check: table=memories parent=goals "
      "foreign_key="))
      << orphan.error().Message();

  // An index whose declaration no longer matches its entries.
  MakeSeededCoreDatabase(dir.Join("corrupt.db"));
  // Rewriting the schema text leaves the index entries as they were: they still hold titles, while
  // the declaration now says owner_id. The file opens normally and its migration state can be
  // read, so the fault shows up only in integrity_check.
  ASSERT_TRUE(oracle::RunCommand(
      {"sqlite3", dir.Join("corrupt.db"),
       "CREATE INDEX ix_probe ON goals (title); PRAGMA writable_schema = ON; UPDATE sqlite_master "
       "SET sql = 'CREATE INDEX ix_probe ON goals (owner_id)' WHERE name = 'ix_probe';"}));
  auto corrupt = Check(kNoStop, SQLiteAt(dir.Join("corrupt.db")));
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(errors::Is(corrupt.error(), kErrIntegrity));
  // Only the label is searched for; the words after it come from SQLite itself.
  EXPECT_NE(corrupt.error().Message().find(": integrity_check: "), std::string::npos)
      << corrupt.error().Message();
}

TEST(SQLiteTest, BackupOfALiveWALDatabaseHoldsItsCommittedRows) {
  testutil::TempDir dir;
  const std::string path = dir.Join("live.db");
  MakeCoreDatabase(path);
  // The daemon's own connection: WAL journal, still open while the backup runs.
  auto live = sql::Db::Open(sql::Dialect::kSQLite,
                            "file:" + path + "?_pragma=journal_mode(WAL)&_pragma=foreign_keys(1)");
  ASSERT_TRUE(live);
  // These rows are committed through the open connection and go to the "-wal" file first. A backup
  // that merely copied the main file could miss them.
  ASSERT_TRUE(live->With(platform::sync::Background()).Exec(kSeedRows));
  // Confirms the setup: without a WAL file the test would prove nothing about live databases.
  ASSERT_TRUE(stdfs::exists(path + "-wal"));

  auto backup = Backup(kNoStop, BackupOptions{"sqlite", path, "", dir.Join("b.zip"), nullptr});
  ASSERT_TRUE(backup) << backup.error().Message();
  auto restored =
      Restore(kNoStop, RestoreOptions{dir.Join("b.zip"), "sqlite", dir.Join("copy.db"), ""});
  ASSERT_TRUE(restored) << restored.error().Message();
  const std::string want = SQLiteRowsByTable(path);
  // Guards the comparison below, which would also pass if both sides had no rows.
  EXPECT_NE(want.find("'mem_new'"), std::string::npos);
  EXPECT_EQ(SQLiteRowsByTable(dir.Join("copy.db")), want);
  // Closed last on purpose. Closing the last connection normally moves the WAL into the main file
  // and deletes it, which would end the situation under test.
  ASSERT_TRUE(live->Close());
}

TEST(SQLiteTest, BackupWorkDirectoryMustNotHoldTheSource) {
  testutil::TempDir dir;
  MakeCoreDatabase(dir.Join("core.db"));
  // The work directory is the folder that holds the source, so the two paths overlap and the
  // backup stops before a snapshot is made.
  auto own = BackupSQLite(kNoStop, SQLiteAt(dir.Join("core.db")), dir.path());
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Message(),
            "unsafe database operation path: SQLite source and backup work paths overlap");
  stdfs::create_directory(dir.Join(".work"));
  // A subfolder next to the source is fine: neither path contains the other, even though both
  // share a parent.
  auto beside = BackupSQLite(kNoStop, SQLiteAt(dir.Join("core.db")), dir.Join(".work"));
  ASSERT_TRUE(beside) << beside.error().Message();
  ASSERT_EQ(beside->payloads.size(), 1u);
  EXPECT_EQ(beside->payloads[0].payload.path, "core.sqlite3");
  // The payload stays in the work directory after success, so its digest can be computed again
  // from disk and compared with the reported one.
  EXPECT_EQ(beside->payloads[0].payload.sha256, *SHA256File(dir.Join(".work/core.sqlite3")));
}

TEST(SQLiteTest, RestoreDestinationRefusals) {
  testutil::TempDir dir;
  MakeCoreDatabase(dir.Join("core.db"));
  ASSERT_TRUE(Backup(kNoStop,
                     BackupOptions{"sqlite", dir.Join("core.db"), "", dir.Join("b.zip"), nullptr}));
  stdfs::create_directory(dir.Join("work"));
  auto extracted = ExtractBackupArchive(kNoStop, dir.Join("b.zip"), dir.Join("work/payload"));
  ASSERT_TRUE(extracted) << extracted.error().Message();
  stdfs::create_directory(dir.Join("dest"));
  std::ofstream(dir.Join("dest/taken.db")) << "keep";
  // Only the companion exists here, not "new.db" itself, so the refusal must come from the
  // companion check.
  std::ofstream(dir.Join("dest/new.db-wal")) << "keep";

  struct Case {
    std::string path;
    std::string want;
  };
  // Each case stops at a different point: the absolute path rule, the destination's own name, then
  // its "-wal" companion. The second message carries the "SQLite restore destination" prefix from
  // the wrapped path error; the third is raised directly and has none.
  const Case cases[] = {
      {"dest/rel.db",
       "unsafe database operation path: SQLite restore destination must be absolute"},
      {dir.Join("dest/taken.db"), "SQLite restore destination: restore target already exists"},
      {dir.Join("dest/new.db"), "restore target already exists: SQLite companion already exists: " +
                                    dir.Join("dest/new.db-wal")},
  };
  for (const Case& c : cases) {
    Status got = RestoreSQLite(kNoStop, SQLiteAt(c.path), *extracted);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Nothing was staged or published.
  EXPECT_EQ(Listing(dir.Join("dest")), (std::vector<std::string>{"new.db-wal", "taken.db"}));

  // A payload that does not agree with its manifest.
  ExtractedBackup other = *extracted;
  // Only the revision and marker change. The payload still matches its digest and passes the
  // SQLite checks, so the restore gets as far as comparing the manifest with the database.
  other.manifest.revision = "c2e49a7b031d";
  other.manifest.schema_marker = "vantorel-c2e49a7b031d";
  Status mismatch = RestoreSQLite(kNoStop, SQLiteAt(dir.Join("dest/fresh.db")), other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(
      mismatch.error().Message(),
      "database backup failed integrity checks: backup manifest does not match SQLite payload");
  // By this point a stage had been written, so the unchanged listing shows that it was removed
  // again.
  EXPECT_EQ(Listing(dir.Join("dest")), (std::vector<std::string>{"new.db-wal", "taken.db"}));

  auto stage = SQLiteRestoreStage(dir.Join("dest/fresh.db"));
  ASSERT_TRUE(stage);
  EXPECT_TRUE(stage->starts_with(dir.Join("dest/.fresh.db.restore-")));
  // Sixteen random bytes written as hex give 32 characters after the fixed part.
  EXPECT_EQ(stage->size(), dir.Join("dest/.fresh.db.restore-").size() + 32);
}

// A payload whose checks fail, or whose bytes are not the ones its manifest names, is refused
// and nothing is left in the destination folder.
TEST(SQLiteTest, RestoreChecksThePayload) {
  testutil::TempDir dir;
  MakeCoreDatabase(dir.Join("core.db"));
  ASSERT_TRUE(Backup(kNoStop,
                     BackupOptions{"sqlite", dir.Join("core.db"), "", dir.Join("b.zip"), nullptr}));
  stdfs::create_directory(dir.Join("work"));
  auto extracted = ExtractBackupArchive(kNoStop, dir.Join("b.zip"), dir.Join("work/payload"));
  ASSERT_TRUE(extracted) << extracted.error().Message();
  stdfs::create_directory(dir.Join("dest"));
  // This is the path of the unpacked file, so the commands below change the very file that the
  // restore will read.
  const std::string payload = extracted->files.at("core.sqlite3");

  // Bytes other than the manifest's.
  ExtractedBackup other = *extracted;
  // The value has the length of a SHA-256 digest in hex, so it is refused for being different and
  // not for its form.
  other.manifest.payloads[0].sha256 = std::string(64, 'a');
  Status differs = RestoreSQLite(kNoStop, SQLiteAt(dir.Join("dest/a.db")), other);
  ASSERT_FALSE(differs);
  EXPECT_TRUE(errors::Is(differs.error(), kErrIntegrity));
  EXPECT_EQ(differs.error().Message(),
            "database backup failed integrity checks: staged SQLite copy differs from backup");

  // A memory naming a goal that does not exist, its digest matching the manifest.
  ASSERT_TRUE(oracle::RunCommand({"sqlite3", payload, kSeedRows}));
  // The tool does not enforce foreign keys by default, so it accepts the reference to a missing
  // goal.
  ASSERT_TRUE(oracle::RunCommand(
      {"sqlite3", payload, "UPDATE memories SET goal_id = 'gone' WHERE id = 'mem_old'"}));
  ExtractedBackup orphan = *extracted;
  // Digest and size are taken again after the edit. With the old values the restore would stop at
  // the digest comparison and never reach the foreign key check.
  orphan.manifest.payloads[0].sha256 = *SHA256File(payload);
  orphan.manifest.payloads[0].size = static_cast<int64_t>(stdfs::file_size(payload));
  Status refused = RestoreSQLite(kNoStop, SQLiteAt(dir.Join("dest/b.db")), orphan);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrIntegrity));
  // The integrity prefix appears twice because the failed check already carries it, and the
  // restore puts that whole message into a refusal of the same kind.
  EXPECT_TRUE(refused.error().Message().starts_with(
      "database backup failed integrity checks: backup SQLite validation: database backup failed "
      "integrity checks: foreign_key_check: table=memories parent=goals"))
      << refused.error().Message();
  // Both restores had staged a copy before they were refused, so an empty folder proves the
  // cleanup as well as the missing publish.
  EXPECT_EQ(Listing(dir.Join("dest")), std::vector<std::string>{});
}

}  // namespace
}  // namespace darovidiz::dbops
