// The per-session stdio MCP descriptors the daemon hands agent runtimes: the request a factory
// answers, the factory interface decorators wrap, and the least the factories and verifiers
// need of the session host and of the multi-agent policy store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "acp/route/mcp.h"
#include "core/session.h"
#include "mcpserver/server.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::mcpdescriptor {

namespace errors = platform::errors;
using CallContext = platform::sync::Context;

// The runtime lease of one harness host; the factories read the four texts.
struct Lease {
  std::string workspace_id;
  std::string agent_id;
  std::string host_id;
  std::string lease_id;
  int64_t generation = 0;
  int64_t issued_at_ms = 0;
  int64_t expires_at_ms = 0;
};

// The interruption that replaced a session's runtime.
struct ForcedInterruption {
  std::string turn_key;
  int64_t previous_generation = 0;
  int64_t generation = 0;
  int64_t interrupted_at_ms = 0;
  bool reconciliation_required = false;
};

struct MCPDescriptorRequest {
  std::string host_id;
  std::string session_id;
  int64_t expected_generation = 0;
  Lease lease;
  core::SessionReceipt core_session;
  bool child = false;
  bool vantorel_link = false;
  std::optional<ForcedInterruption> forced_interruption;
};

// One stdio MCP descriptor of a session turn; decorators wrap another factory.
class MCPDescriptorFactory {
 public:
  virtual ~MCPDescriptorFactory() = default;
  virtual errors::Result<acp::MCPServerStdio> Descriptor(const CallContext& ctx,
                                                         const MCPDescriptorRequest& request) = 0;
};

// What the descriptor factories and grant verifiers ask of the session host.
class HostChecks {
 public:
  virtual ~HostChecks() = default;
  // Whether the private MCP grant of (host, session, generation, lease) is still current: the
  // runtime generation, the session's current segment and the runtime lease must still match.
  virtual errors::Status CheckPrivateMCPGrant(const CallContext& ctx, std::string_view host_id,
                                              std::string_view session_id, int64_t generation,
                                              std::string_view lease_id) = 0;
  // The runtime context record text of a descriptor: empty for a child or without a pending
  // interruption; an error when the expected generation is below the interruption's.
  virtual errors::Result<std::string> MCPRuntimeContext(const MCPDescriptorRequest& request) = 0;
};

// The multi-agent policy of a session: enabled only when stored enabled and applied.
class MultiAgentPolicies {
 public:
  virtual ~MultiAgentPolicies() = default;
  virtual errors::Result<bool> Enabled(const CallContext& ctx, std::string_view session_id) = 0;
};

}  // namespace darovidiz::mcpdescriptor
