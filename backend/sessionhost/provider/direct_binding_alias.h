// The binding-only alias of a Codex direct-binding route: on a qualified route the session's own
// MCP server ("vantorel") is given a second time, in binding-only mode, as "vantorel_binding",
// the server the runtime's direct session binding names. Every other route gets the list as it
// is.
#pragma once

#include <vector>

#include "acp/route/mcp.h"
#include "acp/route/route.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/provider/route_resolver.h"

namespace darovidiz::sessionhost::provider {

// Whether the route is the qualified Codex 1.13.1 direct-binding route.
bool CodexDirectBindingRoute(const acp::Route& route);

// A fresh copy of servers, with the alias appended after the last entry for a parent on a
// qualified route. On that route: a role other than parent or child, an empty list or a first
// entry that is not the session's own descriptor is refused; a list that would exceed 32 servers
// with its alias (a parent's of 32 or more, any of more than 32) is the fault
// "mcp_configuration_unavailable" (409); a child's list holds its descriptor only; a parent's
// may not already name the alias nor select binding-only mode, and the alias must build and
// validate.
Result<std::vector<acp::MCPServerStdio>> AppendCodexDirectBindingAlias(
    const std::vector<acp::MCPServerStdio>& servers, host::SessionMCPRole role,
    const acp::Route& route);

}  // namespace darovidiz::sessionhost::provider
