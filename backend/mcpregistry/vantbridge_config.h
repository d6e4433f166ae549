// Which catalog servers one agent session's aggregating bridge (vantbridge) serves, the digest
// that binds a bridge process to that configuration, the numbered variables that carry their
// environment values, and the per-turn resolvers of a session's external MCP descriptors:
// direct catalog servers, then user-vantbridge, then the registry's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "acp/route/mcp.h"
#include "mcpregistry/catalog.h"
#include "mcpregistry/registry.h"

namespace darovidiz::mcpregistry {

inline constexpr std::string_view kVantbridgeName = "user-vantbridge";
inline constexpr size_t kMaxVantbridgeEnv = 64;
inline constexpr size_t kMaxResolvedServers = 31;

inline const Error kErrInvalidUnavailableRoute = Error("invalid unavailable route");
inline const Error kErrVantbridgeUnavailable = Error("Vantbridge backend unavailable");
inline const Error kErrServerCollision = Error("MCP server collision");
inline const Error kErrTooManyServersResolved = Error("too many MCP servers");

struct VantbridgeScope {
  std::string harness;
  std::string session;
  std::string project;
  bool automatic_eligible = false;
  std::vector<std::string> unavailable;
};

struct VantbridgeConfiguration {
  std::vector<GlobalServer> selected;  // ascending by id
  GlobalSnapshot snapshot;
  std::string digest;
};

// The catalog's cross-provider servers for the scope (digest left empty).
Result<VantbridgeConfiguration> ReadVantbridgeConfig(std::string_view path,
                                                     const VantbridgeScope& scope);
// The selection of ReadVantbridgeConfig from a catalog already read.
Result<VantbridgeConfiguration> SelectVantbridgeConfig(GlobalSnapshot snapshot,
                                                       const VantbridgeScope& scope);
std::string VantbridgeDigest(const GlobalSnapshot& snapshot, const VantbridgeScope& scope);
// ReadVantbridgeConfig with the digest.
Result<VantbridgeConfiguration> VantbridgeConfig(std::string_view path,
                                                 const VantbridgeScope& scope);
// "VANTOREL_VANTBRIDGE_ENV_%03d".
std::string VantbridgeEnvName(size_t index);

// The session's external descriptors. registry may be absent; executable is the daemon's own
// absolute path; env_options give the daemon variables that catalog references may name.
class VantbridgeResolver {
 public:
  VantbridgeResolver(std::string catalog, const Registry* registry, std::string executable,
                     Options env_options = {});
  Result<std::vector<acp::MCPServerStdio>> Resolve(std::string_view harness,
                                                   std::string_view session,
                                                   std::string_view project,
                                                   bool automatic_eligible) const;

 private:
  std::string catalog_;
  const Registry* registry_;
  std::string executable_;
  Options env_options_;
};

}  // namespace darovidiz::mcpregistry
