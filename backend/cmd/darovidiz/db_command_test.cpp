#include "cmd/darovidiz/db_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "dbops/dbops_testing.h"
#include "platform/oracle/oracle.h"
#include "statepaths/statepaths.h"
#include "testutil/testutil.h"

extern char** environ;

namespace darovidiz::cmd {
namespace {

namespace oracle = platform::oracle;
namespace stdfs = std::filesystem;

// A state home with one workspace whose Core database holds the seed rows.
class DbCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_["VANTOREL_HOME"] = tmp_.Join("home");
    root_ = tmp_.Join("ws");
    stdfs::create_directories(root_);
    std::ostringstream err;
    ASSERT_TRUE(Run({"upgrade", "-workspace-root", root_}));
    auto paths = statepaths::Resolve(root_, "local", [this](std::string_view name) {
      return name == "VANTOREL_HOME" ? std::optional<std::string>(env_["VANTOREL_HOME"])
                                     : std::nullopt;
    });
    ASSERT_TRUE(paths);
    db_ = paths->core_database;
    ASSERT_TRUE(oracle::RunCommand({"sqlite3", db_, dbops::kSeedRows}));
  }

  Status Run(const std::vector<std::string>& args) {
    out_.str("");
    std::ostringstream err;
    Getenv getenv = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    return DBCommandOutput(args, out_, getenv, err);
  }

  testutil::TempDir tmp_;
  std::map<std::string, std::string> env_;
  std::string root_;
  std::string db_;
  std::ostringstream out_;
};

TEST_F(DbCommandTest, Refusals) {
  env_["VANTOREL_DATABASE_URL"] = "   ";
  env_["VANTOREL_RESTORE_DATABASE_URL"] = "dbname=target";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, "database command required"},
      {{"vacuum"}, "unknown database command"},
      {{"check", "-workspace-root", root_, "extra"}, "unexpected database command arguments"},
      {{"check", "-engine", "SQLITE"}, "unsupported database engine"},
      {{"check"}, "workspace_root must be an absolute host path"},
      {{"check", "-workspace-root", root_, "-output", "/x.zip"},
       "db check does not accept backup or destination paths"},
      {{"check", "-workspace-root", root_, "-backup", "/x.zip"},
       "db check does not accept backup or destination paths"},
      {{"backup", "-workspace-root", root_}, "db backup requires only --output"},
      {{"backup", "-workspace-root", root_, "-output", "/x.zip", "-destination", "/y.db"},
       "db backup requires only --output"},
      {{"restore", "-backup", "/x.zip", "-output", "/y.zip"}, "db restore requires --backup"},
      {{"restore"}, "db restore requires --backup"},
      {{"restore", "-backup", "/x.zip"}, "SQLite restore requires --destination"},
      {{"check", "-engine", "postgresql"}, "PostgreSQL database URL environment variable is empty"},
      {{"check", "-engine", "postgresql", "-database-url-env", "  "},
       "PostgreSQL database URL environment variable is required"},
      {{"restore", "-engine", "postgresql", "-backup", "/x.zip", "-destination", "/y.db"},
       "PostgreSQL restore requires a destination database URL environment variable"},
      {{"restore", "-engine", "postgresql", "-backup", "/x.zip", "-destination-database-url-env",
        "UNSET_VARIABLE"},
       "PostgreSQL destination database URL environment variable is empty"},
      {{"check", "-no-such-flag"}, "flag provided but not defined: -no-such-flag"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    Status got = Run(c.args);
    ASSERT_FALSE(got) << label;
    EXPECT_EQ(got.error().Message(), c.want) << label;
    EXPECT_EQ(out_.str(), "") << label;
  }
  // A PostgreSQL restore reads only the destination variable; it fails here on the archive.
  env_.erase("VANTOREL_DATABASE_URL");
  Status pg = Run({"restore", "-engine", "postgresql", "-backup", tmp_.Join("none.zip")});
  ASSERT_FALSE(pg);
  EXPECT_EQ(pg.error().Message(), "unsafe database operation path: expected a direct regular file");
}

TEST_F(DbCommandTest, CheckBackupRestoreOfTheWorkspaceDatabase) {
  ASSERT_TRUE(Run({"check", "-runtime-workspace-root", "/elsewhere", "-workspace-root", root_}));
  EXPECT_EQ(out_.str(),
            "{\"engine\":\"sqlite\",\"status\":\"current\",\"current_revision\":\"d6b127a8ef90\","
            "\"head_revision\":\"d6b127a8ef90\",\"schema_marker\":\"vantorel-d6b127a8ef90\","
            "\"is_current\":true,\"empty\":false,\"integrity_ok\":true,\"foreign_keys_ok\":true,"
            "\"scope\":\"core_database_only\"}\n");

  const std::string archive = tmp_.Join("out/<b&c>.zip");
  stdfs::create_directory(tmp_.Join("out"));
  ASSERT_TRUE(Run({"backup", "-workspace-root", root_, "-output", archive}));
  const std::string line = out_.str();
  const std::string sum = oracle::RunCommand({"sha256sum", archive}).value_or("?").substr(0, 64);
  EXPECT_EQ(line, "{\"engine\":\"sqlite\",\"output\":\"" +
                      tmp_.Join("out/\\u003cb\\u0026c\\u003e.zip") + "\",\"sha256\":\"" + sum +
                      "\",\"size\":" + std::to_string(stdfs::file_size(archive)) +
                      ",\"revision\":\"d6b127a8ef90\",\"scope\":\"core_database_only\","
                      "\"runtime_state_included\":false}\n");

  // Restore ignores the workspace flags entirely.
  const std::string restored = tmp_.Join("restored.db");
  ASSERT_TRUE(Run(
      {"restore", "-workspace-root", "relative", "-backup", archive, "-destination", restored}));
  EXPECT_EQ(out_.str(),
            "{\"engine\":\"sqlite\",\"revision\":\"d6b127a8ef90\",\"backup_sha256\":\"" + sum +
                "\",\"scope\":\"core_database_only\","
                "\"runtime_state_included\":false}\n");
  EXPECT_EQ(dbops::SQLiteRowsByTable(restored), dbops::SQLiteRowsByTable(db_));

  Status again = Run({"restore", "-backup", archive, "-destination", restored});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "restore target already exists");
}

// Proves an archive with Python: its members are the manifest and exactly the payloads it
// lists, each with the listed SHA-256 and size.
constexpr char kVerifyArchive[] = R"(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    m = json.loads(z.read('manifest.json'))
    names = [i.filename for i in z.infolist()]
    assert names == ['manifest.json'] + [p['path'] for p in m['payloads']], names
    for p in m['payloads']:
        data = z.read(p['path'])
        assert hashlib.sha256(data).hexdigest() == p['sha256'] and len(data) == p['size']
print('whole')
)";

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs the backup command runs times, sending it signal after a random part of the time one
// whole run takes on this machine, and hands each run's number and wait status to after.
void SignalBackupsAtRandom(const std::vector<std::string>& args, const std::string& output,
                           int signal, int runs, const std::function<void(int, int)>& after) {
  // One whole run first, to spread the signals over the length of a run.
  const auto start = std::chrono::steady_clock::now();
  {
    const pid_t pid = Spawn(args);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    stdfs::remove(output);
  }
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int64_t> delay_us(whole / 4, whole + whole / 10);
  for (int i = 0; i < runs; ++i) {
    const pid_t pid = Spawn(args);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    after(i, status);
  }
}

TEST_F(DbCommandTest, BackupKilledAtRandomLeavesNoArchiveOrAWholeOne) {
  const std::string output = tmp_.Join("killed.zip");
  setenv("VANTOREL_HOME", env_["VANTOREL_HOME"].c_str(), 1);
  const std::vector<std::string> args = {
      DAROVIDIZ_EXECUTABLE, "db", "backup", "-workspace-root", root_, "-output", output};
  int published = 0, interrupted = 0;
  SignalBackupsAtRandom(args, output, SIGKILL, 24, [&](int i, int) {
    if (!stdfs::exists(stdfs::symlink_status(output))) {
      ++interrupted;
      return;
    }
    // Whatever stands under the final name is a whole archive.
    ++published;
    EXPECT_EQ(oracle::RunPython(kVerifyArchive, {output}).value_or("broken\n"), "whole\n")
        << "iteration " << i;
    stdfs::remove(output);
  });
  // A later backup takes over whatever lock a killed one left and publishes.
  const pid_t pid = Spawn(args);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(stdfs::exists(output + ".lock"));
  // What the killed runs left beside it (their work directories, full copies of the database)
  // goes with the first backup into that folder once it has lain there a while; so does a lock
  // file that a run killed while backing up under another name left, and nothing of anyone else's.
  const std::string elsewhere = tmp_.Join("other-name.zip.lock");
  std::ofstream(elsewhere) << "Vantorel database operation lock\n";
  const std::string theirs = tmp_.Join("package.lock");
  std::ofstream(theirs) << "not ours\n";
  for (const auto& e : stdfs::directory_iterator(tmp_.path())) {
    const struct timeval old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::lutimes(e.path().c_str(), old), 0) << e.path();
  }
  // One made just now, as a run that has not locked it yet has it, stays.
  const std::string fresh = tmp_.Join(".vantorel-db-backup-00000000000000ff");
  stdfs::create_directories(fresh);
  stdfs::remove(output);
  const pid_t again = Spawn(args);
  ASSERT_EQ(::waitpid(again, &status, 0), again);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(tmp_.path()))
    if (e.path().filename().string().starts_with(".vantorel-db-") ||
        e.path().extension() == ".lock")
      left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".vantorel-db-backup-00000000000000ff", "package.lock"}));
  ASSERT_TRUE(Run({"restore", "-backup", output, "-destination", tmp_.Join("after-kills.db")}));
  EXPECT_EQ(dbops::SQLiteRowsByTable(tmp_.Join("after-kills.db")), dbops::SQLiteRowsByTable(db_));
  RecordProperty("published", published);
  RecordProperty("interrupted", interrupted);
}

// A backup killed right after it created its lock file, before it could write the marker into
// it (strace delivers SIGKILL at its flock call), leaves an empty lock file that nobody holds;
// the next backup takes it over and publishes.
TEST_F(DbCommandTest, AnEmptyLockLeftByAKilledBackupIsTakenOver) {
  if (!oracle::RunCommand({"/usr/bin/strace", "-qq", "-o", "/dev/null", "/bin/true"})) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const std::string output = tmp_.Join("after-empty-lock.zip");
  setenv("VANTOREL_HOME", env_["VANTOREL_HOME"].c_str(), 1);
  const std::vector<std::string> backup = {
      DAROVIDIZ_EXECUTABLE, "db", "backup", "-workspace-root", root_, "-output", output};
  std::vector<std::string> killed = {"/usr/bin/strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "trace=flock",
                                     "-e",
                                     "inject=flock:signal=SIGKILL"};
  killed.insert(killed.end(), backup.begin(), backup.end());
  int status = 0;
  const pid_t traced = Spawn(killed);
  ASSERT_GT(traced, 0);
  ASSERT_EQ(::waitpid(traced, &status, 0), traced);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(stdfs::exists(output + ".lock"));
  ASSERT_EQ(stdfs::file_size(output + ".lock"), 0u);
  ASSERT_FALSE(stdfs::exists(output));

  const pid_t pid = Spawn(backup);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(stdfs::exists(output + ".lock"));
  EXPECT_EQ(oracle::RunPython(kVerifyArchive, {output}).value_or("broken\n"), "whole\n");
  ASSERT_TRUE(Run({"restore", "-backup", output, "-destination", tmp_.Join("after-empty.db")}));
  EXPECT_EQ(dbops::SQLiteRowsByTable(tmp_.Join("after-empty.db")), dbops::SQLiteRowsByTable(db_));
}

// An interrupt, a terminate or a hang-up stops a backup in order: the run fails, and leaves neither
// its lock nor its work directory nor any archive; or it had finished, and the archive is whole.
TEST_F(DbCommandTest, BackupInterruptedAtRandomStopsInOrder) {
  const std::string dir = tmp_.Join("out");
  stdfs::create_directories(dir);
  const std::string output = dir + "/stopped.zip";
  setenv("VANTOREL_HOME", env_["VANTOREL_HOME"].c_str(), 1);
  const std::vector<std::string> args = {
      DAROVIDIZ_EXECUTABLE, "db", "backup", "-workspace-root", root_, "-output", output};
  int stopped = 0;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    SignalBackupsAtRandom(args, output, signal, 12, [&](int i, int status) {
      SCOPED_TRACE(testing::Message() << "run " << i << ", wait status " << status);
      const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      // A signal that lands after the archive was published (the watch has ended by then) still
      // kills the process, but what it published is whole.
      const bool published = stdfs::exists(stdfs::symlink_status(output));
      EXPECT_TRUE(published || !finished);
      // A command that says it failed published nothing.
      EXPECT_FALSE(published && WIFEXITED(status) && WEXITSTATUS(status) != 0);
      if (published) {
        EXPECT_EQ(oracle::RunPython(kVerifyArchive, {output}).value_or("broken\n"), "whole\n");
        stdfs::remove(output);
      }
      if (!finished) {
        // Stopped in order (status 1), or before the command began to watch for signals, when
        // it had made nothing yet.
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 1));
        stopped += WIFEXITED(status) ? 1 : 0;
      }
      std::vector<std::string> left;
      for (const auto& e : stdfs::directory_iterator(dir)) left.push_back(e.path().filename());
      EXPECT_TRUE(left.empty()) << left.front();
    });
  }
  RecordProperty("stopped", stopped);
}

// A PostgreSQL check waiting for the maintenance lock that another session holds stops on an
// interrupt, in order (status 1), instead of waiting on.
TEST_F(DbCommandTest, PostgresCheckWaitingForTheLockStopsOnInterrupt) {
  const std::string base = testutil::PostgresURL();
  if (base.empty()) GTEST_SKIP() << "no PostgreSQL server";
  auto database = testutil::PostgresDatabase::Create(base);
  ASSERT_TRUE(database) << database.error().Message();
  const platform::sync::Context background = platform::sync::Background();
  auto db = platform::sql::Db::Open(platform::sql::Dialect::kPostgreSQL, database->url());
  ASSERT_TRUE(db);
  ASSERT_TRUE(migrations::MigrateTo(background, *db, platform::sql::Dialect::kPostgreSQL,
                                    migrations::kHeadRevision));
  auto holder = db->Connection(background);
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE(holder->Exec("SELECT pg_advisory_lock($1)", {migrations::kAdvisoryLockKey}));
  const auto waiters = [&] {
    return oracle::RunCommand({"psql", "-X", "-q", "-A", "-t", database->url(), "-c",
                               "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = "
                               "l.database WHERE l.locktype = 'advisory' AND NOT l.granted AND "
                               "d.datname = current_database()"})
        .value_or("<psql failed>");
  };
  setenv("VANTOREL_HOME", env_["VANTOREL_HOME"].c_str(), 1);
  setenv("VANTOREL_DATABASE_URL", database->url().c_str(), 1);
  const pid_t pid = Spawn(
      {DAROVIDIZ_EXECUTABLE, "db", "check", "-engine", "postgresql", "-workspace-root", root_});
  unsetenv("VANTOREL_DATABASE_URL");
  ASSERT_GT(pid, 0);
  for (std::string seen = waiters(); seen != "1\n"; seen = waiters()) {
    ASSERT_NE(seen, "<psql failed>");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the check ended before it waited";
  }
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  EXPECT_EQ(waiters(), "0\n");
  ASSERT_TRUE(holder->Exec("SELECT pg_advisory_unlock($1)", {migrations::kAdvisoryLockKey}));
  holder->Close();
  ASSERT_TRUE(db->Close());
}

}  // namespace
}  // namespace darovidiz::cmd
