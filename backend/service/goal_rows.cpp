/*
 * Maps goals, their revisions and their memberships between domain values and SQL rows. Each
 * function works inside the transaction its caller passes in and hands the first error back
 * through DZ_TRY, so committing or rolling back stays with the caller. Lookups return an empty
 * optional where absence is a normal answer, and an error where the row is expected to exist. A
 * goal is spread over two tables: goals holds its current state, while goal_revisions keeps an
 * encoded snapshot for each revision written. Bound values are positional, so a statement and its
 * argument list or Scan call must change together.
 */
#include "service/goal_rows.h"

#include "internal/canonical/canonical.h"
#include "service/goal.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// ScanGoalRow reads these columns by position, so a column added or moved here needs the same
// change there.
const sql::Statement kSelectGoalRow(
    "SELECT root_goal_id, status, goal_version, updated_at, created_session_id, stream_version "
    "FROM goals WHERE workspace = ? AND id = ?");
const sql::Statement kSelectGoalSnapshot(
    "SELECT snapshot FROM goal_revisions WHERE workspace = ? AND goal_id = ? AND revision = ?");
const sql::Statement kSelectStreamVersion(
    "SELECT stream_version FROM goals WHERE workspace = ? AND id = ?");
// Both conditions must hold, so a subgoal's id finds no row here, whereas kSelectStreamVersion
// would return the 0 that InsertGoal stored for it.
const sql::Statement kSelectRootStreamVersion(
    "SELECT stream_version FROM goals WHERE workspace=? AND id=? AND parent_goal_id IS NULL AND "
    "root_goal_id=id");
const sql::Statement kSelectGoalRevisions(
    "SELECT revision, snapshot FROM goal_revisions WHERE workspace = ? AND goal_id = ? ORDER BY "
    "revision LIMIT ?");
const sql::Statement kSelectStatusChangedAt(
    "SELECT status_changed_at FROM goals WHERE workspace = ? AND id = ?");
const sql::Statement kSelectGoalID("SELECT id FROM goals WHERE id = ?");
const sql::Statement kSelectCreatedSession(
    "SELECT created_session_id FROM goals WHERE workspace = ? AND id = ?");
const sql::Statement kSelectActiveMembership(
    "SELECT id FROM goal_memberships WHERE workspace = ? AND goal_id = ? AND member_id = ? AND "
    "status = 'active'");
const sql::Statement kSelectMembership(
    "SELECT id FROM goal_memberships WHERE workspace = ? AND goal_id = ? AND member_id = ?");
// The status is a literal, so the nine columns take only eight bound values.
const sql::Statement kInsertMembership(
    "INSERT INTO goal_memberships (id, workspace, goal_id, member_id, role, status, metadata, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'active', ?, ?, ?)");
const sql::Statement kInsertGoal(
    "INSERT INTO goals\n(id, workspace, root_goal_id, parent_goal_id, owner_id, "
    "created_session_id, title,\n description, required_for_parent, status, constraints, "
    "criteria, tags, metadata,\n goal_version, stream_version, created_at, updated_at, "
    "status_changed_at, terminal_at, terminal_reason)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
const sql::Statement kInsertGoalRevision(
    "INSERT INTO goal_revisions\n(id, workspace, goal_id, revision, snapshot, session_id, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
// Leaves goal_version, stream_version and the status columns as they are; a caller that changes
// those needs another statement.
const sql::Statement kUpdateGoalProjection(
    "UPDATE goals SET title = ?, description = ?, constraints = ?, criteria = ?, tags = ?, "
    "updated_at = ? WHERE workspace = ? AND id = ?");
const sql::Statement kUpdateGoalStatus(
    "UPDATE goals SET status = ?, status_changed_at = ?, terminal_at = ?, terminal_reason = ?, "
    "updated_at = ? WHERE workspace = ? AND id = ?");

// Keeps the order and any duplicates of the input; an empty list becomes an empty array, not a
// null.
canonical::Value Texts(const std::vector<std::string>& texts) {
  canonical::Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return canonical::Value(std::move(out));
}

errors::Result<GoalRow> ScanGoalRow(const sql::RowReader& r) {
  GoalRow row;
  DZ_TRY(r.Scan(&row.root_goal_id, &row.status, &row.goal_version, &row.updated_at,
                &row.created_session_id, &row.stream_version));
  return row;
}

const sql::Statement kSelectChildGoalIDs(
    "SELECT id FROM goals WHERE workspace = ? AND parent_goal_id = ?");

}  // namespace

// Tells a missing goal from a failed read: no row gives a successful result holding an empty
// optional, while a query or scan failure gives an error.
errors::Result<std::optional<GoalRow>> FindGoalRow(store::Tx& tx, std::string_view workspace_id,
                                                   std::string_view goal_id) {
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(kSelectGoalRow, {workspace_id, goal_id}));
  if (!r) return std::optional<GoalRow>();
  return std::optional<GoalRow>(DZ_TRY(ScanGoalRow(*r)));
}

// Reads the column as a generic sql::Value and passes it through RawJSON, whose failure is
// returned as an error. An empty optional therefore means only that this revision has no row.
errors::Result<std::optional<std::string>> FindGoalSnapshot(store::Tx& tx,
                                                            std::string_view workspace_id,
                                                            std::string_view goal_id,
                                                            int64_t revision) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(kSelectGoalSnapshot, {workspace_id, goal_id, revision}));
  if (!r) return std::optional<std::string>();
  sql::Value snapshot;
  DZ_TRY(r->Scan(&snapshot));
  return std::optional<std::string>(DZ_TRY(RawJSON(snapshot)));
}

errors::Result<std::optional<std::string>> FindGoalSnapshotText(store::Tx& tx,
                                                                std::string_view workspace_id,
                                                                std::string_view goal_id,
                                                                int64_t revision) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(kSelectGoalSnapshot, {workspace_id, goal_id, revision}));
  if (!r) return std::optional<std::string>();
  std::string snapshot;
  DZ_TRY(r->Scan(&snapshot));
  return std::optional<std::string>(std::move(snapshot));
}

errors::Result<std::optional<int64_t>> FindStreamVersion(store::Tx& tx,
                                                         std::string_view workspace_id,
                                                         std::string_view goal_id) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(kSelectStreamVersion, {workspace_id, goal_id}));
  if (!r) return std::optional<int64_t>();
  int64_t version = 0;
  DZ_TRY(r->Scan(&version));
  return std::optional<int64_t>(version);
}

// Gives nothing both for an unknown id and for a goal that has a parent, so callers cannot tell
// the two apart from this result.
errors::Result<std::optional<int64_t>> FindRootStreamVersion(store::Tx& tx,
                                                             std::string_view workspace_id,
                                                             std::string_view root_goal_id) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(kSelectRootStreamVersion, {workspace_id, root_goal_id}));
  if (!r) return std::optional<int64_t>();
  int64_t version = 0;
  DZ_TRY(r->Scan(&version));
  return std::optional<int64_t>(version);
}

errors::Result<bool> GoalIDTaken(store::Tx& tx, std::string_view goal_id) {
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(kSelectGoalID, {goal_id}));
  return r.has_value();
}

errors::Result<std::optional<std::string>> GoalCreatedSession(store::Tx& tx,
                                                              std::string_view workspace_id,
                                                              std::string_view goal_id) {
  std::optional<std::string> created_session;
  // QueryRow returns no Result of its own, so a missing row comes to light in Scan. That keeps it
  // apart from a NULL column, which scans into an empty optional and succeeds.
  sql::Row row = tx.QueryRow(kSelectCreatedSession, {workspace_id, goal_id});
  DZ_TRY(row.Scan(&created_session));
  return created_session;
}

// Revisions are taken in ascending order before the limit applies, so the earliest are kept: with
// revisions 1, 2 and 3 and a limit of 2, the result holds 1 and 2. Snapshots are returned as raw
// sql::Value, leaving the decoding to the caller.
errors::Result<std::vector<std::pair<int64_t, sql::Value>>> GoalRevisionRows(
    store::Tx& tx, std::string_view workspace_id, std::string_view goal_id, int64_t limit) {
  return tx.QueryAll(kSelectGoalRevisions, {workspace_id, goal_id, limit},
                     [](const sql::RowReader& r) -> errors::Result<std::pair<int64_t, sql::Value>> {
                       std::pair<int64_t, sql::Value> item;
                       DZ_TRY(r.Scan(&item.first, &item.second));
                       return item;
                     });
}

errors::Result<std::string> GoalStatusChangedAt(store::Tx& tx, std::string_view workspace_id,
                                                std::string_view goal_id) {
  sql::Row row = tx.QueryRow(kSelectStatusChangedAt, {workspace_id, goal_id});
  std::string text;
  DZ_TRY(row.Scan(&text));
  return text;
}

// Builds the statement and its arguments side by side; each added placeholder must be matched by
// an append in the same order. With only a status set, the arguments are workspace, status, limit.
// With all filters set, they are workspace, workspace, session, parent, status, limit.
errors::Result<std::vector<std::string>> ListGoalIDs(store::Tx& tx, const GoalListFilter& filter) {
  std::string statement = "SELECT id FROM goals WHERE workspace = ?";
  std::vector<sql::Param> args{filter.workspace_id};
  // Matches on the root's creator, not the goal's own. If session S created root R, a subgoal of R
  // made by another session is listed, but a subgoal S made under someone else's root is not.
  if (filter.created_session_id) {
    statement +=
        " AND root_goal_id IN (SELECT id FROM goals WHERE workspace = ? AND "
        "created_session_id = ?)";
    args.emplace_back(filter.workspace_id);
    args.emplace_back(*filter.created_session_id);
  }
  // Presence alone switches a filter on, so an optional holding an empty string still narrows the
  // list, to rows whose column is empty.
  if (filter.parent_goal_id) {
    statement += " AND parent_goal_id = ?";
    args.emplace_back(*filter.parent_goal_id);
  }
  if (filter.status) {
    statement += " AND status = ?";
    args.emplace_back(*filter.status);
  }
  // The id settles ties between equal creation times, so the limit cuts at the same place on
  // repeated calls over the same rows. A filter left at its default limit of 0 lists nothing.
  statement += " ORDER BY created_at, id LIMIT ?";
  args.emplace_back(filter.limit);
  // This text is assembled at run time with ? placeholders, so it is rebound for the transaction's
  // dialect here.
  return tx.QueryAll(sql::Rebind(tx.Dialect(), statement), args,
                     [](const sql::RowReader& r) { return r.Text(0); });
}

// With active_only false, a membership in any status counts, including one that is no longer
// active.
errors::Result<bool> MembershipExists(store::Tx& tx, std::string_view workspace_id,
                                      std::string_view goal_id, std::string_view member_id,
                                      bool active_only) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(active_only ? kSelectActiveMembership : kSelectMembership,
                              {workspace_id, goal_id, member_id}));
  return r.has_value();
}

errors::Status InsertMembershipRow(store::Tx& tx, std::string_view id,
                                   std::string_view workspace_id, std::string_view goal_id,
                                   std::string_view member_id, std::string_view role, Instant at) {
  const std::string when = FormatRFC3339Micros(at);
  // One formatted time fills both created_at and updated_at, so a new row has them exactly equal.
  const sql::Param args[] = {
      id, workspace_id, goal_id, member_id, role, JSONArgument(tx.Dialect(), "{}"), when, when,
  };
  DZ_TRY(tx.Exec(kInsertMembership, args));
  return {};
}

std::string StringArray(const std::vector<std::string>& texts) {
  // An array of strings always has a canonical form.
  return canonical::Encode(Texts(texts)).value_or("[]");
}

errors::Status InsertGoal(const Service&, store::Tx& tx, std::string_view root_goal_id,
                          int64_t stream_version, const core::CommandMeta& meta,
                          const domain::Goal& goal, Instant at) {
  const store::Dialect dialect = tx.Dialect();
  // Both lists are encoded before the insert runs, so an encoding failure returns with no row
  // written.
  const std::string constraints = DZ_TRY(ProjectList(goal.constraints));
  const std::string criteria = DZ_TRY(ProjectList(goal.criteria));
  const std::string when = FormatRFC3339Micros(at);
  // The order follows the column list of kInsertGoal. A goal with a parent gets stream version 0
  // whatever the caller passed. created_at comes from the goal itself, while updated_at and
  // status_changed_at take the time of the command. The two terminal columns start as NULL.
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
      FormatRFC3339Micros(goal.created_at),
      when,
      when,
      sql::Param::Null(),
      sql::Param::Null(),
  };
  DZ_TRY(tx.Exec(kInsertGoal, args));
  return {};
}

// Stores the goal exactly as passed, under its current goal_version, so the caller must apply its
// changes and set the new version first. FindGoalSnapshot later finds the row by that number.
errors::Status InsertGoalRevision(const Service& service, store::Tx& tx,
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
      FormatRFC3339Micros(at),
  };
  DZ_TRY(tx.Exec(kInsertGoalRevision, args));
  return {};
}

// Rewrites all the listed columns from the goal, changed or not, so the caller must pass the
// complete goal and not just the edited fields.
errors::Status UpdateGoalProjection(store::Tx& tx, Instant at, const domain::Goal& goal) {
  const store::Dialect dialect = tx.Dialect();
  const std::string constraints = DZ_TRY(ProjectList(goal.constraints));
  const std::string criteria = DZ_TRY(ProjectList(goal.criteria));
  const sql::Param args[] = {
      goal.title,
      goal.description,
      JSONArgument(dialect, constraints),
      JSONArgument(dialect, criteria),
      JSONArgument(dialect, StringArray(goal.tags)),
      FormatRFC3339Micros(at),
      goal.workspace_id,
      goal.goal_id,
  };
  DZ_TRY(tx.Exec(kUpdateGoalProjection, args));
  return {};
}

errors::Status UpdateGoalStatus(store::Tx& tx, const std::optional<std::string>& reason,
                                bool terminal, Instant at, const domain::Goal& goal) {
  const std::string when = FormatRFC3339Micros(at);
  // A non-terminal move writes NULL to both terminal columns, clearing earlier values and ignoring
  // any reason given. A terminal move without a reason sets terminal_at and leaves terminal_reason
  // NULL.
  const sql::Param args[] = {
      goal.status,
      when,
      terminal ? sql::Param(when) : sql::Param::Null(),
      terminal && reason ? sql::Param(*reason) : sql::Param::Null(),
      when,
      goal.workspace_id,
      goal.goal_id,
  };
  DZ_TRY(tx.Exec(kUpdateGoalStatus, args));
  return {};
}

// A goal without subgoals and an unknown goal id both match no rows, so an empty list does not
// show that the goal exists. Deeper descendants need a further call for each returned id.
errors::Result<std::vector<std::string>> ChildGoalIDs(store::Tx& tx, std::string_view workspace_id,
                                                      std::string_view goal_id) {
  return tx.QueryAll(kSelectChildGoalIDs, {workspace_id, goal_id},
                     [](const sql::RowReader& r) { return r.Text(0); });
}
}  // namespace darovidiz::service
