// The rows of session_context_links and the transaction-scoped advisory lock that
// session-context commands take on PostgreSQL.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors/errors.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;

// How many links would break the link rules for Main main and Side side: main already a Side,
// side already a Side, or side already a Main.
errors::Result<int64_t> CountConflictingLinks(store::Tx& tx, std::string_view workspace_id,
                                              std::string_view main_session_id,
                                              std::string_view side_session_id);
// Writes the active link of side to main at version 1.
errors::Status InsertContextLink(store::Tx& tx, std::string_view workspace_id,
                                 std::string_view owner_actor_id, std::string_view side_session_id,
                                 std::string_view main_session_id, std::string_view created_at);
// How many active links of this owner tie side to main.
errors::Result<int64_t> CountActiveLinks(store::Tx& tx, std::string_view workspace_id,
                                         std::string_view side_session_id,
                                         std::string_view main_session_id,
                                         std::string_view owner_actor_id);
// Takes the transaction-scoped advisory lock of key (PostgreSQL only).
errors::Status AdvisoryLock(store::Tx& tx, int64_t key);

}  // namespace darovidiz::service
