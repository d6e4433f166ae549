// Memory records and writes: their own rules, the nested payload, provenance and window at their
// paths, canonical objects and stable round trips.
#include "internal/domain/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/domain/memory_test_support.h"

namespace darovidiz::domain {
namespace {

using test_support::Json;
using test_support::Outcome;
using test_support::Patched;

// A macro and not a constant, because the samples below paste it in by joining adjacent string
// literals, which works with literal tokens alone. It leaves out confidence and qualifiers, so the
// canonical text has to supply 1.0 and an empty object.
#define DZ_PAYLOAD R"({"kind":"semantic","subject":"api","predicate":"port","object":8080})"
// The instant has whole seconds here and comes back with six fraction digits. The five keys left
// out, such as event_id and source_uri, come back as null.
#define DZ_PROVENANCE R"({"kind":"user","actor_id":"alice","captured_at":"2024-04-30T09:15:00Z"})"
// Neither window has an end, so valid_to and transaction_to are null in the canonical text.
#define DZ_TEMPORAL \
  R"({"valid_from":"2024-01-01T00:00:00Z","transaction_from":"2024-01-02T00:00:00Z"})"

// Sets the seven keys that kMinimalRecord omits, so a case can break one rule by patching one key.
// The values depend on each other: agent_private needs the owner, superseded needs m-3 as
// successor, and the self-link cases patch a link to m-2, the record's own id. Change memory_id
// and those cases must change too.
constexpr std::string_view kRecord =
    R"({"memory_id":"m-2","workspace_id":"ws-1","goal_id":"g-1","owner_agent_id":"agent-7",)"
    R"("visibility":"agent_private","payload":)" DZ_PAYLOAD R"(,"provenance":)" DZ_PROVENANCE
    R"(,"temporal":)" DZ_TEMPORAL
    R"(,"status":"superseded","revision":3,"supersedes_memory_id":"m-1",)"
    R"("superseded_by_memory_id":"m-3","claim_hash":)"
    R"("2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"})";

// Visibility is shared because agent_private would demand an owner_agent_id, which this sample
// leaves out.
constexpr std::string_view kMinimalRecord =
    R"({"memory_id":"m-1","workspace_id":"ws-1","visibility":"shared","payload":)" DZ_PAYLOAD
    R"(,"provenance":)" DZ_PROVENANCE R"(,"temporal":)" DZ_TEMPORAL "}";

// The two revisions are independent: revision 2 is accepted beside expected_prior_revision 4, so
// the decoder does not compare them. What it ties together is the presence of
// expected_prior_revision and supersedes_memory_id. Workspace, status, successor and claim hash
// are left out because a write refuses those keys.
constexpr std::string_view kWrite =
    R"({"memory_id":"m-2","goal_id":"g-1","owner_agent_id":"agent-7","visibility":"agent_private",)"
    R"("payload":)" DZ_PAYLOAD R"(,"provenance":)" DZ_PROVENANCE R"(,"temporal":)" DZ_TEMPORAL
    R"(,"revision":2,"supersedes_memory_id":"m-1","expected_prior_revision":4})";

// Having neither supersedes_memory_id nor expected_prior_revision satisfies the pairing rule as
// well as having both.
constexpr std::string_view kMinimalWrite =
    R"({"memory_id":"m-1","visibility":"shared","payload":)" DZ_PAYLOAD
    R"(,"provenance":)" DZ_PROVENANCE R"(,"temporal":)" DZ_TEMPORAL "}";

// The canonical texts of the three parts as the samples hold them.
#define DZ_PAYLOAD_CANONICAL                                                                 \
  R"({"confidence":1.0,"kind":"semantic","object":8080,"predicate":"port","qualifiers":{},)" \
  R"("subject":"api"})"
// Keys stand in alphabetical order, whatever order the input used, so these texts can be compared
// as plain strings.
#define DZ_PROVENANCE_CANONICAL                                                           \
  R"({"actor_id":"alice","captured_at":"2024-04-30T09:15:00.000000Z","derivation":null,)" \
  R"("event_id":null,"kind":"user","source_hash":null,"source_id":null,"source_uri":null})"
#define DZ_TEMPORAL_CANONICAL                                                   \
  R"({"transaction_from":"2024-01-02T00:00:00.000000Z","transaction_to":null,)" \
  R"("valid_from":"2024-01-01T00:00:00.000000Z","valid_to":null})"

// One table row, used for records and writes alike. Success and failure share the single want
// string, so a row that expects an error also fails when the input is accepted, since the
// canonical text then differs from the error text.
struct Case {
  std::string name;
  // Already a parsed value, so a row tests decoding alone and not the reading of JSON text.
  canonical::Value input;
  std::string want;  // the combined error text, or the canonical text when accepted
};

// In a patch, "<absent>" removes the key while null keeps it with a null value. The payload rows
// show that these differ for a required key: the first gives "field is required", the second
// "field must not be null". A patched object replaces the old one whole: payload {"subject":"api"}
// loses its kind.
TEST(MemoryRecordTest, Decode) {
  // A record reports a self-link at memory_id whichever link is at fault, and once even if both
  // are. A write reports it at supersedes_memory_id instead.
  const std::string self = "memory_id: memory cannot supersede itself";
  // Several rows sit right at a limit. " m-2 " is trimmed before it is compared with the record's
  // id, and " " trims to nothing and is too short. 64 letters F have the right length for a digest
  // but the wrong case. 161 characters is one over the limit of 160. A valid_to equal to
  // valid_from is refused, so the end must be strictly later. A failure in one part does not stop
  // the others from being checked.
  const Case cases[] = {
      {"rich", Json(kRecord),
       R"({"claim_hash":"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",)"
       R"("goal_id":"g-1","memory_id":"m-2","owner_agent_id":"agent-7","payload":)" DZ_PAYLOAD_CANONICAL
       R"(,"provenance":)" DZ_PROVENANCE_CANONICAL
       R"(,"revision":3,"status":"superseded","superseded_by_memory_id":"m-3",)"
       R"("supersedes_memory_id":"m-1","temporal":)" DZ_TEMPORAL_CANONICAL
       R"(,"visibility":"agent_private","workspace_id":"ws-1"})"},
      {"no status and revision: active, revision 1; optional keys null", Json(kMinimalRecord),
       R"({"claim_hash":null,"goal_id":null,"memory_id":"m-1","owner_agent_id":null,"payload":)" DZ_PAYLOAD_CANONICAL
       R"(,"provenance":)" DZ_PROVENANCE_CANONICAL
       R"(,"revision":1,"status":"active","superseded_by_memory_id":null,)"
       R"("supersedes_memory_id":null,"temporal":)" DZ_TEMPORAL_CANONICAL
       R"(,"visibility":"shared","workspace_id":"ws-1"})"},
      {"null optional keys read as absent",
       Patched(kMinimalRecord, R"({"goal_id":null,"owner_agent_id":null,)"
                               R"("supersedes_memory_id":null,"superseded_by_memory_id":null,)"
                               R"("claim_hash":null})"),
       Outcome(DecodeMemoryRecord("", Json(kMinimalRecord)))},
      {"agent_private without owner", Patched(kRecord, R"({"owner_agent_id":"<absent>"})"),
       "owner_agent_id: agent-private memory requires owner_agent_id"},
      {"superseded without successor", Patched(kRecord, R"({"superseded_by_memory_id":null})"),
       "superseded_by_memory_id: superseded memory requires superseded_by_memory_id"},
      {"successor named by itself", Patched(kRecord, R"({"superseded_by_memory_id":"m-2"})"), self},
      {"predecessor named by itself", Patched(kRecord, R"({"supersedes_memory_id":" m-2 "})"),
       self},
      {"both links name itself: once",
       Patched(kRecord, R"({"supersedes_memory_id":"m-2","superseded_by_memory_id":"m-2"})"), self},
      {"payload absent", Patched(kRecord, R"({"payload":"<absent>"})"),
       "payload: field is required"},
      {"payload null", Patched(kRecord, R"({"payload":null})"), "payload: field must not be null"},
      {"payload without kind", Patched(kRecord, R"({"payload":{"subject":"api"}})"),
       "payload.kind: field is required"},
      {"errors of every part at their paths, sorted",
       Patched(kRecord, R"({"payload":{"kind":"working","key":"k"},)"
                        R"("provenance":{"kind":"user","captured_at":"2024-01-01T00:00:00Z"},)"
                        R"("temporal":{"valid_from":"2024-01-01T00:00:00Z",)"
                        R"("valid_to":"2024-01-01T00:00:00Z",)"
                        R"("transaction_from":"2024-01-01T00:00:00Z"},"extra":1})"),
       "extra: unknown field is not permitted\n"
       "payload.value: field is required\n"
       "provenance.actor_id: field is required\n"
       "temporal.valid_to: valid_to must be later than valid_from"},
      {"status, revision and claim hash refused",
       Patched(kRecord, R"({"status":"archived","revision":0,"claim_hash":")" +
                            std::string(64, 'F') + "\"}"),
       "claim_hash: expected a lowercase hexadecimal SHA-256 digest\n"
       "revision: integer is below the minimum 1\n"
       R"(status: "archived" is not a member of MemoryStatus )"
       "([active disputed superseded retracted])"},
      {"revision null", Patched(kRecord, R"({"revision":null})"),
       "revision: field must not be null"},
      {"visibility missing, identifiers bad",
       Patched(kRecord, R"({"visibility":"<absent>","memory_id":" ","workspace_id":")" +
                            std::string(161, 'w') + "\"}"),
       "memory_id: string is shorter than 1 characters\n"
       "visibility: field is required\n"
       "workspace_id: string is longer than 160 characters"},
  };
  // With an empty path the errors start at the bare field name, with no leading dot.
  for (const Case& c : cases) {
    // The rows share this one expectation, so the name is what tells which of them failed.
    EXPECT_EQ(Outcome(DecodeMemoryRecord("", c.input)), c.want) << c.name;
  }
}

// The conditional rules run one way. agent_private requires an owner, but shared does not forbid
// one; superseded requires a successor, but retracted and active may have one too. The third input
// sets no status and so counts as active.
TEST(MemoryRecordTest, RuleCasesThatPass) {
  const canonical::Value accepted[] = {
      // A shared memory may name an owner, and keeps it.
      Patched(kMinimalRecord, R"({"owner_agent_id":"agent-7"})"),
      // Any status may name a successor.
      Patched(kMinimalRecord, R"({"status":"retracted","superseded_by_memory_id":"m-9"})"),
      Patched(kMinimalRecord, R"({"superseded_by_memory_id":"m-9"})"),
  };
  for (const canonical::Value& v : accepted) {
    Result<MemoryRecord> m = DecodeMemoryRecord("memory", v);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(m) << m.error().Message();
  }
  // Relies on the order of the array above: entry 0 is the shared memory with an owner.
  Result<MemoryRecord> shared = DecodeMemoryRecord("", accepted[0]);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->owner_agent_id, "agent-7");
}

TEST(MemoryRecordTest, PathPrefixesEveryError) {
  // Each level adds its name after a dot, giving memory.payload.episode_id for a key two levels
  // down. An episodic payload with nothing but its kind yields one error for each of its three
  // missing keys.
  EXPECT_EQ(Outcome(DecodeMemoryRecord(
                "memory", Patched(kRecord, R"({"payload":{"kind":"episodic"},"revision":-1})"))),
            "memory.payload.episode_id: field is required\n"
            "memory.payload.occurred_at: field is required\n"
            "memory.payload.summary: field is required\n"
            "memory.revision: integer is below the minimum 1");
  // A value that is no object gives a single error at the path itself, and no field errors follow.
  EXPECT_EQ(Outcome(DecodeMemoryRecord("memory", Json("null"))),
            "memory: expected a JSON object, got null");
  // Kind is case-sensitive, so "Semantic" is refused. The owner rule is still checked although the
  // payload failed, so both errors are reported.
  Result<MemoryRecord> bad = DecodeMemoryRecord(
      "memory", Patched(kRecord, R"({"payload":{"kind":"Semantic"},"owner_agent_id":null})"));
  ASSERT_FALSE(bad);
  std::vector<std::string> paths;
  for (const ValidationError& e : ValidationErrors(bad.error())) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"memory.owner_agent_id", "memory.payload.kind"}));
}

TEST(MemoryWriteTest, Decode) {
  // Reported at supersedes_memory_id even when expected_prior_revision is the missing half.
  const std::string together =
      "supersedes_memory_id: supersedes_memory_id and expected_prior_revision must be supplied "
      "together";
  // An expected revision of 0 gives just the range error, because the key is present and the
  // pairing rule is not broken. A self-link without an expected revision breaks two rules at the
  // same path, and both lines are kept. For unknown keys presence alone counts: claim_hash is
  // refused even as null.
  const Case cases[] = {
      {"rich", Json(kWrite),
       R"({"expected_prior_revision":4,"goal_id":"g-1","memory_id":"m-2",)"
       R"("owner_agent_id":"agent-7","payload":)" DZ_PAYLOAD_CANONICAL
       R"(,"provenance":)" DZ_PROVENANCE_CANONICAL
       R"(,"revision":2,"supersedes_memory_id":"m-1","temporal":)" DZ_TEMPORAL_CANONICAL
       R"(,"visibility":"agent_private"})"},
      {"without supersession: both null", Json(kMinimalWrite),
       R"({"expected_prior_revision":null,"goal_id":null,"memory_id":"m-1",)"
       R"("owner_agent_id":null,"payload":)" DZ_PAYLOAD_CANONICAL
       R"(,"provenance":)" DZ_PROVENANCE_CANONICAL
       R"(,"revision":1,"supersedes_memory_id":null,"temporal":)" DZ_TEMPORAL_CANONICAL
       R"(,"visibility":"shared"})"},
      {"predecessor without expected revision",
       Patched(kWrite, R"({"expected_prior_revision":null})"), together},
      {"expected revision without predecessor",
       Patched(kWrite, R"({"supersedes_memory_id":"<absent>"})"), together},
      {"expected revision 0", Patched(kWrite, R"({"expected_prior_revision":0})"),
       "expected_prior_revision: integer is below the minimum 1"},
      {"supersedes itself, with an expected revision: one error",
       Patched(kWrite, R"({"supersedes_memory_id":"m-2"})"),
       "supersedes_memory_id: memory cannot supersede itself"},
      {"supersedes itself without an expected revision",
       Patched(kWrite, R"({"supersedes_memory_id":"m-2","expected_prior_revision":"<absent>"})"),
       "supersedes_memory_id: memory cannot supersede itself\n" + together},
      {"agent_private without owner", Patched(kWrite, R"({"owner_agent_id":null})"),
       "owner_agent_id: agent-private memory requires owner_agent_id"},
      {"keys of a stored record are unknown to a write",
       Patched(kMinimalWrite, R"({"workspace_id":"ws-1","status":"active","claim_hash":null,)"
                              R"("superseded_by_memory_id":"m-9"})"),
       "claim_hash: unknown field is not permitted\n"
       "status: unknown field is not permitted\n"
       "superseded_by_memory_id: unknown field is not permitted\n"
       "workspace_id: unknown field is not permitted"},
      {"payload absent", Patched(kWrite, R"({"payload":"<absent>"})"),
       "payload: field is required"},
      {"payload without kind", Patched(kWrite, R"({"payload":{}})"),
       "payload.kind: field is required"},
      {"provenance and temporal missing",
       Patched(kMinimalWrite, R"({"provenance":"<absent>","temporal":[]})"),
       "provenance: field is required\n"
       "temporal: expected a JSON object, got array"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(DecodeMemoryWrite("", c.input)), c.want) << c.name;
  }
  // A number in quotes is not converted: "2" fails as a string.
  EXPECT_EQ(Outcome(DecodeMemoryWrite("write", Patched(kWrite, R"({"revision":"2"})"))),
            "write.revision: expected an integer, got string");
}

TEST(MemoryCanonicalTest, FailsWithoutPayload) {
  Result<MemoryRecord> record = DecodeMemoryRecord("", Json(kRecord));
  Result<MemoryWrite> write = DecodeMemoryWrite("", Json(kWrite));
  ASSERT_TRUE(record && write);
  // A successful decode sets the payload, so it has to be cleared by hand to reach this failure.
  // The other fields stay valid, which leaves the payload as the sole cause.
  record->payload.reset();
  write->payload.reset();
  for (const Result<canonical::Value>& c : {Canonical(*record), Canonical(*write)}) {
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "payload: field is required");
    // The failure carries the same path and detail structure as a decoding error, so callers can
    // handle both alike.
    std::vector<ValidationError> errs = ValidationErrors(c.error());
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].path, "payload");
    EXPECT_EQ(errs[0].detail, "field is required");
  }
  // A part whose instant cannot be written passes its failure on.
  Result<MemoryWrite> fine = DecodeMemoryWrite("", Json(kWrite));
  ASSERT_TRUE(fine);
  // Canonical instants have six fraction digits, that is whole microseconds, and 5 nanoseconds do
  // not fit. Setting the field directly bypasses the decoder.
  fine->temporal.valid_to = Instant{.seconds = 10, .nanos = 5};
  EXPECT_FALSE(Canonical(*fine));
}

TEST(MemoryCanonicalTest, RoundTripIsStable) {
  for (std::string_view sample : {kRecord, kMinimalRecord}) {
    test_support::ExpectStableRoundTrip(&DecodeMemoryRecord, Json(sample));
  }
  for (std::string_view sample : {kWrite, kMinimalWrite}) {
    test_support::ExpectStableRoundTrip(&DecodeMemoryWrite, Json(sample));
  }
  // Every payload kind inside a record.
  const char* payloads[] = {
      R"({"kind":"working","key":"k","value":null,"expires_at":"2030-01-01T00:00:00Z"})",
      R"({"kind":"episodic","episode_id":"e","summary":"s","occurred_at":)"
      R"("2024-01-01T00:00:00Z","participants":["a"],"details":{"n":1.5}})",
      R"({"kind":"procedural","procedure":"p","applicability":"a","steps":)"
      R"([{"ordinal":1,"instruction":"i","guard":"g"}]})",
  };
  // The semantic kind is missing from the list because the samples above already carry it. The
  // working payload has a null value, which is accepted, whereas leaving the key out is an error.
  for (const char* p : payloads) {
    test_support::ExpectStableRoundTrip(&DecodeMemoryRecord,
                                        Patched(kRecord, std::string(R"({"payload":)") + p + "}"));
  }
  // What the memory write operation does: decode the canonical object again at "write".
  Result<MemoryWrite> w = DecodeMemoryWrite("", Json(kWrite));
  ASSERT_TRUE(w);
  Result<canonical::Value> c = Canonical(*w);
  ASSERT_TRUE(c);
  // The canonical object spells out absent optional keys as null, such as temporal.valid_to, so
  // this works only while the decoder reads null there as absent.
  Result<MemoryWrite> again = DecodeMemoryWrite("write", *c);
  ASSERT_TRUE(again) << again.error().Message();
  // The payload is checked by its kind alone; provenance and temporal are compared whole.
  EXPECT_EQ(again->payload->Kind(), "semantic");
  EXPECT_EQ(again->provenance, w->provenance);
  EXPECT_EQ(again->temporal, w->temporal);
  EXPECT_EQ(again->expected_prior_revision, 4);
}

}  // namespace
}  // namespace darovidiz::domain
