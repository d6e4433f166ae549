// Memory tool calls of a live turn per second: one BeginMemoryActivity and its
// CompleteMemoryActivity (the scope, grant and origin checks, the journal's progress and entry
// reads and the two appends) on a turn that a provider fake holds open with its native origin
// bound, with 1 and with 100 memory activities already in the turn (a fresh turn, filled again
// outside the timing, once its 128 are used). Beside it, in the same run and on the same journal
// file, the raw reference replays the pair's own journal calls on the session journal: Progress,
// Resolve (the entry lookup), AppendPublicEvent and Progress for the begin, Progress, Resolve and
// AppendPublicEvent for the completion, on turns begun as the host begins its turns and holding
// the events the host's turn holds before its first memory call (each turn with its own
// generation and start time, as the host's turns have). The run ends with the host's rate as a
// share of the reference's at each size.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/meta.h"
#include "core/testing_service.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/interactions/memory_activities.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionjournal/sessionjournal.h"

#include "bench_support.h"
#include "rate_reporter.h"

namespace {

using namespace darovidiz::bench;
namespace host = darovidiz::sessionhost::host;
namespace sh = darovidiz::sessionhost;
namespace sj = darovidiz::sessionjournal;
namespace sync = darovidiz::platform::sync;
namespace errors = darovidiz::platform::errors;
namespace core = darovidiz::core;

constexpr int kTurnActivities = 128;

// A root session of the workspace whose continuity the Core grants.
class ContinuityCore : public core::fakes::RefusingService {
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
  errors::Result<core::SessionAuthorityPolicy> GetSessionAuthority(
      const core::CallContext&, const core::CommandMeta& meta) override {
    core::SessionAuthorityPolicy p;
    p.workspace_id = meta.workspace.workspace_id;
    p.actor_id = meta.actor.actor_id;
    p.session_id = meta.session_id;
    p.capability = std::string(core::kSessionCapabilityContinuity);
    return p;
  }
};

// Holds each turn open, its prompt dispatched and its native origin bound, until released.
class HoldingProvider : public host::Provider {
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
    request.on_prompt_dispatch();
    request.on_native_turn_started("thr-1", "nt-1");
    std::unique_lock lock(mu);
    ++bound;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= bound; });
    return host::ProviderOutcome{"completed", "acph_bench", {"done"}, false, "", ""};
  }
  errors::Result<host::ProviderOutcome> Observe(const sync::Context&, std::string_view) override {
    return errors::Fail(sh::kErrUnsupported);
  }
  errors::Result<bool> Cancel(const sync::Context&, std::string_view) override { return false; }
  errors::Status Close(const sync::Context&) override { return {}; }

  std::mutex mu;
  std::condition_variable cv;
  int bound = 0, released = 0;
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

struct Rig {
  explicit Rig(const Dir& dir) {
    auto s =
        sh::OpenRuntimeStore(sync::Background(), dir.path() + "/session-runtime.db", {"codex"});
    if (!s) return;
    store = std::move(*s);
    auto j = sj::Journal::New(dir.path() + "/session-journal.db");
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
    auto up = h_->Connect(sync::Background(), "codex", false);
    if (!up) {
      h_.reset();
      return;
    }
    lease = up->receipt.lease_id;
    scope.workspace.workspace_id = "ws_1";
    scope.actor.actor_id = "actor_1";
    scope.session_id = "session_1";
    scope.host_id = "codex";
  }
  ~Rig() {
    EndTurn();
    if (h_) (void)h_->Close(sync::Background());
    h_.reset();
    if (raw_journal) (void)raw_journal->Close();
    if (store) (void)store->Close();
  }
  // A fresh held turn with `filled` memory activities begun and completed.
  bool NewTurn(int filled) {
    EndTurn();
    (void)h_->RefreshRuntimeLease(sync::Background(), "codex", "", 0);
    host::TurnRequest r;
    r.idempotency_key = "turn-" + std::to_string(++turns);
    r.input = "Remember the plan.";
    r.model = "gpt-5";
    r.expected_generation = generation;
    runner = std::thread([this, r] {
      host::SubmitResult done = h_->Submit(sync::Background(), "codex", "session_1", r, false);
      if (!done.error) generation = done.status.session.generation;
    });
    {
      std::unique_lock lock(provider.mu);
      provider.cv.wait(lock, [&] { return provider.bound >= turns; });
    }
    auto session = store->Get(sync::Background(), "session_1");
    if (!session) return false;
    generation = session->generation;
    used = 0;
    for (int i = 0; i < filled; ++i) {
      if (!Pair()) return false;
    }
    return true;
  }
  void EndTurn() {
    if (!runner.joinable()) return;
    {
      std::lock_guard lock(provider.mu);
      ++provider.released;
      provider.cv.notify_all();
    }
    runner.join();
  }
  bool Pair() {
    const std::string call = "call-" + std::to_string(++calls);
    auto token = h_->MemoryActivity().BeginMemoryActivity(
        sync::Background(), scope, generation, lease, "vantorel_remember", {"thr-1", "nt-1", call});
    if (!token) {
      std::fprintf(stderr, "begin: %s\n", token.error().Message().c_str());
      return false;
    }
    auto done = h_->MemoryActivity().CompleteMemoryActivity(
        sync::Background(), scope, generation, lease, *token,
        darovidiz::publicactivity::Memory{"write", "accepted", 3});
    if (!done) {
      std::fprintf(stderr, "complete: %s\n", done.error().Message().c_str());
      return false;
    }
    ++used;
    return true;
  }

  ContinuityCore core;
  HoldingProvider provider;
  Descriptors descriptors;
  std::unique_ptr<sh::SQLiteRuntimeStore> store;
  std::unique_ptr<sj::Journal> raw_journal;
  std::unique_ptr<host::JournalAdapter> journal;
  std::unique_ptr<host::Host> h_;
  std::string lease;
  darovidiz::mcpserver::Scope scope;
  std::thread runner;
  int turns = 0, used = 0;
  int64_t calls = 0, generation = 0;
};

// Pairs on the rig's turn, a fresh turn filled outside the timing once its 128 are used.
template <class R>
void RunPairs(benchmark::State& state, R& rig, int filled) {
  for (auto _ : state) {
    if (rig.used >= kTurnActivities) {
      state.PauseTiming();
      const bool fresh = rig.NewTurn(filled);
      state.ResumeTiming();
      if (!fresh) {
        state.SkipWithError("fresh turn failed");
        break;
      }
    }
    if (!rig.Pair()) {
      state.SkipWithError("memory pair failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HostMemoryPair(benchmark::State& state) {
  const int filled = static_cast<int>(state.range(0));
  Dir dir("hostmemory-bench");
  Rig rig(dir);
  if (!rig.h_ || !rig.NewTurn(filled)) {
    state.SkipWithError("host setup failed");
    return;
  }
  RunPairs(state, rig, filled);
}
BENCHMARK(BM_HostMemoryPair)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The pair's journal calls on the session journal itself, on the host's journal file: each turn
// begun as the host begins its turns (the same behaviour receipt and public input) and given the
// events the host's turn holds before its first memory call.
struct RawRig {
  RawRig(sj::Journal* j, sj::Entry entry, std::vector<sj::PublicEvent> start)
      : journal(j), host_turn(std::move(entry)), opening(std::move(start)) {}
  sj::Identity Turn() const {
    sj::Identity id = host_turn.identity;
    id.session_handle = "rs_session_raw_1";
    id.idempotency_key = "raw-turn-" + std::to_string(turns);
    return id;
  }
  static sj::PublicEvent Event(int n, const std::string& status) {
    sj::PublicEvent e;
    e.kind = "execution";
    e.execution.emplace();
    e.execution->stage = "provider";
    darovidiz::publicactivity::Activity a;
    a.id = "memory-activity-" + std::to_string(n);
    a.kind = "other";
    a.title = "Vantorel memory";
    a.status = status;
    a.memory = darovidiz::publicactivity::Memory{
        "write", status == "pending" ? "unknown" : "accepted",
        status == "pending" ? std::nullopt : std::optional<int64_t>(3)};
    e.execution->activities.push_back(a);
    return e;
  }
  bool NewTurn(int filled) {
    ++turns;
    used = 0;
    const sync::Context ctx = sync::Background();
    if (!journal->Begin(ctx, Turn(), host_turn.behavior_receipt, host_turn.public_input))
      return false;
    for (const sj::PublicEvent& e : Opening()) {
      if (!journal->AppendPublicEvent(ctx, Turn(), e)) return false;
    }
    for (int i = 0; i < filled; ++i) {
      if (!Pair()) return false;
    }
    return true;
  }
  // The opening events of the current turn: the host turn's, with the turn's own generation and
  // start time. Each of the host's turns has its own, so no two of its turns hold the same
  // execution state; repeating the first turn's would let every later turn's reads find their
  // states already decoded by the journal.
  std::vector<sj::PublicEvent> Opening() const {
    std::vector<sj::PublicEvent> out = opening;
    for (sj::PublicEvent& e : out) {
      if (!e.execution) continue;
      if (e.execution->stage == "ownership") e.execution->generation = turns;
      if (e.execution->started_at_ms != 0) e.execution->started_at_ms += turns;
    }
    return out;
  }
  bool Pair() {
    const sj::Identity id = Turn();
    const int n = ++used;
    sync::Context ctx = sync::Background();
    if (!journal->Progress(ctx, id, 0)) return false;
    if (!journal->Resolve(ctx, id.scope, id.session_handle, id.idempotency_key)) return false;
    if (!journal->AppendPublicEvent(ctx, id, Event(n, "pending"))) return false;
    if (!journal->Progress(ctx, id, 0)) return false;
    if (!journal->Progress(ctx, id, 0)) return false;
    if (!journal->Resolve(ctx, id.scope, id.session_handle, id.idempotency_key)) return false;
    return journal->AppendPublicEvent(ctx, id, Event(n, "completed")).has_value();
  }
  sj::Journal* journal;
  sj::Entry host_turn;
  std::vector<sj::PublicEvent> opening;
  int turns = 0, used = 0;
};

void BM_RawMemoryJournalCalls(benchmark::State& state) {
  const int filled = static_cast<int>(state.range(0));
  Dir dir("hostmemory-raw-bench");
  Rig host(dir);
  if (!host.h_ || !host.NewTurn(0)) {
    state.SkipWithError("host setup failed");
    return;
  }
  const sync::Context ctx = sync::Background();
  sj::Identity scope;
  scope.scope = {"ws_1", "actor_1", "codex"};
  auto entries = host.journal->Entries(ctx, scope);
  if (!entries || entries->empty()) {
    state.SkipWithError("host turn unreadable");
    return;
  }
  auto opening = host.raw_journal->Progress(ctx, entries->front().identity, 0);
  if (!opening) {
    state.SkipWithError("host turn progress unreadable");
    return;
  }
  std::vector<sj::PublicEvent> events;
  for (const sj::EventRecord& e : opening->events) events.push_back(e.event);
  RawRig rig(host.raw_journal.get(), entries->front(), std::move(events));
  if (!rig.NewTurn(filled)) {
    state.SkipWithError("journal setup failed");
    return;
  }
  RunPairs(state, rig, filled);
}
BENCHMARK(BM_RawMemoryJournalCalls)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"1", "100"}) {
    const auto* ours = reporter.Find(std::string("BM_HostMemoryPair/") + size + "/real_time");
    const auto* raw = reporter.Find(std::string("BM_RawMemoryJournalCalls/") + size + "/real_time");
    if (ours != nullptr && raw != nullptr) {
      std::printf("memory pair / raw journal calls with %s activities: %.2f\n", size,
                  ours->real / raw->real);
    }
  }
  benchmark::Shutdown();
  return 0;
}
