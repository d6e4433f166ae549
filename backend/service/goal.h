// Goals: loading a goal consistently from its projection row, its exact revision and its root's
// stream version; deciding whether a caller may act on a goal stream; and the row writers that
// goal creation, update and transition share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/commands.h"
#include "core/fault.h"
#include "core/meta.h"
#include "internal/canonical/canonical.h"
#include "internal/canonical/value.h"
#include "internal/domain/context.h"
#include "internal/domain/goal.h"
#include "internal/domain/manifest.h"
#include "platform/errors/errors.h"
#include "service/goal_rows.h"
#include "service/runner.h"
#include "service/service.h"
#include "service/session.h"
#include "store/store.h"

namespace darovidiz::service {

// A goal as loaded, with the id of the root goal of its tree (its own id for a root goal).
struct LoadedGoal {
  domain::Goal goal;
  std::string root_goal_id;
  // The root's creating session as its row holds it, when the goal is its own root (the row was
  // read already); none otherwise.
  std::optional<std::optional<std::string>> root_created_session;
  // The meta's session as the session check read it in this transaction (the actor's own
  // continuity session, its capability filled in); none when the meta names no session.
  std::optional<SessionRow> session;
};

// Whether one of the actor's roles is exactly "admin" or "vantorel:admin".
bool IsAdmin(const domain::ActorContext& actor);

// The goal of the workspace with that id: the revision at the row's goal version, with status,
// goal version and updated_at from the row, the stream version from the root goal's row and the
// origin session from the row's creating session when it has one. "not_found" for a missing
// row; "integrity_error" for a missing revision, a snapshot that does not decode, a creating
// session that contradicts the snapshot's, a missing root row or an unreadable updated_at; any
// other database error unchanged. Reads only.
errors::Result<LoadedGoal> LoadGoal(const core::CallContext& ctx, store::Tx& tx,
                                    std::string_view workspace_id, std::string_view goal_id);

// Passes for an administrator, or when the actor id (then the agent id, when it differs) holds
// an active membership of the root goal; else "authorization_denied" "actor is not an active
// member of the goal stream". Reads only.
errors::Status AuthorizeMembership(const core::CallContext& ctx, store::Tx& tx,
                                   std::string_view root_goal_id, const core::CommandMeta& meta);

// Passes when the meta names no session, or names the actor's own continuity session that
// created the root goal; "authorization_denied" otherwise ("session goal access requires its
// owned continuity session", "this goal belongs to another session"). Reads only; the root's
// creating session is read unless known (as the root's row gave it in this transaction). With
// session, the session row the check read is kept there when it passes.
errors::Status AuthorizeSessionGoal(
    const core::CallContext& ctx, store::Tx& tx, std::string_view root_goal_id,
    const core::CommandMeta& meta,
    const std::optional<std::optional<std::string>>& known = std::nullopt,
    std::optional<SessionRow>* session = nullptr);

// The session check, then the membership check: both must pass, an administrator included.
errors::Status Authorize(const core::CallContext& ctx, store::Tx& tx, std::string_view root_goal_id,
                         const core::CommandMeta& meta);

// LoadGoal in the meta's workspace, then Authorize on the goal's root stream.
errors::Result<LoadedGoal> AuthorizeGoal(const core::CallContext& ctx, store::Tx& tx,
                                         std::string_view goal_id, const core::CommandMeta& meta);

// The meta's session is the actor's own continuity session (its failures unchanged) and is bound
// to root_goal_id; else "authorization_denied" "session is not bound to this goal stream". Used
// by the replays of goal commands. Reads only.
errors::Status ValidateExistingSessionRoot(const core::CallContext& ctx, store::Tx& tx,
                                           std::string_view root_goal_id,
                                           const core::CommandMeta& meta);

// The text, or null when there is none.
canonical::Value TextOrNull(const std::optional<std::string>& text);
// The goal's canonical form decoded back: texts trimmed, defaults applied; either failure is a
// validation fault with the error's text.
errors::Result<domain::Goal> Normalized(const domain::Goal& goal);
// The payload of a goal event: {"goal": the goal's canonical object}; callers add more.
errors::Result<canonical::Object> GoalEventPayload(const domain::Goal& goal);
// A goal command's answer: the goal, its stored bytes, the status and the stream version.
errors::Result<CommandValue<domain::Goal>> GoalValue(domain::Goal goal, int64_t status,
                                                     int64_t stream);

// The replay of a command on one existing goal: authorize on the goal's current state, require
// the meta's session bound to its root, then hand back the stored goal and receipt unchanged
// with status.
CommandReplay<domain::Goal> GoalReplay(const core::CommandMeta& meta, std::string goal_id,
                                       int64_t status);

// Whether the actor may see the drift event (loaded in the meta's workspace; its load failures,
// "not_found" among them, unchanged). Reads only.
errors::Result<bool> DriftVisible(const core::CallContext& ctx, store::Tx& tx,
                                  std::string_view drift_event_id, const core::CommandMeta& meta);

// What stops the loaded goal from completing: the goal policy's blockers, then every criterion
// not satisfied ("criterion_unsatisfied") or satisfied without evidence ("evidence_missing")
// that the policy did not already report, then the open conflicts of the stream whose memories
// the actor may all see, then the open warn or block drift of the goal or of the whole stream
// that the actor may see. Reads only.
errors::Result<std::vector<domain::CompletionBlocker>> CompletionBlockers(
    const core::CallContext& ctx, store::Tx& tx, const core::CommandMeta& meta,
    const LoadedGoal& loaded);

// Projections of record lists.

// The canonical values of the records, in order; the first failure stops it.
template <class R>
errors::Result<canonical::Array> ProjectValueList(const std::vector<R>& records) {
  canonical::Array out;
  out.reserve(records.size());
  for (const R& record : records) {
    errors::Result<canonical::Value> v = domain::Canonical(record);
    if (!v) return errors::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// The canonical JSON text of the array of the records' canonical values.
template <class R>
errors::Result<std::string> ProjectList(const std::vector<R>& records) {
  errors::Result<canonical::Array> values = ProjectValueList(records);
  if (!values) return errors::Fail(values.error());
  return canonical::Encode(canonical::Value(std::move(*values)));
}

// Faults of goal writes.

// "version_conflict" (409) "The stream or aggregate version has changed." with the current
// stream_version (and goal_version when given) and the metadata expected_stream_version.
core::Fault VersionFault(int64_t expected_stream_version, int64_t current_stream_version,
                         std::optional<int64_t> current_goal_version);
// "invalid_goal_transition" (409) "Goal cannot transition from %q to %q." with the metadata
// current_status and target_status.
core::Fault InvalidTransitionFault(std::string_view current, std::string_view target);

// An "active" membership of member on the goal with the role, unless the member already has a
// row there (whatever its role and status).
errors::Status InsertMembershipIfMissing(const core::CallContext& ctx, const Service& service,
                                         store::Tx& tx, std::string_view workspace_id,
                                         std::string_view goal_id, std::string_view member_id,
                                         std::string_view role, Instant at);
// "owner" on the goal for the actor and the owner; for a subgoal also "member" on the root.
errors::Status EnsureMemberships(const core::CallContext& ctx, const Service& service,
                                 store::Tx& tx, std::string_view goal_id,
                                 std::string_view root_goal_id, const core::CommandMeta& meta,
                                 std::string_view owner, Instant at);
// Walks from the changed goal up to its root: every ancestor gets its link to the child
// replaced (or, for the first parent of a new goal, appended), its goal version advanced by
// compare-and-swap, its stream version set and a new revision. An ancestor without the link is
// "integrity_error" "parent goal snapshot is missing its direct-child link".
errors::Status RefreshParentLinks(const core::CallContext& ctx, const Service& service,
                                  store::Tx& tx, int64_t stream_version,
                                  std::string_view session_id, bool creating,
                                  const domain::Goal& goal, Instant at);

// Request forms hashed and stored with the receipts.

// create_goal: the goal as the caller described it (goal_id null when the caller gave none),
// parent, owner, flag, actor, session and expected stream version.
errors::Result<canonical::Value> CreateGoalRequest(const std::optional<std::string>& goal_id,
                                                   const core::CommandMeta& meta,
                                                   const core::CreateGoalCommand& cmd);
// update_goal: the goal id, the present changes only, actor, session and both versions.
errors::Result<canonical::Value> UpdateGoalRequest(const core::UpdateGoalCommand& cmd,
                                                   const core::CommandMeta& meta);
// transition_goal: the move, actor, session and both versions, with the completion anchors
// only for a completion that names them.
errors::Result<canonical::Value> TransitionGoalRequest(const core::CommandMeta& meta,
                                                       const core::TransitionGoalCommand& cmd);

}  // namespace darovidiz::service
