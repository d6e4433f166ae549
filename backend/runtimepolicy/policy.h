// The records of a session's runtime policy: its behaviour, execution and budget policies, their
// exact canonical objects and digests, and the checks that the guard issuer and verifier make of
// the canonical objects and of a Core policy receipt. Only ordinary Base behaviour with
// execution "none" exists; every other mode is refused as retired.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/session.h"
#include "internal/canonical/value.h"
#include "internal/rsipolicy/rsipolicy.h"
#include "platform/errors/errors.h"

namespace darovidiz::runtimepolicy {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;

// Every refusal of a runtime policy operation whose precondition, identifier rule or stored
// state does not hold; it never says which.
inline const Error kErrCapabilityUnavailable =
    Error("runtime capability is unavailable or retired");

using BehaviorMode = std::string;
using ExecutionMode = std::string;

inline constexpr std::string_view kBehaviorModeBase = "base";
inline constexpr std::string_view kExecutionModeNone = "none";

// The revision labels, the kinds of the wrapper objects whose digests are a receipt's policy
// hashes and the digest functions: the Core's own, as it computes them when it stores a revision.
using rsipolicy::kBehaviorPolicyRevision;
using rsipolicy::kBudgetPolicyRevision;
using rsipolicy::kExecutionPolicyRevision;
using rsipolicy::kRLMProtocolRevision;
inline constexpr std::string_view kRLMFramework = rsipolicy::kBaseRLMFramework;
using rsipolicy::kBehaviorPolicyKind;
using rsipolicy::kBudgetPolicyKind;
using rsipolicy::kExecutionPolicyKind;
using rsipolicy::kPolicyContentKind;
using rsipolicy::PolicyContentHash;
using rsipolicy::PolicyFingerprint;

struct BehaviorPolicy {
  BehaviorMode mode;

  // "retired or unsupported behavior mode %q" unless the mode is exactly "base".
  Status Validate() const;
  // The five-key behaviour object, after Validate.
  Result<canonical::Object> Canonical() const;
};

struct ExecutionPolicy {
  ExecutionMode kernel_isolation;
  std::string risk_notice_revision;      // must be empty
  std::string owner_consent_receipt_id;  // must be empty

  // The behaviour mode's own check, then "only ordinary Base execution-none is supported"
  // unless the isolation is exactly "none" and both texts are empty.
  Status ValidateFor(std::string_view behavior_mode) const;
  // The five-key execution object (its two text keys null); "retired or unsupported execution
  // mode %q" for anything but plain "none".
  Result<canonical::Object> Canonical() const;

  friend bool operator==(const ExecutionPolicy&, const ExecutionPolicy&) = default;
};

// Seven caps; an absent cap means no cap, a present one lies in [1, its bound].
struct BudgetPolicy {
  std::optional<int64_t> max_api_cost_micro_usd;
  std::optional<int64_t> max_session_tokens;
  std::optional<int64_t> max_wall_seconds;
  std::optional<int64_t> max_continuations;
  std::optional<int64_t> max_children;
  std::optional<int64_t> max_depth;
  std::optional<int64_t> max_concurrency;

  // "%s is outside the supported bounds" with the canonical key of a cap out of its bounds.
  Status Validate() const;
  // The nine-key budget object (absent caps null), after Validate.
  Result<canonical::Object> Canonical() const;

  friend bool operator==(const BudgetPolicy&, const BudgetPolicy&) = default;
};

// One cap of the bounds table.
struct BudgetCap {
  std::string_view key;
  int64_t bound;
  std::optional<int64_t> BudgetPolicy::*field;
};
// The caps in table order.
const std::array<BudgetCap, 7>& BudgetCaps();

// What the canonical policy check reads out of valid objects.
struct CanonicalPolicies {
  BehaviorMode mode;
  ExecutionPolicy execution;
};

// Checks the three canonical objects of a revision: behaviour and execution exactly the
// canonical objects of a valid Base policy, and the budget an object with exactly the nine
// budget keys (its values are not examined). Every refusal is the guard error, never the inner
// one; an absent execution object is refused too.
Result<CanonicalPolicies> ValidateCanonicalPolicies(const canonical::Value& behavior,
                                                    const canonical::Value& budget,
                                                    const canonical::Value& execution);

// Reads the seven caps of a budget object: each key present, null or a canonical integer of the
// signed 64-bit range (else the capability error), then Validate (its error unchanged).
Result<BudgetPolicy> DecodeBudgetPolicy(const canonical::Object& budget);

struct ReceiptPolicies {
  BehaviorMode mode;
  ExecutionPolicy execution;
  BudgetPolicy budget;
};

// Checks a Core policy receipt against its own hashes: schema 2, a revision above 0, an
// execution object, the four hashes lower-case digests equal to the ones recomputed from the
// objects, the objects canonical, the mode the behaviour's, and the budget's caps in bounds and
// in canonical form. The budget caps' bound error passes through; every other refusal is the
// capability error.
Result<ReceiptPolicies> ValidateReceipt(const core::RSIPolicyReceipt& receipt);

}  // namespace darovidiz::runtimepolicy
