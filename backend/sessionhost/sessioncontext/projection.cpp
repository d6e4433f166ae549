// A session's projection as the host answers it: the Core's, and for a Side session whose Main
// has nothing captured yet, the Main's latest public turn in its place.
#include <algorithm>

#include "internal/domain/fields.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/sessioncontext/sessioncontext_internal.h"

namespace darovidiz::sessionhost::sessioncontext {
namespace {

// Whether the store records any forced interruption of the session (true when that cannot be
// read).
bool SessionForced(const Deps& deps, const sync::Context& ctx, std::string_view session_id) {
  auto* forced = dynamic_cast<ForceResetStore*>(deps.store);
  // A store without this interface counts as having no forced interruption, unlike a failed read,
  // which counts as one.
  if (forced == nullptr) return false;
  auto found = forced->ForcedInterruption(ctx, session_id, "");
  return !found || found->has_value();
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

// Finds the newest journal entry of the active segment and turns it into an observation if it
// passes every check. An empty optional means there is nothing to show; only a failed journal read
// is returned as an error.
Result<std::optional<core::SessionContextObservation>> LatestSessionContextObservation(
    const Deps& deps, const sync::Context& ctx, const Session& session) {
  using None = std::optional<core::SessionContextObservation>;
  // A session that is pending, or whose active segment is of another generation, shows nothing, as
  // its latest turn may not be settled.
  if (!session.active || session.generation <= 0 ||
      session.generation != session.active->generation || session.active->status != "active" ||
      session.pending)
    return None{};
  const Segment& segment = *session.active;
  const sessionjournal::Identity identity = SegmentIdentity(deps, session.id, segment);
  const std::vector<sessionjournal::Entry> entries = DZ_TRY(deps.journal->Entries(ctx, identity));
  const sessionjournal::Entry* newest = nullptr;
  for (const sessionjournal::Entry& e : entries) {
    if (!(e.identity.scope == identity.scope) ||
        e.identity.session_handle != identity.session_handle)
      continue;
    // Entries of any status compete, and equal times are decided by the greater key, so the choice
    // does not depend on the journal's order.
    if (newest == nullptr || e.created_at > newest->created_at ||
        (e.created_at == newest->created_at &&
         e.identity.idempotency_key > newest->identity.idempotency_key))
      newest = &e;
  }
  // There is no falling back to an older turn: if turn-2 is the newest and not completed, a
  // completed turn-1 is not shown either.
  if (newest == nullptr || newest->status != sessionjournal::kCompleted) return None{};
  const std::string& key = newest->identity.idempotency_key;
  if (deps.host->TurnForced(ctx, session.id, key)) return None{};
  const std::optional<TurnReceipt> turn = DecodeTurnReceipt(newest->receipt);
  // The receipt must agree with the session, the segment and the journal entry it came from before
  // its text is used.
  if (!turn || turn->status != "completed" || turn->session_id != session.id ||
      turn->segment_ordinal != segment.ordinal ||
      turn->id != host::CanonicalTurnID(session.id, key) ||
      turn->input_fingerprint != newest->identity.request_fingerprint)
    return None{};
  // A first turn that a start-up reconnect carried into generation 2 still counts.
  const bool carried = turn->generation == 1 && session.generation == 2 && segment.ordinal == 1 &&
                       !segment.reason_code && !session.transition &&
                       !SessionForced(deps, ctx, session.id);
  // A turn of generation 1 in a session now at 2 passes if carried; a turn of 2 in a session at 3
  // does not.
  if (turn->generation != session.generation && !carried) return None{};
  if (!AdmissionShowsContext(*turn)) return None{};
  const std::string raw = ReplaceHandles(JoinLines(turn->assistant), {segment.provider_handle});
  std::string text = publicactivity::Sanitize(raw, kRecentReportBytes);
  if (platform::text::IsBlank(text)) return None{};
  core::SessionContextObservation o;
  o.kind = std::string(core::kObservationAssistantReport);
  // Compared with the text after the handles were replaced, so that replacement alone does not
  // count as truncation, but any change by Sanitize does. It must run before the text is moved.
  o.truncated = text != raw;
  o.text = std::move(text);
  o.source.segment_id = identity.session_handle;
  o.source.generation = turn->generation;
  o.source.turn_id = key;
  // The order comes from the entry's creation, as in CaptureWorkingContext, while captured_at
  // below takes its last update.
  o.source.turn_ordinal = newest->created_at.UnixMillis();
  o.source.public_result_digest = platform::crypto::SHA256Hex(newest->receipt);
  o.outcome = "completed";
  o.captured_at = platform::time::Instant::FromUnixMillis(newest->updated_at.UnixMillis());
  o.untrusted = true;
  return None{std::move(o)};
}

// Returns the Core's projection and adds the Main's latest turn only for a Side session with no
// observations. The Core is read twice, before and after the turn is looked up, so that the turn
// is not attached to a relation or policy that changed meanwhile.
Result<core::SessionContextProjection> Contexts::Projection(const sync::Context& ctx,
                                                            std::string_view session_id) {
  auto* reader = dynamic_cast<core::SessionContextReader*>(deps_->core);
  if (reader == nullptr) {
    // Without a reader the answer is a success with its defaults blanked, not an error.
    core::SessionContextProjection none;
    none.schema_version = 0;
    none.source.clear();
    none.scope.clear();
    none.status.clear();
    none.untrusted = false;
    none.external_state_unverified = false;
    return none;
  }
  const core::SessionContextProjection first =
      DZ_TRY(reader->GetSessionContext(ctx, MetaOf(*deps_, session_id)));
  // A policy turned off by a command (disabled, revision above 0) also ends here; one never set
  // lets the Main's turn be added.
  if (first.status == core::kContextStatusUnavailable ||
      first.scope != core::kContextScopeParentReadOnly ||
      !(first.capture_policy.enabled || first.capture_policy.revision <= 0) ||
      !first.observations.empty())
    return first;
  const std::string parent = first.parent_session_id;
  // A Side session without a parent, or one that names itself, is refused before any lock is
  // taken.
  if (parent.empty() || parent == session_id) return errors::Fail(kErrInvalidRequest);
  // The lock is the parent's, because the parent's runtime session and journal are read below; it
  // is held until the return.
  const ResetHold held = ReadResetLock(*deps_, parent);
  DZ_TRY(deps_->host->CoreSession(ctx, parent));
  auto runtime = deps_->store->Get(ctx, parent);
  if (!runtime) {
    // A Main that has no runtime session has no turn to add, so the Core's answer stands. Other
    // store errors are passed on.
    if (errors::Is(runtime.error(), kErrNotFound)) return first;
    return errors::Fail(runtime.error());
  }
  const std::optional<core::SessionContextObservation> recent =
      DZ_TRY(LatestSessionContextObservation(*deps_, ctx, *runtime));
  if (!recent) return first;
  core::SessionContextProjection fresh =
      DZ_TRY(reader->GetSessionContext(ctx, MetaOf(*deps_, session_id)));
  if (fresh.scope != core::kContextScopeParentReadOnly || fresh.parent_session_id != parent)
    return fresh;
  // If the relation, the policy or the observations changed between the two reads, the newer
  // projection goes out without the added turn.
  if (fresh.relation_version != first.relation_version ||
      fresh.status == core::kContextStatusUnavailable ||
      !SamePolicy(fresh.capture_policy, first.capture_policy) || !fresh.observations.empty())
    return fresh;
  fresh.source = "session_host_context";
  fresh.status = "recent_public_turn";
  fresh.observations = {*recent};
  fresh.truncated = fresh.truncated || recent->truncated;
  // Only shared memories are given up to make room, one at a time from the back. If it is still
  // too large with none left, the first projection is returned without the turn. With three
  // memories that is after the fourth measurement.
  for (;;) {
    const std::string json = DZ_TRY(domain::TaggedJSON(fresh));
    if (json.size() <= kContextJSONBytes) return fresh;
    if (fresh.shared_memories.empty()) return first;
    fresh.shared_memories.pop_back();
    fresh.truncated = true;
  }
}

}  // namespace darovidiz::sessionhost::sessioncontext
