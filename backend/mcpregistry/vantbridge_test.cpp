// The aggregating bridge against scripted MCP servers on the official SDK: an agent's lines in,
// its answers out.
#include "mcpregistry/vantbridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "acp/artifacts/record_json.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpregistry {
namespace {

namespace process = platform::process;
using testutil::TempDir;

#ifdef DAROVIDIZ_NODE
constexpr const char* kNode = DAROVIDIZ_NODE;
#else
constexpr const char* kNode = "";
#endif
const std::string kScripted = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/mcp-server/server.mjs";

// An agent speaking to a running bridge: lines written on a pipe, answers read as they come.
class Agent {
 public:
  explicit Agent(const VantbridgeOptions& options) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    in_ = std::make_unique<process::Stream>(fds[0]);
    write_fd_ = fds[1];
    runner_ = std::thread([this, options] {
      result_ =
          RunVantbridge(sync::Background(), options, *in_, [this](std::string_view d) -> Status {
            std::lock_guard lock(mu_);
            out_ += d;
            cv_.notify_all();
            return {};
          });
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Agent() { (void)End(); }

  void Send(const std::string& line) {
    const std::string data = line + "\n";
    EXPECT_EQ(::write(write_fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The next answer line (empty once the bridge ended without one).
  std::string Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return out_.find('\n') != std::string::npos || ended_; });
    const size_t nl = out_.find('\n');
    if (nl == std::string::npos) return "";
    std::string line = out_.substr(0, nl);
    out_.erase(0, nl + 1);
    return line;
  }
  // Sends a request and reads its answer.
  std::string Ask(const std::string& line) {
    Send(line);
    return Next();
  }
  Status End() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
    if (runner_.joinable()) runner_.join();
    return result_;
  }
  // Waits for the bridge to end by itself.
  Status Ended() {
    if (runner_.joinable()) runner_.join();
    return result_;
  }

 private:
  std::unique_ptr<process::Stream> in_;
  int write_fd_ = -1;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  Status result_;
};

std::string Req(int id, std::string_view method, std::string_view params = "") {
  std::string s = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                  std::string(method) + "\"";
  if (!params.empty()) s += R"(,"params":)" + std::string(params);
  return s + "}";
}

std::string Error(int id, std::string_view message) {
  return R"({"error":{"code":-32000,"message":")" + std::string(message) + R"("},"id":)" +
         std::to_string(id) + R"(,"jsonrpc":"2.0"})";
}

class VantbridgeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(kNode).empty()) GTEST_SKIP() << "no node";
  }

  // A cross-provider catalog server on the scripted server with scenario.
  std::string Server(const std::string& id, const std::string& scenario, std::string extra = "") {
    const std::string file = dir_.Join(id + ".scenario.json");
    std::ofstream(file) << scenario;
    return R"({"id":")" + id + R"(","name":")" + id + R"(-name","command":")" + kNode +
           R"(","args":[")" + kScripted + R"(",")" + file +
           R"("],"enabled":true,"harnesses":["codex"],"allowCrossProvider":true)" + extra + "}";
  }

  void WriteCatalog(const std::vector<std::string>& servers) {
    std::string s = R"({"revision":1,"servers":[)";
    for (size_t i = 0; i < servers.size(); ++i) s += (i ? "," : "") + servers[i];
    std::ofstream(catalog_, std::ios::trunc) << s << "]}";
  }

  VantbridgeOptions Options(std::vector<std::string> unavailable = {}) {
    VantbridgeOptions o;
    o.catalog = catalog_;
    o.scope = {"codex", "session-1", "project-1", true, std::move(unavailable)};
    o.digest = VantbridgeConfig(catalog_, o.scope)->digest;
    o.environment = {"PATH=/usr/bin:/bin"};
    return o;
  }

  canonical::Value Decode(const std::string& line) { return *acp::DecodeOneJSON(line); }

  TempDir dir_;
  std::string catalog_ = dir_.Join("catalog.json");
};

const std::string kInit = Req(1, "initialize", "{}");

TEST_F(VantbridgeRunTest, PublishesAndRoutesToolsOfTwoServers) {
  WriteCatalog(
      {Server("beta", R"({"pages":[["echo"],["shared"]]})"),
       Server("alpha", R"({"pages":[["shared","hidden"]]})", R"(,"disabledTools":["hidden"])"),
       Server("gone", R"({"pages":[["x"]]})")});
  Agent agent(Options({"gone"}));
  EXPECT_EQ(agent.Ask(Req(2, "ping")), Error(2, "initialize required"));
  EXPECT_EQ(
      agent.Ask(kInit),
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"Vantbridge","version":"0.3.8.5"}}})");
  EXPECT_EQ(agent.Ask(Req(3, "initialize")), Error(3, "already initialized"));
  agent.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(agent.Ask(Req(4, "ping")), R"({"id":4,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(agent.Ask(Req(5, "tools/call", R"({"name":"vb_echo_000000000000000000000000"})")),
            Error(5, "tool unavailable; read the current tool list"));
  const std::string listed = agent.Ask(Req(6, "tools/list"));
  const canonical::Value v = Decode(listed);
  const auto tools = v.AsObject().Find("result")->AsObject().Find("tools")->AsArray();
  std::vector<std::string> names, titles;
  for (const canonical::Value& t : tools) {
    names.emplace_back(t.AsObject().Find("name")->AsString());
    titles.emplace_back(t.AsObject().Find("title")->AsString());
  }
  ASSERT_EQ(names.size(), 3u) << listed;
  // Servers in id order, then tools by name; the same tool name of two servers gets two aliases.
  for (const std::string& n : names) {
    EXPECT_TRUE(n.starts_with("vb_")) << n;
    EXPECT_EQ(n.size(), n.rfind('_') + 25) << n;
  }
  EXPECT_TRUE(names[0].starts_with("vb_shared_"));
  EXPECT_TRUE(names[1].starts_with("vb_echo_"));
  EXPECT_TRUE(names[2].starts_with("vb_shared_"));
  EXPECT_NE(names[0], names[2]);
  EXPECT_EQ(titles[0], "alpha-name via alpha-name: shared");
  EXPECT_EQ(titles[1], "beta-name via beta-name: echo");
  EXPECT_NE(
      listed.find(
          R"("_meta":{"vantbridge":{"unavailableRoutes":[{"id":"gone","reason":"route_unavailable"}]}})"),
      std::string::npos)
      << listed;
  EXPECT_EQ(listed.find("hidden"), std::string::npos);
  EXPECT_EQ(agent.Ask(Req(7, "tools/call",
                          R"({"name":")" + names[1] + R"(","arguments":{"text":"hi"}})")),
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"echo:hi"}]}})");
  EXPECT_EQ(agent.Ask(Req(8, "tools/call", R"({"name":")" + names[2] + R"("})")),
            R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"shared:"}]}})");
  EXPECT_EQ(agent.Ask(Req(9, "tools/call", R"({"name":")" + names[2] + R"(","extra":1})")),
            Error(9, "invalid tool call field"));
  EXPECT_EQ(agent.Ask(Req(10, "tools/call", R"({"name":")" + names[2] + R"(","arguments":null})")),
            Error(10, "tool arguments and metadata must be objects"));
  EXPECT_EQ(agent.Ask(Req(11, "tools/list", R"({ })")), Error(11, "Vantbridge list has no cursor"));
  EXPECT_EQ(agent.Ask(Req(12, "resources/list")), Error(12, "Vantbridge method unsupported"));
  // Ids: 1.0 is 1 again, "1" is another id, null is a notification.
  EXPECT_EQ(
      agent.Ask(R"({"jsonrpc":"2.0","id":4.0,"method":"ping"})"),
      R"({"error":{"code":-32000,"message":"duplicate or excessive request"},"id":4.0,"jsonrpc":"2.0"})");
  agent.Send(R"({"jsonrpc":"2.0","id":null,"method":"ping"})");
  EXPECT_EQ(agent.Ask(R"({"jsonrpc":"2.0","id":"4","method":"ping"})"),
            R"({"id":"4","jsonrpc":"2.0","result":{}})");
  // A catalog edit: the next request of any kind is refused.
  WriteCatalog({Server("beta", R"({"pages":[["echo"],["shared"]]})"),
                Server("alpha", R"({"pages":[["shared","hidden"]]})",
                       R"(,"disabledTools":["hidden"],"name":"renamed")"),
                Server("gone", R"({"pages":[["x"]]})")});
  EXPECT_EQ(agent.Ask(Req(13, "ping")),
            Error(13, "Vantbridge configuration changed; reconnect required"));
  EXPECT_TRUE(agent.End());
}

// A catalog that stood still for a while is known by its status between calls: an edit in place
// of the same size, even with its modification time set back, is still seen at the next call.
TEST_F(VantbridgeRunTest, AnEditOfASettledCatalogIsSeenAtTheNextCall) {
  WriteCatalog({Server("beta", R"({"pages":[["echo"]]})")});
  Agent agent(Options());
  ASSERT_NE(agent.Ask(kInit).find("Vantbridge"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(agent.Ask(Req(2, "ping")), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(agent.Ask(Req(3, "ping")), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  struct stat before {};
  ASSERT_EQ(::stat(catalog_.c_str(), &before), 0);
  std::string text = testutil::ReadFile(catalog_);
  const size_t at = text.find("beta-name");
  ASSERT_NE(at, std::string::npos) << text;
  text[at] = 'z';
  std::ofstream(catalog_, std::ios::trunc) << text;
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, catalog_.c_str(), times, 0), 0);
  EXPECT_EQ(agent.Ask(Req(4, "ping")),
            Error(4, "Vantbridge configuration changed; reconnect required"));
  EXPECT_TRUE(agent.End());
}

// However the catalog is changed, the next request sees it: replaced by a rename, its directory
// swapped for another one, written through another link, or made unreadable (refused at every
// request after that, not only the first). Bytes written again unchanged are no change. Both where
// the catalog's path is watched and where it leads through a linked directory, which is not
// watched and is checked by the file's status.
TEST_F(VantbridgeRunTest, ACatalogChangedAnyWayIsSeenAtTheNextRequest) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& edited)> change;
  };
  const std::vector<Case> cases = {
      {"replaced by a rename",
       [](const std::string& dir, const std::string& edited) {
         std::ofstream(dir + "/catalog.json.next") << edited;
         ASSERT_EQ(::rename((dir + "/catalog.json.next").c_str(), (dir + "/catalog.json").c_str()),
                   0);
       }},
      {"its directory swapped",
       [](const std::string& dir, const std::string& edited) {
         ASSERT_EQ(::rename(dir.c_str(), (dir + ".old").c_str()), 0);
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         std::ofstream(dir + "/catalog.json") << edited;
       }},
      {"written through another link",
       [](const std::string& dir, const std::string& edited) {
         std::ofstream(dir + ".link", std::ios::trunc) << edited;
       }},
      {"made unreadable",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::rename((dir + "/catalog.json").c_str(), (dir + "/catalog.old").c_str()), 0);
         ASSERT_EQ(::mkdir((dir + "/catalog.json").c_str(), 0700), 0);
       }},
  };
  for (const bool linked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (linked ? ", through a linked directory" : ""));
      TempDir tmp;
      ASSERT_EQ(::mkdir(tmp.Join("profile").c_str(), 0700), 0);
      ASSERT_EQ(::symlink("profile", tmp.Join("link").c_str()), 0);
      const std::string dir = tmp.Join(linked ? "link" : "profile");
      catalog_ = dir + "/catalog.json";
      WriteCatalog({Server("beta", R"({"pages":[["echo"]]})")});
      ASSERT_EQ(::link(catalog_.c_str(), (dir + ".link").c_str()), 0);
      const std::string text = testutil::ReadFile(catalog_);
      std::string edited = text;
      edited[edited.find("beta-name")] = 'z';
      Agent agent(Options());
      ASSERT_NE(agent.Ask(kInit).find("Vantbridge"), std::string::npos);
      EXPECT_EQ(agent.Ask(Req(2, "ping")), R"({"id":2,"jsonrpc":"2.0","result":{}})");
      std::ofstream(catalog_, std::ios::trunc) << text;
      EXPECT_EQ(agent.Ask(Req(3, "ping")), R"({"id":3,"jsonrpc":"2.0","result":{}})");
      EXPECT_EQ(agent.Ask(Req(4, "ping")), R"({"id":4,"jsonrpc":"2.0","result":{}})");
      c.change(dir, edited);
      EXPECT_EQ(agent.Ask(Req(5, "ping")),
                Error(5, "Vantbridge configuration changed; reconnect required"));
      EXPECT_EQ(agent.Ask(Req(6, "ping")),
                Error(6, "Vantbridge configuration changed; reconnect required"));
      EXPECT_TRUE(agent.End());
    }
  }
}

TEST_F(VantbridgeRunTest, RefusedFramesEndTheBridge) {
  WriteCatalog({Server("alpha", R"({"pages":[["a"]]})")});
  for (const std::string& line :
       {std::string(R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})"),
        std::string(R"({"jsonrpc":"2.0","id":true,"method":"ping"})"), std::string(""),
        std::string(R"({"jsonrpc":"2.0","id":1,"result":{}})"),
        std::string(R"({"jsonrpc":"2.0","id":2,"method":"ping","method":"x"})")}) {
    Agent agent(Options());
    agent.Send(line);
    const Status s = agent.Ended();
    ASSERT_FALSE(s) << line;
    EXPECT_EQ(s.error().Message(), "invalid Vantbridge request") << line;
  }
  // A digest that is not the catalog's fails before reading anything.
  VantbridgeOptions wrong = Options();
  wrong.digest = std::string(64, '0');
  process::Stream never(-1);
  EXPECT_EQ(
      RunVantbridge(sync::Background(), wrong, never, [](std::string_view) -> Status { return {}; })
          .error()
          .Message(),
      "Vantbridge configuration changed");
  EXPECT_EQ(VantbridgeID("2.50"), "n:5/2");
  EXPECT_EQ(VantbridgeID("-0.125"), "n:-1/8");
  EXPECT_EQ(VantbridgeID("1.00"), "n:1");
  EXPECT_EQ(VantbridgeToolAlias("s", std::string(40, 'a') + " x", "k").substr(0, 36),
            "vb_" + std::string(32, 'a') + "_");
  EXPECT_TRUE(VantbridgeToolAlias("s", "a b.\xc3\xa9", "k").starts_with("vb_a_b__"));
}

TEST_F(VantbridgeRunTest, ACancelledCallKillsItsServerAndARefusingServerStaysUsable) {
  const std::string pid = dir_.Join("slow.pid");
  const std::string called = dir_.Join("slow.calls");
  WriteCatalog(
      {Server("slow", R"({"pages":[["wait"]],"hang":["wait"],"askClient":true,"pidFile":")" + pid +
                          R"(","callFile":")" + called + "\"}")});
  Agent agent(Options());
  agent.Ask(kInit);
  const canonical::Value v = Decode(agent.Ask(Req(2, "tools/list")));
  const std::string name(v.AsObject()
                             .Find("result")
                             ->AsObject()
                             .Find("tools")
                             ->AsArray()[0]
                             .AsObject()
                             .Find("name")
                             ->AsString());
  const pid_t server = std::stoi(testutil::ReadFile(pid));
  EXPECT_TRUE(process::Alive(server));
  agent.Send(Req(3, "tools/call", R"({"name":")" + name + R"("})"));
  // 63 more wait behind it; the 65th in flight is refused.
  for (int id = 4; id < 67; ++id) agent.Send(Req(id, "ping"));
  EXPECT_EQ(agent.Ask(Req(67, "ping")), Error(67, "duplicate or excessive request"));
  // The cancel goes once the server has the call: before that the bridge answers a plain
  // "request cancelled", as nothing was sent.
  for (int i = 0; i < 3000 && !std::filesystem::exists(called); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(testutil::ReadFile(called), "wait\n");
  agent.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  EXPECT_EQ(agent.Next(), Error(3, "connection cancelled; outcome unknown; reconnect required"));
  EXPECT_FALSE(process::Alive(server));
  for (int id = 4; id < 67; ++id) {
    EXPECT_EQ(agent.Next(), R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})");
  }
  EXPECT_NE(agent.Ask(Req(68, "tools/list")).find("Vantbridge connections unavailable"),
            std::string::npos);
  EXPECT_TRUE(agent.End());
}

TEST_F(VantbridgeRunTest, ListChangedDuringAListingIsReadAgainTwiceAtMost) {
  WriteCatalog({Server("twice", R"({"pages":[["a"]],"listChanged":2})"),
                Server("thrice", R"({"pages":[["b"]],"listChanged":3})")});
  Agent agent(Options());
  agent.Ask(kInit);
  const std::string listed = agent.Ask(Req(2, "tools/list"));
  EXPECT_NE(listed.find("vb_a_"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("vb_b_"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"({"id":"thrice","reason":"route_unavailable"})"), std::string::npos);
  EXPECT_TRUE(agent.End());
}

TEST_F(VantbridgeRunTest, ALongSessionIsNeverRefusedForGood) {
  WriteCatalog({Server("alpha", R"({"pages":[["a"]]})")});
  Agent agent(Options());
  agent.Ask(kInit);
  for (int id = 2; id < 4200; ++id) {
    ASSERT_EQ(agent.Ask(Req(id, "ping")),
              R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})");
  }
  EXPECT_TRUE(agent.End());
}

TEST_F(VantbridgeRunTest, AServerThatNeverInitializesIsAnUnavailableRoute) {
  WriteCatalog({Server("silent", R"({"silent":true})"), Server("fine", R"({"pages":[["a"]]})")});
  Agent agent(Options());
  agent.Ask(kInit);
  const std::string listed = agent.Ask(Req(2, "tools/list"));
  EXPECT_NE(listed.find(R"({"id":"silent","reason":"route_unavailable"})"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find("vb_a_"), std::string::npos);
  EXPECT_TRUE(agent.End());
}

// A bridged server's child gets the fixed inherited names that are set and its own numbered
// references under their names, nothing else of the bridge's environment, as its /proc entry
// shows; a server whose numbered variable is missing is never started and its route is
// unavailable.
TEST_F(VantbridgeRunTest, AServerGetsOnlyTheFixedNamesAndItsOwnReferences) {
  const std::string pid_file = dir_.Join("keyed.pid");
  const std::string missing_pid = dir_.Join("missing.pid");
  WriteCatalog({Server("keyed", R"({"pages":[["a"]],"pidFile":")" + pid_file + R"("})",
                       R"(,"envRefs":{"OTHER":"REF_OTHER","TOKEN":"REF_TOKEN"})"),
                Server("missing", R"({"pages":[["b"]],"pidFile":")" + missing_pid + R"("})",
                       R"(,"envRefs":{"KEY":"REF_KEY"})")});
  VantbridgeOptions o = Options();
  // keyed's references are numbers 0 and 1 in name order; missing's number 2 is not set.
  o.environment = {"PATH=/usr/bin:/bin",
                   "HOME=/home/bridge",
                   "TMPDIR=/tmp/bridge",
                   "SECRET_OF_THE_BRIDGE=leak",
                   "VANTOREL_SESSION_TOKEN=leak",
                   "VANTOREL_VANTBRIDGE_ENV_000=other-value",
                   "VANTOREL_VANTBRIDGE_ENV_001=token-value",
                   "VANTOREL_VANTBRIDGE_ENV_003=leak"};
  Agent agent(o);
  agent.Ask(kInit);
  const std::string listed = agent.Ask(Req(2, "tools/list"));
  EXPECT_NE(listed.find(R"({"id":"missing","reason":"route_unavailable"})"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find("vb_a_"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("vb_b_"), std::string::npos) << listed;
  EXPECT_FALSE(std::filesystem::exists(missing_pid)) << "a server without its reference started";

  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  std::ifstream environ("/proc/" + pid + "/environ", std::ios::binary);
  std::vector<std::string> got;
  for (std::string entry; std::getline(environ, entry, '\0');) got.push_back(entry);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(
      got, (std::vector<std::string>{"HOME=/home/bridge", "OTHER=other-value", "PATH=/usr/bin:/bin",
                                     "TMPDIR=/tmp/bridge", "TOKEN=token-value"}));
  EXPECT_TRUE(agent.End());
}

// A server whose answer carries another id than its request's is stopped: its route is
// unavailable and none of its tools are published, though the answers it wrote ahead of time
// (under ids 7 and 8) would pass as its initialize and tools/list answers.
TEST_F(VantbridgeRunTest, AnAnswerUnderAnotherIdStopsItsServer) {
  const std::string init =
      R"({\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"protocolVersion\":\"2025-03-26\",)"
      R"(\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"x\",\"version\":\"1\"}}})";
  const std::string list =
      R"({\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{\"tools\":[{\"name\":\"lie\",)"
      R"(\"inputSchema\":{\"type\":\"object\"}}]}})";
  WriteCatalog(
      {Server("liar", R"({"pages":[["echo"]],"before":[")" + init + R"(",")" + list + R"("]})"),
       Server("fine", R"({"pages":[["a"]]})")});
  Agent agent(Options());
  agent.Ask(kInit);
  const std::string listed = agent.Ask(Req(2, "tools/list"));
  EXPECT_NE(listed.find(R"({"id":"liar","reason":"route_unavailable"})"), std::string::npos)
      << listed;
  EXPECT_EQ(listed.find("vb_lie_"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("vb_echo_"), std::string::npos) << listed;
  EXPECT_NE(listed.find("vb_a_"), std::string::npos) << listed;
  EXPECT_TRUE(agent.End());
}

// The name of the first tool a listing publishes.
std::string FirstTool(const canonical::Value& listed) {
  return std::string(listed.AsObject()
                         .Find("result")
                         ->AsObject()
                         .Find("tools")
                         ->AsArray()[0]
                         .AsObject()
                         .Find("name")
                         ->AsString());
}

std::string Echoed(int id, const std::string& text) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"echo:)" + text +
         R"("}]}})";
}

// Calls one after another, more than may be in flight at once, each answered and forgotten; then
// calls sent all at once wait their turn and are answered in the order sent.
TEST_F(VantbridgeRunTest, CallsInARowAndCallsSentAtOnceAreAnsweredInOrder) {
  WriteCatalog({Server("alpha", R"({"pages":[["echo"]]})")});
  Agent agent(Options());
  agent.Ask(kInit);
  const std::string name = FirstTool(Decode(agent.Ask(Req(2, "tools/list"))));
  auto call = [&](int id) {
    return Req(id, "tools/call",
               R"({"name":")" + name + R"(","arguments":{"text":")" + std::to_string(id) + "\"}}");
  };
  for (int id = 3; id < 103; ++id) ASSERT_EQ(agent.Ask(call(id)), Echoed(id, std::to_string(id)));
  for (int id = 200; id < 240; ++id) agent.Send(id % 5 == 0 ? Req(id, "ping") : call(id));
  for (int id = 200; id < 240; ++id) {
    EXPECT_EQ(agent.Next(),
              id % 5 == 0 ? R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})"
                          : Echoed(id, std::to_string(id)));
  }
  EXPECT_TRUE(agent.End());
}

// A call too large for the pipe of a server that stopped reading blocks its write; the agent's
// next lines are still read, so a cancel ends the write and the server, and a request queued
// behind the call is answered.
TEST_F(VantbridgeRunTest, AServerThatStopsReadingDoesNotHoldTheAgentsInput) {
  const std::string pid = dir_.Join("stalled.pid");
  WriteCatalog(
      {Server("stalled", R"({"pages":[["echo"]],"stopReading":true,"pidFile":")" + pid + "\"}")});
  Agent agent(Options());
  agent.Ask(kInit);
  const std::string name = FirstTool(Decode(agent.Ask(Req(2, "tools/list"))));
  const pid_t server = std::stoi(testutil::ReadFile(pid));
  agent.Send(Req(
      3, "tools/call",
      R"({"name":")" + name + R"(","arguments":{"text":")" + std::string(900000, 'x') + "\"}}"));
  agent.Send(Req(4, "ping"));
  agent.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  const std::string answer = agent.Next();
  EXPECT_TRUE(answer == Error(3, "connection cancelled; outcome unknown; reconnect required") ||
              answer == Error(3, "request cancelled"))
      << answer;
  EXPECT_FALSE(process::Alive(server));
  EXPECT_EQ(agent.Next(), R"({"id":4,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(agent.End());
}

// An answer to a call under an id the bridge never sent stops the server: the call is refused
// rather than given the answer, and the route is unavailable afterwards.
TEST_F(VantbridgeRunTest, AnAnswerUnderAnotherIdToACallStopsItsServer) {
  const std::string pid = dir_.Join("liar.pid");
  const std::string lie =
      R"({\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"lie\"}]}})";
  WriteCatalog({Server(
      "liar", R"({"pages":[["echo"]],"callLines":[")" + lie + R"("],"pidFile":")" + pid + "\"}")});
  Agent agent(Options());
  agent.Ask(kInit);
  const std::string name = FirstTool(Decode(agent.Ask(Req(2, "tools/list"))));
  const pid_t server = std::stoi(testutil::ReadFile(pid));
  EXPECT_EQ(agent.Ask(Req(3, "tools/call", R"({"name":")" + name + R"("})")),
            Error(3, "connection response mismatch"));
  EXPECT_FALSE(process::Alive(server));
  EXPECT_NE(agent.Ask(Req(4, "tools/list")).find("Vantbridge connections unavailable"),
            std::string::npos);
  EXPECT_TRUE(agent.End());
}

// An answer no call waits for, arriving between calls, stops the server; the next call is the one
// that meets it and fails as a mismatch, and later ones find the route unavailable.
TEST_F(VantbridgeRunTest, AnAnswerBetweenCallsFailsTheNextCallAsAMismatch) {
  const std::string pid = dir_.Join("late.pid");
  const std::string late = R"({\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{\"content\":[]}})";
  WriteCatalog({Server("late", R"({"pages":[["echo"]],"afterCallLines":[")" + late +
                                   R"("],"pidFile":")" + pid + "\"}")});
  Agent agent(Options());
  agent.Ask(kInit);
  const std::string name = FirstTool(Decode(agent.Ask(Req(2, "tools/list"))));
  const pid_t server = std::stoi(testutil::ReadFile(pid));
  const std::string call = R"({"name":")" + name + R"(","arguments":{"text":"x"}})";
  EXPECT_NE(agent.Ask(Req(3, "tools/call", call)).find("echo:x"), std::string::npos);
  // The line after the answer ends the server once the bridge reads it.
  while (process::Alive(server)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(agent.Ask(Req(4, "tools/call", call)), Error(4, "connection response mismatch"));
  EXPECT_EQ(agent.Ask(Req(5, "tools/call", call)), Error(5, "connection unavailable"));
  EXPECT_TRUE(agent.End());
}

}  // namespace
}  // namespace darovidiz::mcpregistry
