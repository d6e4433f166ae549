// The tool proxy (the mcp-tool-proxy subcommand): the verified tool-policy file, and the relay
// between an agent and one stdio MCP server that answers calls of disabled tools itself and
// drops them from tools/list results, checking every frame on the way.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"

#include <optional>

namespace darovidiz::mcpregistry {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Error;
using errors::Result;
using errors::Status;

inline constexpr size_t kMaxPendingRequests = 1024;
inline constexpr size_t kMaxProxyLineBytes = 16777216;
inline constexpr int kMaxProxyDepth = 128;
// The one variable of a wrapped descriptor that names the server's own variables.
inline constexpr std::string_view kToolProxyChildEnv = "VANTOREL_TOOL_PROXY_CHILD_ENV";

struct ToolProxyConfig {
  std::string provenance;
  std::vector<std::string> disabled_tools;
};

// Reads the policy at path and proves it against digest before anything is started.
Result<ToolProxyConfig> ReadToolProxyConfig(std::string_view path, std::string_view digest);

// Whether text is one JSON value nested at most 128 levels with no key twice in an object
// (keys compared decoded), white space only after it; numbers of any magnitude pass.
bool UniqueProxyJSON(std::string_view text);

// The key of a request id's raw text: strings by their decoded text, numbers by their exact
// value (1, 1.0 and 10e-1 are one key); none for an id the proxy refuses.
std::optional<std::string> ProxyRequestKey(std::string_view raw_id);

// Writes all of data to the agent.
using ClientWrite = std::function<Status(std::string_view data)>;

struct ToolProxyOptions {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> disabled_tools;
  // The child's whole environment (the caller filters it).
  std::vector<std::string> env;
};

// Relays until either side's input ends (no error) or a frame breaks a rule (its error) or ctx
// ends; the child's group is killed and waited for on every way out.
Status RunToolProxy(const sync::Context& ctx, const ToolProxyOptions& options,
                    platform::process::Stream& client_in, const ClientWrite& client_out);

// The child's environment from the proxy's own: the eight fixed names and the names listed in
// VANTOREL_TOOL_PROXY_CHILD_ENV, never one with the product prefix in any letter case.
std::vector<std::string> ToolProxyChildEnvironment(const std::vector<std::string>& own);

}  // namespace darovidiz::mcpregistry
