// The rows of drift_events: the fixed statements of the drift family and the typed reads over
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
namespace sql = platform::sql;

// The columns of a drift event row that loading it reads.
struct DriftEventRow {
  std::string id;
  std::string root_goal_id;
  std::string status;
  sql::Value payload;
  std::string occurred_at;
};
// The drift event of (workspace, id), or nothing.
errors::Result<std::optional<DriftEventRow>> FindDriftEventRow(store::Tx& tx,
                                                               std::string_view workspace_id,
                                                               std::string_view drift_event_id);

// The ids of the open warning or blocking drift events of a goal tree that concern the goal or
// the whole tree, oldest first (then by id).
errors::Result<std::vector<std::string>> OpenDriftIDs(store::Tx& tx, std::string_view workspace_id,
                                                      std::string_view root_goal_id,
                                                      std::string_view goal_id);

// A new open drift event row; the payload is the stored JSON text. Occurred and created at one
// instant, not yet resolved.
struct DriftInsertRow {
  std::string id;
  std::string workspace_id;
  std::string root_goal_id;
  std::string goal_id;
  std::string session_id;
  std::string kind;
  std::string severity;
  std::string payload_json;
  std::string occurred_at;  // stored time text
};
errors::Status InsertDriftEventRow(store::Tx& tx, const DriftInsertRow& row);

// Marks the open drift event (workspace, id) resolved at the stored time text; gives the number
// of rows changed (0 when it is not open any more).
errors::Result<int64_t> ResolveDriftEventRow(store::Tx& tx, std::string_view workspace_id,
                                             std::string_view drift_event_id,
                                             std::string_view resolved_at);

// Every drift event row of a goal tree, whatever its status, oldest first (then by id).
errors::Result<std::vector<DriftEventRow>> AllDriftEventRows(store::Tx& tx,
                                                             std::string_view workspace_id,
                                                             std::string_view root_goal_id);

}  // namespace darovidiz::service
