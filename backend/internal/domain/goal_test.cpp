/*
 * Checks that JSON for a goal and its parts decodes to the expected canonical text, or is refused
 * with the expected messages and paths. Most tests start from a small valid record, apply edits
 * addressed by dotted path and pass the result to the matching decoder. The tables compare whole
 * outcomes as text, while the other tests also look into errors and decoded structs. The last test
 * goes the other way and shows that a struct changed after decoding can fail to be written.
 * Rewording a decoder message means changing the rows that quote it.
 */
#include "internal/domain/goal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/domain/record_testing.h"

namespace darovidiz::domain {
namespace {

using record_testing::Case;
using record_testing::Edited;
using record_testing::ExpectRoundTrip;
using record_testing::Items;
using record_testing::kDrop;
using record_testing::Outcome;
using record_testing::ParseJSON;
using record_testing::Quoted;
using record_testing::Repeat;
using record_testing::RunCases;

// The smallest goal the decoder accepts: every optional key left out.
constexpr std::string_view kGoal = R"({
  "goal_id": "g1", "workspace_id": "w1", "owner_agent_id": "agent-1",
  "title": "Ship it", "description": "Ship the release",
  "criteria": [{"criterion_id": "c1", "description": "Tests pass",
                "updated_at": "2026-03-01T10:00:00Z"}],
  "created_at": "2026-03-01T10:00:00Z", "updated_at": "2026-03-01T10:00:00Z"})";

// Starts with equals and a string value so that one edit reaches a value rule: changing the
// operator to in leaves "repo", which is no array, and dropping the value leaves equals with
// nothing to compare. It leaves out kind and enabled, so an unedited decode shows their defaults.
constexpr std::string_view kConstraint =
    R"({"constraint_id": "k1", "description": "Stay in repo", "field": "target",
        "operator": "equals", "value": "repo"})";

// The same criterion as the one inside kGoal. Copies made by Items share the id c1 and so break
// the uniqueness rule; a case that needs two valid criteria must also edit
// criteria.1.criterion_id.
constexpr std::string_view kCriterion =
    R"({"criterion_id": "c1", "description": "Tests pass", "updated_at": "2026-03-01T10:00:00Z"})";

// The instant is an hour before kGoal's created_at, and a goal holding this evidence still
// decodes: evidence is not held to the goal's own time order.
constexpr std::string_view kEvidence =
    R"({"evidence_id": "e1", "kind": "observation", "summary": "CI green",
        "captured_at": "2026-03-01T09:00:00Z"})";

// Its id g2 differs from kGoal's g1, so adding it once does not trip the rule against a goal
// containing itself.
constexpr std::string_view kSubgoal =
    R"({"goal_id": "g2", "status": "active", "goal_version": 1, "stream_version": 0})";

// Keys are read one by one, and rules that compare fields work on what was read. A rule is skipped
// where its input failed: with updated_at "soon" only the timestamp is reported, and a second c1
// criterion without a description is left out of the list, so it is no duplicate.
TEST(GoalDecode, Cases) {
  // The members stand in the order the decoder lists them, so adding or reordering a status means
  // changing this text too.
  const std::string status_members = "[draft active paused blocked completed abandoned]";
  // A row gives a name, edits to the base JSON, the expected outcome and, for some, the path of
  // the value to compare. An outcome starting with "= " is success followed by canonical text;
  // otherwise it is the error text, one line per problem. Edits apply in order: criteria is first
  // replaced by two copies, and only then is there a criteria.1.description to drop. Replacement
  // values are JSON text, so a string needs its own quotes inside the raw literal.
  const std::vector<Case> cases = {
      {"defaults",
       {},
       R"(= {"constraints":[],"created_at":"2026-03-01T10:00:00.000000Z","criteria":[{"criterion_id":"c1","description":"Tests pass","evidence":[],"evidence_required":true,"required":true,"status":"pending","updated_at":"2026-03-01T10:00:00.000000Z"}],"description":"Ship the release","goal_id":"g1","goal_version":1,"origin_session_id":null,"owner_agent_id":"agent-1","parent_goal_id":null,"required_for_parent":true,"status":"draft","stream_version":0,"subgoals":[],"tags":[],"title":"Ship it","updated_at":"2026-03-01T10:00:00.000000Z","workspace_id":"w1"})"},
      {"criteria absent",
       {{"criteria", std::string(kDrop)}},
       "criteria: at least 1 item(s) are required"},
      {"criteria empty", {{"criteria", "[]"}}, "criteria: at least 1 item(s) are required"},
      {"criteria null", {{"criteria", "null"}}, "criteria: field must not be null"},
      {"criteria not an array", {{"criteria", "{}"}}, "criteria: expected an array, got object"},
      {"empty constraints and subgoals",
       {{"constraints", "[]"}, {"subgoals", "[]"}},
       "= []",
       "subgoals"},
      {"title of 301 characters",
       {{"title", Quoted(Repeat("a", 301))}},
       "title: string is longer than 300 characters"},
      {"title of 300 two-byte characters",
       {{"title", Quoted(Repeat("é", 300))}},
       "= " + Quoted(Repeat("é", 300)),
       "title"},
      {"title of blanks", {{"title", R"(" \t ")"}}, "title: string is shorter than 1 characters"},
      {"title trimmed", {{"title", R"("  Ship it \n")"}}, R"(= "Ship it")", "title"},
      {"description of 10001 characters",
       {{"description", Quoted(Repeat("d", 10001))}},
       "description: string is longer than 10000 characters"},
      {"tags may be empty texts", {{"tags", R"(["", " x "])"}}, R"(= ["","x"])", "tags"},
      {"tag not a string", {{"tags", R"(["a", 5])"}}, "tags.1: expected a string, got integer"},
      {"tags null", {{"tags", "null"}}, "tags: field must not be null"},
      {"own parent",
       {{"parent_goal_id", R"("g1")"}},
       "parent_goal_id: a goal cannot be its own parent"},
      {"own parent after trimming",
       {{"parent_goal_id", R"(" g1 ")"}},
       "parent_goal_id: a goal cannot be its own parent"},
      {"parent and origin session",
       {{"parent_goal_id", R"("g0")"}, {"origin_session_id", R"("s1")"}},
       R"(= "g0")",
       "parent_goal_id"},
      {"self as subgoal",
       {{"subgoals",
         Items(R"({"goal_id":"g1","status":"active","goal_version":1,"stream_version":0})", 1)}},
       "subgoals: a goal cannot contain itself as a subgoal"},
      {"self as subgoal twice",
       {{"subgoals",
         Items(R"({"goal_id":"g1","status":"active","goal_version":1,"stream_version":0})", 2)}},
       "subgoals: a goal cannot contain itself as a subgoal\n"
       "subgoals: subgoal goal_id values must be unique"},
      {"repeated subgoal",
       {{"subgoals", Items(kSubgoal, 2)}},
       "subgoals: subgoal goal_id values must be unique"},
      {"one repeat among three constraints",
       {{"constraints",
         "[" + std::string(kConstraint) + "," +
             R"({"constraint_id":"k2","description":"d","field":"f","operator":"present"})" + "," +
             std::string(kConstraint) + "]"}},
       "constraints: constraint_id values must be unique"},
      {"repeated criterion",
       {{"criteria", Items(kCriterion, 2)}},
       "criteria: criterion_id values must be unique"},
      {"a failed item is not compared",
       {{"criteria", Items(kCriterion, 2)}, {"criteria.1.description", std::string(kDrop)}},
       "criteria.1.description: field is required"},
      {"repeated evidence in the second criterion",
       {{"criteria", Items(kCriterion, 2)},
        {"criteria.1.criterion_id", R"("c2")"},
        {"criteria.1.evidence", Items(kEvidence, 2)}},
       "criteria.1.evidence: criterion evidence_id values must be unique"},
      {"updated_at one microsecond early",
       {{"updated_at", R"("2026-03-01T09:59:59.999999Z")"}},
       "updated_at: updated_at cannot precede created_at"},
      {"updated_at early in UTC",
       {{"updated_at", R"("2026-03-01T11:00:00+02:00")"}},
       "updated_at: updated_at cannot precede created_at"},
      {"updated_at later in UTC",
       {{"updated_at", R"("2026-03-01T12:00:00.5+02:00")"}},
       R"(= "2026-03-01T10:00:00.500000Z")",
       "updated_at"},
      {"order not tested when updated_at failed",
       {{"updated_at", R"("soon")"}},
       R"(updated_at: timestamp "soon" is not RFC 3339 with a UTC offset)"},
      {"order not tested when created_at failed",
       {{"created_at", R"("2026-03-01T10:00:00.0000001Z")"},
        {"updated_at", R"("2026-03-01T09:00:00Z")"}},
       R"(created_at: timestamp "2026-03-01T10:00:00.0000001Z" carries sub-microsecond precision)"},
      {"goal_version 0", {{"goal_version", "0"}}, "goal_version: integer is below the minimum 1"},
      {"goal_version null", {{"goal_version", "null"}}, "goal_version: field must not be null"},
      {"stream_version negative",
       {{"stream_version", "-1"}},
       "stream_version: integer is below the minimum 0"},
      {"versions given", {{"goal_version", "4"}, {"stream_version", "9"}}, "= 9", "stream_version"},
      {"status in other case",
       {{"status", R"("Active")"}},
       R"(status: "Active" is not a member of GoalStatus ()" + status_members + ")"},
      {"status empty",
       {{"status", R"("")"}},
       R"(status: "" is not a member of GoalStatus ()" + status_members + ")"},
      {"status null", {{"status", "null"}}, "status: field must not be null"},
      {"required_for_parent false",
       {{"required_for_parent", "false"}},
       "= false",
       "required_for_parent"},
      {"unknown key", {{"extra", "1"}}, "extra: unknown field is not permitted"},
      {"unknown key in evidence",
       {{"criteria.0.evidence", Items(kEvidence, 1)}, {"criteria.0.evidence.0.note", R"("x")"}},
       "criteria.0.evidence.0.note: unknown field is not permitted"},
      {"refused value is not also unknown",
       {{"title", "7"}},
       "title: expected a string, got integer"},
      {"several problems in bytewise order",
       {{"title", std::string(kDrop)},
        {"workspace_id", "5"},
        {"a", "true"},
        {"criteria.0.status", R"("done")"}},
       "a: unknown field is not permitted\n"
       R"(criteria.0.status: "done" is not a member of CriterionStatus ([pending satisfied waived]))"
       "\n"
       "title: field is required\n"
       "workspace_id: expected a string, got integer"},
  };
  // Limits and comparisons work on normalised values. Three hundred two-byte characters pass the
  // limit of 300 although they take 600 bytes, " g1 " counts as the goal's own id once trimmed,
  // and 11:00:00+02:00 is 09:00:00 in UTC, an hour before created_at. Two links to g1 break two
  // separate rules and give two lines.
  RunCases<Goal>(&DecodeGoal, kGoal, cases);
}

// The type of the whole value is tested before its keys, so the one message names the caller's
// path and no list of missing fields follows. An empty path gives the message without a leading
// colon.
TEST(GoalDecode, NotAnObjectFailsAtThePathItself) {
  EXPECT_EQ(Outcome<Goal>(&DecodeGoal, "goal", ParseJSON("[1]")),
            "goal: expected a JSON object, got array");
  EXPECT_EQ(Outcome<Goal>(&DecodeGoal, "", ParseJSON("null")), "expected a JSON object, got null");
  EXPECT_EQ(Outcome<Goal>(&DecodeGoal, "goal", Edited(kGoal, {{"extra", "1"}})),
            "goal.extra: unknown field is not permitted");
}

// Shows how failures deep inside lists are reported. The evidence gets the ids e1, e2, e3 and
// again e1, the last with a blank summary; the second subgoal has only a goal_id.
TEST(GoalDecode, NestedPathsAndLeftOutItems) {
  // The fourth evidence item fails and is left out, so its repeated id is not a repeat.
  const canonical::Value v =
      Edited(kGoal, {{"criteria.0.evidence", Items(kEvidence, 4)},
                     {"criteria.0.evidence.1.evidence_id", R"("e2")"},
                     {"criteria.0.evidence.2.evidence_id", R"("e3")"},
                     {"criteria.0.evidence.3.summary", R"("  ")"},
                     {"subgoals", "[" + std::string(kSubgoal) + R"(,{"goal_id":"g3"})" + "]"}});
  // Problems are gathered across the goal instead of stopping at the first: one from the blank
  // summary and three from the subgoal's missing keys. The subgoal also lacks the key named
  // required, but that one defaults to true.
  Result<Goal> g = DecodeGoal("goal", v);
  ASSERT_FALSE(g.has_value());
  // Lines are sorted by the bytes of their paths: criteria before subgoals, and status before
  // stream_version because "sta" sorts before "str".
  EXPECT_EQ(g.error().Message(),
            "goal.criteria.0.evidence.3.summary: string is shorter than 1 characters\n"
            "goal.subgoals.1.goal_version: field is required\n"
            "goal.subgoals.1.status: field is required\n"
            "goal.subgoals.1.stream_version: field is required");
  const std::vector<ValidationError> errs = ValidationErrors(g.error());
  // Stops the test on a wrong count, since the indexing below would otherwise read past the end.
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_EQ(errs[0].path, "goal.criteria.0.evidence.3.summary");
  EXPECT_EQ(errs[0].detail, "string is shorter than 1 characters");
  EXPECT_EQ(errs[3].path, "goal.subgoals.1.stream_version");

  // Without the failing items the same goal decodes, keeping the other items in order.
  const canonical::Value fixed =
      Edited(record_testing::EncodeText(v),
             {{"criteria.0.evidence.3", std::string(kDrop)}, {"subgoals.1", std::string(kDrop)}});
  // Each edit drops the last item of its list, so earlier indexes stay put. What remains is the
  // evidence e1, e2 and e3 and the one subgoal g2.
  Result<Goal> ok = DecodeGoal("goal", fixed);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_EQ(ok->criteria.size(), 1u);
  ASSERT_EQ(ok->criteria[0].evidence.size(), 3u);
  EXPECT_EQ(ok->criteria[0].evidence[2].evidence_id, "e3");
}

// The rules on value depend on the operator. The rows show equals, not_equals, in and
// less_than_or_equal refused without a value, and in and not_in insisting on an array; present
// does without a value, and absent accepts a stray 3 and keeps it.
TEST(GoalConstraintDecode, Cases) {
  // An explicit null counts as no value, the same as a missing key. That test comes before the
  // array test: in with null says "requires value", while in with "repo" says "requires an array
  // value".
  const std::vector<Case> cases = {
      {"kind and enabled default",
       {},
       R"(= {"constraint_id":"k1","description":"Stay in repo","enabled":true,"field":"target","kind":"hard","operator":"equals","value":"repo"})"},
      {"soft and disabled", {{"kind", R"("soft")"}, {"enabled", "false"}}, R"(= "soft")", "kind"},
      {"in with a string", {{"operator", R"("in")"}}, "value: in requires an array value"},
      {"not_in with an object",
       {{"operator", R"("not_in")"}, {"value", "{}"}},
       "value: not_in requires an array value"},
      {"in without value",
       {{"operator", R"("in")"}, {"value", std::string(kDrop)}},
       "value: in requires value"},
      {"in with null", {{"operator", R"("in")"}, {"value", "null"}}, "value: in requires value"},
      {"in with an array",
       {{"operator", R"("in")"}, {"value", R"(["a", 1])"}},
       R"(= ["a",1])",
       "value"},
      {"equals with null", {{"value", "null"}}, "value: equals requires value"},
      {"not_equals without value",
       {{"operator", R"("not_equals")"}, {"value", std::string(kDrop)}},
       "value: not_equals requires value"},
      {"less_than_or_equal without value",
       {{"operator", R"("less_than_or_equal")"}, {"value", std::string(kDrop)}},
       "value: less_than_or_equal requires value"},
      {"greater_than_or_equal with a number",
       {{"operator", R"("greater_than_or_equal")"}, {"value", "2.5"}},
       "= 2.5",
       "value"},
      {"present without value",
       {{"operator", R"("present")"}, {"value", std::string(kDrop)}},
       "= null",
       "value"},
      {"absent with a value", {{"operator", R"("absent")"}, {"value", "3"}}, "= 3", "value"},
      {"unknown operator triggers no value rule",
       {{"operator", R"("bogus")"}, {"value", std::string(kDrop)}},
       R"(operator: "bogus" is not a member of ConstraintOperator ([equals not_equals in not_in present absent less_than_or_equal greater_than_or_equal]))"},
      {"operator required", {{"operator", std::string(kDrop)}}, "operator: field is required"},
      {"kind empty",
       {{"kind", R"("")"}},
       R"(kind: "" is not a member of ConstraintKind ([hard soft]))"},
      {"kind null", {{"kind", "null"}}, "kind: field must not be null"},
      {"field of 257 characters",
       {{"field", Quoted(Repeat("f", 257))}},
       "field: string is longer than 256 characters"},
      {"enabled not a boolean",
       {{"enabled", R"("yes")"}},
       "enabled: expected a boolean, got string"},
      {"constraint_id of 161 characters",
       {{"constraint_id", Quoted(Repeat("k", 161))}},
       "constraint_id: string is longer than 160 characters"},
  };
  // Rule failures are filed under value even when the edit was to operator, because the value left
  // in place is what no longer fits.
  RunCases<GoalConstraint>(&DecodeGoalConstraint, kConstraint, cases);
}

TEST(CompletionCriterionDecode, Cases) {
  // Three copies of e1 hold two repeats but give one line, so the uniqueness rule reports once per
  // list. In the next row the second item becomes e2 and the third, still e1, fails for its
  // missing kind; it is left out, so no repeat is reported beside it.
  const std::vector<Case> cases = {
      {"defaults",
       {},
       R"(= {"criterion_id":"c1","description":"Tests pass","evidence":[],"evidence_required":true,"required":true,"status":"pending","updated_at":"2026-03-01T10:00:00.000000Z"})"},
      {"flags and status given",
       {{"required", "false"}, {"evidence_required", "false"}, {"status", R"("waived")"}},
       R"(= {"criterion_id":"c1","description":"Tests pass","evidence":[],"evidence_required":false,"required":false,"status":"waived","updated_at":"2026-03-01T10:00:00.000000Z"})"},
      {"repeated evidence id reported once",
       {{"evidence", Items(kEvidence, 3)}},
       "evidence: criterion evidence_id values must be unique"},
      {"third evidence item fails",
       {{"evidence", Items(kEvidence, 3)},
        {"evidence.1.evidence_id", R"("e2")"},
        {"evidence.2.kind", std::string(kDrop)}},
       "evidence.2.kind: field is required"},
      {"evidence null", {{"evidence", "null"}}, "evidence: field must not be null"},
      {"status outside the members",
       {{"status", R"("done")"}},
       R"(status: "done" is not a member of CriterionStatus ([pending satisfied waived]))"},
      {"updated_at required",
       {{"updated_at", std::string(kDrop)}},
       "updated_at: field is required"},
  };
  RunCases<CompletionCriterion>(&DecodeCompletionCriterion, kCriterion, cases);
}

// A goal fills in status and both versions when they are absent, but a link must carry them, so
// dropping the three keys gives three lines.
TEST(SubgoalLinkDecode, Cases) {
  // The largest signed 64-bit integer is 9223372036854775807, and the row uses one more. 1.0 is
  // refused although it is whole, since the type as read decides and not the numeric value.
  const std::vector<Case> cases = {
      {"stream_version 0 accepted",
       {},
       R"(= {"goal_id":"g2","goal_version":1,"required":true,"status":"active","stream_version":0})"},
      {"status and versions required",
       {{"status", std::string(kDrop)},
        {"goal_version", std::string(kDrop)},
        {"stream_version", std::string(kDrop)}},
       "goal_version: field is required\nstatus: field is required\nstream_version: field is "
       "required"},
      {"goal_version 0", {{"goal_version", "0"}}, "goal_version: integer is below the minimum 1"},
      {"goal_version as a float",
       {{"goal_version", "1.0"}},
       "goal_version: expected an integer, got float"},
      {"goal_version beyond 64 bits",
       {{"goal_version", "9223372036854775808"}},
       "goal_version: integer does not fit a 64-bit range"},
      {"status null", {{"status", "null"}}, "status: field must not be null"},
      {"not required", {{"required", "false"}}, "= false", "required"},
  };
  RunCases<SubgoalLink>(&DecodeSubgoalLink, kSubgoal, cases);
}

// Absent source fields are written as null and absent data as {}, while an explicit null for data
// is refused. A blank source_uri is trimmed to an empty string and kept, but source_id needs at
// least one character.
TEST(EvidenceDecode, Cases) {
  // Enum members are not trimmed, so " event" is refused, while a digest with blanks around it is
  // accepted once trimmed. The digest is 64 lowercase hex digits, here ab 32 times; AB repeated
  // has the right length and still fails on case.
  const std::vector<Case> cases = {
      {"optional keys left out",
       {},
       R"(= {"captured_at":"2026-03-01T09:00:00.000000Z","content_hash":null,"data":{},"evidence_id":"e1","kind":"observation","source_id":null,"source_uri":null,"summary":"CI green"})"},
      {"data null", {{"data", "null"}}, "data: field must not be null"},
      {"data an array", {{"data", "[]"}}, "data: expected a JSON object, got array"},
      {"data kept as read",
       {{"data", R"({"b":[1,2.5],"a":{"x":null}})"}},
       R"(= {"a":{"x":null},"b":[1,2.5]})",
       "data"},
      {"kind required", {{"kind", std::string(kDrop)}}, "kind: field is required"},
      {"kind is exact",
       {{"kind", R"(" event")"}},
       R"(kind: " event" is not a member of EvidenceKind ([assertion observation artifact event external_reference]))"},
      {"source_uri may be empty", {{"source_uri", R"("  ")"}}, R"(= "")", "source_uri"},
      {"source_id empty",
       {{"source_id", R"("")"}},
       "source_id: string is shorter than 1 characters"},
      {"content_hash upper case",
       {{"content_hash", Quoted(Repeat("AB", 32))}},
       "content_hash: expected a lowercase hexadecimal SHA-256 digest"},
      {"content_hash trimmed",
       {{"content_hash", Quoted(" " + Repeat("ab", 32) + " ")}},
       "= " + Quoted(Repeat("ab", 32)),
       "content_hash"},
      {"summary of 2001 characters",
       {{"summary", Quoted(Repeat("s", 2001))}},
       "summary: string is longer than 2000 characters"},
      {"captured_at with an offset",
       {{"captured_at", R"("2026-03-01T11:00:00+02:00")"}},
       R"(= "2026-03-01T09:00:00.000000Z")",
       "captured_at"},
      {"captured_at finer than a microsecond",
       {{"captured_at", R"("2026-03-01T09:00:00.123456789Z")"}},
       R"(captured_at: timestamp "2026-03-01T09:00:00.123456789Z" carries sub-microsecond precision)"},
  };
  // Digits finer than a microsecond are refused rather than rounded, so reading does not silently
  // shift an instant.
  RunCases<Evidence>(&DecodeEvidence, kEvidence, cases);
}

TEST(GoalDecode, RichGoalRoundTrips) {
  // The ids are unique within their lists, and g-parent, g-a and g-b differ from g-root, so no
  // rule across fields stops the decode. created_at bears the date 28 February, but at -05:00 it
  // falls at 04:59:59.999999 UTC on 1 March, about seven hours before updated_at. k2 gives no
  // value, which present allows.
  const canonical::Value rich = ParseJSON(R"({
    "goal_id": " g-root ", "workspace_id": "w1", "parent_goal_id": "g-parent",
    "owner_agent_id": "agent-1", "origin_session_id": "s-7", "required_for_parent": false,
    "title": "Migrate the archive", "description": "Move every record; keep digests stable ✓",
    "status": "active",
    "constraints": [
      {"constraint_id": "k1", "description": "Only the archive", "kind": "soft",
       "field": "parameters.bucket", "operator": "in", "value": ["archive", "archive-2"],
       "enabled": false},
      {"constraint_id": "k2", "description": "Must name a target", "field": "target",
       "operator": "present"},
      {"constraint_id": "k3", "description": "Small batches", "field": "parameters.size",
       "operator": "less_than_or_equal", "value": 1.5e3},
      {"constraint_id": "k4", "description": "Shape", "field": "parameters",
       "operator": "equals", "value": {"nested": {"deep": [true, null, -3]}}}
    ],
    "criteria": [
      {"criterion_id": "c1", "description": "Rows copied", "required": true,
       "evidence_required": true, "status": "satisfied",
       "evidence": [
         {"evidence_id": "e1", "kind": "artifact", "summary": "row counts",
          "captured_at": "2026-03-01T12:30:00.25+01:00",
          "source_uri": "file:///tmp/counts.csv", "source_id": "run-4",
          "content_hash": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
          "data": {"rows": 1234567890123, "ratio": 0.5, "label": "naïve"}},
         {"evidence_id": "e2", "kind": "external_reference", "summary": "ticket",
          "captured_at": "2026-03-01T11:31:00Z"}
       ],
       "updated_at": "2026-03-01T12:00:00.000001Z"},
      {"criterion_id": "c2", "description": "Digests verified", "required": false,
       "evidence_required": false, "status": "waived",
       "updated_at": "2026-03-01T12:00:00Z"}
    ],
    "subgoals": [
      {"goal_id": "g-a", "required": false, "status": "completed", "goal_version": 3,
       "stream_version": 12},
      {"goal_id": "g-b", "status": "blocked", "goal_version": 1, "stream_version": 0}
    ],
    "goal_version": 7, "stream_version": 19,
    "created_at": "2026-02-28T23:59:59.999999-05:00",
    "updated_at": "2026-03-01T12:00:00.000001Z",
    "tags": ["migration", "", "p1"]
  })");
  ExpectRoundTrip<Goal>(&DecodeGoal, "goal", rich);

  Result<Goal> g = DecodeGoal("goal", rich);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ(g->goal_id, "g-root");
  EXPECT_EQ(g->constraints[2].value.AsFloat(), 1500.0);
  // Object keys are written in sorted order, label before ratio before rows, though the input has
  // rows first, and the ï stays as UTF-8 instead of being escaped.
  EXPECT_EQ(record_testing::EncodeText(canonical::Value(g->criteria[0].evidence[0].data)),
            R"({"label":"naïve","ratio":0.5,"rows":1234567890123})");
  EXPECT_EQ(platform::time::FormatRFC3339Micros(g->created_at), "2026-03-01T04:59:59.999999Z");
  EXPECT_EQ(platform::time::FormatRFC3339Micros(g->criteria[0].evidence[0].captured_at),
            "2026-03-01T11:30:00.250000Z");
}

// Because value and data are compared as canonical text, two numbers that are equal in arithmetic,
// such as 2 and 2.0, can still make their records unequal.
TEST(GoalRecords, EqualityLooksAtCanonicalValues) {
  Result<GoalConstraint> a = DecodeGoalConstraint("", Edited(kConstraint, {{"value", "[1, 2]"}}));
  Result<GoalConstraint> b = DecodeGoalConstraint("", Edited(kConstraint, {{"value", "[1, 2.0]"}}));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(*a == *b);  // an integer and a float are different values
  // The two differ in data alone, so an equality that left data out would call them equal.
  Result<Evidence> e1 = DecodeEvidence("", Edited(kEvidence, {{"data", R"({"x":1})"}}));
  Result<Evidence> e2 = DecodeEvidence("", Edited(kEvidence, {{"data", R"({"x":2})"}}));
  ASSERT_TRUE(e1.has_value() && e2.has_value());
  EXPECT_FALSE(*e1 == *e2);
  // Without this check, an operator that returned false for everything would pass the test.
  EXPECT_TRUE(*e1 == *e1);
}

// Writing has its own precision check, apart from the one on reading. The decoder refuses such
// timestamps, so the test changes a decoded struct in memory.
TEST(GoalCanonical, InstantsFinerThanAMicrosecondAreNotWritten) {
  Result<Goal> g = DecodeGoal("", Edited(kGoal, {{"criteria.0.evidence", Items(kEvidence, 1)}}));
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  Goal bad = *g;
  // One nanosecond on an instant inside nested lists shows that a failure there reaches the result
  // of the outer call.
  bad.criteria[0].evidence[0].captured_at = bad.criteria[0].evidence[0].captured_at.AddNanos(1);
  Result<canonical::Value> out = Canonical(bad);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(),
            "canonical timestamps carry microsecond precision; 2026-03-01T09:00:00.000000001Z has "
            "sub-microsecond digits");
  // Starts over from the good goal; otherwise the evidence instant changed above would fail by
  // itself and prove nothing about updated_at.
  bad = *g;
  bad.updated_at = bad.updated_at.AddNanos(10);
  EXPECT_FALSE(Canonical(bad).has_value());
}

}  // namespace
}  // namespace darovidiz::domain
