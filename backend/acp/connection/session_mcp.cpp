/*
 * Tracks which daemon sessions are in use by reading the "--session" arguments of the MCP servers
 * in outgoing requests. Requested marks them before the agent replies and, on a close, releases
 * those that no other agent session holds. A session/new gets its agent session id only from its
 * result, so Answered must follow with the same params before a close can release it. One mutex
 * guards both the in-use set and the map from agent session to daemon sessions.
 */
#include "acp/connection/session_mcp.h"

#include <algorithm>

#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

// The text member of an object, or "".
std::string_view TextOf(const canonical::Value& v, std::string_view key) {
  if (!v.IsObject()) return "";
  const canonical::Value* m = v.AsObject().Find(key);
  return m != nullptr && m->IsString() ? m->AsString() : std::string_view();
}

}  // namespace

std::vector<std::string> SessionsOfMCPServers(const canonical::Value& params) {
  std::vector<std::string> out;
  if (!params.IsObject()) return out;
  const canonical::Value* servers = params.AsObject().Find("mcpServers");
  if (servers == nullptr || !servers->IsArray()) return out;
  for (const canonical::Value& server : servers->AsArray()) {
    if (!server.IsObject()) continue;
    const canonical::Value* args = server.AsObject().Find("args");
    if (args == nullptr || !args->IsArray()) continue;
    const canonical::ArrayView list = args->AsArray();
    // Written as i + 1 < size() because size() - 1 would wrap around on an empty list.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
      if (!list[i].IsString() || list[i].AsString() != "--session" || !list[i + 1].IsString()) {
        continue;
      }
      std::string session(list[i + 1].AsString());
      if (std::find(out.begin(), out.end(), session) == out.end()) out.push_back(session);
    }
  }
  return out;
}

void SessionMCPUses::Requested(std::string_view method, const canonical::Value& params) {
  const bool opens =
      method == "session/new" || method == "session/load" || method == "session/resume";
  if (!opens && method != "session/close") return;
  std::lock_guard lock(mu_);
  const std::string_view agent_session = TextOf(params, "sessionId");
  if (method == "session/close") {
    auto it = supplied_.find(agent_session);
    if (it == supplied_.end()) return;
    // The entry is moved out and erased before the search below, which would otherwise find it and
    // release nothing. With "s" supplied to a1 and a4, closing a1 keeps "s" and closing a4
    // releases it.
    const std::vector<std::string> sessions = std::move(it->second);
    supplied_.erase(it);
    for (const std::string& s : sessions) {
      const bool still = std::any_of(supplied_.begin(), supplied_.end(), [&](const auto& entry) {
        return std::find(entry.second.begin(), entry.second.end(), s) != entry.second.end();
      });
      if (!still) in_use_.erase(s);
    }
    return;
  }
  const std::vector<std::string> sessions = SessionsOfMCPServers(params);
  // Marked before any reply, so a server that ends while the request is pending already counts as
  // in use.
  in_use_.insert(sessions.begin(), sessions.end());
  if (!agent_session.empty() && !sessions.empty()) {
    supplied_.insert_or_assign(std::string(agent_session), sessions);
  }
}

void SessionMCPUses::Answered(std::string_view method, const canonical::Value& params,
                              std::string_view raw_result) {
  if (method != "session/new") return;
  std::vector<std::string> sessions = SessionsOfMCPServers(params);
  if (sessions.empty()) return;
  auto result = canonical::Decode(raw_result);
  if (!result) return;
  const std::string_view agent_session = TextOf(*result, "sessionId");
  if (agent_session.empty()) return;
  std::lock_guard lock(mu_);
  // in_use_ needs no change here, since Requested has already added these sessions.
  supplied_.insert_or_assign(std::string(agent_session), std::move(sessions));
}

bool SessionMCPUses::InUse(std::string_view session) const {
  std::lock_guard lock(mu_);
  return in_use_.contains(session);
}

void SessionMCPUses::Retire(std::string_view session) {
  std::lock_guard lock(mu_);
  for (auto it = supplied_.begin(); it != supplied_.end();) {
    // A list left empty is removed with its entry; erase returns the next iterator, which keeps
    // the loop valid.
    std::erase(it->second, session);
    it = it->second.empty() ? supplied_.erase(it) : std::next(it);
  }
  if (auto it = in_use_.find(session); it != in_use_.end()) in_use_.erase(it);
}

}  // namespace darovidiz::acp
