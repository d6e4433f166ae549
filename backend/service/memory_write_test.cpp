#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "service/memory_conflict.h"
#include "service/memory_rows_testing.h"

namespace darovidiz::service {
namespace {

namespace oracle = platform::oracle;

// One complete payload of each kind, every key written out.
const char* const kPayloads[] = {
    R"({"kind":"working","key":"build.cache","value":{"hits":3,"path":"/tmp/c"},"purpose":"speed","expires_at":"2024-05-01T10:00:00.000000Z"})",
    R"({"kind":"episodic","episode_id":"ep-7","summary":"deploy failed","occurred_at":"2024-05-01T09:30:00.123456Z","participants":["a1","u1"],"details":{"exit":2}})",
    R"({"kind":"semantic","subject":"service \u00e9","predicate":"port","object":8080,"confidence":0.75,"qualifiers":{"env":"prod","zone":["b","a"]}})",
    R"({"kind":"procedural","procedure":"release","applicability":"main branch","steps":[{"ordinal":1,"instruction":"tag","guard":null},{"ordinal":2,"instruction":"push","guard":"ci green"}]})",
};

// The claim digests as Python's json and hashlib compute them from the same payload texts.
constexpr const char* kClaimOracle = R"(
import hashlib, json, sys
IDENTITY = {
    "working": ["key"],
    "episodic": ["episode_id"],
    "semantic": ["subject", "predicate", "qualifiers"],
    "procedural": ["procedure", "applicability"],
}
def text(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
def digest(v):
    return hashlib.sha256(text(v)).hexdigest()
for arg in sys.argv[1:]:
    p = json.loads(arg)
    identity = {"kind": p["kind"]}
    for k in IDENTITY[p["kind"]]:
        identity[k] = p[k]
    key = digest(identity)
    print(key, digest({"identity": key, "payload": p}))
)";

TEST(MemoryClaimDigests, AgreeWithPythonForEachKind) {
  std::vector<std::string> args(std::begin(kPayloads), std::end(kPayloads));
  auto printed = oracle::RunPython(kClaimOracle, args);
  ASSERT_TRUE(printed) << "python3 failed";
  std::vector<std::string> want = oracle::Lines(*printed);
  ASSERT_EQ(want.size(), args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    auto v = canonical::Decode(args[i]);
    ASSERT_TRUE(v) << args[i];
    auto payload = domain::DecodeMemoryPayload("payload", *v);
    ASSERT_TRUE(payload) << payload.error().Message();
    auto claim = MemoryClaim(*payload);
    ASSERT_TRUE(claim) << claim.error().Message();
    EXPECT_EQ(claim->canonical_key + " " + claim->value_hash, want[i]) << args[i];
  }
  EXPECT_EQ(MemoryRowsTest::FaultText(MemoryClaim(std::nullopt)),
            "domain_validation_failed 422: payload is required");
}

TEST(MemoryClaimDigests, ValueChangesOnlyTheHash) {
  auto claim_of = [](std::string_view json) {
    auto payload = domain::DecodeMemoryPayload("payload", *canonical::Decode(json));
    EXPECT_TRUE(payload) << json;
    return MemoryClaim(*payload).value_or(MemoryClaimDigests{});
  };
  const MemoryClaimDigests base =
      claim_of(R"({"kind":"semantic","subject":"s","predicate":"p","object":1,"qualifiers":{}})");
  const MemoryClaimDigests other_object =
      claim_of(R"({"kind":"semantic","subject":"s","predicate":"p","object":2,"qualifiers":{}})");
  const MemoryClaimDigests other_confidence = claim_of(
      R"({"kind":"semantic","subject":"s","predicate":"p","object":1,"confidence":0.5,"qualifiers":{}})");
  const MemoryClaimDigests other_qualifier = claim_of(
      R"({"kind":"semantic","subject":"s","predicate":"p","object":1,"qualifiers":{"q":1}})");
  EXPECT_EQ(base.canonical_key, other_object.canonical_key);
  EXPECT_NE(base.value_hash, other_object.value_hash);
  EXPECT_EQ(base.canonical_key, other_confidence.canonical_key);
  EXPECT_NE(base.value_hash, other_confidence.value_hash);
  EXPECT_NE(base.canonical_key, other_qualifier.canonical_key);
}

TEST(MemoryIntervals, HalfOpenOverlapAndValidity) {
  const Instant t0 = MemoryRowsTest::At(0), t1 = MemoryRowsTest::At(1), t2 = MemoryRowsTest::At(2),
                t3 = MemoryRowsTest::At(3);
  using O = std::optional<Instant>;
  struct Case {
    Instant fa;
    O ta;
    Instant fb;
    O tb;
    bool want;
  } cases[] = {
      {t0, t1, t1, t2, false},                     // touching ends
      {t0, t2, t1, t3, true},                      // proper overlap
      {t0, std::nullopt, t3, std::nullopt, true},  // open ends meet every later start
      {t2, t3, t0, t2, false},                     // b ends where a starts
      {t1, t2, t0, std::nullopt, true},
      {t0, t1, t2, std::nullopt, false},
      {t1, t2, t1, t2, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryIntervalsOverlap(c.fa, c.ta, c.fb, c.tb), c.want)
        << c.fa.seconds << " " << c.fb.seconds;
    EXPECT_EQ(MemoryIntervalsOverlap(c.fb, c.tb, c.fa, c.ta), c.want) << "swapped";
  }
  domain::MemoryRecord r = MemoryRowsTest::Record("m1");
  r.temporal.valid_from = t1;
  r.temporal.valid_to = t2;
  EXPECT_FALSE(MemoryValidAt(t0, r));
  EXPECT_TRUE(MemoryValidAt(t1, r));
  EXPECT_FALSE(MemoryValidAt(t2, r));
  r.temporal.valid_to.reset();
  EXPECT_TRUE(MemoryValidAt(t3, r));
}

domain::MemoryWrite WriteOf(const domain::MemoryRecord& r) {
  domain::MemoryWrite w;
  w.memory_id = r.memory_id;
  w.goal_id = r.goal_id;
  w.owner_agent_id = r.owner_agent_id;
  w.visibility = r.visibility;
  w.payload = r.payload;
  w.provenance = r.provenance;
  w.temporal = r.temporal;
  return w;
}

TEST(MemorySameWrite, ComparesGoalValidityAndPayload) {
  const domain::MemoryRecord r = MemoryRowsTest::Record("m1", "goal-a");
  struct Case {
    const char* name;
    void (*change)(domain::MemoryWrite&);
    bool want;
  } cases[] = {
      {"identical", [](domain::MemoryWrite&) {}, true},
      {"other id, provenance and transaction time",
       [](domain::MemoryWrite& w) {
         w.memory_id = "m2";
         w.provenance.actor_id = "user-2";
         w.temporal.transaction_from = MemoryRowsTest::At(50);
       },
       true},
      {"no goal", [](domain::MemoryWrite& w) { w.goal_id.reset(); }, false},
      {"other goal", [](domain::MemoryWrite& w) { w.goal_id = "goal-b"; }, false},
      {"later start", [](domain::MemoryWrite& w) { w.temporal.valid_from = MemoryRowsTest::At(1); },
       false},
      {"an end", [](domain::MemoryWrite& w) { w.temporal.valid_to = MemoryRowsTest::At(9); },
       false},
      {"other object",
       [](domain::MemoryWrite& w) {
         auto p = *w.payload->As<domain::SemanticMemoryPayload>();
         p.object = canonical::Value(int64_t{9090});
         w.payload = domain::MemoryPayload{p};
       },
       false},
      {"no payload", [](domain::MemoryWrite& w) { w.payload.reset(); }, false},
  };
  for (const Case& c : cases) {
    domain::MemoryWrite w = WriteOf(r);
    c.change(w);
    EXPECT_EQ(MemorySameWrite(r, w), c.want) << c.name;
  }
  domain::MemoryRecord ended = r;
  ended.temporal.valid_to = MemoryRowsTest::At(9);
  EXPECT_TRUE(MemorySameWrite(ended, WriteOf(ended)));
}

TEST(MemoryBatchReceipt, NormalisedTimesAndStrictDecoding) {
  domain::MemoryRecord a = MemoryRowsTest::Record("m1");  // kNow has 250 microseconds
  a.temporal.valid_from = MemoryRowsTest::At(-250);
  a.temporal.valid_from.nanos = 0;
  domain::WorkingMemoryPayload w;
  w.key = "k";
  w.value = canonical::Value(true);
  w.expires_at = Instant{1714557600, 0};
  domain::MemoryRecord b = MemoryRowsTest::Record("m2");
  b.payload = domain::MemoryPayload{w};
  auto bytes = MemoryEncodeBatch({a, b});
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // A zero fraction goes under the normalised keys; expires_at keeps its six digits.
  EXPECT_NE(bytes->find(R"("valid_from":"2024-05-01T09:55:50Z")"), std::string::npos) << *bytes;
  EXPECT_NE(bytes->find(R"("captured_at":"2024-05-01T10:00:00.000250Z")"), std::string::npos);
  EXPECT_NE(bytes->find(R"("expires_at":"2024-05-01T10:00:00.000000Z")"), std::string::npos);
  EXPECT_EQ(bytes->rfind(R"({"memories":[{"claim_hash":null,)", 0), 0u) << *bytes;
  auto back = MemoryDecodeBatch(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].memory_id, "m1");
  EXPECT_EQ((*back)[0].temporal.valid_from, a.temporal.valid_from);
  EXPECT_EQ(MemoryEncodeBatch(*back).value_or(""), *bytes);
  auto empty = MemoryDecodeBatch(R"({"memories":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (std::string_view bad : {"", "[]", "{}", R"({"memories":{}})", R"({"memories":[{}]})",
                               R"({"memories":[],"memories":[]})"}) {
    EXPECT_EQ(MemoryRowsTest::FaultText(MemoryDecodeBatch(bad)),
              "integrity_error 422: persisted memory receipt is invalid")
        << bad;
  }
}

class MemoryRowWriteTest : public MemoryRowsTest {
 protected:
  void SetUp() override {
    MemoryRowsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddGoal("root-1");
    AddGoal("root-2");
    AddSession("session-1", "root-1");
  }

  // status and revision of a memory row, and its newest snapshot's.
  std::string State(const std::string& id) {
    std::string out;
    InRead([&](store::Tx& tx) {
      auto row = MemoryByID(ctx_, tx, "ws-1", id);
      auto current = MemoryCurrent(ctx_, tx, id);
      ASSERT_TRUE(row && current);
      out = row->status + "@" + std::to_string(row->revision) + " " + current->status + "@" +
            std::to_string(current->revision);
    });
    return out;
  }
};

TEST_P(MemoryRowWriteTest, CandidatesShareClaimAndScope) {
  struct Seed {
    std::string id;
    std::optional<std::string> owner;
    std::string status;
    std::string key;
    std::string root;
    std::optional<std::string> superseded_by;
  } seeds[] = {
      {"shared-active", std::nullopt, "active", "key-1", "root-1", std::nullopt},
      {"shared-disputed", std::nullopt, "disputed", "key-1", "root-1", std::nullopt},
      {"shared-retracted", std::nullopt, "retracted", "key-1", "root-1", std::nullopt},
      {"shared-superseded", std::nullopt, "superseded", "key-1", "root-1", "shared-active"},
      {"shared-replaced", std::nullopt, "active", "key-1", "root-1", "shared-active"},
      {"shared-other-key", std::nullopt, "active", "key-2", "root-1", std::nullopt},
      {"shared-other-root", std::nullopt, "active", "key-1", "root-2", std::nullopt},
      {"private-a1", "a1", "active", "key-1", "root-1", std::nullopt},
      {"private-a2", "a2", "disputed", "key-1", "root-1", std::nullopt},
  };
  for (const Seed& s : seeds) {
    domain::MemoryRecord r = Record(s.id, std::nullopt, s.owner);
    r.status = s.status;
    AddMemory(r, s.root, AtText(0), s.key, s.superseded_by);
  }
  struct Case {
    std::optional<std::string> owner;
    std::string visibility;
    std::string want;
  } cases[] = {
      {std::nullopt, "shared", "shared-active,shared-disputed"},
      {"a1", "shared", "shared-active,shared-disputed"},  // the owner plays no part
      {"a1", "agent_private", "private-a1"},
      {"a2", "agent_private", "private-a2"},
      {"a3", "agent_private", ""},
  };
  InRead([&](store::Tx& tx) {
    for (const Case& c : cases) {
      auto rows = MemoryCandidates(ctx_, tx, "ws-1", "root-1", c.owner, "key-1", c.visibility);
      ASSERT_TRUE(rows) << rows.error().Message();
      std::set<std::string> ids;
      for (const MemoryRow& r : *rows) ids.insert(r.id);
      std::string got;
      for (const std::string& id : ids) got += (got.empty() ? "" : ",") + id;
      EXPECT_EQ(got, c.want) << c.visibility << " " << c.owner.value_or("-");
    }
  });
}

TEST_P(MemoryRowWriteTest, StatusMovesRecordNewRevisions) {
  domain::MemoryRecord r = Record("m1");
  AddMemoryWithRevision(r, "root-1", AtText(0));
  domain::MemoryRecord q = Record("m2");
  q.status = "retracted";
  AddMemoryWithRevision(q, "root-1", AtText(0));
  clock_ = At(30);
  const core::CommandMeta meta = Meta();
  ASSERT_TRUE(InCommand(
      [&](store::Tx& tx) { return MemoryMarkDisputed(ctx_, service(), tx, "m1", meta, At(30)); }));
  EXPECT_EQ(State("m1"), "disputed@2 disputed@2");
  // Marking again, or marking a memory that is not active, changes nothing.
  ASSERT_TRUE(InCommand([&](store::Tx& tx) -> errors::Status {
    DZ_TRY(MemoryMarkDisputed(ctx_, service(), tx, "m1", meta, At(31)));
    return MemoryMarkDisputed(ctx_, service(), tx, "m2", meta, At(31));
  }));
  EXPECT_EQ(State("m1"), "disputed@2 disputed@2");
  EXPECT_EQ(State("m2"), "retracted@1 retracted@1");
  ASSERT_TRUE(InCommand([&](store::Tx& tx) {
    return MemorySetStatus(ctx_, service(), tx, "m2", "active", meta, At(32));
  }));
  EXPECT_EQ(State("m2"), "active@2 active@2");

  // The new revision row: a fresh id, the session, the time, the whole record otherwise kept.
  EXPECT_EQ(QueryText("SELECT id FROM memory_revisions WHERE memory_id = 'm1' AND revision = 2"),
            "id-1");
  EXPECT_EQ(QueryText("SELECT session_id FROM memory_revisions WHERE id = 'id-1'"), "session-1");
  EXPECT_EQ(QueryText("SELECT created_at FROM memory_revisions WHERE id = 'id-1'"), AtText(30));
  EXPECT_EQ(QueryText("SELECT updated_at FROM memories WHERE id = 'm1'"), AtText(30));
  domain::MemoryRecord want = r;
  want.revision = 2;
  want.status = "disputed";
  EXPECT_EQ(QueryText("SELECT snapshot FROM memory_revisions WHERE id = 'id-1'"), Snapshot(want));

  InRead([&](store::Tx& tx) {
    EXPECT_EQ(MemoryRevisionID(ctx_, tx, "m1", 1).value_or("?"), "m1-r1");
    EXPECT_EQ(MemoryRevisionID(ctx_, tx, "m1", 2).value_or("?"), "id-1");
    EXPECT_EQ(FaultText(MemoryRevisionID(ctx_, tx, "m1", 3)),
              "integrity_error 422: memory projection references a missing exact revision");
  });
  // A memory unknown in the workspace.
  EXPECT_EQ(FaultText(InCommand([&](store::Tx& tx) {
              return MemorySetStatus(ctx_, service(), tx, "m9", "active", meta, At(33));
            })),
            R"(not_found 404: memory "m9" was not found.)");
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemoryRowWriteTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
