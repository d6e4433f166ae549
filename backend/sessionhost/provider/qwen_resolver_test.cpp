// The Qwen Code resolver over a tiny Qwen-shaped bundle (an archive, its unpacked tree with a
// small node and lib/cli-entry.js, never started).
#include "sessionhost/provider/qwen_resolver.h"

#include <gtest/gtest.h>

#include <functional>

#include "acp/artifacts/artifacts_testing.h"
#include "acp/route/authority.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host_errors.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionhost::provider {
namespace {

// Gives a label a digest of the right form, 64 hex characters. The same label gives the same
// digest, so a test can work out an expected value instead of storing it.
std::string D(const std::string& name) { return platform::crypto::SHA256Hex(name); }

// Answers any host. Only the MCP digest depends on the session: for ses_1 it is D("mcp ses_1"),
// which lets a test see that the session id was passed on.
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

// Holds the eight values that the resolver compares, so it has to change together with them. It
// returns a new value on each call, which a case may edit without touching the others.
acp::RuntimeDescriptor Reviewed() {
  acp::RuntimeDescriptor d;
  d.schema_version = 1;
  d.format = "vantorel-acp-runtime-descriptor-v1";
  d.host_id = "qwen_code";
  d.runtime_kind = "external_cli_acp";
  d.family = "qwen-code-acp";
  d.package_name = "@qwen-code/qwen-code";
  d.version = "0.23.4";
  d.launch_policy_revision = "qwen-code-acp-launch-v1";
  d.auth_policy_revision = "qwen-code-external-auth-v1";
  d.framework_prompt_transport = "qwen-code-0.23.4-append-system-prompt-v1";
  return d;
}

class QwenResolverTest : public ::testing::Test {
 protected:
  // Runs before each test, and again by hand where a test changes files. All files are written
  // before the hashing starts, since a later write under bundle/ would leave tree_sha256 stale.
  // The archive lies beside bundle/, outside the tree that is hashed.
  void SetUp() override {
    acp::Put(dir_.Join("qwen.tgz"), "archive bytes");
    acp::Put(dir_.Join("bundle/node/node.exe"), "#!/bin/sh\nexit 1\n", true);
    acp::Put(dir_.Join("bundle/lib/cli-entry.js"), "console.log('qwen');\n");
    // This module has no digest field of its own in the bundle; the tree digest is what covers it.
    acp::Put(dir_.Join("bundle/lib/node_modules/m/index.js"), "module.exports = 1;\n");
    bundle_.root = dir_.Join("bundle");
    bundle_.archive = dir_.Join("qwen.tgz");
    bundle_.archive_sha256 = acp::PySHA256File(bundle_.archive);
    bundle_.tree_sha256 = acp::ModuleTreeDigest(bundle_.root).value();
    bundle_.node_sha256 = acp::PySHA256File(dir_.Join("bundle/node/node.exe"));
    bundle_.entry_sha256 = acp::PySHA256File(dir_.Join("bundle/lib/cli-entry.js"));
  }
  // Passes copies of bundle_ and env_, so a test can alter bundle_ and call this again for a
  // resolver that sees the change. With authority false the resolver gets a null pointer.
  Result<std::unique_ptr<QwenRouteResolver>> Make(acp::RuntimeDescriptor d = Reviewed(),
                                                  bool authority = true) {
    return QwenRouteResolver::New(dir_.path(), env_, authority ? &authority_ : nullptr,
                                  std::move(d), bundle_);
  }
  testutil::TempDir dir_;
  acp::QwenBundle bundle_;
  FixedAuthority authority_;
  // Two ordinary variables and two whose names start with VANTOREL_; the latter must not reach the
  // launch.
  std::vector<std::string> env_ = {"HOME=/home/u", "PATH=/usr/bin:/bin",
                                   "VANTOREL_DESKTOP_TOKEN=secret-token",
                                   "VANTOREL_DATABASE_URL=postgres://u:p@h/db"};
  const ACPRouteRequest request_{"qwen_code", "ses_1", "", "", "", false};
};

TEST_F(QwenResolverTest, TheRoutePinsTheBundle) {
  auto r = Make();
  ASSERT_TRUE(r) << r.error().Message();
  auto config = (*r)->ResolveACPRoute(sync::Background(), request_);
  ASSERT_TRUE(config) << config.error().Message();
  const acp::DurableRouteIdentity& id = *config->route.identity;
  EXPECT_EQ(id.adapter_artifact_digest, bundle_.archive_sha256);
  EXPECT_EQ(id.provider_runtime_artifact_digest, bundle_.node_sha256);
  EXPECT_EQ(id.adapter_family, "qwen-code-acp");
  EXPECT_EQ(id.provider_runtime_family, "qwen-code-cli");
  // Worked out afresh from its two inputs, so it fails if the session id did not reach the
  // authority or if the Node digest was left out.
  EXPECT_EQ(id.mcp_authority_digest,
            acp::AuthorityDigest("mcp-route",
                                 {{"base", D("mcp ses_1")}, {"descriptor", bundle_.node_sha256}})
                .value());
  EXPECT_EQ(id.immutable_session_config.Find("archive_sha256")->AsString(), bundle_.archive_sha256);
  EXPECT_EQ(id.immutable_session_config.Find("tree_sha256")->AsString(), bundle_.tree_sha256);
  EXPECT_EQ(id.immutable_session_config.Find("entry_sha256")->AsString(), bundle_.entry_sha256);
  EXPECT_EQ(config->route.provider, "qwen");
  EXPECT_EQ(config->route.launch.framework_prompt_transport,
            "qwen-code-0.23.4-append-system-prompt-v1");
  EXPECT_EQ(config->route.launch.executable_sha256, bundle_.node_sha256);
  EXPECT_TRUE(config->dynamic_discovery);
  // The launch environment is the adapter's allow-list of the daemon's, never the secrets.
  ASSERT_TRUE(config->route.launch.env.has_value());
  // Looks for the name prefix and for the token's value, so a token passed on under another name
  // is caught too.
  for (const std::string& e : *config->route.launch.env) {
    EXPECT_EQ(e.find("VANTOREL_"), std::string::npos) << e;
    EXPECT_EQ(e.find("secret-token"), std::string::npos) << e;
  }
  // Stable, and read-only resolution gives the same route.
  auto read = (*r)->ResolveACPRouteReadOnly(sync::Background(), request_);
  ASSERT_TRUE(read);
  // Comparing the digests of the two identities spares a comparison field by field.
  EXPECT_EQ(read->route.identity->Digest().value(), id.Digest().value());
  // The same resolver refuses another host with kErrNotFound, although its bundle and authority
  // are in order.
  auto other = (*r)->ResolveACPRoute(sync::Background(), {"codex", "ses_1"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), kErrNotFound));
}

// Each case resolves once, changes one file and resolves again with the same resolver, so a proof
// kept from the first call must not answer the second.
TEST_F(QwenResolverTest, AFileChangedOnDiskFailsTheNextResolution) {
  struct Case {
    const char* name;
    std::string file, text;
    std::string error;
  };
  // Each new text is as long as the one it replaces, 13 bytes for the archive and 20 for the
  // module, so a check of file sizes alone would miss the change.
  const std::vector<Case> cases = {
      {"archive", "qwen.tgz", "other archive",
       "acp: Qwen archive digest differs from reviewed release"},
      {"a module", "bundle/lib/node_modules/m/index.js", "module.exports = 2;\n",
       "acp: Qwen extracted tree differs from reviewed release"},
  };
  for (const Case& c : cases) {
    // Puts back what the previous case changed. Without it the module case would start with the
    // altered archive, and Make would fail before the module is touched.
    SetUp();
    auto r = Make();
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    // Has to succeed, or the failure after the change would prove nothing about the change.
    ASSERT_TRUE((*r)->ResolveACPRoute(sync::Background(), request_)) << c.name;
    acp::Put(dir_.Join(c.file), c.text);
    auto after = (*r)->ResolveACPRoute(sync::Background(), request_);
    ASSERT_FALSE(after) << c.name;
    EXPECT_EQ(after.error().Message(), c.error) << c.name;
    // A new resolver refuses the changed bundle from the start.
    auto again = Make();
    ASSERT_FALSE(again) << c.name;
    // The same message as above, though here it comes from the proof in New and not from a
    // resolution.
    EXPECT_EQ(again.error().Message(), c.error) << c.name;
  }
}

// Each case spoils one field of an otherwise matching descriptor, so a refusal can be traced to
// that field.
TEST_F(QwenResolverTest, OnlyTheReviewedDescriptor) {
  const std::string refused = "Qwen bundle route requires the reviewed Qwen 0.23.4 descriptor";
  struct Case {
    const char* name;
    std::function<void(acp::RuntimeDescriptor&)> edit;
  };
  const std::vector<Case> cases = {
      {"version 0.23.5", [](auto& d) { d.version = "0.23.5"; }},
      {"launch revision", [](auto& d) { d.launch_policy_revision = "qwen-code-acp-launch-v2"; }},
      {"auth revision", [](auto& d) { d.auth_policy_revision = "qwen-code-external-auth-v2"; }},
      {"transport",
       [](auto& d) { d.framework_prompt_transport = "acp-v1-system-prompt-append-ack-v1"; }},
      {"bundled kind", [](auto& d) { d.runtime_kind = "bundled_node_acp"; }},
      {"package", [](auto& d) { d.package_name = "qwen-code"; }},
  };
  for (const Case& c : cases) {
    // Made anew in each round so that edits do not add up.
    acp::RuntimeDescriptor d = Reviewed();
    c.edit(d);
    auto r = Make(d);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), refused) << c.name;
  }
  // The descriptor matches here, so the missing authority alone causes the refusal, with the same
  // message.
  auto none = Make(Reviewed(), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), refused);
  // The bundle's own proof comes first.
  bundle_.node_sha256 = D("another node");
  // The descriptor is now wrong as well as the Node digest, so the message tells which check ran
  // first: the digest error must win over the descriptor's. The file on disk is unchanged; it is
  // the expected digest that no longer fits it.
  acp::RuntimeDescriptor other = Reviewed();
  other.version = "0.23.5";
  auto unproved = Make(other);
  ASSERT_FALSE(unproved);
  EXPECT_EQ(unproved.error().Message(),
            "acp: Qwen launch component digest differs from reviewed release");
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
