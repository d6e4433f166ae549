// The native subagent task list route: GET only, no query and no further segment, under the
// runtime lease of the headers checked before and after the projection.
#include "sessionhost/host/native_subagents.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

void ServeNativeSubagents(host::Host* host, Call& call, const std::vector<std::string>& rest) {
  const http::Request& request = call.request;
  if (request.method != "GET") return MethodNotAllowed(call.response);
  if (!rest.empty() || !request.raw_query.empty() || request.target.find('?') != std::string::npos)
    return WriteError(call.response, kErrInvalidRequest);
  auto before = Authority(host, request, call.host_id);
  if (!before) return WriteError(call.response, before.error());
  if (auto core = host->CoreSession(call.ctx, call.session_id); !core)
    return WriteError(call.response, core.error());
  auto tasks = host->ProjectNativeSubagents(call.ctx, call.session_id, call.host_id);
  if (!tasks) return WriteError(call.response, tasks.error());
  // The lease must be the same one throughout: another lease in between is a conflict.
  auto after = Authority(host, request, call.host_id);
  if (!after || after->lease_id != before->lease_id || after->generation != before->generation ||
      after->workspace_id != before->workspace_id || after->agent_id != before->agent_id)
    return WriteError(call.response, kErrConflict);
  WriteRecord(call.response, 200, *tasks);
}

}  // namespace darovidiz::sessionhost::routes
