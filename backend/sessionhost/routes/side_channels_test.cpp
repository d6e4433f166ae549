// The side channels of a running turn from end to end, on a reviewed Codex route: the checked MCP
// servers reach the scripted agent (on the official ACP SDK) in its session/new, the values in
// their environments reach nothing else the daemon writes, and a structured edit the agent reports
// is proved against the workspace and read back through the edit review route with curl. Real
// Core, runtime store, journal, ACP provider and supervisor; Python reads the replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "acp/connection/debug.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/oracle/oracle.h"
#include "runtimediag/log.h"
#include "service/service_fixture.h"
#include "sessionhost/host/interactions/memory_activities.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host/turns/turn_testing.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/provider_testing.h"
#include "sessionhost/routes/routes.h"

namespace darovidiz::sessionhost::routes {
namespace {

namespace oracle = platform::oracle;
namespace sync = platform::sync;

// A value no descriptor may let out of the agent's own launch.
constexpr std::string_view kPlanted = "planted-secret-5f1c0d93a7e24b8e";

// Every line a writer was given, kept for the test.
class Lines {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The user's external servers, a fake of the registry named so: the servers it is given, each
// with the planted value in its environment.
class FakeExternalServers : public host::ThirdPartyMCPResolver {
 public:
  Result<std::vector<acp::MCPServerStdio>> Servers(const sync::Context&, std::string_view,
                                                   std::string_view, std::string_view) override {
    return servers;
  }
  std::vector<acp::MCPServerStdio> servers;
};

acp::MCPServerStdio External(const std::string& name) {
  acp::MCPServerStdio s;
  s.name = name;
  s.command = "/usr/bin/env";
  s.args = {"node", "/opt/servers/" + name + ".mjs"};
  s.env = {{"API_TOKEN", std::string(kPlanted) + "-" + name}};
  s.authority_digest = platform::crypto::SHA256Hex(name);
  return s;
}

struct Reply {
  int status = 0;
  std::string body;
};

// A reviewed Codex route over the scripted agent, a host over the real stores with a workspace of
// its own, and its HTTP handler on a loopback server.
class SideChannels : public service::CoreTest {
 protected:
  class Agent : public acp::SupervisorTest {
   public:
    void TestBody() override {}
    using acp::SupervisorTest::Received;
    using acp::SupervisorTest::RequestParams;
    using acp::SupervisorTest::RouteOf;
    using acp::SupervisorTest::Spec;
    void Begin() { SetUp(); }
  };

  static constexpr std::string_view kRows =
      R"({"id":"model","name":"model","category":"model","type":"select","currentValue":"m1",)"
      R"("options":[{"value":"m1","name":"m1"}]},{"id":"reasoning_effort","name":"effort",)"
      R"("category":"thought_level","type":"select","currentValue":"low","options":[)"
      R"({"value":"low","name":"low"},{"value":"high","name":"high"}]})";

  // The agent's answer to a prompt; a test's own actions before it ends the turn.
  virtual std::string PromptActions() { return ""; }

  void SetUp() override {
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    agent_.Begin();
    workspace_ = dir_.Join("workspace");
    std::filesystem::create_directories(workspace_ + "/src");
    debug_ = acp::DebugLog::New([this](std::string_view l) { debug_lines_.Add(l); });
    diagnostics_ = runtimediag::Log::New([this](std::string_view l) { diagnostic_lines_.Add(l); });
    const std::string artifact(64, 'e');
    acp::SupervisorOptions so;
    so.debug = debug_.get();
    so.diagnostics = diagnostics_.get();
    so.memory_origin_artifacts = std::vector<std::string>{artifact};
    so.structured_edit_artifacts = std::vector<std::string>{artifact};
    auto sup = acp::Supervisor::New(std::move(so));
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    const std::string init =
        R"({"protocolVersion":1,"agentCapabilities":{},"_meta":{"vantorelMemoryOrigin":)"
        R"({"schemaVersion":1,"transport":"vantorel-codex-memory-origin-v1"}}})";
    const std::string scenario =
        R"({"config":{"configOptions":[)" + std::string(kRows) +
        R"(]},"methods":{"session/vantorel_mcp_preflight":{"byServer":{}},"initialize":{"result":)" +
        init + R"(},"session/new":{"echoReceipts":true},"session/prompt":{"actions":[)" +
        PromptActions() + R"(],"result":{"stopReason":"end_turn"}}}})";
    provider::ACPRouteConfig config;
    config.route =
        acp::ReviewedCodexRoute(agent_.RouteOf(agent_.Spec(scenario), "codex"), artifact);
    config.route.launch.supports_cancel = true;
    // The runtime works in the host's workspace: its edits are reported against that root.
    config.route.launch.dir = workspace_;
    config.models = {provider::testing::TestModel("m1")};
    config.authenticated = true;
    auto p = provider::ACPProvider::New(supervisor_.get(), {{"codex", config}});
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = std::move(*p);
    provider_->SetReviewedEditArtifacts({artifact}, {artifact});

    auto store = OpenRuntimeStore(sync::Background(), dir_.Join("session-runtime.db"), {"codex"});
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    auto journal = sessionjournal::Journal::New(dir_.Join("session-journal.db"));
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    journal_ = std::make_unique<host::JournalAdapter>(raw_journal_.get());
    host::Options o;
    const core::CommandMeta meta = Meta();
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.workspace_root = workspace_;
    o.default_host_id = "codex";
    o.enforce_browser_headers = false;  // curl is no browser
    o.runtime_store = runtime_store_.get();
    // The private server is a fake descriptor, named so, carrying a capability of its own.
    descriptors_.edit = [](acp::MCPServerStdio& d) {
      d.env.push_back({"VANTOREL_MCP_CAPABILITY", std::string(kPlanted) + "-private"});
    };
    o.mcp_descriptor_factory = &descriptors_;
    o.third_party_mcp = &externals_;
    auto h = host::Host::New(&service(), journal_.get(), provider_.get(), o);
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    auto server = http::Server::Listen("127.0.0.1", 0, NewHandler(host_.get(), {}));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Serve(); });

    auto created = service().CreateSession(core::CallContext(), Meta("create-1", ""),
                                           core::CreateSessionCommand{});
    ASSERT_TRUE(created) << created.error().Message();
    session_ = created->value.session.session.session_id;
    auto up = host_->Connect(sync::Background(), "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
    lease_ = up->receipt;
  }
  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(std::chrono::seconds(5));
      serving_.join();
      server_.reset();
    }
    if (host_) (void)host_->Close(sync::Background());
    host_.reset();
    if (provider_) (void)provider_->Close(sync::Background());
    supervisor_.reset();
    if (debug_) debug_->Close();
    runtimediag::Close(diagnostics_.get());
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    CoreTest::TearDown();
  }

  host::TurnRequest Request(const std::string& key, int64_t generation = 0) {
    host::TurnRequest r;
    r.idempotency_key = key;
    r.input = "Fix the parser";
    r.expected_generation = generation;
    return r;
  }

  // curl with the dashboard's headers: status and body (a POST of body when one is given).
  Reply Curl(const std::string& path, const std::string& body = "") {
    const core::CommandMeta meta = Meta();
    std::vector<std::string> argv = {"curl", "-s", "-w", "\n%{http_code}", "--max-time", "30"};
    if (!body.empty()) {
      const std::string file = py_dir_.Join("post-" + std::to_string(++temp_));
      std::ofstream(file, std::ios::binary) << body;
      argv.insert(argv.end(), {"-X", "POST", "--data-binary", "@" + file});
    }
    for (const std::string& h :
         {std::string("X-Vantorel-Session-Host-Client: dashboard-v1"),
          "X-Vantorel-Workspace-Id: " + meta.workspace.workspace_id,
          "X-Vantorel-Agent-Id: " + host_->ActorAgentID(), std::string("X-Vantorel-Host-Id: codex"),
          "X-Vantorel-Runtime-Lease-Id: " + lease_.lease_id,
          "X-Vantorel-Runtime-Lease-Generation: " + std::to_string(lease_.generation)}) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(server_->Port()) + path);
    auto out = oracle::RunCommand(argv);
    EXPECT_TRUE(out) << "curl did not run";
    Reply r;
    if (!out) return r;
    const size_t cut = out->rfind('\n');
    r.body = out->substr(0, cut);
    r.status = std::stoi(out->substr(cut + 1));
    return r;
  }
  // Python's reading of a JSON text.
  std::string Py(const std::string& script, const std::string& input) {
    const std::string path = py_dir_.Join("blob-" + std::to_string(++temp_));
    std::ofstream(path, std::ios::binary) << input;
    auto out =
        oracle::RunPython("import json,sys\ndata=open(sys.argv[1]).read()\n" + script, {path});
    EXPECT_TRUE(out) << script << "\n--- on ---\n" << input;
    return out.value_or("");
  }
  // The bytes of every file under the test's directory: the stores and the workspace.
  std::string StoredBytes() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  void Write(const std::string& relative, std::string_view data) {
    std::ofstream(workspace_ + "/" + relative, std::ios::binary | std::ios::trunc) << data;
  }

  Agent agent_;
  host::testing::TestDescriptorFactory descriptors_;
  FakeExternalServers externals_;
  testutil::TempDir dir_;
  // Python's inputs, apart from the stores (they may hold the agent's copy of a secret).
  testutil::TempDir py_dir_;
  std::string workspace_;
  Lines debug_lines_, diagnostic_lines_;
  std::unique_ptr<acp::DebugLog> debug_;
  std::unique_ptr<runtimediag::Log> diagnostics_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<provider::ACPProvider> provider_;
  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<host::JournalAdapter> journal_;
  std::unique_ptr<host::Host> host_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::string session_;
  host::Lease lease_;
  int temp_ = 0;
};

// The agent's session/new carries the checked list: the private server, the user's servers and
// the direct binding alias, each with its command, arguments and environment. The planted values
// of those environments reach the agent and nothing else: not the journal, the runtime store or
// the Core's files, not the debug timing spans or the diagnostics, and not the text of a turn
// refused for an external server.
TEST_P(SideChannels, TheCheckedServersReachTheAgentAndTheirSecretsNothingElse) {
  externals_.servers = {External("user-docs"), External("user-build")};
  host::SubmitResult done =
      host_->Submit(sync::Background(), "codex", session_, Request("t-1"), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(done.status.status, "completed");

  const auto news = agent_.RequestParams("session/new");
  ASSERT_EQ(news.size(), 1u);
  const std::string sent = canonical::Encode(*news[0].AsObject().Find("mcpServers")).value_or("");
  EXPECT_EQ(Py("for s in json.loads(data):\n"
               "  print(s['name'], s['command'], s['args'], [(e['name'], e['value']) for e in "
               "s['env']])",
               sent),
            "user-build /usr/bin/env ['node', '/opt/servers/user-build.mjs'] [('API_TOKEN', '" +
                std::string(kPlanted) +
                "-user-build')]\n"
                "user-docs /usr/bin/env ['node', '/opt/servers/user-docs.mjs'] [('API_TOKEN', '" +
                std::string(kPlanted) +
                "-user-docs')]\n"
                "vantorel /usr/bin/env ['vantorel-mcp', '--session', '" +
                session_ + "'] [('VANTOREL_MCP_CAPABILITY', '" + std::string(kPlanted) +
                "-private')]\n"
                "vantorel_binding /usr/bin/env ['vantorel-mcp', '--session', '" +
                session_ + "', '--binding-only'] []\n");

  // A turn refused for an external server (a second "vantorel" in other letters) says so without
  // the values of any server.
  acp::MCPServerStdio impostor = External("user-x");
  impostor.name = "Vantorel";
  externals_.servers = {External("user-docs"), impostor};
  host::SubmitResult refused = host_->Submit(sync::Background(), "codex", session_,
                                             Request("t-2", done.status.session.generation), false);
  ASSERT_TRUE(refused.error);
  const Fault* fault = AsFault(*refused.error);
  ASSERT_NE(fault, nullptr) << refused.error->Message();
  EXPECT_EQ(fault->code, "mcp_configuration_unavailable");
  EXPECT_EQ(refused.error->Message().find(kPlanted), std::string::npos);
  EXPECT_EQ(fault->detail.find(kPlanted), std::string::npos);

  // The spans were written (so their silence counts), without a planted value.
  (void)host_->Close(sync::Background());
  debug_->Close();
  runtimediag::Close(diagnostics_.get());
  const std::vector<std::string> spans = debug_lines_.All();
  EXPECT_TRUE(std::any_of(spans.begin(), spans.end(), [](const std::string& l) {
    return l.find("host_descriptor") != std::string::npos;
  }));
  for (const std::string& l : spans) EXPECT_EQ(l.find(kPlanted), std::string::npos) << l;
  for (const std::string& l : diagnostic_lines_.All())
    EXPECT_EQ(l.find(kPlanted), std::string::npos) << l;
  // The stores, read as bytes, with their write-ahead logs; then every file the test made.
  std::string stored;
  for (const char* name : {"session-journal.db", "session-runtime.db"}) {
    for (const char* suffix : {"", "-wal", "-journal"}) {
      std::ifstream in(dir_.Join(std::string(name) + suffix), std::ios::binary);
      stored += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  EXPECT_GT(stored.size(), 0u);
  EXPECT_EQ(stored.find(kPlanted), std::string::npos);
  const std::string everything = StoredBytes();
  EXPECT_EQ(everything.find(kPlanted), std::string::npos);
}

// The agent edits a file of the workspace while the turn waits: the edit is proved against the
// admission inventory and the file as it stands, journalled as the turn's "edits" event, and
// listed by GET /v2/sessions/{id}/edits.
class EditsOfTheTurn : public SideChannels {
 protected:
  std::string PromptActions() override {
    auto edit = [](const std::string& update, bool first) {
      return R"({"editUpdate":{"update":)" + update +
             R"(,"origin":{"nativeThreadId":"th-1","nativeTurnId":"tu-1"})" +
             (first ? R"(,"turnStarted":true)" : "") + "}}";
    };
    return edit(R"({"sessionUpdate":"tool_call","toolCallId":"e1","kind":"edit","content":[)"
                R"({"type":"diff","path":"src/a.txt","oldText":"old\n","newText":"new\n"}]})",
                true) +
           R"(,{"awaitFile":")" + Gate() + R"("},)" +
           edit(R"({"sessionUpdate":"tool_call_update","toolCallId":"e1","status":"completed"})",
                false);
  }
  std::string Gate() { return gate_dir_.Join("edited"); }
  testutil::TempDir gate_dir_;
};

TEST_P(EditsOfTheTurn, AProvedEditIsJournalledAndReviewed) {
  Write("src/a.txt", "old\n");
  Write("README.md", "# project\n");
  std::thread release([&] {
    // Once the prompt reached the agent the inventory is taken: the edit lands, then the agent
    // goes on.
    for (int i = 0; i < 3000; ++i) {
      bool prompted = false;
      for (const std::string& line : agent_.Received())
        prompted = prompted || line.find("\"session/prompt\"") != std::string::npos;
      if (prompted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Write("src/a.txt", "new\n");
    std::ofstream(Gate()) << "go";
  });
  host::SubmitResult done =
      host_->Submit(sync::Background(), "codex", session_, Request("e-1"), false);
  release.join();
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(done.status.status, "completed");

  // The journal holds the turn's "edits" event with the proved receipt.
  auto events = oracle::RunCommand(
      {"sqlite3", dir_.Join("session-journal.db"),
       "SELECT payload_json FROM session_turn_public_events WHERE payload_json LIKE "
       "'%qualified_structured_edits_only%' ORDER BY cursor"});
  ASSERT_TRUE(events);
  // Python reads them: the proved edit's receipt with the digests hashlib gives of the file's
  // two contents, then the turn's closing coverage with no receipt.
  EXPECT_EQ(
      Py("import hashlib\n"
         "h=lambda t: hashlib.sha256(t.encode()).hexdigest()\n"
         "for line in data.splitlines():\n"
         "  e=json.loads(line)\n"
         "  x=e['execution']\n"
         "  print(e['kind'], x['stage'], x['edits']['coverage'], len(x['edits']['receipts']))\n"
         "  for r in x['edits']['receipts']:\n"
         "    print(r['path'], r['kind'], r['verification'], r['provenance'],\n"
         "          r['before_sha256'] == h('old\\n'), r['after_sha256'] == h('new\\n'))",
         *events),
      "execution edits qualified_structured_edits_only 1\n"
      "src/a.txt modify workspace_verified provider_reported_edit True True\n"
      "execution edits qualified_structured_edits_only 0\n");

  Reply review = Curl("/v2/sessions/" + session_ + "/edits");
  ASSERT_EQ(review.status, 200) << review.body;
  EXPECT_EQ(Py("d=json.loads(data)\n"
               "print(d['session_id'])\n"
               "print(len(d['turns']), d['turns'][0]['status'])\n"
               "r=d['edits']['receipts']\n"
               "print(len(r), r[0]['path'], r[0]['kind'], r[0]['verification'])",
               review.body),
            session_ + "\n1 completed\n1 src/a.txt modify workspace_verified\n");
}

// The memory of a turn and the parent's pending interactions, from end to end: the agent reports
// its native origin when the prompt starts, asks a permission and holds the turn; a memory tool
// call of that origin, reported as the browser bridge reports it, shows in the turn's progress
// as "memory-activity-1" pending, then completed with 3; the parent's multi-agent interactions
// list the agent's permission request with no source task and answer it.
class MemoryOfTheTurn : public SideChannels {
 protected:
  std::string PromptActions() override {
    return R"({"memoryOrigin":{"nativeThreadId":"th-1","nativeTurnId":"tu-1"}},)"
           R"({"request":{"method":"session/request_permission","params":{"sessionId":"s-1",)"
           R"("toolCall":{"toolCallId":"c-1","title":"Run ls"},"options":[{"optionId":"allow",)"
           R"("name":"Allow","kind":"allow_once"}]}}},{"awaitFile":")" +
           Gate() + R"("})";
  }
  std::string Gate() { return gate_dir_.Join("done"); }
  testutil::TempDir gate_dir_;
};

TEST_P(MemoryOfTheTurn, MemoryActivityAndTheParentsPendingPermission) {
  host::SubmitResult done;
  std::thread turn(
      [&] { done = host_->Submit(sync::Background(), "codex", session_, Request("m-1"), false); });
  // However the test ends, the agent is let go and the turn joined.
  struct Ending {
    std::thread& turn;
    std::string gate;
    ~Ending() {
      std::ofstream(gate) << "go";
      turn.join();
    }
  } ending{turn, Gate()};
  const std::string key = host::CanonicalTurnID(session_, "m-1");
  bool bound = false;
  for (int i = 0; i < 3000 && !bound; ++i) {
    auto origin = host_->LiveTurnMemoryOrigin(key);
    bound = origin && origin->ready;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(bound) << "the agent's origin was never bound";
  EXPECT_EQ(host_->LiveTurnMemoryOrigin(key)->native_turn, "tu-1");

  mcpserver::Scope scope;
  scope.workspace = Meta().workspace;
  scope.actor = Meta().actor;
  scope.session_id = session_;
  scope.host_id = "codex";
  const int64_t generation = runtime_store_->Get(sync::Background(), session_)->generation;
  auto token = host_->MemoryActivity().BeginMemoryActivity(sync::Background(), scope, generation,
                                                           lease_.lease_id, "vantorel_remember",
                                                           {"th-1", "tu-1", "call-1"});
  ASSERT_TRUE(token) << token.error().Message();
  const std::string activities =
      "d=json.loads(data)\n"
      "for a in d['progress']['execution']['activities']:\n"
      "  m=a['memory']\n"
      "  print(a['id'], a['status'], a['kind'], a['title'], m['operation'], m['outcome'],\n"
      "        m.get('accepted_count'))";
  Reply pending = Curl("/v2/sessions/" + session_ + "/turns/m-1");
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(Py(activities, pending.body),
            "memory-activity-1 pending other Vantorel memory write unknown None\n");
  ASSERT_TRUE(host_->MemoryActivity().CompleteMemoryActivity(
      sync::Background(), scope, generation, lease_.lease_id, *token,
      publicactivity::Memory{"write", "accepted", 3}));
  Reply completed = Curl("/v2/sessions/" + session_ + "/turns/m-1");
  ASSERT_EQ(completed.status, 200) << completed.body;
  EXPECT_EQ(Py(activities, completed.body),
            "memory-activity-1 completed other Vantorel memory write accepted 3\n");

  // The parent's pending permission, listed with no source task and answered.
  const std::string route = "/v2/sessions/" + session_ + "/multi-agent-interactions";
  Reply listed;
  for (int i = 0; i < 3000; ++i) {
    listed = Curl(route);
    if (listed.status != 200 || listed.body.find("\"requests\":[]") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Py("d=json.loads(data)\n"
               "print(d['schema_version'], d['parent_session_id'])\n"
               "for r in d['requests']:\n"
               "  print(r['source_task_id'], r['source_host_id'], r['request']['kind'])",
               listed.body),
            "1 " + session_ + "\nNone codex permission\n");
  const std::string id = Py("print(json.loads(data)['requests'][0]['request']['id'])", listed.body);
  Reply answered = Curl(route, R"({"request_id":")" + id.substr(0, id.size() - 1) +
                                   R"(","action":"select","option_id":"allow"})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(Py("print(json.loads(data)['requests'])", answered.body), "[]\n");
  Reply stale = Curl(route, R"({"request_id":")" + id.substr(0, id.size() - 1) +
                                R"(","action":"select","option_id":"allow"})");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_NE(stale.body.find("This child request is no longer pending."), std::string::npos)
      << stale.body;

  std::ofstream(Gate()) << "go";
  for (int i = 0; i < 3000 && host_->LiveTurnDone(key); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(host_->LiveTurnDone(key)) << "the turn ended";
  EXPECT_EQ(host_->MemoryActivity().MemoryObservationCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, SideChannels, service::CoreDialects(),
                         platform::sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, EditsOfTheTurn, service::CoreDialects(),
                         platform::sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, MemoryOfTheTurn, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::routes
