/*
 * Pins the vocabularies, the event type catalogue and the exact error texts that refusals produce.
 * The first tests call the table functions directly; ReadEnumSteps goes through Reader, which adds
 * a field path, the list of permitted words and a default value for refused input. Full messages
 * are compared, so a change of wording in the domain code must be matched here.
 */
#include "internal/domain/enums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/reader.h"

namespace darovidiz::domain {
namespace {

// Near misses matter here: a different case, a blank before or after the word, the empty text and
// a word of another enumeration are all refused, because nothing is trimmed or folded before the
// comparison. The ActorKind row shows that quotes and line breaks in the value are escaped in the
// message.
TEST(Enums, ValidateEnumMember) {
  const struct {
    std::string enumeration, value, want;  // want empty: a member
  } cases[] = {
      {"GoalStatus", "active", ""},
      {"GoalStatus", "abandoned", ""},
      {"GoalStatus", "Active", R"("Active" is not a member of GoalStatus)"},
      {"GoalStatus", " active", R"(" active" is not a member of GoalStatus)"},
      {"GoalStatus", "active ", R"("active " is not a member of GoalStatus)"},
      {"GoalStatus", "", R"("" is not a member of GoalStatus)"},
      {"GoalStatus", "hard", R"("hard" is not a member of GoalStatus)"},
      {"ConstraintKind", "hard", ""},
      {"MemoryVisibility", "agent_private", ""},
      {"ActorKind", "ag\"ent\n", R"("ag\"ent\n" is not a member of ActorKind)"},
      {"Nope", "active", R"(unregistered enumeration "Nope")"},
      {"goalstatus", "active", R"(unregistered enumeration "goalstatus")"},
      {"", "", R"(unregistered enumeration "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enumeration + " " + c.value);
    Status s = ValidateEnumMember(c.enumeration, c.value);
    // A Status is true when there is no error, so success is mapped to the empty text that marks a
    // member in the cases.
    EXPECT_EQ(s ? std::string() : s.error().Message(), c.want);
    // A plain error: no field path.
    if (!s) {
      // The caller knows the field, not the table, so the error must not claim a path of its own.
      EXPECT_EQ(errors::As<ValidationError>(s.error()), nullptr);
    }
  }
}

// Pins the size of each vocabulary, so adding or removing a word means changing the count here
// too. The order of words is spelled out for three enumerations only.
TEST(Enums, EighteenEnumerationsWithMembersInOrder) {
  const struct {
    std::string name;
    size_t members;
  } names[] = {
      {"GoalStatus", 6},           {"CriterionStatus", 3},      {"EvidenceKind", 5},
      {"ConstraintKind", 2},       {"ConstraintOperator", 8},   {"ActorKind", 4},
      {"MemoryKind", 4},           {"MemoryVisibility", 2},     {"MemoryStatus", 4},
      {"ProvenanceKind", 6},       {"ConflictKind", 4},         {"ConflictStatus", 3},
      {"ResolutionStrategy", 5},   {"ActionCheckOutcome", 3},   {"DriftKind", 5},
      {"ManifestResourceKind", 6}, {"IntegrityWarningCode", 5}, {"CompletionBlockerKind", 7},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    std::vector<std::string> members = EnumValues(n.name);
    EXPECT_EQ(members.size(), n.members);
    // Every member validates; members within one enumeration are distinct.
    for (const std::string& m : members) EXPECT_TRUE(ValidateEnumMember(n.name, m).has_value());
    // Sorting a copy brings equal words next to each other, where adjacent_find sees them; members
    // keeps its table order.
    std::vector<std::string> sorted = members;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  }
  // Order shows in user-visible text: Reader prints the list in this form when it refuses a word.
  EXPECT_EQ(errors::List(EnumValues("ActionCheckOutcome")), "[allow warn block]");
  EXPECT_EQ(errors::List(EnumValues("MemoryKind")), "[working episodic semantic procedural]");
  EXPECT_EQ(errors::List(EnumValues("DriftKind")),
            "[hard_rule soft_rule objective scope evidence]");
}

// Changing the returned vector must not reach the shared table, which later lookups in the same
// process still read.
TEST(Enums, EnumValuesIsACopy) {
  std::vector<std::string> v = EnumValues("CriterionStatus");
  v[0] = "changed";
  v.push_back("more");
  EXPECT_EQ(EnumValues("CriterionStatus"),
            (std::vector<std::string>{"pending", "satisfied", "waived"}));
  EXPECT_TRUE(ValidateEnumMember("CriterionStatus", "pending").has_value());
  EXPECT_TRUE(EnumValues("Unknown").empty());
}

// One reader takes fields that are absent, null, of the wrong type, outside the set and valid, and
// keeps going after each refusal. The failures are gathered and come out together at Close.
TEST(Enums, ReadEnumSteps) {
  canonical::Value v =
      *canonical::Decode(R"({"a":null,"b":7,"c":"Allow","d":"allow","e":"x","f":"","g":" warn"})");
  Reader r("p", v.AsObject());
  // Absent: the default silently when optional, "field is required" otherwise.
  EXPECT_EQ(r.Enum("missing", "ActionCheckOutcome", "warn", true), "warn");
  // The last argument is what makes absence acceptable: with false the default still comes back,
  // but a failure is recorded for Close.
  EXPECT_EQ(r.Enum("missing2", "ActionCheckOutcome", "", false), "");
  // Null is refused even when optional; every refusal returns the default.
  EXPECT_EQ(r.Enum("a", "ActionCheckOutcome", "warn", true), "warn");
  EXPECT_EQ(r.Enum("b", "ActionCheckOutcome", "warn", true), "warn");
  EXPECT_EQ(r.Enum("c", "ActionCheckOutcome", "", false), "");
  // The one present field that is accepted, and so the only present key without a line in the
  // expected message.
  EXPECT_EQ(r.Enum("d", "ActionCheckOutcome", "", false), "allow");
  // An unregistered enumeration is reported like bad input, at the field's path, and the default
  // is returned.
  EXPECT_EQ(r.Enum("e", "NoSuchEnumeration", "dflt", false), "dflt");
  EXPECT_EQ(r.Enum("f", "ActionCheckOutcome", "", false), "");
  EXPECT_EQ(r.Enum("g", "ActionCheckOutcome", "", false), "");
  // The lines follow the paths, not the order of the reads: missing2 was read before a, yet its
  // line is last. The optional "missing" leaves no line at all.
  Status s = r.Close();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "p.a: field must not be null\n"
            "p.b: expected a string, got integer\n"
            R"(p.c: "Allow" is not a member of ActionCheckOutcome ([allow warn block]))"
            "\n"
            R"(p.e: unregistered enumeration "NoSuchEnumeration")"
            "\n"
            R"(p.f: "" is not a member of ActionCheckOutcome ([allow warn block]))"
            "\n"
            R"(p.g: " warn" is not a member of ActionCheckOutcome ([allow warn block]))"
            "\n"
            "p.missing2: field is required");
}

TEST(Enums, AcceptEventType) {
  // Guards the order promised in the header, since new event types are added to the array by hand.
  EXPECT_TRUE(std::is_sorted(kEventTypes.begin(), kEventTypes.end()));
  for (std::string_view t : kEventTypes) EXPECT_TRUE(AcceptEventType(t).has_value()) << t;
  // Besides wrong case and stray blanks, the list holds a well-formed type that is not in the
  // catalogue and a bare prefix of known ones, so matching by prefix would fail here.
  const std::string refused[] = {
      "Goal.created", "goal.Created", " goal.created", "goal.created ", "goal.deleted", "", "goal"};
  for (const std::string& t : refused) {
    Status s = AcceptEventType(t);
    ASSERT_FALSE(s.has_value()) << t;
    EXPECT_EQ(s.error().Message(),
              "event_type: " + errors::Quote(t) +
                  " is not a known event type; an unreadable stream is refused rather than "
                  "skipped");
    // Unlike an enumeration refusal, this one must be readable as a field error, with the path
    // apart from the message text.
    std::vector<ValidationError> fields = ValidationErrors(s.error());
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].path, "event_type");
  }
}

}  // namespace
}  // namespace darovidiz::domain
