#include "acp/connection/config_options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <set>

#include "acp/connection/grok_models.h"
#include "acp/connection/launch.h"
#include "acp/connection/patterns.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

const Err kErrMalformedAck("acp: malformed config acknowledgement");

// The host's own selector ids: a runtime row may not carry one.
constexpr std::array<std::string_view, 6> kReservedRowIDs = {
    "_vantorel_native_model",   "_vantorel_native_effort",         "_vantorel_devin_speed",
    "acp-gemini-session-model", "_vantorel_claude_explicit_model", "grok-context-window"};

const Value* Find(const Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}

// A member read as text: empty when absent or not a string.
std::string TextOf(const Value& v, std::string_view key) {
  const Value* m = Find(v, key);
  return m != nullptr && m->IsString() ? std::string(m->AsString()) : std::string();
}

// Whether the member is a non-empty string; out is set to it.
bool NonEmpty(const Value& v, std::string_view key, std::string_view& out) {
  const Value* m = Find(v, key);
  if (m == nullptr || !m->IsString() || m->AsString().empty()) return false;
  out = m->AsString();
  return true;
}

// The choices of one flat list; seen holds the values of the whole row.
Status FlatChoices(const Value& list, ConfigOption& row, std::set<std::string, std::less<>>& seen) {
  for (const Value& item : list.AsArray()) {
    if (!item.IsObject()) return errors::Fail("acp: malformed config choice");
    if (Find(item, "group") != nullptr) return errors::Fail("acp: nested config choice group");
    std::string_view value;
    if (!NonEmpty(item, "value", value) || seen.contains(value)) {
      return errors::Fail("acp: malformed or duplicate config choice");
    }
    seen.emplace(value);
    row.values.emplace_back(value);
    ModeOption choice{std::string(value), TextOf(item, "name"), TextOf(item, "description")};
    // A context capacity the choice reports; a malformed or conflicting one marks it.
    if (errors::Result<int64_t> window = ReportedModelContext({&item})) {
      choice.context_window_tokens = *window;
    } else {
      choice.context_metadata_invalid = true;
    }
    row.choices.push_back(std::move(choice));
  }
  return {};
}

// The "options" list of a row, grouped (its first element an object with "group") or flat.
Status ParseConfigChoices(const Value& list, ConfigOption& row) {
  std::set<std::string, std::less<>> seen;
  const canonical::ArrayView items = list.AsArray();
  const bool grouped = !items.empty() && Find(items.front(), "group") != nullptr;
  if (!grouped) return FlatChoices(list, row, seen);
  std::set<std::string, std::less<>> groups;
  for (const Value& g : items) {
    if (!g.IsObject()) return errors::Fail("acp: malformed config choice group");
    std::string_view id, name;
    const Value* options = Find(g, "options");
    if (!NonEmpty(g, "group", id) || groups.contains(id) || !NonEmpty(g, "name", name) ||
        options == nullptr || !options->IsArray() || Find(g, "value") != nullptr) {
      return errors::Fail("acp: malformed or mixed config choice group");
    }
    groups.emplace(id);
    DZ_TRY(FlatChoices(*options, row, seen));
  }
  return {};
}

Result<ConfigOption> ParseRow(const Value& v, std::set<std::string, std::less<>>& seen) {
  if (!v.IsObject()) return errors::Fail("acp: malformed config option row");
  std::string_view id, name;
  if (!NonEmpty(v, "id", id) || !NonEmpty(v, "name", name) || seen.contains(id)) {
    return errors::Fail("acp: malformed config option");
  }
  seen.emplace(id);
  if (std::find(kReservedRowIDs.begin(), kReservedRowIDs.end(), id) != kReservedRowIDs.end()) {
    return errors::Fail("acp: reserved Host configuration identifier");
  }
  ConfigOption row;
  row.id = std::string(id);
  row.type = TextOf(v, "type");
  row.category = TextOf(v, "category");
  row.transport = "session/set_config_option";
  const Value* current = Find(v, "currentValue");
  if (current == nullptr || current->IsNull()) current = Find(v, "current_value");
  // The selections this host makes are strings and booleans; a row whose current value is
  // neither (absent, null, a number, an object) cannot acknowledge one.
  if (current != nullptr && current->IsString()) {
    row.current = std::string(current->AsString());
  } else if (current != nullptr && current->IsBool()) {
    row.current = current->AsBool();
  } else {
    return errors::Fail("acp: malformed config option");
  }
  if (const Value* options = Find(v, "options"); options != nullptr && options->IsArray()) {
    if (options->AsArray().size() > kMaxConfigValues) {
      return errors::Fail("acp: malformed config option");
    }
    DZ_TRY(ParseConfigChoices(*options, row));
  }
  return row;
}

}  // namespace

Result<std::vector<ConfigOption>> ParseConfigMap(const Value& config_options) {
  if (!config_options.IsArray()) return std::vector<ConfigOption>{};
  if (config_options.AsArray().size() > kMaxConfigRows) {
    return errors::Fail("acp: malformed config option row");
  }
  std::vector<ConfigOption> rows;
  std::set<std::string, std::less<>> seen;
  for (const Value& v : config_options.AsArray()) {
    ConfigOption row = DZ_TRY(ParseRow(v, seen));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<ConfigOption>> AppendSessionModes(std::vector<ConfigOption> rows,
                                                     const Value* modes) {
  for (const ConfigOption& r : rows) {
    if (r.id == kSessionModeRowID) return errors::Fail("acp: reserved mode selector collision");
    // The runtime reports its modes as a row of its own: no second one.
    if (r.id == "mode" || r.category == "mode") return rows;
  }
  if (modes == nullptr || modes->IsNull()) return rows;
  if (!modes->IsObject()) return errors::Fail("acp: malformed session modes");
  const Value* available = Find(*modes, "availableModes");
  if (available == nullptr || !available->IsArray() || available->AsArray().empty() ||
      available->AsArray().size() > 16) {
    return errors::Fail("acp: invalid session mode catalog");
  }
  ConfigOption row;
  row.id = std::string(kSessionModeRowID);
  row.type = "select";
  row.category = "mode";
  row.transport = "session/set_mode";
  for (const Value& m : available->AsArray()) {
    if (!m.IsObject()) return errors::Fail("acp: malformed session mode");
    std::string id = TextOf(m, "id");
    row.values.push_back(id);
    row.choices.push_back({id, TextOf(m, "name"), TextOf(m, "description")});
  }
  const Value* current = Find(*modes, "currentModeId");
  if (current == nullptr || !current->IsString()) return errors::Fail("acp: unproved session mode");
  row.current = std::string(current->AsString());
  if (ModeCapability({row}).id.empty()) return errors::Fail("acp: unproved session mode");
  rows.push_back(std::move(row));
  return rows;
}

Result<std::vector<ConfigOption>> ParseConfigOptions(std::string_view raw) {
  const size_t end = jsonrpc::FirstValueEnd(raw);
  canonical::LenientOptions exact;
  exact.numbers_as_float = false;
  Result<Value> decoded = canonical::DecodeLenient(raw, exact);
  if (!decoded || !(decoded->IsObject() || decoded->IsNull()) ||
      (end != std::string_view::npos && !jsonrpc::Blank(raw.substr(end)))) {
    return errors::Fail(kErrMalformedAck);
  }
  if (decoded->IsNull()) return std::vector<ConfigOption>{};
  const Value* c = Find(*decoded, "configOptions");
  std::vector<ConfigOption> rows =
      c != nullptr ? DZ_TRY(ParseConfigMap(*c)) : std::vector<ConfigOption>{};
  return AppendSessionModes(std::move(rows), Find(*decoded, "modes"));
}

ModeSelector ModeCapability(const std::vector<ConfigOption>& rows) {
  for (const ConfigOption& row : rows) {
    if (row.type != "select" || (row.id != "mode" && row.category != "mode")) continue;
    if (row.values.empty() || row.values.size() > 16) continue;
    // The first such row decides alone.
    const auto* current = std::get_if<std::string>(&row.current);
    if (current == nullptr) return {};
    std::set<std::string> seen;
    ModeSelector out{row.id, {}, *current};
    for (const std::string& v : row.values) {
      if (!Matches(Patterns().model_or_config_value, v) || !seen.insert(v).second) return {};
      ModeOption mode{v, v, ""};
      for (const ModeOption& choice : row.choices) {
        if (choice.id == v) {
          mode = choice;
          if (mode.label.empty()) mode.label = v;
          break;
        }
      }
      if (mode.label.size() > 160 || mode.description.size() > 2048 ||
          mode.label.find('\0') != std::string::npos ||
          mode.description.find('\0') != std::string::npos) {
        return {};
      }
      out.options.push_back(std::move(mode));
    }
    if (!seen.contains(*current)) return {};
    return out;
  }
  return {};
}

const ConfigOption* ModelRow(const std::vector<ConfigOption>& rows) {
  for (const ConfigOption& r : rows) {
    if (r.id == "model" || r.id == "model_id" || r.id == "modelId") return &r;
  }
  const ConfigOption* found = nullptr;
  for (const ConfigOption& r : rows) {
    if (r.category != "model" || r.id == "provider") continue;
    if (found != nullptr) return nullptr;
    found = &r;
  }
  return found;
}

EffortRow EffortCapability(const std::vector<ConfigOption>& rows) {
  static const std::set<std::string_view> kIDs = {"effort", "reasoning_effort", "variant",
                                                  "thought_level"};
  for (const ConfigOption& r : rows) {
    if (!kIDs.contains(r.id) && r.category != "effort" && r.category != "thought_level") continue;
    const std::string* current = std::get_if<std::string>(&r.current);
    const std::set<std::string> unique(r.values.begin(), r.values.end());
    bool ok = Matches(Patterns().model_or_config_value, r.id) && r.type == "select" &&
              !r.values.empty() && r.values.size() <= 16 && unique.size() == r.values.size() &&
              current != nullptr && unique.contains(*current);
    for (const std::string& v : r.values) {
      ok = ok && !v.empty() && v.size() <= 160 &&
           std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c != 0x7f; });
    }
    if (ok) return {r.id, r.values, *current};
    return {};
  }
  return {};
}

std::vector<Model> ModelsFromConfig(const std::vector<ConfigOption>& rows) {
  std::vector<Model> models;
  const ConfigOption* model_row = ModelRow(rows);
  if (model_row == nullptr || model_row->type != "select") return models;
  const std::string* current = std::get_if<std::string>(&model_row->current);
  const EffortRow effort = EffortCapability(rows);
  for (const std::string& value : model_row->values) {
    Model m;
    m.id = value;
    m.display_name = value;
    for (const ModeOption& c : model_row->choices) {
      if (c.id != value) continue;
      if (!c.label.empty()) m.display_name = c.label;
      m.description = c.description;
      m.context_window_tokens = c.context_window_tokens;
      m.resolved_model_id = c.resolved_model_id;
      m.context_metadata_invalid = c.context_metadata_invalid;
      break;
    }
    if (current != nullptr && *current == value && !effort.id.empty()) {
      m.efforts = effort.values;
      m.default_effort = effort.current;
    }
    models.push_back(std::move(m));
  }
  return models;
}

std::vector<Model> RouteModelContexts(std::string_view provider, std::vector<Model> models) {
  if (provider != "devin") return models;
  for (Model& m : models) {
    const size_t open = m.id.rfind('[');
    if (open == std::string::npos || !m.id.ends_with("m]") || m.id.size() < open + 4) continue;
    const std::string digits = m.id.substr(open + 1, m.id.size() - open - 3);
    if (digits.empty() || digits.size() > 4 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const int64_t window = std::stoll(digits) * 1'000'000;
    if (m.context_window_tokens != 0 && m.context_window_tokens != window) {
      m.context_window_tokens = 0;
      m.context_metadata_invalid = true;
    } else if (!m.context_metadata_invalid) {
      m.context_window_tokens = window;
    }
  }
  return models;
}

bool ValidQwenModelID(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  if (id.size() >= 11 && id.starts_with("qwen-route:")) {
    return Matches(Patterns().qwen_route, id);
  }
  return Matches(Patterns().qwen_model, id);
}

std::string QwenModelText(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  if (text.size() > 512) return "";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return "";
    // U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return "";
    }
  }
  return std::string(text);
}

Result<Value> DecodeModelCatalog(std::string_view raw) {
  const size_t end = jsonrpc::FirstValueEnd(raw);
  if (end != std::string_view::npos && !jsonrpc::Blank(raw.substr(end))) {
    return errors::Fail("acp: trailing model catalog data");
  }
  canonical::LenientOptions exact;
  exact.numbers_as_float = false;
  return canonical::DecodeLenient(raw, exact);
}

Result<std::vector<Model>> QwenSessionModels(std::string_view raw,
                                             const std::vector<ConfigOption>& rows) {
  const Value decoded = DZ_TRY(DecodeModelCatalog(raw));
  const Value* state = Find(decoded, "models");
  static const Value kEmpty{canonical::Object{}};
  if (state == nullptr || !state->IsObject()) state = &kEmpty;
  const Value* camel = Find(*state, "currentModelId");
  const Value* snake = Find(*state, "current_model_id");
  std::string current;
  if (camel != nullptr && camel->IsString() && !camel->AsString().empty()) {
    current = std::string(camel->AsString());
  } else if (snake != nullptr && snake->IsString()) {
    current = std::string(snake->AsString());
  }
  if (!ValidQwenModelID(current)) {
    return errors::Fail("acp: Qwen session did not prove a current model");
  }
  if (snake != nullptr && snake->IsString() && !snake->AsString().empty() &&
      snake->AsString() != current) {
    return errors::Fail("acp: Qwen current model observations disagree");
  }
  std::vector<Model> models(1);
  models[0].id = current;
  models[0].display_name = current;
  if (const ConfigOption* row = ModelRow(rows)) {
    const std::string* row_current = std::get_if<std::string>(&row->current);
    if (row->id != "model" || row->type != "select" || row_current == nullptr ||
        *row_current != current || row->values.empty() || row->values.size() > 128) {
      return errors::Fail("acp: Qwen model selector is unavailable or inconsistent");
    }
    models.clear();
    std::set<std::string> seen;
    for (const std::string& value : row->values) {
      if (!ValidQwenModelID(value) || !seen.insert(value).second) {
        return errors::Fail("acp: Qwen selectable model catalog is malformed");
      }
      Model m;
      m.id = value;
      m.display_name = value;
      for (const ModeOption& c : row->choices) {
        if (c.id != value) continue;
        m.context_window_tokens = c.context_window_tokens;
        m.resolved_model_id = c.resolved_model_id;
        m.context_metadata_invalid = c.context_metadata_invalid;
        if (std::string label = QwenModelText(c.label); !label.empty()) m.display_name = label;
        m.description = QwenModelText(c.description);
        break;
      }
      models.push_back(std::move(m));
    }
    if (!seen.contains(current)) {
      return errors::Fail("acp: Qwen current model is absent from the live selectable catalog");
    }
  }
  const Value* available = Find(*state, "availableModels");
  const bool listed = available != nullptr && available->IsArray();
  if (listed && available->AsArray().size() > 128) {
    return errors::Fail("acp: Qwen model metadata exceeds its catalog bound");
  }
  const EffortRow effort = EffortCapability(rows);
  for (Model& m : models) {
    bool matched = false;
    for (const Value& entry : listed ? available->AsArray() : canonical::ArrayView{}) {
      if (TextOf(entry, "modelId") != m.id) continue;
      if (matched) return errors::Fail("acp: Qwen model metadata is ambiguous");
      matched = true;
      if (m.display_name == m.id) {
        if (std::string name = QwenModelText(TextOf(entry, "name")); !name.empty()) {
          m.display_name = name;
        }
      }
      if (m.description.empty()) m.description = QwenModelText(TextOf(entry, "description"));
      errors::Result<int64_t> window = ReportedModelContext({&entry});
      const bool invalid = !window;
      const int64_t tokens = window ? *window : 0;
      if (!m.context_metadata_invalid && !invalid &&
          (m.context_window_tokens == 0 || tokens == 0 || m.context_window_tokens == tokens)) {
        if (tokens != 0) m.context_window_tokens = tokens;
      } else {
        m.context_window_tokens = 0;
        m.context_metadata_invalid = true;
      }
    }
    if (m.id == current && !effort.id.empty()) {
      m.efforts = effort.values;
      m.default_effort = effort.current;
    }
  }
  std::stable_partition(models.begin(), models.end(),
                        [&](const Model& m) { return m.id == current; });
  return models;
}

}  // namespace darovidiz::acp
