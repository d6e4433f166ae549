// The readiness projection and the pause, over the real host, Core (each dialect), runtime store
// and journal files and the ACP provider with the scripted agent.
#include "sessionhost/continuity/continuity.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "internal/canonical/canonical.h"
#include "runtimepolicy/controller/controller.h"
#include "runtimepolicy/guard_issuer.h"
#include "runtimepolicy/testing_guard.h"
#include "sessionhost/continuity/continuity_testing.h"
#include "sessionhost/frontgoal/frontgoal_testing.h"

namespace darovidiz::sessionhost::continuity {
namespace {

using frontgoal::testing::Code;

class ContinuityTest : public frontgoal::testing::FrontGoalFixture {
 protected:
  void SetUp() override {
    FrontGoalFixture::SetUp();
    cdeps_.core = &service();
    cdeps_.store = runtime_store_.get();
    cdeps_.journal = journal_.get();
    cdeps_.scope = &scope_;
    cdeps_.host = host_.get();
  }
  canonical::Value Ready(const std::string& session = "session-1") {
    auto r = controls_.Readiness(sync::Background(), session);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : canonical::Value(canonical::Null{});
  }
  static std::string Text(const canonical::Value& v, std::string_view key) {
    const canonical::Value* m = v.AsObject().Find(key);
    return m == nullptr ? "<absent>" : canonical::Encode(*m).value();
  }
  // A pause intent at the goal's current versions.
  host::ContinuityControl Intent(const std::string& key, const domain::Goal& goal,
                                 int64_t generation = 0) {
    host::ContinuityControl c;
    c.idempotency_key = key;
    c.expected_goal_id = goal.goal_id;
    c.expected_generation = generation;
    c.expected_stream_version = goal.stream_version;
    c.expected_goal_version = goal.goal_version;
    return c;
  }
  Result<canonical::Value> Pause(const host::ContinuityControl& c,
                                 const std::string& session = "session-1") {
    return controls_.Pause(sync::Background(), "opencode", session, c);
  }
  domain::Goal Goal(const std::string& session = "session-1") {
    return *host_->CoreSession(sync::Background(), session).value().root;
  }
  bool Marked() {
    return runtime_store_->ContinuityPaused(sync::Background(), "session-1").value();
  }
  std::string Runtime(const std::string& q) { return frontgoal::testing::SQL(RuntimePath(), q); }
  // A clear intent at the goal's and the policy's current versions.
  host::GoalClearControl ClearIntent(const std::string& key,
                                     const std::string& session = "session-1") {
    const core::SessionReceipt r = host_->CoreSession(sync::Background(), session).value();
    host::GoalClearControl c;
    c.idempotency_key = key;
    c.expected_goal_id = r.root->goal_id;
    c.expected_goal_version = r.root->goal_version;
    c.expected_stream_version = r.root->stream_version;
    c.expected_rsi_policy_revision = r.rsi_policy.revision;
    return c;
  }
  // A resume intent at the paused goal's versions carrying a turn of key and input.
  host::ContinuityControl ResumeIntent(const std::string& key, const std::string& turn_key,
                                       const std::string& input) {
    host::ContinuityControl c = Intent(key, Goal());
    canonical::Object turn;
    turn.Set("idempotency_key", canonical::Value(turn_key));
    turn.Set("input", canonical::Value(input));
    turn.Set("expected_generation", canonical::Value(int64_t{0}));
    c.turn = canonical::Value(std::move(turn));
    return c;
  }
  Result<host::TurnStatus> Resume(const host::ContinuityControl& c) {
    return controls_.Resume(sync::Background(), "opencode", "session-1", c);
  }
  // The turn's status once it left pending and accepted.
  std::string Settled(const std::string& key) {
    std::string status;
    for (int i = 0; i < 3000; ++i) {
      auto read = host_->Progress(sync::Background(), "session-1", key, 0);
      status = read ? read->status : read.error().Message();
      if (status != "pending" && status != "accepted") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  }
  Result<canonical::Value> Renewal(const host::PauseRenewalRequest& r) {
    return controls_.PauseRenewal(sync::Background(), "opencode", "session-1", r);
  }
  Result<canonical::Value> Clear(const host::GoalClearControl& c,
                                 const std::string& session = "session-1") {
    return controls_.Clear(sync::Background(), session, c);
  }

  static std::string Detail(const errors::Error& err) {
    const Fault* f = AsFault(err);
    return f != nullptr ? f->detail : "plain: " + err.Message();
  }
  // Changes a file behind the store that holds it open, as another process would.
  static void FileExec(const std::string& path, const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }
  void RuntimeExec(const std::string& statement) { FileExec(RuntimePath(), statement); }

  Deps cdeps_;
  Controls controls_{&cdeps_};
};

class HeldContinuityTest : public ContinuityTest {
 protected:
  void SetUp() override {
    hold_prompt_until_cancel_ = true;
    ContinuityTest::SetUp();
  }
};

// The Core as another client's write meets it between two steps of a control: the host and the
// controls both reach the real service through the pass-through that runs the test's hook.
class RacingContinuityTest : public ContinuityTest {
 protected:
  void BeforeHost() override {
    racing_ = std::make_unique<testing::RacingCore>(service());
    host_core_ = racing_.get();
  }
  void SetUp() override {
    ContinuityTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cdeps_.core = racing_.get();
  }
  std::unique_ptr<testing::RacingCore> racing_;
};

// A host with a second harness, "kilocode", beside "opencode".
class TwoHostContinuityTest : public ContinuityTest {
 protected:
  void SetUp() override {
    second_host_ = true;
    ContinuityTest::SetUp();
  }
};

// A fake of the runtime policy's public projector, named so: the policy of the receipt it is
// handed, with the retired execution capability.
class FakePolicyProjector : public host::RuntimePublic {
 public:
  Result<host::PolicyProjection> ProjectPolicy(const sync::Context&,
                                               const host::PolicyProjectionRequest& r) override {
    if (!r.receipt) return errors::Fail(errors::Error("no receipt"));
    return host::NewPolicyProjection(*r.receipt, {});
  }
  Result<host::ChildTasksProjection> ProjectChildTasks(const sync::Context&, std::string_view,
                                                       std::string_view) override {
    return errors::Fail(kErrUnsupported);
  }
  Result<host::RuntimeUsageProjection> ProjectUsage(const sync::Context&, std::string_view,
                                                    std::string_view) override {
    return errors::Fail(kErrUnsupported);
  }
};

// The revision of the base policy with the real policy controller as the reviser, over a Core
// that verifies its runtime guard.
class PolicyRevisionTest : public ContinuityTest {
 protected:
  void BeforeHost() override {
    // The Core's clock starts where the host's will, just before it, so that the sessions it
    // records started before the leases the controller checks were issued.
    CoreTest::clock_ = platform::time::Instant::FromUnixMillis(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    authority_ = runtimepolicy::testing_guard::MustAuthority(runtimepolicy::testing_guard::KeyA());
    ASSERT_NO_FATAL_FAILURE(
        MakeService(std::make_shared<runtimepolicy::GuardVerifier>(authority_, &clock_source_)));
    ASSERT_EQ(::mkdir(rsi_.Join("rsi").c_str(), 0700), 0);
    auto ledger = runtimepolicy::budget::Ledger::New(rsi_.Join("rsi/budget.db"),
                                                     [this] { return CoreTest::clock_; });
    ASSERT_TRUE(ledger) << ledger.error().Message();
    ledger_ = std::move(*ledger);
    auto intents = runtimepolicy::PolicyIntentStore::New(rsi_.Join("rsi/policy-intents.db"),
                                                         [this] { return CoreTest::clock_; });
    ASSERT_TRUE(intents) << intents.error().Message();
    intents_ = std::move(*intents);
    issuer_.emplace(authority_, &clock_source_);
    auto made = runtimepolicy::controller::NewController(
        authority_, nullptr, ledger_.get(), &service(), &*issuer_, intents_.get(),
        [this] { return now_; }, {});  // the host's clock, which issues the leases it checks
    ASSERT_TRUE(made) << made.error().Message();
    controller_ = std::move(*made);
    budget_port_ = controller_.get();  // a capped session's turns reserve through it
    runtime_public_ = &projector_;
  }
  void SetUp() override {
    ContinuityTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cdeps_.reviser = controller_.get();
  }
  Result<host::PolicyProjection> Revise(const std::string& key, const std::string& tokens,
                                        int64_t generation) {
    const std::string body =
        R"({"schema_version":2,"idempotency_key":")" + key + R"(","expected_generation":)" +
        std::to_string(generation) +
        R"(,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":)" + tokens + "}";
    host::AgentPolicyRevision revision = DZ_TRY(host::DecodeAgentPolicyRevision(body, false));
    return controls_.ReviseAgentPolicy(sync::Background(), "opencode", "session-1", lease_,
                                       revision);
  }

  testutil::TempDir rsi_;
  runtimepolicy::Authority authority_;
  std::unique_ptr<runtimepolicy::budget::Ledger> ledger_;
  std::unique_ptr<runtimepolicy::PolicyIntentStore> intents_;
  std::optional<runtimepolicy::GuardIssuer> issuer_;
  std::unique_ptr<runtimepolicy::controller::Controller> controller_;
  FakePolicyProjector projector_;
};

// A session without a bound goal: nothing is ready, and the pause asks for a goal.
TEST_P(ContinuityTest, UnboundSession) {
  auto created = service().CreateSession(core::CallContext(), Meta("open-1", ""),
                                         core::CreateSessionCommand{});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string id = created->value.session.session.session_id;
  const canonical::Value r = Ready(id);
  EXPECT_EQ(canonical::Encode(r).value(),
            R"({"clear_ready":false,"generation":0,"pause_ready":false,"reason":"no_bound_goal",)"
            R"("resume_ready":false,"rsi_policy_revision":1})");
  host::ContinuityControl c;
  c.idempotency_key = "pause-1";
  c.expected_goal_version = 1;
  EXPECT_EQ(Code(Pause(c, id).error()), "continuity_goal_required 409");
}

// The pause records and verifies the checkpoint and pauses the goal (stream +4, goal +2); the
// readiness then offers the resume; the same intent replays its receipt, another body under
// its key is refused at the fence.
TEST_P(ContinuityTest, PauseVerifiesACheckpointAndReplays) {
  const domain::Goal goal = BoundSession("session-1");
  const canonical::Value before = Ready();
  EXPECT_EQ(Text(before, "pause_ready"), "true");
  EXPECT_EQ(Text(before, "resume_ready"), "false");
  EXPECT_EQ(Text(before, "clear_ready"), "true");
  EXPECT_EQ(Text(before, "reason"), R"("")");
  EXPECT_EQ(Text(before, "goal_status"), R"("active")");
  EXPECT_EQ(Text(Ready(), "active_time").substr(0, 1), "{");

  const host::ContinuityControl intent = Intent("pause-1", goal);
  auto paused = Pause(intent);
  ASSERT_TRUE(paused) << paused.error().Message();
  const std::string checkpoint = Opaque("pausecp_", {"session-1", "pause-1"});
  EXPECT_EQ(Text(*paused, "status"), R"("paused")");
  EXPECT_EQ(Text(*paused, "checkpoint_id"), "\"" + checkpoint + "\"");
  EXPECT_EQ(Text(*paused, "goal_version"), std::to_string(goal.goal_version + 2));
  EXPECT_EQ(Text(*paused, "stream_version"), std::to_string(goal.stream_version + 4));
  EXPECT_EQ(Text(*paused, "verification_scope"), R"("core_recorded_state")");
  EXPECT_EQ(Goal().status, "paused");
  EXPECT_TRUE(Marked());
  // The fence went into the revision history.
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "0\n");

  // The checkpoint holds the fixed state; one pending criterion of one gives fraction 0 with
  // the coverage sentence.
  core::HistoryQuery q;
  q.goal_id = goal.goal_id;
  q.limit = 2000;
  const auto items = service().Timeline(core::CallContext(), Meta("", "session-1"), q).value();
  std::string payload;
  for (const core::TimelineItem& it : items)
    if (it.resource_id == checkpoint)
      payload = canonical::Encode(canonical::Value(it.payload)).value();
  EXPECT_NE(payload.find(R"("fraction_complete":0)"), std::string::npos) << payload;
  EXPECT_NE(payload.find("have not been verified. Fraction reflects recorded criterion coverage "
                         "only.\""),
            std::string::npos)
      << payload;
  EXPECT_NE(payload.find(R"("next_actions":["Refresh Vantorel continuity and verify external )"
                         R"(workspace state before continuing."])"),
            std::string::npos)
      << payload;

  const canonical::Value after = Ready();
  EXPECT_EQ(Text(after, "goal_status"), R"("paused")");
  EXPECT_EQ(Text(after, "pause_ready"), "false");
  EXPECT_EQ(Text(after, "resume_ready"), "true");
  EXPECT_EQ(Text(after, "reason"), R"("")");

  auto again = Pause(intent);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(canonical::Encode(*again).value(), canonical::Encode(*paused).value());
  EXPECT_EQ(Goal().stream_version, goal.stream_version + 4);

  host::ContinuityControl other = intent;
  other.checkpoint_id = "cp-other";
  EXPECT_EQ(Code(Pause(other).error()), "continuity_boundary_blocked 409");
}

// A goal with a recorded checkpoint pauses with that checkpoint's whole working state, fraction
// and milestones; the summary is the fixed text alone.
TEST_P(ContinuityTest, APauseKeepsTheLatestCheckpointsState) {
  const domain::Goal goal = BoundSession("session-1");
  core::CheckpointCommand earlier;
  earlier.goal_id = goal.goal_id;
  earlier.checkpoint_id = "cp-earlier";
  earlier.progress.summary = "Half way";
  earlier.progress.fraction_complete = 0.5;
  earlier.progress.milestones_completed = {"parser"};
  earlier.working_state.focus = "the lexer";
  earlier.working_state.next_actions = {"Benchmark the lexer"};
  earlier.working_state.blockers = {"No corpus"};
  earlier.expected_stream_version = goal.stream_version;
  earlier.expected_goal_version = goal.goal_version;
  ASSERT_TRUE(service().Checkpoint(core::CallContext(), Meta("cp-earlier", "session-1"), earlier));
  auto paused = Pause(Intent("pause-1", Goal()));
  ASSERT_TRUE(paused) << paused.error().Message();
  core::HistoryQuery q;
  q.goal_id = goal.goal_id;
  q.limit = 2000;
  const auto items = service().Timeline(core::CallContext(), Meta("", "session-1"), q).value();
  std::string payload;
  for (const core::TimelineItem& it : items)
    if (it.resource_id == Opaque("pausecp_", {"session-1", "pause-1"}))
      payload = canonical::Encode(canonical::Value(it.payload)).value();
  for (const std::string want :
       {R"("fraction_complete":0.5)", R"("milestones_completed":["parser"])",
        R"("focus":"the lexer")", R"("next_actions":["Benchmark the lexer"])",
        R"("blockers":["No corpus"])", "have not been verified.\""})
    EXPECT_NE(payload.find(want), std::string::npos) << want << " in " << payload;
  EXPECT_EQ(payload.find("criterion coverage"), std::string::npos) << payload;
}

// Fields are checked before anything is read or written.
TEST_P(ContinuityTest, FieldsAreCheckedFirst) {
  const domain::Goal goal = BoundSession("session-1");
  struct Case {
    std::string name;
    std::function<void(host::ContinuityControl&)> change;
  };
  const std::vector<Case> cases = {
      {"turn member", [](auto& c) { c.turn = canonical::Decode(R"({"input":"go"})").value(); }},
      {"goal version 0", [](auto& c) { c.expected_goal_version = 0; }},
      {"negative generation", [](auto& c) { c.expected_generation = -1; }},
      {"negative stream version", [](auto& c) { c.expected_stream_version = -1; }},
      {"key with a space", [](auto& c) { c.idempotency_key = " pause-1"; }},
      {"key of 129 bytes", [](auto& c) { c.idempotency_key = std::string(129, 'k'); }},
      {"malformed checkpoint id", [](auto& c) { c.checkpoint_id = "-cp"; }},
  };
  for (const Case& c : cases) {
    host::ContinuityControl intent = Intent("pause-1", goal);
    c.change(intent);
    auto r = Pause(intent);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), kErrInvalidRequest)) << c.name << ": " << Code(r.error());
  }
  // A key of 128 bytes is accepted.
  EXPECT_TRUE(Pause(Intent(std::string(128, 'k'), goal)));
  EXPECT_FALSE(Marked() && Goal().status != "paused");
}

// Stale versions or another goal refuse the pause and give the fence back, so a fresh intent
// at the current versions pauses.
TEST_P(ContinuityTest, VersionConflictsReleaseTheFence) {
  const domain::Goal goal = BoundSession("session-1");
  host::ContinuityControl stale = Intent("pause-1", goal);
  stale.expected_stream_version += 1;
  EXPECT_EQ(Code(Pause(stale).error()), "continuity_version_conflict 409");
  host::ContinuityControl other = Intent("pause-2", goal);
  other.expected_goal_id = "goal-elsewhere";
  auto refused = Pause(other);
  EXPECT_EQ(Code(refused.error()), "continuity_version_conflict 409");
  EXPECT_NE(refused.error().Message().find("differs from this continuity intent"),
            std::string::npos);
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "0\n");
  EXPECT_FALSE(Marked());
  EXPECT_TRUE(Pause(Intent("pause-3", goal)));
}

// A running turn blocks the fence; with its key the pause marks itself pending and the agent
// receives the cancel. A completed turn named by the key writes nothing.
TEST_P(HeldContinuityTest, RunningTurnIsCancelledForThePause) {
  const domain::Goal goal = BoundSession("session-1");
  host::SubmitResult started =
      host_->Submit(sync::Background(), "opencode", "session-1", Request("turn-1", 0), true);
  ASSERT_FALSE(started.error) << started.error->Message();
  // Wait until the agent holds the prompt (it answers once its cancel arrives).
  for (int i = 0; i < 3000 && agent_.RequestParams("session/prompt").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Runtime("SELECT count(*) FROM runtime_turn_admissions"), "1\n");
  const int64_t generation = runtime_store_->Get(sync::Background(), "session-1")->generation;

  EXPECT_EQ(Code(Pause(Intent("pause-1", goal, generation)).error()),
            "continuity_boundary_blocked 409");
  EXPECT_FALSE(Marked());
  host::ContinuityControl cancel = Intent("pause-2", goal, generation);
  cancel.cancel_idempotency_key = "turn-1";
  // The renewal of that pause is not ready while the turn runs uncancelled.
  host::PauseRenewalRequest renewal;
  renewal.request = cancel;
  renewal.expected_policy_revision =
      host_->CoreSession(sync::Background(), "session-1").value().rsi_policy.revision;
  auto early = Renewal(renewal);
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_EQ(canonical::Encode(*early).value(),
            R"({"generation":0,"original_idempotency_key":"","ready":false})");
  EXPECT_EQ(Code(Pause(cancel).error()), "pause_pending 409");
  EXPECT_TRUE(Marked());

  EXPECT_EQ(Text(Ready(), "reason"), R"("pause_pending")");
  // The running turn holds the boundary against a clear too.
  EXPECT_EQ(Code(Clear(ClearIntent("clear-1")).error()), "continuity_boundary_blocked 409");
  // The agent answers its prompt only once the cancel arrived: the turn ends.
  const std::string status = Settled("turn-1");
  EXPECT_NE(status, "pending");
  EXPECT_NE(status, "accepted");
  const std::vector<std::string> received = agent_.ReceivedMethods();
  EXPECT_NE(std::find(received.begin(), received.end(), "session/cancel"), received.end());
  // The cancelled first turn settled and the session stands at generation 2: the renewal is
  // ready, until the pause intent itself runs.
  auto settled = Renewal(renewal);
  ASSERT_TRUE(settled) << settled.error().Message();
  EXPECT_EQ(canonical::Encode(*settled).value(),
            R"({"generation":2,"original_idempotency_key":"pause-2","ready":true})");
  // The renewal's own checks come first.
  struct Case {
    std::string name;
    std::function<void(host::PauseRenewalRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"generation 0", [](auto& r) { r.request.expected_generation = 0; }},
      {"generation 2", [](auto& r) { r.request.expected_generation = 2; }},
      {"no cancel key", [](auto& r) { r.request.cancel_idempotency_key.reset(); }},
      {"a checkpoint id", [](auto& r) { r.request.checkpoint_id = "cp-1"; }},
      {"no goal id", [](auto& r) { r.request.expected_goal_id.reset(); }},
      {"policy revision 0", [](auto& r) { r.expected_policy_revision = 0; }},
  };
  for (const Case& c : cases) {
    host::PauseRenewalRequest bad = renewal;
    c.change(bad);
    auto r = Renewal(bad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), kErrInvalidRequest)) << c.name;
  }
  const std::string not_ready = R"({"generation":0,"original_idempotency_key":"","ready":false})";
  // A cancelled first turn whose outcome is held as ambiguous (as a lost provider answer leaves
  // it in the journal) is no settled pause; its receipt back, the read is ready again.
  const std::string where = " WHERE idempotency_key='turn-1'";
  std::string receipt = frontgoal::testing::SQL(
      JournalPath(), "SELECT hex(receipt) FROM session_turn_journal" + where);
  ASSERT_FALSE(receipt.empty());
  receipt.pop_back();
  ASSERT_NO_FATAL_FAILURE(
      FileExec(JournalPath(),
               "UPDATE session_turn_journal SET status='ambiguous', receipt=NULL, "
               "ambiguity_reason='provider_outcome_unknown'" +
                   where));
  EXPECT_EQ(canonical::Encode(Renewal(renewal).value()).value(), not_ready);
  ASSERT_NO_FATAL_FAILURE(
      FileExec(JournalPath(), "UPDATE session_turn_journal SET status='completed', receipt=X'" +
                                  receipt + "', ambiguity_reason=NULL" + where));
  EXPECT_EQ(canonical::Encode(Renewal(renewal).value()).value(),
            canonical::Encode(*settled).value());
  // Once the pause intent's first phase (its resume-bundle read) is recorded in the Core, the
  // read is no longer ready, even at the versions that read left.
  const IntentIDs ids = IntentIDsOf("pause", "session-1", "pause-2");
  core::ResumeGoalCommand read;
  read.goal_id = goal.goal_id;
  read.replay_scope = ids.replay_scope;
  read.expected_stream_version = Goal().stream_version;
  auto recorded = service().ResumeGoal(core::CallContext(), Meta(ids.read_key, "session-1"), read);
  ASSERT_TRUE(recorded) << recorded.error().Message();
  host::PauseRenewalRequest refreshed = renewal;
  refreshed.request.expected_stream_version = Goal().stream_version;
  refreshed.request.expected_goal_version = Goal().goal_version;
  EXPECT_EQ(canonical::Encode(Renewal(refreshed).value()).value(), not_ready);
}

// The key of a turn that already completed: refused at the fence (the generation moved on), then
// blocked with nothing marked.
TEST_P(ContinuityTest, CompletedTurnKeyWritesNothing) {
  const domain::Goal bound = BoundSession("session-1");
  (void)bound;
  host::SubmitResult done =
      host_->Submit(sync::Background(), "opencode", "session-1", Request("turn-1", 0), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  const domain::Goal goal = Goal();
  host::ContinuityControl cancel = Intent("pause-1", goal, done.status.session.generation + 1);
  cancel.cancel_idempotency_key = "turn-1";
  EXPECT_EQ(Code(Pause(cancel).error()), "continuity_boundary_blocked 409");
  EXPECT_FALSE(Marked());
  EXPECT_EQ(Goal().status, "active");
}

// The resume activates the goal and runs one permitted turn whose prompt carries the verified
// checkpoint; the input is trimmed (8192 bytes as sent pass the size step).
TEST_P(ContinuityTest, ResumeRunsOnePermittedTurn) {
  const domain::Goal goal = BoundSession("session-1");
  auto paused = Pause(Intent("pause-1", goal));
  ASSERT_TRUE(paused) << paused.error().Message();
  const domain::Goal at = Goal();
  const std::string input = "  " + std::string(8188, 'x') + "  ";
  auto resumed = Resume(ResumeIntent("resume-1", "turn-r1", input));
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(Settled("turn-r1"), "completed");
  const domain::Goal active = Goal();
  EXPECT_EQ(active.status, "active");
  EXPECT_EQ(active.stream_version, at.stream_version + 2);
  EXPECT_EQ(active.goal_version, at.goal_version + 1);
  // The turn's admission retired the fence, its permit and the pause marker.
  EXPECT_FALSE(Marked());
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "0\n");
  // The agent reads the trimmed input as the prompt's first block and the session's binding with
  // the verified checkpoint as its own-continuity block.
  const std::vector<canonical::Value> prompts = agent_.RequestParams("session/prompt");
  ASSERT_FALSE(prompts.empty());
  const canonical::Value* blocks = prompts.back().AsObject().Find("prompt");
  ASSERT_TRUE(blocks != nullptr && blocks->IsArray() && blocks->AsArray().size() >= 2);
  EXPECT_EQ(Text(blocks->AsArray()[0], "text"), "\"" + std::string(8188, 'x') + "\"");
  const canonical::Value* own_text = blocks->AsArray()[1].AsObject().Find("text");
  ASSERT_TRUE(own_text != nullptr && own_text->IsString());
  const std::string own(own_text->AsString());
  const std::string id = Text(*paused, "checkpoint_id");
  EXPECT_NE(own.find("<vantorel_own_continuity>"), std::string::npos) << own;
  EXPECT_NE(own.find(R"("checkpoint":{"checkpoint_id":)" + id), std::string::npos) << own;
  EXPECT_NE(own.find(R"("working_state_omitted":true)"), std::string::npos) << own;
}

// The checkpoint a resumed turn carries: four next actions and four blockers of at most 400
// bytes, the summary at most 1500, the working state left out, inside the fixed frame.
// The intent fingerprint is of the decoded intent: a resume turn written with its defaults
// spelled out, its members in another order or the model under its alias is the same intent;
// another input, key or generation is another.
TEST(IntentFingerprint, IsOfTheDecodedTurn) {
  auto of = [](const std::string& turn, int64_t generation = 0) {
    host::ContinuityControl c;
    c.idempotency_key = "resume-1";
    c.expected_goal_id = "goal-1";
    c.expected_goal_version = 2;
    c.expected_generation = generation;
    c.turn = canonical::Decode(turn).value();
    auto f = IntentFingerprint("resume", "goal-1", "session-1", c);
    EXPECT_TRUE(f) << f.error().Message();
    return f.value_or("");
  };
  const std::string base = of(R"({"idempotency_key":"turn-1","input":"go","model":"m1"})");
  ASSERT_EQ(base.size(), 64u);
  struct Case {
    const char* name;
    std::string turn;
    int64_t generation;
    bool same;
  };
  const Case cases[] = {
      {"members in another order", R"({"model":"m1","input":"go","idempotency_key":"turn-1"})", 0,
       true},
      {"defaults spelled out",
       R"({"idempotency_key":"turn-1","input":"go","model":"m1","expected_generation":0,)"
       R"("fast":false,"no_memory_writes":false,"attachments":[],"native_connections":[]})",
       0, true},
      {"the model under its alias", R"({"idempotency_key":"turn-1","input":"go","model_id":"m1"})",
       0, true},
      {"another input", R"({"idempotency_key":"turn-1","input":"stop","model":"m1"})", 0, false},
      {"another turn key", R"({"idempotency_key":"turn-2","input":"go","model":"m1"})", 0, false},
      {"another generation", R"({"idempotency_key":"turn-1","input":"go","model":"m1"})", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(of(c.turn, c.generation) == base, c.same);
  }
  // A turn that does not decode has no fingerprint.
  host::ContinuityControl bad;
  bad.idempotency_key = "resume-1";
  bad.turn = canonical::Decode(R"({"input":"go","unknown":1})").value();
  EXPECT_FALSE(IntentFingerprint("resume", "goal-1", "session-1", bad));
}

TEST(ResumeFrame, BoundsTheCheckpoint) {
  domain::Checkpoint cp;
  cp.checkpoint_id = "pausecp_1";
  cp.goal_id = "goal-1";
  cp.goal_version = 3;
  cp.stream_version = 9;
  cp.state_hash = std::string(64, 'a');
  cp.progress.summary = std::string(1600, 's');
  for (int i = 0; i < 7; ++i) {
    cp.working_state.next_actions.push_back(std::to_string(i) + std::string(500, 'n'));
    cp.working_state.blockers.push_back("b<" + std::to_string(i));
  }
  cp.working_state.focus = "not carried";
  const acp::VerifiedCheckpointContext v = VerifiedContextOf(cp);
  EXPECT_EQ(v.progress_summary.size(), 1500U);
  EXPECT_TRUE(v.summary_truncated);
  ASSERT_EQ(v.next_actions.size(), 4U);
  EXPECT_EQ(v.next_actions[3].size(), 400U);
  EXPECT_EQ(v.next_actions[3].substr(0, 1), "3");
  ASSERT_EQ(v.blockers.size(), 4U);
  EXPECT_EQ(v.blockers[0], "b\\u003c0");
  const std::string frame = ResumeFrame("goal-1", v).value();
  EXPECT_TRUE(
      frame.starts_with("Resume authorized work on the bound Vantorel goal goal-1. Core "
                        "verified the following durable checkpoint;"));
  const size_t open =
      frame.find("\n<vantorel_verified_checkpoint>{\"checkpoint_id\":\"pausecp_1\",");
  ASSERT_NE(open, std::string::npos) << frame;
  EXPECT_TRUE(frame.ends_with(R"("working_state_omitted":true}</vantorel_verified_checkpoint>)"));
  EXPECT_EQ(frame.find("not carried"), std::string::npos);
}

// The resume's refusals: fields before any read, then the size, the turn key and the checkpoint.
TEST_P(ContinuityTest, ResumeRefusals) {
  const domain::Goal goal = BoundSession("session-1");
  host::SubmitResult first =
      host_->Submit(sync::Background(), "opencode", "session-1", Request("turn-1", 0), false);
  ASSERT_FALSE(first.error) << first.error->Message();
  const int64_t generation = first.status.session.generation;
  auto paused = Pause(Intent("pause-1", Goal(), generation));
  ASSERT_TRUE(paused) << paused.error().Message();
  auto at = [&](host::ContinuityControl c) {
    c.expected_generation = generation;
    canonical::Object turn(c.turn.AsObject());
    turn.Set("expected_generation", canonical::Value(generation));
    c.turn = canonical::Value(std::move(turn));
    return c;
  };
  host::ContinuityControl no_turn = at(ResumeIntent("resume-1", "turn-2", "go"));
  no_turn.turn = canonical::Value(canonical::Null{});
  host::ContinuityControl cancel = at(ResumeIntent("resume-2", "turn-2", "go"));
  cancel.cancel_idempotency_key = "turn-1";
  host::ContinuityControl other_generation = ResumeIntent("resume-3", "turn-2", "go");
  other_generation.expected_generation = generation;
  for (const host::ContinuityControl& c : {no_turn, cancel, other_generation}) {
    auto r = Resume(c);
    ASSERT_FALSE(r) << c.idempotency_key;
    EXPECT_TRUE(errors::Is(r.error(), kErrInvalidRequest)) << c.idempotency_key;
  }
  auto large = Resume(at(ResumeIntent("resume-4", "turn-2", std::string(8193, 'x'))));
  ASSERT_FALSE(large);
  EXPECT_EQ(Code(large.error()), "continuity_context_too_large 413");
  auto used = Resume(at(ResumeIntent("resume-5", "turn-1", "go")));
  ASSERT_FALSE(used);
  EXPECT_EQ(Code(used.error()), "idempotency_conflict 409");
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "0\n");
  EXPECT_EQ(Goal().status, "paused");
}

// A goal paused outside the controls has no checkpoint: the resume stops after the bundle read
// and keeps its fence, so the same intent can be retried.
TEST_P(ContinuityTest, ResumeNeedsACheckpoint) {
  const domain::Goal goal = BoundSession("session-1");
  core::TransitionGoalCommand move;
  move.goal_id = goal.goal_id;
  move.target_status = "paused";
  move.expected_stream_version = goal.stream_version;
  move.expected_goal_version = goal.goal_version;
  ASSERT_TRUE(
      service().TransitionGoal(core::CallContext(), Meta("pause-direct", "session-1"), move));
  EXPECT_EQ(Text(Ready(), "reason"), R"("no_verified_checkpoint")");
  auto r = Resume(ResumeIntent("resume-1", "turn-1", "go"));
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "continuity_checkpoint_required 409");
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "1\n");
}

// The clear abandons the paused goal (binding and history kept), read back from the Core, and
// lifts the pause with its fence; a repeat answers the same receipt; the abandoned goal cannot be
// cleared again.
TEST_P(ContinuityTest, ClearAbandonsThePausedGoal) {
  const domain::Goal goal = BoundSession("session-1");
  ASSERT_TRUE(Pause(Intent("pause-1", goal)));
  ASSERT_TRUE(Marked());
  const host::GoalClearControl intent = ClearIntent("clear-1");
  auto cleared = Clear(intent);
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_EQ(canonical::Encode(*cleared).value(),
            R"({"binding_retained":true,"goal_id":")" + goal.goal_id + R"(","goal_version":)" +
                std::to_string(intent.expected_goal_version + 1) +
                R"(,"history_retained":true,"status":"abandoned","stream_version":)" +
                std::to_string(intent.expected_stream_version + 1) + "}");
  const core::SessionReceipt after = host_->CoreSession(sync::Background(), "session-1").value();
  ASSERT_TRUE(after.root_goal_id);
  EXPECT_EQ(*after.root_goal_id, goal.goal_id);
  EXPECT_EQ(after.root->status, "abandoned");
  EXPECT_FALSE(Marked());
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "0\n");

  auto again = Clear(intent);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(canonical::Encode(*again).value(), canonical::Encode(*cleared).value());
  auto abandoned = Clear(ClearIntent("clear-2"));
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(Code(abandoned.error()), "continuity_version_conflict 409");
  EXPECT_NE(abandoned.error().Message().find("Current goal or policy changed before clearing"),
            std::string::npos);
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "0\n");
}

// The clear's refusals, each before anything changes.
TEST_P(ContinuityTest, ClearRefusals) {
  BoundSession("session-1");
  struct Case {
    std::string name;
    std::function<void(host::GoalClearControl&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"revision 0", [](auto& c) { c.expected_rsi_policy_revision = 0; }, "invalid"},
      {"goal version 0", [](auto& c) { c.expected_goal_version = 0; }, "invalid"},
      {"negative generation", [](auto& c) { c.expected_generation = -1; }, "invalid"},
      {"malformed goal id", [](auto& c) { c.expected_goal_id = "-g"; }, "invalid"},
      {"another goal", [](auto& c) { c.expected_goal_id = "goal-elsewhere"; },
       "continuity_version_conflict 409"},
      {"a later policy revision", [](auto& c) { c.expected_rsi_policy_revision += 1; },
       "continuity_version_conflict 409"},
      {"a stale stream version", [](auto& c) { c.expected_stream_version -= 1; },
       "continuity_version_conflict 409"},
      {"another generation", [](auto& c) { c.expected_generation = 3; },
       "continuity_boundary_blocked 409"},
  };
  for (const Case& c : cases) {
    host::GoalClearControl intent = ClearIntent("clear-" + std::to_string(&c - cases.data()));
    c.change(intent);
    auto r = Clear(intent);
    ASSERT_FALSE(r) << c.name;
    if (c.code == "invalid") {
      EXPECT_TRUE(errors::Is(r.error(), kErrInvalidRequest)) << c.name << ": " << Code(r.error());
    } else {
      EXPECT_EQ(Code(r.error()), c.code) << c.name;
    }
  }
  EXPECT_EQ(Goal().status, "active");
  EXPECT_FALSE(Marked());
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "0\n");
}

// A goal the Core completed cannot be cleared: the transition table allows no move from
// completed to abandoned, so the granted fence is given back with the conflict.
TEST_P(ContinuityTest, AClearOfACompletedGoalGivesTheFenceBack) {
  const domain::Goal goal = BoundSession("session-1");
  domain::CriterionEvidenceDraft evidence;
  evidence.criterion_id = "c-1";
  evidence.kind = "observation";
  evidence.summary = "benchmarks pass";
  evidence.source_uri = "file:///ci.log";
  core::CheckpointCommand checkpoint;
  checkpoint.goal_id = goal.goal_id;
  checkpoint.checkpoint_id = "cp-done";
  checkpoint.progress.summary = "Done";
  checkpoint.progress.fraction_complete = 1;
  checkpoint.criterion_evidence = {evidence};
  checkpoint.expected_stream_version = goal.stream_version;
  checkpoint.expected_goal_version = goal.goal_version;
  auto recorded =
      service().Checkpoint(core::CallContext(), Meta("complete-cp", "session-1"), checkpoint);
  ASSERT_TRUE(recorded) << recorded.error().Message();
  const domain::Goal at = Goal();
  core::TransitionGoalCommand complete;
  complete.goal_id = goal.goal_id;
  complete.target_status = "completed";
  complete.required_checkpoint_id = "cp-done";
  complete.required_criterion_evidence = {evidence};
  complete.expected_stream_version = at.stream_version;
  complete.expected_goal_version = at.goal_version;
  auto completed =
      service().TransitionGoal(core::CallContext(), Meta("complete-1", "session-1"), complete);
  ASSERT_TRUE(completed) << completed.error().Message();
  ASSERT_EQ(Goal().status, "completed");
  auto r = Clear(ClearIntent("clear-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "continuity_version_conflict 409");
  EXPECT_EQ(Detail(r.error()),
            "Current goal or policy changed before clearing. Refresh before a new intent.");
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "0\n");
  EXPECT_FALSE(Marked());
  EXPECT_EQ(Goal().status, "completed");
}

// The body of a base policy revision: schema 3 is retired before anything else is read; every
// other rule is a plain refusal, a repeated member among them.
TEST(AgentPolicyRevision, BodyRules) {
  auto body = [](const std::string& cost, const std::string& tokens, const std::string& more = "",
                 const std::string& schema = "2", const std::string& mode = "base") {
    return R"({"schema_version":)" + schema +
           R"(,"idempotency_key":"rev-1","expected_generation":0,"mode":")" + mode +
           R"(","max_api_cost_micro_usd":)" + cost + R"(,"max_session_tokens":)" + tokens + more +
           "}";
  };
  struct Case {
    std::string name, body, want;  // want: "ok", "invalid" or a fault code
  };
  const std::vector<Case> cases = {
      {"caps null", body("null", "null"), "ok"},
      {"caps at their bounds", body("1000000000000000", "2000000000"), "ok"},
      {"caps of 1", body("1", "1"), "ok"},
      {"cost 0", body("0", "null"), "invalid"},
      {"cost above 10^15", body("1000000000000001", "null"), "invalid"},
      {"tokens above 2*10^9", body("null", "2000000001"), "invalid"},
      {"a float cap", body("1.5", "null"), "invalid"},
      {"schema 3 with members missing", R"({"schema_version":3})", "rsi_retired 410"},
      {"schema 3 with mode rsi_auto", body("null", "null", "", "3", "rsi_auto"), "rsi_retired 410"},
      {"schema 2 with members missing", R"({"schema_version":2,"mode":"base"})", "invalid"},
      {"mode rsi_auto", body("null", "null", "", "2", "rsi_auto"), "invalid"},
      {"a seventh member", body("null", "null", R"(,"extra":1)"), "invalid"},
      {"a repeated member", body("null", "1", R"(,"max_session_tokens":null)"), "invalid"},
      {"no schema", R"({"mode":"base"})", "invalid"},
      {"trailing data", body("null", "null") + "{}", "invalid"},
  };
  for (const Case& c : cases) {
    auto r = host::DecodeAgentPolicyRevision(c.body, false);
    if (c.want == "ok") {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->idempotency_key, "rev-1") << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    if (c.want == "invalid") {
      EXPECT_TRUE(errors::Is(r.error(), kErrInvalidRequest)) << c.name << ": " << Code(r.error());
    } else {
      EXPECT_EQ(Code(r.error()), c.want) << c.name;
    }
  }
  // The intent keeps the four policy members as sent.
  auto ok = host::DecodeAgentPolicyRevision(body("5", "null"), false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(
      ok->intent,
      R"({"max_api_cost_micro_usd":5,"max_session_tokens":null,"mode":"base","schema_version":2})");
  // 16384 bytes are read, 16385 are not.
  const std::string base = body("null", "null");
  const std::string pad = std::string(16384 - base.size(), ' ');
  EXPECT_TRUE(host::DecodeAgentPolicyRevision(base + pad, false));
  EXPECT_FALSE(host::DecodeAgentPolicyRevision(base + pad + " ", false));
}

// A turn's base policy intent: the retired schema and modes answer as retired, everything else
// that is not exactly the four members within their bounds is a plain refusal.
TEST(BasePolicyIntent, Rules) {
  auto intent = [](const std::string& cost, const std::string& tokens,
                   const std::string& mode = "base", const std::string& more = "") {
    return R"({"schema_version":2,"mode":")" + mode + R"(","max_api_cost_micro_usd":)" + cost +
           R"(,"max_session_tokens":)" + tokens + more + "}";
  };
  struct Case {
    std::string name, intent, want;  // want: "ok", "invalid" or a fault code
  };
  const std::vector<Case> cases = {
      {"caps null", intent("null", "null"), "ok"},
      {"caps of 1", intent("1", "1"), "ok"},
      {"caps at their bounds", intent("1000000000000000", "2000000000"), "ok"},
      {"cost 0", intent("0", "null"), "invalid"},
      {"tokens 0", intent("null", "0"), "invalid"},
      {"cost above 10^15", intent("1000000000000001", "null"), "invalid"},
      {"tokens above 2*10^9", intent("null", "2000000001"), "invalid"},
      {"a negative cap", intent("-1", "null"), "invalid"},
      {"a cap as a string", intent(R"("5")", "null"), "invalid"},
      {"a member missing", R"({"schema_version":2,"mode":"base","max_session_tokens":1})",
       "invalid"},
      {"a fifth member", intent("null", "null", "base", R"(,"extra":1)"), "invalid"},
      {"a repeated member", intent("null", "1", "base", R"(,"max_session_tokens":2)"), "invalid"},
      {"mode rsi_auto", intent("null", "null", "rsi_auto"), "rsi_retired 410"},
      {"mode rsi_base", intent("null", "null", "rsi_base"), "rsi_retired 410"},
      {"another mode", intent("null", "null", "rsi_other"), "invalid"},
      {"schema 3 alone", R"({"schema_version":3})", "rsi_retired 410"},
      {"no schema", R"({"mode":"rsi_auto"})", "invalid"},
      {"a float", intent("1.0", "null"), "invalid"},
      {"not an object", "[]", "invalid"},
  };
  for (const Case& c : cases) {
    Status r = host::ValidateBasePolicyIntent(c.intent);
    if (c.want == "ok") {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else if (c.want == "invalid") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(errors::Is(r.error(), kErrInvalidRequest)) << c.name << ": " << Code(r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(Code(r.error()), c.want) << c.name;
    }
  }
}

// A changed policy on a live runtime commits the fence (a new segment at the next generation); an
// unchanged one only completes it; a repeat answers again without touching the runtime; another
// body under the key is a conflict.
TEST_P(PolicyRevisionTest, RevisionsSettleTheFence) {
  BoundSession("session-1");
  host::SubmitResult first =
      host_->Submit(sync::Background(), "opencode", "session-1", Request("turn-1", 0), false);
  ASSERT_FALSE(first.error) << first.error->Message();
  const int64_t generation = first.status.session.generation;
  const int64_t revision =
      host_->CoreSession(sync::Background(), "session-1").value().rsi_policy.revision;

  // The policy the session already has: the fence is only completed.
  auto unchanged = Revise("rev-0", "null", generation);
  ASSERT_TRUE(unchanged) << Code(unchanged.error());
  EXPECT_EQ(runtime_store_->Get(sync::Background(), "session-1")->generation, generation);
  EXPECT_EQ(host_->CoreSession(sync::Background(), "session-1").value().rsi_policy.revision,
            revision);

  auto capped = Revise("rev-1", "2000000000", generation);
  ASSERT_TRUE(capped) << Code(capped.error());
  EXPECT_NE(capped->MarshalJSON().value().find("2000000000"), std::string::npos);
  const Session moved = runtime_store_->Get(sync::Background(), "session-1").value();
  EXPECT_EQ(moved.generation, generation + 1);
  ASSERT_TRUE(moved.pending);
  EXPECT_EQ(moved.pending->reason_code.value_or(""), "policy_route_rebind");
  EXPECT_EQ(host_->CoreSession(sync::Background(), "session-1").value().rsi_policy.revision,
            revision + 1);

  // A repeat answers again without touching the runtime; another body under the key conflicts;
  // the old generation is stale.
  auto again = Revise("rev-1", "2000000000", generation);
  ASSERT_TRUE(again) << Code(again.error());
  EXPECT_EQ(again->MarshalJSON().value(), capped->MarshalJSON().value());
  EXPECT_EQ(runtime_store_->Get(sync::Background(), "session-1")->generation, generation + 1);
  EXPECT_EQ(Code(Revise("rev-1", "1999999999", generation).error()),
            "rsi_policy_intent_conflict 409");
  EXPECT_EQ(Code(Revise("rev-2", "1999999999", generation).error()),
            "runtime_generation_stale 409");

  // The segment the commit opened holds the boundary until a turn takes it.
  EXPECT_EQ(Code(Revise("rev-3", "1999999999", generation + 1).error()),
            "rsi_policy_boundary_blocked 409");
  host::SubmitResult second = host_->Submit(sync::Background(), "opencode", "session-1",
                                            Request("turn-2", generation + 1), false);
  ASSERT_FALSE(second.error) << second.error->Message();
  const int64_t taken = second.status.session.generation;
  auto later = Revise("rev-3", "1999999999", taken);
  ASSERT_TRUE(later) << Code(later.error());
  EXPECT_EQ(runtime_store_->Get(sync::Background(), "session-1")->generation, taken + 1);
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "0\n");
}

// A resume sent by another harness than the one the session runs on is refused with the route
// fault and gives its fence back; the session's own harness then resumes with the same intent.
TEST_P(TwoHostContinuityTest, AResumeFromAnotherHostIsRefused) {
  BoundSession("session-1");
  host::SubmitResult first =
      host_->Submit(sync::Background(), "opencode", "session-1", Request("turn-1", 0), false);
  ASSERT_FALSE(first.error) << first.error->Message();
  const int64_t generation = first.status.session.generation;
  ASSERT_TRUE(Pause(Intent("pause-1", Goal(), generation)));
  host::ContinuityControl c = ResumeIntent("resume-1", "turn-2", "go");
  c.expected_generation = generation;
  canonical::Object turn(c.turn.AsObject());
  turn.Set("expected_generation", canonical::Value(generation));
  c.turn = canonical::Value(std::move(turn));
  auto other = controls_.Resume(sync::Background(), "kilocode", "session-1", c);
  ASSERT_FALSE(other);
  EXPECT_EQ(Code(other.error()), "continuity_boundary_blocked 409");
  EXPECT_EQ(Detail(other.error()),
            "Resume must use the canonical session's current harness route.");
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "0\n");
  EXPECT_EQ(Goal().status, "paused");
  auto own = controls_.Resume(sync::Background(), "opencode", "session-1", c);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(Settled("turn-2"), "completed");
  EXPECT_EQ(Goal().status, "active");
}

// A Core version conflict met inside the pause (another client moved the goal just before the
// pause's checkpoint) gives the fence back and answers the continuity conflict, so a fresh intent
// at the new versions pauses; any other Core fault (another request already holding the
// checkpoint's idempotency key) keeps the fence for the same intent's retry.
TEST_P(RacingContinuityTest, TheGuardReleasesTheFenceOnlyOnAVersionConflict) {
  const domain::Goal goal = BoundSession("session-1");
  racing_->Before("Checkpoint", 1, [&] {
    const domain::Goal now = Goal();
    core::UpdateGoalCommand update;
    update.goal_id = now.goal_id;
    update.description = "Moved by another client";
    update.expected_stream_version = now.stream_version;
    update.expected_goal_version = now.goal_version;
    auto moved =
        service().UpdateGoal(core::CallContext(), Meta("other-client-1", "session-1"), update);
    ASSERT_TRUE(moved) << moved.error().Message();
  });
  auto conflicted = Pause(Intent("pause-1", goal));
  ASSERT_FALSE(conflicted);
  EXPECT_EQ(Code(conflicted.error()), "continuity_version_conflict 409");
  EXPECT_EQ(Detail(conflicted.error()),
            "A Core version changed before provider admission. Recorded snapshot phases remain "
            "durable; refresh continuity and start a new intent.");
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "0\n");
  EXPECT_EQ(Goal().status, "active");
  auto fresh = Pause(Intent("pause-2", Goal()));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(Goal().status, "paused");

  const domain::Goal other = BoundSession("session-2");
  racing_->Before("Checkpoint", 1, [&] {
    core::CheckpointCommand taken;
    taken.goal_id = other.goal_id;
    taken.checkpoint_id = "cp-another-request";
    taken.progress.summary = "Another request under the same key";
    taken.expected_stream_version = other.stream_version + 1;
    taken.expected_goal_version = other.goal_version;
    auto recorded = service().Checkpoint(
        core::CallContext(),
        Meta(Opaque("continuity_checkpoint_", {"session-2", "pause-1"}), "session-2"), taken);
    ASSERT_TRUE(recorded) << recorded.error().Message();
  });
  auto kept = Pause(Intent("pause-1", other), "session-2");
  ASSERT_FALSE(kept);
  const core::Fault* fault = core::FindFault(kept.error());
  ASSERT_NE(fault, nullptr) << kept.error().Message();
  EXPECT_EQ(fault->code, "idempotency_conflict");
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions WHERE session_id='session-2'"),
            "1\n");
}

// A front-goal claim whose goal is paused by another client after the turn was admitted is
// refused at the final fence and settled there like a refusal before admission: a start on a
// new session leaves no runtime session, a check on a running one keeps its runtime; neither
// keeps an admission or a preparation, the turn's entry ends failed, and a retry of the same
// request is answered with the recorded rejection and never reaches the agent.
TEST_P(RacingContinuityTest, AClaimRefusedAtTheFinalFenceIsSettled) {
  struct Case {
    const char* name;
    bool start;
    std::string sessions;  // runtime sessions of the session afterwards
  };
  const Case cases[] = {{"start on a new session", true, "0\n"},
                        {"check on a running session", false, "1\n"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string session = "fence-" + std::to_string(i);
    const domain::Goal goal = BoundSession(session);
    const std::string key = "claim-" + std::to_string(i);
    host::TurnRequest claim = Request(key, 0);
    if (c.start) {
      auto scope = scope_.Project(sync::Background(), session, goal.goal_id, 0, lease_, true);
      ASSERT_TRUE(scope) << scope.error().Message();
      claim.front_goal_start = StartOf(*scope);
    } else {
      host::SubmitResult first =
          host_->Submit(sync::Background(), "opencode", session, Request("turn-1", 0), false);
      ASSERT_FALSE(first.error) << first.error->Message();
      const int64_t generation = first.status.session.generation;
      auto scope =
          scope_.Project(sync::Background(), session, goal.goal_id, generation, lease_, false);
      ASSERT_TRUE(scope && scope->continue_ready)
          << (scope ? scope->reason : scope.error().Message());
      claim = Request(key, generation);
      claim.front_goal_check = CheckOf(*scope, *first.status.turn);
    }
    const size_t prompts = agent_.RequestParams("session/prompt").size();
    // The first Core read once the turn holds its admission is the final fence's: the goal is
    // paused just before it.
    std::function<void()> pause_after_admission = [&] {
      if (Runtime("SELECT count(*) FROM runtime_turn_admissions WHERE session_id='" + session +
                  "'") != "1\n") {
        racing_->Before("GetSession", 1, pause_after_admission);
        return;
      }
      auto read = service().GetSession(core::CallContext(), Meta("read-1", session), session);
      ASSERT_TRUE(read && read->root) << (read ? "no root" : read.error().Message());
      core::TransitionGoalCommand pause;
      pause.goal_id = read->root->goal_id;
      pause.target_status = "paused";
      pause.expected_stream_version = read->root->stream_version;
      pause.expected_goal_version = read->root->goal_version;
      ASSERT_TRUE(
          service().TransitionGoal(core::CallContext(), Meta("pause-" + session, session), pause));
    };
    racing_->Before("GetSession", 1, pause_after_admission);
    host::SubmitResult refused =
        host_->Submit(sync::Background(), "opencode", session, claim, false);
    racing_->Before("", 0, nullptr);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(Code(*refused.error), "front_goal_admission_rejected 409");
    EXPECT_EQ(Goal(session).status, "paused");
    EXPECT_EQ(agent_.RequestParams("session/prompt").size(), prompts);
    const std::string where = " WHERE session_id='" + session + "'";
    EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_sessions" + where), c.sessions);
    EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_turn_admissions" + where), "0\n");
    EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_turn_preparations" + where), "0\n");
    EXPECT_EQ(
        Runtime("SELECT turn_key || ':' || settled FROM runtime_front_goal_rejections" + where),
        key + ":1\n");
    EXPECT_EQ(
        frontgoal::testing::SQL(
            JournalPath(),
            "SELECT status || ' ' || json_extract(CAST(receipt AS TEXT), '$.status') FROM "
            "session_turn_journal WHERE idempotency_key='" +
                key + "' AND session_handle <> '" + Opaque("front_rejection_", {session}) + "'"),
        "completed failed\n");
    host::SubmitResult retried =
        host_->Submit(sync::Background(), "opencode", session, claim, false);
    ASSERT_TRUE(retried.error);
    EXPECT_EQ(Code(*retried.error), "front_goal_admission_rejected 409");
    EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_sessions" + where), c.sessions);
    EXPECT_EQ(agent_.RequestParams("session/prompt").size(), prompts);
  }
}

// A clear whose fence was granted, but whose session gains a preparing segment before the
// boundary check (another process of the store wrote it while the Core was read), answers the
// second boundary fault and keeps its fence and the goal.
TEST_P(RacingContinuityTest, AClearMeetsASegmentPreparingBeforeItsBoundaryCheck) {
  BoundSession("session-1");
  host::SubmitResult first =
      host_->Submit(sync::Background(), "opencode", "session-1", Request("turn-1", 0), false);
  ASSERT_FALSE(first.error) << first.error->Message();
  const int64_t generation = first.status.session.generation;
  host::GoalClearControl intent = ClearIntent("clear-1");
  intent.expected_generation = generation;
  // The clear reads the Core session before its fence and again after it.
  racing_->Before("GetSession", 2, [&] {
    RuntimeExec("INSERT INTO runtime_segments VALUES('session-1', 2, " +
                std::to_string(generation) + ", 'opencode', 'preparing', NULL, NULL, 1, 1)");
  });
  auto r = Clear(intent);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "continuity_boundary_blocked 409");
  EXPECT_EQ(Detail(r.error()),
            "The owned runtime boundary changed before clearing. Reconcile this same intent "
            "before continuing.");
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "1\n");
  EXPECT_FALSE(Marked());
  EXPECT_EQ(Goal().status, "active");
}

// A Core version conflict at the clear's transition (another client moved the goal after the
// boundary check) gives the fence back and answers the clear's own conflict.
TEST_P(RacingContinuityTest, AClearMeetsACoreVersionConflict) {
  BoundSession("session-1");
  racing_->Before("TransitionGoal", 1, [&] {
    const domain::Goal now = Goal();
    core::UpdateGoalCommand update;
    update.goal_id = now.goal_id;
    update.description = "Moved by another client";
    update.expected_stream_version = now.stream_version;
    update.expected_goal_version = now.goal_version;
    auto moved =
        service().UpdateGoal(core::CallContext(), Meta("other-client-1", "session-1"), update);
    ASSERT_TRUE(moved) << moved.error().Message();
  });
  auto r = Clear(ClearIntent("clear-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "continuity_version_conflict 409");
  EXPECT_EQ(Detail(r.error()), "The goal changed before clearing. Refresh before a new intent.");
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_policy_revisions"), "0\n");
  EXPECT_EQ(Goal().status, "active");
}

// Once the clear is read back, the session takes ordinary turns again.
TEST_P(ContinuityTest, AnOrdinaryTurnRunsAfterTheClear) {
  const domain::Goal goal = BoundSession("session-1");
  ASSERT_TRUE(Pause(Intent("pause-1", goal)));
  auto cleared = Clear(ClearIntent("clear-1"));
  ASSERT_TRUE(cleared) << cleared.error().Message();
  host::SubmitResult turn =
      host_->Submit(sync::Background(), "opencode", "session-1", Request("turn-1", 0), false);
  ASSERT_FALSE(turn.error) << turn.error->Message();
  EXPECT_EQ(turn.status.status, "completed");
}

// A first turn that completed without a cancellation request is no settled pause, even with the
// pause marker standing and nothing else open.
TEST_P(ContinuityTest, ARenewalNeedsTheCancellationRequest) {
  BoundSession("session-1");
  host::SubmitResult first =
      host_->Submit(sync::Background(), "opencode", "session-1", Request("turn-1", 0), false);
  ASSERT_FALSE(first.error) << first.error->Message();
  ASSERT_EQ(first.status.session.generation, 2);
  ASSERT_TRUE(runtime_store_->SetContinuityPause(sync::Background(), "session-1", true));
  host::PauseRenewalRequest renewal;
  renewal.request = Intent("pause-1", Goal(), 1);
  renewal.request.cancel_idempotency_key = "turn-1";
  renewal.expected_policy_revision =
      host_->CoreSession(sync::Background(), "session-1").value().rsi_policy.revision;
  auto r = Renewal(renewal);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(canonical::Encode(*r).value(),
            R"({"generation":0,"original_idempotency_key":"","ready":false})");
}

// A policy intent of a turn: the retired mode answers as retired, a repeated member is a plain
// refusal, both before the turn is prepared.
TEST_P(ContinuityTest, ATurnsPolicyIntentIsChecked) {
  BoundSession("session-1");
  struct Case {
    std::string intent, want;
  };
  const std::vector<Case> cases = {
      {R"({"schema_version":2,"mode":"rsi_auto","max_api_cost_micro_usd":null,)"
       R"("max_session_tokens":null})",
       "rsi_retired 410"},
      {R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,)"
       R"("max_session_tokens":1,"max_session_tokens":2})",
       "invalid"},
  };
  for (const Case& c : cases) {
    host::TurnRequest r = Request("turn-p", 0);
    r.policy_intent.text = c.intent;
    host::SubmitResult refused =
        host_->Submit(sync::Background(), "opencode", "session-1", std::move(r), false);
    ASSERT_TRUE(refused.error) << c.intent;
    if (c.want == "invalid") {
      EXPECT_TRUE(errors::Is(*refused.error, kErrInvalidRequest)) << Code(*refused.error);
    } else {
      EXPECT_EQ(Code(*refused.error), c.want);
    }
  }
  EXPECT_EQ(Runtime("SELECT count(*) FROM runtime_turn_preparations"), "0\n");
}

INSTANTIATE_TEST_SUITE_P(Dialects, PolicyRevisionTest, service::CoreDialects(),
                         platform::sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, ContinuityTest, service::CoreDialects(),
                         platform::sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, HeldContinuityTest, service::CoreDialects(),
                         platform::sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, RacingContinuityTest, service::CoreDialects(),
                         platform::sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, TwoHostContinuityTest, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::continuity
