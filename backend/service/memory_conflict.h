// Memories and their conflicts in the Core database: the rows of memories and conflicts as the
// service reads them, the revision snapshots that hold whole memory records, the assembly of a
// domain conflict from its two member revisions, the open-conflict probes, and the one rule by
// which an actor may see a private memory (and so a conflict).
//
// Every function that takes a transaction runs in the caller's one (a read transaction or the
// command transaction of the runner) and never opens, commits or retries one. None of the
// loaders writes. Statements use "?" placeholders, bound for the transaction's dialect.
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
#include "service/service.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
namespace sql = platform::sql;
using platform::time::Instant;

// One memories row as the loaders read it.
struct MemoryRow {
  std::string id;
  std::string workspace;
  std::string root_id;  // root goal of the stream
  std::optional<std::string> goal_id;
  std::optional<std::string> owner_id;  // set for private memories
  int64_t revision = 0;                 // the current revision
  std::string kind;                     // as stored, not validated
  std::string visibility;               // as stored, not validated
  std::string status;                   // as stored, not validated
  std::string canonical_key;            // the claim identity
  std::string value_hash;               // digest of the identity with the value
  Instant valid_from;
  std::optional<Instant> valid_to;  // absent: open
  std::optional<std::string> superseded_by;
};

// One conflicts row as the loaders read it.
struct ConflictRow {
  std::string id;
  std::string workspace;
  std::string root_id;
  std::optional<std::string> goal_id;  // as the memory write stored it; not used for the domain
  std::string canonical_key;
  std::string kind;
  std::string incumbent_revision_id;   // memory_revisions.id of the earlier memory
  std::string challenger_revision_id;  // memory_revisions.id of the later memory
  std::string status;
  int64_t version = 0;
  std::optional<std::string> resolution;  // canonical JSON of the resolution, when resolved
  Instant created_at;
};

// The fourteen columns of a memory row, in the order MemoryScan reads them.
inline constexpr std::string_view kMemoryColumns =
    "id, workspace, root_goal_id, goal_id, revision, kind, visibility, owner_id, status, "
    "canonical_key, canonical_value_hash, valid_from, valid_to, superseded_by";
// The twelve columns of a conflict row, in the order ConflictScan reads them.
inline constexpr std::string_view kConflictColumns =
    "id, workspace, root_goal_id, goal_id, canonical_key, kind, incumbent_memory_revision_id, "
    "challenger_memory_revision_id, status, version, resolution, created_at";

// The memory row at the reader's current row (kMemoryColumns in order). A time column that does
// not parse is "integrity_error" "persisted timestamp is invalid".
errors::Result<MemoryRow> MemoryScan(const sql::RowReader& row);
// The conflict row at the reader's current row (kConflictColumns in order).
errors::Result<ConflictRow> ConflictScan(const sql::RowReader& row);

// The memory's row in the workspace; "not_found" for resource type "memory" when there is none.
errors::Result<MemoryRow> MemoryByID(const core::CallContext& ctx, store::Tx& tx,
                                     std::string_view workspace, std::string_view memory_id);

// The memories of a root stream created at or before as_of, in the database's order, narrowed
// by the query's optional filters (goal, visibility, owner, kind, claim identity); its other
// fields are the caller's business.
errors::Result<std::vector<MemoryRow>> MemoryRows(const core::CallContext& ctx, store::Tx& tx,
                                                  std::string_view workspace,
                                                  std::string_view root_goal_id,
                                                  const core::MemoryQuery& query, Instant as_of);

// The record of the memory's newest revision, or of its newest revision recorded at or before
// as_of. Found by memory id alone; "not_found" for resource type "memory revision" when there
// is none.
errors::Result<domain::MemoryRecord> MemoryCurrent(const core::CallContext& ctx, store::Tx& tx,
                                                   std::string_view memory_id,
                                                   std::optional<Instant> as_of = std::nullopt);

// The record held by one memory_revisions row, found by its own id. A missing row is
// "integrity_error" "conflict is missing an underlying memory revision".
errors::Result<domain::MemoryRecord> MemoryFromRevision(const core::CallContext& ctx, store::Tx& tx,
                                                        std::string_view revision_id);

// The conflict's row in the workspace; "not_found" for resource type "conflict" when there is
// none.
errors::Result<ConflictRow> ConflictByID(const core::CallContext& ctx, store::Tx& tx,
                                         std::string_view workspace, std::string_view conflict_id);

// A domain conflict with the records of its two members as they were when it was detected.
struct ConflictWithMembers {
  domain::Conflict conflict;
  std::vector<domain::MemoryRecord> members;  // incumbent, then challenger
};

// The domain conflict of a row: its members from their revision snapshots, its goal only when
// both members name the same goal, and its resolution decoded ("integrity_error" "persisted
// conflict resolution is invalid" when it does not decode).
errors::Result<ConflictWithMembers> ConflictDomain(const core::CallContext& ctx, store::Tx& tx,
                                                   const ConflictRow& row);

// The conflict held by the stored receipt of a conflict resolution; "integrity_error"
// "persisted conflict receipt is invalid" otherwise.
errors::Result<domain::Conflict> MemoryDecodeConflict(std::string_view bytes);

// The ids of the memories that, at as_of, were members of a conflict of the root stream that
// existed and was not yet resolved (whatever its status is now).
errors::Result<std::set<std::string>> MemoryOpenConflictIDs(const core::CallContext& ctx,
                                                            store::Tx& tx,
                                                            std::string_view workspace,
                                                            std::string_view root_goal_id,
                                                            Instant as_of);

// Whether an open conflict of the root stream already joins the two revisions, in either role.
errors::Result<bool> ConflictExists(const core::CallContext& ctx, store::Tx& tx,
                                    std::string_view workspace, std::string_view root_goal_id,
                                    std::string_view revision_a, std::string_view revision_b);

// Whether an open conflict other than except_conflict_id, of any stream of the workspace, has a
// revision of the memory as a member.
errors::Result<bool> MemoryOtherOpenConflict(const core::CallContext& ctx, store::Tx& tx,
                                             std::string_view workspace, std::string_view memory_id,
                                             std::string_view except_conflict_id);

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

// The two digests of a memory payload: the canonical key (Sum of its claim identity object) and
// the value hash (Sum of {"identity": canonical key, "payload": the payload's canonical value}).
// Two memories make the same claim when their keys are equal, and say the same thing when their
// value hashes are. A missing payload is "domain_validation_failed" "payload is required".
struct MemoryClaimDigests {
  std::string canonical_key;
  std::string value_hash;
};
errors::Result<MemoryClaimDigests> MemoryClaim(const std::optional<domain::MemoryPayload>& payload);

// The live memories (active or disputed, not superseded) of the root stream that make the claim
// in the same scope: shared ones with no owner, or private ones of that owner. No order.
errors::Result<std::vector<MemoryRow>> MemoryCandidates(const core::CallContext& ctx, store::Tx& tx,
                                                        std::string_view workspace,
                                                        std::string_view root_goal_id,
                                                        const std::optional<std::string>& owner,
                                                        std::string_view canonical_key,
                                                        std::string_view visibility);

// Records the record at its revision as one memory_revisions row of that id.
errors::Status MemoryInsertRevision(const core::CallContext& ctx, store::Tx& tx,
                                    std::string_view revision_id, std::string_view workspace,
                                    const domain::MemoryRecord& record, std::string_view session_id,
                                    Instant now);

// Moves the memory to status at its next revision (compare-and-swap of its revision, the row,
// a new snapshot under a fresh revision id).
errors::Status MemorySetStatus(const core::CallContext& ctx, const Service& service, store::Tx& tx,
                               std::string_view memory_id, std::string_view status,
                               const core::CommandMeta& meta, Instant now);
// MemorySetStatus to "disputed" of an active memory; a memory in any other status is left as
// it is.
errors::Status MemoryMarkDisputed(const core::CallContext& ctx, const Service& service,
                                  store::Tx& tx, std::string_view memory_id,
                                  const core::CommandMeta& meta, Instant now);

// The id of the memory_revisions row of that revision of the memory; "integrity_error" "memory
// projection references a missing exact revision" when there is none.
errors::Result<std::string> MemoryRevisionID(const core::CallContext& ctx, store::Tx& tx,
                                             std::string_view memory_id, int64_t revision);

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
errors::Status ConflictApplyResolution(const core::CallContext& ctx, const Service& service,
                                       store::Tx& tx,
                                       const std::vector<domain::MemoryRecord>& members,
                                       const core::CommandMeta& meta,
                                       const domain::Conflict& conflict, const ConflictRow& row,
                                       const domain::ConflictResolution& resolution, Instant now);

// Whether the meta's actor may see the conflict of that id in the meta's workspace. Errors of
// the loaders ("not_found" included) come back unchanged.
errors::Result<bool> ConflictVisible(const core::CallContext& ctx, store::Tx& tx,
                                     std::string_view conflict_id, const core::CommandMeta& meta);

// The command time: the service clock, a zero instant refused as a validation fault.
errors::Result<Instant> CommandTime(const Service& service);
// The owners of the private records among records, each once, in first-seen order.
std::vector<std::string> PrivateOwnerIDs(const std::vector<domain::MemoryRecord>& records);

}  // namespace darovidiz::service
