#include "platform/process/presence.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <unordered_map>
#include <vector>

namespace darovidiz::platform::process {
namespace {

Error SysError(std::string_view what, int err) {
  return errors::WithErrno("process: presence " + std::string(what) + ": " + std::strerror(err),
                           err);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The directory, opened for naming what is in it (a link in its place is refused).
Result<int> OpenDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(SysError("directory", errno));
  return fd;
}

// The address of name in the directory: its path when that fits, else the path through the
// directory's descriptor.
Result<sockaddr_un> AddressOf(const std::string& dir, int dir_fd, const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/" + name;
  if (path.size() >= sizeof(addr.sun_path)) {
    path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  }
  if (name.empty() || name.find('/') != std::string::npos || path.size() >= sizeof(addr.sun_path)) {
    return errors::Fail(SysError("address", ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// The effective user id and process id of the socket's other end.
Result<ucred> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return errors::Fail(SysError("peer", errno));
  }
  return cred;
}

}  // namespace

Result<std::unique_ptr<PresenceListener>> PresenceListener::Listen(const std::string& dir,
                                                                   const std::string& name,
                                                                   Handlers handlers) {
  std::unique_ptr<PresenceListener> l(new PresenceListener());
  l->stopped_ = true;  // nothing to stop until the thread runs
  l->name_ = name;
  l->handlers_ = std::move(handlers);
  l->dir_fd_ = DZ_TRY(OpenDirectory(dir));
  const sockaddr_un addr = DZ_TRY(AddressOf(dir, l->dir_fd_, name));
  struct stat old {};
  if (::fstatat(l->dir_fd_, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(old.st_mode)) return errors::Fail(SysError("socket name", EEXIST));
    if (::unlinkat(l->dir_fd_, name.c_str(), 0) != 0) {
      return errors::Fail(SysError("old socket", errno));
    }
  }
  l->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l->listen_fd_ < 0) return errors::Fail(SysError("socket", errno));
  if (::bind(l->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return errors::Fail(SysError("bind", errno));
  }
  if (::listen(l->listen_fd_, static_cast<int>(kMaxPresencePeers)) != 0)
    return errors::Fail(SysError("listen", errno));
  l->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake_fd_ < 0) return errors::Fail(SysError("eventfd", errno));
  l->stopped_ = false;
  l->thread_ = std::thread([p = l.get()] { p->Run(); });
  return l;
}

PresenceListener::~PresenceListener() {
  Stop();
  if (listen_fd_ >= 0) ::unlinkat(dir_fd_, name_.c_str(), 0);
  CloseFd(listen_fd_);
  CloseFd(wake_fd_);
  CloseFd(dir_fd_);
}

void PresenceListener::Stop() {
  if (stopped_) return;
  stopped_ = true;
  const uint64_t one = 1;
  static_cast<void>(::write(wake_fd_, &one, sizeof(one)));
  if (thread_.joinable()) thread_.join();
  // The name goes first: a process that announces itself now finds nobody listening.
  ::unlinkat(dir_fd_, name_.c_str(), 0);
  CloseFd(listen_fd_);
}

void PresenceListener::Run() {
  struct Peer {
    int fd = -1;
    Presence presence;
    std::string buffer;
    bool announced = false;
  };
  // By descriptor; the silent ones (nothing announced yet) also by id, the oldest first.
  std::unordered_map<int, Peer> peers;
  std::map<uint64_t, int> silent;
  uint64_t next_id = 0;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  auto watch = [ep](int fd, uint32_t events, int op) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    return ::epoll_ctl(ep, op, fd, &e) == 0;
  };
  auto drop = [&](std::unordered_map<int, Peer>::iterator it) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, it->first, nullptr);
    ::close(it->first);
    if (!it->second.announced) silent.erase(it->second.presence.id);
    peers.erase(it);
  };
  if (!watch(wake_fd_, EPOLLIN, EPOLL_CTL_ADD) || !watch(listen_fd_, EPOLLIN, EPOLL_CTL_ADD)) {
    ::close(ep);
    return;
  }
  // New connections are taken within a budget that refills with time, so that processes that
  // connect and reconnect without pause cost this thread a bounded share of a core; meanwhile the
  // rest wait in the kernel's queue, which holds as many as there are places.
  using Clock = std::chrono::steady_clock;
  double budget = kPresenceAcceptsPerSecond;
  Clock::time_point refilled = Clock::now();
  bool accepting = true;
  epoll_event ready[256];
  char chunk[4096];
  for (;;) {
    const Clock::time_point now = Clock::now();
    budget = std::min<double>(
        kPresenceAcceptsPerSecond,
        budget + std::chrono::duration<double>(now - refilled).count() * kPresenceAcceptsPerSecond);
    refilled = now;
    if (!accepting && budget >= 1) accepting = watch(listen_fd_, EPOLLIN, EPOLL_CTL_MOD);
    // With the budget spent, the wait ends when the next connection may be taken.
    const int timeout_ms =
        accepting ? -1
                  : std::max(1, static_cast<int>((1 - budget) * 1000 / kPresenceAcceptsPerSecond));
    const int n = ::epoll_wait(ep, ready, std::size(ready), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool stop = false, incoming = false;
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == wake_fd_) stop = true;
      if (fd == listen_fd_) incoming = true;
    }
    if (stop) break;
    // Each peer with something to read (or whose other end closed), before new ones join.
    for (int i = 0; i < n; ++i) {
      auto it = peers.find(ready[i].data.fd);
      if (it == peers.end()) continue;
      Peer& p = it->second;
      const ssize_t got = ::read(p.fd, chunk, sizeof(chunk));
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        const bool told = p.announced;
        const Presence presence = p.presence;
        drop(it);
        if (told && handlers_.ended) handlers_.ended(presence);
        continue;
      }
      // What an announced process writes after its line is read and forgotten.
      if (p.announced) continue;
      p.buffer.append(chunk, static_cast<size_t>(got));
      const size_t end = p.buffer.find('\n');
      if (end == std::string::npos) {
        if (p.buffer.size() > kMaxPresenceLine) drop(it);
        continue;
      }
      if (end > kMaxPresenceLine) {
        drop(it);
        continue;
      }
      p.presence.line = p.buffer.substr(0, end);
      p.buffer = std::string();
      // A presence nobody watches holds no place.
      if (!handlers_.announced || !handlers_.announced(p.presence)) {
        drop(it);
        continue;
      }
      silent.erase(p.presence.id);
      p.announced = true;
    }
    if (!incoming || !accepting) continue;
    // A few at a time, so that those taken are read (and announced) before more come in.
    for (int taken = 0; taken < 64 && budget >= 1; ++taken) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      budget -= 1;
      Result<ucred> cred = PeerOf(fd);
      if (!cred || cred->uid != ::geteuid()) {
        ::close(fd);
        continue;
      }
      if (peers.size() >= kMaxPresencePeers) {
        // Full: the oldest connection that has said nothing yet gives its place (one that
        // announces itself does so as it connects); with none, the new one is closed.
        if (silent.empty()) {
          ::close(fd);
          continue;
        }
        drop(peers.find(silent.begin()->second));
      }
      if (!watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD)) {
        ::close(fd);
        continue;
      }
      Peer p;
      p.fd = fd;
      p.presence.id = ++next_id;
      p.presence.pid = cred->pid;
      silent.emplace(p.presence.id, fd);
      peers.emplace(fd, std::move(p));
    }
    if (budget < 1) accepting = !watch(listen_fd_, 0, EPOLL_CTL_MOD);
  }
  for (auto& [fd, p] : peers) ::close(fd);
  ::close(ep);
}

Result<int> Announce(const std::string& dir, const std::string& name, std::string_view line,
                     std::chrono::milliseconds queue_wait) {
  if (line.size() > kMaxPresenceLine || line.find('\n') != std::string_view::npos ||
      line.find('\0') != std::string_view::npos) {
    return errors::Fail(kErrPresenceLineInvalid);
  }
  int dir_fd = DZ_TRY(OpenDirectory(dir));
  Result<sockaddr_un> addr = AddressOf(dir, dir_fd, name);
  int fd = -1;
  auto fail = [&](Error err) -> Result<int> {
    CloseFd(fd);
    CloseFd(dir_fd);
    return errors::Fail(std::move(err));
  };
  if (!addr) return fail(addr.error());
  const bool waits = queue_wait.count() > 0;
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (waits ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return fail(SysError("socket", errno));
  if (waits) {
    // A blocking connect waits for room in the listener's queue, for this long at most.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(queue_wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(queue_wait.count() % 1000 * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
      return fail(SysError("send time-out", errno));
    }
  }
  int connected;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  } while (connected != 0 && errno == EINTR && !waits);
  if (connected != 0) {
    // Still no room (or a signal came while waiting for it): the queue's full, try again.
    const int err = errno == EINPROGRESS || (waits && errno == EINTR) ? EAGAIN : errno;
    return fail(SysError("connect", err));
  }
  CloseFd(dir_fd);
  Result<ucred> cred = PeerOf(fd);
  if (!cred) return fail(cred.error());
  if (cred->uid != ::geteuid()) return fail(kErrPresencePeerForeign);
  const std::string text = std::string(line) + "\n";
  const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(text.size())) return fail(SysError("send", n < 0 ? errno : EAGAIN));
  if (waits && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    return fail(SysError("non-blocking", errno));
  }
  return fd;
}

std::unique_ptr<HeldPresence> HeldPresence::Start(std::string dir, std::string name,
                                                  std::string line) {
  std::unique_ptr<HeldPresence> h(new HeldPresence());
  h->dir_ = std::move(dir);
  h->name_ = std::move(name);
  h->line_ = std::move(line);
  h->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (h->wake_fd_ < 0) return nullptr;
  h->thread_ = std::thread([p = h.get()] { p->Run(); });
  return h;
}

HeldPresence::~HeldPresence() {
  const uint64_t one = 1;
  static_cast<void>(::write(wake_fd_, &one, sizeof(one)));
  if (thread_.joinable()) thread_.join();
  CloseFd(wake_fd_);
}

uint64_t HeldPresence::Announcements() const { return announcements_.load(); }

void HeldPresence::Run() {
  // The pause grows with each try and stays long: a listener that never keeps this presence
  // hears from it every few seconds only.
  constexpr int kFirstPauseMs = 200, kLongestPauseMs = 5000, kQueueFullPauseMs = 20;
  constexpr std::chrono::milliseconds kQueueWait{1000};
  int pause = kFirstPauseMs;
  // Waits on the wake descriptor (and fd, when there is one) for at most ms (-1: no bound):
  // false when woken to stop.
  auto wait = [this](int fd, int ms) {
    for (;;) {
      pollfd polled[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
      const int n = ::poll(polled, fd >= 0 ? 2 : 1, ms);
      if (n < 0 && errno == EINTR) continue;
      return n >= 0 && polled[0].revents == 0;
    }
  };
  for (;;) {
    // The listener's queue may be full for a while (processes of this user that connect without
    // pause): the announcement waits there, and tries again soon, rather than at the long pause.
    // Counted before it is made: the listener may tell of it before Announce returns.
    announcements_.fetch_add(1);
    Result<int> held = Announce(dir_, name_, line_, kQueueWait);
    if (!held) announcements_.fetch_sub(1);
    if (!held && errors::SystemErrnoOf(held.error()) == EAGAIN) {
      if (!wait(-1, kQueueFullPauseMs)) return;
      continue;
    }
    if (held) {
      int fd = *held;
      bool closed = false;
      while (!closed) {
        if (!wait(fd, -1)) {
          ::close(fd);
          return;
        }
        char chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      }
      ::close(fd);
    }
    if (!wait(-1, pause)) return;
    pause = std::min(pause * 2, kLongestPauseMs);
  }
}

}  // namespace darovidiz::platform::process
