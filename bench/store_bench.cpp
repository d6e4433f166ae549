// Idempotent command transactions per second through the SQL store on a SQLite file, beside the
// same work written directly against the sqlite3 C API: the same pragmas and the same
// transaction shape (BEGIN IMMEDIATE, the idempotency lookup, one row insert, the idempotency
// record insert, COMMIT). Both use fresh keys, so every command runs its body.
//
// Argument 0 runs the Core database's own pragmas (busy time-out, foreign keys, WAL), where each
// commit waits for the disk; argument 1 adds synchronous(NORMAL), which leaves the commit in
// memory and shows what the store itself costs. The run ends with the ratio of the rates.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "migrations/migrations.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"
#include "store/sqlstore/sqlstore.h"

#include "bench_support.h"
#include "brief.h"

namespace {

using namespace darovidiz::bench;

namespace sql = darovidiz::platform::sql;
namespace store = darovidiz::store;
namespace errors = darovidiz::platform::errors;

// The receipts table of the Core schema, then the one table of the benchmark's own command.
constexpr const char* kItems = R"(
CREATE TABLE items (
  id VARCHAR(160) NOT NULL PRIMARY KEY,
  workspace VARCHAR(255) NOT NULL,
  payload JSON NOT NULL,
  created_at VARCHAR(32) NOT NULL
);
)";

std::string Schema() {
  std::string text;
  for (const std::string& statement : darovidiz::migrations::IdempotencyRecordsStatements()) {
    text += statement;
    text += ";\n";
  }
  return text + kItems;
}

constexpr const char* kLookup =
    "SELECT id, workspace, operation, idempotency_key, request_hash,\nresponse, "
    "response_status, created_at, expires_at\nFROM idempotency_records WHERE workspace = ? AND "
    "idempotency_key = ?";
constexpr const char* kInsertItem =
    "INSERT INTO items (id, workspace, payload, created_at) VALUES (?, ?, ?, ?)";
constexpr const char* kInsertRecord =
    "INSERT INTO idempotency_records\n(id, workspace, operation, idempotency_key, request_hash, "
    "response, response_status, created_at, expires_at)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kPayload = R"({"title":"Refactor the session store","tags":["a","b"]})";
constexpr const char* kResponse =
    R"({"goal_id":"g-000001","stream_version":1,"status":"active","replayed":false})";
constexpr const char* kCreatedAt = "2025-01-31T09:05:07.123456Z";
constexpr const char* kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

void BM_StoreCommand(benchmark::State& state) {
  Dir dir("darovidiz-store-bench");
  const std::string uri = CoreURI(dir.path() + "/store.db", state.range(0) == 1);
  auto db = sql::Db::Open(sql::Dialect::kSQLite, uri, {.max_readers = 0});
  if (!db || !db->With(darovidiz::platform::sync::Background()).Exec(Schema())) {
    state.SkipWithError("cannot create the database");
    return;
  }
  auto made = darovidiz::store::sqlstore::New(*db, "sqlite");
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  store::Repository& repo = **made;
  const darovidiz::platform::time::Instant created{1738314307, 123456000};
  int64_t n = 0;
  std::string id;
  store::CommandCallbacks callbacks;
  callbacks.replay = [](store::Tx&,
                        const store::IdempotencyRecord& r) -> errors::Result<std::string> {
    return r.response;
  };
  callbacks.execute = [&](store::Tx& tx) -> errors::Result<store::IdempotencyRecord> {
    DZ_TRY(tx.Exec(kInsertItem, {id, "ws", sql::Param::JSON(kPayload), kCreatedAt}));
    store::IdempotencyRecord r;
    r.id = "rec-" + id;
    r.operation = "GoalReceipt";
    r.response = kResponse;
    r.response_status = 201;
    r.created_at = created;
    return r;
  };
  store::Admission admission{"ws", "CreateGoal", "", kHash};
  for (auto _ : state) {
    id = "item-" + std::to_string(++n);
    admission.idempotency_key = "key-" + std::to_string(n);
    auto got = repo.Command(store::sync::Background(), admission, callbacks);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->response_json.data());
  }
  state.SetItemsProcessed(state.iterations());
  (void)repo.Close();
}
BENCHMARK(BM_StoreCommand)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(3.0))
    ->UseRealTime();

void BM_RawSQLiteCommand(benchmark::State& state) {
  Dir dir("darovidiz-store-bench");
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
  if (!Exec(raw, Schema().c_str())) {
    state.SkipWithError(sqlite3_errmsg(raw));
    return;
  }
  Stmt begin = Prepare(raw, "BEGIN IMMEDIATE");
  Stmt commit = Prepare(raw, "COMMIT");
  Stmt lookup = Prepare(raw, kLookup);
  Stmt item = Prepare(raw, kInsertItem);
  Stmt record = Prepare(raw, kInsertRecord);
  const std::string ws = "ws", payload = kPayload, response = kResponse, created = kCreatedAt,
                    hash = kHash, operation = "GoalReceipt";
  int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "item-" + std::to_string(++n);
    const std::string key = "key-" + std::to_string(n);
    bool ok = Run(begin.get());
    BindText(lookup.get(), 1, ws);
    BindText(lookup.get(), 2, key);
    bool found = false;
    while (sqlite3_step(lookup.get()) == SQLITE_ROW) found = true;
    sqlite3_reset(lookup.get());
    ok = ok && !found;
    BindText(item.get(), 1, id);
    BindText(item.get(), 2, ws);
    BindText(item.get(), 3, payload);
    BindText(item.get(), 4, created);
    ok = ok && Run(item.get());
    BindText(record.get(), 1, "rec-" + id);
    BindText(record.get(), 2, ws);
    BindText(record.get(), 3, operation);
    BindText(record.get(), 4, key);
    BindText(record.get(), 5, hash);
    BindText(record.get(), 6, response);
    sqlite3_bind_int64(record.get(), 7, 201);
    BindText(record.get(), 8, created);
    sqlite3_bind_null(record.get(), 9);
    ok = ok && Run(record.get());
    ok = ok && Run(commit.get());
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(raw));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSQLiteCommand)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(3.0))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* arg : {"/0/", "/1/"}) {
    RateReporter::Rates store, raw;
    for (const auto& [name, rates] : reporter.rates_) {
      if (name.find(arg) == std::string::npos) continue;
      if (name.starts_with("BM_StoreCommand")) store = rates;
      if (name.starts_with("BM_RawSQLiteCommand")) raw = rates;
    }
    if (store.real > 0 && raw.real > 0) {
      std::printf(
          "%s: store %.0f commands/s, raw SQLite %.0f commands/s, store/raw = %.1f%% "
          "(by CPU time: %.0f and %.0f commands per CPU second, %.1f%%)\n",
          arg[1] == '0' ? "Core pragmas" : "Core pragmas + synchronous(NORMAL)", store.real,
          raw.real, 100.0 * store.real / raw.real, store.cpu, raw.cpu, 100.0 * store.cpu / raw.cpu);
    }
  }
  return 0;
}
