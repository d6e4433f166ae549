/*
 * Runs the two row locks and the link count of a front-goal freeze inside the caller's
 * transaction, so a lock lasts until that transaction ends.
 */
#include "service/front_goal_rows.h"

namespace darovidiz::service {

namespace sql = platform::sql;

namespace {

// NO KEY UPDATE blocks other writers of the row but lets foreign-key checks against the goal
// proceed, which a plain FOR UPDATE would hold up.
const sql::Statement kLockGoal("SELECT id FROM goals WHERE workspace=? AND id=? FOR NO KEY UPDATE");
const sql::Statement kLockSession("SELECT id FROM sessions WHERE workspace=? AND id=? FOR UPDATE");
const sql::Statement kCountSideLinks(
    "SELECT COUNT(*) FROM session_context_links WHERE workspace=? AND side_session_id=?");

}  // namespace

errors::Result<bool> LockGoalRow(store::Tx& tx, std::string_view workspace_id,
                                 std::string_view goal_id) {
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(kLockGoal, {workspace_id, goal_id}));
  return r.has_value();
}

errors::Result<bool> LockSessionRow(store::Tx& tx, std::string_view workspace_id,
                                    std::string_view session_id) {
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(kLockSession, {workspace_id, session_id}));
  return r.has_value();
}

errors::Result<int64_t> CountSideLinks(store::Tx& tx, std::string_view workspace_id,
                                       std::string_view side_session_id) {
  // COUNT yields one row even without a match, so no links read as 0.
  sql::Row r = tx.QueryRow(kCountSideLinks, {workspace_id, side_session_id});
  int64_t count = 0;
  DZ_TRY(r.Scan(&count));
  return count;
}

}  // namespace darovidiz::service
