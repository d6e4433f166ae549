// What the router and the turn routes share: one request being served, the reply writers, the
// two lease checks and the strict body decoder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "platform/text/text.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/routes/routes.h"

namespace darovidiz::sessionhost::routes {

inline constexpr size_t kMaxTurnBodyBytes = 1048576;
inline constexpr size_t kMaxSmallBodyBytes = 1024;

// The timings of a turn's event stream, the options' own or, where they give none, 50 ms
// between polls, a keep-alive after 5 s without one and a reconnect after 25 s.
struct StreamTimings {
  std::chrono::nanoseconds poll, keep_alive, reconnect;
};
StreamTimings StreamTimingsOf(const HandlerOptions& options);

// One request as the router hands it on.
struct Call {
  const http::Request& request;
  http::Response& response;
  platform::sync::Context ctx;  // the request's context with its trace id
  std::string host_id;          // X-Vantorel-Host-Id
  std::string session_id;       // below /v2/sessions/
  size_t body_limit = 0;
  host::Lease lease;  // set by the row's current-lease check
};

// The body of a connect: an optional idempotency key.
struct ConnectBody {
  std::string idempotency_key;
  static const domain::Fields<ConnectBody>& Table();
};

// The body of a model refresh: the model whose controls to refresh, else the whole catalog.
struct ModelRefreshBody {
  std::optional<std::string> model_id;
  static const domain::Fields<ModelRefreshBody>& Table();
};

struct EventCapabilities {
  int64_t schema_version = 1;
  bool incremental_output = true;
  std::string transport = "accepted_poll_sse";
  bool task_lifecycle = false, subagents = false, cancellation = false;
  static const domain::Fields<EventCapabilities>& Table();
};
struct EventCapabilitiesResponse {
  host::Lease receipt;
  EventCapabilities capabilities;
  static const domain::Fields<EventCapabilitiesResponse>& Table();
};

// The fault reply of err with its line feed.
std::string FaultBodyOf(const errors::Error& err);
// A JSON body with its line feed.
void WriteBody(http::Response& response, int status, std::string body);
// A whole base-10 64-bit integer, or none.
std::optional<int64_t> ParseInt64(std::string_view text);
// The faults "runtime_lease_required" (409) and "origin_forbidden" (403) with their details.
errors::Error LeaseRequired(std::string detail);
errors::Error OriginForbidden(std::string detail);
void WriteJSONText(http::Response& response, int status, std::string json);
void MethodNotAllowed(http::Response& response);
template <class R>
void WriteRecord(http::Response& response, int status, const R& record) {
  auto text = domain::TaggedJSON(record);
  if (!text) return WriteError(response, text.error());
  WriteJSONText(response, status, std::move(*text));
}

// Leading and trailing slashes removed, the rest split at each slash (empty segments kept).
std::vector<std::string> SplitPath(std::string_view path);
bool EqualFold(std::string_view a, std::string_view b);

// The Core's record of the call's session: a session it does not hold is refused as every session
// route refuses a missing session ("runtime_session_not_found"), whichever store missed it.
Result<core::SessionReceipt> HeldSession(host::Host* host, const Call& call);

// The current lease named by the lease headers, and the host's recorded capability.
//
// A lease is a fence, never a credential: GET /v1/runtime hands the current lease to any caller
// that passed the gateway's desktop-token and origin checks, so these checks only keep a stale
// client from acting on a runtime that moved on. No route takes a lease as authentication.
Result<host::Lease> Authority(host::Host* host, const http::Request& request,
                              std::string_view host_id);
// The host's lease named exactly by the lease headers, expired or not.
Result<host::Lease> RetainedAuthority(host::Host* host, const http::Request& request,
                                      std::string_view host_id);

// One JSON value of at most limit bytes of valid UTF-8, every member declared by R's table,
// nothing after it; kErrInvalidRequest otherwise.
template <class R>
Status DecodeStrictBounded(const http::Request& request, R& out, size_t limit) {
  if (request.body_too_large || request.body.size() > limit ||
      !platform::text::ValidUTF8(request.body))
    return errors::Fail(kErrInvalidRequest);
  auto value = canonical::Decode(request.body);
  if (!value) return errors::Fail(kErrInvalidRequest);
  auto decoded = domain::Decode<R>("", *value);
  if (!decoded) return errors::Fail(kErrInvalidRequest);
  out = std::move(*decoded);
  return {};
}

// The lease of a request to a turn's interactions (the lease headers against the retained
// lease, renewed for the exact live turn of turn_key).
Result<host::Lease> InteractionAuthorityOf(host::Host* host, const http::Request& request,
                                           std::string_view host_id, std::string_view turn_key,
                                           std::string_view idempotency_key);
// The interactions of a turn, once its lease passed: the current API's (call.session_id,
// turn_id matched to its pattern) and the version-1 route's.
void ServeInteractions(host::Host* host, Call& call, const std::string& turn_id);
// GET /v2/sessions/{session}/waiting: whether a turn of the session runs and how many
// permissions and questions it asks (and, while it asks nothing itself, the sessions of the
// runtime whose permissions it waits behind), for any page of the user's, with or without a
// lease; it renews none and names nothing asked.
void ServeSessionWaiting(host::Host* host, Call& call, const std::vector<std::string>& rest);
// GET and POST /v2/sessions/{session}/questions: the session's pending questions under the
// current lease, and the user's answer or skip to one of them.
void ServeSessionQuestions(host::Host* host, Call& call, const std::vector<std::string>& rest);

// The query of the front-goal scope route: goal_id and generation exactly once each, and the
// intent "explicit_start" once or not at all, nothing else; the generation base 10 (a leading
// plus sign and zeros allowed), 1 or more, or 0 or more with the intent. kErrInvalidRequest
// otherwise.
struct FrontGoalScopeQuery {
  std::string goal_id;
  int64_t generation = 0;
  bool explicit_start = false;
};
Result<FrontGoalScopeQuery> ParseFrontGoalScopeQuery(std::string_view raw_query);
// GET /v2/sessions/{session}/front-goal-scope: the query, then the current lease, then the
// scope the host's front-goal checks project (the start scope with the intent).
void ServeFrontGoalScope(host::Host* host, Call& call, const std::vector<std::string>& rest);
// GET /v2/sessions/{session}/native-subagent-tasks.
void ServeNativeSubagents(host::Host* host, Call& call, const std::vector<std::string>& rest);
// /v2/sessions/{session}/continuity: no query; the retained lease for the readiness read and
// the pause renewal, the current lease for every change of the goal; the bodies strict, at most
// 131072 bytes; unknown methods and sub-paths 405.
void ServeContinuity(host::Host* host, Call& call, const std::vector<std::string>& rest);
void ServeLegacyInteractions(host::Host* host, Call& call, const std::string& session_id,
                             const std::string& turn_id);

// /v2/sessions/{session}/multi-agent-policy and .../multi-agent-delegations: 503
// "multi_agent_unavailable" without the multi-agent service or with a query string; the Core
// session read; GET and PUT of the policy (no further segment), POST of a delegation (202) and
// POST {child}/stop, the changes under the current lease with strict bodies; 405 otherwise.
void ServeMultiAgent(host::Host* host, Call& call, std::string_view kind,
                     const std::vector<std::string>& rest);
// /v2/sessions/{session}/multi-agent-interactions (GET lists, POST answers) and .../attach (POST):
// the pending interactions of the parent's open turn and of its children's on the request's
// host, the lease headers matched to the retained lease before anything is read.
void ServeMultiAgentInteractions(host::Host* host, Call& call,
                                 const std::vector<std::string>& rest);

// GET /v1/runtime/attestation: the provider's attestation status ("checking", "ready",
// "failed"), else not found; no lease.
void ServeAttestation(host::Host* host, Call& call);
// GET /v1/runtime/served: whether this daemon serves the request's host (a registration or the
// packaged runtime), without connecting it.
void ServeServed(host::Host* host, Call& call);
// The native import routes: kind "list", "import" or "outcome".
void ServeNativeImports(host::Host* host, Call& call, std::string_view kind);
// GET /v1/account/identity (identity) or /v1/account/rate-limits of the host "codex", through
// the provider's Codex account read; no lease.
void ServeCodexAccount(host::Host* host, Call& call, bool identity);
// GET /v1/runtime/skills/{skill}?sha256=...: under the current lease, the project skill recorded
// for the host with that content digest.
void ServeProjectSkill(host::Host* host, Call& call);
// GET /v2/sessions/{session}/catalog: the session's runtime commands and native connections
// under the current lease (checked before and after), with the host's skill catalog.
void ServeSessionCatalog(host::Host* host, Call& call, const std::vector<std::string>& rest);
// GET /v2/sessions/{session}/runtime: the runtime record (an empty one for a session the runtime
// store does not know); no lease.
void ServeSessionRuntime(host::Host* host, Call& call, const std::vector<std::string>& rest);
// The public projections of a session by kind ("usage", "child-tasks", "agent-policy").
void ServeRuntimePublic(host::Host* host, Call& call, std::string_view kind,
                        const std::vector<std::string>& rest);
// /v2/sessions/{session}/context, …/context-side (and …/context-side/adopt) and
// …/context-capture-policy by kind: no query; the session-context service and the route's Core
// session before the method; strict bodies of at most 131072 bytes; others 405. No lease.
void ServeSessionContext(host::Host* host, Call& call, std::string_view kind,
                         const std::vector<std::string>& rest);
// GET /v2/sessions/{session}/reference-context: other methods and sub-paths 405 before anything
// else, then no query; no lease.
void ServeReferenceContext(host::Host* host, Call& call, const std::vector<std::string>& rest);
// GET /v2/sessions/{session}/child-tasks/{task}/thread: only GET; the query keys "cursor",
// "parent_followup_cursor" and "limit" (1 to 50, default 20) alone; the current lease; the
// parent's Core session; then one page of the task's thread and of the parent's follow-ups
// with the lease as receipt (without the host's child threads an invalid request), an error
// wrapping kErrNotFound written as kErrNotFound, an answer above 524288 bytes invalid.
void ServeChildThread(host::Host* host, Call& call, const std::string& task_id);
// /v2/sessions/{session}/harness-switches and below: a last segment "force" 409
// "force_not_supported"; {transition}/cancel the cancel (POST without a query, the retained
// lease, the Core session, a strict body); POST without further segments or a query the switch
// under the current lease; GET without a query the status of the newest or the named
// transition; anything else 405.
void ServeHarnessSwitches(host::Host* host, Call& call, const std::vector<std::string>& rest);

// The turn routes below /v2/sessions/{session}/turns and the event stream.
// The reads of open event streams: the streams of one turn at one cursor share one read of the
// turn per poll interval (a stream asking while a read is under way waits for it), so that the
// reads follow the turns being followed, not the number of streams. A read that fails is not
// shared: each stream then reads for itself.
class SharedProgressReads {
 public:
  using Read = std::function<Result<host::TurnStatus>()>;
  // stamp: the turn's change notice the asking stream saw before it asked.
  Result<host::TurnStatus> Get(std::string_view session_id, std::string_view key, int64_t after,
                               std::chrono::nanoseconds fresh, uint64_t stamp, const Read& read);

 private:
  struct Flight {
    uint64_t stamp = 0;
    bool done = false;
    std::optional<host::TurnStatus> value;
  };
  struct Entry {
    std::chrono::steady_clock::time_point at;
    uint64_t stamp = 0;
    std::optional<host::TurnStatus> value;
    std::shared_ptr<Flight> flight;
  };
  std::mutex mu_;
  std::condition_variable landed_;
  std::map<std::tuple<std::string, std::string, int64_t>, Entry, std::less<>> entries_;
  std::chrono::steady_clock::time_point pruned_;
};

class TurnRoutes {
 public:
  TurnRoutes(host::Host* host, HandlerOptions options);
  void ServeTurns(Call& call, const std::vector<std::string>& rest);

 private:
  void Submit(Call& call);
  void Read(Call& call, const std::string& key);
  void Events(Call& call, const std::string& key);
  void Cancel(Call& call, const std::string& key);
  // An error only when nothing was written yet.
  Status Stream(Call& call, const std::string& key, int64_t after);

  // Admits a stream of the session under the bound, or refuses it (nullptr). At the bound, a
  // stream of a session holding less than half of it takes the place of the oldest stream of the
  // session holding the most, when that session holds more than half: one client's readers never
  // keep every other session's (the page's) out. The flag tells the stream it gave way.
  std::shared_ptr<std::atomic<bool>> AdmitStream(const std::string& session, uint64_t& id);
  void EndStream(const std::string& session, uint64_t id);

  host::Host* host_;
  HandlerOptions options_;
  std::unique_ptr<SharedProgressReads> reads_ = std::make_unique<SharedProgressReads>();
  // The streams admitted now by session, each with its flag, oldest first.
  std::mutex streams_mu_;
  std::map<std::string, std::map<uint64_t, std::shared_ptr<std::atomic<bool>>>> streams_;
  size_t admitted_streams_ = 0;  // under streams_mu_
  uint64_t next_stream_ = 0;     // under streams_mu_
  // The streams' threads running now, and those ended since the allocator last gave memory back.
  std::atomic<size_t> open_streams_ = 0;
  std::atomic<size_t> ended_since_trim_ = 0;
};

}  // namespace darovidiz::sessionhost::routes
