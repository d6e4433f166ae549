// The public reads of a session through the host's public projector: its agent policy, its
// child tasks and its runtime usage (records in public_projections.h).
#pragma once

#include "sessionhost/host/host.h"
#include "sessionhost/host/public_projections.h"

namespace darovidiz::sessionhost::host {

class PublicReads {
 public:
  explicit PublicReads(Host& host) : host_(host) {}
  PublicReads(const PublicReads&) = delete;
  PublicReads& operator=(const PublicReads&) = delete;

  // The public reads of a session, each its own 503 fault without the public projector: the
  // agent policy (kErrConflict for a projection of another session, workspace or actor), the
  // child tasks (kErrInvalidRequest for a projection out of bounds), and the usage: the
  // projector's reconciliation, replaced member by member by the provider's live usage and the
  // passive read; the projector's failure when nothing else is known, kErrInvalidRequest (or
  // that failure) for a projection out of bounds.
  Result<PolicyProjection> ProjectAgentPolicy(const sync::Context& ctx, std::string_view host_id,
                                              std::string_view session_id,
                                              const std::optional<core::SessionReceipt>& receipt);
  Result<ChildTasksProjection> ProjectChildTasks(const sync::Context& ctx, std::string_view host_id,
                                                 std::string_view session_id);
  Result<RuntimeUsageProjection> ReadRuntimeUsage(const sync::Context& ctx,
                                                  std::string_view host_id,
                                                  std::string_view session_id);
  // What an existing Grok Build session whose active segment runs on host_id reports of
  // itself, read through the provider under 5 s and kept only when the session's generation,
  // active segment and handle are unchanged afterwards; nothing for other hosts or on any doubt.
  PassiveUsage PassiveSessionUsage(const sync::Context& ctx, std::string_view host_id,
                                   std::string_view session_id);

 private:
  Host& host_;
};

}  // namespace darovidiz::sessionhost::host
