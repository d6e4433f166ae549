// The binding alias of the session's own MCP server: the same command and authority with the
// computer, question and MCP-configuration bridges taken out, serving only the session binding.
#pragma once

#include "acp/route/mcp.h"

namespace darovidiz::acp {

// The alias of the "vantorel" descriptor, or why none can be derived from it.
errors::Result<MCPServerStdio> ComputerBindingAliasDescriptor(const MCPServerStdio& session);

}  // namespace darovidiz::acp
