// The runtime policy authority and its guards.
//
// The Authority is the daemon's local trust root for runtime policy: a 32-byte secret (loaded or
// created once by LoadOrCreateAuthority, state.h) and a public digest that names it without
// revealing it. From the secret it derives opaque keyed digests, and with it it signs runtime
// guards: short-lived claims by which the runtime side vouches for one Core policy mutation (a
// session's policy revision or an explicit multi-agent child admission). The Core service checks
// guards through GuardVerifier; GuardIssuer (guard_issuer.h) builds them.
//
// Digests and guard signatures are stored and compared across restarts: the labels below are
// fixed for all time. The secret is never written to a log, a message, an error or any text form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/guard.h"
#include "core/meta.h"
#include "core/session.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"

namespace darovidiz::runtimepolicy {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;
using platform::time::Instant;

// Every refusal of keyed digests, guards, the guard verifier and the guard issuer; it never
// says which rule failed.
inline const Error kErrRuntimeGuardUnavailable = Error("runtime guard is unavailable or untrusted");
inline const Error kErrAuthorityKeySize =
    Error("runtime policy authority key must contain exactly 32 bytes");

inline constexpr size_t kAuthorityKeySize = 32;
// The longest lifetime of a guard, from its issue to its expiry.
inline constexpr int64_t kMaxGuardLifetimeMicros = 300'000'000;
inline constexpr size_t kMaxDigestLabelBytes = 160;
inline constexpr size_t kMaxDigestDataBytes = 8192;
inline constexpr std::string_view kPolicyReceiptIDPrefix = "rsi_policy_";

// The fixed labels: of the public digest (followed by one NUL byte), of the keyed digest
// derivation (followed by one NUL byte), of policy receipt ids and of guard signatures.
inline constexpr std::string_view kAuthorityDigestLabel = "darovidiz.runtime-policy.authority:1";
inline constexpr std::string_view kDerivationPrefix = "darovidiz.runtime-policy.derived-digests.v1";
inline constexpr std::string_view kPolicyReceiptLabel = "darovidiz.runtime-policy.receipt.v1";
inline constexpr std::string_view kGuardKindLabel = "darovidiz.runtime-policy.guard.v1";
static_assert(kAuthorityDigestLabel.size() == 36 && kDerivationPrefix.size() == 43 &&
              kPolicyReceiptLabel.size() == 35 && kGuardKindLabel.size() == 33);

// An identity text: 1 to 160 bytes, equal to itself with leading and trailing Unicode white
// space removed.
bool ValidEntity(std::string_view text);
// Exactly 64 characters of 0-9 and a-f.
bool IsLowerDigest(std::string_view text);
// "^[A-Za-z0-9][A-Za-z0-9._:@-]{0,159}$", the ids of the runtime policy stores.
bool ValidIdentifier(std::string_view text);

// The authority: immutable, cheap to copy (copies share the secret). A default-constructed
// Authority is "no authority": every operation on it refuses and its digest is empty.
class Authority {
 public:
  Authority() = default;

  // Whether this is an authority at all.
  explicit operator bool() const { return state_ != nullptr; }
  // Whether both are copies of one authority (one loaded key), not merely of equal keys.
  bool SameAs(const Authority& other) const { return state_ && state_ == other.state_; }

  // The public digest: 64 lower-case hex digits of SHA-256 over the digest label, one NUL byte
  // and the key; empty without an authority.
  const std::string& Digest() const;
  // "Authority(<digest>)", the only text form.
  std::string String() const;

  // HMAC-SHA-256 under the secret over the derivation prefix and its NUL, the label, one NUL
  // and the data, as 64 lower-case hex digits. The label is 1..160 bytes without NUL; the data
  // at most 8192 bytes (empty allowed).
  Result<std::string> DeriveOpaqueDigest(std::string_view label, std::string_view data) const;

  // "rsi_policy_" and the first 48 hex digits of the keyed digest, under the receipt label, of
  // "<workspace>\0<session>\0<revision>\0<content hash>". Both ids must be identity texts, the
  // revision above 0 and the hash a lower-case digest.
  Result<std::string> PolicyReceiptID(std::string_view workspace_id, std::string_view session_id,
                                      int64_t revision, std::string_view content_hash) const;

  // Signs claims that name this authority and are valid at their own issue instant. An encoding
  // error of the claims (a text that is not UTF-8) comes back unchanged.
  Result<core::RuntimeGuardEvidence> Issue(const core::RuntimeGuardClaims& claims) const;

  // The claims of evidence signed by this authority (signature in hex of either case) and
  // valid at now.
  Result<core::RuntimeGuardClaims> Verify(Instant now,
                                          const core::RuntimeGuardEvidence& evidence) const;

 private:
  friend Result<Authority> NewAuthority(std::string_view key);
  struct State;
  std::shared_ptr<const State> state_;
};

// The authority of a 32-byte key (copied).
Result<Authority> NewAuthority(std::string_view key);

// The claim rules: every field by its rule, the five consent and rollout fields absent, both
// instants in whole microseconds, a lifetime above 0 and at most 300 seconds, and now in
// [issued_at, expires_at).
Status ValidateClaims(Instant now, const core::RuntimeGuardClaims& claims);

// The claims' canonical object: all 21 keys, absent optionals null, instants as canonical
// timestamps (refused when finer than a microsecond).
Result<canonical::Object> ClaimsCanonical(const core::RuntimeGuardClaims& claims);

// The bytes a guard signature covers: the canonical encoding of {"claims": the claims' canonical
// object, "kind": the guard kind label}.
Result<std::string> GuardSignaturePayload(const core::RuntimeGuardClaims& claims);

// "multiagent-", the first 32 characters of the multi-agent policy content hash and "-": how the
// nonce of an explicit child admission's guard begins.
std::string ExplicitChildNoncePrefix(std::string_view multi_agent_policy_content_hash);

// The Core service's runtime guard verifier. Immutable after construction; safe for concurrent
// use when its clock is.
class GuardVerifier final : public core::RuntimeGuardVerifier,
                            public core::ExplicitChildGuardVerifier {
 public:
  // Without a clock the verifier reads the wall clock, cut to whole microseconds. The clock is
  // not owned: it must outlive the verifier.
  explicit GuardVerifier(Authority authority, const platform::time::Clock* clock = nullptr)
      : authority_(std::move(authority)), clock_(clock) {}

  // No Core operation admits a child without a multi-agent policy: every call is refused.
  Status VerifyChildAdmission(const core::CallContext& ctx, const core::CommandMeta& meta,
                              const core::RuntimeGuardEvidence& evidence,
                              const core::RSIPolicyReceipt& parent) const override;
  // Evidence signed by this authority, valid now, naming the meta's workspace, actor and
  // session, for canonical Base policy objects and without consent or rollout claims. The
  // expected versions and the budget's values are the Core's to check.
  Status VerifyPolicy(const core::CallContext& ctx, const core::CommandMeta& meta,
                      const core::RuntimeGuardEvidence& evidence, const canonical::Value& behavior,
                      const canonical::Value& budget,
                      const canonical::Value& execution) const override;
  // As VerifyPolicy for the parent's current receipt, with a nonce tied to the multi-agent
  // policy content hash and claims that expect the parent's policy revision and content hash.
  Status VerifyExplicitChildAdmission(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::RuntimeGuardEvidence& evidence, const core::RSIPolicyReceipt& parent,
      int64_t multi_agent_policy_revision,
      std::string_view multi_agent_policy_content_hash) const override;

 private:
  Instant Now() const;
  Result<core::RuntimeGuardClaims> VerifyIdentity(const core::CommandMeta& meta,
                                                  const core::RuntimeGuardEvidence& evidence) const;
  Status VerifyAdmissionClaims(const core::CommandMeta& meta,
                               const core::RuntimeGuardEvidence& evidence,
                               const core::RSIPolicyReceipt& parent) const;

  Authority authority_;
  const platform::time::Clock* clock_;
};

}  // namespace darovidiz::runtimepolicy
