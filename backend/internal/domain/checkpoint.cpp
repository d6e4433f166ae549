/*
 * Defines, for each checkpoint record, a table that ties its members to their field names and
 * limits, and a decode function that passes a path and a JSON value to the shared Decode template
 * for that type. A new member needs an entry in its record's table, and in WorkingState also a
 * term in the handwritten comparison.
 */
#include "internal/domain/checkpoint.h"

#include "internal/canonical/canonical.h"

namespace darovidiz::domain {

const Fields<ProgressSnapshot>& ProgressSnapshot::Table() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language makes this first construction thread-safe.
  static const Fields<ProgressSnapshot> table{
      UnitFloat<&ProgressSnapshot::fraction_complete>("fraction_complete"),
      Text<&ProgressSnapshot::summary>("summary", 1, 5000),
      // A checkpoint's lists have no count of their own: the request's size bounds them.
      StringList<&ProgressSnapshot::milestones_completed>("milestones_completed"),
  };
  return table;
}

const Fields<WorkingState>& WorkingState::Table() {
  static const Fields<WorkingState> table{
      OptionalText<&WorkingState::focus>("focus"),
      StringList<&WorkingState::next_actions>("next_actions"),
      StringList<&WorkingState::blockers>("blockers"),
      JSONObject<&WorkingState::state>("state"),
  };
  return table;
}

// Written out because state is compared through canonical::Equal; the defaulted comparison of
// Checkpoint reaches it through working_state. List order counts: the same blockers in another
// order make two states unequal.
bool operator==(const WorkingState& a, const WorkingState& b) {
  return a.focus == b.focus && a.next_actions == b.next_actions && a.blockers == b.blockers &&
         canonical::Equal(canonical::Value(a.state), canonical::Value(b.state));
}

const Fields<Checkpoint>& Checkpoint::Table() {
  // The two Model entries are nested records, each with a table of its own above.
  static const Fields<Checkpoint> table{
      EntityID<&Checkpoint::checkpoint_id>("checkpoint_id"),
      EntityID<&Checkpoint::workspace_id>("workspace_id"),
      EntityID<&Checkpoint::goal_id>("goal_id"),
      Integer<&Checkpoint::goal_version>("goal_version", 1),
      Integer<&Checkpoint::stream_version>("stream_version", 1),
      Timestamp<&Checkpoint::created_at>("created_at"),
      Model<&Checkpoint::progress>("progress"),
      Model<&Checkpoint::working_state>("working_state"),
      SHA256<&Checkpoint::state_hash>("state_hash"),
  };
  return table;
}

const Fields<CriterionUpdate>& CriterionUpdate::Table() {
  // Evidence entries are whole records, hence List where plain texts use StringList.
  static const Fields<CriterionUpdate> table{
      EntityID<&CriterionUpdate::criterion_id>("criterion_id"),
      Enum<&CriterionUpdate::status>("status", "CriterionStatus"),
      List<&CriterionUpdate::evidence>("evidence"),
      OptionalText<&CriterionUpdate::note>("note"),
  };
  return table;
}

const Fields<CriterionEvidenceDraft>& CriterionEvidenceDraft::Table() {
  // "observation" is also the initializer of kind in the struct. Keep the two the same, so that a
  // draft built in code and one decoded without a kind agree.
  static const Fields<CriterionEvidenceDraft> table{
      EntityID<&CriterionEvidenceDraft::criterion_id>("criterion_id"),
      Enum<&CriterionEvidenceDraft::kind>("kind", "EvidenceKind", "observation",
                                          /*optional=*/true),
      Text<&CriterionEvidenceDraft::summary>("summary", 1, 2000),
      OptionalText<&CriterionEvidenceDraft::source_uri>("source_uri", 1, 4096),
      OptionalSHA256<&CriterionEvidenceDraft::content_hash>("content_hash"),
  };
  return table;
}

Result<ProgressSnapshot> DecodeProgressSnapshot(std::string_view path, const canonical::Value& v) {
  return Decode<ProgressSnapshot>(path, v);
}

Result<WorkingState> DecodeWorkingState(std::string_view path, const canonical::Value& v) {
  return Decode<WorkingState>(path, v);
}

// Decodes the whole record from its own table; it does not call the two decoders above for
// progress and working_state.
Result<Checkpoint> DecodeCheckpoint(std::string_view path, const canonical::Value& v) {
  return Decode<Checkpoint>(path, v);
}

Result<CriterionUpdate> DecodeCriterionUpdate(std::string_view path, const canonical::Value& v) {
  return Decode<CriterionUpdate>(path, v);
}

// The result is still a draft: it has no id or capture time, and turning it into Evidence is left
// to the caller.
Result<CriterionEvidenceDraft> DecodeCriterionEvidenceDraft(std::string_view path,
                                                            const canonical::Value& v) {
  return Decode<CriterionEvidenceDraft>(path, v);
}

}  // namespace darovidiz::domain
