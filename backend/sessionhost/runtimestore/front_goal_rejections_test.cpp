/*
 * Runs a refused turn through claim, reserve and settle, and checks what is left in the tables. A
 * claim yields the preparation that both later calls take as proof of the attempt; the reserve
 * writes the rejection row and the settle removes the turn's rows and marks that row settled.
 * Whether the session goes too depends on the expected generation inside the preparation: 0
 * removes it, anything else keeps it. Refusals are checked by comparing a snapshot of the database
 * taken before the call with one taken after it.
 */
#include <gtest/gtest.h>

#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

using sql::Param;

// Key and fingerprint are fixed in the helpers, so calls differ only in session, preparation and
// host.
class FrontGoalRejectionsTest : public RuntimeStoreTest {
 public:
  // Expected generation 0 is the first-turn case, in which the claim also creates the session; 2
  // fits the session from ActiveSession.
  Result<TurnPreparation> Claim(const std::string& session, int64_t expected) {
    return store_->BeginTurnPreparation(kCtx, {.session_id = session,
                                               .host_id = "codex",
                                               .idempotency_key = "turn-1",
                                               .request_fingerprint = kFingerprintA,
                                               .expected_generation = expected,
                                               .owner_id = "owner-1",
                                               .continuity_fence_id = ""});
  }
  // Takes an optional so that a test can pass no preparation at all. The host defaults to the one
  // Claim uses; another value provokes a mismatch.
  Status Reserve(const std::string& session, const std::optional<TurnPreparation>& p,
                 const std::string& host = "codex") {
    return store_->ReserveFrontGoalRejection(kCtx, session, host, "turn-1", kFingerprintA, p);
  }
  Status Settle(const std::string& session, const std::optional<TurnPreparation>& p,
                const std::string& host = "codex") {
    return store_->SettleFrontGoalRejection(kCtx, session, host, "turn-1", kFingerprintA, p);
  }
  // Session "s" at generation 2 with segment 1 active on codex.
  void ActiveSession() {
    Exec("INSERT INTO runtime_sessions VALUES('s', 2, 2, 1)");
    Exec("INSERT INTO runtime_segments VALUES('s', 1, 2, 'codex', 'active', 'h1', NULL, 1, 1)");
  }
};

// A refused first turn: its preparation created the runtime session, and the settle removes the
// preparation and that session with the row marked settled; a second settle finds nothing to
// settle and deletes nothing.
TEST_F(FrontGoalRejectionsTest, FirstTurnSettleRemovesTheSessionItCreated) {
  auto p = Claim("fresh", 0);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(Reserve("fresh", *p));
  // The fence reads 0 while the row is reserved and 1 once it is settled.
  EXPECT_EQ(*store_->FrontGoalRejectionFence(kCtx, "fresh", "codex", "turn-1", kFingerprintA), 0);
  ASSERT_TRUE(Settle("fresh", *p));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_sessions"), 0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments"), 0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_turn_preparations"), 0);
  EXPECT_EQ(*store_->FrontGoalRejectionFence(kCtx, "fresh", "codex", "turn-1", kFingerprintA), 1);
  const std::string before = Snapshot();
  // Preparation and admission are gone, which the turn check accepts. Expected generation 0 then
  // looks for the session, finds none and returns kErrNotFound before the rejection row is
  // touched.
  auto again = Settle("fresh", *p);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), kErrNotFound)) << again.error().Message();
  EXPECT_EQ(Snapshot(), before);
  // The key can never be claimed again.
  auto retry = Claim("fresh", 0);
  ASSERT_FALSE(retry);
  EXPECT_TRUE(errors::Is(retry.error(), kErrAmbiguous)) << retry.error().Message();
}

// On a session that already ran, the settle removes the preparation and its prepared admission
// and never touches the session; a second settle is a conflict.
TEST_F(FrontGoalRejectionsTest, SettleOnARunningSessionKeepsIt) {
  ActiveSession();
  auto p = Claim("s", 2);
  ASSERT_TRUE(p) << p.error().Message();
  // Gives the turn an admission that is still prepared and carries the id derived from session and
  // key, as the turn check requires; otherwise the reserve below would end in kErrAmbiguous.
  auto admitted = store_->TransferTurnPreparation(kCtx, *p, p->owner_id,
                                                  {.continuity_fence_id = "",
                                                   .session_id = "s",
                                                   .expected_generation = 2,
                                                   .host_id = "codex",
                                                   .ordinal = 1,
                                                   .idempotency_key = "turn-1",
                                                   .bootstrap_transition_id = "",
                                                   .request_fingerprint = kFingerprintA});
  ASSERT_TRUE(admitted) << admitted.error().Message();
  ASSERT_TRUE(Reserve("s", *p));
  // The preparation expects generation 2, so the branch that deletes a fresh session is skipped.
  ASSERT_TRUE(Settle("s", *p));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_turn_admissions"), 0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_turn_preparations"), 0);
  EXPECT_EQ(CountOf("SELECT generation FROM runtime_sessions WHERE session_id='s'"), 2);
  const std::string before = Snapshot();
  // With that branch skipped, the repeat reaches the final update, which changes 0 rows because
  // settled is already 1: kErrConflict here, not the kErrNotFound of a first turn.
  auto again = Settle("s", *p);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), kErrConflict)) << again.error().Message();
  EXPECT_EQ(Snapshot(), before);
}

// Every refusal of reserve and settle, each leaving every table as it was.
TEST_F(FrontGoalRejectionsTest, RefusalsWriteNothing) {
  ActiveSession();
  auto p = Claim("s", 2);
  ASSERT_TRUE(p) << p.error().Message();
  // Same preparation id under another owner: the stored row still says owner-1, so the attempt
  // does not match.
  TurnPreparation other = *p;
  other.owner_id = "owner-2";
  // seed plants what the case needs before the snapshot is taken, so its own writes do not count
  // as a change.
  struct Case {
    const char* name;
    std::function<void()> seed;
    std::function<Status()> call;
    const errors::Error& want;
  };
  // The cases share one database and run in order. The admission seeded by the last one stays, so
  // it must remain last: before the settle case it would turn the expected kErrConflict into
  // kErrAmbiguous. That settle case deletes the preparation before it finds no reserved row, so
  // its snapshot also proves the deletion is undone.
  const std::vector<Case> cases = {
      {"reserve without a preparation", [] {}, [&] { return Reserve("s", std::nullopt); },
       kErrAmbiguous},
      {"settle without a preparation", [] {}, [&] { return Settle("s", std::nullopt); },
       kErrAmbiguous},
      {"reserve for another attempt", [] {}, [&] { return Reserve("s", other); }, kErrConflict},
      {"reserve for another host", [] {}, [&] { return Reserve("s", *p, "claude_code"); },
       kErrConflict},
      {"settle without a reserved row", [] {}, [&] { return Settle("s", *p); }, kErrConflict},
      {"reserve beside a dispatching admission",
       [&] {
         // Id, fingerprint and host all match the turn; dispatch_state is left to the table's
         // default, so the state alone causes the refusal.
         Exec(
             "INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
             "request_fingerprint, ordinal, generation, host_id, admitted_at_ms) "
             "VALUES('s', ?, 'turn-1', ?, 1, 2, 'codex', 1)",
             {Param(Opaque("ta_", {"s", "turn-1"})), Param(kFingerprintA)});
       },
       [&] { return Reserve("s", *p); }, kErrAmbiguous},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.seed();
    const std::string before = Snapshot();
    auto done = c.call();
    ASSERT_FALSE(done);
    EXPECT_TRUE(errors::Is(done.error(), c.want)) << done.error().Message();
    EXPECT_EQ(Snapshot(), before);
  }
  // A row already there: the insert's own error.
  Exec("DELETE FROM runtime_turn_admissions");
  // The admission had to go first, or this reserve would be refused before its insert. The next
  // call passes the same checks and fails on the duplicate row.
  ASSERT_TRUE(Reserve("s", *p));
  const std::string before = Snapshot();
  EXPECT_FALSE(Reserve("s", *p));
  EXPECT_EQ(Snapshot(), before);
}

// A reserve after the preparation went still writes the row; a first-turn session that received
// a provider handle meanwhile is not removed, and nothing changes.
TEST_F(FrontGoalRejectionsTest, GonePreparationAndATouchedFirstSession) {
  auto p = Claim("fresh", 0);
  ASSERT_TRUE(p) << p.error().Message();
  // The handle means the first segment is no longer untouched: the fresh counts become 1 segment
  // but 0 untouched. The reserve does not look at segments and still succeeds.
  Exec("UPDATE runtime_segments SET provider_handle='h1'");
  ASSERT_TRUE(Reserve("fresh", *p));
  const std::string before = Snapshot();
  // The settle has already deleted the preparation when the session check fails; the equal
  // snapshot shows that this deletion does not survive without the commit.
  auto touched = Settle("fresh", *p);
  ASSERT_FALSE(touched);
  EXPECT_TRUE(errors::Is(touched.error(), kErrConflict)) << touched.error().Message();
  EXPECT_EQ(Snapshot(), before);

  ActiveSession();
  // No preparation is stored for this key in 's', so the copy's id and owner are not compared with
  // anything. Its generation must be 2: left at 0, the settle would check 's' as a fresh session
  // and refuse it, because that session stands at generation 2 and not 1.
  TurnPreparation gone = *p;
  gone.session_id = "s";
  gone.expected_generation = 2;
  ASSERT_TRUE(Reserve("s", gone));
  ASSERT_TRUE(Settle("s", gone));
  EXPECT_EQ(*store_->FrontGoalRejectionFence(kCtx, "s", "codex", "turn-1", kFingerprintA), 1);
}

}  // namespace
}  // namespace darovidiz::sessionhost
