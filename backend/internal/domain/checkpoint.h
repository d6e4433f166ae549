// A checkpoint of a goal: how far the work has come, the working state at that moment, the
// versions it was taken at and the digest of the checkpointed state. Beside it, the criterion
// updates and evidence drafts that a checkpoint or a completing transition carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "internal/domain/goal.h"

namespace darovidiz::domain {

// How far the work has come. fraction_complete is always written as a float.
struct ProgressSnapshot {
  double fraction_complete = 0;
  std::string summary;
  std::vector<std::string> milestones_completed;

  static const Fields<ProgressSnapshot>& Table();
  friend bool operator==(const ProgressSnapshot&, const ProgressSnapshot&) = default;
};

// What the agent was doing: its focus, next actions, blockers and free-form state.
struct WorkingState {
  std::optional<std::string> focus;
  std::vector<std::string> next_actions;
  std::vector<std::string> blockers;
  canonical::Object state;

  static const Fields<WorkingState>& Table();
  // State compares by its canonical text.
  friend bool operator==(const WorkingState& a, const WorkingState& b);
};

// A checkpoint of one goal. The record only requires state_hash to be a digest; what it digests
// is computed and verified by the checkpoint operations.
struct Checkpoint {
  std::string checkpoint_id;
  std::string workspace_id;
  std::string goal_id;
  int64_t goal_version = 0;
  int64_t stream_version = 0;
  Instant created_at;
  ProgressSnapshot progress;
  WorkingState working_state;
  std::string state_hash;

  static const Fields<Checkpoint>& Table();
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// A new status for one completion criterion, with evidence for it and an optional note.
struct CriterionUpdate {
  std::string criterion_id;
  CriterionStatus status;
  std::vector<Evidence> evidence;
  std::optional<std::string> note;

  static const Fields<CriterionUpdate>& Table();
  friend bool operator==(const CriterionUpdate&, const CriterionUpdate&) = default;
};

// Evidence offered for a criterion before it has an id and a capture time of its own.
struct CriterionEvidenceDraft {
  std::string criterion_id;
  EvidenceKind kind = "observation";
  std::string summary;
  std::optional<std::string> source_uri;
  std::optional<std::string> content_hash;

  static const Fields<CriterionEvidenceDraft>& Table();
  friend bool operator==(const CriterionEvidenceDraft&, const CriterionEvidenceDraft&) = default;
};

Result<ProgressSnapshot> DecodeProgressSnapshot(std::string_view path, const canonical::Value& v);
Result<WorkingState> DecodeWorkingState(std::string_view path, const canonical::Value& v);
Result<Checkpoint> DecodeCheckpoint(std::string_view path, const canonical::Value& v);
Result<CriterionUpdate> DecodeCriterionUpdate(std::string_view path, const canonical::Value& v);
Result<CriterionEvidenceDraft> DecodeCriterionEvidenceDraft(std::string_view path,
                                                            const canonical::Value& v);

}  // namespace darovidiz::domain
