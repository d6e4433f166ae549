// The pending interactions of a parent's open turn and of its direct children's, and the attach
// of one child's interaction: what the parent's multi-agent interaction routes read.
#include <algorithm>

#include "sessionhost/host/host.h"
#include "sessionhost/host/multiagent/multi_agent.h"
#include "sessionhost/host/multiagent/multi_agent_work.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::host {

// An empty result means there is nothing to answer: no support, no matching segment, no open turn,
// a turn being cancelled or no requests. kErrConflict means the state can't be told apart or
// exceeds its bound.
Result<std::optional<ChildInteractionScope>> MultiAgentWork::CurrentInteractionScope(
    const sync::Context& ctx, std::string_view session_id, std::string_view host_id,
    std::string_view task_id) {
  auto* interactions = Offers<InteractionProvider>(host_.provider_);
  auto* entries = dynamic_cast<JournalEntries*>(host_.journal_);
  if (interactions == nullptr || entries == nullptr) return std::nullopt;
  auto session = host_.store_->Get(ctx, session_id);
  if (!session) {
    if (errors::Is(session.error(), kErrNotFound)) return std::nullopt;
    return errors::Fail(session.error());
  }
  // The active segment goes first; a pending one is used only when none is active.
  const std::optional<Segment>& segment = session->active ? session->active : session->pending;
  if (!segment || segment->host_id != host_id) return std::nullopt;
  const std::vector<std::string> handles =
      RuntimeSegmentJournalKeys(session_id, segment->ordinal, segment->generation);
  sessionjournal::Identity scope;
  scope.scope.workspace_id = host_.options_.workspace.workspace_id;
  scope.scope.agent_id = host_.ActorAgentID();
  scope.scope.host_id = std::string(host_id);
  // Only the workspace, agent and host are set, with no session named, so the entries are narrowed
  // below to this segment's handles.
  const std::vector<sessionjournal::Entry> all = DZ_TRY(entries->Entries(ctx, scope));
  std::optional<sessionjournal::Entry> open;
  for (const sessionjournal::Entry& e : all) {
    if (std::find(handles.begin(), handles.end(), e.identity.session_handle) == handles.end() ||
        (e.status != "pending" && e.status != "accepted"))
      continue;
    // At most one entry of the segment may be open. With two there is no telling which turn the
    // requests belong to, so the call fails instead of picking one.
    if (open) return errors::Fail(kErrConflict);
    open = e;
  }
  if (!open) return std::nullopt;
  const sessionjournal::Progress progress =
      DZ_TRY(host_.journal_->Progress(ctx, open->identity, 0));
  if (progress.cancel_requested) return std::nullopt;
  ChildInteractionScope out;
  // The same key finds the requests here and the live turn later in AttachChildInteraction.
  out.turn_key = CanonicalTurnID(session_id, open->identity.idempotency_key);
  out.requests = interactions->Interactions(out.turn_key);
  if (out.requests.empty()) return std::nullopt;
  // Too many requests fail the call, so a caller never takes a shortened list for the whole one.
  if (out.requests.size() > kMaxScopeInteractions) return errors::Fail(kErrConflict);
  out.session_id = std::string(session_id);
  out.task_id = std::string(task_id);
  out.host_id = std::string(host_id);
  out.session_handle = open->identity.session_handle;
  out.idempotency_key = open->identity.idempotency_key;
  return std::optional<ChildInteractionScope>(std::move(out));
}

Result<std::vector<ChildInteractionScope>> MultiAgentWork::DirectChildInteractionScopes(
    const sync::Context& ctx, std::string_view parent_session_id, std::string_view host_id) {
  std::vector<ChildInteractionScope> out;
  // Checked first so that a provider without interactions costs no lookup of the children.
  if (Offers<InteractionProvider>(host_.provider_) == nullptr) return out;
  const auto children = DZ_TRY(ChildSessionsOf(ctx, parent_session_id));
  if (children.size() > Host::kMaxChildSessions) return errors::Fail(kErrInvalidRequest);
  for (const core::SessionChildRelationReceipt& child : children) {
    // A relation that names another parent, or no child, fails the whole listing; it isn't
    // skipped.
    if (child.parent_session_id != parent_session_id || child.child_session_id.empty())
      return errors::Fail(kErrConflict);
    const std::string task_id = ChildInteractionTaskID(parent_session_id, child.child_session_id);
    auto scope = DZ_TRY(CurrentInteractionScope(ctx, child.child_session_id, host_id, task_id));
    if (!scope) continue;
    // The bound counts only children with something pending; idle ones were passed over above.
    if (out.size() >= kMaxInteractionScopes) return errors::Fail(kErrConflict);
    out.push_back(std::move(*scope));
  }
  return out;
}

Result<std::vector<ChildInteractionScope>> MultiAgentWork::InteractionScopesOf(
    const sync::Context& ctx, std::string_view session_id, std::string_view host_id) {
  auto children = DZ_TRY(DirectChildInteractionScopes(ctx, session_id, host_id));
  // The session's own scope has an empty task id, which sets it apart from those of its children.
  auto own = DZ_TRY(CurrentInteractionScope(ctx, session_id, host_id, ""));
  std::vector<ChildInteractionScope> out;
  if (own) {
    // The children alone may fill the bound, so one place must be left for the session's own
    // scope, which goes first in the result.
    if (children.size() >= kMaxInteractionScopes) return errors::Fail(kErrConflict);
    out.push_back(std::move(*own));
  }
  for (ChildInteractionScope& s : children) out.push_back(std::move(s));
  return out;
}

// Proves the parent's lease and the child's running turn, then renews the lease of the scope's
// host and returns it. The exclusive lock is held from the first check to the returned copy, so no
// other holder of the lock can change the state in between.
Result<Lease> MultiAgentWork::AttachChildInteraction(const Lease& parent_lease,
                                                     std::string_view parent_host_id,
                                                     const ChildInteractionScope& scope) {
  const int64_t now = host_.NowMS();
  const std::string agent_id = host_.ActorAgentID();
  std::unique_lock state(host_.state_.mu);
  if (host_.state_.closed || host_.state_.tearing_down.contains(scope.host_id))
    return errors::Fail(kErrConflict);
  auto parent = host_.state_.leases.find(parent_host_id);
  // The parent's lease must match in id and generation and be unexpired; at the very millisecond
  // of expires_at_ms it already counts as expired.
  if (parent == host_.state_.leases.end() || parent->second.lease_id != parent_lease.lease_id ||
      parent->second.generation != parent_lease.generation || now >= parent->second.expires_at_ms)
    return errors::Fail(kErrConflict);
  auto lease = host_.state_.leases.find(scope.host_id);
  auto capability = host_.state_.capabilities.find(scope.host_id);
  auto ops = host_.state_.runtime_ops.find(scope.host_id);
  auto live = host_.state_.live_turns.find(scope.turn_key);
  // A lease alone isn't enough: the host must be authenticated, have at least one runtime
  // operation under way, and hold a live turn under the scope's key with mcp_active set.
  if (lease == host_.state_.leases.end() || capability == host_.state_.capabilities.end() ||
      !capability->second.authenticated || lease->second.host_id != scope.host_id ||
      lease->second.workspace_id != host_.options_.workspace.workspace_id ||
      lease->second.agent_id != agent_id || ops == host_.state_.runtime_ops.end() ||
      ops->second < 1 || live == host_.state_.live_turns.end() || !live->second->mcp_active)
    return errors::Fail(kErrConflict);
  // The scope is a snapshot taken earlier, so the live turn must still have the same workspace,
  // agent, host, handle and idempotency key.
  const sessionjournal::Identity& id = live->second->identity;
  if (id.scope.workspace_id != host_.options_.workspace.workspace_id ||
      id.scope.agent_id != agent_id || id.scope.host_id != scope.host_id ||
      id.session_handle != scope.session_handle || id.idempotency_key != scope.idempotency_key)
    return errors::Fail(kErrConflict);
  // Only the times move; the lease id and generation stay, so those who hold the lease can go on
  // using them. With a lease_ttl of 30 seconds it expires at now + 30000.
  lease->second.issued_at_ms = now;
  lease->second.expires_at_ms =
      now + std::chrono::duration_cast<std::chrono::milliseconds>(host_.options_.lease_ttl).count();
  return lease->second;
}

}  // namespace darovidiz::sessionhost::host
