/*
 * Runs the relay against a real /bin/sh child and a real pipe, and checks the JSON, request key,
 * policy file and environment functions by calling them directly. Child builds a scripted server
 * whose files live in the fixture's temporary folder; Run feeds it the agent's lines from a second
 * thread and collects the output in out_. That thread and the relay's output callback share out_
 * and done_ under mu_, and the input is held open until enough lines have come back. Tests then
 * compare the returned message, out_ and what the child logged.
 */
#include "mcpregistry/tool_proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "mcpregistry/catalog.h"
#include "platform/crypto/crypto.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpregistry {
namespace {

namespace process = platform::process;
using testutil::TempDir;

// The agent's side of a relay: what it writes goes to the proxy's input; what the proxy writes
// to the agent is kept.
class ProxyTest : public ::testing::Test {
 protected:
  // A child that answers each line it reads with the next line of replies (then nothing).
  ToolProxyOptions Child(const std::vector<std::string>& replies) {
    std::ofstream out(dir_.Join("replies"));
    for (const std::string& r : replies) out << r << "\n";
    // Closing flushes the replies to disk before any child opens the file.
    out.close();
    ToolProxyOptions o;
    o.command = "/bin/sh";
    // Descriptor 3 stays open across the loop, so each read takes the next reply rather than the
    // first one again. When the replies run out, the && skips the printf but the loop keeps
    // consuming input. The line is logged before it is answered, so an answer that has arrived
    // implies its request is already in the log.
    o.args = {"-c", "echo $$ > " + dir_.Join("pid") + "; exec 3<" + dir_.Join("replies") +
                        "; while IFS= read -r l; do printf '%s\\n' \"$l\" >> " + dir_.Join("seen") +
                        "; IFS= read -r r <&3 && printf '%s\\n' \"$r\"; done"};
    o.env = {};
    return o;
  }

  // Runs the relay over input (the agent's lines) and gives its result; the agent's input ends
  // once the proxy has written answers lines to it. The agent's output is in out_.
  Status Run(const ToolProxyOptions& options, const std::string& input, size_t answers = 0) {
    int fds[2];
    // Close-on-exec keeps the write end out of the child; an inherited copy would hold the pipe
    // open after the writer closes its own, and the relay would not see the input end.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    process::Stream in(fds[0]);
    // Writing needs its own thread because a pipe holds a limited amount: input larger than that
    // would block before the relay had started to read.
    std::thread writer([&] {
      size_t off = 0;
      while (off < input.size()) {
        const ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] {
        // done_ covers a relay that ends before the expected answers arrive; without it the join
        // below would wait forever. With answers at 0 the condition holds at once, so the input
        // ends right after its last byte.
        return done_ || std::count(out_.begin(), out_.end(), '\n') >= static_cast<long>(answers);
      });
      ::close(fds[1]);
    });
    // The callback appends under mu_ because the writer thread counts newlines in out_ at the same
    // time; the notify makes it count again.
    Status s = RunToolProxy(sync::Background(), options, in, [this](std::string_view d) -> Status {
      std::lock_guard lock(mu_);
      out_ += d;
      cv_.notify_all();
      return {};
    });
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    // Closing comes before the join because a write blocked on a full pipe ends only when someone
    // reads or the read end goes away.
    in.Close();
    writer.join();
    // Reset so that a test can call Run again; no lock is needed once the writer is joined. out_
    // is kept, so a later Run that waits for answers counts the old lines too unless the test
    // clears it.
    done_ = false;
    return s;
  }

  // The child appends to this log, so it gathers the lines of all runs made within one test.
  std::string Seen() { return testutil::ReadFile(dir_.Join("seen")); }

  TempDir dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string out_;
};

// Success maps to an empty string, so comparing with "" prints the actual error when a run fails.
std::string Message(const Status& s) { return s ? "" : s.error().Message(); }

TEST_F(ProxyTest, ADisabledCallIsAnsweredHereAndNeverReachesTheServer) {
  // A single reply is scripted, for id 8. If a disabled call leaked through, the child would spend
  // that reply on it and the log would show the extra line.
  ToolProxyOptions o = Child({R"({"jsonrpc":"2.0","id":8,"result":{"content":[]}})"});
  o.disabled_tools = {"secret_tool"};
  const std::string input =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"secret_tool"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"secret_tool"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo"}})"
      "\n";
  // Three frames give two answers: the refusal of id 7 and the server's reply to id 8. The second
  // disabled call has no id, so it is dropped without an answer.
  EXPECT_EQ(Message(Run(o, input, 2)), "");
  EXPECT_EQ(
      out_,
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Tool disabled by Vantorel policy"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":8,"result":{"content":[]}})"
      "\n");
  EXPECT_EQ(Seen(), R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo"}})"
                    "\n");
  // The child's group is gone once the relay returned.
  const pid_t pid = std::stoi(testutil::ReadFile(dir_.Join("pid")));
  EXPECT_FALSE(process::Alive(pid));
}

TEST_F(ProxyTest, ToolsListLosesDisabledToolsAndKeepsTheOthersByteForByte) {
  // The space after the comma and the escaped A would both change if the entry were parsed and
  // written out again, so they reveal any re-encoding.
  const std::string kept_a =
      R"({"name":"a", "description":"x\u0041","inputSchema":{"type":"object"}})";
  const std::string kept_c = R"({"inputSchema":{},"name":"c"})";
  // The child answers every line it reads, including the ping that has no id, so the replies pair
  // with the input by position: 1.0 with the first list, "other" with the ping, "a" with the
  // second list. The last one also shows that null tools become an empty array.
  ToolProxyOptions o = Child({
      R"({"jsonrpc":"2.0","id":1.0,"result":{"tools":[)" + kept_a + R"(,{"name":"hidden","x":1},)" +
          kept_c + R"(],"nextCursor":"n"}})",
      R"({"jsonrpc":"2.0","id":"other","result":{"tools":[{"name":"hidden"}]}})",
      R"({"result":{"tools":null}, "id":"a","jsonrpc":"2.0"})",
  });
  o.disabled_tools = {"hidden"};
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                            "\n"
                            R"({"jsonrpc":"2.0","method":"ping"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})"
                            "\n";
  EXPECT_EQ(Message(Run(o, input, 3)), "");
  // Id 1.0 answers request 1; the unrecorded id "other" passes as it came.
  EXPECT_EQ(out_, R"({"jsonrpc":"2.0","id":1.0,"result":{"tools":[)" + kept_a + "," + kept_c +
                      R"(],"nextCursor":"n"}})"
                      "\n"
                      R"({"jsonrpc":"2.0","id":"other","result":{"tools":[{"name":"hidden"}]}})"
                      "\n"
                      R"({"result":{"tools":[]},"id":"a","jsonrpc":"2.0"})"
                      "\n");
}

TEST_F(ProxyTest, BadFramesEndTheRelayWithTheirMessage) {
  struct Case {
    std::string line, message;
  };
  // A scalar counts as a level of its own: 127 arrays around the 1 make 128 levels, which pass,
  // and 128 arrays make 129, which do not.
  std::string deep128(127, '['), deep129(128, '[');
  deep128 += "1" + std::string(127, ']');
  const std::vector<Case> cases{
      {"", "invalid proxy frame"},
      {"   ", "invalid proxy frame"},
      {R"([{"jsonrpc":"2.0","method":"x"}])", "invalid proxy frame"},
      {R"({"jsonrpc":"2.0","method":"x"}{"jsonrpc":"2.0","method":"x"})", "invalid proxy frame"},
      {R"({"jsonrpc":"2.0","method":"x","a":1,"\u0061":2})", "invalid proxy frame"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}", "invalid proxy frame"},
      {R"({"jsonrpc":"1.0","method":"x"})", "invalid proxy version"},
      {R"({"jsonrpc":"2.0","method":""})", "invalid proxy method"},
      {R"({"jsonrpc":"2.0","method":7})", "invalid proxy method"},
      {R"({"jsonrpc":"2.0","id":1e2000,"method":"x"})", "invalid proxy id"},
      {R"({"jsonrpc":"2.0","id":true,"method":"x"})", "invalid proxy id"},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", "invalid proxy response"},
      {R"({"jsonrpc":"2.0","id":3,"result":{},"error":{}})", "invalid proxy response"},
      {R"({"jsonrpc":"2.0","id":3,"method":"x","result":null})", "invalid proxy request"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"Name":"x"}})",
       "invalid tool call"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", "invalid tool call"},
  };
  for (const Case& c : cases) {
    out_.clear();
    EXPECT_EQ(Message(Run(Child({}), c.line + "\n")), c.message) << c.line;
  }
  EXPECT_TRUE(UniqueProxyJSON(deep128));
  EXPECT_FALSE(UniqueProxyJSON(deep129 + "1" + std::string(128, ']')));
  // The magnitude limit belongs to ids, not to JSON: this text is valid, while the key function
  // below takes 1e1024 and refuses 1e1025.
  EXPECT_TRUE(UniqueProxyJSON(R"({"id":1e1024})"));
  // Names are compared as decoded, object by object, however many an object holds.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (const auto& [text, unique] : std::vector<std::pair<std::string, bool>>{
           {R"({"a":1,"b":{"a":2,"b":[{"a":3}]},"c":{"a":4}})", true},
           {R"({"a":{"x":1,"y":2},"b":{"x":1,"y":2,"x":3}})", false},
           {R"({"a":{"x":1},"a":2})", false},
           {R"({"a":{"b":1},"b":2})", true},
           {R"({"\u00e9":1,"é":2})", false},
           {R"({"\\":1,"\u005c":2})", false},
           {R"({"a\"b":1,"a\u0022b":2})", false},
           {R"({"é":1,"e":2})", true},
           {many + R"("k39x":0})", true},
           {many + R"("k3":0})", false},
           {many + R"("k\u0033":0})", false},
           {many + R"("inner":)" + many + R"("k1":0}})", false},
           {many + R"("inner":)" + many + R"("z":0}})", true},
       }) {
    EXPECT_EQ(UniqueProxyJSON(text), unique) << text;
  }
  EXPECT_EQ(ProxyRequestKey("1e1024"), "n:1e1024");
  EXPECT_EQ(ProxyRequestKey("1"), ProxyRequestKey("1.0"));
  EXPECT_EQ(ProxyRequestKey("1"), ProxyRequestKey("10e-1"));
  // The number 1 and the string "1" are different ids, so their keys must not meet.
  EXPECT_NE(ProxyRequestKey("1"), ProxyRequestKey("\"1\""));
  EXPECT_EQ(ProxyRequestKey("1e1025"), std::nullopt);
}

TEST_F(ProxyTest, PendingRequestsAreBoundedAndIdsAreNotReusedWhilePending) {
  std::string input;
  // Ids 0 to 1024 are one request more than kMaxPendingRequests, and the child answers none, so
  // all stay pending.
  for (int i = 0; i < 1025; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/list"})"
             "\n";
  }
  EXPECT_EQ(Message(Run(Child({}), input)), "too many pending tool lists");
  // 1 and 1.0 share one key, and the methods differ, so the clash is on the id alone.
  EXPECT_EQ(Message(Run(Child({}), R"({"jsonrpc":"2.0","id":1,"method":"a"})"
                                   "\n"
                                   R"({"jsonrpc":"2.0","id":1.0,"method":"b"})"
                                   "\n")),
            "duplicate pending proxy request");
}

// A command that is not one absolute path of at most 4,096 bytes, more than 64 arguments or an
// argument over 4,096 bytes or holding a NUL is refused before any child starts.
TEST_F(ProxyTest, ACommandOrArgumentOutOfBoundsStartsNothing) {
  const std::string marker = dir_.Join("started");
  const std::string script = "echo started > " + marker;
  // /bin/sh named relative to the working folder, so that it would run if taken.
  const std::string relative =
      std::filesystem::relative("/bin/sh", std::filesystem::current_path()).string();
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::string message;
  };
  // After -c and the script, sh takes further arguments as positional parameters, so the padding
  // does not stop the script: if the list were accepted, the marker would appear.
  std::vector<std::string> many = {"-c", script};
  many.resize(65, "x");
  std::vector<std::string> at_bound = {"-c", script};
  at_bound.resize(64, "x");
  // The long command is 5 + 4,092 + 2 = 4,099 bytes. The strings holding a NUL are built with an
  // explicit length, since a plain literal would be cut at the NUL and pass as valid.
  const std::vector<Case> cases = {
      {"relative command", relative, {"-c", script}, "proxy command must be absolute"},
      {"empty command", "", {"-c", script}, "proxy command must be absolute"},
      {"command over 4096 bytes",
       "/bin/" + std::string(4092, '/') + "sh",
       {"-c", script},
       "proxy command must be absolute"},
      {"NUL in the command",
       std::string("/bin/sh\0x", 9),
       {"-c", script},
       "proxy command must be absolute"},
      {"65 arguments", "/bin/sh", many, "proxy command must be absolute"},
      {"argument over 4096 bytes",
       "/bin/sh",
       {"-c", script, std::string(4097, 'x')},
       "invalid proxy argument"},
      {"NUL in an argument",
       "/bin/sh",
       {"-c", script + std::string("\0x", 2)},
       "invalid proxy argument"},
  };
  for (const Case& c : cases) {
    ToolProxyOptions o;
    o.command = c.command;
    o.args = c.args;
    o.env = {"PATH=/usr/bin:/bin"};
    EXPECT_EQ(Message(Run(o, "")), c.message) << c.name;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
  }
  // 64 arguments and an argument of 4096 bytes are taken: the child marks its start, then
  // answers the one request, which the relay is held open for.
  ToolProxyOptions o;
  o.command = "/bin/sh";
  o.args = at_bound;
  // Replaces the script inside the list already at 64 entries; slot 63 is the last one, so both
  // limits are met exactly in one run.
  o.args[1] = script + R"(; IFS= read -r l; echo '{"jsonrpc":"2.0","id":1,"result":{}}')";
  o.args[63] = std::string(4096, 'x');
  o.env = {"PATH=/usr/bin:/bin"};
  // Waiting for one answer keeps the input open; if it ended at once, the relay could finish and
  // kill the child before it had written the marker or replied.
  EXPECT_EQ(Message(Run(o,
                        R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                        "\n",
                        1)),
            "");
  EXPECT_EQ(out_, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                  "\n");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ToolProxyConfig, ReadsOnlyTheProvedPolicy) {
  TempDir dir;
  const std::string bytes = ToolPolicyBytes(std::string(64, 'a'), {"b", "a"});
  const std::string path = dir.Join("p.json");
  std::ofstream(path) << bytes;
  const std::string digest = platform::crypto::SHA256Hex(bytes);
  auto config = ReadToolProxyConfig(path, digest);
  ASSERT_TRUE(config) << config.error().Message();
  // The tools went in as b, a and come back sorted.
  EXPECT_EQ(config->disabled_tools, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadToolProxyConfig(path, std::string(64, '0')).error().Message(),
            "proxy config digest mismatch");
  EXPECT_EQ(ReadToolProxyConfig("p.json", digest).error().Message(),
            "invalid proxy config reference");
  EXPECT_EQ(ReadToolProxyConfig(dir.Join("none"), digest).error().Message(),
            "proxy config unavailable");
  // The digest is taken from the new bytes, so it matches and the refusal comes from the content.
  // The next case also lacks disabled_tools yet gets as far as the provenance check, so here it is
  // the unknown member x that is refused.
  const std::string extra = R"({"provenance":")" + std::string(64, 'a') + R"(","x":1})";
  std::ofstream(path, std::ios::trunc) << extra;
  EXPECT_EQ(ReadToolProxyConfig(path, platform::crypto::SHA256Hex(extra)).error().Message(),
            "invalid proxy config");
  // The length of 64 is right, but z is not a hex digit.
  const std::string nothex = R"({"provenance":")" + std::string(64, 'z') + R"("})";
  std::ofstream(path, std::ios::trunc) << nothex;
  EXPECT_EQ(ReadToolProxyConfig(path, platform::crypto::SHA256Hex(nothex)).error().Message(),
            "invalid proxy provenance");
}

TEST(ToolProxyEnvironment, TheChildGetsTheFixedAndTheListedNamesOnly) {
  // API passes because it is listed; GITHUB_TOKEN and OTHER are not, so they are dropped.
  // vantorel_x is listed but still dropped for its prefix, which is matched without regard to
  // case, and the listing variable itself falls to the same rule. The result keeps the order of
  // the input.
  EXPECT_EQ(ToolProxyChildEnvironment({"PATH=/bin", "HOME=/h", "GITHUB_TOKEN=t", "API=a", "OTHER=o",
                                       "VANTOREL_TOOL_PROXY_CHILD_ENV=API,vantorel_x",
                                       "vantorel_x=1", "VanToRel_HOME=/v", "TMPDIR=/t"}),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "API=a", "TMPDIR=/t"}));
}

}  // namespace
}  // namespace darovidiz::mcpregistry
