/*
 * Runs one background task per start-up host that connects the runtime its saved connection asks
 * for, and puts user changes of those connections in order with the tasks. A task checks
 * eligibility, connects, checks again and then either records the lease in its slot or stops it. A
 * disable or disconnect suppresses the slot, waits for its task, stops the recorded lease and then
 * changes the saved configuration. mu_ guards the slots and flags, config_mu_ the manager's calls,
 * and user_mu_, taken before config_mu_, keeps user changes one at a time.
 */
#include "sessionhost/startup/startup.h"

#include <algorithm>

namespace darovidiz::sessionhost::host {

namespace {

// An error that carries no Fault matches no code.
bool FaultCode(const errors::Error& err, std::string_view code) {
  const Fault* f = AsFault(err);
  return f != nullptr && f->code == code;
}

// A failure worth another attempt: only while the runtime is proved absent, and only for an
// attempt that ran out of its own time or a busy or unavailable runtime.
bool TransientFailure(const errors::Error& err, bool own_deadline_passed, bool runtime_absent) {
  if (!runtime_absent) return false;
  if (own_deadline_passed && errors::Is(err, sync::kErrDeadlineExceeded)) return true;
  return FaultCode(err, "runtime_busy") || FaultCode(err, "runtime_unavailable");
}

}  // namespace

// Keeps plain pointers to runtime and manager, so both must outlive the coordinator, whose tasks
// use them until they are joined. The casts find the two extra interfaces on the same manager
// object and turn their absence into an error here.
Result<std::unique_ptr<StartupCoordinator>> StartupCoordinator::New(const sync::Context& ctx,
                                                                    StartupRuntime* runtime,
                                                                    LifecycleManager* manager,
                                                                    StartupTimings timings) {
  if (runtime == nullptr || manager == nullptr)
    return errors::Fail(
        errors::Error("session host startup requires runtime and companion lifecycle"));
  auto* intents = dynamic_cast<StartupIntentSource*>(manager);
  if (intents == nullptr)
    return errors::Fail(
        errors::Error("session host startup requires strict saved-intent inspection"));
  auto* validator = dynamic_cast<MutationValidator*>(manager);
  if (validator == nullptr)
    return errors::Fail(
        errors::Error("session host startup requires read-only mutation validation"));
  std::unique_ptr<StartupCoordinator> c(new StartupCoordinator());
  c->runtime_ = runtime;
  c->manager_ = manager;
  c->intents_ = intents;
  c->validator_ = validator;
  c->timings_ = timings;
  // The tasks' context is a child of the caller's, so they stop when the caller's ends as well as
  // on Close.
  auto [child, cancel] = sync::WithCancel(ctx);
  c->ctx_ = child;
  c->cancel_ = cancel;
  return c;
}

StartupCoordinator::~StartupCoordinator() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, slot] : slots_) {
      slot->suppressed = true;
      slot->cancel();
    }
  }
  if (cancel_) cancel_();
  // The join comes after mu_ is released, because a task may still need mu_ on its way out. Unlike
  // Close, it has no time limit.
  for (std::thread& t : tasks_)
    if (t.joinable()) t.join();
}

void StartupCoordinator::Start() {
  std::lock_guard lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  for (std::string_view host : kStartupHosts) {
    // Marked before the thread exists, so the task's clearing of the mark cannot come first.
    if (StartupMarks* marks = runtime_->Marks()) marks->SetStartupPending(host, true);
    auto slot = std::make_unique<Slot>();
    slot->host_id = std::string(host);
    auto [slot_ctx, cancel] = sync::WithCancel(ctx_);
    slot->ctx = slot_ctx;
    slot->cancel = cancel;
    // Made from the background context, so cancelling the slot or the coordinator does not end it.
    // It tells that the task has ended, not that it was asked to.
    auto [done, finish] = sync::WithCancel(sync::Background());
    slot->done = done;
    slot->finish = finish;
    // The pointer stays valid for the thread: the map holds slots by unique_ptr and none is erased
    // while the coordinator lives.
    Slot* raw = slot.get();
    slots_.emplace(slot->host_id, std::move(slot));
    // Counted before the thread starts, so Close cannot find a count that misses a running task.
    wg_.Add(1);
    tasks_.emplace_back([this, raw] { Run(raw); });
  }
}

bool StartupCoordinator::Halted(const Slot* slot) {
  std::lock_guard lock(mu_);
  return slot->suppressed || closed_ || slot->ctx.Done();
}

// True when the whole delay passed with ctx still live, false when ctx ended and the task should
// give up.
bool StartupCoordinator::WaitRetry(const sync::Context& ctx, std::chrono::milliseconds d) {
  return !ctx.WaitFor(d);
}

void StartupCoordinator::Run(Slot* slot) {
  // Runs on every return below. The mark is cleared before done ends, so a disable woken by done
  // finds the host no longer pending.
  struct End {
    StartupCoordinator* c;
    Slot* slot;
    ~End() {
      if (StartupMarks* marks = c->runtime_->Marks())
        marks->SetStartupPending(slot->host_id, false);
      slot->finish();
      c->wg_.Done();
    }
  } end{this, slot};
  // Set once for the whole task, so repeated attestation polls share one limit. With the default
  // timings that is 120 s at one poll a second.
  const auto proof_deadline = sync::Clock::now() + timings_.proof_wait_limit;
  int attempts = 0;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (slot->suppressed || closed_) return;
    }
    {
      // Held for the check alone: a connect may take the whole attempt limit, and listings or user
      // changes must not wait that long.
      std::lock_guard lock(config_mu_);
      auto eligible = intents_->StartupEligible(slot->ctx, slot->host_id);
      if (!eligible || !*eligible) return;
    }
    // The check above may have waited for config_mu_, and the slot may have been suppressed
    // meanwhile.
    if (Halted(slot)) return;
    auto [attempt, release] = sync::WithTimeout(slot->ctx, timings_.attempt_limit);
    auto connected = runtime_->EnsureConnected(attempt, slot->host_id);
    // The attempt's own deadline, not the slot's end.
    const Status attempt_end = attempt.Err();
    // True when the attempt ran out of its own limit while the slot was still live; a cancelled
    // slot must not look like a slow runtime.
    const bool own_deadline = !slot->ctx.Done() && !attempt_end &&
                              errors::Is(attempt_end.error(), sync::kErrDeadlineExceeded);
    release();
    if (connected) {
      const Lease lease = connected->receipt;
      bool still = false;
      {
        // The connect ran without config_mu_, so the saved connection is read again. A failed read
        // counts as no longer eligible.
        std::lock_guard lock(config_mu_);
        auto eligible = intents_->StartupEligible(slot->ctx, slot->host_id);
        still = eligible && *eligible;
      }
      {
        // The flags are tested and the receipt stored under one lock. A disable therefore either
        // suppresses the slot first, and the lease is stopped below, or comes later and finds the
        // receipt.
        std::lock_guard lock(mu_);
        if (!slot->suppressed && !closed_ && !slot->ctx.Done() && still) {
          slot->receipt = lease;
          return;
        }
      }
      // The lease is no longer wanted. If its end cannot be proved, the receipt is kept so that a
      // later disable can try the stop again.
      if (!StopExact(slot->host_id, lease)) {
        std::lock_guard lock(mu_);
        slot->receipt = lease;
      }
      return;
    }
    if (slot->ctx.Done()) return;
    // An empty lease asks whether the host has a runtime at all, whoever holds it.
    const bool absent =
        runtime_->StartupLeaseState(slot->host_id, Lease{}) == StartupLeaseVerdict::kAbsent;
    // A pending attestation is polled without counting as an attempt, and the last wait is cut to
    // the time left.
    if (absent && FaultCode(connected.error(), "provider_attestation_pending")) {
      const auto remaining = proof_deadline - sync::Clock::now();
      if (remaining <= sync::Duration::zero()) return;
      const auto wait = std::min<sync::Duration>(timings_.proof_poll_delay, remaining);
      if (!WaitRetry(slot->ctx, std::chrono::duration_cast<std::chrono::milliseconds>(wait)))
        return;
      continue;
    }
    // Counts up from 0 and stops at 2, which allows three connects in all. The wait stands last,
    // so there is no delay when no further attempt is due.
    if (TransientFailure(connected.error(), own_deadline, absent) && attempts != 2 &&
        WaitRetry(slot->ctx, timings_.retry_delay)) {
      ++attempts;
      continue;
    }
    return;
  }
}

// Stops the runtime only if it still runs under this very lease. One already gone is a success,
// and one under another lease is left running and reported as uncertain.
Status StartupCoordinator::StopExact(std::string_view host_id, const Lease& lease) {
  const StartupLeaseVerdict verdict = runtime_->StartupLeaseState(host_id, lease);
  if (verdict == StartupLeaseVerdict::kAbsent) return {};
  if (verdict != StartupLeaseVerdict::kExact) return errors::Fail(StartupTeardownUncertain());
  // Based on the background context, because the slot's own is often cancelled by the time a stop
  // is needed.
  auto [stop_ctx, release] = sync::WithTimeout(sync::Background(), timings_.stop_timeout);
  auto stopped = runtime_->Disconnect(stop_ctx, host_id, lease.lease_id, lease.generation);
  release();
  // The runtime's state decides, not the reply: a disconnect that returned an error still succeeds
  // if the runtime is now absent.
  if (runtime_->StartupLeaseState(host_id, lease) == StartupLeaseVerdict::kAbsent) return {};
  if (!stopped) return errors::Fail(stopped.error());
  return errors::Fail(StartupTeardownUncertain());
}

Status StartupCoordinator::Close(const sync::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      cancel_();
      for (auto& [id, slot] : slots_) {
        slot->suppressed = true;
        slot->cancel();
      }
    }
  }
  // A second Close skips the cancelling but still waits for the tasks.
  if (wg_.Wait(ctx)) return {};
  return ctx.Err();
}

// Does not take user_mu_, so a listing is not held up while a disable waits for its task.
Result<std::vector<HostConnection>> StartupCoordinator::Connections(const sync::Context& ctx) {
  std::lock_guard config(config_mu_);
  return manager_->Connections(ctx);
}

Result<HostConnection> StartupCoordinator::Connect(const sync::Context& ctx,
                                                   const StartupMutation& m) {
  std::lock_guard user(user_mu_);
  std::lock_guard config(config_mu_);
  return manager_->Connect(ctx, m);
}

Result<HostConnection> StartupCoordinator::SetEnabled(const sync::Context& ctx,
                                                      const StartupMutation& m) {
  // Only an explicit false is a disable; a mutation without a value is forwarded like an enable.
  if (m.enabled.has_value() && !*m.enabled) return Deescalate(ctx, "enable", m);
  std::lock_guard user(user_mu_);
  std::lock_guard config(config_mu_);
  return manager_->SetEnabled(ctx, m);
}

Result<HostConnection> StartupCoordinator::Disconnect(const sync::Context& ctx,
                                                      const StartupMutation& m) {
  return Deescalate(ctx, "disconnect", m);
}

// Holds user_mu_ throughout but config_mu_ only around the manager's calls, because the task being
// waited for needs config_mu_ to finish. Validation comes first, so a mutation that would be
// refused does not cancel a running start.
Result<HostConnection> StartupCoordinator::Deescalate(const sync::Context& ctx,
                                                      std::string_view operation,
                                                      const StartupMutation& m) {
  std::lock_guard user(user_mu_);
  {
    std::lock_guard config(config_mu_);
    DZ_TRY(validator_->ValidateMutation(ctx, m, operation));
  }
  Slot* slot = nullptr;
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(m.host_id); it != slots_.end()) {
      slot = it->second.get();
      slot->suppressed = true;
      slot->cancel();
    }
  }
  if (slot != nullptr) {
    // Ends on whichever comes first: the task's end, the caller's end or the time limit. The
    // default limit of 7 s leaves room for a cancelled task to use its 5 s stop.
    auto [wait, release] = sync::WithTimeout(ctx, timings_.wait_timeout);
    auto wake = slot->done.OnDone([release = release] { release(); });
    wait.Wait();
    release();
    if (!slot->done.Done()) {
      if (ctx.Done()) return errors::Fail(ctx.Err().error());
      return errors::Fail(StartupTeardownUncertain());
    }
    std::optional<Lease> receipt;
    {
      std::lock_guard lock(mu_);
      receipt = slot->receipt;
    }
    if (receipt) {
      // With a receipt the runtime must be stopped under that lease. Without one this coordinator
      // has nothing to stop, so a runtime that is present refuses the change.
      if (!StopExact(m.host_id, *receipt)) return errors::Fail(StartupTeardownUncertain());
    } else if (runtime_->StartupLeaseState(m.host_id, Lease{}) != StartupLeaseVerdict::kAbsent) {
      return errors::Fail(StartupTeardownUncertain());
    }
  }
  HostConnection applied;
  auto apply = [&]() -> Status {
    std::lock_guard config(config_mu_);
    applied =
        DZ_TRY(operation == "enable" ? manager_->SetEnabled(ctx, m) : manager_->Disconnect(ctx, m));
    return {};
  };
  const bool startup_host = std::find(std::begin(kStartupHosts), std::end(kStartupHosts),
                                      m.host_id) != std::end(kStartupHosts);
  // Other hosts are not started here, so their change needs no proof about a runtime.
  if (slot == nullptr && !startup_host) {
    std::lock_guard config(config_mu_);
    return operation == "enable" ? manager_->SetEnabled(ctx, m) : manager_->Disconnect(ctx, m);
  }
  // The change is applied inside the runtime's own absence check, so a start-up host with a live
  // runtime keeps its saved configuration. This covers a start-up host without a slot too.
  DZ_TRY(runtime_->StartupWithAbsentRuntime(ctx, m.host_id, apply));
  return applied;
}

}  // namespace darovidiz::sessionhost::host
