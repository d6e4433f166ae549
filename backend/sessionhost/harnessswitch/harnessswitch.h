// Harness switches of a canonical session: the switch (a transition opened by the runtime
// store, the workspace map captured, the handoff written and attached, the switch committed,
// retries replaying each recorded phase), its status and its cancel; and the target sessions
// prepared ahead of a switch to grok_build (reserved in the store, created by a background task
// under the reserved lease, waited for and claimed by the first target turn, retired when the
// turn's selection or lease moved or the switch was cancelled).
//
//   harnessswitch::Deps deps{.diagnostics = log};
//   harnessswitch::Switches switches(&deps);  // the host's HarnessSwitches and SwitchTargets
//   options.harness_switches = &switches;
//   options.switch_targets = &switches;
//   auto host = host::Host::New(...); deps.host = host.get();  // before the first request
//
// The preparation tasks end within 90 s, when the host begins to close or when a cancel of the
// switch cancels them; the destructor cancels and joins those still running.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "platform/sync/waitgroup.h"
#include "runtimediag/log.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/harness_switch.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::harnessswitch {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Result;
using errors::Status;

// None is owned; the host is set once it is built and before the first request.
struct Deps {
  host::Host* host = nullptr;
  // Where a committed switch whose target preparation could not start is reported; may be
  // absent.
  runtimediag::Log* diagnostics = nullptr;
};

// The digests that bind a preparation: over "target-selection-v1" and the resolved model,
// effort and mode; over "switch-target-lifecycle-v1" and the plan's ids and digests.
std::string TargetSelectionDigest(std::string_view model, std::string_view effort,
                                  std::string_view mode);
std::string TargetPlanDigest(const host::TargetSessionPlan& plan);
// The JSON a ready preparation stores, and its strict reading.
Result<std::string> TargetReceiptJSON(const host::TargetSessionReceipt& receipt);
Result<host::TargetSessionReceipt> DecodeTargetReceipt(std::string_view json);

// "target_preparation_uncertain" (409).
errors::Error TargetPreparationUncertain();

class Switches final : public host::HarnessSwitches,
                       public host::SwitchTargets,
                       public host::TargetPreparationAwaiter,
                       public host::HandoffThreadContexts {
 public:
  explicit Switches(const Deps* deps) : deps_(deps) {}
  ~Switches() override;
  Switches(const Switches&) = delete;
  Switches& operator=(const Switches&) = delete;

  Result<host::SwitchResponse> Switch(const sync::Context& ctx, std::string_view host_id,
                                      std::string_view session_id,
                                      const host::SwitchRequestBody& request) override;
  Result<host::SwitchResponse> SwitchStatus(const sync::Context& ctx, std::string_view session_id,
                                            std::string_view transition_id) override;
  Result<host::SwitchResponse> CancelSwitch(const sync::Context& ctx, std::string_view host_id,
                                            std::string_view session_id,
                                            std::string_view transition_id,
                                            const host::CancelSwitchRequest& request) override;

  Result<host::TargetClaim> ClaimPreparedTarget(const sync::Context& ctx, const host::Lease& lease,
                                                const host::PreparedTurn& turn) override;
  Status ConsumeTargetPreparation(const sync::Context& ctx, std::string_view preparation_id,
                                  std::string_view idempotency_key,
                                  std::string_view fingerprint) override;
  Status RetireFailedTargetPreparationClaim(const sync::Context& ctx,
                                            std::string_view preparation_id,
                                            std::string_view idempotency_key,
                                            std::string_view fingerprint,
                                            std::string_view reason) override;
  Result<bool> AwaitTargetPreparation(const sync::Context& ctx, const Session& session) override;
  // The session's own thread of the switch's target segment, 3 turns at most, the target's own
  // left out, frozen once for the preparation: kErrConflict when the transition, handoff,
  // segments, preparation or frozen bytes do not match each other; a history read the host
  // refused (or a client fault) returned; any other failure of the read gives status
  // "unavailable" and no turns.
  Result<acp::OwnThreadContext> HandoffThreadContext(
      const sync::Context& ctx, const Transition& transition, const host::PromptHandoff& handoff,
      const TurnPreparation& preparation, const Session& session, const Segment& segment) override;
  // The same own thread for the first turn of a fresh conversation a reconnect opened (the
  // pending segment, reason "mcp_reconfiguration"), named by that segment's journal key in place
  // of a handoff: kErrConflict when the segment is no such conversation, else as above.
  Result<acp::OwnThreadContext> FreshConversationThreadContext(const sync::Context& ctx,
                                                               const TurnPreparation& preparation,
                                                               const Session& session,
                                                               const Segment& segment) override;

  // How many preparation tasks are registered now.
  size_t Flights();

 private:
  // The own thread of the segment, frozen for the preparation under handoff_id; kErrConflict
  // unless matches (the caller's check of the segment's identities) and the preparation is the
  // segment's.
  Result<acp::OwnThreadContext> FrozenThread(const sync::Context& ctx,
                                             const std::string& handoff_id, bool matches,
                                             const TurnPreparation& preparation,
                                             const Session& session, const Segment& segment);
  // One running preparation task: done ends when the task has ended, cancel ends its context.
  struct Flight {
    sync::WithCancelResult done = sync::WithCancel(sync::Background());
    sync::CancelFunc cancel;
  };

  RuntimeStore* Store() const;
  TargetPreparationStore* Preparations() const;
  // The preparation status of the session's open transition; none without a store, an open
  // transition or a row.
  std::optional<host::TargetPreparationStatus> PreparationStatus(const sync::Context& ctx,
                                                                 const Session& session);
  // Starts the preparation of the committed switch's target when it qualifies; a decision not
  // to prepare is no error.
  Status StartTargetPreparation(const sync::Context& ctx, const Session& session,
                                const SwitchRequest& request);
  void RunPreparation(std::shared_ptr<Flight> flight, sync::Context task_ctx, TargetPreparation row,
                      host::TargetSessionPlan plan);
  std::shared_ptr<Flight> FlightOf(const std::string& preparation_id);
  // Waits until flight's task ended (true) or ctx ended (false).
  static bool Wait(const sync::Context& ctx, const Flight& flight);
  // The cancel's two steps around the store's cancel: the wait for a dispatch in flight, and the
  // retirement of the prepared target after it.
  Status AwaitTargetCancellation(const sync::Context& ctx, std::string_view session_id,
                                 std::string_view transition_id);
  Status RetireCancelledTarget(const sync::Context& ctx, std::string_view session_id,
                               std::string_view transition_id);
  void Report(const errors::Error& err);

  const Deps* deps_;
  // Guards flights_ and makes a reservation and its flight's registration one step.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
  // The preparation tasks still running; the destructor waits for them.
  platform::sync::WaitGroup tasks_;
};

}  // namespace darovidiz::sessionhost::harnessswitch
