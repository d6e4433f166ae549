// Session start, resume and load on the supervisor's connections, and the configuration applied
// to a session right after it exists.
#include <algorithm>
#include <set>

#include "acp/connection/failure_stage.h"
#include "acp/connection/patterns.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

canonical::Value ScalarValue(const ConfigScalar& v) {
  if (const bool* b = std::get_if<bool>(&v)) return canonical::Value(*b);
  return canonical::Value(std::get<std::string>(v));
}

bool CurrentEquals(const ConfigOption& row, const ConfigScalar& want) {
  return row.current == want;
}

// The session id and rows of a session/new reply.
struct SessionResult {
  std::string session_id;
  std::vector<ConfigOption> rows;
};

errors::Result<SessionResult> ParseSessionResult(std::string_view raw) {
  errors::Result<canonical::Value> v = canonical::DecodeLenient(raw);
  if (!v || !v->IsObject()) return errors::Fail("acp: malformed session result");
  SessionResult out;
  if (const canonical::Value* id = v->AsObject().Find("sessionId")) {
    if (!id->IsString()) return errors::Fail("acp: malformed session result");
    out.session_id = id->AsString();
  }
  std::vector<ConfigOption> rows = DZ_TRY(ParseConfigOptions(raw));
  out.rows = std::move(rows);
  return out;
}

// The framework meta of a request for the offer. No instruction transport is reviewed for any
// route of this build, so instructions of any valid offer are refused rather than dropped.
errors::Status FrameworkMeta(const FrameworkInstructionOffer& offer) {
  if (offer.text.empty()) return {};
  if (errors::Status s = ValidateOffer(offer); !s) return s;
  return errors::Fail(kErrFrameworkUnsupported);
}

}  // namespace

std::string SessionKey(std::string_view provider, std::string_view profile_id,
                       std::string_view session_id) {
  std::string key(provider);
  key += '\0';
  key += profile_id;
  key += '\0';
  key += session_id;
  return key;
}

errors::Status AssertConfigAck(const std::vector<ConfigOption>& rows, const Config& config) {
  std::set<std::string_view> ids;
  for (const ConfigOption& r : rows) {
    if (!ids.insert(r.id).second)
      return errors::Fail("acp: configuration acknowledgement repeats " + r.id);
  }
  for (const auto& [id, want] : config) {
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](const ConfigOption& r) { return r.id == id; });
    if (row == rows.end()) {
      return errors::Fail("acp: configuration acknowledgement omits " + id);
    }
    if (!CurrentEquals(*row, want)) {
      return errors::Fail("acp: configuration acknowledgement did not apply " + id);
    }
  }
  return {};
}

const ConfigOption* ModelRow(const std::vector<ConfigOption>& rows) {
  for (const ConfigOption& r : rows) {
    if (r.id == "model" || r.id == "model_id" || r.id == "modelId") return &r;
  }
  const ConfigOption* found = nullptr;
  for (const ConfigOption& r : rows) {
    if (r.category != "model" || r.id == "provider") continue;
    if (found != nullptr) return nullptr;
    found = &r;
  }
  return found;
}

errors::Result<Session> Supervisor::Start(const sync::Context& ctx, const Route& route,
                                          const FrameworkInstructionOffer& offer,
                                          const Config& config,
                                          const std::vector<MCPServerStdio>& servers) {
  Route resolved = DZ_TRY(ResolveRoute(route));
  // A discovery session kept for this route is the session of its first start.
  std::shared_ptr<SessionState> retained = DZ_TRY(TakeDiscoverySession(resolved));
  if (retained != nullptr) return Configure(ctx, retained, config);
  std::shared_ptr<Connection> conn = DZ_TRY(ConnectionFor(ctx, resolved));
  return StartOnConnection(ctx, conn, resolved, offer, config, servers);
}

errors::Result<Session> Supervisor::StartOnConnection(
    const sync::Context& ctx, const std::shared_ptr<Connection>& conn, const Route& route,
    const FrameworkInstructionOffer& offer, const Config& config,
    const std::vector<MCPServerStdio>& servers, bool model_probe) {
  const acp::Capability& cap = conn->Cap();
  if (!servers.empty() && !cap.supports_mcp_stdio) return errors::Fail(kErrMCPStdioUnavailable);

  canonical::Object params{{"cwd", route.launch.dir}};
  if (!route.launch.omit_empty_mcp_servers) params.Set("mcpServers", canonical::Array{});
  if (route.immutable && route.provider != "grok") params.Set("config", *route.immutable);
  MCPPayload payload = DZ_TRY(MCPServerPayloadForRoute(servers, route));
  if (std::optional<canonical::Array> wire = payload.Wire()) params.Set("mcpServers", *wire);
  DZ_TRY(FrameworkMeta(offer));

  const uint64_t catalog_revision = ModelCatalogRevision(conn.get());
  auto [request_ctx, cancel] = sync::WithTimeout(ctx, route.launch.RequestTimeout());
  conn->BeginPrebindWindow();
  bool bound = false;
  auto finish = [&] {
    if (!bound) {
      std::lock_guard lock(mu_);
      conn->EndPrebindWindow();
    }
    cancel();
  };

  errors::Result<std::string> raw =
      conn->Call(request_ctx, "session/new", canonical::Value(params));
  if (!raw) {
    finish();
    return std::unexpected(raw.error());
  }
  errors::Result<SessionResult> parsed = ParseSessionResult(*raw);
  if (parsed && parsed->session_id.empty()) parsed = errors::Fail(kErrMissingSessionID);
  if (!parsed) {
    finish();
    return errors::Fail(MakeError(kKindProtocol, "session/new", parsed.error(), "session_new_ack"));
  }

  auto state = std::make_shared<SessionState>();
  state->conn = conn;
  state->route = route;
  state->config_options = parsed->rows;
  state->model_catalog_revision = catalog_revision;
  Session& s = state->session;
  s.id = parsed->session_id;
  s.provider = route.provider;
  s.profile_id = route.launch.profile_id;
  s.config_options = parsed->rows;
  s.models = RouteModelContexts(route.provider, ModelsFromConfig(parsed->rows));
  s.mcp_digest = payload.digest;

  const std::string key = SessionKey(conn->Spec().provider, conn->Spec().profile_id, s.id);
  {
    std::lock_guard lock(mu_);
    if (closed_ || !conn->Usable()) {
      conn->EndPrebindWindow();
      bound = true;  // the window is closed
      cancel();
      return errors::Fail(kErrSupervisorClosed);
    }
    // A probe's session must be new: an id the agent hands out again is not proof of anything.
    if (model_probe && sessions_.contains(key)) {
      conn->EndPrebindWindow();
      bound = true;
      cancel();
      return errors::Fail(kErrExactPreparedUnavailable);
    }
    sessions_[key] = state;
    static_cast<void>(conn->BindPreboundCommands(s.id));
    conn->EndPrebindWindow();
    bound = true;
  }
  finish();
  return Configure(ctx, state, config);
}

errors::Result<Session> Supervisor::Configure(const sync::Context& ctx,
                                              const std::shared_ptr<SessionState>& state,
                                              const Config& config) {
  if (Status applied = ApplyConfig(ctx, *state, config); !applied) {
    return std::unexpected(applied.error());
  }
  state->session.config_options = state->config_options;
  state->session.model_contexts_revision = state->model_controls_revision;
  return state->session;
}

errors::Result<Session> Supervisor::Resume(const sync::Context& ctx, const Route& route,
                                           const FrameworkInstructionOffer& offer,
                                           const FrameworkInstructionReceipt& retained,
                                           const std::string& handle, const Config& config,
                                           const std::vector<MCPServerStdio>& servers) {
  // Link-mode sessions are never reattached.
  if (route.identity) {
    const canonical::Value* link =
        route.identity->immutable_session_config.Find("vantorel_link_transport");
    if (link != nullptr && !link->IsNull()) return errors::Fail(kErrLinkColdResume);
  }
  if (handle.empty()) return errors::Fail(kErrSessionHandleRequired);
  Route resolved = DZ_TRY(ResolveRoute(route));
  std::shared_ptr<Connection> got = DZ_TRY(ConnectionFor(ctx, resolved));
  const std::shared_ptr<Connection>& conn = got;
  const acp::Capability& cap = conn->Cap();

  // Instructions kept on the runtime's side (rules directories, a standard system prompt) come
  // back only through a reviewed transport, none of which this route has.
  if (retained.transport == kDevinRulesTransport) {
    return errors::Fail(*WithFailureStage(
        Err("acp: Devin native rules require the exact retained offer and advertised load support"),
        "framework_receipt"));
  }
  const std::pair<const Connection*, std::string> mark{conn.get(), handle};
  {
    std::lock_guard lock(mu_);
    if (!loading_.insert(mark).second) return errors::Fail(kErrSessionLoadPending);
  }
  conn->BeginLoading(handle);
  bool bound = false, window = false;
  std::function<void()> cancel = [] {};
  auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      if (window && !bound) conn->EndPrebindWindow();
      loading_.erase(mark);
    }
    conn->EndLoading(handle);
    cancel();
  };
  auto fail = [&](Err err) -> errors::Result<Session> {
    finish();
    return errors::Fail(std::move(err));
  };

  if (retained.transport == kStandardAppendTransport) {
    return fail(*WithFailureStage(
        Err("acp: standard system prompt exact retained offer or load capability unavailable"),
        "framework_receipt"));
  }
  if (!servers.empty() && !cap.supports_mcp_stdio) return fail(kErrMCPStdioUnavailable);
  if (errors::Status meta = FrameworkMeta(offer); !meta) return fail(meta.error());
  if (retained.applied && !ReceiptMatches(retained, offer, "")) {
    return fail(kErrPriorReceiptIncompatible);
  }
  canonical::Object params{{"sessionId", handle}, {"cwd", resolved.launch.dir}};
  errors::Result<MCPPayload> payload = MCPServerPayloadForRoute(servers, route);
  if (!payload) return fail(payload.error());
  if (std::optional<canonical::Array> wire = payload->Wire()) params.Set("mcpServers", *wire);

  auto timed = sync::WithTimeout(ctx, resolved.launch.RequestTimeout());
  cancel = timed.cancel;
  conn->BeginPrebindWindow();
  window = true;
  // Runtimes that replay a session on load are asked to load it; every other one resumes.
  const bool load = resolved.provider == "gemini" && cap.supports_load;
  const std::string method = load ? "session/load" : "session/resume";
  errors::Result<std::string> raw = conn->Call(timed.ctx, method, canonical::Value(params));
  if (!raw) return fail(raw.error());
  errors::Result<std::vector<ConfigOption>> rows = ParseConfigOptions(*raw);
  if (!rows) {
    return fail(MakeError(kKindProtocol, "session/resume", rows.error(), "session_resume_ack"));
  }

  auto state = std::make_shared<SessionState>();
  state->conn = conn;
  state->route = resolved;
  state->config_options = *rows;
  Session& s = state->session;
  s.id = handle;
  s.provider = resolved.provider;
  s.profile_id = resolved.launch.profile_id;
  s.resumed = true;
  s.config_options = *rows;
  s.models = RouteModelContexts(resolved.provider, ModelsFromConfig(*rows));
  s.mcp_digest = payload->digest;

  const std::string key = SessionKey(conn->Spec().provider, conn->Spec().profile_id, handle);
  bool registered = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && conn->Usable()) {
      sessions_[key] = state;
      static_cast<void>(conn->BindPreboundCommands(handle));
      registered = true;
    }
    conn->EndPrebindWindow();
    bound = true;
  }
  if (!registered) return fail(kErrConnectionUnavailable);
  finish();
  return Configure(ctx, state, config);
}

bool Supervisor::HasLiveSession(const Route& route, std::string_view session_id) {
  if (session_id.empty()) return false;
  const std::string key =
      SessionKey(route.launch.provider.empty() ? route.provider : route.launch.provider,
                 route.launch.profile_id, session_id);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  return it != sessions_.end() && it->second->conn != nullptr && it->second->conn->Usable();
}

std::shared_ptr<SessionState> Supervisor::LiveSession(const Route& route,
                                                      std::string_view session_id) {
  const std::string key =
      SessionKey(route.launch.provider.empty() ? route.provider : route.launch.provider,
                 route.launch.profile_id, session_id);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

void Supervisor::DiscardSession(const std::shared_ptr<SessionState>& state) {
  if (state == nullptr || state->conn == nullptr) return;
  const std::string key =
      SessionKey(state->conn->Spec().provider, state->conn->Spec().profile_id, state->session.id);
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end() && it->second == state) {
    sessions_.erase(it);
  }
}

Status Supervisor::ApplyConfig(const sync::Context& ctx, SessionState& state,
                               const Config& config) {
  constexpr std::string_view kOp = "session/set_config_option";
  for (const auto& [id, value] : config) {
    canonical::Object params{
        {"sessionId", state.session.id}, {"configId", id}, {"value", ScalarValue(value)}};
    if (std::holds_alternative<bool>(value)) params.Set("type", "boolean");
    std::string raw = DZ_TRY(state.conn->Call(ctx, kOp, canonical::Value(params)));
    errors::Result<std::vector<ConfigOption>> ack = ParseConfigOptions(raw);
    if (!ack) return errors::Fail(MakeError(kKindProtocol, kOp, ack.error(), "config_ack_parse"));
    if (ack->size() < state.config_options.size()) {
      return errors::Fail(
          MakeError(kKindProtocol, kOp, kErrConfigNotFullSnapshot, "config_ack_snapshot"));
    }
    if (Status checked = AssertConfigAck(*ack, config); !checked) {
      return errors::Fail(MakeError(kKindProtocol, kOp, checked.error(), "config_ack_value"));
    }
    state.config_options = std::move(*ack);
    state.session.models = RouteModelContexts(state.route.provider, state.session.models);
  }
  return {};
}

}  // namespace darovidiz::acp
