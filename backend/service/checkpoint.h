// Checkpoints: the stored rows as the service reads them back, the state hash that binds a
// checkpoint to the exact goal and memory revisions it was taken over, the verification that
// re-derives that hash from the stored revisions, and the completion check that a goal's move to
// completed must pass.
//
// Everything here runs on a transaction the caller holds (a command or a read transaction) and
// never opens, commits or retries one. Nothing here writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "core/meta.h"
#include "internal/canonical/value.h"
#include "internal/domain/checkpoint.h"
#include "internal/domain/goal.h"
#include "internal/domain/memory.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
using platform::time::Instant;

// Kinds of checkpoint rows: a completion checkpoint carries criterion evidence for a completion.
inline constexpr std::string_view kCheckpointKindCompletion = "completion";
inline constexpr std::string_view kCheckpointKindContinuity = "continuity";

// One row of checkpoints as loaded. The two JSON columns are kept as validated JSON text and
// decoded only by the verification.
struct CheckpointRow {
  std::string id;
  std::string workspace;
  std::string root_id;                    // root goal of the checkpoint's stream
  std::optional<std::string> goal_id;     // the goal checkpointed
  std::optional<std::string> session_id;  // the session that recorded it
  std::string kind;                       // kCheckpointKindCompletion or kCheckpointKindContinuity
  int64_t stream = 0;                     // the root stream's version at the checkpoint
  std::string state_hash;
  std::string payload;   // the canonical text of the domain checkpoint
  std::string manifest;  // the retrieval manifest: state_hash, completed_subgoals, evidence
  Instant created_at;
};

// The state hash: the canonical digest of {"goal", "memories", "completed_subgoals",
// "progress", "working_state"} built from the records (lists in order; progress with exactly
// fraction_complete, summary and milestones_completed), after request normalisation. Fails
// with the first canonical-form or encoding error.
errors::Result<std::string> CheckpointStateHash(const domain::Goal& goal,
                                                const std::vector<domain::MemoryRecord>& memories,
                                                const std::vector<domain::Goal>& completed_subgoals,
                                                const domain::ProgressSnapshot& progress,
                                                const domain::WorkingState& working_state);

// The checkpoint row of the workspace with that id: "not_found" for the resource "checkpoint";
// "integrity_error" for invalid stored JSON ("persisted JSON is invalid") or time ("persisted
// timestamp is invalid").
errors::Result<CheckpointRow> LoadCheckpoint(const core::CallContext& ctx, store::Tx& tx,
                                             std::string_view workspace_id,
                                             std::string_view checkpoint_id);

// The goal's newest checkpoint in the stream (greatest stream version, then greatest id), or
// nothing when it has none.
errors::Result<std::optional<CheckpointRow>> LatestCheckpoint(const core::CallContext& ctx,
                                                              store::Tx& tx,
                                                              std::string_view workspace_id,
                                                              std::string_view root_goal_id,
                                                              std::string_view goal_id);

// Re-derives the row's state hash from the exact goal and memory (or completed subgoal)
// revisions it references and gives the checkpoint of its payload when all three stored hashes
// (payload, row and retrieval manifest) equal it. Every refusal is an "integrity_error" that
// names what did not hold. A stored checkpoint is handed on only after this.
errors::Result<domain::Checkpoint> VerifyCheckpoint(const core::CallContext& ctx, store::Tx& tx,
                                                    const CheckpointRow& row);

// What a goal's move to completed rests on: the command's meta, the goal as loaded for the
// transition with its root goal id, and the transition command.
struct CompletionCheck {
  const core::CommandMeta& meta;
  const domain::Goal& goal;
  std::string root_goal_id;
  const core::TransitionGoalCommand& command;
};

// Succeeds when the transition names a verified completion checkpoint of this root stream, goal
// and session, taken at the command's expected goal and stream versions, whose recorded
// evidence equals the command's evidence in order and is present, captured at the checkpoint's
// time, in the goal's revision at the checkpoint. A checkpoint of another root, goal or session
// is "not_found" exactly as an unknown one; the other refusals are
// "completion_handshake_required", "version_conflict" or "integrity_error".
errors::Status VerifyCompletionCheckpoint(const core::CallContext& ctx, store::Tx& tx,
                                          const CompletionCheck& check);

// The fault of a completion that lacks its handshake (no checkpoint named, not a completion
// checkpoint, no evidence): "completion_handshake_required" (422) naming the operation and the
// fields that complete a goal.
errors::Error CompletionHandshakeRequired();

}  // namespace darovidiz::service
