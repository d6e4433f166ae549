// The rows of continuity_events: the fixed statements of the event stream and the typed
// writes and reads over them. Reads give every row (each bounded by its statement) with its
// columns as stored; callers decode the payloads.
#pragma once

#include <cstdint>
#include <functional>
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

// One stored event of a stream: its id and stored payload.
struct StreamEventRow {
  std::string id;
  sql::Value payload;
};
// The events of a stream after a sequence, by sequence; at most limit when it is given.
errors::Result<std::vector<StreamEventRow>> StreamEventRows(store::Tx& tx,
                                                            std::string_view workspace_id,
                                                            std::string_view root_goal_id,
                                                            int64_t after_sequence,
                                                            std::optional<int64_t> limit);

// The same rows, each handed to fn as it is read (id and payload valid only during the call);
// fn's failure ends the read with it.
errors::Status EachStreamEventRow(
    store::Tx& tx, std::string_view workspace_id, std::string_view root_goal_id,
    int64_t after_sequence, std::optional<int64_t> limit,
    const std::function<errors::Status(std::string_view id, const sql::ValueView& payload)>& fn);

// How many events a stream holds, and its smallest and greatest sequence (0 when empty).
struct StreamSpan {
  int64_t count = 0;
  int64_t min_sequence = 0;
  int64_t max_sequence = 0;
};
errors::Result<StreamSpan> StreamEventSpan(store::Tx& tx, std::string_view workspace_id,
                                           std::string_view root_goal_id);

// The stored payload of the event of that id, or nothing.
errors::Result<std::optional<sql::Value>> EventPayloadByID(store::Tx& tx,
                                                           std::string_view event_id);
// The stored payload of the event of that id in the workspace's stream, or nothing.
errors::Result<std::optional<sql::Value>> StreamEventPayload(store::Tx& tx,
                                                             std::string_view workspace_id,
                                                             std::string_view root_goal_id,
                                                             std::string_view event_id);
// Replaces the stored payload of the event of that id (the resume anchor's one update).
errors::Status UpdateEventPayload(store::Tx& tx, std::string_view event_id,
                                  std::string_view payload_json);

// How many "goal.resumed" events of the workspace carry the key, and their greatest sequence.
errors::Result<std::pair<int64_t, int64_t>> ResumedEventCount(store::Tx& tx,
                                                              std::string_view workspace_id,
                                                              std::string_view key);
// (sequence, payload) of each "goal.resumed" event of the stream that carries the key.
errors::Result<std::vector<std::pair<int64_t, sql::Value>>> ResumedEventRows(
    store::Tx& tx, std::string_view workspace_id, std::string_view root_goal_id,
    std::string_view key);
}  // namespace darovidiz::service
