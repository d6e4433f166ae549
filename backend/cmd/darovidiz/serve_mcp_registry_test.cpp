// The external MCP registry through serve's gateway, as the dashboard page sends its requests:
// the server list under its revision, sealed secrets, connection tests of the MCP reference
// server, a restart, a secrets file sealed under another key; and a turn whose session gets the
// profile catalog's servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/darovidiz/agent_serve_testing.h"
#include "cmd/darovidiz/mcp_registry.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace process = platform::process;
namespace sync = platform::sync;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::kToken;
using testing::Member;

constexpr std::string_view kPlantedSecret = "planted-secret-5e7a1c";
constexpr std::string_view kPlantedVariable = "planted-variable-9b2d44";

const std::string kEverything = DAROVIDIZ_SOURCE_DIR
    "/backend/testutil/peers/mcp-server-everything/node_modules/@modelcontextprotocol/"
    "server-everything/dist/index.js";
const std::string kScripted = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/mcp-server/server.mjs";

// Every byte of every file under dir, searched for text.
std::vector<std::string> FilesHolding(const std::string& dir, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (testutil::ReadFile(entry.path()).find(text) != std::string::npos) {
      out.push_back(entry.path());
    }
  }
  return out;
}

class ServeMCPRegistryTest : public testing::AgentServeTest {
 protected:
  void SetUp() override {
    AgentServeTest::SetUp();
    if (IsSkipped()) return;
    if (!stdfs::exists(kEverything)) GTEST_SKIP() << "no MCP reference server (bootstrap)";
    Register(testing::kOneModelScenario);
  }

  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = testing::GenericServeArgs(root_, node_, registrations_);
    a.insert(a.end(),
             {"-mcp-env-passthrough", "PLANTED_ENV, HOME", "-debug-runtime", "-diagnostics"});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // curl through the gateway with the token and, unless client is empty, the client header.
  std::string Call(const std::string& origin, std::vector<std::string> args,
                   const std::string& client = "dashboard-v1") {
    std::vector<std::string> h = {"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken,
                                  "-H", "Origin: " + origin,
                                  "-H", "Sec-Fetch-Site: same-origin",
                                  "-H", "Content-Type: application/json"};
    if (!client.empty()) h.insert(h.end(), {"-H", "X-Vantorel-MCP-Client: " + client});
    h.insert(h.end(), args.begin(), args.end());
    const std::string answer = Curl(h);
    answers_ += answer + "\n";
    return answer;
  }

  std::string Server(std::string_view id, std::string_view refs) {
    return R"({"id":")" + std::string(id) + R"(","name":"everything","command":")" + node_ +
           R"(","args":[")" + kEverything + R"(","stdio"],"envRefs":)" + std::string(refs) +
           R"(,"enabled":true,"harness":"codex","scope":"session","scopeId":"s-1"})";
  }

  // Reads the daemon's standard error as it runs, so that its diagnostics never fill the pipe.
  struct Drain {
    explicit Drain(Daemon& d)
        : daemon(d), reader([this, &d] {
            text = process::ReadAll(sync::Background(), *d.child().Stderr()).value_or("");
          }) {}
    // A test that stopped early kills the daemon first.
    ~Drain() {
      if (!reader.joinable()) return;
      (void)daemon.child().KillGroup();
      reader.join();
    }
    Daemon& daemon;
    std::thread reader;
    std::string text;
  };

  std::string Stop(Daemon& serve, Drain& drain) {
    serve.child().Stdin().Close();
    EXPECT_EQ(serve.Wait(), 0);
    drain.reader.join();
    logs_ += drain.text;
    return drain.text;
  }

  std::string answers_, logs_;
};

TEST_F(ServeMCPRegistryTest, TheDashboardEditsTestsAndKeepsTheRegistry) {
  const std::vector<std::string> env = {"PLANTED_ENV=" + std::string(kPlantedVariable),
                                        "NOT_PASSED=also-" + std::string(kPlantedVariable)};
  std::string restarted_err;
  {
    Daemon serve(Args(), home_, env);
    Drain drain(serve);
    const std::string origin = serve.Origin();
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    const std::string servers = origin + "/mcp-api/v1/servers";
    EXPECT_EQ(Call(origin, {servers}, ""), "403 {\"error\":\"client required\"}\n");
    // The gateway's token comes first.
    EXPECT_FALSE(Curl({"-H", "X-Vantorel-MCP-Client: dashboard-v1", servers}).starts_with("200"));
    EXPECT_EQ(Call(origin, {servers}), "200 {\"revision\":0,\"servers\":[]}\n");
    EXPECT_EQ(Call(origin, {"-X", "POST", "-d",
                            R"({"id":"api","value":")" + std::string(kPlantedSecret) + R"("})",
                            servers + "/secrets"}),
              "200 {\"status\":\"saved\"}\n");
    const std::string put =
        R"({"revision":0,"servers":[)" +
        Server("everything", R"({"API_KEY":"secret:api","ENVV":"PLANTED_ENV"})") + "," +
        Server("unset", R"({"T":"NOT_PASSED"})") + "]}";
    const std::string saved = Call(origin, {"-X", "PUT", "-d", put, servers});
    ASSERT_TRUE(saved.starts_with("200 ")) << saved;
    EXPECT_EQ(Member(Body(saved), {"revision"}), "1");
    EXPECT_EQ(Call(origin, {"-X", "PUT", "-d", put, servers}),
              "409 {\"error\":\"configuration changed; refresh and retry\"}\n");
    const std::string tested = Call(origin, {"-X", "POST", servers + "/test?id=everything"});
    ASSERT_TRUE(tested.starts_with("200 ")) << tested;
    EXPECT_EQ(Member(Body(tested), {"status"}), "connected") << tested;
    EXPECT_NE(tested.find(R"({"name":"echo"})"), std::string::npos) << tested;
    // A variable outside the pass-through list is not found: nothing is started.
    EXPECT_EQ(Member(Body(Call(origin, {"-X", "POST", servers + "/test?id=unset"})), {"status"}),
              "needs_authentication");
    Stop(serve, drain);
  }
  {
    // A restart reads the registry and its secrets.
    Daemon serve(Args(), home_, env);
    Drain drain(serve);
    const std::string origin = serve.Origin();
    ASSERT_FALSE(origin.empty());
    const std::string servers = origin + "/mcp-api/v1/servers";
    EXPECT_EQ(Member(Body(Call(origin, {servers})), {"revision"}), "1");
    EXPECT_EQ(
        Member(Body(Call(origin, {"-X", "POST", servers + "/test?id=everything"})), {"status"}),
        "connected");
    restarted_err = Stop(serve, drain);
    EXPECT_EQ(restarted_err.find(kSecretsSealedElsewhereLine), std::string::npos);
  }
  {
    // Another actor derives another key: the daemon starts with one notice, the secret is gone,
    // and a new save works.
    Daemon serve(Args({"-agent", "another-agent"}), home_, env);
    Drain drain(serve);
    const std::string origin = serve.Origin();
    ASSERT_FALSE(origin.empty());
    const std::string servers = origin + "/mcp-api/v1/servers";
    EXPECT_EQ(
        Member(Body(Call(origin, {"-X", "POST", servers + "/test?id=everything"})), {"status"}),
        "needs_authentication");
    EXPECT_EQ(Call(origin, {"-X", "POST", "-d",
                            R"({"id":"api","value":")" + std::string(kPlantedSecret) + R"("})",
                            servers + "/secrets"}),
              "200 {\"status\":\"saved\"}\n");
    EXPECT_EQ(
        Member(Body(Call(origin, {"-X", "POST", servers + "/test?id=everything"})), {"status"}),
        "connected");
    const std::string err = Stop(serve, drain);
    const std::string line(kSecretsSealedElsewhereLine);
    ASSERT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line));
  }
  // No answer, log line or stored file holds either planted value in clear.
  for (std::string_view planted : {kPlantedSecret, kPlantedVariable}) {
    EXPECT_EQ(answers_.find(planted), std::string::npos) << planted;
    EXPECT_EQ(logs_.find(planted), std::string::npos) << planted;
    EXPECT_EQ(FilesHolding(home_, planted), std::vector<std::string>{}) << planted;
    EXPECT_EQ(FilesHolding(root_, planted), std::vector<std::string>{}) << planted;
  }
}

}  // namespace
}  // namespace darovidiz::cmd
