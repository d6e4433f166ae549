#include "mcpserver/computer_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"

namespace darovidiz::mcpserver {
namespace {

using canonical::Object;
using canonical::Value;

const std::string kToken(64, 'a');
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string Observe(std::string_view route, std::string_view extra = "") {
  return R"({"route":")" + std::string(route) + R"(","kind":"observe","request_id":"req-0001")" +
         std::string(extra) + "}";
}

std::string Action(std::string_view route, std::string_view tool, std::string_view arguments,
                   std::string_view token = kToken) {
  return R"({"route":")" + std::string(route) + R"(","kind":"action","tool":")" +
         std::string(tool) + R"(","request_id":"req-0001","observation_token":")" +
         std::string(token) + R"(","arguments":)" + std::string(arguments) + "}";
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// {"a": [[...[0]...]]} with the 0 standing at the given depth below the arguments object.
std::string Nested(int depth) {
  return R"({"a":)" + std::string(depth - 1, '[') + "0" + std::string(depth - 1, ']') + "}";
}

TEST(ComputerInputTest, Table) {
  struct Case {
    std::string name;
    std::string json;
    std::string tool;  // the checked tool; "" when the request is refused
    std::string arguments = "{}";
  };
  const std::string app1024(1024, 'x');
  const std::vector<Case> cases = {
      // Observations: each route's tool, an app only for open-computer-use.
      {"playwright observe", Observe("playwright"), "browser_snapshot"},
      {"windows observe", Observe("windows-mcp"), "Snapshot"},
      {"app inventory", Observe("open-computer-use"), "list_apps"},
      {"app state", Observe("open-computer-use", R"(,"app":"Safari")"), "get_app_state",
       R"({"app":"Safari"})"},
      {"app of 1024 bytes", Observe("open-computer-use", R"(,"app":")" + app1024 + "\""),
       "get_app_state", R"({"app":")" + app1024 + "\"}"},
      {"app on playwright", Observe("playwright", R"(,"app":"Safari")"), ""},
      {"tool on windows", Observe("windows-mcp", R"(,"tool":"Snapshot")"), ""},
      {"other fourth member", Observe("open-computer-use", R"(,"tool":"list_apps")"), ""},
      {"app and tool", Observe("open-computer-use", R"(,"app":"Safari","tool":"x")"), ""},
      {"app of 1025 bytes", Observe("open-computer-use", R"(,"app":")" + app1024 + "x\""), ""},
      {"empty app", Observe("open-computer-use", R"(,"app":"")"), ""},
      {"app with leading space", Observe("open-computer-use", R"(,"app":" Safari")"), ""},
      {"app with trailing tab", Observe("open-computer-use", R"(,"app":"Safari\t")"), ""},
      {"app with a line feed", Observe("open-computer-use", R"(,"app":"Saf\nari")"), ""},
      {"app with a NUL", Observe("open-computer-use", R"(,"app":"Saf\u0000ari")"), ""},
      {"app not a string", Observe("open-computer-use", R"(,"app":7)"), ""},
      {"unknown route", Observe("chrome"), ""},
      {"no route", R"({"kind":"observe","request_id":"req-0001","x":1})", ""},
      {"unknown kind", R"({"route":"playwright","kind":"look","request_id":"req-0001"})", ""},
      {"no kind", R"({"route":"playwright","request_id":"req-0001","x":1})", ""},
      // Request ids: 8 to 128 bytes, not padded.
      {"request id of 7 bytes", R"({"route":"playwright","kind":"observe","request_id":"req-001"})",
       ""},
      {"request id of 8 bytes in 4 characters",
       R"({"route":"playwright","kind":"observe","request_id":"éééé"})", "browser_snapshot"},
      {"request id of 128 bytes",
       R"({"route":"playwright","kind":"observe","request_id":")" + std::string(128, 'r') + "\"}",
       "browser_snapshot"},
      {"request id of 129 bytes",
       R"({"route":"playwright","kind":"observe","request_id":")" + std::string(129, 'r') + "\"}",
       ""},
      {"request id with leading space",
       R"({"route":"playwright","kind":"observe","request_id":" req-0001"})", ""},
      {"request id with trailing line feed",
       R"({"route":"playwright","kind":"observe","request_id":"req-0001\n"})", ""},
      {"request id with trailing no-break space",
       R"({"route":"playwright","kind":"observe","request_id":"req-0001\u00a0"})", ""},
      {"request id not a string",
       R"({"route":"playwright","kind":"observe","request_id":12345678})", ""},
      // Actions: six members, an allowed tool, a 64-character token.
      {"playwright click", Action("playwright", "browser_click", R"({"ref":"e1"})"),
       "browser_click", R"({"ref":"e1"})"},
      {"windows click", Action("windows-mcp", "Click", R"({"loc":[1,2]})"), "Click",
       R"({"loc":[1,2]})"},
      {"open-computer-use click", Action("open-computer-use", "click", R"({"app":"ocu1:x"})"),
       "click", R"({"app":"ocu1:x"})"},
      {"empty arguments", Action("playwright", "browser_snapshot", "{}"), "browser_snapshot"},
      {"windows tool on playwright", Action("playwright", "Click", "{}"), ""},
      {"playwright tool on open-computer-use", Action("open-computer-use", "browser_click", "{}"),
       ""},
      {"empty tool", Action("playwright", "", "{}"), ""},
      {"tool holding the separator", Action("playwright", "browser_click|browser_drag", "{}"), ""},
      {"tool in separators", Action("playwright", "|browser_click|", "{}"), ""},
      {"tool differing in case", Action("windows-mcp", "click", "{}"), ""},
      {"token of 63", Action("playwright", "browser_click", "{}", std::string(63, 'a')), ""},
      {"token of 65", Action("playwright", "browser_click", "{}", std::string(65, 'a')), ""},
      {"token of 64 characters in 128 bytes",
       Action("playwright", "browser_click", "{}", Repeat("é", 64)), "browser_click"},
      {"arguments missing",
       R"({"route":"playwright","kind":"action","tool":"browser_click","request_id":"req-0001",)"
       R"("observation_token":")" +
           kToken + R"(","app":{}})",
       ""},
      {"a seventh member", Action("playwright", "browser_click", R"({},"app":"x")"), ""},
      {"arguments an array", Action("playwright", "browser_click", "[]"), ""},
      {"arguments null", Action("playwright", "browser_click", "null"), ""},
      {"token not a string",
       R"({"route":"playwright","kind":"action","tool":"browser_click","request_id":"req-0001",)"
       R"("observation_token":1,"arguments":{}})",
       ""},
      // Launching an installed app.
      {"launch", Action("open-computer-use", "launch_app", R"({"app":"oculaunch1:)" + kHex + "\"}"),
       "launch_app", R"({"app":"oculaunch1:)" + kHex + "\"}"},
      {"launch with upper-case hex",
       Action("open-computer-use", "launch_app",
              R"({"app":"oculaunch1:)" + kHex.substr(0, 63) + "F\"}"),
       ""},
      {"launch of a short target",
       Action("open-computer-use", "launch_app", R"({"app":"oculaunch1:)" + kHex.substr(1) + "\"}"),
       ""},
      {"launch of a running app",
       Action("open-computer-use", "launch_app", R"({"app":"ocu1:)" + kHex + "\"}"), ""},
      {"launch with a second member",
       Action("open-computer-use", "launch_app",
              R"({"app":"oculaunch1:)" + kHex + R"(","args":[]})"),
       ""},
      {"launch without app", Action("open-computer-use", "launch_app", "{}"), ""},
      {"launch on windows",
       Action("windows-mcp", "launch_app", R"({"app":"oculaunch1:)" + kHex + "\"}"), ""},
      // Plain values.
      {"largest safe integer", Action("playwright", "browser_type", R"({"n":9007199254740991})"),
       "browser_type", R"({"n":9007199254740991})"},
      {"smallest safe integer", Action("playwright", "browser_type", R"({"n":-9007199254740991})"),
       "browser_type", R"({"n":-9007199254740991})"},
      {"integer past the bound", Action("playwright", "browser_type", R"({"n":9007199254740992})"),
       ""},
      {"negative integer past the bound",
       Action("playwright", "browser_type", R"({"n":-9007199254740992})"), ""},
      {"integer beyond 64 bits",
       Action("playwright", "browser_type", R"({"n":99999999999999999999})"), ""},
      {"integral float at the bound",
       Action("playwright", "browser_type", R"({"n":9007199254740991.0})"), "browser_type",
       R"({"n":9007199254740991.0})"},
      {"integral float past the bound",
       Action("playwright", "browser_type", R"({"n":9007199254740992.0})"), ""},
      {"integral float far past the bound", Action("playwright", "browser_type", R"({"n":1e21})"),
       ""},
      {"negative integral float past the bound",
       Action("playwright", "browser_type", R"({"n":-1.5e300})"), ""},
      {"fraction", Action("playwright", "browser_type", R"({"n":1.5,"m":1.5e-7,"z":-0.0})"),
       "browser_type", R"({"n":1.5,"m":1.5e-7,"z":-0.0})"},
      {"bad value in an array",
       Action("playwright", "browser_type", R"({"a":[1,{"b":9007199254740992}]})"), ""},
      {"value at depth 64", Action("playwright", "browser_type", Nested(64)), "browser_type",
       Nested(64)},
      {"value at depth 65", Action("playwright", "browser_type", Nested(65)), ""},
      {"empty array at depth 65",
       Action("playwright", "browser_type",
              R"({"a":)" + std::string(65, '[') + std::string(65, ']') + "}"),
       ""},
  };
  for (const Case& c : cases) {
    auto args = canonical::Decode(c.json);
    ASSERT_TRUE(args && args->IsObject()) << c.name << ": " << c.json;
    auto in = ComputerInput(canonical::Object(args->AsObject()));
    if (c.tool.empty()) {
      ASSERT_FALSE(in) << c.name;
      EXPECT_TRUE(errors::Is(in.error(), kErrInvalidComputerRequest)) << c.name;
      EXPECT_EQ(in.error().Message(), "invalid computer request") << c.name;
      continue;
    }
    ASSERT_TRUE(in) << c.name << ": " << in.error().Message();
    EXPECT_EQ(in->tool, c.tool) << c.name;
    EXPECT_EQ(*canonical::Encode(Value(in->arguments)),
              *canonical::Encode(*canonical::Decode(c.arguments)))
        << c.name;
    EXPECT_EQ(in->route, args->AsObject().Find("route")->AsString()) << c.name;
    EXPECT_EQ(in->kind, args->AsObject().Find("kind")->AsString()) << c.name;
    EXPECT_EQ(in->request_id, args->AsObject().Find("request_id")->AsString()) << c.name;
  }
}

TEST(ComputerInputTest, ActionCarriesItsObservationToken) {
  auto args = canonical::Decode(Action("windows-mcp", "Type", R"({"text":"hi"})", kHex));
  auto in = ComputerInput(canonical::Object(args->AsObject()));
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->observation_token, kHex);
  EXPECT_EQ(in->request_id, "req-0001");
}

TEST(ComputerInputTest, AllowTableCoversEveryRouteList) {
  struct Case {
    std::string route;
    std::vector<std::string> operations;
  };
  const std::vector<Case> cases = {
      {"playwright",
       {"browser_close",
        "browser_resize",
        "browser_console_messages",
        "browser_handle_dialog",
        "browser_emulate_media",
        "browser_find",
        "browser_fill_form",
        "browser_press_key",
        "browser_type",
        "browser_navigate",
        "browser_navigate_back",
        "browser_network_requests",
        "browser_network_request",
        "browser_take_screenshot",
        "browser_snapshot",
        "browser_click",
        "browser_drag",
        "browser_hover",
        "browser_select_option",
        "browser_tabs",
        "browser_wait_for"}},
      {"windows-mcp",
       {"ControlStatus", "DisplayInventory", "Screenshot", "Snapshot", "Click", "Type", "Scroll",
        "Move", "Shortcut", "Wait", "WaitFor"}},
      {"open-computer-use",
       {"click", "drag", "launch_app", "perform_secondary_action", "press_key", "scroll",
        "set_value", "type_text"}},
  };
  size_t allowed_anywhere = 0;
  for (const Case& c : cases) {
    for (const std::string& op : c.operations) {
      EXPECT_TRUE(ComputerAllowed(c.route, op)) << c.route << " " << op;
      for (const Case& other : cases) {
        if (other.route != c.route) {
          EXPECT_EQ(ComputerAllowed(other.route, op), false) << other.route << " " << op;
        }
      }
      ++allowed_anywhere;
    }
    // Parts of names and neighbours joined by the separator are no operations.
    EXPECT_FALSE(ComputerAllowed(c.route, c.operations[0].substr(1)));
    EXPECT_FALSE(ComputerAllowed(c.route, c.operations[0] + "|" + c.operations[1]));
  }
  EXPECT_EQ(allowed_anywhere, 21u + 11u + 8u);
  EXPECT_FALSE(ComputerAllowed("chrome", "browser_click"));
  EXPECT_FALSE(ComputerAllowed("playwright", "list_apps"));
}

TEST(ComputerInputTest, AppIdentifiers) {
  EXPECT_TRUE(ValidComputerApp("Visual Studio Code"));
  EXPECT_TRUE(ValidComputerApp("Å"));
  EXPECT_FALSE(ValidComputerApp(std::string("\xff", 1)));  // not UTF-8
  EXPECT_FALSE(ValidComputerApp("a\rb"));
  EXPECT_FALSE(ValidComputerApp("Safari\u2003"));  // Unicode white space at the end
  EXPECT_TRUE(InstalledComputerApp("oculaunch1:" + kHex));
  EXPECT_FALSE(InstalledComputerApp("oculaunch1:" + kHex + "0"));
  EXPECT_FALSE(InstalledComputerApp("oculaunch2:" + kHex));
  EXPECT_FALSE(InstalledComputerApp("oculaunch1:" + kHex.substr(0, 63) + "g"));
}

}  // namespace
}  // namespace darovidiz::mcpserver
