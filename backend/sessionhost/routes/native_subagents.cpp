// The native subagent routes under the runtime lease of the headers, checked before and after
// the projection: the task list (GET only, no query, no further segment) and a native child's
// thread (GET only, no query but "limit=50").
#include "sessionhost/host/native/native_subagents.h"
#include "sessionhost/host/history/edit_review.h"
#include "sessionhost/host/multiagent/child_threads.h"
#include "sessionhost/host/native/native_subagent_reads.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

namespace {

// The same lease throughout: another lease in between is a conflict.
bool SameLease(const Result<host::Lease>& after, const host::Lease& before) {
  return after && after->lease_id == before.lease_id && after->generation == before.generation &&
         after->workspace_id == before.workspace_id && after->agent_id == before.agent_id &&
         after->host_id == before.host_id;
}

void ServeNativeChildThread(host::Host* host, Call& call, std::string_view task_id) {
  const http::Request& request = call.request;
  if (request.method != "GET") return MethodNotAllowed(call.response);
  auto pairs = host::ParseQueryPairs(request.raw_query);
  if (!pairs || pairs->size() > 1 ||
      (pairs->size() == 1 && ((*pairs)[0].first != "limit" || (*pairs)[0].second != "50")))
    return WriteError(call.response, kErrInvalidRequest);
  auto before = Authority(host, request, call.host_id);
  if (!before) return WriteError(call.response, before.error());
  if (auto held = HeldSession(host, call); !held) return WriteError(call.response, held.error());
  auto thread = host->NativeSubagent().ProjectNativeChildThread(call.ctx, call.host_id,
                                                                call.session_id, task_id);
  if (!thread) return WriteError(call.response, thread.error());
  if (!SameLease(Authority(host, request, call.host_id), *before))
    return WriteError(call.response, kErrConflict);
  thread->receipt = *before;
  auto encoded = domain::TaggedJSON(*thread);
  if (!encoded || encoded->size() > host::kMaxNativeChildReplyBytes)
    return WriteError(call.response, kErrInvalidRequest);
  WriteRecord(call.response, 200, *thread);
}

}  // namespace

void ServeNativeSubagents(host::Host* host, Call& call, const std::vector<std::string>& rest) {
  const http::Request& request = call.request;
  if (rest.size() == 2 && rest[1] == "thread") return ServeNativeChildThread(host, call, rest[0]);
  if (request.method != "GET") return MethodNotAllowed(call.response);
  if (!rest.empty() || !request.raw_query.empty() || request.target.find('?') != std::string::npos)
    return WriteError(call.response, kErrInvalidRequest);
  auto before = Authority(host, request, call.host_id);
  if (!before) return WriteError(call.response, before.error());
  if (auto held = HeldSession(host, call); !held) return WriteError(call.response, held.error());
  auto tasks =
      host->NativeSubagent().ProjectNativeSubagents(call.ctx, call.session_id, call.host_id);
  if (!tasks) return WriteError(call.response, tasks.error());
  if (!SameLease(Authority(host, request, call.host_id), *before))
    return WriteError(call.response, kErrConflict);
  WriteRecord(call.response, 200, *tasks);
}

}  // namespace darovidiz::sessionhost::routes
