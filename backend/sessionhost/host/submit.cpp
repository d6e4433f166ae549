// Turn submission: the runtime operation around a prepared turn, its synchronous execution or
// its asynchronous task with a watcher that fences a turn that never proves an end.
#include <atomic>
#include <thread>

#include "internal/canonical/canonical.h"
#include "platform/text/text.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/prepare_internal.h"
#include "sessionhost/host/turn.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

namespace controller = runtimepolicy::controller;

// Steps that must finish whatever the caller does: its values (the debug correlation) without
// its end, for at most 5 seconds.
sync::WithCancelResult Finishing(const sync::Context& caller) {
  return sync::WithTimeout(sync::WithoutCancel(caller), std::chrono::seconds(5));
}

// These errors mean that a turn under this key is already on record or still being prepared, so
// Submit looks up its progress instead of answering with the error alone.
bool Held(const errors::Error& err) {
  return errors::Is(err, kErrAmbiguous) || errors::Is(err, kErrUnresolved) ||
         errors::Is(err, kErrPreparationRunning);
}

// The journal's terminal statuses for what the provider proved.
std::string JournalStatus(std::string_view status) {
  // A status not named here counts as failed. The journal's word can differ from the provider's:
  // "cancelled" is stored as "interrupted", while the receipt Execute writes keeps "cancelled".
  if (status == "completed") return "completed";
  if (status == "cancelled" || status == "interrupted") return "interrupted";
  return "failed";
}

// Keeps at most 24 texts and 64000 bytes in total. With texts of 60000 and 10000 bytes, the second
// is cut to at most 4000; once the budget reaches 0, the loop ends before the next one.
std::vector<std::string> BoundedAssistant(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  size_t budget = 64000;
  for (const auto& t : texts) {
    if (out.size() == 24 || budget == 0) break;
    // NUL characters go first, because one at either end would keep the white space behind it from
    // being trimmed.
    std::string clean;
    for (char c : t)
      if (c != '\0') clean += c;
    std::string_view trimmed = platform::text::TrimSpace(clean);
    trimmed = platform::text::CutUTF8(trimmed, budget);
    // A blank text takes neither one of the 24 places nor any budget.
    if (trimmed.empty()) continue;
    budget -= trimmed.size();
    out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace

// Builds the answer from the journal alone, without reporting an error: when the entry cannot be
// resolved the status stays empty, and when the progress cannot be read it stays unset.
TurnStatus Host::StatusFromEntry(const sync::Context& ctx, const Lease& lease,
                                 const PreparedTurn& turn) {
  TurnStatus s;
  s.lease_id = lease.lease_id;
  s.lease_generation = lease.generation;
  s.session = turn.session;
  s.transition = turn.transition;
  auto entry = journal_->Resolve(ctx, turn.identity.scope, turn.identity.session_handle,
                                 turn.identity.idempotency_key);
  if (entry) {
    s.status = entry->status;
    s.receipt = entry->receipt;
    // A completed entry answers with its receipt's own status ("completed", "failed", ...).
    if (entry->status == "completed") {
      // A receipt that does not decode to an object with a string "status" leaves the entry's
      // "completed" in place.
      auto decoded = canonical::Decode(entry->receipt);
      if (decoded && decoded->kind() == canonical::Kind::Object) {
        const canonical::Value* status = decoded->AsObject().Find("status");
        if (status != nullptr && status->kind() == canonical::Kind::String)
          s.status = std::string(status->AsString());
      }
    }
  }
  auto progress = journal_->Progress(ctx, turn.identity, 0);
  if (progress) s.progress = std::move(*progress);
  return s;
}

// Looks in the journal first and falls back to the preparation row, which covers a turn that has
// no journal entry yet.
Result<TurnStatus> Host::Progress(const sync::Context& ctx, std::string_view session_id,
                                  std::string_view idempotency_key, int64_t) {
  Lease lease;
  Session session = DZ_TRY(store_->Get(ctx, session_id));
  auto found = FindJournal(ctx, idempotency_key, session);
  if (found) {
    PreparedTurn turn;
    turn.session = session;
    turn.transition = session.transition;
    turn.identity = found->second;
    // Without a current lease the answer still goes out, with a default lease.
    if (auto current = CurrentLease(found->second.scope.host_id)) lease = *current;
    return StatusFromEntry(ctx, lease, turn);
  }
  // Only a proved "not found" leads on to the preparations. Another journal failure is returned,
  // so that an unreadable journal is not taken for a turn that never reached it.
  if (!errors::Is(found.error(), kErrNotFound)) return errors::Fail(found.error());
  auto* preparations = dynamic_cast<TurnPreparationStore*>(store_);
  if (preparations == nullptr) return errors::Fail(kErrNotFound);
  sessionhost::TurnPreparation prep =
      DZ_TRY(preparations->TurnPreparation(ctx, session_id, idempotency_key));
  TurnStatus s;
  if (auto current = CurrentLease(prep.host_id)) {
    s.lease_id = current->lease_id;
    s.lease_generation = current->generation;
  }
  // A preparation's "running" is about preparing, not about the provider running the turn, so it
  // is shown as "preparing"; other statuses pass unchanged.
  s.status = prep.status == "running" ? "preparing" : prep.status;
  s.session = session;
  s.transition = session.transition;
  return s;
}

// Ends a turn whose outcome is unknown: the journal entry is marked, the budget reservation is
// held, not settled, and the turn's admission is not released here. The result always carries
// kErrAmbiguous joined with the given error.
SubmitResult Host::HoldAmbiguous(const sync::Context& ctx, std::string_view reason,
                                 const errors::Error& err, const Lease& lease, PreparedTurn& turn) {
  // A reason that does not have the form of a reason code is replaced, so free text from a
  // provider failure is not recorded.
  const std::string why =
      Matches(Patterns().reason_code, reason) ? std::string(reason) : "provider_outcome_unknown";
  auto finishing = Finishing(ctx);
  const platform::time::Instant hold_start = DebugStageStart();
  Status marked = journal_->MarkAmbiguous(finishing.ctx, turn.identity, why);
  // A hold the journal could not record is told to the diagnostics; recovery settles the turn.
  if (!marked) DebugStage(ctx, "host_ambiguous_hold", hold_start, marked.error());
  // The budget is held even when the journal could not be marked.
  if (turn.budget && options_.budget != nullptr)
    (void)options_.budget->HoldAmbiguous(finishing.ctx, *turn.budget, why);
  finishing.cancel();
  SubmitResult r;
  // The status is read on a background context, since the caller's may have ended already. It is
  // then set to "ambiguous" whatever the journal says, which matters when the marking failed.
  r.status = StatusFromEntry(sync::Background(), lease, turn);
  r.status.status = "ambiguous";
  std::vector<errors::Error> joined{kErrAmbiguous, err};
  if (!marked) joined.push_back(errors::Error("record ambiguity: " + marked.error().Message()));
  r.error = *errors::Join(joined);
  return r;
}

// Runs a prepared turn at the provider and records its end. A proved outcome is completed in the
// journal, settled in the budget and released from the store; an unproved one goes to
// HoldAmbiguous. It blocks until the provider returns, on the caller's thread for a synchronous
// turn and on the task of StartAsyncTurn otherwise.
SubmitResult Host::Execute(const sync::Context& ctx, const Lease& lease, PreparedTurn& turn) {
  const std::string turn_id = CanonicalTurnID(turn.session.id, turn.request.idempotency_key);
  auto live = sync::WithCancel(ctx);
  {
    // The cancel function is listed under the turn's id only while the provider call runs; it is
    // taken out again before live is cancelled below.
    std::unique_lock lock(state_.mu);
    state_.live_cancels[turn_id] = live.cancel;
  }
  turn.execution_started_at_ms = NowMS();
  ProviderRequest request;
  request.host_id = turn.segment.host_id;
  request.session_id = turn.session.id;
  request.turn_id = turn_id;
  request.provider_handle = turn.segment.provider_handle;
  request.input = turn.request.input;
  request.model = turn.model;
  request.effort = turn.effort;
  request.mode = turn.mode;
  request.speed = turn.request.speed.value_or("");
  request.fast = turn.request.fast;
  request.claude_ultracode = turn.request.claude_ultracode;
  request.claude_explicit_model = turn.request.claude_explicit_model;
  request.prepared_target = turn.handoff.has_value();
  request.session_mcp_role = turn.verified_mcp_role;
  request.prompt = turn.prompt;
  request.application_prompt = turn.application_prompt;
  request.prompt_context = turn.prompt_context;
  request.framework = turn.framework;
  request.mcp_servers = turn.mcp_servers;
  // The event callback holds its own copies of the identity and the context, so it does not refer
  // back into the turn.
  const sessionjournal::Identity identity = turn.identity;
  request.on_event = [this, identity, ctx = live.ctx](const ProviderEvent& e) {
    sessionjournal::PublicEvent event;
    event.kind = e.kind;
    event.text = e.text;
    event.phase = e.phase;
    (void)journal_->AppendEvent(ctx, identity, event);
  };
  Result<ProviderOutcome> outcome = provider_->Submit(live.ctx, std::move(request));
  {
    std::unique_lock lock(state_.mu);
    state_.live_cancels.erase(turn_id);
  }
  live.cancel();
  turn.execution_elapsed_ms = NowMS() - turn.execution_started_at_ms;
  // Taken only after the provider call, so that a long turn does not hold it. It is shared, so it
  // excludes just exclusive holders, and it is kept until the return so that none of them comes
  // between the records written below.
  auto lock = ResetLock(turn.session.id);
  std::shared_lock reset(*lock);
  if (!outcome) {
    const ProviderFailure* failure = AsProviderFailure(outcome.error());
    // Only a failure the provider itself declares definite, with the caller's context still live,
    // becomes a "failed" outcome. The test is on ctx, not live.ctx, so a cancel through
    // live_cancels does not by itself force a hold.
    if (failure == nullptr || failure->OutcomeAmbiguous() || ctx.Done()) {
      return HoldAmbiguous(ctx, failure ? failure->FailureCode() : "provider_outcome_unknown",
                           outcome.error(), lease, turn);
    }
    outcome = ProviderOutcome{"failed", "", {}, false, "", ""};
  }
  // A normal return is no proof either: a status that is not terminal is held like an unknown
  // failure.
  if (outcome->ambiguous || !TerminalStatus(outcome->status) || outcome->status == "ambiguous")
    return HoldAmbiguous(ctx, "provider_outcome_unknown", kErrAmbiguous, lease, turn);
  auto finishing = Finishing(ctx);
  // The segment keeps the runtime's handle.
  if (turn.segment.status == "preparing" &&
      Matches(Patterns().provider_handle, outcome->provider_handle)) {
    (void)ActivateObservedProvider(
        finishing.ctx, turn.session.id, turn.segment.ordinal, turn.session.generation,
        Opaque("activate_", {turn.session.id, turn_id}), outcome->provider_handle);
  }
  AcceptedTurn accepted;
  accepted.id = turn_id;
  accepted.session_id = turn.session.id;
  accepted.segment_ordinal = turn.segment.ordinal;
  accepted.generation = turn.segment.generation;
  accepted.status = outcome->status;
  accepted.assistant = BoundedAssistant(outcome->assistant);
  accepted.input_fingerprint = turn.fingerprint;
  accepted.created_at_ms = turn.created_at_ms;
  accepted.claude_ultracode = turn.request.claude_ultracode;
  accepted.continuity = turn.continuity;
  const std::string receipt = domain::TaggedJSON(accepted).value_or("{}");
  const std::string status = JournalStatus(outcome->status);
  // The journal is written before the budget is settled and the admission released. If the process
  // ends in between, the admission is still there for start-up recovery, which finds the proved
  // outcome in the journal.
  Status completed = journal_->Complete(finishing.ctx, identity, receipt, status);
  if (turn.budget && options_.budget != nullptr) {
    controller::BudgetOutcome settled{status, std::nullopt};
    (void)options_.budget->Settle(finishing.ctx, *turn.budget, settled);
  }
  (void)store_->ReleaseTurn(finishing.ctx, turn.session.id, turn.admission.id);
  finishing.cancel();
  SubmitResult r;
  r.status.lease_id = lease.lease_id;
  r.status.lease_generation = lease.generation;
  r.status.session = turn.session;
  r.status.transition = turn.transition;
  r.status.receipt = receipt;
  // The caller gets the provider's own status, not the one mapped for the journal.
  r.status.status = outcome->status;
  r.status.turn = accepted;
  // The session is read again because activating the segment may have changed it; if that fails,
  // the copy the turn started with stays.
  if (auto fresh = store_->Get(sync::Background(), turn.session.id)) r.status.session = *fresh;
  // A failed journal write is returned as the error beside the provider's status.
  if (!completed) r.error = completed.error();
  return r;
}

// Starts two detached threads, one running the turn and one watching it. False means that the host
// is closed and neither was started, so the caller still owns the runtime operation; after true,
// the running thread ends it.
bool Host::StartAsyncTurn(const sync::Context& caller, const Lease& lease, PreparedTurn turn) {
  // The turn's context: the caller's values but not its cancellation, its deadline and the
  // host's asynchronous time-out.
  sync::WithCancelResult base = sync::WithCancel(sync::WithoutCancel(caller));
  sync::Context turn_ctx = base.ctx;
  std::vector<sync::CancelFunc> cancels{base.cancel};
  // WithoutCancel drops the deadline together with the cancellation, so the deadline is put back
  // here. With the time-out added as well, the earlier of the two ends the turn.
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
    // The closed check and both counts are made under one lock, so no turn is counted once closed
    // is set under it.
    std::unique_lock lock(state_.mu);
    if (state_.closed) {
      lock.unlock();
      cancel();
      return false;
    }
    state_.turns_wg.Add(1);
    state_.watchers_wg.Add(1);
  }
  // It is rooted in the background context, so that it ends only when Execute has returned, not
  // when the host closes or the turn times out.
  auto done = std::make_shared<sync::WithCancelResult>(sync::WithCancel(sync::Background()));
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto owned = std::make_shared<PreparedTurn>(std::move(turn));
  std::thread([this, lease, owned, turn_ctx, cancel, done, finished] {
    SubmitResult r = Execute(turn_ctx, lease, *owned);
    // Stored before done is cancelled, so a watcher that sees done also reads the final value.
    finished->store(TerminalStatus(r.status.status));
    EndRuntimeOperation(owned->segment.host_id);
    cancel();
    done->cancel();
    // The count is given back last, after this thread's other uses of the host.
    state_.turns_wg.Done();
  }).detach();
  const sessionjournal::Identity identity = owned->identity;
  sync::Context closing = closing_.ctx;
  std::chrono::nanoseconds grace = options_.async_cleanup_grace;
  // A grace of zero or less means 2 seconds, not an immediate fence.
  if (grace <= std::chrono::nanoseconds(0)) grace = std::chrono::seconds(2);
  std::thread([this, identity, closing, turn_ctx, cancel, done, finished, grace] {
    // Wakes the watcher on whichever comes first: the host closing, the turn's context ending or
    // the task finishing.
    auto any = sync::WithCancel(sync::Background());
    auto r1 = closing.OnDone(any.cancel);
    auto r2 = turn_ctx.OnDone(any.cancel);
    auto r3 = done->ctx.OnDone(any.cancel);
    any.ctx.Wait();
    std::string reason;
    // Checked before the other causes, so a turn that ended while the host was closing is judged
    // by its own result.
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
      // Asks the running turn to stop; the grace below gives it time to record its own end.
      cancel();
    }
    if (options_.async_cleanup_started) options_.async_cleanup_started();
    // Both are needed, since a task may return without a terminal status. The wait also covers a
    // watcher woken by the task's own cancel, which comes just before done is cancelled.
    if (done->ctx.WaitFor(std::chrono::duration_cast<sync::Duration>(grace)) && finished->load()) {
      state_.watchers_wg.Done();
      return;
    }
    // The turn's context has normally ended by now, so the mark is written on one that keeps its
    // values but not its end.
    auto fence = Finishing(turn_ctx);
    const platform::time::Instant fence_start = DebugStageStart();
    Status marked = journal_->MarkAmbiguous(fence.ctx, identity, reason);
    fence.cancel();
    if (!marked) DebugStage(turn_ctx, "host_async_fence", fence_start, marked.error());
    state_.watchers_wg.Done();
  }).detach();
  return true;
}

// Takes a runtime operation, prepares the turn and then replays, starts or runs it. Each
// successful BeginRuntimeOperation is matched by one EndRuntimeOperation, made by the guard below
// or, for a started asynchronous turn, by its task.
SubmitResult Host::Submit(const sync::Context& caller, std::string_view host_id,
                          std::string_view session_id, TurnRequest request, bool async) {
  sync::Context ctx = DebugTurnContext(caller, host_id, session_id, request.idempotency_key);
  const platform::time::Instant started = DebugStageStart();
  SubmitResult result;
  auto report = [&](SubmitResult r) {
    DebugStage(ctx, "host_submit", started, r.error);
    return r;
  };
  auto begun = BeginRuntimeOperation(host_id);
  if (!begun) {
    result.error = begun.error();
    return report(std::move(result));
  }
  const Lease lease = *begun;
  bool handed_over = false;
  struct EndOperation {
    Host* host;
    std::string host_id;
    bool* handed_over;
    ~EndOperation() {
      if (!*handed_over) host->EndRuntimeOperation(host_id);
    }
  } end{this, std::string(host_id), &handed_over};
  // Copied now because the request is moved into Prepare, and the held case still needs the key.
  const std::string key = request.idempotency_key;
  PrepareResult prepared = Prepare(ctx, host_id, session_id, lease, std::move(request));
  if (prepared.error) {
    const errors::Error err = *prepared.error;
    if (!Held(err)) {
      result.error = err;
      return report(std::move(result));
    }
    auto progress = Progress(ctx, session_id, key, 0);
    if (!progress) {
      result.error = err;
      return report(std::move(result));
    }
    result.status = std::move(*progress);
    // An asynchronous caller whose turn is unresolved or still being prepared gets its status
    // without an error, as it would for a pending turn. An ambiguous turn, or a synchronous
    // caller, gets the error too.
    if (!(async && (errors::Is(err, kErrUnresolved) || errors::Is(err, kErrPreparationRunning))))
      result.error = err;
    return report(std::move(result));
  }
  // A replayed turn is answered from the journal and does not reach the provider again.
  if (prepared.replayed) {
    result.status = StatusFromEntry(ctx, lease, prepared.turn);
    return report(std::move(result));
  }
  if (async) {
    TurnStatus pending;
    pending.status = "pending";
    pending.lease_id = lease.lease_id;
    pending.lease_generation = lease.generation;
    pending.session = prepared.turn.session;
    pending.transition = prepared.turn.transition;
    const sessionjournal::Identity identity = prepared.turn.identity;
    // Set before the start, as the task may end the operation before StartAsyncTurn returns. It is
    // put back below when no task was started, so that the guard ends the operation.
    handed_over = true;
    if (StartAsyncTurn(ctx, lease, prepared.turn)) {
      auto progress = journal_->Progress(ctx, identity, 0);
      pending.progress = progress ? std::move(*progress) : sessionjournal::Progress{};
      result.status = std::move(pending);
      return report(std::move(result));
    }
    handed_over = false;
    // HoldAmbiguous runs under the shared reset lock here just as it does in Execute.
    auto lock = ResetLock(session_id);
    std::shared_lock reset(*lock);
    return report(
        HoldAmbiguous(ctx, "host_shutdown_before_dispatch", kErrAmbiguous, lease, prepared.turn));
  }
  return report(Execute(ctx, lease, prepared.turn));
}

}  // namespace darovidiz::sessionhost::host
