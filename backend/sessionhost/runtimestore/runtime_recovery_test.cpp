/*
 * Exercises ForceReset against a real store by seeding rows with raw SQL, calling the reset, and
 * then counting rows that match the expected end state. Refusals and repeats are checked by
 * comparing a snapshot of the store taken before the call with one taken after it. The clock is
 * set by hand, so the recorded times can be compared exactly. The seeded session is shared by the
 * first two tests, while the last one builds a smaller session of its own.
 */
#include <gtest/gtest.h>

#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

// Adds one seeded session to the common store fixture. Tests call the seeding themselves, so a
// test that needs a different starting point can skip it.
class ForceResetTest : public RuntimeStoreTest {
 protected:
  // Session s1 at generation 4, next ordinal 3: segment 1 suspended, segment 2 active on codex,
  // the admitted turn k1 on claude_code, a continuity pause and an open and a failed transition.
  void SeedStuckSession() {
    // The values are positional: session id, generation, next ordinal and update time. The next
    // ordinal is one past the highest seeded segment, which lets the reset insert ordinal 3
    // without a clash.
    Exec("INSERT INTO runtime_sessions VALUES('s1', 4, 3, 1)");
    Exec("INSERT INTO runtime_segments VALUES('s1', 1, 1, 'codex', 'sealed', NULL, NULL, 1, 1)");
    Exec("INSERT INTO runtime_segments VALUES('s1', 2, 4, 'codex', 'active', 'h2', NULL, 1, 1)");
    // The admission names claude_code while the active segment runs on codex. The difference is
    // deliberate in effect: only a reset that takes the host from the admission can satisfy the
    // host check on the fresh segment.
    Exec(
        "INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
        "request_fingerprint, ordinal, generation, host_id, admitted_at_ms) "
        "VALUES('s1', 'adm1', 'k1', ?, 2, 4, 'claude_code', 1)",
        {sql::Param(kFingerprintA)});
    Exec("INSERT INTO runtime_continuity_pauses VALUES('s1')");
    // One transition is seeded at 'packaging' and one at 'acknowledged', so the test sees both the
    // row that the reset must fail and the row that it must leave alone.
    for (const char* t : {"open", "done"}) {
      Exec(
          "INSERT INTO runtime_transitions(transition_id, session_id, idempotency_key, "
          "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
          "expected_generation, force_allowed, created_at_ms, updated_at_ms) "
          "VALUES(?, 's1', ?, ?, 1, 'switch', ?, 'p', 2, 'codex', 4, 0, 1, 1)",
          {sql::Param(std::string("tr_") + t), sql::Param(std::string("key_") + t),
           sql::Param(kFingerprintA),
           sql::Param(std::string(t) == "open" ? "packaging" : "acknowledged")});
    }
  }
};

TEST_F(ForceResetTest, RecordsTheResetAndFreesTheSession) {
  SeedStuckSession();
  // Moving the clock off its start value shows that the interruption time is read during the call.
  clock_.Set(kStartMS + 7);
  auto record = store_->ForceReset(kCtx, "s1", "k1", 4);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->turn_key, "k1");
  EXPECT_EQ(record->previous_generation, 4);
  EXPECT_EQ(record->generation, 5);
  EXPECT_EQ(record->interrupted_at_ms, kStartMS + 7);
  EXPECT_TRUE(record->reconciliation_required);

  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_sessions WHERE session_id='s1' AND "
                    "generation=5 AND next_ordinal=4"),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=2 AND "
                    "status='suspended' AND reason_code='forced_interruption'"),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=1 AND status='sealed'"),
            1);
  // The old next ordinal, 3, becomes the fresh segment's ordinal, and its generation is the new
  // one, 5. The handle must be NULL because no native conversation belongs to it yet.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=3 AND generation=5 AND "
                    "host_id='claude_code' AND status='preparing' AND "
                    "reason_code='forced_interruption' AND provider_handle IS NULL"),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_turn_admissions"), 0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_continuity_pauses"), 0);
  // The open switch reads failed in its phase too (a record never reads failed and verifying at
  // once); its version stays.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_transitions WHERE transition_id='tr_open' AND "
                    "stage='failed' AND phase='failed' AND version=1 AND "
                    "failure_reason='forced_interruption'"),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_transitions WHERE transition_id='tr_done' AND "
                    "stage='acknowledged' AND failure_reason IS NULL"),
            1);

  auto session = store_->Get(kCtx, "s1");
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(session->generation, 5);
  ASSERT_TRUE(session->forced_interruption.has_value());
  EXPECT_EQ(session->forced_interruption->turn_key, "k1");

  // The same reset again replays the record and writes nothing.
  const std::string before = Snapshot();
  // The clock moves again before the repeat. A result that still reads 7 ms past the start can
  // only come from the stored record.
  clock_.Set(kStartMS + 99);
  auto again = store_->ForceReset(kCtx, "s1", "k1", 4);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->interrupted_at_ms, kStartMS + 7);
  EXPECT_EQ(again->generation, 5);
  EXPECT_EQ(Snapshot(), before);
  // Under another generation it is a conflict.
  auto other = store_->ForceReset(kCtx, "s1", "k1", 5);
  // Generation 5 is the session's current one, yet the call fails: the stored record for k1 was
  // made from generation 4, and that record is consulted first.
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), kErrConflict));
  EXPECT_EQ(Snapshot(), before);
}

// Every refusal is compared with the same snapshot, so one seeding serves all cases; a case that
// wrote anything would also disturb those after it.
TEST_F(ForceResetTest, RefusalsWriteNothing) {
  SeedStuckSession();
  struct Case {
    const char* name;
    std::string session_id, turn_key;
    int64_t expected;
    const errors::Error* want;
  };
  const Case cases[] = {
      {"bad session id", "-s1", "k1", 4, &kErrInvalidRequest},
      {"bad turn key", "s1", "k 1", 4, &kErrInvalidRequest},
      {"generation 0", "s1", "k1", 0, &kErrInvalidRequest},
      {"negative generation", "s1", "k1", -1, &kErrInvalidRequest},
      {"stale generation", "s1", "k1", 3, &kErrConflict},
      {"another turn's admission", "s1", "k2", 4, &kErrConflict},
  };
  const std::string before = Snapshot();
  for (const Case& c : cases) {
    auto got = store_->ForceReset(kCtx, c.session_id, c.turn_key, c.expected);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
  // For a session that does not exist only the failure and the unchanged store are checked, not
  // which error comes back.
  auto unknown = store_->ForceReset(kCtx, "s9", "k1", 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Snapshot(), before);

  // With the admission gone, session, key and generation are still right, so the conflict can only
  // stem from the missing admission.
  Exec("DELETE FROM runtime_turn_admissions");
  const std::string without = Snapshot();
  auto none = store_->ForceReset(kCtx, "s1", "k1", 4);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), kErrConflict));
  EXPECT_EQ(Snapshot(), without);
}

// The statements that remove the pause and fail open transitions match no rows here, and that must
// not fail the reset. The old segment is itself 'preparing', which checks that it is suspended
// while the fresh one, ordinal 2, stays 'preparing'.
TEST_F(ForceResetTest, ASessionWithoutPauseOrTransitionResets) {
  Exec("INSERT INTO runtime_sessions VALUES('s2', 1, 2, 1)");
  Exec("INSERT INTO runtime_segments VALUES('s2', 1, 1, 'codex', 'preparing', NULL, NULL, 1, 1)");
  Exec(
      "INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
      "request_fingerprint, ordinal, generation, host_id, admitted_at_ms) "
      "VALUES('s2', 'adm2', 'k1', ?, 1, 1, 'codex', 1)",
      {sql::Param(kFingerprintA)});
  auto record = store_->ForceReset(kCtx, "s2", "k1", 1);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE session_id='s2' AND "
                    "status='preparing' AND ordinal=2 AND generation=2"),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE session_id='s2' AND "
                    "ordinal=1 AND status='suspended'"),
            1);
}

}  // namespace
}  // namespace darovidiz::sessionhost
