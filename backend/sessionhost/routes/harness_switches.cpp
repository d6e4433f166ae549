// The harness-switch paths of a session: the switch (POST, under the current lease), its
// status (GET, no lease), its cancel (POST …/{transition}/cancel, under the retained lease) and
// the force takeover this build cannot offer.
#include <string>
#include <vector>

#include "sessionhost/host/harness_switch.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

namespace {

// The search for '?' catches a target that ends in a bare '?', which has nothing in raw_query but
// still counts as a query here.
bool Queried(const http::Request& request) {
  return !request.raw_query.empty() || request.target.find('?') != std::string::npos;
}

// Checks run from the lease to the held session to the body, so a malformed body sent without a
// valid lease gets the lease error.
void ServeCancel(host::Host* host, Call& call, const std::string& transition_id) {
  if (call.request.method != "POST" || Queried(call.request))
    return MethodNotAllowed(call.response);
  auto lease = RetainedAuthority(host, call.request, call.host_id);
  if (!lease) return WriteError(call.response, lease.error());
  if (auto held = HeldSession(host, call); !held) return WriteError(call.response, held.error());
  host::CancelSwitchRequest body;
  if (Status s = DecodeStrictBounded(call.request, body, call.body_limit); !s)
    return WriteError(call.response, s.error());
  // Support is tested last: the unsupported answer goes to a request that has passed the other
  // checks.
  host::HarnessSwitches* switches = host->options().harness_switches;
  if (switches == nullptr) return WriteError(call.response, kErrUnsupported);
  auto cancelled =
      switches->CancelSwitch(call.ctx, call.host_id, call.session_id, transition_id, body);
  if (!cancelled) return WriteError(call.response, cancelled.error());
  WriteRecord(call.response, 200, *cancelled);
}

}  // namespace

// Dispatches on the path segments in rest: {} by POST switches, {} or {"t1"} by GET reads a
// status, {"t1","cancel"} cancels t1.
void ServeHarnessSwitches(host::Host* host, Call& call, const std::vector<std::string>& rest) {
  // Tested before method, query and lease, so {"force"} and {"t1","force"} get the same 409
  // however they are sent.
  if (!rest.empty() && rest.back() == "force")
    return WriteError(call.response,
                      MakeFault("force_not_supported", 409,
                                "The active adapter cannot prove cancellation, so force takeover "
                                "is unavailable."));
  // Needs exactly two segments; a lone {"cancel"} sent by GET is read as a transition id.
  if (rest.size() == 2 && rest[1] == "cancel") return ServeCancel(host, call, rest[0]);
  host::HarnessSwitches* switches = host->options().harness_switches;
  if (rest.empty() && call.request.method == "POST") {
    // A query on the switch is an invalid request, whereas on the cancel and the status it ends in
    // MethodNotAllowed.
    if (Queried(call.request)) return WriteError(call.response, kErrInvalidRequest);
    auto lease = Authority(host, call.request, call.host_id);
    if (!lease) return WriteError(call.response, lease.error());
    host::SwitchRequestBody body;
    if (Status s = DecodeStrictBounded(call.request, body, call.body_limit); !s)
      return WriteError(call.response, s.error());
    if (switches == nullptr) return WriteError(call.response, kErrUnsupported);
    auto switched = switches->Switch(call.ctx, call.host_id, call.session_id, body);
    if (!switched) return WriteError(call.response, switched.error());
    return WriteRecord(call.response, 200, *switched);
  }
  if (call.request.method == "GET" && !Queried(call.request)) {
    if (rest.size() > 1) return WriteError(call.response, kErrNotFound);
    if (switches == nullptr) return WriteError(call.response, kErrUnsupported);
    // With no segment an empty id is passed, which asks for the session's status without naming a
    // transition.
    auto status =
        switches->SwitchStatus(call.ctx, call.session_id, rest.empty() ? "" : rest.front());
    if (!status) return WriteError(call.response, status.error());
    return WriteRecord(call.response, 200, *status);
  }
  // Reached by a GET with a query, by a POST to a single segment other than "force", and by other
  // methods on paths not taken above.
  MethodNotAllowed(call.response);
}

}  // namespace darovidiz::sessionhost::routes
