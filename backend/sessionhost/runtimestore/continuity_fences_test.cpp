/*
 * Exercises the pause, readiness, permit and renewal calls of the store against rows planted
 * directly with SQL. The fixture helpers write sessions, segments, fences, admissions and
 * transitions, so a test can build states one row at a time and see which row changes the answer.
 * The tests then call the store through store_ and compare the error, the returned bool or a row
 * count. Steps within a test build on each other, so their order matters: a row seeded early stays
 * until the test deletes or updates it.
 */
#include <gtest/gtest.h>

#include "sessionhost/fault.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

using sql::Param;

// The helpers write for the session id 's' alone, so a test that asks about another id sees a
// session without rows.
class ContinuityFencesTest : public RuntimeStoreTest {
 public:
  // Inserts by column position, so a change to the table's columns breaks this statement. Only the
  // generation varies between tests.
  void Session(int64_t generation) {
    Exec("INSERT INTO runtime_sessions VALUES('s', ?, 2, 1)", {Param(generation)});
  }
  // Null pointers become SQL NULL and not empty text; the queries test provider_handle and
  // reason_code with IS NULL, so the difference decides their result.
  void SegmentRow(int64_t ordinal, int64_t generation, const char* status, const char* handle,
                  const char* reason) {
    Exec("INSERT INTO runtime_segments VALUES('s', ?, ?, 'codex', ?, ?, ?, 1, 1)",
         {Param(ordinal), Param(generation), Param(status), handle ? Param(handle) : Param(nullptr),
          reason ? Param(reason) : Param(nullptr)});
  }
  // Derives a second value from the fence id, key-f1 for f1, so fences with different ids also
  // differ there.
  void Fence(const char* fence, int64_t generation) {
    Exec("INSERT INTO runtime_policy_revisions VALUES('s', ?, ?, ?, ?, 5)",
         {Param(fence), Param(std::string("key-") + fence), Param(kFingerprintB),
          Param(generation)});
  }
  // Ordinal 1 and generation 2 are fixed, whatever Session planted. The open-work count filters
  // admissions by session only, so the row also blocks a session at generation 1.
  void Admission(const char* key) {
    Exec(
        "INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
        "request_fingerprint, ordinal, generation, host_id, admitted_at_ms) "
        "VALUES('s', 'ta_x', ?, ?, 1, 2, 'codex', 1)",
        {Param(key), Param(kFingerprintA)});
  }
  // Puts the same text in stage and phase. The open-work query reads stage alone, which is why a
  // test can close the transition by updating just that column.
  void Transition(const char* stage) {
    Exec(
        "INSERT INTO runtime_transitions(transition_id, session_id, idempotency_key, "
        "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
        "target_ordinal, target_host_id, expected_generation, force_allowed, created_at_ms, "
        "updated_at_ms) VALUES('rt_1', 's', 'k', ?, 1, 'normal', ?, ?, 1, 'codex', 2, "
        "'claude_code', 2, 0, 1, 1)",
        {Param(kFingerprintA), Param(stage), Param(stage)});
  }
};

// The pause that cancels the admitted turn: the generation first (a fault of its own), then a
// fence, an open transition and the admission of exactly that key; a refusal leaves no marker.
TEST_F(ContinuityFencesTest, BeginPauseChecksInOrder) {
  // No runtime at generation 0: the admission count finds nothing.
  auto none = store_->BeginContinuityPause(kCtx, "s", 0, "turn-1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), kErrConflict)) << none.error().Message();
  // A malformed id and a negative generation are refused before a transaction begins, with
  // kErrInvalidRequest and not a conflict.
  EXPECT_TRUE(errors::Is(store_->BeginContinuityPause(kCtx, "bad id!", 0, "k").error(),
                         kErrInvalidRequest));
  EXPECT_TRUE(
      errors::Is(store_->BeginContinuityPause(kCtx, "s", -1, "k").error(), kErrInvalidRequest));
  // From here the generation, the active segment and the admission all fit a pause of turn-1, so
  // each following refusal has one cause.
  Session(2);
  SegmentRow(1, 2, "active", "h1", nullptr);
  Admission("turn-1");
  auto stale = store_->BeginContinuityPause(kCtx, "s", 1, "turn-1");
  ASSERT_FALSE(stale);
  const Fault* fault = AsFault(stale.error());
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->code, "runtime_generation_stale");
  EXPECT_EQ(fault->status, 409);
  EXPECT_EQ(fault->detail, "The runtime generation changed before pause.");
  // The generation is right, but the only admission belongs to turn-1, so the count for turn-2 is
  // 0.
  EXPECT_TRUE(
      errors::Is(store_->BeginContinuityPause(kCtx, "s", 2, "turn-2").error(), kErrConflict));
  Fence("f1", 2);
  EXPECT_TRUE(
      errors::Is(store_->BeginContinuityPause(kCtx, "s", 2, "turn-1").error(), kErrConflict));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_continuity_pauses"), 0);
  // Clearing the fence leaves the transition as the sole obstacle for the next call.
  Exec("DELETE FROM runtime_policy_revisions");
  Transition("verifying");
  EXPECT_TRUE(
      errors::Is(store_->BeginContinuityPause(kCtx, "s", 2, "turn-1").error(), kErrConflict));
  // An acknowledged transition no longer counts as open, so the row may stay. The second call then
  // meets the existing marker and still succeeds, leaving one row.
  Exec("UPDATE runtime_transitions SET stage='acknowledged'");
  ASSERT_TRUE(store_->BeginContinuityPause(kCtx, "s", 2, "turn-1"));
  ASSERT_TRUE(store_->BeginContinuityPause(kCtx, "s", 2, "turn-1"));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_continuity_pauses"), 1);
  EXPECT_TRUE(*store_->ContinuityPaused(kCtx, "s"));
}

TEST_F(ContinuityFencesTest, SetPauseIsIdempotent) {
  // Deleting a marker that was never set is a success, not an error.
  ASSERT_TRUE(store_->SetContinuityPause(kCtx, "s", false));
  ASSERT_TRUE(store_->SetContinuityPause(kCtx, "s", true));
  ASSERT_TRUE(store_->SetContinuityPause(kCtx, "s", true));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_continuity_pauses"), 1);
  EXPECT_TRUE(*store_->ContinuityPaused(kCtx, "s"));
  // Markers belong to one session: the row of 's' says nothing about 't'.
  EXPECT_FALSE(*store_->ContinuityPaused(kCtx, "t"));
  ASSERT_TRUE(store_->SetContinuityPause(kCtx, "s", false));
  EXPECT_FALSE(*store_->ContinuityPaused(kCtx, "s"));
  EXPECT_TRUE(
      errors::Is(store_->SetContinuityPause(kCtx, "bad id!", true).error(), kErrInvalidRequest));
}

// The boundary is ready only at the generation with no open work and no fence; the fence read
// accepts exactly the session's own fence. An untouched cancelled first preparation is no work,
// the same segment with a handle is.
TEST_F(ContinuityFencesTest, BoundaryAndFenceReadiness) {
  // No session row exists yet, which reads as generation 0 with no open work: ready at 0, not at
  // 1.
  EXPECT_TRUE(*store_->ContinuityBoundaryReady(kCtx, "s", 0));
  EXPECT_FALSE(*store_->ContinuityBoundaryReady(kCtx, "s", 1));
  Session(1);
  // Ordinal 1, generation 1, the cancelled reason and no handle together meet the exemption in the
  // open-work count. The next updates break it first through the handle, then through the missing
  // reason.
  SegmentRow(1, 1, "preparing", nullptr, "initial_preparation_cancelled");
  EXPECT_TRUE(*store_->ContinuityBoundaryReady(kCtx, "s", 1));
  Exec("UPDATE runtime_segments SET provider_handle='h1'");
  EXPECT_FALSE(*store_->ContinuityBoundaryReady(kCtx, "s", 1));
  Exec("UPDATE runtime_segments SET provider_handle=NULL, reason_code=NULL");
  EXPECT_FALSE(*store_->ContinuityBoundaryReady(kCtx, "s", 1));
  // An active segment is not open work; only the quiescing and preparing states are counted.
  Exec("UPDATE runtime_segments SET status='active', provider_handle='h1'");
  EXPECT_TRUE(*store_->ContinuityBoundaryReady(kCtx, "s", 1));
  // The same fence row turns the plain boundary read false and the fence read true, because only
  // the first adds policy revisions to the open work.
  Fence("f1", 1);
  EXPECT_FALSE(*store_->ContinuityBoundaryReady(kCtx, "s", 1));
  EXPECT_TRUE(*store_->ContinuityFenceReady(kCtx, "s", "f1", 1));
  // For f2 the query gives fence generation -1 and zero fences; for f1 at 2 the fence exists but
  // both stored generations are 1.
  EXPECT_FALSE(*store_->ContinuityFenceReady(kCtx, "s", "f2", 1));
  EXPECT_FALSE(*store_->ContinuityFenceReady(kCtx, "s", "f1", 2));
  Admission("turn-1");
  EXPECT_FALSE(*store_->ContinuityFenceReady(kCtx, "s", "f1", 1));
  EXPECT_TRUE(errors::Is(store_->ContinuityFenceReady(kCtx, "s", "bad.fence", 1).error(),
                         kErrInvalidRequest));
  EXPECT_TRUE(
      errors::Is(store_->ContinuityBoundaryReady(kCtx, "s", -1).error(), kErrInvalidRequest));
}

// One permit per fence: the same four values pass again, another key or fingerprint does not;
// no fence, no permit.
TEST_F(ContinuityFencesTest, TurnPermits) {
  Session(2);
  // Session and arguments are valid, so the missing fence is what refuses: its count is 0, not 1.
  EXPECT_TRUE(
      errors::Is(store_->AuthorizeContinuityTurn(kCtx, "s", "f1", "turn-1", kFingerprintA).error(),
                 kErrConflict));
  Fence("f1", 2);
  ASSERT_TRUE(store_->AuthorizeContinuityTurn(kCtx, "s", "f1", "turn-1", kFingerprintA));
  ASSERT_TRUE(store_->AuthorizeContinuityTurn(kCtx, "s", "f1", "turn-1", kFingerprintA));
  // The session already holds the permit for turn-1, so the insert is skipped and the exact count
  // for turn-2 is 0. A changed fingerprint fails the same way.
  EXPECT_TRUE(
      errors::Is(store_->AuthorizeContinuityTurn(kCtx, "s", "f1", "turn-2", kFingerprintA).error(),
                 kErrConflict));
  EXPECT_TRUE(
      errors::Is(store_->AuthorizeContinuityTurn(kCtx, "s", "f1", "turn-1", kFingerprintB).error(),
                 kErrConflict));
  // Fails the fingerprint check before any row is read, hence kErrInvalidRequest and not
  // kErrConflict.
  EXPECT_TRUE(errors::Is(
      store_->AuthorizeContinuityTurn(kCtx, "s", "f1", "turn-1", std::string(64, 'A')).error(),
      kErrInvalidRequest));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_continuity_turn_permits"), 1);
}

// The renewal boundary: generation 2, paused, the one active first segment of that host and
// handle; any transition row, even an acknowledged one, breaks it, and the arguments reach
// the statement only as values.
TEST_F(ContinuityFencesTest, PauseRenewalBoundary) {
  Session(2);
  SegmentRow(1, 2, "active", "h1", nullptr);
  // Every other condition already holds, so the missing pause marker alone gives false; setting it
  // flips the same call to true.
  EXPECT_FALSE(*store_->PauseRenewalBoundary(kCtx, "s", "renew-1", "codex", "h1"));
  ASSERT_TRUE(store_->SetContinuityPause(kCtx, "s", true));
  EXPECT_TRUE(*store_->PauseRenewalBoundary(kCtx, "s", "renew-1", "codex", "h1"));
  EXPECT_FALSE(*store_->PauseRenewalBoundary(kCtx, "s", "renew-1", "codex", "h2"));
  EXPECT_FALSE(*store_->PauseRenewalBoundary(kCtx, "s", "renew-1", "claude_code", "h1"));
  // Pasted into the SQL text these values would widen the condition; bound as parameters they are
  // just an unknown session and an unknown handle.
  EXPECT_FALSE(*store_->PauseRenewalBoundary(kCtx, "s' OR '1'='1", "renew-1", "codex", "h1"));
  EXPECT_FALSE(*store_->PauseRenewalBoundary(kCtx, "s", "renew-1", "codex", "h1' OR '1'='1"));
  // The renewal query counts transitions of every stage, while the open-work count ignores
  // acknowledged and failed ones.
  Transition("acknowledged");
  EXPECT_FALSE(*store_->PauseRenewalBoundary(kCtx, "s", "renew-1", "codex", "h1"));
}

}  // namespace
}  // namespace darovidiz::sessionhost
