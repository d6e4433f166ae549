/*
 * Describes the JSON form of each receipt and projection as a table that pairs a key with a member
 * and, for some fields, limits. Writing through domain::Canonical and reading through
 * domain::Decode both rest on these tables, so a change to a row affects both directions. Each
 * Table() builds its table on the first call and returns the same one afterwards.
 */
#include "core/receipts.h"

namespace darovidiz::core {

using domain::EntityID;
using domain::Fields;
using domain::Integer;
using domain::List;
using domain::Model;
using domain::OptionalModel;
using domain::StringList;
using domain::Text;
using domain::Timestamp;
using domain::Written;

// The local static is initialised once, even when several threads make the first call together,
// and the returned reference stays valid until the program ends.
const Fields<MemoryBatch>& MemoryBatch::Table() {
  static const Fields<MemoryBatch> table{
      List<&MemoryBatch::memories>("memories"),
  };
  return table;
}

const Fields<CheckpointReceipt>& CheckpointReceipt::Table() {
  static const Fields<CheckpointReceipt> table{
      Model<&CheckpointReceipt::checkpoint>("checkpoint"),
      List<&CheckpointReceipt::memories>("memories"),
      StringList<&CheckpointReceipt::completed_subgoal_ids>("completed_subgoal_ids", 1, 160),
  };
  return table;
}

// Checks and their results are written by the goal policy; they read back through their
// tables like any record.
const Fields<DriftCheckReceipt>& DriftCheckReceipt::Table() {
  // The signals pass no limits of their own, unlike completed_subgoal_ids above, so the defaults
  // of StringList apply.
  static const Fields<DriftCheckReceipt> table{
      Model<&DriftCheckReceipt::result>("result"),
      StringList<&DriftCheckReceipt::signals>("signals"),
      List<&DriftCheckReceipt::drift_events>("drift_events"),
  };
  return table;
}

// Rows name their fields by member pointer, so their order is independent of the struct's:
// drift_event stands first here although it is declared last.
const Fields<DriftResolutionReceipt>& DriftResolutionReceipt::Table() {
  static const Fields<DriftResolutionReceipt> table{
      Model<&DriftResolutionReceipt::drift_event>("drift_event"),
      Text<&DriftResolutionReceipt::status>("status", 1, 0),
      Text<&DriftResolutionReceipt::reason>("reason", 1, 5000),
      EntityID<&DriftResolutionReceipt::resolved_by>("resolved_by"),
      Timestamp<&DriftResolutionReceipt::resolved_at>("resolved_at"),
      Integer<&DriftResolutionReceipt::stream_version>("stream_version", 1),
  };
  return table;
}

// Each member of the bundle has a row; a member added without one would be missing from the stored
// receipt and from the bundle rebuilt on replay. The checkpoint uses OptionalModel because it is
// the one member that may be absent.
const Fields<ResumeBundle>& ResumeBundle::Table() {
  static const Fields<ResumeBundle> table{
      EntityID<&ResumeBundle::bundle_id>("bundle_id"),
      Model<&ResumeBundle::context>("context"),
      Model<&ResumeBundle::goal>("goal"),
      List<&ResumeBundle::ancestor_goals>("ancestor_goals"),
      List<&ResumeBundle::subgoals>("subgoals"),
      List<&ResumeBundle::memories>("memories"),
      List<&ResumeBundle::conflicts>("conflicts"),
      List<&ResumeBundle::drift_events>("drift_events"),
      List<&ResumeBundle::events>("events"),
      OptionalModel<&ResumeBundle::checkpoint>("checkpoint"),
      Model<&ResumeBundle::manifest>("manifest"),
      List<&ResumeBundle::integrity_warnings>("integrity_warnings"),
      Timestamp<&ResumeBundle::created_at>("created_at"),
  };
  return table;
}

const Fields<GoalActiveTime>& GoalActiveTime::Table() {
  using T = GoalActiveTime;
  // The rows are all of the Written kind because this record is sent but not read back. They stand
  // in the key order promised for its tagged text, so they should not be rearranged.
  static const Fields<T> table{
      Written<&T::goal_id>("goal_id"),
      Written<&T::goal_version>("goal_version"),
      Written<&T::stream_version>("stream_version"),
      Written<&T::known>("known"),
      Written<&T::elapsed_active_ms>("elapsed_active_ms"),
      Written<&T::active_since_ms>("active_since_ms"),
      Written<&T::observed_at_ms>("observed_at_ms"),
      Written<&T::provenance>("provenance"),
  };
  return table;
}

// The type argument selects the table, and that table holds the rules for the fields. A tighter or
// looser check therefore belongs in the table, not in this function; a failure comes back in the
// Result.
errors::Result<MemoryBatch> DecodeMemoryBatch(std::string_view path, const canonical::Value& v) {
  return domain::Decode<MemoryBatch>(path, v);
}

errors::Result<CheckpointReceipt> DecodeCheckpointReceipt(std::string_view path,
                                                          const canonical::Value& v) {
  return domain::Decode<CheckpointReceipt>(path, v);
}

errors::Result<DriftCheckReceipt> DecodeDriftCheckReceipt(std::string_view path,
                                                          const canonical::Value& v) {
  return domain::Decode<DriftCheckReceipt>(path, v);
}

errors::Result<DriftResolutionReceipt> DecodeDriftResolutionReceipt(std::string_view path,
                                                                    const canonical::Value& v) {
  return domain::Decode<DriftResolutionReceipt>(path, v);
}

// The last of the decoders: GoalActiveTime has none, as its table serves writing only.
errors::Result<ResumeBundle> DecodeResumeBundle(std::string_view path, const canonical::Value& v) {
  return domain::Decode<ResumeBundle>(path, v);
}

}  // namespace darovidiz::core
