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

TEST(RunTest, PrintsTheReadinessLineForTheBoundPortAndStopsWithTheContext) {
  LineBuf buf;
  std::ostream out(&buf);
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  std::promise<errors::Status> done;
  std::thread run([&] { done.set_value(gateway::Run(ctx, std::make_shared<Hello>(), &out)); });
  std::optional<std::string> line = buf.lines.Recv();
  ASSERT_TRUE(line);
  const std::string prefix = R"({"status":"ready","origin":"http://127.0.0.1:)";
  ASSERT_TRUE(line->starts_with(prefix)) << *line;
  ASSERT_TRUE(line->ends_with("\"}\n")) << *line;
  const std::string port = line->substr(prefix.size(), line->size() - prefix.size() - 3);
  ASSERT_FALSE(port.empty());
  for (char c : port) ASSERT_TRUE(c >= '0' && c <= '9') << *line;
  // The origin is the port actually served.
  EXPECT_EQ(Curl("http://127.0.0.1:" + port + "/x"), "hello /x");
  cancel();
  errors::Status result = done.get_future().get();
  run.join();
  EXPECT_TRUE(result) << result.error().Message();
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

}  // namespace
}  // namespace darovidiz::gateway
