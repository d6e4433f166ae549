// Prompt turns on the supervisor's sessions: the request is checked, the route completed, the
// session found, claimed or set up and proved to carry what the turn needs; only then is the turn
// registered and its prompt sent. The exchange runs on the caller's task under a context that ends
// at the turn's deadline, with the caller, or when the cancel grace after a delivered cancel
// runs out; the clean-up runs on every way out, and no event reaches the caller once Submit has
// returned.
#include <re2/re2.h>

#include <algorithm>

#include "acp/artifacts/adapters.h"
#include "acp/config/patterns.h"
#include "acp/connection/failure_stage.h"
#include "acp/route/computer_use_intents.h"
#include "acp/route/readonly_context.h"
#include "acp/route/session_title.h"
#include "acp/supervisor/active_turn.h"
#include "acp/supervisor/codex_mcp_preflight.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/on_exit.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace darovidiz::acp {

namespace {

// A failure of a step before the prompt is dispatched, with its stage when it has none yet.
Err Staged(const Err& err, std::string_view stage) {
  if (!FailureStageOf(err).empty()) return err;
  return *WithFailureStage(err, stage);
}

Err Joined(std::vector<Err> errs) { return *errors::Join(std::move(errs)); }

Err BeforeDispatch(const Err& err) { return BeforePromptDispatchError(err); }

Err CanceledBeforeDispatch() {
  return MakeError(kKindCanceled, "before prompt dispatch", kErrTurnCanceledCause, "");
}

bool ValidTurnKey(std::string_view key) {
  static const RE2 kKey("[A-Za-z0-9][A-Za-z0-9._:@+/-]{0,159}");
  return RE2::FullMatch(key, kKey);
}

bool EmptyRoute(const Route& r) {
  return r.provider.empty() && r.adapter == nullptr && r.launch.argv.empty();
}

void WithReceipts(TurnResult& r, const SessionState& s) {
  r.session_id = s.session.id;
  r.framework = s.session.framework;
  r.vantorel_link = s.session.vantorel_link;
}

}  // namespace

Status ValidateNativeConnections(const std::vector<NativeConnectionSelection>& selections) {
  if (selections.size() > 8) return errors::Fail(kErrNativeConnectionsUnavailable);
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const NativeConnectionSelection& c : selections) {
    if (!Matches(Patterns().native_connection_id, c.id) || (c.kind != "app" && c.kind != "mcp") ||
        !seen.insert({c.id, c.kind}).second) {
      return errors::Fail(kErrNativeConnectionsUnavailable);
    }
  }
  return {};
}

void Supervisor::DispatchEvents(const Connection* conn, const std::string& session_key,
                                const std::vector<PublicEvent>& events) {
  if (events.empty()) return;
  std::shared_ptr<ActiveTurn> sink;
  bool current = false;
  {
    std::lock_guard lock(mu_);
    auto registered = sessions_.find(session_key);
    if (registered == sessions_.end() || registered->second->conn.get() != conn) return;
    EndUnobservableChildrenLocked(registered->second, events);
    if (auto t = texts_.find(session_key); t != texts_.end()) {
      const size_t max = static_cast<size_t>(options_.max_response_chars);
      for (const PublicEvent& e : events) {
        if (e.type != "assistant_text" || t->second.size() >= max) continue;
        t->second.append(e.text);
        if (t->second.size() > max)
          t->second.resize(platform::text::CutUTF8(t->second, max).size());
      }
    }
    if (auto it = turn_sinks_.find(session_key); it != turn_sinks_.end()) {
      sink = it->second;
      // The generation gate: a turn of a runtime that was reset since it began hears nothing.
      current = sink->runtime_scope.empty();
      if (!current) {
        auto g = runtime_generations_.find(sink->runtime_scope);
        current = (g == runtime_generations_.end() ? 0 : g->second) == sink->generation;
      }
    }
  }
  if (sink == nullptr || !current) return;
  for (const PublicEvent& e : events) sink->Deliver(e);
}

void Supervisor::EndUnobservableChildrenLocked(const std::shared_ptr<SessionState>& state,
                                               const std::vector<PublicEvent>& events) {
  if (!state->codex_subagents) return;
  std::optional<bool> current;  // asked once, for the first child it could change
  for (const PublicEvent& e : events) {
    if (e.detail != "turn_ended") continue;
    auto it = state->codex_subagents->find(e.task_id);
    if (it == state->codex_subagents->end()) continue;
    NativeSubagentObservation& o = it->second.observation;
    const bool timing = o.clock.started.has_value() && !o.clock.elapsed_ms && !o.clock.invalid;
    // A task the turn left open is running only by a record that says so in every part; any
    // other record (an invalid clock, a lifecycle not started) no longer tells its state.
    if (o.status != "in_progress" || o.reported_lifecycle != "started" || !timing) {
      o.status = "unknown";
      continue;
    }
    if (!current) {
      current = false;
      if (state->route.identity) {
        errors::Result<std::string> digest = state->route.identity->Digest();
        current = digest && CodexObserverCurrentLocked(state, state->runtime_scope, *digest);
      }
    }
    // A child of a session that is still observed may run on past its parent's turn; one whose
    // session can no longer be observed will never report its end.
    if (!*current) o.status = "unknown";
  }
}

std::string Supervisor::CollectedText(const Route& route, std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = texts_.find(SessionKey(route.launch.provider, route.launch.profile_id, session_id));
  return it == texts_.end() ? std::string() : it->second;
}

bool SuccessfulStructuredEditsQualified(const Route& route,
                                        const std::vector<std::string>& memory_artifacts,
                                        const std::vector<std::string>& edit_artifacts) {
  if (route.launch.provider != "codex" || !MemoryOriginRouteQualified(route, memory_artifacts) ||
      !route.identity->Validate()) {
    return false;
  }
  return std::find(edit_artifacts.begin(), edit_artifacts.end(),
                   route.identity->adapter_artifact_digest) != edit_artifacts.end();
}

void Supervisor::ActivateEditSubscription(const ActiveTurn& turn, int64_t request_id,
                                          const sync::Context& ctx) {
  if (turn.edit_request_id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = edit_subscriptions_.find(turn.edit_request_id);
  if (it == edit_subscriptions_.end() || it->second.turn.get() != &turn) return;
  it->second.request_rpc_id = request_id;
  it->second.context = ctx;
}

void Supervisor::FinishEditSubscription(const ActiveTurn& turn) {
  if (turn.edit_request_id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = edit_subscriptions_.find(turn.edit_request_id);
  if (it != edit_subscriptions_.end() && it->second.turn.get() == &turn) {
    edit_subscriptions_.erase(it);
  }
}

bool Supervisor::TurnRunsOnHost(std::string_view host) {
  for (const auto& [key, t] : turns_) {
    if (t->conn != nullptr && t->conn->Host() == host) return true;
  }
  return false;
}

void Supervisor::ClearTerminals(ActiveTurn&) {
  // No terminal is ever granted (terminal requests are declined by the connection), so a turn
  // holds none and there is nothing to release.
}

Supervisor::Ensured Supervisor::EnsureSession(const sync::Context& ctx,
                                              const SubmitRequest& request, const Route& resolved) {
  const CodexComputerRoutePolicy* policy =
      request.codex_computer_route ? &*request.codex_computer_route : nullptr;
  const Config config = request.config.value_or(Config{});
  if (request.vantorel_link != vantorellink::Offer{}) {
    errors::Result<std::shared_ptr<SessionState>> linked =
        StartVantorelLink(ctx, request, resolved);
    if (!linked) return {nullptr, linked.error()};
    return {*linked, std::nullopt};
  }
  SessionOutcome outcome =
      request.provider_session_handle.empty()
          ? StartAttempt(ctx, resolved, request.framework, config, request.mcp_servers, policy)
          : ResumeWithComputerRefresh(ctx, resolved, request.framework, request.resume_framework,
                                      request.provider_session_handle, config, request.mcp_servers,
                                      false, policy);
  if (!outcome.error) {
    std::shared_ptr<SessionState> state = LiveSession(resolved, outcome.session.id);
    if (state == nullptr) return {nullptr, kErrSessionSetupUnavailable};
    return {state, std::nullopt};
  }
  const Err& err = *outcome.error;
  if (!outcome.session.id.empty() && errors::Is(err, kErrDevinAcceptanceHeld)) {
    auto held = std::make_shared<SessionState>();
    held->session = outcome.session;
    held->route = resolved;
    return {held, err};
  }
  if (!outcome.session.id.empty() && errors::Is(err, kErrClaudeModelUncertain)) {
    return {LiveSession(resolved, outcome.session.id), err};
  }
  return {nullptr, err};
}

SubmitOutcome Supervisor::Submit(const sync::Context& caller, SubmitRequest request) {
  // The turn's debug identity and its spans.
  const sync::Context ctx =
      timing_.DebugTurnContext(caller, HostForRoute(request.route), request.turn_key);
  Timing::SpanEnd submit_span = timing_.Span(ctx, "acp_submit");
  Timing::SpanEnd prepare_span = timing_.Span(ctx, "prompt_prepare");
  bool prepare_open = true;
  auto done = [&](TurnResult result, std::optional<Err> err) {
    if (prepare_open) prepare_span(err);
    submit_span(err);
    return SubmitOutcome{std::move(result), std::move(err)};
  };
  auto fail = [&](const Err& err) { return done(TurnResult{}, BeforeDispatch(err)); };

  // The inputs.
  if (Status s = ValidateNativeConnections(request.native_connections); !s) {
    return fail(s.error());
  }
  if (request.context) {
    if (Status s = ValidateSessionTitleRequest(request.context->session_title_request); !s) {
      return fail(s.error());
    }
    const std::vector<ComputerUseIntent>& intents = request.context->computer_use_intents;
    if (Status s = ValidateComputerUseIntents(intents); !s) return fail(s.error());
    const std::string* policy_provider =
        request.codex_computer_route ? &request.codex_computer_route->provider : nullptr;
    if (Status s = ValidateComputerUseRoute(intents, request.route, policy_provider); !s) {
      return fail(s.error());
    }
    // Outside the runtime's own Computer route the agent reaches the computer only through a
    // descriptor the daemon supplied.
    if (!intents.empty() && (policy_provider == nullptr || *policy_provider != "harness_native") &&
        std::none_of(request.mcp_servers.begin(), request.mcp_servers.end(),
                     ComputerCapableDescriptor)) {
      return fail(kErrComputerDescriptorRequired);
    }
    if (Status s = ValidateReadOnlyContext(request.context->read_only); !s) return fail(s.error());
    if (!request.context->read_only.empty() && request.framework.text.empty()) {
      return fail(kErrInvalidReadOnlyContext);
    }
    errors::Result<std::vector<ReadOnlyContext>> cloned =
        CloneReadOnlyContext(request.context->read_only);
    if (!cloned) return fail(cloned.error());
    request.context->read_only = std::move(*cloned);
  }
  if (Status s = ValidateAttachments(request.attachments); !s) return fail(s.error());

  // The scope's generation, read once.
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (auto g = runtime_generations_.find(request.runtime_scope);
        g != runtime_generations_.end()) {
      generation = g->second;
    }
    if (!request.runtime_scope.empty()) {
      auto u = claude_uncertain_scopes_.find(request.runtime_scope);
      if (u != claude_uncertain_scopes_.end() && u->second == generation) {
        return fail(Staged(kErrClaudeModelUncertain, "config_selection"));
      }
    }
  }
  // The prompt, the instructions, the key, the first cancel check.
  if (platform::text::IsBlank(request.prompt) && request.attachments.empty()) {
    return fail(kErrPromptRequired);
  }
  if (request.fallback_prompt.empty()) request.fallback_prompt = request.prompt;
  if (!request.framework.text.empty()) {
    if (Status s = ValidateOffer(request.framework); !s) return fail(s.error());
  }
  if (!ValidTurnKey(request.turn_key)) return fail(kErrInvalidTurnKey);
  if (request.cancel_check && request.cancel_check()) {
    TurnResult r;
    r.turn_key = request.turn_key;
    r.outcome = kOutcomeCanceled;
    return done(std::move(r), CanceledBeforeDispatch());
  }

  // The route.
  if (EmptyRoute(request.route) && !request.session_id.empty()) {
    std::lock_guard lock(mu_);
    int found = 0;
    for (const auto& [key, state] : sessions_) {
      if (state->session.id != request.session_id) continue;
      if (++found == 1) request.route = state->route;
    }
    if (found > 1) return fail(kErrAmbiguousSessionID);
  }
  Timing::SpanEnd resolve_span = timing_.Span(ctx, "route_resolution");
  errors::Result<Route> resolved = ResolveRoute(request.route);
  resolve_span(resolved ? std::nullopt : std::optional<Err>(resolved.error()));
  if (!resolved) return fail(resolved.error());
  errors::Result<Route> launched = QwenLaunchWithFramework(request.framework, *resolved);
  if (!launched) return fail(launched.error());
  const Route route = std::move(*launched);
  errors::Result<MCPPayload> payload = MCPServerPayloadForRoute(request.mcp_servers, route);
  if (!payload) return fail(payload.error());
  const std::string digest = payload->digest;
  if (Status s = ValidateVantorelLinkRequest(request, route); !s) return fail(s.error());

  // The registered session.
  std::shared_ptr<SessionState> state;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(kErrSupervisorClosed);
    const std::string& provider = route.launch.provider;
    const std::string& profile = route.launch.profile_id;
    const std::string handle_key = SessionKey(provider, profile, request.provider_session_handle);
    if (!request.provider_session_handle.empty() && retired_sessions_.contains(handle_key)) {
      return fail(Staged(kErrNativeSessionRetired, "runtime_session"));
    }
    // A session on which discovery is proving the catalog serves no turn.
    auto probing = [&](const std::string& key) {
      auto it = sessions_.find(key);
      return it != sessions_.end() && it->second->model_probe.load();
    };
    const std::string id_key = SessionKey(provider, profile, request.session_id);
    if ((!request.session_id.empty() && probing(id_key)) ||
        (!request.provider_session_handle.empty() && probing(handle_key))) {
      return fail(kErrLiveCatalogUnavailable);
    }
    if (!request.session_id.empty()) {
      if (auto it = sessions_.find(id_key); it != sessions_.end()) state = it->second;
    }
    if (state == nullptr && !request.provider_session_handle.empty()) {
      if (auto it = sessions_.find(handle_key); it != sessions_.end()) state = it->second;
    }
  }
  // A prepared session serves the turn that claims it, and no other.
  if (request.prepared_session) {
    if (Status s = ValidatePreparedSubmit(state, request); !s) return fail(s.error());
  }
  // A discovery session left for a later turn.
  if (state == nullptr && request.session_id.empty() && request.provider_session_handle.empty() &&
      ModelConfigRoute(route) && request.vantorel_link.schema_version == 0) {
    errors::Result<std::shared_ptr<SessionState>> claimed =
        TakeDiscoverySession(digest, route, request.framework);
    if (!claimed) return fail(claimed.error());
    state = *claimed;
  }
  // Holds and framework requests that no session can serve.
  if (state != nullptr && state->claude_explicit_model_uncertain.load()) {
    return fail(Staged(kErrClaudeModelUncertain, "config_selection"));
  }
  if (request.refresh_framework && state != nullptr && state->session.framework.applied) {
    request.reattest_framework = true;
  }
  if (request.reattest_framework &&
      (request.provider_session_handle.empty() || !ValidateOffer(request.framework) ||
       FrameworkTransport(route, grok_releases_, devin_artifacts_).empty())) {
    return fail(Staged(kErrReattestRequiresSession, "framework_request"));
  }
  if (request.refresh_framework &&
      (request.provider_session_handle.empty() || !ValidateOffer(request.framework) ||
       request.resume_framework.applied)) {
    return fail(Staged(kErrRefreshRequiresSession, "framework_request"));
  }
  // Set-up.
  if (state == nullptr || request.reattest_framework || request.refresh_framework) {
    if (!request.native_connections.empty()) return fail(kErrNativeConnectionsUnavailable);
    Timing::SpanEnd setup_span =
        timing_.Span(ctx, request.provider_session_handle.empty() ? "session_setup_new"
                                                                  : "session_setup_resume");
    Ensured ensured = EnsureSession(ctx, request, route);
    setup_span(ensured.error);
    if (ensured.error) {
      const Err& err = *ensured.error;
      TurnResult r;
      if (ensured.state != nullptr && errors::Is(err, kErrDevinAcceptanceHeld)) {
        r.turn_key = request.turn_key;
        r.session_id = ensured.state->session.id;
        return done(std::move(r), BeforeDispatch(err));
      }
      if (ensured.state != nullptr && errors::Is(err, kErrClaudeModelUncertain)) {
        std::vector<Err> parts{err};
        if (Status b = BindRuntimeScope(*ensured.state, request.runtime_scope, generation); !b) {
          parts.push_back(b.error());
        }
        HoldClaudeExplicitModel(*ensured.state);
        r.turn_key = request.turn_key;
        WithReceipts(r, *ensured.state);
        return done(std::move(r), BeforeDispatch(Joined(std::move(parts))));
      }
      if (request.codex_computer_route && !errors::Is(err, kErrComputerRouteAcceptanceUncertain)) {
        return fail(Joined({kErrComputerRouteUnavailable, err}));
      }
      return fail(err);
    }
    state = ensured.state;
  } else {
    timing_.Span(ctx, "session_reuse")(std::nullopt);
  }
  // The Computer descriptors and route the turn asks for must be the ones the session proved;
  // an idle retained session that lacks them is given them first.
  const CodexComputerRoutePolicy* route_policy =
      request.codex_computer_route ? &*request.codex_computer_route : nullptr;
  if (!RequireComputerSuppliedReceipt(*state, request.mcp_servers, route) ||
      !RequireCodexComputerRouteReceipt(*state, route_policy)) {
    Timing::SpanEnd refresh_span = timing_.Span(ctx, "computer_refresh");
    errors::Result<std::shared_ptr<SessionState>> refreshed =
        RefreshComputerSuppliedReceipt(ctx, state, digest, request, route);
    refresh_span(refreshed ? std::nullopt : std::optional<Err>(refreshed.error()));
    if (!refreshed) {
      Err refused = refreshed.error();
      if (route_policy != nullptr) {
        refused =
            Joined({state->computer_supplied_uncertain.load() ? kErrComputerRouteAcceptanceUncertain
                                                              : kErrComputerRouteUnavailable,
                    refused});
      }
      return fail(Staged(refused, "retained_session_mcp"));
    }
    state = *refreshed;
  }
  // What the session must carry.
  if (Status s = RequireVantorelLinkReceipt(*state, digest, request, route); !s) {
    return fail(s.error());
  }
  if (Status b = BindRuntimeScope(*state, request.runtime_scope, generation); !b) {
    return fail(Staged(b.error(), "runtime_scope"));
  }
  if (state->claude_explicit_model_uncertain.load()) {
    return fail(Staged(kErrClaudeModelUncertain, "config_selection"));
  }
  if (state->session.mcp_digest != digest) {
    return fail(Staged(kErrSessionMCPChanged, "retained_session_mcp"));
  }
  if (Status s = RequireComputerSuppliedReceipt(*state, request.mcp_servers, route); !s) {
    return fail(Staged(s.error(), "retained_session_mcp"));
  }
  if (Status s = RequireCodexComputerRouteReceipt(*state, route_policy); !s) {
    return fail(Staged(s.error(), "retained_session_mcp"));
  }
  const std::string transport = FrameworkTransport(state->route, grok_releases_, devin_artifacts_);
  if (transport == "devin-native-additional-directories-rules-ack-v1") {
    errors::Result<DevinRulePlacement> rules =
        DevinRulesForLifecycle(*state->conn, request.framework, state->route, true);
    if (!rules) return fail(Staged(rules.error(), "framework_receipt"));
  }
  if (request.reattest_framework &&
      !ReceiptMatches(state->session.framework, request.framework, transport)) {
    return fail(Staged(kErrReattestNotAcknowledged, "framework_reattest_ack"));
  }
  if (!request.framework.text.empty() &&
      !ReceiptMatches(state->session.framework, request.framework, transport)) {
    return fail(Staged(kErrFrameworkReceiptMissing, "framework_receipt"));
  }
  // The deadline and the configuration.
  if (request.timeout.count() < 0) return fail(kErrNegativeTimeout);
  auto with_session = [&](const Err& err) {
    TurnResult r;
    r.turn_key = request.turn_key;
    WithReceipts(r, *state);
    return done(std::move(r), BeforeDispatch(err));
  };
  if (!request.config_selections.empty() && request.config && !request.config->empty()) {
    return fail(kErrOneSelectionForm);
  }
  if (!request.config_selections.empty()) {
    Timing::SpanEnd span = timing_.Span(ctx, "config_selections");
    Status applied =
        ApplyConfigSelections(ctx, *state, request.config_selections,
                              request.catalog_route ? &*request.catalog_route : nullptr);
    span(applied ? std::nullopt : std::optional<Err>(applied.error()));
    if (!applied) {
      if (state->claude_explicit_model_uncertain.load()) return with_session(applied.error());
      return fail(applied.error());
    }
  }
  if (request.config) {
    if (Status applied = ApplyConfig(ctx, *state, *request.config); !applied) {
      if (errors::Is(applied.error(), kErrClaudeModelUncertain)) {
        return with_session(applied.error());
      }
      return fail(applied.error());
    }
  }
  // The runtime's own MCP servers, on the Codex routes that start them.
  if (Status ready = RequireCodexSessionMCPReady(ctx, *state->conn, state->session.id, route,
                                                 request, timing_);
      !ready) {
    if (const ErrorDetail* d = errors::As<ErrorDetail>(ready.error());
        d != nullptr && d->kind == kKindCanceled) {
      TurnResult r;
      r.turn_key = request.turn_key;
      WithReceipts(r, *state);
      r.outcome = kOutcomeCanceled;
      return done(std::move(r), ready.error());
    }
    return fail(ready.error());
  }
  // Native connections, images and attachments, then the last cancel check.
  {
    Timing::SpanEnd span = timing_.Span(ctx, "native_connections");
    Status selected = ValidateNativeConnectionSelections(ctx, *state, request.native_connections);
    span(selected ? std::nullopt : std::optional<Err>(selected.error()));
    if (!selected) return fail(selected.error());
  }
  // A runtime without image input reads the turn's images from files; they go when this task,
  // which runs the exchange, ends, whatever the outcome, so that no failed or unknown turn
  // keeps images charged against the staging bound.
  std::shared_ptr<StagedImagePaths> staged_images;
  const OnExit release_images([&] { image_paths_.Release(staged_images); });
  if (!state->conn->Cap().supports_image) {
    const std::shared_ptr<Connection> conn = state->conn;
    errors::Result<StagedAttachments> staged = image_paths_.Stage(
        conn.get(), [&conn] { return conn->Usable(); }, request.attachments);
    if (!staged) return fail(staged.error());
    request.attachments = std::move(staged->attachments);
    staged_images = std::move(staged->set);
  }
  PromptRequest prompt_request{request.prompt,    request.attachments,   request.context,
                               request.framework, request.vantorel_link, route};
  const PromptSession prompt_session{state->session.id, state->session.framework,
                                     state->conn->Cap().supports_image, state->route};
  if (Status s =
          ValidatePromptAttachments(prompt_session, static_cast<size_t>(options_.max_frame_bytes),
                                    prompt_request, grok_releases_);
      !s) {
    return fail(s.error());
  }
  // The user's Computer Use route must still be the one the policy was built from.
  if (request.codex_computer_route && request.codex_computer_route->validate_current) {
    Timing::SpanEnd span = timing_.Span(ctx, "computer_route_current");
    Status current = request.codex_computer_route->validate_current(ctx);
    span(current ? std::nullopt : std::optional<Err>(current.error()));
    if (!current) return fail(current.error());
  }
  if (request.cancel_check && request.cancel_check()) {
    TurnResult r;
    r.turn_key = request.turn_key;
    WithReceipts(r, *state);
    r.outcome = kOutcomeCanceled;
    return done(std::move(r), CanceledBeforeDispatch());
  }

  // The active turn, registered atomically with the liveness and duplicate checks.
  auto turn = std::make_shared<ActiveTurn>();
  turn->key = request.turn_key;
  turn->session_id = state->session.id;
  turn->conn = state->conn;
  turn->session_key = KeyOf(*state);
  turn->supports_cancel = state->route.launch.supports_cancel;
  turn->on_prompt_dispatch = request.on_prompt_dispatch;
  turn->cancel_check = request.cancel_check;
  turn->runtime_scope = request.runtime_scope;
  turn->generation = generation;
  turn->on_event = std::move(request.on_event);
  turn->native_connections = request.native_connections;
  // A structured-edit origin, only for a reviewed route whose runtime confirmed origins.
  std::string route_digest;
  if (request.on_edit_update && state->conn->Cap().supports_memory_origin &&
      SuccessfulStructuredEditsQualified(state->route, memory_origin_artifacts_,
                                         structured_edit_artifacts_)) {
    if (!SuccessfulStructuredEditsQualified(route, memory_origin_artifacts_,
                                            structured_edit_artifacts_)) {
      return fail(Staged(kErrEditRouteUnqualified, "runtime_session"));
    }
    errors::Result<std::string> asked = route.identity->Digest();
    errors::Result<std::string> held = state->route.identity->Digest();
    if (!asked || !held || *asked != *held || RouteKey(route) != RouteKey(state->route)) {
      return fail(Staged(kErrEditRouteChanged, "runtime_session"));
    }
    route_digest = *held;
    errors::Result<std::string> nonce = platform::crypto::RandomBytes(32);
    if (!nonce) return fail(nonce.error());
    turn->edit_request_id = platform::crypto::HexEncode(*nonce);
  }
  // The exchange runs on this task under a context that the turn's deadline, the caller and an
  // expired cancel grace end.
  auto [exchange_ctx, cancel_exchange] = sync::WithCancel(ctx);
  turn->end_exchange = cancel_exchange;
  turn->grace = options_.cancel_grace;
  {
    std::lock_guard lock(mu_);
    auto registered = sessions_.find(turn->session_key);
    // A session whose Computer descriptors are being refreshed serves no turn meanwhile.
    if (closed_ || !state->conn->Usable() || registered == sessions_.end() ||
        registered->second != state || computer_refreshes_.contains(turn->session_key)) {
      return fail(Staged(kErrConnectionUnavailable, "runtime_session"));
    }
    if (turns_.contains(turn->key)) {
      return done(TurnResult{}, kErrDuplicateTurnKey);
    }
    // The memory origin of a reviewed Codex route whose runtime confirmed it; a turn with
    // structured edits always takes one, its request id being the edit request id.
    if ((request.on_native_turn_started || !turn->edit_request_id.empty()) &&
        state->conn->Cap().supports_memory_origin &&
        MemoryOriginRouteQualified(state->route, memory_origin_artifacts_)) {
      if (!turn->edit_request_id.empty()) {
        turn->memory_request_id = turn->edit_request_id;
      } else {
        errors::Result<std::string> nonce = platform::crypto::RandomBytes(32);
        if (!nonce) return fail(nonce.error());
        turn->memory_request_id = platform::crypto::HexEncode(*nonce);
      }
      turn->on_native_turn_started = request.on_native_turn_started
                                         ? request.on_native_turn_started
                                         : [](const std::string&, const std::string&) {};
      turn->on_native_origin_conflict = request.on_native_origin_conflict;
    }
    // Registration, with the turn's edit subscription.
    turns_.emplace(turn->key, turn);
    if (!turn->edit_request_id.empty()) {
      EditSubscription sub;
      sub.turn = turn;
      sub.state = state;
      sub.conn = state->conn;
      sub.route_digest = route_digest;
      sub.runtime_scope = request.runtime_scope;
      sub.generation = generation;
      sub.callback = request.on_edit_update;
      edit_subscriptions_[turn->edit_request_id] = std::move(sub);
    }
  }

  // The prompt exchange.
  const SteadyTime started = std::chrono::steady_clock::now();
  auto [turn_ctx, cancel_turn] = request.timeout.count() > 0
                                     ? sync::WithTimeout(exchange_ctx, request.timeout)
                                     : sync::WithCancel(exchange_ctx);
  if (timing_.On()) {
    turn->timing = &timing_;
    turn->timing_ctx = ctx;
  }
  if (options_.debug != nullptr) {
    std::lock_guard lock(mu_);
    turn->debug_wait.emplace();
    turn->debug_wait->ctx = ctx;
  }
  const canonical::Array blocks = PromptBlocks(state->session.framework, prompt_request, transport);
  if (options_.debug != nullptr) {
    // Sizes only: the prompt's text never reaches the log.
    if (errors::Result<std::string> encoded = canonical::Encode(canonical::Value(blocks));
        encoded) {
      timing_.StageCounts(ctx, "prompt_payload", started,
                          {{"prompt_bytes", static_cast<int64_t>(encoded->size())}}, std::nullopt);
    }
  }
  prepare_span(std::nullopt);
  prepare_open = false;
  turn->prompt_started = started;
  // A prompt has no deadline of its own unless the request gives one; without, it ends once its
  // agent has been quiet for the route's request time-out (a stalled model, a hung runtime).
  std::thread quiet_watch;
  if (request.timeout.count() == 0) {
    turn->quiet_bound = state->route.launch.RequestTimeout();
    turn->Heard();
    quiet_watch = std::thread([this, turn] { WatchQuiet(*turn); });
  }
  PromptReply reply = Prompt(turn_ctx, turn, state, blocks);
  turn->EndExchange();
  if (quiet_watch.joinable()) quiet_watch.join();
  const bool quiet = turn->quiet_expired.load();

  // How the wait ended.
  auto waited = [&]() -> TurnResult {
    TurnResult r;
    r.turn_key = turn->key;
    WithReceipts(r, *state);
    r.outcome = kOutcomeUnknown;
    r.duration = std::chrono::steady_clock::now() - started;
    return r;
  };
  std::optional<Err> timed_out;
  const bool grace_expired = turn->grace_expired.load();
  if (!grace_expired && reply.error && turn_ctx.Done()) {
    timed_out = MakeError(kKindTimeout, "session/prompt", turn_ctx.Err().error(), "");
    // A deadline before any cancel asks the agent to stop; within a grace it was asked already.
    if (!turn->cancel_was_requested.load())
      static_cast<void>(Cancel(sync::Background(), turn->key));
  }
  // The clean-up: the exchange is ended, the turn forgotten, its sink closed.
  cancel_turn();
  cancel_exchange();
  turn->canceled.store(true);
  ClearTerminals(*turn);
  ClearInteractions(*turn);
  FinishEditSubscription(*turn);
  {
    std::lock_guard lock(mu_);
    DebugWaitCompleteLocked(*turn);
    if (auto it = turns_.find(turn->key); it != turns_.end() && it->second == turn) {
      turns_.erase(it);
    }
  }
  turn->CloseSink();
  if (quiet) {
    // The quiet deadline ended the prompt. An agent that answered it after the deadline's cancel
    // (with a result or an error) is done with it; one that did not answer may still run it.
    if (!timed_out && !grace_expired && (!reply.error || errors::As<ProviderError>(*reply.error))) {
      TurnResult result = std::move(reply.result);
      result.turn_key = turn->key;
      result.outcome = kOutcomeUnknown;
      result.duration = std::chrono::steady_clock::now() - started;
      return done(
          std::move(result),
          MakeError(kKindTimeout, "session/prompt",
                    Err::WithDetail(kErrPromptQuiet.Message(),
                                    std::make_shared<QuietPromptAnswered>(), kErrPromptQuiet),
                    ""));
    }
    if (timed_out || grace_expired) {
      return done(waited(), MakeError(kKindTimeout, "session/prompt", kErrPromptQuiet, ""));
    }
  }
  if (timed_out) return done(waited(), *timed_out);
  if (grace_expired) {
    return done(waited(), MakeError(kKindCanceled, "session/prompt", kErrCancelGraceExpired, ""));
  }
  TurnResult result = std::move(reply.result);
  result.turn_key = turn->key;
  result.duration = std::chrono::steady_clock::now() - started;
  if (turn->cancel_sent.load()) result.outcome = kOutcomeCanceled;
  return done(std::move(result), std::move(reply.error));
}

}  // namespace darovidiz::acp
