/*
 * Checks the authority digests, and the digest of a durable route identity, against hashes worked
 * out independently by Python. The expected members are spelled out as literal texts, not taken
 * from the constants of the code under test, so changing a stored text makes a test fail.
 * Table-driven cases pin the exact error message for each refused input. The remaining tests cover
 * stability across threads and the name handling of EnvironmentMap.
 */
#include "acp/route/authority.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "acp/artifacts/artifacts_testing.h"
#include "acp/route/route.h"

namespace darovidiz::acp {
namespace {

// The authority object and private digests written out by Python's json and hashlib.
constexpr const char* kAuthorityOracle = R"(
import hashlib, json, sys
scope = sys.argv[1]
values = dict(kv.split('=', 1) for kv in sys.argv[2:])
text = json.dumps({'schema': 'vantorel.acp.authority.v1', 'scope': scope, 'values': values},
                  sort_keys=True, separators=(',', ':'))
print(hashlib.sha256(text.encode()).hexdigest())
)";

// Passes the scope as the first argument and each member as name=value. Python splits at the first
// "=", so a value may contain one but a name may not. The result is cut to 64 characters to drop
// the newline that print adds. If Python cannot run, the empty string is returned, which equals no
// digest, so the comparison fails instead of passing unnoticed.
std::string PyAuthority(const std::string& scope, const std::map<std::string, std::string>& v) {
  std::vector<std::string> args{scope};
  for (const auto& [k, val] : v) args.push_back(k + "=" + val);
  std::optional<std::string> out = platform::oracle::RunPython(kAuthorityOracle, args);
  return out ? out->substr(0, 64) : "";
}

// Rebuilds the label, NUL, value layout by hand and hashes it through Python, so it shares no code
// with PrivateAuthorityDigest.
std::string Private(const std::string& label, const std::string& value) {
  std::string data = label;
  data += '\0';
  data += value;
  return PySHA256(data);
}

TEST(AuthorityDigest, MatchesPythonOverTheSameObject) {
  // The names are given out of order to go with sort_keys on the Python side, and the value of "a"
  // exercises the punctuation an identifier may contain.
  const std::map<std::string, std::string> values{{"b", "2"}, {"a", "x.y:z@1+2-3"}, {"c_d", "e"}};
  EXPECT_EQ(AuthorityDigest("some-scope", values).value(), PyAuthority("some-scope", values));
  EXPECT_EQ(PrivateAuthorityDigest("label", "value"), Private("label", "value"));
}

TEST(AuthorityDigest, Refusals) {
  std::map<std::string, std::string> many;
  // Makes k0 to k32, which is 33 entries and one more than allowed. Removing k32 leaves exactly
  // 32, the largest size that is accepted.
  for (int i = 0; i < 33; ++i) many["k" + std::to_string(i)] = "v";
  std::map<std::string, std::string> max = many;
  max.erase("k32");
  struct Case {
    std::string scope;
    std::map<std::string, std::string> values;
    // An empty text means the case must succeed.
    std::string want;
  } cases[] = {
      {"scope", {}, "acp: invalid authority descriptor"},
      {"scope", many, "acp: invalid authority descriptor"},
      {"-scope", {{"a", "b"}}, "acp: invalid authority descriptor"},
      {"scope", {{"a", "has space"}}, "acp: invalid authority value"},
      {"scope", {{"a", "a/b"}}, "acp: invalid authority value"},
      {"scope", {{"", "b"}}, "acp: invalid authority value"},
      {"scope", max, ""},
  };
  for (const Case& c : cases) {
    errors::Result<std::string> got = AuthorityDigest(c.scope, c.values);
    if (c.want.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      // ASSERT leaves the test here if a digest came back, because the next line reads the error.
      ASSERT_FALSE(got.has_value()) << c.scope;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(AuthorityDigest, WorkspaceAndMCPMatchPython) {
  // Hashed from the clean path, while the call below passes /work//space/, so a match shows that
  // doubled and trailing slashes are removed before hashing.
  const std::string root_member = Private("root", "/work/space");
  const std::string ws_member = Private("workspace", "ws-1");
  EXPECT_EQ(WorkspaceAuthorityDigest("/work//space/", "ws-1").value(),
            PyAuthority("workspace", {{"revision", "workspace-auth-v1"},
                                      {"root", root_member},
                                      {"workspace", ws_member}}));
  // Any 64 lower-case hex digits pass as a descriptor digest; it appears unhashed in the expected
  // object.
  const std::string desc(64, 'd');
  // With no session id, the session member is the plain text host-global. The next case has a
  // session id and expects its private digest instead.
  EXPECT_EQ(MCPAuthorityDigest("ws-1", "agent-7", "", desc).value(),
            PyAuthority("mcp-identity", {{"agent", Private("agent", "agent-7")},
                                         {"descriptor", desc},
                                         {"revision", "mcp-authority-rev-v1"},
                                         {"session", "host-global"},
                                         {"workspace", ws_member}}));
  EXPECT_EQ(MCPAuthorityDigest("ws-1", "agent-7", "s-1", desc).value(),
            PyAuthority("mcp-identity", {{"agent", Private("agent", "agent-7")},
                                         {"descriptor", desc},
                                         {"revision", "mcp-authority-rev-v1"},
                                         {"session", Private("session", "s-1")},
                                         {"workspace", ws_member}}));
  EXPECT_NE(MCPAuthorityDigest("ws-1", "agent-7", "s-1", desc).value(),
            MCPAuthorityDigest("ws-1", "agent-7", "s-2", desc).value());
}

TEST(AuthorityDigest, InputRefusals) {
  EXPECT_EQ(WorkspaceAuthorityDigest("relative", "ws").error().Message(),
            "acp: workspace authority is invalid");
  EXPECT_EQ(WorkspaceAuthorityDigest("/root", "").error().Message(),
            "acp: workspace authority is invalid");
  // Upper-case hex is refused, so one descriptor cannot have two accepted spellings. The
  // lower-case form in the next case is valid, which leaves the empty workspace id as the only
  // cause of refusal there.
  EXPECT_EQ(MCPAuthorityDigest("ws", "agent", "", std::string(64, 'D')).error().Message(),
            "acp: MCP authority input is invalid");
  EXPECT_EQ(MCPAuthorityDigest("", "agent", "", std::string(64, 'd')).error().Message(),
            "acp: MCP authority input is invalid");
}

TEST(AuthorityDigest, ProviderHomes) {
  const std::map<std::string, std::string> home{{"HOME", "/home/u"}};
  // The default directory and the same directory named by the host's variable agree.
  EXPECT_EQ(
      ProviderHomeAuthorityDigest("codex", home).value(),
      ProviderHomeAuthorityDigest("codex", {{"HOME", "/home/u"}, {"CODEX_HOME", "/home/u/.codex/"}})
          .value());
  // Built in steps because a NUL inside a plain string literal would end the text there when it is
  // converted to std::string.
  std::string source = "codex";
  source += '\0';
  source += "/home/u/.codex";
  EXPECT_EQ(
      ProviderHomeAuthorityDigest("codex", home).value(),
      PyAuthority("provider-home", {{"home", Private("vantorel-provider-home-path-1", source)},
                                    {"revision", "provider-home-authority-v1"}}));
  // Qwen follows HOME alone; another host's variable changes nothing for it.
  EXPECT_EQ(ProviderHomeAuthorityDigest("qwen_code", home).value(),
            ProviderHomeAuthorityDigest("qwen_code", {{"HOME", "/home/u"}, {"CODEX_HOME", "/x"}})
                .value());
  // For a host without its own variable the home directory itself is hashed, so a different HOME
  // must give a different digest.
  EXPECT_NE(ProviderHomeAuthorityDigest("qwen_code", home).value(),
            ProviderHomeAuthorityDigest("qwen_code", {{"HOME", "/home/v"}}).value());
  // An empty HOME counts as unset, so USERPROFILE supplies the home directory.
  EXPECT_TRUE(ProviderHomeAuthorityDigest("gemini", {{"HOME", ""}, {"USERPROFILE", "/u"}}));

  // The unknown host comes with a usable home and the relative variables come with an absolute
  // HOME, so each case can fail only at the check whose message it expects.
  struct Case {
    std::string host;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"nobody", home, "acp: unsupported provider home"},
      {"codex", {}, "acp: process-owned home is unavailable"},
      {"codex", {{"HOME", "relative"}}, "acp: process-owned home is unavailable"},
      {"codex",
       {{"HOME", "/h"}, {"CODEX_HOME", "rel/codex"}},
       "acp: provider home must be absolute"},
      {"grok_build", {{"HOME", "/h"}, {"GROK_HOME", "g"}}, "acp: provider home must be absolute"},
  };
  for (const Case& c : cases) {
    errors::Result<std::string> got = ProviderHomeAuthorityDigest(c.host, c.env);
    ASSERT_FALSE(got.has_value()) << c.host;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(AuthorityDigest, OSPrincipalFollowsHostAndUser) {
  // Has neither a machine id nor a user namespace, as on a system without /etc/machine-id and
  // /proc, so the base digest goes through both fallbacks.
  OSPrincipal mac{"501", std::nullopt, "laptop", std::nullopt};
  const std::string base = OSPrincipalAuthorityDigest(mac).value();
  std::string ns = "native-userns";
  ns += '\0';
  ns += "laptop";
  // The machine member is hashed twice, first the host name under machine-hostname and then that
  // hex under machine. The namespace member joins the fallback text and the host name with a NUL.
  EXPECT_EQ(base,
            PyAuthority("os-principal",
                        {{"effective_uid", Private("uid", "501")},
                         {"machine", Private("machine", Private("machine-hostname", "laptop"))},
                         {"namespace", Private("namespace", ns)},
                         {"principal", Private("principal", "501")},
                         {"revision", "os-principal-authority-rev-1"}}));
  // Without a machine id the new host name changes both the machine and the namespace member.
  OSPrincipal renamed = mac;
  renamed.host_name = "desktop";
  EXPECT_NE(OSPrincipalAuthorityDigest(renamed).value(), base);
  // The user id feeds effective_uid and principal, each under its own label.
  OSPrincipal other = mac;
  other.user_id = "502";
  EXPECT_NE(OSPrincipalAuthorityDigest(other).value(), base);
  // An empty machine id counts as none.
  OSPrincipal blank = mac;
  // Trimming leaves nothing of this text, so the host name is used again and the digest equals the
  // base.
  blank.machine_id = " \n";
  EXPECT_EQ(OSPrincipalAuthorityDigest(blank).value(), base);
  // Reads the real machine, so it needs a host name to be set where the test runs. Reading twice
  // must give the same digest, since sessions are matched by it later.
  EXPECT_TRUE(CurrentOSPrincipalAuthorityDigest().has_value());
  EXPECT_EQ(CurrentOSPrincipalAuthorityDigest().value(),
            CurrentOSPrincipalAuthorityDigest().value());
}

TEST(AuthorityDigest, SameOnEveryThread) {
  const std::string want = WorkspaceAuthorityDigest("/w", "ws").value();
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized after, so each thread writes its own element
  // without a lock.
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] { got[i] = WorkspaceAuthorityDigest("/w", "ws").value(); });
  }
  // All threads are joined before the results are read, which also orders their writes before the
  // reads below.
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

TEST(EnvironmentMap, LaterEntryWinsUnderUpperCase) {
  // The first entry sets both Home and HOME to /a, then the second overwrites only HOME with /b.
  // The last two entries have an empty name and no "=", and must leave no trace.
  std::map<std::string, std::string> m = EnvironmentMap({"Home=/a", "HOME=/b", "=x", "noeq"});
  EXPECT_EQ(m["HOME"], "/b");
  EXPECT_EQ(m["Home"], "/a");
  // Both lookups above found existing keys, otherwise operator[] would have added them; two
  // entries in all shows that "=x" and "noeq" were skipped.
  EXPECT_EQ(m.size(), 2u);
  // In the opposite order the upper-cased copy of Home comes last and replaces /b.
  EXPECT_EQ(EnvironmentMap({"HOME=/b", "Home=/a"})["HOME"], "/a");
}

// Starts from one valid identity, compares its digest with Python's, then breaks one rule at a
// time. The schema version is left at its default, which the Python document has as 3.
TEST(RouteIdentity, DigestMatchesPythonAndRulesRefuse) {
  DurableRouteIdentity id;
  id.host = "codex";
  id.adapter_family = "codex-acp";
  id.adapter_version = "1.13.1";
  id.adapter_artifact_digest = std::string(64, 'a');
  id.provider_runtime_family = "codex-app-server";
  id.provider_runtime_version = "app-server-v1";
  id.provider_runtime_artifact_digest = std::string(64, 'a');
  id.workspace_authority_digest = std::string(64, '1');
  id.os_principal_authority_digest = std::string(64, '2');
  id.provider_home_authority_digest = std::string(64, '3');
  id.mcp_authority_digest = std::string(64, '4');
  id.launch_policy_revision = "codex-acp-launch-v4-direct-session-binding";
  id.auth_policy_revision = "codex-agent-auth-v1";
  // Given out of order on purpose: the Python document lists alpha before zeta, so the digest must
  // not depend on the order in which methods are supplied.
  id.auth_policy_allowlist = {"zeta", "alpha"};
  id.immutable_session_config.Set("model", canonical::Value("gpt-5:x@y+z"));
  // The Python document nests the flat fields under adapter, provider_runtime, authority and
  // policy. The escapes for <, > and & follow the canonical form, though none of these characters
  // occurs in this document.
  std::optional<std::string> py = platform::oracle::RunPython(R"(
import hashlib, json
doc = {"schema_version": 3, "host": "codex",
       "adapter": {"family": "codex-acp", "version": "1.13.1", "artifact_digest": "a"*64},
       "provider_runtime": {"family": "codex-app-server", "version": "app-server-v1",
                            "artifact_digest": "a"*64},
       "authority": {"workspace_digest": "1"*64, "os_principal_digest": "2"*64,
                     "provider_home_digest": "3"*64, "mcp_digest": "4"*64},
       "policy": {"launch_revision": "codex-acp-launch-v4-direct-session-binding",
                  "auth_revision": "codex-agent-auth-v1", "auth_allowlist": ["alpha", "zeta"]},
       "immutable_session_config": {"model": "gpt-5:x@y+z"}}
text = json.dumps(doc, sort_keys=True, separators=(",", ":"))
text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
print(hashlib.sha256(text.encode()).hexdigest())
)");
  // The value is dereferenced on the next line, so the test has to stop here if Python gave no
  // output.
  ASSERT_TRUE(py.has_value());
  EXPECT_EQ(id.Digest().value(), py->substr(0, 64));

  struct Case {
    // A plain function pointer is enough because the edits capture nothing.
    void (*edit)(DurableRouteIdentity&);
    std::string want;
  } cases[] = {
      {[](DurableRouteIdentity& r) { r.schema_version = 2; },
       "acp: durable route identity must use schema version 3"},
      {[](DurableRouteIdentity& r) { r.adapter_version = ""; },
       "acp: durable route contains an invalid semantic token"},
      {[](DurableRouteIdentity& r) { r.mcp_authority_digest = std::string(64, 'A'); },
       "acp: durable route contains an invalid authority digest"},
      {[](DurableRouteIdentity& r) { r.auth_policy_allowlist.assign(17, "m"); },
       "acp: durable route authentication allowlist is too large"},
      {[](DurableRouteIdentity& r) { r.auth_policy_allowlist = {"bad id"}; },
       "acp: durable route authentication method is invalid"},
      {[](DurableRouteIdentity& r) {
         // Each method is valid alone, so only the repeat can cause the refusal.
         r.auth_policy_allowlist = {"m", "m"};
       },
       "acp: durable route authentication method repeats"},
      {[](DurableRouteIdentity& r) {
         // The space makes the key invalid; the value plays no part in the refusal.
         r.immutable_session_config.Set("bad key", canonical::Value(1));
       },
       "acp: durable route immutable configuration key is invalid"},
  };
  for (const Case& c : cases) {
    // Each edit works on a fresh copy, so no case carries over the damage of an earlier one.
    DurableRouteIdentity bad = id;
    c.edit(bad);
    errors::Result<std::string> got = bad.Digest();
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace darovidiz::acp
