// The port through which a turn gets its session-bound private MCP server descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "acp/connection/failure_stage.h"
#include "acp/route/mcp.h"
#include "acp/route/readonly_context.h"
#include "core/contract.h"
#include "internal/canonical/value.h"
#include "internal/domain/context.h"
#include "mcpserver/memory_activity.h"
#include "mcpserver/server.h"
#include "platform/sync/channel.h"
#include "platform/sync/context.h"
#include "platform/sync/waitgroup.h"
#include "runtimepolicy/controller/host_ports.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/host_fwd.h"
#include "sessionhost/host/journal.h"
#include "sessionhost/host/project_skills.h"
#include "sessionhost/host/public_projections.h"
#include "sessionhost/host/questions.h"
#include "sessionhost/host/turn_request.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtime_store.h"

namespace darovidiz::sessionhost::host {

// Produces the session-bound private MCP server descriptor of a turn; its presence decides
// whether session MCP is available.
class MCPDescriptorFactory {
 public:
  virtual ~MCPDescriptorFactory() = default;
  virtual Result<acp::MCPServerStdio> Descriptor(const sync::Context& ctx,
                                                 const MCPDescriptorRequest& request) = 0;
};

}  // namespace darovidiz::sessionhost::host
