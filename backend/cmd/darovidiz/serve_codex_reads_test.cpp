// The version-1 reads of a harness's own sessions and skills through serve's gateway, as the
// dashboard page sends them: a daemon whose runtime has no Codex bundle answers them unavailable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

class ServeCodexReadsTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    if (!stdfs::exists(DAROVIDIZ_SOURCE_DIR
                       "/backend/testutil/peers/acp-agent/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "no ACP agent peer (run scripts/bootstrap.sh)";
    }
    stdfs::create_directories(home_);
    node_ = std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node";
    agent_scenario_ = tmp_.Join("agent-scenario.json");
    std::ofstream(agent_scenario_) << R"({"methods":{"session/new":{"result":{"sessionId":"d-1",
      "configOptions":[{"id":"model","name":"Model","category":"model","type":"select",
      "currentValue":"m0","options":[{"value":"m0","name":"M"}]}]}}}})";
  }

  std::vector<std::string> Args() {
    return {"-host",
            "127.0.0.1",
            "-port",
            "0",
            "-runtime-workspace-root",
            root_,
            "-node-executable",
            node_,
            "-dashboard-dist",
            DAROVIDIZ_SOURCE_DIR "/dashboard"};
  }

  std::string node_, agent_scenario_;
};

TEST_F(ServeCodexReadsTest, WithoutACodexBundleTheReadsAreUnavailable) {
  // A daemon with a registered runtime (the scripted agent as opencode) but no Codex bundle:
  // connected and leased, the version-1 reads are unavailable.
  const std::string registrations = tmp_.Join("generic-acp.json");
  testing::WriteAgentRegistration(registrations, node_, agent_scenario_);
  std::vector<std::string> args = Args();
  for (const std::string& s :
       {std::string("-generic-acp-registrations"), registrations,
        std::string("-generic-acp-registrations-sha256"), acp::HashFile(registrations).value()})
    args.push_back(s);
  Daemon serve(args, home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.begin(), page.begin(), page.end());
    return Curl(a);
  };
  const std::string api = origin + "/session-host-api";
  const std::string leased =
      with({"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}", api + "/v1/runtime"});
  ASSERT_TRUE(leased.starts_with("200 ")) << leased;
  const std::string lease_id = Member(Body(leased), {"receipt", "lease_id"});
  for (const char* path : {"/v1/sessions", "/v1/skills", "/v1/sessions/th-1"}) {
    const std::string got = with({"-H", "X-Vantorel-Runtime-Lease-Id: " + lease_id, "-H",
                                  "X-Vantorel-Runtime-Lease-Generation: 1", api + path});
    EXPECT_TRUE(got.starts_with("503 ")) << path << " " << got;
    EXPECT_NE(got.find("runtime_unavailable"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace darovidiz::cmd
