/*
 * Loads, authorizes, creates, edits, lists and transitions goals. The goals row holds the current
 * projection, goal_revisions holds a snapshot for each goal version, and the stream_version of the
 * root's row counts the writes of the whole tree. A write command builds a canonical request and
 * gives RunCommand a replay and an execute function. Execute checks access and versions, advances
 * the versions, writes row and revision, renews the links in the ancestors and appends an event,
 * all in one transaction. Row, revision and version must change together, since LoadGoal refuses a
 * row whose exact revision is absent.
 */
#include "service/goal.h"

#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/contract.h"
#include "core/fault.h"
#include "internal/policy/policy.h"
#include "service/checkpoint.h"
#include "service/drift.h"
#include "service/event.h"
#include "service/faults.h"
#include "service/memory_conflict.h"
#include "service/meta.h"
#include "service/runner.h"
#include "service/session.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// For stored rows that contradict each other, as opposed to wrong input from the caller.
errors::Error Integrity(std::string detail) {
  return core::AsError(Fault("integrity_error", std::move(detail)));
}

errors::Error Denied(std::string detail) {
  return core::AsError(Fault("authorization_denied", std::move(detail)));
}

// Separates an empty result from a failed query. Callers test it before treating an error as a
// store failure, because an absent row often has a meaning of its own, such as a goal id that is
// still free.
bool NoRows(const errors::Status& status) {
  return !status && errors::Is(status.error(), sql::kErrNoRows);
}

// A boolean column's argument: an integer on SQLite, a literal the server reads as boolean on
// PostgreSQL.
sql::Param BoolArgument(store::Dialect dialect, bool value) {
  if (dialect == store::Dialect::kPostgreSQL) return sql::Param(value ? "true" : "false");
  return sql::Param(value ? 1 : 0);
}

// An absent text becomes an explicit null, so the key stays in the request and an absent value
// remains distinct from an empty one.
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

// Roles are compared as whole texts, case included. One match is enough, and an actor without
// roles is no admin.
bool IsAdmin(const domain::ActorContext& actor) {
  for (const std::string& role : actor.roles) {
    if (role == "admin" || role == "vantorel:admin") return true;
  }
  return false;
}

// Puts a goal together from three reads: its row, the snapshot of the row's exact version, and the
// root's row for the stream version. A missing goal is the caller's fault and gives not_found; a
// missing revision or root is contradictory storage and gives integrity_error. No access check
// happens here, so callers authorize with the returned root id.
errors::Result<LoadedGoal> LoadGoal(const core::CallContext&, store::Tx& tx,
                                    std::string_view workspace_id, std::string_view goal_id) {
  const store::Dialect dialect = tx.Dialect();
  std::optional<std::string> root_id;
  std::string status;
  int64_t goal_version = 0;
  std::string updated_at;
  std::optional<std::string> created_session;
  {
    sql::Row row = tx.QueryRow(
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
    // The revision is looked up by the row's goal_version, not by the highest one stored. A row at
    // version 4 needs revision 4, even if revision 3 exists.
    sql::Row row = tx.QueryRow(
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

  // The session that created the goal is held in the row. It fills a snapshot that lacks it, and a
  // snapshot naming another session is refused instead of being overwritten.
  if (created_session) {
    if (goal.origin_session_id && *goal.origin_session_id != *created_session) {
      return errors::Fail(Integrity("goal creation identity does not match its revision"));
    }
    goal.origin_session_id = created_session;
  }

  LoadedGoal loaded;
  // A row without a root id is taken as its own root.
  loaded.root_goal_id = root_id ? *root_id : std::string(goal_id);

  int64_t stream_version = 0;
  {
    // The stream version is read from the root's row because the whole tree shares that counter.
    // If the root stands at 9, a subgoal whose snapshot says 4 is returned with 9.
    sql::Row row = tx.QueryRow(
        Bind(dialect, "SELECT stream_version FROM goals WHERE workspace = ? AND id = ?"),
        {workspace_id, loaded.root_goal_id});
    errors::Status read = row.Err();
    if (NoRows(read)) return errors::Fail(Integrity("goal root projection is missing"));
    if (read) read = row.Scan(&stream_version);
    if (!read) return errors::Fail(read.error());
  }

  const Instant updated = DZ_TRY(ParseTime(updated_at));
  // The row wins over the snapshot for status, versions and update time. The snapshot's stream
  // version in particular goes out of date when another goal of the tree is written.
  goal.status = std::move(status);
  goal.goal_version = goal_version;
  goal.stream_version = stream_version;
  goal.updated_at = updated;
  loaded.goal = std::move(goal);
  return loaded;
}

// Membership is checked on the root goal, which therefore speaks for the whole tree. An actor may
// qualify by its own id or by its agent id, and an admin needs no membership.
errors::Status AuthorizeMembership(const core::CallContext&, store::Tx& tx,
                                   std::string_view root_goal_id, const core::CommandMeta& meta) {
  if (IsAdmin(meta.actor)) return {};
  std::vector<std::string> candidates{meta.actor.actor_id};
  // The agent id is tried second, and is left out when it equals the actor id, which would repeat
  // the same query.
  if (meta.actor.agent_id && *meta.actor.agent_id != meta.actor.actor_id) {
    candidates.push_back(*meta.actor.agent_id);
  }
  const std::string statement =
      Bind(tx.Dialect(),
           "SELECT id FROM goal_memberships WHERE workspace = ? AND goal_id = ? AND member_id = ? "
           "AND status = 'active'");
  for (const std::string& member : candidates) {
    sql::Row row = tx.QueryRow(statement, {meta.workspace.workspace_id, root_goal_id, member});
    errors::Status read = row.Err();
    // The first active membership settles it. No row moves on to the next candidate, while any
    // other error ends the check and is returned as it is.
    if (read) return {};
    if (!NoRows(read)) return read;
  }
  return errors::Fail(Denied("actor is not an active member of the goal stream"));
}

// Ties a call that names a session to the goal tree created by that session. Without a session id
// this check passes and membership alone decides. The admin exemption is not repeated here, so an
// admin who names a session still has to meet it.
errors::Status AuthorizeSessionGoal(const core::CallContext& ctx, store::Tx& tx,
                                    std::string_view root_goal_id, const core::CommandMeta& meta) {
  if (meta.session_id.empty()) return {};
  if (!OwnedContinuitySession(ctx, tx, meta.session_id, meta)) {
    return errors::Fail(Denied("session goal access requires its owned continuity session"));
  }
  std::optional<std::string> created_session;
  sql::Row row = tx.QueryRow(Bind(tx.Dialect(),
                                  "SELECT created_session_id FROM goals WHERE "
                                  "workspace = ? AND id = ?"),
                             {meta.workspace.workspace_id, root_goal_id});
  if (errors::Status read = row.Scan(&created_session); !read) return read;
  // The creating session is read from the root's row, so a subgoal is judged by the session that
  // created its root. A root without a creating session matches no session.
  if (created_session && *created_session == meta.session_id) return {};
  return errors::Fail(Denied("this goal belongs to another session"));
}

// Both checks must pass. The session check runs first, so its refusal is the one reported when
// both would fail.
errors::Status Authorize(const core::CallContext& ctx, store::Tx& tx, std::string_view root_goal_id,
                         const core::CommandMeta& meta) {
  DZ_TRY(AuthorizeSessionGoal(ctx, tx, root_goal_id, meta));
  return AuthorizeMembership(ctx, tx, root_goal_id, meta);
}

// Loading comes first because the checks need the root id, which only the goal's row can supply.
// An unknown id therefore ends as not_found before access is considered.
errors::Result<LoadedGoal> AuthorizeGoal(const core::CallContext& ctx, store::Tx& tx,
                                         std::string_view goal_id, const core::CommandMeta& meta) {
  LoadedGoal loaded = DZ_TRY(LoadGoal(ctx, tx, meta.workspace.workspace_id, goal_id));
  DZ_TRY(Authorize(ctx, tx, loaded.root_goal_id, meta));
  return loaded;
}

// Requires a session that is already bound to this root and does not bind it. Replays use it,
// since answering a stored result should not change the session.
errors::Status ValidateExistingSessionRoot(const core::CallContext& ctx, store::Tx& tx,
                                           std::string_view root_goal_id,
                                           const core::CommandMeta& meta) {
  SessionRow session = DZ_TRY(OwnedContinuitySession(ctx, tx, meta.session_id, meta));
  if (session.root_goal_id && *session.root_goal_id == root_goal_id) return {};
  return errors::Fail(Denied("session is not bound to this goal stream"));
}

std::string StringArray(const std::vector<std::string>& texts) {
  // An array of strings always has a canonical form.
  return canonical::Encode(Texts(texts)).value_or("[]");
}

// With 3 expected and 5 current, current_versions carries stream_version 5 and the metadata
// expected_stream_version 3, so the caller can reload and retry. The goal's version is added when
// the caller knows it, which is not the case for a root that does not exist yet.
core::Fault VersionFault(int64_t expected_stream_version, int64_t current_stream_version,
                         std::optional<int64_t> current_goal_version) {
  core::Fault f = Fault("version_conflict", "The stream or aggregate version has changed.");
  f.current_versions["stream_version"] = current_stream_version;
  if (current_goal_version) f.current_versions["goal_version"] = *current_goal_version;
  f.metadata.Set("expected_stream_version", canonical::Value(expected_stream_version));
  return f;
}

// The detail quotes both statuses for a reader; the metadata repeats them unquoted so that a
// program need not parse the sentence.
core::Fault InvalidTransitionFault(std::string_view current, std::string_view target) {
  core::Fault f =
      Fault("invalid_goal_transition", fmt::format("Goal cannot transition from {} to {}.",
                                                   errors::Quote(current), errors::Quote(target)));
  f.metadata.Set("current_status", canonical::Value(current));
  f.metadata.Set("target_status", canonical::Value(target));
  return f;
}

// Writes the row of a new goal and nothing else. The caller adds the revision, memberships, parent
// links and event in the same transaction. Apart from created_at, which comes from the goal, the
// times are the one passed in.
errors::Status InsertGoal(const core::CallContext&, const Service&, store::Tx& tx,
                          std::string_view root_goal_id, int64_t stream_version,
                          const core::CommandMeta& meta, const domain::Goal& goal, Instant at) {
  const store::Dialect dialect = tx.Dialect();
  const std::string constraints = DZ_TRY(ProjectList(goal.constraints));
  const std::string criteria = DZ_TRY(ProjectList(goal.criteria));
  const std::string when = TimeText(at);
  // The arguments follow the column list by position, so a new column needs its argument and
  // placeholder at the same place. A subgoal's row stores 0 as stream version because the root's
  // row holds the counter. The two terminal columns start as NULL, as a new goal can only be draft
  // or active.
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
  DZ_TRY(tx.Exec(
      Bind(dialect,
           "INSERT INTO goals\n(id, workspace, root_goal_id, parent_goal_id, owner_id, "
           "created_session_id, title,\n description, required_for_parent, status, constraints, "
           "criteria, tags, metadata,\n goal_version, stream_version, created_at, updated_at, "
           "status_changed_at, terminal_at, terminal_reason)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, "
           "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      args));
  return {};
}

// Stores the goal as it stands under its goal_version. LoadGoal searches for exactly that number,
// so a change that raises goal_version has to call this before the transaction ends.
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
  DZ_TRY(tx.Exec(Bind(tx.Dialect(),
                      "INSERT INTO goal_revisions\n(id, workspace, goal_id, revision, "
                      "snapshot, session_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                 args));
  return {};
}

// Writes the editable columns alone. Status has its own update, and neither version is set here:
// the caller advances both with CASVersion first. The snapshot in goal_revisions must be added
// separately to match.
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
  DZ_TRY(tx.Exec(Bind(dialect,
                      "UPDATE goals SET title = ?, description = ?, constraints = ?, "
                      "criteria = ?, tags = ?, updated_at = ? WHERE workspace = ? AND id = ?"),
                 args));
  return {};
}

// Writes the status and what depends on it. A terminal status stores the time and the reason if
// there is one; another status sets both columns to NULL. Pausing with a reason thus keeps no
// reason in the row, but TransitionGoal still puts it into the event.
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
  DZ_TRY(tx.Exec(Bind(tx.Dialect(),
                      "UPDATE goals SET status = ?, status_changed_at = ?, terminal_at = ?, "
                      "terminal_reason = ?, updated_at = ? WHERE workspace = ? AND id = ?"),
                 args));
  return {};
}

// A row of whatever role and status counts as present and is left untouched. A repeated call
// therefore neither changes a role nor reactivates a membership that is no longer active.
errors::Status InsertMembershipIfMissing(const core::CallContext&, const Service& service,
                                         store::Tx& tx, std::string_view workspace_id,
                                         std::string_view goal_id, std::string_view member_id,
                                         std::string_view role, Instant at) {
  const store::Dialect dialect = tx.Dialect();
  {
    sql::Row row = tx.QueryRow(Bind(dialect,
                                    "SELECT id FROM goal_memberships WHERE workspace = ? "
                                    "AND goal_id = ? AND member_id = ?"),
                               {workspace_id, goal_id, member_id});
    errors::Status found = row.Err();
    if (found) return {};
    if (!NoRows(found)) return found;
  }
  const std::string id = DZ_TRY(service.NewID());
  const std::string when = TimeText(at);
  // The order follows the placeholders, with the status written as a literal in the statement
  // between role and metadata.
  const sql::Param args[] = {
      id, workspace_id, goal_id, member_id, role, JSONArgument(dialect, "{}"), when, when,
  };
  DZ_TRY(
      tx.Exec(Bind(dialect,
                   "INSERT INTO goal_memberships (id, workspace, goal_id, member_id, role, status, "
                   "metadata, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'active', ?, ?, ?)"),
              args));
  return {};
}

// Makes the actor and the owner "owner" of the goal and, for a subgoal, "member" of the root. The
// root membership is needed because AuthorizeMembership looks at the root alone. For actor a and
// owner b on subgoal g2 under g1, that is up to four rows; someone who already owns g1 keeps that
// role.
errors::Status EnsureMemberships(const core::CallContext& ctx, const Service& service,
                                 store::Tx& tx, std::string_view goal_id,
                                 std::string_view root_goal_id, const core::CommandMeta& meta,
                                 std::string_view owner, Instant at) {
  std::vector<std::string_view> members{meta.actor.actor_id};
  // An owner who is also the actor is listed once.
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

// Carries a changed goal up to the root. Each parent stores a link with the child's status and
// version, so a new child version makes the parent's snapshot outdated and the parent needs a new
// version as well. If g3 reaches version 4, g2 goes from 2 to 3 with the link g3 at 4, then g1
// from 5 to 6 with the link g2 at 3. All of them carry the same stream version.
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

    // The links are changed on a copy and moved back once the version has been advanced, so
    // parent.goal still holds its loaded state for the comparison.
    std::vector<domain::SubgoalLink> links = parent.goal.subgoals;
    bool found = false;
    for (domain::SubgoalLink& existing : links) {
      if (existing.goal_id == child.goal_id) {
        existing = link;
        found = true;
      }
    }
    // A missing link is expected in one place, the direct parent of a goal that is just being
    // created. Anywhere else, or further up, it means the stored snapshots disagree.
    if (!found) {
      if (!(first && creating)) {
        return errors::Fail(Integrity("parent goal snapshot is missing its direct-child link"));
      }
      links.push_back(link);
    }
    // The version that was just loaded is the expected one, so a parent changed by someone else in
    // between ends the command instead of being overwritten.
    DZ_TRY(tx.CASVersion(store::kVersionTargetGoal, child.workspace_id, parent.goal.goal_id,
                         parent.goal.goal_version, parent.goal.goal_version + 1, at));
    parent.goal.subgoals = std::move(links);
    parent.goal.goal_version += 1;
    parent.goal.stream_version = stream_version;
    parent.goal.updated_at = at;
    DZ_TRY(InsertGoalRevision(ctx, service, tx, session_id, parent.goal, at));
    // The updated parent becomes the child of the next round, so its own parent receives the
    // raised version. The loop ends at the goal without a parent.
    child = std::move(parent.goal);
    first = false;
  }
  return {};
}

// Built from the command and the metadata rather than from the finished goal, so neither a
// generated id nor the clock gets in. Either would make a retry under the same key look like a
// different command. A generated id shows as null here.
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

// A field that is not being changed is left out of changes altogether. Clearing the tags gives an
// empty array and leaving them alone gives no key, so the two requests differ.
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

// The expected versions belong to the request: repeating a transition with newer versions under
// the same key is a different command.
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
  // The completion anchors are added just for a completion and just when they are set, so other
  // transitions keep the same request shape. TransitionGoal refuses anchors on another target
  // before it comes here, so none are dropped silently.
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

namespace {

// Terminal goals accept no edits and no new subgoals, and a transition into one of these statuses
// fills the terminal columns.
bool IsTerminal(std::string_view status) { return status == "completed" || status == "abandoned"; }

errors::Error Validation(std::string detail) {
  return core::AsError(ValidationFault(std::move(detail)));
}

// The goal's canonical form decoded back: texts trimmed, defaults applied; either failure is a
// validation fault with the error's text.
errors::Result<domain::Goal> Normalized(const domain::Goal& goal) {
  // The round trip puts the goal into the form a later load will produce, so the snapshot, the
  // event and the answer agree on it.
  errors::Result<canonical::Value> v = domain::Canonical(goal);
  if (!v) return errors::Fail(Validation(v.error().Message()));
  errors::Result<domain::Goal> decoded = domain::DecodeGoal("goal", *v);
  if (!decoded) return errors::Fail(Validation(decoded.error().Message()));
  return std::move(*decoded);
}

// The payload of a goal event: {"goal": the goal's canonical object}; callers add more.
errors::Result<canonical::Object> GoalEventPayload(const domain::Goal& goal) {
  canonical::Value v = DZ_TRY(domain::Canonical(goal));
  canonical::Object payload;
  payload.Set("goal", std::move(v));
  return payload;
}

// The answer's text comes from the same encoder as the revision snapshot. It is made before the
// goal moves into the result, since the moved goal could no longer be encoded.
errors::Result<CommandValue<domain::Goal>> GoalValue(domain::Goal goal, int64_t status,
                                                     int64_t stream) {
  std::string json = DZ_TRY(EncodeProjector(goal));
  return CommandValue<domain::Goal>{std::move(goal), std::move(json), status, stream};
}

}  // namespace

// Answers a repeated update or transition with the stored goal, after checking the caller's access
// as it is now. An actor who has lost the membership since then is refused although the command
// once succeeded.
CommandReplay<domain::Goal> GoalReplay(const core::CommandMeta& meta, std::string goal_id,
                                       int64_t status) {
  // The function is returned to the caller, so it owns copies of meta and the goal id and does not
  // refer to the arguments.
  return [meta, goal_id = std::move(goal_id), status](
             const core::CallContext& ctx, store::Tx& tx,
             const store::IdempotencyRecord& record) -> errors::Result<CommandValue<domain::Goal>> {
    LoadedGoal current = DZ_TRY(AuthorizeGoal(ctx, tx, goal_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(ctx, tx, current.root_goal_id, meta));
    domain::Goal stored = DZ_TRY(DecodeGoal(record.Response));
    // The stream version is the one from the time of the command. If the command reached 5 and the
    // tree has since moved to 8, the replay still answers 5.
    const int64_t stream = stored.stream_version;
    return CommandValue<domain::Goal>{std::move(stored), record.Response, status, stream};
  };
}

// Validates and assembles the goal before the transaction, then writes it in execute. A root
// starts a stream of its own at 1, while a subgoal advances the stream of its root, and its
// creation also gives each ancestor a new version.
errors::Result<core::Outcome<domain::Goal>> Service::CreateGoal(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::CreateGoalCommand& cmd) {
  errors::Result<Instant> clock = Now();
  if (!clock) return errors::Fail(Validation(clock.error().Message()));
  const Instant now = *clock;
  // Remembers whether the caller chose the id. It stays empty for a generated one, since a retry
  // generates another id and must still produce an equal request.
  std::optional<std::string> caller_id;
  std::string goal_id = cmd.goal_id;
  if (goal_id.empty()) {
    goal_id = DZ_TRY(NewID());
  } else {
    caller_id = cmd.goal_id;
  }
  if (cmd.title.empty() || cmd.description.empty() || cmd.criteria.empty()) {
    return errors::Fail(Validation("title, description and at least one criterion are required"));
  }
  if (cmd.status != "draft" && cmd.status != "active") {
    return errors::Fail(Validation("new goals must start in draft or active status"));
  }
  if (cmd.expected_stream_version < 0) {
    return errors::Fail(Validation("expected_stream_version cannot be negative"));
  }
  // The owner defaults to the agent when the actor has one, otherwise to the actor itself.
  std::string owner = meta.actor.agent_id ? *meta.actor.agent_id : meta.actor.actor_id;
  if (cmd.owner_id) {
    owner = *cmd.owner_id;
    // An explicit owner may name the actor or its own agent and nobody else, because the owner
    // receives an "owner" membership further down.
    if (owner != meta.actor.actor_id && (!meta.actor.agent_id || owner != *meta.actor.agent_id)) {
      return errors::Fail(core::AsError(
          Fault("authorization_denied",
                "v0.1 goal creation cannot grant ownership or membership to another actor")));
    }
  }

  domain::Goal assembled;
  assembled.goal_id = goal_id;
  assembled.workspace_id = meta.workspace.workspace_id;
  assembled.parent_goal_id = cmd.parent_goal_id;
  assembled.owner_agent_id = owner;
  // A meta without a session is refused by the runner's metadata check, after these.
  if (!meta.session_id.empty()) assembled.origin_session_id = meta.session_id;
  assembled.required_for_parent = cmd.required_for_parent;
  assembled.title = cmd.title;
  assembled.description = cmd.description;
  assembled.status = cmd.status;
  assembled.constraints = cmd.constraints;
  assembled.criteria = cmd.criteria;
  // The first version is 1, matching the first revision. The stream version is a placeholder that
  // execute replaces once it knows the root.
  assembled.goal_version = 1;
  assembled.stream_version = 0;
  assembled.created_at = now;
  assembled.updated_at = now;
  assembled.tags = cmd.tags;
  // The creation time goes into the assembled goal, not into the command, so the clock stays out
  // of the request built below.
  if (cmd.stamp_criteria_at_creation) {
    for (domain::CompletionCriterion& c : assembled.criteria) c.updated_at = now;
  }
  domain::Goal goal = DZ_TRY(Normalized(assembled));
  const canonical::Value request = DZ_TRY(CreateGoalRequest(caller_id, meta, cmd));

  const Service& service = *this;
  CommandReplay<domain::Goal> replay =
      [&meta](
          const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<CommandValue<domain::Goal>> {
    // The id is taken from the stored goal. On a retry without a caller id, goal_id above holds a
    // newly generated value that was never stored.
    domain::Goal stored = DZ_TRY(DecodeGoal(record.Response));
    LoadedGoal current = DZ_TRY(AuthorizeGoal(c, tx, stored.goal_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(c, tx, current.root_goal_id, meta));
    const int64_t stream = stored.stream_version;
    return CommandValue<domain::Goal>{std::move(stored), record.Response, core::kStatusCreated,
                                      stream};
  };
  CommandExecute<domain::Goal> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<CommandValue<domain::Goal>> {
    const store::Dialect dialect = tx.Dialect();
    {
      // The lookup has no workspace condition, so an id already used in another workspace is
      // refused as well.
      sql::Row row =
          tx.QueryRow(Bind(dialect, "SELECT id FROM goals WHERE id = ?"), {goal.goal_id});
      errors::Status found = row.Err();
      if (found) return errors::Fail(Validation("goal_id already exists"));
      if (!NoRows(found)) return errors::Fail(found.error());
    }
    std::string root_goal_id;
    int64_t stream = 0;
    if (goal.parent_goal_id) {
      LoadedGoal parent =
          DZ_TRY(LoadGoal(c, tx, meta.workspace.workspace_id, *goal.parent_goal_id));
      if (IsTerminal(parent.goal.status)) {
        return errors::Fail(Validation("cannot create a subgoal under a terminal parent goal"));
      }
      root_goal_id = parent.root_goal_id;
      DZ_TRY(Authorize(c, tx, root_goal_id, meta));
      DZ_TRY(EnsureSession(c, service, tx, root_goal_id, now, meta));
      // The stream advances by compare-and-set: with 4 expected and 4 stored, the root moves to 5
      // and the subgoal is created at 5. Two creations that both expect 4 cannot both succeed.
      DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, meta.workspace.workspace_id,
                           root_goal_id, cmd.expected_stream_version,
                           cmd.expected_stream_version + 1, now));
      stream = cmd.expected_stream_version + 1;
    } else {
      // A new root has no earlier stream, so 0 is the only version a caller can expect. Expecting
      // 3 gives a conflict that reports 0 as current.
      if (cmd.expected_stream_version != 0) {
        return errors::Fail(
            core::AsError(VersionFault(cmd.expected_stream_version, 0, std::nullopt)));
      }
      // No root is passed yet, because the goal's row does not exist at this point. The call after
      // InsertGoal names it.
      DZ_TRY(EnsureSession(c, service, tx, std::nullopt, now, meta));
      root_goal_id = goal.goal_id;
      stream = 1;
    }
    // The goal is copied because the execute function should leave the normalized one unchanged;
    // the copy receives the stream version found above.
    domain::Goal created = goal;
    created.stream_version = stream;
    DZ_TRY(InsertGoal(c, service, tx, root_goal_id, stream, meta, created, now));
    DZ_TRY(EnsureSession(c, service, tx, root_goal_id, now, meta));
    DZ_TRY(InsertGoalRevision(c, service, tx, meta.session_id, created, now));
    DZ_TRY(EnsureMemberships(c, service, tx, created.goal_id, root_goal_id, meta, owner, now));
    // The parent does not know the new goal yet, hence the true argument, which allows the link to
    // be added at the first step.
    if (created.parent_goal_id) {
      DZ_TRY(RefreshParentLinks(c, service, tx, stream, meta.session_id, true, created, now));
    }
    // The event comes after the writes and carries the new stream version, so its position in the
    // stream matches that of the goal in its payload.
    canonical::Object payload = DZ_TRY(GoalEventPayload(created));
    DZ_TRY(AppendEvent(c, service, tx, root_goal_id, stream, payload, meta,
                       domain::kEventGoalCreated, now, {}));
    return GoalValue(std::move(created), core::kStatusCreated, stream);
  };
  return RunCommand<domain::Goal>(ctx, *this, core::kOpCreateGoal, request, replay, execute, meta);
}

// The goal is assigned as the last step of the read, so a refusal or a store error returns through
// DZ_TRY before a goal is handed out.
errors::Result<domain::Goal> Service::GetGoal(const core::CallContext& ctx,
                                              const core::CommandMeta& meta,
                                              const core::GoalQuery& query) {
  DZ_TRY(ValidateMeta(meta, false));
  domain::Goal goal;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    LoadedGoal loaded = DZ_TRY(AuthorizeGoal(ctx, tx, query.goal_id, meta));
    goal = std::move(loaded.goal);
    return {};
  }));
  return goal;
}

// Selects ids first, then loads and authorizes each goal on its own, so a listed goal passes the
// same checks as one fetched by GetGoal.
errors::Result<std::vector<domain::Goal>> Service::ListGoals(const core::CallContext& ctx,
                                                             const core::CommandMeta& meta,
                                                             const core::GoalListQuery& query) {
  DZ_TRY(ValidateMeta(meta, false));
  // A limit of 0 or below means the default.
  const int64_t limit = query.limit > 0 ? query.limit : core::kGoalListDefaultLimit;
  std::vector<domain::Goal> goals;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    std::string statement = "SELECT id FROM goals WHERE workspace = ?";
    std::vector<sql::Param> args{meta.workspace.workspace_id};
    // With a session, the list is narrowed to the trees whose root it created. CreateGoal stores a
    // root's own id as root_goal_id, so the root is found along with its subgoals.
    if (!meta.session_id.empty()) {
      DZ_TRY(OwnedContinuitySession(ctx, tx, meta.session_id, meta));
      statement +=
          " AND root_goal_id IN (SELECT id FROM goals WHERE workspace = ? AND "
          "created_session_id = ?)";
      // Arguments are appended in the order in which their placeholders join the statement; a new
      // condition must add both at the same point.
      args.emplace_back(meta.workspace.workspace_id);
      args.emplace_back(meta.session_id);
    }
    if (query.parent_goal_id) {
      statement += " AND parent_goal_id = ?";
      args.emplace_back(*query.parent_goal_id);
    }
    if (query.status) {
      statement += " AND status = ?";
      args.emplace_back(*query.status);
    }
    statement += " ORDER BY created_at, id LIMIT ?";
    args.emplace_back(limit);

    // The ids are collected and the rows closed before goals are loaded, because loading runs
    // further queries on the same transaction.
    std::vector<std::string> ids;
    {
      sql::Rows rows = DZ_TRY(tx.Query(Bind(tx.Dialect(), statement), args));
      while (true) {
        const bool more = DZ_TRY(rows.Next());
        if (!more) break;
        ids.push_back(DZ_TRY(rows.Text(0)));
      }
      rows.Close();
    }
    for (const std::string& id : ids) {
      LoadedGoal loaded = DZ_TRY(LoadGoal(ctx, tx, meta.workspace.workspace_id, id));
      errors::Status allowed = Authorize(ctx, tx, loaded.root_goal_id, meta);
      if (!allowed) {
        // A goal the actor may not see is skipped without a word. Any other failure ends the list,
        // so a store error cannot pass for a shorter result.
        const core::Fault* f = core::FindFault(allowed.error());
        if (f != nullptr && f->code == "authorization_denied") continue;
        return allowed;
      }
      goals.push_back(std::move(loaded.goal));
    }
    return {};
  }));
  return goals;
}

// Replaces the given fields of a goal that is not terminal. The goal's version and the root's
// stream version both have to match what the caller expects, and both rise by one.
errors::Result<core::Outcome<domain::Goal>> Service::UpdateGoal(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::UpdateGoalCommand& cmd) {
  if (!cmd.title && !cmd.description && !cmd.tags && !cmd.constraints && !cmd.criteria) {
    return errors::Fail(Validation("goal update contains no changes or unsupported metadata"));
  }
  const canonical::Value request = DZ_TRY(UpdateGoalRequest(cmd, meta));
  const Service& service = *this;
  CommandExecute<domain::Goal> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<CommandValue<domain::Goal>> {
    // The time is read inside execute, so a replay does not depend on the clock.
    const Instant now = DZ_TRY(Now());
    LoadedGoal loaded = DZ_TRY(AuthorizeGoal(c, tx, cmd.goal_id, meta));
    if (IsTerminal(loaded.goal.status)) {
      return errors::Fail(Validation("terminal goals are immutable"));
    }
    DZ_TRY(EnsureSession(c, service, tx, loaded.root_goal_id, now, meta));
    // Checked ahead of the compare-and-set so that the conflict can report both versions. With
    // version 2 expected and 3 stored, the caller learns goal_version 3 and the current stream
    // version. A stream that alone is out of date is caught by the next step.
    if (loaded.goal.goal_version != cmd.expected_goal_version) {
      return errors::Fail(core::AsError(VersionFault(
          cmd.expected_stream_version, loaded.goal.stream_version, loaded.goal.goal_version)));
    }
    const std::string& workspace = meta.workspace.workspace_id;
    // Root stream first, then the goal. For a root goal both steps concern the same row, but
    // different version columns.
    DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, workspace, loaded.root_goal_id,
                         cmd.expected_stream_version, cmd.expected_stream_version + 1, now));
    DZ_TRY(tx.CASVersion(store::kVersionTargetGoal, workspace, cmd.goal_id,
                         cmd.expected_goal_version, cmd.expected_goal_version + 1, now));
    domain::Goal changed = loaded.goal;
    // A field that is present replaces the old value as a whole; lists are not merged. A tags list
    // that is present but empty removes the tags.
    if (cmd.title) changed.title = *cmd.title;
    if (cmd.description) changed.description = *cmd.description;
    if (cmd.tags) changed.tags = *cmd.tags;
    if (cmd.constraints) changed.constraints = *cmd.constraints;
    if (cmd.criteria) changed.criteria = *cmd.criteria;
    changed.goal_version += 1;
    const int64_t stream = cmd.expected_stream_version + 1;
    changed.stream_version = stream;
    changed.updated_at = now;
    // Normalizing comes after the changes, so edited texts get the same treatment as those of a
    // new goal, and an invalid result ends the command with a validation fault.
    domain::Goal goal = DZ_TRY(Normalized(changed));
    DZ_TRY(UpdateGoalProjection(c, tx, now, goal));
    DZ_TRY(InsertGoalRevision(c, service, tx, meta.session_id, goal, now));
    // A root goal has no parent, so this does nothing for it. For a subgoal the link must already
    // exist, hence the false argument.
    DZ_TRY(RefreshParentLinks(c, service, tx, stream, meta.session_id, false, goal, now));
    canonical::Object payload = DZ_TRY(GoalEventPayload(goal));
    DZ_TRY(AppendEvent(c, service, tx, loaded.root_goal_id, stream, payload, meta,
                       domain::kEventGoalUpdated, now, {}));
    return GoalValue(std::move(goal), core::kStatusOK, stream);
  };
  return RunCommand<domain::Goal>(ctx, *this, core::kOpUpdateGoal, request,
                                  GoalReplay(meta, cmd.goal_id, core::kStatusOK), execute, meta);
}

namespace {

// The refusal of a completion without its checkpoint and evidence anchors.
errors::Error HandshakeRequired() {
  core::Fault f = Fault("completion_handshake_required",
                        "Goal completion requires explicit current criterion evidence and its "
                        "exact verified completion checkpoint; use vantorel_complete.");
  // The metadata names the operation to use and both fields, so a client can act on the refusal
  // without reading the sentence.
  f.metadata.Set("required_operation", canonical::Value("vantorel_complete"));
  f.metadata.Set("required_fields", canonical::Value(canonical::Array{
                                        canonical::Value("required_checkpoint_id"),
                                        canonical::Value("required_criterion_evidence")}));
  return core::AsError(std::move(f));
}

}  // namespace

errors::Result<bool> DriftVisible(const core::CallContext& ctx, store::Tx& tx,
                                  std::string_view drift_event_id, const core::CommandMeta& meta) {
  DriftRow row = DZ_TRY(DriftLoad(ctx, tx, meta.workspace.workspace_id, drift_event_id));
  return DriftVisibleToActor(ctx, tx, row, meta.actor);
}

namespace {

// The ids of the first column of a query's rows, the rows closed before they are used.
errors::Result<std::vector<std::string>> QueryIDs(store::Tx& tx, std::string_view statement,
                                                  std::initializer_list<sql::Param> args) {
  std::vector<std::string> ids;
  sql::Rows rows = DZ_TRY(tx.Query(Bind(tx.Dialect(), statement), args));
  while (true) {
    const bool more = DZ_TRY(rows.Next());
    if (!more) break;
    ids.push_back(DZ_TRY(rows.Text(0)));
  }
  rows.Close();
  return ids;
}

domain::CompletionBlocker Blocker(std::string kind, std::string id, std::string detail) {
  domain::CompletionBlocker b;
  b.kind = std::move(kind);
  b.resource_id = std::move(id);
  b.detail = std::move(detail);
  return b;
}

}  // namespace

// Lists what stands in the way of completion: the policy's blockers, criteria that are unsatisfied
// or lack evidence, open conflicts of the tree, and open drift. An empty list means completion may
// go on. It reports and refuses nothing itself.
errors::Result<std::vector<domain::CompletionBlocker>> CompletionBlockers(
    const core::CallContext& ctx, store::Tx& tx, const core::CommandMeta& meta,
    const LoadedGoal& loaded) {
  const domain::Goal& goal = loaded.goal;
  std::vector<domain::CompletionBlocker> blockers = policy::CompletionBlockers(goal);
  std::set<std::string> seen;
  // A zero byte separates kind and id. Without it, "ab" with "c" and "a" with "bc" would give the
  // same key, and one of the two blockers would be lost.
  auto pair = [](std::string_view kind, std::string_view id) {
    std::string key(kind);
    key += '\0';
    key += id;
    return key;
  };
  // The policy's findings are entered first, so a criterion it already reported with the same kind
  // is not listed again below.
  for (const domain::CompletionBlocker& b : blockers) seen.insert(pair(b.kind, b.resource_id));
  for (const domain::CompletionCriterion& c : goal.criteria) {
    // A criterion gives at most one blocker here. Evidence is looked at only once the status is
    // "satisfied", so an unsatisfied criterion without evidence is reported for its status.
    if (c.status != "satisfied") {
      if (seen.insert(pair("criterion_unsatisfied", c.criterion_id)).second) {
        blockers.push_back(
            Blocker("criterion_unsatisfied", c.criterion_id,
                    "every completion criterion must be explicitly satisfied at the required "
                    "checkpoint"));
      }
    } else if (c.evidence.empty()) {
      if (seen.insert(pair("evidence_missing", c.criterion_id)).second) {
        blockers.push_back(Blocker(
            "evidence_missing", c.criterion_id,
            "every completion criterion must have explicit current evidence at the required "
            "checkpoint"));
      }
    }
  }
  const std::string& workspace = meta.workspace.workspace_id;
  // Conflicts count for the whole tree: one that is open under the root also holds up its
  // subgoals.
  const std::vector<std::string> conflicts =
      DZ_TRY(QueryIDs(tx,
                      "SELECT id FROM conflicts WHERE workspace = ? AND root_goal_id = ? AND "
                      "status = 'open' ORDER BY created_at, id",
                      {workspace, loaded.root_goal_id}));
  for (const std::string& id : conflicts) {
    if (DZ_TRY(ConflictVisible(ctx, tx, id, meta))) {
      blockers.push_back(Blocker("open_conflict", id, "an unresolved memory conflict is open"));
    }
  }
  // Drift is narrower than conflicts. It counts when it names this goal or no goal at all, and
  // severities other than warn and block do not hold up completion.
  const std::vector<std::string> drift = DZ_TRY(
      QueryIDs(tx,
               "SELECT id FROM drift_events WHERE workspace = ? AND root_goal_id = ? AND "
               "(goal_id = ? OR goal_id IS NULL) AND severity IN ('warn','block') AND status = "
               "'open' ORDER BY occurred_at, id",
               {workspace, loaded.root_goal_id, goal.goal_id}));
  for (const std::string& id : drift) {
    // Signals the actor may not see are left out, just as with conflicts, so the answer does not
    // reveal them.
    if (DZ_TRY(DriftVisible(ctx, tx, id, meta))) {
      blockers.push_back(Blocker("open_drift", id, "an unresolved drift signal is open"));
    }
  }
  return blockers;
}

// Moves a goal to another status. Completion takes a longer way: it needs a checkpoint and
// evidence, the checkpoint must verify, and no blocker may remain. The checks all precede the
// first version change, so a refusal by one of them leaves the goal and its stream as they were.
errors::Result<core::Outcome<domain::Goal>> Service::TransitionGoal(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::TransitionGoalCommand& cmd) {
  {
    // The set holds views into cmd, which outlives this block. A second draft for the same
    // criterion is refused, since it would be unclear which evidence applies.
    std::set<std::string_view> ids;
    for (const domain::CriterionEvidenceDraft& d : cmd.required_criterion_evidence) {
      if (!ids.insert(d.criterion_id).second) {
        return errors::Fail(Validation("completion evidence criterion_id values must be unique"));
      }
    }
  }
  const bool completing = cmd.target_status == "completed";
  const bool anchored = cmd.required_checkpoint_id || !cmd.required_criterion_evidence.empty();
  if (!completing && anchored) {
    return errors::Fail(Validation(
        "completion checkpoint and evidence anchors can only be used for goal completion"));
  }
  // Noted here but refused inside execute, after the access checks. A caller without access thus
  // gets the access fault, not advice on how to complete the goal.
  const bool handshake_incomplete =
      completing && (!cmd.required_checkpoint_id || cmd.required_criterion_evidence.empty());
  const canonical::Value request = DZ_TRY(TransitionGoalRequest(meta, cmd));
  const Service& service = *this;
  CommandExecute<domain::Goal> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<CommandValue<domain::Goal>> {
    const Instant now = DZ_TRY(Now());
    LoadedGoal loaded = DZ_TRY(AuthorizeGoal(c, tx, cmd.goal_id, meta));
    DZ_TRY(EnsureSession(c, service, tx, loaded.root_goal_id, now, meta));
    if (handshake_incomplete) return errors::Fail(HandshakeRequired());
    // The version is compared before the checkpoint and the blockers, so those are judged against
    // the goal the caller has seen.
    if (loaded.goal.goal_version != cmd.expected_goal_version) {
      return errors::Fail(core::AsError(VersionFault(
          cmd.expected_stream_version, loaded.goal.stream_version, loaded.goal.goal_version)));
    }
    if (completing) {
      DZ_TRY(VerifyCompletionCheckpoint(
          c, tx, CompletionCheck{meta, loaded.goal, loaded.root_goal_id, cmd}));
    }
    // The allowed steps are decided by the policy from the stored status, not from a status the
    // caller claims.
    if (!policy::IsGoalTransitionAllowed(loaded.goal.status, cmd.target_status)) {
      return errors::Fail(
          core::AsError(InvalidTransitionFault(loaded.goal.status, cmd.target_status)));
    }
    // Blockers come last among the checks. They travel in the fault itself, so the caller sees the
    // whole list at once instead of one per attempt.
    if (completing) {
      std::vector<domain::CompletionBlocker> blockers =
          DZ_TRY(CompletionBlockers(c, tx, meta, loaded));
      if (!blockers.empty()) {
        core::Fault f = Fault("completion_blocked", "Goal completion is blocked.");
        f.blockers = std::move(blockers);
        return errors::Fail(core::AsError(std::move(f)));
      }
    }
    const std::string& workspace = meta.workspace.workspace_id;
    // From here on the command writes. If goal 2 on stream 7 is expected, the goal moves to 3 and
    // the stream to 8; a mismatch in either ends the command.
    DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, workspace, loaded.root_goal_id,
                         cmd.expected_stream_version, cmd.expected_stream_version + 1, now));
    DZ_TRY(tx.CASVersion(store::kVersionTargetGoal, workspace, cmd.goal_id,
                         cmd.expected_goal_version, cmd.expected_goal_version + 1, now));
    const int64_t stream = cmd.expected_stream_version + 1;
    // The loaded goal is moved out and must not be read afterwards; the root id in loaded is a
    // separate member and remains valid.
    domain::Goal goal = std::move(loaded.goal);
    goal.status = cmd.target_status;
    goal.goal_version += 1;
    goal.stream_version = stream;
    goal.updated_at = now;
    DZ_TRY(UpdateGoalStatus(c, tx, cmd.reason, IsTerminal(cmd.target_status), now, goal));
    DZ_TRY(InsertGoalRevision(c, service, tx, meta.session_id, goal, now));
    // The ancestors get the new status in their links, so a parent's snapshot shows that a subgoal
    // has been completed.
    DZ_TRY(RefreshParentLinks(c, service, tx, stream, meta.session_id, false, goal, now));
    canonical::Object payload = DZ_TRY(GoalEventPayload(goal));
    // The event keeps the reason for each transition, or null without one, whereas the row stores
    // it for terminal statuses alone.
    payload.Set("reason", TextOrNull(cmd.reason));
    DZ_TRY(AppendEvent(c, service, tx, loaded.root_goal_id, stream, payload, meta,
                       domain::kEventGoalTransitioned, now, {}));
    return GoalValue(std::move(goal), core::kStatusOK, stream);
  };
  return RunCommand<domain::Goal>(ctx, *this, core::kOpTransitionGoal, request,
                                  GoalReplay(meta, cmd.goal_id, core::kStatusOK), execute, meta);
}

}  // namespace darovidiz::service
