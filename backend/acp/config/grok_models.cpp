/*
 * Checks a Grok model state and turns it into models with their context windows and reasoning
 * efforts. GrokNativeModels walks the advertised entries and hands the "_meta" and reported
 * context size of an entry to GrokContextWindowOptions, then confirms that the current model was
 * among the ids it saw. One bad entry refuses the whole catalog, and accepted models keep the
 * advertised order.
 */
#include "acp/config/grok_models.h"

#include <algorithm>
#include <set>
#include <string>

#include "acp/config/patterns.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

constexpr size_t kMaxGrokModels = 128;
constexpr size_t kMaxGrokEfforts = 16;
constexpr size_t kMaxGrokContextWindows = 16;

// Takes a pointer and accepts null, so lookups can be chained: a missing "_meta" makes its members
// read as absent.
const Value* Find(const Value* v, std::string_view key) {
  if (v == nullptr || !v->IsObject()) return nullptr;
  return v->AsObject().Find(key);
}

bool ModelIDShaped(const Value* v) {
  return v != nullptr && v->IsString() && Matches(Patterns().model_or_config_value, v->AsString());
}

}  // namespace

errors::Result<std::vector<int64_t>> GrokContextWindowOptions(const Value* meta, int64_t capacity) {
  const Value* windows = Find(meta, "contextWindows");
  if (windows == nullptr) return std::vector<int64_t>{};
  // An empty list is refused, whereas an absent one gives no options.
  if (!windows->IsArray() || windows->AsArray().empty() ||
      windows->AsArray().size() > kMaxGrokContextWindows) {
    return errors::Fail("acp: invalid Grok context options");
  }
  std::vector<int64_t> options;
  for (const Value& w : windows->AsArray()) {
    std::optional<int64_t> n = ReportedContextInteger(w);
    if (!n || std::find(options.begin(), options.end(), *n) != options.end()) {
      return errors::Fail("acp: invalid Grok context option");
    }
    options.push_back(*n);
  }
  // A capacity of 0 skips this check. With windows 200000 and 1000000, a capacity of 500000 is
  // refused.
  if (capacity != 0 && std::find(options.begin(), options.end(), capacity) == options.end()) {
    return errors::Fail("acp: Grok context default is not advertised");
  }
  return options;
}

errors::Result<std::vector<Model>> GrokNativeModels(const Value& model_state) {
  if (!model_state.IsObject()) return errors::Fail("acp: missing Grok native model state");
  const Value* available = Find(&model_state, "availableModels");
  if (available == nullptr || !available->IsArray() || available->AsArray().empty() ||
      available->AsArray().size() > kMaxGrokModels) {
    return errors::Fail("acp: invalid Grok native model catalog");
  }
  std::vector<Model> models;
  std::set<std::string> seen;
  for (const Value& entry : available->AsArray()) {
    const Value* id = Find(&entry, "modelId");
    // ModelIDShaped rejects a null id before the insert dereferences it, so this order must stay.
    // The insert also catches duplicates.
    if (!entry.IsObject() || !ModelIDShaped(id) ||
        !seen.insert(std::string(id->AsString())).second) {
      return errors::Fail("acp: invalid Grok native model identity");
    }
    const Value* meta = Find(&entry, "_meta");
    // A "_meta" of the wrong type is treated as absent rather than refused.
    if (meta != nullptr && !meta->IsObject()) meta = nullptr;
    const Value* name = Find(&entry, "name");
    Model m;
    m.id = std::string(id->AsString());
    if (name != nullptr && name->IsString()) m.display_name = std::string(name->AsString());
    // Stands for an entry that does not turn efforts on, so its default is still in its list.
    m.default_effort = "none";
    m.efforts = {"none"};
    m.context_window_tokens = DZ_TRY(ReportedModelContext({&entry}));
    // Needs the context size read just above, as the listed windows must include it.
    m.context_window_options = DZ_TRY(GrokContextWindowOptions(meta, m.context_window_tokens));
    // Only the boolean true counts; the string "true" leaves efforts off.
    if (const Value* on = Find(meta, "supportsReasoningEffort");
        on != nullptr && on->IsBool() && on->AsBool()) {
      const Value* efforts = Find(meta, "reasoningEfforts");
      if (efforts == nullptr || !efforts->IsArray() || efforts->AsArray().empty() ||
          efforts->AsArray().size() > kMaxGrokEfforts) {
        return errors::Fail("acp: missing Grok native effort options");
      }
      // Drops the placeholder; otherwise an advertised "none" would count as a duplicate, and a
      // default of "none" would pass unlisted.
      m.efforts.clear();
      const Value* fallback = Find(meta, "reasoningEffort");
      m.default_effort = fallback != nullptr && fallback->IsString()
                             ? std::string(fallback->AsString())
                             : std::string();
      for (const Value& effort : efforts->AsArray()) {
        const Value* value = Find(&effort, "value");
        // A missing or non-string value becomes empty text and meets the same pattern check as the
        // rest.
        const std::string text =
            value != nullptr && value->IsString() ? std::string(value->AsString()) : std::string();
        if (!Matches(Patterns().model_or_config_value, text) ||
            std::find(m.efforts.begin(), m.efforts.end(), text) != m.efforts.end()) {
          return errors::Fail("acp: invalid Grok native effort option");
        }
        m.efforts.push_back(text);
      }
      // Efforts "low" and "high" with default "medium" are refused. This waits for the loop, as
      // the list must be complete.
      if (std::find(m.efforts.begin(), m.efforts.end(), m.default_effort) == m.efforts.end()) {
        return errors::Fail("acp: unproved Grok native default effort");
      }
    }
    models.push_back(std::move(m));
  }
  const Value* current = Find(&model_state, "currentModelId");
  const std::string current_id =
      current != nullptr && current->IsString() ? std::string(current->AsString()) : std::string();
  // The current id is checked against the ids seen but not returned or moved to the front.
  if (!seen.contains(current_id)) return errors::Fail("acp: unproved Grok native current model");
  return models;
}

}  // namespace darovidiz::acp
