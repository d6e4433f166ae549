/*
 * Describes how session and runtime guard receipts are written as canonical JSON. Most types do
 * this through a table that ties each member to its JSON key, and nested receipts are written
 * through their own descriptions. Two cases differ: the session context builds its value by hand
 * in order to add a key to an existing object, and the policy receipt leaves out absent execution
 * keys. The guard digest is built on top of this, from the canonical value of the evidence.
 */
#include "core/session.h"

#include <utility>

#include "internal/canonical/canonical.h"

namespace darovidiz::core {

using domain::Written;

namespace {

// The policy receipt's execution keys are left out when absent rather than written as null.
errors::Status WriteObjectIfPresent(canonical::Object& out, std::string_view key,
                                    const std::optional<canonical::Object>& value) {
  // Leaving the key unset and still returning success is what omits it. An object that is present
  // but empty is written as {}, so it remains distinct from an absent one.
  if (value) out.Set(std::string(key), canonical::Value(*value));
  return {};
}

errors::Status WriteTextIfPresent(canonical::Object& out, std::string_view key,
                                  const std::optional<std::string>& value) {
  // The test is for presence, not for content: an empty string is still written.
  if (value) out.Set(std::string(key), canonical::Value(*value));
  return {};
}

}  // namespace

// The keys are part of the data that guard evidence is digested over, through its claims field.
// Renaming, adding or dropping one here changes the digest for otherwise equal claims.
const domain::Fields<RuntimeGuardClaims>& RuntimeGuardClaims::Table() {
  using C = RuntimeGuardClaims;
  // Built on the first call and kept for the life of the program, so returning a reference is
  // valid. C++ makes this first initialisation safe when several threads call at once. The other
  // tables below work the same way.
  static const domain::Fields<C> table{
      Written<&C::schema_version>("schema_version"),
      Written<&C::workspace_id>("workspace_id"),
      Written<&C::session_id>("session_id"),
      Written<&C::actor_id>("actor_id"),
      Written<&C::root_goal_id>("root_goal_id"),
      Written<&C::expected_session_version>("expected_session_version"),
      Written<&C::expected_stream_version>("expected_stream_version"),
      Written<&C::expected_rsi_policy_revision>("expected_rsi_policy_revision"),
      Written<&C::expected_rsi_policy_content_hash>("expected_rsi_policy_content_hash"),
      Written<&C::expected_rsi_policy_admission_hash>("expected_rsi_policy_admission_hash"),
      Written<&C::requested_execution_policy_hash>("requested_execution_policy_hash"),
      Written<&C::owner_consent_receipt_id>("owner_consent_receipt_id"),
      Written<&C::rollout_revision>("rollout_revision"),
      Written<&C::rollout_policy_digest>("rollout_policy_digest"),
      Written<&C::risk_notice_revision>("risk_notice_revision"),
      Written<&C::runtime_generation>("runtime_generation"),
      Written<&C::runtime_lease_id>("runtime_lease_id"),
      Written<&C::runtime_policy_authority_digest>("runtime_policy_authority_digest"),
      Written<&C::nonce>("nonce"),
      Written<&C::issued_at>("issued_at"),
      Written<&C::expires_at>("expires_at"),
  };
  return table;
}

// The claims are nested under one key, which keeps them apart from the signature beside them.
const domain::Fields<RuntimeGuardEvidence>& RuntimeGuardEvidence::Table() {
  using E = RuntimeGuardEvidence;
  static const domain::Fields<E> table{
      Written<&E::schema_version>("schema_version"),
      Written<&E::claims>("claims"),
      Written<&E::signature>("signature"),
  };
  return table;
}

// The digest covers the complete evidence: schema version, claims and signature. The same claims
// under a different signature therefore give a different input to the digest.
errors::Result<std::string> RuntimeGuardDigest(const RuntimeGuardEvidence& evidence) {
  canonical::Value value = DZ_TRY(domain::Canonical(evidence));
  return canonical::Sum(value);
}

// Writes the session's own fields and the policy revision side by side in one object, not the
// session under a key of its own. A reader that knows the plain session finds its fields at the
// usual level.
errors::Result<canonical::Value> SessionReceiptContext::ToCanonical(
    const SessionReceiptContext& c) {
  errors::Result<canonical::Value> session = domain::Canonical(c.session);
  // The session's error is passed on unchanged, and the value must not be read before this check.
  if (!session) return session;
  // The fields are copied into a new object so that the extra key can be added to it.
  canonical::Object out(session->AsObject());
  out.Set("rsi_policy_revision", canonical::Value(c.rsi_policy_revision));
  return canonical::Value(std::move(out));
}

// The execution part and its hash are each tested for presence separately. With both absent, the
// receipt has nine keys and not eleven; nothing here makes them appear together, so whoever fills
// the receipt has to keep them in step.
const domain::Fields<RSIPolicyReceipt>& RSIPolicyReceipt::Table() {
  using P = RSIPolicyReceipt;
  static const domain::Fields<P> table{
      Written<&P::schema_version>("schema_version"),
      Written<&P::revision>("revision"),
      Written<&P::mode>("mode"),
      Written<&P::behavior>("behavior"),
      Written<&P::budget>("budget"),
      Written<&P::execution>("execution", &WriteObjectIfPresent),
      Written<&P::behavior_policy_hash>("behavior_policy_hash"),
      Written<&P::budget_policy_hash>("budget_policy_hash"),
      Written<&P::execution_policy_hash>("execution_policy_hash", &WriteTextIfPresent),
      Written<&P::content_hash>("content_hash"),
      Written<&P::created_at>("created_at"),
  };
  return table;
}

// rsi_policy and root are written as nested values, and root_goal_id stands beside root as a key
// of its own. This table does not compare the two.
const domain::Fields<SessionReceipt>& SessionReceipt::Table() {
  using S = SessionReceipt;
  static const domain::Fields<S> table{
      Written<&S::schema_version>("schema_version"),
      Written<&S::session>("session"),
      Written<&S::workspace>("workspace"),
      Written<&S::actor>("actor"),
      Written<&S::status>("status"),
      Written<&S::version>("version"),
      Written<&S::rsi_policy>("rsi_policy"),
      Written<&S::root_goal_id>("root_goal_id"),
      Written<&S::root>("root"),
      Written<&S::started_at>("started_at"),
      Written<&S::updated_at>("updated_at"),
  };
  return table;
}

// Parent and child each get the same three policy keys, told apart by prefix: revision, content
// hash and admission hash. When adding a policy key for one side, check whether the other needs it
// as well.
const domain::Fields<SessionChildRelationReceipt>& SessionChildRelationReceipt::Table() {
  using R = SessionChildRelationReceipt;
  static const domain::Fields<R> table{
      Written<&R::schema_version>("schema_version"),
      Written<&R::parent_session_id>("parent_session_id"),
      Written<&R::child_session_id>("child_session_id"),
      Written<&R::workspace_id>("workspace_id"),
      Written<&R::root_goal_id>("root_goal_id"),
      Written<&R::parent_policy_revision>("parent_policy_revision"),
      Written<&R::parent_policy_content_hash>("parent_policy_content_hash"),
      Written<&R::parent_policy_admission_hash>("parent_policy_admission_hash"),
      Written<&R::child_policy_revision>("child_policy_revision"),
      Written<&R::child_policy_content_hash>("child_policy_content_hash"),
      Written<&R::child_policy_admission_hash>("child_policy_admission_hash"),
      Written<&R::runtime_generation>("runtime_generation"),
      Written<&R::runtime_lease_id>("runtime_lease_id"),
      Written<&R::runtime_policy_authority_digest>("runtime_policy_authority_digest"),
      Written<&R::admission_guard_digest>("admission_guard_digest"),
      Written<&R::admitted_at>("admitted_at"),
  };
  return table;
}

// Puts the relation and the child under separate keys, so the fields they share by name, such as
// schema_version, do not collide.
const domain::Fields<SessionChildAdmissionReceipt>& SessionChildAdmissionReceipt::Table() {
  using A = SessionChildAdmissionReceipt;
  static const domain::Fields<A> table{
      Written<&A::schema_version>("schema_version"),
      Written<&A::relation>("relation"),
      Written<&A::child>("child"),
  };
  return table;
}

}  // namespace darovidiz::core
