// DecodeLenient: the general-purpose reading rules on the strict decoder's tokenizer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::canonical {
namespace {

namespace fs = std::filesystem;

// The canonical text of what was read (Floats carry a fraction or an exponent there, Ints do
// not), or the reader's message behind "error: ".
std::string Read(std::string_view in, LenientOptions options = {}) {
  auto v = DecodeLenient(in, options);
  if (!v) return "error: " + v.error().Message();
  auto text = Encode(*v);
  if (!text) return "encode error: " + text.error().Message();
  return *text;
}

TEST(DecodeLenient, Rules) {
  const LenientOptions exact_ints{.numbers_as_float = false};
  const LenientOptions refuse_repeats{.last_duplicate_wins = false};
  const LenientOptions shallow{.max_depth = 2};
  struct Case {
    std::string in;
    LenientOptions options;
    std::string want;
  };
  const std::vector<Case> cases = {
      // A repeated key keeps its last value, whatever the values are and however many members.
      {R"({"b":1,"a":2,"b":3})", {}, R"({"a":2.0,"b":3.0})"},
      {R"({"a":{"x":1,"x":[2]},"a":{"y":true,"y":null}})", {}, R"({"a":{"y":null}})"},
      {R"({"k":1,"k":2,"k":3,"k":4})", {}, R"({"k":4.0})"},
      // Refused when asked, naming the first repeat in reading order (not the inner object's,
      // which closes first).
      {R"({"a":1,"a":2,"b":{"c":1,"c":2}})", refuse_repeats,
       "error: duplicate JSON object key \"a\""},
      {R"({"a":1,"b":{"a":2}})", refuse_repeats, R"({"a":1.0,"b":{"a":2.0}})"},
      // Every number a Float, integers too; or integers exact on request.
      {"[0, -0, 7, -12, 2.5, 1E2]", {}, "[0.0,-0.0,7.0,-12.0,2.5,100.0]"},
      {"[7, -0, 123456789012345678901234567890, 2.5]", exact_ints,
       "[7,0,123456789012345678901234567890,2.5]"},
      // Beyond the binary64 range: refused above it (integers too), nearest value below it.
      {"1e400", {}, "error: json: cannot unmarshal number 1e400 into a binary64 value"},
      {"-" + std::string(400, '9'),
       {},
       "error: json: cannot unmarshal number -" + std::string(400, '9') + " into a binary64 value"},
      {"[1e-400, -1e-400, 2.5e-324, 5e-324]", {}, "[0.0,-0.0,5e-324,5e-324]"},
      // Invalid UTF-8 and unpaired surrogate escapes read as U+FFFD, one per bad byte.
      {"[\"a\xff"
       "b\", \"\xc0\xaf\", \"\xe2\x82\", \"\xf4\x90\x80\x80\"]",
       {},
       "[\"a\xef\xbf\xbd"
       "b\",\"\xef\xbf\xbd\xef\xbf\xbd\",\"\xef\xbf\xbd\xef\xbf\xbd\","
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]"},
      {R"(["\udc00", "\ud800x", "\ud83d\ude00"])",
       {},
       "[\"\xef\xbf\xbd\",\"\xef\xbf\xbdx\",\"\xf0\x9f\x98\x80\"]"},
      {"{\"\xff\":1}", {}, "{\"\xef\xbf\xbd\":1.0}"},
      // The depth bound counts arrays and objects alike.
      {"[{\"a\":1}]", shallow, "[{\"a\":1.0}]"},
      {"[{\"a\":[]}]", shallow, "error: exceeded max depth"},
      {"{\"a\":{\"b\":{}}}", shallow, "error: exceeded max depth"},
      {"1", LenientOptions{.max_depth = 0}, "1.0"},
      {"[]", LenientOptions{.max_depth = 0}, "error: exceeded max depth"},
      // Faults in the reader's wording; the first in reading order wins.
      {" ", {}, "error: unexpected end of JSON input"},
      {"[1,", {}, "error: unexpected end of JSON input"},
      {"[1] [2]", {}, "error: invalid character '[' after top-level value"},
      {"[\x80]", {}, "error: invalid character '\\x80' looking for beginning of value"},
      {R"({"a":1,})",
       {},
       "error: invalid character '}' looking for beginning of object key string"},
      {"[\"\t\"]", {}, "error: invalid character '\\t' in string literal"},
      {"[fals]", {}, "error: invalid character ']' in literal false (expecting 'e')"},
      {"[1e]", {}, "error: invalid character ']' in exponent of numeric literal"},
      {"[[[1 2", shallow, "error: exceeded max depth"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.in, c.options), c.want) << c.in;
}

TEST(DecodeLenient, DefaultDepthIsAThousand) {
  const std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(DecodeLenient(ok));  // deeper than Encode goes: checked without it
  EXPECT_EQ(Read("[" + ok + "]"), "error: exceeded max depth");
}

// Number literals (long integers, halfway cases, both ends of the range) against Python's
// correctly rounded float(): the same binary64 bits, or a refusal where Python gives inf.
TEST(DecodeLenient, NumbersRoundAsPythonFloat) {
  const auto out = platform::oracle::RunPython(R"PY(
import random, struct
r = random.Random(20250101)
lits = []
for e in (53, 54, 63, 64, 70, 100, 1023, 1024):
    for d in (-1, 0, 1):
        lits.append(str(2**e + d))
        # Just above and below the halfway point between neighbours of 2**e.
        lits.append(str(2**e + 2**max(e - 53, 0) * 1 + d))
for _ in range(1500):
    n = r.randint(1, 330)
    s = str(r.randint(1, 9)) + ''.join(r.choice('0123456789') for _ in range(n - 1))
    if r.random() < 0.3:
        s = '-' + s
    if r.random() < 0.3:
        s += '.' + ''.join(r.choice('0123456789') for _ in range(r.randint(1, 30)))
    if r.random() < 0.3:
        s += 'e' + str(r.randint(-700, 330))
    lits.append(s)
lits += ['1e-400', '2.4703282292062327e-324', '2.4703282292062328e-324', '1.7976931348623157e308',
         '1.7976931348623158e308', '1.7976931348623159e308', '179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174' + '0' * 5]
for s in lits:
    f = float(s)
    print(s, 'inf' if f in (float('inf'), float('-inf')) else struct.pack('>d', f).hex())
)PY");
  ASSERT_TRUE(out);
  const auto lines = platform::oracle::Lines(*out);
  ASSERT_GT(lines.size(), 1500u);
  for (const std::string& line : lines) {
    const size_t space = line.find(' ');
    const std::string lit = line.substr(0, space);
    const std::string want = line.substr(space + 1);
    auto v = DecodeLenient(lit);
    if (want == "inf") {
      ASSERT_FALSE(v) << lit;
      EXPECT_EQ(v.error().Message(),
                fmt::format("json: cannot unmarshal number {} into a binary64 value", lit));
      continue;
    }
    ASSERT_TRUE(v) << lit << ": " << v.error().Message();
    ASSERT_TRUE(v->IsFloat()) << lit;
    EXPECT_EQ(fmt::format("{:016x}", std::bit_cast<uint64_t>(v->AsFloat())), want) << lit;
  }
}

// The parsing corpus: every document RFC 8259 accepts is read (repeated keys included), every
// one it refuses is refused.
TEST(DecodeLenient, JSONTestSuite) {
  const fs::path dir = fs::path(DAROVIDIZ_SOURCE_DIR) / "backend" / "internal" / "canonical" /
                       "testdata" / "JSONTestSuite" / "test_parsing";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("y_") && !name.starts_with("n_")) continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    auto v = DecodeLenient(s.str());
    if (name.starts_with("y_")) {
      EXPECT_TRUE(v) << name << ": " << v.error().Message();
    } else {
      EXPECT_FALSE(v) << name;
    }
    ++seen;
  }
  EXPECT_GT(seen, 270);
}

// Numbers kept as written: a fraction or exponent stays its text (whatever its magnitude) and
// is encoded back unchanged; integers stay exact; other kinds are untouched.
TEST(DecodeLenient, KeepsNumberTexts) {
  LenientOptions exact;
  exact.numbers_as_float = false;
  exact.keep_number_text = true;
  const struct {
    const char* text;
    Kind kind;
  } cases[] = {
      {"1e400", Kind::NumberText}, {"2.0e9", Kind::NumberText},
      {"-0.50", Kind::NumberText}, {"1E-400", Kind::NumberText},
      {"12", Kind::Int},           {"123456789012345678901234", Kind::Int},
  };
  for (const auto& c : cases) {
    auto v = DecodeLenient(std::string("[") + c.text + "]", exact);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    const Value& n = v->AsArray()[0];
    EXPECT_EQ(n.kind(), c.kind) << c.text;
    if (c.kind == Kind::NumberText) {
      EXPECT_EQ(n.AsNumberText(), c.text);
    }
    EXPECT_EQ(Encode(*v).value(), std::string("[") + c.text + "]");
  }
  EXPECT_EQ(KindName(Kind::NumberText), "number");
  // Without the option a magnitude beyond binary64 is refused, as before.
  LenientOptions ints;
  ints.numbers_as_float = false;
  EXPECT_FALSE(DecodeLenient("1e400", ints).has_value());
  EXPECT_TRUE(DecodeLenient("1.5", ints)->IsFloat());
  EXPECT_TRUE(Value::NumberText("7.0").IsNumberText());
  EXPECT_TRUE(Equal(Value::NumberText("7.0"), DecodeLenient("7.0", exact).value()));
}

}  // namespace
}  // namespace darovidiz::canonical
