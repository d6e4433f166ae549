// The input of the MCP wire digest of a session's supplied servers.
#pragma once

#include <string>
#include <vector>

#include "acp/route/mcp.h"

namespace darovidiz::acp {

// The JSON text whose SHA-256 is the MCP wire digest of a session's supplied servers (the
// JSONDigest of {"servers": their JSON forms, "authorities": their authority digests}).
std::string PermissionWireDigestInput(const std::vector<MCPServerStdio>& servers);

}  // namespace darovidiz::acp
