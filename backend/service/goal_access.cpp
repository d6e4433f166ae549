// Loading a goal from its projection and exact revision, and who may reach it.
#include <memory>

#include "platform/sync/memo.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/goal_rows.h"
#include "service/session.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// Exact revisions decoded so far, by their stored text: a decoding is a function of the text
// alone, so a text read again is not decoded again. Refusals are never kept.
platform::sync::BoundedMemo<std::shared_ptr<const domain::Goal>>& DecodedRevisions() {
  // The function-local static is built on the first call and then shared by every later caller in
  // the process, so what it hands out must stay unchanged.
  static platform::sync::BoundedMemo<std::shared_ptr<const domain::Goal>> memo(1024, 8u << 20);
  return memo;
}

// Returns a copy in both cases. LoadGoal overwrites status, versions and times on what it gets,
// and through a shared object those writes would show up in later loads of the same text.
errors::Result<domain::Goal> DecodeRevision(std::string_view bytes) {
  if (auto kept = DecodedRevisions().Find(bytes)) return **kept;
  domain::Goal goal = DZ_TRY(DecodeGoal(bytes));
  DecodedRevisions().Remember(bytes, std::make_shared<const domain::Goal>(goal), bytes.size());
  return goal;
}

}  // namespace

// The comparison is exact and case-sensitive: "Admin" or "admin " does not count, and an actor
// without roles is no administrator.
bool IsAdmin(const domain::ActorContext& actor) {
  for (const std::string& role : actor.roles) {
    if (role == "admin" || role == "vantorel:admin") return true;
  }
  return false;
}

errors::Result<LoadedGoal> LoadGoal(const core::CallContext&, store::Tx& tx,
                                    std::string_view workspace_id, std::string_view goal_id) {
  std::optional<GoalRow> row = DZ_TRY(FindGoalRow(tx, workspace_id, goal_id));
  if (!row) return errors::Fail(core::AsError(NotFound("goal", goal_id)));

  // The lookup uses the version the row names, not the newest stored revision, so the row and the
  // snapshot describe the same state of the goal.
  std::optional<std::string> bytes =
      DZ_TRY(FindGoalSnapshot(tx, workspace_id, goal_id, row->goal_version));
  if (!bytes)
    return errors::Fail(IntegrityError("goal projection references a missing exact revision"));
  domain::Goal goal = DZ_TRY(DecodeRevision(*bytes));

  // With "s1" in the row, a snapshot naming "s2" is refused and a snapshot naming none gets "s1".
  // A row without a creating session leaves the snapshot's own value standing.
  if (row->created_session_id) {
    if (goal.origin_session_id && *goal.origin_session_id != *row->created_session_id) {
      return errors::Fail(IntegrityError("goal creation identity does not match its revision"));
    }
    goal.origin_session_id = row->created_session_id;
  }

  LoadedGoal loaded;
  loaded.root_goal_id = row->root_goal_id ? *row->root_goal_id : std::string(goal_id);

  // A root's own row holds its stream's version; only a subgoal reads its root's.
  std::optional<int64_t> stream_version;
  // A goal counts as a root both when its row names no root and when the row names the goal
  // itself.
  if (loaded.root_goal_id != goal_id) {
    stream_version = DZ_TRY(FindStreamVersion(tx, workspace_id, loaded.root_goal_id));
    if (!stream_version) return errors::Fail(IntegrityError("goal root projection is missing"));
  } else {
    stream_version = row->stream_version;
    // The outer optional is set even when the row's session is null. That tells "read, and there
    // is none" apart from "not read", so the session check needs no second query for a root.
    loaded.root_created_session = row->created_session_id;
  }

  const Instant updated = DZ_TRY(ParseTime(row->updated_at));
  // The row's values replace those frozen in the snapshot. For a subgoal the stream version is the
  // one read from its root, not the one in its own row.
  goal.status = std::move(row->status);
  goal.goal_version = row->goal_version;
  goal.stream_version = *stream_version;
  goal.updated_at = updated;
  loaded.goal = std::move(goal);
  return loaded;
}

// Membership is looked up on the root goal, so a row held only on a subgoal does not admit the
// actor. A database error ends the check as that error and is not taken for a missing membership.
errors::Status AuthorizeMembership(const core::CallContext&, store::Tx& tx,
                                   std::string_view root_goal_id, const core::CommandMeta& meta) {
  if (IsAdmin(meta.actor)) return {};
  std::vector<std::string> candidates{meta.actor.actor_id};
  // An agent id equal to the actor id would only repeat the same query.
  if (meta.actor.agent_id && *meta.actor.agent_id != meta.actor.actor_id) {
    candidates.push_back(*meta.actor.agent_id);
  }
  for (const std::string& member : candidates) {
    if (DZ_TRY(MembershipExists(tx, meta.workspace.workspace_id, root_goal_id, member, true))) {
      return {};
    }
  }
  return errors::Fail(DeniedError("actor is not an active member of the goal stream"));
}

// The root's creating session: known is the one its row gave in this transaction already.
errors::Status AuthorizeSessionGoal(const core::CallContext& ctx, store::Tx& tx,
                                    std::string_view root_goal_id, const core::CommandMeta& meta,
                                    const std::optional<std::optional<std::string>>& known,
                                    std::optional<SessionRow>* session) {
  if (meta.session_id.empty()) return {};
  // Whatever reason the lookup gives for failing, the caller sees this one denial.
  // ValidateExistingSessionRoot hands the original failure on instead.
  errors::Result<SessionRow> owned = OwnedContinuitySession(ctx, tx, meta.session_id, meta);
  if (!owned) {
    return errors::Fail(DeniedError("session goal access requires its owned continuity session"));
  }
  // A known value that is itself empty means the root has no creating session. That ends in the
  // denial below, not in another read.
  const std::optional<std::string> created_session =
      known ? *known : DZ_TRY(GoalCreatedSession(tx, meta.workspace.workspace_id, root_goal_id));
  if (!created_session || *created_session != meta.session_id) {
    return errors::Fail(DeniedError("this goal belongs to another session"));
  }
  // Handed over only after both checks, so a denied caller's output stays untouched.
  if (session != nullptr) *session = std::move(*owned);
  return {};
}

errors::Status Authorize(const core::CallContext& ctx, store::Tx& tx, std::string_view root_goal_id,
                         const core::CommandMeta& meta) {
  // Passing no known session makes the check read the root's creating session itself, since only
  // the root's id is at hand here.
  DZ_TRY(AuthorizeSessionGoal(ctx, tx, root_goal_id, meta, std::nullopt));
  return AuthorizeMembership(ctx, tx, root_goal_id, meta);
}

errors::Result<LoadedGoal> AuthorizeGoal(const core::CallContext& ctx, store::Tx& tx,
                                         std::string_view goal_id, const core::CommandMeta& meta) {
  // Loading comes first because both checks need the root id. A missing goal is therefore reported
  // as "not_found" before access is looked at.
  LoadedGoal loaded = DZ_TRY(LoadGoal(ctx, tx, meta.workspace.workspace_id, goal_id));
  DZ_TRY(AuthorizeSessionGoal(ctx, tx, loaded.root_goal_id, meta, loaded.root_created_session,
                              &loaded.session));
  DZ_TRY(AuthorizeMembership(ctx, tx, loaded.root_goal_id, meta));
  return loaded;
}

errors::Status ValidateExistingSessionRoot(const core::CallContext& ctx, store::Tx& tx,
                                           std::string_view root_goal_id,
                                           const core::CommandMeta& meta) {
  // Unlike AuthorizeSessionGoal, there is no early pass for an empty session id. The test is on
  // the session row's own root binding, not on who created the root, and a session bound to no
  // root is denied.
  SessionRow session = DZ_TRY(OwnedContinuitySession(ctx, tx, meta.session_id, meta));
  if (session.root_goal_id && *session.root_goal_id == root_goal_id) return {};
  return errors::Fail(DeniedError("session is not bound to this goal stream"));
}

}  // namespace darovidiz::service
