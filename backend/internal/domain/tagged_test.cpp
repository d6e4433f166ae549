// The tagged form of field tables (AppendTagged, TaggedJSON, OmitEmpty) and the write-only
// entry, through test-only records. Expected texts are written out by hand from the writer's
// rules.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"

namespace darovidiz::domain {
namespace {

using jsonwriter::RawJSON;

// The smallest record with a table. It serves as a nested record in the types below and, as its
// entries can only be written, as the subject of the decoding refusal at the end.
struct Leaf {
  std::string name;
  Instant at;

  static const Fields<Leaf>& Table() {
    // Built once on the first call and kept for the whole run, so the returned reference stays
    // valid.
    static const Fields<Leaf> table{
        Written<&Leaf::name>("name"),
        Written<&Leaf::at>("at"),
    };
    return table;
  }
};

// Every kind of member under OmitEmpty; instants and records are never empty.
struct Omits {
  std::string text;
  int64_t count = 0;
  bool flag = false;
  double ratio = 0;
  std::optional<std::string> maybe;
  std::optional<Instant> when;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> list;
  canonical::Object object;
  canonical::Value value;
  RawJSON raw;
  std::optional<Leaf> child;
  Instant at;
  Leaf leaf;

  // Table order is output order. The two members that OmitEmpty never drops, at and leaf, come
  // last, so whatever a case sets appears in front of one fixed tail.
  static const Fields<Omits>& Table() {
    static const Fields<Omits> table{
        OmitEmpty(Written<&Omits::text>("text")),     OmitEmpty(Written<&Omits::count>("count")),
        OmitEmpty(Written<&Omits::flag>("flag")),     OmitEmpty(Written<&Omits::ratio>("ratio")),
        OmitEmpty(Written<&Omits::maybe>("maybe")),   OmitEmpty(Written<&Omits::when>("when")),
        OmitEmpty(Written<&Omits::tags>("tags")),     OmitEmpty(Written<&Omits::list>("list")),
        OmitEmpty(Written<&Omits::object>("object")), OmitEmpty(Written<&Omits::value>("value")),
        OmitEmpty(Written<&Omits::raw>("raw")),       OmitEmpty(Written<&Omits::child>("child")),
        OmitEmpty(Written<&Omits::at>("at")),         OmitEmpty(Written<&Omits::leaf>("leaf")),
    };
    return table;
  }
};

// Turns a failure into text, so a comparison shows the error message and an empty result is never
// dereferenced.
std::string Tagged(const auto& rec) {
  Result<std::string> text = TaggedJSON(rec);
  if (!text) return "<error: " + text.error().Message() + ">";
  return *text;
}

// For most optionals presence counts, not content: a present "" or zero instant is written. An
// optional list is the exception and is dropped when it has no items. A dynamic value is dropped
// only when null, so false, "" and 0 stay, but raw text holding null is written. Negative zero
// equals zero and is dropped.
TEST(TaggedForm, OmitEmptyOfEachKind) {
  const std::string tail =
      R"("at":"1970-01-01T00:00:00Z","leaf":{"name":"","at":"1970-01-01T00:00:00Z"})";
  struct Case {
    std::string name;
    std::function<void(Omits&)> set;
    std::string member;  // "" when the change leaves the member out
  };
  const std::vector<Case> cases = {
      {"zero record", [](Omits&) {}, ""},
      {"text", [](Omits& o) { o.text = "x"; }, R"("text":"x")"},
      {"text of a blank", [](Omits& o) { o.text = " "; }, R"("text":" ")"},
      {"negative count", [](Omits& o) { o.count = -1; }, R"("count":-1)"},
      {"flag", [](Omits& o) { o.flag = true; }, R"("flag":true)"},
      {"ratio", [](Omits& o) { o.ratio = 0.5; }, R"("ratio":0.5)"},
      {"negative zero ratio", [](Omits& o) { o.ratio = -0.0; }, ""},
      {"present empty optional", [](Omits& o) { o.maybe = ""; }, R"("maybe":"")"},
      {"present zero instant", [](Omits& o) { o.when = Instant{}; },
       R"("when":"1970-01-01T00:00:00Z")"},
      {"list of one empty text", [](Omits& o) { o.tags = {""}; }, R"("tags":[""])"},
      {"present list without items", [](Omits& o) { o.list = std::vector<std::string>{}; }, ""},
      {"present list", [](Omits& o) { o.list = std::vector<std::string>{"a"}; }, R"("list":["a"])"},
      {"empty object", [](Omits& o) { o.object = canonical::Object{}; }, ""},
      {"object",
       [](Omits& o) {
         o.object = canonical::Object{{"k", canonical::Value(1)}};
       },
       R"("object":{"k":1})"},
      {"null value", [](Omits& o) { o.value = canonical::Value(canonical::Null{}); }, ""},
      {"false value", [](Omits& o) { o.value = canonical::Value(false); }, R"("value":false)"},
      {"empty text value", [](Omits& o) { o.value = canonical::Value(""); }, R"("value":"")"},
      {"zero value", [](Omits& o) { o.value = canonical::Value(0); }, R"("value":0)"},
      {"raw text", [](Omits& o) { o.raw = RawJSON{" [ ] "}; }, R"("raw":[])"},
      {"raw null", [](Omits& o) { o.raw = RawJSON{"null"}; }, R"("raw":null)"},
      {"present zero record", [](Omits& o) { o.child = Leaf{}; },
       R"("child":{"name":"","at":"1970-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so that the change under test is the only one.
    Omits o;
    c.set(o);
    // The comma goes with the member, because the tail follows in any case. The text case gives
    // {"text":"x", and then the tail; the zero record gives the tail alone in its braces.
    const std::string want = "{" + (c.member.empty() ? "" : c.member + ",") + tail + "}";
    EXPECT_EQ(Tagged(o), want);
  }
}

// A record written whole by its own hook.
struct Embedded {
  std::string json;

  // This hook writes the tagged form straight from the text, so the keys keep their stored order.
  // An empty text comes out as null, as the zero sheet below expects.
  static Status ToTagged(std::string& out, const Embedded& e) {
    return jsonwriter::AppendRaw(out, e.json);
  }
  // The canonical form needs a value and not text, hence a second hook. Once decoded, the keys are
  // sorted like those of any other object.
  static Result<canonical::Value> ToCanonical(const Embedded& e) {
    return canonical::Decode(e.json);
  }
};

// Has one member for each shape that a written entry must handle. The names run from zeta to
// alpha, so output in table order cannot be mistaken for sorted output.
struct Sheet {
  std::string zeta;
  std::string text;
  std::optional<std::vector<Leaf>> absent_list;
  std::vector<Leaf> leaves;
  std::optional<Leaf> maybe_leaf;
  std::vector<std::optional<std::string>> holes;
  double ratio = 0;
  canonical::Value any;
  RawJSON raw;
  Embedded embedded;
  Instant at;
  int64_t alpha = 0;

  // The kind entry has no member behind it: it writes a constant, at its own place between
  // embedded and at.
  static const Fields<Sheet>& Table() {
    static const Fields<Sheet> table{
        Written<&Sheet::zeta>("zeta"),
        Written<&Sheet::text>("text"),
        Written<&Sheet::absent_list>("absent_list"),
        Written<&Sheet::leaves>("leaves"),
        Written<&Sheet::maybe_leaf>("maybe_leaf"),
        Written<&Sheet::holes>("holes"),
        Written<&Sheet::ratio>("ratio"),
        Written<&Sheet::any>("any"),
        Written<&Sheet::raw>("raw"),
        Written<&Sheet::embedded>("embedded"),
        Tag<Sheet>("kind", "GoalStatus", "active"),
        Written<&Sheet::at>("at"),
        Written<&Sheet::alpha>("alpha"),
    };
    return table;
  }
};

Sheet FullSheet() {
  Sheet s;
  s.zeta = "z";
  s.text = "<b>\"Tom & Jerry\"</b>\n\xe2\x80\xa8\x01\xff";
  // The first number is seconds since 1970, here noon UTC on 1 May 2024, and the second is
  // nanoseconds. Ten nanoseconds must print as .00000001, without the trailing zero.
  s.leaves = {Leaf{"one", Instant{1714564800, 0}}, Leaf{"two", Instant{1714564800, 10}}};
  s.holes = {std::nullopt, "h"};
  s.ratio = 1e21;
  // The keys are given as b, a and come out as a, b even in the tagged form, because a canonical
  // object is written sorted.
  s.any =
      canonical::Value(canonical::Object{{"b", canonical::Value(2)}, {"a", canonical::Value("&")}});
  // The blanks must go and the angle brackets must be escaped, while the keys keep the order of
  // the text.
  s.raw = RawJSON{R"( { "memory_id" : "m<1>" , "revision" : 2 } )"};
  s.embedded = Embedded{R"({"z":1,"a":[true]})"};
  // The tagged form cuts the fraction to .12345, while the canonical form pads it to six digits,
  // .123450.
  s.at = Instant{1714564800, 123450000};
  s.alpha = -7;
  return s;
}

TEST(TaggedForm, TableOrderNestingEscapesAndTimes) {
  EXPECT_EQ(Tagged(FullSheet()),
            R"({"zeta":"z",)"
            R"("text":"\u003cb\u003e\"Tom \u0026 Jerry\"\u003c/b\u003e\n\u2028\u0001\ufffd",)"
            R"("absent_list":null,)"
            R"("leaves":[{"name":"one","at":"2024-05-01T12:00:00Z"},)"
            R"({"name":"two","at":"2024-05-01T12:00:00.00000001Z"}],)"
            R"("maybe_leaf":null,"holes":[null,"h"],"ratio":1e+21,"any":{"a":"\u0026","b":2},)"
            R"("raw":{"memory_id":"m\u003c1\u003e","revision":2},"embedded":{"z":1,"a":[true]},)"
            R"("kind":"active","at":"2024-05-01T12:00:00.12345Z","alpha":-7})");

  // Without OmitEmpty every entry is written even for a default record: absent optionals as null,
  // empty vectors as [] and the constant kind as ever.
  Sheet zero;
  EXPECT_EQ(Tagged(zero),
            R"({"zeta":"","text":"","absent_list":null,"leaves":[],"maybe_leaf":null,)"
            R"("holes":[],"ratio":0,"any":null,"raw":null,"embedded":null,"kind":"active",)"
            R"("at":"1970-01-01T00:00:00Z","alpha":0})");
}

// Each case spoils one member in the middle of the table, after zeta, text and others could
// already have been written. AppendTagged must then take back its partial output as well as report
// the fault.
TEST(TaggedForm, FailuresLeaveTheOutputAsItWas) {
  struct Case {
    std::string name;
    std::function<void(Sheet&)> set;
    std::string want;
  };
  // The offsets count from the start of the raw text, not of the output: in {"a":} the brace
  // stands at 5, and [1, ends at 3.
  const std::vector<Case> cases = {
      {"NaN", [](Sheet& s) { s.ratio = std::nan(""); }, "json: unsupported value: NaN"},
      {"raw text that is no JSON", [](Sheet& s) { s.raw = RawJSON{"{\"a\":}"}; },
       "jsonwriter: invalid raw JSON: unexpected character \"}\" at offset 5"},
      {"hook failure in a nested record", [](Sheet& s) { s.embedded = Embedded{"[1,"}; },
       "jsonwriter: invalid raw JSON: unexpected end of input at offset 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sheet s = FullSheet();
    c.set(s);
    // The output starts with some text, so the check catches an output that was cleared as well as
    // one with a partial record left in it.
    std::string out = "prefix";
    Status st = AppendTagged(out, s);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(out, "prefix");
  }
}

// A type with neither a table nor hooks, so it can be written only through the function given with
// its entry.
struct Pair {
  int64_t lo = 0;
  int64_t hi = 0;
};

// Writes to a canonical object and not to text, which is why it can serve Canonical but gives
// TaggedJSON nothing to use.
Status WritePair(canonical::Object& out, std::string_view key, const Pair& p) {
  out.Set(std::string(key), canonical::Array{canonical::Value(p.lo), canonical::Value(p.hi)});
  return {};
}

struct WithPair {
  std::string id;
  Pair pair;

  static const Fields<WithPair>& Table() {
    static const Fields<WithPair> table{
        Written<&WithPair::id>("id"),
        Written<&WithPair::pair>("pair", &WritePair),
    };
    return table;
  }
};

// The refusal names the field and does not skip it, so a record never loses a member silently. The
// same record still has a canonical form, {"id":"x","pair":[1,2]}.
TEST(TaggedForm, MemberWithoutTaggedFormIsRefused) {
  WithPair w{"x", Pair{1, 2}};
  Result<std::string> text = TaggedJSON(w);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "no tagged form for field \"pair\"");
  // The canonical form takes the custom writer.
  Result<canonical::Value> c = Canonical(w);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(canonical::Encode(*c).value(), R"({"id":"x","pair":[1,2]})");
}

TEST(WrittenEntry, CanonicalFormAndNoDecoding) {
  Sheet s = FullSheet();
  s.text = "<b>&";
  // Ten microseconds is the last place but one of the six digits, .000010. The ten nanoseconds set
  // by FullSheet would be too small to show.
  s.leaves[1].at = Instant{1714564800, 10000};
  Result<canonical::Value> c = Canonical(s);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Keys sorted; raw JSON and the hook's record become the values their texts hold.
  EXPECT_EQ(canonical::Encode(*c).value(),
            R"({"absent_list":null,"alpha":-7,"any":{"a":"&","b":2},)"
            R"("at":"2024-05-01T12:00:00.123450Z","embedded":{"a":[true],"z":1},)"
            R"("holes":[null,"h"],"kind":"active",)"
            R"("leaves":[{"at":"2024-05-01T12:00:00.000000Z","name":"one"},)"
            R"({"at":"2024-05-01T12:00:00.000010Z","name":"two"}],)"
            R"("maybe_leaf":null,"ratio":1e+21,"raw":{"memory_id":"m<1>","revision":2},)"
            R"("text":"<b>&","zeta":"z"})");

  // Both entries are refused, whether the input has the key (name) or lacks it (at). The faults
  // are sorted by path, so at comes before name although the table has them the other way round.
  Result<Leaf> decoded = Decode<Leaf>("leaf", canonical::Decode(R"({"name":"n"})").value());
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().Message(),
            "leaf.at: field is written only and cannot be decoded\n"
            "leaf.name: field is written only and cannot be decoded");
}

}  // namespace
}  // namespace darovidiz::domain
