/*
 * Turns the config options and session modes of a JSON reply into ConfigOption rows, and derives
 * models and effort levels from such rows. ParseConfigOptions takes the whole reply, hands
 * configOptions to ParseConfigMap and modes to ModeRow, and puts the mode row last. Parsing is
 * strict: one bad row or choice fails the whole list. The functions that read finished rows report
 * no error and give nullptr or an empty result when the rows are missing or unclear.
 * RouteModelContexts works separately, on finished models.
 */
#include "acp/connection/config_options.h"

#include <algorithm>
#include <functional>
#include <set>

#include "acp/connection/launch.h"
#include "acp/connection/patterns.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

// The first error stands for a bad row, choice or mode, also when it surfaces through
// ParseConfigOptions; the second for a reply that is not one JSON object.
const Err kErrMalformedRows("acp: malformed config options");
const Err kErrMalformedAck("acp: malformed config acknowledgement");

// Gives nullptr both for a missing key and for a value that is not an object, so callers can look
// into unchecked JSON and test the result once.
const Value* Find(const Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}

// An optional text member: absent or null gives "", a string of at most 4096 bytes itself;
// anything else fails.
std::optional<std::string> OptionalText(const Value& v, std::string_view key) {
  const Value* m = Find(v, key);
  if (m == nullptr || m->IsNull()) return std::string();
  if (!m->IsString() || m->AsString().size() > kMaxConfigTextBytes) return std::nullopt;
  return std::string(m->AsString());
}

// A configuration value or a model id, which may end in a context-window suffix ("[1m]").
bool ValidValueID(std::string_view s) {
  return Matches(Patterns().model_or_config_value, s) ||
         (s.size() <= 256 && Matches(Patterns().model_id_with_context, s));
}

// Appends the choices of a flat list of {value, name, description}.
bool AddChoices(const Value& list, ConfigOption& row) {
  // Values and choices grow in step. A failure midway leaves the earlier entries in row, so the
  // caller has to discard the row on false, as ParseRow does.
  if (!list.IsArray()) return false;
  for (const Value& item : list.AsArray()) {
    const Value* value = Find(item, "value");
    if (value == nullptr || !value->IsString() || !ValidValueID(value->AsString())) return false;
    std::optional<std::string> name = OptionalText(item, "name");
    std::optional<std::string> description = OptionalText(item, "description");
    if (!name || !description) return false;
    std::string id(value->AsString());
    row.values.push_back(id);
    // A choice without a name, or with an empty one, is labelled with its id.
    row.choices.push_back({id, name->empty() ? id : *name, *description});
  }
  return true;
}

Result<ConfigOption> ParseRow(const Value& v) {
  if (!v.IsObject()) return errors::Fail(kErrMalformedRows);
  ConfigOption row;
  const Value* id = Find(v, "id");
  const Value* type = Find(v, "type");
  if (id == nullptr || !id->IsString() || !ValidIdentifier(id->AsString()) || type == nullptr ||
      !type->IsString()) {
    return errors::Fail(kErrMalformedRows);
  }
  row.id = std::string(id->AsString());
  row.type = std::string(type->AsString());
  row.transport = "session/set_config_option";
  // Unlike id and type, the category is optional: a missing one or one that is not a string leaves
  // it empty and does not fail the row.
  if (const Value* c = Find(v, "category"); c != nullptr && c->IsString()) {
    row.category = std::string(c->AsString());
  }
  const Value* current = Find(v, "currentValue");
  if (row.type == "boolean") {
    if (current == nullptr || !current->IsBool()) return errors::Fail(kErrMalformedRows);
    row.current = current->AsBool();
    return row;
  }
  if (row.type != "select" || current == nullptr || !current->IsString()) {
    return errors::Fail(kErrMalformedRows);
  }
  row.current = std::string(current->AsString());
  const Value* options = Find(v, "options");
  if (options == nullptr || !options->IsArray()) return errors::Fail(kErrMalformedRows);
  // Flat values, or groups of them.
  for (const Value& item : options->AsArray()) {
    // A group needs both members. An item with options but no group counts as a flat choice and
    // must then have a value of its own.
    const Value* group = Find(item, "options");
    const bool grouped = group != nullptr && Find(item, "group") != nullptr;
    // A flat item is wrapped in a one-element array so that both forms pass through AddChoices.
    // The row keeps no trace of the groups; their values are joined in order.
    if (!(grouped ? AddChoices(*group, row) : AddChoices(Value(canonical::Array{item}), row))) {
      return errors::Fail(kErrMalformedRows);
    }
  }
  // Values are compared across groups: a and b in one group and a in another make three values but
  // a set of two, so the row fails. The current value must be one of those offered.
  const std::set<std::string, std::less<>> unique(row.values.begin(), row.values.end());
  if (row.values.empty() || row.values.size() > kMaxConfigValues ||
      unique.size() != row.values.size() || !unique.contains(current->AsString())) {
    return errors::Fail(kErrMalformedRows);
  }
  return row;
}

// The session-mode row of a result's "modes", or nullopt when there is none.
Result<std::optional<ConfigOption>> ModeRow(const Value& modes) {
  // Only null means that there are no modes. Any other value that is not an object has no
  // currentModeId and fails as malformed.
  if (modes.IsNull()) return std::optional<ConfigOption>();
  const Value* current = Find(modes, "currentModeId");
  const Value* available = Find(modes, "availableModes");
  if (current == nullptr || !current->IsString() || available == nullptr || !available->IsArray()) {
    return errors::Fail(kErrMalformedRows);
  }
  ConfigOption row;
  // The row takes the shape of a select option, so modes can be handled like other rows; its
  // transport records that it is set through session/set_mode instead of
  // session/set_config_option.
  row.id = std::string(kSessionModeRowID);
  row.type = "select";
  row.category = "mode";
  row.transport = "session/set_mode";
  row.current = std::string(current->AsString());
  for (const Value& m : available->AsArray()) {
    const Value* id = Find(m, "id");
    std::optional<std::string> name = OptionalText(m, "name");
    std::optional<std::string> description = OptionalText(m, "description");
    if (id == nullptr || !id->IsString() || !ValidValueID(id->AsString()) || !name ||
        !description) {
      return errors::Fail(kErrMalformedRows);
    }
    std::string value(id->AsString());
    row.values.push_back(value);
    row.choices.push_back({value, name->empty() ? value : *name, *description});
  }
  const std::set<std::string, std::less<>> unique(row.values.begin(), row.values.end());
  // The same rule as for a select row: at least one mode, no repeats, and the current mode among
  // them.
  if (row.values.empty() || row.values.size() > kMaxConfigValues ||
      unique.size() != row.values.size() || !unique.contains(current->AsString())) {
    return errors::Fail(kErrMalformedRows);
  }
  return std::optional<ConfigOption>(std::move(row));
}

}  // namespace

Result<std::vector<ConfigOption>> ParseConfigMap(const Value& config_options) {
  // Checked before any row is parsed. The mode row that ParseConfigOptions adds later does not
  // count towards this limit.
  if (!config_options.IsArray() || config_options.AsArray().size() > kMaxConfigRows) {
    return errors::Fail(kErrMalformedRows);
  }
  std::vector<ConfigOption> rows;
  for (const Value& v : config_options.AsArray()) {
    ConfigOption row = DZ_TRY(ParseRow(v));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<ConfigOption>> ParseConfigOptions(std::string_view raw) {
  const size_t end = jsonrpc::FirstValueEnd(raw);
  canonical::LenientOptions exact;
  exact.numbers_as_float = false;
  Result<Value> decoded = canonical::DecodeLenient(raw, exact);
  // Only blank text may follow the first value, so {} followed by another {} is refused instead of
  // being read as its first object.
  if (!decoded || !decoded->IsObject() ||
      (end != std::string_view::npos && !jsonrpc::Blank(raw.substr(end)))) {
    return errors::Fail(kErrMalformedAck);
  }
  std::vector<ConfigOption> rows;
  // An absent or null configOptions gives no rows and no error, and so does modes below; the reply
  // {} therefore yields an empty list.
  if (const Value* c = Find(*decoded, "configOptions"); c != nullptr && !c->IsNull()) {
    std::vector<ConfigOption> parsed = DZ_TRY(ParseConfigMap(*c));
    rows = std::move(parsed);
  }
  if (const Value* m = Find(*decoded, "modes"); m != nullptr) {
    std::optional<ConfigOption> mode = DZ_TRY(ModeRow(*m));
    if (mode) rows.push_back(std::move(*mode));
  }
  return rows;
}

// A known id wins over the category, and the first such row is taken. Otherwise a row of category
// model counts only if it is the sole one besides provider; two are ambiguous and give nullptr.
// The result points into rows and is valid only as long as that vector is unchanged.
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

// The first row that matches by id or category decides. If it fails a check the result is empty
// and later rows are not tried; ModelsFromConfig recognises this by the empty id.
EffortRow EffortCapability(const std::vector<ConfigOption>& rows) {
  static const std::set<std::string_view> kIDs = {"effort", "reasoning_effort", "variant",
                                                  "thought_level"};
  for (const ConfigOption& r : rows) {
    if (!kIDs.contains(r.id) && r.category != "effort" && r.category != "thought_level") continue;
    const std::string* current = std::get_if<std::string>(&r.current);
    const std::set<std::string> unique(r.values.begin(), r.values.end());
    // The null test on current must precede its use, since a boolean row holds no string. The
    // dereference in the return is covered by the same test through ok.
    bool ok = Matches(Patterns().model_or_config_value, r.id) && r.type == "select" &&
              !r.values.empty() && r.values.size() <= 16 && unique.size() == r.values.size() &&
              current != nullptr && unique.contains(*current);
    for (const std::string& v : r.values) {
      // The comparison rules out the space and the control characters below it, so a value such as
      // "x high" fails. One bad value drops the whole row, not just itself.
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
      // AddChoices fills only id, label and description, so for rows parsed here the context
      // fields carry the defaults of ModeOption.
      m.context_window_tokens = c.context_window_tokens;
      m.resolved_model_id = c.resolved_model_id;
      m.context_metadata_invalid = c.context_metadata_invalid;
      break;
    }
    // The effort levels go to the current model alone. With values a and b and current a, b is
    // listed without efforts, as the rows do not say which levels it has.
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
    // The shortest suffix, such as [1m], takes four characters from the bracket on; x[m] is
    // skipped here. Only a lower-case m counts.
    if (open == std::string::npos || !m.id.ends_with("m]") || m.id.size() < open + 4) continue;
    // For x[2m] the bracket is at 1 and the size is 5, so one character is taken from offset 2:
    // the digit 2, which gives a window of 2,000,000.
    const std::string digits = m.id.substr(open + 1, m.id.size() - open - 3);
    // At most four digits keep std::stoll from throwing and the product within 9,999,000,000,
    // which needs the 64-bit type.
    if (digits.empty() || digits.size() > 4 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const int64_t window = std::stoll(digits) * 1'000'000;
    // A window already set that contradicts the id leaves neither figure standing: x[2m] with
    // 1,000,000 ends up with 0 and the invalid mark. A model marked invalid earlier does not get
    // its window from the suffix.
    if (m.context_window_tokens != 0 && m.context_window_tokens != window) {
      m.context_window_tokens = 0;
      m.context_metadata_invalid = true;
    } else if (!m.context_metadata_invalid) {
      m.context_window_tokens = window;
    }
  }
  return models;
}

}  // namespace darovidiz::acp
