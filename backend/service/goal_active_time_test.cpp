// Goal active time from the lifecycle events of real command histories, on both dialects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/contract.h"
#include "service/service_fixture.h"

namespace darovidiz::service {
namespace {

// Histories are played through the real service commands with a clock the test moves by hand, so
// each expected figure follows from the steps' offsets alone.
class GoalActiveTimeTest : public CoreTest {
 protected:
  // One step of a goal's history: move the clock by advance_ms, then do the action.
  struct Step {
    int64_t advance_ms;
    std::string action;  // "create <status>", "move <status>", "update", "subgoal"
  };

  void SetUp() override {
    // The base set-up may skip or fail the test; the clock is then left alone.
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    clock_ = Instant{1714557600, 0};  // whole milliseconds keep the figures readable
  }

  core::CreateGoalCommand Command(std::string id, std::string status) {
    core::CreateGoalCommand cmd;
    cmd.goal_id = std::move(id);
    cmd.title = "Timed";
    cmd.description = "A goal whose activity is timed";
    cmd.status = std::move(status);
    domain::CompletionCriterion c;
    c.criterion_id = "c-1";
    c.description = "done";
    c.updated_at = clock_;
    cmd.criteria = {c};
    return cmd;
  }

  domain::Goal Current(const std::string& id) {
    // Callers need the present versions: every write after the creation must name the versions it
    // expects.
    auto g = service().GetGoal(core::CallContext{}, Meta(""), core::GoalQuery{id});
    EXPECT_TRUE(g) << FaultText(g);
    return g.value_or(domain::Goal{});
  }

  // The assertions in here end only this function, not the test. Callers therefore wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void Play(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      clock_ = clock_.AddMicros(s.advance_ms * 1000);
      // The counter runs on across the cases of a test, so no two commands played in it share a
      // key.
      const std::string key = "active-time-key-" + std::to_string(++keys_);
      const std::string verb = s.action.substr(0, s.action.find(' '));
      // For a word without a space, find gives npos and npos + 1 wraps to 0, so arg becomes the
      // whole action. "update" and "subgoal" do not use it.
      const std::string arg = s.action.substr(s.action.find(' ') + 1);
      if (verb == "create") {
        auto r = service().CreateGoal(core::CallContext{}, Meta(key), Command("goal", arg));
        ASSERT_TRUE(r) << FaultText(r);
        continue;
      }
      // Read again before each step, because a subgoal write moves the parent's goal version and
      // the stream version as well.
      const domain::Goal g = Current("goal");
      if (verb == "move") {
        core::TransitionGoalCommand cmd;
        cmd.goal_id = "goal";
        cmd.target_status = arg;
        cmd.expected_stream_version = g.stream_version;
        cmd.expected_goal_version = g.goal_version;
        auto r = service().TransitionGoal(core::CallContext{}, Meta(key), cmd);
        ASSERT_TRUE(r) << FaultText(r);
      } else if (verb == "update") {
        core::UpdateGoalCommand cmd;
        cmd.goal_id = "goal";
        cmd.description = "Changed at " + key;
        cmd.expected_stream_version = g.stream_version;
        cmd.expected_goal_version = g.goal_version;
        auto r = service().UpdateGoal(core::CallContext{}, Meta(key), cmd);
        ASSERT_TRUE(r) << FaultText(r);
      } else {
        // The key makes each subgoal's id distinct. It starts active, so its time would show in
        // the parent's figure if its events were counted.
        core::CreateGoalCommand cmd = Command("sub-" + key, "active");
        cmd.parent_goal_id = "goal";
        cmd.expected_stream_version = g.stream_version;
        auto r = service().CreateGoal(core::CallContext{}, Meta(key), cmd);
        ASSERT_TRUE(r) << FaultText(r);
      }
    }
  }

  errors::Result<core::GoalActiveTime> Read(std::string id = "goal") {
    return service().GetGoalActiveTime(core::CallContext{}, Meta(""), core::GoalQuery{id});
  }

  int keys_ = 0;
};

TEST_P(GoalActiveTimeTest, FiguresOfHistories) {
  const int64_t t0 = 1714557600000;  // the clock's start in Unix milliseconds
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t observe_after_ms;
    int64_t elapsed;
    std::optional<int64_t> since;  // offset from t0
  };
  // In the third case the goal is active from 0 to 5000 and from 8000 to 10000, hence 7000. In the
  // last it is blocked at 3000, active again at 5000 and observed at 5250, hence 3000 + 250, with
  // the updates and subgoals in between adding nothing.
  const std::vector<Case> cases = {
      {"created active, never moved", {{0, "create active"}}, 4321, 4321, 0},
      {"created draft", {{0, "create draft"}}, 9000, 0, std::nullopt},
      {"paused after 5000, resumed, observed 2000 later",
       {{0, "create active"}, {5000, "move paused"}, {3000, "move active"}},
       2000,
       7000,
       8000},
      {"abandoned after 3000 of activity",
       {{0, "create draft"}, {1000, "move active"}, {3000, "move abandoned"}},
       60000,
       3000,
       std::nullopt},
      {"updates and subgoal writes change nothing",
       {{0, "create active"},
        {1000, "update"},
        {1000, "subgoal"},
        {1000, "move blocked"},
        {500, "update"},
        {500, "subgoal"},
        {1000, "move active"}},
       250,
       3250,
       5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the id "goal", so the previous history has to go first. Rows that refer to
    // goals and sessions are removed before those tables are emptied.
    for (const char* table : {"continuity_events", "goal_memberships", "goal_revisions",
                              "idempotency_records", "session_rsi_policy_revisions"}) {
      MustExec(std::string("DELETE FROM ") + table);
    }
    // Cuts the link from sessions to goals, so that goals can be deleted while the sessions still
    // exist.
    MustExec("UPDATE sessions SET root_goal_id = NULL");
    // Subgoals go before the goals they name as parent.
    MustExec("DELETE FROM goals WHERE parent_goal_id IS NOT NULL");
    MustExec("DELETE FROM goals");
    MustExec("DELETE FROM sessions");
    // Back to t0, since the expected active_since_ms is an offset from it.
    clock_ = Instant{1714557600, 0};
    ASSERT_NO_FATAL_FAILURE(Play(c.steps));
    clock_ = clock_.AddMicros(c.observe_after_ms * 1000);
    auto r = Read();
    ASSERT_TRUE(r) << FaultText(r);
    const domain::Goal g = Current("goal");
    EXPECT_TRUE(r->known);
    EXPECT_EQ(r->goal_id, "goal");
    EXPECT_EQ(r->goal_version, g.goal_version);
    EXPECT_EQ(r->stream_version, g.stream_version);
    EXPECT_EQ(r->elapsed_active_ms, c.elapsed);
    // An absolute time, not a duration: the resumed case expects t0 + 8000. A goal that is not
    // active must report none.
    EXPECT_EQ(r->active_since_ms,
              c.since ? std::optional<int64_t>(t0 + *c.since) : std::optional<int64_t>());
    EXPECT_EQ(r->observed_at_ms, clock_.UnixMillis());
    EXPECT_EQ(r->provenance, "core_goal_lifecycle");
  }
}

// Each case damages a sound history directly in the tables and expects a successful answer whose
// figures are absent.
TEST_P(GoalActiveTimeTest, InconsistentHistoriesAreUnknown) {
  struct Case {
    const char* name;
    std::string breakage;  // SQL run after the history
  };
  // The cases stop at different checks: the first two at the revision comparison, the third at the
  // end of the interval walk (the row says 9 s after the start, the pause came at 2 s), the fourth
  // before any event is read, and the last at the sequence check.
  const std::vector<Case> cases = {
      // The projection still points at revision 3, which loads; revision 2 alone is gone.
      {"missing revision row",
       "DELETE FROM goal_revisions WHERE goal_id = 'goal' AND revision = 2"},
      {"status changed without its event",
       "DELETE FROM continuity_events WHERE event_type = 'goal.transitioned'"},
      {"row's status_changed_at elsewhere",
       "UPDATE goals SET status_changed_at = '2024-05-01T10:00:09.000000Z' WHERE id = 'goal'"},
      {"unreadable status_changed_at",
       "UPDATE goals SET status_changed_at = 'soon' WHERE id = 'goal'"},
      {"event beyond the stream's version",
       "UPDATE goals SET stream_version = 1 WHERE id = 'goal'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"continuity_events", "goal_memberships", "goal_revisions",
                              "idempotency_records", "session_rsi_policy_revisions"}) {
      MustExec(std::string("DELETE FROM ") + table);
    }
    MustExec("UPDATE sessions SET root_goal_id = NULL");
    MustExec("DELETE FROM goals");
    MustExec("DELETE FROM sessions");
    clock_ = Instant{1714557600, 0};
    // Gives three revisions: active at 0, paused at 2000 and an update at 3000 that keeps the
    // status. Revision 2 is thus the one that needs a transition event.
    ASSERT_NO_FATAL_FAILURE(Play({{0, "create active"}, {2000, "move paused"}, {1000, "update"}}));
    MustExec(c.breakage);
    clock_ = clock_.AddMicros(1000000);
    auto r = Read();
    // Unknown is an answer, not a failure, so the call itself must succeed.
    ASSERT_TRUE(r) << FaultText(r);
    EXPECT_FALSE(r->known);
    EXPECT_FALSE(r->elapsed_active_ms.has_value());
    EXPECT_FALSE(r->active_since_ms.has_value());
    EXPECT_EQ(r->goal_id, "goal");
    // Lower bounds only, because one case sets the row's stream version back to 1.
    EXPECT_GE(r->goal_version, 2);
    EXPECT_GE(r->stream_version, 1);
    EXPECT_EQ(r->observed_at_ms, clock_.UnixMillis());
    EXPECT_EQ(r->provenance, "core_goal_lifecycle");
  }
}

TEST_P(GoalActiveTimeTest, LifecycleEventsOfOtherGoalsArePassedOver) {
  // The parent stays active throughout; only its subgoal changes status below.
  ASSERT_NO_FATAL_FAILURE(Play({{0, "create active"}, {1000, "subgoal"}}));
  // Move the subgoal twice: its events sit in the same stream.
  for (const char* target : {"paused", "active"}) {
    clock_ = clock_.AddMicros(1000000);
    core::GoalListQuery children;
    children.parent_goal_id = "goal";
    // Listed anew on each turn, as the first move changes the versions the second must name. It
    // also yields the subgoal's id, which Play built from its key.
    auto subs = service().ListGoals(core::CallContext{}, Meta(""), children);
    ASSERT_TRUE(subs && subs->size() == 1u);
    core::TransitionGoalCommand cmd;
    cmd.goal_id = (*subs)[0].goal_id;
    cmd.target_status = target;
    cmd.expected_stream_version = (*subs)[0].stream_version;
    cmd.expected_goal_version = (*subs)[0].goal_version;
    ASSERT_TRUE(service().TransitionGoal(core::CallContext{},
                                         Meta("active-time-key-" + std::string(target)), cmd));
  }
  clock_ = clock_.AddMicros(500000);
  auto r = Read();
  ASSERT_TRUE(r) << FaultText(r);
  EXPECT_TRUE(r->known);
  // Active from 0 to the observation at 3500. Had the subgoal's pause from 2000 to 3000 been
  // counted, the figure would be 2500.
  EXPECT_EQ(r->elapsed_active_ms, 3500);
}

TEST_P(GoalActiveTimeTest, ClockBeforeTheEpochIsAnIntegrityError) {
  ASSERT_NO_FATAL_FAILURE(Play({{0, "create active"}}));
  // Ten seconds before the epoch, which gives -10000 ms and falls below the public range.
  clock_ = Instant{-10, 0};
  EXPECT_EQ(FaultText(Read()),
            "integrity_error 422: goal timing observation is outside the public integer range");
  // With the same clock a missing goal is still "not_found", because the goal is loaded before the
  // time is read.
  EXPECT_EQ(FaultText(Read("nope")), "not_found 404: goal \"nope\" was not found.");
}

// Runs every test above once for each dialect that CoreDialects yields.
INSTANTIATE_TEST_SUITE_P(Dialects, GoalActiveTimeTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
