/*
 * Issues and checks signed, short-lived claims that let a command act under a runtime policy. An
 * authority holds one secret and signs the canonical encoding of the claims with HMAC-SHA256;
 * Issue and Verify share the same claim rules and the same payload, so the two must change
 * together. The verifier builds on that in layers: signature and time window, then a match with
 * the command's workspace, actor and session, then the policies themselves. Once an authority
 * exists, a failed check gives the one guard error, which does not say which check it was.
 */
#include "runtimepolicy/guard.h"

#include <string.h>

#include <array>
#include <utility>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "runtimepolicy/budget/types.h"
#include "runtimepolicy/policy.h"

namespace darovidiz::runtimepolicy {

namespace crypto = platform::crypto;

namespace {

// Left as auto so that the same failure converts to a Status and to a Result of any type.
auto Guard() { return errors::Fail(kErrRuntimeGuardUnavailable); }

// 2000 ns passes, 1500 ns does not.
bool WholeMicros(Instant t) { return t.nanos % 1000 == 0; }

// b - a in nanoseconds, without overflow for any two instants.
__int128 NanosBetween(Instant a, Instant b) {
  // Widened before the subtraction, since the difference may not fit the operands' own type. From
  // 5 s 999999000 ns to 6 s 1000 ns: 1000000000 - 999998000 = 2000 ns.
  return (static_cast<__int128>(b.seconds) - a.seconds) * platform::time::kNanosPerSecond +
         (static_cast<__int128>(b.nanos) - a.nanos);
}

// Absent passes, but present and empty does not, because ValidEntity refuses empty text.
bool OptionalEntity(const std::optional<std::string>& text) { return !text || ValidEntity(*text); }
bool OptionalDigest(const std::optional<std::string>& text) {
  return !text || IsLowerDigest(*text);
}

// Borrows the array. A view of a temporary is good only until the end of the expression that made
// it, so don't store one.
std::string_view AsView(const std::array<uint8_t, 32>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool ValidEntity(std::string_view text) {
  // From 1 to 160 bytes with nothing to trim at either end; "a b" passes, " a" does not.
  return !text.empty() && text.size() <= 160 && platform::text::TrimSpace(text) == text;
}

bool IsLowerDigest(std::string_view text) { return budget::ValidDigest(text); }

bool ValidIdentifier(std::string_view text) { return budget::ValidIdentifier(text); }

// The secret, and the digest computed from it once. The secret is wiped when the last copy of
// the authority goes.
struct Authority::State {
  // Copies of an authority share this one object, so the secret is held once. explicit_bzero is
  // used because a compiler may drop a plain memset on memory that is about to be freed.
  std::string secret;
  std::string digest;
  ~State() { ::explicit_bzero(secret.data(), secret.size()); }
};

Result<Authority> NewAuthority(std::string_view key) {
  if (key.size() != kAuthorityKeySize) return errors::Fail(kErrAuthorityKeySize);
  auto state = std::make_shared<Authority::State>();
  state->secret.assign(key);
  std::string message;
  // Reserves the full length up front: label, one NUL, key. A reallocation after the key was
  // appended would leave a copy of it in freed memory that the wipe below does not reach.
  message.reserve(kAuthorityDigestLabel.size() + 1 + key.size());
  message.append(kAuthorityDigestLabel).push_back('\0');
  message.append(key);
  state->digest = crypto::SHA256Hex(message);
  ::explicit_bzero(message.data(), message.size());
  Authority authority;
  authority.state_ = std::move(state);
  return authority;
}

const std::string& Authority::Digest() const {
  // Gives an authority without state something to return a reference to; it outlives every caller.
  static const std::string kNone;
  return state_ ? state_->digest : kNone;
}

// Shows the digest and not the secret, so the text can go into a log.
std::string Authority::String() const { return "Authority(" + Digest() + ")"; }

Result<std::string> Authority::DeriveOpaqueDigest(std::string_view label,
                                                  std::string_view data) const {
  // NUL ends the label in the signed message, so a label may not contain one: otherwise label "a"
  // with data "b NUL c" and label "a NUL b" with data "c" would give the same digest. Data comes
  // last and may hold any byte.
  if (!state_ || label.empty() || label.size() > kMaxDigestLabelBytes ||
      label.find('\0') != std::string_view::npos || data.size() > kMaxDigestDataBytes) {
    return Guard();
  }
  std::string message;
  // The 2 is for the two NUL separators.
  message.reserve(kDerivationPrefix.size() + 2 + label.size() + data.size());
  message.append(kDerivationPrefix).push_back('\0');
  message.append(label).push_back('\0');
  message.append(data);
  return crypto::HexEncode(AsView(crypto::HMACSHA256(state_->secret, message)));
}

// The same four values under the same secret give the same id, so it can be recomputed instead of
// stored. The order of the fields and the decimal form of the revision are part of it.
Result<std::string> Authority::PolicyReceiptID(std::string_view workspace_id,
                                               std::string_view session_id, int64_t revision,
                                               std::string_view content_hash) const {
  if (!state_ || !ValidEntity(workspace_id) || !ValidEntity(session_id) || revision <= 0 ||
      !IsLowerDigest(content_hash)) {
    return Guard();
  }
  std::string message;
  message.append(workspace_id).push_back('\0');
  message.append(session_id).push_back('\0');
  message.append(std::to_string(revision)).push_back('\0');
  message.append(content_hash);
  std::string digest = DZ_TRY(DeriveOpaqueDigest(kPolicyReceiptLabel, message));
  // Keeps 48 of the 64 hex digits, which is 192 bits.
  return std::string(kPolicyReceiptIDPrefix) + digest.substr(0, 48);
}

// The caller chooses the instant: Verify passes the current time, Issue the claims' own start.
Status ValidateClaims(Instant now, const core::RuntimeGuardClaims& c) {
  // Session versions start at 1 and stream versions at 0; optional fields are checked only when
  // present. The five consent and rollout claims must be absent altogether.
  const bool fields_valid =
      c.schema_version == core::kRuntimeGuardSchemaVersion && ValidEntity(c.workspace_id) &&
      ValidEntity(c.session_id) && ValidEntity(c.actor_id) && OptionalEntity(c.root_goal_id) &&
      c.expected_session_version > 0 &&
      (!c.expected_stream_version || *c.expected_stream_version >= 0) &&
      (!c.expected_rsi_policy_revision || *c.expected_rsi_policy_revision > 0) &&
      OptionalDigest(c.expected_rsi_policy_content_hash) &&
      OptionalDigest(c.expected_rsi_policy_admission_hash) && !c.requested_execution_policy_hash &&
      !c.owner_consent_receipt_id && !c.rollout_revision && !c.rollout_policy_digest &&
      !c.risk_notice_revision && c.runtime_generation >= 0 && ValidEntity(c.runtime_lease_id) &&
      IsLowerDigest(c.runtime_policy_authority_digest) && ValidEntity(c.nonce);
  if (!fields_valid) return Guard();
  if (!WholeMicros(c.issued_at) || !WholeMicros(c.expires_at)) return Guard();
  const __int128 lifetime = NanosBetween(c.issued_at, c.expires_at);
  // A zero or negative lifetime is refused, and one of exactly the maximum passes. The limit is in
  // microseconds, hence the 1000.
  if (lifetime <= 0 || lifetime > static_cast<__int128>(kMaxGuardLifetimeMicros) * 1000) {
    return Guard();
  }
  // The start belongs to the window and the end does not: with a window from 10 s to 11 s, 10 s
  // passes and 11 s fails.
  if (now < c.issued_at || !(now < c.expires_at)) return Guard();
  return {};
}

Result<canonical::Object> ClaimsCanonical(const core::RuntimeGuardClaims& claims) {
  canonical::Value object = DZ_TRY(domain::Canonical(claims));
  return canonical::Object(object.AsObject());
}

Result<std::string> GuardSignaturePayload(const core::RuntimeGuardClaims& claims) {
  canonical::Object claims_object = DZ_TRY(ClaimsCanonical(claims));
  // The kind stands beside the claims, so the signature also covers what sort of statement it is.
  // A change to this shape makes evidence already issued fail to verify.
  return canonical::Encode(
      canonical::Object{{"claims", std::move(claims_object)}, {"kind", kGuardKindLabel}});
}

Result<core::RuntimeGuardEvidence> Authority::Issue(const core::RuntimeGuardClaims& claims) const {
  // Claims must name this authority's digest; Verify would refuse anything else.
  if (!state_ || claims.runtime_policy_authority_digest != state_->digest) return Guard();
  // Checking at issued_at always meets the start of the window, so this tests the fields and the
  // lifetime, not the real time.
  DZ_TRY(ValidateClaims(claims.issued_at, claims));
  const std::string payload = DZ_TRY(GuardSignaturePayload(claims));
  core::RuntimeGuardEvidence evidence;
  evidence.schema_version = core::kRuntimeGuardSchemaVersion;
  evidence.claims = claims;
  evidence.signature = crypto::HexEncode(AsView(crypto::HMACSHA256(state_->secret, payload)));
  return evidence;
}

Result<core::RuntimeGuardClaims> Authority::Verify(
    Instant now, const core::RuntimeGuardEvidence& evidence) const {
  if (!state_ || evidence.schema_version != core::kRuntimeGuardSchemaVersion) return Guard();
  if (!crypto::ConstantTimeEqual(evidence.claims.runtime_policy_authority_digest, state_->digest)) {
    return Guard();
  }
  // Sixty-four hex digits are the 32 bytes of an HMAC-SHA256.
  if (evidence.signature.size() != 64) return Guard();
  Result<std::string> signature = crypto::HexDecode(evidence.signature);
  if (!signature) return Guard();
  // An encoding error is turned into the guard error here, where Issue passes it on.
  Result<std::string> payload = GuardSignaturePayload(evidence.claims);
  if (!payload) return Guard();
  const auto expected = crypto::HMACSHA256(state_->secret, *payload);
  // Compared in constant time, so the duration does not tell how many leading bytes matched.
  if (!crypto::ConstantTimeEqual(*signature, AsView(expected))) return Guard();
  // Comes after the signature, so the window is judged on claims known to be signed with this
  // secret.
  if (!ValidateClaims(now, evidence.claims)) return Guard();
  return evidence.claims;
}

std::string ExplicitChildNoncePrefix(std::string_view multi_agent_policy_content_hash) {
  // For a hash of 64 times "c": "multiagent-", 32 times "c" and "-", 44 characters in all.
  return "multiagent-" + std::string(multi_agent_policy_content_hash.substr(0, 32)) + "-";
}

// The verifier.

namespace {

// Mode "base", isolation "none", and none of the consent and rollout claims.
bool VerifyBaseExecution(std::string_view mode, const ExecutionPolicy& execution,
                         const core::RuntimeGuardClaims& claims) {
  // ValidateClaims has already refused these five claims; the repeat means that relaxing the rule
  // there does not by itself let them through for base execution.
  return mode == kBehaviorModeBase && execution.kernel_isolation == kExecutionModeNone &&
         !claims.requested_execution_policy_hash && !claims.owner_consent_receipt_id &&
         !claims.rollout_revision && !claims.rollout_policy_digest && !claims.risk_notice_revision;
}

}  // namespace

Instant GuardVerifier::Now() const {
  if (clock_ != nullptr) return clock_->Now();
  // Claim times are whole microseconds, so cutting off the rest changes no comparison with them.
  // An injected clock is used as it is.
  return platform::time::SystemClock().Now().TruncateToMicros();
}

Result<core::RuntimeGuardClaims> GuardVerifier::VerifyIdentity(
    const core::CommandMeta& meta, const core::RuntimeGuardEvidence& evidence) const {
  if (!authority_) return Guard();
  Result<core::RuntimeGuardClaims> claims = authority_.Verify(Now(), evidence);
  if (!claims) return Guard();
  // The signature shows who issued the claims, not that they belong to this command. Without the
  // match, evidence for one session would serve another.
  if (claims->workspace_id != meta.workspace.workspace_id ||
      claims->actor_id != meta.actor.actor_id || claims->session_id != meta.session_id) {
    return Guard();
  }
  return claims;
}

Status GuardVerifier::VerifyChildAdmission(const core::CallContext&, const core::CommandMeta&,
                                           const core::RuntimeGuardEvidence&,
                                           const core::RSIPolicyReceipt&) const {
  // Refuses every call. A child is admitted through VerifyExplicitChildAdmission, which also takes
  // the multi-agent policy's revision and hash.
  return Guard();
}

Status GuardVerifier::VerifyPolicy(const core::CallContext&, const core::CommandMeta& meta,
                                   const core::RuntimeGuardEvidence& evidence,
                                   const canonical::Value& behavior, const canonical::Value& budget,
                                   const canonical::Value& execution) const {
  Result<core::RuntimeGuardClaims> claims = VerifyIdentity(meta, evidence);
  if (!claims) return Guard();
  // The mode and isolation tested next come from the validated policies, not from the raw values.
  Result<CanonicalPolicies> policies = ValidateCanonicalPolicies(behavior, budget, execution);
  if (!policies) return Guard();
  if (!VerifyBaseExecution(policies->mode, policies->execution, *claims)) return Guard();
  return {};
}

Status GuardVerifier::VerifyAdmissionClaims(const core::CommandMeta& meta,
                                            const core::RuntimeGuardEvidence& evidence,
                                            const core::RSIPolicyReceipt& parent) const {
  Result<core::RuntimeGuardClaims> claims = VerifyIdentity(meta, evidence);
  if (!claims) return Guard();
  // An absent optional equals no value, so claims that leave out the revision or the content hash
  // fail here too.
  if (claims->expected_rsi_policy_revision != parent.revision ||
      claims->expected_rsi_policy_content_hash != parent.content_hash ||
      !claims->expected_rsi_policy_admission_hash) {
    return Guard();
  }
  // Must come before the dereference in the next call.
  if (!parent.execution) return Guard();
  Result<CanonicalPolicies> policies =
      ValidateCanonicalPolicies(canonical::Value(parent.behavior), canonical::Value(parent.budget),
                                canonical::Value(*parent.execution));
  if (!policies) return Guard();
  // The receipt's own mode and the execution policy read from its object.
  if (!VerifyBaseExecution(parent.mode, policies->execution, *claims)) return Guard();
  return {};
}

Status GuardVerifier::VerifyExplicitChildAdmission(
    const core::CallContext&, const core::CommandMeta& meta,
    const core::RuntimeGuardEvidence& evidence, const core::RSIPolicyReceipt& parent,
    int64_t multi_agent_policy_revision, std::string_view multi_agent_policy_content_hash) const {
  if (multi_agent_policy_revision <= 0 || !IsLowerDigest(multi_agent_policy_content_hash)) {
    return Guard();
  }
  // Ties the evidence to one multi-agent policy through its nonce. The nonce is read here before
  // its signature is checked, so the result counts only together with the verification in the
  // final call.
  if (!evidence.claims.nonce.starts_with(
          ExplicitChildNoncePrefix(multi_agent_policy_content_hash))) {
    return Guard();
  }
  return VerifyAdmissionClaims(meta, evidence, parent);
}

}  // namespace darovidiz::runtimepolicy
