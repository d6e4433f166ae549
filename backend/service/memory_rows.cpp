#include "service/memory_rows.h"

namespace darovidiz::service {

namespace {

const sql::Statement kSelectOpenConflictIDs(
    "SELECT id FROM conflicts WHERE workspace = ? AND root_goal_id = ? AND status = 'open' "
    "ORDER BY created_at, id");

}  // namespace

errors::Result<std::vector<std::string>> OpenConflictIDs(store::Tx& tx,
                                                         std::string_view workspace_id,
                                                         std::string_view root_goal_id) {
  return tx.QueryAll(kSelectOpenConflictIDs, {workspace_id, root_goal_id},
                     [](const sql::RowReader& r) { return r.Text(0); });
}

}  // namespace darovidiz::service
