#include "service/goal.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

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

// A boolean column's argument: an integer on SQLite, a literal the server reads as boolean on
// PostgreSQL.
sql::Param BoolArgument(store::Dialect dialect, bool value) {
  if (dialect == store::Dialect::kPostgreSQL) return sql::Param(value ? "true" : "false");
  return sql::Param(value ? 1 : 0);
}

canonical::Value TextOrNull(const std::optional<std::string>& text) {
  if (!text) return canonical::Value(canonical::Null{});
  return canonical::Value(*text);
}

canonical::Value Texts(const std::vector<std::string>& texts) {
  canonical::Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return canonical::Value(std::move(out));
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

std::string StringArray(const std::vector<std::string>& texts) {
  // An array of strings always has a canonical form.
  return canonical::Encode(Texts(texts)).value_or("[]");
}

core::Fault VersionFault(int64_t expected_stream_version, int64_t current_stream_version,
                         std::optional<int64_t> current_goal_version) {
  core::Fault f = Fault("version_conflict", "The stream or aggregate version has changed.");
  f.current_versions["stream_version"] = current_stream_version;
  if (current_goal_version) f.current_versions["goal_version"] = *current_goal_version;
  f.metadata.Set("expected_stream_version", canonical::Value(expected_stream_version));
  return f;
}

core::Fault InvalidTransitionFault(std::string_view current, std::string_view target) {
  core::Fault f =
      Fault("invalid_goal_transition", fmt::format("Goal cannot transition from {} to {}.",
                                                   errors::Quote(current), errors::Quote(target)));
  f.metadata.Set("current_status", canonical::Value(current));
  f.metadata.Set("target_status", canonical::Value(target));
  return f;
}

errors::Status InsertGoal(const core::CallContext&, const Service&, store::Tx& tx,
                          std::string_view root_goal_id, int64_t stream_version,
                          const core::CommandMeta& meta, const domain::Goal& goal, Instant at) {
  const store::Dialect dialect = tx.Dialect();
  const std::string constraints = DZ_TRY(ProjectList(goal.constraints));
  const std::string criteria = DZ_TRY(ProjectList(goal.criteria));
  const std::string when = TimeText(at);
  const sql::Param args[] = {
      goal.goal_id,
      goal.workspace_id,
      std::string(root_goal_id),
      goal.parent_goal_id,
      goal.owner_agent_id,
      meta.session_id,
      goal.title,
      goal.description,
      BoolArgument(dialect, goal.required_for_parent),
      goal.status,
      JSONArgument(dialect, constraints),
      JSONArgument(dialect, criteria),
      JSONArgument(dialect, StringArray(goal.tags)),
      JSONArgument(dialect, "{}"),
      goal.goal_version,
      goal.parent_goal_id ? int64_t{0} : stream_version,
      TimeText(goal.created_at),
      when,
      when,
      sql::Param::Null(),
      sql::Param::Null(),
  };
  DZ_TRY(tx.ExecContext(
      Bind(dialect,
           "INSERT INTO goals\n(id, workspace, root_goal_id, parent_goal_id, owner_id, "
           "created_session_id, title,\n description, required_for_parent, status, constraints, "
           "criteria, tags, metadata,\n goal_version, stream_version, created_at, updated_at, "
           "status_changed_at, terminal_at, terminal_reason)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, "
           "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      args));
  return {};
}

errors::Status InsertGoalRevision(const core::CallContext&, const Service& service, store::Tx& tx,
                                  std::string_view session_id, const domain::Goal& goal,
                                  Instant at) {
  const std::string id = DZ_TRY(service.NewID());
  const std::string snapshot = DZ_TRY(EncodeProjector(goal));
  const sql::Param args[] = {
      id,
      goal.workspace_id,
      goal.goal_id,
      goal.goal_version,
      JSONArgument(tx.Dialect(), snapshot),
      std::string(session_id),
      TimeText(at),
  };
  DZ_TRY(tx.ExecContext(Bind(tx.Dialect(),
                             "INSERT INTO goal_revisions\n(id, workspace, goal_id, revision, "
                             "snapshot, session_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                        args));
  return {};
}

errors::Status UpdateGoalProjection(const core::CallContext&, store::Tx& tx, Instant at,
                                    const domain::Goal& goal) {
  const store::Dialect dialect = tx.Dialect();
  const std::string constraints = DZ_TRY(ProjectList(goal.constraints));
  const std::string criteria = DZ_TRY(ProjectList(goal.criteria));
  const sql::Param args[] = {
      goal.title,
      goal.description,
      JSONArgument(dialect, constraints),
      JSONArgument(dialect, criteria),
      JSONArgument(dialect, StringArray(goal.tags)),
      TimeText(at),
      goal.workspace_id,
      goal.goal_id,
  };
  DZ_TRY(
      tx.ExecContext(Bind(dialect,
                          "UPDATE goals SET title = ?, description = ?, constraints = ?, "
                          "criteria = ?, tags = ?, updated_at = ? WHERE workspace = ? AND id = ?"),
                     args));
  return {};
}

errors::Status UpdateGoalStatus(const core::CallContext&, store::Tx& tx,
                                const std::optional<std::string>& reason, bool terminal, Instant at,
                                const domain::Goal& goal) {
  const std::string when = TimeText(at);
  const sql::Param args[] = {
      goal.status,
      when,
      terminal ? sql::Param(when) : sql::Param::Null(),
      terminal && reason ? sql::Param(*reason) : sql::Param::Null(),
      when,
      goal.workspace_id,
      goal.goal_id,
  };
  DZ_TRY(tx.ExecContext(Bind(tx.Dialect(),
                             "UPDATE goals SET status = ?, status_changed_at = ?, terminal_at = ?, "
                             "terminal_reason = ?, updated_at = ? WHERE workspace = ? AND id = ?"),
                        args));
  return {};
}

errors::Status InsertMembershipIfMissing(const core::CallContext&, const Service& service,
                                         store::Tx& tx, std::string_view workspace_id,
                                         std::string_view goal_id, std::string_view member_id,
                                         std::string_view role, Instant at) {
  const store::Dialect dialect = tx.Dialect();
  {
    sql::Row row = tx.QueryRowContext(Bind(dialect,
                                           "SELECT id FROM goal_memberships WHERE workspace = ? "
                                           "AND goal_id = ? AND member_id = ?"),
                                      {workspace_id, goal_id, member_id});
    errors::Status found = row.Err();
    if (found) return {};
    if (!NoRows(found)) return found;
  }
  const std::string id = DZ_TRY(service.NewID());
  const std::string when = TimeText(at);
  const sql::Param args[] = {
      id, workspace_id, goal_id, member_id, role, JSONArgument(dialect, "{}"), when, when,
  };
  DZ_TRY(tx.ExecContext(
      Bind(dialect,
           "INSERT INTO goal_memberships (id, workspace, goal_id, member_id, role, status, "
           "metadata, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'active', ?, ?, ?)"),
      args));
  return {};
}

errors::Status EnsureMemberships(const core::CallContext& ctx, const Service& service,
                                 store::Tx& tx, std::string_view goal_id,
                                 std::string_view root_goal_id, const core::CommandMeta& meta,
                                 std::string_view owner, Instant at) {
  std::vector<std::string_view> members{meta.actor.actor_id};
  if (owner != meta.actor.actor_id) members.push_back(owner);
  const std::string& workspace = meta.workspace.workspace_id;
  for (std::string_view member : members) {
    DZ_TRY(InsertMembershipIfMissing(ctx, service, tx, workspace, goal_id, member, "owner", at));
    if (goal_id != root_goal_id) {
      DZ_TRY(InsertMembershipIfMissing(ctx, service, tx, workspace, root_goal_id, member, "member",
                                       at));
    }
  }
  return {};
}

errors::Status RefreshParentLinks(const core::CallContext& ctx, const Service& service,
                                  store::Tx& tx, int64_t stream_version,
                                  std::string_view session_id, bool creating,
                                  const domain::Goal& goal, Instant at) {
  domain::Goal child = goal;
  bool first = true;
  while (child.parent_goal_id) {
    LoadedGoal parent = DZ_TRY(LoadGoal(ctx, tx, child.workspace_id, *child.parent_goal_id));
    domain::SubgoalLink link;
    link.goal_id = child.goal_id;
    link.required = child.required_for_parent;
    link.status = child.status;
    link.goal_version = child.goal_version;
    link.stream_version = stream_version;

    std::vector<domain::SubgoalLink> links = parent.goal.subgoals;
    bool found = false;
    for (domain::SubgoalLink& existing : links) {
      if (existing.goal_id == child.goal_id) {
        existing = link;
        found = true;
      }
    }
    if (!found) {
      if (!(first && creating)) {
        return errors::Fail(Integrity("parent goal snapshot is missing its direct-child link"));
      }
      links.push_back(link);
    }
    DZ_TRY(tx.CASVersion(store::kVersionTargetGoal, child.workspace_id, parent.goal.goal_id,
                         parent.goal.goal_version, parent.goal.goal_version + 1, at));
    parent.goal.subgoals = std::move(links);
    parent.goal.goal_version += 1;
    parent.goal.stream_version = stream_version;
    parent.goal.updated_at = at;
    DZ_TRY(InsertGoalRevision(ctx, service, tx, session_id, parent.goal, at));
    child = std::move(parent.goal);
    first = false;
  }
  return {};
}

errors::Result<canonical::Value> CreateGoalRequest(const std::optional<std::string>& goal_id,
                                                   const core::CommandMeta& meta,
                                                   const core::CreateGoalCommand& cmd) {
  canonical::Array constraints = DZ_TRY(ProjectValueList(cmd.constraints));
  canonical::Array criteria = DZ_TRY(ProjectValueList(cmd.criteria));
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
  canonical::Object goal;
  goal.Set("goal_id", TextOrNull(goal_id));
  goal.Set("parent_goal_id", TextOrNull(cmd.parent_goal_id));
  goal.Set("title", canonical::Value(cmd.title));
  goal.Set("description", canonical::Value(cmd.description));
  goal.Set("status", canonical::Value(cmd.status));
  goal.Set("constraints", canonical::Value(std::move(constraints)));
  goal.Set("criteria", canonical::Value(std::move(criteria)));
  goal.Set("tags", Texts(cmd.tags));
  canonical::Object request;
  request.Set("goal", canonical::Value(std::move(goal)));
  request.Set("parent_goal_id", TextOrNull(cmd.parent_goal_id));
  request.Set("owner_id", TextOrNull(cmd.owner_id));
  request.Set("required_for_parent", canonical::Value(cmd.required_for_parent));
  request.Set("actor", std::move(actor));
  request.Set("session_id", canonical::Value(meta.session_id));
  request.Set("expected_stream_version", canonical::Value(cmd.expected_stream_version));
  return canonical::Value(std::move(request));
}

errors::Result<canonical::Value> UpdateGoalRequest(const core::UpdateGoalCommand& cmd,
                                                   const core::CommandMeta& meta) {
  canonical::Object changes;
  if (cmd.title) changes.Set("title", canonical::Value(*cmd.title));
  if (cmd.description) changes.Set("description", canonical::Value(*cmd.description));
  if (cmd.tags) changes.Set("tags", Texts(*cmd.tags));
  if (cmd.constraints) {
    changes.Set("constraints", canonical::Value(DZ_TRY(ProjectValueList(*cmd.constraints))));
  }
  if (cmd.criteria) {
    changes.Set("criteria", canonical::Value(DZ_TRY(ProjectValueList(*cmd.criteria))));
  }
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
  canonical::Object request;
  request.Set("goal_id", canonical::Value(cmd.goal_id));
  request.Set("changes", canonical::Value(std::move(changes)));
  request.Set("actor", std::move(actor));
  request.Set("session_id", canonical::Value(meta.session_id));
  request.Set("expected_stream_version", canonical::Value(cmd.expected_stream_version));
  request.Set("expected_goal_version", canonical::Value(cmd.expected_goal_version));
  return canonical::Value(std::move(request));
}

errors::Result<canonical::Value> TransitionGoalRequest(const core::CommandMeta& meta,
                                                       const core::TransitionGoalCommand& cmd) {
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
  canonical::Object request;
  request.Set("goal_id", canonical::Value(cmd.goal_id));
  request.Set("target_status", canonical::Value(cmd.target_status));
  request.Set("reason", TextOrNull(cmd.reason));
  request.Set("actor", std::move(actor));
  request.Set("session_id", canonical::Value(meta.session_id));
  request.Set("expected_stream_version", canonical::Value(cmd.expected_stream_version));
  request.Set("expected_goal_version", canonical::Value(cmd.expected_goal_version));
  if (cmd.target_status == "completed") {
    if (cmd.required_checkpoint_id) {
      request.Set("required_checkpoint_id", canonical::Value(*cmd.required_checkpoint_id));
    }
    if (!cmd.required_criterion_evidence.empty()) {
      request.Set("required_criterion_evidence",
                  canonical::Value(DZ_TRY(ProjectValueList(cmd.required_criterion_evidence))));
    }
  }
  return canonical::Value(std::move(request));
}

}  // namespace darovidiz::service
