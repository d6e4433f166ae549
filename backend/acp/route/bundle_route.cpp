/*
 * Turns a loaded adapter bundle and the authority digests into a resolved route. It fills in the
 * durable identity according to the provider, passes the route through ResolveRoute, and then
 * adjusts the launch environment of the result. The adjustments come last so that they apply to
 * the environment the caller receives.
 */
#include "acp/route/bundle_route.h"

#include <memory>
#include <string_view>

#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

// The Claude agent SDK the route identity names, with and without the proved model controls.
constexpr std::string_view kClaudeSDKProved = "0.3.306";
constexpr std::string_view kClaudeSDKUnproved = "0.3.300";

}  // namespace

errors::Result<Route> BundleRoute(const LoadedBundle& bundle, const RouteAuthorities& authorities,
                                  const std::vector<std::string>& auth_allowlist,
                                  const canonical::Object& immutable) {
  const std::shared_ptr<const LoadedAdapter>& adapter = bundle.adapter;
  if (adapter == nullptr) return errors::Fail("acp: loaded bundle has no adapter");
  const std::string provider = adapter->Provider();
  // From here on the provider is one of two, so every choice below can treat "not codex" as
  // claude.
  if (provider != "codex" && provider != "claude") {
    return errors::Fail("acp: loaded bundle provider is unsupported");
  }
  const bool codex = provider == "codex";
  DurableRouteIdentity id;
  id.host = codex ? "codex" : "claude_code";
  id.adapter_family = bundle.manifest.family;
  id.adapter_version = bundle.manifest.package_version;
  id.adapter_artifact_digest = bundle.semantic_digest;
  id.provider_runtime_family = codex ? "codex-app-server" : "claude-agent-sdk";
  // For claude the same flag picks both this version and the launch policy below. Bundles with and
  // without the proved controls therefore get different identities.
  id.provider_runtime_version =
      codex
          ? "app-server-v1"
          : std::string(bundle.claude_sdk_controls_proved ? kClaudeSDKProved : kClaudeSDKUnproved);
  // The bundle's one digest stands for both adapter and runtime, so a change to it changes both
  // members.
  id.provider_runtime_artifact_digest = bundle.semantic_digest;
  id.workspace_authority_digest = authorities.workspace;
  id.os_principal_authority_digest = authorities.os_principal;
  id.provider_home_authority_digest = authorities.provider_home;
  id.mcp_authority_digest = authorities.mcp;
  id.launch_policy_revision = codex ? "codex-acp-launch-v4-direct-session-binding"
                              : bundle.claude_sdk_controls_proved
                                  ? "claude-sdk306-safe-model-controls-v1"
                                  : "claude-dontask-ultracode-workflow-v1";
  id.auth_policy_revision = codex ? "codex-agent-auth-v1" : "claude-agent-auth-v1";
  id.auth_policy_allowlist = auth_allowlist;
  id.immutable_session_config = immutable;
  Route route;
  route.provider = provider;
  route.launch = adapter->Launch();
  route.identity = std::move(id);
  route.immutable = immutable;
  route = DZ_TRY(ResolveRoute(std::move(route)));

  // The provider's own memory is off in every launch of the route.
  if (!route.launch.env) return errors::Fail("acp: loaded bundle launch has no environment");
  std::vector<std::string>& env = *route.launch.env;
  // Compares only the part before "=", ignoring letter case. An entry without "=" is compared
  // whole, since substr then takes the full string.
  auto named = [](const std::string& e, std::string_view name) {
    return platform::text::AsciiLower(e.substr(0, e.find('='))) == platform::text::AsciiLower(name);
  };
  if (codex) {
    // Existing entries are removed before the fixed ones are appended, so no inherited setting
    // under these names is left beside them.
    std::erase_if(env, [&](const std::string& e) {
      return named(e, "DISABLE_MCP_CONFIG_FILTERING") || named(e, "CODEX_CONFIG");
    });
    env.emplace_back(kCodexMCPFilteringEntry);
    env.emplace_back(kCodexMemoryOffEntry);
  } else {
    // An inherited claude_code_disable_auto_memory=0 is dropped too, whatever its case, which
    // leaves the entry added below as the only one.
    std::erase_if(
        env, [&](const std::string& e) { return named(e, "CLAUDE_CODE_DISABLE_AUTO_MEMORY"); });
    env.emplace_back("CLAUDE_CODE_DISABLE_AUTO_MEMORY=1");
  }
  return route;
}

}  // namespace darovidiz::acp
