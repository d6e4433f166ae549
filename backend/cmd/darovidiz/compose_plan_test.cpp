#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/darovidiz/compose_plan.h"

namespace darovidiz::cmd {
namespace {

std::vector<std::string> Strings(const std::vector<std::string_view>& in) {
  return {in.begin(), in.end()};
}

// The plan's three orders are the daemon's own lists: the stores and servers open in the
// start-up's order; the normal close takes the session host, then the private, browser,
// question, MCP-configuration and computer-use bridges, then the databases journal, runtime
// store, Core, policy intents, workspace map, budget ledger, children, multi-agent policies,
// messages; a failed start releases the session host, the private bridge, the multi-agent
// stores, the session databases, the provider, the workspace map, the policy and Core stores,
// then the question, configuration, computer-use and browser bridges.
TEST(ComposePlan, ItsOrdersAreTheDaemonsLists) {
  EXPECT_EQ(Strings(StartupSteps()), (std::vector<std::string>{"registry",
                                                               "core",
                                                               "authority",
                                                               "registry_key",
                                                               "budget",
                                                               "intents",
                                                               "controller",
                                                               "provider",
                                                               "runtime",
                                                               "journal",
                                                               "workspace_map",
                                                               "multiagent_policy",
                                                               "child_reservations",
                                                               "messages",
                                                               "bridge",
                                                               "multi_agent",
                                                               "browser_bridge",
                                                               "computer_bridge",
                                                               "interaction_bridges",
                                                               "host",
                                                               "recovery"}));
  EXPECT_EQ(Strings(StartupOrder()),
            (std::vector<std::string>{"core", "budget_ledger", "policy_intents", "provider",
                                      "runtime_store", "journal", "workspace_map",
                                      "multiagent_policies", "child_reservations", "messages",
                                      "private_bridge", "browser_bridge", "computer_bridge",
                                      "question_bridge", "config_bridge", "session_host"}));
  EXPECT_EQ(
      Strings(CloseOrder()),
      (std::vector<std::string>{
          "session_host", "private_bridge", "browser_bridge", "question_bridge", "config_bridge",
          "computer_bridge", "journal", "runtime_store", "core", "policy_intents", "workspace_map",
          "budget_ledger", "child_reservations", "multiagent_policies", "messages"}));
  EXPECT_EQ(Strings(ReleaseOrder()),
            (std::vector<std::string>{"session_host", "private_bridge", "messages",
                                      "child_reservations", "multiagent_policies", "journal",
                                      "runtime_store", "provider", "workspace_map",
                                      "policy_intents", "budget_ledger", "core", "question_bridge",
                                      "config_bridge", "computer_bridge", "browser_bridge"}));
}

// Each part has one row, a place in the release, and a place in the normal close unless the
// session host closes it; the places of each order are 1, 2, ... with no gap or repeat.
TEST(ComposePlan, EveryPartHasItsPlaces) {
  std::set<std::string_view> parts;
  std::vector<int> release;
  std::map<CloseGroup, std::vector<int>> close;
  for (const ComposeStep& s : kComposePlan) {
    if (s.part.empty()) {
      EXPECT_EQ(s.group, CloseGroup::kNone) << s.step;
      EXPECT_EQ(s.close + s.release, 0) << s.step;
      continue;
    }
    EXPECT_TRUE(parts.insert(s.part).second) << s.part;
    EXPECT_GT(s.release, 0) << s.part;
    release.push_back(s.release);
    if (s.part == "provider") {
      EXPECT_EQ(s.group, CloseGroup::kNone);
    } else {
      EXPECT_NE(s.group, CloseGroup::kNone) << s.part;
      close[s.group].push_back(s.close);
    }
  }
  auto contiguous = [](std::vector<int> places) {
    std::sort(places.begin(), places.end());
    for (size_t i = 0; i < places.size(); ++i)
      if (places[i] != static_cast<int>(i) + 1) return false;
    return true;
  };
  EXPECT_TRUE(contiguous(release));
  for (const auto& [group, places] : close) EXPECT_TRUE(contiguous(places));
}

}  // namespace
}  // namespace darovidiz::cmd
