// What a supervisor is made with: its rules root, logs, up-front routes, bounds, reviewed artifact
// and release lists, clocks, the session MCP socket and the connection starter, with the refusal
// of options that do not check and the default cancel grace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/artifacts/grok_releases.h"
#include "acp/connection/connection.h"
#include "acp/connection/debug.h"
#include "acp/route/route.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "runtimediag/log.h"

namespace darovidiz::acp {

namespace errors = platform::errors;
using Err = errors::Error;

inline const Err kErrInvalidSupervisorOptions = Err("acp: invalid supervisor options");

inline constexpr std::chrono::seconds kDefaultCancelGrace{5};

struct SupervisorOptions {
  // The private framework rules root: absolute, clean, a direct directory; empty for none.
  std::string framework_rules_root;
  DebugLog* debug = nullptr;                // not owned
  runtimediag::Log* diagnostics = nullptr;  // not owned
  // Routes configured up front; each is validated, none is connected.
  std::vector<Route> routes;
  int64_t max_frame_bytes = 0;                // 0: 1048576; below 1024 refused
  int64_t max_response_chars = 0;             // 0: 200000; below 1 refused
  std::chrono::milliseconds cancel_grace{0};  // 0: 5 s; below 0 refused
  // The reviewed Codex adapter artifacts (SHA-256) whose routes may carry a turn's memory origin;
  // nullopt: the build's reviewed list (DAROVIDIZ_MEMORY_ORIGIN_ARTIFACTS).
  std::optional<std::vector<std::string>> memory_origin_artifacts;
  // Those of them whose routes may report successful structured edits; nullopt: the built-in
  // list (the release build's reviewed artifacts).
  std::optional<std::vector<std::string>> structured_edit_artifacts;
  // The Grok release table the supervisor's Grok routes are judged by (rules transports, resume by
  // load, computer refresh, usage reads); nullopt: the reviewed table. Its texts must outlive the
  // supervisor.
  std::optional<std::vector<GrokRelease>> grok_releases;
  // The reviewed Grok native releases (executable SHA-256 and framework prompt transport, in
  // the order they are tried) whose subagent notifications are observed; nullopt: the build's
  // reviewed list (DAROVIDIZ_GROK_NATIVE_RELEASES).
  std::optional<std::vector<std::pair<std::string, std::string>>> grok_native_releases;
  // The reviewed Devin executables (SHA-256 and version) whose routes may take framework rule
  // files; nullopt: the build's reviewed list (DAROVIDIZ_REVIEWED_DEVIN_ARTIFACTS).
  std::optional<std::vector<std::pair<std::string, std::string>>> reviewed_devin_artifacts;
  // The monotonic clock of the interaction wait summaries; steady_clock when empty.
  std::function<SteadyTime()> steady_now;
  // The private directory and the name of the socket on which the sessions' MCP server processes
  // (the daemon's own executable, started by the agents from the sessions' descriptors) announce
  // themselves and which they hold for their lives; empty: their ends go unnoticed.
  std::string session_mcp_dir, session_mcp_socket;
  // Starts one connection; Connection::Start when empty.
  std::function<errors::Result<std::unique_ptr<Connection>>(const sync::Context&, const LaunchSpec&,
                                                            ConnectionOptions)>
      start_connection;
};

}  // namespace darovidiz::acp
