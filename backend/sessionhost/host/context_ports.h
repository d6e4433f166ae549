// The ports of working-context capture the host calls for a completed turn.
#pragma once

#include "sessionhost/host/host_fwd.h"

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
