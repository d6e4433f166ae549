// The public reads of a session: its agent policy and child tasks through the runtime policy's
// projector, and its usage assembled from the projector's reconciliation, the provider's live
// usage and, for Grok Build, what the existing runtime session reports of itself.
#include <chrono>

#include "sessionhost/host/host.h"
#include "sessionhost/host/public_projections.h"
#include "sessionhost/host/public_reads.h"

namespace darovidiz::sessionhost::host {

namespace {

// Limits the provider call in PassiveSessionUsage and nothing else; the store reads before and
// after it run under the caller's own context.
constexpr std::chrono::seconds kPassiveUsageTimeout{5};

}  // namespace

// Asks the projector with the receipt passed through unchanged, then checks the answer in two
// steps, identity first and encoding second, before handing it out.
Result<PolicyProjection> PublicReads::ProjectAgentPolicy(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
    const std::optional<core::SessionReceipt>& receipt) {
  if (host_.options_.runtime_public == nullptr)
    return errors::Fail(MakeFault("rsi_policy_boundary_unavailable", 503,
                                  "The durable RSI policy projection is unavailable."));
  PolicyProjection p = DZ_TRY(host_.options_.runtime_public->ProjectPolicy(
      ctx, {std::string(host_id), std::string(session_id), receipt}));
  // The host id is not part of this comparison: session, workspace and actor decide. An answer
  // naming sess_2 to a question about sess_1 ends here as a conflict.
  if (p.session_id != session_id || p.workspace_id != host_.options_.workspace.workspace_id ||
      p.actor_id != host_.options_.actor.actor_id)
    return errors::Fail(kErrConflict);
  // Encoded for its error alone; the bytes are dropped. A projection that cannot be written as
  // JSON thus fails here and not later in the caller.
  DZ_TRY(p.MarshalJSON());
  return p;
}

Result<ChildTasksProjection> PublicReads::ProjectChildTasks(const sync::Context& ctx,
                                                            std::string_view host_id,
                                                            std::string_view session_id) {
  if (host_.options_.runtime_public == nullptr)
    return errors::Fail(
        MakeFault("rsi_unavailable", 503, "The durable RSI public projection is unavailable."));
  ChildTasksProjection p =
      DZ_TRY(host_.options_.runtime_public->ProjectChildTasks(ctx, host_id, session_id));
  // The validator's own message is not passed on; the caller sees the general kErrInvalidRequest.
  if (Status s = ValidateChildTasks(p); !s) return errors::Fail(kErrInvalidRequest);
  return p;
}

// Works as an optimistic read: note the session, selection and handle, ask the provider without
// holding anything, then look again and drop the answer if the session moved. Failures come back
// as an empty result, so ReadRuntimeUsage can merge it without an error path.
PassiveUsage PublicReads::PassiveSessionUsage(const sync::Context& ctx, std::string_view host_id,
                                              std::string_view session_id) {
  PassiveUsage out;
  auto* reader = Offers<PassiveSessionUsageReader>(host_.provider_);
  if (host_id != "grok_build" || reader == nullptr) return out;
  auto before = host_.store_->Get(ctx, session_id);
  if (!before || !before->active || before->active->host_id != host_id) return out;
  // Dispatch selections are an extra interface of the store; a store without it yields no passive
  // usage.
  auto* selections = dynamic_cast<DispatchSelectionStore*>(host_.store_);
  if (selections == nullptr) return out;
  auto selection = selections->DispatchSelection(ctx, session_id, host_id, before->active->ordinal);
  if (!selection) return out;
  auto handle = host_.store_->ProviderHandle(ctx, session_id, before->generation);
  if (!handle) return out;
  ExistingSessionUsage read;
  {
    // The inner scope ends the bounded context as soon as the call returns, so the timeout does
    // not outlive the read.
    sync::WithCancelResult bounded = sync::WithTimeout(ctx, kPassiveUsageTimeout);
    read = reader->ReadExistingSessionUsage(bounded.ctx, host_id, session_id, *handle, *selection);
    bounded.cancel();
  }
  // The provider may take seconds, and the session can move on meanwhile. If the read began at
  // ordinal 2 and the session is now at ordinal 3, the numbers belong to the old segment and are
  // discarded.
  auto now = host_.store_->Get(ctx, session_id);
  if (!now || now->generation != before->generation || !now->active ||
      now->active->ordinal != before->active->ordinal || now->active->host_id != "grok_build")
    return out;
  // The handle can be replaced within one generation, so it is compared by value as well.
  auto handle_now = host_.store_->ProviderHandle(ctx, session_id, now->generation);
  if (!handle_now || *handle_now != *handle) return out;
  if (read.context) {
    out.context = ContextUsageProjection{"provider_reported",    read.context->used,
                                         read.context->limit,    read.context->observed_at_ms,
                                         read.context->model_id, std::nullopt};
  }
  if (read.runtime) {
    out.runtime = ProviderRuntimeUsageProjection{
        "provider_reported",        read.runtime->input_tokens,   read.runtime->output_tokens,
        read.runtime->total_tokens, read.runtime->cost_usd_ticks, read.runtime->observed_at_ms};
  }
  return out;
}

Result<RuntimeUsageProjection> PublicReads::ReadRuntimeUsage(const sync::Context& ctx,
                                                             std::string_view host_id,
                                                             std::string_view session_id) {
  if (host_.options_.runtime_public == nullptr)
    return errors::Fail(MakeFault("rsi_budget_reconciliation_unavailable", 503,
                                  "The durable usage reconciliation projection is unavailable."));
  // Held back instead of returned, because the provider may still have usage to show when the
  // projector does not.
  std::optional<errors::Error> failure;
  RuntimeUsageProjection u;
  if (auto projected = host_.options_.runtime_public->ProjectUsage(ctx, host_id, session_id)) {
    u = std::move(*projected);
  } else {
    failure = projected.error();
    u = RuntimeUsageProjection{};
    // The ids are filled in by hand so that the stand-alone record still names its session and
    // host when it is validated below.
    u.session_id = std::string(session_id);
    u.host_id = std::string(host_id);
  }
  if (auto* snapshots = Offers<ProviderLiveUsageSnapshotReader>(host_.provider_);
      snapshots != nullptr) {
    LiveUsageSnapshotRead live = snapshots->LiveUsageSnapshot(host_id, session_id);
    // These four are assigned even when empty: a context window from the projector disappears if
    // the live read has none. The single window below is replaced only when the live read has one.
    u.context_window = std::move(live.context);
    u.provider_session_usage = std::move(live.tokens);
    u.provider_turn_usage = std::move(live.turn);
    u.provider_windows = std::move(live.windows);
    if (live.window) u.provider_window = std::move(live.window);
  } else if (auto* reader = Offers<ProviderLiveUsageReader>(host_.provider_); reader != nullptr) {
    // This reader has no turn usage or window list, so the projector's values for those two stay.
    LiveUsageRead live = reader->LiveUsage(host_id, session_id);
    u.context_window = std::move(live.context);
    u.provider_session_usage = std::move(live.tokens);
    if (live.window) u.provider_window = std::move(live.window);
  }
  PassiveUsage passive = PassiveSessionUsage(ctx, host_id, session_id);
  // The passive read comes last and so wins over the live one. With a context present, the runtime
  // usage is replaced too, even by nothing; without a context, an empty passive read changes
  // nothing.
  if (passive.context) {
    u.context_window = std::move(passive.context);
    u.provider_runtime_usage = std::move(passive.runtime);
  } else if (passive.runtime) {
    u.provider_runtime_usage = std::move(passive.runtime);
  }
  // A reconciliation leaves here with both count members set, empty if the projector gave none.
  if (u.reconciliation) {
    if (!u.reconciliation->status_counts) u.reconciliation->status_counts.emplace();
    if (!u.reconciliation->usage_counts) u.reconciliation->usage_counts.emplace();
  }
  // One known member is enough to succeed: with just a provider window the caller gets a usage
  // record, and the projector's failure is not reported.
  if (failure && !u.context_window && !u.provider_session_usage && !u.provider_turn_usage &&
      !u.provider_window && u.provider_windows.empty() && !u.provider_runtime_usage)
    return errors::Fail(*failure);
  if (Status s = ValidateRuntimeUsage(host_id, session_id, u); !s) {
    if (failure) return errors::Fail(*failure);
    return errors::Fail(kErrInvalidRequest);
  }
  return u;
}

}  // namespace darovidiz::sessionhost::host
