// Owned child processes: every child that the daemon must be able to stop completely runs in a
// process group of its own, with an explicit working directory and environment and its standard
// streams on pipes, and is stopped by killing the whole group, so that helpers it started die
// with it. The one who starts a process owns it and eventually calls Wait.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"

namespace darovidiz::ownedprocess {

namespace errors = platform::errors;
namespace process = platform::process;
namespace sync = platform::sync;
using errors::Error;
using errors::Result;
using errors::Status;

inline const Error kErrExecutableRequired = Error("owned process: executable is required");
inline const Error kErrStderrModesConflict = Error("owned process: stderr modes conflict");

class Process {
 public:
  virtual ~Process() = default;
  virtual process::Stream& Stdin() = 0;
  virtual process::Stream& Stdout() = 0;
  // Only when standard error was piped; nullptr when merged or dropped.
  virtual process::Stream* Stderr() = 0;
  // The child's id, which is also its process group's.
  virtual pid_t PID() const = 0;
  // SIGKILL to the whole group; a group that is already gone is success.
  virtual Status KillTree() = 0;
  // Waits (under the context) for the child to end: nothing for status 0, an error carrying
  // process::ExitError for another status or a death by signal, another error (with no
  // ExitError) when waiting itself failed, the context's error when it ends first. May be
  // called again after a wait that the context cut short.
  virtual Status Wait(const sync::Context& ctx) = 0;
};

struct StartRequest {
  std::vector<std::string> argv;  // the executable, then its arguments
  std::string dir;                // empty: the daemon's own
  // The child's whole environment. Never inherited: nullopt fails to start
  // (process::kErrEnvironmentRequired).
  std::optional<std::vector<std::string>> env;
  bool pipe_stderr = false;
  bool merge_stderr = false;  // into standard output; neither flag: read and dropped
};

// Starts an owned process. An ended context gives its error and starts nothing; ending it later
// does not stop the child. The executable and stderr checks come before any system call; pipe
// and start errors pass through unchanged.
Result<std::unique_ptr<Process>> Start(const sync::Context& ctx, StartRequest request);

}  // namespace darovidiz::ownedprocess
