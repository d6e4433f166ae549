/*
 * Runs DiscoverGrok against a fake Grok installation whose ACP replies are scripted in
 * scenario.json and whose catalog text comes from the "models" answers. One test covers five
 * discoveries: two that prove their models, two whose proof fails, and one that is logged out and
 * needs no proof. Each run after the first begins with SetUpFresh, and its answers are written
 * after that call and before discovery starts.
 */
#include "acp/supervisor/grok_proof.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/artifacts/grok_testing.h"
#include "acp/connection/failure_stage.h"

namespace darovidiz::acp {
namespace {

// The scripted agent answers initialize as a Grok runtime of version with two models.
std::string NativeScenario(const std::string& version) {
  // The raw strings are split around version, the one part that varies. The models are offered as
  // the choices of a select option in the "model" category, with no efforts or context windows.
  return R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok",)"
         R"("version":")" +
         version +
         R"("},"authMethods":[],"configOptions":[{"id":"model","name":"Model",)"
         R"("type":"select","category":"model","currentValue":"grok-4","options":[)"
         R"({"value":"grok-4","name":"Grok 4"},{"value":"grok-code","name":"Grok Code"}]}]}}}})";
}

TEST_F(FakeGrok, NativeProofReplacesTheCatalogModels) {
  ASSERT_FALSE(NodePath().empty());
  Answer("scenario.json", NativeScenario("1.0.34"));
  errors::Result<GrokDiscovery> d =
      DiscoverGrok(sync::Background(), GrokDescriptor(), dir_.Sub("work"),
                   {"HOME=/home/dev", "PATH=/bin"}, FixedGrokLookup("", prefix_ + "/bin/grok"));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // Two models with these names can come just from the scenario, which shows that the agent's list
  // took the place of the catalog's.
  ASSERT_EQ(d->models.size(), 2u);
  EXPECT_EQ(d->models[0].id, "grok-4");
  EXPECT_EQ(d->models[0].display_name, "Grok 4");
  EXPECT_EQ(d->models[1].id, "grok-code");

  SetUpFresh();
  // The run above passed with 1.0.34, which DiscoverGrok accepts only if the probes found the same
  // version. With 1.0.35 the agent contradicts the probes, and its two otherwise good models are
  // refused.
  Answer("scenario.json", NativeScenario("1.0.35"));
  errors::Result<GrokDiscovery> other =
      DiscoverGrok(sync::Background(), GrokDescriptor(), dir_.Sub("work"), {"HOME=/home/dev"},
                   FixedGrokLookup("", prefix_ + "/bin/grok"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "acp: Grok native model proof is unavailable");
  EXPECT_EQ(GrokDiscoveryFailureStage(other.error()), "catalog_parse");

  // The runtime's own catalog in its initialize result gives the models with their efforts and
  // context windows.
  SetUpFresh();
  // Here the models come from the model state under "_meta" and there are no config options.
  // contextLimit becomes context_window_tokens, contextWindows the window options, and
  // reasoningEffort the default effort.
  Answer("scenario.json",
         R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok",)"
         R"("version":"1.0.34"},"authMethods":[],"_meta":{"modelState":{)"
         R"("currentModelId":"grok-4","availableModels":[{"modelId":"grok-4","name":"Grok 4",)"
         R"("_meta":{"contextLimit":256000,"contextWindows":[128000,256000],)"
         R"("supportsReasoningEffort":true,"reasoningEffort":"high",)"
         R"("reasoningEfforts":[{"value":"low"},{"value":"high"}]}}]}}}}}})");
  errors::Result<GrokDiscovery> native =
      DiscoverGrok(sync::Background(), GrokDescriptor(), dir_.Sub("work"), {"HOME=/home/dev"},
                   FixedGrokLookup("", prefix_ + "/bin/grok"));
  ASSERT_TRUE(native.has_value()) << native.error().Message();
  ASSERT_EQ(native->models.size(), 1u);
  EXPECT_EQ(native->models[0].display_name, "Grok 4");
  EXPECT_EQ(native->models[0].efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(native->models[0].default_effort, "high");
  EXPECT_EQ(native->models[0].context_window_tokens, 256000);
  EXPECT_EQ(native->models[0].context_window_options, (std::vector<int64_t>{128000, 256000}));
  // A catalog that does not prove its current model fails the initialize, and so the proof.
  SetUpFresh();
  // The current model grok-5 is not among the available models, which list grok-4 alone.
  Answer("scenario.json",
         R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok",)"
         R"("version":"1.0.34"},"authMethods":[],"_meta":{"modelState":{)"
         R"("currentModelId":"grok-5","availableModels":[{"modelId":"grok-4"}]}}}}}})");
  errors::Result<GrokDiscovery> unproved =
      DiscoverGrok(sync::Background(), GrokDescriptor(), dir_.Sub("work"), {"HOME=/home/dev"},
                   FixedGrokLookup("", prefix_ + "/bin/grok"));
  ASSERT_FALSE(unproved.has_value());
  EXPECT_NE(unproved.error().Message().find("acp: unproved Grok native current model"),
            std::string::npos)
      << unproved.error().Message();
  // The error comes from the Capability call and passes through Join in DiscoverGrok, so its stage
  // has to survive that; "catalog_parse" is for an agent that answered but proved nothing.
  EXPECT_EQ(FailureStageOf(unproved.error()), "initialize_ack");

  // A discovery that is not logged in is returned without starting the agent.
  SetUpFresh();
  // Both answers say logged out, so either one that is read gives the same result.
  Answer("models", "You are not authenticated.\nDefault model: grok-4\n  - grok-4\n");
  Answer("models2", "You are not authenticated.\nDefault model: grok-4\n  - grok-4\n");
  errors::Result<GrokDiscovery> logged_out =
      DiscoverGrok(sync::Background(), GrokDescriptor(), dir_.Sub("work"), {},
                   FixedGrokLookup("", prefix_ + "/bin/grok"));
  ASSERT_TRUE(logged_out.has_value()) << logged_out.error().Message();
  EXPECT_FALSE(logged_out->authenticated);
  // The single model is the catalog's grok-4, listed in the text above and left as the probes
  // found it.
  EXPECT_EQ(logged_out->models.size(), 1u);
}

}  // namespace
}  // namespace darovidiz::acp
