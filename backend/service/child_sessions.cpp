// Explicit child sessions: a parent admits a child that runs under its root goal with a copy of
// its current policy, proved by runtime-guard evidence in one command; the parent lists the
// children admitted under it, each relation re-checked against the stored sessions and policy
// revisions before it is returned.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/contract.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "platform/text/ascii.h"
#include "service/child_rows.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/meta.h"
#include "service/runner.h"
#include "service/session.h"
#include "service/session_rows.h"
#include "service/session_values.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

using namespace session_values;  // NOLINT

namespace {

// 64 hexadecimal characters of either letter case.
using platform::text::IsHexDigest;

// Builds the request value that goes to RunCommand with the operation name. The guard is
// represented by its digest, and the child id is the one the caller gave, not one generated later.
// A retry that again leaves the id out therefore builds an equal request, although the first run
// chose an id for it.
Value AdmissionRequest(const core::AdmitExplicitChildCommand& c, std::string_view guard_digest) {
  Object o;
  o.Set("parent_session_id", Value(c.parent_session_id));
  o.Set("child_session_id", OptionalText(c.child_session_id));
  o.Set("expected_parent_session_version", Value(c.expected_parent_session_version));
  o.Set("expected_stream_version", OptionalInteger(c.expected_stream_version));
  o.Set("runtime_guard_digest", Value(guard_digest));
  o.Set("multiagent_policy_revision", Value(c.multi_agent_policy_revision));
  o.Set("multiagent_policy_content_hash", Value(c.multi_agent_policy_content_hash));
  return Value(std::move(o));
}

// Produces the text that is returned with the first answer and that DecodeChildReceipt reads back
// on a replay, so the member names written here and the keys read there have to agree.
errors::Result<std::string> EncodeChildReceipt(const core::SessionChildAdmissionReceipt& r) {
  const Value value = DZ_TRY(domain::Canonical(r));
  return EncodeCanonical(value);
}

// Integers that are not canonical integers read as 0, texts that are not texts as empty.
int64_t LenientInt(canonical::ObjectView o, std::string_view key) {
  const Value* v = o.Find(key);
  // An absent key gives 0 as well, so a caller can't tell a stored 0 from a missing or unreadable
  // number.
  return v == nullptr ? 0 : CanonicalInt(*v).value_or(0);
}

// Strict only about being an object and about admitted_at; the other members fall back to 0 or
// empty text. Ids damaged this way don't pass as good ones merely by decoding:
// ValidateChildRelation looks them up afterwards.
errors::Result<core::SessionChildRelationReceipt> DecodeChildRelation(const Value* value) {
  if (value == nullptr || !value->IsObject()) {
    return errors::Fail(IntegrityError("stored child relation is invalid"));
  }
  const canonical::ObjectView o = value->AsObject();
  const Value* admitted = o.Find("admitted_at");
  // Both tests have to come before AsString below. A text that is present but is not a time gets
  // past here and fails in ParseTime with that function's own fault.
  if (admitted == nullptr || !admitted->IsString()) {
    return errors::Fail(IntegrityError("stored timestamp is invalid"));
  }
  core::SessionChildRelationReceipt r;
  r.admitted_at = DZ_TRY(ParseTime(admitted->AsString()));
  r.schema_version = LenientInt(o, "schema_version");
  r.parent_session_id = TextOf(o, "parent_session_id");
  r.child_session_id = TextOf(o, "child_session_id");
  r.workspace_id = TextOf(o, "workspace_id");
  r.root_goal_id = TextOf(o, "root_goal_id");
  r.parent_policy_revision = LenientInt(o, "parent_policy_revision");
  r.parent_policy_content_hash = TextOf(o, "parent_policy_content_hash");
  r.parent_policy_admission_hash = TextOf(o, "parent_policy_admission_hash");
  r.child_policy_revision = LenientInt(o, "child_policy_revision");
  r.child_policy_content_hash = TextOf(o, "child_policy_content_hash");
  r.child_policy_admission_hash = TextOf(o, "child_policy_admission_hash");
  r.runtime_generation = LenientInt(o, "runtime_generation");
  r.runtime_lease_id = TextOf(o, "runtime_lease_id");
  r.runtime_policy_authority_digest = TextOf(o, "runtime_policy_authority_digest");
  r.admission_guard_digest = TextOf(o, "admission_guard_digest");
  return r;
}

// Decodes the child before the relation, so when both are damaged the fault of the child is the
// one reported.
errors::Result<core::SessionChildAdmissionReceipt> DecodeChildReceipt(std::string_view json) {
  const Value decoded = DZ_TRY(canonical::Decode(json));
  if (!decoded.IsObject()) {
    return errors::Fail(IntegrityError("stored child admission receipt is invalid"));
  }
  const canonical::ObjectView o = decoded.AsObject();
  core::SessionChildAdmissionReceipt r;
  const Value* child = o.Find("child");
  // DecodeSessionReceipt takes text, so the member is encoded again for it. A missing child is
  // passed on as a default Value, which leaves the verdict to that decoder.
  const std::string child_json = DZ_TRY(canonical::Encode(child == nullptr ? Value() : *child));
  r.child = DZ_TRY(DecodeSessionReceipt(child_json));
  r.relation = DZ_TRY(DecodeChildRelation(o.Find("relation")));
  r.schema_version = LenientInt(o, "schema_version");
  return r;
}

// The stored relation still stands: same workspace, and its row is there.
errors::Status ValidateChildRelation(store::Tx& tx, const core::CommandMeta& meta,
                                     const core::SessionChildRelationReceipt& r) {
  // A foreign workspace is answered as a child that was not found, not as an integrity fault. A
  // stored relation naming ws-2, replayed from ws-1, gives a 404 for the child id.
  if (r.workspace_id != meta.workspace.workspace_id) {
    return errors::Fail(core::AsError(NotFound("child session", r.child_session_id)));
  }
  // Looks only for a row with these four ids. Hashes, lease and guard digest are not compared on a
  // replay; ListedRelationCheck does that for listings.
  if (!DZ_TRY(ChildAdmissionExists(tx, r.workspace_id, r.parent_session_id, r.child_session_id,
                                   r.root_goal_id))) {
    return errors::Fail(IntegrityError("RSI child relation is missing"));
  }
  return {};
}

// Re-checks one listed relation against the stored revisions of both sides and the child's row;
// every mismatch is the one integrity fault of the relation.
class ListedRelationCheck {
 public:
  // Keeps references and copies nothing, so every argument has to outlive the check. The listing
  // meets this by building the check and calling Run in one expression for each row.
  ListedRelationCheck(const core::CallContext& ctx, store::Tx& tx, const core::CommandMeta& meta,
                      const SessionRow& parent, const core::SessionChildRelationReceipt& r)
      : ctx_(ctx), tx_(tx), meta_(meta), parent_(parent), r_(r) {}

  // Goes from tests on the fields alone to those that read the database: first shape and digests,
  // then the parent side, then the child side. Later steps rely on earlier ones, for example on
  // the child id not being empty and on the parent having a root.
  errors::Status Run() {
    // The order inside the condition matters: parent_.root_goal_id is tested for presence before
    // it is dereferenced. A child equal to its parent and a time left at its default are refused
    // here too.
    const bool shape = r_.schema_version == core::kSessionChildRelationSchemaVersion &&
                       r_.parent_session_id == parent_.id && r_.workspace_id == parent_.workspace &&
                       parent_.root_goal_id && r_.root_goal_id == *parent_.root_goal_id &&
                       !r_.child_session_id.empty() && r_.child_session_id != parent_.id &&
                       r_.parent_policy_revision >= 1 && r_.child_policy_revision >= 1 &&
                       r_.runtime_generation >= 0 && !r_.runtime_lease_id.empty() &&
                       r_.admitted_at != Instant{};
    if (!shape) return Mismatch();
    for (const std::string* digest :
         {&r_.parent_policy_content_hash, &r_.parent_policy_admission_hash,
          &r_.child_policy_content_hash, &r_.child_policy_admission_hash,
          &r_.runtime_policy_authority_digest, &r_.admission_guard_digest}) {
      // A digest such as "zz" stops here, before anything is loaded for it.
      if (!IsHexDigest(*digest)) return Mismatch();
    }
    // The parent at the revision the relation recorded, which may be older than its current one.
    SessionRow recorded = parent_;
    // Only the revision pointer of the copy changes, and the loaders take the revision from the
    // row they get. If the relation recorded parent revision 1 and the parent is now at 3,
    // revision 1 is the one compared, so later parent policies don't invalidate older children.
    recorded.policy_revision = r_.parent_policy_revision;
    if (!SideMatches(recorded, r_.parent_policy_content_hash, r_.parent_policy_admission_hash)) {
      return Mismatch();
    }
    // For the parent only the root is compared. The relation's generation, lease and guard digest
    // are those stored with the child's first revision, so they say nothing about the parent's.
    DZ_TRY(Binding(recorded, false));

    errors::Result<SessionRow> loaded =
        LoadSession(ctx_, tx_, r_.workspace_id, r_.child_session_id);
    if (!loaded) {
      // A child that is gone is a mismatch of the relation; any other load error is passed on
      // unchanged, so a failed read is not reported as a damaged relation.
      if (errors::Is(loaded.error(), store::kErrNotFound)) return Mismatch();
      return errors::Fail(loaded.error());
    }
    const SessionRow& child = *loaded;
    // Unlike the parent, the child is held to its current revision: once its row points to
    // revision 2 while the relation says 1, the listing fails. The child must also belong to the
    // calling actor.
    if (child.parent_session_id != parent_.id || child.root_goal_id != r_.root_goal_id ||
        child.actor_id != meta_.actor.actor_id ||
        child.policy_revision != r_.child_policy_revision || !SessionContextOf(child)) {
      return Mismatch();
    }
    errors::Result<core::SessionCapability> capability = SessionCapabilityOf(ctx_, tx_, child);
    if (!capability || *capability != core::kSessionCapabilityRSIChildTask) return Mismatch();
    if (!SideMatches(child, r_.child_policy_content_hash, r_.child_policy_admission_hash)) {
      return Mismatch();
    }
    return Binding(child, true);
  }

 private:
  // The first wording is used only when the relation has no child id to speak of, which the shape
  // test in Run catches; all later mismatches use the second.
  errors::Status Mismatch() const {
    return errors::Fail(IntegrityError(r_.child_session_id.empty()
                                           ? "persisted RSI child admission relation is invalid"
                                           : "RSI child admission relation does not match its "
                                             "child session"));
  }

  // The row's current revision loads whole with these hashes.
  bool SideMatches(const SessionRow& row, std::string_view content, std::string_view admission) {
    // Uses the revision named by row.policy_revision, so the caller chooses the revision through
    // the row. A policy or hash that can't be loaded counts as no match.
    errors::Result<core::RSIPolicyReceipt> policy = LoadRSIPolicy(ctx_, tx_, row);
    if (!policy || policy->content_hash != content) return false;
    errors::Result<std::string> hash = SessionPolicyAdmissionHash(ctx_, tx_, row);
    return hash && *hash == admission;
  }

  // The revision is bound to the relation's root and, for the child, to the admission's guard.
  errors::Status Binding(const SessionRow& row, bool child) const {
    errors::Result<PolicyRuntimeBindingRow> b =
        PolicyRuntimeBinding(tx_, row.workspace, row.id, row.policy_revision);
    // root_goal_id is optional, and an empty optional never equals a string, so a revision bound
    // to no root is a mismatch just like one bound to another root.
    if (!b || b->root_goal_id != r_.root_goal_id) return Mismatch();
    if (child && (b->runtime_generation != r_.runtime_generation ||
                  b->runtime_lease_id != r_.runtime_lease_id ||
                  b->runtime_policy_authority_digest != r_.runtime_policy_authority_digest ||
                  b->runtime_guard_digest != r_.admission_guard_digest)) {
      return Mismatch();
    }
    return {};
  }

  const core::CallContext& ctx_;
  store::Tx& tx_;
  const core::CommandMeta& meta_;
  const SessionRow& parent_;
  const core::SessionChildRelationReceipt& r_;
};

}  // namespace

// Checks what needs no transaction, computes the guard digest, and then lets RunCommand choose
// between execute for a new command and replay for a recorded one. Both callbacks capture the
// command, the meta and the digest by reference, so they may run only while this call is active.
errors::Result<core::Outcome<core::SessionChildAdmissionReceipt>> Service::AdmitExplicitChild(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::AdmitExplicitChildCommand& cmd) {
  // Runs ahead of RunCommand and so applies to retries as well. Upper-case digits pass this test;
  // whether the hash is the one the guard was issued for is decided later by the verifier.
  if (cmd.multi_agent_policy_revision <= 0 || !IsHexDigest(cmd.multi_agent_policy_content_hash)) {
    return errors::Fail(ValidationError("multi-agent policy receipt is invalid"));
  }
  if (guard() == nullptr) {
    return errors::Fail(
        PreconditionError("RSI child admission is unavailable because no trusted Session Host "
                          "authority is configured."));
  }
  const Value projected = DZ_TRY(ProjectRuntimeGuard(cmd.runtime_guard));
  // This one digest goes into the request, the guard's use, the child's first revision and the
  // relation. ListedRelationCheck later compares the last two, so they have to come from the same
  // value.
  const std::string guard_digest = DZ_TRY(canonical::Sum(projected));
  using Answer = CommandValue<core::SessionChildAdmissionReceipt>;

  CommandExecute<core::SessionChildAdmissionReceipt> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<Answer> {
    // Read once, so that the session, the guard's use, the policy revision and the relation all
    // carry the same instant.
    const Instant now = DZ_TRY(Now());
    // Comes before every other check on the parent, so a caller who can't reach that session
    // learns that it was not found and nothing about its version or policy.
    const SessionRow parent = DZ_TRY(OwnedContinuitySession(c, tx, cmd.parent_session_id, meta));
    if (parent.version != cmd.expected_parent_session_version) {
      return errors::Fail(
          core::AsError(SessionVersionFault(cmd.expected_parent_session_version, parent.version)));
    }
    // Must precede the dereference below, which the rest of the callback depends on.
    if (!parent.root_goal_id) {
      return errors::Fail(
          PreconditionError("RSI child admission requires a parent session bound to a root goal."));
    }
    const std::string& root = *parent.root_goal_id;
    const int64_t stream =
        DZ_TRY(ValidateSessionStream(c, tx, cmd.expected_stream_version, meta, parent));
    const core::RSIPolicyReceipt policy = DZ_TRY(LoadRSIPolicy(c, tx, parent));
    // Three outcomes are kept apart: a failure means the revision could not be read, an empty
    // optional means it is bound to no root, and a value is the root it is bound to. The first
    // gets its own message, the other two share the next one unless the value equals the session's
    // root.
    errors::Result<std::optional<std::string>> bound =
        PolicyRoot(tx, parent.workspace, parent.id, parent.policy_revision);
    if (!bound) {
      return errors::Fail(
          IntegrityError("parent session RSI policy pointer has no immutable revision"));
    }
    if (!*bound || **bound != root) {
      return errors::Fail(
          IntegrityError("parent RSI policy is not bound to the parent session root"));
    }
    // Any mode other than "base" is refused, so a child can only ever receive a copy of a base
    // policy.
    if (policy.mode != "base") return errors::Fail(RetiredError());
    DZ_TRY(ValidateRuntimeGuard(cmd.expected_parent_session_version, cmd.expected_stream_version,
                                now, cmd.runtime_guard, meta, parent));
    const std::string parent_admission = DZ_TRY(SessionPolicyAdmissionHash(c, tx, parent));
    const core::RuntimeGuardClaims& claims = cmd.runtime_guard.claims;
    // Ties the evidence to the policy just loaded in this transaction: if the parent's policy
    // changed after the guard was issued, the hashes differ and the admission stops. A claim that
    // is absent compares unequal and is refused in the same way.
    if (claims.expected_rsi_policy_revision != policy.revision ||
        claims.expected_rsi_policy_content_hash != policy.content_hash ||
        claims.expected_rsi_policy_admission_hash != parent_admission) {
      return errors::Fail(
          PreconditionError("Session Host evidence does not bind the current parent RSI policy."));
    }
    // Asked for separately from guard(): a verifier that can check policies need not be able to
    // admit explicit children, and then this pointer is null although guard() is not.
    const core::ExplicitChildGuardVerifier* verifier = explicit_child_guard();
    if (verifier == nullptr) {
      return errors::Fail(PreconditionError("explicit child admission verifier is unavailable"));
    }
    // The multi-agent revision and hash are checked against the evidence only here. The verifier's
    // text is kept, but its error is turned into a precondition fault.
    if (errors::Status ok = verifier->VerifyExplicitChildAdmission(
            c, meta, cmd.runtime_guard, policy, cmd.multi_agent_policy_revision,
            cmd.multi_agent_policy_content_hash);
        !ok) {
      return errors::Fail(PreconditionError(ok.error().Message()));
    }
    // Comes after the checks of the evidence and before the first write for the child. If a later
    // step fails, the guard's use is undone with the rest of the transaction, so the same guard
    // can still admit a child under a corrected command.
    DZ_TRY(ConsumeGuard(c, *this, tx, meta.workspace.workspace_id, parent.id, claims, guard_digest,
                        now));
    // A copy of the caller's meta in which only the session differs. InsertSession and
    // BuildSessionReceipt work on the child through it, while meta keeps naming the caller's own
    // session.
    core::CommandMeta child_meta = meta;
    if (cmd.child_session_id) {
      child_meta.session_id = *cmd.child_session_id;
    } else {
      child_meta.session_id = DZ_TRY(NewID());
    }
    // Must come before InsertSession, so that naming the parent gets this message and not the one
    // for an id already in use.
    if (child_meta.session_id == parent.id) {
      return errors::Fail(ValidationError("child_session_id must differ from the parent session"));
    }
    // Passes the parent's root and id, which are the links the listing checks on the child. The
    // row is then read back, because the policy insertion needs it as stored.
    DZ_TRY(InsertSession(c, tx, root, parent.id, child_meta, now));
    const SessionRow child =
        DZ_TRY(LoadSession(c, tx, meta.workspace.workspace_id, child_meta.session_id));

    // The child's first revision: the parent's current objects, admitted by this guard.
    DZ_TRY(DeleteFirstPolicyRevision(tx, child.workspace, child.id));
    // Describes the revision 1 that InsertPolicy writes below; the delete above has to run first
    // so that no earlier revision 1 is in its way.
    PolicyInsertion insertion;
    insertion.session = child;
    insertion.evidence.schema_version = cmd.runtime_guard.schema_version;
    insertion.evidence.claims = claims;
    insertion.runtime_guard_digest = guard_digest;
    insertion.runtime_guard_source = std::string(kGuardSourceChildAdmission);
    // Two different times are recorded: when the authority issued the evidence, and when this
    // command used it.
    insertion.observed_at = claims.issued_at;
    insertion.created_at = now;
    insertion.expected_stream_version = stream;
    const Object execution = DZ_TRY(NormalizeExecution(policy.behavior, policy.execution));
    // The child starts at revision 1 whatever the parent's number is. A parent at revision 4 gives
    // a child at revision 1 with the same behavior and budget.
    DZ_TRY(InsertPolicy(c, *this, tx, 1, policy.behavior, policy.budget, execution, insertion));

    core::SessionChildAdmissionReceipt receipt;
    core::SessionChildRelationReceipt& r = receipt.relation;
    const std::string relation_id = DZ_TRY(NewID());
    // Read back after the insertion, so the relation records what the database holds for the child
    // and not what was copied from the parent.
    const core::RSIPolicyReceipt child_policy = DZ_TRY(LoadRSIPolicy(c, tx, child));
    r.parent_session_id = parent.id;
    r.child_session_id = child.id;
    r.workspace_id = meta.workspace.workspace_id;
    r.root_goal_id = root;
    r.parent_policy_revision = policy.revision;
    r.parent_policy_content_hash = policy.content_hash;
    r.parent_policy_admission_hash = parent_admission;
    r.child_policy_revision = child_policy.revision;
    r.child_policy_content_hash = child_policy.content_hash;
    // Computed by the same function that SideMatches calls, so a later listing compares like with
    // like.
    r.child_policy_admission_hash = DZ_TRY(SessionPolicyAdmissionHash(c, tx, child));
    r.runtime_generation = claims.runtime_generation;
    r.runtime_lease_id = claims.runtime_lease_id;
    r.runtime_policy_authority_digest = claims.runtime_policy_authority_digest;
    r.admission_guard_digest = guard_digest;
    r.admitted_at = now;
    DZ_TRY(InsertChildAdmissionRow(tx, relation_id, r));
    receipt.child = DZ_TRY(BuildSessionReceipt(c, tx, child.id, child_meta));
    // Encoded in its own statement because the receipt is moved from in the next one.
    std::string json = DZ_TRY(EncodeChildReceipt(receipt));
    // The stream version is that of the parent's root, as validated above.
    return Answer{std::move(receipt), std::move(json), core::kStatusCreated, stream};
  };
  CommandReplay<core::SessionChildAdmissionReceipt> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<Answer> {
    // Ownership is checked again on each replay, before the stored response is decoded, so holding
    // the idempotency key is not enough to get the receipt.
    DZ_TRY(OwnedContinuitySession(c, tx, cmd.parent_session_id, meta));
    core::SessionChildAdmissionReceipt stored = DZ_TRY(DecodeChildReceipt(record.response));
    DZ_TRY(ValidateChildRelation(tx, meta, stored.relation));
    // Taken before stored is moved into the answer. A child receipt without a root gives 0.
    const int64_t stream = stored.child.root ? stored.child.root->stream_version : 0;
    // Hands back the recorded text itself and does not encode again, so a retry gets the same
    // bytes as the first call, generated child id included.
    return Answer{std::move(stored), record.response, core::kStatusCreated, stream};
  };
  return RunCommand<core::SessionChildAdmissionReceipt>(ctx, *this, core::kOpAdmitExplicitChild,
                                                        AdmissionRequest(cmd, guard_digest), replay,
                                                        execute, meta);
}

// Validates the arguments, then reads and checks everything in a single read transaction, so that
// the parent, its policy and the relations are judged against one another. The result is either a
// fully checked list or an error.
errors::Result<std::vector<core::SessionChildRelationReceipt>> Service::ListRSIChildSessions(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::RSIChildSessionQuery& query) {
  DZ_TRY(RequireSessionMeta(meta));
  if (query.parent_session_id.empty()) {
    return errors::Fail(ValidationError("parent_session_id is required"));
  }
  if (query.parent_session_id != meta.session_id) {
    return errors::Fail(
        ValidationError("parent_session_id must match the canonical command session"));
  }
  if (query.limit < 0) return errors::Fail(ValidationError("limit cannot be negative"));
  // 0 stands for the default, and larger requests are cut to the maximum without an error.
  // Negative values have been refused above, so the query gets no negative limit.
  const int64_t limit = query.limit == 0 ? core::kRSIChildSessionDefaultLimit
                                         : std::min(query.limit, core::kRSIChildSessionMaxLimit);
  std::vector<core::SessionChildRelationReceipt> out;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    const SessionRow parent =
        DZ_TRY(OwnedContinuitySession(ctx, tx, query.parent_session_id, meta));
    // Called only for its failure: a parent whose context can't be derived is refused even if it
    // has no children.
    DZ_TRY(SessionContextOf(parent));
    // An unbound parent can't have admitted a child, so this is an empty list and not a fault. It
    // also protects the dereference below.
    if (!parent.root_goal_id) return {};
    const std::string& root = *parent.root_goal_id;
    const LoadedGoal goal = DZ_TRY(LoadGoal(ctx, tx, parent.workspace, root));
    // The goal must be its own root and have no parent goal; a session bound to a goal lower in a
    // tree is an integrity fault.
    if (goal.root_goal_id != root || goal.goal.parent_goal_id) {
      return errors::Fail(
          IntegrityError("RSI child parent session references an invalid root goal"));
    }
    DZ_TRY(Authorize(ctx, tx, root, meta));
    // The policy itself is not used; a parent whose current policy doesn't load fails the listing
    // here, even when there are no rows to check.
    DZ_TRY(LoadRSIPolicy(ctx, tx, parent));
    std::vector<core::SessionChildRelationReceipt> rows =
        DZ_TRY(ListChildAdmissionRows(tx, parent.workspace, parent.id, root, limit));
    // The first bad relation fails the listing, nothing is filtered out. Rows past the limit were
    // not fetched and so are not checked either.
    for (const core::SessionChildRelationReceipt& r : rows) {
      DZ_TRY(ListedRelationCheck(ctx, tx, meta, parent, r).Run());
    }
    // Assigned only after every row has passed, so no partly checked list can leave the
    // transaction.
    out = std::move(rows);
    return {};
  }));
  return out;
}

}  // namespace darovidiz::service
