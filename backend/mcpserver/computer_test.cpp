// The computer tools' call path over a computer host that records what it is asked and answers
// what the test set.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "mcpserver/mcpserver_testing.h"
#include "mcpserver/results.h"
#include "mcpserver/server.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::mcpserver {
namespace {

using canonical::Object;
using canonical::Value;
using mcpserver_testing::CodeOf;
using mcpserver_testing::RecordingService;
using mcpserver_testing::SampleScope;
using mcpserver_testing::Written;

class RecordingComputer : public ComputerHost {
 public:
  struct Call {
    Scope scope;
    std::string args;  // canonical text
  };
  std::vector<Call> calls;
  errors::Result<Value> reply = Value(Object{{"status", "completed"}});

  errors::Result<Value> ExecuteComputer(const CallContext&, const Scope& scope,
                                        const Object& args) override {
    calls.push_back({scope, *canonical::Encode(Value(args))});
    return reply;
  }
};

const std::string kToken(64, 'a');

class ComputerToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<RecordingService>();
    computer_ = std::make_shared<RecordingComputer>();
    ServerOptions o;
    o.scope = SampleScope();
    o.computer = computer_;
    server_ = mcpserver_testing::MustNew(svc_, o);
    ASSERT_NE(server_, nullptr);
  }

  ToolResult Call(std::string_view name, std::string_view request) {
    return server_->CallTool(CallContext(), name, R"({"request":)" + std::string(request) + "}");
  }
  ToolResult Observe() {
    return Call("vantorel_computer_observe", R"({"route":"playwright","request_id":"req-0001"})");
  }
  void Reply(std::string_view json) {
    auto v = canonical::Decode(json);
    ASSERT_TRUE(v) << json;
    computer_->reply = *v;
  }
  static std::string TextOf(const ToolResult& r, size_t i) {
    return std::string(r.content.at(i).AsObject().Find("text")->AsString());
  }

  std::shared_ptr<RecordingService> svc_;
  std::shared_ptr<RecordingComputer> computer_;
  std::unique_ptr<Server> server_;
};

TEST_F(ComputerToolTest, TheToolChoosesTheKindAndTheHostGetsTheScope) {
  struct Case {
    std::string tool;
    std::string request;
    std::string sent;
  };
  const std::string action_request =
      R"({"route":"windows-mcp","request_id":"req-0002","tool":"Click","observation_token":")" +
      kToken + R"(","arguments":{"loc":[1,2]},"kind":"observe"})";
  const std::vector<Case> cases = {
      {"vantorel_computer_observe", R"({"route":"playwright","request_id":"req-0001"})",
       R"({"kind":"observe","request_id":"req-0001","route":"playwright"})"},
      // A kind the caller gives is replaced, whichever it is.
      {"vantorel_computer_observe",
       R"({"route":"open-computer-use","request_id":"req-0001","app":"Safari","kind":"action"})",
       R"({"app":"Safari","kind":"observe","request_id":"req-0001","route":"open-computer-use"})"},
      {"vantorel_computer_action", action_request,
       R"({"arguments":{"loc":[1,2]},"kind":"action","observation_token":")" + kToken +
           R"(","request_id":"req-0002","route":"windows-mcp","tool":"Click"})"},
  };
  for (const Case& c : cases) {
    computer_->calls.clear();
    ToolResult r = Call(c.tool, c.request);
    EXPECT_FALSE(r.is_error) << Written(r);
    ASSERT_EQ(computer_->calls.size(), 1u) << c.request;
    EXPECT_EQ(computer_->calls[0].args, c.sent);
    EXPECT_EQ(computer_->calls[0].scope.session_id, "sess-1");
    EXPECT_EQ(computer_->calls[0].scope.workspace.workspace_id, "ws-1");
  }
  EXPECT_EQ(svc_->calls, 0);
}

TEST_F(ComputerToolTest, RefusedArgumentsNeverReachTheHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vantorel_computer_observe", R"({"route":"playwright","request_id":"req-0001","tool":"x"})"},
      {"vantorel_computer_observe", R"({"route":"playwright","request_id":"short"})"},
      // The observe tool cannot carry an action, even when it names its kind.
      {"vantorel_computer_observe",
       R"({"route":"playwright","kind":"action","request_id":"req-0001","tool":"browser_click",)"
       R"("observation_token":")" +
           kToken + R"(","arguments":{}})"},
      {"vantorel_computer_action",
       R"({"route":"playwright","request_id":"req-0001","tool":"Click","observation_token":")" +
           kToken + R"(","arguments":{}})"},
      {"vantorel_computer_action", R"({"route":"playwright","request_id":"req-0001"})"},
  };
  for (const auto& [tool, request] : cases) {
    ToolResult r = Call(tool, request);
    EXPECT_EQ(
        Written(r),
        R"({"content":[{"text":"{\"blockers\":[],\"code\":\"invalid_request\",\"current_versions\":{},)"
        R"(\"detail\":\"Computer request does not match the supported route schema.\",)"
        R"(\"metadata\":{},\"status\":400}","type":"text"}],"isError":true,)"
        R"("structuredContent":{"blockers":[],"code":"invalid_request","current_versions":{},)"
        R"("detail":"Computer request does not match the supported route schema.","metadata":{},)"
        R"("status":400}})")
        << request;
  }
  EXPECT_TRUE(computer_->calls.empty());
}

TEST_F(ComputerToolTest, HostErrorsBecomeOneFaultWithoutTheirText) {
  core::Fault f("version_conflict", 409, "session moved at /secret/path");
  for (const errors::Error& err :
       {errors::Error("computer bridge unavailable"), core::AsError(f)}) {
    computer_->reply = errors::Fail(err);
    ToolResult r = Observe();
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(CodeOf(r), "not_available");
    EXPECT_EQ(r.structured.AsObject().Find("status")->AsInt().Int64().first, 503);
    EXPECT_EQ(r.structured.AsObject().Find("detail")->AsString(),
              "Computer request is unavailable or its scope changed.");
    EXPECT_EQ(r.content.size(), 1u);
    EXPECT_EQ(Written(r).find("secret"), std::string::npos);
  }
}

// A completed observation with its catalog: the first block holds the full reply without the
// request's arguments, its content and the claim; the structured summary points to the block for
// the tools; the object blocks follow in their order.
TEST_F(ComputerToolTest, ReplyBecomesFullTextSummaryAndContentItems) {
  Reply(R"({"request_id":"r1","status":"completed","claim_token":"c1","observation_token":"o1",
    "arguments":{"secret_arg":1},
    "content":[{"type":"text","text":"page"},7,"loose",[{"type":"text"}],
               {"type":"image","mimeType":"image/png","data":"iVBO","extra":{"n":2}}],
    "operation_catalog":{"schema_version":1,"digest":"d1","installation_digest":"i1",
      "scope_token":"s1","tools":[{"name":"browser_click","inputSchema":{"type":"object"}}]}})");
  ToolResult r = Observe();
  EXPECT_FALSE(r.is_error) << Written(r);
  ASSERT_EQ(r.content.size(), 3u) << Written(r);
  const std::string full = TextOf(r, 0);
  EXPECT_EQ(full, R"({"observation_token":"o1","operation_catalog":{"digest":"d1",)"
                  R"("installation_digest":"i1","schema_version":1,"scope_token":"s1",)"
                  R"("tools":[{"inputSchema":{"type":"object"},"name":"browser_click"}]},)"
                  R"("request_id":"r1","status":"completed"})");
  // The text is the reply's canonical form, as Python's json writes it with sorted keys.
  auto python = platform::oracle::RunPython(
      "import json, sys\n"
      "r = json.loads(sys.argv[1])\n"
      "for k in ('content', 'claim_token', 'arguments'): r.pop(k)\n"
      "print(json.dumps(r, sort_keys=True, separators=(',', ':')), end='')\n",
      {*canonical::Encode(computer_->reply.value())});
  ASSERT_TRUE(python);
  EXPECT_EQ(full, *python);
  std::string summary;
  ASSERT_TRUE(jsonwriter::AppendValue(summary, r.structured));
  EXPECT_EQ(summary,
            R"({"observation_token":"o1","operation_catalog":{"digest":"d1",)"
            R"("installation_digest":"i1","metadata_ref":{"content_block":0,)"
            R"("json_pointer":"/operation_catalog"},"schema_version":1,"scope_token":"s1"},)"
            R"("request_id":"r1","status":"completed"})");
  EXPECT_EQ(TextOf(r, 1), "page");
  std::string image;
  ASSERT_TRUE(jsonwriter::AppendValue(image, r.content[2]));
  EXPECT_EQ(image, R"({"data":"iVBO","extra":{"n":2},"mimeType":"image/png","type":"image"})");
  // Items come through the generic reader, like every structured value.
  EXPECT_TRUE(r.content[2].AsObject().Find("extra")->AsObject().Find("n")->IsFloat());
  for (std::string_view hidden : {"secret_arg", "c1", "claim_token"}) {
    EXPECT_EQ(Written(r).find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(ComputerToolTest, OperationErrorSummaryAndCatalogWithoutTools) {
  Reply(R"({"status":"failed","tool":"browser_click",
    "operation_error":{"code":"computer_driver_arguments_invalid","tool":"browser_click",
      "inputSchema":{"type":"object","required":["ref"]}},
    "operation_catalog":{"schema_version":1,"digest":"d1"}})");
  ToolResult r = Call("vantorel_computer_action",
                      R"({"route":"playwright","request_id":"req-0001","tool":"browser_click",)"
                      R"("observation_token":")" +
                          kToken + R"(","arguments":{"ref":"e1"}})");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content.size(), 1u);
  EXPECT_NE(TextOf(r, 0).find(R"("inputSchema":{"required":["ref"],"type":"object"})"),
            std::string::npos);
  std::string summary;
  ASSERT_TRUE(jsonwriter::AppendValue(summary, r.structured));
  EXPECT_EQ(summary, R"({"operation_catalog":{"digest":"d1","schema_version":1},)"
                     R"("operation_error":{"code":"computer_driver_arguments_invalid",)"
                     R"("metadata_ref":{"content_block":0,"json_pointer":"/operation_error"},)"
                     R"("tool":"browser_click"},"status":"failed","tool":"browser_click"})");
}

TEST_F(ComputerToolTest, OnlyCompletedIsASuccess) {
  struct Case {
    std::string status;  // the member as JSON; "" leaves it out
    bool is_error;
  };
  for (const Case& c : std::vector<Case>{{R"("completed")", false},
                                         {R"("failed")", true},
                                         {R"("unknown")", true},
                                         {R"("queued")", true},
                                         {R"("Completed")", true},
                                         {"1", true},
                                         {"", true}}) {
    const std::string status = c.status.empty() ? "" : R"("status":)" + c.status + ",";
    Reply("{" + status + R"("content":[{"type":"text","text":"kept"}]})");
    ToolResult r = Observe();
    EXPECT_EQ(r.is_error, c.is_error) << c.status;
    ASSERT_EQ(r.content.size(), 2u) << c.status;
    EXPECT_EQ(TextOf(r, 1), "kept");
    EXPECT_EQ(r.structured.AsObject().Find("content"), nullptr);
  }
}

TEST_F(ComputerToolTest, RepliesOfOtherShapes) {
  struct Case {
    std::string reply;
    std::string written;
  };
  const std::string invalid =
      R"({"content":[{"text":"{\"blockers\":[],\"code\":\"internal_error\",)"
      R"(\"current_versions\":{},\"detail\":\"Invalid computer result.\",\"metadata\":{},)"
      R"(\"status\":500}","type":"text"}],"isError":true,"structuredContent":{"blockers":[],)"
      R"("code":"internal_error","current_versions":{},"detail":"Invalid computer result.",)"
      R"("metadata":{},"status":500}})";
  const std::vector<Case> cases = {
      {R"([{"type":"text","text":"x"}])", invalid},
      {R"("completed")", invalid},
      {"null", invalid},
      // Content that is no list adds nothing and is still taken out.
      {R"({"status":"completed","content":{"type":"text","text":"x"},"claim_token":""})",
       R"({"content":[{"text":"{\"status\":\"completed\"}","type":"text"}],"isError":false,)"
       R"("structuredContent":{"status":"completed"}})"},
      {R"({"status":"completed","content":[]})",
       R"({"content":[{"text":"{\"status\":\"completed\"}","type":"text"}],"isError":false,)"
       R"("structuredContent":{"status":"completed"}})"},
  };
  for (const Case& c : cases) {
    Reply(c.reply);
    EXPECT_EQ(Written(Observe()), c.written) << c.reply;
  }
}

TEST_F(ComputerToolTest, NotOfferedWithoutAComputerHost) {
  auto svc = std::make_shared<RecordingService>();
  ServerOptions o;
  o.scope = SampleScope();
  auto server = mcpserver_testing::MustNew(svc, o);
  ASSERT_NE(server, nullptr);
  ToolResult r = server->CallTool(CallContext(), "vantorel_computer_observe",
                                  R"({"request":{"route":"playwright","request_id":"req-0001"}})");
  EXPECT_EQ(CodeOf(r), "not_found");
}

}  // namespace
}  // namespace darovidiz::mcpserver
