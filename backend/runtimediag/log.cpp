#include "runtimediag/log.h"

#include <algorithm>
#include <any>
#include <cstring>

#include "internal/jsonrpc/jsonrpc.h"
#include "platform/fs/fs_error.h"
#include "platform/process/process.h"
#include "platform/text/ascii.h"
#include "runtimediag/runtimediag.h"

namespace darovidiz::runtimediag {
namespace {

namespace time = platform::time;
namespace sync = platform::sync;

bool ValidCode(std::string_view s) {
  return !s.empty() && s.size() <= 96 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

using platform::text::OneOf;

// At most 4096 bytes, no NUL, CR or LF.
bool LineSafe(std::string_view s) {
  return s.size() <= kMaxFieldBytes &&
         s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::string EscapeLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c != '\0') {
      out += c;
    }
  }
  return out;
}

const int kTraceKey = 0;

}  // namespace

bool ValidTraceID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '4') return false;
    } else if (i == 19) {
      if (!OneOf(std::string_view(&id[i], 1), {"8", "9", "a", "b"})) return false;
    } else if (!platform::text::IsLowerHexDigit(c)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> FormatEvent(Event e) {
  e.schema_version = 1;
  if (!OneOf(e.component, {"acp", "gateway"}) || !OneOf(e.level, {"info", "warn", "error"}) ||
      !ValidCode(e.code) || !ValidCode(e.phase) ||
      !OneOf(e.outcome, {"ok", "error", "cancelled"})) {
    return std::nullopt;
  }
  e.duration_ms = std::max<int64_t>(e.duration_ms, 0);
  if (!ValidTraceID(e.trace_id)) e.trace_id.clear();
  if (!OneOf(e.rpc_guard, {"computer_routing_unavailable", "vantorel_mcp_refresh_unavailable"})) {
    e.rpc_guard.clear();
  }
  const bool service_case = e.component == "acp" && e.phase == "prompt_result" &&
                            e.method == "session/prompt" && e.rpc_code == -32603 &&
                            e.rpc_service == "session" && e.rpc_error_name == "APIError";
  if (!service_case) {
    e.rpc_service.clear();
    e.rpc_error_name.clear();
  }
  for (std::string* s : {&e.executable, &e.path, &e.version, &e.method, &e.error_message}) {
    *s = SanitizeText(*s, kMaxFieldBytes);
  }
  e.error_message = SanitizeText(EscapeLineBreaks(e.error_message), kMaxFieldBytes);
  for (const std::string* s : {&e.executable, &e.path, &e.version, &e.method, &e.error_message,
                               &e.error_type, &e.correlation}) {
    if (!LineSafe(*s)) return std::nullopt;
  }
  ObjectText o;
  o.Number("schema_version", e.schema_version)
      .Text("component", e.component, true)
      .Text("level", e.level, true)
      .Text("code", e.code, true)
      .Text("phase", e.phase, true)
      .Text("outcome", e.outcome, true)
      .Number("duration_ms", e.duration_ms)
      .Text("executable", e.executable)
      .Text("path", e.path)
      .Text("version", e.version);
  if (e.pid != 0) o.Number("pid", e.pid);
  o.Text("method", e.method)
      .Text("error_message", e.error_message)
      .Text("error_type", e.error_type);
  if (e.errno_value) o.Number("errno", *e.errno_value);
  if (e.exit_code) o.Number("exit_code", *e.exit_code);
  if (e.rpc_code) o.Number("rpc_code", *e.rpc_code);
  o.Text("rpc_guard", e.rpc_guard)
      .Text("rpc_service", e.rpc_service)
      .Text("rpc_error_name", e.rpc_error_name)
      .Text("correlation", e.correlation)
      .Text("trace_id", e.trace_id);
  const std::string json = std::move(o).Finish();
  if (json.size() > kMaxJSONBytes) return std::nullopt;
  return std::string(kLinePrefix) + json + "\n";
}

std::unique_ptr<Log> Log::New(Writer writer, std::shared_ptr<const time::Clock> clock) {
  if (!writer) return nullptr;
  if (!clock) clock = std::make_shared<time::SystemClock>();
  return std::unique_ptr<Log>(new Log(std::move(writer), std::move(clock)));
}

Log::Log(Writer writer, std::shared_ptr<const time::Clock> clock)
    : clock_(std::move(clock)), out_(std::move(writer), kQueueLines) {}

Log::~Log() = default;  // the writer task ends after writing what was queued

void Log::Emit(Event e) {
  const bool error = e.level == "error";
  std::optional<std::string> line = FormatEvent(std::move(e));
  if (!line) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (!rate_.Take(clock_->Now(), error ? 1 : 0, error ? kErrorLinesPerSecond : kLinesPerSecond)) {
    return;
  }
  static_cast<void>(out_.Offer(std::move(*line)));  // a full queue drops it; it still counted
}

void Log::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  out_.Close(kCloseWait);
}

platform::sync::Context WithTraceID(const platform::sync::Context& ctx, std::string_view id) {
  if (!ValidTraceID(id)) return ctx;
  return sync::WithValue(ctx, &kTraceKey, std::string(id));
}

std::string TraceID(const platform::sync::Context& ctx) {
  const std::any* v = ctx.Value(&kTraceKey);
  const std::string* s = v != nullptr ? std::any_cast<std::string>(v) : nullptr;
  return s != nullptr ? *s : std::string();
}

void ApplyError(Event& e, const platform::errors::Error& err) {
  namespace errors = platform::errors;
  e.level = "error";
  e.outcome = "error";
  if (errors::Is(err, sync::kErrCanceled)) {
    e.error_type = "context_canceled";
    e.error_message = "context canceled";
    e.outcome = "cancelled";
    return;
  }
  if (errors::Is(err, sync::kErrDeadlineExceeded)) {
    e.error_type = "context_deadline";
    e.error_message = "context deadline exceeded";
    return;
  }
  int code = 0;
  if (const auto* op = errors::As<platform::fs::OpError>(err); op != nullptr) {
    e.path = op->path;
    e.error_type = op->path2.empty() ? "os_path" : "os_link";
    code = op->code;
  }
  if (code == 0) code = errors::SystemErrnoOf(err);
  if (code != 0) {
    e.errno_value = static_cast<uint32_t>(code);
    e.error_message = std::strerror(code);
    if (e.error_type.empty()) e.error_type = "os_error";
    return;
  }
  if (const auto* exit = errors::As<platform::process::ExitError>(err); exit != nullptr) {
    const int code = exit->status.signal == 0 && exit->status.code >= 0 ? exit->status.code : -1;
    e.exit_code = code;
    e.error_type = "process_exit";
    e.error_message = "process exited with code " + std::to_string(code);
    return;
  }
  if (errors::Is(err, jsonrpc::kErrEndOfInput)) {
    e.error_type = "eof";
    e.error_message = "EOF";
    return;
  }
  if (errors::Is(err, jsonrpc::kErrUnexpectedEndOfInput)) {
    e.error_type = "unexpected_eof";
    e.error_message = "unexpected EOF";
    return;
  }
  if (e.error_type.empty()) e.error_type = "unclassified";
}

}  // namespace darovidiz::runtimediag
