// The continuity route of a session: its readiness, and the pause, resume and clear of its bound
// goal.
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "sessionhost/host/continuity.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

namespace {

// A failed encoding is answered like a failed operation, so status 200 is written only once the
// text exists.
void WriteValue(http::Response& response, const Result<canonical::Value>& answer) {
  if (!answer) return WriteError(response, answer.error());
  auto text = canonical::Encode(*answer);
  if (!text) return WriteError(response, text.error());
  WriteJSONText(response, 200, std::move(*text));
}

}  // namespace

void ServeContinuity(host::Host* host, Call& call, const std::vector<std::string>& rest) {
  // A bare trailing "?" can leave the query string empty, so the target is searched for the mark
  // as well.
  if (!call.request.raw_query.empty() || call.request.target.find('?') != std::string::npos)
    return WriteError(call.response, kErrInvalidRequest);
  const std::string& method = call.request.method;
  // Stays empty unless exactly one segment follows; a longer path therefore matches no operation
  // and ends as method not allowed.
  const std::string op = rest.size() == 1 ? rest.front() : std::string();
  const bool readiness = method == "GET" && rest.empty();
  const bool post = method == "POST" && rest.size() == 1;
  // Reads keep working under the lease the client holds; a change of the goal needs the
  // current one.
  const bool retained = readiness || (post && op == "pause-renewal");
  // The lease is checked before the operation is known to exist, so a caller without a valid lease
  // gets the lease fault even for an unknown operation.
  auto lease = retained ? RetainedAuthority(host, call.request, call.host_id)
                        : Authority(host, call.request, call.host_id);
  if (!lease) return WriteError(call.response, lease.error());
  const bool known =
      readiness ||
      (post && (op == "pause" || op == "resume" || op == "clear" || op == "pause-renewal"));
  if (!known) return MethodNotAllowed(call.response);
  host::ContinuityControls* controls = host->options().continuity;
  if (controls == nullptr) return WriteError(call.response, kErrUnsupported);
  if (readiness) return WriteValue(call.response, controls->Readiness(call.ctx, call.session_id));
  // Each operation decodes its own body type, so decoding happens inside the branch, and a body
  // that fails to decode never reaches the controls.
  if (op == "clear") {
    host::GoalClearControl body;
    if (Status s = DecodeStrictBounded(call.request, body, call.body_limit); !s)
      return WriteError(call.response, s.error());
    return WriteValue(call.response, controls->Clear(call.ctx, call.session_id, body));
  }
  if (op == "pause-renewal") {
    host::PauseRenewalRequest body;
    if (Status s = DecodeStrictBounded(call.request, body, call.body_limit); !s)
      return WriteError(call.response, s.error());
    return WriteValue(call.response,
                      controls->PauseRenewal(call.ctx, call.host_id, call.session_id, body));
  }
  // Pause and resume share this body. The check of known operations has ruled out the rest, so
  // whatever is not "pause" from here on is "resume".
  host::ContinuityControl body;
  if (Status s = DecodeStrictBounded(call.request, body, call.body_limit); !s)
    return WriteError(call.response, s.error());
  if (op == "pause")
    return WriteValue(call.response,
                      controls->Pause(call.ctx, call.host_id, call.session_id, body));
  // Resume answers with a turn's status, not a canonical value, so it has its own encoder and
  // cannot go through WriteValue.
  auto resumed = controls->Resume(call.ctx, call.host_id, call.session_id, body);
  if (!resumed) return WriteError(call.response, resumed.error());
  auto text = host::TurnStatusJSON(*resumed);
  if (!text) return WriteError(call.response, text.error());
  WriteJSONText(call.response, 200, std::move(*text));
}

}  // namespace darovidiz::sessionhost::routes
