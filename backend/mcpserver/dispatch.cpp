// Tool calls: the lookup in the surface's list, the arguments form, the identity refusal and
// the routing to the handlers.
#include <array>
#include <string_view>

#include "internal/canonical/canonical.h"
#include "mcpserver/read_tools.h"
#include "mcpserver/results.h"
#include "mcpserver/server.h"

namespace darovidiz::mcpserver {

namespace {

// Members that would choose an identity; presence alone is refused, whatever the value.
constexpr std::array<std::string_view, 9> kIdentityMembers = {
    "workspace", "workspace_id", "actor",      "actor_id",          "agent",
    "agent_id",  "session",      "session_id", "parent_session_id",
};

bool Listed(const std::vector<Tool>& tools, std::string_view name) {
  for (const Tool& t : tools) {
    if (t.name == name) return true;
  }
  return false;
}

}  // namespace

ToolResult Server::CallTool(const CallContext& ctx, std::string_view name,
                            std::string_view arguments) const {
  if (!Listed(Tools(), name)) {
    return ToolError("not_found", 404, "Unknown or unavailable Vantorel tool.");
  }
  auto request = ParseToolRequest(name, arguments);
  if (!request) return ToolError("domain_validation_failed", 422, "Request validation failed.");
  for (std::string_view member : kIdentityMembers) {
    if (request->Contains(member)) {
      return ToolError("authorization_denied", 403,
                       "MCP identity is bound at process construction.");
    }
  }
  if (auto handler = ReadHandler(name)) return handler(ctx, *this, *request);
  return ToolError("not_available", 503,
                   "This typed Core operation is not available in this transport build.");
}

}  // namespace darovidiz::mcpserver
