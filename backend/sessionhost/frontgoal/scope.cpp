// The front-goal scope: the Core's side, the terminal boundary of the active segment, and the
// projection that reads Core, runtime store and provider twice and answers only when both
// passes agree.
#include <algorithm>
#include <functional>

#include "core/working_context.h"
#include "sessionhost/fault.h"
#include "sessionhost/frontgoal/frontgoal.h"
#include "sessionhost/frontgoal/frontgoal_internal.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::frontgoal {

namespace {

// The most journal entries one boundary walk judges: 512 settled entries still pass, and a 513th
// makes the answer "terminal_receipt_unknown" unless an earlier entry already decided it.
constexpr size_t kMaxConsideredEntries = 512;

bool Hex(std::string_view s) { return Matches(Patterns().hex_digest, s); }

// The receipt's policy as a scope may stand on it.
bool UsablePolicy(const core::SessionReceipt& r) {
  const core::RSIPolicyReceipt& p = r.rsi_policy;
  // All three modes count as usable here although CoreReason accepts only "base". A session in
  // "rsi_auto" therefore gets a projection with the reason "behavior_retired" and not a scope
  // fault. The last test ties the policy to the session: a receipt whose session names another
  // revision is refused.
  return p.revision > 0 && Hex(p.content_hash) &&
         (p.mode == "base" || p.mode == "rsi_base" || p.mode == "rsi_auto") &&
         r.session.rsi_policy_revision == p.revision;
}

// The Core facts two passes must agree on.
bool SameCore(const CoreScope& a, const CoreScope& b) {
  // Two receipts without a root never agree, because both roots must be present before their
  // versions are compared. The reason is compared too, so a context scope that becomes unknown
  // between the passes counts as a change.
  const core::SessionReceipt& x = a.receipt;
  const core::SessionReceipt& y = b.receipt;
  return x.version == y.version && x.root && y.root &&
         x.root->goal_version == y.root->goal_version &&
         x.root->stream_version == y.root->stream_version && x.root->status == y.root->status &&
         x.rsi_policy.revision == y.rsi_policy.revision && x.rsi_policy.mode == y.rsi_policy.mode &&
         x.rsi_policy.content_hash == y.rsi_policy.content_hash && a.reason == b.reason;
}

bool UsableProvider(const host::FrontGoalProviderScope& p) {
  // The state "ready" is not enough: three digests and two identifiers must also be well formed,
  // since the projection copies these facts out for a claim to stand on.
  return p.state == "ready" && Hex(p.fingerprint) && Hex(p.route_digest) &&
         Hex(p.framework_sha256) && Matches(Patterns().identifier, p.framework_version) &&
         Matches(Patterns().identifier, p.framework_transport);
}

// The facts a scope copies from the Core's receipt.
void FillCore(host::FrontGoalScopeProjection& s, const core::SessionReceipt& r) {
  s.session_version = r.version;
  if (r.root) {
    s.goal_id = r.root->goal_id;
    s.goal_status = r.root->status;
    s.goal_version = r.root->goal_version;
    s.stream_version = r.root->stream_version;
  }
  s.effective_mode = r.rsi_policy.mode;
  s.policy_revision = r.rsi_policy.revision;
  s.policy_content_hash = r.rsi_policy.content_hash;
  s.budget_state = FrontGoalBudgetState(r.rsi_policy.budget);
  // An enabled hard constraint makes the state "unknown", which CoreReason turns into
  // "goal_constraints_unknown". Disabled constraints and those of other kinds leave it at "none".
  s.goal_constraints_state = r.root && EnabledHardConstraint(*r.root) ? "unknown" : "none";
}

// The first reason the Core's facts give against pursuing the goal, after the core-scope one.
std::string CoreReason(const CoreScope& c, const host::FrontGoalScopeProjection& s,
                       std::string_view boundary) {
  // The first match wins, so the order decides what the caller is told: a paused session that is
  // also closed reports "continuity_paused", not "session_not_open". FillCore must have run on s
  // before, because the budget and constraint states are read from it and not from the receipt.
  if (!c.reason.empty()) return c.reason;
  if (!boundary.empty()) return std::string(boundary);
  if (c.receipt.status != "open") return "session_not_open";
  if (!c.receipt.root || c.receipt.root->status != "active") return "goal_not_active";
  if (c.receipt.rsi_policy.mode != "base") return "behavior_retired";
  if (s.budget_state != "uncapped") return "budget_unknown";
  if (s.goal_constraints_state != "none") return "goal_constraints_unknown";
  return "";
}

}  // namespace

errors::Error ScopeChanged() {
  return MakeFault("front_goal_scope_changed", 409,
                   "The current goal or runtime scope changed. Refresh before continuing.");
}
errors::Error SubjectNotOwned() {
  return MakeFault("front_goal_subject_forbidden", 403,
                   "This projection requires the owned canonical continuity session.");
}
// Shares its code and status with SubjectNotOwned, so only the message tells the two apart.
errors::Error ParentContext() {
  return MakeFault("front_goal_subject_forbidden", 403,
                   "Parent context grants no goal pursuit authority.");
}
errors::Error SourceMismatch() {
  return MakeFault("front_goal_source_invalid", 409,
                   "The exact current completed source turn does not match this continuation "
                   "claim.");
}
// Has the code and status of SourceMismatch; a client that branches on the code treats a missing
// source and a wrong one alike.
errors::Error SourceUnavailable() {
  return MakeFault("front_goal_source_invalid", 409,
                   "The completed source turn is unavailable for this runtime scope.");
}
errors::Error AdmissionRejected() {
  return MakeFault("front_goal_admission_rejected", 409,
                   "This exact goal claim was rejected before provider dispatch and its Host "
                   "admission is settled. Review the current goal before a new explicit intent.");
}

bool EnabledHardConstraint(const domain::Goal& goal) {
  return std::any_of(goal.constraints.begin(), goal.constraints.end(),
                     [](const domain::GoalConstraint& c) { return c.enabled && c.kind == "hard"; });
}

bool LiveOn(const Session& s, const host::Lease& lease) {
  // The presence of the active segment is tested first, so after a true result callers may
  // dereference s.active without another check.
  return s.active && s.active->host_id == lease.host_id && s.active->status == "active" &&
         !s.pending;
}

std::optional<TurnReceipt> DecodeTurnReceipt(std::string_view json) {
  auto value = canonical::Decode(json);
  if (!value || !value->IsObject()) return std::nullopt;
  const canonical::ObjectView o = value->AsObject();
  TurnReceipt t;
  auto text = [&](std::string_view key, std::string& out) {
    const canonical::Value* v = o.Find(key);
    if (v == nullptr || !v->IsString()) return false;
    out = std::string(v->AsString());
    return true;
  };
  // An integer that does not fit in 64 bits comes back as not exact and fails the receipt, so no
  // wrapped value is ever compared.
  auto integer = [&](std::string_view key, int64_t& out) {
    const canonical::Value* v = o.Find(key);
    if (v == nullptr || !v->IsInt()) return false;
    auto [n, exact] = v->AsInt().Int64();
    out = n;
    return exact;
  };
  // These six members are required with their exact types, and one missing or mistyped member
  // refuses the whole text. Further members are ignored.
  if (!text("id", t.id) || !text("session_id", t.session_id) ||
      !integer("segment_ordinal", t.segment_ordinal) || !text("status", t.status) ||
      !text("input_fingerprint", t.input_fingerprint) || !integer("created_at_ms", t.created_at_ms))
    return std::nullopt;
  // The continuity receipt is optional: when it is absent or has another shape, root_goal_id stays
  // empty and the receipt still decodes.
  if (const canonical::Value* c = o.Find("continuity"); c != nullptr && c->IsObject()) {
    const canonical::Value* root = c->AsObject().Find("root_goal_id");
    if (root != nullptr && root->IsString()) t.root_goal_id = std::string(root->AsString());
  }
  return t;
}

sessionjournal::Scope JournalScope(const host::Host& host, std::string_view host_id) {
  sessionjournal::Scope scope;
  scope.workspace_id = host.options().workspace.workspace_id;
  scope.agent_id = host.ActorAgentID();
  scope.host_id = std::string(host_id);
  return scope;
}

core::CommandMeta Scope::Meta(std::string_view session_id, std::string idempotency_key) const {
  // Workspace and actor are read through deps_ on each call and not copied at construction,
  // because the scope is built before the host. The host must be set by the time this runs.
  core::CommandMeta meta;
  meta.workspace = deps_->host->options().workspace;
  meta.actor = deps_->host->options().actor;
  meta.session_id = std::string(session_id);
  meta.idempotency_key = std::move(idempotency_key);
  return meta;
}

namespace {

// The checks of the Core's side over the four session reads, each asked only once the checks
// before it passed and looked at in place; reads.Context() is null when the Core has no context
// read. Only the receipt is kept, moved into out once every check passed.
template <class Reads>
Status CheckCoreScope(Reads& reads, const host::Options& o, std::string_view session_id,
                      std::string_view goal_id, CoreScope& out) {
  // Held by mutable reference because the receipt is moved out of it at the end; the other reads
  // are only looked at.
  Result<core::SessionReceipt>& session = reads.Session();
  if (!session) return std::unexpected(session.error());
  const Result<core::SessionAuthorityPolicy>& authority_read = reads.Authority();
  if (!authority_read) return std::unexpected(authority_read.error());
  const core::SessionAuthorityPolicy& authority = *authority_read;
  // Ownership is settled before the goal is compared, so a session of another actor gets the 403
  // and not a 409 that would tell something about its goal.
  if (authority.workspace_id != o.workspace.workspace_id ||
      authority.actor_id != o.actor.actor_id || authority.session_id != session_id ||
      authority.capability != core::kSessionCapabilityContinuity)
    return errors::Fail(SubjectNotOwned());
  const core::SessionReceipt& r = *session;
  // The goal id must agree in three places: the authority, the receipt's root_goal_id and the root
  // itself. Both optionals are tested before they are dereferenced, so a session bound to no goal
  // ends here as a scope change.
  if (r.workspace.workspace_id != authority.workspace_id ||
      r.actor.actor_id != authority.actor_id || r.session.session.session_id != session_id ||
      !r.root || !r.root_goal_id || authority.root_goal_id != goal_id ||
      *r.root_goal_id != goal_id || r.root->goal_id != goal_id)
    return errors::Fail(ScopeChanged());
  const Result<core::SessionBindingReceipt>& binding_read = reads.Binding();
  if (!binding_read) return std::unexpected(binding_read.error());
  const core::SessionBindingReceipt& binding = *binding_read;
  // The binding must show the same goal and stream versions as the receipt. With separate reads
  // this catches a goal that moved in between: a receipt at goal version 4 and a binding at 5 give
  // the scope fault.
  if (binding.session.session_id != session_id || binding.root.goal_id != goal_id ||
      binding.root.goal_version != r.root->goal_version ||
      binding.root.stream_version != r.root->stream_version)
    return errors::Fail(ScopeChanged());
  const Result<core::SessionContextProjection>* context = reads.Context();
  // A Core that cannot read contexts does not fail the check. The receipt is still handed out,
  // with a reason that keeps the goal from being continued.
  if (context == nullptr) {
    out.reason = "subject_scope_unknown";
    out.receipt = std::move(*session);
    return {};
  }
  if (!*context) return std::unexpected(context->error());
  const core::SessionContextProjection& projected = **context;
  // Parent context is a fault and not a reason: either the read-only parent scope or a named
  // parent session is enough to refuse, whatever the other says.
  if (projected.scope == core::kContextScopeParentReadOnly || !projected.parent_session_id.empty())
    return errors::Fail(ParentContext());
  out.reason = projected.scope != core::kContextScopeOwnSession ? "subject_scope_unknown" : "";
  // This move has to stay last, since r refers into the same receipt and the checks above read
  // through it.
  out.receipt = std::move(*session);
  return {};
}

// The four reads answered from one snapshot of the Core.
struct SnapshotReads {
  // Each part carries its own result, so a fault in the binding or the context surfaces only when
  // the checks reach it, in the same order as with separate reads. The snapshot must outlive this
  // struct.
  core::SessionScopeSnapshot& snapshot;
  Result<core::SessionReceipt>& Session() { return snapshot.session; }
  const Result<core::SessionAuthorityPolicy>& Authority() { return snapshot.authority; }
  const Result<core::SessionBindingReceipt>& Binding() { return snapshot.binding; }
  const Result<core::SessionContextProjection>* Context() { return &snapshot.context; }
};

// The four reads, each in its own read of the Core, for a Core without the snapshot read.
struct SeparateReads {
  const sync::Context& ctx;
  host::Host& host;
  core::Service& core;
  const core::CommandMeta& meta;
  // The results are kept here so that the references handed to the checks stay valid until they
  // finish. Each accessor reads the Core anew and replaces its slot, so calling one twice would
  // destroy the value behind an earlier reference.
  std::optional<Result<core::SessionReceipt>> session;
  std::optional<Result<core::SessionAuthorityPolicy>> authority;
  std::optional<Result<core::SessionBindingReceipt>> binding;
  std::optional<Result<core::SessionContextProjection>> context;
  Result<core::SessionReceipt>& Session() {
    return session.emplace(host.CoreSession(ctx, meta.session_id));
  }
  const Result<core::SessionAuthorityPolicy>& Authority() {
    return authority.emplace(core.GetSessionAuthority(ctx, meta));
  }
  const Result<core::SessionBindingReceipt>& Binding() {
    return binding.emplace(core.GetSessionBinding(ctx, meta));
  }
  const Result<core::SessionContextProjection>* Context() {
    auto* contexts = core::Narrow<core::SessionContextReader>(core);
    if (contexts == nullptr) return nullptr;
    return &context.emplace(contexts->GetSessionContext(ctx, meta));
  }
};

}  // namespace

Result<CoreScope> Scope::CoreScopeOf(const sync::Context& ctx, std::string_view session_id,
                                     std::string_view goal_id) {
  CoreScope out;
  DZ_TRY(ReadCoreScope(ctx, session_id, goal_id, out));
  return out;
}

Status Scope::ReadCoreScope(const sync::Context& ctx, std::string_view session_id,
                            std::string_view goal_id, CoreScope& out) {
  const core::CommandMeta meta = Meta(session_id);
  const host::Options& o = deps_->host->options();
  auto* snapshots = core::Narrow<core::SessionScopeReader>(deps_->core);
  // A Core with both the snapshot and the context read answers all four in one transaction.
  if (snapshots != nullptr && core::Narrow<core::SessionContextReader>(deps_->core) != nullptr) {
    // The receipt read's own refusal of a malformed session id comes first, as it does there.
    if (!Matches(Patterns().identifier, session_id)) return errors::Fail(kErrInvalidRequest);
    Result<core::SessionScopeSnapshot> snapshot = snapshots->GetSessionScope(ctx, meta);
    // This is the fault of the snapshot read as a whole; the faults of its four parts stay inside
    // it for CheckCoreScope to return.
    if (!snapshot) return std::unexpected(std::move(snapshot).error());
    SnapshotReads reads{*snapshot};
    return CheckCoreScope(reads, o, session_id, goal_id, out);
  }
  SeparateReads reads{ctx, *deps_->host, *deps_->core, meta};
  return CheckCoreScope(reads, o, session_id, goal_id, out);
}

Result<std::vector<sessionjournal::Entry>> Scope::Entries(const sync::Context& ctx,
                                                          std::string_view host_id) {
  // Listing entries is an optional ability of the journal, found by a cast. A journal without it,
  // or a null one, gives the unsupported fault.
  auto* entries = dynamic_cast<host::JournalEntries*>(deps_->journal);
  if (entries == nullptr) return errors::Fail(kErrUnsupported);
  sessionjournal::Identity identity;
  identity.scope = JournalScope(*deps_->host, host_id);
  return entries->Entries(ctx, identity);
}

std::shared_ptr<const TurnReceipt> Scope::DecodedReceipt(std::string_view handle,
                                                         std::string_view idempotency_key,
                                                         std::string_view text) {
  // Views are enough for the lookup because the hash and equality are transparent, so a hit copies
  // neither the handle nor the key.
  const EntryView entry{handle, idempotency_key};
  {
    std::lock_guard lock(receipts_mu_);
    // The text is compared as well as the key, because an entry keeps its key when its receipt
    // changes. A key match alone could return the turn of an older text.
    if (auto it = receipts_.find(entry); it != receipts_.end() && it->second.text == text)
      return it->second.turn;
  }
  // Decoding runs outside the lock so that a long text does not hold up other threads. Two threads
  // may decode the same text at once; both results are equal, and the later one replaces the
  // earlier below.
  std::optional<TurnReceipt> decoded = DecodeTurnReceipt(text);
  std::shared_ptr<const TurnReceipt> turn =
      decoded ? std::make_shared<const TurnReceipt>(std::move(*decoded)) : nullptr;
  // Must be computed as EntryCost does it, or receipt_bytes_ would drift as entries are replaced.
  const size_t cost = handle.size() + 1 + idempotency_key.size() + text.size();
  // A text over the whole 8 MiB budget is answered but not kept; storing it would empty the cache
  // and still break the bound.
  if (cost > kRememberedReceiptBytes) return turn;
  std::lock_guard lock(receipts_mu_);
  // The old entry goes first, for two reasons: emplace would leave an existing key untouched, and
  // the old bytes must not count against the bound checked next.
  if (auto it = receipts_.find(entry); it != receipts_.end()) {
    receipt_bytes_ -= EntryCost(it->first, it->second);
    receipts_.erase(it);
  }
  // With 4096 entries held, the next new one clears them all and is then stored alone. Turns
  // already handed out stay alive through their shared pointers.
  if (receipts_.size() >= kRememberedReceipts || receipt_bytes_ + cost > kRememberedReceiptBytes) {
    receipts_.clear();
    receipt_bytes_ = 0;
  }
  // A null turn is remembered too, so a text that is no receipt is not decoded again on each walk.
  receipts_.emplace(EntryKey{std::string(handle), std::string(idempotency_key)},
                    RememberedReceipt{std::string(text), turn});
  receipt_bytes_ += cost;
  return turn;
}

namespace {

// The walk over the active segment's entries: the first of them that is not a settled turn of
// the segment (or the cap) decides, and the entries after it are not looked at.
class SegmentWalk final : public sessionjournal::OutcomeWalk {
 public:
  using Decode = std::function<std::shared_ptr<const TurnReceipt>(
      std::string_view, std::string_view, std::string_view)>;
  // The session, segment and decode function are held by reference, so all three must outlive the
  // walk.
  SegmentWalk(const Session& session, const Segment& segment, size_t cap, const Decode& decode)
      : session_(session), segment_(segment), cap_(cap), decode_(decode) {}

  void Restart() override {
    // Count and reason are dropped together. A walk begun again would otherwise count its entries
    // twice and reach the cap early, or keep a reason from entries it is about to see anew.
    considered_ = 0;
    reason_.reset();
  }
  void Visit(const sessionjournal::EntryOutcomeView& e) override {
    // Once a reason stands, later visits change nothing, so the first entry that fails decides the
    // answer.
    if (reason_) return;
    if (++considered_ > cap_) {
      reason_ = "terminal_receipt_unknown";
      return;
    }
    // This is the status of the journal entry, not of the turn. A turn that failed or was
    // interrupted can sit in a completed entry and still counts as settled by the test below.
    if (e.status != "completed") {
      reason_ = "unresolved_turn";
      return;
    }
    const std::shared_ptr<const TurnReceipt> turn =
        decode_(e.session_handle, e.idempotency_key, e.receipt);
    // The receipt must belong to this session, this segment and this very request. One that does
    // not decode, or that names another turn's fingerprint, counts as unresolved and is not
    // skipped.
    if (!turn || turn->session_id != session_.id || turn->segment_ordinal != segment_.ordinal ||
        turn->input_fingerprint != e.request_fingerprint ||
        (turn->status != "completed" && turn->status != "failed" && turn->status != "interrupted"))
      reason_ = "unresolved_turn";
  }
  // The walk's reason: empty when every entry was a settled turn, "no_terminal_receipt" without
  // any.
  std::string Reason() const {
    if (reason_) return *reason_;
    return considered_ > 0 ? "" : "no_terminal_receipt";
  }

 private:
  const Session& session_;
  const Segment& segment_;
  const size_t cap_;
  const Decode& decode_;
  size_t considered_ = 0;
  std::optional<std::string> reason_;
};

}  // namespace

Result<std::string> Scope::TerminalBoundary(const sync::Context& ctx, std::string_view host_id,
                                            const Session& session) {
  auto* boundary = dynamic_cast<ContinuityBoundaryReader*>(deps_->store);
  // A store without the boundary or pause reads gives a reason, so the projection can still be
  // shown. A journal without the entry walk is a fault further down.
  if (boundary == nullptr) return std::string("boundary_unknown");
  // The store's two cheap answers come before the journal walk, and either one ends the call
  // without reading an entry.
  if (!DZ_TRY(boundary->ContinuityBoundaryReady(ctx, session.id, session.generation)))
    return std::string("unresolved_turn");
  auto* pauses = dynamic_cast<ContinuityPauseStore*>(deps_->store);
  if (pauses == nullptr) return std::string("boundary_unknown");
  if (DZ_TRY(pauses->ContinuityPaused(ctx, session.id))) return std::string("continuity_paused");
  // Needed before the dereference on the next line, as this method does not rely on its caller
  // having checked LiveOn.
  if (!session.active) return errors::Fail(ScopeChanged());
  const Segment& segment = *session.active;
  const std::shared_ptr<const std::vector<std::string>> handles =
      host::SharedRuntimeSegmentJournalKeys(session.id, segment.ordinal, segment.generation);
  auto* journal = dynamic_cast<host::JournalEntries*>(deps_->journal);
  if (journal == nullptr) return errors::Fail(kErrUnsupported);
  sessionjournal::Identity identity;
  identity.scope = JournalScope(*deps_->host, host_id);
  // Only the segment's entries, in the order and under the cap of the scope's whole listing, each
  // seen in place as it is read.
  const SegmentWalk::Decode decode = [this](std::string_view handle, std::string_view key,
                                            std::string_view text) {
    return DecodedReceipt(handle, key, text);
  };
  SegmentWalk walk(session, segment, kMaxConsideredEntries, decode);
  DZ_TRY(journal->WalkEntryOutcomes(ctx, identity, *handles, walk));
  return walk.Reason();
}

Result<host::FrontGoalScopeProjection> Scope::ProjectScope(const sync::Context& ctx,
                                                           std::string_view session_id,
                                                           std::string_view goal_id,
                                                           int64_t expected_generation,
                                                           const host::Lease& lease) {
  host::FrontGoalScopeProjection s;
  s.receipt = lease;
  s.session_id = std::string(session_id);
  // First pass.
  CoreScope core;
  DZ_TRY(ReadCoreScope(ctx, session_id, goal_id, core));
  if (!UsablePolicy(core.receipt)) return errors::Fail(ScopeChanged());
  const Session runtime = DZ_TRY(deps_->store->Get(ctx, session_id));
  // The caller's generation must be the current one. LiveOn also guarantees the active segment
  // that is dereferenced from here on.
  if (runtime.generation != expected_generation || !LiveOn(runtime, lease))
    return errors::Fail(ScopeChanged());
  const std::string handle =
      DZ_TRY(deps_->store->ProviderHandle(ctx, session_id, runtime.generation));
  s.generation = runtime.generation;
  s.segment_ordinal = runtime.active->ordinal;
  FillCore(s, core.receipt);
  // Without a provider the answer ends after one pass: it carries the Core facts and a reason, but
  // no fingerprint, and the comparisons and the lease check below are not made.
  if (deps_->provider == nullptr) {
    s.reason = "provider_scope_unknown";
    return s;
  }
  const host::FrontGoalProviderScope provider =
      deps_->provider->FrontGoalScope(ctx, lease.host_id, session_id, handle, runtime.generation);
  // Kept as plain text until the second pass. Even a reason against continuing is compared, not
  // returned at once.
  const std::string boundary = DZ_TRY(TerminalBoundary(ctx, lease.host_id, runtime));
  // Second pass: every source again, each compared with the first.
  CoreScope core_again;
  DZ_TRY(ReadCoreScope(ctx, session_id, goal_id, core_again));
  if (!SameCore(core, core_again)) return errors::Fail(ScopeChanged());
  const Session runtime_again = DZ_TRY(deps_->store->Get(ctx, session_id));
  // The segment's ordinal and generation are compared besides the session's generation, so a
  // segment replaced between the passes is noticed even if the session still looks live on this
  // host.
  if (runtime_again.generation != runtime.generation || !LiveOn(runtime_again, lease) ||
      runtime_again.active->ordinal != runtime.active->ordinal ||
      runtime_again.active->generation != runtime.active->generation)
    return errors::Fail(ScopeChanged());
  auto handle_again = deps_->store->ProviderHandle(ctx, session_id, runtime.generation);
  // The handle was readable a moment ago, so a failure to read it now is reported as a changed
  // scope and not as the store's own fault.
  if (!handle_again || *handle_again != handle) return errors::Fail(ScopeChanged());
  // The whole provider answer is compared, its state and reason included, and before it is judged
  // usable. A provider that becomes ready between the passes therefore gives a fault, not a mixed
  // answer.
  if (deps_->provider->FrontGoalScope(ctx, lease.host_id, session_id, handle, runtime.generation) !=
      provider)
    return errors::Fail(ScopeChanged());
  // A turn that settles between the passes turns "unresolved_turn" into an empty reason. The two
  // differ, so the caller has to refresh.
  if (DZ_TRY(TerminalBoundary(ctx, lease.host_id, runtime_again)) != boundary)
    return errors::Fail(ScopeChanged());
  // The lease is checked after all the reads, so a lease lost while they ran still stops the
  // projection.
  DZ_TRY(deps_->host->ValidateLease(lease.host_id, lease.lease_id, lease.generation));
  // Readiness.
  if (!UsableProvider(provider)) {
    // The provider's own reason is passed on when it gives one. The fallback covers an answer that
    // claims to be ready but has a malformed digest or identifier.
    s.reason = provider.reason.empty() ? "provider_scope_unknown" : provider.reason;
    return s;
  }
  // "ready" speaks of the provider's facts alone. A projection can be ready and still not
  // continuable, as with an inactive goal, where the reason is "goal_not_active" and
  // continue_ready is false.
  s.scope_state = "ready";
  s.scope_fingerprint = provider.fingerprint;
  s.route_digest = provider.route_digest;
  s.framework_version = provider.framework_version;
  s.framework_sha256 = provider.framework_sha256;
  s.framework_transport = provider.framework_transport;
  s.reason = CoreReason(core, s, boundary);
  s.continue_ready = s.reason.empty();
  return s;
}

Result<host::FrontGoalScopeProjection> Scope::ProjectStartScope(const sync::Context& ctx,
                                                                std::string_view session_id,
                                                                std::string_view goal_id,
                                                                int64_t expected_generation,
                                                                const host::Lease& lease) {
  if (expected_generation != 0) {
    host::FrontGoalScopeProjection s =
        DZ_TRY(ProjectScope(ctx, session_id, goal_id, expected_generation, lease));
    // An explicit start may begin in a segment that has no turns yet, so only that one reason is
    // waived. Every other answer is returned as it is, whether or not it allows continuing.
    if (s.scope_state != "ready" || s.reason != "no_terminal_receipt") return s;
    const CoreScope fresh = DZ_TRY(CoreScopeOf(ctx, session_id, goal_id));
    // "no_terminal_receipt" ranks above the session, goal, mode and budget reasons and may have
    // hidden one of them. Asking again with an empty boundary brings it out: a goal that is no
    // longer active now gives "goal_not_active".
    s.reason = CoreReason(fresh, s, "");
    s.continue_ready = s.reason.empty();
    return s;
  }
  const CoreScope core = DZ_TRY(CoreScopeOf(ctx, session_id, goal_id));
  if (!UsablePolicy(core.receipt)) return errors::Fail(ScopeChanged());
  // The start facts: the Core's alone, no runtime yet.
  host::FrontGoalScopeProjection s;
  s.receipt = lease;
  s.session_id = std::string(session_id);
  FillCore(s, core.receipt);
  // Succeeds only when the store has no such session. A session that is found means a runtime
  // appeared and generation 0 is out of date; any fault but not-found is passed on.
  auto missing = [&]() -> Status {
    auto got = deps_->store->Get(ctx, session_id);
    if (got) return errors::Fail(ScopeChanged());
    if (!errors::Is(got.error(), kErrNotFound)) return errors::Fail(got.error());
    return {};
  };
  DZ_TRY(missing());
  auto* boundary = dynamic_cast<ContinuityBoundaryReader*>(deps_->store);
  auto* pauses = dynamic_cast<ContinuityPauseStore*>(deps_->store);
  if (boundary == nullptr || pauses == nullptr) {
    s.reason = "boundary_unknown";
    return s;
  }
  // Even without a runtime session the store is asked, with generation 0, because it may still
  // know of an unsettled start or a pause under this session id.
  const bool ready = DZ_TRY(boundary->ContinuityBoundaryReady(ctx, session_id, 0));
  const bool paused = DZ_TRY(pauses->ContinuityPaused(ctx, session_id));
  const host::Capability capability = DZ_TRY(deps_->host->CapabilityOf(lease.host_id));
  // A basic ACP route ends the start here, before the Core's reasons are considered, so
  // "framework_unavailable" hides for example an inactive goal.
  if (capability.basic_acp_only) {
    s.reason = "framework_unavailable";
    return s;
  }
  s.reason = CoreReason(core, s, "");
  // Overrides whatever the Core gave: an inactive goal with a pause reports "unresolved_turn".
  // Unlike TerminalBoundary, this path does not tell a pause apart from an unsettled boundary.
  if (!ready || paused) s.reason = "unresolved_turn";
  const CoreScope core_again = DZ_TRY(CoreScopeOf(ctx, session_id, goal_id));
  if (!SameCore(core, core_again)) return errors::Fail(ScopeChanged());
  // Every fault of the second look counts as a changed scope, also one that the first look would
  // have passed on.
  if (auto again = missing(); !again) return errors::Fail(ScopeChanged());
  DZ_TRY(deps_->host->ValidateLease(lease.host_id, lease.lease_id, lease.generation));
  // The provider is not asked on this path, so a start can be allowed while the projection carries
  // no fingerprint or framework facts.
  s.continue_ready = s.reason.empty();
  return s;
}

Result<host::FrontGoalScopeProjection> Scope::Project(const sync::Context& ctx,
                                                      std::string_view session_id,
                                                      std::string_view goal_id, int64_t generation,
                                                      const host::Lease& lease,
                                                      bool explicit_start) {
  // Generation 0 is accepted only for an explicit start. A continuation with 0 goes on to
  // ProjectScope, which needs a live runtime session of exactly the given generation.
  if (explicit_start) return ProjectStartScope(ctx, session_id, goal_id, generation, lease);
  return ProjectScope(ctx, session_id, goal_id, generation, lease);
}

}  // namespace darovidiz::sessionhost::frontgoal
