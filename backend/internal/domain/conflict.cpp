/*
 * Describes the two conflict records as tables, each entry tying a JSON key to a member with its
 * bounds or default, and adds in Check the rules that span several fields or a whole list. The
 * decode functions pass path and value on to the shared Decode, and Check reports through the
 * Reader, so its failures appear beside those of single fields.
 */
#include "internal/domain/conflict.h"

namespace darovidiz::domain {

const Fields<ConflictResolution>& ConflictResolution::Table() {
  static const Fields<ConflictResolution> table{
      Enum<&ConflictResolution::strategy>("strategy", "ResolutionStrategy"),
      Text<&ConflictResolution::resolved_by>("resolved_by", 1, 160),
      Timestamp<&ConflictResolution::resolved_at>("resolved_at"),
      Text<&ConflictResolution::rationale>("rationale", 1, 5000),
      StringList<&ConflictResolution::selected_memory_ids>("selected_memory_ids", 1, 160,
                                                           kMaxListItems),
      OptionalText<&ConflictResolution::merged_memory_id>("merged_memory_id", 1, 160),
  };
  return table;
}

// An empty string in merged_memory_id counts as present here; a blank id is left to the length
// bound of the table, which avoids two messages for one mistake.
void ConflictResolution::Check(Reader& r, const ConflictResolution& c) {
  if (c.strategy == "merge" && !c.merged_memory_id) {
    r.Fail("merged_memory_id", "merge resolution requires merged_memory_id");
  }
}

const Fields<Conflict>& Conflict::Table() {
  static const Fields<Conflict> table{
      Text<&Conflict::conflict_id>("conflict_id", 1, 160),
      Text<&Conflict::workspace_id>("workspace_id", 1, 160),
      OptionalText<&Conflict::goal_id>("goal_id", 1, 160),
      Enum<&Conflict::kind>("kind", "ConflictKind"),
      Text<&Conflict::claim_identity>("claim_identity", 1, 2000),
      StringList<&Conflict::memory_ids>("memory_ids", 1, 160),
      Timestamp<&Conflict::detected_at>("detected_at"),
      Enum<&Conflict::status>("status", "ConflictStatus", "open", /*optional=*/true),
      OptionalModel<&Conflict::resolution>("resolution"),
      IntegerDefault<&Conflict::revision>("revision", 1, 1),
  };
  return table;
}

void Conflict::Check(Reader& r, const Conflict& c) {
  // An absent list is empty by now, so it is reported by this count too.
  if (c.memory_ids.size() < 2) r.Fail("memory_ids", "at least 2 item(s) are required");
  if (Duplicated(c.memory_ids)) r.Fail("memory_ids", "conflict memory_ids must be unique");
  // Fails in both directions: "resolved" without a resolution, and "open" or another status with
  // one.
  if ((c.status == "resolved") != c.resolution.has_value()) {
    r.Fail("resolution",
           "resolved conflicts require resolution and only resolved conflicts may have it");
  }
}

Result<ConflictResolution> DecodeConflictResolution(std::string_view path,
                                                    const canonical::Value& v) {
  return Decode<ConflictResolution>(path, v);
}

Result<Conflict> DecodeConflict(std::string_view path, const canonical::Value& v) {
  return Decode<Conflict>(path, v);
}

}  // namespace darovidiz::domain
