// The host's HTTP side: its handler over a Host on platform/http (the routes as one table:
// GET /health and GET /ready before any other check, and the runtime route that connects,
// refreshes and disconnects a harness host under its lease), the translation of errors into
// fault replies, and the wrapper that marks requests proving the desktop owner's intent to
// choose an explicit Claude model.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/sync/context.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::routes {

namespace http = platform::http;
namespace errors = platform::errors;

// The host id of a request to the runtime route.
inline constexpr std::string_view kHostIDHeader = "X-Vantorel-Host-Id";
inline constexpr std::string_view kLeaseIDHeader = "X-Vantorel-Runtime-Lease-Id";
inline constexpr std::string_view kLeaseGenerationHeader = "X-Vantorel-Runtime-Lease-Generation";
inline constexpr std::string_view kOwnerHeader = "X-Vantorel-Claude-Model-Owner";
// Largest request body of the runtime route.
inline constexpr size_t kMaxBodyBytes = 131072;

// An error as the HTTP API shows it: a Fault stays itself; the package sentinels and anything
// else get their fixed faults.
Fault FaultFor(const errors::Error& err);
// Writes the fault of err as {"code","status","detail"} (with "failure_stage" where a provider
// failure names a shown stage) and its HTTP status.
void WriteError(http::Response& response, const errors::Error& err);

// The timings of a turn's event stream: a poll of the turn each poll interval, a keep-alive
// comment after each keep-alive interval without one, and a reconnect event once the stream
// has run for the reconnect time. Zero or less: 50 ms, 5 s and 25 s.
struct HandlerOptions {
  std::chrono::nanoseconds poll_interval{0};
  std::chrono::nanoseconds keep_alive_interval{0};
  std::chrono::nanoseconds reconnect_after{0};
  // Turn event streams open at once; 0 gives kMaxOpenEventStreams.
  size_t max_event_streams = 0;
};

// The turn event streams one daemon keeps open at once, each on a thread of its own: well under
// the gateway's connection bound, so that streams never crowd out the requests beside them. One
// more is refused with kCodeEventStreamsBusy (503, with Retry-After); the client reads the turn's
// status meanwhile, or opens its stream again once another has ended. A stream of a session that
// holds less than half of them is not refused while another session holds more than half: the
// oldest stream of the largest holder gives way (it ends with a reconnect event).
inline constexpr size_t kMaxOpenEventStreams = 256;
inline constexpr std::string_view kCodeEventStreamsBusy = "event_streams_busy";
inline constexpr std::string_view kEventStreamsBusyRetryAfter = "2";

// The host's handler, mounted by the gateway under /session-host-api/ behind its token. The
// host must outlive it.
std::shared_ptr<http::Handler> NewHandler(host::Host* host, HandlerOptions options = {});

// Wraps handler: every request reaches it with the owner flag set in its context (true only for
// a request carrying exactly one owner header whose value is the HMAC-SHA-256 of the owner label
// keyed by the desktop token, in lower-case hex) and without the owner header. A token that is
// not 43 URL-safe base64 characters makes no request the owner's.
std::shared_ptr<http::Handler> ClaudeExplicitModelOwnerHandler(
    std::shared_ptr<http::Handler> handler, std::string_view desktop_token);
// The owner flag of a request's context; false when absent.
bool ClaudeExplicitModelOwner(const platform::sync::Context& ctx);
// The expected owner header value of a token, or "" for an unusable token.
std::string ClaudeExplicitModelOwnerValue(std::string_view desktop_token);

}  // namespace darovidiz::sessionhost::routes
