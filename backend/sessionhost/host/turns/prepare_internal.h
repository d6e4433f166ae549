// The working state of one preparation, shared by the pipeline and its rollback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sessionhost/fault.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::host {

// The faults of a front-goal claim whose scope changed, and of one refused before dispatch.
inline errors::Error FrontGoalScopeChanged() {
  return MakeFault("front_goal_scope_changed", 409,
                   "The current goal or runtime scope changed. Refresh before continuing.");
}
inline errors::Error FrontGoalAdmissionRejected() {
  return MakeFault("front_goal_admission_rejected", 409,
                   "This exact goal claim was rejected before provider dispatch and its Host "
                   "admission is settled. Review the current goal before a new explicit intent.");
}

struct Host::PrepareResult {
  PreparedTurn turn;
  bool replayed = false;
  std::optional<errors::Error> error;
};

struct Host::PrepState {
  sync::Context ctx;
  std::optional<sessionhost::TurnPreparation> claimed;
  std::string claimed_id;
  bool transferred = false;
  // Set when the turn was settled as failed before its transfer and its preparation dropped:
  // nothing is left for a retry to take over.
  bool preparation_dropped = false;
  sync::CancelFunc cancel;
  // Set when the front-goal source scope refused the turn after its journal entry began: the
  // reservation still kept and whether this preparation began the entry.
  bool source_scope_refused = false;
  std::optional<runtimepolicy::controller::BudgetPreparedTurn> budget;
  bool began_journal = false;
  // A front-goal claim this call makes anew: the replay found neither a preparation nor a
  // journal entry of the turn. Only such a claim is settled as a rejection.
  bool new_front_goal_claim = false;
  // Set when a definite front-goal refusal met the admitted turn at the final fence: the entry
  // is still pending and the admission and reservation still held, for the settlement to take.
  // The cleanup, given whether the settlement took them, releases what is left: the admission,
  // and when nothing settled the refusal the entry (ended failed) and the reservation too.
  bool fence_refused = false;
  std::function<void(bool settled)> fence_cleanup;
};

// A computer-use descriptor among servers: a valid server with an authority digest, named
// "vantorel_computer", or "vantorel" with the computer bridge option.
bool SuppliedComputerDescriptor(const std::vector<acp::MCPServerStdio>& servers);
// A question descriptor among servers: one server with a question bridge and host (each flag
// followed by a non-empty value; a flag given last counts as absent) and a non-empty question
// capability variable of exactly that name.
bool SuppliedQuestionDescriptor(const std::vector<acp::MCPServerStdio>& servers);

// The private server of a full route followed by the user's external servers from resolver
// (none without one, none for a child); the fault "mcp_configuration_unavailable" for a list or
// a server that may not be attached.
Result<std::vector<acp::MCPServerStdio>> AttachThirdPartyMCP(
    const sync::Context& ctx, ThirdPartyMCPResolver* resolver, std::string_view workspace_id,
    std::string_view host_id, std::string_view session_id, const core::SessionReceipt& core,
    std::vector<acp::MCPServerStdio> list);

}  // namespace darovidiz::sessionhost::host
