// One prompt turn as the session host asks the supervisor for it, what it answers (the turn's
// result, a cancel's outcome), and the refusals of a turn's request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection/connection.h"
#include "acp/route/attachments.h"
#include "acp/route/framework_prompt.h"
#include "acp/route/route.h"
#include "acp/supervisor/selections.h"
#include "acp/supervisor/supervisor_session.h"

namespace darovidiz::acp {

// One prompt turn as the session host asks for it. Submit works on its own copy.
struct SubmitRequest {
  // The prepared session this turn claims: the session of its handle, once the preparation is
  // checked against the turn's own plan; the first turn to claim it keeps it.
  std::optional<PreparedSessionReceipt> prepared_session;
  std::optional<CodexComputerRoutePolicy> codex_computer_route;
  // The session host's runtime the session belongs to; its generation gates the turn's events.
  std::string runtime_scope;
  std::string turn_key;                 // required; a token that may also hold "/"
  std::string session_id;               // a live session to continue
  std::string provider_session_handle;  // a retained session to resume or load
  std::string prompt;
  std::vector<Attachment> attachments;
  std::vector<NativeConnectionSelection> native_connections;
  std::optional<PromptContext> context;
  std::optional<Route> catalog_route;  // whose model catalog the selections came from
  std::string fallback_prompt;         // empty: the prompt
  FrameworkInstructionOffer framework;
  vantorellink::Offer vantorel_link;
  FrameworkInstructionReceipt resume_framework;  // retained with the handle
  bool reattest_framework = false;
  bool refresh_framework = false;
  std::vector<MCPServerStdio> mcp_servers;
  Route route;  // may be empty when session_id names a live session
  std::optional<Config> config;
  std::vector<ConfigValue> config_selections;
  std::chrono::milliseconds timeout{0};  // from the turn's registration; 0: none; < 0 refused
  std::function<void()> on_native_origin_conflict;
  std::function<void(const std::string& thread_id, const std::string& turn_id)>
      on_native_turn_started;
  // Called once the prompt frame is handed to the agent, under the connection's write lock.
  std::function<void()> on_prompt_dispatch;
  // The turn's public events, from the connection's reader; never called once Submit returned.
  std::function<void(const PublicEvent&)> on_event;
  std::function<void(const canonical::Value&)> on_edit_update;
  // Asked before route resolution, before registration and right before the prompt is written.
  std::function<bool()> cancel_check;
};

inline constexpr std::string_view kOutcomeCompleted = "completed";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeCanceled = "canceled";
inline constexpr std::string_view kOutcomeUnknown = "unknown";

struct TurnResult {
  std::string turn_key;
  std::string session_id;
  std::string provider_session_handle;  // set whenever the prompt got a reply
  std::string text;                     // at most max_response_chars bytes
  std::string stop_reason;  // the runtime's, or the category of a negotiated session failure
  // "completed", "failed", "canceled", "unknown", or empty (failed before dispatch).
  std::string outcome;
  std::chrono::nanoseconds duration{0};  // registration to the end of the wait
  std::vector<ConfigOption> config_options;
  FrameworkInstructionReceipt framework;
  vantorellink::DeliveryReceipt vantorel_link;
};

// What Submit hands back: always a result, and the error when the turn failed.
struct SubmitOutcome {
  TurnResult result;
  std::optional<Err> error;
};

inline constexpr std::string_view kCancelDelivered = "delivered";
inline constexpr std::string_view kCancelUnsupported = "unsupported";
inline constexpr std::string_view kCancelNotRunning = "not_running";
struct TurnCancel {
  std::string turn_key;
  std::string status;  // kCancelDelivered, kCancelUnsupported or kCancelNotRunning
};

inline const Err kErrPromptRequired = Err("acp: prompt is required");
inline const Err kErrInvalidTurnKey = Err("acp: invalid turn key");
inline const Err kErrTurnCanceledCause = Err("turn canceled");
inline const Err kErrAmbiguousSessionID =
    Err("acp: provider session id is ambiguous across routes");
inline const Err kErrNativeSessionRetired =
    Err("acp: native session was retired; start a fresh runtime session");
inline const Err kErrReattestRequiresSession =
    Err("acp: framework reattestation requires an exact retained native session");
inline const Err kErrRefreshRequiresSession =
    Err("acp: framework refresh requires an unacknowledged retained session");
inline const Err kErrNativeConnectionsUnavailable =
    Err("acp: native session connection catalog is unavailable");

// A turn's native connection selections: at most 8, each of an id of the connection pattern and
// the kind "app" or "mcp", no id and kind twice; else kErrNativeConnectionsUnavailable.
errors::Status ValidateNativeConnections(const std::vector<NativeConnectionSelection>& selections);
inline const Err kErrSessionMCPChanged = Err("acp: session MCP descriptor changed");
inline const Err kErrReattestNotAcknowledged =
    Err("acp: native framework reattestation was not acknowledged");
inline const Err kErrFrameworkReceiptMissing = Err(
    "acp: native framework instruction receipt is missing or incompatible; reconnect the harness "
    "before retrying");
inline const Err kErrNegativeTimeout = Err("acp: negative prompt timeout");
inline const Err kErrOneSelectionForm = Err("acp: use one configuration selection form");
inline const Err kErrInvalidReadOnlyContext = Err("acp: invalid read-only session context");
inline const Err kErrDuplicateTurnKey = Err("acp: duplicate active turn key");
inline const Err kErrRuntimeSessionRetired = Err("acp: runtime session was retired");
inline const Err kErrMalformedPromptResult = Err("acp: malformed prompt result");
inline const Err kErrMalformedSessionFailure = Err("acp: malformed negotiated session failure");
// A prompt with no deadline of its own whose agent sent nothing for the route's request
// time-out while no question of its owner waited.
inline const Err kErrPromptQuiet =
    Err("acp: the agent sent nothing on the prompt for the route's request time-out");
inline const Err kErrCancelGraceExpired =
    Err("acp: provider did not settle the canceled turn within the cancel grace");
inline const Err kErrExistingGrokContext = Err("acp: existing Grok context unavailable");

}  // namespace darovidiz::acp
