/*
 * Pins down the order of refusals in the import functions: a bad limit or id is reported as such,
 * and a good one still meets the route refusal. A single route, naming an executable that must not
 * run, serves for each call.
 */
#include "acp/readers/opencode_import.h"

#include <gtest/gtest.h>

namespace darovidiz::acp {
namespace {

// A route whose executable would fail loudly if anything ran it.
Route Unrunnable() {
  Route r;
  r.provider = "opencode";
  r.launch.argv = {"/nonexistent/opencode-must-not-run"};
  r.launch.dir = "/work/project";
  return r;
}

TEST(OpenCodeImportTest, EveryListingAndReadIsRefusedAfterItsArgumentChecks) {
  const Route route = Unrunnable();
  const sync::Context ctx;
  // The limits sit on both sides of the accepted range: 0 and 101 give the bounds message, while 1
  // and 100 get past that check to the route refusal.
  struct Case {
    int limit;
    const char* cursor;
    const char* want;
  } lists[] = {
      {0, "", "acp: OpenCode import limit out of bounds"},
      {101, "", "acp: OpenCode import limit out of bounds"},
      {1, "", "acp: OpenCode import route is not qualified"},
      {100, "c1", "acp: OpenCode import route is not qualified"},
  };
  for (const Case& c : lists) {
    auto listed = ListOpenCodeImportSessions(ctx, c.limit, c.cursor, route);
    ASSERT_FALSE(listed) << c.limit;
    EXPECT_EQ(listed.error().Message(), c.want) << c.limit;
  }
  // The bad ids lack the prefix, stop right after it, or hold a slash; "ses_1" is the one that
  // reaches the route check.
  struct Read {
    const char* id;
    const char* want;
  } reads[] = {
      {"abc", "acp: invalid OpenCode history identity"},
      {"ses", "acp: invalid OpenCode history identity"},
      {"ses_1/2", "acp: invalid OpenCode history identity"},
      {"ses_1", "acp: OpenCode import route is not qualified"},
  };
  for (const Read& r : reads) {
    auto read = ReadOpenCodeImportSession(ctx, r.id, route);
    ASSERT_FALSE(read) << r.id;
    EXPECT_EQ(read.error().Message(), r.want) << r.id;
  }
  EXPECT_EQ(OpenCodeImportDigest(route), "");
}

}  // namespace
}  // namespace darovidiz::acp
