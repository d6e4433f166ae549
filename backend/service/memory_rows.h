// The rows of memories, memory_revisions and conflicts: the row structs, their scans, and the
// typed reads and writes over the memory family's fixed statements.
//
// Every function that takes a transaction runs in the caller's one (a read transaction or the
// command transaction of the runner) and never opens, commits or retries one. None of the
// loaders writes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "core/meta.h"
#include "internal/domain/memory.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/time/time.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
namespace sql = platform::sql;
using platform::time::Instant;

// The two digests of a memory payload: the canonical key (Sum of its claim identity object) and
// the value hash (Sum of {"identity": canonical key, "payload": the payload's canonical value}).
// Two memories make the same claim when their keys are equal, and say the same thing when their
// value hashes are.
struct MemoryClaimDigests {
  std::string canonical_key;
  std::string value_hash;
};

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
errors::Result<MemoryRow> MemoryByID(store::Tx& tx, std::string_view workspace,
                                     std::string_view memory_id);

// The memories of a root stream created at or before as_of, in the database's order, narrowed
// by the query's optional filters (goal, visibility, owner, kind, claim identity); its other
// fields are the caller's business.
errors::Result<std::vector<MemoryRow>> MemoryRows(store::Tx& tx, std::string_view workspace,
                                                  std::string_view root_goal_id,
                                                  const core::MemoryQuery& query, Instant as_of);

// Every memories row of a root stream, in the database's order, with its created_at text.
struct MemoryStreamRow {
  MemoryRow row;
  std::string created_at;
};
errors::Result<std::vector<MemoryStreamRow>> MemoryStreamRows(store::Tx& tx,
                                                              std::string_view workspace,
                                                              std::string_view root_goal_id);

// Every memory_revisions row of the memories of a root stream, each with its decoded record. A
// snapshot that does not decode is "integrity_error" "persisted memory snapshot is invalid".
struct MemoryStreamRevision {
  std::string memory_id;
  int64_t revision = 0;
  std::string created_at;
  domain::MemoryRecord record;
};
errors::Result<std::vector<MemoryStreamRevision>> MemoryStreamRevisions(
    store::Tx& tx, std::string_view workspace, std::string_view root_goal_id);

// The record of the memory's newest revision, or of its newest revision recorded at or before
// as_of. Found by memory id alone; "not_found" for resource type "memory revision" when there
// is none.
errors::Result<domain::MemoryRecord> MemoryCurrent(store::Tx& tx, std::string_view memory_id,
                                                   std::optional<Instant> as_of = std::nullopt);

// The record held by one memory_revisions row, found by its own id. A missing row is
// "integrity_error" "conflict is missing an underlying memory revision".
errors::Result<domain::MemoryRecord> MemoryFromRevision(store::Tx& tx,
                                                        std::string_view revision_id);

// The conflict's row in the workspace; "not_found" for resource type "conflict" when there is
// none.
errors::Result<ConflictRow> ConflictByID(store::Tx& tx, std::string_view workspace,
                                         std::string_view conflict_id);

// The ids of the memories that, at as_of, were members of a conflict of the root stream that
// existed and was not yet resolved (whatever its status is now).
errors::Result<std::set<std::string>> MemoryOpenConflictIDs(store::Tx& tx,
                                                            std::string_view workspace,
                                                            std::string_view root_goal_id,
                                                            Instant as_of);

// Whether an open conflict of the root stream already joins the two revisions, in either role.
errors::Result<bool> ConflictExists(store::Tx& tx, std::string_view workspace,
                                    std::string_view root_goal_id, std::string_view revision_a,
                                    std::string_view revision_b);

// Whether an open conflict other than except_conflict_id, of any stream of the workspace, has a
// revision of the memory as a member.
errors::Result<bool> MemoryOtherOpenConflict(store::Tx& tx, std::string_view workspace,
                                             std::string_view memory_id,
                                             std::string_view except_conflict_id);

// The live memories (active or disputed, not superseded) of the root stream that make the claim
// in the same scope: shared ones with no owner, or private ones of that owner. No order.
errors::Result<std::vector<MemoryRow>> MemoryCandidates(store::Tx& tx, std::string_view workspace,
                                                        std::string_view root_goal_id,
                                                        const std::optional<std::string>& owner,
                                                        std::string_view canonical_key,
                                                        std::string_view visibility);

// Records the record at its revision as one memory_revisions row of that id.
errors::Status MemoryInsertRevision(store::Tx& tx, std::string_view revision_id,
                                    std::string_view workspace, const domain::MemoryRecord& record,
                                    std::string_view session_id, Instant now);

// The id of the memory_revisions row of that revision of the memory; "integrity_error" "memory
// projection references a missing exact revision" when there is none.
errors::Result<std::string> MemoryRevisionID(store::Tx& tx, std::string_view memory_id,
                                             int64_t revision);

// The ids of a goal tree's open conflicts, oldest first (then by id).
errors::Result<std::vector<std::string>> OpenConflictIDs(store::Tx& tx,
                                                         std::string_view workspace_id,
                                                         std::string_view root_goal_id);

// A conflict's span as drift attribution reads it.
struct ConflictSpanRow {
  std::string id;
  std::string incumbent_revision_id;
  std::string challenger_revision_id;
  std::string status;
  std::string created_at;
  std::optional<std::string> resolved_at;
};
// The conflicts of a goal tree created by at and not resolved before it (at is stored time
// text).
errors::Result<std::vector<ConflictSpanRow>> ConflictsOpenAt(store::Tx& tx,
                                                             std::string_view workspace_id,
                                                             std::string_view root_goal_id,
                                                             std::string_view at);

// The memory of a memory revision, or nothing.
errors::Result<std::optional<std::string>> FindRevisionMemoryID(store::Tx& tx,
                                                                std::string_view revision_id);
// The stored snapshots of the two memory revisions that exist (none, one or both).
errors::Result<std::vector<sql::Value>> RevisionSnapshots(store::Tx& tx,
                                                          std::string_view revision_a,
                                                          std::string_view revision_b);

// Whether a memory of any workspace has the id.
errors::Result<bool> MemoryIDTaken(store::Tx& tx, std::string_view memory_id);

// The memories row of a new record with its claim digests.
errors::Status InsertMemoryRow(store::Tx& tx, std::string_view root_goal_id,
                               const domain::MemoryRecord& record, const MemoryClaimDigests& claim,
                               Instant now);
// The memory's status at its new revision.
errors::Status UpdateMemoryStatusRow(store::Tx& tx, std::string_view workspace,
                                     std::string_view memory_id, std::string_view status,
                                     int64_t revision, Instant now);
// The memory superseded by successor_id at its new revision.
errors::Status SupersedeMemoryRow(store::Tx& tx, std::string_view workspace,
                                  std::string_view memory_id, std::string_view successor_id,
                                  int64_t revision, Instant now);
// A new open blocking value conflict between two memory revisions, at version 1.
errors::Status InsertConflictRow(store::Tx& tx, std::string_view conflict_id,
                                 std::string_view workspace, std::string_view root_goal_id,
                                 const std::optional<std::string>& goal_id,
                                 std::string_view canonical_key, std::string_view incumbent,
                                 std::string_view challenger, Instant now);
// The conflicts of a goal tree (of one status, when given), oldest first (then by id).
errors::Result<std::vector<ConflictRow>> ListConflictRows(store::Tx& tx, std::string_view workspace,
                                                          std::string_view root_goal_id,
                                                          const std::optional<std::string>& status);
// The conflict resolved at its new version, with the resolution's JSON text.
errors::Status ResolveConflictRow(store::Tx& tx, std::string_view workspace,
                                  std::string_view conflict_id, int64_t version,
                                  std::string_view resolution_json, std::string_view session_id,
                                  Instant now);

// The ids of the current (active or disputed) memories of a root stream that belong to the goal
// or to no goal, by kind, then id.
errors::Result<std::vector<std::string>> GoalCurrentMemoryIDs(store::Tx& tx,
                                                              std::string_view workspace,
                                                              std::string_view root_goal_id,
                                                              std::string_view goal_id);
// The ids of every memory of a root stream, any goal and status, oldest first (then by id).
errors::Result<std::vector<std::string>> AllMemoryIDs(store::Tx& tx, std::string_view workspace,
                                                      std::string_view root_goal_id);
// The snapshot of the memory's revision when the memory belongs to the root stream, or nothing.
errors::Result<std::optional<sql::Value>> StreamMemoryRevisionSnapshot(
    store::Tx& tx, std::string_view workspace, std::string_view memory_id, int64_t revision,
    std::string_view root_goal_id);

}  // namespace darovidiz::service
