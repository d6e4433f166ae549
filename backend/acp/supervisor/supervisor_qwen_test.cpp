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
