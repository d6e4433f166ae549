/*
 * Answers one path itself and passes every other request to the wrapped handler. An admitted
 * request starts or joins a shared attempt, whose detached thread calls the stopper and records
 * the outcome as a code and a cause. The mutex covers only the choice of the current attempt;
 * callers then wait without it until the attempt finishes, its bound runs out or their own context
 * ends. Errors are reduced to a fixed list of cause words before they reach a response.
 */
#include "desktopowner/update_stop.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "acp/artifacts/bundle.h"
#include "acp/connection/failure_stage.h"
#include "platform/crypto/crypto.h"
#include "platform/sync/channel.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::desktopowner {

namespace sync = platform::sync;

namespace {

constexpr std::string_view kPath = "/desktop-owner/update-stop";

// The closed list of causes a response may carry. The std::less<> comparator lets it be searched
// by string_view without building a string.
const std::set<std::string, std::less<>>& Causes() {
  static const std::set<std::string, std::less<>> causes = {
      "canceled",     "deadline_exceeded",     "permission_denied",
      "runtime_busy", "runtime_unavailable",   "runtime_teardown_uncertain",
      "acp_process",  "acp_timeout",           "acp_canceled",
      "acp_protocol", "acp_permission_denied", "unknown"};
  return causes;
}

// Shared by the stopping thread and the requests waiting on it. An empty code means success. The
// defaults are not a result: code and cause count only once the attempt is known to be finished.
struct Attempt {
  sync::Context ctx;
  sync::CancelFunc cancel;
  sync::Channel<std::monostate> done{0};
  std::string code = "update_stop_failed";
  std::string cause = "unknown";
  // Set, after code and cause, before the context ends and done closes.
  std::atomic<bool> finished{false};
};

// The code of the first error in err's chain (depth first through causes and joined members)
// that reports one: a provider failure of the session host or a bundle attestation failure.
std::optional<std::string> ReportedFailureCode(const errors::Error& err) {
  // An error's own detail is tried before its causes, so the outermost reporter wins even when its
  // code is one UpdateStopCause will not accept.
  if (const errors::Detail* d = err.OwnDetail()) {
    if (const auto* f = dynamic_cast<const sessionhost::host::ProviderFailure*>(d)) {
      return f->FailureCode();
    }
    if (const auto* b = dynamic_cast<const acp::BundleAttestationError*>(d)) {
      return b->FailureCode();
    }
  }
  if (const errors::Error* cause = err.Cause()) {
    if (auto code = ReportedFailureCode(*cause)) return code;
  }
  for (const errors::Error& member : err.Members()) {
    if (auto code = ReportedFailureCode(member)) return code;
  }
  return std::nullopt;
}

bool Timeoutish(const errors::Error& e) {
  return errors::Is(e, sync::kErrCanceled) || errors::Is(e, sync::kErrDeadlineExceeded);
}

// Returns at once while the thread works on. close_host is false when an earlier attempt has
// already called Close, so that this one only waits.
std::shared_ptr<Attempt> StartAttempt(std::shared_ptr<Stopper> stopper, sync::Duration bound,
                                      bool close_host) {
  auto attempt = std::make_shared<Attempt>();
  // The context descends from Background, not from a request, so a caller that leaves does not cut
  // the stop short for the others.
  auto [ctx, cancel] = sync::WithTimeout(sync::Background(), bound);
  attempt->ctx = ctx;
  attempt->cancel = cancel;
  // The thread shares ownership of the attempt and the stopper, so both stay alive even if every
  // request and the handler are gone.
  std::thread([attempt, stopper, close_host] {
    std::optional<errors::Error> closed;
    if (close_host) {
      if (auto s = stopper->Close(attempt->ctx); !s) closed = s.error();
    }
    std::optional<errors::Error> waited;
    if (auto s = stopper->WaitShutdown(attempt->ctx); !s) waited = s.error();
    // The context is looked at first, so a shutdown that succeeds after the bound has passed still
    // counts as a timeout. A Close that timed out does not by itself: if WaitShutdown then
    // succeeds within the bound, the outcome is success.
    if (attempt->ctx.Done() || (waited && Timeoutish(*waited))) {
      attempt->code = "update_stop_timeout";
      attempt->cause = attempt->ctx.Done() ? UpdateStopCause(attempt->ctx.Err().error())
                                           : UpdateStopCause(*waited);
    } else if (waited || (closed && !Timeoutish(*closed))) {
      attempt->code = "update_stop_failed";
      attempt->cause = UpdateStopCause(waited ? *waited : *closed);
    } else {
      attempt->code.clear();
      attempt->cause.clear();
    }
    // The attempt's own context ends before anyone is told the attempt finished: once done
    // closes, the process may exit, and this detached thread must by then touch nothing shared
    // (the context's deadline lives in a timer the exit destroys). A waiter woken by that end
    // reads finished, set first, and takes the result.
    attempt->finished.store(true, std::memory_order_release);
    attempt->cancel();
    attempt->done.Close();
  }).detach();
  return attempt;
}

// Nothing is escaped in the JSON. That holds because the cause comes from the fixed list and the
// codes passed in are literals of this file; a code taken from elsewhere would need escaping.
void WriteError(http::Response& response, std::string_view code, std::string_view cause) {
  response.status = code == "update_stop_timeout" ? 504 : 409;
  response.SetHeader("Content-Type", "application/json");
  const std::string c = Causes().contains(cause) ? std::string(cause) : "unknown";
  response.body = "{\"cause_code\":\"" + c + "\",\"code\":\"" + std::string(code) + "\"}\n";
}

// Call only once the attempt has finished, since it reads code and cause without a lock.
void WriteResult(http::Response& response, const Attempt& attempt) {
  if (attempt.code.empty()) {
    response.status = 200;
    response.SetHeader("Content-Type", "application/json");
    response.body =
        "{\"schema_version\":1,\"sessions_stopped\":true,\"harnesses_disconnected\":true,"
        "\"quiescent\":true}\n";
    return;
  }
  WriteError(response, attempt.code, attempt.cause);
}

// The acquire load pairs with the release store in the attempt's thread: whoever sees true also
// sees the final code and cause.
bool Finished(const Attempt& attempt) { return attempt.finished.load(std::memory_order_acquire); }

// Counts the header lines with this name, ignoring case and whatever their value, so an empty line
// counts too and a repeated one gives 2.
size_t Lines(const http::Request& request, std::string_view name) {
  size_t n = 0;
  for (const http::HeaderField& h : request.headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(h.name[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    n += same ? 1 : 0;
  }
  return n;
}

class UpdateStop : public http::Handler {
 public:
  UpdateStop(std::shared_ptr<http::Handler> inner, std::shared_ptr<Stopper> stopper,
             std::string token, sync::Duration bound)
      : inner_(std::move(inner)),
        stopper_(std::move(stopper)),
        configured_(!token.empty() && stopper_ != nullptr),
        proof_(OwnerProof(token, kUpdateStopLabel)),
        bound_(bound) {}

  void Serve(const http::Request& request, http::Response& response) override {
    if (request.path != kPath) return inner_->Serve(request, response);
    response.SetHeader("Cache-Control", "no-store");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    // Admission precedes the shape checks, so a caller without the proof gets 403 whatever its
    // method or body.
    if (!Admitted(request)) return PlainError(response, 403, "Forbidden");
    // The comparison is textual: "0" passes as no body, while "5" and even "00" are refused.
    const bool declared_length =
        request.Header("Content-Length").has_value() && request.Header("Content-Length") != "0";
    // The target must equal the path to the letter, which refuses a query string or a
    // percent-encoded spelling that still led to this path.
    if (request.target != kPath || declared_length ||
        request.Header("Transfer-Encoding").has_value() || !request.body.empty() ||
        request.body_too_large) {
      return PlainError(response, 400, "Invalid request");
    }
    if (request.method != "POST") {
      response.SetHeader("Allow", "POST");
      return PlainError(response, 405, "Method not allowed");
    }
    // A request that is already over must not set off a shutdown.
    if (request.context.Done()) {
      return WriteError(response, "update_stop_timeout",
                        UpdateStopCause(request.context.Err().error()));
    }
    std::shared_ptr<Attempt> attempt;
    {
      std::lock_guard lock(mu_);
      if (!current_) {
        current_ = StartAttempt(stopper_, bound_, true);
      } else if (Finished(*current_) && current_->code == "update_stop_timeout") {
        // Only a timeout is replaced; success and failure stay the answer for the life of the
        // handler. The host was already told to close, so the new attempt just waits again.
        current_ = StartAttempt(stopper_, bound_, false);
      }
      attempt = current_;
    }
    if (Finished(*attempt)) return WriteResult(response, *attempt);
    // The stopper may not return when the bound runs out, and done would then stay open. This
    // channel lets the select below also wake on the end of the attempt's context.
    sync::Channel<std::monostate> attempt_ended(0);
    auto registration = attempt->ctx.OnDone([attempt_ended] { attempt_ended.Close(); });
    sync::Select select;
    select.Recv<std::monostate>(attempt->done, [](std::optional<std::monostate>) {});
    select.Recv<std::monostate>(attempt_ended, [](std::optional<std::monostate>) {});
    const int chosen = select.Wait(request.context);
    // Indexes follow the order of the Recv calls: 0 is done, 1 the attempt's context, and a
    // negative value the request's own context. A finishing attempt cancels its context too, so 1
    // alone is ambiguous and Finished settles it.
    if (chosen == 0 || (chosen == 1 && Finished(*attempt))) {
      return WriteResult(response, *attempt);
    }
    if (chosen < 0) {
      return WriteError(response, "update_stop_timeout",
                        UpdateStopCause(request.context.Err().error()));
    }
    // The bound ran out with the stopper still busy. The attempt stays current, and later requests
    // join it until it finishes.
    WriteError(response, "update_stop_timeout", UpdateStopCause(attempt->ctx.Err().error()));
  }

 private:
  bool Admitted(const http::Request& request) const {
    const std::string_view peer = request.remote_address;
    const size_t colon = peer.rfind(':');
    if (colon == std::string_view::npos || peer.substr(0, colon) != "127.0.0.1") return false;
    if (!configured_) return false;
    // Browsers add these headers, so the mere presence of one refuses the request, even with an
    // empty value.
    if (Lines(request, "Origin") || Lines(request, "Referer") || Lines(request, "Sec-Fetch-Site")) {
      return false;
    }
    // A repeated owner header is refused rather than one of its lines chosen. This check also has
    // to precede the dereference of the header's value below.
    if (Lines(request, kOwnerHeader) != 1) return false;
    return platform::crypto::ConstantTimeEqual(*request.Header(kOwnerHeader), proof_);
  }

  std::shared_ptr<http::Handler> inner_;
  std::shared_ptr<Stopper> stopper_;
  // False for an empty token or a null stopper. Admitted checks it, which keeps StartAttempt from
  // running without a stopper.
  bool configured_;
  std::string proof_;
  sync::Duration bound_;
  std::mutex mu_;
  // Null until the first admitted stop; read and replaced under mu_. Waiters hold their own
  // pointer, so replacing it does not disturb them.
  std::shared_ptr<Attempt> current_;
};

}  // namespace

std::string UpdateStopCause(const errors::Error& err) {
  if (const auto* fault = sessionhost::AsFault(err)) {
    // A fault with another code, such as "session_conflict", is not final here and falls through
    // to the checks below.
    if (fault->code == "runtime_busy" || fault->code == "runtime_unavailable" ||
        fault->code == "runtime_teardown_uncertain") {
      return fault->code;
    }
  }
  std::optional<std::string> reported = ReportedFailureCode(err);
  // An unlisted code does not send the search on to the next reporter, only to the other kinds of
  // evidence: "mcp_start_failed" over an ACP timeout ends as "acp_timeout".
  if (reported && *reported != "unknown" && Causes().contains(*reported)) return *reported;
  if (const auto* a = errors::As<acp::ErrorDetail>(err)) {
    for (std::string_view kind : {acp::kKindProcess, acp::kKindTimeout, acp::kKindCanceled,
                                  acp::kKindProtocol, acp::kKindPermissionDenied}) {
      if (a->kind == kind) return "acp_" + a->kind;
    }
  }
  if (errors::Is(err, sync::kErrDeadlineExceeded)) return "deadline_exceeded";
  if (errors::Is(err, sync::kErrCanceled)) return "canceled";
  const int code = errors::SystemErrnoOf(err);
  if (code == EACCES || code == EPERM) return "permission_denied";
  return "unknown";
}

std::shared_ptr<http::Handler> UpdateStopHandler(std::shared_ptr<http::Handler> inner,
                                                 std::shared_ptr<Stopper> stopper,
                                                 std::string token, sync::Duration bound) {
  return std::make_shared<UpdateStop>(std::move(inner), std::move(stopper), std::move(token),
                                      bound);
}

}  // namespace darovidiz::desktopowner
