// The daemon out of descriptors, through a real serve with the scripted agent: with no descriptor
// free every request is answered busy (503 with Retry-After), never as a fault, and nothing it
// took in is lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/darovidiz/agent_serve_testing.h"
#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;

using testing::Body;
using testing::Curl;
using testing::Daemon;
using testing::kToken;
using testing::Member;

// A kept-alive connection of the test's own to the daemon: one request at a time, each answer
// read whole by its Content-Length.
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~Connection() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    bool RetryAfter() const { return head.find("\r\nRetry-After: ") != std::string::npos; }
  };
  // The answer to request, or none when the connection ended first. The poll bound only keeps a
  // broken daemon from hanging the test; no assertion depends on it.
  std::optional<Answer> Ask(const std::string& request) {
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(request.size()))
      return std::nullopt;
    std::string in;
    size_t end = std::string::npos;
    size_t length = 0;
    while (end == std::string::npos || in.size() < end + 4 + length) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 120000) != 1) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      in.append(chunk, static_cast<size_t>(n));
      if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = in.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 18));
      }
    }
    Answer a;
    a.head = in.substr(0, end + 2);
    a.body = in.substr(end + 4, length);
    a.status = std::atoi(in.c_str() + 9);
    return a;
  }

 private:
  int fd_ = -1;
};

// Whether a busy answer is the gateway's JSON refusal, as every route's refusal is.
bool BusyInJSON(const Connection::Answer& a) {
  return a.head.find("\r\nContent-Type: application/json") != std::string::npos &&
         a.body.starts_with(R"({"code":"gateway_busy",)");
}

// Clients on a thread of their own, each keeping request outstanding on its connection at every
// moment (the next sent as soon as an answer is read) and opening a connection again when the
// daemon ends one, until the storm is destroyed. Counts the answers read.
class AskingStorm {
 public:
  AskingStorm(uint16_t port, size_t count, std::string request)
      : port_(port), request_(std::move(request)), conns_(count) {
    thread_ = std::thread([this] { Run(); });
  }
  ~AskingStorm() {
    stop_.store(true);
    thread_.join();
  }
  size_t answers() const { return answers_.load(); }

 private:
  struct Conn {
    int fd = -1;
    bool connected = false;
    std::string in;
  };
  void Open(size_t i) {
    Conn& c = conns_[i];
    if (c.fd >= 0) ::close(c.fd);
    c = Conn{};
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return;
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }
  bool Ask(Conn& c) {
    return ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request_.size());
  }
  void Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < conns_.size(); ++i) Open(i);
    std::vector<epoll_event> events(512);
    while (!stop_.load()) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 100);
      for (int k = 0; k < n; ++k) {
        const size_t i = events[static_cast<size_t>(k)].data.u64;
        Conn& c = conns_[i];
        if (c.fd < 0) continue;
        if (!c.connected) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0 || (events[static_cast<size_t>(k)].events & EPOLLOUT) == 0) {
            Open(i);
            continue;
          }
          c.connected = true;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = i;
          ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
          if (!Ask(c)) Open(i);
          continue;
        }
        char chunk[16384];
        bool gone = false;
        for (;;) {
          const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (got > 0) {
            c.in.append(chunk, static_cast<size_t>(got));
            continue;
          }
          gone = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        for (size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
          const size_t at = c.in.find("\r\nContent-Length: ");
          const size_t length =
              at != std::string::npos && at < end ? std::stoul(c.in.substr(at + 18)) : 0;
          if (c.in.size() < end + 4 + length) break;
          const bool closing = c.in.find("\r\nConnection: close\r\n") < end;
          c.in.erase(0, end + 4 + length);
          answers_.fetch_add(1);
          if (closing || !Ask(c)) {
            gone = true;
            break;
          }
        }
        if (gone) Open(i);
      }
    }
    for (Conn& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(ep_);
  }

  const uint16_t port_;
  const std::string request_;
  std::vector<Conn> conns_;
  int ep_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answers_{0};
  std::thread thread_;
};

class ServeDescriptorLimitsTest : public testing::AgentServeTest {
 protected:
  void SetUp() override {
    AgentServeTest::SetUp();
    if (IsSkipped()) return;
    Register(testing::kOneModelScenario);
  }
  std::vector<std::string> Args() {
    return testing::GenericServeArgs(root_, node_, registrations_);
  }
};

// Once serve runs, its bound is brought down to a few descriptors more than it holds; kept-alive
// connections take them until a new one is told busy by the accept loop. Then requests on the
// connections held, of every way a request takes (the continuity bridge's read and command, the
// session host's runtime connection, the gateway's readiness and page file),
// are each answered 2xx or 503 with Retry-After, never a fault, and the store's answers name the
// shortage. With descriptors back, the command sent again under its key is taken, once.
//
// A sanitizer build cannot take part: its checks of a virtual call need a pipe of their own and
// stop the program when none can be had. It runs on the build DAROVIDIZ_TEST_SERVE_EXECUTABLE
// names (the test script runs it on the release build).
TEST_F(ServeDescriptorLimitsTest, OutOfDescriptorsEveryRequestIsAnsweredBusy) {
#if defined(__SANITIZE_ADDRESS__)
  if (testing::ServeExecutable() == DAROVIDIZ_EXECUTABLE)
    GTEST_SKIP() << "a sanitizer build of the daemon; set DAROVIDIZ_TEST_SERVE_EXECUTABLE to a "
                    "release build";
#endif
  Daemon serve(Args(), home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const uint16_t port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  const std::string netloc = origin.substr(std::string("http://").size());
  const std::string session = testing::NewBridgeSession(origin, "limits-session-1");
  ASSERT_FALSE(session.empty());
  const std::string page = "Host: " + netloc + "\r\nX-Vantorel-Desktop-Token: " + kToken +
                           "\r\nOrigin: " + origin + "\r\nSec-Fetch-Site: same-origin\r\n";
  const std::string bridge = page +
                             "X-Vantorel-Bridge-Client: dashboard-v1\r\n"
                             "X-Vantorel-Bridge-Session: " +
                             session + "\r\nContent-Type: application/json\r\n";
  const std::string host = page +
                           "Content-Type: application/json\r\n"
                           "X-Vantorel-Session-Host-Client: dashboard-v1\r\n"
                           "X-Vantorel-Workspace-Id: local\r\n"
                           "X-Vantorel-Agent-Id: dashboard-browser\r\n"
                           "X-Vantorel-Host-Id: opencode\r\n";
  const std::string goal =
      R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser",)"
      R"("title":"Ship it","description":"Ship the release","criteria":["Tests pass"],)"
      R"("constraints":[],"tags":[]})";
  const std::string list = "GET /continuity-api/v1/goals HTTP/1.1\r\n" + bridge + "\r\n";
  const std::string command =
      "POST /continuity-api/v1/commands/start_goal HTTP/1.1\r\n" + bridge +
      "Idempotency-Key: limits-goal-1\r\nContent-Length: " + std::to_string(goal.size()) +
      "\r\n\r\n" + goal;
  const std::string health = "GET /health HTTP/1.1\r\n" + page + "\r\n";

  // Its bound brought down to what it holds and a few more.
  const int pid = serve.child().Pid();
  size_t open = 0;
  for ([[maybe_unused]] const auto& fd :
       stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++open;
  const rlimit low{open + 24, open + 24};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<Connection>> held;
  while (true) {
    auto c = std::make_unique<Connection>(port);
    auto a = c->Ask(health);
    ASSERT_TRUE(a) << "a new connection at the bound had no answer";
    if (a->status != 200) {
      EXPECT_EQ(a->status, 503) << a->head;
      EXPECT_TRUE(a->RetryAfter()) << a->head;
      EXPECT_TRUE(BusyInJSON(*a)) << a->head << a->body;
      break;
    }
    held.push_back(std::move(c));
    ASSERT_LT(held.size(), 64u) << "the daemon never ran out of descriptors";
  }
  struct Case {
    const char* what;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"goal list", list},
      {"goal command", command},
      {"runtime connection",
       "POST /session-host-api/v1/runtime HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}"},
      {"readiness", "GET /ready HTTP/1.1\r\n" + page + "\r\n"},
      {"page file", "GET /index.html HTTP/1.1\r\n" + page + "\r\n"},
  };
  ASSERT_GE(held.size(), cases.size());
  int shortage = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto a = held[i]->Ask(cases[i].request);
    ASSERT_TRUE(a) << "no answer";
    if (a->status == 503) {
      EXPECT_TRUE(a->RetryAfter()) << a->head;
      // An API route's refusal is the routes' JSON whoever gave it (the route, or the server
      // with no room): a code the caller can read.
      if (cases[i].request.find("-api/") != std::string::npos) {
        EXPECT_NE(a->body.find("\"code\":\""), std::string::npos) << a->head << a->body;
      }
      if (a->body.find("no file descriptor free") != std::string::npos) ++shortage;
    } else {
      EXPECT_TRUE(a->status >= 200 && a->status < 300) << a->head << a->body;
    }
  }
  EXPECT_GT(shortage, 0) << "no answer named the shortage: the requests met none";

  // Descriptors back: the command sent again is taken (or its first taking is replayed), and the
  // goal is there once.
  held.clear();
  Connection again(port);
  auto a = again.Ask(command);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->status == 200 || a->status == 201) << a->head << a->body;
  auto goals = again.Ask(list);
  ASSERT_TRUE(goals);
  EXPECT_EQ(goals->status, 200) << goals->body;
  size_t count = 0;
  for (size_t at = goals->body.find("\"Ship it\""); at != std::string::npos;
       at = goals->body.find("\"Ship it\"", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << goals->body;
  serve.child().Stdin().Close();
  EXPECT_EQ(serve.Wait(), 0);
}

// Started under a low hard descriptor limit (1,024, then 2,200: below the 2,048 places the
// gateway holds where descriptors allow), serve keeps its connections within what it may hold:
// among 500 more clients than its limit, each keeping a request outstanding and opening a
// connection again when one ends, new clients asking for the page file, the goal list and the
// readiness are each answered 200 (a place turns over to each; one told busy with Retry-After asks
// again), never left unconnected or unanswered for want of a descriptor.
//
// Its descriptors run out at moments, so, as above, it runs on a release build of the daemon.
TEST_F(ServeDescriptorLimitsTest, UnderALowHardLimitNewClientsAmongAStormAreServed) {
#if defined(__SANITIZE_ADDRESS__)
  if (testing::ServeExecutable() == DAROVIDIZ_EXECUTABLE)
    GTEST_SKIP() << "a sanitizer build of the daemon; set DAROVIDIZ_TEST_SERVE_EXECUTABLE to a "
                    "release build";
#endif
  for (const uint64_t limit : {uint64_t{1024}, uint64_t{2200}}) {
    SCOPED_TRACE(limit);
    Daemon serve(Args(), home_, {}, limit);
    const std::string origin = serve.Origin();
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    const uint16_t port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    const std::string netloc = origin.substr(std::string("http://").size());
    const std::string session = testing::NewBridgeSession(origin, "low-limit-session");
    ASSERT_FALSE(session.empty());
    const std::string page = "Host: " + netloc + "\r\nX-Vantorel-Desktop-Token: " + kToken +
                             "\r\nOrigin: " + origin + "\r\nSec-Fetch-Site: same-origin\r\n";
    const std::string health = "GET /health HTTP/1.1\r\n" + page + "\r\n";
    {
      AskingStorm storm(port, limit + 500, health);
      // Every place is taken and turning over before the newcomers come.
      while (storm.answers() < limit) std::this_thread::yield();
      struct Case {
        const char* what;
        std::string request;
      };
      const std::vector<Case> cases = {
          {"page file", "GET /index.html HTTP/1.1\r\n" + page + "\r\n"},
          {"goal list",
           "GET /continuity-api/v1/goals HTTP/1.1\r\n" + page +
               "X-Vantorel-Bridge-Client: dashboard-v1\r\nX-Vantorel-Bridge-Session: " + session +
               "\r\n\r\n"},
          {"readiness", "GET /ready HTTP/1.1\r\n" + page + "\r\n"},
      };
      // Told busy (a loaded machine serves the storm slower than the wait for room), a newcomer
      // asks again after the Retry-After it was given, as a client does, until it is served:
      // what is shown here is that it is, not how soon (the newcomer benchmarks measure that).
      for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int status = 0;
        for (int attempt = 0; attempt < 120 && status != 200; ++attempt) {
          Connection newcomer(port);
          auto a = newcomer.Ask(c.request);
          ASSERT_TRUE(a) << "no answer";
          status = a->status;
          if (status == 200) break;
          ASSERT_EQ(status, 503) << a->head << a->body;
          ASSERT_TRUE(a->RetryAfter()) << a->head;
          EXPECT_TRUE(BusyInJSON(*a)) << a->head << a->body;
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        EXPECT_EQ(status, 200);
      }
    }
    serve.child().Stdin().Close();
    EXPECT_EQ(serve.Wait(), 0) << serve.Errors();
  }
}

// 2,500 clients that pipeline 50 requests each and never read an answer hold what their
// connections buffer while they stay; once they have gone, the daemon gives that memory back to
// the system: its resident memory comes back within 32 MiB of what it was before them. Measured
// on the release build, whose allocator is the C library's (the sanitizers bring their own).
TEST_F(ServeDescriptorLimitsTest, PipeliningClientsThatNeverReadLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__)
  if (testing::ServeExecutable() == DAROVIDIZ_EXECUTABLE)
    GTEST_SKIP() << "a sanitizer build of the daemon; set DAROVIDIZ_TEST_SERVE_EXECUTABLE to a "
                    "release build";
#endif
  constexpr size_t kClients = 2500;
  constexpr int kPipelined = 50;
  Daemon serve(Args(), home_);
  const std::string origin = serve.Origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const uint16_t port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  const std::string netloc = origin.substr(std::string("http://").size());
  const std::string health = "GET /health HTTP/1.1\r\nHost: " + netloc +
                             "\r\nX-Vantorel-Desktop-Token: " + kToken + "\r\nOrigin: " + origin +
                             "\r\nSec-Fetch-Site: same-origin\r\n\r\n";
  const int pid = serve.child().Pid();
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  auto rss_kb = [&]() -> int64_t {
    const std::string status = testing::ProcFile(status_path);
    const size_t at = status.find("\nVmRSS:");
    return at == std::string::npos ? -1 : std::stoll(status.substr(at + 7));
  };
  auto descriptors = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != stdfs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  // At rest, once it has answered on a few connections.
  for (int i = 0; i < 20; ++i) {
    Connection warm(port);
    auto a = warm.Ask(health);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200);
  }
  const int64_t before = rss_kb();
  const size_t open_before = descriptors();
  ASSERT_GT(before, 0);
  std::string pipelined;
  for (int i = 0; i < kPipelined; ++i) pipelined += health;
  std::vector<int> clients;
  for (size_t i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
    (void)::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Until the daemon's memory stops growing: it has read and answered what it will.
  int64_t held = rss_kb();
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t now = rss_kb();
    if (now <= held) break;
    held = now;
  }
  for (int fd : clients) ::close(fd);
  // Once the daemon has let their connections go.
  for (int i = 0; i < 600 && descriptors() > open_before + 16; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int64_t after = rss_kb();
  for (int i = 0; i < 200 && after > before + 32 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = rss_kb();
  }
  std::printf("daemon RSS %lld kB at rest, %lld kB among the clients, %lld kB after them\n",
              static_cast<long long>(before), static_cast<long long>(held),
              static_cast<long long>(after));
  EXPECT_LE(after, before + 32 * 1024);
  serve.child().Stdin().Close();
  EXPECT_EQ(serve.Wait(), 0) << serve.Errors();
}

}  // namespace
}  // namespace darovidiz::cmd
