// The provider's reads of a live runtime session outside any turn: its connections, through the
// retained handle of the route the host would use now, and whether its conversation resumes.
#include <gtest/gtest.h>

#include "acp/supervisor/supervisor_testing.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::provider {
namespace {

const char* kRows =
    R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"m1",
         "options":[{"value":"m1","name":"M1"}]}])";
// Codex sets its effort under its own row id.
const char* kCodexRows =
    R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"m1",
         "options":[{"value":"m1","name":"M1"}]},
        {"id":"reasoning_effort","name":"Effort","category":"thought_level","type":"select",
         "currentValue":"low","options":[{"value":"low","name":"low"},
         {"value":"high","name":"high"}]}])";

class SessionConnections : public acp::SupervisorTest {
 protected:
  // A provider of one route for host: a reviewed Codex addendum route whose agent confirms and
  // lists its connections, or a generic route that has none; resolved per request by a
  // counting resolver when dynamic.
  void Start(const std::string& host, bool dynamic = false) {
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    const std::string meta =
        host == "codex" ? R"(,"_meta":{"vantorelConnections":{"schemaVersion":1}})" : "";
    // A Codex session answers the direct binding it was asked for, and its servers are ready.
    const std::string codex_methods =
        host != "codex"
            ? ""
            : std::string(R"("session/vantorel_mcp_preflight":{"byServer":{}},)"
                          R"("session/new":{"result":{"sessionId":"s-1","configOptions":)") +
                  kCodexRows +
                  R"(,"_meta":{"vantorelDirectBinding":{"schemaVersion":1,)"
                  R"("server":"vantorel_binding","tool":"vantorel_get_session_binding",)"
                  R"("applied":true}}}},)";
    acp::Route route = RouteOf(
        Spec(std::string(R"({"config":{"configOptions":)") +
             (host == "codex" ? kCodexRows : kRows) + R"(},"methods":{)" + codex_methods + R"(
          "initialize":{"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true},
            "agentInfo":{"name":"codex-acp","version":"1.13.1"})" +
             meta + R"(}},
          "session/vantorel_connections":{"withSessionId":true,"result":{"items":[
            {"id":"github","label":"GitHub","kind":"app"},
            {"id":"linear","label":"Linear","kind":"mcp"}]}},
          "session/prompt":{"result":{"stopReason":"end_turn"}}}})"),
        host == "codex" ? "codex" : "opencode");
    if (host == "codex") {
      route = acp::ReviewedCodexRoute(std::move(route), std::string(64, 'c'));
    } else {
      route.identity = acp::TestIdentity(host, "1.0.0", std::string(64, 'a'));
    }
    config_.route = std::move(route);
    config_.models = {testing::TestModel("m1")};
    config_.authenticated = true;
    config_.basic_acp_only = true;
    if (dynamic) resolver_ = std::make_unique<testing::ScriptedResolver>(config_);
    auto p = dynamic ? ACPProvider::NewDynamic(supervisor_.get(), {host}, resolver_.get())
                     : ACPProvider::New(supervisor_.get(), {{host, config_}});
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = std::move(*p);
  }
  void TearDown() override {
    if (provider_) (void)provider_->Close(sync::Background());
  }
  std::string Turn(const std::string& host) {
    host::ProviderRequest r;
    r.host_id = host;
    r.session_id = "ses_1";
    r.turn_id = "turn-1";
    r.model = "m1";
    r.prompt = "hello";
    r.on_event = [](const host::ProviderEvent&) {};
    if (host == "codex") {
      // A direct-binding route takes a parent's session descriptor.
      r.session_mcp_role = host::SessionMCPRole::kParent;
      r.mcp_servers = {acp::MCPServerStdio{"vantorel",
                                           "/usr/bin/true",
                                           {"mcp", "--workspace", config_.route.launch.dir},
                                           {},
                                           std::string(64, 'a')}};
    }
    auto out = provider_->Submit(sync::Background(), std::move(r));
    EXPECT_TRUE(out) << out.error().Message();
    return out ? out->provider_handle : "";
  }
  std::unique_ptr<acp::Supervisor> supervisor_;
  ACPRouteConfig config_;
  std::unique_ptr<testing::ScriptedResolver> resolver_;
  std::unique_ptr<ACPProvider> provider_;
  sync::Context ctx_ = sync::Background();
};

TEST_F(SessionConnections, TheLiveSessionsConnectionsUnderItsOwnRoute) {
  ASSERT_NO_FATAL_FAILURE(Start("codex"));
  const std::string handle = Turn("codex");
  ASSERT_FALSE(handle.empty());
  auto listed =
      provider_->ListSessionRuntimeConnections(ctx_, "codex", "ses_1", handle, "m1", "", "");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<host::NativeConnectionEntry>{{"github", "GitHub", "app"},
                                                               {"linear", "Linear", "mcp"}}));
  // Nothing is asked without a handle or a model.
  EXPECT_TRUE(
      provider_->ListSessionRuntimeConnections(ctx_, "codex", "ses_1", "", "m1", "", "")->empty());
  EXPECT_TRUE(provider_->ListSessionRuntimeConnections(ctx_, "codex", "ses_1", handle, "", "", "")
                  ->empty());
  // A handle of another host or route is refused.
  const ACPHandle own = DecodeACPHandle(handle).value();
  ACPHandle foreign = own;
  foreign.host_id = "kilocode";
  ACPHandle moved = own;
  moved.route_digest = std::string(64, '7');
  for (const std::string& bad :
       {EncodeACPHandle(foreign).value(), EncodeACPHandle(moved).value(), std::string("acph_x")}) {
    auto refused =
        provider_->ListSessionRuntimeConnections(ctx_, "codex", "ses_1", bad, "m1", "", "");
    EXPECT_TRUE(!refused && errors::Is(refused.error(), kErrInvalidRequest)) << bad;
  }
  // A runtime session that is not the live one: the catalogue is unavailable, so none.
  ACPHandle stale = own;
  stale.session_id = "s-gone";
  auto empty = provider_->ListSessionRuntimeConnections(
      ctx_, "codex", "ses_1", EncodeACPHandle(stale).value(), "m1", "", "");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(SessionConnections, ARouteWithoutConnectionsListsNone) {
  ASSERT_NO_FATAL_FAILURE(Start("opencode"));
  const std::string handle = Turn("opencode");
  ASSERT_FALSE(handle.empty());
  auto listed =
      provider_->ListSessionRuntimeConnections(ctx_, "opencode", "ses_1", handle, "m1", "", "");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->empty());
  // And passive usage is only ever read for Grok Build.
  host::ExistingSessionUsage none =
      provider_->ReadExistingSessionUsage(ctx_, "opencode", "ses_1", handle, {"m1"});
  EXPECT_FALSE(none.context || none.runtime);
}

// Whether a turn's conversation resumes: found live once on its route, it is answered without
// the route while its session stays registered on a usable connection.
TEST_F(SessionConnections, ALiveConversationIsAnsweredWithoutItsRouteAndALostOneIsNot) {
  ASSERT_NO_FATAL_FAILURE(Start("opencode", true));
  const std::string handle = Turn("opencode");
  ASSERT_FALSE(handle.empty());
  auto resumable = [&](const std::string& h) {
    return provider_->ConversationResumable(ctx_, "opencode", "ses_1", h);
  };
  EXPECT_TRUE(resumable(handle));
  const int resolved = resolver_->calls;
  EXPECT_TRUE(resumable(handle));
  EXPECT_TRUE(resumable(handle));
  EXPECT_EQ(resolver_->calls, resolved);
  // Another native session of the host was never found live: its route is resolved, and it
  // does not resume.
  ACPHandle other = DecodeACPHandle(handle).value();
  other.session_id = "s-gone";
  EXPECT_FALSE(resumable(EncodeACPHandle(other).value()));
  EXPECT_EQ(resolver_->calls, resolved + 1);
  // The connection ends: the session it held no longer resumes, whatever was remembered.
  ASSERT_TRUE(supervisor_->DisconnectHost(ctx_, "opencode"));
  EXPECT_FALSE(resumable(handle));
  EXPECT_EQ(resolver_->calls, resolved + 2);
  // And with no route to be had, the handle is the turn's to meet, as before.
  resolver_->error = errors::Error("no route here");
  EXPECT_TRUE(resumable(handle));
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
