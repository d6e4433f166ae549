// Short probes of outside executables: the program is started directly (no shell, no PATH
// search), with exactly the environment given, empty standard input and standard error
// discarded; its standard output is kept up to a bound.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// Reached when a probe writes more than its bound; the probe is killed.
inline const errors::Error kErrProbeOutputBound = errors::Error("process output exceeds bound");

// Runs argv (argv[0] absolute) in dir (empty: the daemon's own) with the allow-listed entries of
// env (ChildEnvironment) and gives what it wrote
// to standard output when it exits with status 0. The end of ctx kills it; a start failure, a
// non-zero exit, the context's end or output over max_bytes is the error.
errors::Result<std::string> RunProbe(const platform::sync::Context& ctx,
                                     const std::vector<std::string>& argv, const std::string& dir,
                                     const std::vector<std::string>& env, size_t max_bytes);

}  // namespace darovidiz::acp
