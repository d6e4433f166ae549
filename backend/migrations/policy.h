// The frozen Base multi-agent policy documents and the digests derived from them, as the
// revisions that introduced policy revisions and execution policies wrote them into existing
// rows. They never change: stored rows and hashes depend on these bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::migrations {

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
inline constexpr std::string_view kPolicyRevisionKind = "vantorel.session-rsi-policy-revision.v1";
inline constexpr std::string_view kExecutionPolicyKind = "vantorel.rsi.execution-policy.v1";
inline constexpr std::string_view kBootstrapGuardKind =
    "vantorel.session-rsi-policy-bootstrap-guard.v1";
inline constexpr std::string_view kBootstrapAuthorityKind = "vantorel.core-bootstrap-authority.v1";
inline constexpr std::string_view kAdmissionKind = "vantorel.session-rsi-policy-admission.v1";

// The derived digests, precomputed; each equals its definition (checked by the tests and, for
// the content and execution hashes, by the revisions before they write).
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

inline constexpr std::string_view kBootstrapLeaseID = "core-bootstrap";
inline constexpr std::string_view kBootstrapGuardSource = "core_bootstrap";

// Decodes a frozen document; a failure is a programming error and aborts.
canonical::Object mustJSONObject(std::string_view text);

// The canonical digest of {"kind": kind, key: decoded text, ...}.
std::string hashWrapped(std::string_view kind,
                        const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// The admission hash of a backfilled policy revision 1.
platform::errors::Result<std::string> rsiAdmissionHash(
    std::string_view workspace, std::string_view session_id,
    const std::optional<std::string>& root_goal_id,
    const std::optional<int64_t>& expected_stream_version);

// The id of a backfilled policy revision 1: hex SHA-256 of "vantorel:rsi-policy:<id>:1".
std::string backfilledRevisionID(std::string_view session_id);

// Recompute the Base content hash, and the two execution hashes, and compare them with the
// expected values; a mismatch is an error.
platform::errors::Status checkFrozenPolicy(std::string_view expected_content_hash);
platform::errors::Status checkFrozenExecution(std::string_view expected_base_hash,
                                              std::string_view expected_isolated_hash);

}  // namespace darovidiz::migrations
