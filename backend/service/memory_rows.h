// The rows of memories, memory_revisions and conflicts: the fixed statements of the memory
// family and the typed reads and writes over them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/time/time.h"
#include "service/memory_conflict.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
namespace sql = platform::sql;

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

}  // namespace darovidiz::service
