#include "acp/route/codex_direct_binding.h"

#include <set>

#include "acp/artifacts/adapters.h"
#include "acp/config/patterns.h"
#include "acp/route/computer_binding_alias.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

constexpr size_t kSlotUserServers = 31;

// The reviewed Codex direct-binding launch: host, adapter, runtime, one artifact for both, the
// launch and auth policies and the addendum transport.
bool DirectBindingRoute(const Route& route) {
  if (route.provider != "codex" || !route.identity) return false;
  const DurableRouteIdentity& id = *route.identity;
  return id.schema_version == 3 && id.host == "codex" && id.adapter_family == "codex-acp" &&
         id.adapter_version == kReviewedCodexVersion &&
         id.provider_runtime_family == "codex-app-server" &&
         id.provider_runtime_version == "app-server-v1" &&
         Matches(Patterns().sha256, id.adapter_artifact_digest) &&
         id.adapter_artifact_digest == id.provider_runtime_artifact_digest &&
         id.launch_policy_revision == kDirectBindingLaunchRevision &&
         id.auth_policy_revision == kCodexAuthPolicyRevision &&
         route.launch.framework_prompt_transport == kCodexAddendumTransport;
}

canonical::Object DirectBindingEntry() {
  return canonical::Object{
      {"schemaVersion", 1}, {"server", kBindingServerName}, {"tool", kBindingToolName}};
}

}  // namespace

bool CodexDirectBindingInternalSlot(const std::vector<MCPServerStdio>& servers,
                                    const Route& route) {
  if (!DirectBindingRoute(route)) return false;
  std::set<std::string> names;
  size_t users = 0;
  bool session = false, binding = false;
  for (const MCPServerStdio& s : servers) {
    const std::string lower = platform::text::AsciiLower(s.name);
    if (!names.insert(lower).second) return false;
    if (s.name == kSessionServerName) {
      session = true;
    } else if (s.name == kBindingServerName) {
      binding = true;
    } else if (lower.starts_with(kUserServerPrefix) && !s.authority_digest.empty()) {
      ++users;
    } else {
      return false;
    }
  }
  if (users != kSlotUserServers || !session || !binding) return false;
  errors::Result<std::optional<canonical::Object>> meta =
      AppendCodexDirectBindingMeta(std::nullopt, servers, route);
  return meta && meta->has_value() && (*meta)->Contains("vantorelDirectBinding");
}

errors::Result<std::optional<canonical::Object>> AppendCodexDirectBindingMeta(
    std::optional<canonical::Object> meta, const std::vector<MCPServerStdio>& servers,
    const Route& route) {
  if (route.provider != "codex" || !route.identity ||
      route.identity->launch_policy_revision != kDirectBindingLaunchRevision) {
    return meta;
  }
  const DurableRouteIdentity& id = *route.identity;
  if (id.host != "codex" || id.adapter_family != "codex-acp" ||
      id.adapter_version != kReviewedCodexVersion ||
      route.launch.framework_prompt_transport != kCodexAddendumTransport) {
    return errors::Fail("acp: direct binding route is unsupported");
  }
  if (servers.empty()) return meta;
  const MCPServerStdio* session = nullptr;
  const MCPServerStdio* binding = nullptr;
  for (const MCPServerStdio& s : servers) {
    if (s.name == kSessionServerName) {
      if (session != nullptr) return errors::Fail("acp: duplicate session MCP descriptor");
      session = &s;
    } else if (s.name == kBindingServerName) {
      if (binding != nullptr) return errors::Fail("acp: duplicate direct binding descriptor");
      binding = &s;
    }
  }
  if (session == nullptr) {
    return errors::Fail("acp: direct binding route has no session MCP descriptor");
  }
  if (binding == nullptr) return meta;
  errors::Result<MCPServerStdio> alias = ComputerBindingAliasDescriptor(*session);
  if (!alias || *alias != *binding) {
    return errors::Fail("acp: direct binding endpoint differs from its session descriptor");
  }
  canonical::Object out = meta.value_or(canonical::Object{});
  out.Set("vantorelDirectBinding", DirectBindingEntry());
  return out;
}

}  // namespace darovidiz::acp
