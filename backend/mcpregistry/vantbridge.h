// The aggregating bridge (the vantbridge subcommand): one MCP server on standard input and
// output that starts the scope's cross-provider catalog servers as connections of its own,
// publishes their tools under collision-free aliases and routes each call to its connection,
// refusing to serve once the catalog or the scope no longer gives the digest it was started for.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mcpregistry/tool_proxy.h"
#include "mcpregistry/vantbridge_config.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"

namespace darovidiz::mcpregistry {

inline constexpr size_t kMaxVantbridgeLine = 1048576;
inline constexpr size_t kVantbridgeSeenWindow = 4096;
inline constexpr size_t kMaxVantbridgeInFlight = 64;
inline constexpr size_t kMaxVantbridgeTools = 1024;

struct VantbridgeOptions {
  std::string catalog;
  std::string digest;
  VantbridgeScope scope;
  // The bridge's own environment ("NAME=value"): the fixed variables and the numbered ones.
  std::vector<std::string> environment;
  // The time limit of a connection's initialisation and of each tools page; 8 s when zero.
  std::chrono::nanoseconds exchange_timeout{0};
  // Closes the output once the run ends, so that a write blocked on an agent that stopped
  // reading returns; none when the output cannot be closed. Must not block.
  std::function<void()> close_output;
};

// Serves the agent until its input ends (no error), a frame is refused, an answer cannot be
// written or ctx ends; requests still running are cancelled, the input and output closed, and
// every connection is stopped on the way out.
Status RunVantbridge(const sync::Context& ctx, const VantbridgeOptions& options,
                     platform::process::Stream& in, const ClientWrite& out);

// The request key of an id's raw text: "" for none, "s:" and the text, "n:" and the exact value
// in lowest terms ("n:5/2"); none for an id the bridge refuses.
std::optional<std::string> VantbridgeID(std::string_view raw_id);

// The alias of a tool: "vb_", the cleaned name (32 characters at most), "_", 24 hex digits of
// the route's seed.
std::string VantbridgeToolAlias(std::string_view server_id, std::string_view tool_name,
                                std::string_view tool_key);

}  // namespace darovidiz::mcpregistry
