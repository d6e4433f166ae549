/*
 * Drives the journal through its own interface and then examines the same SQLite file over a raw
 * connection, so that schema, version row and file modes are checked as they stand on disk. The
 * fixture's tests begin with journal_ open at path_; to have the file opened afresh they close and
 * reset journal_, alter or remove the file, and call Reopen or Journal::New. The plain tests build
 * their own files in a temporary directory and look at how opening refuses them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs/file.h"
#include "sessionjournal/sessionjournal.h"
#include "sessionjournal/sessionjournal_testing.h"

namespace darovidiz::sessionjournal {
namespace {

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits: a regular file stored as 0100600 compares equal to 0600. When lstat fails
// the expectation is recorded and the zeroed struct gives 0.
uint32_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> Tables(platform::sql::Db& db) {
  // The query sorts the names, so callers can compare with a literal list whatever the order of
  // creation. In LIKE the underscore matches any one character, which leaves out SQLite's own
  // tables.
  auto rows = db.With(platform::sync::Background())
                  .Query(
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                      "'sqlite_%' ORDER BY "
                      "name");
  std::vector<std::string> out;
  EXPECT_TRUE(rows.has_value());
  while (rows && rows->Next().value_or(false)) out.push_back(rows->Text(0).value());
  return out;
}

std::vector<std::string> Columns(platform::sql::Db& db, const std::string& table) {
  // The table name is pasted into the statement, so it must not contain a single quote. An unknown
  // table gives no rows and so an empty list, as a failed query does.
  auto rows = db.With(platform::sync::Background())
                  .Query("SELECT name FROM pragma_table_info('" + table + "') ORDER BY name");
  std::vector<std::string> out;
  while (rows && rows->Next().value_or(false)) out.push_back(rows->Text(0).value());
  return out;
}

TEST_F(JournalTest, NewFileHasTheCurrentSchemaAndPrivateModes) {
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode(dir_.Join("state")), 0700u);
  ASSERT_TRUE(journal_->VerifyDatabaseOwnership(ctx_).has_value());
  // Closed and dropped before the raw connection opens, so the queries below read what the journal
  // left in the file.
  ASSERT_TRUE(journal_->Close().has_value());
  journal_.reset();
  platform::sql::Db db = RawDB(path_);
  EXPECT_EQ(QueryText(db,
                      "SELECT value FROM session_turn_journal_metadata WHERE key = "
                      "'schema_version'"),
            "6");
  EXPECT_EQ(Tables(db),
            (std::vector<std::string>{"session_turn_expired_identities", "session_turn_journal",
                                      "session_turn_journal_metadata", "session_turn_progress",
                                      "session_turn_public_events"}));
  EXPECT_EQ(QueryInt(db,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                     "'session_turn_journal_retention'"),
            1);
  // The pattern has its wildcard only in front, so a table counts here unless its SQL ends in
  // WITHOUT ROWID; zero means that all the journal's tables do.
  EXPECT_EQ(QueryInt(db,
                     "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'session_turn%' "
                     "AND type = 'table' AND sql NOT LIKE '%WITHOUT ROWID'"),
            0);
  // WAL mode is recorded in the database file, so it outlasts the connection that set it.
  EXPECT_EQ(QueryText(db, "PRAGMA journal_mode"), "wal");
  (void)db.Close();

  // An existing file with wider permissions is narrowed; opening again changes nothing.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  Reopen();
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_TRUE(journal_->VerifyDatabaseOwnership(ctx_).has_value());
}

TEST_F(JournalTest, DefaultsForZeroOrNegativeOptions) {
  // Negative and zero values both have to give the defaults. The retention expected below is 30
  // days: 30 * 86,400,000 ms = 2,592,000,000 ms.
  Reopen(Options{.busy_timeout = std::chrono::nanoseconds(-1),
                 .max_records = -5,
                 .retention = std::chrono::milliseconds(0),
                 .max_public_events = 0});
  EXPECT_EQ(journal_->max_records(), 1024);
  EXPECT_EQ(journal_->max_public_events(), 256);
  EXPECT_EQ(journal_->retention(), std::chrono::milliseconds(2'592'000'000LL));
}

TEST(JournalOpen, RefusesPathsBeforeTouchingTheDisk) {
  testutil::TempDir dir;
  struct Case {
    std::string path;
    std::string want;
  };
  ASSERT_EQ(::mkdir(dir.Join("adir").c_str(), 0700), 0);
  // A symbolic link may be made before its target exists. The target is created next as a regular
  // file, so link.db is refused for being a link and not for dangling.
  ASSERT_EQ(::symlink(dir.Join("target.db").c_str(), dir.Join("link.db").c_str()), 0);
  {
    auto f = platform::fs::CreateExclusive(dir.Join("target.db"), 0600);
    ASSERT_TRUE(f);
  }
  ASSERT_EQ(::mkdir(dir.Join("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("linked").c_str()), 0);
  // The absolute-path cases show that blanks are not trimmed: a leading space before an otherwise
  // good path makes it relative. The last two paths reach the directory "real" through the link
  // "linked", once directly and once with a further directory that does not exist yet.
  const std::vector<Case> cases = {
      {"", "session journal path must be absolute"},
      {"   ", "session journal path must be absolute"},
      {"relative/session-journal.db", "session journal path must be absolute"},
      {" " + dir.Join("x.db"), "session journal path must be absolute"},
      {dir.Join("adir"), "session journal path is not a regular file"},
      {dir.Join("link.db"), "session journal path is not a regular file"},
      {dir.Join("linked/session-journal.db"), "session journal path contains parent indirection"},
      {dir.Join("linked/new/session-journal.db"),
       "session journal path contains parent indirection"},
  };
  for (const Case& c : cases) {
    auto j = Journal::New(c.path);
    ASSERT_FALSE(j.has_value()) << c.path;
    EXPECT_EQ(j.error().Message(), c.want) << c.path;
  }
  // Nothing was created for the refused paths, but the directories of step three stay.
  EXPECT_NE(::access(dir.Join("real/session-journal.db").c_str(), F_OK), 0);
  // The last case asked for linked/new, which is real/new once the link is followed. Its presence
  // shows that the directory was made before the path was refused.
  EXPECT_EQ(::access(dir.Join("real/new").c_str(), F_OK), 0);
}

TEST(JournalOpen, RefusesThePredecessorJournal) {
  testutil::TempDir dir;
  const std::string own = dir.Join("turn-journal.sqlite3");
  {
    platform::sql::Db db = RawDB(own);
    RawExec(db, "CREATE TABLE runtime_turn_journal (id TEXT)");
    (void)db.Close();
  }
  auto j = Journal::New(own);
  ASSERT_FALSE(j.has_value());
  // Identity is tested with Is here, next to the full message, while the mixed file below has to
  // return the very same error, hence SameAs.
  EXPECT_TRUE(errors::Is(j.error(), kErrPredecessorJournal));
  EXPECT_EQ(j.error().Message(),
            "Python runtime turn journal requires explicit import: source and target cannot be "
            "the same path");

  // One of the other predecessor tables passes the test and fails initialisation bare.
  const std::string mixed = dir.Join("mixed.db");
  {
    platform::sql::Db db = RawDB(mixed);
    RawExec(db, "CREATE TABLE runtime_turn_progress (id TEXT)");
    (void)db.Close();
  }
  j = Journal::New(mixed);
  ASSERT_FALSE(j.has_value());
  EXPECT_TRUE(j.error().SameAs(kErrPredecessorJournal)) << j.error().Message();
  platform::sql::Db db = RawDB(mixed);
  // The one table is the one made above, so the refused open added none of its own.
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 1);

  // A file that is not a database fails with the driver's error.
  const std::string junk = dir.Join("junk.db");
  {
    auto f = platform::fs::CreateExclusive(junk, 0600);
    ASSERT_TRUE(f.has_value());
    // The content matters: SQLite takes an empty file for a new database, but rejects one whose
    // first bytes are not its header.
    ASSERT_TRUE(f->WriteAll(std::string(4096, 'x')).has_value());
  }
  EXPECT_FALSE(Journal::New(junk).has_value());
}

// Shapes the current schema back into an older version's.
void Downgrade(const std::string& path, int version, bool keep_public_input = false) {
  platform::sql::Db db = RawDB(path);
  // The steps add up towards older versions. Version 1 loses the column, the table and
  // public_input; version 2 loses the table and public_input; versions 3 to 5 lose only
  // public_input, unless the caller keeps it.
  if (version <= 1) RawExec(db, "ALTER TABLE session_turn_progress DROP COLUMN execution_json");
  if (version <= 2) RawExec(db, "DROP TABLE session_turn_expired_identities");
  if (!keep_public_input) RawExec(db, "ALTER TABLE session_turn_journal DROP COLUMN public_input");
  RawExec(db, "UPDATE session_turn_journal_metadata SET value = '" + std::to_string(version) +
                  "' WHERE key = 'schema_version'");
  (void)db.Close();
}

TEST_F(JournalTest, MigratesEveryOlderVersion) {
  struct Case {
    int version;
    bool keep_public_input;
  };
  // Version 5 comes twice: the second time the file already has public_input, and migration must
  // accept the column as it is.
  const Case cases[] = {{1, false}, {2, false}, {3, false}, {4, false}, {5, false}, {5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Both rounds for version 5 use the id "turn-5", which works because the file is deleted after
    // each round.
    const Identity id = TurnIdentity("turn-" + std::to_string(c.version));
    // Stores a turn first, so the migration has to carry a real row and not just change empty
    // tables.
    Begin(id);
    ASSERT_TRUE(journal_->Close().has_value());
    journal_.reset();
    Downgrade(path_, c.version, c.keep_public_input);
    Reopen();
    EXPECT_TRUE(journal_->VerifyDatabaseOwnership(ctx_).has_value());
    auto entry = journal_->Get(ctx_, id);
    ASSERT_TRUE(entry.has_value()) << entry.error().Message();
    // A row written without the column has to read as having no public input, and likewise no
    // execution further down.
    EXPECT_FALSE(entry->public_input.has_value());
    auto progress = journal_->Progress(ctx_, id, 0);
    ASSERT_TRUE(progress.has_value()) << progress.error().Message();
    EXPECT_FALSE(progress->execution.has_value());
    platform::sql::Db db = RawDB(path_);
    EXPECT_EQ(QueryText(db, "SELECT value FROM session_turn_journal_metadata"), "6");
    (void)db.Close();
    // Delete the turn so the next round starts from a clean file.
    ASSERT_TRUE(journal_->Close().has_value());
    journal_.reset();
    // The main file must be there to delete. The results for the two side files are ignored, since
    // SQLite normally removes them when the last connection closes.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    ::unlink((path_ + "-wal").c_str());
    ::unlink((path_ + "-shm").c_str());
    Reopen();
  }
}

TEST_F(JournalTest, RefusedVersionsLeaveTheFileAlone) {
  struct Case {
    std::string version;
    std::string want;
  };
  // "7" is one above the current version. "01" shows that the value is compared as text: read as a
  // number it would be version 1, which can be migrated.
  const std::vector<Case> cases = {
      {"7", R"(unsupported session journal schema version "7")"},
      {"0", R"(unsupported session journal schema version "0")"},
      {"01", R"(unsupported session journal schema version "01")"},
      {"", R"(unsupported session journal schema version "")"},
  };
  ASSERT_TRUE(journal_->Close().has_value());
  journal_.reset();
  for (const Case& c : cases) {
    {
      platform::sql::Db db = RawDB(path_);
      RawExec(db, "UPDATE session_turn_journal_metadata SET value = '" + c.version + "'");
      (void)db.Close();
    }
    auto j = Journal::New(path_);
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().Message(), c.want);
    platform::sql::Db db = RawDB(path_);
    // The stored value has to survive the refused open exactly, so a refusal neither rewrites nor
    // upgrades the row.
    EXPECT_EQ(QueryText(db, "SELECT value FROM session_turn_journal_metadata"), c.version);
    (void)db.Close();
  }
}

TEST_F(JournalTest, FailedMigrationKeepsTheOldVersion) {
  ASSERT_TRUE(journal_->Close().has_value());
  journal_.reset();
  // A version-2 file that already holds the expired-identities table cannot create it.
  Downgrade(path_, 3);
  {
    platform::sql::Db db = RawDB(path_);
    // Downgrading to 3 left the expired-identities table in place and removed public_input.
    // Relabelled as 2, the file makes the migration create a table that is already there.
    RawExec(db, "UPDATE session_turn_journal_metadata SET value = '2'");
    (void)db.Close();
  }
  EXPECT_FALSE(Journal::New(path_).has_value());
  platform::sql::Db db = RawDB(path_);
  // The version row and the column count together show that a failed migration leaves no partial
  // result: 15 columns are what remains of 16 without public_input.
  EXPECT_EQ(QueryText(db, "SELECT value FROM session_turn_journal_metadata"), "2");
  EXPECT_EQ(Columns(db, "session_turn_journal").size(), 15u);  // public_input not added

  // A metadata table without its version row over existing tables fails too.
  RawExec(db, "DELETE FROM session_turn_journal_metadata");
  (void)db.Close();
  EXPECT_FALSE(Journal::New(path_).has_value());
}

TEST_F(JournalTest, OwnershipInventory) {
  ASSERT_TRUE(journal_->VerifyDatabaseOwnership(ctx_).has_value());
  // An extra table, an extra column and a missing column, each of which must break the match by
  // itself.
  const std::vector<std::string> changes = {
      "CREATE TABLE notes (x TEXT)",
      "ALTER TABLE session_turn_progress ADD COLUMN extra TEXT",
      "ALTER TABLE session_turn_journal DROP COLUMN public_input",
  };
  for (const std::string& change : changes) {
    ASSERT_TRUE(journal_->Close().has_value());
    journal_.reset();
    // Starts each round from a new file, so that one change cannot cause the failure expected of
    // the next.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    Reopen();
    {
      // The change is made behind the open journal's back, after its opening checks have passed,
      // so the ownership check has to read the schema as it is now.
      platform::sql::Db db = RawDB(path_);
      RawExec(db, change);
      (void)db.Close();
    }
    EXPECT_FALSE(journal_->VerifyDatabaseOwnership(ctx_).has_value()) << change;
  }
}

}  // namespace
}  // namespace darovidiz::sessionjournal
