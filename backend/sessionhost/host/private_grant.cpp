// The check of a private MCP grant against the live runtime of its session.
#include "sessionhost/host/host.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

// Accepts a grant only if its arguments are well formed, the stored session still has its
// generation and host, and the in-memory lease still matches; the first mismatch decides the
// error. Success yields the session's forced interruption, which may be absent.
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
  // Held until return, so an exclusive holder of this lock cannot run between the session read and
  // the lease check.
  std::shared_lock reading(*reset);
  Session session = DZ_TRY(store_->Get(ctx, session_id));
  if (session.generation != generation) {
    return errors::Fail(MakeFault("runtime_generation_stale", 409,
                                  "The private MCP grant belongs to a stale runtime generation."));
  }
  // The pending segment counts only when none is active: with host A active and B pending, a grant
  // for B ends in kErrConflict.
  const std::optional<Segment>& segment = session.active ? session.active : session.pending;
  if (!segment || segment->host_id != host_id || segment->generation != generation) {
    return errors::Fail(kErrConflict);
  }
  {
    // Taken after the store read, which therefore runs outside this lock, and kept while the
    // reference into the lease map is in use.
    std::shared_lock lock(state_.mu);
    if (state_.closed) {
      return errors::Fail(MakeFault("runtime_unavailable", 503, "The Session Host is closed."));
    }
    // Tested before the lease lookup, so an unconfirmed teardown is reported whether or not a
    // lease remains.
    if (state_.tearing_down.contains(host_id)) {
      return errors::Fail(MakeFault("runtime_teardown_uncertain", 409,
                                    "The runtime has not been confirmed stopped. Retry its "
                                    "disconnect before starting more work."));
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
      // The expiry instant itself is refused: with expires_at_ms 1000, 999 passes and 1000 fails.
      return errors::Fail(MakeFault("runtime_lease_expired", 409,
                                    "The selected runtime lease expired. Connect it again."));
    }
  }
  return session.forced_interruption;
}

}  // namespace darovidiz::sessionhost::host
