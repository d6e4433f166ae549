// Test support of front-goal admission: the real host over the real Core (each dialect), the
// runtime store and journal files and the ACP provider with the real supervisor and the
// scripted agent on a framed route; and the one fake, a provider wrapper named so, whose scope
// can change between the two passes of a projection.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "acp/supervisor/supervisor_testing.h"
#include "service/service_fixture.h"
#include "sessionhost/frontgoal/frontgoal.h"
#include "sessionhost/host/turns/turn_testing.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/provider_testing.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionhost::frontgoal::testing {

// A fake of the provider's scope, named so: the real provider's answer, changed by the test's
// function on the call it names (1 the first pass, 2 the second; 0 every call).
class ShiftingScopeProvider : public host::FrontGoalScopeProvider {
 public:
  explicit ShiftingScopeProvider(host::FrontGoalScopeProvider* real) : real_(real) {}
  host::FrontGoalProviderScope FrontGoalScope(const sync::Context& ctx, std::string_view host_id,
                                              std::string_view session_id,
                                              std::string_view provider_handle,
                                              int64_t generation) override {
    host::FrontGoalProviderScope s =
        real_->FrontGoalScope(ctx, host_id, session_id, provider_handle, generation);
    ++calls;
    if (shift && (on_call == 0 || on_call == calls)) shift(s);
    return s;
  }
  std::function<void(host::FrontGoalProviderScope&)> shift;
  int on_call = 0;
  int calls = 0;

 private:
  host::FrontGoalScopeProvider* real_;
};

// One text of the first column of each row, read with SQLite itself.
inline std::string SQL(const std::string& path, const std::string& q) {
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

inline std::string Code(const errors::Error& err) {
  const Fault* f = AsFault(err);
  return f != nullptr ? f->code + " " + std::to_string(f->status) : "plain: " + err.Message();
}

class FrontGoalFixture : public service::CoreTest {
 protected:
  class Agent : public acp::SupervisorTest {
   public:
    void TestBody() override {}
    using acp::SupervisorTest::ReceivedMethods;
    using acp::SupervisorTest::RequestParams;
    using acp::SupervisorTest::RouteOf;
    using acp::SupervisorTest::Spec;
    void Begin() { SetUp(); }
  };

  // Runs after the Core is set up and before anything is built over it.
  virtual void BeforeHost() {}

  void SetUp() override {
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    BeforeHost();
    if (HasFatalFailure()) return;
    agent_.Begin();
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    provider::ACPRouteConfig config;
    const std::string hold =
        hold_prompt_until_cancel_ ? R"({"awaitNotification":"session/cancel"},)" : "";
    const std::string scenario =
        R"({"config":{"configOptions":[{"id":"model","name":"model","category":"model",
        "type":"select","currentValue":"m1","options":[{"value":"m1","name":"m1"}]},
        {"id":"effort","name":"effort","category":"thought_level","type":"select",
        "currentValue":"low","options":[{"value":"low","name":"low"}]}]},
        "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},"session/new":{"echoReceipts":true},
        "session/prompt":{"actions":[)" +
        hold + R"({"notify":{"method":"session/update",
        "params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk",
        "content":{"type":"text","text":"Done."}}}}}],"result":{"stopReason":"end_turn"}}}})";
    config.route = agent_.RouteOf(agent_.Spec(scenario));
    config.route.identity = acp::TestIdentity("opencode");
    // A held prompt is released by the cancel, which the route then delivers.
    if (hold_prompt_until_cancel_) config.route.launch.supports_cancel = true;
    // A basic route is of an adapter no framework was reviewed for.
    if (!basic_acp_only_) {
      config.route = acp::ReviewedRoute(config.route, "opencode", "generic-acp-v1", "1.0.0",
                                        acp::kStandardAppendTransport);
    }
    config.models = {provider::testing::TestModel("m1")};
    config.authenticated = true;
    config.basic_acp_only = basic_acp_only_;
    std::map<std::string, provider::ACPRouteConfig> routes = {{"opencode", config}};
    std::vector<std::string> hosts = {"opencode"};
    if (second_host_) {
      // The same agent, reviewed as a second harness host of its own.
      provider::ACPRouteConfig kilo = config;
      kilo.route = acp::ReviewedRoute(agent_.RouteOf(agent_.Spec(scenario), "kilocode"), "kilocode",
                                      "generic-acp-v1", "1.0.0", acp::kStandardAppendTransport);
      routes.emplace("kilocode", kilo);
      hosts.push_back("kilocode");
    }
    auto p = provider::ACPProvider::New(supervisor_.get(), routes);
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = std::move(*p);
    auto store = OpenRuntimeStore(sync::Background(), RuntimePath(), hosts);
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    auto journal = sessionjournal::Journal::New(JournalPath());
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    journal_ = std::make_unique<host::JournalAdapter>(raw_journal_.get());
    deps_.core = &service();
    deps_.store = runtime_store_.get();
    deps_.journal = journal_.get();
    shifting_ = std::make_unique<ShiftingScopeProvider>(provider_.get());
    deps_.provider = shifting_.get();
    host::Options o;
    const core::CommandMeta meta = Meta();
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.default_host_id = "opencode";
    o.runtime_store = runtime_store_.get();
    o.mcp_descriptor_factory = &descriptors_;
    o.budget = budget_port_;
    now_ = platform::time::Instant::FromUnixMillis(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    o.clock = &clock_;
    o.front_goal_scope = &scope_;
    o.runtime_public = runtime_public_;
    o.front_goal_admission = &settlement_;
    auto h = host::Host::New(host_core_ != nullptr ? host_core_ : &service(), journal_.get(),
                             provider_.get(), o);
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    deps_.host = host_.get();
    for (const std::string& id : hosts) ASSERT_TRUE(host_->Connect(sync::Background(), id, false));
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
  domain::Goal BoundSession(const std::string& session,
                            std::vector<domain::GoalConstraint> constraints = {}) {
    core::CreateGoalCommand cmd;
    cmd.title = "Ship the parser";
    cmd.description = "Make the parser fast";
    cmd.status = "active";
    domain::CompletionCriterion criterion;
    criterion.criterion_id = "c-1";
    criterion.description = "benchmarks pass";
    cmd.criteria = {criterion};
    cmd.constraints = std::move(constraints);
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

  // Set before SetUp: the route speaks basic ACP only (no framework prompt).
  bool basic_acp_only_ = false;
  // Set before SetUp: each prompt waits for the agent's cancel notification before it answers.
  bool hold_prompt_until_cancel_ = false;
  // Set before the host is built: the runtime policy's public projector (none unless set).
  host::RuntimePublic* runtime_public_ = nullptr;
  // Set before SetUp: a second reviewed harness host, "kilocode", beside "opencode".
  bool second_host_ = false;
  // Set before the host is built: the Core the host reads and writes (the service unless set).
  core::Service* host_core_ = nullptr;
  // Set before SetUp: the host's budget (none unless set).
  runtimepolicy::controller::BudgetPort* budget_port_ = nullptr;
  Agent agent_;
  host::testing::TestDescriptorFactory descriptors_;
  testutil::TempDir dir_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<provider::ACPProvider> provider_;
  std::unique_ptr<ShiftingScopeProvider> shifting_;
  platform::time::Instant now_;
  testutil::VariableClock clock_{&now_};
  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<host::JournalAdapter> journal_;
  Deps deps_;
  Scope scope_{&deps_};
  Settlement settlement_{&deps_};
  std::unique_ptr<host::Host> host_;
  host::Lease lease_;
};

}  // namespace darovidiz::sessionhost::frontgoal::testing
