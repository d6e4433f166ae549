// The renewal of a paused first turn: whether the session can take its pause again under a new
// lease, and the key and generation to do it under.
#include "sessionhost/continuity/continuity.h"
#include "sessionhost/continuity/continuity_internal.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/policy/policy.h"
#include "platform/text/text.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/fingerprint.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionjournal/records.h"

namespace darovidiz::sessionhost::continuity {

namespace {

// Gives both outcomes the same three keys, so a reader finds the same shape either way and must
// look at ready first. The not-ready answer carries generation 0, the ready one generation 2.
canonical::Value RenewalAnswer(bool ready, std::string key, int64_t generation) {
  canonical::Object out;
  out.Set("ready", canonical::Value(ready));
  out.Set("original_idempotency_key", canonical::Value(std::move(key)));
  out.Set("generation", canonical::Value(generation));
  return canonical::Value(std::move(out));
}

// Whether the journal receipt is the accepted turn of the session's first turn of that key,
// settled, under the expected goal.
bool SettledFirstTurn(const sessionjournal::Entry& entry, std::string_view session_id,
                      std::string_view key, std::string_view goal_id) {
  // A receipt that cannot be decoded or is not an object counts as no match, not as an error, so
  // the caller answers not ready.
  auto value = canonical::Decode(entry.receipt);
  if (!value || !value->IsObject()) return false;
  const canonical::ObjectView o = value->AsObject();
  // A missing or non-string field reads as a lone control character, so that absence is not
  // mistaken for an empty value in the comparisons below.
  auto text = [&](std::string_view k) -> std::string {
    const canonical::Value* v = o.Find(k);
    return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string("\x01");
  };
  // A missing field, a non-integer or a number beyond 64 bits reads as -1, which fails the
  // comparisons with 1.
  auto integer = [&](std::string_view k) -> int64_t {
    const canonical::Value* v = o.Find(k);
    if (v == nullptr || !v->IsInt()) return -1;
    auto [n, ok] = v->AsInt().Int64();
    return ok ? n : -1;
  };
  std::string root;
  if (const canonical::Value* c = o.Find("continuity"); c != nullptr && c->IsObject()) {
    if (const canonical::Value* r = c->AsObject().Find("root_goal_id");
        r != nullptr && r->IsString())
      root = std::string(r->AsString());
  }
  const std::string status = text("status");
  // The turn id is computed again from the session and key, which ties the receipt to that key
  // instead of trusting its own claim. The fingerprint must also equal the one the journal
  // recorded for the request. Any status other than the three listed means the turn is not
  // settled.
  return text("id") == host::CanonicalTurnID(session_id, key) && text("session_id") == session_id &&
         integer("segment_ordinal") == 1 && integer("generation") == 1 &&
         text("input_fingerprint") == entry.identity.request_fingerprint && root == goal_id &&
         (status == "completed" || status == "failed" || status == "interrupted");
}

}  // namespace

// Reads the core, the session store and the journal in turn, then reads the core again to see that
// nothing moved meanwhile. A malformed request, a missing capability or a failed read is returned
// as an error; a state that does not fit is a normal answer with ready false.
Result<canonical::Value> Controls::PauseRenewal(const sync::Context& ctx, std::string_view host_id,
                                                std::string_view session_id,
                                                const host::PauseRenewalRequest& body) {
  const host::ContinuityControl& c = body.request;
  // The expected generation is the first turn's, 1, even though the session must by now be at 2.
  // The cancel key is required, while a checkpoint or a turn must not be given. A goal version of
  // 0 is refused, but a stream version of 0 passes.
  if (!Matches(Patterns().idempotency_key, c.idempotency_key) || c.expected_generation != 1 ||
      !c.expected_goal_id || !Matches(Patterns().identifier, *c.expected_goal_id) ||
      c.expected_goal_version < 1 || c.expected_stream_version < 0 || !c.cancel_idempotency_key ||
      !Matches(Patterns().idempotency_key, *c.cancel_idempotency_key) || c.checkpoint_id ||
      TurnGiven(c) || body.expected_policy_revision < 1)
    return errors::Fail(kErrInvalidRequest);
  if (deps_->scope == nullptr || deps_->journal == nullptr) return errors::Fail(kErrUnsupported);
  const std::string& goal_id = *c.expected_goal_id;
  const canonical::Value not_ready = RenewalAnswer(false, "", 0);
  // The shared pointer is declared before the lock, so the mutex outlives the lock that holds it.
  const std::shared_ptr<std::shared_mutex> reset = deps_->host->ResetLock(session_id);
  // Shared mode lets other shared holders run alongside, while anyone who needs this lock
  // exclusively waits until the answer is built.
  std::shared_lock hold(*reset);

  const frontgoal::CoreScope first = DZ_TRY(deps_->scope->CoreScopeOf(ctx, session_id, goal_id));
  const core::SessionReceipt& r = first.receipt;
  // The root is tested for presence before its fields are read, so this order must be kept. The
  // root must be active and at exactly the versions the caller expects.
  if (!first.reason.empty() || !r.root || r.root->status != "active" ||
      r.root->goal_version != c.expected_goal_version ||
      r.root->stream_version != c.expected_stream_version ||
      r.rsi_policy.revision != body.expected_policy_revision)
    return not_ready;
  const Session session = DZ_TRY(deps_->store->Get(ctx, session_id));
  const std::optional<Segment>& active = session.active;
  // Still the first segment, but under its second generation: ordinal 1 with generation 2, on the
  // asking host. A session already at generation 3 is not ready, nor is one with a pending
  // segment, a transition or a forced interruption.
  if (session.generation != 2 || session.pending || !active || active->ordinal != 1 ||
      active->generation != 2 || active->host_id != host_id || active->status != "active" ||
      !Matches(Patterns().provider_handle, active->provider_handle) || active->reason_code ||
      session.transition || session.forced_interruption)
    return not_ready;
  const auto [entry, identity] =
      DZ_TRY(deps_->host->FindJournal(ctx, *c.cancel_idempotency_key, session));
  // The journal entry must be completed, which is separate from how the turn ended: a completed
  // entry may hold an interrupted turn, and SettledFirstTurn accepts that.
  if (identity.scope.host_id != host_id ||
      identity.session_handle != host::RuntimeSegmentJournalKey(session_id, 1) ||
      entry.status != sessionjournal::kCompleted ||
      !SettledFirstTurn(entry, session_id, *c.cancel_idempotency_key, goal_id))
    return not_ready;
  const sessionjournal::Progress progress = DZ_TRY(deps_->journal->Progress(ctx, identity, 0));
  // A first turn that settled without a cancel request was not stopped by a pause, so there is
  // nothing to renew.
  if (!progress.cancel_requested) return not_ready;
  // These ids come from the pause's own key, not the cancel key. The replay scope goes into the
  // core query, the read key into its metadata and the fence key into the store's boundary check.
  const IntentIDs ids = IntentIDsOf(kPause, session_id, c.idempotency_key);
  core::RecoverResumeQuery query;
  query.goal_id = goal_id;
  query.replay_scope = ids.replay_scope;
  const std::optional<core::ResumeBundle> ran =
      DZ_TRY(deps_->core->RecoverResume(ctx, Meta(session_id, ids.read_key), query));
  // A bundle found under this replay scope means the core already holds a result for this pause
  // key, so it is not offered again.
  if (ran) return not_ready;
  // The boundary reader is an optional ability of the store, found at run time; a store without it
  // gives an unsupported error, not a not-ready answer.
  auto* boundary = dynamic_cast<PauseRenewalBoundaryReader*>(deps_->store);
  if (boundary == nullptr) return errors::Fail(kErrUnsupported);
  // Asked once before and once after the second core read, with the same arguments.
  auto held = [&]() -> Result<bool> {
    return boundary->PauseRenewalBoundary(ctx, session_id, ids.fence_key, host_id,
                                          active->provider_handle);
  };
  if (!DZ_TRY(held())) return not_ready;
  const frontgoal::CoreScope second = DZ_TRY(deps_->scope->CoreScopeOf(ctx, session_id, goal_id));
  const core::SessionReceipt& s = second.receipt;
  // Compares the second read with the first, not with the request. The policy's content hash is
  // checked here as well, so a changed policy under the same revision number is caught. If the
  // receipt went from version 4 to 5 between the reads, the answer is not ready.
  if (!second.reason.empty() || !s.root || s.version != r.version ||
      s.root->status != r.root->status || s.root->goal_version != r.root->goal_version ||
      s.root->stream_version != r.root->stream_version ||
      s.rsi_policy.revision != r.rsi_policy.revision ||
      s.rsi_policy.content_hash != r.rsi_policy.content_hash)
    return not_ready;
  // Repeated because the boundary could have been lost while the core was being read the second
  // time.
  if (!DZ_TRY(held())) return not_ready;
  // Returns the pause key from the request, to be used again under generation 2, the generation
  // the session was found at above.
  return RenewalAnswer(true, c.idempotency_key, 2);
}

}  // namespace darovidiz::sessionhost::continuity
