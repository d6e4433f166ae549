#include "acp/config/model_proof_shapes.h"

#include <algorithm>
#include <set>

namespace darovidiz::acp {
namespace {

// Whether the row alone would be a model row.
bool ModelRowOnItsOwn(const ConfigOption& row) {
  return row.id == "model" || row.id == "model_id" || row.id == "modelId" ||
         (row.category == "model" && row.id != "provider");
}

bool Contains(const std::vector<std::string>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// Safe values, none repeated.
bool SafeUnique(const std::vector<std::string>& values) {
  std::set<std::string_view> seen;
  for (const std::string& v : values) {
    if (!SafeConfigValue(v) || !seen.insert(v).second) return false;
  }
  return true;
}

void Neutralise(ShapeRow& r) {
  r.row.current = std::string();  // left out of the comparison: the flag tells it apart
  r.neutral_current = true;
}

// The index of the model row of a shape; -1 when there is none.
ptrdiff_t ShapeModelRow(const ControlShape& shape, std::vector<ConfigOption>& scratch) {
  scratch.clear();
  for (const ShapeRow& r : shape) scratch.push_back(r.row);
  const ConfigOption* m = ModelRow(scratch);
  return m == nullptr ? -1 : m - scratch.data();
}

// The checks a row list must pass on either side of a context-preserving update.
bool ContextPreservingRows(const std::vector<ConfigOption>& rows) {
  const ConfigOption* model = ModelRow(rows);
  if (model == nullptr || model->type != "select" || EffortConfigOption(*model) ||
      model->id == "speed" || (!model->category.empty() && model->category != "model")) {
    return false;
  }
  const std::string* current = CurrentString(*model);
  if (current == nullptr || !SafeConfigValue(*current) || !Contains(model->values, *current) ||
      !SafeUnique(model->values)) {
    return false;
  }
  for (const ConfigOption& row : rows) {
    if (!PerModelRow(row)) continue;
    if (row.id == "mode" || row.id == "acp-session-mode" || row.id == "provider") return false;
    if (ModelRowOnItsOwn(row)) return false;
    if (!row.plain_control_row || row.type != "select") return false;
    const bool category_ok =
        row.category.empty() || row.category == "model_config" ||
        (row.id != "speed" && (row.category == "effort" || row.category == "thought_level"));
    if (!category_ok) return false;
    const std::string* v = CurrentString(row);
    if (v == nullptr || !SafeConfigValue(*v) || row.values.empty() || row.values.size() > 16 ||
        !Contains(row.values, *v) || !SafeUnique(row.values)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool PerModelRow(const ConfigOption& row) { return EffortConfigOption(row) || row.id == "speed"; }

bool NeutralControlCurrent(const ConfigOption& row) {
  if (row.type != "select") return false;
  const std::string* current = CurrentString(row);
  if (current == nullptr || !Contains(row.values, *current)) return false;
  return EffortConfigOption(row) || row.id == "speed" || row.id == "mode" || row.category == "mode";
}

std::vector<ConfigOption> RetainSessionModes(const std::vector<ConfigOption>& before,
                                             std::vector<ConfigOption> after) {
  auto synthetic = std::find_if(before.begin(), before.end(), [](const ConfigOption& r) {
    return r.id == kSessionModeRowID && r.transport == "session/set_mode";
  });
  if (synthetic == before.end()) return after;
  const bool own_mode = std::any_of(after.begin(), after.end(), [](const ConfigOption& r) {
    return r.id == kSessionModeRowID || r.id == "mode" || r.category == "mode";
  });
  if (!own_mode) after.push_back(*synthetic);
  return after;
}

ControlShape ControlProofShape(const std::vector<ConfigOption>& rows, bool per_model_only,
                               bool neutral_model) {
  ControlShape shape;
  for (const ConfigOption& row : rows) {
    const bool per_model = PerModelRow(row);
    const bool keep = per_model_only ? per_model : (!neutral_model || !per_model);
    if (!keep) continue;
    ShapeRow r{row, false};
    if (NeutralControlCurrent(row) || (neutral_model && ModelRowOnItsOwn(row))) {
      Neutralise(r);
    }
    shape.push_back(std::move(r));
  }
  std::stable_sort(shape.begin(), shape.end(),
                   [](const ShapeRow& a, const ShapeRow& b) { return a.row.id < b.row.id; });
  return shape;
}

ControlShape ContextCompatibleControlShape(const std::vector<ConfigOption>& rows) {
  ControlShape shape = ModelNeutralShape(rows);
  std::vector<ConfigOption> scratch;
  const ptrdiff_t m = ShapeModelRow(shape, scratch);
  if (m < 0) return shape;
  ConfigOption& model = shape[static_cast<size_t>(m)].row;
  model.availability_sha256 = model.context_independent_sha256;
  for (ModeOption& choice : model.choices) {
    choice.context_window_tokens = 0;
    choice.resolved_model_id.clear();
    choice.context_metadata_invalid = false;
  }
  return shape;
}

ControlShape ContextControlInvariantShape(const std::vector<ConfigOption>& rows) {
  ControlShape shape = ModelNeutralShape(rows);
  const ConfigOption* model = ModelRow(rows);
  for (ShapeRow& r : shape) {
    if (model != nullptr && r.row.id == model->id) continue;
    auto given = std::find_if(rows.begin(), rows.end(),
                              [&](const ConfigOption& g) { return g.id == r.row.id; });
    if (given == rows.end()) continue;
    r.row.current = given->current;
    r.neutral_current = false;
  }
  return shape;
}

namespace {

// Every field but the current value (the full shape's comparison of a neutralised row).
bool EqualButCurrent(const ConfigOption& a, const ConfigOption& b) {
  return a.availability_sha256 == b.availability_sha256 &&
         a.context_independent_sha256 == b.context_independent_sha256 &&
         a.plain_control_row == b.plain_control_row && a.transport == b.transport &&
         a.choices == b.choices && a.id == b.id && a.display_name == b.display_name &&
         a.type == b.type && a.values == b.values && a.category == b.category &&
         a.description == b.description;
}

// The rows' positions in the order of their shape (by id, stable).
std::vector<size_t> ShapeOrder(const std::vector<ConfigOption>& rows) {
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rows[a].id < rows[b].id; });
  return order;
}

}  // namespace

bool NeutralModelControlUpdate(const std::vector<ConfigOption>& before,
                               const std::vector<ConfigOption>& after) {
  // The full shapes compared in place, without copying the rows.
  if (before.empty() || before.size() != after.size()) return false;
  const std::vector<size_t> a = ShapeOrder(before), b = ShapeOrder(after);
  for (size_t i = 0; i < a.size(); ++i) {
    const ConfigOption& x = before[a[i]];
    const ConfigOption& y = after[b[i]];
    const bool neutral = NeutralControlCurrent(x);
    if (neutral != NeutralControlCurrent(y)) return false;
    if (neutral ? !EqualButCurrent(x, y) : !(x == y)) return false;
  }
  return true;
}

bool ContextPreservingControlUpdate(const std::vector<ConfigOption>& before,
                                    const std::vector<ConfigOption>& after) {
  if (before.empty() || !ContextPreservingRows(before) || !ContextPreservingRows(after)) {
    return false;
  }
  return ContextControlInvariantShape(before) == ContextControlInvariantShape(after);
}

}  // namespace darovidiz::acp
