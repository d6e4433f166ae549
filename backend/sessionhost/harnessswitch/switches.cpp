// The switch of a session to another harness host, its status and its cancel.
#include <mutex>
#include <shared_mutex>

#include "sessionhost/harnessswitch/harnessswitch.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::harnessswitch {

namespace {

// The two overloads let the stage helper in Switch time steps that return either a Status or a
// Result; an empty optional stands for success.
std::optional<errors::Error> ErrorOf(const Status& s) {
  return s ? std::nullopt : std::optional<errors::Error>(s.error());
}
template <class T>
std::optional<errors::Error> ErrorOf(const Result<T>& r) {
  return r ? std::nullopt : std::optional<errors::Error>(r.error());
}

// The id depends only on the session and the ordinal, so ordinal 2 of one session gets the same
// segment id in each switch that touches it, as target of one and source of the next.
std::string SegmentID(std::string_view session_id, int64_t ordinal) {
  return Opaque("segment_", {session_id, std::to_string(ordinal)});
}

}  // namespace

// Takes the place of returning the error: by the time Switch calls this the commit is done, so a
// failed start of the target preparation becomes a warning event and the caller still gets the
// committed switch.
void Switches::Report(const errors::Error& err) {
  runtimediag::Event e;
  e.component = "acp";
  e.level = "warn";
  e.code = "switch_target_preparation_failed";
  e.phase = "switch_target_prepare";
  e.outcome = "error";
  runtimediag::ApplyError(e, err);
  runtimediag::Emit(deps_->diagnostics, std::move(e));
}

Result<host::SwitchResponse> Switches::Switch(const sync::Context& caller, std::string_view host_id,
                                              std::string_view session_id,
                                              const host::SwitchRequestBody& body) {
  host::Host* h = deps_->host;
  const sync::Context ctx = h->DebugTurnContext(caller, host_id, session_id, body.idempotency_key);
  const auto total = h->DebugStageStart();
  // Each step as a timing stage with its error.
  auto stage = [&](std::string_view name, auto&& step) {
    const auto start = h->DebugStageStart();
    auto r = step();
    h->DebugStage(ctx, name, start, ErrorOf(r));
    return r;
  };
  // The work sits in a lambda so that its early returns, including those inside DZ_TRY, leave only
  // the lambda and still reach the total stage below.
  auto answer = [&]() -> Result<host::SwitchResponse> {
    RuntimeStore* store = Store();
    // 1-3. The lease, the Core session and the transition of the key, if any.
    DZ_TRY(stage("host_switch_lease", [&] { return h->CurrentLease(host_id); }));
    const core::SessionReceipt core =
        DZ_TRY(stage("host_switch_core", [&] { return h->CoreSession(ctx, session_id); }));
    SwitchRequest request = body.For(session_id);
    // A retry with the same key in the same session arrives at the same transition id and finds
    // the earlier transition; the same key in another session gives a different id.
    const std::string id = Opaque("rt_", {session_id, request.idempotency_key});
    bool exists = false;
    {
      // Timed by hand instead of through stage(), which would log kErrNotFound as a failure,
      // although a missing transition is the normal case for a new switch.
      const auto start = h->DebugStageStart();
      auto found = store->GetTransition(ctx, session_id, id);
      const bool missing = !found && errors::Is(found.error(), kErrNotFound);
      h->DebugStage(ctx, "host_switch_transition", start, missing ? std::nullopt : ErrorOf(found));
      if (!found && !missing) return errors::Fail(found.error());
      // A lookup can also succeed with an empty optional; that counts as a new switch too.
      exists = found && found->has_value();
    }
    // 4. A new switch needs a target that can carry the handoff.
    if (!exists) {
      // Skipped on a replay, so a retry of a recorded switch is not refused here if the target's
      // capability has changed since. For a new switch the refusal comes before BeginSwitch and
      // leaves no transition behind.
      const host::Capability target = DZ_TRY(h->CapabilityOf(request.target_host_id));
      if (target.basic_acp_only)
        return errors::Fail(
            MakeFault("acp_framework_unsupported", 409,
                      "This basic ACP harness cannot carry a Vantorel continuity handoff."));
    }
    // 5-6. The transition, opened or replayed; one that moved on only reports.
    auto* switches = dynamic_cast<HarnessSwitchStore*>(store);
    if (switches == nullptr) return errors::Fail(kErrUnsupported);
    Transition transition =
        DZ_TRY(stage("host_switch_begin", [&] { return switches->BeginSwitch(ctx, request); }));
    // A transition past "preparing" gets no second handoff or commit. The answer is built from the
    // stored session and transition, with the key copied out before the transition is moved.
    if (transition.stage != "preparing") {
      host::SwitchResponse out;
      out.session = DZ_TRY(store->Get(ctx, session_id));
      h->ShowGrokRequestedMode(out.session);
      out.operation_id = transition.idempotency_key;
      out.transition = std::move(transition);
      out.target_preparation = PreparationStatus(ctx, out.session);
      return out;
    }
    // Records the failure under the version BeginSwitch returned, so it fits only the steps before
    // AttachHandoff, after which the commit goes by the attached version. Its own result is
    // dropped so that the caller sees the original cause.
    auto fail_switch = [&](std::string_view reason) {
      (void)switches->FailSwitch(ctx, transition.id, transition.version, reason);
    };
    // 7-8. The workspace map.
    host::WorkspaceMapCapture* capture = h->options().workspace_map;
    // The transition is already open here, so it is failed before the error is returned; otherwise
    // it would stay in "preparing".
    if (capture == nullptr) {
      fail_switch("workspace_map_unavailable");
      return errors::Fail(MakeFault("workspace_map_unavailable", 503,
                                    "The durable workspace-map capture is unavailable."));
    }
    auto map = stage("host_switch_workspace_map", [&] { return capture->Capture(ctx); });
    if (!map) {
      fail_switch("workspace_map_unavailable");
      return errors::Fail(map.error());
    }
    // 9-10. The root goal handed over, and the target's place.
    auto goal = host::CanonicalGoalReference(core);
    if (!goal) {
      fail_switch("core_reference_invalid");
      return errors::Fail(goal.error());
    }
    if (!transition.target_ordinal) return errors::Fail(kErrConflict);
    // With from 1 and to 2, the handoff id is derived from the session, "1", "2" and the key, and
    // the segment ids from the session with 1 and with 2. A retry derives the same ids.
    const int64_t from = transition.from_ordinal, to = *transition.target_ordinal;
    // 11-13. The handoff, attached, and the commit.
    HandoffRequest handoff_request;
    handoff_request.id = Opaque("handoff_", {session_id, std::to_string(from), std::to_string(to),
                                             request.idempotency_key});
    handoff_request.session_id = std::string(session_id);
    handoff_request.from_segment_id = SegmentID(session_id, from);
    handoff_request.to_segment_id = SegmentID(session_id, to);
    handoff_request.idempotency_key = request.idempotency_key;
    handoff_request.goal = *goal;
    handoff_request.workspace_map = *map;
    auto handoff = stage("host_switch_handoff_prepare",
                         [&] { return switches->PrepareHandoff(ctx, handoff_request); });
    if (!handoff) {
      fail_switch("handoff_prepare_failed");
      return errors::Fail(handoff.error());
    }
    // The version chain matters: attaching uses the version from BeginSwitch, and the commit below
    // must use the id and version of the transition returned here.
    const Transition attached = DZ_TRY(stage("host_switch_handoff_attach", [&] {
      return switches->AttachHandoff(ctx, transition.id, transition.version, *handoff);
    }));
    Session session = DZ_TRY(stage("host_switch_commit", [&] {
      return switches->CommitSwitch(ctx, attached.id, attached.version);
    }));
    // 14-16. The committed switch, with its target prepared where it qualifies; a preparation
    // that fails to start leaves the switch as committed and is reported.
    host::SwitchResponse out;
    // The committed session may carry no transition or a different one. The answer then holds just
    // the id, and the empty key makes operation_id below fall back to the request's key.
    if (session.transition && session.transition->id == transition.id) {
      out.transition = *session.transition;
    } else {
      Transition only;
      only.id = transition.id;
      out.transition = std::move(only);
    }
    // Success means that the background task was launched or that the target does not qualify, not
    // that a session is ready; the status read below can still be "reserved".
    if (Status started = stage("host_switch_target_prepare",
                               [&] { return StartTargetPreparation(ctx, session, request); });
        !started)
      Report(started.error());
    h->ShowGrokRequestedMode(session);
    out.operation_id = out.transition->idempotency_key.empty()
                           ? std::optional<std::string>(request.idempotency_key)
                           : std::optional<std::string>(out.transition->idempotency_key);
    // Reads the id and the transition of session, so it has to come before session is moved into
    // the answer.
    out.target_preparation = PreparationStatus(ctx, session);
    out.session = std::move(session);
    out.handoff = PublicHandoff::Of(*handoff);
    return out;
  };
  Result<host::SwitchResponse> r = answer();
  h->DebugStage(ctx, "host_switch_total", total, ErrorOf(r));
  return r;
}

// An unknown transition id is no error: the answer then has the session without a transition. The
// preparation status follows the session's current transition, not the transition_id passed in.
Result<host::SwitchResponse> Switches::SwitchStatus(const sync::Context& ctx,
                                                    std::string_view session_id,
                                                    std::string_view transition_id) {
  RuntimeStore* store = Store();
  host::SwitchResponse out;
  out.session = DZ_TRY(store->Get(ctx, session_id));
  deps_->host->ShowGrokRequestedMode(out.session);
  auto found = store->GetTransition(ctx, session_id, transition_id);
  if (!found && !errors::Is(found.error(), kErrNotFound)) return errors::Fail(found.error());
  if (found && *found) {
    out.operation_id = (*found)->idempotency_key;
    out.transition = std::move(**found);
  }
  out.target_preparation = PreparationStatus(ctx, out.session);
  return out;
}

// Waits first without the reset lock, since a dispatched preparation can take long, then writes
// the cancel and retires the target under it. The answer is read after the lock is released.
Result<host::SwitchResponse> Switches::CancelSwitch(const sync::Context& ctx,
                                                    std::string_view host_id,
                                                    std::string_view session_id,
                                                    std::string_view transition_id,
                                                    const host::CancelSwitchRequest& request) {
  host::Host* h = deps_->host;
  RuntimeStore* store = Store();
  auto* cancels = dynamic_cast<SwitchCancelStore*>(store);
  if (cancels == nullptr) return errors::Fail(kErrUnsupported);
  // A dispatch of the target preparation in flight is waited for before anything is written.
  DZ_TRY(AwaitTargetCancellation(ctx, session_id, transition_id));
  Transition cancelled;
  {
    // Declared before the lock, so the mutex outlives the unique_lock that holds it.
    std::shared_ptr<std::shared_mutex> reset = h->ResetLock(session_id);
    std::unique_lock lock(*reset);
    cancelled = DZ_TRY(cancels->CancelSwitch(ctx, session_id, transition_id, host_id,
                                             request.expected_generation, request.expected_version,
                                             h->TargetPreparationOwner()));
    // Runs only once the store has accepted the cancel: a cancel refused for its generation or
    // version leaves the task and the prepared session untouched.
    DZ_TRY(RetireCancelledTarget(ctx, session_id, transition_id));
  }
  host::SwitchResponse out;
  out.session = DZ_TRY(store->Get(ctx, session_id));
  h->ShowGrokRequestedMode(out.session);
  out.operation_id = cancelled.idempotency_key;
  out.transition = std::move(cancelled);
  return out;
}

}  // namespace darovidiz::sessionhost::harnessswitch
