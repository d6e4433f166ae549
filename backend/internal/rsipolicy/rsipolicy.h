// A session's runtime policy as stored and hashed: the frozen Base policy documents, the key sets
// and cap bounds of the three policy objects, the kind labels of their digests and the digest
// functions. The Core service, its migrations and the runtime policy all read them from here, so
// stored rows, receipts and guards agree byte for byte. None of these texts ever changes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::rsipolicy {

// The schema version and revision labels the three policy objects carry.
inline constexpr int64_t kPolicySchemaVersion = 1;
inline constexpr std::string_view kBehaviorPolicyRevision = "rsi-behavior-v1";
inline constexpr std::string_view kExecutionPolicyRevision = "rsi-execution-v1";
inline constexpr std::string_view kBudgetPolicyRevision = "rsi-budget-v1";
inline constexpr std::string_view kRLMProtocolRevision = "rlm-repl-v3";
// The framework of the Base behaviour mode.
inline constexpr std::string_view kBaseRLMFramework = "none";

// Canonical texts of the frozen documents.
inline constexpr std::string_view kBaseBehaviorJSON =
    R"({"mode":"base","policy_revision":"rsi-behavior-v1","rlm_framework":"none",)"
    R"("rlm_protocol_revision":"rlm-repl-v3","schema_version":1})";
inline constexpr std::string_view kBaseBudgetJSON =
    R"({"max_api_cost_micro_usd":null,"max_children":null,"max_concurrency":null,)"
    R"("max_continuations":null,"max_depth":null,"max_session_tokens":null,)"
    R"("max_wall_seconds":null,"policy_revision":"rsi-budget-v1","schema_version":1})";
inline constexpr std::string_view kBaseExecutionJSON =
    R"({"kernel_isolation":"none","owner_consent_receipt_id":null,)"
    R"("policy_revision":"rsi-execution-v1","risk_notice_revision":null,"schema_version":1})";
inline constexpr std::string_view kIsolatedExecutionJSON =
    R"({"kernel_isolation":"mxc_appcontainer_v1","owner_consent_receipt_id":null,)"
    R"("policy_revision":"rsi-execution-v1","risk_notice_revision":null,"schema_version":1})";

// Kind labels of the wrapped digests.
inline constexpr std::string_view kBehaviorPolicyKind = "vantorel.rsi.behavior-policy.v1";
inline constexpr std::string_view kBudgetPolicyKind = "vantorel.rsi.budget-policy.v1";
inline constexpr std::string_view kExecutionPolicyKind = "vantorel.rsi.execution-policy.v1";
// The content of a revision with two objects (revisions written by the migrations) and with
// three (every revision written since).
inline constexpr std::string_view kPolicyRevisionKind = "vantorel.session-rsi-policy-revision.v1";
inline constexpr std::string_view kPolicyContentKind = "vantorel.session-rsi-policy-revision.v2";
inline constexpr std::string_view kBootstrapGuardKind =
    "vantorel.session-rsi-policy-bootstrap-guard.v1";
inline constexpr std::string_view kBootstrapAuthorityKind = "vantorel.core-bootstrap-authority.v1";

// The derived digests, precomputed; each equals its definition (checked by the tests and, for
// the content and execution hashes, by the migrations before they write).
inline constexpr std::string_view kBaseBehaviorHash =
    "8a0e89755a4502b4f6ceefe4bb1fbf02a0100c4c65fdbcd485353c28208c89a6";
inline constexpr std::string_view kBaseBudgetHash =
    "180ba7faa0022fad2c64d8b15ccf434742816222979d72aa8caab6f1bd7a1b06";
inline constexpr std::string_view kBaseContentHash =
    "f83025e3defd75223523d400b5ac12d6ada241d56aface1be9b8f84e681910a5";
inline constexpr std::string_view kBaseExecutionHash =
    "9e7c54b7e671bbb5420988733b24ca2642c757eb9d0f3cf1c7240256125742be";
inline constexpr std::string_view kIsolatedExecutionHash =
    "9160aa0ef9c499e04e5a73a43020ef1c5d2bf6144560ef990a5b928b715108cc";
inline constexpr std::string_view kBootstrapGuardDigest =
    "3f645cf5e434cd97698c4797fae69e986b0ef2d3b3b2c4e69af3b2eeae63137e";
inline constexpr std::string_view kBootstrapAuthorityDigest =
    "dc3256f05466fbd6961ca549a4eb814ffebe07a0c91098cb9e231ab2e1e3d098";

// The lease and guard source of the revisions the Core wrote for itself.
inline constexpr std::string_view kBootstrapLeaseID = "core-bootstrap";
inline constexpr std::string_view kBootstrapGuardSource = "core_bootstrap";

// The keys of the three policy objects.
inline constexpr std::array<std::string_view, 5> kBehaviorKeys = {
    "schema_version", "policy_revision", "mode", "rlm_framework", "rlm_protocol_revision"};
inline constexpr std::array<std::string_view, 5> kExecutionKeys = {
    "schema_version", "policy_revision", "kernel_isolation", "risk_notice_revision",
    "owner_consent_receipt_id"};
inline constexpr std::array<std::string_view, 9> kBudgetKeys = {
    "schema_version",     "policy_revision",  "max_api_cost_micro_usd",
    "max_session_tokens", "max_wall_seconds", "max_continuations",
    "max_children",       "max_depth",        "max_concurrency"};

// One cap of a budget: its key and the largest value it may take (the smallest is 1; null means
// no cap).
struct BudgetCapBound {
  std::string_view key;
  int64_t bound;
};
// The caps in their fixed order.
inline constexpr std::array<BudgetCapBound, 7> kBudgetCapBounds = {{
    {"max_api_cost_micro_usd", 1'000'000'000'000'000},
    {"max_session_tokens", 2'000'000'000},
    {"max_wall_seconds", 604'800},
    {"max_continuations", 1'000'000},
    {"max_children", 16},
    {"max_depth", 8},
    {"max_concurrency", 16},
}};

// Whether the object has exactly the keys: as many members as keys, each key present.
template <canonical::AnyObject O, size_t N>
bool HasExactlyKeys(const O& object, const std::array<std::string_view, N>& keys) {
  if (object.size() != N) return false;
  for (std::string_view key : keys) {
    if (!object.Contains(key)) return false;
  }
  return true;
}

// A frozen document decoded; a failure is a programming error and aborts.
canonical::Object FrozenObject(std::string_view text);
// The frozen Base documents, decoded.
const canonical::Object& BaseBehavior();
const canonical::Object& BaseBudget();
const canonical::Object& BaseExecution();

// The canonical digest of {"kind": kind, "policy": policy}: a policy object's hash.
platform::errors::Result<std::string> PolicyFingerprint(std::string_view kind,
                                                        const canonical::Object& policy);
// The content hash of a revision's three objects: the canonical digest of
// {"kind": kPolicyContentKind, "behavior", "budget", "execution"}.
platform::errors::Result<std::string> PolicyContentHash(const canonical::Object& behavior,
                                                        const canonical::Object& budget,
                                                        const canonical::Object& execution);

}  // namespace darovidiz::rsipolicy
