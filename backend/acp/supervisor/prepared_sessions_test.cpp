// Sessions prepared ahead of a harness switch against the scripted agent as a reviewed Grok Build
// runtime: planned, opened with the caller's check run right before session/new, claimed by one
// turn, retired; a key serves one preparation only.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "acp/artifacts/grok_releases.h"
#include "acp/connection/direct_paths.h"
#include "acp/route/framework_prompt.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

const std::string kScope("grok_build\0rt-1", 15);
const MCPServerStdio kUser{"user-x", "/usr/bin/env", {"node", "x.mjs"}, {}, std::string(64, 'b')};

class PreparedSessionsTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    digest_ = HashFile(NodePath()).value();
    releases_ = {{"1.0.62", "abcdef012345", kGrokSessionRulesTransport, true, false, false, digest_,
                  false, true}};
    SetGrokReleasesForTesting(&releases_);
  }
  void TearDown() override {
    if (sup_) static_cast<void>(sup_->Close());
    sup_.reset();
    SetGrokReleasesForTesting(nullptr);
  }
  // The reviewed Grok Build route of the one preparable release; initialize and session/prompt
  // run the actions given before they answer.
  Route GrokRoute(const std::string& initialize_actions = "[]",
                  const std::string& prompt_actions = "[]") {
    Route r = RouteOf(Spec(R"({"methods":{
        "initialize":{"actions":)" +
                           initialize_actions +
                           R"(,"result":{"protocolVersion":1,
          "agentInfo":{"name":"grok","version":"1.0.62"}}},
        "session/new":{"echoReceipts":true,"results":[{"sessionId":"s-1"},{"sessionId":"s-2"}]},
        "session/prompt":{"actions":)" +
                           prompt_actions + R"(,"result":{"stopReason":"end_turn"}}}})"),
                      "grok");
    return ReviewedGrokRoute(std::move(r), "1.0.62", digest_);
  }
  FrameworkInstructionOffer Offer() {
    const std::string text = "House rules.";
    return {1, "v1", platform::crypto::SHA256Hex(text), text};
  }
  PrepareSessionRequest Request(const Route& route, const std::string& lifecycle = "switch-1") {
    return {lifecycle, kScope, route, Offer(), {kUser}};
  }
  // A turn claiming the prepared session, as the session host submits it.
  SubmitRequest Turn(const Route& route, const PreparedSessionReceipt& receipt,
                     const std::string& turn_key) {
    SubmitRequest r;
    r.prepared_session = receipt;
    r.turn_key = turn_key;
    r.route = route;
    r.runtime_scope = kScope;
    r.provider_session_handle = receipt.session_id;
    r.prompt = "Fix the bug";
    r.framework = Offer();
    r.mcp_servers = {kUser};
    return r;
  }
  size_t Count(const std::string& method) { return RequestParams(method).size(); }

  std::string digest_;
  std::vector<GrokRelease> releases_;
  std::unique_ptr<Supervisor> sup_ = nullptr;
};

bool Unavailable(const Err& e) { return errors::Is(e, kErrExactPreparedUnavailable); }

TEST_F(PreparedSessionsTest, PreparedClaimedByOneTurnAndRetired) {
  sup_ = std::move(Supervisor::New({}).value());
  const Route route = GrokRoute();
  const SessionPreparationPlan plan = sup_->PlanSessionPreparation(Request(route)).value();
  EXPECT_EQ(plan.framework_digest, Offer().sha256);
  EXPECT_EQ(plan.route_digest, ResolveRoute(route)->identity->Digest().value());
  EXPECT_TRUE(Received().empty());  // planning starts nothing

  // The caller's check runs once, before the request is on the wire.
  int dispatched = 0;
  size_t new_before_dispatch = 99;
  auto dispatch = [&]() -> Status {
    ++dispatched;
    new_before_dispatch = Count("session/new");
    return {};
  };
  const PreparedSessionReceipt receipt =
      sup_->PrepareSession(sync::Background(), dispatch, plan).value();
  EXPECT_EQ(dispatched, 1);
  EXPECT_EQ(new_before_dispatch, 0u);
  EXPECT_EQ(receipt.session_id, "s-1");
  EXPECT_EQ(receipt.runtime_scope, kScope);
  EXPECT_EQ(receipt.runtime_epoch, 0u);
  EXPECT_EQ(receipt.mcp_digest, plan.mcp_digest);
  EXPECT_EQ(receipt.wire_digest, plan.wire_digest);
  EXPECT_EQ(receipt.framework,
            (FrameworkInstructionReceipt{1, "v1", Offer().sha256,
                                         std::string(kGrokSessionRulesTransport), true}));
  const canonical::Value opened = RequestParams("session/new").at(0);
  EXPECT_EQ(opened.AsObject().Find("mcpServers")->AsArray().size(), 1u);
  EXPECT_TRUE(sup_->ValidatePreparedSession(plan, receipt));

  // The same key again, while it is prepared: nothing is sent.
  auto again = sup_->PrepareSession(sync::Background(), dispatch, plan);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Unavailable(again.error()));
  EXPECT_EQ(dispatched, 1);

  // The claiming turn runs on the prepared session, and may be submitted again; another turn
  // with the same receipt is refused before its prompt.
  SubmitOutcome first = sup_->Submit(sync::Background(), Turn(route, receipt, "turn-a"));
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.result.session_id, "s-1");
  SubmitOutcome same = sup_->Submit(sync::Background(), Turn(route, receipt, "turn-a"));
  ASSERT_FALSE(same.error) << same.error->Message();
  SubmitOutcome other = sup_->Submit(sync::Background(), Turn(route, receipt, "turn-b"));
  ASSERT_TRUE(other.error);
  EXPECT_TRUE(Unavailable(*other.error)) << other.error->Message();
  EXPECT_EQ(Count("session/prompt"), 2u);
  EXPECT_EQ(Count("session/new"), 1u);

  // A receipt that differs in its framework's applied flag alone retires nothing.
  PreparedSessionReceipt unapplied = receipt;
  unapplied.framework.applied = false;
  Status refused = sup_->RetirePreparedSessionReceipt(unapplied);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Unavailable(refused.error()));
  EXPECT_TRUE(sup_->ValidatePreparedSession(plan, receipt));
  EXPECT_TRUE(sup_->HasLiveSession(route, "s-1"));

  // Retired by its receipt: the session is gone for good, and so is the key.
  ASSERT_TRUE(sup_->RetirePreparedSessionReceipt(receipt));
  EXPECT_TRUE(sup_->RetirePreparedSessionReceipt(receipt));  // nothing left to retire
  EXPECT_FALSE(sup_->ValidatePreparedSession(plan, receipt));
  EXPECT_FALSE(sup_->HasLiveSession(route, "s-1"));
  SubmitRequest after = Turn(route, receipt, "turn-a");
  after.prepared_session.reset();
  SubmitOutcome stale = sup_->Submit(sync::Background(), after);
  ASSERT_TRUE(stale.error);
  EXPECT_TRUE(errors::Is(*stale.error, kErrNativeSessionRetired)) << stale.error->Message();
  auto retired_key = sup_->PrepareSession(sync::Background(), dispatch, plan);
  ASSERT_FALSE(retired_key);
  EXPECT_TRUE(Unavailable(retired_key.error()));
  EXPECT_EQ(dispatched, 1);
  EXPECT_EQ(Count("session/new"), 1u);
  EXPECT_EQ(Count("session/prompt"), 2u);
}

// A claim is served only on the prepared session itself: a turn that carries one preparation's
// receipt but names another live session is refused before its prompt, and the preparation stays.
TEST_F(PreparedSessionsTest, AClaimOnAnotherSessionIsRefused) {
  sup_ = std::move(Supervisor::New({}).value());
  const Route route = GrokRoute();
  auto none = []() -> Status { return {}; };
  const SessionPreparationPlan plan = sup_->PlanSessionPreparation(Request(route)).value();
  const PreparedSessionReceipt receipt =
      sup_->PrepareSession(sync::Background(), none, plan).value();
  const SessionPreparationPlan other_plan =
      sup_->PlanSessionPreparation(Request(route, "switch-2")).value();
  const PreparedSessionReceipt other =
      sup_->PrepareSession(sync::Background(), none, other_plan).value();
  ASSERT_EQ(receipt.session_id, "s-1");
  ASSERT_EQ(other.session_id, "s-2");

  SubmitRequest turn = Turn(route, receipt, "turn-a");
  turn.session_id = other.session_id;
  SubmitOutcome out = sup_->Submit(sync::Background(), turn);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(Unavailable(*out.error)) << out.error->Message();
  EXPECT_EQ(Count("session/prompt"), 0u);
  EXPECT_TRUE(sup_->ValidatePreparedSession(plan, receipt));
  EXPECT_TRUE(sup_->ValidatePreparedSession(other_plan, other));
  // The claim on its own session still runs.
  SubmitOutcome own = sup_->Submit(sync::Background(), Turn(route, receipt, "turn-a"));
  ASSERT_FALSE(own.error) << own.error->Message();
  EXPECT_EQ(own.result.session_id, "s-1");
}

TEST_F(PreparedSessionsTest, OnlyTheReviewedDontAskRouteIsPlanned) {
  sup_ = std::move(Supervisor::New({}).value());
  const Route route = GrokRoute();
  struct Case {
    const char* name;
    std::function<void(PrepareSessionRequest&)> edit;
    bool planned;
  };
  const Case cases[] = {
      {"the reviewed route", [](PrepareSessionRequest&) {}, true},
      {"a slashed lifecycle id", [](PrepareSessionRequest& r) { r.lifecycle_id = "sw/1.a@b"; },
       true},
      {"dontAsk named",
       [](PrepareSessionRequest& r) {
         r.route.identity->immutable_session_config.Set("permission_mode", "dontAsk");
       },
       true},
      {"a permission mode that is not a text",
       [](PrepareSessionRequest& r) {
         r.route.identity->immutable_session_config.Set("permission_mode", int64_t{1});
       },
       true},
      {"another permission mode",
       [](PrepareSessionRequest& r) {
         r.route.identity->immutable_session_config.Set("permission_mode", "auto");
       },
       false},
      {"no lifecycle id", [](PrepareSessionRequest& r) { r.lifecycle_id = ""; }, false},
      {"a lifecycle id with a space", [](PrepareSessionRequest& r) { r.lifecycle_id = "a b"; },
       false},
      {"a lifecycle id of 161 characters",
       [](PrepareSessionRequest& r) { r.lifecycle_id = std::string(161, 'a'); }, false},
      {"no runtime scope", [](PrepareSessionRequest& r) { r.runtime_scope = ""; }, false},
      {"an offer whose digest is not its text's",
       [](PrepareSessionRequest& r) { r.framework.text = "Other rules."; }, false},
      {"no server", [](PrepareSessionRequest& r) { r.mcp_servers.clear(); }, false},
      {"subagents allowed", [](PrepareSessionRequest& r) { r.route.launch.argv.pop_back(); },
       false},
      {"another release",
       [](PrepareSessionRequest& r) { r.route.identity->provider_runtime_version = "1.0.70"; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareSessionRequest r = Request(route);
    c.edit(r);
    auto plan = sup_->PlanSessionPreparation(r);
    ASSERT_EQ(plan.has_value(), c.planned);
    if (!c.planned) {
      EXPECT_EQ(plan.error().Message(), "acp: exact prepared session is unavailable");
    }
  }
  // The plan is of the request exactly: one of another scope is another plan.
  PrepareSessionRequest other = Request(route);
  other.runtime_scope = "grok_build";
  EXPECT_FALSE(SamePreparationPlan(sup_->PlanSessionPreparation(Request(route)).value(),
                                   sup_->PlanSessionPreparation(other).value()));
  EXPECT_TRUE(SamePreparationPlan(sup_->PlanSessionPreparation(Request(route)).value(),
                                  sup_->PlanSessionPreparation(Request(route)).value()));
  EXPECT_TRUE(Received().empty());
}

// The runtime scope is retired after the preparation was recorded and before session/new: the
// prepared check refuses, the caller's check never runs and nothing is written.
TEST_F(PreparedSessionsTest, AGenerationMovedBeforeSessionNewWritesNothing) {
  sup_ = std::move(Supervisor::New({}).value());
  const std::string gate = tmp_.Sub("initialize-gate");
  const Route route = GrokRoute(R"([{"awaitFile":")" + gate + R"("}])");
  const SessionPreparationPlan plan = sup_->PlanSessionPreparation(Request(route)).value();
  std::atomic<int> dispatched{0};
  std::optional<errors::Result<PreparedSessionReceipt>> got;
  std::thread preparing([&] {
    got = sup_->PrepareSession(
        sync::Background(),
        [&]() -> Status {
          ++dispatched;
          return {};
        },
        plan);
  });
  WaitFor("ready");  // the agent runs: the preparation is recorded
  sup_->RetireRuntime(kScope, "retire-1");
  std::ofstream(gate) << "go";
  preparing.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(Unavailable(got->error())) << got->error().Message();
  EXPECT_EQ(dispatched.load(), 0);
  EXPECT_EQ(Count("session/new"), 0u);
  // A caller's check that refuses keeps the frame off the wire as well, with its own error.
  const SessionPreparationPlan next =
      sup_->PlanSessionPreparation(Request(route, "switch-2")).value();
  auto refused = sup_->PrepareSession(
      sync::Background(), [] { return Status(errors::Fail("store is down")); }, next);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "store is down");
  EXPECT_EQ(Count("session/new"), 0u);
}

// Retired while its claiming turn runs: the turn finishes on the session.
TEST_F(PreparedSessionsTest, RetiringWhileTheClaimingTurnRunsKeepsItsSession) {
  sup_ = std::move(Supervisor::New({}).value());
  const std::string gate = tmp_.Sub("prompt-gate");
  const Route route = GrokRoute("[]", R"([{"awaitFile":")" + gate + R"("}])");
  const SessionPreparationPlan plan = sup_->PlanSessionPreparation(Request(route)).value();
  const PreparedSessionReceipt receipt = sup_->PrepareSession(
                                                 sync::Background(), [] { return Status(); }, plan)
                                             .value();
  std::optional<SubmitOutcome> turn;
  std::thread running(
      [&] { turn = sup_->Submit(sync::Background(), Turn(route, receipt, "t-1")); });
  for (int i = 0; i < 6000 && Count("session/prompt") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(Count("session/prompt"), 1u);
  sup_->RetirePreparedSession(kScope, "switch-1");
  EXPECT_TRUE(sup_->HasLiveSession(route, "s-1"));
  EXPECT_FALSE(sup_->ValidatePreparedSession(plan, receipt));
  std::ofstream(gate) << "go";
  running.join();
  ASSERT_TRUE(turn.has_value());
  ASSERT_FALSE(turn->error) << turn->error->Message();
  EXPECT_EQ(turn->result.outcome, kOutcomeCompleted);
  EXPECT_TRUE(sup_->HasLiveSession(route, "s-1"));
}

}  // namespace
}  // namespace darovidiz::acp
