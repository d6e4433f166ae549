/*
 * Checks how the query types turn a caller's limit and status filter into the values a read works
 * with, including defaults and caps.
 */
#include "core/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace darovidiz::core {
namespace {

TEST(Commands, ListLimits) {
  // One row feeds the same limit to four query types. Goals and history pass a positive limit
  // through unchanged, the timeline stops at 2000 and records stop at 500, so 5000 gives 5000,
  // 5000, 2000 and 500. Zero and negative limits share the defaults except for records, where 0
  // gives 50 but -1 gives 0.
  struct Case {
    int64_t limit;
    int64_t goals;
    std::optional<int64_t> history;  // none: every event
    int64_t timeline;
    int64_t records;  // memories and conflicts
  } cases[] = {
      {0, 100, std::nullopt, 500, 50},
      {-1, 100, std::nullopt, 500, 0},
      {-1000, 100, std::nullopt, 500, 0},
      {1, 1, 1, 1, 1},
      {7, 7, 7, 7, 7},
      {500, 500, 500, 500, 500},
      {501, 501, 501, 501, 500},
      {1000, 1000, 1000, 1000, 500},
      {2000, 2000, 2000, 2000, 500},
      {5000, 5000, 5000, 2000, 500},
      {INT64_MAX, INT64_MAX, INT64_MAX, 2000, 500},
  };
  for (const Case& c : cases) {
    // Names the failing limit, since all rows share the same expectation lines.
    SCOPED_TRACE(c.limit);
    GoalListQuery goals;
    goals.limit = c.limit;
    EXPECT_EQ(goals.EffectiveLimit(), c.goals);
    HistoryQuery h;
    h.goal_id = "g1";
    h.after_version = 3;
    h.limit = c.limit;
    EXPECT_EQ(h.HistoryLimit(), c.history);
    EXPECT_EQ(h.TimelineLimit(), c.timeline);
    MemoryQuery memories;
    memories.limit = c.limit;
    EXPECT_EQ(memories.EffectiveLimit(), c.records);
    ConflictQuery conflicts;
    conflicts.limit = c.limit;
    EXPECT_EQ(conflicts.EffectiveLimit(), c.records);
  }
}

TEST(Commands, MemoryQueryStatuses) {
  // A given list replaces the default instead of adding to it, and keeps its order.
  EXPECT_EQ(MemoryQuery{}.EffectiveStatuses(), std::vector<std::string>{"active"});
  const std::vector<std::string> asked = {"superseded", "disputed"};
  MemoryQuery q;
  q.statuses = asked;
  EXPECT_EQ(q.EffectiveStatuses(), asked);
}

}  // namespace
}  // namespace darovidiz::core
