// The stdio MCP servers handed to an agent session: the descriptor record and its rules, the
// sorted "mcpServers" payload of session/new, session/resume and session/load with the digest
// that names it, and the per-route server count (32, or 33 for the Codex direct-binding slot).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/route/route.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// The reserved server names: the session's own server, its binding alias, and the prefix of
// servers the user registered.
inline constexpr std::string_view kSessionServerName = "vantorel";
inline constexpr std::string_view kBindingServerName = "vantorel_binding";
inline constexpr std::string_view kUserServerPrefix = "user-";

inline constexpr size_t kMaxSessionMCPServers = 32;
inline constexpr size_t kMaxMCPServerArgs = 64;
inline constexpr size_t kMaxToolProxyArgs = 72;
inline constexpr size_t kMaxMCPServerEnv = 64;
inline constexpr size_t kMaxMCPArgBytes = 4096;
inline constexpr size_t kMaxMCPEnvValueBytes = 8192;

struct MCPEnvironmentVariable {
  std::string name;
  std::string value;
  friend bool operator==(const MCPEnvironmentVariable&, const MCPEnvironmentVariable&) = default;
};

// One stdio MCP server handed to a session.
struct MCPServerStdio {
  std::string name;
  std::string command;  // absolute, reached without links
  std::vector<std::string> args;
  std::vector<MCPEnvironmentVariable> env;
  // Empty, or the digest under which the factory recorded the server's authority (command,
  // arguments, variables); never sent, and when set it stands for them in the payload digest.
  std::string authority_digest;
  friend bool operator==(const MCPServerStdio&, const MCPServerStdio&) = default;

  // The rules every builder of descriptors applies: the payload rules for a list of this one.
  errors::Status Validate() const;
};

// The payload as sent (servers sorted by name, commands cleaned, variables sorted by name) and
// its digest. No servers: no payload and an empty digest.
struct MCPPayload {
  std::vector<MCPServerStdio> servers;
  std::string digest;
  // The "mcpServers" array of a session request; none for an empty payload.
  std::optional<canonical::Array> Wire() const;
};

// The daemon's own executable path, against which a tool-proxy descriptor is recognised; empty
// (the default) when unknown, and then no descriptor is in the tool-proxy form. Set once at start.
void SetSelfExecutablePath(std::string path);
std::string SelfExecutablePath();

// A descriptor running the daemon's "mcp-tool-proxy" in front of another server, whose eight
// leading arguments are the proxy's and may take it to kMaxToolProxyArgs.
bool NativeToolProxyOverhead(const MCPServerStdio& server);

// The payload builder with a server count limit.
errors::Result<MCPPayload> MCPServerPayloadLimited(const std::vector<MCPServerStdio>& servers,
                                                   size_t limit);
// The payload of a session on a route: at most 32 servers, 33 only when the Codex direct-binding
// slot is granted.
errors::Result<MCPPayload> MCPServerPayloadForRoute(const std::vector<MCPServerStdio>& servers,
                                                    const Route& route);

// The one limited server of a link-mode turn: exactly one "vantorel" server with a 64-hex
// authority digest that is valid, whose arguments are an optional leading "mcp", exactly one
// "--vantorel-link-only" and the identity flags "--agent", "--session" (required),
// "--workspace", "--runtime-workspace-root" or "--workspace-root", each once with a value that is
// neither empty nor a flag, none holding "=", and whose environment grants no broader
// capability.
errors::Status ValidateVantorelLinkMCPServers(const std::vector<MCPServerStdio>& servers);

}  // namespace darovidiz::acp
