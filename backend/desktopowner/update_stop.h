// "/desktop-owner/update-stop": before an update the native shell has the daemon stop every
// agent session and disconnect every harness host while the process stays up. One shutdown of
// the session host is started and any number of callers wait for it.
#pragma once

#include <memory>
#include <string>

#include "desktopowner/owner.h"
#include "platform/sync/context.h"

namespace darovidiz::desktopowner {

// What the endpoint needs of the session host.
class Stopper {
 public:
  virtual ~Stopper() = default;
  virtual errors::Status Close(const platform::sync::Context& ctx) = 0;
  virtual errors::Status WaitShutdown(const platform::sync::Context& ctx) = 0;
};

// The cause code of a failed or timed-out stop: a host fault's runtime code, a reported failure
// code among the causes, "acp_" and an ACP error's kind, "deadline_exceeded", "canceled",
// "permission_denied", else "unknown".
std::string UpdateStopCause(const errors::Error& err);

// The endpoint; bound limits one stop attempt (30 seconds in the daemon).
std::shared_ptr<http::Handler> UpdateStopHandler(std::shared_ptr<http::Handler> inner,
                                                 std::shared_ptr<Stopper> stopper,
                                                 std::string token, platform::sync::Duration bound);

}  // namespace darovidiz::desktopowner
