// A harness-switch target prepared through the provider with the supervisor as its preparer,
// against the scripted agent as the reviewed Grok Build runtime: planned, created, checked,
// claimed by the first turn after the switch, and retired. On the same runtime, the passive
// usage read of an existing session.
#include <gtest/gtest.h>

#include "acp/artifacts/grok_releases.h"
#include "acp/connection/direct_paths.h"
#include "acp/route/framework_prompt.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/failures.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::provider {
namespace {

const acp::MCPServerStdio kUser{
    "user-x", "/usr/bin/env", {"node", "x.mjs"}, {}, std::string(64, 'b')};

class PreparedTargetTest : public acp::SupervisorTest {
 protected:
  void SetUp() override {
    acp::SupervisorTest::SetUp();
    digest_ = acp::HashFile(acp::NodePath()).value();
    releases_ = {{"1.0.62", "abcdef012345", acp::kGrokSessionRulesTransport, true, false, false,
                  digest_, false, true}};
    acp::SetGrokReleasesForTesting(&releases_);
    supervisor_ = std::move(acp::Supervisor::New({}).value());
    ACPRouteConfig config;
    // The runtime's configuration table, whose rows the turn's selections are set on.
    config.route = RouteOf(Spec(R"({"config":{"configOptions":[
        {"id":"model","name":"model","category":"model","type":"select","currentValue":"grok-4",
         "options":[{"value":"grok-4","name":"grok-4"}]},
        {"id":"reasoning_effort","name":"effort","category":"thought_level","type":"select",
         "currentValue":"low","options":[{"value":"low","name":"low"},{"value":"high","name":"high"}]}]},
      "methods":{
        "initialize":{"result":{"protocolVersion":1,
          "agentInfo":{"name":"grok","version":"1.0.62"}}},
        "session/new":{"echoReceipts":true,"results":)" +
                                NewSessions() + R"(},
        "session/prompt":{"result":{"stopReason":"end_turn"}})" +
                                ExtraMethods() + "}}"),
                           "grok");
    acp::Route& r = config.route;
    r.vendor_extension_prefix = "_x.ai/";
    r.launch.argv.push_back("--no-subagents");
    r.launch.argv.push_back("--no-leader");
    r.launch.executable_sha256 = digest_;
    r.launch.framework_prompt_transport = std::string(acp::kGrokSessionRulesTransport);
    r.identity = acp::TestIdentity("grok_build", "1.0.62", digest_);
    r.identity->adapter_family = "grok-build-native-acp";
    r.identity->adapter_version = "native-v1";
    r.identity->adapter_artifact_digest = digest_;
    r.identity->provider_runtime_family = "grok-build-cli";
    r.identity->auth_policy_revision = "grok-cached-token-auth-v1";
    r.identity->launch_policy_revision = "grok-native-acp-launch-v2-subagents-fail-closed";
    config.models = {testing::TestModel("grok-4")};
    config.authenticated = true;
    config.immutable_model = "grok-4";
    config.immutable_effort = "high";
    provider_ = std::move(ACPProvider::New(supervisor_.get(), {{"grok_build", config}}).value());
    preparer_ = std::make_unique<SupervisorSessionPreparer>(supervisor_.get());
    provider_->SetSessionPreparer(preparer_.get());
  }
  // The sessions the runtime creates in turn, and more entries of the scenario's methods, each
  // after a comma.
  virtual std::string NewSessions() { return R"([{"sessionId":"g-1"},{"sessionId":"g-2"}])"; }
  virtual std::string ExtraMethods() { return ""; }
  void TearDown() override {
    if (provider_) static_cast<void>(provider_->Close(sync::Background()));
    provider_.reset();
    preparer_.reset();
    supervisor_.reset();
    acp::SetGrokReleasesForTesting(nullptr);
  }
  acp::FrameworkInstructionOffer Offer() {
    const std::string text = "House rules.";
    return {1, "v1", platform::crypto::SHA256Hex(text), text};
  }
  host::ProviderRequest Turn(const TargetSessionReceipt& receipt, const std::string& turn_id) {
    host::ProviderRequest r;
    r.host_id = "grok_build";
    r.session_id = "ses_1";
    r.turn_id = turn_id;
    r.model = "grok-4";
    r.effort = "high";
    r.prompt = "Fix the bug";
    r.framework = Offer();
    r.mcp_servers = {kUser};
    r.provider_handle = receipt.provider_handle;
    r.prepared_target_session = receipt;
    return r;
  }
  size_t Count(const std::string& method) { return RequestParams(method).size(); }

  std::string digest_;
  std::vector<acp::GrokRelease> releases_;
  sync::Context ctx_ = sync::Background();
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<ACPProvider> provider_;
  std::unique_ptr<SupervisorSessionPreparer> preparer_;
};

TEST_F(PreparedTargetTest, AGrokTargetPreparedClaimedAndRetired) {
  const TargetSessionRequest request{"switch-1", "grok_build", "ses_1", "grok-4",
                                     "high",     "",           Offer(), {kUser}};
  const TargetSessionPlan plan = provider_->PlanTargetSession(ctx_, request).value();
  EXPECT_EQ(plan.plan.runtime_scope, std::string("grok_build\0ses_1", 16));
  EXPECT_TRUE(Received().empty());

  int dispatched = 0;
  const TargetSessionReceipt receipt = provider_
                                           ->CreateTargetSession(ctx_, plan,
                                                                 [&]() -> Status {
                                                                   ++dispatched;
                                                                   return {};
                                                                 })
                                           .value();
  EXPECT_EQ(dispatched, 1);
  EXPECT_EQ(receipt.prepared.session_id, "g-1");
  EXPECT_EQ(DecodeACPHandle(receipt.provider_handle)->session_id, "g-1");
  EXPECT_TRUE(provider_->ValidateLiveTargetSession(ctx_, plan, receipt));

  // The first turn after the switch claims the prepared session; another turn cannot. (The
  // claiming turn runs in the reviewed release's default prompt mode.)
  auto first = provider_->Submit(ctx_, Turn(receipt, "turn_1"));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(Count("session/set_config_option"), 2u);
  EXPECT_EQ(RequestParams("session/set_config_option")[0].AsObject().Find("sessionId")->AsString(),
            "g-1");
  auto other = provider_->Submit(ctx_, Turn(receipt, "turn_2"));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("acp: exact prepared session is unavailable"),
            std::string::npos)
      << other.error().Message();
  EXPECT_EQ(Count("session/set_config_option"), 2u);
  EXPECT_EQ(Count("session/new"), 1u);

  // Retired by its receipt: no longer live, and the switch cannot prepare it again.
  ASSERT_TRUE(provider_->RetirePreparedTargetSession(receipt));
  auto validated = provider_->ValidateLiveTargetSession(ctx_, plan, receipt);
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().Message(), "acp: exact prepared session is unavailable");
  auto again = provider_->CreateTargetSession(ctx_, plan, [] { return Status(); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "acp: exact prepared session is unavailable");
  EXPECT_EQ(Count("session/new"), 1u);
}

// The scripted Grok runtime also answers the session info and usage reads: the window first, a
// usage without a cost, then one the read refuses.
class PassiveUsageTest : public PreparedTargetTest {
 protected:
  // The session advertises its models, which the window's model must be one of.
  std::string NewSessions() override {
    return R"([{"sessionId":"g-1","configOptions":[
        {"id":"model","name":"model","category":"model","type":"select","currentValue":"grok-4",
         "options":[{"value":"grok-4","name":"grok-4"}]},
        {"id":"reasoning_effort","name":"effort","category":"thought_level","type":"select",
         "currentValue":"low","options":[{"value":"low","name":"low"},{"value":"high","name":"high"}]}]}])";
  }
  std::string ExtraMethods() override {
    return R"(,"_x.ai/session/info":{"result":{"result":{"sessionId":"g-1","cwd":")" + tmp_.path() +
           R"(","model":"grok-4","context":{"used":1200,"total":200000}}}},
        "_x.ai/session/usage":{"results":[
          {"usage":{"inputTokens":10,"outputTokens":5,"totalTokens":15}},
          {"usage":{"inputTokens":10,"outputTokens":5,"totalTokens":16}}]})";
  }
};

TEST_F(PassiveUsageTest, AnExistingGrokSessionsWindowAndUsageUnderItsOwnHandle) {
  host::ProviderRequest turn;
  turn.host_id = "grok_build";
  turn.session_id = "ses_1";
  turn.turn_id = "turn_1";
  turn.model = "grok-4";
  turn.effort = "high";
  turn.prompt = "Fix the bug";
  turn.framework = Offer();
  auto done = provider_->Submit(ctx_, turn);
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_FALSE(done->provider_handle.empty());
  DispatchSelection selection;
  selection.model = "grok-4";
  selection.effort = "high";

  host::ExistingSessionUsage usage = provider_->ReadExistingSessionUsage(
      ctx_, "grok_build", "ses_1", done->provider_handle, selection);
  ASSERT_TRUE(usage.context);
  EXPECT_EQ(usage.context->used, 1200);
  EXPECT_EQ(usage.context->limit, 200000);
  EXPECT_EQ(usage.context->model_id, "grok-4");
  ASSERT_TRUE(usage.runtime);
  EXPECT_EQ(usage.runtime->input_tokens, 10);
  EXPECT_EQ(usage.runtime->output_tokens, 5);
  EXPECT_FALSE(usage.runtime->cost_usd_ticks);  // the runtime reported no cost
  EXPECT_EQ(Count("_x.ai/session/info"), 1u);

  // Totals that do not add up leave the usage out; the window is read again.
  host::ExistingSessionUsage second = provider_->ReadExistingSessionUsage(
      ctx_, "grok_build", "ses_1", done->provider_handle, selection);
  EXPECT_TRUE(second.context);
  EXPECT_FALSE(second.runtime);

  // Another host, a handle of another host or no handle read nothing and send nothing.
  const size_t sent = Received().size();
  EXPECT_FALSE(
      provider_->ReadExistingSessionUsage(ctx_, "codex", "ses_1", done->provider_handle, selection)
          .context);
  EXPECT_FALSE(
      provider_->ReadExistingSessionUsage(ctx_, "grok_build", "ses_1", "", selection).context);
  EXPECT_FALSE(
      provider_->ReadExistingSessionUsage(ctx_, "grok_build", "ses_1", "acp:bogus", selection)
          .runtime);
  EXPECT_EQ(Received().size(), sent);
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
