// The generic ACP registry and resolver over small native scripts and a small Node package
// route registered in a temporary directory.
#include "sessionhost/provider/generic_resolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "acp/artifacts/artifacts_testing.h"
#include "acp/artifacts/module_tree.h"
#include "acp/route/authority.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/host_errors.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionhost::provider {
namespace {

// Gives a well-formed SHA-256 hex digest from a readable label, so expected values can be
// recomputed in the tests.
std::string D(const std::string& name) { return platform::crypto::SHA256Hex(name); }

// Answers with the same digests for every host; the session id enters the MCP digest alone, which
// lets a test tell session effects from all others.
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

// The arguments digest as an independent program computes it: SHA-256 of the compact JSON
// array of the arguments.
std::string PyArgvDigest(const std::vector<std::string>& args) {
  std::vector<std::string> argv = args;
  // The separators remove the spaces that json.dumps writes by default, so two arguments become
  // ["a","b"] and not ["a", "b"]. print adds a newline, hence the cut to the 64 hex digits.
  auto out = platform::oracle::RunPython(
      "import hashlib,json,sys\n"
      "print(hashlib.sha256(json.dumps(sys.argv[1:],separators=(',',':')).encode()).hexdigest())\n",
      argv);
  return out ? out->substr(0, 64) : "";
}

// Builds registrations over real files in a temporary directory and resolves them. Digests are
// taken after the files are written, so options fresh from a helper match the disk.
class GenericResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_.Join("work")); }
  // The counter puts each executable in its own directory: the first call for "cline" writes
  // native/1/cline, the next native/2/cline. The two VANTOREL_ entries are there for the
  // environment test, which expects them to be gone from the launch.
  acp::GenericOptions Native(const std::string& host, const std::string& name) {
    const std::string exe = dir_.Join("native/" + std::to_string(++made_) + "/" + name);
    acp::Put(exe, "#!/bin/sh\n", true);
    acp::GenericOptions o;
    o.profile = *acp::GenericProfileForHost(host);
    o.executable = exe;
    o.cwd = dir_.Join("work");
    o.version = "1.2.3";
    o.artifact_digest = acp::PySHA256File(exe);
    o.environment = std::vector<std::string>{"HOME=/h", "VANTOREL_DESKTOP_TOKEN=secret-token",
                                             "VANTOREL_DATABASE_URL=postgres://u:p@h/db"};
    return o;
  }
  // Uses the counter twice, once in Native and once here, so a first call makes native/1/node and
  // pkg/2. The tree digest comes after both files are written, since a later write under the root
  // would make it stale.
  acp::GenericOptions Package(const std::string& host) {
    acp::GenericOptions o = Native(host, "node");
    const std::string root = dir_.Join("pkg/" + std::to_string(++made_));
    acp::Put(root + "/agent.mjs", "console.log(1)\n");
    acp::Put(root + "/node_modules/dep/index.js", "export {}\n");
    o.entry = root + "/agent.mjs";
    o.entry_digest = acp::PySHA256File(o.entry);
    o.module_root = root;
    o.module_tree_digest = acp::ModuleTreeDigest(root).value();
    return o;
  }
  // A native gemini registration: first-wave hosts launch only a native (Mach-O) executable, so
  // its file is a thin 64-bit Mach-O executable header with one 16-byte load command.
  acp::GenericOptions Gemini() {
    acp::GenericOptions o = Native("gemini", "gemini");
    std::string image;
    // Twelve 32-bit words give 48 bytes: a 32-byte header and the 16-byte load command. The inner
    // loop writes the lowest byte first, so 0xfeedfacf becomes cf fa ed fe.
    for (uint32_t word : {0xfeedfacfu, 0x01000007u, 3u, 2u, 1u, 16u, 0u, 0u, 0x19u, 16u, 0u, 0u}) {
      for (int shift = 0; shift < 32; shift += 8)
        image += static_cast<char>((word >> shift) & 0xff);
    }
    // Replaces the script that Native wrote at this path, so the digest Native took no longer fits
    // and is computed again below.
    acp::Put(o.executable, image, true);
    o.artifact_digest = acp::PySHA256File(o.executable);
    return o;
  }
  // Makes a new resolver for each call, so no state carries over between two results. An error
  // from New and one from the resolution come back the same way; a test that needs to tell them
  // apart must call New itself.
  Result<ACPRouteConfig> Resolve(const acp::GenericOptions& o,
                                 const std::string& session = "ses_1") {
    auto r = GenericACPRouteResolver::New(&authority_, o.profile, o);
    if (!r) return errors::Fail(r.error());
    return (*r)->ResolveACPRoute(sync::Background(),
                                 {o.profile.host_id, session, "", "", "", false});
  }
  testutil::TempDir dir_;
  int made_ = 0;
  // Resolvers hold a bare pointer to this, so it has to be a member that lives as long as the
  // test.
  FixedAuthority authority_;
};

// Follows the digests through three registrations: a bare executable, the same one with an
// argument, and a package. Expected values are recomputed from the options, with the argument hash
// coming from Python rather than from the code under test.
TEST_F(GenericResolverTest, TheDigestChain) {
  const acp::GenericOptions cline = Native("cline", "cline");
  auto native = Resolve(cline);
  ASSERT_TRUE(native) << native.error().Message();
  const acp::DurableRouteIdentity& n = *native->route.identity;
  // No entry and no arguments, so neither wrapping step runs and the executable digest comes
  // through unchanged.
  EXPECT_EQ(n.adapter_artifact_digest, cline.artifact_digest);
  EXPECT_TRUE(n.immutable_session_config.empty());
  EXPECT_EQ(n.adapter_family, "generic-acp-v1");
  EXPECT_EQ(n.provider_runtime_family, "cline-cli");
  EXPECT_EQ(n.launch_policy_revision, "generic-acp-v1");
  EXPECT_EQ(n.auth_policy_revision, "external-owned-auth-v1");
  EXPECT_TRUE(n.auth_policy_allowlist.empty());
  EXPECT_EQ(n.mcp_authority_digest,
            acp::AuthorityDigest("mcp-route",
                                 {{"base", D("mcp ses_1")}, {"descriptor", cline.artifact_digest}})
                .value());
  EXPECT_TRUE(native->basic_acp_only);
  EXPECT_TRUE(native->dynamic_discovery);
  EXPECT_EQ(native->model_option_id, "model");
  // A second resolver over the same options must reach the same identity; anything that varied per
  // call, such as a counter or a time, would break this.
  EXPECT_EQ(Resolve(cline)->route.identity->Digest().value(), n.Digest().value());

  // One extra argument: adapter digest, MCP digest and settings change.
  acp::GenericOptions extra = cline;
  extra.additional_arguments = {"--verbose"};
  auto with_arg = Resolve(extra);
  ASSERT_TRUE(with_arg) << with_arg.error().Message();
  const acp::DurableRouteIdentity& e = *with_arg->route.identity;
  const std::string arguments =
      acp::AuthorityDigest("generic-acp-arguments", {{"argv", PyArgvDigest({"--verbose"})}})
          .value();
  EXPECT_EQ(e.immutable_session_config.Find("additional_arguments_sha256")->AsString(), arguments);
  EXPECT_EQ(e.adapter_artifact_digest,
            acp::AuthorityDigest("generic-acp-launch",
                                 {{"runtime", cline.artifact_digest}, {"arguments", arguments}})
                .value());
  // The argument reaches the MCP digest through its descriptor part; the base is the same here, as
  // both use ses_1.
  EXPECT_NE(e.mcp_authority_digest, n.mcp_authority_digest);
  EXPECT_NE(e.Digest().value(), n.Digest().value());

  // A Node package route: the runtime digest over executable, entry and tree.
  const acp::GenericOptions pkg = Package("opencode");
  auto package = Resolve(pkg);
  ASSERT_TRUE(package) << package.error().Message();
  const acp::DurableRouteIdentity& p = *package->route.identity;
  EXPECT_EQ(p.adapter_artifact_digest,
            acp::AuthorityDigest("generic-acp-runtime", {{"runtime", pkg.artifact_digest},
                                                         {"entry", pkg.entry_digest},
                                                         {"tree", pkg.module_tree_digest}})
                .value());
  // The executable digest remains readable on its own, although the adapter digest above now
  // covers three inputs.
  EXPECT_EQ(p.provider_runtime_artifact_digest, pkg.artifact_digest);
  EXPECT_EQ(p.immutable_session_config.Find("entry_sha256")->AsString(), pkg.entry_digest);
  EXPECT_EQ(p.immutable_session_config.Find("module_tree_sha256")->AsString(),
            pkg.module_tree_digest);
}

TEST_F(GenericResolverTest, TwoSessionsDifferOnlyInTheMCPDigest) {
  const acp::GenericOptions o = Package("opencode");
  auto a = Resolve(o, "ses_1");
  auto b = Resolve(o, "ses_2");
  ASSERT_TRUE(a && b);
  // Works on a copy: once its MCP digest is replaced by that of the first session, equal identity
  // digests show that no other digested field depends on the session.
  acp::DurableRouteIdentity moved = *b->route.identity;
  EXPECT_NE(moved.mcp_authority_digest, a->route.identity->mcp_authority_digest);
  moved.mcp_authority_digest = a->route.identity->mcp_authority_digest;
  EXPECT_EQ(moved.Digest().value(), a->route.identity->Digest().value());
}

TEST_F(GenericResolverTest, AFileChangedOnDiskFailsTheNextResolution) {
  const acp::GenericOptions o = Package("opencode");
  struct Case {
    const char* name;
    std::string file;
  };
  // These paths belong to o and are never changed; they just select which file of the fresh
  // package to overwrite.
  const std::vector<Case> cases = {{"executable", o.executable},
                                   {"entry", o.entry},
                                   {"module", o.module_root + "/node_modules/dep/index.js"}};
  for (const Case& c : cases) {
    // Each case gets its own package, otherwise the file changed in an earlier case would already
    // make this one fail.
    const acp::GenericOptions fresh = Package("opencode");
    auto r = GenericACPRouteResolver::New(&authority_, fresh.profile, fresh);
    ASSERT_TRUE(r) << c.name;
    const ACPRouteRequest request{"opencode", "ses_1", "", "", "", false};
    // Must succeed first, so that the later failure can be put down to the changed file.
    ASSERT_TRUE((*r)->ResolveACPRoute(sync::Background(), request)) << c.name;
    const std::string file = c.file == o.executable ? fresh.executable
                             : c.file == o.entry    ? fresh.entry
                                                 : fresh.module_root + "/node_modules/dep/index.js";
    // The executable keeps its execute bit, so the refusal cannot come from a lost permission.
    acp::Put(file, "changed\n", c.file == o.executable);
    // Asks the same resolver again, which shows that the files are checked at resolution and not
    // just in New.
    EXPECT_FALSE((*r)->ResolveACPRoute(sync::Background(), request)) << c.name;
  }
}

TEST_F(GenericResolverTest, TheLaunchEnvironmentHoldsNoSecrets) {
  auto c = Resolve(Native("cline", "cline"));
  ASSERT_TRUE(c);
  // The launch comes from the adapter when the route is completed.
  ASSERT_TRUE(c->route.adapter != nullptr);
  const acp::LaunchSpec launch = c->route.adapter->Launch();
  // Without a value there would be no list to search, and the loop below could not run.
  ASSERT_TRUE(launch.env.has_value());
  for (const std::string& e : *launch.env) {
    // Searches the whole entry, so the prefix is refused in a value as well as in a name.
    EXPECT_EQ(e.find("VANTOREL_"), std::string::npos) << e;
  }
}

// Runs the refusals as a table, then a registry of three hosts that must work, so the refusals are
// not due to the helpers' options. The unsupported-host cases carry valid options of another host,
// which shows that the registration's host id decides.
TEST_F(GenericResolverTest, RegistryRefusals) {
  struct Case {
    const char* name;
    std::vector<GenericACPRouteRegistration> registrations;
    bool authority;
    // An empty text means that any error will do; the message is then not compared.
    std::string error;
  };
  acp::GenericOptions cursor = Native("cursor", "cursor-agent");
  cursor.cursor_profile_home = dir_.Join("profiles/cursor");
  const std::vector<Case> cases = {
      {"two gemini",
       {{"gemini", Gemini()}, {"gemini", Gemini()}},
       true,
       "generic ACP registration repeats a host"},
      {"grok_build",
       {{"grok_build", Native("cline", "cline")}},
       true,
       "generic ACP registration names an unsupported host"},
      {"claude_code",
       {{"claude_code", Native("cline", "cline")}},
       true,
       "generic ACP registration names an unsupported host"},
      // Refused by the adapter already, whatever its first reason.
      {"a Cursor home", {{"cursor", cursor}}, true, ""},
      {"no authority",
       {{"cline", Native("cline", "cline")}},
       false,
       "generic ACP registry requires authority"},
  };
  for (const Case& c : cases) {
    auto got = NewGenericACPRouteRegistry(c.registrations, c.authority ? &authority_ : nullptr);
    ASSERT_FALSE(got) << c.name;
    if (c.error.empty()) continue;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
  auto ok = NewGenericACPRouteRegistry({{"cline", Native("cline", "cline")},
                                        {"opencode", Native("opencode", "opencode")},
                                        {"gemini", Gemini()}},
                                       &authority_);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 3u);
  // The two registrations have different executables, so it is the repeated host id that is
  // refused.
  auto repeated = NewGenericACPRouteRegistry(
      {{"cline", Native("cline", "cline")}, {"cline", Native("cline", "cline")}}, &authority_);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().Message(), "generic ACP registration repeats a host");
  // No read-only form: the composite refuses it.
  CompositeRouteResolver composite({{"cline", ok->at("cline").get()}});
  // The composite holds bare pointers into ok, which must stay alive until the last call on it.
  auto read = composite.ResolveACPRouteReadOnly(sync::Background(), {"cline", "ses_1"});
  ASSERT_FALSE(read);
  EXPECT_TRUE(errors::Is(read.error(), kErrUnsupported));
  // The same composite still resolves the ordinary form, so the refusal above concerns the
  // read-only form and not the host.
  EXPECT_TRUE(composite.ResolveACPRoute(sync::Background(), {"cline", "ses_1"}));
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
