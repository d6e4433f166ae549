// Synchronous prompt turns per second through the session host on SQLite: each turn is
// prepared (validation, fingerprint, replay lookups, the preparation claim, the private MCP
// descriptor, continuity framing and prompts, the journal entry, the admission transfer, the
// final fence and the admission events) and executed (a test provider fake that answers at
// once, one provider event, the journal's completion and the admission's release). Beside it, on
// the same two database files at the same pragmas (WAL, synchronous FULL), the raw reference
// runs as many BEGIN IMMEDIATE, insert, COMMIT transactions as a turn writes: three on the
// runtime store's file and six on the journal's. Both run with 1 and with 256 earlier turns in
// the session. The run ends with the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/testing_service.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turn.h"
#include "sessionjournal/sessionjournal.h"

#include "bench_support.h"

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
    if (!rig.Turn()) {
      state.SkipWithError("warm-up turn failed");
      return;
    }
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
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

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

void BM_RawSQLiteTurn(benchmark::State& state) {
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
    for (int i = 0; i < 3; ++i)
      if (!runtime.Write(row)) return false;
    for (int i = 0; i < 6; ++i)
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
}
BENCHMARK(BM_RawSQLiteTurn)
    ->Arg(1)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatio(reporter, "synchronous turn, 1 earlier turn", "host", "BM_HostTurn/1/",
             "BM_RawSQLiteTurn/1/");
  PrintRatio(reporter, "synchronous turn, 256 earlier turns", "host", "BM_HostTurn/256/",
             "BM_RawSQLiteTurn/256/");
  return 0;
}
