// The selectors read from an agent's configuration rows: the mode, the model, the effort, the
// Qwen Code model catalog and the Devin and Codex speeds.
#include "acp/config/config_options.h"
#include "acp/config/config_values.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "acp/config/model_context.h"
#include "acp/config/patterns.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;
using config_detail::Find;
using config_detail::TextOf;

}  // namespace

// A row of another type, or with 0 or more than 16 values, is passed over and a later row may
// still serve. Once a row gets past these checks, a defect in it ends the search with an empty
// selector, so a later mode row never stands in for a malformed first one.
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
      // insert().second is false for a value already seen, so the values "ask", "ask" refuse the
      // whole row rather than yield one option.
      if (!Matches(Patterns().model_or_config_value, v) || !seen.insert(v).second) return {};
      // The value serves as both id and label until a choice with the same id supplies better
      // text. A choice with an empty label still gives its description.
      ModeOption mode{v, v, ""};
      for (const ModeOption& choice : row.choices) {
        if (choice.id == v) {
          mode = choice;
          if (mode.label.empty()) mode.label = v;
          break;
        }
      }
      // The sizes are bytes, not characters. One oversized text or embedded NUL refuses the
      // selector as a whole, so a caller never gets a shortened option list.
      if (mode.label.size() > 160 || mode.description.size() > 2048 ||
          mode.label.find('\0') != std::string::npos ||
          mode.description.find('\0') != std::string::npos) {
        return {};
      }
      out.options.push_back(std::move(mode));
    }
    // seen now holds each listed value, so this refuses a current mode that the row does not
    // offer.
    if (!seen.contains(*current)) return {};
    return out;
  }
  return {};
}

// An exact id wins over the category wherever it stands in the list. Without one, a single row of
// category "model" is taken, and two such rows are ambiguous and give nullptr. The pointer refers
// into rows, so it holds only while that vector is alive and unchanged.
const ConfigOption* ModelRow(const std::vector<ConfigOption>& rows) {
  for (const ConfigOption& r : rows) {
    if (r.id == "model" || r.id == "model_id" || r.id == "modelId") return &r;
  }
  const ConfigOption* found = nullptr;
  for (const ConfigOption& r : rows) {
    // A provider row may share the category. Skipping it keeps a provider row plus one real model
    // row from counting as ambiguous.
    if (r.category != "model" || r.id == "provider") continue;
    if (found != nullptr) return nullptr;
    found = &r;
  }
  return found;
}

bool SelectorValue(std::string_view v) { return Matches(Patterns().model_or_config_value, v); }

// Accepts 1 to 160 bytes of printable ASCII without the space. Bytes from 0x80 up fail whether
// char is signed or not: as negative numbers they lie below '!', as positive ones above '~'.
bool SafeConfigValue(std::string_view v) {
  return !v.empty() && v.size() <= 160 &&
         std::all_of(v.begin(), v.end(), [](char c) { return c >= '!' && c <= '~'; });
}

bool EffortConfigOption(const ConfigOption& r) {
  return r.id == "effort" || r.id == "reasoning_effort" || r.id == "variant" ||
         r.id == "thought_level" || r.category == "effort" || r.category == "thought_level";
}

// The order of rows decides, not the order of ids: with ids "a", "b" and rows "b", "a", the row
// "b" is returned.
const ConfigOption* ConfigOptionByID(const std::vector<ConfigOption>& rows,
                                     std::initializer_list<std::string_view> ids) {
  for (const ConfigOption& r : rows) {
    if (std::find(ids.begin(), ids.end(), r.id) != ids.end()) return &r;
  }
  return nullptr;
}

EffortRow EffortCapability(const std::vector<ConfigOption>& rows) {
  for (const ConfigOption& r : rows) {
    if (!EffortConfigOption(r)) continue;
    const std::string* current = CurrentString(r);
    // The set is smaller than the list exactly when a value repeats: "low", "low" gives 1 against
    // 2, and the row does not qualify.
    const std::set<std::string> unique(r.values.begin(), r.values.end());
    const bool ok =
        SelectorValue(r.id) && r.type == "select" && !r.values.empty() && r.values.size() <= 16 &&
        current != nullptr && SafeConfigValue(*current) && unique.size() == r.values.size() &&
        std::all_of(r.values.begin(), r.values.end(), SafeConfigValue) && unique.contains(*current);
    // A candidate that does not qualify is passed over.
    if (ok) return {r.id, r.values, *current};
  }
  return {};
}

// Returns one model for each value of the model row, in the row's order, and an empty list when
// ModelRow finds no row or an ambiguous pair.
std::vector<Model> ModelsFromConfig(const std::vector<ConfigOption>& rows) {
  std::vector<Model> models;
  const ConfigOption* model_row = ModelRow(rows);
  if (model_row == nullptr) return models;
  const std::string* current = CurrentString(*model_row);
  const EffortRow effort = EffortCapability(rows);
  for (const std::string& value : model_row->values) {
    Model m;
    m.id = value;
    m.display_name = value;
    for (const ModeOption& c : model_row->choices) {
      // The first choice with this id supplies the texts. An empty label leaves the value itself
      // as the display name.
      if (c.id != value) continue;
      if (!c.label.empty()) m.display_name = c.label;
      m.description = c.description;
      break;
    }
    m = ModelContextFromChoices(rows, std::move(m));
    // The effort row describes the current model only.
    if (current != nullptr && *current == value && !effort.id.empty()) {
      m.efforts = effort.values;
      m.default_effort = effort.current;
    }
    models.push_back(std::move(m));
  }
  return models;
}

bool ValidQwenModelID(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  // The prefix alone picks the pattern. An id that starts with it and fails the route pattern is
  // refused, with no second try against the plain model pattern.
  if (id.size() >= 11 && id.starts_with("qwen-route:")) {
    return Matches(Patterns().qwen_route, id);
  }
  return Matches(Patterns().qwen_model, id);
}

// Returns the trimmed text, or an empty string for text that is too long or holds control
// characters. Callers treat empty as absent and keep what they had. Trimming comes first, so a
// trailing newline is dropped while one inside the text refuses it.
std::string QwenModelText(std::string_view text) {
  // The cast matters: std::isspace is undefined for a negative char, which UTF-8 bytes can be.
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
  // Numbers as written; a repeated member name is refused, so that what the rows, digests and
  // acknowledgement checks read is the one value the runtime sent.
  canonical::LenientOptions exact;
  exact.numbers_as_float = false;
  exact.keep_number_text = true;
  exact.last_duplicate_wins = false;
  Result<Value> read = canonical::DecodeLenient(raw, exact);
  if (!read) {
    // Data after one whole value is told apart from whatever else the decoder refused. A text
    // the decoder reads whole has nothing after its value.
    const size_t end = jsonrpc::FirstValueEnd(raw);
    // The npos test has to come first, because substr throws when its start lies past the end.
    if (end != std::string_view::npos && !jsonrpc::Blank(raw.substr(end))) {
      return errors::Fail("acp: trailing model catalog data");
    }
    return std::unexpected(read.error());
  }
  Value decoded = std::move(*read);
  // A null result counts as an empty catalog, so lookups in it find nothing instead of the call
  // failing as malformed.
  if (decoded.IsNull()) return Value(canonical::Object{});
  if (!decoded.IsObject()) return errors::Fail("acp: malformed model catalog");
  return decoded;
}

// The current model must come from the catalog itself. A model row, when present, has to agree
// with it and then defines the list; without one the list is the current model alone. Entries of
// availableModels add names, descriptions and context to listed models but never add a model.
Result<std::vector<Model>> QwenSessionModels(std::string_view raw,
                                             const std::vector<ConfigOption>& rows) {
  const Value decoded = DZ_TRY(DecodeModelCatalog(raw));
  const Value* state = Find(decoded, "models");
  // Static, so that state can point at it for the rest of the function. A missing or non-object
  // "models" then fails below as an unproved current model.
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
  // An empty current also stops here, since ValidQwenModelID refuses the empty string.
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
    // ModelRow accepts other ids and a category match too, but here the row must have the id
    // "model". The null test stands before the dereference.
    if (row->id != "model" || row->type != "select" || row_current == nullptr ||
        *row_current != current || row->values.empty() || row->values.size() > 128) {
      return errors::Fail("acp: Qwen model selector is unavailable or inconsistent");
    }
    // Drops the single entry made above; the row's values replace it.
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
      // The loop runs on after a match just to reach this check: two entries with the same modelId
      // fail the call. Entries for unlisted models are ignored.
      if (matched) return errors::Fail("acp: Qwen model metadata is ambiguous");
      matched = true;
      // A name still equal to the id means the row gave no usable label, so the entry's name may
      // fill in. A label from the row is kept.
      if (m.display_name == m.id) {
        if (std::string name = QwenModelText(TextOf(entry, "name")); !name.empty()) {
          m.display_name = name;
        }
      }
      if (m.description.empty()) m.description = QwenModelText(TextOf(entry, "description"));
      MergeModelContext(m, ModelChoiceMetadata(entry));
    }
    if (m.id == current && !effort.id.empty()) {
      m.efforts = effort.values;
      m.default_effort = effort.current;
    }
  }
  // Moves the current model to the front and keeps the order of the others: a, b, c with c current
  // becomes c, a, b.
  std::stable_partition(models.begin(), models.end(),
                        [&](const Model& m) { return m.id == current; });
  return models;
}

namespace {

bool HasValue(const ConfigOption& row, std::string_view v) {
  return std::find(row.values.begin(), row.values.end(), v) != row.values.end();
}

bool UniqueValues(const std::vector<std::string>& values) {
  return std::set<std::string>(values.begin(), values.end()).size() == values.size();
}

// A select of 1 to max unique values, each one of allowed, required among them, its current
// value one of them.
bool SpeedRowShaped(const ConfigOption& row, size_t max,
                    std::initializer_list<std::string_view> allowed, std::string_view required) {
  const std::string* current = CurrentString(row);
  return row.type == "select" && !row.values.empty() && row.values.size() <= max &&
         UniqueValues(row.values) && HasValue(row, required) &&
         std::all_of(row.values.begin(), row.values.end(),
                     [&](const std::string& v) {
                       return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
                     }) &&
         current != nullptr && HasValue(row, *current);
}

// A malformed or repeated speed row and a request for a fast speed that is not offered fail with
// this same error.
const Err kErrDevinSpeedUnavailable("acp: selected Devin model speed is unavailable");

}  // namespace

// Three outcomes: an error for a repeated or malformed speed row, a null pointer when there is
// none, otherwise a pointer into rows. Callers must test for both error and null.
Result<const ConfigOption*> DevinSpeedOption(const std::vector<ConfigOption>& rows) {
  const ConfigOption* row = nullptr;
  for (const ConfigOption& r : rows) {
    if (r.id != "speed") continue;
    if (row != nullptr) return errors::Fail(kErrDevinSpeedUnavailable);
    row = &r;
  }
  if (row == nullptr) return row;
  if (row->category != "model_config" ||
      !SpeedRowShaped(*row, 2, {"standard", "fast"}, "standard")) {
    return errors::Fail(kErrDevinSpeedUnavailable);
  }
  return row;
}

bool DevinSpeedCapability(const std::vector<ConfigOption>& rows) {
  Result<const ConfigOption*> row = DevinSpeedOption(rows);
  // Two values therefore mean that fast is offered. An error from DevinSpeedOption reads as no
  // capability here.
  return row && *row != nullptr && (*row)->values.size() == 2;
}

// Gives the row id and value to set when both speeds are offered. Otherwise a standard request
// gives an empty optional, as there is nothing to switch, and a fast request fails.
Result<std::optional<std::pair<std::string, std::string>>> DevinSpeedSelection(
    const std::vector<ConfigOption>& rows, bool fast) {
  const ConfigOption* row = DZ_TRY(DevinSpeedOption(rows));
  if (row != nullptr && row->values.size() == 2) {
    return std::optional<std::pair<std::string, std::string>>(
        std::pair<std::string, std::string>{row->id, fast ? "fast" : "standard"});
  }
  if (fast) return errors::Fail(kErrDevinSpeedUnavailable);
  return std::optional<std::pair<std::string, std::string>>();
}

// Returns the values in the row's own order. "normal" alone passes, while "fast", "ultrafast"
// without "normal" is refused.
Result<std::vector<std::string>> CodexSpeedChoices(const ConfigOption& row) {
  if (!SpeedRowShaped(row, 3, {"normal", "fast", "ultrafast"}, "normal")) {
    return errors::Fail("acp: Codex speed acknowledgement is malformed");
  }
  return row.values;
}

}  // namespace darovidiz::acp
