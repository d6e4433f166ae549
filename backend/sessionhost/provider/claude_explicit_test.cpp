/*
 * Checks the rules for a request that names a Claude model explicitly, first in the validator and
 * then in the step that turns the request into configuration selections. Explicit builds a request
 * that passes both, and the refusal cases change one aspect of it at a time, so a failure can be
 * traced to that change.
 */
#include <gtest/gtest.h>

#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::provider {
namespace {

// The model id stands in two places, model and claude_explicit_model, and both must be equal for
// the request to be valid.
host::ProviderRequest Explicit() {
  host::ProviderRequest r;
  r.host_id = "claude_code";
  r.model = "claude-opus-4[1m]";
  r.mode = "default";
  r.claude_explicit_model = host::ClaudeExplicitModel{"claude-opus-4[1m]"};
  return r;
}

TEST(ClaudeExplicitProviderRequest, Refusals) {
  EXPECT_TRUE(ValidateClaudeExplicitProviderRequest(Explicit()));
  // A request without an explicit model passes, since these rules don't concern it.
  host::ProviderRequest none;
  EXPECT_TRUE(ValidateClaudeExplicitProviderRequest(none));
  const std::vector<std::pair<const char*, std::function<void(host::ProviderRequest&)>>> cases = {
      {"other host", [](auto& r) { r.host_id = "codex"; }},
      {"model differs", [](auto& r) { r.model = "claude-opus-4"; }},
      {"bad id", [](auto& r) { r.claude_explicit_model->model_id = r.model = "gpt-5"; }},
      {"effort", [](auto& r) { r.effort = "high"; }},
      {"speed", [](auto& r) { r.speed = "fast"; }},
      {"fast", [](auto& r) { r.fast = true; }},
      {"ultracode", [](auto& r) { r.claude_ultracode = true; }},
      {"no mode", [](auto& r) { r.mode.clear(); }},
      {"mode auto", [](auto& r) { r.mode = "auto"; }},
      {"prepared target",
       [](auto& r) { r.prepared_target_session = host::TargetSessionReceipt{}; }},
      {"child session", [](auto& r) { r.session_mcp_role = host::SessionMCPRole::kChild; }},
  };
  for (const auto& [name, edit] : cases) {
    // A new request for each case keeps one edit from leaking into the next.
    host::ProviderRequest r = Explicit();
    edit(r);
    Status s = ValidateClaudeExplicitProviderRequest(r);
    ASSERT_FALSE(s) << name;
    EXPECT_TRUE(errors::Is(s.error(), kErrInvalidRequest)) << name;
  }
}

TEST(ClaudeExplicitProviderRequest, Selections) {
  ACPRouteConfig config;
  config.route = testing::TestRoute("claude_code", "claude");
  config.route.launch.framework_prompt_transport = "claude-acp-0.70.0-addendum-v1";
  config.claude_explicit_model_proved = true;
  // The order is part of the result: mode comes first and the explicit model last, the latter as
  // its own value type and not as a plain string.
  auto plain = ClaudeExplicitConfigSelections(Explicit(), config);
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0].id, "mode");
  EXPECT_EQ(std::get<std::string>((*plain)[0].value), "default");
  EXPECT_EQ((*plain)[1].id, "_vantorel_claude_explicit_model");
  EXPECT_EQ(std::get<acp::ClaudeExplicitModelSelection>((*plain)[1].value).model_id,
            "claude-opus-4[1m]");
  // Once the route supports ultracode, the selections switch it off in so many words, between mode
  // and model, instead of leaving it out.
  config.supports_ultracode = true;
  auto ultra = ClaudeExplicitConfigSelections(Explicit(), config);
  ASSERT_TRUE(ultra);
  ASSERT_EQ(ultra->size(), 3u);
  EXPECT_EQ((*ultra)[1].id, "ultracode");
  EXPECT_EQ(std::get<bool>((*ultra)[1].value), false);
  // Each edit starts from the configuration that has just succeeded, so each one is enough to
  // refuse on its own.
  for (auto edit : std::vector<std::function<void(ACPRouteConfig&)>>{
           [](ACPRouteConfig& c) { c.claude_explicit_model_proved = false; },
           [](ACPRouteConfig& c) { c.basic_acp_only = true; },
           [](ACPRouteConfig& c) { c.route.launch.framework_prompt_transport = "other"; },
           [](ACPRouteConfig& c) { c.route.provider = "codex"; }}) {
    ACPRouteConfig c = config;
    edit(c);
    EXPECT_FALSE(ClaudeExplicitConfigSelections(Explicit(), c));
  }
  // The validator accepts this request, but here it fails: without an explicit model there is
  // nothing to select.
  EXPECT_FALSE(ClaudeExplicitConfigSelections(host::ProviderRequest{}, config));
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
