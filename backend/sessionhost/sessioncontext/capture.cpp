// The capture of a completed turn into the Core working context, and the capture state a
// status read of a completed turn reports.
#include "platform/crypto/crypto.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/sessioncontext/sessioncontext_internal.h"

namespace darovidiz::sessionhost::sessioncontext {
namespace {

// Sends a completed turn to the Core as working context and later works out, from the turn's
// stored receipt, what became of that capture. The write path goes by the admission frozen in the
// prepared turn, then checks the runtime session and the journal entry, and calls the Core as its
// last step. The read path writes nothing: it compares the admission inside the receipt with the
// Core's present projection. Both answer with a status word and a revision, where 0 stands for no
// revision, and a failed lookup becomes a status, not an error.
host::ContextCaptureStatus StatusOf(std::string_view status, int64_t revision = 0) {
  return host::ContextCaptureStatus{std::string(status), revision};
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::optional<host::ContextCaptureStatus> Capture::CaptureWorkingContext(
    const sync::Context& ctx, const host::PreparedTurn& turn, std::string_view receipt) {
  const host::ContextCaptureAdmission& admitted = turn.context_capture;
  // Suppression is answered before the Core's abilities are looked at, so it keeps the admission's
  // revision even when the Core has no capturer.
  if (admitted.suppressed) return StatusOf("capture_suppressed", admitted.revision);
  auto* capturer = dynamic_cast<core::TrustedSessionContextCapturer*>(deps_->core);
  if (capturer == nullptr || !admitted.available) return StatusOf("unavailable");
  if (!admitted.policy || !admitted.policy->enabled)
    return StatusOf("capture_suppressed", admitted.revision);
  // The capture is the turn's own last step: a caller that leaves does not end it.
  sync::WithCancelResult finishing = host::FinishingContext(ctx);
  const sync::Context& c = finishing.ctx;
  // The destructor cancels the finishing context on every return below, the early refusals
  // included.
  struct Release {
    sync::CancelFunc cancel;
    ~Release() { cancel(); }
  } release{finishing.cancel};

  const std::string& session_id = turn.session.id;
  const std::string& key = turn.request.idempotency_key;
  // The runtime session must still be where the turn ran.
  auto current = deps_->store->Get(c, session_id);
  // Generation, segment ordinal and host must all still match, and the turn must not have been
  // forced. A turn of segment 1 is stale once segment 2 is active.
  if (!current || current->generation != turn.session.generation || !current->active ||
      current->active->ordinal != turn.segment.ordinal ||
      current->active->host_id != turn.identity.scope.host_id ||
      deps_->host->TurnForced(c, session_id, key))
    return StatusOf("stale");
  // The journal must hold exactly this completion.
  auto entry = deps_->journal->Lookup(c, turn.identity);
  // The receipt is compared byte for byte, so a single added space already gives "unavailable".
  // The digest sent below is therefore that of the journal's own bytes.
  if (!entry || entry->status != sessionjournal::kCompleted ||
      entry->identity.request_fingerprint != turn.fingerprint ||
      !(entry->identity == turn.identity) || entry->receipt != receipt)
    return StatusOf("unavailable");
  const std::optional<TurnReceipt> accepted = DecodeTurnReceipt(receipt);
  // The decoded receipt must also name this session, segment, input and turn id, since its
  // assistant lines become the report.
  if (!accepted || accepted->status != "completed" || accepted->session_id != session_id ||
      accepted->segment_ordinal != turn.segment.ordinal ||
      accepted->input_fingerprint != turn.fingerprint ||
      accepted->id != host::CanonicalTurnID(session_id, key))
    return StatusOf("unavailable");

  // The prepared turn's handle and the one active now may differ, so both are replaced in the
  // texts.
  const std::vector<std::string> handles{turn.segment.provider_handle,
                                         current->active->provider_handle};
  core::CaptureSessionWorkingContextCommand cmd;
  cmd.expected_context_revision = admitted.revision;
  cmd.policy = core::SessionContextCapturePolicy{true, admitted.policy->revision};
  cmd.no_memory_writes = false;
  cmd.source.segment_id = turn.identity.session_handle;
  cmd.source.generation = turn.admission.generation;
  cmd.source.turn_id = key;
  cmd.source.turn_ordinal = entry->created_at.UnixMillis();
  cmd.source.public_result_digest = platform::crypto::SHA256Hex(receipt);
  // Handles are replaced in the whole text before Sanitize applies its byte limit; a handle cut at
  // that limit would no longer match.
  cmd.user_request =
      publicactivity::Sanitize(ReplaceHandles(turn.request.input, handles), kCapturedRequestBytes);
  cmd.assistant_report = publicactivity::Sanitize(
      ReplaceHandles(JoinLines(accepted->assistant), handles), kCapturedReportBytes);
  cmd.outcome = "completed";
  // The key is built from the session, the segment handle and the turn key alone, so capturing the
  // same turn again starts from the same inputs.
  const std::string command_key =
      Opaque("context_", {session_id, turn.identity.session_handle, key});
  auto captured =
      capturer->CaptureSessionWorkingContext(c, MetaOf(*deps_, session_id, command_key), cmd);
  if (!captured) return StatusOf("unavailable", admitted.revision);
  return StatusOf(captured->value.status, captured->value.revision);
}

// The order of the checks decides the answer: the frozen admission first, then the Core's latest
// source, its revision, the live turn and last the policy.
std::optional<host::ContextCaptureStatus> Capture::ContextCaptureStatusOf(
    const sync::Context& ctx, std::string_view idempotency_key, std::string_view receipt) {
  const std::optional<TurnReceipt> turn = DecodeTurnReceipt(receipt);
  if (!turn || !turn->admission) return std::nullopt;
  const host::ContextCaptureAdmissionReceipt& admitted = *turn->admission;
  if (admitted.no_memory_writes) return StatusOf("capture_suppressed", admitted.context_revision);
  if (!admitted.available) return StatusOf("unavailable");
  if (!admitted.policy.enabled) return StatusOf("capture_suppressed", admitted.context_revision);
  auto* reader = dynamic_cast<core::SessionContextReader*>(deps_->core);
  if (reader == nullptr) return StatusOf("unavailable");
  auto projected = reader->GetSessionContext(ctx, MetaOf(*deps_, turn->session_id));
  if (!projected || projected->status == core::kContextStatusUnavailable ||
      projected->scope != core::kContextScopeOwnSession)
    return StatusOf("unavailable", admitted.context_revision);
  // This must come before the revision test, because a turn's own capture raises the revision too.
  // Admitted at 0 and captured as 1, it would otherwise read "historical".
  if (projected->latest_source && projected->latest_source->turn_id == idempotency_key)
    return StatusOf("last_captured_turn", projected->context_revision);
  // The context has moved on and its latest source is another turn: turn-1 admitted at 0 reads
  // "historical 2" once turn-2 is captured as revision 2.
  if (admitted.context_revision < projected->context_revision)
    return StatusOf("historical", projected->context_revision);
  if (deps_->host->LiveTurnDone(host::CanonicalTurnID(turn->session_id, idempotency_key)))
    return StatusOf("capture_pending", admitted.context_revision);
  const core::SessionContextCapturePolicy frozen{admitted.policy.enabled, admitted.policy.revision};
  // Nothing was captured and the turn is no longer live. A policy that differs from the frozen one
  // gives "capture_suppressed"; an unchanged one leaves "unavailable".
  if (!SamePolicy(projected->capture_policy, frozen))
    return StatusOf("capture_suppressed", admitted.context_revision);
  return StatusOf("unavailable", admitted.context_revision);
}

}  // namespace darovidiz::sessionhost::sessioncontext
