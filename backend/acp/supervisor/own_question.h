// The permission an agent asks before it calls the daemon's own ask-user tool. That tool only
// asks the user a question, which the user answers (or skips) on its own card, so a permission
// in front of it asks the user nothing they could decide better: the supervisor allows it once
// itself. Some runtimes also ask one permission at a time across all their sessions, so a second
// session's question would otherwise not even be asked until the first permission was answered.
//
// The tool is recognised only by the MCP server the daemon supplied to that very session (its
// name as the daemon configured it, carried by the runtime in the request's own fields), never by
// a title or a tool name another server could carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection/interactions.h"
#include "acp/route/mcp.h"

namespace darovidiz::acp {

// What the activity of the turn says of a permission the daemon allowed this way.
inline constexpr std::string_view kOwnQuestionLetThrough =
    "Allowed without asking you: this tool only asks you a question, which you answer on its "
    "card.";

// The names of the supplied servers that are the daemon's own question server for the session:
// a server named "vantorel" or "vantorel_interaction" running the daemon's "mcp" subcommand with
// a question bridge, its host and its capability, and no other supplied server of that name.
std::vector<std::string> OwnQuestionServers(const std::vector<MCPServerStdio>& servers);

struct OwnQuestionPermission {
  std::string option_id;     // the request's "allow_once" option
  std::string tool_call_id;  // the tool call it asks for; empty when it names none
};

// Whether a permission request read from raw_params (already parsed as `parsed`) asks to call the
// ask-user tool of one of the daemon's question servers (named by OwnQuestionServers of the
// servers supplied to the session), as a runtime of the launch provider
// names that server's tools:
//   "qwen":   toolCall._meta.toolName is "mcp__<server>__vantorel_ask_user";
//   "gemini": toolCall._meta["gemini-cli"].mcp is {server_name: <server>, tool_name:
//             "vantorel_ask_user"};
//   "grok":   toolCall.rawInput is Grok's typed tool input ("UseTool" or "MCPTool") naming
//             "<server>__vantorel_ask_user".
// Other runtimes join the server and tool names in forms another server's names can make too, so
// none of theirs is recognised. Nothing without an "allow_once" option is.
std::optional<OwnQuestionPermission> OwnQuestionPermissionOf(
    std::string_view provider, const std::vector<std::string>& question_servers,
    std::string_view method, std::string_view raw_params, const ParsedInteraction& parsed);

}  // namespace darovidiz::acp
