/*
 * Holds back a prompt until the MCP servers its route depends on report ready, and turns any other
 * outcome into an error raised before dispatch. RequireCodexSessionMCPReady first asks
 * CodexMCPPreflightApplies whether the route needs the check, then runs the RequireServerReady
 * polling loop once per server, on a second thread when there are two. Judge classifies each raw
 * reply as ready, pending or failed, and only pending keeps a loop going. The loops share one
 * connection, one Timing and one time budget.
 */
#include "acp/supervisor/codex_mcp_preflight.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <thread>

#include "acp/connection/failure_stage.h"
#include "acp/route/codex_direct_binding.h"
#include "acp/route/mcp.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {

namespace {

constexpr std::string_view kSessionServer = kSessionServerName;
constexpr std::string_view kBindingServer = kBindingServerName;
constexpr std::string_view kBindingTool = kBindingToolName;
constexpr std::string_view kChildContextTool = "vantorel_rsi_child_task_context";
constexpr std::string_view kReadyRevision = "codex-acp-launch-v3-session-mcp-ready";
constexpr std::string_view kBindingRevision = kDirectBindingLaunchRevision;

Err Failed(std::string code) {
  return MakeError(kKindProtocol, "before prompt dispatch", MCPPreflightError(std::move(code)), "");
}

Err Canceled() {
  return MakeError(kKindCanceled, "before prompt dispatch", kErrTurnCanceledCause, "");
}

// The outcome of one reply: ready, pending, or the failure's code.
enum class Reply { kReady, kPending, kFailed };

// Sets code on every call, but it means something only when the result is kFailed.
Reply Judge(std::string_view raw, std::string_view session_id, std::string_view server,
            std::string& code) {
  // Default for every malformed or mismatched reply; only the two recognised failure pairs below
  // replace it.
  code = "mcp_preflight_invalid";
  errors::Result<canonical::Value> v = canonical::Decode(raw);
  if (!v || !v->IsObject()) return Reply::kFailed;
  const auto o = v->AsObject();
  // The shape is exact: the four string members read below and nothing else, so an extra field
  // fails the reply.
  if (o.size() != 4) return Reply::kFailed;
  auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    const canonical::Value* m = o.Find(key);
    if (m == nullptr || !m->IsString()) return std::nullopt;
    return m->AsString();
  };
  const auto id = text("sessionId"), name = text("server"), status = text("status"),
             got = text("code");
  if (!id || *id != session_id || !name || *name != server || !status || !got) {
    return Reply::kFailed;
  }
  // Status and code must agree as a pair. A "ready" status with code "mcp_start_pending" matches
  // no branch and fails as mcp_preflight_invalid.
  if (*status == "ready" && *got == "mcp_ready") return Reply::kReady;
  if (*status == "pending" && *got == "mcp_start_pending") return Reply::kPending;
  if (*status == "failed" && *got == "mcp_start_failed") {
    code = "mcp_start_failed";
  } else if (*status == "cancelled" && *got == "mcp_start_cancelled") {
    code = "mcp_start_cancelled";
  }
  return Reply::kFailed;
}

// The polling loop for one server under the preflight's shared context.
errors::Status RequireServerReady(const sync::Context& shared, Connection& conn,
                                  std::string_view session_id, std::string_view server,
                                  std::string_view tool, const std::function<bool()>& cancel_check,
                                  Timing& timing, const MCPPreflightOptions& options) {
  auto span = timing.PreflightSpan(
      shared, server == kBindingServer ? "mcp_preflight_binding" : "mcp_preflight_vantorel");
  int64_t attempts = 0;
  // Sums time spent inside Call only, leaving out the waits between polls. Milliseconds are cut
  // after summing, so three calls of 0.6 ms report 1, not 0.
  std::chrono::steady_clock::duration querying{};
  // Every exit goes through here so that the span, if there is one, is closed with the final
  // attempt count and error.
  auto end = [&](std::optional<Err> err) -> errors::Status {
    if (span) {
      span(err, attempts, std::chrono::duration_cast<std::chrono::milliseconds>(querying).count());
    }
    if (err) return errors::Fail(*err);
    return {};
  };
  canonical::Object params{{"sessionId", std::string(session_id)}};
  // The session server and the binding tool are left implicit; a field is sent only when it
  // differs from them.
  if (server != kSessionServer) params.Set("server", std::string(server));
  if (tool != kBindingTool) params.Set("expectedTool", std::string(tool));
  const canonical::Value request(std::move(params));
  for (;;) {
    // Checked before each query and not counted as an attempt, so a turn cancelled at the outset
    // ends with zero attempts. A cancel during a call or wait is noticed on the next pass.
    if (cancel_check && cancel_check()) return end(Canceled());
    ++attempts;
    const auto t0 = std::chrono::steady_clock::now();
    errors::Result<std::string> raw = conn.Call(shared, kPreflightMethod, request);
    querying += std::chrono::steady_clock::now() - t0;
    if (!raw) {
      // The same failed call has two causes: the budget ran out, or the query itself failed while
      // time remained.
      return end(Failed(shared.Done() ? "mcp_start_deadline" : "mcp_preflight_unavailable"));
    }
    std::string code;
    switch (Judge(*raw, session_id, server, code)) {
      case Reply::kReady:
        return end(std::nullopt);
      case Reply::kFailed:
        return end(Failed(code));
      case Reply::kPending:
        break;
    }
    // A true result ends the loop as a missed deadline; otherwise the wait only spaces out the
    // queries.
    if (shared.WaitFor(options.poll)) return end(Failed("mcp_start_deadline"));
  }
}

}  // namespace

// False means the preflight is skipped and counts as success, not as an error.
bool CodexMCPPreflightApplies(const Route& route, const SubmitRequest& request) {
  if (route.provider != "codex" || !route.identity) return false;
  const DurableRouteIdentity& id = *route.identity;
  if (id.adapter_family != "codex-acp" || id.adapter_version != "1.13.1") return false;
  if (id.launch_policy_revision != kReadyRevision &&
      id.launch_policy_revision != kBindingRevision) {
    return false;
  }
  // With neither framework text nor MCP servers in the request, there is nothing to wait for.
  return !request.framework.text.empty() || !request.mcp_servers.empty();
}

errors::Status RequireCodexSessionMCPReady(const sync::Context& ctx, Connection& conn,
                                           std::string_view session_id, const Route& route,
                                           const SubmitRequest& request, Timing& timing,
                                           const MCPPreflightOptions& options) {
  if (!CodexMCPPreflightApplies(route, request)) return {};
  const bool binding_route = route.identity->launch_policy_revision == kBindingRevision;
  auto named = [&](std::string_view name) {
    return std::any_of(request.mcp_servers.begin(), request.mcp_servers.end(),
                       [&](const MCPServerStdio& s) { return s.name == name; });
  };
  // A route that needs the check must list the session server, so this fails before any query is
  // sent.
  if (!named(kSessionServer)) return errors::Fail(Failed("mcp_descriptor_missing"));
  // The binding server is polled only if the route's revision calls for it and the request names
  // it.
  const bool binding = binding_route && named(kBindingServer);
  // One budget covers both loops: they count down together rather than each getting the full time.
  auto [shared, release] = sync::WithTimeout(ctx, options.budget);
  // Calls the release function on every return path, including the single-server one.
  struct Released {
    sync::CancelFunc f;
    ~Released() { f(); }
  } released{release};
  if (!binding) {
    return RequireServerReady(shared, conn, session_id, kSessionServer,
                              binding_route ? kChildContextTool : kBindingTool,
                              request.cancel_check, timing, options);
  }
  // Both servers at once; the turn's cancel check is never called by both at the same time.
  std::function<bool()> cancel_check;
  std::mutex cancel_mu;
  // Without a callback the wrapper stays empty, which the loop tests before calling it.
  if (request.cancel_check) {
    cancel_check = [&cancel_mu, &request] {
      std::lock_guard lock(cancel_mu);
      return request.cancel_check();
    };
  }
  std::optional<errors::Status> binding_result;
  // Apart from its own copy of shared, the thread uses this function's locals by reference, so it
  // must be joined before they go out of scope.
  std::thread binding_task([&, shared = shared] {
    binding_result = RequireServerReady(shared, conn, session_id, kBindingServer, kBindingTool,
                                        cancel_check, timing, options);
  });
  errors::Status own = RequireServerReady(shared, conn, session_id, kSessionServer, kBindingTool,
                                          cancel_check, timing, options);
  // The binding check runs to its own end however the session server's ended; the session
  // server's failure is the one reported.
  binding_task.join();
  if (!own) return own;
  // The join above guarantees that the thread has stored its result before it is read here.
  return *binding_result;
}

}  // namespace darovidiz::acp
