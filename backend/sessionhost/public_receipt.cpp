/*
 * Canonicalizes the whole receipt first, then replaces only the execution object nested in its
 * rsi_policy. That object is rebuilt key by key against a fixed set of names, so one unexpected
 * key fails the whole conversion and no partial value comes back. A receipt without an execution
 * policy keeps its canonical object unchanged.
 */
#include "sessionhost/public_receipt.h"

#include <string>
#include <utility>

#include "internal/domain/fields.h"

namespace darovidiz::sessionhost {

namespace {

errors::Result<canonical::Object> PublicExecution(const canonical::Object& execution) {
  for (const auto& [key, value] : execution) {
    if (key != "schema_version" && key != "policy_revision" && key != "kernel_isolation" &&
        key != "risk_notice_revision" && key != "owner_consent_receipt_id") {
      return errors::Fail(std::string(kPrivateExecutionField));
    }
  }
  // The name check runs first, so an object with a sixth, unknown key reports the private field
  // error and not this one.
  if (execution.size() != 5 || !execution.Contains("owner_consent_receipt_id")) {
    return errors::Fail(std::string(kInvalidExecutionPolicy));
  }
  canonical::Object out;
  for (const auto& [key, value] : execution) {
    if (key == "owner_consent_receipt_id") {
      // Present exactly when the receipt holds a string there, whatever the string.
      out.Set("consent_present", canonical::Value(value.IsString()));
    } else {
      out.Set(std::string(key), value);
    }
  }
  return out;
}

}  // namespace

errors::Result<canonical::Value> PublicSessionReceiptValue(const core::SessionReceipt& receipt) {
  canonical::Value whole = DZ_TRY(domain::Canonical(receipt));
  if (!whole.IsObject()) return errors::Fail("session host: invalid Core session receipt");
  canonical::Object out(whole.AsObject());
  if (receipt.rsi_policy.execution) {
    const canonical::Value* policy = out.Find("rsi_policy");
    if (policy == nullptr || !policy->IsObject()) {
      return errors::Fail("session host: invalid Core session receipt");
    }
    // Edited as an object of its own; until it is set back into out, out still holds the unreduced
    // policy.
    canonical::Object public_policy(policy->AsObject());
    public_policy.Set("execution",
                      canonical::Value(DZ_TRY(PublicExecution(*receipt.rsi_policy.execution))));
    out.Set("rsi_policy", canonical::Value(std::move(public_policy)));
  }
  return canonical::Value(std::move(out));
}

}  // namespace darovidiz::sessionhost
