// The memory tool calls of a live turn: each call the daemon's MCP server reports (its begin
// before the Core call, its completion after) is bound to the turn whose runtime reported the
// same native origin, and journalled as the turn's public "memory-activity-N" activity.
//
// Locks, in this order: the session's reset lock (shared), memory_mu_, the host-state lock.
// The journal reads and the append of a begin or a completion run under the state lock held
// exclusively, so that a cancel request (which records itself under the same lock) and a memory
// begin are ordered.
#include <chrono>

#include "sessionhost/host/host.h"
#include "sessionhost/host/interactions/memory_activities.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::host {

namespace {

constexpr std::chrono::seconds kOriginWait{2};
// Five minutes, counted from the begin; a completion or a repeated begin doesn't extend it.
constexpr int64_t kObservationLifetimeMS = 300000;
// Counts the observations of all the host's turns together. Completed ones count too, since a
// completion leaves its observation in the map until it expires or its turn ends.
constexpr size_t kMaxObservations = 128;
// The limit for a single turn, applied both to its own sequence number and to all the activities
// in its journalled execution.
constexpr int64_t kMaxTurnMemoryActivities = 128;
constexpr size_t kTokenBytes = 48;
// Bounds the second write after a failed completion. That write runs on a background context,
// because the caller's may already have ended.
constexpr std::chrono::seconds kFallbackWrite{2};

// The operation of a memory tool, or empty for any other tool.
std::string_view MemoryOperationOf(std::string_view tool) {
  if (tool == "vantorel_remember" || tool == "vantorel_write_memory") return "write";
  if (tool == "vantorel_query_memory" || tool == "vantorel_get_session_binding") return "read";
  return {};
}

// Compares the scope in full, so a token can be completed only under the very scope that began it.
bool SameScope(const mcpserver::Scope& a, const mcpserver::Scope& b) {
  return a.workspace == b.workspace && a.actor == b.actor && a.session_id == b.session_id &&
         a.host_id == b.host_id;
}

// Leaves the call id out on purpose of its use: all calls of one native turn share thread and
// turn, and the call id tells them apart in memory_calls.
bool SameOrigin(const mcpserver::MemoryOrigin& a, std::string_view thread, std::string_view turn) {
  return a.thread_id == thread && a.turn_id == turn;
}

// The provider event that carries one memory activity into the turn's execution.
TurnJournalEvent MemoryEvent(std::string id, std::string status, publicactivity::Memory memory) {
  // Begin and completion pass the same id with a different status, so both events name one
  // activity: "memory-activity-3" is first "pending" and later, say, "completed".
  publicactivity::Activity a;
  a.id = std::move(id);
  a.kind = "other";
  a.title = "Vantorel memory";
  a.status = std::move(status);
  a.memory = std::move(memory);
  TurnJournalEvent e;
  e.kind = "provider";
  e.execution.emplace();
  e.execution->activities = {std::move(a)};
  return e;
}

// A progress that can't be read counts the same as a cancelled turn: neither lets a memory call go
// on.
bool Usable(const Result<sessionjournal::Progress>& progress) {
  return progress && !progress->cancel_requested;
}

}  // namespace

// Goes from the local identity to the Core's authority, the grant and the stored session. A wrong
// identity or authority gives kErrInvalidRequest, a session or segment that has moved on gives
// kErrConflict. It takes no reset lock, so both callers read the session again once they hold that
// lock.
Result<std::string> MemoryActivities::VerifyMemoryScope(const sync::Context& ctx,
                                                        int64_t generation,
                                                        std::string_view lease_id,
                                                        const mcpserver::Scope& scope) {
  // A context that is already done is refused here too, with the same error. An absent agent id is
  // treated as equal to an empty one.
  if (ctx.Done() || scope.workspace.workspace_id != host_.options_.workspace.workspace_id ||
      scope.actor.actor_id != host_.options_.actor.actor_id ||
      scope.actor.kind != host_.options_.actor.kind ||
      scope.actor.agent_id.value_or("") != host_.options_.actor.agent_id.value_or("")) {
    return errors::Fail(kErrInvalidRequest);
  }
  auto authority = host_.core_->GetSessionAuthority(ctx, scope.Meta());
  if (!authority || authority->capability != core::kSessionCapabilityContinuity ||
      authority->workspace_id != scope.workspace.workspace_id ||
      authority->actor_id != scope.actor.actor_id || authority->session_id != scope.session_id) {
    return errors::Fail(kErrInvalidRequest);
  }
  DZ_TRY(host_.VerifyPrivateMCPGrant(ctx, scope.host_id, scope.session_id, generation, lease_id));
  auto session = host_.store_->Get(ctx, scope.session_id);
  if (!session || session->generation != generation) return errors::Fail(kErrConflict);
  // The active segment is preferred and the pending one used only when there is none. It must name
  // the same host and generation, or the handle would lead to the journal of another runtime.
  const std::optional<Segment>& segment = session->active ? session->active : session->pending;
  if (!segment || segment->host_id != scope.host_id || segment->generation != generation)
    return errors::Fail(kErrConflict);
  // This key is what MemoryLiveLocked compares with a live turn's session_handle.
  return RuntimeSegmentJournalKey(scope.session_id, segment->ordinal);
}

// Takes no lock itself, so it can run under the shared lock (when pruning or waiting) as well as
// under the exclusive one (in a begin or completion). Null stands for every kind of mismatch.
std::shared_ptr<Host::LiveTurn> MemoryActivities::MemoryLiveLocked(std::string_view handle,
                                                                   const Host::LiveTurn* only,
                                                                   const mcpserver::Scope& scope) {
  auto ops = host_.state_.runtime_ops.find(scope.host_id);
  if (host_.state_.closed || host_.state_.tearing_down.contains(scope.host_id) ||
      ops == host_.state_.runtime_ops.end() || ops->second <= 0)
    return nullptr;
  auto capability = host_.state_.capabilities.find(scope.host_id);
  if (capability == host_.state_.capabilities.end() || !capability->second.authenticated ||
      capability->second.host_id != scope.host_id || capability->second.basic_acp_only)
    return nullptr;
  const std::string agent_id = host_.ActorAgentID();
  for (const auto& [turn_id, live] : host_.state_.live_turns) {
    // Compares the object, not its key, so a later turn on the same handle can't stand in for the
    // one the caller began with.
    if (only != nullptr && live.get() != only) continue;
    const sessionjournal::Identity& id = live->identity;
    if (live->memory_parent && live->mcp_active && live->memory_active && !live->memory_canceled &&
        !live->memory_origin_conflicted && !live->context.Done() &&
        id.scope.workspace_id == scope.workspace.workspace_id && id.scope.agent_id == agent_id &&
        id.scope.host_id == scope.host_id && id.session_handle == handle)
      return live;
  }
  return nullptr;
}

// Takes the state lock itself, so the caller must not hold it yet; both callers prune first and
// lock the state exclusively afterwards.
void MemoryActivities::PruneMemoryLocked() {
  std::shared_lock state(host_.state_.mu);
  const int64_t now = host_.NowMS();
  std::erase_if(memory_observations_, [&](const auto& entry) {
    const MemoryObservation& o = entry.second;
    // An observation that expires at 1000 is gone at 1000. Passing its own turn ties it to that
    // turn, even if another one now runs on the same handle.
    return o.expires_at_ms <= now ||
           MemoryLiveLocked(o.identity.session_handle, o.live.get(), o.scope) == nullptr;
  });
}

// Looks at the turn under the lock, waits without it, then looks again under it. The second look
// is needed because the turn may have ended or changed during the wait.
Result<std::shared_ptr<Host::LiveTurn>> MemoryActivities::WaitMemoryOrigin(
    const sync::Context& ctx, std::string_view handle, const mcpserver::Scope& scope,
    const mcpserver::MemoryOrigin& origin) {
  std::shared_ptr<Host::LiveTurn> live;
  sync::Context ready;
  std::string thread, turn;
  {
    std::shared_lock state(host_.state_.mu);
    live = MemoryLiveLocked(handle, nullptr, scope);
    if (live == nullptr) return errors::Fail(kErrConflict);
    // Copied while the lock is held, so they can be used after it is released.
    ready = live->memory_origin_ready.ctx;
    thread = live->memory_native_thread;
    turn = live->memory_native_turn;
  }
  // An origin that is already bound is decided at once, with no wait: it matches or the call
  // conflicts.
  if (!turn.empty()) {
    if (!SameOrigin(origin, thread, turn)) return errors::Fail(kErrConflict);
    return live;
  }
  {
    // The first of: the origin bound (or fenced), the caller gone, two seconds.
    sync::WithCancelResult wait = sync::WithTimeout(ctx, kOriginWait);
    // When the origin becomes ready, this cancels the timed wait, so a single Wait ends on
    // whichever of the three events comes first.
    sync::Context::Registration woken = ready.OnDone(wait.cancel);
    wait.ctx.Wait();
    wait.cancel();
    // Not ready means the caller ended or the time ran out. The first passes on the caller's own
    // error, the second is a conflict.
    if (!ready.Done()) {
      if (ctx.Done()) return errors::Fail(ctx.Err().error());
      return errors::Fail(kErrConflict);
    }
  }
  std::shared_lock state(host_.state_.mu);
  // Being ready only ends the wait; it doesn't say that the bound origin is the one this call
  // named.
  if (MemoryLiveLocked(handle, live.get(), scope) == nullptr ||
      !SameOrigin(origin, live->memory_native_thread, live->memory_native_turn))
    return errors::Fail(kErrConflict);
  return live;
}

// Checks, waits, then locks and checks again, because anything seen before the locks may have
// changed. The journal gets the activity before the token exists for the caller, so every token
// answered stands for a recorded begin.
Result<std::string> MemoryActivities::BeginMemoryActivity(
    const sync::Context& ctx, const mcpserver::Scope& scope, int64_t generation,
    std::string_view lease_id, std::string_view tool, const mcpserver::MemoryOrigin& origin) {
  const std::string_view operation = MemoryOperationOf(tool);
  if (operation.empty() || !origin.Valid()) return errors::Fail(kErrInvalidRequest);
  const std::string handle = DZ_TRY(VerifyMemoryScope(ctx, generation, lease_id, scope));
  // Done before any of the locks below is taken, so a wait of up to two seconds holds up neither a
  // reset nor other memory calls.
  const std::shared_ptr<Host::LiveTurn> turn = DZ_TRY(WaitMemoryOrigin(ctx, handle, scope, origin));

  // The shared pointer is kept in a local declared before the lock, so the mutex outlives the lock
  // on it.
  std::shared_ptr<std::shared_mutex> reset = host_.ResetLock(scope.session_id);
  std::shared_lock reading(*reset);
  auto session = host_.store_->Get(ctx, scope.session_id);
  if (!session || session->generation != generation) return errors::Fail(kErrConflict);
  std::lock_guard memory(memory_mu_);
  // Has to come before the exclusive state lock on the next line, which it would otherwise try to
  // take a second time.
  PruneMemoryLocked();
  std::unique_lock state(host_.state_.mu);
  auto lease = host_.state_.leases.find(scope.host_id);
  if (MemoryLiveLocked(handle, turn.get(), scope) == nullptr ||
      !SameOrigin(origin, turn->memory_native_thread, turn->memory_native_turn) ||
      lease == host_.state_.leases.end() || lease->second.lease_id != lease_id ||
      host_.NowMS() >= lease->second.expires_at_ms)
    return errors::Fail(kErrConflict);

  // The call id stays in memory_calls even when its observation has been pruned. Such a repeat
  // then conflicts instead of starting a second activity for the same call.
  if (auto call = turn->memory_calls.find(origin.call_id); call != turn->memory_calls.end()) {
    // A repeated begin of the same call answers its token and writes nothing.
    auto it = memory_observations_.find(call->second);
    if (it == memory_observations_.end() || it->second.live != turn || it->second.tool != tool ||
        it->second.origin != origin || it->second.expires_at_ms <= host_.NowMS())
      return errors::Fail(kErrConflict);
    return call->second;
  }

  if (memory_observations_.size() >= kMaxObservations) return errors::Fail(kErrConflict);
  const sessionjournal::Identity identity = turn->identity;
  Result<sessionjournal::Progress> progress = host_.journal_->Progress(ctx, identity, 0);
  if (!Usable(progress)) return errors::Fail(kErrConflict);
  // With 127 begun, one more is accepted and becomes number 128; the next is refused.
  if ((progress->execution &&
       progress->execution->activities.size() >= static_cast<size_t>(kMaxTurnMemoryActivities)) ||
      turn->memory_sequence >= kMaxTurnMemoryActivities)
    return errors::Fail(kErrConflict);
  auto entry = host_.journal_->Resolve(ctx, identity.scope, identity.session_handle,
                                       identity.idempotency_key);
  if (!entry || (entry->status != "pending" && entry->status != "accepted"))
    return errors::Fail(kErrConflict);
  // Made before the counter moves, so a failure here uses up no number.
  const std::string token = DZ_TRY(RandomID());
  // Raised before the append, so a failed write uses up its number and a later begin can't reuse
  // that id. From 4 it goes to 5, giving "memory-activity-5".
  ++turn->memory_sequence;
  const std::string id = "memory-activity-" + std::to_string(turn->memory_sequence);
  DZ_TRY(host_.journal_->AppendTurnEvent(
      ctx, identity,
      MemoryEvent(id, "pending", publicactivity::Memory{std::string(operation), "unknown", {}})));
  // Reads the journal back: a successful append isn't enough, the activity must also show up in
  // the progress with its memory data before a token is given out.
  progress = host_.journal_->Progress(ctx, identity, 0);
  bool recorded = false;
  if (progress && progress->execution) {
    for (const publicactivity::Activity& a : progress->execution->activities)
      recorded |= a.id == id && a.memory.has_value();
  }
  if (!recorded) return errors::Fail(kErrConflict);
  MemoryObservation o;
  o.live = turn;
  o.identity = identity;
  o.scope = scope;
  o.generation = generation;
  o.lease_id = std::string(lease_id);
  o.id = id;
  o.operation = std::string(operation);
  o.tool = std::string(tool);
  o.origin = origin;
  o.expires_at_ms = host_.NowMS() + kObservationLifetimeMS;
  // The two maps are filled last and together: token to observation for the completion, call id to
  // token for a repeated begin. No earlier return leaves just one of them set.
  memory_observations_.emplace(token, std::move(o));
  turn->memory_calls.emplace(origin.call_id, token);
  return token;
}

// Accepts one outcome per token. The token must come back with the scope, generation, lease and
// operation it was begun with, while its turn is still live and not cancelled.
Status MemoryActivities::CompleteMemoryActivity(const sync::Context& ctx,
                                                const mcpserver::Scope& scope, int64_t generation,
                                                std::string_view lease_id, std::string_view token,
                                                const publicactivity::Memory& memory) {
  if (!publicactivity::ValidMemory(memory.operation, memory.outcome, memory.accepted_count) ||
      token.size() != kTokenBytes)
    return errors::Fail(kErrInvalidRequest);
  // Called for its checks alone; the handle used below is the one stored in the observation.
  const std::string handle = DZ_TRY(VerifyMemoryScope(ctx, generation, lease_id, scope));
  (void)handle;
  std::shared_ptr<std::shared_mutex> reset = host_.ResetLock(scope.session_id);
  std::shared_lock reading(*reset);
  auto session = host_.store_->Get(ctx, scope.session_id);
  if (!session || session->generation != generation) return errors::Fail(kErrConflict);
  std::lock_guard memory_lock(memory_mu_);
  PruneMemoryLocked();
  auto it = memory_observations_.find(token);
  if (it == memory_observations_.end()) return errors::Fail(kErrConflict);
  // The reference stays valid to the end, since memory_mu_ is held throughout and nothing is
  // erased after the prune.
  MemoryObservation& o = it->second;
  // A token begun for a "read" can't be completed as a "write", even if everything else agrees.
  if (o.generation != generation || o.lease_id != lease_id || !SameScope(o.scope, scope) ||
      o.operation != memory.operation || o.expires_at_ms <= host_.NowMS())
    return errors::Fail(kErrConflict);
  if (host_.TurnForced(ctx, scope.session_id, o.identity.idempotency_key))
    return errors::Fail(kErrConflict);

  std::unique_lock state(host_.state_.mu);
  auto lease = host_.state_.leases.find(scope.host_id);
  // The prune tested the turn under a lock it has since released, so the turn is tested again now
  // that the state can no longer change.
  if (MemoryLiveLocked(o.identity.session_handle, o.live.get(), scope) == nullptr ||
      !SameOrigin(o.origin, o.live->memory_native_thread, o.live->memory_native_turn) ||
      o.live->identity != o.identity || lease == host_.state_.leases.end() ||
      lease->second.lease_id != lease_id || host_.NowMS() >= lease->second.expires_at_ms)
    return errors::Fail(kErrConflict);
  if (!Usable(host_.journal_->Progress(ctx, o.identity, 0))) return errors::Fail(kErrConflict);
  auto entry = host_.journal_->Resolve(ctx, o.identity.scope, o.identity.session_handle,
                                       o.identity.idempotency_key);
  if (!entry || (entry->status != "pending" && entry->status != "accepted"))
    return errors::Fail(kErrConflict);
  // Must stay ahead of the attempted test, because attempted is also set after a success. A repeat
  // with the same outcome succeeds and writes nothing; a different outcome conflicts.
  if (o.completed) {
    if (*o.completed == memory) return {};
    return errors::Fail(kErrConflict);
  }
  if (o.attempted) return errors::Fail(kErrAmbiguous);
  // Set before the write, so a failed write leaves the token marked and later completions get
  // kErrAmbiguous.
  o.attempted = true;
  // Only "failed" and "unknown" keep their names as status; every other valid outcome becomes
  // "completed", and the exact outcome travels in the memory data.
  const std::string status = memory.outcome == "failed"    ? "failed"
                             : memory.outcome == "unknown" ? "unknown"
                                                           : "completed";
  Status written =
      host_.journal_->AppendTurnEvent(ctx, o.identity, MemoryEvent(o.id, status, memory));
  if (written) {
    o.completed = memory;
    return {};
  }
  // The outcome of the call is no longer known: the activity is left "unknown" when the journal
  // takes it, and no later completion of the token is believed.
  sync::WithCancelResult fallback = sync::WithTimeout(sync::Background(), kFallbackWrite);
  (void)host_.journal_->AppendTurnEvent(
      fallback.ctx, o.identity,
      MemoryEvent(o.id, "unknown", publicactivity::Memory{o.operation, "unknown", {}}));
  fallback.cancel();
  // Reports the first write's error whether or not the fallback got through. completed stays
  // empty, so the token remains ambiguous.
  return written;
}

// Takes only memory_mu_, which comes before the state lock in the order, so it must not be called
// with the state lock held. The turn's own memory_calls are left as they are.
void MemoryActivities::RetireMemoryObservations(const std::shared_ptr<Host::LiveTurn>& live) {
  std::lock_guard memory(memory_mu_);
  std::erase_if(memory_observations_, [&](const auto& entry) { return entry.second.live == live; });
}

// Doesn't prune first, so completed observations and expired ones not yet dropped are included.
size_t MemoryActivities::MemoryObservationCount() {
  std::lock_guard memory(memory_mu_);
  return memory_observations_.size();
}

}  // namespace darovidiz::sessionhost::host
