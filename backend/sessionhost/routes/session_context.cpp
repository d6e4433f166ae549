// The session-context routes of a session (its projection, its Side sessions, its capture
// policy) and the reference context a turn's reference quotes. No runtime lease: these routes
// are served only behind the gateway's desktop-token and origin checks, or the handler's own
// browser checks.
#include <string>
#include <vector>

#include "sessionhost/host/session_context.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

namespace {

// A target ending in a lone "?" has an empty raw_query but still counts as carrying a query.
bool HasQuery(const http::Request& request) {
  return !request.raw_query.empty() || request.target.find('?') != std::string::npos;
}

}  // namespace

// Each branch matches kind, method and the rest of the path together, and returns. Checks shared
// by all of them come first, so a query, absent contexts or a failed session check is reported
// before a wrong method.
void ServeSessionContext(host::Host* host, Call& call, std::string_view kind,
                         const std::vector<std::string>& rest) {
  if (HasQuery(call.request)) return WriteError(call.response, kErrInvalidRequest);
  host::SessionContexts* contexts = host->options().session_contexts;
  if (contexts == nullptr) return WriteError(call.response, kErrUnsupported);
  if (Status s = contexts->CheckRouteSession(call.ctx, call.session_id); !s)
    return WriteError(call.response, s.error());
  const std::string& method = call.request.method;
  if (kind == "context" && method == "GET" && rest.empty()) {
    auto projected = contexts->Projection(call.ctx, call.session_id);
    if (!projected) return WriteError(call.response, projected.error());
    return WriteRecord(call.response, 200, *projected);
  }
  if (kind == "context-side" && method == "POST" && rest.empty()) {
    host::CreateSideContextBody body;
    // Decoding is bounded by the call's body limit, and a failure returns before CreateSide runs,
    // so a rejected body creates nothing. The other two writes follow the same order.
    if (Status s = DecodeStrictBounded(call.request, body, call.body_limit); !s)
      return WriteError(call.response, s.error());
    auto made = contexts->CreateSide(call.ctx, call.session_id, body);
    if (!made) return WriteError(call.response, made.error());
    // CreateSide and AdoptSide hand back text that is moved out as it is, while the projection and
    // the capture policy are records that WriteRecord turns into a reply.
    return WriteJSONText(call.response, 200, std::move(*made));
  }
  // The size test guards front(), which is undefined on an empty vector.
  if (kind == "context-side" && method == "POST" && rest.size() == 1 && rest.front() == "adopt") {
    host::AdoptSideContextBody body;
    if (Status s = DecodeStrictBounded(call.request, body, call.body_limit); !s)
      return WriteError(call.response, s.error());
    auto adopted = contexts->AdoptSide(call.ctx, call.session_id, body);
    if (!adopted) return WriteError(call.response, adopted.error());
    return WriteJSONText(call.response, 200, std::move(*adopted));
  }
  if (kind == "context-capture-policy" && method == "PUT" && rest.empty()) {
    host::CapturePolicyBody body;
    if (Status s = DecodeStrictBounded(call.request, body, call.body_limit); !s)
      return WriteError(call.response, s.error());
    auto set = contexts->SetCapturePolicy(call.ctx, call.session_id, body);
    if (!set) return WriteError(call.response, set.error());
    return WriteRecord(call.response, 200, *set);
  }
  // Whatever matched no branch ends here, whether the method, the kind or the path tail was wrong:
  // GET on context-side and POST on context-side with "adopt" plus another segment get the same
  // answer.
  MethodNotAllowed(call.response);
}

void ServeReferenceContext(host::Host* host, Call& call, const std::vector<std::string>& rest) {
  // Method and path tail are judged before the query, the reverse of ServeSessionContext: a POST
  // with a query is answered as method not allowed here, not as an invalid request.
  if (call.request.method != "GET" || !rest.empty()) return MethodNotAllowed(call.response);
  if (HasQuery(call.request)) return WriteError(call.response, kErrInvalidRequest);
  host::SessionContexts* contexts = host->options().session_contexts;
  if (contexts == nullptr) return WriteError(call.response, kErrUnsupported);
  auto reply = contexts->ReferenceContext(call.ctx, call.session_id);
  if (!reply) return WriteError(call.response, reply.error());
  WriteRecord(call.response, 200, *reply);
}

}  // namespace darovidiz::sessionhost::routes
