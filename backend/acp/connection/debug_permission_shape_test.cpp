/*
 * Runs DebugPermissionShape over a table of requests and compares every counter with the expected
 * number. The rows go from the recognised wrapper through single deviations to input that is
 * refused early, so each envelope code from 1 to 4 occurs.
 */
#include "acp/connection/debug_permission_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace darovidiz::acp {
namespace {

TEST(DebugPermissionShape, Counters) {
  struct Case {
    std::string name, params;
    std::vector<int64_t> want;  // envelope, raw type, discriminator, name, input, wrapper
  };
  // Zeros mark counters that an early return never reached. The last row is 65537 spaces, one byte
  // over the limit; its envelope is 3 and not 2, which shows that the size is tested before the
  // JSON.
  const std::vector<Case> cases = {
      {"the recognised wrapper",
       R"({"toolCall":{"rawInput":{"variant":"UseTool","tool_name":"x","tool_input":{}}}})",
       {1, 3, 3, 2, 2, 1}},
      {"MCPTool",
       R"({"toolCall":{"rawInput":{"variant":"MCPTool","tool_name":"x","tool_input":{}}}})",
       {1, 3, 4, 2, 2, 1}},
      {"a fourth member",
       R"({"toolCall":{"rawInput":{"variant":"UseTool","tool_name":"x","tool_input":{},"y":1}}})",
       {1, 3, 3, 2, 2, 2}},
      {"tool_input a string",
       R"({"toolCall":{"rawInput":{"variant":"UseTool","tool_name":"x","tool_input":"s"}}})",
       {1, 3, 3, 2, 3, 2}},
      {"another variant", R"({"toolCall":{"rawInput":{"variant":"Other"}}})", {1, 3, 5, 1, 1, 2}},
      {"a variant that is no string",
       R"({"toolCall":{"rawInput":{"variant":3}}})",
       {1, 3, 2, 1, 1, 2}},
      {"no variant", R"({"toolCall":{"rawInput":{}}})", {1, 3, 1, 1, 1, 2}},
      {"rawInput a string", R"({"toolCall":{"rawInput":"x"}})", {1, 5, 0, 0, 0, 2}},
      {"rawInput null", R"({"toolCall":{"rawInput":null}})", {1, 2, 0, 0, 0, 2}},
      {"rawInput a number", R"({"toolCall":{"rawInput":12}})", {1, 6, 0, 0, 0, 2}},
      {"rawInput a boolean", R"({"toolCall":{"rawInput":true}})", {1, 7, 0, 0, 0, 2}},
      {"no rawInput", R"({"toolCall":{}})", {1, 1, 0, 0, 0, 0}},
      {"params an array", R"([1])", {4, 0, 0, 0, 0, 0}},
      {"no toolCall", R"({"x":1})", {4, 0, 0, 0, 0, 0}},
      {"toolCall a string", R"({"toolCall":"x"})", {4, 0, 0, 0, 0, 0}},
      {"a repeated member", R"({"toolCall":{},"toolCall":{}})", {2, 0, 0, 0, 0, 0}},
      {"a repeated member of rawInput",
       R"({"toolCall":{"rawInput":{"a":1,"a":2}}})",
       {2, 0, 0, 0, 0, 0}},
      {"not JSON", R"({"toolCall":)", {2, 0, 0, 0, 0, 0}},
      {"too long", std::string(65537, ' '), {3, 0, 0, 0, 0, 0}},
  };
  // The order must match that of the want vectors, as the two are paired by index.
  const char* names[] = {"permission_envelope",      "permission_raw_type",
                         "permission_discriminator", "permission_name_state",
                         "permission_input_state",   "permission_wrapper"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int64_t> got = DebugPermissionShape(c.params);
    // Has to come before the lookups below, because operator[] inserts a 0 for a missing name, and
    // a lost counter would then pass wherever 0 is expected.
    EXPECT_EQ(got.size(), 7u);
    EXPECT_EQ(got["permission_shape_v"], 1);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(got[names[i]], c.want[i]) << names[i];
  }
}

}  // namespace
}  // namespace darovidiz::acp
