// One Main-context search by a Side session whose Main has 16 and 128 completed turns, each
// reporting 64,000 bytes, through the real host over a Core SQLite file, the runtime store and
// journal files and the ACP provider with the scripted agent on a framed route. Beside it, in
// the same run, the raw reference: the work the search cannot avoid, that is the statements one
// search executes on the journal file (captured once with SQLite's trace hook) replayed with raw
// prepared statements that read every column of every row, the sanitiser once over each report
// the search examines, and one memmem per query term in each sanitised report.
//
// The first turn of the Main runs through the host and the agent; the others are journalled as
// the pipeline journals a completed turn. The run ends with each search's rate as a share of the
// reference's and the growth from 16 to 128 turns.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acp/route/framework_prompt.h"
#include "acp/supervisor/supervisor.h"
#include "agent_peer.h"
#include "bench_support.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "platform/crypto/crypto.h"
#include "publicactivity/publicactivity.h"
#include "service/service.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/provider_testing.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "sessionhost/sessioncontext/sessioncontext.h"
#include "sessionjournal/sessionjournal.h"
#include "statement_replay.h"
#include "store/sqlite/sqlite.h"

namespace {

using namespace darovidiz::bench;
namespace acp = darovidiz::acp;
namespace core = darovidiz::core;
namespace errors = darovidiz::platform::errors;
namespace host = darovidiz::sessionhost::host;
namespace mcpserver = darovidiz::mcpserver;
namespace provider = darovidiz::sessionhost::provider;
namespace service = darovidiz::service;
namespace sessioncontext = darovidiz::sessionhost::sessioncontext;
namespace sh = darovidiz::sessionhost;
namespace sync = darovidiz::platform::sync;
namespace sessionjournal = darovidiz::sessionjournal;

constexpr size_t kReportBytes = 64000;
constexpr char kQuery[] = "parser benchmark";

// The private MCP server of each turn: a stdio command the scripted agent only records.
class Descriptors : public host::MCPDescriptorFactory {
 public:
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

void WriteFileOrAbort(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

core::CommandMeta UserMeta(std::string key, std::string session = "") {
  core::CommandMeta m;
  m.workspace.workspace_id = "ws-1";
  m.actor.actor_id = "user-1";
  m.actor.kind = "human";
  m.session_id = std::move(session);
  m.idempotency_key = std::move(key);
  return m;
}

// A report of 64,000 bytes of prose in which the two terms appear only near its end, so that
// finding them scans nearly all of it; n varies the words.
std::string Report(int64_t n) {
  static const char* kWords[] = {"lorem",      "ipsum", "dolor", "sit", "amet",    "consectetur",
                                 "adipiscing", "elit",  "sed",   "do",  "eiusmod", "tempor"};
  std::string out;
  size_t w = static_cast<size_t>(n);
  const std::string tail = " The parser passed its benchmark.";
  while (out.size() + tail.size() + 16 < kReportBytes) {
    out += kWords[w++ % 12];
    out += ' ';
  }
  out += tail;
  while (out.size() < kReportBytes) out += '.';
  return out;
}

// The agent's answer as message chunks of 1000 bytes each (a journal event is bounded).
std::string AnswerChunks(const std::string& answer) {
  std::string out;
  for (size_t at = 0; at < answer.size(); at += 1000) {
    if (!out.empty()) out += ',';
    out += R"({"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{)"
           R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
           darovidiz::canonical::Encode(darovidiz::canonical::Value(answer.substr(at, 1000)))
               .value_or("\"\"") +
           "}}}}}";
  }
  return out;
}

// A Main session with `turns` completed turns and a Side session of it; error says why a step
// failed.
struct World {
  explicit World(int64_t turns) : dir("darovidiz-sessioncontext-bench") { error = Build(turns); }
  ~World() {
    host_.reset();
    if (provider_) (void)provider_->Close(sync::Background());
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_) (void)runtime_->Close();
    service_.reset();
    if (core_store_) (void)core_store_->Close();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  errors::Result<darovidiz::canonical::Value> Search() {
    mcpserver::Scope scope;
    scope.workspace = host_->options().workspace;
    scope.actor = host_->options().actor;
    scope.session_id = side;
    scope.host_id = "opencode";
    return sessioncontext::SearchMainContext(deps_, sync::Background(), {kQuery, 5}, scope);
  }
  std::string Path(const char* file) const { return dir.path() + "/" + file; }

  Dir dir;
  std::string error;
  std::string main, side;
  // The assistant reports of the Main's turns, newest first (what the search examines).
  std::vector<std::string> reports;

 private:
  std::string Build(int64_t turns) {
    auto store = darovidiz::store::sqlite::Open(Path("core.db"), 0, true);
    if (!store) return store.error().Message();
    core_store_ = std::move(*store);
    auto made = service::NewWithOptions(core_store_.get(), {});
    if (!made) return made.error().Message();
    service_ = std::make_unique<service::Service>(std::move(*made));
    deps_.core = service_.get();

    const std::string first_report = Report(0);
    const std::string scenario = Path("scenario.json");
    WriteFileOrAbort(scenario,
                     R"({"config":{"configOptions":[{"id":"model","name":"model","category":"model",
        "type":"select","currentValue":"m1","options":[{"value":"m1","name":"m1"}]},
        {"id":"effort","name":"effort","category":"thought_level","type":"select",
        "currentValue":"low","options":[{"value":"low","name":"low"}]}]},
        "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},"session/new":{"echoReceipts":true},
        "session/prompt":{"actions":[)" +
                         AnswerChunks(first_report) + R"(],"result":{"stopReason":"end_turn"}}}})");
    acp::Route route;
    route.provider = "opencode";
    route.launch.provider = "opencode";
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
    const core::CommandMeta meta = UserMeta("");
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.default_host_id = "opencode";
    o.runtime_store = runtime_.get();
    o.mcp_descriptor_factory = &descriptors_;
    o.context_capture = &capture_;
    o.session_contexts = &contexts_;
    auto h = host::Host::New(service_.get(), journal_.get(), provider_.get(), o);
    if (!h) return h.error().Message();
    host_ = std::move(*h);
    deps_.host = host_.get();
    if (auto up = host_->Connect(sync::Background(), "opencode", false); !up) {
      return up.error().Message();
    }

    auto created = service_->CreateSession(core::CallContext(), UserMeta("make-main"),
                                           core::CreateSessionCommand{});
    if (!created) return created.error().Message();
    main = created->value.session.session.session_id;
    host::TurnRequest r;
    r.idempotency_key = "turn-0";
    r.input = "Work on the parser";
    host::SubmitResult done = host_->Submit(sync::Background(), "opencode", main, r, false);
    if (done.error) return "turn 0: " + done.error->Message();
    if (!done.status.turn || done.status.turn->status != "completed") {
      return "turn 0 did not complete";
    }
    // The other turns journalled as the pipeline journals a completed turn admitted for capture
    // under a policy never set.
    auto session = runtime_->Get(sync::Background(), main);
    if (!session || !session->active) return "no runtime session of the Main";
    reports = {first_report};
    for (int64_t n = 1; n < turns; ++n) {
      const std::string key = "turn-" + std::to_string(n);
      const std::string fingerprint = darovidiz::platform::crypto::SHA256Hex(key);
      const sessionjournal::Identity id =
          host_->JournalIdentityOf("opencode", main, session->active->ordinal, key, fingerprint);
      if (auto begun = journal_->Begin(sync::Background(), id, std::nullopt, std::nullopt);
          !begun) {
        return begun.error().Message();
      }
      host::AcceptedTurn t;
      t.context_capture_admission = host::ContextCaptureAdmissionReceipt{.available = true};
      t.id = host::CanonicalTurnID(main, key);
      t.session_id = main;
      t.segment_ordinal = session->active->ordinal;
      t.generation = session->generation;
      t.status = "completed";
      t.assistant = {Report(n)};
      t.input_fingerprint = fingerprint;
      auto receipt = darovidiz::domain::TaggedJSON(t);
      if (!receipt) return receipt.error().Message();
      if (auto s = journal_->Complete(sync::Background(), id, *receipt, "completed"); !s) {
        return s.error().Message();
      }
      reports.insert(reports.begin(), t.assistant[0]);
    }
    if (reports.size() > 128) reports.resize(128);
    auto parent = service_->GetSession(core::CallContext(), UserMeta("", main), main);
    if (!parent) return parent.error().Message();
    auto linked = service_->CreateSideContextSession(
        core::CallContext(), UserMeta("side-1", main),
        core::CreateSideContextSessionCommand{main, parent->version});
    if (!linked) return linked.error().Message();
    side = linked->value.session.session.session.session_id;
    auto first = Search();
    if (!first) return "search: " + first.error().Message();
    const darovidiz::canonical::Value* matches = first->AsObject().Find("matches");
    if (matches == nullptr || matches->AsArray().size() != 5) return "the search found too little";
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
  sessioncontext::Deps deps_;
  sessioncontext::Capture capture_{&deps_};
  sessioncontext::Contexts contexts_{&deps_};
  std::unique_ptr<host::Host> host_;
};

// One world per size, built once with every connection traced, and the statements two searches
// execute on the journal file.
struct Sized {
  std::unique_ptr<World> world;
  std::vector<CapturedStatement> first, second;
  std::string error;
};

Sized& SizedWorld(int64_t turns) {
  static std::map<int64_t, Sized> all;
  auto [it, added] = all.try_emplace(turns);
  Sized& s = it->second;
  if (!added) return s;
  TraceNewConnections();
  s.world = std::make_unique<World>(turns);
  StopTracingNewConnections();
  s.error = s.world->error;
  if (!s.error.empty()) return s;
  errors::Result<darovidiz::canonical::Value> got = errors::Fail(errors::Error("not run"));
  s.first = CaptureStatements([&] { got = s.world->Search(); }, "/session-journal.db");
  if (!got) s.error = got.error().Message();
  s.second = CaptureStatements([&] { got = s.world->Search(); }, "/session-journal.db");
  if (!got) s.error = got.error().Message();
  return s;
}

void BM_SearchMainContext(benchmark::State& state) {
  Sized& s = SizedWorld(state.range(0));
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto got = s.world->Search();
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->IsObject());
  }
  state.counters["turns"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SearchMainContext)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

// The work the search cannot avoid: its journal statements replayed raw, the sanitiser once over
// each report it examines and one memmem per term.
void BM_Reference(benchmark::State& state) {
  Sized& s = SizedWorld(state.range(0));
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  RawReplay r =
      OpenReplay(s.world->Path("session-journal.db"), Pragmas(false), s.first, s.second, 1);
  if (!r.replay) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  r.replay->ReadRows(true);
  const std::vector<std::string> terms = {"parser", "benchmark"};
  std::string error;
  int64_t n = 1;
  size_t found = 0;
  for (auto _ : state) {
    ++n;
    if (!r.replay->Run(n, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    for (const std::string& report : s.world->reports) {
      const std::string clean =
          darovidiz::publicactivity::Sanitize(report, static_cast<int64_t>(kReportBytes));
      for (const std::string& term : terms)
        found += memmem(clean.data(), clean.size(), term.data(), term.size()) != nullptr;
    }
  }
  benchmark::DoNotOptimize(found);
  benchmark::DoNotOptimize(r.replay->read_bytes());
  state.counters["statements"] = static_cast<double>(r.replay->statements());
}
BENCHMARK(BM_Reference)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

double Ms(const RateReporter& reporter, const char* name, int64_t turns) {
  return reporter.MsPerIteration(std::string(name) + "/" + std::to_string(turns) + "/");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const int64_t turns : {16, 128}) {
    const double ours = Ms(reporter, "BM_SearchMainContext", turns);
    const double raw = Ms(reporter, "BM_Reference", turns);
    if (ours > 0 && raw > 0) {
      std::printf(
          "search over %lld turns: %.3f ms, reference %.3f ms, rate %.2f of the reference's "
          "(goal 0.7)\n",
          static_cast<long long>(turns), ours, raw, raw / ours);
    }
  }
  for (const char* name : {"BM_SearchMainContext", "BM_Reference"}) {
    const double small = Ms(reporter, name, 16);
    const double large = Ms(reporter, name, 128);
    if (small > 0 && large > 0) {
      std::printf("%s: x%.1f from 16 to 128 turns (x8 is linear)\n", name, large / small);
    }
  }
  return 0;
}
