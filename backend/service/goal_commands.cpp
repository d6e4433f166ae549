// The goal commands: create, read, list and update, the request forms they hash, the
// memberships and parent links a write keeps current.
#include <optional>
#include <utility>

#include "core/contract.h"
#include "core/fault.h"
#include "service/event.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/goal_rows.h"
#include "service/meta.h"
#include "service/runner.h"
#include "service/session.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// Order and duplicates are kept, and an empty list becomes an empty array rather than null.
canonical::Value Texts(const std::vector<std::string>& texts) {
  canonical::Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return canonical::Value(std::move(out));
}

}  // namespace

// The expected stream version goes into the metadata and the current ones into current_versions,
// so a caller can see both sides of the conflict. The goal version is left out when there is none
// to report, as when a new root goal is refused in CreateGoal.
core::Fault VersionFault(int64_t expected_stream_version, int64_t current_stream_version,
                         std::optional<int64_t> current_goal_version) {
  core::Fault f = Fault("version_conflict", "The stream or aggregate version has changed.");
  f.current_versions["stream_version"] = current_stream_version;
  if (current_goal_version) f.current_versions["goal_version"] = *current_goal_version;
  f.metadata.Set("expected_stream_version", canonical::Value(expected_stream_version));
  return f;
}

// The lookup does not take the role, so a member who already has a row keeps it as it is: an
// "owner" is not turned into a "member" by a later call. An id is drawn only when a row is really
// to be written.
errors::Status InsertMembershipIfMissing(const core::CallContext&, const Service& service,
                                         store::Tx& tx, std::string_view workspace_id,
                                         std::string_view goal_id, std::string_view member_id,
                                         std::string_view role, Instant at) {
  if (DZ_TRY(MembershipExists(tx, workspace_id, goal_id, member_id, false))) return {};
  const std::string id = DZ_TRY(service.NewID());
  return InsertMembershipRow(tx, id, workspace_id, goal_id, member_id, role, at);
}

// The actor and the owner, when they differ, each become "owner" of the goal, and for a subgoal
// also "member" of its root. With actor u-1 and owner a-1, a new subgoal asks for four rows;
// whoever created the root already has one there, and that insert is skipped.
errors::Status EnsureMemberships(const core::CallContext& ctx, const Service& service,
                                 store::Tx& tx, std::string_view goal_id,
                                 std::string_view root_goal_id, const core::CommandMeta& meta,
                                 std::string_view owner, Instant at) {
  std::vector<std::string_view> members{meta.actor.actor_id};
  if (owner != meta.actor.actor_id) members.push_back(owner);
  const std::string& workspace = meta.workspace.workspace_id;
  for (std::string_view member : members) {
    DZ_TRY(InsertMembershipIfMissing(ctx, service, tx, workspace, goal_id, member, "owner", at));
    if (goal_id != root_goal_id) {
      DZ_TRY(InsertMembershipIfMissing(ctx, service, tx, workspace, root_goal_id, member, "member",
                                       at));
    }
  }
  return {};
}

// Climbs from the goal to its root and writes a new revision of each ancestor, because a parent's
// snapshot holds a copy of its direct children's status and versions. The goal passed in must
// already carry its new versions. For a goal at version 3 under a parent at 5 under a root at 8,
// the parent records 3 and becomes 6, then the root records 6 and becomes 9.
errors::Status RefreshParentLinks(const core::CallContext& ctx, const Service& service,
                                  store::Tx& tx, int64_t stream_version,
                                  std::string_view session_id, bool creating,
                                  const domain::Goal& goal, Instant at) {
  domain::Goal child = goal;
  bool first = true;
  while (child.parent_goal_id) {
    LoadedGoal parent = DZ_TRY(LoadGoal(ctx, tx, child.workspace_id, *child.parent_goal_id));
    domain::SubgoalLink link;
    link.goal_id = child.goal_id;
    link.required = child.required_for_parent;
    link.status = child.status;
    link.goal_version = child.goal_version;
    // Each link and ancestor touched by one command gets the same stream version, as they all
    // belong to the one root stream.
    link.stream_version = stream_version;

    std::vector<domain::SubgoalLink> links = parent.goal.subgoals;
    bool found = false;
    for (domain::SubgoalLink& existing : links) {
      if (existing.goal_id == child.goal_id) {
        existing = link;
        found = true;
      }
    }
    if (!found) {
      // Only the direct parent of a goal being created may lack the link. Higher up, or on an
      // update, each parent should already know its child, so a missing link is reported as
      // damaged data instead of being added silently.
      if (!(first && creating)) {
        return errors::Fail(
            IntegrityError("parent goal snapshot is missing its direct-child link"));
      }
      links.push_back(link);
    }
    // The version is claimed before the revision is written, so a parent changed since it was
    // loaded stops the climb here.
    DZ_TRY(tx.CASVersion(store::kVersionTargetGoal, child.workspace_id, parent.goal.goal_id,
                         parent.goal.goal_version, parent.goal.goal_version + 1, at));
    parent.goal.subgoals = std::move(links);
    parent.goal.goal_version += 1;
    parent.goal.stream_version = stream_version;
    parent.goal.updated_at = at;
    DZ_TRY(InsertGoalRevision(service, tx, session_id, parent.goal, at));
    // The parent becomes the child of the next round with its version already raised, which is the
    // version the grandparent's link must show.
    child = std::move(parent.goal);
    first = false;
  }
  return {};
}

// The goal id comes in separately because it is null when the caller gave none. Hashing the
// generated id instead would make a retry of the same command look like a different request.
// Optional texts are written as null here, so their keys are present either way.
errors::Result<canonical::Value> CreateGoalRequest(const std::optional<std::string>& goal_id,
                                                   const core::CommandMeta& meta,
                                                   const core::CreateGoalCommand& cmd) {
  canonical::Array constraints = DZ_TRY(ProjectValueList(cmd.constraints));
  canonical::Array criteria = DZ_TRY(ProjectValueList(cmd.criteria));
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
  canonical::Object goal;
  goal.Set("goal_id", TextOrNull(goal_id));
  goal.Set("parent_goal_id", TextOrNull(cmd.parent_goal_id));
  goal.Set("title", canonical::Value(cmd.title));
  goal.Set("description", canonical::Value(cmd.description));
  goal.Set("status", canonical::Value(cmd.status));
  goal.Set("constraints", canonical::Value(std::move(constraints)));
  goal.Set("criteria", canonical::Value(std::move(criteria)));
  goal.Set("tags", Texts(cmd.tags));
  canonical::Object request;
  request.Set("goal", canonical::Value(std::move(goal)));
  request.Set("parent_goal_id", TextOrNull(cmd.parent_goal_id));
  request.Set("owner_id", TextOrNull(cmd.owner_id));
  request.Set("required_for_parent", canonical::Value(cmd.required_for_parent));
  request.Set("actor", std::move(actor));
  request.Set("session_id", canonical::Value(meta.session_id));
  request.Set("expected_stream_version", canonical::Value(cmd.expected_stream_version));
  return canonical::Value(std::move(request));
}

// Only the fields the caller sent get a key under "changes". Leaving tags out gives no key, while
// sending an empty list gives an empty array, so "keep the tags" and "clear the tags" are distinct
// requests.
errors::Result<canonical::Value> UpdateGoalRequest(const core::UpdateGoalCommand& cmd,
                                                   const core::CommandMeta& meta) {
  canonical::Object changes;
  if (cmd.title) changes.Set("title", canonical::Value(*cmd.title));
  if (cmd.description) changes.Set("description", canonical::Value(*cmd.description));
  if (cmd.tags) changes.Set("tags", Texts(*cmd.tags));
  if (cmd.constraints) {
    changes.Set("constraints", canonical::Value(DZ_TRY(ProjectValueList(*cmd.constraints))));
  }
  if (cmd.criteria) {
    changes.Set("criteria", canonical::Value(DZ_TRY(ProjectValueList(*cmd.criteria))));
  }
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
  canonical::Object request;
  request.Set("goal_id", canonical::Value(cmd.goal_id));
  request.Set("changes", canonical::Value(std::move(changes)));
  request.Set("actor", std::move(actor));
  request.Set("session_id", canonical::Value(meta.session_id));
  request.Set("expected_stream_version", canonical::Value(cmd.expected_stream_version));
  request.Set("expected_goal_version", canonical::Value(cmd.expected_goal_version));
  return canonical::Value(std::move(request));
}

errors::Result<canonical::Value> TransitionGoalRequest(const core::CommandMeta& meta,
                                                       const core::TransitionGoalCommand& cmd) {
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
  canonical::Object request;
  request.Set("goal_id", canonical::Value(cmd.goal_id));
  request.Set("target_status", canonical::Value(cmd.target_status));
  request.Set("reason", TextOrNull(cmd.reason));
  request.Set("actor", std::move(actor));
  request.Set("session_id", canonical::Value(meta.session_id));
  request.Set("expected_stream_version", canonical::Value(cmd.expected_stream_version));
  request.Set("expected_goal_version", canonical::Value(cmd.expected_goal_version));
  // The checkpoint and evidence enter the form only for a completion, and only when given; they
  // have no null placeholder. Adding one would change the form of requests that do not carry them.
  if (cmd.target_status == "completed") {
    if (cmd.required_checkpoint_id) {
      request.Set("required_checkpoint_id", canonical::Value(*cmd.required_checkpoint_id));
    }
    if (!cmd.required_criterion_evidence.empty()) {
      request.Set("required_criterion_evidence",
                  canonical::Value(DZ_TRY(ProjectValueList(cmd.required_criterion_evidence))));
    }
  }
  return canonical::Value(std::move(request));
}

// Encodes the goal to its canonical form and decodes it again, so the goal that gets stored is one
// the decoder accepts. A failure on either side is returned as a validation fault, since the
// contents come from the caller's command.
errors::Result<domain::Goal> Normalized(const domain::Goal& goal) {
  errors::Result<canonical::Value> v = domain::Canonical(goal);
  if (!v) return errors::Fail(ValidationError(v.error().Message()));
  errors::Result<domain::Goal> decoded = domain::DecodeGoal("goal", *v);
  if (!decoded) return errors::Fail(ValidationError(decoded.error().Message()));
  return std::move(*decoded);
}

// An absent text becomes an explicit null; an empty text stays an empty text, so the two remain
// different.
canonical::Value TextOrNull(const std::optional<std::string>& text) {
  if (!text) return canonical::Value(canonical::Null{});
  return canonical::Value(*text);
}

errors::Result<canonical::Object> GoalEventPayload(const domain::Goal& goal) {
  canonical::Value v = DZ_TRY(domain::Canonical(goal));
  canonical::Object payload;
  payload.Set("goal", std::move(v));
  return payload;
}

// The JSON is encoded before the goal is moved into the result. A replay puts the recorded
// response text in this same place, so both paths return a goal together with its encoded form.
errors::Result<CommandValue<domain::Goal>> GoalValue(domain::Goal goal, int64_t status,
                                                     int64_t stream) {
  std::string json = DZ_TRY(EncodeProjector(goal));
  return CommandValue<domain::Goal>{std::move(goal), std::move(json), status, stream};
}

// Answers a repeated command from its recorded response, after checking access and the session
// root against the current state: a caller who has since lost access gets the refusal, not the old
// answer. The meta and id are captured by value because the function outlives this call. The goal
// returned is the recorded one, even if it has changed since.
CommandReplay<domain::Goal> GoalReplay(const core::CommandMeta& meta, std::string goal_id,
                                       int64_t status) {
  return [meta, goal_id = std::move(goal_id), status](
             const core::CallContext& ctx, store::Tx& tx,
             const store::IdempotencyRecord& record) -> errors::Result<CommandValue<domain::Goal>> {
    LoadedGoal current = DZ_TRY(AuthorizeGoal(ctx, tx, goal_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(ctx, tx, current.root_goal_id, meta));
    domain::Goal stored = DZ_TRY(DecodeGoal(record.response));
    const int64_t stream = stored.stream_version;
    return CommandValue<domain::Goal>{std::move(stored), record.response, status, stream};
  };
}

errors::Result<core::Outcome<domain::Goal>> Service::CreateGoal(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::CreateGoalCommand& cmd) {
  // One reading of the clock serves the whole creation, so the goal, its revision, the memberships
  // and the event carry the same instant.
  errors::Result<Instant> clock = Now();
  if (!clock) return errors::Fail(ValidationError(clock.error().Message()));
  const Instant now = *clock;
  std::optional<std::string> caller_id;
  std::string goal_id = cmd.goal_id;
  if (goal_id.empty()) {
    goal_id = DZ_TRY(NewID());
  } else {
    // Stays empty for a generated id, which is how the request form tells the two cases apart.
    caller_id = cmd.goal_id;
  }
  if (cmd.title.empty() || cmd.description.empty() || cmd.criteria.empty()) {
    return errors::Fail(
        ValidationError("title, description and at least one criterion are required"));
  }
  if (cmd.status != "draft" && cmd.status != "active") {
    return errors::Fail(ValidationError("new goals must start in draft or active status"));
  }
  if (cmd.expected_stream_version < 0) {
    return errors::Fail(ValidationError("expected_stream_version cannot be negative"));
  }
  // Without an explicit owner the goal belongs to the actor's agent if there is one, else to the
  // actor. An explicit owner must be one of these two: actor u-1 with agent a-1 may name u-1 or
  // a-1, but u-2 is denied.
  std::string owner = meta.actor.agent_id ? *meta.actor.agent_id : meta.actor.actor_id;
  if (cmd.owner_id) {
    owner = *cmd.owner_id;
    if (owner != meta.actor.actor_id && (!meta.actor.agent_id || owner != *meta.actor.agent_id)) {
      return errors::Fail(
          DeniedError("v0.1 goal creation cannot grant ownership or membership to another actor"));
    }
  }

  domain::Goal assembled;
  assembled.goal_id = goal_id;
  assembled.workspace_id = meta.workspace.workspace_id;
  assembled.parent_goal_id = cmd.parent_goal_id;
  assembled.owner_agent_id = owner;
  // A meta without a session is refused by the runner's metadata check, after these.
  if (!meta.session_id.empty()) assembled.origin_session_id = meta.session_id;
  assembled.required_for_parent = cmd.required_for_parent;
  assembled.title = cmd.title;
  assembled.description = cmd.description;
  assembled.status = cmd.status;
  assembled.constraints = cmd.constraints;
  assembled.criteria = cmd.criteria;
  assembled.goal_version = 1;
  // A placeholder: the real stream version is known only inside the transaction, where the copy to
  // be stored receives it.
  assembled.stream_version = 0;
  assembled.created_at = now;
  assembled.updated_at = now;
  assembled.tags = cmd.tags;
  // Replaces whatever times the caller's criteria carry with the creation time; otherwise they are
  // kept as sent.
  if (cmd.stamp_criteria_at_creation) {
    for (domain::CompletionCriterion& c : assembled.criteria) c.updated_at = now;
  }
  // Bad contents are refused here, before the command is run. The request form below is built from
  // the command and not from this goal, so the clock and a generated id have no effect on it.
  domain::Goal goal = DZ_TRY(Normalized(assembled));
  const canonical::Value request = DZ_TRY(CreateGoalRequest(caller_id, meta, cmd));

  const Service& service = *this;
  // GoalReplay cannot be used here: on a retry without a caller id, goal_id holds a newly
  // generated value. The id of the goal really created is found in the recorded response, which is
  // why decoding comes before authorization.
  CommandReplay<domain::Goal> replay =
      [&meta](
          const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& record) -> errors::Result<CommandValue<domain::Goal>> {
    domain::Goal stored = DZ_TRY(DecodeGoal(record.response));
    LoadedGoal current = DZ_TRY(AuthorizeGoal(c, tx, stored.goal_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(c, tx, current.root_goal_id, meta));
    const int64_t stream = stored.stream_version;
    return CommandValue<domain::Goal>{std::move(stored), record.response, core::kStatusCreated,
                                      stream};
  };
  // Captures locals by reference, so it must not be kept beyond this call. The steps share one
  // transaction: claim the stream version, insert the goal, then its revision, memberships, parent
  // links and event.
  CommandExecute<domain::Goal> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<CommandValue<domain::Goal>> {
    if (DZ_TRY(GoalIDTaken(tx, goal.goal_id))) {
      return errors::Fail(ValidationError("goal_id already exists"));
    }
    std::string root_goal_id;
    int64_t stream = 0;
    if (goal.parent_goal_id) {
      LoadedGoal parent =
          DZ_TRY(LoadGoal(c, tx, meta.workspace.workspace_id, *goal.parent_goal_id));
      if (domain::IsTerminalGoalStatus(parent.goal.status)) {
        return errors::Fail(
            ValidationError("cannot create a subgoal under a terminal parent goal"));
      }
      // A subgoal at any depth takes its parent's root, so the whole tree shares one stream, and
      // access is checked on that root.
      root_goal_id = parent.root_goal_id;
      DZ_TRY(Authorize(c, tx, root_goal_id, meta));
      DZ_TRY(EnsureSession(c, service, tx, root_goal_id, now, meta));
      // Moves the root's stream on by one if it still stands where the caller expects. With an
      // expected version of 1 the new subgoal is stored at stream version 2; if another write got
      // there first, the creation fails.
      DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, meta.workspace.workspace_id,
                           root_goal_id, cmd.expected_stream_version,
                           cmd.expected_stream_version + 1, now));
      stream = cmd.expected_stream_version + 1;
    } else {
      // A new root starts its own stream, so the only version a caller can expect is 0, and the
      // goal is stored at 1.
      if (cmd.expected_stream_version != 0) {
        return errors::Fail(
            core::AsError(VersionFault(cmd.expected_stream_version, 0, std::nullopt)));
      }
      DZ_TRY(EnsureSession(c, service, tx, std::nullopt, now, meta));
      root_goal_id = goal.goal_id;
      stream = 1;
    }
    domain::Goal created = goal;
    created.stream_version = stream;
    DZ_TRY(InsertGoal(service, tx, root_goal_id, stream, meta, created, now));
    // For a new root the earlier call had no root id to give; now that the goal is inserted, the
    // session is ensured again with it. For a subgoal both calls name the same root.
    DZ_TRY(EnsureSession(c, service, tx, root_goal_id, now, meta));
    DZ_TRY(InsertGoalRevision(service, tx, meta.session_id, created, now));
    DZ_TRY(EnsureMemberships(c, service, tx, created.goal_id, root_goal_id, meta, owner, now));
    if (created.parent_goal_id) {
      // The flag lets the direct parent gain a link it does not have yet.
      DZ_TRY(RefreshParentLinks(c, service, tx, stream, meta.session_id, true, created, now));
    }
    canonical::Object payload = DZ_TRY(GoalEventPayload(created));
    DZ_TRY(AppendEvent(c, service, tx, root_goal_id, stream, payload, meta,
                       domain::kEventGoalCreated, now, {}));
    return GoalValue(std::move(created), core::kStatusCreated, stream);
  };
  return RunCommand<domain::Goal>(ctx, *this, core::kOpCreateGoal, request, replay, execute, meta);
}

errors::Result<domain::Goal> Service::GetGoal(const core::CallContext& ctx,
                                              const core::CommandMeta& meta,
                                              const core::GoalQuery& query) {
  DZ_TRY(ValidateMeta(meta, false));
  domain::Goal goal;
  // The callback returns only a status, so the goal leaves the read through the captured variable.
  // A failed read returns before that variable is used.
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    LoadedGoal loaded = DZ_TRY(AuthorizeGoal(ctx, tx, query.goal_id, meta));
    goal = std::move(loaded.goal);
    return {};
  }));
  return goal;
}

errors::Result<std::vector<domain::Goal>> Service::ListGoals(const core::CallContext& ctx,
                                                             const core::CommandMeta& meta,
                                                             const core::GoalListQuery& query) {
  DZ_TRY(ValidateMeta(meta, false));
  // Zero and negative limits both mean the default.
  const int64_t limit = query.limit > 0 ? query.limit : core::kGoalListDefaultLimit;
  std::vector<domain::Goal> goals;
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    GoalListFilter filter;
    filter.workspace_id = meta.workspace.workspace_id;
    // With a session in the meta the list narrows to goals created in it, once the session has
    // been checked against the caller. Without one, the filter covers the workspace.
    if (!meta.session_id.empty()) {
      DZ_TRY(OwnedContinuitySession(ctx, tx, meta.session_id, meta));
      filter.created_session_id = meta.session_id;
    }
    filter.parent_goal_id = query.parent_goal_id;
    filter.status = query.status;
    filter.limit = limit;
    const std::vector<std::string> ids = DZ_TRY(ListGoalIDs(tx, filter));
    for (const std::string& id : ids) {
      LoadedGoal loaded = DZ_TRY(LoadGoal(ctx, tx, meta.workspace.workspace_id, id));
      errors::Status allowed = Authorize(ctx, tx, loaded.root_goal_id, meta);
      if (!allowed) {
        // A goal the caller may not see is left out without a word, since the ids were selected
        // before access was checked. Other failures end the listing, so a broken read is not
        // mistaken for a shorter list.
        const core::Fault* f = core::FindFault(allowed.error());
        if (f != nullptr && f->code == "authorization_denied") continue;
        return allowed;
      }
      goals.push_back(std::move(loaded.goal));
    }
    return {};
  }));
  return goals;
}

errors::Result<core::Outcome<domain::Goal>> Service::UpdateGoal(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::UpdateGoalCommand& cmd) {
  // Tests whether a field was sent, not whether it is empty: an empty tag list is a valid change
  // that clears the tags.
  if (!cmd.title && !cmd.description && !cmd.tags && !cmd.constraints && !cmd.criteria) {
    return errors::Fail(ValidationError("goal update contains no changes or unsupported metadata"));
  }
  const canonical::Value request = DZ_TRY(UpdateGoalRequest(cmd, meta));
  const Service& service = *this;
  CommandExecute<domain::Goal> execute =
      [&](const core::CallContext& c, store::Tx& tx) -> errors::Result<CommandValue<domain::Goal>> {
    const Instant now = DZ_TRY(Now());
    LoadedGoal loaded = DZ_TRY(AuthorizeGoal(c, tx, cmd.goal_id, meta));
    // Comes before the version checks, so a finished goal is refused as immutable even when the
    // caller's versions are out of date.
    if (domain::IsTerminalGoalStatus(loaded.goal.status)) {
      return errors::Fail(ValidationError("terminal goals are immutable"));
    }
    DZ_TRY(EnsureSession(c, &service, tx, loaded.root_goal_id, now, meta,
                         loaded.session ? &*loaded.session : nullptr));
    // Checked on the loaded goal first, so that the fault can report the current versions to the
    // caller.
    if (loaded.goal.goal_version != cmd.expected_goal_version) {
      return errors::Fail(core::AsError(VersionFault(
          cmd.expected_stream_version, loaded.goal.stream_version, loaded.goal.goal_version)));
    }
    const std::string& workspace = meta.workspace.workspace_id;
    // Both counters must still match: the root's stream, shared by the whole tree, and the goal's
    // own version. An update expecting stream 4 and goal version 2 leaves them at 5 and 3.
    DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, workspace, loaded.root_goal_id,
                         cmd.expected_stream_version, cmd.expected_stream_version + 1, now));
    DZ_TRY(tx.CASVersion(store::kVersionTargetGoal, workspace, cmd.goal_id,
                         cmd.expected_goal_version, cmd.expected_goal_version + 1, now));
    // Starts from the stored goal, so fields that were not sent keep their values. Lists are
    // replaced whole, not merged: to add one criterion the caller must send the existing ones too.
    domain::Goal changed = loaded.goal;
    if (cmd.title) changed.title = *cmd.title;
    if (cmd.description) changed.description = *cmd.description;
    if (cmd.tags) changed.tags = *cmd.tags;
    if (cmd.constraints) changed.constraints = *cmd.constraints;
    if (cmd.criteria) changed.criteria = *cmd.criteria;
    // The loaded version was found equal to the expected one above, so this gives the same number
    // that was just claimed.
    changed.goal_version += 1;
    const int64_t stream = cmd.expected_stream_version + 1;
    changed.stream_version = stream;
    changed.updated_at = now;
    domain::Goal goal = DZ_TRY(Normalized(changed));
    DZ_TRY(UpdateGoalProjection(tx, now, goal));
    DZ_TRY(InsertGoalRevision(service, tx, meta.session_id, goal, now));
    // Needs the goal with its new version and status, which the parent's link copies. A root goal
    // has no parent and passes through unchanged.
    DZ_TRY(RefreshParentLinks(c, service, tx, stream, meta.session_id, false, goal, now));
    canonical::Object payload = DZ_TRY(GoalEventPayload(goal));
    DZ_TRY(AppendEvent(c, service, tx, loaded.root_goal_id, stream, payload, meta,
                       domain::kEventGoalUpdated, now, {}));
    return GoalValue(std::move(goal), core::kStatusOK, stream);
  };
  // An update names its goal, so the replay can check access by the command's id before it reads
  // the recorded response.
  return RunCommand<domain::Goal>(ctx, *this, core::kOpUpdateGoal, request,
                                  GoalReplay(meta, cmd.goal_id, core::kStatusOK), execute, meta);
}

}  // namespace darovidiz::service
