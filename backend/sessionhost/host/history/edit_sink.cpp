// The turn's edit sink: structured edit receipts that the provider collects are checked against
// the workspace inventory taken when the turn started, and each verified one is journalled as
// the turn's "edits" record; a receipt that cannot be verified only makes the record partial.
#include <chrono>

#include "sessionhost/editreceipts/edit_verification.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::host {

void Host::BeginOwnedEdits(const sync::Context& ctx, const std::string& turn_id,
                           const std::shared_ptr<LiveTurn>& live, const PreparedTurn& turn,
                           ProviderRequest& request) {
  const std::string host_id = turn.segment.host_id;
  {
    std::shared_lock state(state_.mu);
    auto it = state_.capabilities.find(host_id);
    if (it == state_.capabilities.end() || !it->second.structured_edits ||
        !it->second.authenticated || it->second.basic_acp_only || turn.admission.id.empty())
      return;
  }
  publicedit::Receipt scope;
  scope.workspace_id = options_.workspace.workspace_id;
  scope.session_id = turn.session.id;
  scope.turn_id = turn_id;
  scope.host_id = host_id;
  scope.generation = turn.session.generation;
  scope.root_goal_id = turn.continuity.root_goal_id.value_or("");
  scope.goal_id = scope.root_goal_id;
  std::shared_ptr<EditVerification> verification =
      EditVerification::Capture(ctx, options_.workspace_root, {}, std::move(scope));
  bool attached = false;
  {
    std::unique_lock state(state_.mu);
    auto it = state_.live_turns.find(turn_id);
    if (it != state_.live_turns.end() && it->second == live && !state_.closed && live->mcp_active &&
        !live->memory_canceled && !ctx.Done()) {
      live->edit_verifier = verification;
      attached = true;
    }
  }
  if (!attached) {
    verification->End();
    return;
  }

  request.edit_scope = EditReceiptScope{
      .session_key = host_id + std::string(1, '\0') + turn.session.id,
      .turn_key = turn_id,
      .epoch = turn.admission.id,
      .workspace_root = options_.workspace_root,
      .capability = std::string(kStructuredEditCapability),
  };
  auto sink = [this, verification, live, turn_id, host_id, session_id = turn.session.id,
               key = turn.request.idempotency_key, generation = turn.session.generation,
               identity = turn.identity, lock = ResetLock(turn.session.id), turn_ctx = ctx](
                  const StructuredEditReceipt* receipt, const EditReceiptCoverage* coverage) {
    std::shared_lock reset(*lock);
    auto session = store_->Get(sync::Background(), session_id);
    if (!session || session->generation != generation ||
        TurnForced(sync::Background(), session_id, key))
      return;
    // Held across the append so that receipts are journalled one at a time and never after
    // the live turn is gone.
    std::unique_lock state(state_.mu);
    auto it = state_.live_turns.find(turn_id);
    auto down = state_.tearing_down.find(host_id);
    if (it == state_.live_turns.end() || it->second != live || !live->mcp_active ||
        live->memory_canceled || state_.closed ||
        (down != state_.tearing_down.end() && down->second) || turn_ctx.Done())
      return;
    publicedit::Projection projection;
    projection.partial = verification->Coverage();
    if (receipt != nullptr) {
      if (auto verified = verification->Verify(*receipt))
        projection.receipts.push_back(std::move(*verified));
      projection.partial = verification->Coverage();
    } else {
      projection.partial = projection.partial || coverage->partial || !coverage->closed;
    }
    TurnJournalEvent event;
    event.kind = "edits";
    event.execution.emplace();
    event.execution->edits = std::move(projection);
    // An ended verification (the coverage report, a failed append) proves nothing more, so what
    // the turn reports after it is journalled as partial; the turn's end is fenced above.
    verification->Append([&] {
      auto bounded = sync::WithTimeout(sync::Background(), std::chrono::seconds(5));
      Status appended = journal_->AppendTurnEvent(bounded.ctx, identity, event);
      bounded.cancel();
      return appended.has_value();
    });
  };
  request.on_structured_edit = [sink](const StructuredEditReceipt& receipt) {
    sink(&receipt, nullptr);
  };
  request.on_edit_coverage = [sink, verification](const EditReceiptCoverage& coverage) {
    sink(nullptr, &coverage);
    verification->End();
  };
}

}  // namespace darovidiz::sessionhost::host
