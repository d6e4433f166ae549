// The budget ledger's prepare/settle path beside raw SQLite running the same statements with the
// same pragmas (foreign keys, busy time-out) on the ledger's own file: per turn, the policy
// configuration (read, and the insert on a session's first turn), the admission (policy read,
// turn read, the consumption rows of the session's turns, the turn insert) and the settlement
// (policy read, turn read, the update), each in one BEGIN IMMEDIATE transaction. Every 256 turns
// a new session starts, so the consumption read stays bounded on both sides. The raw side runs
// the SQL alone; the ledger also validates, derives the binding id, folds and decides. The run
// ends with the ratio of the rates.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "runtimepolicy/budget/ledger.h"

#include "bench_support.h"
#include "brief.h"

namespace {

using namespace darovidiz::bench;
namespace budget = darovidiz::runtimepolicy::budget;

// Turns 0 to 255 fall in session-0 and turn 256 opens session-1, so the consumption read on turn i
// finds i % 256 earlier rows, from 0 up to 255.
constexpr int kTurnsPerSession = 256;

// The raw side's insert_policy SQL repeats part of this policy as literals: 'hard', live usage 1
// and NULL for the unset limits. A change here has to be made there too, or the two sides store
// different rows. A full session settles 256 * 15 = 3,840 tokens, far below the limit.
budget::Policy HardPolicy() {
  budget::Policy p;
  p.revision = "rsi-budget-core-v1-1-" + std::string(64, 'c');
  p.hash = std::string(64, 'a');
  p.max_total_tokens = 2'000'000'000;
  p.capability.enforcement = "hard";
  p.capability.live_usage_with_cancellation = true;
  return p;
}

// Depends on i alone, so both benchmarks walk through the same keys. For i = 300 the session is
// session-1 and the turn is turn-300; turn ids never repeat within a run, even across sessions.
budget::Binding TurnOf(int64_t i) {
  budget::Binding b;
  const std::string session = "session-" + std::to_string(i / kTurnsPerSession);
  b.scope = budget::Scope{"ws-1", session, "codex"};
  b.turn_id = "turn-" + std::to_string(i);
  b.lineage_id = session;
  b.policy = HardPolicy();
  // A root turn names itself as its root and has an empty parent, matching the 'root' and ''
  // literals in the raw insert_turn.
  b.attribution = budget::Attribution{"root", b.turn_id, ""};
  return b;
}

void BM_LedgerPrepareSettle(benchmark::State& state) {
  Dir dir("budget-bench");
  auto ledger = budget::Ledger::New(dir.path() + "/budget.db");
  if (!ledger) {
    state.SkipWithError("open failed");
    return;
  }
  const darovidiz::platform::sync::Context ctx;
  // The raw side's settlement text carries the same 10, 5 and 15; keep the two in step.
  const budget::Usage usage{"provider_reported", 10, 5, 15, std::nullopt};
  int64_t i = 0;
  for (auto _ : state) {
    // Built inside the timed loop here and in the raw benchmark, so the cost of making these
    // strings falls on both.
    const budget::Binding b = TurnOf(i++);
    budget::AdmissionRequest request;
    // Assigning through the base reference copies only the Binding part and leaves the request's
    // other members as they were constructed.
    static_cast<budget::Binding&>(request) = b;
    // The || chain keeps the order configure, admit, settle and stops at the first failure.
    if (!(*ledger)->Configure(ctx, b.scope, b.policy) || !(*ledger)->Admit(ctx, request) ||
        !(*ledger)->Settle(ctx, b, usage)) {
      state.SkipWithError("prepare or settle failed");
      break;
    }
  }
  // One item is a whole turn, that is all three transactions.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LedgerPrepareSettle)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

// Members are destroyed in reverse order, so the statements go before the connection they were
// prepared on.
struct Raw {
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db{nullptr, sqlite3_close_v2};
  Stmt begin, commit, policy, insert_policy, turn, consumption, insert_turn, settle;
};

// Needs a file that already holds the ledger's tables, because SQLite resolves table and column
// names when it prepares a statement. False means the open failed or one of the statements did not
// prepare.
bool OpenRaw(const Dir& dir, Raw& raw) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path() + "/budget.db").c_str(), &db) != SQLITE_OK) return false;
  raw.db.reset(db);
  Exec(db, "PRAGMA busy_timeout = 5000");
  Exec(db, "PRAGMA foreign_keys = 1");
  // IMMEDIATE takes the write lock at the start rather than at the first write.
  raw.begin = Prepare(db, "BEGIN IMMEDIATE");
  raw.commit = Prepare(db, "COMMIT");
  raw.policy = Prepare(db,
                       "SELECT revision, policy_hash, max_total_tokens, max_input_tokens, "
                       "max_output_tokens, max_api_cost_micro_usd, enforcement, "
                       "provider_native_enforcement, live_usage_with_cancellation, "
                       "terminal_usage_reporting FROM rsi_budget_policy WHERE workspace_id = ? "
                       "AND session_id = ? AND host_id = ? AND revision = ?");
  // Only seven values are bound: the key in 1 to 4, the hash in 5, the token limit in 6 and
  // created_at_ms in 7.
  raw.insert_policy = Prepare(
      db,
      "INSERT INTO rsi_budget_policy (workspace_id, session_id, host_id, revision, policy_hash, "
      "max_total_tokens, max_input_tokens, max_output_tokens, max_api_cost_micro_usd, "
      "enforcement, provider_native_enforcement, live_usage_with_cancellation, "
      "terminal_usage_reporting, created_at_ms) VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, NULL, "
      "'hard', 0, 1, 0, ?)");
  raw.turn = Prepare(db,
                     "SELECT binding_id, lineage_id, policy_revision, policy_hash, role, "
                     "root_turn_id, parent_turn_id, status, reservation_json, settlement_json, "
                     "created_at_ms, updated_at_ms FROM rsi_budget_turn WHERE workspace_id = ? "
                     "AND session_id = ? AND host_id = ? AND turn_id = ?");
  raw.consumption = Prepare(db,
                            "SELECT status, reservation_json, settlement_json FROM "
                            "rsi_budget_turn WHERE workspace_id = ? AND session_id = ? AND "
                            "host_id = ? AND policy_revision = ? AND policy_hash = ? AND role = ?");
  raw.insert_turn = Prepare(
      db,
      "INSERT INTO rsi_budget_turn (workspace_id, session_id, host_id, turn_id, binding_id, "
      "lineage_id, policy_revision, policy_hash, role, root_turn_id, parent_turn_id, status, "
      "reservation_json, settlement_json, created_at_ms, updated_at_ms) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'root', ?, '', 'reserved', '', NULL, ?, ?)");
  // The SET values come first, so the key starts at parameter 3 and BindKey, which starts at 1,
  // does not fit.
  raw.settle = Prepare(db,
                       "UPDATE rsi_budget_turn SET status = 'settled', settlement_json = ?, "
                       "updated_at_ms = ? WHERE workspace_id = ? AND session_id = ? AND "
                       "host_id = ? AND turn_id = ?");
  return raw.begin && raw.commit && raw.policy && raw.insert_policy && raw.turn &&
         raw.consumption && raw.insert_turn && raw.settle;
}

// Binds the scope and a fourth key text from first on.
void BindKey(sqlite3_stmt* s, const budget::Binding& b, const std::string& fourth) {
  BindText(s, 1, b.scope.workspace_id);
  BindText(s, 2, b.scope.session_id);
  BindText(s, 3, b.scope.host_id);
  BindText(s, 4, fourth);
}

// Steps through every row, touching each column; the row count.
int64_t ReadRows(sqlite3_stmt* s) {
  int64_t n = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    ++n;
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      // Asking for the text makes SQLite produce the column value, and DoNotOptimize keeps the
      // compiler from dropping the call.
      benchmark::DoNotOptimize(sqlite3_column_text(s, c));
    }
  }
  // A stepped statement must be reset before it can be bound again, and the reset also ends its
  // read. Bindings survive a reset, hence the separate clear.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return n;
}

void BM_RawSQLitePrepareSettle(benchmark::State& state) {
  Dir dir("budget-bench");
  {
    // The ledger makes the file, so the schema is identical.
    auto ledger = budget::Ledger::New(dir.path() + "/budget.db");
    if (!ledger) {
      state.SkipWithError("open failed");
      return;
    }
  }
  // The ledger was destroyed with the block above, so its connection is not competing for the
  // file. Declared after dir, raw is also destroyed before it.
  Raw raw;
  if (!OpenRaw(dir, raw)) {
    state.SkipWithError("raw open failed");
    return;
  }
  const std::string settlement =
      R"({"provenance":"provider_reported","input_tokens":10,"output_tokens":5,"total_tokens":15})";
  const std::string binding_prefix(48, 'b');
  int64_t i = 0;
  for (auto _ : state) {
    const budget::Binding b = TurnOf(i);
    // 48 prefix characters plus a 16-digit number give a 64-character id that differs for each
    // turn.
    const std::string binding_id = binding_prefix + std::to_string(1'000'000'000'000'000 + i);
    // A made-up clock that moves 1 ms per turn and avoids a system call. The increment sits here,
    // after the two uses of i above, so all three share one value.
    const int64_t now = 1'700'000'000'000 + i++;
    // Configure.
    bool ok = Run(raw.begin.get());
    BindKey(raw.policy.get(), b, b.policy.revision);
    // Zero rows occur on the first turn of a session, such as turns 0, 256 and 512, because the
    // session id is part of the key.
    if (ReadRows(raw.policy.get()) == 0) {
      BindKey(raw.insert_policy.get(), b, b.policy.revision);
      BindText(raw.insert_policy.get(), 5, b.policy.hash);
      sqlite3_bind_int64(raw.insert_policy.get(), 6, *b.policy.max_total_tokens);
      sqlite3_bind_int64(raw.insert_policy.get(), 7, now);
      ok = ok && Run(raw.insert_policy.get());
    }
    // Once ok is false the && skips the remaining Run calls of this turn, and the check at the end
    // of the loop body stops the benchmark.
    ok = ok && Run(raw.commit.get());
    // Admit.
    ok = ok && Run(raw.begin.get());
    BindKey(raw.policy.get(), b, b.policy.revision);
    ReadRows(raw.policy.get());
    BindKey(raw.turn.get(), b, b.turn_id);
    ReadRows(raw.turn.get());
    BindKey(raw.consumption.get(), b, b.policy.revision);
    BindText(raw.consumption.get(), 5, b.policy.hash);
    BindText(raw.consumption.get(), 6, "root");
    // Runs before the insert, so the turn being admitted is not among the rows.
    benchmark::DoNotOptimize(ReadRows(raw.consumption.get()));
    sqlite3_stmt* ins = raw.insert_turn.get();
    BindKey(ins, b, b.turn_id);
    BindText(ins, 5, binding_id);
    BindText(ins, 6, b.lineage_id);
    BindText(ins, 7, b.policy.revision);
    BindText(ins, 8, b.policy.hash);
    // Role is a literal in the SQL, so parameter 9 is root_turn_id, which for a root turn is its
    // own id.
    BindText(ins, 9, b.turn_id);
    sqlite3_bind_int64(ins, 10, now);
    sqlite3_bind_int64(ins, 11, now);
    ok = ok && Run(ins);
    ok = ok && Run(raw.commit.get());
    // Settle.
    ok = ok && Run(raw.begin.get());
    BindKey(raw.policy.get(), b, b.policy.revision);
    ReadRows(raw.policy.get());
    BindKey(raw.turn.get(), b, b.turn_id);
    ReadRows(raw.turn.get());
    sqlite3_stmt* up = raw.settle.get();
    BindText(up, 1, settlement);
    sqlite3_bind_int64(up, 2, now);
    BindText(up, 3, b.scope.workspace_id);
    BindText(up, 4, b.scope.session_id);
    BindText(up, 5, b.scope.host_id);
    BindText(up, 6, b.turn_id);
    ok = ok && Run(up);
    ok = ok && Run(raw.commit.get());
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(raw.db.get()));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Same unit, minimum time and wall-clock timing as the ledger benchmark, so the two rates can be
// compared.
BENCHMARK(BM_RawSQLitePrepareSettle)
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
  // The last two strings are the names BENCHMARK registered from the function names; renaming a
  // function means changing them here.
  PrintRatio(reporter, "prepare and settle of one turn", "ledger", "BM_LedgerPrepareSettle",
             "BM_RawSQLitePrepareSettle");
  return 0;
}
