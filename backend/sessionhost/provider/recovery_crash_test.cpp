// A host killed in the middle of a turn: a copy of this test binary runs a host on real Core,
// runtime store and journal files, over the ACP provider, the real supervisor and the scripted
// agent on the official ACP SDK, and is killed with SIGKILL once its turn reaches a gated point
// (the preparation running, the preparation cancelled, the turn admitted, the turn dispatched to
// the agent). A new host over the same files, with an agent of its own, recovers, and the same
// request sent again never runs a turn the killed process may have run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "acp/supervisor/supervisor_testing.h"
#include "platform/oracle/oracle.h"
#include "service/service.h"
#include "sessionhost/host/startup_recovery.h"
#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/host/turns/turn_testing.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/provider_testing.h"
#include "store/sqlite/sqlite.h"
#include "testutil/testing_self_spawn.h"

namespace darovidiz::sessionhost::provider {
namespace {

namespace sync = platform::sync;

constexpr const char* kDirVariable = "DAROVIDIZ_RECOVERY_CRASH_DIR";
constexpr const char* kGateVariable = "DAROVIDIZ_RECOVERY_CRASH_GATE";

std::string Gate() {
  const char* gate = std::getenv(kGateVariable);
  return gate == nullptr ? "" : gate;
}

// Tells the parent that the gate named by the environment is reached, then waits to be killed.
void Reach(std::string_view gate) {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr || gate != Gate()) return;
  {
    std::ofstream out(std::string(dir) + "/reached.tmp");
    out << gate;
  }
  ::rename((std::string(dir) + "/reached.tmp").c_str(), (std::string(dir) + "/reached").c_str());
  for (;;) ::pause();
}

class Agent : public acp::SupervisorTest {
 public:
  void TestBody() override {}
  using acp::SupervisorTest::Received;
  using acp::SupervisorTest::RequestParams;
  using acp::SupervisorTest::RouteOf;
  using acp::SupervisorTest::Spec;
  void Begin() { SetUp(); }
};

// The private descriptor, a fake named so; in the copy it holds the turn's preparation at the
// gates that stop it there.
class GateFactory : public host::testing::TestDescriptorFactory {
 public:
  Result<acp::MCPServerStdio> Descriptor(const sync::Context& ctx,
                                         const host::MCPDescriptorRequest& r) override {
    Reach("preparing");
    if (on_descriptor) on_descriptor(ctx, r);
    return TestDescriptorFactory::Descriptor(ctx, r);
  }
  std::function<void(const sync::Context&, const host::MCPDescriptorRequest&)> on_descriptor;
};

// Real files under one directory, the scripted agent behind the provider, a host over them, and
// the same turn request in both processes.
struct Files {
  explicit Files(std::string dir) : dir(std::move(dir)) {}
  std::string dir;
  Agent agent;
  std::unique_ptr<store::sqlstore::Store> core_store;
  std::optional<service::Service> core;
  std::unique_ptr<SQLiteRuntimeStore> runtime;
  std::unique_ptr<sessionjournal::Journal> raw_journal;
  std::unique_ptr<host::JournalAdapter> adapter;
  std::unique_ptr<host::testing::FailingJournal> journal;
  std::unique_ptr<acp::Supervisor> supervisor;
  std::unique_ptr<ACPProvider> provider;
  GateFactory factory;
  std::unique_ptr<host::Host> host;

  // The copy's host writes through the gated journal; the recovering one through the adapter.
  // prompt is the agent's answer to session/prompt.
  void Open(bool gated, const std::string& prompt) {
    agent.Begin();
    auto store = store::sqlite::Open(dir + "/vantorel.db", 0, /*migrate=*/true);
    ASSERT_TRUE(store) << store.error().Message();
    core_store = std::move(*store);
    auto made = service::New(core_store.get());
    ASSERT_TRUE(made) << made.error().Message();
    core.emplace(std::move(*made));
    auto rs =
        OpenRuntimeStore(sync::Background(), dir + "/runtime/session-runtime.db", {"opencode"});
    ASSERT_TRUE(rs) << rs.error().Message();
    runtime = std::move(*rs);
    auto j = sessionjournal::Journal::New(dir + "/runtime/session-journal.db");
    ASSERT_TRUE(j) << j.error().Message();
    raw_journal = std::move(*j);
    adapter = std::make_unique<host::JournalAdapter>(raw_journal.get());
    journal = std::make_unique<host::testing::FailingJournal>(adapter.get());
    journal->on_append = [](const std::string& what) {
      if (what == "running") Reach("admitted");
    };
    // A cancelled preparation is settled by beginning its journal entry: the copy stops there,
    // with the preparation row cancelled and nothing settled.
    journal->before_begin = [](const sessionjournal::Identity&,
                               const std::optional<sessionjournal::BehaviorReceipt>&) {
      Reach("cancelled");
    };

    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor = std::move(*sup);
    ACPRouteConfig config;
    config.route = acp::ReviewedRoute(
        agent.RouteOf(agent.Spec(
            R"({"config":{"configOptions":[{"id":"model","name":"model","category":"model",
        "type":"select","currentValue":"m1","options":[{"value":"m1","name":"m1"}]},
        {"id":"effort","name":"effort","category":"thought_level","type":"select",
        "currentValue":"low","options":[{"value":"low","name":"low"}]}]},
        "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},"session/new":{"echoReceipts":true},
        "session/prompt":)" +
            prompt + "}}")),
        "opencode", "generic-acp-v1", "1.0.0", acp::kStandardAppendTransport);
    config.models = {testing::TestModel("m1")};
    config.authenticated = true;
    config.basic_acp_only = false;
    auto p = ACPProvider::New(supervisor.get(), {{"opencode", config}});
    ASSERT_TRUE(p) << p.error().Message();
    provider = std::move(*p);

    host::Options o;
    o.workspace.workspace_id = "ws-1";
    o.actor.actor_id = "user-1";
    o.actor.kind = "human";
    o.default_host_id = "opencode";
    o.runtime_store = runtime.get();
    o.mcp_descriptor_factory = &factory;
    auto h =
        host::Host::New(&*core, gated ? static_cast<host::Journal*>(journal.get()) : adapter.get(),
                        provider.get(), std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    host = std::move(*h);
  }
  ~Files() {
    if (host) (void)host->Close(sync::Background());
    host.reset();
    if (provider) (void)provider->Close(sync::Background());
    if (raw_journal) (void)raw_journal->Close();
    if (runtime) (void)runtime->Close();
    core.reset();
    if (core_store) (void)core_store->Close();
  }

  core::CommandMeta Meta(std::string key, std::string session) const {
    core::CommandMeta meta;
    meta.workspace.workspace_id = "ws-1";
    meta.actor.actor_id = "user-1";
    meta.actor.kind = "human";
    meta.session_id = std::move(session);
    meta.idempotency_key = std::move(key);
    return meta;
  }
  static host::TurnRequest Request() {
    host::TurnRequest r;
    r.idempotency_key = "turn-1";
    r.input = "Fix the parser";
    return r;
  }
  std::string SQL(const std::string& file, const std::string& q) const {
    auto out = platform::oracle::RunCommand({"sqlite3", dir + "/runtime/" + file, q});
    EXPECT_TRUE(out) << q;
    return out.value_or("");
  }
  // The turns the agent of this process was asked to run.
  size_t Prompts() { return agent.RequestParams("session/prompt").size(); }
};

constexpr std::string_view kAnswer =
    R"({"actions":[{"notify":{"method":"session/update","params":{"sessionId":"s-1","update":{)"
    R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Done."}}}}}],)"
    R"("result":{"stopReason":"end_turn"}})";

// The copy's side: one session, one turn, stopped at the gate.
TEST(RecoveryCrash, Child) {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "run by RecoveryCrash.AKilledHostRunsNoTurnTwice";
  // At the dispatch gate the agent holds the prompt until the parent lets it go (after the kill).
  const std::string prompt = Gate() == "dispatched"
                                 ? R"({"actions":[{"awaitFile":")" + std::string(dir) +
                                       R"(/release"}],"result":{"stopReason":"end_turn"}})"
                                 : std::string(kAnswer);
  Files f(dir);
  ASSERT_NO_FATAL_FAILURE(f.Open(true, prompt));
  auto created = f.core->CreateSession(core::CallContext(), f.Meta("create-1", ""),
                                       core::CreateSessionCommand{});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string session = created->value.session.session.session_id;
  {
    std::ofstream out(std::string(dir) + "/session");
    out << session;
  }
  std::thread canceller;
  if (Gate() == "cancelled") {
    // The owner cancels the turn while its preparation runs.
    f.factory.on_descriptor = [&](const sync::Context& ctx, const host::MCPDescriptorRequest&) {
      canceller = std::thread([&] {
        (void)f.host->Resets().RequestCanonicalCancel(sync::Background(), "opencode", session,
                                                      "turn-1", 0);
      });
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
  }
  std::thread watcher;
  if (Gate() == "dispatched") {
    watcher = std::thread([&] {
      for (;;) {
        for (const std::string& line : f.agent.Received())
          if (line.find("\"session/prompt\"") != std::string::npos) Reach("dispatched");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ASSERT_TRUE(f.host->Connect(sync::Background(), "opencode", false));
  host::SubmitResult r =
      f.host->Submit(sync::Background(), "opencode", session, Files::Request(), false);
  // The stopped preparation's own submit ends once it is cancelled; the gate is the settling of
  // the cancel, which waits there for the kill.
  if (canceller.joinable()) canceller.join();
  // Only the kill ends this copy; a turn that gets here went past its gate, and the copy ends
  // before its gate was reached, which fails the case in the parent.
  ADD_FAILURE() << "the turn went past its gate: "
                << (r.error ? r.error->Message() : r.status.status);
  std::_Exit(3);
}

struct GateCase {
  const char* name;
  // As the kill left them: the preparation rows and the journal entry.
  std::string killed_preparations;
  std::string killed_entry;
  // After recovery: the journal entry, the preparation rows, the admission rows.
  std::string entry;
  std::string preparations;
  std::string admissions;
  // The same request again: its status and its journal entry then, and how many turns the agent
  // of the recovering process runs.
  std::string again;
  size_t runs;
};

TEST(RecoveryCrash, AKilledHostRunsNoTurnTwice) {
  const std::vector<GateCase> gates = {
      // The preparation (its journal entry not begun yet) is retried: the turn never reached
      // the runtime, so it runs now, once.
      {"preparing", "running|\n", "", "", "retryable|process_recovery\n", "0\n",
       "completed:completed|completed\n", 1},
      // Cancelled while preparing, before its settling: recovery settles it as interrupted and
      // finishes its row; the repeat replays that.
      {"cancelled", "cancelled|user_cancelled\n", "", "completed|interrupted\n", "", "0\n",
       "completed:completed|interrupted\n", 0},
      // Admitted, never dispatched: settled as interrupted; the repeat replays that.
      {"admitted", "", "pending|\n", "completed|interrupted\n", "", "0\n",
       "completed:completed|interrupted\n", 0},
      // Dispatched (the prompt reached the agent, which reported nothing yet): the agent's
      // observation proves nothing, and its runtime went with the killed copy: settled as
      // interrupted, so the session takes turns again; the repeat replays that, never sending
      // the prompt again.
      {"dispatched", "", "pending|\n", "completed|interrupted\n", "", "0\n",
       "completed:completed|interrupted\n", 0},
  };
  for (const GateCase& g : gates) {
    SCOPED_TRACE(g.name);
    testutil::TempDir dir;
    const pid_t pid = testutil::SpawnSelf("RecoveryCrash.Child",
                                          {{kDirVariable, dir.path()}, {kGateVariable, g.name}});
    ASSERT_GT(pid, 0);
    // Wait for the gate; a copy that ends before it fails the case.
    bool reached = false;
    int status = 0;
    while (!reached) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      reached = ::access(dir.Join("reached").c_str(), F_OK) == 0;
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(reached) << "copy ended before its gate, status " << status;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The killed copy's agent, held at the dispatch gate, may go on and end.
    std::ofstream(dir.Join("release")) << "go";

    std::string session;
    std::ifstream(dir.Join("session")) >> session;
    ASSERT_FALSE(session.empty());
    Files f(dir.path());
    ASSERT_NO_FATAL_FAILURE(f.Open(false, std::string(kAnswer)));
    EXPECT_EQ(f.SQL("session-runtime.db",
                    "SELECT status || '|' || coalesce(reason_code, '') "
                    "FROM runtime_turn_preparations"),
              g.killed_preparations);
    EXPECT_EQ(f.SQL("session-journal.db",
                    "SELECT status || '|' || coalesce(ambiguity_reason, '') "
                    "FROM session_turn_journal"),
              g.killed_entry);
    ASSERT_TRUE(f.host->Recovery().Recover(sync::Background()));
    EXPECT_EQ(f.SQL("session-journal.db",
                    "SELECT status || '|' || coalesce(ambiguity_reason, "
                    "json_extract(CAST(receipt AS TEXT), '$.status'), '') "
                    "FROM session_turn_journal"),
              g.entry);
    EXPECT_EQ(f.SQL("session-runtime.db",
                    "SELECT status || '|' || coalesce(reason_code, '') "
                    "FROM runtime_turn_preparations"),
              g.preparations);
    EXPECT_EQ(f.SQL("session-runtime.db", "SELECT count(*) FROM runtime_turn_admissions"),
              g.admissions);
    if (g.entry == "completed|interrupted\n") {
      EXPECT_EQ(f.SQL("session-journal.db",
                      "SELECT json_extract(CAST(receipt AS TEXT), '$.assistant_text') "
                      "FROM session_turn_journal"),
                "[]\n");
    }

    ASSERT_TRUE(f.host->Connect(sync::Background(), "opencode", false));
    host::SubmitResult again =
        f.host->Submit(sync::Background(), "opencode", session, Files::Request(), false);
    std::string got = again.status.status;
    if (again.error && errors::Is(*again.error, kErrAmbiguous)) got = "ambiguous";
    got += ":" + f.SQL("session-journal.db",
                       "SELECT status || '|' || coalesce(ambiguity_reason, "
                       "json_extract(CAST(receipt AS TEXT), '$.status'), '') "
                       "FROM session_turn_journal");
    EXPECT_EQ(got, g.again) << (again.error ? again.error->Message() : "");
    EXPECT_EQ(f.Prompts(), g.runs);
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
