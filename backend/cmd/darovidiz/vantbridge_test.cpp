// The vantbridge subcommand on real pipes, against a catalog server that stops reading its input
// and an agent that stops reading the bridge's output: a cancel ends the call blocked writing to
// the server, and the bridge ends when its input does.
#include "cmd/darovidiz/vantbridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "mcpregistry/vantbridge_config.h"
#include "platform/process/process.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
using testutil::TempDir;
using namespace std::chrono_literals;

// Far beyond any run of these tests; reaching it means the bridge hangs.
constexpr auto kHang = 60s;

// An MCP server on stdio that answers initialize and one tools/list (of `tools` tools with long
// descriptions), then (with "wait") reads the first bytes of the next line, writes its pid to the
// marker file and never reads again.
constexpr const char* kStopsReading = R"PY(
import json, os, sys, time
marker, tools, wait = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "wait"
inp = sys.stdin.buffer
def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
while True:
    line = inp.readline()
    if not line:
        sys.exit(0)
    msg = json.loads(line)
    if msg.get("method") == "initialize":
        say({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": "2025-03-26",
             "capabilities": {"tools": {}}, "serverInfo": {"name": "stuck", "version": "1"}}})
    elif msg.get("method") == "tools/list":
        say({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [
            {"name": "t%d" % i, "description": "d" * 2000, "inputSchema": {"type": "object"}}
            for i in range(tools)]}})
        break
if wait:
    inp.read(16)
with open(marker + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(marker + ".tmp", marker)
while True:
    time.sleep(60)
)PY";

class VantbridgeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    python_ = stdfs::canonical("/usr/bin/python3", ec);
    if (ec) GTEST_SKIP() << "no python3";
    std::ofstream(dir_.Join("stuck.py")) << kStopsReading;
  }

  void TearDown() override {
    // A server left behind by a failed run.
    if (stdfs::exists(marker_)) (void)::kill(std::stoi(testutil::ReadFile(marker_)), SIGKILL);
    for (int fd : {in_w_, out_r_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Starts the bridge on pipes for one catalog server of this script with `tools` tools.
  void Start(int tools, bool wait) {
    const std::string catalog = dir_.Join("catalog.json");
    std::ofstream(catalog) << R"({"revision":1,"servers":[{"id":"stuck","name":"stuck","command":")"
                           << python_ << R"(","args":[")" << dir_.Join("stuck.py") << R"(",")"
                           << marker_ << R"(",")" << tools << R"(",")" << (wait ? "wait" : "now")
                           << R"("],"enabled":true,"harnesses":["codex"],)"
                           << R"("allowCrossProvider":true}]})";
    mcpregistry::VantbridgeScope scope{"codex", "session-1", "project-1", true, {}};
    auto config = mcpregistry::VantbridgeConfig(catalog, scope);
    ASSERT_TRUE(config) << config.error().Message();
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    in_w_ = in[1];
    out_r_ = out[0];
    const std::vector<std::string> args = {
        "--catalog", catalog,     "--harness",        "codex",    "--session",   "session-1",
        "--project", "project-1", "--automatic=true", "--digest", config->digest};
    ended_ = std::async(std::launch::async, [args, in_r = in[0], out_w = out[1]] {
      platform::errors::Status s = Vantbridge(args, in_r, out_w);
      ::close(in_r);
      ::close(out_w);
      return s;
    });
  }

  void Send(const std::string& line) {
    const std::string data = line + "\n";
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t n = ::write(in_w_, rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next line the bridge wrote ("" at its end).
  std::string Next() {
    std::string line;
    char c;
    while (::read(out_r_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  // Waits for the server to stop reading (it writes the marker then).
  void AwaitStuck() {
    for (auto until = std::chrono::steady_clock::now() + kHang;
         !stdfs::exists(marker_) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(stdfs::exists(marker_)) << "the server never got the call";
  }

  // Closes the bridge's input; true once the bridge returned without error. A bridge that does
  // not return is a failure: its server is killed and its output drained so the test can end.
  bool EndsWhenItsInputEnds() {
    ::close(in_w_);
    in_w_ = -1;
    if (ended_.wait_for(kHang) != std::future_status::ready) {
      ADD_FAILURE() << "the bridge did not end when its input did";
      if (stdfs::exists(marker_)) (void)::kill(std::stoi(testutil::ReadFile(marker_)), SIGKILL);
      ::close(out_r_);
      out_r_ = -1;
      (void)ended_.get();
      return false;
    }
    platform::errors::Status s = ended_.get();
    EXPECT_TRUE(s) << s.error().Message();
    return static_cast<bool>(s);
  }

  void ListAndCall() {
    Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    EXPECT_NE(Next().find("\"result\""), std::string::npos);
    Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    const std::string listed = Next();
    const size_t at = listed.find("\"name\":\"vb_t0_");
    EXPECT_NE(at, std::string::npos) << listed.substr(0, 200);
    const std::string alias = listed.substr(at + 8, listed.find('"', at + 8) - at - 8);
    // Far larger than a pipe holds: the write blocks once the server stops reading.
    Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + alias +
         R"(","arguments":{"text":")" + std::string(900000, 'x') + R"("}}})");
  }

  TempDir dir_;
  std::string python_;
  std::string marker_ = dir_.Join("stuck.pid");
  int in_w_ = -1, out_r_ = -1;
  std::future<platform::errors::Status> ended_;
};

TEST_F(VantbridgeCommandTest, ACancelEndsACallBlockedWritingToAServerThatStoppedReading) {
  ASSERT_NO_FATAL_FAILURE(Start(1, true));
  ListAndCall();
  ASSERT_NO_FATAL_FAILURE(AwaitStuck());
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  auto answer = std::async(std::launch::async, [this] { return Next(); });
  if (answer.wait_for(kHang) != std::future_status::ready) {
    ADD_FAILURE() << "the cancelled call was never answered";
    (void)::kill(std::stoi(testutil::ReadFile(marker_)), SIGKILL);
  }
  EXPECT_EQ(answer.get(),
            R"({"error":{"code":-32000,"message":"connection cancelled; outcome unknown; )"
            R"(reconnect required"},"id":3,"jsonrpc":"2.0"})");
  // The call's connection is stopped: its server is gone.
  EXPECT_FALSE(platform::process::Alive(std::stoi(testutil::ReadFile(marker_))));
  EXPECT_TRUE(EndsWhenItsInputEnds());
}

TEST_F(VantbridgeCommandTest, TheBridgeEndsWhenItsInputEndsDuringABlockedCall) {
  ASSERT_NO_FATAL_FAILURE(Start(1, true));
  ListAndCall();
  ASSERT_NO_FATAL_FAILURE(AwaitStuck());
  EXPECT_TRUE(EndsWhenItsInputEnds());
  EXPECT_FALSE(platform::process::Alive(std::stoi(testutil::ReadFile(marker_))));
}

TEST_F(VantbridgeCommandTest, TheBridgeEndsWhenItsInputEndsWhileItsOutputIsNotRead) {
  // 200 tools of 2 KB each: the listing's answer is larger than a pipe holds, and the agent
  // reads none of it.
  ASSERT_NO_FATAL_FAILURE(Start(200, false));
  Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_NE(Next().find("\"result\""), std::string::npos);
  Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  // The bridge is blocked on its output once the pipe is full.
  const int capacity = ::fcntl(out_r_, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  int held = 0;
  for (auto until = std::chrono::steady_clock::now() + kHang;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    ASSERT_EQ(::ioctl(out_r_, FIONREAD, &held), 0);
    if (held >= capacity) break;
  }
  ASSERT_GE(held, capacity) << "the listing never filled the output";
  EXPECT_TRUE(EndsWhenItsInputEnds());
}

}  // namespace
}  // namespace darovidiz::cmd
