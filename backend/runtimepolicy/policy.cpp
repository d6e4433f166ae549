/*
 * Builds the canonical objects of the three policies and checks stored ones by rebuilding them and
 * comparing the result with what was given. ValidateReceipt runs the whole chain: field shapes,
 * then ValidateCanonicalPolicies, then the recomputed digests, and last the budget decoded and
 * encoded again. The budget caps go through one table, BudgetCaps, which validation, encoding and
 * decoding all loop over, so that they agree on keys, bounds and order.
 */
#include "runtimepolicy/policy.h"

#include <fmt/format.h>

#include <utility>

#include "internal/canonical/canonical.h"
#include "runtimepolicy/guard.h"

namespace darovidiz::runtimepolicy {

namespace {

constexpr int64_t kCanonicalSchemaVersion = rsipolicy::kPolicySchemaVersion;
using rsipolicy::HasExactlyKeys;
using rsipolicy::kBehaviorKeys;
using rsipolicy::kBudgetKeys;
using rsipolicy::kExecutionKeys;

// The text of a canonical string member, or none.
std::optional<std::string> CanonicalText(canonical::ObjectView object, std::string_view key) {
  const canonical::Value* v = object.Find(key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return std::string(v->AsString());
}

// The text of a string member; anything else reads as empty.
std::string CanonicalOptionalText(canonical::ObjectView object, std::string_view key) {
  return CanonicalText(object, key).value_or("");
}

// The fixed refusal of ValidateCanonicalPolicies; ValidateReceipt turns it into the capability
// error, so its callers never see this one.
auto Guard() { return errors::Fail(kErrRuntimeGuardUnavailable); }
auto Capability() { return errors::Fail(kErrCapabilityUnavailable); }

}  // namespace

Status BehaviorPolicy::Validate() const {
  // The match is exact, so "Base" and an empty mode are both refused.
  if (mode != kBehaviorModeBase) {
    return errors::Fail(
        fmt::format("retired or unsupported behavior mode {}", errors::Quote(mode)));
  }
  return {};
}

Result<canonical::Object> BehaviorPolicy::Canonical() const {
  DZ_TRY(Validate());
  return canonical::Object{
      {"schema_version", kCanonicalSchemaVersion},
      {"policy_revision", kBehaviorPolicyRevision},
      {"mode", mode},
      {"rlm_framework", kRLMFramework},
      {"rlm_protocol_revision", kRLMProtocolRevision},
  };
}

Status ExecutionPolicy::ValidateFor(std::string_view behavior_mode) const {
  // The mode is judged first, so a bad mode is reported with its own message even when the
  // isolation is wrong too.
  DZ_TRY(BehaviorPolicy{std::string(behavior_mode)}.Validate());
  if (kernel_isolation != kExecutionModeNone || !risk_notice_revision.empty() ||
      !owner_consent_receipt_id.empty()) {
    return errors::Fail("only ordinary Base execution-none is supported");
  }
  return {};
}

Result<canonical::Object> ExecutionPolicy::Canonical() const {
  // Checked again here because this method knows no behaviour mode and can be called without
  // ValidateFor. It also lets the object below write null for both texts without losing a value.
  if (kernel_isolation != kExecutionModeNone || !risk_notice_revision.empty() ||
      !owner_consent_receipt_id.empty()) {
    return errors::Fail(
        fmt::format("retired or unsupported execution mode {}", errors::Quote(kernel_isolation)));
  }
  return canonical::Object{
      {"schema_version", kCanonicalSchemaVersion},
      {"policy_revision", kExecutionPolicyRevision},
      {"kernel_isolation", kernel_isolation},
      {"risk_notice_revision", canonical::Null{}},
      {"owner_consent_receipt_id", canonical::Null{}},
  };
}

const std::array<BudgetCap, 7>& BudgetCaps() {
  // The members of the caps, in the order of the bounds table.
  static constexpr std::array<std::optional<int64_t> BudgetPolicy::*, 7> kFields = {
      &BudgetPolicy::max_api_cost_micro_usd, &BudgetPolicy::max_session_tokens,
      &BudgetPolicy::max_wall_seconds,       &BudgetPolicy::max_continuations,
      &BudgetPolicy::max_children,           &BudgetPolicy::max_depth,
      &BudgetPolicy::max_concurrency,
  };
  // Built once, on the first call; the static keeps the returned reference valid for later
  // callers.
  static const std::array<BudgetCap, 7> caps = [] {
    std::array<BudgetCap, 7> out;
    for (size_t i = 0; i < out.size(); ++i) {
      // Key and bound are paired with a member by index alone: i = 3 joins the fourth row of the
      // bounds table to max_continuations. All members have the same type, so the compiler would
      // not notice a changed order, and a cap would be checked against another cap's bound.
      out[i] = {rsipolicy::kBudgetCapBounds[i].key, rsipolicy::kBudgetCapBounds[i].bound,
                kFields[i]};
    }
    return out;
  }();
  return caps;
}

Status BudgetPolicy::Validate() const {
  for (const BudgetCap& cap : BudgetCaps()) {
    const std::optional<int64_t>& value = this->*cap.field;
    // Both ends are allowed: 1 and the bound itself pass, 0 and bound + 1 do not. The first
    // failing cap in table order is the one reported.
    if (value && (*value < 1 || *value > cap.bound)) {
      return errors::Fail(fmt::format("{} is outside the supported bounds", cap.key));
    }
  }
  return {};
}

Result<canonical::Object> BudgetPolicy::Canonical() const {
  DZ_TRY(Validate());
  canonical::Object out{
      {"schema_version", kCanonicalSchemaVersion},
      {"policy_revision", kBudgetPolicyRevision},
  };
  for (const BudgetCap& cap : BudgetCaps()) {
    const std::optional<int64_t>& value = this->*cap.field;
    // An absent cap is written as an explicit null, not left out, because DecodeBudgetPolicy
    // refuses a missing key.
    out.Set(std::string(cap.key),
            value ? canonical::Value(*value) : canonical::Value(canonical::Null{}));
  }
  return out;
}

Result<CanonicalPolicies> ValidateCanonicalPolicies(const canonical::Value& behavior,
                                                    const canonical::Value& budget,
                                                    const canonical::Value& execution) {
  // The kind is tested before AsObject is called below.
  if (behavior.IsAbsent() || !behavior.IsObject()) return Guard();
  if (execution.IsAbsent() || !execution.IsObject()) return Guard();
  const canonical::ObjectView behavior_object = behavior.AsObject();
  const canonical::ObjectView execution_object = execution.AsObject();
  if (!HasExactlyKeys(behavior_object, kBehaviorKeys)) return Guard();
  if (!HasExactlyKeys(execution_object, kExecutionKeys)) return Guard();

  std::optional<std::string> mode = CanonicalText(behavior_object, "mode");
  std::optional<std::string> isolation = CanonicalText(execution_object, "kernel_isolation");
  if (!mode || !isolation) return Guard();
  // A text of the wrong kind reads as empty here and so passes ValidateFor. It is still refused:
  // with risk_notice_revision 5, the rebuilt object holds null and the comparison with the given
  // one fails.
  ExecutionPolicy policy{*isolation,
                         CanonicalOptionalText(execution_object, "risk_notice_revision"),
                         CanonicalOptionalText(execution_object, "owner_consent_receipt_id")};

  Result<canonical::Object> canonical_behavior = BehaviorPolicy{*mode}.Canonical();
  // Comparing whole objects also covers the members that are not read one by one, such as
  // schema_version and policy_revision.
  if (!canonical_behavior || !canonical::Equal(canonical::Value(*canonical_behavior), behavior)) {
    return Guard();
  }
  if (!policy.ValidateFor(*mode)) return Guard();
  Result<canonical::Object> canonical_execution = policy.Canonical();
  if (!canonical_execution ||
      !canonical::Equal(canonical::Value(*canonical_execution), execution)) {
    return Guard();
  }

  // Only the shape of the budget is settled here; ValidateReceipt checks the values later through
  // DecodeBudgetPolicy.
  if (budget.IsAbsent() || !budget.IsObject() || !HasExactlyKeys(budget.AsObject(), kBudgetKeys)) {
    return Guard();
  }
  return CanonicalPolicies{std::move(*mode), std::move(policy)};
}

Result<BudgetPolicy> DecodeBudgetPolicy(const canonical::Object& budget) {
  BudgetPolicy policy;
  for (const BudgetCap& cap : BudgetCaps()) {
    const canonical::Value* v = budget.Find(cap.key);
    // A missing key and a null differ: the first is refused, the second leaves the cap absent.
    if (v == nullptr) return Capability();
    if (v->IsNull()) continue;
    if (!v->IsInt()) return Capability();
    // A canonical integer may be wider than 64 bits; 9223372036854775808, one above the largest
    // int64_t, is refused and not cut down.
    auto [value, fits] = v->AsInt().Int64();
    if (!fits) return Capability();
    policy.*cap.field = value;
  }
  DZ_TRY(policy.Validate());
  return policy;
}

Result<ReceiptPolicies> ValidateReceipt(const core::RSIPolicyReceipt& receipt) {
  // The two optional members are tested for presence here, and the lines below dereference them on
  // the strength of that.
  if (receipt.schema_version != core::kRSIPolicyReceiptSchemaVersion || receipt.revision <= 0 ||
      !receipt.execution || !IsLowerDigest(receipt.behavior_policy_hash) ||
      !IsLowerDigest(receipt.budget_policy_hash) || !receipt.execution_policy_hash ||
      !IsLowerDigest(*receipt.execution_policy_hash) || !IsLowerDigest(receipt.content_hash)) {
    return Capability();
  }
  Result<CanonicalPolicies> checked = ValidateCanonicalPolicies(
      canonical::Value(receipt.behavior), canonical::Value(receipt.budget),
      canonical::Value(*receipt.execution));
  // The receipt states its mode apart from the behaviour object, so the two have to agree.
  if (!checked || checked->mode != receipt.mode) return Capability();

  Result<std::string> behavior_hash = PolicyFingerprint(kBehaviorPolicyKind, receipt.behavior);
  Result<std::string> budget_hash = PolicyFingerprint(kBudgetPolicyKind, receipt.budget);
  Result<std::string> execution_hash = PolicyFingerprint(kExecutionPolicyKind, *receipt.execution);
  Result<std::string> content_hash =
      PolicyContentHash(receipt.behavior, receipt.budget, *receipt.execution);
  // Each policy hash covers one object under its own kind, while the content hash covers the three
  // together. A changed object therefore fails even if it is well formed.
  if (!behavior_hash || *behavior_hash != receipt.behavior_policy_hash || !budget_hash ||
      *budget_hash != receipt.budget_policy_hash || !execution_hash ||
      *execution_hash != *receipt.execution_policy_hash || !content_hash ||
      *content_hash != receipt.content_hash) {
    return Capability();
  }

  BudgetPolicy budget = DZ_TRY(DecodeBudgetPolicy(receipt.budget));
  Result<canonical::Object> canonical_budget = budget.Canonical();
  // DecodeBudgetPolicy reads only the caps. Encoding them again and comparing catches a different
  // schema_version or policy_revision in the stored budget.
  if (!canonical_budget ||
      !canonical::Equal(canonical::Value(*canonical_budget), canonical::Value(receipt.budget))) {
    return Capability();
  }
  return ReceiptPolicies{std::move(checked->mode), std::move(checked->execution),
                         std::move(budget)};
}

}  // namespace darovidiz::runtimepolicy
