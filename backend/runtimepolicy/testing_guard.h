// Test support for the authority and its guards: fixed keys, valid claims and Base policy
// objects, a Base policy receipt with its own hashes, and signing of arbitrary claims.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/meta.h"
#include "core/session.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "platform/crypto/crypto.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/policy.h"

namespace darovidiz::runtimepolicy::testing_guard {

// 00 01 02 .. 1f, and another key.
inline std::string KeyA() {
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i);
  return key;
}
inline std::string KeyB() { return std::string(32, '\xa5'); }

inline Authority MustAuthority(const std::string& key) {
  Result<Authority> a = NewAuthority(key);
  EXPECT_TRUE(a) << (a ? "" : a.error().Message());
  return a ? *a : Authority();
}

// 2024-05-01T10:00:00Z.
inline constexpr Instant kIssued{1714557600, 0};

// Claims valid from kIssued for 120 seconds, naming the authority's digest.
inline core::RuntimeGuardClaims ValidClaims(const Authority& authority) {
  core::RuntimeGuardClaims c;
  c.workspace_id = "ws-1";
  c.session_id = "session-1";
  c.actor_id = "actor-1";
  c.root_goal_id = "goal-1";
  c.expected_session_version = 3;
  c.expected_stream_version = 7;
  c.runtime_generation = 2;
  c.runtime_lease_id = "lease-1";
  c.runtime_policy_authority_digest = authority.Digest();
  c.nonce = "nonce-1";
  c.issued_at = kIssued;
  c.expires_at = kIssued.AddMicros(120'000'000);
  return c;
}

// The meta the claims above bind.
inline core::CommandMeta MetaFor(const core::RuntimeGuardClaims& c) {
  core::CommandMeta meta;
  meta.workspace.workspace_id = c.workspace_id;
  meta.actor.actor_id = c.actor_id;
  meta.session_id = c.session_id;
  meta.idempotency_key = "key-1";
  return meta;
}

// Evidence over any claims, valid or not, signed with key the way the authority signs.
inline core::RuntimeGuardEvidence SignRaw(const std::string& key,
                                          const core::RuntimeGuardClaims& claims) {
  core::RuntimeGuardEvidence e;
  e.claims = claims;
  Result<std::string> payload = GuardSignaturePayload(claims);
  EXPECT_TRUE(payload);
  const auto mac = platform::crypto::HMACSHA256(key, payload.value_or(""));
  e.signature =
      platform::crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), 32));
  return e;
}

inline canonical::Object BaseBehavior() { return *BehaviorPolicy{"base"}.Canonical(); }
inline canonical::Object BaseExecution() { return *ExecutionPolicy{"none", "", ""}.Canonical(); }
inline canonical::Object BaseBudget() { return *BudgetPolicy{}.Canonical(); }

// A receipt of the given objects with hashes computed from them.
inline core::RSIPolicyReceipt ReceiptOf(const canonical::Object& behavior,
                                        const canonical::Object& budget,
                                        const canonical::Object& execution, int64_t revision = 4) {
  core::RSIPolicyReceipt r;
  r.revision = revision;
  r.mode = "base";
  r.behavior = behavior;
  r.budget = budget;
  r.execution = execution;
  r.behavior_policy_hash = *PolicyFingerprint(kBehaviorPolicyKind, behavior);
  r.budget_policy_hash = *PolicyFingerprint(kBudgetPolicyKind, budget);
  r.execution_policy_hash = *PolicyFingerprint(kExecutionPolicyKind, execution);
  r.content_hash = *PolicyContentHash(behavior, budget, execution);
  r.created_at = kIssued;
  return r;
}
inline core::RSIPolicyReceipt BaseReceipt() {
  return ReceiptOf(BaseBehavior(), BaseBudget(), BaseExecution());
}

// The text of an error, or "ok".
inline std::string TextOf(const Status& s) { return s ? "ok" : s.error().Message(); }
template <class T>
std::string TextOf(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

inline constexpr char kGuardText[] = "runtime guard is unavailable or untrusted";

}  // namespace darovidiz::runtimepolicy::testing_guard
