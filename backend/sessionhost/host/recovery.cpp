// Start-up recovery: what the previous process left unfinished in the runtime store and the
// journal is settled once, before any route is served, without ever running a turn twice.
// Each turn's outcome is proved and recorded, or the turn is held ambiguous.
#include <cstdio>
#include <set>
#include <string>

#include "sessionhost/host/host.h"
#include "sessionhost/host/startup_recovery.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::host {

namespace {

// The key of a turn a preparation owns: host id, session handle and idempotency key.
std::string PreparingKey(const sessionjournal::Identity& identity) {
  std::string key = identity.scope.host_id;
  key += '\0';
  key += identity.session_handle;
  key += '\0';
  key += identity.idempotency_key;
  return key;
}

}  // namespace

void StartupRecovery::SettleRecoveredBudget(const sync::Context& ctx, std::string_view session_id,
                                            std::string_view host_id,
                                            std::string_view idempotency_key,
                                            std::string_view status) {
  auto* budget =
      dynamic_cast<runtimepolicy::controller::RecoveredTurnBudget*>(host_.options_.budget);
  if (budget == nullptr) return;
  const std::string turn_id = CanonicalTurnID(session_id, idempotency_key);
  const std::string& workspace = host_.options_.workspace.workspace_id;
  // The outcome is in the journal already; a budget call that fails leaves the reservation as
  // the earlier process left it, as a turn of its own would. Like every budget call it runs to
  // its end whatever the caller does, for at most 5 seconds.
  auto finishing = FinishingContext(ctx);
  if (status == "released") {
    (void)budget->ReleaseRecoveredTurn(finishing.ctx, workspace, session_id, host_id, turn_id);
  } else {
    (void)budget->SettleRecoveredTurn(finishing.ctx, workspace, session_id, host_id, turn_id,
                                      status);
  }
  finishing.cancel();
}

Status StartupRecovery::Recover(const sync::Context& ctx) {
  // Harness-switch target preparations of earlier owners.
  if (auto* targets = dynamic_cast<SwitchTargetRecovery*>(host_.options_.switch_targets)) {
    DZ_TRY(targets->RecoverTargetPreparations(ctx, host_.target_preparation_owner_));
  } else if (auto* stored = dynamic_cast<TargetPreparationRecoveryStore*>(host_.store_)) {
    // Without switch targets of its own the host ends them in its store.
    DZ_TRY(stored->RecoverTargetPreparations(ctx, host_.target_preparation_owner_));
  }

  // Turn preparations: running ones became retryable; cancelled ones are settled here, the
  // others keep their journal entries open for the retry that will settle them.
  auto* preparations = dynamic_cast<TurnPreparationStore*>(host_.store_);
  std::set<std::string> preparing;
  if (preparations != nullptr) {
    const std::vector<TurnPreparation> all = DZ_TRY(preparations->RecoverTurnPreparations(ctx));
    for (const TurnPreparation& p : all) {
      if (p.status == "cancelled") {
        // One session's row that cannot be settled never keeps the daemon from starting: it is
        // told, it stays, and that session's next turn is refused naming it (its cancel tries
        // the settlement again). Its journal entry is its own, as a preparing turn's is.
        if (Status settled = host_.SettleCancelledPreparation(ctx, p); !settled) {
          std::fprintf(stderr,
                       "sessionhost: cancelled turn preparation of session %s (turn %s) left "
                       "unsettled: %s\n",
                       p.session_id.c_str(), p.idempotency_key.c_str(),
                       settled.error().Message().c_str());
        } else {
          SettleRecoveredBudget(ctx, p.session_id, p.host_id, p.idempotency_key, "released");
          continue;
        }
      }
      preparing.insert(PreparingKey(host_.JournalIdentityOf(
          p.host_id, p.session_id, p.ordinal, p.idempotency_key, p.request_fingerprint)));
    }
  }

  // Journal entries that nothing owns any more.
  auto* recovery = dynamic_cast<JournalRecovery*>(host_.journal_);
  if (recovery == nullptr) {
    return errors::Fail(
        errors::WrapText(kErrUnsupported.Message() + ": journal recovery", kErrUnsupported));
  }
  auto still_live = [&](const sessionjournal::Entry& entry) {
    const sessionjournal::Identity& id = entry.identity;
    if (preparing.contains(PreparingKey(id))) return true;
    std::shared_lock lock(host_.state_.mu);
    for (const auto& [turn_id, live] : host_.state_.live_turns) {
      const sessionjournal::Identity& l = live->identity;
      if (l.scope.workspace_id == id.scope.workspace_id && l.scope.agent_id == id.scope.agent_id &&
          l.scope.host_id == id.scope.host_id && l.session_handle == id.session_handle &&
          l.idempotency_key == id.idempotency_key)
        return true;
    }
    return false;
  };
  DZ_TRY(recovery->Recover(ctx, still_live));

  // Turn admissions: released once their outcome is in the journal.
  auto keep = [&](const TurnAdmission& admission) {
    return KeepRecoveredAdmission(ctx, admission, preparations);
  };
  DZ_TRY(host_.store_->RecoverTurnAdmissions(ctx, keep));
  return {};
}

bool StartupRecovery::HeldAtStop(const sync::Context& ctx,
                                 const sessionjournal::Identity& identity) {
  auto* recovery = dynamic_cast<JournalRecovery*>(host_.journal_);
  if (recovery == nullptr) return false;
  auto held = recovery->HeldAtStop(ctx, identity);
  return held && *held;
}

bool StartupRecovery::KeepRecoveredAdmission(const sync::Context& ctx,
                                             const TurnAdmission& admission,
                                             TurnPreparationStore* preparations) {
  auto session = host_.store_->Get(ctx, admission.session_id);
  if (!session) return true;
  auto found = host_.FindJournal(ctx, admission.idempotency_key, *session);
  if (!found) return true;
  const auto& [entry, identity] = *found;
  if (entry.status == "completed") return false;

  AcceptedTurn turn;
  turn.id = CanonicalTurnID(admission.session_id, admission.idempotency_key);
  turn.generation = admission.generation;
  turn.session_id = admission.session_id;
  turn.segment_ordinal = admission.ordinal;
  turn.input_fingerprint = entry.identity.request_fingerprint;
  turn.created_at_ms = entry.created_at.UnixMillis();
  std::string status;
  bool dispatched = true;
  if (preparations != nullptr) {
    auto state = preparations->TurnDispatchState(ctx, admission.session_id, admission.id);
    if (!state) return true;
    if (*state == "prepared") {
      // Admitted but never handed to the provider: the turn did not run.
      status = "interrupted";
      dispatched = false;
      if (auto core_session = host_.CoreSession(ctx, admission.session_id)) {
        if (auto continuity = BuildContinuity(host_.NowMS(), *core_session))
          turn.continuity = std::move(*continuity);
      }
    }
  }
  if (status.empty()) {
    // Handed to the provider: a proved outcome settles it as proved.
    auto outcome = host_.provider_->Observe(ctx, turn.id);
    if (!outcome) return true;
    if (!outcome->ambiguous && (outcome->status == "completed" || outcome->status == "failed" ||
                                outcome->status == "interrupted")) {
      status = outcome->status;
      turn.assistant = BoundedAssistant(outcome->assistant);
    } else if (entry.status == "ambiguous" &&
               (sessionjournal::SettledByRecovery(entry.ambiguity_reason) ||
                HeldAtStop(ctx, identity))) {
      // Unproved, and left running by the earlier process, or held by its own stop: the
      // runtime that ran it went with that process, so it can never end or be observed. It
      // ended as interrupted (what it did before that is in its events), and the session takes
      // turns again. A turn held ambiguous for a fault while its process still ran stays held.
      status = "interrupted";
    } else {
      return true;
    }
  }
  turn.status = status;
  auto encoded = domain::TaggedJSON(turn);
  if (!encoded) return true;
  if (!host_.journal_->Complete(ctx, identity, *encoded, status)) return true;
  // A turn that never ran gives its reservation back; an observed one settles it.
  SettleRecoveredBudget(ctx, admission.session_id, admission.host_id, admission.idempotency_key,
                        dispatched ? status : "released");
  return false;
}

}  // namespace darovidiz::sessionhost::host
