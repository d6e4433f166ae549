/*
 * Runs model discovery against a scripted adapter and checks how a Claude session's models are
 * proved, either by selecting each in turn or by taking a reported catalogue. The proof tests read
 * Selections(), the changes in the order they were sent, because that order shows the starting
 * model and effort going back after the last probe. They also look at the close requests and the
 * live sessions, since a discovery session has to be gone after a failure as well. Two further
 * tests cover the candidate report, which counts only if it agrees with the registry set on the
 * route's launch, at discovery and on resume alike.
 */
#include <gtest/gtest.h>

#include <future>

#include "acp/artifacts/adapters.h"
#include "acp/connection/failure_stage.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

// Counts from 1: Names(2) gives claude-m1 and claude-m2.
std::vector<std::string> Names(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("claude-m" + std::to_string(i));
  return out;
}

class ClaudeProofTest : public SupervisorTest {
 protected:
  // The entries of config_calls answer the configuration requests in turn. A different
  // launch_provider changes the launch alone; the route is still made for "claude", which the
  // ambiguity test at the end relies on.
  Route Claude(const std::string& rows, const std::string& config_calls = "[]",
               const std::string& launch_provider = "claude") {
    Route r = RouteOf(Spec(R"({"config":{"configOptions":)" + rows + R"(},"configCalls":)" +
                           config_calls + R"(,"methods":{"session/close":{"result":{}}}})"),
                      "claude");
    r.launch.provider = launch_provider;
    r.identity = TestIdentity("claude_code");
    return r;
  }
};

TEST_F(ClaudeProofTest, EachModelIsSelectedThenTheStartIsRestoredAndTheSessionClosed) {
  // The expected selections list the probes first, then the restored model, then the restored
  // effort. With one model, model=claude-m1 stands there twice, once as the probe and once as the
  // restore, which is sent even though the model never changed. Cases refused before the first
  // probe expect none.
  struct Case {
    const char* name;
    std::vector<std::string> models;
    std::string current;
    bool effort_row;
    std::string cause;  // empty: proved
    std::vector<std::string> selections;
  } cases[] = {
      {"one model",
       Names(1),
       "claude-m1",
       true,
       "",
       {"model=claude-m1", "model=claude-m1", "effort=high"}},
      {"sixteen models", Names(16), "claude-m3", true, "", {}},
      {"seventeen models",
       Names(17),
       "claude-m1",
       true,
       "acp: Claude model catalog is unavailable or exceeds its probe bound",
       {}},
      {"no model row",
       {},
       "",
       true,
       "acp: Claude model catalog is unavailable or exceeds its probe bound",
       {}},
      {"no effort row",
       Names(2),
       "claude-m2",
       false,
       "",
       {"model=claude-m1", "model=claude-m2", "model=claude-m2"}},
      // The row parser takes a value with a slash; a Claude model id has none.
      {"a value that is no model id",
       {"claude-m1", "vendor/m2"},
       "claude-m1",
       true,
       "acp: Claude model catalog is malformed",
       {"model=claude-m1", "model=claude-m1", "effort=high"}},
      {"a current model that is no model id",
       {"claude-m1", "vendor/m2"},
       "vendor/m2",
       true,
       "acp: Claude current model is unproved",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without models gets a lone mode row, so neither a model row nor an effort row exists
    // there, whatever its effort_row says.
    const std::string rows =
        c.models.empty()
            ? R"([{"id":"mode","name":"mode","type":"select","currentValue":"ask","options":[{"value":"ask"}]}])"
            : ModelRows(c.models, c.current, c.effort_row);
    const Route route = Claude(rows);
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
    // Whatever the outcome, the discovery session is closed and forgotten.
    ASSERT_EQ(RequestParams("session/close").size(), 1u);
    EXPECT_FALSE((*sup)->HasLiveSession(route, "s-1"));
    // The case of sixteen models leaves its list empty and is checked by count and by its last two
    // entries further down.
    if (c.models.size() != 16) {
      EXPECT_EQ(Selections(), c.selections);
    }
    if (!c.cause.empty()) {
      ASSERT_FALSE(cap.has_value());
      // The proof's own text sits inside the discovery error, so the kind of error is tested first
      // and the cause is then searched for in the message.
      EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed));
      EXPECT_NE(cap.error().Message().find(c.cause), std::string::npos) << cap.error().Message();
      continue;
    }
    ASSERT_TRUE(cap.has_value()) << cap.error().Message();
    ASSERT_EQ(cap->models.size(), c.models.size());
    // The models come back in the order of the row's values, so they are compared index by index.
    for (size_t i = 0; i < c.models.size(); ++i) {
      const Model& m = cap->models[i];
      EXPECT_EQ(m.id, c.models[i]);
      EXPECT_EQ(m.display_name, "Label " + c.models[i]);
      // A session without an effort row is no failure: its models have no efforts and an empty
      // default.
      if (!c.effort_row) {
        EXPECT_TRUE(m.efforts.empty());
        EXPECT_EQ(m.default_effort, "");
        continue;
      }
      EXPECT_EQ(m.efforts, (std::vector<std::string>{"low", "high"}));
      // The starting model keeps its starting effort; every other one starts at its first.
      EXPECT_EQ(m.default_effort, m.id == c.current ? "high" : "low") << m.id;
    }
    if (c.models.size() == 16) {
      const std::vector<std::string> sent = Selections();
      // Sixteen probes and two restores make 18. Index 16 is therefore the starting model
      // claude-m3 and index 17 its effort.
      ASSERT_EQ(sent.size(), 18u);
      EXPECT_EQ(sent[16], "model=claude-m3");
      EXPECT_EQ(sent[17], "effort=high");
    }
  }
}

// A selector whose choices carry the adapter's per-model controls is the catalog, taken whole
// or refused whole without selecting anything; the discovery session is closed either way.
TEST_F(ClaudeProofTest, AReportedCatalogIsTakenWithoutSelecting) {
  // The controls are raw JSON text, which lets a case repeat an effort or change the order.
  auto choice = [](const std::string& id, const std::string& controls) {
    return R"({"value":")" + id + R"(","name":"Label )" + id +
           R"(","_meta":{"vantorel_claude_model_controls_v1":)" + controls + "}}";
  };
  const std::string effort =
      R"({"id":"effort","name":"effort","type":"select","currentValue":"high",)"
      R"("options":[{"value":"low"},{"value":"high"}]})";
  // Only the current model's controls vary. The second model's stay valid, so a refusal over the
  // first shows that the good entry is not kept on its own.
  auto rows = [&](const std::string& current_controls) {
    return R"([{"id":"model","name":"model","type":"select","currentValue":"claude-m1",)"
           R"("options":[)" +
           choice("claude-m1", current_controls) + "," +
           choice("claude-m2[1m]", R"({"efforts":["max"],"default_effort":"max"})") + "]}," +
           effort + "]";
  };
  // The effort row lists low, high. The second case reports the same two values the other way
  // round, and the order alone makes it a contradiction. The third names low twice.
  const struct {
    const char* name;
    std::string controls;  // of the current model
    const char* cause;     // nullptr: taken
  } cases[] = {
      {"reported", R"({"efforts":["low","high"],"default_effort":"high"})", nullptr},
      {"contradicting the effort row", R"({"efforts":["high","low"],"default_effort":"high"})",
       "acp: Claude current effort selector contradicts reported model metadata"},
      {"malformed", R"({"efforts":["low","low"],"default_effort":"low"})",
       "acp: Claude per-model controls metadata is incomplete or malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = Claude(rows(c.controls));
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
    // Empty in the refused cases too: a catalogue that is reported but bad must not lead to
    // probing the models instead.
    EXPECT_TRUE(Selections().empty());
    EXPECT_EQ(RequestParams("session/close").size(), 1u);
    EXPECT_FALSE((*sup)->HasLiveSession(route, "s-1"));
    if (c.cause != nullptr) {
      ASSERT_FALSE(cap.has_value());
      EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed));
      EXPECT_NE(cap.error().Message().find(c.cause), std::string::npos) << cap.error().Message();
      continue;
    }
    ASSERT_TRUE(cap.has_value()) << cap.error().Message();
    ASSERT_EQ(cap->models.size(), 2u);
    EXPECT_EQ(cap->models[0].id, "claude-m1");
    EXPECT_EQ(cap->models[0].display_name, "Label claude-m1");
    EXPECT_EQ(cap->models[0].efforts, (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(cap->models[0].default_effort, "high");
    EXPECT_EQ(cap->models[1].id, "claude-m2[1m]");
    EXPECT_EQ(cap->models[1].efforts, (std::vector<std::string>{"max"}));
    EXPECT_EQ(cap->models[1].default_effort, "max");
    // The scripted choice reports no window of its own, so the million tokens rest on the [1m] in
    // the model's id.
    EXPECT_EQ(cap->models[1].context_window_tokens, 1000000);
  }
}

// The reviewed adapter's candidate report at session/new becomes the capability's candidates
// only when it is the pinned registry; one entry named otherwise drops the report whole.
TEST_F(ClaudeProofTest, TheCandidateReportMustBeThePinnedRegistry) {
  // Both digests agree with the registry set further down, so the display name alone decides
  // between the two runs.
  const std::string digests = R"("source_registry_sha256":")" + std::string(64, 'a') +
                              R"(","source_artifact_sha256":")" + std::string(64, 'b') + R"(")";
  // The report names the sonnet model first and the registry the opus model first, so agreement
  // cannot depend on the order. The sonnet entry has no display name, which matches the registry's
  // empty one.
  auto route_reporting = [&](const std::string& opus_name) {
    const std::string report =
        R"({"_meta":{"vantorel_claude_model_candidates_v1":{"schema_version":1,)"
        R"("source":"qualified_native_registry","runtime_version":"2.1.3",)" +
        digests +
        R"(,"models":[{"model_id":"claude-sonnet-4-5[1m]"},)"
        R"({"model_id":"claude-opus-4-5","display_name":")" +
        opus_name + R"("}]}}})";
    Route r = RouteOf(Spec(R"({"config":{"configOptions":)" +
                           ModelRows(Names(2), "claude-m1", false) + R"(,"result":)" + report +
                           R"(},"methods":{"session/close":{"result":{}},"initialize":{"result":)"
                           R"({"protocolVersion":1,"agentCapabilities":{"_meta":)"
                           R"({"vantorelClaudeExplicitModel":{"schemaVersion":1}}}}}}})"),
                      "claude");
    r = ReviewedRoute(r, "claude_code", "claude-agent-acp", kReviewedClaudeVersion,
                      kClaudeAddendumTransport);
    r.launch.claude_sdk306_controls_proved = true;
    r.launch.claude_model_registry =
        ClaudeModelCandidates{1,
                              std::string(kClaudeCandidateSource),
                              "2.1.3",
                              std::string(64, 'a'),
                              std::string(64, 'b'),
                              {{"claude-opus-4-5", "Opus"}, {"claude-sonnet-4-5[1m]", ""}}};
    return r;
  };
  {
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto cap = (*sup)->DiscoverCapability(sync::Background(), route_reporting("Opus"), {});
    ASSERT_TRUE(cap.has_value()) << cap.error().Message();
    EXPECT_TRUE(cap->supports_claude_explicit_model);
    ASSERT_TRUE(cap->claude_model_candidates.has_value());
    // The candidates follow the report's order, not the registry's.
    EXPECT_EQ(cap->claude_model_candidates->models,
              (std::vector<ClaudeModelCandidate>{{"claude-sonnet-4-5[1m]", ""},
                                                 {"claude-opus-4-5", "Opus"}}));
  }
  // The second run reports "Opus 4.5" where the registry has "Opus". Discovery still succeeds and
  // only the candidates are lost, the matching sonnet entry among them.
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route_reporting("Opus 4.5"), {});
  ASSERT_TRUE(cap.has_value()) << cap.error().Message();
  EXPECT_FALSE(cap->claude_model_candidates.has_value());
}

// A reattached session's candidates are read from its resume answer, by the same rule.
TEST_F(ClaudeProofTest, TheCandidateReportIsReadOnResumeToo) {
  const std::string digests = R"("source_registry_sha256":")" + std::string(64, 'a') +
                              R"(","source_artifact_sha256":")" + std::string(64, 'b') + R"(")";
  auto resumed = [&](const std::string& opus_name) {
    // Here the report is the whole resume answer, so the session's configuration rows and the
    // candidates arrive side by side.
    const std::string report =
        R"({"configOptions":)" + ModelRows(Names(2), "claude-m1", false) +
        R"(,"_meta":{"vantorel_claude_model_candidates_v1":{"schema_version":1,)"
        R"("source":"qualified_native_registry","runtime_version":"2.1.3",)" +
        digests +
        R"(,"models":[{"model_id":"claude-sonnet-4-5[1m]"},)"
        R"({"model_id":"claude-m1[1m]"},)"
        R"({"model_id":"claude-opus-4-5","display_name":")" +
        opus_name + R"("}]}}})";
    Route r = RouteOf(Spec(R"({"methods":{"session/resume":{"result":)" + report +
                           R"(},"initialize":{"result":)"
                           R"({"protocolVersion":1,"agentCapabilities":{"_meta":)"
                           R"({"vantorelClaudeExplicitModel":{"schemaVersion":1}}}}}}})"),
                      "claude");
    r = ReviewedRoute(r, "claude_code", "claude-agent-acp", kReviewedClaudeVersion,
                      kClaudeAddendumTransport);
    r.launch.claude_sdk306_controls_proved = true;
    // The registry lists claude-m1[1m] as well, so all three reported entries agree with it. That
    // entry is missing from the wanted list because of the session's own models, not because of a
    // mismatch.
    r.launch.claude_model_registry = ClaudeModelCandidates{
        1,
        std::string(kClaudeCandidateSource),
        "2.1.3",
        std::string(64, 'a'),
        std::string(64, 'b'),
        {{"claude-opus-4-5", "Opus"}, {"claude-m1[1m]", ""}, {"claude-sonnet-4-5[1m]", ""}}};
    return r;
  };
  const struct {
    const char* name;
    const char* opus_name;
    std::optional<std::vector<ClaudeModelCandidate>> want;
  } cases[] = {
      // The session's own model claude-m1 covers claude-m1[1m].
      {"the registry's entries", "Opus",
       std::vector<ClaudeModelCandidate>{{"claude-sonnet-4-5[1m]", ""},
                                         {"claude-opus-4-5", "Opus"}}},
      {"one entry named otherwise", "Opus 4.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sup = Supervisor::New({});
    ASSERT_TRUE(sup.has_value());
    auto session = (*sup)->Resume(sync::Background(), resumed(c.opus_name), {}, {}, "h-1", {}, {});
    // Resuming succeeds in both cases; a report that disagrees costs the candidates and not the
    // session.
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    EXPECT_EQ(RequestParams("session/resume").size(), 1u);
    // Presence is compared first, and fatally, because the next lines read the value on both
    // sides.
    ASSERT_EQ(session->claude_model_candidates.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(session->claude_model_candidates->models, *c.want);
    }
  }
}

TEST_F(ClaudeProofTest, AFailedRestoreDropsTheModelsAndStillCloses) {
  // The first answer accepts the only probe and the second refuses the restore of the same model,
  // so the proof itself has succeeded by the time the clean-up fails.
  const Route route = Claude(ModelRows(Names(1), "claude-m1", true),
                             R"([{},{"error":{"code":-32000,"message":"no"}}])");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
  ASSERT_FALSE(cap.has_value());
  EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed));
  // The stage of the refused restore can still be read from the discovery error that wraps it.
  EXPECT_EQ(FailureStageOf(cap.error()), "config_rpc") << cap.error().Message();
  // The model's restore failed: its effort is not restored, the session is still closed.
  EXPECT_EQ(Selections(), (std::vector<std::string>{"model=claude-m1", "model=claude-m1"}));
  EXPECT_EQ(RequestParams("session/close").size(), 1u);
  EXPECT_FALSE((*sup)->HasLiveSession(route, "s-1"));
}

TEST_F(ClaudeProofTest, ACallerThatCancelsMidwayStillGetsTheSessionRestoredAndClosed) {
  // The second selection is never answered.
  const Route route = Claude(ModelRows(Names(2), "claude-m1", true),
                             R"([{},{"actions":[{"awaitFile":")" + tmp_.Sub("never") + R"("}]}])");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  // Discovery blocks on the unanswered selection, so it runs on a thread of its own while the test
  // watches and cancels. The init-capture gives that thread its own copy of the context.
  auto discovering = std::async(
      std::launch::async, [&, ctx = ctx] { return (*sup)->DiscoverCapability(ctx, route, {}); });
  // Waits up to a minute, 6000 turns of 10 ms, until the second selection has arrived. Cancelling
  // sooner could stop the proof between selections instead of in the middle of one.
  for (int i = 0; i < 6000 && Selections().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  cancel();
  auto cap = discovering.get();
  // The file is written only after discovery has returned, so it can end the adapter's wait but
  // cannot have influenced the result.
  WriteFile(tmp_.Sub("never"), "");
  ASSERT_FALSE(cap.has_value());
  // The caller gets its own cancellation back as the error.
  EXPECT_TRUE(errors::Is(cap.error(), sync::kErrCanceled)) << cap.error().Message();
  // Two probes, then the starting model and its effort. The last two were sent after the
  // cancellation, which works because the clean-up does not use the caller's context.
  EXPECT_EQ(Selections(), (std::vector<std::string>{"model=claude-m1", "model=claude-m2",
                                                    "model=claude-m1", "effort=high"}));
  EXPECT_EQ(RequestParams("session/close").size(), 1u);
  EXPECT_FALSE((*sup)->HasLiveSession(route, "s-1"));
}

TEST_F(ClaudeProofTest, TwoSessionsOfTheSameIdProviderAndProfileAreAmbiguous) {
  // Another connection of the same profile registered a session s-1 under another launch.
  const Route twin = Claude(ModelRows(Names(1), "claude-m1", true), "[]", "claude-twin");
  const Route route = Claude(ModelRows(Names(1), "claude-m1", true));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  // This leaves the twin's session registered. Discovery then opens its own s-1, and the lookup at
  // the start of the proof finds two that fit.
  ASSERT_TRUE((*sup)->Start(sync::Background(), twin, {}, {}, {}).has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
  ASSERT_FALSE(cap.has_value());
  EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed));
  EXPECT_NE(cap.error().Message().find("acp: Claude discovery session is ambiguous"),
            std::string::npos)
      << cap.error().Message();
  // Nothing was sent for the proof: no selection, no close.
  EXPECT_TRUE(Selections().empty());
  // The lookup fails ahead of the clean-up, so neither session is closed: the proof cannot tell
  // which of the two is its own.
  EXPECT_TRUE(RequestParams("session/close").empty());
}

}  // namespace
}  // namespace darovidiz::acp
