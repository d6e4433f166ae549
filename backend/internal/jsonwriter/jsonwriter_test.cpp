/*
 * Checks the JSON writer by its exact output bytes: quoted strings, integers, floats, timestamps,
 * JSON that is already written and canonical values. The tests append to a string and compare it
 * with literal text. Many start from "x", so that a function that overwrites its output, or leaves
 * half a value behind after an error, is caught. The two size functions are held to the length of
 * what their append partner really writes. String escaping gets a further check from Python's own
 * parser, run as a separate process.
 */
#include "internal/jsonwriter/jsonwriter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::jsonwriter {
namespace {

using platform::time::Instant;

// Starts from an empty string, so the result is the literal alone with its two quotes; an empty
// text gives two bytes.
std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(AppendString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // U+2027 stays raw
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
      {"x\xff", R"("x\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut three-byte sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Str(c.in), c.want);
  }
}

// An escape lands where it is wherever it falls among the plain bytes around it (the plain runs
// are scanned several bytes at a time).
TEST(AppendString, EscapesAtEveryOffsetOfAPlainRun) {
  // The two-byte c3 a9 is the control: it must come out raw wherever it stands. The NUL needs the
  // count constructor, since a literal would end at it.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {"\n", R"(\n)"},
      {"\xff", R"(\ufffd)"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", R"(\u2028)"},
      {std::string(1, '\0'), R"(\u0000)"},
  };
  const std::string plain = "abcdefghijklm";
  for (const auto& [raw, escaped] : specials) {
    // Thirteen plain bytes give 14 positions, 0 to 13, so the special also stands first and last,
    // with an empty run on one side.
    for (size_t at = 0; at <= plain.size(); ++at) {
      SCOPED_TRACE(escaped + " at " + std::to_string(at));
      const std::string in = plain.substr(0, at) + raw + plain.substr(at);
      EXPECT_EQ(Str(in), "\"" + plain.substr(0, at) + escaped + plain.substr(at) + "\"");
    }
  }
}

// Python's json reads every escaped string back to the text it came from.
TEST(AppendString, PythonReadsTheTextBack) {
  // The explicit length 16 keeps the text past its NUL, where a plain literal would stop after
  // three bytes.
  const std::vector<std::string> texts = {
      "<script>alert('&')</script>",          std::string("nul\x00 and \x1f and \x7f", 16),
      "\xe2\x80\xa8\xe2\x80\xa9 separators",  "\"quoted\\back\\slash\"\n\t",
      "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "/\b\f\r",
  };
  // Arguments and output travel as hex, so quotes, control bytes and non-ASCII text cannot be
  // changed on the way, and a text holding a newline still takes one output line.
  std::vector<std::string> args;
  for (const std::string& t : texts) {
    std::string hex;
    // Unsigned, so that 0xe2 prints as e2 and not as a negative number.
    for (unsigned char b : Str(t)) hex += fmt::format("{:02x}", b);
    args.push_back(hex);
  }
  const std::optional<std::string> got = platform::oracle::RunPython(
      "import json, sys\n"
      "for a in sys.argv[1:]:\n"
      "    print(json.loads(bytes.fromhex(a).decode('utf-8')).encode('utf-8').hex())\n",
      args);
  ASSERT_TRUE(got.has_value());
  const std::vector<std::string> lines = platform::oracle::Lines(*got);
  // Must hold before the loop, which indexes the output lines by text number.
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string hex;
    for (unsigned char b : texts[i]) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(lines[i], hex) << i;
  }
}

// StringSize is the length of what AppendString writes: every byte value alone, the escapes
// among plain runs, and random texts of plain bytes, escapes, valid and broken UTF-8.
TEST(StringSize, CountsWhatAppendStringWrites) {
  std::vector<std::string> texts = {
      "",
      "plain text",
      "a\"b\\c",
      "\b\f\n\r\t",
      std::string("\x00\x01\x0b\x1f", 4),
      "<a href=x>&amp;",
      "\x7f/'",
      "caf\xc3\xa9 \xf0\x9f\x98\x80",
      "a\xe2\x80\xa8"
      "b\xe2\x80\xa9"
      "c",
      "\xe2\x80\xa7",
      "\xef\xbf\xbd",
      "x\xff",
      "\xe2\x82",
      "\xe2\x80",
      "\xed\xa0\x80",
      "\xc0\xaf",
      "\xf4\x90\x80\x80",
      "\xf0\x9f\x98",
  };
  // The count constructor makes a one-byte text even for b = 0. Bytes from 0x80 up are never valid
  // UTF-8 on their own, so they test the size of a replacement.
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  // Each byte that needs an escape, or starts a sequence, at every offset of a plain run (the
  // runs are counted eight bytes at a time).
  const std::string plain = "abcdefghijklmnopqrst";
  // Printable ASCII that needs no escape is skipped, which leaves 166 byte values; at 21 offsets
  // each they add 3486 texts. The 20 plain bytes are long enough for more than two eight-byte
  // steps and a tail.
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&')
      continue;
    for (size_t at = 0; at <= plain.size(); ++at)
      texts.push_back(plain.substr(0, at) + static_cast<char>(b) + plain.substr(at));
  }
  // Being three bytes long, the separator can also straddle a step: at offset 6 it fills bytes 6,
  // 7 and 8.
  for (size_t at = 0; at <= plain.size(); ++at)
    texts.push_back(plain.substr(0, at) + "\xe2\x80\xa8" + plain.substr(at));
  // Some pieces are halves that join into valid text when drawn in order, e2 80 then a8 making
  // U+2028, and stay broken otherwise. This reaches sequences whose validity depends on what
  // happens to follow.
  const std::vector<std::string> pieces = {
      "a",    "Z0",   " ",    "\"",   "\\",       "<",        ">",        "&",
      "\n",   "\t",   "\x01", "\x7f", "\xc3\xa9", "\xe2\x80", "\xa8",     "\xe2\x80\xa8",
      "\xff", "\xc0", "\xed", "\xa0", "\x80",     "\xf0\x9f", "\x98\x80", "abcdefghijklmnop"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(2028);
  for (int n = 0; n < 3000; ++n) {
    std::string t;
    // Draws 0 to 11 pieces. The count is taken once, before the loop uses further random numbers
    // to choose them.
    for (size_t k = rng() % 12; k > 0; --k) t += pieces[rng() % pieces.size()];
    texts.push_back(std::move(t));
  }
  // Up to 39 fully random bytes, for malformed mixtures that the pieces above do not form.
  for (int n = 0; n < 500; ++n) {
    std::string t(rng() % 40, '\0');
    for (char& c : t) c = static_cast<char>(rng() % 256);
    texts.push_back(std::move(t));
  }
  for (const std::string& t : texts) EXPECT_EQ(StringSize(t), Str(t).size()) << Str(t);
}

TEST(IntSize, CountsWhatAppendIntWrites) {
  // The minimum has no positive counterpart in int64_t, so a count that simply negated its
  // argument would overflow on it; the value next to it is the lowest that can be negated.
  std::vector<int64_t> values = {0, std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::min() + 1};
  // The digit count changes at powers of ten: p = 100 tries 99, 100, 101 and 900, with both signs.
  // The bound makes 10^17 the last p used, and the final multiplication to 10^18 still fits.
  for (int64_t p = 1; p <= std::numeric_limits<int64_t>::max() / 10; p *= 10) {
    for (int64_t v : {p - 1, p, p + 1, 9 * p}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  std::mt19937_64 rng(64);
  for (int n = 0; n < 2000; ++n) {
    const int64_t v = static_cast<int64_t>(rng());
    values.push_back(v);
    // Full-width random values nearly all have 18 or 19 digits; shifting by 0 to 62 bits spreads
    // them over the shorter lengths and keeps the sign.
    values.push_back(v >> (rng() % 63));
  }
  for (int64_t v : values) {
    std::string out;
    AppendInt(out, v);
    EXPECT_EQ(IntSize(v), out.size()) << v;
  }
}

TEST(AppendFloat, ShortestForms) {
  struct Case {
    double in;
    std::string want;
  };
  // Nonzero magnitudes from 1e-6 up to, but not including, 1e21 are written as plain decimals,
  // others with an exponent: 0.000001 stays plain and 1e-7 does not. The digits are the fewest
  // that read back to the same double, so 123456789012345678901 keeps 17 of them and is padded
  // with zeros. A negative zero keeps its sign.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {12345.678, "12345.678"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = "x";
    ASSERT_TRUE(AppendFloat(out, c.in).has_value());
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(AppendFloat, RefusesNaNAndInfinities) {
  struct Case {
    double in;
    std::string want;
  };
  // JSON has no number for these three, so they must give an error; the message tells the
  // infinities apart by sign.
  const std::vector<Case> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    Status s = AppendFloat(out, c.in);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.want);
    EXPECT_EQ(out, "x");
  }
}

TEST(AppendInstant, TrailingFractionZerosDropped) {
  struct Case {
    Instant in;
    std::string want;
  };
  // The first number is seconds since 1970, the second nanoseconds. 120000 ns is .000120000 s and
  // prints as .00012: leading zeros stay, trailing ones go, and a zero fraction loses its point
  // too. Seconds may be negative, as in the year 1 case.
  const std::vector<Case> cases = {
      {Instant{0, 0}, R"("1970-01-01T00:00:00Z")"},
      {Instant{1714564800, 500000000}, R"("2024-05-01T12:00:00.5Z")"},
      {Instant{1714564800, 123456000}, R"("2024-05-01T12:00:00.123456Z")"},
      {Instant{1714564800, 123456789}, R"("2024-05-01T12:00:00.123456789Z")"},
      {Instant{1714564800, 120000}, R"("2024-05-01T12:00:00.00012Z")"},
      {Instant{-62135596800, 0}, R"("0001-01-01T00:00:00Z")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendInstant(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendRaw, CompactsAndEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "null"},
      {" null ", "null"},
      {" {\n \"a\" : [ 1 , -0.5e+3 , true , false , null ] ,\t\"b\" : { } , \"c\" : [ ] }\r\n",
       R"({"a":[1,-0.5e+3,true,false,null],"b":{},"c":[]})"},
      {R"("<b> & </b>")", R"("\u003cb\u003e \u0026 \u003c/b\u003e")"},
      {"\"\xe2\x80\xa8|\xe2\x80\xa9\"", R"("\u2028|\u2029")"},
      {R"(" keep \u003c \n \/ \" spaces ")", R"(" keep \u003c \n \/ \" spaces ")"},
      {"\"bad \xff byte\"", "\"bad \xff byte\""},        // kept as written
      {R"({"k":"v","k":"w"})", R"({"k":"v","k":"w"})"},  // repeated keys are not its business
      {"0", "0"},
      {"-0", "-0"},
      {"12E-3", "12E-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "x";
    Status s = AppendRaw(out, c.in);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(AppendRaw, RefusesWhatIsNotOneValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Offsets count bytes from zero and name the byte that cannot continue the value; when the text
  // ends too early the offset is its length, 5 for the unclosed "open. A misspelt literal is
  // blamed on its first letter, so tru fails at 0, while nulls is a complete null with a stray
  // byte at 4.
  const std::vector<Case> cases = {
      {" ", "unexpected end of input at offset 1"},
      {"{", "unexpected end of input at offset 1"},
      {"[1,]", "unexpected character \"]\" at offset 3"},
      {"[1 2]", "unexpected character \"2\" at offset 3"},
      {R"({"a" 1})", "unexpected character \"1\" at offset 5"},
      {R"({"a":1,})", "unexpected character \"}\" at offset 7"},
      {"{1:2}", "unexpected character \"1\" at offset 1"},
      {"01", "unexpected character \"1\" at offset 1"},
      {"1.", "unexpected end of input at offset 2"},
      {"1.e5", "unexpected character \"e\" at offset 2"},
      {"1e", "unexpected end of input at offset 2"},
      {"-", "unexpected end of input at offset 1"},
      {"+1", "unexpected character \"+\" at offset 0"},
      {"tru", "unexpected character \"t\" at offset 0"},
      {"nulls", "unexpected character \"s\" at offset 4"},
      {"1 2", "unexpected character \"2\" at offset 2"},
      {"\"a\x01\"", "unexpected character \"\\x01\" at offset 2"},
      {R"("\x")", "unexpected character \"x\" at offset 2"},
      {R"("\u12g4")", "unexpected character \"g\" at offset 5"},
      {R"("\u12)", "unexpected end of input at offset 5"},
      {R"("open)", "unexpected end of input at offset 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "x";
    Status s = AppendRaw(out, c.in);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "jsonwriter: invalid raw JSON: " + c.want);
    // Holds for late errors too, as in {"a":1,} where a good member comes before the bad byte.
    EXPECT_EQ(out, "x");
  }
}

TEST(AppendRaw, NestingBound) {
  // Arrays nested n deep without whitespace, so accepted output has the size of the input, 2 * n
  // bytes.
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  std::string out;
  EXPECT_TRUE(AppendRaw(out, nested(kMaxDepth)).has_value());
  EXPECT_EQ(out.size(), static_cast<size_t>(2 * kMaxDepth));
  out.clear();
  // One level more fails at offset 10000, the zero-based place of the 10001st opening bracket.
  Status s = AppendRaw(out, nested(kMaxDepth + 1));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "jsonwriter: invalid raw JSON: nesting deeper than 10000 levels at offset 10000");
  EXPECT_TRUE(out.empty());
}

TEST(AppendValue, CanonicalValues) {
  // The members are given as z, a, m, big, neg and must come out in key order, the nested ones
  // too. The 30-digit integer is beyond int64_t and must keep its digits. Floats look as
  // AppendFloat writes them, so 1e21 gains a plus sign and -0.0 becomes -0.
  Result<canonical::Value> v =
      canonical::Decode(R"({"z":[1,2.5,1e-7,1e21,"<&>"],"a":null,"m":{"y":true,"b":false},)"
                        R"("big":123456789012345678901234567890,"neg":-0.0})");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  std::string out;
  ASSERT_TRUE(AppendValue(out, *v).has_value());
  EXPECT_EQ(out, R"({"a":null,"big":123456789012345678901234567890,"m":{"b":false,"y":true},)"
                 R"("neg":-0,"z":[1,2.5,1e-7,1e+21,"\u003c\u0026\u003e"]})");

  out.clear();
  ASSERT_TRUE(AppendValue(out, canonical::Value()).has_value());
  EXPECT_EQ(out, "null");
}

TEST(AppendValue, RefusesNaNAndLeavesOutputAlone) {
  // The 1 ahead of the NaN can be written, so an unchanged output shows that a failure inside an
  // array leaves nothing of the earlier elements behind.
  canonical::Value v(canonical::Array{canonical::Value(1), canonical::Value(std::nan(""))});
  std::string out = "x";
  Status s = AppendValue(out, v);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(out, "x");
}

}  // namespace
}  // namespace darovidiz::jsonwriter
