// Memory payloads of every kind, provenance and bitemporal windows: strict decoding with the
// exact messages, canonical objects, claim identities and stable round trips.
#include "internal/domain/memory_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/domain/memory_test_support.h"
#include "internal/domain/provenance.h"

namespace darovidiz::domain {
namespace {

using test_support::Json;
using test_support::Outcome;
using test_support::Patched;

constexpr std::string_view kWorking =
    R"({"kind":"working","key":"build.command","value":{"cmd":"make","args":["-j",4]},)"
    R"("purpose":"how to build","expires_at":"2024-05-01T12:00:00+02:00"})";
constexpr std::string_view kEpisodic =
    R"({"kind":"episodic","episode_id":"ep-1","summary":"Deployed v2",)"
    R"("occurred_at":"2024-04-30T09:15:00.5Z","participants":["alice","agent-7"],)"
    R"("details":{"env":"staging"}})";
constexpr std::string_view kSemantic =
    R"({"kind":"semantic","subject":"service api","predicate":"listens_on","object":8080,)"
    R"("confidence":0.75,"qualifiers":{"env":"prod"}})";
constexpr std::string_view kProcedural =
    R"({"kind":"procedural","procedure":"release","applicability":"tagged builds","steps":[)"
    R"({"ordinal":1,"instruction":"run tests"},)"
    R"({"ordinal":2,"instruction":"tag","guard":"tests pass"}]})";

struct Case {
  std::string name;
  canonical::Value input;
  std::string want;  // the combined error text, or the canonical text when accepted
};

void RunPayloadCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(DecodeMemoryPayload("payload", c.input)), c.want) << c.name;
  }
}

TEST(MemoryPayloadTest, CanonicalObjectOfEachKind) {
  RunPayloadCases({
      {"working", Json(kWorking),
       R"({"expires_at":"2024-05-01T10:00:00.000000Z","key":"build.command","kind":"working",)"
       R"("purpose":"how to build","value":{"args":["-j",4],"cmd":"make"}})"},
      {"episodic", Json(kEpisodic),
       R"({"details":{"env":"staging"},"episode_id":"ep-1","kind":"episodic",)"
       R"("occurred_at":"2024-04-30T09:15:00.500000Z","participants":["alice","agent-7"],)"
       R"("summary":"Deployed v2"})"},
      {"semantic", Json(kSemantic),
       R"({"confidence":0.75,"kind":"semantic","object":8080,"predicate":"listens_on",)"
       R"("qualifiers":{"env":"prod"},"subject":"service api"})"},
      {"procedural", Json(kProcedural),
       R"({"applicability":"tagged builds","kind":"procedural","procedure":"release","steps":[)"
       R"({"guard":null,"instruction":"run tests","ordinal":1},)"
       R"({"guard":"tests pass","instruction":"tag","ordinal":2}]})"},
      {"working minimal: optional keys written as null",
       Json(R"({"kind":"working","key":"  k  ","value":[]})"),
       R"({"expires_at":null,"key":"k","kind":"working","purpose":null,"value":[]})"},
      {"episodic minimal: participants [] and details {}",
       Json(R"({"kind":"episodic","episode_id":"e","summary":"s",)"
            R"("occurred_at":"2024-01-01T00:00:00Z"})"),
       R"({"details":{},"episode_id":"e","kind":"episodic",)"
       R"("occurred_at":"2024-01-01T00:00:00.000000Z","participants":[],"summary":"s"})"},
  });
}

TEST(MemoryPayloadTest, KindDispatch) {
  RunPayloadCases({
      {"not an object", Json("[1]"), "payload: expected a JSON object, got array"},
      {"no kind, and nothing else is reported", Json(R"({"key":"","value":1,"extra":true})"),
       "payload.kind: field is required"},
      {"kind in other letter case", Patched(kWorking, R"({"kind":"Working"})"),
       R"(payload.kind: "Working" is not a member of MemoryKind )"
       R"(([working episodic semantic procedural]))"},
      {"kind with blanks is not trimmed", Patched(kWorking, R"({"kind":" working"})"),
       R"(payload.kind: " working" is not a member of MemoryKind )"
       R"(([working episodic semantic procedural]))"},
      {"kind null", Patched(kWorking, R"({"kind":null})"),
       "payload.kind: expected a string, got null"},
      {"kind a number", Patched(kWorking, R"({"kind":2})"),
       "payload.kind: expected a string, got integer"},
      {"fields of another kind",
       Json(R"({"kind":"working","subject":"s","predicate":"p","object":1})"),
       "payload.key: field is required\n"
       "payload.object: unknown field is not permitted\n"
       "payload.predicate: unknown field is not permitted\n"
       "payload.subject: unknown field is not permitted\n"
       "payload.value: field is required"},
  });
  EXPECT_EQ(Outcome(DecodeMemoryPayload("", Json(R"({"kind":"x"})"))),
            R"(kind: "x" is not a member of MemoryKind ([working episodic semantic procedural]))");
}

TEST(MemoryPayloadTest, WorkingFields) {
  RunPayloadCases({
      {"value null is kept", Patched(kWorking, R"({"value":null,"purpose":null})"),
       R"({"expires_at":"2024-05-01T10:00:00.000000Z","key":"build.command","kind":"working",)"
       R"("purpose":null,"value":null})"},
      {"value absent", Patched(kWorking, R"({"value":"<absent>"})"),
       "payload.value: field is required"},
      {"key blank and too long purpose is unbounded",
       Patched(kWorking, R"({"key":"   ","purpose":")" + std::string(20000, 'p') + "\"}"),
       "payload.key: string is shorter than 1 characters"},
      {"key over 300", Patched(kWorking, "{\"key\":\"" + std::string(301, 'k') + "\"}"),
       "payload.key: string is longer than 300 characters"},
      {"expires_at below the microsecond",
       Patched(kWorking, R"({"expires_at":"2024-05-01T10:00:00.123456789Z"})"),
       R"(payload.expires_at: timestamp "2024-05-01T10:00:00.123456789Z" carries )"
       "sub-microsecond precision"},
      {"unknown key", Patched(kWorking, R"({"note":"x"})"),
       "payload.note: unknown field is not permitted"},
  });
}

TEST(MemoryPayloadTest, EpisodicFields) {
  RunPayloadCases({
      {"participant over 160",
       Patched(kEpisodic, R"({"participants":["a",")" + std::string(161, 'p') + "\"]}"),
       "payload.participants.1: string is longer than 160 characters"},
      {"participants null and details an array",
       Patched(kEpisodic, R"({"participants":null,"details":[]})"),
       "payload.details: expected a JSON object, got array\n"
       "payload.participants: field must not be null"},
      {"occurred_at missing, episode_id blank, summary over 10000",
       Patched(kEpisodic, R"({"occurred_at":"<absent>","episode_id":" ","summary":")" +
                              std::string(10001, 's') + "\"}"),
       "payload.episode_id: string is shorter than 1 characters\n"
       "payload.occurred_at: field is required\n"
       "payload.summary: string is longer than 10000 characters"},
  });
}

TEST(MemoryPayloadTest, SemanticConfidence) {
  const std::string tail =
      R"("kind":"semantic","object":8080,"predicate":"listens_on","qualifiers":{"env":"prod"},)"
      R"("subject":"service api"})";
  RunPayloadCases({
      {"absent reads as 1.0", Patched(kSemantic, R"({"confidence":"<absent>"})"),
       R"({"confidence":1.0,)" + tail},
      {"integer 1 is written 1.0", Patched(kSemantic, R"({"confidence":1})"),
       R"({"confidence":1.0,)" + tail},
      {"integer 0", Patched(kSemantic, R"({"confidence":0})"), R"({"confidence":0.0,)" + tail},
      {"1.5", Patched(kSemantic, R"({"confidence":1.5})"),
       "payload.confidence: value must fall within 0.0 and 1.0 inclusive"},
      {"-0.1", Patched(kSemantic, R"({"confidence":-0.1})"),
       "payload.confidence: value must fall within 0.0 and 1.0 inclusive"},
      {"integer 2", Patched(kSemantic, R"({"confidence":2})"),
       "payload.confidence: value must fall within 0.0 and 1.0 inclusive"},
      {"null", Patched(kSemantic, R"({"confidence":null})"),
       "payload.confidence: field must not be null"},
      {"text", Patched(kSemantic, R"({"confidence":"0.5"})"),
       "payload.confidence: expected a number, got string"},
      {"object null and qualifiers absent",
       Patched(kSemantic, R"({"object":null,"qualifiers":"<absent>"})"),
       R"({"confidence":0.75,"kind":"semantic","object":null,"predicate":"listens_on",)"
       R"("qualifiers":{},"subject":"service api"})"},
      {"object absent", Patched(kSemantic, R"({"object":"<absent>"})"),
       "payload.object: field is required"},
      {"subject over 1000, predicate over 300",
       Patched(kSemantic, "{\"subject\":\"" + std::string(1001, 's') + "\",\"predicate\":\"" +
                              std::string(301, 'p') + "\"}"),
       "payload.predicate: string is longer than 300 characters\n"
       "payload.subject: string is longer than 1000 characters"},
  });
}

TEST(MemoryPayloadTest, ProceduralSteps) {
  auto steps = [](std::string_view items) {
    return Patched(kProcedural, "{\"steps\":[" + std::string(items) + "]}");
  };
  const std::string ordinals = "payload.steps: procedure step ordinals must be contiguous from 1";
  RunPayloadCases({
      {"1, 2, 4",
       steps(R"({"ordinal":1,"instruction":"a"},{"ordinal":2,"instruction":"b"},)"
             R"({"ordinal":4,"instruction":"c"})"),
       ordinals},
      {"2, 3", steps(R"({"ordinal":2,"instruction":"a"},{"ordinal":3,"instruction":"b"})"),
       ordinals},
      {"1, 1", steps(R"({"ordinal":1,"instruction":"a"},{"ordinal":1,"instruction":"b"})"),
       ordinals},
      {"a single step numbered 2", steps(R"({"ordinal":2,"instruction":"a"})"), ordinals},
      {"empty steps", steps(""), "payload.steps: at least 1 item(s) are required"},
      {"steps absent", Patched(kProcedural, R"({"steps":"<absent>"})"),
       "payload.steps: at least 1 item(s) are required"},
      {"steps null", Patched(kProcedural, R"({"steps":null})"),
       "payload.steps: field must not be null"},
      {"a step with an unknown key is left out, which breaks the ordinals",
       steps(R"({"ordinal":1,"instruction":"a"},{"ordinal":2,"instruction":"b","note":"x"},)"
             R"({"ordinal":3,"instruction":"c"})"),
       "payload.steps.1.note: unknown field is not permitted\n" + ordinals},
      {"the only step refused: no ordinal rule on an empty list",
       steps(R"({"ordinal":0,"instruction":" "})"),
       "payload.steps.0.instruction: string is shorter than 1 characters\n"
       "payload.steps.0.ordinal: integer is below the minimum 1"},
      {"step not an object", steps(R"("do it")"),
       "payload.steps.0: expected a JSON object, got string"},
      {"ordinal as float and missing instruction", steps(R"({"ordinal":1.0})"),
       "payload.steps.0.instruction: field is required\n"
       "payload.steps.0.ordinal: expected an integer, got float"},
      {"instruction over 5000, guard unbounded",
       steps(R"({"ordinal":1,"instruction":")" + std::string(5001, 'i') + R"(","guard":")" +
             std::string(9000, 'g') + "\"}"),
       "payload.steps.0.instruction: string is longer than 5000 characters"},
      {"procedure over 300, applicability over 2000",
       Patched(kProcedural, "{\"procedure\":\"" + std::string(301, 'p') +
                                "\",\"applicability\":\"" + std::string(2001, 'a') + "\"}"),
       "payload.applicability: string is longer than 2000 characters\n"
       "payload.procedure: string is longer than 300 characters"},
  });
}

TEST(MemoryPayloadTest, KindAndIdentity) {
  struct IdentityCase {
    canonical::Value input;
    std::string kind;
    std::string identity;
  };
  const IdentityCase cases[] = {
      {Json(kWorking), "working", R"({"key":"build.command","kind":"working"})"},
      {Json(kEpisodic), "episodic", R"({"episode_id":"ep-1","kind":"episodic"})"},
      {Json(kSemantic), "semantic",
       R"({"kind":"semantic","predicate":"listens_on","qualifiers":{"env":"prod"},)"
       R"("subject":"service api"})"},
      {Patched(kSemantic, R"({"qualifiers":"<absent>"})"), "semantic",
       R"({"kind":"semantic","predicate":"listens_on","qualifiers":{},"subject":"service api"})"},
      {Json(kProcedural), "procedural",
       R"({"applicability":"tagged builds","kind":"procedural","procedure":"release"})"},
  };
  for (const IdentityCase& c : cases) {
    Result<MemoryPayload> p = DecodeMemoryPayload("payload", c.input);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Kind(), c.kind);
    Result<canonical::Object> identity = p->Identity();
    ASSERT_TRUE(identity) << identity.error().Message();
    Result<std::string> text = canonical::Encode(canonical::Value(*identity));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.identity) << c.kind;
  }
  Result<MemoryPayload> semantic = DecodeMemoryPayload("", Json(kSemantic));
  ASSERT_TRUE(semantic);
  ASSERT_NE(semantic->As<SemanticMemoryPayload>(), nullptr);
  EXPECT_EQ(semantic->As<WorkingMemoryPayload>(), nullptr);
  EXPECT_EQ(semantic->As<SemanticMemoryPayload>()->confidence, 0.75);
}

TEST(MemoryPayloadTest, CanonicalFailsOnlyOnAnInstantBelowTheMicrosecond) {
  WorkingMemoryPayload w{.key = "k",
                         .value = canonical::Value(1),
                         .purpose = {},
                         .expires_at = Instant{.seconds = 1, .nanos = 1}};
  EXPECT_FALSE(Canonical(MemoryPayload{w}));
  EXPECT_FALSE(MemoryPayload{w}.Identity());  // identity values come from the canonical object
  w.expires_at = Instant{.seconds = 1, .nanos = 1000};
  EXPECT_TRUE(Canonical(MemoryPayload{w}));
  EpisodicMemoryPayload e;
  e.episode_id = "e";
  e.summary = "s";
  e.occurred_at = Instant{.seconds = 0, .nanos = 999};
  EXPECT_FALSE(Canonical(MemoryPayload{e}));
  // Written as held: a payload built in code without a value writes it as null.
  SemanticMemoryPayload s;
  s.subject = "s";
  s.predicate = "p";
  EXPECT_EQ(test_support::CanonicalText(MemoryPayload{s}),
            R"({"confidence":1.0,"kind":"semantic","object":null,"predicate":"p",)"
            R"("qualifiers":{},"subject":"s"})");
}

TEST(MemoryPayloadTest, RoundTripIsStable) {
  for (std::string_view sample : {kWorking, kEpisodic, kSemantic, kProcedural}) {
    test_support::ExpectStableRoundTrip(&DecodeMemoryPayload, Json(sample));
  }
  Result<ProcedureStep> step =
      DecodeProcedureStep("", Json(R"({"ordinal":3,"instruction":" wait ","guard":" ready "})"));
  ASSERT_TRUE(step) << step.error().Message();
  EXPECT_EQ(*step, (ProcedureStep{3, "wait", "ready"}));
}

// Provenance ----------------------------------------------------------------------------------

constexpr std::string_view kProvenance =
    R"({"kind":"agent","actor_id":"agent-7","captured_at":"2024-04-30T09:15:00.000001-01:00",)"
    R"("source_id":"src-1","source_uri":"file:///repo/README.md","event_id":"ev-9",)"
    R"("derivation":"summarised","source_hash":)"
    R"("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})";

TEST(ProvenanceTest, Decode) {
  const std::string hash63(63, 'a');
  const Case cases[] = {
      {"rich", Json(kProvenance),
       R"({"actor_id":"agent-7","captured_at":"2024-04-30T10:15:00.000001Z",)"
       R"("derivation":"summarised","event_id":"ev-9","kind":"agent",)"
       R"("source_hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
       R"("source_id":"src-1","source_uri":"file:///repo/README.md"})"},
      {"optional keys null",
       Patched(kProvenance, R"({"source_id":null,"source_uri":null,"event_id":null,)"
                            R"("derivation":null,"source_hash":"<absent>"})"),
       R"({"actor_id":"agent-7","captured_at":"2024-04-30T10:15:00.000001Z",)"
       R"("derivation":null,"event_id":null,"kind":"agent","source_hash":null,)"
       R"("source_id":null,"source_uri":null})"},
      {"source_hash of 63 characters", Patched(kProvenance, "{\"source_hash\":\"" + hash63 + "\"}"),
       "provenance.source_hash: expected a 64-character SHA-256 digest"},
      {"source_hash in capitals",
       Patched(kProvenance, "{\"source_hash\":\"" + std::string(64, 'A') + "\"}"),
       "provenance.source_hash: expected a lowercase hexadecimal SHA-256 digest"},
      {"kind not a member", Patched(kProvenance, R"({"kind":"robot"})"),
       R"(provenance.kind: "robot" is not a member of ProvenanceKind )"
       R"(([user agent event artifact import inference]))"},
      {"required fields missing", Json("{}"),
       "provenance.actor_id: field is required\n"
       "provenance.captured_at: field is required\n"
       "provenance.kind: field is required"},
      {"identifiers over 160",
       Patched(kProvenance, "{\"source_id\":\"" + std::string(161, 's') + "\",\"event_id\":\"\"}"),
       "provenance.event_id: string is shorter than 1 characters\n"
       "provenance.source_id: string is longer than 160 characters"},
      {"captured_at in lower-case zone",
       Patched(kProvenance, R"({"captured_at":"2024-01-01T00:00:00z"})"),
       R"(provenance.captured_at: timestamp "2024-01-01T00:00:00z" is not RFC 3339 with a UTC )"
       "offset"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(DecodeProvenance("provenance", c.input)), c.want) << c.name;
  }
  test_support::ExpectStableRoundTrip(&DecodeProvenance, Json(kProvenance));
}

// Bitemporal windows --------------------------------------------------------------------------

constexpr std::string_view kWindow =
    R"({"valid_from":"2024-01-01T00:00:00Z","valid_to":"2024-06-01T00:00:00Z",)"
    R"("transaction_from":"2024-01-02T00:00:00Z","transaction_to":"2024-01-03T00:00:00Z"})";

TEST(BitemporalWindowTest, Decode) {
  const std::string valid_rule = "temporal.valid_to: valid_to must be later than valid_from";
  const std::string transaction_rule =
      "temporal.transaction_to: transaction_to must be later than transaction_from";
  const Case cases[] = {
      {"closed", Json(kWindow),
       R"({"transaction_from":"2024-01-02T00:00:00.000000Z",)"
       R"("transaction_to":"2024-01-03T00:00:00.000000Z",)"
       R"("valid_from":"2024-01-01T00:00:00.000000Z","valid_to":"2024-06-01T00:00:00.000000Z"})"},
      {"open ends written as null",
       Patched(kWindow, R"({"valid_to":null,"transaction_to":"<absent>"})"),
       R"({"transaction_from":"2024-01-02T00:00:00.000000Z","transaction_to":null,)"
       R"("valid_from":"2024-01-01T00:00:00.000000Z","valid_to":null})"},
      {"valid_to equal to valid_from", Patched(kWindow, R"({"valid_to":"2024-01-01T00:00:00Z"})"),
       valid_rule},
      {"equal after conversion to UTC",
       Patched(kWindow, R"({"valid_from":"2024-01-01T10:00:00+02:00",)"
                        R"("valid_to":"2024-01-01T08:00:00Z"})"),
       valid_rule},
      {"valid_to one microsecond later",
       Patched(kWindow, R"({"valid_to":"2024-01-01T00:00:00.000001Z","transaction_to":null})"),
       R"({"transaction_from":"2024-01-02T00:00:00.000000Z","transaction_to":null,)"
       R"("valid_from":"2024-01-01T00:00:00.000000Z","valid_to":"2024-01-01T00:00:00.000001Z"})"},
      {"both ends earlier than their starts",
       Patched(kWindow, R"({"valid_to":"2023-12-31T23:59:59.999999Z",)"
                        R"("transaction_to":"2024-01-01T00:00:00Z"})"),
       transaction_rule + "\n" + valid_rule},
      {"an end that fails to read is not compared",
       Patched(kWindow, R"({"valid_to":"2023-01-01","transaction_to":5})"),
       "temporal.transaction_to: expected an RFC 3339 timestamp string, got integer\n"
       R"(temporal.valid_to: timestamp "2023-01-01" is not RFC 3339 with a UTC offset)"},
      {"starts missing", Json(R"({"valid_to":"2024-01-01T00:00:00Z"})"),
       "temporal.transaction_from: field is required\n"
       "temporal.valid_from: field is required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(DecodeBitemporalWindow("temporal", c.input)), c.want) << c.name;
  }
  test_support::ExpectStableRoundTrip(&DecodeBitemporalWindow, Json(kWindow));
  Result<BitemporalWindow> w = DecodeBitemporalWindow("", Json(kWindow));
  ASSERT_TRUE(w);
  Result<BitemporalWindow> again = DecodeBitemporalWindow("", *Canonical(*w));
  ASSERT_TRUE(again);
  EXPECT_EQ(*w, *again);
}

}  // namespace
}  // namespace darovidiz::domain
