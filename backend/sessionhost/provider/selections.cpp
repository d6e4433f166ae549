/*
 * Turns a turn request and its resolved route into the ordered list of configuration values to set
 * on the session. ACPBaseSelections checks the request against what its host can take and builds
 * that host's list; ACPSelections calls it first and then settles the mode, which has its own
 * rules for Grok. A setting the host or route cannot carry is refused rather than dropped. The two
 * option id helpers at the top work instead from the options a runtime offers.
 */
#include "sessionhost/provider/selections.h"

#include <algorithm>

#include "acp/artifacts/grok_releases.h"
#include "sessionhost/host/models/model_controls.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/catalog_projection.h"
#include "sessionhost/provider/failures.h"
#include "sessionhost/provider/grok_resolver.h"

namespace darovidiz::sessionhost::provider {

namespace {

bool Offers(const acp::ConfigOption& o, const std::string& value) {
  return std::find(o.values.begin(), o.values.end(), value) != o.values.end();
}

constexpr int64_t kMaxContextWindowTokens = 2000000000;

// Whether the transport is the session-rules transport of a row of the reviewed release table.
bool GrokSessionRulesTransport(std::string_view transport) {
  // An empty transport must not match a release row whose own transport is empty.
  if (transport.empty()) return false;
  const auto releases = acp::GrokReleases();
  return std::any_of(releases.begin(), releases.end(),
                     [&](const acp::GrokRelease& g) { return g.rules_transport == transport; });
}

}  // namespace

// Gives an empty string both when there is no effort option and when the option does not offer
// this effort, so a returned id can take the value.
std::string GenericEffortOptionID(const std::vector<acp::ConfigOption>& options,
                                  const std::string& effort) {
  const acp::EffortRow row = acp::EffortCapability(options);
  if (row.id.empty() || std::find(row.values.begin(), row.values.end(), effort) == row.values.end())
    return "";
  return row.id;
}

std::string ModeOptionID(const std::vector<acp::ConfigOption>& options, const std::string& mode) {
  for (const acp::ConfigOption& o : options) {
    // An option that is a mode but lacks the wanted value is passed over, and the search goes on
    // to the next one.
    if ((o.id == "mode" || o.category == "mode") && Offers(o, mode)) return o.id;
  }
  return "";
}

Result<std::vector<acp::ConfigValue>> ACPBaseSelections(const host::ProviderRequest& r,
                                                        const ACPRouteConfig& config) {
  const std::string& h = r.host_id;
  if (!r.speed.empty()) {
    if (r.speed != "normal" && r.speed != "fast" && r.speed != "ultrafast")
      return errors::Fail(kErrInvalidRequest);
    // The old flag may not contradict the named speed: fast with "normal" is refused. The reverse,
    // speed "fast" without the flag, is accepted.
    if (r.fast && r.speed != "fast") return errors::Fail(kErrInvalidRequest);
    if (h != "codex") return errors::Fail(kErrInvalidRequest);
  }
  if (r.context_window_tokens && h != "grok_build") return errors::Fail(kErrInvalidRequest);
  // Leaves before the host branches, so the speed and context window checks above still apply to
  // an explicit Claude model but nothing below does.
  if (r.claude_explicit_model) return ClaudeExplicitConfigSelections(r, config);
  if (r.fast && h != "codex" && h != "devin") return errors::Fail(kErrInvalidRequest);
  std::vector<acp::ConfigValue> out;
  if (h == "codex") {
    out.push_back({"model", r.model});
    out.push_back({"reasoning_effort", r.effort});
    // Exactly one of the two options is sent, and a named speed takes the place of the on/off
    // flag.
    if (!r.speed.empty()) {
      out.push_back({"speed-mode", r.speed});
    } else {
      out.push_back({"fast-mode", std::string(r.fast ? "on" : "off")});
    }
    if (!r.mode.empty()) out.push_back({"mode", r.mode});
    return out;
  }
  if (h == "qwen_code") {
    if (!acp::QwenConfigControlsQualified(config.route) || r.fast || r.claude_ultracode ||
        !host::ValidQwenModelID(r.model)) {
      return errors::Fail(kErrInvalidRequest);
    }
    out.push_back({"_vantorel_native_model", r.model});
    if (!r.effort.empty()) {
      if (!Matches(Patterns().identifier, r.effort)) return errors::Fail(kErrInvalidRequest);
      out.push_back({"_vantorel_native_effort", r.effort});
    }
    return out;
  }
  if (h == "grok_build") {
    // The model and effort were fixed when the route was resolved, so a different choice needs
    // another route and is reported as a mismatch, not as an invalid request.
    if (r.model != config.immutable_model || r.effort != config.immutable_effort) {
      return errors::Fail(MakeProviderFailure(
          errors::Error("Grok model or effort changed across an immutable route"), false,
          "acp_route_mismatch", ""));
    }
    // Only a route that launches with the session rules of a reviewed release takes session
    // configuration; on any other the runtime keeps its own model and effort.
    if (!GrokSessionRulesTransport(config.route.launch.framework_prompt_transport)) {
      // The window could not be sent on such a route, so asking for one is refused instead of
      // being silently ignored.
      if (r.context_window_tokens) return errors::Fail(kErrInvalidRequest);
      return out;
    }
    out.push_back({"model", r.model});
    if (r.context_window_tokens) {
      const int64_t tokens = *r.context_window_tokens;
      // Accepts 1 to 2000000000 tokens, both ends included, and only on a qualified route.
      if (!GrokContextWindowRouteQualified(config.route) || tokens < 1 ||
          tokens > kMaxContextWindowTokens) {
        return errors::Fail(kErrInvalidRequest);
      }
      out.push_back(
          {"grok-context-window", acp::GrokContextWindowSelection{r.model, r.effort, tokens}});
    }
    out.push_back({"reasoning_effort", r.effort});
    return out;
  }
  if (h == "claude_code") {
    // The default mode; ACPSelections replaces it when the request names one.
    out.push_back({"mode", std::string("dontAsk")});
    if (config.supports_ultracode) {
      // Ultracode is first switched off and, if requested, switched on as the last entry. With
      // support, "claude-default", "xhigh" and ultracode, the list is mode dontAsk, ultracode
      // false, model default, effort xhigh, ultracode true.
      out.push_back({"ultracode", false});
    } else if (r.claude_ultracode) {
      return errors::Fail(kErrInvalidRequest);
    }
    out.push_back({"model", r.model == "claude-default" ? std::string("default") : r.model});
    if (!r.effort.empty()) {
      out.push_back({"effort", r.effort == "none" ? std::string("default") : r.effort});
    }
    if (r.claude_ultracode) {
      if (r.effort != "xhigh") return errors::Fail(kErrInvalidRequest);
      out.push_back({"ultracode", true});
    }
    return out;
  }
  if (SupportedHost(h)) {
    // These hosts have no fixed option names, so the ids come from the route. The model id is
    // required; those for effort and mode only when the request sets them.
    if (config.model_option_id.empty() || (!r.effort.empty() && config.effort_option_id.empty()) ||
        (!r.mode.empty() && config.mode_option_id.empty())) {
      return errors::Fail(kErrInvalidRequest);
    }
    out.push_back({config.model_option_id, r.model});
    if (!r.effort.empty()) out.push_back({config.effort_option_id, r.effort});
    if (!r.mode.empty()) out.push_back({config.mode_option_id, r.mode});
    if (h == "devin") out.push_back({"_vantorel_devin_speed", r.fast});
    return out;
  }
  return errors::Fail(kErrNotFound);
}

Result<std::vector<acp::ConfigValue>> ACPSelections(const host::ProviderRequest& r,
                                                    const ACPRouteConfig& config) {
  std::vector<acp::ConfigValue> base = DZ_TRY(ACPBaseSelections(r, config));
  if (r.host_id == "grok_build") {
    const std::vector<host::ModeOption> modes = provider::GrokPromptModes(config.route);
    // With no modes and none requested the list stays as it is. A requested mode on a route
    // without modes falls through to the failure below.
    if (modes.empty() && r.mode.empty()) return base;
    // A route that has modes always gets one set, so "default" must itself be on offer when the
    // request names none.
    const std::string wanted = r.mode.empty() ? "default" : r.mode;
    if (std::none_of(modes.begin(), modes.end(),
                     [&](const host::ModeOption& m) { return m.id == wanted; })) {
      return errors::Fail(
          MakeProviderFailure(kErrInvalidRequest, false, "grok_mode_unavailable", ""));
    }
    base.push_back({"grok-prompt-mode", wanted});
    return base;
  }
  if (r.mode.empty()) return base;
  std::string id = config.mode_option_id;
  if (id.empty()) {
    // Only these two hosts may fall back to the plain "mode" id; for any other, a mode without an
    // option id is refused.
    if (r.host_id != "codex" && r.host_id != "claude_code") return errors::Fail(kErrInvalidRequest);
    id = "mode";
  }
  std::vector<acp::ConfigValue> out;
  for (acp::ConfigValue& v : base) {
    // Drops every mode entry the base list holds, so one mode remains and comes last. For Claude
    // Code with "plan" and no option id, dontAsk goes and mode "plan" is appended.
    if (v.id == "mode" || v.id == id || v.id == "acp-session-mode") continue;
    out.push_back(std::move(v));
  }
  out.push_back({id, r.mode});
  return out;
}

}  // namespace darovidiz::sessionhost::provider
