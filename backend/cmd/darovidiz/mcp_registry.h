// The external MCP registry in the composed daemon: its secret key derived from the runtime
// authority, the variables its environment references may name, and the start-up notices.
#pragma once

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include "mcpdescriptor/computer.h"
#include "mcpregistry/registry.h"
#include "mcpregistry/vantbridge_config.h"
#include "platform/errors/errors.h"
#include "runtimepolicy/guard.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::cmd {

// The derivation label of the registry's secret key (32 bytes).
inline constexpr std::string_view kRegistrySecretsLabel = "vantorel-mcp-registry-secrets-v1";

// The notices of a secret store that did not open at start-up; the daemon starts either way.
inline constexpr std::string_view kSecretsSealedElsewhereLine =
    "Vantorel could not open the saved MCP server secrets with this workspace's key; they must "
    "be saved again.\n";
inline constexpr std::string_view kSecretsUnavailableLine =
    "Vantorel MCP server secret storage is unavailable; servers that reference secrets need "
    "authentication.\n";

// Derives the key from the authority over the canonical {"actor_id","workspace_id"} object and
// installs it. The store's own failure is returned as it came (kErrSecretsSealedElsewhere when
// the file was sealed under another key).
platform::errors::Status ConfigureMCPRegistry(mcpregistry::Registry& registry,
                                              const runtimepolicy::Authority& authority,
                                              std::string_view workspace_id,
                                              std::string_view actor_id);

// ConfigureMCPRegistry at start-up: a derivation failure is returned; a store that does not open
// writes one notice to err and the daemon goes on.
platform::errors::Status ConfigureMCPRegistryAtStartup(mcpregistry::Registry& registry,
                                                       const runtimepolicy::Authority& authority,
                                                       std::string_view workspace_id,
                                                       std::string_view actor_id,
                                                       std::ostream& err);

// The session host's resolvers of a session's external MCP servers over the catalog and the
// registry: the workspace is the project; the plain form counts every route as automatically
// eligible, the transport form only a route that accepts stdio servers.
class ThirdPartyMCP final : public sessionhost::host::ThirdPartyMCPResolver,
                            public sessionhost::host::ThirdPartyMCPTransportResolver {
 public:
  explicit ThirdPartyMCP(mcpregistry::VantbridgeResolver resolver)
      : resolver_(std::move(resolver)) {}
  platform::errors::Result<std::vector<acp::MCPServerStdio>> Servers(
      const platform::sync::Context& ctx, std::string_view workspace_id, std::string_view host_id,
      std::string_view session_id) override;
  platform::errors::Result<std::vector<acp::MCPServerStdio>> Servers(
      const platform::sync::Context& ctx, std::string_view workspace_id, std::string_view host_id,
      std::string_view session_id, bool stdio) override;

 private:
  mcpregistry::VantbridgeResolver resolver_;
};

// The computer-use grants of a session from the profile catalog and its route preferences; the
// descriptor form leaves the Codex preference to the Codex route policy.
class CatalogComputerGrants final : public mcpdescriptor::ComputerGrantResolver {
 public:
  CatalogComputerGrants(std::string catalog, bool descriptor)
      : catalog_(std::move(catalog)), descriptor_(descriptor) {}
  platform::errors::Result<mcpdescriptor::ComputerGrant> Resolve(
      const mcpdescriptor::CallContext& ctx, const mcpserver::Scope& scope) override;

 private:
  std::string catalog_;
  bool descriptor_;
};

// The Codex computer route of the preference file beside the catalog; without a catalog there
// is no preference file, so the daemon's own route.
class CatalogComputerRoute final : public mcpdescriptor::ComputerRoutePreferences {
 public:
  explicit CatalogComputerRoute(std::string catalog) : catalog_(std::move(catalog)) {}
  platform::errors::Result<mcpdescriptor::ComputerRoutePreference> Snapshot(
      const mcpdescriptor::CallContext& ctx, std::string_view host_id) override;

 private:
  std::string catalog_;
  mcpdescriptor::OwnComputerRoute none_;
};

// The names of the comma-separated pass-through flag, blanks around each trimmed; empty items
// dropped.
std::set<std::string> MCPEnvPassthrough(std::string_view flag);

}  // namespace darovidiz::cmd
