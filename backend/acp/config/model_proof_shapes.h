// The shapes the model-control proof compares configuration rows by: which rows belong to the
// selected model, which current values may move without changing what a model offers, and when
// an update keeps the context metadata of the models as it was.
#pragma once

#include <string_view>
#include <vector>

#include "acp/config/config_options.h"

namespace darovidiz::acp {

// One row of a shape: the row, with its current value left out of the comparison when
// neutral_current is set (the row's current is then the empty string). Two neutralised rows
// compare equal whatever their current values were, and never equal to a row with its current
// kept.
struct ShapeRow {
  ConfigOption row;
  bool neutral_current = false;
  friend bool operator==(const ShapeRow&, const ShapeRow&) = default;
};
using ControlShape = std::vector<ShapeRow>;

// A row of the selected model: an effort row or the "speed" row.
bool PerModelRow(const ConfigOption& row);
// A select row whose current value is one of its values and which is an effort row, "speed",
// "mode" or of category "mode": moving its current value to another listed one changes nothing
// the proof follows.
bool NeutralControlCurrent(const ConfigOption& row);
// The rows after, with the first host-built session-mode row of the rows before appended when the
// rows after report no mode row of their own.
std::vector<ConfigOption> RetainSessionModes(const std::vector<ConfigOption>& before,
                                             std::vector<ConfigOption> after);
// Whether RetainSessionModes appends a row to these rows after.
bool RetainsSessionModes(const std::vector<ConfigOption>& before,
                         const std::vector<ConfigOption>& after);

// The kept rows sorted by id: per-model rows only (per_model_only), every other row with the
// model row's current value neutralised (neutral_model), or every row (neither). Neutral current
// values are left out of the comparison in each.
ControlShape ControlProofShape(const std::vector<ConfigOption>& rows, bool per_model_only,
                               bool neutral_model);
inline ControlShape PerModelShape(const std::vector<ConfigOption>& rows) {
  return ControlProofShape(rows, true, false);
}
inline ControlShape ModelNeutralShape(const std::vector<ConfigOption>& rows) {
  return ControlProofShape(rows, false, true);
}
inline ControlShape FullShape(const std::vector<ConfigOption>& rows) {
  return ControlProofShape(rows, false, false);
}
// The model-neutral shape with the model row's context metadata (its context-dependent digest
// and each choice's window, resolved model and invalid mark) left out.
ControlShape ContextCompatibleControlShape(const std::vector<ConfigOption>& rows);
// The model-neutral shape with the real current value of every row but the model row.
ControlShape ContextControlInvariantShape(const std::vector<ConfigOption>& rows);

// An update that moves nothing but current values of effort, speed and mode rows; never when
// the rows before are empty.
bool NeutralModelControlUpdate(const std::vector<ConfigOption>& before,
                               const std::vector<ConfigOption>& after);
// Whether the two lists hold rows of the same ids in the same order.
bool SameRowOrder(const std::vector<ConfigOption>& a, const std::vector<ConfigOption>& b);
// An update that only switches a well-formed model row and rewrites well-formed per-model rows:
// the context metadata proved before it stays proved. Never when the rows before are empty.
bool ContextPreservingControlUpdate(const std::vector<ConfigOption>& before,
                                    const std::vector<ConfigOption>& after);

}  // namespace darovidiz::acp
