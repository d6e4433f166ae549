// What the Core operations on goals, checkpoints and resume, history and timeline, memories and
// conflicts, and drift give back: the receipts that commands return inside an Outcome, and the
// projections that reads return.
//
// A command's receipt is stored with its idempotency record and sent back as the Outcome's
// canonical_json; a repeated command gets the stored text back and rebuilds its value from it.
// So the JSON form of every receipt here is fixed: the canonical encoding of the receipt's
// canonical object (Canonical below, through the record's field table) after the request
// normalisation of the command runner. The decoders read the same objects back strictly.
//
// Three commands return a domain record: a goal (CreateGoal, UpdateGoal, TransitionGoal) and a
// conflict (ResolveConflict) are stored as the record's own canonical object, and the memories
// written by WriteMemory as the object of a MemoryBatch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/checkpoint.h"
#include "internal/domain/conflict.h"
#include "internal/domain/context.h"
#include "internal/domain/drift.h"
#include "internal/domain/event.h"
#include "internal/domain/fields.h"
#include "internal/domain/goal.h"
#include "internal/domain/manifest.h"
#include "internal/domain/memory.h"

namespace darovidiz::core {

namespace errors = platform::errors;
using platform::time::Instant;

// The memories written by one WriteMemory command, in the order written: {"memories": [...]}.
struct MemoryBatch {
  std::vector<domain::MemoryRecord> memories;

  static const domain::Fields<MemoryBatch>& Table();
};

// A recorded checkpoint with the memories written with it. completed_subgoal_ids is always
// empty, since the Core refuses subgoal completions in a checkpoint.
struct CheckpointReceipt {
  domain::Checkpoint checkpoint;
  std::vector<domain::MemoryRecord> memories;
  std::vector<std::string> completed_subgoal_ids;

  static const domain::Fields<CheckpointReceipt>& Table();
};

// The outcome of a drift check: the constraint check of the action, the texts of the further
// drift signals found beside it (in the order found), and the drift events recorded, none when
// the action is allowed.
struct DriftCheckReceipt {
  domain::ActionCheckResult result;
  std::vector<std::string> signals;
  std::vector<domain::DriftEvent> drift_events;

  static const domain::Fields<DriftCheckReceipt>& Table();
};

inline constexpr std::string_view kDriftStatusResolved = "resolved";

// A closed drift event: its new status (always "resolved"), the command's reason, the id of the
// actor that closed it, when, and the stream version after the closing event.
struct DriftResolutionReceipt {
  std::string status = std::string(kDriftStatusResolved);
  std::string reason;
  std::string resolved_by;
  Instant resolved_at;
  int64_t stream_version = 0;
  // Declared last (its key is read first): GCC 12 at -O2 otherwise warns of a
  // maybe-uninitialized string inside the decoded event.
  domain::DriftEvent drift_event;

  static const domain::Fields<DriftResolutionReceipt>& Table();
};

// Everything an agent needs to resume a goal, with a manifest that digests it. The selection
// and order of the lists are the resume operation's. Every list key is written, empty lists as
// [], and an absent checkpoint as null.
struct ResumeBundle {
  std::string bundle_id;
  domain::ExecutionContext context;  // the workspace and session of the resuming call
  domain::Goal goal;
  std::vector<domain::Goal> ancestor_goals;
  std::vector<domain::Goal> subgoals;
  std::vector<domain::MemoryRecord> memories;  // the memories the actor may see
  std::vector<domain::Conflict> conflicts;     // the conflicts among them
  std::vector<domain::DriftEvent> drift_events;
  std::vector<domain::EventRecord> events;
  std::optional<domain::Checkpoint> checkpoint;  // the checkpoint resumed from
  domain::ResumeManifest manifest;
  std::vector<domain::IntegrityWarning> integrity_warnings;  // what the assembly found wrong
  Instant created_at;

  static const domain::Fields<ResumeBundle>& Table();
};

// What an entry of a goal stream's timeline is.
inline constexpr std::string_view kTimelineSourceEvent = "event";
inline constexpr std::string_view kTimelineSourceMemory = "memory";
inline constexpr std::string_view kTimelineSourceConflict = "conflict";
inline constexpr std::string_view kTimelineSourceDriftEvent = "drift_event";
inline constexpr std::string_view kTimelineSourceCheckpoint = "checkpoint";

// One entry of a goal stream's merged timeline. It has no serialised form in the Core: the
// transports project it themselves.
struct TimelineItem {
  std::string source_kind;  // one of the kTimelineSource texts
  std::string resource_id;  // the id of that event, memory, conflict, drift event or checkpoint
  Instant occurred_at;
  std::optional<int64_t> stream_version;  // an event's stream version; absent for other kinds
  canonical::Object payload;              // the resource's canonical object
};

inline constexpr std::string_view kGoalActiveTimeProvenance = "core_goal_lifecycle";

// How long a goal has been active, as observed. Unlike the receipts, callers that send it write
// its tagged JSON text: the keys goal_id, goal_version, stream_version, known,
// elapsed_active_ms, active_since_ms, observed_at_ms and provenance in that order, absent
// optional fields as null.
struct GoalActiveTime {
  std::string goal_id;
  int64_t goal_version = 0;    // when observed
  int64_t stream_version = 0;  // when observed
  bool known = false;          // whether the active time could be established
  // Milliseconds spent in the active status; absent unless known.
  std::optional<int64_t> elapsed_active_ms;
  // Milliseconds since the Unix epoch at which the current active period began; absent when
  // the goal is not active or the time is not known.
  std::optional<int64_t> active_since_ms;
  int64_t observed_at_ms = 0;  // milliseconds since the Unix epoch of the observation
  std::string provenance = std::string(kGoalActiveTimeProvenance);

  // Written only; its tagged text is domain::TaggedJSON.
  static const domain::Fields<GoalActiveTime>& Table();
};

// Strict decoders of the stored receipts (the canonical forms are domain::Canonical of each).
errors::Result<MemoryBatch> DecodeMemoryBatch(std::string_view path, const canonical::Value& v);
errors::Result<CheckpointReceipt> DecodeCheckpointReceipt(std::string_view path,
                                                          const canonical::Value& v);
errors::Result<DriftCheckReceipt> DecodeDriftCheckReceipt(std::string_view path,
                                                          const canonical::Value& v);
errors::Result<DriftResolutionReceipt> DecodeDriftResolutionReceipt(std::string_view path,
                                                                    const canonical::Value& v);
errors::Result<ResumeBundle> DecodeResumeBundle(std::string_view path, const canonical::Value& v);

}  // namespace darovidiz::core
