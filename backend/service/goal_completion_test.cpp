// Goal completion through the Service, on both dialects: the completion checkpoint is put in by
// SQL with the state hash Python computes over the goal's stored revision, so that the whole
// handshake, the transition table and the blockers run as they do in production.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/checkpoint.h"
#include "service/checkpoint_testing.h"
#include "service/service_fixture.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {
namespace {

using checkpoint_testing::Draft;
using checkpoint_testing::ParseJSON;
using checkpoint_testing::PythonStateHash;
using checkpoint_testing::RecordText;
using checkpoint_testing::SatisfiedBy;

// This text and the next are used twice in Prepare: hashed as they stand, and decoded into the
// checkpoint record. Both uses must come from the same constant, or the stored hash would not
// describe the stored record.
constexpr std::string_view kProgress =
    R"({"fraction_complete":0.5,"milestones_completed":["all"],"summary":"done"})";
constexpr std::string_view kWorkingState =
    R"({"blockers":[],"focus":null,"next_actions":[],"state":{}})";

// Each test starts with an active goal "root" and its required subgoal "sub", both with one
// criterion c-1. Prepare brings a goal and its checkpoint to matching versions, Complete then asks
// for the completion; a write to the goal between the two makes the checkpoint stale.
class GoalCompletionTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before the service is used.
    if (IsSkipped() || HasFatalFailure()) return;
    draft_ = Draft("c-1", "tests pass");
    // Creating the root takes its stream from 0 to 1, so the subgoal, which shares that stream,
    // must expect 1.
    ASSERT_NO_FATAL_FAILURE(Create("root", std::nullopt, 0));
    ASSERT_NO_FATAL_FAILURE(Create("sub", "root", 1));
  }

  void Create(std::string id, std::optional<std::string> parent, int64_t stream) {
    core::CreateGoalCommand cmd;
    cmd.goal_id = std::move(id);
    cmd.parent_goal_id = std::move(parent);
    cmd.title = "Ship";
    cmd.description = "Ship it";
    cmd.status = "active";
    domain::CompletionCriterion c;
    c.criterion_id = "c-1";
    c.description = "tests";
    c.updated_at = kNow;
    cmd.criteria = {c};
    // Set for both goals; it matters for "sub", which thereby blocks the completion of "root".
    cmd.required_for_parent = true;
    cmd.expected_stream_version = stream;
    auto r = service().CreateGoal(core::CallContext{}, Meta(Key()), cmd);
    ASSERT_TRUE(r) << FaultText(r);
  }

  // A new key for each command, as a repeated one could be answered as a replay instead of being
  // run.
  std::string Key() { return "goal-completion-" + std::to_string(++keys_); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // caller gets a default goal and the test goes on, already marked as failed.
  domain::Goal Current(const std::string& id) {
    auto g = service().GetGoal(core::CallContext{}, Meta(""), core::GoalQuery{id});
    EXPECT_TRUE(g) << FaultText(g);
    return g.value_or(domain::Goal{});
  }

  // Replaces the goal's criteria (evidence captured now), then records a completion checkpoint
  // of the goal at its new versions carrying the drafts.
  void Prepare(const std::string& goal, std::vector<domain::CompletionCriterion> criteria,
               const std::vector<domain::CriterionEvidenceDraft>& drafts,
               const std::string& checkpoint) {
    domain::Goal g = Current(goal);
    core::UpdateGoalCommand update;
    update.goal_id = goal;
    update.criteria = std::move(criteria);
    update.expected_stream_version = g.stream_version;
    update.expected_goal_version = g.goal_version;
    auto r = service().UpdateGoal(core::CallContext{}, Meta(Key()), update);
    ASSERT_TRUE(r) << FaultText(r);
    const domain::Goal& now = r->value;
    // The hash is taken over the snapshot as stored for the version just written, not over the
    // goal returned by the update.
    const std::string snapshot =
        QueryText("SELECT snapshot FROM goal_revisions WHERE goal_id = '" + goal +
                  "' AND revision = " + std::to_string(now.goal_version));
    auto hashes =
        PythonStateHash(snapshot, {}, {}, std::string(kProgress), std::string(kWorkingState));
    // Stops here if no hash came back, so that a checkpoint without one is not inserted.
    ASSERT_FALSE(hashes.state.empty());
    domain::Checkpoint c;
    c.checkpoint_id = checkpoint;
    c.workspace_id = "ws-1";
    c.goal_id = goal;
    // The checkpoint is tied to the versions after the update; those read at the top of the
    // function are already out of date.
    c.goal_version = now.goal_version;
    c.stream_version = now.stream_version;
    c.created_at = clock_;
    c.progress = *domain::DecodeProgressSnapshot("progress", ParseJSON(kProgress));
    c.working_state = *domain::DecodeWorkingState("working_state", ParseJSON(kWorkingState));
    c.state_hash = hashes.state;
    canonical::Array evidence;
    for (const auto& d : drafts) evidence.push_back(*domain::Canonical(d));
    canonical::Object manifest{{"state_hash", canonical::Value(hashes.state)},
                               {"completed_subgoals", canonical::Value(canonical::Array{})},
                               {"completion_evidence", canonical::Value(std::move(evidence))}};
    // The root id is fixed because both goals belong to the tree of "root", including "root"
    // itself. The state hash stands in three places, the column, the payload and the manifest, all
    // from the same value.
    auto done =
        db_.With(platform::sync::Background())
            .Exec(
                Q("INSERT INTO checkpoints (id, workspace, root_goal_id, goal_id, session_id, "
                  "kind, "
                  "stream_version, state_hash, payload, retrieval_manifest, created_at) VALUES (?, "
                  "'ws-1', 'root', ?, 'session-1', 'completion', ?, ?, ?, ?, ?)"),
                {checkpoint, goal, now.stream_version, hashes.state,
                 sql::Param::JSON(RecordText(c)),
                 sql::Param::JSON(*canonical::Encode(canonical::Value(manifest))),
                 FormatRFC3339Micros(clock_)});
    ASSERT_TRUE(done) << done.error().Message();
  }

  errors::Result<core::Outcome<domain::Goal>> Complete(
      const std::string& goal, const std::string& checkpoint,
      const std::vector<domain::CriterionEvidenceDraft>& drafts) {
    // The versions are read just before the command, so a version conflict in a test comes from
    // the checkpoint and not from outdated numbers in the request.
    domain::Goal g = Current(goal);
    core::TransitionGoalCommand cmd;
    cmd.goal_id = goal;
    cmd.target_status = "completed";
    cmd.required_checkpoint_id = checkpoint;
    cmd.required_criterion_evidence = drafts;
    cmd.expected_stream_version = g.stream_version;
    cmd.expected_goal_version = g.goal_version;
    return service().TransitionGoal(core::CallContext{}, Meta(Key()), cmd);
  }

  // The blockers of a refused completion as "kind resource" texts.
  static std::vector<std::string> BlockerList(
      const errors::Result<core::Outcome<domain::Goal>>& r) {
    // Empty both for a success and for an error that is not a fault, so the tests compare the
    // fault text as well.
    std::vector<std::string> out;
    if (r) return out;
    const core::Fault* f = core::FindFault(r.error());
    if (f == nullptr) return out;
    for (const auto& b : f->blockers) out.push_back(b.kind + " " + b.resource_id);
    return out;
  }

  domain::CriterionEvidenceDraft draft_;
  int keys_ = 0;
};

// Follows one change through the tree: the subgoal blocks its parent, completes, and by doing so
// updates the parent's link and versions.
TEST_P(GoalCompletionTest, SubgoalCompletesAndItsParentStopsReportingIt) {
  // The parent is blocked by its required subgoal until the subgoal completes.
  ASSERT_NO_FATAL_FAILURE(Prepare("root", {SatisfiedBy(draft_, clock_)}, {draft_}, "cp-root"));
  auto blocked = Complete("root", "cp-root", {draft_});
  EXPECT_EQ(FaultText(blocked), "completion_blocked 409: Goal completion is blocked.");
  EXPECT_EQ(BlockerList(blocked), (std::vector<std::string>{"subgoal_incomplete sub"}));

  clock_ = clock_.AddMicros(3000000);
  ASSERT_NO_FATAL_FAILURE(Prepare("sub", {SatisfiedBy(draft_, clock_)}, {draft_}, "cp-sub"));
  auto done = Complete("sub", "cp-sub", {draft_});
  ASSERT_TRUE(done) << FaultText(done);
  EXPECT_EQ(done->value.status, "completed");
  // The clock was moved by three seconds, and the stored end time shows that moment.
  EXPECT_EQ(QueryText("SELECT status || ' ' || coalesce(terminal_at, '-') FROM goals WHERE id = "
                      "'sub'"),
            "completed 2024-05-01T10:00:03.000250Z");
  // Completed after 3000 ms of activity: 3000 whenever observed.
  clock_ = clock_.AddMicros(60000000);
  // A minute has passed since the completion; a goal still counting would report 63000 ms.
  auto timing = service().GetGoalActiveTime(core::CallContext{}, Meta(""), core::GoalQuery{"sub"});
  ASSERT_TRUE(timing) << FaultText(timing);
  EXPECT_TRUE(timing->known);
  EXPECT_EQ(timing->elapsed_active_ms, 3000);
  EXPECT_FALSE(timing->active_since_ms.has_value());
  // The root was not written directly: completing "sub" refreshed the copy of its status in the
  // root's snapshot.
  const domain::Goal root = Current("root");
  ASSERT_EQ(root.subgoals.size(), 1u);
  EXPECT_EQ(root.subgoals[0].status, "completed");

  // The root's checkpoint is stale now; a fresh one lets it complete.
  EXPECT_EQ(FaultText(Complete("root", "cp-root", {draft_})),
            "version_conflict 409: The stream or aggregate version has changed.");
  clock_ = clock_.AddMicros(1000);
  // Needs a new checkpoint id, as the row of "cp-root" is still in the table.
  ASSERT_NO_FATAL_FAILURE(Prepare("root", {SatisfiedBy(draft_, clock_)}, {draft_}, "cp-root-2"));
  auto root_done = Complete("root", "cp-root-2", {draft_});
  ASSERT_TRUE(root_done) << FaultText(root_done);
  EXPECT_EQ(root_done->value.status, "completed");
}

// Shows the order of refusals by setting up goals with more than one reason to be refused and
// checking which one is reported.
TEST_P(GoalCompletionTest, HandshakeComesBeforeTheTableAndBlockersAfterIt) {
  // An optional criterion still pending blocks, though the policy only looks at required ones.
  domain::CompletionCriterion optional;
  optional.criterion_id = "c-2";
  optional.description = "nice to have";
  optional.required = false;
  optional.updated_at = clock_;
  // Copied from the optional criterion, so it is not required either; being waived does not keep
  // it from being listed as a blocker.
  domain::CompletionCriterion waived = optional;
  waived.criterion_id = "c-3";
  waived.status = "waived";
  ASSERT_NO_FATAL_FAILURE(
      Prepare("sub", {SatisfiedBy(draft_, clock_), optional, waived}, {draft_}, "cp-sub"));
  auto blocked = Complete("sub", "cp-sub", {draft_});
  EXPECT_EQ(FaultText(blocked), "completion_blocked 409: Goal completion is blocked.");
  EXPECT_EQ(BlockerList(blocked),
            (std::vector<std::string>{"criterion_unsatisfied c-2", "criterion_unsatisfied c-3"}));

  // Other evidence than the checkpoint's.
  domain::CriterionEvidenceDraft other = Draft("c-1", "something else");
  // The pending criteria would still block this goal, but the evidence mismatch is what is
  // reported: the handshake is checked before the blockers. The refused attempt above left the
  // versions alone, so "cp-sub" still fits.
  EXPECT_EQ(FaultText(Complete("sub", "cp-sub", {other})),
            "completion_handshake_required 422: The supplied completion evidence does not match "
            "the exact required checkpoint; retry vantorel_complete with the original attempt_id "
            "and evidence.");

  // A paused goal with a valid handshake is refused by the table, not before.
  {
    domain::Goal g = Current("root");
    core::TransitionGoalCommand pause;
    pause.goal_id = "root";
    pause.target_status = "paused";
    pause.expected_stream_version = g.stream_version;
    pause.expected_goal_version = g.goal_version;
    ASSERT_TRUE(service().TransitionGoal(core::CallContext{}, Meta(Key()), pause));
  }
  // Must follow the pause, which changes the goal's versions and would leave an earlier checkpoint
  // stale.
  ASSERT_NO_FATAL_FAILURE(Prepare("root", {SatisfiedBy(draft_, clock_)}, {draft_}, "cp-root"));
  // The subgoal is still active and would block the root as well, yet the transition is refused
  // first.
  EXPECT_EQ(FaultText(Complete("root", "cp-root", {draft_})),
            "invalid_goal_transition 409: Goal cannot transition from \"paused\" to "
            "\"completed\".");
  // An unknown checkpoint is the verification's refusal, before the table.
  EXPECT_EQ(FaultText(Complete("root", "cp-none", {draft_})),
            "not_found 404: checkpoint \"cp-none\" was not found.");
  // Neither refused completion changed the subgoal's status.
  EXPECT_EQ(QueryText("SELECT status FROM goals WHERE id = 'sub'"), "active");
}

// Runs each test once for every dialect that CoreDialects gives, labelled by its name.
INSTANTIATE_TEST_SUITE_P(Dialects, GoalCompletionTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
