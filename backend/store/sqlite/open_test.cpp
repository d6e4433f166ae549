#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "platform/fs/file.h"
#include "platform/oracle/oracle.h"
#include "statepaths/paths.h"
#include "store/sqlite/sqlite.h"
#include "testutil/testutil.h"

namespace darovidiz::store::sqlite {
namespace {

namespace fs = platform::fs;
namespace sql = platform::sql;
using platform::time::Instant;

constexpr std::string_view kHead = migrations::kHeadRevision;

// One PRAGMA's value, read through a store transaction.
Result<std::string> PragmaIn(store::Tx& tx, const std::string& name) {
  auto row = tx.QueryRow("PRAGMA " + name);
  auto value = DZ_TRY(row.Get(0));
  return value.kind == sql::Kind::kInt64 ? std::to_string(value.int64) : value.bytes;
}

// A query answered by Python's own sqlite3 module over the file.
std::optional<std::string> PythonQuery(const std::string& path, const std::string& query) {
  // Values are joined with a bar and print adds a line break, so expected strings end in a
  // newline: one row of two columns gives "a|b\n", and no rows give "\n".
  return platform::oracle::RunPython(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "print('|'.join(str(v) for row in db.execute(sys.argv[2]) for v in row))\n",
      {path, query});
}

// How many of the process's descriptors are open on path (-1 where /proc is missing).
int OpenDescriptors(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists("/proc/self/fd", ec)) return -1;
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    // The prefix match also counts the files SQLite puts beside the database, whose names start
    // with the same path. An entry whose link cannot be read is skipped, as a descriptor may be
    // gone by the time it is looked at.
    if (!link_ec && target.string().starts_with(path)) ++n;
  }
  return n;
}

// A database file brought to revision by the migration runner.
void MigrateFile(const std::string& path, std::string_view revision) {
  // An ASSERT here returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well. The handle is closed at the end so that a later descriptor count sees just
  // what Open left behind.
  auto db = sql::Db::Open(sql::Dialect::kSQLite,
                          sqliteuri::File(path, sqliteuri::CoreWriteParams(0)), {.max_readers = 0});
  ASSERT_TRUE(db) << db.error().Message();
  auto done =
      migrations::MigrateTo(platform::sync::Background(), *db, sql::Dialect::kSQLite, revision);
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_TRUE(db->Close());
}

TEST(ParamsTest, URIsOfTheWorkedExample) {
  const std::string path =
      "/Users/user/.vantorel/workspaces/my-project-5f4e58e374808304/vantorel.db";
  // A time-out of 0 becomes the default 5000, and the brackets are percent-encoded: %28 is "(" and
  // %29 is ")". The write URI differs from the read URI by its immediate transaction lock.
  const std::string pragmas =
      "_pragma=foreign_keys%281%29&_pragma=journal_mode%28WAL%29&_pragma=busy_timeout%285000%29";
  EXPECT_EQ(sqliteuri::File(path, sqliteuri::CoreWriteParams(0)),
            "file:" + path + "?" + pragmas + "&_txlock=immediate");
  EXPECT_EQ(sqliteuri::File(path, sqliteuri::CoreReadParams(0)), "file:" + path + "?" + pragmas);
}

TEST(OpenTest, BusyTimeoutAndPragmasOnBothHandles) {
  testutil::TempDir dir;
  struct Case {
    int64_t given;
    std::string want;
  };
  // Zero and negative time-outs both fall back to 5000, while a positive one is used as given.
  const Case cases[] = {{-1, "5000"}, {0, "5000"}, {250, "250"}};
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets its own new file, which is why migration is asked for.
    auto store = Open(dir.Join("db" + std::to_string(++n) + ".db"), c.given, true);
    ASSERT_TRUE(store) << store.error().Message();
    // The read handle.
    ASSERT_TRUE((*store)->Read(sync::Background(), [&](store::Tx& tx) -> Status {
      EXPECT_EQ(DZ_TRY(PragmaIn(tx, "busy_timeout")), c.want);
      EXPECT_EQ(DZ_TRY(PragmaIn(tx, "foreign_keys")), "1");
      EXPECT_EQ(DZ_TRY(PragmaIn(tx, "journal_mode")), "wal");
      return {};
    }));
    // The write handle, inside a command.
    CommandCallbacks cb;
    // The key is new in this file, so the command goes to execute; the replay callback is there
    // because a command is refused without one.
    cb.replay = [](store::Tx&, const IdempotencyRecord&) -> Result<std::string> { return "{}"; };
    cb.execute = [&](store::Tx& tx) -> Result<IdempotencyRecord> {
      EXPECT_EQ(DZ_TRY(PragmaIn(tx, "busy_timeout")), c.want);
      EXPECT_EQ(DZ_TRY(PragmaIn(tx, "foreign_keys")), "1");
      EXPECT_EQ(DZ_TRY(PragmaIn(tx, "journal_mode")), "wal");
      IdempotencyRecord r;
      r.operation = "Receipt";
      r.response = "{}";
      r.created_at = Instant{1, 0};
      return r;
    };
    auto got = (*store)->Command(sync::Background(), {"ws", "Op", "key", "h"}, cb);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*store)->Dialect(), sql::Dialect::kSQLite);
    ASSERT_TRUE((*store)->Close());
  }
}

TEST(OpenTest, NewFileMigratesToTheHeadOnlyWhenAsked) {
  testutil::TempDir dir;
  const std::string refused = dir.Join("refused.db");
  // A new file has no revision, hence the empty current value in the message. Without leave to
  // migrate, Open must refuse it and not hand out a store without tables.
  auto none = Open(refused, 0, false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), migrations::kErrMigrationRequired));
  EXPECT_EQ(none.error().Message(),
            "database migration required: current=\"\" head=\"d6b127a8ef90\"");
  if (const int fds = OpenDescriptors(refused); fds >= 0) {
    EXPECT_EQ(fds, 0) << "nothing stays open after a failed Open";
  }

  const std::string path = dir.Join("vantorel.db");
  migrations::Options options;
  // A fixed clock makes the stored stamp predictable: 1738314307 seconds is 2025-01-31 09:05:07
  // UTC, and 123456789 nanoseconds are cut to .123456.
  options.now = [] { return Instant{1738314307, 123456789}; };
  auto store = Open(path, 0, true, options);
  ASSERT_TRUE(store) << store.error().Message();
  // Where /proc is missing the helper gives -1, which also differs from 0, so the check passes
  // there.
  EXPECT_NE(OpenDescriptors(path), 0) << "an open store holds the file";
  ASSERT_TRUE((*store)->Close());
  auto revision = PythonQuery(path, "SELECT version_num FROM alembic_version");
  ASSERT_TRUE(revision);
  EXPECT_EQ(*revision, std::string(kHead) + "\n");
  auto marker = PythonQuery(path, "SELECT version, applied_at FROM schema_metadata");
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, "vantorel-d6b127a8ef90|2025-01-31T09:05:07.123456Z\n");

  // At the head it opens without migration.
  auto again = Open(path, 0, false);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE((*again)->Close());
}

TEST(OpenTest, OlderOrForeignDatabasesAreRefusedAndLeftAlone) {
  testutil::TempDir dir;
  const std::string behind = dir.Join("behind.db");
  // Leaves a managed database at an earlier revision, which the opener should tell apart from one
  // it does not manage.
  ASSERT_NO_FATAL_FAILURE(MigrateFile(behind, "c2e49a7b031d"));
  const std::string foreign = dir.Join("foreign.db");
  {
    auto db = sql::Db::Open(sql::Dialect::kSQLite, "file:" + foreign);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->With(platform::sync::Background()).Exec("CREATE TABLE notes (id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(db->Close());
  }
  struct Case {
    std::string path;
    const Error* sentinel;
    std::string want;
  };
  // The two refusals carry different sentinels, so a caller can offer an upgrade for the older
  // database but not for the foreign one.
  const Case cases[] = {
      {behind, &migrations::kErrMigrationRequired,
       "database migration required: current=\"c2e49a7b031d\" head=\"d6b127a8ef90\""},
      {foreign, &migrations::kErrUnmanagedSchema, "database has an unmanaged schema"},
  };
  for (const Case& c : cases) {
    auto got = Open(c.path, 0, false);
    ASSERT_FALSE(got) << c.path;
    EXPECT_TRUE(errors::Is(got.error(), *c.sentinel)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), c.want);
    const int fds = OpenDescriptors(c.path);
    if (fds >= 0) {
      EXPECT_EQ(fds, 0) << "nothing stays open after a failed Open";
    }
  }
  // The refused open must not have moved the revision; this is also the starting point for the
  // upgrade below.
  EXPECT_EQ(PythonQuery(behind, "SELECT version_num FROM alembic_version").value_or("?"),
            "c2e49a7b031d\n");

  // Asked to, the opener migrates the older one forward.
  auto migrated = Open(behind, 0, true);
  ASSERT_TRUE(migrated) << migrated.error().Message();
  ASSERT_TRUE((*migrated)->Close());
  EXPECT_EQ(PythonQuery(behind, "SELECT version_num FROM alembic_version").value_or("?"),
            std::string(kHead) + "\n");
  // A foreign schema stays foreign.
  auto still = Open(foreign, 0, true);
  ASSERT_FALSE(still);
  EXPECT_TRUE(errors::Is(still.error(), migrations::kErrUnmanagedSchema));
}

TEST(OpenTest, PathsAreMadeAbsoluteCleanAndEscaped) {
  testutil::TempDir dir;
  // Blank paths are refused before a file is touched. Spaces, tabs and line breaks count as blank.
  EXPECT_EQ(Open(" \t\n", 0, true).error().Message(), "SQLite path is required");
  EXPECT_EQ(Open("", 0, true).error().Message(), "SQLite path is required");

  ASSERT_TRUE(fs::Mkdir(dir.Join("My Files"), 0700));
  // The name is full of characters with a meaning in a URI: "?" would start the query, "#" the
  // fragment and "%" an escape. Unescaped, the database would land at another path. The last two
  // bytes before the extension are one accented letter in UTF-8.
  const std::string odd = dir.Join("My Files/a?b#c%d+e;\xc3\xa9.db");
  auto store = Open(odd, 0, true);
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE((*store)->Close());
  EXPECT_TRUE(fs::Lstat(odd)) << "the file sits at the path given";
  // Python is given the plain path, not a URI, so this proves that the migrated database really
  // has the odd name.
  EXPECT_EQ(PythonQuery(odd, "SELECT version_num FROM alembic_version").value_or("?"),
            std::string(kHead) + "\n");

  // A relative path is taken against the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_TRUE(fs::Mkdir(dir.Join("sub"), 0700));
  // The working directory belongs to the whole process, so it is restored right after Open and
  // before the result is asserted; a failed open then does not leave later tests in the temporary
  // directory.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // "sub/../rel.db" is cleaned to "rel.db" under the temporary directory, which the Lstat below
  // confirms.
  auto relative = Open("sub/../rel.db", 0, true);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(relative) << relative.error().Message();
  ASSERT_TRUE((*relative)->Close());
  EXPECT_TRUE(fs::Lstat(dir.Join("rel.db")));
}

TEST(OpenTest, OneImmediateWriterBesideFourReaders) {
  testutil::TempDir dir;
  const std::string path = dir.Join("vantorel.db");
  auto opened = Open(path, 0, true);
  ASSERT_TRUE(opened) << opened.error().Message();
  sqlstore::Store& store = **opened;
  // Another process's connection, which gives up at once when the file is locked.
  auto other = sql::Db::Open(
      sql::Dialect::kSQLite,
      sqliteuri::File(path, {{"_pragma", {"busy_timeout(0)"}}, {"_txlock", {"immediate"}}}),
      {.max_readers = 0});
  ASSERT_TRUE(other);

  constexpr int kReaders = 4;
  // Every reader stops here inside its open transaction until the fourth arrives, so getting past
  // the latch needs four read connections in use at the same moment.
  std::latch readers_in(kReaders);
  std::atomic<int> overlapped = 0;
  // Optional, so that an execute callback that did not run is told apart from a second writer that
  // was let in.
  std::optional<bool> other_writer_refused;
  CommandCallbacks cb;
  cb.replay = [](store::Tx&, const IdempotencyRecord&) -> Result<std::string> { return "{}"; };
  cb.execute = [&](store::Tx&) -> Result<IdempotencyRecord> {
    // The command holds the write lock from its start, before it has written anything.
    auto begun = other->Begin(platform::sync::Background());
    other_writer_refused = !begun && sql::IsSerializationFailure(begun.error());
    // Four read transactions run at once beside it.
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&] {
        Status read = store.Read(sync::Background(), [&](store::Tx& tx) -> Status {
          // Reading a table makes the transaction really start reading; in SQLite a deferred
          // transaction holds no snapshot until its first read.
          DZ_TRY(tx.QueryRow("SELECT count(*) FROM goals").Int64(0));
          readers_in.arrive_and_wait();
          ++overlapped;
          return {};
        });
        EXPECT_TRUE(read) << read.error().Message();
      });
    }
    // Joining inside the callback keeps the write transaction open for as long as the readers run,
    // which is what makes them overlap with it.
    for (auto& t : threads) t.join();
    IdempotencyRecord r;
    r.operation = "Receipt";
    r.response = "{}";
    r.created_at = Instant{1, 0};
    return r;
  };
  auto got = store.Command(sync::Background(), {"ws", "Op", "key", "h"}, cb);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(other_writer_refused, true);
  EXPECT_EQ(overlapped, kReaders);
  ASSERT_TRUE(other->Close());
  ASSERT_TRUE(store.Close());
}

// The daemon's path: a fresh state home, then the same home on the next start.
class CoreDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    // The home is captured by value, and the lookup reports other variables as unset, so the real
    // environment plays no part.
    const std::string home = dir_.Join("home");
    auto paths = statepaths::Resolve(dir_.Join("src/project"), "project",
                                     [home](std::string_view name) -> std::optional<std::string> {
                                       if (name == "VANTOREL_HOME") return home;
                                       return std::nullopt;
                                     });
    ASSERT_TRUE(paths) << paths.error().Message();
    paths_ = *paths;
    // The core opening expects a prepared workspace: Ensure has to run first, and leaves a marker
    // that owns no files yet.
    ASSERT_TRUE(statepaths::Ensure(paths_));
  }

  // The owned_files of the workspace's marker, read by Python's json.
  std::string OwnedFiles() {
    // The names are joined by spaces, so an empty list prints a bare line break. A failed run
    // gives "?", which matches no expected value.
    auto out = platform::oracle::RunPython(
        "import json, sys\nprint(' '.join(json.load(open(sys.argv[1]))['owned_files']))\n",
        {paths_.workspace_dir + "/.vantorel-owned-data.json"});
    return out.value_or("?");
  }

  testutil::TempDir dir_;
  statepaths::Paths paths_;
};

TEST_F(CoreDatabaseTest, CreatedAtTheHeadThenMarked) {
  EXPECT_EQ(OwnedFiles(), "\n");
  // Upgrade is false, yet the file is brought to the head, because a database that does not exist
  // yet is migrated in any case.
  auto store = OpenCoreDatabase(paths_, false);
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE((*store)->Close());
  // The marker names the database together with its write-ahead log and shared-memory files.
  EXPECT_EQ(OwnedFiles(), "vantorel.db vantorel.db-wal vantorel.db-shm\n");
  EXPECT_EQ(
      PythonQuery(paths_.core_database, "SELECT version_num FROM alembic_version").value_or("?"),
      std::string(kHead) + "\n");
  // The next start finds the file and opens it without migrating.
  auto again = OpenCoreDatabase(paths_, false);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE((*again)->Close());
}

TEST_F(CoreDatabaseTest, AnOlderDatabaseIsMarkedOnlyAfterAnUpgrade) {
  // The file exists before the opening, so migration now depends on the upgrade argument alone.
  ASSERT_NO_FATAL_FAILURE(MigrateFile(paths_.core_database, "8f4c2a1e9b07"));
  auto refused = OpenCoreDatabase(paths_, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), migrations::kErrMigrationRequired));
  // Marking comes after verification, so a refusal leaves the ownership list as empty as it was.
  EXPECT_EQ(OwnedFiles(), "\n") << "a refused database is not marked";

  // The same file passes once migrated, and is entered in the marker in the same call.
  auto upgraded = OpenCoreDatabase(paths_, true);
  ASSERT_TRUE(upgraded) << upgraded.error().Message();
  ASSERT_TRUE((*upgraded)->Close());
  EXPECT_EQ(OwnedFiles(), "vantorel.db vantorel.db-wal vantorel.db-shm\n");
}

}  // namespace
}  // namespace darovidiz::store::sqlite
