// Runtime leases and the per-host lifecycle: connect, refresh, disconnect, the stop of a
// runtime and the replies.
#include <algorithm>

#include "platform/fs/file.h"

#include "sessionhost/host/host.h"
#include "sessionhost/host/legacy/legacy.h"
#include "sessionhost/host/legacy/legacy_api.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host/turns/turn_request.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

// Disconnect matches on this fault's code to tell an unconfirmed stop from other stop errors, so
// the string here and the comparison there must change together.
errors::Error TeardownFault() {
  return MakeFault("runtime_teardown_uncertain", 409,
                   "The runtime has not been confirmed stopped. Retry its disconnect before "
                   "starting more work.");
}

namespace {

errors::Error RestartBusyFault() {
  return MakeFault("runtime_busy", 409, "The Session Host is preparing to restart.");
}
errors::Error NotConnectedFault() {
  return MakeFault("runtime_not_connected", 409, "The selected runtime process is not connected.");
}
errors::Error AuthenticationFault() {
  return MakeFault("runtime_authentication_required", 409,
                   "The selected runtime is not authenticated.");
}
// The dereference needs Join to yield an error, so callers pass at least one part. Each call here
// passes the teardown fault first, followed by its cause.
errors::Error Joined(std::vector<errors::Error> parts) { return *errors::Join(std::move(parts)); }

}  // namespace

// Takes the lifecycle mutex of one host, blocking until it is free, and returns the function that
// releases it. The caller must run that function exactly once. Connect, refresh and disconnect of
// the same host run one at a time this way, while other hosts use their own slots.
std::function<void()> Host::LockRuntimeLifecycle(std::string_view host_id) {
  std::shared_ptr<LifecycleSlot> slot;
  {
    std::lock_guard lock(lifecycle_mu_);
    auto& entry = lifecycle_slots_[std::string(host_id)];
    if (!entry) entry = std::make_shared<LifecycleSlot>();
    slot = entry;
    // Counted before the wait below, so the current holder's release sees a waiter and leaves the
    // slot in the map. Otherwise a third caller could create a second slot for the same host and
    // run beside the waiter.
    ++slot->refs;
  }
  // Taken after lifecycle_mu_ is released: waiting here with the map lock held would stall every
  // other host, and also the holder, whose release needs that lock.
  slot->mu.lock();
  return SlotRelease(std::move(slot), std::string(host_id));
}

// Builds the release function for a slot that is already locked and counted. With one holder and
// one waiter refs is 2: the first release brings it to 1 and keeps the slot, the second brings it
// to 0 and erases it. The function captures this, so the Host must outlive it.
std::function<void()> Host::SlotRelease(std::shared_ptr<LifecycleSlot> slot, std::string key) {
  return [this, slot = std::move(slot), key = std::move(key)] {
    slot->mu.unlock();
    std::lock_guard lock(lifecycle_mu_);
    if (--slot->refs == 0) {
      auto it = lifecycle_slots_.find(key);
      // The pointer comparison makes sure that only this slot is erased, not another one stored
      // under the same key.
      if (it != lifecycle_slots_.end() && it->second == slot) lifecycle_slots_.erase(it);
    }
  };
}

// The variant that does not wait: it returns an empty function when the lifecycle is held. Callers
// must test the result before calling it, because calling an empty std::function throws.
std::function<void()> Host::TryLockRuntimeLifecycle(std::string_view host_id) {
  std::shared_ptr<LifecycleSlot> slot;
  const std::string key(host_id);
  {
    std::lock_guard lock(lifecycle_mu_);
    auto& entry = lifecycle_slots_[key];
    if (!entry) entry = std::make_shared<LifecycleSlot>();
    slot = entry;
    // try_lock does not block, so it can run under lifecycle_mu_, which keeps the slot lookup, the
    // attempt and the count one step.
    if (!slot->mu.try_lock()) {
      // A slot with no refs has no pending release that would erase it, so it is removed here
      // instead of staying in the map.
      if (slot->refs == 0) lifecycle_slots_.erase(key);
      return {};
    }
    ++slot->refs;
  }
  return SlotRelease(std::move(slot), key);
}

// Counts the callers waiting in LockRuntimeLifecycle as well as the holder, so one running connect
// with two queued behind it gives 3. A host without a slot gives 0.
int Host::LifecycleHolders(std::string_view host_id) {
  std::lock_guard lock(lifecycle_mu_);
  auto it = lifecycle_slots_.find(host_id);
  return it == lifecycle_slots_.end() ? 0 : it->second->refs;
}

// Builds a lease that starts at now_ms and lasts options_.lease_ttl: with a ttl of 60 s and now_ms
// 1000 it expires at 61000. The generation is left 0, and the callers here set it before the lease
// is stored or returned. Nothing is recorded in state_.
Lease Host::NewLease(std::string_view host_id, std::string lease_id, int64_t now_ms) const {
  const int64_t ttl_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.lease_ttl).count();
  return Lease{options_.workspace.workspace_id,
               ActorAgentID(),
               std::string(host_id),
               std::move(lease_id),
               0,
               now_ms,
               now_ms + ttl_ms};
}

// Chooses the error for a host that has no lease. A process still connected without a lease means
// its stop is unconfirmed, a disconnected one only needs a connect, and a provider that cannot
// report status leaves the question open, hence the 503. It asks the provider, so callers release
// state_.mu first.
errors::Error Host::MissingRuntimeLease(std::string_view host_id) {
  if (auto* status = Offers<ProviderRuntimeStatus>(provider_)) {
    if (status->RuntimeConnected(host_id)) return TeardownFault();
    return MakeFault("runtime_not_connected", 409,
                     "Connect the selected runtime before using this operation.");
  }
  return MakeFault("runtime_unavailable", 503, "The runtime's stopped state cannot be verified.");
}

// A successful DisconnectRuntime is not enough when the provider also reports status: a runtime
// still connected afterwards yields the teardown fault. Without a status interface the
// disconnector's own result decides.
Status Host::StopRuntime(const sync::Context& ctx, ProviderRuntimeDisconnector* disconnector,
                         std::string_view host_id) {
  DZ_TRY(disconnector->DisconnectRuntime(ctx, host_id));
  if (auto* status = Offers<ProviderRuntimeStatus>(provider_)) {
    if (status->RuntimeConnected(host_id)) return errors::Fail(TeardownFault());
  }
  return {};
}

namespace {
// A connect that failed while the workspace folder is gone (renamed or removed while served: the
// runtime cannot start, or be proved, in it) names the folder rather than the failure it caused.
Result<RuntimeResponse> NamingMissingWorkspace(const std::string& root,
                                               Result<RuntimeResponse> connected) {
  // A successful connect, or a host with no configured root, passes through unchanged, so the
  // folder is examined only after a failure.
  if (connected || root.empty()) return connected;
  // Any Stat error counts as a missing folder, and the fault below then replaces the connect
  // error.
  if (Result<platform::fs::FileInfo> info = platform::fs::Stat(root); info && info->IsDir())
    return connected;
  return errors::Fail(MakeFault(
      "workspace_unavailable", 409,
      "The workspace folder " + root +
          " is missing or no longer a folder (renamed or removed while the daemon serves it). "
          "Put it back there, or stop the daemon and start it on the folder where it is now."));
}
}  // namespace

// The caller decides whether a live lease may be reused. This is the one entry point that asks for
// a new attestation attempt before the capability read.
Result<RuntimeResponse> Host::Connect(const sync::Context& ctx, std::string_view host_id,
                                      bool idempotent) {
  return NamingMissingWorkspace(options_.workspace_root,
                                ConnectImpl(ctx, host_id, idempotent, false, true));
}

// Reuses a live, ready lease when there is one and otherwise activates the runtime, without asking
// for another attestation attempt.
Result<RuntimeResponse> Host::EnsureConnected(const sync::Context& ctx, std::string_view host_id) {
  return NamingMissingWorkspace(options_.workspace_root,
                                ConnectImpl(ctx, host_id, true, false, false));
}

// For a host that already has a lease this returns that lease or fails. It activates a runtime
// only when the host has neither a lease nor a recorded generation, so it does not bring back one
// that was disconnected.
Result<RuntimeResponse> Host::ConnectTrusted(const sync::Context& ctx, std::string_view host_id) {
  return NamingMissingWorkspace(options_.workspace_root,
                                ConnectImpl(ctx, host_id, true, true, false));
}

// Stops a runtime that a failed activation left running and returns the error to report. If there
// is nothing to stop, or the stop succeeds, that is the original failure unchanged. It locks
// state_.mu itself, so the caller must not hold it.
errors::Error Host::ActivationCleanup(const sync::Context& ctx, std::string_view host_id,
                                      bool was_connected, errors::Error failure) {
  auto* status = Offers<ProviderRuntimeStatus>(provider_);
  // A runtime that was connected before this attempt is not this attempt's to stop.
  if (status == nullptr || was_connected || !status->RuntimeConnected(host_id)) return failure;
  auto* disconnector = Offers<ProviderRuntimeDisconnector>(provider_);
  if (disconnector == nullptr) return failure;
  {
    std::shared_lock lock(state_.mu);
    // Provider work in progress still uses the runtime, so it is left running and only the failure
    // is reported.
    if (auto it = state_.runtime_ops.find(host_id);
        it != state_.runtime_ops.end() && it->second > 0) {
      return failure;
    }
  }
  // The stop must finish whatever the caller does: its values without its end.
  auto limit = FinishingContext(ctx);
  Status stopped = StopRuntime(limit.ctx, disconnector, host_id);
  limit.cancel();
  if (stopped) return failure;
  {
    std::unique_lock lock(state_.mu);
    // The mark outlives this call: the next ConnectImpl finds it and, with no lease present, must
    // complete the stop before it activates again.
    state_.tearing_down[std::string(host_id)] = true;
  }
  return Joined({TeardownFault(), failure,
                 errors::WrapText("failed activation cleanup: " + stopped.error().Message(),
                                  stopped.error())});
}

namespace {

// The host's skills catalog at connect and lease refresh: the provider's legacy skills of a host
// it reads them for, then the project skills of the trusted workspace root (a listing error
// lists none; a project skill with the id of a runtime skill is dropped), with the context of
// each project skill kept.
struct ConnectedSkills {
  std::vector<CatalogEntry> entries;
  std::map<std::string, SkillContext, std::less<>> contexts;
};
Result<ConnectedSkills> ConnectedCatalog(Provider* provider, const sync::Context& ctx,
                                         std::string_view host_id, std::string_view root) {
  ConnectedSkills out;
  if (auto* legacy = Offers<ProviderLegacyReader>(provider);
      legacy != nullptr && legacy->SupportsLegacyRead(host_id)) {
    // Unlike a project listing error, a failed legacy read is returned and fails the whole connect
    // or refresh.
    out.entries = DZ_TRY(LegacySkillEntries(DZ_TRY(legacy->ListLegacySkills(ctx, host_id))));
  }
  auto project = ProjectSkills(root);
  if (!project) return out;
  for (CatalogEntry& entry : project->entries) {
    // Compares against the growing result, so the first entry with an id wins. With runtime skill
    // "lint" and project skills "lint" and "deploy", the result is the runtime's "lint" and the
    // project's "deploy", and only "deploy" gets a context.
    const bool taken = std::any_of(out.entries.begin(), out.entries.end(),
                                   [&](const CatalogEntry& e) { return e.id == entry.id; });
    if (taken) continue;
    // A project skill without a context is dropped, so each project skill listed can be resolved
    // through contexts.
    auto context = project->contexts.find(entry.id);
    if (context == project->contexts.end()) continue;
    // The id is used as the key here before the next line moves the entry away.
    out.contexts.emplace(entry.id, std::move(context->second));
    out.entries.push_back(std::move(entry));
  }
  return out;
}

// A provider without a command catalogue gives an empty list, not an error. Listed commands pass
// through SanitizeRuntimeCommands before they can reach state_.
Result<std::vector<CatalogEntry>> ConnectedRuntimeCommands(Provider* provider,
                                                           const sync::Context& ctx,
                                                           std::string_view host_id) {
  if (auto* commands = Offers<ProviderRuntimeCommandCatalog>(provider)) {
    return SanitizeRuntimeCommands(DZ_TRY(commands->ListRuntimeCommands(ctx, host_id)));
  }
  return std::vector<CatalogEntry>{};
}

// The project skills of root merged after the harness's skills as connect merges them.
ConnectedSkills WithProjectSkills(std::vector<CatalogEntry> harness, std::string_view root) {
  ConnectedSkills out;
  out.entries = std::move(harness);
  auto project = ProjectSkills(root);
  if (!project) return out;
  // Keep this merge in step with ConnectedCatalog: both results are stored in the same catalogs
  // and project_skill_contexts, so a difference would make the skills depend on which call ran
  // last.
  for (CatalogEntry& entry : project->entries) {
    const bool taken = std::any_of(out.entries.begin(), out.entries.end(),
                                   [&](const CatalogEntry& e) { return e.id == entry.id; });
    if (taken) continue;
    auto context = project->contexts.find(entry.id);
    if (context == project->contexts.end()) continue;
    out.contexts.emplace(entry.id, std::move(context->second));
    out.entries.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// The version-1 skills read stays beside the connect catalogue it merges the same way.
Result<LegacySkillsResponse> LegacyApi::ListLegacySkills(const sync::Context& ctx,
                                                         std::string_view host_id) {
  // The lease is read before the provider call and renewed after it, so a host without a current
  // lease fails before any skill is read.
  const Lease lease = DZ_TRY(host_.CurrentLease(host_id));
  auto* reader = Offers<ProviderLegacyReader>(host_.provider_);
  if (reader == nullptr || !reader->SupportsLegacyRead(host_id))
    return errors::Fail(kErrUnsupported);
  std::vector<CatalogEntry> skills =
      DZ_TRY(LegacySkillEntries(DZ_TRY(reader->ListLegacySkills(ctx, host_id))));
  const Lease renewed = DZ_TRY(RenewLegacyLease(host_id, lease));
  // The catalogue keeps the project skills connect merged in; the answer lists the harness's.
  ConnectedSkills catalog = WithProjectSkills(skills, host_.options_.workspace_root);
  {
    // The renewal and this store are separate steps, so the lease is checked again under the lock.
    // If the host was disconnected or reconnected in between, the id or generation differs and the
    // skills are not written over the newer state.
    std::unique_lock lock(host_.state_.mu);
    auto it = host_.state_.leases.find(host_id);
    if (host_.state_.closed || it == host_.state_.leases.end() ||
        it->second.lease_id != renewed.lease_id || it->second.generation != renewed.generation)
      return errors::Fail(MakeFault("runtime_lease_mismatch", 409,
                                    "The runtime lease changed during skill discovery."));
    const std::string host(host_id);
    host_.state_.catalogs[host] = std::move(catalog.entries);
    host_.state_.project_skill_contexts[host] = std::move(catalog.contexts);
  }
  return LegacySkillsResponse{renewed, std::move(skills)};
}

// Reads the state, settles the trusted, teardown and reuse cases, then activates the runtime and
// publishes a new lease. The lifecycle lock is held throughout, but state_.mu only for short
// blocks and not across provider calls, so closed and quiescing are checked again later. Failures
// after activation begins go through fail, which may stop the runtime.
Result<RuntimeResponse> Host::ConnectImpl(const sync::Context& ctx, std::string_view host_id,
                                          bool reuse, bool trusted, bool retry_attestation) {
  if (!Matches(Patterns().host_id, host_id)) return errors::Fail(kErrInvalidRequest);
  const std::string host(host_id);
  auto unlock = LockRuntimeLifecycle(host);
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } unlock_guard{unlock};
  // The wait for the lifecycle lock may have outlasted the caller's context.
  DZ_TRY(ctx.Err());

  bool tearing = false, has_lease = false, closed = false, quiescing = false;
  int64_t generation = 0;
  std::optional<Capability> stored_capability;
  Lease lease;
  {
    std::shared_lock lock(state_.mu);
    tearing = state_.tearing_down.contains(host);
    if (auto it = state_.leases.find(host); it != state_.leases.end()) {
      has_lease = true;
      lease = it->second;
    }
    if (auto it = state_.generations.find(host); it != state_.generations.end())
      generation = it->second;
    if (auto it = state_.capabilities.find(host); it != state_.capabilities.end())
      stored_capability = it->second;
    closed = state_.closed;
    quiescing = state_.quiescing;
  }
  if (closed) return errors::Fail(kErrHostClosed);
  if (quiescing) return errors::Fail(RestartBusyFault());

  if (trusted) {
    if (has_lease) {
      // The trusted path does not renew or replace a lease: InternalLease checks that the runtime
      // is authenticated and, where the provider can tell, ready.
      Lease internal = DZ_TRY(InternalLease(ctx, host));
      Capability cap = stored_capability.value_or(Capability{});
      return BuildRuntimeResponse(ctx, internal, cap);
    }
    // Generations survive a disconnect, so a value above 0 without a lease means the host was
    // connected before, and a trusted call must not reconnect it.
    if (generation > 0) {
      return errors::Fail(
          MakeFault("runtime_not_connected", 409,
                    "Reconnect the recipient runtime before delivering this message."));
    }
  }

  if (tearing) {
    // With a lease present, the unfinished stop belongs to Disconnect, which can be retried with
    // that same lease. Only a leaseless teardown, as ActivationCleanup leaves it, is finished
    // here.
    if (has_lease) return errors::Fail(TeardownFault());
    auto* disconnector = Offers<ProviderRuntimeDisconnector>(provider_);
    if (disconnector == nullptr) return errors::Fail(TeardownFault());
    Status stopped = StopRuntime(ctx, disconnector, host);
    if (!stopped) return errors::Fail(Joined({TeardownFault(), stopped.error()}));
    std::unique_lock lock(state_.mu);
    state_.tearing_down.erase(host);
  }

  if (reuse) {
    std::optional<Lease> current;
    std::optional<Capability> cap;
    {
      std::shared_lock lock(state_.mu);
      if (state_.closed) return errors::Fail(kErrHostClosed);
      if (auto it = state_.leases.find(host); it != state_.leases.end()) current = it->second;
      if (auto it = state_.capabilities.find(host); it != state_.capabilities.end())
        cap = it->second;
    }
    // Expiry is exclusive: a lease expiring at 5000 is not reused at 5000. A lease that is
    // expired, not ready, or whose provider has no readiness interface falls through to a full
    // activation with a new id and generation.
    if (current && NowMS() < current->expires_at_ms) {
      if (auto* ready = Offers<ProviderRuntimeReadiness>(provider_);
          ready && ready->RuntimeReady(ctx, host)) {
        return BuildRuntimeResponse(ctx, *current, cap.value_or(Capability{}));
      }
    }
  }

  auto* runtime_status = Offers<ProviderRuntimeStatus>(provider_);
  // Read before any activation step, because ActivationCleanup uses it to tell a runtime this
  // attempt started from one already running.
  const bool was_connected = runtime_status != nullptr && runtime_status->RuntimeConnected(host);

  {
    std::unique_lock lock(state_.mu);
    if (state_.closed) return errors::Fail(kErrHostClosed);
    if (state_.quiescing) return errors::Fail(RestartBusyFault());
    // Set under the same lock as the two checks above, so a host seen as closed or quiescing is
    // not marked activating.
    state_.activating[host] = true;
  }
  // Declared after unlock_guard and so destroyed first: the mark is gone before the next caller
  // gets the lifecycle lock. Its destructor locks state_.mu, so no return path may still hold that
  // lock when it runs.
  struct ClearActivation {
    Host* h;
    const std::string& host;
    ~ClearActivation() {
      std::unique_lock lock(h->state_.mu);
      h->state_.activating.erase(host);
    }
  } clear_activation{this, host};
  auto fail = [&](errors::Error err) -> Result<RuntimeResponse> {
    return errors::Fail(ActivationCleanup(ctx, host, was_connected, std::move(err)));
  };

  if (!SessionMCPAvailable()) {
    return fail(MakeFault("runtime_capability_rejected", 503,
                          "The session-bound Vantorel MCP bridge is unavailable."));
  }
  if (retry_attestation) {
    // Must come before the capability read below, so that the read follows the new attempt.
    if (auto* attest = Offers<AttestationProvider>(provider_)) attest->RetryAttestation(host);
  }
  Result<Capability> capability = provider_->Capabilities(ctx, host);
  if (!capability) return fail(capability.error());
  // A capability that names another host is refused just like an unauthenticated one, since it
  // would be stored under this host's key.
  if (capability->host_id != host || !capability->authenticated) return fail(AuthenticationFault());
  Result<ConnectedSkills> skills = ConnectedCatalog(provider_, ctx, host, options_.workspace_root);
  if (!skills) return fail(skills.error());
  Result<std::vector<CatalogEntry>> commands = ConnectedRuntimeCommands(provider_, ctx, host);
  if (!commands) return fail(commands.error());
  if (Status done = ctx.Err(); !done) return fail(done.error());
  Result<std::string> lease_id = DrawID();
  if (!lease_id) return fail(lease_id.error());
  const int64_t now = NowMS();
  Lease issued = NewLease(host, *lease_id, now);
  {
    std::unique_lock lock(state_.mu);
    if (state_.closed) {
      // fail reaches ActivationCleanup, which locks state_.mu again, so the lock must be released
      // first.
      lock.unlock();
      return fail(kErrHostClosed);
    }
    if (Status done = ctx.Err(); !done) {
      lock.unlock();
      return fail(done.error());
    }
    // A host's first connect gets generation 1, because the missing map entry starts at 0. Later
    // connects always go higher, so an old lease cannot match a new one by generation.
    issued.generation = ++state_.generations[host];
    // The lease and everything read for it are stored under one exclusive lock, so readers do not
    // see a new lease beside the previous catalogues.
    state_.leases[host] = issued;
    state_.capabilities[host] = *capability;
    state_.catalogs[host] = std::move(skills->entries);
    state_.commands[host] = *commands;
    state_.project_skill_contexts[host] = std::move(skills->contexts);
    RecordCatalogObservationLocked(capability->models, "connection_catalog", now, issued);
  }
  // Runs after the exclusive lock is released, because it takes state_.mu in shared mode.
  return BuildRuntimeResponse(ctx, issued, *capability);
}

// Checks a lease for observing the runtime, without renewing it or changing state. The lease is
// copied out under the lock and the later checks use the copy, so RefreshRuntimeLease compares it
// with the stored one again before writing.
Result<Lease> Host::RuntimeObservationLease(std::string_view host_id, std::string_view lease_id,
                                            int64_t generation) {
  std::optional<Lease> lease;
  {
    std::shared_lock lock(state_.mu);
    if (state_.closed)
      return errors::Fail(MakeFault("runtime_unavailable", 503, "The Session Host is closed."));
    if (state_.tearing_down.contains(host_id)) return errors::Fail(TeardownFault());
    if (state_.quiescing) {
      return errors::Fail(MakeFault("runtime_busy", 409, "The Session Host is preparing to stop."));
    }
    if (auto it = state_.leases.find(host_id); it != state_.leases.end()) lease = it->second;
  }
  if (!lease) return errors::Fail(MissingRuntimeLease(host_id));
  if (lease->workspace_id != options_.workspace.workspace_id || lease->agent_id != ActorAgentID() ||
      lease->host_id != host_id) {
    return errors::Fail(MakeFault("runtime_identity_mismatch", 409,
                                  "The runtime belongs to a different Vantorel identity."));
  }
  // An empty id with generation 0 accepts whatever lease is current. Giving either one demands
  // that both match: ("a", 0) fails against lease "a" of generation 2.
  if ((!lease_id.empty() || generation != 0) &&
      (lease_id != lease->lease_id || generation != lease->generation)) {
    return errors::Fail(
        MakeFault("runtime_lease_mismatch", 409, "The runtime lease was replaced."));
  }
  if (NowMS() < lease->expires_at_ms) return *lease;
  auto* status = Offers<ProviderRuntimeStatus>(provider_);
  auto* refresher = Offers<ProviderCapabilityRefresher>(provider_);
  // An expired lease is still returned when the provider can both report status and refresh
  // capabilities and the runtime is connected. This lets RefreshRuntimeLease renew it without a
  // new connect.
  if (status != nullptr && refresher != nullptr) {
    if (status->RuntimeConnected(host_id)) return *lease;
    return errors::Fail(NotConnectedFault());
  }
  return errors::Fail(MakeFault("runtime_lease_expired", 409,
                                "The selected runtime lease expired. Connect it again."));
}

// Reads the capability and catalogues again and extends the lease. Unlike a failed connect, a
// failure here neither stops the runtime nor changes the stored lease.
Result<RuntimeResponse> Host::RefreshRuntimeLease(const sync::Context& ctx,
                                                  std::string_view host_id,
                                                  std::string_view lease_id, int64_t generation) {
  DZ_TRY(ctx.Err());
  const errors::Error pending =
      MakeFault("runtime_activation_pending", 503, "The saved runtime is still connecting.");
  // Checked before the lifecycle lock, so a host still starting gets its answer at once instead of
  // waiting behind the connect.
  if (StartupPendingWithoutLease(host_id)) return errors::Fail(pending);
  const std::string host(host_id);
  auto unlock = LockRuntimeLifecycle(host);
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } unlock_guard{unlock};
  DZ_TRY(ctx.Err());
  Result<Lease> observed = RuntimeObservationLease(host, lease_id, generation);
  if (!observed) {
    // Asked again because the startup state may have changed while this call waited for the lock.
    if (StartupPendingWithoutLease(host)) return errors::Fail(pending);
    const Fault* fault = AsFault(observed.error());
    // A failed or running attestation says more than "not connected", so it replaces only that
    // fault; other errors are returned as they are.
    if (fault != nullptr && fault->code == "runtime_not_connected") {
      if (auto* attest = Offers<AttestationProvider>(provider_)) {
        auto [text, known] = attest->AttestationStatus(host);
        if (known && (text == "failed" || text == "checking")) {
          return errors::Fail(AttestationFault(text));
        }
      }
    }
    return errors::Fail(observed.error());
  }
  auto* status = Offers<ProviderRuntimeStatus>(provider_);
  if (status != nullptr && !status->RuntimeConnected(host))
    return errors::Fail(NotConnectedFault());
  Result<Capability> capability = [&] {
    if (auto* refresher = Offers<ProviderCapabilityRefresher>(provider_)) {
      return refresher->RefreshCapabilities(ctx, host);
    }
    return provider_->Capabilities(ctx, host);
  }();
  if (!capability) return errors::Fail(capability.error());
  if (capability->host_id != host || !capability->authenticated) {
    return errors::Fail(AuthenticationFault());
  }
  ConnectedSkills skills = DZ_TRY(ConnectedCatalog(provider_, ctx, host, options_.workspace_root));
  std::vector<CatalogEntry> commands = DZ_TRY(ConnectedRuntimeCommands(provider_, ctx, host));
  DZ_TRY(ctx.Err());
  // The runtime may have gone away during the reads above, and its lease must not be extended
  // then.
  if (status != nullptr && !status->RuntimeConnected(host))
    return errors::Fail(NotConnectedFault());
  const int64_t now = NowMS();
  Lease renewed;
  {
    std::unique_lock lock(state_.mu);
    auto it = state_.leases.find(host);
    // The whole lease is compared, not just its id, so any change to it since the observation
    // discards this refresh.
    if (it == state_.leases.end() || it->second != *observed || state_.closed ||
        state_.tearing_down.contains(host) || state_.quiescing) {
      return errors::Fail(MakeFault("runtime_lease_mismatch", 409,
                                    "The runtime lease was replaced during capability refresh."));
    }
    // Id and generation are kept, so clients holding the lease stay valid; only its times move.
    // NewLease leaves the generation 0, so it must be copied over.
    renewed = NewLease(host, observed->lease_id, now);
    renewed.generation = observed->generation;
    it->second = renewed;
    state_.capabilities[host] = *capability;
    state_.catalogs[host] = std::move(skills.entries);
    state_.commands[host] = std::move(commands);
    state_.project_skill_contexts[host] = std::move(skills.contexts);
  }
  return BuildRuntimeResponse(ctx, renewed, *capability);
}

// Stops the runtime of exactly the named lease and returns a receipt. Expiry is not checked, so an
// expired lease can still be disconnected.
Result<DisconnectedResponse> Host::Disconnect(const sync::Context& ctx, std::string_view host_id,
                                              std::string_view lease_id, int64_t generation) {
  const HostPatterns& p = Patterns();
  if (!Matches(p.host_id, host_id) || !Matches(p.idempotency_key, lease_id) || generation < 1) {
    return errors::Fail(kErrInvalidRequest);
  }
  auto* disconnector = Offers<ProviderRuntimeDisconnector>(provider_);
  if (disconnector == nullptr) return errors::Fail(kErrUnsupported);
  const std::string host(host_id);
  auto unlock = LockRuntimeLifecycle(host);
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } unlock_guard{unlock};
  DZ_TRY(ctx.Err());
  // Drawn before anything changes: if no id can be drawn, the runtime and its lease stay as they
  // were.
  std::string receipt_id = DZ_TRY(DrawID());
  Lease retired;
  {
    std::unique_lock lock(state_.mu);
    auto it = state_.leases.find(host);
    if (it == state_.leases.end()) {
      lock.unlock();
      return errors::Fail(MissingRuntimeLease(host));
    }
    if (it->second.lease_id != lease_id || it->second.generation != generation) {
      return errors::Fail(
          MakeFault("runtime_lease_mismatch", 409, "The selected runtime lease was replaced."));
    }
    if (auto ops = state_.runtime_ops.find(host);
        ops != state_.runtime_ops.end() && ops->second >= 1) {
      return errors::Fail(
          MakeFault("runtime_busy", 409, "The selected runtime has provider work in progress."));
    }
    // Set in the same locked step as the operation check. While it stands, RuntimeObservationLease
    // and InternalLease refuse the host. If the stop fails, both the mark and the lease remain,
    // and a retry with the same lease passes the checks above.
    state_.tearing_down[host] = true;
    retired = it->second;
  }
  if (Status stopped = StopRuntime(ctx, disconnector, host); !stopped) {
    // StopRuntime may already have returned the teardown fault; joining it again would report it
    // twice.
    if (AsFault(stopped.error()) != nullptr &&
        AsFault(stopped.error())->code == "runtime_teardown_uncertain") {
      return errors::Fail(stopped.error());
    }
    return errors::Fail(Joined({TeardownFault(), stopped.error()}));
  }
  int64_t next = 0;
  {
    std::unique_lock lock(state_.mu);
    next = RetireRuntimeLocked(host, retired.generation);
  }
  DisconnectedResponse out;
  // The receipt has its own id and the next generation but is not stored in leases, so it cannot
  // be used as a lease.
  out.receipt = NewLease(host, receipt_id, NowMS());
  out.receipt.generation = next;
  return out;
}

// Requires state_.mu held exclusively. Clears all that was stored for the lease as well as the
// teardown mark, but keeps the generation so that numbering goes on: retiring generation 3 stores
// 4, and the next connect issues 5.
int64_t Host::RetireRuntimeLocked(const std::string& host_id, int64_t retired_generation) {
  state_.leases.erase(host_id);
  state_.capabilities.erase(host_id);
  state_.catalog_observations.erase(host_id);
  state_.catalogs.erase(host_id);
  state_.commands.erase(host_id);
  state_.project_skill_contexts.erase(host_id);
  state_.tearing_down.erase(host_id);
  const int64_t next = retired_generation + 1;
  state_.generations[host_id] = next;
  return next;
}

// Combines the lease and capability passed in with the catalogues currently stored for the host.
// Takes state_.mu in shared mode, so callers must not hold it.
RuntimeResponse Host::BuildRuntimeResponse(const sync::Context&, const Lease& lease,
                                           const Capability& capability) {
  RuntimeResponse r;
  {
    std::shared_lock lock(state_.mu);
    if (auto it = state_.catalogs.find(lease.host_id); it != state_.catalogs.end())
      r.skills = it->second;
    if (auto it = state_.commands.find(lease.host_id); it != state_.commands.end())
      r.commands = it->second;
  }
  std::vector<std::string>& actions = r.actions.emplace();
  actions = {"turns:send"};
  if (Offers<ProviderRuntimeDisconnector>(provider_) != nullptr)
    actions.push_back("runtime:disconnect");
  if (auto* legacy = Offers<ProviderLegacyReader>(provider_);
      legacy && legacy->SupportsLegacyRead(lease.host_id)) {
    // Inserted at the front, so a provider offering everything lists sessions:list, sessions:read,
    // turns:send, runtime:disconnect and then computer:route-control.
    actions.insert(actions.begin(), {"sessions:list", "sessions:read"});
  }
  if (capability.computer_route_control) actions.push_back("computer:route-control");
  if (auto* account = Offers<ProviderAccountStateReporter>(provider_)) {
    auto [state, known] = account->ProviderAccountState(lease.host_id);
    if (known) {
      // Any state text other than these two becomes "unknown". That differs from a provider that
      // knows no state, for which both fields keep their defaults.
      r.provider_account_state =
          state == "account_configured" || state == "sign_in_required" ? state : "unknown";
      r.provider_account_state_supported = true;
    }
  }
  r.supports_claude_explicit_model = capability.host_id == "claude_code" &&
                                     capability.supports_claude_explicit_model &&
                                     !capability.basic_acp_only;
  if (auto candidates = ProjectClaudeModelCandidatesOf(capability)) {
    r.claude_model_candidates = ClaudeCandidates::From(*candidates);
  }
  r.receipt = lease;
  // An empty model list leaves the field at its default.
  if (!capability.models.empty()) r.models = capability.models;
  r.basic_acp_only = capability.basic_acp_only;
  r.mcp_stdio = capability.mcp_stdio;
  // All four conditions must hold: the capability flag alone does not offer the link without basic
  // ACP mode, stdio MCP and a configured descriptor factory.
  r.vantorel_link = capability.vantorel_link && capability.basic_acp_only && capability.mcp_stdio &&
                    options_.mcp_descriptor_factory != nullptr;
  return r;
}

// Returns the current lease without looking at its expiry. Closed, tearing down, unauthenticated,
// missing and not ready all give the same error, so the caller cannot tell them apart.
Result<Lease> Host::InternalLease(const sync::Context& ctx, std::string_view host_id) {
  std::optional<Lease> lease;
  {
    std::shared_lock lock(state_.mu);
    auto cap = state_.capabilities.find(host_id);
    auto it = state_.leases.find(host_id);
    if (state_.closed || state_.tearing_down.contains(host_id) ||
        cap == state_.capabilities.end() || !cap->second.authenticated ||
        it == state_.leases.end()) {
      return errors::Fail(kErrTrustedUnavailable);
    }
    lease = it->second;
  }
  // Asked after the lock is released. A provider without a readiness interface is accepted on the
  // stored state alone.
  if (auto* ready = Offers<ProviderRuntimeReadiness>(provider_);
      ready && !ready->RuntimeReady(ctx, host_id)) {
    return errors::Fail(kErrTrustedUnavailable);
  }
  return *lease;
}

// Returns a copy, so the result stays valid after the lock ends and the catalogue is replaced. A
// host without a catalogue gives an empty list.
std::vector<CatalogEntry> Host::SkillCatalog(std::string_view host_id) {
  std::shared_lock lock(state_.mu);
  auto it = state_.catalogs.find(host_id);
  return it == state_.catalogs.end() ? std::vector<CatalogEntry>{} : it->second;
}

// Empty both when the provider has no attestation and when it does not know this host's status.
std::optional<std::string> Host::AttestationOf(std::string_view host_id) {
  auto* attest = Offers<AttestationProvider>(provider_);
  if (attest == nullptr) return std::nullopt;
  auto [status, known] = attest->AttestationStatus(host_id);
  if (!known) return std::nullopt;
  return status;
}

// Answers from the capability stored at the last connect or refresh, without asking the provider.
// A disconnect removes it, after which this fails until the next connect.
Result<Capability> Host::CapabilityOf(std::string_view host_id) {
  std::shared_lock lock(state_.mu);
  auto it = state_.capabilities.find(host_id);
  if (it == state_.capabilities.end()) {
    return errors::Fail(MakeFault("runtime_lease_required", 409,
                                  "Connect the selected runtime before submitting a turn."));
  }
  return it->second;
}

}  // namespace darovidiz::sessionhost::host
