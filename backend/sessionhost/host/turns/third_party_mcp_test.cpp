// The user's external MCP servers after the private server of a full route: the checks of the
// list and of each server, and what a child session or a foreign session gets.
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/turns/prepare_internal.h"

namespace darovidiz::sessionhost::host {
namespace {

using testing::CodeOf;
using testing::DetailOf;

// Ignores the workspace, host and session it is asked for and returns the same list each time. The
// count shows whether AttachThirdPartyMCP refused or returned before it asked for the external
// servers, or only after.
class ListResolver : public ThirdPartyMCPResolver {
 public:
  Result<std::vector<acp::MCPServerStdio>> Servers(const sync::Context&, std::string_view,
                                                   std::string_view, std::string_view) override {
    ++calls;
    return servers;
  }
  std::vector<acp::MCPServerStdio> servers;
  int calls = 0;
};

// Builds a descriptor with an absolute command and a digest derived from the name, so a case fails
// only through what it changes afterwards. The name is moved last because the arguments and the
// digest still read it.
acp::MCPServerStdio Server(std::string name) {
  acp::MCPServerStdio d;
  d.command = "/usr/bin/env";
  d.args = {"serve", name};
  d.authority_digest = platform::crypto::SHA256Hex(name);
  d.name = std::move(name);
  return d;
}

// Users(2) gives "user-0" and "user-1": distinct names, all with the user- prefix that the "not a
// user- name" case shows to be required.
std::vector<acp::MCPServerStdio> Users(int n) {
  std::vector<acp::MCPServerStdio> out;
  for (int i = 0; i < n; ++i) out.push_back(Server("user-" + std::to_string(i)));
  return out;
}

// Fills in only the ids. A set parent id is what makes the receipt that of a child session.
core::SessionReceipt CoreOf(std::string session, std::string workspace, bool child = false) {
  core::SessionReceipt r;
  r.session.session.session_id = std::move(session);
  r.session.session.workspace_id = std::move(workspace);
  if (child) r.session.session.parent_session_id = "parent-1";
  return r;
}

// Every case calls with workspace "ws_1" and session "s1", so a receipt holding other ids stands
// for a foreign session. Each refusal has to give the same code, detail and 409 status, whatever
// its cause.
TEST(ThirdPartyMCP, AttachesOnlyWhatMayJoinThePrivateServer) {
  const std::string detail =
      "Third-party MCP configuration is unavailable. Review MCP & Connections, then reconnect "
      "the selected harness session.";
  struct Case {
    const char* name;
    std::vector<acp::MCPServerStdio> externals;
    core::SessionReceipt core;
    std::vector<acp::MCPServerStdio> list;
    // The private server counts too: 31 externals give 32, the largest list accepted here, while
    // 32 externals would make 33 and are refused.
    size_t want;  // servers in the result; 0 with a refusal
    bool refused;
    // 0 where the receipt alone settles the outcome, as for a child or a foreign session; 1 where
    // the external list had to be fetched first.
    int resolver_calls;
  };
  const std::vector<acp::MCPServerStdio> priv = {Server("vantorel")};
  std::vector<acp::MCPServerStdio> cased = {Server("user-a"), Server("USER-A")};
  // Keeps the lowercase user- prefix, so the pair "user-a" and "user-A" differs only in the case
  // of its last letter and the refusal comes from the duplicate, not from the prefix.
  cased[1].name = "user-A";
  const std::vector<Case> cases = {
      {"31 externals", Users(31), CoreOf("s1", "ws_1"), priv, 32, false, 1},
      {"32 externals", Users(32), CoreOf("s1", "ws_1"), priv, 0, true, 1},
      {"names equal by case", cased, CoreOf("s1", "ws_1"), priv, 0, true, 1},
      {"vantorel in other case",
       {Server("user-x"), Server("VANTOREL")},
       CoreOf("s1", "ws_1"),
       priv,
       0,
       true,
       1},
      {"reserved binding name",
       {Server("vantorel_binding")},
       CoreOf("s1", "ws_1"),
       priv,
       0,
       true,
       1},
      {"not a user- name", {Server("tools")}, CoreOf("s1", "ws_1"), priv, 0, true, 1},
      {"no private server", Users(1), CoreOf("s1", "ws_1"), {}, 0, true, 1},
      {"nothing configured", {}, CoreOf("s1", "ws_1"), priv, 1, false, 1},
      {"a child keeps its list", Users(2), CoreOf("s1", "ws_1", true), priv, 1, false, 0},
      {"another Core session", Users(1), CoreOf("s2", "ws_1"), priv, 0, true, 0},
      {"another workspace", Users(1), CoreOf("s1", "ws_2"), priv, 0, true, 0},
      {"an empty Core session refused even with nothing configured",
       {},
       CoreOf("", "ws_1"),
       priv,
       0,
       true,
       0},
  };
  for (const Case& c : cases) {
    // A new resolver for each case starts the call count at zero.
    ListResolver resolver;
    resolver.servers = c.externals;
    auto got =
        AttachThirdPartyMCP(sync::Background(), &resolver, "ws_1", "codex", "s1", c.core, c.list);
    // Checked ahead of the refusal branch, so the count is verified for both outcomes.
    EXPECT_EQ(resolver.calls, c.resolver_calls) << c.name;
    if (c.refused) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(CodeOf(got), "mcp_configuration_unavailable") << c.name;
      EXPECT_EQ(DetailOf(got), detail) << c.name;
      EXPECT_EQ(AsFault(got.error())->status, 409) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // Must be an ASSERT: the lines below index the list, and an empty one would be read out of
    // bounds.
    ASSERT_EQ(got->size(), c.want) << c.name;
    EXPECT_EQ((*got)[0].name, "vantorel") << c.name;
    // The private server holds index 0, so external i - 1 sits at index i in its configured order.
    // For the child case the size is 1 and the loop does not run, although two externals were
    // configured.
    for (size_t i = 1; i < got->size(); ++i) EXPECT_EQ((*got)[i].name, c.externals[i - 1].name);
  }
  // Without a resolver the list is left as it is.
  auto none =
      AttachThirdPartyMCP(sync::Background(), nullptr, "ws_1", "codex", "s1", CoreOf("s9", ""), {});
  // The receipt names session "s9" with no workspace, and the list has no private server. With a
  // resolver such input is refused, so success here shows that those checks are skipped without
  // one.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Whether a turn's final list carries the computer bridge or the question bridge: the live turn
// is marked so only by one valid server that says so in the exact words.
TEST(TurnMCPBridges, TheFinalListCarriesABridgeOnlyInItsExactWords) {
  // Starts from a valid descriptor and replaces its arguments rather than adding to them, so the
  // list under test holds exactly the words a case gives.
  auto with = [](std::string name, std::vector<std::string> args,
                 std::vector<acp::MCPEnvironmentVariable> env = {}) {
    acp::MCPServerStdio d = Server(std::move(name));
    d.args = std::move(args);
    d.env = std::move(env);
    return d;
  };
  const acp::MCPEnvironmentVariable capability{"VANTOREL_QUESTION_CAPABILITY", "cap"};
  // Each flag is followed by its value as a separate argument. The cases below drop or empty the
  // host value to show that the flag alone is not enough.
  const std::vector<std::string> question = {"--question-bridge", "http://127.0.0.1:9/q",
                                             "--question-host", "codex"};
  acp::MCPServerStdio undigested = with("vantorel_computer", {"mcp"});
  undigested.authority_digest.clear();
  // Differs from the accepted computer-only broker only in its command, which is no longer an
  // absolute path.
  acp::MCPServerStdio relative = with("vantorel_computer", {"mcp"});
  relative.command = "env";
  struct Case {
    const char* name;
    std::vector<acp::MCPServerStdio> list;
    bool computer;
    bool question;
  };
  // The question bridge needs its flags and a non-empty capability on the same server; splitting
  // them over two servers does not add up to one. A flag joined to its value, as in
  // "--computer-bridge=x", is a different argument and does not match.
  const Case cases[] = {
      {"a computer-only broker", {with("vantorel_computer", {"mcp"})}, true, false},
      {"the private server with the computer bridge",
       {with("vantorel", {"mcp", "--computer-bridge", "http://127.0.0.1:9/c"})},
       true,
       false},
      {"the private server without it", {with("vantorel", {"mcp"})}, false, false},
      {"the bridge flag with its value joined",
       {with("vantorel", {"mcp", "--computer-bridge=x"})},
       false,
       false},
      {"another server with the bridge flag",
       {with("user-a", {"--computer-bridge", "x"})},
       false,
       false},
      {"a broker named in other letters", {with("Vantorel_computer", {"mcp"})}, false, false},
      {"a broker without its authority digest", {undigested}, false, false},
      {"a broker that does not validate", {relative}, false, false},
      {"bridge, host and capability on one server",
       {with("vantorel", question, {capability})},
       false,
       true},
      {"the host flag given last",
       {with("vantorel", {"--question-bridge", "http://127.0.0.1:9/q", "--question-host"},
             {capability})},
       false,
       false},
      {"an empty host",
       {with("vantorel", {"--question-bridge", "b", "--question-host", ""}, {capability})},
       false,
       false},
      {"an empty capability",
       {with("vantorel", question, {{"VANTOREL_QUESTION_CAPABILITY", ""}})},
       false,
       false},
      {"the capability in lower case",
       {with("vantorel", question, {{"vantorel_question_capability", "cap"}})},
       false,
       false},
      {"bridge and capability on two servers",
       {with("vantorel", question), with("vantorel_interaction", {"mcp"}, {capability})},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SuppliedComputerDescriptor(c.list), c.computer);
    // Both checks run on every list, so a case also shows that one kind of bridge is not taken for
    // the other.
    EXPECT_EQ(SuppliedQuestionDescriptor(c.list), c.question);
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
