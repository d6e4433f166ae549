// Before the first prompt of a turn on the reviewed Codex routes, the runtime is asked
// (session/vantorel_mcp_preflight) whether the daemon's own MCP server, and on the direct-binding
// route its binding alias, has started and exposes the expected tool; it is asked again every
// 100 ms while it answers "pending", for at most 30 seconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "acp/connection/connection.h"
#include "acp/connection/debug.h"
#include "acp/connection/mcp_preflight_failure.h"
#include "acp/supervisor/supervisor.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

inline constexpr std::string_view kPreflightMethod = "session/vantorel_mcp_preflight";

// The turn's preflight settings.
struct MCPPreflightOptions {
  std::chrono::milliseconds budget{30000};
  std::chrono::milliseconds poll{100};
};

// Whether the preflight applies to the turn: a "codex" route of the codex-acp 1.13.1 adapter on
// one of the two session-MCP launch revisions, with framework text or MCP servers.
bool CodexMCPPreflightApplies(const Route& route, const SubmitRequest& request);

// Runs the preflight of a turn that it applies to on the session's connection. Fails with the
// ACP error of kind "protocol" (operation "before prompt dispatch", the failure as its cause),
// or of kind "canceled" when the turn's cancel check turned true.
errors::Status RequireCodexSessionMCPReady(const sync::Context& ctx, Connection& conn,
                                           std::string_view session_id, const Route& route,
                                           const SubmitRequest& request, Timing& timing,
                                           const MCPPreflightOptions& options = {});

}  // namespace darovidiz::acp
