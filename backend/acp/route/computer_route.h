// The pure rules of the Computer Use surfaces of a session: which Codex routes may carry a
// Computer Use route request, which descriptors reach the computer bridge, the digest of those
// descriptors a runtime accepted, and the Codex MCP refresh addendum with its receipt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "acp/route/mcp.h"
#include "acp/route/route.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

inline constexpr std::string_view kComputerRefreshTransport = "vantorel-codex-mcp-refresh-v1";
inline constexpr std::string_view kComputerSuppliedSchema = "vantorel.acp.computer-supplied.v1";

// The reviewed Codex direct-binding route (provider and identity of codex-acp 1.13.1 over the
// app server, one artifact for both, the direct-binding launch and agent auth revisions, the
// addendum transport): the only one a Computer Use route request may go to.
bool CodexComputerRouteQualified(const Route& route);

// A descriptor that reaches the computer bridge: named "vantorel_computer", or "vantorel" with
// the argument "--computer-bridge".
bool ComputerSupplyingDescriptor(const MCPServerStdio& server);

// The digest of the computer-bridge descriptors among the servers, in their order, as the route
// sends them (command, arguments and variables in full; authority digests left out): empty
// when there are none. The payload builder's error is returned unchanged.
errors::Result<std::string> ComputerSuppliedDigest(const std::vector<MCPServerStdio>& servers,
                                                   const Route& route);

// The MCP refresh addendum: {"schemaVersion": 1, "transport": kComputerRefreshTransport}.
canonical::Object ComputerRefreshCapability();
// Whether a resume result carries exactly the applied refresh receipt of the session:
// "_meta"."vantorelMcpRefresh" of the four members schemaVersion 1, the transport, sessionId
// and applied true.
bool ComputerRefreshReceipt(std::string_view raw, std::string_view session_id);

}  // namespace darovidiz::acp
