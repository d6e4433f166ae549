// The policy intent journal: one SQLite file, policy-intents.db in the runtime policy state
// directory, that makes a policy intent of the session host idempotent across retries and
// restarts. Each intent (a session's first-turn policy or a later revision) is claimed under a
// five-part identity with the request's fingerprint, may have the runtime guard issued for it
// saved, and is completed with a marker of the Core session receipt that carried it out. A
// repeated request finds its row and is answered from it; another request under the same
// identity is refused.
//
// One connection, write-ahead logging with synchronous FULL, a busy time-out of 30 seconds and
// immediate transactions: every operation is one write transaction, so two claims of one
// identity (also from two processes) end with one row. The file is private (0600). The table
// refuses new claims only while 4096 intents are live (claimed or guarded, not yet completed);
// completed rows stay for their replays and do not count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/session.h"
#include "internal/sidestore/sidestore.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"
#include "platform/time/time.h"

namespace darovidiz::runtimepolicy {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;

inline constexpr std::string_view kPolicyIntentFileName = "policy-intents.db";
inline constexpr std::string_view kPolicyIntentSchemaVersion = "1";
// The most intents live (not completed) at once.
inline constexpr int64_t kMaxLivePolicyIntents = 4096;

// Unsafe or relative path, wrong schema version, zero clock, invalid identity, unreadable
// stored row, unbuildable marker, missing row on SaveGuard or Complete, too many live intents.
inline const Error kErrPolicyIntentJournal = Error("runtime policy-intent journal is unavailable");
// The same identity with another fingerprint, a guard offered after completion, a different
// completion.
inline const Error kErrPolicyIntentConflict = Error("runtime policy-intent idempotency conflict");

using PolicyIntentOperation = std::string;
inline constexpr std::string_view kPolicyIntentRevise = "revise";
inline constexpr std::string_view kPolicyIntentFirstTurn = "first_turn";

struct PolicyIntentEntry {
  PolicyIntentOperation operation;
  std::string workspace_id;
  std::string agent_id;  // of the runtime lease that carried the request
  std::string session_id;
  std::string idempotency_key;
  std::string request_fingerprint;  // 64 lower-case hex digits
  std::optional<core::RuntimeGuardEvidence> guard;
  // The full receipt given to Complete, or, read back from the store, the partial receipt of
  // its marker (ids, session version, policy revision and content hash).
  std::optional<core::SessionReceipt> receipt;

  // The operation one of the two, the four ids identifiers, the fingerprint a digest.
  bool ValidIdentity() const;
};

// The stored marker of a receipt: compact JSON {"schema_version":1,"workspace_id":..,
// "session_id":..,"session_version":..,"policy_revision":..,"policy_content_hash":..}; none
// when the receipt's values do not make a valid marker.
std::optional<std::string> ReceiptMarker(const core::SessionReceipt& receipt);
// The partial receipt of a stored marker; kErrPolicyIntentJournal for anything but exactly
// one valid marker object.
Result<core::SessionReceipt> ReadReceiptMarker(std::string_view text);
// The stored form of guard evidence: compact JSON with the record's field names as keys
// ("SchemaVersion", "Claims", "Signature"; the claims' 21 fields in order), absent optionals
// null and instants RFC 3339 in UTC with the fraction digits they have.
Result<std::string> EncodeStoredGuard(const core::RuntimeGuardEvidence& evidence);
Result<core::RuntimeGuardEvidence> DecodeStoredGuard(std::string_view text);

using IntentClock = std::function<platform::time::Instant()>;

class PolicyIntentStore {
 public:
  using Context = platform::sync::Context;

  // Opens (creating when missing) the journal at an absolute path inside an existing directory;
  // neither may be a symbolic link. Without a clock the store reads the wall clock.
  static Result<std::unique_ptr<PolicyIntentStore>> New(std::string_view path,
                                                        IntentClock clock = nullptr);
  ~PolicyIntentStore();
  Status Close();

  // The stored entry of the identity when its fingerprint matches (with its guard and
  // receipt), else kErrPolicyIntentConflict; a new identity is inserted and given back.
  Result<PolicyIntentEntry> Claim(const Context& ctx, const PolicyIntentEntry& entry);
  // Stores the guard when the row holds none or replace is set; gives the row with the guard
  // it now holds. A completed row refuses (kErrPolicyIntentConflict).
  Result<PolicyIntentEntry> SaveGuard(const Context& ctx, const PolicyIntentEntry& entry,
                                      const core::RuntimeGuardEvidence& guard, bool replace);
  // Records the receipt's marker; a completed row accepts only the byte-identical marker again.
  Result<PolicyIntentEntry> Complete(const Context& ctx, const PolicyIntentEntry& entry,
                                     const core::SessionReceipt& receipt);

 private:
  PolicyIntentStore() = default;
  Result<int64_t> NowMS() const;
  Status InTx(const Context& ctx, const std::function<Status(platform::sql::Tx&)>& body);

  sidestore::Store store_;
  IntentClock clock_;
};

}  // namespace darovidiz::runtimepolicy
