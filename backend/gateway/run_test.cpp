#include "gateway/run.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "gateway/routes.h"
#include "platform/oracle/oracle.h"
#include "platform/sync/channel.h"

namespace darovidiz::gateway {
namespace {

namespace http = platform::http;
namespace sync = platform::sync;
namespace oracle = platform::oracle;

// An output stream whose flushed text is handed to the test thread.
class LineBuf : public std::stringbuf {
 public:
  sync::Channel<std::string> lines{4};

 protected:
  int sync() override {
    (void)lines.Send(str());
    str("");
    return 0;
  }
};

class Hello : public http::Handler {
 public:
  void Serve(const http::Request& request, http::Response& response) override {
    response.body = "hello " + request.path;
  }
};

// Blocks until released, whatever happens to its request.
class Stuck : public http::Handler {
 public:
  std::promise<void> entered;
  std::shared_future<void> release;
  void Serve(const http::Request&, http::Response& response) override {
    entered.set_value();
    release.wait();
    response.body = "late";
  }
};

std::string Curl(const std::string& url) {
  auto out = oracle::RunPython(R"(
import subprocess, sys
r = subprocess.run(["curl", "-s", "--max-time", "20", sys.argv[1]], capture_output=True)
sys.stdout.write(r.stdout.decode())
)",
                               {url});
  return out.value_or("<no curl>");
}

// Run serving handler on a thread of the test, with the readiness line it printed and the port
// named in it; Stop ends the context and gives Run's result.
struct Serving {
  explicit Serving(std::shared_ptr<http::Handler> handler) : out(&buf) {
    thread =
        std::thread([this, handler] { done.set_value(gateway::Run(scope.ctx, handler, &out)); });
    line = buf.lines.Recv().value_or("");
    const std::string prefix = R"({"status":"ready","origin":"http://127.0.0.1:)";
    if (line.starts_with(prefix) && line.ends_with("\"}\n")) {
      port = line.substr(prefix.size(), line.size() - prefix.size() - 3);
    }
  }
  errors::Status Stop() {
    scope.cancel();
    errors::Status result = done.get_future().get();
    thread.join();
    return result;
  }
  LineBuf buf;
  std::ostream out;
  sync::WithCancelResult scope = sync::WithCancel(sync::Background());
  std::promise<errors::Status> done;
  std::thread thread;
  std::string line;
  std::string port;  // empty when the line is not the readiness line
};

TEST(RunTest, PrintsTheReadinessLineForTheBoundPortAndStopsWithTheContext) {
  Serving run(std::make_shared<Hello>());
  ASSERT_FALSE(run.port.empty()) << run.line;
  for (char c : run.port) ASSERT_TRUE(c >= '0' && c <= '9') << run.line;
  // The origin is the port actually served.
  EXPECT_EQ(Curl("http://127.0.0.1:" + run.port + "/x"), "hello /x");
  errors::Status result = run.Stop();
  EXPECT_TRUE(result) << result.error().Message();
}

// A thousand clients hold kept-alive connections at once: each is answered, and each connection
// stays open for a second request while all the others stay open too.
TEST(RunTest, AThousandKeptAliveClientsAreServedAtOnce) {
  Serving run(std::make_shared<Hello>());
  ASSERT_FALSE(run.port.empty()) << run.line;
  auto answered = oracle::RunPython(R"(
import socket, sys
port = int(sys.argv[1])
conns = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(1000)]
def ask(c, path):
    c.sendall(("GET /" + path + " HTTP/1.1\r\nHost: h\r\n\r\n").encode())
def answer(c):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(4096)
        if not chunk:
            return "closed"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        chunk = c.recv(4096)
        if not chunk:
            return "closed"
        body += chunk
    return head.split(b" ")[1].decode() + " " + body.decode()
ok = 0
for round in ("a", "b"):
    for c in conns:
        ask(c, round)
    for c in conns:
        if answer(c) == "200 hello /" + round:
            ok += 1
print(ok)
)",
                                    {run.port});
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, "2000\n");
  EXPECT_TRUE(run.Stop());
}

TEST(RunTest, AnEndedContextStillPrintsTheLineAndReturnsNothing) {
  std::ostringstream out;
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  cancel();
  errors::Status result = gateway::Run(ctx, std::make_shared<Hello>(), &out);
  EXPECT_TRUE(result);
  EXPECT_TRUE(out.str().starts_with(R"({"status":"ready","origin":"http://127.0.0.1:)"));
}

TEST(RunTest, TheStopSignalEndsServingLikeTheContext) {
  std::ostringstream out;
  StopSignal stop(0);
  stop.Close();
  EXPECT_TRUE(gateway::Run(sync::Background(), std::make_shared<Hello>(), &out, &stop));
  EXPECT_FALSE(out.str().empty());
}

TEST(RunTest, ArgumentsAreCheckedHandlerFirst) {
  std::ostringstream out;
  auto none = gateway::Run(sync::Background(), nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "gateway: nil handler");
  auto writer = gateway::Run(sync::Background(), std::make_shared<Hello>(), nullptr);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().Message(), "gateway: readiness writer is required");
  EXPECT_TRUE(out.str().empty());
}

TEST(RunTest, AFailedReadinessWriteStartsNoServer) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(gateway::Run(sync::Background(), std::make_shared<Hello>(), &out));
}

// A request that never ends does not hold Run past the shutdown bound: Run returns while the
// handler is still blocked, and the handler is released only afterwards.
TEST(RunTest, ARunningRequestDoesNotHoldTheReturnPastTheBound) {
  LineBuf buf;
  std::ostream out(&buf);
  auto stuck = std::make_shared<Stuck>();
  std::promise<void> release;
  stuck->release = release.get_future().share();
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  std::promise<errors::Status> done;
  std::thread run([&, ctx = ctx] { done.set_value(gateway::Run(ctx, stuck, &out)); });
  std::optional<std::string> line = buf.lines.Recv();
  ASSERT_TRUE(line);
  const std::string prefix = R"({"status":"ready","origin":")";
  const std::string origin = line->substr(prefix.size(), line->size() - prefix.size() - 3);
  std::thread client([origin] { (void)Curl(origin + "/slow"); });
  stuck->entered.get_future().wait();
  cancel();
  errors::Status result = done.get_future().get();  // returns with the handler still blocked
  run.join();
  EXPECT_TRUE(result);
  release.set_value();
  client.join();
}

// The server's connections, parked clients and lingering busy answers fit the descriptors the
// process may hold, with room left for the daemon's own; where descriptors are many, the bound is
// the gateway's own.
TEST(RunTest, ConnectionBoundsFollowTheDescriptorLimit) {
  for (const uint64_t limit :
       {uint64_t{256}, uint64_t{1024}, uint64_t{2200}, uint64_t{20000}, uint64_t{1} << 40}) {
    SCOPED_TRACE(limit);
    const ConnectionBounds b = BoundsFor(limit);
    EXPECT_GT(b.connections, 0u);
    EXPECT_GT(b.parked, 0u);
    EXPECT_GT(b.lingering, 0u);
    EXPECT_LE(b.connections, kMaxConnections);
    if (limit <= 20000) {
      EXPECT_LE(b.connections + b.parked + b.lingering + 192, limit);
    }
  }
  EXPECT_EQ(BoundsFor(20000).connections, kMaxConnections);
  EXPECT_LT(BoundsFor(1024).connections, 512u);
}

}  // namespace
}  // namespace darovidiz::gateway
