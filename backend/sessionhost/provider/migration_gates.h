// Migration gates of retained Codex and Claude Code sessions. A retained handle names the digest
// of the route identity its session was created on; every reviewed upgrade of the adapter
// artifact (and, for Codex, each step of its launch policy and of the adapter's version) gives
// the current route another digest. Each gate rebuilds, from the current identity and the
// reviewed predecessor tables, the identities an earlier route of that history had, and lets
// the handle continue when one of them is the one it names. Gates never fail: any doubt is no.
//
// The predecessor MCP digests of a route (ACPRouteConfig::predecessor_mcp_digests) map each
// artifact digest (the current one and each predecessor) to the MCP authority digest the route
// identity carries, or carried, with that artifact for the session; empty when the host has no
// predecessors or its authority cannot prove them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "acp/route/framework_prompt.h"
#include "acp/route/route.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/provider/release_data.h"
#include "sessionhost/provider/route_resolver.h"

namespace darovidiz::sessionhost::provider {

using MCPDigests = std::map<std::string, std::string>;

// The arguments every gate reads.
struct GateInput {
  const ReleaseData& data;
  const acp::FrameworkInstructionOffer& offer;
  const MCPDigests& digests;
  const ACPHandle& handle;
  const acp::Route& route;
};

bool CanMigrateCodexRuntime(const GateInput& in);
bool MatchesCodexRuntimePredecessor(const GateInput& in, std::string_view predecessor);
bool CanMigrateCodexSessionMCP(const GateInput& in);
bool CanMigrateCodex113Runtime(const GateInput& in);
bool CanMigrateCodexMCPReadyGate(const GateInput& in);
bool CanMigrateCodexDirectBinding(const GateInput& in);
bool CanMigrateClaudeResumeReceipt(const GateInput& in);
bool CanMigrateCodexUsageMetering(const GateInput& in);

// The first gate that lets the handle continue on the route, tried in their fixed order
// ("codex_runtime", "codex_session_mcp", "codex_113_runtime", "codex_mcp_ready",
// "codex_direct_binding", "claude_resume", "codex_usage_metering"); empty when none does.
std::string MigrationGate(const GateInput& in);

// Both digests are 64 lower-case hex digits, they differ, and candidate is in current's Claude
// Code predecessor list.
bool ClaudeResumePredecessorQualified(const ClaudePredecessors& tables, std::string_view current,
                                      std::string_view candidate);

// The MCP authority digest each predecessor artifact of current gives the session's route,
// proved by the authority (which must offer the predecessor interface; without it, or without
// predecessors, the map is empty and there is no error). claude_code takes its own list, codex
// the predecessors of its 1.13.1 routes; any other host has none. The resolver's errors pass
// unchanged; any failure gives no map.
Result<MCPDigests> RuntimePredecessorMCPDigests(const sync::Context& ctx, const ReleaseData& data,
                                                ACPAuthorityResolver* authority,
                                                std::string_view host_id,
                                                std::string_view session_id,
                                                std::string_view current);

}  // namespace darovidiz::sessionhost::provider
