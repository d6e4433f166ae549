// The trusted in-process port of multi-agent work (records in trusted.h): a child's first turn,
// its stop, and the messages between a parent and its child, each run as a trusted runtime
// operation under the host's own lease.
#pragma once

#include "sessionhost/host/host.h"
#include "sessionhost/host/multiagent/trusted.h"

namespace darovidiz::sessionhost::host {

class TrustedWork {
 public:
  explicit TrustedWork(Host& host) : host_(host) {}
  TrustedWork(const TrustedWork&) = delete;
  TrustedWork& operator=(const TrustedWork&) = delete;

  // The trusted in-process port of multi-agent work (its records in trusted.h). The child's
  // first turn: both ids valid and different, the child's Core session naming the parent, a
  // trusted runtime operation on the host, then the turn prepared (a journalled key answers its
  // recorded status) and run, asynchronously answering "pending" at once. Every outcome is told
  // to the child-outcome sink; when the sink refuses "accepted" the turn never runs: it is
  // completed as failed ("child_outcome_sink_failed") and the sink's error is returned.
  SubmitResult DispatchAdmittedChild(const sync::Context& ctx, const ChildDispatchRequest& request);
  // Cancels the child's turn of the key when the child's Core session names the parent; whether
  // the agent was told.
  Result<bool> RequestChildStop(const sync::Context& ctx, std::string_view parent_session_id,
                                std::string_view child_session_id,
                                std::string_view idempotency_key);
  // A message may go from source to target: parent and child of each other, the target's
  // runtime (when it has one) on host_id, and host_id connected with a lease; a host that has no
  // lease is "runtime_not_connected" (409) and is never connected here.
  Status EnsureMessageRecipient(const sync::Context& ctx, std::string_view source_session_id,
                                std::string_view target_session_id, std::string_view host_id);
  // The message run as a turn of the target under the message id; a child's message reaches its
  // parent quoted and labelled, with the parent's recorded selection. Always the classified
  // outcome; its cause is the error.
  TrustedDispatchOutcome DeliverChildMessage(const sync::Context& ctx,
                                             const TrustedMessageRequest& request);
  // The session's runtime generation and host; the Core session must exist.
  Result<CanonicalRuntimeInfo> CanonicalRuntime(const sync::Context& ctx,
                                                std::string_view session_id);

 private:
  // The trusted work of one turn: the lease of its runtime operation and the turn request with
  // the expected generation resolved (a negative one: the session's current generation).
  struct TrustedTurnStart {
    Lease lease;
    TurnRequest request;
  };
  // beginTrustedRuntimeOperation for host_id, then the expected generation; on a failure after
  // the operation began, the operation is ended.
  Result<TrustedTurnStart> StartTrustedTurn(const sync::Context& ctx, std::string_view host_id,
                                            std::string_view session_id, TurnRequest request);
  // The host's lease for trusted work with one runtime operation counted on it: refused with
  // "runtime_busy" at a closed, quiescing, tearing-down or activating host,
  // "runtime_lease_mismatch" when the lease changed since it was read; an expired lease is renewed.
  Result<Lease> BeginTrustedRuntimeOperation(const sync::Context& ctx, std::string_view host_id);
  // Runs a prepared trusted turn, which owns one runtime operation on its segment's host: at
  // once, or in the background answering "pending" (held ambiguous when the host is closing).
  SubmitResult DispatchTrusted(
      const sync::Context& ctx, bool asynchronous,
      std::function<void(const std::optional<errors::Error>&, const TurnStatus&)> on_complete,
      const Lease& lease, PreparedTurn turn);
  // The "pending" status of a prepared turn with its progress so far.
  TurnStatus PendingStatusOf(const sync::Context& ctx, const Lease& lease,
                             const PreparedTurn& turn);
  // Whether a message from source to target goes from a child to its parent (true) or from a
  // parent to its child (false); kErrConflict for sessions not so related.
  Result<bool> MessageRelation(const sync::Context& ctx, std::string_view source,
                               std::string_view target);

  Host& host_;
};

}  // namespace darovidiz::sessionhost::host
