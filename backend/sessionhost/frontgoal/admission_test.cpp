// Front-goal admission end to end: the real host over the real Core, runtime store and journal
// files, the ACP provider with the real supervisor and the scripted agent on a framed route.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "acp/supervisor/supervisor_testing.h"
#include "service/service_fixture.h"
#include "sessionhost/frontgoal/frontgoal.h"
#include "sessionhost/host/turn_testing.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::frontgoal {
namespace {

// One text of the first column of each row, read with SQLite itself.
std::string SQL(const std::string& path, const std::string& q) {
  std::string out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        out += (t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
        out += '\n';
      }
    } else {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::string Code(const errors::Error& err) {
  const Fault* f = AsFault(err);
  return f != nullptr ? f->code + " " + std::to_string(f->status) : "plain: " + err.Message();
}

class FrontGoalAdmission : public service::CoreTest {
 protected:
  class Agent : public acp::SupervisorTest {
   public:
    void TestBody() override {}
    using acp::SupervisorTest::RequestParams;
    using acp::SupervisorTest::RouteOf;
    using acp::SupervisorTest::Spec;
    void Begin() { SetUp(); }
  };

  void SetUp() override {
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    agent_.Begin();
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    provider::ACPRouteConfig config;
    config.route = agent_.RouteOf(agent_.Spec(
        R"({"config":{"configOptions":[{"id":"model","name":"model","category":"model",
        "type":"select","currentValue":"m1","options":[{"value":"m1","name":"m1"}]},
        {"id":"effort","name":"effort","category":"thought_level","type":"select",
        "currentValue":"low","options":[{"value":"low","name":"low"}]}]},
        "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},"session/new":{"echoReceipts":true},
        "session/prompt":{"actions":[{"notify":{"method":"session/update",
        "params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk",
        "content":{"type":"text","text":"Done."}}}}}],"result":{"stopReason":"end_turn"}}}})"));
    config.route.identity = acp::TestIdentity("opencode");
    config.route = acp::ReviewedRoute(config.route, "opencode", "generic-acp-v1", "1.0.0",
                                      acp::kStandardAppendTransport);
    config.models = {provider::testing::TestModel("m1")};
    config.authenticated = true;
    auto p = provider::ACPProvider::New(supervisor_.get(), {{"opencode", config}});
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = std::move(*p);
    auto store = OpenRuntimeStore(sync::Background(), RuntimePath(), {"opencode"});
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    auto journal = sessionjournal::Journal::New(JournalPath());
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    journal_ = std::make_unique<host::JournalAdapter>(raw_journal_.get());
    deps_.core = &service();
    deps_.store = runtime_store_.get();
    deps_.journal = journal_.get();
    deps_.provider = provider_.get();
    host::Options o;
    const core::CommandMeta meta = Meta();
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.default_host_id = "opencode";
    o.runtime_store = runtime_store_.get();
    o.mcp_descriptor_factory = &descriptors_;
    o.front_goal_scope = &scope_;
    o.front_goal_admission = &settlement_;
    auto h = host::Host::New(&service(), journal_.get(), provider_.get(), o);
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    deps_.host = host_.get();
    ASSERT_TRUE(host_->Connect(sync::Background(), "opencode", false));
    auto lease = host_->CurrentLease("opencode");
    ASSERT_TRUE(lease) << lease.error().Message();
    lease_ = *lease;
  }
  void TearDown() override {
    host_.reset();
    if (provider_) (void)provider_->Close(sync::Background());
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    CoreTest::TearDown();
  }
  std::string RuntimePath() { return dir_.Join("session-runtime.db"); }
  std::string JournalPath() { return dir_.Join("session-journal.db"); }

  // A session bound to a new active goal; the goal.
  domain::Goal BoundSession(const std::string& session) {
    core::CreateGoalCommand cmd;
    cmd.title = "Ship the parser";
    cmd.description = "Make the parser fast";
    cmd.status = "active";
    domain::CompletionCriterion criterion;
    criterion.criterion_id = "c-1";
    criterion.description = "benchmarks pass";
    cmd.criteria = {criterion};
    auto made = service().CreateGoal(core::CallContext(), Meta("goal-" + session, session), cmd);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value : domain::Goal{};
  }
  host::TurnRequest Request(const std::string& key, int64_t generation) {
    host::TurnRequest r;
    r.idempotency_key = key;
    r.input = "Work on the goal";
    r.expected_generation = generation;
    return r;
  }
  host::FrontGoalCheck CheckOf(const host::FrontGoalScopeProjection& s,
                               const host::AcceptedTurn& source) {
    host::FrontGoalCheck c;
    c.schema_version = 1;
    c.expected_goal_id = s.goal_id;
    c.expected_goal_version = s.goal_version;
    c.expected_stream_version = s.stream_version;
    c.expected_policy_revision = s.policy_revision;
    c.expected_policy_content_hash = s.policy_content_hash;
    c.expected_scope_fingerprint = s.scope_fingerprint;
    c.source_completed_turn_id = source.id;
    c.source_input_fingerprint = source.input_fingerprint;
    c.source_receipt_digest = FrontGoalSourceReceiptDigest(source);
    return c;
  }
  host::FrontGoalStart StartOf(const host::FrontGoalScopeProjection& s) {
    host::FrontGoalStart c;
    c.schema_version = 1;
    c.expected_goal_id = s.goal_id;
    c.expected_goal_version = s.goal_version;
    c.expected_stream_version = s.stream_version;
    c.expected_policy_revision = s.policy_revision;
    c.expected_policy_content_hash = s.policy_content_hash;
    return c;
  }

  Agent agent_;
  host::testing::TestDescriptorFactory descriptors_;
  testutil::TempDir dir_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<provider::ACPProvider> provider_;
  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<host::JournalAdapter> journal_;
  Deps deps_;
  Scope scope_{&deps_};
  Settlement settlement_{&deps_};
  std::unique_ptr<host::Host> host_;
  host::Lease lease_;
};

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
  host::SubmitResult retried =
      host_->Submit(sync::Background(), "opencode", "session-1", refused, false);
  ASSERT_TRUE(retried.error);
  EXPECT_EQ(Code(*retried.error), "front_goal_admission_rejected 409");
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

INSTANTIATE_TEST_SUITE_P(Dialects, FrontGoalAdmission, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::frontgoal
