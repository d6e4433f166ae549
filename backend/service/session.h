// Core sessions: the rows of sessions and the root binding that every command naming a session
// runs in its own transaction; the multi-agent policy of a session as a verified chain of
// immutable revisions; the checks around runtime-guard evidence and its single-use ledger; the
// session receipt and its stored form.
//
// Every function that takes a store::Tx runs inside the caller's transaction (a command's write
// transaction or a read) and takes no lock of its own; a failure aborts the caller's
// transaction, so nothing it wrote survives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fault.h"
#include "core/meta.h"
#include "core/session.h"
#include "internal/canonical/value.h"
#include "internal/domain/context.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "service/service.h"
#include "store/store.h"

namespace darovidiz::service {

namespace sql = platform::sql;

// One row of sessions.
struct SessionRow {
  std::string id;
  std::string workspace;
  std::optional<std::string> root_goal_id;
  std::optional<std::string> parent_session_id;  // set for admitted child sessions only
  std::optional<std::string> actor_id;
  std::string status;
  int64_t version = 0;
  int64_t policy_revision = 0;  // the current revision of the session's policy
  std::string context;          // the stored session context, raw JSON
  Instant started_at;
  std::optional<Instant> ended_at;
  Instant updated_at;
  // "continuity" or "rsi_child_task" once asked (OwnedContinuitySession fills it); empty when
  // the row was only loaded.
  core::SessionCapability capability;
};

// The detail of every refusal of a retired execution mode or isolation.
inline constexpr std::string_view kRSIRetiredDetail =
    "RSI execution has been removed. Ordinary Base policy and explicit Multi-Agent Mode remain "
    "separate.";

// Who admitted a policy revision, as stored with it.
inline constexpr std::string_view kGuardSourceBootstrap = "core_bootstrap";
inline constexpr std::string_view kGuardSourceFirstRootBinding = "core_first_root_binding";
inline constexpr std::string_view kGuardSourceChildAdmission = "rsi_child_admission";
inline constexpr std::string_view kGuardSourceSessionHost = "session_host";

// Rows and ownership.

// The row of the session in the workspace; store::kErrNotFound when there is none.
errors::Result<SessionRow> LoadSession(const core::CallContext& ctx, store::Tx& tx,
                                       std::string_view workspace_id, std::string_view session_id);
// The session of the meta's workspace owned by the meta's actor; a missing row or another
// actor's is "not_found" for the resource "session".
errors::Result<SessionRow> OwnedSession(const core::CallContext& ctx, store::Tx& tx,
                                        std::string_view session_id, const core::CommandMeta& meta);
// OwnedSession, refusing child task sessions ("authorization_denied").
errors::Result<SessionRow> OwnedContinuitySession(const core::CallContext& ctx, store::Tx& tx,
                                                  std::string_view session_id,
                                                  const core::CommandMeta& meta);
// "continuity" or "rsi_child_task", held against the durable child admission.
errors::Result<core::SessionCapability> SessionCapabilityOf(const core::CallContext& ctx,
                                                            store::Tx& tx, const SessionRow& row);
// The stored session context, held against the row; "integrity_error" otherwise.
errors::Result<domain::SessionContext> SessionContextOf(const SessionRow& row);

// An integer value that fits 64 bits; nothing for any other value.
std::optional<int64_t> CanonicalInt(const canonical::Value& value);
// A timestamp text as an instant; "integrity_error" for another value or a bad text.
errors::Result<Instant> CanonicalTime(const canonical::Value& value);

// Inserts the open session of the meta's session id (version 1, policy revision 1); refuses an
// id used in any workspace ("session_id is already in use").
errors::Status InsertSession(const core::CallContext& ctx, store::Tx& tx,
                             const std::optional<std::string>& root_goal_id,
                             const std::optional<std::string>& parent_session_id,
                             const core::CommandMeta& meta, Instant now);
// Makes sure the revision the row points at exists, inserting the bootstrap revision 1 when it
// does not; without a service a missing revision is an integrity fault.
errors::Status EnsureInitialPolicy(const core::CallContext& ctx, const Service* service,
                                   store::Tx& tx, Instant now, const SessionRow& row);
// Re-issues the row's unbound current revision for the root now bound, moving the session's
// version and policy pointer by one; nothing when the revision already carries that root.
errors::Status BindUnboundPolicyToFirstRoot(const core::CallContext& ctx, const Service& service,
                                            store::Tx& tx, std::string_view root_goal_id,
                                            const SessionRow& row, Instant now);
// The root binding of every command naming a session: afterwards the meta's session exists in
// its workspace, belongs to its actor, is a continuity session and, with a root, is bound to it
// with a current policy revision bound to it too.
errors::Status EnsureSession(const core::CallContext& ctx, const Service& service, store::Tx& tx,
                             const std::optional<std::string>& root_goal_id, Instant now,
                             const core::CommandMeta& meta);
// As above; without a service a missing session or revision is not created. A known row is the
// meta's session as read earlier in this transaction (its capability filled in when it was
// asked); it is used instead of reading the row again.
errors::Status EnsureSession(const core::CallContext& ctx, const Service* service, store::Tx& tx,
                             const std::optional<std::string>& root_goal_id, Instant now,
                             const core::CommandMeta& meta, const SessionRow* known = nullptr);

// Policy revisions.

// The Base policy objects of every new session.
canonical::Object BaseBehaviorPolicy();
canonical::Object BaseBudgetPolicy();
canonical::Object BaseExecutionPolicy();

// The object rules of the three policy objects; an absent budget is not checked. The first
// broken rule is a "domain_validation_failed" fault.
errors::Status ValidatePolicyObjects(const canonical::Object* behavior,
                                     const canonical::Object* budget,
                                     const canonical::Object* execution);

// The digests of one revision's objects.
struct PolicyDigests {
  std::string behavior;
  std::string budget;
  std::string execution;
  std::string content;
};
errors::Result<PolicyDigests> ComputePolicyDigests(const canonical::Object& behavior,
                                                   const canonical::Object& budget,
                                                   const canonical::Object& execution);
// The execution digest alone.
errors::Result<std::string> ExecutionPolicyDigest(const canonical::Object& execution);

// What the admission hash of a revision binds.
struct PolicyAdmission {
  std::string workspace_id;
  std::string session_id;
  std::optional<std::string> root_goal_id;
  int64_t expected_session_version = 0;
  std::optional<int64_t> expected_stream_version;
  canonical::Object behavior;
  canonical::Object budget;
  canonical::Object execution;
  PolicyDigests digests;
  std::optional<int64_t> previous_revision;
  std::optional<std::string> previous_content_hash;
  std::string runtime_guard_digest;
  int64_t runtime_generation = 0;
  std::string runtime_lease_id;
  std::string runtime_policy_authority_digest;
};
canonical::Object PolicyAdmissionValue(const PolicyAdmission& admission);

// Everything about a new revision besides its number and objects.
struct PolicyInsertion {
  SessionRow session;  // its workspace, id, actor, root and version are written
  std::optional<int64_t> previous_revision;
  std::optional<std::string> previous_content_hash;
  core::RuntimeGuardEvidence evidence;  // its generation, lease and authority digest are written
  std::string runtime_guard_digest;
  std::string runtime_guard_source;
  Instant observed_at;
  Instant created_at;
  std::optional<int64_t> expected_stream_version;
};
// Validates the objects, computes every digest and inserts the revision.
errors::Status InsertPolicy(const core::CallContext& ctx, const Service& service, store::Tx& tx,
                            int64_t revision, const canonical::Object& behavior,
                            const canonical::Object& budget, const canonical::Object& execution,
                            const PolicyInsertion& insertion);
// Appends the revision after the row's current one, admitted by the session host's evidence.
errors::Status AppendPolicyRevision(const core::CallContext& ctx, const Service& service,
                                    store::Tx& tx, const canonical::Object& behavior,
                                    const canonical::Object& budget,
                                    const canonical::Object& execution,
                                    std::optional<int64_t> checked_stream_version,
                                    const SessionRow& row,
                                    const core::RuntimeGuardEvidence& evidence,
                                    std::string_view guard_digest, Instant now);
// The revision the row points at, re-verified whole (object rules, digests, predecessor link
// and admission hash); any mismatch is "integrity_error".
errors::Result<core::RSIPolicyReceipt> LoadRSIPolicy(const core::CallContext& ctx, store::Tx& tx,
                                                     const SessionRow& row);
struct PolicyRevisionRow;
// LoadRSIPolicy's check of an already read revision row. With remember, a row whose own values
// passed before is answered from a bounded memo keyed by those values byte for byte (the
// predecessor link is still read afresh); without, every check runs.
errors::Result<core::RSIPolicyReceipt> VerifyPolicyRevision(store::Tx& tx, const SessionRow& row,
                                                            const PolicyRevisionRow& stored,
                                                            bool remember);
// The admission hash of the row's current revision, unverified.
errors::Result<std::string> SessionPolicyAdmissionHash(const core::CallContext& ctx, store::Tx& tx,
                                                       const SessionRow& row);
// The canonical value of a policy receipt, and its lenient reader.
errors::Result<canonical::Value> RSIPolicyValue(const core::RSIPolicyReceipt& receipt);
errors::Result<core::RSIPolicyReceipt> DecodeRSIPolicyValue(const canonical::Value& value);

// A stored JSON column as a canonical object; "integrity_error" ("persisted JSON is invalid",
// "persisted JSON is not an object") otherwise.
errors::Result<canonical::Object> DecodeCanonicalObject(const sql::Value& value);

// Runtime-guard evidence.

// The evidence's canonical object: schema_version, claims (all 21 keys, absent ones null) and
// signature.
errors::Result<canonical::Value> ProjectRuntimeGuard(const core::RuntimeGuardEvidence& evidence);
// The execution object a revision will use: the Base one when none is given; retired modes and
// isolations are "rsi_retired".
errors::Result<canonical::Object> NormalizeExecution(
    const canonical::Object& behavior, const std::optional<canonical::Object>& execution);
// Structure, binding and validity window of the evidence against the command and the session.
errors::Status ValidateRuntimeGuard(int64_t expected_session_version,
                                    std::optional<int64_t> expected_stream_version, Instant now,
                                    const core::RuntimeGuardEvidence& evidence,
                                    const core::CommandMeta& meta, const SessionRow& row);
// The consent and rollout claims against the normalised execution.
errors::Status ValidateExecutionGuard(const canonical::Object& execution,
                                      const core::RuntimeGuardClaims& claims);
// Records the single use of the evidence's nonce under its authority digest; a nonce already
// used is refused.
errors::Status ConsumeGuard(const core::CallContext& ctx, const Service& service, store::Tx& tx,
                            std::string_view workspace_id, std::string_view session_id,
                            const core::RuntimeGuardClaims& claims, std::string_view guard_digest,
                            Instant now);
// The root stream version the command checked (0 for an unbound session).
errors::Result<int64_t> ValidateSessionStream(const core::CallContext& ctx, store::Tx& tx,
                                              std::optional<int64_t> expected_stream_version,
                                              const core::CommandMeta& meta, const SessionRow& row);
// "session_version_conflict" (409) with the actual version and the expected one.
core::Fault SessionVersionFault(int64_t expected, int64_t actual);

// Session receipts.

// The receipt of the meta's actor's session (any capability): its row, stored context, current
// policy and root goal, with the caller's workspace and actor.
errors::Result<core::SessionReceipt> BuildSessionReceipt(const core::CallContext& ctx,
                                                         store::Tx& tx, std::string_view session_id,
                                                         const core::CommandMeta& meta);
errors::Result<canonical::Value> SessionReceiptValue(const core::SessionReceipt& receipt);
// The stored bytes: the value normalised for requests, canonically encoded.
errors::Result<std::string> EncodeSessionReceipt(const core::SessionReceipt& receipt);
// A stored receipt; "integrity_error" "stored session receipt is invalid" when it is no object
// or its session has no integer rsi_policy_revision, else the first decoder error of a part.
errors::Result<core::SessionReceipt> DecodeSessionReceipt(std::string_view json);

}  // namespace darovidiz::service
