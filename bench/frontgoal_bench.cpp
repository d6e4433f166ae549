// The front-goal scope projection of a session bound to its goal, with 16 and 512 completed turns
// in its active segment, through the real host over a Core SQLite file, the runtime store and
// journal files and the ACP provider with the scripted agent on a framed route. Beside it, in
// the same run, the raw reference: the very statements one projection executes on the three
// files (captured once with SQLite's trace hook, file by file), replayed with raw prepared
// statements that read every column of every row they give (see statement_replay.h).
//
// The turns are real: each runs through the host and the agent, so setting up the larger session
// takes a while. The run ends with each projection's rate as a share of the replay's and the
// growth from 16 to 512 turns.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/route/framework_prompt.h"
#include "acp/supervisor/supervisor.h"
#include "agent_peer.h"
#include "bench_support.h"
#include "platform/crypto/crypto.h"
#include "service/service.h"
#include "sessionhost/frontgoal/frontgoal.h"
#include "sessionhost/host/host.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/provider_testing.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "sessionjournal/sessionjournal.h"
#include "statement_replay.h"
#include "store/sqlite/sqlite.h"

namespace {

using namespace darovidiz::bench;
namespace acp = darovidiz::acp;
namespace core = darovidiz::core;
namespace errors = darovidiz::platform::errors;
namespace frontgoal = darovidiz::sessionhost::frontgoal;
namespace host = darovidiz::sessionhost::host;
namespace provider = darovidiz::sessionhost::provider;
namespace service = darovidiz::service;
namespace sh = darovidiz::sessionhost;
namespace sync = darovidiz::platform::sync;
namespace sessionjournal = darovidiz::sessionjournal;

// Times the projection of a goal-bound session's scope and, beside it, a replay of the SQL
// statements that projection runs. World builds the whole stack in a directory of its own, creates
// the goal and submits the turns one after another. SizedWorld keeps one World per size for the
// life of the process and captures the statements of its projection for each database file. Both
// benchmarks draw on that shared entry, so whichever runs first pays for the set-up, outside its
// timed loop. main then turns the times per iteration into ratios.
constexpr char kSession[] = "session-1";

// The private MCP server of each turn: a stdio command the scripted agent only records.
class Descriptors : public host::MCPDescriptorFactory {
 public:
  // The digest depends on the session id alone, so every turn of the session is given the same
  // descriptor.
  errors::Result<acp::MCPServerStdio> Descriptor(
      const sync::Context&, const host::MCPDescriptorRequest& request) override {
    acp::MCPServerStdio d;
    d.name = "vantorel";
    d.command = "/usr/bin/env";
    d.args = {"vantorel-mcp", "--session", request.session_id};
    d.authority_digest = darovidiz::platform::crypto::SHA256Hex(request.session_id);
    return d;
  }
};

// A stream that could not be opened stays in a failed state, so the one test after flush catches a
// failed open as well as a failed write.
void WriteFileOrAbort(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

// Build takes the host's workspace and actor from here and creates the goal with the same
// function, so the goal belongs to the session and actor the host serves.
core::CommandMeta UserMeta(std::string key) {
  core::CommandMeta m;
  m.workspace.workspace_id = "ws-1";
  m.actor.actor_id = "user-1";
  m.actor.kind = "human";
  m.session_id = kSession;
  m.idempotency_key = std::move(key);
  return m;
}

// A session bound to its goal with `turns` completed turns; error says why a step failed.
struct World {
  // All members are constructed before Build runs in the body, so it can use dir and the address
  // of deps_. An empty error means the world is ready.
  explicit World(int64_t turns) : dir("darovidiz-frontgoal-bench") { error = Build(turns); }
  // Takes the stack down from the top: the host, which points at all the rest, then the provider,
  // the journal and the runtime store, and the service before the Core store it was made over.
  // Build may have stopped at any step, hence the tests for null.
  ~World() {
    host_.reset();
    if (provider_) (void)provider_->Close(sync::Background());
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_) (void)runtime_->Close();
    service_.reset();
    if (core_store_) (void)core_store_->Close();
  }
  // scope_ and settlement_ hold the address of this object's deps_, which a copy would go on
  // pointing to.
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Uses the goal, generation and lease that Build left behind, so it is meaningful only once the
  // last turn has completed.
  errors::Result<host::FrontGoalScopeProjection> Project() {
    return scope_.ProjectScope(sync::Background(), kSession, goal_id, generation, lease);
  }
  std::string Path(const char* file) const { return dir.path() + "/" + file; }

  Dir dir;
  std::string error;
  std::string goal_id;
  int64_t generation = 0;
  host::Lease lease;

 private:
  // Returns an empty string on success, otherwise the message of the first step that failed. Each
  // part is handed raw pointers to the parts before it, which fixes the order of the steps.
  std::string Build(int64_t turns) {
    auto store = darovidiz::store::sqlite::Open(Path("core.db"), 0, true);
    if (!store) return store.error().Message();
    core_store_ = std::move(*store);
    auto made = service::NewWithOptions(core_store_.get(), {});
    if (!made) return made.error().Message();
    service_ = std::make_unique<service::Service>(std::move(*made));
    deps_.core = service_.get();

    const std::string scenario = Path("scenario.json");
    // The agent answers each prompt with one text chunk and ends the turn. The model m1 named here
    // is also the one listed in config.models below.
    WriteFileOrAbort(scenario,
                     R"({"config":{"configOptions":[{"id":"model","name":"model","category":"model",
        "type":"select","currentValue":"m1","options":[{"value":"m1","name":"m1"}]},
        {"id":"effort","name":"effort","category":"thought_level","type":"select",
        "currentValue":"low","options":[{"value":"low","name":"low"}]}]},
        "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},"session/new":{"echoReceipts":true},
        "session/prompt":{"actions":[{"notify":{"method":"session/update",
        "params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk",
        "content":{"type":"text","text":"Done."}}}}}],"result":{"stopReason":"end_turn"}}}})");
    acp::Route route;
    // The name opencode is also the key of the provider's route, the runtime store's host and the
    // host id of every call below; they must stay the same.
    route.provider = "opencode";
    route.launch.provider = "opencode";
    // The agent's script is found through the source directory fixed at build time, so the
    // benchmark needs that source tree when it runs.
    route.launch.argv = {
        NodePath(),
        std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/acp-agent/agent.mjs",
        scenario};
    route.launch.dir = dir.path();
    route.launch.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.path()};
    route.identity = acp::TestIdentity("opencode");
    route.identity->adapter_family = "generic-acp-v1";
    route.launch.framework_prompt_transport = std::string(acp::kStandardAppendTransport);
    auto sup = acp::Supervisor::New({});
    if (!sup) return sup.error().Message();
    supervisor_ = std::move(*sup);
    provider::ACPRouteConfig config;
    config.route = route;
    config.models = {provider::testing::TestModel("m1")};
    config.authenticated = true;
    auto p = provider::ACPProvider::New(supervisor_.get(), {{"opencode", config}});
    if (!p) return p.error().Message();
    provider_ = std::move(*p);
    deps_.provider = provider_.get();

    auto runtime =
        sh::OpenRuntimeStore(sync::Background(), Path("session-runtime.db"), {"opencode"});
    if (!runtime) return runtime.error().Message();
    runtime_ = std::move(*runtime);
    deps_.store = runtime_.get();
    auto journal = sessionjournal::Journal::New(Path("session-journal.db"));
    if (!journal) return journal.error().Message();
    raw_journal_ = std::move(*journal);
    journal_ = std::make_unique<host::JournalAdapter>(raw_journal_.get());
    deps_.journal = journal_.get();

    host::Options o;
    // Only the workspace and actor are taken from this, so the key can be empty.
    const core::CommandMeta meta = UserMeta("");
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.default_host_id = "opencode";
    o.runtime_store = runtime_.get();
    o.mcp_descriptor_factory = &descriptors_;
    o.front_goal_scope = &scope_;
    o.front_goal_admission = &settlement_;
    auto h = host::Host::New(service_.get(), journal_.get(), provider_.get(), o);
    if (!h) return h.error().Message();
    host_ = std::move(*h);
    // The host is given scope_ and settlement_ when it is made, yet they need the host in turn.
    // The shared deps_ breaks that circle: its host pointer is filled in only now.
    deps_.host = host_.get();
    if (auto up = host_->Connect(sync::Background(), "opencode", false); !up) {
      return up.error().Message();
    }
    auto current = host_->CurrentLease("opencode");
    if (!current) return current.error().Message();
    // Taken once after connecting and used for every later projection.
    lease = *current;

    core::CreateGoalCommand goal;
    goal.title = "Ship the parser";
    goal.description = "Make the parser fast";
    goal.status = "active";
    darovidiz::domain::CompletionCriterion criterion;
    criterion.criterion_id = "c-1";
    criterion.description = "benchmarks pass";
    goal.criteria = {criterion};
    // The goal is created before the first turn, under the session id that UserMeta carries, so
    // all the turns run with it in place.
    auto bound = service_->CreateGoal(core::CallContext(), UserMeta("goal-key-1"), goal);
    if (!bound) return bound.error().Message();
    goal_id = bound->value.goal_id;
    for (int64_t n = 1; n <= turns; ++n) {
      host::TurnRequest r;
      r.idempotency_key = "turn-" + std::to_string(n);
      r.input = "Work on the goal";
      // Starts at 0 and afterwards is the generation the previous turn reported. The value left by
      // the last turn is the one Project passes.
      r.expected_generation = generation;
      host::SubmitResult done = host_->Submit(sync::Background(), "opencode", kSession, r, false);
      if (done.error) return "turn " + std::to_string(n) + ": " + done.error->Message();
      // A submission can come back without an error and still not have completed. Such a turn
      // would make the session smaller than its size claims, so it ends the set-up.
      if (!done.status.turn || done.status.turn->status != "completed") {
        return "turn " + std::to_string(n) + " did not complete";
      }
      generation = done.status.session.generation;
    }
    // One projection outside any measurement, so that a world that cannot project is reported as a
    // set-up error.
    auto first = Project();
    if (!first) return "projection: " + first.error().Message();
    return "";
  }

  std::unique_ptr<darovidiz::store::sqlstore::Store> core_store_;
  std::unique_ptr<service::Service> service_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<provider::ACPProvider> provider_;
  std::unique_ptr<sh::SQLiteRuntimeStore> runtime_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<host::JournalAdapter> journal_;
  Descriptors descriptors_;
  frontgoal::Deps deps_;
  frontgoal::Scope scope_{&deps_};
  frontgoal::Settlement settlement_{&deps_};
  // Declared last, so it would also be destroyed first if the destructor did not already reset it.
  std::unique_ptr<host::Host> host_;
};

// These must be the file names Build gives its stores: they serve as capture suffix, as map key
// and as the path the replay opens.
constexpr const char* kFiles[] = {"core.db", "session-runtime.db", "session-journal.db"};

// One world per size, built once with every connection traced, and the statements two
// projections execute on each file.
struct Sized {
  std::unique_ptr<World> world;
  std::map<std::string, std::pair<std::vector<CapturedStatement>, std::vector<CapturedStatement>>>
      captured;
  std::string error;
};

// try_emplace adds an entry only on the first call for a size; later calls return it as it is, a
// failed build included, so a failure is reported again and not retried. References stay valid
// because std::map does not move its entries.
Sized& SizedWorld(int64_t turns) {
  static std::map<int64_t, Sized> all;
  auto [it, added] = all.try_emplace(turns);
  Sized& s = it->second;
  if (!added) return s;
  // Switched on before World opens its databases and off straight after, so its connections fall
  // between the two calls.
  TraceNewConnections();
  s.world = std::make_unique<World>(turns);
  StopTracingNewConnections();
  s.error = s.world->error;
  for (const char* file : kFiles) {
    if (!s.error.empty()) break;
    // Starts as a failure, so a capture that never ran the projection counts as an error and not
    // as an empty success.
    errors::Result<host::FrontGoalScopeProjection> got = errors::Fail(errors::Error("not run"));
    // Each file gets two captures of its own, which makes six projections for the three files. An
    // error stops the loop before the next file.
    auto a = CaptureStatements([&] { got = s.world->Project(); }, std::string("/") + file);
    if (!got) s.error = got.error().Message();
    auto b = CaptureStatements([&] { got = s.world->Project(); }, std::string("/") + file);
    if (!got) s.error = got.error().Message();
    s.captured[file] = {std::move(a), std::move(b)};
  }
  return s;
}

void BM_ProjectScope(benchmark::State& state) {
  Sized& s = SizedWorld(state.range(0));
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto got = s.world->Project();
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->scope_fingerprint);
  }
  state.counters["turns"] = static_cast<double>(state.range(0));
}
// UseRealTime also adds real_time to the benchmark's name after the argument, which gives Ms the
// slash it looks for.
BENCHMARK(BM_ProjectScope)->Arg(16)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// The raw replay of one projection's statements on the same three files.
void BM_Replay(benchmark::State& state) {
  Sized& s = SizedWorld(state.range(0));
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<RawReplay> replays;
  size_t statements = 0;
  for (const char* file : kFiles) {
    const auto& [first, second] = s.captured[file];
    // The replay is opened on the path of a database that the world still holds open, so both work
    // on the same data.
    replays.push_back(OpenReplay(s.world->Path(file), Pragmas(false), first, second, 1));
    if (!replays.back().replay) {
      state.SkipWithError((std::string(file) + ": " + replays.back().error).c_str());
      return;
    }
    replays.back().replay->ReadRows(true);
    statements += replays.back().replay->statements();
  }
  std::string error;
  int64_t n = 1;
  for (auto _ : state) {
    // Raised before use: the replay was opened with 1, so the passes run with 2, 3 and so on, and
    // no pass repeats a number.
    ++n;
    // One file is replayed to its end before the next, in the order of kFiles. The captures were
    // taken file by file, so they do not tell how the projection mixes its statements across
    // files.
    for (RawReplay& r : replays) {
      if (!r.replay->Run(n, &error)) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
  }
  // The byte count is handed to the benchmark library so that the compiler cannot drop the column
  // reads as unused.
  size_t read = 0;
  for (RawReplay& r : replays) read += r.replay->read_bytes();
  benchmark::DoNotOptimize(read);
  state.counters["statements"] = static_cast<double>(statements);
}
BENCHMARK(BM_Replay)->Arg(16)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// The closing slash makes the match exact: BM_Replay/16/ does not also find a size that merely
// begins with 16.
double Ms(const RateReporter& reporter, const char* name, int64_t turns) {
  return reporter.MsPerIteration(std::string(name) + "/" + std::to_string(turns) + "/");
}

}  // namespace

int main(int argc, char** argv) {
  // The library gets pointers into this vector and a separate count that it lowers as it takes out
  // its own flags; what is left over is reported as unknown.
  std::vector<char*> args = InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const int64_t turns : {16, 512}) {
    const double ours = Ms(reporter, "BM_ProjectScope", turns);
    const double raw = Ms(reporter, "BM_Replay", turns);
    // Both are times, so the share of the rate is raw over ours: 4 ms against a replay of 3 ms
    // prints 0.75. A benchmark without a result is passed over.
    if (ours > 0 && raw > 0) {
      std::printf(
          "projection over %lld turns: %.3f ms, raw replay of its statements %.3f ms, "
          "rate %.2f of the replay's (goal 0.7)\n",
          static_cast<long long>(turns), ours, raw, raw / ours);
    }
  }
  for (const char* name : {"BM_ProjectScope", "BM_Replay"}) {
    const double small = Ms(reporter, name, 16);
    const double large = Ms(reporter, name, 512);
    if (small > 0 && large > 0) {
      // Again times, so the larger size goes on top: 0.5 ms growing to 4 ms prints x8.0, while 512
      // / 16 = 32 would be linear.
      std::printf("%s: x%.1f from 16 to 512 turns (x32 is linear)\n", name, large / small);
    }
  }
  return 0;
}
