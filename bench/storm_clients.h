// Storms of loopback clients for the benchmarks, each in a process of its own (the benchmark's
// program run again with --storm), and the newcomer probes measured among them.
//
// A storm process holds its count of connections to a port from a source address of its own in
// 127.0.0.0/8 (so that each has the whole range of ephemeral ports), until its standard input
// ends. Its clients are one of:
// - slow writers: half of them trickle a request's header block, half a declared body after a
//   whole header block, a byte a second each, never finishing;
// - asking clients: each keeps one request outstanding at every moment, the next sent as soon as
//   an answer is read.
// A connection the server closes is opened again at once, as such clients do. At its end a storm
// process writes how many answers its clients read, and how many of them were 200, to its
// standard output.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace darovidiz::bench {

// The argument that makes the benchmark's program a storm process.
inline constexpr std::string_view kStormFlag = "--storm";

inline void RaiseOwnDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

// 127.0.0.(2 + source): the storm process's own source address.
inline in_addr_t StormSource(int source) {
  return htonl((127u << 24) | static_cast<uint32_t>(2 + source));
}

// A socket for StartConnect, made ahead; -1 when none could be made.
inline int NewSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// A non-blocking connection attempt to port from the source address, on fd (made ahead with
// NewSocket, or made here when -1); -1 when none could be made.
inline int StartConnect(uint16_t port, in_addr_t source, int fd = -1) {
  if (fd < 0) fd = NewSocket();
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The storm process's body: count connections of mode ("slow" or "asking", the latter sending
// request) to port from source, until standard input ends. Returns the exit status.
inline int RunStorm(uint16_t port, int count, std::string_view mode, int source,
                    const std::string& request) {
  RaiseOwnDescriptorLimit();
  ::signal(SIGPIPE, SIG_IGN);
  const bool slow = mode == "slow";
  const in_addr_t from = StormSource(source);
  struct Conn {
    int fd = -1;
    bool connected = false;
    bool body = false;  // a slow writer of a body (after a whole header block)
    std::string in;
  };
  std::vector<Conn> conns(static_cast<size_t>(count));
  long long answers = 0, answered_ok = 0;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event in{};
  in.events = EPOLLIN | EPOLLHUP;
  in.data.u64 = ~0ull;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, 0, &in);
  const std::string slow_head =
      "GET /continuity-api/v1/goals HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  const std::string body_head =
      "POST /continuity-api/v1/commands/start_goal HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n";
  auto open = [&](size_t i) {
    Conn& c = conns[i];
    c = Conn{};
    c.body = slow && i % 2 == 1;
    c.fd = StartConnect(port, from);
    if (c.fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  };
  auto reopen = [&](size_t i) {
    if (conns[i].fd >= 0) ::close(conns[i].fd);
    open(i);
  };
  auto send_all = [](int fd, std::string_view data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  };
  for (size_t i = 0; i < conns.size(); ++i) open(i);
  std::vector<epoll_event> events(1024);
  auto next_tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<size_t> retry;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + std::chrono::seconds(1);
      // A byte a second from each slow writer; an attempt that found no socket is made again.
      for (size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (c.fd < 0) {
          open(i);
        } else if (slow && c.connected && !send_all(c.fd, "a")) {
          reopen(i);
        }
      }
    }
    const int wait_ms =
        static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  next_tick - std::chrono::steady_clock::now())
                                                  .count()));
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), wait_ms);
    for (int k = 0; k < n; ++k) {
      const uint64_t key = events[static_cast<size_t>(k)].data.u64;
      const uint32_t what = events[static_cast<size_t>(k)].events;
      if (key == ~0ull) {
        char b[64];
        if (::read(0, b, sizeof b) <= 0) {
          for (Conn& c : conns) {
            if (c.fd >= 0) ::close(c.fd);
          }
          std::printf("%lld %lld\n", answers, answered_ok);
          std::fflush(stdout);
          return 0;
        }
        continue;
      }
      const size_t i = static_cast<size_t>(key);
      Conn& c = conns[i];
      if (c.fd < 0) continue;
      if (!c.connected && (what & EPOLLOUT) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          reopen(i);
          continue;
        }
        c.connected = true;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        const bool sent =
            slow ? send_all(c.fd, c.body ? body_head : slow_head) : send_all(c.fd, request);
        if (!sent) reopen(i);
        continue;
      }
      if ((what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
      char chunk[16384];
      bool gone = false;
      for (;;) {
        const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
          if (!slow) c.in.append(chunk, static_cast<size_t>(got));
          continue;
        }
        gone = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      if (!slow) {
        // Each whole answer read asks again on a connection the server keeps.
        for (;;) {
          const size_t end = c.in.find("\r\n\r\n");
          if (end == std::string::npos) break;
          size_t length = 0;
          const size_t cl = c.in.find("Content-Length: ");
          if (cl != std::string::npos && cl < end)
            length = std::strtoul(c.in.c_str() + cl + 16, nullptr, 10);
          if (c.in.size() < end + 4 + length) break;
          const bool closing = c.in.compare(0, end, "Connection: close") == 0 ||
                               c.in.find("Connection: close") < end;
          ++answers;
          if (c.in.starts_with("HTTP/1.1 200 ")) ++answered_ok;
          c.in.erase(0, end + 4 + length);
          if (closing) {
            gone = true;
            break;
          }
          if (!gone && !send_all(c.fd, request)) gone = true;
        }
      }
      if (gone) reopen(i);
    }
  }
}

// The storm process's entry: argv after kStormFlag is port, count, mode, source; an asking
// storm's request comes first on standard input, ended by a NUL byte.
inline int StormMain(int argc, char** argv) {
  if (argc < 6) return 2;
  std::string request;
  if (std::string_view(argv[4]) == "asking") {
    char c;
    while (::read(0, &c, 1) == 1 && c != '\0') request += c;
  }
  return RunStorm(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4],
                  std::atoi(argv[5]), request);
}

// A storm process started from this program; its input kept open until Stop.
class Storm {
 public:
  Storm(uint16_t port, int count, const std::string& mode, int source,
        const std::string& request = "") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    const std::string p = std::to_string(port), n = std::to_string(count),
                      s = std::to_string(source);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl("/proc/self/exe", "storm", kStormFlag.data(), p.c_str(), n.c_str(), mode.c_str(),
              s.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (mode == "asking") (void)!::write(in_, request.c_str(), request.size() + 1);
  }
  ~Storm() { Stop(); }
  // Ends the storm; its clients' answers are then counted.
  void Stop() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (out_ >= 0) {
      std::string got;
      char chunk[256];
      for (ssize_t n; (n = ::read(out_, chunk, sizeof chunk)) > 0;)
        got.append(chunk, static_cast<size_t>(n));
      std::sscanf(got.c_str(), "%lld %lld", &answers_, &answered_ok_);
      ::close(out_);
      out_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  long long answers() const { return answers_; }
  long long answered_ok() const { return answered_ok_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  long long answers_ = 0;
  long long answered_ok_ = 0;
};

// The kernel's count of connection requests its listen queues dropped for want of room, machine
// wide (TcpExt ListenOverflows in /proc/net/netstat). The file is opened ahead and read again from
// its start: at the descriptor bound no new descriptor can be had.
class ListenOverflows {
 public:
  ListenOverflows() : fd_(::open("/proc/net/netstat", O_RDONLY | O_CLOEXEC)) {}
  ~ListenOverflows() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListenOverflows(const ListenOverflows&) = delete;
  ListenOverflows& operator=(const ListenOverflows&) = delete;

  // The count now; -1 when it cannot be read.
  long long Now() const {
    if (fd_ < 0) return -1;
    std::string text;
    char chunk[4096];
    for (ssize_t n, at = 0; (n = ::pread(fd_, chunk, sizeof chunk, at)) > 0; at += n)
      text.append(chunk, static_cast<size_t>(n));
    // Two lines per group: the names, then the values in the same order.
    for (size_t at = text.find("TcpExt:"); at != std::string::npos;
         at = text.find("TcpExt:", at + 1)) {
      const size_t names_end = text.find('\n', at);
      if (names_end == std::string::npos || text.compare(names_end + 1, 7, "TcpExt:") != 0)
        continue;
      const size_t values_end = text.find('\n', names_end + 1);
      const std::string names = text.substr(at, names_end - at);
      const std::string values = text.substr(names_end + 1, values_end - names_end - 1);
      size_t n = 0, v = 0;
      while (n < names.size() && v < values.size()) {
        const size_t n_end = std::min(names.find(' ', n), names.size());
        const size_t v_end = std::min(values.find(' ', v), values.size());
        if (names.compare(n, n_end - n, "ListenOverflows") == 0)
          return std::atoll(values.c_str() + v);
        n = n_end + 1;
        v = v_end + 1;
      }
    }
    return -1;
  }

 private:
  int fd_;
};

// One newcomer: a new connection to port that sends request; its wait for the answer's status
// line and fields (from before the connection), the status (0: none within 30 s) and whether a
// Retry-After came with it. Its socket is made ahead (NewSocket), before the storm: the server
// in this process may hold every descriptor the process has while the storm runs, and the
// newcomer, another program's client in truth, must not go without one for that.
struct Probe {
  double seconds = 0;
  int status = 0;
  bool retry_after = false;
};

inline Probe ProbeOnce(uint16_t port, const std::string& request, int socket) {
  Probe p;
  const auto start = std::chrono::steady_clock::now();
  const int fd = StartConnect(port, htonl(INADDR_LOOPBACK), socket);
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  if (fd < 0) return p;
  pollfd w{fd, POLLOUT, 0};
  std::string in;
  if (::poll(&w, 1, 30000) == 1 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                       static_cast<ssize_t>(request.size())) {
    while (in.find("\r\n\r\n") == std::string::npos && elapsed() < 30) {
      pollfd r{fd, POLLIN, 0};
      if (::poll(&r, 1, 1000) != 1) continue;
      char chunk[16384];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<size_t>(n));
    }
  }
  p.seconds = elapsed();
  ::close(fd);
  if (in.starts_with("HTTP/1.1 ") && in.find("\r\n\r\n") != std::string::npos) {
    p.status = std::atoi(in.c_str() + 9);
    p.retry_after = in.find("\r\nRetry-After: ") < in.find("\r\n\r\n");
  }
  return p;
}

}  // namespace darovidiz::bench
