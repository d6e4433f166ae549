/*
 * Checks memory writes from the pure functions up to the stored rows: claim digests, validity
 * overlap, repeat detection and the batch receipt first, then status moves, the write itself and
 * the resolution of conflicts. The database fixtures build on each other: MemoryRowWriteTest seeds
 * bare goals, MemoryWriteInTxTest runs batches of writes in one command, and ConflictApplyTest
 * resolves the conflicts those writes open. Expected states are written as "id status@revision",
 * so a stray revision fails a test as surely as a wrong status. The database tests use fixed ids,
 * a clock they set themselves and direct SQL for states that a write does not produce.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "service/faults.h"
#include "service/memory_conflict.h"
#include "service/memory_rows_testing.h"
#include "service/memory_write_stream_testing.h"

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

// Each payload goes to Python as one argument and comes back as one line, so result i belongs to
// payload i. Python builds the key from the kind and the identity fields, then hashes that key
// together with the whole payload to get the value hash. A change to the canonical text, such as
// key order, spacing or the escaping of non-ASCII letters, breaks the agreement.
TEST(MemoryClaimDigests, AgreeWithPythonForEachKind) {
  std::vector<std::string> args(std::begin(kPayloads), std::end(kPayloads));
  auto printed = oracle::RunPython(kClaimOracle, args);
  ASSERT_TRUE(printed) << "python3 failed";
  std::vector<std::string> want = oracle::Lines(*printed);
  // The loop below indexes want by the position in args, so a differing line count has to stop the
  // test here.
  ASSERT_EQ(want.size(), args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    auto v = canonical::Decode(args[i]);
    ASSERT_TRUE(v) << args[i];
    auto payload = domain::DecodeMemoryPayload("payload", *v);
    ASSERT_TRUE(payload) << payload.error().Message();
    auto claim = MemoryClaim(*payload);
    ASSERT_TRUE(claim) << claim.error().Message();
    // Python's print puts one space between the two digests, and the joined text on the left
    // copies that.
    EXPECT_EQ(claim->canonical_key + " " + claim->value_hash, want[i]) << args[i];
  }
  // A missing payload has no claim, so the result is a request fault and not a digest of nothing.
  EXPECT_EQ(MemoryRowsTest::FaultText(MemoryClaim(std::nullopt)),
            "domain_validation_failed 422: payload is required");
}

// Compares variants of one semantic payload with a base. Object 1 against 2, or an added
// confidence, keeps the canonical key and changes the value hash. Qualifiers are part of the
// identity, so {} against {"q":1} gives another key. Writes that share a key but differ in value
// hash are the ones that can dispute each other.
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

// Intervals include their start and exclude their end, and a missing end means open. With [0,1)
// and [1,2) the shared instant belongs to the second interval alone, so they do not overlap; [0,2)
// and [1,3) share the second from 1 to 2, so they do.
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
    // Overlap must not depend on which memory came first, so each case is also run with the two
    // intervals exchanged.
    EXPECT_EQ(MemoryIntervalsOverlap(c.fb, c.tb, c.fa, c.ta), c.want) << "swapped";
  }
  // The same half-open rule for a single instant: with validity [1,2), 0 is too early, 1 is inside
  // and 2 is already outside. Without an end, 3 is inside as well.
  domain::MemoryRecord r = MemoryRowsTest::Record("m1");
  r.temporal.valid_from = t1;
  r.temporal.valid_to = t2;
  EXPECT_FALSE(MemoryValidAt(t0, r));
  EXPECT_TRUE(MemoryValidAt(t1, r));
  EXPECT_FALSE(MemoryValidAt(t2, r));
  r.temporal.valid_to.reset();
  EXPECT_TRUE(MemoryValidAt(t3, r));
}

// Builds the write that would have produced the record. Status, claim hash and supersession links
// are not copied, so the comparison rests on what a caller supplies. A new field that
// MemorySameWrite compares has to be copied here too, or the identical case fails.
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

// Fixes what makes a write a repeat of a stored record: equal goal, equal validity window and
// equal payload. The memory id, the provenance and the transaction time may differ, which lets a
// retry under another id find the first memory.
TEST(MemorySameWrite, ComparesGoalValidityAndPayload) {
  const domain::MemoryRecord r = MemoryRowsTest::Record("m1", "goal-a");
  struct Case {
    const char* name;
    // A plain function pointer, so the changes below must be lambdas that capture nothing.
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
         // The payload is copied out, changed and wrapped again, so the record r that all cases
         // share stays as it was.
         auto p = *w.payload->As<domain::SemanticMemoryPayload>();
         p.object = canonical::Value(int64_t{9090});
         w.payload = domain::MemoryPayload{p};
       },
       false},
      {"no payload", [](domain::MemoryWrite& w) { w.payload.reset(); }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so changes do not add up from one case to the next.
    domain::MemoryWrite w = WriteOf(r);
    c.change(w);
    EXPECT_EQ(MemorySameWrite(r, w), c.want) << c.name;
  }
  // The table covers an end on one side alone; here both sides have the same end, which must count
  // as equal.
  domain::MemoryRecord ended = r;
  ended.temporal.valid_to = MemoryRowsTest::At(9);
  EXPECT_TRUE(MemorySameWrite(ended, WriteOf(ended)));
}

// The receipt must survive a round trip byte for byte, and text that does not fit its form must be
// refused with one fixed fault.
TEST(MemoryBatchReceipt, NormalisedTimesAndStrictDecoding) {
  domain::MemoryRecord a = MemoryRowsTest::Record("m1");  // kNow has 250 microseconds
  // kNow is 10:00:00.000250, so 250 seconds earlier is 09:55:50.000250. Clearing the nanoseconds
  // leaves a whole second, the case in which the fraction is dropped from the text.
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
  // A find from position 0 that returns 0 tests that the text starts this way: the list is under
  // "memories", and an unset claim hash is written as null, not left out.
  EXPECT_EQ(bytes->rfind(R"({"memories":[{"claim_hash":null,)", 0), 0u) << *bytes;
  auto back = MemoryDecodeBatch(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].memory_id, "m1");
  EXPECT_EQ((*back)[0].temporal.valid_from, a.temporal.valid_from);
  // Encoding the decoded records again must give the same bytes, so nothing the receipt carries is
  // lost or reformatted on the way back.
  EXPECT_EQ(MemoryEncodeBatch(*back).value_or(""), *bytes);
  auto empty = MemoryDecodeBatch(R"({"memories":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The cases are empty text, an array at the top, a missing list, an object in place of the list,
  // a record without its fields and a repeated key. An empty list, checked above, is valid.
  for (std::string_view bad : {"", "[]", "{}", R"({"memories":{}})", R"({"memories":[{}]})",
                               R"({"memories":[],"memories":[]})"}) {
    EXPECT_EQ(MemoryRowsTest::FaultText(MemoryDecodeBatch(bad)),
              "integrity_error 422: persisted memory receipt is invalid")
        << bad;
  }
}

// Works on rows inserted directly, so candidate lookup and status moves are tested apart from the
// write that uses them.
class MemoryRowWriteTest : public MemoryRowsTest {
 protected:
  void SetUp() override {
    MemoryRowsTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before anything is seeded.
    if (IsSkipped() || HasFatalFailure()) return;
    AddGoal("root-1");
    AddGoal("root-2");
    AddSession("session-1", "root-1");
  }

  // status and revision of a memory row, and its newest snapshot's.
  std::string State(const std::string& id) {
    std::string out;
    // The row and the newest snapshot are read in one transaction and printed side by side, so a
    // move that updated just one of them would show, for example as "disputed@2 active@1". A
    // failed assertion leaves the lambda with out still empty, and then the caller's comparison
    // fails too.
    InRead([&](store::Tx& tx) {
      auto row = MemoryByID(tx, "ws-1", id);
      auto current = MemoryCurrent(tx, id);
      ASSERT_TRUE(row && current);
      out = row->status + "@" + std::to_string(row->revision) + " " + current->status + "@" +
            std::to_string(current->revision);
    });
    return out;
  }
};

// The other shared seeds differ from shared-active in status, claim key, stream or replacement,
// which shows what the lookup filters on. A candidate is active or disputed, has no superseded_by,
// and shares the key, the stream and the visibility. The owner counts for private memories alone.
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
  // shared-active is inserted first because two later seeds name it as the memory that replaced
  // them. One of those is still marked active, so the lookup has to look at superseded_by as well
  // as at the status.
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
      auto rows = MemoryCandidates(tx, "ws-1", "root-1", c.owner, "key-1", c.visibility);
      ASSERT_TRUE(rows) << rows.error().Message();
      // Collecting the ids in a set sorts them, so the expected text does not depend on the order
      // in which the database returns rows.
      std::set<std::string> ids;
      for (const MemoryRow& r : *rows) ids.insert(r.id);
      std::string got;
      for (const std::string& id : ids) got += (got.empty() ? "" : ",") + id;
      EXPECT_EQ(got, c.want) << c.visibility << " " << c.owner.value_or("-");
    }
  });
}

// A status move changes the memory row and appends a snapshot with the next revision, both in the
// same command. m1 goes from active@1 to disputed@2; m2 starts retracted and shows the difference
// between marking as disputed and setting a status outright.
TEST_P(MemoryRowWriteTest, StatusMovesRecordNewRevisions) {
  domain::MemoryRecord r = Record("m1");
  AddMemoryWithRevision(r, "root-1", AtText(0));
  domain::MemoryRecord q = Record("m2");
  q.status = "retracted";
  AddMemoryWithRevision(q, "root-1", AtText(0));
  clock_ = At(30);
  const core::CommandMeta meta = Meta();
  ASSERT_TRUE(InCommand(
      [&](store::Tx& tx) { return MemoryMarkDisputed(service(), tx, "m1", meta, At(30)); }));
  EXPECT_EQ(State("m1"), "disputed@2 disputed@2");
  // Marking again, or marking a memory that is not active, changes nothing.
  ASSERT_TRUE(InCommand([&](store::Tx& tx) -> errors::Status {
    DZ_TRY(MemoryMarkDisputed(service(), tx, "m1", meta, At(31)));
    return MemoryMarkDisputed(service(), tx, "m2", meta, At(31));
  }));
  EXPECT_EQ(State("m1"), "disputed@2 disputed@2");
  EXPECT_EQ(State("m2"), "retracted@1 retracted@1");
  // MemorySetStatus moves a retracted memory back to active, where MemoryMarkDisputed left the
  // same memory alone.
  ASSERT_TRUE(InCommand(
      [&](store::Tx& tx) { return MemorySetStatus(service(), tx, "m2", "active", meta, At(32)); }));
  EXPECT_EQ(State("m2"), "active@2 active@2");

  // The new revision row: a fresh id, the session, the time, the whole record otherwise kept.
  EXPECT_EQ(QueryText("SELECT id FROM memory_revisions WHERE memory_id = 'm1' AND revision = 2"),
            "id-1");
  EXPECT_EQ(QueryText("SELECT session_id FROM memory_revisions WHERE id = 'id-1'"), "session-1");
  EXPECT_EQ(QueryText("SELECT created_at FROM memory_revisions WHERE id = 'id-1'"), AtText(30));
  EXPECT_EQ(QueryText("SELECT updated_at FROM memories WHERE id = 'm1'"), AtText(30));
  // The expected snapshot is the first record with just the revision and status replaced. The
  // comparison covers the whole text, so a move that also touched the payload, validity or
  // transaction time would fail.
  domain::MemoryRecord want = r;
  want.revision = 2;
  want.status = "disputed";
  EXPECT_EQ(QueryText("SELECT snapshot FROM memory_revisions WHERE id = 'id-1'"), Snapshot(want));

  InRead([&](store::Tx& tx) {
    EXPECT_EQ(MemoryRevisionID(tx, "m1", 1).value_or("?"), "m1-r1");
    EXPECT_EQ(MemoryRevisionID(tx, "m1", 2).value_or("?"), "id-1");
    // Revision 3 was not written, and asking for it is an integrity error, not a not-found fault:
    // a caller that names an exact revision relies on its existence.
    EXPECT_EQ(FaultText(MemoryRevisionID(tx, "m1", 3)),
              "integrity_error 422: memory projection references a missing exact revision");
  });
  // A memory unknown in the workspace.
  EXPECT_EQ(FaultText(InCommand([&](store::Tx& tx) {
              return MemorySetStatus(service(), tx, "m9", "active", meta, At(33));
            })),
            R"(not_found 404: memory "m9" was not found.)");
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemoryRowWriteTest, CoreDialects(), sql::DialectLabel);

// The single memory write, run batch by batch in one command transaction of the store.
class MemoryWriteInTxTest : public MemoryStreamTest {
 protected:
  // Runs all writes of a batch in one command, so a failing write ends the lambda early and the
  // earlier writes are undone with it. Faults come back translated by TranslateStoreError, in the
  // form the tests compare as text.
  errors::Result<std::vector<domain::MemoryRecord>> RunAs(const core::CommandMeta& meta,
                                                          std::vector<domain::MemoryWrite> writes,
                                                          std::string root = "root-1") {
    std::vector<domain::MemoryRecord> out;
    auto done = InCommand([&](store::Tx& tx) -> errors::Status {
      for (const domain::MemoryWrite& w : writes) {
        out.push_back(DZ_TRY(MemoryWriteInTx(ctx_, service(), tx, root, meta, w, clock_)));
      }
      // A later write can dispute a memory an earlier one returned, so the records are read again
      // once all are done. For m1 with value 1 and m2 with value 2, the first write returns m1 as
      // active@1, and this pass turns it into disputed@2.
      for (domain::MemoryRecord& r : out) r = DZ_TRY(MemoryCurrent(tx, r.memory_id));
      return {};
    });
    if (!done) return errors::Fail(TranslateStoreError(done.error()));
    return out;
  }
  // The counter gives each run its own key, so two equal writes in a test arrive as two separate
  // commands and not as a repeat of one.
  errors::Result<std::vector<domain::MemoryRecord>> Run(std::vector<domain::MemoryWrite> writes) {
    return RunAs(Writer("mem-" + std::to_string(++keys_)), std::move(writes));
  }
  // Writes and expects success; the records as "id status@revision".
  std::string MustWrite(std::vector<domain::MemoryWrite> writes) {
    auto r = Run(std::move(writes));
    EXPECT_TRUE(r) << FaultText(r);
    // On failure the fault text takes the place of the states, so the caller's comparison shows
    // the reason.
    return r ? States(*r) : FaultText(r);
  }
};

// Follows one write into its row, its first revision and the returned record.
TEST_P(MemoryWriteInTxTest, NewMemoryRowAndFirstRevision) {
  // The command runs at second 5 while the write's own times are at second 0, so each time column
  // shows which of the two it was filled from: recorded_at and created_at take 5, observed_at
  // takes 0.
  clock_ = At(5);
  auto r = Run({Write("m1")});
  ASSERT_TRUE(r) << FaultText(r);
  ASSERT_EQ(States(*r), "m1 active@1");
  const domain::MemoryRecord& m = (*r)[0];
  EXPECT_EQ(m.workspace_id, "ws-1");
  EXPECT_EQ(m.temporal.transaction_from, At(5));  // the command time, not the write's
  EXPECT_FALSE(m.temporal.transaction_to.has_value());
  auto claim = MemoryClaim(Write("m1").payload);
  ASSERT_TRUE(claim);
  // The record's claim_hash holds the value hash; the canonical key that groups competing memories
  // is checked on the row below.
  EXPECT_EQ(m.claim_hash, claim->value_hash);

  EXPECT_EQ(QueryText("SELECT canonical_key FROM memories WHERE id = 'm1'"), claim->canonical_key);
  EXPECT_EQ(QueryText("SELECT canonical_value_hash FROM memories WHERE id = 'm1'"),
            claim->value_hash);
  EXPECT_EQ(QueryText("SELECT kind FROM memories WHERE id = 'm1'"), "semantic");
  EXPECT_EQ(QueryText("SELECT visibility FROM memories WHERE id = 'm1'"), "shared");
  EXPECT_EQ(QueryText("SELECT root_goal_id FROM memories WHERE id = 'm1'"), "root-1");
  EXPECT_EQ(QueryText("SELECT recorded_at FROM memories WHERE id = 'm1'"), AtText(5));
  EXPECT_EQ(QueryText("SELECT created_at FROM memories WHERE id = 'm1'"), AtText(5));
  EXPECT_EQ(QueryText("SELECT observed_at FROM memories WHERE id = 'm1'"), AtText(0));
  EXPECT_EQ(QueryText("SELECT text FROM memories WHERE id = 'm1'"),
            QueryText("SELECT payload FROM memories WHERE id = 'm1'"));
  EXPECT_EQ(QueryText("SELECT CAST(confidence AS TEXT) FROM memories WHERE id = 'm1'"), "0.5");
  EXPECT_EQ(Int("SELECT count(*) FROM memories WHERE importance = 0"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM memory_revisions WHERE memory_id = 'm1'"), 1);
  // The stored snapshot must equal the record the write returned, so a reader of the history sees
  // what the caller saw.
  EXPECT_EQ(QueryText("SELECT snapshot FROM memory_revisions WHERE memory_id = 'm1'"), Snapshot(m));
  EXPECT_EQ(QueryText("SELECT session_id FROM memory_revisions WHERE memory_id = 'm1'"),
            "session-1");
  EXPECT_EQ(Count("conflicts"), 0);
}

// Follows times through payload, snapshot and row, using an episodic and a working memory. They
// have different claims, so both stay active even though their validity overlaps.
TEST_P(MemoryWriteInTxTest, StoredTimesAndOtherKinds) {
  domain::MemoryWrite w = Write("m-ep");
  domain::EpisodicMemoryPayload e;
  e.episode_id = "ep-1";
  e.summary = "deploy";
  e.occurred_at = Instant{1714557600, 0};
  w.payload = domain::MemoryPayload{e};
  w.temporal.valid_from = Instant{1714557600, 0};
  // 5000 nanoseconds are 5 microseconds and the seconds are 100 after the start, which gives
  // 10:01:40.000005 in the texts below.
  w.temporal.valid_to = Instant{1714557700, 5000};
  domain::MemoryWrite k = Write("m-work");
  domain::WorkingMemoryPayload wp;
  wp.key = "cache";
  wp.value = canonical::Value("warm");
  wp.expires_at = Instant{1714557600, 0};
  k.payload = domain::MemoryPayload{wp};
  ASSERT_EQ(MustWrite({w, k}), "m-ep active@1, m-work active@1");
  // A zero fraction goes under the normalised keys; expires_at keeps its digits; the row's time
  // columns always have six.
  const std::string payload = QueryText("SELECT payload FROM memories WHERE id = 'm-ep'");
  EXPECT_NE(payload.find(R"("occurred_at":"2024-05-01T10:00:00Z")"), std::string::npos) << payload;
  const std::string snapshot =
      QueryText("SELECT snapshot FROM memory_revisions WHERE memory_id = 'm-ep'");
  EXPECT_NE(snapshot.find(R"("valid_from":"2024-05-01T10:00:00Z")"), std::string::npos);
  EXPECT_NE(snapshot.find(R"("valid_to":"2024-05-01T10:01:40.000005Z")"), std::string::npos);
  EXPECT_NE(snapshot.find(R"("transaction_from":"2024-05-01T10:00:00.000250Z")"),
            std::string::npos);
  EXPECT_EQ(QueryText("SELECT valid_from FROM memories WHERE id = 'm-ep'"),
            "2024-05-01T10:00:00.000000Z");
  EXPECT_EQ(QueryText("SELECT valid_to FROM memories WHERE id = 'm-ep'"),
            "2024-05-01T10:01:40.000005Z");
  EXPECT_NE(QueryText("SELECT payload FROM memories WHERE id = 'm-work'")
                .find(R"("expires_at":"2024-05-01T10:00:00.000000Z")"),
            std::string::npos);
  EXPECT_EQ(QueryText("SELECT kind FROM memories WHERE id = 'm-work'"), "working");
  // Neither of these payloads sets a confidence, and both rows are stored with 1.0.
  EXPECT_EQ(Int("SELECT count(*) FROM memories WHERE confidence = 1.0"), 2);
}

// m1 is valid from 0 with no end and m2 from 30 with no end, so both hold from 30 on with
// different values for one claim. The second write inserts m2 at revision 1, opens a conflict and
// moves both memories to disputed@2.
TEST_P(MemoryWriteInTxTest, AnotherValueOpensAValueConflict) {
  ASSERT_EQ(MustWrite({Write("m1", 8080)}), "m1 active@1");
  clock_ = At(7);
  ASSERT_EQ(MustWrite({Write("m2", 9090, 30)}), "m2 disputed@2");
  EXPECT_EQ(RowState("m1"), "disputed@2");
  EXPECT_EQ(Count("conflicts"), 1);
  EXPECT_EQ(QueryText("SELECT kind FROM conflicts"), "value");
  EXPECT_EQ(QueryText("SELECT severity FROM conflicts"), "blocking");
  EXPECT_EQ(QueryText("SELECT status FROM conflicts"), "open");
  EXPECT_EQ(QueryText("SELECT created_at FROM conflicts"), AtText(7));
  EXPECT_EQ(Int("SELECT version FROM conflicts"), 1);
  // Neither memory is bound to a goal, so the conflict has none either; the subgoal case further
  // down is the counterpart.
  EXPECT_EQ(Int("SELECT count(*) FROM conflicts WHERE resolution IS NULL AND resolved_at IS "
                "NULL AND goal_id IS NULL"),
            1);
  EXPECT_EQ(QueryText("SELECT canonical_key FROM conflicts"),
            QueryText("SELECT canonical_key FROM memories WHERE id = 'm1'"));
  // The incumbent is the existing memory's revision found by the candidate query (1), the
  // challenger the new memory's first.
  EXPECT_FALSE(ConflictOf("m1", "m2").empty());
  EXPECT_EQ(Int("SELECT mr.revision FROM conflicts c JOIN memory_revisions mr ON mr.id = "
                "c.incumbent_memory_revision_id"),
            1);
  EXPECT_EQ(Int("SELECT mr.revision FROM conflicts c JOIN memory_revisions mr ON mr.id = "
                "c.challenger_memory_revision_id"),
            1);
  // Each side's move to disputed is a revision of its own.
  EXPECT_EQ(Int("SELECT count(*) FROM memory_revisions"), 4);

  // A third value disputes both again: the disputed candidates keep their revisions.
  ASSERT_EQ(MustWrite({Write("m3", 7070)}), "m3 disputed@2");
  EXPECT_EQ(RowState("m1"), "disputed@2");
  EXPECT_EQ(RowState("m2"), "disputed@2");
  // m3 disagrees with m1 and with m2, which adds two conflicts to the first. Both were disputed
  // already, so marking them again records no revision.
  EXPECT_EQ(Count("conflicts"), 3);
  // A conflict between subgoal memories names their goal.
  domain::MemoryWrite a = About("g1", "goal-bound", 1), b = About("g2", "goal-bound", 2);
  a.goal_id = b.goal_id = "sub-1";
  ASSERT_EQ(MustWrite({a, b}), "g1 disputed@2, g2 disputed@2");
  EXPECT_EQ(QueryText("SELECT goal_id FROM conflicts WHERE id = '" + ConflictOf("g1", "g2") + "'"),
            "sub-1");
}

// A conflict needs the same claim, visibility and private owner, a live incumbent, overlapping
// validity and a different value. The first five cases each take one of these away; the last two
// keep them all and must end disputed, which shows that the setup can produce a conflict at all.
TEST_P(MemoryWriteInTxTest, WhatOpensNoConflict) {
  struct Case {
    const char* name;
    domain::MemoryWrite first, second;
    std::string want;  // the second write's result
  };
  // Touching validity is [0,10) followed by 10 onwards, which share no instant. In the same-value
  // case [0,10) and 5 onwards do overlap, but equal values do not disagree, and the different
  // window keeps b from being taken as a repeat of a.
  const Case cases[] = {
      {"touching validity", Write("a", 1, 0, 10), Write("b", 2, 10), "b active@1"},
      {"same value, other validity", Write("a", 1, 0, 10), Write("b", 1, 5), "b active@1"},
      {"shared and private", Write("a", 1), Private(Write("b", 2), "agent-1"), "b active@1"},
      {"two owners", Private(Write("a", 1), "agent-1"), Private(Write("b", 2), "agent-2"),
       "b active@1"},
      {"a retracted memory", Write("a", 1), Write("b", 2), "b active@1"},
      {"open end overlaps a later start", Write("a", 1), Write("b", 2, 1000), "b disputed@2"},
      {"same owner", Private(Write("a", 1), "agent-1"), Private(Write("b", 2), "agent-1"),
       "b disputed@2"},
  };
  for (const Case& c : cases) {
    // The cases reuse the ids a and b, so the tables are emptied each time. Conflicts point to
    // revisions and revisions to memories, so the rows that refer to others go first.
    MustExec("DELETE FROM conflicts");
    MustExec("DELETE FROM memory_revisions");
    MustExec("DELETE FROM memories");
    core::CommandMeta admin = Writer("k-" + std::to_string(++keys_));
    // Some cases write a private memory of agent-2 while the writer acts for agent-1, which takes
    // the administrator role.
    admin.actor.roles = {"admin"};
    auto first = RunAs(admin, {c.first});
    ASSERT_TRUE(first) << c.name << ": " << FaultText(first);
    // The case is recognised by its name, so the name in the table and this text must stay equal.
    // Without the update, b would end as disputed@2. The update leaves the snapshot active, so the
    // result shows that the row's status decides.
    if (std::string(c.name) == "a retracted memory") {
      MustExec("UPDATE memories SET status = 'retracted'");
    }
    auto second = RunAs(admin, {c.second});
    ASSERT_TRUE(second) << c.name << ": " << FaultText(second);
    EXPECT_EQ(States(*second), c.want) << c.name;
  }
}

// A repeat returns the memory that already holds the claim and value, in its present state, and
// inserts nothing. What counts as a repeat is the content, not the id.
TEST_P(MemoryWriteInTxTest, RepeatedWritesReturnTheLiveMemory) {
  ASSERT_EQ(MustWrite({Write("m1")}), "m1 active@1");
  // The same write: nothing inserted.
  ASSERT_EQ(MustWrite({Write("m1")}), "m1 active@1");
  EXPECT_EQ(Count("memories"), 1);
  EXPECT_EQ(Count("memory_revisions"), 1);
  // Another id with the same claim, value, goal and validity: the live memory comes back.
  ASSERT_EQ(MustWrite({Write("m9")}), "m1 active@1");
  EXPECT_EQ(Count("memories"), 1);
  // A disputed live memory matches too.
  ASSERT_EQ(MustWrite({Write("m2", 2)}), "m2 disputed@2");
  // m8 has the content of m1, which the write of m2 has just disputed. The caller gets m1 as
  // disputed@2, so a retry also learns that the value is now contested.
  ASSERT_EQ(MustWrite({Write("m8")}), "m1 disputed@2");
  // The same id with another value.
  EXPECT_EQ(FaultText(Run({Write("m1", 1234, 999, 1000)})),
            "domain_validation_failed 422: memory_id already exists with a different value");
  // Another goal is another write.
  domain::MemoryWrite goal_bound = Write("m7");
  goal_bound.goal_id = "sub-1";
  // m7 has the value and validity of m1 but belongs to sub-1, so it is inserted. It agrees with m1
  // and disagrees with m2, whose value is 2, and so starts out disputed.
  EXPECT_EQ(MustWrite({goal_bound}), "m7 disputed@2");
  // An id another workspace's memory has: refused as in use, as a request fault (not the
  // table's key conflict, a 500), and nothing is written.
  MustExec("UPDATE memories SET workspace = 'ws-9' WHERE id = 'm7'");
  const int64_t before = Count("memories");
  // With another value and the window [5,6) the write matches no live memory in ws-1, so it
  // reaches the insert, where the id taken by the other workspace matters.
  domain::MemoryWrite elsewhere = Write("m7", 4321, 5, 6);
  EXPECT_EQ(FaultText(Run({elsewhere})),
            "domain_validation_failed 422: memory_id is already in use");
  EXPECT_EQ(Count("memories"), before);
}

TEST_P(MemoryWriteInTxTest, ABatchShowsItsFinalStates) {
  EXPECT_EQ(MustWrite({Write("m1", 1), Write("m2", 2)}), "m1 disputed@2, m2 disputed@2");
}

// A superseding write replaces its target instead of disputing it. m2 overlaps m1 with another
// value, yet no conflict opens: m1 becomes superseded@2 and names m2, its transaction window ends
// at the command time, and m2 names m1 in return.
TEST_P(MemoryWriteInTxTest, Supersession) {
  ASSERT_EQ(MustWrite({Write("m1", 1)}), "m1 active@1");
  clock_ = At(60);
  domain::MemoryWrite next = Write("m2", 2);
  next.supersedes_memory_id = "m1";
  next.expected_prior_revision = 1;
  ASSERT_EQ(MustWrite({next}), "m2 active@1");
  EXPECT_EQ(RowState("m1"), "superseded@2");
  EXPECT_EQ(QueryText("SELECT superseded_by FROM memories WHERE id = 'm1'"), "m2");
  EXPECT_EQ(QueryText("SELECT updated_at FROM memories WHERE id = 'm1'"), AtText(60));
  EXPECT_EQ(Count("conflicts"), 0);
  InRead([&](store::Tx& tx) {
    auto old = MemoryCurrent(tx, "m1");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, "superseded");
    EXPECT_EQ(old->superseded_by_memory_id, "m2");
    EXPECT_EQ(old->temporal.transaction_to, At(60));
    auto now = MemoryCurrent(tx, "m2");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->supersedes_memory_id, "m1");
  });

  // A superseded memory: a second supersession is a version conflict.
  domain::MemoryWrite again = Write("m3", 3);
  again.supersedes_memory_id = "m1";
  // Revision 2 is the one m1 now has, so the refusal comes from its superseded status and not from
  // a stale number. The fault therefore reports 2 both as the current and as the expected version.
  again.expected_prior_revision = 2;
  auto r = Run({again});
  EXPECT_EQ(FaultText(r), "version_conflict 409: The stream or aggregate version has changed.");
  const core::Fault* f = core::FindFault(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->current_versions.at("memory"), 2);
  EXPECT_EQ(canonical::Encode(canonical::Value(f->metadata)).value_or(""),
            R"({"expected_version":2})");

  // A superseding write equal to its target returns the target unchanged.
  domain::MemoryWrite same = Write("m4", 2);
  // m4 carries the value and validity m2 already has. The repeat check wins over the supersession,
  // so m2 neither gains a revision nor becomes superseded.
  same.supersedes_memory_id = "m2";
  same.expected_prior_revision = 1;
  EXPECT_EQ(MustWrite({same}), "m2 active@1");
  EXPECT_EQ(RowState("m2"), "active@1");

  // A supersession within the command's own instant keeps the target's window open.
  domain::MemoryWrite quick = Write("m5", 5);
  quick.supersedes_memory_id = "m2";
  quick.expected_prior_revision = 1;
  ASSERT_EQ(MustWrite({quick}), "m5 active@1");
  InRead([&](store::Tx& tx) {
    auto old = MemoryCurrent(tx, "m2");
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->temporal.transaction_to.has_value());
  });
}

// Each case sends a write that is valid by itself and lets the target, the expected revision or
// the boundary cause the refusal. The writes share the id new-1, which works because none of them
// is stored.
TEST_P(MemoryWriteInTxTest, SupersessionRefusals) {
  ASSERT_EQ(MustWrite({Write("m1", 1)}), "m1 active@1");
  ASSERT_EQ(MustWrite({Private(Write("p1", 1), "agent-1")}), "p1 active@1");
  ASSERT_EQ(MustWrite({About("o1", "other", 1)}), "o1 active@1");
  ASSERT_EQ(MustWrite({About("d1", "d", 5), About("d2", "d", 6)}), "d1 disputed@2, d2 disputed@2");
  // r2 has the same claim as m1 but lives in the stream of root-2. Naming it from root-1 gives the
  // same not-found fault as an unknown id.
  ASSERT_TRUE(RunAs(Meta("k-root2", "session-2"), {Write("r2", 1)}, "root-2"));

  struct Case {
    const char* name;
    std::string target;
    std::optional<int64_t> expected;
    domain::MemoryWrite write;
    std::string want;
  };
  // Value 42 from second 100 equals no seeded memory, so the write cannot be answered as a repeat
  // before its supersession is checked.
  const domain::MemoryWrite plain = Write("new-1", 42, 100);
  // Carries the claim of d1, so the disputed state is left as the reason for the refusal and not a
  // differing claim.
  domain::MemoryWrite about_d = About("new-1", "d", 42);
  const Case cases[] = {
      {"unknown", "m9", 1, plain, R"(not_found 404: memory "m9" was not found.)"},
      {"other stream", "r2", 1, plain, R"(not_found 404: memory "r2" was not found.)"},
      {"stale revision", "m1", 2, plain,
       "version_conflict 409: The stream or aggregate version has changed."},
      {"no expected revision", "m1", std::nullopt, plain,
       "version_conflict 409: The stream or aggregate version has changed."},
      {"disputed", "d1", 2, about_d,
       "domain_validation_failed 422: resolve a disputed memory before explicitly superseding it"},
      {"into private", "m1", 1, Private(plain, "agent-1"),
       "domain_validation_failed 422: supersession cannot cross a memory visibility boundary"},
      {"another owner", "p1", 1, Private(plain, "agent-2"),
       "domain_validation_failed 422: supersession cannot cross a memory visibility boundary"},
      {"other claim", "o1", 1, plain,
       "domain_validation_failed 422: supersession must preserve the memory's canonical claim "
       "identity"},
  };
  for (const Case& c : cases) {
    domain::MemoryWrite w = c.write;
    w.supersedes_memory_id = c.target;
    w.expected_prior_revision = c.expected;
    core::CommandMeta admin = Writer("k-" + std::to_string(++keys_));
    // The administrator may write for agent-2, so the case with another owner fails at the
    // visibility boundary and not at the permission check.
    admin.actor.roles = {"admin"};
    EXPECT_EQ(FaultText(RunAs(admin, {w})), c.want) << c.name;
  }
  // The six are the seeds m1, p1, o1, d1, d2 and r2.
  EXPECT_EQ(Count("memories"), 6);  // nothing of the refused writes remains
  EXPECT_EQ(RowState("m1"), "active@1");
}

// Covers the checks on the write itself, without supersession, and then who may write a private
// memory.
TEST_P(MemoryWriteInTxTest, RefusedWrites) {
  // Starts from a write that would be accepted and breaks one property, so the fault can be traced
  // to that property. It takes a std::function, and the changes can be generic lambdas because the
  // parameter type is fixed here.
  auto changed = [](std::function<void(domain::MemoryWrite&)> f) {
    domain::MemoryWrite w = Write("x1");
    f(w);
    return w;
  };
  struct Case {
    const char* name;
    domain::MemoryWrite write;
    std::string want;
  };
  // root-2 exists but heads another stream, which is a validation fault; nope does not exist at
  // all and is reported as not found.
  const Case cases[] = {
      {"revision", changed([](auto& w) { w.revision = 2; }),
       "domain_validation_failed 422: new memory revision must be 1"},
      {"provenance actor", changed([](auto& w) { w.provenance.actor_id = "user-2"; }),
       "authorization_denied 403: memory provenance actor_id must match the capturing command "
       "actor."},
      {"goal of another stream", changed([](auto& w) { w.goal_id = "root-2"; }),
       "domain_validation_failed 422: memory goal is outside the selected root stream"},
      {"unknown goal", changed([](auto& w) { w.goal_id = "nope"; }),
       R"(not_found 404: goal "nope" was not found.)"},
      {"another agent's private memory", Private(Write("x1"), "agent-2"),
       "authorization_denied 403: actor cannot write another agent's private memory"},
      {"shared with an owner", changed([](auto& w) { w.owner_agent_id = "agent-1"; }),
       "domain_validation_failed 422: shared memory cannot have a private owner"},
      {"no payload", changed([](auto& w) { w.payload.reset(); }),
       "domain_validation_failed 422: payload is required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FaultText(Run({c.write})), c.want) << c.name;
  }
  // Private writes the actor may make: its own id, its agent id, or any as an administrator.
  core::CommandMeta plain = Meta("k-plain");
  EXPECT_EQ(FaultText(RunAs(plain, {Private(Write("x2"), "user-1")})), "ok");
  EXPECT_EQ(FaultText(RunAs(plain, {Private(Write("x3"), "agent-1")})),
            "authorization_denied 403: actor cannot write another agent's private memory");
  core::CommandMeta admin = Meta("k-admin");
  // The role with its prefix grants the same right as the plain "admin" used in the tests above.
  admin.actor.roles = {"vantorel:admin"};
  EXPECT_EQ(FaultText(RunAs(admin, {Private(Write("x4"), "agent-9")})), "ok");
  // A later write of the batch failing undoes the first.
  EXPECT_EQ(FaultText(Run({Write("x5", 5, 500), changed([](auto& w) { w.revision = 3; })})),
            "domain_validation_failed 422: new memory revision must be 1");
  EXPECT_EQ(Int("SELECT count(*) FROM memories WHERE id = 'x5'"), 0);
  EXPECT_EQ(Count("memories"), 2);
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemoryWriteInTxTest, CoreDialects(), sql::DialectLabel);

// The member moves of a resolution, applied directly to a conflict the write opened.
class ConflictApplyTest : public MemoryWriteInTxTest {
 protected:
  // Fills in the fields that stay the same across the tests and leaves open the strategy, the
  // selected ids and the merged id.
  static domain::ConflictResolution Resolution(std::string strategy,
                                               std::vector<std::string> selected = {},
                                               std::optional<std::string> merged = std::nullopt) {
    domain::ConflictResolution r;
    r.strategy = std::move(strategy);
    r.resolved_by = "user-1";
    r.resolved_at = kNow;
    r.rationale = "checked";
    r.selected_memory_ids = std::move(selected);
    r.merged_memory_id = std::move(merged);
    return r;
  }
  // Loads the conflict row, builds the conflict with its members from it, and applies the
  // resolution in the same transaction, so the members cannot change between reading and moving. A
  // fault at any step returns through DZ_TRY and undoes the command.
  errors::Status Apply(const std::string& conflict_id, const domain::ConflictResolution& r) {
    core::CommandMeta meta = Writer("apply");
    return InCommand([&](store::Tx& tx) -> errors::Status {
      ConflictRow row = DZ_TRY(ConflictByID(tx, "ws-1", conflict_id));
      ConflictWithMembers built = DZ_TRY(ConflictDomain(tx, row));
      return ConflictApplyResolution(service(), tx, built.members, meta, built.conflict, row, r,
                                     clock_);
    });
  }
};

// Members start as disputed@2, and each move adds one revision, hence @3. The conflict row is
// still open while the members move, yet a kept member becomes active, so the conflict being
// resolved is not counted against its own members.
TEST_P(ConflictApplyTest, EachStrategyLeavesTheMembers) {
  struct Case {
    const char* name;
    domain::ConflictResolution resolution;
    std::string incumbent, challenger;  // the members' rows afterwards
  };
  // keep_existing and accept_incoming fix the outcome by themselves, and a selection does not
  // override it, as the last case shows. manual keeps exactly the selected members, so an empty
  // selection retracts both. merge retracts both in favour of the third memory.
  const Case cases[] = {
      {"keep_existing", Resolution("keep_existing"), "active@3", "retracted@3"},
      {"accept_incoming", Resolution("accept_incoming"), "retracted@3", "active@3"},
      {"retract_both", Resolution("retract_both"), "retracted@3", "retracted@3"},
      {"merge", Resolution("merge", {}, "merged"), "retracted@3", "retracted@3"},
      {"manual challenger", Resolution("manual", {"challenger"}), "retracted@3", "active@3"},
      {"manual both", Resolution("manual", {"incumbent", "challenger"}), "active@3", "active@3"},
      {"manual none", Resolution("manual"), "retracted@3", "retracted@3"},
      {"keep_existing selecting the challenger", Resolution("keep_existing", {"challenger"}),
       "active@3", "retracted@3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has a claim of its own; "merge" names a third memory of that claim, which the
    // write leaves disputed against both members.
    const std::string s = std::to_string(n++);
    const std::string inc = "i" + s, chal = "c" + s, merged = "g" + s;
    // Each case has its own subject and therefore its own claim, so the memories of earlier cases
    // can stay in the tables without opening further conflicts.
    ASSERT_EQ(MustWrite({About(inc, "subject-" + s, 1), About(chal, "subject-" + s, 2)}),
              inc + " disputed@2, " + chal + " disputed@2");
    domain::ConflictResolution r = c.resolution;
    // The table is written before the ids exist, so the words incumbent and challenger are
    // replaced here by the ids of this case.
    for (std::string& id : r.selected_memory_ids) id = id == "incumbent" ? inc : chal;
    const std::string conflict = ConflictOf(inc, chal);
    if (r.merged_memory_id) {
      ASSERT_EQ(MustWrite({About(merged, "subject-" + s, 3)}), merged + " disputed@2");
      r.merged_memory_id = merged;
    }
    ASSERT_TRUE(Apply(conflict, r)) << c.name;
    EXPECT_EQ(RowState(inc), c.incumbent) << c.name;
    EXPECT_EQ(RowState(chal), c.challenger) << c.name;
    if (r.merged_memory_id) {
      // The merged memory is named by the resolution but is not a member, so its row keeps its
      // status and revision.
      EXPECT_EQ(RowState(merged), "disputed@2") << c.name;
    }
  }
}

// Three values for one claim give the conflicts m1 with m2, m1 with m3 and m2 with m3. They are
// resolved one after another to show that a kept member becomes active just when no other open
// conflict involves it.
TEST_P(ConflictApplyTest, OtherOpenConflictsAndSupersededMembers) {
  ASSERT_EQ(MustWrite({Write("m1", 1), Write("m2", 2), Write("m3", 3)}),
            "m1 disputed@2, m2 disputed@2, m3 disputed@2");
  ASSERT_EQ(Count("conflicts"), 3);
  auto resolved = [&](const std::string& id) {
    // Closes the conflict row by SQL after each Apply, so that the next one no longer counts it as
    // open.
    MustExec("UPDATE conflicts SET status = 'resolved' WHERE id = '" + id + "'");
  };
  // Both kept, both still in an open conflict with m3.
  ASSERT_TRUE(Apply(ConflictOf("m1", "m2"), Resolution("manual", {"m1", "m2"})));
  resolved(ConflictOf("m1", "m2"));
  EXPECT_EQ(RowState("m1"), "disputed@2");
  EXPECT_EQ(RowState("m2"), "disputed@2");
  // A conflict that is not open does not hold a member back.
  ASSERT_TRUE(Apply(ConflictOf("m1", "m3"), Resolution("keep_existing")));
  resolved(ConflictOf("m1", "m3"));
  EXPECT_EQ(RowState("m1"), "active@3");
  EXPECT_EQ(RowState("m3"), "retracted@3");
  // A retracted member stays so; m2 is free again.
  ASSERT_TRUE(Apply(ConflictOf("m2", "m3"), Resolution("manual", {"m2", "m3"})));
  EXPECT_EQ(RowState("m2"), "active@3");
  EXPECT_EQ(RowState("m3"), "retracted@3");

  // A superseded member is neither retracted nor brought back.
  ASSERT_EQ(MustWrite({About("s1", "s", 1), About("s2", "s", 2)}), "s1 disputed@2, s2 disputed@2");
  MustExec("UPDATE memories SET status = 'superseded' WHERE id IN ('s1', 's2')");
  // keep_existing would normally activate s1 and retract s2. Both rows are superseded, so both
  // keep status and revision.
  ASSERT_TRUE(Apply(ConflictOf("s1", "s2"), Resolution("keep_existing")));
  EXPECT_EQ(RowState("s1"), "superseded@2");
  EXPECT_EQ(RowState("s2"), "superseded@2");
}

// A refused resolution must leave the members as they were. The setup provides one memory for each
// reason a merge target can be turned down.
TEST_P(ConflictApplyTest, SelectionAndMergeRefusals) {
  ASSERT_EQ(MustWrite({Write("m1", 1), Write("m2", 2)}), "m1 disputed@2, m2 disputed@2");
  ASSERT_EQ(MustWrite({Private(Write("p1", 3), "agent-1")}), "p1 active@1");
  ASSERT_EQ(MustWrite({About("h1", "other", 1)}), "h1 active@1");
  ASSERT_TRUE(RunAs(Meta("k-root2", "session-2"), {Write("r2", 9)}, "root-2"));
  ASSERT_EQ(MustWrite({Write("g1", 4), Write("g2", 5)}), "g1 disputed@2, g2 disputed@2");
  // g2 keeps its disputed status and just gains a successor, so its refusal shows that
  // superseded_by is checked apart from the status. g3 below is the reverse: no successor, but
  // retracted.
  MustExec("UPDATE memories SET superseded_by = 'm1' WHERE id = 'g2'");
  ASSERT_EQ(MustWrite({Write("g3", 6)}), "g3 disputed@2");
  MustExec("UPDATE memories SET status = 'retracted' WHERE id = 'g3'");
  const std::string shared = ConflictOf("m1", "m2");
  struct Case {
    const char* name;
    domain::ConflictResolution resolution;
    std::string want;
  };
  // The selection is checked under strategies that do not use it as well, and one foreign id among
  // valid ones is enough to refuse. Unlike a supersession, a merge target from another stream is
  // reported as a mismatch and not as not found.
  const Case cases[] = {
      {"selection outside", Resolution("retract_both", {"h1"}),
       "domain_validation_failed 422: selected memories must belong to the conflict"},
      {"selection outside, manual", Resolution("manual", {"m1", "x"}),
       "domain_validation_failed 422: selected memories must belong to the conflict"},
      {"selection outside, keep", Resolution("keep_existing", {"m2", "m3"}),
       "domain_validation_failed 422: selected memories must belong to the conflict"},
      {"selection outside, accept", Resolution("accept_incoming", {"p1"}),
       "domain_validation_failed 422: selected memories must belong to the conflict"},
      {"merged member", Resolution("merge", {}, "m2"),
       "domain_validation_failed 422: merged memory must be distinct from the conflict members"},
      {"merged missing", Resolution("merge", {}, "m9"),
       R"(not_found 404: memory "m9" was not found.)"},
      {"merged of another claim", Resolution("merge", {}, "h1"),
       "domain_validation_failed 422: merged memory must share the conflict workspace, root, "
       "claim, visibility, and owner"},
      {"merged of another visibility", Resolution("merge", {}, "p1"),
       "domain_validation_failed 422: merged memory must share the conflict workspace, root, "
       "claim, visibility, and owner"},
      {"merged of another stream", Resolution("merge", {}, "r2"),
       "domain_validation_failed 422: merged memory must share the conflict workspace, root, "
       "claim, visibility, and owner"},
      {"merged replaced", Resolution("merge", {}, "g2"),
       "domain_validation_failed 422: merged memory must be current and unretracted"},
      {"merged retracted", Resolution("merge", {}, "g3"),
       "domain_validation_failed 422: merged memory must be current and unretracted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FaultText(Apply(shared, c.resolution)), c.want) << c.name;
  }
  // Both members still have the status and revision from the setup, so no refusal left a partial
  // move behind.
  EXPECT_EQ(RowState("m1"), "disputed@2");
  EXPECT_EQ(RowState("m2"), "disputed@2");
  // A disputed merged memory does.
  EXPECT_TRUE(Apply(shared, Resolution("merge", {}, "g1")));
  EXPECT_EQ(RowState("g1"), "disputed@2");

  // Members on both sides of a visibility boundary (no write makes such a conflict).
  ASSERT_EQ(MustWrite({About("v1", "v", 1), About("v2", "v", 2)}), "v1 disputed@2, v2 disputed@2");
  const std::string crossed = ConflictOf("v1", "v2");
  // p1 has a single revision, so the inner query yields one id. The conflict then has a shared
  // incumbent and a private challenger.
  MustExec(
      "UPDATE conflicts SET challenger_memory_revision_id = (SELECT id FROM "
      "memory_revisions WHERE memory_id = 'p1') WHERE id = '" +
      crossed + "'");
  // g1 belongs to another claim than v1 and would be refused as a merge target too; the fault
  // shows that the members are checked against each other first.
  EXPECT_EQ(FaultText(Apply(crossed, Resolution("merge", {}, "g1"))),
            "integrity_error 422: conflict members cross a memory visibility boundary");
}

// Tests belong to the suite they are declared in, so deriving from MemoryWriteInTxTest does not
// run its tests again, and this suite needs an instantiation of its own.
INSTANTIATE_TEST_SUITE_P(Dialects, ConflictApplyTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
