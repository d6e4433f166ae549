/*
 * Checks how a reported ACP capability becomes the host's model records, and how later projections
 * adjust those records for a route. M, Select and Cap build the reported input, and the provider
 * string given to Cap picks the family of rules that ProjectACPModels applies. An empty result
 * means the whole report was refused, so most refusal tests compare against an empty list. The
 * tests share no state, and each one builds its own capability. The last ones feed host models
 * straight into ProjectUltracodeSupport and ProjectContextWindowSupport, which run on records that
 * are already projected.
 */
#include "sessionhost/provider/catalog_projection.h"

#include <gtest/gtest.h>

#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::provider {
namespace {

acp::Model M(std::string id, std::vector<std::string> efforts = {}, std::string def = "",
             std::string name = "") {
  acp::Model m;
  m.id = std::move(id);
  m.efforts = std::move(efforts);
  m.default_effort = std::move(def);
  m.display_name = std::move(name);
  return m;
}

// Stores current as a string, so an empty argument gives an empty string and not a missing
// current. A test that needs a row without a current string overwrites the field with a bool
// afterwards.
acp::ConfigOption Select(std::string id, std::vector<std::string> values, std::string current,
                         std::string category = "") {
  acp::ConfigOption o;
  o.id = std::move(id);
  o.type = "select";
  o.category = std::move(category);
  o.values = std::move(values);
  o.current = std::move(current);
  return o;
}

acp::Capability Cap(std::string provider, std::vector<acp::Model> models,
                    std::vector<acp::ConfigOption> rows = {}) {
  acp::Capability c;
  c.provider = std::move(provider);
  c.models = std::move(models);
  c.config_options = std::move(rows);
  return c;
}

// Keeps the order of the list, so comparing the result checks the order of models as well as which
// ones are present.
std::vector<std::string> IDs(const std::vector<host::ModelCapability>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// One model that breaks a rule empties the whole Claude list; the projection doesn't just leave
// that model out.
TEST(ClaudeFamily, AllOrNothing) {
  // Goes in ahead of the bad model in each case, so an empty result shows that a valid model
  // already seen is dropped too.
  const acp::Model good = M("claude-sonnet", {"low", "high"}, "low");
  struct Case {
    const char* name;
    acp::Model bad;
  };
  // Each entry breaks one rule. The repeated id is valid taken alone and fails only because it
  // equals the id of the good model. The two bad ids without efforts fail for their id, since the
  // "default" model further down shows that Claude accepts an empty effort list.
  const std::vector<Case> cases = {
      {"effort outside the nine", M("claude-x", {"low", "turbo"}, "low")},
      {"default not among efforts", M("claude-x", {"low"}, "high")},
      {"claude-default id", M("claude-default", {"low"}, "low")},
      {"repeated id", M("claude-sonnet", {"low"}, "low")},
      {"repeated effort", M("claude-x", {"low", "low"}, "low")},
      {"id 161 bytes", M(std::string(161, 'c'))},
      {"id with space", M("claude x")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ProjectACPModels(Cap("claude", {good, c.bad})).empty()) << c.name;
  }
  // A reported "default" comes out under the id "claude-default", the same id that is refused
  // above when it is reported directly. Its display name can't be used as a label, so the reported
  // id takes its place.
  auto models = ProjectACPModels(Cap("claude", {good, M("default", {}, "", "Default: best")}));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[1].id, "claude-default");
  EXPECT_EQ(models[1].label, "default");  // the display name holds ":"
  EXPECT_TRUE(models[1].efforts.empty());
  // Blanks around a display name are trimmed before it becomes the label.
  EXPECT_EQ(ProjectACPModels(Cap("claude", {M("claude-o", {}, "", "  Opus 4  ")}))[0].label,
            "Opus 4");
}

// Where efforts come from differs by provider. A Codex model's own list wins and the effort row
// only fills a gap, while for Grok the row is the sole source.
TEST(ReportedEfforts, CodexAndGrok) {
  const auto rows =
      std::vector<acp::ConfigOption>{Select("reasoning_effort", {"low", "medium"}, "medium")};
  // gpt-a reports its own efforts and ignores the row; gpt-b reports none, so it gets low and
  // medium, with the row's current value, medium, as its default.
  auto codex =
      ProjectACPModels(Cap("codex", {M("gpt-a", {"minimal", "high"}, "high"), M("gpt-b")}, rows));
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_EQ(codex[0].efforts, (std::vector<std::string>{"minimal", "high"}));
  EXPECT_EQ(codex[0].default_effort, "high");
  EXPECT_EQ(codex[1].efforts, (std::vector<std::string>{"low", "medium"}));
  EXPECT_EQ(codex[1].default_effort, "medium");
  // Grok takes the configuration's efforts for every model, its own included.
  auto grok = ProjectACPModels(Cap("grok", {M("grok-4", {"x"}, "x")}, rows));
  ASSERT_EQ(grok.size(), 1u);
  EXPECT_EQ(grok[0].efforts, (std::vector<std::string>{"low", "medium"}));
  // Without an effort row Grok has nothing to show: the model's own effort "x" isn't used as a
  // substitute, and the list comes back empty.
  EXPECT_TRUE(ProjectACPModels(Cap("grok", {M("grok-4", {"x"}, "x")})).empty());
  // Without a current string the first value is the default.
  acp::ConfigOption no_current = Select("effort", {"a", "b"}, "");
  // Replaces the empty string that Select stored, so the row holds a current that is no string at
  // all.
  no_current.current = false;
  auto first = ProjectACPModels(Cap("mystery", {M("m")}, {no_current}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].default_effort, "a");
}

// Fast flags and speeds: a Codex model's own, shown only for a well-formed speed report; never
// on Grok or a generic host but Devin, whose current model without efforts takes the speed row.
TEST(ReportedEfforts, FastAndSpeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> speeds;
    std::vector<std::string> want;
  };
  // A speed report counts only if it names normal, repeats nothing and uses known names. A report
  // that fails gives an empty speed list but doesn't remove the model, unlike a bad effort.
  // Accepted lists keep the reported order, so ultrafast stays first in the second case.
  const std::vector<Case> cases = {
      {"normal and fast", {"normal", "fast"}, {"normal", "fast"}},
      {"all three", {"ultrafast", "normal", "fast"}, {"ultrafast", "normal", "fast"}},
      {"normal alone", {"normal"}, {"normal"}},
      {"fast and ultrafast without normal", {"fast", "ultrafast"}, {}},
      {"normal twice", {"normal", "normal"}, {}},
      {"four speeds", {"normal", "fast", "ultrafast", "normal"}, {}},
      {"unknown name", {"normal", "turbo"}, {}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    acp::Model m = M("gpt-a", {"low"}, "low");
    m.speeds = c.speeds;
    // Set in every case, to show that a refused speed list doesn't take the fast flag down with
    // it.
    m.fast = true;
    auto codex = ProjectACPModels(Cap("codex", {m}));
    ASSERT_EQ(codex.size(), 1u) << c.name;
    EXPECT_EQ(codex[0].speeds, c.want) << c.name;
    EXPECT_TRUE(codex[0].fast) << c.name;
    // The effort row is needed here, because Grok without one projects to no models and the checks
    // on speeds would have nothing to look at.
    auto grok = ProjectACPModels(Cap("grok", {m}, {Select("effort", {"low"}, "low")}));
    ASSERT_EQ(grok.size(), 1u) << c.name;
    EXPECT_TRUE(grok[0].speeds.empty()) << c.name;
    EXPECT_FALSE(grok[0].fast) << c.name;
  }
  // Devin: the current model without efforts takes the two-valued speed row; another model keeps
  // its own flag; other generic hosts are never fast.
  acp::ConfigOption speed = Select("speed", {"standard", "fast"}, "standard", "model_config");
  acp::Model own = M("b");
  own.fast = true;
  own.speeds = {"normal", "fast"};
  // Model a becomes fast through the row, as it is the current model and has no efforts. Model b
  // isn't current and is fast only through the flag it reported itself.
  auto devin =
      ProjectACPModels(Cap("devin", {M("a"), own}, {Select("model", {"a", "b"}, "a"), speed}));
  ASSERT_EQ(devin.size(), 2u);
  EXPECT_TRUE(devin[0].fast);
  EXPECT_TRUE(devin[1].fast);
  // The list is well formed and would be shown for a Codex model, but Devin gets only the flag.
  EXPECT_TRUE(devin[1].speeds.empty());
  // A row with a single value offers no faster choice, so the current model isn't marked fast.
  acp::ConfigOption one = Select("speed", {"standard"}, "standard", "model_config");
  auto single = ProjectACPModels(Cap("devin", {M("a")}, {Select("model", {"a"}, "a"), one}));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_FALSE(single[0].fast);
  auto opencode = ProjectACPModels(Cap("opencode", {own}));
  ASSERT_EQ(opencode.size(), 1u);
  EXPECT_FALSE(opencode[0].fast);
  EXPECT_TRUE(opencode[0].speeds.empty());
}

TEST(GenericFamily, Efforts) {
  const acp::ConfigOption effort = Select("effort", {"low", "high"}, "high");
  // With a single model there is no doubt about whom the effort row belongs to, so no model row is
  // needed to point at it.
  auto one = ProjectACPModels(Cap("opencode", {M("only")}, {effort}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(one[0].default_effort, "high");
  // With two models and no current one the row can't be tied to either, so neither gets efforts.
  // Both models are still listed.
  auto two = ProjectACPModels(Cap("opencode", {M("a"), M("b")}, {effort}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(two[0].efforts.empty() && two[1].efforts.empty());
  // The current model takes the effort row, and leads the list.
  auto current = ProjectACPModels(
      Cap("opencode", {M("a"), M("b")}, {effort, Select("model", {"a", "b"}, "b")}));
  EXPECT_EQ(IDs(current), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(current[0].efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_TRUE(current[1].efforts.empty());
  // Generic hosts follow the same all-or-nothing rule for ids: a blank or 161 bytes in one id also
  // drops the valid model a.
  EXPECT_TRUE(ProjectACPModels(Cap("opencode", {M("a"), M("has space")})).empty());
  EXPECT_TRUE(ProjectACPModels(Cap("opencode", {M("a"), M(std::string(161, 'x'))})).empty());
}

// A model that reported an empty effort list keeps it, even as the current model or the only
// one; a model that reported none takes the effort row.
TEST(GenericFamily, AnEmptyEffortListIsNoAbsentOne) {
  const acp::ConfigOption effort = Select("effort", {"low", "high"}, "high");
  acp::Model reported_none = M("a");
  // Marks the empty effort list as something the model reported. Without the flag an empty list
  // looks the same as no report, and the effort row would fill it.
  reported_none.controls_observed = true;
  struct Case {
    std::string name;
    std::vector<acp::Model> models;
    std::vector<acp::ConfigOption> rows;
    std::vector<std::string> want;
  };
  // The first and last cases use the same ids and rows and differ only in the flag on model a, so
  // the flag alone decides between no efforts and low and high.
  const std::vector<Case> cases = {
      {"the current model",
       {reported_none, M("b")},
       {effort, Select("model", {"a", "b"}, "a")},
       {}},
      {"the only model", {reported_none}, {effort}, {}},
      {"the current model reporting no list",
       {M("a"), M("b")},
       {effort, Select("model", {"a", "b"}, "a")},
       {"low", "high"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto projected = ProjectACPModels(Cap("opencode", c.models, c.rows));
    ASSERT_FALSE(projected.empty());
    EXPECT_EQ(projected[0].id, "a");
    EXPECT_EQ(projected[0].efforts, c.want);
    // The default follows the efforts: the row's current value "high" must not remain on a model
    // whose effort list is empty.
    EXPECT_EQ(projected[0].default_effort, c.want.empty() ? "" : "high");
  }
}

// OpenCode 1.19.5's session/new answer with a custom provider and "model":"local/my-model" in
// its opencode.json: the model row lists its hosted free models first and the configured model
// last, as its current value. A turn naming no model takes the list's first model: the
// configured one.
TEST(GenericFamily, TheRuntimesCurrentModelLeads) {
  const std::vector<std::string> values = {"opencode/beam-free", "opencode/big-pickle",
                                           "opencode/flint-40b-free", "local/my-model"};
  // Built in the row's own order, so that the expected result shows one move only: the current
  // model goes from last to first and the other three keep their relative order.
  std::vector<acp::Model> models;
  for (const std::string& v : values) models.push_back(M(v));
  const auto projected =
      ProjectACPModels(Cap("opencode", models,
                           {Select("model", values, "local/my-model", "model"),
                            Select("mode", {"build", "plan"}, "build", "mode")}));
  EXPECT_EQ(IDs(projected),
            (std::vector<std::string>{"local/my-model", "opencode/beam-free", "opencode/big-pickle",
                                      "opencode/flint-40b-free"}));
  // Without a current model the runtime's order stands.
  EXPECT_EQ(IDs(ProjectACPModels(Cap("opencode", models, {}))), values);
}

// A window from 1 up to and including 2000000000 tokens is shown as reported. Anything else
// becomes 0 and isn't clamped: 2000000001 gives 0, not 2000000000. The model itself stays in the
// list.
TEST(Projection, ContextWindowRule) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {0, 0}, {-5, 0}, {2000000001, 0}, {2000000000, 2000000000}, {1, 1}};
  for (auto [reported, shown] : cases) {
    acp::Model m = M("m", {"low"}, "low");
    m.context_window_tokens = reported;
    auto models = ProjectACPModels(Cap("codex", {m}));
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].context_window_tokens, shown) << reported;
  }
}

TEST(Projection, ModesOnEveryModel) {
  acp::ConfigOption mode = Select("mode", {"default", "plan"}, "plan");
  acp::ModeOption plan;
  plan.id = "plan";
  plan.label = "Plan";
  // Only plan has a described choice, yet both values must get an entry in mode_options. The
  // entries follow the order of the values, which puts the label "Plan" at index 1.
  mode.choices = {plan};
  auto models =
      ProjectACPModels(Cap("codex", {M("a", {"low"}, "low"), M("b", {"low"}, "low")}, {mode}));
  ASSERT_EQ(models.size(), 2u);
  for (const auto& m : models) {
    EXPECT_EQ(m.modes, (std::vector<std::string>{"default", "plan"}));
    EXPECT_EQ(m.default_mode, "plan");
    ASSERT_EQ(m.mode_options.size(), 2u);
    EXPECT_EQ(m.mode_options[1].label, "Plan");
  }
  // A current mode outside the values gives no modes.
  auto none =
      ProjectACPModels(Cap("codex", {M("a", {"low"}, "low")}, {Select("mode", {"x"}, "y")}));
  EXPECT_TRUE(none[0].modes.empty());
}

// A Claude route that qualifies for ultracode by its launch policy revision alone; the same test
// route without this value is the negative case.
acp::Route UltraRoute() {
  acp::Route r = testing::TestRoute("claude_code", "claude");
  r.identity->launch_policy_revision = "claude-dontask-ultracode-workflow-v1";
  return r;
}

// Support needs three things together: an ultracode row in the capability, a qualifying route and
// a model that offers xhigh. The flag is worked out anew for each model, so a value already set on
// the input doesn't survive by itself.
TEST(Projection, Ultracode) {
  acp::ConfigOption ultra;
  ultra.id = "ultracode";
  ultra.type = "boolean";
  ultra.current = false;
  // Carries no models, because the projection takes them from its first argument and reads only
  // the configuration row from here.
  const acp::Capability cap = Cap("claude", {}, {ultra});
  std::vector<host::ModelCapability> models = {testing::TestModel("a"), testing::TestModel("b")};
  models[0].efforts = {"high", "xhigh"};
  models[1].supports_ultra = true;  // cleared: no xhigh
  auto out = ProjectUltracodeSupport(models, UltraRoute(), cap);
  EXPECT_TRUE(out[0].supports_ultra);
  EXPECT_FALSE(out[1].supports_ultra);
  auto plain = ProjectUltracodeSupport(models, testing::TestRoute("claude_code", "claude"), cap);
  EXPECT_FALSE(plain[0].supports_ultra || plain[1].supports_ultra);
  EXPECT_TRUE(ClaudeUltracodeTransport(UltraRoute()));
  // The second way to qualify: the identity of the adapter and its runtime, together with a flag
  // saying that the controls were proved.
  acp::Route sdk = testing::TestRoute("claude_code", "claude");
  sdk.launch.claude_sdk306_controls_proved = true;
  sdk.identity->adapter_family = "claude-agent-acp";
  sdk.identity->adapter_version = "0.70.0";
  sdk.identity->provider_runtime_family = "claude-agent-sdk";
  sdk.identity->provider_runtime_version = "0.3.306";
  sdk.identity->launch_policy_revision = "claude-sdk306-safe-model-controls-v1";
  EXPECT_TRUE(ClaudeUltracodeTransport(sdk));
  // The identity still matches in full, so this shows that the matching names and versions don't
  // qualify without the proof flag.
  sdk.launch.claude_sdk306_controls_proved = false;
  EXPECT_FALSE(ClaudeUltracodeTransport(sdk));
}

// On a Grok route the options are removed from the returned models, while the caller's list keeps
// both values and can be projected again for another route.
TEST(Projection, ContextWindowOptionsClearedOnCopy) {
  std::vector<host::ModelCapability> models = {testing::TestModel("grok")};
  models[0].context_window_options = {128000, 256000};
  auto out = ProjectContextWindowSupport(models, testing::TestRoute("grok_build", "grok"));
  EXPECT_TRUE(out[0].context_window_options.empty());
  EXPECT_EQ(models[0].context_window_options.size(), 2u);  // the input is unchanged
}

// Colons are allowed in a Qwen id, so a route id passes through unaltered. A blank is not, and it
// drops the valid "ok" along with the bad id.
TEST(Projection, QwenIDs) {
  EXPECT_EQ(IDs(ProjectACPModels(
                Cap("qwen", {M("qwen3-coder-plus"), M("qwen-route:v1:abcdefghijklmnop")}))),
            (std::vector<std::string>{"qwen3-coder-plus", "qwen-route:v1:abcdefghijklmnop"}));
  EXPECT_TRUE(ProjectACPModels(Cap("qwen", {M("ok"), M("bad id")})).empty());
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
