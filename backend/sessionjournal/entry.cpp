/*
 * Checks the identifiers that name a journal entry, and turns a lookup into either the entry or
 * the error that explains why there is none. Identity validation runs scope validation first.
 * GetEntry falls back to ExpiredIdentity, inside the same transaction, when no row is found. Both
 * compare request fingerprints, so a key reused for a different request is reported as a conflict.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sessionjournal/journal_rows.h"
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

// A scope error is returned unchanged and ahead of any identity error.
Status Identity::Validate() const {
  if (Status s = scope.Validate(); !s) return s;
  if (!internal::IsHandle(session_handle) || !internal::IsHandle(idempotency_key) ||
      !internal::IsDigest(request_fingerprint)) {
    return errors::Fail("invalid session journal identity");
  }
  return {};
}

bool BehaviorReceipt::Valid(std::string_view runtime_behavior_fingerprint,
                            std::string_view rsi_policy_receipt_id, int64_t core_policy_revision,
                            std::string_view core_policy_content_hash) {
  return internal::IsDigest(runtime_behavior_fingerprint) &&
         internal::IsHandle(rsi_policy_receipt_id) && core_policy_revision > 0 &&
         internal::IsDigest(core_policy_content_hash);
}

Status BehaviorReceipt::Validate() const {
  if (!Valid(runtime_behavior_fingerprint, rsi_policy_receipt_id, core_policy_revision,
             core_policy_content_hash)) {
    return errors::Fail("invalid runtime behavior receipt");
  }
  return {};
}

namespace internal {

// Explains a missing entry: a read error passes through, no stored fingerprint means not found, a
// different one means conflict, and a match means the receipt has expired. An empty fingerprint
// skips the comparison.
Error ExpiredIdentity(sql::Tx& tx, const Scope& scope, std::string_view handle,
                      std::string_view key, std::string_view fingerprint) {
  Result<std::optional<std::string>> stored = rows::ExpiredFingerprint(tx, scope, handle, key);
  if (!stored) return stored.error();
  if (!*stored) return kErrTurnNotFound;
  if (!fingerprint.empty() && **stored != fingerprint) return kErrIdempotencyConflict;
  return kErrReceiptExpired;
}

Result<Entry> GetEntry(sql::Tx& tx, const Identity& id) {
  std::optional<Entry> e =
      DZ_TRY(rows::EntryOf(tx, id.scope, id.session_handle, id.idempotency_key));
  if (!e) {
    return errors::Fail(ExpiredIdentity(tx, id.scope, id.session_handle, id.idempotency_key,
                                        id.request_fingerprint));
  }
  // The key matches but the request does not, so the stored entry is withheld.
  if (e->identity.request_fingerprint != id.request_fingerprint) {
    return errors::Fail(kErrIdempotencyConflict);
  }
  return std::move(*e);
}

}  // namespace internal
}  // namespace darovidiz::sessionjournal
