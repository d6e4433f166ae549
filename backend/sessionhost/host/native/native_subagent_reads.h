// The reads of a session's native subagents: their tasks and a Codex child's conversation
// (records in native_subagents.h and child_threads.h).
#pragma once

#include "sessionhost/host/host.h"
#include "sessionhost/host/multiagent/child_threads.h"
#include "sessionhost/host/native/native_subagents.h"

namespace darovidiz::sessionhost::host {

class NativeSubagents {
 public:
  explicit NativeSubagents(Host& host) : host_(host) {}
  NativeSubagents(const NativeSubagents&) = delete;
  NativeSubagents& operator=(const NativeSubagents&) = delete;

  // The native subagent tasks of a session on a host (native_subagents.h): a session the
  // runtime store does not know answers an empty list; kErrInvalidRequest past a bound or for an
  // invalid record, kErrConflict for a duplicate turn-scoped id or a session changed meanwhile.
  Result<NativeSubagentTasks> ProjectNativeSubagents(const sync::Context& ctx,
                                                     std::string_view session_id,
                                                     std::string_view host_id);
  // The conversation of the Codex child listed under the public task id, without receipt:
  // kErrUnsupported off Codex, without the provider's two operations or for a malformed task id;
  // kErrConflict without an active Codex segment, an unready parent or a session changed
  // meanwhile; kErrNotFound for no readable child of that id; kErrInvalidRequest past a bound.
  Result<ChildThreadResponse> ProjectNativeChildThread(const sync::Context& ctx,
                                                       std::string_view host_id,
                                                       std::string_view session_id,
                                                       std::string_view task_id);
  // Passes when the parent's native conversation may be read: an active segment on the host,
  // none pending, and at least one settled turn and none unsettled under it; else kErrConflict.
  Status NativeParentReadReady(const sync::Context& ctx, std::string_view host_id,
                               const Session& session);

 private:
  Host& host_;
};

}  // namespace darovidiz::sessionhost::host
