// Front-goal admission end to end: the real host over the real Core, runtime store and journal
// files, the ACP provider with the real supervisor and the scripted agent on a framed route.
#include "platform/oracle/oracle.h"
#include "sessionhost/frontgoal/frontgoal_testing.h"
#include "sessionhost/host/turns/turn_resets.h"

namespace darovidiz::sessionhost::frontgoal {
namespace {

using testing::Code;
using testing::SQL;

class FrontGoalAdmission : public testing::FrontGoalFixture {};

// A fake of the Core, named so: the reads go to the real Core, and so does the freeze, whose
// receipt comes back under the session's next version.
class OtherVersionCore : public core::fakes::RefusingService,
                         public core::FrontGoalAdmissionChecker,
                         public core::SessionContextReader {
 public:
  explicit OtherVersionCore(service::Service* real) : real_(real) {}
  Result<core::SessionAuthorityPolicy> GetSessionAuthority(const core::CallContext& ctx,
                                                           const core::CommandMeta& meta) override {
    return real_->GetSessionAuthority(ctx, meta);
  }
  Result<core::SessionBindingReceipt> GetSessionBinding(const core::CallContext& ctx,
                                                        const core::CommandMeta& meta) override {
    return real_->GetSessionBinding(ctx, meta);
  }
  Result<core::SessionContextProjection> GetSessionContext(const core::CallContext& ctx,
                                                           const core::CommandMeta& meta) override {
    return real_->GetSessionContext(ctx, meta);
  }
  Result<core::Outcome<core::SessionReceipt>> FreezeFrontGoalAdmission(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::FrontGoalAdmissionCommand& cmd) override {
    auto frozen = real_->FreezeFrontGoalAdmission(ctx, meta, cmd);
    if (frozen) ++frozen->value.version;
    return frozen;
  }

 private:
  service::Service* real_;
};

// A freeze whose receipt is of another session version than the admitting scope's is no
// admission: the turn is refused for good and never reaches the agent.
TEST_P(FrontGoalAdmission, AFreezeReceiptOfAnotherSessionVersionIsRefused) {
  const domain::Goal goal = BoundSession("session-1");
  host::SubmitResult first =
      host_->Submit(sync::Background(), "opencode", "session-1", Request("turn-1", 0), false);
  ASSERT_FALSE(first.error) << first.error->Message();
  const int64_t generation = first.status.session.generation;
  auto scope =
      scope_.Project(sync::Background(), "session-1", goal.goal_id, generation, lease_, false);
  ASSERT_TRUE(scope && scope->continue_ready) << (scope ? scope->reason : scope.error().Message());
  OtherVersionCore other(&service());
  deps_.core = &other;
  host::TurnRequest check = Request("turn-2", generation);
  check.front_goal_check = CheckOf(*scope, *first.status.turn);
  host::SubmitResult second =
      host_->Submit(sync::Background(), "opencode", "session-1", check, false);
  deps_.core = &service();
  ASSERT_TRUE(second.error);
  // A definite refusal, settled for good.
  EXPECT_EQ(Code(*second.error), "front_goal_admission_rejected 409");
  EXPECT_EQ(agent_.RequestParams("session/prompt").size(), 1u);
}

// A fake of the budget, named so: every turn is prepared with a reservation of its own, and the
// calls are recorded.
class RecordingBudget : public runtimepolicy::controller::BudgetPort {
 public:
  bool RequiresPreparation(const core::RSIPolicyReceipt&) const override { return true; }
  Result<runtimepolicy::controller::BudgetPreparedTurn> Prepare(
      const core::CallContext&, const runtimepolicy::controller::BudgetPrepareRequest& r) override {
    runtimepolicy::controller::BudgetPreparedTurn p;
    p.reservation_token = "reservation-" + r.turn_id;
    p.runtime_behavior_fingerprint = std::string(64, 'a');
    p.policy_receipt_id = "receipt-1";
    p.core_policy_revision = r.core_session.rsi_policy.revision;
    p.core_policy_content_hash = r.core_session.rsi_policy.content_hash;
    calls.push_back("prepare " + p.reservation_token);
    return p;
  }
  Status Settle(const core::CallContext&, const runtimepolicy::controller::BudgetPreparedTurn& p,
                const runtimepolicy::controller::BudgetOutcome& o) override {
    calls.push_back("settle " + p.reservation_token + " " + o.status);
    return {};
  }
  Status HoldAmbiguous(const core::CallContext&,
                       const runtimepolicy::controller::BudgetPreparedTurn& p,
                       std::string_view reason) override {
    calls.push_back("hold " + p.reservation_token + " " + std::string(reason));
    return {};
  }
  Status Release(const core::CallContext&, const runtimepolicy::controller::BudgetPreparedTurn& p,
                 std::string_view reason) override {
    calls.push_back("release " + p.reservation_token + " " + std::string(reason));
    return {};
  }
  std::vector<std::string> calls;
};

class BudgetedFrontGoalAdmission : public testing::FrontGoalFixture {
 protected:
  BudgetedFrontGoalAdmission() { budget_port_ = &budget_; }
  RecordingBudget budget_;
  bool paused_ = false;
};

// A claim refused once its turn holds a budget reservation gives the reservation back, as never
// run; the turns that ran settle theirs.
TEST_P(BudgetedFrontGoalAdmission, ARefusedClaimReleasesItsReservation) {
  const domain::Goal goal = BoundSession("session-1");
  host::SubmitResult first =
      host_->Submit(sync::Background(), "opencode", "session-1", Request("turn-1", 0), false);
  ASSERT_FALSE(first.error) << first.error->Message();
  const int64_t generation = first.status.session.generation;
  auto scope =
      scope_.Project(sync::Background(), "session-1", goal.goal_id, generation, lease_, false);
  ASSERT_TRUE(scope && scope->continue_ready) << (scope ? scope->reason : scope.error().Message());
  // The goal is paused once the claim's preflight has passed: the freeze refuses it.
  host::TurnRequest check = Request("turn-2", generation);
  check.front_goal_check = CheckOf(*scope, *first.status.turn);
  descriptors_.edit = [&](acp::MCPServerStdio&) {
    if (paused_) return;
    paused_ = true;
    core::TransitionGoalCommand pause;
    pause.goal_id = goal.goal_id;
    pause.target_status = "paused";
    pause.expected_stream_version = scope->stream_version;
    pause.expected_goal_version = scope->goal_version;
    EXPECT_TRUE(
        service().TransitionGoal(core::CallContext(), Meta("pause-goal-1", "session-1"), pause));
  };
  host::SubmitResult second =
      host_->Submit(sync::Background(), "opencode", "session-1", check, false);
  ASSERT_TRUE(second.error);
  EXPECT_EQ(agent_.RequestParams("session/prompt").size(), 1u);
  EXPECT_EQ(Code(*second.error), "front_goal_admission_rejected 409");
  const std::string turn1 = first.status.turn->id;
  const std::string turn2 = host::CanonicalTurnID("session-1", "turn-2");
  EXPECT_EQ(budget_.calls, (std::vector<std::string>{
                               "prepare reservation-" + turn1,
                               "settle reservation-" + turn1 + " completed",
                               "prepare reservation-" + turn2,
                               "release reservation-" + turn2 + " front_goal_admission_rejected",
                           }));
}

INSTANTIATE_TEST_SUITE_P(Dialects, BudgetedFrontGoalAdmission, service::CoreDialects(),
                         platform::sql::DialectLabel);

// A check that repeats the scope after a completed turn is frozen in the Core and reaches the
// agent; after the goal is paused the same kind of turn is refused and settled for good.
TEST_P(FrontGoalAdmission, CheckFrozenThenRefusedAndSettled) {
  const domain::Goal goal = BoundSession("session-1");
  host::SubmitResult first =
      host_->Submit(sync::Background(), "opencode", "session-1", Request("turn-1", 0), false);
  ASSERT_FALSE(first.error) << first.error->Message();
  ASSERT_TRUE(first.status.turn);
  const int64_t generation = first.status.session.generation;
  auto scope =
      scope_.Project(sync::Background(), "session-1", goal.goal_id, generation, lease_, false);
  ASSERT_TRUE(scope) << scope.error().Message();
  EXPECT_EQ(scope->scope_state, "ready");
  EXPECT_EQ(scope->reason, "");
  ASSERT_TRUE(scope->continue_ready);

  host::TurnRequest check = Request("turn-2", generation);
  check.front_goal_check = CheckOf(*scope, *first.status.turn);
  host::SubmitResult second =
      host_->Submit(sync::Background(), "opencode", "session-1", check, false);
  ASSERT_FALSE(second.error) << second.error->Message();
  EXPECT_EQ(second.status.status, "completed");
  EXPECT_EQ(agent_.RequestParams("session/prompt").size(), 2u);
  // The claim was frozen in the Core under the turn's own key: the same command replays.
  {
    core::FrontGoalAdmissionCommand cmd;
    const host::FrontGoalCheck& c = *check.front_goal_check;
    cmd.expected_goal_id = c.expected_goal_id;
    cmd.expected_goal_version = c.expected_goal_version;
    cmd.expected_stream_version = c.expected_stream_version;
    cmd.expected_session_version = scope->session_version;
    cmd.expected_policy_revision = c.expected_policy_revision;
    cmd.expected_policy_content_hash = c.expected_policy_content_hash;
    cmd.turn_request_fingerprint = host::RequestFingerprint(check).value();
    cmd.runtime_generation = generation;
    cmd.runtime_lease_id = lease_.lease_id;
    cmd.scope_fingerprint = c.expected_scope_fingerprint;
    cmd.source_completed_turn_id = c.source_completed_turn_id;
    cmd.source_input_fingerprint = c.source_input_fingerprint;
    cmd.source_receipt_digest = c.source_receipt_digest;
    core::CommandMeta meta = Meta(Opaque("frontgoal_admission_", {"session-1", "turn-2"}));
    auto replay = service().FreezeFrontGoalAdmission(core::CallContext(), meta, cmd);
    ASSERT_TRUE(replay) << replay.error().Message();
    EXPECT_TRUE(replay->replayed);
  }
  // A retry of the same turn replays its completed entry.
  host::SubmitResult again =
      host_->Submit(sync::Background(), "opencode", "session-1", check, false);
  ASSERT_FALSE(again.error) << again.error->Message();
  EXPECT_EQ(agent_.RequestParams("session/prompt").size(), 2u);

  // The goal moves: a new check of the same facts is refused and settled.
  const int64_t later = second.status.session.generation;
  auto fresh = scope_.Project(sync::Background(), "session-1", goal.goal_id, later, lease_, false);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  core::TransitionGoalCommand pause;
  pause.goal_id = goal.goal_id;
  pause.target_status = "paused";
  pause.expected_stream_version = fresh->stream_version;
  pause.expected_goal_version = fresh->goal_version;
  auto paused =
      service().TransitionGoal(core::CallContext(), Meta("pause-goal-1", "session-1"), pause);
  ASSERT_TRUE(paused) << paused.error().Message();
  host::TurnRequest refused = Request("turn-3", later);
  refused.front_goal_check = CheckOf(*fresh, *second.status.turn);
  host::SubmitResult rejected =
      host_->Submit(sync::Background(), "opencode", "session-1", refused, false);
  ASSERT_TRUE(rejected.error);
  EXPECT_EQ(Code(*rejected.error), "front_goal_admission_rejected 409");
  EXPECT_EQ(agent_.RequestParams("session/prompt").size(), 2u);
  EXPECT_EQ(SQL(RuntimePath(),
                "SELECT turn_key || ':' || settled FROM "
                "runtime_front_goal_rejections"),
            "turn-3:1\n");
  EXPECT_EQ(SQL(RuntimePath(), "SELECT count(*) FROM runtime_turn_preparations"), "0\n");
  EXPECT_EQ(SQL(RuntimePath(), "SELECT count(*) FROM runtime_turn_admissions"), "0\n");
  EXPECT_EQ(SQL(JournalPath(),
                "SELECT status || ' ' || json_extract(CAST(receipt AS TEXT), "
                "'$.provider_dispatched') || json_extract(CAST(receipt AS TEXT), "
                "'$.host_settled') FROM session_turn_journal WHERE session_handle = '" +
                    Opaque("front_rejection_", {"session-1"}) + "'"),
            "completed 01\n");
  // A retry is answered alike, before any preflight; another body under the key conflicts.
  const int provider_reads = shifting_->calls;
  host::SubmitResult retried =
      host_->Submit(sync::Background(), "opencode", "session-1", refused, false);
  ASSERT_TRUE(retried.error);
  EXPECT_EQ(Code(*retried.error), "front_goal_admission_rejected 409");
  EXPECT_EQ(shifting_->calls, provider_reads);
  host::TurnRequest other = refused;
  other.input = "Another body";
  host::SubmitResult conflicting =
      host_->Submit(sync::Background(), "opencode", "session-1", other, false);
  ASSERT_TRUE(conflicting.error);
  EXPECT_TRUE(errors::Is(*conflicting.error, kErrConflict)) << conflicting.error->Message();
  auto record =
      host_->ReadFrontGoalRejection(sync::Background(), "opencode", "session-1", "turn-3");
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_NE(record->find(R"("provider_dispatched":false,"host_settled":true)"), std::string::npos)
      << *record;
}

// A start refused at generation 0: the acquired preparation created the runtime session and the
// settlement deletes it again.
TEST_P(FrontGoalAdmission, StartRefusedOnANewSessionLeavesNoRuntime) {
  const domain::Goal goal = BoundSession("session-2");
  auto scope = scope_.Project(sync::Background(), "session-2", goal.goal_id, 0, lease_, true);
  ASSERT_TRUE(scope) << scope.error().Message();
  EXPECT_EQ(scope->scope_state, "unknown");
  EXPECT_EQ(scope->generation, 0);
  host::TurnRequest start = Request("start-1", 0);
  start.front_goal_start = StartOf(*scope);
  start.front_goal_start->expected_goal_version += 1;
  host::SubmitResult refused =
      host_->Submit(sync::Background(), "opencode", "session-2", start, false);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(Code(*refused.error), "front_goal_admission_rejected 409");
  EXPECT_EQ(SQL(RuntimePath(), "SELECT count(*) FROM runtime_sessions"), "0\n");
  EXPECT_EQ(SQL(RuntimePath(),
                "SELECT turn_key || ':' || settled FROM "
                "runtime_front_goal_rejections"),
            "start-1:1\n");
  EXPECT_EQ(agent_.RequestParams("session/prompt").size(), 0u);
}

// A start refused before any preparation was claimed, whose settlement then fails on a passing
// journal fault: the refusal stands and the rejection's own preparation is left retryable, never
// running, so the session's next turn is not held by it.
TEST_P(FrontGoalAdmission, AStartWhoseSettlementFailsLeavesItsPreparationRetryable) {
  const domain::Goal goal = BoundSession("session-5");
  auto scope = scope_.Project(sync::Background(), "session-5", goal.goal_id, 0, lease_, true);
  ASSERT_TRUE(scope) << scope.error().Message();
  host::TurnRequest start = Request("start-1", 0);
  start.front_goal_start = StartOf(*scope);
  start.front_goal_start->expected_goal_version += 1;
  host::testing::FailingJournal failing(journal_.get());
  failing.fail_begin = true;
  deps_.journal = &failing;
  host::SubmitResult refused =
      host_->Submit(sync::Background(), "opencode", "session-5", start, false);
  deps_.journal = journal_.get();
  ASSERT_TRUE(refused.error);
  EXPECT_NE(Code(*refused.error), "front_goal_admission_rejected 409");
  EXPECT_EQ(SQL(RuntimePath(),
                "SELECT idempotency_key || ':' || status || ':' || ifnull(reason_code, '') FROM "
                "runtime_turn_preparations"),
            "start-1:retryable:preparation_retryable\n");
  // The rejection's row was reserved before the journal failed, so a retry of the request is an
  // ambiguous outcome; cancelling the turn settles its preparation and frees the session.
  host::SubmitResult retried =
      host_->Submit(sync::Background(), "opencode", "session-5", start, false);
  ASSERT_TRUE(retried.error);
  EXPECT_TRUE(errors::Is(*retried.error, kErrAmbiguous)) << retried.error->Message();
  auto session = runtime_store_->Get(sync::Background(), "session-5");
  ASSERT_TRUE(session) << session.error().Message();
  auto cancelled = host_->Resets().RequestCanonicalCancel(
      sync::Background(), "opencode", "session-5", "start-1", session->generation);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  session = runtime_store_->Get(sync::Background(), "session-5");
  ASSERT_TRUE(session) << session.error().Message();
  host::SubmitResult next = host_->Submit(sync::Background(), "opencode", "session-5",
                                          Request("turn-2", session->generation), false);
  ASSERT_FALSE(next.error) << next.error->Message();
  EXPECT_EQ(next.status.status, "completed");
}

// A start refused before any preparation was claimed whose rejection cannot get the
// preparation that would carry it (the session's continuity is paused): the settlement has
// nothing to settle, so the caller meets the refusal as it was, never the settled rejection,
// and nothing of the start is left behind.
TEST_P(FrontGoalAdmission, AStartWhoseRejectionCannotBeCarriedKeepsItsRefusal) {
  const domain::Goal goal = BoundSession("session-6");
  auto scope = scope_.Project(sync::Background(), "session-6", goal.goal_id, 0, lease_, true);
  ASSERT_TRUE(scope) << scope.error().Message();
  host::TurnRequest start = Request("start-1", 0);
  start.front_goal_start = StartOf(*scope);
  start.front_goal_start->expected_goal_version += 1;
  ASSERT_TRUE(platform::oracle::RunCommand(
      {"sqlite3", RuntimePath(), "INSERT INTO runtime_continuity_pauses VALUES('session-6')"}));
  host::SubmitResult refused =
      host_->Submit(sync::Background(), "opencode", "session-6", start, false);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(Code(*refused.error), "front_goal_scope_changed 409");
  EXPECT_EQ(SQL(RuntimePath(), "SELECT count(*) FROM runtime_front_goal_rejections"), "0\n");
  EXPECT_EQ(SQL(RuntimePath(), "SELECT count(*) FROM runtime_turn_preparations"), "0\n");
  EXPECT_EQ(agent_.RequestParams("session/prompt").size(), 0u);
}

// A start that repeats the start scope of a new session is frozen and runs.
TEST_P(FrontGoalAdmission, StartOnANewSessionRuns) {
  const domain::Goal goal = BoundSession("session-3");
  auto scope = scope_.Project(sync::Background(), "session-3", goal.goal_id, 0, lease_, true);
  ASSERT_TRUE(scope) << scope.error().Message();
  ASSERT_TRUE(scope->continue_ready) << scope->reason;
  host::TurnRequest start = Request("start-1", 0);
  start.front_goal_start = StartOf(*scope);
  host::SubmitResult done =
      host_->Submit(sync::Background(), "opencode", "session-3", start, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(done.status.status, "completed");
  EXPECT_EQ(agent_.RequestParams("session/prompt").size(), 1u);
}

// A rejection row left reserved (the host stopped between the two writes): every later attempt
// with the key is answered as an ambiguous outcome and never runs.
TEST_P(FrontGoalAdmission, AReservedRowIsAnAmbiguousOutcome) {
  const domain::Goal goal = BoundSession("session-4");
  auto scope = scope_.Project(sync::Background(), "session-4", goal.goal_id, 0, lease_, true);
  ASSERT_TRUE(scope) << scope.error().Message();
  host::TurnRequest start = Request("start-1", 0);
  start.front_goal_start = StartOf(*scope);
  auto preparation =
      settlement_.AcquireFrontGoalRejection(sync::Background(), "opencode", "session-4", start);
  ASSERT_TRUE(preparation) << preparation.error().Message();
  ASSERT_TRUE(runtime_store_->ReserveFrontGoalRejection(
      sync::Background(), "session-4", "opencode", "start-1",
      host::RequestFingerprint(start).value(), *preparation));
  host::SubmitResult held =
      host_->Submit(sync::Background(), "opencode", "session-4", start, false);
  ASSERT_TRUE(held.error);
  EXPECT_TRUE(errors::Is(*held.error, kErrAmbiguous)) << held.error->Message();
  EXPECT_EQ(agent_.RequestParams("session/prompt").size(), 0u);
  EXPECT_FALSE(
      host_->ReadFrontGoalRejection(sync::Background(), "opencode", "session-4", "start-1"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, FrontGoalAdmission, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::frontgoal
