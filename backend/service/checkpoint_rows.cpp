/*
 * Runs fixed SQL over checkpoints, checkpoint_items and the two revision tables, inside the
 * transaction the caller passes in. Reads copy columns into plain structs by position, so the
 * column list of a SELECT and the Scan that follows it must change together. A row that isn't
 * there comes back as an empty optional, while a failed query or scan leaves early through DZ_TRY
 * as an error. JSON texts are wrapped for the transaction's dialect when written and handed back
 * undecoded when read.
 */
#include "service/checkpoint_rows.h"

#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// FindCheckpointRecord scans these eleven columns in this order. With the workspace in the
// condition, an id that belongs to another workspace gives no row, just like an unknown id.
const sql::Statement kSelectCheckpoint(
    "SELECT id, workspace, root_goal_id, goal_id, session_id, kind, stream_version, state_hash, "
    "payload, retrieval_manifest, created_at FROM checkpoints WHERE workspace = ? AND id = ?");
// The id settles ties between equal stream versions, so the answer doesn't depend on the order of
// storage: of (7, "a"), (7, "b") and (6, "c") it picks "b". Rows whose goal_id is NULL never
// match, since SQL equality with NULL is not true.
const sql::Statement kSelectLatestCheckpointID(
    "SELECT id FROM checkpoints WHERE workspace = ? AND root_goal_id = ? AND goal_id = ? ORDER "
    "BY stream_version DESC, id DESC LIMIT 1");
const sql::Statement kInsertCheckpoint(
    "INSERT INTO checkpoints (id,workspace,root_goal_id,goal_id,session_id,kind,"
    "stream_version,state_hash,payload,retrieval_manifest,created_at) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?)");
const sql::Statement kSelectItems(
    "SELECT memory_id, memory_revision_id, goal_id, goal_revision_id, manifest FROM "
    "checkpoint_items WHERE checkpoint_id = ? ORDER BY ordinal");
// Seven arguments fill eleven columns: rank, score and both goal columns are literal NULLs.
// Leaving the goal columns NULL gives the item a single revision reference, which VerifyItem
// insists on.
const sql::Statement kInsertMemoryItem(
    "INSERT INTO checkpoint_items (id,checkpoint_id,ordinal,rank,score,memory_id,"
    "memory_revision_id,goal_id,goal_revision_id,manifest,created_at) VALUES "
    "(?,?,?,NULL,NULL,?,?,NULL,NULL,?,?)");
// This statement and the next return owner id, revision number and snapshot in the same positions,
// which lets FindItemRevision use one Scan for either table.
const sql::Statement kSelectMemoryRevision(
    "SELECT memory_id, revision, snapshot FROM memory_revisions WHERE id = ?");
const sql::Statement kSelectGoalRevision(
    "SELECT goal_id, revision, snapshot FROM goal_revisions WHERE id = ?");

const sql::Statement kSelectCheckpointByID("SELECT id FROM checkpoints WHERE id = ?");

const sql::Statement kSelectAllCheckpointIDs(
    "SELECT id FROM checkpoints WHERE workspace = ? AND root_goal_id = ? ORDER BY created_at, id");

}  // namespace

errors::Result<std::optional<CheckpointRecordRow>> FindCheckpointRecord(
    store::Tx& tx, std::string_view workspace_id, std::string_view checkpoint_id) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(kSelectCheckpoint, {workspace_id, checkpoint_id}));
  if (!r) return std::optional<CheckpointRecordRow>();
  CheckpointRecordRow c;
  // goal_id and session_id are scanned into optionals because the row type lets them be absent;
  // the other text columns have no such room.
  DZ_TRY(r->Scan(&c.id, &c.workspace, &c.root_id, &c.goal_id, &c.session_id, &c.kind, &c.stream,
                 &c.state_hash, &c.payload, &c.manifest, &c.created_at));
  return std::optional<CheckpointRecordRow>(std::move(c));
}

errors::Result<std::optional<std::string>> LatestCheckpointID(store::Tx& tx,
                                                              std::string_view workspace_id,
                                                              std::string_view root_goal_id,
                                                              std::string_view goal_id) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(kSelectLatestCheckpointID, {workspace_id, root_goal_id, goal_id}));
  if (!r) return std::optional<std::string>();
  return std::optional<std::string>(DZ_TRY(r->Text(0)));
}

errors::Result<bool> CheckpointIDTaken(store::Tx& tx, std::string_view checkpoint_id) {
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(kSelectCheckpointByID, {checkpoint_id}));
  return r.has_value();
}

errors::Status InsertCheckpointRow(store::Tx& tx, std::string_view id,
                                   std::string_view workspace_id, std::string_view root_goal_id,
                                   std::string_view goal_id, std::string_view session_id,
                                   std::string_view kind, int64_t stream_version,
                                   std::string_view state_hash, std::string_view payload_json,
                                   std::string_view manifest_json, std::string_view created_at) {
  const store::Dialect dialect = tx.Dialect();
  // The arguments follow the column list of kInsertCheckpoint one for one. Only payload and
  // manifest go through JSONArgument, as they are the JSON columns.
  DZ_TRY(tx.Exec(
      kInsertCheckpoint,
      {id, workspace_id, root_goal_id, goal_id, session_id, kind, stream_version, state_hash,
       JSONArgument(dialect, payload_json), JSONArgument(dialect, manifest_json), created_at}));
  return {};
}

errors::Result<std::vector<CheckpointItemRow>> CheckpointItemRows(store::Tx& tx,
                                                                  std::string_view checkpoint_id) {
  // The order by ordinal carries meaning: VerifyCheckpoint appends the snapshots to hashed arrays
  // in this order, so the same items in another order would give another state hash.
  return tx.QueryAll(kSelectItems, {checkpoint_id},
                     [](const sql::RowReader& r) -> errors::Result<CheckpointItemRow> {
                       CheckpointItemRow item;
                       DZ_TRY(r.Scan(&item.memory_id, &item.memory_revision_id, &item.goal_id,
                                     &item.goal_revision_id, &item.manifest));
                       return item;
                     });
}

errors::Status InsertMemoryItemRow(store::Tx& tx, std::string_view id,
                                   std::string_view checkpoint_id, int64_t ordinal,
                                   std::string_view memory_id, std::string_view memory_revision_id,
                                   std::string_view manifest_json, std::string_view created_at) {
  DZ_TRY(tx.Exec(kInsertMemoryItem, {id, checkpoint_id, ordinal, memory_id, memory_revision_id,
                                     JSONArgument(tx.Dialect(), manifest_json), created_at}));
  return {};
}

errors::Result<std::optional<ItemRevisionRow>> FindItemRevision(store::Tx& tx, bool memory,
                                                                std::string_view id) {
  std::optional<sql::Row> r =
      DZ_TRY(tx.QueryOptional(memory ? kSelectMemoryRevision : kSelectGoalRevision, {id}));
  if (!r) return std::optional<ItemRevisionRow>();
  ItemRevisionRow out;
  DZ_TRY(r->Scan(&out.owner_id, &out.revision, &out.snapshot));
  return std::optional<ItemRevisionRow>(std::move(out));
}

errors::Result<std::vector<std::string>> AllCheckpointIDs(store::Tx& tx,
                                                          std::string_view workspace_id,
                                                          std::string_view root_goal_id) {
  // The id orders checkpoints that share a created_at, which keeps the list repeatable.
  return tx.QueryAll(kSelectAllCheckpointIDs, {workspace_id, root_goal_id},
                     [](const sql::RowReader& r) { return r.Text(0); });
}
}  // namespace darovidiz::service
