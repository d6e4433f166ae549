// Reading entries inside a journal transaction.
#pragma once

#include <string_view>

#include "platform/sql/sql.h"
#include "sessionjournal/records.h"

namespace darovidiz::sessionjournal::internal {

// The 16 columns every entry read selects, in scanEntry's order.
inline constexpr std::string_view kEntryColumns =
    "workspace_id, agent_id, host_id, session_handle, idempotency_key, request_fingerprint, "
    "runtime_behavior_fingerprint, rsi_policy_receipt_id, core_policy_revision, "
    "core_policy_content_hash, status, receipt, ambiguity_reason, created_at_ms, updated_at_ms, "
    "public_input";

// The turn key's five values as statement parameters.
std::vector<platform::sql::Param> KeyParams(const Scope& scope, std::string_view handle,
                                            std::string_view key);
inline std::vector<platform::sql::Param> KeyParams(const Identity& id) {
  return KeyParams(id.scope, id.session_handle, id.idempotency_key);
}

// Decodes the current row (selected as kEntryColumns).
Result<Entry> ScanEntry(const platform::sql::RowReader& row);

// The entry of the full identity: kErrTurnNotFound, kErrReceiptExpired or
// kErrIdempotencyConflict when there is none for it.
Result<Entry> GetEntry(platform::sql::Tx& tx, const Identity& identity);

// The answer for a turn key without an entry; an empty fingerprint matches any.
Error ExpiredIdentity(platform::sql::Tx& tx, const Scope& scope, std::string_view handle,
                      std::string_view key, std::string_view fingerprint);

}  // namespace darovidiz::sessionjournal::internal
