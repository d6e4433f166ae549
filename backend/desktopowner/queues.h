// The desktop-owner request queues: the native shell lists the browser requests and the MCP
// configuration proposals that agents queued, and answers them. The endpoints only parse, bound
// and route; every decision is the bridge's.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktopowner/owner.h"
#include "internal/canonical/value.h"

namespace darovidiz::desktopowner {

struct BrowserRequest {
  std::string request_id, session_id, workspace_id, url, status;
};

// The browser bridge's queue operations.
class BrowserQueue {
 public:
  virtual ~BrowserQueue() = default;
  virtual errors::Result<std::vector<BrowserRequest>> Pending(
      const platform::sync::Context& ctx) = 0;
  virtual errors::Status Ack(const platform::sync::Context& ctx, std::string_view request_id,
                             std::string_view status) = 0;
};

struct MCPConfigRequest {
  std::string request_id, session_id, workspace_id, host_id;
  int64_t generation = 0;
  std::string operation;
  std::string turn_key;  // left out when empty
  std::string request;   // a JSON text, passed on unchanged
};

// The MCP-configuration bridge's queue operations.
class MCPConfigQueue {
 public:
  virtual ~MCPConfigQueue() = default;
  virtual errors::Result<std::vector<MCPConfigRequest>> Pending(
      const platform::sync::Context& ctx) = 0;
  virtual errors::Status Respond(const platform::sync::Context& ctx, std::string_view request_id,
                                 const canonical::Value& answer) = 0;
};

// "/desktop-owner/browser-requests" and below.
std::shared_ptr<http::Handler> BrowserHandler(std::shared_ptr<http::Handler> inner,
                                              std::shared_ptr<BrowserQueue> bridge,
                                              std::string token);
// "/desktop-owner/mcp-config-requests" and below.
std::shared_ptr<http::Handler> MCPConfigHandler(std::shared_ptr<http::Handler> inner,
                                                std::shared_ptr<MCPConfigQueue> bridge,
                                                std::string token);

}  // namespace darovidiz::desktopowner
