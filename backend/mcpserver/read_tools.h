// The Core read tools: one goal, goals, a goal's history and timeline, its conflicts, a memory
// query and the session binding. Each checks its request object, makes one Core read under the
// server's scope (no idempotency key) and answers the canonical value or a fault.
#pragma once

#include <string_view>

#include "internal/canonical/value.h"
#include "mcpserver/server.h"

namespace darovidiz::mcpserver {

using ToolHandler = ToolResult (*)(const CallContext& ctx, const Server& server,
                                   const canonical::Object& request);

// The handler of a read tool, or null for any other name.
ToolHandler ReadHandler(std::string_view name);

}  // namespace darovidiz::mcpserver
