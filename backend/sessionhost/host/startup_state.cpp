// The host's measures for the start-up coordinator: a runtime against a lease, and a step that
// may only run while the host's runtime is proved absent.
#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

// The one refusal StartupWithAbsentRuntime gives when it may not run its step, with status 409.
errors::Error StartupTeardownUncertain() {
  return MakeFault("runtime_teardown_uncertain", 409,
                   "The saved host connection was retained because its startup runtime could "
                   "not be proved stopped.");
}

StartupLeaseVerdict Host::StartupLeaseState(std::string_view host_id, const Lease& lease) {
  std::optional<Lease> current;
  {
    // The lease is copied out under the shared lock, so the provider is asked below without
    // holding it.
    std::shared_lock lock(state_.mu);
    if (auto it = state_.leases.find(host_id); it != state_.leases.end()) current = it->second;
  }
  if (current) {
    // A lease exists here, so an empty id can never yield kAbsent; StartupWithAbsentRuntime relies
    // on this when it passes an empty Lease.
    if (lease.lease_id.empty()) return StartupLeaseVerdict::kOther;
    if (current->lease_id == lease.lease_id && current->generation == lease.generation)
      return StartupLeaseVerdict::kExact;
    return StartupLeaseVerdict::kOther;
  }
  // A provider without this capability proves nothing, so its runtime counts as uncertain, not
  // absent.
  auto* status = Offers<ProviderRuntimeStatus>(provider_);
  if (status == nullptr || status->RuntimeConnected(host_id))
    return StartupLeaseVerdict::kUncertain;
  return StartupLeaseVerdict::kAbsent;
}

Status Host::StartupWithAbsentRuntime(const sync::Context& ctx, std::string_view host_id,
                                      const std::function<Status()>& fn) {
  // The lifecycle lock is held by the guard until fn has returned, so the absence check and the
  // step form one unit under it.
  auto unlock = LockRuntimeLifecycle(host_id);
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } unlock_guard{unlock};
  DZ_TRY(ctx.Err());
  if (!fn || StartupLeaseState(host_id, Lease{}) != StartupLeaseVerdict::kAbsent)
    return errors::Fail(StartupTeardownUncertain());
  return fn();
}

}  // namespace darovidiz::sessionhost::host
