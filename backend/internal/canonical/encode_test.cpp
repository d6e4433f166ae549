/*
 * These tests pin the exact bytes of canonical JSON and the exact messages of its refusals,
 * because checksums and equality both rest on that text. Most cases go through Enc, which turns
 * success or failure into one string that can be compared. Several feed the text back through
 * Decode to show that value and kind survive the trip. The later tests cover what builds on
 * encoding, namely Sum and Equal, and then timestamps and the escaping of markup in finished JSON.
 * The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"

namespace darovidiz::canonical {
namespace {

// A refusal comes back as "error: " plus its message. No JSON text begins with the letter e, so it
// can't be mistaken for a result.
std::string Enc(const Value& v) {
  auto text = Encode(v);
  if (!text) return "error: " + text.error().Message();
  return *text;
}

TEST(FormatFloatTest, WorkedExamples) {
  struct Case {
    double value;
    std::string text;
  };
  // Positional notation runs from 0.0001 up to just below 1e16; outside it an exponent of at least
  // two digits is written, so 0.000099 gives 9.9e-05. Digits are the fewest that read back to the
  // same double: 12345678901234567 has no double of its own, and its nearest one prints as
  // 1.2345678901234568e+16.
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      // Around the borders of the positional range.
      {999999999999999.9, "999999999999999.9"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {0.00099, "0.00099"},
      {0.000099, "9.9e-05"},
      {-1e-05, "-1e-05"},
      {-1e16, "-1e+16"},
      {1.5e300, "1.5e+300"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1e-310, "1e-310"},
      {1e21, "1e+21"},
      {123e18, "1.23e+20"},
  };
  for (const Case& c : cases) {
    auto text = FormatFloat(c.value);
    // An ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(Enc(Value(c.value)), c.text);
    // The text reads back as the same Float.
    auto back = Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    // The text must keep its ".0" or exponent: without either, 1.0 would read back as an Int.
    ASSERT_TRUE(back->IsFloat()) << c.text;
    // The sign is compared on its own because -0.0 == 0.0 holds, so the value check below would
    // accept a lost minus.
    EXPECT_EQ(std::signbit(back->AsFloat()), std::signbit(c.value)) << c.text;
    EXPECT_EQ(back->AsFloat(), c.value) << c.text;
  }
}

TEST(FormatFloatTest, RefusesNonFinite) {
  for (double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    auto text = FormatFloat(d);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), "canonical JSON does not support NaN or infinity");
    // The refusal reads the same from inside a container, with no position added.
    EXPECT_EQ(Enc(Value(Array{1, d})), "error: canonical JSON does not support NaN or infinity");
  }
}

TEST(EncodeTest, Scalars) {
  EXPECT_EQ(Enc(Value(Null{})), "null");
  EXPECT_EQ(Enc(Value(true)), "true");
  EXPECT_EQ(Enc(Value(false)), "false");
  EXPECT_EQ(Enc(Value(0)), "0");
  // The smallest int64 has no positive counterpart, so an encoder that negates first would
  // overflow here.
  EXPECT_EQ(Enc(Value(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(Enc(Value(Int())), "0");
  // Thirty digits don't fit an int64; the leading zeros go and the sign stays.
  EXPECT_EQ(Enc(Value(*Int::FromDecimal("-000123456789012345678901234567890"))),
            "-123456789012345678901234567890");
  // Int 1 and Float 1.0 are different values.
  EXPECT_EQ(Enc(Value(1)), "1");
  EXPECT_EQ(Enc(Value(1.0)), "1.0");
  EXPECT_EQ(Enc(Value(Array{})), "[]");
  EXPECT_EQ(Enc(Value(Object{})), "{}");
}

TEST(EncodeTest, Quoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"\b\t\n\f\r\"\\", R"("\b\t\n\f\r\"\\")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x0e\x1f", R"("\u0001\u000b\u000e\u001f")"},
      // Written raw: U+007F, "/", "<", ">", "&", U+2028, U+2029 and non-ASCII.
      {"\x7f/<>&'", "\"\x7f/<>&'\""},
      {"\xe2\x80\xa8<\xc3\xa9", "\"\xe2\x80\xa8<\xc3\xa9\""},
      {"\xe2\x80\xa9\xef\xbf\xbd\xef\xbb\xbf", "\"\xe2\x80\xa9\xef\xbf\xbd\xef\xbb\xbf\""},
      {"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
      {"a\"b\\c\nd\xc3\xa9"
       "e",
       R"("a\"b\\c\nd)"
       "\xc3\xa9"
       "e\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Enc(Value(c.in)), c.want) << errors::Quote(c.in);
}

TEST(EncodeTest, RefusesInvalidUTF8) {
  const std::string string_msg = "error: canonical JSON strings must be valid UTF-8";
  const std::string key_msg = "error: canonical JSON object keys must be valid UTF-8";
  // In order: a byte that never occurs in UTF-8, a stray continuation byte, a cut sequence, two
  // overlong forms, the surrogate U+D800, a code point above U+10FFFF, a five-byte form and a cut
  // three-byte sequence.
  for (std::string bad : {"\xff", "a\x80", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xe4\xb8"}) {
    EXPECT_EQ(Enc(Value(bad)), string_msg) << errors::Quote(bad);
    EXPECT_EQ(Enc(Value(Object{{bad, 1}})), key_msg) << errors::Quote(bad);
    EXPECT_EQ(Enc(Value(Array{Object{{"k", bad}}})), string_msg) << errors::Quote(bad);
  }
}

TEST(EncodeTest, KeysInBytewiseOrder) {
  Object o;
  o.Set("b", 1);
  o.Set("a", 2);
  o.Set("B", 3);
  o.Set("\xc3\xa9", 4);
  // "B" is 0x42, "a" 0x61 and the accented key starts with 0xC3, so capitals come first and
  // non-ASCII last, whatever the order of the Set calls.
  EXPECT_EQ(Enc(Value(o)), "{\"B\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":4}");
  // Bytewise, not UTF-16 order: U+FF61 (EF BD A1) comes before U+1F600 (F0 9F 98 80), although
  // its UTF-16 unit is above the surrogate D83D.
  Object wide{{"\xf0\x9f\x98\x80", 1}, {"\xef\xbd\xa1", 2}, {"z", 3}};
  EXPECT_EQ(Enc(Value(wide)), "{\"z\":3,\"\xef\xbd\xa1\":2,\"\xf0\x9f\x98\x80\":1}");
}

TEST(EncodeTest, RefusesAbsentValues) {
  // A default-constructed Value is absent, which differs from Value(Null{}); it is refused at the
  // top and at any depth tried here.
  const std::string msg = "error: canonical JSON requires an explicit Null, not an untyped nil";
  EXPECT_EQ(Enc(Value()), msg);
  EXPECT_EQ(Enc(Value(Array{1, Value(), 2})), msg);
  EXPECT_EQ(Enc(Value(Object{{"a", Value()}})), msg);
  EXPECT_EQ(Enc(Value(Array{Object{{"a", Array{Value()}}}})), msg);
}

TEST(EncodeTest, EncodeIntoAppendsOrLeavesUntouched) {
  std::string out = "prefix:";
  ASSERT_TRUE(EncodeInto(out, Value(Array{1, "x"})));
  EXPECT_EQ(out, "prefix:[1,\"x\"]");
  // The absent value stands last, so the encoder meets it only after the text before it; whatever
  // was appended by then must be gone again.
  auto st = EncodeInto(out, Value(Array{1, "long enough text to be written first", Value()}));
  ASSERT_FALSE(st);
  EXPECT_EQ(out, "prefix:[1,\"x\"]");
  // Encode returns no partial text either.
  EXPECT_FALSE(Encode(Value(Array{"written", Value()})));
}

// Wraps a null in depth containers, arrays and objects in turn with an array innermost: Nested(3)
// encodes as [{"k":[null]}].
Value Nested(int depth) {
  Value v(Null{});
  for (int i = 0; i < depth; ++i) v = (i % 2 == 0) ? Value(Array{v}) : Value(Object{{"k", v}});
  return v;
}

TEST(EncodeTest, DepthBound) {
  auto ok = Encode(Nested(kMaxDepth));
  ASSERT_TRUE(ok) << ok.error().Message();
  // What Encode writes at the bound, Decode reads back.
  ASSERT_TRUE(Decode(*ok));
  auto deep = Encode(Nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  // The error is matched by identity, so its wording may change without breaking this test.
  EXPECT_TRUE(errors::Is(deep.error(), kErrTooDeep));
  EXPECT_FALSE(Sum(Nested(kMaxDepth + 1)));
}

TEST(SumTest, HexOfTheCanonicalText) {
  // sha256 of the bytes {} and {"a":[1,2.0,"x"]}, from hashlib.
  auto empty = Sum(Value(Object{}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  auto v = Decode("{ \"a\" : [ 1, 2e0, \"\\u0078\" ] }");
  ASSERT_TRUE(v);
  auto sum = Sum(*v);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, "83baea8c9d824dde806dffa030c181164b65eea07eae8962df789d080bb8a506");
  auto bad = Sum(Value(Array{Value()}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "canonical JSON requires an explicit Null, not an untyped nil");
}

TEST(EqualTest, ComparesCanonicalTexts) {
  Object ab;
  ab.Set("a", 1);
  ab.Set("b", Array{"x"});
  Object ba;
  ba.Set("b", Array{"x"});
  ba.Set("a", 1);
  EXPECT_TRUE(Equal(Value(ab), Value(ba)));
  EXPECT_TRUE(Equal(Value(*Int::FromDecimal("0012")), Value(12)));
  EXPECT_FALSE(Equal(Value(1), Value(1.0)));
  // The doubles compare equal, but their texts are "0.0" and "-0.0".
  EXPECT_FALSE(Equal(Value(0.0), Value(-0.0)));
  EXPECT_FALSE(Equal(Value("1"), Value(1)));
  EXPECT_FALSE(Equal(Value(Null{}), Value()));
  // Values that fail to encode are equal to nothing, themselves included.
  EXPECT_FALSE(Equal(Value(), Value()));
  EXPECT_FALSE(Equal(Value(std::nan("")), Value(std::nan(""))));
}

TEST(TimestampTest, SixFractionDigits) {
  using platform::time::Instant;
  struct Case {
    Instant t;
    std::string want;
  };
  // An Instant holds seconds since 1970 and nanoseconds counted forward from that second. So
  // 120000 ns prints as .000120, and {-1, 500000000} is half a second before 1970.
  const std::vector<Case> cases = {
      {Instant{1709622489, 120000}, "2024-03-05T07:08:09.000120Z"},
      {Instant{1709622489, 0}, "2024-03-05T07:08:09.000000Z"},
      {Instant{0, 1000}, "1970-01-01T00:00:00.000001Z"},
      {Instant{951825600, 999999000}, "2000-02-29T12:00:00.999999Z"},
      {Instant{-62135596800, 0}, "0001-01-01T00:00:00.000000Z"},
      {Instant{253402300799, 999999000}, "9999-12-31T23:59:59.999999Z"},
      {Instant{-1, 500000000}, "1969-12-31T23:59:59.500000Z"},
  };
  for (const Case& c : cases) {
    auto text = Timestamp(c.t);
    ASSERT_TRUE(text) << c.want;
    EXPECT_EQ(*text, c.want);
  }
}

TEST(TimestampTest, RefusesSubMicrosecondDigits) {
  using platform::time::Instant;
  struct Case {
    Instant t;
    std::string msg;
  };
  // Digits below a microsecond are refused, not rounded: 1500 ns is 1.5 microseconds. The message
  // shows the full fraction without trailing zeros.
  const std::vector<Case> cases = {
      {Instant{0, 1500},
       "canonical timestamps carry microsecond precision; 1970-01-01T00:00:00.0000015Z has "
       "sub-microsecond digits"},
      {Instant{1709622489, 120000001},
       "canonical timestamps carry microsecond precision; 2024-03-05T07:08:09.120000001Z has "
       "sub-microsecond digits"},
      {Instant{1709622489, 999},
       "canonical timestamps carry microsecond precision; 2024-03-05T07:08:09.000000999Z has "
       "sub-microsecond digits"},
  };
  for (const Case& c : cases) {
    auto text = Timestamp(c.t);
    ASSERT_FALSE(text) << c.msg;
    EXPECT_EQ(text.error().Message(), c.msg);
  }
}

// Markup and line separators become escapes; everything else, other non-ASCII included, stays.
TEST(EscapeHTMLSensitiveTest, EscapesOnlyTheSensitiveCharacters) {
  // U+2027 shares its first two bytes with U+2028, so all three must be compared. In the last case
  // a stray 0xE2 stays and the separator right after it is still found.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {R"({"a":"<b>&</b>"})", R"({"a":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9z", R"(x\u2028y\u2029z)"},
      {"\xe2\x80\xa7 caf\xc3\xa9", "\xe2\x80\xa7 caf\xc3\xa9"},  // U+2027 and é stay
      {"\xe2\x80", "\xe2\x80"},                                  // a cut sequence stays
      {"<", R"(\u003c)"},
      {"ab\xe2\x80\xa9", R"(ab\u2029)"},
      {"\xe2\x80\xa8\xe2\x80\xa8&", R"(\u2028\u2028\u0026)"},
      {"\xe2\xe2\x80\xa8", "\xe2\\u2028"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeHTMLSensitive(in), want) << in;
  // Escaped JSON keeps its value.
  auto v = Decode(EscapeHTMLSensitive(R"({"a":"<\u2028>"})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(Encode(*v).value(), "{\"a\":\"<\xe2\x80\xa8>\"}");
}

}  // namespace
}  // namespace darovidiz::canonical
