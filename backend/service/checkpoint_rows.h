// The rows of checkpoints and checkpoint_items: the fixed statements of the checkpoint family
// and the typed reads and writes over them. JSON columns are read as stored; callers decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/time/time.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
namespace sql = platform::sql;
using platform::time::Instant;

// Whether a checkpoint of any workspace has the id (ids are unique across workspaces).
errors::Result<bool> CheckpointIDTaken(store::Tx& tx, std::string_view checkpoint_id);

// A checkpoints row as stored.
struct CheckpointRecordRow {
  std::string id;
  std::string workspace;
  std::string root_id;
  std::optional<std::string> goal_id;
  std::optional<std::string> session_id;
  std::string kind;
  int64_t stream = 0;
  std::string state_hash;
  sql::Value payload;
  sql::Value manifest;
  std::string created_at;
};
// The checkpoint of (workspace, id), or nothing.
errors::Result<std::optional<CheckpointRecordRow>> FindCheckpointRecord(
    store::Tx& tx, std::string_view workspace_id, std::string_view checkpoint_id);
// The id of the goal's newest checkpoint in its stream (highest stream version, then id), or
// nothing.
errors::Result<std::optional<std::string>> LatestCheckpointID(store::Tx& tx,
                                                              std::string_view workspace_id,
                                                              std::string_view root_goal_id,
                                                              std::string_view goal_id);
// A new checkpoints row; payload and manifest are JSON texts.
errors::Status InsertCheckpointRow(store::Tx& tx, std::string_view id,
                                   std::string_view workspace_id, std::string_view root_goal_id,
                                   std::string_view goal_id, std::string_view session_id,
                                   std::string_view kind, int64_t stream_version,
                                   std::string_view state_hash, std::string_view payload_json,
                                   std::string_view manifest_json, std::string_view created_at);

// A checkpoint_items row as stored.
struct CheckpointItemRow {
  std::optional<std::string> memory_id;
  std::optional<std::string> memory_revision_id;
  std::optional<std::string> goal_id;
  std::optional<std::string> goal_revision_id;
  sql::Value manifest;
};
// The items of a checkpoint in their order.
errors::Result<std::vector<CheckpointItemRow>> CheckpointItemRows(store::Tx& tx,
                                                                  std::string_view checkpoint_id);
// A new item naming one memory revision.
errors::Status InsertMemoryItemRow(store::Tx& tx, std::string_view id,
                                   std::string_view checkpoint_id, int64_t ordinal,
                                   std::string_view memory_id, std::string_view memory_revision_id,
                                   std::string_view manifest_json, std::string_view created_at);

// An exact memory or goal revision as a checkpoint item names it.
struct ItemRevisionRow {
  std::string owner_id;  // the memory or goal
  int64_t revision = 0;
  sql::Value snapshot;
};
// The memory revision (memory true) or goal revision of the id, or nothing.
errors::Result<std::optional<ItemRevisionRow>> FindItemRevision(store::Tx& tx, bool memory,
                                                                std::string_view id);

// The ids of every checkpoint of a goal tree, oldest first (then by id).
errors::Result<std::vector<std::string>> AllCheckpointIDs(store::Tx& tx,
                                                          std::string_view workspace_id,
                                                          std::string_view root_goal_id);
}  // namespace darovidiz::service
