// The owner's side of a running turn's pending questions: the lease a request may act under
// (the retained lease, renewed while the exact live turn that asks still holds the runtime),
// whether the turn is still active, and the list and answer through the provider.
#include <algorithm>
#include <charconv>

#include "sessionhost/host/host.h"
#include "sessionhost/host/interactions/turn_interactions.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

// Shared by the two refusals below that concern a lease no longer held or since replaced, so both
// carry one code and status 409 and differ only in their detail text.
errors::Error InteractionMismatch(std::string detail) {
  return MakeFault("runtime_lease_mismatch", 409, std::move(detail));
}

// Takes the text only when the whole of it is a decimal int64: "12" gives 12, while "", "12x" and
// a number too large for int64 give nullopt. "-3" does parse, to -3, so a caller that needs a
// positive generation checks the range itself.
std::optional<int64_t> ParseGeneration(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Active for interactions: neither completed nor ambiguous, and no cancel requested.
bool ActiveFor(const sessionjournal::Entry& entry, const sessionjournal::Progress& progress) {
  // Any other status counts as active here. AnswerInteraction is narrower and goes on only with
  // "pending" or "accepted".
  return entry.status != "completed" && entry.status != "ambiguous" && !progress.cancel_requested;
}

}  // namespace

// Decides whether a request may act under the lease it names, and returns a copy of that lease.
// The checks run from the general to the particular: host closed, teardown, lease present, lease
// identical, lease in time. Only a lease that passes all but the last can reach the renewal at the
// end.
Result<Lease> TurnInteractions::InteractionAuthority(
    std::optional<std::string_view> generation_text, std::string_view lease_id,
    std::string_view host_id, std::string_view turn_key, std::string_view idempotency_key) {
  const std::optional<int64_t> generation =
      generation_text ? ParseGeneration(*generation_text) : std::nullopt;
  // A missing, unreadable or non-positive generation ends in the same fault: "abc" leaves no
  // value, and "0" parses but is below 1.
  if (!generation || *generation < 1) {
    return errors::Fail(
        MakeFault("runtime_lease_required", 409,
                  "An exact host runtime lease is required for this pending interaction."));
  }
  // One clock reading serves both the expiry test and the renewal, so a renewed lease starts at
  // the very time at which it was found expired.
  const int64_t now = host_.NowMS();
  // Held exclusively, not shared, because the expired path writes new times into the stored lease.
  std::unique_lock state(host_.state_.mu);
  if (host_.state_.closed) {
    return errors::Fail(MakeFault("runtime_unavailable", 503, "The Session Host is closed."));
  }
  // Comes before the lease lookup, so a host being torn down answers with the teardown fault
  // whether or not its lease is still in the map.
  if (host_.state_.tearing_down.contains(host_id)) return errors::Fail(TeardownFault());
  auto it = host_.state_.leases.find(host_id);
  if (it == host_.state_.leases.end()) {
    return errors::Fail(InteractionMismatch("The retained runtime lease is no longer current."));
  }
  Lease& lease = it->second;
  // The map key alone proves little: a newer lease can sit under the same host id. Lease id and
  // generation must both match the request, and workspace and agent must be this host's own.
  if (lease.lease_id != lease_id || lease.generation != *generation || lease.host_id != host_id ||
      lease.workspace_id != host_.options_.workspace.workspace_id ||
      lease.agent_id != host_.ActorAgentID()) {
    return errors::Fail(InteractionMismatch("The retained runtime lease was replaced."));
  }
  // The expiry instant itself is already too late: with expires_at_ms 1000, a request at 999 gets
  // the lease unchanged, and one at 1000 must pass the ownership test below.
  if (now < lease.expires_at_ms) return lease;
  // Expired: granted only while the exact live turn that raised the question owns the runtime.
  auto ops = host_.state_.runtime_ops.find(host_id);
  auto live = host_.state_.live_turns.find(turn_key);
  // All of these must hold together: an operation is running on the host, the turn is registered
  // and its mcp_active is set, and its identity names this workspace, agent, host and idempotency
  // key. A turn found by key but belonging to another host doesn't keep the lease alive.
  const bool owned =
      ops != host_.state_.runtime_ops.end() && ops->second > 0 &&
      live != host_.state_.live_turns.end() && live->second->mcp_active &&
      live->second->identity.scope.workspace_id == host_.options_.workspace.workspace_id &&
      live->second->identity.scope.agent_id == host_.ActorAgentID() &&
      live->second->identity.scope.host_id == host_id &&
      live->second->identity.idempotency_key == idempotency_key;
  if (!owned) {
    return errors::Fail(
        MakeFault("runtime_lease_expired", 409,
                  "The selected runtime lease expired and no exact live interaction owns it."));
  }
  // Only the time window moves; lease id and generation stay, so the caller's credentials go on
  // matching. With a ttl of 30 s and now at 5000, the lease runs to 35000.
  lease.issued_at_ms = now;
  lease.expires_at_ms =
      now + std::chrono::duration_cast<std::chrono::milliseconds>(host_.options_.lease_ttl).count();
  return lease;
}

// Reads the stored session and the journal rather than the live registry. CoreSession is called
// only for its refusal: its value is dropped, and an error ends the call before the store is read.
Result<bool> TurnInteractions::InteractionTurnActive(const sync::Context& ctx,
                                                     std::string_view host_id,
                                                     std::string_view session_id,
                                                     std::string_view idempotency_key) {
  DZ_TRY(host_.CoreSession(ctx, session_id));
  const Session session = DZ_TRY(host_.store_->Get(ctx, session_id));
  auto found = DZ_TRY(host_.FindJournal(ctx, idempotency_key, session));
  const auto& [entry, identity] = found;
  // The journal entry is found by session and idempotency key, so the host it was recorded for
  // still has to be compared with the one asked about.
  if (identity.scope.host_id != host_id) return errors::Fail(kErrConflict);
  const sessionjournal::Progress progress = DZ_TRY(host_.journal_->Progress(ctx, identity, 0));
  return ActiveFor(entry, progress);
}

// The counterpart of InteractionTurnActive for version-1 sessions: no stored session is read, and
// the identity is put together from the arguments and this host's own workspace and agent, with
// the turn id as idempotency key.
Result<bool> TurnInteractions::LegacyInteractionTurnActive(const sync::Context& ctx,
                                                           std::string_view host_id,
                                                           std::string_view session_id,
                                                           std::string_view turn_id) {
  sessionjournal::Identity identity;
  identity.scope.workspace_id = host_.options_.workspace.workspace_id;
  identity.scope.agent_id = host_.ActorAgentID();
  identity.scope.host_id = std::string(host_id);
  // A version-1 session id is its own journal handle.
  identity.session_handle = std::string(session_id);
  identity.idempotency_key = std::string(turn_id);
  const sessionjournal::Entry entry =
      DZ_TRY(host_.journal_->Resolve(ctx, identity.scope, identity.session_handle, turn_id));
  // The fingerprint is known only from the resolved entry, so Resolve has to run before Progress,
  // which is given the whole identity.
  identity.request_fingerprint = entry.identity.request_fingerprint;
  const sessionjournal::Progress progress = DZ_TRY(host_.journal_->Progress(ctx, identity, 0));
  return ActiveFor(entry, progress);
}

// An empty list has three possible reasons: the provider offers no interactions, the turn is
// inactive, or nothing is pending. Callers can't tell them apart from the result.
std::vector<acp::Interaction> TurnInteractions::PendingInteractions(std::string_view turn_key,
                                                                    bool active) {
  auto* interactions = Offers<InteractionProvider>(host_.provider_);
  if (interactions == nullptr || !active) return {};
  return interactions->Interactions(turn_key);
}

// Works in two steps: it copies the matching turn keys under the shared state lock, then asks the
// provider and the question bridge with that lock released. The counts can therefore be slightly
// newer than the lease and turn data beside them. Nothing is renewed or changed here.
Result<TurnInteractions::Waiting> TurnInteractions::SessionWaiting(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
    std::string_view lease_id, std::string_view generation_text) {
  std::vector<std::string> keys;
  // The live turns of other sessions on host_id: turn key and session.
  std::vector<std::pair<std::string, std::string>> others;
  Waiting waiting;
  {
    std::shared_lock lock(host_.state_.mu);
    const auto held = host_.state_.leases.find(host_id);
    const std::optional<int64_t> generation = ParseGeneration(generation_text);
    // "none" means the host has no lease, "current" that id and generation both match, "other"
    // everything else, including an empty lease id or an unreadable generation. Expiry plays no
    // part, so an expired lease can still be "current".
    waiting.lease = held == host_.state_.leases.end() ? "none"
                    : !lease_id.empty() && generation && held->second.lease_id == lease_id &&
                            held->second.generation == *generation
                        ? "current"
                        : "other";
    for (const auto& [key, live] : host_.state_.live_turns) {
      // A turn belongs to the session when its registry key equals the canonical id built from
      // that session and the turn's own idempotency key.
      if (live && live->identity.scope.host_id == host_id &&
          key == CanonicalTurnID(session_id, live->identity.idempotency_key)) {
        keys.push_back(key);
        // Given out only to the holder of the current lease. It is the idempotency key, not the
        // registry key collected in keys.
        if (waiting.lease == "current") waiting.turn_key = live->identity.idempotency_key;
      } else if (live && live->identity.scope.host_id == host_id && !live->session_id.empty() &&
                 live->session_id != session_id) {
        others.emplace_back(key, live->session_id);
      }
    }
  }
  waiting.running = !keys.empty();
  if (auto* interactions = Offers<InteractionProvider>(host_.provider_)) {
    for (const std::string& key : keys) {
      for (const acp::Interaction& i : interactions->Interactions(key)) {
        // Every kind other than "permission" is counted as a question.
        if (i.kind == "permission")
          ++waiting.permissions;
        else
          ++waiting.questions;
      }
    }
  }
  // The bridge keeps questions of its own, which are added to those of the provider. If it can't
  // be read the whole call fails, so a partial count is never returned.
  if (QuestionBridge* bridge = host_.Questions(); bridge != nullptr && waiting.running) {
    const QuestionScope scope{host_.options_.workspace.workspace_id, host_.options_.actor.actor_id,
                              std::string(session_id), std::string(host_id)};
    auto pending = bridge->Pending(ctx, scope);
    if (!pending) return errors::Fail(pending.error());
    waiting.questions += static_cast<int64_t>(pending->size());
  }
  // Sessions behind which this one may be waiting are looked for only when its turn runs and has
  // nothing pending of its own; otherwise behind stays empty. Only permission requests of the
  // other sessions count, not their questions.
  if (auto* interactions = Offers<InteractionProvider>(host_.provider_);
      interactions != nullptr && waiting.running && waiting.permissions == 0 &&
      waiting.questions == 0) {
    for (const auto& [key, other] : others) {
      const std::vector<acp::Interaction> asked = interactions->Interactions(key);
      if (std::any_of(asked.begin(), asked.end(),
                      [](const acp::Interaction& i) { return i.kind == "permission"; }))
        waiting.behind.push_back(other);
    }
    // Sorting has to come first, since unique drops only neighbouring duplicates: b, a, b becomes
    // a, b, b and then a, b.
    std::sort(waiting.behind.begin(), waiting.behind.end());
    waiting.behind.erase(std::unique(waiting.behind.begin(), waiting.behind.end()),
                         waiting.behind.end());
  }
  return waiting;
}

// Keeps a strict order: find the pending request, check the answer against it, record the fact in
// the journal, and only then hand the answer to the agent.
Status TurnInteractions::AnswerInteraction(const sync::Context& ctx, const AnsweredTurn& turn,
                                           bool active, const acp::InteractionResponse& response) {
  auto* interactions = Offers<InteractionProvider>(host_.provider_);
  if (interactions == nullptr || !active) return errors::Fail(kErrConflict);
  const std::vector<acp::Interaction> pending = interactions->Interactions(turn.turn_key);
  // The list is fetched anew, so a request that was answered or withdrawn since the caller last
  // listed it is refused here with its own error.
  auto asked = std::find_if(pending.begin(), pending.end(),
                            [&](const acp::Interaction& i) { return i.id == response.request_id; });
  if (asked == pending.end()) return errors::Fail(acp::kErrInteractionNotPending);
  // An answer the agent could not be given is refused before anything is recorded of it.
  DZ_TRY(acp::InteractionResult(response.action, response.option_id, response.content, *asked));
  // The turn's entry, where the answer is recorded before the agent has it: an approval the
  // agent acts on is in the turn's record, or the agent never gets it.
  sessionjournal::Entry entry;
  // A legacy session id is already a journal handle and can be resolved directly; for other
  // sessions the handle has to be found through the stored session.
  if (turn.legacy) {
    const sessionjournal::Scope scope{host_.options_.workspace.workspace_id, host_.ActorAgentID(),
                                      turn.host_id};
    entry = DZ_TRY(host_.journal_->Resolve(ctx, scope, turn.session_id, turn.idempotency_key));
  } else {
    const Session session = DZ_TRY(host_.store_->Get(ctx, turn.session_id));
    auto found = DZ_TRY(host_.FindJournal(ctx, turn.idempotency_key, session));
    entry = std::move(found.first);
    entry.identity = std::move(found.second);
  }
  // The caller worked out active earlier, and the turn may have ended since, so status and host
  // are tested again on the entry just read.
  if (entry.identity.scope.host_id != turn.host_id ||
      (entry.status != "pending" && entry.status != "accepted"))
    return errors::Fail(kErrConflict);
  TurnJournalEvent answered;
  // The event says only that an interaction was answered; neither the chosen option nor the
  // content is put into it.
  answered.kind = "phase";
  answered.phase = "interaction_answered";
  // On failure the agent is not called. The caller gets the marker error joined with the journal's
  // own, so it can recognise the case and still see the cause.
  if (Status recorded = host_.journal_->AppendTurnEvent(ctx, entry.identity, answered); !recorded) {
    return errors::Fail(*errors::Join({kErrInteractionUnrecorded, recorded.error()}));
  }
  return interactions->RespondInteraction(turn.turn_key, response);
}

// The common gate of the two headless calls: checks the form of the input, then the lease, then
// the turn, and returns the turn key with its active flag. An inactive turn is no error here; each
// caller decides what it means.
Result<std::pair<std::string, bool>> TurnInteractions::HeadlessInteractionScope(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
    std::string_view idempotency_key, std::string_view lease_id, int64_t generation) {
  // The lease id is held to the same pattern as the idempotency key. All of this runs before any
  // lock is taken or any store is read.
  if (!Matches(Patterns().host_id, host_id) || !Matches(Patterns().identifier, session_id) ||
      !Matches(Patterns().idempotency_key, idempotency_key) ||
      !Matches(Patterns().idempotency_key, lease_id) || generation <= 0) {
    return errors::Fail(kErrInvalidRequest);
  }
  std::string turn_key = CanonicalTurnID(session_id, idempotency_key);
  const std::string generation_text = std::to_string(generation);
  // The returned lease is dropped; the call is made for its refusal and its renewal. Listing
  // interactions can therefore extend an expired lease while the asking turn still runs.
  DZ_TRY(InteractionAuthority(generation_text, lease_id, host_id, turn_key, idempotency_key));
  const bool active = DZ_TRY(InteractionTurnActive(ctx, host_id, session_id, idempotency_key));
  return std::pair<std::string, bool>{std::move(turn_key), active};
}

// For an inactive turn this gives an empty list, where RespondHeadlessInteraction gives
// kErrConflict.
Result<std::vector<acp::Interaction>> TurnInteractions::HeadlessInteractions(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
    std::string_view idempotency_key, std::string_view lease_id, int64_t generation) {
  auto [turn_key, active] = DZ_TRY(
      HeadlessInteractionScope(ctx, host_id, session_id, idempotency_key, lease_id, generation));
  return PendingInteractions(turn_key, active);
}

Status TurnInteractions::RespondHeadlessInteraction(const sync::Context& ctx,
                                                    std::string_view host_id,
                                                    std::string_view session_id,
                                                    std::string_view idempotency_key,
                                                    std::string_view lease_id, int64_t generation,
                                                    const acp::InteractionResponse& response) {
  auto [turn_key, active] = DZ_TRY(
      HeadlessInteractionScope(ctx, host_id, session_id, idempotency_key, lease_id, generation));
  // The turn is passed as owned strings, and the closing false marks it as not legacy, so the
  // journal entry is found through the stored session.
  return AnswerInteraction(ctx,
                           {std::string(host_id), std::string(session_id),
                            std::string(idempotency_key), turn_key, false},
                           active, response);
}

}  // namespace darovidiz::sessionhost::host
