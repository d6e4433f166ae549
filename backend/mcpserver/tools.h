// The tool tables of the MCP server and the schemas of the tools that the frozen document does
// not list. Which tools a server offers is Server::Tools (tools.cpp).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "mcpserver/read_tools.h"
#include "mcpserver/server.h"

namespace darovidiz::mcpserver {

// Tool names that the dispatch and the list read apart from the table.
inline constexpr std::string_view kSessionBindingTool = "vantorel_get_session_binding";
inline constexpr std::string_view kMultiAgentMessageTool = "vantorel_multiagent_message";
inline constexpr std::string_view kMultiAgentPrefix = "vantorel_multiagent_";
inline constexpr std::string_view kChildTaskContextTool = "vantorel_rsi_child_task_context";
inline constexpr std::string_view kOpenBrowserTool = "vantorel_open_browser";
inline constexpr std::string_view kComputerObserveTool = "vantorel_computer_observe";
inline constexpr std::string_view kComputerActionTool = "vantorel_computer_action";

// The fixed lists, in list order, from the one tool table.
std::span<const Tool> ReadTools();        // 6, all read-only
std::span<const Tool> WriteTools();       // 17; the first is the session binding read
std::span<const Tool> MultiAgentTools();  // 5

// The handler of a tool of the fixed lists, or null for a tool without one (answered as not
// available in this transport build) and any other name.
ToolHandler HandlerOf(std::string_view name);

// The tools that list order names once each.
Tool ChildTaskContextTool();
Tool MultiAgentMessageTool();
Tool OpenBrowserTool();
Tool ComputerObserveTool();
Tool ComputerActionTool();
Tool SearchMainContextTool();
Tool GetThreadTool();
Tool AskUserTool();
Tool ListMCPServersTool();
Tool ConfigureMCPTool();
Tool RenameSessionTool();

// One property of a request schema.
struct SchemaProperty {
  std::string name;
  canonical::Value schema;
};
canonical::Value StringProperty(int64_t min_length, int64_t max_length);
canonical::Value IntegerProperty(int64_t minimum, int64_t maximum);
canonical::Value EnumProperty(std::vector<std::string> members);
canonical::Value OpenObjectProperty();

// The input schema of a tool whose arguments are {"request": {...}} with the given properties
// and required names, as compact JSON with members in byte order.
std::string RequestSchema(const std::vector<SchemaProperty>& properties,
                          const std::vector<std::string>& required);
// The generic output schema: {"additionalProperties":true,"type":"object"}.
std::string ResultSchema();

}  // namespace darovidiz::mcpserver
