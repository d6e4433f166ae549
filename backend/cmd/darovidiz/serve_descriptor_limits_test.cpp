// The daemon out of descriptors, through a real serve with the scripted agent: with no descriptor
// free every request is answered busy (503 with Retry-After), never as a fault, and nothing it
// took in is lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

}  // namespace
}  // namespace darovidiz::cmd
