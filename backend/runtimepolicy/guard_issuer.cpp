/*
 * Turns a request for a policy revision or an explicit child admission into signed, short-lived
 * guard evidence. Both issue methods keep one order: refuse a malformed request, copy its fields
 * into fresh claims, admit only Base behaviour, stamp the times and let the authority sign.
 * Refusals made here share one error, so a caller cannot tell which rule failed. Nothing is
 * remembered between calls.
 */
#include "runtimepolicy/guard_issuer.h"

#include <utility>

namespace darovidiz::runtimepolicy {

namespace {

// Has to agree with kMaxGuardLifetimeMicros in guard.h: with a larger cap here, a long ttl would
// give claims that the lifetime rule refuses.
constexpr std::chrono::seconds kMaxGuardTTL{300};

auto Guard() { return errors::Fail(kErrRuntimeGuardUnavailable); }

// Only ordinary Base behaviour with execution "none" is ever vouched for.
Status AuthorizeExecution(std::string_view mode, const ExecutionPolicy& execution) {
  // ValidateFor judges the execution against whatever mode it is given; the comparison before it
  // is what limits issuing to Base.
  if (mode != kBehaviorModeBase || !execution.ValidateFor(mode)) return Guard();
  return {};
}

}  // namespace

Instant GuardIssuer::Now() const {
  return clock_ != nullptr ? clock_->Now() : platform::time::SystemClock().Now();
}

// A ttl of 10 minutes is cut to 300 seconds and one of -5 seconds becomes 60. The expiry counts
// from the truncated instant, so dropping the clock's nanoseconds does not shorten the lifetime.
void GuardIssuer::Stamp(core::RuntimeGuardClaims& claims) const {
  const Instant now = Now();
  std::chrono::nanoseconds ttl = ttl_;
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = kDefaultGuardTTL;
  if (ttl > kMaxGuardTTL) ttl = kMaxGuardTTL;
  claims.issued_at = now.TruncateToMicros();
  claims.expires_at = claims.issued_at.AddNanos(ttl.count());
}

Result<core::RuntimeGuardEvidence> GuardIssuer::IssuePolicy(
    const core::CallContext&, const PolicyGuardRequest& request) const {
  // The has_value comparison accepts goal and stream version together or neither. Generation 0
  // passes, session version 0 does not. Texts are only tested for being empty here; "nonce " with
  // its trailing space is refused later, by Issue.
  if (!authority_ || request.workspace_id.empty() || request.session_id.empty() ||
      request.actor_id.empty() ||
      request.root_goal_id.has_value() != request.expected_stream_version.has_value() ||
      request.expected_session_version <= 0 || request.runtime_generation < 0 ||
      request.runtime_lease_id.empty() || request.nonce.empty() || !request.behavior.Validate() ||
      !request.execution.ValidateFor(request.behavior.mode)) {
    return Guard();
  }
  core::RuntimeGuardClaims claims;
  claims.schema_version = core::kRuntimeGuardSchemaVersion;
  claims.workspace_id = request.workspace_id;
  claims.session_id = request.session_id;
  claims.actor_id = request.actor_id;
  claims.root_goal_id = request.root_goal_id;
  claims.expected_session_version = request.expected_session_version;
  claims.expected_stream_version = request.expected_stream_version;
  claims.runtime_generation = request.runtime_generation;
  claims.runtime_lease_id = request.runtime_lease_id;
  claims.runtime_policy_authority_digest = authority_.Digest();
  claims.nonce = request.nonce;
  DZ_TRY(AuthorizeExecution(request.behavior.mode, request.execution));
  Stamp(claims);
  return authority_.Issue(claims);
}

Result<core::RuntimeGuardEvidence> GuardIssuer::IssueExplicitChild(
    const core::CallContext&, const ExplicitChildGuardRequest& request) const {
  const core::RSIPolicyAuthorityProjection& parent = request.parent_authority;
  const core::SessionAuthorityPolicy& session = parent.authority;
  // Here the parent must be bound to a root goal, which a policy revision may omit. The nonce's
  // prefix is left to VerifyExplicitChildAdmission.
  if (!authority_ || parent.schema_version != 1 || session.schema_version != 1 ||
      session.capability != core::kSessionCapabilityContinuity || session.workspace_id.empty() ||
      session.actor_id.empty() || session.session_id.empty() || !session.root_goal_id ||
      parent.session_version <= 0 || !parent.stream_version || parent.rsi_policy_revision <= 0 ||
      !IsLowerDigest(parent.rsi_policy_content_hash) ||
      !IsLowerDigest(parent.rsi_policy_admission_hash) || request.runtime_generation < 0 ||
      request.runtime_lease_id.empty() || request.nonce.empty()) {
    return Guard();
  }
  Result<ReceiptPolicies> receipt = ValidateReceipt(request.parent_policy);
  // The receipt must be the one the projection names; otherwise the mode would be judged from one
  // policy and the claims would bind another.
  if (!receipt || request.parent_policy.revision != parent.rsi_policy_revision ||
      request.parent_policy.content_hash != parent.rsi_policy_content_hash) {
    return Guard();
  }
  core::RuntimeGuardClaims claims;
  claims.schema_version = core::kRuntimeGuardSchemaVersion;
  claims.workspace_id = session.workspace_id;
  claims.session_id = session.session_id;
  claims.actor_id = session.actor_id;
  claims.root_goal_id = session.root_goal_id;
  claims.expected_session_version = parent.session_version;
  claims.expected_stream_version = parent.stream_version;
  claims.expected_rsi_policy_revision = parent.rsi_policy_revision;
  claims.expected_rsi_policy_content_hash = parent.rsi_policy_content_hash;
  claims.expected_rsi_policy_admission_hash = parent.rsi_policy_admission_hash;
  claims.runtime_generation = request.runtime_generation;
  claims.runtime_lease_id = request.runtime_lease_id;
  claims.runtime_policy_authority_digest = authority_.Digest();
  claims.nonce = request.nonce;
  DZ_TRY(AuthorizeExecution(receipt->mode, receipt->execution));
  Stamp(claims);
  return authority_.Issue(claims);
}

}  // namespace darovidiz::runtimepolicy
