// The multi-agent routes of a session through serve's gateway, as the dashboard page sends
// them: a session's policy reads as revision 0 until revised, and the parent's
// interactions list the permission request its own running turn raised (no source task) and
// answer it, which the scripted agent receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/darovidiz/agent_serve_testing.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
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
  const std::string &origin = p.origin, &session = p.session, &base = p.base;
  auto call = [&](std::vector<std::string> a) { return Call(p, std::move(a)); };
  // The parent works toward a root goal, as a child is admitted under it.
  std::vector<std::string> goal = testing::BridgePageHeaders(origin, session);
  goal.insert(goal.end(),
              {"-H", "Idempotency-Key: parent-goal-1", "-X", "POST",
               origin + "/continuity-api/v1/commands/start_goal", "-d",
               R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser",)"
               R"("title":"Ship it","description":"Ship the release","criteria":["Tests pass"],)"
               R"("constraints":[],"tags":[]})"});
  const std::string started = Curl(goal);
  ASSERT_TRUE(started.starts_with("200 ") || started.starts_with("201 ")) << started;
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

}  // namespace
}  // namespace darovidiz::cmd
