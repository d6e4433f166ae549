/*
 * Checks that a turn's request and route configuration become the exact ordered list of
 * configuration selections, or the expected refusal, for several harness hosts. Helpers reshape a
 * shared base configuration into Grok Build and Qwen Code routes, and the first test asks the
 * supervisor's own qualification checks whether two of them pass. A table then edits a default
 * request and configuration, runs ACPSelections and compares the result as one line of text, so
 * order counts as much as content. The last test covers picking effort and mode option ids from
 * observed options.
 */
#include "sessionhost/provider/selections.h"

#include <gtest/gtest.h>

#include "acp/artifacts/adapters.h"
#include "acp/artifacts/grok_releases.h"
#include "acp/supervisor/grok_controls.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/failures.h"
#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::provider {
namespace {

// id=value of each selection; booleans as true/false.
// A Grok Build native route of a digest-pinned release whose session rules carry prompt modes.
void GrokModesRoute(ACPRouteConfig& c) {
  // Equal to the model and effort the table gives a request by default, m and low. Where the
  // route's model differs, as in the case that sets g, the turn ends in acp_route_mismatch.
  c.immutable_model = "m";
  c.immutable_effort = "low";
  c.route.provider = "grok";
  c.route.launch.framework_prompt_transport = "grok-native-session-rules-v1";
  // The identity is dereferenced without a check, so the configuration passed in must already
  // carry one.
  c.route.identity->adapter_family = "grok-build-native-acp";
  c.route.identity->provider_runtime_version = "1.0.52";
  c.route.identity->provider_runtime_artifact_digest =
      "3b7e1d5a9c0f24e86b1a7d3c5e9f0b2a4c6e8d1f3a5b7c9e0d2f4a6b8c1e3d5f";
}

// The pinned Grok Build 1.0.62 native route, the one release that may choose a context window.
void GrokWindowsRoute(ACPRouteConfig& c) {
  // Runs first, for the model, effort, transport and route provider; the lines below then
  // overwrite its 1.0.52 version and digest. Calling it last would put the route back on 1.0.52,
  // where a context window is refused.
  GrokModesRoute(c);
  std::string pinned;
  for (const acp::GrokRelease& g : acp::GrokReleases()) {
    // Reading the digest from the release table keeps this route in step with the table's pin. The
    // loop does not stop at a match, so a later 1.0.62 entry would win over an earlier one.
    if (g.version == "1.0.62") pinned = std::string(g.expected_digest);
  }
  c.route.launch.provider = "grok";
  // One digest goes to the launched executable here and to the adapter and runtime artifacts
  // below, so launch and identity agree.
  c.route.launch.executable_sha256 = pinned;
  acp::DurableRouteIdentity& id = *c.route.identity;
  id.host = "grok_build";
  id.adapter_family = "grok-build-native-acp";
  id.adapter_version = "native-v1";
  id.adapter_artifact_digest = pinned;
  id.provider_runtime_family = "grok-build-cli";
  id.provider_runtime_version = "1.0.62";
  id.provider_runtime_artifact_digest = pinned;
}

// The reviewed Qwen Code launch, whose model and effort controls are its configuration rows.
void QwenQualifiedRoute(ACPRouteConfig& c) {
  // Replaces the whole route, so earlier edits to it are lost. Fields outside the route, such as
  // the option ids, stay as they were.
  c.route = testing::TestRoute("qwen_code", "qwen");
  acp::DurableRouteIdentity& id = *c.route.identity;
  id.adapter_family = "qwen-code-acp";
  // Adapter and runtime take their version from one constant, so both move together when the
  // reviewed version changes.
  id.adapter_version = std::string(acp::kReviewedQwenVersion);
  id.provider_runtime_family = "qwen-code-cli";
  id.provider_runtime_version = std::string(acp::kReviewedQwenVersion);
  id.launch_policy_revision = "qwen-code-acp-launch-v1";
  id.auth_policy_revision = "qwen-code-external-auth-v1";
  c.route.launch.framework_prompt_transport = std::string(acp::kQwenAppendTransport);
}

// Tests the helpers themselves: when a qualification rule changes, the failure shows here directly
// and not only as table cases that turn into refusals. Both routes start from the same codex
// configuration as the table.
TEST(Selections, TheQualifiedRoutesOfTheTable) {
  ACPRouteConfig grok = testing::TestConfig("codex", "codex");
  GrokWindowsRoute(grok);
  EXPECT_TRUE(acp::GrokContextWindowRouteQualified(grok.route));
  ACPRouteConfig qwen = testing::TestConfig("codex", "codex");
  QwenQualifiedRoute(qwen);
  EXPECT_TRUE(acp::QwenConfigControlsQualified(qwen.route));
}

// Flattens the list in its own order, so one string comparison checks ids, values and sequence
// together. An empty list gives an empty string, which the table uses for a turn that succeeds
// with nothing to set.
std::string Text(const std::vector<acp::ConfigValue>& list) {
  std::string out;
  for (const acp::ConfigValue& v : list) {
    out += (out.empty() ? "" : " ") + v.id + "=";
    if (const auto* s = std::get_if<std::string>(&v.value)) {
      out += *s;
    } else if (const auto* b = std::get_if<bool>(&v.value)) {
      out += *b ? "true" : "false";
    } else if (const auto* w = std::get_if<acp::GrokContextWindowSelection>(&v.value)) {
      // The window is a structured value that carries its model and effort along: m, low and
      // 1000000 tokens print as m/low/1000000.
      out += w->model + "/" + w->effort + "/" + std::to_string(w->tokens);
    } else {
      // A value type not handled above would print as a question mark, so it fails the comparison
      // visibly instead of vanishing.
      out += "?";
    }
  }
  return out;
}

TEST(Selections, PerHostTable) {
  struct Case {
    const char* name;
    std::string host;
    // Runs after the defaults are set, so it can override or clear them, and it may change the
    // request and the configuration alike.
    std::function<void(host::ProviderRequest&, ACPRouteConfig&)> edit;
    std::string want;  // the selections, or "error: <text>" / "code: <failure code>"
  };
  const std::vector<Case> cases = {
      {"codex fast", "codex", [](auto& r, auto&) { r.fast = true; },
       "model=m reasoning_effort=low fast-mode=on"},
      {"codex standard", "codex", [](auto&, auto&) {},
       "model=m reasoning_effort=low fast-mode=off"},
      {"codex speed in place of fast-mode", "codex", [](auto& r, auto&) { r.speed = "ultrafast"; },
       "model=m reasoning_effort=low speed-mode=ultrafast"},
      {"codex fast with another speed", "codex",
       [](auto& r, auto&) {
         r.fast = true;
         // With fast set as well, the request names two speeds; it is refused, and neither one
         // takes precedence.
         r.speed = "normal";
       },
       "error: invalid session host request"},
      {"codex unknown speed", "codex", [](auto& r, auto&) { r.speed = "warp"; },
       "error: invalid session host request"},
      {"codex mode last", "codex", [](auto& r, auto&) { r.mode = "plan"; },
       "model=m reasoning_effort=low fast-mode=off mode=plan"},
      {"speed off codex", "opencode", [](auto& r, auto&) { r.speed = "fast"; },
       "error: invalid session host request"},
      {"claude default model", "claude_code", [](auto& r, auto&) { r.model = "claude-default"; },
       "mode=dontAsk model=default effort=low"},
      {"claude effort none", "claude_code",
       [](auto& r, auto&) {
         r.model = "claude-default";
         // The effort none becomes the option value default. A cleared effort, as in a later case,
         // leaves the effort entry out altogether.
         r.effort = "none";
       },
       "mode=dontAsk model=default effort=default"},
      {"context window on codex", "codex", [](auto& r, auto&) { r.context_window_tokens = 2000; },
       "error: invalid session host request"},
      {"context window on claude", "claude_code",
       [](auto& r, auto&) { r.context_window_tokens = 2000; },
       "error: invalid session host request"},
      {"claude without effort", "claude_code", [](auto& r, auto&) { r.effort.clear(); },
       "mode=dontAsk model=m"},
      {"claude ultracode with xhigh", "claude_code",
       [](auto& r, auto& c) {
         // Three conditions meet here: the route supports ultracode, the request asks for it and
         // the effort is xhigh. The list turns ultracode off before the model and on again only
         // after the effort is set.
         c.supports_ultracode = true;
         r.claude_ultracode = true;
         r.effort = "xhigh";
       },
       "mode=dontAsk ultracode=false model=m effort=xhigh ultracode=true"},
      {"claude ultracode without xhigh", "claude_code",
       [](auto& r, auto& c) {
         c.supports_ultracode = true;
         // The effort stays at the default low, so ultracode is refused even though the route
         // supports it.
         r.claude_ultracode = true;
       },
       "error: invalid session host request"},
      {"claude ultracode off an ultracode route", "claude_code",
       [](auto& r, auto&) {
         r.claude_ultracode = true;
         // With xhigh in place, the route's lack of ultracode support is the only reason left for
         // the refusal.
         r.effort = "xhigh";
       },
       "error: invalid session host request"},
      {"claude mode replaces dontAsk", "claude_code", [](auto& r, auto&) { r.mode = "plan"; },
       "model=m effort=low mode=plan"},
      {"grok immutable mismatch before the context window", "grok_build",
       [](auto& r, auto& c) {
         // Two conditions fail at once: the route is bound to g while the request says m, and the
         // window is one above the largest accepted. Expecting the mismatch code fixes which check
         // comes first.
         c.immutable_model = "g";
         c.immutable_effort = "low";
         r.context_window_tokens = 2000000001;
       },
       "code: acp_route_mismatch"},
      {"grok context window on an unqualified route", "grok_build",
       [](auto& r, auto& c) {
         // Model and effort match the route here, so the refusal comes from the window and not
         // from a mismatch.
         c.immutable_model = "m";
         c.immutable_effort = "low";
         r.context_window_tokens = 2000;
       },
       "error: invalid session host request"},
      {"grok named mode not offered", "grok_build",
       [](auto& r, auto& c) {
         c.immutable_model = "m";
         c.immutable_effort = "low";
         // A mode that cannot be had on Grok Build fails with its own code, not with the general
         // invalid request error.
         r.mode = "plan";
       },
       "code: grok_mode_unavailable"},
      {"grok on an unreviewed transport keeps the runtime's own model", "grok_build",
       [](auto&, auto& c) {
         c.immutable_model = "m";
         c.immutable_effort = "low";
         // This transport gives success with an empty list, not a refusal: neither the model nor
         // the effort is sent.
         c.route.launch.framework_prompt_transport = "grok-native-9.9.9-session-rules-v1";
       },
       ""},
      {"grok on a release's session rules", "grok_build",
       [](auto&, auto& c) {
         c.immutable_model = "m";
         c.immutable_effort = "low";
         c.route.provider = "grok";
         // Model and effort are sent on this route, but no grok-prompt-mode entry follows them,
         // unlike on the routes built by GrokModesRoute.
         c.route.launch.framework_prompt_transport = "grok-native-1.0.44-session-rules-v1";
       },
       "model=m reasoning_effort=low"},
      {"grok context window of 0", "grok_build",
       [](auto& r, auto& c) {
         GrokModesRoute(c);
         r.context_window_tokens = 0;
       },
       "error: invalid session host request"},
      // Only the pinned 1.0.62 release qualifies for a context window; on this 1.0.52 route the
      // largest valid window is refused as the others are.
      {"grok context window of 2000000000", "grok_build",
       [](auto& r, auto& c) {
         GrokModesRoute(c);
         r.context_window_tokens = 2000000000;
       },
       "error: invalid session host request"},
      {"grok context window of 2000000001", "grok_build",
       [](auto& r, auto& c) {
         GrokModesRoute(c);
         r.context_window_tokens = 2000000001;
       },
       "error: invalid session host request"},
      {"grok context window on the pinned 1.0.62 route", "grok_build",
       [](auto& r, auto& c) {
         GrokWindowsRoute(c);
         // The window entry stands between model and effort and repeats both, so the three must
         // agree.
         r.context_window_tokens = 1000000;
       },
       "model=m grok-context-window=m/low/1000000 reasoning_effort=low grok-prompt-mode=default"},
      {"grok largest context window on the pinned 1.0.62 route", "grok_build",
       [](auto& r, auto& c) {
         GrokWindowsRoute(c);
         // The largest window accepted; one token more on the same route is refused in a case
         // below.
         r.context_window_tokens = 2000000000;
         r.mode = "auto";
       },
       "model=m grok-context-window=m/low/2000000000 reasoning_effort=low grok-prompt-mode=auto"},
      {"grok context window of 0 on the pinned 1.0.62 route", "grok_build",
       [](auto& r, auto& c) {
         GrokWindowsRoute(c);
         // Zero is a window that was asked for, not an absent one. Leaving the field unset on this
         // same route succeeds without a window entry, as the case after next shows.
         r.context_window_tokens = 0;
       },
       "error: invalid session host request"},
      {"grok context window of 2000000001 on the pinned 1.0.62 route", "grok_build",
       [](auto& r, auto& c) {
         GrokWindowsRoute(c);
         r.context_window_tokens = 2000000001;
       },
       "error: invalid session host request"},
      {"grok pinned 1.0.62 route without a window", "grok_build",
       [](auto&, auto& c) { GrokWindowsRoute(c); },
       "model=m reasoning_effort=low grok-prompt-mode=default"},
      {"grok prompt modes without a named mode", "grok_build",
       [](auto&, auto& c) { GrokModesRoute(c); },
       "model=m reasoning_effort=low grok-prompt-mode=default"},
      {"grok prompt mode plan", "grok_build",
       [](auto& r, auto& c) {
         GrokModesRoute(c);
         r.mode = "plan";
       },
       "model=m reasoning_effort=low grok-prompt-mode=plan"},
      {"grok prompt mode the release lacks", "grok_build",
       [](auto& r, auto& c) {
         GrokModesRoute(c);
         // The same route accepts plan but not build. The turn fails instead of falling back to
         // the default prompt mode.
         r.mode = "build";
       },
       "code: grok_mode_unavailable"},
      {"generic", "opencode",
       [](auto&, auto& c) {
         // The configured option ids become the ids in the list. Without them the next case is
         // refused.
         c.model_option_id = "_vantorel_native_model";
         c.effort_option_id = "_vantorel_native_effort";
       },
       "_vantorel_native_model=m _vantorel_native_effort=low"},
      {"generic without option ids", "opencode", [](auto&, auto&) {},
       "error: invalid session host request"},
      {"generic mode without its option", "opencode",
       [](auto& r, auto& c) {
         c.model_option_id = "_vantorel_native_model";
         c.effort_option_id = "_vantorel_native_effort";
         // Both option ids are set, so only the mode is left without an option to carry it.
         r.mode = "build";
       },
       "error: invalid session host request"},
      {"devin speed last", "devin",
       [](auto& r, auto& c) {
         c.model_option_id = "_vantorel_native_model";
         // With the effort cleared, the missing effort option id does no harm, and the list holds
         // only the model and the speed.
         r.effort.clear();
         r.fast = true;
       },
       "_vantorel_native_model=m _vantorel_devin_speed=true"},
      // This Qwen Code route is not the reviewed release's identity, so it does not qualify for
      // the native controls: every turn that asks for one is refused, with or without an
      // observed mode option.
      {"qwen mode without an observed option", "qwen_code", [](auto& r, auto&) { r.mode = "plan"; },
       "error: invalid session host request"},
      {"qwen model of the runtime's form", "qwen_code",
       [](auto& r, auto&) { r.model = "$runtime|node|qwen3-coder(plus)"; },
       "error: invalid session host request"},
      // The reviewed Qwen Code 0.23.4 launch takes its model and effort as native selections.
      {"qwen qualified", "qwen_code", [](auto&, auto& c) { QwenQualifiedRoute(c); },
       "_vantorel_native_model=m _vantorel_native_effort=low"},
      {"qwen qualified without an effort", "qwen_code",
       [](auto& r, auto& c) {
         // The native ids appear in the expected list although the case configures no option ids.
         QwenQualifiedRoute(c);
         r.effort.clear();
       },
       "_vantorel_native_model=m"},
      {"qwen qualified, a model of the runtime's form", "qwen_code",
       [](auto& r, auto& c) {
         QwenQualifiedRoute(c);
         // The qualified route passes this form through unchanged, while the same model on the
         // unqualified route above is refused.
         r.model = "$runtime|node|qwen3-coder(plus)";
       },
       "_vantorel_native_model=$runtime|node|qwen3-coder(plus) _vantorel_native_effort=low"},
      {"qwen qualified, a route-qualified model", "qwen_code",
       [](auto& r, auto& c) {
         QwenQualifiedRoute(c);
         // The part after the last colon has 16 characters: ten letters, an underscore, a hyphen
         // and four digits. The next case drops one digit, which leaves 15, and is refused.
         r.model = "qwen-route:v1:abcdefghij_-1234";
       },
       "_vantorel_native_model=qwen-route:v1:abcdefghij_-1234 _vantorel_native_effort=low"},
      {"qwen qualified, a route-qualified model of 15 characters", "qwen_code",
       [](auto& r, auto& c) {
         QwenQualifiedRoute(c);
         r.model = "qwen-route:v1:abcdefghij_-123";
       },
       "error: invalid session host request"},
      {"qwen qualified, fast", "qwen_code",
       [](auto& r, auto& c) {
         QwenQualifiedRoute(c);
         // Qualifying for native model and effort does not bring a speed control, so fast is
         // refused, not ignored.
         r.fast = true;
       },
       "error: invalid session host request"},
      {"qwen qualified, a mode without an observed option", "qwen_code",
       [](auto& r, auto& c) {
         QwenQualifiedRoute(c);
         r.mode = "plan";
       },
       "error: invalid session host request"},
      {"fast on a generic host", "opencode", [](auto& r, auto&) { r.fast = true; },
       "error: invalid session host request"},
      {"unknown host", "nowhere", [](auto&, auto&) {}, "error: session host record not found"},
  };
  for (const Case& c : cases) {
    host::ProviderRequest r;
    r.host_id = c.host;
    r.model = "m";
    r.effort = "low";
    // Every case starts on a codex route, whatever its host; only the request's host_id selects
    // the family. A Grok Build or Qwen Code case must therefore reshape the route itself to
    // qualify.
    ACPRouteConfig config = testing::TestConfig("codex", "codex");
    c.edit(r, config);
    auto got = ACPSelections(r, config);
    std::string text;
    if (got) {
      // An error that carries an ACPProviderFailure is compared by its stable code, and other
      // errors by their message. The prefixes keep a refusal from passing for a list of
      // selections.
      text = Text(*got);
    } else if (const ACPProviderFailure* f = AsACPProviderFailure(got.error())) {
      text = "code: " + f->FailureCode();
    } else {
      text = "error: " + got.error().Message();
    }
    // A mismatch is recorded with the case name and the loop goes on, so one run reports all
    // failing cases.
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(Selections, ObservedOptionIds) {
  std::vector<acp::ConfigOption> observed(2);
  observed[0].id = "reasoning";
  observed[0].type = "select";
  observed[0].category = "thought_level";
  observed[0].values = {"low", "high"};
  observed[0].current = std::string("low");
  observed[1].id = "agent";
  // This row is known as a mode row by its category alone, since its id is agent. It has no type
  // or current value, and ModeOptionID still finds it.
  observed[1].category = "mode";
  observed[1].values = {"build", "plan"};
  EXPECT_EQ(GenericEffortOptionID(observed, "high"), "reasoning");
  // The row takes low and high, so max finds no option, and the empty id reports that.
  EXPECT_EQ(GenericEffortOptionID(observed, "max"), "");
  // The effort row is the one the capability reads: a row whose current value is not among its
  // values is no effort row, so nothing is chosen from it.
  std::vector<acp::ConfigOption> malformed = observed;
  malformed[0].current = std::string("max");
  EXPECT_EQ(GenericEffortOptionID(malformed, "high"), "");
  // "variant" names an effort row too.
  std::vector<acp::ConfigOption> variant = observed;
  variant[0].id = "variant";
  // With the category cleared, only the id can mark this as an effort row.
  variant[0].category.clear();
  EXPECT_EQ(GenericEffortOptionID(variant, "high"), "variant");
  EXPECT_EQ(ModeOptionID(observed, "plan"), "agent");
  EXPECT_EQ(ModeOptionID(observed, "yolo"), "");
  EXPECT_EQ(ModeOptionID({}, "plan"), "");
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
