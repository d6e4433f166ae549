// Stored drift events and who may see them. A drift raised by an unresolved memory conflict may
// speak of private memories; the stored payload then says whose they were, or that the conflict
// was shared. Rows written before those markers existed are attributed after the fact from the
// stream's continuity events, the stored command receipts and the memory revisions.
//
// Every function runs in the caller's transaction and writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/meta.h"
#include "internal/canonical/value.h"
#include "internal/domain/context.h"
#include "internal/domain/drift.h"
#include "internal/domain/memory.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
using platform::time::Instant;

// The explanation clause of the memory-conflict signal.
inline constexpr std::string_view kDriftConflictClause =
    "goal stream has an unresolved memory conflict";

// One drift_events row as loaded.
struct DriftRow {
  std::string id;
  std::string root_goal_id;
  std::string status;         // as stored ("open", "resolved", ...)
  canonical::Object payload;  // the whole stored payload
  domain::DriftEvent event;   // its drift_event member, or the whole payload
  Instant occurred_at;
};

// The drift event of that id in the workspace: "not_found" for resource type "drift event";
// "integrity_error" when the payload is not a JSON object ("persisted drift payload is
// invalid") or its event does not decode ("persisted drift event is invalid").
errors::Result<DriftRow> DriftLoad(const core::CallContext& ctx, store::Tx& tx,
                                   std::string_view workspace_id, std::string_view drift_event_id);

// Every drift event of a goal tree, whatever its status, oldest first (then by id), read in one
// query; each as DriftLoad gives it.
errors::Result<std::vector<DriftRow>> DriftLoadTree(const core::CallContext& ctx, store::Tx& tx,
                                                    std::string_view workspace_id,
                                                    std::string_view root_goal_id);

// Whether the actor may see the drift event at all.
errors::Result<bool> DriftVisibleToActor(const core::CallContext& ctx, store::Tx& tx,
                                         const DriftRow& row, const domain::ActorContext& actor);

// The drift event as the actor may see it: whole, or with the memory-conflict clause taken out
// of its explanation.
errors::Result<domain::DriftEvent> DriftProjectForActor(const core::CallContext& ctx, store::Tx& tx,
                                                        const DriftRow& row,
                                                        const domain::ActorContext& actor);

// The explanation without the memory-conflict clause: clauses split at ";", trimmed, empty ones
// and the conflict clause dropped, the rest joined with "; "; "legacy drift requires review"
// when nothing is left.
std::string DriftStripConflictClause(std::string_view explanation);

// Whether the actor holds an administrator role or is the owner (by actor id or agent id).
bool DriftActorMatches(const domain::ActorContext& actor, std::string_view owner_id);

// What legacy attribution concludes of an unmarked row.
struct DriftAttribution {
  std::vector<std::string> owners;  // sorted, distinct; may be empty
  bool attributed = false;
  bool independent_signal = false;  // the explanation has a clause besides the conflict clause
};

errors::Result<DriftAttribution> DriftLegacyAttribution(const core::CallContext& ctx, store::Tx& tx,
                                                        const DriftRow& row);

// Raised by the memory-conflict signal alone: kind "evidence", outcome "warn" and the conflict
// clause somewhere in the explanation.
bool DriftLegacyConflictOnly(const domain::DriftEvent& event);
// Whether the explanation has a non-empty clause other than the conflict clause.
bool DriftLegacyHasIndependentSignal(const domain::DriftEvent& event);

// The sequence of the "drift.detected" event of the stream that carries this drift's id, or
// nothing when there is none. Searched in the event's workspace and the row's root stream.
errors::Result<std::optional<int64_t>> DriftDetectionSequence(const core::CallContext& ctx,
                                                              store::Tx& tx, const DriftRow& row);

// Whether a conflict was open when the drift was detected, and whether that could be decided.
struct DriftOpenAtSequence {
  bool open = false;
  bool decided = false;
};
errors::Result<DriftOpenAtSequence> DriftConflictOpenAtSequence(
    const core::CallContext& ctx, store::Tx& tx, std::string_view workspace_id,
    std::string_view root_goal_id, int64_t detection_sequence, std::string_view conflict_id,
    std::string_view challenger_revision_id, std::string_view conflict_status);

// The sequence of the earliest event of the command whose receipt lists the memory, or nothing.
errors::Result<std::optional<int64_t>> DriftMemoryCreationSequence(const core::CallContext& ctx,
                                                                   store::Tx& tx,
                                                                   std::string_view workspace_id,
                                                                   std::string_view root_goal_id,
                                                                   std::string_view memory_id);

// Whether the stored receipt of that command is an object whose member is the text value. A
// missing receipt or one that is not an object answers false; an error of the read (the
// database's, a cancellation, a stored response that is not JSON) comes back as the error.
errors::Result<bool> DriftIdempotencyResponseContains(const core::CallContext& ctx, store::Tx& tx,
                                                      std::string_view workspace_id,
                                                      std::string_view idempotency_key,
                                                      std::string_view member,
                                                      std::string_view value);
// Whether the stored receipt of that command lists the memory under "memories"; answers and
// errors as above.
errors::Result<bool> DriftIdempotencyResponseContainsMemory(const core::CallContext& ctx,
                                                            store::Tx& tx,
                                                            std::string_view workspace_id,
                                                            std::string_view idempotency_key,
                                                            std::string_view memory_id);

// The two records of the conflict's member revisions, in the database's order.
errors::Result<std::vector<domain::MemoryRecord>> DriftConflictMemories(
    const core::CallContext& ctx, store::Tx& tx, std::string_view revision_a,
    std::string_view revision_b);
// Whether neither member of a conflict between the two revisions is "agent_private".
errors::Result<bool> DriftConflictShared(const core::CallContext& ctx, store::Tx& tx,
                                         std::string_view revision_a, std::string_view revision_b);

}  // namespace darovidiz::service
