// Planned actions and how they fare against a goal's constraints: the intent an agent submits
// before acting, the outcome of each evaluated constraint, the verdict on the whole intent, and
// the drift event recorded when the verdict is not "allow".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"

namespace darovidiz::domain {

// An action an agent plans to take. Its canonical object is what goal constraints are read
// from, so "parameters" is always an object (empty when absent) and "target" keeps an empty
// text apart from none.
struct ActionIntent {
  std::string action_id;
  std::string action_type;
  std::optional<std::string> target;
  canonical::Object parameters;
  std::string requested_by;
  Instant requested_at;

  static const Fields<ActionIntent>& Table();
};

// The outcome of one evaluated constraint. An absent actual value (the field was not found)
// and the JSON null both write null. Built by the goal policy, never decoded from outside.
struct ConstraintCheck {
  std::string constraint_id;
  ConstraintKind kind;
  bool passed = false;
  canonical::Value actual_value;
  std::string reason;

  static const Fields<ConstraintCheck>& Table();
};

// The verdict on one intent, with one check per evaluated constraint in constraint order.
// The member holding the failed constraint ids is named in the singular; its key is plural.
struct ActionCheckResult {
  std::string action_id;
  std::string goal_id;
  int64_t goal_version = 0;
  ActionCheckOutcome outcome;
  std::vector<ConstraintCheck> checks;
  std::vector<std::string> violated_constraint_id;

  static const Fields<ActionCheckResult>& Table();
};

// A recorded drift: the intent that drifted and why, as stored in the drift store.
struct DriftEvent {
  std::string drift_event_id;
  std::string workspace_id;
  std::string goal_id;
  int64_t goal_version = 0;
  ActionIntent action;
  DriftKind kind;
  ActionCheckOutcome outcome;
  std::vector<std::string> violated_constraint_ids;  // repeats are kept
  std::string explanation;
  Instant detected_at;

  static const Fields<DriftEvent>& Table();
};

Result<ActionIntent> DecodeActionIntent(std::string_view path, const canonical::Value& v);
Result<DriftEvent> DecodeDriftEvent(std::string_view path, const canonical::Value& v);

}  // namespace darovidiz::domain
