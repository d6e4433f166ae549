// Lease checks of reads and the bracket of runtime operations; desktop quiescence.
#include <chrono>

#include "sessionhost/host/host.h"
#include "sessionhost/host/multiagent/trusted.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

errors::Error ClosedFault() {
  return MakeFault("runtime_unavailable", 503, "The Session Host is closed.");
}
// ValidateLease reports a stale lease under this same code with another message, so a client that
// branches on the code handles expiry and replacement alike.
errors::Error ExpiredFault() {
  return MakeFault("runtime_lease_expired", 409,
                   "The selected runtime lease expired. Connect it again.");
}
errors::Error BusyFault() {
  return MakeFault("runtime_busy", 409,
                   "Finish or stop pending runtime work before restarting Vantorel.");
}

}  // namespace

// The lease is copied under the shared lock and judged after its release, so the result is a
// snapshot and does not hold the runtime; work that must hold it goes through
// BeginRuntimeOperation. MissingRuntimeLease is also called with the lock released, as elsewhere
// here.
Result<Lease> Host::CurrentLease(std::string_view host_id) {
  std::optional<Lease> lease;
  {
    std::shared_lock lock(state_.mu);
    if (state_.closed) return errors::Fail(ClosedFault());
    if (state_.tearing_down.contains(host_id)) {
      return errors::Fail(TeardownFault());
    }
    if (auto it = state_.leases.find(host_id); it != state_.leases.end()) lease = it->second;
  }
  if (!lease) return errors::Fail(MissingRuntimeLease(host_id));
  // The expiry instant itself counts as expired: with expires_at_ms at 60000, 59999 passes and
  // 60000 fails.
  if (NowMS() < lease->expires_at_ms) return *lease;
  return errors::Fail(ExpiredFault());
}

// Expiry is judged first, so a stale id presented while the current lease has expired gets the
// expiry message. Both the id and the generation must match.
Result<Lease> Host::ValidateLease(std::string_view host_id, std::string_view lease_id,
                                  int64_t generation) {
  Lease lease = DZ_TRY(CurrentLease(host_id));
  // Another lease took this one's place (another client connected, or the runtime was
  // connected again): the presented one is stale.
  if (lease.lease_id != lease_id || lease.generation != generation) {
    return errors::Fail(MakeFault("runtime_lease_expired", 409, "The runtime lease is stale."));
  }
  return lease;
}

// Unlike ValidateLease this never looks at the clock: a lease past its expiry is still returned as
// long as no other has replaced it and no teardown is marked.
Result<Lease> Host::RetainedLease(std::string_view host_id, std::string_view lease_id,
                                  int64_t generation) {
  std::shared_lock lock(state_.mu);
  if (state_.closed) return errors::Fail(ClosedFault());
  if (state_.tearing_down.contains(host_id)) {
    return errors::Fail(TeardownFault());
  }
  if (auto it = state_.leases.find(host_id); it != state_.leases.end() &&
                                             it->second.lease_id == lease_id &&
                                             it->second.generation == generation)
    return it->second;
  return errors::Fail(
      MakeFault("runtime_lease_mismatch", 409, "The retained runtime lease was replaced."));
}

// Checks and registration happen under one exclusive lock, so neither quiescence nor a teardown
// mark can slip in between them. Each success must be paired with one EndRuntimeOperation; a
// failure registers nothing and needs none.
Result<Lease> Host::BeginRuntimeOperation(std::string_view host_id) {
  std::unique_lock lock(state_.mu);
  if (state_.closed) return errors::Fail(ClosedFault());
  if (state_.quiescing) {
    return errors::Fail(
        MakeFault("runtime_busy", 409, "The Session Host is preparing to restart."));
  }
  if (state_.tearing_down.contains(host_id)) {
    return errors::Fail(TeardownFault());
  }
  if (state_.activating.contains(host_id)) {
    return errors::Fail(MakeFault("runtime_busy", 409, "The selected runtime is connecting."));
  }
  auto it = state_.leases.find(host_id);
  if (it == state_.leases.end()) {
    lock.unlock();
    return errors::Fail(MissingRuntimeLease(host_id));
  }
  if (NowMS() >= it->second.expires_at_ms) return errors::Fail(ExpiredFault());
  // The per-host count keeps the lapsed-runtime sweep off this host, while the wait group counts
  // operations across all hosts.
  ++state_.runtime_ops[std::string(host_id)];
  state_.operations_wg.Add(1);
  return it->second;
}

void Host::EndRuntimeOperation(std::string_view host_id) {
  {
    std::unique_lock lock(state_.mu);
    auto it = state_.runtime_ops.find(host_id);
    if (it != state_.runtime_ops.end()) {
      // The last operation erases the entry instead of leaving a zero, because
      // BeginDesktopQuiescence takes a non-empty map as work in progress. Two operations go from 2
      // to 1, then to no entry.
      if (it->second <= 1) {
        state_.runtime_ops.erase(it);
      } else {
        --it->second;
      }
    }
  }
  state_.operations_wg.Done();
}

// Repeating the call while already quiescing succeeds without checking again. The in-memory checks
// come first, so the store is asked only when the host itself is idle.
Status Host::BeginDesktopQuiescence(const sync::Context& ctx) {
  std::unique_lock lock(state_.mu);
  if (state_.closed) return errors::Fail(kErrConflict);
  if (state_.quiescing) return {};
  if (!state_.live_turns.empty() || !state_.legacy_lanes.empty() || !state_.runtime_ops.empty() ||
      !state_.activating.empty() || !state_.tearing_down.empty()) {
    return errors::Fail(BusyFault());
  }
  auto* pending = dynamic_cast<DesktopPendingWorkStore*>(store_);
  if (pending == nullptr) return errors::Fail(kErrUnsupported);
  // The one store query made under the state lock: nothing may register in between.
  bool work = DZ_TRY(pending->HasPendingDesktopWork(ctx));
  if (work) return errors::Fail(BusyFault());
  // A caller cancelled during the query must not leave the host quiescing, since
  // BeginRuntimeOperation refuses work until the flag is cleared.
  DZ_TRY(ctx.Err());
  state_.quiescing = true;
  return {};
}

// Succeeds even when no quiescence was begun, so it can be called unconditionally on an open host.
Status Host::AbortDesktopQuiescence(const sync::Context&) {
  std::unique_lock lock(state_.mu);
  if (state_.closed) return errors::Fail(kErrConflict);
  state_.quiescing = false;
  return {};
}

// The check of a private MCP grant against the live runtime of its session.
Result<std::optional<ForcedInterruption>> Host::VerifyPrivateMCPGrant(const sync::Context& ctx,
                                                                      std::string_view host_id,
                                                                      std::string_view session_id,
                                                                      int64_t generation,
                                                                      std::string_view lease_id) {
  if (!Matches(Patterns().host_id, host_id) || !Matches(Patterns().identifier, session_id) ||
      generation <= 0 || !Matches(Patterns().idempotency_key, lease_id)) {
    return errors::Fail(kErrInvalidRequest);
  }
  const core::SessionReceipt core_session = DZ_TRY(CoreSession(ctx, session_id));
  const bool child = core_session.session.session.parent_session_id.has_value();
  std::shared_ptr<std::shared_mutex> reset = ResetLock(session_id);
  // Held shared until return, so an exclusive holder of this session's reset lock cannot run
  // between reading the session and judging its lease.
  std::shared_lock reading(*reset);
  Session session = DZ_TRY(store_->Get(ctx, session_id));
  if (session.generation != generation) {
    return errors::Fail(MakeFault("runtime_generation_stale", 409,
                                  "The private MCP grant belongs to a stale runtime generation."));
  }
  // The active segment takes precedence, and a pending one counts only when there is none. The
  // segment's own generation is compared as well as the session's.
  const std::optional<Segment>& segment = session.active ? session.active : session.pending;
  if (!segment || segment->host_id != host_id || segment->generation != generation) {
    return errors::Fail(kErrConflict);
  }
  // A preparation running in this call's context may vouch for a lease that expired while it
  // prepared: its stored record is read before the host state is locked, so no store call runs
  // under that lock.
  const TrustedTurnPreparation* trusted = TrustedPreparationOf(ctx);
  // A mismatch only withdraws the voucher and does not fail the call: a grant under an unexpired
  // lease needs none.
  if (trusted != nullptr && (trusted->session_id != session_id || trusted->host_id != host_id ||
                             trusted->lease_id != lease_id || trusted->generation != generation ||
                             trusted->ordinal != segment->ordinal)) {
    trusted = nullptr;
  }
  // So may a child's first turn that the trusted port prepares under that lease.
  const TrustedChildPreparation* vouching_child = child ? TrustedChildPreparationOf(ctx) : nullptr;
  if (vouching_child != nullptr &&
      (vouching_child->session_id != session_id || vouching_child->host_id != host_id ||
       vouching_child->lease_id != lease_id)) {
    vouching_child = nullptr;
  }
  bool preparation_running = false;
  auto* preparations = dynamic_cast<TurnPreparationStore*>(store_);
  if (trusted != nullptr && preparations != nullptr) {
    // A failed read leaves preparation_running false, so it surfaces as an expired lease only if
    // nothing else carries the grant.
    auto stored = preparations->TurnPreparation(ctx, session_id, trusted->idempotency_key);
    preparation_running = stored && stored->id == trusted->preparation_id &&
                          stored->owner_id == trusted->owner_id && stored->status == "running" &&
                          stored->generation == generation && stored->ordinal == segment->ordinal;
  }
  {
    // Exclusive because an expired lease may be renewed in place through the reference taken
    // below.
    std::unique_lock lock(state_.mu);
    if (state_.closed) {
      return errors::Fail(ClosedFault());
    }
    if (state_.tearing_down.contains(host_id)) {
      return errors::Fail(TeardownFault());
    }
    auto it = state_.leases.find(host_id);
    if (it == state_.leases.end()) {
      lock.unlock();
      return errors::Fail(MissingRuntimeLease(host_id));
    }
    Lease& lease = it->second;
    if (lease.lease_id != lease_id || lease.host_id != host_id ||
        lease.workspace_id != options_.workspace.workspace_id || lease.agent_id != ActorAgentID()) {
      return errors::Fail(MakeFault("runtime_lease_mismatch", 409,
                                    "The private MCP grant belongs to a replaced runtime lease."));
    }
    const int64_t now = NowMS();
    if (now >= lease.expires_at_ms) {
      // An expired lease still carries the work running on it: a turn of this segment that
      // handed the agent its MCP servers (for a root session only while runtime operations
      // run), or the preparation that vouched above.
      bool carried =
          (preparation_running && trusted->lease_generation == lease.generation) ||
          (vouching_child != nullptr && vouching_child->lease_generation == lease.generation);
      auto ops = state_.runtime_ops.find(host_id);
      if (!carried && (child || (ops != state_.runtime_ops.end() && ops->second > 0))) {
        // The key includes the segment's ordinal, so a live turn on another segment of the same
        // session does not carry this grant.
        const std::string handle = RuntimeSegmentJournalKey(session_id, segment->ordinal);
        for (const auto& [turn_id, live] : state_.live_turns) {
          const sessionjournal::Identity& id = live->identity;
          if (live->mcp_active && id.scope.workspace_id == options_.workspace.workspace_id &&
              id.scope.agent_id == ActorAgentID() && id.scope.host_id == host_id &&
              id.session_handle == handle) {
            carried = true;
            break;
          }
        }
      }
      if (!carried) return errors::Fail(ExpiredFault());
      // A child's grant is accepted without renewing its parent's lease.
      if (!child) {
        // Only the times change; lease id and generation stay, so holders of the lease remain
        // valid. With a 60000 ms ttl, a check at 700000 moves the expiry to 760000.
        const int64_t ttl_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(options_.lease_ttl).count();
        lease.issued_at_ms = now;
        lease.expires_at_ms = now + ttl_ms;
      }
    }
  }
  return session.forced_interruption;
}

}  // namespace darovidiz::sessionhost::host
