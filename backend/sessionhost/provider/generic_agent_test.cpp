// A generic package route of the scripted ACP agent (node, agent.mjs and its node_modules)
// through the registry, the provider and the real supervisor: the negotiation of the standard
// framework from the agent's initialisation, and the environment the agent gets.
#include <gtest/gtest.h>

#include "acp/artifacts/module_tree.h"
#include "acp/connection/direct_paths.h"
#include "acp/route/framework_prompt.h"
#include "acp/supervisor/supervisor_testing.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/generic_resolver.h"

namespace darovidiz::sessionhost::provider {
namespace {

class FixedAuthority : public ACPAuthorityResolver {
 public:
  Result<RouteAuthority> ResolveACPAuthority(const sync::Context&, std::string_view,
                                             std::string_view) override {
    RouteAuthority a;
    a.workspace_authority_digest = std::string(64, '1');
    a.os_principal_authority_digest = std::string(64, '2');
    a.provider_home_authority_digest = std::string(64, '3');
    a.mcp_authority_digest = std::string(64, '4');
    return a;
  }
};

class GenericAgentTest : public acp::SupervisorTest {
 protected:
  // The registration of the agent under opencode, its scenario as the last argument.
  GenericACPRouteRegistration Registration(const std::string& scenario) {
    const acp::LaunchSpec spec = Spec(scenario);
    acp::GenericOptions o;
    o.profile = *acp::GenericProfileForHost("opencode");
    o.executable = spec.argv[0];
    o.cwd = spec.dir;
    o.version = "1.0.0";
    o.artifact_digest = acp::HashFile(o.executable).value();
    o.entry = acp::kAgentDir + "/agent.mjs";
    o.entry_digest = acp::HashFile(o.entry).value();
    o.module_root = acp::kAgentDir;
    o.module_tree_digest = acp::ModuleTreeDigest(acp::kAgentDir).value();
    o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + spec.dir,
                                             "VANTOREL_DESKTOP_TOKEN=secret-token",
                                             "VANTOREL_DATABASE_URL=postgres://u:p@h/db"};
    o.additional_arguments = {spec.argv[2]};
    return {"opencode", o};
  }
};

TEST_F(GenericAgentTest, NegotiationAndEnvironmentOfAPackageRoute) {
  const std::string scenario =
      R"({"start":[{"recordEnv":true},{"recordArgv":true}],"methods":{"initialize":{"result":)"
      R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"systemPrompt":{}}}}}}})";
  FixedAuthority authority;
  auto registry = NewGenericACPRouteRegistry({Registration(scenario)}, &authority);
  ASSERT_TRUE(registry) << registry.error().Message();
  CompositeRouteResolver composite({{"opencode", registry->at("opencode").get()}});
  auto sup = acp::Supervisor::New({});
  ASSERT_TRUE(sup);
  auto provider = ACPProvider::NewDynamic(sup->get(), {"opencode"}, &composite);
  ASSERT_TRUE(provider) << provider.error().Message();
  auto before = (*provider)->Route(sync::Background(), "opencode", "ses_1", "", "", "", false);
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_TRUE(before->basic_acp_only);

  // The catalog is not proved by this scenario; the negotiation is observed before that.
  (void)(*provider)->Capabilities(sync::Background(), "opencode");
  auto after = (*provider)->Route(sync::Background(), "opencode", "ses_1", "", "", "", false);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_FALSE(after->basic_acp_only);
  EXPECT_EQ(after->route.launch.framework_prompt_transport, acp::kStandardAppendTransport);

  // The agent's environment: the allow-list of the registration's, no secret of the daemon.
  const canonical::Value env = WaitFor("env");
  ASSERT_TRUE(env.IsObject());
  EXPECT_EQ(env.AsObject().Find("VANTOREL_DESKTOP_TOKEN"), nullptr);
  EXPECT_EQ(env.AsObject().Find("VANTOREL_DATABASE_URL"), nullptr);
  EXPECT_NE(env.AsObject().Find("HOME"), nullptr);
  // The profile's ACP argument came first, the scenario last.
  const canonical::Value argv = WaitFor("argv");
  ASSERT_TRUE(argv.IsArray());
  ASSERT_EQ(argv.AsArray().size(), 1u);
  EXPECT_EQ(argv.AsArray()[0].AsString(), "acp");
  EXPECT_TRUE((*provider)->Close(sync::Background()));
}

// A runtime that offers stdio MCP servers but no system prompt append makes the route a link
// route once link-mode turns run (until then it stays a basic route). Until a turn runs in link
// mode only the process base is connected, and the runtime counts as ready on that connection.
TEST_F(GenericAgentTest, ALinkRouteIsReadyOnItsBaseConnection) {
  if (!acp::kSubmitRunsLinkMode) GTEST_SKIP() << "no link route before link-mode turns run";
  const std::string scenario =
      R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{}}}}})";
  FixedAuthority authority;
  auto registry = NewGenericACPRouteRegistry({Registration(scenario)}, &authority);
  ASSERT_TRUE(registry) << registry.error().Message();
  CompositeRouteResolver composite({{"opencode", registry->at("opencode").get()}});
  auto sup = acp::Supervisor::New({});
  ASSERT_TRUE(sup);
  auto provider = ACPProvider::NewDynamic(sup->get(), {"opencode"}, &composite);
  ASSERT_TRUE(provider) << provider.error().Message();
  EXPECT_FALSE((*provider)->RuntimeReady(sync::Background(), "opencode"));
  (void)(*provider)->Capabilities(sync::Background(), "opencode");
  auto linked = (*provider)->Route(sync::Background(), "opencode", "ses_1", "", "", "", false);
  ASSERT_TRUE(linked) << linked.error().Message();
  ASSERT_TRUE(linked->vantorel_link);
  EXPECT_TRUE((*provider)->RuntimeReady(sync::Background(), "opencode"));
  EXPECT_TRUE((*provider)->Close(sync::Background()));
  EXPECT_FALSE((*provider)->RuntimeReady(sync::Background(), "opencode"));
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
