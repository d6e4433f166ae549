#include <gtest/gtest.h>

#include <cctype>

#include "acp/artifacts/adapters.h"
#include "acp/connection/direct_paths.h"
#include "acp/supervisor/supervisor.h"
#include "acp/supervisor/supervisor_testing.h"

namespace darovidiz::acp {
namespace {

class QwenProofTest : public SupervisorTest {
 protected:
  // A route of the reviewed Qwen launch whose agent opens its session with rows.
  Route Qwen(const std::string& rows, const std::string& current,
             const std::string& config_calls = "[]") {
    Route r = RouteOf(
        Spec(
            R"({"config":{"configOptions":)" + rows + R"(},"configCalls":)" + config_calls +
            R"(,"methods":{"session/close":{"result":{}},"session/new":{"result":{"sessionId":"s-1",)"
            R"("models":{"currentModelId":")" +
            current + R"("},"configOptions":)" + rows + "}}}}"),
        "qwen");
    r = ReviewedRoute(r, "qwen_code", "qwen-code-acp", kReviewedQwenVersion, kQwenAppendTransport);
    r.identity->provider_runtime_family = "qwen-code-cli";
    r.identity->provider_runtime_version = std::string(kReviewedQwenVersion);
    r.identity->launch_policy_revision = "qwen-code-acp-launch-v1";
    r.identity->auth_policy_revision = "qwen-code-external-auth-v1";
    r.identity->provider_runtime_artifact_digest = HashFile(r.launch.argv[0]).value();
    r.launch.executable_sha256 = r.identity->provider_runtime_artifact_digest;
    return r;
  }
  // The reviewed Qwen launch whose rows follow the selected model: models qwen3-a, qwen3-b and
  // qwen3-c (qwen3-b current); qwen3-a shows efforts low and medium at low, qwen3-b low and high
  // at high, qwen3-c none. Its configuration calls answer as given.
  Route QwenByModel(const std::string& config_calls) {
    const std::string model = ModelRows({"qwen3-a", "qwen3-b", "qwen3-c"}, "qwen3-b", false);
    const std::string b_effort = Effort({"low", "high"}, "high");
    const std::string rows = model.substr(0, model.size() - 1) + "," + b_effort + "]";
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
         for (char& c : r.identity->provider_runtime_artifact_digest) c = std::toupper(c);
         r.launch.executable_sha256 = r.identity->provider_runtime_artifact_digest;
       }},
      {"another runtime version",
       [](Route& r) { r.identity->provider_runtime_version = "0.23.5"; }},
      {"another launch policy", [](Route& r) { r.identity->launch_policy_revision = "launch-v2"; }},
      {"another transport",
       [](Route& r) {
         r.launch.framework_prompt_transport = std::string(kStandardAppendTransport);
       }},
      {"no identity", [](Route& r) { r.identity.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route r = reviewed;
    c.change(r);
    EXPECT_FALSE(QwenConfigControlsQualified(r));
  }
}

TEST_F(QwenProofTest, EachModelIsSelectedAndTheStartIsRestored) {
  // The session lists its current model first.
  const std::vector<std::string> models = {"qwen3-max", "qwen3-coder-plus"};
  const Route route = Qwen(ModelRows(models, "qwen3-max", true), "qwen3-max");
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
  ASSERT_TRUE(cap.has_value()) << cap.error().Message();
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
  const std::string widened = ModelRows({"qwen3-a", "qwen3-b", "qwen3-c"}, "qwen3-b", false);
  const std::string changed_choices =
      widened.substr(0, widened.size() - 1) + "," + Effort({"low", "high", "max"}, "high") + "]";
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
    EXPECT_EQ(Selections(), c.selections);
    EXPECT_FALSE((*sup)->HasLiveSession(route, "s-1"));
  }
}

TEST_F(QwenProofTest, AnUnqualifiedQwenRouteKeepsTheSessionsOwnCatalogue) {
  Route route = Qwen(ModelRows({"qwen3-coder-plus", "qwen3-max"}, "qwen3-coder-plus", false),
                     "qwen3-coder-plus");
  route.identity->auth_policy_revision = "auth-v2";
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  auto cap = (*sup)->DiscoverCapability(sync::Background(), route, {});
  ASSERT_TRUE(cap.has_value()) << cap.error().Message();
  EXPECT_TRUE(Selections().empty());
}

}  // namespace
}  // namespace darovidiz::acp
