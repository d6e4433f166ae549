// The route of a loaded pinned bundle: its durable identity under the authorities it runs with,
// and a launch with the provider's own memory turned off.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "acp/artifacts/bundle.h"
#include "acp/route/route.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

// The entries a Codex bundle's route adds to its launch: the provider's own memory off.
inline constexpr std::string_view kCodexMCPFilteringEntry = "DISABLE_MCP_CONFIG_FILTERING=true";
inline constexpr std::string_view kCodexMemoryOffEntry =
    R"(CODEX_CONFIG={"features":{"memories":false},"memories":{"generate_memories":false,"use_memories":false}})";

// The four authority digests of a route (64 lower-case hex digits each).
struct RouteAuthorities {
  std::string workspace, os_principal, provider_home, mcp;
};

// The route of the bundle under the four authorities, the authentication allow-list and the
// immutable session configuration; its launch turns the provider's own memory off.
errors::Result<Route> BundleRoute(const LoadedBundle& bundle, const RouteAuthorities& authorities,
                                  const std::vector<std::string>& auth_allowlist,
                                  const canonical::Object& immutable);

}  // namespace darovidiz::acp
