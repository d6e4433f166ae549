#include "platform/process/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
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

namespace {

// The soft and hard bounds on descriptors this process was started with, kept by
// RaiseDescriptorLimit when it lifts them: the children get them back.
std::mutex given_limit_mu;
std::optional<rlimit> given_limit;

std::optional<rlimit> GivenDescriptorLimit() {
  std::lock_guard lock(given_limit_mu);
  return given_limit;
}

// What the new child does between the clone and the exec.
struct ChildPlan {
  char** argv = nullptr;
  char** envp = nullptr;
  bool search = false;
  int in = -1, out = -1, err = -1;  // err -1: /dev/null
  const char* dir = nullptr;
  bool restore_nofile = false;
  rlimit nofile{};
  int failure = 0;  // set by the child when it could not exec
};

// The kernel's form of a signal action, so that the child resets dispositions with the system
// call itself (no library wrapper or interposer runs in it).
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

// Puts fd on target as an inheritable descriptor (one already there loses its close-on-exec flag).
bool PlaceFd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// The child, on a stack of its own and the parent's memory until it execs (the parent waits
// meanwhile): only system calls, no allocation and no lock. Every signal goes back to its default
// disposition and is unblocked, the child leads a process group of its own, gets its three
// streams, its working directory and the descriptor bound the parent was given, closes every
// other descriptor and execs. A failure is left in the plan for the parent.
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  KernelSigaction dfl{};
  dfl.handler = reinterpret_cast<void*>(SIG_DFL);
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
  int failed = 0;
  if (::setpgid(0, 0) != 0) failed = errno;
  if (!failed && !PlaceFd(plan->in, 0)) failed = errno;
  if (!failed && !PlaceFd(plan->out, 1)) failed = errno;
  if (!failed) {
    if (plan->err >= 0) {
      if (!PlaceFd(plan->err, 2)) failed = errno;
    } else {
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null < 0 || ::dup2(null, 2) != 2) failed = errno;
      if (null >= 0 && null != 2) ::close(null);
    }
  }
  if (!failed && plan->dir != nullptr && ::chdir(plan->dir) != 0) failed = errno;
  if (!failed && plan->restore_nofile && ::setrlimit(RLIMIT_NOFILE, &plan->nofile) != 0)
    failed = errno;
  // Nothing of the daemon's beyond the three streams reaches the child.
  if (!failed && ::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    rlimit now{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &now) == 0 ? now.rlim_cur : 1024;
    for (rlim_t fd = 3; fd < top; ++fd) ::close(static_cast<int>(fd));
  }
  if (!failed) {
    const uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    if (plan->search) {
      ::execvpe(plan->argv[0], plan->argv, plan->envp);
    } else {
      ::execve(plan->argv[0], plan->argv, plan->envp);
    }
    failed = errno;
  }
  plan->failure = failed == 0 ? ENOEXEC : failed;
  ::_exit(127);
}

// Starts the child of plan: a clone that shares this process's memory and holds it until the
// child has exec'd or failed, as posix_spawn does, with every signal blocked meanwhile so that no
// handler of this process runs in the child.
Result<pid_t> StartChild(ChildPlan& plan) {
  // Room for the exec's path search, which builds each candidate path on the stack.
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errors::Fail(errors::WithErrno("process: stack", errno));
  sigset_t all, was;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &was);
  const pid_t pid = ::clone(ChildMain, static_cast<char*>(stack) + kStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return errors::Fail(errors::WithErrno("process: clone", clone_errno));
  if (plan.failure != 0) {
    // The child has ended without exec: reaped here, as no one else knows it.
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return errors::Fail(errors::WithErrno("process: exec", plan.failure));
  }
  return pid;
}

}  // namespace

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

  std::vector<char*> argv, envp;
  for (std::string& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : *options.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildPlan plan;
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.search = options.argv[0].find('/') == std::string::npos;
  plan.in = in[0];
  plan.out = out[1];
  plan.err = options.stderr_mode == StderrMode::kMerge  ? out[1]
             : options.stderr_mode == StderrMode::kPipe ? err[1]
                                                        : -1;
  plan.dir = options.dir.empty() ? nullptr : options.dir.c_str();
  if (const std::optional<rlimit> given = GivenDescriptorLimit()) {
    plan.restore_nofile = true;
    plan.nofile = *given;
  }
  Result<pid_t> started = StartChild(plan);
  if (!started) {
    close_all();
    const int rc = errors::SystemErrnoOf(started.error());
    return errors::Fail(errors::WithErrno(
        "process: spawn " + errors::Quote(options.argv[0]) + ": " + ErrnoText(rc), rc));
  }
  const pid_t pid = *started;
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
  {
    // The children get what this call found; nothing when it lifted nothing.
    std::lock_guard lock(given_limit_mu);
    given_limit.reset();
    if (limit.rlim_cur != limit.rlim_max) given_limit = limit;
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
