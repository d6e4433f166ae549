/*
 * Tests the explicit Claude model checks, the selection made from them, the candidate projection,
 * and the mode and Qwen id readers. The helpers build a turn, a capability and a registry that
 * pass; the table cases then spoil one of these and expect a refusal. A new rule in the checks may
 * need the helpers changed first, or the cases could fail for a reason other than the one they
 * name.
 */
#include <gtest/gtest.h>

#include "sessionhost/host/models/model_controls.h"
#include "sessionhost/host/turns/turn_request.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {
namespace {

// The baseline turn: both model ids are equal, the mode is one that ClaudeCap lists, and effort
// and speed stay unset.
TurnRequest Explicit() {
  TurnRequest r;
  r.input = "hello";
  r.model = "claude-opus-4";
  r.mode = "default";
  r.claude_explicit_model = ClaudeExplicitModel{"claude-opus-4"};
  return r;
}

ModelCapability Model(std::string id, std::vector<std::string> modes) {
  ModelCapability m;
  m.id = std::move(id);
  m.modes = std::move(modes);
  // Reads m.modes, not the parameter, which has just been moved from. The first mode becomes the
  // default; an empty list gives an empty default.
  m.default_mode = m.modes.empty() ? "" : m.modes.front();
  for (const auto& mode : m.modes) m.mode_options.push_back(ModeOption{mode, mode, "", 0, ""});
  return m;
}

Capability ClaudeCap() {
  Capability c;
  c.host_id = "claude_code";
  c.authenticated = true;
  c.supports_claude_explicit_model = true;
  // Both models have the same modes in the same order, which the selection requires before it
  // accepts an explicit model.
  c.models = {Model("claude-sonnet", {"default", "plan"}),
              Model("claude-haiku", {"default", "plan"})};
  return c;
}

TEST(ClaudeExplicitTurn, Validation) {
  EXPECT_TRUE(ValidateClaudeExplicitModel(Explicit()));
  EXPECT_TRUE(ValidateClaudeExplicitModel(Explicit(), {"claude_code"}));
  EXPECT_TRUE(ValidateClaudeExplicitModel(TurnRequest{}, {"codex"}));  // no explicit model
  const std::vector<std::pair<const char*, std::function<void(TurnRequest&)>>> cases = {
      {"effort present, even empty", [](auto& r) { r.effort = ""; }},
      {"fast", [](auto& r) { r.fast = true; }},
      {"mode auto", [](auto& r) { r.mode = "auto"; }},
      {"front-goal start", [](auto& r) { r.front_goal_start = FrontGoalStart{}; }},
      {"policy intent", [](auto& r) { r.policy_intent.text = "{}"; }},
      {"model differs", [](auto& r) { r.model = "claude-sonnet"; }},
      {"no model", [](auto& r) { r.model.reset(); }},
      {"speed", [](auto& r) { r.speed = "fast"; }},
      {"ultracode", [](auto& r) { r.claude_ultracode = true; }},
      {"continuity fence", [](auto& r) { r.continuity_fence_id = "f"; }},
      {"invalid id",
       [](auto& r) {
         // Both ids change together, so the refusal comes from the form of the id and not from a
         // mismatch between the two.
         r.model = "opus";
         r.claude_explicit_model->model_id = "opus";
       }},
  };
  for (const auto& [name, edit] : cases) {
    // Each case starts from a fresh turn, so edits do not add up.
    TurnRequest r = Explicit();
    edit(r);
    Status s = ValidateClaudeExplicitModel(r);
    // Stops the test if the turn was accepted, since the next line reads the error.
    ASSERT_FALSE(s) << name;
    EXPECT_TRUE(errors::Is(s.error(), kErrInvalidRequest)) << name;
  }
  EXPECT_FALSE(ValidateClaudeExplicitModel(Explicit(), {"codex"}));
  // The accepted host listed twice is still refused, because the list must hold exactly one entry.
  EXPECT_FALSE(ValidateClaudeExplicitModel(Explicit(), {"claude_code", "claude_code"}));
}

TEST(ClaudeExplicitTurn, Selection) {
  auto ok = ResolveClaudeExplicitSelection(ClaudeCap(), Explicit());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->model, "claude-opus-4");
  EXPECT_EQ(ok->effort, "");
  EXPECT_EQ(ok->mode, "default");
  // One mode more than the sixteen a model may list.
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("m" + std::to_string(i));
  const std::vector<std::pair<const char*, std::function<void(Capability&, TurnRequest&)>>> cases =
      {
          {"17 modes", [&](Capability& c, TurnRequest&) { c.models[0] = Model("a", seventeen); }},
          {"no default mode",
           [](Capability& c, TurnRequest&) { c.models[0].default_mode.clear(); }},
          {"second orders differently",
           [](Capability& c, TurnRequest&) {
             // Model would make "plan" the default here; the next line sets it back to "default",
             // so the default modes agree and the order is what differs.
             c.models[1] = Model("b", {"plan", "default"});
             c.models[1].default_mode = "default";
           }},
          {"mode not listed", [](Capability&, TurnRequest& r) { r.mode = "review"; }},
          {"no mode", [](Capability&, TurnRequest& r) { r.mode.reset(); }},
          {"basic only", [](Capability& c, TurnRequest&) { c.basic_acp_only = true; }},
          {"no explicit support",
           [](Capability& c, TurnRequest&) { c.supports_claude_explicit_model = false; }},
          {"no models", [](Capability& c, TurnRequest&) { c.models.clear(); }},
          {"not authenticated", [](Capability& c, TurnRequest&) { c.authenticated = false; }},
          {"second's mode differs only in its label",
           [](Capability& c, TurnRequest&) { c.models[1].mode_options[1].label = "Plan"; }},
          {"second's mode differs only in its description",
           [](Capability& c, TurnRequest&) {
             c.models[1].mode_options[0].description = "The usual mode";
           }},
          {"other host", [](Capability& c, TurnRequest&) { c.host_id = "codex"; }},
      };
  for (const auto& [name, edit] : cases) {
    // Both inputs are rebuilt for each case, as an edit may change either one.
    Capability c = ClaudeCap();
    TurnRequest r = Explicit();
    edit(c, r);
    auto s = ResolveClaudeExplicitSelection(c, r);
    ASSERT_FALSE(s) << name;
    EXPECT_TRUE(errors::Is(s.error(), kErrInvalidRequest)) << name;
  }
}

acp::ClaudeModelCandidates Registry() {
  acp::ClaudeModelCandidates r;
  r.schema_version = 1;
  r.source = std::string(acp::kClaudeCandidateSource);
  r.runtime_version = "0.70.0";
  // Sixty-four hex characters, the length of a SHA-256 digest in hex. The registry has to pass
  // validation, or the projection would return nothing for every test.
  r.source_registry_sha256 = std::string(64, 'a');
  r.source_artifact_sha256 = std::string(64, 'b');
  // One candidate shares its base id with a model in ClaudeCap and one does not, so the projection
  // has something to drop and something to keep.
  r.models = {{"claude-sonnet[1m]", "Sonnet 1M"}, {"claude-opus-4", "Opus"}};
  return r;
}

TEST(ClaudeCandidates, Projection) {
  Capability c = ClaudeCap();
  c.claude_model_candidates = Registry();
  auto kept = ProjectClaudeModelCandidatesOf(c);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->models.size(), 1u);  // the sonnet base id is already offered
  EXPECT_EQ(kept->models[0].model_id, "claude-opus-4");
  // The first three edits fail the capability check. The last one offers the remaining candidate
  // as a normal model, which leaves an empty list and therefore no result.
  for (auto edit : std::vector<std::function<void(Capability&)>>{
           [](Capability& x) { x.basic_acp_only = true; },
           [](Capability& x) { x.authenticated = false; },
           [](Capability& x) { x.host_id = "codex"; },
           [](Capability& x) { x.models.push_back(Model("claude-opus-4", {})); }}) {
    Capability x = c;
    edit(x);
    EXPECT_FALSE(ProjectClaudeModelCandidatesOf(x));
  }
}

TEST(ModelControls, ModeCapabilityAndQwenIDs) {
  // The row is found by its category, as its id is not "mode".
  acp::ConfigOption mode;
  mode.id = "session_mode";
  mode.category = "mode";
  mode.type = "select";
  mode.values = {"a", "b"};
  mode.current = std::string("b");
  EXPECT_EQ(ModeCapability({mode}).current, "b");
  mode.values = {"a", "a"};
  EXPECT_TRUE(ModeCapability({mode}).options.empty());
  mode.values = {"a", "has space"};
  EXPECT_TRUE(ModeCapability({mode}).options.empty());
  EXPECT_TRUE(ValidQwenModelID("qwen3-coder-plus"));
  // Exactly sixteen characters follow the prefix, A to P.
  EXPECT_TRUE(ValidQwenModelID("qwen-route:v1:ABCDEFGHIJKLMNOP"));
  EXPECT_FALSE(ValidQwenModelID(""));
  // One byte over the limit of 160.
  EXPECT_FALSE(ValidQwenModelID(std::string(161, 'q')));
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
