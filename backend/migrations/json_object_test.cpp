// The stored-JSON rewriting form: lenient reading, compact sorted writing with the escapes and
// number forms stored rows depend on.
#include "migrations/json_object.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "migrations/engine_fixture.h"

namespace darovidiz::migrations {
namespace {

namespace errors = platform::errors;

// Read then written again.
std::string Rewrite(std::string_view text) {
  // Parse and write failures carry different prefixes, so an expected string in the table also
  // pins the stage at which the text fails.
  auto v = ParseStoredJSON(text);
  if (!v) return "error: " + v.error().Message();
  auto out = WriteStoredJSON(*v);
  if (!out) return "write error: " + out.error().Message();
  return *out;
}

// Each input goes through ParseStoredJSON and then WriteStoredJSON, so an expected string fixes
// both at once: a change in how escapes, numbers or bad bytes are read shows up here just as a
// change in how they are written does.
TEST(StoredJSON, Rewrites) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Some rows turn on a detail of binary64 or UTF-8. 123456789012345678901 keeps its 17 shortest
  // digits and is padded with zeros to 123456789012345680000. -0 keeps its sign because it is read
  // as a float. 1e-400 underflows to 0, while 1e400 is an error. The three bytes ed a0 80 become
  // three U+FFFD, one for each byte.
  const Case cases[] = {
      {R"({"b":1,"a":{"d":[],"c":{}}})", R"({"a":{"c":{},"d":[]},"b":1})"},
      {" \t\r\n{ \"a\" : [ 1 , true , false , null ] } \n", R"({"a":[1,true,false,null]})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      // Numbers are binary64: integral values below 1e21 print as integers.
      {"[1.0, -0, 0, 2.50, 3.14, 1e20, 1e21, 123456789012345678901]",
       "[1,-0,0,2.5,3.14,100000000000000000000,1e+21,123456789012345680000]"},
      {"[0.000001, 0.0000001, 1.5e-10, 1E300, -1e-7, 5e-324, 1e-400, 12345678901234567890]",
       "[0.000001,1e-7,1.5e-10,1e+300,-1e-7,5e-324,0,12345678901234567000]"},
      // Escapes: HTML characters, line and paragraph separators, control characters.
      {R"(["<a&b>", "\u003c", "\b\f\n\r\t", "\u0001\u001f", "\/\"\\"])",
       R"(["\u003ca\u0026b\u003e","\u003c","\b\f\n\r\t","\u0001\u001f","/\"\\"])"},
      {"[\"\xe2\x80\xa8\xe2\x80\xa9\", \"\\u2028\"]", R"(["\u2028\u2029","\u2028"])"},
      {"[\"\x7f \xc3\xa9 \xf0\x9f\x98\x80\", \"\\ud83d\\ude00\"]",
       "[\"\x7f \xc3\xa9 \xf0\x9f\x98\x80\",\"\xf0\x9f\x98\x80\"]"},
      // Unpaired surrogates and invalid UTF-8 read as U+FFFD.
      {R"(["\ud800", "\udc00x", "\ud800\u0041"])",
       "[\"\xef\xbf\xbd\",\"\xef\xbf\xbdx\",\"\xef\xbf\xbd"
       "A\"]"},
      {"[\"a\xff"
       "b\", \"\xc0\xaf\", \"\xed\xa0\x80\"]",
       "[\"a\xef\xbf\xbd"
       "b\",\"\xef\xbf\xbd\xef\xbf\xbd\",\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]"},
      // Malformed input: the reader's errors.
      {"", "error: unexpected end of JSON input"},
      {"{", "error: unexpected end of JSON input"},
      {"[1,", "error: unexpected end of JSON input"},
      {"\"abc", "error: unexpected end of JSON input"},
      {"x", "error: invalid character 'x' looking for beginning of value"},
      {"{} x", "error: invalid character 'x' after top-level value"},
      {"{}{}", "error: invalid character '{' after top-level value"},
      {"01", "error: invalid character '1' after top-level value"},
      {R"({"a" 1})", "error: invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "error: invalid character '\"' after object key:value pair"},
      {"{1:2}", "error: invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "error: invalid character '2' after array element"},
      {R"(["\q"])", "error: invalid character 'q' in string escape code"},
      {R"(["\u12x4"])", "error: invalid character 'x' in \\u hexadecimal character escape"},
      {"[\"a\nb\"]", "error: invalid character '\\n' in string literal"},
      {"trux", "error: invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "error: unexpected end of JSON input"},
      {"-a", "error: invalid character 'a' in numeric literal"},
      {"1.a", "error: invalid character 'a' after decimal point in numeric literal"},
      {"1e+", "error: unexpected end of JSON input"},
      {"1e400", "error: json: cannot unmarshal number 1e400 into a binary64 value"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rewrite(c.in), c.out) << c.in;
}

// Random binary64 values against Python: the shortest round-trip digits (repr), laid out
// without an exponent from 1e-6 up to 1e21 and with a two-digit-minimum exponent otherwise.
TEST(StoredJSON, FloatFormMatchesShortestDigitsOracle) {
  // The fixed seed makes a failure repeat on the next run of the same build.
  std::mt19937_64 random(20240611);
  std::string input;
  std::vector<std::string> ours;
  for (int i = 0; i < 4000; ++i) {
    double d = 0;
    if (i % 2 == 0) {
      // Raw bit patterns spread over the whole exponent range. Infinities and NaNs are skipped
      // before anything is appended, so input and ours stay paired line by line.
      const uint64_t bits = random();
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) continue;
    } else {
      // Magnitudes around the switch points and ordinary sizes.
      std::uniform_real_distribution<double> exponent(-9, 24);
      // The powers run from 1e-9 to 1e24, which puts values on both sides of the changes of layout
      // at 1e-6 and 1e21.
      d = std::pow(10.0, exponent(random)) * ((random() & 1) ? -1 : 1);
    }
    // The bits travel as hexadecimal, so no decimal conversion can alter the value on its way to
    // Python. The padding to 16 digits matters because the script unpacks exactly eight bytes: 1.0
    // is sent as 3ff0000000000000.
    input += fmt::format("{:016x}\n", std::bit_cast<uint64_t>(d));
    ours.push_back(FormatStoredFloat(d));
  }
  // Python's repr supplies the digits, but its layout differs, so the script lays them out again:
  // 1e-07 becomes 1e-7, and 1e+20, which is below the upper switch, is expanded to
  // 100000000000000000000.
  const std::string out = engine_testing::Python(R"PY(
import math, struct, sys
from decimal import Decimal
for line in sys.stdin:
    x = struct.unpack('>d', bytes.fromhex(line.strip()))[0]
    a = abs(x)
    if a != 0 and (a < 1e-6 or a >= 1e21):
        r = repr(x)
        m, e = r.split('e')
        sign, digits = e[0], e[1:].lstrip('0') or '0'
        if sign == '+' and len(digits) < 2: digits = digits.rjust(2, '0')
        print(m + 'e' + sign + digits)
    else:
        print(format(Decimal(repr(x)).normalize(), 'f'))
)PY",
                                                 input);
  // This holds the C++ results, one per line as Python's print ends them; the oracle's answer is
  // in out. A script that stops early gives a shorter text and fails the comparison.
  std::string want;
  for (const std::string& s : ours) want += s + "\n";
  EXPECT_EQ(out, want);
}

TEST(StoredJSON, DepthIsBounded) {
  const int limit = kMaxStoredJSONDepth;
  // The innermost empty array counts as a level, so 1000 brackets reach the limit exactly.
  const std::string deep_ok = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_EQ(Rewrite(deep_ok), deep_ok);
  const std::string too_deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  EXPECT_EQ(Rewrite(too_deep), "error: exceeded max depth");
  std::string objects;
  // The inclusive bound opens limit + 1 objects. None is closed, yet the depth error is expected
  // rather than the one for input that ends early.
  for (int i = 0; i <= limit; ++i) objects += "{\"a\":";
  EXPECT_EQ(Rewrite(objects), "error: exceeded max depth");
}

TEST(StoredJSON, OnlyObjectsDecode) {
  using platform::sql::Kind;
  using platform::sql::Value;
  struct Case {
    Value stored;
    bool object;
  };
  // Text holding a quoted "{}" is a JSON string and is not parsed a second time. NULL and the
  // numeric kinds are refused by their kind, before any parsing.
  const Case cases[] = {
      {Value{Kind::kText, 0, 0, R"({"a":1})"}, true}, {Value{Kind::kBlob, 0, 0, "{}"}, true},
      {Value{Kind::kText, 0, 0, "[1]"}, false},       {Value{Kind::kText, 0, 0, "null"}, false},
      {Value{Kind::kText, 0, 0, "\"{}\""}, false},    {Value{Kind::kNull, 0, 0, ""}, false},
      {Value{Kind::kInt64, 7, 0, ""}, false},         {Value{Kind::kDouble, 0, 1.5, ""}, false},
  };
  for (const Case& c : cases) {
    auto object = DecodeJSONObject(c.stored);
    EXPECT_EQ(object.has_value(), c.object) << c.stored.bytes;
    if (!object) {
      EXPECT_TRUE(errors::Is(object.error(), kErrNotJSONObject));
      EXPECT_EQ(object.error().Message(), "stored JSON is not an object");
    }
  }
  // Broken JSON must keep the parser's own error, so that a caller can tell it from a well-formed
  // value that is not an object.
  auto malformed = DecodeJSONObject(Value{Kind::kText, 0, 0, "{"});
  ASSERT_FALSE(malformed);
  EXPECT_FALSE(errors::Is(malformed.error(), kErrNotJSONObject));
}

}  // namespace
}  // namespace darovidiz::migrations
