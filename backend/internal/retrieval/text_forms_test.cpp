/*
 * Checks the text forms against fixed tables and against a real Python 3, which the oracle helper
 * runs as a child process. Inputs go to Python as arguments and its printed lines are matched to
 * them by position, so the tests check the line count before they index. Rounding, date-times and
 * case folding are compared this way; value texts, tokens and payload dumps have their expected
 * strings written out.
 */
#include "internal/retrieval/text_forms.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "platform/text/text.h"

namespace darovidiz::retrieval {
namespace {

namespace oracle = platform::oracle;

// A text that does not decode is reported and replaced by null, so the calling test runs on with a
// usable value.
canonical::Value Json(std::string_view text) {
  auto v = canonical::Decode(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : canonical::Value(canonical::Null{});
}

TEST(PythonText, ValuesTable) {
  struct Case {
    std::string json;
    std::string want;
  };
  // The 30-digit integer has to come through digit for digit, so it cannot pass through a double
  // or a 64-bit integer. Object keys come out sorted whatever their order in the JSON, and the
  // empty object under "z" leaves a blank at the end of the last text.
  const std::vector<Case> cases = {
      {"null", "None"},
      {"true", "True"},
      {"false", "False"},
      {"12", "12"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"1.0", "1.0"},
      {"0.85", "0.85"},
      {"1e-05", "1e-05"},
      {"\"Straße\"", "Straße"},
      {"{}", ""},
      {"[]", ""},
      {"{\"b\":1,\"a\":[true,null,\"x\"]}", "a True None x b 1"},
      {"{\"z\":{},\"y\":{\"k\":\"v\"}}", "y k v z "},
  };
  for (const Case& c : cases) {
    auto got = PythonText(Json(c.json));
    ASSERT_TRUE(got) << c.json << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.json;
  }
  // PythonStr takes scalars alone: an absent value and an array both fail, and the message names
  // what was given.
  auto absent = PythonStr(canonical::Value());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "unsupported scalar <nil>");
  auto array = PythonStr(Json("[1]"));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().Message(), "unsupported scalar array");
}

// Python's own round() and str(datetime) over the same inputs.
TEST(PythonForms, RoundAndDateTimeAgreeWithPython) {
  // Several values sit at or near a half in the ninth decimal, such as 1.666666665 and 5e-9, where
  // the exact binary value decides the direction. Others round to zero, are whole already, or are
  // too large for a fraction to survive.
  const std::vector<double> xs = {
      2.675,   0.125, 0.375, 1.0 + 2.0 / 3.0, 1.666666665, 123456.123456785, 1e-9,
      -2.5e-8, 5e-9,  3.0,   1e20 + 0.5,      0.1 + 0.2};
  std::string args;
  std::vector<std::string> argv;
  for (double x : xs) {
    char buf[64];
    // 17 significant digits are enough to give back the same double, so Python rounds exactly the
    // value that PythonRound gets.
    std::snprintf(buf, sizeof buf, "%.17g", x);
    argv.emplace_back(buf);
  }
  auto out = oracle::RunPython(
      "import sys\nfor a in sys.argv[1:]:\n    print(repr(round(float(a), 8)))\n", argv);
  ASSERT_TRUE(out) << "python3 did not run";
  const std::vector<std::string> lines = oracle::Lines(*out);
  ASSERT_EQ(lines.size(), xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    // Python's repr reads back to the same double, so the two results can be compared exactly,
    // without a tolerance.
    EXPECT_EQ(PythonRound(8, xs[i]), std::strtod(lines[i].c_str(), nullptr))
        << argv[i] << " python says " << lines[i];
  }

  struct Instantish {
    int64_t seconds;
    int32_t nanos;
  };
  // Covers a plain fraction, no fraction, the smallest one (1000 ns gives .000001) and the
  // largest, where 999999999 ns must stay .999999 and not carry into the next second.
  const std::vector<Instantish> ts = {
      {1741064767, 250000000},
      {1741064767, 0},
      {0, 1000},
      {4102444799, 999999999},
      {1704067200, 999}};  // the last has less than a microsecond: no fraction
  std::vector<std::string> targs;
  for (const auto& t : ts) {
    targs.push_back(std::to_string(t.seconds));
    // Python's datetime holds microseconds and no finer part, so the nanoseconds are cut here just
    // as DateTime cuts them.
    targs.push_back(std::to_string(t.nanos / 1000));
  }
  // The fraction is set by replace(microsecond=...) and not added to the timestamp, which keeps it
  // out of floating-point arithmetic.
  auto dates = oracle::RunPython(
      "import sys, datetime\n"
      "a = sys.argv[1:]\n"
      "for i in range(0, len(a), 2):\n"
      "    d = datetime.datetime.fromtimestamp(int(a[i]), datetime.timezone.utc)"
      ".replace(microsecond=int(a[i+1]))\n"
      "    print(str(d)); print(d.isoformat())\n",
      targs);
  ASSERT_TRUE(dates);
  const std::vector<std::string> dl = oracle::Lines(*dates);
  ASSERT_EQ(dl.size(), ts.size() * 2);
  for (size_t i = 0; i < ts.size(); ++i) {
    const Instant t{ts[i].seconds, ts[i].nanos};
    EXPECT_EQ(PythonDateTime(t), dl[2 * i]);
    EXPECT_EQ(PythonISO(t), dl[2 * i + 1]);
  }
  EXPECT_EQ(PythonDateTime(Instant{1741064767, 250000000}), "2025-03-04 05:06:07.250000+00:00");
}

// Full case folding as Python's str.casefold() does it (the C and F mappings).
TEST(CaseFold, AgreesWithPython) {
  // Includes letters that grow when folded (ß, ŉ, ΐ, the ﬁ ligature), both forms of small sigma,
  // titlecase ǅ, full-width letters and a Cherokee letter. The plain ASCII text takes the branch
  // of CaseFold that does without the Unicode tables.
  const std::vector<std::string> texts = {
      "Straße",   "STRASSE",     "ẞ", "İstanbul", "ΣΊΣΥΦΟΣ ς", "ﬁle",     "ǅ Ǆ",
      "ÅNGSTRÖM", "plain ascii", "ŉ", "ΐ",        "Ꭰ",         "Ｆｕｌｌ"};
  auto out =
      oracle::RunPython("import sys\nfor a in sys.argv[1:]:\n    print(a.casefold())\n", texts);
  ASSERT_TRUE(out);
  const std::vector<std::string> lines = oracle::Lines(*out);
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(CaseFold(texts[i]), lines[i]) << texts[i];
  // The byte 0xFF cannot occur in UTF-8; it becomes U+FFFD, whose three bytes are EF BF BD, and
  // the letters around it stay.
  EXPECT_EQ(CaseFold("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(CaseFold("İ"), "i\xCC\x87");
}

// Every code point: the foldings are exactly Python's (its Unicode case folding data, C and F
// mappings), 1426 to one character and 104 to several, and nothing else changes.
TEST(CaseFold, EveryCodePointAgreesWithPython) {
  // Prints a line just for code points that change, as the code point in hex, a blank and the
  // folded UTF-8 bytes in hex: ß gives "DF 7373". Surrogates are left out on both sides, as they
  // have no UTF-8 form.
  auto out = oracle::RunPython(
      "for cp in range(0x110000):\n"
      "    if 0xD800 <= cp <= 0xDFFF: continue\n"
      "    f = chr(cp).casefold()\n"
      "    if f != chr(cp): print('%X' % cp, f.encode('utf-8').hex())\n");
  ASSERT_TRUE(out) << "python3 did not run";
  std::map<char32_t, std::string> want;
  for (const std::string& line : oracle::Lines(*out)) {
    const size_t space = line.find(' ');
    const auto cp = static_cast<char32_t>(std::stoul(line.substr(0, space), nullptr, 16));
    std::string bytes;
    // Takes two hex digits per byte, starting after the blank; "7373" becomes the two bytes of
    // "ss".
    for (size_t i = space + 1; i + 1 < line.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    want[cp] = bytes;
  }
  size_t simple = 0, full = 0, changed = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    platform::text::AppendRune(one, cp);
    const std::string folded = CaseFold(one);
    auto it = want.find(cp);
    // Python listed no change for this code point, so CaseFold has to return it as it was.
    if (it == want.end()) {
      if (folded != one) ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp);
      continue;
    }
    ++changed;
    EXPECT_EQ(folded, it->second) << "U+" << std::hex << static_cast<uint32_t>(cp);
    (platform::text::RuneCount(it->second) == 1 ? simple : full) += 1;
  }
  // Shows that each code point Python listed was reached by the loop. The two fixed counts below
  // add up to 1530 and belong to one state of the Unicode data, so a Python with other folding
  // tables can make them fail.
  EXPECT_EQ(changed, want.size());
  EXPECT_EQ(simple, 1426u);
  EXPECT_EQ(full, 104u);
}

TEST(Tokens, RunsOfLettersNumbersUnderscoreFolded) {
  struct Case {
    std::string text;
    std::set<std::string> want;
  };
  // Digits count in any script, an underscore joins, and a hyphen splits. The broken byte becomes
  // U+FFFD, which is no letter, so "a" and "b" fall apart. That literal is written in two pieces
  // because "\xffb" would be read as one longer hex escape.
  const std::vector<Case> cases = {
      {"Deploy deploy", {"deploy"}},
      {"build-cache", {"build", "cache"}},
      {"Straße", {"strasse"}},
      {"STRASSE", {"strasse"}},
      {"snake_case x2 ٣٤", {"snake_case", "x2", "٣٤"}},
      {"  ,;  ", {}},
      {"a\xff"
       "b",
       {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.want) << c.text;
}

TEST(PayloadDump, EveryKind) {
  struct Case {
    std::string name;
    domain::MemoryPayload payload;
    std::string want;
  };
  domain::WorkingMemoryPayload working;
  working.key = "agent-note:1";
  working.value = Json("{\"n\":1,\"ok\":true}");
  // The copy keeps the key, and the lines below replace the rest: an absent value has to read
  // "None" instead of failing the dump.
  domain::WorkingMemoryPayload working_full = working;
  working_full.value = canonical::Value();
  working_full.purpose = "why";
  working_full.expires_at = Instant{1741064767, 0};
  domain::SemanticMemoryPayload semantic;
  semantic.subject = "db";
  semantic.predicate = "engine";
  semantic.object = Json("\"postgres\"");
  semantic.confidence = 1;
  // Builds a separate object because the decoded value is a temporary that is gone at the end of
  // this statement.
  semantic.qualifiers = canonical::Object(Json("{\"env\":\"prod\"}").AsObject());
  // The details stay empty, so the expected dump has two blanks after "details": one after the
  // name and one from the join.
  domain::EpisodicMemoryPayload episodic;
  episodic.episode_id = "ep-1";
  episodic.summary = "Shipped";
  episodic.occurred_at = Instant{1741064767, 250000000};
  episodic.participants = {"ann", "bob"};
  domain::ProceduralMemoryPayload procedural;
  procedural.procedure = "release";
  procedural.applicability = "always";
  // Each step gives ordinal, instruction and guard in that order, while the dump lists guard
  // first. The missing guard has to read "None".
  procedural.steps = {{1, "build", std::nullopt}, {2, "push", "tests pass"}};
  const std::vector<Case> cases = {
      {"working",
       {working},
       "expires_at None key agent-note:1 kind MemoryKind.WORKING purpose None value n 1 ok True"},
      {"working with purpose and expiry",
       {working_full},
       "expires_at 2025-03-04 05:06:07+00:00 key agent-note:1 kind MemoryKind.WORKING purpose "
       "why value None"},
      {"semantic",
       {semantic},
       "confidence 1.0 kind MemoryKind.SEMANTIC object postgres predicate engine qualifiers env "
       "prod subject db"},
      {"episodic",
       {episodic},
       "details  episode_id ep-1 kind MemoryKind.EPISODIC occurred_at 2025-03-04 "
       "05:06:07.250000+00:00 participants ann bob summary Shipped"},
      {"procedural",
       {procedural},
       "applicability always kind MemoryKind.PROCEDURAL procedure release steps guard None "
       "instruction build ordinal 1 guard tests pass instruction push ordinal 2"},
  };
  for (const Case& c : cases) {
    auto got = PayloadDumpText(c.payload);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace darovidiz::retrieval
