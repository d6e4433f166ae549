// The rows of goals, goal_revisions and goal_memberships: the fixed statements of the goal
// family, the projection row a goal is loaded from, and the typed reads and writes that the
// goal commands, checkpoints and sessions call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/meta.h"
#include "internal/domain/goal.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"
#include "service/service.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
namespace sql = platform::sql;

// The columns of a goal's projection row that loading it reads.
struct GoalRow {
  std::optional<std::string> root_goal_id;  // NULL for a root goal
  std::string status;
  int64_t goal_version = 0;
  std::string updated_at;
  std::optional<std::string> created_session_id;
  int64_t stream_version = 0;  // the stream's version when the goal is its own root
};

// The projection row of (workspace, goal), or nothing.
errors::Result<std::optional<GoalRow>> FindGoalRow(store::Tx& tx, std::string_view workspace_id,
                                                   std::string_view goal_id);
// The stored snapshot JSON of one exact goal revision, or nothing.
errors::Result<std::optional<std::string>> FindGoalSnapshot(store::Tx& tx,
                                                            std::string_view workspace_id,
                                                            std::string_view goal_id,
                                                            int64_t revision);
// The same snapshot column read as text, unchecked, or nothing.
errors::Result<std::optional<std::string>> FindGoalSnapshotText(store::Tx& tx,
                                                                std::string_view workspace_id,
                                                                std::string_view goal_id,
                                                                int64_t revision);
// The stream version of a goal's row, or nothing.
errors::Result<std::optional<int64_t>> FindStreamVersion(store::Tx& tx,
                                                         std::string_view workspace_id,
                                                         std::string_view goal_id);
// The stream version of a root goal of its own tree (no parent, its own root), or nothing.
errors::Result<std::optional<int64_t>> FindRootStreamVersion(store::Tx& tx,
                                                             std::string_view workspace_id,
                                                             std::string_view root_goal_id);
// Whether any workspace has a goal of this id.
errors::Result<bool> GoalIDTaken(store::Tx& tx, std::string_view goal_id);
// The session that created the goal (NULL: none). A missing row fails with sql::kErrNoRows.
errors::Result<std::optional<std::string>> GoalCreatedSession(store::Tx& tx,
                                                              std::string_view workspace_id,
                                                              std::string_view goal_id);

// (revision, stored snapshot) of a goal's revisions in order, at most limit.
errors::Result<std::vector<std::pair<int64_t, sql::Value>>> GoalRevisionRows(
    store::Tx& tx, std::string_view workspace_id, std::string_view goal_id, int64_t limit);
// The goal row's status_changed_at text; a missing row fails with sql::kErrNoRows.
errors::Result<std::string> GoalStatusChangedAt(store::Tx& tx, std::string_view workspace_id,
                                                std::string_view goal_id);

// The filter of a goal listing; every set field narrows it.
struct GoalListFilter {
  std::string workspace_id;
  std::optional<std::string> created_session_id;  // roots created by this session
  std::optional<std::string> parent_goal_id;
  std::optional<std::string> status;
  int64_t limit = 0;
};
// The ids of the listed goals, oldest first (then by id).
errors::Result<std::vector<std::string>> ListGoalIDs(store::Tx& tx, const GoalListFilter& filter);

// Whether member has a membership of the goal (active only, when asked).
errors::Result<bool> MembershipExists(store::Tx& tx, std::string_view workspace_id,
                                      std::string_view goal_id, std::string_view member_id,
                                      bool active_only);

// A new active membership row with empty metadata.
errors::Status InsertMembershipRow(store::Tx& tx, std::string_view id,
                                   std::string_view workspace_id, std::string_view goal_id,
                                   std::string_view member_id, std::string_view role, Instant at);

// Row writers shared by goal creation, update and transition. Each runs in the caller's command
// transaction; database errors come back unchanged.

// The goals row of a new goal: root_goal_id is the goal's own id for a root goal; the stream
// version is written on a root goal's row only (0 on a subgoal's).
errors::Status InsertGoal(const Service& service, store::Tx& tx, std::string_view root_goal_id,
                          int64_t stream_version, const core::CommandMeta& meta,
                          const domain::Goal& goal, Instant at);
// The revision numbered goal.goal_version holding the goal's stored snapshot.
errors::Status InsertGoalRevision(const Service& service, store::Tx& tx,
                                  std::string_view session_id, const domain::Goal& goal,
                                  Instant at);
// Title, description, constraints, criteria, tags and updated_at of the goal's row.
errors::Status UpdateGoalProjection(store::Tx& tx, Instant at, const domain::Goal& goal);
// Status, status_changed_at, terminal_at and terminal_reason (both only for a terminal move)
// and updated_at of the goal's row.
errors::Status UpdateGoalStatus(store::Tx& tx, const std::optional<std::string>& reason,
                                bool terminal, Instant at, const domain::Goal& goal);
// The canonical JSON array of the texts.
std::string StringArray(const std::vector<std::string>& texts);

// The ids of the direct subgoals of a goal, in the database's order.
errors::Result<std::vector<std::string>> ChildGoalIDs(store::Tx& tx, std::string_view workspace_id,
                                                      std::string_view goal_id);
}  // namespace darovidiz::service
