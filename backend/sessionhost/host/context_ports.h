// The ports of working-context capture the host calls for a completed turn.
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

// Captures the working context of a completed turn into the Core as the turn's capture
// admission allows; none when nothing was captured.
class ContextCapture {
 public:
  virtual ~ContextCapture() = default;
  virtual std::optional<ContextCaptureStatus> CaptureWorkingContext(const sync::Context& ctx,
                                                                    const PreparedTurn& turn,
                                                                    std::string_view receipt) = 0;
};
// Optional capability of the context capture: the capture status of a completed turn read
// again (the status read shows it), from its idempotency key and its stored receipt.
class ContextCaptureStatusReader {
 public:
  virtual ~ContextCaptureStatusReader() = default;
  virtual std::optional<ContextCaptureStatus> ContextCaptureStatusOf(
      const sync::Context& ctx, std::string_view idempotency_key, std::string_view receipt) = 0;
};

}  // namespace darovidiz::sessionhost::host
