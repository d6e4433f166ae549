/*
 * Exercises decoding, cross-field checks and canonical writing of continuity events. Most cases
 * start from one small valid event and change a field or two, so each expected text shows the
 * effect of that change alone. The remaining tests cover nested error paths, an event with every
 * optional field filled, and instants too fine to be written.
 */
#include "internal/domain/event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/record_testing.h"

namespace darovidiz::domain {
namespace {

using record_testing::Case;
using record_testing::Edited;
using record_testing::ExpectRoundTrip;
using record_testing::kDrop;
using record_testing::ParseJSON;
using record_testing::Quoted;
using record_testing::Repeat;
using record_testing::RunCases;

// The smallest event that decodes: optional fields and schema_version are left out. Both
// timestamps are equal, which is the latest occurred_at the rules allow for this recorded_at, so
// moving recorded_at back by one microsecond is enough to break it.
constexpr std::string_view kEvent = R"({
  "event_id": "ev1", "stream_id": "g1", "stream_version": 3, "event_type": "goal.updated",
  "occurred_at": "2026-03-01T10:00:00Z", "recorded_at": "2026-03-01T10:00:00Z",
  "actor": {"actor_id": "u1", "kind": "human"}, "workspace_id": "w1", "payload": {}})";

// Each case gives a name, the edits to kEvent and the expected outcome. An outcome starting with
// "= " is the canonical text of the accepted event, or of the one member named last; any other
// text is the complete error message. Edits hold raw JSON, so a string value needs its own quotes,
// and kDrop removes the member.
TEST(EventRecordDecode, Cases) {
  // Time cases turn on UTC, not on the digits as written: 10:00+02:00 is 08:00Z and precedes
  // 08:30Z, while 10:30+01:00 is 09:30Z and so lies before 10:00Z. Length cases sit on both sides
  // of each bound: 7 and 8, 256 and 257. With occurred_at missing, a recorded_at years earlier
  // must add no second error. An unlisted event type is accepted, since the catalogue is not
  // consulted while decoding.
  const std::vector<Case> cases = {
      {"schema version defaults to 1",
       {},
       R"(= {"actor":{"actor_id":"u1","agent_id":null,"display_name":null,"kind":"human","roles":[]},"causation_id":null,"correlation_id":null,"event_id":"ev1","event_type":"goal.updated","idempotency_key":null,"occurred_at":"2026-03-01T10:00:00.000000Z","payload":{},"recorded_at":"2026-03-01T10:00:00.000000Z","schema_version":1,"stream_id":"g1","stream_version":3,"workspace_id":"w1"})"},
      {"schema version given", {{"schema_version", "2"}}, "= 2", "schema_version"},
      {"schema version 0",
       {{"schema_version", "0"}},
       "schema_version: integer is below the minimum 1"},
      {"schema version null",
       {{"schema_version", "null"}},
       "schema_version: field must not be null"},
      {"schema version a string",
       {{"schema_version", R"("1")"}},
       "schema_version: expected an integer, got string"},
      {"stream version 0",
       {{"stream_version", "0"}},
       "stream_version: integer is below the minimum 1"},
      {"recorded one microsecond early",
       {{"recorded_at", R"("2026-03-01T09:59:59.999999Z")"}},
       "recorded_at: recorded_at cannot precede occurred_at"},
      {"occurred missing: only the missing field",
       {{"occurred_at", std::string(kDrop)}, {"recorded_at", R"("2020-01-01T00:00:00Z")"}},
       "occurred_at: field is required"},
      {"recorded unreadable: only the bad timestamp",
       {{"recorded_at", R"("2026-03-01 10:00:00Z")"}},
       R"(recorded_at: timestamp "2026-03-01 10:00:00Z" is not RFC 3339 with a UTC offset)"},
      {"compared in UTC",
       {{"occurred_at", R"("2026-03-01T10:00:00+02:00")"},
        {"recorded_at", R"("2026-03-01T08:30:00Z")"}},
       R"(= "2026-03-01T08:00:00.000000Z")",
       "occurred_at"},
      {"later in local time, earlier in UTC",
       {{"occurred_at", R"("2026-03-01T10:00:00Z")"},
        {"recorded_at", R"("2026-03-01T10:30:00+01:00")"}},
       "recorded_at: recorded_at cannot precede occurred_at"},
      {"idempotency key of 7 characters",
       {{"idempotency_key", Quoted(Repeat("k", 7))}},
       "idempotency_key: string is shorter than 8 characters"},
      {"idempotency key of 8 characters",
       {{"idempotency_key", Quoted(Repeat("k", 8))}},
       "= " + Quoted(Repeat("k", 8)),
       "idempotency_key"},
      {"idempotency key of 256 characters",
       {{"idempotency_key", Quoted(Repeat("k", 256))}},
       "= " + Quoted(Repeat("k", 256)),
       "idempotency_key"},
      {"idempotency key of 257 characters",
       {{"idempotency_key", Quoted(Repeat("k", 257))}},
       "idempotency_key: string is longer than 256 characters"},
      {"payload kept as read",
       {{"payload", R"({"to": "active", "from": "draft", "n": [1, 2.5]})"}},
       R"(= {"from":"draft","n":[1,2.5],"to":"active"})",
       "payload"},
      {"payload missing", {{"payload", std::string(kDrop)}}, "payload: field is required"},
      {"payload null", {{"payload", "null"}}, "payload: field must not be null"},
      {"payload an array", {{"payload", "[]"}}, "payload: expected a JSON object, got array"},
      {"correlation null is absent", {{"correlation_id", "null"}}, "= null", "correlation_id"},
      {"correlation of blanks",
       {{"correlation_id", R"("   ")"}},
       "correlation_id: string is shorter than 1 characters"},
      {"causation given", {{"causation_id", R"(" ev0 ")"}}, R"(= "ev0")", "causation_id"},
      {"causation of 161 characters",
       {{"causation_id", Quoted(Repeat("c", 161))}},
       "causation_id: string is longer than 160 characters"},
      {"event type outside the catalogue is kept",
       {{"event_type", R"("goal.exploded")"}},
       R"(= "goal.exploded")",
       "event_type"},
      {"event type of 301 characters",
       {{"event_type", Quoted(Repeat("t", 301))}},
       "event_type: string is longer than 300 characters"},
      {"actor problems below actor",
       {{"actor", R"({"actor_id": "a1", "kind": "agent", "mood": "ok"})"}},
       "actor.agent_id: agent actors require agent_id\nactor.mood: unknown field is not permitted"},
      {"actor required", {{"actor", std::string(kDrop)}}, "actor: field is required"},
      {"unknown key", {{"version", "1"}}, "version: unknown field is not permitted"},
  };
  // The cases share the base text but not their edits, so they can be reordered or extended
  // freely.
  RunCases<EventRecord>(&DecodeEventRecord, kEvent, cases);
}

// A caller that decodes an event inside a larger value passes its place as the path, and every
// failure, also one inside the actor, must start with it.
TEST(EventRecordDecode, ErrorsCarryTheEventPath) {
  // The dotted key "actor.kind" reaches into the nested object and leaves its other members in
  // place.
  Result<EventRecord> e = DecodeEventRecord(
      "event", Edited(kEvent, {{"stream_version", "0"}, {"actor.kind", R"("robot")"}}));
  ASSERT_FALSE(e.has_value());
  // Both failures are reported in one pass, ordered by path: the table reads stream_version before
  // actor, yet the actor's line comes first.
  EXPECT_EQ(
      e.error().Message(),
      R"(event.actor.kind: "robot" is not a member of ActorKind ([human agent service system]))"
      "\n"
      "event.stream_version: integer is below the minimum 1");
  // The joined error can be taken apart again, which lets a caller attach each problem to its
  // field. The detail leaves out the path that the message puts in front.
  const std::vector<ValidationError> errs = ValidationErrors(e.error());
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].path, "event.actor.kind");
  EXPECT_EQ(errs[1].path, "event.stream_version");
  EXPECT_EQ(errs[1].detail, "integer is below the minimum 1");

  // With something other than an object there are no fields to read, so there is one error at the
  // path itself and no list of missing fields.
  Result<EventRecord> not_object = DecodeEventRecord("event", ParseJSON(R"("ev1")"));
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().Message(), "event: expected a JSON object, got string");
}

// Fills the optional fields and uses values that are easily lost on the way: non-ASCII text, a
// null and empty containers inside the payload, a negative and a fractional number, and fractions
// of a second.
TEST(EventRecordDecode, RichEventRoundTrips) {
  // The local times look reversed but are valid: 10:00:00.000001+01:00 is 09:00:00.000001Z, just
  // under half a second before recorded_at.
  const canonical::Value rich = ParseJSON(R"({
    "event_id": "ev-42", "stream_id": "g-root", "stream_version": 17,
    "event_type": "checkpoint.created", "schema_version": 3,
    "occurred_at": "2026-03-01T10:00:00.000001+01:00", "recorded_at": "2026-03-01T09:00:00.5Z",
    "actor": {"actor_id": "a-7", "kind": "agent", "agent_id": "planner",
              "display_name": "Planner ✓", "roles": ["writer", "reviewer"]},
    "workspace_id": "w1",
    "payload": {"checkpoint_id": "cp-9", "hash": null, "sizes": [0, -1, 2.25],
                "nested": {"z": {}, "a": []}},
    "correlation_id": "corr-1", "causation_id": "ev-41",
    "idempotency_key": "key-0123456789"
  })");
  ExpectRoundTrip<EventRecord>(&DecodeEventRecord, "event", rich);
  // Decoded again to look at the struct itself, since a round trip alone would not show which
  // member a value went to.
  Result<EventRecord> e = DecodeEventRecord("event", rich);
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->schema_version, 3);
  // The offset is resolved to UTC while the single microsecond survives.
  EXPECT_EQ(platform::time::FormatRFC3339Micros(e->occurred_at), "2026-03-01T09:00:00.000001Z");
  EXPECT_EQ(e->actor.agent_id, "planner");
  // Decoding does not consult the catalogue, so the type is checked here separately, as appending
  // has to do.
  EXPECT_TRUE(AcceptEventType(e->event_type).has_value());
}

// An instant in memory can hold nanoseconds, but the canonical form has six fractional digits.
// Writing refuses the surplus instead of rounding, because rounding would make two different
// instants share one text.
TEST(EventRecordCanonical, InstantsFinerThanAMicrosecondAreNotWritten) {
  Result<EventRecord> e = DecodeEventRecord("", ParseJSON(kEvent));
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  // Works on a copy, changed directly in memory, because this test is about the writer and not
  // about what the decoder accepts.
  EventRecord late = *e;
  // Five nanoseconds later keeps recorded_at after occurred_at, so precision is the only thing
  // wrong with the record.
  late.recorded_at = late.recorded_at.AddNanos(5);
  Result<canonical::Value> out = Canonical(late);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(),
            "canonical timestamps carry microsecond precision; 2026-03-01T10:00:00.000000005Z has "
            "sub-microsecond digits");
  // Occurred is written before recorded, so its error is the one returned.
  late.occurred_at = late.occurred_at.AddNanos(7);
  // Now both instants are too fine, and the message names only the one ending in 7: writing stops
  // at the first failure, whereas reading collects them.
  out = Canonical(late);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(),
            "canonical timestamps carry microsecond precision; 2026-03-01T10:00:00.000000007Z has "
            "sub-microsecond digits");
}

}  // namespace
}  // namespace darovidiz::domain
