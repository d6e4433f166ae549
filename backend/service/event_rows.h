// The rows of continuity_events: the fixed statements of the event stream and the typed
// writes and reads over them. Reads give every row (each bounded by its statement) with its
// columns as stored; callers decode the payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/time/time.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
namespace sql = platform::sql;
using platform::time::Instant;

// One new event row; the payload is the stored JSON text. Occurred and created at one instant.
struct EventInsertRow {
  std::string id;
  std::string workspace_id;
  std::string root_goal_id;
  int64_t sequence = 0;
  std::string event_type;
  std::string aggregate_type;
  std::string aggregate_id;
  int64_t aggregate_version = 0;
  std::string payload_json;
  std::string actor_id;
  std::string idempotency_key;
  std::string session_id;
  Instant occurred_at;
};
errors::Status InsertEventRow(store::Tx& tx, const EventInsertRow& row);

// A stored event as the lifecycle reads take it.
struct StoredEventRow {
  int64_t sequence = 0;
  std::string event_type;
  sql::Value payload;
  std::string occurred_at;
};
// The "goal.created" and "goal.transitioned" events of a stream, by sequence, at most limit.
errors::Result<std::vector<StoredEventRow>> GoalLifecycleEventRows(store::Tx& tx,
                                                                   std::string_view workspace_id,
                                                                   std::string_view root_goal_id,
                                                                   int64_t limit);

// The sequence and payload of each "drift.detected" event of a stream, by sequence.
errors::Result<std::vector<std::pair<int64_t, sql::Value>>> DriftDetectedEventRows(
    store::Tx& tx, std::string_view workspace_id, std::string_view root_goal_id);

// (sequence, idempotency key) of each "conflict.resolved" event of a stream that has a key.
errors::Result<std::vector<std::pair<int64_t, std::string>>> ConflictResolvedEventKeys(
    store::Tx& tx, std::string_view workspace_id, std::string_view root_goal_id);
// (sequence, idempotency key) of each event of a stream that has a key, by sequence.
errors::Result<std::vector<std::pair<int64_t, std::string>>> KeyedEventRows(
    store::Tx& tx, std::string_view workspace_id, std::string_view root_goal_id);

// Where a "checkpoint.created" event stands: its stream, sequence, actor and session.
struct EventAnchorRow {
  std::string root_goal_id;
  int64_t sequence = 0;
  std::string actor_id;
  std::optional<std::string> session_id;
};
// Every "checkpoint.created" event of the workspace stored under the idempotency key.
errors::Result<std::vector<EventAnchorRow>> CheckpointCreatedAnchors(store::Tx& tx,
                                                                     std::string_view workspace_id,
                                                                     std::string_view key);

}  // namespace darovidiz::service
