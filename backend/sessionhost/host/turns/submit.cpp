// Turn submission: the runtime operation around a prepared turn, its synchronous execution or
// its asynchronous task with a watcher that fences a turn that never proves an end.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "acp/connection/failure_stage.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"
#include "platform/sql/sql.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/editreceipts/edit_verification.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/interactions/memory_activities.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host/turns/preparation_hold.h"
#include "sessionhost/host/turns/prepare_internal.h"
#include "sessionhost/host/turns/submit_internal.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

namespace controller = runtimepolicy::controller;

bool Held(const errors::Error& err) {
  return errors::Is(err, kErrAmbiguous) || errors::Is(err, kErrUnresolved) ||
         errors::Is(err, kErrPreparationRunning);
}

// How a runtime proved that it is done with a prompt whose outcome is still unknown (it may have
// acted on it): it answered the prompt (with an error, or with a result that is not one), or its
// process went away while the prompt waited (the connection is closed with it). Neither can
// still be running the turn; a prompt that is still unanswered (a deadline) can.
enum class PromptEnd { kOpen, kAnswered, kProcessGone };
PromptEnd PromptEndOf(const errors::Error& err) {
  // A prompt that went quiet past its deadline and whose agent then answered the deadline's
  // cancel: answered.
  if (errors::As<acp::QuietPromptAnswered>(err) != nullptr) return PromptEnd::kAnswered;
  const auto* acp_error = errors::As<acp::ErrorDetail>(err);
  if (acp_error != nullptr && acp_error->op == "session/prompt") {
    if (acp_error->kind == acp::kKindProcess) return PromptEnd::kProcessGone;
    if (acp_error->kind == acp::kKindProtocol) return PromptEnd::kAnswered;
  }
  if (errors::As<acp::ProviderError>(err) != nullptr) return PromptEnd::kAnswered;
  return PromptEnd::kOpen;
}

// The journal's terminal statuses for what the provider proved.
std::string JournalStatus(std::string_view status) {
  if (status == "completed") return "completed";
  if (status == "cancelled" || status == "interrupted") return "interrupted";
  return "failed";
}

}  // namespace

void Host::BindNativeMemoryOrigin(const sync::Context& turn_ctx, const std::string& turn_id,
                                  const std::shared_ptr<LiveTurn>& live,
                                  std::string_view session_id, int64_t generation,
                                  const std::string& thread_id, const std::string& native_turn_id) {
  if (turn_ctx.Done() || !acp::MemoryOriginIdentifier(thread_id) ||
      !acp::MemoryOriginIdentifier(native_turn_id))
    return;
  auto lock = ResetLock(session_id);
  std::shared_lock reset(*lock);
  auto session = store_->Get(turn_ctx, session_id);
  if (!session || session->generation != generation) return;
  std::unique_lock state(state_.mu);
  auto it = state_.live_turns.find(turn_id);
  if (it == state_.live_turns.end() || it->second != live || state_.closed || !live->mcp_active ||
      !live->memory_active || live->memory_canceled || live->memory_origin_conflicted ||
      turn_ctx.Done() || !live->memory_native_turn.empty())
    return;
  live->memory_native_thread = thread_id;
  live->memory_native_turn = native_turn_id;
  live->memory_origin_ready.cancel();
}

void Host::FenceNativeMemoryOrigin(const std::string& turn_id,
                                   const std::shared_ptr<LiveTurn>& live) {
  std::unique_lock state(state_.mu);
  auto it = state_.live_turns.find(turn_id);
  if (it == state_.live_turns.end() || it->second != live) return;
  live->memory_origin_conflicted = true;
  live->memory_active = false;
  live->memory_origin_ready.cancel();
}

SubmitResult Host::Execute(const sync::Context& caller, const Lease& lease, PreparedTurn& turn) {
  const sync::Context ctx =
      DebugTurnContext(caller, turn.segment.host_id, turn.session.id, turn.request.idempotency_key);
  const platform::time::Instant started = DebugStageStart();
  SubmitResult result = ExecuteSteps(ctx, lease, turn);
  DebugStage(ctx, "host_execute", started, result.error);
  return result;
}

SubmitResult Host::ExecuteSteps(const sync::Context& ctx, const Lease& lease, PreparedTurn& turn) {
  const std::string turn_id = CanonicalTurnID(turn.session.id, turn.request.idempotency_key);
  const std::string& session_id = turn.session.id;
  const std::string& key = turn.request.idempotency_key;
  const sessionjournal::Identity identity = turn.identity;
  auto forced = [&](const sync::Context& c) { return TurnForced(c, session_id, key); };
  auto ambiguous_stop = [] {
    SubmitResult r;
    r.error = kErrAmbiguous;
    return r;
  };
  auto lock = ResetLock(session_id);
  std::shared_lock reset(*lock);
  if (forced(ctx)) return ambiguous_stop();

  TurnJournalEvent running;
  running.kind = "phase";
  running.phase = "running";
  if (Status s = journal_->AppendTurnEvent(ctx, identity, running); !s)
    return CompleteDeterministicFailure(ctx, "progress_persistence_failed", s.error(), lease, turn,
                                        &reset);
  const bool returning =
      turn.segment.status == "preparing" && turn.segment.reason_code == "native_session_return";
  if (returning && !Matches(Patterns().provider_handle, turn.segment.provider_handle)) {
    return CompleteDeterministicFailure(
        ctx, "native_session_return_unavailable",
        MakeFault("native_session_return_unavailable", 409,
                  "The previous native session is unavailable. Recover the harness, or "
                  "explicitly start a new session in this harness."),
        lease, turn, &reset);
  }
  std::string handle;
  if (turn.segment.status == "active" || returning ||
      (turn.segment.status == "preparing" && turn.segment.reason_code == "native_session_import")) {
    handle = turn.segment.provider_handle;
    if (handle.empty()) {
      auto stored = store_->ProviderHandle(ctx, session_id, turn.session.generation);
      if (!stored)
        return CompleteDeterministicFailure(ctx, "provider_handle_unavailable", stored.error(),
                                            lease, turn, &reset);
      handle = *stored;
    }
  }
  // The switch-target preparation this turn starts on, if any. From here a failure before the
  // runtime took the turn also retires the claim.
  TargetClaim claim;
  if (options_.switch_targets != nullptr) {
    auto claimed = options_.switch_targets->ClaimPreparedTarget(ctx, lease, turn);
    if (!claimed)
      return HoldAmbiguous(ctx, "target_preparation_unavailable", claimed.error(), lease, turn,
                           &reset);
    claim = std::move(*claimed);
    if (claim.receipt) handle = claim.receipt->provider_handle;
  }
  auto fail = [&](std::string_view code, const errors::Error& cause, bool native_gone = false) {
    SubmitResult r =
        CompleteDeterministicFailure(ctx, code, cause, lease, turn, &reset, native_gone);
    if (claim.preparation_id.empty() || !r.status.turn || r.status.turn->status != "failed")
      return r;
    std::vector<errors::Error> errs;
    if (r.error) errs.push_back(*r.error);
    Status retired = options_.switch_targets->RetireFailedTargetPreparationClaim(
        sync::Background(), claim.preparation_id, key, turn.fingerprint,
        "known_predispatch_failure");
    if (!retired) {
      errs.push_back(retired.error());
    } else if (auto* targets = dynamic_cast<TargetSessionProvider*>(provider_);
               targets != nullptr && claim.receipt) {
      if (Status s = targets->RetirePreparedTargetSession(*claim.receipt); !s)
        errs.push_back(s.error());
    }
    r.error = errors::Join(errs);
    return r;
  };
  // The selection the turn is handed to its runtime with, for the session's live description and
  // for a child's result delivered into it later.
  DispatchSelection selection;
  selection.model = turn.model;
  selection.effort = turn.effort;
  selection.mode = turn.mode;
  selection.speed = turn.request.speed.value_or("");
  selection.fast = turn.request.fast;
  selection.claude_ultracode = turn.request.claude_ultracode;
  selection.context_window_tokens = turn.request.context_window_tokens;
  auto* preparations = dynamic_cast<TurnPreparationStore*>(store_);
  auto* selections = dynamic_cast<DispatchSelectionStore*>(store_);
  auto* starts = dynamic_cast<DispatchStartStore*>(store_);
  const bool mark = preparations != nullptr && !turn.admission.id.empty();
  if (mark && selections != nullptr && starts != nullptr) {
    // Both in one commit.
    DispatchStart started = starts->StartDispatch(ctx, session_id, turn.admission.id, selection);
    if (!started.marked) return fail("dispatch_fence_failed", started.marked.error());
    if (!started.recorded) return fail("selection_persistence_failed", started.recorded.error());
  } else {
    if (mark) {
      if (Status s = preparations->MarkTurnDispatching(ctx, session_id, turn.admission.id); !s)
        return fail("dispatch_fence_failed", s.error());
    }
    if (selections != nullptr) {
      if (Status s =
              selections->RecordDispatchSelection(ctx, session_id, turn.admission.id, selection);
          !s)
        return fail("selection_persistence_failed", s.error());
    }
  }

  // Registration: the cancel fence is read and the turn registered under one state lock.
  auto live = sync::WithCancel(ctx);
  auto record = std::make_shared<LiveTurn>();
  record->cancel = live.cancel;
  record->identity = identity;
  record->session_id = std::string(session_id);
  record->lease_id = lease.lease_id;
  record->budget = turn.budget;
  record->mcp_active = turn.verified_mcp_role != SessionMCPRole::kNone;
  record->memory_parent = turn.verified_mcp_role == SessionMCPRole::kParent;
  record->context = live.ctx;
  {
    std::unique_lock state(state_.mu);
    if (state_.closed) {
      state.unlock();
      live.cancel();
      return HoldAmbiguous(ctx, "host_shutdown_before_dispatch", kErrAmbiguous, lease, turn,
                           &reset);
    }
    auto fence = journal_->Progress(ctx, identity, 0);
    if (!fence || fence->cancel_requested || ctx.Done()) {
      state.unlock();
      live.cancel();
      if (!fence) return fail("cancel_fence_unavailable", fence.error());
      return fail("acp_canceled", sync::kErrCanceled);
    }
    state_.live_turns[turn_id] = record;
  }
  reset.unlock();
  // Clean-up on every way out from here, once the outcome is recorded and the reset lock of
  // that moment released: the edit verification ends, then the turn context, then the live
  // entry goes, when it is still this turn's, and its done signal closes.
  struct Cleanup {
    Host* host;
    std::string turn_id;
    std::shared_ptr<LiveTurn> record;
    std::shared_lock<std::shared_mutex>* reset;
    ~Cleanup() {
      if (reset->owns_lock()) reset->unlock();
      if (record->edit_verifier) record->edit_verifier->End();
      record->cancel();
      std::unique_lock state(host->state_.mu);
      auto it = host->state_.live_turns.find(turn_id);
      if (it != host->state_.live_turns.end() && it->second == record)
        host->state_.live_turns.erase(it);
      state.unlock();
      host->memory_activities_->RetireMemoryObservations(record);
      record->done.cancel();
    }
  } cleanup{this, turn_id, record, &reset};
  // Edit verification starts with the registered turn, before anything reaches the runtime:
  // the inventory it takes is the workspace as the turn found it.
  ProviderRequest request;
  BeginOwnedEdits(live.ctx, turn_id, record, turn, request);

  auto events = std::make_shared<EventErrors>();
  reset.lock();
  if (forced(sync::Background())) return ambiguous_stop();
  turn.execution_started_at_ms = NowMS();
  {
    TurnJournalEvent timing;
    timing.kind = "timing";
    timing.execution.emplace();
    timing.execution->server_phase = "running";
    timing.execution->started_at_ms = turn.execution_started_at_ms;
    timing.execution->elapsed_ms = 0;
    if (Status s = journal_->AppendTurnEvent(ctx, identity, timing); !s)
      return fail("progress_persistence_failed", s.error());
  }
  reset.unlock();
  const platform::time::Instant provider_start = DebugStageStart();
  const auto dispatch_start = std::chrono::steady_clock::now();
  if (Status done = live.ctx.Err(); !done) {
    reset.lock();
    return fail("acp_canceled", done.error());
  }

  request.prepared_target_session = claim.receipt;
  request.host_id = turn.segment.host_id;
  request.session_id = session_id;
  request.turn_id = turn_id;
  request.provider_handle = handle;
  request.input = turn.request.input;
  request.model = turn.model;
  request.effort = turn.effort;
  request.mode = turn.mode;
  request.speed = turn.request.speed.value_or("");
  request.fast = turn.request.fast;
  request.claude_ultracode = turn.request.claude_ultracode;
  request.context_window_tokens = turn.request.context_window_tokens;
  request.claude_explicit_model = turn.request.claude_explicit_model;
  request.command = turn.request.command.value_or("");
  request.skill = turn.request.skill.value_or("");
  request.bootstrap_handoff = turn.handoff;
  request.session_mcp_role = turn.verified_mcp_role;
  request.prompt = turn.prompt;
  request.application_prompt = turn.application_prompt;
  request.prompt_context = turn.prompt_context;
  request.framework = turn.framework;
  request.vantorel_link = turn.vantorel_link;
  request.mcp_servers = turn.mcp_servers;
  if (turn.computer_route) {
    request.codex_computer_route = acp::CodexComputerRoutePolicy{
        turn.computer_route->provider, std::to_string(turn.computer_route->revision),
        turn.computer_route->source_sha256, turn.computer_route->validate_current};
  }
  for (const NativeConnection& c : turn.request.native_connections)
    request.native_connections.push_back({c.id, c.kind});
  for (const Attachment& a : turn.attachments)
    request.attachments.push_back({a.type, a.name, a.mime_type.value_or(""), a.data, a.text});
  request.on_prompt_dispatch = [this, turn_id, record, turn_ctx = live.ctx,
                                computer = SuppliedComputerDescriptor(turn.mcp_servers),
                                question = SuppliedQuestionDescriptor(turn.mcp_servers)] {
    std::unique_lock state(state_.mu);
    auto it = state_.live_turns.find(turn_id);
    if (it == state_.live_turns.end() || it->second != record || record->memory_canceled ||
        record->memory_origin_conflicted || state_.closed || turn_ctx.Done())
      return;
    record->question_active = question;
    record->computer_active = computer;
    record->memory_active = record->mcp_active;
  };
  request.on_event = [this, identity, events, lock, session_id = turn.session.id,
                      key](const ProviderEvent& e) {
    std::shared_lock hold(*lock);
    if (TurnForced(sync::Background(), session_id, key)) return;
    bool first = false;
    {
      std::lock_guard guard(events->mu);
      first = !events->accepted_once;
      events->accepted_once = true;
    }
    const Status valid = ValidateProviderEvent(e);
    // The acceptance and the first event in one commit where the journal can; where it cannot,
    // or either step refuses, nothing was written and the two steps answer for themselves.
    if (first && valid &&
        journal_->AcceptWithTurnEvent(sync::Background(), identity, JournalEventOf(e))) {
      return;
    }
    if (first) {
      if (Status s = journal_->MarkAccepted(sync::Background(), identity); !s)
        events->Store(s.error());
    }
    if (!valid) {
      events->Store(valid.error());
      return;
    }
    if (Status s = journal_->AppendTurnEvent(sync::Background(), identity, JournalEventOf(e)); !s)
      events->Store(s.error());
  };
  request.on_native_origin_conflict = [this, turn_id, record] {
    FenceNativeMemoryOrigin(turn_id, record);
  };
  request.on_native_turn_started = [this, turn_id, record, turn_ctx = live.ctx,
                                    session_id = turn.session.id,
                                    generation = turn.session.generation](
                                       const std::string& thread_id, const std::string& native) {
    BindNativeMemoryOrigin(turn_ctx, turn_id, record, session_id, generation, thread_id, native);
  };
  request.cancellation_check = [this, events, record, turn_ctx = live.ctx] {
    std::lock_guard guard(events->mu);
    std::shared_lock state(state_.mu);
    return record->memory_canceled || state_.closed || events->err.has_value() || turn_ctx.Done();
  };
  Result<ProviderOutcome> outcome = provider_->Submit(live.ctx, std::move(request));

  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - dispatch_start)
                              .count();
  {
    std::unique_lock state(state_.mu);
    if (auto it = state_.live_turns.find(turn_id);
        it != state_.live_turns.end() && it->second == record)
      record->mcp_active = false;
  }
  DebugStage(live.ctx, "host_provider_submit", provider_start,
             outcome ? std::nullopt : std::optional<errors::Error>(outcome.error()));
  std::optional<errors::Error> event_error;
  {
    std::lock_guard guard(events->mu);
    event_error = events->err;
  }
  reset.lock();
  if (forced(sync::Background())) return ambiguous_stop();
  turn.execution_elapsed_ms = elapsed;
  // The journal refused the turn's events for want of space: whatever the runtime answered, the
  // turn cannot be shown, so it ends failed here, and its end is written once space is back.
  if (event_error && platform::sql::IsStorageFull(*event_error))
    return fail("progress_persistence_failed", *event_error);

  // An unproved end is held under its own reason. One the daemon's stop cancelled before its
  // runtime proved an end also carries the stop's mark: its runtime goes with this process, and
  // the next start's recovery ends it as interrupted.
  auto hold_unproved = [&](std::string_view reason, const errors::Error& err) {
    return HoldAmbiguous(ctx, reason, err, lease, turn, &reset, Closed());
  };

  auto commit_segment = [&](std::string_view outcome_handle) -> Status {
    auto session =
        ActivateObservedProvider(ctx, session_id, turn.segment.ordinal, turn.session.generation,
                                 Opaque("ack_", {turn_id}), outcome_handle);
    if (!session) return errors::Fail(session.error());
    turn.session = *session;
    turn.transition = session->transition;
    return {};
  };

  if (!outcome) {
    const errors::Error err = outcome.error();
    const ProviderFailure* failure = AsProviderFailure(err);
    std::string code = "provider_outcome_unknown";
    bool ambiguous = true;
    if (failure != nullptr) {
      if (!failure->FailureCode().empty()) code = failure->FailureCode();
      ambiguous = failure->OutcomeAmbiguous();
    }
    if (!ambiguous) return fail(code, err);
    // A runtime that is done with the prompt ends the turn as failed with its code, whatever it
    // did before: holding it would lock the session for good, since no later observation can
    // prove more. (A claimed switch target keeps the hold, which its recovery settles.)
    const PromptEnd end = claim.preparation_id.empty() ? PromptEndOf(err) : PromptEnd::kOpen;
    // A new segment whose runtime session may have run the turn keeps that session: the
    // handle that came with the failure is committed before the turn is held or ended. A
    // session whose process is gone is not kept: the next turn starts a new one.
    const ProviderOutcome* carried = OutcomeOfProviderError(err);
    if (turn.segment.status == "preparing" && carried != nullptr &&
        !carried->provider_handle.empty() && end != PromptEnd::kProcessGone) {
      if (!Matches(Patterns().provider_handle, carried->provider_handle)) {
        return HoldAmbiguous(ctx, "provider_handle_unproved",
                             *errors::Join({err, kErrInvalidRequest}), lease, turn, &reset);
      }
      if (Status s = commit_segment(carried->provider_handle); !s) {
        return HoldAmbiguous(ctx, "segment_commit_failed", *errors::Join({err, s.error()}), lease,
                             turn, &reset);
      }
      turn.segment.status = "active";
    }
    // An active segment's native session went with the process: the session moves onto a
    // fresh one, or no later turn could continue it.
    if (end == PromptEnd::kProcessGone) return fail(code, err, turn.segment.status == "active");
    if (end != PromptEnd::kOpen) return fail(code, err);
    return hold_unproved(code, err);
  }
  ProviderOutcome out = *outcome;
  if (event_error) {
    out.ambiguous = true;
    if (out.reason_code.empty()) out.reason_code = "progress_persistence_failed";
  }
  if (out.ambiguous)
    return hold_unproved(DefaultReason(out.reason_code, "provider_outcome_unknown"), kErrAmbiguous);
  if (out.status != "completed" && out.status != "failed" && out.status != "interrupted")
    return hold_unproved("provider_terminal_unproved", kErrAmbiguous);
  if (turn.segment.status == "preparing") {
    if (!Matches(Patterns().provider_handle, out.provider_handle))
      return HoldAmbiguous(ctx, "provider_handle_unproved", kErrAmbiguous, lease, turn, &reset);
    if (Status s = commit_segment(out.provider_handle); !s)
      return HoldAmbiguous(ctx, "segment_commit_failed", s.error(), lease, turn, &reset);
    // The first turn on a switch's target proves the switch: its transition is acknowledged.
    if (turn.transition && turn.transition->stage == "verifying") {
      auto acknowledged =
          store_->AcknowledgeSwitch(ctx, turn.transition->id, turn.transition->version);
      if (!acknowledged)
        return HoldAmbiguous(ctx, "handoff_ack_failed", acknowledged.error(), lease, turn, &reset);
      turn.transition = *acknowledged;
      turn.session.transition = *acknowledged;
    }
  }

  if (!claim.preparation_id.empty()) {
    if (Status s = options_.switch_targets->ConsumeTargetPreparation(ctx, claim.preparation_id, key,
                                                                     turn.fingerprint);
        !s)
      return HoldAmbiguous(ctx, "target_receipt_commit_failed", s.error(), lease, turn, &reset);
  }

  AcceptedTurn accepted = AcceptedTurnOf(turn, out);
  const ContextCaptureAdmission& admitted = turn.context_capture;
  accepted.context_capture_admission = ContextCaptureAdmissionReceipt{
      .available = admitted.available,
      .policy = {.enabled = admitted.policy && admitted.policy->enabled,
                 .revision = admitted.policy ? admitted.policy->revision : 0},
      .no_memory_writes = admitted.suppressed,
      .context_revision = admitted.revision};
  if (auto progress = journal_->Progress(sync::WithoutCancel(ctx), identity, 0);
      progress && progress->execution && progress->execution->usage_present) {
    const sessionjournal::ExecutionState& e = *progress->execution;
    TurnUsage usage{e.cost_usd_ticks, e.cost_provenance, e.input_tokens, e.output_tokens,
                    e.total_tokens};
    if (ValidTurnUsage(usage)) accepted.usage = std::move(usage);
  }
  auto receipt = domain::TaggedJSON(accepted);
  if (!receipt) {
    SubmitResult r;
    r.error = receipt.error();
    return r;
  }
  // A turn that its watcher fenced meanwhile stays held: the budget is not settled against an
  // ambiguous journal entry.
  if (auto entry = journal_->Resolve(sync::WithoutCancel(ctx), identity.scope,
                                     identity.session_handle, identity.idempotency_key);
      entry && entry->status == "ambiguous") {
    return HoldAmbiguous(ctx, entry->ambiguity_reason, kErrAmbiguous, lease, turn, &reset);
  }
  if (turn.budget && options_.budget != nullptr) {
    std::optional<controller::HostUsage> settled_usage;
    if (out.usage) {
      settled_usage = controller::HostUsage{out.usage->cost_usd_ticks, out.usage->cost_provenance,
                                            out.usage->input_tokens, out.usage->output_tokens,
                                            out.usage->total_tokens};
    }
    reset.unlock();
    auto settle_ctx = FinishingContext(ctx);
    Status settled = options_.budget->Settle(
        settle_ctx.ctx, *turn.budget,
        controller::BudgetOutcome{JournalStatus(out.status), settled_usage});
    settle_ctx.cancel();
    reset.lock();
    if (forced(sync::Background())) return ambiguous_stop();
    // A ledger out of space: the turn cannot be recorded as it ran, so it ends failed, and its
    // reservation is settled as failed, with the usage it had, once space is back.
    if (!settled && platform::sql::IsStorageFull(settled.error()))
      return EndUnrecorded(
          ctx, lease, turn, settled.error(), nullptr, {},
          UnrecordedBudget{*turn.budget, controller::BudgetOutcome{"failed", settled_usage}, ""});
    if (!settled)
      return HoldAmbiguous(ctx, "budget_settlement_failed", settled.error(), lease, turn, &reset);
  }
  if (Status timed = RecordTerminalTiming(ctx, out.status, turn); !timed)
    std::fprintf(stderr, "sessionhost: terminal execution timing unavailable\n");
  auto finishing = FinishingContext(ctx);
  Status completed =
      journal_->Complete(finishing.ctx, identity, *receipt, JournalStatus(out.status));
  if (!completed) {
    finishing.cancel();
    if (platform::sql::IsStorageFull(completed.error()))
      return EndUnrecorded(ctx, lease, turn, completed.error());
    SubmitResult r;
    r.error = completed.error();
    return r;
  }
  HoldTurnEndForTests(ctx, turn.request.idempotency_key);
  std::optional<ContextCaptureStatus> capture;
  if (options_.context_capture != nullptr)
    capture = options_.context_capture->CaptureWorkingContext(ctx, turn, *receipt);
  (void)store_->ReleaseTurn(finishing.ctx, session_id, turn.admission.id);
  finishing.cancel();
  SubmitResult r;
  r.status = ScopedStatus(ctx, lease, turn, "completed");
  r.status.context_capture = std::move(capture);
  r.status.turn = accepted;
  r.status.turn_receipt = *receipt;
  return r;
}

bool Host::StartAsyncTurn(const sync::Context& caller, TurnCompletion on_complete,
                          const Lease& lease, PreparedTurn turn) {
  // The turn's context: the caller's values but not its cancellation, its deadline and the
  // host's asynchronous time-out.
  sync::WithCancelResult base = sync::WithCancel(sync::WithoutCancel(caller));
  sync::Context turn_ctx = base.ctx;
  std::vector<sync::CancelFunc> cancels{base.cancel};
  if (auto deadline = caller.Deadline()) {
    auto d = sync::WithDeadline(turn_ctx, *deadline);
    turn_ctx = d.ctx;
    cancels.push_back(d.cancel);
  }
  if (options_.async_turn_timeout > std::chrono::nanoseconds(0)) {
    auto t = sync::WithTimeout(
        turn_ctx, std::chrono::duration_cast<sync::Duration>(options_.async_turn_timeout));
    turn_ctx = t.ctx;
    cancels.push_back(t.cancel);
  }
  sync::CancelFunc cancel = [cancels] {
    for (const auto& c : cancels) c();
  };
  {
    std::unique_lock lock(state_.mu);
    if (state_.closed) {
      lock.unlock();
      cancel();
      return false;
    }
    state_.turns_wg.Add(1);
    state_.watchers_wg.Add(1);
  }
  auto done = std::make_shared<sync::WithCancelResult>(sync::WithCancel(sync::Background()));
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto owned = std::make_shared<PreparedTurn>(std::move(turn));
  // On a thread that waits for turns when there is one: a thread started for each turn waits
  // for its first scheduler slice, some milliseconds on a busy machine, before the turn begins.
  turn_runners_->Run(
      [this, lease, owned, turn_ctx, cancel, done, finished, on_complete = std::move(on_complete)] {
        SubmitResult r = Execute(turn_ctx, lease, *owned);
        finished->store(TerminalStatus(r.status.status));
        if (on_complete) on_complete(r.error, r.status);
        EndRuntimeOperation(owned->segment.host_id);
        cancel();
        done->cancel();
        state_.turns_wg.Done();
      });
  const sessionjournal::Identity identity = owned->identity;
  sync::Context closing = closing_.ctx;
  std::chrono::nanoseconds grace = options_.async_cleanup_grace;
  if (grace <= std::chrono::nanoseconds(0)) grace = std::chrono::seconds(2);
  std::thread([this, identity, closing, turn_ctx, cancel, done, finished, grace] {
    auto any = sync::WithCancel(sync::Background());
    auto r1 = closing.OnDone(any.cancel);
    auto r2 = turn_ctx.OnDone(any.cancel);
    auto r3 = done->ctx.OnDone(any.cancel);
    any.ctx.Wait();
    std::string reason;
    if (done->ctx.Done()) {
      if (finished->load()) {
        state_.watchers_wg.Done();
        return;
      }
      reason = "async_terminal_unproved";
    } else {
      if (closing.Done()) {
        reason = "host_shutdown_unresolved";
      } else {
        auto err = turn_ctx.Err();
        reason = !err && errors::Is(err.error(), sync::kErrDeadlineExceeded)
                     ? "async_deadline_exceeded"
                     : "async_terminal_unproved";
      }
      cancel();
    }
    if (options_.async_cleanup_started) options_.async_cleanup_started();
    // The grace, then one more look without waiting: a turn that proved its end as the grace
    // ran out is not fenced.
    if ((done->ctx.WaitFor(std::chrono::duration_cast<sync::Duration>(grace)) ||
         done->ctx.Done()) &&
        finished->load()) {
      state_.watchers_wg.Done();
      return;
    }
    auto fence = FinishingContext(turn_ctx);
    const platform::time::Instant fence_start = DebugStageStart();
    Status marked = journal_->MarkAmbiguous(fence.ctx, identity, reason);
    fence.cancel();
    if (!marked) {
      std::fprintf(stderr, "sessionhost: failed to fence expired async turn: %s\n",
                   marked.error().Message().c_str());
      DebugStage(turn_ctx, "host_async_fence", fence_start, marked.error());
    }
    state_.watchers_wg.Done();
  }).detach();
  return true;
}

SubmitResult Host::Submit(const sync::Context& caller, std::string_view host_id,
                          std::string_view session_id, TurnRequest request, bool async) {
  return SubmitWith(caller, host_id, session_id, std::move(request), async, nullptr);
}

SubmitResult Host::SubmitWith(const sync::Context& caller, std::string_view host_id,
                              std::string_view session_id, TurnRequest request, bool async,
                              TurnCompletion on_complete) {
  sync::Context ctx = DebugTurnContext(caller, host_id, session_id, request.idempotency_key);
  const platform::time::Instant started = DebugStageStart();
  // The steps, whose way out releases a reset lock taken for a shutdown hold and then ends the
  // runtime operation while Submit still owns it; the debug stage is reported after both.
  auto steps = [&]() -> SubmitResult {
    SubmitResult result;
    auto begun = BeginRuntimeOperation(host_id);
    if (!begun) {
      result.error = begun.error();
      return result;
    }
    const Lease lease = *begun;
    RuntimeOperationHold operation{this, std::string(host_id)};
    bool& handed_over = operation.handed_over;
    const std::string key = request.idempotency_key;
    // A conversation the runtime can no longer resume is left for a fresh one before the turn,
    // which then says so in its events: the turn runs rather than failing on the resume.
    auto fresh = turn_resets_->FreshConversationForTurn(ctx, host_id, session_id, request);
    if (!fresh) {
      result.error = fresh.error();
      return result;
    }
    if (*fresh) HoldMovedTurnForTests(ctx, key);
    PrepareResult prepared = Prepare(ctx, host_id, session_id, lease, std::move(request));
    if (prepared.error) {
      const errors::Error err = *prepared.error;
      if (!Held(err)) {
        result.error = err;
        return result;
      }
      auto progress = Progress(ctx, session_id, key, 0);
      if (!progress) {
        result.error = err;
        return result;
      }
      result.status = std::move(*progress);
      if (!(async && (errors::Is(err, kErrUnresolved) || errors::Is(err, kErrPreparationRunning))))
        result.error = err;
      return result;
    }
    if (prepared.replayed) {
      result.status = StatusFromEntry(ctx, lease, prepared.turn);
      return result;
    }
    if (*fresh) {
      prepared.turn.fresh_conversation = true;
      TurnJournalEvent moved;
      moved.kind = "phase";
      moved.phase = std::string(kFreshConversationPhase);
      (void)journal_->AppendTurnEvent(ctx, prepared.turn.identity, moved);
    }
    if (!async) return Execute(ctx, lease, prepared.turn);
    TurnStatus pending;
    pending.status = "pending";
    pending.receipt = lease;
    pending.progress_identity = prepared.turn.identity;
    pending.session = prepared.turn.session;
    pending.transition = prepared.turn.transition;
    const sessionjournal::Identity identity = prepared.turn.identity;
    handed_over = true;
    if (StartAsyncTurn(ctx, std::move(on_complete), lease, prepared.turn)) {
      auto progress = journal_->Progress(ctx, identity, 0);
      pending.progress = progress ? std::move(*progress) : sessionjournal::Progress{};
      result.status = std::move(pending);
      return result;
    }
    handed_over = false;
    auto lock = ResetLock(session_id);
    std::shared_lock reset(*lock);
    return HoldAmbiguous(ctx, "host_shutdown_before_dispatch", kErrAmbiguous, lease, prepared.turn,
                         &reset);
  };
  SubmitResult result = steps();
  DebugStage(ctx, "host_submit", started, result.error);
  return result;
}

}  // namespace darovidiz::sessionhost::host
