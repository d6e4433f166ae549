// The resume of a goal (Service::ResumeGoal in resume_goal.cpp), its replay and its recovery
// (resume_replay.cpp): what a bundle gathers from the goal stream for the calling actor, the
// stream's contiguity check, the anchor written into the "goal.resumed" event, and the re-check
// of a stored bundle before it is handed out again. The stored form itself is resume.h's.
//
// Every function runs in the caller's transaction; only UpdateResumeAnchor writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/meta.h"
#include "core/receipts.h"
#include "internal/domain/conflict.h"
#include "internal/domain/drift.h"
#include "internal/domain/goal.h"
#include "internal/domain/memory.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"
#include "service/drift.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
using platform::time::Instant;

// Passes when the stream's stored sequences are exactly 1 to version (none for version 0);
// "integrity_error" "continuity event stream is not contiguous" otherwise.
errors::Status AssertContiguousEventStream(store::Tx& tx, std::string_view workspace_id,
                                           std::string_view root_goal_id, int64_t version);

// The goal's ancestors, nearest first; "integrity_error" "goal ancestry contains a cycle" when
// the parent links return to a goal already met.
errors::Result<std::vector<domain::Goal>> ResumeAncestors(const core::CallContext& ctx,
                                                          store::Tx& tx, const domain::Goal& goal);
// The goal's direct subgoals: those not completed or abandoned first, then by id.
errors::Result<std::vector<domain::Goal>> ResumeChildren(const core::CallContext& ctx,
                                                         store::Tx& tx,
                                                         std::string_view workspace_id,
                                                         std::string_view goal_id);
// The current memories of the goal (and of the stream without a goal) that the actor may see
// and that are current at now on both time axes, by payload kind, then id.
errors::Result<std::vector<domain::MemoryRecord>> ResumeMemories(store::Tx& tx,
                                                                 std::string_view root_goal_id,
                                                                 std::string_view goal_id,
                                                                 const core::CommandMeta& meta,
                                                                 Instant now);
// The open conflicts of the stream whose members the actor may all see, oldest first.
errors::Result<std::vector<domain::Conflict>> ResumeConflicts(store::Tx& tx,
                                                              std::string_view root_goal_id,
                                                              const core::CommandMeta& meta);
// The open warn or block drift events of the stream the actor may see, as projected for it.
errors::Result<std::vector<domain::DriftEvent>> ResumeDrift(const core::CallContext& ctx,
                                                            store::Tx& tx,
                                                            std::string_view root_goal_id,
                                                            const core::CommandMeta& meta);
// Every drift event row of the stream, whatever its status, oldest first (then by id).
errors::Result<std::vector<DriftRow>> AllDriftRows(const core::CallContext& ctx, store::Tx& tx,
                                                   std::string_view workspace_id,
                                                   std::string_view root_goal_id);

// Sets the five anchor members beside "event" in the stored payload of the "goal.resumed"
// event; "integrity_error" "resume event was not persisted" when the row cannot be read back.
errors::Status UpdateResumeAnchor(store::Tx& tx, std::string_view event_id,
                                  std::string_view goal_id, const core::CommandMeta& meta,
                                  std::string_view manifest_hash, std::string_view cache_anchor);

// What a stored bundle is re-checked against before it is handed out again.
struct ResumeReplayInput {
  std::string goal_id;
  std::optional<std::string> checkpoint_id;
  int64_t expected_stream_version = 0;
  std::string root_goal_id;
  const store::IdempotencyRecord* record = nullptr;  // the stored receipt
  std::string current_request_hash;
};

// The stored bundle proved against the database (its command context and session, its one
// anchored "goal.resumed" event, its manifest, requested checkpoint and every carried revision)
// and filtered for the meta's actor; the first mismatch refuses it whole with an
// "integrity_error".
errors::Result<core::ResumeBundle> SanitizeResumeReplay(const core::CallContext& ctx, store::Tx& tx,
                                                        const ResumeReplayInput& input,
                                                        const core::CommandMeta& meta,
                                                        core::ResumeBundle cached);

// Passes when the cached goal equals its stored revision at its goal version, stream version
// and updated_at aside.
errors::Status VerifyCachedGoalRevision(store::Tx& tx, std::string_view workspace_id,
                                        const domain::Goal& cached);

// The cached events the actor may still see, in order, each rebuilt from its stored row.
errors::Result<std::vector<domain::EventRecord>> FilterCachedEvents(
    const core::CallContext& ctx, store::Tx& tx, std::string_view root_goal_id,
    const std::vector<domain::EventRecord>& cached, const core::CommandMeta& meta);

}  // namespace darovidiz::service
