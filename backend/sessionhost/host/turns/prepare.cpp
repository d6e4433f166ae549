// The turn preparation: a submitted request becomes a claimed, budgeted, journalled and admitted
// turn, in a fixed order of steps. Every refusal ends the preparation at once; a claimed
// preparation that fails before its transfer is left retryable for a repeat of the request.
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/fault.h"
#include "core/working_context.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/history/thread_history.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/models/model_controls.h"
#include "sessionhost/host/native/native_import.h"
#include "sessionhost/host/native/native_imports.h"
#include "sessionhost/host/session_context.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host/turns/preparation_hold.h"
#include "sessionhost/host/turns/prepare_internal.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

namespace controller = runtimepolicy::controller;

errors::Error RSIRetired() {
  return MakeFault("rsi_retired", 410,
                   "This session retains a retired RSI policy and cannot start provider work.");
}

bool BaseMode(const core::SessionReceipt& s) {
  return s.rsi_policy.mode.empty() || s.rsi_policy.mode == "base";
}

bool Child(const core::SessionReceipt& s) {
  return s.session.session.parent_session_id.has_value();
}

// The first cap key present (not null) in the policy's budget, or empty.
std::string FirstCap(const core::RSIPolicyReceipt& policy) {
  for (std::string_view key : {"max_api_cost_micro_usd", "max_session_tokens"}) {
    const canonical::Value* v = policy.budget.Find(key);
    if (v != nullptr && v->kind() != canonical::Kind::Null) return std::string(key);
  }
  return "";
}

controller::Lease PortLease(const Lease& l) {
  return {l.workspace_id, l.agent_id,     l.host_id,      l.lease_id,
          l.generation,   l.issued_at_ms, l.expires_at_ms};
}

}  // namespace

Result<Selection> ResolveSelection(std::string_view host_id, const Capability& cap,
                                   const TurnRequest& r) {
  if (r.claude_explicit_model) return ResolveClaudeExplicitSelection(cap, r);
  if (cap.models.empty()) {
    return errors::Fail(MakeFault("runtime_capability_rejected", 409,
                                  "The runtime did not prove an available model."));
  }
  const ModelCapability* model = &cap.models.front();
  if (r.model) {
    auto it = std::find_if(cap.models.begin(), cap.models.end(),
                           [&](const ModelCapability& m) { return m.id == *r.model; });
    if (it == cap.models.end()) return errors::Fail(kErrInvalidRequest);
    model = &*it;
  }
  Selection s{model->id, model->default_effort, model->default_mode};
  if (r.effort) {
    if (std::find(model->efforts.begin(), model->efforts.end(), *r.effort) == model->efforts.end())
      return errors::Fail(kErrInvalidRequest);
    s.effort = *r.effort;
  }
  if (r.mode) {
    if (std::find(model->modes.begin(), model->modes.end(), *r.mode) == model->modes.end())
      return errors::Fail(kErrInvalidRequest);
    s.mode = *r.mode;
  }
  DZ_TRY(ValidateModelSpeed(host_id, *model, r));
  if (r.claude_ultracode && !model->supports_ultra) return errors::Fail(kErrInvalidRequest);
  // A context window the model does not offer is refused here, before anything of the turn is
  // reserved or recorded, not by its runtime after the turn was admitted.
  if (r.context_window_tokens &&
      std::find(model->context_window_options.begin(), model->context_window_options.end(),
                *r.context_window_tokens) == model->context_window_options.end())
    return errors::Fail(kErrInvalidRequest);
  return s;
}

Host::PrepareResult Host::PrepareSteps(PrepState& p, std::string_view host_id,
                                       std::string_view session_id, const Lease& lease,
                                       TurnRequest request) {
  auto fail = [](errors::Error e) {
    PrepareResult r;
    r.error = std::move(e);
    return r;
  };
#define PREP_TRY(expr)                                         \
  ({                                                           \
    auto&& prep_try_ = (expr);                                 \
    if (!prep_try_) return fail(std::move(prep_try_).error()); \
    std::move(prep_try_).value();                              \
  })
  const std::string key = request.idempotency_key;
  // 1-2. The request and its policy intent.
  PREP_TRY(ValidateTurnRequest(host_id, request));
  if (!request.policy_intent.text.empty())
    PREP_TRY(ValidateBasePolicyIntent(request.policy_intent.text));
  // 3. The Core session.
  platform::time::Instant stage = DebugStageStart();
  auto read = CoreSession(p.ctx, session_id);
  DebugStage(p.ctx, "host_core_read", stage,
             read ? std::nullopt : std::optional<errors::Error>(read.error()));
  core::SessionReceipt core_session = PREP_TRY(std::move(read));
  // 4. Base policy only; a bound root session re-binds its Base policy root (idempotent).
  if (!BaseMode(core_session)) return fail(RSIRetired());
  if (core_session.rsi_policy.mode == "base" && core_session.root_goal_id && !Child(core_session)) {
    if (auto* binder = dynamic_cast<core::BasePolicyRootBinder*>(core_)) {
      core::CommandMeta meta;
      meta.workspace = options_.workspace;
      meta.actor = options_.actor;
      meta.session_id = std::string(session_id);
      meta.idempotency_key = Opaque("base_policy_root_", {session_id});
      PREP_TRY(binder->BindBasePolicyRoot(p.ctx, meta));
      core_session = PREP_TRY(CoreSession(p.ctx, session_id));
    }
  }
  // 5. Session MCP.
  if (!SessionMCPAvailable()) {
    return fail(MakeFault("runtime_capability_rejected", 503,
                          "The session-bound Vantorel MCP bridge is unavailable."));
  }
  // 6-7. The frozen context of a history continuation; the fingerprint, which holds its digest.
  request = PREP_TRY(
      native_imports_->FreezeNativeImportContext(p.ctx, session_id, host_id, std::move(request)));
  const std::string fingerprint = PREP_TRY(RequestFingerprint(request));
  // 8. A turn whose front-goal claim was rejected and settled answers that rejection again; the
  // claim would only find the key fenced.
  PREP_TRY(ReplayFrontGoalRejection(p.ctx, host_id, session_id, key, fingerprint));

  // 9. Runtime session, replay and generation fence.
  auto* preparations = dynamic_cast<TurnPreparationStore*>(store_);
  std::optional<Session> session;
  bool missing = false;
  int64_t found_generation = 0;
  // A session that has not run a turn yet: generation 1, only its pending first segment on this
  // host.
  bool fresh = false;
  std::optional<sessionhost::TurnPreparation> existing;
  std::optional<sessionjournal::Entry> resumed;
  std::optional<sessionjournal::Identity> resumed_identity;
  auto got = store_->Get(p.ctx, session_id);
  if (!got) {
    if (!errors::Is(got.error(), kErrNotFound)) return fail(got.error());
    if (request.expected_generation != 0) return fail(kErrConflict);
    missing = true;
  } else {
    session = std::move(*got);
    found_generation = session->generation;
    if (preparations) {
      auto found = preparations->TurnPreparation(p.ctx, session_id, key);
      if (found) {
        if (found->host_id != host_id || found->request_fingerprint != fingerprint ||
            found->expected_generation != request.expected_generation)
          return fail(kErrConflict);
        existing = std::move(*found);
      } else if (!errors::Is(found.error(), kErrNotFound)) {
        return fail(found.error());
      }
    }
    auto entry = FindJournal(p.ctx, key, *session);
    if (entry) {
      auto& [e, identity] = *entry;
      if (e.identity.request_fingerprint != fingerprint) return fail(kErrConflict);
      PrepareResult replay;
      replay.turn.session = *session;
      replay.turn.transition = session->transition;
      replay.turn.request = request;
      replay.turn.fingerprint = fingerprint;
      replay.turn.identity = identity;
      replay.turn.created_at_ms = e.created_at.UnixMillis();
      if (TurnForced(p.ctx, session_id, key)) return fail(kErrAmbiguous);
      if (e.status == "pending" && existing) {
        resumed = e;
        resumed_identity = identity;
      } else if (e.status == "pending") {
        return fail(kErrUnresolved);
      } else if (e.status == "ambiguous") {
        return fail(kErrAmbiguous);
      } else if (e.status == "completed") {
        replay.replayed = true;
        return replay;
      } else {
        return fail(kErrUnresolved);
      }
    } else if (!errors::Is(entry.error(), kErrNotFound)) {
      return fail(entry.error());
    }
    if (auto* legacy = dynamic_cast<LegacyIdentityCoverageStore*>(store_))
      PREP_TRY(legacy->CheckLegacyIdentityCoverage(p.ctx, session_id, request.expected_generation));
    fresh = session->generation == 1 && session->pending && session->pending->ordinal == 1 &&
            session->pending->host_id == host_id;
    const bool excepted = (request.expected_generation == 0 && fresh &&
                           (!request.continuity_fence_id.empty() || preparations != nullptr)) ||
                          existing.has_value();
    if (session->generation != request.expected_generation && !excepted) {
      // A reconnect left unconfirmed moved the generation on: it is named, not the generation.
      if (auto* reconnects = dynamic_cast<ReconnectStore*>(store_))
        PREP_TRY(reconnects->CheckUnconfirmedReconnect(p.ctx, session_id));
      return fail(kErrConflict);
    }
  }

  // 10-11. The connected host and a link bridge's admission; the explicit Claude model's
  // session rule.
  Capability capability = PREP_TRY(CapabilityOf(host_id));
  // A lease outlives the agent process it was issued for: a turn on a runtime whose process
  // has gone is refused as not connected, before anything is reserved or journalled.
  if (auto* status = Offers<ProviderRuntimeStatus>(provider_);
      status != nullptr && !status->RuntimeConnected(host_id))
    return fail(
        MakeFault("runtime_not_connected", 409, "The selected runtime process is not connected."));
  if (capability.vantorel_link)
    PREP_TRY(ValidateVantorelLinkAdmission(p.ctx, session_id, core_session, session, request,
                                           capability));
  if (request.claude_explicit_model && (Child(core_session) || !BaseMode(core_session)))
    return fail(kErrInvalidRequest);
  // 12. A packaging switch: the host's own target preparation is waited for, where the switch
  // targets can; after a wait the Core and runtime sessions are read again.
  if (session && session->transition && session->transition->stage == "packaging") {
    auto* awaiter = dynamic_cast<TargetPreparationAwaiter*>(options_.switch_targets);
    if (awaiter == nullptr) {
      return fail(MakeFault("target_preparation_uncertain", 409,
                            "The selected harness preparation needs explicit cancellation or "
                            "recovery before another turn."));
    }
    if (PREP_TRY(awaiter->AwaitTargetPreparation(p.ctx, *session))) {
      core_session = PREP_TRY(CoreSession(p.ctx, session_id));
      session = PREP_TRY(store_->Get(p.ctx, session_id));
    }
  }
  // 13. Selections.
  PREP_TRY(ValidateCatalogSelection(p.ctx, host_id, session_id, request));
  PREP_TRY(ValidateNativeConnectionSelection(p.ctx, host_id, session_id, request));
  PREP_TRY(ValidateComputerUseRoute(p.ctx, host_id, session_id, request));
  // 14. The Codex Computer Use route.
  std::optional<ComputerRoutePolicy> computer_route;
  if (host_id == "codex" && options_.computer_route_resolver != nullptr) {
    auto route = options_.computer_route_resolver->Resolve(p.ctx, host_id);
    if (!route || !*route ||
        ((*route)->provider != "vantorel" && (*route)->provider != "harness_native")) {
      return fail(MakeFault("computer_route_unenforceable", 409,
                            "The selected Computer Use route could not be verified."));
    }
    auto again = CapabilityOf(host_id);
    if (!again || !again->computer_route_control) {
      return fail(MakeFault("computer_route_unenforceable", 409,
                            "Connect Codex with the supported Computer Use route control."));
    }
    computer_route = **route;
  }
  // 15. The scope of a front-goal claim.
  std::optional<FrontGoalScopeProjection> admitting;
  if (request.front_goal_start || request.front_goal_check) {
    p.new_front_goal_claim = !existing && !resumed;
    if (options_.front_goal_scope == nullptr) return fail(FrontGoalScopeChanged());
    admitting = PREP_TRY(options_.front_goal_scope->Preflight(p.ctx, session_id, lease, request));
  }

  // The session's previous turn may have been read as completed while it still holds its
  // admission: its end is waited for, so that a turn sent right after that read is claimed and
  // admitted rather than refused as a collision.
  if (session) {
    const std::optional<Segment>& current = session->active ? session->active : session->pending;
    if (current) AwaitFinishingTurns(p.ctx, session_id, current->ordinal, key);
  }

  // 16. The preparation claim.
  bool create = missing;
  if (preparations) {
    auto owner = DrawOwnerID();
    if (!owner) return fail(errors::Error("turn preparation owner is unavailable"));
    BeginPreparationRequest begin{std::string(session_id),
                                  std::string(host_id),
                                  key,
                                  fingerprint,
                                  request.expected_generation,
                                  *owner,
                                  request.continuity_fence_id};
    stage = DebugStageStart();
    Result<sessionhost::TurnPreparation> claim = [&] {
      auto lock = ResetLock(session_id);
      std::shared_lock reset(*lock);
      return preparations->BeginTurnPreparation(p.ctx, begin);
    }();
    DebugStage(p.ctx, "host_preparation_claim", stage,
               claim ? std::nullopt : std::optional<errors::Error>(claim.error()));
    if (!claim) {
      if (errors::Is(claim.error(), kErrPreparationRunning)) return fail(claim.error());
      if (errors::Is(claim.error(), kErrAdmissionCollision)) {
        return RejectPreparationCollision(p.ctx, host_id, session_id, fingerprint, request, session,
                                          core_session, NameRunningTurn(claim.error()));
      }
      return fail(claim.error());
    }
    p.claimed = *claim;
    p.claimed_id = claim->id;
    auto derived = sync::WithCancel(p.ctx);
    TrustedTurnPreparation trusted{claim->id,         claim->owner_id,        claim->session_id,
                                   claim->host_id,    claim->idempotency_key, lease.lease_id,
                                   claim->generation, claim->ordinal,         lease.generation};
    p.ctx = sync::WithValue(derived.ctx, &kTrustedTurnPreparationKey, trusted);
    p.cancel = derived.cancel;
    {
      std::unique_lock lock(state_.mu);
      state_.preparation_cancels[claim->id] = derived.cancel;
    }
    session = PREP_TRY(store_->Get(p.ctx, session_id));
    create = false;
  }
  // 17. The claim frozen in the Core under the scope that admitted it; a retry of the turn
  // replays the Core's receipt.
  if (admitting) {
    PREP_TRY(options_.front_goal_scope->Freeze(p.ctx, session_id, fingerprint, *admitting, lease,
                                               request));
  }

  // 18. A first-turn policy intent. A fresh session the request expects at generation 0 has
  // no runtime yet, like a missing one: it is what an earlier attempt's claim created, so its
  // retry resolves the intent as the first attempt did.
  if (!request.policy_intent.text.empty()) {
    const int64_t first_turn_generation =
        missing || (fresh && request.expected_generation == 0) ? 0 : found_generation;
    if (options_.policy_resolver == nullptr) {
      return fail(MakeFault("policy_boundary_unavailable", 409,
                            "The Base policy authority is not composed."));
    }
    // A turn moved onto a fresh conversation resolves its intent as first sent, so that the
    // resolution an attempt before the move recorded is the one it replays.
    const std::string intent_fingerprint = PREP_TRY(
        turn_resets_->FingerprintBeforeMove(p.ctx, host_id, session_id, request, fingerprint));
    controller::PolicyIntentRequest intent{std::string(host_id),
                                           std::string(session_id),
                                           core_session,
                                           request.policy_intent.text,
                                           key,
                                           intent_fingerprint,
                                           first_turn_generation,
                                           PortLease(lease)};
    core::SessionReceipt resolved =
        PREP_TRY(options_.policy_resolver->ResolvePolicy(p.ctx, intent));
    if (resolved.session.session.session_id != session_id)
      return fail(errors::Error("Base policy resolver returned a different session"));
    core_session = std::move(resolved);
  }
  // 19. Policy again, the session, the segment.
  if (!BaseMode(core_session)) return fail(RSIRetired());
  if (create) {
    session = PREP_TRY(
        store_->Ensure(p.ctx, session_id, host_id, Opaque("create_", {session_id, host_id})));
  }
  if (!session) return fail(kErrConflict);
  const std::optional<Segment>& chosen = session->pending ? session->pending : session->active;
  if (!chosen || chosen->host_id != host_id) return fail(kErrConflict);
  if (p.claimed &&
      (chosen->ordinal != p.claimed->ordinal || session->generation != p.claimed->generation))
    return fail(kErrConflict);
  PreparedTurn turn;
  turn.computer_route = computer_route;
  turn.attachments = request.attachments;
  // The first turn of a history continuation carries its frozen context.
  if (chosen->status == "preparing" && chosen->reason_code == "history_session_import")
    turn.attachments = PREP_TRY(WithNativeImportContext(std::move(turn.attachments), request));
  turn.session = *session;
  turn.segment = *chosen;
  turn.transition = session->transition;
  // 20. The model selection.
  capability = PREP_TRY(CapabilityOf(host_id));
  Selection selection = PREP_TRY(ResolveSelection(host_id, capability, request));
  turn.model = selection.model;
  turn.effort = selection.effort;
  turn.mode = selection.mode;

  // 21. Root or child, and the MCP servers.
  const bool child = Child(core_session);
  if (child && request.session_title_request) return fail(kErrInvalidRequest);
  if (capability.vantorel_link)
    PREP_TRY(ValidateVantorelLinkAdmission(p.ctx, session_id, core_session, session, request,
                                           capability));
  {
    MCPDescriptorRequest mcp{
        std::string(host_id),
        std::string(session_id),
        session->generation,
        PortLease(lease),
        core_session,
        child,
        capability.vantorel_link,
        capability.vantorel_link ? std::nullopt : session->forced_interruption};
    turn.mcp_servers = PREP_TRY(TurnMCPServers(p.ctx, mcp, capability, turn.verified_mcp_role));
  }

  // 22. Continuity and the switch handoff.
  turn.continuity = PREP_TRY(BuildContinuity(NowMS(), core_session));
  std::string bootstrap_transition;
  if (turn.segment.status == "preparing" && turn.segment.ordinal > 1) {
    const std::string reason = turn.segment.reason_code.value_or("");
    const bool rebind = reason == "policy_route_rebind" || reason == "forced_interruption" ||
                        reason == "mcp_reconfiguration";
    if (!rebind) {
      if (!turn.transition || turn.transition->stage != "packaging" || !turn.transition->handoff_id)
        return fail(kErrConflict);
      bootstrap_transition = turn.transition->id;
      turn.handoff =
          PromptHandoff{*turn.transition->handoff_id, turn.transition->map_revision.value_or(0),
                        turn.transition->map_hash.value_or("")};
    }
  }
  // 23. The budget need.
  const bool needs_budget = NeedsBudget(core_session);
  if (needs_budget && request.claude_explicit_model) return fail(kErrInvalidRequest);
  // 24. What a basic ACP harness cannot carry.
  if (capability.basic_acp_only && !capability.vantorel_link &&
      (core_session.root_goal_id || child || needs_budget || !request.continuity_frame.empty() ||
       turn.handoff || !request.session_references.empty())) {
    return fail(MakeFault("acp_framework_unsupported", 409,
                          "This basic ACP harness cannot carry Vantorel goal, handoff, child, or "
                          "budget framework instructions."));
  }
  // A basic harness cannot carry the read-only Main context of a Side session.
  if (capability.basic_acp_only) {
    if (auto* reader = dynamic_cast<core::SessionContextReader*>(core_)) {
      core::CommandMeta meta;
      meta.workspace = options_.workspace;
      meta.actor = options_.actor;
      meta.session_id = std::string(session_id);
      const core::SessionContextProjection projected =
          PREP_TRY(reader->GetSessionContext(p.ctx, meta));
      if (projected.scope == core::kContextScopeParentReadOnly) {
        return fail(MakeFault("side_context_unsupported", 409,
                              "This basic ACP harness cannot read linked Main context through "
                              "session MCP."));
      }
    }
  }
  // 25. The reservation.
  if (needs_budget) {
    if (options_.budget == nullptr) {
      return fail(MakeFault("budget_boundary_unavailable", 409,
                            "The Base usage budget service is unavailable."));
    }
    controller::BudgetPrepareRequest budget{std::string(host_id),
                                            std::string(session_id),
                                            CanonicalTurnID(session_id, key),
                                            fingerprint,
                                            core_session,
                                            turn.model,
                                            turn.effort};
    controller::BudgetPreparedTurn frozen = PREP_TRY(options_.budget->Prepare(p.ctx, budget));
    turn.budget = frozen;
    const bool valid = Matches(Patterns().hex_digest, frozen.runtime_behavior_fingerprint) &&
                       Matches(Patterns().idempotency_key, frozen.policy_receipt_id) &&
                       frozen.core_policy_revision == core_session.rsi_policy.revision &&
                       frozen.core_policy_content_hash == core_session.rsi_policy.content_hash &&
                       Matches(Patterns().idempotency_key, frozen.reservation_token);
    if (!valid) {
      (void)ReleaseBudgetPreparation(p.ctx, "prompt_rejected", frozen);
      return fail(errors::Error("Base budget preparer returned an invalid frozen receipt"));
    }
  }
  // From here until the journal begins, every refusal releases the reservation.
  auto release = [&](std::string_view reason) {
    if (turn.budget) (void)ReleaseBudgetPreparation(p.ctx, reason, *turn.budget);
  };
  auto refuse_prompt = [&](errors::Error e) {
    release("prompt_rejected");
    return fail(std::move(e));
  };
#define PROMPT_TRY(expr)                                                    \
  ({                                                                        \
    auto&& prompt_try_ = (expr);                                            \
    if (!prompt_try_) return refuse_prompt(std::move(prompt_try_).error()); \
    std::move(prompt_try_).value();                                         \
  })
  // 26. Frames, read-only contexts and prompts.
  std::string frames;
  if (!request.continuity_frame.empty()) frames += "\n\n" + request.continuity_frame;
  std::vector<acp::ReadOnlyContext> read_only;
  // A Side session's read-only Main context, where the turn carries no budget framework.
  if (!child && !needs_budget && !capability.vantorel_link) {
    const core::SessionContextProjection projected =
        options_.session_contexts != nullptr
            ? PROMPT_TRY(options_.session_contexts->Projection(p.ctx, session_id))
            : PROMPT_TRY(SessionContextProjection(p.ctx, session_id));
    if (projected.scope == core::kContextScopeParentReadOnly) {
      frames += "\n\n" + PROMPT_TRY(RenderSideContextApplicationFrame(session_id, projected));
      acp::ReadOnlyContext side;
      side.kind = "side_parent";
      side.session_id = std::string(session_id);
      side.parent = projected;
      read_only.push_back(std::move(side));
    }
  }
  // The references as the prompt frames them (the room they earn is theirs).
  std::vector<SessionReference> framed_references;
  if (!request.session_references.empty()) {
    if (child) return refuse_prompt(kErrInvalidRequest);
    // The client's contexts were validated; what the turn carries is the context the host
    // reads of each referenced session itself, where it can.
    std::vector<SessionReference> framed = request.session_references;
    for (auto& ref : framed) {
      if (ref.session_id == session_id) return refuse_prompt(kErrInvalidRequest);
      PROMPT_TRY(CoreSession(p.ctx, ref.session_id));
      if (options_.session_contexts != nullptr)
        ref.context =
            PROMPT_TRY(options_.session_contexts->FramedReferenceContext(p.ctx, ref.session_id));
    }
    frames += "\n\n" + SessionReferencesApplicationFrame(framed);
    framed_references = framed;
    acp::ReadOnlyContext refs;
    refs.kind = "session_references";
    for (const auto& ref : framed)
      refs.references.push_back({ref.session_id, ref.title, ref.lane, ref.context});
    read_only.push_back(std::move(refs));
  }
  // A switch target's own earlier thread, on a full harness, where the switch targets build it.
  if (turn.handoff && turn.transition && !child && !capability.basic_acp_only) {
    if (auto* threads = dynamic_cast<HandoffThreadContexts*>(options_.switch_targets)) {
      if (!p.claimed) return refuse_prompt(kErrConflict);
      acp::ReadOnlyContext own;
      own.kind = "own_thread";
      own.thread = PROMPT_TRY(threads->HandoffThreadContext(
          p.ctx, *turn.transition, *turn.handoff, *p.claimed, turn.session, turn.segment));
      read_only.push_back(std::move(own));
    }
  }
  // A fresh conversation a reconnect opened starts as blank as a switch target: its first turn
  // carries the session's own earlier thread the same way.
  if (!turn.handoff && turn.segment.status == "preparing" && turn.segment.ordinal > 1 &&
      turn.segment.reason_code.value_or("") == "mcp_reconfiguration" && !child &&
      !capability.basic_acp_only && !capability.vantorel_link && p.claimed) {
    if (auto* threads = dynamic_cast<HandoffThreadContexts*>(options_.switch_targets)) {
      acp::ReadOnlyContext own;
      own.kind = "own_thread";
      own.thread = PROMPT_TRY(
          threads->FreshConversationThreadContext(p.ctx, *p.claimed, turn.session, turn.segment));
      read_only.push_back(std::move(own));
    }
  }
  PROMPT_TRY(acp::ValidateReadOnlyContext(read_only));
  if (capability.vantorel_link) {
    turn.prompt_context.user_text = request.input;
    if (request.skill_context)
      turn.prompt_context.user_text += "\n\n" + ProjectSkillBlock(*request.skill_context);
    turn.prompt = request.input;
    turn.application_prompt = request.input;
  } else {
    TurnRequest framing = request;
    framing.session_references = std::move(framed_references);
    turn.prompt = PROMPT_TRY(ProviderPrompt(turn.handoff, frames, framing, turn.continuity));
    turn.application_prompt =
        PROMPT_TRY(ProviderApplicationPrompt(turn.handoff, frames, framing, turn.continuity));
    turn.prompt_context =
        PROMPT_TRY(ProviderPromptContext(turn.handoff, frames, framing, turn.continuity));
    for (auto& r : read_only) turn.prompt_context.read_only.push_back(std::move(r));
  }
  PROMPT_TRY(acp::ValidateReadOnlyContext(turn.prompt_context.read_only));
  if (request.session_title_request)
    turn.prompt_context.session_title_request =
        acp::SessionTitleRequest{request.session_title_request->token};
  if (!request.computer_use_intents.empty()) {
    const bool broker = SuppliedComputerDescriptor(turn.mcp_servers);
    const bool native = computer_route && computer_route->provider == "harness_native";
    if (child || !(broker || native)) return refuse_prompt(kErrInvalidRequest);
    for (const auto& i : request.computer_use_intents)
      turn.prompt_context.computer_use_intents.push_back(
          acp::ComputerUseIntent{i.service, i.app_id.value_or(""), i.label.value_or("")});
  }
#undef PROMPT_TRY

  // 27. The journal entry.
  sessionjournal::Identity identity =
      JournalIdentityOf(host_id, session_id, turn.segment.ordinal, key, fingerprint);
  std::optional<sessionjournal::BehaviorReceipt> behavior;
  if (turn.budget) {
    behavior = sessionjournal::BehaviorReceipt{
        turn.budget->runtime_behavior_fingerprint, turn.budget->policy_receipt_id,
        turn.budget->core_policy_revision, turn.budget->core_policy_content_hash};
  }
  bool journal_replay = false;
  sessionjournal::Entry entry;
  // A pending entry the replay kept is this turn's entry: it is used as it was begun, never
  // begun again under another key.
  if (resumed && resumed_identity) {
    entry = *resumed;
    identity = *resumed_identity;
  } else {
    stage = DebugStageStart();
    auto begun = journal_->Begin(p.ctx, identity, behavior,
                                 ThreadSanitize(request.input, 32000, turn.session));
    DebugStage(p.ctx, "host_journal_begin", stage,
               begun ? std::nullopt : std::optional<errors::Error>(begun.error()));
    if (!begun) {
      release("journal_rejected");
      return fail(begun.error());
    }
    journal_replay = begun->disposition == sessionjournal::kReplay;
    entry = begun->entry;
  }
  if (capability.basic_acp_only) {
    turn.framework = {};
  } else {
    turn.framework = child ? VantorelChildFrameworkOffer() : VantorelFrameworkOffer();
  }
  if (capability.vantorel_link) turn.vantorel_link = vantorellink::CurrentOffer();
  turn.request = request;
  turn.fingerprint = fingerprint;
  turn.identity = identity;
  turn.created_at_ms = entry.created_at.UnixMillis();
  if (journal_replay) {
    release("journal_replay");
    turn.budget.reset();
    // The turn was completed by another writer: the claimed row has nothing left to prepare,
    // and left running it would hold every later turn of the session.
    if (p.claimed) {
      if (auto* dropper = dynamic_cast<SettledPreparationDropper*>(store_)) {
        auto finishing = FinishingContext(p.ctx);
        (void)dropper->DropSettledPreparation(finishing.ctx, p.claimed->id, p.claimed->owner_id);
        finishing.cancel();
      }
    }
    PrepareResult r;
    r.turn = std::move(turn);
    r.replayed = true;
    return r;
  }

  HoldPreparationForTests(p.ctx, key);
  // 28. Admission and the final fence.
  TurnAdmissionRequest admit{request.continuity_fence_id, std::string(session_id),
                             turn.session.generation,     std::string(host_id),
                             turn.segment.ordinal,        key,
                             bootstrap_transition,        fingerprint};
  // The claimed front goal still holds its source scope; a refusal here is settled by the
  // rollback with the reservation and the entry this preparation began.
  if (Status scope = ValidateFrontGoalSourceScope(p.ctx, session_id, lease, request); !scope) {
    p.source_scope_refused = true;
    p.budget = turn.budget;
    p.began_journal = !(resumed && resumed_identity);
    return fail(scope.error());
  }
  stage = DebugStageStart();
  Result<TurnAdmission> admitted = [&] {
    auto lock = ResetLock(session_id);
    std::shared_lock reset(*lock);
    if (p.claimed)
      return preparations->TransferTurnPreparation(p.ctx, *p.claimed, p.claimed->owner_id, admit);
    return store_->AdmitTurn(p.ctx, admit);
  }();
  DebugStage(p.ctx, "host_admission_transfer", stage,
             admitted ? std::nullopt : std::optional<errors::Error>(admitted.error()));
  if (!admitted) {
    // The read of the claim, the failed end and the drop of the claim are one step against a
    // cancel: a cancel holds the session's reset lock for writing from its mark to its
    // settlement, so under this read hold it lands wholly before (the claim reads cancelled, or
    // is gone with the turn settled as interrupted) or wholly after (it finds the turn failed and
    // no claim), never between, where its settlement would meet the failed entry and leave the
    // cancelled claim for good. The writes finish whatever the caller does.
    bool cancelled = false;
    {
      auto lock = ResetLock(session_id);
      std::shared_lock reset(*lock);
      auto finishing = FinishingContext(p.ctx);
      if (p.claimed) {
        auto stored = preparations->TurnPreparation(finishing.ctx, session_id, key);
        cancelled = stored && stored->status == "cancelled";
      }
      if (!cancelled) {
        const Status completed = journal_->Complete(
            finishing.ctx, identity, FailedReceipt(turn, "turn_admission_rejected"), "failed");
        // The turn is settled: the same request now replays its failed entry and never takes
        // the preparation over again, so a retryable row would only hold every later turn of
        // the session. Where the entry could not be completed the row stays for the retry.
        if (completed && p.claimed) {
          if (auto* dropper = dynamic_cast<SettledPreparationDropper*>(store_)) {
            p.preparation_dropped =
                dropper->DropSettledPreparation(finishing.ctx, p.claimed->id, p.claimed->owner_id)
                    .has_value();
          }
        }
      }
      finishing.cancel();
    }
    if (cancelled) {
      release("preparation_cancelled");
      return fail(sync::kErrCanceled);
    }
    release("turn_admission_rejected");
    return fail(admitted.error());
  }
  if (p.claimed) p.transferred = true;
  turn.admission = *admitted;
  turn.context_capture = FreezeContextCapture(p.ctx, session_id, request);
  stage = DebugStageStart();
  auto fence = CoreSession(p.ctx, session_id);
  std::optional<errors::Error> fence_error;
  if (!fence) {
    fence_error = fence.error();
  } else if (Status scope = ValidateFrontGoalSourceScope(p.ctx, session_id, lease, request);
             !scope) {
    fence_error = scope.error();
  } else if (fence->root && fence->root->status == "paused") {
    fence_error = MakeFault("continuity_paused", 409,
                            "Resume the paused Vantorel goal before starting provider work.");
  }
  DebugStage(p.ctx, "host_final_fence", stage, fence_error);
  if (fence_error && p.claimed && p.new_front_goal_claim &&
      (request.front_goal_start || request.front_goal_check) &&
      options_.front_goal_admission != nullptr && FrontGoalDefiniteGuardError(*fence_error)) {
    // A new front-goal claim refused here for good is settled with what it holds: the entry it
    // began, its admission and its reservation. The settlement removes the admission (and the
    // runtime session a start created); whatever it leaves of the admission is released.
    p.fence_refused = true;
    p.budget = turn.budget;
    p.began_journal = !(resumed && resumed_identity);
    p.fence_cleanup = [this, ctx = p.ctx, identity,
                       receipt = FailedReceipt(turn, "turn_fence_rejected"),
                       session = std::string(session_id), admission = turn.admission.id,
                       budget = turn.budget](bool settled) {
      // The preparation's own context has ended by now.
      auto finishing = FinishingContext(ctx);
      if (!settled) (void)journal_->Complete(finishing.ctx, identity, receipt, "failed");
      (void)store_->ReleaseTurn(finishing.ctx, session, admission);
      if (!settled && budget)
        (void)ReleaseBudgetPreparation(finishing.ctx, "continuity_paused", *budget);
      finishing.cancel();
    };
    return fail(*fence_error);
  }
  if (fence_error) {
    (void)journal_->Complete(p.ctx, identity, FailedReceipt(turn, "turn_fence_rejected"), "failed");
    (void)store_->ReleaseTurn(p.ctx, session_id, turn.admission.id);
    release("continuity_paused");
    return fail(*fence_error);
  }
  std::vector<TurnJournalEvent> events(2);
  events[0].kind = "ownership";
  events[0].turn_generation = turn.segment.generation;
  events[1].kind = "phase";
  events[1].phase = "admitted";
  if (request.model && PublicRecordedModelID(turn.model)) {
    TurnJournalEvent admission;
    admission.kind = "admission";
    admission.execution.emplace();
    admission.execution->model_id = turn.model;
    admission.execution->model_provenance = "request";
    admission.execution->claude_ultracode = request.claude_ultracode;
    if (request.effort && !turn.effort.empty()) {
      admission.execution->effort = turn.effort;
      admission.execution->effort_provenance = "request";
    }
    events.push_back(std::move(admission));
  }
  if (auto appended = journal_->AppendTurnEvents(p.ctx, identity, events); !appended) {
    (void)journal_->Complete(p.ctx, identity, FailedReceipt(turn, "progress_persistence_failed"),
                             "failed");
    (void)store_->ReleaseTurn(p.ctx, session_id, turn.admission.id);
    release("progress_admission_failed");
    return fail(appended.error());
  }
  PrepareResult r;
  r.turn = std::move(turn);
  return r;
#undef PREP_TRY
}

bool Host::NeedsBudget(const core::SessionReceipt& core_session) const {
  const bool cap = !FirstCap(core_session.rsi_policy).empty();
  return options_.budget != nullptr
             ? (cap || options_.budget->RequiresPreparation(core_session.rsi_policy))
             : cap;
}

}  // namespace darovidiz::sessionhost::host
