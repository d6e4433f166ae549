// The mcp-tool-proxy subcommand: a catalog server behind its tool policy, between the agent
// runtime on standard input and output and the server as a child.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace darovidiz::cmd {

// Reads the agent from in_fd and writes to out_fd; composes nothing.
platform::errors::Status MCPToolProxy(const std::vector<std::string>& args, int in_fd, int out_fd);

}  // namespace darovidiz::cmd
