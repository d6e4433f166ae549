// Loopback HTTP for the benchmarks: a server serving on its own thread, one keep-alive client
// connection that reads each answer by its Content-Length, and per-iteration latencies reported
// as p50 and p99 counters.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http.h"

namespace darovidiz::bench {

// A server serving on its own thread while the benchmark runs.
class Serving {
 public:
  explicit Serving(std::shared_ptr<platform::http::Handler> handler,
                   platform::http::Options options = {}) {
    auto listened =
        platform::http::Server::Listen("127.0.0.1", 0, std::move(handler), std::move(options));
    if (!listened) std::abort();
    server_ = std::move(*listened);
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~Serving() {
    (void)server_->Shutdown(std::chrono::seconds(5));
    serving_.wait();
  }
  uint16_t port() const { return server_->Port(); }

 private:
  std::unique_ptr<platform::http::Server> server_;
  std::future<platform::errors::Status> serving_;
};

// A benchmark's client socket waits at most 30 s for each send and receive, so that a server
// that never answers ends the run (its read fails) rather than hanging it.
inline void WithTimeouts(int fd) {
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

// One keep-alive connection: sends a request and reads one answer by its Content-Length.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    WithTimeouts(fd_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
  ~Client() { ::close(fd_); }

  // The status of the answer, 0 when the connection failed; body holds the answer's body and
  // head its status line and header fields.
  int RoundTrip(const std::string& request, std::string& head, std::string& body) {
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += static_cast<size_t>(n);
    }
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    head.assign(buffer_, 0, end);
    buffer_.erase(0, end + 4);
    const int status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    const size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
    while (buffer_.size() < length) {
      if (!Fill()) return 0;
    }
    body.assign(buffer_, 0, length);
    buffer_.erase(0, length);
    return status;
  }

 private:
  bool Fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

// A listener on a port of loopback the system picks, with the backlog; addr is its address.
inline int LoopbackListener(int backlog, sockaddr_in& addr) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  return listener;
}

// The floor of every loopback HTTP figure: a bare TCP echo written with plain sockets, one
// thread serving and the benchmark's thread asking, TCP_NODELAY on both ends. RoundTrip sends
// the bytes and reads as many back. Given an answer function instead, the serving thread reads
// each request whole (to its blank line), calls it on the request and sends what it returns (or
// closes the connection when it returns nothing): the least a server can do around that work.
class BareEcho {
 public:
  explicit BareEcho(std::function<std::string(std::string_view)> answer = nullptr)
      : answer_(std::move(answer)) {
    sockaddr_in addr{};
    listener_ = LoopbackListener(1, addr);
    server_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char chunk[16384];
      std::string request;
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        std::string_view out(chunk, static_cast<size_t>(n));
        std::string answer;
        if (answer_) {
          request.append(out);
          if (!request.ends_with("\r\n\r\n")) continue;
          answer = answer_(request);
          request.clear();
          if (answer.empty()) break;  // the work failed: the client sees the connection end
          out = answer;
        }
        for (size_t sent = 0; sent < out.size();) {
          const ssize_t m = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (m <= 0) break;
          sent += static_cast<size_t>(m);
        }
      }
      ::close(fd);
    });
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    WithTimeouts(client_);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
  ~BareEcho() {
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    server_.join();
    ::close(listener_);
  }

  // Reads back expect bytes, or as many as were sent when expect is zero.
  bool RoundTrip(const std::string& bytes, size_t expect = 0) {
    if (expect == 0) expect = bytes.size();
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    char chunk[16384];
    for (size_t got = 0; got < expect;) {
      const ssize_t n = ::recv(client_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  std::function<std::string(std::string_view)> answer_;
  std::thread server_;
};

// Records each iteration's latency and reports the percentiles as counters (microseconds).
class Latencies {
 public:
  void Add(std::chrono::steady_clock::duration d) { samples_.push_back(d); }
  void Report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) {
      const size_t i = std::min(samples_.size() - 1, static_cast<size_t>(q * samples_.size()));
      return std::chrono::duration<double, std::micro>(samples_[i]).count();
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<std::chrono::steady_clock::duration> samples_;
};

// Runs the benchmark's iterations as echoes of request over a BareEcho, reporting their latency.
inline void EchoIterations(benchmark::State& state, const std::string& request) {
  BareEcho echo;
  Latencies latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = echo.RoundTrip(request);
    latencies.Add(std::chrono::steady_clock::now() - start);
    if (!ok) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  latencies.Report(state);
}

// Runs the benchmark's iterations as round trips of request to a BareEcho that answers each one
// with work(), reporting their latency; an empty answer from work fails the run.
inline void BareServerIterations(benchmark::State& state, const std::string& request,
                                 const std::function<std::string()>& work) {
  const size_t size = work().size();
  if (size == 0) {
    state.SkipWithError("the bare server's work failed");
    return;
  }
  BareEcho server([&](std::string_view) { return work(); });
  Latencies latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = server.RoundTrip(request, size);
    latencies.Add(std::chrono::steady_clock::now() - start);
    if (!ok) {
      state.SkipWithError("bare server failed");
      break;
    }
  }
  latencies.Report(state);
}

// The reference for a new connection's answer: a bare listener on plain sockets whose thread
// takes each connection, reads its request to the blank line, writes the fixed answer, ends its
// side and closes once the client has ended its own: the least a server does per connection.
class BareAnswering {
 public:
  explicit BareAnswering(std::string answer) : answer_(std::move(answer)) {
    sockaddr_in addr{};
    listener_ = LoopbackListener(4096, addr);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // the listener was shut down
        WithTimeouts(fd);
        char chunk[16384];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          request.append(chunk, static_cast<size_t>(n));
        }
        (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
        ::close(fd);
      }
    });
  }
  ~BareAnswering() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  std::string answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace darovidiz::bench
