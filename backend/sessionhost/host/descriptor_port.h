// The port through which a turn gets its session-bound private MCP server descriptor.
#pragma once

#include "sessionhost/host/host_fwd.h"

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
