// The agent session over a recording Core: which calls each operation makes, in which order,
// under which keys and with which commands.
#include "agentsession/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "core/testing_service.h"

namespace darovidiz::agentsession {
namespace {

// An answer that carries only its value.
template <class T>
core::Outcome<T> ValueOutcome(T value) {
  core::Outcome<T> out;
  out.value = std::move(value);
  return out;
}

using core::fakes::RefusingService;

// Wraps a core fault in an errors::Error, so that a lookup with core::FindFault can read its code.
// The fake fails with these where a test wants the session to react to a code such as
// idempotency_conflict.
errors::Error FaultError(std::string code, std::string detail = "refused") {
  return core::AsError(core::NewFault(std::move(code), std::move(detail)));
}

// Gives one comparable string for an error: "not_found: nope" for a fault, and "plain: " plus the
// message when no fault is inside. An error that lost its fault on the way up therefore fails the
// comparison visibly.
std::string CodeOf(const errors::Error& err) {
  const core::Fault* f = core::FindFault(err);
  return f == nullptr ? "plain: " + err.Message() : f->code + ": " + f->detail;
}

// The default stream version 4 and goal version 2 differ on purpose of comparison: an operation
// that swapped the two expected versions would fail. The 4 also goes into the derived keys for
// continuing and pausing, so changing it changes the expected keys below.
domain::Goal MakeGoal(std::string id, std::string status, int64_t stream = 4, int64_t version = 2) {
  domain::Goal g;
  g.goal_id = std::move(id);
  g.workspace_id = "ws";
  g.status = std::move(status);
  g.stream_version = stream;
  g.goal_version = version;
  return g;
}

// Records every call as "Operation key" and answers from its tables.
class RecordingCore : public RefusingService {
 public:
  // In call order, with refused calls included, because the log entry is made before the answer is
  // chosen. Comparing the whole list checks order, count and keys at once.
  std::vector<std::string> calls;
  // Seeded by the tests and not written by the fake's own operations. A transition leaves the
  // stored goal as it was, so a later GetGoal still gives the seeded status and versions.
  std::map<std::string, domain::Goal> goals;
  std::optional<errors::Error> read_error;

  std::vector<core::CreateGoalCommand> creates;
  std::vector<core::TransitionGoalCommand> transitions;
  std::vector<core::CheckpointCommand> checkpoints;
  std::vector<core::WriteMemoryCommand> writes;
  std::vector<core::CheckDriftCommand> drift_checks;
  std::vector<core::ResumeGoalCommand> resumes;
  std::vector<core::MemoryQuery> memory_queries;
  // Grows together with calls, one entry per logged call. The indexes match only until one of the
  // two lists is cleared without the other.
  std::vector<core::CommandMeta> metas;

  // The argument is the zero-based number of the lookup, so a case can find nothing at first and a
  // bundle later. The default answers an empty optional, which is success with nothing recorded
  // and not an error.
  std::function<errors::Result<std::optional<core::ResumeBundle>>(int)> recover_resume = [](int) {
    return std::optional<core::ResumeBundle>();
  };
  // When unset, ResumeGoal answers with the seeded goal. A case sets it to make the resume fail.
  std::function<errors::Result<core::ResumeBundle>(const core::ResumeGoalCommand&)> resume;
  // Empty means that no checkpoint was recorded for the attempt, which sends Complete on to
  // Checkpoint.
  std::optional<core::CheckpointReceipt> recovered_checkpoint;
  // Stays in force for later writes until a test replaces it. The refused command is still kept in
  // writes.
  std::optional<errors::Error> write_error;
  std::vector<domain::MemoryRecord> stored_memories;
  std::vector<errors::Error> drift_errors;  // consumed in order before answering

  errors::Result<domain::Goal> GetGoal(const core::CallContext&, const core::CommandMeta& meta,
                                       const core::GoalQuery& q) override {
    Log("GetGoal " + q.goal_id, meta);
    if (read_error) return errors::Fail(*read_error);
    auto it = goals.find(q.goal_id);
    // The fault's detail is the requested id, so a test can tell which read failed: asking for
    // "nope" gives "not_found: nope".
    if (it == goals.end()) return errors::Fail(FaultError("not_found", q.goal_id));
    return it->second;
  }
  errors::Result<core::Outcome<domain::Goal>> CreateGoal(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::CreateGoalCommand& c) override {
    Log("CreateGoal", meta);
    creates.push_back(c);
    domain::Goal g = MakeGoal(c.goal_id, c.status, 1, 1);
    g.title = c.title;
    return ValueOutcome(g);
  }
  errors::Result<core::Outcome<domain::Goal>> TransitionGoal(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::TransitionGoalCommand& c) override {
    Log("TransitionGoal", meta);
    transitions.push_back(c);
    // The answer is built from the command alone: versions one above the expected ones and the
    // target status. No table of allowed transitions is applied, so what the tests check is the
    // command the session chose to send.
    domain::Goal g = MakeGoal(c.goal_id, c.target_status, c.expected_stream_version + 1,
                              c.expected_goal_version + 1);
    return ValueOutcome(g);
  }
  errors::Result<std::optional<core::ResumeBundle>> RecoverResume(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::RecoverResumeQuery& q) override {
    Log("RecoverResume", meta);
    // A non-fatal expectation inside the fake, so a wrong scope fails whichever test made the call
    // while the call still gets its answer.
    EXPECT_EQ(q.replay_scope, "mcp_continue_v1");
    return recover_resume(recover_calls_++);
  }
  errors::Result<core::Outcome<core::ResumeBundle>> ResumeGoal(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::ResumeGoalCommand& c) override {
    Log("ResumeGoal", meta);
    resumes.push_back(c);
    if (resume) {
      auto b = resume(c);
      if (!b) return errors::Fail(b.error());
      return ValueOutcome(*b);
    }
    core::ResumeBundle b;
    // The bundle keeps the goal's stored status, so a paused goal comes back still paused and the
    // session has to activate it in a separate step. The at() call throws for an id that was not
    // seeded.
    b.goal = goals.at(c.goal_id);
    return ValueOutcome(b);
  }
  errors::Result<std::optional<core::CheckpointReceipt>> RecoverCompletionCheckpoint(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::RecoverCompletionCheckpointQuery&) override {
    Log("RecoverCompletionCheckpoint", meta);
    return recovered_checkpoint;
  }
  errors::Result<core::Outcome<core::CheckpointReceipt>> Checkpoint(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::CheckpointCommand& c) override {
    Log("Checkpoint", meta);
    checkpoints.push_back(c);
    core::CheckpointReceipt r;
    r.checkpoint.checkpoint_id = "cp-new";
    // The stream moves on by one while the goal version stays. This lets a test see whether the
    // completing transition uses the checkpoint's versions or those of the goal read before it.
    r.checkpoint.stream_version = c.expected_stream_version + 1;
    r.checkpoint.goal_version = c.expected_goal_version;
    return ValueOutcome(r);
  }
  errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> WriteMemory(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::WriteMemoryCommand& c) override {
    Log("WriteMemory", meta);
    writes.push_back(c);
    if (write_error) return errors::Fail(*write_error);
    std::vector<domain::MemoryRecord> out;
    // Echoes each write back as a record, carrying over just the five fields set here. Other
    // details of a write, such as provenance and times, have to be checked on the recorded
    // command.
    for (const auto& w : c.writes) {
      domain::MemoryRecord m;
      m.memory_id = w.memory_id;
      m.goal_id = w.goal_id;
      m.owner_agent_id = w.owner_agent_id;
      m.visibility = w.visibility;
      m.payload = w.payload;
      out.push_back(m);
    }
    return ValueOutcome(out);
  }
  errors::Result<std::vector<domain::MemoryRecord>> QueryMemories(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::MemoryQuery& q) override {
    Log("QueryMemories", meta);
    memory_queries.push_back(q);
    // The query's filters are recorded but not applied, so unrelated records come back as well.
    // The caller has to pick its own note by id.
    return stored_memories;
  }
  errors::Result<core::Outcome<core::DriftCheckReceipt>> CheckDrift(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::CheckDriftCommand& c) override {
    Log("CheckDrift", meta);
    drift_checks.push_back(c);
    // The counter advances only when an error is handed out. A test can thus fill drift_errors
    // after earlier successful checks and still have its first entry used by the next check. Once
    // the list is used up, the answer is "allow".
    if (drift_calls_ < drift_errors.size()) return errors::Fail(drift_errors[drift_calls_++]);
    core::DriftCheckReceipt r;
    r.result.outcome = "allow";
    return ValueOutcome(r);
  }

  // The calls, each with its key when it has one.
  std::vector<std::string> CallNames() const { return calls; }

 private:
  // The bracketed part is left out when the key is empty. That is why goal reads appear as
  // "GetGoal g" while commands appear as "ResumeGoal [key]".
  void Log(std::string call, const core::CommandMeta& meta) {
    if (!meta.idempotency_key.empty()) call += " [" + meta.idempotency_key + "]";
    calls.push_back(std::move(call));
    metas.push_back(meta);
  }
  int recover_calls_ = 0;
  size_t drift_calls_ = 0;
};

// Binds one session to a recording Core under a fixed identity. The actor id and the agent id
// differ, so a test can tell which of them ends up in a command.
class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    domain::WorkspaceContext ws;
    ws.workspace_id = "ws";
    domain::ActorContext actor;
    actor.actor_id = "actor-1";
    actor.kind = "agent";
    actor.agent_id = "agent-9";
    // The session keeps the address of core_. Tests reset the fake by assigning a new
    // RecordingCore to it, which changes the contents but not the address, so the session stays
    // usable across table rows.
    auto made = Session::New(&core_, ws, actor, "session-1", &clock_);
    ASSERT_TRUE(made);
    session_.emplace(std::move(*made));
  }

  // Computes the expected key with the same Key function and the session's own binding, so tests
  // need no literal hashes. A failed derivation is reported as a test failure and gives an empty
  // string.
  std::string K(std::string_view op, std::string_view goal, std::string_view extra) {
    auto k = Key(session_->binding(), op, goal, extra);
    EXPECT_TRUE(k);
    return k.value_or("");
  }

  // The fake and the clock are declared before the session that points to them. Members are
  // destroyed in reverse order, so the session goes first and its pointers do not outlive their
  // targets.
  RecordingCore core_;
  // The last three nanosecond digits are not zero, so the cut to microseconds in remembered notes
  // is visible in a comparison.
  platform::time::FixedClock clock_{Instant{1714557600, 123456789}};
  // Optional because a Session has no public constructor. It can be filled only in SetUp, once New
  // has succeeded.
  std::optional<Session> session_;
  core::CallContext ctx_;
};

TEST(SessionNew, RefusesIncompleteIdentity) {
  RecordingCore core;
  domain::WorkspaceContext ws;
  ws.workspace_id = "ws";
  domain::ActorContext actor;
  actor.actor_id = "a";
  domain::WorkspaceContext no_ws;
  domain::ActorContext no_actor;
  struct Case {
    core::Service* service;
    domain::WorkspaceContext ws;
    domain::ActorContext actor;
    std::string session;
  };
  // Each row leaves out one of the four required parts and keeps the other three, so no check can
  // hide behind another. The call after the loop passes all four and leaves the clock at its null
  // default, which must be accepted.
  for (const Case& c : std::vector<Case>{{nullptr, ws, actor, "s"},
                                         {&core, no_ws, actor, "s"},
                                         {&core, ws, no_actor, "s"},
                                         {&core, ws, actor, ""}}) {
    auto made = Session::New(c.service, c.ws, c.actor, c.session);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), "agentsession: complete bound Core identity is required");
  }
  EXPECT_TRUE(Session::New(&core, ws, actor, "s"));
}

TEST_F(SessionTest, StartGoalRefusalsComeBeforeAnyCoreCall) {
  struct Case {
    std::string name;
    std::string title, description;
    std::vector<std::string> criteria;
    std::string key;
  };
  // The rows stand just outside the limits. A key may have 8 to 256 bytes, so 7 and 257 are
  // refused here while 8 and 256 are accepted after the loop. The empty criterion comes third to
  // show that the check goes past the first entry. The byte 0xFF cannot occur in valid UTF-8.
  const std::vector<Case> cases = {
      {"empty title", "", "d", {"c"}, ""},
      {"empty description", "t", "", {"c"}, ""},
      {"no criteria", "t", "d", {}, ""},
      {"third criterion empty", "t", "d", {"a", "b", ""}, ""},
      {"key of 7 bytes", "t", "d", {"c"}, "1234567"},
      {"key of 257 bytes", "t", "d", {"c"}, std::string(257, 'k')},
      {"title not UTF-8", "t\xff", "d", {"c"}, ""},
  };
  for (const Case& c : cases) {
    auto got = session_->StartGoal(ctx_, c.title, c.description, c.criteria, {}, {}, c.key);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(CodeOf(got.error()), "domain_validation_failed: Request validation failed.")
        << c.name;
  }
  // Must be checked before the two accepted starts below, which add the calls that the final count
  // of 2 expects.
  EXPECT_TRUE(core_.calls.empty());
  EXPECT_TRUE(session_->StartGoal(ctx_, "t", "d", {"c"}, {}, {}, std::string(256, 'k')));
  EXPECT_TRUE(session_->StartGoal(ctx_, "t", "d", {"c"}, {}, {}, "12345678"));
  EXPECT_EQ(core_.calls.size(), 2u);
}

// Starts the same goal twice without a key. Both calls must produce the same key, ids and
// criteria, since a repeat that differed in content would not be the same request under that key.
TEST_F(SessionTest, StartGoalDerivesKeyIdsAndInstant) {
  domain::GoalConstraint constraint;
  constraint.constraint_id = "no-prod";
  constraint.description = "Never touch prod";
  for (int i = 0; i < 2; ++i) {
    auto got = session_->StartGoal(ctx_, "Ship it", "Ship the release", {"tests", "docs", "tag"},
                                   {constraint}, {"release"}, "");
    ASSERT_TRUE(got) << got.error().Message();
  }
  // The zero byte separates title from description, so that "ab" with "c" and "a" with "bc" give
  // different inputs. The left operand has to be a std::string: adding a character to a bare
  // literal would move a pointer instead of appending.
  const std::string key = K("start-goal", "", std::string("Ship it") + '\0' + "Ship the release");
  ASSERT_EQ(core_.calls,
            (std::vector<std::string>{"CreateGoal [" + key + "]", "CreateGoal [" + key + "]"}));
  const core::CreateGoalCommand& c = core_.creates[0];
  EXPECT_EQ(c.goal_id, Entity(key, "goal"));
  EXPECT_FALSE(c.parent_goal_id);
  EXPECT_EQ(c.status, "active");
  EXPECT_EQ(c.tags, std::vector<std::string>{"release"});
  ASSERT_EQ(c.constraints.size(), 1u);
  EXPECT_TRUE(c.required_for_parent);
  EXPECT_TRUE(c.stamp_criteria_at_creation);
  EXPECT_EQ(c.expected_stream_version, 0);
  EXPECT_FALSE(c.owner_id);
  ASSERT_EQ(c.criteria.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Criterion ids come from the key and the position, here "criterion:0" to "criterion:2", and
    // not from the text. Two criteria with equal descriptions therefore still get separate ids.
    EXPECT_EQ(c.criteria[i].criterion_id, Entity(key, "criterion:" + std::to_string(i)));
    EXPECT_TRUE(c.criteria[i].required);
    EXPECT_TRUE(c.criteria[i].evidence_required);
    EXPECT_EQ(c.criteria[i].status, "pending");
    // The instant is derived from the key and not read from the clock. The comparison of the two
    // commands below could not show this by itself, because the fixed clock would give the same
    // time twice.
    EXPECT_EQ(c.criteria[i].updated_at, StartGoalRequestInstant(key));
    EXPECT_TRUE(c.criteria[i].evidence.empty());
  }
  EXPECT_EQ(c.criteria[1].description, "docs");
  // The second start sends the same command.
  EXPECT_EQ(core_.creates[1].criteria, c.criteria);
  EXPECT_EQ(core_.creates[1].goal_id, c.goal_id);
}

// Each row gives the goal's status, the caller's key and the fake's behaviour, then the exact
// calls expected. With a supplied key the session looks for a recorded resume before it reads the
// goal. With a derived key it cannot, since that key contains the stream version and so needs the
// read first.
TEST_F(SessionTest, ContinueTable) {
  struct Case {
    std::string name;
    std::string status;
    std::string key;
    std::function<void(RecordingCore&)> setup;
    std::string error;  // empty: success
    std::vector<std::string> calls;
    // The two statuses differ when an activation ran: the continuation's goal is the result of the
    // transition, while the bundle keeps the goal as it was resumed, for instance "active" beside
    // "paused".
    std::string goal_status;    // of the continuation's goal
    std::string bundle_status;  // of the bundle's goal
  };
  // Uses versions 9 and 3 instead of the seeded 4 and 2, so that the checks after the loop body
  // can tell a transition based on the recovered bundle from one based on the stored goal.
  auto bundle_of = [](std::string status) {
    core::ResumeBundle b;
    b.bundle_id = "recovered";
    b.goal = MakeGoal("g", std::move(status), 9, 3);
    return b;
  };
  // The "4" is the stream version that MakeGoal gives by default. A goal that has moved on gets
  // another derived key, so continuing it later is a new request and not a repeat of this one.
  const std::string derived = [&] { return K("continue-goal", "g", "4"); }();
  const std::string supplied = "caller-key-1";
  const std::vector<Case> cases = {
      {"active, derived key",
       "active",
       "",
       nullptr,
       "",
       {"GetGoal g", "ResumeGoal [" + derived + "]"},
       "active",
       "active"},
      {"paused is activated",
       "paused",
       "",
       nullptr,
       "",
       {"GetGoal g", "ResumeGoal [" + derived + "]",
        "TransitionGoal [" + K("continue-activate", "g", derived) + "]"},
       "active",
       "paused"},
      {"draft is activated",
       "draft",
       supplied,
       nullptr,
       "",
       {"RecoverResume [" + supplied + "]", "GetGoal g", "ResumeGoal [" + supplied + "]",
        "TransitionGoal [" + K("continue-activate", "g", supplied) + "]"},
       "active",
       "draft"},
      {"abandoned without key",
       "abandoned",
       "",
       nullptr,
       "domain_validation_failed: terminal goal cannot be continued",
       {"GetGoal g"},
       "",
       ""},
      {"completed with a key and nothing recorded",
       "completed",
       supplied,
       nullptr,
       "domain_validation_failed: terminal goal cannot be continued",
       {"RecoverResume [" + supplied + "]", "GetGoal g"},
       "",
       ""},
      {"abandoned with a recorded resume",
       "abandoned",
       supplied,
       [&](RecordingCore& c) {
         // A recorded resume is returned without reading the goal, so the refusal of terminal
         // goals does not apply here. A retry of a continue that once succeeded still gets its
         // answer after the goal was abandoned.
         c.recover_resume = [&](int) {
           return std::optional<core::ResumeBundle>(bundle_of("active"));
         };
       },
       "",
       {"RecoverResume [" + supplied + "]"},
       "active",
       "active"},
      {"recorded paused resume still activates",
       "paused",
       supplied,
       [&](RecordingCore& c) {
         // The recorded bundle is still paused, as when an earlier call resumed the goal but did
         // not get to activate it. The retry has to finish that second step, under a key derived
         // from the supplied one.
         c.recover_resume = [&](int) {
           return std::optional<core::ResumeBundle>(bundle_of("paused"));
         };
       },
       "",
       {"RecoverResume [" + supplied + "]",
        "TransitionGoal [" + K("continue-activate", "g", supplied) + "]"},
       "active",
       "paused"},
      {"short key",
       "active",
       "1234567",
       nullptr,
       "domain_validation_failed: Request validation failed.",
       {},
       "",
       ""},
      {"conflict under a supplied key is recovered",
       "active",
       supplied,
       [&](RecordingCore& c) {
         // Lookup 0, before the resume, finds nothing, and lookup 1, after the conflict, finds the
         // bundle. This stands for another call with the same key recording its resume between the
         // two.
         c.recover_resume = [&](int n) {
           return n == 0 ? std::optional<core::ResumeBundle>()
                         : std::optional<core::ResumeBundle>(bundle_of("active"));
         };
         c.resume = [](const core::ResumeGoalCommand&) -> errors::Result<core::ResumeBundle> {
           return errors::Fail(FaultError("idempotency_conflict"));
         };
       },
       "",
       {"RecoverResume [" + supplied + "]", "GetGoal g", "ResumeGoal [" + supplied + "]",
        "RecoverResume [" + supplied + "]"},
       "active",
       "active"},
      {"conflict with nothing to recover",
       "active",
       supplied,
       [&](RecordingCore& c) {
         // Both lookups find nothing through the default hook. The detail "first" shows that the
         // resume's own conflict is returned and not replaced by some error about the failed
         // recovery.
         c.resume = [](const core::ResumeGoalCommand&) -> errors::Result<core::ResumeBundle> {
           return errors::Fail(FaultError("idempotency_conflict", "first"));
         };
       },
       "idempotency_conflict: first",
       {"RecoverResume [" + supplied + "]", "GetGoal g", "ResumeGoal [" + supplied + "]",
        "RecoverResume [" + supplied + "]"},
       "",
       ""},
      {"conflict under a derived key is returned",
       "active",
       "",
       [&](RecordingCore& c) {
         // Under a derived key a conflict leads to no lookup, neither before nor after the resume,
         // and the error goes straight back.
         c.resume = [](const core::ResumeGoalCommand&) -> errors::Result<core::ResumeBundle> {
           return errors::Fail(FaultError("idempotency_conflict", "derived"));
         };
       },
       "idempotency_conflict: derived",
       {"GetGoal g", "ResumeGoal [" + derived + "]"},
       "",
       ""},
      {"other resume error under a supplied key",
       "active",
       supplied,
       [&](RecordingCore& c) {
         // Only an idempotency conflict leads to the second lookup. With a version conflict the
         // calls stop at the resume, even though the key was supplied.
         c.resume = [](const core::ResumeGoalCommand&) -> errors::Result<core::ResumeBundle> {
           return errors::Fail(FaultError("version_conflict", "moved"));
         };
       },
       "version_conflict: moved",
       {"RecoverResume [" + supplied + "]", "GetGoal g", "ResumeGoal [" + supplied + "]"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    // Besides the logs this drops the hooks of the previous row and sets the lookup counter back
    // to 0, which the row with two different lookup answers depends on.
    core_ = RecordingCore();
    core_.goals["g"] = MakeGoal("g", c.status);
    if (c.setup) c.setup(core_);
    auto got = session_->Continue(ctx_, "g", c.key);
    // Compared before the result is looked at, so refused rows are also checked for how far they
    // got.
    EXPECT_EQ(core_.calls, c.calls) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(CodeOf(got.error()), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->goal.status, c.goal_status) << c.name;
    EXPECT_EQ(got->bundle.goal.status, c.bundle_status) << c.name;
    // Rows that recovered a bundle on the first lookup, or were refused early, send no resume,
    // hence the guard.
    if (!core_.resumes.empty()) {
      EXPECT_EQ(core_.resumes[0].replay_scope, "mcp_continue_v1");
      EXPECT_EQ(core_.resumes[0].expected_stream_version, 4);
      EXPECT_FALSE(core_.resumes[0].checkpoint_id);
    }
    if (!core_.transitions.empty()) {
      const core::TransitionGoalCommand& t = core_.transitions[0];
      EXPECT_EQ(t.reason, std::optional<std::string>("Agent session continued"));
      // The transition must expect the versions of the resumed goal. In the row with a recorded
      // paused bundle these are 9 and 3, although the seeded goal has 4 and 2.
      EXPECT_EQ(t.expected_stream_version, got->bundle.goal.stream_version);
      EXPECT_EQ(t.expected_goal_version, got->bundle.goal.goal_version);
    }
  }
}

TEST_F(SessionTest, PauseTable) {
  struct Case {
    std::string status;
    std::optional<std::string> reason;
    std::string error;
    // Whether a transition is expected. It is false for the refused terminal goals and also for
    // the goal that is already paused, which succeeds without a write and ignores the reason
    // given.
    bool commands;
  };
  const std::vector<Case> cases = {
      {"active", std::nullopt, "", true},
      {"active", "lunch", "", true},
      {"blocked", std::nullopt, "", true},  // the Core's table decides
      {"paused", "again", "", false},
      {"completed", std::nullopt, "domain_validation_failed: terminal goal cannot be paused",
       false},
      {"abandoned", std::nullopt, "domain_validation_failed: terminal goal cannot be paused",
       false},
  };
  for (const Case& c : cases) {
    core_ = RecordingCore();
    core_.goals["g"] = MakeGoal("g", c.status);
    auto got = session_->Pause(ctx_, "g", c.reason);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(CodeOf(got.error()), c.error);
    } else {
      ASSERT_TRUE(got) << c.status;
      EXPECT_EQ(got->status, "paused");
    }
    if (!c.commands) {
      EXPECT_EQ(core_.calls, std::vector<std::string>{"GetGoal g"}) << c.status;
      continue;
    }
    // The key covers the stream version and the reason, separated by a zero byte. An absent reason
    // counts as empty text here, while the command itself keeps it absent.
    const std::string key = K("pause", "g", std::string("4") + '\0' + c.reason.value_or(""));
    EXPECT_EQ(core_.calls, (std::vector<std::string>{"GetGoal g", "TransitionGoal [" + key + "]"}));
    ASSERT_EQ(core_.transitions.size(), 1u);
    EXPECT_EQ(core_.transitions[0].reason, c.reason);
    EXPECT_EQ(core_.transitions[0].target_status, "paused");
    EXPECT_EQ(core_.transitions[0].expected_stream_version, 4);
    EXPECT_EQ(core_.transitions[0].expected_goal_version, 2);
    EXPECT_FALSE(core_.transitions[0].required_checkpoint_id);
  }
}

// Goes through draft, active, paused, blocked, completed and abandoned to show that the status
// does not matter. The single logged read proves that nothing is written, not even for a completed
// goal.
TEST_F(SessionTest, FinishAlwaysRefusesAndWritesNothing) {
  for (const char* status : {"draft", "active", "paused", "blocked", "completed", "abandoned"}) {
    core_ = RecordingCore();
    core_.goals["g"] = MakeGoal("g", status);
    auto got = session_->Finish(ctx_, "g");
    ASSERT_FALSE(got);
    const core::Fault* f = core::FindFault(got.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, "completion_handshake_required");
    EXPECT_EQ(f->status, 422);
    EXPECT_EQ(
        f->detail,
        "A durable completion requires a verified completion checkpoint; use vantorel_complete.");
    EXPECT_EQ(core_.calls, std::vector<std::string>{"GetGoal g"});
  }
  core_ = RecordingCore();
  // The goal is read before the refusal, so an unknown id is reported as not found instead of
  // being pointed to the handshake.
  auto missing = session_->Finish(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "not_found: nope");
}

domain::CompletionCriterion Criterion(std::string id, bool required, std::string status) {
  domain::CompletionCriterion c;
  c.criterion_id = std::move(id);
  c.required = required;
  c.status = std::move(status);
  return c;
}

domain::CriterionEvidenceDraft Evidence(std::string id) {
  domain::CriterionEvidenceDraft e;
  e.criterion_id = std::move(id);
  e.summary = "seen";
  return e;
}

// The fraction is the share of required criteria that are satisfied, waived or covered by evidence
// in the request. In the "one of three" row a, b and c are required and just c counts. The
// evidence is for d, which is optional, so the result is 1/3. With no required criteria the result
// is 1 and not a division by zero.
TEST_F(SessionTest, CompleteProgressFraction) {
  struct Case {
    std::string name;
    std::vector<domain::CompletionCriterion> criteria;
    std::vector<std::string> evidence;
    double fraction;
  };
  const std::vector<Case> cases = {
      {"no required criteria", {Criterion("a", false, "pending")}, {"x"}, 1.0},
      {"no criteria", {}, {"x"}, 1.0},
      {"one waived, the other evidenced",
       {Criterion("a", true, "waived"), Criterion("b", true, "pending")},
       {"b"},
       1.0},
      {"one of three",
       {Criterion("a", true, "pending"), Criterion("b", true, "pending"),
        Criterion("c", true, "satisfied"), Criterion("d", false, "pending")},
       {"d"},
       1.0 / 3.0},
      {"evidence for unknown ids counts nothing", {Criterion("a", true, "pending")}, {"zz"}, 0.0},
  };
  for (const Case& c : cases) {
    core_ = RecordingCore();
    domain::Goal g = MakeGoal("g", "active");
    g.criteria = c.criteria;
    core_.goals["g"] = g;
    CompleteRequest req{"g", "attempt-1", "All done", {}, "shipped"};
    for (const auto& id : c.evidence) req.evidence.push_back(Evidence(id));
    auto got = session_->Complete(ctx_, req);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    ASSERT_EQ(core_.checkpoints.size(), 1u) << c.name;
    // Exact comparison of doubles works because the expected value comes from the same single
    // division, 1.0 / 3.0.
    EXPECT_EQ(core_.checkpoints[0].progress.fraction_complete, c.fraction) << c.name;
  }
}

TEST_F(SessionTest, CompleteCallsAndKeys) {
  core_.goals["g"] = MakeGoal("g", "active", 6, 3);
  const CompleteRequest req{"g", "attempt-1", "All done", {Evidence("c1")}, std::nullopt};
  // Both keys depend on the goal and the attempt but not on the stream version. The checkpoint
  // itself moves the stream, so a key containing the version could not find the recorded
  // checkpoint on a retry.
  const std::string ck = K("completion-checkpoint", "g", "attempt-1");
  const std::string fk = K("completion-finish", "g", "attempt-1");
  EXPECT_EQ(ck.rfind("agent-completion:checkpoint:", 0), 0u);
  auto got = session_->Complete(ctx_, req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(core_.calls,
            (std::vector<std::string>{"GetGoal g", "RecoverCompletionCheckpoint [" + ck + "]",
                                      "Checkpoint [" + ck + "]", "TransitionGoal [" + fk + "]"}));
  const core::CheckpointCommand& cp = core_.checkpoints[0];
  EXPECT_EQ(cp.expected_stream_version, 6);
  EXPECT_EQ(cp.expected_goal_version, 3);
  EXPECT_EQ(cp.progress.summary, "All done");
  EXPECT_EQ(cp.criterion_evidence, req.evidence);
  EXPECT_TRUE(cp.memory_writes.empty() && cp.criterion_updates.empty() &&
              cp.subgoal_completions.empty());
  EXPECT_FALSE(cp.checkpoint_id);
  const core::TransitionGoalCommand& t = core_.transitions[0];
  EXPECT_EQ(t.target_status, "completed");
  EXPECT_EQ(t.required_checkpoint_id, std::optional<std::string>("cp-new"));
  EXPECT_EQ(t.required_criterion_evidence, req.evidence);
  // The goal was read at 6 and the checkpoint moved the stream to 7. A transition that still
  // expected 6 would be out of date because of the session's own checkpoint.
  EXPECT_EQ(t.expected_stream_version, 7);  // the checkpoint's
  EXPECT_EQ(t.expected_goal_version, 3);
  EXPECT_EQ(got->checkpoint.checkpoint_id, "cp-new");
  EXPECT_EQ(got->goal_summary.goal.status, "completed");

  // A repeat finds the recorded checkpoint and repeats only the transition.
  core_.calls.clear();
  // Has the versions the first run's checkpoint ended at, but another id. The id "cp-old" in the
  // last transition then proves that the recovered receipt was used and no new one was made.
  core::CheckpointReceipt recorded;
  recorded.checkpoint.checkpoint_id = "cp-old";
  recorded.checkpoint.stream_version = 7;
  recorded.checkpoint.goal_version = 3;
  core_.recovered_checkpoint = recorded;
  auto again = session_->Complete(ctx_, req);
  ASSERT_TRUE(again);
  EXPECT_EQ(core_.calls,
            (std::vector<std::string>{"GetGoal g", "RecoverCompletionCheckpoint [" + ck + "]",
                                      "TransitionGoal [" + fk + "]"}));
  // The transitions of both runs are kept, since only the call log was cleared, so the last entry
  // belongs to the repeat.
  EXPECT_EQ(core_.transitions.back().required_checkpoint_id, std::optional<std::string>("cp-old"));
}

// Complete reads the goal first and checks the request afterwards, so each refused row logs one
// read and no command. An attempt id of 129 bytes is refused here, and one of 128 bytes is
// accepted at the end.
TEST_F(SessionTest, CompleteRefusals) {
  core_.goals["g"] = MakeGoal("g", "active");
  struct Case {
    std::string name;
    CompleteRequest req;
  };
  const std::vector<Case> cases = {
      {"empty attempt", {"g", "", "s", {Evidence("c")}, std::nullopt}},
      {"attempt of 129 bytes", {"g", std::string(129, 'a'), "s", {Evidence("c")}, std::nullopt}},
      {"empty summary", {"g", "a", "", {Evidence("c")}, std::nullopt}},
      {"no evidence", {"g", "a", "s", {}, std::nullopt}},
  };
  for (const Case& c : cases) {
    core_.calls.clear();
    auto got = session_->Complete(ctx_, c.req);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(CodeOf(got.error()), "domain_validation_failed: Request validation failed.");
    EXPECT_EQ(core_.calls, std::vector<std::string>{"GetGoal g"}) << c.name;
  }
  // The read error comes before validation.
  core_.calls.clear();
  // The attempt, the summary and the evidence are all invalid too, which shows that the read error
  // wins.
  auto missing = session_->Complete(ctx_, {"nope", "", "", {}, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "not_found: nope");
  core_.calls.clear();
  EXPECT_TRUE(session_->Complete(ctx_, {"g", std::string(128, 'a'), "s", {Evidence("c")}, {}}));
}

// The note is taken on leaf, whose ancestors are mid and root. The session reads upwards until a
// goal has no parent, writes into that root's stream, and keeps leaf as the note's own goal. A
// refused kind stops after the first read, before the walk starts.
TEST_F(SessionTest, RememberWritesOneWorkingNote) {
  domain::Goal root = MakeGoal("root", "active", 11, 1);
  domain::Goal mid = MakeGoal("mid", "active", 11, 1);
  mid.parent_goal_id = "root";
  domain::Goal leaf = MakeGoal("leaf", "active", 11, 2);
  leaf.parent_goal_id = "mid";
  core_.goals = {{"root", root}, {"mid", mid}, {"leaf", leaf}};
  struct Case {
    std::string name;
    std::string kind, visibility;
    std::string error;
    // Only a private note has an owner, and that owner is the bound actor id "actor-1", not the
    // agent id "agent-9".
    std::optional<std::string> owner;
    std::string stored_visibility;
  };
  const std::vector<Case> cases = {
      {"defaults", "", "", "", "actor-1", "agent_private"},
      {"working private", "working", "agent_private", "", "actor-1", "agent_private"},
      {"shared has no owner", "", "shared", "", std::nullopt, "shared"},
      {"other visibility goes to the Core", "", "team", "", std::nullopt, "team"},
      {"semantic refused", "semantic", "",
       "domain_validation_failed: Only working memory is currently representable by the agent "
       "facade.",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    core_.calls.clear();
    core_.writes.clear();
    auto got = session_->Remember(ctx_, "leaf", "Use the staging DB", c.kind, c.visibility);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(CodeOf(got.error()), c.error);
      EXPECT_EQ(core_.calls, std::vector<std::string>{"GetGoal leaf"}) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // The key is made from the goal and the text, without kind or visibility, so the accepted rows
    // all share one key and one memory id.
    const std::string key = K("remember", "leaf", "Use the staging DB");
    EXPECT_EQ(core_.calls, (std::vector<std::string>{"GetGoal leaf", "GetGoal mid", "GetGoal root",
                                                     "WriteMemory [" + key + "]"}))
        << c.name;
    ASSERT_EQ(core_.writes.size(), 1u);
    const core::WriteMemoryCommand& cmd = core_.writes[0];
    EXPECT_EQ(cmd.root_goal_id, "root");
    EXPECT_EQ(cmd.expected_stream_version, 11);
    ASSERT_EQ(cmd.writes.size(), 1u);
    const domain::MemoryWrite& w = cmd.writes[0];
    const std::string id = Entity(key, "memory");
    EXPECT_EQ(w.memory_id, id);
    EXPECT_EQ(w.goal_id, std::optional<std::string>("leaf"));
    EXPECT_EQ(w.owner_agent_id, c.owner) << c.name;
    EXPECT_EQ(w.visibility, c.stored_visibility);
    const auto* p = w.payload->As<domain::WorkingMemoryPayload>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->key, "agent-note:" + id);
    EXPECT_EQ(p->value.AsString(), "Use the staging DB");
    EXPECT_FALSE(p->purpose || p->expires_at);
    // The clock's 123456789 nanoseconds become 123456000. They are cut, not rounded, which would
    // give 123457000. The provenance and both start times carry this same instant.
    const Instant now{1714557600, 123456000};  // the clock cut to microseconds
    EXPECT_EQ(w.provenance.kind, "agent");
    EXPECT_EQ(w.provenance.actor_id, "actor-1");
    EXPECT_EQ(w.provenance.captured_at, now);
    EXPECT_EQ(w.temporal.valid_from, now);
    EXPECT_EQ(w.temporal.transaction_from, now);
    EXPECT_FALSE(w.temporal.valid_to || w.temporal.transaction_to);
    EXPECT_EQ(w.revision, 1);
    EXPECT_FALSE(w.supersedes_memory_id || w.expected_prior_revision);
    EXPECT_EQ(got->text, "Use the staging DB");
    EXPECT_FALSE(got->auto_checkpointed);
  }
  core_.calls.clear();
  auto empty = session_->Remember(ctx_, "leaf", "", "", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(CodeOf(empty.error()), "domain_validation_failed: Request validation failed.");
}

TEST_F(SessionTest, RememberStopsOnParentLoops) {
  // The two goals name each other as parent, so the walk finds no root. It must end with an error
  // instead of running on, and nothing may be written.
  domain::Goal a = MakeGoal("a", "active");
  a.parent_goal_id = "b";
  domain::Goal b = MakeGoal("b", "active");
  b.parent_goal_id = "a";
  core_.goals = {{"a", a}, {"b", b}};
  auto got = session_->Remember(ctx_, "a", "note", "", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), "integrity_error: goal ancestry does not end at a root goal");
  EXPECT_TRUE(core_.writes.empty());

  // A chain deeper than the bound is refused too.
  core_ = RecordingCore();
  // Seeds g0 to g257, with a last parent, g258, that does not exist. A walk without a bound would
  // reach it and report not_found, so the integrity error proves that the depth limit of 256
  // stopped the walk earlier.
  for (int i = 0; i <= kMaxGoalDepth + 1; ++i) {
    domain::Goal g = MakeGoal("g" + std::to_string(i), "active");
    g.parent_goal_id = "g" + std::to_string(i + 1);
    core_.goals[g.goal_id] = g;
  }
  auto deep = session_->Remember(ctx_, "g0", "note", "", "");
  ASSERT_FALSE(deep);
  EXPECT_EQ(CodeOf(deep.error()), "integrity_error: goal ancestry does not end at a root goal");
  EXPECT_LE(core_.calls.size(), static_cast<size_t>(kMaxGoalDepth + 2));
}

TEST_F(SessionTest, RememberRetryGivesTheStoredNote) {
  core_.goals["g"] = MakeGoal("g", "active");
  core_.write_error = FaultError("idempotency_conflict", "key used");
  const std::string key = K("remember", "g", "note");
  // Put first in the stored list, so taking the first record returned instead of matching the id
  // would give the wrong note.
  domain::MemoryRecord other;
  other.memory_id = "someone-else";
  domain::MemoryRecord stored;
  stored.memory_id = Entity(key, "memory");
  stored.visibility = "agent_private";
  core_.stored_memories = {other, stored};
  auto got = session_->Remember(ctx_, "g", "note", "", "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->record.memory_id, stored.memory_id);
  ASSERT_EQ(core_.memory_queries.size(), 1u);
  const core::MemoryQuery& q = core_.memory_queries[0];
  EXPECT_EQ(q.root_goal_id, "g");
  EXPECT_EQ(q.goal_id, std::optional<std::string>("g"));
  EXPECT_EQ(q.owner_agent_id, std::optional<std::string>("actor-1"));
  EXPECT_EQ(q.statuses.size(), 4u);

  // Nothing stored under that id: the Core's refusal comes back.
  core_.stored_memories = {other};
  auto none = session_->Remember(ctx_, "g", "note", "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), "idempotency_conflict: key used");
  // Other errors are not recovered.
  core_.write_error = FaultError("version_conflict", "moved");
  // Emptied so that the final check shows that a version conflict leads to no search for a stored
  // note.
  core_.memory_queries.clear();
  auto moved = session_->Remember(ctx_, "g", "note", "", "");
  ASSERT_FALSE(moved);
  EXPECT_EQ(CodeOf(moved.error()), "version_conflict: moved");
  EXPECT_TRUE(core_.memory_queries.empty());
}

// Without an intent the goal is still read, so an unknown goal would be reported, but no drift
// check is sent and no receipt is given.
TEST_F(SessionTest, AmIOnTrack) {
  core_.goals["g"] = MakeGoal("g", "active", 5);
  auto unchecked = session_->AmIOnTrack(ctx_, "g", std::nullopt);
  ASSERT_TRUE(unchecked);
  EXPECT_FALSE(unchecked->checked);
  EXPECT_FALSE(unchecked->receipt);
  EXPECT_EQ(core_.calls, std::vector<std::string>{"GetGoal g"});

  domain::ActionIntent intent;
  intent.action_id = "act-1";
  intent.action_type = "deploy";
  core_.calls.clear();
  auto checked = session_->AmIOnTrack(ctx_, "g", intent);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->checked);
  ASSERT_TRUE(checked->receipt);
  const std::string key = K("on-track", "g", "act-1");
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"GetGoal g", "CheckDrift [" + key + "]"}));
  EXPECT_EQ(core_.drift_checks[0].expected_stream_version, 5);
  EXPECT_EQ(core_.drift_checks[0].action.action_id, "act-1");

  // The same action checked again after the stream moved: the first key is taken by the earlier
  // check, so the new check runs under a key of its own.
  core_.calls.clear();
  // The entry is used up by the check under the first key, so the next one gets an answer. The
  // tests fix that second key only by its prefix and by its being different from the first.
  core_.drift_errors = {FaultError("idempotency_conflict")};
  auto again = session_->AmIOnTrack(ctx_, "g", intent);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ(core_.calls.size(), 3u);
  EXPECT_EQ(core_.calls[1], "CheckDrift [" + key + "]");
  EXPECT_NE(core_.calls[2], core_.calls[1]);
  EXPECT_EQ(core_.calls[2].rfind("CheckDrift [agent-session:on-track:", 0), 0u);
  // Other errors come back unchanged, with no second check.
  core_ = RecordingCore();
  core_.goals["g"] = MakeGoal("g", "active", 5);
  core_.drift_errors = {FaultError("operation_unavailable", "later")};
  auto unavailable = session_->AmIOnTrack(ctx_, "g", intent);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(CodeOf(unavailable.error()), "operation_unavailable: later");
  EXPECT_EQ(core_.calls.size(), 2u);
}

// Remember is used because it makes both a goal read and a write, so the identity is checked on
// the two kinds of call.
TEST_F(SessionTest, EveryCallCarriesTheBoundIdentity) {
  core_.goals["g"] = MakeGoal("g", "active");
  ASSERT_TRUE(session_->Remember(ctx_, "g", "note", "", ""));
  ASSERT_FALSE(core_.metas.empty());
  for (const core::CommandMeta& m : core_.metas) {
    EXPECT_EQ(m.workspace.workspace_id, "ws");
    EXPECT_EQ(m.actor.actor_id, "actor-1");
    EXPECT_EQ(m.actor.agent_id, std::optional<std::string>("agent-9"));
    EXPECT_EQ(m.session_id, "session-1");
  }
  EXPECT_EQ(core_.metas[0].idempotency_key, "");  // goal reads carry no key
}

}  // namespace
}  // namespace darovidiz::agentsession
