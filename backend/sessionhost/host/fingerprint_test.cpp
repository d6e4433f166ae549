/*
 * Pins the canonical form of client JSON and the split between two kinds of refusal. Raw text goes
 * through CanonicalRawJSON and is encoded again for comparison, partly against Python. Well-formed
 * input the model does not accept gives kErrInvalidRequest, while malformed input keeps the
 * reader's own error.
 */
#include "sessionhost/host/fingerprint.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {
namespace {

// Folds failures into the returned text, so a comparison that fails shows the error message.
std::string Canon(std::string_view raw) {
  auto v = CanonicalRawJSON(raw);
  if (!v) return "error: " + v.error().Message();
  auto text = canonical::Encode(*v);
  return text ? *text : "error: " + text.error().Message();
}

TEST(FingerprintJSON, FormattingDoesNotMatter) {
  const std::string a = R"({"b":1,"a":[true,null,"x"]})";
  const std::string b = " {\n \"a\" : [ true , null , \"x\" ] ,\t\"b\" : 1 }\n";
  EXPECT_EQ(Canon(a), Canon(b));
  EXPECT_EQ(Canon(a), R"({"a":[true,null,"x"],"b":1})");
}

// Python's json with sorted keys and no white space is the reference encoding for these inputs.
TEST(FingerprintJSON, MatchesPythonOracle) {
  // The rows cover an escape that must come out as the character itself, both ends of the signed
  // 64-bit range, and a duplicate key, where the later value 2 wins.
  const std::vector<std::string> inputs = {
      R"({"z":{"y":[1,-2,3],"x":"\u00e9"},"a":false})",
      R"([9223372036854775807,-9223372036854775808,0])",
      R"({"dup":1,"dup":2})",
      R"({"nested":[[[]],{}],"s":"tab\tline"})",
  };
  for (const std::string& in : inputs) {
    auto out = platform::oracle::RunPython(
        "import json,sys\n"
        "v=json.loads(sys.argv[1])\n"
        "sys.stdout.write(json.dumps(v,sort_keys=True,separators=(',',':'),ensure_ascii=False))\n",
        {in});
    ASSERT_TRUE(out) << in;
    EXPECT_EQ(Canon(in), *out) << in;
  }
}

// Invalid UTF-8 inside a string is read as U+FFFD, one for each byte that starts no valid
// character, as the ordinary reader does; a key is read the same way.
TEST(FingerprintJSON, InvalidUTF8BecomesReplacementCharacters) {
  EXPECT_EQ(Canon("\"a\xff"
                  "b\""),
            "\"a\xef\xbf\xbd"
            "b\"");
  // The key has one stray lead byte and gets one replacement; the value has two bytes of an
  // unfinished character and gets two.
  EXPECT_EQ(Canon("{\"k\xc3\":\"\xe2\x82\"}"), "{\"k\xef\xbf\xbd\":\"\xef\xbf\xbd\xef\xbf\xbd\"}");
  EXPECT_EQ(Canon("\"\xe2\x82\xac\""), "\"\xe2\x82\xac\"");  // valid text is unchanged
}

TEST(FingerprintJSON, Numbers) {
  EXPECT_EQ(Canon("-0"), "0");
  EXPECT_EQ(Canon("9223372036854775807"), "9223372036854775807");
  // 1e3 and 2.0 are whole in value but refused, because the notation decides.
  for (std::string_view bad : {"9223372036854775808", "-9223372036854775809", "1.5", "1e3",
                               "[1,2.0]", R"({"a":{"b":1E2}})"}) {
    auto v = CanonicalRawJSON(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(errors::Is(v.error(), kErrInvalidRequest)) << bad;
  }
}

TEST(FingerprintJSON, OneValueOnly) {
  // "01" ends its first number after the 0, and "truex" its literal after four characters; what
  // follows counts as a second value.
  for (std::string_view bad : {"[1][2]", "[1] [2]", "{} x", "1 2", "\"a\"\"b\"", "[1],", "01", "1x",
                               "truex", "null null"}) {
    auto v = CanonicalRawJSON(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(errors::Is(v.error(), kErrInvalidRequest)) << bad << ": " << v.error().Message();
  }
  EXPECT_EQ(Canon("[1]   \n"), "[1]");
}

TEST(FingerprintJSON, ReaderErrorsPassThrough) {
  // "[1,]" closes at the end of the text, so nothing trails it and the syntax error is reported as
  // it is.
  for (std::string_view bad :
       {"", "   ", "[1", "{\"a\":}", "tru", "-", "1.", "1e+", "x1", "[1,]"}) {
    auto v = CanonicalRawJSON(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_FALSE(errors::Is(v.error(), kErrInvalidRequest)) << bad;
  }
  EXPECT_EQ(CanonicalRawJSON("").error().Message(), "unexpected end of JSON input");
}

TEST(FingerprintJSON, CanonicalAnyRefusesFloats) {
  auto decoded = canonical::DecodeLenient(R"({"a":[1,0.5]})", {.numbers_as_float = false});
  ASSERT_TRUE(decoded);
  auto v = CanonicalAny(*decoded);
  ASSERT_FALSE(v);
  EXPECT_TRUE(errors::Is(v.error(), kErrInvalidRequest));
  // An absent value is refused, unlike an explicit null.
  EXPECT_FALSE(CanonicalAny(canonical::Value()));  // no value at all
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
