// Which daemon sessions the agent sessions on one connection use the daemon's MCP servers of: a
// daemon session (the value that follows "--session" in its descriptor's arguments) is in use from
// a session/new, session/load or session/resume that supplies its server until the daemon leaves
// every agent session it was supplied to: by a session/close, or by retiring the daemon session's
// runtime. An agent may serve several of its sessions from one server process (Qwen Code keeps
// one per descriptor), so a server that ends while its daemon session is in use took the tools of
// a session that is still in use; one that ends after the daemon left them served nobody.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"

namespace darovidiz::acp {

// The daemon sessions the servers of a request's "mcpServers" serve, each once, in order.
std::vector<std::string> SessionsOfMCPServers(const canonical::Value& params);

class SessionMCPUses {
 public:
  // A request about to leave.
  void Requested(std::string_view method, const canonical::Value& params);
  // The result of a request that succeeded: a session/new's names the agent session it made.
  void Answered(std::string_view method, const canonical::Value& params,
                std::string_view raw_result);
  bool InUse(std::string_view session) const;
  // The daemon session's runtime went: every agent session it was supplied to is left.
  void Retire(std::string_view session);

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> in_use_;
  // The daemon sessions whose servers each agent session was supplied, until the daemon left it.
  std::map<std::string, std::vector<std::string>, std::less<>> supplied_;
};

}  // namespace darovidiz::acp
