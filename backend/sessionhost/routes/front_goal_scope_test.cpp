/*
 * Feeds raw query strings to the parser from one table and checks either the parsed fields or the
 * invalid request error. No host or lease is involved.
 */
#include <gtest/gtest.h>

#include "sessionhost/host_errors.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {
namespace {

TEST(FrontGoalScopeQuery, MembersAndGenerations) {
  // For a refused query only the error is checked, so generation and start carry no meaning in
  // those rows.
  struct Case {
    const char* query;
    bool ok;
    int64_t generation;
    bool start;
  };
  // "%2B1" is decoded to "+1" before the number is read, and "007" is plain decimal 7. Repeated
  // names are refused even when both values are equal.
  const Case cases[] = {
      {"goal_id=g-1&generation=1", true, 1, false},
      {"generation=2&goal_id=g-1", true, 2, false},
      {"goal_id=g-1&generation=%2B1", true, 1, false},
      {"goal_id=g-1&generation=007", true, 7, false},
      {"goal_id=g-1&generation=0&intent=explicit_start", true, 0, true},
      {"goal_id=g-1&generation=0", false, 0, false},
      {"goal_id=g-1&generation=-1&intent=explicit_start", false, 0, false},
      {"goal_id=g-1&generation=1.5", false, 0, false},
      {"goal_id=g-1&generation=1e3", false, 0, false},
      {"goal_id=g-1&generation=", false, 0, false},
      {"goal_id=g-1&generation=1&intent=explicit_start&intent=explicit_start", false, 0, false},
      {"goal_id=g-1&generation=1&intent=other", false, 0, false},
      {"goal_id=g-1&generation=1&extra=1", false, 0, false},
      {"goal_id=g-1&generation=1&intent=explicit_start&extra=1", false, 0, false},
      {"goal_id=g-1&goal_id=g-2&generation=1", false, 0, false},
      {"goal_id=g-1&generation=1&generation=2", false, 0, false},
      {"goal_id=bad%20id&generation=1", false, 0, false},
      {"generation=1", false, 0, false},
      {"", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto q = ParseFrontGoalScopeQuery(c.query);
    // Stops the test at the first mismatch, because the lines below read the value or the error
    // depending on this result.
    ASSERT_EQ(q.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(q.error(), kErrInvalidRequest));
      continue;
    }
    // Each accepted row uses this same goal, so the table needs no column for it.
    EXPECT_EQ(q->goal_id, "g-1");
    EXPECT_EQ(q->generation, c.generation);
    EXPECT_EQ(q->explicit_start, c.start);
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::routes
