/*
 * Checks a computer request decoded from tool arguments and turns it into a ComputerInputValue
 * that names the route, the tool and its arguments. ComputerInput looks up the route in a constant
 * table, checks the request id, then splits on the kind: an observation has its tool chosen here,
 * while an action must name one that the table allows for its route. The arguments of an action
 * also pass a recursive value check before they are taken over. Each refusal gives the same error,
 * so a caller can't tell which check failed.
 */
#include "mcpserver/computer_input.h"

#include <array>
#include <cmath>

#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::mcpserver {

const errors::Error kErrInvalidComputerRequest("invalid computer request");

namespace {

using canonical::Object;
using canonical::Value;

struct ComputerRoute {
  std::string_view name;
  std::string_view observation_tool;
  // The allowed operations, each between two "|".
  std::string_view operations;
};

constexpr std::array<ComputerRoute, 3> kRoutes = {{
    {kComputerRoutePlaywright, "browser_snapshot",
     "|browser_close|browser_resize|browser_console_messages|browser_handle_dialog|"
     "browser_emulate_media|browser_find|browser_fill_form|browser_press_key|browser_type|"
     "browser_navigate|browser_navigate_back|browser_network_requests|browser_network_request|"
     "browser_take_screenshot|browser_snapshot|browser_click|browser_drag|browser_hover|"
     "browser_select_option|browser_tabs|browser_wait_for|"},
    {kComputerRouteWindows, "Snapshot",
     "|ControlStatus|DisplayInventory|Screenshot|Snapshot|Click|Type|Scroll|Move|Shortcut|Wait|"
     "WaitFor|"},
    // Observations name "list_apps" without an app and "get_app_state" with one.
    {kComputerRouteOpenComputerUse, "",
     "|click|drag|launch_app|perform_secondary_action|press_key|scroll|set_value|type_text|"},
}};

const ComputerRoute* FindRoute(std::string_view name) {
  for (const ComputerRoute& r : kRoutes) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

using canonical::StringMember;

errors::Result<ComputerInputValue> Invalid() { return errors::Fail(kErrInvalidComputerRequest); }

}  // namespace

// Searching with the bars included makes the match exact: "|Wait|" is found, but "|Wai|" is not,
// although those letters occur in the list. An op that contains a bar itself is refused first,
// since "Click|Type" would otherwise match across two neighbouring entries.
bool ComputerAllowed(std::string_view route, std::string_view op) {
  const ComputerRoute* r = FindRoute(route);
  if (r == nullptr || op.empty() || op.find('|') != std::string_view::npos) return false;
  std::string needle = "|";
  needle.append(op);
  needle.push_back('|');
  return r->operations.find(needle) != std::string_view::npos;
}

bool ValidComputerApp(std::string_view app) {
  if (app.empty() || app.size() > 1024 || !platform::text::ValidUTF8(app)) return false;
  if (platform::text::TrimSpace(app) != app) return false;
  // The length 3 is spelled out because the set starts with a NUL, which would end an ordinary C
  // string at once and leave nothing to search for.
  return app.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool InstalledComputerApp(std::string_view app) {
  constexpr std::string_view kPrefix = "oculaunch1:";
  // The prefix test must come first: substr throws when the text is shorter than the position it
  // is given.
  return app.starts_with(kPrefix) && platform::text::IsLowerHexDigest(app.substr(kPrefix.size()));
}

// The outermost value has depth 0 and each array or object adds one, so the limit also bounds the
// recursion.
bool ComputerJSValue(const Value& v, int depth) {
  if (depth > kComputerArgumentsMaxDepth || v.IsAbsent()) return false;
  switch (v.kind()) {
    case canonical::Kind::Null:
    case canonical::Kind::Bool:
    case canonical::Kind::String:
      return true;
    case canonical::Kind::Int: {
      auto [n, ok] = v.AsInt().Int64();
      return ok && n >= -kComputerMaxSafeInteger && n <= kComputerMaxSafeInteger;
    }
    case canonical::Kind::Float: {
      const double d = v.AsFloat();
      if (!std::isfinite(d)) return false;
      // Whole numbers have to stay in the same range as integers; 1.5 passes without a range check
      // because a double with a fraction is always below 2^52 in size.
      return std::trunc(d) != d || std::fabs(d) <= static_cast<double>(kComputerMaxSafeInteger);
    }
    case canonical::Kind::NumberText:
      // Tool arguments are decoded without exact number texts; one is not a value here.
      return false;
    case canonical::Kind::Array:
      for (const Value& e : v.AsArray()) {
        if (!ComputerJSValue(e, depth + 1)) return false;
      }
      return true;
    case canonical::Kind::Object:
      for (const auto& [key, member] : v.AsObject()) {
        if (!ComputerJSValue(member, depth + 1)) return false;
      }
      return true;
  }
  return false;
}

errors::Result<ComputerInputValue> ComputerInput(const Object& args) {
  ComputerInputValue in;
  in.route = StringMember(args, "route");
  in.kind = StringMember(args, "kind");
  in.request_id = StringMember(args, "request_id");
  in.observation_token = StringMember(args, "observation_token");
  const Value* arguments = args.Find("arguments");
  const ComputerRoute* route = FindRoute(in.route);
  if (route == nullptr) return Invalid();
  if (in.request_id.size() < 8 || in.request_id.size() > 128 ||
      platform::text::TrimSpace(in.request_id) != in.request_id) {
    return Invalid();
  }
  const bool open_computer_use = route->name == kComputerRouteOpenComputerUse;
  if (in.kind == "observe") {
    const Value* app = args.Find("app");
    // Three members are exactly route, kind and request_id; a fourth is accepted only if it is
    // "app" on the open-computer-use route. Counting them refuses unknown members without listing
    // names.
    const bool members =
        args.size() == 3 || (args.size() == 4 && open_computer_use && app != nullptr);
    if (!members) return Invalid();
    if (app != nullptr) {
      if (!app->IsString() || !ValidComputerApp(app->AsString())) return Invalid();
      in.arguments.Set("app", *app);
      in.tool = "get_app_state";
    } else {
      in.tool = open_computer_use ? "list_apps" : route->observation_tool;
    }
    return in;
  }
  if (in.kind == "action") {
    for (std::string_view key : {"tool", "observation_token"}) {
      if (args.Find(key) == nullptr) return Invalid();
    }
    // Six stands for route, kind, request_id, observation_token, tool and arguments, so an extra
    // member fails here.
    if (args.size() != 6 || arguments == nullptr || !arguments->IsObject()) return Invalid();
    if (!ComputerJSValue(*arguments, 0)) return Invalid();
    if (platform::text::RuneCount(in.observation_token) != 64) return Invalid();
    in.tool = StringMember(args, "tool");
    if (!ComputerAllowed(in.route, in.tool)) return Invalid();
    in.arguments = Object(arguments->AsObject());
    // Launching is stricter than observing: "Notepad" is a valid app to observe, but here the sole
    // argument must be an installed-app id, the prefix followed by a digest.
    if (in.tool == "launch_app") {
      const Value* app = in.arguments.Find("app");
      if (!open_computer_use || in.arguments.size() != 1 || app == nullptr || !app->IsString() ||
          !InstalledComputerApp(app->AsString())) {
        return Invalid();
      }
    }
    return in;
  }
  return Invalid();
}

}  // namespace darovidiz::mcpserver
