// Test support for serve with the scripted ACP agent registered as the generic "opencode"
// harness on the packaged Node: the agent peer must be installed (else the test is skipped);
// the state home exists, and the paths of the agent's scenario and registration are set.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"

namespace darovidiz::cmd::testing {

// A scenario with one model, "m1", and an initialize answer.
inline constexpr const char* kOneModelScenario =
    R"({"config":{"configOptions":[{"id":"model","name":"Model","category":"model",)"
    R"("type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]}]},)"
    R"("methods":{"initialize":{"result":{"protocolVersion":1}}}})";

class AgentServeTest : public CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    if (!std::filesystem::exists(
            DAROVIDIZ_SOURCE_DIR
            "/backend/testutil/peers/acp-agent/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "no ACP agent peer (run scripts/bootstrap.sh)";
    }
    std::filesystem::create_directories(home_);
    scenario_ = tmp_.Join("agent-scenario.json");
    registrations_ = tmp_.Join("generic-acp.json");
    node_ = std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node";
  }
  // Writes the agent's scenario and registers the agent on it.
  void Register(const std::string& scenario) {
    std::ofstream(scenario_) << scenario;
    WriteAgentRegistration(registrations_, node_, scenario_);
  }

  std::string scenario_, registrations_, node_;
};

}  // namespace darovidiz::cmd::testing
