/*
 * Keeps the SQL over continuity_events in fixed statements and wraps each in a function that binds
 * its parameters and scans its columns into a typed row. The functions run on the caller's
 * store::Tx, so reads and writes belong to that transaction and nothing here commits. Binding and
 * scanning go by position: a statement's placeholders and selected columns have to keep the order
 * of the argument list and the Scan call that serve it. Database and scan errors go back to the
 * caller through DZ_TRY or the returned result. Payloads pass through as stored, without being
 * parsed.
 */
#include "service/event_rows.h"

#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// Fourteen columns and fourteen placeholders, filled by position from the args array of
// InsertEventRow; a column added or moved here needs the same change there.
const sql::Statement kInsertEvent(
    "INSERT INTO continuity_events (id, workspace, root_goal_id, sequence, event_type, "
    "aggregate_type, aggregate_id, aggregate_version, payload, actor_id, idempotency_key, "
    "session_id, occurred_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
// The limit applies after the ordering, so it keeps the earliest events: of lifecycle events at 1,
// 4 and 9, a limit of 2 gives 1 and 4. Getting exactly limit rows back does not tell whether more
// exist.
const sql::Statement kSelectLifecycleEvents(
    "SELECT sequence, event_type, payload, occurred_at FROM continuity_events WHERE workspace = "
    "? AND root_goal_id = ? AND event_type IN ('goal.created', 'goal.transitioned') ORDER BY "
    "sequence LIMIT ?");
const sql::Statement kSelectDriftDetected(
    "SELECT sequence, payload FROM continuity_events WHERE workspace = ? AND root_goal_id = ? "
    "AND event_type = 'drift.detected' ORDER BY sequence");
// There is no ORDER BY, so the rows come in no promised order; the sequence is selected with the
// key for callers that need one. The NULL filter matters because ScanKeyed reads the key into a
// plain string.
const sql::Statement kSelectConflictResolvedKeys(
    "SELECT sequence, idempotency_key FROM continuity_events WHERE workspace = ? AND "
    "root_goal_id = ? AND event_type = 'conflict.resolved' AND idempotency_key IS NOT NULL");
const sql::Statement kSelectKeyedEvents(
    "SELECT sequence, idempotency_key FROM continuity_events WHERE workspace = ? AND "
    "root_goal_id = ? AND idempotency_key IS NOT NULL ORDER BY sequence");
// Searches the whole workspace rather than one stream, so one key can match events under several
// root goals. That is why root_goal_id is among the selected columns.
const sql::Statement kSelectCheckpointAnchors(
    "SELECT root_goal_id,sequence,actor_id,session_id FROM continuity_events WHERE "
    "workspace=? AND event_type='checkpoint.created' AND idempotency_key=?");

// Shared by the two keyed reads, whose statements both select the sequence first and the
// idempotency key second.
errors::Result<std::pair<int64_t, std::string>> ScanKeyed(const sql::RowReader& r) {
  std::pair<int64_t, std::string> item;
  DZ_TRY(r.Scan(&item.first, &item.second));
  return item;
}

// The bound is exclusive: a reader that has handled sequence 3 passes 3 and starts at the next
// event after it. This and the limited form select the same columns in the same order, so either
// can serve one row reader.
const sql::Statement kSelectStreamEvents(
    "SELECT id, payload FROM continuity_events WHERE workspace = ? AND root_goal_id = ? AND "
    "sequence > ? ORDER BY sequence");
const sql::Statement kSelectStreamEventsLimited(
    "SELECT id, payload FROM continuity_events WHERE workspace = ? AND root_goal_id = ? AND "
    "sequence > ? ORDER BY sequence LIMIT ?");
// MIN and MAX over no rows are NULL, which COALESCE turns into 0 so they fit plain integers.
// Events at 3, 4 and 7 give a count of 3 with the span 3 to 7; the count falling short of 5 shows
// the gap.
const sql::Statement kSelectStreamSpan(
    "SELECT COUNT(*), COALESCE(MIN(sequence),0), COALESCE(MAX(sequence),0) FROM "
    "continuity_events WHERE workspace = ? AND root_goal_id = ?");
const sql::Statement kSelectEventPayload("SELECT payload FROM continuity_events WHERE id = ?");
// Unlike the lookup by id alone, an id that belongs to another workspace or stream finds nothing
// here.
const sql::Statement kSelectStreamEventPayload(
    "SELECT payload FROM continuity_events WHERE workspace = ? AND root_goal_id = ? AND id = ?");
const sql::Statement kUpdateEventPayload("UPDATE continuity_events SET payload = ? WHERE id = ?");
// Counts across every stream of the workspace, so the maximum may mix streams: the key on events
// at sequence 4 of one stream and 9 of another gives 2 and 9.
const sql::Statement kSelectResumedCount(
    "SELECT COUNT(*), COALESCE(MAX(sequence),0) FROM continuity_events WHERE workspace = ? AND "
    "event_type = 'goal.resumed' AND idempotency_key = ?");
const sql::Statement kSelectResumedEvents(
    "SELECT sequence, payload FROM continuity_events WHERE workspace = ? AND root_goal_id = ? "
    "AND event_type = 'goal.resumed' AND idempotency_key = ?");

// The payload column of a one-column row, or nothing.
errors::Result<std::optional<sql::Value>> OptionalPayload(std::optional<sql::Row> r) {
  // A missing row becomes an empty optional, while a row that exists gives a filled one, whatever
  // its payload column holds. Callers can thus tell an absent event from a failed read, which is
  // an error.
  if (!r) return std::optional<sql::Value>();
  sql::Value payload;
  DZ_TRY(r->Scan(&payload));
  return std::optional<sql::Value>(std::move(payload));
}

}  // namespace

errors::Status InsertEventRow(store::Tx& tx, const EventInsertRow& row) {
  // Formatted once and bound twice, so occurred_at and created_at hold identical text. The
  // fraction is written even when zero, as in 2024-05-01T10:00:00.000000Z.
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
  // The database's error goes back unchanged, so a caller can still recognise the unique violation
  // raised by a second event at a sequence the stream already holds.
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
                       // The session is read into an optional, so an event stored without one
                       // stays distinct from one with an empty session id.
                       DZ_TRY(r.Scan(&a.root_goal_id, &a.sequence, &a.actor_id, &a.session_id));
                       return a;
                     });
}

errors::Result<std::vector<StreamEventRow>> StreamEventRows(store::Tx& tx,
                                                            std::string_view workspace_id,
                                                            std::string_view root_goal_id,
                                                            int64_t after_sequence,
                                                            std::optional<int64_t> limit) {
  auto scan = [](const sql::RowReader& r) -> errors::Result<StreamEventRow> {
    StreamEventRow row;
    DZ_TRY(r.Scan(&row.id, &row.payload));
    return row;
  };
  // An absent limit means no cap and needs the statement without LIMIT. A limit of 0 is a given
  // limit and yields no rows.
  if (limit) {
    return tx.QueryAll(kSelectStreamEventsLimited,
                       {workspace_id, root_goal_id, after_sequence, *limit}, scan);
  }
  return tx.QueryAll(kSelectStreamEvents, {workspace_id, root_goal_id, after_sequence}, scan);
}

// Streams the rows instead of collecting them: fn runs while the query is still open on tx, once
// for each row and in sequence order. Rows handed over before a failure have already been
// processed, so fn's earlier effects are not undone here.
errors::Status EachStreamEventRow(
    store::Tx& tx, std::string_view workspace_id, std::string_view root_goal_id,
    int64_t after_sequence, std::optional<int64_t> limit,
    const std::function<errors::Status(std::string_view id, const sql::ValueView& payload)>& fn) {
  sql::Rows rows =
      limit ? DZ_TRY(tx.Query(kSelectStreamEventsLimited,
                              {workspace_id, root_goal_id, after_sequence, *limit}))
            : DZ_TRY(tx.Query(kSelectStreamEvents, {workspace_id, root_goal_id, after_sequence}));
  // The rows are read where the driver holds them: a row costs no copy unless fn keeps it.
  for (;;) {
    // False marks the end of the rows, whereas a read error leaves the function through DZ_TRY; a
    // broken read is therefore never taken for a short stream.
    if (!DZ_TRY(rows.NextView())) break;
    const std::string_view id = DZ_TRY(rows.ViewBytes(0));
    // Column 1 is the payload and column 0 the id, as both stream statements select them. The next
    // NextView moves off this row, so fn has to copy what it wants to keep.
    DZ_TRY(fn(id, rows.View()[1]));
  }
  rows.Close();
  return {};
}

errors::Result<StreamSpan> StreamEventSpan(store::Tx& tx, std::string_view workspace_id,
                                           std::string_view root_goal_id) {
  // An aggregate without GROUP BY gives exactly one row even for an empty stream, so no optional
  // row is needed; the count of 0 is what marks the stream as empty.
  sql::Row r = tx.QueryRow(kSelectStreamSpan, {workspace_id, root_goal_id});
  StreamSpan span;
  DZ_TRY(r.Scan(&span.count, &span.min_sequence, &span.max_sequence));
  return span;
}

errors::Result<std::optional<sql::Value>> EventPayloadByID(store::Tx& tx,
                                                           std::string_view event_id) {
  return OptionalPayload(DZ_TRY(tx.QueryOptional(kSelectEventPayload, {event_id})));
}

errors::Result<std::optional<sql::Value>> StreamEventPayload(store::Tx& tx,
                                                             std::string_view workspace_id,
                                                             std::string_view root_goal_id,
                                                             std::string_view event_id) {
  return OptionalPayload(
      DZ_TRY(tx.QueryOptional(kSelectStreamEventPayload, {workspace_id, root_goal_id, event_id})));
}

errors::Status UpdateEventPayload(store::Tx& tx, std::string_view event_id,
                                  std::string_view payload_json) {
  // The payload is bound before the id, following SET and then WHERE. It goes through JSONArgument
  // with the transaction's dialect, just as on insert, and the row's other columns stay as they
  // were. An id that matches no row updates nothing and is not reported as an error.
  DZ_TRY(tx.Exec(kUpdateEventPayload, {JSONArgument(tx.Dialect(), payload_json), event_id}));
  return {};
}

errors::Result<std::pair<int64_t, int64_t>> ResumedEventCount(store::Tx& tx,
                                                              std::string_view workspace_id,
                                                              std::string_view key) {
  // This too is an aggregate with one sure row: a key that no event carries gives 0 and 0, not a
  // missing result.
  sql::Row r = tx.QueryRow(kSelectResumedCount, {workspace_id, key});
  std::pair<int64_t, int64_t> out;
  DZ_TRY(r.Scan(&out.first, &out.second));
  return out;
}

errors::Result<std::vector<std::pair<int64_t, sql::Value>>> ResumedEventRows(
    store::Tx& tx, std::string_view workspace_id, std::string_view root_goal_id,
    std::string_view key) {
  // Narrows the key to one stream, where the count covers the workspace. The statement has no
  // ORDER BY, so callers go by the sequence in each pair rather than by position.
  return tx.QueryAll(kSelectResumedEvents, {workspace_id, root_goal_id, key},
                     [](const sql::RowReader& r) -> errors::Result<std::pair<int64_t, sql::Value>> {
                       std::pair<int64_t, sql::Value> item;
                       DZ_TRY(r.Scan(&item.first, &item.second));
                       return item;
                     });
}
}  // namespace darovidiz::service
