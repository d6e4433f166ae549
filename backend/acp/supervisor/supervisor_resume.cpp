// Resume and load of a retained provider session: the session is reattached on its route's
// connection with session/resume, or with session/load where the runtime takes its instructions
// back or replays the session, with what the runtime needs supplied again; the receipts it owes
// are checked against the one the session accepted before, and a fresh state is registered.
#include "acp/artifacts/adapters.h"
#include "acp/config/gemini_models.h"
#include "acp/config/model_context.h"
#include "acp/connection/failure_stage.h"
#include "acp/route/codex_direct_binding.h"
#include "acp/route/computer_route.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/on_exit.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

// Keeps the stage beside the text instead of inside it: the tests read the cause back with Message
// and the stage with FailureStageOf.
Err Staged(std::string_view cause, std::string_view stage) {
  return *WithFailureStage(Err(std::string(cause)), stage);
}

}  // namespace

// The ordinary reattachment: refresh is off, so no refresh metadata is sent and no rebuild
// acknowledgement is demanded from the reply.
errors::Result<Session> Supervisor::Resume(const sync::Context& ctx, const Route& route,
                                           const FrameworkInstructionOffer& offer,
                                           const FrameworkInstructionReceipt& retained,
                                           const std::string& handle, const Config& config,
                                           const std::vector<MCPServerStdio>& servers,
                                           const CodexComputerRoutePolicy* policy) {
  return Settled(ResumeWithComputerRefresh(ctx, route, offer, retained, handle, config, servers,
                                           /*refresh=*/false, policy));
}

// Works in an order that later steps depend on: refusals that need no connection, then the
// reattachment mark, the checks on what the session accepted before, the request, the receipts in
// its reply, and last the registration under mu_. Until that registration the new state is visible
// to nobody, so a failure on the way leaves sessions_ as it was.
Supervisor::SessionOutcome Supervisor::ResumeWithComputerRefresh(
    const sync::Context& ctx, const Route& route, const FrameworkInstructionOffer& offer,
    const FrameworkInstructionReceipt& retained, const std::string& handle, const Config& config,
    const std::vector<MCPServerStdio>& servers, bool refresh,
    const CodexComputerRoutePolicy* policy, const std::shared_ptr<SessionState>& reserved) {
  // Link-mode sessions are never reattached.
  if (route.identity) {
    const canonical::Value* link =
        route.identity->immutable_session_config.Find("vantorel_link_transport");
    // A key that is present but null counts as absent, so such a route may still be reattached.
    if (link != nullptr && !link->IsNull()) return {{}, kErrLinkColdResume};
  }
  if (handle.empty()) return {{}, kErrSessionHandleRequired};
  errors::Result<Route> resolved = ResolveRoute(route);
  if (!resolved) return {{}, resolved.error()};
  if (DevinRuleAcceptanceHeld(*resolved)) return {{}, kErrDevinAcceptanceHeld};
  // From here on r, the adjusted route, is the one to use; it refers into adjusted, which must
  // therefore live to the end of the call.
  errors::Result<Route> adjusted = QwenLaunchWithFramework(offer, *resolved);
  if (!adjusted) return {{}, adjusted.error()};
  const Route& r = *adjusted;
  errors::Result<std::shared_ptr<Connection>> got = ConnectionFor(ctx, r);
  if (!got) return {{}, got.error()};
  const std::shared_ptr<Connection> conn = *got;
  const acp::Capability& cap = conn->Cap();

  bool devin_pending = false;
  // Captures devin_pending by reference, so the flag is read when a failure happens. While it is
  // set, the request may have reached the runtime without its rules being confirmed: the failure
  // then goes through HoldDevinRuleAcceptance, and the outcome names the session by handle,
  // provider and profile. At other times the session comes back empty.
  auto fail = [&](Err err) -> SessionOutcome {
    if (!devin_pending) return {{}, std::move(err)};
    SessionOutcome out{{}, HoldDevinRuleAcceptance(r, err)};
    out.session.id = handle;
    out.session.provider = r.provider;
    out.session.profile_id = r.launch.profile_id;
    return out;
  };

  const std::string route_transport = FrameworkTransport(r, grok_releases_, devin_artifacts_);
  std::optional<DevinRulePlacement> devin;
  // Either side is enough to enter: a session that was retained under this transport is held to
  // the strict check even when the route now names another one.
  if (route_transport == kDevinRulesTransport || retained.transport == kDevinRulesTransport) {
    if (DevinRuleAcceptanceHeld(r)) return fail(kErrDevinAcceptanceHeld);
    if (!ReceiptMatches(retained, offer, kDevinRulesTransport) || !cap.supports_load) {
      return fail(Staged(
          "acp: Devin native rules require the exact retained offer and advertised load support",
          "framework_receipt"));
    }
    errors::Result<DevinRulePlacement> rules = DevinRulesForLifecycle(*conn, offer, r, true);
    if (!rules) return fail(rules.error());
    devin = std::move(*rules);
  }

  // One reattachment per handle and connection at a time: the mark stays until this call ends.
  const std::string key = SessionKey(conn->Spec().provider, conn->Spec().profile_id, handle);
  // The connection is part of the mark, so equal handles on two connections do not block each
  // other.
  const std::pair<const Connection*, std::string> mark{conn.get(), handle};
  // A computer refresh of this very state already holds the session's reservation and mark.
  bool own_mark = true;
  {
    // The lookup and the insert share one critical section; apart, two calls for the same handle
    // could both find it free.
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end() && it->second->model_probe.load()) {
      return fail(kErrLiveCatalogUnavailable);
    }
    auto registered = sessions_.find(key);
    // The exemption needs the refresh reservation, the existing mark and the very state that is
    // registered. If one of them is missing, the call falls through to the insert, where a mark
    // already present refuses it as pending.
    if (reserved != nullptr && computer_refreshes_.contains(key) && loading_.contains(mark) &&
        registered != sessions_.end() && registered->second == reserved) {
      // The mark belongs to the caller that placed it, so the cleanup below must not erase it.
      own_mark = false;
    } else if (!loading_.insert(mark).second) {
      return fail(kErrSessionLoadPending);
    }
  }
  // No return lies between this call and the cleanup that undoes it; keep it so, or the handle
  // stays in loading.
  conn->BeginLoading(handle);
  bool window = false, bound = false;
  std::function<void()> cancel = [] {};
  // Runs on every exit from here on. It reads window, bound and cancel by reference, so it undoes
  // just what was reached: before the timeout exists cancel does nothing, and once the state is
  // bound the window is already closed. A return from inside a locked block releases that lock
  // first, so taking mu_ here does not deadlock.
  OnExit cleanup([&] {
    {
      std::lock_guard lock(mu_);
      if (window && !bound) conn->EndPrebindWindow();
      if (own_mark) loading_.erase(mark);
    }
    cancel();
    conn->EndLoading(handle);
  });

  bool standard = false;
  if (route_transport == kStandardAppendTransport ||
      retained.transport == kStandardAppendTransport) {
    // Route, retained receipt and capabilities must all agree. An agent that offers the system
    // prompt but reports loadSession false is refused here, before a request is sent.
    standard = route_transport == kStandardAppendTransport &&
               ReceiptMatches(retained, offer, kStandardAppendTransport) &&
               cap.supports_system_prompt_append && cap.supports_mcp_stdio && cap.supports_load;
    if (!standard) {
      return fail(
          Staged("acp: standard system prompt exact retained offer or load capability unavailable",
                 "framework_receipt"));
    }
  }
  if (!servers.empty() && !cap.supports_mcp_stdio) return fail(kErrMCPStdioUnavailable);
  errors::Result<SessionFrameworkMeta> framework =
      SessionRequestMeta(offer, servers, policy, *conn, r, grok_releases_, devin_artifacts_);
  if (!framework) return fail(framework.error());
  const std::string& transport = framework->transport;
  std::optional<canonical::Object>& meta = framework->meta;
  if (refresh) {
    if (!cap.computer_refresh || r.provider != "codex") {
      return fail(Err("acp: native Computer refresh is not qualified"));
    }
    // Starts from the metadata already built, so the refresh key is added beside the framework's
    // entries rather than in their place.
    canonical::Object with_refresh = meta.value_or(canonical::Object{});
    with_refresh.Set("vantorelMcpRefresh", ComputerRefreshCapability());
    meta = std::move(with_refresh);
  }
  // A receipt that was never applied passes this point; the transport's own checks below decide
  // about it.
  if (retained.applied && !ReceiptMatches(retained, offer, transport)) {
    return fail(kErrPriorReceiptIncompatible);
  }
  const GrokRelease* grok_rules = GrokRulesRelease(transport, grok_releases_);
  if (grok_rules != nullptr) {
    // The session already holds its rules: they are not sent again.
    if (!GrokNegotiatedVersionMatches(r, cap) || !ReceiptMatches(retained, offer, transport)) {
      return fail(
          Err("acp: Grok native rules require the original session instruction receipt; create an "
              "explicit provider handoff for a legacy session"));
    }
    // Dropping the metadata also skips the parsing of a receipt from the reply, which is why the
    // retained receipt is taken up further down.
    meta.reset();
  }

  // A Grok release that takes its rules back by load is told by the route's own transport: a
  // reattachment without an offer has no session transport, yet the session holds its rules.
  const GrokRelease* route_rules =
      GrokRulesRelease(r.launch.framework_prompt_transport, grok_releases_);
  // Resume is the default and load the exception. In the tests Grok 1.0.30 goes by load and 1.0.25
  // by resume, while Gemini goes by load only if the agent advertises it.
  std::string method = "session/resume";
  if (standard || devin || (r.provider == "gemini" && cap.supports_load) ||
      (route_rules != nullptr && route_rules->session_load && r.provider == "grok" &&
       GrokNegotiatedVersionMatches(r, cap))) {
    method = "session/load";
  }
  canonical::Object params{{"sessionId", handle}, {"cwd", r.launch.dir}};
  if (devin) params.Set("additionalDirectories", canonical::Array{devin->directory});
  // An empty list to begin with; the wire form of real servers is set under the same key below.
  if (devin || standard) params.Set("mcpServers", canonical::Array{});
  if (standard) {
    errors::Result<canonical::Object> prompt = StandardSystemPromptPayload(offer, cap);
    if (!prompt) return fail(prompt.error());
    params.Set("systemPrompt", std::move(*prompt));
  }
  errors::Result<MCPPayload> payload = MCPServerPayloadForRoute(servers, r);
  if (!payload) return fail(payload.error());
  if (std::optional<canonical::Array> wire = payload->Wire()) {
    params.Set("mcpServers", *wire);
  } else if (r.provider == "grok" && method == "session/load") {
    // With no servers to send, a Grok load still carries the key with an empty list, whereas a
    // Gemini load leaves it out.
    params.Set("mcpServers", canonical::Array{});
  }
  if (meta) params.Set("_meta", *meta);

  // One deadline covers both the request and the Devin acceptance after it. Configure at the end
  // runs on the caller's ctx instead.
  auto timed = sync::WithTimeout(ctx, r.launch.RequestTimeout());
  cancel = timed.cancel;
  // Opened before the request, because the session's state is registered only after the reply has
  // been checked.
  conn->BeginPrebindWindow();
  window = true;
  // Set just before the call, so a timeout, an error reply or an unreadable result all count as an
  // unconfirmed acceptance.
  devin_pending = devin.has_value();
  errors::Result<Connection::ObservedReply> reply =
      conn->CallObserved(timed.ctx, method, canonical::Value(params));
  if (!reply) return fail(reply.error());
  const std::string& raw = reply->raw;
  if (refresh && !ComputerRefreshReceipt(raw, handle)) {
    return fail(Err("acp: native Computer rebuild acknowledgement unavailable"));
  }
  errors::Result<std::vector<ConfigOption>> rows = ParseConfigOptions(raw);
  if (!rows) {
    return fail(MakeError(kKindProtocol, "session/resume", rows.error(), "session_resume_ack"));
  }
  errors::Result<GeminiSession> catalog = GeminiSessionModels(raw, *rows, r.provider);
  if (!catalog) {
    return fail(MakeError(kKindProtocol, "session/resume", catalog.error(), "session_resume_ack"));
  }
  *rows = std::move(catalog->rows);
  std::vector<Model> models = RouteModelContexts(r.provider, std::move(catalog->models));
  conn->SetConfig(*rows);

  // Starts empty and is filled by the path taken: from the Devin acceptance, from the retained
  // receipt for the standard transport, or from the reply when metadata was sent. With an offer
  // text, whatever results must match the offer before the session can be registered.
  FrameworkInstructionReceipt receipt;
  if (devin) {
    errors::Result<FrameworkInstructionReceipt> accepted =
        AcceptDevinFrameworkRules(timed.ctx, *conn, handle, r, offer, *devin);
    if (!accepted) return fail(accepted.error());
    receipt = *accepted;
    devin_pending = false;
  }
  if (standard) receipt = retained;
  if (meta && !offer.text.empty()) {
    // A reply that does not decode to an object is no error here; the receipt stays empty and the
    // match below decides.
    if (errors::Result<canonical::Value> v = canonical::DecodeLenient(raw); v && v->IsObject()) {
      receipt = ParseFrameworkReceipt(*v, offer, transport);
    }
  }
  if (!offer.text.empty() && !ReceiptMatches(receipt, offer, transport)) {
    // Grok's retained receipt was matched before the request; Qwen's is matched here. Other
    // transports get no such substitute and are refused next.
    if (grok_rules != nullptr ||
        (transport == kQwenAppendTransport && ReceiptMatches(retained, offer, transport))) {
      receipt = retained;
    }
  }
  if (!offer.text.empty() && !ReceiptMatches(receipt, offer, transport)) {
    return fail(Staged("acp: resumed native framework instruction receipt is unavailable",
                       "framework_receipt"));
  }
  if (DirectBindingReceiptOwed(r, servers) && !DirectBindingReceipt(raw)) {
    return fail(Staged("acp: resumed native direct binding config receipt is unavailable",
                       "direct_binding_ack"));
  }
  errors::Result<std::string> supplied = ComputerSuppliedDigest(servers, r);
  if (!supplied) return fail(supplied.error());
  // An empty digest means that no computer server was supplied, so the method does not matter.
  if (!supplied->empty() && r.provider == "grok" && method != "session/load") {
    return fail(Err("acp: Grok resume cannot acknowledge supplied computer MCP descriptors"));
  }
  errors::Result<std::optional<CodexComputerRouteReceipt>> route_receipt =
      ParseCodexComputerRouteReceipt(raw, handle, policy);
  if (!route_receipt) return fail(route_receipt.error());

  std::shared_ptr<SessionState> state =
      NewSessionState(conn, r,
                      {handle, *rows, std::move(models), receipt, payload->digest, *supplied,
                       *route_receipt, reply->controls_revision},
                      /*resumed=*/true);
  // The explicit Claude candidates the adapter reports again, held to the pinned registry and
  // narrowed to what the session's own models do not offer.
  if (r.provider == "claude") {
    // Works on a copy, since cap refers to the capability held by the connection.
    acp::Capability session_cap = cap;
    session_cap.models = state->session.models;
    state->session.claude_model_candidates =
        ParseClaudeModelCandidates(raw, conn->Spec(), session_cap);
  }
  if (devin) state->supplied_mcp_servers = servers;
  state->question_servers = OwnQuestionServers(servers);
  {
    std::lock_guard lock(mu_);
    // Tested in the same critical section as the registration, because a close may begin while the
    // reply is awaited. The Devin acceptance is settled by now, so fail only builds a result under
    // the lock.
    if (closed_ || !conn->Usable()) return fail(kErrConnectionUnavailable);
    // A refreshed session goes on in the runtime scope and generation of the state it replaces,
    // which must still be the registered, unretired one.
    if (computer_refreshes_.contains(key)) {
      auto old = sessions_.find(key);
      const bool same = old != sessions_.end() && !old->second->runtime_scope.empty() &&
                        !retired_sessions_.contains(key) && [&] {
                          auto g = runtime_generations_.find(old->second->runtime_scope);
                          // A scope without an entry counts as generation 0: a state of generation
                          // 0 then passes, but once the entry reads 1 it is refused.
                          return (g == runtime_generations_.end() ? 0 : g->second) ==
                                 old->second->runtime_generation;
                        }();
      if (!same) return fail(Err("acp: retained Computer runtime retired during acceptance"));
      // Both values must be copied before sessions_[key] is assigned, since old points at that
      // same entry and would then give the new state.
      state->runtime_scope = old->second->runtime_scope;
      state->runtime_generation = old->second->runtime_generation;
    }
    sessions_[key] = state;
    BindPreboundSessionLocked(*conn, *state, handle);
    conn->EndPrebindWindow();
    // Tells the cleanup that the window has been ended here, under the lock.
    bound = true;
  }
  // Runs without mu_, and before the cleanup: the reattachment mark stays in place until
  // configuration has returned.
  return Configure(ctx, state, config);
}

}  // namespace darovidiz::acp
