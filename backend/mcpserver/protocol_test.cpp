// The stdio protocol of the fixture program, line by line.
#include "mcpserver/protocol.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace darovidiz::mcpserver
