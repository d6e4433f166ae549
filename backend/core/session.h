// Sessions and their multi-agent ("RSI") policy as the Core service's operations see them: the
// arguments of the session, policy-revision, child-admission and front-goal operations, the
// runtime-guard evidence that a policy mutation presents, and the receipts and projections those
// operations return.
//
// A session is one agent conversation in a workspace, optionally bound to one root goal. Its
// policy is a chain of immutable revisions (a behaviour, a budget and an optional execution
// object); the session points at the current one. A child session is admitted under a parent for
// a multi-agent task.
//
// Receipts are stored with their commands' idempotency records: their text is the canonical
// encoding of the canonical objects below (Canonical, through each record's field table) after
// the service's request normalisation. The tables are written only; the service reads stored
// receipts back with decoders of its own. Commands and projections have no serialised form here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/context.h"
#include "internal/domain/fields.h"
#include "internal/domain/goal.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"

namespace darovidiz::core {

namespace errors = platform::errors;

// The status of a session ("open" is the only one the Core writes) and what a session may do
// ("continuity", or "rsi_child_task" for a multi-agent child).
using SessionStatus = std::string;
using SessionCapability = std::string;

// Commands and queries.

// Opens the meta's session; the id, workspace and actor come from the CommandMeta.
struct CreateSessionCommand {};

// Binds a session to a root goal.
struct BindSessionRootCommand {
  std::string session_id;
  std::string root_goal_id;
  int64_t expected_session_version = 0;
  int64_t expected_stream_version = 0;  // of the root goal's stream
};

// The one schema version of runtime-guard evidence and its claims that the Core accepts.
inline constexpr int64_t kRuntimeGuardSchemaVersion = 1;

// What runtime-guard evidence asserts about the one mutation it authorises.
struct RuntimeGuardClaims {
  int64_t schema_version = kRuntimeGuardSchemaVersion;
  std::string workspace_id;
  std::string session_id;  // the session mutated (the parent for an admission)
  std::string actor_id;    // the actor allowed to perform the mutation
  std::optional<std::string> root_goal_id;
  int64_t expected_session_version = 0;
  std::optional<int64_t> expected_stream_version;
  std::optional<int64_t> expected_rsi_policy_revision;
  std::optional<std::string> expected_rsi_policy_content_hash;
  std::optional<std::string> expected_rsi_policy_admission_hash;
  std::optional<std::string> requested_execution_policy_hash;
  std::optional<std::string> owner_consent_receipt_id;
  std::optional<int64_t> rollout_revision;
  std::optional<std::string> rollout_policy_digest;
  std::optional<std::string> risk_notice_revision;
  int64_t runtime_generation = 0;  // of the runtime lease that asked
  std::string runtime_lease_id;
  std::string runtime_policy_authority_digest;  // identifies the authority that signed
  std::string nonce;                            // single use per authority digest
  platform::time::Instant issued_at;
  platform::time::Instant expires_at;

  static const domain::Fields<RuntimeGuardClaims>& Table();
};

// Claims signed by the runtime policy authority; the guard verifier given to the Core service
// checks the signature.
struct RuntimeGuardEvidence {
  int64_t schema_version = kRuntimeGuardSchemaVersion;
  RuntimeGuardClaims claims;
  std::string signature;

  static const domain::Fields<RuntimeGuardEvidence>& Table();
};

// The runtime-guard digest of evidence: the canonical digest of its canonical object, which the
// Core records with the mutation and puts in the request it hashes. Fails when an instant of the
// claims is finer than a microsecond.
errors::Result<std::string> RuntimeGuardDigest(const RuntimeGuardEvidence& evidence);

// Issues a new policy revision of a session. The values and bounds of the three objects are the
// revision operation's to check.
struct ReviseRSIPolicyCommand {
  std::string session_id;
  int64_t expected_session_version = 0;
  std::optional<int64_t> expected_stream_version;  // absent for an unbound session
  canonical::Object behavior;  // schema_version, policy_revision, mode, rlm_framework,
                               // rlm_protocol_revision
  canonical::Object budget;    // schema_version, policy_revision, max_api_cost_micro_usd,
                               // max_session_tokens, max_wall_seconds, max_continuations,
                               // max_children, max_depth, max_concurrency
  std::optional<canonical::Object> execution;  // schema_version, policy_revision,
                                               // kernel_isolation, risk_notice_revision,
                                               // owner_consent_receipt_id
  RuntimeGuardEvidence runtime_guard;
};

// Admits a child session under a parent.
struct AdmitChildCommand {
  std::string parent_session_id;
  int64_t expected_parent_session_version = 0;
  std::optional<int64_t> expected_stream_version;  // of the parent's root goal
  RuntimeGuardEvidence runtime_guard;
  std::optional<std::string> child_session_id;  // absent: the service draws one
};

// Admits a child session under a parent and a named multi-agent policy revision.
struct AdmitExplicitChildCommand {
  std::string parent_session_id;
  int64_t expected_parent_session_version = 0;
  std::optional<int64_t> expected_stream_version;
  RuntimeGuardEvidence runtime_guard;
  std::optional<std::string> child_session_id;
  int64_t multi_agent_policy_revision = 0;
  std::string multi_agent_policy_content_hash;
};

// Lists a parent's children. limit: negative is refused ("limit cannot be negative"), 0 means
// kRSIChildSessionDefaultLimit, larger values are held to kRSIChildSessionMaxLimit.
struct RSIChildSessionQuery {
  std::string parent_session_id;
  int64_t limit = 0;
};
inline constexpr int64_t kRSIChildSessionDefaultLimit = 257;
inline constexpr int64_t kRSIChildSessionMaxLimit = 500;

// The facts that a turn's front-goal admission rests on; the operation proves them current in
// one transaction. user_start selects "freeze_front_goal_start" over
// "freeze_front_goal_admission".
struct FrontGoalAdmissionCommand {
  bool user_start = false;
  std::string expected_goal_id;
  int64_t expected_goal_version = 0;
  int64_t expected_stream_version = 0;
  int64_t expected_session_version = 0;
  int64_t expected_policy_revision = 0;
  std::string expected_policy_content_hash;
  std::string turn_request_fingerprint;
  int64_t runtime_generation = 0;
  std::string runtime_lease_id;
  std::string scope_fingerprint;
  std::string source_completed_turn_id;
  std::string source_input_fingerprint;
  std::string source_receipt_digest;
};

// Receipts.

inline constexpr int64_t kSessionReceiptSchemaVersion = 3;
inline constexpr int64_t kRSIPolicyReceiptSchemaVersion = 2;  // of every revision the Core writes
inline constexpr int64_t kSessionChildRelationSchemaVersion = 1;
inline constexpr int64_t kSessionChildAdmissionSchemaVersion = 1;

// The session's context with its current policy revision; canonically the session context's
// object with the one key rsi_policy_revision added.
struct SessionReceiptContext {
  domain::SessionContext session;
  int64_t rsi_policy_revision = 0;

  static errors::Result<canonical::Value> ToCanonical(const SessionReceiptContext& c);
};

// One immutable policy revision. Unlike the other receipts, its canonical object leaves
// execution and execution_policy_hash out when there is no execution object.
struct RSIPolicyReceipt {
  int64_t schema_version = kRSIPolicyReceiptSchemaVersion;
  int64_t revision = 0;  // 1 for a session's first
  std::string mode;      // "base" for every revision the Core issues
  canonical::Object behavior;
  canonical::Object budget;
  std::optional<canonical::Object> execution;
  std::string behavior_policy_hash;
  std::string budget_policy_hash;
  std::optional<std::string> execution_policy_hash;
  std::string content_hash;  // of the revision's content
  platform::time::Instant created_at;

  static const domain::Fields<RSIPolicyReceipt>& Table();
};

// A session as its operations return it: its context, the caller's workspace and actor (from
// the meta), its status, version and current policy revision, and its root goal when bound.
struct SessionReceipt {
  int64_t schema_version = kSessionReceiptSchemaVersion;
  SessionReceiptContext session;
  domain::WorkspaceContext workspace;
  domain::ActorContext actor;
  SessionStatus status;
  int64_t version = 0;  // raised by every change of the session
  RSIPolicyReceipt rsi_policy;
  std::optional<std::string> root_goal_id;
  std::optional<domain::Goal> root;  // the root goal's current record
  platform::time::Instant started_at;
  platform::time::Instant updated_at;

  static const domain::Fields<SessionReceipt>& Table();
};

// The admitted relation of a child session to its parent.
struct SessionChildRelationReceipt {
  int64_t schema_version = kSessionChildRelationSchemaVersion;
  std::string parent_session_id;
  std::string child_session_id;
  std::string workspace_id;
  std::string root_goal_id;  // the root goal both are bound to
  int64_t parent_policy_revision = 0;
  std::string parent_policy_content_hash;
  std::string parent_policy_admission_hash;
  int64_t child_policy_revision = 0;
  std::string child_policy_content_hash;
  std::string child_policy_admission_hash;
  int64_t runtime_generation = 0;  // of the admission guard's runtime lease
  std::string runtime_lease_id;
  std::string runtime_policy_authority_digest;
  std::string admission_guard_digest;
  platform::time::Instant admitted_at;

  static const domain::Fields<SessionChildRelationReceipt>& Table();
};

// The value of a child admission: the relation admitted and the child session's receipt.
struct SessionChildAdmissionReceipt {
  int64_t schema_version = kSessionChildAdmissionSchemaVersion;
  SessionChildRelationReceipt relation;
  SessionReceipt child;

  static const domain::Fields<SessionChildAdmissionReceipt>& Table();
};

// Projections (reads).

// A session bound to a root goal.
struct SessionBindingReceipt {
  int64_t schema_version = 1;
  domain::SessionContext session;
  domain::WorkspaceContext workspace;  // the caller's
  domain::ActorContext actor;          // the caller's
  domain::Goal root;
  platform::time::Instant started_at;
};

// What the calling session may act on.
struct SessionAuthorityPolicy {
  int64_t schema_version = 1;
  std::string workspace_id;
  std::string actor_id;
  std::string session_id;
  std::optional<std::string> root_goal_id;
  SessionCapability capability;
};

// The state that a runtime policy authority binds into its next guard for a session.
struct RSIPolicyAuthorityProjection {
  int64_t schema_version = 1;
  SessionAuthorityPolicy authority;
  int64_t session_version = 0;
  std::optional<int64_t> stream_version;  // absent for an unbound session
  int64_t rsi_policy_revision = 0;
  std::string rsi_policy_content_hash;
  std::string rsi_policy_admission_hash;
};

// One completion criterion of a child's task, without its evidence.
struct RSIChildTaskCriterion {
  std::string criterion_id;
  std::string description;
  domain::CriterionStatus status;
};

// The root goal of a child's task, reduced to what the child needs.
struct RSIChildTaskGoalContext {
  std::string goal_id;
  std::string title;
  std::string description;
  domain::GoalStatus status;
  std::vector<domain::GoalConstraint> constraints;
  std::vector<RSIChildTaskCriterion> criteria;
  std::vector<domain::SubgoalLink> subgoals;
  int64_t goal_version = 0;
  int64_t stream_version = 0;
  std::vector<std::string> tags;
};

// What a child session knows of the task it was admitted for.
struct RSIChildTaskContext {
  int64_t schema_version = 1;
  SessionCapability capability;  // "rsi_child_task"
  RSIChildTaskGoalContext root;
};

// The flat record of one stored session.
struct SessionRecord {
  std::string session_id;
  std::string workspace_id;
  std::optional<std::string> root_goal_id;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> actor_id;  // the actor that opened it
  std::string status;
  int64_t version = 0;
  int64_t rsi_policy_revision = 0;
  canonical::Object context;  // the stored session context
  platform::time::Instant started_at;
  std::optional<platform::time::Instant> ended_at;
};

}  // namespace darovidiz::core
