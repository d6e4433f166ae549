// The rows of memories, memory_revisions and conflicts: the fixed statements of the memory
// family and the typed reads and writes over them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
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

}  // namespace darovidiz::service
