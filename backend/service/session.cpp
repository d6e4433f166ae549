#include "service/session.h"

#include <array>
#include <utility>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/domain/goal.h"
#include "internal/rsipolicy/rsipolicy.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/meta.h"
#include "service/runner.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

using canonical::Null;
using canonical::Object;
using canonical::Value;

errors::Error FaultError(core::Fault f) { return core::AsError(std::move(f)); }
errors::Error Integrity(std::string detail) {
  return FaultError(Fault("integrity_error", std::move(detail)));
}
errors::Error Denied(std::string detail) {
  return FaultError(Fault("authorization_denied", std::move(detail)));
}
errors::Error Invalid(std::string detail) { return FaultError(ValidationFault(std::move(detail))); }
errors::Error Retired() {
  return FaultError(core::RSIRetiredFault(std::string(kRSIRetiredDetail)));
}
errors::Error Precondition(std::string detail) {
  return FaultError(Fault("runtime_policy_precondition_failed", std::move(detail)));
}

// A query that found no row.
bool NoRows(const errors::Error& err) { return errors::Is(err, sql::kErrNoRows); }

Value OptionalText(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(Null{});
}
Value OptionalInteger(const std::optional<int64_t>& n) { return n ? Value(*n) : Value(Null{}); }

// The text under key; empty when it is missing or not a text.
std::string TextOf(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

// Whether the value under key is the integer one.
bool IsIntegerOne(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr) return false;
  std::optional<int64_t> n = CanonicalInt(*v);
  return n && *n == 1;
}

// A text under key that counts for the consent rules: null and non-text values are absent.
bool HasTextValue(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v != nullptr && v->IsString();
}

constexpr std::string_view kAdmissionKind = "vantorel.session-rsi-policy-admission.v2";
constexpr std::string_view kFirstRootGuardKind =
    "vantorel.session-rsi-policy-first-root-binding.v1";
constexpr std::string_view kFirstRootAuthorityKind =
    "vantorel.core-first-root-binding-authority.v1";
constexpr int64_t kStoredPolicySchemaVersion = 2;

constexpr std::string_view kNoImmutableRevision =
    "session RSI policy pointer has no immutable revision";

errors::Result<std::string> SumOf(Object o) { return canonical::Sum(Value(std::move(o))); }

// The digest of the object whose only key is kind.
errors::Result<std::string> KindDigest(std::string_view kind) {
  Object o;
  o.Set("kind", Value(kind));
  return SumOf(std::move(o));
}

// The authority label of first-root re-issues.
const std::string& FirstRootAuthorityDigest() {
  static const std::string digest = KindDigest(kFirstRootAuthorityKind).value_or("");
  return digest;
}

// Binds the statement for the transaction's dialect.
std::string B(store::Tx& tx, std::string_view text) { return Bind(tx.Dialect(), text); }

}  // namespace

// Rows and ownership.

errors::Result<SessionRow> LoadSession(const core::CallContext&, store::Tx& tx,
                                       std::string_view workspace_id, std::string_view session_id) {
  sql::Row r = tx.QueryRow(
      B(tx,
        "SELECT id,workspace,root_goal_id,parent_session_id,actor_id,status,version,"
        "rsi_policy_revision,context,started_at,ended_at,updated_at FROM sessions WHERE "
        "workspace=? AND id=?"),
      {workspace_id, session_id});
  if (auto ok = r.Err(); !ok) {
    if (NoRows(ok.error())) return errors::Fail(store::kErrNotFound);
    return errors::Fail(ok.error());
  }
  SessionRow row;
  sql::Value context;
  std::string started, updated;
  std::optional<std::string> ended;
  DZ_TRY(r.Scan(&row.id, &row.workspace, &row.root_goal_id, &row.parent_session_id, &row.actor_id,
                &row.status, &row.version, &row.policy_revision, &context, &started, &ended,
                &updated));
  row.context = DZ_TRY(RawJSON(context));
  row.started_at = DZ_TRY(ParseTime(started));
  row.ended_at = DZ_TRY(OptionalTime(ended));
  row.updated_at = DZ_TRY(ParseTime(updated));
  return row;
}

errors::Result<SessionRow> OwnedSession(const core::CallContext& ctx, store::Tx& tx,
                                        std::string_view session_id,
                                        const core::CommandMeta& meta) {
  errors::Result<SessionRow> row = LoadSession(ctx, tx, meta.workspace.workspace_id, session_id);
  if (!row) {
    if (errors::Is(row.error(), store::kErrNotFound)) {
      return errors::Fail(FaultError(NotFound("session", session_id)));
    }
    return row;
  }
  if (!row->actor_id || *row->actor_id != meta.actor.actor_id) {
    return errors::Fail(FaultError(NotFound("session", session_id)));
  }
  return row;
}

errors::Result<SessionRow> OwnedContinuitySession(const core::CallContext& ctx, store::Tx& tx,
                                                  std::string_view session_id,
                                                  const core::CommandMeta& meta) {
  SessionRow row = DZ_TRY(OwnedSession(ctx, tx, session_id, meta));
  row.capability = DZ_TRY(SessionCapabilityOf(ctx, tx, row));
  if (row.capability != core::kSessionCapabilityContinuity) {
    return errors::Fail(Denied("RSI child task sessions cannot use generic continuity operations"));
  }
  return row;
}

errors::Result<core::SessionCapability> SessionCapabilityOf(const core::CallContext&, store::Tx& tx,
                                                            const SessionRow& row) {
  sql::Row r = tx.QueryRow(B(tx,
                             "SELECT parent_session_id,root_goal_id FROM "
                             "session_child_admissions WHERE workspace=? AND "
                             "child_session_id=?"),
                           {row.workspace, row.id});
  if (auto ok = r.Err(); !ok) {
    if (!NoRows(ok.error())) return errors::Fail(ok.error());
    if (!row.parent_session_id) return core::SessionCapability(core::kSessionCapabilityContinuity);
    return errors::Fail(Integrity("RSI child session has no matching durable admission"));
  }
  std::string parent, root;
  DZ_TRY(r.Scan(&parent, &root));
  if (row.parent_session_id && *row.parent_session_id == parent && row.root_goal_id &&
      *row.root_goal_id == root) {
    return core::SessionCapability(core::kSessionCapabilityRSIChildTask);
  }
  return errors::Fail(Integrity("RSI child session does not retain its admitted parent lineage"));
}

errors::Result<domain::SessionContext> SessionContextOf(const SessionRow& row) {
  errors::Result<Value> value = canonical::Decode(row.context);
  if (!value) return errors::Fail(Integrity("persisted session context is invalid"));
  errors::Result<domain::SessionContext> context = domain::DecodeSessionContext("session", *value);
  if (!context) return errors::Fail(Integrity("persisted session context is invalid"));
  const bool same_parent =
      row.parent_session_id.has_value() == context->parent_session_id.has_value() &&
      (!row.parent_session_id || *row.parent_session_id == *context->parent_session_id);
  if (context->session_id != row.id || context->workspace_id != row.workspace || !row.actor_id ||
      *row.actor_id != context->actor.actor_id || !same_parent ||
      context->started_at != row.started_at) {
    return errors::Fail(Integrity("persisted session context does not match its authority record"));
  }
  return std::move(*context);
}

std::optional<int64_t> CanonicalInt(const Value& value) {
  if (value.IsAbsent() || !value.IsInt()) return std::nullopt;
  auto [n, fits] = value.AsInt().Int64();
  if (!fits) return std::nullopt;
  return n;
}

errors::Result<Instant> CanonicalTime(const Value& value) {
  if (value.IsAbsent() || !value.IsString()) {
    return errors::Fail(Integrity("stored timestamp is invalid"));
  }
  return ParseTime(value.AsString());
}

errors::Status InsertSession(const core::CallContext&, store::Tx& tx,
                             const std::optional<std::string>& root_goal_id,
                             const std::optional<std::string>& parent_session_id,
                             const core::CommandMeta& meta, Instant now) {
  sql::Row found = tx.QueryRow(B(tx, "SELECT id FROM sessions WHERE id = ?"), {meta.session_id});
  if (auto ok = found.Err(); ok) {
    return errors::Fail(Invalid("session_id is already in use"));
  } else if (!NoRows(ok.error())) {
    return errors::Fail(ok.error());
  }
  domain::SessionContext context;
  context.session_id = meta.session_id;
  context.workspace_id = meta.workspace.workspace_id;
  context.actor = meta.actor;
  context.started_at = now;
  context.parent_session_id = parent_session_id;
  const Value value = DZ_TRY(domain::Canonical(context));
  const std::string json = DZ_TRY(canonical::Encode(value));
  const std::string at = TimeText(now);
  DZ_TRY(tx.Exec(
      B(tx,
        "INSERT INTO sessions (id,workspace,root_goal_id,parent_session_id,actor_id,status,"
        "version,rsi_policy_revision,context,started_at,ended_at,created_at,updated_at) VALUES "
        "(?,?,?,?,?,'open',1,1,?,?,NULL,?,?)"),
      {meta.session_id, meta.workspace.workspace_id, root_goal_id, parent_session_id,
       meta.actor.actor_id, JSONArgument(tx.Dialect(), json), at, at, at}));
  return {};
}

errors::Status EnsureInitialPolicy(const core::CallContext& ctx, const Service* service,
                                   store::Tx& tx, Instant now, const SessionRow& row) {
  sql::Row found = tx.QueryRow(B(tx,
                                 "SELECT id FROM session_rsi_policy_revisions WHERE "
                                 "workspace=? AND session_id=? AND revision=?"),
                               {row.workspace, row.id, row.policy_revision});
  if (auto ok = found.Err(); ok) {
    return {};
  } else if (!NoRows(ok.error())) {
    return errors::Fail(ok.error());
  }
  if (service == nullptr) return errors::Fail(Integrity(std::string(kNoImmutableRevision)));

  PolicyInsertion insertion;
  insertion.session = row;
  insertion.evidence.schema_version = 0;
  insertion.evidence.claims.schema_version = 0;
  insertion.evidence.claims.runtime_lease_id = std::string(rsipolicy::kBootstrapLeaseID);
  insertion.evidence.claims.runtime_policy_authority_digest =
      std::string(rsipolicy::kBootstrapAuthorityDigest);
  insertion.evidence.claims.issued_at = now;
  insertion.runtime_guard_digest = std::string(rsipolicy::kBootstrapGuardDigest);
  insertion.runtime_guard_source = std::string(kGuardSourceBootstrap);
  insertion.observed_at = now;
  insertion.created_at = now;
  return InsertPolicy(ctx, *service, tx, 1, BaseBehaviorPolicy(), BaseBudgetPolicy(),
                      BaseExecutionPolicy(), insertion);
}

errors::Status BindUnboundPolicyToFirstRoot(const core::CallContext& ctx, const Service& service,
                                            store::Tx& tx, std::string_view root_goal_id,
                                            const SessionRow& row, Instant now) {
  sql::Row current = tx.QueryRow(
      B(tx,
        "SELECT root_goal_id,runtime_generation,runtime_lease_id,admission_hash FROM "
        "session_rsi_policy_revisions WHERE workspace=? AND session_id=? AND revision=?"),
      {row.workspace, row.id, row.policy_revision});
  std::optional<std::string> bound_root;
  int64_t generation = 0;
  std::string lease, admission_hash;
  if (auto ok = current.Scan(&bound_root, &generation, &lease, &admission_hash); !ok) {
    return errors::Fail(Integrity(std::string(kNoImmutableRevision)));
  }
  if (bound_root) {
    if (*bound_root == root_goal_id) return {};
    return errors::Fail(Integrity("session RSI policy is bound to a different root"));
  }
  const core::RSIPolicyReceipt policy = DZ_TRY(LoadRSIPolicy(ctx, tx, row));
  if (policy.mode != "base") return errors::Fail(Retired());

  sql::Row goal = tx.QueryRow(B(tx,
                                "SELECT stream_version FROM goals WHERE workspace=? AND "
                                "id=? AND parent_goal_id IS NULL AND root_goal_id=id"),
                              {row.workspace, root_goal_id});
  int64_t stream_version = 0;
  if (auto ok = goal.Scan(&stream_version); !ok) {
    return errors::Fail(Integrity("session first-root binding references an invalid root"));
  }

  Object guard;
  guard.Set("kind", Value(kFirstRootGuardKind));
  guard.Set("session_id", Value(row.id));
  guard.Set("root_goal_id", Value(root_goal_id));
  guard.Set("stream_version", Value(stream_version));
  guard.Set("previous_revision", Value(policy.revision));
  guard.Set("previous_admission_hash", Value(admission_hash));
  const std::string guard_digest = DZ_TRY(SumOf(std::move(guard)));
  const std::string& authority = FirstRootAuthorityDigest();
  if (!policy.execution) {
    return errors::Fail(Integrity("session RSI policy has no execution policy"));
  }

  PolicyInsertion insertion;
  insertion.session = row;
  insertion.session.root_goal_id = std::string(root_goal_id);
  insertion.previous_revision = policy.revision;
  insertion.previous_content_hash = policy.content_hash;
  insertion.evidence.schema_version = 0;
  insertion.evidence.claims.schema_version = 0;
  insertion.evidence.claims.runtime_generation = generation;
  insertion.evidence.claims.runtime_lease_id = lease;
  insertion.evidence.claims.runtime_policy_authority_digest = authority;
  insertion.evidence.claims.issued_at = now;
  insertion.runtime_guard_digest = guard_digest;
  insertion.runtime_guard_source = std::string(kGuardSourceFirstRootBinding);
  insertion.observed_at = now;
  insertion.created_at = now;
  insertion.expected_stream_version = stream_version;
  const int64_t next = row.policy_revision + 1;
  DZ_TRY(InsertPolicy(ctx, service, tx, next, policy.behavior, policy.budget, *policy.execution,
                      insertion));
  DZ_TRY(tx.CASVersion(store::kVersionTargetSession, row.workspace, row.id, row.version,
                       row.version + 1, now));
  DZ_TRY(tx.Exec(B(tx, "UPDATE sessions SET rsi_policy_revision=? WHERE workspace=? AND id=?"),
                 {next, row.workspace, row.id}));
  return {};
}

errors::Status EnsureSession(const core::CallContext& ctx, const Service& service, store::Tx& tx,
                             const std::optional<std::string>& root_goal_id, Instant now,
                             const core::CommandMeta& meta) {
  return EnsureSession(ctx, &service, tx, root_goal_id, now, meta);
}

errors::Status EnsureSession(const core::CallContext& ctx, const Service* service, store::Tx& tx,
                             const std::optional<std::string>& root_goal_id, Instant now,
                             const core::CommandMeta& meta) {
  errors::Result<SessionRow> loaded =
      LoadSession(ctx, tx, meta.workspace.workspace_id, meta.session_id);
  if (!loaded) {
    if (!errors::Is(loaded.error(), store::kErrNotFound)) return errors::Fail(loaded.error());
    if (service == nullptr) {
      return errors::Fail(Integrity("service identity generator is unavailable"));
    }
    DZ_TRY(InsertSession(ctx, tx, root_goal_id, std::nullopt, meta, now));
    if (!root_goal_id) return {};
    const SessionRow row =
        DZ_TRY(LoadSession(ctx, tx, meta.workspace.workspace_id, meta.session_id));
    return EnsureInitialPolicy(ctx, service, tx, now, row);
  }
  SessionRow row = std::move(*loaded);
  if (!row.actor_id || *row.actor_id != meta.actor.actor_id) {
    return errors::Fail(Denied("session does not belong to this workspace and actor"));
  }
  row.capability = DZ_TRY(SessionCapabilityOf(ctx, tx, row));
  if (row.capability != core::kSessionCapabilityContinuity) {
    return errors::Fail(Denied("RSI child task sessions cannot mutate durable continuity"));
  }
  constexpr std::string_view kOtherRoot =
      "session is already bound to a different root goal; create a new session";
  bool bound_now = false;
  if (root_goal_id && row.root_goal_id && *row.root_goal_id != *root_goal_id) {
    return errors::Fail(Invalid(std::string(kOtherRoot)));
  }
  if (root_goal_id && !row.root_goal_id) {
    const int64_t changed = DZ_TRY(tx.Exec(
        B(tx,
          "UPDATE sessions SET root_goal_id = ?, updated_at = ? WHERE workspace = ? AND id = ? "
          "AND root_goal_id IS NULL"),
        {*root_goal_id, TimeText(now), row.workspace, row.id}));
    if (changed != 1) {
      const SessionRow again = DZ_TRY(LoadSession(ctx, tx, row.workspace, row.id));
      if (again.root_goal_id && *again.root_goal_id != *root_goal_id) {
        return errors::Fail(Invalid(std::string(kOtherRoot)));
      }
      return errors::Fail(Integrity("session root binding compare-and-swap failed"));
    }
    row.root_goal_id = *root_goal_id;
    bound_now = true;
  }
  DZ_TRY(EnsureInitialPolicy(ctx, service, tx, now, row));
  if (bound_now) {
    if (service == nullptr) {
      return errors::Fail(Integrity("service identity generator is unavailable"));
    }
    return BindUnboundPolicyToFirstRoot(ctx, *service, tx, *root_goal_id, row, now);
  }
  return {};
}

// Policy revisions.

canonical::Object BaseBehaviorPolicy() { return rsipolicy::BaseBehavior(); }
canonical::Object BaseBudgetPolicy() { return rsipolicy::BaseBudget(); }
canonical::Object BaseExecutionPolicy() { return rsipolicy::BaseExecution(); }

errors::Status ValidatePolicyObjects(const Object* behavior, const Object* budget,
                                     const Object* execution) {
  if (behavior == nullptr || execution == nullptr) {
    return errors::Fail(Invalid("behavior and execution policies are required"));
  }
  if (!rsipolicy::HasExactlyKeys(*behavior, rsipolicy::kBehaviorKeys)) {
    return errors::Fail(Invalid("behavior policy contains unknown or missing fields"));
  }
  if (!IsIntegerOne(*behavior, "schema_version")) {
    return errors::Fail(Invalid("behavior policy schema_version is unsupported"));
  }
  const std::string mode = TextOf(*behavior, "mode");
  const bool base = mode == "base";
  const bool rsi = mode == "rsi_base" || mode == "rsi_auto";
  const std::string framework = TextOf(*behavior, "rlm_framework");
  if (TextOf(*behavior, "policy_revision") != rsipolicy::kBehaviorPolicyRevision ||
      TextOf(*behavior, "rlm_protocol_revision") != rsipolicy::kRLMProtocolRevision ||
      (!base && !rsi) || (base && framework != "none") || (rsi && framework != "prime_rlm_v1")) {
    return errors::Fail(Invalid("behavior policy is invalid"));
  }
  if (!rsipolicy::HasExactlyKeys(*execution, rsipolicy::kExecutionKeys)) {
    return errors::Fail(Invalid("execution policy contains unknown or missing fields"));
  }
  if (!IsIntegerOne(*execution, "schema_version")) {
    return errors::Fail(Invalid("execution policy schema_version is unsupported"));
  }
  const std::string isolation = TextOf(*execution, "kernel_isolation");
  if (TextOf(*execution, "policy_revision") != rsipolicy::kExecutionPolicyRevision ||
      (isolation != "none" && isolation != "mxc_appcontainer_v1" &&
       isolation != "host_user_uncontained_v1")) {
    return errors::Fail(Invalid("execution policy is invalid"));
  }
  if (base && isolation != "none") {
    return errors::Fail(Invalid("Base mode requires execution isolation none"));
  }
  if (rsi && isolation == "none") {
    return errors::Fail(Invalid("RSI modes require an explicit execution backend"));
  }
  if (isolation == "host_user_uncontained_v1") {
    const Value* consent = execution->Find("owner_consent_receipt_id");
    const bool consent_ok =
        consent != nullptr && consent->IsString() && !consent->AsString().empty();
    if (TextOf(*execution, "risk_notice_revision") != "rsi-host-user-v1" || !consent_ok ||
        !HasTextValue(*execution, "risk_notice_revision")) {
      return errors::Fail(
          Invalid("host-user execution requires exact risk notice and consent binding"));
    }
  } else if (HasTextValue(*execution, "risk_notice_revision") ||
             HasTextValue(*execution, "owner_consent_receipt_id")) {
    return errors::Fail(Invalid("contained execution policies must not declare unsafe consent"));
  }
  if (budget == nullptr) return {};
  if (!rsipolicy::HasExactlyKeys(*budget, rsipolicy::kBudgetKeys)) {
    return errors::Fail(Invalid("budget policy contains unknown or missing fields"));
  }
  if (!IsIntegerOne(*budget, "schema_version")) {
    return errors::Fail(Invalid("budget policy schema_version is unsupported"));
  }
  if (TextOf(*budget, "policy_revision") != rsipolicy::kBudgetPolicyRevision) {
    return errors::Fail(Invalid("budget policy is invalid"));
  }
  for (const rsipolicy::BudgetCapBound& limit : rsipolicy::kBudgetCapBounds) {
    const Value* v = budget->Find(limit.key);
    if (v->IsNull()) continue;
    std::optional<int64_t> n = CanonicalInt(*v);
    if (!n || *n < 1 || *n > limit.bound) {
      return errors::Fail(Invalid(std::string(limit.key) + " is outside the supported bounds"));
    }
  }
  return {};
}

errors::Result<PolicyDigests> ComputePolicyDigests(const Object& behavior, const Object& budget,
                                                   const Object& execution) {
  PolicyDigests d;
  d.behavior = DZ_TRY(rsipolicy::PolicyFingerprint(rsipolicy::kBehaviorPolicyKind, behavior));
  d.budget = DZ_TRY(rsipolicy::PolicyFingerprint(rsipolicy::kBudgetPolicyKind, budget));
  d.execution = DZ_TRY(rsipolicy::PolicyFingerprint(rsipolicy::kExecutionPolicyKind, execution));
  d.content = DZ_TRY(rsipolicy::PolicyContentHash(behavior, budget, execution));
  return d;
}

errors::Result<std::string> ExecutionPolicyDigest(const Object& execution) {
  return rsipolicy::PolicyFingerprint(rsipolicy::kExecutionPolicyKind, execution);
}

canonical::Object PolicyAdmissionValue(const PolicyAdmission& a) {
  Object o;
  o.Set("kind", Value(kAdmissionKind));
  o.Set("workspace_id", Value(a.workspace_id));
  o.Set("session_id", Value(a.session_id));
  o.Set("root_goal_id", OptionalText(a.root_goal_id));
  o.Set("expected_session_version", Value(a.expected_session_version));
  o.Set("expected_stream_version", OptionalInteger(a.expected_stream_version));
  o.Set("behavior", Value(a.behavior));
  o.Set("budget", Value(a.budget));
  o.Set("execution", Value(a.execution));
  o.Set("behavior_policy_hash", Value(a.digests.behavior));
  o.Set("budget_policy_hash", Value(a.digests.budget));
  o.Set("execution_policy_hash", Value(a.digests.execution));
  o.Set("previous_revision", OptionalInteger(a.previous_revision));
  o.Set("previous_content_hash", OptionalText(a.previous_content_hash));
  o.Set("runtime_guard_digest", Value(a.runtime_guard_digest));
  o.Set("runtime_generation", Value(a.runtime_generation));
  o.Set("runtime_lease_id", Value(a.runtime_lease_id));
  o.Set("runtime_policy_authority_digest", Value(a.runtime_policy_authority_digest));
  return o;
}

errors::Status InsertPolicy(const core::CallContext&, const Service& service, store::Tx& tx,
                            int64_t revision, const Object& behavior, const Object& budget,
                            const Object& execution, const PolicyInsertion& in) {
  DZ_TRY(ValidatePolicyObjects(&behavior, &budget, &execution));
  const PolicyDigests digests = DZ_TRY(ComputePolicyDigests(behavior, budget, execution));
  const core::RuntimeGuardClaims& claims = in.evidence.claims;
  PolicyAdmission admission;
  admission.workspace_id = in.session.workspace;
  admission.session_id = in.session.id;
  admission.root_goal_id = in.session.root_goal_id;
  admission.expected_session_version = in.session.version;
  admission.expected_stream_version = in.expected_stream_version;
  admission.behavior = behavior;
  admission.budget = budget;
  admission.execution = execution;
  admission.digests = digests;
  admission.previous_revision = in.previous_revision;
  admission.previous_content_hash = in.previous_content_hash;
  admission.runtime_guard_digest = in.runtime_guard_digest;
  admission.runtime_generation = claims.runtime_generation;
  admission.runtime_lease_id = claims.runtime_lease_id;
  admission.runtime_policy_authority_digest = claims.runtime_policy_authority_digest;
  const std::string admission_hash = DZ_TRY(SumOf(PolicyAdmissionValue(admission)));
  const std::string id = DZ_TRY(service.NewID());
  const std::string behavior_json = DZ_TRY(canonical::Encode(Value(behavior)));
  const std::string budget_json = DZ_TRY(canonical::Encode(Value(budget)));
  const std::string execution_json = DZ_TRY(canonical::Encode(Value(execution)));
  const store::Dialect d = tx.Dialect();
  const std::vector<sql::Param> args = {
      id,
      in.session.workspace,
      in.session.id,
      in.session.actor_id.value_or("system"),
      revision,
      in.session.root_goal_id,
      in.session.version,
      in.expected_stream_version,
      TextOf(behavior, "mode"),
      JSONArgument(d, behavior_json),
      JSONArgument(d, budget_json),
      JSONArgument(d, execution_json),
      digests.behavior,
      digests.budget,
      digests.execution,
      digests.content,
      in.previous_revision,
      in.previous_content_hash,
      in.runtime_guard_digest,
      claims.runtime_generation,
      claims.runtime_lease_id,
      claims.runtime_policy_authority_digest,
      admission_hash,
      in.runtime_guard_source,
      TimeText(in.observed_at),
      TimeText(in.created_at),
  };
  DZ_TRY(tx.Exec(
      B(tx,
        "INSERT INTO session_rsi_policy_revisions (id,workspace,session_id,actor_id,revision,"
        "root_goal_id,expected_session_version,expected_stream_version,receipt_schema_version,"
        "mode,behavior,budget,execution,behavior_policy_hash,budget_policy_hash,"
        "execution_policy_hash,content_hash,previous_revision,previous_content_hash,"
        "runtime_guard_digest,runtime_generation,runtime_lease_id,"
        "runtime_policy_authority_digest,admission_hash,runtime_guard_source,"
        "runtime_guard_observed_at,created_at) VALUES "
        "(?,?,?,?,?,?,?,?,2,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
      args));
  return {};
}

errors::Status AppendPolicyRevision(const core::CallContext& ctx, const Service& service,
                                    store::Tx& tx, const Object& behavior, const Object& budget,
                                    const Object& execution,
                                    std::optional<int64_t> checked_stream_version,
                                    const SessionRow& row,
                                    const core::RuntimeGuardEvidence& evidence,
                                    std::string_view guard_digest, Instant now) {
  const core::RSIPolicyReceipt current = DZ_TRY(LoadRSIPolicy(ctx, tx, row));
  PolicyInsertion insertion;
  insertion.session = row;
  insertion.previous_revision = current.revision;
  insertion.previous_content_hash = current.content_hash;
  insertion.evidence = evidence;
  insertion.runtime_guard_digest = std::string(guard_digest);
  insertion.runtime_guard_source = std::string(kGuardSourceSessionHost);
  insertion.observed_at = evidence.claims.issued_at;
  insertion.created_at = now;
  if (row.root_goal_id) insertion.expected_stream_version = checked_stream_version;
  return InsertPolicy(ctx, service, tx, row.policy_revision + 1, behavior, budget, execution,
                      insertion);
}

errors::Result<core::RSIPolicyReceipt> LoadRSIPolicy(const core::CallContext&, store::Tx& tx,
                                                     const SessionRow& row) {
  sql::Row r = tx.QueryRow(
      B(tx,
        "SELECT receipt_schema_version,revision,root_goal_id,expected_session_version,"
        "expected_stream_version,mode,behavior,budget,execution,behavior_policy_hash,"
        "budget_policy_hash,execution_policy_hash,content_hash,previous_revision,"
        "previous_content_hash,runtime_guard_digest,runtime_generation,runtime_lease_id,"
        "runtime_policy_authority_digest,admission_hash,created_at FROM "
        "session_rsi_policy_revisions WHERE workspace=? AND session_id=? AND revision=?"),
      {row.workspace, row.id, row.policy_revision});
  if (auto ok = r.Err(); !ok) {
    if (NoRows(ok.error())) return errors::Fail(Integrity(std::string(kNoImmutableRevision)));
    return errors::Fail(ok.error());
  }
  int64_t schema = 0, revision = 0, expected_session = 0, generation = 0;
  std::optional<std::string> root, previous_hash;
  std::optional<int64_t> expected_stream, previous_revision;
  std::string mode, behavior_hash, budget_hash, execution_hash, content_hash, guard_digest, lease,
      authority, admission_hash, created;
  sql::Value behavior_raw, budget_raw, execution_raw;
  DZ_TRY(r.Scan(&schema, &revision, &root, &expected_session, &expected_stream, &mode,
                &behavior_raw, &budget_raw, &execution_raw, &behavior_hash, &budget_hash,
                &execution_hash, &content_hash, &previous_revision, &previous_hash, &guard_digest,
                &generation, &lease, &authority, &admission_hash, &created));
  Object behavior = DZ_TRY(DecodeCanonicalObject(behavior_raw));
  Object budget = DZ_TRY(DecodeCanonicalObject(budget_raw));
  Object execution = DZ_TRY(DecodeCanonicalObject(execution_raw));
  const Instant created_at = DZ_TRY(ParseTime(created));
  if (schema != kStoredPolicySchemaVersion || revision != row.policy_revision) {
    return errors::Fail(Integrity("stored policy receipt schema or revision is unsupported"));
  }
  if (!ValidatePolicyObjects(&behavior, &budget, &execution)) {
    return errors::Fail(Integrity("stored RSI policy value is invalid"));
  }
  if (mode != TextOf(behavior, "mode")) {
    return errors::Fail(Integrity("stored policy mode does not match behavior"));
  }
  const PolicyDigests digests = DZ_TRY(ComputePolicyDigests(behavior, budget, execution));
  if (digests.behavior != behavior_hash || digests.budget != budget_hash ||
      digests.execution != execution_hash || digests.content != content_hash) {
    return errors::Fail(Integrity("stored RSI policy hash does not match its immutable value"));
  }
  if (revision != 1) {
    if (!previous_revision || !previous_hash || revision != *previous_revision + 1) {
      return errors::Fail(Integrity("RSI policy revision chain is broken"));
    }
    sql::Row prev = tx.QueryRow(B(tx,
                                  "SELECT content_hash FROM session_rsi_policy_revisions "
                                  "WHERE workspace=? AND session_id=? AND revision=?"),
                                {row.workspace, row.id, *previous_revision});
    std::string prev_content;
    if (auto ok = prev.Scan(&prev_content); !ok || prev_content != *previous_hash) {
      return errors::Fail(Integrity("RSI policy predecessor hash is missing or changed"));
    }
  } else if (previous_revision || previous_hash) {
    return errors::Fail(Integrity("initial RSI policy unexpectedly names a predecessor"));
  }
  PolicyAdmission admission;
  admission.workspace_id = row.workspace;
  admission.session_id = row.id;
  admission.root_goal_id = root;
  admission.expected_session_version = expected_session;
  admission.expected_stream_version = expected_stream;
  admission.behavior = behavior;
  admission.budget = budget;
  admission.execution = execution;
  admission.digests = digests;
  admission.previous_revision = previous_revision;
  admission.previous_content_hash = previous_hash;
  admission.runtime_guard_digest = guard_digest;
  admission.runtime_generation = generation;
  admission.runtime_lease_id = lease;
  admission.runtime_policy_authority_digest = authority;
  const std::string recomputed = DZ_TRY(SumOf(PolicyAdmissionValue(admission)));
  if (recomputed != admission_hash) {
    return errors::Fail(Integrity("stored policy admission hash does not match"));
  }
  core::RSIPolicyReceipt receipt;
  receipt.schema_version = schema;
  receipt.revision = revision;
  receipt.mode = mode;
  receipt.behavior = std::move(behavior);
  receipt.budget = std::move(budget);
  receipt.execution = std::move(execution);
  receipt.behavior_policy_hash = digests.behavior;
  receipt.budget_policy_hash = digests.budget;
  receipt.execution_policy_hash = digests.execution;
  receipt.content_hash = digests.content;
  receipt.created_at = created_at;
  return receipt;
}

errors::Result<std::string> SessionPolicyAdmissionHash(const core::CallContext&, store::Tx& tx,
                                                       const SessionRow& row) {
  sql::Row r = tx.QueryRow(B(tx,
                             "SELECT admission_hash FROM session_rsi_policy_revisions "
                             "WHERE workspace=? AND session_id=? AND revision=?"),
                           {row.workspace, row.id, row.policy_revision});
  std::string hash;
  if (auto ok = r.Scan(&hash); !ok) {
    return errors::Fail(Integrity(std::string(kNoImmutableRevision)));
  }
  return hash;
}

errors::Result<canonical::Value> RSIPolicyValue(const core::RSIPolicyReceipt& receipt) {
  return domain::Canonical(receipt);
}

errors::Result<core::RSIPolicyReceipt> DecodeRSIPolicyValue(const Value& value) {
  if (value.IsAbsent() || !value.IsObject()) {
    return errors::Fail(Integrity("stored RSI policy receipt is invalid"));
  }
  const Object& o = value.AsObject();
  auto integer = [&](std::string_view key) -> int64_t {
    const Value* v = o.Find(key);
    return v == nullptr ? 0 : CanonicalInt(*v).value_or(0);
  };
  auto object = [&](std::string_view key) -> std::optional<Object> {
    const Value* v = o.Find(key);
    if (v == nullptr || !v->IsObject()) return std::nullopt;
    return v->AsObject();
  };
  core::RSIPolicyReceipt r;
  r.schema_version = integer("schema_version");
  r.revision = integer("revision");
  r.mode = TextOf(o, "mode");
  r.behavior = object("behavior").value_or(Object());
  r.budget = object("budget").value_or(Object());
  r.execution = object("execution");
  r.behavior_policy_hash = TextOf(o, "behavior_policy_hash");
  r.budget_policy_hash = TextOf(o, "budget_policy_hash");
  if (const Value* v = o.Find("execution_policy_hash"); v != nullptr && v->IsString()) {
    r.execution_policy_hash = v->AsString();
  }
  r.content_hash = TextOf(o, "content_hash");
  const Value* created = o.Find("created_at");
  r.created_at = DZ_TRY(CanonicalTime(created == nullptr ? Value() : *created));
  return r;
}

errors::Result<canonical::Object> DecodeCanonicalObject(const sql::Value& value) {
  const std::string json = DZ_TRY(RawJSON(value));
  errors::Result<Value> decoded = canonical::Decode(json);
  if (!decoded) return errors::Fail(Integrity("persisted JSON is invalid"));
  if (!decoded->IsObject()) return errors::Fail(Integrity("persisted JSON is not an object"));
  return decoded->AsObject();
}

// Runtime-guard evidence.

errors::Result<canonical::Value> ProjectRuntimeGuard(const core::RuntimeGuardEvidence& evidence) {
  return domain::Canonical(evidence);
}

errors::Result<canonical::Object> NormalizeExecution(const Object& behavior,
                                                     const std::optional<Object>& execution) {
  const Value* mode = behavior.Find("mode");
  if (mode == nullptr || !mode->IsString()) {
    return errors::Fail(Invalid("behavior mode is required"));
  }
  if (mode->AsString() == "rsi_base" || mode->AsString() == "rsi_auto") {
    return errors::Fail(Retired());
  }
  if (mode->AsString() != "base") return errors::Fail(Invalid("unsupported RSI behavior mode"));
  if (!execution) {
    Object base = BaseExecutionPolicy();
    DZ_TRY(ValidatePolicyObjects(&behavior, nullptr, &base));
    return base;
  }
  const std::string isolation = TextOf(*execution, "kernel_isolation");
  if (isolation == "mxc_appcontainer_v1" || isolation == "host_user_uncontained_v1") {
    return errors::Fail(Retired());
  }
  DZ_TRY(ValidatePolicyObjects(&behavior, nullptr, &*execution));
  return *execution;
}

errors::Status ValidateRuntimeGuard(int64_t expected_session_version,
                                    std::optional<int64_t> expected_stream_version, Instant now,
                                    const core::RuntimeGuardEvidence& evidence,
                                    const core::CommandMeta& meta, const SessionRow& row) {
  const core::RuntimeGuardClaims& c = evidence.claims;
  if (evidence.schema_version != core::kRuntimeGuardSchemaVersion ||
      c.schema_version != core::kRuntimeGuardSchemaVersion || evidence.signature.empty() ||
      c.nonce.empty() || c.runtime_lease_id.empty() || c.runtime_policy_authority_digest.empty()) {
    return errors::Fail(Precondition("Session Host runtime guard evidence is malformed."));
  }
  if (c.workspace_id != meta.workspace.workspace_id || c.session_id != row.id ||
      c.actor_id != meta.actor.actor_id || c.root_goal_id != row.root_goal_id ||
      c.expected_session_version != expected_session_version ||
      c.expected_stream_version != expected_stream_version) {
    return errors::Fail(Precondition(
        "Session Host runtime guard evidence does not bind this canonical policy mutation."));
  }
  // The Core's own revisions name fixed authority labels; no evidence may present them.
  if (c.runtime_policy_authority_digest == rsipolicy::kBootstrapAuthorityDigest ||
      c.runtime_policy_authority_digest == FirstRootAuthorityDigest()) {
    return errors::Fail(Precondition(
        "Session Host runtime guard evidence is untrusted, expired, or not yet valid."));
  }
  const Instant latest{c.issued_at.seconds + 300, c.issued_at.nanos};
  if (!(c.expires_at > c.issued_at) || c.expires_at > latest || now < c.issued_at ||
      !(now < c.expires_at)) {
    return errors::Fail(Precondition(
        "Session Host runtime guard evidence is untrusted, expired, or not yet valid."));
  }
  return {};
}

errors::Status ValidateExecutionGuard(const Object& execution,
                                      const core::RuntimeGuardClaims& claims) {
  const std::string digest = DZ_TRY(ExecutionPolicyDigest(execution));
  if (TextOf(execution, "kernel_isolation") != "none") return errors::Fail(Retired());
  constexpr std::string_view kConsent =
      "Session Host evidence declares consent for a different execution policy.";
  if (claims.requested_execution_policy_hash && *claims.requested_execution_policy_hash != digest) {
    return errors::Fail(Precondition(std::string(kConsent)));
  }
  if (claims.owner_consent_receipt_id || claims.rollout_revision || claims.rollout_policy_digest ||
      claims.risk_notice_revision) {
    return errors::Fail(Precondition(std::string(kConsent)));
  }
  return {};
}

errors::Status ConsumeGuard(const core::CallContext&, const Service& service, store::Tx& tx,
                            std::string_view workspace_id, std::string_view session_id,
                            const core::RuntimeGuardClaims& claims, std::string_view guard_digest,
                            Instant now) {
  constexpr std::string_view kConsumed =
      "Session Host runtime guard evidence was already consumed.";
  sql::Row found = tx.QueryRow(B(tx,
                                 "SELECT id FROM session_rsi_policy_guard_uses WHERE "
                                 "runtime_policy_authority_digest = ? AND nonce = ?"),
                               {claims.runtime_policy_authority_digest, claims.nonce});
  if (auto ok = found.Err(); ok) {
    return errors::Fail(Precondition(std::string(kConsumed)));
  } else if (!NoRows(ok.error())) {
    return errors::Fail(ok.error());
  }
  const std::string id = DZ_TRY(service.NewID());
  errors::Result<int64_t> inserted =
      tx.Exec(B(tx,
                "INSERT INTO session_rsi_policy_guard_uses (id,workspace,session_id,"
                "runtime_policy_authority_digest,nonce,runtime_guard_digest,consumed_at) VALUES "
                "(?,?,?,?,?,?,?)"),
              {id, workspace_id, session_id, claims.runtime_policy_authority_digest, claims.nonce,
               guard_digest, TimeText(now)});
  if (!inserted) {
    // Only the ledger's uniqueness means another command used the nonce first.
    if (sql::IsUniqueViolation(inserted.error())) {
      return errors::Fail(Precondition(std::string(kConsumed)));
    }
    return errors::Fail(inserted.error());
  }
  return {};
}

core::Fault SessionVersionFault(int64_t expected, int64_t actual) {
  core::Fault f("session_version_conflict", 409, "The session version has changed.");
  f.current_versions["session_version"] = actual;
  f.metadata.Set("expected_session_version", Value(expected));
  return f;
}

// Session receipts.

errors::Result<canonical::Value> SessionReceiptValue(const core::SessionReceipt& receipt) {
  return domain::Canonical(receipt);
}

errors::Result<std::string> EncodeSessionReceipt(const core::SessionReceipt& receipt) {
  const Value value = DZ_TRY(SessionReceiptValue(receipt));
  return EncodeCanonical(value);
}

errors::Result<core::SessionReceipt> DecodeSessionReceipt(std::string_view json) {
  constexpr std::string_view kInvalid = "stored session receipt is invalid";
  errors::Result<Value> decoded = canonical::Decode(json);
  if (!decoded || !decoded->IsObject()) return errors::Fail(Integrity(std::string(kInvalid)));
  const Object& o = decoded->AsObject();
  const Value* session = o.Find("session");
  if (session == nullptr || !session->IsObject()) {
    return errors::Fail(Integrity(std::string(kInvalid)));
  }
  const Value* revision = session->AsObject().Find("rsi_policy_revision");
  std::optional<int64_t> pointer = revision == nullptr ? std::nullopt : CanonicalInt(*revision);
  if (!pointer) return errors::Fail(Integrity(std::string(kInvalid)));
  Object context;
  for (const auto& [key, value] : session->AsObject()) {
    if (key != "rsi_policy_revision") context.Set(key, value);
  }
  auto member = [&](std::string_view key) -> Value {
    const Value* v = o.Find(key);
    return v == nullptr ? Value() : *v;
  };
  core::SessionReceipt r;
  r.session.session = DZ_TRY(domain::DecodeSessionContext("session", Value(std::move(context))));
  r.session.rsi_policy_revision = *pointer;
  r.workspace = DZ_TRY(domain::DecodeWorkspaceContext("workspace", member("workspace")));
  r.actor = DZ_TRY(domain::DecodeActorContext("actor", member("actor")));
  r.rsi_policy = DZ_TRY(DecodeRSIPolicyValue(member("rsi_policy")));
  r.started_at = DZ_TRY(CanonicalTime(member("started_at")));
  r.updated_at = DZ_TRY(CanonicalTime(member("updated_at")));
  r.schema_version = CanonicalInt(member("schema_version")).value_or(0);
  r.version = CanonicalInt(member("version")).value_or(0);
  const Value status = member("status");
  r.status = !status.IsAbsent() && status.IsString() ? status.AsString() : std::string();
  const Value root_id = member("root_goal_id");
  if (!root_id.IsAbsent() && root_id.IsString()) r.root_goal_id = root_id.AsString();
  const Value root = member("root");
  if (root.IsAbsent() || !root.IsNull()) r.root = DZ_TRY(domain::DecodeGoal("root", root));
  return r;
}

// Root-bound checks and session reads.

namespace {

// The stream version fault of a stale expected stream version.
core::Fault StreamVersionFault(int64_t expected, int64_t stream_version, int64_t goal_version) {
  core::Fault f("version_conflict", 409, "The stream or aggregate version has changed.");
  f.current_versions["stream_version"] = stream_version;
  f.current_versions["goal_version"] = goal_version;
  f.metadata.Set("expected_stream_version", Value(expected));
  return f;
}

// The bound root goal of a session, which must be a root goal of its own tree.
errors::Result<domain::Goal> LoadBoundRoot(const core::CallContext& ctx, store::Tx& tx,
                                           std::string_view workspace, std::string_view root) {
  LoadedGoal loaded = DZ_TRY(LoadGoal(ctx, tx, workspace, root));
  if (loaded.root_goal_id != root || loaded.goal.parent_goal_id) {
    return errors::Fail(Integrity("session binding references an invalid root goal"));
  }
  return std::move(loaded.goal);
}

}  // namespace

errors::Result<int64_t> ValidateSessionStream(const core::CallContext& ctx, store::Tx& tx,
                                              std::optional<int64_t> expected_stream_version,
                                              const core::CommandMeta& meta,
                                              const SessionRow& row) {
  if (!row.root_goal_id) {
    if (expected_stream_version) {
      return errors::Fail(
          Precondition("an unbound session cannot declare expected_stream_version"));
    }
    return int64_t{0};
  }
  if (!expected_stream_version) {
    return errors::Fail(Precondition("a root-bound session requires expected_stream_version"));
  }
  const LoadedGoal root = DZ_TRY(LoadGoal(ctx, tx, row.workspace, *row.root_goal_id));
  DZ_TRY(Authorize(ctx, tx, *row.root_goal_id, meta));
  if (root.goal.stream_version != *expected_stream_version) {
    return errors::Fail(FaultError(StreamVersionFault(
        *expected_stream_version, root.goal.stream_version, root.goal.goal_version)));
  }
  return root.goal.stream_version;
}

errors::Result<core::SessionReceipt> BuildSessionReceipt(const core::CallContext& ctx,
                                                         store::Tx& tx, std::string_view session_id,
                                                         const core::CommandMeta& meta) {
  const SessionRow row = DZ_TRY(OwnedSession(ctx, tx, session_id, meta));
  core::SessionReceipt r;
  r.session.session = DZ_TRY(SessionContextOf(row));
  r.session.rsi_policy_revision = row.policy_revision;
  r.rsi_policy = DZ_TRY(LoadRSIPolicy(ctx, tx, row));
  if (row.root_goal_id) r.root = DZ_TRY(LoadBoundRoot(ctx, tx, row.workspace, *row.root_goal_id));
  r.workspace = meta.workspace;
  r.actor = meta.actor;
  r.status = row.status;
  r.version = row.version;
  r.root_goal_id = row.root_goal_id;
  r.started_at = row.started_at;
  r.updated_at = row.updated_at;
  return r;
}

// The Core operations on sessions.

namespace {

using ReceiptValue = CommandValue<core::SessionReceipt>;

// The answer of a session command: the receipt of the session as it stands.
errors::Result<ReceiptValue> ReceiptAnswer(const core::CallContext& ctx, store::Tx& tx,
                                           std::string_view session_id,
                                           const core::CommandMeta& meta, int64_t status,
                                           int64_t stream) {
  core::SessionReceipt receipt = DZ_TRY(BuildSessionReceipt(ctx, tx, session_id, meta));
  std::string json = DZ_TRY(EncodeSessionReceipt(receipt));
  return ReceiptValue{std::move(receipt), std::move(json), status, stream};
}

errors::Result<Value> CreateSessionRequest(const core::CommandMeta& meta) {
  const Value actor = DZ_TRY(domain::Canonical(meta.actor));
  Object request;
  request.Set("actor", actor);
  return Value(std::move(request));
}

constexpr std::string_view kCreateSessionModel = "SessionReceipt";

}  // namespace

errors::Result<core::Outcome<core::SessionReceipt>> Service::CreateSession(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::CreateSessionCommand&) {
  if (meta.workspace.workspace_id.empty() || meta.actor.actor_id.empty() ||
      meta.idempotency_key.empty()) {
    return errors::Fail(Invalid("workspace, actor, and idempotency_key are required"));
  }
  const Value request = DZ_TRY(CreateSessionRequest(meta));
  core::CommandMeta scoped = meta;
  scoped.session_id = DZ_TRY(NewID());
  CommandExecute<core::SessionReceipt> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<ReceiptValue> {
    const Instant now = DZ_TRY(Now());
    DZ_TRY(InsertSession(c, tx, std::nullopt, std::nullopt, scoped, now));
    const SessionRow row =
        DZ_TRY(LoadSession(c, tx, scoped.workspace.workspace_id, scoped.session_id));
    DZ_TRY(EnsureInitialPolicy(c, this, tx, now, row));
    return ReceiptAnswer(c, tx, scoped.session_id, scoped, core::kStatusCreated, 0);
  };
  CommandReplay<core::SessionReceipt> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<ReceiptValue> {
    core::SessionReceipt receipt = DZ_TRY(DecodeSessionReceipt(record.Response));
    DZ_TRY(OwnedSession(c, tx, receipt.session.session.session_id, meta));
    return ReceiptValue{std::move(receipt), record.Response, core::kStatusCreated, 0};
  };
  return RunCommand<core::SessionReceipt>(ctx, *this, core::kOpCreateSession, request, replay,
                                          execute, scoped);
}

errors::Result<std::optional<core::SessionReceipt>> Service::FindCreatedSession(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  DZ_TRY(ValidateMeta(meta, true));
  const Value request = DZ_TRY(CreateSessionRequest(meta));
  const std::string hash = DZ_TRY(RequestHash(core::kOpCreateSession, request));
  std::optional<core::SessionReceipt> found;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    sql::Row r = tx.QueryRow(B(tx,
                               "SELECT operation,request_hash,response FROM "
                               "idempotency_records WHERE workspace=? AND "
                               "idempotency_key=?"),
                             {meta.workspace.workspace_id, meta.idempotency_key});
    if (auto ok = r.Err(); !ok) {
      if (NoRows(ok.error())) return {};
      return errors::Fail(ok.error());
    }
    std::string operation, stored_hash;
    sql::Value response;
    DZ_TRY(r.Scan(&operation, &stored_hash, &response));
    if (operation != kCreateSessionModel || stored_hash != hash) {
      return errors::Fail(
          FaultError(Fault("idempotency_conflict",
                           "The idempotency key was already used for a different command.")));
    }
    const std::string json = DZ_TRY(RawJSON(response));
    core::SessionReceipt receipt = DZ_TRY(DecodeSessionReceipt(json));
    if (receipt.workspace.workspace_id != meta.workspace.workspace_id ||
        receipt.actor.actor_id != meta.actor.actor_id) {
      return errors::Fail(Integrity("stored session receipt has an invalid identity"));
    }
    DZ_TRY(OwnedSession(ctx, tx, receipt.session.session.session_id, meta));
    found = std::move(receipt);
    return {};
  }));
  return found;
}

errors::Result<core::Outcome<core::SessionReceipt>> Service::BindBasePolicyRoot(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  constexpr std::string_view kNotOpen =
      "Base policy root binding requires an open canonical session.";
  Object request;
  request.Set("session_id", Value(meta.session_id));
  CommandExecute<core::SessionReceipt> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<ReceiptValue> {
    const Instant now = DZ_TRY(Now());
    const SessionRow row = DZ_TRY(OwnedContinuitySession(c, tx, meta.session_id, meta));
    if (!row.root_goal_id) {
      return errors::Fail(
          Precondition("Base policy root binding requires a bound canonical root."));
    }
    if (row.status != core::kSessionStatusOpen)
      return errors::Fail(Precondition(std::string(kNotOpen)));
    const core::RSIPolicyReceipt policy = DZ_TRY(LoadRSIPolicy(c, tx, row));
    if (policy.mode != "base") {
      return errors::Fail(Precondition("Only a Base bootstrap policy may use this repair."));
    }
    sql::Row r = tx.QueryRow(B(tx,
                               "SELECT root_goal_id FROM session_rsi_policy_revisions "
                               "WHERE workspace=? AND session_id=? AND revision=?"),
                             {row.workspace, row.id, row.policy_revision});
    std::optional<std::string> bound;
    DZ_TRY(r.Scan(&bound));
    if (bound && *bound != *row.root_goal_id) {
      return errors::Fail(Precondition("Base policy is bound to a different root."));
    }
    if (!bound) DZ_TRY(BindUnboundPolicyToFirstRoot(c, *this, tx, *row.root_goal_id, row, now));
    return ReceiptAnswer(c, tx, meta.session_id, meta, core::kStatusOK, 0);
  };
  CommandReplay<core::SessionReceipt> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<ReceiptValue> {
    const SessionRow row = DZ_TRY(OwnedContinuitySession(c, tx, meta.session_id, meta));
    if (row.status != core::kSessionStatusOpen)
      return errors::Fail(Precondition(std::string(kNotOpen)));
    core::SessionReceipt receipt = DZ_TRY(DecodeSessionReceipt(record.Response));
    return ReceiptValue{std::move(receipt), record.Response, core::kStatusOK, 0};
  };
  return RunCommand<core::SessionReceipt>(ctx, *this, core::kOpBindBasePolicyRoot,
                                          Value(std::move(request)), replay, execute, meta);
}

errors::Result<core::Outcome<core::SessionReceipt>> Service::BindSessionRoot(
    const core::CallContext&, const core::CommandMeta&, const core::BindSessionRootCommand&) {
  return errors::Fail(
      Invalid("bind_session_root is not offered; a session is bound to its root goal by the first "
              "command that names both"));
}

errors::Result<core::SessionReceipt> Service::GetSession(const core::CallContext& ctx,
                                                         const core::CommandMeta& meta,
                                                         std::string_view session_id) {
  if (meta.workspace.workspace_id.empty() || meta.actor.actor_id.empty()) {
    return errors::Fail(Invalid("workspace and actor are required"));
  }
  if (!meta.session_id.empty() && meta.session_id != session_id) {
    return errors::Fail(Denied("a scoped session read cannot select another session"));
  }
  core::SessionReceipt receipt;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    receipt = DZ_TRY(BuildSessionReceipt(ctx, tx, session_id, meta));
    return {};
  }));
  return receipt;
}

errors::Result<core::SessionBindingReceipt> Service::GetSessionBinding(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  DZ_TRY(RequireSessionMeta(meta));
  core::SessionBindingReceipt binding;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    const SessionRow row = DZ_TRY(OwnedContinuitySession(ctx, tx, meta.session_id, meta));
    if (!row.root_goal_id) {
      return errors::Fail(FaultError(NotFound("session binding", meta.session_id)));
    }
    binding.root = DZ_TRY(LoadBoundRoot(ctx, tx, meta.workspace.workspace_id, *row.root_goal_id));
    DZ_TRY(Authorize(ctx, tx, *row.root_goal_id, meta));
    binding.session = DZ_TRY(SessionContextOf(row));
    binding.workspace = meta.workspace;
    binding.actor = meta.actor;
    binding.started_at = row.started_at;
    return {};
  }));
  return binding;
}

namespace {

core::SessionAuthorityPolicy AuthorityOf(const SessionRow& row, const core::CommandMeta& meta,
                                         core::SessionCapability capability) {
  core::SessionAuthorityPolicy a;
  a.workspace_id = row.workspace;
  a.actor_id = meta.actor.actor_id;
  a.session_id = row.id;
  a.root_goal_id = row.root_goal_id;
  a.capability = std::move(capability);
  return a;
}

}  // namespace

errors::Result<core::SessionAuthorityPolicy> Service::GetSessionAuthority(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  DZ_TRY(RequireSessionMeta(meta));
  core::SessionAuthorityPolicy authority;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    const SessionRow row = DZ_TRY(OwnedSession(ctx, tx, meta.session_id, meta));
    authority = AuthorityOf(row, meta, DZ_TRY(SessionCapabilityOf(ctx, tx, row)));
    return {};
  }));
  return authority;
}

errors::Result<core::RSIPolicyAuthorityProjection> Service::GetRSIPolicyAuthority(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  DZ_TRY(RequireSessionMeta(meta));
  core::RSIPolicyAuthorityProjection p;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    const SessionRow row = DZ_TRY(OwnedSession(ctx, tx, meta.session_id, meta));
    core::SessionCapability capability = DZ_TRY(SessionCapabilityOf(ctx, tx, row));
    const core::RSIPolicyReceipt policy = DZ_TRY(LoadRSIPolicy(ctx, tx, row));
    p.rsi_policy_admission_hash = DZ_TRY(SessionPolicyAdmissionHash(ctx, tx, row));
    if (row.root_goal_id) {
      const LoadedGoal root = DZ_TRY(LoadGoal(ctx, tx, row.workspace, *row.root_goal_id));
      p.stream_version = root.goal.stream_version;
    }
    p.authority = AuthorityOf(row, meta, std::move(capability));
    p.session_version = row.version;
    p.rsi_policy_revision = row.policy_revision;
    p.rsi_policy_content_hash = policy.content_hash;
    return {};
  }));
  return p;
}

errors::Result<core::RSIChildTaskContext> Service::GetRSIChildTaskContext(
    const core::CallContext& ctx, const core::CommandMeta& meta) {
  DZ_TRY(RequireSessionMeta(meta));
  core::RSIChildTaskContext task;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    const SessionRow row = DZ_TRY(OwnedSession(ctx, tx, meta.session_id, meta));
    const core::SessionCapability capability = DZ_TRY(SessionCapabilityOf(ctx, tx, row));
    if (capability != core::kSessionCapabilityRSIChildTask) {
      return errors::Fail(Denied("session has no RSI child task capability"));
    }
    if (!row.root_goal_id) {
      return errors::Fail(FaultError(NotFound("RSI child task context", meta.session_id)));
    }
    const LoadedGoal loaded = DZ_TRY(LoadGoal(ctx, tx, row.workspace, *row.root_goal_id));
    DZ_TRY(AuthorizeMembership(ctx, tx, *row.root_goal_id, meta));
    const domain::Goal& g = loaded.goal;
    task.capability = capability;
    task.root.goal_id = g.goal_id;
    task.root.title = g.title;
    task.root.description = g.description;
    task.root.status = g.status;
    task.root.constraints = g.constraints;
    for (const domain::CompletionCriterion& c : g.criteria) {
      task.root.criteria.push_back({c.criterion_id, c.description, c.status});
    }
    task.root.subgoals = g.subgoals;
    task.root.goal_version = g.goal_version;
    task.root.stream_version = g.stream_version;
    task.root.tags = g.tags;
    return {};
  }));
  return task;
}

errors::Result<core::RSIPolicyReceipt> Service::GetRSIPolicy(const core::CallContext& ctx,
                                                             const core::CommandMeta& meta) {
  DZ_TRY(RequireSessionMeta(meta));
  core::RSIPolicyReceipt policy;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    const SessionRow row = DZ_TRY(OwnedSession(ctx, tx, meta.session_id, meta));
    policy = DZ_TRY(LoadRSIPolicy(ctx, tx, row));
    return {};
  }));
  return policy;
}

errors::Result<core::Outcome<core::SessionReceipt>> Service::ReviseRSIPolicy(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::ReviseRSIPolicyCommand& cmd) {
  const std::string mode = TextOf(cmd.behavior, "mode");
  if (mode == "rsi_base" || mode == "rsi_auto") return errors::Fail(Retired());
  if (guard() == nullptr) {
    return errors::Fail(Precondition(
        "RSI policy mutation is unavailable because no trusted Session Host authority is "
        "configured."));
  }
  const Object execution = DZ_TRY(NormalizeExecution(cmd.behavior, cmd.execution));
  const std::string guard_digest = DZ_TRY(core::RuntimeGuardDigest(cmd.runtime_guard));
  Object request;
  request.Set("session_id", Value(cmd.session_id));
  request.Set("expected_session_version", Value(cmd.expected_session_version));
  request.Set("expected_stream_version", OptionalInteger(cmd.expected_stream_version));
  request.Set("behavior", Value(cmd.behavior));
  request.Set("budget", Value(cmd.budget));
  request.Set("runtime_guard_digest", Value(guard_digest));
  if (cmd.execution) request.Set("execution", Value(*cmd.execution));

  CommandExecute<core::SessionReceipt> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<ReceiptValue> {
    const Instant now = DZ_TRY(Now());
    const SessionRow row = DZ_TRY(OwnedContinuitySession(c, tx, cmd.session_id, meta));
    if (row.version != cmd.expected_session_version) {
      return errors::Fail(
          FaultError(SessionVersionFault(cmd.expected_session_version, row.version)));
    }
    const int64_t checked =
        DZ_TRY(ValidateSessionStream(c, tx, cmd.expected_stream_version, meta, row));
    DZ_TRY(ValidateRuntimeGuard(cmd.expected_session_version, cmd.expected_stream_version, now,
                                cmd.runtime_guard, meta, row));
    DZ_TRY(ValidateExecutionGuard(execution, cmd.runtime_guard.claims));
    if (auto ok = guard()->VerifyPolicy(c, meta, cmd.runtime_guard, Value(cmd.behavior),
                                        Value(cmd.budget), Value(execution));
        !ok) {
      return errors::Fail(Precondition(ok.error().Message()));
    }
    DZ_TRY(ConsumeGuard(c, *this, tx, meta.workspace.workspace_id, row.id, cmd.runtime_guard.claims,
                        guard_digest, now));
    const core::RSIPolicyReceipt current = DZ_TRY(LoadRSIPolicy(c, tx, row));
    const PolicyDigests next = DZ_TRY(ComputePolicyDigests(cmd.behavior, cmd.budget, execution));
    const bool unchanged = next.behavior == current.behavior_policy_hash &&
                           next.budget == current.budget_policy_hash &&
                           current.execution_policy_hash &&
                           next.execution == *current.execution_policy_hash;
    if (!unchanged) {
      DZ_TRY(AppendPolicyRevision(c, *this, tx, cmd.behavior, cmd.budget, execution, checked, row,
                                  cmd.runtime_guard, guard_digest, now));
      DZ_TRY(tx.CASVersion(store::kVersionTargetSession, meta.workspace.workspace_id, row.id,
                           row.version, row.version + 1, now));
      DZ_TRY(tx.Exec(
          B(tx, "UPDATE sessions SET rsi_policy_revision = ? WHERE workspace = ? AND id = ?"),
          {row.policy_revision + 1, meta.workspace.workspace_id, row.id}));
    }
    return ReceiptAnswer(c, tx, row.id, meta, core::kStatusOK, checked);
  };
  CommandReplay<core::SessionReceipt> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<ReceiptValue> {
    DZ_TRY(OwnedContinuitySession(c, tx, cmd.session_id, meta));
    core::SessionReceipt receipt = DZ_TRY(DecodeSessionReceipt(record.Response));
    const int64_t stream = receipt.root ? receipt.root->stream_version : 0;
    return ReceiptValue{std::move(receipt), record.Response, core::kStatusOK, stream};
  };
  return RunCommand<core::SessionReceipt>(ctx, *this, core::kOpReviseRSIPolicy,
                                          Value(std::move(request)), replay, execute, meta);
}

}  // namespace darovidiz::service
