// The entry of a turn's preparation and what it reads first: the Side projection and the
// front-goal source scope, the frozen context-capture decision, the session's reset lock, the
// journal identity and entry of a turn across the session's segments, and the replay of a
// front-goal rejection.
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/fault.h"
#include "core/working_context.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/history/thread_history.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/models/model_controls.h"
#include "sessionhost/host/native/native_import.h"
#include "sessionhost/host/session_context.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host/turns/prepare_internal.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

Result<core::SessionContextProjection> Host::SessionContextProjection(const sync::Context& ctx,
                                                                      std::string_view session_id) {
  auto* reader = dynamic_cast<core::SessionContextReader*>(core_);
  if (reader == nullptr) {
    core::SessionContextProjection none;
    none.scope.clear();
    return none;
  }
  core::CommandMeta meta;
  meta.workspace = options_.workspace;
  meta.actor = options_.actor;
  meta.session_id = std::string(session_id);
  return reader->GetSessionContext(ctx, meta);
}

Status Host::ValidateFrontGoalSourceScope(const sync::Context& ctx, std::string_view session_id,
                                          const Lease& lease, const TurnRequest& request) {
  if (!request.front_goal_start && !request.front_goal_check) return {};
  if (options_.front_goal_scope == nullptr) return errors::Fail(FrontGoalScopeChanged());
  return options_.front_goal_scope->ValidateSourceScope(ctx, session_id, lease, request);
}

ContextCaptureAdmission Host::FreezeContextCapture(const sync::Context& ctx,
                                                   std::string_view session_id,
                                                   const TurnRequest& request) {
  ContextCaptureAdmission frozen;
  frozen.suppressed =
      request.no_memory_writes || Matches(Patterns().no_memory_writes, request.input);
  auto* reader = dynamic_cast<core::SessionContextReader*>(core_);
  if (reader == nullptr) return frozen;
  core::CommandMeta meta;
  meta.workspace = options_.workspace;
  meta.actor = options_.actor;
  meta.session_id = std::string(session_id);
  auto projected = reader->GetSessionContext(ctx, meta);
  if (!projected || projected->status == core::kContextStatusUnavailable) return frozen;
  frozen.available = true;
  if (projected->scope != core::kContextScopeParentReadOnly &&
      projected->parent_session_id.empty()) {
    frozen.policy = projected->capture_policy;
    frozen.revision = projected->context_revision;
  }
  return frozen;
}

std::shared_ptr<std::shared_mutex> Host::ResetLock(std::string_view session_id) {
  std::lock_guard lock(reset_locks_mu_);
  // The locks nobody holds any more go.
  std::erase_if(reset_locks_, [](const auto& slot) { return slot.second.expired(); });
  std::weak_ptr<std::shared_mutex>& slot = reset_locks_[std::string(session_id)];
  std::shared_ptr<std::shared_mutex> held = slot.lock();
  if (!held) {
    held = std::make_shared<std::shared_mutex>();
    slot = held;
  }
  return held;
}

sessionjournal::Identity Host::JournalIdentityOf(std::string_view host_id,
                                                 std::string_view session_id, int64_t ordinal,
                                                 std::string_view key,
                                                 std::string_view fingerprint) const {
  sessionjournal::Identity id;
  id.scope.workspace_id = options_.workspace.workspace_id;
  id.scope.agent_id = ActorAgentID();
  id.scope.host_id = std::string(host_id);
  id.session_handle = RuntimeSegmentJournalKey(session_id, ordinal);
  id.idempotency_key = std::string(key);
  id.request_fingerprint = std::string(fingerprint);
  return id;
}

Result<std::pair<sessionjournal::Entry, sessionjournal::Identity>> Host::FindJournal(
    const sync::Context& ctx, std::string_view key, const Session& session) {
  return FindJournal(ctx, key, session, std::nullopt, nullptr);
}

Result<std::pair<sessionjournal::Entry, sessionjournal::Identity>> Host::FindJournal(
    const sync::Context& ctx, std::string_view key, const Session& session,
    std::optional<int64_t> progress_cursor,
    std::optional<Result<sessionjournal::Progress>>* progress) {
  std::vector<Segment> segments = session.history;
  if (session.active) segments.push_back(*session.active);
  if (session.pending) segments.push_back(*session.pending);
  // Above this generation the walk of every suffix would be unbounded; such a session is
  // refused rather than searched under its first handle alone.
  if (session.generation > kMaxJournalKeyGeneration) return errors::Fail(kErrConflict);
  std::set<std::string> seen;
  std::vector<sessionjournal::Address> addresses;
  const std::string agent_id = ActorAgentID();
  for (const Segment& seg : segments) {
    for (std::string& handle :
         RuntimeSegmentJournalKeys(session.id, seg.ordinal, session.generation)) {
      const std::string where = seg.host_id + '\0' + handle;
      if (!seen.insert(where).second) continue;
      sessionjournal::Address a;
      a.scope.workspace_id = options_.workspace.workspace_id;
      a.scope.agent_id = agent_id;
      a.scope.host_id = seg.host_id;
      a.session_handle = std::move(handle);
      addresses.push_back(std::move(a));
    }
  }
  if (addresses.empty()) return errors::Fail(kErrNotFound);
  sessionjournal::Lookup lookup =
      DZ_TRY(journal_->ResolveEach(ctx, addresses, key, progress_cursor));
  std::optional<std::pair<sessionjournal::Entry, sessionjournal::Identity>> found;
  for (size_t i = 0; i < lookup.entries.size() && i < addresses.size(); ++i) {
    auto& entry = lookup.entries[i];
    if (!entry) {
      if (errors::Is(entry.error(), kErrNotFound)) continue;
      return errors::Fail(entry.error());
    }
    if (found) return errors::Fail(kErrConflict);
    sessionjournal::Identity id;
    id.scope = addresses[i].scope;
    id.session_handle = addresses[i].session_handle;
    id.idempotency_key = std::string(key);
    id.request_fingerprint = entry->identity.request_fingerprint;
    found.emplace(std::move(*entry), std::move(id));
  }
  if (!found) return errors::Fail(kErrNotFound);
  if (progress != nullptr) *progress = std::move(lookup.progress);
  return std::move(*found);
}

std::string Host::FailedReceipt(const PreparedTurn& turn, std::string_view classification) {
  AcceptedTurn t;
  t.id = CanonicalTurnID(turn.request.idempotency_key.empty() ? "" : turn.session.id,
                         turn.request.idempotency_key);
  t.session_id = turn.session.id;
  t.segment_ordinal = turn.segment.ordinal;
  t.generation = turn.segment.generation;
  t.status = "failed";
  t.input_fingerprint = turn.fingerprint;
  t.created_at_ms = turn.created_at_ms;
  t.claude_ultracode = turn.request.claude_ultracode;
  t.continuity = turn.continuity;
  // A turn refused while it was prepared says why, as the turns that fail before their prompt
  // do.
  t.failure_classification = std::string(classification);
  t.assistant.push_back("The turn failed before a response was returned (" +
                        std::string(classification) + ").");
  return domain::TaggedJSON(t).value_or("{}");
}

void Host::AwaitFinishingTurns(const sync::Context& ctx, std::string_view session_id,
                               int64_t ordinal, std::string_view key) {
  const std::string handle = RuntimeSegmentJournalKey(session_id, ordinal);
  std::vector<std::pair<sessionjournal::Identity, sync::Context>> live;
  {
    std::shared_lock lock(state_.mu);
    for (const auto& [turn_key, t] : state_.live_turns) {
      if (t->identity.session_handle == handle && t->identity.idempotency_key != key)
        live.emplace_back(t->identity, t->done.ctx);
    }
  }
  for (const auto& [identity, done] : live) {
    auto entry =
        journal_->Resolve(ctx, identity.scope, identity.session_handle, identity.idempotency_key);
    // Only a turn whose outcome is recorded is waited for: one still running keeps its refusal.
    if (!entry || entry->status != "completed") continue;
    sync::WithCancelResult either = sync::WithCancel(ctx);
    sync::Context::Registration ended = done.OnDone(either.cancel);
    either.ctx.Wait();
    either.cancel();
  }
}

Status Host::ReplayFrontGoalRejection(const sync::Context& ctx, std::string_view host_id,
                                      std::string_view session_id, std::string_view key,
                                      std::string_view fingerprint) {
  auto read = [&] {
    if (options_.front_goal_admission == nullptr)
      return Result<std::string>(errors::Fail(kErrNotFound));
    return options_.front_goal_admission->ReadFrontGoalRejection(ctx, host_id, session_id, key,
                                                                 fingerprint);
  };
  if (auto* rejections = dynamic_cast<FrontGoalRejectionStore*>(store_)) {
    const int64_t fence =
        DZ_TRY(rejections->FrontGoalRejectionFence(ctx, session_id, host_id, key, fingerprint));
    if (fence >= 0) {
      if (read()) return errors::Fail(FrontGoalAdmissionRejected());
      return errors::Fail(kErrAmbiguous);
    }
  }
  auto rejection = read();
  if (rejection) return errors::Fail(FrontGoalAdmissionRejected());
  if (!errors::Is(rejection.error(), kErrNotFound)) return errors::Fail(rejection.error());
  return {};
}

bool FrontGoalDefiniteGuardError(const errors::Error& err) {
  static const std::set<std::string_view> kHostCodes = {
      "front_goal_scope_changed",   "front_goal_source_invalid", "front_goal_subject_forbidden",
      "runtime_lease_expired",      "runtime_lease_mismatch",    "rsi_retired",
      "budget_boundary_unavailable"};
  if (const Fault* f = AsFault(err)) return kHostCodes.contains(f->code);
  if (const core::Fault* f = errors::As<core::Fault>(err))
    return f->code == "front_goal_admission_stale" || f->code == "authorization_denied";
  return false;
}

// The steps in their order; state the rollback needs is kept in p.
Host::PrepareResult Host::Prepare(const sync::Context& caller, std::string_view host_id,
                                  std::string_view session_id, const Lease& lease,
                                  TurnRequest request) {
  const platform::time::Instant started = DebugStageStart();
  // The writes of an earlier turn of the session that the store refused for want of space go
  // first: its admission must leave before this turn can take one.
  unrecorded_->Flush(session_id);
  PrepState p;
  p.ctx = caller;
  std::optional<TurnRequest> front_goal_claim;
  if (request.front_goal_start || request.front_goal_check) front_goal_claim = request;
  PrepareResult result = PrepareSteps(p, host_id, session_id, lease, std::move(request));
  // The exit actions in their order. First the claimed preparation's context ends and its
  // cancel function leaves the registry.
  if (p.cancel) {
    p.cancel();
    std::unique_lock lock(state_.mu);
    state_.preparation_cancels.erase(p.claimed_id);
  }
  // A new front-goal claim refused for good before dispatch is settled as rejected, and the
  // refusal is answered as that settlement. The settlement records an outcome: the preparation's
  // ended context does not stop it.
  bool settled = false;
  // The preparation at hand: the one claimed, or the rejection's own acquired below.
  std::optional<TurnPreparation> preparation = p.claimed;
  if (result.error && front_goal_claim && p.new_front_goal_claim &&
      (!p.transferred || p.fence_refused) && options_.front_goal_admission != nullptr &&
      FrontGoalDefiniteGuardError(*result.error)) {
    if (!preparation) {
      if (auto acquired = options_.front_goal_admission->AcquireFrontGoalRejection(
              sync::WithoutCancel(p.ctx), host_id, session_id, *front_goal_claim))
        preparation = std::move(*acquired);
    }
    // Settled with the preparation at hand, or none when the rejection's own could not be
    // acquired: the settlement decides what it can record.
    if (options_.front_goal_admission->SettleFrontGoalRejectedClaim(
            sync::WithoutCancel(p.ctx), host_id, session_id, preparation, p.budget,
            *front_goal_claim, p.began_journal)) {
      result.error = FrontGoalAdmissionRejected();
      settled = true;
    }
  }
  // What the settlement of a refusal at the final fence did not take is released; unsettled, the
  // turn ends as any admitted turn refused there: its entry failed, its reservation released.
  if (p.fence_refused && p.fence_cleanup) {
    p.fence_cleanup(settled);
    p.fence_cleanup = nullptr;
  }
  // A reservation kept past a source-scope refusal that nothing settled is given back.
  if (!settled && p.source_scope_refused && p.budget)
    (void)ReleaseBudgetPreparation(p.ctx, "prompt_rejected", *p.budget);
  // Rollback: a preparation at hand that was not transferred becomes retryable, a rejection's
  // whose settlement failed among them, so that it never stays running.
  if (!settled && result.error && preparation && !p.transferred &&
      !(p.claimed && p.preparation_dropped)) {
    if (auto* prep = dynamic_cast<TurnPreparationStore*>(store_)) {
      auto finishing = FinishingContext(p.ctx);
      (void)prep->RetryTurnPreparation(finishing.ctx, preparation->id, preparation->owner_id,
                                       "preparation_retryable");
      finishing.cancel();
    }
  }
  DebugStage(p.ctx, "host_prepare", started, result.error);
  return result;
}

}  // namespace darovidiz::sessionhost::host
