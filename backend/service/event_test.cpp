/*
 * Exercises AppendEvent against a real database, once for each dialect of the core fixture. Each
 * test appends through a helper that runs inside a command's transaction, then looks at the result
 * and at the continuity_events row left behind. The stored payload is checked by separate readers:
 * plain SQL for the columns, a Python script for the JSON, and the domain decoder for the round
 * trip. The refusal tests also check that a failed append leaves no row. Every test starts with a
 * seeded goal "root" and "session-1" but no events, so sequences and drawn ids start at 1.
 */
#include "service/event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/reader.h"
#include "platform/oracle/oracle.h"
#include "service/goal_testing.h"
#include "service/normalize.h"
#include "service/service_fixture.h"

namespace darovidiz::service {
namespace {

namespace oracle = platform::oracle;
using goal_testing::SampleGoal;

// 2024-05-01T10:00:00Z: a zero fraction, which the stored payload drops.
constexpr Instant kWhole{1714557600, 0};

class EventTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the seeder touches a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(seed.Goal(SampleGoal("root"), std::nullopt, 1, "session-1"));
    ASSERT_NO_FATAL_FAILURE(seed.Session("session-1", "user-1", "root"));
  }

  // Runs one AppendEvent on the stream "root" in its own command and gives back its result. The
  // defaults describe a valid event, so a test passes only what it varies.
  errors::Result<domain::EventRecord> Append(int64_t sequence, const canonical::Object& payload,
                                             std::string_view type = "goal.created",
                                             std::vector<std::string> owners = {},
                                             std::string key = "key-0001") {
    // Starts out as a failure, so a command that ends before calling the lambda cannot look like a
    // successful append.
    errors::Result<domain::EventRecord> out = errors::Fail("not run");
    core::CommandMeta meta = Meta(std::move(key));
    // The agent is set beside the user so the stored row can show where each goes: the actor_id
    // column takes the user, while the agent id appears only inside the event's JSON.
    meta.actor.agent_id = "agent-1";
    meta.actor.kind = "agent";
    auto ran = InCommand([&](store::Tx& tx) -> errors::Status {
      out = AppendEvent(core::CallContext{}, service(), tx, "root", sequence, payload, meta, type,
                        kWhole, owners);
      // Passing the failure on makes the command fail too, so it does not commit after a refused
      // append.
      if (!out) return errors::Fail(out.error());
      return {};
    });
    // Covers an append that succeeded in a command that then failed, for example at commit. When
    // both failed, the append's own error is kept, so tests can examine its type directly.
    if (!ran && out) return errors::Fail(ran.error());
    return out;
  }

  goal_testing::GoalSeeder seed{db_};
};

canonical::Object Payload(std::initializer_list<canonical::Object::Member> members) {
  return canonical::Object(members);
}

// Checks the order in which the aggregate id is chosen, using the stored columns rather than the
// helper functions alone.
TEST_P(EventTest, AggregateOfTheEvent) {
  canonical::Object goal{{"goal_id", canonical::Value("sub-1")}};
  struct Case {
    const char* name;
    std::string type;
    canonical::Object payload;
    std::string aggregate_type;
    std::string aggregate_id;
  };
  // Two cases carry "sub-1" one level down, under "goal" and "checkpoint", and still expect
  // "root", because only top-level ids count. A number such as 5 or an empty string is passed over
  // like a missing id: the drift case fails on both keys and ends at "root".
  const std::vector<Case> cases = {
      {"goal nested under goal", "goal.created", Payload({{"goal", canonical::Value(goal)}}),
       "goal", "root"},
      {"top-level goal id", "goal.resumed", Payload({{"goal_id", canonical::Value("g-7")}}), "goal",
       "g-7"},
      {"empty goal id, memory id", "memory.written",
       Payload({{"goal_id", canonical::Value("")}, {"memory_id", canonical::Value("m-1")}}),
       "memory", "m-1"},
      {"goal id not a string", "drift.detected",
       Payload({{"goal_id", canonical::Value(5)}, {"memory_id", canonical::Value("")}}), "drift",
       "root"},
      {"checkpoint payload", "checkpoint.created",
       Payload({{"checkpoint", canonical::Value(goal)}}), "checkpoint", "root"},
  };
  int64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one stream, which takes one event per sequence, so each case uses the next
    // number. The same number finds its row again and is the expected aggregate version: the third
    // case is stored, read and checked at 3.
    ++sequence;
    auto r = Append(sequence, c.payload, c.type);
    ASSERT_TRUE(r) << r.error().Message();
    auto row =
        db_.With(platform::sync::Background())
            .QueryRow(Q("SELECT aggregate_type, aggregate_id, aggregate_version, event_type, "
                        "sequence FROM continuity_events WHERE root_goal_id = 'root' AND "
                        "sequence = ?"),
                      {sequence});
    std::string type, id, event_type;
    int64_t version = 0, seq = 0;
    ASSERT_TRUE(row.Scan(&type, &id, &version, &event_type, &seq));
    EXPECT_EQ(type, c.aggregate_type);
    EXPECT_EQ(id, c.aggregate_id);
    EXPECT_EQ(version, sequence);
    EXPECT_EQ(event_type, c.type);
  }
  // Edges of the split: without a dot the whole type is returned, and with several dots only the
  // part before the first.
  EXPECT_EQ(EventAggregateType("nodot"), "nodot");
  EXPECT_EQ(EventAggregateType("a.b.c"), "a");
}

TEST_P(EventTest, StoredRowAndPayload) {
  // Given with a zero fraction so the script below can show that normalisation reaches instants
  // nested in the payload: 09:00:00.000000Z is stored as 09:00:00Z. The owners are passed out of
  // alphabetical order, which would expose any sorting.
  canonical::Object goal{{"updated_at", canonical::Value("2024-05-01T09:00:00.000000Z")}};
  auto r = Append(1, Payload({{"goal", canonical::Value(goal)}}), "goal.created", {"b-2", "a-1"});
  ASSERT_TRUE(r) << r.error().Message();
  // The fixture numbers the ids it hands out, so "id-1" also shows that nothing drew an id before
  // this event.
  EXPECT_EQ(r->event_id, "id-1");
  EXPECT_EQ(r->stream_id, "root");
  EXPECT_EQ(r->stream_version, 1);
  EXPECT_EQ(r->occurred_at, kWhole);
  EXPECT_EQ(r->recorded_at, kWhole);
  EXPECT_EQ(r->idempotency_key, "key-0001");
  EXPECT_EQ(r->workspace_id, "ws-1");

  auto row = db_.With(platform::sync::Background())
                 .QueryRow(
                     "SELECT id, workspace, actor_id, idempotency_key, session_id, occurred_at, "
                     "created_at, "
                     "payload FROM continuity_events");
  std::string id, workspace, actor, key, session, occurred, created, payload;
  ASSERT_TRUE(row.Scan(&id, &workspace, &actor, &key, &session, &occurred, &created, &payload));
  EXPECT_EQ(id, "id-1");
  EXPECT_EQ(workspace, "ws-1");
  EXPECT_EQ(actor, "user-1");
  EXPECT_EQ(key, "key-0001");
  EXPECT_EQ(session, "session-1");
  // The column keeps six fraction digits, while the same instant inside the payload has none; the
  // two forms are checked separately.
  EXPECT_EQ(occurred, "2024-05-01T10:00:00.000000Z");
  EXPECT_EQ(created, occurred);

  // Python reads the stored payload on its own: keys, owner order, normalised instants and the
  // full event object.
  const char* script = R"(
import json, sys
p = json.loads(sys.argv[1])
print(sorted(p))
print(p["_private_conflict_owner_ids"])
e = p["event"]
print(sorted(e))
print(e["occurred_at"], e["recorded_at"], e["payload"]["goal"]["updated_at"])
print(e["event_id"], e["stream_id"], e["stream_version"], e["event_type"], e["schema_version"])
print(e["actor"]["actor_id"], e["actor"]["agent_id"], e["workspace_id"], e["idempotency_key"])
print(e["correlation_id"], e["causation_id"])
)";
  // PostgreSQL's json column may keep the text as written; the canonical form is what was sent.
  auto out = oracle::RunPython(script, {payload});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(oracle::Lines(*out),
            (std::vector<std::string>{
                "['_private_conflict_owner_ids', 'event']",
                "['b-2', 'a-1']",
                "['actor', 'causation_id', 'correlation_id', 'event_id', 'event_type', "
                "'idempotency_key', 'occurred_at', 'payload', 'recorded_at', 'schema_version', "
                "'stream_id', 'stream_version', 'workspace_id']",
                "2024-05-01T10:00:00Z 2024-05-01T10:00:00Z 2024-05-01T09:00:00Z",
                "id-1 root 1 goal.created 1",
                "user-1 agent-1 ws-1 key-0001",
                "None None",
            }));

  // The stored event decodes back to the record returned, its timestamps normalised.
  auto value = canonical::Decode(payload);
  ASSERT_TRUE(value) << value.error().Message();
  auto decoded = domain::DecodeEventRecord("event", *value->AsObject().Find("event"));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  auto stored = domain::Canonical(*decoded);
  auto returned = domain::Canonical(*r);
  // Both records must encode before their texts can be compared.
  ASSERT_TRUE(stored && returned);
  // Both sides are normalised so that a difference in how an instant is written does not count as
  // a difference in the record. The two fallbacks differ on purpose: if both encodings failed, "?"
  // and "!" would still not match.
  EXPECT_EQ(canonical::Encode(NormalizeRequestJSON(*stored)).value_or("?"),
            canonical::Encode(NormalizeRequestJSON(*returned)).value_or("!"));
}

TEST_P(EventTest, WithoutOwnersTheEventIsTheOnlyKey) {
  ASSERT_TRUE(Append(1, Payload({})));
  const std::string payload = QueryText("SELECT payload FROM continuity_events");
  auto value = canonical::Decode(payload);
  ASSERT_TRUE(value) << value.error().Message();
  // With no owners the private key is left out altogether, not stored as an empty list, so the
  // object has a single member.
  ASSERT_EQ(value->AsObject().size(), 1u);
  EXPECT_TRUE(value->AsObject().Contains("event"));
}

TEST_P(EventTest, OneEventPerStreamVersion) {
  ASSERT_TRUE(Append(1, Payload({})));
  auto again = Append(1, Payload({}));
  ASSERT_FALSE(again);
  // The error must still be recognisable as the database's unique violation, which shows the
  // duplicate is caught by the table's constraint. The count of 1 then shows the first event is
  // still there.
  EXPECT_TRUE(sql::IsUniqueViolation(again.error())) << again.error().Message();
  EXPECT_EQ(Count("continuity_events"), 1);
}

TEST_P(EventTest, UnknownTypeIsRefusedBeforeAnIdIsDrawn) {
  auto r = Append(1, Payload({}), "goal.deleted");
  ASSERT_FALSE(r);
  const auto* v = errors::As<domain::ValidationError>(r.error());
  ASSERT_NE(v, nullptr) << r.error().Message();
  EXPECT_EQ(v->path, "event_type");
  EXPECT_EQ(v->detail,
            "\"goal.deleted\" is not a known event type; an unreadable stream is refused rather "
            "than skipped");
  // No id was drawn and no row written, so the type check comes ahead of both.
  EXPECT_EQ(ids_, 0);
  EXPECT_EQ(Count("continuity_events"), 0);
}

TEST_P(EventTest, AnEventItsReadersWouldRefuseIsNeverWritten) {
  struct Case {
    std::string key;
    bool written;
  };
  // The keys sit on either side of both length limits: 7 is refused and 8 accepted, 256 accepted
  // and 257 refused.
  const Case cases[] = {
      {"1234567", false},
      {"12345678", true},
      {std::string(256, 'k'), true},
      {std::string(257, 'k'), false},
  };
  int64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.size());
    const int64_t before = Count("continuity_events");
    auto r = Append(sequence + 1, Payload({}), "goal.created", {}, c.key);
    EXPECT_EQ(static_cast<bool>(r), c.written) << (r ? "" : r.error().Message());
    // The sequence advances only after a write, so a refused case leaves its position to the next
    // one. The four cases try 1, 1, 2 and 3, and the stream ends with events at 1 and 2.
    if (r) ++sequence;
    if (!r) {
      // The same error is examined in two ways: as the domain's validation error, which names the
      // field, and as the fault a caller of the service receives.
      const auto* v = errors::As<domain::ValidationError>(r.error());
      ASSERT_NE(v, nullptr) << r.error().Message();
      EXPECT_EQ(v->path, "event.idempotency_key");
      // The caller's invalid input: a 422 fault, never an internal error.
      const core::Fault* fault = core::FindFault(r.error());
      ASSERT_NE(fault, nullptr) << r.error().Message();
      EXPECT_EQ(fault->code, "domain_validation_failed");
      EXPECT_EQ(fault->status, 422);
    }
    EXPECT_EQ(Count("continuity_events"), before + (c.written ? 1 : 0));
  }
}

// Runs every test above once for each dialect the fixture offers, with the dialect's label in the
// test name.
INSTANTIATE_TEST_SUITE_P(Dialects, EventTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
