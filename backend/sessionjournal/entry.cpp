#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sessionjournal/lookup.h"
#include "sessionjournal/patterns.h"
#include "sessionjournal/sessionjournal.h"

namespace darovidiz::sessionjournal {

namespace sql = platform::sql;

Status Scope::Validate() const {
  if (!internal::IsScopeID(workspace_id) || !internal::IsScopeID(agent_id) ||
      !internal::IsHostID(host_id)) {
    return errors::Fail("invalid trusted session journal scope");
  }
  return {};
}

Status Identity::Validate() const {
  if (Status s = scope.Validate(); !s) return s;
  if (!internal::IsHandle(session_handle) || !internal::IsHandle(idempotency_key) ||
      !internal::IsDigest(request_fingerprint)) {
    return errors::Fail("invalid session journal identity");
  }
  return {};
}

Status BehaviorReceipt::Validate() const {
  if (!internal::IsDigest(runtime_behavior_fingerprint) ||
      !internal::IsHandle(rsi_policy_receipt_id) || core_policy_revision <= 0 ||
      !internal::IsDigest(core_policy_content_hash)) {
    return errors::Fail("invalid runtime behavior receipt");
  }
  return {};
}

namespace internal {

std::vector<sql::Param> KeyParams(const Scope& scope, std::string_view handle,
                                  std::string_view key) {
  return {sql::Param(scope.workspace_id), sql::Param(scope.agent_id), sql::Param(scope.host_id),
          sql::Param(handle), sql::Param(key)};
}

Result<Entry> ScanEntry(const sql::RowReader& row) {
  Entry e;
  std::optional<std::string> behavior_fp, receipt_id, content_hash, receipt, reason;
  std::optional<int64_t> revision;
  int64_t created = 0, updated = 0;
  Status s =
      row.Scan(&e.identity.scope.workspace_id, &e.identity.scope.agent_id,
               &e.identity.scope.host_id, &e.identity.session_handle, &e.identity.idempotency_key,
               &e.identity.request_fingerprint, &behavior_fp, &receipt_id, &revision, &content_hash,
               &e.status, &receipt, &reason, &created, &updated, &e.public_input);
  if (!s) {
    if (errors::Is(s.error(), sql::kErrNoRows)) return errors::Fail(kErrTurnNotFound);
    return std::unexpected(s.error());
  }
  const int present = behavior_fp.has_value() + receipt_id.has_value() + revision.has_value() +
                      content_hash.has_value();
  if (present == 4) {
    BehaviorReceipt b{*behavior_fp, *receipt_id, *revision, *content_hash};
    DZ_TRY(b.Validate());
    e.behavior_receipt = std::move(b);
  } else if (present != 0) {
    return errors::Fail("incomplete behavior receipt");
  }
  e.receipt = receipt.value_or("");
  e.ambiguity_reason = reason.value_or("");
  e.created_at = Instant::FromUnixMillis(created);
  e.updated_at = Instant::FromUnixMillis(updated);
  return e;
}

Error ExpiredIdentity(sql::Tx& tx, const Scope& scope, std::string_view handle,
                      std::string_view key, std::string_view fingerprint) {
  const std::vector<sql::Param> params = KeyParams(scope, handle, key);
  sql::Row row = tx.QueryRow(
      "SELECT request_fingerprint FROM session_turn_expired_identities WHERE workspace_id = ? "
      "AND agent_id = ? AND host_id = ? AND session_handle = ? AND idempotency_key = ?",
      params);
  std::string stored;
  Status s = row.Scan(&stored);
  if (!s) {
    if (errors::Is(s.error(), sql::kErrNoRows)) return kErrTurnNotFound;
    return s.error();
  }
  if (!fingerprint.empty() && stored != fingerprint) return kErrIdempotencyConflict;
  return kErrReceiptExpired;
}

Result<Entry> GetEntry(sql::Tx& tx, const Identity& id) {
  const std::vector<sql::Param> params = KeyParams(id);
  sql::Row row = tx.QueryRow(
      "SELECT " + std::string(kEntryColumns) +
          " FROM session_turn_journal WHERE workspace_id = ? AND agent_id = ? AND host_id = ? "
          "AND session_handle = ? AND idempotency_key = ?",
      params);
  if (Status s = row.Err(); !s) {
    if (!errors::Is(s.error(), sql::kErrNoRows)) return std::unexpected(s.error());
    return errors::Fail(ExpiredIdentity(tx, id.scope, id.session_handle, id.idempotency_key,
                                        id.request_fingerprint));
  }
  Result<Entry> e = ScanEntry(row);
  if (!e) return e;
  if (e->identity.request_fingerprint != id.request_fingerprint) {
    return errors::Fail(kErrIdempotencyConflict);
  }
  return e;
}

}  // namespace internal
}  // namespace darovidiz::sessionjournal
