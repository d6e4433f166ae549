// The start-up recovery of a host: what an earlier process left unfinished, settled once before
// any route is served.
#pragma once

#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

class StartupRecovery {
 public:
  explicit StartupRecovery(Host& host) : host_(host) {}
  StartupRecovery(const StartupRecovery&) = delete;
  StartupRecovery& operator=(const StartupRecovery&) = delete;

  // Settles, once at start-up and before any route is served, what an earlier process left
  // unfinished, in this order, stopping at the first failure: the switch-target preparations of
  // other owners (through the switch targets when they recover, else through the store when
  // it does); the turn preparations (running ones become retryable, cancelled ones are
  // settled as interrupted turns); the pending and accepted journal entries that no preparation
  // or live turn owns (ambiguous, "process_recovery"); and the turn admissions, each released
  // once its outcome is proved (completed, never dispatched, or observed) and kept otherwise.
  // The budget reservation of a turn it ends is given back (never ran) or settled (observed)
  // when the budget offers RecoveredTurnBudget.
  Status Recover(const sync::Context& ctx);

 private:
  // Whether start-up recovery keeps the admission; releasing it is decided only on a proved
  // outcome, which is written to the journal first.
  bool KeepRecoveredAdmission(const sync::Context& ctx, const TurnAdmission& admission,
                              TurnPreparationStore* preparations);
  // Gives back ("released") or settles (a terminal status) the budget reservation of a turn
  // that recovery ended, when the budget can find it by its turn.
  // Whether the daemon's own stop held the turn (a journal that cannot say: no).
  bool HeldAtStop(const sync::Context& ctx, const sessionjournal::Identity& identity);
  void SettleRecoveredBudget(const sync::Context& ctx, std::string_view session_id,
                             std::string_view host_id, std::string_view idempotency_key,
                             std::string_view status);

  Host& host_;
};

}  // namespace darovidiz::sessionhost::host
