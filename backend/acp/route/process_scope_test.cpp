#include "acp/route/process_scope.h"

#include <gtest/gtest.h>

#include <functional>

#include "acp/route/route_testing.h"

namespace darovidiz::acp {
namespace {

Route LinkBase() {
  Route r;
  r.provider = "opencode";
  r.launch.provider = "opencode";
  r.launch.profile_id = "generic-acp:opencode:1.0.0:" + std::string(64, 'a');
  r.launch.argv = {"/bin/true"};
  r.identity = TestIdentity("opencode");
  r.identity->immutable_session_config.Set("model", "m1");
  return r;
}

TEST(ProcessScopeTest, LinkScopeAddsSixKeysAndItsInverseGivesTheRouteBack) {
  const Route base = LinkBase();
  auto scoped = ScopeVantorelLinkProcess(base, vantorellink::CurrentOffer());
  ASSERT_TRUE(scoped) << scoped.error().Message();
  const canonical::Object& im = scoped->identity->immutable_session_config;
  const vantorellink::Offer offer = vantorellink::CurrentOffer();
  EXPECT_EQ(im.size(), 7u);
  EXPECT_EQ(im.Find("vantorel_link_transport")->AsString(), offer.transport);
  EXPECT_EQ(im.Find("vantorel_link_version")->AsString(), offer.version);
  EXPECT_EQ(im.Find("vantorel_link_sha256")->AsString(), offer.sha256);
  EXPECT_EQ(im.Find("vantorel_link_invocation_sha256")->AsString(), offer.invocation_sha256);
  EXPECT_EQ(im.Find("vantorel_link_role")->AsString(), "vantorel_link");
  EXPECT_EQ(im.Find("vantorel_link_process_base")->AsString(), base.launch.profile_id);
  EXPECT_EQ(scoped->launch.profile_id, "vantorel-link:" + scoped->identity->Digest().value());
  EXPECT_NE(RouteKey(*scoped), RouteKey(base));
  // The given route is not changed.
  EXPECT_EQ(base.identity->immutable_session_config.size(), 1u);

  auto back = VantorelLinkCapabilityRoute(*scoped, vantorellink::CurrentOffer());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->launch, base.launch);
  EXPECT_EQ(back->identity->Digest().value(), base.identity->Digest().value());

  auto twice = ScopeVantorelLinkProcess(*scoped, vantorellink::CurrentOffer());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "acp: VantorelLink route is already scoped");
}

TEST(ProcessScopeTest, LinkScopeRefusals) {
  const std::string shape = "acp: VantorelLink requires an instructionless stdio route";
  struct Case {
    const char* name;
    std::function<void(Route&)> edit;
    std::string error;
    std::function<void(vantorellink::Offer&)> offer = [](vantorellink::Offer&) {};
  };
  const std::vector<Case> cases = {
      {"a stale offer", [](Route&) {}, shape,
       [](vantorellink::Offer& o) { o.version = "vantorel-link-1"; }},
      {"an offer of another invocation", [](Route&) {}, shape,
       [](vantorellink::Offer& o) { o.invocation_sha256 = std::string(64, 'f'); }},
      {"no identity", [](Route& r) { r.identity.reset(); }, shape},
      {"transport",
       [](Route& r) { r.launch.framework_prompt_transport = "acp-v1-system-prompt-append-ack-v1"; },
       shape},
      {"no profile id", [](Route& r) { r.launch.profile_id.clear(); }, shape},
      {"omits empty MCP lists", [](Route& r) { r.launch.omit_empty_mcp_servers = true; }, shape},
      {"a link key already there",
       [](Route& r) { r.identity->immutable_session_config.Set("vantorel_link_role", "x"); },
       "acp: VantorelLink route is already scoped"},
  };
  for (const Case& c : cases) {
    Route r = LinkBase();
    c.edit(r);
    vantorellink::Offer offer = vantorellink::CurrentOffer();
    c.offer(offer);
    auto scoped = ScopeVantorelLinkProcess(r, offer);
    ASSERT_FALSE(scoped) << c.name;
    EXPECT_EQ(scoped.error().Message(), c.error) << c.name;
  }
  vantorellink::Offer stale = vantorellink::CurrentOffer();
  stale.version = "vantorel-link-1";
  EXPECT_FALSE(ScopeVantorelLinkProcess(LinkBase(), stale));
}

TEST(ProcessScopeTest, LinkCapabilityRouteRefusals) {
  const Route scoped = ScopeVantorelLinkProcess(LinkBase(), vantorellink::CurrentOffer()).value();
  const std::string changed = "acp: VantorelLink process scope changed";
  struct Case {
    const char* name;
    std::function<void(Route&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an unscoped route", [](Route& r) { r = LinkBase(); }, changed},
      {"another link version",
       [](Route& r) {
         r.identity->immutable_session_config.Set("vantorel_link_version", "vantorel-link-1");
       },
       changed},
      {"role missing",
       [](Route& r) {
         canonical::Object kept;
         for (const auto& [k, v] : r.identity->immutable_session_config)
           if (k != "vantorel_link_role") kept.Set(k, v);
         r.identity->immutable_session_config = kept;
       },
       changed},
      {"profile id of another identity",
       [](Route& r) { r.identity->immutable_session_config.Set("model", "m2"); },
       "acp: VantorelLink process scope changed"},
      {"profile id replaced", [](Route& r) { r.launch.profile_id = "generic-acp:x"; },
       "acp: VantorelLink process scope changed"},
  };
  for (const Case& c : cases) {
    Route r = scoped;
    c.edit(r);
    auto back = VantorelLinkCapabilityRoute(r, vantorellink::CurrentOffer());
    ASSERT_FALSE(back) << c.name;
    EXPECT_EQ(back.error().Message(), c.error) << c.name;
  }
  const std::string authority = "acp: invalid VantorelLink authority";
  Route anonymous = scoped;
  anonymous.identity.reset();
  auto back = VantorelLinkCapabilityRoute(anonymous, vantorellink::CurrentOffer());
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(), authority);
  vantorellink::Offer stale = vantorellink::CurrentOffer();
  stale.version = "vantorel-link-1";
  back = VantorelLinkCapabilityRoute(scoped, stale);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(), authority);
  EXPECT_TRUE(VantorelLinkCapabilityRoute(scoped, vantorellink::CurrentOffer()));
}

TEST(ProcessScopeTest, DevinRulesScope) {
  Route devin = LinkBase();
  devin.provider = "devin";
  devin.launch.provider = "devin";
  devin.launch.argv = {"/opt/devin/bin/devin", "acp"};
  devin.identity->host = "devin";
  EXPECT_FALSE(DevinNativeRulesArtifactQualified(devin));
  auto scoped = ScopeDevinNativeRulesProcess(devin);
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().Message(),
            "acp: Devin native process scope requires the reviewed route");
  auto id = DevinNativeRulesProcessProfileID(devin);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "devin-framework:" + devin.identity->Digest().value());
  devin.identity.reset();
  auto none = DevinNativeRulesProcessProfileID(devin);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "acp: Devin process scope requires durable authority");
}

}  // namespace
}  // namespace darovidiz::acp
