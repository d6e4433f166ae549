// Session policy revisions: the Base documents, validation, digests, the admission hash and
// the immutable revision chain.
#include "service/session.h"

#include <array>
#include <bit>
#include <optional>
#include <string>
#include <utility>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/domain/goal.h"
#include "internal/rsipolicy/rsipolicy.h"
#include "platform/sync/memo.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/meta.h"
#include "service/runner.h"
#include "service/session_rows.h"
#include "service/session_values.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

using namespace session_values;  // NOLINT

namespace {

// Three policy documents checked, with their digests and their canonical texts.
struct CheckedPolicy {
  // The digests and texts belong to one and the same set of documents. InsertCheckedPolicy stores
  // them without computing them again, so they must be passed on together with the objects they
  // came from.
  PolicyDigests digests;
  std::string behavior_json;
  std::string budget_json;
  std::string execution_json;
};

errors::Result<CheckedPolicy> CheckPolicy(const Object& behavior, const Object& budget,
                                          const Object& execution);
errors::Status InsertCheckedPolicy(const Service& service, store::Tx& tx, int64_t revision,
                                   const Object& behavior, const Object& budget,
                                   const Object& execution, const CheckedPolicy& checked,
                                   const PolicyInsertion& in);

}  // namespace

// Makes sure the session has the policy revision its row names, and otherwise writes the Base
// policy as revision 1. An existing revision is left alone, so repeated calls are harmless. With a
// null service nothing can be created, and a missing revision is then an integrity error.
errors::Status EnsureInitialPolicy(const core::CallContext&, const Service* service, store::Tx& tx,
                                   Instant now, const SessionRow& row) {
  if (DZ_TRY(PolicyRevisionExists(tx, row.workspace, row.id, row.policy_revision))) return {};
  if (service == nullptr) return errors::Fail(IntegrityError(std::string(kNoImmutableRevision)));

  PolicyInsertion insertion;
  insertion.session = row;
  // No Session Host evidence stands behind this revision. The fixed bootstrap lease, authority and
  // guard digest fill those columns instead, and ValidateRuntimeGuard refuses host evidence that
  // presents this authority.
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
  // The base documents never change: they are checked, digested and encoded once.
  struct Base {
    // Members are initialised in the order of their declaration, and checked reads the three
    // documents. It therefore has to stay last.
    Object behavior = BaseBehaviorPolicy();
    Object budget = BaseBudgetPolicy();
    Object execution = BaseExecutionPolicy();
    errors::Result<CheckedPolicy> checked = CheckPolicy(behavior, budget, execution);
  };
  // Built on the first call that gets this far and shared by later ones; the language makes this
  // initialisation safe across threads. A failed check is kept as well, so each later call returns
  // the same error.
  static const Base base;
  if (!base.checked) return errors::Fail(base.checked.error());
  return InsertCheckedPolicy(*service, tx, 1, base.behavior, base.budget, base.execution,
                             *base.checked, insertion);
}

// Appends a revision that ties a so far unbound policy to the session's first root. The three
// policies stay the same; what changes is the root, the stream version and the link to the
// previous revision. Binding to the same root again is a no-op, binding to another root an error.
// The insert, the version step and the new revision number all use the caller's transaction and
// belong together.
errors::Status BindUnboundPolicyToFirstRoot(const core::CallContext& ctx, const Service& service,
                                            store::Tx& tx, std::string_view root_goal_id,
                                            const SessionRow& row, Instant now) {
  errors::Result<PolicyBindingRow> binding =
      PolicyBinding(tx, row.workspace, row.id, row.policy_revision);
  if (!binding) return errors::Fail(IntegrityError(std::string(kNoImmutableRevision)));
  const std::optional<std::string>& bound_root = binding->root_goal_id;
  const int64_t generation = binding->runtime_generation;
  const std::string& lease = binding->runtime_lease_id;
  const std::string& admission_hash = binding->admission_hash;
  // This is the root stored with the policy revision, not the one in the session row. Returning
  // early on a match makes a repeated call leave the versions unchanged.
  if (bound_root) {
    if (*bound_root == root_goal_id) return {};
    return errors::Fail(IntegrityError("session RSI policy is bound to a different root"));
  }
  // Loading verifies the stored revision in full, so a damaged policy is not copied into a new
  // one.
  const core::RSIPolicyReceipt policy = DZ_TRY(LoadRSIPolicy(ctx, tx, row));
  if (policy.mode != "base") return errors::Fail(RetiredError());

  errors::Result<std::optional<int64_t>> root_stream =
      FindRootStreamVersion(tx, row.workspace, root_goal_id);
  // A failed lookup and a root that does not exist get the same answer. The second dereference
  // below relies on both having been ruled out.
  if (!root_stream || !*root_stream) {
    return errors::Fail(IntegrityError("session first-root binding references an invalid root"));
  }
  const int64_t stream_version = **root_stream;

  // There is no host evidence for this step, so its guard digest is made from the facts of the
  // binding itself. Including the previous admission hash ties the digest to the exact revision it
  // follows.
  Object guard;
  guard.Set("kind", Value(kFirstRootGuardKind));
  guard.Set("session_id", Value(row.id));
  guard.Set("root_goal_id", Value(root_goal_id));
  guard.Set("stream_version", Value(stream_version));
  guard.Set("previous_revision", Value(policy.revision));
  guard.Set("previous_admission_hash", Value(admission_hash));
  const std::string guard_digest = DZ_TRY(SumOf(std::move(guard)));
  const std::string& authority = FirstRootAuthorityDigest();
  // The receipt holds its execution policy as an optional, which is dereferenced for the insert
  // below.
  if (!policy.execution) {
    return errors::Fail(IntegrityError("session RSI policy has no execution policy"));
  }

  PolicyInsertion insertion;
  insertion.session = row;
  // Just the copy in the insertion gets the new root; row itself stays as it was. The copy also
  // keeps the version from before the step below, and that is what the admission records as the
  // expected session version.
  insertion.session.root_goal_id = std::string(root_goal_id);
  insertion.previous_revision = policy.revision;
  insertion.previous_content_hash = policy.content_hash;
  insertion.evidence.schema_version = 0;
  insertion.evidence.claims.schema_version = 0;
  // Generation and lease are carried over from the revision being replaced, while the authority is
  // the first-root label.
  insertion.evidence.claims.runtime_generation = generation;
  insertion.evidence.claims.runtime_lease_id = lease;
  insertion.evidence.claims.runtime_policy_authority_digest = authority;
  insertion.evidence.claims.issued_at = now;
  insertion.runtime_guard_digest = guard_digest;
  insertion.runtime_guard_source = std::string(kGuardSourceFirstRootBinding);
  insertion.observed_at = now;
  insertion.created_at = now;
  insertion.expected_stream_version = stream_version;
  // Revisions follow each other without gaps: CheckPolicyPredecessor accepts a later revision only
  // if it is exactly one above its predecessor.
  const int64_t next = row.policy_revision + 1;
  DZ_TRY(InsertPolicy(ctx, service, tx, next, policy.behavior, policy.budget, *policy.execution,
                      insertion));
  // The version read with row is passed as the expected one, so a session changed in the meantime
  // makes this step fail instead of being overwritten.
  DZ_TRY(tx.CASVersion(store::kVersionTargetSession, row.workspace, row.id, row.version,
                       row.version + 1, now));
  // Only now does the session point to the new revision, whose row has already been inserted.
  return SetSessionPolicyRevision(tx, row.workspace, row.id, next);
}

canonical::Object BaseBehaviorPolicy() { return rsipolicy::BaseBehavior(); }
canonical::Object BaseBudgetPolicy() { return rsipolicy::BaseBudget(); }
canonical::Object BaseExecutionPolicy() { return rsipolicy::BaseExecution(); }

// Checks the policy documents one by one and against each other. Behavior and execution are
// required; budget may be null, and its checks are then skipped. The retired RSI modes and
// isolation kinds still count as valid values here; refusing them as retired is left to callers
// such as NormalizeExecution.
errors::Status ValidatePolicyObjects(const Object* behavior, const Object* budget,
                                     const Object* execution) {
  if (behavior == nullptr || execution == nullptr) {
    return errors::Fail(ValidationError("behavior and execution policies are required"));
  }
  // Exact key sets come first in each document. Unknown fields would otherwise go into the digests
  // unnoticed, and the budget loop below depends on its keys being present.
  if (!rsipolicy::HasExactlyKeys(*behavior, rsipolicy::kBehaviorKeys)) {
    return errors::Fail(ValidationError("behavior policy contains unknown or missing fields"));
  }
  if (!IsIntegerOne(*behavior, "schema_version")) {
    return errors::Fail(ValidationError("behavior policy schema_version is unsupported"));
  }
  const std::string mode = TextOf(*behavior, "mode");
  const bool base = mode == "base";
  const bool rsi = mode == "rsi_base" || mode == "rsi_auto";
  const std::string framework = TextOf(*behavior, "rlm_framework");
  // Mode and framework must fit: "base" goes with "none", and both RSI modes go with
  // "prime_rlm_v1". A mode outside these three fails whatever the framework says.
  if (TextOf(*behavior, "policy_revision") != rsipolicy::kBehaviorPolicyRevision ||
      TextOf(*behavior, "rlm_protocol_revision") != rsipolicy::kRLMProtocolRevision ||
      (!base && !rsi) || (base && framework != "none") || (rsi && framework != "prime_rlm_v1")) {
    return errors::Fail(ValidationError("behavior policy is invalid"));
  }
  if (!rsipolicy::HasExactlyKeys(*execution, rsipolicy::kExecutionKeys)) {
    return errors::Fail(ValidationError("execution policy contains unknown or missing fields"));
  }
  if (!IsIntegerOne(*execution, "schema_version")) {
    return errors::Fail(ValidationError("execution policy schema_version is unsupported"));
  }
  const std::string isolation = TextOf(*execution, "kernel_isolation");
  if (TextOf(*execution, "policy_revision") != rsipolicy::kExecutionPolicyRevision ||
      (isolation != "none" && isolation != "mxc_appcontainer_v1" &&
       isolation != "host_user_uncontained_v1")) {
    return errors::Fail(ValidationError("execution policy is invalid"));
  }
  // Together with the next check this allows two combinations: base with isolation "none", or an
  // RSI mode with one of the two isolation kinds.
  if (base && isolation != "none") {
    return errors::Fail(ValidationError("Base mode requires execution isolation none"));
  }
  if (rsi && isolation == "none") {
    return errors::Fail(ValidationError("RSI modes require an explicit execution backend"));
  }
  // This kind alone needs the exact notice revision and a non-empty consent receipt. The branch
  // after it demands the opposite of every other kind: neither field may hold a text value.
  if (isolation == "host_user_uncontained_v1") {
    const Value* consent = execution->Find("owner_consent_receipt_id");
    const bool consent_ok =
        consent != nullptr && consent->IsString() && !consent->AsString().empty();
    if (TextOf(*execution, "risk_notice_revision") != "rsi-host-user-v1" || !consent_ok ||
        !HasTextValue(*execution, "risk_notice_revision")) {
      return errors::Fail(
          ValidationError("host-user execution requires exact risk notice and consent binding"));
    }
  } else if (HasTextValue(*execution, "risk_notice_revision") ||
             HasTextValue(*execution, "owner_consent_receipt_id")) {
    return errors::Fail(
        ValidationError("contained execution policies must not declare unsafe consent"));
  }
  if (budget == nullptr) return {};
  if (!rsipolicy::HasExactlyKeys(*budget, rsipolicy::kBudgetKeys)) {
    return errors::Fail(ValidationError("budget policy contains unknown or missing fields"));
  }
  if (!IsIntegerOne(*budget, "schema_version")) {
    return errors::Fail(ValidationError("budget policy schema_version is unsupported"));
  }
  if (TextOf(*budget, "policy_revision") != rsipolicy::kBudgetPolicyRevision) {
    return errors::Fail(ValidationError("budget policy is invalid"));
  }
  // Each cap is either null, which sets no limit in this policy, or an integer from 1 to its own
  // bound. Zero, negative numbers and values that are not integers are refused.
  for (const rsipolicy::BudgetCapBound& limit : rsipolicy::kBudgetCapBounds) {
    // The pointer is used without a null check. That holds because the exact key check above has
    // already shown that the budget fields are present.
    const Value* v = budget->Find(limit.key);
    if (v->IsNull()) continue;
    std::optional<int64_t> n = CanonicalInt(*v);
    if (!n || *n < 1 || *n > limit.bound) {
      return errors::Fail(
          ValidationError(std::string(limit.key) + " is outside the supported bounds"));
    }
  }
  return {};
}

// Gives each document a fingerprint under its own kind and adds one content hash over all three.
// The parts can thus be compared singly, while the revision chain needs to carry just the content
// hash.
errors::Result<PolicyDigests> ComputePolicyDigests(const Object& behavior, const Object& budget,
                                                   const Object& execution) {
  PolicyDigests d;
  d.behavior = DZ_TRY(rsipolicy::PolicyFingerprint(rsipolicy::kBehaviorPolicyKind, behavior));
  d.budget = DZ_TRY(rsipolicy::PolicyFingerprint(rsipolicy::kBudgetPolicyKind, budget));
  d.execution = DZ_TRY(rsipolicy::PolicyFingerprint(rsipolicy::kExecutionPolicyKind, execution));
  d.content = DZ_TRY(rsipolicy::PolicyContentHash(behavior, budget, execution));
  return d;
}

// Uses the same kind as the execution part of ComputePolicyDigests, so the result can be compared
// with a stored execution_policy_hash as well as with the hash requested in guard claims.
errors::Result<std::string> ExecutionPolicyDigest(const Object& execution) {
  return rsipolicy::PolicyFingerprint(rsipolicy::kExecutionPolicyKind, execution);
}

// Builds the object whose hash seals a revision. Both the insert and the verification build it
// here, so the two cannot drift apart. A key added, renamed or given another form changes the
// hash, and revisions already stored would then fail their check.
canonical::Object PolicyAdmissionValue(const PolicyAdmission& a) {
  Object o;
  o.Set("kind", Value(kAdmissionKind));
  o.Set("workspace_id", Value(a.workspace_id));
  o.Set("session_id", Value(a.session_id));
  o.Set("root_goal_id", OptionalText(a.root_goal_id));
  o.Set("expected_session_version", Value(a.expected_session_version));
  o.Set("expected_stream_version", OptionalInteger(a.expected_stream_version));
  // The documents themselves are sealed along with their hashes, so the admission covers the
  // values and not just the digests derived from them.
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

namespace {

// Validates before hashing, so digests and texts exist just for documents that passed. The first
// failure ends the work and nothing partial is returned.
errors::Result<CheckedPolicy> CheckPolicy(const Object& behavior, const Object& budget,
                                          const Object& execution) {
  DZ_TRY(ValidatePolicyObjects(&behavior, &budget, &execution));
  CheckedPolicy checked;
  checked.digests = DZ_TRY(ComputePolicyDigests(behavior, budget, execution));
  checked.behavior_json = DZ_TRY(canonical::Encode(Value(behavior)));
  checked.budget_json = DZ_TRY(canonical::Encode(Value(budget)));
  checked.execution_json = DZ_TRY(canonical::Encode(Value(execution)));
  return checked;
}

// Writes one revision row from documents that are already checked. It does not validate them again
// and does not touch the session row; moving the session to the new revision is up to the caller.
errors::Status InsertCheckedPolicy(const Service& service, store::Tx& tx, int64_t revision,
                                   const Object& behavior, const Object& budget,
                                   const Object& execution, const CheckedPolicy& checked,
                                   const PolicyInsertion& in) {
  const PolicyDigests& digests = checked.digests;
  const core::RuntimeGuardClaims& claims = in.evidence.claims;
  PolicyAdmission admission;
  admission.workspace_id = in.session.workspace;
  admission.session_id = in.session.id;
  admission.root_goal_id = in.session.root_goal_id;
  // The admission takes the version from the session copy in the insertion. The same value goes
  // into the row below, where verification reads it back, so both must come from one source.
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
  // Computed from the same values that are bound below. If a column got a value other than the one
  // hashed here, the insert would still succeed and each later load would fail.
  const std::string admission_hash = DZ_TRY(SumOf(PolicyAdmissionValue(admission)));
  const std::string id = DZ_TRY(service.NewID());
  const store::Dialect d = tx.Dialect();
  // The values are positional, so their order has to match the columns that
  // InsertPolicyRevisionRow writes. Neighbours of the same type, such as the four digests, could
  // be swapped without a compile error.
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
      JSONArgument(d, checked.behavior_json),
      JSONArgument(d, checked.budget_json),
      JSONArgument(d, checked.execution_json),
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
      FormatRFC3339Micros(in.observed_at),
      FormatRFC3339Micros(in.created_at),
  };
  return InsertPolicyRevisionRow(tx, args);
}

}  // namespace

// The way in for documents not checked yet. EnsureInitialPolicy goes round it because its constant
// documents are checked once and then reused.
errors::Status InsertPolicy(const core::CallContext&, const Service& service, store::Tx& tx,
                            int64_t revision, const Object& behavior, const Object& budget,
                            const Object& execution, const PolicyInsertion& in) {
  const CheckedPolicy checked = DZ_TRY(CheckPolicy(behavior, budget, execution));
  return InsertCheckedPolicy(service, tx, revision, behavior, budget, execution, checked, in);
}

// Appends a revision backed by Session Host evidence. It writes the revision row alone: the
// session's version and current revision number are not changed here, and neither is the nonce
// spent, so the caller has to see to these in the same transaction.
errors::Status AppendPolicyRevision(const core::CallContext& ctx, const Service& service,
                                    store::Tx& tx, const Object& behavior, const Object& budget,
                                    const Object& execution,
                                    std::optional<int64_t> checked_stream_version,
                                    const SessionRow& row,
                                    const core::RuntimeGuardEvidence& evidence,
                                    std::string_view guard_digest, Instant now) {
  // The current revision is verified before it becomes a predecessor. Its content hash goes into
  // the new row and is compared again on each load of that row.
  const core::RSIPolicyReceipt current = DZ_TRY(LoadRSIPolicy(ctx, tx, row));
  PolicyInsertion insertion;
  insertion.session = row;
  insertion.previous_revision = current.revision;
  insertion.previous_content_hash = current.content_hash;
  insertion.evidence = evidence;
  insertion.runtime_guard_digest = std::string(guard_digest);
  insertion.runtime_guard_source = std::string(kGuardSourceSessionHost);
  // The two times differ on purpose: observed_at is when the evidence was issued, created_at when
  // the revision is written.
  insertion.observed_at = evidence.claims.issued_at;
  insertion.created_at = now;
  // A session without a root has no stream to expect a version of, so the value passed in is
  // dropped and the column stays empty.
  if (row.root_goal_id) insertion.expected_stream_version = checked_stream_version;
  return InsertPolicy(ctx, service, tx, row.policy_revision + 1, behavior, budget, execution,
                      insertion);
}

// Reads the revision the session row points to and returns it only after verification. A missing
// row is an integrity error, since each session is expected to have the revision it names.
errors::Result<core::RSIPolicyReceipt> LoadRSIPolicy(const core::CallContext&, store::Tx& tx,
                                                     const SessionRow& row) {
  std::optional<PolicyRevisionRow> stored =
      DZ_TRY(FindPolicyRevision(tx, row.workspace, row.id, row.policy_revision));
  if (!stored) return errors::Fail(IntegrityError(std::string(kNoImmutableRevision)));
  return VerifyPolicyRevision(tx, row, *stored, true);
}

namespace {

// Appends one value to a memo key so that distinct value sequences never share a key: every
// value carries its tag and, for texts, its length.
void KeyText(std::string& key, std::string_view text) {
  // The length in front makes the end of a text unambiguous. "ab" then "c" gives T2:abT1:c, while
  // "a" then "bc" gives T1:aT2:bc; joined without lengths, both would be "abc".
  key += 'T';
  key += std::to_string(text.size());
  key += ':';
  key += text;
}
// The closing semicolon separates the number from whatever follows, so that 1 and then 2 does not
// read like 12.
void KeyInt(std::string& key, int64_t n) {
  key += 'I';
  key += std::to_string(n);
  key += ';';
}
// An absent text becomes N and an empty one T0:, so the two have different keys.
void KeyOptionalText(std::string& key, const std::optional<std::string>& text) {
  if (!text) {
    key += 'N';
    return;
  }
  KeyText(key, *text);
}
void KeyOptionalInt(std::string& key, const std::optional<int64_t>& n) {
  if (!n) {
    key += 'N';
    return;
  }
  KeyInt(key, *n);
}
// All parts of the value are written, whichever kind it holds. This avoids a choice by kind and
// still keeps values of different kinds apart.
void KeySQL(std::string& key, const sql::Value& v) {
  KeyInt(key, static_cast<int64_t>(v.kind));
  KeyInt(key, v.int64);
  // The bits are taken rather than the number: 0.0 and -0.0 compare as equal but get different
  // keys, and nothing is lost through formatting.
  KeyInt(key, std::bit_cast<int64_t>(v.real));
  KeyText(key, v.bytes);
}

// Every value the verification of a stored revision reads, besides the predecessor's content
// hash (which lives in another row and is read afresh on every call).
std::string PolicyMemoKey(const SessionRow& row, const PolicyRevisionRow& s) {
  // If VerifyPolicyRevision comes to read another field of the row or the session, that field must
  // be added here. Otherwise a remembered receipt would be returned for values that were not
  // checked. The session's own root is left out because verification uses the root stored with the
  // revision.
  std::string key;
  // Just saves reallocations. A poor estimate costs time but does not change the key.
  key.reserve(1024 + s.behavior.bytes.size() + s.budget.bytes.size() + s.execution.bytes.size());
  KeyText(key, row.workspace);
  KeyText(key, row.id);
  KeyInt(key, row.policy_revision);
  KeyInt(key, s.receipt_schema_version);
  KeyInt(key, s.revision);
  KeyOptionalText(key, s.root_goal_id);
  KeyInt(key, s.expected_session_version);
  KeyOptionalInt(key, s.expected_stream_version);
  KeyText(key, s.mode);
  KeySQL(key, s.behavior);
  KeySQL(key, s.budget);
  KeySQL(key, s.execution);
  KeyText(key, s.behavior_policy_hash);
  KeyText(key, s.budget_policy_hash);
  KeyText(key, s.execution_policy_hash);
  KeyText(key, s.content_hash);
  KeyOptionalInt(key, s.previous_revision);
  KeyOptionalText(key, s.previous_content_hash);
  KeyText(key, s.runtime_guard_digest);
  KeyInt(key, s.runtime_generation);
  KeyText(key, s.runtime_lease_id);
  KeyText(key, s.runtime_policy_authority_digest);
  KeyText(key, s.admission_hash);
  KeyText(key, s.created_at);
  return key;
}

// Receipts of stored revisions that passed every check of their own row, keyed by those row
// values byte for byte. The checks read nothing else but the predecessor link, so a stored
// answer is exactly what a fresh check of the same values would give. Refusals are never kept.
// Bounded; past either bound the memo is cleared whole.
platform::sync::BoundedMemo<core::RSIPolicyReceipt>& StoredPolicyMemo() {
  // Limits are 256 entries and 4u << 20, which is 4,194,304 bytes, counted with the sizes given to
  // Remember. The memo is one for the whole process, shared by all sessions, which is why the
  // workspace and session id are part of the key.
  static platform::sync::BoundedMemo<core::RSIPolicyReceipt> memo(256, 4u << 20);
  return memo;
}

// The link from a later revision to its predecessor, read from the predecessor's row.
errors::Status CheckPolicyPredecessor(store::Tx& tx, const SessionRow& row,
                                      const PolicyRevisionRow& stored) {
  const int64_t revision = stored.revision;
  const std::optional<std::string>& previous_hash = stored.previous_content_hash;
  const std::optional<int64_t>& previous_revision = stored.previous_revision;
  // Revision 1 must name no predecessor at all, while a later one must name both number and hash.
  // Revision 3, for example, needs previous revision 2.
  if (revision != 1) {
    if (!previous_revision || !previous_hash || revision != *previous_revision + 1) {
      return errors::Fail(IntegrityError("RSI policy revision chain is broken"));
    }
    // Compares just with the hash stored in the predecessor's row; that row is not verified
    // itself. One call therefore checks one link and does not walk the whole chain.
    errors::Result<std::string> prev_content =
        PolicyContentHash(tx, row.workspace, row.id, *previous_revision);
    if (!prev_content || *prev_content != *previous_hash) {
      return errors::Fail(IntegrityError("RSI policy predecessor hash is missing or changed"));
    }
  } else if (previous_revision || previous_hash) {
    return errors::Fail(IntegrityError("initial RSI policy unexpectedly names a predecessor"));
  }
  return {};
}

}  // namespace

// Rebuilds the digests and the admission hash from the stored values and compares them with the
// stored hashes; the receipt is returned only if all agree. With remember set, an answer may come
// from the memo and a fresh one is added to it. Without it the memo is neither read nor filled.
errors::Result<core::RSIPolicyReceipt> VerifyPolicyRevision(store::Tx& tx, const SessionRow& row,
                                                            const PolicyRevisionRow& in,
                                                            bool remember) {
  std::string key;
  if (remember) {
    key = PolicyMemoKey(row, in);
    // A hit skips decoding and hashing but not the link to the predecessor, because that other row
    // may have changed since the receipt was remembered.
    if (std::optional<core::RSIPolicyReceipt> known = StoredPolicyMemo().Find(key)) {
      // Every check of the row itself passed for these values; only the predecessor's row is
      // read again, at the point a fresh check reads it.
      DZ_TRY(CheckPolicyPredecessor(tx, row, in));
      return std::move(*known);
    }
  }
  const PolicyRevisionRow* stored = &in;
  const int64_t schema = stored->receipt_schema_version, revision = stored->revision,
                expected_session = stored->expected_session_version,
                generation = stored->runtime_generation;
  const std::optional<std::string>& root = stored->root_goal_id;
  const std::optional<std::string>& previous_hash = stored->previous_content_hash;
  const std::optional<int64_t>& expected_stream = stored->expected_stream_version;
  const std::optional<int64_t>& previous_revision = stored->previous_revision;
  const std::string& mode = stored->mode;
  const std::string& behavior_hash = stored->behavior_policy_hash;
  const std::string& budget_hash = stored->budget_policy_hash;
  const std::string& execution_hash = stored->execution_policy_hash;
  const std::string& content_hash = stored->content_hash;
  const std::string& guard_digest = stored->runtime_guard_digest;
  const std::string& lease = stored->runtime_lease_id;
  const std::string& authority = stored->runtime_policy_authority_digest;
  const std::string& admission_hash = stored->admission_hash;
  const std::string& created = stored->created_at;
  const sql::Value& behavior_raw = stored->behavior;
  const sql::Value& budget_raw = stored->budget;
  const sql::Value& execution_raw = stored->execution;
  // Decoding errors and a bad creation time are reported before the schema and the hashes are
  // looked at, so their own message reaches the caller.
  Object behavior = DZ_TRY(DecodeCanonicalObject(behavior_raw));
  Object budget = DZ_TRY(DecodeCanonicalObject(budget_raw));
  Object execution = DZ_TRY(DecodeCanonicalObject(execution_raw));
  const Instant created_at = DZ_TRY(ParseTime(created));
  // The stored revision has to be the one the session row points to. A row fetched for another
  // revision is refused even if it is consistent in itself.
  if (schema != kStoredPolicySchemaVersion || revision != row.policy_revision) {
    return errors::Fail(IntegrityError("stored policy receipt schema or revision is unsupported"));
  }
  // The validator's own message is replaced: the values were accepted when they were stored, so a
  // failure now points to the stored data and not to the caller's input.
  if (!ValidatePolicyObjects(&behavior, &budget, &execution)) {
    return errors::Fail(IntegrityError("stored RSI policy value is invalid"));
  }
  // The mode has a column of its own beside the behavior document. It is not part of the hashed
  // admission as such, so a changed column is found just by this comparison.
  if (mode != TextOf(behavior, "mode")) {
    return errors::Fail(IntegrityError("stored policy mode does not match behavior"));
  }
  // From here on the computed digests are used. They equal the stored columns once the next check
  // has passed.
  const PolicyDigests digests = DZ_TRY(ComputePolicyDigests(behavior, budget, execution));
  if (digests.behavior != behavior_hash || digests.budget != budget_hash ||
      digests.execution != execution_hash || digests.content != content_hash) {
    return errors::Fail(
        IntegrityError("stored RSI policy hash does not match its immutable value"));
  }
  DZ_TRY(CheckPolicyPredecessor(tx, row, in));
  PolicyAdmission admission;
  admission.workspace_id = row.workspace;
  admission.session_id = row.id;
  // The root comes from the stored revision, not from the session row, since the hash was made
  // with the root that applied at that time.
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
  // This last comparison covers the fields the policy digests leave out, such as the lease, the
  // generation, the guard digest and the expected versions.
  const std::string recomputed = DZ_TRY(SumOf(PolicyAdmissionValue(admission)));
  if (recomputed != admission_hash) {
    return errors::Fail(IntegrityError("stored policy admission hash does not match"));
  }
  core::RSIPolicyReceipt receipt;
  receipt.schema_version = schema;
  receipt.revision = revision;
  receipt.mode = mode;
  // The documents can be moved because the admission took copies and the hash is already done. The
  // raw column values, needed for the size below, are untouched.
  receipt.behavior = std::move(behavior);
  receipt.budget = std::move(budget);
  receipt.execution = std::move(execution);
  receipt.behavior_policy_hash = digests.behavior;
  receipt.budget_policy_hash = digests.budget;
  receipt.execution_policy_hash = digests.execution;
  receipt.content_hash = digests.content;
  receipt.created_at = created_at;
  if (remember) {
    // An estimate of the memory used: the receipt's fixed size plus twice the length of the three
    // stored texts. With texts of 300, 200 and 100 bytes the variable part is 1,200 bytes.
    const size_t receipt_bytes =
        sizeof(receipt) +
        2 * (behavior_raw.bytes.size() + budget_raw.bytes.size() + execution_raw.bytes.size());
    // Reached only after every check has passed, which keeps refusals out of the memo. The key was
    // built at the top from the same unchanged row.
    StoredPolicyMemo().Remember(key, receipt, receipt_bytes);
  }
  return receipt;
}

// Returns the admission hash as stored for the session's current revision, without recomputing it.
// Use LoadRSIPolicy where the revision has to be verified. A failed read is reported as a missing
// revision.
errors::Result<std::string> SessionPolicyAdmissionHash(const core::CallContext&, store::Tx& tx,
                                                       const SessionRow& row) {
  errors::Result<std::string> hash =
      PolicyAdmissionHash(tx, row.workspace, row.id, row.policy_revision);
  if (!hash) return errors::Fail(IntegrityError(std::string(kNoImmutableRevision)));
  return std::move(*hash);
}

errors::Result<canonical::Value> RSIPolicyValue(const core::RSIPolicyReceipt& receipt) {
  return domain::Canonical(receipt);
}

// Reads a receipt back from its canonical form. Apart from the outer object and the creation time
// it is lenient: missing or mistyped integers become 0 and missing documents become empty. It
// compares no hashes, so a decoded receipt has not been verified.
errors::Result<core::RSIPolicyReceipt> DecodeRSIPolicyValue(const Value& value) {
  if (value.IsAbsent() || !value.IsObject()) {
    return errors::Fail(IntegrityError("stored RSI policy receipt is invalid"));
  }
  const canonical::ObjectView o = value.AsObject();
  auto integer = [&](std::string_view key) -> int64_t {
    const Value* v = o.Find(key);
    return v == nullptr ? 0 : CanonicalInt(*v).value_or(0);
  };
  auto object = [&](std::string_view key) -> std::optional<Object> {
    const Value* v = o.Find(key);
    if (v == nullptr || !v->IsObject()) return std::nullopt;
    return Object(v->AsObject());
  };
  core::RSIPolicyReceipt r;
  r.schema_version = integer("schema_version");
  r.revision = integer("revision");
  r.mode = TextOf(o, "mode");
  r.behavior = object("behavior").value_or(Object());
  r.budget = object("budget").value_or(Object());
  // Unlike behavior and budget, execution stays absent when it is missing, so a caller can tell
  // "no execution policy" from an empty one.
  r.execution = object("execution");
  r.behavior_policy_hash = TextOf(o, "behavior_policy_hash");
  r.budget_policy_hash = TextOf(o, "budget_policy_hash");
  // Set only if the key holds a string; otherwise the field keeps its initial state.
  if (const Value* v = o.Find("execution_policy_hash"); v != nullptr && v->IsString()) {
    r.execution_policy_hash = v->AsString();
  }
  r.content_hash = TextOf(o, "content_hash");
  const Value* created = o.Find("created_at");
  // A missing key is passed on as a default value, so CanonicalTime decides about it and its error
  // is returned to the caller.
  r.created_at = DZ_TRY(CanonicalTime(created == nullptr ? Value() : *created));
  return r;
}

// Turns a stored JSON column into an object. Text that does not decode and JSON of another type,
// such as an array, are both integrity errors, because the column is expected to hold a document
// written by this service.
errors::Result<canonical::Object> DecodeCanonicalObject(const sql::Value& value) {
  const std::string json = DZ_TRY(RawJSON(value));
  errors::Result<Value> decoded = canonical::Decode(json);
  if (!decoded) return errors::Fail(IntegrityError("persisted JSON is invalid"));
  if (!decoded->IsObject()) return errors::Fail(IntegrityError("persisted JSON is not an object"));
  // Builds an object of its own from the view, since the decoded value goes away when the function
  // returns.
  return canonical::Object(decoded->AsObject());
}

}  // namespace darovidiz::service
