/*
 * Routes the dashboard's HTTP requests and gives the route functions their shared checks, body
 * readers and replies. Serve answers the health path itself, looks the others up by path and
 * applies the browser guard before a route runs. Routes share the Server that New fills with the
 * Core service, the fixed workspace and agent, the clock and the error log. Header and body
 * readers return an empty optional for unusable input and leave the reply to the caller, while
 * Core errors go through Fault, which keeps unexpected messages in the log and out of the
 * response.
 */
#include "dashboardbridge/bridge.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "core/busy.h"
#include "core/fault.h"
#include "dashboardbridge/internal.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/plain_fields.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "runtimediag/line_writer.h"
#include "runtimediag/runtimediag.h"

namespace darovidiz::dashboardbridge {

// The internal-error lines: "YYYY/MM/DD HH:MM:SS bridge internal_error: <text>", the text
// redacted and bounded, at most kLinesPerSecond a second, written by one task that never makes
// a request wait.
class ErrorLog {
 public:
  static constexpr int kLinesPerSecond = 16;
  // Bounds the error text alone; the time stamp and the prefix come on top.
  static constexpr size_t kMaxText = 2048;

  ErrorLog(std::function<void(std::string_view)> writer,
           std::shared_ptr<const platform::time::Clock> clock)
      : clock_(std::move(clock)), out_(std::move(writer), 64) {}
  ~ErrorLog() { out_.Close(std::chrono::milliseconds(100)); }

  void Line(std::string_view text) {
    const Instant now = clock_->Now();
    {
      // The lock covers only the rate window; cleaning and formatting run outside it, so threads
      // do not wait for each other's text.
      std::lock_guard lock(mu_);
      // A line over the limit is dropped before any work is spent on its text.
      if (!rate_.Take(now, 0, kLinesPerSecond)) return;
    }
    std::string clean = runtimediag::SanitizeText(text, kMaxText);
    for (char& c : clean) {
      // Keeps one report on one line: "a\nb" is logged as "a b". It runs after SanitizeText, so
      // line breaks in that function's result are covered as well.
      if (c == '\n' || c == '\r') c = ' ';
    }
    const platform::time::CivilTime t = platform::time::ToCivilUTC(now);
    // With a four-digit year the stamp takes 20 characters and the terminating NUL, and snprintf
    // never writes past the buffer.
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    (void)out_.Offer(std::string(stamp) + "bridge internal_error: " + clean + "\n");
  }

 private:
  std::shared_ptr<const platform::time::Clock> clock_;
  std::mutex mu_;
  runtimediag::RateWindow rate_;
  runtimediag::LineWriter out_;
};

namespace {

// NUL is also the separator in Derived, so an id that passed SafeID cannot contain one.
bool Forbidden(char c) { return c == '/' || c == '\\' || c == '\r' || c == '\n' || c == '\0'; }

// The browser guard: the dashboard's client header, same-origin fetch metadata, and the
// gateway's own origin (Origin exactly, or for a GET without Origin a Referer below it).
bool BrowserRequest(const http::Request& r) {
  // An absent header counts as empty and is refused here and in the next check, whereas an absent
  // mode or destination below is let through.
  if (r.Header(kClientHeader).value_or("") != "dashboard-v1") return false;
  if (platform::text::ToLower(r.Header("Sec-Fetch-Site").value_or("")) != "same-origin") {
    return false;
  }
  const std::string mode = platform::text::ToLower(r.Header("Sec-Fetch-Mode").value_or(""));
  // Refuses "navigate", the mode browsers send when an address is opened directly instead of
  // fetched by a script.
  if (!mode.empty() && mode != "cors" && mode != "same-origin") return false;
  const std::string_view dest = r.Header("Sec-Fetch-Dest").value_or("");
  if (!dest.empty() && dest != "empty") return false;
  const std::string expected = "http://" + std::string(r.Header("Host").value_or(""));
  const std::string_view origin = r.Header("Origin").value_or("");
  if (!origin.empty()) return origin == expected;
  // Browsers may leave Origin out of a same-origin GET but send it with a POST, so other methods
  // without it are refused.
  if (r.method != "GET") return false;
  return r.Header("Referer").value_or("").starts_with(expected + "/");
}

using Route = void (*)(const Server&, const http::Request&, http::Response&);

struct Entry {
  std::string_view path;
  Route route;
};

// Only the path is compared here; the method is not looked at before the route runs. The paths are
// distinct, so at most one entry matches.
constexpr Entry kRoutes[] = {
    {"/v1/capabilities", &Capabilities},
    {"/v1/goals", &Goals},
    {"/v1/sessions", &CreateSession},
    {"/v1/sessions/current/binding", &Binding},
    {"/v1/sessions/current/checkpoints", &CheckpointMetadata},
    {"/v1/sessions/current/memory", &Memory},
    {"/v1/sessions/current/children", &Children},
    {"/v1/commands/start_goal", &StartGoal},
    {"/v1/commands/update_goal", &UpdateGoal},
    {"/v1/commands/continue", &ContinueGoal},
};
// The trailing slash keeps the bare /v1/sessions out of the subtree; that path has its own entry.
constexpr std::string_view kSessionSubtree = "/v1/sessions/";

class Handler : public http::Handler {
 public:
  explicit Handler(Server server) : s_(std::move(server)) {}

  void Serve(const http::Request& r, http::Response& w) override {
    // Answered before the guard, so a probe that sends no browser headers gets its reply.
    if (r.path == "/health") {
      return Respond(w, 200, Value(canonical::Object{{"status", Value("ok")}}));
    }
    Route route = nullptr;
    for (const Entry& e : kRoutes) {
      if (r.path == e.path) route = e.route;
    }
    // Only a path without an exact entry falls through to OneSession, so
    // /v1/sessions/current/binding still reaches Binding.
    if (route == nullptr && r.path.starts_with(kSessionSubtree)) route = &OneSession;
    if (route == nullptr) {
      w = http::NotFound();
      return;
    }
    // Comes after the lookup: an unknown path gets 404 whatever its headers are, and 403 is kept
    // for known ones.
    if (!BrowserRequest(r)) {
      return Respond(w, 403,
                     Value(canonical::Object{{"code", Value("origin_forbidden")},
                                             {"status", Value(canonical::Int::NewInt(403))}}));
    }
    route(s_, r, w);
  }

 private:
  Server s_;
};

}  // namespace

// Workspace and actor come from the Server, not from the request, so a caller can choose only the
// session and the idempotency key.
core::CommandMeta Server::Meta(std::string session_id, std::string key) const {
  core::CommandMeta meta;
  meta.workspace.workspace_id = workspace;
  meta.workspace.timezone = "UTC";
  meta.actor = actor;
  meta.session_id = std::move(session_id);
  meta.idempotency_key = std::move(key);
  return meta;
}

// Both limits are inclusive and count bytes. Surrounding white space is refused, not trimmed, so
// the id is used exactly as received.
bool SafeID(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  if (platform::text::TrimSpace(s) != s) return false;
  for (char c : s) {
    if (Forbidden(c)) return false;
  }
  return true;
}

// Looser than SafeID in that slashes and backslashes may appear, as in ordinary prose, but an
// empty text is refused whatever the limit.
bool SafeText(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  if (platform::text::TrimSpace(s) != s) return false;
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::optional<std::string> SessionHeader(const http::Request& r) {
  const std::string_view v = r.Header(kSessionHeader).value_or("");
  // Absent and malformed headers give the same empty result. A six-byte value such as "s-main" is
  // too short.
  if (!SafeID(v, 8, 160)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> KeyHeader(const http::Request& r) {
  const std::string_view v = r.Header(kKeyHeader).value_or("");
  if (!SafeID(v, 8, 128)) return std::nullopt;
  return std::string(v);
}

// Ending each part with NUL keeps the boundaries in the hash: ("ab", "c") and ("a", "bc") would
// otherwise both hash "abc". The same prefix and parts give the same result each time.
std::string Derived(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    joined += p;
    joined.push_back('\0');
  }
  return std::string(prefix) + "-" + platform::crypto::SHA256Hex(joined);
}

std::optional<Value> BodyValue(const http::Request& r) {
  // Size is checked before decoding, so an oversized body is never parsed.
  if (r.body_too_large || r.body.empty() || r.body.size() > kMaxBody) return std::nullopt;
  errors::Result<Value> v = canonical::Decode(r.body);
  if (!v) return std::nullopt;
  // A body of null is accepted beside an object, so callers must handle both; a list or a bare
  // number is refused.
  if (!v->IsObject() && !v->IsNull()) return std::nullopt;
  return std::move(*v);
}

// Appends to out and stops at the first item that is not a string: ["a", 3] leaves "a" in the list
// with a failure noted, so the list counts only if the reader has no failure.
void ReadStringList(domain::Reader& r, std::string_view key, std::vector<std::string>& out) {
  const Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsArray()) return r.Fail(key, "expected a list");
  for (const Value& item : v->AsArray()) {
    if (!item.IsString()) return r.Fail(key, "expected a list of strings");
    out.emplace_back(item.AsString());
  }
}

// Absent and null both leave out unset, while "" sets it to an empty string, which lets a caller
// tell "not given" from "given as empty".
void ReadOptionalString(domain::Reader& r, std::string_view key, std::optional<std::string>& out) {
  const Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsString()) return r.Fail(key, "expected a string");
  out = std::string(v->AsString());
}

void ReadOptionalStringList(domain::Reader& r, std::string_view key,
                            std::optional<std::vector<std::string>>& out) {
  const Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  std::vector<std::string> items;
  ReadStringList(r, key, items);
  // Reached for a value that failed to read too, so a set list is no proof of valid input; the
  // reader's failure decides.
  out = std::move(items);
}

namespace {

// When encoding failed, the given status is replaced by 500 and the body is a fixed text, which
// needs no encoding that could fail again.
void Write(http::Response& w, int status, const errors::Result<std::string>& text) {
  w.status = text ? status : 500;
  w.SetHeader("Content-Type", "application/json");
  w.body = text ? canonical::EscapeHTMLSensitive(*text) + "\n"
                : std::string(R"({"code":"internal_error","detail":"Internal server error.",)"
                              R"("status":500})"
                              "\n");
}

}  // namespace

// Has no Server and so no log: a failed encoding shows only as the 500 reply. The overload below
// also records the reason.
void Respond(http::Response& w, int status, const Value& value) {
  Write(w, status, canonical::Encode(value));
}

void Respond(const Server& s, http::Response& w, int status, const Value& value) {
  errors::Result<std::string> text = canonical::Encode(value);
  if (!text) s.log->Line("encode view: " + text.error().Message());
  Write(w, status, text);
}

void Fault(const Server& s, http::Response& w, const errors::Error& err) {
  // No descriptor free (a store that could not open its file, a pipe) is answered busy.
  if (const std::optional<core::Fault> f = core::FaultOrBusy(err)) {
    Respond(w, static_cast<int>(f->status),
            Value(canonical::Object{{"code", Value(f->code)},
                                    {"detail", Value(f->detail)},
                                    {"status", Value(canonical::Int::NewInt(f->status))}}));
    // Set after Respond, which fills in the response; only this code gets a retry hint.
    if (f->code == core::kCodeDatabaseUnavailable)
      w.SetHeader("Retry-After", std::string(core::kDatabaseUnavailableRetryAfter));
    return;
  }
  // The message goes to the log alone; the client gets the fixed text below.
  s.log->Line(err.Message());
  Respond(w, 500,
          Value(canonical::Object{{"code", Value("internal_error")},
                                  {"detail", Value("Internal server error.")},
                                  {"status", Value(canonical::Int::NewInt(500))}}));
}

void NotFound(http::Response& w) {
  Respond(w, 404,
          Value(canonical::Object{{"code", Value("not_found")},
                                  {"status", Value(canonical::Int::NewInt(404))}}));
}

// The errors list is always empty, so the client learns that validation failed but not which field
// did.
void Invalid(http::Response& w) {
  Respond(w, 422,
          Value(canonical::Object{{"code", Value("validation_error")},
                                  {"detail", Value("Request validation failed.")},
                                  {"errors", Value(canonical::Array{})},
                                  {"status", Value(canonical::Int::NewInt(422))}}));
}

// The Core service is kept as a plain pointer and not owned, so it must outlive the returned
// handler.
errors::Result<std::shared_ptr<http::Handler>> New(core::Service* core, std::string workspace_id,
                                                   std::string agent_id, Options options) {
  if (core == nullptr) return errors::Fail("bridge: Core service is required");
  if (!SafeID(workspace_id, 1, 255) || !SafeID(agent_id, 1, 160)) {
    return errors::Fail("bridge: fixed workspace and agent identity are required");
  }
  Server s;
  s.core = core;
  s.workspace = std::move(workspace_id);
  s.agent = std::move(agent_id);
  // Copied from s.agent because agent_id has been moved from by now.
  s.actor.actor_id = s.agent;
  s.actor.kind = "agent";
  s.actor.agent_id = s.agent;
  s.clock = options.clock ? std::move(options.clock)
                          : std::make_shared<const platform::time::SystemClock>();
  auto writer = options.log_writer ? std::move(options.log_writer) : [](std::string_view line) {
    size_t done = 0;
    while (done < line.size()) {
      // write may take only part of the line, so the loop goes on from where it stopped; on an
      // error the rest of the line is dropped.
      const ssize_t n = ::write(2, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  };
  // Needs s.clock to be set already, and must come before s is moved into the handler.
  s.log = std::make_shared<ErrorLog>(std::move(writer), s.clock);
  return std::shared_ptr<http::Handler>(std::make_shared<Handler>(std::move(s)));
}

}  // namespace darovidiz::dashboardbridge
