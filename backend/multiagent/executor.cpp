/*
 * Carries a child's first turn to the session host and reduces the host's answer to a dispatch
 * class. Dispatch, ClassifyDispatch and Stop each recompute the turn key from the child id, so no
 * key is stored and they agree on the turn.
 */
#include "multiagent/executor.h"

#include "platform/crypto/crypto.h"

namespace darovidiz::multiagent {

std::string ChildTurnKey(std::string_view child_id) {
  // The prefix and the NUL are part of the hashed input; changing either gives existing children a
  // different key, and a stop would no longer name their turn.
  std::string input = "vantorel.multiagent.child-turn.v1";
  input += '\0';
  input += child_id;
  return "multiagent_child_" + platform::crypto::SHA256Hex(input).substr(0, 48);
}

DispatchClass ClassifyDispatch(std::string_view child_id, const std::optional<Error>& cause,
                               const host::TurnStatus& status) {
  const host::TrustedDispatchOutcome o =
      host::ClassifyTrustedDispatch(child_id, ChildTurnKey(child_id), cause, status);
  // Accepted, terminal and ambiguous pass through unchanged; whatever else the host reports
  // becomes rejected.
  if (o.trusted_class == host::kTrustedAccepted || o.trusted_class == host::kTrustedTerminal ||
      o.trusted_class == host::kTrustedAmbiguous) {
    return o.trusted_class;
  }
  return std::string(kDispatchRejected);
}

Executor::Dispatched SessionHostExecutor::Dispatch(const Context& ctx,
                                                   const DispatchRequest& request) {
  const Child& c = request.child;
  // A missing host or a malformed id is rejected here, before the host is called.
  if (host_ == nullptr || !ValidID(c.child_id) || !ValidID(c.parent_session_id) ||
      !ValidID(c.host_id)) {
    return Dispatched{{std::string(kDispatchRejected)}, kErrInvalid};
  }
  host::ChildDispatchRequest r;
  r.parent_session_id = c.parent_session_id;
  r.child_session_id = c.child_id;
  r.host_id = c.host_id;
  r.input = request.prompt;
  r.model = c.model_id;
  r.effort = c.effort;
  r.idempotency_key = ChildTurnKey(c.child_id);
  r.expected_generation = 0;
  r.asynchronous = true;
  host::SubmitResult result = host_->DispatchAdmittedChild(ctx, r);
  // The host's error, if there is one, is returned beside the class, since the class is worked out
  // from both the error and the turn status.
  return Dispatched{{ClassifyDispatch(c.child_id, result.error, result.status)}, result.error};
}

Result<DispatchOutcome> SessionHostExecutor::Observe(const Context&, const Child&) {
  return errors::Fail(kErrUnavailable);
}

Result<bool> SessionHostExecutor::Stop(const Context& ctx, const Child& child) {
  if (host_ == nullptr) return errors::Fail(kErrUnavailable);
  return host_->RequestChildStop(ctx, child.parent_session_id, child.child_id,
                                 ChildTurnKey(child.child_id));
}

}  // namespace darovidiz::multiagent
