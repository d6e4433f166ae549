// The stdio protocol of the fixture program, line by line.
#include "mcpserver/protocol.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/jsonrpc/jsonrpc.h"
#include "mcpserver/fixture/released_questions.h"
#include "mcpserver/mcpserver_testing.h"
#include "mcpserver/tools.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpserver {
namespace {

// What the fixture server writes for the input, then its standard error and "exit=<status>".
std::string Serve(const testutil::TempDir& dir, const std::string& input) {
  const std::string in = dir.Join("in.txt");
  std::ofstream(in, std::ios::binary) << input;
  auto out =
      platform::oracle::RunCommand({"sh", "-c", "\"$0\" \"$1\" < \"$2\" 2>&1; echo \"exit=$?\"",
                                    MCP_FIXTURE_SERVER, dir.Join("core.db"), in});
  EXPECT_TRUE(out);
  return out.value_or("");
}

const std::string kInit = R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
                          "\n";
const std::string kInitAnswer =
    R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},)"
    R"("protocolVersion":"2025-03-26","serverInfo":{"name":"Vantorel","version":"0.2"}}})"
    "\n";

TEST(ProtocolTest, Lines) {
  struct Case {
    std::string name;
    std::string input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"tools/list before initialize",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
       "\n",
       R"({"error":{"code":-32002,"message":"Server not initialized"},"id":1,"jsonrpc":"2.0"})"
       "\nexit=0\n"},
      {"initialize offering another version, then again",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"1999"}})"
       "\n" +
           kInit,
       kInitAnswer +
           R"({"error":{"code":-32600,"message":"Already initialized"},"id":0,"jsonrpc":"2.0"})"
           "\nexit=0\n"},
      {"initialize with bad params stays uninitialised",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":[]})"
       "\n"
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
       "\n",
       R"({"error":{"code":-32602,"message":"Invalid params"},"id":1,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32002,"message":"Server not initialized"},"id":2,"jsonrpc":"2.0"})"
       "\nexit=0\n"},
      {"notifications and string ids",
       R"({"jsonrpc":"2.0","method":"ping"})"
       "\n"
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})"
       "\n"
       R"({"jsonrpc":"2.0","id":"a b","method":"ping"})"
       "\n",
       R"({"id":"a b","jsonrpc":"2.0","result":{}})"
       "\nexit=0\n"},
      {"wrong version: answered only with an id, null included",
       R"({"jsonrpc":"1.0","id":null,"method":"ping"})"
       "\n"
       R"({"jsonrpc":"1.0","method":"ping"})"
       "\n"
       R"({"id":7,"method":"ping"})"
       "\n",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":7,"jsonrpc":"2.0"})"
       "\nexit=0\n"},
      {"batch, not JSON, wrong member type",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"
       "\nnot json\n"
       R"({"jsonrpc":"2.0","id":1,"method":5})"
       "\n",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
       "\nexit=0\n"},
      {"blank lines, CRLF, an id echoed as written",
       "\n   \n\t\n"
       R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})"
       "\r\n"
       R"({"jsonrpc":"2.0","id":2,"method":"nothing"})",
       R"({"id":1.50,"jsonrpc":"2.0","result":{}})"
       "\n"
       R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})"
       "\nexit=0\n"},
      {"a tools/call without id runs and writes nothing; bad params",
       kInit +
           R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"vantorel_list_goals","arguments":{}}})"
           "\n"
           R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":""}})"
           "\n"
           R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})"
           "\n",
       kInitAnswer +
           R"({"error":{"code":-32602,"message":"Invalid params"},"id":3,"jsonrpc":"2.0"})"
           "\n"
           R"({"error":{"code":-32602,"message":"Invalid params"},"id":4,"jsonrpc":"2.0"})"
           "\nexit=0\n"},
      {"a line nested deeper than any reader decodes is not JSON; serving goes on",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(400000, '[') +
           std::string(400000, ']') + "}\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
       "\n"
       R"({"id":2,"jsonrpc":"2.0","result":{}})"
       "\nexit=0\n"},
      {"a line of 1 MiB before its line feed, with no id, is not answered; serving goes on",
       std::string(1048576, ' ') + "\n"
                                   R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                   "\n",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"
       "\nexit=0\n"},
      // The id last, as the MCP SDK writes its requests; an "id" inside params or a string is
      // not the request's.
      {"a request line over 1 MiB is refused under its id; serving goes on",
       R"({"method":"tools/call","params":{"id":99,"name":"vantorel_multiagent_delegate",)"
       R"("arguments":{"request":{"note":"},\"id\":5,","prompt":")" +
           std::string(1048576, 'x') + R"("}}},"jsonrpc":"2.0","id":"k-7"})" + "\n" +
           R"({"jsonrpc":"2.0","id":8,"method":"ping"})" + "\n",
       R"({"error":{"code":-32600,"message":"Request exceeds 1048576 bytes"},"id":"k-7",)"
       R"("jsonrpc":"2.0"})"
       "\n"
       R"({"id":8,"jsonrpc":"2.0","result":{}})"
       "\nexit=0\n"},
      {"an oversized last line without its line feed is refused under its id",
       R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":")" + std::string(1048576, 'x') +
           R"("}})",
       R"({"error":{"code":-32600,"message":"Request exceeds 1048576 bytes"},"id":3,)"
       R"("jsonrpc":"2.0"})"
       "\nexit=0\n"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    EXPECT_EQ(Serve(dir, c.input), c.output) << c.name;
  }
}

// Float and integer reach the tool as written: the strict reader refuses 10.0 as a limit.
TEST(ProtocolTest, ArgumentsReachTheToolAsWritten) {
  testutil::TempDir dir;
  const std::string out = Serve(
      dir,
      kInit +
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vantorel_list_goals","arguments":{"request":{"limit":10.0}}}})"
          "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vantorel_list_goals","arguments":{"request":{"limit":10}}}})"
          "\n");
  // The answer lines, each starting with its id.
  const size_t first = out.find(R"({"id":1,)");
  const size_t second = out.find(R"({"id":2,)");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  const std::string one = out.substr(first, out.find('\n', first) - first);
  const std::string two = out.substr(second, out.find('\n', second) - second);
  EXPECT_NE(one.find("domain_validation_failed"), std::string::npos) << out;
  EXPECT_EQ(two.find("domain_validation_failed"), std::string::npos) << out;
}

TEST(ResponseLineTest, BoundIncludesTheLineFeed) {
  RPCAnswer a;
  a.result = canonical::Object{{"s", std::string(10, 'x')}};
  auto exact = ResponseLine("1", a, 1000);
  ASSERT_TRUE(exact);
  const int64_t n = static_cast<int64_t>(exact->size());
  EXPECT_TRUE(ResponseLine("1", a, n));
  auto over = ResponseLine("1", a, n - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "mcpserver: response exceeds " + std::to_string(n - 1) + " bytes");
}

// A tool answer too long for its line becomes the tool error "result_too_large", and the
// server answers the next call as usual.
class ResponseBoundTest : public mcpserver_testing::ServerTest {
 protected:
  // What the server writes for the input lines, served over pipes until the input ends.
  std::string ServeLines(const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    auto served = Serve(CallContext(), *server_, in[0], out[1]);
    EXPECT_TRUE(served) << served.error().Message();
    ::close(in[0]);
    ::close(out[1]);
    std::string written;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, n);
    ::close(out[0]);
    return written;
  }
};

TEST_F(ResponseBoundTest, AnAnswerOverTheBoundIsResultTooLargeAndServingGoesOn) {
  domain::CompletionCriterion c;
  c.criterion_id = "c-1";
  c.description = std::string(2000, 'x');
  svc_->goal.goal_id = "g-1";
  svc_->goal.criteria.assign(600, c);  // a goal of more than a mebibyte
  const std::string out = ServeLines(
      kInit +
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vantorel_get_goal",)"
      R"("arguments":{"request":{"goal_id":"g-1"}}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vantorel_list_goals",)"
      R"("arguments":{"request":{}}}})"
      "\n");
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << out.substr(0, 2000);
  EXPECT_EQ(lines[0] + "\n", kInitAnswer);
  EXPECT_TRUE(lines[1].starts_with(R"({"id":1,"jsonrpc":"2.0","result":)")) << lines[1];
  EXPECT_NE(lines[1].find("result_too_large"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("Result exceeds the response size limit."), std::string::npos);
  // The goal read only reads: nothing may have been saved.
  EXPECT_EQ(lines[1].find("may be saved"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(R"({"id":2,"jsonrpc":"2.0","result":)")) << lines[2];
  EXPECT_EQ(lines[2].find("result_too_large"), std::string::npos) << lines[2];

  // A tool that writes tells that its change may be saved.
  ProtocolSession session(*server_);
  for (const Tool& tool : WriteTools()) {
    if (tool.read_only) continue;
    RPCRequest call;
    call.method = "tools/call";
    call.params = R"({"name":")" + std::string(tool.name) + R"(","arguments":{}})";
    std::string written;
    ASSERT_TRUE(jsonwriter::AppendValue(written, session.TooLarge(call).result));
    EXPECT_NE(written.find("Result exceeds the response size limit. The change may be saved. "
                           "Read current state before you retry."),
              std::string::npos)
        << tool.name << ": " << written;
    break;
  }
}

// One line of fd without its line feed, reading on from what is buffered; what is left (often
// nothing) at the end of the output.
std::string ReadLine(int fd, std::string& buffered) {
  for (;;) {
    const size_t end = buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::exchange(buffered, {});
    buffered.append(buf, static_cast<size_t>(n));
  }
}

// A question kept alive by progress notifications is answered only once the client has
// answered the server's ping sent when the answer is ready: a client that hands notifications to
// their handlers after the replies read with them has read every progress by then. Until that
// reply the answer waits (a request sent meanwhile is answered first); a cancel of the call
// meanwhile leaves it unwritten; the client's reply is taken, not refused. A client that never
// answers the ping gets the answer once the wait for its reply has passed.
TEST(KeptAliveQuestionTest, TheAnswerWaitsForTheClientsReplyToAPingSentWhenItIsReady) {
  struct Case {
    std::string name;
    std::string reaction;        // written after the ping; its id, when it names one, is "<ping>"
    std::string rest;            // what the server writes after it, to the end of the input
    bool answers_first = false;  // the answer comes before the input ends
  };
  const std::vector<Case> cases = {
      {"the client answers the ping", R"({"jsonrpc":"2.0","id":<ping>,"result":{}})",
       R"({"id":1,"jsonrpc":"2.0","result":)"},
      {"the client cancels the call",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", ""},
      {"the client never answers the ping", "", R"({"id":1,"jsonrpc":"2.0","result":)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> released{false};
    auto questions =
        std::make_shared<fixture::ReleasedQuestions>([&released] { return released.load(); });
    ServerOptions o;
    o.scope = mcpserver_testing::SampleScope();
    o.questions = questions;
    std::unique_ptr<Server> server =
        mcpserver_testing::MustNew(std::make_shared<mcpserver_testing::RecordingService>(), o);
    ASSERT_NE(server, nullptr);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    errors::Status served;
    std::thread serving([&] {
      served = Serve(CallContext(), *server, in[0], out[1],
                     ServeOptions{.keep_alive = std::chrono::milliseconds(1),
                                  .ping_reply_wait = c.answers_first ? std::chrono::milliseconds(50)
                                                                     : std::chrono::hours(1)});
      ::close(out[1]);
    });
    auto send = [&](const std::string& line) {
      const std::string l = line + "\n";
      EXPECT_EQ(::write(in[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
    };
    std::string buffered;
    send(kInit.substr(0, kInit.size() - 1));
    EXPECT_EQ(ReadLine(out[0], buffered) + "\n", kInitAnswer);
    send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vantorel_ask_user",)"
         R"("arguments":{"request":{"request_id":"ask-0001","questions":[{"id":"q1",)"
         R"("question":"Which database?"}]}},"_meta":{"progressToken":"t"}}})");
    std::string line = ReadLine(out[0], buffered);
    EXPECT_NE(line.find(R"("method":"notifications/progress")"), std::string::npos) << line;
    released.store(true);
    while (line.find(R"("method":"notifications/progress")") != std::string::npos) {
      line = ReadLine(out[0], buffered);
    }
    auto ping = jsonrpc::ParseMessage(line);
    ASSERT_TRUE(ping) << line;
    EXPECT_EQ(ping->method_name, "ping") << line;
    if (!c.answers_first) {  // the answer waits for as long as a reply may take
      send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
      EXPECT_EQ(ReadLine(out[0], buffered), R"({"id":2,"jsonrpc":"2.0","result":{}})");
    }
    std::string reaction = c.reaction;
    if (const size_t at = reaction.find("<ping>"); at != std::string::npos) {
      reaction.replace(at, 6, ping->id);
    }
    if (!reaction.empty()) send(reaction);
    std::string rest;
    if (c.answers_first) rest = ReadLine(out[0], buffered) + "\n";
    ::close(in[1]);
    for (std::string l; !(l = ReadLine(out[0], buffered)).empty();) rest += l + "\n";
    serving.join();
    ::close(in[0]);
    ::close(out[0]);
    EXPECT_TRUE(served) << served.error().Message();
    if (c.rest.empty()) {
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_TRUE(rest.starts_with(c.rest)) << rest;
      EXPECT_NE(rest.find("submitted"), std::string::npos) << rest;
      EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;  // the answer alone
    }
  }
}

}  // namespace
}  // namespace darovidiz::mcpserver
