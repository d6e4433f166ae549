// What a connection holds of the server while others wait: its place, given up after an answer
// while a newcomer waits for room, and the answers its client has not read, bounded.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/server_testing.h"

namespace darovidiz::platform::http {
namespace {

using namespace std::chrono_literals;

using testing::RawClient;
using testing::Running;

// A client that keeps its connection asking: each answer read, it asks again at once, and opens a
// connection again when the server closes its own. Counts its answers, and those that closed.
class Asker {
 public:
  explicit Asker(uint16_t port) : thread_([this, port] { Run(port); }) {}
  ~Asker() {
    stop_.store(true);
    thread_.join();
  }
  int answers() const { return answers_.load(); }
  int closed() const { return closed_.load(); }

 private:
  void Run(uint16_t port) {
    while (!stop_.load()) {
      RawClient c(port);
      while (!stop_.load() && c.Send("GET /ask HTTP/1.1\r\n\r\n")) {
        auto r = c.Read();
        if (!r) break;
        answers_.fetch_add(1);
        if (r->head.find("Connection: close\r\n") != std::string::npos) {
          closed_.fetch_add(1);
          break;
        }
      }
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// Every place is held by a client that keeps asking, none idle nor past its phase's share, so no
// connection would give way. A newcomer that waits for room at the server, and one parked by the
// accept loop behind it, are each served 200: while they wait, a connection that finishes an
// answer closes ("Connection: close") and its place goes to them in the order they came. The wait
// for room is long (10 s), so that a loaded machine does not change the outcome: without the
// turnover both would be told busy once it passed.
TEST(TurnoverTest, APlaceTurnsOverToNewcomersWhileClientsKeepAsking) {
  auto handler = std::make_shared<testing::EchoHandler>();
  Options options;
  options.max_connections = 2;
  // No phase holds its share (a connection at or past it would give way).
  options.max_header_phase = 3;
  options.max_body_phase = 3;
  options.at_bound_wait = 10s;
  Running run(handler, options);
  std::vector<std::unique_ptr<Asker>> askers;
  for (int i = 0; i < 2; ++i) askers.push_back(std::make_unique<Asker>(run.port()));
  for (auto& a : askers) {
    while (a->answers() == 0) std::this_thread::yield();
  }
  EXPECT_EQ(askers[0]->closed() + askers[1]->closed(), 0)
      << "a place turned over with no one waiting";
  RawClient first(run.port());
  RawClient second(run.port());
  ASSERT_TRUE(first.Send("GET /first HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(second.Send("GET /second HTTP/1.1\r\n\r\n"));
  for (RawClient* c : {&first, &second}) {
    auto r = c->Read();
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 200) << r->head;
  }
  // An asker whose place went to them has read its closing answer, or soon will. The bound only
  // keeps a broken server from hanging the test.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (askers[0]->closed() + askers[1]->closed() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_GT(askers[0]->closed() + askers[1]->closed(), 0);
}

// Answers of 16 KiB to a client that pipelines 2,000 requests and reads none: the server takes
// requests only while what it has written and the client has not taken stays under its bound
// (64 KiB, and the client's own small receive buffer), not as far as the system would buffer
// (megabytes on loopback, for over a hundred such answers). The connection ends at the write
// deadline; the count of requests handled is then final.
TEST(TurnoverTest, AnswersAClientNeverReadsAreBoundedPerConnection) {
  class Sized : public Handler {
   public:
    void Serve(const Request&, Response& res) override {
      calls.fetch_add(1);
      res.body.assign(16384, 'a');
    }
    std::atomic<int> calls{0};
  };
  auto handler = std::make_shared<Sized>();
  Options options;
  options.write_timeout = 1s;
  Running run(handler, options);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(run.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Requests with a filler field, so that the server still holds unread ones when it ends the
  // connection (which it then resets): their sender stops at that end.
  const std::string request = "GET /a HTTP/1.1\r\nX-Filler: " + std::string(1000, 'f') + "\r\n\r\n";
  std::thread sender([fd, &request] {
    for (int i = 0; i < 2000; ++i) {
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size()))
        return;
    }
  });
  // Nothing is read: the end of the connection is its error or hang-up alone. The poll bound only
  // keeps a broken server from hanging the test.
  bool ended = false;
  for (int i = 0; i < 120 && !ended; ++i) {
    pollfd p{fd, 0, 0};
    ended = ::poll(&p, 1, 1000) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  EXPECT_TRUE(ended) << "the connection never ended";
  ::close(fd);
  EXPECT_GT(handler->calls.load(), 0);
  EXPECT_LT(handler->calls.load(), 32) << "the server took answers far past its bound";
}

}  // namespace
}  // namespace darovidiz::platform::http
