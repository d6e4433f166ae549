/*
 * Turns the models and config options a runtime reports into the host's ModelCapability list. The
 * provider string selects one of four rule sets, and ProjectACPModels then puts the runtime's
 * modes on each resulting model. The sets differ on bad input: the Claude, Qwen and generic rules
 * give up the whole list at one bad id, while ReportedEfforts leaves out single models that end up
 * without efforts. The ultracode and context-window steps take an already projected list plus the
 * route; ultracode reads the projected efforts, so it has to come after projection.
 */
#include "sessionhost/provider/catalog_projection.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "acp/config/config_options.h"
#include "acp/supervisor/supervisor.h"
#include "sessionhost/host/models/model_controls.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::provider {

namespace {

using host::ModelCapability;

// Membership decides whether a model without efforts is listed: Generic keeps it, while a provider
// named neither here nor in ProjectACPModelsWithoutModes goes to ReportedEfforts, which drops it.
constexpr std::string_view kGenericHosts[] = {
    "opencode", "kilocode", "openclaw",       "kimi_code", "qoder",  "devin",       "cursor",
    "cline",    "gemini",   "github_copilot", "goose",     "auggie", "mistral_vibe"};

bool IsGeneric(std::string_view provider) {
  for (std::string_view g : kGenericHosts) {
    if (g == provider) return true;
  }
  return false;
}

// Out-of-range reports become 0 rather than being clamped: 2000000000 is kept, 2000000001 and -1
// both give 0.
int64_t ContextWindow(int64_t reported) {
  return reported >= 1 && reported <= 2000000000 ? reported : 0;
}

std::string Label(const acp::Model& m) { return m.display_name.empty() ? m.id : m.display_name; }

// Fills only what the rule sets share; efforts, fast and speeds keep their defaults until the
// caller sets them.
ModelCapability Base(const acp::Model& m) {
  ModelCapability out;
  out.id = m.id;
  out.label = Label(m);
  out.context_window_tokens = ContextWindow(m.context_window_tokens);
  return out;
}

std::vector<ModelCapability> Qwen(const acp::Capability& c) {
  std::vector<ModelCapability> out;
  for (const acp::Model& m : c.models) {
    // One failing id empties the whole catalog, not just its own entry.
    if (!host::ValidQwenModelID(m.id)) return {};
    ModelCapability model = Base(m);
    model.efforts = m.efforts;
    model.default_effort = m.default_effort;
    out.push_back(std::move(model));
  }
  return out;
}

// A Codex speed report is shown only when it is 1 to 3 of "normal", "fast" and "ultrafast", none
// repeated, "normal" among them.
bool CodexSpeedsShown(const std::vector<std::string>& speeds) {
  if (speeds.empty() || speeds.size() > 3) return false;
  std::set<std::string_view> seen;
  for (const std::string& s : speeds) {
    if (s != "normal" && s != "fast" && s != "ultrafast") return false;
    // The insert reports false for a repeat, so "normal", "fast", "fast" is refused.
    if (!seen.insert(s).second) return false;
  }
  return seen.contains("normal");
}

std::vector<ModelCapability> ReportedEfforts(const acp::Capability& c) {
  const bool codex = c.provider == "codex";
  std::vector<std::string> config_efforts;
  std::string config_default;
  bool have_current = false;
  for (const acp::ConfigOption& row : c.config_options) {
    if (row.id != "reasoning_effort" && row.id != "effort") continue;
    // Rows with either id are appended in order, and the last one whose current value is a string
    // sets the default.
    config_efforts.insert(config_efforts.end(), row.values.begin(), row.values.end());
    if (const auto* current = std::get_if<std::string>(&row.current)) {
      config_default = *current;
      have_current = true;
    }
  }
  // Without a string current value the first listed effort becomes the default; a reported empty
  // string counts as a value and stays.
  if (!have_current && !config_efforts.empty()) config_default = config_efforts.front();
  std::vector<ModelCapability> out;
  for (const acp::Model& m : c.models) {
    ModelCapability model = Base(m);
    // Only codex models use their own effort list; for other providers the shared rows apply even
    // when the model reports efforts.
    if (codex && !m.efforts.empty()) {
      model.efforts = m.efforts;
      model.default_effort = m.default_effort;
    } else {
      model.efforts = config_efforts;
      model.default_effort = config_default;
    }
    if (model.efforts.empty()) continue;
    model.fast = codex && m.fast;
    if (codex && CodexSpeedsShown(m.speeds)) model.speeds = m.speeds;
    out.push_back(std::move(model));
  }
  return out;
}

std::vector<ModelCapability> Generic(const acp::Capability& c) {
  const acp::EffortRow effort = acp::EffortCapability(c.config_options);
  std::optional<std::string> current_model;
  const acp::ConfigOption* named = nullptr;
  for (const acp::ConfigOption& row : c.config_options) {
    // The first row with one of these ids wins over the category search below.
    if (row.id == "model" || row.id == "model_id" || row.id == "modelId") {
      named = &row;
      break;
    }
  }
  if (named == nullptr) {
    int count = 0;
    for (const acp::ConfigOption& row : c.config_options) {
      if (row.category == "model" && row.id != "provider") {
        named = &row;
        ++count;
      }
    }
    // The category is trusted only when exactly one row carries it; with two, nothing tells which
    // names the model, so the current model stays unknown.
    if (count != 1) named = nullptr;
  }
  if (named != nullptr) {
    if (const auto* s = std::get_if<std::string>(&named->current)) current_model = *s;
  }
  for (const acp::Model& m : c.models) {
    if (!host::PrintableToken(m.id)) return {};
  }
  std::vector<ModelCapability> out;
  const bool devin = c.provider == "devin";
  for (const acp::Model& m : c.models) {
    ModelCapability model = Base(m);
    // A model whose controls were observed reported its effort list, perhaps an empty one: it
    // keeps it. Only a model that reported none takes the effort row.
    const bool no_efforts = m.efforts.empty() && !m.controls_observed;
    // The effort row describes the current model only. With models a and b, neither reporting
    // efforts, and current b, b gets the row and a stays empty. With no known current model, a
    // sole model takes it.
    const bool takes_row = no_efforts && ((current_model && *current_model == m.id) ||
                                          (!current_model && c.models.size() == 1));
    if (takes_row) {
      model.efforts = effort.values;
      model.default_effort = effort.current;
    } else {
      model.efforts = m.efforts;
      model.default_effort = m.default_effort;
    }
    if (devin) {
      // Unlike the effort row, the config-based speed needs a known current model; a sole model
      // without one keeps its own flag.
      model.fast = (current_model && *current_model == m.id && no_efforts)
                       ? acp::DevinSpeedCapability(c.config_options)
                       : m.fast;
    }
    out.push_back(std::move(model));
  }
  // The runtime's current model leads, so that a turn naming no model runs on the model the
  // runtime reports as its own (its user's configured model), not on the first it lists.
  if (current_model) {
    // Stability keeps the other models in reported order: a, b, c with current c becomes c, a, b.
    // If the current id is not listed, nothing moves.
    std::stable_partition(out.begin(), out.end(),
                          [&](const ModelCapability& m) { return m.id == *current_model; });
  }
  return out;
}

bool SafeClaudeLabel(std::string_view s) {
  // The limit counts bytes, not characters, so non-ASCII labels reach it sooner.
  if (s.empty() || s.size() > 160) return false;
  if (s.find_first_of("/:\\") != std::string_view::npos) return false;
  // The Unicode line and paragraph separators lie outside the control ranges tested below, so they
  // need their own check.
  if (s.find("\u2028") != std::string_view::npos || s.find("\u2029") != std::string_view::npos) {
    return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below, refusing
    // all non-ASCII text.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      const unsigned char n = static_cast<unsigned char>(s[i + 1]);
      // 0xC2 0x85 is refused, while 0xC2 0xA0, a no-break space, passes.
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  // Blank input yields an empty view, which SafeClaudeLabel refuses, so the label falls back to
  // the id.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string ClaudeReportedModelLabel(const acp::Model& model) {
  const std::string_view trimmed = TrimSpace(model.display_name);
  return SafeClaudeLabel(trimmed) ? std::string(trimmed) : model.id;
}

std::vector<ModelCapability> ProjectClaudeACPModels(const std::vector<acp::Model>& models) {
  static const std::set<std::string_view> kPermitted = {
      "default", "none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
  std::vector<ModelCapability> out;
  std::set<std::string> ids;
  for (const acp::Model& m : models) {
    if (m.id.size() > 160 || !Matches(Patterns().model_id, m.id)) return {};
    // "default" is renamed to "claude-default" below, so a reported "claude-default" is refused to
    // keep the resulting ids unique.
    if (m.id == "claude-default" || !ids.insert(m.id).second) return {};
    std::set<std::string> efforts;
    for (const std::string& e : m.efforts) {
      if (!kPermitted.contains(e) || !efforts.insert(e).second) return {};
    }
    // The default must be one of the efforts, or both must be empty: low, high with default high
    // passes; low, high with no default, or no efforts with default high, empties the catalog.
    if (!(m.efforts.empty() && m.default_effort.empty()) && !efforts.contains(m.default_effort)) {
      return {};
    }
    ModelCapability model;
    model.id = m.id == "default" ? "claude-default" : m.id;
    model.label = ClaudeReportedModelLabel(m);
    model.efforts = m.efforts;
    model.default_effort = m.default_effort;
    model.context_window_tokens = ContextWindow(m.context_window_tokens);
    out.push_back(std::move(model));
  }
  return out;
}

std::vector<ModelCapability> ProjectACPModelsWithoutModes(const acp::Capability& c) {
  if (c.provider == "claude") return ProjectClaudeACPModels(c.models);
  if (c.provider == "qwen") return Qwen(c);
  if (IsGeneric(c.provider)) return Generic(c);
  return ReportedEfforts(c);
}

std::vector<ModelCapability> ProjectACPModels(const acp::Capability& c) {
  std::vector<ModelCapability> models = ProjectACPModelsWithoutModes(c);
  const host::ModeRow modes = host::ModeCapability(c.config_options);
  for (ModelCapability& m : models) {
    // Modes belong to the runtime, not to a model, so each entry gets the same list and default,
    // replacing whatever it held.
    m.modes.clear();
    m.mode_options.clear();
    for (const acp::ModeOption& o : modes.options) {
      m.modes.push_back(o.id);
      m.mode_options.push_back(host::ModeOption::From(o));
    }
    m.default_mode = modes.current;
  }
  return models;
}

bool ClaudeUltracodeTransport(const acp::Route& route) {
  // This launch policy is enough by itself; the adapter and runtime versions are not consulted.
  if (route.provider == "claude" && route.identity &&
      route.identity->launch_policy_revision == "claude-dontask-ultracode-workflow-v1") {
    return true;
  }
  const auto& id = route.identity;
  // The second way in needs every field to match exactly, so a route with another adapter or
  // runtime version does not qualify here.
  return route.provider == "claude" && route.launch.provider == "claude" &&
         route.launch.claude_sdk306_controls_proved && id && id->schema_version == 3 &&
         id->host == "claude_code" && id->adapter_family == "claude-agent-acp" &&
         id->adapter_version == "0.70.0" && id->provider_runtime_family == "claude-agent-sdk" &&
         id->provider_runtime_version == "0.3.306" &&
         id->launch_policy_revision == "claude-sdk306-safe-model-controls-v1";
}

std::vector<ModelCapability> ProjectUltracodeSupport(std::vector<ModelCapability> models,
                                                     const acp::Route& route,
                                                     const acp::Capability& c) {
  bool available = false;
  if (ClaudeUltracodeTransport(route) && c.provider == "claude") {
    for (const acp::ConfigOption& row : c.config_options) {
      if (row.id == "ultracode" && row.type == "boolean") {
        // The row must also hold an actual bool; if several rows match, the last one decides.
        available = std::holds_alternative<bool>(row.current);
      }
    }
  }
  for (ModelCapability& m : models) {
    // Reset first, so a value already set on the incoming model cannot survive when ultracode is
    // unavailable.
    m.supports_ultra = false;
    if (!available) continue;
    // Support also depends on the model's efforts: high, xhigh qualifies, high, max does not.
    for (const std::string& e : m.efforts) m.supports_ultra = m.supports_ultra || e == "xhigh";
  }
  return models;
}

std::vector<ModelCapability> ProjectContextWindowSupport(const std::vector<ModelCapability>& models,
                                                         const acp::Route& route) {
  std::vector<ModelCapability> out = models;  // members are values: the copy is deep
  if (!GrokContextWindowRouteQualified(route)) {
    // Only the choices go; context_window_tokens keeps the reported size.
    for (ModelCapability& m : out) m.context_window_options.clear();
  }
  return out;
}

}  // namespace darovidiz::sessionhost::provider
