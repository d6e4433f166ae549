#include "service/event_rows.h"

#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

const sql::Statement kInsertEvent(
    "INSERT INTO continuity_events (id, workspace, root_goal_id, sequence, event_type, "
    "aggregate_type, aggregate_id, aggregate_version, payload, actor_id, idempotency_key, "
    "session_id, occurred_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
const sql::Statement kSelectLifecycleEvents(
    "SELECT sequence, event_type, payload, occurred_at FROM continuity_events WHERE workspace = "
    "? AND root_goal_id = ? AND event_type IN ('goal.created', 'goal.transitioned') ORDER BY "
    "sequence LIMIT ?");
const sql::Statement kSelectDriftDetected(
    "SELECT sequence, payload FROM continuity_events WHERE workspace = ? AND root_goal_id = ? "
    "AND event_type = 'drift.detected' ORDER BY sequence");
const sql::Statement kSelectConflictResolvedKeys(
    "SELECT sequence, idempotency_key FROM continuity_events WHERE workspace = ? AND "
    "root_goal_id = ? AND event_type = 'conflict.resolved' AND idempotency_key IS NOT NULL");
const sql::Statement kSelectKeyedEvents(
    "SELECT sequence, idempotency_key FROM continuity_events WHERE workspace = ? AND "
    "root_goal_id = ? AND idempotency_key IS NOT NULL ORDER BY sequence");
const sql::Statement kSelectCheckpointAnchors(
    "SELECT root_goal_id,sequence,actor_id,session_id FROM continuity_events WHERE "
    "workspace=? AND event_type='checkpoint.created' AND idempotency_key=?");

errors::Result<std::pair<int64_t, std::string>> ScanKeyed(const sql::RowReader& r) {
  std::pair<int64_t, std::string> item;
  DZ_TRY(r.Scan(&item.first, &item.second));
  return item;
}

}  // namespace

errors::Status InsertEventRow(store::Tx& tx, const EventInsertRow& row) {
  const std::string at = FormatRFC3339Micros(row.occurred_at);
  const sql::Param args[] = {
      row.id,
      row.workspace_id,
      row.root_goal_id,
      row.sequence,
      row.event_type,
      row.aggregate_type,
      row.aggregate_id,
      row.aggregate_version,
      JSONArgument(tx.Dialect(), row.payload_json),
      row.actor_id,
      row.idempotency_key,
      row.session_id,
      at,
      at,
  };
  DZ_TRY(tx.Exec(kInsertEvent, args));
  return {};
}

errors::Result<std::vector<StoredEventRow>> GoalLifecycleEventRows(store::Tx& tx,
                                                                   std::string_view workspace_id,
                                                                   std::string_view root_goal_id,
                                                                   int64_t limit) {
  return tx.QueryAll(kSelectLifecycleEvents, {workspace_id, root_goal_id, limit},
                     [](const sql::RowReader& r) -> errors::Result<StoredEventRow> {
                       StoredEventRow e;
                       DZ_TRY(r.Scan(&e.sequence, &e.event_type, &e.payload, &e.occurred_at));
                       return e;
                     });
}

errors::Result<std::vector<std::pair<int64_t, sql::Value>>> DriftDetectedEventRows(
    store::Tx& tx, std::string_view workspace_id, std::string_view root_goal_id) {
  return tx.QueryAll(kSelectDriftDetected, {workspace_id, root_goal_id},
                     [](const sql::RowReader& r) -> errors::Result<std::pair<int64_t, sql::Value>> {
                       std::pair<int64_t, sql::Value> item;
                       DZ_TRY(r.Scan(&item.first, &item.second));
                       return item;
                     });
}

errors::Result<std::vector<std::pair<int64_t, std::string>>> ConflictResolvedEventKeys(
    store::Tx& tx, std::string_view workspace_id, std::string_view root_goal_id) {
  return tx.QueryAll(kSelectConflictResolvedKeys, {workspace_id, root_goal_id}, ScanKeyed);
}

errors::Result<std::vector<std::pair<int64_t, std::string>>> KeyedEventRows(
    store::Tx& tx, std::string_view workspace_id, std::string_view root_goal_id) {
  return tx.QueryAll(kSelectKeyedEvents, {workspace_id, root_goal_id}, ScanKeyed);
}

errors::Result<std::vector<EventAnchorRow>> CheckpointCreatedAnchors(store::Tx& tx,
                                                                     std::string_view workspace_id,
                                                                     std::string_view key) {
  return tx.QueryAll(kSelectCheckpointAnchors, {workspace_id, key},
                     [](const sql::RowReader& r) -> errors::Result<EventAnchorRow> {
                       EventAnchorRow a;
                       DZ_TRY(r.Scan(&a.root_goal_id, &a.sequence, &a.actor_id, &a.session_id));
                       return a;
                     });
}

}  // namespace darovidiz::service
