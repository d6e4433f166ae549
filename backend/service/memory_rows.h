// The rows of memories, memory_revisions and conflicts: the fixed statements of the memory
// family and the typed reads and writes over them.
#pragma once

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

}  // namespace darovidiz::service
