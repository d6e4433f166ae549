// Capability discovery: what a runtime offers is proved on a throw-away session of the route's
// connection, then cached on that connection under the proof key; a failure is latched there
// until the connection is replaced.
#include <algorithm>
#include <array>
#include <set>

#include "acp/artifacts/adapters.h"
#include "acp/connection/failure_stage.h"
#include "acp/supervisor/active_turn.h"
#include "acp/supervisor/on_exit.h"
#include "acp/supervisor/supervisor.h"

#include "acp/config/model_context.h"

namespace darovidiz::acp {
namespace {

// Proves which models and controls a runtime offers by opening a probe session on the route's
// connection, then answers later callers from the proof stored for that connection and key.
// Discover builds or refreshes a whole proof, while the single-model probe adds one model's
// controls to a proof that already exists. Both hold the connection's discovery mutex while they
// work and take mu_ only briefly inside it, so the lock order is discovery mutex first, mu_
// second. Answers from a stored proof are cut down to what still holds at the connection's current
// revision.
constexpr std::array<std::string_view, 13> kConfigRowHosts = {
    "opencode", "kilocode", "openclaw",       "kimi_code", "qoder",  "devin",       "cursor",
    "cline",    "gemini",   "github_copilot", "goose",     "auggie", "mistral_vibe"};
// Close calls run on a background context with this limit, so a caller that has already given up
// still gets its session closed, and a silent runtime cannot hold the discovery mutex through the
// close for long.
constexpr std::chrono::seconds kDiscoveryCloseTimeout{5};
constexpr std::chrono::seconds kModelProbeTimeout{30};
constexpr int32_t kMethodNotFound = -32601;
// Bounds a whole refresh, including the time a second caller spends waiting for the first one's
// result.
constexpr std::chrono::seconds kRefreshTimeout{90};

// The route the offer is discovered on: a Qwen route carries the instructions in its launch.
errors::Result<Route> AdaptedRoute(const FrameworkInstructionOffer& offer, const Route& route) {
  // The launch is changed before the route is resolved, so the identity and the proof key are
  // computed from the route that really carries the instructions.
  Route adapted = DZ_TRY(QwenLaunchWithFramework(offer, route));
  return ResolveRoute(std::move(adapted));
}

bool MethodNotFound(const Err& err) {
  const ProviderError* p = errors::As<ProviderError>(err);
  return p != nullptr && p->code == kMethodNotFound;
}

}  // namespace

// Routes that pass here get model revisions recorded in their proof, and their discovery session
// may be kept when the runtime cannot close it. Qwen is absent from the list and passes only
// through its stricter check.
bool ModelConfigRoute(const Route& route) {
  return std::find(kConfigRowHosts.begin(), kConfigRowHosts.end(), route.provider) !=
             kConfigRowHosts.end() ||
         QwenConfigControlsQualified(route);
}

// Qualifies a Qwen route only when provider, launch, durable identity and instruction transport
// all agree with one exact combination. A single different field, such as another adapter version,
// makes the route unqualified, and Discover then takes the session's own model list instead of
// selecting each model.
bool QwenConfigControlsQualified(const Route& route) {
  if (route.provider != "qwen" || route.launch.provider != "qwen" || !route.identity ||
      !route.identity->Validate()) {
    return false;
  }
  const DurableRouteIdentity& id = *route.identity;
  // Accepts exactly 64 lowercase hex digits; an uppercase digest is refused, which matters because
  // digests are compared as plain strings.
  auto hex64 = [](const std::string& d) {
    return d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  // Besides the fixed names and revisions, the launch's executable digest must equal the
  // identity's runtime digest, which ties the program to be started to the identity that was
  // checked.
  return id.host == "qwen_code" && id.adapter_family == "qwen-code-acp" &&
         id.adapter_version == "0.23.4" && id.provider_runtime_family == "qwen-code-cli" &&
         id.provider_runtime_version == "0.23.4" &&
         id.launch_policy_revision == "qwen-code-acp-launch-v1" &&
         id.auth_policy_revision == "qwen-code-external-auth-v1" &&
         hex64(id.adapter_artifact_digest) && hex64(id.provider_runtime_artifact_digest) &&
         route.launch.executable_sha256 == id.provider_runtime_artifact_digest &&
         FrameworkTransport(route) == kQwenAppendTransport;
}

// Two callers share a proof only when identity digest, provider, transport and all offer fields
// agree. An empty offer is not validated but still adds its version and digest fields to the key.
errors::Result<std::string> DiscoveryProofKey(const FrameworkInstructionOffer& offer,
                                              const Route& resolved) {
  if (!resolved.identity) return errors::Fail("acp: discovery route has no durable identity");
  if (!offer.text.empty()) {
    DZ_TRY(ValidateOffer(offer));
  }
  std::string digest = DZ_TRY(resolved.identity->Digest());
  std::string key = digest;
  // The NUL before each part keeps the boundaries visible: without it, parts "ab" and "c" would
  // give the same key as "a" and "bc", and one offer could be answered with another's proof.
  for (const std::string& part :
       {resolved.provider, resolved.launch.framework_prompt_transport,
        std::to_string(offer.schema_version), offer.version, offer.sha256}) {
    key += '\0';
    key += part;
  }
  return key;
}

// Creates the entry on first use and returns a shared pointer, so the state outlives the map lock.
// Callers lock the state's own mutex only after mu_ has been released here.
std::shared_ptr<Supervisor::DiscoveryState> Supervisor::DiscoveryOf(const Connection* conn) {
  std::lock_guard lock(mu_);
  std::shared_ptr<DiscoveryState>& s = discovery_[conn];
  if (s == nullptr) s = std::make_shared<DiscoveryState>();
  return s;
}

// Withholds context only if it was observed at all: observed at revision 4 with the connection now
// at 5, it is withheld; never observed, it is left as it stands.
acp::Capability WithheldUnproved(acp::Capability cap,
                                 const std::map<std::string, uint64_t>& model_controls,
                                 bool context_observed, uint64_t context_revision, uint64_t now) {
  // Context windows observed at the proof stand only while no configuration change has come
  // since: any change may have moved them.
  return WithholdUnprovedControls(std::move(cap), model_controls,
                                  context_observed && context_revision != now, now, false);
}

// Works on its own copy of the capability, so the stored proof keeps its full values and a later
// answer is cut down afresh. An uncertain state withholds both context and controls, whatever the
// revisions say.
acp::Capability WithholdUnprovedControls(acp::Capability cap,
                                         const std::map<std::string, uint64_t>& model_controls,
                                         bool withhold_context, uint64_t now, bool uncertain) {
  if (withhold_context || uncertain) {
    // A zero window alone could be read as a plain unknown value, so the invalid flag is set with
    // it. The model row's choices repeat the same metadata and must be cleared as well.
    for (Model& m : cap.models) {
      m.context_window_tokens = 0;
      m.resolved_model_id.clear();
      m.context_metadata_invalid = true;
    }
    if (const ConfigOption* row = ModelRow(cap.config_options); row != nullptr) {
      // ModelRow gives a read-only pointer into this same vector; subtracting the vector's start
      // turns it into an index, through which the row can be changed.
      ConfigOption& model_row = cap.config_options[row - cap.config_options.data()];
      for (ModeOption& choice : model_row.choices) {
        choice.context_window_tokens = 0;
        choice.resolved_model_id.clear();
        choice.context_metadata_invalid = true;
      }
    }
  }
  // With no recorded revisions there is nothing to compare, so efforts and speeds stay as they are
  // unless the state is uncertain.
  if (model_controls.empty() && !uncertain) return cap;
  // A model's efforts and speed stand only at the revision they were observed at; when the
  // selected model loses them, so do the effort rows (and Devin's speed row).
  const ConfigOption* model_row = ModelRow(cap.config_options);
  // Null when there is no model row or its current value is not a string; the effort rows are then
  // removed only in the uncertain case. The pointer leads into the rows, so it is used before any
  // row is erased.
  const std::string* selected =
      model_row != nullptr ? std::get_if<std::string>(&model_row->current) : nullptr;
  bool withhold_rows = uncertain;
  for (Model& m : cap.models) {
    auto it = model_controls.find(m.id);
    // With the connection at revision 7, a model observed at 7 keeps its controls; one observed at
    // 6, or missing from the map, loses them.
    if (!uncertain && it != model_controls.end() && it->second == now) continue;
    m.efforts.clear();
    m.default_effort.clear();
    m.fast = false;
    m.speeds.clear();
    if (selected != nullptr && *selected == m.id) withhold_rows = true;
  }
  if (withhold_rows) {
    static const std::set<std::string_view> kEffortIDs = {"effort", "reasoning_effort", "variant",
                                                          "thought_level"};
    std::erase_if(cap.config_options, [&](const ConfigOption& row) {
      return kEffortIDs.contains(row.id) || row.category == "effort" ||
             row.category == "thought_level" || (cap.provider == "devin" && row.id == "speed");
    });
  }
  return cap;
}

acp::Capability Supervisor::ProvedCapability(const DiscoveryProof& proof, const Connection& conn) {
  // The controls stand only while the connection's proof is settled at the revision they were
  // observed at; the context metadata while no change since could have moved it.
  const ModelControlProof& state = conn.ModelProof();
  // Read once, so that the revision and the uncertain flag used below belong to the same moment.
  const ModelControlProof::State now = state.ProofState();
  const bool withhold_context =
      now.uncertain ||
      (proof.context_observed && !state.ContextProofCurrent(proof.context_revision, now.revision));
  return WithAccountState(WithholdUnprovedControls(proof.capability, proof.model_controls,
                                                   withhold_context, now.revision, now.uncertain),
                          conn);
}

// Account state is taken from the connection at answer time, because the copy inside a proof dates
// from when the proof was made.
acp::Capability Supervisor::WithAccountState(acp::Capability cap, const Connection& conn) {
  const acp::Capability now = conn.AccountCapability();
  cap.provider_account_state = now.provider_account_state;
  cap.supports_provider_account_state = now.supports_provider_account_state;
  return cap;
}

// Gets its connection through ConnectionFor under the caller's context, and with fresh unset a
// stored proof is answered without opening another session.
errors::Result<acp::Capability> Supervisor::DiscoverCapability(
    const sync::Context& ctx, const Route& route, const FrameworkInstructionOffer& offer) {
  return Discover(ctx, false, false, nullptr, route, offer);
}

// Differs from DiscoverCapability only in looking the connection up with ConnectedConnection, so
// it fails where that lookup fails.
errors::Result<acp::Capability> Supervisor::DiscoverCapabilityConnected(
    const sync::Context& ctx, const Route& route, const FrameworkInstructionOffer& offer) {
  return Discover(ctx, true, false, nullptr, route, offer);
}

// Proves the efforts and speed of one model by selecting it on a session of its own. It needs an
// existing proof without failures that lists the model, and returns from that proof at once if the
// controls are current. The probe session is closed before the new result is stored.
errors::Result<acp::Capability> Supervisor::ProbeModelCapabilityConnected(
    const sync::Context& caller, std::string_view model_id, const Route& route,
    const FrameworkInstructionOffer& offer) {
  auto [ctx, cancel] = sync::WithTimeout(caller, kModelProbeTimeout);
  OnExit release(cancel);
  if (!SafeConfigValue(model_id)) return errors::Fail(kErrLiveCatalogUnavailable);
  Route resolved = DZ_TRY(AdaptedRoute(offer, route));
  if (!ModelConfigRoute(resolved)) return errors::Fail(kErrFreshDiscoveryUnsupported);
  const std::string key = DZ_TRY(DiscoveryProofKey(offer, resolved));
  const std::shared_ptr<Connection> conn = DZ_TRY(ConnectedConnection(resolved));
  const std::shared_ptr<DiscoveryState> discovery = DiscoveryOf(conn.get());

  // One probe or discovery at a time on the connection, until the probe session is closed.
  std::lock_guard held(discovery->mu);
  // Waiting for the mutex may have used up the time limit, so the context is checked before any
  // further work.
  DZ_TRY(ctx.Err());
  // The lookup is repeated at several points because the route's connection can be replaced while
  // a call is under way; a result from the old one must not be stored.
  auto same_connection = [&] {
    errors::Result<std::shared_ptr<Connection>> now = ConnectedConnection(resolved);
    return now && *now == conn && conn->Usable();
  };
  if (!same_connection() || conn->ModelProof().Exhausted()) {
    return errors::Fail(kErrLiveCatalogUnavailable);
  }
  auto found = discovery->proofs.find(key);
  // A probe only extends a good proof. A missing one is refused, and a latched failure is joined
  // to the error so that the caller sees the earlier cause.
  if (found == discovery->proofs.end() || found->second.failure || found->second.refresh_failure) {
    std::vector<Err> parts{kErrLiveCatalogUnavailable};
    if (found != discovery->proofs.end()) {
      if (found->second.failure) parts.push_back(*found->second.failure);
      if (found->second.refresh_failure) parts.push_back(*found->second.refresh_failure);
    }
    return errors::Fail(*errors::Join(parts));
  }
  // Copied, so the whole result is built from one snapshot; the stored entry is written only to
  // record a failure or, at the end, the finished result.
  const DiscoveryProof proof = found->second;
  const std::string model(model_id);
  if (std::none_of(proof.capability.models.begin(), proof.capability.models.end(),
                   [&](const Model& m) { return m.id == model; })) {
    return errors::Fail(kErrLiveCatalogUnavailable);
  }
  // Controls proved at the current revision are answered from the proof.
  if (auto at = proof.model_controls.find(model);
      at != proof.model_controls.end() && at->second == conn->ModelControlsRevision()) {
    return ProvedCapability(proof, *conn);
  }
  // Checked before a session is opened, since a probe session that could not be closed would stay
  // behind in the runtime.
  if (!conn->Cap().supports_session_close && !conn->Cap().supports_session_delete) {
    return errors::Fail(kErrFreshDiscoveryUnsupported);
  }
  // Sets only the refresh failure, so the earlier capability survives: later probes and refreshes
  // are refused, while an ordinary discovery still answers from the proof if it lists models.
  auto record_refresh_failure = [&](const Err& cause) {
    Err err = *errors::Join({kErrDiscoveryFailed, cause});
    discovery->proofs[key].refresh_failure = err;
    return err;
  };

  SessionOutcome opened = StartOnConnectionWithInstructions(ctx, conn, resolved, offer, {}, {}, {},
                                                            nullptr, /*model_probe=*/true);
  if (opened.error) return errors::Fail(record_refresh_failure(*opened.error));
  // LiveSessionOn takes mu_ itself, so it is called before the block below locks the same mutex.
  const std::shared_ptr<SessionState> probe = LiveSessionOn(conn, opened.session.id);
  // The session just opened must be the probe's own, still the live session of its connection.
  bool probe_current = false;
  if (probe != nullptr) {
    std::lock_guard lock(mu_);
    probe_current = probe->model_probe.load() &&
                    NativeConnectionStateCurrentLocked(conn, KeyOf(*probe), *probe);
  }
  // Taken once the probe session is open, so that its opening does not count as a change; the
  // value is compared again after the close.
  const uint64_t lifecycle = conn->ModelProof().LifecycleRevision();

  uint64_t revision = 0;
  // The work runs in a lambda so that each early return inside it, including those of DZ_TRY,
  // still reaches the close that follows.
  errors::Result<acp::Capability> result = [&]() -> errors::Result<acp::Capability> {
    if (probe == nullptr || !probe_current || !ctx.Err()) {
      std::vector<Err> parts{kErrLiveCatalogUnavailable};
      if (!ctx.Err()) parts.push_back(ctx.Err().error());
      return errors::Fail(record_refresh_failure(*errors::Join(parts)));
    }
    // The model must be a choice of the live session too, not just of the stored proof. This
    // refusal records no failure, so the proof stays usable for other models.
    const ConfigOption* row = ModelRow(probe->config_options);
    if (row == nullptr || row->type != "select" ||
        std::find(row->values.begin(), row->values.end(), model) == row->values.end()) {
      return errors::Fail(kErrLiveCatalogUnavailable);
    }
    const std::string row_id = row->id;
    const sync::Context select_ctx =
        WithModelControlProbeCall(ctx, {probe->session.id, row_id, model});
    DZ_TRY(SetConfigSelection(select_ctx, *probe, row_id, ConfigScalar(model), true));
    // Read after the selection, because selecting may itself move the revision; everything taken
    // from the session below is tied to this number.
    revision = probe->model_controls_revision;
    acp::Capability cap = proof.capability;
    for (Model& m : cap.models) {
      m = ModelContextFromChoices(probe->config_options, std::move(m));
      // Values from the session's own model list win over those derived from the row's choices,
      // including a flag that marks the context as invalid.
      auto own = std::find_if(probe->session.models.begin(), probe->session.models.end(),
                              [&](const Model& s) { return s.id == m.id; });
      if (own != probe->session.models.end()) {
        m.context_window_tokens = own->context_window_tokens;
        m.resolved_model_id = own->resolved_model_id;
        m.context_metadata_invalid = own->context_metadata_invalid;
      }
      // The rows describe whichever model is selected, so their efforts and speed are credited to
      // the probed model alone.
      if (m.id == model) {
        const EffortRow effort = EffortCapability(probe->config_options);
        m.efforts = effort.values;
        m.default_effort = effort.current;
        m.fast = resolved.provider == "devin" && DevinSpeedCapability(probe->config_options);
        m.controls_revision = revision;
        m.controls_observed = true;
        continue;
      }
      auto at = proof.model_controls.find(m.id);
      // With the selection at revision 9, another model proved at 9 keeps its efforts, while one
      // proved at 8 is cleared.
      if (at == proof.model_controls.end() || at->second != revision) {
        m.efforts.clear();
        m.default_effort.clear();
        m.fast = false;
      }
    }
    cap.config_options = CloneConfigOptions(probe->config_options);
    DZ_TRY(ctx.Err());
    // The revision must not have moved while the result was put together, or the rows copied above
    // could belong to a different configuration.
    if (!same_connection() || conn->ModelControlsRevision() != revision) {
      return errors::Fail(kErrLiveCatalogUnavailable);
    }
    return cap;
  }();

  // The probe session is closed whatever became of the probe.
  if (Status closed = CloseModelProbeSession(conn, probe); !closed) {
    // A failed close is recorded even if the probe itself succeeded, and the new result is
    // dropped; when both failed, the two errors are joined.
    std::vector<Err> parts;
    if (!result) parts.push_back(result.error());
    parts.push_back(closed.error());
    return errors::Fail(record_refresh_failure(*errors::Join(parts)));
  }
  if (!result) return result;
  // The close took time, so connection, revision and lifecycle are compared once more. Any
  // difference discards the result without marking the proof as failed.
  if (!same_connection() || conn->ModelProof().Exhausted() ||
      conn->ModelControlsRevision() != revision ||
      conn->ModelProof().LifecycleRevision() != lifecycle) {
    return errors::Fail(kErrLiveCatalogUnavailable);
  }
  // Context is now current for the whole list, but only the probed model gets a new control
  // revision; the others keep the revision they were proved at and are withheld if it is out of
  // date.
  DiscoveryProof& stored = discovery->proofs[key];
  stored.capability = *result;
  stored.context_revision = revision;
  stored.context_observed = true;
  stored.model_controls[model] = revision;
  return WithAccountState(*result, *conn);
}

// A missing probe counts as closed. Otherwise ownership is checked before and after the call,
// because mu_ is not held while the runtime answers and the session could change hands meanwhile.
Status Supervisor::CloseModelProbeSession(const std::shared_ptr<Connection>& conn,
                                          const std::shared_ptr<SessionState>& probe) {
  if (probe == nullptr) return {};
  auto owned_empty = [&] {
    std::lock_guard lock(mu_);
    return ModelProbeOwnedEmptyLocked(conn, probe);
  };
  if (!owned_empty()) return errors::Fail(kErrLiveCatalogUnavailable);
  const char* method = conn->Cap().supports_session_close    ? "session/close"
                       : conn->Cap().supports_session_delete ? "session/delete"
                                                             : nullptr;
  if (method == nullptr) return errors::Fail(kErrFreshDiscoveryUnsupported);
  auto [close_ctx, cancel] = sync::WithTimeout(sync::Background(), kDiscoveryCloseTimeout);
  errors::Result<std::string> closed =
      conn->Call(close_ctx, method, canonical::Object{{"sessionId", probe->session.id}});
  cancel();
  if (!closed) return std::unexpected(closed.error());
  if (!owned_empty()) return errors::Fail(kErrLiveCatalogUnavailable);
  // Local state goes only after the runtime has confirmed the close; on failure the session
  // remains registered, matching what the runtime may still hold.
  DiscardSession(probe);
  conn->ModelProof().DeleteSnapshot(probe->session.id);
  return {};
}

// The caller must hold mu_. The answer is true only for a new, unscoped probe session that is
// still registered on a usable connection and has no turn or turn sink.
bool Supervisor::ModelProbeOwnedEmptyLocked(const std::shared_ptr<Connection>& conn,
                                            const std::shared_ptr<SessionState>& probe) {
  if (probe == nullptr || conn == nullptr || probe->conn != conn || !probe->model_probe.load() ||
      probe->session.resumed || !probe->runtime_scope.empty() || closed_ || !conn->Usable()) {
    return false;
  }
  const std::string key = KeyOf(*probe);
  auto it = sessions_.find(key);
  // The pointer is compared as well as the key, so another session registered under the same key
  // is not mistaken for the probe.
  if (it == sessions_.end() || it->second != probe || retired_sessions_.contains(key)) {
    return false;
  }
  // The route's connection must still be this one: a connection the supervisor let go of is
  // no longer the probe's to close sessions on.
  auto registered = connections_.find(RouteKey(probe->route));
  if (registered == connections_.end() || registered->second != conn) return false;
  for (const auto& [turn_key, turn] : turns_) {
    if (turn->conn == conn && turn->session_id == probe->session.id) return false;
  }
  return !turn_sinks_.contains(key);
}

// Merges simultaneous refreshes of the same key into one: the first caller runs Discover, and the
// others wait on its flight and share the capability or the error.
errors::Result<acp::Capability> Supervisor::RefreshDiscoveryCapabilityConnected(
    const sync::Context& caller, const Route& route, const FrameworkInstructionOffer& offer) {
  auto [ctx, cancel] = sync::WithTimeout(caller, kRefreshTimeout);
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{cancel};
  DZ_TRY(ctx.Err());
  Route resolved = DZ_TRY(AdaptedRoute(offer, route));
  std::string key = DZ_TRY(DiscoveryProofKey(offer, resolved));
  std::shared_ptr<Connection> got = DZ_TRY(ConnectedConnection(resolved));
  const std::shared_ptr<Connection> conn = got;
  const std::shared_ptr<DiscoveryState> state = DiscoveryOf(conn.get());

  std::shared_ptr<RefreshFlight> flight;
  bool mine = false;
  {
    std::lock_guard lock(state->refresh_mu);
    // A reference into the map, so filling an empty slot publishes the flight to later callers
    // before the lock is released.
    std::shared_ptr<RefreshFlight>& slot = state->flights[key];
    if (slot == nullptr) {
      slot = std::make_shared<RefreshFlight>();
      mine = true;
    }
    flight = slot;
  }
  if (!mine) {
    // Another caller runs this refresh: wait for it, or for the end of our own context.
    std::unique_lock lock(flight->mu);
    while (!flight->done) {
      DZ_TRY(ctx.Err());
      // The condition variable is not notified when a context ends, so the wait wakes every 20
      // milliseconds to check this caller's own context.
      flight->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    lock.unlock();
    DZ_TRY(ctx.Err());
    // A waiter checks the connection for itself, since it may have been replaced between the end
    // of the flight and this point.
    errors::Result<std::shared_ptr<Connection>> now = ConnectedConnection(resolved);
    if (!now || *now != conn || !conn->Usable()) {
      return errors::Fail("acp: discovery connection changed");
    }
    if (flight->err) return errors::Fail(*flight->err);
    return WithAccountState(flight->capability, *conn);
  }
  // Passing conn as the expected connection makes Discover refuse if its own lookup finds another
  // one, so the result belongs to the state whose flight is open.
  errors::Result<acp::Capability> result = Discover(ctx, true, true, conn, route, offer);
  {
    std::lock_guard lock(state->refresh_mu);
    // Removed before the result is announced, so a caller arriving from now on starts a new
    // refresh; waiters keep the flight alive through their own pointers.
    state->flights.erase(key);
  }
  {
    std::lock_guard lock(flight->mu);
    if (result) {
      flight->capability = *result;
    } else {
      flight->err = result.error();
    }
    flight->done = true;
  }
  flight->cv.notify_all();
  return result;
}

// Answers from the stored proof where it can, and otherwise opens a session, proves the catalogue,
// closes or keeps the session and stores the outcome. With fresh set, a good proof is not reused,
// but a latched failure still is.
errors::Result<acp::Capability> Supervisor::Discover(const sync::Context& ctx, bool connected_only,
                                                     bool fresh,
                                                     const std::shared_ptr<Connection>& expected,
                                                     const Route& route,
                                                     const FrameworkInstructionOffer& offer) {
  Route resolved = DZ_TRY(AdaptedRoute(offer, route));
  std::string key = DZ_TRY(DiscoveryProofKey(offer, resolved));
  errors::Result<std::shared_ptr<Connection>> got =
      connected_only ? ConnectedConnection(resolved) : ConnectionFor(ctx, resolved);
  if (!got) return std::unexpected(got.error());
  const std::shared_ptr<Connection> conn = *got;
  if (expected != nullptr && conn != expected) {
    return errors::Fail("acp: discovery connection changed");
  }
  const std::shared_ptr<DiscoveryState> state = DiscoveryOf(conn.get());

  Timing::SpanEnd waited = timing_.Span(ctx, "discovery_wait");
  // Held to the end, so a caller that waited here usually finds the proof the previous holder
  // stored and opens no session of its own.
  std::lock_guard discovery(state->mu);
  waited(std::nullopt);
  DZ_TRY(ctx.Err());
  auto same_connection = [&]() -> Status {
    errors::Result<std::shared_ptr<Connection>> now = ConnectedConnection(resolved);
    if (!now || *now != conn || !conn->Usable()) {
      return errors::Fail("acp: discovery connection changed");
    }
    return {};
  };
  DZ_TRY(same_connection());
  if (auto it = state->proofs.find(key); it != state->proofs.end()) {
    const DiscoveryProof& proof = it->second;
    if (proof.failure) return errors::Fail(*proof.failure);
    if (!fresh) {
      // A failed refresh does not hide an earlier catalogue: with models present the old proof is
      // still served, and only an empty one gives way to the refresh error.
      if (!proof.capability.models.empty() || !proof.refresh_failure) {
        return ProvedCapability(proof, *conn);
      }
      return errors::Fail(*proof.refresh_failure);
    }
    if (proof.refresh_failure) return errors::Fail(*proof.refresh_failure);
  }
  const bool config_rows = ModelConfigRoute(resolved);
  // Refused before any session exists: a refresh on a configuration-row route must close its
  // session, which needs the runtime's support.
  if (fresh &&
      (resolved.provider == "grok" || (config_rows && !conn->Cap().supports_session_close))) {
    return errors::Fail(kErrFreshDiscoveryUnsupported);
  }
  if (config_rows) {
    std::lock_guard lock(mu_);
    // A session already held for this route is waiting to be claimed, and a second one could not
    // be stored beside it.
    if (discovery_sessions_.contains(RouteKey(resolved))) {
      return errors::Fail(kErrLiveCatalogUnavailable);
    }
  }

  const SteadyTime probe_start = std::chrono::steady_clock::now();
  auto latch = [&](Err cause) -> errors::Result<acp::Capability> {
    Err err = *errors::Join({kErrDiscoveryFailed, std::move(cause)});
    if (fresh) {
      state->proofs[key].refresh_failure = err;  // an earlier capability stays
    } else {
      // A first discovery replaces the whole entry, so later calls with this key get the same
      // error without asking the runtime again.
      DiscoveryProof failed;
      failed.failure = err;
      state->proofs[key] = std::move(failed);
    }
    timing_.Stage(ctx, "model_probe", probe_start, err);
    return errors::Fail(err);
  };
  // An end that latches nothing (the connection went away, the caller gave up) is timed too.
  auto unlatched = [&](Err err) -> errors::Result<acp::Capability> {
    timing_.Stage(ctx, "model_probe", probe_start, err);
    return errors::Fail(std::move(err));
  };
  SessionOutcome opened = StartOnConnectionWithInstructions(ctx, conn, resolved, offer, {}, {}, {},
                                                            nullptr, /*model_probe=*/true);
  if (opened.error) return latch(*opened.error);
  const Session& session = opened.session;
  // Until the proof ends the session serves no turn.
  OnExit probe_done([probe = LiveSessionOn(conn, session.id)] {
    if (probe != nullptr) probe->model_probe.store(false);
  });
  // The catalogue by runtime family. A Claude proof restores, closes and forgets its session
  // itself; a qualified Qwen route proves its catalogue by selecting each model on the session; a
  // Codex catalogue has each model's speeds proved by selecting it; other catalogues are the
  // session's own.
  std::vector<Model> models = session.models;
  if (resolved.provider == "claude") {
    errors::Result<std::vector<Model>> proved = ProveClaudeSessionModels(ctx, session);
    if (!proved) return latch(proved.error());
    models = std::move(*proved);
  }
  // A failed proof still closes its discovery session, which would otherwise stay open in the
  // agent; the proof's error and the close's are latched together.
  std::optional<Err> proof_err;
  // A failure here is kept aside instead of returned, because the session still has to be closed
  // first.
  if (resolved.provider != "claude" && (QwenConfigControlsQualified(resolved) ||
                                        (resolved.provider == "codex" && !models.empty()))) {
    errors::Result<std::vector<Model>> proved = QwenConfigControlsQualified(resolved)
                                                    ? ProveQwenSessionModels(ctx, session)
                                                    : ProveCodexFastModels(ctx, session);
    if (proved) {
      models = std::move(*proved);
    } else {
      proof_err = proved.error();
    }
  }

  bool connection_closed = false;
  std::optional<Err> close_err;
  if (resolved.provider == "claude") {
    // Closed by its proof.
  } else if (proof_err && !conn->Cap().supports_session_close) {
    // Nothing the runtime can be asked: the proof's error alone.
  } else if ((fresh && config_rows) || proof_err) {
    // A refresh never keeps its session, nor does a failed proof (which may have let go of the
    // session's state already): the runtime is asked to close it.
    auto [close_ctx, cancel_close] = sync::WithTimeout(sync::Background(), kDiscoveryCloseTimeout);
    errors::Result<std::string> closed =
        conn->Call(close_ctx, "session/close", canonical::Object{{"sessionId", session.id}});
    cancel_close();
    if (closed) {
      // The session is looked up again because the proof may already have let go of it; it is
      // discarded locally only once the runtime has agreed to the close.
      DiscardSession(LiveSessionOn(conn, session.id));
    } else {
      close_err = closed.error();
    }
  } else {
    close_err = CloseDiscoverySession(conn, resolved, session.id, &connection_closed);
  }
  if (proof_err && close_err) return latch(*errors::Join({*proof_err, *close_err}));
  if (proof_err) return latch(*proof_err);
  if (close_err) return latch(*close_err);
  if (resolved.provider == "openclaw" && models.empty()) {
    if (connection_closed) return unlatched(kErrBridgeNoModels);
    return latch(kErrBridgeNoModels);
  }
  // CloseDiscoverySession closes the connection when its session has no models. Nothing is latched
  // then, since the state belongs to a connection that is gone.
  if (connection_closed) return unlatched(kErrLiveCatalogUnavailable);
  if (Status same = same_connection(); !same) return unlatched(same.error());
  // Starts from what the connection advertises and replaces the session-dependent parts with what
  // this session showed; the candidates are projected last because they read the filled-in
  // capability.
  acp::Capability cap = conn->Cap();
  cap.authenticated = true;
  cap.config_options = session.config_options;
  cap.models = models;
  cap.claude_model_candidates = ProjectClaudeModelCandidates(session.claude_model_candidates, cap);
  if (models.empty()) return latch(Err("acp: model catalog is unavailable"));
  // When instructions were offered and the route has a transport for them, a catalogue without a
  // matching receipt is refused: the session cannot be shown to have run under those instructions.
  if (!offer.text.empty() &&
      !FrameworkTransport(resolved, grok_releases_, devin_artifacts_).empty() &&
      !ReceiptMatches(session.framework, offer,
                      FrameworkTransport(resolved, grok_releases_, devin_artifacts_))) {
    return latch(Err("acp: framework instruction receipt is unavailable"));
  }
  if (Status live = ctx.Err(); !live) return unlatched(live.error());
  DiscoveryProof proof;
  proof.capability = cap;
  // Only these routes tie controls to revisions. For the others the map stays empty, and efforts
  // are withheld only while the connection's state is uncertain.
  if (config_rows) {
    for (const Model& m : models) {
      if (m.controls_observed) proof.model_controls[m.id] = m.controls_revision;
    }
  }
  proof.context_revision = session.model_contexts_revision;
  proof.context_observed = true;
  // Computed before the proof is moved into the map on the next step, after which the local one
  // must not be read.
  acp::Capability proved = ProvedCapability(proof, *conn);
  state->proofs[key] = std::move(proof);
  // Only a refresh moves the catalogue revision; a first discovery leaves it alone, so a reader
  // comparing revisions sees a change only when an explicit refresh succeeds.
  if (fresh) state->catalog_revision.fetch_add(1);
  timing_.Stage(ctx, "model_probe", probe_start, std::nullopt);
  return proved;
}

// Returns nothing on success, which covers a session closed, a session kept, and a connection
// closed in its place. The out flag is set only in the last case, and the caller must then not use
// the connection further.
std::optional<Err> Supervisor::CloseDiscoverySession(const std::shared_ptr<Connection>& conn,
                                                     const Route& route,
                                                     const std::string& session_id,
                                                     bool* connection_closed) {
  const std::string key = SessionKey(conn->Spec().provider, conn->Spec().profile_id, session_id);
  std::shared_ptr<SessionState> state;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || it->second->conn != conn) {
      return Err("acp: discovery session is unavailable");
    }
    state = it->second;
  }
  // A runtime that cannot close sessions keeps a discovery session with models for the first
  // start on the route; without models the whole connection goes.
  auto keep_or_close = [&]() -> std::optional<Err> {
    if (!state->session.models.empty()) {
      std::lock_guard lock(mu_);
      const std::string route_key = RouteKey(route);
      auto registered = sessions_.find(key);
      // Checked again under mu_, because the session may have been replaced during the close call.
      // One session at most is held for a route, so an occupied slot is an error.
      if (discovery_sessions_.contains(route_key) || registered == sessions_.end() ||
          registered->second != state || !conn->Usable()) {
        return Err("acp: discovery bootstrap is unavailable");
      }
      discovery_sessions_[route_key] = state;
      return std::nullopt;
    }
    *connection_closed = true;
    Status closed = CloseConnection(conn);
    return closed ? std::nullopt : std::optional<Err>(closed.error());
  };
  const bool config_rows = ModelConfigRoute(state->route);
  // Without the advertised ability no call is sent. A runtime that advertises it but answers that
  // the method is unknown is treated the same way further down; any other error goes back to the
  // caller.
  if (config_rows && !conn->Cap().supports_session_close) return keep_or_close();
  auto [close_ctx, cancel] = sync::WithTimeout(sync::Background(), kDiscoveryCloseTimeout);
  errors::Result<std::string> closed =
      conn->Call(close_ctx, "session/close", canonical::Object{{"sessionId", session_id}});
  cancel();
  if (closed) {
    DiscardSession(state);
    return std::nullopt;
  }
  if (config_rows && MethodNotFound(closed.error())) return keep_or_close();
  return closed.error();
}

// The caller must hold mu_, since the lambda reads sessions_ without locking. It reports whether a
// session id is still registered on this same connection, not merely under the same provider and
// profile.
void Supervisor::BindModelControlSnapshotLocked(const SessionState& state) {
  const std::shared_ptr<Connection>& conn = state.conn;
  if (conn == nullptr || !ModelConfigRoute(state.route)) return;
  const std::string& provider = conn->Spec().provider;
  const std::string& profile = conn->Spec().profile_id;
  conn->ModelProof().BindSnapshot(
      state.session.id, state.config_options, [&](const std::string& session_id) {
        auto it = sessions_.find(SessionKey(provider, profile, session_id));
        return it != sessions_.end() && it->second->conn == conn;
      });
}

void Supervisor::BindPreboundSessionLocked(Connection& conn, const SessionState& state,
                                           const std::string& id) {
  BindModelControlSnapshotLocked(state);
  // A configuration update the agent sent before the session was registered went unobserved:
  // whatever the proof held for the connection may have changed.
  if (conn.BindPreboundCommands(id)) conn.ModelProof().AdvanceForUpdate();
}

// Takes mu_ itself, so it must not be called with that mutex held. A session of the same key on a
// replaced connection gives null.
std::shared_ptr<SessionState> Supervisor::LiveSessionOn(const std::shared_ptr<Connection>& conn,
                                                        const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(SessionKey(conn->Spec().provider, conn->Spec().profile_id, session_id));
  return it != sessions_.end() && it->second->conn == conn ? it->second : nullptr;
}

// An unknown connection gives 0 and, unlike DiscoveryOf, no entry is created. The counter is
// atomic and read without the discovery mutex, so a running discovery does not delay the caller.
uint64_t Supervisor::ModelCatalogRevision(const Connection* conn) {
  std::lock_guard lock(mu_);
  auto it = discovery_.find(conn);
  return it == discovery_.end() ? 0 : it->second->catalog_revision.load();
}

// Has three outcomes: a session to run on, a null pointer when none fits, and an error when the
// route has no identity or the held session is no longer usable. A null result leaves any held
// session in place for another turn.
errors::Result<std::shared_ptr<SessionState>> Supervisor::TakeDiscoverySession(
    const std::string& mcp_digest, const Route& resolved, const FrameworkInstructionOffer& offer) {
  // A route without a durable identity is refused whether or not a session is held for it: a
  // held session is claimed only under the identity it was proved for, and a turn on such a
  // route never starts a session of its own.
  if (!resolved.identity) return errors::Fail("acp: generic bootstrap has no route identity");
  std::string digest = DZ_TRY(resolved.identity->Digest());
  const std::string route_key = RouteKey(resolved);
  std::lock_guard lock(mu_);
  auto it = discovery_sessions_.find(route_key);
  if (it == discovery_sessions_.end()) return std::shared_ptr<SessionState>();
  const std::shared_ptr<SessionState> state = it->second;
  auto registered = sessions_.find(KeyOf(*state));
  if (!state->conn->Usable() || registered == sessions_.end() || registered->second != state) {
    return errors::Fail("acp: discovery bootstrap is unavailable");
  }
  // A turn with instructions claims only a session proved to carry exactly them.
  if (!offer.text.empty() &&
      (!QwenConfigControlsQualified(resolved) ||
       !ReceiptMatches(state->session.framework, offer,
                       FrameworkTransport(resolved, grok_releases_, devin_artifacts_)))) {
    return std::shared_ptr<SessionState>();
  }
  // The session was opened with no MCP servers: only a turn with the same servers and identity
  // runs on it, never one that needs its own. The turn then binds it to its runtime scope.
  if (!state->route.identity) return std::shared_ptr<SessionState>();
  errors::Result<std::string> held = state->route.identity->Digest();
  // Both digests must agree: the route key finds the held session, but identity and servers decide
  // whether this turn may have it.
  if (!held || *held != digest || state->session.mcp_digest != mcp_digest) {
    return std::shared_ptr<SessionState>();
  }
  // Erased under the same lock that found it, so two turns cannot claim one session.
  discovery_sessions_.erase(it);
  return state;
}

// Resolves connection and route before locking, then requires the session to be current on that
// connection and to have the same identity. A session that qualifies but has no recorded commands
// gives an empty list, not an error.
errors::Result<std::vector<SlashCommand>> Supervisor::AvailableCommandsForSession(
    const std::string& session_id, const Route& route) {
  std::shared_ptr<Connection> got = DZ_TRY(ConnectedConnection(route));
  const std::shared_ptr<Connection>& conn = got;
  Route resolved = DZ_TRY(ResolveRoute(route));
  std::lock_guard lock(mu_);
  const std::string key = SessionKey(conn->Spec().provider, conn->Spec().profile_id, session_id);
  auto it = sessions_.find(key);
  const bool qualifies =
      it != sessions_.end() && NativeConnectionStateCurrentLocked(conn, key, *it->second) &&
      it->second->session.id == session_id && SameIdentity(it->second->route, resolved);
  if (!qualifies) return errors::Fail(kErrCommandCatalogUnavailable);
  return conn->AvailableCommands(session_id).value_or(std::vector<SlashCommand>{});
}

// Two routes without identities count as the same, and one with and one without do not. A digest
// that cannot be computed makes the answer false, even when both fail alike.
bool SameIdentity(const Route& a, const Route& b) {
  if (!a.identity || !b.identity) return !a.identity && !b.identity;
  errors::Result<std::string> da = a.identity->Digest(), db = b.identity->Digest();
  return da && db && *da == *db;
}

}  // namespace darovidiz::acp
