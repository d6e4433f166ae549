// Runtime scopes of the session host's runtimes: a session is bound to its scope at the
// generation current when its turn began, and retiring the scope advances the generation, so that
// every session and turn of the old runtime is recognisably stale and is never handed out again.
#include <algorithm>

#include "acp/route/process_scope.h"
#include "acp/supervisor/active_turn.h"
#include "acp/supervisor/supervisor.h"

namespace darovidiz::acp {
namespace {

// The daemon session of a runtime scope (its host, NUL, its session).
std::string_view SessionOfScope(std::string_view scope) {
  const size_t nul = scope.find('\0');
  return nul == std::string_view::npos ? std::string_view() : scope.substr(nul + 1);
}

}  // namespace

uint64_t Supervisor::RuntimeGeneration(std::string_view scope) {
  std::lock_guard lock(mu_);
  auto it = runtime_generations_.find(scope);
  return it == runtime_generations_.end() ? 0 : it->second;
}

Status Supervisor::BindRuntimeScope(SessionState& state, const std::string& scope,
                                    uint64_t generation) {
  if (scope.empty()) return {};
  {
    std::lock_guard lock(mu_);
    const std::string key = KeyOf(state);
    auto current = runtime_generations_.find(scope);
    if ((current == runtime_generations_.end() ? 0 : current->second) == generation) {
      if (retired_sessions_.contains(key) ||
          (!state.runtime_scope.empty() &&
           (state.runtime_scope != scope || state.runtime_generation != generation))) {
        return errors::Fail(kErrRetiredRuntimeSession);
      }
      state.runtime_scope = scope;
      state.runtime_generation = generation;
      return {};
    }
    // The scope was retired while the session was being obtained: the session goes with it.
    retired_sessions_.insert(key);
    state.conn->RetireSessionMCP(SessionOfScope(scope));
    if (auto it = sessions_.find(key); it != sessions_.end() && it->second.get() == &state) {
      sessions_.erase(it);
      turn_sinks_.erase(key);
      texts_.erase(key);
    }
    state.DropNativeObservations();
  }
  state.conn->ClearProjection(state.session.id);
  return errors::Fail(kErrRuntimeRetiredWhileStarting);
}

void Supervisor::RetireRuntime(std::string_view scope, std::string_view retirement_key) {
  if (scope.empty() || retirement_key.empty()) return;
  std::vector<std::shared_ptr<ActiveTurn>> canceled;
  std::vector<std::shared_ptr<SessionState>> retired;
  {
    std::lock_guard lock(mu_);
    auto recorded = retirement_keys_.find(scope);
    if (recorded != retirement_keys_.end() && recorded->second == retirement_key) return;
    retirement_keys_.insert_or_assign(std::string(scope), std::string(retirement_key));
    ++runtime_generations_[std::string(scope)];
    if (auto mark = claude_uncertain_scopes_.find(scope); mark != claude_uncertain_scopes_.end()) {
      claude_uncertain_scopes_.erase(mark);
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const std::shared_ptr<SessionState>& state = it->second;
      if (state->runtime_scope != scope) {
        ++it;
        continue;
      }
      for (std::shared_ptr<ActiveTurn>& turn : MarkTurnsCanceledLocked(*state)) {
        canceled.push_back(std::move(turn));
      }
      texts_.erase(it->first);
      turn_sinks_.erase(it->first);
      retired_sessions_.insert(it->first);
      state->DropNativeObservations();
      retired.push_back(state);
      it = sessions_.erase(it);
    }
  }
  // No terminal is ever granted to a turn, so there are none to release.
  for (const std::shared_ptr<ActiveTurn>& turn : canceled) CancelRetiredTurn(*turn);
  for (const std::shared_ptr<SessionState>& state : retired) {
    state->conn->ClearProjection(state->session.id);
    // The agent sessions it was supplied its MCP server to are left: the server serves nobody.
    state->conn->RetireSessionMCP(SessionOfScope(scope));
  }
  EndRetiredLinkProcesses(retired);
}

void Supervisor::EndRetiredLinkProcesses(
    const std::vector<std::shared_ptr<SessionState>>& retired) {
  // A link process serves the one session it was started for: with that session retired it
  // has nothing left to serve and could never start another, so it ends, and its held start
  // goes with it as with any ended process (the session's next turn starts a process of its
  // own again).
  // Only a link session's retirement waits for the lifecycle lock: a retirement of any other
  // runtime may come while a start of its scope holds that lock.
  const bool linked = std::any_of(retired.begin(), retired.end(), [](const auto& state) {
    return state->route.launch.profile_id.starts_with(kLinkProfilePrefix);
  });
  if (!linked) return;
  std::lock_guard lifecycle(lifecycle_mu_);
  std::vector<std::pair<std::string, std::shared_ptr<Connection>>> ending;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (const std::shared_ptr<SessionState>& state : retired) {
      if (!state->route.launch.profile_id.starts_with(kLinkProfilePrefix)) continue;
      const std::string key = RouteKey(state->route);
      auto it = connections_.find(key);
      if (it == connections_.end() || it->second != state->conn) continue;
      const bool serves = std::any_of(sessions_.begin(), sessions_.end(),
                                      [&](const auto& s) { return s.second->conn == state->conn; });
      const bool turning = std::any_of(turns_.begin(), turns_.end(), [&](const auto& t) {
        return t.second->conn == state->conn;
      });
      if (serves || turning) continue;
      state->conn->MarkClosing();
      ending.emplace_back(key, state->conn);
    }
  }
  for (const auto& [key, conn] : ending) {
    if (Status closed = CloseConnection(conn); !closed) continue;  // the hold stays with it
    std::lock_guard lock(mu_);
    vantorel_link_attempts_.erase(key);
  }
}

}  // namespace darovidiz::acp
