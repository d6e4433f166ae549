// The coordinator's executor over the session host's trusted port: a child's first turn is
// dispatched asynchronously under a key derived from the child id alone, so that a repeated
// dispatch or a stop addresses the same turn.
#pragma once

#include "multiagent/service.h"

namespace darovidiz::multiagent {

// "multiagent_child_" and 48 hex digits of SHA-256("vantorel.multiagent.child-turn.v1" NUL
// child id).
std::string ChildTurnKey(std::string_view child_id);

// The host's class of a dispatch, with "not_started" as "rejected".
DispatchClass ClassifyDispatch(std::string_view child_id, const std::optional<Error>& cause,
                               const host::TurnStatus& status);

class SessionHostExecutor final : public Executor {
 public:
  // The host may be absent; it must outlive the executor.
  explicit SessionHostExecutor(host::TrustedSessionHost* host = nullptr) : host_(host) {}
  Dispatched Dispatch(const Context& ctx, const DispatchRequest& request) override;
  Result<DispatchOutcome> Observe(const Context& ctx, const Child& child) override;
  Result<bool> Stop(const Context& ctx, const Child& child) override;

 private:
  host::TrustedSessionHost* host_;
};

}  // namespace darovidiz::multiagent
