// The selection a child's result is delivered into its parent session with: the one the
// parent's own last turn on its current segment was dispatched with.
#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

// Writes to request only after each check and the store lookup have passed, so a failed call
// leaves it unchanged.
Status Host::InheritMessageSelection(const sync::Context& ctx, std::string_view session_id,
                                     std::string_view host_id, TurnRequest& request) {
  auto* selections = dynamic_cast<DispatchSelectionStore*>(store_);
  if (selections == nullptr) return errors::Fail(kErrUnsupported);
  const Session session = DZ_TRY(store_->Get(ctx, session_id));
  // A pending segment wins over the active one, as in PrepareSteps, so the lookup uses the ordinal
  // the delivered turn would run on.
  const std::optional<Segment>& segment = session.pending ? session.pending : session.active;
  if (!segment || segment->host_id != host_id) return errors::Fail(kErrConflict);
  auto recorded = selections->DispatchSelection(ctx, session_id, host_id, segment->ordinal);
  if (!recorded) {
    // Only a missing record becomes the 409 asking for an explicit turn; other store errors pass
    // through unchanged.
    if (errors::Is(recorded.error(), kErrNotFound)) {
      return errors::Fail(MakeFault(
          "recipient_selection_unavailable", 409,
          "Send an explicit turn in the recipient session before delivering a child result."));
    }
    return errors::Fail(recorded.error());
  }
  // An empty recorded string becomes an absent option: ResolveSelection then takes the model's
  // default effort or mode, where a present "" would be checked against the model's list.
  auto text = [](const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
  };
  request.model = recorded->model;
  request.effort = text(recorded->effort);
  request.mode = text(recorded->mode);
  request.speed = text(recorded->speed);
  request.fast = recorded->fast;
  request.claude_ultracode = recorded->claude_ultracode;
  request.context_window_tokens = recorded->context_window_tokens;
  return {};
}

}  // namespace darovidiz::sessionhost::host
