// The small helpers, fixed kinds and policy key sets that the session files share: optional
// values, object member reads, the policy documents' exact key sets and bounds, and the
// digests built from them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/canonical/value.h"
#include "service/faults.h"
#include "service/session.h"

namespace darovidiz::service::session_values {

using canonical::Null;
using canonical::Object;
using canonical::Value;

// The refusal of a retired execution mode or isolation.
inline errors::Error RetiredError() {
  return core::AsError(core::RSIRetiredFault(std::string(kRSIRetiredDetail)));
}
// "runtime_policy_precondition_failed" with the detail.
inline errors::Error PreconditionError(std::string detail) {
  return core::AsError(Fault(std::string(core::kCodePolicyPreconditionFailed), std::move(detail)));
}

inline Value OptionalText(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(Null{});
}
inline Value OptionalInteger(const std::optional<int64_t>& n) {
  return n ? Value(*n) : Value(Null{});
}

// The text under key; empty when it is missing or not a text.
inline std::string TextOf(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

// Whether the value under key is the integer one.
inline bool IsIntegerOne(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr) return false;
  std::optional<int64_t> n = CanonicalInt(*v);
  return n && *n == 1;
}

// Whether the object has exactly the keys.
template <size_t N>
inline bool HasExactly(const Object& o, const std::array<std::string_view, N>& keys) {
  if (o.size() != N) return false;
  for (std::string_view key : keys) {
    if (!o.Contains(key)) return false;
  }
  return true;
}

// A text under key that counts for the consent rules: null and non-text values are absent.
inline bool HasTextValue(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v != nullptr && v->IsString();
}

inline constexpr std::array<std::string_view, 5> kBehaviorKeys = {
    "schema_version", "policy_revision", "mode", "rlm_framework", "rlm_protocol_revision"};
inline constexpr std::array<std::string_view, 5> kExecutionKeys = {
    "schema_version", "policy_revision", "kernel_isolation", "risk_notice_revision",
    "owner_consent_receipt_id"};
inline constexpr std::array<std::string_view, 9> kBudgetKeys = {
    "schema_version",     "policy_revision",  "max_api_cost_micro_usd",
    "max_session_tokens", "max_wall_seconds", "max_continuations",
    "max_children",       "max_depth",        "max_concurrency"};

struct BudgetLimit {
  std::string_view key;
  int64_t max;
};
inline constexpr std::array<BudgetLimit, 7> kBudgetLimits = {{
    {"max_api_cost_micro_usd", 1'000'000'000'000'000},
    {"max_session_tokens", 2'000'000'000},
    {"max_wall_seconds", 604'800},
    {"max_continuations", 1'000'000},
    {"max_children", 16},
    {"max_depth", 8},
    {"max_concurrency", 16},
}};

inline constexpr std::string_view kContentKind = "vantorel.session-rsi-policy-revision.v2";
inline constexpr std::string_view kAdmissionKind = "vantorel.session-rsi-policy-admission.v2";
inline constexpr std::string_view kFirstRootGuardKind =
    "vantorel.session-rsi-policy-first-root-binding.v1";
inline constexpr std::string_view kFirstRootAuthorityKind =
    "vantorel.core-first-root-binding-authority.v1";
inline constexpr int64_t kStoredPolicySchemaVersion = 2;

inline constexpr std::string_view kNoImmutableRevision =
    "session RSI policy pointer has no immutable revision";

inline errors::Result<std::string> SumOf(Object o) { return canonical::Sum(Value(std::move(o))); }

inline errors::Result<std::string> WrappedDigest(std::string_view kind, const Object& policy) {
  Object o;
  o.Set("kind", Value(kind));
  o.Set("policy", Value(policy));
  return SumOf(std::move(o));
}

// The digest of the object whose only key is kind.
inline errors::Result<std::string> KindDigest(std::string_view kind) {
  Object o;
  o.Set("kind", Value(kind));
  return SumOf(std::move(o));
}

// The authority label of first-root re-issues.
inline const std::string& FirstRootAuthorityDigest() {
  static const std::string digest = KindDigest(kFirstRootAuthorityKind).value_or("");
  return digest;
}

}  // namespace darovidiz::service::session_values
