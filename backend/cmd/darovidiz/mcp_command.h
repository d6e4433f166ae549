// `darovidiz mcp`: the stdio MCP server of one agent session, as an agent runtime starts it from
// the descriptor the daemon gave it.
//
// The subcommand trusts its identity flags (workspace, agent, session and the host ids): the
// boundary is the operating-system user, who owns the private state home and the Core database
// this command opens, and who could open that database directly anyway. The bridges in the
// daemon check every capability against the identity they issued it for.
#pragma once

#include <string>
#include <vector>

#include "cmd/darovidiz/entry.h"

namespace darovidiz::cmd {

// Reads the flags and capability variables, refuses every inconsistent combination before any
// state is opened, opens the Core database alone, builds the bridge clients and the server, and
// serves the protocol on in_fd and out_fd until the input ends (ok) or fails.
Status ServeMCP(const std::vector<std::string>& args, int in_fd, int out_fd, std::ostream& err,
                const Getenv& getenv);

}  // namespace darovidiz::cmd
