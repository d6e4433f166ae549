// Memories and their conflicts in the Core service: the assembly of a domain conflict from its
// two member revisions, the claim digests, status moves, the memory write and the application
// of a conflict resolution, receipts, and the one rule by which an actor may see a private
// memory (and so a conflict). The rows these read and write are in memory_rows.h.
//
// Every function that takes a transaction runs in the caller's one (a read transaction or the
// command transaction of the runner) and never opens, commits or retries one.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/commands.h"
#include "core/meta.h"
#include "internal/canonical/value.h"
#include "internal/domain/conflict.h"
#include "internal/domain/context.h"
#include "internal/domain/memory.h"
#include "internal/domain/memory_payload.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/time/time.h"
#include "service/memory_rows.h"
#include "service/service.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
namespace sql = platform::sql;
using platform::time::Instant;

// A domain conflict with the records of its two members as they were when it was detected.
struct ConflictWithMembers {
  domain::Conflict conflict;
  std::vector<domain::MemoryRecord> members;  // incumbent, then challenger
};

// The domain conflict of a row: its members from their revision snapshots, its goal only when
// both members name the same goal, and its resolution decoded ("integrity_error" "persisted
// conflict resolution is invalid" when it does not decode).
errors::Result<ConflictWithMembers> ConflictDomain(store::Tx& tx, const ConflictRow& row);

// The conflict held by the stored receipt of a conflict resolution; "integrity_error"
// "persisted conflict receipt is invalid" otherwise.
errors::Result<domain::Conflict> MemoryDecodeConflict(std::string_view bytes);

// A stored array of strings (an empty array gives an empty list); "integrity_error" "persisted
// drift receipt is invalid" for anything else.
errors::Result<std::vector<std::string>> DriftDecodeStrings(const canonical::Value& value);

// Whether the actor may see the memory: it is not "agent_private", or the actor is an
// administrator, or its owner is the actor's id or the actor's agent id (exact comparisons). A
// private memory without an owner is for administrators only.
bool MemoryVisibleTo(const domain::MemoryRecord& record, const domain::ActorContext& actor);
// Whether the actor may see every one of the members (one hidden member hides the conflict).
bool MembersVisibleTo(const std::vector<domain::MemoryRecord>& members,
                      const domain::ActorContext& actor);

// The claim digests of a memory payload (MemoryClaimDigests); a missing payload is
// "domain_validation_failed" "payload is required".
errors::Result<MemoryClaimDigests> MemoryClaim(const std::optional<domain::MemoryPayload>& payload);

// Moves the memory to status at its next revision (compare-and-swap of its revision, the row,
// a new snapshot under a fresh revision id).
errors::Status MemorySetStatus(const Service& service, store::Tx& tx, std::string_view memory_id,
                               std::string_view status, const core::CommandMeta& meta, Instant now);
// MemorySetStatus to "disputed" of an active memory; a memory in any other status is left as
// it is.
errors::Status MemoryMarkDisputed(const Service& service, store::Tx& tx, std::string_view memory_id,
                                  const core::CommandMeta& meta, Instant now);

// Whether a current record and an incoming write are the same write: equal goals, equal
// validity bounds and byte-identical canonical payloads.
bool MemorySameWrite(const domain::MemoryRecord& record, const domain::MemoryWrite& write);
// Whether the half-open intervals [from_a, to_a) and [from_b, to_b) meet; an absent end is
// open.
bool MemoryIntervalsOverlap(Instant from_a, const std::optional<Instant>& to_a, Instant from_b,
                            const std::optional<Instant>& to_b);
// Whether the instant lies in the record's validity: from valid_from (included) to valid_to
// (excluded).
bool MemoryValidAt(Instant at, const domain::MemoryRecord& record);

// The receipt of a memory write: {"memories": [the records' canonical forms]}, normalised.
errors::Result<std::string> MemoryEncodeBatch(const std::vector<domain::MemoryRecord>& records);
// The records of a stored receipt; "integrity_error" "persisted memory receipt is invalid".
errors::Result<std::vector<domain::MemoryRecord>> MemoryDecodeBatch(std::string_view bytes);

// One memory write of a command, inside the command's transaction, for the root stream the
// caller has resolved and authorized: the claim digests, a repeated identical write answered by
// the live memory, the checks and the compare-and-swap of an explicit supersession, the new
// memory with its first revision, and a "value" conflict against every live memory of the same
// claim with another value over an overlapping validity (both sides then disputed). Gives the
// new memory's current record, or the live memory a repeated write matched.
errors::Result<domain::MemoryRecord> MemoryWriteInTx(const core::CallContext& ctx,
                                                     const Service& service, store::Tx& tx,
                                                     std::string_view root_goal_id,
                                                     const core::CommandMeta& meta,
                                                     const domain::MemoryWrite& write, Instant now);

// Applies a resolution's strategy to the members of the conflict (row and built conflict, its
// member records as detected): members not kept are retracted, kept disputed members free of
// other open conflicts become active again. "merge" first checks its merged memory.
errors::Status ConflictApplyResolution(const Service& service, store::Tx& tx,
                                       const std::vector<domain::MemoryRecord>& members,
                                       const core::CommandMeta& meta,
                                       const domain::Conflict& conflict, const ConflictRow& row,
                                       const domain::ConflictResolution& resolution, Instant now);

// Whether the meta's actor may see the conflict of that id in the meta's workspace. Errors of
// the loaders ("not_found" included) come back unchanged.
errors::Result<bool> ConflictVisible(store::Tx& tx, std::string_view conflict_id,
                                     const core::CommandMeta& meta);

// The command time: the service clock, a zero instant refused as a validation fault.
errors::Result<Instant> CommandTime(const Service& service);
// The owners of the private records among records, each once, in first-seen order.
std::vector<std::string> PrivateOwnerIDs(const std::vector<domain::MemoryRecord>& records);

}  // namespace darovidiz::service
