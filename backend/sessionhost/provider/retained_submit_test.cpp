// Submit's retained-handle steps before the runtime is reached: the migration gates, the
// framework receipt of an unchanged route and the direct-binding alias of the MCP list.
#include <gtest/gtest.h>

#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/failures.h"
#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::provider {
namespace {

// Hashing a readable name gives a stable, well-formed digest, so equal names stand for equal
// artifacts, texts or authorities across the tests.
std::string D(const std::string& name) { return platform::crypto::SHA256Hex(name); }

acp::MCPServerStdio Server(const std::string& name) {
  return acp::MCPServerStdio{name, "/usr/bin/true", {"mcp"}, {}, std::string(64, 'a')};
}

class RetainedSubmitTest : public ::testing::Test {
 protected:
  // Builds a fresh supervisor and provider around the given release data, and may be called again
  // within a test. The old provider goes first because it was given a raw pointer to the
  // supervisor that is replaced next.
  void Start(const ReleaseData& data) {
    provider_.reset();
    supervisor_ = std::move(acp::Supervisor::New({}).value());
    ACPRouteConfig config;
    config.route = acp::ReviewedCodexRoute(testing::TestRoute("codex", "codex"), D("u1"));
    config.route.identity->mcp_authority_digest = D("mcp u1");
    config.models = {testing::TestModel("m1")};
    config.authenticated = true;
    // Pairs each artifact with its own MCP authority digest. The u0 pair is what an earlier
    // session's identity has to agree with in the changed-route test.
    config.predecessor_mcp_digests = {{D("u1"), D("mcp u1")}, {D("u0"), D("mcp u0")}};
    // Kept so that tests can make handles on the current identity; it is only filled once Start
    // has run.
    route_ = config.route;
    provider_ = std::move(ACPProvider::New(supervisor_.get(), {{"codex", config}}).value());
    provider_->SetReleaseData(data);
  }
  // A handle of a session created on identity, acknowledging the current framework.
  std::string HandleOn(const acp::DurableRouteIdentity& identity,
                       const std::string& version = host::VantorelFrameworkOffer().version,
                       const std::string& sha256 = host::VantorelFrameworkOffer().sha256) {
    ACPHandle h;
    h.schema_version = 2;
    h.host_id = "codex";
    h.session_id = "s-old";
    // The handle carries the identity only as a digest, so a test changes the route by altering
    // the identity before encoding it.
    h.route_digest = identity.Digest().value();
    h.framework_version = version;
    h.framework_sha256 = sha256;
    h.framework_transport = "codex-acp-1.13.1-addendum-v1";
    h.framework_applied = true;
    return EncodeACPHandle(h).value();
  }
  host::ProviderRequest Request(const std::string& handle) {
    host::ProviderRequest r;
    r.host_id = "codex";
    r.session_id = "ses_1";
    r.turn_id = "turn_1";
    r.model = "m1";
    r.prompt = "Go on";
    r.framework = host::VantorelFrameworkOffer();
    r.provider_handle = handle;
    r.session_mcp_role = host::SessionMCPRole::kParent;
    r.mcp_servers = {Server("vantorel")};
    return r;
  }
  // Gives an empty string when Submit succeeds, the failure code of a provider failure, or a
  // descriptive text for any other error. Checking that the result is not empty therefore checks
  // that Submit failed.
  std::string Code(const host::ProviderRequest& r) {
    auto out = provider_->Submit(ctx_, r);
    if (out) return "";
    const ACPProviderFailure* f = AsACPProviderFailure(out.error());
    return f ? f->FailureCode() : "not a provider failure: " + out.error().Message();
  }
  void TearDown() override {
    if (provider_) (void)provider_->Close(ctx_);
  }
  // Declared before provider_, so it is destroyed after the provider that points to it.
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<ACPProvider> provider_;
  acp::Route route_;
  sync::Context ctx_ = sync::Background();
};

// Release data that records one earlier framework text and one predecessor step, from u1 back to
// u0, matching the names the tests use.
ReleaseData Reviewed() {
  ReleaseData data;
  data.frameworks.v4 = D("framework 4");
  data.codex.usage_metering[D("u1")] = {D("u0")};
  return data;
}

TEST_F(RetainedSubmitTest, AChangedRouteNeedsAGate) {
  acp::DurableRouteIdentity earlier = *acp::ReviewedCodexRoute(acp::Route{}, D("u0")).identity;
  earlier.mcp_authority_digest = D("mcp u0");
  Start(ReleaseData{});
  // Empty tables give no step from u1 to u0, so the handle's older route is refused.
  EXPECT_EQ(Code(Request(HandleOn(earlier))), "acp_route_mismatch");
  // The reviewed step lets the handle through to the runtime (which is not there).
  Start(Reviewed());
  const std::string code = Code(Request(HandleOn(earlier)));
  EXPECT_NE(code, "acp_route_mismatch");
  // Both checks are needed: the gate must not refuse the handle, yet Submit must still fail
  // further on.
  EXPECT_NE(code, "");
  // Not another session's MCP authority.
  earlier.mcp_authority_digest = D("mcp of another session");
  // The artifact step u1 to u0 is still recorded, but the identity no longer carries the "mcp u0"
  // authority paired with u0.
  EXPECT_EQ(Code(Request(HandleOn(earlier))), "acp_route_mismatch");
}

TEST_F(RetainedSubmitTest, AnEarlierFrameworkOnTheSameRoute) {
  Start(ReleaseData{});
  // Made after Start because it reads route_. The second Start builds the same route again, so
  // this handle stays on an unchanged route and only the framework differs.
  const std::string v4 = HandleOn(*route_.identity, "vantorel-framework-4", D("framework 4"));
  // Without the recorded digest of version 4 nothing earlier is recognised.
  EXPECT_EQ(Code(Request(v4)), "acp_framework_mismatch");
  Start(Reviewed());
  const std::string code = Code(Request(v4));
  EXPECT_NE(code, "acp_framework_mismatch");
  EXPECT_NE(code, "");
  // The version name alone is not enough: here it is right, but the digest is not the recorded
  // one.
  EXPECT_EQ(Code(Request(HandleOn(*route_.identity, "vantorel-framework-4", D("another text")))),
            "acp_framework_mismatch");
}

TEST_F(RetainedSubmitTest, TheDirectBindingListIsCheckedBeforeTheRuntime) {
  Start(ReleaseData{});
  host::ProviderRequest full = Request("");
  // Request already holds one server and the loop adds 31, which makes 32.
  for (int i = 1; i < 32; ++i) full.mcp_servers.push_back(Server("tool_" + std::to_string(i)));
  EXPECT_EQ(Code(full), "mcp_configuration_unavailable");
  // The role says no session MCP while the request still lists a server, and that contradiction
  // gets a different code from the overlong list.
  host::ProviderRequest none = Request("");
  none.session_mcp_role = host::SessionMCPRole::kNone;
  EXPECT_EQ(Code(none), "acp_rejected");
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
