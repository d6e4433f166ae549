// The multi-agent routes of a session through serve's gateway, as the dashboard page sends
// them: without a multi-agent service the policy read is unavailable, and the parent's
// interactions list the permission request its own running turn raised (no source task) and
// answer it, which the scripted agent receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::Member;

class ServeMultiAgentTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    if (!stdfs::exists(DAROVIDIZ_SOURCE_DIR
                       "/backend/testutil/peers/acp-agent/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "no ACP agent peer (run scripts/bootstrap.sh)";
    }
    stdfs::create_directories(home_);
    scenario_ = tmp_.Join("agent-scenario.json");
    registrations_ = tmp_.Join("generic-acp.json");
    record_ = tmp_.Join("agent-record.jsonl");
    gate_ = tmp_.Join("turn-may-end");
    node_ = std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node";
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

  std::string scenario_, registrations_, record_, gate_, node_;
};

TEST_F(ServeMultiAgentTest, PolicyUnavailableAndTheParentsPendingPermission) {
  std::vector<std::string> args = testing::GenericServeArgs(root_, node_, registrations_);
  args.push_back("-desktop-browser");
  Daemon serve(args, home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  const std::string api = origin + "/session-host-api";
  const std::string leased = testing::ConnectRuntime(page, origin);
  ASSERT_TRUE(leased.starts_with("200 ")) << leased;
  const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
  auto call = [&](std::vector<std::string> a) {
    const std::vector<std::string> h = {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                                        "X-Vantorel-Runtime-Lease-Generation: 1"};
    a.insert(a.begin(), h.begin(), h.end());
    return testing::CurlWith(page, a);
  };
  const std::string session = testing::NewBridgeSession(origin, "multi-agent-parent-1");
  ASSERT_FALSE(session.empty());
  const std::string base = api + "/v2/sessions/" + session;

  const std::string policy = call({base + "/multi-agent-policy"});
  EXPECT_TRUE(policy.starts_with("503 ")) << policy;
  EXPECT_EQ(Member(Body(policy), {"code"}), "multi_agent_unavailable") << policy;
  EXPECT_EQ(Member(Body(policy), {"detail"}), "Multi-Agent Mode is unavailable.");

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

}  // namespace
}  // namespace darovidiz::cmd
