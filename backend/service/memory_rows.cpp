#include "service/memory_rows.h"

namespace darovidiz::service {

namespace {

const sql::Statement kSelectOpenConflictIDs(
    "SELECT id FROM conflicts WHERE workspace = ? AND root_goal_id = ? AND status = 'open' "
    "ORDER BY created_at, id");

const sql::Statement kSelectConflictsOpenAt(
    "SELECT id, incumbent_memory_revision_id, challenger_memory_revision_id, status, "
    "created_at, resolved_at FROM conflicts\nWHERE workspace = ? AND root_goal_id = ? AND "
    "created_at <= ? AND (resolved_at IS NULL OR resolved_at >= ?)");
const sql::Statement kSelectRevisionMemoryID("SELECT memory_id FROM memory_revisions WHERE id = ?");
const sql::Statement kSelectRevisionSnapshots(
    "SELECT snapshot FROM memory_revisions WHERE id IN (?, ?)");

}  // namespace

errors::Result<std::vector<ConflictSpanRow>> ConflictsOpenAt(store::Tx& tx,
                                                             std::string_view workspace_id,
                                                             std::string_view root_goal_id,
                                                             std::string_view at) {
  return tx.QueryAll(kSelectConflictsOpenAt, {workspace_id, root_goal_id, at, at},
                     [](const sql::RowReader& r) -> errors::Result<ConflictSpanRow> {
                       ConflictSpanRow c;
                       DZ_TRY(r.Scan(&c.id, &c.incumbent_revision_id, &c.challenger_revision_id,
                                     &c.status, &c.created_at, &c.resolved_at));
                       return c;
                     });
}

errors::Result<std::optional<std::string>> FindRevisionMemoryID(store::Tx& tx,
                                                                std::string_view revision_id) {
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(kSelectRevisionMemoryID, {revision_id}));
  if (!r) return std::optional<std::string>();
  return std::optional<std::string>(DZ_TRY(r->Text(0)));
}

errors::Result<std::vector<sql::Value>> RevisionSnapshots(store::Tx& tx,
                                                          std::string_view revision_a,
                                                          std::string_view revision_b) {
  return tx.QueryAll(kSelectRevisionSnapshots, {revision_a, revision_b},
                     [](const sql::RowReader& r) -> errors::Result<sql::Value> {
                       sql::Value v;
                       DZ_TRY(r.Scan(&v));
                       return v;
                     });
}

errors::Result<std::vector<std::string>> OpenConflictIDs(store::Tx& tx,
                                                         std::string_view workspace_id,
                                                         std::string_view root_goal_id) {
  return tx.QueryAll(kSelectOpenConflictIDs, {workspace_id, root_goal_id},
                     [](const sql::RowReader& r) { return r.Text(0); });
}

}  // namespace darovidiz::service
