// The supervisor's selection values: what a turn or a session preparation selects beside the
// runtime's own rows (a Grok context window, an explicit Claude model, configuration values,
// native connections), and a preparation's plan and receipt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/config/config_options.h"
#include "acp/route/framework_prompt.h"
#include "acp/route/mcp.h"
#include "acp/route/route.h"

namespace darovidiz::acp {

// A Grok model, effort and context window chosen together.
struct GrokContextWindowSelection {
  std::string model, effort;
  int64_t tokens = 0;
  friend bool operator==(const GrokContextWindowSelection&,
                         const GrokContextWindowSelection&) = default;
};
// An explicit Claude model, selected beside the runtime's own model row.
struct ClaudeExplicitModelSelection {
  std::string model_id;
  friend bool operator==(const ClaudeExplicitModelSelection&,
                         const ClaudeExplicitModelSelection&) = default;
};
using ConfigSelectionValue =
    std::variant<std::string, bool, GrokContextWindowSelection, ClaudeExplicitModelSelection>;

// One ordered selection of a turn: an option id (or a reserved id standing for one) and its value.
struct ConfigValue {
  std::string id;
  ConfigSelectionValue value;
};

inline const Err kErrClaudeModelUncertain = Err(
    "acp: explicit Claude model acceptance is uncertain; recover the session before continuing");
inline const Err kErrDevinAcceptanceHeld =
    Err("acp: Devin native framework acceptance is held for explicit recovery");

// An owner-selected native connection of a turn.
struct NativeConnectionSelection {
  std::string id;
  std::string kind;
};
// One connection of a live session's catalog, as the runtime listed it.
struct NativeConnection {
  std::string id;
  std::string label;
  std::string kind;
  friend bool operator==(const NativeConnection&, const NativeConnection&) = default;
};

// A provider session prepared ahead of a harness switch, claimed by the turn that carries it.
struct PreparedSessionReceipt {
  std::string lifecycle_id, runtime_scope, session_id, route_digest, framework_digest, mcp_digest,
      wire_digest;
  uint64_t runtime_epoch = 0;
  FrameworkInstructionReceipt framework;
  friend bool operator==(const PreparedSessionReceipt&, const PreparedSessionReceipt&) = default;
};

// What a session prepared ahead of a harness switch is made of: the switch's lifecycle, the
// session host's runtime scope it belongs to, and the target's route, instructions and servers.
struct PrepareSessionRequest {
  std::string lifecycle_id, runtime_scope;
  Route route;
  FrameworkInstructionOffer framework;
  std::vector<MCPServerStdio> mcp_servers;
};
// The plan of a prepared session: its key, the digests its receipt carries, and the request as
// planned (the resolved route without its adapter or Claude model registry, the servers copied).
struct SessionPreparationPlan {
  std::string lifecycle_id, runtime_scope, route_digest, framework_digest, mcp_digest, wire_digest;
  PrepareSessionRequest planned;
};
// The six identifiers equal and the planned requests equal in every field, list element and
// configuration value.
bool SamePreparationPlan(const SessionPreparationPlan& a, const SessionPreparationPlan& b);
// The one Grok release whose routes can be prepared: preparation is judged before any runtime
// ran, as if an agent of this version had negotiated.
inline constexpr std::string_view kPreparedGrokRelease = "1.0.62";

}  // namespace darovidiz::acp
