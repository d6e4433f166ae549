// The guard issuer: builds and signs the runtime guards that the runtime side presents to the
// Core service, one per policy revision it asks for and one per explicit multi-agent child
// admission. Immutable after construction, no I/O; safe for concurrent use when its clock is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/meta.h"
#include "core/session.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/policy.h"

namespace darovidiz::runtimepolicy {

// The lifetime of a guard when the issuer is given none (zero or negative).
inline constexpr std::chrono::seconds kDefaultGuardTTL{60};

// What a policy revision's guard binds.
struct PolicyGuardRequest {
  std::string workspace_id;
  std::string session_id;
  std::string actor_id;
  std::optional<std::string> root_goal_id;
  int64_t expected_session_version = 0;
  std::optional<int64_t> expected_stream_version;  // present exactly with root_goal_id
  BehaviorPolicy behavior;
  ExecutionPolicy execution;
  int64_t runtime_generation = 0;
  std::string runtime_lease_id;
  std::string nonce;
};

// What an explicit child admission's guard binds: the parent's state as the Core reports it.
struct ExplicitChildGuardRequest {
  core::RSIPolicyAuthorityProjection parent_authority;
  core::RSIPolicyReceipt parent_policy;
  int64_t runtime_generation = 0;
  std::string runtime_lease_id;
  std::string nonce;  // begins with ExplicitChildNoncePrefix of the multi-agent policy's hash
};

class GuardIssuer {
 public:
  // Without a clock the issuer reads the wall clock; the clock is not owned and must outlive
  // the issuer. A ttl of zero or less means 60 seconds; more than 300 seconds is cut to 300.
  explicit GuardIssuer(Authority authority, const platform::time::Clock* clock = nullptr,
                       std::chrono::nanoseconds ttl = std::chrono::nanoseconds::zero())
      : authority_(std::move(authority)), clock_(clock), ttl_(ttl) {}

  // The authority the issuer signs with.
  const Authority& authority() const { return authority_; }
  // The issuer's time: its clock's, else the wall clock's.
  Instant Now() const;

  // A guard for a Base policy revision of the request's session, issued now. Every refusal is
  // the guard error; only the claims' encoding error passes through unchanged.
  Result<core::RuntimeGuardEvidence> IssuePolicy(const core::CallContext& ctx,
                                                 const PolicyGuardRequest& request) const;
  // A guard for admitting a child under the parent of the request, expecting the parent's
  // current session, stream and policy versions.
  Result<core::RuntimeGuardEvidence> IssueExplicitChild(
      const core::CallContext& ctx, const ExplicitChildGuardRequest& request) const;

 private:
  // Sets issued_at (now, UTC, whole microseconds) and expires_at (issued_at plus the ttl).
  void Stamp(core::RuntimeGuardClaims& claims) const;

  Authority authority_;
  const platform::time::Clock* clock_;
  std::chrono::nanoseconds ttl_;
};

}  // namespace darovidiz::runtimepolicy
