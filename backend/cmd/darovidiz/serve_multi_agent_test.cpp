// The multi-agent routes of a session through serve's gateway, as the dashboard page sends
// them: a session's policy reads as revision 0 until revised, and the parent's
// interactions list the permission request its own running turn raised (no source task) and
// answer it, which the scripted agent receives. A parent on one registered host delegates to a
// child on another, lists it as a public task, and messages and stops children through the
// multi-agent tools of its private MCP bridge, driven by the MCP SDK client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/darovidiz/agent_serve_testing.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::Member;

class ServeMultiAgentTest : public testing::AgentServeTest {
 protected:
  void SetUp() override {
    AgentServeTest::SetUp();
    if (IsSkipped()) return;
    record_ = tmp_.Join("agent-record.jsonl");
    gate_ = tmp_.Join("turn-may-end");
    // The prompt asks a permission, then holds the turn until the gate file exists.
    std::ofstream(scenario_)
        << R"({"record":")" << record_ << R"(",)"
        << R"("config":{"configOptions":[{"id":"model","name":"Model","category":"model",)"
        << R"("type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]}]},)"
        << R"("methods":{"initialize":{"result":{"protocolVersion":1}},)"
        << R"("session/prompt":{"actions":[{"request":{"method":"session/request_permission",)"
        << R"("params":{"sessionId":"s-1","toolCall":{"toolCallId":"c-1","title":"Run ls"},)"
        << R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]}}},)"
        << R"({"awaitFile":")" << gate_ << R"("}],"result":{"stopReason":"end_turn"}}}})";
    testing::WriteAgentRegistration(registrations_, node_, scenario_);
  }
  std::string Record() {
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The runtime connected through serve's gateway as the dashboard page does, and a bridge
  // session opened under key.
  struct Parent {
    std::string origin, api, lease_id, session, base;
    std::vector<std::string> page;
  };
  void Open(Daemon& serve, const std::string& key, Parent& out) {
    out.origin = serve.Origin();
    ASSERT_TRUE(out.origin.starts_with("http://127.0.0.1:")) << out.origin;
    out.page = testing::SessionHostPageHeaders(out.origin, "opencode");
    out.api = out.origin + "/session-host-api";
    const std::string leased = testing::ConnectRuntime(out.page, out.origin);
    ASSERT_TRUE(leased.starts_with("200 ")) << leased;
    out.lease_id = Member(Body(leased), {"receipt", "lease_id"});
    out.session = testing::NewBridgeSession(out.origin, key);
    ASSERT_FALSE(out.session.empty());
    out.base = out.api + "/v2/sessions/" + out.session;
  }
  // The parent's root goal, started through the dashboard's bridge: children are admitted under
  // it.
  static void StartRootGoal(const Parent& p) {
    std::vector<std::string> goal = testing::BridgePageHeaders(p.origin, p.session);
    goal.insert(goal.end(),
                {"-H", "Idempotency-Key: parent-goal-1", "-X", "POST",
                 p.origin + "/continuity-api/v1/commands/start_goal", "-d",
                 R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser",)"
                 R"("title":"Ship it","description":"Ship the release","criteria":["Tests pass"],)"
                 R"("constraints":[],"tags":[]})"});
    const std::string started = Curl(goal);
    ASSERT_TRUE(started.starts_with("200 ") || started.starts_with("201 ")) << started;
  }
  // A request with the page's headers and the lease's.
  static std::string Call(const Parent& p, std::vector<std::string> a) {
    const std::vector<std::string> h = {"-H", "X-Vantorel-Runtime-Lease-Id: " + p.lease_id, "-H",
                                        "X-Vantorel-Runtime-Lease-Generation: 1"};
    a.insert(a.begin(), h.begin(), h.end());
    return testing::CurlWith(p.page, a);
  }

  std::string record_, gate_;
};

TEST_F(ServeMultiAgentTest, PolicyRevisionZeroAndTheParentsPendingPermission) {
  std::vector<std::string> args = testing::GenericServeArgs(root_, node_, registrations_);
  args.push_back("-desktop-browser");
  Daemon serve(args, home_);
  Parent p;
  ASSERT_NO_FATAL_FAILURE(Open(serve, "multi-agent-parent-1", p));
  const std::string &api = p.api, &session = p.session, &base = p.base;
  const std::vector<std::string>& page = p.page;
  auto call = [&](std::vector<std::string> a) { return Call(p, std::move(a)); };

  // A session with no revision reads as revision 0: off and applied.
  const std::string policy = call({base + "/multi-agent-policy"});
  ASSERT_TRUE(policy.starts_with("200 ")) << policy;
  EXPECT_EQ(Member(Body(policy), {"revision"}), "0") << policy;
  EXPECT_EQ(Member(Body(policy), {"enabled"}), "false") << policy;
  EXPECT_EQ(Member(Body(policy), {"application_state"}), "applied") << policy;

  const std::string posted = call(
      {"-X", "POST", "-H", "Content-Type: application/json", "-H", "Prefer: respond-async", "-d",
       R"({"input":"List the files.","idempotency_key":"parent-turn-1",)"
       R"("expected_generation":0})",
       base + "/turns"});
  ASSERT_TRUE(posted.starts_with("202 ")) << posted;

  // The permission request reaches the parent's listing once the agent asked it.
  std::string listed;
  for (int i = 0; i < 3000; ++i) {
    listed = call({base + "/multi-agent-interactions"});
    if (!listed.starts_with("200 ") || listed.find("\"requests\":[]") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listed.starts_with("200 ")) << listed;
  const canonical::Value list = Body(listed);
  EXPECT_EQ(Member(list, {"parent_session_id"}), session);
  EXPECT_EQ(Member(list, {"schema_version"}), "1");
  const canonical::Value* requests = list.AsObject().Find("requests");
  ASSERT_TRUE(requests != nullptr && requests->IsArray() && requests->AsArray().size() == 1)
      << listed;
  const canonical::Value& entry = requests->AsArray()[0];
  EXPECT_EQ(Member(entry, {"source_task_id"}), "null");
  EXPECT_EQ(Member(entry, {"source_host_id"}), "opencode");
  EXPECT_EQ(Member(entry, {"request", "kind"}), "permission");
  const std::string id = Member(entry, {"request", "id"});

  // Without the lease headers the listing is refused before anything is read.
  const std::string unleased = testing::CurlWith(page, {base + "/multi-agent-interactions"});
  EXPECT_TRUE(unleased.starts_with("409 ")) << unleased;
  EXPECT_EQ(Member(Body(unleased), {"code"}), "runtime_lease_required") << unleased;

  // A replaced lease is refused before the session is even looked up.
  const std::string replaced =
      testing::CurlWith(page, {"-H", "X-Vantorel-Runtime-Lease-Id: lease-replaced", "-H",
                               "X-Vantorel-Runtime-Lease-Generation: 1",
                               api + "/v2/sessions/no-such-session/multi-agent-interactions"});
  EXPECT_TRUE(replaced.starts_with("409 ")) << replaced;
  EXPECT_EQ(Member(Body(replaced), {"code"}), "runtime_lease_mismatch") << replaced;

  const std::string answered =
      call({"-X", "POST", "-H", "Content-Type: application/json", "-d",
            R"({"request_id":")" + id + R"(","action":"select","option_id":"allow"})",
            base + "/multi-agent-interactions"});
  ASSERT_TRUE(answered.starts_with("200 ")) << answered;
  EXPECT_EQ(Member(Body(answered), {"requests"}), "[]") << answered;
  // The agent got the owner's choice as its request's answer.
  bool answered_agent = false;
  for (int i = 0; i < 3000 && !answered_agent; ++i) {
    answered_agent = Record().find("\"optionId\":\"allow\"") != std::string::npos &&
                     Record().find("\"answer\"") != std::string::npos;
    if (!answered_agent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(answered_agent) << Record();

  std::ofstream(gate_) << "go";
  std::string read;
  for (int i = 0; i < 3000; ++i) {
    read = call({base + "/turns/parent-turn-1"});
    if (Member(Body(read), {"status"}) == "completed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Member(Body(read), {"status"}), "completed") << read;
}

// The policy revised through the route is applied to the live session and then in force.
class ServeDelegationTest : public ServeMultiAgentTest {
 protected:
  void SetUp() override {
    ServeMultiAgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::ofstream(scenario_)
        << R"({"record":")" << record_ << R"(",)"
        << R"("config":{"configOptions":[{"id":"model","name":"Model","category":"model",)"
        << R"("type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]},)"
        << R"({"id":"effort","name":"Effort","category":"thought_level","type":"select",)"
        << R"("currentValue":"low","options":[{"value":"low","name":"Low"},)"
        << R"({"value":"high","name":"High"}]}]},)"
        << R"("methods":{"initialize":{"result":{"protocolVersion":1}},)"
        << R"("session/prompt":{"result":{"stopReason":"end_turn"}}}})";
  }
  // The path of a file of the runtime policy state under the daemon's home.
  std::string StateFile(const std::string& name) {
    for (const auto& e : stdfs::recursive_directory_iterator(home_)) {
      if (e.path().filename() == name) return e.path().string();
    }
    return "";
  }
};

TEST_F(ServeDelegationTest, RevisedPolicyIsAppliedAndInForce) {
  Daemon serve(testing::GenericServeArgs(root_, node_, registrations_), home_);
  Parent p;
  ASSERT_NO_FATAL_FAILURE(Open(serve, "multi-agent-parent-2", p));
  const std::string& base = p.base;
  auto call = [&](std::vector<std::string> a) { return Call(p, std::move(a)); };
  // The parent works toward a root goal, as a child is admitted under it.
  ASSERT_NO_FATAL_FAILURE(StartRootGoal(p));
  const std::string turn = call({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                                 R"({"input":"Plan the work.","idempotency_key":"parent-turn-1",)"
                                 R"("expected_generation":0})",
                                 base + "/turns"});
  ASSERT_TRUE(turn.starts_with("200 ")) << turn;

  const std::string put = call({"-X", "PUT", "-H", "Content-Type: application/json", "-d",
                                R"({"expected_revision":0,"enabled":true,)"
                                R"("allowed_hosts":["opencode"],"idempotency_key":"policy-1"})",
                                base + "/multi-agent-policy"});
  ASSERT_TRUE(put.starts_with("200 ")) << put;
  EXPECT_EQ(Member(Body(put), {"application_state"}), "applied") << put;
  EXPECT_EQ(Member(Body(put), {"enabled"}), "true") << put;
  EXPECT_EQ(Member(Body(put), {"revision"}), "1") << put;

  // The policy is in force.
  const std::string read = call({base + "/multi-agent-policy"});
  EXPECT_EQ(Member(Body(read), {"enabled"}), "true") << read;
  EXPECT_EQ(Member(Body(read), {"application_state"}), "applied") << read;
  // The same key again answers the applied revision; another content under it is refused.
  const std::string again = call({"-X", "PUT", "-H", "Content-Type: application/json", "-d",
                                  R"({"expected_revision":0,"enabled":true,)"
                                  R"("allowed_hosts":["opencode"],"idempotency_key":"policy-1"})",
                                  base + "/multi-agent-policy"});
  ASSERT_TRUE(again.starts_with("200 ")) << again;
  EXPECT_EQ(Member(Body(again), {"revision"}), "1") << again;
  const std::string other = call({"-X", "PUT", "-H", "Content-Type: application/json", "-d",
                                  R"({"expected_revision":1,"enabled":false,)"
                                  R"("allowed_hosts":[],"idempotency_key":"policy-1"})",
                                  base + "/multi-agent-policy"});
  EXPECT_FALSE(other.starts_with("200 ")) << other;
  // The revision is stored once, applied, as the sqlite3 program reads the file.
  auto rows = platform::oracle::RunCommand(
      {"sqlite3", StateFile("multiagent-policy.sqlite3"),
       "SELECT revision, enabled, allowed_hosts, apply_state FROM multiagent_policy"});
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, "1|1|opencode|applied\n");
}

// Two registrations of the scripted agent: the parent's host "opencode" and the child's host
// "kilocode". Both take a system prompt (full harnesses): a link-only agent carries only a root
// session's ordinary work, so it can neither hold the multi-agent bridge nor run a child.
class ServeChildDelegationTest : public ServeDelegationTest {
 protected:
  void SetUp() override {
    ServeDelegationTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    child_record_ = tmp_.Join("child-record.jsonl");
    child_scenario_ = tmp_.Join("child-scenario.json");
    child_gate_ = tmp_.Join("child-may-end");
    std::ofstream(child_gate_) << "go";
    std::ofstream(scenario_) << Scenario(record_, "");
    // A child's turn ends once the gate file exists (it does until a test removes it).
    std::ofstream(child_scenario_) << Scenario(child_record_, child_gate_);
    const std::string agent_dir = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/acp-agent";
    const std::string entry = agent_dir + "/agent.mjs";
    auto registration = [&](const std::string& host, const std::string& scenario) {
      return R"({"host_id":")" + host + R"(","version":"1.0.0","executable":")" + node_ +
             R"(","artifact_sha256":")" + acp::HashFile(node_).value() + R"(","arguments":[")" +
             scenario + R"("],"entry":")" + entry + R"(","entry_sha256":")" +
             acp::HashFile(entry).value() + R"(","module_root":")" + agent_dir +
             R"(","module_tree_sha256":")" + acp::ModuleTreeDigest(agent_dir).value() +
             R"(","configured_at":1})";
    };
    std::ofstream(registrations_)
        << R"({"schema_version":1,"format":"vantorel-generic-acp-registrations-v1",)"
        << R"("registrations":[)" << registration("opencode", scenario_) << ","
        << registration("kilocode", child_scenario_) << "]}";
  }
  static std::string Scenario(const std::string& record, const std::string& gate) {
    std::string prompt = R"({"result":{"stopReason":"end_turn"}})";
    if (!gate.empty()) {
      prompt =
          R"({"actions":[{"awaitFile":")" + gate + R"("}],"result":{"stopReason":"end_turn"}})";
    }
    // Each conversation gets its own session id and configuration table.
    return R"({"record":")" + record + R"(",)" +
           R"("sessionConfig":{"configOptions":[{"id":"model","name":"Model","category":"model",)"
           R"("type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]},)"
           R"({"id":"effort","name":"Effort","category":"thought_level","type":"select",)"
           R"("currentValue":"low","options":[{"value":"low","name":"Low"},)"
           R"({"value":"high","name":"High"}]}]},)"
           R"("methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{)"
           R"("sessionCapabilities":{"systemPrompt":{}}}}},"session/prompt":)" +
           prompt + "}}";
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The requests of a method an agent received, in order.
  static std::vector<canonical::Value> Received(const std::string& record,
                                                std::string_view method) {
    std::vector<canonical::Value> out;
    std::istringstream lines(Read(record));
    for (std::string line; std::getline(lines, line);) {
      // Each line the agent read is recorded as {"received": its text}.
      auto entry = canonical::DecodeLenient(line);
      if (!entry || !entry->IsObject()) continue;
      auto v = canonical::DecodeLenient(Member(*entry, {"received"}));
      if (v && v->IsObject() && Member(*v, {"method"}) == method) out.push_back(*v);
    }
    return out;
  }
  // The private server the latest session/new of the parent's agent was given.
  std::optional<canonical::Value> PrivateServer() {
    return testing::NewestSessionServer(record_, "vantorel");
  }
  // The MCP SDK client's outcomes of the steps against the private server.
  std::vector<canonical::Value> RunClient(const canonical::Value& server,
                                          const std::string& steps) {
    auto out = testing::RunMCPClient(node_, server, tmp_.Join("steps.json"), steps, false);
    EXPECT_TRUE(out) << "the MCP SDK client failed";
    auto v = canonical::DecodeLenient(out.value_or(""));
    EXPECT_TRUE(v && v->IsObject()) << out.value_or("");
    if (!v || !v->IsObject() || v->AsObject().Find("steps") == nullptr) return {};
    return std::vector<canonical::Value>(v->AsObject().Find("steps")->AsArray().begin(),
                                         v->AsObject().Find("steps")->AsArray().end());
  }
  // The tool call's structured answer.
  static canonical::Value Structured(const canonical::Value& outcome) {
    const canonical::Value* r = outcome.AsObject().Find("result");
    const canonical::Value* s =
        r != nullptr && r->IsObject() ? r->AsObject().Find("structuredContent") : nullptr;
    return s != nullptr ? *s : outcome;
  }

  // Connects the child's host on the parent's page: children and messages run on its lease.
  static void ConnectChildHost(const Parent& p) {
    const std::vector<std::string> page = testing::SessionHostPageHeaders(p.origin, "kilocode");
    const std::string lease = testing::ConnectRuntime(page, p.origin);
    ASSERT_TRUE(lease.starts_with("200 ")) << lease;
  }
  // A turn of the parent at its current generation.
  static std::string Turn(const Parent& p, const std::string& key) {
    const std::string runtime = Call(p, {p.base + "/runtime"});
    const std::string generation = Member(Body(runtime), {"generation"});
    return Call(p,
                {"-X", "POST", "-H", "Content-Type: application/json", "-d",
                 R"({"input":"Plan the work.","idempotency_key":")" + key +
                     R"(","expected_generation":)" + (generation.empty() ? "0" : generation) + "}",
                 p.base + "/turns"});
  }
  // The mode turned on for the child's host.
  static std::string EnableForChildHost(const Parent& p) {
    return Call(p, {"-X", "PUT", "-H", "Content-Type: application/json", "-d",
                    R"({"expected_revision":0,"enabled":true,)"
                    R"("allowed_hosts":["kilocode"],"idempotency_key":"policy-1"})",
                    p.base + "/multi-agent-policy"});
  }

  std::string child_record_, child_scenario_, child_gate_;
};

TEST_F(ServeChildDelegationTest, DelegatesListsMessagesAndStopsThroughTheGateway) {
  Daemon serve(testing::GenericServeArgs(root_, node_, registrations_), home_);
  Parent p;
  ASSERT_NO_FATAL_FAILURE(Open(serve, "multi-agent-parent-3", p));
  const std::string &session = p.session, &base = p.base;
  auto call = [&](std::vector<std::string> a) { return Call(p, std::move(a)); };
  // The child's host is connected too: children and messages run on its lease.
  ASSERT_NO_FATAL_FAILURE(ConnectChildHost(p));
  // Children are admitted under the parent's root goal.
  ASSERT_NO_FATAL_FAILURE(StartRootGoal(p));
  auto turn = [&](const std::string& key) { return Turn(p, key); };
  const std::string first = turn("parent-turn-1");
  ASSERT_TRUE(first.starts_with("200 ")) << first;
  // Before the mode is on, the private server has no multi-agent bridge.
  ASSERT_TRUE(PrivateServer());
  EXPECT_EQ(canonical::Encode(*PrivateServer()).value_or("").find("--private-bridge"),
            std::string::npos);

  const std::string put = EnableForChildHost(p);
  ASSERT_TRUE(put.starts_with("200 ")) << put;
  EXPECT_EQ(Member(Body(put), {"application_state"}), "applied") << put;
  // The next turn starts a fresh conversation whose private server carries the bridge.
  const size_t conversations = Received(record_, "session/new").size();
  const std::string second = turn("parent-turn-2");
  ASSERT_TRUE(second.starts_with("200 ")) << second;
  EXPECT_EQ(Received(record_, "session/new").size(), conversations + 1);
  const std::optional<canonical::Value> server = PrivateServer();
  ASSERT_TRUE(server);
  const std::string server_text = canonical::Encode(*server).value_or("");
  EXPECT_NE(server_text.find("--private-bridge"), std::string::npos) << server_text;
  // That turn's conversation became active at the next generation after its descriptor was
  // made; the bridge's grant follows the latest descriptor of the session, so the conversation's
  // next turn carries it to the generation the conversation runs at.
  const std::string third = turn("parent-turn-3");
  ASSERT_TRUE(third.starts_with("200 ")) << third;
  EXPECT_EQ(Received(record_, "session/new").size(), conversations + 1);

  auto delegate = [&](const std::string& key) {
    return call({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                 R"({"selector":"kilocode/m1","effort":"","name":"Write  the tests",)"
                 R"("prompt":"Write the parser tests.","idempotency_key":")" +
                     key + R"("})",
                 base + "/multi-agent-delegations"});
  };
  const std::string delegated = delegate("delegate-1");
  ASSERT_TRUE(delegated.starts_with("202 ")) << delegated;
  const std::string child = Member(Body(delegated), {"child_session_id"});
  ASSERT_TRUE(child.starts_with("multiagent-")) << delegated;

  // The child's agent gets the prompt once; the public task is completed.
  std::string tasks;
  for (int i = 0; i < 3000; ++i) {
    tasks = call({base + "/child-tasks"});
    if (Member(Body(tasks), {"tasks"}).find("\"completed\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(tasks.starts_with("200 ")) << tasks;
  const canonical::Value tasks_body = Body(tasks);
  const canonical::Value* listed = tasks_body.AsObject().Find("tasks");
  ASSERT_TRUE(listed != nullptr && listed->IsArray() && listed->AsArray().size() == 1) << tasks;
  const canonical::Value& task = listed->AsArray()[0];
  EXPECT_TRUE(Member(task, {"id"}).starts_with("rsi_task_")) << tasks;
  EXPECT_EQ(Member(task, {"status"}), "completed") << tasks;
  EXPECT_EQ(Member(task, {"display_name"}), "Write the tests") << tasks;
  EXPECT_EQ(Member(task, {"source_host_id"}), "kilocode") << tasks;
  EXPECT_EQ(tasks.find(child), std::string::npos) << "the child session id is private";
  EXPECT_EQ(Received(child_record_, "session/prompt").size(), 1u);
  const std::string children = StateFile("children.sqlite3");
  EXPECT_EQ(platform::oracle::RunCommand(
                {"sqlite3", children, "SELECT child_id, status FROM rsi_child_reservation"}),
            child + "|completed\n");

  // The parent's agent reaches the multi-agent tools through its private server.
  const std::vector<canonical::Value> steps = RunClient(
      *server,
      R"([{"op":"call","name":"vantorel_multiagent_find_models","arguments":{"request":{)"
      R"("query":"","limit":10}}},)"
      R"({"op":"call","name":"vantorel_multiagent_list","arguments":{"request":{}}},)"
      R"({"op":"call","name":"vantorel_multiagent_message","arguments":{"request":{)"
      R"("recipient_session_id":")" +
          child +
          R"(","message_id":"m-1","kind":"instruction","content":"Also cover the errors."}}}])");
  ASSERT_EQ(steps.size(), 3u);
  const std::string models = canonical::Encode(Structured(steps[0])).value_or("");
  EXPECT_NE(models.find(R"("selector":"kilocode/m1")"), std::string::npos) << models;
  EXPECT_EQ(models.find("opencode/"), std::string::npos) << models;
  const std::string list = canonical::Encode(Structured(steps[1])).value_or("");
  EXPECT_NE(list.find(Member(task, {"id"})), std::string::npos) << list;
  EXPECT_EQ(canonical::Encode(Structured(steps[2])).value_or(""),
            R"({"error":null,"message_id":"m-1","operation":"message","status":"delivered"})");
  // One delivered row, holding only the body's digest.
  EXPECT_EQ(platform::oracle::RunCommand(
                {"sqlite3", StateFile("messages.sqlite3"),
                 "SELECT source_session_id, target_session_id, kind, body_digest, status FROM "
                 "rsi_messages"}),
            session + "|" + child + "|instruction|" +
                platform::crypto::SHA256Hex("Also cover the errors.") + "|delivered\n");
  // The message runs as a turn of the child under its id.
  for (int i = 0; i < 3000 && Received(child_record_, "session/prompt").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Received(child_record_, "session/prompt").size(), 2u);

  // The same key names the same child: no second admission, no further prompt.
  const std::string again = delegate("delegate-1");
  ASSERT_TRUE(again.starts_with("202 ")) << again;
  EXPECT_EQ(Member(Body(again), {"child_session_id"}), child) << again;
  EXPECT_EQ(Received(child_record_, "session/prompt").size(), 2u);
  const std::string relisted = call({base + "/child-tasks"});
  const canonical::Value relisted_body = Body(relisted);
  ASSERT_TRUE(relisted_body.IsObject()) << relisted;
  EXPECT_EQ(relisted_body.AsObject().Find("tasks")->AsArray().size(), 1u) << relisted;
  // The child's thread is read by its task id; an id that names no task of the session is not
  // found.
  const std::string own = call({base + "/child-tasks/" + Member(task, {"id"}) + "/thread"});
  EXPECT_TRUE(own.starts_with("200 ")) << own;
  const std::string unknown =
      call({base + "/child-tasks/rsi_task_" + std::string(48, 'a') + "/thread"});
  EXPECT_TRUE(unknown.starts_with("404 ")) << unknown;
  EXPECT_EQ(Member(Body(unknown), {"code"}), "runtime_session_not_found") << unknown;

  // A second child whose turn is held: the tool stops it.
  std::filesystem::remove(child_gate_);
  const std::string held = delegate("delegate-2");
  ASSERT_TRUE(held.starts_with("202 ")) << held;
  const std::string second_child = Member(Body(held), {"child_session_id"});
  ASSERT_NE(second_child, child);
  for (int i = 0; i < 3000 && Received(child_record_, "session/prompt").size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<canonical::Value> stopped =
      RunClient(*server, R"([{"op":"call","name":"vantorel_multiagent_stop","arguments":{)"
                         R"("request":{"child_session_id":")" +
                             second_child + R"("}}}])");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(Member(Structured(stopped[0]), {"status"}), "cancellation_requested")
      << canonical::Encode(stopped[0]).value_or("");
  EXPECT_EQ(Member(Structured(stopped[0]), {"child_session_id"}), second_child);
  std::ofstream(child_gate_) << "go";
}

// The path an agent takes: it calls the multi-agent tools while its turn runs. In the first turn
// of the conversation that the applied mode starts, the turn's own private server reaches them.
TEST_F(ServeChildDelegationTest, TheFirstTurnOfTheBridgedConversationReachesTheTools) {
  const std::string parent_gate = tmp_.Join("parent-may-end");
  std::ofstream(parent_gate) << "go";
  std::ofstream(scenario_) << Scenario(record_, parent_gate);
  Daemon serve(testing::GenericServeArgs(root_, node_, registrations_), home_);
  Parent p;
  ASSERT_NO_FATAL_FAILURE(Open(serve, "multi-agent-parent-4", p));
  ASSERT_NO_FATAL_FAILURE(ConnectChildHost(p));
  ASSERT_NO_FATAL_FAILURE(StartRootGoal(p));
  auto turn = [&](const std::string& key) { return Turn(p, key); };
  const std::string first = turn("parent-turn-1");
  ASSERT_TRUE(first.starts_with("200 ")) << first;
  const std::string put = EnableForChildHost(p);
  ASSERT_TRUE(put.starts_with("200 ")) << put;
  ASSERT_EQ(Member(Body(put), {"application_state"}), "applied") << put;

  // The next turn is held by the agent until the gate is back.
  stdfs::remove(parent_gate);
  const size_t conversations = Received(record_, "session/new").size();
  const size_t prompts = Received(record_, "session/prompt").size();
  std::string second;
  std::thread running([&] { second = turn("parent-turn-2"); });
  for (int i = 0; i < 3000 && Received(record_, "session/prompt").size() <= prompts; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool held = Received(record_, "session/prompt").size() > prompts;
  std::optional<canonical::Value> server;
  if (held) server = PrivateServer();
  std::vector<canonical::Value> steps;
  if (server) {
    steps = RunClient(
        *server,
        R"([{"op":"call","name":"vantorel_multiagent_find_models","arguments":{"request":{)"
        R"("query":"","limit":10}}},)"
        R"({"op":"call","name":"vantorel_multiagent_list","arguments":{"request":{}}}])");
  }
  std::ofstream(parent_gate) << "go";
  running.join();
  ASSERT_TRUE(held) << "the turn never reached the agent";
  ASSERT_TRUE(second.starts_with("200 ")) << second;
  EXPECT_EQ(Received(record_, "session/new").size(), conversations + 1);
  ASSERT_TRUE(server);
  ASSERT_NE(canonical::Encode(*server).value_or("").find("--private-bridge"), std::string::npos);
  ASSERT_EQ(steps.size(), 2u);
  const std::string models = canonical::Encode(Structured(steps[0])).value_or("");
  EXPECT_NE(models.find(R"("selector":"kilocode/m1")"), std::string::npos) << models;
  const std::string list = canonical::Encode(steps[1]).value_or("");
  EXPECT_EQ(list.find("runtime_generation_stale"), std::string::npos) << list;
  EXPECT_EQ(list.find("\"isError\":true"), std::string::npos) << list;
}

// A message goes only between a parent and its child, each way under the parent's applied policy.
// A message to a child from any other session is decided by the sender's own policy, which must
// list the child's host: another root session with the mode on for its own host only is refused
// by the delivery gate before the sessions are read, as is a child writing to a sibling (its own
// policy never turned the mode on); neither is stored or reaches the recipient.
TEST_F(ServeChildDelegationTest, AMessageToAChildIsDecidedByTheSendersPolicy) {
  Daemon serve(testing::GenericServeArgs(root_, node_, registrations_), home_);
  Parent p;
  ASSERT_NO_FATAL_FAILURE(Open(serve, "multi-agent-parent-5", p));
  ASSERT_NO_FATAL_FAILURE(ConnectChildHost(p));
  ASSERT_NO_FATAL_FAILURE(StartRootGoal(p));
  auto turn = [&](const std::string& key) {
    const std::string t = Turn(p, key);
    EXPECT_TRUE(t.starts_with("200 ")) << key << ": " << t;
  };
  turn("parent-turn-1");
  const std::string put = EnableForChildHost(p);
  ASSERT_TRUE(put.starts_with("200 ")) << put;
  // The conversation the mode starts, then its next turn, which carries the bridge's grant.
  turn("parent-turn-2");
  turn("parent-turn-3");
  const std::optional<canonical::Value> parent_server = PrivateServer();
  ASSERT_TRUE(parent_server);
  // Another root session of the same agent turns the mode on for its own host only.
  Parent other = p;
  other.session = testing::NewBridgeSession(p.origin, "multi-agent-other-5");
  ASSERT_FALSE(other.session.empty());
  other.base = other.api + "/v2/sessions/" + other.session;
  auto other_turn = [&](const std::string& key) {
    const std::string t = Turn(other, key);
    EXPECT_TRUE(t.starts_with("200 ")) << key << ": " << t;
  };
  other_turn("other-turn-1");
  const std::string other_put =
      Call(other, {"-X", "PUT", "-H", "Content-Type: application/json", "-d",
                   R"({"expected_revision":0,"enabled":true,)"
                   R"("allowed_hosts":["opencode"],"idempotency_key":"policy-1"})",
                   other.base + "/multi-agent-policy"});
  ASSERT_TRUE(other_put.starts_with("200 ")) << other_put;
  ASSERT_EQ(Member(Body(other_put), {"application_state"}), "applied") << other_put;
  other_turn("other-turn-2");
  other_turn("other-turn-3");
  const std::optional<canonical::Value> other_server = PrivateServer();
  ASSERT_TRUE(other_server);
  auto delegate = [&](const std::string& key) {
    const std::string delegated =
        Call(p, {"-X", "POST", "-H", "Content-Type: application/json", "-d",
                 R"({"selector":"kilocode/m1","effort":"","name":"Write the tests",)"
                 R"("prompt":"Write the parser tests.","idempotency_key":")" +
                     key + R"("})",
                 p.base + "/multi-agent-delegations"});
    EXPECT_TRUE(delegated.starts_with("202 ")) << delegated;
    return Member(Body(delegated), {"child_session_id"});
  };
  auto prompted = [&](size_t n) {
    for (int i = 0; i < 3000 && Received(child_record_, "session/prompt").size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Received(child_record_, "session/prompt").size() >= n;
  };
  // The first child completes; the second one's turn is held, and its agent calls the tools
  // through its own private server meanwhile.
  const std::string first = delegate("delegate-1");
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(prompted(1));
  std::filesystem::remove(child_gate_);
  const std::string second = delegate("delegate-2");
  ASSERT_FALSE(second.empty());
  ASSERT_NE(first, second);
  ASSERT_TRUE(prompted(2));
  const std::optional<canonical::Value> child_server =
      testing::NewestSessionServer(child_record_, "vantorel");
  ASSERT_TRUE(child_server);

  struct Row {
    const char* name;
    const canonical::Value& server;  // the sender's private server
    const std::string& recipient;
    const char* kind;
    bool delivered;
  };
  const Row rows[] = {
      {"another root session to the first child", *other_server, first, "instruction", false},
      {"the second child to a sibling", *child_server, first, "status", false},
      {"the second child to its parent", *child_server, p.session, "status", true},
      {"the parent to its first child", *parent_server, first, "instruction", true},
  };
  size_t stored = 0;
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string id = "m-" + std::to_string(++n);
    const std::vector<canonical::Value> steps = RunClient(
        r.server, R"([{"op":"call","name":"vantorel_multiagent_message","arguments":{"request":{)"
                  R"("recipient_session_id":")" +
                      r.recipient + R"(","message_id":")" + id + R"(","kind":")" + r.kind +
                      R"(","content":"Also cover the errors."}}}])");
    ASSERT_EQ(steps.size(), 1u);
    const std::string answer = canonical::Encode(steps[0]).value_or("");
    // The tool itself is reached: the mode is on for the sender or for its parent.
    EXPECT_EQ(answer.find("multi_agent_disabled"), std::string::npos) << answer;
    if (r.delivered) {
      EXPECT_EQ(canonical::Encode(Structured(steps[0])).value_or(""),
                R"({"error":null,"message_id":")" + id +
                    R"(","operation":"message","status":"delivered"})");
      ++stored;
    } else {
      // Refused as a call, not answered as a message that the relation blocked.
      EXPECT_NE(answer.find("\"isError\":true"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("\"status\":\"blocked\""), std::string::npos) << answer;
      EXPECT_EQ(answer.find("\"status\":\"delivered\""), std::string::npos) << answer;
    }
    EXPECT_EQ(platform::oracle::RunCommand(
                  {"sqlite3", StateFile("messages.sqlite3"), "SELECT count(*) FROM rsi_messages"}),
              std::to_string(stored) + "\n");
  }
  // Only the rows delivered were stored, each between a parent and its child.
  EXPECT_EQ(platform::oracle::RunCommand({"sqlite3", StateFile("messages.sqlite3"),
                                          "SELECT source_session_id, target_session_id FROM "
                                          "rsi_messages ORDER BY kind"}),
            p.session + "|" + first + "\n" + second + "|" + p.session + "\n");
  std::ofstream(child_gate_) << "go";
}

}  // namespace
}  // namespace darovidiz::cmd
