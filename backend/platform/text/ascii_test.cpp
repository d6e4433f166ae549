/*
 * Checks the ASCII helpers in two ways. The first test runs a Python script that prints one line
 * of expected answers for each of the 256 byte values, then builds the same line from the helpers
 * and compares the two as text. The second runs a table of hand-picked strings through the checks
 * that take whole strings, and finishes with the string forms of the case mappings.
 */
#include "platform/text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/oracle/oracle.h"

namespace darovidiz::platform::text {
namespace {

// Every byte's classes and case mappings, against Python's bytes methods, which look at ASCII
// only: a byte at or above 0x80 is never a letter, a digit or a space whatever the locale.
TEST(Ascii, EveryByteMatchesPythonBytes) {
  // Nine columns split by single spaces; their order and spacing must match the string built in
  // the loop below, since the lines are compared whole.
  const std::string script = R"py(
import string
for b in range(256):
    x = bytes([b])
    print(int(x.isdigit()), int(x.islower()), int(x.isupper()), int(x.isalnum()),
          int(x.isspace()), int(b < 128 and chr(b) in string.hexdigits),
          int(b < 128 and chr(b) in '0123456789abcdef'), x.lower()[0], x.upper()[0])
)py";
  const std::optional<std::string> out = oracle::RunPython(script);
  ASSERT_TRUE(out);
  const std::vector<std::string> want = oracle::Lines(*out);
  // Stops the test here on a short or long output, because the loop indexes want by byte value.
  ASSERT_EQ(want.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // A bool prints as 0 or 1, like Python's int(). The mapped characters go through unsigned char
    // first, so byte 0x80 prints as 128 and not as -128 where char is signed.
    const std::string mine =
        std::to_string(IsAsciiDigit(c)) + " " + std::to_string(IsAsciiLower(c)) + " " +
        std::to_string(IsAsciiUpper(c)) + " " + std::to_string(IsAsciiAlnum(c)) + " " +
        std::to_string(IsAsciiSpace(c)) + " " + std::to_string(IsHexDigit(c)) + " " +
        std::to_string(IsLowerHexDigit(c)) + " " +
        std::to_string(static_cast<unsigned char>(AsciiLower(c))) + " " +
        std::to_string(static_cast<unsigned char>(AsciiUpper(c)));
    EXPECT_EQ(mine, want[b]) << "byte " << b;
  }
}

TEST(Ascii, StringChecks) {
  const std::string digest(64, 'a');
  struct Case {
    std::string name;
    bool got;
    bool want;
  };
  // Each check has already run by the time its row is built, so a row holds only the result and
  // the expected value; name tells which one failed.
  const std::vector<Case> cases = {
      {"lower digest", IsLowerHexDigest(digest), true},
      {"digest of 63", IsLowerHexDigest(digest.substr(1)), false},
      {"digest of 65", IsLowerHexDigest(digest + "a"), false},
      {"upper-case digest", IsLowerHexDigest(std::string(64, 'A')), false},
      {"either-case digest, upper", IsHexDigest(std::string(64, 'F')), true},
      {"either-case digest, not hex", IsHexDigest(std::string(64, 'g')), false},
      {"either-case digest, short", IsHexDigest(std::string(63, 'f')), false},
      {"hex of 48", IsLowerHex(std::string(48, '0'), 48), true},
      {"NUL inside", HasNul(std::string("a\0b", 3)), true},
      {"no NUL", HasNul("ab"), false},
      {"blank empty", IsAsciiBlank(""), true},
      {"blank spaces", IsAsciiBlank(" \t\r\n\v\f"), true},
      {"no-break space is not ASCII blank", IsAsciiBlank("\xc2\xa0"), false},
      {"fold equal", EqualFoldAscii("Busy_Timeout", "busy_timeout"), true},
      {"fold length", EqualFoldAscii("busy", "busy_"), false},
      {"fold non-ASCII", EqualFoldAscii("\xc3\x84", "\xc3\xa4"), false},
      {"one of", OneOf("b", {"a", "b"}), true},
      {"none of", OneOf("c", {"a", "b"}), false},
      {"shaped",
       IsShaped("a-1", 3, IsAsciiLower, [](char c) { return c == '-' || IsAsciiDigit(c); }), true},
      {"shaped too long",
       IsShaped("a-12", 3, IsAsciiLower, [](char c) { return c == '-' || IsAsciiDigit(c); }),
       false},
      {"shaped empty", IsShaped("", 3, IsAsciiLower, IsAsciiLower), false},
      {"shaped first", IsShaped("1a", 3, IsAsciiLower, IsAsciiAlnum), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(tc.got, tc.want) << tc.name;
  // The two bytes after the space are one non-ASCII letter, which has a counterpart in the other
  // case; they must come through unchanged.
  EXPECT_EQ(AsciiLower("MiXeD \xc3\x84"), "mixed \xc3\x84");
  EXPECT_EQ(AsciiUpper("MiXeD \xc3\xa4"), "MIXED \xc3\xa4");
}

}  // namespace
}  // namespace darovidiz::platform::text
