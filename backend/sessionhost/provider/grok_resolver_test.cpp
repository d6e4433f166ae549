// The Grok Build resolver over a synthetic discovery of a small executable file, with a release
// table of the test's own pinning that file.
#include "sessionhost/provider/grok_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "acp/artifacts/artifacts_testing.h"
#include "acp/artifacts/grok_releases.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionhost::provider {
namespace {

// Gives a well-formed digest that differs by name, so each authority member can be told apart from
// the others.
std::string D(const std::string& name) { return platform::crypto::SHA256Hex(name); }

// Answers the same on each call, with just the MCP digest depending on the session. Two routes
// resolved for one session therefore differ through the discovery and the request, not through the
// authority.
class FixedAuthority : public ACPAuthorityResolver {
 public:
  Result<RouteAuthority> ResolveACPAuthority(const sync::Context&, std::string_view,
                                             std::string_view session_id) override {
    RouteAuthority a;
    a.workspace_authority_digest = D("workspace");
    a.os_principal_authority_digest = D("principal");
    a.provider_home_authority_digest = D("home");
    a.mcp_authority_digest = D("mcp " + std::string(session_id));
    return a;
  }
};

// The version stays at 1.0.20 while Native() reports 1.0.62 and Basic() 2.0.1, so those routes
// depend on the compatibility rules and not on equal versions.
acp::RuntimeDescriptor Descriptor() {
  acp::RuntimeDescriptor d;
  d.schema_version = 1;
  d.format = "vantorel-acp-runtime-descriptor-v1";
  d.host_id = "grok_build";
  d.runtime_kind = "external_cli_acp";
  d.public_task_projection_policy = "none";
  d.family = "grok-build-native-acp";
  d.package_name = "grok-build-cli";
  d.version = "1.0.20";
  d.launch_policy_revision = "grok-native-acp-launch-v2-subagents-fail-closed";
  d.auth_policy_revision = "grok-cached-token-auth-v1";
  d.executable_name = "grok";
  return d;
}

class GrokResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script matters for its bytes: their digest goes into both the release table and the
    // discovery.
    acp::Put(dir_.Join("bin/grok"), "#!/bin/sh\nexit 1\n", true);
    digest_ = acp::PySHA256File(dir_.Join("bin/grok"));
    // Needs digest_, so the file has to be written and hashed first. The entry makes version
    // 1.0.62 with this revision a reviewed release that has a rules transport.
    releases_ = {{"1.0.62", "aaaaaaaaaaaa", "grok-native-session-rules-v1", true, true, true,
                  digest_, false}};
    acp::SetGrokReleasesForTesting(&releases_);
  }
  // The table set in SetUp is a member of this fixture, so it has to be taken out again before the
  // fixture is destroyed.
  void TearDown() override { acp::SetGrokReleasesForTesting(nullptr); }
  acp::GrokDiscovery Native() {
    acp::GrokDiscovery g;
    g.executable = dir_.Join("bin/grok");
    g.artifact_digest = digest_;
    g.version = "1.0.62";
    g.build_revision = "aaaaaaaaaaaa";
    g.default_model = "grok-4";
    // The two models cover both sides of several rules: grok-4 has a label, two efforts and a
    // window within range, while grok-mini has no label, one effort and a window above the limit.
    g.models = {{"grok-4", "Grok 4", "high", {"low", "high"}, 256000, {128000, 256000}},
                {"grok-mini", "", "low", {"low"}, 3000000000, {}}};
    g.authenticated = true;
    g.environment = {"HOME=/home/u", "PATH=/usr/bin:/bin"};
    return g;
  }
  // Keeps the executable, digest and models of Native(), so a basic route differs from a native
  // one through version and revision alone.
  acp::GrokDiscovery Basic(const std::string& revision = "bbbbbbbbbbbb") {
    acp::GrokDiscovery g = Native();
    g.version = "2.0.1";
    g.build_revision = revision;
    return g;
  }
  Result<ACPRouteConfig> Resolve(const acp::GrokDiscovery& g, const std::string& model,
                                 const std::string& effort, const std::string& mode) {
    // Each call builds a new resolver, and an error from New comes back in the same way as one
    // from resolving; tests tell them apart by message.
    auto r = GrokRouteResolver::New(dir_.path(), &authority_, Descriptor(), g);
    if (!r) return errors::Fail(r.error());
    return (*r)->ResolveACPRoute(sync::Background(),
                                 {"grok_build", "ses_1", model, effort, mode, false});
  }
  std::string Setting(const ACPRouteConfig& c, const std::string& key) {
    const canonical::Value* v = c.route.identity->immutable_session_config.Find(key);
    return v == nullptr ? "<none>" : std::string(v->AsString());
  }
  testutil::TempDir dir_;
  std::string digest_;
  std::vector<acp::GrokRelease> releases_;
  FixedAuthority authority_;
};

TEST_F(GrokResolverTest, DefaultsOfANativeRoute) {
  // The three empty texts stand for model, effort and mode: the model becomes the discovery's
  // grok-4, the effort that model's "high", and the mode maps to "dontAsk", which is not recorded.
  auto c = Resolve(Native(), "", "", "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->immutable_model, "grok-4");
  EXPECT_EQ(c->immutable_effort, "high");
  EXPECT_EQ(Setting(*c, "model"), "grok-4");
  EXPECT_EQ(Setting(*c, "effort"), "high");
  EXPECT_EQ(Setting(*c, "framework_transport"), "grok-native-session-rules-v1");
  EXPECT_EQ(Setting(*c, "permission_mode"), "<none>");
  EXPECT_EQ(Setting(*c, "runtime_build_revision"), "<none>");
  EXPECT_EQ(c->route.launch.framework_prompt_transport, "grok-native-session-rules-v1");
  EXPECT_EQ(c->route.identity->provider_runtime_version, "1.0.62");
  // The route and its identity are given the same settings, so their sizes have to agree.
  EXPECT_EQ(c->route.immutable->size(), c->route.identity->immutable_session_config.size());
  EXPECT_FALSE(c->basic_acp_only);
  EXPECT_TRUE(c->authenticated);
  ASSERT_EQ(c->models.size(), 2u);
  // grok-mini has an empty display name, so its id serves as the label.
  EXPECT_EQ(c->models[1].label, "grok-mini");
  EXPECT_EQ(c->models[0].context_window_tokens, 256000);
  EXPECT_EQ(c->models[1].context_window_tokens, 0);  // above 2,000,000,000
  // The release 1.0.62 qualifies its context-window selection: the discovered windows are kept.
  EXPECT_EQ(c->models[0].context_window_options, (std::vector<int64_t>{128000, 256000}));
  EXPECT_EQ(c->models[0].modes,
            (std::vector<std::string>{"default", "plan", "auto", "always-approve"}));
  EXPECT_EQ(c->models[0].default_mode, "default");
  EXPECT_EQ(c->models[0].mode_unavailable_reason, "");
  // Stable.
  EXPECT_EQ(Resolve(Native(), "", "", "")->route.identity->Digest().value(),
            c->route.identity->Digest().value());
}

TEST_F(GrokResolverTest, TheLaunchEnvironmentHoldsNoSecretOfTheDaemon) {
  acp::GrokDiscovery g = Native();
  // The list mixes entries that must come through (HOME), entries that must be dropped (the
  // VANTOREL_ ones) and one that contradicts the value the launch sets itself.
  g.environment = {"HOME=/home/u", "PATH=/usr/bin:/bin", "VANTOREL_DESKTOP_TOKEN=secret-token",
                   "VANTOREL_DATABASE_URL=postgres://u:p@h/db", "GROK_SUBAGENTS=9"};
  // The two kinds take their launch from different places: the native route carries its own
  // because it has a rules transport, the basic one leaves it to the adapter. Both have to be
  // checked.
  for (const bool native : {true, false}) {
    acp::GrokDiscovery d = native ? g : Basic();
    if (!native) d.environment = g.environment;
    auto c = Resolve(d, "", "", "");
    ASSERT_TRUE(c) << c.error().Message();
    // What the supervisor launches: the route's own launch when it carries one, else the
    // adapter's.
    ASSERT_NE(c->route.adapter, nullptr);
    const acp::LaunchSpec launch =
        c->route.launch.argv.empty() ? c->route.adapter->Launch() : c->route.launch;
    ASSERT_TRUE(launch.env.has_value()) << native;
    const std::vector<std::string>& env = *launch.env;
    for (const std::string& e : env) {
      EXPECT_EQ(e.find("VANTOREL_"), std::string::npos) << e;
      EXPECT_EQ(e.find("secret-token"), std::string::npos) << e;
    }
    EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/home/u"), env.end());
    // The subagent limits are the launch's own, never the discovery's.
    EXPECT_NE(std::find(env.begin(), env.end(), "GROK_SUBAGENTS=0"), env.end());
    EXPECT_EQ(std::find(env.begin(), env.end(), "GROK_SUBAGENTS=9"), env.end());
  }
}

TEST_F(GrokResolverTest, ModelEffortAndModeTable) {
  struct Case {
    const char* name;
    bool native;
    std::string model, effort, mode;
    std::string permission;  // the recorded permission_mode, "<none>", or "!" + error
  };
  // The "!" marks an expected error and is cut off by substr(1) before the messages are compared.
  const std::string basic_mode =
      "!Grok native workflow mode is unavailable on this basic ACP route";
  // Some rows depend on the order of checks. "high" is an effort of grok-4 but not of grok-mini,
  // so it fails for the latter. An unknown mode on a basic route gives the mode error and not the
  // basic-route one, because the mode is mapped to a permission first.
  const std::vector<Case> cases = {
      {"unknown model", true, "grok-9", "", "", "!invalid session host request"},
      {"effort not listed", true, "grok-mini", "high", "", "!invalid session host request"},
      {"listed effort", true, "grok-4", "low", "", "<none>"},
      {"default", true, "", "", "default", "<none>"},
      {"plan", true, "", "", "plan", "<none>"},
      {"auto", true, "", "", "auto", "auto"},
      {"always-approve", true, "", "", "always-approve", "bypassPermissions"},
      {"unknown mode", true, "", "", "yolo", "!acp: unqualified Grok mode"},
      {"basic without mode", false, "", "", "", "<none>"},
      {"basic default", false, "", "", "default", basic_mode},
      {"basic plan", false, "", "", "plan", basic_mode},
      {"basic always-approve", false, "", "", "always-approve", basic_mode},
      {"basic unknown mode", false, "", "", "yolo", "!acp: unqualified Grok mode"},
  };
  // Resolving anew for each row keeps the rows independent. An ASSERT that fails ends the whole
  // test, so later rows are then not run.
  for (const Case& c : cases) {
    auto got = Resolve(c.native ? Native() : Basic(), c.model, c.effort, c.mode);
    if (c.permission.starts_with("!")) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.permission.substr(1)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Setting(*got, "permission_mode"), c.permission) << c.name;
    EXPECT_EQ(got->basic_acp_only, !c.native) << c.name;
  }
}

TEST_F(GrokResolverTest, BasicRoutesOfTwoBuildRevisionsDiffer) {
  // Both discoveries report version 2.0.1, so the revision recorded in the settings is the one
  // thing that can make the two digests differ.
  auto a = Resolve(Basic("bbbbbbbbbbbb"), "", "", "");
  auto b = Resolve(Basic("cccccccccccc"), "", "", "");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(Setting(*a, "runtime_build_revision"), "bbbbbbbbbbbb");
  EXPECT_EQ(Setting(*a, "framework_transport"), "<none>");
  EXPECT_EQ(a->route.identity->provider_runtime_version, "2.0.1");
  EXPECT_NE(a->route.identity->Digest().value(), b->route.identity->Digest().value());
  // A basic route has no prompt modes, so the catalog keeps the reason each model started with.
  EXPECT_EQ(a->models[0].mode_unavailable_reason, "grok_mode_unverified");
  EXPECT_TRUE(a->models[0].modes.empty());
}

TEST_F(GrokResolverTest, TheBaselineWithoutRulesTransport) {
  // This version and empty revision have no entry in the fixture's table, so the transport lookup
  // gives an empty text. The route still counts as native, but gets the fixed version label, no
  // transport and no modes.
  acp::GrokDiscovery g = Native();
  g.version = "1.0.20";
  g.build_revision = "";
  auto c = Resolve(g, "", "", "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(c->basic_acp_only);
  EXPECT_EQ(c->route.identity->provider_runtime_version, "native-cli-v1");
  EXPECT_EQ(Setting(*c, "framework_transport"), "<none>");
  EXPECT_TRUE(c->models[0].modes.empty());
}

TEST_F(GrokResolverTest, ConstructionRefusals) {
  const std::string proof = "Grok route resolver requires descriptor and live catalog proof";
  acp::GrokDiscovery no_models = Native();
  no_models.models.clear();
  // The version and revision stay those of the reviewed release, so the digest alone causes the
  // refusal.
  acp::GrokDiscovery other_artifact = Native();
  other_artifact.artifact_digest = D("another executable");
  acp::GrokDiscovery incompatible = Native();
  incompatible.version = "1.0.62";
  // The version is that of the reviewed release; the revision is what makes it incompatible.
  incompatible.build_revision = "notarevision";
  acp::RuntimeDescriptor codex = Descriptor();
  codex.host_id = "codex";
  struct Case {
    const char* name;
    acp::RuntimeDescriptor descriptor;
    acp::GrokDiscovery discovery;
    bool authority;
  };
  // Each row departs from an accepted call in one respect. They all give the same message, so the
  // row's name is what identifies a failing condition.
  const std::vector<Case> cases = {
      {"no models", Descriptor(), no_models, true},
      {"reviewed release of another artifact", Descriptor(), other_artifact, true},
      {"incompatible release", Descriptor(), incompatible, true},
      {"another host", codex, Native(), true},
      {"no authority", Descriptor(), Native(), false},
  };
  for (const Case& c : cases) {
    auto r = GrokRouteResolver::New(dir_.path(), c.authority ? &authority_ : nullptr, c.descriptor,
                                    c.discovery);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), proof) << c.name;
  }
  // Everything but the sign-in is acceptable, so the proof passes and the second refusal in New is
  // reached.
  acp::GrokDiscovery signed_out = Native();
  signed_out.authenticated = false;
  auto r = GrokRouteResolver::New(dir_.path(), &authority_, Descriptor(), signed_out);
  ASSERT_FALSE(r);
  const Fault* f = AsFault(r.error());
  ASSERT_NE(f, nullptr) << r.error().Message();
  EXPECT_EQ(f->code, "runtime_authentication_required");
  EXPECT_EQ(f->status, 409);
  auto ok = GrokRouteResolver::New(dir_.path(), &authority_, Descriptor(), Native());
  ASSERT_TRUE(ok);
  // The host is compared before the model or mode is looked at, so another host gives "not found"
  // and not an invalid request.
  auto other = (*ok)->ResolveACPRoute(sync::Background(), {"codex", "ses_1"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), kErrNotFound));
}

TEST(GrokControlsTest, PermissionForMode) {
  EXPECT_EQ(GrokPermissionForMode("").value(), "dontAsk");
  EXPECT_EQ(GrokPermissionForMode("plan").value(), "dontAsk");
  EXPECT_EQ(GrokPermissionForMode("auto").value(), "auto");
  EXPECT_EQ(GrokPermissionForMode("always-approve").value(), "bypassPermissions");
  // Mode names are case-sensitive.
  EXPECT_FALSE(GrokPermissionForMode("Auto"));
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
