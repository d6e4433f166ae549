// The agent session over a real Core database, on SQLite and on PostgreSQL: the rows, events,
// checkpoints and receipts each call leaves, and what a repeated call does.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agentsession/session.h"
#include "core/fault.h"
#include "core/operations.h"
#include "service/service_fixture.h"

namespace darovidiz::agentsession {
namespace {

namespace sql = platform::sql;

// An error that carries no Fault comes back as "plain: " and its message, so a comparison with an
// expected code fails with readable text instead of reading through a null pointer.
std::string CodeOf(const errors::Error& err) {
  const core::Fault* f = core::FindFault(err);
  return f == nullptr ? "plain: " + err.Message() : f->code;
}

// Binds one session, "session-1" of agent-actor in ws-1, to the Core service that the base fixture
// sets up. The tests call the session, then read the tables directly to see what each call left.
// Time moves only when a test changes clock_, mostly through Tick, so times can be compared
// exactly.
class CoreRunTest : public service::CoreTest {
 protected:
  void SetUp() override {
    service::CoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it is
    // checked here before service_ is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    domain::WorkspaceContext ws;
    ws.workspace_id = "ws-1";
    domain::ActorContext actor;
    actor.actor_id = "agent-actor";
    actor.kind = "agent";
    actor.agent_id = "agent-actor";
    auto session = Session::New(&*service_, ws, actor, "session-1", &clock_source_);
    ASSERT_TRUE(session) << session.error().Message();
    session_.emplace(std::move(*session));
  }

  void TearDown() override {
    // The session was given pointers to service_ and clock_source_, so it is destroyed before the
    // base class teardown runs.
    session_.reset();
    service::CoreTest::TearDown();
  }

  // Derives a key from the session's own binding, which lets a test predict the ids and records of
  // a call. The extra text has to match what the session hashes byte for byte. A failed derivation
  // is reported and gives an empty string, since ASSERT cannot be used in a function that returns
  // a value.
  std::string K(std::string_view op, std::string_view goal, std::string_view extra) {
    auto k = Key(session_->binding(), op, goal, extra);
    EXPECT_TRUE(k);
    return k.value_or("");
  }

  // Gives the first column of each row as text, in the order the statement yields. After a failed
  // query or step it returns what was read so far, with the failure already recorded.
  std::vector<std::string> Column(std::string_view statement) {
    std::vector<std::string> out;
    auto rows = db_.With(platform::sync::Background()).Query(statement);
    EXPECT_TRUE(rows) << statement;
    if (!rows) return out;
    while (true) {
      auto more = rows->Next();
      EXPECT_TRUE(more);
      // An error and the end of the rows both stop the loop; only the error trips the expectation
      // above.
      if (!more || !*more) break;
      auto text = rows->Text(0);
      EXPECT_TRUE(text);
      out.push_back(text.value_or(""));
    }
    return out;
  }

  std::vector<std::string> Events() {
    return Column("SELECT event_type FROM continuity_events ORDER BY sequence");
  }
  // The statement has no ORDER BY, so the order of the keys is unspecified and a caller has to
  // sort before comparing.
  std::vector<std::string> Keys() {
    return Column("SELECT idempotency_key FROM idempotency_records");
  }

  // The inputs are fixed, so a second call within a test derives the same key and counts as a
  // repeat of the first. On failure a default goal is returned, because the expectation does not
  // end the test.
  domain::Goal Start() {
    auto goal = session_->StartGoal(ctx_, "Ship it", "Ship the release", {"Tests pass", "Docs"}, {},
                                    {"release"}, "");
    EXPECT_TRUE(goal) << goal.error().Message();
    return goal.value_or(domain::Goal{});
  }

  // Moves the clock a second on, so that every command gets a time of its own.
  void Tick() { clock_ = clock_.AddNanos(platform::time::kNanosPerSecond); }

  // Empty until SetUp succeeds, since a Session comes from New, which can fail.
  std::optional<Session> session_;
  core::CallContext ctx_;
};

// Takes one goal from start to completion and repeats each writing call after the clock has moved,
// to show that a repeat returns the stored result and adds no row, event or key.
TEST_P(CoreRunTest, StartRememberCompleteLeavesRowsEventsAndCheckpoint) {
  const domain::Goal goal = Start();
  // The goal id is empty because no goal exists yet when the key is made. The zero byte between
  // title and description keeps pairs such as "ab", "c" and "a", "bc" from giving the same key.
  const std::string start_key =
      K("start-goal", "", std::string("Ship it") + '\0' + "Ship the release");
  EXPECT_EQ(goal.goal_id, Entity(start_key, "goal"));
  EXPECT_EQ(goal.status, "active");
  ASSERT_EQ(goal.criteria.size(), 2u);
  // Criterion labels count from zero, so the second criterion is "criterion:1".
  EXPECT_EQ(goal.criteria[1].criterion_id, Entity(start_key, "criterion:1"));
  // The Core stamps the criteria with the creation time, not the derived instant.
  EXPECT_EQ(goal.criteria[0].updated_at, clock_);
  Tick();
  // A repeated start (a lost answer) replays: the same goal, nothing written twice.
  const domain::Goal again = Start();
  // The clock has moved since the first start, so full equality also shows that the times are the
  // stored ones.
  EXPECT_EQ(again, goal);
  EXPECT_EQ(Count("goals"), 1);
  Tick();

  auto note = session_->Remember(ctx_, goal.goal_id, "Use the staging database", "", "");
  ASSERT_TRUE(note) << note.error().Message();
  const std::string remember_key = K("remember", goal.goal_id, "Use the staging database");
  EXPECT_EQ(note->record.memory_id, Entity(remember_key, "memory"));
  EXPECT_EQ(note->record.owner_agent_id, std::optional<std::string>("agent-actor"));
  // The call passed an empty visibility, and the record shows what that stands for: private to the
  // bound agent, which is also set as the owner.
  EXPECT_EQ(note->record.visibility, "agent_private");
  Tick();
  // The same note again after the stream moved gives the stored note, not a refusal.
  auto repeat = session_->Remember(ctx_, goal.goal_id, "Use the staging database", "", "");
  ASSERT_TRUE(repeat) << repeat.error().Message();
  EXPECT_EQ(repeat->record.memory_id, note->record.memory_id);
  // The clock is two ticks further on here, so equal times mean the record was not stamped again.
  EXPECT_EQ(repeat->record.temporal, note->record.temporal);
  EXPECT_EQ(Count("memories"), 1);
  Tick();

  domain::CriterionEvidenceDraft tests, docs;
  tests.criterion_id = goal.criteria[0].criterion_id;
  tests.summary = "CI is green";
  docs.criterion_id = goal.criteria[1].criterion_id;
  docs.summary = "README updated";
  // The attempt name goes into the keys of both the checkpoint and the finishing transition, so
  // sending the same request again reuses both.
  const CompleteRequest req{goal.goal_id, "attempt-1", "Released", {tests, docs}, "done"};
  auto done = session_->Complete(ctx_, req);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->goal_summary.goal.status, "completed");
  EXPECT_EQ(done->checkpoint.progress.fraction_complete, 1.0);
  EXPECT_EQ(Count("checkpoints"), 1);
  Tick();
  // Repeating the completion finds the checkpoint and replays the transition.
  auto done_again = session_->Complete(ctx_, req);
  ASSERT_TRUE(done_again) << done_again.error().Message();
  EXPECT_EQ(done_again->checkpoint.checkpoint_id, done->checkpoint.checkpoint_id);
  EXPECT_EQ(done_again->goal_summary.goal, done->goal_summary.goal);
  EXPECT_EQ(Count("checkpoints"), 1);

  // Start, remember and complete each ran twice, yet each event appears once. The order also fixes
  // that the checkpoint is written before the goal is transitioned.
  EXPECT_EQ(Events(), (std::vector<std::string>{"goal.created", "memory.written",
                                                "checkpoint.created", "goal.transitioned"}));
  // The checkpoint and the transition share one clock reading: compare the keys as a set.
  std::vector<std::string> want{start_key, remember_key,
                                K("completion-checkpoint", goal.goal_id, "attempt-1"),
                                K("completion-finish", goal.goal_id, "attempt-1")};
  std::vector<std::string> keys = Keys();
  std::sort(want.begin(), want.end());
  std::sort(keys.begin(), keys.end());
  // Comparing the whole list, not just looking for each key, also shows that no call stored a
  // record under some other key.
  EXPECT_EQ(keys, want);

  // Finish alone is refused with a code that points to the completion handshake, and the event
  // count stays at four, so the refusal wrote nothing.
  auto finish = session_->Finish(ctx_, goal.goal_id);
  ASSERT_FALSE(finish);
  EXPECT_EQ(CodeOf(finish.error()), "completion_handshake_required");
  EXPECT_EQ(Events().size(), 4u);
}

// Follows a goal through drift checks, a pause and a continue before completing it. The record
// counts along the way tell a replayed check from a new one.
TEST_P(CoreRunTest, StartRememberOnTrackPauseContinueComplete) {
  const domain::Goal goal = Start();
  // Kept so that an action can later be dated to the goal's creation, before either note was
  // written.
  const Instant started = clock_;
  Tick();
  ASSERT_TRUE(session_->Remember(ctx_, goal.goal_id, "note", "", "shared"));
  Tick();

  domain::ActionIntent intent;
  intent.action_id = "act-1";
  intent.action_type = "edit";
  intent.requested_by = "agent-actor";
  // Dated after the first note, so nothing in the goal's stream is newer than the action and the
  // first check allows it.
  intent.requested_at = clock_;
  auto track = session_->AmIOnTrack(ctx_, goal.goal_id, intent);
  ASSERT_TRUE(track) << track.error().Message();
  EXPECT_TRUE(track->checked);
  ASSERT_TRUE(track->receipt);
  EXPECT_EQ(track->receipt->result.outcome, "allow");
  const std::string on_track = K("on-track", goal.goal_id, "act-1");
  EXPECT_EQ(Column("SELECT operation FROM idempotency_records WHERE idempotency_key = '" +
                   on_track + "'"),
            std::vector<std::string>{"DriftCheckResponse"});
  Tick();
  // A repeat after a lost answer, the stream unchanged, is replayed under the same key.
  auto replayed = session_->AmIOnTrack(ctx_, goal.goal_id, intent);
  ASSERT_TRUE(replayed) << replayed.error().Message();
  // The three records are the start, the first note and the first check; the replayed check added
  // none.
  EXPECT_EQ(Count("idempotency_records"), 3);
  // Once the stream has moved, the same action is checked anew instead of refused with 409.
  ASSERT_TRUE(session_->Remember(ctx_, goal.goal_id, "second note", "", "shared"));
  Tick();
  auto moved = session_->AmIOnTrack(ctx_, goal.goal_id, intent);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_TRUE(moved->checked);
  // The second note and the new check bring the count from three to five, so the new check was
  // stored under a key different from the first one.
  EXPECT_EQ(Count("idempotency_records"), 5);
  // The action was planned before the goal last changed: the new check warns, with one open
  // drift event and its event; so does an action planned at the start.
  ASSERT_EQ(moved->receipt->drift_events.size(), 1u);
  EXPECT_EQ(moved->receipt->result.outcome, "warn");
  EXPECT_EQ(moved->receipt->signals,
            std::vector<std::string>{"action predates the current goal revision"});
  domain::ActionIntent stale = intent;
  // A new action id gives this check a key of its own, apart from both checks of act-1.
  stale.action_id = "act-old";
  stale.requested_at = started;
  auto warned = session_->AmIOnTrack(ctx_, goal.goal_id, stale);
  ASSERT_TRUE(warned) << warned.error().Message();
  ASSERT_EQ(warned->receipt->drift_events.size(), 1u);
  EXPECT_EQ(warned->receipt->result.outcome, "warn");
  // One drift event comes from the recheck of act-1 and one from act-old; the allowed check left
  // none.
  EXPECT_EQ(Count("drift_events"), 2);
  Tick();
  // Open drift keeps the goal from completing; both are resolved through the Core.
  core::CommandMeta meta;
  // These commands go straight to the Core, so the test fills in the identity from the session's
  // binding and supplies the idempotency keys itself.
  meta.workspace = session_->binding().workspace;
  meta.actor = session_->binding().actor;
  meta.session_id = session_->binding().session_id;
  int resolutions = 0;
  for (const auto* track : {&*moved, &*warned}) {
    core::CommandMeta read = meta;
    // The goal is read again on each pass because the first resolution adds an event to the
    // stream, and the command has to carry the current stream version.
    auto current = service_->GetGoal(ctx_, read, core::GoalQuery{goal.goal_id});
    ASSERT_TRUE(current) << current.error().Message();
    // Gives resolve-drift-1 and then resolve-drift-2, so the second command is not taken for a
    // repeat of the first.
    meta.idempotency_key = "resolve-drift-" + std::to_string(++resolutions);
    auto closed =
        service_->ResolveDrift(ctx_, meta,
                               {track->receipt->drift_events[0].drift_event_id,
                                "planned before the goal changed", current->stream_version});
    ASSERT_TRUE(closed) << closed.error().Message();
  }
  Tick();

  auto paused = session_->Pause(ctx_, goal.goal_id, "waiting on review");
  ASSERT_TRUE(paused) << paused.error().Message();
  EXPECT_EQ(paused->status, "paused");
  const size_t events = Events().size();
  // The reason differs from that of the first pause, yet pausing a goal that is already paused
  // still succeeds.
  auto still = session_->Pause(ctx_, goal.goal_id, "again");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, "paused");
  EXPECT_EQ(Events().size(), events);  // nothing written
  Tick();

  auto cont = session_->Continue(ctx_, goal.goal_id, "continue-key-1");
  ASSERT_TRUE(cont) << cont.error().Message();
  EXPECT_EQ(cont->goal.status, "active");
  // The bundle shows the goal as it was on resuming, still paused, and ends with the goal.resumed
  // event. The activation comes after it, so only the goal returned beside the bundle is active.
  EXPECT_EQ(cont->bundle.goal.status, "paused");
  EXPECT_EQ(cont->bundle.events.back().event_type, "goal.resumed");
  Tick();
  // The same continue again (a lost answer) finds the stored bundle: no second resume, and the
  // activation is replayed.
  auto cont_again = session_->Continue(ctx_, goal.goal_id, "continue-key-1");
  ASSERT_TRUE(cont_again) << cont_again.error().Message();
  EXPECT_EQ(cont_again->bundle.bundle_id, cont->bundle.bundle_id);
  EXPECT_EQ(cont_again->goal, cont->goal);
  EXPECT_EQ(
      Column("SELECT event_type FROM continuity_events WHERE event_type = 'goal.resumed'").size(),
      1u);
  Tick();

  domain::CriterionEvidenceDraft a, b;
  a.criterion_id = goal.criteria[0].criterion_id;
  a.summary = "green";
  b.criterion_id = goal.criteria[1].criterion_id;
  b.summary = "written";
  auto done = session_->Complete(ctx_, {goal.goal_id, "attempt-1", "Released", {a, b}, {}});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->goal_summary.goal.status, "completed");
  // The three goal.transitioned events are the pause, the activation by Continue and the
  // completion. The repeated pause, continue and drift check add nothing to the list.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{
                "goal.created", "memory.written", "memory.written", "drift.detected",
                "drift.detected", "drift.resolved", "drift.resolved", "goal.transitioned",
                "goal.resumed", "goal.transitioned", "checkpoint.created", "goal.transitioned"}));
}

// A subgoal has no stream of its own: its creation and its notes go into the stream of the root
// goal, while the note still names the subgoal.
TEST_P(CoreRunTest, RememberOnSubgoalWritesIntoTheRootStream) {
  const domain::Goal root = Start();
  Tick();
  core::CreateGoalCommand sub;
  sub.parent_goal_id = root.goal_id;
  sub.title = "Write docs";
  sub.description = "The README";
  sub.status = "active";
  domain::CompletionCriterion c;
  c.criterion_id = "docs-1";
  c.description = "README updated";
  c.updated_at = clock_;
  sub.criteria = {c};
  // The version expected is that of the root, as returned by its start, since the subgoal is
  // written to the root's stream.
  sub.expected_stream_version = root.stream_version;
  core::CommandMeta meta;
  meta.workspace = session_->binding().workspace;
  meta.actor = session_->binding().actor;
  meta.session_id = session_->binding().session_id;
  meta.idempotency_key = "create-subgoal-1";
  auto made = service_->CreateGoal(ctx_, meta, sub);
  ASSERT_TRUE(made) << made.error().Message();
  const domain::Goal& subgoal = made->value;
  ASSERT_EQ(subgoal.parent_goal_id, std::optional<std::string>(root.goal_id));
  Tick();

  auto note = session_->Remember(ctx_, subgoal.goal_id, "Docs live in README", "", "shared");
  ASSERT_TRUE(note) << note.error().Message();
  EXPECT_EQ(note->record.goal_id, std::optional<std::string>(subgoal.goal_id));
  // A shared note has no owner, unlike the agent_private one, which names its agent.
  EXPECT_FALSE(note->record.owner_agent_id);
  EXPECT_EQ(Column("SELECT root_goal_id FROM memories"), std::vector<std::string>{root.goal_id});
  // DISTINCT leaves a single row only if the events of the root, the subgoal and the note all
  // carry the same root id.
  EXPECT_EQ(Column("SELECT DISTINCT root_goal_id FROM continuity_events"),
            std::vector<std::string>{root.goal_id});
}

TEST_P(CoreRunTest, CoreRefusalsComeBackUnchanged) {
  auto missing = session_->Pause(ctx_, "no-such-goal", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "not_found");
  const domain::Goal goal = Start();
  // The goal exists, so the refusal comes from the visibility "public" and not from a missing
  // goal.
  auto shared_other = session_->Remember(ctx_, goal.goal_id, "x", "", "public");
  ASSERT_FALSE(shared_other);
  EXPECT_EQ(CodeOf(shared_other.error()), "domain_validation_failed");
  EXPECT_EQ(Count("memories"), 0);
}

// Runs each test once per dialect, so the expected rows, events and keys have to be the same on
// both databases.
INSTANTIATE_TEST_SUITE_P(Dialects, CoreRunTest,
                         testing::Values(sql::Dialect::kSQLite, sql::Dialect::kPostgreSQL),
                         sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::agentsession
