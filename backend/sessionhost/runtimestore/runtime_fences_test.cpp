/*
 * Drives the policy-revision fence methods of the runtime store against rows seeded with plain
 * SQL, then checks both the returned values and the stored tables. A fence is reserved first and
 * then completed, released or committed, and the tests follow those paths along with the refusals
 * on the way. Refusals are mostly checked by comparing a snapshot of the store from before the
 * call with one from after it. The fixture's clock is set by hand, so stored times can be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include "platform/oracle/oracle.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

// The value of a result, or the given text naming its error.
std::string Of(const Result<bool>& r) {
  // Folds the three outcomes of ReplayPolicyRevision into one string, so a single EXPECT_EQ covers
  // them and a failure prints the error's text.
  return r ? (*r ? "true" : "false") : "error: " + r.error().Message();
}

// Rows are inserted directly instead of through the store, so a test can start from any generation
// and segment state without running the steps that lead there.
class FenceTest : public RuntimeStoreTest {
 protected:
  // Session s1 at generation 5, next ordinal 3: segment 1 sealed, segment 2 active on codex.
  void SeedSession() {
    Exec("INSERT INTO runtime_sessions VALUES('s1', 5, 3, 1)");
    Exec("INSERT INTO runtime_segments VALUES('s1', 1, 1, 'codex', 'sealed', NULL, NULL, 1, 1)");
    // The active segment stands at the session's own generation, 5, and its ordinal 2 is one below
    // the session's next ordinal. A commit therefore has a segment to quiesce and a free ordinal 3
    // for the new one.
    Exec("INSERT INTO runtime_segments VALUES('s1', 2, 5, 'codex', 'active', 'h2', NULL, 1, 1)");
  }
  // The defaults match SeedSession, so a test names only the part it wants to differ: Request(4)
  // changes the generation, Request(5, "k2") the key.
  PolicyRevisionFenceRequest Request(int64_t generation = 5, std::string key = "k1",
                                     std::string fingerprint = kFingerprintA) {
    return {"s1", generation, std::move(key), std::move(fingerprint)};
  }
  // Uses the same Opaque call as the store, so it proves only that the ids agree. The digest
  // behind them is checked against Python's hashlib in the next test.
  std::string FenceID(std::string_view key = "k1") { return Opaque("policyfence_", {"s1", key}); }
};

TEST_F(FenceTest, FenceIDIsTheDigestOfSessionAndKey) {
  // The zero byte between the parts keeps pairs apart that would otherwise join to the same text,
  // such as "s1" with "k1" and "s" with "1k1".
  auto want = platform::oracle::RunPython(
      "import hashlib\nprint('policyfence_' + hashlib.sha256(b's1\\x00k1').hexdigest())");
  ASSERT_TRUE(want);
  // Python's print ends its output with a newline, so one is added to the id before comparing.
  EXPECT_EQ(FenceID() + "\n", *want);
  // 12 characters of prefix plus 64 hex digits. The total stays within the 128 characters ValidKey
  // allows, and the methods that take a fence id check it with ValidKey.
  EXPECT_EQ(FenceID().size(), 76u);
}

TEST_F(FenceTest, ReserveReplayAndCompleteUnderOneKey) {
  SeedSession();
  auto fence = store_->ReservePolicyRevision(kCtx, Request());
  ASSERT_TRUE(fence) << fence.error().Message();
  EXPECT_EQ(fence->id, FenceID());
  EXPECT_FALSE(fence->replayed);
  EXPECT_EQ(fence->generation, 5);
  // CountOf hands back the query's single integer, so it can read a column as well as a count.
  EXPECT_EQ(CountOf("SELECT reserved_at_ms FROM runtime_policy_revisions"), kStartMS);

  // The caller's own pending fence comes back, nothing written; another fingerprint conflicts.
  const std::string before = Snapshot();
  auto again = store_->ReservePolicyRevision(kCtx, Request());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->id, FenceID());
  EXPECT_TRUE(errors::Is(
      store_->ReservePolicyRevision(kCtx, Request(5, "k1", kFingerprintB)).error(), kErrConflict));
  // A second key while the fence is held conflicts; a pending fence is not a replay.
  EXPECT_TRUE(
      errors::Is(store_->ReservePolicyRevision(kCtx, Request(5, "k2")).error(), kErrConflict));
  EXPECT_EQ(Of(store_->ReplayPolicyRevision(kCtx, Request())), "false");
  EXPECT_EQ(Snapshot(), before);

  // Moving the clock makes the completion time differ from the reservation time, so the history
  // check below would notice if the wrong one were stored.
  clock_.Set(kStartMS + 10);
  ASSERT_TRUE(store_->CompletePolicyRevision(kCtx, "s1", FenceID()));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revisions"), 0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revision_history WHERE session_id='s1' "
                    "AND idempotency_key='k1' AND expected_generation=5 AND "
                    "result_generation=5 AND completed_at_ms=?",
                    {sql::Param(kStartMS + 10)}),
            1);
  // Completing leaves the session's generation alone; only a commit raises it.
  EXPECT_EQ(CountOf("SELECT generation FROM runtime_sessions"), 5);

  // From the history: a replay with an empty id, nothing written; another request refused.
  const std::string done = Snapshot();
  auto replay = store_->ReservePolicyRevision(kCtx, Request());
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->id, "");
  EXPECT_EQ(replay->generation, 5);
  EXPECT_EQ(Of(store_->ReplayPolicyRevision(kCtx, Request())), "true");
  // One request differs in the fingerprint and the other in the generation. Both must be refused
  // by ReplayPolicyRevision, which reads nothing but the history, so the refusal there can come
  // only from comparing with the recorded request.
  for (const auto& other : {Request(5, "k1", kFingerprintB), Request(4)}) {
    EXPECT_TRUE(errors::Is(store_->ReservePolicyRevision(kCtx, other).error(), kErrConflict));
    EXPECT_TRUE(errors::Is(store_->ReplayPolicyRevision(kCtx, other).error(), kErrConflict));
  }
  EXPECT_EQ(Snapshot(), done);
}

// Seeds nothing, so the store finds no session row and takes the generation as 0. Request(1) is
// refused and Request(0) is fenced.
TEST_F(FenceTest, ASessionWithoutRuntimeRowIsFencedAtGenerationZeroOnly) {
  EXPECT_TRUE(errors::Is(store_->ReservePolicyRevision(kCtx, Request(1)).error(), kErrConflict));
  auto fence = store_->ReservePolicyRevision(kCtx, Request(0));
  ASSERT_TRUE(fence) << fence.error().Message();
  EXPECT_EQ(CountOf("SELECT generation FROM runtime_policy_revisions"), 0);
  // Release drops it without history, so the key may be reserved again; a second release and
  // an unknown fence find nothing.
  ASSERT_TRUE(store_->ReleasePolicyRevision(kCtx, "s1", FenceID()));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revision_history"), 0);
  EXPECT_TRUE(
      errors::Is(store_->ReleasePolicyRevision(kCtx, "s1", FenceID()).error(), kErrNotFound));
  EXPECT_TRUE(
      errors::Is(store_->ReleasePolicyRevision(kCtx, "s1", "unknown").error(), kErrNotFound));
  EXPECT_TRUE(
      errors::Is(store_->CompletePolicyRevision(kCtx, "s1", FenceID()).error(), kErrNotFound));
  EXPECT_TRUE(store_->ReservePolicyRevision(kCtx, Request(0)));
}

TEST_F(FenceTest, InvalidInputReadsNothing) {
  const std::string before = Snapshot();
  // Each entry spoils one field of an otherwise valid request. The lengths sit just past the
  // limits: 161 characters against 160 for a session id, 129 against 128 for a key, and 63 hex
  // digits where 64 are required. The uppercase fingerprint has the right length but fails because
  // only lowercase hex is accepted.
  const PolicyRevisionFenceRequest bad[] = {
      {"", 0, "k1", kFingerprintA},
      {"-s1", 0, "k1", kFingerprintA},
      {std::string(161, 's'), 0, "k1", kFingerprintA},
      {"s1", -1, "k1", kFingerprintA},
      {"s1", 0, "", kFingerprintA},
      {"s1", 0, std::string(129, 'k'), kFingerprintA},
      {"s1", 0, "k 1", kFingerprintA},
      {"s1", 0, "k1", std::string(64, 'A')},
      {"s1", 0, "k1", std::string(63, 'a')},
  };
  for (const auto& r : bad) {
    EXPECT_TRUE(errors::Is(store_->ReservePolicyRevision(kCtx, r).error(), kErrInvalidRequest))
        << r.session_id << " " << r.idempotency_key;
    EXPECT_TRUE(errors::Is(store_->ReplayPolicyRevision(kCtx, r).error(), kErrInvalidRequest));
  }
  EXPECT_TRUE(
      errors::Is(store_->ReleasePolicyRevision(kCtx, "s1", "").error(), kErrInvalidRequest));
  EXPECT_TRUE(
      errors::Is(store_->CompletePolicyRevision(kCtx, "", FenceID()).error(), kErrInvalidRequest));
  // Generation 0 is valid for a reservation but not for a commit, so this fails on the generation
  // although the session and fence ids are well formed.
  EXPECT_TRUE(errors::Is(store_->CommitPolicyRevision(kCtx, {"s1", 0, FenceID()}).error(),
                         kErrInvalidRequest));
  EXPECT_EQ(Snapshot(), before);
}

// Each kind of unresolved work on the session refuses the fence and writes nothing; the
// cancelled first segment does not count.
TEST_F(FenceTest, UnresolvedWorkHoldsTheBoundary) {
  struct Case {
    const char* name;
    std::vector<std::string> seed;
    // Whether the reservation is expected to succeed with the seeded rows in place.
    bool fenced;
  };
  // Every case puts the session at generation 1, the one Request(1) names. A wrong generation
  // gives the same kErrConflict, so without this match a refusal would not show that the seeded
  // work caused it.
  const Case cases[] = {
      {"cancelled first segment",
       {"INSERT INTO runtime_sessions VALUES('s1', 1, 2, 1)",
        "INSERT INTO runtime_segments VALUES('s1', 1, 1, 'codex', 'preparing', NULL, "
        "'initial_preparation_cancelled', 1, 1)"},
       true},
      {"first segment with a handle",
       {"INSERT INTO runtime_sessions VALUES('s1', 1, 2, 1)",
        "INSERT INTO runtime_segments VALUES('s1', 1, 1, 'codex', 'preparing', 'h1', "
        "'initial_preparation_cancelled', 1, 1)"},
       false},
      {"pristine first segment",
       {"INSERT INTO runtime_sessions VALUES('s1', 1, 2, 1)",
        "INSERT INTO runtime_segments VALUES('s1', 1, 1, 'codex', 'preparing', NULL, NULL, 1, 1)"},
       false},
      {"quiescing segment",
       {"INSERT INTO runtime_sessions VALUES('s1', 1, 2, 1)",
        "INSERT INTO runtime_segments VALUES('s1', 1, 1, 'codex', 'quiescing', 'h1', NULL, 1, 1)"},
       false},
      {"turn admission",
       {"INSERT INTO runtime_sessions VALUES('s1', 1, 2, 1)",
        "INSERT INTO runtime_segments VALUES('s1', 1, 1, 'codex', 'active', 'h1', NULL, 1, 1)",
        "INSERT INTO runtime_turn_admissions VALUES('s1', 'ta_1', 'key', '" + kFingerprintA +
            "', 1, 1, 'codex', NULL, 'dispatching', 1)"},
       false},
      {"turn preparation",
       {"INSERT INTO runtime_sessions VALUES('s1', 1, 2, 1)",
        "INSERT INTO runtime_segments VALUES('s1', 1, 1, 'codex', 'active', 'h1', NULL, 1, 1)",
        "INSERT INTO runtime_turn_preparations(session_id, preparation_id, host_id, "
        "idempotency_key, request_fingerprint, expected_generation, generation, ordinal, "
        "status, created_at_ms, updated_at_ms) VALUES('s1', 'tp_1', 'codex', 'key', '" +
            kFingerprintA + "', 1, 1, 1, 'running', 1, 1)"},
       false},
      {"open transition",
       {"INSERT INTO runtime_sessions VALUES('s1', 1, 2, 1)",
        "INSERT INTO runtime_segments VALUES('s1', 1, 1, 'codex', 'active', 'h1', NULL, 1, 1)",
        "INSERT INTO runtime_transitions(transition_id, session_id, idempotency_key, "
        "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
        "target_ordinal, target_host_id, expected_generation, force_allowed, created_at_ms, "
        "updated_at_ms) VALUES('tr_1', 's1', 'key', '" +
            kFingerprintA +
            "', 1, 'switch', 'packaging', 'p', 1, 'codex', 2, 'claude_code', 1, "
            "0, 1, 1)"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& statement : c.seed) Exec(statement);
    const std::string before = Snapshot();
    auto fence = store_->ReservePolicyRevision(kCtx, Request(1));
    if (c.fenced) {
      EXPECT_TRUE(fence) << fence.error().Message();
    } else {
      // Asserted, not just expected, because the next line reads the error, which a successful
      // result does not have.
      ASSERT_FALSE(fence);
      EXPECT_TRUE(errors::Is(fence.error(), kErrConflict)) << fence.error().Message();
      EXPECT_EQ(Snapshot(), before);
    }
    // Clears the tables so the next case can insert the same ids again. The fence table matters
    // too: a fence left by the first case would match the next Request(1) exactly and come back as
    // a successful replay.
    for (const char* table :
         {"runtime_transitions", "runtime_turn_preparations", "runtime_turn_admissions",
          "runtime_policy_revisions", "runtime_segments", "runtime_sessions"})
      Exec(std::string("DELETE FROM ") + table);
  }
}

TEST_F(FenceTest, CommitRebindsTheActiveSegmentAtTheNextGeneration) {
  SeedSession();
  ASSERT_TRUE(store_->ReservePolicyRevision(kCtx, Request()));
  // A commit at another generation or with another fence changes nothing.
  const std::string before = Snapshot();
  // The three refusals fail at different checks: generation 4 against the session's 5, then a
  // fence id made from another key, then a session with no row, which gives kErrNotFound instead
  // of a conflict.
  EXPECT_TRUE(
      errors::Is(store_->CommitPolicyRevision(kCtx, {"s1", 4, FenceID()}).error(), kErrConflict));
  EXPECT_TRUE(errors::Is(store_->CommitPolicyRevision(kCtx, {"s1", 5, FenceID("k2")}).error(),
                         kErrConflict));
  EXPECT_TRUE(
      errors::Is(store_->CommitPolicyRevision(kCtx, {"s2", 5, FenceID()}).error(), kErrNotFound));
  EXPECT_EQ(Snapshot(), before);

  clock_.Set(kStartMS + 7);
  auto session = store_->CommitPolicyRevision(kCtx, {"s1", 5, FenceID()});
  ASSERT_TRUE(session) << session.error().Message();
  // Read back by the store after its commit, so this is the stored generation, 5 + 1.
  EXPECT_EQ(session->generation, 6);
  EXPECT_EQ(CountOf("SELECT next_ordinal FROM runtime_sessions"), 4);
  // The old segment moves to generation 6 together with the session, although it became active at
  // 5.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=2 AND "
                    "status='quiescing' AND generation=6 AND updated_at_ms=?",
                    {sql::Param(kStartMS + 7)}),
            1);
  // Ordinal 3 is the next ordinal from the seed. The host is copied from segment 2, but its handle
  // "h2" is not, so the new segment starts without one.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=3 AND "
                    "status='preparing' AND generation=6 AND host_id='codex' AND "
                    "reason_code='policy_route_rebind' AND provider_handle IS NULL"),
            1);
  // The history keeps both sides of the change: 5 as requested, 6 as reached.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revision_history WHERE "
                    "expected_generation=5 AND result_generation=6"),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revisions"), 0);
  // The committed key replays at the generation it was reserved at.
  EXPECT_EQ(Of(store_->ReplayPolicyRevision(kCtx, Request())), "true");
}

// A sealed segment is neither preparing nor quiescing, so it does not block the reservation, which
// never asks for an active segment. The commit does need one and gives kErrNotFound, leaving the
// fence in place to be released or completed.
TEST_F(FenceTest, CommitWithoutAnActiveSegmentLeavesTheFence) {
  Exec("INSERT INTO runtime_sessions VALUES('s1', 5, 3, 1)");
  Exec("INSERT INTO runtime_segments VALUES('s1', 2, 5, 'codex', 'sealed', 'h2', NULL, 1, 1)");
  ASSERT_TRUE(store_->ReservePolicyRevision(kCtx, Request()));
  const std::string before = Snapshot();
  EXPECT_TRUE(
      errors::Is(store_->CommitPolicyRevision(kCtx, {"s1", 5, FenceID()}).error(), kErrNotFound));
  EXPECT_EQ(Snapshot(), before);
}

// Reserving reads the clock before it begins its transaction, so the clock's error is returned
// before any row is read or written. Seeding still works because it writes fixed times.
TEST_F(FenceTest, AZeroClockIsRefusedBeforeAnyTransaction) {
  SeedSession();
  clock_.Set(0);
  const std::string before = Snapshot();
  EXPECT_TRUE(errors::Is(store_->ReservePolicyRevision(kCtx, Request()).error(), kErrZeroClock));
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace darovidiz::sessionhost
