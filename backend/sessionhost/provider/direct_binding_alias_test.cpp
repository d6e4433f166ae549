/*
 * Drives the alias step through two tables of cases: lists and roles on the qualified route, and
 * routes edited so that they no longer qualify. The helpers build the common starting point, a
 * list whose first entry is the session's own descriptor and a route that qualifies, and a case
 * changes what it is about. On the qualified route the result is compared by size, names and
 * error; on the others the list must keep its size and last entry.
 */
#include "sessionhost/provider/direct_binding_alias.h"

#include <gtest/gtest.h>

#include <functional>

#include "acp/supervisor/supervisor_testing.h"
#include "sessionhost/fault.h"

namespace darovidiz::sessionhost::provider {
namespace {

using Role = host::SessionMCPRole;

acp::MCPServerStdio Session() {
  return acp::MCPServerStdio{
      "vantorel", "/usr/bin/true", {"mcp", "--workspace", "/w"}, {}, std::string(64, 'a')};
}
acp::MCPServerStdio Other(size_t i) {
  return acp::MCPServerStdio{
      "tool_" + std::to_string(i), "/usr/bin/true", {}, {}, std::string(64, 'b')};
}
// The session's descriptor comes on top of the count given: ListOf(30) has 31 entries, and a
// parent's alias makes it 32.
std::vector<acp::MCPServerStdio> ListOf(size_t others) {
  std::vector<acp::MCPServerStdio> list{Session()};
  for (size_t i = 0; i < others; ++i) list.push_back(Other(i));
  return list;
}
// The second test ends by asserting that this route qualifies, which the first test relies on.
acp::Route Qualified() {
  acp::Route route;
  route.provider = "codex";
  return acp::ReviewedCodexRoute(route, std::string(64, 'e'));
}

TEST(DirectBindingAliasTest, QualifiedRoute) {
  const std::string unvalidated =
      "session host: direct binding requires a validated session MCP descriptor";
  // An empty error marks a case that must be accepted; size is read only then, so refused cases
  // carry 0.
  struct Case {
    const char* name;
    std::vector<acp::MCPServerStdio> list;
    Role role;
    size_t size;        // of the result, when accepted
    std::string error;  // message, or the fault's code
  };
  // Starts from two entries and edits the first, so the refusal comes from the edit and not from a
  // missing or misplaced descriptor.
  auto with_first = [](std::function<void(acp::MCPServerStdio&)> edit) {
    std::vector<acp::MCPServerStdio> list = ListOf(1);
    edit(list[0]);
    return list;
  };
  std::vector<acp::MCPServerStdio> reserved = ListOf(1);
  reserved[1].name = "Vantorel_BINDING";
  // The size cases sit on both sides of the limit: 31 entries plus the alias make 32 and pass,
  // while a parent's 32 would become 33. A child gets no alias, so its refusal needs 33 entries.
  const std::vector<Case> cases = {
      {"parent with 31", ListOf(30), Role::kParent, 32, ""},
      {"parent with 32", ListOf(31), Role::kParent, 0, "mcp_configuration_unavailable"},
      {"child with 33", ListOf(32), Role::kChild, 0, "mcp_configuration_unavailable"},
      // The size is refused before the first entry is validated.
      {"33 with a first entry not the session's",
       [] {
         std::vector<acp::MCPServerStdio> list = ListOf(32);
         list[0] = Other(99);
         return list;
       }(),
       Role::kParent, 0, "mcp_configuration_unavailable"},
      {"parent with its descriptor only", ListOf(0), Role::kParent, 2, ""},
      {"role none", ListOf(0), Role::kNone, 0, unvalidated},
      {"role link bridge", ListOf(0), Role::kLinkBridge, 0, unvalidated},
      {"empty list", {}, Role::kParent, 0, unvalidated},
      {"first entry not the session's", {Other(0)}, Role::kParent, 0, unvalidated},
      {"first entry without authority",
       with_first([](acp::MCPServerStdio& d) { d.authority_digest = std::string(64, 'A'); }),
       Role::kParent, 0, unvalidated},
      {"child alone", ListOf(0), Role::kChild, 1, ""},
      {"child with an extra server", ListOf(1), Role::kChild, 0,
       "session host: child MCP descriptor cannot include additional servers"},
      {"alias name in another case", reserved, Role::kParent, 0,
       "session host: direct binding MCP name is reserved"},
      {"binding-only already",
       with_first([](acp::MCPServerStdio& d) { d.args.push_back("--binding-only"); }),
       Role::kParent, 0, "session host: session MCP descriptor already selects binding-only mode"},
      {"binding-only with a value",
       with_first([](acp::MCPServerStdio& d) { d.args.push_back("--binding-only="); }),
       Role::kParent, 0, "session host: direct binding MCP descriptor is invalid"},
  };
  for (const Case& c : cases) {
    auto out = AppendCodexDirectBindingAlias(c.list, c.role, Qualified());
    if (c.error.empty()) {
      // ASSERT leaves the whole test, so a refused result is never dereferenced, and the cases
      // after a failing one do not run.
      ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
      ASSERT_EQ(out->size(), c.size) << c.name;
      // The caller's entries must keep their order and places, with the alias only after them.
      for (size_t i = 0; i < c.list.size(); ++i)
        EXPECT_EQ((*out)[i].name, c.list[i].name) << c.name;
      // A child's accepted list has no alias, so these checks are for parents only.
      if (c.role == Role::kParent) {
        EXPECT_EQ(out->back().name, "vantorel_binding") << c.name;
        EXPECT_EQ(out->back().command, Session().command) << c.name;
        EXPECT_EQ(out->back().args.back(), "--binding-only") << c.name;
      }
      continue;
    }
    ASSERT_FALSE(out) << c.name;
    // A fault is compared by its code and a plain error by its message, which is why one error
    // column serves both.
    if (const Fault* f = AsFault(out.error())) {
      EXPECT_EQ(f->code, c.error) << c.name;
      EXPECT_EQ(f->status, 409) << c.name;
      EXPECT_EQ(f->detail,
                "Third-party MCP configuration is unavailable. Review MCP & Connections, then "
                "reconnect the selected harness session.")
          << c.name;
    } else {
      EXPECT_EQ(out.error().Message(), c.error) << c.name;
    }
  }
}

TEST(DirectBindingAliasTest, OtherRoutesPassTheListThrough) {
  struct Case {
    const char* name;
    std::function<void(acp::Route&)> edit;
  };
  const std::vector<Case> cases = {
      {"claude",
       [](acp::Route& r) {
         // The assignment replaces the whole route, so the provider has to be set after it.
         r = acp::ReviewedRoute(r, "claude_code", "claude-agent-acp", "0.70.0",
                                "claude-acp-0.70.0-addendum-v1");
         r.provider = "claude";
       }},
      {"codex 1.6.2",
       [](acp::Route& r) {
         r.identity->adapter_version = "1.6.2";
         r.launch.framework_prompt_transport = "codex-acp-1.6.2-addendum-v1";
       }},
      {"codex 1.13.1 under v3",
       [](acp::Route& r) {
         // Everything else still matches, so this case shows that the launch policy revision alone
         // disqualifies a route.
         r.identity->launch_policy_revision = "codex-acp-launch-v3-session-mcp-ready";
       }},
      {"artifacts differ",
       [](acp::Route& r) { r.identity->provider_runtime_artifact_digest = std::string(64, 'f'); }},
      {"no identity", [](acp::Route& r) { r.identity.reset(); }},
  };
  for (const Case& c : cases) {
    // The edits change the route in place, so each case needs a fresh one.
    acp::Route route = Qualified();
    c.edit(route);
    EXPECT_FALSE(CodexDirectBindingRoute(route)) << c.name;
    for (Role role : {Role::kNone, Role::kParent}) {
      // This list has 34 entries, and on the qualified route both its size and the role kNone
      // would be refused. Acceptance shows that neither is looked at on other routes.
      const std::vector<acp::MCPServerStdio> list = ListOf(33);
      auto out = AppendCodexDirectBindingAlias(list, role, route);
      ASSERT_TRUE(out) << c.name;
      ASSERT_EQ(out->size(), list.size()) << c.name;
      EXPECT_EQ(out->back().name, list.back().name) << c.name;
    }
  }
  // Without this check, a helper route that never qualified would let all the cases above pass for
  // the wrong reason.
  EXPECT_TRUE(CodexDirectBindingRoute(Qualified()));
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
