/*
 * Pins how checkpoints, their progress and working state, criterion updates and evidence drafts
 * are decoded from JSON and written back as canonical objects. The table tests start from a small
 * accepted object, apply a case's edits by dotted path and hand the cases to RunCases with the
 * decoder. An expectation starting with "= " is the canonical text of an accepted record, or of
 * the one value at the path given after it; other expectations are the whole error text, one
 * problem a line. The remaining tests call the decoders directly to look at path prefixes,
 * digests, UTC offsets and instants too fine to write.
 */
#include "internal/domain/checkpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/record_testing.h"

namespace darovidiz::domain {
namespace {

using record_testing::Case;
using record_testing::Edited;
using record_testing::EncodeText;
using record_testing::ExpectRoundTrip;
using record_testing::Items;
using record_testing::kDrop;
using record_testing::Outcome;
using record_testing::ParseJSON;
using record_testing::Quoted;
using record_testing::Repeat;
using record_testing::RunCases;

// Two characters repeated 32 times give the 64 lowercase hexadecimal digits that the digest checks
// ask for. It has to stay above kCheckpoint, which is built from it during start-up: such objects
// are initialised in the order they stand in the file.
const std::string kHash = Repeat("ab", 32);

// Leaves milestones_completed out, so that the unedited case shows the default list.
constexpr std::string_view kProgress =
    R"({"fraction_complete": 0.25, "summary": "Half way there"})";

// The fraction is the integer 1 and the instant has whole seconds, so the accepted case also shows
// both being normalised, to 1.0 and to six decimal places.
const std::string kCheckpoint = R"({
  "checkpoint_id": "cp1", "workspace_id": "w1", "goal_id": "g1",
  "goal_version": 2, "stream_version": 5, "created_at": "2026-03-01T10:00:00Z",
  "progress": {"fraction_complete": 1, "summary": "Done"},
  "working_state": {},
  "state_hash": ")" + kHash + R"("})";

// Has neither evidence nor note; cases that edit one evidence item must therefore put the list in
// first.
constexpr std::string_view kUpdate = R"({"criterion_id": "c1", "status": "satisfied"})";

// Used as the repeated element of evidence lists, which makes all items of such a list share the
// id "e1".
constexpr std::string_view kEvidence =
    R"({"evidence_id": "e1", "kind": "observation", "summary": "CI green",
        "captured_at": "2026-03-01T09:00:00Z"})";

// Omits kind, content_hash and source_uri to show the default of the first and the null written
// for the other two.
constexpr std::string_view kDraft = R"({"criterion_id": "c1", "summary": "Seen it"})";

TEST(ProgressSnapshotDecode, Cases) {
  // Both ends of the range are accepted, and integers are held to it as well: 0 and 1 come out as
  // 0.0 and 1.0, while 2 is refused just like 1.5. Milestones are trimmed but not dropped, so "
  // " stays as an empty string in its place. Error paths count items from zero, hence
  // milestones_completed.1 for the second one. The pair of 1000 and 1001 items shows that this
  // list is not cut off or refused at the thousand.
  const std::vector<Case> cases = {
      {"milestones default to none",
       {},
       R"(= {"fraction_complete":0.25,"milestones_completed":[],"summary":"Half way there"})"},
      {"integer one becomes a float", {{"fraction_complete", "1"}}, "= 1.0", "fraction_complete"},
      {"integer zero becomes a float", {{"fraction_complete", "0"}}, "= 0.0", "fraction_complete"},
      {"above one",
       {{"fraction_complete", "1.5"}},
       "fraction_complete: value must fall within 0.0 and 1.0 inclusive"},
      {"below zero",
       {{"fraction_complete", "-0.01"}},
       "fraction_complete: value must fall within 0.0 and 1.0 inclusive"},
      {"integer two",
       {{"fraction_complete", "2"}},
       "fraction_complete: value must fall within 0.0 and 1.0 inclusive"},
      {"missing",
       {{"fraction_complete", std::string(kDrop)}},
       "fraction_complete: field is required"},
      {"null", {{"fraction_complete", "null"}}, "fraction_complete: field must not be null"},
      {"a string",
       {{"fraction_complete", R"("0.5")"}},
       "fraction_complete: expected a number, got string"},
      {"blank milestone kept empty",
       {{"milestones_completed", R"(["schema", "   ", " data "])"}},
       R"(= ["schema","","data"])",
       "milestones_completed"},
      {"milestone not a string",
       {{"milestones_completed", R"(["a", null])"}},
       "milestones_completed.1: expected a string, got null"},
      {"summary of 5001 characters",
       {{"summary", Quoted(Repeat("s", 5001))}},
       "summary: string is longer than 5000 characters"},
      {"summary of 5000 characters",
       {{"summary", Quoted(Repeat("s", 5000))}},
       "= " + Quoted(Repeat("s", 5000)),
       "summary"},
      {"1000 milestones",
       {{"milestones_completed", Items(R"("m")", 1000)}},
       "= " + Items(R"("m")", 1000),
       "milestones_completed"},
      {"1001 milestones: no count of its own",
       {{"milestones_completed", Items(R"("m")", 1001)}},
       "= " + Items(R"("m")", 1001),
       "milestones_completed"},
  };
  RunCases<ProgressSnapshot>(&DecodeProgressSnapshot, kProgress, cases);
}

// A digest taken over the incoming JSON need not match one taken over the decoded record, because
// decoding turns an integral fraction into a float and fills in defaults. Code that compares
// digests has to take both from the canonical form.
TEST(ProgressSnapshotDecode, IntegralFractionChangesTheDigest) {
  const canonical::Value in = ParseJSON(R"({"fraction_complete":1,"summary":"Done"})");
  Result<ProgressSnapshot> p = DecodeProgressSnapshot("progress", in);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->fraction_complete, 1.0);
  Result<canonical::Value> out = Canonical(*p);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(EncodeText(*out),
            R"({"fraction_complete":1.0,"milestones_completed":[],"summary":"Done"})");
  // Same keys and numbers as the input once the list is added, yet another digest.
  const canonical::Value same_keys =
      ParseJSON(R"({"fraction_complete":1,"milestones_completed":[],"summary":"Done"})");
  // With the milestone list added by hand, the number's form is the only difference left: 1
  // against 1.0. Without that list the digests would differ because of the extra key and prove
  // nothing about the number.
  EXPECT_NE(*canonical::Sum(same_keys), *canonical::Sum(*out));
}

TEST(WorkingStateDecode, Cases) {
  // Each field may be left out, so the base is an empty object. Only focus accepts null, and it
  // keeps null apart from an empty string; the lists and state have defaults but refuse an
  // explicit null. The content of state is free-form and comes back as given, whereas an unknown
  // key beside it is refused.
  const std::vector<Case> cases = {
      {"empty object", {}, R"(= {"blockers":[],"focus":null,"next_actions":[],"state":{}})"},
      {"everything given",
       {{"focus", R"(" migrate ")"},
        {"next_actions", R"(["copy", ""])"},
        {"blockers", R"(["quota"])"},
        {"state", R"({"cursor": 42, "done": [1, 2]})"}},
       R"(= {"blockers":["quota"],"focus":"migrate","next_actions":["copy",""],"state":{"cursor":42,"done":[1,2]}})"},
      {"focus may be empty", {{"focus", R"("")"}}, R"(= "")", "focus"},
      {"focus null is absent", {{"focus", "null"}}, "= null", "focus"},
      {"state null", {{"state", "null"}}, "state: field must not be null"},
      {"state an array", {{"state", "[]"}}, "state: expected a JSON object, got array"},
      {"blockers null", {{"blockers", "null"}}, "blockers: field must not be null"},
      {"next_actions a string",
       {{"next_actions", R"("copy")"}},
       "next_actions: expected an array, got string"},
      {"unknown key", {{"notes", R"("x")"}}, "notes: unknown field is not permitted"},
      {"1000 next actions",
       {{"next_actions", Items(R"("a")", 1000)}},
       "= " + Items(R"("a")", 1000),
       "next_actions"},
      {"1001 next actions: no count of their own",
       {{"next_actions", Items(R"("a")", 1001)}},
       "= " + Items(R"("a")", 1001),
       "next_actions"},
      {"1001 blockers",
       {{"blockers", Items(R"("b")", 1001)}},
       "= " + Items(R"("b")", 1001),
       "blockers"},
  };
  RunCases<WorkingState>(&DecodeWorkingState, "{}", cases);
}

TEST(CheckpointDecode, Cases) {
  // The digest is trimmed first, then measured, then tested for its characters. Two spaces, 64
  // digits and a tab, written as the JSON escape, therefore pass, while 63 or 65 digits fail on
  // length and 64 times "g" gets as far as the hexadecimal message. Nested records report below
  // their own key, and several problems are collected rather than stopping at the first. In the
  // offset case 00:30 at -09:30 is 10:00 UTC, with the last microsecond digit kept.
  const std::vector<Case> cases = {
      {"accepted",
       {},
       R"(= {"checkpoint_id":"cp1","created_at":"2026-03-01T10:00:00.000000Z","goal_id":"g1","goal_version":2,"progress":{"fraction_complete":1.0,"milestones_completed":[],"summary":"Done"},"state_hash":")" +
           kHash +
           R"(","stream_version":5,"working_state":{"blockers":[],"focus":null,"next_actions":[],"state":{}},"workspace_id":"w1"})"},
      {"stream_version 0",
       {{"stream_version", "0"}},
       "stream_version: integer is below the minimum 1"},
      {"goal_version 0", {{"goal_version", "0"}}, "goal_version: integer is below the minimum 1"},
      {"state hash trimmed",
       {{"state_hash", Quoted("  " + kHash + "\\t")}},
       "= " + Quoted(kHash),
       "state_hash"},
      {"state hash of 63 characters",
       {{"state_hash", Quoted(kHash.substr(1))}},
       "state_hash: expected a 64-character SHA-256 digest"},
      {"state hash of 65 characters",
       {{"state_hash", Quoted(kHash + "a")}},
       "state_hash: expected a 64-character SHA-256 digest"},
      {"state hash not hexadecimal",
       {{"state_hash", Quoted(Repeat("g", 64))}},
       "state_hash: expected a lowercase hexadecimal SHA-256 digest"},
      {"state hash required",
       {{"state_hash", std::string(kDrop)}},
       "state_hash: field is required"},
      {"progress not an object",
       {{"progress", "[]"}},
       "progress: expected a JSON object, got array"},
      {"working_state not an object",
       {{"working_state", R"("idle")"}},
       "working_state: expected a JSON object, got string"},
      {"working_state required",
       {{"working_state", std::string(kDrop)}},
       "working_state: field is required"},
      {"progress null", {{"progress", "null"}}, "progress: field must not be null"},
      {"nested progress problems",
       {{"progress.fraction_complete", "1.01"}, {"progress.summary", std::string(kDrop)}},
       "progress.fraction_complete: value must fall within 0.0 and 1.0 inclusive\n"
       "progress.summary: field is required"},
      {"unknown key in working_state",
       {{"working_state.mood", R"("ok")"}},
       "working_state.mood: unknown field is not permitted"},
      {"created_at with an offset",
       {{"created_at", R"("2026-03-01T00:30:00.000001-09:30")"}},
       R"(= "2026-03-01T10:00:00.000001Z")",
       "created_at"},
  };
  RunCases<Checkpoint>(&DecodeCheckpoint, kCheckpoint, cases);
}

// Uses a non-empty root path, which must come before each key in the message, nested ones
// included. The digest here is 64 uppercase hexadecimal characters: its length is right, so the
// error is about case.
TEST(CheckpointDecode, ErrorsCarryTheCheckpointPath) {
  Result<Checkpoint> c =
      DecodeCheckpoint("checkpoint", Edited(kCheckpoint, {{"progress.fraction_complete", "7"},
                                                          {"state_hash", Quoted(Repeat("AB", 32))},
                                                          {"stream_version", "0"}}));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(),
            "checkpoint.progress.fraction_complete: value must fall within 0.0 and 1.0 inclusive\n"
            "checkpoint.state_hash: expected a lowercase hexadecimal SHA-256 digest\n"
            "checkpoint.stream_version: integer is below the minimum 1");
  // The combined error can be taken apart again into one entry per problem, in the order of the
  // message lines, with the path available on its own.
  const std::vector<ValidationError> errs = ValidationErrors(c.error());
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].path, "checkpoint.progress.fraction_complete");
  EXPECT_EQ(errs[1].path, "checkpoint.state_hash");
}

// Fills in the optional fields and puts awkward values into the free-form state: an integer of 2
// to the power 64, one more than an unsigned 64-bit number can hold, a small exponent, a null
// inside a list and a nested object. The summary also has a character outside ASCII.
TEST(CheckpointDecode, RichCheckpointRoundTrips) {
  const std::string rich = R"({
    "checkpoint_id": "cp-9", "workspace_id": "w1", "goal_id": "g-root",
    "goal_version": 11, "stream_version": 40, "created_at": "2026-03-01T10:00:00.123456+05:45",
    "progress": {"fraction_complete": 0.6666666666666666, "summary": "Two thirds ✓",
                 "milestones_completed": ["schema", "backfill", ""]},
    "working_state": {"focus": "verification", "next_actions": ["hash rows", "compare"],
                      "blockers": ["read quota"],
                      "state": {"cursor": {"table": "goals", "offset": 18446744073709551616},
                                "flags": [true, false, null], "ratio": 1e-7}},
    "state_hash": ")" + kHash +
                           R"("})";
  ExpectRoundTrip<Checkpoint>(&DecodeCheckpoint, "checkpoint", ParseJSON(rich));
  Result<Checkpoint> c = DecodeCheckpoint("checkpoint", ParseJSON(rich));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // 10:00 at +05:45 is 04:15 UTC; the microseconds are not touched by the shift.
  EXPECT_EQ(platform::time::FormatRFC3339Micros(c->created_at), "2026-03-01T04:15:00.123456Z");
  EXPECT_EQ(c->working_state.focus, "verification");
  // The blank milestone counts, so the size is three and not two.
  EXPECT_EQ(c->progress.milestones_completed.size(), 3u);
}

TEST(CriterionUpdateDecode, Cases) {
  // Edits of one case build on each other: the evidence list is placed first and only then does
  // evidence.0.summary exist to be removed. Two items with the same id are accepted, and in the
  // list of 1001 the last one is found at index 1000. A note has no upper bound here, and a blank
  // one becomes an empty string, not null.
  const std::vector<Case> cases = {
      {"accepted", {}, R"(= {"criterion_id":"c1","evidence":[],"note":null,"status":"satisfied"})"},
      {"status required", {{"status", std::string(kDrop)}}, "status: field is required"},
      {"status outside the members",
       {{"status", R"("complete")"}},
       R"(status: "complete" is not a member of CriterionStatus ([pending satisfied waived]))"},
      {"repeated evidence ids are not tested",
       {{"evidence", Items(kEvidence, 2)}},
       R"(= "e1")",
       "evidence.1.evidence_id"},
      {"first evidence item fails",
       {{"evidence", Items(kEvidence, 2)}, {"evidence.0.summary", std::string(kDrop)}},
       "evidence.0.summary: field is required"},
      {"evidence null", {{"evidence", "null"}}, "evidence: field must not be null"},
      {"note kept unbounded",
       {{"note", Quoted(Repeat("n", 20000))}},
       "= " + Quoted(Repeat("n", 20000)),
       "note"},
      {"note empty", {{"note", R"(" ")"}}, R"(= "")", "note"},
      {"1001 evidence items: no count of their own",
       {{"evidence", Items(kEvidence, 1001)}},
       R"(= "e1")",
       "evidence.1000.evidence_id"},
  };
  RunCases<CriterionUpdate>(&DecodeCriterionUpdate, kUpdate, cases);
}

TEST(CriterionUpdateDecode, EvidencePathsBelowTheUpdate) {
  // Only the third of three items is spoilt, so a single line is expected and its path must join
  // the caller's prefix, the list key, the index 2 and the field.
  const canonical::Value v = Edited(
      kUpdate, {{"evidence", Items(kEvidence, 3)}, {"evidence.2.captured_at", R"("yesterday")"}});
  Result<CriterionUpdate> u = DecodeCriterionUpdate("updates.4", v);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(
      u.error().Message(),
      R"(updates.4.evidence.2.captured_at: timestamp "yesterday" is not RFC 3339 with a UTC offset)");
}

TEST(CriterionEvidenceDraftDecode, Cases) {
  // An absent kind becomes "observation", but an explicit null is refused; for content_hash null
  // means the same as absent. The source_uri is checked for length only, from 1 to 4096 characters
  // after trimming: "not a uri" passes, while two spaces are trimmed to nothing and fall below the
  // minimum.
  const std::vector<Case> cases = {
      {"kind defaults to observation",
       {},
       R"(= {"content_hash":null,"criterion_id":"c1","kind":"observation","source_uri":null,"summary":"Seen it"})"},
      {"kind given", {{"kind", R"("artifact")"}}, R"(= "artifact")", "kind"},
      {"kind null", {{"kind", "null"}}, "kind: field must not be null"},
      {"kind outside the members",
       {{"kind", R"("rumour")"}},
       R"(kind: "rumour" is not a member of EvidenceKind ([assertion observation artifact event external_reference]))"},
      {"content_hash null is absent", {{"content_hash", "null"}}, "= null", "content_hash"},
      {"content_hash given",
       {{"content_hash", Quoted(kHash)}},
       "= " + Quoted(kHash),
       "content_hash"},
      {"content_hash too short",
       {{"content_hash", R"("abc")"}},
       "content_hash: expected a 64-character SHA-256 digest"},
      {"source_uri of 4096 characters",
       {{"source_uri", Quoted(Repeat("u", 4096))}},
       "= " + Quoted(Repeat("u", 4096)),
       "source_uri"},
      {"source_uri of 4097 characters",
       {{"source_uri", Quoted(Repeat("u", 4097))}},
       "source_uri: string is longer than 4096 characters"},
      {"source_uri blank",
       {{"source_uri", R"("  ")"}},
       "source_uri: string is shorter than 1 characters"},
      {"source_uri not parsed",
       {{"source_uri", R"("not a uri")"}},
       R"(= "not a uri")",
       "source_uri"},
      {"summary required", {{"summary", std::string(kDrop)}}, "summary: field is required"},
      {"criterion_id blank",
       {{"criterion_id", R"("")"}},
       "criterion_id: string is shorter than 1 characters"},
  };
  RunCases<CriterionEvidenceDraft>(&DecodeCriterionEvidenceDraft, kDraft, cases);
}

TEST(CheckpointCanonical, InstantsFinerThanAMicrosecondAreNotWritten) {
  Result<Checkpoint> c = DecodeCheckpoint("", ParseJSON(kCheckpoint));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // The instant is altered after decoding because the record in memory can hold nanoseconds; it is
  // the writing that refuses them. Even one nanosecond must give an error instead of being cut off
  // silently.
  c->created_at = c->created_at.AddNanos(1);
  Result<canonical::Value> out = Canonical(*c);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(),
            "canonical timestamps carry microsecond precision; 2026-03-01T10:00:00.000000001Z has "
            "sub-microsecond digits");

  // An update passes on the error of its evidence.
  Result<CriterionUpdate> u =
      DecodeCriterionUpdate("", Edited(kUpdate, {{"evidence", Items(kEvidence, 2)}}));
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  // The second item is changed, so the writer has to go past a good first item to meet the error.
  // With 999 nanoseconds, the most that fits below a microsecond, the test also shows that nothing
  // is rounded up.
  u->evidence[1].captured_at = u->evidence[1].captured_at.AddNanos(999);
  Result<canonical::Value> uout = Canonical(*u);
  ASSERT_FALSE(uout.has_value());
  EXPECT_EQ(uout.error().Message(),
            "canonical timestamps carry microsecond precision; 2026-03-01T09:00:00.000000999Z has "
            "sub-microsecond digits");
}

}  // namespace
}  // namespace darovidiz::domain
