// The policy intent journal's SQL: its schema and one typed function per statement, each run
// inside a transaction the store begins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sql/sql.h"
#include "runtimepolicy/policy_intent_store.h"

namespace darovidiz::runtimepolicy::intent_rows {

namespace sql = platform::sql;

// Creates the metadata table when missing; on a file without a schema version creates the
// operations table and records kPolicyIntentSchemaVersion. Any other stored version (or one
// that does not read) is kErrPolicyIntentJournal.
Status PrepareSchema(sql::Tx& tx);

// One stored intent as its columns hold it.
struct IntentRow {
  std::string operation;
  std::string workspace_id;
  std::string agent_id;
  std::string session_id;
  std::string idempotency_key;
  std::string request_fingerprint;
  std::optional<std::string> guard_json;
  std::optional<std::string> receipt_json;
};

// The row of the entry's identity (its five key columns); none without one.
Result<std::optional<IntentRow>> ReadIntent(sql::Tx& tx, const PolicyIntentEntry& entry);
// The intents not completed yet (completed rows stay for their replays).
Result<int64_t> CountLive(sql::Tx& tx);
// A new row of the entry's identity and fingerprint, without guard or receipt.
Status InsertIntent(sql::Tx& tx, const PolicyIntentEntry& entry, int64_t now_ms);
Status UpdateGuard(sql::Tx& tx, const PolicyIntentEntry& entry, const std::string& guard_json,
                   int64_t now_ms);
Status UpdateReceipt(sql::Tx& tx, const PolicyIntentEntry& entry, const std::string& receipt_json,
                     int64_t now_ms);

}  // namespace darovidiz::runtimepolicy::intent_rows
