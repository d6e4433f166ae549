// The daemon's entry: one executable whose first argument picks the job. run is the whole of it
// apart from the process itself, so that tests drive it with their own streams and environment.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace darovidiz::cmd {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;

// A reader of environment variables: the value of a variable, empty when it is not set.
using Getenv = std::function<std::string(std::string_view name)>;

// The line main writes on standard error for any failure, followed by the refusal's own line
// (RefusalLine in startup_checks.h: the check that refused and its reason, never a secret).
inline constexpr std::string_view kStartupFailedLine = "darovidiz: startup failed\n";

// Runs the subcommand named by args[0] with the arguments after it. The serving commands watch
// the process's standard input descriptor for the parent's end, not in. No argument fails with
// "command required", an argument that names no subcommand (case matters) with "unknown
// command"; otherwise the subcommand's own result.
Status RunSubcommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err, const Getenv& getenv);

}  // namespace darovidiz::cmd
