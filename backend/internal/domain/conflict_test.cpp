// Memory conflicts and their resolutions: strict decoding with the exact messages, the records'
// own rules, canonical objects and stable round trips.
#include "internal/domain/conflict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/domain/memory_test_support.h"

namespace darovidiz::domain {
namespace {

using test_support::Json;
using test_support::Outcome;
using test_support::Patched;

// A macro and not a constant, because kConflict joins this text with its neighbours as adjacent
// string literals, which a string_view does not allow. The instant has an offset of one hour, so
// 08:00 here must appear as 07:00 UTC in the canonical text.
#define DZ_RESOLUTION                                                                        \
  R"({"strategy":"manual","resolved_by":"alice","resolved_at":"2024-05-02T08:00:00+01:00",)" \
  R"("rationale":"the newer reading is right","selected_memory_ids":["m-2"]})"
// Canonical form of the object above: keys in sorted order, the instant in UTC with six decimals,
// and an explicit null for the merged memory that the input leaves out.
#define DZ_RESOLUTION_CANONICAL                                           \
  R"({"merged_memory_id":null,"rationale":"the newer reading is right",)" \
  R"("resolved_at":"2024-05-02T07:00:00.000000Z","resolved_by":"alice",)" \
  R"("selected_memory_ids":["m-2"],"strategy":"manual"})"

constexpr std::string_view kResolution = DZ_RESOLUTION;

// A resolved conflict with its optional fields given, including a revision other than the default.
// Patching only its status or only its resolution breaks the rule that ties the two together.
constexpr std::string_view kConflict =
    R"({"conflict_id":"c-1","workspace_id":"ws-1","goal_id":"g-1","kind":"value",)"
    R"("claim_identity":"5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8",)"
    R"("memory_ids":["m-1","m-2"],"detected_at":"2024-05-01T10:00:00Z","status":"resolved",)"
    R"("resolution":)" DZ_RESOLUTION R"(,"revision":2})";

// Leaves out goal_id, status, resolution and revision, so the accepted text shows what is filled
// in for each: null, "open", null and 1.
constexpr std::string_view kOpenConflict =
    R"({"conflict_id":"c-1","workspace_id":"ws-1","kind":"value","claim_identity":"claim",)"
    R"("memory_ids":["m-1","m-2"],"detected_at":"2024-05-01T10:00:00Z"})";

// Holds the input already patched and a single expected string for both outcomes. The two cannot
// be mistaken for each other: canonical text of a record starts with a brace, error text with a
// path.
struct Case {
  std::string name;
  canonical::Value input;
  std::string want;  // the combined error text, or the canonical text when accepted
};

TEST(ConflictResolutionTest, Decode) {
  // In a patch the marker "<absent>" removes the key, while null stays in the object as null; a
  // merge fails its rule either way. "Merge" with a capital is no member, so the merge rule stays
  // quiet and only the membership error is left. The longest rationale has 5003 characters as
  // sent, three of them outer spaces, which shows that trimming comes before measuring. Errors are
  // sorted by path: with all keys gone, rationale comes first although the field table begins with
  // strategy.
  const Case cases[] = {
      {"manual", Json(kResolution), DZ_RESOLUTION_CANONICAL},
      {"manual without selection: [] and null",
       Patched(kResolution, R"({"selected_memory_ids":"<absent>"})"),
       R"({"merged_memory_id":null,"rationale":"the newer reading is right",)"
       R"("resolved_at":"2024-05-02T07:00:00.000000Z","resolved_by":"alice",)"
       R"("selected_memory_ids":[],"strategy":"manual"})"},
      {"merge naming the merged memory",
       Patched(kResolution, R"({"strategy":"merge","merged_memory_id":" m-3 "})"),
       R"({"merged_memory_id":"m-3","rationale":"the newer reading is right",)"
       R"("resolved_at":"2024-05-02T07:00:00.000000Z","resolved_by":"alice",)"
       R"("selected_memory_ids":["m-2"],"strategy":"merge"})"},
      {"merge without merged memory", Patched(kResolution, R"({"strategy":"merge"})"),
       "merged_memory_id: merge resolution requires merged_memory_id"},
      {"merge with merged memory null",
       Patched(kResolution, R"({"strategy":"merge","merged_memory_id":null})"),
       "merged_memory_id: merge resolution requires merged_memory_id"},
      {"merge with a blank merged memory: only the bound",
       Patched(kResolution, R"({"strategy":"merge","merged_memory_id":"  "})"),
       "merged_memory_id: string is shorter than 1 characters"},
      {"strategy not a member: no merge rule", Patched(kResolution, R"({"strategy":"Merge"})"),
       R"(strategy: "Merge" is not a member of ResolutionStrategy )"
       "([keep_existing accept_incoming merge retract_both manual])"},
      {"rationale of 5000 characters after trimming",
       Patched(kResolution, R"({"rationale":"  )" + std::string(5000, 'r') + " \"}"),
       R"({"merged_memory_id":null,"rationale":")" + std::string(5000, 'r') +
           R"(","resolved_at":"2024-05-02T07:00:00.000000Z","resolved_by":"alice",)"
           R"("selected_memory_ids":["m-2"],"strategy":"manual"})"},
      {"rationale of 5001 characters",
       Patched(kResolution, "{\"rationale\":\"" + std::string(5001, 'r') + "\"}"),
       "rationale: string is longer than 5000 characters"},
      {"selected id over 160 and resolver blank",
       Patched(kResolution,
               R"({"resolved_by":"","selected_memory_ids":[")" + std::string(161, 's') + "\"]}"),
       "resolved_by: string is shorter than 1 characters\n"
       "selected_memory_ids.0: string is longer than 160 characters"},
      {"required keys missing", Json("{}"),
       "rationale: field is required\n"
       "resolved_at: field is required\n"
       "resolved_by: field is required\n"
       "strategy: field is required"},
  };
  for (const Case& c : cases) {
    // The root path is empty, so messages start directly with the key; the case name tells which
    // row failed.
    EXPECT_EQ(Outcome(DecodeConflictResolution("", c.input)), c.want) << c.name;
  }
}

TEST(ConflictTest, Decode) {
  // The rule messages are shared by several rows below, where different inputs have to end in
  // exactly the same text.
  const std::string unique = "memory_ids: conflict memory_ids must be unique";
  const std::string two = "memory_ids: at least 2 item(s) are required";
  const std::string resolution_rule =
      "resolution: resolved conflicts require resolution and only resolved conflicts may have it";
  // Ids are compared after trimming, so " m-2" and "m-2 " are equal, and two pairs of equal ids
  // still give one message. An overlong id still counts as an item, which is why that row has no
  // complaint about the number of ids. A resolution that is refused counts as not there, so a
  // resolved conflict gets the rule's message on top of the errors below resolution. A list of the
  // wrong type likewise gives two errors at one path, ordered by their text.
  const Case cases[] = {
      {"resolved", Json(kConflict),
       R"({"claim_identity":"5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8",)"
       R"("conflict_id":"c-1","detected_at":"2024-05-01T10:00:00.000000Z","goal_id":"g-1",)"
       R"("kind":"value","memory_ids":["m-1","m-2"],"resolution":)" DZ_RESOLUTION_CANONICAL
       R"(,"revision":2,"status":"resolved","workspace_id":"ws-1"})"},
      {"no status and revision: open, revision 1, resolution null", Json(kOpenConflict),
       R"({"claim_identity":"claim","conflict_id":"c-1",)"
       R"("detected_at":"2024-05-01T10:00:00.000000Z","goal_id":null,"kind":"value",)"
       R"("memory_ids":["m-1","m-2"],"resolution":null,"revision":1,"status":"open",)"
       R"("workspace_id":"ws-1"})"},
      {"one memory id", Patched(kOpenConflict, R"({"memory_ids":["m-1"]})"), two},
      {"no memory ids", Patched(kOpenConflict, R"({"memory_ids":[]})"), two},
      {"memory ids absent", Patched(kOpenConflict, R"({"memory_ids":"<absent>"})"), two},
      {"two equal ids", Patched(kOpenConflict, R"({"memory_ids":["m-1","m-1"]})"), unique},
      {"equal after trimming, reported once",
       Patched(kOpenConflict, R"({"memory_ids":["m-1"," m-2","m-2 ","m-1"]})"), unique},
      {"memory id over 160",
       Patched(kOpenConflict, R"({"memory_ids":["m-1",")" + std::string(161, 'm') + "\"]}"),
       "memory_ids.1: string is longer than 160 characters"},
      {"resolved without resolution", Patched(kConflict, R"({"resolution":"<absent>"})"),
       resolution_rule},
      {"resolved with resolution null", Patched(kConflict, R"({"resolution":null})"),
       resolution_rule},
      {"open with a resolution", Patched(kConflict, R"({"status":"open"})"), resolution_rule},
      {"dismissed with a resolution", Patched(kConflict, R"({"status":"dismissed"})"),
       resolution_rule},
      {"status unknown with a resolution", Patched(kConflict, R"({"status":"closed"})"),
       resolution_rule + "\n" +
           R"(status: "closed" is not a member of ConflictStatus ([open resolved dismissed]))"},
      {"resolved with a refused resolution: its errors below resolution, and the rule",
       Patched(kConflict, R"({"resolution":{"strategy":"merge","resolved_by":"alice",)"
                          R"("resolved_at":"2024-05-02T08:00:00Z","note":1}})"),
       "resolution.merged_memory_id: merge resolution requires merged_memory_id\n"
       "resolution.note: unknown field is not permitted\n"
       "resolution.rationale: field is required\n" +
           resolution_rule},
      {"resolution not an object", Patched(kConflict, R"({"resolution":"manual"})"),
       "resolution: expected a JSON object, got string\n" + resolution_rule},
      {"revision 0", Patched(kOpenConflict, R"({"revision":0})"),
       "revision: integer is below the minimum 1"},
      {"revision null", Patched(kOpenConflict, R"({"revision":null})"),
       "revision: field must not be null"},
      {"claim identity of 2000 characters",
       Patched(kOpenConflict, "{\"claim_identity\":\"" + std::string(2000, 'c') + "\"}"),
       R"({"claim_identity":")" + std::string(2000, 'c') +
           R"(","conflict_id":"c-1","detected_at":"2024-05-01T10:00:00.000000Z",)"
           R"("goal_id":null,"kind":"value","memory_ids":["m-1","m-2"],"resolution":null,)"
           R"("revision":1,"status":"open","workspace_id":"ws-1"})"},
      {"claim identity of 2001 characters",
       Patched(kOpenConflict, "{\"claim_identity\":\"" + std::string(2001, 'c') + "\"}"),
       "claim_identity: string is longer than 2000 characters"},
      {"kind not a member, goal blank, unknown key",
       Patched(kOpenConflict, R"({"kind":"semantic","goal_id":" ","extra":null})"),
       "extra: unknown field is not permitted\n"
       "goal_id: string is shorter than 1 characters\n"
       R"(kind: "semantic" is not a member of ConflictKind )"
       "([value temporal procedural visibility])"},
      {"detected_at missing and ids not a list",
       Patched(kOpenConflict, R"({"detected_at":"<absent>","memory_ids":"m-1,m-2"})"),
       "detected_at: field is required\n"
       "memory_ids: at least 2 item(s) are required\n"
       "memory_ids: expected an array, got string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(DecodeConflict("", c.input)), c.want) << c.name;
  }
  // The caller's prefix has to reach the rules checked across fields too, not just the errors of
  // single fields.
  EXPECT_EQ(Outcome(DecodeConflict("conflicts.3", Patched(kConflict, R"({"status":"open"})"))),
            "conflicts.3.resolution: resolved conflicts require resolution and only resolved "
            "conflicts may have it");
  // A value that is no object gives one error at the root path itself; no list of required keys
  // follows.
  EXPECT_EQ(Outcome(DecodeConflict("conflict", Json("7"))),
            "conflict: expected a JSON object, got integer");
}

TEST(ConflictTest, CanonicalAndRoundTrip) {
  // One sample with the optional fields given and one without, so that both written values and
  // filled-in defaults make the trip.
  for (std::string_view sample : {kConflict, kOpenConflict}) {
    test_support::ExpectStableRoundTrip(&DecodeConflict, Json(sample));
    Result<Conflict> first = DecodeConflict("", Json(sample));
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(first);
    Result<canonical::Value> c = Canonical(*first);
    ASSERT_TRUE(c);
    // The canonical form must itself be acceptable input. For the open sample that means reading
    // back the nulls written for goal_id and resolution.
    Result<Conflict> again = DecodeConflict("", *c);
    ASSERT_TRUE(again) << again.error().Message();
    // Compares member by member through the defaulted operator, the nested resolution included.
    EXPECT_EQ(*again, *first);
  }
  test_support::ExpectStableRoundTrip(&DecodeConflictResolution, Json(kResolution));

  // Canonical checks nothing, and fails only on an instant below the microsecond.
  Result<Conflict> conflict = DecodeConflict("", Json(kConflict));
  ASSERT_TRUE(conflict);
  // Leaves an open conflict that still has its resolution, which decoding would refuse; writing it
  // succeeds all the same. Code that changes a record in memory must keep the rules itself.
  conflict->status = "open";
  EXPECT_TRUE(Canonical(*conflict));
  // A single nanosecond inside the nested record is enough, and the failure must come through when
  // the outer conflict is written as well as when the resolution is written alone.
  conflict->resolution->resolved_at = Instant{.seconds = 100, .nanos = 1};
  EXPECT_FALSE(Canonical(*conflict));
  EXPECT_FALSE(Canonical(*conflict->resolution));
  // Removes the instant that cannot be written, and the conflict can be written again. This also
  // makes sure that the failure further down comes from detected_at alone.
  conflict->resolution.reset();
  EXPECT_TRUE(Canonical(*conflict));
  // 999 nanoseconds is the largest part below one microsecond; it is refused and not rounded up to
  // the next one.
  conflict->detected_at = Instant{.seconds = 100, .nanos = 999};
  EXPECT_FALSE(Canonical(*conflict));
}

}  // namespace
}  // namespace darovidiz::domain
