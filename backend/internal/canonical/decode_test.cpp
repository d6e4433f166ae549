/*
 * Runs JSON texts through the strict Decode and compares the outcome with expected canonical text,
 * error messages, value kinds and error identities. Most tests are tables handed to RunCases,
 * which sends each input through Canon: Decode, then Encode, with a failure of either turned into
 * text. One expected string can therefore stand for a success or a refusal. The other tests call
 * Decode directly where the text would hide something, such as the kind of a number, the sign of a
 * zero, the decoded bytes or which sentinel an error matches. Tests share no mutable state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/text/text.h"

namespace darovidiz::canonical {
namespace {

// The canonical text of the decoded input, or the decoder's message behind "error: ".
std::string Canon(std::string_view in) {
  // A refusal to encode gets its own prefix, so a value that decodes but cannot be written never
  // passes for an expected decoder error.
  auto v = Decode(in);
  if (!v) return "error: " + v.error().Message();
  auto text = Encode(*v);
  if (!text) return "encode error: " + text.error().Message();
  return *text;
}

// The field want is compared with Canon's result verbatim, so a refusal is written with its
// "error: " prefix and the full message.
struct Case {
  std::string in;
  std::string want;
};

// EXPECT_EQ lets the remaining rows run after a mismatch. The input is quoted in the failure text
// because rows hold control characters and invalid UTF-8.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Canon(c.in), c.want) << "input: " << errors::Quote(c.in);
}

// Integer "-0" loses its sign while "-0.0" keeps it. Floats print in fixed form for decimal
// exponents -4 to 15, so 1.5e3 gives 1500.0 but 1e16 gives 1e+16. The two 2.47e-324 rows straddle
// half of the smallest subnormal, about 4.94e-324: the one ending in 328 rounds up to it, the one
// ending in 327 rounds down to zero. Too small a magnitude is thus accepted as zero, unlike one
// too large, which is an error.
TEST(DecodeTest, Scalars) {
  RunCases({
      {"\"s\"", "\"s\""},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {" \t\r\n12\n", "12"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"0.0", "0.0"},
      {"100", "100"},
      {"1E2", "100.0"},
      {"1e2", "100.0"},
      {"1e+2", "100.0"},
      {"10.0", "10.0"},
      {"1.5e3", "1500.0"},
      {"0.1", "0.1"},
      {"-2.5", "-2.5"},
      {"123e-2", "1.23"},
      {"1e16", "1e+16"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0e99999999999", "0.0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"4.9406564584124654e-324", "5e-324"},
      {"2.4703282292062328e-324", "5e-324"},
      {"2.4703282292062327e-324", "0.0"},
      {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890"},
      {"-1234567890123456789012345678901234567890", "-1234567890123456789012345678901234567890"},
      {"9223372036854775808", "9223372036854775808"},
  });
}

// The spelling decides the kind, not the value: "10" is an Int while "10.0" and "1e1" are Floats,
// though all three equal ten. A fraction or an exponent is enough to make a Float.
TEST(DecodeTest, NumberKinds) {
  struct KindCase {
    std::string in;
    Kind kind;
  };
  for (const KindCase& c : std::vector<KindCase>{{"10", Kind::Int},
                                                 {"-0", Kind::Int},
                                                 {"10.0", Kind::Float},
                                                 {"1e1", Kind::Float},
                                                 {"1E1", Kind::Float},
                                                 {"-0.0", Kind::Float}}) {
    auto v = Decode(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->kind(), c.kind) << c.in;
  }
  auto big = Decode("1234567890123456789012345678901234567890");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->AsInt().String(), "1234567890123456789012345678901234567890");
  // The second member of the pair is false because forty digits do not fit in 64 bits; String
  // above still gives them exactly.
  EXPECT_FALSE(big->AsInt().Int64().second);
  auto neg_zero = Decode("-0.0");
  ASSERT_TRUE(neg_zero);
  // Comparing with 0.0 would prove nothing here, since -0.0 == 0.0 holds; only the sign bit tells
  // them apart.
  EXPECT_TRUE(std::signbit(neg_zero->AsFloat()));
  auto int_zero = Decode("-0");
  ASSERT_TRUE(int_zero);
  EXPECT_TRUE(int_zero->AsInt().IsZero());
}

// Members come out in byte order of their keys, whatever the input order: "B" (0x42) precedes "a"
// (0x61), and the key starting with 0xC3 comes last. White space between tokens is dropped. The
// last row also shows the exponent padded to two digits, -1.5e-7 becoming -1.5e-07.
TEST(DecodeTest, Containers) {
  RunCases({
      {" [ 1 , 2 ,\n[ ] ] ", "[1,2,[]]"},
      {"{}", "{}"},
      {"{} \n\t", "{}"},
      {"{ \"b\" : 1 , \"a\" : [ {\"d\":null,\"c\":true} ] }",
       "{\"a\":[{\"c\":true,\"d\":null}],\"b\":1}"},
      {"{\"b\":1,\"a\":2,\"B\":3,\"\xc3\xa9\":4}", "{\"B\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":4}"},
      {"[\"a\",{\"\":\"\"},[[]],-1.5e-7]", "[\"a\",{\"\":\"\"},[[]],-1.5e-07]"},
  });
}

TEST(DecodeTest, Strings) {
  RunCases({
      // Escapes are read; the canonical text writes back only what it must.
      {R"("\/\b\f\n\r\t\"\\")", R"("/\b\f\n\r\t\"\\")"},
      {R"("\u0041\u00e9\u00E9\u2028")", "\"A\xc3\xa9\xc3\xa9\xe2\x80\xa8\""},
      {R"("\u0000\u001F\u007f")", "\"\\u0000\\u001f\x7f\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\uD834\uDD1E")", "\"\xf0\x9d\x84\x9e\""},
      // Unpaired surrogates become U+FFFD; a following escape is read on its own.
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("\udc00")", "\"\xef\xbf\xbd\""},
      {R"("\ud800\u0041")",
       "\"\xef\xbf\xbd"
       "A\""},
      {R"("\ud800\ud800\udc00")", "\"\xef\xbf\xbd\xf0\x90\x80\x80\""},
      {R"("\udc00\ud800")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {R"("\ud800x")", "\"\xef\xbf\xbdx\""},
      // Invalid UTF-8 bytes become U+FFFD, one per byte that starts no valid sequence.
      {"\"a\xff"
       "b\"",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\"\xe2\x82"
       "a\"",
       "\"\xef\xbf\xbd\xef\xbf\xbd"
       "a\""},
      {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"\xc0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"\xf4\x90\x80\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"\\n\xff\"", "\"\\n\xef\xbf\xbd\""},
      {"{\"\xff\":1}", "{\"\xef\xbf\xbd\":1}"},
      // Valid multi-byte text is kept as it is.
      {"\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"",
       "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
  });
}

// Our replacement of invalid bytes agrees with the text layer's ToValidUTF8 (Go's rules) on
// random byte strings.
TEST(DecodeTest, InvalidUTF8AgreesWithToValidUTF8) {
  // The fixed seed makes each run build the same strings, so a failure can be repeated.
  std::mt19937 rng(20240305);
  // Bytes drawn at random seldom form multi-byte sequences, so the pieces supply them: whole ones,
  // ones cut short, an overlong form, an encoded surrogate and a lead byte beyond the Unicode
  // range. U+FFFD itself is included because it is valid input and must stay a single character.
  const std::string pieces[] = {"a",
                                "\xc3\xa9",
                                "\xe4\xb8\xad",
                                "\xf0\x9f\x98\x80",
                                "\xff",
                                "\x80",
                                "\xc3",
                                "\xe4\xb8",
                                "\xf0\x9f\x98",
                                "\xed\xa0\x80",
                                "\xc1\xbf",
                                "\xf5\x80\x80\x80",
                                "\xef\xbf\xbd",
                                "\x7f"};
  for (int iter = 0; iter < 2000; ++iter) {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      if (rng() % 3 == 0) {
        // The range is 0x20 to 0xFF. Raw control characters are left out because Decode refuses
        // them instead of replacing them.
        s += static_cast<char>(0x20 + rng() % 0xE0);
      } else {
        s += pieces[rng() % std::size(pieces)];
      }
    }
    std::string in;
    for (char c : s) {
      // A bare quote would end the JSON string early and a backslash would start an escape;
      // without them the decoded value depends on UTF-8 repair alone.
      if (c != '"' && c != '\\') in += c;
    }
    auto v = Decode("\"" + in + "\"");
    ASSERT_TRUE(v) << errors::Quote(in);
    EXPECT_EQ(v->AsString(), platform::text::ToValidUTF8(in)) << errors::Quote(in);
    // And what Encode accepts as a string is what the text layer calls valid.
    EXPECT_EQ(Encode(Value(in)).has_value(), platform::text::ValidUTF8(in)) << errors::Quote(in);
  }
}

// Strings are scanned many bytes at a time; a byte that needs attention must be found at every
// position of a long string, on reading and on writing.
TEST(DecodeTest, SpecialByteAtEveryPosition) {
  struct Special {
    std::string raw;        // as written inside the JSON input
    std::string value;      // the decoded bytes
    std::string canonical;  // as the canonical text writes it
  };
  const std::vector<Special> specials = {
      {"\\\"", "\"", "\\\""},
      {"\\\\", "\\", "\\\\"},
      {"\\n", "\n", "\\n"},
      {"\\u0001", "\x01", "\\u0001"},
      {"\\u00e9", "\xc3\xa9", "\xc3\xa9"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xff", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\x7f", "\x7f", "\x7f"},
      {"/", "/", "/"},
  };
  for (const Special& sp : specials) {
    // Each special is tried at 1 + 2 + ... + 40 = 820 combinations of length and position,
    // including first, last and alone in the string.
    for (size_t len = 1; len <= 40; ++len) {
      for (size_t pos = 0; pos < len; ++pos) {
        // The special counts as one place whatever its byte length, hence len - pos - 1 after it.
        // Different filler on the two sides exposes a run copied from the wrong side.
        const std::string before(pos, 'a'), after(len - pos - 1, 'b');
        const std::string in = "\"" + before + sp.raw + after + "\"";
        auto v = Decode(in);
        ASSERT_TRUE(v) << errors::Quote(in);
        ASSERT_EQ(v->AsString(), before + sp.value + after) << errors::Quote(in);
        auto text = Encode(*v);
        ASSERT_TRUE(text);
        ASSERT_EQ(*text, "\"" + before + sp.canonical + after + "\"") << errors::Quote(in);
      }
    }
  }
  // A raw control character is refused wherever it is.
  for (size_t pos = 0; pos < 40; ++pos) {
    std::string in = "\"" + std::string(40, 'a') + "\"";
    // The 1 skips the opening quote, so the tab replaces one filler byte and the reported offset
    // is the same index, 1 + pos.
    in[1 + pos] = '\t';
    auto v = Decode(in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(),
              "canonical JSON: invalid character \"\\t\" at offset " + std::to_string(1 + pos));
  }
}

TEST(DecodeTest, Errors) {
  const std::string end = "canonical JSON: unexpected end of input";
  const std::string one = "canonical JSON must contain exactly one document";
  // Offsets are zero-based byte positions in the whole input: in "[1,]" the bracket is at 3. The
  // character is passed already quoted and escaped, as the message shows it.
  auto invalid = [](std::string ch, int offset) {
    return "canonical JSON: invalid character " + ch + " at offset " + std::to_string(offset);
  };
  RunCases({
      {"", "error: " + end},
      {" \n\t\r ", "error: " + end},
      {"[", "error: " + end},
      {"[1,", "error: " + end},
      {"{\"a\"", "error: " + end},
      {"{\"a\":", "error: " + end},
      {"\"abc", "error: " + end},
      {"\"\\u12", "error: " + end},
      {"tru", "error: " + end},
      {"-", "error: " + end},
      {"1.", "error: " + end},
      {"1e+", "error: " + end},
      // A second document, with or without white space between.
      {"{}{}", "error: " + one},
      {"{} {}", "error: " + one},
      {"1 2", "error: " + one},
      {"[]\"x\"", "error: " + one},
      {"{}[", "error: " + one},
      {"truefalse", "error: " + one},
      {"01", "error: " + one},
      // A syntax error after the document carries the tokenizer's error.
      {"{}]", "error: " + one + ": " + invalid("\"]\"", 2)},
      {"{} x", "error: " + one + ": " + invalid("\"x\"", 3)},
      {"1,", "error: " + one + ": " + invalid("\",\"", 1)},
      {"{}\"abc", "error: " + one + ": " + end},
      {"{}tr", "error: " + one + ": " + end},
      // Syntax errors inside the document are the tokenizer's own.
      {"[1,]", "error: " + invalid("\"]\"", 3)},
      {"[1 2]", "error: " + invalid("\"2\"", 3)},
      {"{\"a\" 1}", "error: " + invalid("\"1\"", 5)},
      {"{1:2}", "error: " + invalid("\"1\"", 1)},
      {"{\"a\":1,}", "error: " + invalid("\"}\"", 7)},
      {"]", "error: " + invalid("\"]\"", 0)},
      {"trux", "error: " + invalid("\"x\"", 3)},
      {"-a", "error: " + invalid("\"a\"", 1)},
      {"1.e3", "error: " + invalid("\"e\"", 2)},
      {"[012]", "error: " + invalid("\"1\"", 2)},
      {"\"a\x01\"", "error: " + invalid("\"\\x01\"", 2)},
      {"\"\\x\"", "error: " + invalid("\"x\"", 2)},
      {"\"\\u12g4\"", "error: " + invalid("\"g\"", 5)},
      {"\xff", "error: " + invalid("\"\\xff\"", 0)},
      {"\xc3\xa9", "error: " + invalid("\"\xc3\xa9\"", 0)},
      {"\xef\xbb\xbf{}", "error: " + invalid("\"\\ufeff\"", 0)},
      {"NaN", "error: " + invalid("\"N\"", 0)},
      // The decoder's own checks.
      {"1e400", "error: invalid JSON float \"1e400\": value out of range"},
      {"[-1.8e308]", "error: invalid JSON float \"-1.8e308\": value out of range"},
      {"{\"a\":1,\"\\u0061\":2}", "error: duplicate JSON object key \"a\""},
      {"{\"a\":{\"x\":1,\"x\":2}}", "error: duplicate JSON object key \"x\""},
      {"{\"\":1,\"\":1}", "error: duplicate JSON object key \"\""},
  });
}

// With several faults, the one met first in reading order is reported, exactly as a decoder
// that checks every key when it reads it would report it.
TEST(DecodeTest, FirstFaultInReadingOrder) {
  // A key is checked when it is read, before its value. That is why {"k":1,"k":{"q":1,"q":2}}
  // reports "k", while with the inner object first, its repeated "q" is met before the second "k".
  // A check made only when an object closes would have to remember where the repeat stood to give
  // the same answers.
  RunCases({
      // The first repeated key met, not the first in sorted order.
      {"{\"b\":1,\"a\":1,\"b\":2,\"a\":3}", "error: duplicate JSON object key \"b\""},
      {"{\"z\":1,\"y\":1,\"x\":1,\"y\":2,\"z\":2}", "error: duplicate JSON object key \"y\""},
      // A repeat comes before faults later in the document...
      {"{\"a\":1,\"a\":2,\"x\":[1e400]}", "error: duplicate JSON object key \"a\""},
      {"{\"a\":1,\"a\":}", "error: duplicate JSON object key \"a\""},
      {"{\"a\":1,\"a\"", "error: duplicate JSON object key \"a\""},
      {"[{\"a\":1,\"a\":2},1e999]", "error: duplicate JSON object key \"a\""},
      {"{\"k\":{\"q\":1,\"q\":2},\"k\":3}", "error: duplicate JSON object key \"q\""},
      {"{\"k\":1,\"k\":{\"q\":1,\"q\":2}}", "error: duplicate JSON object key \"k\""},
      // ...and after faults earlier in it.
      {"{\"x\":[1e400],\"a\":1,\"a\":2}",
       "error: invalid JSON float \"1e400\": value out of range"},
      {"{\"x\":[1,],\"a\":1,\"a\":2}",
       "error: canonical JSON: invalid character \"]\" at offset 8"},
      // The second document is only looked at once the first one decoded.
      {"{\"a\":1,\"a\":2} {}", "error: duplicate JSON object key \"a\""},
  });
}

TEST(DecodeTest, ErrorIdentities) {
  auto empty = Decode("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), kErrUnexpectedEnd));
  auto syntax = Decode("[1,]");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(errors::Is(syntax.error(), kErrSyntax));
  auto after = Decode("{}]");
  ASSERT_FALSE(after);
  // One error matches both sentinels here: trailing data, and the syntax error that the tokenizer
  // met in it.
  EXPECT_TRUE(errors::Is(after.error(), kErrSyntax));
  EXPECT_TRUE(errors::Is(after.error(), kErrTrailingData));
  for (std::string_view trailing : {"{}{}", "1 2", "{}\"abc"}) {
    auto second = Decode(trailing);
    ASSERT_FALSE(second) << trailing;
    EXPECT_TRUE(errors::Is(second.error(), kErrTrailingData)) << trailing;
  }
  // The counterpart: a fault within the first document, or no document at all, must not match the
  // trailing-data sentinel.
  for (std::string_view inside : {"[1,]", "{\"a\":", ""}) {
    auto bad = Decode(inside);
    ASSERT_FALSE(bad) << inside;
    EXPECT_FALSE(errors::Is(bad.error(), kErrTrailingData)) << inside;
  }
  auto range = Decode("1e400");
  ASSERT_FALSE(range);
  EXPECT_TRUE(errors::Is(range.error(), kErrFloatRange));
}

TEST(DecodeTest, DepthBound) {
  auto nest = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(Decode(nest(kMaxDepth, "[", "]")));
  // Each unit opens an object and an array, two levels, so half as many units reach the same
  // depth. This shows that both kinds count towards one bound.
  EXPECT_TRUE(Decode(nest(kMaxDepth / 2, "{\"k\":[", "]}")));
  // The last two inputs are also malformed: one never closes its brackets, the other has no value
  // at its centre. Expecting kErrTooDeep for them requires the bound to be applied on the way
  // down, before the end or the centre is reached.
  for (const std::string& deep :
       {nest(kMaxDepth + 1, "[", "]"), nest(kMaxDepth / 2 + 1, "{\"k\":[", "]}"),
        std::string(100000, '['), nest(100000, "{\"\":", "}")}) {
    auto v = Decode(deep);
    ASSERT_FALSE(v);
    EXPECT_TRUE(errors::Is(v.error(), kErrTooDeep));
    EXPECT_NE(v.error().Message().find("512"), std::string::npos) << v.error().Message();
  }
}

}  // namespace
}  // namespace darovidiz::canonical
