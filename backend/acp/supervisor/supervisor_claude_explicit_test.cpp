/*
 * Puts explicit Claude models through the supervisor against a scripted adapter and checks that
 * such a model is taken only when the answer proves it. The checks of the echo and of selection
 * lists are plain calls that need no session. The other tests build a route from JSON text, start
 * a session or submit a turn on it, then compare the session's state with the requests the adapter
 * received. That second look matters because a refusal before sending leaves the session usable,
 * while a refusal after sending leaves it uncertain.
 */
#include <gtest/gtest.h>

#include "acp/artifacts/adapters.h"
#include "acp/connection/failure_stage.h"
#include "acp/supervisor/claude_controls.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

constexpr const char* kExplicitID = "claude-opus-4-1[1m]";
constexpr const char* kUncertain =
    "acp: explicit Claude model acceptance is uncertain; recover the session before continuing";

// The JSON is joined from raw text without escaping, so no argument may contain a quote or a
// backslash. The values low and high become two option objects separated by a comma.
std::string Select(const std::string& id, const std::string& category,
                   const std::vector<std::string>& values, const std::string& current) {
  std::string options;
  for (const std::string& v : values) {
    options += (options.empty() ? "" : ",") + std::string(R"({"value":")") + v + R"("})";
  }
  return R"({"id":")" + id + R"(","name":")" + id + R"(","category":")" + category +
         R"(","type":"select","currentValue":")" + current + R"(","options":[)" + options + "]}";
}

// The session's rows: its model, mode, effort and provider.
std::string Rows(const std::string& model, const std::string& mode) {
  // The options stay m1 and m2 whatever the model. With the explicit id as the current value, the
  // row therefore names a model that its own options do not list.
  return "[" + Select("model", "model", {"m1", "m2"}, model) + "," +
         Select("mode", "mode", {"default", "plan", "auto"}, mode) + "," +
         Select("effort", "thought_level", {"low", "high"}, "low") + "," +
         Select("provider", "", {"anthropic"}, "anthropic") + "]";
}

// The explicit model's rows with the earlier mode and an Ultracode row switched on.
std::string UltracodeOn() {
  const std::string rows = Rows(kExplicitID, "plan");
  // The closing bracket is cut off and comes back at the end of the added row, which makes five
  // rows in all.
  return rows.substr(0, rows.size() - 1) +
         R"(,{"id":"ultracode","name":"ultracode","type":"boolean","currentValue":true}])";
}

// The explicit model's rows without the provider row, the first model reporting a window.
std::string PartialWithWindow() {
  std::string rows = Rows(kExplicitID, "plan");
  // The cut starts at the comma before the provider row and drops everything after it, which works
  // only while Rows puts that row last.
  rows = rows.substr(0, rows.rfind(",{\"id\":\"provider\"")) + "]";
  const std::string m1 = R"({"value":"m1"})";
  // The search text is the whole option object, so it finds the option m1 and not a currentValue.
  return rows.replace(rows.find(m1), m1.size(),
                      R"({"value":"m1","_meta":{"contextLimit":100000}})");
}

// The id is not checked here, which lets a test pass an invalid one on to the validator.
ConfigValue Explicit(const std::string& id) {
  return {"_vantorel_claude_explicit_model", ClaudeExplicitModelSelection{id}};
}

class ClaudeExplicitTest : public SupervisorTest {
 protected:
  // The reviewed Claude adapter advertising the explicit-model addendum; its configuration calls
  // (the mode first, then the explicit model) answer as given.
  Route Claude(const std::string& config_calls, const std::string& addendum = "1",
               const std::string& rows = Rows("m1", "default")) {
    // The addendum goes in unquoted as the schemaVersion. A caller can thus pass a number, a
    // quoted string, or text such as 1,"x":1 that adds a second member.
    Route r = ReviewedRoute(
        RouteOf(Spec(R"({"sessionConfig":{"configOptions":)" + rows + R"(},"configCalls":)" +
                     config_calls +
                     R"(,"methods":{"initialize":{"result":{"protocolVersion":1,)"
                     R"("agentCapabilities":{"_meta":{"vantorelClaudeExplicitModel":)"
                     R"({"schemaVersion":)" +
                     addendum + R"(}}}}},"session/prompt":{"result":{"stopReason":"end_turn"}}}})"),
                "claude"),
        "claude_code", "claude-agent-acp", kReviewedClaudeVersion, kClaudeAddendumTransport);
    return r;
  }
  // Tests that loop over cases replace this at the end of each one, so that neither the earlier
  // session s-1 nor its uncertainty reaches the next case.
  std::unique_ptr<Supervisor> sup_ = std::move(Supervisor::New({}).value());
};

TEST(ClaudeExplicitModel, TheEchoIsExactlyTheRequestedModel) {
  const std::string id = kExplicitID;
  // The members are raw text, so a case can repeat a key or write 1.0 exactly as it should arrive.
  auto echo = [](const std::string& members) {
    return R"({"configOptions":[],"_meta":{"vantorel_claude_explicit_model_v1":{)" + members +
           "}}}";
  };
  // In both repeated cases the last occurrence is the right one, so a reader that let the last key
  // win would accept them. The schema version has to be the number 1 as written: neither 1.0 nor
  // the string counts.
  const struct {
    const char* name;
    std::string raw;
    bool acknowledged;
  } cases[] = {
      {"the echo", echo(R"("schema_version":1,"model_id":"claude-opus-4-1[1m]")"), true},
      {"another model", echo(R"("schema_version":1,"model_id":"claude-opus-4-1")"), false},
      {"schema 1.0", echo(R"("schema_version":1.0,"model_id":"claude-opus-4-1[1m]")"), false},
      {"schema \"1\"", echo(R"("schema_version":"1","model_id":"claude-opus-4-1[1m]")"), false},
      {"a third member", echo(R"("schema_version":1,"model_id":"claude-opus-4-1[1m]","x":1)"),
       false},
      {"a repeated model id",
       echo(R"("schema_version":1,"model_id":"claude-x","model_id":"claude-opus-4-1[1m]")"), false},
      {"a repeated echo",
       R"({"_meta":{"vantorel_claude_explicit_model_v1":{},"vantorel_claude_explicit_model_v1":)"
       R"({"schema_version":1,"model_id":"claude-opus-4-1[1m]"}}})",
       false},
      {"no _meta", R"({"configOptions":[]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClaudeExplicitModelAcknowledged(c.raw, id), c.acknowledged);
  }
}

TEST(ClaudeExplicitModel, SelectionListsAreChecked) {
  // Mode "auto" appears twice: accepted where there is no explicit model, refused beside one. The
  // accepted lists show that a plain mode and Ultracode off may accompany an explicit model.
  const struct {
    const char* name;
    std::vector<ConfigValue> selections;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"mode and Ultracode off",
       {{"mode", "plan"}, {"ultracode", false}, Explicit(kExplicitID)},
       nullptr},
      {"no explicit model", {{"effort", "high"}, {"mode", "auto"}}, nullptr},
      {"two explicit models",
       {Explicit(kExplicitID), Explicit("claude-sonnet-4")},
       "acp: invalid or duplicate explicit Claude model selection"},
      {"an invalid id",
       {Explicit("Claude-opus")},
       "acp: invalid or duplicate explicit Claude model selection"},
      {"Auto",
       {{"mode", "auto"}, Explicit(kExplicitID)},
       "acp: explicit Claude model has no proved Auto capability"},
      {"a mode that is no string",
       {{"mode", true}, Explicit(kExplicitID)},
       "acp: explicit Claude model has no proved Auto capability"},
      {"an effort",
       {{"effort", "high"}, Explicit(kExplicitID)},
       "acp: explicit Claude model has no proved dependent controls"},
      {"Ultracode on",
       {{"ultracode", true}, Explicit(kExplicitID)},
       "acp: explicit Claude model has no proved Ultracode capability"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = ValidateClaudeExplicitModelSelections(c.selections);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value());
      // The validator's text comes back unwrapped, so it is compared whole; the session tests
      // below look for the cause inside a longer message.
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
}

// The explicit model rides on the "model" row with an echo request; it is taken only on a
// verified acknowledgement, and any other answer leaves the session as it was but uncertain.
TEST_F(ClaudeExplicitTest, TheSelectionIsTakenOnlyOnAVerifiedAcknowledgement) {
  // An answer may lose the effort row and still count as whole, but without the provider row it is
  // a partial snapshot. The last case echoes the model correctly and still fails, because its rows
  // put the mode back to default after plan was set.
  const struct {
    const char* name;
    std::string explicit_call;  // the configCalls entry of the explicit model
    const char* error;          // nullptr: taken
    const char* stage;
  } cases[] = {
      {"echoed", "{}", nullptr, ""},
      {"echoed, the effort row dropped", R"({"drop":"effort"})", nullptr, ""},
      {"no echo", R"({"echo":false})", "acp: explicit Claude model native readback differs",
       "config_ack_value"},
      {"an altered echo", R"({"echo":{"model_id":"claude-opus-4-1"}})",
       "acp: explicit Claude model native readback differs", "config_ack_value"},
      {"the provider row dropped", R"({"drop":"provider"})",
       "acp: explicit Claude model acknowledgement is a partial snapshot", "config_ack_snapshot"},
      {"a partial snapshot reporting a window", R"({"rows":)" + PartialWithWindow() + "}",
       "acp: explicit Claude model acknowledgement is a partial snapshot", "config_ack_snapshot"},
      {"Ultracode on", R"({"rows":)" + UltracodeOn() + "}",
       "acp: explicit Claude model retained unproved Ultracode state", "config_ack_value"},
      {"the earlier mode undone", R"({"rows":)" + Rows(kExplicitID, "default") + "}",
       "acp: configuration acknowledgement mismatch", "config_ack_value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first entry answers the mode change plainly, so the case's own answer meets the explicit
    // model.
    const Route route = Claude("[{}," + c.explicit_call + "]");
    ASSERT_TRUE(sup_->Start(sync::Background(), route, {}, {}, {}).has_value());
    std::shared_ptr<SessionState> state = sup_->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    // These are read after the start and before the change. The refused cases compare against
    // them, so the mode change that succeeds in the same call must not move them either.
    const std::vector<Model> models_before = state->session.models;
    const uint64_t revision_before = state->model_controls_revision;
    const uint64_t contexts_before = state->session.model_contexts_revision;
    Status s = sup_->ApplyConfigSelections(sync::Background(), *state,
                                           {{"mode", "plan"}, Explicit(kExplicitID)});
    const std::vector<canonical::Value> sent = RequestParams("session/set_config_option");
    // Both requests go out in every case, so the refused ones fail on the answer and not ahead of
    // sending.
    ASSERT_EQ(sent.size(), 2u);
    // The echo request, its number written 1.
    size_t asked = 0;
    // The raw lines are searched because parsed parameters might not show how the number was
    // written. The match also fixes the order of the two members.
    for (const std::string& line : Received()) {
      if (line.find(
              R"("_meta":{"vantorel_claude_explicit_model_v1":{"model_id":"claude-opus-4-1[1m]","schema_version":1}})") !=
          std::string::npos) {
        ++asked;
      }
    }
    EXPECT_EQ(asked, 1u);
    const ConfigOption* model = ModelRow(state->config_options);
    ASSERT_NE(model, nullptr);
    if (c.error == nullptr) {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_FALSE(state->claude_explicit_model_uncertain.load());
      EXPECT_TRUE(CurrentIs(*model, ConfigScalar(std::string(kExplicitID))));
      // The continue skips the reset at the end of the loop, so the fresh supervisor is made here
      // too.
      sup_ = std::move(Supervisor::New({}).value());
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
    // One error has to serve both readers: it carries the specific cause in its text and still
    // answers to the general uncertainty error.
    EXPECT_TRUE(errors::Is(s.error(), kErrClaudeModelUncertain)) << s.error().Message();
    EXPECT_EQ(FailureStageOf(s.error()), c.stage);
    EXPECT_TRUE(state->claude_explicit_model_uncertain.load());
    // The rows stay those of before the explicit model: the mode taken, the model not.
    EXPECT_TRUE(CurrentIs(*model, ConfigScalar(std::string("m1"))));
    // The four rows are model, mode, effort and provider. Rows taken from a refused answer would
    // show here: three from the partial snapshot, five from the one with Ultracode.
    EXPECT_EQ(state->config_options.size(), 4u);
    // So do its models (no window taken from a refused answer) and its revisions.
    EXPECT_EQ(state->session.models, models_before);
    EXPECT_EQ(state->model_controls_revision, revision_before);
    EXPECT_EQ(state->session.model_contexts_revision, contexts_before);
    // A later configuration is refused before anything is sent, joined once more.
    Status later = sup_->ApplyConfigSelections(sync::Background(), *state, {{"mode", "default"}});
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().Message(), kUncertain);
    // Asking for the same explicit model again does not settle the doubt either.
    Status again = sup_->ApplyConfigSelections(sync::Background(), *state, {Explicit(kExplicitID)});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Message(), kUncertain);
    // Still the two requests of the first call, so both later refusals came before anything was
    // sent.
    EXPECT_EQ(RequestParams("session/set_config_option").size(), 2u);
    sup_ = std::move(Supervisor::New({}).value());
  }
}

// Ultracode switched off before the explicit model holds once the model's rows no longer list it,
// as it does after an ordinary model change.
TEST_F(ClaudeExplicitTest, UltracodeOffHoldsWhenTheExplicitModelTakesItsRowAway) {
  const std::string off = R"({"id":"ultracode","name":"ultracode","type":"boolean",)"
                          R"("currentValue":false})";
  const std::string rows = Rows("m1", "default");
  // The row is added after the provider row in the session's starting rows, so the session knows
  // Ultracode from the beginning.
  const std::string with_off = rows.substr(0, rows.size() - 1) + "," + off + "]";
  const struct {
    const char* name;
    std::string explicit_call;  // the configCalls entry of the explicit model
    const char* error;          // nullptr: taken
  } cases[] = {
      {"the row taken away", R"({"drop":"ultracode"})", nullptr},
      {"the row kept off", "{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first entry answers the Ultracode change and the second the explicit model. Only the
    // second differs between the cases.
    const Route route = Claude("[{}," + c.explicit_call + "]", "1", with_off);
    ASSERT_TRUE(sup_->Start(sync::Background(), route, {}, {}, {}).has_value());
    std::shared_ptr<SessionState> state = sup_->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    Status s = sup_->ApplyConfigSelections(sync::Background(), *state,
                                           {{"ultracode", false}, Explicit(kExplicitID)});
    // Ultracode is already off at the start, yet its selection is sent all the same, which makes
    // two requests.
    EXPECT_EQ(RequestParams("session/set_config_option").size(), 2u);
    if (c.error == nullptr) {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_FALSE(state->claude_explicit_model_uncertain.load());
      const ConfigOption* model = ModelRow(state->config_options);
      ASSERT_NE(model, nullptr);
      // With the row gone there is no value left to read back for Ultracode, and the model must be
      // taken nevertheless.
      EXPECT_TRUE(CurrentIs(*model, ConfigScalar(std::string(kExplicitID))));
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
      EXPECT_TRUE(state->claude_explicit_model_uncertain.load());
    }
    sup_ = std::move(Supervisor::New({}).value());
  }
}

TEST_F(ClaudeExplicitTest, WithoutTheAddendumNothingIsSent) {
  // Three near misses of the expected addendum: another number, the right digit as a string, and
  // the right number with an extra member beside it.
  for (const char* addendum : {"2", R"("1")", "1,\"x\":1"}) {
    SCOPED_TRACE(addendum);
    // No configuration answer is scripted, as no configuration request may arrive.
    const Route route = Claude("[]", addendum);
    ASSERT_TRUE(sup_->Start(sync::Background(), route, {}, {}, {}).has_value());
    std::shared_ptr<SessionState> state = sup_->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    Status s = sup_->ApplyConfigSelections(sync::Background(), *state, {Explicit(kExplicitID)});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "acp: explicit Claude model selection is unavailable");
    EXPECT_EQ(FailureStageOf(s.error()), "config_selection");
    // Nothing was sent, so the adapter cannot have accepted anything and the session stays
    // certain, unlike after a missing echo.
    EXPECT_FALSE(state->claude_explicit_model_uncertain.load());
    EXPECT_TRUE(RequestParams("session/set_config_option").empty());
    sup_ = std::move(Supervisor::New({}).value());
  }
}

// A turn whose explicit model was not echoed holds its runtime scope: every later prompt there
// is refused until the runtime is retired.
TEST_F(ClaudeExplicitTest, AnUnechoedModelHoldsTheScopeUntilTheRuntimeIsRetired) {
  // One scripted answer is enough: the explicit model of the first turn is the only configuration
  // change in the test.
  const Route route = Claude(R"([{"echo":false}])");
  // The turns share the route and the scope and differ only in key and selections, so the second
  // turn meets whatever the first left on the scope.
  auto submit = [&](const std::string& key, std::vector<ConfigValue> selections) {
    SubmitRequest r;
    r.turn_key = key;
    r.route = route;
    r.runtime_scope = "scope-a";
    r.prompt = "go";
    r.config_selections = std::move(selections);
    return sup_->Submit(sync::Background(), r);
  };
  SubmitOutcome held = submit("turn-1", {Explicit(kExplicitID)});
  ASSERT_TRUE(held.error);
  EXPECT_TRUE(errors::Is(*held.error, kErrClaudeModelUncertain)) << held.error->Message();
  // This turn asks for no configuration at all and is refused all the same: the hold covers the
  // scope, not just further model changes.
  SubmitOutcome refused = submit("turn-2", {});
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(errors::Is(*refused.error, kErrClaudeModelUncertain));
  EXPECT_EQ(FailureStageOf(*refused.error), "config_selection");
  // Neither turn got as far as its prompt: the first stopped at its configuration, the second at
  // the hold.
  EXPECT_TRUE(RequestParams("session/prompt").empty());
  // The scope keeps its name after this. The third turn uses the same one and completes, so the
  // hold belonged to the retired runtime and not to the name.
  sup_->RetireRuntime("scope-a", "reset-1");
  SubmitOutcome after = submit("turn-3", {});
  ASSERT_FALSE(after.error) << after.error->Message();
  EXPECT_EQ(after.result.outcome, "completed");
  // The one prompt is the third turn's, as the count was still zero before the runtime was
  // retired.
  EXPECT_EQ(RequestParams("session/prompt").size(), 1u);
}

}  // namespace
}  // namespace darovidiz::acp
