// The binding of the computer-use and question bridges' grants to the live turn that carries
// the bridge: a key derived from the turn's identity (and, for computer use, the grant's
// lease), or a refusal once the turn ended, was cancelled, or lost its generation (and, for
// computer use, its lease).
#include "sessionhost/host/host.h"
#include "sessionhost/host/interactions/turn_interactions.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

constexpr std::string_view kComputerBackends[] = {"playwright", "windows-mcp", "open-computer-use"};

// A question lives as long as the turn that asked it: its key names the turn, not the lease the
// page holds, so a renewed, lapsed or replaced lease leaves it as it was.
std::string QuestionKeyOf(const sessionjournal::Identity& id) {
  return Opaque("", {"question-turn-v2", id.scope.workspace_id, id.scope.agent_id, id.scope.host_id,
                     id.session_handle, id.idempotency_key, id.request_fingerprint});
}

}  // namespace

Result<std::string> TurnInteractions::TurnGrantBinding(
    const sync::Context& ctx, GrantKind kind, std::string_view host_id, std::string_view session_id,
    int64_t generation, std::string_view lease_id, std::string_view backend) {
  const bool computer = kind == GrantKind::kComputer;
  const std::string_view what = computer ? "computer" : "question";
  if (!Matches(Patterns().host_id, host_id) || !Matches(Patterns().identifier, session_id) ||
      !Matches(Patterns().idempotency_key, lease_id) || generation < 1 ||
      (computer && std::find(std::begin(kComputerBackends), std::end(kComputerBackends), backend) ==
                       std::end(kComputerBackends))) {
    return errors::Fail(kErrInvalidRequest);
  }
  DZ_TRY(ctx.Err());
  const core::SessionReceipt core = DZ_TRY(host_.CoreSession(ctx, session_id));
  const domain::SessionContext& owner = core.session.session;
  if (core.status != "open" || owner.parent_session_id.has_value() ||
      owner.session_id != session_id ||
      core.workspace.workspace_id != host_.options_.workspace.workspace_id) {
    return errors::Fail(kErrConflict);
  }
  std::shared_ptr<std::shared_mutex> reset = host_.ResetLock(session_id);
  std::shared_lock reading(*reset);
  const Session session = DZ_TRY(host_.store_->Get(ctx, session_id));
  if (session.generation != generation) {
    return errors::Fail(
        MakeFault("runtime_generation_stale", 409,
                  "The " + std::string(what) + " grant belongs to a stale runtime generation."));
  }
  const std::optional<Segment>& segment = session.active ? session.active : session.pending;
  if (!segment || segment->host_id != host_id || segment->generation != generation)
    return errors::Fail(kErrConflict);

  std::shared_lock state(host_.state_.mu);
  const std::string agent_id = host_.ActorAgentID();
  auto lease = host_.state_.leases.find(host_id);
  const bool current_lease = lease != host_.state_.leases.end() &&
                             lease->second.lease_id == lease_id &&
                             lease->second.host_id == host_id &&
                             lease->second.workspace_id == host_.options_.workspace.workspace_id &&
                             lease->second.agent_id == agent_id;
  auto replaced = [&] {
    return errors::Fail(
        MakeFault("runtime_lease_mismatch", 409,
                  "The " + std::string(what) + " grant belongs to a replaced runtime lease."));
  };
  if (host_.state_.closed || host_.state_.quiescing ||
      host_.state_.tearing_down.contains(host_id)) {
    return replaced();
  }
  // A computer action runs under the page's current lease. A question is the turn's: its grant
  // holds under the lease its turn was dispatched under for as long as that turn runs (as a
  // permission request does), through a lapsed lease, a new one and another page's connect.
  if (computer) {
    if (host_.state_.activating.contains(host_id) || !current_lease) return replaced();
    if (host_.NowMS() >= lease->second.expires_at_ms) {
      return errors::Fail(MakeFault("runtime_lease_expired", 409,
                                    "The " + std::string(what) + " grant runtime lease expired."));
    }
  }
  auto capability = host_.state_.capabilities.find(host_id);
  auto ops = host_.state_.runtime_ops.find(host_id);
  if (capability == host_.state_.capabilities.end() || !capability->second.authenticated ||
      capability->second.host_id != host_id || ops == host_.state_.runtime_ops.end() ||
      ops->second < 1)
    return errors::Fail(kErrConflict);
  const std::string handle = RuntimeSegmentJournalKey(session_id, segment->ordinal);
  std::optional<sessionjournal::Identity> identity;
  std::string dispatched_under;
  for (const auto& [turn_id, live] : host_.state_.live_turns) {
    const sessionjournal::Identity& id = live->identity;
    const bool carries =
        computer ? live->computer_active : live->question_active && !live->memory_origin_conflicted;
    if (carries && !live->memory_canceled && !live->context.Done() &&
        id.scope.workspace_id == host_.options_.workspace.workspace_id &&
        id.scope.agent_id == agent_id && id.scope.host_id == host_id &&
        id.session_handle == handle) {
      identity = id;
      dispatched_under = live->lease_id;
      break;
    }
  }
  if (!identity) return errors::Fail(kErrConflict);
  if (!computer && !current_lease && dispatched_under != lease_id) return replaced();
  const sessionjournal::Entry entry = DZ_TRY(host_.journal_->Resolve(
      ctx, identity->scope, identity->session_handle, identity->idempotency_key));
  if (entry.status != "pending" && entry.status != "accepted") return errors::Fail(kErrConflict);
  const sessionjournal::Progress progress = DZ_TRY(host_.journal_->Progress(ctx, *identity, 0));
  if (progress.cancel_requested) return errors::Fail(kErrConflict);
  DZ_TRY(ctx.Err());
  if (!computer) return QuestionKeyOf(*identity);
  return Opaque("", {"computer-turn-v1", identity->scope.workspace_id, identity->scope.agent_id,
                     identity->scope.host_id, identity->session_handle, identity->idempotency_key,
                     identity->request_fingerprint, lease_id, backend});
}

Result<std::string> TurnInteractions::ComputerTurnBinding(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
    int64_t generation, std::string_view lease_id, std::string_view backend) {
  return TurnGrantBinding(ctx, GrantKind::kComputer, host_id, session_id, generation, lease_id,
                          backend);
}

Result<std::string> TurnInteractions::QuestionTurnBinding(const sync::Context& ctx,
                                                          std::string_view host_id,
                                                          std::string_view session_id,
                                                          int64_t generation,
                                                          std::string_view lease_id) {
  return TurnGrantBinding(ctx, GrantKind::kQuestion, host_id, session_id, generation, lease_id, "");
}

Result<std::string> TurnInteractions::QuestionTurnKey(const sync::Context& ctx,
                                                      std::string_view host_id,
                                                      std::string_view session_id,
                                                      int64_t generation,
                                                      std::string_view lease_id) {
  const std::string binding =
      DZ_TRY(QuestionTurnBinding(ctx, host_id, session_id, generation, lease_id));
  std::shared_lock state(host_.state_.mu);
  for (const auto& [turn_id, live] : host_.state_.live_turns) {
    if (QuestionKeyOf(live->identity) == binding) return live->identity.idempotency_key;
  }
  return errors::Fail(kErrConflict);
}

}  // namespace darovidiz::sessionhost::host
