// The one check of a computer tool's arguments, shared by the computer tools, the computer
// bridge's client and the bridge's "/execute" route: the routes with their observation tools and
// allowed operations, the app identifiers an observation or a launch may name, and the rule for
// the plain JSON values an action's arguments may hold. It depends on nothing but the JSON value
// model, so that the bridge and the tools check requests the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::mcpserver {

namespace errors = platform::errors;

// Every refusal of ComputerInput: "invalid computer request".
extern const errors::Error kErrInvalidComputerRequest;

inline constexpr std::string_view kComputerRoutePlaywright = "playwright";
inline constexpr std::string_view kComputerRouteWindows = "windows-mcp";
inline constexpr std::string_view kComputerRouteOpenComputerUse = "open-computer-use";

// The largest magnitude of an integer a plain JSON value may hold: 2^53 - 1.
inline constexpr int64_t kComputerMaxSafeInteger = 9007199254740991;
// The deepest a value inside an action's arguments may stand (the arguments object is at 0).
inline constexpr int kComputerArgumentsMaxDepth = 64;

// Whether op is an operation an action on the route may name. Unknown routes allow nothing.
bool ComputerAllowed(std::string_view route, std::string_view op);

// An app named with an observation: 1 to 1024 bytes of valid UTF-8 without leading or trailing
// white space, NUL, carriage return or line feed.
bool ValidComputerApp(std::string_view app);

// An installed app's launch target: "oculaunch1:" and 64 lower-case hexadecimal digits.
bool InstalledComputerApp(std::string_view app);

// Whether v, standing at the given depth, is a plain JSON value: a string, boolean or null; an
// integer within +-(2^53 - 1); a finite float that is not integral or is integral within that
// range; an array or object of plain values one level deeper, none deeper than 64.
bool ComputerJSValue(const canonical::Value& v, int depth);

// The checked request of a computer tool call.
struct ComputerInputValue {
  std::string route;
  std::string kind;  // "observe" or "action"
  // The route's observation tool ("list_apps" or "get_app_state" for open-computer-use), or the
  // action's operation.
  std::string tool;
  std::string request_id;  // the caller's own id of the request
  // An observation's: {"app": ...} or empty; an action's as given.
  canonical::Object arguments;
  std::string observation_token;  // the observation an action cites
};

// Checks the arguments object of a computer tool call, which carries the kind of its tool.
errors::Result<ComputerInputValue> ComputerInput(const canonical::Object& args);

}  // namespace darovidiz::mcpserver
