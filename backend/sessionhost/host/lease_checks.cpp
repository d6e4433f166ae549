// Lease checks of reads and the bracket of runtime operations; desktop quiescence.
#include "sessionhost/host/host.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

errors::Error ClosedFault() {
  return MakeFault("runtime_unavailable", 503, "The Session Host is closed.");
}
errors::Error ExpiredFault() {
  return MakeFault("runtime_lease_expired", 409,
                   "The selected runtime lease expired. Connect it again.");
}
errors::Error BusyFault() {
  return MakeFault("runtime_busy", 409,
                   "Finish or stop pending runtime work before restarting Vantorel.");
}

}  // namespace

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
  if (NowMS() < lease->expires_at_ms) return *lease;
  return errors::Fail(ExpiredFault());
}

Result<Lease> Host::ValidateLease(std::string_view host_id, std::string_view lease_id,
                                  int64_t generation) {
  Lease lease = DZ_TRY(CurrentLease(host_id));
  if (lease.lease_id != lease_id || lease.generation != generation) {
    return errors::Fail(MakeFault("runtime_lease_expired", 409, "The runtime lease is stale."));
  }
  return lease;
}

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
  ++state_.runtime_ops[std::string(host_id)];
  state_.operations_wg.Add(1);
  return it->second;
}

void Host::EndRuntimeOperation(std::string_view host_id) {
  {
    std::unique_lock lock(state_.mu);
    auto it = state_.runtime_ops.find(host_id);
    if (it != state_.runtime_ops.end()) {
      if (it->second <= 1) {
        state_.runtime_ops.erase(it);
      } else {
        --it->second;
      }
    }
  }
  state_.operations_wg.Done();
}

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
  DZ_TRY(ctx.Err());
  state_.quiescing = true;
  return {};
}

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
      generation <= 0 || !Matches(Patterns().identifier, lease_id)) {
    return errors::Fail(kErrInvalidRequest);
  }
  DZ_TRY(CoreSession(ctx, session_id));
  std::shared_ptr<std::shared_mutex> reset = ResetLock(session_id);
  std::shared_lock reading(*reset);
  Session session = DZ_TRY(store_->Get(ctx, session_id));
  if (session.generation != generation) {
    return errors::Fail(MakeFault("runtime_generation_stale", 409,
                                  "The private MCP grant belongs to a stale runtime generation."));
  }
  const std::optional<Segment>& segment = session.active ? session.active : session.pending;
  if (!segment || segment->host_id != host_id || segment->generation != generation) {
    return errors::Fail(kErrConflict);
  }
  {
    std::shared_lock lock(state_.mu);
    if (state_.closed) {
      return errors::Fail(ClosedFault());
    }
    if (state_.tearing_down.contains(host_id)) {
      return errors::Fail(TeardownFault());
    }
    auto it = state_.leases.find(host_id);
    if (it == state_.leases.end()) return errors::Fail(MissingRuntimeLease(host_id));
    const Lease& lease = it->second;
    if (lease.lease_id != lease_id || lease.host_id != host_id ||
        lease.workspace_id != options_.workspace.workspace_id || lease.agent_id != ActorAgentID()) {
      return errors::Fail(MakeFault("runtime_lease_mismatch", 409,
                                    "The private MCP grant belongs to a replaced runtime lease."));
    }
    // An expired lease is not renewed here for the work it carries yet: the grant is refused.
    if (NowMS() >= lease.expires_at_ms) {
      return errors::Fail(ExpiredFault());
    }
  }
  return session.forced_interruption;
}

}  // namespace darovidiz::sessionhost::host
