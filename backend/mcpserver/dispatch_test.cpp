#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "mcpserver/mcpserver_testing.h"
#include "mcpserver/results.h"
#include "mcpserver/server.h"
#include "mcpserver/typed_lists.h"

namespace darovidiz::mcpserver {
namespace {

using canonical::Object;
using canonical::Value;
using mcpserver_testing::CodeOf;
using mcpserver_testing::RecordingService;
using mcpserver_testing::SampleScope;
using mcpserver_testing::Written;

class DispatchTest : public mcpserver_testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    svc_->binding_error = core::AsError(core::NewFault("not_found", "no binding"));
  }

  ToolResult Call(std::string_view name, std::string_view arguments) {
    return server_->CallTool(CallContext(), name, arguments);
  }
};

TEST_F(DispatchTest, ArgumentsForm) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::string code;      // expected fault code; "" for a value
    bool reached = false;  // whether the Core was called
  };
  const std::vector<Case> cases = {
      // The fake Core answers the binding read with not_found.
      {"vantorel_get_session_binding", "{}", "not_found", true},
      {"vantorel_get_session_binding", R"({"request":{}})", "not_found", true},
      {"vantorel_get_goal", "{}", "domain_validation_failed"},
      {"vantorel_get_goal", R"({"request":{"goal_id":"g-1"}})", "", true},
      {"vantorel_get_session_binding", "", "domain_validation_failed"},
      {"vantorel_get_session_binding", "null", "domain_validation_failed"},
      {"vantorel_get_goal", "", "domain_validation_failed"},
      {"vantorel_get_goal", "null", "domain_validation_failed"},
      {"vantorel_get_goal", R"({"request":{"goal_id":"g-1"},"other":1})",
       "domain_validation_failed"},
      {"vantorel_get_goal", R"({"req":{"goal_id":"g-1"}})", "domain_validation_failed"},
      {"vantorel_get_goal", R"({"request":[]})", "domain_validation_failed"},
      {"vantorel_get_goal", R"({"request":{"goal_id":"g-1","goal_id":"g-2"}})",
       "domain_validation_failed"},
      {"vantorel_get_goal", R"({"request":{"goal_id":"g-1"}} {})", "domain_validation_failed"},
      // Identity members are refused by presence, whatever their value.
      {"vantorel_get_goal", R"({"request":{"goal_id":"g-1","session_id":null}})",
       "authorization_denied"},
      {"vantorel_get_session_binding", R"({"request":{"actor":{"actor_id":"a"}}})",
       "authorization_denied"},
      {"vantorel_list_goals", R"({"request":{"workspace_id":"ws-1"}})", "authorization_denied"},
      {"vantorel_list_goals", R"({"request":{"parent_session_id":""}})", "authorization_denied"},
      {"vantorel_list_goals", R"({"request":{"agent_id":"x"}})", "authorization_denied"},
      // Known elsewhere, not in this surface.
      {"vantorel_rsi_child_task_context", "{}", "not_found"},
      {"vantorel_open_browser", R"({"request":{}})", "not_found"},
      {"vantorel_nothing", "{}", "not_found"},
      // A write tool refuses its request before the Core is called.
      {"vantorel_create_goal", R"({"request":{}})", "domain_validation_failed"},
  };
  for (const Case& c : cases) {
    const int before = svc_->calls;
    ToolResult r = Call(c.tool, c.arguments);
    EXPECT_EQ(CodeOf(r), c.code) << c.tool << " " << c.arguments << ": " << Written(r);
    EXPECT_EQ(svc_->calls > before, c.reached) << c.tool << " " << c.arguments;
  }
}

TEST_F(DispatchTest, FixedFaultTexts) {
  EXPECT_EQ(
      Written(Call("vantorel_nothing", "{}")),
      R"({"content":[{"text":"{\"blockers\":[],\"code\":\"not_found\",\"current_versions\":{},)"
      R"(\"detail\":\"Unknown or unavailable Vantorel tool.\",\"metadata\":{},\"status\":404}",)"
      R"("type":"text"}],"isError":true,"structuredContent":{"blockers":[],"code":"not_found",)"
      R"("current_versions":{},"detail":"Unknown or unavailable Vantorel tool.","metadata":{},)"
      R"("status":404}})");
  const std::vector<std::pair<std::string, std::string>> details = {
      {R"({"request":{"session":1}})", "MCP identity is bound at process construction."},
      {"[]", "Request validation failed."},
  };
  for (const auto& [args, detail] : details) {
    ToolResult r = Call("vantorel_list_goals", args);
    EXPECT_EQ(r.structured.AsObject().Find("detail")->AsString(), detail);
  }
  // The browser tool checks its request before its host is asked.
  ServerOptions o;
  o.scope = SampleScope();
  o.browser = std::make_shared<mcpserver_testing::NullBrowser>();
  auto browsing = mcpserver_testing::MustNew(svc_, o);
  ASSERT_NE(browsing, nullptr);
  ToolResult r = browsing->CallTool(CallContext(), "vantorel_open_browser", R"({"request":{}})");
  EXPECT_EQ(r.structured.AsObject().Find("status")->AsInt().Int64().first, 422);
  EXPECT_EQ(r.structured.AsObject().Find("detail")->AsString(),
            "A valid HTTP(S) URL and idempotency key are required.");
}

TEST_F(DispatchTest, CoreFaultKeepsItsContextOtherErrorsDoNot) {
  core::Fault f("version_conflict", 409, "goal changed");
  f.current_versions["goal_version"] = 3;
  f.blockers.push_back({"open_conflict", "c-1", "conflict open"});
  f.metadata.Set("resource_type", "goal");
  svc_->read_error = errors::Wrap(core::AsError(f), "service: get goal");
  ToolResult r = Call("vantorel_get_goal", R"({"request":{"goal_id":"g-1"}})");
  ASSERT_TRUE(r.is_error);
  const std::string text(r.content[0].AsObject().Find("text")->AsString());
  EXPECT_EQ(
      text,
      R"({"blockers":[{"detail":"conflict open","kind":"open_conflict","resource_id":"c-1"}],)"
      R"("code":"version_conflict","current_versions":{"goal_version":3},)"
      R"("detail":"goal changed","metadata":{"resource_type":"goal"},"status":409})");
  // The structured value is the generic reading: written back, the version is the integer 3.
  EXPECT_NE(Written(r).find(R"("structuredContent":{"blockers":[{"detail":"conflict open")"),
            std::string::npos);
  EXPECT_NE(Written(r).find(R"("current_versions":{"goal_version":3})"), std::string::npos);

  svc_->read_error = errors::Error("sqlite: disk I/O error at /secret/path");
  r = Call("vantorel_get_goal", R"({"request":{"goal_id":"g-1"}})");
  EXPECT_EQ(CodeOf(r), "internal_error");
  EXPECT_EQ(Written(r).find("secret"), std::string::npos);
  EXPECT_EQ(r.structured.AsObject().Find("detail")->AsString(), kInternalDetail);
}

class BridgeFault : public PublicFaultSource {
 public:
  std::optional<core::Fault> PublicFault() const override {
    return core::Fault("runtime_policy_precondition_failed", 412, "child is fenced");
  }
};

TEST(FaultTest, PublicFaultComesBeforeTheCoreFault) {
  errors::Error core_err = core::AsError(core::NewFault("not_found", "inner"));
  errors::Error outer =
      errors::Error::WithDetail("bridge: refused", std::make_shared<BridgeFault>(), core_err);
  ToolResult r = Fault(outer);
  EXPECT_EQ(CodeOf(r), "runtime_policy_precondition_failed");
  EXPECT_EQ(r.structured.AsObject().Find("status")->AsFloat(), 412.0);
  EXPECT_EQ(CodeOf(Fault(core_err)), "not_found");
}

TEST(ToolValueTest, StructuredIsTheGenericReading) {
  ToolResult r = ToolValue(Object{
      {"n", canonical::Int::FromDecimal("9007199254740993").value()}, {"f", 1.5}, {"s", "<&>"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.content[0].AsObject().Find("text")->AsString(),
            R"({"f":1.5,"n":9007199254740993,"s":"<&>"})");
  // Exact in the text, a binary64 in the structured value.
  EXPECT_TRUE(r.structured.AsObject().Find("n")->IsFloat());
  EXPECT_EQ(
      Written(r),
      R"({"content":[{"text":"{\"f\":1.5,\"n\":9007199254740993,\"s\":\"\u003c\u0026\u003e\"}",)"
      R"("type":"text"}],"isError":false,"structuredContent":{"f":1.5,"n":9007199254740992,)"
      R"("s":"\u003c\u0026\u003e"}})");
  EXPECT_EQ(CodeOf(ToolValue(Value())), "internal_error");
}

TEST(ArgumentReadersTest, RequiredText) {
  struct Case {
    Value value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {Value("\u00e9\u00e9\u00e9\u00e9\u00e9"), true},  // 5 code points, 10 bytes
      {Value("abcde"), true},
      {Value("abcdef"), false},
      {Value(""), false},
      {Value(5), false},
      {Value(canonical::Null{}), false},
      {Value(std::string("\xff\xfe\xfd\xfc\xfb\xfa")), false},  // each invalid byte counts
  };
  for (const Case& c : cases) {
    auto r = RequiredText(Object{{"t", c.value}}, "t", 1, 5);
    EXPECT_EQ(r.has_value(), c.ok) << *canonical::Encode(c.value);
  }
  EXPECT_EQ(RequiredText(Object{{"t", ""}}, "t", 1, 5).error().Message(),
            "string length outside 1\u20135");
  EXPECT_EQ(RequiredText(Object{}, "t", 1, 5).error().Message(), "string required");
}

TEST(ArgumentReadersTest, IntOptional) {
  auto read = [](std::string_view json) {
    return IntOptional(Object(canonical::Decode(json)->AsObject()), "n", 7);
  };
  EXPECT_EQ(*read(R"({"n":1})"), 1);
  EXPECT_EQ(*read(R"({"n":2000})"), 2000);
  EXPECT_EQ(*read(R"({})"), 7);
  for (std::string_view bad : {R"({"n":0})", R"({"n":2001})", R"({"n":1.5})", R"({"n":"10"})",
                               R"({"n":null})", R"({"n":10.0})", R"({"n":99999999999999999999})"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
  EXPECT_EQ(read(R"({"n":0})").error().Message(), "range");
  EXPECT_EQ(read(R"({"n":null})").error().Message(), "integer");
}

}  // namespace
}  // namespace darovidiz::mcpserver
