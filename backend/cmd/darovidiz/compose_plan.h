// The plan of the composition, declared once: the steps of the start-up in their order, each
// with the part it opens and how that part closes. The start-up order, the normal close order
// and the order in which a failed start releases what it opened are all read from this table.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace darovidiz::cmd {

// How a part closes in the normal close: the session host first, then the bridge servers, then
// the databases. The provider has no place of its own there: the session host closes it.
enum class CloseGroup { kNone, kSessionHost, kServer, kDatabase };

struct ComposeStep {
  // The step's name (a test fails the step by it).
  std::string_view step;
  // The part the step opens that has something to close, by name; empty when none.
  std::string_view part;
  // What the step opens or builds.
  std::string_view opens;
  CloseGroup group = CloseGroup::kNone;
  // The part's place within its group in the normal close (1 first); 0 when it has none.
  int close = 0;
  // The part's place in the release of a failed start (1 first); 0 when it has none.
  int release = 0;
};

inline constexpr std::string_view kSessionHostPart = "session_host";

// The start-up, in order. The Core store opens and closes again inside the first steps when one
// of them fails, so "core" is a part only once the Core service is built.
// A step that opens two parts has a row for each.
inline constexpr std::array<ComposeStep, 22> kComposePlan = {{
    {"registry", "", "the external MCP registry (mcp-servers.json)"},
    {"core", "core", "the Core database (vantorel.db) and its service", CloseGroup::kDatabase, 3,
     12},
    {"authority", "", "the runtime guard authority (runtime-policy-authority.key)"},
    {"registry_key", "", "the registry's secret key, derived from the authority"},
    {"budget", "budget_ledger", "the budget ledger (budget.db)", CloseGroup::kDatabase, 6, 11},
    {"intents", "policy_intents", "the policy intent store (policy-intents.db)",
     CloseGroup::kDatabase, 4, 10},
    {"controller", "", "the runtime policy controller"},
    {"provider", "provider", "the provider runtime and the ACP supervisor", CloseGroup::kNone, 0,
     8},
    {"runtime", "runtime_store",
     "the session host's runtime store (session-runtime.db) with the predecessor's import",
     CloseGroup::kDatabase, 2, 7},
    {"journal", "journal", "the session journal (session-journal.db) with the predecessor's import",
     CloseGroup::kDatabase, 1, 6},
    {"workspace_map", "workspace_map", "the workspace map (workspace-map.sqlite3)",
     CloseGroup::kDatabase, 5, 9},
    {"multiagent_policy", "multiagent_policies",
     "the multi-agent policy store (multiagent-policy.sqlite3)", CloseGroup::kDatabase, 8, 5},
    {"child_reservations", "child_reservations", "the child reservation store (children.sqlite3)",
     CloseGroup::kDatabase, 7, 4},
    {"messages", "messages", "the message store (messages.sqlite3)", CloseGroup::kDatabase, 9, 3},
    {"bridge", "private_bridge", "the private multi-agent bridge and its descriptor factory",
     CloseGroup::kServer, 1, 2},
    {"multi_agent", "", "the public projections and the multi-agent service"},
    {"browser_bridge", "browser_bridge", "the browser bridge (with the desktop browser)",
     CloseGroup::kServer, 2, 16},
    {"computer_bridge", "computer_bridge", "the computer-use bridge (with the desktop computer)",
     CloseGroup::kServer, 5, 15},
    {"interaction_bridges", "question_bridge",
     "the question bridge (with the desktop interactions)", CloseGroup::kServer, 3, 13},
    {"interaction_bridges", "config_bridge",
     "the MCP-configuration bridge (with the desktop interactions)", CloseGroup::kServer, 4, 14},
    {"host", kSessionHostPart, "the session host, wired to all of the above",
     CloseGroup::kSessionHost, 1, 1},
    {"recovery", "", "the session host's recovery of what an earlier run left"},
}};

// The steps in their order, each once.
std::vector<std::string_view> StartupSteps();
// The parts in the order their steps open them.
std::vector<std::string_view> StartupOrder();
// The normal close: the session host, then the servers, then the databases, each group in its
// own order.
std::vector<std::string_view> CloseOrder(CloseGroup group);
std::vector<std::string_view> CloseOrder();
// The release of a failed start.
std::vector<std::string_view> ReleaseOrder();

}  // namespace darovidiz::cmd
