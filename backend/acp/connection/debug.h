// Stage timing of the agent connections: the debug log ("VANTOREL_DEBUG:" lines of one JSON
// object, at most 64 a second) and the runtime diagnostic events built from the same stage
// records. Timing is on when either log is present; with neither, every operation returns at once.
//
//   acp::Timing timing(debug_log.get(), diagnostics.get());
//   ctx = timing.DebugContext(ctx, "codex");        // a connection correlation
//   auto end = timing.Span(ctx, "session_new");     // ... the request ...
//   end(error);                                     // one stage record to each log
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "acp/connection/failure_stage.h"
#include "acp/connection/launch.h"
#include "platform/sync/context.h"
#include "platform/time/time.h"
#include "runtimediag/line_writer.h"
#include "runtimediag/log.h"

namespace darovidiz::acp {

namespace sync = platform::sync;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kDebugPrefix = "VANTOREL_DEBUG:";
inline constexpr size_t kDebugQueueLines = 128;
inline constexpr size_t kMaxDebugJSONBytes = 1024;
inline constexpr int kDebugLinesPerSecond = 64;

// One debug event; written with its members in this order, the optional ones only when set.
struct DebugEvent {
  std::string event;        // "enabled", "stage", "process_exit", ...
  std::string correlation;  // "0" when there is none
  std::string stage;
  std::string host;     // "codex", "claude_code" or "grok_build"
  std::string outcome;  // "ok" or "error"
  int64_t duration_ms = 0;
  std::optional<int64_t> elapsed_ms;
  std::string reason;
  std::optional<int32_t> rpc_code;
  std::string rpc_guard;
  int64_t query_attempts = 0;
  std::optional<int64_t> query_duration_ms;
  std::optional<uint32_t> errno_value;
  std::optional<int64_t> exit_code;
  std::map<std::string, int64_t> counts;  // only the known names, values of zero or more
  std::string native_skill_scope;
  std::string native_skill_timing;  // the timing record's JSON text, or empty
};

// The line of an event, or nullopt when its JSON text is longer than 1024 bytes.
std::optional<std::string> FormatDebugEvent(DebugEvent e);

// Whether a stage name is one of those a stage record is made for.
bool KnownDebugStage(std::string_view stage);
// The stage of a configuration selection by option id.
std::string_view ConfigStage(std::string_view option_id);
// The stage of a request's span by method; empty for methods that are not timed.
std::string_view RequestSpanStage(std::string_view method);

class DebugLog {
 public:
  using Writer = runtimediag::LineWriter::Writer;
  // No writer: no log. Opens with the "enabled" event.
  static std::unique_ptr<DebugLog> New(
      Writer writer, std::shared_ptr<const platform::time::Clock> clock = nullptr);
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  void Emit(DebugEvent e);
  // Stops accepting lines and waits at most 100 ms for the queued ones.
  void Close();
  // One start-up timing event (rsi_attestation, runtime_compose, runtime_manifest,
  // session_recovery, provider_attestation), on the debug log only.
  void StartupStage(std::string_view stage, SteadyTime start, const std::optional<Err>& err);
  // The next connection correlation: 1, 2, ...
  uint64_t NextCorrelation() { return next_.fetch_add(1) + 1; }

 private:
  DebugLog(Writer writer, std::shared_ptr<const platform::time::Clock> clock);

  std::shared_ptr<const platform::time::Clock> clock_;
  std::mutex mu_;
  bool closed_ = false;
  runtimediag::RateWindow rate_;
  std::atomic<uint64_t> next_{0};
  runtimediag::LineWriter out_;
};

// What a context says of the connection or turn it belongs to.
struct DebugContextValue {
  std::string correlation;
  std::string host;
  std::optional<SteadyTime> turn_started;
};
std::optional<DebugContextValue> DebugContextOf(const sync::Context& ctx);
sync::Context WithDebugContext(const sync::Context& ctx, DebugContextValue v);

// The launch a connection's start belongs to, for the diagnostic events of its stages.
struct LaunchRecord {
  LaunchSpec spec;
  std::string version;  // the provider runtime version of the route
  int64_t pid = 0;
};
std::optional<LaunchRecord> LaunchRecordOf(const sync::Context& ctx);
sync::Context WithLaunchRecord(const sync::Context& ctx, LaunchRecord r);

// The diagnostic event of a stage record (component "acp").
runtimediag::Event RuntimeDiagnosticEvent(const std::optional<Err>& err, const DebugEvent& record);

// The two logs (either may be absent; not owned) and the stage recorders over them.
class Timing {
 public:
  using SpanEnd = std::function<void(const std::optional<Err>&)>;
  Timing(DebugLog* debug, runtimediag::Log* diagnostics)
      : debug_(debug), diagnostics_(diagnostics) {}

  bool On() const { return debug_ != nullptr || diagnostics_ != nullptr; }
  bool DebugEnabled() const { return debug_ != nullptr; }
  DebugLog* Debug() const { return debug_; }
  runtimediag::Log* Diagnostics() const { return diagnostics_; }

  // ctx with a connection correlation and the host (codex, claude_code, grok_build, else empty),
  // unless timing is off or ctx already has one.
  sync::Context DebugContext(const sync::Context& ctx, std::string_view host);
  // ctx with the turn's correlation (24 hex digits of a digest of the turn key) and its start.
  sync::Context DebugTurnContext(const sync::Context& ctx, std::string_view host,
                                 std::string_view turn_key);
  // Records the stage from now until the returned function is called.
  SpanEnd Span(const sync::Context& ctx, std::string_view stage);
  // The same for the two MCP preflight stages, with the attempts and query time.
  std::function<void(const std::optional<Err>&, int64_t attempts, int64_t query_ms)> PreflightSpan(
      const sync::Context& ctx, std::string_view stage);
  void Stage(const sync::Context& ctx, std::string_view stage, SteadyTime start,
             const std::optional<Err>& err);
  void StageCounts(const sync::Context& ctx, std::string_view stage, SteadyTime start,
                   const std::map<std::string, int64_t>& counts, const std::optional<Err>& err);
  // The record of an agent process that has ended (wait_err: what waiting for it reported).
  void ProcessExit(std::string_view correlation, std::string_view host,
                   const std::optional<Err>& wait_err, const LaunchSpec& spec, int64_t pid,
                   std::string_view trace_id);
  // The start-up event of a process that never completed initialize.
  void StartupStderr(const std::optional<Err>& wait_err, const LaunchSpec& spec, int64_t pid,
                     std::string_view trace_id, std::string_view captured);

 private:
  void Record(const sync::Context& ctx, std::string_view stage, SteadyTime start,
              const std::optional<Err>& err, std::optional<std::pair<int64_t, int64_t>> query);
  void EmitRuntimeStage(const sync::Context& ctx, const std::optional<Err>& err,
                        const DebugEvent& record);
  std::string NextCorrelation();

  DebugLog* debug_;
  runtimediag::Log* diagnostics_;
  std::atomic<uint64_t> diagnostic_next_{0};
};

// Standard error of an agent before initialize, fit to report: terminal escapes and control
// characters removed; structured or credential-bearing text withheld with a fixed text; else
// redacted and cut to 3072 bytes.
std::string SanitizeStartupStderr(std::string_view text);

}  // namespace darovidiz::acp
