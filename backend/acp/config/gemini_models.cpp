/*
 * Turns a session result and its parsed option rows into the rows and models offered for that
 * session. A provider other than "gemini", or a Gemini session with a valid model row, keeps its
 * rows and takes its models from them. Without such a row, the "models" object of the raw result
 * is checked entry by entry and built into one selector row plus a parallel model list. Checks run
 * from the reserved id to the row to the state, and the first failure refuses the whole result, so
 * a caller gets no partial catalog.
 */
#include "acp/config/gemini_models.h"

#include <algorithm>
#include <set>

#include "acp/config/model_context.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

// Bounds both a model row's values and a state's advertised models.
constexpr size_t kMaxGeminiModels = 512;

const Value* Find(const Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}

// The JSON value null, with any white space JSON allows around it.
bool IsNullResult(std::string_view raw) {
  // For " null\n", first is 1 and last is 4, so the four characters "null" are compared.
  const size_t first = raw.find_first_not_of(" \t\r\n");
  // Blank text has no first character; going on would call substr with npos, which throws.
  if (first == std::string_view::npos) return false;
  const size_t last = raw.find_last_not_of(" \t\r\n");
  return raw.substr(first, last - first + 1) == "null";
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Where plain char is signed, byte 0xc2 would be negative and pass as below 0x20, so accented
    // text would be refused.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size()) {
      // The bound on i + 1 lets a trailing lone C2 pass without reading past the end. C2 85 is
      // refused, C2 A0 is not.
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

std::vector<Model> RowModels(std::string_view raw, const std::vector<ConfigOption>& rows) {
  return SessionModelContexts(raw, rows, ModelsFromConfig(rows));
}

}  // namespace

// Row values and model state ids both go through this check, so the two sources accept the same
// form of id.
bool GeminiModelID(std::string_view id) { return SafeConfigValue(id); }

Result<std::string> GeminiModelText(const Value& entry, std::string_view key, size_t max) {
  const Value* v = Find(entry, key);
  if (v == nullptr) return std::string();
  // The limit counts bytes before trimming, so padding uses it up. A JSON null that is present is
  // no string and is refused, unlike an absent key.
  if (!v->IsString() || v->AsString().size() > max) {
    return errors::Fail("acp: invalid Gemini model display metadata");
  }
  if (HasControl(v->AsString())) return errors::Fail("acp: unsafe Gemini model display metadata");
  return std::string(platform::text::TrimSpace(v->AsString()));
}

Result<GeminiSession> GeminiSessionModels(std::string_view raw,
                                          const std::vector<ConfigOption>& rows,
                                          std::string_view provider) {
  if (provider != "gemini") return GeminiSession{rows, RowModels(raw, rows)};
  // Runs before the model row is looked at, so a taken id is refused even when that row is valid.
  for (const ConfigOption& r : rows) {
    if (r.id == kGeminiModelRowID) {
      return errors::Fail("acp: reserved Gemini model selector collision");
    }
  }
  if (const ConfigOption* row = ModelRow(rows)) {
    const std::string* current = CurrentString(*row);
    // The null test must precede the dereference of current.
    if (row->type != "select" || current == nullptr || !GeminiModelID(*current) ||
        row->values.empty() || row->values.size() > kMaxGeminiModels) {
      return errors::Fail("acp: invalid Gemini model config selector");
    }
    std::set<std::string> seen;
    for (const std::string& v : row->values) {
      // insert reports false for a value already seen, so a duplicate refuses the catalog.
      if (!GeminiModelID(v) || !seen.insert(v).second) {
        return errors::Fail("acp: invalid Gemini model config catalog");
      }
    }
    if (!seen.contains(*current)) {
      return errors::Fail("acp: Gemini current model is absent from config catalog");
    }
    return GeminiSession{rows, RowModels(raw, rows)};
  }
  // ModelRow gave no row, yet one claims the model category: refuse, not fall through to the model
  // state. A row with id "provider" is exempt.
  if (std::any_of(rows.begin(), rows.end(), [](const ConfigOption& r) {
        return r.category == "model" && r.id != "provider";
      })) {
    return errors::Fail("acp: Gemini model config selector is ambiguous");
  }
  // The catalog decoder reads null as an empty object; a session answered with null is no answer.
  Result<Value> decoded = DecodeModelCatalog(raw);
  if (!decoded || IsNullResult(raw)) {
    return errors::Fail("acp: malformed Gemini session acknowledgement");
  }
  const Value* state = Find(*decoded, "models");
  // No "models" member is a valid answer with no models; a member of another type, null included,
  // is refused below.
  if (state == nullptr) return GeminiSession{rows, {}};
  if (!state->IsObject()) return errors::Fail("acp: malformed Gemini model state");
  const Value* current = Find(*state, "currentModelId");
  if (current == nullptr || !current->IsString() || !GeminiModelID(current->AsString())) {
    return errors::Fail("acp: Gemini current model is unavailable");
  }
  const Value* available = Find(*state, "availableModels");
  if (available == nullptr || !available->IsArray() || available->AsArray().empty() ||
      available->AsArray().size() > kMaxGeminiModels) {
    return errors::Fail("acp: invalid Gemini model catalog");
  }
  ConfigOption selector;
  selector.id = std::string(kGeminiModelRowID);
  selector.display_name = "Model";
  selector.type = "select";
  selector.category = "model";
  selector.transport = "session/set_model";
  selector.current = std::string(current->AsString());
  std::vector<Model> models;
  // The transparent comparator lets contains take the id's text as it is, without a temporary
  // std::string.
  std::set<std::string, std::less<>> seen;
  for (const Value& entry : available->AsArray()) {
    if (!entry.IsObject()) return errors::Fail("acp: malformed Gemini model entry");
    const Value* id = Find(entry, "modelId");
    if (id == nullptr || !id->IsString() || !GeminiModelID(id->AsString()) ||
        seen.contains(id->AsString())) {
      return errors::Fail("acp: invalid or duplicate Gemini model ID");
    }
    seen.emplace(id->AsString());
    const std::string name = DZ_TRY(GeminiModelText(entry, "name", 512));
    const std::string description = DZ_TRY(GeminiModelText(entry, "description", 2048));
    ModeOption choice = ModelChoiceMetadata(entry);
    choice.id = std::string(id->AsString());
    // A name that is absent or blank after trimming falls back to the id.
    choice.label = name.empty() ? choice.id : name;
    choice.description = description;
    selector.values.push_back(choice.id);
    Model m;
    m.id = choice.id;
    m.display_name = choice.label;
    m.description = choice.description;
    m.context_window_tokens = choice.context_window_tokens;
    m.resolved_model_id = choice.resolved_model_id;
    m.context_metadata_invalid = choice.context_metadata_invalid;
    // choice is moved from here, so the copies into the values and m must come first.
    selector.choices.push_back(std::move(choice));
    models.push_back(std::move(m));
  }
  // Refers into selector, so it must be used before selector is moved into the rows.
  const std::string& current_id = std::get<std::string>(selector.current);
  if (!seen.contains(current_id)) {
    return errors::Fail("acp: Gemini current model is absent from its advertised catalog");
  }
  // Advertised b, a, c with current a gives models a, b, c; the selector's own values and choices
  // stay b, a, c.
  std::stable_partition(models.begin(), models.end(),
                        [&](const Model& m) { return m.id == current_id; });
  GeminiSession out{CloneConfigOptions(rows), std::move(models)};
  out.rows.push_back(std::move(selector));
  return out;
}

}  // namespace darovidiz::acp
