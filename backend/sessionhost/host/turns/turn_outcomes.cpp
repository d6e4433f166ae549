// The outcomes of a turn short of its provider's proved end: the failure classes and stages a
// failed turn names, the check of every provider event, the accepted turn, the ambiguity hold,
// the terminal timing and the deterministic failure completed in the journal.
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
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host/turns/prepare_internal.h"
#include "sessionhost/host/turns/submit_internal.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

// Turns an ending without a proved provider result into a stored outcome and an answer for the
// caller. CompleteDeterministicFailure builds a failed turn, releases its budget, records the
// terminal phase and completes the journal; HoldAmbiguous marks a turn of unknown outcome and
// holds its budget. Both let go of the shared reset lock around the budget call and then check
// whether a forced reset overtook the turn. When storage is full, EndUnrecorded keeps the finished
// outcome, and WriteUnrecorded later writes budget, journal and admission in that order.
std::vector<std::string> BoundedAssistant(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  // Counted in bytes over all texts together. With texts of 60000 and 10000 bytes the first stays
  // whole and the second is cut to at most 4000.
  size_t budget = 64000;
  for (const auto& t : texts) {
    // The limit of 24 counts the texts kept; blank ones are skipped below and take no place.
    if (out.size() == 24 || budget == 0) break;
    std::string clean;
    // NUL characters go before the trimming, so that one at the edge of a text does not shield the
    // white space behind it.
    for (char c : t)
      if (c != '\0') clean += c;
    std::string_view trimmed = platform::text::TrimSpace(clean);
    trimmed = platform::text::CutUTF8(trimmed, budget);
    // Also reached when the cut leaves nothing. The budget then stays as it was, and a later text
    // may still use it.
    if (trimmed.empty()) continue;
    budget -= trimmed.size();
    out.emplace_back(trimmed);
  }
  return out;
}

// Keeps a reason only in the form of a reason code, the pattern that provider phases must match
// too; free text or an empty reason becomes the fallback. The fallback itself is not checked, so
// callers must pass a well-formed one.
std::string DefaultReason(std::string_view reason, std::string_view fallback) {
  return Matches(Patterns().reason_code, reason) ? std::string(reason) : std::string(fallback);
}

namespace {

// The codes of failures known to have happened before or at dispatch, which a failed turn
// names as its classification.
bool ClassifiedFailure(std::string_view code) {
  // A code outside this set still fails the turn, but CompleteDeterministicFailure then leaves the
  // classification and stage unset and adds no general text.
  static const std::set<std::string_view> kCodes = {
      "acp_process",
      "acp_timeout",
      "acp_canceled",
      "acp_protocol",
      "acp_rejected",
      "acp_frame_bounds",
      "mcp_start_failed",
      "acp_route_mismatch",
      "mcp_start_deadline",
      "mcp_start_cancelled",
      "dispatch_fence_failed",
      "grok_mode_unavailable",
      "mcp_preflight_invalid",
      "acp_image_unsupported",
      "acp_permission_denied",
      "acp_framework_mismatch",
      "acp_resume_unavailable",
      "mcp_descriptor_missing",
      "acp_attachments_invalid",
      "acp_protocol_unsupported",
      "acp_framework_unsupported",
      "mcp_preflight_unavailable",
      "acp_capability_unavailable",
      "progress_persistence_failed",
      "provider_handle_unavailable",
      "selection_persistence_failed",
      "native_session_return_unavailable",
  };
  return kCodes.contains(code);
}

// An empty answer means there is no special advice for the code; the caller then tries
// UnmovedTurnMessage, and after that the general sentence with the code in it.
std::string FailureMessage(std::string_view code) {
  if (code == "acp_frame_bounds")
    return "The request exceeded the harness transport limits. Reduce its text or attachment "
           "size.";
  if (code == "acp_image_unsupported")
    return "This harness does not support image attachments. Remove the image or select an "
           "image-capable harness.";
  if (code == "acp_attachments_invalid")
    return "The selected attachments are invalid or exceed the attachment limits.";
  if (code == "native_session_return_unavailable")
    return "The previous native session is unavailable. Recover the harness, or explicitly "
           "start a new session in this harness.";
  return "";
}

// Why a turn the runtime could not resume did not go onto a fresh conversation, for the turns
// whose claim is bound to the conversation they were sent on; empty for any other.
std::string UnmovedTurnMessage(std::string_view code, const TurnRequest& request) {
  if (code != "acp_resume_unavailable") return "";
  // The front goal is looked at first, so a turn that also has a continuity fence is told to
  // refresh the goal before it is sent again.
  if (request.front_goal_start || request.front_goal_check)
    return "The agent's conversation has ended, and a front-goal turn is bound to the goal scope "
           "of that conversation, so it cannot continue on a fresh one. Refresh the front goal, "
           "then send the turn again under a new key.";
  if (!request.continuity_fence_id.empty())
    return "The agent's conversation has ended, and a resume's turn admitted under the "
           "session's continuity fence is bound to that conversation, so it cannot continue on "
           "a fresh one. The goal stays resumed: send the turn again under a new key.";
  return "";
}

}  // namespace

// A stage is given only for a definite provider failure whose own code equals the one being
// recorded. With another code the stage would describe a different failure, so the answer is
// empty.
std::string DeterministicFailureStage(const errors::Error& cause, std::string_view code) {
  const ProviderFailure* failure = AsProviderFailure(cause);
  if (failure == nullptr || failure->OutcomeAmbiguous() || failure->FailureCode() != code)
    return "";
  // The stage is an optional interface of a provider failure; one without it is still a valid
  // failure and simply names no stage.
  const auto* staged = dynamic_cast<const ProviderFailureStage*>(failure);
  if (staged == nullptr) return "";
  std::string stage = staged->FailureStage();
  return ShownFailureStage(stage) ? stage : "";
}

// The list of stages that may appear in an accepted turn. A stage missing here is dropped by
// DeterministicFailureStage without an error, so a newly introduced stage has to be added to be
// seen.
bool ShownFailureStage(std::string_view stage) {
  static const std::set<std::string_view> kStages = {
      "hardening",
      "config_rpc",
      "help_probe",
      "catalog_parse",
      "process_start",
      "prompt_result",
      "runtime_scope",
      "version_probe",
      "initialize_ack",
      "initialize_rpc",
      "runtime_session",
      "session_new_ack",
      "session_new_rpc",
      "native_mode_ack",
      "native_mode_rpc",
      "config_ack_parse",
      "config_ack_value",
      "config_selection",
      "authenticate_rpc",
      "prompt_transport",
      "framework_request",
      "framework_receipt",
      "model_refresh_ack",
      "model_refresh_rpc",
      "executable_safety",
      "executable_verify",
      "direct_binding_ack",
      "session_resume_ack",
      "session_resume_rpc",
      "config_ack_snapshot",
      "config_selection_ack",
      "retained_session_mcp",
      "model_refresh_request",
      "native_mode_selection",
      "authenticate_selection",
      "framework_reattest_ack",
      "before_prompt_validation",
  };
  return kStages.contains(stage);
}

// Each kind of event may carry only its own fields, and a stray field refuses the whole event;
// nothing is repaired or ignored. An unknown kind falls through to the refusal at the end.
Status ValidateProviderEvent(const ProviderEvent& e) {
  auto invalid = [] { return errors::Fail(kErrInvalidRequest); };
  // Generations are the host's own and edits reach a turn only through its edit callbacks;
  // memory activities only through its memory tools.
  if (e.turn_generation != 0 || e.edits) return invalid();
  for (const publicactivity::Activity& a : e.activities)
    if (a.memory || a.id.starts_with("memory-activity-")) return invalid();
  // Gathers the execution facts into one flag, so that phase, text and task events can refuse them
  // all with a single test.
  const bool execution = e.usage || e.usage_observation_revision != 0 || !e.activities.empty() ||
                         !e.session_title.empty() || e.files_read != 0 || e.files_edited != 0;
  const bool text = !e.text.empty(), phase = !e.phase.empty(), task = e.task.has_value();
  if (e.kind == "phase") {
    if (!Matches(Patterns().reason_code, e.phase) || text || task || execution) return invalid();
    return {};
  }
  if (e.kind == "assistant_delta") {
    // The limit is in bytes, and a longer delta is refused, not cut: 4096 bytes pass, 4097 do not.
    if (!text || e.text.size() > 4096 || task || phase || execution) return invalid();
    return {};
  }
  if (e.kind == "task_upsert" || e.kind == "task_remove") {
    if (!task || text || phase || execution) return invalid();
    if (e.kind == "task_remove" && e.task->id.empty()) return invalid();
    return {};
  }
  // The kinds left from here on carry execution facts alone.
  if (text || phase || task) return invalid();
  if (e.kind == "usage") {
    if (!e.usage || !ValidTurnUsage(TurnUsageOf(*e.usage))) return invalid();
    return {};
  }
  if (e.kind == "provider") {
    // The execution facts of a provider event: at most one public activity, a one-line title
    // of at most 512 bytes, bounded file counts, an observation revision of 0 or 1.
    if (e.activities.size() > 1 || !publicactivity::Valid(e.activities)) return invalid();
    // The explicit length of 3 matters: the set starts with a NUL, and a plain literal would be
    // read as an empty string and find nothing.
    if (e.session_title.size() > 512 ||
        e.session_title.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      return invalid();
    // Both ends are allowed: 0 and 512 pass, -1 and 513 do not.
    if (e.files_read < 0 || e.files_read > 512 || e.files_edited < 0 || e.files_edited > 512)
      return invalid();
    if (e.usage_observation_revision != 0 && e.usage_observation_revision != 1) return invalid();
    return {};
  }
  return invalid();
}

// Copies the identity and generation of the prepared turn together with the bounded texts of the
// outcome. The id is derived from the session and the idempotency key, just as EndUnrecorded
// derives its turn_id, so both name the same turn.
AcceptedTurn Host::AcceptedTurnOf(const PreparedTurn& turn, const ProviderOutcome& outcome) {
  AcceptedTurn accepted;
  accepted.id = CanonicalTurnID(turn.session.id, turn.request.idempotency_key);
  accepted.session_id = turn.session.id;
  accepted.segment_ordinal = turn.segment.ordinal;
  accepted.generation = turn.segment.generation;
  accepted.status = outcome.status;
  accepted.assistant = BoundedAssistant(outcome.assistant);
  accepted.input_fingerprint = turn.fingerprint;
  accepted.created_at_ms = turn.created_at_ms;
  accepted.claude_ultracode = turn.request.claude_ultracode;
  accepted.fresh_conversation = turn.fresh_conversation;
  // The one classification taken over from a provider outcome. The other values are set afterwards
  // by CompleteDeterministicFailure and EndUnrecorded.
  if (outcome.status == "failed" && outcome.failure_classification == "authentication_required")
    accepted.failure_classification = "authentication_required";
  accepted.continuity = turn.continuity;
  return accepted;
}

TurnStatus Host::ScopedStatus(const sync::Context& ctx, const Lease& lease,
                              const PreparedTurn& turn, std::string status) {
  TurnStatus s;
  s.receipt = lease;
  s.status = std::move(status);
  s.session = turn.session;
  s.transition = turn.transition;
  s.progress_identity = turn.identity;
  // The progress is a best effort: if it cannot be read, the status goes out with an empty one,
  // because an outcome already decided should not be lost to a failed read.
  auto progress = journal_->Progress(ctx, turn.identity, 0);
  s.progress = progress ? std::move(*progress) : sessionjournal::Progress{};
  return s;
}

// The reset lock may be null. If given, it must be held on entry, and it is held again on return.
// Each return carries an error, and only the last one also fills the status.
SubmitResult Host::HoldAmbiguous(const sync::Context& ctx, std::string_view reason,
                                 const errors::Error& err, const Lease& lease, PreparedTurn& turn,
                                 std::shared_lock<std::shared_mutex>* reset, bool at_stop) {
  const std::string why = DefaultReason(reason, "provider_outcome_unknown");
  auto finishing = FinishingContext(ctx);
  const platform::time::Instant hold_start = DebugStageStart();
  Status marked = at_stop ? journal_->MarkAmbiguousAtStop(finishing.ctx, turn.identity, why)
                          : journal_->MarkAmbiguous(finishing.ctx, turn.identity, why);
  finishing.cancel();
  // A failed mark is noted but not returned yet, because the budget has to be held whether or not
  // the journal took the mark.
  if (!marked) {
    std::fprintf(stderr, "sessionhost: failed to record ambiguous turn: %s\n",
                 marked.error().Message().c_str());
    DebugStage(ctx, "host_ambiguous_hold", hold_start, marked.error());
  }
  SubmitResult r;
  if (turn.budget && options_.budget != nullptr) {
    // Dropped while the budget call runs, so that an exclusive holder such as a reset is not kept
    // waiting. That opens a gap in which the turn may be forced to an end, hence the check after
    // the lock is back.
    if (reset != nullptr) reset->unlock();
    auto budget_ctx = FinishingContext(ctx);
    (void)options_.budget->HoldAmbiguous(budget_ctx.ctx, *turn.budget, why);
    budget_ctx.cancel();
    if (reset != nullptr) reset->lock();
    // Looked for on a context the caller's end does not reach: a caller that gave up must
    // not read as a forced reset and leave the outcome unrecorded.
    if (TurnForced(sync::WithoutCancel(ctx), turn.session.id, turn.request.idempotency_key)) {
      // The reset has already dealt with this turn, so the answer is the bare ambiguity, with no
      // status built from data that may be out of date.
      r.error = kErrAmbiguous;
      return r;
    }
  }
  if (!marked) {
    // Joins the ambiguity, the original cause and the failed write. No status is given, since the
    // journal does not hold the turn as ambiguous.
    r.error = *errors::Join({kErrAmbiguous, err, errors::Wrap(marked.error(), "record ambiguity")});
    return r;
  }
  r.status = ScopedStatus(ctx, lease, turn, "ambiguous");
  // The cause is told, not carried: whatever it was, the held turn answers as ambiguous.
  r.error = errors::WrapText(kErrAmbiguous.Message() + ": " + err.Message(), kErrAmbiguous);
  return r;
}

// Writes up to two events: the phase, and then the timing if the execution had started. A phase
// that cannot be written ends the method at once, without timing.
Status Host::RecordTerminalTiming(const sync::Context& ctx, std::string_view status,
                                  const PreparedTurn& turn) {
  // The turn's phase is its outcome from here on: a reader of the progress alone never sees an
  // ended turn as running.
  TurnJournalEvent ended;
  ended.kind = "phase";
  ended.phase = std::string(status);
  {
    auto finishing = FinishingContext(ctx);
    Status s = journal_->AppendTurnEvent(finishing.ctx, turn.identity, ended);
    // Cancelled before the result is unwrapped, because the early return on an error would skip
    // it.
    finishing.cancel();
    DZ_TRY(s);
  }
  // A turn that failed before its execution started has no start time or duration; the phase alone
  // is then a complete record and counts as success.
  if (!turn.execution_elapsed_ms || turn.execution_started_at_ms <= 0) return {};
  TurnJournalEvent event;
  event.kind = "timing";
  event.execution.emplace();
  event.execution->server_phase = std::string(status);
  event.execution->started_at_ms = turn.execution_started_at_ms;
  // The duration is the one measured for the turn, not the difference of the two timestamps. The
  // completion time is taken here, at recording, so the three values need not add up.
  event.execution->elapsed_ms = *turn.execution_elapsed_ms;
  event.execution->completed_at_ms = NowMS();
  auto finishing = FinishingContext(ctx);
  Status s = journal_->AppendTurnEvent(finishing.ctx, turn.identity, event);
  finishing.cancel();
  return s;
}

void Host::ReplaceGoneNativeSession(const sync::Context& ctx, PreparedTurn& turn,
                                    std::shared_lock<std::shared_mutex>* reset) {
  // The session's native conversation went with its agent process: no runtime can continue it,
  // so the session moves onto a fresh one, as a reconnect that replaces the native session
  // would, and its next turn starts that conversation on whichever runtime the next lease
  // connects. The admission goes first (a reconnect waits for no work of the session); the
  // turn's end is recorded after, at the new generation.
  if (!store_->ReleaseTurn(ctx, turn.session.id, turn.admission.id)) return;
  ReconnectRequest request;
  // Ties the replacement to the generation this turn knows of, and not to whatever the session has
  // become since.
  request.expected_generation = turn.session.generation;
  request.idempotency_key = Opaque("gone_", {turn.session.id, turn.request.idempotency_key});
  request.replace_native_session = true;
  // The shared hold has to go before the exclusive lock is asked for: a thread that waits for
  // exclusive access to a mutex it holds shared would wait for itself. The lambda ends the
  // exclusive hold before the shared one is taken again.
  if (reset != nullptr) reset->unlock();
  Result<Session> replaced = [&]() -> Result<Session> {
    auto lock = ResetLock(turn.session.id);
    std::unique_lock exclusive(*lock);
    return turn_resets_->ReplaceNativeSession(ctx, turn.segment.host_id, turn.session.id, request);
  }();
  if (reset != nullptr) reset->lock();
  // Not fatal to the turn: the method returns nothing, turn.session stays as it was, and the
  // caller goes on to record the failure.
  if (!replaced) {
    std::fprintf(stderr, "sessionhost: failed to replace a gone native session: %s\n",
                 replaced.error().Message().c_str());
    return;
  }
  // Taken over so that the status built afterwards shows the replaced session and not the one that
  // is gone.
  turn.session = *replaced;
}

// A failure that was recorded properly still returns the cause as its error, next to a "completed"
// status and the receipt. Callers therefore cannot take the error alone as a sign that nothing was
// stored.
SubmitResult Host::CompleteDeterministicFailure(const sync::Context& ctx, std::string_view code,
                                                const errors::Error& cause, const Lease& lease,
                                                PreparedTurn& turn,
                                                std::shared_lock<std::shared_mutex>* reset,
                                                bool native_gone) {
  static const std::set<std::string_view> kKeptReasons = {
      "policy_route_rebind", "forced_interruption", "mcp_reconfiguration", "native_session_return"};
  // Fails a later segment that is still preparing, unless its reason is one of those kept. Segment
  // 2 in "preparing" without a reason code is failed, since the empty string is not in the set;
  // segment 1 is left alone.
  if (turn.segment.ordinal != 1 && !kKeptReasons.contains(turn.segment.reason_code.value_or("")) &&
      turn.segment.status == "preparing") {
    FailSegmentRequest fail;
    fail.session_id = turn.session.id;
    fail.ordinal = turn.segment.ordinal;
    fail.expected_generation = turn.session.generation;
    fail.operation_id = Opaque("fail_", {turn.request.idempotency_key});
    fail.reason_code = DefaultReason(code, "provider_rejected");
    // If the store refuses, the turn keeps its earlier session and transition and the failure is
    // recorded all the same.
    if (auto failed = store_->FailPreparing(ctx, fail)) {
      turn.session = *failed;
      turn.transition = failed->transition;
    }
  }
  ProviderOutcome outcome;
  outcome.status = "failed";
  // At most one text is chosen: the advice for the code first, then the reason why the turn could
  // not move to a fresh conversation. The general sentence further down fills in only when neither
  // applies and the code is classified.
  if (std::string message = FailureMessage(code); !message.empty())
    outcome.assistant.push_back(message);
  else if (std::string unmoved = UnmovedTurnMessage(code, turn.request); !unmoved.empty())
    outcome.assistant.push_back(unmoved);
  AcceptedTurn accepted = AcceptedTurnOf(turn, outcome);
  if (ClassifiedFailure(code)) {
    accepted.failure_classification = std::string(code);
    accepted.failure_stage = DeterministicFailureStage(cause, code);
    if (accepted.assistant.empty()) {
      accepted.assistant.push_back(
          code == "acp_permission_denied" && accepted.failure_stage == "executable_verify"
              ? "Vantorel could not verify the harness files. Reconnect the harness, then send "
                "your message again."
              : "The turn failed before a response was returned (" + std::string(code) + ").");
    }
  }
  SubmitResult r;
  // Encoded before the budget and the journal are touched, so an encoding error leaves both as
  // they were. The receipt is fixed from here on; a later change to accepted would not show in it.
  auto receipt = domain::TaggedJSON(accepted);
  if (!receipt) {
    r.error = receipt.error();
    return r;
  }
  constexpr std::string_view kReleaseReason = "provider_rejected_before_submit";
  if (turn.budget && options_.budget != nullptr) {
    // The same release and return of the lock as in HoldAmbiguous, with the same look for a forced
    // reset after it.
    if (reset != nullptr) reset->unlock();
    auto budget_ctx = FinishingContext(ctx);
    Status released = options_.budget->Release(budget_ctx.ctx, *turn.budget, kReleaseReason);
    budget_ctx.cancel();
    if (reset != nullptr) reset->lock();
    // Looked for on a context the caller's end does not reach: a caller that gave up must
    // not read as a forced reset and leave the outcome unrecorded.
    if (TurnForced(sync::WithoutCancel(ctx), turn.session.id, turn.request.idempotency_key)) {
      r.error = kErrAmbiguous;
      return r;
    }
    // A ledger out of space takes the release once space is back, with the turn's end after it.
    if (!released && platform::sql::IsStorageFull(released.error()))
      return EndUnrecorded(
          ctx, lease, turn, *errors::Join({cause, released.error()}), &accepted, *receipt,
          UnrecordedBudget{*turn.budget, std::nullopt, std::string(kReleaseReason)});
    // For any other refusal the state of the reservation is not known, so the turn is held as
    // ambiguous and not completed as failed.
    if (!released)
      return HoldAmbiguous(ctx, "budget_release_failed", released.error(), lease, turn, reset);
  }
  // Missing timing is only logged; it must not stop the failure itself from being completed in the
  // journal.
  if (Status timed = RecordTerminalTiming(ctx, "failed", turn); !timed)
    std::fprintf(stderr, "sessionhost: terminal execution timing unavailable\n");
  auto finishing = FinishingContext(ctx);
  if (native_gone) ReplaceGoneNativeSession(finishing.ctx, turn, reset);
  Status completed = journal_->Complete(finishing.ctx, turn.identity, *receipt, "failed");
  if (!completed) {
    finishing.cancel();
    // No budget goes along here, because any reservation was released above; only the journal
    // entry and the admission remain to be written.
    if (platform::sql::IsStorageFull(completed.error()))
      return EndUnrecorded(ctx, lease, turn, *errors::Join({cause, completed.error()}), &accepted,
                           *receipt);
    r.error = completed.error();
    return r;
  }
  (void)store_->ReleaseTurn(finishing.ctx, turn.session.id, turn.admission.id);
  finishing.cancel();
  r.status = ScopedStatus(ctx, lease, turn, "completed");
  r.status.turn = accepted;
  r.status.turn_receipt = *receipt;
  r.error = cause;
  return r;
}

SubmitResult Host::EndUnrecorded(const sync::Context& ctx, const Lease& lease, PreparedTurn& turn,
                                 const errors::Error& cause, const AcceptedTurn* failed_turn,
                                 std::string_view failed_receipt,
                                 std::optional<UnrecordedBudget> budget) {
  SubmitResult r;
  std::optional<std::pair<AcceptedTurn, std::string>> failed;
  // A given turn comes with its encoded receipt, and the two must belong together, since both are
  // returned and the receipt is what gets journalled. Without one, a failed turn is built here
  // whose classification says that its progress could not be stored.
  if (failed_turn != nullptr) {
    failed = std::pair{*failed_turn, std::string(failed_receipt)};
  } else {
    ProviderOutcome outcome;
    outcome.status = "failed";
    AcceptedTurn accepted = AcceptedTurnOf(turn, outcome);
    accepted.failure_classification = "progress_persistence_failed";
    accepted.failure_stage = DeterministicFailureStage(cause, "progress_persistence_failed");
    accepted.assistant.push_back(
        "The turn failed before a response was returned (progress_persistence_failed).");
    auto receipt = domain::TaggedJSON(accepted);
    if (!receipt) {
      r.error = receipt.error();
      return r;
    }
    failed = std::pair{std::move(accepted), std::move(*receipt)};
  }
  UnrecordedOutcome kept;
  kept.turn_id = CanonicalTurnID(turn.session.id, turn.request.idempotency_key);
  kept.identity = turn.identity;
  kept.receipt = failed->second;
  kept.session_id = turn.session.id;
  kept.admission_id = turn.admission.id;
  kept.generation = turn.admission.generation;
  // Without a budget ledger in the host there would be nobody to settle with later, so the
  // reservation is not kept.
  if (options_.budget != nullptr) kept.budget = std::move(budget);
  // If the outcome is not taken in, nothing will write it later; the caller then gets the cause
  // alone and no completed status.
  if (!unrecorded_->Add(std::move(kept))) {
    r.error = cause;
    return r;
  }
  std::fprintf(stderr, "sessionhost: turn outcome kept until the store takes writes: %s\n",
               cause.Message().c_str());
  // Answers "completed" ahead of the journal, so the progress read for this status may still lack
  // the final phase.
  r.status = ScopedStatus(ctx, lease, turn, "completed");
  r.status.turn = failed->first;
  r.status.turn_receipt = failed->second;
  r.error = cause;
  return r;
}

// May be called again for the same outcome: each finished step is noted in it, and kRetry is
// returned only for full storage. If the budget was released but the journal found no space, the
// next call skips the budget and begins at the phase.
UnrecordedOutcomes::Written Host::WriteUnrecorded(UnrecordedOutcome& o) {
  using Written = UnrecordedOutcomes::Written;
  auto bounded = FinishingContext(sync::Background());
  // Cancels the context on every way out, as this method returns from many places.
  struct End {
    sync::CancelFunc cancel;
    ~End() { cancel(); }
  } end{bounded.cancel};
  const sync::Context& ctx = bounded.ctx;
  if (o.budget && options_.budget != nullptr) {
    const UnrecordedBudget& b = *o.budget;
    // A settlement, if present, charges what it states; without one the whole reservation is
    // released for the stored reason.
    Status ended = b.settlement ? options_.budget->Settle(ctx, b.reservation, *b.settlement)
                                : options_.budget->Release(ctx, b.reservation, b.release_reason);
    if (!ended && platform::sql::IsStorageFull(ended.error())) return Written::kRetry;
    // Ended meanwhile (a forced reset holds it) or refused for good: the start-up recovery of the
    // ledger is left to settle what is still reserved.
    if (!ended)
      std::fprintf(stderr, "sessionhost: unrecorded turn budget left: %s\n",
                   ended.error().Message().c_str());
    // Cleared after a success and after a final refusal alike, so that a retry caused by the
    // journal does not turn to the ledger again.
    o.budget.reset();
  }
  if (!o.journalled) {
    // The turn's phase first, so that a reader of the progress alone sees it ended.
    TurnJournalEvent ended;
    ended.kind = "phase";
    ended.phase = "failed";
    // Only full storage stops here. Any other error is passed over, because the completion that
    // follows is the record that counts.
    if (Status s = journal_->AppendTurnEvent(ctx, o.identity, ended);
        !s && platform::sql::IsStorageFull(s.error()))
      return Written::kRetry;
    Status completed = journal_->Complete(ctx, o.identity, o.receipt, "failed");
    if (!completed) {
      if (platform::sql::IsStorageFull(completed.error())) return Written::kRetry;
      // Settled meanwhile (a reconnect, a forced reset) or never to be written: not ours.
      std::fprintf(stderr, "sessionhost: unrecorded turn outcome left: %s\n",
                   completed.error().Message().c_str());
      return Written::kDone;
    }
    // Noted at once, so that a retry caused by the admission below does not complete the turn a
    // second time.
    o.journalled = true;
  }
  // An empty id means there is no admission to give back. A failure other than full storage also
  // ends the work, since only lack of space is worth another attempt.
  if (!o.admission_id.empty()) {
    Status released = store_->ReleaseTurn(ctx, o.session_id, o.admission_id);
    if (!released && platform::sql::IsStorageFull(released.error())) return Written::kRetry;
  }
  return Written::kDone;
}

}  // namespace darovidiz::sessionhost::host
