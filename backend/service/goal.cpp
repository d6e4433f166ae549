#include "service/goal.h"

#include <optional>
#include <utility>

#include "core/fault.h"
#include "service/faults.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

errors::Error Integrity(std::string detail) {
  return core::AsError(Fault("integrity_error", std::move(detail)));
}

errors::Error Denied(std::string detail) {
  return core::AsError(Fault("authorization_denied", std::move(detail)));
}

bool NoRows(const errors::Status& status) {
  return !status && errors::Is(status.error(), sql::kErrNoRows);
}

}  // namespace

bool IsAdmin(const domain::ActorContext& actor) {
  for (const std::string& role : actor.roles) {
    if (role == "admin" || role == "vantorel:admin") return true;
  }
  return false;
}

errors::Result<LoadedGoal> LoadGoal(const core::CallContext&, store::Tx& tx,
                                    std::string_view workspace_id, std::string_view goal_id) {
  const store::Dialect dialect = tx.Dialect();
  std::optional<std::string> root_id;
  std::string status;
  int64_t goal_version = 0;
  std::string updated_at;
  std::optional<std::string> created_session;
  {
    sql::Row row = tx.QueryRowContext(
        Bind(dialect,
             "SELECT root_goal_id, status, goal_version, updated_at, created_session_id FROM goals "
             "WHERE workspace = ? AND id = ?"),
        {workspace_id, goal_id});
    errors::Status read = row.Err();
    if (NoRows(read)) return errors::Fail(core::AsError(NotFound("goal", goal_id)));
    if (read) read = row.Scan(&root_id, &status, &goal_version, &updated_at, &created_session);
    if (!read) return errors::Fail(read.error());
  }

  sql::Value snapshot;
  {
    sql::Row row = tx.QueryRowContext(
        Bind(dialect,
             "SELECT snapshot FROM goal_revisions WHERE workspace = ? AND goal_id = ? AND "
             "revision = ?"),
        {workspace_id, goal_id, goal_version});
    errors::Status read = row.Err();
    if (NoRows(read)) {
      return errors::Fail(Integrity("goal projection references a missing exact revision"));
    }
    if (read) read = row.Scan(&snapshot);
    if (!read) return errors::Fail(read.error());
  }
  const std::string bytes = DZ_TRY(RawJSON(snapshot));
  domain::Goal goal = DZ_TRY(DecodeGoal(bytes));

  if (created_session) {
    if (goal.origin_session_id && *goal.origin_session_id != *created_session) {
      return errors::Fail(Integrity("goal creation identity does not match its revision"));
    }
    goal.origin_session_id = created_session;
  }

  LoadedGoal loaded;
  loaded.root_goal_id = root_id ? *root_id : std::string(goal_id);

  int64_t stream_version = 0;
  {
    sql::Row row = tx.QueryRowContext(
        Bind(dialect, "SELECT stream_version FROM goals WHERE workspace = ? AND id = ?"),
        {workspace_id, loaded.root_goal_id});
    errors::Status read = row.Err();
    if (NoRows(read)) return errors::Fail(Integrity("goal root projection is missing"));
    if (read) read = row.Scan(&stream_version);
    if (!read) return errors::Fail(read.error());
  }

  const Instant updated = DZ_TRY(ParseTime(updated_at));
  goal.status = std::move(status);
  goal.goal_version = goal_version;
  goal.stream_version = stream_version;
  goal.updated_at = updated;
  loaded.goal = std::move(goal);
  return loaded;
}

errors::Status AuthorizeMembership(const core::CallContext&, store::Tx& tx,
                                   std::string_view root_goal_id, const core::CommandMeta& meta) {
  if (IsAdmin(meta.actor)) return {};
  std::vector<std::string> candidates{meta.actor.actor_id};
  if (meta.actor.agent_id && *meta.actor.agent_id != meta.actor.actor_id) {
    candidates.push_back(*meta.actor.agent_id);
  }
  const std::string statement =
      Bind(tx.Dialect(),
           "SELECT id FROM goal_memberships WHERE workspace = ? AND goal_id = ? AND member_id = ? "
           "AND status = 'active'");
  for (const std::string& member : candidates) {
    sql::Row row =
        tx.QueryRowContext(statement, {meta.workspace.workspace_id, root_goal_id, member});
    errors::Status read = row.Err();
    if (read) return {};
    if (!NoRows(read)) return read;
  }
  return errors::Fail(Denied("actor is not an active member of the goal stream"));
}

}  // namespace darovidiz::service
