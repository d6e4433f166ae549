/*
 * Decides whether two lists of config rows differ only in permitted ways, by reducing them to
 * shapes that can be compared. ControlProofShape selects rows, blanks current values that may
 * change and sorts by id; the two Context shapes start from the model-neutral shape and adjust
 * context data or current values. NeutralModelControlUpdate compares the rows in place, and
 * ContextPreservingControlUpdate first checks both lists. Separately, RetainSessionModes carries a
 * host-built mode row over to a list without one.
 */
#include "acp/config/model_proof_shapes.h"

#include <algorithm>
#include <set>

namespace darovidiz::acp {
namespace {

// Whether the row alone would be a model row.
bool ModelRowOnItsOwn(const ConfigOption& row) {
  // The three ids count whatever the category says. A row of category "model" counts too, unless
  // it is the provider row.
  return row.id == "model" || row.id == "model_id" || row.id == "modelId" ||
         (row.category == "model" && row.id != "provider");
}

bool Contains(const std::vector<std::string>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// Safe values, none repeated.
bool SafeUnique(const std::vector<std::string>& values) {
  // The set holds views into the strings of values, which outlive it, so nothing is copied.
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
  // ModelRow takes a list of plain rows, so they are copied out in shape order. Its result points
  // into scratch, and the distance from the start is therefore also the index in the shape.
  for (const ShapeRow& r : shape) scratch.push_back(r.row);
  const ConfigOption* m = ModelRow(scratch);
  return m == nullptr ? -1 : m - scratch.data();
}

// The checks a row list must pass on either side of a context-preserving update.
bool ContextPreservingRows(const std::vector<ConfigOption>& rows) {
  const ConfigOption* model = ModelRow(rows);
  // The model row must be a plain model choice: a row that also counts as an effort or speed
  // control, or has another category, could not be told apart from the per-model rows checked
  // below.
  if (model == nullptr || model->type != "select" || EffortConfigOption(*model) ||
      model->id == "speed" || (!model->category.empty() && model->category != "model")) {
    return false;
  }
  const std::string* current = CurrentString(*model);
  // The current model must be one of the offered values, and the values must be safe and unique,
  // so that it names exactly one choice.
  if (current == nullptr || !SafeConfigValue(*current) || !Contains(model->values, *current) ||
      !SafeUnique(model->values)) {
    return false;
  }
  for (const ConfigOption& row : rows) {
    // Other rows are not judged here; ContextPreservingControlUpdate compares them through the
    // shape instead.
    if (!PerModelRow(row)) continue;
    // A row can count as an effort control and still carry one of these ids, or pass as a model
    // row in the next check. Such a double role is refused.
    if (row.id == "mode" || row.id == "acp-session-mode" || row.id == "provider") return false;
    if (ModelRowOnItsOwn(row)) return false;
    if (!row.plain_control_row || row.type != "select") return false;
    // An effort category is accepted except on the speed row, which must have no category or
    // "model_config".
    const bool category_ok =
        row.category.empty() || row.category == "model_config" ||
        (row.id != "speed" && (row.category == "effort" || row.category == "thought_level"));
    if (!category_ok) return false;
    const std::string* v = CurrentString(row);
    // Like the model row, it needs a safe current value that is on offer, here from 1 to 16
    // values.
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
  if (!EffortConfigOption(row) && row.id != "speed" && row.id != "mode" && row.category != "mode") {
    return false;
  }
  const std::string* current = CurrentString(row);
  // A current value missing from the offered ones is not neutral. It stays in the comparison, so a
  // change to or from it shows up as a difference.
  return current != nullptr && Contains(row.values, *current);
}

namespace {

// The first host-built session-mode row of the rows, or their end.
std::vector<ConfigOption>::const_iterator SyntheticModeRow(const std::vector<ConfigOption>& rows) {
  return std::find_if(rows.begin(), rows.end(), [](const ConfigOption& r) {
    // Both must match: a row with this id but another transport is not the host's own.
    return r.id == kSessionModeRowID && r.transport == "session/set_mode";
  });
}

}  // namespace

bool RetainsSessionModes(const std::vector<ConfigOption>& before,
                         const std::vector<ConfigOption>& after) {
  if (SyntheticModeRow(before) == before.end()) return false;
  // Any mode row in the new list blocks the carry-over, whether known by id or by category, so the
  // result does not end up with two mode controls.
  return std::none_of(after.begin(), after.end(), [](const ConfigOption& r) {
    return r.id == kSessionModeRowID || r.id == "mode" || r.category == "mode";
  });
}

std::vector<ConfigOption> RetainSessionModes(const std::vector<ConfigOption>& before,
                                             std::vector<ConfigOption> after) {
  // The iterator can be dereferenced because RetainsSessionModes has already found such a row in
  // before.
  if (RetainsSessionModes(before, after)) after.push_back(*SyntheticModeRow(before));
  return after;
}

ControlShape ControlProofShape(const std::vector<ConfigOption>& rows, bool per_model_only,
                               bool neutral_model) {
  ControlShape shape;
  for (const ConfigOption& row : rows) {
    const bool per_model = PerModelRow(row);
    // per_model_only wins and keeps only effort and speed rows. Otherwise neutral_model drops
    // exactly those, and with both flags off all rows stay.
    const bool keep = per_model_only ? per_model : (!neutral_model || !per_model);
    if (!keep) continue;
    ShapeRow r{row, false};
    // An offered effort, speed or mode value is blanked in any shape; a model row's current value
    // is blanked only when neutral_model is set, and then even if it is not on offer.
    if (NeutralControlCurrent(row) || (neutral_model && ModelRowOnItsOwn(row))) {
      Neutralise(r);
    }
    shape.push_back(std::move(r));
  }
  // Sorting by id makes the order of the rows irrelevant to the comparison. Being stable, it keeps
  // rows with the same id in their listed order.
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
  // Replacing the digest lets two model rows match when their context-independent digests do, even
  // if the availability digests differ. The context fields of the choices are cleared for the same
  // reason; ids and the other choice fields still count.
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
    // The model row stays as the neutral shape left it, so a change of its current value alone
    // does not count.
    if (model != nullptr && r.row.id == model->id) continue;
    auto given = std::find_if(rows.begin(), rows.end(),
                              [&](const ConfigOption& g) { return g.id == r.row.id; });
    if (given == rows.end()) continue;
    // Puts back the value that was blanked. A mode going from "plan" to "code" thus makes two of
    // these shapes differ, although their neutral shapes would be equal.
    r.row.current = given->current;
    r.neutral_current = false;
  }
  return shape;
}

namespace {

// Every field but the current value (the full shape's comparison of a neutralised row).
bool EqualButCurrent(const ConfigOption& a, const ConfigOption& b) {
  // The fields are listed by hand: a new field of ConfigOption must be added here, or
  // NeutralModelControlUpdate will overlook changes to it in neutral rows.
  return a.availability_sha256 == b.availability_sha256 &&
         a.context_independent_sha256 == b.context_independent_sha256 &&
         a.plain_control_row == b.plain_control_row && a.transport == b.transport &&
         a.choices == b.choices && a.id == b.id && a.display_name == b.display_name &&
         a.type == b.type && a.values == b.values && a.category == b.category &&
         a.description == b.description;
}

// The rows' positions in the order of their shape (by id, stable).
std::vector<size_t> ShapeOrder(const std::vector<ConfigOption>& rows) {
  // Sorts positions instead of rows, which spares copying them, with the same key and stability as
  // ControlProofShape so that rows pair up alike.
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
  auto same_shape = [](const ConfigOption& x, const ConfigOption& y) {
    // Equal rows are alike neutral or not; rows equal but for their current values are both
    // neutral once the second's current value is among its values too.
    if (!NeutralControlCurrent(x)) return x == y;
    // For a neutral row, going from "low" to "high" is no difference as long as "high" is among
    // the second row's values; a changed list of values is one.
    if (!EqualButCurrent(x, y)) return false;
    const std::string* current = CurrentString(y);
    return current != nullptr && Contains(y.values, *current);
  };
  // Rows listed in the same order of ids pair up by position, as their sorted shapes would.
  if (SameRowOrder(before, after)) {
    for (size_t i = 0; i < before.size(); ++i) {
      if (!same_shape(before[i], after[i])) return false;
    }
    return true;
  }
  // Needed when the ids come in another order: mode, effort against effort, mode pairs effort with
  // effort and mode with mode.
  const std::vector<size_t> a = ShapeOrder(before), b = ShapeOrder(after);
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_shape(before[a[i]], after[b[i]])) return false;
  }
  return true;
}

// Compares ids position by position, duplicates included; the other fields play no part.
bool SameRowOrder(const std::vector<ConfigOption>& a, const std::vector<ConfigOption>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id) return false;
  }
  return true;
}

bool ContextPreservingControlUpdate(const std::vector<ConfigOption>& before,
                                    const std::vector<ConfigOption>& after) {
  // Both lists must pass on their own first, because two equal shapes would not reveal a fault
  // that before and after share, such as a repeated model value.
  if (before.empty() || !ContextPreservingRows(before) || !ContextPreservingRows(after)) {
    return false;
  }
  return ContextControlInvariantShape(before) == ContextControlInvariantShape(after);
}

}  // namespace darovidiz::acp
