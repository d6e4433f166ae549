/*
 * Turns timed steps of an agent connection into records for two sinks, a rate-limited line log and
 * a runtime diagnostics log. A caller puts a correlation and a host into the context and then
 * opens a span or passes a start time; when the step ends, Timing builds one DebugEvent from
 * these. The event is first converted for the diagnostics log, together with the launch the
 * context carries, and then moved into DebugLog, which formats, limits and queues it. Stage and
 * count names are checked against fixed tables on the way, and an unknown one is dropped without
 * an error.
 */
#include "acp/connection/debug.h"

#include <any>
#include <set>

#include <fmt/format.h>

#include "acp/config/patterns.h"
#include "acp/connection/mcp_preflight_failure.h"
#include "platform/crypto/crypto.h"
#include "platform/process/process.h"
#include "runtimediag/runtimediag.h"

namespace darovidiz::acp {
namespace {

namespace time = platform::time;

// Only the addresses of these two objects serve as context keys. They are distinct objects, so the
// equal values do not make the keys collide.
const int kDebugContextKey = 0;
const int kLaunchRecordKey = 0;

// Record drops a stage that is not in this set, so a new stage needs an entry here before its
// spans produce anything. The set is built on first use, and its views point at string literals,
// which live as long as the program.
const std::set<std::string_view>& StageTable() {
  static const std::set<std::string_view> stages = {
      "initialize",
      "auth",
      "session_new",
      "session_resume",
      "session_close",
      "session_config",
      "prompt_result",
      "prompt_dispatch",
      "connection_lifecycle_wait",
      "route_resolution",
      "process_launch",
      "discovery_wait",
      "model_probe",
      "config_model",
      "config_effort",
      "config_fast",
      "config_mode",
      "config_other",
      "mcp_preflight_vantorel",
      "mcp_preflight_binding",
      "acp_submit",
      "session_reuse",
      "session_setup_new",
      "session_setup_resume",
      "config_selections",
      "native_connections",
      "computer_refresh",
      "computer_route_current",
      "prompt_prepare",
      "cancel_delivery",
      "prompt_first_event",
      "prompt_first_assistant",
      "host_submit",
      "host_prepare",
      "host_execute",
      "host_core_read",
      "host_descriptor",
      "host_final_fence",
      "host_journal_begin",
      "host_preparation_claim",
      "host_admission_transfer",
      "host_provider_submit",
      "provider_entry",
      "provider_submit",
      "host_switch_begin",
      "host_switch_lease",
      "host_switch_core",
      "host_switch_commit",
      "host_switch_transition",
      "host_switch_workspace_map",
      "host_switch_handoff_attach",
      "host_switch_handoff_prepare",
      "host_switch_target_prepare",
      "host_switch_total",
      "startup",
      "terminal_create",
      "terminal_output",
      "terminal_wait",
      "terminal_kill",
      "terminal_release",
  };
  return stages;
}

// FormatDebugEvent writes no count under another name, whatever a caller puts in the map.
const std::set<std::string_view> kCountNames = {
    "approval_wait_ms",      "user_input_wait_ms",
    "wait_capture_complete", "context_bytes",
    "prompt_bytes",          "historical_turn_count",
    "permission_shape_v",    "permission_envelope",
    "permission_raw_type",   "permission_discriminator",
    "permission_name_state", "permission_input_state",
    "permission_wrapper",
};

bool GuardWord(std::string_view g) { return g == kGuardComputerRouting || g == kGuardMCPRefresh; }

// An unrecognised host becomes empty, so the host field set from a context holds one of three
// fixed words or nothing.
std::string FilterHost(std::string_view host) {
  return host == "codex" || host == "claude_code" || host == "grok_build" ? std::string(host) : "";
}

// The steady clock keeps durations unaffected by changes of the wall clock. The cast truncates, so
// 1.9 ms is reported as 1.
int64_t MillisSince(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Overwrites the outcome, so it must run after the caller has set its default "ok". The guard word
// is not set here; callers that want it in the debug line add it themselves.
void AddFailure(DebugEvent& r, const Err& err) {
  r.outcome = "error";
  FailureReason why = DebugReason(err);
  r.reason = why.reason;
  r.rpc_code = why.rpc_code;
  r.errno_value = why.errno_value;
}

// No error means the process ended with status 0. An exit with code 3 gives 3, an end by signal
// gives -1, and an error that is not an exit status gives nullopt, because then the code is
// unknown.
std::optional<int64_t> ExitCodeOf(const std::optional<Err>& wait_err) {
  if (!wait_err) return 0;
  if (const auto* e = errors::As<platform::process::ExitError>(*wait_err); e != nullptr) {
    return e->status.signal == 0 && e->status.code >= 0 ? e->status.code : -1;
  }
  return std::nullopt;
}

// Keeps a path the event already has; the launch directory only fills an empty one. An empty argv
// leaves the executable unset.
void SetLaunch(runtimediag::Event& e, const LaunchSpec& spec) {
  if (!spec.argv.empty()) e.executable = spec.argv[0];
  if (e.path.empty()) e.path = spec.dir;
}

}  // namespace

bool KnownDebugStage(std::string_view stage) { return StageTable().contains(stage); }

// Several option ids share one stage, so "effort" and "variant" are both timed as "config_effort".
// Any id not listed still gets a stage, "config_other".
std::string_view ConfigStage(std::string_view id) {
  if (id == "model") return "config_model";
  if (id == "effort" || id == "variant" || id == "reasoning_effort") return "config_effort";
  if (id == "fast" || id == "fast-mode" || id == "speed-mode") return "config_fast";
  if (id == "mode" || id == "acp-session-mode" || id == "grok-prompt-mode") return "config_mode";
  return "config_other";
}

// The empty result for other methods is not in the stage table, so a span opened with it records
// nothing and callers need no check of their own.
std::string_view RequestSpanStage(std::string_view method) {
  if (method == "session/new") return "session_new";
  if (method == "session/load" || method == "session/resume") return "session_resume";
  if (method == "session/prompt") return "prompt_result";
  if (method == "session/set_model" || method == "session/set_config_option") {
    return "session_config";
  }
  if (method == "session/close") return "session_close";
  return "";
}

std::optional<std::string> FormatDebugEvent(DebugEvent e) {
  // A guard other than the two known words is blanked, while the rest of the event is kept.
  if (!GuardWord(e.rpc_guard)) e.rpc_guard.clear();
  runtimediag::ObjectText o;
  o.Number("v", 1)
      .Text("component", "acp", true)
      .Text("event", e.event, true)
      .Text("correlation", e.correlation, true)
      .Text("stage", e.stage)
      .Text("host", e.host)
      .Text("outcome", e.outcome, true)
      .Number("duration_ms", e.duration_ms);
  if (e.elapsed_ms) o.Number("elapsed_ms", *e.elapsed_ms);
  o.Text("reason", e.reason);
  if (e.rpc_code) o.Number("rpc_code", *e.rpc_code);
  o.Text("rpc_guard", e.rpc_guard);
  if (e.query_attempts != 0) o.Number("query_attempts", e.query_attempts);
  if (e.query_duration_ms) o.Number("query_duration_ms", *e.query_duration_ms);
  if (e.errno_value) o.Number("errno", *e.errno_value);
  if (e.exit_code) o.Number("exit_code", *e.exit_code);
  // Unknown names and negative values are skipped one by one: prompt_bytes=10 with foo=3 leaves
  // only prompt_bytes. The flag keeps an empty "counts" object out of the line when nothing
  // passes.
  runtimediag::ObjectText counts;
  bool any = false;
  for (const auto& [name, value] : e.counts) {
    if (!kCountNames.contains(name) || value < 0) continue;
    counts.Number(name, value);
    any = true;
  }
  if (any) o.Raw("counts", std::move(counts).Finish());
  o.Text("native_skill_scope", e.native_skill_scope);
  // Inserted without quoting or escaping, so the field must already hold one complete JSON value
  // or the whole line stops being JSON.
  if (!e.native_skill_timing.empty()) o.Raw("native_skill_timing", e.native_skill_timing);
  const std::string json = std::move(o).Finish();
  // An oversized event is dropped whole, since cutting the text would leave broken JSON. The limit
  // covers the JSON alone, not the prefix or the newline.
  if (json.size() > kMaxDebugJSONBytes) return std::nullopt;
  return std::string(kDebugPrefix) + json + "\n";
}

// A null result is a valid state: Timing takes a null DebugLog to mean that this log is off.
std::unique_ptr<DebugLog> DebugLog::New(Writer writer, std::shared_ptr<const time::Clock> clock) {
  if (!writer) return nullptr;
  if (!clock) clock = std::make_shared<time::SystemClock>();
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<DebugLog> log(new DebugLog(std::move(writer), std::move(clock)));
  DebugEvent enabled;
  enabled.event = "enabled";
  enabled.correlation = "0";
  enabled.stage = "startup";
  enabled.outcome = "ok";
  // Goes through the normal path, so this first line also counts against the limit of its second.
  log->Emit(std::move(enabled));
  return log;
}

DebugLog::DebugLog(Writer writer, std::shared_ptr<const time::Clock> clock)
    : clock_(std::move(clock)), out_(std::move(writer), kDebugQueueLines) {}

// Formatting happens before the lock is taken, which keeps the critical section short, and an
// event too long to write returns before it can use up any of the rate limit.
void DebugLog::Emit(DebugEvent e) {
  std::optional<std::string> line = FormatDebugEvent(std::move(e));
  if (!line) return;
  std::lock_guard lock(mu_);
  // The mutex guards both the closed flag and the rate window. The flag is tested first, so a
  // closed log takes nothing from the window.
  if (closed_ || !rate_.Take(clock_->Now(), 0, kDebugLinesPerSecond)) return;
  // Timing is best effort: a line the queue does not accept is lost, and the caller is neither
  // told nor made to retry.
  static_cast<void>(out_.Offer(std::move(*line)));
}

void DebugLog::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  out_.Close(runtimediag::kCloseWait);
}

void DebugLog::StartupStage(std::string_view stage, SteadyTime start,
                            const std::optional<Err>& err) {
  // These names are separate from the stage table, so Timing::Record would drop them; this method
  // is their way into the log. Other names are ignored.
  static const std::set<std::string_view> kStartup = {"rsi_attestation", "runtime_compose",
                                                      "runtime_manifest", "session_recovery",
                                                      "provider_attestation"};
  if (!kStartup.contains(stage)) return;
  DebugEvent r;
  r.event = "stage";
  // Start-up belongs to no connection or turn, hence the "no correlation" value.
  r.correlation = "0";
  r.stage = std::string(stage);
  r.outcome = "ok";
  r.duration_ms = MillisSince(start);
  if (err) {
    AddFailure(r, *err);
    r.rpc_guard = RPCGuardOf(*err);
  }
  Emit(std::move(r));
}

std::optional<DebugContextValue> DebugContextOf(const sync::Context& ctx) {
  const std::any* v = ctx.Value(&kDebugContextKey);
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so a missing
  // value and a foreign one both end as nullopt. The caller gets a copy.
  const auto* d = v != nullptr ? std::any_cast<DebugContextValue>(v) : nullptr;
  if (d == nullptr) return std::nullopt;
  return *d;
}

sync::Context WithDebugContext(const sync::Context& ctx, DebugContextValue v) {
  return sync::WithValue(ctx, &kDebugContextKey, std::move(v));
}

std::optional<LaunchRecord> LaunchRecordOf(const sync::Context& ctx) {
  const std::any* v = ctx.Value(&kLaunchRecordKey);
  const auto* r = v != nullptr ? std::any_cast<LaunchRecord>(v) : nullptr;
  if (r == nullptr) return std::nullopt;
  return *r;
}

sync::Context WithLaunchRecord(const sync::Context& ctx, LaunchRecord r) {
  return sync::WithValue(ctx, &kLaunchRecordKey, std::move(r));
}

// Builds the event from the stage record and, for failures, from the error itself, so it does not
// depend on AddFailure having filled the record. Counts are not carried over; they appear only in
// the debug line.
runtimediag::Event RuntimeDiagnosticEvent(const std::optional<Err>& err, const DebugEvent& r) {
  runtimediag::Event e;
  e.component = "acp";
  e.level = "info";
  e.code = "acp_" + r.stage;
  e.phase = r.stage;
  e.outcome = r.outcome;
  e.duration_ms = r.duration_ms;
  e.exit_code = r.exit_code;
  // Only a turn correlation has 24 characters. A connection number such as "1f", or the "0"
  // placeholder, is left out.
  if (r.correlation.size() == 24) e.correlation = r.correlation;
  const std::string& s = r.stage;
  // Stages that cover more than one method stay empty: "session_resume" stands for both
  // session/load and session/resume, so the method cannot be recovered from the stage.
  e.method = s == "auth"                                      ? "authenticate"
             : s == "initialize"                              ? "initialize"
             : s == "session_new"                             ? "session/new"
             : s == "prompt_dispatch" || s == "prompt_result" ? "session/prompt"
             : s == "session_close"                           ? "session/close"
                                                              : "";
  if (!err) return e;
  e.level = "error";
  const FailureReason why = DebugReason(*err);
  // A failed check of the runtime's MCP servers is named by its own code.
  const auto* preflight = errors::As<MCPPreflightFailure>(*err);
  const std::string type = preflight != nullptr ? preflight->FailureCode() : why.reason;
  e.rpc_code = why.rpc_code;
  e.rpc_guard = RPCGuardOf(*err);
  e.error_type = type;
  e.errno_value = why.errno_value;
  runtimediag::ApplyError(e, *err);
  const auto* provider = errors::As<ProviderError>(*err);
  // The service and error name are copied only for this one combination; for other provider errors
  // both fields stay as they are.
  if (provider != nullptr && s == "prompt_result" && provider->code == -32603 &&
      provider->diagnostic_service == "session" && provider->diagnostic_error_name == "APIError") {
    e.rpc_service = provider->diagnostic_service;
    e.rpc_error_name = provider->diagnostic_error_name;
  }
  // A provider's own message takes precedence over whatever message is already set, and it is
  // sanitized and bounded first.
  if (const auto* p = provider; p != nullptr && !p->diagnostic_message.empty()) {
    e.error_message = runtimediag::SanitizeText(p->diagnostic_message, runtimediag::kMaxFieldBytes);
  }
  // The generic text is a last resort, so this test must follow the steps above that may supply a
  // message. A failed "auth" with type "timeout" reads "ACP auth failed (timeout)", plus the
  // failure stage if there is one.
  if (e.error_message.empty()) {
    e.error_message = "ACP " + s + " failed (" + type + ")";
    if (std::string stage = FailureStageOf(*err); !stage.empty()) {
      e.error_message += "; failure stage: " + stage;
    }
  }
  return e;
}

// Uses the debug log's counter when that log exists, so every Timing over the same log draws from
// one sequence; otherwise it counts for itself. Numbers start at 1, which keeps them apart from
// the "0" placeholder, and are written in hex, so the sixteenth is "10".
std::string Timing::NextCorrelation() {
  const uint64_t n =
      debug_ != nullptr ? debug_->NextCorrelation() : diagnostic_next_.fetch_add(1) + 1;
  return fmt::format("{:x}", n);
}

sync::Context Timing::DebugContext(const sync::Context& ctx, std::string_view host) {
  // The first correlation wins: nested calls keep the outer value and use up no number.
  if (!On() || DebugContextOf(ctx)) return ctx;
  return WithDebugContext(ctx, {NextCorrelation(), FilterHost(host), std::nullopt});
}

sync::Context Timing::DebugTurnContext(const sync::Context& ctx, std::string_view host,
                                       std::string_view turn_key) {
  if (!On()) return ctx;
  // The correlation is a pure function of the turn key, so the same turn gets the same id wherever
  // it is computed. The NUL separates the fixed label from the key. Changing either changes every
  // id.
  std::string input = "vantorel.turn-timing.v1";
  input += '\0';
  input.append(turn_key);
  const std::string correlation = platform::crypto::SHA256Hex(input).substr(0, 24);
  const std::string h = FilterHost(host);
  // Returning the context unchanged keeps the first turn_started, so elapsed_ms still counts from
  // the true start when the same turn passes here twice.
  if (std::optional<DebugContextValue> d = DebugContextOf(ctx);
      d && d->correlation == correlation && d->host == h && d->turn_started) {
    return ctx;
  }
  return WithDebugContext(DebugContext(ctx, host),
                          {correlation, h, std::chrono::steady_clock::now()});
}

Timing::SpanEnd Timing::Span(const sync::Context& ctx, std::string_view stage) {
  // Returns a callable that does nothing, not an empty std::function, because calling an empty one
  // would throw.
  if (!On()) return [](const std::optional<Err>&) {};
  const SteadyTime start = std::chrono::steady_clock::now();
  // The closure owns copies of the context and stage name, as the caller's view may be gone by
  // then, but it holds a bare this, so the Timing must outlive it. A closure never called records
  // nothing; each call records once.
  return [this, ctx, stage = std::string(stage), start](const std::optional<Err>& err) {
    Record(ctx, stage, start, err, std::nullopt);
  };
}

std::function<void(const std::optional<Err>&, int64_t, int64_t)> Timing::PreflightSpan(
    const sync::Context& ctx, std::string_view stage) {
  if (!On() || (stage != "mcp_preflight_vantorel" && stage != "mcp_preflight_binding")) {
    return [](const std::optional<Err>&, int64_t, int64_t) {};
  }
  const SteadyTime start = std::chrono::steady_clock::now();
  return [this, ctx, stage = std::string(stage), start](const std::optional<Err>& err,
                                                        int64_t attempts, int64_t query_ms) {
    Record(ctx, stage, start, err, std::make_pair(attempts, query_ms));
  };
}

void Timing::Stage(const sync::Context& ctx, std::string_view stage, SteadyTime start,
                   const std::optional<Err>& err) {
  Record(ctx, stage, start, err, std::nullopt);
}

// The common end of Span, PreflightSpan and Stage.
void Timing::Record(const sync::Context& ctx, std::string_view stage, SteadyTime start,
                    const std::optional<Err>& err,
                    std::optional<std::pair<int64_t, int64_t>> query) {
  if (!On() || !KnownDebugStage(stage)) return;
  const std::optional<DebugContextValue> dc = DebugContextOf(ctx);
  DebugEvent r;
  r.event = "stage";
  r.stage = std::string(stage);
  r.correlation = dc && !dc->correlation.empty() ? dc->correlation : "0";
  if (dc) r.host = dc->host;
  r.outcome = "ok";
  r.duration_ms = MillisSince(start);
  // Attempts and query time are kept or dropped as a pair. With 0 attempts or a query time of
  // 120001 ms both are left out, but the stage itself is still recorded.
  if (query && (stage == "mcp_preflight_vantorel" || stage == "mcp_preflight_binding") &&
      query->first >= 1 && query->first <= 1024 && query->second >= 0 && query->second <= 120000) {
    r.query_attempts = query->first;
    r.query_duration_ms = query->second;
  }
  if (dc && dc->turn_started) r.elapsed_ms = MillisSince(*dc->turn_started);
  if (err) {
    AddFailure(r, *err);
    r.rpc_guard = RPCGuardOf(*err);
  }
  // The diagnostics step must come first, since the next line moves the record away.
  EmitRuntimeStage(ctx, err, r);
  if (debug_ != nullptr) debug_->Emit(std::move(r));
}

// Has its own short list of stages, two of which are not in the stage table, so they can be
// recorded only through this method.
void Timing::StageCounts(const sync::Context& ctx, std::string_view stage, SteadyTime start,
                         const std::map<std::string, int64_t>& counts,
                         const std::optional<Err>& err) {
  // A default start time means the step was never timed; a duration measured from it would be
  // meaningless.
  if (!On() || start == SteadyTime{}) return;
  if (stage != "handoff_thread_context" && stage != "prompt_prepare" && stage != "prompt_payload") {
    return;
  }
  const std::optional<DebugContextValue> dc = DebugContextOf(ctx);
  // Unlike Record, this drops an event without a correlation instead of writing "0".
  if (!dc || dc->correlation.empty()) return;
  DebugEvent r;
  r.event = "stage";
  r.stage = std::string(stage);
  r.correlation = dc->correlation;
  r.host = dc->host;
  // Only the outcome reflects the error here. Its reason and codes go to the diagnostics event,
  // which reads them from err.
  r.outcome = err ? "error" : "ok";
  r.duration_ms = MillisSince(start);
  r.counts = counts;
  if (dc->turn_started) r.elapsed_ms = MillisSince(*dc->turn_started);
  EmitRuntimeStage(ctx, err, r);
  if (debug_ != nullptr) debug_->Emit(std::move(r));
}

void Timing::EmitRuntimeStage(const sync::Context& ctx, const std::optional<Err>& err,
                              const DebugEvent& record) {
  if (diagnostics_ == nullptr) return;
  runtimediag::Event e = RuntimeDiagnosticEvent(err, record);
  e.trace_id = runtimediag::TraceID(ctx);
  // Version and pid come only from a context made by WithLaunchRecord; without one the event goes
  // out with neither.
  if (std::optional<LaunchRecord> launch = LaunchRecordOf(ctx)) {
    SetLaunch(e, launch->spec);
    e.version = launch->version;
    e.pid = launch->pid;
  }
  diagnostics_->Emit(std::move(e));
}

void Timing::ProcessExit(std::string_view correlation, std::string_view host,
                         const std::optional<Err>& wait_err, const LaunchSpec& spec, int64_t pid,
                         std::string_view trace_id) {
  if (!On()) return;
  DebugEvent r;
  r.event = "process_exit";
  r.correlation = correlation.empty() ? "0" : std::string(correlation);
  r.host = std::string(host);
  r.outcome = "ok";
  // Set apart from the outcome: a process that exits with code 3 gives outcome "error" and
  // exit_code 3, while a wait that failed for another reason gives "error" and no code.
  r.exit_code = ExitCodeOf(wait_err);
  if (wait_err) AddFailure(r, *wait_err);
  if (diagnostics_ != nullptr) {
    // The diagnostics event derives its code and phase from the stage, so a copy is given one. The
    // debug line keeps an empty stage, because its event name already says what happened.
    DebugEvent staged = r;
    staged.stage = "process_exit";
    runtimediag::Event e = RuntimeDiagnosticEvent(wait_err, staged);
    e.trace_id = std::string(trace_id);
    SetLaunch(e, spec);
    e.pid = pid;
    diagnostics_->Emit(std::move(e));
  }
  if (debug_ != nullptr) debug_->Emit(std::move(r));
}

void Timing::StartupStderr(const std::optional<Err>& wait_err, const LaunchSpec& spec, int64_t pid,
                           std::string_view trace_id, std::string_view captured) {
  // Writes to the diagnostics log only, so having just the debug log is not enough.
  if (diagnostics_ == nullptr) return;
  runtimediag::Event e;
  e.component = "acp";
  e.level = "error";
  e.code = "acp_startup_stderr";
  e.phase = "initialize";
  e.outcome = "error";
  e.error_message = "ACP initialization did not complete";
  e.error_type = "startup_incomplete";
  e.trace_id = std::string(trace_id);
  SetLaunch(e, spec);
  e.pid = pid;
  // The exit status was seen only after shutdown, so the message says so and does not present it
  // as the cause. A wait error that is not an exit status adds nothing.
  if (!wait_err) {
    e.error_message += "; observed after shutdown: exit status 0";
  } else if (const auto* x = errors::As<platform::process::ExitError>(*wait_err); x != nullptr) {
    e.error_message += "; observed after shutdown: " + x->status.String();
  }
  if (!captured.empty()) e.error_message += "; startup stderr: " + std::string(captured);
  diagnostics_->Emit(std::move(e));
}

std::string SanitizeStartupStderr(std::string_view in) {
  std::string text(in);
  // Escapes must go before the bracket test below: a colour code such as ESC[31m contains a "["
  // and would otherwise make plain text look structured.
  RE2::GlobalReplace(&text, Patterns().terminal_escape, "");
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Tab, newline and carriage return survive; bytes of 128 and above do too, so UTF-8 text stays
    // intact.
    if ((u < 32 && c != '\t' && c != '\n' && c != '\r') || u == 127) continue;
    kept += c;
  }
  // One brace or bracket anywhere withholds the whole text, even in an ordinary message such as
  // "[warn] slow start".
  if (kept.find_first_of("{[") != std::string::npos) {
    return "[startup stderr structured output withheld]";
  }
  // Sanitizing serves as a detector here: if it would change anything, the whole text is withheld,
  // not just the changed part.
  if (kept.find("-----BEGIN") != std::string::npos ||
      runtimediag::SanitizeText(kept, runtimediag::kMaxSanitizeInput) != kept) {
    return "[startup stderr credential-bearing text withheld]";
  }
  return runtimediag::SanitizeText(kept, 3072);
}

}  // namespace darovidiz::acp
