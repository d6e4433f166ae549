/*
 * Drives Supervisor::ApplyConfigSelections against a scripted agent and checks what a Grok session
 * is sent when its context window or prompt mode is selected. The fixture puts its own release
 * table in a global slot, and Live then builds a route that matches that table, starts a
 * supervisor on it and hands back the session. The tests apply a batch of selections to that
 * session and compare two things: the requests the agent recorded, read through Sent, and the
 * status returned. The table has to be installed before Live runs and withdrawn before the fixture
 * is destroyed, because the slot holds just a pointer to it.
 */
#include <gtest/gtest.h>

#include "acp/artifacts/grok_releases.h"
#include "acp/connection/direct_paths.h"
#include "acp/connection/failure_stage.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

// Canonical text makes two equal parameter objects equal as strings, so whole requests can be
// compared in one EXPECT_EQ.
std::string Encoded(const canonical::Value& v) { return canonical::Encode(v).value(); }

// A live session on a Grok route of the release 1.0.62, pinned (in a table of the test's own) to
// the scripted agent's executable; the agent reports grok-4 with two windows and two efforts.
class GrokControlsTest : public SupervisorTest {
 protected:
  // The digest is taken from the executable that runs the scripted agent, so the release row and
  // the route built in Live agree on the same pin.
  void SetUp() override {
    SupervisorTest::SetUp();
    digest_ = HashFile(NodePath()).value();
    releases_ = {
        {"1.0.62", "7d3f0a8e6b12", kGrokSessionRulesTransport, true, true, true, digest_, false}};
    // The setter receives an address, so releases_ must stay alive and in place until TearDown
    // clears it.
    SetGrokReleasesForTesting(&releases_);
  }
  // Clears the global pointer while releases_ still exists; otherwise a later test would find a
  // dangling table.
  void TearDown() override { SetGrokReleasesForTesting(nullptr); }

  // The methods text is spliced in directly after the initialize entry, so it must be empty or
  // begin with a comma; the closing braces that follow end the methods object and the scenario.
  // The result can be null, which is why the callers assert on it before use.
  std::shared_ptr<SessionState> Live(const std::string& methods, const std::string& permission) {
    route_ = RouteOf(
        Spec(
            R"({"config":{"configOptions":[)"
            R"({"id":"model","name":"Model","type":"select","category":"model","currentValue":"grok-4",)"
            R"("options":[{"value":"grok-4"}]},)"
            R"({"id":"reasoning_effort","name":"Effort","type":"select","currentValue":"high",)"
            R"("options":[{"value":"low"},{"value":"high"}]}]},)"
            R"("methods":{"initialize":{"result":{"protocolVersion":1,)"
            R"("agentInfo":{"name":"grok","version":"1.0.62"},"_meta":{"modelState":{)"
            R"("currentModelId":"grok-4","availableModels":[{"modelId":"grok-4","_meta":{)"
            R"("totalContextTokens":256000,"contextWindows":[256000,1000000],)"
            R"("supportsReasoningEffort":true,"reasoningEfforts":[{"value":"low"},{"value":"high"}],)"
            R"("reasoningEffort":"high"}}]}}}})" +
            methods + "}}"),
        "grok");
    route_ = ReviewedGrokRoute(route_, "1.0.62", digest_);
    // These two values equal the model and effort the scripted agent reports as current, so the
    // session begins with configuration and report in agreement.
    route_.identity->immutable_session_config.Set("model", "grok-4");
    route_.identity->immutable_session_config.Set("effort", "high");
    // With an empty permission the key is left out altogether, which is how the cases express the
    // default policy.
    if (!permission.empty()) {
      route_.identity->immutable_session_config.Set("permission_mode", permission);
    }
    sup_ = std::move(Supervisor::New({}).value());
    auto started = sup_->Start(sync::Background(), route_, {}, {}, {});
    // EXPECT is used because an ASSERT macro returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(started.has_value()) << started.error().Message();
    return sup_->LiveSession(route_, "s-1");
  }
  // Builds the scenario entry for session/info. The fill stays at 10 tokens and the total varies,
  // since the total is what the read-back compares with the selected window.
  std::string Info(int64_t total, const std::string& model = "grok-4") {
    return R"({"result":{"sessionId":"s-1","cwd":")" + tmp_.path() + R"(","model":")" + model +
           R"(","context":{"used":10,"total":)" + std::to_string(total) + "}}}";
  }
  // The Grok requests the agent received: method and params.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    // The list is grouped by method in this fixed order, not by arrival, so comparing it proves
    // which requests were sent and how many, but not how different methods interleaved.
    for (const char* m : {"session/set_model", "_x.ai/session/info", "session/set_mode"}) {
      // The inner parentheses make a std::string first; m + " " alone would add two character
      // pointers and not compile.
      for (const canonical::Value& p : RequestParams(m)) out.push_back(m + (" " + Encoded(p)));
    }
    return out;
  }
  // Expected requests as Sent() shows them: read back through the same lenient decoding.
  static std::vector<std::string> Shown(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      // The first space separates the method from its parameters, as no method name here contains
      // one. The substring up to sp + 1 keeps that space, giving the same shape as Sent.
      const size_t sp = l.find(' ');
      out.push_back(l.substr(0, sp + 1) +
                    Encoded(canonical::DecodeLenient(l.substr(sp + 1)).value()));
    }
    return out;
  }

  std::string digest_;
  std::vector<GrokRelease> releases_;
  Route route_;
  std::unique_ptr<Supervisor> sup_;
};

// A selected window goes out with session/set_model and must then be confirmed by session/info:
// choosing 1000000 and reading back 256000 fails although the agent accepted the request. Windows
// of 0, 2000000001 and 512000 are refused with nothing sent, the last although it lies between the
// two advertised sizes.
TEST_F(GrokControlsTest, ContextWindowIsSetThenReadBack) {
  const std::string set =
      R"(session/set_model {"_meta":{"contextWindow":1000000,"reasoningEffort":"high"},)"
      R"("modelId":"grok-4","sessionId":"s-1"})";
  const std::string info = R"(_x.ai/session/info {"sessionId":"s-1"})";
  struct Case {
    const char* name;
    std::string methods;  // the scenario's answers
    int64_t tokens;
    std::vector<std::string> sent;
    // The stage is compared as well: a failure after sending carries config_selection_ack, while a
    // selection refused beforehand has an empty stage.
    std::string error, stage;  // empty: accepted
  } cases[] = {
      {"proved", R"(,"_x.ai/session/info":)" + Info(1000000), 1000000, {set, info}, "", ""},
      {"acknowledged with members",
       R"(,"session/set_model":{"result":{"ok":true}},)"
       R"("_x.ai/session/info":)" +
           Info(1000000),
       1000000,
       {set, info},
       "",
       ""},
      {"read back with another limit",
       R"(,"_x.ai/session/info":)" + Info(256000),
       1000000,
       {set, info},
       "acp: Grok context readback did not match the selected window",
       "config_selection_ack"},
      {"null acknowledgement",
       R"(,"session/set_model":{"rawResult":"null"})",
       1000000,
       {set},
       "acp: malformed Grok context acknowledgement",
       "config_selection_ack"},
      {"no window", "", 0, {}, "acp: Grok context selection is unavailable", ""},
      {"too large a window", "", 2000000001, {}, "acp: Grok context selection is unavailable", ""},
      {"a window not advertised", "", 512000, {}, "acp: Grok context selection is unavailable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SessionState> state = Live(c.methods, "");
    ASSERT_NE(state, nullptr);
    // This is a copy, not a reference, so the last check of the loop can show that a failed
    // selection left the session's options as they were.
    const std::vector<ConfigOption> before = state->config_options;
    Status got = sup_->ApplyConfigSelections(
        sync::Background(), *state,
        {{"model", std::string("grok-4")},
         {"grok-context-window", GrokContextWindowSelection{"grok-4", "high", c.tokens}}});
    // Compared before the status is looked at, so the refused cases also prove that no Grok
    // request left.
    EXPECT_EQ(Sent(), Shown(c.sent));
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    EXPECT_EQ(FailureStageOf(got.error()), c.stage) << got.error().Message();
    EXPECT_EQ(state->config_options, before);
  }
}

// A later selection of the batch moves the effort off the window's: the read-back would prove
// another configuration, so it is not sent.
TEST_F(GrokControlsTest, RowsChangedAfterTheWindowStopTheReadBack) {
  // The scripted read-back would confirm 1000000, so the failure below can come from the changed
  // effort alone and not from a mismatched total.
  std::shared_ptr<SessionState> state = Live(R"(,"_x.ai/session/info":)" + Info(1000000), "");
  ASSERT_NE(state, nullptr);
  Status got = sup_->ApplyConfigSelections(
      sync::Background(), *state,
      {{"model", std::string("grok-4")},
       {"grok-context-window", GrokContextWindowSelection{"grok-4", "high", 1000000}},
       {"reasoning_effort", std::string("low")}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "acp: Grok context selection changed before readback");
  // The window request is already out by the time the effort row is applied; the refusal holds
  // back the read-back and does not undo what was sent.
  EXPECT_EQ(
      Sent(),
      Shown({R"(session/set_model {"_meta":{"contextWindow":1000000,"reasoningEffort":"high"},)"
             R"("modelId":"grok-4","sessionId":"s-1"})"}));
  // Both ordinary rows reached the agent in batch order, which shows that the check runs after the
  // whole batch has been applied.
  EXPECT_EQ(Selections(), (std::vector<std::string>{"model=grok-4", "reasoning_effort=low"}));
  EXPECT_TRUE(RequestParams("_x.ai/session/info").empty());
}

// A prompt mode may be switched within the permission policy the session was launched with, but
// may not change that policy. Under bypassPermissions, always-approve is sent as modeId default,
// while plan is refused before anything is sent. Mode names are case-sensitive, so Plan is not
// taken for plan.
TEST_F(GrokControlsTest, PromptModesKeepTheLaunchPolicy) {
  struct Case {
    const char* name;
    // An empty set_mode adds no scenario entry, leaving the scripted agent to answer in its
    // default way, which the accepted cases rely on.
    std::string permission, mode, set_mode;
    std::vector<std::string> sent;
    std::string error;  // empty: accepted
  } cases[] = {
      {"plan", "", "plan", "", {R"(session/set_mode {"modeId":"plan","sessionId":"s-1"})"}, ""},
      {"always-approve under its policy",
       "bypassPermissions",
       "always-approve",
       "",
       {R"(session/set_mode {"modeId":"default","sessionId":"s-1"})"},
       ""},
      {"auto under the default policy",
       "",
       "auto",
       "",
       {},
       "acp: Grok permission policy changed; explicit provider handoff required"},
      {"plan under another policy",
       "bypassPermissions",
       "plan",
       "",
       {},
       "acp: Grok permission policy changed; explicit provider handoff required"},
      {"a mode of another case",
       "",
       "Plan",
       "",
       {},
       "acp: Grok workflow mode is not qualified for this runtime"},
      {"an acknowledgement with a member",
       "",
       "default",
       R"({"result":{"x":1}})",
       {R"(session/set_mode {"modeId":"default","sessionId":"s-1"})"},
       "acp: malformed Grok mode acknowledgement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SessionState> state =
        Live(c.set_mode.empty() ? "" : R"(,"session/set_mode":)" + c.set_mode, c.permission);
    ASSERT_NE(state, nullptr);
    Status got =
        sup_->ApplyConfigSelections(sync::Background(), *state, {{"grok-prompt-mode", c.mode}});
    // The expected lines are written with their keys already in encoded order, so they need no
    // pass through Shown.
    EXPECT_EQ(Sent(), c.sent);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace darovidiz::acp
