#include "platform/process/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace darovidiz::platform::process {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

Error SysError(std::string_view what, int err) {
  return errors::WithErrno("process: " + std::string(what) + ": " + ErrnoText(err), err);
}

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// One Read or Write in progress: the event descriptor that wakes its poll (the waiting thread's
// own, taken when it first has to wait).
struct Stream::Op {
  int efd = -1;
};

namespace {

// The event descriptor that wakes this thread's waits. A thread waits on one operation at a time,
// so one descriptor serves all of them and lives as long as the thread: a count left by an
// operation that ended without waiting only makes the next wait look once more.
Result<int> ThreadWaker() {
  struct Waker {
    int fd = -1;
    ~Waker() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Waker waker;
  if (waker.fd < 0) {
    waker.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (waker.fd < 0) return errors::Fail(SysError("eventfd", errno));
  }
  return waker.fd;
}

}  // namespace

Stream::Stream(int fd) : fd_(fd) {}

Stream::~Stream() {
  Close();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);  // no operation can be running when the owner destroys it
  fd_ = -1;
}

Result<int> Stream::Begin(Op& op) {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return errors::Fail(kErrClosed);
  ++users_;
  ops_.insert(&op);
  return fd_;
}

void Stream::End(Op& op) {
  std::lock_guard lock(mu_);
  ops_.erase(&op);
  op.efd = -1;
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Stream::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (Op* op : ops_) {
    if (op->efd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(op->efd, &one, sizeof one);
    }
  }
  if (users_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool Stream::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Status Stream::WaitReady(const sync::Context& ctx, Op& op, short events) {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (op.efd < 0) op.efd = DZ_TRY(ThreadWaker());
    if (closed_) return errors::Fail(kErrClosed);
    fd = fd_;
  }
  const int efd = op.efd;
  // A context that cannot end needs no watch (and its shared state no lock).
  sync::Context::Registration wake;
  if (ctx.CanEnd()) {
    wake = ctx.OnDone([efd] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(efd, &one, sizeof one);
    });
  }
  pollfd fds[2] = {{fd, events, 0}, {efd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(SysError("poll", errno));
    break;
  }
  if (fds[1].revents != 0) {  // the descriptor outlives this wait: take its count
    uint64_t v = 0;
    [[maybe_unused]] ssize_t r = ::read(efd, &v, sizeof v);
  }
  if (Closed()) return errors::Fail(kErrClosed);
  if (!ctx.CanEnd()) return {};
  if (Status s = ctx.Err(); !s) return s;
  return {};
}

Result<size_t> Stream::Read(const sync::Context& ctx, char* buf, size_t size) {
  return ReadWith(ctx, buf, size, false);
}

Result<size_t> Stream::ReadAfterWait(const sync::Context& ctx, char* buf, size_t size) {
  return ReadWith(ctx, buf, size, true);
}

Result<size_t> Stream::ReadWith(const sync::Context& ctx, char* buf, size_t size, bool wait_first) {
  Op op;
  int fd = DZ_TRY(Begin(op));
  Result<size_t> out = std::unexpected(kErrClosed);
  const bool can_end = ctx.CanEnd();
  for (;;) {
    if (Status s = can_end ? ctx.Err() : Status(); !s) {
      out = std::unexpected(s.error());
      break;
    }
    if (wait_first) {
      wait_first = false;
      if (Status s = WaitReady(ctx, op, POLLIN); !s) {
        out = std::unexpected(s.error());
        break;
      }
    }
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) {
      out = static_cast<size_t>(n);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      out = std::unexpected(SysError("read", errno));
      break;
    }
    if (Status s = WaitReady(ctx, op, POLLIN); !s) {
      out = std::unexpected(s.error());
      break;
    }
  }
  End(op);
  return out;
}

Status Stream::WriteAll(const sync::Context& ctx, std::string_view data) {
  return WriteAll(ctx, data, nullptr);
}

Status Stream::WriteAll(const sync::Context& ctx, std::string_view data,
                        const std::function<void()>& before_wait) {
  WriteProgress progress;
  return WriteAll(ctx, data, before_wait, progress);
}

Status Stream::WriteAll(const sync::Context& ctx, std::string_view data,
                        const std::function<void()>& before_wait, WriteProgress& progress,
                        std::atomic<bool>* waiting) {
  progress = {};
  Op op;
  int fd = DZ_TRY(Begin(op));
  Status out;
  const bool can_end = ctx.CanEnd();
  while (!data.empty()) {
    if (Status s = can_end ? ctx.Err() : Status(); !s) {
      out = s;
      break;
    }
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      progress.written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      out = errors::Fail(SysError("write", errno));
      break;
    }
    if (!progress.waited && before_wait) before_wait();
    progress.waited = true;
    if (waiting != nullptr) waiting->store(true);
    Status ready = WaitReady(ctx, op, POLLOUT);
    if (waiting != nullptr) waiting->store(false);
    if (!ready) {
      out = ready;
      break;
    }
  }
  End(op);
  return out;
}

Result<std::string> ReadAll(const sync::Context& ctx, Stream& stream) {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = DZ_TRY(stream.Read(ctx, buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

std::string ExitStatus::String() const {
  if (signal != 0) {
    const char* name = ::sigabbrev_np(signal);
    if (signal == SIGKILL) return "signal: killed";
    if (signal == SIGTERM) return "signal: terminated";
    return std::string("signal: ") + (name != nullptr ? name : std::to_string(signal));
  }
  return "exit status " + std::to_string(code);
}

Status ExitErrorOf(const ExitStatus& status) {
  if (status.Success()) return {};
  return errors::Fail(
      Error::WithDetail(status.String(), std::make_shared<const ExitError>(status)));
}

struct Child::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ExitStatus> status;
  std::optional<Error> wait_error;  // waiting itself failed: how the child ended is unknown
  std::thread reaper;
};

Child::~Child() {
  if (state_ == nullptr) return;
  bool ended = false;
  {
    std::lock_guard lock(state_->mu);
    ended = state_->status.has_value() || state_->wait_error.has_value();
  }
  if (!ended) {
    [[maybe_unused]] Status s = KillGroup();
  }
  if (state_->reaper.joinable()) state_->reaper.join();
}

Status Child::SignalGroup(int sig) {
  if (::kill(-pid_, sig) == 0 || errno == ESRCH) return {};
  return errors::Fail(SysError("signal process group", errno));
}

Status Child::KillGroup() { return SignalGroup(SIGKILL); }

Result<ExitStatus> Child::Wait(const sync::Context& ctx) {
  State& s = *state_;
  bool stop = false;
  auto wake = sync::WakeOnDone(ctx, s.mu, s.cv, stop);
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.status.has_value() || s.wait_error.has_value() || stop; });
  if (s.status) return *s.status;
  if (s.wait_error) return std::unexpected(*s.wait_error);
  return std::unexpected(ctx.Err().error());
}

std::optional<ExitStatus> Child::Exited() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

Result<std::unique_ptr<Child>> Spawn(const sync::Context& ctx, SpawnOptions options) {
  DZ_TRY(ctx.Err());
  if (options.argv.empty() || options.argv[0].empty()) return errors::Fail(kErrExecutableRequired);
  if (!options.env) return errors::Fail(kErrEnvironmentRequired);
  for (const std::string& a : options.argv) {
    if (HasNul(a)) return errors::Fail(kErrInvalidArgument);
  }
  for (const std::string& e : *options.env) {
    if (HasNul(e)) return errors::Fail(kErrInvalidArgument);
  }
  if (HasNul(options.dir)) return errors::Fail(kErrInvalidArgument);
  IgnoreSigpipeOnce();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (options.stderr_mode == StderrMode::kPipe && ::pipe2(err, O_CLOEXEC) != 0)) {
    const int e = errno;
    close_all();
    return errors::Fail(SysError("pipe", e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  switch (options.stderr_mode) {
    case StderrMode::kMerge:
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
      break;
    case StderrMode::kPipe:
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      break;
    case StderrMode::kDrop:
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      break;
  }
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  // Nothing of the daemon's beyond the three streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv, envp;
  for (std::string& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : *options.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search = options.argv[0].find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return errors::Fail(errors::WithErrno(
        "process: spawn " + errors::Quote(options.argv[0]) + ": " + ErrnoText(rc), rc));
  }
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  for (int fd : {in[1], out[0], err[0]}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->stdin_ = std::make_unique<Stream>(in[1]);
  child->stdout_ = std::make_unique<Stream>(out[0]);
  if (err[0] >= 0) child->stderr_ = std::make_unique<Stream>(err[0]);
  child->state_ = std::make_shared<Child::State>();
  std::shared_ptr<Child::State> state = child->state_;
  state->reaper = std::thread([state, pid] {
    int raw = 0;
    pid_t got = -1;
    while ((got = ::waitpid(pid, &raw, 0)) < 0 && errno == EINTR) {
    }
    const int wait_errno = got < 0 ? errno : 0;
    std::lock_guard lock(state->mu);
    if (got < 0) {
      // Reaped elsewhere (or SIGCHLD ignored): nothing is known of how it ended.
      state->wait_error = SysError("wait", wait_errno);
    } else {
      ExitStatus st;
      if (WIFSIGNALED(raw)) {
        st.signal = WTERMSIG(raw);
      } else {
        st.code = WEXITSTATUS(raw);
      }
      state->status = st;
    }
    state->cv.notify_all();
  });
  return child;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

namespace {

// The fields of /proc/PID/stat after the command's name (its state first), or "" when they
// cannot be read.
std::string StatFields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return "";
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return "";
  return line.substr(paren + 2);
}

}  // namespace

bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its entry waits for a parent to collect it.
  const std::string fields = StatFields(pid);
  return fields.empty() || fields[0] != 'Z';
}

pid_t ParentOf(pid_t pid) {
  std::istringstream fields(StatFields(pid));
  char state = 0;
  pid_t ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

void RetainFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

Result<uint64_t> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return errors::Fail(SysError("descriptor limit", errno));
  }
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return errors::Fail(SysError("raise descriptor limit", errno));
    }
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace darovidiz::platform::process
