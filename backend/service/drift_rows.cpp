/*
 * Runs the fixed SQL on drift_events inside the caller's transaction. An insert writes the row as
 * open, and the resolving update touches only open rows, so these statements move a row from open
 * to resolved and never back. Parameters are bound and columns scanned by position, so a statement
 * and the list beside it must change together. Each statement also filters or writes the
 * workspace, which keeps equal ids of different workspaces apart.
 */
#include "service/drift_rows.h"

#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// A row with a NULL goal_id matches whatever goal is asked for. The parentheses keep that OR
// inside the workspace and root goal conditions; without them AND would bind tighter and rows of
// other trees would match.
const sql::Statement kSelectOpenDriftIDs(
    "SELECT id FROM drift_events WHERE workspace = ? AND root_goal_id = ? AND (goal_id = ? OR "
    "goal_id IS NULL) AND severity IN ('warn','block') AND status = 'open' ORDER BY "
    "occurred_at, id");

const sql::Statement kSelectDriftEvent(
    "SELECT root_goal_id, status, payload, occurred_at FROM drift_events WHERE workspace = ? AND "
    "id = ?");

const sql::Statement kInsertDriftEvent(
    "INSERT INTO drift_events (id, workspace, root_goal_id, goal_id, session_id, kind, severity, "
    "status, payload, occurred_at, created_at, resolved_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'open', "
    "?, ?, ?, NULL)");

// The status condition keeps the first resolved_at: resolving the same row again changes 0 rows.
const sql::Statement kResolveDriftEvent(
    "UPDATE drift_events SET status = 'resolved', resolved_at = ? WHERE workspace = ? AND id = ? "
    "AND status = 'open'");

const sql::Statement kSelectAllDriftEvents(
    "SELECT id, root_goal_id, status, payload, occurred_at FROM drift_events WHERE workspace = ? "
    "AND root_goal_id = ? ORDER BY occurred_at, id");

}  // namespace

errors::Status InsertDriftEventRow(store::Tx& tx, const DriftInsertRow& row) {
  // Ten values for twelve columns, since status and resolved_at are literals in the statement. The
  // last value repeats occurred_at to fill created_at.
  const sql::Param args[] = {
      row.id,           row.workspace_id,
      row.root_goal_id, row.goal_id,
      row.session_id,   row.kind,
      row.severity,     JSONArgument(tx.Dialect(), row.payload_json),
      row.occurred_at,  row.occurred_at,
  };
  DZ_TRY(tx.Exec(kInsertDriftEvent, args));
  return {};
}

errors::Result<int64_t> ResolveDriftEventRow(store::Tx& tx, std::string_view workspace_id,
                                             std::string_view drift_event_id,
                                             std::string_view resolved_at) {
  // The time comes first because SET stands before WHERE in the statement.
  return tx.Exec(kResolveDriftEvent, {resolved_at, workspace_id, drift_event_id});
}

errors::Result<std::vector<DriftEventRow>> AllDriftEventRows(store::Tx& tx,
                                                             std::string_view workspace_id,
                                                             std::string_view root_goal_id) {
  return tx.QueryAll(
      kSelectAllDriftEvents, {workspace_id, root_goal_id},
      [](const sql::RowReader& r) -> errors::Result<DriftEventRow> {
        DriftEventRow row;
        DZ_TRY(r.Scan(&row.id, &row.root_goal_id, &row.status, &row.payload, &row.occurred_at));
        return row;
      });
}

errors::Result<std::optional<DriftEventRow>> FindDriftEventRow(store::Tx& tx,
                                                               std::string_view workspace_id,
                                                               std::string_view drift_event_id) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(kSelectDriftEvent, {workspace_id, drift_event_id}));
  if (!r) return std::optional<DriftEventRow>();
  DriftEventRow row;
  // The select list leaves the id out, so it is filled from the key that was looked up.
  row.id = std::string(drift_event_id);
  DZ_TRY(r->Scan(&row.root_goal_id, &row.status, &row.payload, &row.occurred_at));
  return std::optional<DriftEventRow>(std::move(row));
}

errors::Result<std::vector<std::string>> OpenDriftIDs(store::Tx& tx, std::string_view workspace_id,
                                                      std::string_view root_goal_id,
                                                      std::string_view goal_id) {
  return tx.QueryAll(kSelectOpenDriftIDs, {workspace_id, root_goal_id, goal_id},
                     [](const sql::RowReader& r) { return r.Text(0); });
}

}  // namespace darovidiz::service
