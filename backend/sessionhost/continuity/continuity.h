// The continuity controls of a session's bound Core goal: which intents the session can take
// now (the readiness projection); the clear that abandons the goal (binding and history kept)
// once the runtime boundary held exactly its fence; the pause renewal read that recognises a
// pause whose cancelled first turn has settled; the revision of the session's base agent policy;
// and the pause that records a Core checkpoint of the
// goal's recorded state, proves that it reads back and moves the goal to paused, all under the
// runtime store's policy-revision fence so that no turn runs meanwhile. A pause met by a running
// turn marks the pause and asks that turn to stop instead.
//
//   continuity::Deps deps{core, store, journal, &front_goal_scope};
//   continuity::Controls controls(&deps);  // the host's ContinuityControls
//   options.continuity = &controls;
//   auto host = host::Host::New(...); deps.host = host.get();   // before the first request
//
// Every Core command runs under an idempotency key derived from the intent, so a retry of the
// same intent replays each recorded phase and continues where it stopped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/route/readonly_context.h"
#include "core/contract.h"
#include "internal/canonical/value.h"
#include "sessionhost/frontgoal/frontgoal.h"
#include "sessionhost/host/continuity.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/public_projections.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::continuity {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Result;
using errors::Status;

// None is owned; the host is set once it is built and before the first request.
struct Deps {
  core::Service* core = nullptr;
  RuntimeStore* store = nullptr;
  host::Journal* journal = nullptr;
  // The Core's side of the front-goal scope, which the pause renewal reads twice.
  frontgoal::Scope* scope = nullptr;
  // Revises a session's agent policy in the Core; without it no revision is offered.
  runtimepolicy::controller::PolicyReviser* reviser = nullptr;
  host::Host* host = nullptr;
};

// The identifiers an intent derives: the prefix and the lower-case hex SHA-256 of the parts
// joined by NUL bytes.
struct IntentIDs {
  std::string fence_key;       // "continuity_" op, key
  std::string read_key;        // "continuity_read_" op, sid, key
  std::string checkpoint_id;   // "pausecp_" sid, key
  std::string checkpoint_key;  // "continuity_checkpoint_" sid, key
  std::string verify_key;      // "continuity_verify_" sid, key
  std::string pause_key;       // "continuity_pause_" sid, key
  std::string resume_key;      // "continuity_resume_" sid, key
  std::string replay_scope;    // "sessionhost_continuity_" op
};
IntentIDs IntentIDsOf(std::string_view op, std::string_view session_id, std::string_view key);

// The canonical digest of {operation, goal_id, session_id, request}, the request being the
// control as JSON with absent optional members left out (a clear's with all six members).
Result<std::string> IntentFingerprint(std::string_view op, std::string_view goal_id,
                                      std::string_view session_id,
                                      const host::ContinuityControl& control);
Result<std::string> ClearFingerprint(std::string_view goal_id, std::string_view session_id,
                                     const host::GoalClearControl& control);

// The bounded projection of a verified checkpoint a resumed turn carries: the summary at most
// 1500 bytes, at most four next actions and four blockers of at most 400 bytes each; the rest of
// the working state is left out.
acp::VerifiedCheckpointContext VerifiedContextOf(const domain::Checkpoint& checkpoint);
// The continuity frame of a resumed turn: the fixed text naming the goal, then the context's
// JSON inside <vantorel_verified_checkpoint>.
Result<std::string> ResumeFrame(std::string_view goal_id,
                                const acp::VerifiedCheckpointContext& context);

class Controls final : public host::ContinuityControls {
 public:
  explicit Controls(const Deps* deps) : deps_(deps) {}

  Result<canonical::Value> Readiness(const sync::Context& ctx,
                                     std::string_view session_id) override;
  Result<canonical::Value> Pause(const sync::Context& ctx, std::string_view host_id,
                                 std::string_view session_id,
                                 const host::ContinuityControl& control) override;
  Result<host::TurnStatus> Resume(const sync::Context& ctx, std::string_view host_id,
                                  std::string_view session_id,
                                  const host::ContinuityControl& control) override;
  Result<canonical::Value> Clear(const sync::Context& ctx, std::string_view session_id,
                                 const host::GoalClearControl& control) override;
  Result<host::PolicyProjection> ReviseAgentPolicy(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      const host::Lease& lease, const host::AgentPolicyRevision& revision) override;
  Result<canonical::Value> PauseRenewal(const sync::Context& ctx, std::string_view host_id,
                                        std::string_view session_id,
                                        const host::PauseRenewalRequest& request) override;

 private:
  // What the admission of an intent leaves: the Core session and its bound goal, the intent's
  // identifiers and the fence (no id for a completed replay).
  struct Admitted {
    core::SessionReceipt receipt;
    domain::Goal goal;
    IntentIDs ids;
    std::string fence_id;
  };

  using Preflight = std::function<Status(const core::SessionReceipt&)>;

  core::CommandMeta Meta(std::string_view session_id, std::string idempotency_key = "") const;
  // The admission pause and resume share: the bound goal, the fence, a replay recognised by the
  // Core's recorded resume-bundle read, else the goal's status and versions and then preflight
  // (each refusal giving the fence back).
  Result<Admitted> Admit(const sync::Context& ctx, std::string_view op, std::string_view session_id,
                         const host::ContinuityControl& control, const Preflight& preflight);
  // err, or when it is a Core version conflict while the fence is held, the fence given back and
  // the continuity conflict in its place.
  Status GuardVersionConflict(const sync::Context& ctx, std::string_view session_id,
                              const std::string& fence_id, const errors::Error& err);
  Result<canonical::Value> CancelForPause(const sync::Context& ctx, std::string_view session_id,
                                          const domain::Goal& goal,
                                          const host::ContinuityControl& control);
  Result<canonical::Value> RecordPause(const sync::Context& ctx, std::string_view session_id,
                                       const domain::Goal& goal, const IntentIDs& ids,
                                       const host::ContinuityControl& control,
                                       std::string& fence_id);

  // The checks of a resume before anything is written: the selection on the host's capability,
  // the input's size, the prompt's frames, the session's route and a new turn key.
  Status ResumePreflight(const sync::Context& ctx, std::string_view host_id,
                         std::string_view session_id, const core::SessionReceipt& receipt,
                         const host::TurnRequest& turn);
  Result<host::TurnStatus> RecordResume(const sync::Context& ctx, std::string_view host_id,
                                        std::string_view session_id, const Admitted& admitted,
                                        const host::ContinuityControl& control,
                                        host::TurnRequest turn);

  const Deps* deps_;
};

}  // namespace darovidiz::sessionhost::continuity
