#include "service/drift_rows.h"

namespace darovidiz::service {

namespace {

const sql::Statement kSelectOpenDriftIDs(
    "SELECT id FROM drift_events WHERE workspace = ? AND root_goal_id = ? AND (goal_id = ? OR "
    "goal_id IS NULL) AND severity IN ('warn','block') AND status = 'open' ORDER BY "
    "occurred_at, id");

const sql::Statement kSelectDriftEvent(
    "SELECT root_goal_id, status, payload, occurred_at FROM drift_events WHERE workspace = ? AND "
    "id = ?");

}  // namespace

errors::Result<std::optional<DriftEventRow>> FindDriftEventRow(store::Tx& tx,
                                                               std::string_view workspace_id,
                                                               std::string_view drift_event_id) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(kSelectDriftEvent, {workspace_id, drift_event_id}));
  if (!r) return std::optional<DriftEventRow>();
  DriftEventRow row;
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
