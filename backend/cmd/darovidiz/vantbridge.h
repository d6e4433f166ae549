// The vantbridge subcommand: the aggregating bridge of one agent session's cross-provider
// catalog servers, started by the agent runtime from the session's user-vantbridge descriptor.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace darovidiz::cmd {

// Serves the agent on in_fd and out_fd; composes nothing.
platform::errors::Status Vantbridge(const std::vector<std::string>& args, int in_fd, int out_fd);

}  // namespace darovidiz::cmd
