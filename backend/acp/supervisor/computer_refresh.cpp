// The refresh of a retained session's Computer descriptors and route: when a turn's
// Computer-capable descriptors (or its Computer Use route) are not the ones the idle retained
// session accepted, a Codex session is resumed with the MCP refresh addendum and its receipt
// proved, under a reservation of the session and its loading mark; nothing else may use the
// session meanwhile, and a resume that went out without proof leaves the session uncertain for
// good.
#include <algorithm>

#include "acp/route/codex_direct_binding.h"
#include "acp/route/computer_route.h"
#include "acp/supervisor/active_turn.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/on_exit.h"
#include "acp/supervisor/supervisor.h"

namespace darovidiz::acp {

namespace {

const Err kErrRefreshQualification =
    Err("acp: current Computer descriptor requires qualified retained-session acceptance");
const Err kErrComputerAuthorityChanged = Err("acp: Computer authority changed");
const Err kErrRefreshNotIdle = Err("acp: retained Computer session is not idle and current");
const Err kErrAcceptancePending = Err("acp: native session acceptance already pending");
const Err kErrRefreshSessionChanged = Err("acp: retained Computer session changed");
const Err kErrRefreshChangedSession = Err("acp: Computer acceptance changed native session");
const Err kErrRefreshedReceiptUnavailable =
    Err("acp: exact refreshed Computer descriptor receipt unavailable");

constexpr std::string_view kCodexAddendumTransport = "codex-acp-1.13.1-addendum-v1";

}  // namespace

bool Supervisor::TurnRunsOnSessionLocked(const Connection* conn,
                                         const std::string& session_id) const {
  return std::any_of(turns_.begin(), turns_.end(), [&](const auto& entry) {
    return entry.second->conn.get() == conn && entry.second->session_id == session_id;
  });
}

errors::Result<std::shared_ptr<SessionState>> Supervisor::RefreshComputerSuppliedReceipt(
    const sync::Context& ctx, const std::shared_ptr<SessionState>& state,
    const std::string& payload_digest, const SubmitRequest& request, const Route& route) {
  if (state->computer_supplied_uncertain.load()) return errors::Fail(kErrComputerRecoveryRequired);
  if (route.provider == "grok") {
    return RefreshGrokComputerSuppliedReceipt(ctx, state, payload_digest, request, route);
  }
  const CodexComputerRoutePolicy* policy =
      request.codex_computer_route ? &*request.codex_computer_route : nullptr;
  if (RequireComputerSuppliedReceipt(*state, request.mcp_servers, route) &&
      RequireCodexComputerRouteReceipt(*state, policy)) {
    return state;
  }
  const std::shared_ptr<Connection> conn = state->conn;
  if (conn == nullptr || !conn->Cap().computer_refresh) {
    return errors::Fail(kErrComputerRefreshUnqualified);
  }
  const bool binding =
      std::any_of(request.mcp_servers.begin(), request.mcp_servers.end(),
                  [](const MCPServerStdio& s) { return s.name == kBindingServerName; });
  if (!CodexComputerRouteQualified(route) || !SameIdentity(route, state->route) ||
      request.provider_session_handle != state->session.id || !binding ||
      payload_digest != state->session.mcp_digest || !conn->Cap().supports_load ||
      !conn->Cap().supports_mcp_stdio || !ValidateOffer(request.framework) ||
      !ReceiptMatches(state->session.framework, request.framework, kCodexAddendumTransport)) {
    return errors::Fail(kErrRefreshQualification);
  }
  // Computer descriptors added or taken away change what the runtime may reach: only a route
  // policy, whose receipt the refresh proves, may do that.
  errors::Result<std::string> digest = ComputerSuppliedDigest(request.mcp_servers, route);
  if (!digest ||
      ((digest->empty() || state->session.computer_supplied_digest.empty()) && policy == nullptr)) {
    return errors::Fail(kErrComputerAuthorityChanged);
  }

  // The reservation: the session is current, idle, of the turn's runtime scope and not being
  // refreshed already.
  const std::string key = KeyOf(*state);
  const uint64_t generation = state->runtime_generation;
  {
    std::lock_guard lock(mu_);
    if (!NativeConnectionStateCurrentLocked(conn, key, *state) ||
        computer_refreshes_.contains(key) || state->runtime_scope.empty() ||
        state->runtime_scope != request.runtime_scope ||
        TurnRunsOnSessionLocked(conn.get(), state->session.id)) {
      return errors::Fail(kErrRefreshNotIdle);
    }
    computer_refreshes_.insert(key);
  }
  const OnExit unreserve([&] {
    std::lock_guard lock(mu_);
    computer_refreshes_.erase(key);
  });
  if (ctx.Done() || (request.cancel_check && request.cancel_check())) {
    return errors::Fail(kErrRefreshNotIdle);
  }
  const std::pair<const Connection*, std::string> mark{conn.get(), state->session.id};
  {
    std::lock_guard lock(mu_);
    if (!loading_.insert(mark).second) return errors::Fail(kErrAcceptancePending);
  }
  const OnExit unmark([&] {
    std::lock_guard lock(mu_);
    loading_.erase(mark);
  });
  {
    std::lock_guard lock(mu_);
    if (!NativeConnectionStateCurrentLocked(conn, key, *state)) {
      return errors::Fail(kErrRefreshSessionChanged);
    }
    // From here until a proved receipt replaces this state, nothing is accepted on it.
    state->computer_supplied_uncertain.store(true);
  }
  SessionOutcome resumed =
      ResumeWithComputerRefresh(ctx, route, request.framework, state->session.framework,
                                state->session.id, Config{}, request.mcp_servers,
                                /*refresh=*/true, policy, state);
  if (resumed.error) return errors::Fail(*resumed.error);
  if (resumed.session.id != state->session.id) return errors::Fail(kErrRefreshChangedSession);
  std::shared_ptr<SessionState> next;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end() && NativeConnectionStateCurrentLocked(conn, key, *it->second)) {
      auto g = runtime_generations_.find(state->runtime_scope);
      if ((g == runtime_generations_.end() ? 0 : g->second) == generation) next = it->second;
    }
  }
  if (next == nullptr || ctx.Done() || (request.cancel_check && request.cancel_check()) ||
      !RequireComputerSuppliedReceipt(*next, request.mcp_servers, route) ||
      !RequireCodexComputerRouteReceipt(*next, policy)) {
    return errors::Fail(kErrRefreshedReceiptUnavailable);
  }
  return next;
}

}  // namespace darovidiz::acp
