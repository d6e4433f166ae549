// The tool activity of a turn: the agent's tool_call and tool_call_update reports become one
// public Activity record per tool call, and the tool calls never to be shown (subagents' calls,
// calls with metadata we do not recognise) stay private for the turn.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::acp {

inline constexpr size_t kMaxTurnToolActivities = 128;
inline constexpr size_t kMaxPrivateToolCalls = 512;

// How a tool call's _meta reads.
enum class ToolMetadataClass {
  kPlain,         // no _meta, a null one, or only known members in their shapes
  kCanonical,     // valid Grok canonical tool metadata on a Grok native connection
  kSubagent,      // the call is a subagent or runs inside one
  kUnrecognised,  // _meta no object, a known member of the wrong shape, or an unknown member
};

// The _meta member under which Grok puts its canonical tool metadata, from the route's vendor
// extension prefix ("_x/" gives "x/tool"); empty for an empty prefix.
std::string GrokToolMetaKey(std::string_view vendor_extension_prefix);

// Classifies the update's _meta. grok_tool_key is the Grok canonical member's name (empty: none
// is known); it is accepted only when grok_native.
ToolMetadataClass ToolMetadata(const canonical::Value& update, bool grok_native,
                               std::string_view grok_tool_key);
bool ValidCanonicalToolMetadata(const canonical::Value& v);

// Whether the update's _meta flags an MCP tool call or approval.
bool MCPToolFlag(const canonical::Value& update);

// The public text of one diff content item: its path, then the old lines each after "-" and
// the new lines each after "+". None when oldText is neither string, null nor absent.
std::optional<std::string> DiffText(const canonical::Value& item);

struct ObservedTool {
  publicactivity::Activity activity;
  int64_t started_ms = 0;
  bool payload_allowed = false;
};

// The tool calls of one session's turn.
struct ToolActivityState {
  std::map<std::string, ObservedTool> public_tools;  // by tool call id
  std::set<std::string> private_tools;
  size_t next_tool = 0;
  // Notes of the daemon's own on tool calls (by tool call id), shown as the input of a call
  // that shows none; at most kMaxTurnToolActivities.
  std::map<std::string, std::string> notes;
};

// The record to show for one update of kind "tool_call" or "tool_call_update", when there is
// one; the state takes the update either way.
std::optional<publicactivity::Activity> ProjectToolActivity(ToolActivityState& s,
                                                            std::string_view kind,
                                                            const canonical::Value& update,
                                                            ToolMetadataClass cls, int64_t now_ms);

}  // namespace darovidiz::acp
