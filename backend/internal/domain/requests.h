// The Core requests: the arguments of the Core operations on goals, checkpoints and resume,
// history and timeline, memories and conflicts, and drift, with the request tables through which
// the transports read them (request_fields.h).
//
// These are plain values that the callers (the continuity API, the MCP server, the agent session
// facade, the session host) fill from their own requests; none of them has a canonical JSON form.
// A command enters the idempotency check as the canonical request object that its operation
// builds from these fields, the meta's actor and the session; a query is never serialised.
// Callers fill every field, and the operations read a field left at its zero value as its
// comment says. "Expected" versions are what the caller last saw: the operation refuses a
// mismatch as a version conflict. A stream version is the version of a root goal's continuity
// stream; a goal version is the goal's revision number. The Core names them in core/commands.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/checkpoint.h"
#include "internal/domain/conflict.h"
#include "internal/domain/drift.h"
#include "internal/domain/enums.h"
#include "internal/domain/goal.h"
#include "internal/domain/memory.h"
#include "internal/domain/request_fields.h"

namespace darovidiz::domain {

// Goals.

// The goal read by GetGoal and GetGoalActiveTime.
struct GoalQuery {
  std::string goal_id;

  // How the transports read it.
  static const RequestFields<GoalQuery>& Request();
};

// The goals listed by ListGoals.
struct GoalListQuery {
  std::optional<std::string> parent_goal_id;  // only the direct subgoals of this goal
  std::optional<GoalStatus> status;           // only goals in this status
  int64_t limit = 0;                          // most goals; 0 or less means 100

  // The most goals the list returns.
  int64_t EffectiveLimit() const;

  // How the transports read it.
  static const RequestFields<GoalListQuery>& Request();
};

inline constexpr int64_t kGoalListDefaultLimit = 100;

// A new goal.
struct CreateGoalCommand {
  std::string goal_id;  // empty: the service draws one
  std::optional<std::string> parent_goal_id;
  std::string title;
  std::string description;
  GoalStatus status;  // the starting status: only draft or active are accepted
  std::vector<std::string> tags;
  std::vector<CompletionCriterion> criteria;  // at least one
  std::vector<GoalConstraint> constraints;
  // The owning agent; absent means the actor's agent id, else the actor id; when given it
  // must be one of those two.
  std::optional<std::string> owner_id;
  bool required_for_parent = false;     // whether the parent's completion waits for this subgoal
  int64_t expected_stream_version = 0;  // not negative
  // When set, every criterion's updated_at becomes the creation instant. Never serialised and
  // not part of the request object: a repeat with and without it is the same request.
  bool stamp_criteria_at_creation = false;

  // How the transports read it.
  static const RequestFields<CreateGoalCommand>& Request();
};

// A change of a goal; every field left absent keeps the stored value.
struct UpdateGoalCommand {
  std::string goal_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;  // an empty list clears them
  std::optional<std::vector<GoalConstraint>> constraints;
  std::optional<std::vector<CompletionCriterion>> criteria;
  int64_t expected_stream_version = 0;
  int64_t expected_goal_version = 0;

  // How the transports read it.
  static const RequestFields<UpdateGoalCommand>& Request();
};

// A move of a goal to another status, along the goal transition table.
struct TransitionGoalCommand {
  std::string goal_id;
  GoalStatus target_status;
  std::optional<std::string> reason;
  // For a move to completed: the completion checkpoint that proves it, and the criterion
  // evidence that the completion rests on.
  std::optional<std::string> required_checkpoint_id;
  std::vector<CriterionEvidenceDraft> required_criterion_evidence;
  int64_t expected_stream_version = 0;
  int64_t expected_goal_version = 0;

  // How the transports read it.
  static const RequestFields<TransitionGoalCommand>& Request();
};

// Checkpoints and resume.

// A subgoal that a checkpoint claims to complete. The Core refuses every checkpoint that lists
// one: a subgoal is completed by its own transition.
struct SubgoalCompletion {
  std::string goal_id;
  int64_t expected_goal_version = 0;
  int64_t expected_stream_version = 0;
  std::vector<Evidence> evidence;

  // How the transports read it.
  static const RequestFields<SubgoalCompletion>& Request();
};

// A checkpoint of a goal with the memories, criterion evidence and criterion updates written
// with it. One evidence draft per criterion, and no criterion is both updated and given
// evidence in one checkpoint.
struct CheckpointCommand {
  std::string goal_id;
  std::optional<std::string> checkpoint_id;  // absent: the service draws one
  ProgressSnapshot progress;
  WorkingState working_state;
  std::vector<MemoryWrite> memory_writes;
  std::vector<CriterionEvidenceDraft> criterion_evidence;
  std::vector<CriterionUpdate> criterion_updates;
  std::vector<SubgoalCompletion> subgoal_completions;  // refused when not empty
  int64_t expected_stream_version = 0;
  int64_t expected_goal_version = 0;

  // How the transports read it.
  static const RequestFields<CheckpointCommand>& Request();
};

// The content of a checkpoint command sent before under the meta's idempotency key, so that the
// service can tell that the stored command is the same one.
struct RecoverCompletionCheckpointQuery {
  std::string goal_id;
  ProgressSnapshot progress;
  WorkingState working_state;
  std::vector<CriterionEvidenceDraft> criterion_evidence;
};

// A resume of a goal.
struct ResumeGoalCommand {
  std::string goal_id;
  std::optional<std::string> checkpoint_id;  // absent: the latest checkpoint
  // A label under which RecoverResume may later find the bundle again.
  std::optional<std::string> replay_scope;
  int64_t expected_stream_version = 0;

  // How the transports read it.
  static const RequestFields<ResumeGoalCommand>& Request();
};

// The resume command sent before under the meta's idempotency key.
struct RecoverResumeQuery {
  std::string goal_id;
  std::optional<std::string> checkpoint_id;  // as in the resume command
  std::string replay_scope;                  // required ("resume replay scope is required")
};

// History and timeline.

// The events read by History, and the stream merged by Timeline.
struct HistoryQuery {
  std::string goal_id;  // a goal of the stream read
  // History: only events with a sequence greater than this. Timeline covers the whole stream.
  int64_t after_version = 0;
  // History: most events, 0 or less meaning all. Timeline: most items, 0 or less meaning 500,
  // at most 2000.
  int64_t limit = 0;

  // The most events History returns; none means every event after after_version.
  std::optional<int64_t> HistoryLimit() const;
  // The most items Timeline returns.
  int64_t TimelineLimit() const;

  // How the transports read it: for History, and for Timeline.
  static const RequestFields<HistoryQuery>& Request();
  static const RequestFields<HistoryQuery>& TimelineRequest();
};

inline constexpr int64_t kTimelineDefaultLimit = 500;
inline constexpr int64_t kTimelineMaxLimit = 2000;

// Memories and conflicts.

// The most memory writes one command carries (a memory batch, or a checkpoint's writes): every
// write runs inside the one command transaction, so the batch is what one caller holds the
// writer for.
inline constexpr size_t kMaxMemoryWrites = 1000;

// A batch of memories joining the stream of one root goal, written in order.
struct WriteMemoryCommand {
  std::string root_goal_id;
  std::vector<MemoryWrite> writes;
  int64_t expected_stream_version = 0;

  // How the transports read it.
  static const RequestFields<WriteMemoryCommand>& Request();
};

// The memories searched by QueryMemories; an optional filter left absent does not filter.
struct MemoryQuery {
  std::string root_goal_id;  // required
  std::optional<std::string> goal_id;
  std::optional<MemoryVisibility> visibility;
  std::optional<std::string> owner_agent_id;
  std::optional<MemoryKind> kind;
  std::optional<std::string> canonical_identity;  // the claim identity
  std::optional<std::string> query;               // free text that ranks the results
  std::optional<Instant> valid_at;                // absent: now
  std::optional<Instant> known_at;                // absent: now
  std::vector<MemoryStatus> statuses;             // empty: active only
  int64_t limit = 0;  // 0 means 50, a negative value means none, at most 500

  // The most records the query returns (0 for none).
  int64_t EffectiveLimit() const;
  // The statuses admitted.
  std::vector<MemoryStatus> EffectiveStatuses() const;

  // How the transports read it.
  static const RequestFields<MemoryQuery>& Request();
};

// The conflicts listed by ListConflicts.
struct ConflictQuery {
  std::string goal_id;  // a goal of the stream; required ("goal_id is required")
  std::optional<ConflictStatus> status;
  int64_t limit = 0;  // 0 means 50, a negative value means none, at most 500

  // The most conflicts the list returns (0 for none).
  int64_t EffectiveLimit() const;

  // How the transports read it.
  static const RequestFields<ConflictQuery>& Request();
};

inline constexpr int64_t kRecordListDefaultLimit = 50;
inline constexpr int64_t kRecordListMaxLimit = 500;

// The resolution of an open conflict; the resolution's resolved_by must be the calling actor.
struct ResolveConflictCommand {
  std::string conflict_id;
  ConflictResolution resolution;
  int64_t expected_stream_version = 0;
  int64_t expected_conflict_revision = 0;  // the conflict's expected revision

  // How the transports read it.
  static const RequestFields<ResolveConflictCommand>& Request();
};

// Drift.

// A planned action tested against the constraints of a goal.
struct CheckDriftCommand {
  std::string goal_id;
  ActionIntent action;
  int64_t expected_stream_version = 0;

  // How the transports read it.
  static const RequestFields<CheckDriftCommand>& Request();
};

// The closing of a drift event. The reason is trimmed and holds 1 to 5000 characters ("drift
// resolution reason is required", "drift resolution reason cannot exceed 5000 characters").
struct ResolveDriftCommand {
  std::string drift_event_id;
  std::string reason;
  int64_t expected_stream_version = 0;

  // How the transports read it.
  static const RequestFields<ResolveDriftCommand>& Request();
};

}  // namespace darovidiz::domain
