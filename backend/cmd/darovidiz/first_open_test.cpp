// Many processes opening one new workspace at once (the daemon, the MCP servers of agent
// sessions and db commands start together on a workspace opened for the first time): every one
// of twenty `darovidiz db upgrade` started at the same moment on a fresh state home succeeds,
// and what they leave is exactly what a single process leaves. The same holds with the Core
// database on PostgreSQL: twenty processes preparing one new workspace's state and migrating
// one new database at once. Every round runs beside processes that keep the cores busy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "migrations/migrations.h"
#include "platform/oracle/oracle.h"
#include "platform/sql/sql.h"
#include "statepaths/paths.h"
#include "store/sqlstore/sqlstore.h"
#include "testutil/testing_self_spawn.h"
#include "testutil/testutil.h"

extern char** environ;

namespace darovidiz::cmd {
namespace {

namespace oracle = platform::oracle;
namespace stdfs = std::filesystem;

constexpr int kProcesses = 20;
constexpr int kRounds = 15;         // SQLite rounds, each a test of its own
constexpr int kPostgresRounds = 4;  // PostgreSQL rounds, likewise

// Processes that only burn CPU, one for every two cores, for as long as the object lives: a
// round runs on a loaded machine, where a process can lose its core between any two steps.
// (The rounds run in several shards at once, so together they load every core.)
class Burners {
 public:
  Burners() {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores / 2; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (volatile uint64_t n = 0;; n = n + 1) {
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Burners() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Burners(const Burners&) = delete;
  Burners& operator=(const Burners&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The environment of a child: the state home, a home of its own and the sanitizer settings of
// this run, nothing else.
std::vector<std::string> ChildEnvironment(const std::string& state_home, const std::string& home) {
  std::vector<std::string> env = {"VANTOREL_HOME=" + state_home, "HOME=" + home,
                                  "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

struct Child {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};

// Starts `darovidiz db upgrade -workspace-root <root>` with its output in files of dir.
Child Start(const std::string& dir, int index, const std::string& state_home,
            const std::string& root) {
  Child child;
  child.out_path = dir + "/out." + std::to_string(index);
  child.err_path = dir + "/err." + std::to_string(index);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, child.out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, child.err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {DAROVIDIZ_EXECUTABLE, "db", "upgrade", "-workspace-root", root};
  std::vector<std::string> env = ChildEnvironment(state_home, dir + "/user");
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&child.pid, DAROVIDIZ_EXECUTABLE, &actions, nullptr, argv.data(), envp.data()) !=
      0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// The exit status of the child, or -1 when it did not exit normally.
int Wait(const Child& child) {
  if (child.pid < 0) return -1;
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a run left under the state home: every path (relative to the workspace directory, whose
// name depends on the workspace root) with its mode, and the markers' bytes. The database's
// -wal and -shm companions come and go with its connections and are left out.
struct Layout {
  std::map<std::string, uint32_t> modes;
  std::map<std::string, std::string> markers;
  std::string database;  // the path of the Core database
  int workspaces = 0;
};

Layout Read(const std::string& state_home) {
  Layout layout;
  const stdfs::path workspaces = stdfs::path(state_home) / "workspaces";
  std::error_code ec;
  for (const auto& workspace : stdfs::directory_iterator(workspaces, ec)) {
    ++layout.workspaces;
    for (const auto& e : stdfs::recursive_directory_iterator(workspace.path())) {
      const std::string rel = stdfs::relative(e.path(), workspace.path()).string();
      if (rel.ends_with("-wal") || rel.ends_with("-shm")) continue;
      struct stat st;
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      layout.modes[rel] = st.st_mode;
      if (e.path().filename() == ".vantorel-owned-data.json") {
        layout.markers[rel] = testutil::ReadFile(e.path().string());
      }
      if (rel == "vantorel.db") layout.database = e.path().string();
    }
  }
  struct stat st;
  for (const stdfs::path& dir : {stdfs::path(state_home), workspaces}) {
    if (::lstat(dir.c_str(), &st) == 0) layout.modes[dir.filename().string() + "/"] = st.st_mode;
  }
  return layout;
}

std::string SQLite(const std::string& database, const std::string& statement) {
  return oracle::RunCommand({"sqlite3", database, statement}).value_or("<sqlite3 failed>");
}

// Each round on a fresh state home of its own; the rounds are tests of their own so that the
// shards of the test binary spread them over the cores.
class FirstOpenTest : public ::testing::TestWithParam<int> {
 protected:
  // What one process alone leaves, once for all rounds.
  static void SetUpTestSuite() {
    single_dir_ = new testutil::TempDir();
    const std::string dir = single_dir_->path();
    stdfs::create_directories(dir + "/ws");
    const Child single = Start(dir, 0, dir + "/home", dir + "/ws");
    single_status_ = Wait(single);
    single_err_ = testutil::ReadFile(single.err_path);
    single_ = new Layout(Read(dir + "/home"));
  }
  static void TearDownTestSuite() {
    delete single_;
    delete single_dir_;
  }

  void SetUp() override {
    old_umask_ = ::umask(022);
    ASSERT_EQ(single_status_, 0) << single_err_;
    ASSERT_EQ(single_->workspaces, 1);
    ASSERT_FALSE(single_->database.empty());
    ASSERT_EQ(single_->markers.size(), 2u);
  }
  void TearDown() override { ::umask(old_umask_); }

  static testutil::TempDir* single_dir_;
  static Layout* single_;
  static int single_status_;
  static std::string single_err_;
  mode_t old_umask_ = 022;
};

testutil::TempDir* FirstOpenTest::single_dir_ = nullptr;
Layout* FirstOpenTest::single_ = nullptr;
int FirstOpenTest::single_status_ = -1;
std::string FirstOpenTest::single_err_;

TEST_P(FirstOpenTest, TwentyProcessesOnANewWorkspaceAllSucceedAndLeaveOneHeadDatabase) {
  const Burners load;
  testutil::TempDir tmp;
  const std::string state_home = tmp.Join("home");
  const std::string root = tmp.Join("ws");
  ASSERT_TRUE(stdfs::create_directories(root));
  std::vector<Child> children;
  for (int i = 0; i < kProcesses; ++i) children.push_back(Start(tmp.path(), i, state_home, root));
  for (int i = 0; i < kProcesses; ++i) {
    const int status = Wait(children[i]);
    EXPECT_EQ(status, 0) << "process " << i << ": " << testutil::ReadFile(children[i].err_path);
    EXPECT_EQ(testutil::ReadFile(children[i].out_path), "") << "process " << i;
    // Not even the notice of an unrecorded database: every mark found a whole marker.
    EXPECT_EQ(testutil::ReadFile(children[i].err_path), "") << "process " << i;
  }

  const Layout got = Read(state_home);
  EXPECT_EQ(got.workspaces, 1);
  EXPECT_EQ(got.modes, single_->modes);      // the same files and directories, no temporary ones
  EXPECT_EQ(got.markers, single_->markers);  // each marker whole and the same bytes
  ASSERT_FALSE(got.database.empty());
  EXPECT_EQ(SQLite(got.database, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(SQLite(got.database, "SELECT count(*), max(version_num) FROM alembic_version;"),
            "1|d6b127a8ef90\n");
  EXPECT_EQ(SQLite(got.database, "SELECT name, version FROM schema_metadata;"),
            "vantorel|vantorel-d6b127a8ef90\n");
}

INSTANTIATE_TEST_SUITE_P(Rounds, FirstOpenTest, ::testing::Range(0, kRounds));

// The variables that make a copy of this binary one opener of the PostgreSQL rounds.
constexpr const char* kChildURL = "DAROVIDIZ_FIRST_OPEN_URL";
constexpr const char* kChildHome = "DAROVIDIZ_FIRST_OPEN_HOME";
constexpr const char* kChildRoot = "DAROVIDIZ_FIRST_OPEN_ROOT";
constexpr const char* kChildGate = "DAROVIDIZ_FIRST_OPEN_GATE";

// One opener, as a process of its own: waits at the gate (a file the parent creates once every
// copy has started, so that they all begin together), then does what opening a workspace on a
// PostgreSQL Core database does: resolves and ensures the state paths under the given home,
// migrates the database to the head revision, verifies it and opens the store over it.
TEST(FirstOpenPostgresChild, OpensTheNewWorkspace) {
  const char* url = std::getenv(kChildURL);
  if (url == nullptr) GTEST_SKIP() << "run as a copy by FirstOpenPostgresTest";
  const std::string home = std::getenv(kChildHome);
  const std::string root = std::getenv(kChildRoot);
  const std::string gate = std::getenv(kChildGate);
  while (!stdfs::exists(gate)) ::usleep(1000);

  const statepaths::LookupEnv lookup = [home](std::string_view name) -> std::optional<std::string> {
    if (name == "VANTOREL_HOME") return home;
    return std::nullopt;
  };
  auto paths = statepaths::Resolve(root, "local", lookup);
  ASSERT_TRUE(paths) << paths.error().Message();
  auto ensured = statepaths::Ensure(*paths);
  ASSERT_TRUE(ensured) << ensured.error().Message();
  auto db = platform::sql::Db::Open(platform::sql::Dialect::kPostgreSQL, url);
  ASSERT_TRUE(db) << db.error().Message();
  auto migrated =
      migrations::MigrateTo(platform::sync::Background(), *db, platform::sql::Dialect::kPostgreSQL,
                            migrations::kHeadRevision);
  ASSERT_TRUE(migrated) << migrated.error().Message();
  auto current = migrations::VerifyCurrent(platform::sync::Background(), *db,
                                           platform::sql::Dialect::kPostgreSQL);
  ASSERT_TRUE(current) << current.error().Message();
  auto store = store::sqlstore::New(std::move(*db), "postgresql");
  ASSERT_TRUE(store) << store.error().Message();
  auto closed = (*store)->Close();
  ASSERT_TRUE(closed) << closed.error().Message();
}

std::string Psql(const std::string& url, const std::string& statement) {
  return oracle::RunCommand({"psql", "-X", "-A", "-t", "-q", "-d", url, "-c", statement})
      .value_or("<psql failed>");
}

// Starts n openers on the workspace root under the state home and the database, lets them go
// at once and waits for them; true when every one succeeded.
bool OpenTogether(int n, const std::string& dir, const std::string& state_home,
                  const std::string& root, const std::string& url) {
  const std::string gate = dir + "/gate";
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pids.push_back(testutil::SpawnSelf(
        "FirstOpenPostgresChild.OpensTheNewWorkspace",
        {{kChildURL, url}, {kChildHome, state_home}, {kChildRoot, root}, {kChildGate, gate}}));
  }
  std::ofstream(gate).put('\n');
  bool all = true;
  for (int i = 0; i < n; ++i) {
    if (pids[i] < 0) {
      all = false;
      continue;
    }
    SCOPED_TRACE(testing::Message() << "opener " << i);
    all = testutil::WaitSelf(pids[i]) && all;
  }
  stdfs::remove(gate);
  return all;
}

class FirstOpenPostgresTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    base_url_ = testutil::PostgresURL();  // skips the round without a server
  }
  void TearDown() override { ::umask(old_umask_); }

  std::string base_url_;
  mode_t old_umask_ = 022;
};

TEST_P(FirstOpenPostgresTest, TwentyProcessesOnANewWorkspaceAndDatabaseAllSucceed) {
  if (base_url_.empty()) return;
  const Burners load;
  // What one opener alone leaves on a state home and database of its own.
  testutil::TempDir single_dir;
  auto single_db = testutil::PostgresDatabase::Create(base_url_);
  ASSERT_TRUE(single_db) << single_db.error().Message();
  ASSERT_TRUE(stdfs::create_directories(single_dir.Join("ws")));
  ASSERT_TRUE(OpenTogether(1, single_dir.path(), single_dir.Join("home"), single_dir.Join("ws"),
                           single_db->url()));
  const Layout single = Read(single_dir.Join("home"));
  ASSERT_EQ(single.workspaces, 1);
  ASSERT_EQ(single.markers.size(), 2u);

  testutil::TempDir tmp;
  auto database = testutil::PostgresDatabase::Create(base_url_);
  ASSERT_TRUE(database) << database.error().Message();
  ASSERT_TRUE(stdfs::create_directories(tmp.Join("ws")));
  EXPECT_TRUE(
      OpenTogether(kProcesses, tmp.path(), tmp.Join("home"), tmp.Join("ws"), database->url()));

  const Layout got = Read(tmp.Join("home"));
  EXPECT_EQ(got.workspaces, 1);
  EXPECT_EQ(got.modes, single.modes);      // the same files and directories, no temporary ones
  EXPECT_EQ(got.markers, single.markers);  // each marker whole and the same bytes
  EXPECT_EQ(Psql(database->url(), "SELECT count(*), max(version_num) FROM alembic_version;"),
            "1|d6b127a8ef90\n");
  EXPECT_EQ(Psql(database->url(), "SELECT name, version FROM schema_metadata;"),
            "vantorel|vantorel-d6b127a8ef90\n");
  // The same tables as the single opener's database, each created once.
  const std::string tables =
      "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
      "WHERE table_schema = 'public';";
  EXPECT_EQ(Psql(database->url(), tables), Psql(single_db->url(), tables));
}

INSTANTIATE_TEST_SUITE_P(Rounds, FirstOpenPostgresTest, ::testing::Range(0, kPostgresRounds));

}  // namespace
}  // namespace darovidiz::cmd
