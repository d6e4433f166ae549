// Whether a turn's conversation resumes on its runtime: a conversation found live stays known
// live, without its route resolved again, exactly while its session stays registered on a usable
// connection.
#include <gtest/gtest.h>

#include "acp/supervisor/supervisor_testing.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::provider {
namespace {

class ConversationResume : public acp::SupervisorTest {
 protected:
  void SetUp() override {
    acp::SupervisorTest::SetUp();
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    ACPRouteConfig config;
    config.route =
        RouteOf(Spec(R"({"config":{"configOptions":[{"id":"model","name":"Model","category":"model",
          "type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]}]},
          "methods":{"session/prompt":{"result":{"stopReason":"end_turn"}}}})"),
                "opencode");
    config.route.identity = acp::TestIdentity("opencode", "1.0.0", std::string(64, 'a'));
    config.models = {testing::TestModel("m1")};
    config.authenticated = true;
    config.basic_acp_only = true;
    resolver_ = std::make_unique<testing::ScriptedResolver>(std::move(config));
    auto p = ACPProvider::NewDynamic(supervisor_.get(), {"opencode"}, resolver_.get());
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = std::move(*p);
  }
  void TearDown() override {
    if (provider_) (void)provider_->Close(sync::Background());
    acp::SupervisorTest::TearDown();
  }
  std::string Turn() {
    host::ProviderRequest r;
    r.host_id = "opencode";
    r.session_id = "ses_1";
    r.turn_id = "turn-1";
    r.model = "m1";
    r.prompt = "hello";
    r.on_event = [](const host::ProviderEvent&) {};
    auto out = provider_->Submit(sync::Background(), std::move(r));
    EXPECT_TRUE(out) << out.error().Message();
    return out ? out->provider_handle : "";
  }
  bool Resumable(const std::string& handle) {
    return provider_->ConversationResumable(ctx_, "opencode", "ses_1", handle);
  }
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<testing::ScriptedResolver> resolver_;
  std::unique_ptr<ACPProvider> provider_;
  sync::Context ctx_ = sync::Background();
};

TEST_F(ConversationResume, ALiveConversationIsAnsweredWithoutItsRouteAndALostOneIsNot) {
  const std::string handle = Turn();
  ASSERT_FALSE(handle.empty());
  // Found live on its route once, the session is asked again without its route.
  EXPECT_TRUE(Resumable(handle));
  const int resolved = resolver_->calls;
  EXPECT_TRUE(Resumable(handle));
  EXPECT_TRUE(Resumable(handle));
  EXPECT_EQ(resolver_->calls, resolved);
  // Another native session of the host was never found live: its route is resolved, and it
  // does not resume.
  ACPHandle other = DecodeACPHandle(handle).value();
  other.session_id = "s-gone";
  EXPECT_FALSE(Resumable(EncodeACPHandle(other).value()));
  EXPECT_EQ(resolver_->calls, resolved + 1);
  // The connection ends: the session it held no longer resumes, whatever was remembered.
  ASSERT_TRUE(supervisor_->DisconnectHost(ctx_, "opencode"));
  EXPECT_FALSE(Resumable(handle));
  EXPECT_EQ(resolver_->calls, resolved + 2);
  // And with no route to be had, the handle is the turn's to meet, as before.
  resolver_->error = errors::Error("no route here");
  EXPECT_TRUE(Resumable(handle));
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
