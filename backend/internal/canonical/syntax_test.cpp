#include <gtest/gtest.h>

#include <string>

#include "internal/canonical/canonical.h"

namespace darovidiz::canonical {
namespace {

TEST(IsJSONTextTest, SyntaxOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"{}", true},
      {" [1, -0, 0.5, 1e10, -2E-3, 1.0e+2] ", true},
      {R"({"a":{"b":[true,false,null,"x\"\\\/\b\f\n\r\tA\u00e9"]}})", true},
      {R"({"a":1,"a":2})", true},                                  // duplicate keys are syntax
      {"[1e400, -1e-400, 123456789012345678901234567890]", true},  // any magnitude
      {"\"\xff\xfe\"", true},                                      // bytes above 0x20 pass
      {"42", true},
      {"\"s\"", true},
      {"", false},
      {"   ", false},
      {"{} {}", false},
      {"{", false},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"{a:1}", false},
      {"{'a':1}", false},
      {"01", false},
      {"[01]", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"1e", false},
      {"+1", false},
      {"NaN", false},
      {"tru", false},
      {"nulls", false},
      {"\"a\tb\"", false},  // raw control character
      {"\"\\x41\"", false},
      {"\"\\u12g4\"", false},
      {"\"open", false},
      {"[1]]", false},
      {"{\"a\":1}}", false},
      {std::string("[\0]", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsJSONText(c.text), c.valid) << c.text;
  }
}

// Each byte that ends or breaks a run of plain string bytes, at every place in and around the
// first blocks of a long string, and with the run's end at every place after it.
TEST(IsJSONTextTest, EveryStopByteIsSeenWhereverItStands) {
  struct Stop {
    std::string bytes;
    bool valid;
  };
  const Stop stops[] = {
      {"\\\"", true},     {"\\\\", true},         {"\\u00e9", true},
      {"\\n", true},      {"\\/", true},          {"\\x", false},
      {"\\u00g9", false}, {"\"", false},          {std::string(1, '\0'), false},
      {"\t", false},      {"\n", false},          {"\x1f", false},
      {" ", true},        {"\x7f", true},         {"\x80", true},
      {"\xff", true},     {"\xe2\x80\xa8", true},
  };
  for (const Stop& stop : stops) {
    for (size_t before = 0; before <= 40; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{33}}) {
        const std::string text =
            "[\"" + std::string(before, 'x') + stop.bytes + std::string(after, 'y') + "\"]";
        EXPECT_EQ(IsJSONText(text), stop.valid) << before << " " << after << " " << text;
      }
    }
  }
  // A string that never ends, of every length around the blocks.
  for (size_t n = 0; n <= 40; ++n) {
    EXPECT_FALSE(IsJSONText("\"" + std::string(n, 'x'))) << n;
    EXPECT_FALSE(IsJSONText("\"" + std::string(n, 'x') + "\\")) << n;
    EXPECT_TRUE(IsJSONText("\"" + std::string(n, 'x') + "\"")) << n;
  }
}

TEST(IsJSONTextTest, DepthIsBounded) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(IsJSONText(nested(kMaxSyntaxDepth)));
  EXPECT_FALSE(IsJSONText(nested(kMaxSyntaxDepth + 1)));
}

}  // namespace
}  // namespace darovidiz::canonical
