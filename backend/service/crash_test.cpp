// Commands killed mid-stream: a copy of this binary runs a stream of Core commands (goal
// creations, updates, memory writes, checkpoints) against one database and reports each
// acknowledged command with its answer; the test kills it with SIGKILL at a random moment, many
// times. After each kill the database must still be whole, every acknowledged command must
// replay under its key with the very bytes it answered, none may have been applied twice, and
// the one command that was running either exists with all its effects or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "migrations/migrations.h"
#include "platform/oracle/oracle.h"
#include "platform/sql/dialect_fixture.h"
#include "platform/sql/sql.h"
#include "service/service.h"
#include "store/sqlite/sqlite.h"
#include "store/sqlstore/schema_testing.h"
#include "store/sqlstore/sqlstore.h"
#include "testutil/testing_self_spawn.h"
#include "testutil/testutil.h"

namespace darovidiz::service {
namespace {

namespace sql = platform::sql;
namespace stdfs = std::filesystem;

// Kills per engine: kBatches batches (tests of their own, so that the shards spread them), each
// of kKillsPerBatch kills on a database of its own.
constexpr int kBatches = 8;
constexpr int kKillsPerBatch = 25;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildDialect = "DAROVIDIZ_CRASH_DIALECT";
constexpr const char* kChildDSN = "DAROVIDIZ_CRASH_DSN";
constexpr const char* kChildStart = "DAROVIDIZ_CRASH_START";
constexpr const char* kChildAcks = "DAROVIDIZ_CRASH_ACKS";

// 2024-05-01T10:00:00Z: every instant a command carries, so that a retried command is the
// same request.
constexpr Instant kAt{1714557600, 0};

// Each goal gets five commands in this order, in a session of its own (a session works on one
// root goal); command j belongs to goal j / 5. Every step after the session's moves the goal's
// stream by one.
enum Step { kSession = 0, kCreate = 1, kUpdate = 2, kRemember = 3, kCheckpoint = 4, kSteps = 5 };

std::string GoalID(int64_t unit) { return "crash-goal-" + std::to_string(unit); }
std::string Key(int64_t j) { return "crash-command-" + std::to_string(j); }

core::CommandMeta Meta(std::string key, std::string session) {
  core::CommandMeta m;
  m.workspace.workspace_id = "ws-1";
  m.workspace.timezone = "UTC";
  m.actor.actor_id = "agent-1";
  m.actor.kind = "agent";
  m.actor.agent_id = "agent-1";
  m.session_id = std::move(session);
  m.idempotency_key = std::move(key);
  return m;
}

template <class T>
errors::Result<core::Outcome<std::string>> Text(errors::Result<core::Outcome<T>> r) {
  if (!r) return errors::Fail(r.error());
  core::Outcome<std::string> out;
  out.value = r->canonical_json;
  out.canonical_json = r->canonical_json;
  out.stream_version = r->stream_version;
  out.replayed = r->replayed;
  return out;
}

// Command j of the stream, always the same request for the same j: its answer's canonical text.
errors::Result<core::Outcome<std::string>> Issue(Service& service, int64_t j) {
  const int64_t unit = j / kSteps;
  const std::string goal_id = GoalID(unit);
  const core::CommandMeta meta = Meta(Key(j), "crash-session-" + std::to_string(unit));
  const core::CallContext ctx;
  switch (j % kSteps) {
    case kSession:
      return Text(service.CreateSession(ctx, meta, {}));
    case kCreate: {
      core::CreateGoalCommand c;
      c.goal_id = goal_id;
      c.title = "Goal " + std::to_string(unit);
      c.description = "Work item " + std::to_string(unit);
      c.status = "active";
      domain::CompletionCriterion criterion;
      criterion.criterion_id = "crit-1";
      criterion.description = "Tests pass";
      c.criteria.push_back(criterion);
      c.stamp_criteria_at_creation = true;
      return Text(service.CreateGoal(ctx, meta, c));
    }
    case kUpdate: {
      core::UpdateGoalCommand c;
      c.goal_id = goal_id;
      c.description = "Work item " + std::to_string(unit) + ", refined";
      c.tags = std::vector<std::string>{"crash", "unit-" + std::to_string(unit)};
      c.expected_stream_version = 1;
      c.expected_goal_version = 1;
      return Text(service.UpdateGoal(ctx, meta, c));
    }
    case kRemember: {
      core::WriteMemoryCommand c;
      c.root_goal_id = goal_id;
      c.expected_stream_version = 2;
      domain::MemoryWrite w;
      w.memory_id = "crash-memory-" + std::to_string(unit);
      w.goal_id = goal_id;
      w.visibility = "shared";
      domain::SemanticMemoryPayload p;
      p.subject = "service " + std::to_string(unit);
      p.predicate = "port";
      p.object = canonical::Value(int64_t{8000 + unit});
      p.confidence = 0.5;
      w.payload = domain::MemoryPayload{p};
      w.provenance.kind = "agent";
      w.provenance.actor_id = "agent-1";
      w.provenance.captured_at = kAt;
      w.temporal.valid_from = kAt;
      w.temporal.transaction_from = kAt;
      c.writes.push_back(std::move(w));
      return Text(service.WriteMemory(ctx, meta, c));
    }
    default: {
      core::CheckpointCommand c;
      c.goal_id = goal_id;
      c.progress.fraction_complete = 0.5;
      c.progress.summary = "half way through " + std::to_string(unit);
      c.working_state.focus = "ship";
      c.working_state.next_actions = {"run tests"};
      c.expected_stream_version = 3;
      c.expected_goal_version = 2;
      return Text(service.Checkpoint(ctx, meta, c));
    }
  }
}

sql::Dialect DialectOf(const std::string& name) {
  return name == "postgresql" ? sql::Dialect::kPostgreSQL : sql::Dialect::kSQLite;
}

// The store over the database: SQLite opens the file as the daemon does, without migrating.
errors::Result<std::unique_ptr<store::sqlstore::Store>> OpenStore(sql::Dialect dialect,
                                                                  const std::string& dsn) {
  if (dialect == sql::Dialect::kSQLite) return store::sqlite::Open(dsn, 5000, false);
  auto db = sql::Db::Open(dialect, dsn);
  if (!db) return errors::Fail(db.error());
  return store::sqlstore::New(std::move(*db), "postgresql");
}

// A copy of this binary: the command stream from command DAROVIDIZ_CRASH_START on, one line
// "<j> <canonical answer>" appended to the acknowledgement file after each command succeeds
// (the line "ready" first, once the store is open), until it is killed.
TEST(CrashChild, RunsCommandsUntilKilled) {
  const char* dsn = std::getenv(kChildDSN);
  if (dsn == nullptr) GTEST_SKIP() << "run as a copy by CommandCrashTest";
  const sql::Dialect dialect = DialectOf(std::getenv(kChildDialect));
  const int64_t start = std::stoll(std::getenv(kChildStart));
  const int acks = ::open(std::getenv(kChildAcks), O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_GE(acks, 0);
  auto ack = [&](const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(acks, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  auto store = OpenStore(dialect, dsn);
  ASSERT_TRUE(store) << store.error().Message();
  auto service = New(store->get());
  ASSERT_TRUE(service) << service.error().Message();
  ack("ready");
  for (int64_t j = start;; ++j) {
    auto r = Issue(*service, j);
    if (!r) {
      // Said where the test reads it; then wait for the kill like a copy that succeeds.
      ack("failed command " + std::to_string(j) + ": " + r.error().Message());
      for (;;) ::pause();
    }
    ack(std::to_string(j) + " " + r->canonical_json);
  }
}

struct Ack {
  int64_t index;
  std::string answer;
};

// The whole lines of the acknowledgement file from offset on (a line cut by the kill is not
// an acknowledgement); whether "ready" was among them, and the failure the copy reported.
std::vector<Ack> ReadAcks(const std::string& path, size_t offset, bool& ready,
                          std::string* failure = nullptr) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str().substr(std::min(offset, ss.str().size()));
  std::vector<Ack> out;
  size_t pos = 0;
  ready = false;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string line = text.substr(pos, nl - pos);
    if (line == "ready") {
      ready = true;
      continue;
    }
    if (line.starts_with("failed ")) {
      if (failure != nullptr) *failure = line;
      continue;
    }
    const size_t space = line.find(' ');
    out.push_back({std::stoll(line.substr(0, space)), line.substr(space + 1)});
  }
  return out;
}

size_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(size);
}

class CommandCrashTest : public ::testing::TestWithParam<std::tuple<sql::Dialect, int>> {
 protected:
  void SetUp() override {
    dialect_ = std::get<0>(GetParam());
    if (dialect_ == sql::Dialect::kSQLite) {
      dsn_ = tmp_.Join("core.db");
      auto db = sql::Db::Open(dialect_, sql::SQLiteURI(dsn_));
      ASSERT_TRUE(db);
      auto migrated = store::sqlstore::MigrateToHead(*db, dialect_);
      ASSERT_TRUE(migrated) << migrated.error().Message();
      ASSERT_TRUE(db->Close());
      return;
    }
    const std::string base = testutil::PostgresURL();
    if (base.empty()) return;
    auto database = testutil::PostgresDatabase::Create(base);
    ASSERT_TRUE(database) << database.error().Message();
    database_.emplace(std::move(*database));
    dsn_ = database_->url();
    auto db = sql::Db::Open(dialect_, dsn_);
    ASSERT_TRUE(db);
    auto migrated = store::sqlstore::MigrateToHead(*db, dialect_);
    ASSERT_TRUE(migrated) << migrated.error().Message();
    ASSERT_TRUE(db->Close());
  }

  sql::Db OpenDb() {
    auto db =
        sql::Db::Open(dialect_, dialect_ == sql::Dialect::kSQLite ? sql::SQLiteURI(dsn_) : dsn_);
    EXPECT_TRUE(db);
    return db ? std::move(*db) : sql::Db();
  }

  // The database as a fresh opener finds it: structure at the head, and on SQLite the file's
  // own integrity check by the sqlite3 tool.
  void CheckWhole() {
    if (dialect_ == sql::Dialect::kSQLite) {
      EXPECT_EQ(platform::oracle::RunCommand({"sqlite3", dsn_, "PRAGMA integrity_check;"}), "ok\n");
    }
    sql::Db db = OpenDb();
    auto current = migrations::VerifyCurrent(platform::sync::Background(), db, dialect_);
    EXPECT_TRUE(current) << current.error().Message();
    ASSERT_TRUE(db.Close());
  }

  // The stream's commands that have a receipt, by index, and each goal's stream version.
  void ReadApplied(std::map<int64_t, bool>& receipts, std::map<int64_t, int64_t>& versions) {
    sql::Db db = OpenDb();
    auto rows =
        db.With(platform::sync::Background())
            .Query(
                "SELECT idempotency_key FROM idempotency_records WHERE idempotency_key LIKE "
                "'crash-command-%'");
    ASSERT_TRUE(rows) << rows.error().Message();
    while (rows->Next().value_or(false)) {
      const std::string key = rows->Text(0).value_or("");
      receipts[std::stoll(key.substr(std::string("crash-command-").size()))] = true;
    }
    rows->Close();
    auto goals = db.With(platform::sync::Background())
                     .Query("SELECT id, stream_version FROM goals WHERE id LIKE 'crash-goal-%'");
    ASSERT_TRUE(goals) << goals.error().Message();
    while (goals->Next().value_or(false)) {
      const std::string id = goals->Text(0).value_or("");
      versions[std::stoll(id.substr(std::string("crash-goal-").size()))] =
          goals->Int64(1).value_or(-1);
    }
    goals->Close();
    ASSERT_TRUE(db.Close());
  }

  int64_t Count(const std::string& table) {
    sql::Db db = OpenDb();
    auto n =
        db.With(platform::sync::Background()).QueryRow("SELECT count(*) FROM " + table).Int64(0);
    EXPECT_TRUE(db.Close());
    return n.value_or(-1);
  }

  sql::Dialect dialect_ = sql::Dialect::kSQLite;
  testutil::TempDir tmp_;
  std::optional<testutil::PostgresDatabase> database_;
  std::string dsn_;
};

TEST_P(CommandCrashTest, KilledAtRandomLosesNothingAndAppliesNothingTwice) {
  if (dsn_.empty()) return;  // no PostgreSQL server: skipped in SetUp
  std::mt19937 random(std::random_device{}());
  const std::string acks_path = tmp_.Join("acks");
  int64_t next = 0;  // the first command the next copy runs: the one after the last acknowledged
  int64_t commands_acknowledged = 0;
  int applied_unacknowledged = 0;
  int64_t command_micros = 20000;  // how long one command takes, as measured so far
  for (int kill = 0; kill < kKillsPerBatch; ++kill) {
    SCOPED_TRACE(testing::Message() << "kill " << kill << ", starting at command " << next);
    const size_t offset = FileSize(acks_path);
    const pid_t pid = testutil::SpawnSelf("CrashChild.RunsCommandsUntilKilled",
                                          {{kChildDialect, std::string(sql::DialectName(dialect_))},
                                           {kChildDSN, dsn_},
                                           {kChildStart, std::to_string(next)},
                                           {kChildAcks, acks_path}});
    ASSERT_GT(pid, 0);
    // Once the copy is ready, let it acknowledge a random number of commands (0 to 3), then
    // kill it at a random moment within about the time one command takes, so that the kills
    // land anywhere in a command: before, during and after its commit.
    const int before_kill = std::uniform_int_distribution<int>(0, 3)(random);
    bool ready = false;
    std::string failure;
    size_t seen = 0;
    auto last = Clock::now();
    for (int waited = 0;
         (!ready || seen < static_cast<size_t>(before_kill)) && failure.empty() && waited < 60000;
         ++waited) {
      const size_t now_seen = ReadAcks(acks_path, offset, ready, &failure).size();
      if (ready && seen == 0 && now_seen == 0) last = Clock::now();
      if (now_seen > seen) {
        // A moving average of the time between acknowledgements.
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - last);
        command_micros = (3 * command_micros + took.count() / (now_seen - seen)) / 4;
        last = Clock::now();
        seen = now_seen;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(ready) << "the copy never opened the store";
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(0, command_micros * 3 / 2)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy stopped on its own (status " << status << ")";

    const std::vector<Ack> acked = ReadAcks(acks_path, offset, ready, &failure);
    ASSERT_EQ(failure, "");
    ASSERT_NO_FATAL_FAILURE(CheckWhole());

    std::map<int64_t, bool> receipts;
    std::map<int64_t, int64_t> versions;
    ASSERT_NO_FATAL_FAILURE(ReadApplied(receipts, versions));
    // The applied commands are exactly a prefix of the stream, and each goal's stream moved
    // once for each of its applied commands: nothing half applied, nothing twice.
    const int64_t applied = static_cast<int64_t>(receipts.size());
    for (int64_t j = 0; j < applied; ++j) EXPECT_TRUE(receipts.count(j)) << "command " << j;
    int64_t goals = 0;
    for (int64_t unit = 0; unit * kSteps < applied; ++unit) {
      const int64_t steps = std::min<int64_t>(kSteps, applied - unit * kSteps);
      if (steps <= kCreate) continue;  // only its session so far
      ++goals;
      const auto found = versions.find(unit);
      EXPECT_EQ(found == versions.end() ? 0 : found->second, steps - kCreate) << "goal " << unit;
    }
    EXPECT_EQ(static_cast<int64_t>(versions.size()), goals);
    if (!acked.empty()) {
      EXPECT_LT(acked.back().index, applied);
    }

    // Every acknowledged command replays with the bytes it answered, and writes nothing.
    const int64_t events = Count("continuity_events");
    const int64_t records = Count("idempotency_records");
    auto store = OpenStore(dialect_, dsn_);
    ASSERT_TRUE(store) << store.error().Message();
    auto service = New(store->get());
    ASSERT_TRUE(service);
    for (const Ack& a : acked) {
      auto again = Issue(*service, a.index);
      ASSERT_TRUE(again) << "command " << a.index << ": " << again.error().Message();
      EXPECT_TRUE(again->replayed) << "command " << a.index;
      EXPECT_EQ(again->canonical_json, a.answer) << "command " << a.index;
    }
    ASSERT_TRUE((*store)->Close());
    EXPECT_EQ(Count("continuity_events"), events);
    EXPECT_EQ(Count("idempotency_records"), records);
    if (HasFailure()) return;

    // The command running at the kill had committed but not yet said so.
    if (applied > next + static_cast<int64_t>(acked.size())) ++applied_unacknowledged;
    commands_acknowledged += static_cast<int64_t>(acked.size());
    if (!acked.empty()) next = acked.back().index + 1;
  }
  RecordProperty("commands_acknowledged", static_cast<int>(commands_acknowledged));
  RecordProperty("commands_applied", static_cast<int>(next));
  RecordProperty("applied_unacknowledged", applied_unacknowledged);
}

INSTANTIATE_TEST_SUITE_P(Engines, CommandCrashTest,
                         testing::Combine(testing::Values(sql::Dialect::kSQLite,
                                                          sql::Dialect::kPostgreSQL),
                                          testing::Range(0, kBatches)),
                         [](const testing::TestParamInfo<std::tuple<sql::Dialect, int>>& info) {
                           return std::string(sql::DialectName(std::get<0>(info.param))) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace darovidiz::service
