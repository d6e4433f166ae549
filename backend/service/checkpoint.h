// Checkpoints: the stored rows as the service reads them back, the state hash that binds a
// checkpoint to the exact goal and memory revisions it was taken over, the verification that
// re-derives that hash from the stored revisions, the completion check that a goal's move to
// completed must pass (all in checkpoint_verify.cpp), and the pieces of the checkpoint command
// (with Service::Checkpoint and Service::RecoverCompletionCheckpoint in checkpoint.cpp).
//
// The loaders and checks run on a transaction the caller holds (a command or a read
// transaction), never open, commit or retry one, and write nothing; InsertCheckpoint writes in
// the caller's command transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "core/meta.h"
#include "core/receipts.h"
#include "internal/canonical/value.h"
#include "internal/domain/checkpoint.h"
#include "internal/domain/goal.h"
#include "internal/domain/memory.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"
#include "service/service.h"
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
// The same fault with another detail.
errors::Error CompletionHandshakeFault(std::string_view detail);

// The progress part of a state object: exactly fraction_complete, summary and
// milestones_completed.
canonical::Value CheckpointProgressObject(const domain::ProgressSnapshot& progress);

// The canonical forms of the records, in order; the first failure comes back as it is.
template <class R>
errors::Result<canonical::Array> CanonicalRecords(const std::vector<R>& records) {
  canonical::Array out;
  out.reserve(records.size());
  for (const R& r : records) out.push_back(DZ_TRY(domain::Canonical(r)));
  return out;
}

// The checkpoint command.

// The progress of a command decoded back from its canonical object: fraction_complete within
// 0.0 and 1.0, summary trimmed and 1 to 5000 characters, milestones trimmed. A refusal is
// "domain_validation_failed" with the decoder's message.
errors::Result<domain::ProgressSnapshot> NormalizeProgress(
    const domain::ProgressSnapshot& progress);
// The working state decoded back from its canonical object (focus and list items trimmed, an
// absent state an empty object); a refusal is "domain_validation_failed" with the message.
errors::Result<domain::WorkingState> NormalizeWorkingState(const domain::WorkingState& state);

// The canonical request of a checkpoint command: goal_id, checkpoint_id (null when absent),
// progress, working_state, memory_writes, criterion_updates, criterion_evidence (only when
// there is evidence), subgoal_completions (always empty), actor, session_id and the two
// expected versions. Fails with the first canonical-form error.
errors::Result<canonical::Object> CheckpointRequest(const core::CommandMeta& meta,
                                                    const core::CheckpointCommand& cmd);

// The goal after the checkpoint's criterion changes: each evidence draft becomes an update to
// "satisfied" with one new evidence item (a fresh id, captured at `now`), applied after the
// caller's updates; an update replaces the criterion's status and updated_at and adds the
// evidence whose ids the criterion lacks. The goal version rises by one and the stream version
// becomes `stream`. A draft or update naming no criterion of the goal is refused
// ("unknown criterion %q"), drafts first.
errors::Result<domain::Goal> ApplyCriterionChanges(
    const Service& service, const std::vector<domain::CriterionUpdate>& updates,
    const std::vector<domain::CriterionEvidenceDraft>& drafts, int64_t stream,
    const domain::Goal& goal, Instant now);

// Writes the checkpoint's row, its retrieval manifest and one item per memory record (ordinals
// from 0, each naming the memory's revision row); checkpoint_value is the checkpoint's canonical
// form, stored as its payload.
errors::Status InsertCheckpoint(const Service& service, store::Tx& tx,
                                std::string_view root_goal_id, const core::CommandMeta& meta,
                                const domain::Checkpoint& checkpoint,
                                const canonical::Value& checkpoint_value,
                                const std::vector<domain::MemoryRecord>& memories,
                                const std::vector<domain::CriterionEvidenceDraft>& drafts,
                                Instant now);

// The stored bytes of a receipt: {"checkpoint", "memories", "completed_subgoal_ids"},
// request-normalised and canonically encoded.
errors::Result<std::string> EncodeCheckpointReceipt(const core::CheckpointReceipt& receipt);
// As above, with the canonical form of the receipt's checkpoint already made.
errors::Result<std::string> EncodeCheckpointReceipt(const core::CheckpointReceipt& receipt,
                                                    canonical::Value checkpoint);
// A stored receipt read back strictly; "integrity_error" "cached checkpoint receipt is invalid"
// for bytes that are no JSON object or memories that are no array.
errors::Result<core::CheckpointReceipt> DecodeCheckpointReceipt(std::string_view bytes);

// Whether both checkpoints have canonical forms and those are canonically equal.
bool CheckpointEqual(const domain::Checkpoint& a, const domain::Checkpoint& b);

}  // namespace darovidiz::service
