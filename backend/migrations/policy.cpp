/*
 * Builds canonical JSON objects and digests them, for values that migrations write into existing
 * rows and for checking the frozen constants behind those values. HashWrapped serves both checks,
 * which compare its result with digests passed in by the caller. RSIAdmissionHash assembles its
 * own object because it mixes row values with constants. Nothing is kept between calls, so equal
 * arguments give equal results.
 */
#include "migrations/policy.h"

#include <cstdlib>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::migrations {

namespace errors = platform::errors;
using canonical::Null;
using canonical::Object;
using canonical::Value;

std::string HashWrapped(std::string_view kind,
                        const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  Object o;
  o.Set("kind", Value(kind));
  // Each text is decoded and nested as an object, so the digest covers its canonical form and not
  // a quoted string.
  for (const auto& [key, text] : pairs)
    o.Set(std::string(key), Value(rsipolicy::FrozenObject(text)));
  auto sum = canonical::Sum(Value(std::move(o)));
  if (!sum) std::abort();  // strings of constants and decoded constants always encode
  return *sum;
}

errors::Result<std::string> RSIAdmissionHash(
    std::string_view workspace, std::string_view session_id,
    const std::optional<std::string>& root_goal_id,
    const std::optional<int64_t>& expected_stream_version) {
  Object o;
  o.Set("kind", Value(kAdmissionKind));
  o.Set("workspace_id", Value(workspace));
  o.Set("session_id", Value(session_id));
  // An absent goal or stream version is written as an explicit null, so the object has the same
  // keys for every session.
  o.Set("root_goal_id", root_goal_id ? Value(*root_goal_id) : Value(Null{}));
  o.Set("expected_session_version", Value(1));
  o.Set("expected_stream_version",
        expected_stream_version ? Value(*expected_stream_version) : Value(Null{}));
  o.Set("behavior", Value(rsipolicy::FrozenObject(rsipolicy::kBaseBehaviorJSON)));
  o.Set("budget", Value(rsipolicy::FrozenObject(rsipolicy::kBaseBudgetJSON)));
  o.Set("behavior_policy_hash", Value(rsipolicy::kBaseBehaviorHash));
  o.Set("budget_policy_hash", Value(rsipolicy::kBaseBudgetHash));
  // Revision 1 has no predecessor, so both links to one are null.
  o.Set("previous_revision", Value(Null{}));
  o.Set("previous_content_hash", Value(Null{}));
  o.Set("runtime_guard_digest", Value(rsipolicy::kBootstrapGuardDigest));
  o.Set("runtime_generation", Value(0));
  o.Set("runtime_lease_id", Value(rsipolicy::kBootstrapLeaseID));
  o.Set("runtime_policy_authority_digest", Value(rsipolicy::kBootstrapAuthorityDigest));
  // The arguments are not constants, so an encoding failure is returned to the caller here, where
  // HashWrapped aborts.
  return canonical::Sum(Value(std::move(o)));
}

std::string BackfilledRevisionID(std::string_view session_id) {
  // For session s1 the hashed text is "vantorel:rsi-policy:s1:1", so the id depends on nothing but
  // the session.
  std::string text = "vantorel:rsi-policy:";
  text += session_id;
  text += ":1";
  return platform::crypto::SHA256Hex(text);
}

errors::Status CheckFrozenPolicy(std::string_view expected_content_hash) {
  const std::string content = HashWrapped(
      rsipolicy::kPolicyRevisionKind,
      {{"behavior", rsipolicy::kBaseBehaviorJSON}, {"budget", rsipolicy::kBaseBudgetJSON}});
  if (content != expected_content_hash) {
    return errors::Fail(
        "frozen RSI policy constants do not reproduce the predecessor runtime's migration");
  }
  return {};
}

errors::Status CheckFrozenExecution(std::string_view expected_base_hash,
                                    std::string_view expected_isolated_hash) {
  const std::string base =
      HashWrapped(rsipolicy::kExecutionPolicyKind, {{"policy", rsipolicy::kBaseExecutionJSON}});
  const std::string isolated =
      HashWrapped(rsipolicy::kExecutionPolicyKind, {{"policy", rsipolicy::kIsolatedExecutionJSON}});
  // Both hashes must match; one mismatch is enough to fail, and the message does not say which.
  if (base != expected_base_hash || isolated != expected_isolated_hash) {
    return errors::Fail(
        "frozen RSI execution constants do not reproduce the predecessor runtime's migration");
  }
  return {};
}

}  // namespace darovidiz::migrations
