// Runtime-guard evidence: its checks against the command, the execution policy and the
// consumed-nonce ledger.
#include "service/session.h"

#include <array>
#include <utility>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/domain/goal.h"
#include "internal/rsipolicy/rsipolicy.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/meta.h"
#include "service/runner.h"
#include "service/session_rows.h"
#include "service/session_values.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

using namespace session_values;  // NOLINT

errors::Result<canonical::Value> ProjectRuntimeGuard(const core::RuntimeGuardEvidence& evidence) {
  return domain::Canonical(evidence);
}

// Settles the execution policy that goes with a requested behavior. Retired modes and retired
// isolation kinds get the retired fault, which is why they are tested ahead of the general
// validation: that would report them as plain validation errors.
errors::Result<canonical::Object> NormalizeExecution(const Object& behavior,
                                                     const std::optional<Object>& execution) {
  const Value* mode = behavior.Find("mode");
  if (mode == nullptr || !mode->IsString()) {
    return errors::Fail(ValidationError("behavior mode is required"));
  }
  if (mode->AsString() == "rsi_base" || mode->AsString() == "rsi_auto") {
    return errors::Fail(RetiredError());
  }
  if (mode->AsString() != "base")
    return errors::Fail(ValidationError("unsupported RSI behavior mode"));
  // With no execution given, the Base document is used, still validated together with the
  // behavior. The null budget makes the validator skip its budget part.
  if (!execution) {
    Object base = BaseExecutionPolicy();
    DZ_TRY(ValidatePolicyObjects(&behavior, nullptr, &base));
    return base;
  }
  const std::string isolation = TextOf(*execution, "kernel_isolation");
  if (isolation == "mxc_appcontainer_v1" || isolation == "host_user_uncontained_v1") {
    return errors::Fail(RetiredError());
  }
  DZ_TRY(ValidatePolicyObjects(&behavior, nullptr, &*execution));
  return *execution;
}

// Checks the evidence in a fixed order: shape, binding to this command and session row, authority
// label, then time window. The first failure decides the message. Nothing is written here; the
// nonce is spent separately by ConsumeGuard.
errors::Status ValidateRuntimeGuard(int64_t expected_session_version,
                                    std::optional<int64_t> expected_stream_version, Instant now,
                                    const core::RuntimeGuardEvidence& evidence,
                                    const core::CommandMeta& meta, const SessionRow& row) {
  const core::RuntimeGuardClaims& c = evidence.claims;
  if (evidence.schema_version != core::kRuntimeGuardSchemaVersion ||
      c.schema_version != core::kRuntimeGuardSchemaVersion || evidence.signature.empty() ||
      c.nonce.empty() || c.runtime_lease_id.empty() || c.runtime_policy_authority_digest.empty()) {
    return errors::Fail(PreconditionError("Session Host runtime guard evidence is malformed."));
  }
  // The root and stream version are optionals, and an empty optional equals just another empty
  // one. A session without a root therefore needs evidence that claims none, and a claimed version
  // 7 does not match an absent expectation.
  if (c.workspace_id != meta.workspace.workspace_id || c.session_id != row.id ||
      c.actor_id != meta.actor.actor_id || c.root_goal_id != row.root_goal_id ||
      c.expected_session_version != expected_session_version ||
      c.expected_stream_version != expected_stream_version) {
    return errors::Fail(PreconditionError(
        "Session Host runtime guard evidence does not bind this canonical policy mutation."));
  }
  // The Core's own revisions name fixed authority labels; no evidence may present them.
  if (c.runtime_policy_authority_digest == rsipolicy::kBootstrapAuthorityDigest ||
      c.runtime_policy_authority_digest == FirstRootAuthorityDigest()) {
    return errors::Fail(PreconditionError(
        "Session Host runtime guard evidence is untrusted, expired, or not yet valid."));
  }
  // The window is half open and at most 300 seconds long. Evidence issued at 10:00:00.000250 may
  // expire at 10:05:00.000250 at the latest; it is accepted at the very instant of issue and
  // refused at the very instant of expiry.
  const Instant latest{c.issued_at.seconds + 300, c.issued_at.nanos};
  if (!(c.expires_at > c.issued_at) || c.expires_at > latest || now < c.issued_at ||
      !(now < c.expires_at)) {
    return errors::Fail(PreconditionError(
        "Session Host runtime guard evidence is untrusted, expired, or not yet valid."));
  }
  return {};
}

// Ties the claims to the execution policy about to be stored. Isolation other than "none" is
// retired; a requested hash may be left out, but if present it must equal the digest computed
// here.
errors::Status ValidateExecutionGuard(const Object& execution,
                                      const core::RuntimeGuardClaims& claims) {
  const std::string digest = DZ_TRY(ExecutionPolicyDigest(execution));
  if (TextOf(execution, "kernel_isolation") != "none") return errors::Fail(RetiredError());
  constexpr std::string_view kConsent =
      "Session Host evidence declares consent for a different execution policy.";
  if (claims.requested_execution_policy_hash && *claims.requested_execution_policy_hash != digest) {
    return errors::Fail(PreconditionError(std::string(kConsent)));
  }
  // The mere presence of one of these claims refuses the evidence, even when the requested hash is
  // right, because Base execution involves neither consent nor rollout.
  if (claims.owner_consent_receipt_id || claims.rollout_revision || claims.rollout_policy_digest ||
      claims.risk_notice_revision) {
    return errors::Fail(PreconditionError(std::string(kConsent)));
  }
  return {};
}

// Spends the nonce by inserting a ledger row in the caller's transaction. A nonce is looked up
// together with its authority digest, so the pair is what can be used once. The lookup answers the
// usual repeat early; the insert still has to handle a rival that gets in between.
errors::Status ConsumeGuard(const core::CallContext&, const Service& service, store::Tx& tx,
                            std::string_view workspace_id, std::string_view session_id,
                            const core::RuntimeGuardClaims& claims, std::string_view guard_digest,
                            Instant now) {
  constexpr std::string_view kConsumed =
      "Session Host runtime guard evidence was already consumed.";
  if (DZ_TRY(GuardUseExists(tx, claims.runtime_policy_authority_digest, claims.nonce))) {
    return errors::Fail(PreconditionError(std::string(kConsumed)));
  }
  const std::string id = DZ_TRY(service.NewID());
  errors::Result<int64_t> inserted =
      InsertGuardUse(tx, id, workspace_id, session_id, claims.runtime_policy_authority_digest,
                     claims.nonce, guard_digest, now);
  if (!inserted) {
    // Only the ledger's uniqueness means another command used the nonce first.
    if (sql::IsUniqueViolation(inserted.error())) {
      return errors::Fail(PreconditionError(std::string(kConsumed)));
    }
    // Other store errors pass through unchanged, so that a caller does not mistake a broken store
    // for a spent nonce.
    return errors::Fail(inserted.error());
  }
  return {};
}

// Builds the 409 fault for a stale session version. The actual version goes into current_versions
// and the expected one into the metadata, so a client can see both.
core::Fault SessionVersionFault(int64_t expected, int64_t actual) {
  core::Fault f("session_version_conflict", 409, "The session version has changed.");
  f.current_versions["session_version"] = actual;
  f.metadata.Set("expected_session_version", Value(expected));
  return f;
}

}  // namespace darovidiz::service
