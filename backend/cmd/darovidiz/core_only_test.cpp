/*
 * Runs the Core database opening and `db upgrade` against real files in a temporary state home,
 * and the path checks against files of several kinds. Results are read back with the sqlite3
 * command and Python rather than through the store under test, so a fault in the store cannot hide
 * itself. The refusal tests also look at the disk afterwards, since an opening that fails must
 * leave nothing behind. Tests that open a service reset it before they call close.
 */
#include "cmd/darovidiz/core_only.h"
#include "cmd/darovidiz/core_only_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "migrations/migrations.h"
#include "platform/oracle/oracle.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"
#include "statepaths/statepaths.h"
#include "statepaths/testing_state.h"
#include "store/sqlite/sqlite.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace oracle = platform::oracle;
namespace stdfs = std::filesystem;

// The revision a fully migrated database must report; it has to follow the newest migration.
constexpr char kHeadRevision[] = "d6b127a8ef90";

// Runs the sql in a separate sqlite3 process. A failed command gives a text no expectation equals,
// so it shows up as a mismatch. The tool ends its output with a newline, hence the "\n" in the
// expected values.
std::string Sqlite(const std::string& db, const std::string& sql) {
  return oracle::RunCommand({"sqlite3", db, sql}).value_or("<sqlite3 failed>");
}

using CoreOnlyTest = testing::CoreOnlyTest;

// Starts with no database, so one upgrade has to create the directories, the file, the schema and
// the ownership record, and write no warning.
TEST_F(CoreOnlyTest, UpgradeCreatesTheCoreDatabaseUnderTheStateHome) {
  ASSERT_TRUE(Upgrade());
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Sqlite(paths_.core_database, "SELECT version_num FROM alembic_version"),
            std::string(kHeadRevision) + "\n");
  EXPECT_EQ(Sqlite(paths_.core_database,
                   "SELECT count(*) FROM schema_metadata WHERE name = "
                   "'vantorel'"),
            "1\n");
  // The store was closed: the last connection took the write-ahead log with it.
  EXPECT_FALSE(stdfs::exists(paths_.core_database + "-wal"));
  // The state directories are private and the database is recorded as owned.
  EXPECT_EQ(statepaths::PermOf(home_), 0700u);
  EXPECT_EQ(statepaths::PermOf(paths_.workspace_dir), 0700u);
  // Python parses the marker on its own and sorts the owned files, so the expectation does not
  // depend on their order in the JSON. The write-ahead log and shared-memory names are recorded
  // although the log is gone after the close.
  auto owned = oracle::RunPython(
      "import json, sys\n"
      "m = json.load(open(sys.argv[1]))\n"
      "print(m['format'], m['product_id'], m['kind'], ' '.join(sorted(m['owned_files'])))\n",
      {Marker()});
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned,
            "vantorel.user-data.v1 com.vantorel.desktop backend-state vantorel.db vantorel.db-shm "
            "vantorel.db-wal\n");
}

// Walks one database through three openings: refused while it is old and migrate is off, migrated
// by the upgrade, then accepted as current with migrate still off.
TEST_F(CoreOnlyTest, UpgradeMigratesAnOlderDatabaseForward) {
  ASSERT_TRUE(statepaths::Ensure(paths_));
  {
    // Builds the older database directly through the migrations. The block closes this connection
    // before the code under test opens the same file.
    auto db = platform::sql::Db::Open(
        platform::sql::Dialect::kSQLite,
        "file:" + paths_.core_database +
            "?_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)&_txlock=immediate");
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(migrations::MigrateTo(platform::sync::Background(), *db,
                                      platform::sql::Dialect::kSQLite, "0cba9fd71e16"));
    ASSERT_TRUE(db->Close());
  }
  // Opened without the migrate flag, an existing older database is refused as it is.
  auto plain = OpenCoreOnly(platform::sync::Background(), getenv_, false, ConfigFor(root_), err_);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(errors::Is(plain.error(), migrations::kErrMigrationRequired))
      << plain.error().Message();
  // The refusal must not have moved the revision.
  EXPECT_EQ(Sqlite(paths_.core_database, "SELECT version_num FROM alembic_version"),
            "0cba9fd71e16\n");

  ASSERT_TRUE(Upgrade());
  EXPECT_EQ(Sqlite(paths_.core_database, "SELECT version_num FROM alembic_version"),
            std::string(kHeadRevision) + "\n");
  // The daemon's own opening accepts the result as current without migrating.
  auto opened = store::sqlite::OpenCoreDatabase(paths_, false);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_TRUE((*opened)->Close());
}

// An upgrade of a current database must be a no-op: the same content, the same marker text, and
// the same inode, which shows that the file was not replaced by a copy.
TEST_F(CoreOnlyTest, SecondUpgradeChangesNothing) {
  ASSERT_TRUE(Upgrade());
  const std::string dump = Sqlite(paths_.core_database, ".dump");
  const uint64_t inode = statepaths::InodeOf(paths_.core_database);
  const std::string marker = statepaths::ReadText(Marker());
  ASSERT_TRUE(Upgrade());
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Sqlite(paths_.core_database, ".dump"), dump);
  EXPECT_EQ(statepaths::InodeOf(paths_.core_database), inode);
  EXPECT_EQ(statepaths::ReadText(Marker()), marker);
}

// Each case puts something other than a regular file where the database belongs. The upgrade must
// fail on the leaf check, before the store could open or create anything through it.
TEST_F(CoreOnlyTest, UnsafeDatabaseLeafIsRefusedAndLeftAlone) {
  struct Case {
    const char* label;
    std::function<void(const std::string& db, const std::string& elsewhere)> make;
  } cases[] = {
      {"directory", [](const std::string& db, const std::string&) { stdfs::create_directory(db); }},
      {"link to a regular file",
       [](const std::string& db, const std::string& elsewhere) {
         statepaths::WriteText(elsewhere, "");
         stdfs::create_symlink(elsewhere, db);
       }},
      {"link to nothing",
       [](const std::string& db, const std::string& elsewhere) {
         // The target does not exist here: an open that followed the link would create it, which
         // the size check at the end of the loop detects.
         stdfs::create_symlink(elsewhere, db);
       }},
      {"link to a directory",
       [](const std::string& db, const std::string& elsewhere) {
         stdfs::create_directory(elsewhere);
         stdfs::create_directory_symlink(elsewhere, db);
       }},
      {"named pipe",
       [](const std::string& db, const std::string&) { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cases share the same two paths, so both are cleared first. Ensure then rebuilds the
    // directories, because the leaf needs its parent.
    stdfs::remove_all(home_);
    stdfs::remove_all(tmp_.Join("elsewhere"));
    ASSERT_TRUE(statepaths::Ensure(paths_));
    c.make(paths_.core_database, tmp_.Join("elsewhere"));
    Status st = Upgrade();
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), kErrDatabaseLeafUnsafe)) << st.error().Message();
    EXPECT_EQ(st.error().Message(), "database leaf is unsafe");
    // Nothing was created through the leaf.
    std::error_code ec;
    // Holds when the target is absent, a directory or still an empty file; only a regular file
    // with content means that something wrote through the link.
    EXPECT_FALSE(stdfs::is_regular_file(tmp_.Join("elsewhere"), ec) &&
                 stdfs::file_size(tmp_.Join("elsewhere"), ec) > 0);
  }
}

// Here the state directories themselves are unacceptable, so the failure comes before the database
// leaf is looked at.
TEST_F(CoreOnlyTest, RefusedStateHomeOpensNothing) {
  struct Case {
    const char* label;
    std::function<void()> make;
    const char* error;  // the error holds this text
  } cases[] = {
      {"relative home", [this] { vantorel_home_ = "rel/home"; },
       "VANTOREL_HOME must be an absolute path"},
      {"home is a link",
       [this] {
         stdfs::create_directories(tmp_.Join("real-home"));
         stdfs::create_directory_symlink(tmp_.Join("real-home"), home_);
       },
       ""},
      {"workspaces is a file",
       [this] {
         stdfs::create_directories(home_);
         statepaths::WriteText(home_ + "/workspaces", "");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes the relative home of the first case, which would otherwise make the later ones fail
    // for the wrong reason.
    vantorel_home_.reset();
    stdfs::remove_all(home_);
    stdfs::remove_all(tmp_.Join("real-home"));
    c.make();
    Status st = Upgrade();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    EXPECT_FALSE(stdfs::exists(paths_.core_database));
    // For the linked home, nothing may have been created in the directory behind the link either.
    EXPECT_FALSE(stdfs::exists(tmp_.Join("real-home/workspaces")));
  }
}

// A missing file turns migration on by itself, so migrate=false still ends at the newest revision.
// The ping shows that the returned service has a working store.
TEST_F(CoreOnlyTest, WithoutMigrateAMissingFileIsStillMigrated) {
  auto core = OpenCoreOnly(platform::sync::Background(), getenv_, false, ConfigFor(root_), err_);
  ASSERT_TRUE(core) << core.error().Message();
  EXPECT_TRUE(core->service->repository().Ping(platform::sync::Background()));
  core->service.reset();
  ASSERT_TRUE(core->close());
  EXPECT_EQ(Sqlite(paths_.core_database, "SELECT version_num FROM alembic_version"),
            std::string(kHeadRevision) + "\n");
}

// The counterpart of the missing file: an empty file counts as present, so migration stays off and
// the open fails. The file was there before, so the cleanup of a failed open does not apply to it,
// and it still holds no tables.
TEST_F(CoreOnlyTest, WithoutMigrateAnExistingEmptyFileIsNotMigrated) {
  ASSERT_TRUE(statepaths::Ensure(paths_));
  statepaths::WriteText(paths_.core_database, "");
  auto core = OpenCoreOnly(platform::sync::Background(), getenv_, false, ConfigFor(root_), err_);
  ASSERT_FALSE(core);
  EXPECT_EQ(Sqlite(paths_.core_database, "SELECT count(*) FROM sqlite_master"), "0\n");
  // The upgrade migrates the same file.
  ASSERT_TRUE(Upgrade());
  EXPECT_EQ(Sqlite(paths_.core_database, "SELECT version_num FROM alembic_version"),
            std::string(kHeadRevision) + "\n");
}

// The context is checked before the paths are resolved or created, so even the state home must not
// appear.
TEST_F(CoreOnlyTest, AnEndedContextOpensNothing) {
  auto [ctx, cancel] = platform::sync::WithCancel(platform::sync::Background());
  cancel();
  auto core = OpenCoreOnly(ctx, getenv_, true, ConfigFor(root_), err_);
  ASSERT_FALSE(core);
  EXPECT_TRUE(errors::Is(core.error(), platform::sync::kErrCanceled));
  EXPECT_FALSE(stdfs::exists(home_));
}

// A marker that cannot be updated costs one warning line and nothing more: the service works and
// the foreign marker keeps its text.
TEST_F(CoreOnlyTest, UnwritableOwnershipMarkerOnlyWarns) {
  ASSERT_TRUE(statepaths::Ensure(paths_));
  statepaths::WriteText(Marker(), "{}\n");  // not a marker of ours: it is never rewritten
  auto core = OpenCoreOnly(platform::sync::Background(), getenv_, true, ConfigFor(root_), err_);
  ASSERT_TRUE(core) << core.error().Message();
  EXPECT_EQ(err_.str(), kOwnershipWarningLine);
  EXPECT_EQ(err_.str(),
            "Vantorel could not record optional uninstall ownership metadata; application startup "
            "will continue.\n");
  EXPECT_TRUE(core->service->repository().Ping(platform::sync::Background()));
  EXPECT_EQ(statepaths::ReadText(Marker()), "{}\n");
  core->service.reset();
  EXPECT_TRUE(core->close());
}

TEST_F(CoreOnlyTest, WithoutAReaderTheProcessEnvironmentNamesTheHome) {
  const char* old = std::getenv("VANTOREL_HOME");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ASSERT_EQ(::setenv("VANTOREL_HOME", home_.c_str(), 1), 0);
  auto core = OpenCoreOnly(platform::sync::Background(), nullptr, true, ConfigFor(root_), err_);
  // Restored before the first assertion on the result: a failing ASSERT leaves the test at once,
  // and the changed variable would then reach later tests in this process.
  if (saved) {
    ::setenv("VANTOREL_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("VANTOREL_HOME");
  }
  ASSERT_TRUE(core) << core.error().Message();
  core->service.reset();
  EXPECT_TRUE(core->close());
  EXPECT_TRUE(stdfs::is_regular_file(paths_.core_database));
}

// The word is compared exactly and must come first: "Upgrade" fails on its capital letter, and a
// flag in first place fails even though it would be valid after the word. The check precedes flag
// parsing and any opening, so no state home appears.
TEST_F(CoreOnlyTest, UpgradeWantsItsOwnWordFirst) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"check"}, {"Upgrade"}, {"-workspace-root", "/ws"}}) {
    Status st = DBUpgrade(args, getenv_, err_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "expected db upgrade");
  }
  EXPECT_FALSE(stdfs::exists(home_));
}

// A fixture of files of every kind for the two leaf checks.
class FileChecksTest : public ::testing::Test {
 protected:
  // The dangling link points at "none", which is never created, so that name also serves as the
  // missing path.
  void SetUp() override {
    statepaths::WriteText(tmp_.Join("file"), "x");
    stdfs::create_directory(tmp_.Join("dir"));
    stdfs::create_symlink(tmp_.Join("file"), tmp_.Join("link"));
    stdfs::create_symlink(tmp_.Join("none"), tmp_.Join("dangling"));
    ASSERT_EQ(::mkfifo(tmp_.Join("fifo").c_str(), 0600), 0);
  }
  testutil::TempDir tmp_;
};

// A link is unsafe whatever it points to, even a regular file or nothing, because the link itself
// is inspected. "file/below" has a regular file as its parent, which is not a not-exist error, so
// it must come back as some error other than the unsafe leaf.
TEST_F(FileChecksTest, MissingRegular) {
  struct Case {
    std::string path;
    const char* want;  // "missing", "present", "unsafe" or "error"
  } cases[] = {
      {tmp_.Join("none"), "missing"},     {tmp_.Join("dir/none"), "missing"},
      {tmp_.Join("file"), "present"},     {tmp_.Join("dir"), "unsafe"},
      {tmp_.Join("link"), "unsafe"},      {tmp_.Join("dangling"), "unsafe"},
      {tmp_.Join("fifo"), "unsafe"},      {"/dev/null", "unsafe"},
      {tmp_.Join("file/below"), "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = MissingRegular(c.path);
    const std::string want = c.want;
    if (want == "missing" || want == "present") {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, want == "missing");
    } else if (want == "unsafe") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), kErrDatabaseLeafUnsafe));
    } else {
      ASSERT_FALSE(got);
      EXPECT_FALSE(errors::Is(got.error(), kErrDatabaseLeafUnsafe)) << got.error().Message();
    }
  }
}

// The same kinds of path as for MissingRegular, but here each failure after the absolute check has
// one message, so a missing file and a directory look alike. The "./" case holds an absolute path
// yet starts with a dot, so it is refused as relative.
TEST_F(FileChecksTest, RegularFile) {
  struct Case {
    std::string path;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {tmp_.Join("file"), nullptr},
      {"", "not absolute"},
      {"file", "not absolute"},
      {"./" + tmp_.Join("file"), "not absolute"},
      {tmp_.Join("none"), "unavailable"},
      {tmp_.Join("dir"), "unavailable"},
      {tmp_.Join("link"), "unavailable"},
      {tmp_.Join("dangling"), "unavailable"},
      {tmp_.Join("fifo"), "unavailable"},
      {"/dev/null", "unavailable"},
      {tmp_.Join("file/below"), "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status st = RegularFile(c.path);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(CurrentExecutableTest, NamesThisProcessWithLinksResolved) {
#ifndef __linux__
  GTEST_SKIP() << "the oracle reads /proc";
#endif
  auto got = CurrentExecutable();
  ASSERT_TRUE(got) << got.error().Message();
  // Python resolves the link of this process by its pid; /proc/self would name the Python
  // interpreter instead.
  auto want = oracle::RunPython("import os, sys\nprint(os.path.realpath(sys.argv[1]))\n",
                                {"/proc/" + std::to_string(::getpid()) + "/exe"});
  ASSERT_TRUE(want.has_value());
  // print adds a newline that CurrentExecutable's result does not have.
  EXPECT_EQ(*got + "\n", *want);
  EXPECT_TRUE(RegularFile(*got));
}

}  // namespace
}  // namespace darovidiz::cmd
