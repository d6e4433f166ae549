// Goal transitions through the Service, on both dialects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "service/goal.h"
#include "service/goal_testing.h"
#include "service/service_fixture.h"

namespace darovidiz::service {
namespace {

namespace oracle = platform::oracle;

// Runs goal transitions through the service against a stored root goal and its subgoal, checking
// both the returned result and what the database holds. SetUp creates the two goals, which leaves
// the stream at version 2, and each test then builds a command with Move, sends it with Transition
// and reads the row back with Row. Move copies the versions current at that moment, so a command
// has to be built after any earlier transition it follows. A second fixture further down seeds
// goals directly and lists what blocks their completion.
class GoalTransitionTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before service() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    core::CreateGoalCommand root = Command("root");
    ASSERT_TRUE(service().CreateGoal(core::CallContext{}, Meta("idem-key-c1"), root));
    core::CreateGoalCommand sub = Command("sub");
    sub.parent_goal_id = "root";
    // Creating the root put the shared stream at version 1, and the subgoal is appended to that
    // same stream. Afterwards the stream and the root goal both stand at version 2, while the
    // subgoal itself is at version 1.
    sub.expected_stream_version = 1;
    ASSERT_TRUE(service().CreateGoal(core::CallContext{}, Meta("idem-key-c2"), sub));
  }

  static core::CreateGoalCommand Command(std::string id) {
    core::CreateGoalCommand cmd;
    cmd.goal_id = std::move(id);
    cmd.title = "Ship";
    cmd.description = "Ship it";
    cmd.status = "active";
    domain::CompletionCriterion c;
    c.criterion_id = "c-1";
    c.description = "green";
    c.updated_at = kNow;
    cmd.criteria = {c};
    cmd.required_for_parent = true;
    return cmd;
  }

  // The goal's versions as they stand.
  core::TransitionGoalCommand Move(std::string id, std::string target) {
    core::TransitionGoalCommand cmd;
    cmd.goal_id = id;
    cmd.target_status = std::move(target);
    auto g = service().GetGoal(core::CallContext{}, Meta(""), core::GoalQuery{id});
    // A fatal ASSERT can't be used in a function that returns a value. If the read fails, the test
    // is marked failed and the command goes out with its default versions.
    EXPECT_TRUE(g) << FaultText(g);
    if (g) {
      cmd.expected_stream_version = g->stream_version;
      cmd.expected_goal_version = g->goal_version;
    }
    return cmd;
  }

  // The refusal cases share the default key though their commands differ. Tests that expect a
  // transition to succeed pass a key of their own, because sending a command again under its key
  // is how a replay is requested.
  errors::Result<core::Outcome<domain::Goal>> Transition(const core::TransitionGoalCommand& cmd,
                                                         std::string key = "idem-key-t") {
    return service().TransitionGoal(core::CallContext{}, Meta(std::move(key)), cmd);
  }

  std::string Row(std::string_view id) {
    // In SQL, concatenating a null makes the whole string null, so the two nullable terminal
    // columns are shown as '-'. A live goal then reads like "active - - <time>".
    return QueryText(
        "SELECT status || ' ' || coalesce(terminal_at, '-') || ' ' || "
        "coalesce(terminal_reason, '-') || ' ' || status_changed_at FROM goals "
        "WHERE id = '" +
        std::string(id) + "'");
  }
};

TEST_P(GoalTransitionTest, RefusalsBeforeAndInsideTheCommand) {
  domain::CriterionEvidenceDraft draft;
  draft.criterion_id = "c-1";
  draft.summary = "green";
  struct Case {
    const char* name;
    // Applied after Move has filled in the current versions, so a case can overwrite just the
    // field it wants to be wrong.
    std::function<void(core::TransitionGoalCommand&)> change;
    std::string target;
    std::string want;
  };
  // Each case starts from the active root at goal version 2 and stream version 2. That holds for
  // the whole loop only because every case is refused, and it is why a version of 1 counts as
  // stale.
  const std::vector<Case> cases = {
      {"repeated evidence criterion",
       [&](auto& c) {
         c.required_criterion_evidence = {draft, draft};
       },
       "completed",
       "domain_validation_failed 422: completion evidence criterion_id values must be unique"},
      {"anchors on a pause", [](auto& c) { c.required_checkpoint_id = "cp-1"; }, "paused",
       "domain_validation_failed 422: completion checkpoint and evidence anchors can only be used "
       "for goal completion"},
      {"evidence on an abandon", [&](auto& c) { c.required_criterion_evidence = {draft}; },
       "abandoned",
       "domain_validation_failed 422: completion checkpoint and evidence anchors can only be used "
       "for goal completion"},
      {"completion without evidence, before the version check",
       [](auto& c) {
         c.required_checkpoint_id = "cp-1";
         // This command has two faults: no evidence, and version 99 where the goal is at 2.
         // Expecting the handshake fault pins the order of the checks, since a version check made
         // first would give version_conflict.
         c.expected_goal_version = 99;
       },
       "completed",
       "completion_handshake_required 422: Goal completion requires explicit current criterion "
       "evidence and its exact verified completion checkpoint; use vantorel_complete."},
      {"completion without checkpoint", [&](auto& c) { c.required_criterion_evidence = {draft}; },
       "completed",
       "completion_handshake_required 422: Goal completion requires explicit current criterion "
       "evidence and its exact verified completion checkpoint; use vantorel_complete."},
      {"stale goal version", [](auto& c) { c.expected_goal_version = 1; }, "paused",
       "version_conflict 409: The stream or aggregate version has changed."},
      {"stale stream version", [](auto& c) { c.expected_stream_version = 1; }, "paused",
       "version_conflict 409: The stream or aggregate version has changed."},
      {"active to draft", [](auto&) {}, "draft",
       "invalid_goal_transition 409: Goal cannot transition from \"active\" to \"draft\"."},
      {"to itself", [](auto&) {}, "active",
       "invalid_goal_transition 409: Goal cannot transition from \"active\" to \"active\"."},
      {"unknown status", [](auto&) {}, "done",
       "invalid_goal_transition 409: Goal cannot transition from \"active\" to \"done\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::TransitionGoalCommand cmd = Move("root", c.target);
    c.change(cmd);
    auto r = Transition(cmd);
    EXPECT_EQ(FaultText(r), c.want);
    // An unexpected success has no error to inspect, and the mismatch was already recorded by the
    // comparison above.
    if (r) continue;
    const core::Fault* f = core::FindFault(r.error());
    ASSERT_NE(f, nullptr);
    if (f->code == "completion_handshake_required") {
      EXPECT_EQ(canonical::Encode(canonical::Value(f->metadata)).value_or(""),
                R"({"required_fields":["required_checkpoint_id","required_criterion_evidence"],)"
                R"("required_operation":"vantorel_complete"})");
    }
    if (f->code == "invalid_goal_transition" && c.target == "draft") {
      EXPECT_EQ(canonical::Encode(canonical::Value(f->metadata)).value_or(""),
                R"({"current_status":"active","target_status":"draft"})");
    }
    // The name is a C string, so it is wrapped in std::string to compare the text and not the
    // pointers.
    if (std::string(c.name) == "stale goal version") {
      EXPECT_EQ(f->current_versions,
                (domain::VersionMap{{"goal_version", 2}, {"stream_version", 2}}));
    }
  }
  // The two events are the creations from SetUp, so no refusal appended anything. The row also
  // keeps its original status_changed_at.
  EXPECT_EQ(Count("continuity_events"), 2);
  EXPECT_EQ(Row("root"), "active - - 2024-05-01T10:00:00.000250Z");
}

TEST_P(GoalTransitionTest, ReasonsAndTerminalStamps) {
  // One second forward, so that the stamp of the pause (10:00:01.000250) can be told from the
  // creation time (10:00:00.000250).
  clock_ = clock_.AddMicros(1000000);
  core::TransitionGoalCommand pause = Move("root", "paused");
  pause.reason = "waiting for review";
  auto paused = Transition(pause, "idem-key-t1");
  ASSERT_TRUE(paused) << FaultText(paused);
  EXPECT_EQ(paused->http_status, 200);
  EXPECT_EQ(paused->stream_version, 3);
  EXPECT_EQ(paused->value.status, "paused");
  EXPECT_EQ(paused->value.goal_version, 3);
  EXPECT_EQ(paused->value.updated_at, clock_);
  // The reason given for a pause doesn't reach terminal_reason, as paused isn't a terminal status.
  // It is kept in the event payload, which is checked next.
  EXPECT_EQ(Row("root"), "paused - - 2024-05-01T10:00:01.000250Z");
  // Sequences 1 and 2 are the creations, so the pause is event 3.
  const std::string payload = QueryText("SELECT payload FROM continuity_events WHERE sequence = 3");
  // The stored JSON is parsed by Python, independently of the C++ codec. Listing the sorted
  // payload keys also catches a field that was added or lost.
  auto seen = oracle::RunPython(
      "import json,sys\n"
      "e=json.loads(sys.argv[1])['event']\n"
      "print(e['event_type'], e['payload']['reason'], e['payload']['goal']['status'], "
      "e['payload']['goal']['updated_at'], sorted(e['payload']))\n",
      {payload});
  EXPECT_EQ(seen.value_or(""),
            "goal.transitioned waiting for review paused 2024-05-01T10:00:01.000250Z "
            "['goal', 'reason']\n");

  clock_ = clock_.AddMicros(1000000);
  core::TransitionGoalCommand abandon = Move("root", "abandoned");
  abandon.reason = "superseded";
  ASSERT_TRUE(Transition(abandon, "idem-key-t2"));
  EXPECT_EQ(Row("root"),
            "abandoned 2024-05-01T10:00:02.000250Z superseded 2024-05-01T10:00:02.000250Z");

  // A terminal goal moves nowhere and refuses updates.
  EXPECT_EQ(FaultText(Transition(Move("root", "active"), "idem-key-t3")),
            "invalid_goal_transition 409: Goal cannot transition from \"abandoned\" to "
            "\"active\".");
  core::UpdateGoalCommand update;
  update.goal_id = "root";
  update.title = "again";
  // The pause and the abandon took both versions from 2 to 4, and the refused move to active added
  // nothing. With current versions given, the refusal can only come from the goal being terminal.
  update.expected_stream_version = 4;
  update.expected_goal_version = 4;
  EXPECT_EQ(FaultText(service().UpdateGoal(core::CallContext{}, Meta("idem-key-u"), update)),
            "domain_validation_failed 422: terminal goals are immutable");

  // A terminal move without a reason stamps terminal_at only.
  ASSERT_TRUE(Transition(Move("sub", "abandoned"), "idem-key-t4"));
  // The clock hasn't moved since the root was abandoned, hence the same time. The subgoal could
  // still be moved although its parent is already terminal.
  EXPECT_EQ(Row("sub"), "abandoned 2024-05-01T10:00:02.000250Z - 2024-05-01T10:00:02.000250Z");
}

TEST_P(GoalTransitionTest, ParentLinkCarriesTheNewStatusAndReplayReauthorizes) {
  // Kept in a variable because the same command, with its original versions, is sent again below
  // as the replay.
  core::TransitionGoalCommand pause = Move("sub", "paused");
  auto first = Transition(pause, "idem-key-t1");
  ASSERT_TRUE(first) << FaultText(first);
  auto root = service().GetGoal(core::CallContext{}, Meta(""), core::GoalQuery{"root"});
  ASSERT_TRUE(root);
  ASSERT_EQ(root->subgoals.size(), 1u);
  EXPECT_EQ(root->subgoals[0].status, "paused");
  EXPECT_EQ(root->subgoals[0].goal_version, 2);
  EXPECT_EQ(root->subgoals[0].stream_version, 3);
  // Pausing the subgoal also raised the parent's version from 2 to 3, so a root command built
  // before it would now be stale.
  EXPECT_EQ(root->goal_version, 3);

  // Puts the live subgoal back to active. The replay must still answer "paused", which shows that
  // it returns the recorded outcome and not the present state.
  ASSERT_TRUE(Transition(Move("sub", "active"), "idem-key-t2"));
  auto again = Transition(pause, "idem-key-t1");
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->http_status, 200);
  EXPECT_EQ(again->value.status, "paused");
  EXPECT_EQ(again->canonical_json, first->canonical_json);
  // Two creations and two transitions; the replay appended no event.
  EXPECT_EQ(Count("continuity_events"), 4);

  // The replay is judged on the session's current binding.
  MustExec("UPDATE sessions SET root_goal_id = NULL WHERE id = 'session-1'");
  // The same key and command replayed successfully a moment ago, so a stored outcome doesn't
  // bypass the authorization check.
  EXPECT_EQ(FaultText(Transition(pause, "idem-key-t1")),
            "authorization_denied 403: session is not bound to this goal stream");
}

INSTANTIATE_TEST_SUITE_P(Dialects, GoalTransitionTest, CoreDialects(), sql::DialectLabel);

class CompletionBlockerTest : public CoreTest {
 protected:
  static domain::CompletionCriterion Criterion(std::string id, bool required, std::string status,
                                               bool evidence, bool evidence_required = true) {
    domain::CompletionCriterion c;
    c.criterion_id = std::move(id);
    c.description = "criterion";
    c.required = required;
    c.evidence_required = evidence_required;
    c.status = std::move(status);
    c.updated_at = goal_testing::kCreated;
    // The evidence is set independently of the status, so a criterion can be satisfied with none
    // or waived with some.
    if (evidence) {
      domain::Evidence e;
      e.evidence_id = "e-" + c.criterion_id;
      e.kind = "observation";
      e.summary = "seen";
      e.captured_at = goal_testing::kCreated;
      c.evidence = {e};
    }
    return c;
  }

  // The blockers of a seeded goal as "kind resource: detail" lines.
  std::vector<std::string> Blockers(const domain::Goal& goal) {
    // The goal is written straight to the database and not through commands, so a test can choose
    // any mix of statuses and evidence.
    goal_testing::GoalSeeder seed{db_};
    EXPECT_NO_FATAL_FAILURE(seed.Goal(goal, std::nullopt, 1, std::nullopt));
    std::vector<std::string> out;
    auto ran = InRead([&](store::Tx& tx) -> errors::Status {
      LoadedGoal loaded = DZ_TRY(LoadGoal(core::CallContext{}, tx, "ws-1", goal.goal_id));
      auto blockers = DZ_TRY(CompletionBlockers(core::CallContext{}, tx, Meta(""), loaded));
      for (const auto& b : blockers) out.push_back(b.kind + " " + b.resource_id + ": " + b.detail);
      return {};
    });
    // If loading or checking fails, the list stays empty, which would look just like a goal with
    // no blockers. This expectation tells the two apart.
    EXPECT_TRUE(ran) << ran.error().Message();
    return out;
  }
};

// Blockers come in two passes: required criteria and required subgoals first, then every criterion
// whatever its flags. c-3 fails both passes but is listed once, from the first. c-2 lacks both
// satisfaction and evidence, and only the status is reported. c-5 is blocked for evidence although
// its own flag doesn't require any.
TEST_P(CompletionBlockerTest, PolicyFirstThenEveryCriterionOnce) {
  domain::Goal g = goal_testing::SampleGoal("g-1");
  g.criteria = {
      Criterion("c-1", true, "satisfied", true),
      Criterion("c-2", false, "pending", false),
      Criterion("c-3", true, "waived", false),
      Criterion("c-4", false, "satisfied", false),
      Criterion("c-5", true, "satisfied", false, /*evidence_required=*/false),
      Criterion("c-6", false, "waived", true),
  };
  // The required flag is left at its default, which the expected blocker for "sub" relies on being
  // true. The two copies below each change one thing that lifts the block: being optional, or
  // being completed.
  domain::SubgoalLink link;
  link.goal_id = "sub";
  link.status = "active";
  link.goal_version = 1;
  domain::SubgoalLink optional = link;
  optional.goal_id = "optional-sub";
  optional.required = false;
  domain::SubgoalLink done = link;
  done.goal_id = "done-sub";
  done.status = "completed";
  g.subgoals = {link, optional, done};
  EXPECT_EQ(Blockers(g),
            (std::vector<std::string>{
                "criterion_unsatisfied c-3: required criterion is not satisfied",
                "subgoal_incomplete sub: required subgoal is not completed",
                "criterion_unsatisfied c-2: every completion criterion must be explicitly "
                "satisfied at the required checkpoint",
                "evidence_missing c-4: every completion criterion must have explicit current "
                "evidence at the required checkpoint",
                "evidence_missing c-5: every completion criterion must have explicit current "
                "evidence at the required checkpoint",
                "criterion_unsatisfied c-6: every completion criterion must be explicitly "
                "satisfied at the required checkpoint",
            }));

  // The counterpart case: one required criterion, satisfied and with evidence, passes both passes
  // and leaves nothing to report.
  domain::Goal clear = goal_testing::SampleGoal("g-2");
  clear.criteria = {Criterion("c-1", true, "satisfied", true)};
  EXPECT_TRUE(Blockers(clear).empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, CompletionBlockerTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
