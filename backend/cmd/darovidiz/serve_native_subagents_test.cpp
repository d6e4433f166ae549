// The native subagent task list through serve's gateway, as the dashboard page sends it, on a
// registered generic runtime (the scripted ACP agent): it answers under the runtime lease, and
// refuses a missing lease, another method, a query and a further path segment; a native child's
// thread is offered only for Codex.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/darovidiz/agent_serve_testing.h"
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
using testing::kToken;
using testing::Member;

// Each test starts from a scripted agent written to a scenario file and registered before any
// daemon runs. The test then launches serve, takes its origin, connects the runtime for a lease
// and creates a core session, since the routes under test carry that session's id and want the
// lease's headers. Requests go out through curl, and each reply is one string that begins with the
// status and a space, which the prefix checks rely on.
class ServeNativeSubagentsTest : public testing::AgentServeTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP in the base returns only from the base's own SetUp, so the check after this call
    // is what keeps a skipped test from going on to write and register the agent.
    AgentServeTest::SetUp();
    if (IsSkipped()) return;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // scenario is complete on disk before it is registered.
    std::ofstream(scenario_) << R"({"methods":{"initialize":{"result":{"protocolVersion":1,
        "agentCapabilities":{"sessionCapabilities":{"close":{}}}}},
        "session/close":{"result":{}},
        "session/new":{"result":{"sessionId":"d-1","configOptions":[{"id":"model","name":"Model",
          "category":"model","type":"select","currentValue":"m1",
          "options":[{"value":"m1","name":"M1"}]}]}}}})";
    testing::WriteAgentRegistration(registrations_, node_, scenario_);
  }
  // Returns the new session's id. A wrong status is a non-fatal failure here, so the caller must
  // still check the id before building a route from it.
  std::string CoreSession(const std::string& origin, const std::string& key) {
    const std::string created =
        Curl({"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken, "-H", "Origin: " + origin,
              "-H", "Sec-Fetch-Site: same-origin", "-H", "X-Vantorel-Bridge-Client: dashboard-v1",
              "-H", "Idempotency-Key: " + key, "-H", "Content-Type: application/json", "-X", "POST",
              origin + "/continuity-api/v1/sessions", "-d",
              R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser"})"});
    EXPECT_TRUE(created.starts_with("201 ") || created.starts_with("200 ")) << created;
    return Member(Body(created), {"session", "session", "session_id"});
  }
};

TEST_F(ServeNativeSubagentsTest, TheTaskListAnswersUnderTheLease) {
  Daemon serve(testing::GenericServeArgs(root_, node_, registrations_), home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  auto with = [&](std::vector<std::string> a) { return testing::CurlWith(page, std::move(a)); };
  const std::string leased = testing::ConnectRuntime(page, origin);
  ASSERT_TRUE(leased.starts_with("200 ")) << leased;
  // The id comes from the receipt, while the generation below is fixed at 1, so connecting the
  // runtime again in this test could leave these headers out of date.
  const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
  const std::vector<std::string> lease = {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                                          "X-Vantorel-Runtime-Lease-Generation: 1"};
  const std::string session = CoreSession(origin, "serve-native-subagents-1");
  ASSERT_FALSE(session.empty());
  const std::string route =
      origin + "/session-host-api/v2/sessions/" + session + "/native-subagent-tasks";
  auto leased_call = [&](std::vector<std::string> a) {
    std::vector<std::string> all = lease;
    all.insert(all.end(), a.begin(), a.end());
    return with(all);
  };

  // A session the runtime has not started lists nothing; a generic host has no native read.
  const std::string listed = leased_call({route});
  ASSERT_TRUE(listed.starts_with("200 ")) << listed;
  // Encoding the parsed body again compares content, not the reply's own spacing or member order.
  EXPECT_EQ(canonical::Encode(Body(listed)).value(),
            R"({"available":false,"live":false,"schema_version":1,"tasks":[]})")
      << listed;

  // An empty code means only the status is checked. The "another lease" case sets with_lease to
  // false because it brings its own lease headers; true would send both sets.
  struct Refusal {
    std::string name;
    std::vector<std::string> args;
    bool with_lease;
    std::string status, code;
  } refusals[] = {
      {"no lease", {route}, false, "409 ", "runtime_lease_required"},
      {"another lease",
       {"-H", "X-Vantorel-Runtime-Lease-Id: lease-other", "-H",
        "X-Vantorel-Runtime-Lease-Generation: 1", route},
       false,
       "409 ",
       ""},
      {"a POST", {"-X", "POST", route}, true, "405 ", "method_not_allowed"},
      {"a query", {route + "?limit=1"}, true, "400 ", "invalid_request"},
      {"a further segment", {route + "/extra"}, true, "400 ", "invalid_request"},
  };
  // A native child's thread: only Codex children have one; the query may only be "limit=50".
  const std::string thread = route + "/native_task_" + std::string(64, 'a') + "/thread";
  // The query is the accepted one, so the refusal comes from the host, which is opencode here.
  const std::string other_host = leased_call({thread + "?limit=50"});
  EXPECT_TRUE(other_host.starts_with("503 ")) << other_host;
  EXPECT_NE(other_host.find("runtime_unavailable"), std::string::npos) << other_host;
  // These get 400 where the accepted query got 503, so a bad query is reported ahead of the
  // unsuitable host. Repeating limit=50 is refused too.
  for (const std::string query : {"?limit=20", "?limit=50&limit=50", "?cursor=x"}) {
    const std::string bad = leased_call({thread + query});
    EXPECT_TRUE(bad.starts_with("400 ")) << query << ": " << bad;
  }
  EXPECT_TRUE(with({thread}).starts_with("409 ")) << "a thread read without a lease";

  for (const Refusal& r : refusals) {
    const std::string got = r.with_lease ? leased_call(r.args) : with(r.args);
    EXPECT_TRUE(got.starts_with(r.status)) << r.name << ": " << got;
    // Searching for an empty string succeeds at position 0, so without this guard the check would
    // pass while proving nothing.
    if (!r.code.empty()) {
      EXPECT_NE(got.find(r.code), std::string::npos) << r.name << ": " << got;
    }
  }
}

}  // namespace
}  // namespace darovidiz::cmd
