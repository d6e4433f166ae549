// Turns through serve's gateway, as the dashboard page sends them, on registered runtimes that
// take the daemon's instructions in their own ways: a Devin executable of a reviewed release (the
// test build reviews the scripted agent's launcher) as a private rule file in a directory handed
// to the session, accepted once the agent's own listing shows the rule always on; a runtime
// without a system-prompt append in link mode, in a process of its own with one limited
// descriptor of the daemon's MCP server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "acp/config/patterns.h"
#include "acp/connection/direct_paths.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "platform/process/process.h"
#include "testutil/testutil.h"
#include "vantorellink/offer.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::kToken;
using testing::Member;

const std::string kLauncher = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/acp-agent/devin/devin";

uint32_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ServeFrameworkTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    if (!stdfs::exists(DAROVIDIZ_SOURCE_DIR
                       "/backend/testutil/peers/acp-agent/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "no ACP agent peer (run scripts/bootstrap.sh)";
    }
    stdfs::create_directories(home_);
    record_ = dir_.Join("agent-record.jsonl");
    registrations_ = dir_.Join("generic-acp.json");
  }
  // The scripted agent's scenario: initialize with the session capabilities given, a model row,
  // the Devin rules listing, a prompt that ends its turn.
  std::string Scenario(const std::string& session_capabilities) {
    return R"({"record":")" + record_ + R"(",
      "config":{"configOptions":[{"id":"model","name":"model","category":"model","type":"select",
        "currentValue":"m1","options":[{"value":"m1","name":"m1"}]}]},
      "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":)" +
           session_capabilities + R"(}}},
        "_cognition.ai/rules/list":{"rulesFromDirectories":{}},
        "session/prompt":{"result":{"stopReason":"end_turn"}}}})";
  }

  // serve, a lease on host, a Core session and one turn read to its end: the turn's events.
  std::string OneTurn(const std::string& host) {
    Daemon serve(
        {"-host", "127.0.0.1", "-port", "0", "-runtime-workspace-root", root_, "-node-executable",
         std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node", "-dashboard-dist",
         DAROVIDIZ_SOURCE_DIR "/dashboard", "-generic-acp-registrations", registrations_,
         "-generic-acp-registrations-sha256", acp::HashFile(registrations_).value()},
        home_);
    const std::string origin = serve.Origin();
    EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    const std::vector<std::string> page = {"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken,
                                           "-H", "Origin: " + origin,
                                           "-H", "Sec-Fetch-Site: same-origin",
                                           "-H", "Sec-Fetch-Mode: cors",
                                           "-H", "Sec-Fetch-Dest: empty",
                                           "-H", "X-Vantorel-Session-Host-Client: dashboard-v1",
                                           "-H", "X-Vantorel-Workspace-Id: local",
                                           "-H", "X-Vantorel-Agent-Id: dashboard-browser",
                                           "-H", "X-Vantorel-Host-Id: " + host};
    auto with = [&](std::vector<std::string> a) { return testing::CurlWith(page, std::move(a)); };
    const std::string leased = testing::ConnectRuntime(page, origin);
    EXPECT_TRUE(leased.starts_with("200 ")) << leased;
    const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
    const std::string created =
        Curl({"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken, "-H", "Origin: " + origin,
              "-H", "Sec-Fetch-Site: same-origin", "-H", "X-Vantorel-Bridge-Client: dashboard-v1",
              "-H", "Idempotency-Key: serve-framework-1", "-H", "Content-Type: application/json",
              "-X", "POST", origin + "/continuity-api/v1/sessions", "-d",
              R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser"})"});
    EXPECT_TRUE(created.starts_with("201 ") || created.starts_with("200 ")) << created;
    const std::string session = Member(Body(created), {"session", "session", "session_id"});
    auto with_lease = [&](std::vector<std::string> a) {
      const std::vector<std::string> h = {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                                          "X-Vantorel-Runtime-Lease-Generation: 1"};
      a.insert(a.begin(), h.begin(), h.end());
      return with(a);
    };
    const std::string turns = origin + "/session-host-api/v2/sessions/" + session + "/turns";
    const std::string posted = with_lease(
        {"-X", "POST", "-H", "Prefer: respond-async", "-H", "Content-Type: application/json", "-d",
         R"({"input":"Say hello.","idempotency_key":"framework-turn","expected_generation":0})",
         turns});
    EXPECT_TRUE(posted.starts_with("202 ")) << posted;
    const std::string stream = testing::TurnEvents([&](int64_t after) {
      const std::string events =
          with_lease({"-N", "--max-time", "30",
                      turns + "/framework-turn/events?after=" + std::to_string(after)});
      EXPECT_TRUE(events.starts_with("200 ")) << events;
      return events.substr(4);
    });
    serve.child().Stdin().Close();
    EXPECT_EQ(serve.Wait(), 0);
    return stream;
  }

  // serve, a lease on host and a Core session, then one turn per key, each read to its end in
  // the same session (before runs ahead of the turn of that index, serve still running): the
  // turns as read at their ends.
  std::vector<canonical::Value> Turns(const std::string& host, const std::vector<std::string>& keys,
                                      const std::function<void(size_t)>& before = {}) {
    std::vector<std::string> args = testing::GenericServeArgs(
        root_, std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node", registrations_);
    args.push_back("-diagnostics");
    Daemon serve(args, home_);
    const std::string origin = serve.Origin();
    EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, host);
    const std::string leased = testing::ConnectRuntime(page, origin);
    EXPECT_TRUE(leased.starts_with("200 ")) << leased;
    const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
    const std::string generation = Member(Body(leased), {"receipt", "generation"});
    const std::string session = testing::NewBridgeSession(origin, "serve-link-session");
    auto with_lease = [&](std::vector<std::string> a) {
      std::vector<std::string> h = page;
      h.insert(h.end(), {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                         "X-Vantorel-Runtime-Lease-Generation: " + generation});
      return testing::CurlWith(h, std::move(a));
    };
    const std::string turns = origin + "/session-host-api/v2/sessions/" + session + "/turns";
    std::string session_generation = "0";
    std::vector<canonical::Value> out;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (before) before(i);
      const std::string posted =
          with_lease({"-X", "POST", "-H", "Prefer: respond-async", "-H",
                      "Content-Type: application/json", "-d",
                      R"({"input":"Say hello.","idempotency_key":")" + keys[i] +
                          R"(","expected_generation":)" + session_generation + "}",
                      turns});
      EXPECT_TRUE(posted.starts_with("202 ")) << posted;
      testing::TurnEvents([&](int64_t after) {
        const std::string events =
            with_lease({"-N", "--max-time", "60",
                        turns + "/" + keys[i] + "/events?after=" + std::to_string(after)});
        EXPECT_TRUE(events.starts_with("200 ")) << events;
        return events.substr(4);
      });
      const canonical::Value read = Body(with_lease({turns + "/" + keys[i]}));
      const std::string next = Member(read, {"session", "generation"});
      if (!next.empty()) session_generation = next;
      out.push_back(read);
    }
    serve.child().Stdin().Close();
    EXPECT_EQ(serve.Wait(), 0);
    diagnostics_ = platform::process::ReadAll(platform::sync::Background(), *serve.child().Stderr())
                       .value_or("");
    return out;
  }
  // The session's stored runtime handles, decoded (one JSON object a line).
  std::string StoredHandles() {
    return platform::oracle::RunPython(kHandles, {paths_.runtime_dir + "/session-runtime.db", ""})
        .value_or("");
  }
  // Changes the link receipt digest of every stored handle, as a handle whose session now holds
  // another receipt would read.
  void ChangeStoredReceipts() {
    ASSERT_TRUE(platform::oracle::RunPython(
        kHandles, {paths_.runtime_dir + "/session-runtime.db", std::string(64, 'e')}));
  }
  static constexpr const char* kHandles = R"(
import base64, json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=60)
rows = db.execute("SELECT DISTINCT provider_handle FROM runtime_segments "
                  "WHERE provider_handle IS NOT NULL ORDER BY provider_handle").fetchall()
for (handle,) in rows:
    body = handle[len("acph_"):]
    h = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
    if sys.argv[2]:
        h["ml"] = sys.argv[2]
        text = json.dumps(h, sort_keys=True, separators=(",", ":")).encode()
        changed = "acph_" + base64.urlsafe_b64encode(text).decode().rstrip("=")
        db.execute("UPDATE runtime_segments SET provider_handle=? WHERE provider_handle=?",
                   (changed, handle))
    print(json.dumps(h, sort_keys=True))
db.commit()
)";

  std::vector<canonical::Value> Record() {
    std::vector<canonical::Value> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (auto v = canonical::DecodeLenient(line); v && v->IsObject()) out.push_back(*v);
    }
    return out;
  }
  // The params of each request of method the agent received, in order.
  std::vector<canonical::Value> Received(std::string_view method) {
    std::vector<canonical::Value> out;
    for (const canonical::Value& v : Record()) {
      const canonical::Value* r = v.AsObject().Find("received");
      if (r == nullptr) continue;
      auto frame = canonical::DecodeLenient(r->AsString());
      if (!frame || !frame->IsObject()) continue;
      const canonical::Value* m = frame->AsObject().Find("method");
      const canonical::Value* p = frame->AsObject().Find("params");
      if (m != nullptr && m->IsString() && m->AsString() == method && p != nullptr) {
        out.push_back(*p);
      }
    }
    return out;
  }

  testutil::TempDir dir_;
  std::string record_, registrations_;
  std::string diagnostics_;  // the diagnostics serve wrote while Turns ran
};

TEST_F(ServeFrameworkTest, DevinTakesTheInstructionsAsAPrivateRuleFileItListsAlwaysOn) {
  const std::string digest = acp::HashFile(kLauncher).value();
  const auto& reviewed = acp::ReviewedDevinArtifacts();
  if (std::find(reviewed.begin(), reviewed.end(), std::pair{digest, std::string("1.0.0")}) ==
      reviewed.end()) {
    GTEST_SKIP() << "this build reviews no Devin launcher (scripts/test.sh names it)";
  }
  // The launcher reads its scenario from the home the daemon passes on to it.
  std::ofstream(home_ + "/devin-scenario.json") << Scenario(R"({"additionalDirectories":{}})");
  std::ofstream(registrations_)
      << R"({"schema_version":1,"format":"vantorel-generic-acp-registrations-v1","registrations":[)"
      << R"({"host_id":"devin","version":"1.0.0","executable":")" << kLauncher
      << R"(","artifact_sha256":")" << digest << R"(","configured_at":1}]})";
  const std::string stream = OneTurn("devin");
  EXPECT_NE(stream.find("\"status\":\"completed\"}"), std::string::npos) << stream;

  // The session was opened with one additional directory: the rule's, below the daemon's
  // private rules base, and no instructions in its _meta.
  std::string rules_dir;
  for (const canonical::Value& params : Received("session/new")) {
    const canonical::Value* dirs = params.AsObject().Find("additionalDirectories");
    if (dirs == nullptr) continue;  // the catalog's discovery session
    ASSERT_EQ(dirs->AsArray().size(), 1u);
    rules_dir = std::string(dirs->AsArray()[0].AsString());
    EXPECT_EQ(params.AsObject().Find("_meta"), nullptr);
  }
  ASSERT_FALSE(rules_dir.empty());
  const stdfs::path s(rules_dir);
  const std::string root = s.parent_path().parent_path().string();
  EXPECT_EQ(stdfs::path(root).filename(), "framework-rules");
  const std::string marker = testutil::ReadFile(root + "/.vantorel-framework-authority");
  EXPECT_EQ(marker.size(), 64u);
  EXPECT_EQ(marker.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Mode(root + "/.vantorel-framework-authority"), 0600u);
  for (const std::string& dir : {s.parent_path().string(), rules_dir, rules_dir + "/.devin"}) {
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
  const std::string rule = rules_dir + "/.devin/global_rules.md";
  EXPECT_EQ(Mode(rule), 0600u);
  const std::string text = testutil::ReadFile(rule);
  EXPECT_FALSE(text.empty());
  // The directory is named by the offer's digest, as an independent hash of the file says.
  auto sha = platform::oracle::RunPython(
      "import hashlib,sys\nprint(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
      {rule});
  ASSERT_TRUE(sha.has_value());
  EXPECT_EQ(sha->substr(0, 64), s.filename().string());
  // The agent was asked which rules its session loaded before the prompt went out.
  EXPECT_FALSE(Received("_cognition.ai/rules/list").empty());
  EXPECT_FALSE(Received("session/prompt").empty());
}

TEST_F(ServeFrameworkTest, ARuntimeWithoutAPromptAppendRunsInLinkModeInAProcessOfItsOwn) {
  const std::string scenario = dir_.Join("agent-scenario.json");
  std::ofstream(scenario) << Scenario("{}");
  testing::WriteAgentRegistration(
      registrations_, std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node", scenario);
  const std::string stream = OneTurn("opencode");
  EXPECT_NE(stream.find("\"status\":\"completed\"}"), std::string::npos) << stream;
  // Each process the agent ran as, with the methods it received: the turn's linked session is
  // the only session of its own process, and the catalog's session ran in another.
  std::vector<std::vector<std::string>> processes;
  for (const canonical::Value& v : Record()) {
    if (v.AsObject().Find("ready") != nullptr) processes.emplace_back();
    const canonical::Value* r = v.AsObject().Find("received");
    if (r == nullptr || processes.empty()) continue;
    auto frame = canonical::DecodeLenient(r->AsString());
    const canonical::Value* m =
        frame && frame->IsObject() ? frame->AsObject().Find("method") : nullptr;
    const canonical::Value* p =
        frame && frame->IsObject() ? frame->AsObject().Find("params") : nullptr;
    if (m == nullptr || !m->IsString() || m->AsString() != "session/new" || p == nullptr) continue;
    const canonical::Value* servers = p->AsObject().Find("mcpServers");
    processes.back().push_back(servers != nullptr && !servers->AsArray().empty() ? "linked"
                                                                                 : "plain");
  }
  const std::vector<std::string> linked_alone = {"linked"};
  EXPECT_EQ(std::count(processes.begin(), processes.end(), linked_alone), 1)
      << testutil::ReadFile(record_);
  EXPECT_TRUE(std::any_of(processes.begin(), processes.end(), [](const auto& sessions) {
    return std::find(sessions.begin(), sessions.end(), "plain") != sessions.end() &&
           std::find(sessions.begin(), sessions.end(), "linked") == sessions.end();
  })) << testutil::ReadFile(record_);
  // The turn's session got exactly the daemon's limited descriptor and no instructions.
  std::vector<canonical::Value> linked;
  for (const canonical::Value& params : Received("session/new")) {
    const canonical::Value* servers = params.AsObject().Find("mcpServers");
    if (servers != nullptr && !servers->AsArray().empty()) linked.push_back(params);
  }
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].AsObject().Find("_meta"), nullptr);
  const canonical::Value& server = linked[0].AsObject().Find("mcpServers")->AsArray()[0];
  EXPECT_EQ(server.AsObject().Find("name")->AsString(), "vantorel");
  const std::string args = canonical::Encode(*server.AsObject().Find("args")).value();
  EXPECT_NE(args.find("\"--vantorel-link-only\""), std::string::npos) << args;
  // The prompt carries the link's invocation line.
  const std::vector<canonical::Value> prompts = Received("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  const std::string prompt = canonical::Encode(prompts[0]).value();
  EXPECT_NE(prompt.find(vantorellink::CurrentOffer().invocation), std::string::npos) << prompt;
}

// A runtime without a system prompt runs in link mode; its session's second turn continues the
// same runtime session on the handle the first left, the live link receipt proving it.
TEST_F(ServeFrameworkTest, ALinkSessionTakesItsSecondTurnOnTheRetainedHandle) {
  const std::string scenario = dir_.Join("agent-scenario.json");
  std::ofstream(scenario) << Scenario("{}");
  testing::WriteAgentRegistration(
      registrations_, std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node", scenario);
  const std::vector<canonical::Value> read = Turns("opencode", {"link-turn-1", "link-turn-2"});
  ASSERT_EQ(read.size(), 2u);
  for (const canonical::Value& turn : read) {
    EXPECT_EQ(Member(turn, {"turn", "status"}), "completed")
        << canonical::Encode(turn).value_or("");
  }
  // One linked session took both prompts.
  std::vector<std::string> linked;
  for (const canonical::Value& params : Received("session/new")) {
    const canonical::Value* servers = params.AsObject().Find("mcpServers");
    if (servers != nullptr && !servers->AsArray().empty()) linked.push_back("linked");
  }
  EXPECT_EQ(linked.size(), 1u) << testutil::ReadFile(record_);
  const std::vector<canonical::Value> prompts = Received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(Member(prompts[0], {"sessionId"}), Member(prompts[1], {"sessionId"}));
  // The handle the session keeps names the link receipt.
  const std::string handles = StoredHandles();
  EXPECT_NE(handles.find("\"v\": 3"), std::string::npos) << handles;
  EXPECT_NE(handles.find("\"ml\": \""), std::string::npos) << handles;
}

// A retained link handle whose receipt is not the one the runtime session holds continues
// nothing: the turn is refused before the runtime is prompted.
TEST_F(ServeFrameworkTest, ALinkHandleOfAnotherReceiptIsRefused) {
  const std::string scenario = dir_.Join("agent-scenario.json");
  std::ofstream(scenario) << Scenario("{}");
  testing::WriteAgentRegistration(
      registrations_, std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node", scenario);
  const std::vector<canonical::Value> read =
      Turns("opencode", {"link-turn-1", "link-turn-2"}, [this](size_t i) {
        if (i == 1) ChangeStoredReceipts();
      });
  ASSERT_EQ(read.size(), 2u);
  const std::string second = canonical::Encode(read[1]).value_or("");
  EXPECT_EQ(Member(read[0], {"turn", "status"}), "completed")
      << canonical::Encode(read[0]).value_or("");
  EXPECT_EQ(Member(read[1], {"turn", "status"}), "failed") << second;
  EXPECT_NE(diagnostics_.find("acp_vantorel_link_mismatch"), std::string::npos) << diagnostics_;
  std::cerr << platform::oracle::RunCommand(
                   {"sh", "-c",
                    "for f in '" + paths_.runtime_dir + "'/*.db '" + paths_.workspace_dir +
                        "'/vantorel.db; do sqlite3 \"$f\" .dump | grep -o "
                        "'.\\{0,200\\}acp_vantorel.\\{0,100\\}' | sed \"s|^|$f: |\"; done; true"})
                   .value_or("none")
            << "\n";
  EXPECT_EQ(Received("session/prompt").size(), 1u);
}

}  // namespace
}  // namespace darovidiz::cmd
