// The rows a front-goal freeze reads: the row locks it takes on PostgreSQL and the count of the
// side-context links that name a session as their side session.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors/errors.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;

// Locks the goal row against concurrent updates (FOR NO KEY UPDATE); whether it exists.
errors::Result<bool> LockGoalRow(store::Tx& tx, std::string_view workspace_id,
                                 std::string_view goal_id);
// Locks the session row (FOR UPDATE); whether it exists.
errors::Result<bool> LockSessionRow(store::Tx& tx, std::string_view workspace_id,
                                    std::string_view session_id);
// How many context links name the session as their side session.
errors::Result<int64_t> CountSideLinks(store::Tx& tx, std::string_view workspace_id,
                                       std::string_view side_session_id);

}  // namespace darovidiz::service
