// The revision of a session's base agent policy under the runtime store's fence.
#include "sessionhost/continuity/continuity.h"
#include "sessionhost/continuity/continuity_internal.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/policy/policy.h"
#include "platform/text/text.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/fingerprint.h"
#include "sessionhost/host/public_reads.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionjournal/records.h"

namespace darovidiz::sessionhost::continuity {

// Revises the policy while holding a fence on the session's runtime generation: look for a replay,
// check the generation, reserve the fence, revise, then settle the fence. The caller gets the
// projection only once the fence is settled, except on the paths that hold none.
Result<host::PolicyProjection> Controls::ReviseAgentPolicy(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
    const host::Lease& lease, const host::AgentPolicyRevision& revision) {
  auto* fences = dynamic_cast<PolicyRevisionFenceStore*>(deps_->store);
  if (deps_->reviser == nullptr || deps_->host->options().runtime_public == nullptr ||
      fences == nullptr)
    return errors::Fail(MakeFault("rsi_policy_boundary_unavailable", 503,
                                  "The durable RSI policy revision boundary is unavailable."));
  // Taken before the revision because it serves twice: as the current state sent with the intent,
  // and as the base for telling whether the policy changed.
  const core::SessionReceipt before = DZ_TRY(deps_->host->CoreSession(ctx, session_id));
  // Covers the session, the intent and the expected generation. It goes with the idempotency key
  // to both the fence store and the reviser.
  auto fingerprint =
      host::PolicyRevisionFingerprint(session_id, revision.intent, revision.expected_generation);
  if (!fingerprint) return errors::Fail(kErrInvalidRequest);
  PolicyRevisionFenceRequest request;
  request.session_id = std::string(session_id);
  request.expected_generation = revision.expected_generation;
  request.idempotency_key = revision.idempotency_key;
  request.request_fingerprint = *fingerprint;
  runtimepolicy::controller::PolicyIntentRequest intent;
  intent.host_id = std::string(host_id);
  intent.session_id = std::string(session_id);
  intent.current = before;
  intent.intent = revision.intent;
  intent.idempotency_key = revision.idempotency_key;
  intent.request_fingerprint = *fingerprint;
  intent.lease = {lease.workspace_id, lease.agent_id,     lease.host_id,      lease.lease_id,
                  lease.generation,   lease.issued_at_ms, lease.expires_at_ms};
  // Captures the shared intent by reference and writes the generation into it, so the rest of the
  // request is the same on each path.
  auto revise = [&](int64_t generation) -> Result<core::SessionReceipt> {
    intent.runtime_generation = generation;
    return deps_->reviser->RevisePolicy(ctx, intent);
  };
  auto project = [&](const core::SessionReceipt& receipt) {
    return deps_->host->PublicRead().ProjectAgentPolicy(ctx, host_id, session_id, receipt);
  };

  // Asked before the generation check, so a repeat of a known request is not refused as stale when
  // the generation has moved on since.
  auto replayed = fences->ReplayPolicyRevision(ctx, request);
  if (!replayed) {
    if (errors::Is(replayed.error(), kErrConflict))
      return errors::Fail(MakeFault("rsi_policy_intent_conflict", 409,
                                    "The policy idempotency key belongs to a different request."));
    return errors::Fail(replayed.error());
  }
  // A replay still goes through the reviser, with the same key and fingerprint, to obtain the
  // receipt to project. It takes no new fence.
  if (*replayed) return project(DZ_TRY(revise(revision.expected_generation)));
  // A session the store does not know counts as generation 0. An expected generation of 0 then
  // passes, while 4 against a stored 5 is refused as stale.
  int64_t current = 0;
  if (auto session = deps_->store->Get(ctx, session_id); session) {
    current = session->generation;
  } else if (!errors::Is(session.error(), kErrNotFound)) {
    return errors::Fail(session.error());
  }
  if (current != revision.expected_generation)
    return errors::Fail(MakeFault("runtime_generation_stale", 409,
                                  "The runtime generation changed before policy revision."));
  auto fence = fences->ReservePolicyRevision(ctx, request);
  if (!fence) {
    if (errors::Is(fence.error(), kErrConflict))
      return errors::Fail(MakeFault(
          "rsi_policy_boundary_blocked", 409,
          "A turn, transition, or different policy revision occupies the runtime boundary."));
    return errors::Fail(fence.error());
  }
  // An empty id means there is no fence to settle, so the commit and completion below are skipped.
  if (fence->id.empty()) return project(DZ_TRY(revise(revision.expected_generation)));
  const core::SessionReceipt revised = DZ_TRY(revise(current));
  const host::Options& o = deps_->host->options();
  // The receipt must name the same session, workspace and actor before it is projected or the
  // fence is settled.
  if (revised.session.session.session_id != session_id ||
      revised.workspace.workspace_id != o.workspace.workspace_id ||
      revised.actor.actor_id != o.actor.actor_id)
    return errors::Fail(kErrConflict);
  host::PolicyProjection projection = DZ_TRY(project(revised));
  const bool changed = revised.rsi_policy.revision != before.rsi_policy.revision ||
                       revised.rsi_policy.content_hash != before.rsi_policy.content_hash;
  Status settled;
  // A commit needs both an existing generation and a policy whose revision or content hash
  // differs. At generation 0, or when nothing changed, the fence is just completed. The Status
  // starts as success, so the commit branch writes it only on failure.
  if (current > 0 && changed) {
    PolicyRevisionCommitRequest commit{std::string(session_id), current, fence->id};
    auto moved = fences->CommitPolicyRevision(ctx, commit);
    if (!moved) settled = errors::Fail(moved.error());
  } else {
    settled = fences->CompletePolicyRevision(ctx, session_id, fence->id);
  }
  // The policy has already been revised at this point, so the message says it is durable, and the
  // store's own error is replaced by this one.
  if (!settled)
    return errors::Fail(
        MakeFault("rsi_policy_boundary_unavailable", 503,
                  "The revised policy is durable but its runtime fence could not be "
                  "reconciled."));
  return projection;
}

}  // namespace darovidiz::sessionhost::continuity
