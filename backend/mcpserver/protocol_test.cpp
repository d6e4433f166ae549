// The stdio protocol of the fixture program, line by line.
#include "mcpserver/protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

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
      {"a line of 1 MiB before its line feed",
       std::string(1048576, ' ') + "\n"
                                   R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                   "\n",
       "mcp_fixture_server: mcpserver: message exceeds 1048576 bytes\nexit=1\n"},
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

}  // namespace
}  // namespace darovidiz::mcpserver
