#include "service/drift_rows.h"

namespace darovidiz::service {

namespace {

const sql::Statement kSelectOpenDriftIDs(
    "SELECT id FROM drift_events WHERE workspace = ? AND root_goal_id = ? AND (goal_id = ? OR "
    "goal_id IS NULL) AND severity IN ('warn','block') AND status = 'open' ORDER BY "
    "occurred_at, id");

}  // namespace

errors::Result<std::vector<std::string>> OpenDriftIDs(store::Tx& tx, std::string_view workspace_id,
                                                      std::string_view root_goal_id,
                                                      std::string_view goal_id) {
  return tx.QueryAll(kSelectOpenDriftIDs, {workspace_id, root_goal_id, goal_id},
                     [](const sql::RowReader& r) { return r.Text(0); });
}

}  // namespace darovidiz::service
