// What the server's tests share: a raw client socket, a handler that echoes what it saw, one
// that blocks every request until released, and a server serving for a test's lifetime.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace darovidiz::platform::http::testing {

using namespace std::chrono_literals;

// A raw client socket, so that tests can send what a well-behaved client would not.
class RawClient {
 public:
  // A socket not connected yet (see Connect).
  RawClient() { fd_ = ::socket(AF_INET, SOCK_STREAM, 0); }
  explicit RawClient(uint16_t port) : RawClient() { Connect(port); }
  ~RawClient() { Close(); }
  // Connects to the port on loopback; takes no new descriptor.
  bool Connect(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return connected_;
  }
  bool connected() const { return connected_; }
  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  // Half-closes: no more bytes from this side, answers can still come.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response: status, headers block and body (by Content-Length); none when the server
  // closed the connection first. The poll bound only keeps a broken server from hanging the
  // test; no assertion depends on it.
  struct Reply {
    int status = 0;
    std::string head;
    std::string body;
  };
  std::optional<Reply> Read(int poll_ms = 20000) {
    poll_ms_ = poll_ms;
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    const size_t end = buffer_.find("\r\n\r\n");
    Reply r;
    r.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    size_t length = 0;
    const std::string lower = Lower(r.head);
    const size_t cl = lower.find("content-length:");
    if (cl != std::string::npos) length = std::stoul(lower.substr(cl + 15));
    while (buffer_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  // The bytes up to and including marker, taken from what came in; none when the connection ends
  // first.
  std::optional<std::string> ReadThrough(std::string_view marker) {
    poll_ms_ = 20000;
    while (buffer_.find(marker) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    const size_t end = buffer_.find(marker) + marker.size();
    std::string out = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return out;
  }

  // Whether the server closed the connection (end of stream) with nothing more sent.
  bool ClosedByServer() {
    poll_ms_ = 20000;
    while (Fill()) {
    }
    return eof_;
  }
  // Whether the server ended the connection, by closing it or by a reset (which a close with
  // bytes the server never read gives).
  bool EndedByServer() {
    ClosedByServer();
    return eof_ || reset_;
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, poll_ms_) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = n == 0;
      reset_ = n < 0 && errno == ECONNRESET;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int poll_ms_ = 20000;
  bool connected_ = false;
  bool eof_ = false;
  bool reset_ = false;
  std::string buffer_;
};

// Answers with what it saw: "METHOD path|query value of q|body size|has_body|too_large".
class EchoHandler : public Handler {
 public:
  void Serve(const Request& req, Response& res) override {
    calls.fetch_add(1);
    if (req.path == "/missing") {
      res = NotFound();
      return;
    }
    if (req.path == "/big") {  // more than the socket buffers hold
      res.body.assign(size_t{64} << 20, 'x');
      return;
    }
    res.SetHeader("Content-Type", "text/plain");
    res.body = req.method + " " + req.path + "|" + req.QueryValue("q").value_or("-") + "|" +
               std::to_string(req.body.size()) + "|" + (req.has_body ? "body" : "nobody") + "|" +
               (req.body_too_large ? "large" : "fits") + "|" +
               std::string(req.Header("x-probe").value_or("-"));
  }
  std::atomic<int> calls{0};
};

// Blocks every request until released, or until its context ends.
class GateHandler : public Handler {
 public:
  void Serve(const Request& req, Response& res) override {
    {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
    }
    auto reg = req.context.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released || req.context.Done(); });
    if (req.context.Done()) cancelled.fetch_add(1);
    ++finished;
    cv.notify_all();
    res.body = "finished";
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  // The bound only keeps a broken server from hanging the test; no assertion depends on it.
  bool WaitFinished(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return finished >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int finished = 0;
  bool released = false;
  std::atomic<int> cancelled{0};
};

// A server serving on its own thread for the test's lifetime.
struct Running {
  Running(std::shared_ptr<Handler> handler, Options options = {}) {
    auto listened = Server::Listen("127.0.0.1", 0, std::move(handler), options);
    EXPECT_TRUE(listened.has_value());
    server = std::move(*listened);
    serving = std::async(std::launch::async, [this] { return server->Serve(); });
  }
  ~Running() {
    if (server) (void)server->Shutdown(5s);
    if (serving.valid()) serving.wait();
  }
  uint16_t port() const { return server->Port(); }
  std::unique_ptr<Server> server;
  std::future<Status> serving;
};

}  // namespace darovidiz::platform::http::testing
