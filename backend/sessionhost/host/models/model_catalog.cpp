// The model catalog of a connected harness host proved again without a restart: the whole
// catalog or one model's controls, under exactly the host's current lease, one provider refresh
// per host and model at a time; and the catalog observations with their digest.
#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/jsonwriter/jsonwriter.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/models/model_refreshes.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

// Used when the host's model_refresh_timeout option is zero or negative.
constexpr std::chrono::nanoseconds kModelRefreshTimeout = std::chrono::seconds(90);
constexpr size_t kMaxModelIDBytes = 160;

errors::Error LeaseRequiredFault() {
  return MakeFault("runtime_lease_required", 409,
                   "A current bounded host runtime lease is required.");
}
// For a caller whose lease id or generation differs from the host's current lease, or from that of
// the refresh it tried to join.
errors::Error ReplacedFault() {
  return MakeFault("runtime_lease_mismatch", 409,
                   "The runtime lease was replaced during model catalog refresh.");
}
// Has the same code as ReplacedFault but comes from the last check before a result is stored,
// where a host that is closed, quiescing or tearing down also ends.
errors::Error ChangedFault() {
  return MakeFault("runtime_lease_mismatch", 409,
                   "The runtime changed during model catalog refresh.");
}
errors::Error UnsupportedFault() {
  return MakeFault("model_catalog_refresh_unsupported", 409,
                   "This harness cannot refresh its model catalog while preserving the current "
                   "runtime.");
}
// For a provider that answered without an error but whose capability fails the checks in
// RunModelCatalogRefresh.
errors::Error UnavailableFault() {
  return MakeFault("model_catalog_unavailable", 502,
                   "The harness did not return a complete verified model catalog.");
}

// 1 to 160 bytes of UTF-8 with no character below U+0020 and no U+007F (bytes of a multi-byte
// sequence are never below 0x80, so a byte check sees every such character).
bool ValidModelID(std::string_view id) {
  if (id.empty() || id.size() > kMaxModelIDBytes) return false;
  // The unsigned type matters: as a signed char, a byte such as 0xC3 would be negative, fall below
  // 0x20 and get a non-ASCII id refused.
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// An empty list is written as null, not []. A caller that wants the key left out must test first,
// as AppendModel does for modes and speeds but not for efforts.
void AppendStrings(std::string& out, const std::vector<std::string>& list) {
  if (list.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    jsonwriter::AppendString(out, list[i]);
  }
  out += ']';
}

// Begins with a comma, so a first member must already be written. The key goes out unescaped and
// must hold no quote, backslash or control character.
void AppendKey(std::string& out, std::string_view key) {
  out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void AppendModeOption(std::string& out, const ModeOption& m) {
  out += "{\"id\":";
  jsonwriter::AppendString(out, m.id);
  AppendKey(out, "label");
  jsonwriter::AppendString(out, m.label);
  if (!m.description.empty()) {
    AppendKey(out, "description");
    jsonwriter::AppendString(out, m.description);
  }
  if (m.context_window_tokens != 0) {
    AppendKey(out, "context_window_tokens");
    jsonwriter::AppendInt(out, m.context_window_tokens);
  }
  if (!m.resolved_model_id.empty()) {
    AppendKey(out, "resolved_model_id");
    jsonwriter::AppendString(out, m.resolved_model_id);
  }
  out += '}';
}

// One model in the key order and omission rules of its record.
void AppendModel(std::string& out, const ModelCapability& m) {
  out += "{\"id\":";
  jsonwriter::AppendString(out, m.id);
  AppendKey(out, "label");
  jsonwriter::AppendString(out, m.label);
  AppendKey(out, "efforts");
  AppendStrings(out, m.efforts);
  // Written even when empty, like the label; members under an if vanish at their empty, zero or
  // false value. Changing such a rule, or the key order, changes the digest of an unchanged
  // catalog.
  AppendKey(out, "default_effort");
  jsonwriter::AppendString(out, m.default_effort);
  if (!m.modes.empty()) {
    AppendKey(out, "modes");
    AppendStrings(out, m.modes);
  }
  if (!m.mode_options.empty()) {
    AppendKey(out, "mode_options");
    out += '[';
    for (size_t i = 0; i < m.mode_options.size(); ++i) {
      if (i > 0) out += ',';
      AppendModeOption(out, m.mode_options[i]);
    }
    out += ']';
  }
  if (!m.mode_unavailable_reason.empty()) {
    AppendKey(out, "mode_unavailable_reason");
    jsonwriter::AppendString(out, m.mode_unavailable_reason);
  }
  if (!m.default_mode.empty()) {
    AppendKey(out, "default_mode");
    jsonwriter::AppendString(out, m.default_mode);
  }
  AppendKey(out, "fast");
  jsonwriter::AppendBool(out, m.fast);
  if (!m.speeds.empty()) {
    AppendKey(out, "speeds");
    AppendStrings(out, m.speeds);
  }
  // The key written differs from the field's name, and false is shown by leaving it out.
  if (m.supports_ultra) {
    AppendKey(out, "supports_ultracode");
    jsonwriter::AppendBool(out, true);
  }
  if (m.context_window_tokens != 0) {
    AppendKey(out, "context_window_tokens");
    jsonwriter::AppendInt(out, m.context_window_tokens);
  }
  if (!m.context_window_options.empty()) {
    AppendKey(out, "context_window_options");
    out += '[';
    for (size_t i = 0; i < m.context_window_options.size(); ++i) {
      if (i > 0) out += ',';
      jsonwriter::AppendInt(out, m.context_window_options[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

// Gives a caller its own copy of a response that several may share, and turns a list that is
// present but empty into an absent one.
RuntimeResponse CloneCatalogRuntimeResponse(const RuntimeResponse& r) {
  RuntimeResponse out = r;
  if (out.models && out.models->empty()) out.models.reset();
  if (out.commands && out.commands->empty()) out.commands.reset();
  if (out.skills && out.skills->empty()) out.skills.reset();
  if (out.actions && out.actions->empty()) out.actions.reset();
  return out;
}

const domain::Fields<CatalogObservation>& CatalogObservation::Table() {
  using C = CatalogObservation;
  static const domain::Fields<C> table{
      domain::Written<&C::revision>("revision"),
      domain::Written<&C::observed_at_ms>("observed_at_ms"),
      domain::Written<&C::source>("source"),
      domain::Written<&C::models_sha256>("models_sha256"),
      domain::Written<&C::model_count>("model_count"),
  };
  return table;
}

const domain::Fields<RuntimeDiagnostics>& RuntimeDiagnostics::Table() {
  using R = RuntimeDiagnostics;
  static const domain::Fields<R> table{
      domain::Written<&R::schema_version>("schema_version"),
      domain::Written<&R::session_id>("session_id"),
      domain::Written<&R::host_id>("host_id"),
      domain::Written<&R::observed_at_ms>("observed_at_ms"),
      domain::Written<&R::lease_identity_sha256>("lease_identity_sha256"),
      domain::Written<&R::generation>("generation"),
      domain::Written<&R::issued_at_ms>("issued_at_ms"),
      domain::Written<&R::expires_at_ms>("expires_at_ms"),
      domain::Written<&R::catalog>("catalog"),
      domain::Written<&R::catalog_matches_cache>("catalog_matches_cache"),
  };
  return table;
}

// The order of the models does not affect the result, so [b, a] and [a, b] have the same digest.
// The order inside a model's own lists does count.
std::string ModelCapabilitiesJSON(const std::vector<ModelCapability>& models) {
  if (models.empty()) return "null";
  // Each model encoded once, then ordered by id and, for equal ids, by the encoding itself.
  std::vector<std::pair<std::string_view, std::string>> encoded;
  encoded.reserve(models.size());
  // Two brackets, then one comma for each model, which is one byte more than needed: encodings of
  // 10 and 12 bytes reserve 2 + 11 + 13 = 26 for 25 written.
  size_t total = 2;
  for (const ModelCapability& m : models) {
    std::string one;
    AppendModel(one, m);
    total += one.size() + 1;
    // The first half is a view of the id inside models, which must stay unchanged until the sort
    // is done.
    encoded.emplace_back(m.id, std::move(one));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  out.reserve(total);
  out += '[';
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (i > 0) out += ',';
    out += encoded[i].second;
  }
  out += ']';
  return out;
}

std::string ModelCapabilitiesDigest(const std::vector<ModelCapability>& models) {
  return platform::crypto::SHA256Hex(ModelCapabilitiesJSON(models));
}

// The caller must hold state_.mu for writing. Revisions count within one lease id and generation:
// after revision 4 the same lease records 5, while a new generation starts at 1.
void Host::RecordCatalogObservationLocked(const std::vector<ModelCapability>& models,
                                          std::string_view source, int64_t observed_at_ms,
                                          const Lease& lease) {
  int64_t revision = 1;
  auto it = state_.catalog_observations.find(lease.host_id);
  if (it != state_.catalog_observations.end() && it->second.lease_id == lease.lease_id &&
      it->second.generation == lease.generation) {
    revision = it->second.observation.revision + 1;
  }
  // Past either limit the held observation is dropped as well, so ReadRuntimeDiagnostics reports
  // no catalog instead of an outdated one.
  if (revision > kMaxCatalogObservationRevision || models.size() > kMaxCatalogObservationModels) {
    if (it != state_.catalog_observations.end()) state_.catalog_observations.erase(it);
    return;
  }
  CatalogObservationState entry;
  entry.lease_id = lease.lease_id;
  entry.generation = lease.generation;
  entry.observation =
      CatalogObservation{revision, observed_at_ms, std::string(source),
                         ModelCapabilitiesDigest(models), static_cast<int64_t>(models.size())};
  state_.catalog_observations[lease.host_id] = std::move(entry);
}

Result<RuntimeResponse> ModelRefreshes::RefreshModelCatalog(const sync::Context& ctx,
                                                            std::string_view host_id,
                                                            std::string_view lease_id,
                                                            int64_t generation) {
  // The empty model id stands for the whole catalog. RefreshModelCapability cannot pass it by
  // accident, since ValidModelID refuses an empty id.
  return RefreshModels(ctx, host_id, lease_id, generation, "");
}

Result<RuntimeResponse> ModelRefreshes::RefreshModelCapability(const sync::Context& ctx,
                                                               std::string_view host_id,
                                                               std::string_view lease_id,
                                                               int64_t generation,
                                                               std::string_view model_id) {
  if (!ValidModelID(model_id)) return errors::Fail(kErrInvalidRequest);
  return RefreshModels(ctx, host_id, lease_id, generation, model_id);
}

// Adds up the callers in a host's running refreshes, whole catalog and single models alike. A
// flight leaves the map once its result is stored, so callers still returning from it are not
// counted.
int ModelRefreshes::RefreshWaiters(std::string_view host_id) {
  std::lock_guard lock(catalog_refresh_mu_);
  int n = 0;
  // The NUL must come right after the host id: for "codex", a key starting "codex2" does not
  // count. The length test goes first to keep the index inside the key.
  for (const auto& [key, flight] : catalog_refresh_flights_)
    if (key.size() > host_id.size() && key.starts_with(host_id) && key[host_id.size()] == '\0')
      n += flight->waiters;
  return n;
}

// Id and generation must both match, so the same lease id under a new generation is refused too.
Status ModelRefreshes::ModelCatalogLease(std::string_view host_id, std::string_view lease_id,
                                         int64_t generation) {
  Lease lease = DZ_TRY(host_.CurrentLease(host_id));
  if (lease.lease_id != lease_id || lease.generation != generation)
    return errors::Fail(ReplacedFault());
  return {};
}

// Callers with the same host and model share one flight. The first starts a thread for it, the
// others join, and each waits for the done signal and then takes the stored error or a copy of the
// response.
Result<RuntimeResponse> ModelRefreshes::RefreshModels(const sync::Context& ctx,
                                                      std::string_view host_id,
                                                      std::string_view lease_id, int64_t generation,
                                                      std::string_view model_id) {
  const HostPatterns& p = Patterns();
  if (!Matches(p.host_id, host_id) || !Matches(p.idempotency_key, lease_id) || generation < 1)
    return errors::Fail(LeaseRequiredFault());
  DZ_TRY(ctx.Err());
  // Refuses early, before a flight is started or joined; the run checks again once it holds the
  // lifecycle lock.
  DZ_TRY(ModelCatalogLease(host_id, lease_id, generation));
  std::string key(host_id);
  // A model id that passed ValidModelID holds no NUL, so two different pairs of host and model
  // cannot give the same key.
  key += '\0';
  key += model_id;
  std::shared_ptr<CatalogRefreshFlight> flight;
  bool starter = false;
  {
    std::lock_guard lock(catalog_refresh_mu_);
    auto it = catalog_refresh_flights_.find(key);
    if (it == catalog_refresh_flights_.end()) {
      flight = std::make_shared<CatalogRefreshFlight>();
      // The lease fields are set before the flight enters the map and are not written again, so
      // the comparison further down can read them without the lock.
      flight->lease_id = std::string(lease_id);
      flight->generation = generation;
      catalog_refresh_flights_.emplace(key, flight);
      starter = true;
    } else {
      flight = it->second;
    }
    ++flight->waiters;
  }
  // Takes the caller off the count on every return below, a lease mismatch included. It is
  // declared before the final lock_guard, so that lock is released first; the other order would
  // lock the mutex twice on one thread.
  struct Leave {
    ModelRefreshes* h;
    CatalogRefreshFlight* f;
    ~Leave() {
      std::lock_guard lock(h->catalog_refresh_mu_);
      --f->waiters;
    }
  } leave{this, flight.get()};
  if (!starter && (flight->lease_id != lease_id || flight->generation != generation))
    return errors::Fail(ReplacedFault());
  if (starter) {
    // The shared refresh keeps the starter's values but not its end: each waiter, the starter
    // included, stops on its own context while the refresh runs to its own time limit.
    const std::chrono::nanoseconds limit =
        host_.options_.model_refresh_timeout > std::chrono::nanoseconds(0)
            ? host_.options_.model_refresh_timeout
            : kModelRefreshTimeout;
    // Counted before the thread exists, so a wait on the group cannot miss a refresh that is just
    // starting.
    catalog_refresh_wg_.Add(1);
    // The strings are captured as copies because the caller may return on its own context while
    // the thread still runs, and its views may then point at nothing.
    std::thread([this, flight, key, limit, shared = sync::WithoutCancel(ctx),
                 host = std::string(host_id), lease = std::string(lease_id), generation,
                 model = std::string(model_id)] {
      sync::WithCancelResult bounded = sync::WithTimeout(shared, limit);
      // Runs without catalog_refresh_mu_, so further callers can join while the provider works.
      Result<RuntimeResponse> r =
          RunModelCatalogRefresh(bounded.ctx, host, lease, generation, model);
      bounded.cancel();
      {
        // Storing the result and removing the flight happen under one lock, so a later caller
        // finds either a running flight to join or none, and then starts a new one.
        std::lock_guard lock(catalog_refresh_mu_);
        if (r) {
          flight->response = std::move(*r);
        } else {
          flight->err = r.error();
        }
        auto it = catalog_refresh_flights_.find(key);
        if (it != catalog_refresh_flights_.end() && it->second == flight)
          catalog_refresh_flights_.erase(it);
      }
      // Comes after the result is stored, because a woken waiter goes on to read it.
      flight->done.cancel();
      catalog_refresh_wg_.Done();
    }).detach();
  }
  {
    // Waits for whichever comes first, the end of the caller's context or of the flight: either
    // one cancels this helper context.
    sync::WithCancelResult any = sync::WithCancel(sync::Background());
    auto own = ctx.OnDone(any.cancel);
    auto finished = flight->done.ctx.OnDone(any.cancel);
    any.ctx.Wait();
    any.cancel();
  }
  // The caller's own end wins, even when a result is ready.
  DZ_TRY(ctx.Err());
  // A joined caller's lease may have changed while it waited, after its first check. The starter
  // needs no second look here, as the run checks that lease before storing anything.
  if (!starter) DZ_TRY(ModelCatalogLease(host_id, lease_id, generation));
  std::lock_guard lock(catalog_refresh_mu_);
  if (flight->err) return errors::Fail(*flight->err);
  return CloneCatalogRuntimeResponse(flight->response);
}

Result<RuntimeResponse> ModelRefreshes::RunModelCatalogRefresh(const sync::Context& ctx,
                                                               std::string_view host_id,
                                                               std::string_view lease_id,
                                                               int64_t generation,
                                                               std::string_view model_id) {
  const std::string host(host_id);
  auto unlock = host_.LockRuntimeLifecycle(host);
  // Guards end in reverse order: the runtime operation declared below is ended first, and the
  // lifecycle lock is let go after it.
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } unlock_guard{unlock};
  // Waiting for the lifecycle lock can take time, so the context and the lease are both checked
  // again.
  DZ_TRY(ctx.Err());
  DZ_TRY(ModelCatalogLease(host, lease_id, generation));
  // Stands before the End guard, so a begin that failed is not matched by an end.
  const Lease lease = DZ_TRY(host_.BeginRuntimeOperation(host));
  struct End {
    Host* h;
    const std::string& host;
    ~End() { h->EndRuntimeOperation(host); }
  } end{&host_, host};
  // A provider that does not offer ProviderRuntimeStatus is not asked, and the refresh goes on.
  if (auto* status = Offers<ProviderRuntimeStatus>(host_.provider_);
      status != nullptr && !status->RuntimeConnected(host)) {
    return errors::Fail(
        MakeFault("runtime_not_connected", 409, "The selected runtime process is not connected."));
  }
  Result<Capability> refreshed = errors::Fail(UnsupportedFault());
  if (!model_id.empty()) {
    // A model the host does not list now is refused without asking the provider for it.
    const Capability current = DZ_TRY(host_.CapabilityOf(host));
    if (std::none_of(current.models.begin(), current.models.end(),
                     [&](const ModelCapability& m) { return m.id == model_id; }))
      return errors::Fail(kErrInvalidRequest);
    auto* refresher = Offers<ProviderModelCapabilityRefresher>(host_.provider_);
    if (refresher == nullptr) return errors::Fail(UnsupportedFault());
    refreshed = refresher->RefreshModelCapability(ctx, host, model_id);
  } else {
    auto* refresher = Offers<ProviderModelCatalogRefresher>(host_.provider_);
    if (refresher == nullptr) return errors::Fail(UnsupportedFault());
    refreshed = refresher->RefreshModelCatalog(ctx, host);
  }
  if (!refreshed) return errors::Fail(refreshed.error());
  const Capability& cap = *refreshed;
  // The answer must be for this host and hold the model asked for. Otherwise nothing is stored and
  // the earlier capability stays in place.
  if (cap.host_id != host || !cap.authenticated || cap.models.empty() ||
      (!model_id.empty() &&
       std::none_of(cap.models.begin(), cap.models.end(),
                    [&](const ModelCapability& m) { return m.id == model_id; })))
    return errors::Fail(UnavailableFault());
  DZ_TRY(ctx.Err());
  const int64_t now = host_.NowMS();
  Lease renewed;
  {
    // The check and the writes share one hold of the lock, so lease, capability and observation
    // change together, and a lease replaced during the provider call is not overwritten.
    std::unique_lock lock(host_.state_.mu);
    auto it = host_.state_.leases.find(host);
    if (it == host_.state_.leases.end() || it->second.lease_id != lease_id ||
        it->second.generation != generation || host_.state_.closed ||
        host_.state_.tearing_down.contains(host) || host_.state_.quiescing)
      return errors::Fail(ChangedFault());
    DZ_TRY(ctx.Err());
    renewed = host_.NewLease(host, lease.lease_id, now);
    // With another generation, joined callers would fail their lease check afterwards and the
    // observation's revision would start again at 1.
    renewed.generation = lease.generation;
    it->second = renewed;
    host_.state_.capabilities[host] = cap;
    host_.RecordCatalogObservationLocked(cap.models, "explicit_native_refresh", now, renewed);
  }
  // Built after the state lock is released, but still within the runtime operation and the
  // lifecycle lock.
  return host_.BuildRuntimeResponse(ctx, renewed, cap);
}

Result<RuntimeDiagnostics> Host::ReadRuntimeDiagnostics(const sync::Context& ctx,
                                                        std::string_view host_id,
                                                        std::string_view session_id,
                                                        std::string_view lease_id,
                                                        int64_t generation) {
  const HostPatterns& p = Patterns();
  if (!Matches(p.host_id, host_id) || !Matches(p.identifier, session_id) ||
      !Matches(p.idempotency_key, lease_id) || generation < 1)
    return errors::Fail(kErrInvalidRequest);
  // The session is looked up before the state lock is taken. The context is tested on both sides
  // of that lock, since waiting for it can take time.
  DZ_TRY(CoreSession(ctx, session_id));
  DZ_TRY(ctx.Err());
  std::shared_lock lock(state_.mu);
  DZ_TRY(ctx.Err());
  if (state_.closed || state_.quiescing || state_.tearing_down.contains(host_id) ||
      state_.activating.contains(host_id) || state_.startup_pending.contains(host_id))
    return errors::Fail(
        MakeFault("runtime_unavailable", 503, "The runtime receipt is unavailable."));
  auto it = state_.leases.find(host_id);
  if (it == state_.leases.end() || it->second.lease_id != lease_id ||
      it->second.generation != generation)
    return errors::Fail(MakeFault("runtime_lease_mismatch", 409, "The runtime receipt changed."));
  const Lease& lease = it->second;
  const int64_t now = NowMS();
  // The expiry instant itself counts as expired: with expires_at_ms at 5000, a time of 4999 passes
  // and 5000 does not.
  if (now >= lease.expires_at_ms)
    return errors::Fail(MakeFault("runtime_lease_expired", 409, "The runtime receipt expired."));
  // Hashing a JSON array keeps the parts apart: "ab", "c" and "a", "bc" would be the same text if
  // simply joined.
  std::string identity = "[";
  jsonwriter::AppendString(identity, "vantorel-runtime-diagnostics-v1");
  for (const std::string* part :
       {&lease.workspace_id, &lease.agent_id, &lease.host_id, &lease.lease_id}) {
    identity += ',';
    jsonwriter::AppendString(identity, *part);
  }
  identity += ',';
  jsonwriter::AppendInt(identity, lease.generation);
  identity += ']';
  RuntimeDiagnostics out;
  out.session_id = std::string(session_id);
  out.host_id = std::string(host_id);
  out.observed_at_ms = now;
  out.lease_identity_sha256 = platform::crypto::SHA256Hex(identity);
  out.generation = lease.generation;
  out.issued_at_ms = lease.issued_at_ms;
  out.expires_at_ms = lease.expires_at_ms;
  // An observation made under another lease or generation is ignored, which leaves the catalog
  // unset.
  if (auto seen = state_.catalog_observations.find(host_id);
      seen != state_.catalog_observations.end() && seen->second.lease_id == lease.lease_id &&
      seen->second.generation == lease.generation) {
    out.catalog = seen->second.observation;
    auto cap = state_.capabilities.find(host_id);
    // A host with no held capability is treated as having an empty list, whose digest is that of
    // the text null.
    const std::string held = ModelCapabilitiesDigest(
        cap == state_.capabilities.end() ? std::vector<ModelCapability>{} : cap->second.models);
    // False when the held models have changed since the observation was recorded.
    out.catalog_matches_cache = out.catalog->models_sha256 == held;
  }
  return out;
}

}  // namespace darovidiz::sessionhost::host
