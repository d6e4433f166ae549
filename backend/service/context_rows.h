// The rows of session_context_links and session_working_context, the shared-memory candidates
// of a root that context reads show, and the transaction-scoped advisory lock that
// session-context commands take on PostgreSQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The link of a Side session as stored, whatever its owner and status.
struct ContextLinkRow {
  std::string parent_session_id;
  std::string owner_actor_id;
  int64_t version = 0;
  std::string status;
};
// The link whose Side is side_session_id, or nothing.
errors::Result<std::optional<ContextLinkRow>> FindContextLink(store::Tx& tx,
                                                              std::string_view workspace_id,
                                                              std::string_view side_session_id);

// One session_working_context row as stored, unchecked.
struct WorkingContextColumns {
  std::string owner_actor_id;
  int64_t revision = 0;
  int64_t policy_revision = 0;
  bool capture_enabled = false;
  std::string payload;
  std::string content_hash;
  std::string source_segment_id;
  int64_t source_generation = 0;
  std::string source_turn_id;
  int64_t source_turn_ordinal = 0;
  std::string public_result_digest;
  std::optional<std::string> captured_at;
};
// The session's working-context row, or nothing.
errors::Result<std::optional<WorkingContextColumns>> FindWorkingContext(
    store::Tx& tx, std::string_view workspace_id, std::string_view session_id);
// Inserts the row, or on a row of the same workspace and session updates every column but the
// owner.
errors::Status UpsertWorkingContext(store::Tx& tx, std::string_view workspace_id,
                                    std::string_view session_id, const WorkingContextColumns& row);

// The ids, ascending and at most limit, of the active shared memories of a root that nothing
// superseded and whose claim has no open conflict in the root.
errors::Result<std::vector<std::string>> SharedMemoryCandidates(store::Tx& tx,
                                                                std::string_view workspace_id,
                                                                std::string_view root_goal_id,
                                                                int64_t limit);

}  // namespace darovidiz::service
