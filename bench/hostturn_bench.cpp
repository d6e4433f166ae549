// Synchronous prompt turns per second through the session host on SQLite: each turn is
// prepared (validation, fingerprint, replay lookups, the preparation claim, the private MCP
// descriptor, continuity framing and prompts, the journal entry, the admission transfer, the
// final fence and the admission events) and executed (a test provider fake that answers at
// once, one provider event, the journal's completion and the admission's release). Beside it, on
// the same two database files at the same pragmas (WAL, synchronous FULL), the raw reference
// runs as many BEGIN IMMEDIATE, insert, COMMIT transactions as a turn commits with a change on
// each file: counted, before the runs, from the commits SQLite reports on the host's own
// connections over a few turns. Both run with 1 and with 256 earlier turns in the session. The
// run ends with the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing_service.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionjournal/sessionjournal.h"

#include "bench_support.h"
#include "brief.h"

namespace {

using namespace darovidiz::bench;
namespace host = darovidiz::sessionhost::host;
namespace sh = darovidiz::sessionhost;
namespace sync = darovidiz::platform::sync;
namespace errors = darovidiz::platform::errors;
namespace core = darovidiz::core;

// An unbound Base session of the workspace.
class BaseCore : public core::fakes::RefusingService {
 public:
  errors::Result<core::SessionReceipt> GetSession(const core::CallContext&,
                                                  const core::CommandMeta& meta,
                                                  std::string_view session_id) override {
    core::SessionReceipt r;
    r.session.session.session_id = std::string(session_id);
    r.session.session.workspace_id = meta.workspace.workspace_id;
    r.workspace = meta.workspace;
    r.actor = meta.actor;
    r.rsi_policy.mode = "base";
    r.rsi_policy.revision = 1;
    return r;
  }
};

// The test provider fake: connected at once, one model, every turn completed at once.
class ImmediateProvider : public host::Provider {
 public:
  errors::Result<host::Capability> Capabilities(const sync::Context&,
                                                std::string_view host_id) override {
    host::Capability c;
    c.host_id = std::string(host_id);
    c.authenticated = true;
    c.mcp_stdio = true;
    host::ModelCapability m;
    m.id = "gpt-5";
    m.efforts = {"low"};
    m.default_effort = "low";
    c.models = {m};
    return c;
  }
  errors::Result<host::ProviderOutcome> Submit(const sync::Context&,
                                               host::ProviderRequest request) override {
    if (request.on_event) {
      host::ProviderEvent e;
      e.kind = "assistant_delta";
      e.text = "done";
      request.on_event(e);
    }
    return host::ProviderOutcome{"completed", "acph_bench", {"done"}, false, "", ""};
  }
  errors::Result<host::ProviderOutcome> Observe(const sync::Context&, std::string_view) override {
    return errors::Fail(sh::kErrUnsupported);
  }
  errors::Result<bool> Cancel(const sync::Context&, std::string_view) override { return false; }
  errors::Status Close(const sync::Context&) override { return {}; }
};

class Descriptors : public host::MCPDescriptorFactory {
 public:
  errors::Result<darovidiz::acp::MCPServerStdio> Descriptor(
      const sync::Context&, const host::MCPDescriptorRequest& r) override {
    darovidiz::acp::MCPServerStdio d;
    d.name = "vantorel";
    d.command = "/usr/bin/env";
    d.args = {"vantorel-mcp", "--session", r.session_id};
    d.authority_digest = darovidiz::platform::crypto::SHA256Hex(r.session_id);
    return d;
  }
};

struct HostRig {
  explicit HostRig(const Dir& dir) {
    auto s =
        sh::OpenRuntimeStore(sync::Background(), dir.path() + "/session-runtime.db", {"codex"});
    if (!s) return;
    store = std::move(*s);
    auto j = darovidiz::sessionjournal::Journal::New(dir.path() + "/session-journal.db");
    if (!j) return;
    raw_journal = std::move(*j);
    journal = std::make_unique<host::JournalAdapter>(raw_journal.get());
    host::Options o;
    o.workspace.workspace_id = "ws_1";
    o.actor.actor_id = "actor_1";
    o.default_host_id = "codex";
    o.runtime_store = store.get();
    o.mcp_descriptor_factory = &descriptors;
    auto h = host::Host::New(&core, journal.get(), &provider, o);
    if (!h) return;
    h_ = std::move(*h);
    if (!h_->Connect(sync::Background(), "codex", false)) h_.reset();
  }
  ~HostRig() {
    if (h_) (void)h_->Close(sync::Background());
    h_.reset();
    if (raw_journal) (void)raw_journal->Close();
    if (store) (void)store->Close();
  }
  // One synchronous turn; false when it did not complete.
  bool Turn() {
    host::TurnRequest r;
    r.idempotency_key = "turn-" + std::to_string(++n);
    r.input = "Summarise the failing test and fix it.";
    r.model = "gpt-5";
    r.expected_generation = generation;
    host::SubmitResult done = h_->Submit(sync::Background(), "codex", "session_1", r, false);
    if (done.error || done.status.status != "completed") {
      std::fprintf(stderr, "turn failed: %s\n",
                   done.error ? done.error->Message().c_str() : done.status.status.c_str());
      return false;
    }
    generation = done.status.session.generation;
    return true;
  }

  // Renews the runtime lease, as the app does while a session is open: a long warm-up outlives
  // its time to live.
  bool Refresh() { return h_->RefreshRuntimeLease(sync::Background(), "codex", "", 0).has_value(); }

  BaseCore core;
  ImmediateProvider provider;
  Descriptors descriptors;
  std::unique_ptr<sh::SQLiteRuntimeStore> store;
  std::unique_ptr<darovidiz::sessionjournal::Journal> raw_journal;
  std::unique_ptr<host::JournalAdapter> journal;
  std::unique_ptr<host::Host> h_;
  int64_t n = 0;
  int64_t generation = 0;
};

void BM_HostTurn(benchmark::State& state) {
  Dir dir("hostturn-bench");
  HostRig rig(dir);
  if (!rig.h_) {
    state.SkipWithError("host setup failed");
    return;
  }
  for (int64_t i = 0; i < state.range(0); ++i) {
    if ((i % 256 == 0 && !rig.Refresh()) || !rig.Turn()) {
      state.SkipWithError("warm-up turn failed");
      return;
    }
  }
  if (!rig.Refresh()) {
    state.SkipWithError("lease refresh failed");
    return;
  }
  for (auto _ : state) {
    if (!rig.Turn()) {
      state.SkipWithError("turn failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostTurn)
    ->Arg(1)
    ->Arg(256)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

// The transactions that changed something, by the database file they committed on: counted
// from the statements SQLite reports as done (its profile trace) on every connection opened
// while counting is set up. A transaction counts when the total of changed rows moved between
// its BEGIN and its COMMIT; a change outside a transaction counts as one of its own.
namespace commits {

std::mutex mu;
bool counting = false;
std::map<sqlite3*, int64_t> begun;  // the changed-row total at each open transaction's BEGIN
std::map<std::string, int64_t> by_file;

int Trace(unsigned type, void*, void* p, void*) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  sqlite3_stmt* stmt = static_cast<sqlite3_stmt*>(p);
  sqlite3* db = sqlite3_db_handle(stmt);
  const std::string_view sql = sqlite3_sql(stmt) != nullptr ? sqlite3_sql(stmt) : "";
  std::lock_guard lock(mu);
  if (!counting) return 0;
  const char* file = sqlite3_db_filename(db, "main");
  const int64_t total = sqlite3_total_changes64(db);
  if (sql.starts_with("BEGIN")) {
    begun[db] = total;
  } else if (sql.starts_with("COMMIT") || sql.starts_with("END")) {
    auto it = begun.find(db);
    if (it != begun.end() && total > it->second) ++by_file[file != nullptr ? file : ""];
    if (it != begun.end()) begun.erase(it);
  } else if (sql.starts_with("ROLLBACK") && !sql.starts_with("ROLLBACK TO")) {
    begun.erase(db);
  } else if (sqlite3_get_autocommit(db) && !sqlite3_stmt_readonly(stmt) &&
             sqlite3_changes64(db) > 0) {
    ++by_file[file != nullptr ? file : ""];
  }
  return 0;
}

int Hook(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, Trace, nullptr);
  return SQLITE_OK;
}

// The committed changing transactions per turn on the runtime store's and the journal's files,
// over a few turns after one warm-up turn on a fresh pair of files; false when a turn failed.
struct PerTurn {
  int64_t runtime = 0;
  int64_t journal = 0;
};
std::optional<PerTurn> Count();

}  // namespace commits

// The raw reference: the same two files (made by the store and the journal) with a scratch
// table each, written by plain transactions at the same pragmas.
struct RawFile {
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db{nullptr, sqlite3_close_v2};
  Stmt begin, insert, commit;
  bool Open(const std::string& path) {
    sqlite3* d = nullptr;
    if (sqlite3_open(path.c_str(), &d) != SQLITE_OK) return false;
    db.reset(d);
    Exec(d, "PRAGMA busy_timeout = 5000");
    Exec(d, "PRAGMA journal_mode = WAL");
    Exec(d, "PRAGMA synchronous = FULL");
    Exec(d, "CREATE TABLE IF NOT EXISTS bench_reference (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    begin = Prepare(d, "BEGIN IMMEDIATE");
    insert = Prepare(d, "INSERT INTO bench_reference (v) VALUES (?)");
    commit = Prepare(d, "COMMIT");
    return begin && insert && commit;
  }
  bool Write(const std::string& v) {
    BindText(insert.get(), 1, v);
    return Run(begin.get()) && Run(insert.get()) && Run(commit.get());
  }
};

std::optional<commits::PerTurn> commits::Count() {
  static const std::optional<PerTurn> counted = []() -> std::optional<PerTurn> {
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(Hook));
    constexpr int kTurns = 8;
    Dir dir("hostturn-bench");
    PerTurn out;
    {
      HostRig rig(dir);
      if (!rig.h_ || !rig.Turn()) return std::nullopt;
      {
        std::lock_guard lock(mu);
        counting = true;
      }
      bool ok = true;
      for (int i = 0; ok && i < kTurns; ++i) ok = rig.Turn();
      std::lock_guard lock(mu);
      counting = false;
      if (!ok) return std::nullopt;
      for (const auto& [file, n] : by_file) {
        if (file.ends_with("/session-runtime.db")) out.runtime += n;
        if (file.ends_with("/session-journal.db")) out.journal += n;
      }
    }
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(Hook));
    // Whole transactions per turn, rounded up.
    out.runtime = (out.runtime + kTurns - 1) / kTurns;
    out.journal = (out.journal + kTurns - 1) / kTurns;
    return out;
  }();
  return counted;
}

void BM_RawSQLiteTurn(benchmark::State& state) {
  const std::optional<commits::PerTurn> per_turn = commits::Count();
  if (!per_turn) {
    state.SkipWithError("counting turn failed");
    return;
  }
  Dir dir("hostturn-bench");
  {
    HostRig rig(dir);  // the files, made by their owners
    if (!rig.h_) {
      state.SkipWithError("host setup failed");
      return;
    }
  }
  RawFile runtime, journal;
  if (!runtime.Open(dir.path() + "/session-runtime.db") ||
      !journal.Open(dir.path() + "/session-journal.db")) {
    state.SkipWithError("open failed");
    return;
  }
  const std::string row(160, 'r');
  auto turn = [&] {
    for (int64_t i = 0; i < per_turn->runtime; ++i)
      if (!runtime.Write(row)) return false;
    for (int64_t i = 0; i < per_turn->journal; ++i)
      if (!journal.Write(row)) return false;
    return true;
  };
  for (int64_t i = 0; i < state.range(0); ++i) (void)turn();
  for (auto _ : state) {
    if (!turn()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["runtime_commits"] = static_cast<double>(per_turn->runtime);
  state.counters["journal_commits"] = static_cast<double>(per_turn->journal);
}
BENCHMARK(BM_RawSQLiteTurn)
    ->Arg(1)
    ->Arg(256)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatio(reporter, "synchronous turn, 1 earlier turn", "host", "BM_HostTurn/1/",
             "BM_RawSQLiteTurn/1/");
  PrintRatio(reporter, "synchronous turn, 256 earlier turns", "host", "BM_HostTurn/256/",
             "BM_RawSQLiteTurn/256/");
  PrintRatio(reporter, "synchronous turn, 4096 earlier turns", "host", "BM_HostTurn/4096/",
             "BM_RawSQLiteTurn/4096/");
  const double first = reporter.MsPerIteration("BM_HostTurn/1/");
  for (const char* earlier : {"256", "4096"}) {
    const double later = reporter.MsPerIteration(std::string("BM_HostTurn/") + earlier + "/");
    if (first > 0 && later > 0) {
      std::printf("host turn after %s earlier turns: x%.2f of a turn after 1\n", earlier,
                  later / first);
    }
  }
  return 0;
}
