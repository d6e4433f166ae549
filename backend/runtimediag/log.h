// The runtime diagnostic log: single "VANTOREL_DIAGNOSTIC_V1:" lines on the daemon's standard
// error, each one JSON object describing one event of the agent runtimes or of start-up. Every
// event is validated, redacted and bounded before it is queued; an event that fails a check is
// dropped, never repaired. One writer task owns the output, so lines never interleave; Emit never
// waits for it (a full queue drops the line), and at most 128 non-error and 64 error lines are
// accepted per second.
//
//   auto log = runtimediag::Log::New([](std::string_view line) { WriteStderr(line); });
//   runtimediag::Event e{.component = "acp", .level = "info", .code = "acp_process_exit", ...};
//   runtimediag::Emit(log.get(), e);  // a null log does nothing
//   runtimediag::Close(log.get());
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "platform/time/time.h"
#include "runtimediag/line_writer.h"

namespace darovidiz::runtimediag {

inline constexpr std::string_view kLinePrefix = "VANTOREL_DIAGNOSTIC_V1:";
inline constexpr size_t kQueueLines = 192;
inline constexpr size_t kMaxFieldBytes = 4096;
inline constexpr size_t kMaxJSONBytes = 12288;
inline constexpr int kLinesPerSecond = 128;
inline constexpr int kErrorLinesPerSecond = 64;
inline constexpr std::chrono::milliseconds kCloseWait{100};

// One diagnostic event; written with its members in this order, the optional ones only when set.
struct Event {
  int64_t schema_version = 1;  // always written as 1
  std::string component;       // "acp" or "gateway"
  std::string level;           // "info", "warn" or "error"
  std::string code;            // 1 to 96 bytes of a-z, 0-9 and "_"
  std::string phase;           // as code
  std::string outcome;         // "ok", "error" or "cancelled"
  int64_t duration_ms = 0;     // negative: 0
  std::string executable, path, version;
  int64_t pid = 0;
  std::string method;
  std::string error_message;
  std::string error_type;
  std::optional<uint32_t> errno_value;
  std::optional<int64_t> exit_code;
  std::optional<int32_t> rpc_code;
  std::string rpc_guard;    // "computer_routing_unavailable" or "vantorel_mcp_refresh_unavailable"
  std::string rpc_service;  // kept only for a session/prompt internal error, with rpc_error_name
  std::string rpc_error_name;
  std::string correlation;
  std::string trace_id;  // the lower-case form of a version-4 UUID
};

// The line of an event ("VANTOREL_DIAGNOSTIC_V1:" + JSON + LF) after the checks, redaction and
// bounds; nullopt when the event is dropped.
std::optional<std::string> FormatEvent(Event e);

class Log {
 public:
  // Writes one line with one call; its failures are the writer's own concern.
  using Writer = std::function<void(std::string_view line)>;
  // No writer: no log. The clock decides the rate windows (the system clock when null).
  static std::unique_ptr<Log> New(Writer writer,
                                  std::shared_ptr<const platform::time::Clock> clock = nullptr);
  ~Log();  // closes and joins the writer
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void Emit(Event e);
  // Stops accepting events and waits at most kCloseWait for the queued lines to be written.
  void Close();

 private:
  Log(Writer writer, std::shared_ptr<const platform::time::Clock> clock);

  std::shared_ptr<const platform::time::Clock> clock_;
  std::mutex mu_;  // the closed flag and the rate window
  bool closed_ = false;
  RateWindow rate_;  // budget 0: info and warn lines, 1: error lines
  LineWriter out_;
};

// Null-safe forms: an absent log does nothing.
inline void Emit(Log* log, Event e) {
  if (log != nullptr) log->Emit(std::move(e));
}
inline void Close(Log* log) {
  if (log != nullptr) log->Close();
}

// Whether id is the lower-case text of a version-4 UUID.
bool ValidTraceID(std::string_view id);
// ctx with the trace id bound when it has the right form; ctx unchanged otherwise.
platform::sync::Context WithTraceID(const platform::sync::Context& ctx, std::string_view id);
// The bound trace id, or empty.
std::string TraceID(const platform::sync::Context& ctx);

// Fills the failure members of an event from an error's chain: cancellation, deadline, file
// path (one or two), operating-system error number, child exit, end of input; otherwise
// "unclassified".
void ApplyError(Event& e, const platform::errors::Error& err);

}  // namespace darovidiz::runtimediag
