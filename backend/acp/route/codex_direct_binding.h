// The Codex direct session binding: the "vantorelDirectBinding" member of a session request's
// _meta that names the binding server and tool, and the one extra server slot a qualified
// Codex route may use for that binding server.
#pragma once

#include <optional>
#include <vector>

#include "acp/route/mcp.h"
#include "acp/route/route.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

inline constexpr std::string_view kDirectBindingLaunchRevision =
    "codex-acp-launch-v4-direct-session-binding";
inline constexpr std::string_view kCodexAuthPolicyRevision = "codex-agent-auth-v1";
inline constexpr std::string_view kBindingToolName = "vantorel_get_session_binding";

// Whether the list (of 33 servers) may use the extra slot on this route.
bool CodexDirectBindingInternalSlot(const std::vector<MCPServerStdio>& servers, const Route& route);

// The _meta with "vantorelDirectBinding" added when the route is a direct-binding route whose
// binding server is the exact alias of its session server; unchanged when there is nothing to
// add; created when an entry is added to an absent one.
errors::Result<std::optional<canonical::Object>> AppendCodexDirectBindingMeta(
    std::optional<canonical::Object> meta, const std::vector<MCPServerStdio>& servers,
    const Route& route);

}  // namespace darovidiz::acp
