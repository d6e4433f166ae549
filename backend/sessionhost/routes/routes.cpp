// The host's handler: the reply headers, the two probes, the browser and identity checks, the
// trace id, and the route table walked in order (a prefix, the exact paths, the version-1
// session prefix, then the kinds below /v2/sessions/{session}/). Rows whose service is not in
// this build answer 503 "runtime_unavailable".
#include "sessionhost/routes/routes.h"

#include <charconv>
#include <functional>
#include <vector>

#include "acp/artifacts/grok_discovery.h"
#include "acp/readers/native_catalog.h"
#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "platform/http/client.h"
#include "runtimediag/log.h"
#include "sessionhost/host/history/edit_review.h"
#include "sessionhost/host/history/history_reads.h"
#include "sessionhost/host/legacy/legacy.h"
#include "sessionhost/host/legacy/legacy_api.h"
#include "sessionhost/host/models/model_refreshes.h"
#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

using domain::OmitEmpty;
using domain::Written;

namespace {

// The body of a session reconnect.
struct ReconnectBody {
  int64_t expected_generation = 0;
  std::string idempotency_key;
  bool replace_native_session = false;
  // The function-local static is built on the first call, with thread-safe initialisation by the
  // language, and is then shared by later decodes. The returned reference stays valid for the rest
  // of the program.
  static const domain::Fields<ReconnectBody>& Table() {
    using B = ReconnectBody;
    static const domain::Fields<B> table{
        domain::Integer<&B::expected_generation>("expected_generation", 1),
        domain::Text<&B::idempotency_key>("idempotency_key", 1, 128),
        domain::Boolean<&B::replace_native_session>("replace_native_session", false),
    };
    return table;
  }
};

// True for a GET of exactly /v2/sessions/{session}/edits with a well-formed session id.
// AuthorizeBrowser uses it to let this one read through without a host id header, so widening it
// also widens that exception.
bool CanonicalEditHistoryRead(const http::Request& request) {
  if (request.method != "GET") return false;
  const std::vector<std::string> parts = SplitPath(request.path);
  if (parts.size() != 4 || parts[0] != "v2" || parts[1] != "sessions" || parts[3] != "edits" ||
      !Matches(Patterns().identifier, parts[2]))
    return false;
  // The path is rebuilt and compared byte for byte, so a different spelling that merely splits
  // into the same four parts does not count as canonical.
  return request.path == "/v2/sessions/" + parts[2] + "/edits";
}

// Lowers byte by byte on a copy. The cast to unsigned char is needed because std::tolower has
// undefined behaviour for negative values, which a plain char can hold for non-ASCII bytes.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One instance answers all requests. What belongs to a single request (host id, session id, lease,
// body limit, trace context) travels in the Call that Serve creates, so the handlers must not keep
// such values in members.
class HostHandler final : public http::Handler {
 public:
  HostHandler(host::Host* host, HandlerOptions options)
      : host_(host), turns_(host, std::move(options)) {}

  // The reply headers are set first so that probes and errors carry them too. The probes answer
  // before AuthorizeBrowser and so need no identity headers. Just their GET form is special: a
  // POST to /health goes on through the browser check and, matching no row, ends as not found.
  void Serve(const http::Request& request, http::Response& response) override {
    response.SetHeader("Cache-Control", "no-store");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    if (request.method == "GET" && request.path == "/health") {
      return WriteBody(response, 200, R"({"status":"ok"})");
    }
    if (request.method == "GET" && request.path == "/ready") {
      // The status is 200 whatever the readiness record says, so a caller has to read the body. An
      // error reply comes from here only when the record cannot be turned into JSON.
      auto text = domain::TaggedJSON(host_->ReadinessOf(request.context));
      if (!text) return WriteError(response, text.error());
      return WriteBody(response, 200, std::move(*text));
    }
    if (Status allowed = AuthorizeBrowser(request); !allowed)
      return WriteError(response, allowed.error());
    // An absent host id becomes an empty string. AuthorizeBrowser admits that for the canonical
    // edits read alone, so the other handlers receive an id that matched the host id pattern. The
    // session id, body limit and lease are filled in later, by ServeAuthorized, Run or the
    // handler.
    Call call{request, response, request.context,
              std::string(request.Header(kHostIDHeader).value_or(""))};
    // Occurrences are counted instead of taking the first, because a repeated trace header is
    // ambiguous. With one occurrence its value is attached to the context; with none or two the
    // context stays as it was and the request is still served.
    int traces = 0;
    std::string_view trace;
    for (const http::HeaderField& f : request.headers) {
      if (EqualFold(f.name, "X-Vantorel-Diagnostic-Trace-Id")) {
        ++traces;
        trace = f.value;
      }
    }
    if (traces == 1) call.ctx = runtimediag::WithTraceID(call.ctx, trace);
    ServeAuthorized(call);
  }

 private:
  using ServeFn = void (HostHandler::*)(Call&, const std::vector<std::string>& rest);
  // kPrefix and kExact rows are compared with the whole request path, while a kSessionKind row
  // holds just the fourth path segment, such as "turns".
  enum class Match { kPrefix, kExact, kSessionKind };
  // kCurrent makes Run obtain the current lease and store it in the Call before the handler
  // starts. With kNone the handler takes whatever lease it needs by itself.
  enum class Check { kNone, kCurrent };
  // One row of the table; an empty method list accepts every method, a null handler is a
  // service of another build (503).
  struct Route {
    Match match;
    std::string_view path;
    std::vector<std::string_view> methods;
    Check authority;
    // Run copies this into the Call, and handlers that read a body pass it on to
    // DecodeStrictBounded.
    size_t body_limit;
    ServeFn serve;
  };

  // Among the prefix and exact rows the first match wins, so a new prefix must not stand ahead of
  // an exact path it covers. "/v1/sessions" and "/v1/sessions/" are different rows: the bare path
  // lists sessions, while the one with the slash goes to ServeLegacySessions. The string views
  // refer to literals, so the static table never dangles.
  static const std::vector<Route>& Routes() {
    static const std::vector<Route> table = {
        {Match::kPrefix,
         "/v1/runtime/skills/",
         {},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeProjectSkillRow},
        {Match::kExact,
         "/v1/turns",
         {"POST"},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeLegacyTurn},
        {Match::kExact, "/v1/skills", {}, Check::kNone, 0, &HostHandler::ServeLegacySkills},
        {Match::kExact, "/v1/runtime", {}, Check::kNone, kMaxBodyBytes, &HostHandler::ServeRuntime},
        {Match::kExact, "/v1/sessions", {}, Check::kNone, 0, &HostHandler::ServeLegacySessionList},
        {Match::kExact,
         "/v2/legacy-adoption",
         {},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeLegacyAdoption},
        {Match::kExact,
         "/v2/native-sessions",
         {},
         Check::kNone,
         0,
         &HostHandler::ServeNativeSessionList},
        {Match::kExact,
         "/v1/account/identity",
         {},
         Check::kNone,
         0,
         &HostHandler::ServeAccountIdentity},
        {Match::kExact,
         "/v1/account/rate-limits",
         {},
         Check::kNone,
         0,
         &HostHandler::ServeRateLimits},
        {Match::kExact,
         "/v1/runtime/served",
         {"GET"},
         Check::kNone,
         0,
         &HostHandler::ServeServedRow},
        {Match::kExact,
         "/v1/runtime/attestation",
         {"GET"},
         Check::kNone,
         0,
         &HostHandler::ServeAttestationRow},
        {Match::kExact,
         "/v2/native-session-import",
         {},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeNativeSessionImport},
        {Match::kExact,
         "/v1/runtime/models/refresh",
         {"POST"},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeModelRefresh},
        {Match::kExact,
         "/v2/runtime-event-capabilities",
         {"GET"},
         Check::kNone,
         0,
         &HostHandler::ServeEventCapabilities},
        {Match::kExact,
         "/v2/native-session-import/outcome",
         {},
         Check::kNone,
         0,
         &HostHandler::ServeNativeImportOutcome},
        {Match::kPrefix, "/v1/sessions/", {}, Check::kNone, 0, &HostHandler::ServeLegacySessions},
        {Match::kSessionKind,
         "turns",
         {},
         Check::kNone,
         kMaxTurnBodyBytes,
         &HostHandler::ServeTurns},
        {Match::kSessionKind, "edits", {}, Check::kNone, 0, &HostHandler::ServeEdits},
        {Match::kSessionKind, "usage", {}, Check::kNone, 0, &HostHandler::ServeUsage},
        {Match::kSessionKind, "child-tasks", {}, Check::kNone, 0, &HostHandler::ServeChildTasks},
        {Match::kSessionKind,
         "agent-policy",
         {},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeAgentPolicy},
        {Match::kSessionKind, "catalog", {}, Check::kNone, 0, &HostHandler::ServeCatalog},
        {Match::kSessionKind, "runtime", {}, Check::kNone, 0, &HostHandler::ServeSessionRecord},
        {Match::kSessionKind,
         "harness-switches",
         {},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeSwitchesRow},
        {Match::kSessionKind, "context", {}, Check::kNone, 0, &HostHandler::ServeContextRow},
        {Match::kSessionKind,
         "context-side",
         {},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeContextSideRow},
        {Match::kSessionKind,
         "context-capture-policy",
         {},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeCapturePolicyRow},
        {Match::kSessionKind,
         "reference-context",
         {},
         Check::kNone,
         0,
         &HostHandler::ServeReferenceContextRow},
        {Match::kSessionKind,
         "reconnect",
         {},
         Check::kNone,
         kMaxSmallBodyBytes,
         &HostHandler::ServeReconnect},
        {Match::kSessionKind,
         "continuity",
         {},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeContinuityRow},
        {Match::kSessionKind,
         "front-goal-scope",
         {},
         Check::kNone,
         0,
         &HostHandler::ServeFrontGoalScopeRow},
        {Match::kSessionKind, "questions", {}, Check::kNone, 0, &HostHandler::ServeQuestions},
        {Match::kSessionKind, "waiting", {}, Check::kNone, 0, &HostHandler::ServeWaiting},
        {Match::kSessionKind,
         "multi-agent-policy",
         {},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeMultiAgentPolicy},
        {Match::kSessionKind,
         "multi-agent-delegations",
         {},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeMultiAgentDelegations},
        {Match::kSessionKind,
         "multi-agent-interactions",
         {},
         Check::kNone,
         kMaxBodyBytes,
         &HostHandler::ServeMultiAgentInteractionsRow},
        {Match::kSessionKind,
         "runtime-diagnostics",
         {},
         Check::kNone,
         0,
         &HostHandler::ServeRuntimeDiagnostics},
        {Match::kSessionKind,
         "native-subagent-tasks",
         {},
         Check::kNone,
         0,
         &HostHandler::ServeNativeSubagentsRow},
    };
    return table;
  }

  // Applies a row's conditions in order: method, body limit, lease, handler. A wrong method is
  // therefore refused without asking for a lease. The row is final once matched: GET /v1/turns
  // meets the row listing only POST and gets the method error, and no later row is tried.
  void Run(const Route& route, Call& call, const std::vector<std::string>& rest) {
    if (!route.methods.empty() && std::find(route.methods.begin(), route.methods.end(),
                                            call.request.method) == route.methods.end())
      return MethodNotAllowed(call.response);
    call.body_limit = route.body_limit;
    if (route.authority == Check::kCurrent) {
      auto lease = Authority(host_, call.request, call.host_id);
      if (!lease) return WriteError(call.response, lease.error());
      call.lease = *lease;
    }
    // This test must stay ahead of the call below, since calling through a null member pointer is
    // undefined behaviour.
    if (route.serve == nullptr) return WriteError(call.response, kErrUnsupported);
    (this->*route.serve)(call, rest);
  }

  // Walks the table twice: first the rows that match on the whole path, then, if the path has the
  // session form, the kind rows. Whole-path rows therefore take precedence over session kinds.
  void ServeAuthorized(Call& call) {
    const std::string& path = call.request.path;
    for (const Route& route : Routes()) {
      // The prefix by itself also matches, with nothing after it, so a prefix handler has to cope
      // with an empty remainder. Such handlers get an empty rest and read the path themselves.
      if (route.match == Match::kPrefix && path.size() >= route.path.size() &&
          path.starts_with(route.path))
        return Run(route, call, {});
      if (route.match == Match::kExact && path == route.path) return Run(route, call, {});
    }
    const std::vector<std::string> parts = SplitPath(path);
    // For /v2/sessions/abc/turns/t1/x the parts are v2, sessions, abc, turns, t1, x: the session
    // is abc, the kind is turns and rest is {t1, x}. With fewer than four parts, as in
    // /v2/sessions/abc, the reply is not found.
    if (parts.size() >= 4 && parts[0] == "v2" && parts[1] == "sessions") {
      // The session id is checked once here for all session kinds, before the kind is looked up. A
      // malformed id thus gives an invalid request even when the kind is unknown too.
      if (!Matches(Patterns().identifier, parts[2]))
        return WriteError(call.response, kErrInvalidRequest);
      call.session_id = parts[2];
      const std::vector<std::string> rest(parts.begin() + 4, parts.end());
      for (const Route& route : Routes()) {
        if (route.match == Match::kSessionKind && route.path == parts[3])
          return Run(route, call, rest);
      }
    }
    WriteError(call.response, kErrNotFound);
  }

  // Returns an empty Status to admit the request, otherwise the fault to send. The client marker
  // comes first, then workspace, agent and host identity, then the browser's fetch metadata and
  // the origin; the first failure ends the check.
  Status AuthorizeBrowser(const http::Request& request) {
    if (request.Header("X-Vantorel-Session-Host-Client").value_or("") != "dashboard-v1")
      return errors::Fail(
          OriginForbidden("This Session Host only accepts the local dashboard browser client."));
    const host::Options& o = host_->options();
    const auto host_id = request.Header(kHostIDHeader);
    // The host id may be missing only for the canonical edits read. If the header is present it
    // has to match the pattern, for that read as well.
    const bool host_ok = (!host_id && CanonicalEditHistoryRead(request)) ||
                         (host_id && Matches(Patterns().host_id, *host_id));
    if (request.Header("X-Vantorel-Workspace-Id").value_or("") != o.workspace.workspace_id ||
        request.Header("X-Vantorel-Agent-Id").value_or("") != host_->ActorAgentID() || !host_ok)
      return errors::Fail(MakeFault("runtime_identity_mismatch", 409,
                                    "This Session Host belongs to a different Vantorel identity."));
    // The client and identity checks above hold in both modes. The fetch metadata and origin
    // checks below apply only when this option is on.
    if (!o.enforce_browser_headers) return {};
    // This header is mandatory: when absent it reads as an empty string and fails the comparison.
    // Sec-Fetch-Mode and Sec-Fetch-Dest below are tested only if they were sent.
    if (Lower(request.Header("Sec-Fetch-Site").value_or("")) != "same-origin")
      return errors::Fail(OriginForbidden("Same-origin browser fetch metadata is required."));
    if (auto mode = request.Header("Sec-Fetch-Mode")) {
      const std::string m = Lower(*mode);
      if (m != "cors" && m != "same-origin")
        return errors::Fail(OriginForbidden("Browser fetch requests are required."));
    }
    // "empty" is the destination browsers report for script-initiated fetches; navigations,
    // images, frames and the like name another one and are refused. Unlike the mode, the value is
    // compared without lowering its case.
    if (auto dest = request.Header("Sec-Fetch-Dest"); dest && *dest != "empty")
      return errors::Fail(OriginForbidden("Browser fetch requests are required."));
    std::string origin;
    if (auto given = request.Header("Origin")) {
      origin = std::string(*given);
    } else {
      // Browsers may leave Origin out of a same-origin GET, so a GET can fall back to Referer. Any
      // other method, HEAD included, must send Origin, and its Referer is not consulted.
      if (request.method != "GET")
        return errors::Fail(OriginForbidden("State changes require an explicit dashboard Origin."));
      if (auto referer = request.Header("Referer")) {
        // Referer holds a full page URL, so it is cut down to scheme, host and port to be
        // comparable with an Origin value. The path and query are dropped and the port is added
        // only if the parsed URL has one. If the URL does not parse or lacks a scheme or host,
        // origin stays empty.
        auto url = platform::http::ParseURL(*referer);
        if (url && !url->scheme.empty() && !url->host.empty())
          origin = url->scheme + "://" + url->host + (url->port.empty() ? "" : ":" + url->port);
      }
    }
    // Comparison is by exact string, with no case folding or normalising. An allow-list entry with
    // a trailing slash or an explicit default port will not match an Origin sent without them.
    for (const std::string& allowed : o.allowed_origins)
      if (origin == allowed) return {};
    return errors::Fail(OriginForbidden("The dashboard origin is not allow-listed."));
  }

  // POST /v1/turns: no query (405), the current lease, a strict body, then the turn.
  void ServeLegacyTurn(Call& call, const std::vector<std::string>&) {
    // Both tests are needed: a target such as "/v1/turns?" has an empty query string, yet still
    // contains the question mark. The same pair recurs in other handlers that forbid a query.
    if (!call.request.raw_query.empty() || call.request.target.find('?') != std::string::npos)
      return MethodNotAllowed(call.response);
    // The lease serves as a gate here and its value is not used further. Taking it before the
    // decode means a request without a current lease is refused before its body is looked at.
    auto lease = Authority(host_, call.request, call.host_id);
    if (!lease) return WriteError(call.response, lease.error());
    host::LegacyTurnRequest body;
    if (Status s = DecodeStrictBounded(call.request, body, call.body_limit); !s)
      return WriteError(call.response, s.error());
    // The turn runs to its end before the answer: the wait holds no request thread.
    if (call.response.stream != nullptr) call.response.stream->Waits();
    // The body is moved into the call and must not be read after this line.
    auto turn = host_->Legacy().SubmitLegacy(call.ctx, call.host_id, std::move(body));
    if (!turn) return WriteError(call.response, turn.error());
    WriteRecord(call.response, 200, *turn);
  }

  // The version-1 session paths: a session's turn interactions (behind the interaction lease
  // check), a session and one of its turns (GET without a query, behind the current lease);
  // anything else is unavailable.
  void ServeLegacySessions(Call& call, const std::vector<std::string>&) {
    // For /v1/sessions/S/turns/T/interactions the six parts put S at index 2 and T at index 4.
    // Three parts mean the session itself, and five parts with "turns" at index 3 mean one of its
    // turns.
    const std::vector<std::string> parts = SplitPath(call.request.path);
    const bool plain_get = call.request.method == "GET" && call.request.raw_query.empty() &&
                           call.request.target.find('?') == std::string::npos;
    // The method and query are not examined in this branch; the whole Call goes to
    // ServeLegacyInteractions. The lease comes from InteractionAuthorityOf, which takes an id
    // built from session and turn as well as the bare turn id, and is stored in the Call before
    // the hand-over.
    if (parts.size() == 6 && parts[3] == "turns" && parts[5] == "interactions") {
      auto lease = InteractionAuthorityOf(host_, call.request, call.host_id,
                                          host::LegacyTurnID(parts[2], parts[4]), parts[4]);
      if (!lease) return WriteError(call.response, lease.error());
      call.lease = *lease;
      return ServeLegacyInteractions(host_, call, parts[2], parts[4]);
    }
    // A request of the right shape with another method or with a query does not get a method
    // error; it falls through to the 503 at the end.
    if (plain_get && (parts.size() == 3 || (parts.size() == 5 && parts[3] == "turns"))) {
      auto lease = Authority(host_, call.request, call.host_id);
      if (!lease) return WriteError(call.response, lease.error());
      if (parts.size() == 3) {
        auto session = host_->Legacy().ReadLegacySession(call.ctx, call.host_id, parts[2], 32);
        if (!session) return WriteError(call.response, session.error());
        return WriteRecord(call.response, 200, *session);
      }
      auto status = host_->Legacy().LegacyStatus(call.ctx, call.host_id, parts[2], parts[4]);
      if (!status) return WriteError(call.response, status.error());
      return WriteRecord(call.response, 200, *status);
    }
    WriteError(call.response, MakeFault("runtime_unavailable", 503,
                                        "Provider-native session discovery is unavailable."));
  }

  // POST /v2/legacy-adoption: no query, the current lease, a strict body, then the adoption.
  void ServeLegacyAdoption(Call& call, const std::vector<std::string>&) {
    if (call.request.method != "POST") return MethodNotAllowed(call.response);
    // A query counts as an invalid request here, whereas ServeLegacyTurn answers the same
    // condition with a method error. Clients can see the difference, so the two checks are not
    // interchangeable.
    if (!call.request.raw_query.empty() || call.request.target.find('?') != std::string::npos)
      return WriteError(call.response, kErrInvalidRequest);
    auto lease = Authority(host_, call.request, call.host_id);
    if (!lease) return WriteError(call.response, lease.error());
    host::LegacyAdoptionRequest body;
    if (Status s = DecodeStrictBounded(call.request, body, call.body_limit); !s)
      return WriteError(call.response, s.error());
    auto adopted = host_->Legacy().AdoptLegacy(call.ctx, call.host_id, body.session_id,
                                               body.idempotency_key, body.replace_native_session);
    if (!adopted) return WriteError(call.response, adopted.error());
    WriteRecord(call.response, 200, *adopted);
  }

  // GET /v1/sessions: "limit" (20 when absent or empty) and "cursor", nothing else.
  void ServeLegacySessionList(Call& call, const std::vector<std::string>&) {
    if (call.request.method != "GET") return MethodNotAllowed(call.response);
    auto lease = Authority(host_, call.request, call.host_id);
    if (!lease) return WriteError(call.response, lease.error());
    auto pairs = host::ParseQueryPairs(call.request.raw_query);
    if (!pairs) return WriteError(call.response, kErrInvalidRequest);
    // The first occurrence of a key wins: "limit=5&limit=9" gives 5. An unknown key rejects the
    // whole request, even next to valid ones.
    std::optional<std::string> limit_text, cursor;
    for (const auto& [key, value] : *pairs) {
      if (key == "limit") {
        if (!limit_text) limit_text = value;
      } else if (key == "cursor") {
        if (!cursor) cursor = value;
      } else {
        return WriteError(call.response, kErrInvalidRequest);
      }
    }
    int limit = 20;
    if (limit_text && !limit_text->empty()) {
      // Nine digits at most keeps the number at or below 999999999, which fits a 32-bit int, so
      // std::stoi cannot throw. Signs, spaces and ten-digit texts are refused, even "0000000005".
      // No range is applied beyond that: "0" is passed on as 0.
      if (limit_text->size() > 9 || !std::all_of(limit_text->begin(), limit_text->end(),
                                                 [](char c) { return c >= '0' && c <= '9'; }))
        return WriteError(call.response, kErrInvalidRequest);
      limit = std::stoi(*limit_text);
    }
    // An absent cursor and an empty one are passed on alike, as an empty string.
    auto page =
        host_->Legacy().ListLegacySessions(call.ctx, call.host_id, limit, cursor.value_or(""));
    if (!page) return WriteError(call.response, page.error());
    WriteRecord(call.response, 200, *page);
  }

  // GET /v1/skills, without a query.
  void ServeLegacySkills(Call& call, const std::vector<std::string>&) {
    if (call.request.method != "GET" || !call.request.raw_query.empty() ||
        call.request.target.find('?') != std::string::npos)
      return MethodNotAllowed(call.response);
    auto lease = Authority(host_, call.request, call.host_id);
    if (!lease) return WriteError(call.response, lease.error());
    auto skills = host_->Legacy().ListLegacySkills(call.ctx, call.host_id);
    if (!skills) return WriteError(call.response, skills.error());
    WriteRecord(call.response, 200, *skills);
  }

  // This and the other short methods give free functions the ServeFn signature, so that the table
  // can point at them. Whole-path rows have no use for rest and leave it unnamed; session kinds
  // pass it along.
  void ServeProjectSkillRow(Call& call, const std::vector<std::string>&) {
    ServeProjectSkill(host_, call);
  }
  // The list, import and outcome rows share ServeNativeImports, and the word passed in selects the
  // operation. It is a plain string, so the compiler will not catch a misspelling.
  void ServeNativeSessionList(Call& call, const std::vector<std::string>&) {
    ServeNativeImports(host_, call, "list");
  }
  void ServeNativeSessionImport(Call& call, const std::vector<std::string>&) {
    ServeNativeImports(host_, call, "import");
  }
  void ServeNativeImportOutcome(Call& call, const std::vector<std::string>&) {
    ServeNativeImports(host_, call, "outcome");
  }
  void ServeAttestationRow(Call& call, const std::vector<std::string>&) {
    ServeAttestation(host_, call);
  }
  void ServeServedRow(Call& call, const std::vector<std::string>&) { ServeServed(host_, call); }
  // The flag is what separates the two account routes: true for the identity, false for the rate
  // limits in the next method.
  void ServeAccountIdentity(Call& call, const std::vector<std::string>&) {
    ServeCodexAccount(host_, call, true);
  }
  void ServeRateLimits(Call& call, const std::vector<std::string>&) {
    ServeCodexAccount(host_, call, false);
  }
  // The kind is passed on by name because ServeRuntimePublic serves three rows. The text repeats
  // the row's path in the table, so the two must be changed together. The multi-agent and context
  // methods below follow the same pattern.
  void ServeUsage(Call& call, const std::vector<std::string>& rest) {
    ServeRuntimePublic(host_, call, "usage", rest);
  }
  void ServeChildTasks(Call& call, const std::vector<std::string>& rest) {
    ServeRuntimePublic(host_, call, "child-tasks", rest);
  }
  void ServeAgentPolicy(Call& call, const std::vector<std::string>& rest) {
    ServeRuntimePublic(host_, call, "agent-policy", rest);
  }
  void ServeMultiAgentPolicy(Call& call, const std::vector<std::string>& rest) {
    ServeMultiAgent(host_, call, "multi-agent-policy", rest);
  }
  void ServeMultiAgentDelegations(Call& call, const std::vector<std::string>& rest) {
    ServeMultiAgent(host_, call, "multi-agent-delegations", rest);
  }
  void ServeMultiAgentInteractionsRow(Call& call, const std::vector<std::string>& rest) {
    ServeMultiAgentInteractions(host_, call, rest);
  }
  void ServeCatalog(Call& call, const std::vector<std::string>& rest) {
    ServeSessionCatalog(host_, call, rest);
  }
  void ServeSessionRecord(Call& call, const std::vector<std::string>& rest) {
    ServeSessionRuntime(host_, call, rest);
  }
  void ServeSwitchesRow(Call& call, const std::vector<std::string>& rest) {
    ServeHarnessSwitches(host_, call, rest);
  }

  void ServeNativeSubagentsRow(Call& call, const std::vector<std::string>& rest) {
    ServeNativeSubagents(host_, call, rest);
  }

  void ServeFrontGoalScopeRow(Call& call, const std::vector<std::string>& rest) {
    ServeFrontGoalScope(host_, call, rest);
  }

  void ServeContextRow(Call& call, const std::vector<std::string>& rest) {
    ServeSessionContext(host_, call, "context", rest);
  }
  void ServeContextSideRow(Call& call, const std::vector<std::string>& rest) {
    ServeSessionContext(host_, call, "context-side", rest);
  }
  void ServeCapturePolicyRow(Call& call, const std::vector<std::string>& rest) {
    ServeSessionContext(host_, call, "context-capture-policy", rest);
  }
  void ServeReferenceContextRow(Call& call, const std::vector<std::string>& rest) {
    ServeReferenceContext(host_, call, rest);
  }

  void ServeContinuityRow(Call& call, const std::vector<std::string>& rest) {
    ServeContinuity(host_, call, rest);
  }

  // Turn requests go to the long-lived TurnRoutes member, which was constructed with the handler's
  // options, and not to a free function.
  void ServeTurns(Call& call, const std::vector<std::string>& rest) {
    turns_.ServeTurns(call, rest);
  }

  // Reads neither a lease nor the host id, which fits the exception in AuthorizeBrowser that lets
  // this path come without a host id header. Extra path segments get the same method error as a
  // non-GET request.
  void ServeEdits(Call& call, const std::vector<std::string>& rest) {
    if (!rest.empty() || call.request.method != "GET") return MethodNotAllowed(call.response);
    auto goal = host::ParseEditReviewQuery(call.request.raw_query);
    if (!goal) return WriteError(call.response, goal.error());
    auto review = host_->History().ReviewEdits(call.ctx, call.session_id, *goal);
    if (!review) return WriteError(call.response, review.error());
    WriteRecord(call.response, 200, *review);
  }

  // The path and query are checked before the method, so a GET with a query is an invalid request
  // while a GET without one is a method error. Lease, body and reconnect follow, each ending the
  // request if it fails.
  void ServeReconnect(Call& call, const std::vector<std::string>& rest) {
    if (!rest.empty() || !call.request.raw_query.empty())
      return WriteError(call.response, kErrInvalidRequest);
    if (call.request.method != "POST") return MethodNotAllowed(call.response);
    auto lease = Authority(host_, call.request, call.host_id);
    if (!lease) return WriteError(call.response, lease.error());
    ReconnectBody body;
    // The decoder's own error is replaced by the general invalid-request one, unlike in the other
    // handlers here, which pass it through. The limit is named directly and equals the one in this
    // route's row.
    if (Status s = DecodeStrictBounded(call.request, body, kMaxSmallBodyBytes); !s)
      return WriteError(call.response, kErrInvalidRequest);
    // The values are given by position, so their order must follow ReconnectRequest.
    ReconnectRequest request{body.expected_generation, body.idempotency_key,
                             body.replace_native_session};
    auto session =
        host_->Resets().ReconnectSession(call.ctx, call.host_id, call.session_id, request);
    if (!session) return WriteError(call.response, session.error());
    // This has to run before the record is written for anything it changes in the session to
    // appear in the reply.
    host_->ShowGrokRequestedMode(*session);
    WriteRecord(call.response, 200, *session);
  }

  void ServeWaiting(Call& call, const std::vector<std::string>& rest) {
    ServeSessionWaiting(host_, call, rest);
  }

  void ServeQuestions(Call& call, const std::vector<std::string>& rest) {
    ServeSessionQuestions(host_, call, rest);
  }

  // The table row admits only GET, so the method is not tested again. The reply joins the current
  // lease, as the receipt, with three flags copied from the host's capability record; the
  // remaining capability fields keep the defaults of their type.
  void ServeEventCapabilities(Call& call, const std::vector<std::string>&) {
    if (!call.request.raw_query.empty()) return WriteError(call.response, kErrInvalidRequest);
    auto lease = Authority(host_, call.request, call.host_id);
    if (!lease) return WriteError(call.response, lease.error());
    auto capability = host_->CapabilityOf(call.host_id);
    if (!capability) return WriteError(call.response, capability.error());
    EventCapabilitiesResponse r;
    r.receipt = *lease;
    r.capabilities.task_lifecycle = capability->task_lifecycle;
    r.capabilities.subagents = capability->subagents;
    r.capabilities.cancellation = capability->can_cancel;
    auto text = domain::TaggedJSON(r);
    if (!text) return WriteError(call.response, text.error());
    WriteBody(call.response, 200, std::move(*text));
  }

  // The runtime route: connect (POST), refresh (GET) and disconnect (DELETE) of a harness host.
  void ServeRuntime(Call& call, const std::vector<std::string>&) {
    const http::Request& request = call.request;
    http::Response& response = call.response;
    if (!request.raw_query.empty() || request.target.find('?') != std::string::npos)
      return WriteError(response, kErrInvalidRequest);
    const std::string& host_id = call.host_id;
    if (!Matches(Patterns().host_id, host_id)) return WriteError(response, kErrInvalidRequest);
    // Absent headers read as empty strings. Authority is not called on this route: connecting
    // starts without a lease, and the other two methods hand the lease id and generation to the
    // host themselves.
    const std::string_view lease_id = request.Header(kLeaseIDHeader).value_or("");
    const std::string_view generation_text = request.Header(kLeaseGenerationHeader).value_or("");
    const platform::sync::Context& ctx = call.ctx;
    if (request.method == "POST") {
      ConnectBody body;
      if (Status s = DecodeStrictBounded(request, body, call.body_limit); !s)
        return WriteError(response, s.error());
      // An empty key is treated like an absent one and skips the pattern. Connect is then told
      // only whether a key was given, not the key itself.
      if (!body.idempotency_key.empty() &&
          !Matches(Patterns().idempotency_key, body.idempotency_key))
        return WriteError(response, kErrInvalidRequest);
      auto up = host_->Connect(ctx, host_id, !body.idempotency_key.empty());
      if (!up) return WriteError(response, up.error());
      return WriteRecord(response, 200, *up);
    }
    if (request.method == "DELETE") {
      // A missing, malformed or non-positive generation is refused here, before Disconnect is
      // called.
      auto generation = ParseInt64(generation_text);
      if (!generation || *generation < 1)
        return WriteError(response, LeaseRequired("A bounded host runtime lease is required."));
      auto down = host_->Disconnect(ctx, host_id, lease_id, *generation);
      if (!down) return WriteError(response, down.error());
      return WriteRecord(response, 200, *down);
    }
    if (request.method == "GET") {
      // With neither lease header the refresh goes ahead with generation 0 and an empty lease id.
      // As soon as one header is present, the generation must be at least 1 and the lease id must
      // match the pattern. A sent "0" is refused, so 0 reaches the host only when no lease was
      // named.
      int64_t generation = 0;
      if (!lease_id.empty() || !generation_text.empty()) {
        auto parsed = ParseInt64(generation_text);
        if (!parsed || *parsed < 1 || !Matches(Patterns().idempotency_key, lease_id))
          return WriteError(response,
                            LeaseRequired("An exact retained runtime lease is required."));
        generation = *parsed;
      }
      auto renewed = host_->RefreshRuntimeLease(ctx, host_id, lease_id, generation);
      if (!renewed) return WriteError(response, renewed.error());
      return WriteRecord(response, 200, *renewed);
    }
    MethodNotAllowed(response);
  }

  // POST /v1/runtime/models/refresh: the whole catalog, or with model_id one model's
  // controls, re-proved under the lease of the headers (checked by the host).
  void ServeModelRefresh(Call& call, const std::vector<std::string>&) {
    const http::Request& request = call.request;
    if (!request.raw_query.empty() || request.target.find('?') != std::string::npos)
      return WriteError(call.response, kErrInvalidRequest);
    // The body is decoded before the lease headers are read, so a malformed body is reported even
    // if the generation is missing as well.
    ModelRefreshBody body;
    if (Status s = DecodeStrictBounded(request, body, call.body_limit); !s)
      return WriteError(call.response, s.error());
    auto generation = ParseInt64(request.Header(kLeaseGenerationHeader).value_or(""));
    if (!generation || *generation < 1)
      return WriteError(call.response,
                        LeaseRequired("A current bounded host runtime lease is required."));
    const std::string_view lease_id = request.Header(kLeaseIDHeader).value_or("");
    // Presence alone decides: {} refreshes the catalog, and {"model_id":"m"} refreshes the model
    // m. An empty model_id does not get this far, because the body's field table rejects it.
    auto refreshed = body.model_id
                         ? host_->ModelRefresh().RefreshModelCapability(
                               call.ctx, call.host_id, lease_id, *generation, *body.model_id)
                         : host_->ModelRefresh().RefreshModelCatalog(call.ctx, call.host_id,
                                                                     lease_id, *generation);
    if (!refreshed) return WriteError(call.response, refreshed.error());
    WriteRecord(call.response, 200, *refreshed);
  }

  // GET /v2/sessions/{session}/runtime-diagnostics under the lease of the headers.
  void ServeRuntimeDiagnostics(Call& call, const std::vector<std::string>& rest) {
    const http::Request& request = call.request;
    if (request.method != "GET" || !rest.empty()) return MethodNotAllowed(call.response);
    if (!request.raw_query.empty() || request.target.find('?') != std::string::npos)
      return WriteError(call.response, kErrInvalidRequest);
    // Only the generation is checked here; the lease id goes to the host as sent, or empty when
    // absent.
    auto generation = ParseInt64(request.Header(kLeaseGenerationHeader).value_or(""));
    if (!generation || *generation < 1)
      return WriteError(call.response, LeaseRequired("A current runtime receipt is required."));
    auto read =
        host_->ReadRuntimeDiagnostics(call.ctx, call.host_id, call.session_id,
                                      request.Header(kLeaseIDHeader).value_or(""), *generation);
    if (!read) return WriteError(call.response, read.error());
    WriteRecord(call.response, 200, *read);
  }

  // Not owned: the handler never deletes the host, which has to outlive it.
  host::Host* host_;
  // Shared by all requests, like the handler itself, so per-request values do not belong in it.
  TurnRoutes turns_;
};

}  // namespace

// The key is optional. When it is absent the reader returns early and leaves the member untouched;
// any other type than a string fails the decode. An empty string is accepted at this point, and
// ServeRuntime later applies the pattern to non-empty keys.
const domain::Fields<ConnectBody>& ConnectBody::Table() {
  static const domain::Fields<ConnectBody> table{
      domain::Custom<&ConnectBody::idempotency_key>(
          "idempotency_key",
          [](domain::Reader& r, std::string_view key, std::string& out) {
            const canonical::Value* v = r.Take(key);
            if (v == nullptr) return;
            if (!v->IsString()) return r.Fail(key, "expected a string");
            out = std::string(v->AsString());
          }),
  };
  return table;
}

const domain::Fields<ModelRefreshBody>& ModelRefreshBody::Table() {
  static const domain::Fields<ModelRefreshBody> table{
      domain::Custom<&ModelRefreshBody::model_id>(
          "model_id",
          [](domain::Reader& r, std::string_view key, std::optional<std::string>& out) {
            const canonical::Value* v = r.Take(key);
            if (v == nullptr) return;
            // The empty string is refused so that a set optional means a usable id.
            // ServeModelRefresh relies on this when it tests for presence alone.
            if (!v->IsString() || v->AsString().empty())
              return r.Fail(key, "expected a non-empty string");
            out = std::string(v->AsString());
          }),
  };
  return table;
}

// Describes the capabilities part of the reply built in ServeEventCapabilities. The quoted names
// are the JSON keys that clients read, so renaming a member is harmless while changing a literal
// alters the reply.
const domain::Fields<EventCapabilities>& EventCapabilities::Table() {
  using E = EventCapabilities;
  static const domain::Fields<E> table{
      Written<&E::schema_version>("schema_version"),
      Written<&E::incremental_output>("incremental_output"),
      Written<&E::transport>("transport"),
      Written<&E::task_lifecycle>("task_lifecycle"),
      Written<&E::subagents>("subagents"),
      Written<&E::cancellation>("cancellation"),
  };
  return table;
}

const domain::Fields<EventCapabilitiesResponse>& EventCapabilitiesResponse::Table() {
  using E = EventCapabilitiesResponse;
  // The receipt is the current lease of the caller, and capabilities nests the record described
  // above.
  static const domain::Fields<E> table{
      Written<&E::receipt>("receipt"),
      Written<&E::capabilities>("capabilities"),
  };
  return table;
}

// Ignores letter case, as HTTP requires for header names; Serve uses it to find the trace header.
// The length test comes first and also keeps b[i] in range in the loop, which runs over the length
// of a.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The returned pointer owns the handler but not the host, so the caller must keep the host alive
// for as long as any copy of the pointer exists.
std::shared_ptr<http::Handler> NewHandler(host::Host* host, HandlerOptions options) {
  return std::make_shared<HostHandler>(host, std::move(options));
}

}  // namespace darovidiz::sessionhost::routes
