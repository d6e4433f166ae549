// Root goal creations per second through the Core service on a SQLite file, beside a raw sqlite3
// reference doing the same number of row writes per transaction with the same pragmas.
//
// Each creation runs in a fresh session (one session creates one root goal) under a fresh key.
// Before the timed runs a probe database counts, with triggers, the rows one creation inserts
// and updates; the raw reference then does exactly that many inserts and updates in each
// transaction (BEGIN IMMEDIATE, the idempotency lookup, the writes, COMMIT), with payloads of the
// size the goal snapshot has. Argument 0 runs the Core database's own pragmas, argument 1 adds
// synchronous(NORMAL). The run ends with the ratio of the rates.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "migrations/migrations.h"
#include "platform/sql/sql.h"
#include "service/service.h"
#include "store/sqlstore/sqlstore.h"

#include "bench_support.h"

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

  Core(const std::string& uri) {
    auto opened = sql::Db::Open(sql::Dialect::kSQLite, uri);
    if (!opened) {
      error = opened.error().Message();
      return;
    }
    db = *opened;
    auto migrated = darovidiz::migrations::MigrateTo(db, sql::Dialect::kSQLite,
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
    auto s = service::New(store.get());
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
    auto tables = core.db.Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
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
    if (auto done = core.db.Exec(triggers); !done) {
      w.error = done.error().Message();
      return w;
    }
    auto made = core.svc->CreateGoal(core::CallContext{}, Meta(1), Command(1));
    if (!made) {
      w.error = made.error().Message();
      return w;
    }
    w.snapshot_bytes = made->canonical_json.size();
    w.inserts = core.db.QueryRow("SELECT count(*) FROM write_count WHERE kind = 'insert'")
                    .Int64(0)
                    .value_or(0);
    w.updates = core.db.QueryRow("SELECT count(*) FROM write_count WHERE kind = 'update'")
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
    ->MinTime(3.0)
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
    ->MinTime(3.0)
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
  return 0;
}
