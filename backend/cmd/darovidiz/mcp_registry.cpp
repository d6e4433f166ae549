/*
 * Derives the registry's secret key and installs it, then adapts the catalog lookups of
 * mcpregistry to the interfaces that sessions and computer-use descriptors call. The start-up
 * entry wraps the installation and decides which failures reach its caller. The adapters keep no
 * state between calls beyond what their constructors were given, so a lookup depends on its
 * arguments and that fixed state. Lookups that reach the catalog or the resolver first return
 * early if the context already carries an error.
 */
#include "cmd/darovidiz/mcp_registry.h"

#include <openssl/crypto.h>

#include "internal/canonical/canonical.h"
#include "mcpregistry/computer_routes.h"
#include "mcpserver/server.h"
#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"

namespace darovidiz::cmd {

namespace errors = platform::errors;
// Holds the label to its length at build time. An edit that keeps 32 bytes still compiles, but it
// feeds the derivation a different label.
static_assert(kRegistrySecretsLabel.size() == 32);

errors::Status ConfigureMCPRegistry(mcpregistry::Registry& registry,
                                    const runtimepolicy::Authority& authority,
                                    std::string_view workspace_id, std::string_view actor_id) {
  // The text must be identical at each start for the same two ids, since the key is derived from
  // it; the canonical form fixes the member order whatever order is written here.
  const std::string text = DZ_TRY(canonical::Encode(canonical::Value(canonical::Object{
      {"workspace_id", std::string(workspace_id)}, {"actor_id", std::string(actor_id)}})));
  std::string hex = DZ_TRY(authority.DeriveOpaqueDigest(kRegistrySecretsLabel, text));
  errors::Result<std::string> key = platform::crypto::HexDecode(hex);
  // Wiped before the decode result is looked at, so the failure return below leaves no key text
  // behind either.
  OPENSSL_cleanse(hex.data(), hex.size());
  if (!key) return errors::Fail(key.error());
  // The status is held rather than returned at once, so the decoded key is wiped whether or not
  // the installation succeeded.
  errors::Status installed = registry.ConfigureSecretKey(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return installed;
}

errors::Status ConfigureMCPRegistryAtStartup(mcpregistry::Registry& registry,
                                             const runtimepolicy::Authority& authority,
                                             std::string_view workspace_id,
                                             std::string_view actor_id, std::ostream& err) {
  errors::Status s = ConfigureMCPRegistry(registry, authority, workspace_id, actor_id);
  if (s) return {};
  if (errors::Is(s.error(), mcpregistry::kErrSecretsSealedElsewhere)) {
    err << kSecretsSealedElsewhereLine;
  } else if (errors::Is(s.error(), mcpregistry::kErrSecretStorage)) {
    err << kSecretsUnavailableLine;
  } else {
    return s;
  }
  err.flush();
  return {};
}

errors::Result<std::vector<acp::MCPServerStdio>> ThirdPartyMCP::Servers(
    const platform::sync::Context& ctx, std::string_view workspace_id, std::string_view host_id,
    std::string_view session_id) {
  return Servers(ctx, workspace_id, host_id, session_id, true);
}

errors::Result<std::vector<acp::MCPServerStdio>> ThirdPartyMCP::Servers(
    const platform::sync::Context& ctx, std::string_view workspace_id, std::string_view host_id,
    std::string_view session_id, bool stdio) {
  DZ_TRY(ctx.Err());
  // The resolver takes host, session, workspace, while this method receives the workspace first.
  // All three are string views, so a swapped pair would still compile.
  return resolver_.Resolve(host_id, session_id, workspace_id, stdio);
}

errors::Result<mcpdescriptor::ComputerGrant> CatalogComputerGrants::Resolve(
    const mcpdescriptor::CallContext& ctx, const mcpserver::Scope& scope) {
  DZ_TRY(ctx.Err());
  const mcpregistry::ComputerGrant grant =
      descriptor_ ? DZ_TRY(mcpregistry::ResolveComputerDescriptorGrant(
                        catalog_, scope.host_id, scope.session_id, scope.workspace.workspace_id))
                  : DZ_TRY(mcpregistry::ResolveComputerGrant(
                        catalog_, scope.host_id, scope.session_id, scope.workspace.workspace_id));
  return mcpdescriptor::ComputerGrant{grant.digest, grant.routes};
}

errors::Result<mcpdescriptor::ComputerRoutePreference> CatalogComputerRoute::Snapshot(
    const mcpdescriptor::CallContext& ctx, std::string_view host_id) {
  // Answered before the context check, because no catalog is read; the context goes along to the
  // fallback.
  if (catalog_.empty()) return none_.Snapshot(ctx, host_id);
  DZ_TRY(ctx.Err());
  const mcpregistry::ComputerRoutePreferenceSnapshot s =
      DZ_TRY(mcpregistry::ResolveComputerRoutePreferenceSnapshot(catalog_, host_id));
  return mcpdescriptor::ComputerRoutePreference{s.provider, s.revision, s.content_sha256};
}

std::set<std::string> MCPEnvPassthrough(std::string_view flag) {
  std::set<std::string> out;
  // Each pass cuts off the text before the first comma. For " A, ,B,A" the items are " A", " ",
  // "B" and "A": the first trims to "A", the second trims to nothing and is dropped, and the set
  // merges the repeated "A", leaving A and B. Without a comma the rest is the last item, and the
  // emptied flag ends the loop.
  while (!flag.empty()) {
    const size_t comma = flag.find(',');
    std::string_view item = flag.substr(0, comma);
    flag = comma == std::string_view::npos ? std::string_view() : flag.substr(comma + 1);
    while (!item.empty() && platform::text::IsAsciiSpace(item.front())) item.remove_prefix(1);
    while (!item.empty() && platform::text::IsAsciiSpace(item.back())) item.remove_suffix(1);
    if (!item.empty()) out.emplace(item);
  }
  return out;
}

}  // namespace darovidiz::cmd
