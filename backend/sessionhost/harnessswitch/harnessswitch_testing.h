// Test support of harness switches: the real host over the real Core (each dialect), the runtime
// store and journal files and the ACP provider with the real supervisor and the scripted agent
// as an OpenCode harness (the source), as the reviewed Grok Build release (the target) and as a
// basic harness; and the two fakes, named so: a workspace-map capture, and a session preparer
// over the supervisor's own that can hold a preparation, fail it or report it not live.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "acp/artifacts/grok_releases.h"
#include "acp/connection/direct_paths.h"
#include "sessionhost/frontgoal/frontgoal_testing.h"
#include "sessionhost/harnessswitch/harnessswitch.h"
#include "sessionhost/host/startup_recovery.h"
#include "sessionhost/provider/switch_targets.h"

namespace darovidiz::sessionhost::harnessswitch::testing {

// A fake of the workspace map, named so: each capture gives the next revision, or the error set.
class FakeWorkspaceMapCapture : public host::WorkspaceMapCapture {
 public:
  // The count goes up before the error is looked at, so a failed capture uses a revision too:
  // fail, then succeed, and the second answer carries revision 2. A first good capture gives 1,
  // the value the tests expect in the handoff.
  Result<WorkspaceMapReference> Capture(const sync::Context&) override {
    std::lock_guard lock(mu);
    ++captures;
    if (error) return errors::Fail(*error);
    return WorkspaceMapReference{captures, std::string(64, 'c')};
  }
  // Held inside Capture; tests set error and read captures directly, so they do so while no switch
  // is running.
  std::mutex mu;
  int64_t captures = 0;
  std::optional<errors::Error> error;
};

// A fake session preparer, named so: the supervisor's own preparer, whose preparation can be
// held just after it was dispatched (until Release), refused, or reported not live.
class FakeSessionPreparer : public provider::SessionPreparer {
 public:
  explicit FakeSessionPreparer(acp::Supervisor* supervisor) : real_(supervisor) {}
  errors::Result<provider::SessionPreparationPlan> PlanSessionPreparation(
      const sync::Context& ctx, std::string_view lifecycle_id, std::string_view runtime_scope,
      const acp::Route& route, const acp::FrameworkInstructionOffer& framework,
      const std::vector<acp::MCPServerStdio>& mcp_servers) override {
    return real_.PlanSessionPreparation(ctx, lifecycle_id, runtime_scope, route, framework,
                                        mcp_servers);
  }
  errors::Result<acp::PreparedSessionReceipt> PrepareSession(
      const sync::Context& ctx, const std::function<errors::Status()>& dispatched,
      const provider::SessionPreparationPlan& plan) override {
    {
      // Stored before the refusal below, so LastContext also gives the context of a preparation
      // that was refused.
      std::lock_guard lock(mu_);
      last_context_ = ctx;
    }
    // A refusal returns before the real preparer is asked: the caller's dispatched callback never
    // runs and AwaitDispatches does not count it.
    if (fail) return errors::Fail(errors::Error("fake preparer: refused"));
    // Given to the real preparer in place of the caller's callback. It marks the dispatch, counts
    // it and then blocks the calling thread while the hold is on.
    auto held = [&]() -> errors::Status {
      if (before_mark) before_mark();
      DZ_TRY(dispatched());
      // The end of the task's context wakes the hold.
      sync::Context::Registration ended = ctx.OnDone([&] {
        // The callback takes the mutex so that it cannot fire between the waiter's check of
        // ctx.Done() and its sleep, which would lose the wakeup.
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      // Counted after dispatched() has run, so a test that returns from AwaitDispatches(1) can
      // read the row as "dispatched". The count goes up with or without a hold.
      dispatches_ += 1;
      cv_.notify_all();
      // With no hold the predicate is true at once and nothing blocks. An ended context also
      // leaves with success; the real preparer was given the same ctx and goes on from there.
      cv_.wait(lock, [&] { return !hold_ || ctx.Done(); });
      return {};
    };
    return real_.PrepareSession(ctx, held, plan);
  }
  errors::Status ValidatePreparedSession(const sync::Context& ctx,
                                         const provider::SessionPreparationPlan& plan,
                                         const acp::PreparedSessionReceipt& receipt) override {
    // Answers before the real preparer is asked, so the prepared session itself is untouched; the
    // tests then see the turn "ambiguous" and the row still "ready".
    if (not_live) return errors::Fail(errors::Error("fake preparer: not live"));
    return real_.ValidatePreparedSession(ctx, plan, receipt);
  }
  void RetirePreparedSession(std::string_view scope, std::string_view lifecycle_id) override {
    // Both retire methods add to this one counter, so it counts calls and not distinct sessions;
    // tests compare it with "at least".
    ++retirements;
    real_.RetirePreparedSession(scope, lifecycle_id);
  }
  errors::Status RetirePreparedSessionReceipt(const acp::PreparedSessionReceipt& receipt) override {
    ++retirements;
    return real_.RetirePreparedSessionReceipt(receipt);
  }
  // Holds the next preparations after their dispatch until Release.
  void Hold() {
    // Call it before the switch: a preparation that has already passed its wait is not held any
    // more.
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    // The flag stays down, so later preparations pass without stopping until the next Hold. The
    // condition variable is shared with AwaitDispatches, hence notify_all: waking a single waiter
    // could pick the wrong one.
    hold_ = false;
    cv_.notify_all();
  }
  // Waits until n preparations were dispatched.
  void AwaitDispatches(int n) {
    std::unique_lock lock(mu_);
    // n is a total since the fixture was built, not since the last call: after one dispatch,
    // waiting for a second one takes AwaitDispatches(2).
    cv_.wait(lock, [&] { return dispatches_ >= n; });
  }
  // The context the last preparation was given.
  std::optional<sync::Context> LastContext() {
    // Empty until a first preparation has arrived.
    std::lock_guard lock(mu_);
    return last_context_;
  }
  // Neither this flag nor not_live is guarded by mu_, so set them before starting the switch whose
  // preparation or turn reads them.
  bool fail = false;
  bool not_live = false;
  // Run on the preparation's task right before its dispatch mark.
  std::function<void()> before_mark;
  std::atomic<int> retirements{0};

 private:
  provider::SupervisorSessionPreparer real_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int dispatches_ = 0;
  std::optional<sync::Context> last_context_;
};

// Gives the error as code and status, such as "workspace_map_unavailable 503".
inline std::string Code(const errors::Error& err) { return frontgoal::testing::Code(err); }

// Runs once per Core dialect, as the suites are instantiated. SetUp builds the parts from the
// supervisor up to the host, and a derived suite changes the options by setting the flags before
// it calls SetUp. Helpers send switches under the source host "opencode" and read results straight
// from the runtime store's file.
class SwitchFixture : public service::CoreTest {
 protected:
  // Lends the supervisor test's helpers to this fixture without being run as a test: the using
  // lines make them public, and TestBody is defined because a class without it is abstract.
  class Agent : public acp::SupervisorTest {
   public:
    void TestBody() override {}
    using acp::SupervisorTest::ReceivedMethods;
    using acp::SupervisorTest::RequestParams;
    using acp::SupervisorTest::RouteOf;
    using acp::SupervisorTest::Spec;
    // GoogleTest calls SetUp on the running test alone, so this member object has to be started by
    // hand.
    void Begin() { SetUp(); }
  };

  void SetUp() override {
    CoreTest::SetUp();
    // A skip or fatal failure in the base SetUp ends just that function, so it is checked here.
    // TearDown still runs afterwards with the later members null.
    if (IsSkipped() || HasFatalFailure()) return;
    agent_.Begin();
    digest_ = acp::HashFile(acp::NodePath()).value();
    // The version and digest here appear again in the grok identity below, and the version also in
    // the script's agentInfo; change them together.
    releases_ = {{"1.0.62", "abcdef012345", acp::kGrokSessionRulesTransport, true, false, false,
                  digest_, false, true}};
    // The global keeps a pointer to this member, so TearDown sets it back to null before the
    // fixture dies.
    acp::SetGrokReleasesForTesting(&releases_);
    acp::SupervisorOptions supervisor_options;
    if (debug_timings_) {
      timings_ = runtimediag::Log::New([this](std::string_view line) {
        std::lock_guard lock(timing_mu_);
        timing_lines_.emplace_back(line);
      });
      supervisor_options.diagnostics = timings_.get();
    }
    supervisor_ = std::move(acp::Supervisor::New(supervisor_options).value());
    // One bare member without enclosing braces, to be spliced into each agent's script after a
    // comma. It answers a prompt with one text chunk and then end_turn.
    const std::string answer = R"("session/prompt":{"actions":[{"notify":{"method":
        "session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":
        "agent_message_chunk","content":{"type":"text","text":"Done."}}}}}],
        "result":{"stopReason":"end_turn"}})";
    provider::ACPRouteConfig source;
    source.route = agent_.RouteOf(agent_.Spec(
        R"({"config":{"configOptions":[{"id":"model","name":"model","category":"model",
        "type":"select","currentValue":"m1","options":[{"value":"m1","name":"m1"}]},
        {"id":"effort","name":"effort","category":"thought_level","type":"select",
        "currentValue":"low","options":[{"value":"low","name":"low"}]}]},
        "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},"session/new":{"echoReceipts":true},)" +
        answer + "}}"));
    // The identity goes in first, because ReviewedRoute builds its result from the route passed to
    // it.
    source.route.identity = acp::TestIdentity("opencode");
    source.route = acp::ReviewedRoute(source.route, "opencode", "generic-acp-v1", "1.0.0",
                                      acp::kStandardAppendTransport);
    source.models = {provider::testing::TestModel("m1")};
    source.authenticated = true;
    // Copied after the models and the authenticated flag are set, so the basic harness shares
    // them; its route is then replaced as a whole.
    provider::ACPRouteConfig basic = source;
    basic.route = agent_.RouteOf(
        agent_.Spec(R"({"methods":{"initialize":{"result":{"protocolVersion":1}}},)" + answer +
                    "}"),
        "kilocode");
    basic.route.identity = acp::TestIdentity("kilocode");
    basic.basic_acp_only = true;
    provider::ACPRouteConfig grok;
    // The script starts at effort "low" while the route is fixed to "high" below, so the two
    // differ when a session opens. The listed results give new sessions distinct ids, g-1 to g-8.
    grok.route = agent_.RouteOf(agent_.Spec(R"({"config":{"configOptions":[
        {"id":"model","name":"model","category":"model","type":"select","currentValue":"grok-4",
         "options":[{"value":"grok-4","name":"grok-4"}]},
        {"id":"reasoning_effort","name":"effort","category":"thought_level","type":"select",
         "currentValue":"low","options":[{"value":"low","name":"low"},{"value":"high","name":"high"}]}]},
      "methods":{
        "initialize":{"result":{"protocolVersion":1,
          "agentInfo":{"name":"grok","version":"1.0.62"}}},
        "session/new":{"echoReceipts":true,"results":[{"sessionId":"g-1"},{"sessionId":"g-2"},
          {"sessionId":"g-3"},{"sessionId":"g-4"},{"sessionId":"g-5"},{"sessionId":"g-6"},
          {"sessionId":"g-7"},{"sessionId":"g-8"}]},)" +
                                            answer + "}}"),
                                "grok");
    // A reference into the config, so the edits below land in grok. They must come before
    // ACPProvider::New, whose braces copy the three configs.
    acp::Route& r = grok.route;
    r.vendor_extension_prefix = "_x.ai/";
    r.launch.argv.push_back("--no-subagents");
    r.launch.argv.push_back("--no-leader");
    r.launch.executable_sha256 = digest_;
    r.launch.framework_prompt_transport = std::string(acp::kGrokSessionRulesTransport);
    r.identity = acp::TestIdentity("grok_build", "1.0.62", digest_);
    r.identity->adapter_family = "grok-build-native-acp";
    r.identity->adapter_version = "native-v1";
    r.identity->adapter_artifact_digest = digest_;
    r.identity->provider_runtime_family = "grok-build-cli";
    r.identity->auth_policy_revision = "grok-cached-token-auth-v1";
    r.identity->launch_policy_revision = "grok-native-acp-launch-v2-subagents-fail-closed";
    host::ModelCapability grok_model = provider::testing::TestModel("grok-4");
    grok_model.modes = {"default", "plan"};
    grok.models = {grok_model};
    grok.authenticated = true;
    grok.immutable_model = "grok-4";
    grok.immutable_effort = "high";
    auto made = provider::ACPProvider::New(
        supervisor_.get(), {{"opencode", source}, {"grok_build", grok}, {"kilocode", basic}});
    ASSERT_TRUE(made) << made.error().Message();
    provider_ = std::move(*made);
    preparer_ = std::make_unique<FakeSessionPreparer>(supervisor_.get());
    provider_->SetSessionPreparer(preparer_.get());
    auto store =
        OpenRuntimeStore(sync::Background(), RuntimePath(), {"opencode", "grok_build", "kilocode"});
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    raw_journal_ = std::move(sessionjournal::Journal::New(JournalPath()).value());
    journal_ = std::make_unique<host::JournalAdapter>(raw_journal_.get());
    // An ASSERT inside BuildHost returns from BuildHost alone; this wrapper stops SetUp as well.
    ASSERT_NO_FATAL_FAILURE(BuildHost());
  }
  // The host over the fixture's parts with the fixture's options.
  void BuildHost() {
    host::Options o;
    const core::CommandMeta meta = Meta();
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.default_host_id = "opencode";
    o.runtime_store = runtime_store_.get();
    o.mcp_descriptor_factory = &descriptors_;
    o.prepare_switch_target = prepare_;
    // A null capture is what makes a switch end with "workspace_map_unavailable".
    o.workspace_map = with_workspace_map_ ? &map_ : nullptr;
    // The host needs the switches in its options and the switches need the host. The circle is
    // broken by passing the address of deps_ now and filling in deps_.host once the host exists,
    // before recovery and any switch.
    switches_ = std::make_unique<Switches>(&deps_);
    o.harness_switches = switches_.get();
    o.switch_targets = switches_.get();
    auto h = host::Host::New(&service(), journal_.get(), provider_.get(), o);
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    deps_.host = host_.get();
    ASSERT_TRUE(host_->Recovery().Recover(sync::Background()));
    for (const char* id : {"opencode", "grok_build", "kilocode"}) {
      auto connected = host_->Connect(sync::Background(), id, false);
      ASSERT_TRUE(connected) << id << ": " << connected.error().Message();
    }
  }
  void TearDown() override {
    // Closed first, while the switches, provider, journal and stores it points to are still alive.
    // The checks cover a SetUp that ended early.
    if (host_) (void)host_->Close(sync::Background());
    switches_.reset();
    host_.reset();
    if (provider_) (void)provider_->Close(sync::Background());
    provider_.reset();
    preparer_.reset();
    supervisor_.reset();
    acp::SetGrokReleasesForTesting(nullptr);
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    CoreTest::TearDown();
  }
  std::string RuntimePath() { return dir_.Join("session-runtime.db"); }
  std::string JournalPath() { return dir_.Join("session-journal.db"); }
  std::string Runtime(const std::string& q) { return frontgoal::testing::SQL(RuntimePath(), q); }
  // Changes the runtime store's file behind the store, as another process would.
  void RuntimeExec(const std::string& statement) { FileExec(RuntimePath(), statement); }
  // Changes a database file behind its owner.
  void FileExec(const std::string& path, const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Waits up to five seconds for a lock the store holds on the same file instead of failing at
    // once.
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
    // The message is copied and the handle closed before the assertion, because a failing ASSERT
    // returns at once and would leak both.
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }
  // The transition's preparation row as status|reason, or empty.
  std::string Preparation() {
    // Reads without a session filter, so it suits tests with a single row; with two rows the inner
    // newline stays. The last newline is cut, giving for example "consumed|".
    std::string row =
        Runtime("SELECT status || '|' || reason_code FROM runtime_target_preparations");
    if (!row.empty()) row.pop_back();
    return row;
  }
  // The provider handle of the preparation's stored receipt.
  std::string PreparedHandle() {
    std::string json = Runtime("SELECT CAST(receipt AS TEXT) FROM runtime_target_preparations");
    if (!json.empty()) json.pop_back();
    auto r = DecodeTargetReceipt(json);
    return r ? r->provider_handle : "<none>";
  }

  // A session bound to a new active goal that ran its first turn on opencode; its generation.
  int64_t RanOnce(const std::string& session) {
    core::CreateGoalCommand cmd;
    cmd.title = "Ship the parser";
    cmd.description = "Make the parser fast";
    cmd.status = "active";
    domain::CompletionCriterion criterion;
    criterion.criterion_id = "c-1";
    criterion.description = "benchmarks pass";
    cmd.criteria = {criterion};
    // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. The
    // goal's key contains the session, so several sessions in one test do not share it.
    EXPECT_TRUE(service().CreateGoal(core::CallContext(), Meta("goal-" + session, session), cmd));
    host::SubmitResult first =
        host_->Submit(sync::Background(), "opencode", session, Turn("first", 0), false);
    EXPECT_FALSE(first.error) << first.error->Message();
    return first.status.session.generation;
  }
  host::TurnRequest Turn(const std::string& key, int64_t generation) {
    host::TurnRequest r;
    r.idempotency_key = key;
    r.input = "Work on the goal";
    r.expected_generation = generation;
    return r;
  }
  // A turn on the target's immutable route: model grok-4, effort high.
  host::TurnRequest TargetTurn(const std::string& key, int64_t generation,
                               const std::string& mode = "") {
    host::TurnRequest r = Turn(key, generation);
    r.model = "grok-4";
    r.effort = "high";
    // An empty mode leaves the field untouched instead of setting it to an empty string.
    if (!mode.empty()) r.mode = mode;
    return r;
  }
  host::SwitchRequestBody Body(const std::string& key, int64_t generation,
                               const std::string& target = "grok_build") {
    host::SwitchRequestBody b;
    b.target_host_id = target;
    b.expected_generation = generation;
    b.idempotency_key = key;
    return b;
  }
  // A switch to grok_build with the target's model and effort (and mode when given).
  host::SwitchRequestBody PreparedBody(const std::string& key, int64_t generation,
                                       const std::string& mode = "") {
    host::SwitchRequestBody b = Body(key, generation);
    b.target_model = "grok-4";
    b.target_effort = "high";
    b.target_mode = mode;
    return b;
  }
  Result<host::SwitchResponse> Cancel(const host::SwitchResponse& s, const std::string& host_id,
                                      int64_t version_delta = 0) {
    // Built from the earlier answer, not the current state, so a second call with the same s sends
    // the same request, as a replay needs. A delta of -1 makes the version stale. s must hold a
    // transition.
    host::CancelSwitchRequest c{s.session.generation, s.transition->version + version_delta};
    return switches_->CancelSwitch(sync::Background(), host_id, s.session.id, s.transition->id, c);
  }
  Result<host::SwitchResponse> Switch(const host::SwitchRequestBody& b,
                                      const std::string& session = "session-1") {
    return switches_->Switch(sync::Background(), "opencode", session, b);
  }

  // The timing lines written so far that name the stage (the log closed first, so that every
  // queued line is written).
  std::vector<std::string> TimingLines(std::string_view stage) {
    // Closed before timing_mu_ is taken: the log's callback locks the same mutex, so holding it
    // while queued lines are written would deadlock.
    if (timings_) timings_->Close();
    std::lock_guard lock(timing_mu_);
    std::vector<std::string> out;
    for (const std::string& line : timing_lines_)
      if (line.find(stage) != std::string::npos) out.push_back(line);
    return out;
  }

  // Set before SetUp: the options of the host, and whether the supervisor times stages.
  bool prepare_ = false;
  bool debug_timings_ = false;
  bool with_workspace_map_ = true;
  Agent agent_;
  std::string digest_;
  std::vector<acp::GrokRelease> releases_;
  host::testing::TestDescriptorFactory descriptors_;
  testutil::TempDir dir_;
  // This mutex and the lines stand before timings_, so they are destroyed after the log whose
  // callback uses them. TearDown does not reset the log.
  std::mutex timing_mu_;
  std::vector<std::string> timing_lines_;
  std::unique_ptr<runtimediag::Log> timings_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<provider::ACPProvider> provider_;
  std::unique_ptr<FakeSessionPreparer> preparer_;
  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<host::JournalAdapter> journal_;
  FakeWorkspaceMapCapture map_;
  Deps deps_;
  std::unique_ptr<Switches> switches_;
  std::unique_ptr<host::Host> host_;
};

}  // namespace darovidiz::sessionhost::harnessswitch::testing
