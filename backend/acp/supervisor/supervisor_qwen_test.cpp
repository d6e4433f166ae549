/*
 * Runs the Qwen model proof against a scripted agent and checks three things: the selections the
 * agent received, the models or error returned, and whether the session is still live. The fixture
 * builds a qualified route from a JSON scenario, whose rows are either fixed or follow the
 * selected model. Most tests go through DiscoverCapability, which opens the session itself; the
 * refusal tests start or resume one first, alter it and call the proof directly through
 * SupervisorTestAccess. The expected outcomes fall into three groups: models with the session
 * restored, an error with the session discarded, or a refusal that keeps the session.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <future>
#include <thread>

#include "acp/artifacts/adapters.h"
#include "acp/connection/direct_paths.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

class QwenProofTest : public SupervisorTest {
 protected:
  // A route of the reviewed Qwen launch whose agent opens its session with rows.
  // methods: more members of the scenario's "methods".
  Route Qwen(const std::string& rows, const std::string& current,
             const std::string& config_calls = "[]", const std::string& methods = "") {
    // The rows go in twice, as the session's opening rows and as the scenario's configuration.
    // Text in methods is pasted after the session/new member, so it must begin with a comma when
    // it is not empty.
    Route r = RouteOf(
        Spec(
            R"({"config":{"configOptions":)" + rows + R"(},"configCalls":)" + config_calls +
            R"(,"methods":{"session/close":{"result":{}},"session/new":{"result":{"sessionId":"s-1",)"
            R"("models":{"currentModelId":")" +
            current + R"("},"configOptions":)" + rows + "}}" + methods + "}}"),
        "qwen");
    r = ReviewedRoute(r, "qwen_code", "qwen-code-acp", kReviewedQwenVersion, kQwenAppendTransport);
    r.identity->provider_runtime_family = "qwen-code-cli";
    r.identity->provider_runtime_version = std::string(kReviewedQwenVersion);
    r.identity->launch_policy_revision = "qwen-code-acp-launch-v1";
    r.identity->auth_policy_revision = "qwen-code-external-auth-v1";
    // The identity and the launch carry the same digest, taken from the file that argv[0] names.
    // Qualification depends on the two agreeing, so a test that changes one alone makes the route
    // unqualified.
    r.identity->provider_runtime_artifact_digest = HashFile(r.launch.argv[0]).value();
    r.launch.executable_sha256 = r.identity->provider_runtime_artifact_digest;
    return r;
  }
  // The reviewed Qwen launch whose rows follow the selected model: models qwen3-a, qwen3-b and
  // qwen3-c (qwen3-b current); qwen3-a shows efforts low and medium at low, qwen3-b low and high
  // at high, qwen3-c none. Its configuration calls answer as given.
  Route QwenByModel(const std::string& config_calls) {
    // ModelRows gives a JSON array. Cutting its last character, the closing bracket, lets the
    // effort row be added as a second element: [model] becomes [model,effort].
    const std::string model = ModelRows({"qwen3-a", "qwen3-b", "qwen3-c"}, "qwen3-b", false);
    const std::string b_effort = Effort({"low", "high"}, "high");
    const std::string rows = model.substr(0, model.size() - 1) + "," + b_effort + "]";
    // Taken for its identity and launch fields; its command line is replaced below. The opening
    // rows are those of qwen3-b, so the proof saves effort high as the value to put back.
    Route r = Qwen(rows, "qwen3-b", config_calls);
    // The same agent on a scenario of its own (the record follows the latest scenario).
    r.launch.argv =
        Spec(R"({"sessionConfig":{"configOptions":)" + rows +
             R"(,"result":{"models":{"currentModelId":"qwen3-b"}},"byModel":{"qwen3-a":[)" +
             Effort({"low", "medium"}, "low") + R"(],"qwen3-b":[)" + b_effort +
             R"(],"qwen3-c":[]}},"configCalls":)" + config_calls + "}")
            .argv;
    return r;
  }
  // Builds one row as a JSON object. For {"low", "high"} the loop gives
  // {"value":"low"},{"value":"high"}, with the comma left out before the first entry. Values are
  // pasted unescaped, so they must not contain quotes or backslashes.
  static std::string Effort(const std::vector<std::string>& values, const std::string& current) {
    std::string options;
    for (const std::string& v : values) {
      options += (options.empty() ? "" : ",") + std::string(R"({"value":")") + v + R"("})";
    }
    return R"({"id":"effort","name":"effort","type":"select","currentValue":")" + current +
           R"(","options":[)" + options + "]}";
  }
};

TEST_F(QwenProofTest, OnlyTheReviewedLaunchQualifiesForTheControls) {
  // The unchanged route must qualify first; otherwise the refusals below would prove nothing about
  // the field each case changes.
  const Route reviewed =
      Qwen(ModelRows({"qwen3-coder-plus"}, "qwen3-coder-plus", false), "qwen3-coder-plus");
  EXPECT_TRUE(QwenConfigControlsQualified(reviewed));
  struct Case {
    const char* name;
    void (*change)(Route&);
  } cases[] = {
      {"another provider", [](Route& r) { r.provider = "opencode"; }},
      {"another launch provider", [](Route& r) { r.launch.provider = "qwen-twin"; }},
      {"an executable that is not the reviewed runtime",
       [](Route& r) { r.launch.executable_sha256 = std::string(64, 'e'); }},
      {"an upper-case runtime digest",
       [](Route& r) {
         // Both digests are changed together so that they still match. The refusal then comes from
         // the letter case and not from a mismatch.
         for (char& c : r.identity->provider_runtime_artifact_digest) c = std::toupper(c);
         r.launch.executable_sha256 = r.identity->provider_runtime_artifact_digest;
       }},
      {"another runtime version",
       [](Route& r) { r.identity->provider_runtime_version = "0.23.5"; }},
      {"another host", [](Route& r) { r.identity->host = "qwen_twin"; }},
      {"another adapter family", [](Route& r) { r.identity->adapter_family = "qwen-twin-acp"; }},
      {"another adapter version", [](Route& r) { r.identity->adapter_version = "0.23.5"; }},
      {"another runtime family",
       [](Route& r) { r.identity->provider_runtime_family = "qwen-twin-cli"; }},
      {"an upper-case adapter digest",
       [](Route& r) { r.identity->adapter_artifact_digest = std::string(64, 'A'); }},
      {"another launch policy", [](Route& r) { r.identity->launch_policy_revision = "launch-v2"; }},
      {"another auth policy",
       [](Route& r) { r.identity->auth_policy_revision = "qwen-code-key-auth-v1"; }},
      {"another transport",
       [](Route& r) {
         // Changes the launch alone and leaves the identity as it was, so the transport has to be
         // checked on the launch itself.
         r.launch.framework_prompt_transport = std::string(kStandardAppendTransport);
       }},
      {"no identity", [](Route& r) { r.identity.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes do not add up and one altered part accounts for
    // each refusal.
    Route r = reviewed;
    c.change(r);
    EXPECT_FALSE(QwenConfigControlsQualified(r));
  }
}

// Another connection of the same profile whose launch names another provider registered a
// session s-1 of the "qwen" route provider: the proof cannot tell which session it holds, so it
// selects nothing.
TEST_F(QwenProofTest, TwoSessionsOfTheSameIdProviderAndProfileAreAmbiguous) {
  // Each route its own scenario, so its own connection; the twin's first.
  const std::string rows = ModelRows({"qwen3-max", "qwen3-coder-plus"}, "qwen3-max", true);
  // Both scenarios answer session/new with s-1, and both routes keep provider "qwen" and the same
  // profile. The launch provider differs, but the proof's lookup does not compare it, so both
  // sessions match.
  Route twin = Qwen(rows, "qwen3-max");
  twin.launch.provider = "qwen-twin";
  const Route route = Qwen(rows, "qwen3-max");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  // Must come before the discovery: the twin's session has to be registered already when the proof
  // looks for its own.
  ASSERT_TRUE((*sup)->Start(sync::Background(), twin, {}, {}, {}).has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
  ASSERT_FALSE(cap.has_value());
  EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed));
  // Discovery reports its own error kind and carries the proof's message inside the text, hence a
  // search and not an equality check.
  EXPECT_NE(cap.error().Message().find("acp: Qwen discovery session is ambiguous"),
            std::string::npos)
      << cap.error().Message();
  EXPECT_TRUE(Selections().empty());
}

TEST_F(QwenProofTest, EachModelIsSelectedAndTheStartIsRestored) {
  // The session lists its current model first.
  const std::vector<std::string> models = {"qwen3-max", "qwen3-coder-plus"};
  // The last argument of ModelRows adds an effort row, here low and high at high. This agent shows
  // the same row for both models.
  const Route route = Qwen(ModelRows(models, "qwen3-max", true), "qwen3-max");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
  ASSERT_TRUE(cap.has_value()) << cap.error().Message();
  // Two selections walk the models and two restore the start. The current model is selected as
  // well, although it is already current, so that its rows are acknowledged like the others.
  // Effort comes last because it belongs to the restored model.
  EXPECT_EQ(Selections(), (std::vector<std::string>{"model=qwen3-max", "model=qwen3-coder-plus",
                                                    "model=qwen3-max", "effort=high"}));
  ASSERT_EQ(cap->models.size(), 2u);
  for (size_t i = 0; i < models.size(); ++i) {
    const Model& m = cap->models[i];
    EXPECT_EQ(m.id, models[i]);
    EXPECT_TRUE(m.controls_observed);
    EXPECT_EQ(m.efforts, (std::vector<std::string>{"low", "high"}));
  }
  EXPECT_EQ(cap->models[0].default_effort, "high");
}

TEST_F(QwenProofTest, AFailedSelectionWithholdsTheModelsAndDiscardsTheSession) {
  // The agent accepts the first configuration call and refuses the second, so the walk stops at
  // qwen3-max. These rows have no effort row, which is why the restore sends the model and no
  // effort.
  const Route route = Qwen(ModelRows({"qwen3-coder-plus", "qwen3-max"}, "qwen3-coder-plus", false),
                           "qwen3-coder-plus", R"([{},{"error":{"code":-32000,"message":"no"}}])");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
  ASSERT_FALSE(cap.has_value());
  EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed)) << cap.error().Message();
  // The second selection failed; the start was still put back.
  EXPECT_EQ(Selections(), (std::vector<std::string>{"model=qwen3-coder-plus", "model=qwen3-max",
                                                    "model=qwen3-coder-plus"}));
  EXPECT_FALSE((*sup)->HasLiveSession(route, "s-1"));
  // A runtime that closes sessions is asked to close the failed proof's session too.
  const Route closing =
      Qwen(ModelRows({"qwen3-coder-plus", "qwen3-max"}, "qwen3-coder-plus", false),
           "qwen3-coder-plus", R"([{},{"error":{"code":-32000,"message":"no"}}])",
           R"(,"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{)"
           R"("sessionCapabilities":{"close":{}}}}})");
  auto other = Supervisor::New({});
  ASSERT_TRUE(other.has_value());
  auto refused = (*other)->DiscoverCapability(sync::Background(), closing, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), kErrDiscoveryFailed)) << refused.error().Message();
  EXPECT_EQ(RequestParams("session/close").size(), 1u);
}

// Each model shows its own effort row once selected; the session is put back on its model and
// then its effort, and the current model is stamped from the restored rows.
TEST_F(QwenProofTest, RowsThatFollowTheModelAreProvedModelByModel) {
  const Route route = QwenByModel("[]");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
  ASSERT_TRUE(cap.has_value()) << cap.error().Message();
  // The session lists its current model first.
  EXPECT_EQ(Selections(),
            (std::vector<std::string>{"model=qwen3-b", "model=qwen3-a", "model=qwen3-c",
                                      "model=qwen3-b", "effort=high"}));
  ASSERT_EQ(cap->models.size(), 3u);
  // qwen3-c shows no effort row, so its efforts and its default are empty. It must not inherit
  // those of qwen3-a, selected just before it.
  const struct {
    const char* id;
    std::vector<std::string> efforts;
    const char* current;
  } want[] = {{"qwen3-b", {"low", "high"}, "high"},
              {"qwen3-a", {"low", "medium"}, "low"},
              {"qwen3-c", {}, ""}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(cap->models[i].id, want[i].id);
    EXPECT_TRUE(cap->models[i].controls_observed);
    EXPECT_EQ(cap->models[i].efforts, want[i].efforts);
    EXPECT_EQ(cap->models[i].default_effort, want[i].current);
  }
}

TEST_F(QwenProofTest, AFailedOrUnrestoredProofWithholdsTheModelsAndDiscardsTheSession) {
  // The model row alone, with qwen3-b current and no effort row. The cases below use it as it is
  // or add a different effort row to it.
  const std::string widened = ModelRows({"qwen3-a", "qwen3-b", "qwen3-c"}, "qwen3-b", false);
  const std::string changed_choices =
      widened.substr(0, widened.size() - 1) + "," + Effort({"low", "high", "max"}, "high") + "]";
  // Answers in config_calls are matched to calls by position. A full walk takes three calls
  // (qwen3-b, qwen3-a, qwen3-c), so a fourth answer belongs to the restore of the model. With low,
  // high and max offered there, high can still be selected, and the extra max fails the final
  // comparison. With low and max, high is gone and no effort is sent. In the last case the second
  // answer still shows qwen3-b current after qwen3-a was asked for; that message comes from the
  // selection call, not from the proof's own check.
  const struct {
    const char* name;
    std::string config_calls;
    std::vector<std::string> selections;
    const char* error;
  } cases[] = {
      {"the second selection refused",
       R"([{},{"error":{"code":-32000,"message":"no"}}])",
       {"model=qwen3-b", "model=qwen3-a", "model=qwen3-b", "effort=high"},
       "no"},
      {"the effort choices differ once restored",
       R"([{},{},{},{"rows":)" + changed_choices + "}]",
       {"model=qwen3-b", "model=qwen3-a", "model=qwen3-c", "model=qwen3-b", "effort=high"},
       "acp: Qwen discovery configuration was not fully restored"},
      {"the original effort gone once the model is restored",
       R"([{},{},{},{"rows":)" + widened.substr(0, widened.size() - 1) + "," +
           Effort({"low", "max"}, "low") + "]}]",
       {"model=qwen3-b", "model=qwen3-a", "model=qwen3-c", "model=qwen3-b"},
       "acp: Qwen original effort selector was not restored"},
      {"the selected model not acknowledged",
       R"([{},{"rows":)" + widened + "}]",
       {"model=qwen3-b", "model=qwen3-a", "model=qwen3-b", "effort=high"},
       "acp: configuration acknowledgement mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = QwenByModel(c.config_calls);
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
    ASSERT_FALSE(cap.has_value());
    EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed)) << cap.error().Message();
    EXPECT_NE(cap.error().Message().find(c.error), std::string::npos) << cap.error().Message();
    // The selections show how far the walk came and that the restore was tried after the failure,
    // even where it could not succeed.
    EXPECT_EQ(Selections(), c.selections);
    EXPECT_FALSE((*sup)->HasLiveSession(route, "s-1"));
  }
}

// A session the proof may not switch (resumed, bound to a runtime scope, running a turn) is
// refused before anything is sent, and it stays.
TEST_F(QwenProofTest, ASessionThatIsNotTheDiscoveryAloneIsRefusedAndKept) {
  const std::string rows = ModelRows({"qwen3-a", "qwen3-b"}, "qwen3-a", true);
  const std::string resumed_result =
      R"({"models":{"currentModelId":"qwen3-a"},"configOptions":)" + rows + "}";
  const struct {
    const char* name;
    const char* session_id;
    // Sets the session up; returns the session the proof is asked for.
    std::function<Session(QwenProofTest&, Supervisor&, const Route&)> set_up;
  } cases[] = {
      {"resumed", "h-1",
       [](QwenProofTest&, Supervisor& sup, const Route& route) {
         return sup.Resume(sync::Background(), route, {}, {}, "h-1", {}, {}).value();
       }},
      {"asked for as resumed", "s-1",
       [](QwenProofTest&, Supervisor& sup, const Route& route) {
         Session s = sup.Start(sync::Background(), route, {}, {}, {}).value();
         // Marks the caller's copy only; the registered session stays unmarked. The proof reads
         // both flags, and this case covers the caller's one.
         s.resumed = true;
         return s;
       }},
      {"bound to a runtime scope", "s-1",
       [](QwenProofTest&, Supervisor& sup, const Route& route) {
         Session s = sup.Start(sync::Background(), route, {}, {}, {}).value();
         // The turn binds the session to scope-a and has ended when Submit returns. The refusal
         // therefore comes from the scope that remains, not from a running turn.
         SubmitRequest r;
         r.turn_key = "turn-1";
         r.route = route;
         r.session_id = "s-1";
         r.runtime_scope = "scope-a";
         r.prompt = "go";
         SubmitOutcome ran = sup.Submit(sync::Background(), r);
         EXPECT_FALSE(ran.error) << ran.error->Message();
         return s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers for resume and prompt are in the scenario for all cases, though a case uses at most
    // one of them.
    const Route route = Qwen(rows, "qwen3-a", "[]",
                             R"(,"session/resume":{"result":)" + resumed_result +
                                 R"(},"session/prompt":{"result":{"stopReason":"end_turn"}})");
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    const Session session = c.set_up(*this, **sup, route);
    // Called directly, so that the proof gets the prepared session and its message arrives without
    // discovery's wrapping. That allows the exact comparison below.
    auto proved = SupervisorTestAccess::ProveQwenSessionModels(**sup, sync::Background(), session);
    ASSERT_FALSE(proved.has_value());
    EXPECT_EQ(proved.error().Message(), "acp: Qwen discovery controls route is unqualified");
    EXPECT_TRUE(Selections().empty());
    // This refusal returns before the point where failures discard the session, so a session in
    // use by others is not lost.
    EXPECT_TRUE((*sup)->HasLiveSession(route, c.session_id));
  }
}

TEST_F(QwenProofTest, ASessionRunningATurnIsRefusedAndKept) {
  const std::string rows = ModelRows({"qwen3-a", "qwen3-b"}, "qwen3-a", true);
  // The agent holds the prompt open until the file "go" exists, which lets the test decide when
  // the turn ends.
  const Route route = Qwen(rows, "qwen3-a", "[]",
                           R"(,"session/prompt":{"actions":[{"awaitFile":")" + tmp_.Sub("go") +
                               R"("}],"result":{"stopReason":"end_turn"}})");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto session = (*sup)->Start(sync::Background(), route, {}, {}, {});
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  SubmitRequest r;
  r.turn_key = "turn-1";
  r.route = route;
  r.session_id = "s-1";
  r.prompt = "go";
  // Submit does not return until the turn ends, so it runs on another thread. It uses r and sup by
  // reference; both must outlive the call, and running.get() below waits for it.
  auto running =
      std::async(std::launch::async, [&] { return (*sup)->Submit(sync::Background(), r); });
  // Waits until the agent has received the prompt, for at most 6000 waits of 10 ms, about 60
  // seconds. Without this the proof could run before the turn is registered.
  for (int i = 0; i < 6000 && RequestParams("session/prompt").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(RequestParams("session/prompt").size(), 1u);
  auto proved = SupervisorTestAccess::ProveQwenSessionModels(**sup, sync::Background(), *session);
  // Releases the turn before the result is checked. An assertion that returned earlier would leave
  // Submit waiting for the file.
  WriteFile(tmp_.Sub("go"), "");
  SubmitOutcome ran = running.get();
  EXPECT_FALSE(ran.error) << ran.error->Message();
  ASSERT_FALSE(proved.has_value());
  EXPECT_EQ(proved.error().Message(), "acp: Qwen discovery controls route is unqualified");
  EXPECT_TRUE(Selections().empty());
  EXPECT_TRUE((*sup)->HasLiveSession(route, "s-1"));
}

// A selector the proof cannot walk is refused before any selection, and the session discarded.
TEST_F(QwenProofTest, AMalformedSelectorIsRefusedBeforeAnySelection) {
  const struct {
    const char* name;
    std::function<void(Session&, SessionState&)> change;
  } cases[] = {
      {"129 models",
       [](Session& s, SessionState&) {
         // One more than the limit of 128. The ids run from qwen3-0 to qwen3-128 without a repeat,
         // so the count is what gets refused, not a duplicate.
         s.models.resize(129, s.models[0]);
         for (size_t i = 0; i < s.models.size(); ++i) s.models[i].id = "qwen3-" + std::to_string(i);
       }},
      {"a current model the row does not list",
       [](Session&, SessionState& state) {
         // Well formed like the listed ids, but the row offers qwen3-a and qwen3-b only. The proof
         // could not select it again when restoring, so it must not begin.
         state.config_options[0].current = std::string("qwen3-z");
       }},
      {"a selector of another id",
       [](Session&, SessionState& state) { state.config_options[0].id = "model_id"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = Qwen(ModelRows({"qwen3-a", "qwen3-b"}, "qwen3-a", true), "qwen3-a");
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto session = (*sup)->Start(sync::Background(), route, {}, {}, {});
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    // This is the registered state itself, so a change to its rows is what the proof reads. The
    // model list is read from the session passed in, which is why a case may change either.
    std::shared_ptr<SessionState> state = (*sup)->LiveSession(route, "s-1");
    ASSERT_NE(state, nullptr);
    c.change(*session, *state);
    auto proved = SupervisorTestAccess::ProveQwenSessionModels(**sup, sync::Background(), *session);
    ASSERT_FALSE(proved.has_value());
    EXPECT_EQ(proved.error().Message(), "acp: Qwen discovery model selector is malformed");
    EXPECT_TRUE(Selections().empty());
    // Nothing was selected, yet the session goes: once the session and route have qualified, any
    // failure discards it.
    EXPECT_FALSE((*sup)->HasLiveSession(route, "s-1"));
  }
}

// Without a model row the session's own models are the catalog, stamped, and nothing is sent.
TEST_F(QwenProofTest, WithoutAModelRowNothingIsSent) {
  // The scenario has an effort row and no model row. The one model expected below comes from the
  // session's current model id.
  const Route route =
      Qwen(R"([{"id":"effort","name":"effort","type":"select","currentValue":"high",)"
           R"("options":[{"value":"low"},{"value":"high"}]}])",
           "qwen3-coder-plus");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
  ASSERT_TRUE(cap.has_value()) << cap.error().Message();
  EXPECT_TRUE(Selections().empty());
  ASSERT_EQ(cap->models.size(), 1u);
  EXPECT_EQ(cap->models[0].id, "qwen3-coder-plus");
  EXPECT_TRUE(cap->models[0].controls_observed);
}

TEST_F(QwenProofTest, AnUnqualifiedQwenRouteKeepsTheSessionsOwnCatalogue) {
  Route route = Qwen(ModelRows({"qwen3-coder-plus", "qwen3-max"}, "qwen3-coder-plus", false),
                     "qwen3-coder-plus");
  // One identity field is enough to disqualify the route. The proof would refuse it with an error,
  // but discovery must still succeed and send no selection.
  route.identity->auth_policy_revision = "auth-v2";
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
  ASSERT_TRUE(cap.has_value()) << cap.error().Message();
  EXPECT_TRUE(Selections().empty());
}

}  // namespace
}  // namespace darovidiz::acp
