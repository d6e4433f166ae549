#include <gtest/gtest.h>

#include <future>

#include "acp/artifacts/adapters.h"
#include "acp/connection/failure_stage.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

std::vector<std::string> Names(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("claude-m" + std::to_string(i));
  return out;
}

class ClaudeProofTest : public SupervisorTest {
 protected:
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
    if (c.models.size() != 16) {
      EXPECT_EQ(Selections(), c.selections);
    }
    if (!c.cause.empty()) {
      ASSERT_FALSE(cap.has_value());
      EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed));
      EXPECT_NE(cap.error().Message().find(c.cause), std::string::npos) << cap.error().Message();
      continue;
    }
    ASSERT_TRUE(cap.has_value()) << cap.error().Message();
    ASSERT_EQ(cap->models.size(), c.models.size());
    for (size_t i = 0; i < c.models.size(); ++i) {
      const Model& m = cap->models[i];
      EXPECT_EQ(m.id, c.models[i]);
      EXPECT_EQ(m.display_name, "Label " + c.models[i]);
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
      ASSERT_EQ(sent.size(), 18u);
      EXPECT_EQ(sent[16], "model=claude-m3");
      EXPECT_EQ(sent[17], "effort=high");
    }
  }
}

// The reviewed adapter's candidate report at session/new becomes the capability's candidates
// only when it is the pinned registry; one entry named otherwise drops the report whole.
TEST_F(ClaudeProofTest, TheCandidateReportMustBeThePinnedRegistry) {
  const std::string digests = R"("source_registry_sha256":")" + std::string(64, 'a') +
                              R"(","source_artifact_sha256":")" + std::string(64, 'b') + R"(")";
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
    EXPECT_EQ(cap->claude_model_candidates->models,
              (std::vector<ClaudeModelCandidate>{{"claude-sonnet-4-5[1m]", ""},
                                                 {"claude-opus-4-5", "Opus"}}));
  }
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route_reporting("Opus 4.5"), {});
  ASSERT_TRUE(cap.has_value()) << cap.error().Message();
  EXPECT_FALSE(cap->claude_model_candidates.has_value());
}

TEST_F(ClaudeProofTest, AFailedRestoreDropsTheModelsAndStillCloses) {
  const Route route = Claude(ModelRows(Names(1), "claude-m1", true),
                             R"([{},{"error":{"code":-32000,"message":"no"}}])");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
  ASSERT_FALSE(cap.has_value());
  EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed));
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
  auto discovering = std::async(
      std::launch::async, [&, ctx = ctx] { return (*sup)->DiscoverCapability(ctx, route, {}); });
  for (int i = 0; i < 6000 && Selections().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  cancel();
  auto cap = discovering.get();
  WriteFile(tmp_.Sub("never"), "");
  ASSERT_FALSE(cap.has_value());
  EXPECT_TRUE(errors::Is(cap.error(), sync::kErrCanceled)) << cap.error().Message();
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
  ASSERT_TRUE((*sup)->Start(sync::Background(), twin, {}, {}, {}).has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
  ASSERT_FALSE(cap.has_value());
  EXPECT_TRUE(errors::Is(cap.error(), kErrDiscoveryFailed));
  EXPECT_NE(cap.error().Message().find("acp: Claude discovery session is ambiguous"),
            std::string::npos)
      << cap.error().Message();
  // Nothing was sent for the proof: no selection, no close.
  EXPECT_TRUE(Selections().empty());
  EXPECT_TRUE(RequestParams("session/close").empty());
}

TEST(ClaudeContextMetadata, WindowsFromReportsAndSuffixes) {
  struct Case {
    const char* name;
    std::string id, resolved;
    int64_t window;
    bool invalid_before;
    int64_t want;
    bool invalid;
  } cases[] = {
      {"a reported window", "claude-m1", "", 200000, false, 200000, false},
      {"a suffix supplies the window", "claude-m1[1m]", "", 0, false, 1000000, false},
      {"a resolved id's suffix", "claude-m1", "claude-m1-20250101[2m]", 0, false, 2000000, false},
      {"a suffix that agrees", "claude-m1[1m]", "", 1000000, false, 1000000, false},
      {"a suffix that disagrees", "claude-m1[1m]", "", 200000, false, 0, true},
      {"two suffixes that disagree", "claude-m1[1m]", "x[2m]", 0, false, 0, true},
      {"a zero suffix", "claude-m1[0m]", "", 0, false, 0, true},
      {"the bound", "claude-m1", "", 2000000000, false, 2000000000, false},
      {"above the bound", "claude-m1", "", 2000000001, false, 0, true},
      {"a suffix above the bound", "claude-m1[2001m]", "", 0, false, 0, true},
      {"marked invalid already", "claude-m1", "", 200000, true, 0, true},
      {"an id that is no model id", "claude/m1", "", 200000, false, 0, true},
      {"an id of 161 bytes", std::string(161, 'c'), "", 200000, false, 0, true},
      {"an id of 160 bytes", std::string(160, 'c'), "", 200000, false, 200000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModeOption choice;
    choice.id = c.id;
    choice.resolved_model_id = c.resolved;
    choice.context_window_tokens = c.window;
    choice.context_metadata_invalid = c.invalid_before;
    EXPECT_EQ(ClaudeContextMetadata(choice), (std::pair<int64_t, bool>{c.want, c.invalid}));
  }
}

}  // namespace
}  // namespace darovidiz::acp
