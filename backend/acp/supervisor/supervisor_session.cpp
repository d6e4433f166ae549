// Session start on the supervisor's connections: the session/new request with what the route
// carries (working directory, MCP servers, framework instructions, immutable configuration), the
// receipts the runtime owes for them, the registration of the session state and the configuration
// applied right after; and the removal of a session's state.
#include <algorithm>
#include <set>

#include "acp/artifacts/adapters.h"
#include "acp/config/codex_models.h"
#include "acp/config/gemini_models.h"
#include "acp/config/model_context.h"
#include "acp/config/patterns.h"
#include "acp/connection/failure_stage.h"
#include "acp/route/codex_direct_binding.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/on_exit.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

const Err kErrLinkOwnsProcess =
    Err("acp: VantorelLink native process already owns its exact MCP session");

// Dereferences the staged error directly, since the error passed in is never empty of an Err
// object.
Err Staged(std::string_view cause, std::string_view stage) {
  return *WithFailureStage(Err(std::string(cause)), stage);
}

// The receipt of a transport whose runtime echoes none: the offer, applied.
FrameworkInstructionReceipt ImplicitReceipt(const FrameworkInstructionOffer& offer,
                                            std::string_view transport) {
  // Version and digest are copied from the offer itself, so this receipt says what was sent, not
  // what the runtime confirmed.
  return {1, offer.version, offer.sha256, std::string(transport), true};
}

}  // namespace

// The NUL separators keep neighbouring parts apart: provider "ab" with profile "c" and provider
// "a" with profile "bc" would otherwise give the same key.
std::string SessionKey(std::string_view provider, std::string_view profile_id,
                       std::string_view session_id) {
  std::string key(provider);
  // A single char is appended on purpose: the string literal "\0" would be read as an empty C
  // string and add nothing.
  key += '\0';
  key += profile_id;
  key += '\0';
  key += session_id;
  return key;
}

// Takes provider and profile from the connection's spec, while the lookups below take them from
// the route's launch. The two must agree, or a registered session is not found.
std::string Supervisor::KeyOf(const SessionState& state) {
  return SessionKey(state.conn->Spec().provider, state.conn->Spec().profile_id, state.session.id);
}

std::shared_ptr<SessionState> NewSessionState(std::shared_ptr<Connection> conn, const Route& route,
                                              ProvedSession proved, bool resumed) {
  auto state = std::make_shared<SessionState>();
  state->conn = std::move(conn);
  state->route = route;
  // Copied, not moved, because the same rows are moved into the public session a few lines below.
  // Moving them here would leave the session without options.
  state->config_options = proved.rows;
  state->model_controls_revision = proved.controls_revision;
  Session& s = state->session;
  s.id = std::move(proved.id);
  s.provider = route.provider;
  s.profile_id = route.launch.profile_id;
  s.resumed = resumed;
  s.config_options = std::move(proved.rows);
  s.models = std::move(proved.models);
  s.framework = std::move(proved.framework);
  s.mcp_digest = std::move(proved.mcp_digest);
  s.computer_supplied_digest = std::move(proved.computer_supplied_digest);
  s.computer_route_receipt = std::move(proved.computer_route_receipt);
  return state;
}

// An error wins over a session. An outcome may carry both, as Configure returns for an uncertain
// Claude model, and the session is then dropped; a caller that needs it must use the
// SessionOutcome.
errors::Result<Session> Supervisor::Settled(SessionOutcome outcome) {
  if (outcome.error) return errors::Fail(std::move(*outcome.error));
  return std::move(outcome.session);
}

errors::Result<Session> Supervisor::Start(const sync::Context& ctx, const Route& route,
                                          const FrameworkInstructionOffer& offer,
                                          const Config& config,
                                          const std::vector<MCPServerStdio>& servers,
                                          const CodexComputerRoutePolicy* policy) {
  return Settled(StartAttempt(ctx, route, offer, config, servers, policy));
}

// The two holds are checked on the resolved route before a connection is asked for, so a held
// route gets none. The connection and the session then both use the adjusted route.
Supervisor::SessionOutcome Supervisor::StartAttempt(const sync::Context& ctx, const Route& route,
                                                    const FrameworkInstructionOffer& offer,
                                                    const Config& config,
                                                    const std::vector<MCPServerStdio>& servers,
                                                    const CodexComputerRoutePolicy* policy) {
  errors::Result<Route> resolved = ResolveRoute(route);
  if (!resolved) return {{}, resolved.error()};
  // A route a link-mode start was attempted on serves nothing else until its host is
  // disconnected.
  if (VantorelLinkAttempted(*resolved)) return {{}, kErrVantorelLinkAcceptanceHeld};
  if (DevinRuleAcceptanceHeld(*resolved)) return {{}, kErrDevinAcceptanceHeld};
  // A Qwen route takes its instructions as a launch argument: the offer chooses the connection.
  errors::Result<Route> adjusted = QwenLaunchWithFramework(offer, *resolved);
  if (!adjusted) return {{}, adjusted.error()};
  errors::Result<std::shared_ptr<Connection>> conn = ConnectionFor(ctx, *adjusted);
  if (!conn) return {{}, conn.error()};
  return StartOnConnectionWithInstructions(ctx, *conn, *adjusted, offer, {}, config, servers,
                                           policy, /*model_probe=*/false);
}

// Checks the connection, builds and sends session/new, proves the reply, registers the state under
// mu_ and configures it last. A failure before registration adds nothing to sessions_, while a
// configuration failure comes after the state was registered.
Supervisor::SessionOutcome Supervisor::StartOnConnectionWithInstructions(
    const sync::Context& ctx, const std::shared_ptr<Connection>& conn, const Route& route,
    const FrameworkInstructionOffer& offer, FrameworkInstructionOffer standard_offer,
    const Config& config, const std::vector<MCPServerStdio>& servers,
    const CodexComputerRoutePolicy* policy, bool model_probe,
    const std::function<Status()>& prepared_dispatch) {
  // From the request on, a start with Devin rules holds its route when it fails before the
  // runtime's acceptance of them was proved; the session id, once known, is kept for recovery.
  bool devin_pending = false;
  std::string parsed_id;
  // Captures by reference, so devin_pending and parsed_id count as they stand at the moment of
  // failure. HoldDevinRuleAcceptance locks mu_, so calling this with mu_ held is only possible
  // while devin_pending is false: at the link check it is not yet set, and at registration it has
  // been cleared.
  auto fail = [&](Err err) -> SessionOutcome {
    if (!devin_pending) return {{}, std::move(err)};
    SessionOutcome out{{}, HoldDevinRuleAcceptance(route, err)};
    if (!parsed_id.empty()) {
      out.session.id = parsed_id;
      out.session.provider = route.provider;
      out.session.profile_id = route.launch.profile_id;
    }
    return out;
  };
  {
    // A connection whose link-mode descriptor was accepted serves that one session only.
    std::lock_guard lock(mu_);
    // The registry is keyed by session, not by connection, so finding a session of this connection
    // takes a scan of the whole map.
    for (const auto& [key, state] : sessions_) {
      if (state->conn == conn && state->session.vantorel_link.descriptor_accepted) {
        return fail(kErrLinkOwnsProcess);
      }
    }
  }
  const acp::Capability& cap = conn->Cap();
  const std::string route_transport = FrameworkTransport(route, grok_releases_, devin_artifacts_);
  std::optional<DevinRulePlacement> devin;
  // With an empty offer devin stays unset, and the extra directory, the route hold and the
  // acceptance step below are all skipped.
  if (route_transport == kDevinRulesTransport && !offer.text.empty()) {
    errors::Result<DevinRulePlacement> rules = DevinRulesForLifecycle(*conn, offer, route, false);
    if (!rules) return fail(rules.error());
    devin = std::move(*rules);
  }
  // On this transport the offer travels as the system prompt, so it takes the place of
  // standard_offer. If the caller filled both, one would be lost, hence the refusal.
  if (route_transport == kStandardAppendTransport && !offer.text.empty()) {
    if (!cap.supports_mcp_stdio) {
      return fail(Err("acp: standard framework requires negotiated stdio MCP transport"));
    }
    if (!standard_offer.text.empty()) return fail(Err("acp: use one standard instruction offer"));
    standard_offer = offer;
  }
  if (!servers.empty() && !cap.supports_mcp_stdio) return fail(kErrMCPStdioUnavailable);
  // Read before the request goes out. If the catalog moves on while session/new is in flight, the
  // state keeps the older revision and the difference can be seen.
  const uint64_t catalog_revision = ModelCatalogRevision(conn.get());

  canonical::Object params{{"cwd", route.launch.dir}};
  if (devin) params.Set("additionalDirectories", canonical::Array{devin->directory});
  if (!standard_offer.text.empty()) {
    errors::Result<canonical::Object> prompt = StandardSystemPromptPayload(standard_offer, cap);
    if (!prompt) return fail(prompt.error());
    params.Set("systemPrompt", std::move(*prompt));
  }
  // The empty array is only a default, and the payload's wire form replaces it below when there is
  // one. With omit_empty_mcp_servers set and no wire form, the request has no "mcpServers" key at
  // all.
  if (!route.launch.omit_empty_mcp_servers) params.Set("mcpServers", canonical::Array{});
  if (route.immutable && route.provider != "grok") params.Set("config", *route.immutable);
  errors::Result<MCPPayload> payload = MCPServerPayloadForRoute(servers, route);
  if (!payload) return fail(payload.error());
  if (std::optional<canonical::Array> wire = payload->Wire()) params.Set("mcpServers", *wire);
  errors::Result<SessionFrameworkMeta> framework =
      SessionRequestMeta(offer, servers, policy, *conn, route, grok_releases_, devin_artifacts_);
  if (!framework) return fail(framework.error());
  // Both names refer into framework, which must stay alive for the rest of the call. This
  // transport, not route_transport, is the one the receipts are checked against.
  const std::string& transport = framework->transport;
  std::optional<canonical::Object>& meta = framework->meta;
  const GrokRelease* grok_rules = GrokRulesRelease(transport, grok_releases_);
  // Grok's receipt is implied further down and not read from the reply, so the runtime version is
  // matched here, before anything is sent.
  if (grok_rules != nullptr && !GrokNegotiatedVersionMatches(route, cap)) {
    return fail(Err("acp: Grok native instruction runtime changed"));
  }
  if (meta) params.Set("_meta", *meta);

  // The timeout covers the request and the Devin acceptance that follows it. Configure gets the
  // caller's own context, so it does not run on what is left of this limit.
  auto [request_ctx, cancel] = sync::WithTimeout(ctx, route.launch.RequestTimeout());
  // Until the session is registered, what the agent announces for it is buffered.
  conn->BeginPrebindWindow();
  bool bound = false;
  // Runs on every return from here on. A return from the registration block releases its
  // lock_guard first, so taking mu_ here does not lock it twice. Once bound is set the window is
  // already closed, and only the cancel remains.
  OnExit cleanup([&, cancel = cancel] {
    if (!bound) {
      std::lock_guard lock(mu_);
      conn->EndPrebindWindow();
    }
    cancel();
  });

  // Set just before sending: the failures above sent no request, so they give no reason to hold
  // the route.
  devin_pending = devin.has_value();
  errors::Result<Connection::ObservedReply> reply =
      prepared_dispatch
          ? PreparedSessionNew(request_ctx, *conn, canonical::Value(params), prepared_dispatch)
          : conn->CallObserved(request_ctx, "session/new", canonical::Value(params));
  if (!reply) return fail(reply.error());
  const std::string& raw = reply->raw;
  errors::Result<SessionResult> parsed = ParseSessionResult(raw);
  // A reply without a session id is turned into a parse failure, so both cases leave through the
  // same protocol error below.
  if (parsed && parsed->session_id.empty()) parsed = errors::Fail(kErrMissingSessionID);
  if (!parsed) {
    return fail(MakeError(kKindProtocol, "session/new", parsed.error(), "session_new_ack"));
  }
  // Stored before the remaining checks, so that a Devin failure from here on can hand the id back.
  parsed_id = parsed->session_id;
  // A reference into the parsed reply: when the Gemini branch replaces the rows, the model row,
  // the connection's configuration and the session state all see the new ones.
  std::vector<ConfigOption>& rows = parsed->rows;

  std::vector<Model> models;
  // Codex, Qwen and Gemini have readers of their own that can fail the start. Other providers get
  // their models from the config rows, with no failure path here.
  if (route.provider == "codex") {
    errors::Result<std::vector<Model>> codex = CodexSessionModels(raw, rows);
    if (!codex)
      return fail(MakeError(kKindProtocol, "session/new", codex.error(), "session_new_ack"));
    models = std::move(*codex);
  } else if (route.provider == "qwen") {
    errors::Result<std::vector<Model>> qwen = QwenSessionModels(raw, rows);
    if (!qwen) {
      return fail(MakeError(kKindProtocol, "session/new", qwen.error(), "session_new_ack"));
    }
    models = std::move(*qwen);
  } else if (route.provider == "gemini") {
    errors::Result<GeminiSession> gemini = GeminiSessionModels(raw, rows, route.provider);
    if (!gemini) {
      return fail(MakeError(kKindProtocol, "session/new", gemini.error(), "session_new_ack"));
    }
    rows = std::move(gemini->rows);
    models = std::move(gemini->models);
  } else {
    models = SessionModelContexts(raw, rows, ModelsFromConfig(rows));
  }
  models = RouteModelContexts(route.provider, std::move(models));
  const ConfigOption* model_row = ModelRow(rows);
  // Null when there is no model row or its current value is not a string; the matches by current
  // model below then find nothing.
  const std::string* current_model =
      model_row != nullptr ? std::get_if<std::string>(&model_row->current) : nullptr;
  if (route.provider == "devin" && current_model != nullptr) {
    const bool fast = DevinSpeedCapability(rows);
    for (Model& m : models) {
      // The speed option in the rows describes the selected model, so the other models keep their
      // value.
      if (m.id == *current_model) m.fast = fast;
    }
  }
  // The controls the reply shows were observed at the revision that came with it.
  for (Model& m : models) {
    // For Gemini this marks every model. On a route with model config it marks only the current
    // one: with models x and y and x current, y stays unobserved, since the reply showed no
    // controls for it.
    if (route.provider == "gemini" ||
        (ModelConfigRoute(route) && current_model != nullptr && m.id == *current_model)) {
      m.controls_observed = true;
      m.controls_revision = reply->controls_revision;
    }
  }
  conn->SetConfig(rows);

  FrameworkInstructionReceipt receipt;
  if (meta && !offer.text.empty()) {
    // A reply that does not decode to an object is no error here. The receipt keeps its default
    // values and is judged by ReceiptMatches below.
    if (errors::Result<canonical::Value> v = canonical::DecodeLenient(raw); v && v->IsObject()) {
      receipt = ParseFrameworkReceipt(*v, offer, transport);
    }
  }
  if (grok_rules != nullptr || transport == kQwenAppendTransport ||
      (transport == kStandardAppendTransport && !offer.text.empty())) {
    receipt = ImplicitReceipt(offer, transport);
  }
  if (devin) {
    // This step needs the session id, so it can only follow the reply. Its failure still holds the
    // route; after success the flag is cleared, and later failures are returned as they are.
    errors::Result<FrameworkInstructionReceipt> accepted =
        AcceptDevinFrameworkRules(request_ctx, *conn, parsed_id, route, offer, *devin);
    if (!accepted) return fail(accepted.error());
    receipt = *accepted;
    devin_pending = false;
  }
  // Applies to parsed, implied and Devin receipts alike, and is skipped only when no instructions
  // were offered.
  if (!offer.text.empty() && !ReceiptMatches(receipt, offer, transport)) {
    return fail(Staged(
        "acp: native framework instruction receipt is unavailable; reconnect with the supported "
        "adapter",
        "framework_receipt"));
  }
  if (DirectBindingReceiptOwed(route, servers) && !DirectBindingReceipt(raw)) {
    return fail(
        Staged("acp: native direct binding config receipt is unavailable", "direct_binding_ack"));
  }
  errors::Result<std::string> supplied = ComputerSuppliedDigest(servers, route);
  if (!supplied) return fail(supplied.error());
  errors::Result<std::optional<CodexComputerRouteReceipt>> route_receipt =
      ParseCodexComputerRouteReceipt(raw, parsed_id, policy);
  if (!route_receipt) return fail(route_receipt.error());

  // The braces fill ProvedSession in the order of its fields. The two digests are neighbouring
  // strings, so swapping them would still compile and would store each under the other's name.
  std::shared_ptr<SessionState> state =
      NewSessionState(conn, route,
                      {parsed_id, rows, std::move(models), receipt, payload->digest, *supplied,
                       *route_receipt, reply->controls_revision},
                      /*resumed=*/false);
  // The explicit Claude candidates the adapter reports, held to the pinned registry and narrowed
  // to what the session's own models do not offer.
  if (route.provider == "claude") {
    // Works on a copy, so the connection's own capabilities keep their models. The list is read
    // from the state because the local models were moved into it.
    acp::Capability session_cap = conn->Cap();
    session_cap.models = state->session.models;
    state->session.claude_model_candidates =
        ParseClaudeModelCandidates(raw, conn->Spec(), session_cap);
  }
  state->model_catalog_revision = catalog_revision;
  if (devin) state->supplied_mcp_servers = servers;
  state->question_servers = OwnQuestionServers(servers);
  if (GrokComputerRefreshRoute(*conn, route, grok_releases_)) {
    state->grok_owned_native_created = true;
    state->supplied_mcp_servers = servers;
  }

  const std::string key = KeyOf(*state);
  {
    std::lock_guard lock(mu_);
    // The supervisor may have closed or the connection failed while the request was in flight, so
    // both are checked again under the lock that registers the state.
    if (closed_ || !conn->Usable()) return fail(kErrSupervisorClosed);
    // A probe's or a prepared session must be new: an id the agent hands out again proves
    // nothing.
    if ((model_probe || prepared_dispatch) &&
        (sessions_.contains(key) || retired_sessions_.contains(key))) {
      return fail(kErrExactPreparedUnavailable);
    }
    // A session on which discovery is proving the catalog is not handed to anyone else, and
    // a probe proves nothing on a session that is being reattached.
    if (auto it = sessions_.find(key); it != sessions_.end() && it->second->model_probe.load()) {
      return fail(kErrLiveCatalogUnavailable);
    }
    // The key pairs the connection with the session id, so loading the same id on another
    // connection does not get in the way.
    if (model_probe && loading_.contains({conn.get(), parsed_id})) {
      return fail(kErrLiveCatalogUnavailable);
    }
    // Set before the state enters the map, so nobody can find a probe session there with the flag
    // still down.
    state->model_probe.store(model_probe);
    // Replaces a state already registered under this key. Holders of the old pointer keep a stale
    // object, which is why StillLive and DiscardSession compare pointers and not just keys.
    sessions_[key] = state;
    // Registering, binding what was buffered and closing the window happen under one hold of mu_,
    // so no other holder of the lock sees a half-bound session. Setting bound then keeps the
    // cleanup from closing the window again.
    BindPreboundSessionLocked(*conn, *state, parsed_id);
    conn->EndPrebindWindow();
    bound = true;
  }
  return Configure(ctx, state, config);
}

// Applies the caller's configuration to a registered state and returns a copy of its session. A
// failure does not take the state out of the registry here.
Supervisor::SessionOutcome Supervisor::Configure(const sync::Context& ctx,
                                                 const std::shared_ptr<SessionState>& state,
                                                 const Config& config) {
  if (Status applied = ApplyConfig(ctx, *state, config); !applied) {
    SessionOutcome out{{}, applied.error()};
    // The caller keeps the session it must recover.
    if (errors::Is(applied.error(), kErrClaudeModelUncertain)) out.session = state->session;
    return out;
  }
  // The public session is brought up to date only after success. If the start observed controls
  // revision 3 and applying the configuration moved the state to 4, the caller gets 4 with the
  // matching options.
  state->session.config_options = state->config_options;
  state->session.model_contexts_revision = state->model_controls_revision;
  return {state->session, std::nullopt};
}

// The answer holds only for the moment of the lookup, as the lock is released before it is
// returned.
bool Supervisor::HasLiveSession(const Route& route, std::string_view session_id) {
  return UsableSession(route, session_id) != nullptr;
}

// Returns null for an empty id, an unknown key or a connection that is no longer usable. The
// shared pointer keeps the state alive after the lock is released, but the connection may still
// fail later; StillLive checks again.
std::shared_ptr<SessionState> Supervisor::UsableSession(const Route& route,
                                                        std::string_view session_id) {
  if (session_id.empty()) return nullptr;
  const std::string key =
      SessionKey(route.launch.provider.empty() ? route.provider : route.launch.provider,
                 route.launch.profile_id, session_id);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || it->second->conn == nullptr || !it->second->conn->Usable())
    return nullptr;
  return it->second;
}

// Comparing the pointer matters: after a later start under the same key, the key is still present
// but belongs to another state, and the old one is no longer live.
bool Supervisor::StillLive(const std::shared_ptr<SessionState>& state) {
  if (state == nullptr || state->conn == nullptr) return false;
  const std::string key = KeyOf(*state);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  return it != sessions_.end() && it->second == state && state->conn->Usable();
}

// Unlike UsableSession this does not look at the connection, so it also finds a session whose
// connection can no longer be used.
std::shared_ptr<SessionState> Supervisor::LiveSession(const Route& route,
                                                      std::string_view session_id) {
  const std::string key =
      SessionKey(route.launch.provider.empty() ? route.provider : route.launch.provider,
                 route.launch.profile_id, session_id);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

// Does nothing for a null state or one without a connection, since KeyOf reads the connection's
// spec.
void Supervisor::DiscardSession(const std::shared_ptr<SessionState>& state) {
  if (state == nullptr || state->conn == nullptr) return;
  const std::string key = KeyOf(*state);
  {
    std::lock_guard lock(mu_);
    // The collected text belongs to the state registered under the key: a stale state that a
    // later start replaced leaves the current session's text alone.
    if (auto it = sessions_.find(key); it != sessions_.end() && it->second == state) {
      sessions_.erase(it);
      turn_sinks_.erase(key);
      texts_.erase(key);
    }
    // Runs even if the registry holds another state under the key, because discovery entries are
    // matched by the state itself.
    std::erase_if(discovery_sessions_, [&](const auto& entry) { return entry.second == state; });
    state->DropNativeObservations();
  }
  // Called once mu_ is released, so the connection's work is not done under the supervisor's lock.
  state->conn->ClearProjection(state->session.id);
}

// Records the route by its identity digest, the same key DevinRuleAcceptanceHeld looks up. Without
// an identity or a digest nothing is recorded, but the returned error still joins the hold with
// its cause.
Err Supervisor::HoldDevinRuleAcceptance(const Route& route, const Err& err) {
  if (route.identity) {
    if (errors::Result<std::string> digest = route.identity->Digest()) {
      std::lock_guard lock(mu_);
      devin_rules_uncertain_.insert(*digest);
    }
  }
  return *WithFailureStage(*errors::Join({kErrDevinAcceptanceHeld, err}), "framework_receipt");
}

// Routes with the same identity digest share one hold. A route without an identity, or whose
// digest fails, is reported as not held, which matches what HoldDevinRuleAcceptance can record.
bool Supervisor::DevinRuleAcceptanceHeld(const Route& route) {
  if (!route.identity) return false;
  errors::Result<std::string> digest = route.identity->Digest();
  if (!digest) return false;
  std::lock_guard lock(mu_);
  return devin_rules_uncertain_.contains(*digest);
}

// The caller must hold mu_. The state is current only if it is the very object registered under
// the key, is not retired, and its connection is both usable and the one registered for its route.
bool Supervisor::NativeConnectionStateCurrentLocked(const std::shared_ptr<Connection>& conn,
                                                    const std::string& key,
                                                    const SessionState& state) {
  if (closed_ || state.conn != conn || conn == nullptr || !conn->Usable()) return false;
  auto it = sessions_.find(key);
  if (it == sessions_.end() || it->second.get() != &state || retired_sessions_.contains(key)) {
    return false;
  }
  // Catches a route that has been given a new connection while the state still refers to the old
  // one.
  auto registered = connections_.find(RouteKey(state.route));
  if (registered == connections_.end() || registered->second != conn) return false;
  // A state not bound to a runtime scope has no generation to compare. For a bound one, a scope
  // without an entry counts as generation 0: a state at 0 is current until the scope's entry
  // becomes 1.
  if (state.runtime_scope.empty()) return true;
  auto generation = runtime_generations_.find(state.runtime_scope);
  return (generation == runtime_generations_.end() ? 0 : generation->second) ==
         state.runtime_generation;
}

}  // namespace darovidiz::acp
