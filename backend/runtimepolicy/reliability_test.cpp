/*
 * Pins the accepted range of the ceilings and the way a budget lowers them. The first test edits
 * one ceiling at a time from the defaults and validates the result, and the second merges budgets
 * into the defaults and compares fields.
 */
#include "runtimepolicy/reliability.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace darovidiz::runtimepolicy {
namespace {

TEST(ReliabilityTest, BoundsAtBothEdges) {
  using R = ReliabilityCeilings;
  struct Case {
    const char* name;
    std::function<void(R&)> edit;
    bool valid;
  };
  // Rows that pair an accepted edge with the next value up fix the bound exactly: depth 8 passes
  // and 9 fails, a week of 604800 seconds passes and 604801 fails.
  const std::vector<Case> cases = {
      {"defaults", [](R&) {}, true},
      {"tokens 2e9", [](R& r) { r.max_session_tokens = 2'000'000'000; }, true},
      {"tokens 2e9 + 1", [](R& r) { r.max_session_tokens = 2'000'000'001; }, false},
      {"tokens 0", [](R& r) { r.max_session_tokens = 0; }, false},
      {"wall a week", [](R& r) { r.max_wall_seconds = 604'800; }, true},
      {"wall a week and a second", [](R& r) { r.max_wall_seconds = 604'801; }, false},
      {"continuations 1e6", [](R& r) { r.max_continuations = 1'000'000; }, true},
      {"continuations 1e6 + 1", [](R& r) { r.max_continuations = 1'000'001; }, false},
      {"children 1", [](R& r) { r.max_children = 1; }, true},
      {"children 17", [](R& r) { r.max_children = 17; }, false},
      {"depth 8", [](R& r) { r.max_depth = 8; }, true},
      {"depth 9", [](R& r) { r.max_depth = 9; }, false},
      {"concurrency 16", [](R& r) { r.max_concurrency = 16; }, true},
      {"concurrency -1", [](R& r) { r.max_concurrency = -1; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so that a refusal can come from the edited ceiling alone.
    R r = kDefaultReliabilityCeilings;
    c.edit(r);
    Status s = r.Validate();
    EXPECT_EQ(bool(s), c.valid) << c.name;
    if (!s) {
      EXPECT_TRUE(errors::Is(s.error(), kErrReliabilityCeilingsInvalid)) << c.name;
    }
  }
  // Zero lies below the minimum of 1, so a default-constructed set is refused, yet AllZero still
  // recognises it.
  EXPECT_FALSE(ReliabilityCeilings{}.Validate());
  EXPECT_TRUE(ReliabilityCeilings{}.AllZero());
  EXPECT_FALSE(kDefaultReliabilityCeilings.AllZero());
}

TEST(ReliabilityTest, EffectiveLowersOnlyToSmallerCaps) {
  BudgetPolicy deep;
  deep.max_depth = 8;
  // The default depth of 2 is already below the cap of 8, and a cap never raises a ceiling.
  EXPECT_EQ(kDefaultReliabilityCeilings.Effective(deep).max_depth, 2);
  BudgetPolicy shallow;
  shallow.max_depth = 1;
  shallow.max_wall_seconds = 60;
  shallow.max_api_cost_micro_usd = 1;  // no ceiling of its own
  const ReliabilityCeilings e = kDefaultReliabilityCeilings.Effective(shallow);
  EXPECT_EQ(e.max_depth, 1);
  EXPECT_EQ(e.max_wall_seconds, 60);
  EXPECT_EQ(e.max_session_tokens, 2'000'000'000);
  EXPECT_EQ(e.max_children, 4);
  // A budget with no caps present leaves the defaults untouched.
  EXPECT_EQ(kDefaultReliabilityCeilings.Effective(BudgetPolicy{}), kDefaultReliabilityCeilings);
}

}  // namespace
}  // namespace darovidiz::runtimepolicy
