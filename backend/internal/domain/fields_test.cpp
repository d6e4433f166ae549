// The strict reader and the field-table framework, exercised through a test-only record that
// uses every kind of entry and every hook.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"

namespace darovidiz::domain {
namespace {

// A nested record with one required and one defaulted field: {"id":"a"} reads with n = 0 and is
// written as {"id":"a","n":0}. It has no Check or Extend, so it also shows that a table alone is
// enough.
struct Inner {
  std::string id;
  int64_t n = 0;

  // The function-local static is built on the first call and shared afterwards, so the table does
  // not depend on the initialization order of other globals.
  static const Fields<Inner>& Table() {
    static const Fields<Inner> table{
        EntityID<&Inner::id>("id"),
        IntegerDefault<&Inner::n>("n", 0, 0),
    };
    return table;
  }
};

// A record without a table: its own decoder and its own canonical form.
struct Tagged {
  std::string tag;

  // Writes the bare string that DecodeTagged reads, so a label comes back unchanged from a round
  // trip.
  static Result<canonical::Value> ToCanonical(const Tagged& t) { return canonical::Value(t.tag); }
};

// A refusal is reported at the path passed in, which is how the label entry ends up with "label:
// expected a tag". The string is kept as read, with no trimming and no length bound.
Result<Tagged> DecodeTagged(std::string_view path, const canonical::Value& v) {
  if (!v.IsString()) return std::unexpected(Invalid(std::string(path), "expected a tag"));
  return Tagged{std::string(v.AsString())};
}

// Both ends start at 0, which is why a record without a "range" key is written with [0,0].
struct Range {
  int64_t lo = 0;
  int64_t hi = 0;
};

// "range": an optional [lo, hi] pair of integers.
void ReadRange(Reader& r, std::string_view key, Range& range) {
  // Optional gives nullptr for a missing key and for null alike, and both leave the defaults in
  // place. The call also marks the key as read; otherwise Close would report it as unknown.
  const canonical::Value* v = r.Optional(key);
  if (v == nullptr) return;
  // The shape is settled before either element is read. [1,"x"] stops here with one error at
  // range, while [1,-1] passes and fails below at range.1. The size test must come before the
  // indexing, since a shorter array has no element 1.
  if (!v->IsArray() || v->AsArray().size() != 2 || !v->AsArray()[0].IsInt() ||
      !v->AsArray()[1].IsInt()) {
    r.Fail(key, "expected two integers");
    return;
  }
  // The last argument is the minimum, so neither end may be negative. JoinPath puts the element's
  // index into the error path.
  range.lo = r.IntegerValue(JoinPath(key, 0), v->AsArray()[0], 0);
  range.hi = r.IntegerValue(JoinPath(key, 1), v->AsArray()[1], 0);
}

// Writes the pair even when both ends still hold their defaults, and has no failure to report.
Status WriteRange(canonical::Object& out, std::string_view key, const Range& range) {
  out.Set(std::string(key),
          canonical::Array{canonical::Value(range.lo), canonical::Value(range.hi)});
  return {};
}

// Members that the input may omit get their written default from the table or from their own
// initial value: status has no initializer here and still comes out as "draft", which its table
// entry supplies.
struct Probe {
  std::string text;
  std::string id;
  std::optional<std::string> opt_text;
  std::optional<std::string> opt_id;
  std::string digest;
  std::optional<std::string> opt_digest;
  int64_t count = 0;
  int64_t version = 1;
  std::optional<int64_t> opt_count;
  double share = 0;
  double weight = 1;
  bool flag = true;
  Instant at;
  std::optional<Instant> until;
  canonical::Object data;
  canonical::Object body;
  canonical::Value any;
  canonical::Value must;
  std::vector<std::string> tags;
  std::string status;
  std::string outcome;
  Inner inner;
  std::optional<Inner> maybe;
  std::vector<Inner> items;
  Range range;
  std::optional<Tagged> label;

  // The order of entries has no effect on the output, because canonical objects are written with
  // sorted keys. A key without an entry is refused unless Check reads it by name, as it does for
  // "shape".
  static const Fields<Probe>& Table() {
    // The numbers on the text entries are the shortest and longest length accepted, counted in
    // code points after trimming. An entry with a default, such as version or weight, tolerates a
    // missing key but still refuses null.
    static const Fields<Probe> table{
        Text<&Probe::text>("text", 1, 5),
        EntityID<&Probe::id>("id"),
        OptionalText<&Probe::opt_text>("opt_text", 0, 3),
        OptionalEntityID<&Probe::opt_id>("opt_id"),
        SHA256<&Probe::digest>("digest"),
        OptionalSHA256<&Probe::opt_digest>("opt_digest"),
        Integer<&Probe::count>("count", 1),
        IntegerDefault<&Probe::version>("version", 1, 1),
        OptionalInteger<&Probe::opt_count>("opt_count", 0),
        UnitFloat<&Probe::share>("share"),
        UnitFloat<&Probe::weight>("weight", true, 1.0),
        Boolean<&Probe::flag>("flag", true),
        Timestamp<&Probe::at>("at"),
        OptionalTimestamp<&Probe::until>("until"),
        JSONObject<&Probe::data>("data"),
        RequiredJSONObject<&Probe::body>("body"),
        AnyValue<&Probe::any>("any"),
        RequiredAnyValue<&Probe::must>("must"),
        StringList<&Probe::tags>("tags", 0, 4),
        Enum<&Probe::status>("status", "GoalStatus", "draft", true),
        Enum<&Probe::outcome>("outcome", "ActionCheckOutcome"),
        Model<&Probe::inner>("inner"),
        OptionalModel<&Probe::maybe>("maybe"),
        List<&Probe::items>("items", 1),
        Custom<&Probe::range>("range", &ReadRange, &WriteRange),
        OptionalModel<&Probe::label>("label", &DecodeTagged),
    };
    return table;
  }

  // Sees the decoded record and reports through the same reader, so a broken rule lands in the
  // same sorted list as the errors of single fields.
  static void Check(Reader& r, const Probe& p) {
    // Only the side effect of marking the key as read matters, so the result is dropped. Without
    // this call the second decode in OneKeyCases would end with "shape: unknown field is not
    // permitted".
    r.Optional("shape");  // written by Extend, accepted on the way back
    std::vector<std::string> ids;
    for (const Inner& item : p.items) ids.push_back(item.id);
    // However many items clash, there is one error at the list's own path: ids a, b, a give a
    // single line at items, not at items.2.
    if (Duplicated(ids)) r.Fail("items", "item ids must be unique");
    // Equal instants are allowed. With at read as 08:00:00Z, an until of 08:00:00Z passes and
    // 07:59:59.999999Z is refused. The Failed guards matter because a field that could not be read
    // still holds some value, and comparing it would add a misleading second error.
    if (p.until && !r.Failed("at") && !r.Failed("until") && *p.until < p.at) {
      r.Fail("until", "until cannot precede at");
    }
  }

  // Adds a key that has no table entry. Whatever is written here must also be accepted in Check,
  // or the record's own canonical form could not be decoded again.
  static Status Extend(canonical::Object& out, const Probe&) {
    out.Set("shape", canonical::Value("probe"));
    return {};
  }
};

// Sixteen hexadecimal digits repeated four times, 64 characters in all. The cases cut or extend it
// to miss the length by one, or swap its first 16 characters for uppercase ones to pass the length
// check and fail the next.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A valid probe; the cases below change one key of it.
std::string BaseText() {
  // Holds the required keys, with values that change on writing: " hi " loses its spaces, 10:00 at
  // +02:00 becomes 08:00Z, and the first item gains n = 0. must is null yet present, since that
  // entry refuses only a missing key. Keys with defaults are left out so that the defaults show.
  return R"({"text":" hi ","id":"p1","digest":")" + kDigest +
         R"(","count":3,"share":0.5,"at":"2024-05-01T10:00:00+02:00","body":{},"must":null,)"
         R"("outcome":"warn","inner":{"id":"i0"},"items":[{"id":"a"},{"id":"b","n":2}]})";
}

// Uses EXPECT because the fatal ASSERT macros work only in functions returning void. After a
// failed decode the test is already marked as failed and goes on with null.
canonical::Value Parse(std::string_view text) {
  Result<canonical::Value> v = canonical::Decode(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().Message());
  return v ? *v : canonical::Value(canonical::Null{});
}

std::string Text(const canonical::Value& v) {
  Result<std::string> text = canonical::Encode(v);
  // The streamed message is evaluated only when the expectation fails, so error() is not touched
  // on success.
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text ? *text : "";
}

// The base object with key set to the JSON text value, or removed when value is nullopt.
canonical::Value WithKey(const std::string& key, const std::optional<std::string>& value) {
  canonical::Object out;
  const canonical::Value base = Parse(BaseText());
  // The target key is skipped here and set afterwards, so a key of the base is replaced, while one
  // the base lacks, such as extra or opt_text, is simply added.
  for (const auto& [k, v] : base.AsObject()) {
    if (k != key) out.Set(std::string(k), v);
  }
  if (value) out.Set(key, Parse(*value));
  return canonical::Value(std::move(out));
}

// Adds the quotes but escapes nothing, so s must not contain quotes, backslashes or control
// characters.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }
// The unit may take several bytes: Repeat("é", 32) is 32 code points but 64 bytes. The digest
// cases use this to pass a length check made in bytes and then fail on the characters.
std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Gives an empty string on success, so one comparison with want_error covers accepted and refused
// inputs alike.
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

// Pins the whole canonical text: keys sorted, keys missing from the input written with their
// defaults, unset optionals written as null, and floats kept apart from integers by their decimal
// point, as in "weight":1.0 beside "version":1.
TEST(Fields, BaseDecodesAndWritesEveryKey) {
  Result<Probe> p = Decode<Probe>("", Parse(BaseText()));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->text, "hi");
  Result<canonical::Value> c = Canonical(*p);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(Text(*c),
            R"({"any":null,"at":"2024-05-01T08:00:00.000000Z","body":{},"count":3,"data":{},)"
            R"("digest":")" +
                kDigest +
                R"(","flag":true,"id":"p1","inner":{"id":"i0","n":0},)"
                R"("items":[{"id":"a","n":0},{"id":"b","n":2}],"label":null,"maybe":null,)"
                R"("must":null,"opt_count":null,"opt_digest":null,"opt_id":null,"opt_text":null,)"
                R"("outcome":"warn","range":[0,0],"shape":"probe","share":0.5,"status":"draft",)"
                R"("tags":[],"text":"hi","until":null,"version":1,"weight":1.0})");
}

// Only the value under key is compared, so a case does not repeat the rest of the record. A new
// case needs either want_error or want_canonical; with both empty it checks no more than that the
// input is accepted.
struct KeyCase {
  std::string key;
  std::optional<std::string> value;  // JSON text; nullopt removes the key
  std::string want_error;            // the whole combined text; empty when accepted
  std::string want_canonical;        // when accepted: the canonical text under key
};

TEST(Fields, OneKeyCases) {
  const std::string hex63 = kDigest.substr(1);
  // Limits are tested on both sides, such as 160 and 161 characters or the largest 64-bit integer
  // and the one after it. Number types count as well as values: count refuses 1.0, while share
  // takes the integer 0 and writes 0.0. An offset is subtracted to reach UTC, so 20:00 at -05:30
  // becomes 20:00 + 5:30 = 01:30 on the next day.
  const KeyCase cases[] = {
      // Unknown keys, and refused values that are never also unknown.
      {"extra", "1", "extra: unknown field is not permitted", ""},
      {"count", R"("x")", "count: expected an integer, got string", ""},
      // Texts: trimmed, counted in code points, bounds after trimming.
      {"text", std::nullopt, "text: field is required", ""},
      {"text", "null", "text: field must not be null", ""},
      {"text", "5", "text: expected a string, got integer", ""},
      {"text", R"("   ")", "text: string is shorter than 1 characters", ""},
      {"text", R"("abcdef")", "text: string is longer than 5 characters", ""},
      {"text", R"("  abc  ")", "", R"("abc")"},
      {"text", R"("ééééé")", "", R"("ééééé")"},
      {"text", "\"\\t\\u00a0x\\u2003\\n\"", "", R"("x")"},
      {"id", Quoted(Repeat("a", 160)), "", Quoted(Repeat("a", 160))},
      {"id", Quoted(Repeat("a", 161)), "id: string is longer than 160 characters", ""},
      {"id", Quoted(Repeat("ж", 160)), "", Quoted(Repeat("ж", 160))},
      {"id", Quoted(Repeat("ж", 161)), "id: string is longer than 160 characters", ""},
      {"opt_text", "null", "", "null"},
      {"opt_text", R"("  ")", "", R"("")"},
      {"opt_text", R"("abcd")", "opt_text: string is longer than 3 characters", ""},
      {"opt_id", R"("")", "opt_id: string is shorter than 1 characters", ""},
      {"opt_id", "true", "opt_id: expected a string, got boolean", ""},
      // Digests: trimmed, then 64 bytes, then lowercase hexadecimal.
      {"digest", Quoted(" " + kDigest + " "), "", Quoted(kDigest)},
      {"digest", Quoted("0123456789ABCDEF" + kDigest.substr(16)),
       "digest: expected a lowercase hexadecimal SHA-256 digest", ""},
      {"digest", Quoted(hex63), "digest: expected a 64-character SHA-256 digest", ""},
      {"digest", Quoted(kDigest + "0"), "digest: expected a 64-character SHA-256 digest", ""},
      // The length is counted in bytes.
      {"digest", Quoted(Repeat("é", 32)), "digest: expected a lowercase hexadecimal SHA-256 digest",
       ""},
      {"digest", Quoted(Repeat("é", 64)), "digest: expected a 64-character SHA-256 digest", ""},
      {"digest", Quoted(Repeat("g", 64)), "digest: expected a lowercase hexadecimal SHA-256 digest",
       ""},
      {"digest", "7", "digest: expected a string, got integer", ""},
      {"opt_digest", "null", "", "null"},
      {"opt_digest", R"("abc")", "opt_digest: expected a 64-character SHA-256 digest", ""},
      // Integers: exact, within 64 bits, at least the minimum.
      {"count", "1.0", "count: expected an integer, got float", ""},
      {"count", "1e0", "count: expected an integer, got float", ""},
      {"count", "9223372036854775808", "count: integer does not fit a 64-bit range", ""},
      {"count", "-9223372036854775809", "count: integer does not fit a 64-bit range", ""},
      {"count", "9223372036854775807", "", "9223372036854775807"},
      {"count", "0", "count: integer is below the minimum 1", ""},
      {"count", std::nullopt, "count: field is required", ""},
      {"version", std::nullopt, "", "1"},
      {"version", "null", "version: field must not be null", ""},
      {"version", "0", "version: integer is below the minimum 1", ""},
      {"opt_count", "null", "", "null"},
      {"opt_count", "0", "", "0"},
      {"opt_count", "-1", "opt_count: integer is below the minimum 0", ""},
      // Unit floats: a float or an integer within [0, 1], always written as a float.
      {"share", "0", "", "0.0"},
      {"share", "1", "", "1.0"},
      {"share", "1e0", "", "1.0"},
      {"share", "1.5", "share: value must fall within 0.0 and 1.0 inclusive", ""},
      {"share", "-0.1", "share: value must fall within 0.0 and 1.0 inclusive", ""},
      {"share", "2", "share: value must fall within 0.0 and 1.0 inclusive", ""},
      {"share", R"("x")", "share: expected a number, got string", ""},
      {"share", "9223372036854775808", "share: integer does not fit a 64-bit range", ""},
      {"share", "null", "share: field must not be null", ""},
      {"share", std::nullopt, "share: field is required", ""},
      {"weight", "0.25", "", "0.25"},
      {"weight", "null", "weight: field must not be null", ""},
      // Booleans.
      {"flag", "false", "", "false"},
      {"flag", "null", "flag: field must not be null", ""},
      {"flag", R"("true")", "flag: expected a boolean, got string", ""},
      // Timestamps: RFC 3339 with an offset, converted to UTC, at most microseconds.
      {"at", R"("2024-05-01T20:00:00-05:30")", "", R"("2024-05-02T01:30:00.000000Z")"},
      {"at", R"("2024-05-01T10:00:00.123456789Z")",
       R"(at: timestamp "2024-05-01T10:00:00.123456789Z" carries sub-microsecond precision)", ""},
      {"at", R"("2024-05-01T10:00:00.123456000Z")", "", R"("2024-05-01T10:00:00.123456Z")"},
      {"at", R"("2024-05-01T10:00:00.5Z")", "", R"("2024-05-01T10:00:00.500000Z")"},
      {"at", R"("  2024-05-01T10:00:00Z ")", "", R"("2024-05-01T10:00:00.000000Z")"},
      {"at", R"("2024-05-01 10:00:00Z")",
       R"(at: timestamp "2024-05-01 10:00:00Z" is not RFC 3339 with a UTC offset)", ""},
      {"at", R"("2024-05-01t10:00:00Z")",
       R"(at: timestamp "2024-05-01t10:00:00Z" is not RFC 3339 with a UTC offset)", ""},
      {"at", R"("2024-05-01T10:00:00z")",
       R"(at: timestamp "2024-05-01T10:00:00z" is not RFC 3339 with a UTC offset)", ""},
      {"at", R"("2024-05-01T10:00:00")",
       R"(at: timestamp "2024-05-01T10:00:00" is not RFC 3339 with a UTC offset)", ""},
      {"at", R"(" \"x\"")", R"(at: timestamp "\"x\"" is not RFC 3339 with a UTC offset)", ""},
      {"at", "5", "at: expected an RFC 3339 timestamp string, got integer", ""},
      {"at", std::nullopt, "at: field is required", ""},
      {"until", "null", "", "null"},
      {"until", R"("2024-05-01T08:00:00Z")", "", R"("2024-05-01T08:00:00.000000Z")"},
      // The record's own rule, which only runs on cleanly read instants.
      {"until", R"("2024-05-01T07:59:59.999999Z")", "until: until cannot precede at", ""},
      // Objects and any values.
      {"data", R"({"b":1,"a":[true]})", "", R"({"a":[true],"b":1})"},
      {"data", "null", "data: field must not be null", ""},
      {"data", "[]", "data: expected a JSON object, got array", ""},
      {"body", std::nullopt, "body: field is required", ""},
      {"body", "null", "body: field must not be null", ""},
      {"body", R"("x")", "body: expected a JSON object, got string", ""},
      {"any", R"({"x":[1,2.5]})", "", R"({"x":[1,2.5]})"},
      {"any", "null", "", "null"},
      {"must", std::nullopt, "must: field is required", ""},
      {"must", "false", "", "false"},
      // String lists: items trimmed and bounded at their own paths.
      {"tags", "null", "tags: field must not be null", ""},
      {"tags", R"("a")", "tags: expected an array, got string", ""},
      {"tags", R"([" a ",""])", "", R"(["a",""])"},
      {"tags", R"(["ok",1,"abcde"])",
       "tags.1: expected a string, got integer\ntags.2: string is longer than 4 characters", ""},
      // Enumerations: exact members, no trimming, no case folding.
      {"status", "null", "status: field must not be null", ""},
      {"status", R"("active")", "", R"("active")"},
      {"status", R"("Active")",
       R"(status: "Active" is not a member of GoalStatus ([draft active paused blocked completed abandoned]))",
       ""},
      {"status", R"(" active")",
       R"(status: " active" is not a member of GoalStatus ([draft active paused blocked completed abandoned]))",
       ""},
      {"outcome", std::nullopt, "outcome: field is required", ""},
      {"outcome", R"("")",
       R"(outcome: "" is not a member of ActionCheckOutcome ([allow warn block]))", ""},
      {"outcome", "1", "outcome: expected a string, got integer", ""},
      // Nested records at the field's path.
      {"inner", std::nullopt, "inner: field is required", ""},
      {"inner", R"("x")", "inner: expected a JSON object, got string", ""},
      {"inner", "{}", "inner.id: field is required", ""},
      {"inner", R"({"id":"a","zz":1})", "inner.zz: unknown field is not permitted", ""},
      {"maybe", "null", "", "null"},
      {"maybe", R"({"id":"m"})", "", R"({"id":"m","n":0})"},
      {"maybe", R"({"id":""})", "maybe.id: string is shorter than 1 characters", ""},
      {"label", R"("x")", "", R"("x")"},
      {"label", "1", "label: expected a tag", ""},
      // Lists of records: item paths carry the index.
      {"items", std::nullopt, "items: at least 1 item(s) are required", ""},
      {"items", "[]", "items: at least 1 item(s) are required", ""},
      {"items", "null", "items: field must not be null", ""},
      {"items", "{}", "items: expected an array, got object", ""},
      {"items", R"(["x"])", "items.0: expected a JSON object, got string", ""},
      {"items", R"([{"id":"a"},{"id":"b"},{"id":" ","q":1},{"id":"d"}])",
       "items.2.id: string is shorter than 1 characters\nitems.2.q: unknown field is not permitted",
       ""},
      {"items", R"([{"id":"a"},{"id":"b"},{"id":"a"}])", "items: item ids must be unique", ""},
      // A custom entry.
      {"range", "[1,2]", "", "[1,2]"},
      {"range", R"([1,"x"])", "range: expected two integers", ""},
      {"range", "[1,-1]", "range.1: integer is below the minimum 0", ""},
  };
  for (const KeyCase& c : cases) {
    // Names the case in each failure message, because the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.key + " = " + c.value.value_or("<absent>"));
    Result<Probe> p = Decode<Probe>("", WithKey(c.key, c.value));
    // The combined text is compared in full, so a case also fails when a second, unexpected error
    // turns up, such as a refused key that is reported as unknown too.
    EXPECT_EQ(ErrorText(p), c.want_error);
    // A refused input has no record to write, so only accepted cases go on to the canonical check.
    if (!p || c.want_canonical.empty()) continue;
    Result<canonical::Value> v = Canonical(*p);
    // A fatal assertion is needed because the next line dereferences v. It ends the whole test, so
    // later cases do not run after it.
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    // got points into the object held by v, so v has to stay alive and unchanged while got is in
    // use.
    const canonical::Value* got = v->AsObject().Find(c.key);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Text(*got), c.want_canonical);
    // What was written decodes to the same canonical object.
    Result<Probe> again = Decode<Probe>("", *v);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    // Writing must be a fixed point: the defaults and trimmed values of the first pass have to be
    // valid input for the second and come out the same.
    EXPECT_EQ(Text(*Canonical(*again)), Text(*v));
  }
}

TEST(Fields, RuleSkipsFieldsThatFailedToRead) {
  // at fails (so it reads as the zero instant, after until); the rule comparing them stays
  // silent.
  canonical::Object o(WithKey("at", R"("nope")").AsObject());
  // Chosen to lie before the instant that a failed at leaves behind. Without the guards in Check
  // the comparison would hold and add the line "until: until cannot precede at".
  o.Set("until", canonical::Value("1960-01-01T00:00:00Z"));
  Result<Probe> p = Decode<Probe>("", canonical::Value(o));
  EXPECT_EQ(ErrorText(p), R"(at: timestamp "nope" is not RFC 3339 with a UTC offset)");
}

TEST(Fields, AllProblemsInBytewiseLineOrder) {
  // Nested errors sort by their whole text among the outer ones; ":" (0x3a) sorts after "."
  // and before "_", and a non-ASCII key after every ASCII one.
  const std::string text = R"({"text":"","id":"p1","digest":")" + kDigest +
                           R"(","count":0,"share":0.5,"at":"2024-05-01T10:00:00Z","body":{},)"
                           R"("must":1,"outcome":"warn","inner":{"id":"","n":-1,"x":1},)"
                           R"("items":[{"id":"a","n":"z"},{}],"é":1,"zz":1,"inner_":2})";
  // The path given here prefixes each error, and nested records extend it: a bad id in inner is
  // reported at probe.inner.id.
  Result<Probe> p = Decode<Probe>("probe", Parse(text));
  EXPECT_EQ(ErrorText(p),
            "probe.count: integer is below the minimum 1\n"
            "probe.inner.id: string is shorter than 1 characters\n"
            "probe.inner.n: integer is below the minimum 0\n"
            "probe.inner.x: unknown field is not permitted\n"
            "probe.inner_: unknown field is not permitted\n"
            "probe.items.0.n: expected an integer, got string\n"
            "probe.items.1.id: field is required\n"
            "probe.text: string is shorter than 1 characters\n"
            "probe.zz: unknown field is not permitted\n"
            "probe.é: unknown field is not permitted");
  // ErrorText would also accept a success, but the calls to error() below need a failed result.
  ASSERT_FALSE(p.has_value());

  // ValidationErrors gives the field errors of nested combined errors in place, in line order.
  std::vector<ValidationError> fields = ValidationErrors(p.error());
  // Ten lines in the expected text, ten field errors: nesting does not hide or merge one of them.
  ASSERT_EQ(fields.size(), 10u);
  std::string joined;
  for (const ValidationError& f : fields) {
    if (!joined.empty()) joined += '\n';
    joined += f.Error();
  }
  // The combined message is exactly the field errors joined by newlines, with no heading and no
  // trailing newline.
  EXPECT_EQ(joined, p.error().Message());
  EXPECT_EQ(fields[1].path, "probe.inner.id");
  EXPECT_EQ(fields[1].detail, "string is shorter than 1 characters");
  // The top level holds the nested errors as single members.
  EXPECT_EQ(p.error().Members().size(), 8u);
}

TEST(Fields, SortIsByWholeLine) {
  // Of errors at b and a.c the a.c line comes first, though "a" > nothing before "b".
  const canonical::Value empty{canonical::Object{}};
  Reader r("", empty.AsObject());
  r.Fail("b", "x");
  // Combine returns an optional that is empty for an empty list, so dereferencing it relies on at
  // least one error being passed.
  r.Add("a", *Combine({Invalid("a.c", "y"), Invalid("a.b", "z")}));
  r.Fail("a", "w");
  Status s = r.Close();
  ASSERT_FALSE(s.has_value());
  // "." (0x2e) sorts before ":" (0x3a), so both lines below a come ahead of the line for a itself,
  // and the order in which the errors were reported plays no part.
  EXPECT_EQ(s.error().Message(), "a.b: z\na.c: y\na: w\nb: x");
  // Failed goes by the field name given to the reader, not by the text of the paths: c occurs only
  // inside the path a.c, so it does not count as failed.
  EXPECT_TRUE(r.Failed("a"));
  EXPECT_FALSE(r.Failed("c"));
}

// Decoding stops at the type of the value itself, so the required keys of a Probe add no errors of
// their own. With an empty path the message has no prefix and no colon.
TEST(Fields, NonObjectIsOneFieldError) {
  const struct {
    std::string path, text, want;
  } cases[] = {
      {"", "[]", "expected a JSON object, got array"},
      {"p", "null", "p: expected a JSON object, got null"},
      {"p.q", "1.5", "p.q: expected a JSON object, got float"},
      {"p", "\"x\"", "p: expected a JSON object, got string"},
      {"p", "true", "p: expected a JSON object, got boolean"},
      {"p", "12", "p: expected a JSON object, got integer"},
  };
  for (const auto& c : cases) {
    Result<Probe> p = Decode<Probe>(c.path, Parse(c.text));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.want);
    // The error is returned bare rather than as a combined error with one member, yet
    // ValidationErrors still finds it, so callers need not tell the two forms apart.
    EXPECT_TRUE(p.error().Members().empty());
    std::vector<ValidationError> fields = ValidationErrors(p.error());
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].path, c.path);
  }
}

// A failed item is dropped from the result but still counts for the paths. Input position 2 is the
// one reported, while position 2 of the result holds d from input position 3, so the two indices
// must not be mixed.
TEST(Fields, ListKeepsItemsThatDecoded) {
  canonical::Value v = Parse(R"({"items":[{"id":"a"},{"id":"b"},{"id":""},{"id":"d"}]})");
  Reader r("", v.AsObject());
  std::vector<Inner> items = r.DecodeList<Inner>("items", 0);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "a");
  EXPECT_EQ(items[1].id, "b");
  EXPECT_EQ(items[2].id, "d");
  Status s = r.Close();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "items.2.id: string is shorter than 1 characters");
}

TEST(Fields, ReaderKeepsRefusedTexts) {
  // A bound error leaves the trimmed text in place; a string list keeps failed items as read.
  canonical::Value v = Parse(R"({"t":"   ","l":[" ab ",3]})");
  Reader r("x", v.AsObject());
  // Three spaces trim to an empty string, which misses the minimum of 1. The call still returns
  // normally, and the error is held until Close.
  EXPECT_EQ(r.Text("t", 1, 0), "");
  // Unlike DecodeList, this keeps one entry per input item. " ab " is trimmed and stays although
  // it exceeds the limit of 1, and the number 3 becomes an empty string, so indices still match
  // the input.
  EXPECT_EQ(r.StringList("l", 0, 1), (std::vector<std::string>{"ab", ""}));
  Status s = r.Close();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "x.l.0: string is longer than 1 characters\nx.l.1: expected a string, got integer\n"
            "x.t: string is shorter than 1 characters");
}

TEST(Fields, MarksEveryReadNameAbsentOrNot) {
  canonical::Value v = Parse(R"({"a":null,"b":1})");
  Reader r("", v.AsObject());
  // Take hands back a null as a value, while Optional turns the same null into nullptr. Reading
  // one key twice is allowed.
  EXPECT_TRUE(r.Take("a")->IsNull());
  EXPECT_EQ(r.Optional("a"), nullptr);
  // Asking for a name the object lacks adds no error, as the single line expected from Close
  // shows.
  EXPECT_EQ(r.Take("missing"), nullptr);
  Status s = r.Close();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "b: unknown field is not permitted");
  // The set of names already read belongs to the reader and not to the object, so a new reader
  // over the same object starts afresh.
  Reader r2("", v.AsObject());
  // Required records the error itself and returns nullptr, so a caller has to test the pointer but
  // need not report anything.
  EXPECT_EQ(r2.Required("a"), nullptr);
  r2.Optional("b");
  s = r2.Close();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "a: field must not be null");
}

TEST(Fields, CanonicalPassesOnInstantErrors) {
  Result<Probe> p = Decode<Probe>("", Parse(BaseText()));
  ASSERT_TRUE(p.has_value());
  // One nanosecond does not fit a form with six decimals, and writing refuses such an instant
  // instead of rounding it.
  p->at = p->at.AddNanos(1);
  EXPECT_FALSE(Canonical(*p).has_value());
  // Puts at back to whole microseconds, so that the next failure can come only from until.
  p->at = p->at.AddNanos(-1);
  // 1500 ns is one and a half microseconds and is refused. The 1000 ns tried next is exactly one
  // microsecond and is written.
  p->until = p->at.AddNanos(1500);
  EXPECT_FALSE(Canonical(*p).has_value());
  p->until = p->at.AddNanos(1000);
  EXPECT_TRUE(Canonical(*p).has_value());
}

TEST(Fields, ValidationErrorsWalksCausesAndMembers) {
  Error a = Invalid("a", "one");
  // An error without a path prints only its detail, with no leading colon.
  Error b = Invalid("", "two");
  EXPECT_EQ(a.Message(), "a: one");
  EXPECT_EQ(b.Message(), "two");
  Error inner = *Combine({Invalid("x.b", "three"), Invalid("x.a", "four")});
  Error outer = *Combine({a, inner, b});
  // Members are ordered by their text and not by their position in the call: inner was passed
  // before b but prints after it, and its own two lines are sorted as well.
  EXPECT_EQ(outer.Message(), "a: one\ntwo\nx.a: four\nx.b: three");
  std::vector<std::string> got;
  for (const ValidationError& v : ValidationErrors(outer)) got.push_back(v.Error());
  EXPECT_EQ(got, (std::vector<std::string>{"a: one", "two", "x.a: four", "x.b: three"}));

  // A wrapped field error is found through its cause; a wrapped combined error yields the
  // first field error along the chain, as errors.As would.
  EXPECT_EQ(ValidationErrors(errors::Wrap(a, "ctx")).size(), 1u);
  ASSERT_EQ(ValidationErrors(errors::Wrap(outer, "ctx")).size(), 1u);
  EXPECT_EQ(ValidationErrors(errors::Wrap(outer, "ctx"))[0].Error(), "a: one");
  // An error with no field error in it gives an empty vector, so callers must check the size
  // before taking the first element.
  EXPECT_TRUE(ValidationErrors(Error("plain")).empty());
  EXPECT_TRUE(ValidationErrors(errors::Wrap(Error("plain"), "ctx")).empty());
}

TEST(Fields, PathsAndDuplicates) {
  // An empty parent adds no leading dot, which is why errors of a record decoded at the root start
  // with the key itself.
  EXPECT_EQ(Child("", "a"), "a");
  EXPECT_EQ(Child("goal.criteria.0", "evidence"), "goal.criteria.0.evidence");
  EXPECT_EQ(JoinPath("goal.criteria.0.evidence", 3), "goal.criteria.0.evidence.3");
  EXPECT_FALSE(Duplicated({}));
  // The comparison is exact, so "a" and "A" are different ids. The next check shows that equal ids
  // need not be neighbours to be found.
  EXPECT_FALSE(Duplicated({"a", "b", "A"}));
  EXPECT_TRUE(Duplicated({"a", "b", "c", "b"}));
  // Combining nothing gives no error at all, not an error with an empty message.
  EXPECT_FALSE(Combine({}).has_value());
}

}  // namespace
}  // namespace darovidiz::domain
