// The target sessions prepared ahead of a harness switch's first turn: the start after the
// commit, the background task that creates the session under the reserved lease, the first
// turn's wait and claim, and the cancel's wait and retirement.
#include <chrono>
#include <limits>

#include "internal/canonical/canonical.h"
#include "sessionhost/harnessswitch/harnessswitch.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::harnessswitch {

namespace {

// The provider's answer when it cannot prepare exactly the requested target.
constexpr std::string_view kPreparedSessionUnavailable =
    "acp: exact prepared session is unavailable";
// Bounds the context of the background task. The task's closing writes to the store run on a
// background context instead, so a timeout does not stop the outcome from being recorded.
constexpr std::chrono::seconds kPreparationTimeout{90};

canonical::Value Text(std::string_view s) { return canonical::Value(s); }
canonical::Value Number(int64_t n) { return canonical::Value(canonical::Int::NewInt(n)); }

// The members of object, exactly the keys named; else kErrInvalidRequest.
Status ExactKeys(const canonical::Value& v, std::initializer_list<std::string_view> keys) {
  // The equal count together with a hit for each key proves an exact match, given distinct keys:
  // {a, c} against a, b passes the count and fails on b, while {a, b, c} already fails the count.
  if (!v.IsObject() || v.AsObject().size() != keys.size()) return errors::Fail(kErrInvalidRequest);
  for (std::string_view k : keys)
    if (v.AsObject().Find(k) == nullptr) return errors::Fail(kErrInvalidRequest);
  return {};
}
// The value must already be known to be an object, which the callers ensure by running ExactKeys
// first.
Result<std::string> StringOf(const canonical::Value& object, std::string_view key) {
  const canonical::Value* v = object.AsObject().Find(key);
  if (v == nullptr || !v->IsString()) return errors::Fail(kErrInvalidRequest);
  return std::string(v->AsString());
}
Result<int64_t> IntegerOf(const canonical::Value& object, std::string_view key) {
  const canonical::Value* v = object.AsObject().Find(key);
  if (v == nullptr || !v->IsInt()) return errors::Fail(kErrInvalidRequest);
  // An integer outside the int64 range is refused rather than cut down to fit.
  auto [n, ok] = v->AsInt().Int64();
  if (!ok) return errors::Fail(kErrInvalidRequest);
  return n;
}

}  // namespace

// The one answer for a preparation whose state cannot be relied on. Callers return it in place of
// the underlying cause, such as an unreadable receipt or a plan that cannot be made again.
errors::Error TargetPreparationUncertain() {
  return MakeFault("target_preparation_uncertain", 409,
                   "The selected harness preparation needs explicit cancellation or recovery "
                   "before another turn.");
}

// Stored with the reservation and computed again from the turn's own values in
// ClaimPreparedTarget. Changing the order or the tag makes rows already stored look like another
// selection.
std::string TargetSelectionDigest(std::string_view model, std::string_view effort,
                                  std::string_view mode) {
  return Opaque("", {"target-selection-v1", model, effort, mode});
}

// Binds the plan's identity and digests to the configuration revision, so a new revision alone is
// enough to make an old row stop matching.
std::string TargetPlanDigest(const host::TargetSessionPlan& p) {
  return Opaque("", {kTargetPreparationConfigRevision, p.lifecycle_id, p.host_id, p.session_id,
                     p.route_digest, p.framework_digest, p.mcp_digest, p.wire_digest});
}

// Must be kept in step with DecodeTargetReceipt, which refuses a missing or an additional key; a
// field added here alone would make each new receipt unreadable at the claim.
Result<std::string> TargetReceiptJSON(const host::TargetSessionReceipt& r) {
  const acp::PreparedSessionReceipt& p = r.prepared;
  // The epoch is unsigned in memory but written as an int64. 2^63 - 1 still passes; 2^63 is
  // refused here, since the cast below could not represent it.
  if (p.runtime_epoch > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return errors::Fail(kErrInvalidRequest);
  canonical::Object framework;
  framework.Set("schema_version", Number(p.framework.schema_version));
  framework.Set("version", Text(p.framework.version));
  framework.Set("sha256", Text(p.framework.sha256));
  framework.Set("transport", Text(p.framework.transport));
  framework.Set("applied", canonical::Value(p.framework.applied));
  canonical::Object prepared;
  prepared.Set("lifecycle_id", Text(p.lifecycle_id));
  prepared.Set("runtime_scope", Text(p.runtime_scope));
  prepared.Set("session_id", Text(p.session_id));
  prepared.Set("route_digest", Text(p.route_digest));
  prepared.Set("framework_digest", Text(p.framework_digest));
  prepared.Set("mcp_digest", Text(p.mcp_digest));
  prepared.Set("wire_digest", Text(p.wire_digest));
  prepared.Set("runtime_epoch", Number(static_cast<int64_t>(p.runtime_epoch)));
  prepared.Set("framework", canonical::Value(std::move(framework)));
  canonical::Object out;
  out.Set("provider_handle", Text(r.provider_handle));
  out.Set("prepared", canonical::Value(std::move(prepared)));
  return canonical::Encode(canonical::Value(std::move(out)));
}

// The strict inverse of TargetReceiptJSON. The ExactKeys calls come before the unchecked
// dereferences of Find for "prepared", "framework" and "applied", which rely on those keys being
// present.
Result<host::TargetSessionReceipt> DecodeTargetReceipt(std::string_view json) {
  const canonical::Value v = DZ_TRY(canonical::Decode(json));
  DZ_TRY(ExactKeys(v, {"provider_handle", "prepared"}));
  host::TargetSessionReceipt r;
  r.provider_handle = DZ_TRY(StringOf(v, "provider_handle"));
  const canonical::Value prepared = *v.AsObject().Find("prepared");
  DZ_TRY(ExactKeys(
      prepared, {"lifecycle_id", "runtime_scope", "session_id", "route_digest", "framework_digest",
                 "mcp_digest", "wire_digest", "runtime_epoch", "framework"}));
  acp::PreparedSessionReceipt& p = r.prepared;
  p.lifecycle_id = DZ_TRY(StringOf(prepared, "lifecycle_id"));
  p.runtime_scope = DZ_TRY(StringOf(prepared, "runtime_scope"));
  p.session_id = DZ_TRY(StringOf(prepared, "session_id"));
  p.route_digest = DZ_TRY(StringOf(prepared, "route_digest"));
  p.framework_digest = DZ_TRY(StringOf(prepared, "framework_digest"));
  p.mcp_digest = DZ_TRY(StringOf(prepared, "mcp_digest"));
  p.wire_digest = DZ_TRY(StringOf(prepared, "wire_digest"));
  const int64_t epoch = DZ_TRY(IntegerOf(prepared, "runtime_epoch"));
  // Without this check the cast would wrap, and -1 would become the largest uint64 value.
  if (epoch < 0) return errors::Fail(kErrInvalidRequest);
  p.runtime_epoch = static_cast<uint64_t>(epoch);
  const canonical::Value framework = *prepared.AsObject().Find("framework");
  DZ_TRY(ExactKeys(framework, {"schema_version", "version", "sha256", "transport", "applied"}));
  p.framework.schema_version = DZ_TRY(IntegerOf(framework, "schema_version"));
  p.framework.version = DZ_TRY(StringOf(framework, "version"));
  p.framework.sha256 = DZ_TRY(StringOf(framework, "sha256"));
  p.framework.transport = DZ_TRY(StringOf(framework, "transport"));
  const canonical::Value* applied = framework.AsObject().Find("applied");
  if (!applied->IsBool()) return errors::Fail(kErrInvalidRequest);
  p.framework.applied = applied->AsBool();
  return r;
}

// Cancels the running flights under the lock but waits after releasing it: RunPreparation takes
// mu_ to remove its flight, so waiting with the lock held would deadlock. The threads are detached
// and use this object, which makes tasks_ the only thing that holds destruction back for them.
Switches::~Switches() {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, flight] : flights_) flight->cancel();
  }
  tasks_.Wait();
}

size_t Switches::Flights() {
  std::lock_guard lock(mu_);
  return flights_.size();
}

RuntimeStore* Switches::Store() const { return deps_->host->options().runtime_store; }

// Null when there is no store or it does not offer preparations. StartTargetPreparation reports
// that as unsupported, while the status, turn and cancel paths take it as nothing prepared.
TargetPreparationStore* Switches::Preparations() const {
  return dynamic_cast<TargetPreparationStore*>(Store());
}

// Hands out a shared pointer, so a caller can go on waiting on the flight after the task has
// removed it from the map.
std::shared_ptr<Switches::Flight> Switches::FlightOf(const std::string& preparation_id) {
  std::lock_guard lock(mu_);
  auto it = flights_.find(preparation_id);
  return it == flights_.end() ? nullptr : it->second;
}

// Waits for whichever ends first, the caller's context or the flight. A context derived from ctx
// is also cancelled by the flight's done context, so one wait covers both. True means the flight
// has finished, even if ctx ended as well; false means only ctx ended, and callers then return its
// error.
bool Switches::Wait(const sync::Context& ctx, const Flight& flight) {
  sync::WithCancelResult either = sync::WithCancel(ctx);
  sync::Context::Registration ended = flight.done.ctx.OnDone(either.cancel);
  either.ctx.Wait();
  either.cancel();
  return flight.done.ctx.Done();
}

// A failed lookup is reported as no status, so this extra information cannot fail a switch that is
// otherwise answered.
std::optional<host::TargetPreparationStatus> Switches::PreparationStatus(const sync::Context& ctx,
                                                                         const Session& session) {
  TargetPreparationStore* store = Preparations();
  if (store == nullptr || !session.transition) return std::nullopt;
  auto row = store->LookupTargetPreparation(ctx, session.id, session.transition->id);
  if (!row) return std::nullopt;
  return host::TargetPreparationStatus{1, row->status};
}

// Goes from cheap checks to the runtime operation, the plan, the reservation and finally the
// thread. An empty Status covers both a launched task and a target that does not qualify; errors
// are left for steps that should have worked.
Status Switches::StartTargetPreparation(const sync::Context& ctx, const Session& session,
                                        const SwitchRequest& request) {
  host::Host* h = deps_->host;
  // 1-2. Only a fresh grok_build target with a model and an effort, on a packaging switch.
  if (session.pending &&
      session.pending->reason_code == std::optional<std::string>("native_session_return"))
    return {};
  // Also secures the later dereferences of session.pending and session.transition.
  if (!h->options().prepare_switch_target || request.target_host_id != "grok_build" ||
      request.target_model.empty() || request.target_effort.empty() || !session.pending ||
      !session.transition || session.transition->stage != "packaging")
    return {};
  // 3-4.
  TargetPreparationStore* store = Preparations();
  if (store == nullptr) return errors::Fail(kErrUnsupported);
  auto* planner = h->Offered<host::TargetSessionPlanner>();
  if (planner == nullptr) return {};
  const Transition& transition = *session.transition;
  // A row in whatever status ends the start here, so a replayed switch does not prepare a second
  // session for the same transition.
  if (auto found = store->LookupTargetPreparation(ctx, session.id, transition.id); found) {
    return {};
  } else if (!errors::Is(found.error(), kErrNotFound)) {
    return errors::Fail(found.error());
  }
  // 5. The runtime operation of the target host, handed to the task once it starts.
  const std::string target = request.target_host_id;
  const host::Lease lease = DZ_TRY(h->BeginRuntimeOperation(target));
  bool handed = false;
  // Ends the runtime operation on each return before the task takes it over. It holds references,
  // so target and handed must be declared before it and outlive it.
  struct End {
    host::Host* h;
    const std::string& target;
    bool& handed;
    ~End() {
      if (!handed) h->EndRuntimeOperation(target);
    }
  } end{h, target, handed};
  // 6-8. The Core session, the capability and selection, the session's MCP servers.
  const core::SessionReceipt core = DZ_TRY(h->CoreSession(ctx, session.id));
  // Child sessions, and hosts without a factory for MCP descriptors, go without a preparation;
  // their first turn starts the session itself.
  if (core.session.session.parent_session_id.has_value() ||
      h->options().mcp_descriptor_factory == nullptr)
    return {};
  const host::Capability capability = DZ_TRY(h->CapabilityOf(target));
  host::TurnRequest wanted;
  wanted.model = request.target_model;
  wanted.effort = request.target_effort;
  if (!request.target_mode.empty()) wanted.mode = request.target_mode;
  // The resolved selection, not the raw request, goes into both the plan and the selection digest.
  const host::Selection selection = DZ_TRY(host::ResolveSelection(target, capability, wanted));
  if (capability.basic_acp_only) return {};
  host::MCPDescriptorRequest mcp;
  mcp.host_id = target;
  mcp.session_id = session.id;
  mcp.expected_generation = session.generation;
  mcp.lease = {lease.workspace_id, lease.agent_id,     lease.host_id,      lease.lease_id,
               lease.generation,   lease.issued_at_ms, lease.expires_at_ms};
  mcp.core_session = core;
  mcp.forced_interruption = session.forced_interruption;
  std::vector<acp::MCPServerStdio> servers = DZ_TRY(h->SessionMCPServers(ctx, mcp, capability));
  // 9. The provider's exact plan.
  const std::string id = TargetPreparationID(session.id, transition.id);
  // ClaimPreparedTarget builds the same request with the row's id in first place; a different id
  // here would keep the two plan digests from matching.
  host::TargetSessionRequest plan_request{id,
                                          target,
                                          session.id,
                                          selection.model,
                                          selection.effort,
                                          selection.mode,
                                          host::VantorelFrameworkOffer(),
                                          std::move(servers)};
  auto plan = planner->PlanTargetSession(ctx, plan_request);
  if (!plan) {
    // The provider's refusal is recognised by its exact message, so the constant must stay equal
    // to the provider's text; otherwise an ordinary "cannot prepare" would surface as an error.
    if (plan.error().Message() == kPreparedSessionUnavailable) return {};
    return errors::Fail(plan.error());
  }
  // 10-13. The reservation and the flight as one step.
  std::unique_lock lock(mu_);
  // mu_ is held from the reservation until the flight is in the map. A turn or cancel that already
  // sees the reserved row then blocks in FlightOf until the flight is there, instead of finding a
  // row of this process with no task and calling it uncertain.
  TargetPreparationRequest reserve{
      session.id,
      transition.id,
      target,
      session.generation,
      session.pending->ordinal,
      lease.lease_id,
      lease.generation,
      std::string(kTargetPreparationConfigRevision),
      h->TargetPreparationOwner(),
      TargetSelectionDigest(selection.model, selection.effort, selection.mode),
      TargetPlanDigest(*plan)};
  const TargetPreparationReservation reserved =
      DZ_TRY(store->ReserveTargetPreparation(ctx, reserve));
  // Another call made the reservation after the lookup above; its task owns the row, and this call
  // only gives back its runtime operation.
  if (!reserved.created) return {};
  // The plan and the map entry use id while the task works by the row's id, so the two must agree
  // before a task may start.
  if (reserved.row.id != id) {
    lock.unlock();
    (void)store->FailTargetPreparation(sync::Background(), reserved.row.id, reserved.row.owner_id,
                                       "lifecycle_identity_invalid");
    return errors::Fail(kErrConflict);
  }
  // Built on the background context, not on ctx, because the task outlives the request that
  // started it.
  sync::WithCancelResult task = sync::WithTimeout(sync::Background(), kPreparationTimeout);
  auto flight = std::make_shared<Flight>();
  flight->cancel = task.cancel;
  flights_[id] = flight;
  lock.unlock();
  // From here the guard above does nothing, and the last line of RunPreparation ends the operation
  // instead.
  handed = true;
  // Counted before the thread exists, so the destructor's wait cannot miss a task that has not
  // begun to run.
  tasks_.Add();
  // The thread owns its copies of the row and the flight pointer and takes the plan by move, since
  // the locals here are gone while it runs.
  std::thread([this, flight, task_ctx = task.ctx, row = reserved.row, p = std::move(*plan)] {
    RunPreparation(flight, task_ctx, row, p);
    tasks_.Done();
  }).detach();
  return {};
}

// Creates the session, records the outcome, and only then wakes the waiters and gives up the
// flight and the runtime operation. A failure leaves the row "failed" if it was still reserved and
// "unknown" once it was dispatched, because the agent may then have been asked.
void Switches::RunPreparation(std::shared_ptr<Flight> flight, sync::Context task_ctx,
                              TargetPreparation row, host::TargetSessionPlan plan) {
  host::Host* h = deps_->host;
  auto* planner = h->Offered<host::TargetSessionPlanner>();
  TargetPreparationStore* store = Preparations();
  {
    // The waiter: the host's close ends the task.
    sync::Context::Registration closing = h->ClosingContext().OnDone(flight->cancel);
    // No current lease (none, expired, host closed) is that lease error; another lease is a
    // conflict.
    auto same_lease = [&]() -> Status {
      // Run twice, before the dispatch mark and after the creation, since a reconnect can replace
      // the lease in between. A lease reserved at generation 3 no longer passes once the host
      // holds generation 4.
      auto current = h->CurrentLease(row.host_id);
      if (!current) return errors::Fail(current.error());
      if (current->lease_id != row.lease_id || current->generation != row.lease_generation)
        return errors::Fail(kErrConflict);
      return {};
    };
    // Retires the session before recording the reason. The write uses the background context
    // because task_ctx may be the very thing that was cancelled.
    auto fail = [&](std::string_view reason, const host::TargetSessionReceipt& receipt) {
      planner->RetireTargetSession(plan, receipt);
      (void)store->FailTargetPreparation(sync::Background(), row.id, row.owner_id, reason);
    };
    // The callback is the creation's last gate: it checks the lease and marks the row dispatched,
    // and an error from it means that no session is created. The mark tells later readers that the
    // agent may hold a session.
    auto created = planner->CreateTargetSession(task_ctx, plan, [&]() -> Status {
      DZ_TRY(same_lease());
      return store->MarkTargetPreparationDispatched(task_ctx, row.id, row.owner_id,
                                                    row.plan_digest);
    });
    if (!created) {
      fail("native_lifecycle_unproved", {});
    } else if (auto json = TargetReceiptJSON(*created); !same_lease() || !json) {
      // A receipt that cannot be encoded gets the same reason as a changed lease; in both cases a
      // session exists and its receipt goes along for the retirement.
      fail("lifecycle_scope_changed", *created);
    } else if (!store->CompleteTargetPreparation(sync::Background(), row.id, row.owner_id,
                                                 row.plan_digest, *json)) {
      // The session was created but its receipt could not be stored, so no later turn could claim
      // it, and it is retired.
      fail("lifecycle_receipt_uncommitted", *created);
    }
  }
  // Signalled after the row is written, so a woken waiter that reads the row again finds the
  // recorded outcome.
  flight->done.cancel();
  {
    std::lock_guard lock(mu_);
    auto it = flights_.find(row.id);
    // Compares the pointer as well as the key, so a task removes only its own entry.
    if (it != flights_.end() && it->second == flight) flights_.erase(it);
  }
  // The flight's context ends with the flight, not at its deadline.
  flight->cancel();
  // The counterpart of BeginRuntimeOperation in StartTargetPreparation, reached however the
  // preparation ended.
  h->EndRuntimeOperation(row.host_id);
}

// Holds a turn back until the preparation has settled. For a dispatched row of this process it
// waits on the flight, reads the row again, finds for example "ready" and returns true; false
// means that there was nothing to wait for.
Result<bool> Switches::AwaitTargetPreparation(const sync::Context& ctx, const Session& session) {
  if (!session.transition || session.transition->stage != "packaging") return false;
  TargetPreparationStore* store = Preparations();
  if (store == nullptr) return false;
  const std::string& owner = deps_->host->TargetPreparationOwner();
  bool waited = false;
  while (true) {
    auto row = store->LookupTargetPreparation(ctx, session.id, session.transition->id);
    if (!row) {
      if (errors::Is(row.error(), kErrNotFound)) return waited;
      return errors::Fail(row.error());
    }
    const bool own = row->owner_id == owner;
    const std::string& status = row->status;
    if (status == "failed" || status == "retired" || status == "consumed") return waited;
    if (status == "ready") {
      // A ready row counts only under this host's own owner id; one left by another owner is
      // refused as uncertain.
      if (own) return waited;
      return errors::Fail(TargetPreparationUncertain());
    }
    // Catches "unknown" and "claimed", and also unfinished rows of another owner, for which no
    // flight exists here to wait on.
    if ((status != "reserved" && status != "dispatched") || !own)
      return errors::Fail(TargetPreparationUncertain());
    if (std::shared_ptr<Flight> flight = FlightOf(row->id)) {
      if (!Wait(ctx, *flight)) return errors::Fail(ctx.Err().error());
      waited = true;
      continue;
    }
    // The task has just finished: its row must have moved on.
    auto again = store->LookupTargetPreparation(ctx, session.id, session.transition->id);
    // A status that changed, say from "dispatched" to "ready", goes round the loop once more. An
    // unchanged one means that the task ended without recording its outcome, and nothing here
    // would move the row on.
    if (!again || again->status == status) return errors::Fail(TargetPreparationUncertain());
  }
}

// Has three outcomes: a filled claim lets the turn use the prepared session, an empty claim lets
// it start its own, and an error stops it because a prepared session may exist whose state is
// unclear.
Result<host::TargetClaim> Switches::ClaimPreparedTarget(const sync::Context& ctx,
                                                        const host::Lease& lease,
                                                        const host::PreparedTurn& turn) {
  if (!turn.transition || turn.transition->stage != "packaging" ||
      turn.segment.status != "preparing")
    return host::TargetClaim{};
  TargetPreparationStore* store = Preparations();
  if (store == nullptr) return host::TargetClaim{};
  host::Host* h = deps_->host;
  auto row = store->LookupTargetPreparation(ctx, turn.session.id, turn.transition->id);
  if (!row) {
    if (errors::Is(row.error(), kErrNotFound)) return host::TargetClaim{};
    return errors::Fail(row.error());
  }
  if (row->status == "failed" || row->status == "retired") return host::TargetClaim{};
  auto* planner = h->Offered<host::TargetSessionPlanner>();
  // Failed and retired rows are already out of the way, so whatever is not a ready row of this
  // owner with a receipt is uncertain rather than absent.
  if (row->status != "ready" || row->owner_id != h->TargetPreparationOwner() ||
      planner == nullptr || !row->receipt)
    return errors::Fail(TargetPreparationUncertain());
  auto receipt = DecodeTargetReceipt(*row->receipt);
  if (!receipt) return errors::Fail(TargetPreparationUncertain());
  // Planned anew from the turn's actual values under the row's id, so a change in the route, the
  // framework or the MCP servers since the reservation shows up as a different plan digest.
  auto plan =
      planner->PlanTargetSession(ctx, {row->id, turn.segment.host_id, turn.session.id, turn.model,
                                       turn.effort, turn.mode, turn.framework, turn.mcp_servers});
  if (!plan) return errors::Fail(TargetPreparationUncertain());
  const std::string& key = turn.request.idempotency_key;
  // A session prepared with effort "high" does not match a turn that asks for "low", and one
  // reserved at lease generation 3 does not match generation 4; both take the retirement path
  // below.
  const bool matches =
      TargetPlanDigest(*plan) == row->plan_digest &&
      TargetSelectionDigest(turn.model, turn.effort, turn.mode) == row->selection_digest &&
      row->config_revision == kTargetPreparationConfigRevision && row->lease_id == lease.lease_id &&
      row->lease_generation == lease.generation;
  if (matches) {
    // Checked before the claim is written, so a session that fails the live check does not become
    // bound to this turn.
    if (!planner->ValidateLiveTargetSession(ctx, *plan, *receipt))
      return errors::Fail(TargetPreparationUncertain());
    // Ties the row to the turn's key and fingerprint, the same pair that the consume and the
    // retirement of a failed claim pass to the store.
    DZ_TRY(store->ClaimTargetPreparation(
        ctx, {turn.session.id, turn.transition->id, turn.session.generation, turn.segment.ordinal,
              lease.lease_id, lease.generation, key, turn.fingerprint}));
    return host::TargetClaim{std::move(*receipt), row->id};
  }
  // Prepared for another selection or lease: retired, and the turn starts a session itself.
  Status retired = store->RetireTargetPreparationForTurn(ctx, row->id, key, turn.fingerprint,
                                                         "current_selection_changed");
  // The session is retired even if the row could not be. The row's error wins if both fail, and
  // the turn gets its empty claim only when neither did.
  if (auto* retirer = h->Offered<host::TargetSessionProvider>()) {
    Status session = retirer->RetirePreparedTargetSession(*receipt);
    if (retired && !session) retired = std::move(session);
  }
  if (!retired) return errors::Fail(retired.error());
  return host::TargetClaim{};
}

Status Switches::ConsumeTargetPreparation(const sync::Context& ctx, std::string_view preparation_id,
                                          std::string_view idempotency_key,
                                          std::string_view fingerprint) {
  TargetPreparationStore* store = Preparations();
  if (store == nullptr) return {};
  return store->ConsumeTargetPreparation(ctx, preparation_id, idempotency_key, fingerprint);
}

// The other way out of a claim, next to ConsumeTargetPreparation: the turn that claimed the row
// failed, and the reason is stored with it.
Status Switches::RetireFailedTargetPreparationClaim(const sync::Context& ctx,
                                                    std::string_view preparation_id,
                                                    std::string_view idempotency_key,
                                                    std::string_view fingerprint,
                                                    std::string_view reason) {
  TargetPreparationStore* store = Preparations();
  if (store == nullptr) return {};
  return store->RetireClaimedTargetPreparation(ctx, preparation_id, idempotency_key, fingerprint,
                                               reason);
}

// An empty Status means that the cancel may go on to write. CancelSwitch calls this before it
// takes the reset lock.
Status Switches::AwaitTargetCancellation(const sync::Context& ctx, std::string_view session_id,
                                         std::string_view transition_id) {
  TargetPreparationStore* store = Preparations();
  if (store == nullptr) return {};
  while (true) {
    auto row = store->LookupTargetPreparation(ctx, session_id, transition_id);
    if (!row) {
      if (errors::Is(row.error(), kErrNotFound)) return {};
      return errors::Fail(row.error());
    }
    const std::string& status = row->status;
    // An unknown row another process left has no live session behind it: the cancel retires
    // it. The own process's could still stand for one.
    if (status == "unknown" && row->owner_id != deps_->host->TargetPreparationOwner()) return {};
    // A claimed or consumed session already belongs to a turn, so the cancel may not take it away.
    if (status == "unknown" || status == "claimed" || status == "consumed")
      return errors::Fail(TargetPreparationUncertain());
    // The other statuses need no wait: RetireCancelledTarget cancels the task of a reserved row
    // and retires the session of a ready one through its receipt.
    if (status != "dispatched") return {};
    std::shared_ptr<Flight> flight = FlightOf(row->id);
    // Dispatched with no task in this process: the agent may have been asked, but there is nothing
    // to wait on that would tell the outcome.
    if (flight == nullptr) return errors::Fail(TargetPreparationUncertain());
    if (!Wait(ctx, *flight)) return errors::Fail(ctx.Err().error());
  }
}

Status Switches::RetireCancelledTarget(const sync::Context& ctx, std::string_view session_id,
                                       std::string_view transition_id) {
  TargetPreparationStore* store = Preparations();
  if (store == nullptr) return {};
  auto row = store->LookupTargetPreparation(ctx, session_id, transition_id);
  if (!row) {
    if (errors::Is(row.error(), kErrNotFound)) return {};
    return errors::Fail(row.error());
  }
  // Only signals the task and does not wait for it. A task still short of its mark is then refused
  // by the store, because the cancel has already retired the row.
  if (std::shared_ptr<Flight> flight = FlightOf(row->id)) flight->cancel();
  // Without a receipt the row names no session to retire.
  if (!row->receipt) return {};
  auto receipt = DecodeTargetReceipt(*row->receipt);
  auto* retirer = deps_->host->Offered<host::TargetSessionProvider>();
  if (!receipt || retirer == nullptr) return errors::Fail(TargetPreparationUncertain());
  return retirer->RetirePreparedTargetSession(*receipt);
}

}  // namespace darovidiz::sessionhost::harnessswitch
