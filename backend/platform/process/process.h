// Child processes: spawned with an explicit environment and working directory, their standard
// streams on pipes, each the leader of a process group of its own so that the whole group can be
// signalled at once; reaped by a waiter of their own, waited for under a context.
//
//   auto child = process::Spawn(ctx, {.argv = {"/usr/bin/env"}, .env = {"A=1"}});
//   child->Stdin().Close();
//   std::string out = process::ReadAll(ctx, child->Stdout()).value();
//   process::ExitStatus status = child->Wait(ctx).value();
//
// The environment is never inherited: a child gets exactly the list it is given, and a spawn
// without a list is refused. Writing to a child that has gone never raises SIGPIPE in the
// daemon (the signal is ignored here and given back its default in every child).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::platform::process {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;

inline const Error kErrExecutableRequired = Error("process: executable is required");
inline const Error kErrEnvironmentRequired = Error("process: environment is required");
inline const Error kErrInvalidArgument = Error("process: argument contains NUL");
// An operation on a stream that was closed (also one that was waiting when Close came).
inline const Error kErrClosed = Error("process: stream closed");

// One end of a pipe to a child. Reads and writes wait under a context and end early when the
// stream is closed; Close may come from any thread, also while another one waits in Read or
// Write (the descriptor is released once no operation uses it any more).
class Stream {
 public:
  explicit Stream(int fd);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Up to size bytes as soon as any are there; 0 at end of input. The context's error when it
  // ends first, kErrClosed after Close, another read error as an error of its own.
  Result<size_t> Read(const sync::Context& ctx, char* buf, size_t size);
  // The same for a caller that expects nothing to be there yet (its last read took all there
  // was): it waits for the stream to be readable before it reads, which saves the read that
  // would find nothing.
  Result<size_t> ReadAfterWait(const sync::Context& ctx, char* buf, size_t size);
  // Writes all of data; on the context's end or Close part of it may have been written.
  Status WriteAll(const sync::Context& ctx, std::string_view data);
  // The same; before_wait (when set) is called once, before the write first waits for room, so
  // that a caller can hand work on to another thread before it blocks.
  Status WriteAll(const sync::Context& ctx, std::string_view data,
                  const std::function<void()>& before_wait);
  // What a write got done before it returned: a write that ended with nothing written and no
  // wait for room found the stream taking input.
  struct WriteProgress {
    size_t written = 0;   // the bytes that left
    bool waited = false;  // whether it waited for room
  };
  // The same, telling progress what it got done; waiting (when set) is true while the write waits
  // for room, for another thread to see.
  Status WriteAll(const sync::Context& ctx, std::string_view data,
                  const std::function<void()>& before_wait, WriteProgress& progress,
                  std::atomic<bool>* waiting = nullptr);
  // Closes the stream (the child sees end of input or a broken pipe). Closing again is a no-op.
  void Close();
  bool Closed() const;

 private:
  struct Op;
  Result<int> Begin(Op& op);
  void End(Op& op);
  Status WaitReady(const sync::Context& ctx, Op& op, short events);
  Result<size_t> ReadWith(const sync::Context& ctx, char* buf, size_t size, bool wait_first);

  mutable std::mutex mu_;
  int fd_ = -1;
  bool closed_ = false;
  int users_ = 0;
  std::set<Op*> ops_;
};

// Reads the stream to its end.
Result<std::string> ReadAll(const sync::Context& ctx, Stream& stream);

// Where the child's standard error goes.
enum class StderrMode {
  kDrop,   // to /dev/null
  kPipe,   // to a pipe of its own (Child::Stderr)
  kMerge,  // into the standard-output pipe
};

struct SpawnOptions {
  // The executable first (a name without "/" is looked up in the daemon's own PATH), then the
  // arguments.
  std::vector<std::string> argv;
  // Working directory; empty: the daemon's own.
  std::string dir;
  // "NAME=value" entries; the child gets exactly these. nullopt is refused
  // (kErrEnvironmentRequired); an empty list starts the child with no environment at all.
  std::optional<std::vector<std::string>> env;
  StderrMode stderr_mode = StderrMode::kDrop;
};

// How a child ended: exited with code, or killed by signal (then code is -1).
struct ExitStatus {
  int code = -1;
  int signal = 0;

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed" (the forms of Go's os/exec).
  std::string String() const;
};

// The detail of the error that ExitError gives for a child that did not end with status 0.
class ExitError : public errors::Detail {
 public:
  explicit ExitError(ExitStatus status) : status(status) {}
  ExitStatus status;
};
// Nothing for a clean exit; otherwise an error with the status's text carrying ExitError.
Status ExitErrorOf(const ExitStatus& status);

class Child {
 public:
  ~Child();  // kills the group when the child was never waited for, and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }  // also the id of its process group
  Stream& Stdin() { return *stdin_; }
  Stream& Stdout() { return *stdout_; }
  // Only in StderrMode::kPipe; nullptr otherwise.
  Stream* Stderr() { return stderr_.get(); }

  // Sends sig to the whole process group. A group that is already gone (ESRCH) is success.
  Status SignalGroup(int sig);
  Status KillGroup();  // SIGKILL to the group

  // Waits for the child (not its group) to end, under the context; may be called any number of
  // times from any thread, also while another thread kills the group. When waiting itself fails
  // (the child was reaped elsewhere), "process: wait: <system text>" carrying its errno.
  Result<ExitStatus> Wait(const sync::Context& ctx);
  // The status when the child has ended, nullopt while it runs.
  std::optional<ExitStatus> Exited() const;

 private:
  friend Result<std::unique_ptr<Child>> Spawn(const sync::Context& ctx, SpawnOptions options);
  struct State;
  Child() = default;

  pid_t pid_ = -1;
  std::unique_ptr<Stream> stdin_, stdout_, stderr_;
  std::shared_ptr<State> state_;
};

// Starts a child. An ended context gives its error and starts nothing. Pipe and spawn failures
// (a missing or non-executable file, a missing directory) come back as "process: spawn %q: %s";
// every failure of a system call carries its errno (errors::SystemErrnoOf).
Result<std::unique_ptr<Child>> Spawn(const sync::Context& ctx, SpawnOptions options);

// Whether a process with this id exists (kill(pid, 0); EPERM counts as existing).
bool Alive(pid_t pid);

// The parent of a process, from /proc; 0 when it cannot be read.
pid_t ParentOf(pid_t pid);

// This process's own environment, "NAME=value" entries in their order.
std::vector<std::string> OwnEnvironment();

// Tells the allocator to keep the memory this process frees for its next allocations: blocks of
// up to 32 MiB come from the heap, and up to 32 MiB of free heap stays mapped. Without it, a call
// that allocates and frees a few hundred kilobytes (a turn's held text and its encoded state, a
// large row) hands the top of the heap back on each free and faults it in again on the next
// call, at the price of a system call and a flush of every processor's address translations; and
// a block of a few megabytes (the events of a long stream's history) is mapped afresh and
// faulted in page by page on every call.
// Call once, early in main, before threads start.
void RetainFreedMemory();

// Lifts this process's bound on open descriptors (the soft RLIMIT_NOFILE, often 1024) to the
// hard bound, for a server that holds thousands of connections at once. The children it starts
// from then on begin with the bound the process was given, not the lifted one: programs that
// select() on their descriptors or close every one up to the bound are not handed a bound of a
// million. The soft bound in force afterwards. Call once, early.
Result<uint64_t> RaiseDescriptorLimit();

}  // namespace darovidiz::platform::process
