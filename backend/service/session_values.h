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
template <canonical::AnyObject O>
std::string TextOf(const O& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string();
}

// Whether the value under key is the integer one.
inline bool IsIntegerOne(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr) return false;
  std::optional<int64_t> n = CanonicalInt(*v);
  return n && *n == 1;
}

// A text under key that counts for the consent rules: null and non-text values are absent.
inline bool HasTextValue(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v != nullptr && v->IsString();
}

inline constexpr std::string_view kAdmissionKind = "vantorel.session-rsi-policy-admission.v2";
inline constexpr std::string_view kFirstRootGuardKind =
    "vantorel.session-rsi-policy-first-root-binding.v1";
inline constexpr std::string_view kFirstRootAuthorityKind =
    "vantorel.core-first-root-binding-authority.v1";
inline constexpr int64_t kStoredPolicySchemaVersion = 2;

inline constexpr std::string_view kNoImmutableRevision =
    "session RSI policy pointer has no immutable revision";

inline errors::Result<std::string> SumOf(Object o) { return canonical::Sum(Value(std::move(o))); }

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
