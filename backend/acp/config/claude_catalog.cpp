/*
 * Builds a model list from a reported option row, after checking its ids and the context sizes
 * written as suffixes such as [1m]. The catalog has three outcomes: no value when the rows claim
 * none, an error when a claimed catalog is inconsistent, or the complete list. Bad context
 * metadata is milder: it sets a flag on the model and the catalog still succeeds.
 */
#include "acp/config/claude_catalog.h"

#include <algorithm>
#include <map>
#include <set>

#include "acp/config/model_context.h"
#include "acp/config/patterns.h"

namespace darovidiz::acp {
namespace {

constexpr size_t kMaxReportedModels = 256;
constexpr int64_t kMaxSuffixMillions = 2000;

}  // namespace

bool ClaudeCatalogModelID(std::string_view id) {
  // The length test comes first, so the pattern is not run on ids over 160 bytes.
  return id.size() <= 160 && Matches(Patterns().model_id_with_context, id);
}

int64_t ClaudeContextSuffixTokens(std::string_view id) {
  if (!ClaudeCatalogModelID(id)) return 0;
  const size_t open = id.rfind('[');
  if (open == std::string_view::npos || open == 0) return 0;
  if (id.size() < open + 3 || id.back() != ']' ||
      (id[id.size() - 2] != 'm' && id[id.size() - 2] != 'M')) {
    return 0;
  }
  // The 3 stands for the two brackets and the letter: in "x[2m]" open is 1 and the size 5, leaving
  // one digit, "2", and a result of 2000000.
  const std::string_view digits = id.substr(open + 1, id.size() - open - 3);
  if (digits.empty()) return 0;
  int64_t millions = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    millions = millions * 10 + (c - '0');
    // Testing inside the loop keeps the next multiplication small, so a long run of digits cannot
    // overflow; 2000 passes and 2001 gives 0.
    if (millions > kMaxSuffixMillions) return 0;
  }
  return millions >= 1 ? millions * 1000000 : 0;
}

// The second part is true when the metadata is invalid, and the window is then 0. A window of 0
// with false means no size was stated.
std::pair<int64_t, bool> ClaudeContextMetadata(const ModeOption& choice) {
  if (choice.context_metadata_invalid || choice.context_window_tokens < 0 ||
      choice.context_window_tokens > kMaxContextCapacity) {
    return {0, true};
  }
  int64_t window = choice.context_window_tokens;
  for (const std::string* id : {&choice.id, &choice.resolved_model_id}) {
    if (id->empty()) continue;
    if (!ClaudeCatalogModelID(*id)) return {0, true};
    if (id->find('[') == std::string::npos) continue;
    const int64_t suffix = ClaudeContextSuffixTokens(*id);
    // The stated window and both suffixes must agree. With no stated window, "x[1m]" sets 1000000,
    // and a resolved "y[2m]" then makes the metadata invalid.
    if (suffix <= 0 || (window != 0 && window != suffix)) return {0, true};
    window = suffix;
  }
  return {window, false};
}

Result<std::optional<std::vector<Model>>> ClaudeReportedCatalog(
    const std::vector<ConfigOption>& rows) {
  const ConfigOption* row = ModelRow(rows);
  if (row == nullptr) return std::nullopt;
  // A single choice with controls is enough to claim the catalog; from here on a defect is an
  // error, not an absent value.
  if (std::none_of(row->choices.begin(), row->choices.end(),
                   [](const ModeOption& c) { return c.claude_controls.has_value(); })) {
    return std::nullopt;
  }
  // Claimed: the catalog is the reported one, whole, or none.
  if (row->type != "select" || row->values.empty() || row->values.size() > kMaxReportedModels ||
      row->values.size() != row->choices.size()) {
    return errors::Fail(
        "acp: Claude reported model catalog is malformed or exceeds its metadata bound");
  }
  const std::string* current = CurrentString(*row);
  if (current == nullptr || !ClaudeCatalogModelID(*current)) {
    return errors::Fail("acp: Claude reported current model is malformed");
  }
  // The keys are views into the ids held by rows, so the map copies no text and depends on rows
  // staying unchanged.
  std::map<std::string_view, const ModeOption*> by_id;
  for (const ModeOption& c : row->choices) {
    if (!ClaudeCatalogModelID(c.id)) {
      return errors::Fail("acp: Claude reported model identity is malformed");
    }
    if (!by_id.emplace(c.id, &c).second) {
      return errors::Fail("acp: Claude reported model metadata is ambiguous");
    }
  }
  const EffortRow effort = EffortCapability(rows);
  const ConfigOption* effort_row = ConfigOptionByID(rows, {"effort", "reasoning_effort"});
  std::vector<Model> models;
  models.reserve(row->values.size());
  std::set<std::string_view> seen;
  for (const std::string& value : row->values) {
    auto found = by_id.find(value);
    const ModeOption* choice = found == by_id.end() ? nullptr : found->second;
    // Values may not repeat and each needs its own choice; with the equal counts checked above,
    // this pairs values and choices one to one, in whatever order the choices came.
    if (choice == nullptr || !seen.insert(value).second || !choice->claude_controls ||
        !choice->claude_controls->valid) {
      return errors::Fail("acp: Claude per-model controls metadata is incomplete or malformed");
    }
    const ClaudeModelControls& controls = *choice->claude_controls;
    // The current model is described twice, by its own controls and by the effort selector, so
    // both must give the same efforts and the same selected one. An effort row that yields no
    // values is refused too.
    if (value == *current &&
        ((effort_row != nullptr && effort.values.empty()) || controls.efforts != effort.values ||
         controls.default_effort != effort.current)) {
      return errors::Fail(
          "acp: Claude current effort selector contradicts reported model metadata");
    }
    Model m;
    m.id = value;
    m.display_name = choice->label.empty() ? value : choice->label;
    m.description = choice->description;
    m.efforts = controls.efforts;
    m.default_effort = controls.default_effort;
    std::tie(m.context_window_tokens, m.context_metadata_invalid) = ClaudeContextMetadata(*choice);
    // A malformed resolved id is not copied; if it is non-empty, the call above has already
    // flagged the metadata as invalid.
    if (ClaudeCatalogModelID(choice->resolved_model_id)) {
      m.resolved_model_id = choice->resolved_model_id;
    }
    models.push_back(std::move(m));
  }
  return models;
}

}  // namespace darovidiz::acp
