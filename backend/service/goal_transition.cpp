// Goal transitions: the completion handshake and the move with its parent links and event.
#include <set>

#include <fmt/format.h>

#include "core/contract.h"
#include "core/fault.h"
#include "internal/policy/policy.h"
#include "service/checkpoint.h"
#include "service/event.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/goal_rows.h"
#include "service/runner.h"
#include "service/session.h"

namespace darovidiz::service {

// Both states go into the sentence through Quote and into the metadata unchanged, so a client can
// read them without taking the text apart.
core::Fault InvalidTransitionFault(std::string_view current, std::string_view target) {
  core::Fault f =
      Fault("invalid_goal_transition", fmt::format("Goal cannot transition from {} to {}.",
                                                   errors::Quote(current), errors::Quote(target)));
  f.metadata.Set("current_status", canonical::Value(current));
  f.metadata.Set("target_status", canonical::Value(target));
  return f;
}

namespace {

// The refusal of a completion without its checkpoint and evidence anchors.
errors::Error HandshakeRequired() {
  // The metadata names the operation to use and the two fields it needs, so a client can correct
  // its call without parsing the message.
  core::Fault f = Fault("completion_handshake_required",
                        "Goal completion requires explicit current criterion evidence and its "
                        "exact verified completion checkpoint; use vantorel_complete.");
  f.metadata.Set("required_operation", canonical::Value("vantorel_complete"));
  f.metadata.Set("required_fields", canonical::Value(canonical::Array{
                                        canonical::Value("required_checkpoint_id"),
                                        canonical::Value("required_criterion_evidence")}));
  return core::AsError(std::move(f));
}

}  // namespace

// Checks the shape of the command first, then gives RunCommand a closure that authorizes, verifies
// and writes on the one transaction it receives. An early return from the closure reports the
// fault and skips the writes after it.
errors::Result<core::Outcome<domain::Goal>> Service::TransitionGoal(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::TransitionGoalCommand& cmd) {
  {
    // Two drafts for "c-1" make the second insert return false and refuse the command, whatever
    // its target. The views point into cmd, which outlives the set.
    std::set<std::string_view> ids;
    for (const domain::CriterionEvidenceDraft& d : cmd.required_criterion_evidence) {
      if (!ids.insert(d.criterion_id).second) {
        return errors::Fail(
            ValidationError("completion evidence criterion_id values must be unique"));
      }
    }
  }
  const bool completing = cmd.target_status == "completed";
  // One anchor is enough to count: pausing with evidence but no checkpoint is refused as well.
  const bool anchored = cmd.required_checkpoint_id || !cmd.required_criterion_evidence.empty();
  if (!completing && anchored) {
    return errors::Fail(ValidationError(
        "completion checkpoint and evidence anchors can only be used for goal completion"));
  }
  // Worked out here but refused inside the closure, after AuthorizeGoal, so an actor without
  // access gets the authorization fault first.
  const bool handshake_incomplete =
      completing && (!cmd.required_checkpoint_id || cmd.required_criterion_evidence.empty());
  const canonical::Value request = DZ_TRY(TransitionGoalRequest(meta, cmd));
  const Service& service = *this;
  CommandExecute<domain::Goal> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<CommandValue<domain::Goal>> {
    const Instant now = DZ_TRY(Now());
    LoadedGoal loaded = DZ_TRY(AuthorizeGoal(c, tx, cmd.goal_id, meta));
    DZ_TRY(EnsureSession(c, &service, tx, loaded.root_goal_id, now, meta,
                         loaded.session ? &*loaded.session : nullptr));
    if (handshake_incomplete) return errors::Fail(HandshakeRequired());
    // Compared before the swaps so that the fault can carry both current versions. The expected
    // stream version is left to the swap on the root stream below.
    if (loaded.goal.goal_version != cmd.expected_goal_version) {
      return errors::Fail(core::AsError(VersionFault(
          cmd.expected_stream_version, loaded.goal.stream_version, loaded.goal.goal_version)));
    }
    if (completing) {
      DZ_TRY(VerifyCompletionCheckpoint(
          c, tx, CompletionCheck{meta, loaded.goal, loaded.root_goal_id, cmd}));
    }
    if (!policy::IsGoalTransitionAllowed(loaded.goal.status, cmd.target_status)) {
      return errors::Fail(
          core::AsError(InvalidTransitionFault(loaded.goal.status, cmd.target_status)));
    }
    // Blockers are gathered once the transition itself is allowed, and the fault carries the whole
    // list, not just the first.
    if (completing) {
      std::vector<domain::CompletionBlocker> blockers =
          DZ_TRY(CompletionBlockers(c, tx, meta, loaded));
      if (!blockers.empty()) {
        core::Fault f = Fault("completion_blocked", "Goal completion is blocked.");
        f.blockers = std::move(blockers);
        return errors::Fail(core::AsError(std::move(f)));
      }
    }
    const std::string& workspace = meta.workspace.workspace_id;
    // The stream version lives on the root's row, so changes anywhere in the tree compete for this
    // swap. A command expecting 4 moves it to 5, and fails if another got there first.
    DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, workspace, loaded.root_goal_id,
                         cmd.expected_stream_version, cmd.expected_stream_version + 1, now));
    DZ_TRY(tx.CASVersion(store::kVersionTargetGoal, workspace, cmd.goal_id,
                         cmd.expected_goal_version, cmd.expected_goal_version + 1, now));
    const int64_t stream = cmd.expected_stream_version + 1;
    // The goal is moved out of loaded, so later steps use loaded for its root id alone. Adding 1
    // to the version matches the swap above because equality with the expected version was
    // checked.
    domain::Goal goal = std::move(loaded.goal);
    goal.status = cmd.target_status;
    goal.goal_version += 1;
    goal.stream_version = stream;
    goal.updated_at = now;
    DZ_TRY(UpdateGoalStatus(tx, cmd.reason, domain::IsTerminalGoalStatus(cmd.target_status), now,
                            goal));
    DZ_TRY(InsertGoalRevision(service, tx, meta.session_id, goal, now));
    // Runs after the goal has its new status and versions, since parent links copy them. The false
    // means that the goal is not new, so a parent without its link is an integrity error.
    DZ_TRY(RefreshParentLinks(c, service, tx, stream, meta.session_id, false, goal, now));
    canonical::Object payload = DZ_TRY(GoalEventPayload(goal));
    payload.Set("reason", TextOrNull(cmd.reason));
    DZ_TRY(AppendEvent(c, service, tx, loaded.root_goal_id, stream, payload, meta,
                       domain::kEventGoalTransitioned, now, {}));
    return GoalValue(std::move(goal), core::kStatusOK, stream);
  };
  // The closure captures locals and parameters by reference, so it must not be kept or run after
  // this call returns.
  return RunCommand<domain::Goal>(ctx, *this, core::kOpTransitionGoal, request,
                                  GoalReplay(meta, cmd.goal_id, core::kStatusOK), execute, meta);
}

}  // namespace darovidiz::service
