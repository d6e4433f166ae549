#include "runtimediag/runtimediag.h"

#include <gtest/gtest.h>

namespace darovidiz::runtimediag {
namespace {

TEST(SanitizeTextTest, Redactions) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain words stay", "plain words stay"},
      {"Authorization: Bearer abc.def", "Authorization:[REDACTED]"},
      {"proxy-authorization = 'x y'", "proxy-authorization=[REDACTED]"},
      {"sent bearer abcdefgh to it", "sent bearer [REDACTED] to it"},
      {"see https://user:pw@example.com/x", "see https://[REDACTED]@example.com/x"},
      {"api_key=s3cr3t&next=1", "api_key=[REDACTED]&next=1"},
      {"--token abc123 --verbose", "--token [REDACTED] --verbose"},
      {"password: \"hunter 2\"", "password: [REDACTED]"},
      {"GET /x?sig=abc&ok=1", "GET /x?sig=[REDACTED]&ok=1"},
      {"jwt eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl end", "jwt [REDACTED] end"},
      {"key sk-proj-abcdefgh12345678 used", "key [REDACTED] used"},
      {"gh ghp_abcdefghijklmnop here", "gh [REDACTED] here"},
      {"aws AKIAABCDEFGHIJKLMNOP id", "aws [REDACTED] id"},
      {"already token=[REDACTED] stays", "already token=[REDACTED] stays"},
      {std::string("bad \xff\xfe bytes"), "bad \xEF\xBF\xBD bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeText(c.in, 4096), c.want) << c.in;
}

TEST(SanitizeTextTest, BoundsNeverSplitACharacter) {
  // A 1-byte, a 2-byte and a 3-byte character; 4 bytes keep the first two.
  EXPECT_EQ(SanitizeText("a\u00e9\u20ac", 4), "a\u00e9");
  EXPECT_EQ(SanitizeText("a\u00e9\u20ac", 6), "a\u00e9\u20ac");
  EXPECT_EQ(SanitizeText("abc", 0), "");
  EXPECT_EQ(SanitizeText(std::string(65537, 'a'), 4096), kInputLimitText);
  EXPECT_EQ(SanitizeText(std::string(65537, 'a'), 11), "[diagnostic");
  EXPECT_EQ(SanitizeText(std::string(65536, 'a'), 1 << 20).size(), 65536u);
}

}  // namespace
}  // namespace darovidiz::runtimediag
