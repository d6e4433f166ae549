/*
 * Pins down which Codex routes qualify for computer use, how the computer descriptors sent to a
 * session are digested, and which refresh receipts count as applied. The helpers build one passing
 * route and two kinds of stdio server descriptor, and the tests then change single parts of them
 * to see what flips the answer. The supplied digest is checked against an independent Python
 * calculation, so a change in the serialized form shows up even if the C++ side stays consistent
 * with itself. The tests share no mutable state and can run in any order.
 */
#include "acp/route/computer_route.h"

#include <gtest/gtest.h>

#include <functional>

#include "acp/route/computer_binding_alias.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::acp {
namespace {

// The passing baseline the other tests start from. Both artifact digests get the same value
// through one chained assignment, and the "two artifacts" case depends on that: it changes only
// the runtime digest to 'd' and expects a refusal. The identity's schema_version is left at its
// default, which therefore has to be a qualifying one.
Route QualifiedRoute() {
  Route r;
  r.provider = "codex";
  r.launch.argv = {"/opt/codex"};
  r.launch.framework_prompt_transport = "codex-acp-1.13.1-addendum-v1";
  DurableRouteIdentity id;
  id.host = "codex";
  id.adapter_family = "codex-acp";
  id.adapter_version = "1.13.1";
  id.adapter_artifact_digest = id.provider_runtime_artifact_digest = std::string(64, 'c');
  id.provider_runtime_family = "codex-app-server";
  id.provider_runtime_version = "app-server-v1";
  id.workspace_authority_digest = id.os_principal_authority_digest =
      id.provider_home_authority_digest = id.mcp_authority_digest = std::string(64, '2');
  id.launch_policy_revision = "codex-acp-launch-v4-direct-session-binding";
  id.auth_policy_revision = "codex-agent-auth-v1";
  r.identity = id;
  return r;
}

TEST(CodexComputerRoute, OnlyTheReviewedDirectBindingRouteQualifies) {
  const struct {
    const char* name;
    std::function<void(Route&)> change;
    bool qualified;
  } cases[] = {
      {"the reviewed route", [](Route&) {}, true},
      {"another provider", [](Route& r) { r.provider = "opencode"; }, false},
      {"no identity", [](Route& r) { r.identity.reset(); }, false},
      {"schema 2", [](Route& r) { r.identity->schema_version = 2; }, false},
      {"another host", [](Route& r) { r.identity->host = "claude_code"; }, false},
      {"another adapter version", [](Route& r) { r.identity->adapter_version = "1.13.2"; }, false},
      {"another runtime family",
       [](Route& r) { r.identity->provider_runtime_family = "codex-cli"; }, false},
      {"another runtime version",
       [](Route& r) { r.identity->provider_runtime_version = "app-server-v2"; }, false},
      {"two artifacts",
       [](Route& r) { r.identity->provider_runtime_artifact_digest = std::string(64, 'd'); },
       false},
      {"the session-MCP launch revision",
       [](Route& r) {
         r.identity->launch_policy_revision = "codex-acp-launch-v3-session-mcp-ready";
       },
       false},
      {"another auth revision", [](Route& r) { r.identity->auth_policy_revision = "auth-v2"; },
       false},
      {"another transport", [](Route& r) { r.launch.framework_prompt_transport.clear(); }, false},
  };
  // Each case edits a fresh route, so a change cannot leak into the next row. Since the unchanged
  // first row must pass, a false in a later row can be put down to its single edit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route r = QualifiedRoute();
    c.change(r);
    EXPECT_EQ(CodexComputerRouteQualified(r), c.qualified);
  }
}

// Only the environment value depends on the argument; the authority digest stays 64 times 'a'. Two
// sessions with different capabilities thus differ in nothing but that value, which the digest
// comparisons below rely on.
MCPServerStdio Session(std::string capability) {
  return MCPServerStdio{
      "vantorel",
      "/usr/bin/env",
      {"mcp", "--computer-bridge", "http://127.0.0.1:4100", "--computer-host", "codex"},
      {{"VANTOREL_COMPUTER_CAPABILITY", std::move(capability)}},
      std::string(64, 'a')};
}

MCPServerStdio User(std::string name) {
  return MCPServerStdio{
      std::move(name), "/usr/bin/env", {"node", "x.mjs"}, {}, std::string(64, 'b')};
}

TEST(ComputerSuppliedDigest, TheComputerDescriptorsAsSent) {
  const Route route = QualifiedRoute();
  // Nothing that reaches the computer bridge: no digest.
  MCPServerStdio plain = Session("cap-1");
  // The name stays "vantorel" while the bridge arguments and the capability go, so this shows that
  // the name alone does not make a computer descriptor. The "vantorel_computer" descriptor below
  // is the opposite case: it counts with no arguments and no environment.
  plain.args = {"mcp"};
  plain.env.clear();
  EXPECT_EQ(ComputerSuppliedDigest({plain, User("user-a")}, route).value(), "");
  EXPECT_FALSE(ComputerSupplyingDescriptor(plain));
  EXPECT_TRUE(ComputerSupplyingDescriptor(Session("cap-1")));
  EXPECT_TRUE(
      ComputerSupplyingDescriptor(MCPServerStdio{"vantorel_computer", "/usr/bin/env", {}, {}, ""}));

  // The user server is passed in too but is absent from the Python document, so equality also
  // proves that unrelated servers are left out of the hash.
  const std::string first =
      ComputerSuppliedDigest({Session("cap-1"), User("user-a")}, route).value();
  // The oracle: SHA-256 of the compact, key-sorted document of the schema and the sent records.
  std::optional<std::string> py = platform::oracle::RunPython(R"(
import hashlib, json
doc = {"schema": "vantorel.acp.computer-supplied.v1",
       "descriptor": [{"name": "vantorel", "command": "/usr/bin/env",
                       "args": ["mcp", "--computer-bridge", "http://127.0.0.1:4100",
                                "--computer-host", "codex"],
                       "env": [{"name": "VANTOREL_COMPUTER_CAPABILITY", "value": "cap-1"}]}]}
print(hashlib.sha256(json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()).hexdigest())
)");
  ASSERT_TRUE(py.has_value());
  // Python's print ends the line with a newline; the first 64 characters are the hex digest alone.
  EXPECT_EQ(first, py->substr(0, 64));
  // Reordered servers: the same digest; a new capability: another one, though the payload
  // digest (of authority digests) stays the same.
  EXPECT_EQ(ComputerSuppliedDigest({User("user-a"), Session("cap-1")}, route).value(), first);
  EXPECT_NE(ComputerSuppliedDigest({Session("cap-2"), User("user-a")}, route).value(), first);
  EXPECT_EQ(MCPServerPayloadForRoute({Session("cap-1")}, route)->digest,
            MCPServerPayloadForRoute({Session("cap-2")}, route)->digest);
  // A broken computer descriptor is the payload builder's error.
  MCPServerStdio broken = Session("cap-1");
  // Three characters cannot be a hex SHA-256, so the call has to return an error rather than the
  // empty digest that stands for "no computer descriptor".
  broken.authority_digest = "xyz";
  EXPECT_FALSE(ComputerSuppliedDigest({broken}, route).has_value());
}

TEST(ComputerRefresh, TheAddendumAndItsReceipt) {
  EXPECT_EQ(canonical::Value(ComputerRefreshCapability()).AsObject().size(), 2u);
  const std::string ok =
      R"({"_meta":{"vantorelMcpRefresh":{"schemaVersion":1,"transport":"vantorel-codex-mcp-refresh-v1","sessionId":"s-1","applied":true}}})";
  EXPECT_TRUE(ComputerRefreshReceipt(ok, "s-1"));
  EXPECT_FALSE(ComputerRefreshReceipt(ok, "s-2"));
  // Each text departs from the accepted receipt in one respect: "applied" as a string instead of a
  // boolean, an extra member, another schema, another transport, applied false, then no refresh
  // record and no "_meta" at all. The extra member shows that the record is matched exactly, not
  // just searched for known keys.
  for (
      const std::string bad : {
          R"({"_meta":{"vantorelMcpRefresh":{"schemaVersion":1,"transport":"vantorel-codex-mcp-refresh-v1","sessionId":"s-1","applied":"true"}}})",
          R"({"_meta":{"vantorelMcpRefresh":{"schemaVersion":1,"transport":"vantorel-codex-mcp-refresh-v1","sessionId":"s-1","applied":true,"x":1}}})",
          R"({"_meta":{"vantorelMcpRefresh":{"schemaVersion":2,"transport":"vantorel-codex-mcp-refresh-v1","sessionId":"s-1","applied":true}}})",
          R"({"_meta":{"vantorelMcpRefresh":{"schemaVersion":1,"transport":"other","sessionId":"s-1","applied":true}}})",
          R"({"_meta":{"vantorelMcpRefresh":{"schemaVersion":1,"transport":"vantorel-codex-mcp-refresh-v1","sessionId":"s-1","applied":false}}})",
          R"({"_meta":{}})",
          R"({})",
      }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ComputerRefreshReceipt(bad, "s-1"));
  }
}

}  // namespace
}  // namespace darovidiz::acp
