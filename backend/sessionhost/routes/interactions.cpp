// The owner's routes of a running turn's pending questions: the current API's
// /v2/sessions/{session}/turns/{turn}/interactions and the version-1
// /v1/sessions/{session}/turns/{turn}/interactions. GET lists the turn's pending interactions;
// POST answers one, then lists.
#include "acp/connection/interactions.h"
#include "sessionhost/host/interactions/turn_interactions.h"
#include "sessionhost/patterns.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

namespace {

// The reply of both routes, its keys in byte order.
struct InteractionsReply {
  // Carries the turn id: FinishInteractions fills this struct by position with turn_id first, so
  // reordering the fields would change which value lands under which key.
  std::string idempotency_key;
  host::Lease receipt;
  std::vector<acp::Interaction> requests;
  std::string session_id;
  // The table is a function-local static, built on the first call and returned by reference
  // afterwards. A new field needs an entry at its sorted place to keep the byte order.
  static const domain::Fields<InteractionsReply>& Table() {
    using R = InteractionsReply;
    static const domain::Fields<R> table{
        domain::Written<&R::idempotency_key>("idempotency_key"),
        domain::Written<&R::receipt>("receipt"),
        domain::Written<&R::requests>("requests"),
        domain::Written<&R::session_id>("session_id"),
    };
    return table;
  }
};

// A target such as "/x?" counts as having a query although raw_query is empty.
bool HasQuery(const http::Request& request) {
  return !request.raw_query.empty() || request.target.find('?') != std::string::npos;
}

errors::Error StaleInteraction() {
  return MakeFault("interaction_stale", 409,
                   "This request is no longer pending. Refresh to see current requests.");
}

// Answer (POST), then list, then reply.
void FinishInteractions(host::Host* host, Call& call, const std::string& session_id,
                        const std::string& turn_id, bool active, const host::Lease& lease,
                        const std::string& turn_key, bool legacy) {
  if (call.request.method == "POST") {
    // This gate applies to POST alone; a GET for an inactive turn goes on to the listing, with
    // active passed along as false.
    if (!host->InteractionsOffered() || !active) return WriteError(call.response, kErrConflict);
    acp::InteractionResponse answer;
    if (Status s = DecodeStrictBounded(call.request, answer, kMaxBodyBytes); !s)
      return WriteError(call.response, s.error());
    const host::TurnInteractions::AnsweredTurn turn{call.host_id, session_id, turn_id, turn_key,
                                                    legacy};
    // The order of the error tests matters: an invalid answer and an unrecorded one are picked out
    // first, and whatever remains is reported as stale, which tells the client to refresh.
    if (Status s = host->Interactions().AnswerInteraction(call.ctx, turn, active, answer); !s) {
      if (errors::Is(s.error(), acp::kErrInvalidInteractionResponse))
        return WriteError(call.response, kErrInvalidRequest);
      // Not recorded, so not relayed: a full store answers as what it is.
      if (errors::Is(s.error(), kErrInteractionUnrecorded))
        return WriteError(call.response, s.error());
      return WriteError(call.response, StaleInteraction());
    }
  }
  // Listed after the answer has been taken, so the reply to a POST shows what is pending from then
  // on. The listing goes by turn_key, while the reply carries the caller's own turn_id.
  InteractionsReply reply{turn_id, lease,
                          host->Interactions().PendingInteractions(turn_key, active), session_id};
  WriteRecord(call.response, 200, reply);
}

}  // namespace

Result<host::Lease> InteractionAuthorityOf(host::Host* host, const http::Request& request,
                                           std::string_view host_id, std::string_view turn_key,
                                           std::string_view idempotency_key) {
  // An absent lease id becomes an empty string, but the generation is handed over as the header
  // lookup returned it, so absence stays distinguishable from an empty value.
  return host->Interactions().InteractionAuthority(request.Header(kLeaseGenerationHeader),
                                                   request.Header(kLeaseIDHeader).value_or(""),
                                                   host_id, turn_key, idempotency_key);
}

// The query is refused before the method is looked at, so a DELETE with a query gets the
// invalid-request error and not the method one. The turn key is built by CanonicalTurnID, and the
// last argument marks the turn as not legacy.
void ServeInteractions(host::Host* host, Call& call, const std::string& turn_id) {
  if (HasQuery(call.request)) return WriteError(call.response, kErrInvalidRequest);
  if (call.request.method != "GET" && call.request.method != "POST")
    return MethodNotAllowed(call.response);
  auto active =
      host->Interactions().InteractionTurnActive(call.ctx, call.host_id, call.session_id, turn_id);
  if (!active) return WriteError(call.response, active.error());
  FinishInteractions(host, call, call.session_id, turn_id, *active, call.lease,
                     host::CanonicalTurnID(call.session_id, turn_id), false);
}

// Differs from ServeInteractions in three ways: the session id comes from the argument and not
// from the call, both ids must match the idempotency-key pattern, and the turn key is built by
// LegacyTurnID.
void ServeLegacyInteractions(host::Host* host, Call& call, const std::string& session_id,
                             const std::string& turn_id) {
  // The ids are checked before they are used for the activity lookup or joined into a turn key.
  if (!Matches(Patterns().idempotency_key, session_id) ||
      !Matches(Patterns().idempotency_key, turn_id) || HasQuery(call.request))
    return WriteError(call.response, kErrInvalidRequest);
  if (call.request.method != "GET" && call.request.method != "POST")
    return MethodNotAllowed(call.response);
  auto active =
      host->Interactions().LegacyInteractionTurnActive(call.ctx, call.host_id, session_id, turn_id);
  if (!active) return WriteError(call.response, active.error());
  FinishInteractions(host, call, session_id, turn_id, *active, call.lease,
                     host::LegacyTurnID(session_id, turn_id), true);
}

namespace {

// The reply of the waiting read, its keys in byte order.
struct WaitingReply {
  // The fields are filled by position in ServeSessionWaiting, so their order here and the order of
  // the values there must change together.
  std::vector<std::string> behind;
  std::string lease;
  int64_t permissions = 0;
  int64_t questions = 0;
  bool running = false;
  std::string session_id;
  std::string turn_key;
  // Built once on first use, like the table of InteractionsReply; the keys are written under the
  // names given here.
  static const domain::Fields<WaitingReply>& Table() {
    using R = WaitingReply;
    static const domain::Fields<R> table{
        domain::Written<&R::behind>("behind"),
        domain::Written<&R::lease>("lease"),
        domain::Written<&R::permissions>("permissions"),
        domain::Written<&R::questions>("questions"),
        domain::Written<&R::running>("running"),
        domain::Written<&R::session_id>("session_id"),
        domain::Written<&R::turn_key>("turn_key"),
    };
    return table;
  }
};

}  // namespace

void ServeSessionWaiting(host::Host* host, Call& call, const std::vector<std::string>& rest) {
  // Further path segments are refused as an invalid request, and this comes before the method
  // check.
  if (!rest.empty() || HasQuery(call.request)) return WriteError(call.response, kErrInvalidRequest);
  if (call.request.method != "GET") return MethodNotAllowed(call.response);
  // A session the Core does not hold is not there, as on the session's other routes: nothing
  // can be said to wait in it.
  if (auto held = HeldSession(host, call); !held) return WriteError(call.response, held.error());
  // Missing lease headers are passed as empty strings and not refused here; SessionWaiting decides
  // what they mean, and its error is written as it comes.
  auto waiting = host->Interactions().SessionWaiting(
      call.ctx, call.host_id, call.session_id, call.request.Header(kLeaseIDHeader).value_or(""),
      call.request.Header(kLeaseGenerationHeader).value_or(""));
  if (!waiting) return WriteError(call.response, waiting.error());
  // The session id is the call's own; the other six values come from the waiting record.
  WriteRecord(
      call.response, 200,
      WaitingReply{waiting->behind, waiting->lease, waiting->permissions, waiting->questions,
                   waiting->running, call.session_id, waiting->turn_key});
}

}  // namespace darovidiz::sessionhost::routes
