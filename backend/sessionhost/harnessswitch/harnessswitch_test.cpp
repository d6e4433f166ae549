// Harness switches over the real host, Core (each dialect), runtime store and journal files and
// the ACP provider with the scripted agent as the source, target and basic harnesses.
#include "sessionhost/harnessswitch/harnessswitch.h"

#include <thread>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/harnessswitch/harnessswitch_testing.h"

namespace darovidiz::sessionhost::harnessswitch {
namespace {

using testing::Code;

class SwitchTest : public testing::SwitchFixture {};

// A host without a workspace-map capture.
class UnmappedSwitchTest : public testing::SwitchFixture {
 protected:
  void SetUp() override {
    with_workspace_map_ = false;
    SwitchFixture::SetUp();
  }
};

// The digests against Python's hashlib: the selection of model, effort and mode, and the plan.
TEST(SwitchDigests, SelectionAndPlanAgainstTheOracle) {
  host::TargetSessionPlan plan;
  plan.lifecycle_id = "wp_1";
  plan.host_id = "grok_build";
  plan.session_id = "s-1";
  plan.route_digest = std::string(64, 'a');
  plan.framework_digest = std::string(64, 'b');
  plan.mcp_digest = std::string(64, 'c');
  plan.wire_digest = std::string(64, 'd');
  auto want = platform::oracle::RunPython(
      "import hashlib\n"
      "h=lambda *p: hashlib.sha256(b'\\x00'.join(x.encode() for x in p)).hexdigest()\n"
      "print(h('target-selection-v1','grok-4','high',''))\n"
      "print(h('target-selection-v1','grok-4','high','plan'))\n"
      "print(h('switch-target-lifecycle-v1','wp_1','grok_build','s-1','a'*64,'b'*64,'c'*64,"
      "'d'*64))\n");
  ASSERT_TRUE(want);
  EXPECT_EQ(TargetSelectionDigest("grok-4", "high", "") + "\n" +
                TargetSelectionDigest("grok-4", "high", "plan") + "\n" + TargetPlanDigest(plan) +
                "\n",
            *want);
}

// A receipt survives its JSON, the NUL byte of its runtime scope included; a receipt with
// another member is refused.
TEST(SwitchDigests, ReceiptJSONRoundTrips) {
  host::TargetSessionReceipt r;
  r.provider_handle = "acph_x";
  r.prepared.lifecycle_id = "wp_1";
  r.prepared.runtime_scope = std::string("grok_build\0s-1", 14);
  r.prepared.session_id = "g-1";
  r.prepared.runtime_epoch = 3;
  r.prepared.framework = {1, "vantorel-framework-5", std::string(64, 'e'), "grok-rules-v1", true};
  const std::string json = TargetReceiptJSON(r).value();
  auto back = DecodeTargetReceipt(json);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->provider_handle, r.provider_handle);
  EXPECT_EQ(back->prepared, r.prepared);
  EXPECT_FALSE(DecodeTargetReceipt(json.substr(0, json.size() - 1) + R"(,"x":1})"));
}

// A switch runs preparing, quiescing, packaging: the handoff carries the root goal and the
// captured map; a repeat answers the committed transition and the session without a handoff
// and captures nothing; the same key with another host, generation or selection conflicts; the
// first turn on the target runs and acknowledges the switch.
TEST_P(SwitchTest, ASwitchCommitsReplaysAndTheTargetTurnRuns) {
  const int64_t generation = RanOnce("session-1");
  auto never = switches_->SwitchStatus(sync::Background(), "session-1", "");
  ASSERT_TRUE(never) << never.error().Message();
  EXPECT_FALSE(never->transition);
  EXPECT_FALSE(never->operation_id);

  auto r = Switch(Body("sw-1", generation));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->transition);
  EXPECT_EQ(r->transition->id, Opaque("rt_", {"session-1", "sw-1"}));
  EXPECT_EQ(r->transition->stage, "packaging");
  EXPECT_EQ(r->operation_id, std::optional<std::string>("sw-1"));
  EXPECT_FALSE(r->target_preparation);
  ASSERT_TRUE(r->handoff);
  EXPECT_EQ(r->handoff->id, Opaque("handoff_", {"session-1", "1", "2", "sw-1"}));
  EXPECT_EQ(r->handoff->workspace_map_revision, 1);
  EXPECT_EQ(r->session.generation, generation + 1);
  ASSERT_TRUE(r->session.pending);
  EXPECT_EQ(r->session.pending->host_id, "grok_build");
  const core::SessionReceipt core = host_->CoreSession(sync::Background(), "session-1").value();
  EXPECT_EQ(Runtime("SELECT goal_id || '|' || from_segment_id FROM runtime_handoffs"),
            *core.root_goal_id + "|" + Opaque("segment_", {"session-1", "1"}) + "\n");
  const std::string json = domain::TaggedJSON(*r).value();
  EXPECT_EQ(json.find("target_preparation"), std::string::npos) << json;
  EXPECT_EQ(json.find("provider_handle"), std::string::npos) << json;

  auto again = Switch(Body("sw-1", generation));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->transition->version, r->transition->version);
  EXPECT_FALSE(again->handoff);
  EXPECT_EQ(map_.captures, 1);

  host::SwitchRequestBody selected = Body("sw-1", generation);
  selected.target_mode = "plan";
  for (const host::SwitchRequestBody& b :
       {Body("sw-1", generation, "kilocode"), Body("sw-1", generation + 1), selected}) {
    auto refused = Switch(b);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), kErrConflict)) << refused.error().Message();
  }
  auto status = switches_->SwitchStatus(sync::Background(), "session-1", "");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->transition->id, r->transition->id);

  host::SubmitResult turn = host_->Submit(sync::Background(), "grok_build", "session-1",
                                          TargetTurn("target-1", r->session.generation), false);
  ASSERT_FALSE(turn.error) << turn.error->Message();
  EXPECT_EQ(turn.status.status, "completed");
  EXPECT_EQ(Runtime("SELECT stage FROM runtime_transitions"), "acknowledged\n");
}

// A session bound to no goal switches with a handoff that carries no goal reference.
TEST_P(SwitchTest, AHandoffWithoutARootGoal) {
  auto created = service().CreateSession(core::CallContext(), Meta("open-1", ""),
                                         core::CreateSessionCommand{});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string session = created->value.session.session.session_id;
  host::SubmitResult first =
      host_->Submit(sync::Background(), "opencode", session, Turn("first", 0), false);
  ASSERT_FALSE(first.error) << first.error->Message();
  auto r = Switch(Body("sw-1", first.status.session.generation), session);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->handoff);
  EXPECT_EQ(Runtime("SELECT coalesce(goal_id, 'none') || '|' || coalesce(goal_hash, 'none') FROM "
                    "runtime_handoffs"),
            "none|none\n");
}

// A target speaking basic ACP only is refused before any transition is written; a capture that
// fails ends the transition failed with the capture's error.
TEST_P(SwitchTest, RefusalsOfANewSwitch) {
  const int64_t generation = RanOnce("session-1");
  auto basic = Switch(Body("sw-basic", generation, "kilocode"));
  ASSERT_FALSE(basic);
  EXPECT_EQ(Code(basic.error()), "acp_framework_unsupported 409");
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_transitions"), "0\n");

  map_.error = errors::Error("map store is gone");
  auto unmapped = Switch(Body("sw-map", generation));
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().Message(), "map store is gone");
  EXPECT_EQ(Runtime("SELECT stage || '|' || failure_reason FROM runtime_transitions"),
            "failed|workspace_map_unavailable\n");
}

// Without a workspace-map capture the transition ends failed "workspace_map_unavailable" and
// the answer is that 503 fault; the source keeps running.
TEST_P(UnmappedSwitchTest, ASwitchEndsFailedWithoutAWorkspaceMap) {
  const int64_t generation = RanOnce("session-1");
  auto unmapped = Switch(Body("sw-map", generation));
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(Code(unmapped.error()), "workspace_map_unavailable 503");
  EXPECT_EQ(Runtime("SELECT stage || '|' || failure_reason FROM runtime_transitions"),
            "failed|workspace_map_unavailable\n");
  EXPECT_EQ(Runtime("SELECT status FROM runtime_segments WHERE ordinal=1"), "active\n");
}

// The cancel, sent under the target host's lease as under the source's, reactivates the source at
// a new generation and fails target, transition and handoff ("user_cancelled"); its repeat
// answers the same; a stale version and a third host are refused; then an ordinary turn runs.
TEST_P(SwitchTest, ACancelReactivatesTheSource) {
  const int64_t generation = RanOnce("session-1");
  auto r = Switch(Body("sw-1", generation));
  ASSERT_TRUE(r) << r.error().Message();
  auto stale = Cancel(*r, "opencode", -1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(errors::Is(stale.error(), kErrConflict));
  auto third = Cancel(*r, "kilocode");
  ASSERT_FALSE(third);
  EXPECT_TRUE(errors::Is(third.error(), kErrConflict));
  auto cancelled = Cancel(*r, "grok_build");
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->operation_id, std::optional<std::string>("sw-1"));
  EXPECT_EQ(cancelled->transition->stage, "failed");
  EXPECT_EQ(cancelled->transition->failure_reason, std::optional<std::string>("user_cancelled"));
  EXPECT_FALSE(cancelled->handoff);
  EXPECT_FALSE(cancelled->target_preparation);
  EXPECT_EQ(cancelled->session.generation, r->session.generation + 1);
  ASSERT_TRUE(cancelled->session.active);
  EXPECT_EQ(cancelled->session.active->host_id, "opencode");
  EXPECT_EQ(cancelled->session.active->generation, r->session.generation + 1);
  EXPECT_EQ(Runtime("SELECT status || '|' || failure_reason FROM runtime_handoffs"),
            "failed|user_cancelled\n");
  const std::string after = Runtime("SELECT version FROM runtime_transitions");
  auto replayed = Cancel(*r, "opencode");
  ASSERT_TRUE(replayed) << replayed.error().Message();
  EXPECT_EQ(replayed->transition->version, cancelled->transition->version);
  EXPECT_EQ(Runtime("SELECT version FROM runtime_transitions"), after);
  host::SubmitResult turn =
      host_->Submit(sync::Background(), "opencode", "session-1",
                    Turn("after-cancel", cancelled->session.generation), false);
  ASSERT_FALSE(turn.error) << turn.error->Message();
  EXPECT_EQ(turn.status.status, "completed");
}

// A host that prepares switch targets.
class PreparedSwitchTest : public testing::SwitchFixture {
 protected:
  void SetUp() override {
    prepare_ = true;
    SwitchFixture::SetUp();
  }
};

// A grok_build switch with model and effort reserves one row; its first turn arrives while the
// preparation is dispatched, waits for it, claims the ready session and runs on it, and the row
// ends consumed. A switch without the effort, or to another host, prepares nothing.
TEST_P(PreparedSwitchTest, TheFirstTurnWaitsForTheDispatchAndClaimsIt) {
  const int64_t generation = RanOnce("session-1");
  preparer_->Hold();
  auto r = Switch(PreparedBody("sw-1", generation));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->target_preparation);
  EXPECT_EQ(r->target_preparation->revision, 1);
  EXPECT_TRUE(r->target_preparation->status == "reserved" ||
              r->target_preparation->status == "dispatched")
      << r->target_preparation->status;
  preparer_->AwaitDispatches(1);
  EXPECT_EQ(Preparation(), "dispatched|");
  // The own dispatch is waited for: a wait whose context ended answers that end.
  {
    auto session = runtime_store_->Get(sync::Background(), "session-1");
    ASSERT_TRUE(session);
    sync::WithCancelResult ended = sync::WithCancel(sync::Background());
    ended.cancel();
    auto waited = switches_->AwaitTargetPreparation(ended.ctx, *session);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(errors::Is(waited.error(), sync::kErrCanceled)) << waited.error().Message();
  }
  host::SubmitResult turn;
  std::thread first([&] {
    turn = host_->Submit(sync::Background(), "grok_build", "session-1",
                         TargetTurn("target-1", r->session.generation), false);
  });
  preparer_->Release();
  first.join();
  ASSERT_FALSE(turn.error) << turn.error->Message();
  EXPECT_EQ(turn.status.status, "completed");
  EXPECT_EQ(Preparation(), "consumed|");
  EXPECT_EQ(Runtime("SELECT provider_handle FROM runtime_segments WHERE ordinal=2"),
            PreparedHandle() + "\n");
  EXPECT_EQ(switches_->Flights(), 0u);

  const int64_t later = RanOnce("session-2");
  host::SwitchRequestBody no_effort = PreparedBody("sw-2", later);
  no_effort.target_effort.clear();
  auto plain = Switch(no_effort, "session-2");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE(plain->target_preparation);
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_target_preparations"), "1\n");
}

// The first target turn under another mode than the switch's retires the prepared session
// ("current_selection_changed") and runs on a new one; a preparer that fails leaves the row
// failed and the turn starts its own session; one whose session is no longer live holds the
// turn as ambiguous.
TEST_P(PreparedSwitchTest, ATurnThatCannotUseThePreparation) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string turn_mode;
    std::string status, row;
    // A change to the ready row before the turn, or empty.
    std::string ready_row_change = "";
  };
  const std::vector<Case> cases = {
      {"another mode", [] {}, "plan", "completed", "retired|current_selection_changed"},
      {"a failed preparation", [&] { preparer_->fail = true; }, "", "completed",
       "failed|native_lifecycle_unproved"},
      {"a session no longer live", [&] { preparer_->not_live = true; }, "", "ambiguous", "ready|"},
      {"prepared under another lease", [] {}, "", "completed", "retired|current_selection_changed",
       "lease_id = 'lease-other'"},
      {"prepared under another lease generation", [] {}, "", "completed",
       "retired|current_selection_changed", "lease_generation = lease_generation + 1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    preparer_->fail = preparer_->not_live = false;
    c.arrange();
    const std::string session = "session-c" + std::to_string(++n);
    const int64_t generation = RanOnce(session);
    auto r = Switch(PreparedBody("sw-1", generation), session);
    ASSERT_TRUE(r) << r.error().Message();
    if (!c.ready_row_change.empty()) {
      while (switches_->Flights() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(Runtime("SELECT status FROM runtime_target_preparations WHERE session_id='" +
                        session + "'"),
                "ready\n");
      ASSERT_NO_FATAL_FAILURE(RuntimeExec("UPDATE runtime_target_preparations SET " +
                                          c.ready_row_change + " WHERE session_id='" + session +
                                          "'"));
    }
    host::SubmitResult turn =
        host_->Submit(sync::Background(), "grok_build", session,
                      TargetTurn("target-1", r->session.generation, c.turn_mode), false);
    EXPECT_EQ(turn.status.status, c.status);
    EXPECT_EQ(Runtime("SELECT status || '|' || reason_code FROM runtime_target_preparations "
                      "WHERE session_id='" +
                      session + "'"),
              c.row + "\n");
  }
}

// A cancel during the dispatch waits for it, then retires the ready preparation; a row another
// process left unknown refuses the first target turn, and the cancel retires it.
TEST_P(PreparedSwitchTest, CancelsOfAPreparedSwitch) {
  const int64_t generation = RanOnce("session-1");
  preparer_->Hold();
  auto r = Switch(PreparedBody("sw-1", generation));
  ASSERT_TRUE(r) << r.error().Message();
  preparer_->AwaitDispatches(1);
  Result<host::SwitchResponse> cancelled = errors::Fail(kErrUnsupported);
  std::thread cancel([&] { cancelled = Cancel(*r, "opencode"); });
  preparer_->Release();
  cancel.join();
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->transition->stage, "failed");
  EXPECT_EQ(Preparation(), "retired|user_cancelled");
  EXPECT_GE(preparer_->retirements.load(), 1);

  const int64_t later = RanOnce("session-2");
  auto other = Switch(PreparedBody("sw-2", later), "session-2");
  ASSERT_TRUE(other) << other.error().Message();
  // The preparation task ends by itself once the session is ready.
  while (switches_->Flights() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Runtime("SELECT status FROM runtime_target_preparations WHERE session_id='session-2'"),
            "ready\n");
  // What a restart leaves of the ready row of an earlier process.
  ASSERT_NO_FATAL_FAILURE(RuntimeExec(
      "UPDATE runtime_target_preparations SET status='unknown', reason_code='owner_restarted', "
      "owner_id='earlier-process' WHERE session_id='session-2'"));
  host::SubmitResult refused =
      host_->Submit(sync::Background(), "grok_build", "session-2",
                    TargetTurn("target-2", other->session.generation), false);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(Code(*refused.error), "target_preparation_uncertain 409");
  auto retired = Cancel(*other, "opencode");
  ASSERT_TRUE(retired) << retired.error().Message();
  EXPECT_EQ(Runtime("SELECT status || '|' || reason_code FROM runtime_target_preparations WHERE "
                    "session_id='session-2'"),
            "retired|user_cancelled\n");
}

INSTANTIATE_TEST_SUITE_P(Dialects, PreparedSwitchTest, service::CoreDialects(), sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, SwitchTest, service::CoreDialects(), sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, UnmappedSwitchTest, service::CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::harnessswitch
