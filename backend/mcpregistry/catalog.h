// The desktop profile's global catalog of external stdio MCP servers (read only, never written
// here): its reader and rules, the direct descriptors it grants a harness, and the
// content-addressed tool-policy files that put a server with disabled tools behind the daemon's
// mcp-tool-proxy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/route/mcp.h"
#include "mcpregistry/registry.h"

namespace darovidiz::mcpregistry {

inline constexpr size_t kMaxCatalogBytes = 262144;
inline constexpr size_t kMaxHarnesses = 64;
inline constexpr size_t kMaxDisabledTools = 256;
inline constexpr size_t kMaxToolNameBytes = 256;
inline constexpr std::string_view kToolPolicyDirName = ".mcp-tool-policies";
// Mixed into a wrapped descriptor's authority digest (36 bytes).
inline constexpr std::string_view kToolPolicyLabel = "vantorel.mcp-tool-policy.digest.v1.0";
static_assert(kToolPolicyLabel.size() == 36);

inline const Error kErrInvalidAuthority = Error("invalid global MCP authority");
inline const Error kErrCatalogUnavailable = Error("global MCP catalog unavailable");
inline const Error kErrInvalidCatalog = Error("invalid global MCP catalog");
inline const Error kErrInvalidIdentity = Error("invalid connection identity");
inline const Error kErrInvalidCatalogToolPolicy = Error("invalid global MCP tool policy");
inline const Error kErrInvalidGrant = Error("invalid global MCP grant");
inline const Error kErrInvalidToolPolicy = Error("invalid MCP tool policy");
inline const Error kErrPolicyUnavailable = Error("MCP policy unavailable");
inline const Error kErrPolicyChanged = Error("MCP policy changed");
inline const Error kErrPolicyBackendUnavailable = Error("MCP policy backend unavailable");

struct GlobalServer {
  std::string id;
  std::string name;
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env_refs;
  bool enabled = false;
  std::optional<std::vector<std::string>> harnesses;
  bool all_connected = false;
  std::vector<std::string> disabled_tools;
  std::string service_id;
  std::string service_name;
  std::string account_id;
  std::string account_label;
  std::string route_kind;
  bool allow_cross_provider = false;
  friend bool operator==(const GlobalServer&, const GlobalServer&) = default;

  // The registry record the catalog server's descriptor is built from.
  Server AsServer() const;
};

struct GlobalSnapshot {
  uint64_t revision = 0;
  std::vector<GlobalServer> servers;
};

// The catalog at path for a caller: empty path or missing file, no servers.
Result<GlobalSnapshot> ReadGlobalSnapshot(std::string_view path, std::string_view harness,
                                          std::string_view session_id, std::string_view project_id);
// The two steps of ReadGlobalSnapshot: the checked file's bytes (none without a path or a file),
// and the document read from them.
Result<std::optional<std::string>> ReadCatalogBytes(std::string_view path, std::string_view harness,
                                                    std::string_view session_id,
                                                    std::string_view project_id);
Result<GlobalSnapshot> ParseGlobalSnapshot(std::string_view bytes);
bool ValidDisabledTools(const std::vector<std::string>& names);
bool ValidConnectionIdentity(const GlobalServer& server);

// Writes one catalog server in the member order of the catalog (omitted members left out).
void AppendGlobalServer(class JSONForm& w, const GlobalServer& server);
// The whole catalog as read: revision, then the servers in their order.
void AppendGlobalSnapshot(class JSONForm& w, const GlobalSnapshot& snapshot);

// The direct descriptors of the catalog servers granted to harness, in catalog order.
Result<std::vector<acp::MCPServerStdio>> ResolveGlobalDescriptors(
    std::string_view path, std::string_view harness, bool automatic_eligible,
    const GlobalSnapshot& snapshot, bool skip_cross_provider, std::string_view executable,
    const Options& env_options = {});

// Stores the policy file of the disabled tools beside the catalog and rewrites descriptor to run
// behind the tool proxy (executable: the daemon's own absolute path); cleared on failure.
Status WrapToolPolicy(std::string_view path, const std::vector<std::string>& disabled_tools,
                      acp::MCPServerStdio& descriptor, std::string_view executable);

// The policy record's bytes: {"provenance":..,"disabledTools":[sorted]}.
std::string ToolPolicyBytes(std::string_view provenance, std::vector<std::string> disabled_tools);

}  // namespace darovidiz::mcpregistry
