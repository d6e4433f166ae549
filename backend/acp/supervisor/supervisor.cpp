#include "acp/supervisor/supervisor.h"

#include <array>

#include "acp/config/patterns.h"
#include "acp/connection/direct_paths.h"
#include "acp/supervisor/supervisor_rules.h"
#include "platform/time/time.h"

namespace darovidiz::acp {
namespace {

// Every harness host the daemon launches can be disconnected: a host whose connect failed must
// have its agent stopped, or the host stays unusable and the agent runs on.
constexpr std::array<std::string_view, 17> kDisconnectHosts = {
    "codex",    "claude_code",    "grok_build", "qwen_code", "opencode",    "kilocode",
    "openclaw", "kimi_code",      "qoder",      "devin",     "cursor",      "cline",
    "gemini",   "github_copilot", "goose",      "auggie",    "mistral_vibe"};

Err Joined(std::vector<Err> errs) { return *errors::Join(std::move(errs)); }

}  // namespace

bool GrokNegotiatedVersionMatches(const Route& route, const acp::Capability& cap) {
  if (route.provider != "grok" || !route.identity) return true;
  const std::string& version = route.identity->provider_runtime_version;
  if (!Matches(Patterns().three_part_version, version)) return true;
  return cap.agent.version == version;
}

errors::Result<std::unique_ptr<Supervisor>> Supervisor::New(SupervisorOptions o) {
  std::string authority;
  if (!o.framework_rules_root.empty()) {
    if (!CleanAbsolutePath(o.framework_rules_root)) {
      return errors::Fail("acp: private framework rule root must be canonical and absolute");
    }
    if (!RegularDirect(o.framework_rules_root, true)) {
      return errors::Fail("acp: private framework rule root is unavailable or indirect");
    }
    std::string digest = DZ_TRY(InitializeFrameworkRulesBase(o.framework_rules_root));
    authority = std::move(digest);
  }
  if (o.max_frame_bytes == 0) o.max_frame_bytes = kDefaultMaxFrameBytes;
  if (o.max_response_chars == 0) o.max_response_chars = kDefaultMaxResponseChars;
  if (o.cancel_grace.count() == 0) o.cancel_grace = kDefaultCancelGrace;
  if (o.max_frame_bytes < kMinMaxFrameBytes || o.max_response_chars <= 0 ||
      o.cancel_grace.count() <= 0) {
    return errors::Fail(kErrInvalidSupervisorOptions);
  }
  for (const Route& r : o.routes) {
    if (errors::Result<Route> resolved = ResolveRoute(r); !resolved) {
      return std::unexpected(resolved.error());
    }
  }
  std::unique_ptr<Supervisor> s(new Supervisor(std::move(o)));
  s->framework_rules_authority_ = std::move(authority);
  s->StartSessionMCPWatch();
  return s;
}

Supervisor::Supervisor(SupervisorOptions options)
    : options_(std::move(options)),
      timing_(options_.debug, options_.diagnostics),
      gate_(std::make_shared<Gate>()) {
  gate_->sup = this;
  interaction_gate_ = NewInteractionGate(gate_);
  if (!options_.start_connection) options_.start_connection = Connection::Start;
  memory_origin_artifacts_ = options_.memory_origin_artifacts.value_or(MemoryOriginArtifacts());
  if (options_.grok_releases) {
    grok_releases_ = *options_.grok_releases;
  } else {
    grok_releases_.assign(GrokReleases().begin(), GrokReleases().end());
  }
  grok_native_releases_ = options_.grok_native_releases.value_or(GrokNativeReleases());
  devin_artifacts_ = options_.reviewed_devin_artifacts.value_or(ReviewedDevinArtifacts());
  if (options_.structured_edit_artifacts) {
    structured_edit_artifacts_ = *options_.structured_edit_artifacts;
  } else {
    structured_edit_artifacts_ = StructuredEditArtifacts();
  }
}

Supervisor::~Supervisor() {
  static_cast<void>(Close());
  std::lock_guard gated(gate_->mu);
  gate_->sup = nullptr;
}

ConnectionOptions Supervisor::ConnectionOptionsFor(
    const Route& route, std::shared_ptr<std::atomic<const Connection*>> self) {
  const LaunchSpec& spec = route.launch;
  ConnectionOptions o;
  o.model_config_route = ModelConfigRoute(route);
  // The vendor's extension notifications are recognised under the route's own prefix ("_x/" of
  // "_x/session_notification"): the Grok subagent observer reads them.
  std::string_view prefix = route.vendor_extension_prefix;
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  o.vendor_domain = std::string(prefix);
  // The read loop delivers a session's updates only while the session is registered on this
  // connection.
  o.on_public_events = [gate = gate_, provider = spec.provider, profile = spec.profile_id, self](
                           const std::string& session_id, const std::vector<PublicEvent>& events) {
    std::shared_lock gated(gate->mu);
    if (gate->sup != nullptr) {
      gate->sup->DispatchEvents(self->load(), SessionKey(provider, profile, session_id), events);
    }
  };
  o.notifications.vendor_session = [gate = gate_, self](std::string_view params) {
    std::shared_lock gated(gate->mu);
    if (gate->sup != nullptr) gate->sup->GrokSubagentNotification(self->load(), params);
  };
  o.on_projected_update = [gate = gate_, provider = spec.provider, profile = spec.profile_id, self](
                              const std::string& session_id, const canonical::Value& update,
                              const std::vector<PublicEvent>& events) {
    std::shared_lock gated(gate->mu);
    if (gate->sup == nullptr) return;
    gate->sup->HeardFrom(self->load(), SessionKey(provider, profile, session_id), update);
    const ObservedTime now{platform::time::SystemClock().Now().UnixMillis(),
                           std::chrono::steady_clock::now()};
    gate->sup->ObserveCodexSpawnSelection(self->load(), session_id, update);
    gate->sup->ObserveCodexSubagentAt(self->load(), session_id, update, events, now);
    gate->sup->GrokTurnUsage(self->load(), session_id, update);
  };
  o.on_edit_update = [gate = gate_, self](const canonical::Value& params) {
    std::shared_lock gated(gate->mu);
    if (gate->sup != nullptr) gate->sup->DispatchEditUpdate(self->load(), params);
  };
  o.notifications.memory_origin = [gate = gate_, self](std::string_view params) {
    std::shared_lock gated(gate->mu);
    if (gate->sup != nullptr) gate->sup->MemoryOriginNotification(self->load(), params);
  };
  // A connection may outlive the supervisor (a caller still holds a session state): the gate
  // answers for it once the supervisor is gone.
  o.session_binding = [gate = gate_, provider = spec.provider, profile = spec.profile_id,
                       self](std::string_view session_id) {
    std::shared_lock gated(gate->mu);
    if (gate->sup == nullptr) return SessionBinding::kUnknown;
    Supervisor& sup = *gate->sup;
    const std::string key = SessionKey(provider, profile, session_id);
    std::lock_guard lock(sup.mu_);
    auto it = sup.sessions_.find(key);
    if (it == sup.sessions_.end()) return SessionBinding::kUnknown;
    return it->second->conn.get() == self->load() ? SessionBinding::kCurrent
                                                  : SessionBinding::kElsewhere;
  };
  // The proof reads a session's configuration update under the state lock, for a current state
  // of a model-configuration route on this connection only.
  o.observe_model_controls = [gate = gate_, provider = spec.provider, profile = spec.profile_id,
                              self](std::string_view session_id,
                                    const std::function<void()>& observe) {
    std::shared_lock gated(gate->mu);
    if (gate->sup == nullptr) return;
    Supervisor& sup = *gate->sup;
    const std::string key = SessionKey(provider, profile, session_id);
    std::lock_guard lock(sup.mu_);
    auto it = sup.sessions_.find(key);
    if (it == sup.sessions_.end()) return;
    const SessionState& state = *it->second;
    if (state.conn.get() != self->load() || !ModelConfigRoute(state.route) ||
        !sup.NativeConnectionStateCurrentLocked(state.conn, key, state)) {
      return;
    }
    observe();
  };
  o.max_frame_bytes = options_.max_frame_bytes;
  o.max_response_chars = options_.max_response_chars;
  o.timing = timing_.On() ? &timing_ : nullptr;
  o.interactions = interaction_gate_;
  return o;
}

errors::Result<std::shared_ptr<Connection>> Supervisor::ConnectionFor(const sync::Context& caller,
                                                                      const Route& route) {
  Timing::SpanEnd waited = timing_.Span(caller, "connection_lifecycle_wait");
  std::lock_guard lifecycle(lifecycle_mu_);
  waited(std::nullopt);
  const std::string host = HostForRoute(route);
  sync::Context ctx = timing_.DebugContext(caller, host);

  const SteadyTime resolve_start = std::chrono::steady_clock::now();
  errors::Result<Route> resolved = ResolveRoute(route);
  timing_.Stage(ctx, "route_resolution", resolve_start,
                resolved ? std::nullopt : std::optional<Err>(resolved.error()));
  if (!resolved) return std::unexpected(resolved.error());
  LaunchRecord launch{resolved->launch,
                      resolved->identity ? resolved->identity->provider_runtime_version : "", 0};
  if (options_.diagnostics != nullptr) ctx = WithLaunchRecord(ctx, launch);
  const std::string key = RouteKey(*resolved);

  std::vector<std::shared_ptr<Connection>> dead;
  std::vector<std::string> dead_keys;
  std::shared_ptr<Connection> standing;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(kErrSupervisorClosed);
    // A process gone counts even before its connection has noticed (its output is still being
    // read out): a connect right after an agent was killed relaunches it, and no end noticed
    // later reads the new runtime as not connected.
    for (const auto& [k, c] : connections_) {
      if (c->Host() == host && (!c->Usable() || c->ProcessGone())) {
        dead.push_back(c);
        dead_keys.push_back(k);
      }
    }
    auto own = connections_.find(key);
    if (!dead.empty() && own != connections_.end() && own->second->Usable() &&
        !own->second->ProcessGone()) {
      standing = own->second;
    }
  }
  // A dead connection of the host means its runtime reads as not connected, and the same end may
  // have struck the route's own connection below a process that still stands: a launcher whose
  // serving child died holds the pipes, and its connection ends only once the launcher does. It
  // is handed out again only when its agent answers; otherwise it goes as a dead one does. The
  // question comes before the sweep, so that a caller who gives up meanwhile leaves the dead in
  // place and the next connect asks again.
  std::shared_ptr<Connection> unanswered;
  if (standing && !DZ_TRY(standing->Answers(ctx))) unanswered = standing;
  for (const std::shared_ptr<Connection>& c : dead) {
    DZ_TRY(CloseConnection(c));
  }
  if (!dead_keys.empty()) {
    // A held link start was held on the process it may have reached; that process is gone with
    // its connection, so a new process of the route starts without the hold.
    std::lock_guard lock(mu_);
    for (const std::string& k : dead_keys) vantorel_link_attempts_.erase(k);
  }
  std::shared_ptr<Connection> existing;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(kErrSupervisorClosed);
    if (auto it = connections_.find(key); it != connections_.end()) existing = it->second;
  }
  if (existing && existing != unanswered && existing->Usable() && !existing->ProcessGone()) {
    if (existing->Initialized() && !GrokNegotiatedVersionMatches(*resolved, existing->Cap())) {
      return errors::Fail(kErrGrokIdentityChanged);
    }
    return existing;
  }
  if (existing) {
    // The route's own connection ended after the sweep above looked, or its agent did not
    // answer: its held link start goes with its process, as a dead one's does.
    DZ_TRY(CloseConnection(existing));
    std::lock_guard lock(mu_);
    vantorel_link_attempts_.erase(key);
  }

  const SteadyTime launch_start = std::chrono::steady_clock::now();
  auto self = std::make_shared<std::atomic<const Connection*>>(nullptr);
  errors::Result<std::unique_ptr<Connection>> started =
      options_.start_connection(ctx, resolved->launch, ConnectionOptionsFor(*resolved, self));
  if (started && options_.diagnostics != nullptr) {
    launch.pid = (*started)->PID();
    ctx = WithLaunchRecord(ctx, launch);
  }
  timing_.Stage(ctx, "process_launch", launch_start,
                started ? std::nullopt : std::optional<Err>(started.error()));
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<Connection> conn(std::move(*started));
  self->store(conn.get());
  conn->SetHost(host);
  {
    std::lock_guard lock(mu_);
    connections_[key] = conn;
  }
  auto close_with = [&](Err err) -> Err {
    Status closed = CloseConnection(conn);
    return closed ? err : Joined({err, closed.error()});
  };
  {
    auto [init_ctx, cancel] = sync::WithTimeout(ctx, resolved->launch.StartupTimeout());
    Status init = conn->Initialize(init_ctx);
    cancel();
    if (!init) {
      Err err = init.error();
      {
        std::lock_guard lock(mu_);
        if (closed_) err = Joined({kErrSupervisorClosed, err});
      }
      return errors::Fail(close_with(err));
    }
  }
  if (!GrokNegotiatedVersionMatches(*resolved, conn->Cap())) {
    return errors::Fail(close_with(kErrGrokIdentityChanged));
  }
  if (Status s = caller.Err(); !s) return errors::Fail(close_with(s.error()));
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  if (closed) return errors::Fail(close_with(kErrSupervisorClosed));
  return conn;
}

errors::Result<std::shared_ptr<Connection>> Supervisor::ConnectedConnection(const Route& route) {
  Route resolved = DZ_TRY(ResolveRoute(route));
  std::lock_guard lock(mu_);
  if (closed_) return errors::Fail(kErrSupervisorClosed);
  auto it = connections_.find(RouteKey(resolved));
  if (it == connections_.end() || !it->second->Usable() || !it->second->Initialized()) {
    return errors::Fail(kErrRouteNotConnected);
  }
  if (!GrokNegotiatedVersionMatches(resolved, it->second->Cap())) {
    return errors::Fail(kErrGrokIdentityChanged);
  }
  return it->second;
}

Status Supervisor::CloseConnection(const std::shared_ptr<Connection>& conn) {
  if (Status s = conn->Close(); !s) return s;  // the records stay for a later attempt
  // A set that stays has been warned about; Close tries it again.
  static_cast<void>(image_paths_.ReleaseConnection(conn.get()));
  std::vector<std::shared_ptr<SessionState>> discarded;
  {
    std::lock_guard lock(mu_);
    discarded = DiscardLocked(conn.get());
  }
  // A caller may still hold a state, and with it the connection and its projector.
  for (const std::shared_ptr<SessionState>& state : discarded) {
    conn->ClearProjection(state->session.id);
  }
  return {};
}

std::vector<std::shared_ptr<SessionState>> Supervisor::DiscardLocked(const Connection* conn) {
  std::vector<std::shared_ptr<SessionState>> discarded;
  for (auto it = connections_.begin(); it != connections_.end();) {
    it = it->second.get() == conn ? connections_.erase(it) : std::next(it);
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->conn.get() != conn) {
      ++it;
      continue;
    }
    texts_.erase(it->first);
    turn_sinks_.erase(it->first);
    it->second->DropNativeObservations();
    discarded.push_back(it->second);
    it = sessions_.erase(it);
  }
  for (auto it = discovery_sessions_.begin(); it != discovery_sessions_.end();) {
    it = it->second->conn.get() == conn ? discovery_sessions_.erase(it) : std::next(it);
  }
  discovery_.erase(conn);
  return discarded;
}

errors::Result<acp::Capability> Supervisor::Capability(const sync::Context& ctx,
                                                       const Route& route) {
  std::shared_ptr<Connection> conn = DZ_TRY(ConnectionFor(ctx, route));
  return (conn)->AccountCapability();
}

errors::Result<acp::Capability> Supervisor::CapabilityConnected(const sync::Context&,
                                                                const Route& route) {
  std::shared_ptr<Connection> conn = DZ_TRY(ConnectedConnection(route));
  return (conn)->AccountCapability();
}

Status Supervisor::DisconnectHost(const sync::Context& ctx, std::string_view host) {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (std::find(kDisconnectHosts.begin(), kDisconnectHosts.end(), host) == kDisconnectHosts.end()) {
    return errors::Fail(kErrUnsupportedHostDisconnect);
  }
  if (Status s = ctx.Err(); !s) return s;
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(kErrSupervisorClosed);
    if (TurnRunsOnHost(host)) return errors::Fail(kErrHostActiveTurn);
    for (const auto& [key, c] : connections_) {
      if (c->Host() != host) continue;
      c->MarkClosing();
      closing.push_back(c);
    }
  }
  std::vector<Err> failures;
  for (const std::shared_ptr<Connection>& c : closing) {
    if (Status s = CloseConnection(c); !s) failures.push_back(s.error());
  }
  image_paths_.RetryStopped();
  if (!failures.empty()) return errors::Fail(Joined(std::move(failures)));
  {
    // A successful disconnect is the explicit recovery of the host's held link starts and of
    // held Devin rule acceptance.
    std::lock_guard lock(mu_);
    std::erase_if(vantorel_link_attempts_, [&](const auto& a) { return a.second == host; });
    if (host == "devin") devin_rules_uncertain_.clear();
  }
  return {};
}

std::pair<std::string, bool> Supervisor::HostProviderAccountState(std::string_view host) {
  std::lock_guard lock(mu_);
  const Connection* found = nullptr;
  for (const auto& [key, c] : connections_) {
    if (c->Host() != host || !c->Initialized() || !c->Usable()) continue;
    if (found != nullptr) return {"unknown", false};
    found = c.get();
  }
  if (found == nullptr) return {"unknown", false};
  const acp::Capability cap = found->AccountCapability();
  return {cap.provider_account_state, cap.supports_provider_account_state};
}

bool Supervisor::HostConnected(std::string_view host) {
  std::lock_guard lock(mu_);
  bool live = false;
  for (const auto& [key, c] : connections_) {
    if (c->Host() != host) continue;
    if (c->Ended() || (!c->Stopped() && c->ProcessGone())) return false;
    live = live || !c->Stopped();
  }
  return live;
}

Status Supervisor::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  std::lock_guard lifecycle(lifecycle_mu_);
  // The servers' ends that the close brings are not theirs to tell.
  if (session_mcp_listener_ != nullptr) session_mcp_listener_->Stop();
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [key, c] : connections_) {
      c->MarkClosing();
      all.push_back(c);
    }
  }
  std::vector<Err> failures;
  for (const std::shared_ptr<Connection>& c : all) {
    if (Status s = CloseConnection(c); !s) failures.push_back(s.error());
  }
  image_paths_.RetryStopped();
  if (!failures.empty()) return errors::Fail(Joined(std::move(failures)));
  return {};
}

}  // namespace darovidiz::acp
