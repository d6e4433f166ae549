/*
 * Groups the "<model>[<effort>]" pairs of a session result into one model per base name. The
 * configuration rows decide which bases are accepted and supply each model's first context data,
 * to which every pair's own metadata is then merged. Pairs are read in order, so the first one
 * seen fixes a model's place and its provisional default effort.
 */
#include "acp/config/codex_models.h"

#include <algorithm>

#include "acp/config/model_context.h"
#include "acp/config/patterns.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {

Result<std::vector<Model>> CodexSessionModels(std::string_view raw,
                                              const std::vector<ConfigOption>& rows) {
  canonical::Value decoded = DZ_TRY(DecodeModelCatalog(raw));
  const Err malformed("acp: malformed Codex model catalog");
  if (!decoded.IsObject()) return errors::Fail(malformed);
  const canonical::Value* catalog = decoded.AsObject().Find("models");
  if (catalog == nullptr || catalog->IsNull()) return ModelsFromConfig(rows);
  if (!catalog->IsObject()) return errors::Fail(malformed);
  const canonical::Value* current =
      catalog->IsObject() ? catalog->AsObject().Find("currentModelId") : nullptr;
  const canonical::Value* available =
      catalog->IsObject() ? catalog->AsObject().Find("availableModels") : nullptr;
  if ((current != nullptr && !current->IsString() && !current->IsNull()) ||
      (available != nullptr && !available->IsArray() && !available->IsNull())) {
    return errors::Fail(malformed);
  }
  const std::string current_id =
      current != nullptr && current->IsString() ? std::string(current->AsString()) : "";
  const std::vector<Model> of_row = ModelsFromConfig(rows);
  std::vector<Model> out;
  // A catalog object without a list gives no models, whereas a missing or null catalog falls back
  // to the rows' models above.
  if (available == nullptr || available->IsNull()) return out;
  for (const canonical::Value& entry : available->AsArray()) {
    if (!entry.IsObject()) return errors::Fail(malformed);
    const canonical::Value* id = entry.AsObject().Find("modelId");
    const std::string pair = id != nullptr && id->IsString() ? std::string(id->AsString()) : "";
    // The last bracket splits the pair, so a base may itself hold brackets: "m[1m][high]" gives
    // "m[1m]" and "high". For "a[low]" the bracket is at 1 and the size is 6, so the effort is 6 -
    // 1 - 2 = 3 bytes from position 2.
    const size_t open = pair.rfind('[');
    if (open == std::string::npos || open == 0 || !pair.ends_with(']')) {
      return errors::Fail("acp: invalid Codex model/effort pair");
    }
    const std::string base = pair.substr(0, open);
    const std::string effort = pair.substr(open + 1, pair.size() - open - 2);
    auto row_model =
        std::find_if(of_row.begin(), of_row.end(), [&](const Model& m) { return m.id == base; });
    if (row_model == of_row.end() || !Matches(Patterns().model_or_config_value, effort)) {
      return errors::Fail("acp: unproved Codex model/effort pair");
    }
    auto model = std::find_if(out.begin(), out.end(), [&](const Model& m) { return m.id == base; });
    if (model == out.end()) {
      Model m;
      m.id = base;
      m.display_name = base;
      m.default_effort = effort;
      m.context_window_tokens = row_model->context_window_tokens;
      m.resolved_model_id = row_model->resolved_model_id;
      m.context_metadata_invalid = row_model->context_metadata_invalid;
      out.push_back(std::move(m));
      // push_back may move the storage, so the iterator is taken again before use.
      model = out.end() - 1;
    }
    // The entry's own context report joins the row's by the merge rule.
    MergeModelContext(*model, ModelChoiceMetadata(entry));
    if (std::find(model->efforts.begin(), model->efforts.end(), effort) == model->efforts.end()) {
      model->efforts.push_back(effort);
    }
    // The whole pair is compared, so just the current model's default is replaced; the others keep
    // their first effort.
    if (pair == current_id) model->default_effort = effort;
  }
  return out;
}

}  // namespace darovidiz::acp
