// The SQL layer's own cost per statement: three reads of a Core-configured database run through
// platform::sql beside the same statements on a raw sqlite3 connection, prepared once, in the
// same run. The reads: a point query by primary key reading a row of twelve columns (text and
// integer), a COUNT(*) point query, and a query of five rows. Ours runs them through
// Db::With(ctx).QueryRow (Query and Next for the five rows), inside one Db::Begin read-only
// transaction, and through Query with NextView; the raw side runs each in autocommit and inside
// one transaction. Every path reads every column. The closing lines give the microseconds per
// statement and the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"

namespace {

using namespace darovidiz;
namespace sql = platform::sql;

constexpr int kRows = 2000;
constexpr int kGroupRows = 5;  // rows a few-rows query reads
constexpr int kColumns = 12;

// Columns 0, 3, 6 and 9 are integers, the others text.
bool IsIntegerColumn(int i) { return i % 3 == 0; }

// The queries by their benchmark argument, with their column lists written out as the stores
// write theirs.
const char* const kQueries[] = {
    "SELECT id, goal_key, title, created_ms, status, owner_key, updated_ms, workspace_path, "
    "summary, revision, kind, origin FROM goals WHERE id = ?",
    "SELECT COUNT(*) FROM goals WHERE owner_key = ?",
    "SELECT id, goal_key, title, created_ms, status, owner_key, updated_ms, workspace_path, "
    "summary, revision, kind, origin FROM goals WHERE owner_key = ? ORDER BY id",
};
const char* const kQueryNames[] = {"point row", "count", "few rows"};

// The key the i-th iteration reads: a row id for the point query, an owner for the others.
int64_t Key(int query, int64_t i) {
  if (query == 0) return 1 + (i * 7919) % kRows;
  return (i * 31) % (kRows / kGroupRows);
}

const char* kSchema =
    "CREATE TABLE goals (id INTEGER PRIMARY KEY, goal_key TEXT NOT NULL, title TEXT NOT NULL, "
    "created_ms INTEGER NOT NULL, status TEXT NOT NULL, owner_key INTEGER NOT NULL, "
    "updated_ms INTEGER NOT NULL, workspace_path TEXT NOT NULL, summary TEXT NOT NULL, "
    "revision INTEGER NOT NULL, kind TEXT NOT NULL, origin TEXT NOT NULL);"
    "CREATE INDEX goals_owner ON goals (owner_key, id);";

// One database file with kRows goals, opened both ways.
struct Fixture {
  bench::Dir dir{"sql-bench"};
  sql::Db db;
  sqlite3* raw = nullptr;

  Fixture() {
    const std::string path = dir.path() + "/core.db";
    auto opened = sql::Db::Open(sql::Dialect::kSQLite, bench::CoreURI(path, false));
    if (!opened) Die(opened.error().Message());
    db = std::move(*opened);
    auto ctx = platform::sync::Background();
    if (auto made = db.With(ctx).Exec(kSchema); !made) Die(made.error().Message());
    auto tx = db.Begin(ctx);
    if (!tx) Die(tx.error().Message());
    for (int i = 1; i <= kRows; ++i) {
      const std::string n = std::to_string(i);
      auto put = tx->Exec(
          "INSERT INTO goals VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {int64_t{i}, "goal-" + n + "-0d4c2a7e9b31f5", "Ship the release notes for build " + n,
           int64_t{1767000000000} + i, i % 2 ? "open" : "done", int64_t{(i - 1) / kGroupRows},
           int64_t{1767000500000} + i, "/home/dev/projects/darovidiz/workspaces/w" + n,
           "A summary of goal " + n + " that runs to a sentence or two of plain prose text.",
           int64_t{i % 17}, "task", "dashboard"});
      if (!put) Die(put.error().Message());
    }
    if (auto done = tx->Commit(); !done) Die(done.error().Message());
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      Die("cannot open the raw connection");
    }
    for (const std::string& pragma : bench::Pragmas(false)) bench::Exec(raw, pragma.c_str());
  }
  ~Fixture() {
    sqlite3_close_v2(raw);
    (void)db.Close();
  }

  [[noreturn]] static void Die(const std::string& why) {
    std::fprintf(stderr, "sql bench: %s\n", why.c_str());
    std::abort();
  }
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// Reads every column of the current row as callers do: integers by Int64, texts by Text.
template <class Reader>
bool ReadColumns(const Reader& r, size_t columns) {
  for (size_t i = 0; i < columns; ++i) {
    if (columns == 1 || IsIntegerColumn(static_cast<int>(i))) {
      auto v = r.Int64(i);
      if (!v) return false;
      benchmark::DoNotOptimize(*v);
    } else {
      auto v = r.Text(i);
      if (!v) return false;
      benchmark::DoNotOptimize(v->data());
    }
  }
  return true;
}

// One query through the layer's Querier q: QueryRow for the point queries, Query and Next for
// the few rows; the rows read.
int64_t RunOurs(sql::Querier& q, int query, int64_t key) {
  const size_t columns = query == 1 ? 1 : kColumns;
  if (query != 2) {
    sql::Row row = q.QueryRow(kQueries[query], {key});
    return ReadColumns(row, columns) ? 1 : -1;
  }
  auto rows = q.Query(kQueries[query], {key});
  if (!rows) return -1;
  int64_t n = 0;
  while (true) {
    auto more = rows->Next();
    if (!more) return -1;
    if (!*more) break;
    if (!ReadColumns(*rows, columns)) return -1;
    ++n;
  }
  return n;
}

int64_t Expected(int query) { return query == 2 ? kGroupRows : 1; }

void BM_SQLWith(benchmark::State& state) {
  Fixture& f = TheFixture();
  const int query = static_cast<int>(state.range(0));
  auto ctx = platform::sync::Background();
  int64_t i = 0;
  for (auto _ : state) {
    sql::Scoped q = f.db.With(ctx);
    if (RunOurs(q, query, Key(query, i++)) != Expected(query)) {
      state.SkipWithError("wrong result");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SQLWith)->DenseRange(0, 2);

void BM_SQLTx(benchmark::State& state) {
  Fixture& f = TheFixture();
  const int query = static_cast<int>(state.range(0));
  auto tx = f.db.Begin(platform::sync::Background(), {.read_only = true});
  if (!tx) {
    state.SkipWithError(tx.error().Message().c_str());
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    if (RunOurs(*tx, query, Key(query, i++)) != Expected(query)) {
      state.SkipWithError("wrong result");
      return;
    }
  }
  (void)tx->Commit();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SQLTx)->DenseRange(0, 2);

void BM_SQLView(benchmark::State& state) {
  Fixture& f = TheFixture();
  const int query = static_cast<int>(state.range(0));
  auto ctx = platform::sync::Background();
  int64_t i = 0;
  for (auto _ : state) {
    auto rows = f.db.With(ctx).Query(kQueries[query], {Key(query, i++)});
    int64_t n = 0;
    while (rows && rows->NextView().value_or(false)) {
      for (const sql::ValueView& v : rows->View()) {
        benchmark::DoNotOptimize(v.int64);
        benchmark::DoNotOptimize(v.bytes.data());
      }
      ++n;
    }
    if (n != Expected(query)) {
      state.SkipWithError("wrong result");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SQLView)->DenseRange(0, 2);

// The raw reference: the statement prepared once, bound, stepped, every column read (a text as
// its bytes copied out, as a caller keeps it), reset.
void RunRaw(benchmark::State& state, bool in_tx) {
  Fixture& f = TheFixture();
  const int query = static_cast<int>(state.range(0));
  bench::Stmt stmt = bench::Prepare(f.raw, kQueries[query]);
  if (!stmt) {
    state.SkipWithError(sqlite3_errmsg(f.raw));
    return;
  }
  if (in_tx) bench::Exec(f.raw, "BEGIN");
  sqlite3_stmt* s = stmt.get();
  const int columns = sqlite3_column_count(s);
  int64_t i = 0;
  std::string text;
  for (auto _ : state) {
    sqlite3_bind_int64(s, 1, Key(query, i++));
    int64_t n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        if (columns == 1 || IsIntegerColumn(c)) {
          benchmark::DoNotOptimize(sqlite3_column_int64(s, c));
        } else {
          const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          text.assign(bytes, sqlite3_column_bytes(s, c));
          benchmark::DoNotOptimize(text.data());
        }
      }
      ++n;
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (n != Expected(query)) {
      state.SkipWithError("wrong result");
      break;
    }
  }
  if (in_tx) bench::Exec(f.raw, "COMMIT");
  state.SetItemsProcessed(state.iterations());
}

void BM_Raw(benchmark::State& state) { RunRaw(state, false); }
BENCHMARK(BM_Raw)->DenseRange(0, 2);

void BM_RawTx(benchmark::State& state) { RunRaw(state, true); }
BENCHMARK(BM_RawTx)->DenseRange(0, 2);

}  // namespace

int main(int argc, char** argv) {
  bench::RateReporter reporter;
  if (!bench::RunInterleaved(argc, argv, reporter)) return 1;
  struct Pair {
    const char* label;
    const char* ours;
    const char* raw;
  };
  const Pair pairs[] = {
      {"Db::With QueryRow", "BM_SQLWith/", "BM_Raw/"},
      {"read-only Tx QueryRow", "BM_SQLTx/", "BM_RawTx/"},
      {"Db::With Query+NextView", "BM_SQLView/", "BM_Raw/"},
  };
  for (int query = 0; query < 3; ++query) {
    for (const Pair& p : pairs) {
      const std::string arg = std::to_string(query);
      const double ours = reporter.MsPerIteration(std::string(p.ours) + arg) * 1000;
      const double raw = reporter.MsPerIteration(std::string(p.raw) + arg) * 1000;
      if (ours <= 0 || raw <= 0) continue;
      std::printf(
          "%s, %s: %.2f us per statement, raw %.2f us; layer's own %.2f us; raw/ours "
          "%.1f%%\n",
          kQueryNames[query], p.label, ours, raw, ours - raw, 100.0 * raw / ours);
    }
  }
  return 0;
}
