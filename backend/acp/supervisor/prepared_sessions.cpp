// Sessions prepared ahead of a harness switch: the target's Grok session is opened before its
// first turn with exactly the planned route, instructions and servers, checked again before use,
// claimed by the one turn that carries its receipt, and retired. A preparation key (runtime
// scope, NUL, lifecycle id) serves one preparation only: its record stays, retired, once it is
// done with.
#include <optional>
#include <string>

#include "acp/artifacts/json_digest.h"
#include "acp/config/patterns.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

std::unexpected<Err> Unavailable() { return errors::Fail(kErrExactPreparedUnavailable); }

std::string PreparationKey(std::string_view scope, std::string_view lifecycle_id) {
  std::string key(scope);
  key += '\0';
  key += lifecycle_id;
  return key;
}

bool SameObject(const std::optional<canonical::Object>& a,
                const std::optional<canonical::Object>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || canonical::Equal(canonical::Value(*a), canonical::Value(*b));
}

bool SamePlannedRoute(const Route& a, const Route& b) {
  if (a.provider != b.provider || !(a.launch == b.launch) || a.adapter != b.adapter ||
      a.identity.has_value() != b.identity.has_value() ||
      a.vendor_extension_prefix != b.vendor_extension_prefix ||
      !SameObject(a.immutable, b.immutable)) {
    return false;
  }
  return !a.identity || a.identity->SameAs(*b.identity);
}

bool SameOffer(const FrameworkInstructionOffer& a, const FrameworkInstructionOffer& b) {
  return a.schema_version == b.schema_version && a.version == b.version && a.sha256 == b.sha256 &&
         a.text == b.text;
}

// The permission mode a Grok route's sessions run under: its identity's immutable
// "permission_mode" when that is a text, else the narrowest one.
std::string PermissionMode(const Route& route) {
  if (route.identity) {
    const canonical::Value* mode = route.identity->immutable_session_config.Find("permission_mode");
    if (mode != nullptr && mode->IsString()) return std::string(mode->AsString());
  }
  return "dontAsk";
}

}  // namespace

bool SamePreparationPlan(const SessionPreparationPlan& a, const SessionPreparationPlan& b) {
  return a.lifecycle_id == b.lifecycle_id && a.runtime_scope == b.runtime_scope &&
         a.route_digest == b.route_digest && a.framework_digest == b.framework_digest &&
         a.mcp_digest == b.mcp_digest && a.wire_digest == b.wire_digest &&
         a.planned.lifecycle_id == b.planned.lifecycle_id &&
         a.planned.runtime_scope == b.planned.runtime_scope &&
         SamePlannedRoute(a.planned.route, b.planned.route) &&
         SameOffer(a.planned.framework, b.planned.framework) &&
         a.planned.mcp_servers == b.planned.mcp_servers;
}

errors::Result<SessionPreparationPlan> Supervisor::PlanSessionPreparation(
    const PrepareSessionRequest& request) const {
  if (!Matches(Patterns().slashed_identifier, request.lifecycle_id) ||
      request.runtime_scope.empty() || !ValidateOffer(request.framework)) {
    return Unavailable();
  }
  Route route = DZ_TRY(ResolveRoute(request.route));
  // Judged before any runtime ran: the launch as it would be verified, and the negotiation of
  // the one preparable release.
  acp::Capability negotiated;
  negotiated.agent.version = std::string(kPreparedGrokRelease);
  negotiated.supports_mcp_stdio = true;
  if (!GrokComputerRefreshLaunch(route.launch, negotiated, route, grok_releases_)) {
    return Unavailable();
  }
  if (PermissionMode(route) != "dontAsk") return Unavailable();
  // The plan keeps only what the route says of itself: no adapter, no Claude model registry.
  route.adapter = nullptr;
  route.launch.claude_model_registry.reset();
  const MCPPayload payload = DZ_TRY(MCPServerPayloadForRoute(request.mcp_servers, route));
  const std::optional<canonical::Array> wire = payload.Wire();
  if (!wire || payload.digest.empty()) return Unavailable();
  SessionPreparationPlan plan;
  plan.wire_digest = DZ_TRY(JSONDigest(canonical::Value(*wire)));
  plan.route_digest = DZ_TRY(route.identity->Digest());
  plan.mcp_digest = payload.digest;
  plan.framework_digest = request.framework.sha256;
  plan.lifecycle_id = request.lifecycle_id;
  plan.runtime_scope = request.runtime_scope;
  plan.planned = {request.lifecycle_id, request.runtime_scope, std::move(route), request.framework,
                  request.mcp_servers};
  return plan;
}

errors::Result<Connection::ObservedReply> Supervisor::PreparedSessionNew(
    const sync::Context& ctx, Connection& conn, const canonical::Value& params,
    const std::function<Status()>& dispatch) {
  if (ctx.Done()) return Unavailable();
  errors::Result<std::string> raw = conn.CallPassive(ctx, "session/new", params, dispatch);
  if (!raw) {
    if (errors::Is(raw.error(), kErrWriteBusy) || errors::Is(raw.error(), kErrUnavailable)) {
      return Unavailable();
    }
    return std::unexpected(raw.error());
  }
  return Connection::ObservedReply{std::move(*raw), conn.ModelControlsRevision()};
}

errors::Result<PreparedSessionReceipt> Supervisor::PrepareSession(
    const sync::Context& ctx, const std::function<Status()>& dispatched,
    const SessionPreparationPlan& plan) {
  errors::Result<SessionPreparationPlan> fresh = PlanSessionPreparation(plan.planned);
  if (!fresh || !SamePreparationPlan(*fresh, plan) || !dispatched) return Unavailable();
  const std::string key = PreparationKey(fresh->runtime_scope, fresh->lifecycle_id);
  const std::string& scope = fresh->runtime_scope;
  auto generation_locked = [&] {
    auto g = runtime_generations_.find(scope);
    return g == runtime_generations_.end() ? uint64_t{0} : g->second;
  };
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_ || prepared_sessions_.contains(key)) return Unavailable();
    epoch = generation_locked();
    prepared_sessions_[key] =
        PreparedSessionRecord{*fresh, epoch, nullptr, std::nullopt, false, ""};
  }
  const Route& route = fresh->planned.route;
  std::shared_ptr<Connection> conn = DZ_TRY(ConnectionFor(ctx, route));
  if (!GrokComputerRefreshRoute(*conn, route, grok_releases_)) return Unavailable();

  // Runs under the connection's write lock, then the supervisor lock: the preparation must still
  // be current when the frame leaves.
  const std::function<Status()> check = [&]() -> Status {
    {
      std::lock_guard lock(mu_);
      auto it = prepared_sessions_.find(key);
      if (closed_ || it == prepared_sessions_.end() || it->second.retired ||
          generation_locked() != epoch) {
        return Unavailable();
      }
    }
    if (ctx.Done()) return Unavailable();
    return dispatched();
  };
  SessionOutcome opened = StartOnConnectionWithInstructions(
      ctx, conn, route, fresh->planned.framework, {}, Config{}, fresh->planned.mcp_servers, nullptr,
      /*model_probe=*/false, check);
  if (opened.error) return errors::Fail(*opened.error);

  std::shared_ptr<SessionState> state, forgotten;
  bool retired = false;
  {
    std::lock_guard lock(mu_);
    const LaunchSpec& spec = conn->Spec();
    auto it = sessions_.find(SessionKey(spec.provider, spec.profile_id, opened.session.id));
    if (it == sessions_.end()) return Unavailable();
    state = it->second;
    PreparedSessionRecord& record = prepared_sessions_[key];
    record.state = state;
    // Retired while the session was opening: the session goes with it.
    retired = record.retired;
    if (retired) forgotten = RetirePreparedLocked(record);
  }
  if (retired) {
    if (forgotten != nullptr) forgotten->conn->ClearProjection(forgotten->session.id);
    return Unavailable();
  }
  DZ_TRY(BindRuntimeScope(*state, scope, epoch));

  PreparedSessionReceipt receipt{
      plan.lifecycle_id,       plan.runtime_scope, state->session.id, plan.route_digest,
      plan.framework_digest,   plan.mcp_digest,    plan.wire_digest,  epoch,
      state->session.framework};
  {
    std::lock_guard lock(mu_);
    PreparedSessionRecord& record = prepared_sessions_[key];
    if (!record.retired && !ctx.Done() &&
        NativeConnectionStateCurrentLocked(conn, KeyOf(*state), *state) &&
        state->runtime_generation == epoch) {
      record.receipt = receipt;
      return receipt;
    }
    forgotten = RetirePreparedLocked(record);
  }
  if (forgotten != nullptr) forgotten->conn->ClearProjection(forgotten->session.id);
  return Unavailable();
}

Supervisor::PreparedSessionRecord* Supervisor::ValidPreparedSessionLocked(
    const SessionPreparationPlan& plan, const PreparedSessionReceipt& receipt) {
  auto it = prepared_sessions_.find(PreparationKey(plan.runtime_scope, plan.lifecycle_id));
  if (it == prepared_sessions_.end()) return nullptr;
  PreparedSessionRecord& record = it->second;
  if (record.retired || record.state == nullptr || !SamePreparationPlan(record.plan, plan) ||
      !record.receipt || *record.receipt != receipt) {
    return nullptr;
  }
  const SessionState& state = *record.state;
  const std::string key =
      SessionKey(state.conn->Spec().provider, state.conn->Spec().profile_id, receipt.session_id);
  if (!NativeConnectionStateCurrentLocked(state.conn, key, state) ||
      state.runtime_scope != plan.runtime_scope ||
      state.runtime_generation != receipt.runtime_epoch ||
      state.computer_supplied_uncertain.load() || state.session.framework != receipt.framework ||
      state.session.mcp_digest != receipt.mcp_digest ||
      state.supplied_mcp_servers != plan.planned.mcp_servers) {
    return nullptr;
  }
  return &record;
}

Status Supervisor::ValidatePreparedSession(const SessionPreparationPlan& plan,
                                           const PreparedSessionReceipt& receipt) {
  std::lock_guard lock(mu_);
  if (ValidPreparedSessionLocked(plan, receipt) == nullptr) return Unavailable();
  return {};
}

Status Supervisor::ValidatePreparedSubmit(const std::shared_ptr<SessionState>& state,
                                          const SubmitRequest& request) {
  const PreparedSessionReceipt& receipt = *request.prepared_session;
  if (state == nullptr || request.reattest_framework || request.refresh_framework ||
      request.provider_session_handle != receipt.session_id ||
      request.runtime_scope != receipt.runtime_scope) {
    return Unavailable();
  }
  const SessionPreparationPlan plan =
      DZ_TRY(PlanSessionPreparation({receipt.lifecycle_id, request.runtime_scope, request.route,
                                     request.framework, request.mcp_servers}));
  std::lock_guard lock(mu_);
  PreparedSessionRecord* record = ValidPreparedSessionLocked(plan, receipt);
  if (record == nullptr || record->state != state ||
      (!record->claim_turn_key.empty() && record->claim_turn_key != request.turn_key)) {
    return Unavailable();
  }
  record->claim_turn_key = request.turn_key;
  return {};
}

std::shared_ptr<SessionState> Supervisor::RetirePreparedLocked(PreparedSessionRecord& record) {
  std::shared_ptr<SessionState> state = std::move(record.state);
  // Nothing but the key is kept: the key alone keeps it from being prepared again.
  record = PreparedSessionRecord{};
  record.retired = true;
  if (state == nullptr) return nullptr;
  const std::string key = KeyOf(*state);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || it->second != state) return nullptr;
  // A turn running on it keeps it until its end; the agent's session is never closed.
  if (TurnRunsOnSessionLocked(state->conn.get(), state->session.id)) return nullptr;
  sessions_.erase(it);
  turn_sinks_.erase(key);
  texts_.erase(key);
  retired_sessions_.insert(key);
  state->DropNativeObservations();
  return state;
}

void Supervisor::RetirePreparedSession(std::string_view runtime_scope,
                                       std::string_view lifecycle_id) {
  std::shared_ptr<SessionState> forgotten;
  {
    std::lock_guard lock(mu_);
    auto it = prepared_sessions_.find(PreparationKey(runtime_scope, lifecycle_id));
    if (it == prepared_sessions_.end()) return;
    forgotten = RetirePreparedLocked(it->second);
  }
  if (forgotten != nullptr) forgotten->conn->ClearProjection(forgotten->session.id);
}

Status Supervisor::RetirePreparedSessionReceipt(const PreparedSessionReceipt& receipt) {
  std::shared_ptr<SessionState> forgotten;
  {
    std::lock_guard lock(mu_);
    auto it = prepared_sessions_.find(PreparationKey(receipt.runtime_scope, receipt.lifecycle_id));
    if (it == prepared_sessions_.end() || it->second.retired) return {};
    if (!it->second.receipt || *it->second.receipt != receipt) return Unavailable();
    forgotten = RetirePreparedLocked(it->second);
  }
  if (forgotten != nullptr) forgotten->conn->ClearProjection(forgotten->session.id);
  return {};
}

}  // namespace darovidiz::acp
