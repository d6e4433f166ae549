// The binding alias of the session's own MCP server: the same command and authority with every
// bridge and host pair taken out (computer, question and MCP configuration, checked for
// completeness; private, browser and any other) and every capability or runtime-context
// variable of the daemon's surfaces left out, serving only the session binding.
#pragma once

#include "acp/route/mcp.h"

namespace darovidiz::acp {

// The alias of the "vantorel" descriptor, or why none can be derived from it.
errors::Result<MCPServerStdio> ComputerBindingAliasDescriptor(const MCPServerStdio& session);

}  // namespace darovidiz::acp
