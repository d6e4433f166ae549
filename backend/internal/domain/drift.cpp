/*
 * Defines the field tables for action intents, constraint checks, check results and drift events.
 * A table serves both directions: it says which keys and limits Decode accepts, and which keys the
 * canonical object holds. Only intents and drift events have decode functions here, and an event
 * reads its action through the intent's table, so errors inside it keep the full path.
 */
#include "internal/domain/drift.h"

namespace darovidiz::domain {

const Fields<ActionIntent>& ActionIntent::Table() {
  // Target has no length limit, so blank text is kept as an empty target, distinct from null.
  // Parameters may be absent but not null.
  static const Fields<ActionIntent> table{
      EntityID<&ActionIntent::action_id>("action_id"),
      Text<&ActionIntent::action_type>("action_type", 1, 300),
      OptionalText<&ActionIntent::target>("target"),
      JSONObject<&ActionIntent::parameters>("parameters"),
      EntityID<&ActionIntent::requested_by>("requested_by"),
      Timestamp<&ActionIntent::requested_at>("requested_at"),
  };
  return table;
}

// Checks and results are only written; their tables give the canonical objects.
const Fields<ConstraintCheck>& ConstraintCheck::Table() {
  static const Fields<ConstraintCheck> table{
      EntityID<&ConstraintCheck::constraint_id>("constraint_id"),
      Enum<&ConstraintCheck::kind>("kind", "ConstraintKind"),
      Boolean<&ConstraintCheck::passed>("passed", false),
      AnyValue<&ConstraintCheck::actual_value>("actual_value"),
      Text<&ConstraintCheck::reason>("reason", 0, 0),
  };
  return table;
}

const Fields<ActionCheckResult>& ActionCheckResult::Table() {
  // The minimum is 0, matching the member's initial value, whereas a drift event needs at least 1.
  static const Fields<ActionCheckResult> table{
      EntityID<&ActionCheckResult::action_id>("action_id"),
      EntityID<&ActionCheckResult::goal_id>("goal_id"),
      Integer<&ActionCheckResult::goal_version>("goal_version", 0),
      Enum<&ActionCheckResult::outcome>("outcome", "ActionCheckOutcome"),
      List<&ActionCheckResult::checks>("checks"),
      StringList<&ActionCheckResult::violated_constraint_id>("violated_constraint_ids"),
  };
  return table;
}

const Fields<DriftEvent>& DriftEvent::Table() {
  // The limits 1 to 160 apply to each id in the list, not to its length: an absent list reads as
  // empty, even beside the outcome "block".
  static const Fields<DriftEvent> table{
      EntityID<&DriftEvent::drift_event_id>("drift_event_id"),
      EntityID<&DriftEvent::workspace_id>("workspace_id"),
      EntityID<&DriftEvent::goal_id>("goal_id"),
      Integer<&DriftEvent::goal_version>("goal_version", 1),
      Model<&DriftEvent::action>("action"),
      Enum<&DriftEvent::kind>("kind", "DriftKind"),
      Enum<&DriftEvent::outcome>("outcome", "ActionCheckOutcome"),
      StringList<&DriftEvent::violated_constraint_ids>("violated_constraint_ids", 1, 160),
      Text<&DriftEvent::explanation>("explanation", 1, 5000),
      Timestamp<&DriftEvent::detected_at>("detected_at"),
  };
  return table;
}

Result<ActionIntent> DecodeActionIntent(std::string_view path, const canonical::Value& v) {
  return Decode<ActionIntent>(path, v);
}

Result<DriftEvent> DecodeDriftEvent(std::string_view path, const canonical::Value& v) {
  return Decode<DriftEvent>(path, v);
}

}  // namespace darovidiz::domain
