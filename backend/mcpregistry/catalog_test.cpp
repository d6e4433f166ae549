/*
 * Writes catalog texts to a temporary file, runs them through the reader, the direct resolver and
 * the bridge resolver, and compares error messages or whole descriptors. The helpers paste JSON
 * together as plain text, which lets a test add unknown, repeated or wrong members. One path
 * serves a whole test, and each write replaces the last, so a snapshot taken earlier keeps the old
 * content. Several tests rewrite the catalog halfway to see which results stay and which change.
 */
#include "mcpregistry/catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "mcpregistry/vantbridge_config.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpregistry {
namespace {

using testutil::TempDir;

// Stands for the daemon's executable, which has to be an absolute path. The catalog entries use
// the same command; the descriptors are compared, not started.
constexpr std::string_view kExe = "/usr/bin/env";

// The extra text goes in unchanged before the closing brace, so it must begin with a comma. It may
// repeat a member that is already there, and the later one wins: ,"enabled":false switches the
// entry off.
std::string Entry(std::string_view id, std::string_view extra = "",
                  std::string_view harnesses = R"(["codex"])") {
  return R"({"id":")" + std::string(id) +
         R"(","name":"n","command":"/usr/bin/env","enabled":true,)"
         R"("harnesses":)" +
         std::string(harnesses) + std::string(extra) + "}";
}

std::string Catalog(const std::vector<std::string>& entries) {
  std::string s = R"({"revision":7,"servers":[)";
  for (size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "]}";
}

class CatalogTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // next call reads it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    return path_;
  }
  // Returns the error message, or an empty string when the catalog is accepted; the table below
  // uses an empty message in the same sense.
  std::string Read(const std::string& text) {
    Write(text);
    auto got = ReadGlobalSnapshot(path_, "codex", "s1", "p1");
    return got ? "" : got.error().Message();
  }
  // Must stay before path_, whose initializer uses it.
  TempDir dir_;
  std::string path_ = dir_.Join("catalog.json");
};

// Gives a JSON list of n different names, each its number filled up with x: Names(2) is
// ["0xxx","1xxx"]. A number longer than the wanted size is left as it is.
std::string Names(int n, size_t bytes = 4) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    std::string name = std::to_string(i);
    name += std::string(bytes > name.size() ? bytes - name.size() : 0, 'x');
    s += (i ? ",\"" : "\"") + name + "\"";
  }
  return s + "]";
}

TEST_F(CatalogTest, ReaderRefusesEachFaultWithItsMessage) {
  struct Case {
    std::string text, message;
  };
  // The limits are tested in pairs: 256 disabled tools pass and 257 fail, a name of 256 bytes
  // passes and one of 257 fails. An empty harness list is accepted while null is not, and ids
  // clash regardless of case while tool names do not.
  const std::vector<Case> cases{
      {Catalog({Entry("a")}), ""},
      {R"({"revision":1,"servers":[]})", ""},
      {R"({"revision":1})", "invalid global MCP catalog"},
      {R"({"revision":1,"servers":null})", "invalid global MCP catalog"},
      {Catalog({Entry("a")}) + " {}", "invalid global MCP catalog"},
      {R"({"revision":1,"servers":[],"extra":1})", "invalid global MCP catalog"},
      {Catalog({Entry("a", R"(,"unknown":1)")}), "invalid global MCP catalog"},
      {Catalog({Entry("a"), Entry("A")}), "invalid global MCP catalog"},
      {Catalog({Entry("a", "", "null")}), "invalid global MCP catalog"},
      {Catalog({Entry("a", "", "[]")}), ""},
      {Catalog({Entry("a", "", R"(["codex","codex"])")}), "invalid global MCP grant"},
      {Catalog({Entry("a", "", R"(["-x"])")}), "invalid global MCP grant"},
      {Catalog({Entry("a", R"(,"disabledTools":)" + Names(256))}), ""},
      {Catalog({Entry("a", R"(,"disabledTools":)" + Names(257))}),
       "invalid global MCP tool policy"},
      {Catalog({Entry("a", R"(,"disabledTools":)" + Names(1, 256))}), ""},
      {Catalog({Entry("a", R"(,"disabledTools":)" + Names(1, 257))}),
       "invalid global MCP tool policy"},
      {Catalog({Entry("a", R"(,"disabledTools":["a\tb"])")}), "invalid global MCP tool policy"},
      {Catalog({Entry("a", R"(,"disabledTools":["x","X"])")}), ""},
      {Catalog({Entry("a", R"(,"disabledTools":["x","x"])")}), "invalid global MCP tool policy"},
      {Catalog({Entry("a", R"(,"serviceId":"gh")")}), "invalid connection identity"},
      {Catalog({Entry("a", R"(,"routeKind":"other")")}), "invalid connection identity"},
      {Catalog({Entry("a", R"(,"serviceId":"gh","serviceName":"GitHub","accountId":"me",)"
                           R"("accountLabel":"Me")")}),
       ""},
      {Catalog({Entry("a", R"(,"name":"Vantorel")")}), "invalid global MCP catalog"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.text), c.message) << c.text.substr(0, 200);
}

TEST_F(CatalogTest, BoundsAndAuthority) {
  const std::string head = R"({"revision":1,"servers":[]})";
  // Trailing spaces are valid JSON padding, so they bring the file to exactly 262144 bytes. One
  // more byte makes the read itself fail, hence "unavailable" and not "invalid".
  EXPECT_EQ(Read(head + std::string(kMaxCatalogBytes - head.size(), ' ')), "");
  EXPECT_EQ(Read(head + std::string(kMaxCatalogBytes + 1 - head.size(), ' ')),
            "global MCP catalog unavailable");
  // The bad harness and the empty ids do not matter here, because an empty path is answered before
  // they are looked at.
  EXPECT_TRUE(ReadGlobalSnapshot("", "-bad", "", ""));
  EXPECT_TRUE(ReadGlobalSnapshot(dir_.Join("missing.json"), "codex", "s", "p"));
  // The same bad harness does fail once a path is given, even if no file is there, since the
  // caller is checked before the file is opened.
  EXPECT_EQ(ReadGlobalSnapshot(dir_.Join("missing.json"), "-bad", "s", "p").error().Message(),
            "invalid global MCP authority");
  EXPECT_EQ(ReadGlobalSnapshot("rel.json", "codex", "s", "p").error().Message(),
            "invalid global MCP authority");
  EXPECT_EQ(ReadGlobalSnapshot(path_, "codex", "", "p").error().Message(),
            "invalid global MCP authority");
}

TEST_F(CatalogTest, DisabledToolsPutTheServerBehindTheProxyWithOnePolicyFile) {
  Write(Catalog({Entry("gh", R"(,"disabledTools":["zeta","alpha"],"args":["-i"])"),
                 Entry("other", "", R"(["claude_code"])"), Entry("plain")}));
  auto snapshot = *ReadGlobalSnapshot(path_, "codex", "s", "p");
  auto first = ResolveGlobalDescriptors(path_, "codex", true, snapshot, true, kExe);
  ASSERT_TRUE(first) << first.error().Message();
  // "other" is granted to claude_code only and drops out, which leaves "gh" and "plain".
  ASSERT_EQ(first->size(), 2u);
  const acp::MCPServerStdio& d = (*first)[0];
  EXPECT_EQ(d.name, "user-gh");
  EXPECT_EQ(d.command, kExe);
  // Eight entries belong to the proxy and the ninth is the server's own "-i". Index 2 is the
  // policy file, 4 its digest and 6 the original command.
  ASSERT_EQ(d.args.size(), 9u);
  EXPECT_EQ(d.args[0], "mcp-tool-proxy");
  EXPECT_EQ(d.args[6], "/usr/bin/env");
  EXPECT_EQ(d.args[8], "-i");
  const std::string policy = d.args[2];
  EXPECT_EQ(policy, dir_.Join(".mcp-tool-policies/") + d.args[4] + ".json");
  const std::string bytes = testutil::ReadFile(policy);
  // Only the end is compared, as the front holds the digest of the unwrapped descriptor. The tools
  // were listed as zeta, alpha and come out sorted.
  EXPECT_TRUE(bytes.ends_with(R"(","disabledTools":["alpha","zeta"]})")) << bytes;
  // The system's own tool recomputes the digest, so an error in the project's hashing would not go
  // unnoticed.
  const auto sum = platform::oracle::RunCommand({"sha256sum", policy});
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->substr(0, 64), d.args[4]);
  struct stat st {};
  ASSERT_EQ(::stat(policy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same resolution reads the file back; the names in another order give the same file.
  Write(Catalog({Entry("gh", R"(,"disabledTools":["alpha","zeta"],"args":["-i"])"),
                 Entry("other", "", R"(["claude_code"])"), Entry("plain")}));
  snapshot = *ReadGlobalSnapshot(path_, "codex", "s", "p");
  auto second = ResolveGlobalDescriptors(path_, "codex", true, snapshot, true, kExe);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // The -A option lists names that begin with a dot too, so a temporary file left behind would
  // show up.
  const auto listing = platform::oracle::RunCommand({"ls", "-A", dir_.Join(".mcp-tool-policies")});
  EXPECT_EQ(listing, d.args[4] + ".json\n");
  // Once the file is there, a resolution writes nothing: a policy folder that takes no writes
  // (read-only here; a full disk alike) resolves the same. (Left out where this process can
  // neither mount a read-only folder nor is kept from writing by the folder's mode.)
  {
    const std::string folder = dir_.Join(".mcp-tool-policies");
    const std::string kept = dir_.Join("kept-policy");
    ASSERT_EQ(::rename(folder.c_str(), kept.c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    bool read_only = false;
    if (::mount(kept.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      // Linux ignores the read-only flag on the first bind mount, so a second call is needed to
      // apply it. If that one fails, the mount is taken off again for the other method.
      read_only =
          ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
      if (!read_only) ::umount2(folder.c_str(), MNT_DETACH);
    }
    if (!read_only) {
      ASSERT_EQ(::rmdir(folder.c_str()), 0);
      ASSERT_EQ(::rename(kept.c_str(), folder.c_str()), 0);
      ::chmod(folder.c_str(), 0500);
      const std::string probe = folder + "/probe";
      // The probe shows whether writing is really refused: a process with root rights can write in
      // spite of mode 0500.
      read_only = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) < 0;
      if (!read_only) ::unlink(probe.c_str());
    }
    if (read_only) {
      auto unwritable = ResolveGlobalDescriptors(path_, "codex", true, snapshot, true, kExe);
      // EXPECT and not ASSERT, because a fatal failure would leave the test before the mount and
      // the folder's mode are put back.
      EXPECT_TRUE(unwritable) << unwritable.error().Message();
      if (unwritable) {
        EXPECT_EQ(*unwritable, *first);
      }
    } else {
      std::fprintf(stdout, "skipped (cannot make a read-only folder here)\n");
    }
    // Succeeds only when the bind mount was used; then the real folder is moved back into place.
    // With the other method it is there already.
    if (::umount2(folder.c_str(), MNT_DETACH) == 0) {
      ASSERT_EQ(::rmdir(folder.c_str()), 0);
      ASSERT_EQ(::rename(kept.c_str(), folder.c_str()), 0);
    }
    ::chmod(folder.c_str(), 0700);
  }
  // An altered file fails every later resolution of that server.
  std::ofstream(policy, std::ios::trunc) << bytes.substr(0, bytes.size() - 1);
  // The file has lost its last byte but still exists, so it is compared and refused, not written
  // anew.
  EXPECT_EQ(ResolveGlobalDescriptors(path_, "codex", true, snapshot, true, kExe).error().Message(),
            "MCP policy changed");
}

TEST_F(CatalogTest, AWrappedServerNamesItsOwnVariablesForTheProxy) {
  // Two variables of the server, TOKEN and API, take their value from the same host variable GH,
  // which has to be on the passthrough list.
  Write(Catalog({Entry("gh", R"(,"disabledTools":["x"],"envRefs":{"TOKEN":"GH","API":"GH"})")}));
  Options env;
  env.lookup_env = [](std::string_view) -> std::optional<std::string> { return "v"; };
  env.env_passthrough = {"GH"};
  auto snapshot = *ReadGlobalSnapshot(path_, "codex", "s", "p");
  auto got = ResolveGlobalDescriptors(path_, "codex", true, snapshot, true, kExe, env);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> vars;
  for (const auto& e : (*got)[0].env) vars.push_back(e.name + "=" + e.value);
  // The variables come sorted by the server's own names. The added one stands last and lists those
  // names, neither their values nor the host's name GH.
  EXPECT_EQ(vars, (std::vector<std::string>{"API=v", "TOKEN=v",
                                            "VANTOREL_TOOL_PROXY_CHILD_ENV=API,TOKEN"}));
  EXPECT_TRUE((*got)[0].Validate());
}

TEST_F(CatalogTest, DirectDescriptorsFollowGrantsAndEligibility) {
  // Only two entries can reach codex. "bridged" is skipped as cross-provider, "off" is disabled,
  // "computer-open-use" is recognised as a managed server, and "needs" is granted to another
  // harness.
  Write(Catalog({Entry("granted"), Entry("everyone", R"(,"allConnected":true)", "[]"),
                 Entry("bridged", R"(,"allowCrossProvider":true)"),
                 Entry("off", R"(,"enabled":false)"), Entry("computer-open-use"),
                 Entry("needs", R"(,"envRefs":{"T":"UNSET_VARIABLE_X"})", R"(["claude_code"])")}));
  auto snapshot = *ReadGlobalSnapshot(path_, "codex", "s", "p");
  auto names = [&](bool automatic) {
    std::vector<std::string> out;
    auto got = ResolveGlobalDescriptors(path_, "codex", automatic, snapshot, true, kExe);
    for (const auto& d : *got) out.push_back(d.name);
    return out;
  };
  EXPECT_EQ(names(true), (std::vector<std::string>{"user-granted", "user-everyone"}));
  // "everyone" has an empty harness list and comes in through allConnected alone, which counts
  // only when automatic use is allowed.
  EXPECT_EQ(names(false), (std::vector<std::string>{"user-granted"}));
  // For claude_code the unset variable of "needs" does matter, and it fails the whole call. The
  // codex calls above succeeded because they never looked it up.
  EXPECT_EQ(
      ResolveGlobalDescriptors(path_, "claude_code", false, snapshot, true, kExe).error().Message(),
      "needs_authentication");
}

class VantbridgeTest : public CatalogTest {
 protected:
  Options Env(std::set<std::string> names) {
    Options o;
    o.lookup_env = [](std::string_view n) -> std::optional<std::string> {
      // Names that begin with UNSET count as absent. Others give "v-" and their name, so a value
      // shows which host variable it came from.
      if (n.starts_with("UNSET")) return std::nullopt;
      return "v-" + std::string(n);
    };
    o.env_passthrough = std::move(names);
    return o;
  }
};

// Refs("A", 2) gives ,"envRefs":{"A0":"A0","A1":"A1"}, ready to be used as extra text in Entry.
std::string Refs(std::string_view prefix, int n) {
  std::string s = R"(,"envRefs":{)";
  for (int i = 0; i < n; ++i) {
    s += (i ? ",\"" : "\"") + std::string(prefix) + std::to_string(i) + "\":\"" +
         std::string(prefix) + std::to_string(i) + "\"";
  }
  return s + "}";
}

TEST_F(VantbridgeTest, BridgeCarriesSelectedServersInIdOrderWithNumberedVariables) {
  std::set<std::string> allowed;
  for (std::string p : {"A", "B", "C"}) {
    for (int i = 0; i < 30; ++i) allowed.insert(p + std::to_string(i));
  }
  const std::string cross = R"(,"allowCrossProvider":true)";
  // The catalog lists zz, bb, aa on purpose, to show that the bridge goes by id. The three need 90
  // variables together; the 60 of aa and bb are carried, and zz, the last by id, is reported
  // unavailable.
  Write(Catalog({Entry("zz", cross + Refs("C", 30)), Entry("bb", cross + Refs("B", 30)),
                 Entry("aa", cross + Refs("A", 30)), Entry("direct"),
                 Entry("missing", cross + R"(,"envRefs":{"X":"UNSET_Y"})")}));
  VantbridgeResolver resolver(path_, nullptr, std::string(kExe), Env(allowed));
  auto got = resolver.Resolve("codex", "s1", "p1", true);
  ASSERT_TRUE(got) << got.error().Message();
  // The unset variable of "missing" only puts it on the unavailable list. A direct server with the
  // same fault would fail the whole call.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "user-direct");
  const acp::MCPServerStdio& b = (*got)[1];
  EXPECT_EQ(b.name, "user-vantbridge");
  ASSERT_EQ(b.env.size(), 60u);
  EXPECT_EQ(b.env[0].name, "VANTOREL_VANTBRIDGE_ENV_000");
  // The first number goes to the first variable of aa, although aa is written third in the
  // catalog.
  EXPECT_EQ(b.env[0].value, "v-A0");
  EXPECT_EQ(b.env[59].name, "VANTOREL_VANTBRIDGE_ENV_059");
  const std::vector<std::string> tail(b.args.end() - 3, b.args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--automatic=true", "--unavailable", "missing,zz"}));
  EXPECT_EQ(b.args[0], "vantbridge");
  EXPECT_EQ(b.args[2], path_);
  // The bridge process recomputes the same digest from the same inputs.
  VantbridgeScope scope{"codex", "s1", "p1", true, {"missing", "zz"}};
  EXPECT_EQ(b.args[10], VantbridgeConfig(path_, scope)->digest);
  EXPECT_EQ(VantbridgeEnvName(345), "VANTOREL_VANTBRIDGE_ENV_345");
  // Any change to any server changes the digest.
  Write(Catalog({Entry("zz", cross + Refs("C", 30)), Entry("bb", cross + Refs("B", 30)),
                 Entry("aa", cross + Refs("A", 30)), Entry("direct", R"(,"args":["x"])"),
                 Entry("missing", cross + R"(,"envRefs":{"X":"UNSET_Y"})")}));
  // The server that changed is "direct", which the bridge does not carry. The descriptor in b was
  // built before the rewrite and still holds the old digest.
  EXPECT_NE(b.args[10], VantbridgeConfig(path_, scope)->digest);
  // An unavailable id has to be one the catalog knows.
  scope.unavailable = {"nope"};
  EXPECT_EQ(VantbridgeConfig(path_, scope).error().Message(), "invalid unavailable route");
}

TEST_F(VantbridgeTest, ResolverAppendsTheRegistryAndRefusesCollisionsAndExcess) {
  TempDir regdir;
  auto registry = *Registry::Open(regdir.Join("mcp-servers.json"));
  // Replaces the registry with n servers for this session: the first has the given id, the others
  // are r1, r2 and so on. The current revision is read anew for each call, since every replacement
  // passes it along.
  auto with_registry = [&](int n, std::string first_id) {
    std::vector<Server> list;
    for (int i = 0; i < n; ++i) {
      Server s;
      s.id = i == 0 ? first_id : "r" + std::to_string(i);
      s.name = "r";
      s.command = "/usr/bin/env";
      s.enabled = true;
      s.harness = "codex";
      s.scope = "session";
      s.scope_id = "s1";
      list.push_back(s);
    }
    return registry->Replace({registry->Snapshot().revision, list});
  };
  // One bridged entry and 23 direct ones give 24 descriptors. Seven from the registry make 31,
  // which is accepted; an eighth would make 32, which is refused.
  std::vector<std::string> entries{Entry("bridged", R"(,"allowCrossProvider":true)")};
  for (int i = 0; i < 23; ++i) entries.push_back(Entry("d" + std::to_string(i)));
  Write(Catalog(entries));
  VantbridgeResolver resolver(path_, registry.get(), std::string(kExe));
  ASSERT_TRUE(with_registry(7, "r0"));
  auto full = resolver.Resolve("codex", "s1", "p1", true);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->size(), 31u);
  // The order is fixed: direct servers at 0 to 22, then the bridge, then those of the registry.
  EXPECT_EQ((*full)[23].name, "user-vantbridge");
  EXPECT_EQ((*full)[24].name, "user-r0");
  ASSERT_TRUE(with_registry(8, "r0"));
  EXPECT_EQ(resolver.Resolve("codex", "s1", "p1", true).error().Message(), "too many MCP servers");
  // Even in capitals, the id clashes with the bridge's own name, user-vantbridge.
  ASSERT_TRUE(with_registry(1, "VANTBRIDGE"));
  EXPECT_EQ(resolver.Resolve("codex", "s1", "p1", true).error().Message(), "MCP server collision");
  // The catalog's "bridged" has no descriptor of its own in the list, only a place behind the
  // bridge, and still its id is taken, regardless of case.
  ASSERT_TRUE(with_registry(1, "Bridged"));
  EXPECT_EQ(resolver.Resolve("codex", "s1", "p1", true).error().Message(), "MCP server collision");
  // Without a catalog only the registry's descriptors come.
  ASSERT_TRUE(with_registry(1, "only"));
  VantbridgeResolver none("", registry.get(), std::string(kExe));
  auto only = none.Resolve("codex", "s1", "p1", false);
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].name, "user-only");
}

}  // namespace
}  // namespace darovidiz::mcpregistry
