/*
 * Recognises one exact Codex route and, on it, extends a parent's MCP server list with an alias
 * derived from the first entry. The append step asks the route predicate first, so on another
 * route the list comes back without being inspected. On the qualified route the checks run in a
 * fixed order, role, size, first entry, then the rules for a child or a parent, and the first
 * failure decides the error. The work is done on a local copy and no state is kept between calls.
 */
#include "sessionhost/provider/direct_binding_alias.h"

#include "acp/route/computer_binding_alias.h"
#include "platform/text/text.h"
#include "sessionhost/fault.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::provider {

namespace {

constexpr size_t kMaxServers = 32;

errors::Error Plain(const char* text) { return errors::Error(text); }

// The digest pattern is tested as well as Validate: 64 letters "A" are refused although the length
// is right.
bool SessionDescriptor(const acp::MCPServerStdio& d) {
  return d.name == "vantorel" && Matches(Patterns().hex_digest, d.authority_digest) &&
         d.Validate().has_value();
}

}  // namespace

// Each value is compared exactly, so one differing revision string makes this an ordinary route
// rather than an error. The identity is tested first because it is dereferenced next.
bool CodexDirectBindingRoute(const acp::Route& route) {
  if (!route.identity) return false;
  const acp::DurableRouteIdentity& id = *route.identity;
  return route.provider == "codex" && id.schema_version == 3 && id.host == "codex" &&
         id.adapter_family == "codex-acp" && id.adapter_version == "1.13.1" &&
         id.provider_runtime_family == "codex-app-server" &&
         id.provider_runtime_version == "app-server-v1" &&
         id.launch_policy_revision == "codex-acp-launch-v4-direct-session-binding" &&
         id.auth_policy_revision == "codex-agent-auth-v1" &&
         route.launch.framework_prompt_transport == "codex-acp-1.13.1-addendum-v1" &&
         id.adapter_artifact_digest == id.provider_runtime_artifact_digest;
}

Result<std::vector<acp::MCPServerStdio>> AppendCodexDirectBindingAlias(
    const std::vector<acp::MCPServerStdio>& servers, host::SessionMCPRole role,
    const acp::Route& route) {
  std::vector<acp::MCPServerStdio> out = servers;
  if (!CodexDirectBindingRoute(route)) return out;
  const errors::Error unvalidated =
      Plain("session host: direct binding requires a validated session MCP descriptor");
  const bool parent = role == host::SessionMCPRole::kParent;
  if (!parent && role != host::SessionMCPRole::kChild) return errors::Fail(unvalidated);
  // The alias takes one more slot: a parent's list must leave room for it.
  if (out.size() > kMaxServers || (parent && out.size() >= kMaxServers)) {
    return errors::Fail(MakeFault("mcp_configuration_unavailable", 409,
                                  "Third-party MCP configuration is unavailable. Review MCP & "
                                  "Connections, then reconnect the selected harness session."));
  }
  // The emptiness test must stay first, since front() on an empty vector is undefined.
  if (out.empty() || !SessionDescriptor(out.front())) return errors::Fail(unvalidated);
  if (!parent) {
    if (out.size() == 1) return out;
    return errors::Fail(
        Plain("session host: child MCP descriptor cannot include additional servers"));
  }
  for (const acp::MCPServerStdio& s : out) {
    // Folding lets "Vantorel_BINDING" collide with the alias name too.
    auto folded = platform::text::CaseFold(s.name);
    if (folded && *folded == "vantorel_binding") {
      return errors::Fail(Plain("session host: direct binding MCP name is reserved"));
    }
  }
  for (const std::string& arg : out.front().args) {
    // Only the exact argument matches here; "--binding-only=" gets past this loop and is refused
    // when the alias is built or validated below.
    if (arg == "--binding-only") {
      return errors::Fail(
          Plain("session host: session MCP descriptor already selects binding-only mode"));
    }
  }
  auto alias = acp::ComputerBindingAliasDescriptor(out.front());
  if (!alias || !alias->Validate()) {
    return errors::Fail(Plain("session host: direct binding MCP descriptor is invalid"));
  }
  out.push_back(std::move(*alias));
  return out;
}

}  // namespace darovidiz::sessionhost::provider
