// The start and check admission of a claimed turn: the preflight before the turn takes its
// preparation slot, the Core freeze of the claim right after it, and the validation the
// pipeline repeats before the admission transfer and at its final fence.
#include "sessionhost/fault.h"
#include "sessionhost/frontgoal/frontgoal.h"
#include "sessionhost/frontgoal/frontgoal_internal.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::frontgoal {

namespace {

// The claim facts both kinds share.
struct Claimed {
  // The scope fingerprint is left out because the kinds differ on it: a start may lack one, a
  // check holds it as a plain string. The callers compare it themselves.
  std::string goal_id;
  int64_t goal_version = 0, stream_version = 0, policy_revision = 0;
  std::string policy_content_hash;
};
// The braces fill Claimed in the order of its declaration. The three numbers have the same type,
// so a swapped pair would still compile and compare the wrong facts.
Claimed ClaimOf(const host::FrontGoalStart& c) {
  return {c.expected_goal_id, c.expected_goal_version, c.expected_stream_version,
          c.expected_policy_revision, c.expected_policy_content_hash};
}
Claimed ClaimOf(const host::FrontGoalCheck& c) {
  return {c.expected_goal_id, c.expected_goal_version, c.expected_stream_version,
          c.expected_policy_revision, c.expected_policy_content_hash};
}

// Versions must be equal, not merely recent enough: a claim at goal version 4 fails against a
// projection at 5, and the reverse fails too. The goal id isn't compared here, since callers pass
// the claim's goal id to the projection itself.
bool ScopeMatches(const host::FrontGoalScopeProjection& s, const Claimed& c) {
  return s.continue_ready && s.goal_version == c.goal_version &&
         s.stream_version == c.stream_version && s.policy_revision == c.policy_revision &&
         s.policy_content_hash == c.policy_content_hash;
}

// The Core's facts still those of the claim, and the goal pursuable.
bool CoreHolds(const CoreScope& core, const Claimed& c) {
  const core::SessionReceipt& r = core.receipt;
  // The test of r.root has to stay ahead of the reads through it. ValidateStart also relies on it,
  // as it dereferences the root only after this function has returned true.
  return core.reason.empty() && r.root && r.root->goal_version == c.goal_version &&
         r.root->stream_version == c.stream_version && r.rsi_policy.revision == c.policy_revision &&
         r.rsi_policy.content_hash == c.policy_content_hash && r.root->status == "active" &&
         r.status == "open" && r.rsi_policy.mode == "base";
}

}  // namespace

// Gives no projection for a request with neither claim, which is a success and not a refusal. A
// start claim is looked at first, so a request holding both is handled as a start. The projection
// returned here is later handed to Freeze, which takes the expected session version from it.
Result<std::optional<host::FrontGoalScopeProjection>> Scope::Preflight(
    const sync::Context& ctx, std::string_view session_id, const host::Lease& lease,
    const host::TurnRequest& request) {
  using Answer = std::optional<host::FrontGoalScopeProjection>;
  if (request.front_goal_start)
    return Answer(DZ_TRY(StartPreflight(ctx, session_id, lease, request)));
  if (!request.front_goal_check) return Answer();
  // Both abilities are probed before anything is read, so a host lacking either one answers
  // kErrUnsupported whatever the claim says.
  if (dynamic_cast<TurnPreparationStore*>(deps_->store) == nullptr ||
      dynamic_cast<core::FrontGoalAdmissionChecker*>(deps_->core) == nullptr)
    return errors::Fail(kErrUnsupported);
  const host::FrontGoalCheck& claim = *request.front_goal_check;
  host::FrontGoalScopeProjection scope = DZ_TRY(
      ProjectScope(ctx, session_id, claim.expected_goal_id, request.expected_generation, lease));
  if (!ScopeMatches(scope, ClaimOf(claim)) || scope.scope_state != "ready" ||
      scope.scope_fingerprint != claim.expected_scope_fingerprint)
    return errors::Fail(ScopeChanged());
  // The projection alone is not enough: SourceTurn needs the session's active segment to know
  // which journal entries belong to it.
  const Session runtime = DZ_TRY(deps_->store->Get(ctx, session_id));
  if (!runtime.active) return errors::Fail(ScopeChanged());
  DZ_TRY(SourceTurn(ctx, "", runtime, claim));
  return Answer(std::move(scope));
}

// The expected generation picks the rule for the fingerprint. With a nonzero generation a runtime
// is expected, so the claim must name a fingerprint and the scope must be ready with that same
// one. With generation 0 there is no runtime to fingerprint, so a claim that names one is refused.
Result<host::FrontGoalScopeProjection> Scope::StartPreflight(const sync::Context& ctx,
                                                             std::string_view session_id,
                                                             const host::Lease& lease,
                                                             const host::TurnRequest& request) {
  if (dynamic_cast<TurnPreparationStore*>(deps_->store) == nullptr ||
      dynamic_cast<core::FrontGoalAdmissionChecker*>(deps_->core) == nullptr)
    return errors::Fail(kErrUnsupported);
  const host::FrontGoalStart& claim = *request.front_goal_start;
  host::FrontGoalScopeProjection scope = DZ_TRY(ProjectStartScope(
      ctx, session_id, claim.expected_goal_id, request.expected_generation, lease));
  bool holds = ScopeMatches(scope, ClaimOf(claim));
  if (request.expected_generation != 0) {
    // The presence test stands before the dereference in the chain, so a claim without a
    // fingerprint ends as ScopeChanged and is never read through.
    holds = holds && claim.expected_scope_fingerprint && scope.scope_state == "ready" &&
            scope.scope_fingerprint == *claim.expected_scope_fingerprint;
  } else {
    holds = holds && !claim.expected_scope_fingerprint;
  }
  if (!holds) return errors::Fail(ScopeChanged());
  return scope;
}

// Proves that the turn the check claims as its source is the one the journal shows for the active
// segment. The first entry that belongs to the segment and isn't skipped decides the result; later
// entries are not consulted, so the order Entries returns them in matters.
Status Scope::SourceTurn(const sync::Context& ctx, std::string_view skip_key,
                         const Session& session, const host::FrontGoalCheck& claim) {
  if (!session.active) return errors::Fail(ScopeChanged());
  const Segment& segment = *session.active;
  // The journal is read for the whole host, so these keys narrow it to this session's segment at
  // its present ordinal and generation.
  const std::vector<std::string> handles =
      host::RuntimeSegmentJournalKeys(session.id, segment.ordinal, segment.generation);
  const std::vector<sessionjournal::Entry> entries = DZ_TRY(Entries(ctx, segment.host_id));
  for (const sessionjournal::Entry& e : entries) {
    if (std::find(handles.begin(), handles.end(), e.identity.session_handle) == handles.end())
      continue;
    // ValidateSourceScope passes the request's own idempotency key here. Without the skip, the
    // turn being admitted could be met first in the journal and be taken for its own source.
    if (!skip_key.empty() && e.identity.idempotency_key == skip_key) continue;
    // An unfinished entry ends the search with a mismatch. Moving on to another completed entry
    // would accept a source that isn't the segment's deciding turn.
    if (e.status != "completed") return errors::Fail(SourceMismatch());
    const std::optional<TurnReceipt> turn = DecodeTurnReceipt(e.receipt);
    if (!turn) return errors::Fail(SourceMismatch());
    // The digest function takes an AcceptedTurn, so the receipt's fields are copied into one. A
    // field added to what the digest covers has to be copied here as well, or the claim's digest
    // will no longer match.
    host::AcceptedTurn digestible;
    digestible.id = turn->id;
    digestible.session_id = turn->session_id;
    digestible.segment_ordinal = turn->segment_ordinal;
    digestible.status = turn->status;
    digestible.input_fingerprint = turn->input_fingerprint;
    digestible.created_at_ms = turn->created_at_ms;
    // Three records must agree: the receipt, the journal identity it was stored under, and the
    // claim. The turn id is recomputed from session id and idempotency key, so a receipt filed
    // under another key fails even if its own fields match the claim.
    const bool matches =
        turn->status == "completed" && turn->session_id == session.id &&
        turn->segment_ordinal == segment.ordinal &&
        turn->id == host::CanonicalTurnID(session.id, e.identity.idempotency_key) &&
        turn->id == claim.source_completed_turn_id &&
        turn->input_fingerprint == e.identity.request_fingerprint &&
        turn->input_fingerprint == claim.source_input_fingerprint &&
        FrontGoalSourceReceiptDigest(digestible) == claim.source_receipt_digest &&
        turn->root_goal_id == claim.expected_goal_id;
    if (!matches) return errors::Fail(SourceMismatch());
    return {};
  }
  // Reached only when no entry qualified, which is kept apart from a mismatch: here there was no
  // source to compare.
  return errors::Fail(SourceUnavailable());
}

// Reads the facts afresh instead of trusting the preflight projection: first the Core, then the
// stored runtime, the provider, the source turn and the lease. The first failure ends it. A
// request with neither claim passes, so callers can run it on ordinary turns.
Status Scope::ValidateSourceScope(const sync::Context& ctx, std::string_view session_id,
                                  const host::Lease& lease, const host::TurnRequest& request) {
  if (request.front_goal_start) return ValidateStart(ctx, session_id, lease, request);
  if (!request.front_goal_check) return {};
  const host::FrontGoalCheck& claim = *request.front_goal_check;
  const CoreScope core = DZ_TRY(CoreScopeOf(ctx, session_id, claim.expected_goal_id));
  if (!CoreHolds(core, ClaimOf(claim))) return errors::Fail(ScopeChanged());
  const Session runtime = DZ_TRY(deps_->store->Get(ctx, session_id));
  if (runtime.generation != request.expected_generation || !LiveOn(runtime, lease))
    return errors::Fail(ScopeChanged());
  if (deps_->provider == nullptr) return errors::Fail(kErrUnsupported);
  // The handle is looked up for the generation just checked, so the provider is asked about that
  // runtime and not an earlier one.
  const std::string handle =
      DZ_TRY(deps_->store->ProviderHandle(ctx, session_id, runtime.generation));
  const host::FrontGoalProviderScope provider =
      deps_->provider->FrontGoalScope(ctx, lease.host_id, session_id, handle, runtime.generation);
  if (provider.state != "ready" || provider.fingerprint != claim.expected_scope_fingerprint)
    return errors::Fail(ScopeChanged());
  DZ_TRY(SourceTurn(ctx, request.idempotency_key, runtime, claim));
  // The lease comes last, so that a lease refused after the longer reads above still fails the
  // validation.
  DZ_TRY(deps_->host->ValidateLease(lease.host_id, lease.lease_id, lease.generation));
  return {};
}

Status Scope::ValidateStart(const sync::Context& ctx, std::string_view session_id,
                            const host::Lease& lease, const host::TurnRequest& request) {
  const host::FrontGoalStart& claim = *request.front_goal_start;
  const CoreScope core = DZ_TRY(CoreScopeOf(ctx, session_id, claim.expected_goal_id));
  // The start facts allow the start and still carry the claim's versions.
  const Claimed claimed = ClaimOf(claim);
  const core::SessionReceipt& r = core.receipt;
  // CoreHolds must be evaluated first, because it establishes that r.root is set before
  // EnabledHardConstraint reads it. A start also needs an uncapped budget and no enabled hard
  // constraint, which a check isn't tested for here.
  if (!CoreHolds(core, claimed) || FrontGoalBudgetState(r.rsi_policy.budget) != "uncapped" ||
      EnabledHardConstraint(*r.root))
    return errors::Fail(ScopeChanged());
  const Session runtime = DZ_TRY(deps_->store->Get(ctx, session_id));
  if (request.expected_generation != 0) {
    if (!claim.expected_scope_fingerprint || runtime.generation != request.expected_generation ||
        !LiveOn(runtime, lease))
      return errors::Fail(ScopeChanged());
    if (deps_->provider == nullptr) return errors::Fail(kErrUnsupported);
    const std::string handle =
        DZ_TRY(deps_->store->ProviderHandle(ctx, session_id, runtime.generation));
    const host::FrontGoalProviderScope provider =
        deps_->provider->FrontGoalScope(ctx, lease.host_id, session_id, handle, runtime.generation);
    if (provider.state != "ready" || provider.fingerprint != *claim.expected_scope_fingerprint)
      return errors::Fail(ScopeChanged());
  } else {
    // The request expected generation 0, yet the store must now show 1: by this point the
    // session's own preparation has recorded its first segment. That segment must still be pending
    // on the leased host with ordinal 1 and status "preparing". An active segment or generation 2
    // means something else has moved the session on, and the start is refused. The provider isn't
    // asked in this branch.
    const bool fresh =
        !claim.expected_scope_fingerprint && runtime.generation == 1 && !runtime.active &&
        runtime.pending && runtime.pending->ordinal == 1 && runtime.pending->generation == 1 &&
        runtime.pending->host_id == lease.host_id && runtime.pending->status == "preparing";
    if (!fresh) return errors::Fail(ScopeChanged());
  }
  DZ_TRY(deps_->host->ValidateLease(lease.host_id, lease.lease_id, lease.generation));
  return {};
}

// Turns the claim into the command for the Core and leaves the checks to RunFreeze. A check takes
// its runtime generation from the request; a start leaves it to RunFreeze, since its request may
// still say 0. Unlike ValidateSourceScope, a request with neither claim is an error here.
Result<core::SessionReceipt> Scope::Freeze(const sync::Context& ctx, std::string_view session_id,
                                           std::string_view fingerprint,
                                           const host::FrontGoalScopeProjection& scope,
                                           const host::Lease& lease,
                                           const host::TurnRequest& request) {
  core::FrontGoalAdmissionCommand command;
  command.turn_request_fingerprint = std::string(fingerprint);
  // Ties the freeze to the session version seen at preflight; RunFreeze compares the returned
  // receipt with the same number.
  command.expected_session_version = scope.session_version;
  command.runtime_lease_id = lease.lease_id;
  if (request.front_goal_start) {
    const host::FrontGoalStart& c = *request.front_goal_start;
    command.user_start = true;
    command.expected_goal_id = c.expected_goal_id;
    command.expected_goal_version = c.expected_goal_version;
    command.expected_stream_version = c.expected_stream_version;
    command.expected_policy_revision = c.expected_policy_revision;
    command.expected_policy_content_hash = c.expected_policy_content_hash;
    command.scope_fingerprint = c.expected_scope_fingerprint.value_or("");
    return RunFreeze(ctx, session_id, command, "frontgoal_start_", scope, lease, request);
  }
  if (!request.front_goal_check) return errors::Fail(kErrInvalidRequest);
  const host::FrontGoalCheck& c = *request.front_goal_check;
  command.expected_goal_id = c.expected_goal_id;
  command.expected_goal_version = c.expected_goal_version;
  command.expected_stream_version = c.expected_stream_version;
  command.expected_policy_revision = c.expected_policy_revision;
  command.expected_policy_content_hash = c.expected_policy_content_hash;
  command.runtime_generation = request.expected_generation;
  command.scope_fingerprint = c.expected_scope_fingerprint;
  command.source_completed_turn_id = c.source_completed_turn_id;
  command.source_input_fingerprint = c.source_input_fingerprint;
  command.source_receipt_digest = c.source_receipt_digest;
  return RunFreeze(ctx, session_id, command, "frontgoal_admission_", scope, lease, request);
}

// Validates, freezes, checks the receipt and validates again.
Result<core::SessionReceipt> Scope::RunFreeze(const sync::Context& ctx, std::string_view session_id,
                                              const core::FrontGoalAdmissionCommand& command,
                                              std::string_view key_prefix,
                                              const host::FrontGoalScopeProjection& scope,
                                              const host::Lease& lease,
                                              const host::TurnRequest& request) {
  DZ_TRY(ValidateSourceScope(ctx, session_id, lease, request));
  auto* checker = dynamic_cast<core::FrontGoalAdmissionChecker*>(deps_->core);
  if (checker == nullptr) return errors::Fail(kErrUnsupported);
  core::FrontGoalAdmissionCommand frozen = command;
  if (frozen.user_start) {
    // A start freezes the runtime generation as it is now: 1 for the session its own
    // preparation just created.
    frozen.runtime_generation = DZ_TRY(deps_->store->Get(ctx, session_id)).generation;
  }
  // The key is built from the session id and the request's idempotency key, so a repeated request
  // builds it from the same parts. The prefix separates starts from checks.
  const core::CommandMeta meta =
      Meta(session_id, Opaque(key_prefix, {session_id, request.idempotency_key}));
  const core::Outcome<core::SessionReceipt> outcome =
      DZ_TRY(checker->FreezeFrontGoalAdmission(ctx, meta, frozen));
  const core::SessionReceipt& r = outcome.value;
  // The receipt must describe the state the claim was made on. If preflight saw session version 7
  // and the receipt says 8, the result is ScopeChanged even when goal and policy still match.
  if (r.session.session.session_id != session_id || r.version != scope.session_version || !r.root ||
      r.root->goal_id != command.expected_goal_id ||
      r.root->goal_version != command.expected_goal_version ||
      r.root->stream_version != command.expected_stream_version ||
      r.rsi_policy.revision != command.expected_policy_revision ||
      r.rsi_policy.content_hash != command.expected_policy_content_hash)
    return errors::Fail(ScopeChanged());
  // The runtime, the provider or the lease may have changed while the Core was freezing, and its
  // receipt doesn't settle that. The receipt is returned only if the facts hold on both sides of
  // the call.
  DZ_TRY(ValidateSourceScope(ctx, session_id, lease, request));
  return r;
}

}  // namespace darovidiz::sessionhost::frontgoal
