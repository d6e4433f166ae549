// Root goal creations per second through the Core service on a SQLite file, beside a raw sqlite3
// reference doing the same number of row writes per transaction with the same pragmas.
//
// Each creation runs in a fresh session (one session creates one root goal) under a fresh key.
// Before the timed runs a probe database counts, with triggers, the rows one creation inserts
// and updates; the raw reference then does exactly that many inserts and updates in each
// transaction (BEGIN IMMEDIATE, the idempotency lookup, the writes, COMMIT), with payloads of the
// size the goal snapshot has. Argument 0 runs the Core database's own pragmas, argument 1 adds
// synchronous(NORMAL). The run ends with the ratio of the rates.
//
// Beside it, the fair reference of each command (root goal creation, a memory write and a
// checkpoint on one root stream): the statements the command executes, captured on a probe
// database and replayed raw (statement_replay.h), with the service's rate against that.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "migrations/migrations.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"
#include "service/service.h"
#include "store/sqlstore/sqlstore.h"

#include "bench_support.h"
#include "brief.h"
#include "probe_service.h"
#include "statement_replay.h"

namespace {

using namespace darovidiz::bench;

namespace sql = darovidiz::platform::sql;
namespace store = darovidiz::store;
namespace errors = darovidiz::platform::errors;
namespace service = darovidiz::service;
namespace core = darovidiz::core;
namespace domain = darovidiz::domain;
using darovidiz::platform::time::Instant;

core::CreateGoalCommand Command(int64_t n) {
  core::CreateGoalCommand cmd;
  cmd.goal_id = "goal-" + std::to_string(n);
  cmd.title = "Refactor the session store";
  cmd.description = "Split the session store into a reader and a writer, keep every test green";
  cmd.status = "active";
  cmd.tags = {"storage", "refactor"};
  domain::CompletionCriterion c;
  c.criterion_id = "tests-green";
  c.description = "The whole test suite passes on both engines";
  c.updated_at = Instant{1738314307, 123456000};
  cmd.criteria = {c};
  return cmd;
}

core::CommandMeta Meta(int64_t n) {
  core::CommandMeta meta;
  meta.workspace.workspace_id = "ws";
  meta.actor.actor_id = "user-1";
  meta.actor.kind = "human";
  meta.session_id = "session-" + std::to_string(n);
  meta.idempotency_key = "bench-key-" + std::to_string(n);
  return meta;
}

// A migrated Core database with a service over it.
struct Core {
  sql::Db db;
  std::unique_ptr<store::sqlstore::Store> store;
  std::optional<service::Service> svc;
  std::string error;

  explicit Core(const std::string& uri, service::Options options = {}) {
    auto opened = sql::Db::Open(sql::Dialect::kSQLite, uri);
    if (!opened) {
      error = opened.error().Message();
      return;
    }
    db = *opened;
    auto migrated = darovidiz::migrations::MigrateTo(darovidiz::platform::sync::Background(), db,
                                                     sql::Dialect::kSQLite,
                                                     darovidiz::migrations::kHeadRevision);
    if (!migrated) {
      error = migrated.error().Message();
      return;
    }
    auto made = store::sqlstore::New(db, "sqlite");
    if (!made) {
      error = made.error().Message();
      return;
    }
    store = std::move(*made);
    auto s = service::NewWithOptions(store.get(), std::move(options));
    if (!s) {
      error = s.error().Message();
      return;
    }
    svc.emplace(std::move(*s));
  }
  ~Core() {
    svc.reset();
    if (store) (void)store->Close();
    (void)db.Close();
  }
};

// What one root goal creation writes, counted by triggers in a probe database.
struct Writes {
  int64_t inserts = 0;
  int64_t updates = 0;
  size_t snapshot_bytes = 0;
  std::string error;
};

const Writes& CreationWrites() {
  static const Writes writes = [] {
    Writes w;
    Dir dir{"darovidiz-goal-bench"};
    Core core(CoreURI(dir.path() + "/probe.db", true));
    if (!core.error.empty()) {
      w.error = core.error;
      return w;
    }
    std::string triggers = "CREATE TABLE write_count (kind TEXT NOT NULL);\n";
    auto tables = core.db.With(darovidiz::platform::sync::Background())
                      .Query(
                          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                          "'sqlite_%' AND "
                          "name <> 'write_count'");
    if (!tables) {
      w.error = tables.error().Message();
      return w;
    }
    std::vector<std::string> names;
    while (tables->Next().value_or(false)) names.push_back(tables->Text(0).value_or(""));
    tables->Close();
    for (const std::string& t : names) {
      triggers += "CREATE TRIGGER count_insert_" + t + " AFTER INSERT ON " + t +
                  " BEGIN INSERT INTO write_count VALUES ('insert'); END;\n";
      triggers += "CREATE TRIGGER count_update_" + t + " AFTER UPDATE ON " + t +
                  " BEGIN INSERT INTO write_count VALUES ('update'); END;\n";
    }
    if (auto done = core.db.With(darovidiz::platform::sync::Background()).Exec(triggers); !done) {
      w.error = done.error().Message();
      return w;
    }
    auto made = core.svc->CreateGoal(core::CallContext{}, Meta(1), Command(1));
    if (!made) {
      w.error = made.error().Message();
      return w;
    }
    w.snapshot_bytes = made->canonical_json.size();
    w.inserts = core.db.With(darovidiz::platform::sync::Background())
                    .QueryRow("SELECT count(*) FROM write_count WHERE kind = 'insert'")
                    .Int64(0)
                    .value_or(0);
    w.updates = core.db.With(darovidiz::platform::sync::Background())
                    .QueryRow("SELECT count(*) FROM write_count WHERE kind = 'update'")
                    .Int64(0)
                    .value_or(0);
    return w;
  }();
  return writes;
}

void BM_CreateGoal(benchmark::State& state) {
  Dir dir("darovidiz-goal-bench");
  Core core(CoreURI(dir.path() + "/core.db", state.range(0) == 1));
  if (!core.error.empty()) {
    state.SkipWithError(core.error.c_str());
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto made = core.svc->CreateGoal(core::CallContext{}, Meta(n), Command(n));
    if (!made) {
      state.SkipWithError(made.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(made->canonical_json.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateGoal)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(3.0))
    ->UseRealTime();

constexpr const char* kRawSchema = R"(
CREATE TABLE idempotency_records (
  id VARCHAR(160) NOT NULL PRIMARY KEY,
  workspace VARCHAR(255) NOT NULL,
  idempotency_key VARCHAR(512) NOT NULL,
  response JSON NOT NULL,
  created_at VARCHAR(32) NOT NULL,
  CONSTRAINT uq_idempotency_records_workspace_key UNIQUE (workspace, idempotency_key)
);
CREATE TABLE rows (
  id VARCHAR(160) NOT NULL PRIMARY KEY,
  workspace VARCHAR(255) NOT NULL,
  version INTEGER NOT NULL,
  payload JSON NOT NULL,
  created_at VARCHAR(32) NOT NULL,
  updated_at VARCHAR(32) NOT NULL
);
CREATE INDEX ix_rows_workspace ON rows (workspace);
)";

void BM_RawSQLiteGoalWrites(benchmark::State& state) {
  const Writes& writes = CreationWrites();
  if (!writes.error.empty() || writes.inserts < 1) {
    state.SkipWithError(("probe failed: " + writes.error).c_str());
    return;
  }
  Dir dir("darovidiz-goal-bench");
  const std::string path = dir.path() + "/raw.db";
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    state.SkipWithError("cannot open the database");
    sqlite3_close_v2(raw);
    return;
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  for (const std::string& pragma : Pragmas(state.range(0) == 1)) Exec(raw, pragma.c_str());
  if (!Exec(raw, kRawSchema)) {
    state.SkipWithError(sqlite3_errmsg(raw));
    return;
  }
  Stmt begin = Prepare(raw, "BEGIN IMMEDIATE");
  Stmt commit = Prepare(raw, "COMMIT");
  Stmt lookup = Prepare(raw,
                        "SELECT id, response FROM idempotency_records WHERE workspace = ? AND "
                        "idempotency_key = ?");
  Stmt insert = Prepare(raw,
                        "INSERT INTO rows (id, workspace, version, payload, created_at, "
                        "updated_at) VALUES (?, ?, 1, ?, ?, ?)");
  Stmt update = Prepare(raw,
                        "UPDATE rows SET version = version + 1, updated_at = ? WHERE workspace = "
                        "? AND id = ?");
  Stmt record = Prepare(raw,
                        "INSERT INTO idempotency_records (id, workspace, idempotency_key, "
                        "response, created_at) VALUES (?, ?, ?, ?, ?)");
  const std::string ws = "ws", created = "2025-01-31T09:05:07.123456Z";
  const std::string payload(writes.snapshot_bytes, 'x');
  const std::string json = "\"" + payload + "\"";
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    const std::string key = "bench-key-" + std::to_string(n);
    bool ok = Run(begin.get());
    BindText(lookup.get(), 1, ws);
    BindText(lookup.get(), 2, key);
    bool found = false;
    while (sqlite3_step(lookup.get()) == SQLITE_ROW) found = true;
    sqlite3_reset(lookup.get());
    ok = ok && !found;
    // The idempotency record is one of the inserts.
    const std::string first = "row-" + std::to_string(n) + "-0";
    for (int64_t i = 0; ok && i < writes.inserts - 1; ++i) {
      BindText(insert.get(), 1, "row-" + std::to_string(n) + "-" + std::to_string(i));
      BindText(insert.get(), 2, ws);
      BindText(insert.get(), 3, json);
      BindText(insert.get(), 4, created);
      BindText(insert.get(), 5, created);
      ok = Run(insert.get());
    }
    for (int64_t i = 0; ok && i < writes.updates; ++i) {
      BindText(update.get(), 1, created);
      BindText(update.get(), 2, ws);
      BindText(update.get(), 3, first);
      ok = Run(update.get());
    }
    BindText(record.get(), 1, "rec-" + std::to_string(n));
    BindText(record.get(), 2, ws);
    BindText(record.get(), 3, key);
    BindText(record.get(), 4, json);
    BindText(record.get(), 5, created);
    ok = ok && Run(record.get());
    ok = ok && Run(commit.get());
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(raw));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSQLiteGoalWrites)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(3.0))
    ->UseRealTime();

// A clock that always reads the same instant, for the probe databases.
// One benchmarked command: the set-up of its database before the first command, and command n
// (from 1) through the service.
struct CommandKind {
  std::function<errors::Status(service::Service&)> setup;
  std::function<errors::Status(service::Service&, int64_t)> run;
};

errors::Status Failed(const errors::Error& e) { return errors::Fail(e); }

// Root goal creation n in session n, both named by the iteration's tag.
CommandKind GoalCreation() {
  CommandKind k;
  k.setup = [](service::Service&) -> errors::Status { return {}; };
  k.run = [](service::Service& s, int64_t n) -> errors::Status {
    core::CommandMeta meta = Meta(n);
    meta.session_id = "session-" + Tag(n);
    meta.idempotency_key = "bench-key-" + Tag(n);
    core::CreateGoalCommand cmd = Command(n);
    cmd.goal_id = "goal-" + Tag(n);
    auto made = s.CreateGoal(core::CallContext{}, meta, cmd);
    if (!made) return Failed(made.error());
    return {};
  };
  return k;
}

// The agent's root goal "root" (in session "session-root") that the stream commands work on,
// with the agent as its owner.
errors::Status SeedRoot(service::Service& s) {
  core::CommandMeta meta = Meta(0);
  meta.session_id = "session-root";
  meta.idempotency_key = "root-key";
  core::CreateGoalCommand cmd = Command(0);
  cmd.goal_id = "root";
  auto made = s.CreateGoal(core::CallContext{}, meta, cmd);
  if (!made) return Failed(made.error());
  return {};
}

core::CommandMeta StreamMeta(const std::string& key) {
  core::CommandMeta meta = Meta(0);
  meta.session_id = "session-root";
  meta.idempotency_key = key;
  return meta;
}

// The stream and goal versions of the root goal now.
errors::Result<std::pair<int64_t, int64_t>> RootVersions(service::Service& s) {
  auto goal = s.GetGoal(core::CallContext{}, StreamMeta(""), core::GoalQuery{"root"});
  if (!goal) return errors::Fail(goal.error());
  return std::pair<int64_t, int64_t>{goal->stream_version, goal->goal_version};
}

// The set-up of the stream commands: seeds the root goal and keeps its versions in versions.
std::function<errors::Status(service::Service&)> SeedRootInto(
    std::shared_ptr<std::pair<int64_t, int64_t>> versions) {
  return [versions](service::Service& s) -> errors::Status {
    DZ_TRY(SeedRoot(s));
    *versions = DZ_TRY(RootVersions(s));
    return {};
  };
}

// Memory write n: one shared semantic memory with a claim of its own.
CommandKind MemoryWrite() {
  auto versions = std::make_shared<std::pair<int64_t, int64_t>>();
  CommandKind k;
  k.setup = SeedRootInto(versions);
  k.run = [versions](service::Service& s, int64_t n) -> errors::Status {
    domain::SemanticMemoryPayload p;
    p.subject = "session store " + Tag(n);
    p.predicate = "is split into";
    p.object = darovidiz::canonical::Value("a reader and a writer");
    p.confidence = 0.75;
    domain::MemoryWrite w;
    w.memory_id = "memory-" + Tag(n);
    w.visibility = "shared";
    w.payload = domain::MemoryPayload{p};
    w.provenance.kind = "user";
    w.provenance.actor_id = "user-1";
    w.provenance.captured_at = Instant{1738314307, 123456000};
    w.temporal.valid_from = w.provenance.captured_at;
    w.temporal.transaction_from = w.provenance.captured_at;
    core::WriteMemoryCommand cmd;
    cmd.root_goal_id = "root";
    cmd.writes = {w};
    cmd.expected_stream_version = versions->first;
    auto done = s.WriteMemory(core::CallContext{}, StreamMeta("memory-key-" + Tag(n)), cmd);
    if (!done) return Failed(done.error());
    versions->first = done->stream_version;
    return {};
  };
  return k;
}

// Checkpoint n of the root goal.
CommandKind GoalCheckpoint() {
  auto versions = std::make_shared<std::pair<int64_t, int64_t>>();
  CommandKind k;
  k.setup = SeedRootInto(versions);
  k.run = [versions](service::Service& s, int64_t n) -> errors::Status {
    core::CheckpointCommand cmd;
    cmd.goal_id = "root";
    cmd.progress = {0.5, "split the store " + Tag(n), {"reader done"}};
    cmd.working_state.focus = "the writer";
    cmd.working_state.next_actions = {"run the tests"};
    cmd.expected_stream_version = versions->first;
    cmd.expected_goal_version = versions->second;
    auto done = s.Checkpoint(core::CallContext{}, StreamMeta("checkpoint-key-" + Tag(n)), cmd);
    if (!done) return Failed(done.error());
    versions->first = done->value.checkpoint.stream_version;
    versions->second = done->value.checkpoint.goal_version;
    return {};
  };
  return k;
}

CommandKind Kind(int64_t which) {
  switch (which) {
    case 0:
      return GoalCreation();
    case 1:
      return MemoryWrite();
    default:
      return GoalCheckpoint();
  }
}
constexpr const char* kKindNames[] = {"CreateGoal", "WriteMemory", "Checkpoint"};

// The service's rate for the command kind (argument 0) under the pragmas (argument 1).
void BM_Command(benchmark::State& state) {
  Dir dir("darovidiz-goal-bench");
  Core core(CoreURI(dir.path() + "/core.db", state.range(1) == 1));
  if (!core.error.empty()) {
    state.SkipWithError(core.error.c_str());
    return;
  }
  CommandKind kind = Kind(state.range(0));
  if (auto ready = kind.setup(*core.svc); !ready) {
    state.SkipWithError(ready.error().Message().c_str());
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    if (auto done = kind.run(*core.svc, ++n); !done) {
      state.SkipWithError(done.error().Message().c_str());
      break;
    }
  }
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Command)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(3.0))
    ->UseRealTime();

// The statements of commands 2 and 3 of the kind, after its set-up and command 1, on a probe
// database.
struct Captures {
  std::vector<CapturedStatement> first, second;
  std::string error;
};
const Captures& CommandCaptures(int64_t which) {
  static std::map<int64_t, Captures> all;
  auto [it, added] = all.try_emplace(which);
  if (!added) return it->second;
  Captures& c = it->second;
  TraceNewConnections();
  Dir dir("darovidiz-goal-bench");
  ProbeIDs ids;
  Core core(CoreURI(dir.path() + "/probe.db", true), ProbeOptions(&ids));
  if (!core.error.empty()) {
    c.error = core.error;
    return c;
  }
  CommandKind kind = Kind(which);
  errors::Status status = kind.setup(*core.svc);
  for (int64_t n = 1; status && n <= 3; ++n) {
    ids.command = n;
    std::vector<CapturedStatement> got =
        CaptureStatements([&] { status = kind.run(*core.svc, n); });
    if (n == 2) c.first = std::move(got);
    if (n == 3) c.second = std::move(got);
  }
  if (!status) c.error = status.error().Message();
  // DAROVIDIZ_BENCH_STATEMENTS=1 prints the statements of one command, to read what it runs.
  if (const char* show = getenv("DAROVIDIZ_BENCH_STATEMENTS"); show != nullptr && *show == '1') {
    for (const CapturedStatement& s : c.second) std::fprintf(stderr, "%s\n", s.sql.c_str());
  }
  return c;
}

// The raw replay of the kind's captured statements (argument 0) under the pragmas (argument 1),
// on a database with the same schema, set-up and first command.
void BM_RawReplay(benchmark::State& state) {
  const Captures& captures = CommandCaptures(state.range(0));
  if (!captures.error.empty()) {
    state.SkipWithError(("capture failed: " + captures.error).c_str());
    return;
  }
  Dir dir("darovidiz-goal-bench");
  const std::string path = dir.path() + "/raw.db";
  {
    ProbeIDs ids;
    Core core(CoreURI(path, state.range(1) == 1), ProbeOptions(&ids));
    CommandKind kind = Kind(state.range(0));
    errors::Status status = core.error.empty() ? kind.setup(*core.svc) : errors::Fail(core.error);
    ids.command = 1;
    if (status) status = kind.run(*core.svc, 1);
    if (!status) {
      state.SkipWithError(status.error().Message().c_str());
      return;
    }
  }
  RawReplay raw =
      OpenReplay(path, Pragmas(state.range(1) == 1), captures.first, captures.second, 2);
  if (!raw.replay) {
    state.SkipWithError(raw.error.c_str());
    return;
  }
  std::optional<StatementReplay>& replay = raw.replay;
  std::string error;
  int64_t n = 1;
  for (auto _ : state) {
    if (!replay->Run(++n, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters["statements"] = static_cast<double>(replay->statements());
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawReplay)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(3.0))
    ->UseRealTime();

// A Core whose workspace holds the given number of root goals: the first created through the
// service, the others by the raw replay of a root goal creation's captured statements (each with
// its own goal, session and receipt), with synchronous(OFF) while seeding.
struct GoalsAtSize {
  Dir dir{"darovidiz-goal-bench"};
  ProbeIDs ids;
  std::optional<Core> core;
  int64_t next = 0;  // the tag of the next creation through the service
  std::string error;

  explicit GoalsAtSize(int64_t goals) {
    const Captures& captures = CommandCaptures(0);
    if (!captures.error.empty()) {
      error = "capture failed: " + captures.error;
      return;
    }
    const std::string path = dir.path() + "/core.db";
    core.emplace(CoreURI(path, false), ProbeOptions(&ids));
    if (!core->error.empty()) {
      error = core->error;
      return;
    }
    ids.command = 1;
    if (errors::Status first = GoalCreation().run(*core->svc, 1); !first) {
      error = first.error().Message();
      return;
    }
    std::vector<std::string> pragmas = Pragmas(false);
    pragmas.push_back("PRAGMA synchronous = OFF");
    RawReplay seeding = OpenReplay(path, pragmas, captures.first, captures.second, 2);
    if (!seeding.replay) {
      error = seeding.error;
      return;
    }
    sqlite3* raw = seeding.db.get();
    std::optional<StatementReplay>& replay = seeding.replay;
    replay->SkipTransactions(true);
    for (int64_t n = 2; n <= goals; n += 5000) {
      Exec(raw, "BEGIN IMMEDIATE");
      for (int64_t k = n; k < n + 5000 && k <= goals; ++k) {
        if (!replay->Run(k, &error)) return;
      }
      Exec(raw, "COMMIT");
    }
    // DAROVIDIZ_BENCH_KEEP_DATABASE=DIR keeps a copy of the seeded database in DIR, to read the
    // query plans on it.
    if (const char* keep = getenv("DAROVIDIZ_BENCH_KEEP_DATABASE"); keep != nullptr && *keep) {
      const std::string copy = std::string(keep) + "/goals-" + std::to_string(goals) + ".db";
      Exec(raw, ("VACUUM INTO '" + copy + "'").c_str());
    }
    next = goals + 1;
  }
};

// Root goal creation through the service (argument 1: 0) and the bounded list of five goals
// (argument 1: 1) in a workspace of 300 and of 100,000 root goals (argument 0).
void BM_GoalsAtSize(benchmark::State& state) {
  GoalsAtSize at(state.range(0));
  if (!at.error.empty()) {
    state.SkipWithError(at.error.c_str());
    return;
  }
  service::Service& svc = *at.core->svc;
  core::GoalListQuery five;
  five.limit = 5;
  for (auto _ : state) {
    if (state.range(1) == 0) {
      at.ids.command = at.next;
      if (errors::Status made = GoalCreation().run(svc, at.next++); !made) {
        state.SkipWithError(made.error().Message().c_str());
        break;
      }
      continue;
    }
    // The workspace's list, as the continuity API's goal list asks for it (no session).
    core::CommandMeta meta = Meta(1);
    meta.session_id.clear();
    auto listed = svc.ListGoals(core::CallContext{}, meta, five);
    if (!listed || listed->size() != 5) {
      state.SkipWithError(listed ? "the list is not five goals long"
                                 : listed.error().Message().c_str());
      break;
    }
  }
  state.SetLabel(state.range(1) == 0 ? "CreateGoal" : "ListGoals(limit 5)");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GoalsAtSize)
    ->ArgsProduct({{300, ::darovidiz::bench::Sized(100000, 3000)}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const Writes& writes = CreationWrites();
  if (writes.error.empty()) {
    std::printf("one root goal creation writes %lld rows (%lld inserts, %lld updates)\n",
                static_cast<long long>(writes.inserts + writes.updates),
                static_cast<long long>(writes.inserts), static_cast<long long>(writes.updates));
  }
  for (const char* arg : {"/0/", "/1/"}) {
    RateReporter::Rates goals, raw;
    for (const auto& [name, rates] : reporter.rates_) {
      if (name.find(arg) == std::string::npos) continue;
      if (name.starts_with("BM_CreateGoal")) goals = rates;
      if (name.starts_with("BM_RawSQLiteGoalWrites")) raw = rates;
    }
    if (goals.real > 0 && raw.real > 0) {
      std::printf(
          "%s: CreateGoal %.0f commands/s, raw SQLite %.0f transactions/s, service/raw = %.1f%% "
          "(by CPU time: %.0f and %.0f per CPU second, %.1f%%)\n",
          arg[1] == '0' ? "Core pragmas" : "Core pragmas + synchronous(NORMAL)", goals.real,
          raw.real, 100.0 * goals.real / raw.real, goals.cpu, raw.cpu, 100.0 * goals.cpu / raw.cpu);
    }
  }
  // What grows with the workspace's goals.
  for (int64_t which = 0; which < 2; ++which) {
    const auto ms = [&](int64_t goals) {
      return reporter.MsPerIteration("BM_GoalsAtSize/" + std::to_string(goals) + "/" +
                                     std::to_string(which) + "/");
    };
    const double small = ms(300), large = ms(100000);
    if (small > 0 && large > 0) {
      std::printf("%s: %.3f ms at 300 root goals, %.3f ms at 100,000, growth x%.2f\n",
                  which == 0 ? "CreateGoal" : "ListGoals(limit 5)", small, large, large / small);
    }
  }
  // The fair references: each command against the replay of its own statements.
  for (int64_t which = 0; which < 3; ++which) {
    for (int64_t pragmas = 0; pragmas < 2; ++pragmas) {
      const std::string args = "/" + std::to_string(which) + "/" + std::to_string(pragmas) + "/";
      RateReporter::Rates ours, raw;
      for (const auto& [name, rates] : reporter.rates_) {
        if (name.find(args) == std::string::npos) continue;
        if (name.starts_with("BM_Command/")) ours = rates;
        if (name.starts_with("BM_RawReplay/")) raw = rates;
      }
      if (ours.real <= 0 || raw.real <= 0) continue;
      std::printf(
          "%s, %s: service %.0f commands/s, raw replay of its statements %.0f/s, service/replay "
          "= %.1f%% (by CPU time: %.0f and %.0f per CPU second, %.1f%%)\n",
          kKindNames[which], pragmas == 0 ? "Core pragmas" : "Core pragmas + synchronous(NORMAL)",
          ours.real, raw.real, 100.0 * ours.real / raw.real, ours.cpu, raw.cpu,
          100.0 * ours.cpu / raw.cpu);
    }
  }
  return 0;
}
