// The sessions' MCP server processes, told alive by the sockets they hold: where each belongs, and
// what its end means.
#include <unistd.h>

#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"
#include "platform/process/process.h"

namespace darovidiz::acp {
namespace {

// Whether pid is in the process group the agent leads, or a descendant of the agent (an agent
// may put a child in a group of its own).
bool OfAgent(pid_t pid, pid_t agent) {
  if (pid <= 0 || agent <= 0) return false;
  if (::getpgid(pid) == agent) return true;
  pid_t p = pid;
  for (int depth = 0; depth < 64 && p > 1; ++depth) {
    p = platform::process::ParentOf(p);
    if (p == agent) return true;
  }
  return false;
}

// The session id of an announced line, or "".
std::string SessionOfLine(std::string_view line) {
  errors::Result<canonical::Value> v = canonical::Decode(line);
  if (!v || !v->IsObject()) return "";
  const canonical::Value* s = v->AsObject().Find("session_id");
  if (s == nullptr || !s->IsString()) return "";
  return std::string(s->AsString());
}

}  // namespace

void Supervisor::StartSessionMCPWatch() {
  if (options_.session_mcp_dir.empty() || options_.session_mcp_socket.empty()) return;
  auto listener = platform::process::PresenceListener::Listen(
      options_.session_mcp_dir, options_.session_mcp_socket,
      {.announced =
           [this](const platform::process::Presence& p) {
             return SessionMCPAnnounced(p.id, p.pid, p.line);
           },
       .ended = [this](const platform::process::Presence& p) { SessionMCPEnded(p.id); }});
  if (listener) {
    session_mcp_listener_ = std::move(*listener);
    return;
  }
  runtimediag::Event e;
  e.component = "acp";
  e.level = "warn";
  e.code = "acp_session_mcp_watch_unavailable";
  e.outcome = "error";
  runtimediag::ApplyError(e, listener.error());
  runtimediag::Emit(options_.diagnostics, std::move(e));
}

bool Supervisor::SessionMCPAnnounced(uint64_t id, pid_t pid, std::string_view line) {
  const std::string session = SessionOfLine(line);
  if (session.empty()) return false;
  std::lock_guard lock(mu_);
  for (const auto& [key, c] : connections_) {
    // Only an agent that uses the session's server, and only a process of that agent's.
    if (!c->SessionMCPInUse(session) || !OfAgent(pid, c->PID())) continue;
    session_mcp_servers_.insert_or_assign(id, SessionMCPServer{c, session, pid});
    return true;
  }
  // No agent's server: its socket is let go (a server announces itself again until kept).
  return false;
}

void Supervisor::SessionMCPEnded(uint64_t id) {
  SessionMCPServer server;
  {
    std::lock_guard lock(mu_);
    auto it = session_mcp_servers_.find(id);
    if (it == session_mcp_servers_.end()) return;
    server = std::move(it->second);
    session_mcp_servers_.erase(it);
  }
  std::shared_ptr<Connection> conn = server.conn.lock();
  if (conn == nullptr || !conn->EndOnSessionMCPExit(server.session)) return;
  runtimediag::Event e;
  e.component = "acp";
  e.level = "warn";
  e.code = "acp_session_mcp_exit";
  e.outcome = "error";
  e.pid = server.pid;
  runtimediag::Emit(options_.diagnostics, std::move(e));
}

}  // namespace darovidiz::acp
