/*
 * Carries out goal and memory operations for one fixed workspace, actor and session by sending
 * commands to the Core service. Most operations read the goal first, derive an idempotency key
 * from the request, and send a command with the versions they saw, so the Core can detect a repeat
 * or a change in between. Continue and Complete look for an earlier result under their key before
 * writing again, while Remember and AmIOnTrack react to a key conflict afterwards. The session
 * changes none of its own state in these calls; what has to survive a retry lives in the Core.
 */
#include "agentsession/session.h"

#include <set>
#include <utility>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"

namespace darovidiz::agentsession {
namespace {

constexpr std::string_view kCodeHandshakeRequired = "completion_handshake_required";
constexpr std::string_view kStatusActive = "active";
constexpr std::string_view kStatusPaused = "paused";
constexpr std::string_view kStatusDraft = "draft";
constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusAbandoned = "abandoned";
constexpr std::string_view kKindWorking = "working";
constexpr std::string_view kVisibilityPrivate = "agent_private";
constexpr std::string_view kNotePrefix = "agent-note:";
// Both bounds are inclusive and count bytes, not characters: a key of 8 or 256 bytes passes, one
// of 7 or 257 does not.
constexpr size_t kMinKey = 8;
constexpr size_t kMaxKey = 256;
constexpr size_t kMaxAttemptID = 128;

errors::Error Invalid() { return core::ValidationError(std::string(kValidationDetail)); }

// Completed and abandoned goals can be neither continued nor paused. Paused, draft and blocked
// goals do not count as terminal.
bool Terminal(const domain::Goal& g) {
  return g.status == kStatusCompleted || g.status == kStatusAbandoned;
}

// An error that carries no Core fault matches no code, so callers treat it as an ordinary failure
// and pass it on.
bool IsFault(const errors::Error& err, std::string_view code) {
  const core::Fault* f = core::FindFault(err);
  return f != nullptr && f->code == code;
}

bool KeyLengthOK(std::string_view key) { return key.size() >= kMinKey && key.size() <= kMaxKey; }

// The clock is built on first use and lives until the program ends, so a session may keep a plain
// pointer to it.
const platform::time::Clock& SystemClock() {
  static const platform::time::SystemClock clock;
  return clock;
}

}  // namespace

// Rejects a missing service or an empty workspace, actor or session id here, so later methods need
// not check them again. The service and a supplied clock are used through their pointers in later
// calls and must outlive the session. A null clock selects the system clock.
errors::Result<Session> Session::New(core::Service* service, domain::WorkspaceContext workspace,
                                     domain::ActorContext actor, std::string session_id,
                                     const platform::time::Clock* clock) {
  if (service == nullptr || workspace.workspace_id.empty() || actor.actor_id.empty() ||
      session_id.empty()) {
    return errors::Fail("agentsession: complete bound Core identity is required");
  }
  Binding binding{std::move(workspace), std::move(actor), std::move(session_id)};
  return Session(service, std::move(binding), clock != nullptr ? clock : &SystemClock());
}

// Stamps the bound identity on a request, so callers of this class cannot act under another one
// per call. Reads pass an empty key; commands pass the key that identifies them.
core::CommandMeta Session::Meta(std::string key) const {
  core::CommandMeta meta;
  meta.workspace = binding_.workspace;
  meta.actor = binding_.actor;
  meta.session_id = binding_.session_id;
  meta.idempotency_key = std::move(key);
  return meta;
}

errors::Result<domain::Goal> Session::ReadGoal(const core::CallContext& ctx,
                                               std::string_view goal_id) const {
  return service_->GetGoal(ctx, Meta(""), core::GoalQuery{std::string(goal_id)});
}

// Follows parent links up to the goal that has none and returns that goal, which is the input
// itself when it has no parent.
errors::Result<domain::Goal> Session::RootGoal(const core::CallContext& ctx,
                                               domain::Goal goal) const {
  // Parent links should form a tree; a damaged store must not make the walk loop.
  std::set<std::string> seen{goal.goal_id};
  for (int depth = 0; goal.parent_goal_id; ++depth) {
    // The parent id is added to the set before it is read, so a cycle A, B, A fails on the second
    // A without another read. The depth limit bounds a long chain without repeats: at most
    // kMaxGoalDepth parents are read.
    if (depth >= kMaxGoalDepth || !seen.insert(*goal.parent_goal_id).second) {
      return errors::Fail(core::IntegrityError("goal ancestry does not end at a root goal"));
    }
    goal = DZ_TRY(ReadGoal(ctx, *goal.parent_goal_id));
  }
  return goal;
}

// Ids and timestamps of the new goal come from the key and not from a clock or random source. A
// retry with the same key and arguments therefore builds the same command again.
errors::Result<domain::Goal> Session::StartGoal(
    const core::CallContext& ctx, std::string_view title, std::string_view description,
    const std::vector<std::string>& criteria,
    const std::vector<domain::GoalConstraint>& constraints, const std::vector<std::string>& tags,
    std::string_view supplied_key) const {
  if (title.empty() || description.empty() || criteria.empty()) return errors::Fail(Invalid());
  std::string key(supplied_key);
  if (key.empty()) {
    std::string extra(title);
    // The zero byte marks where the title ends, so title "ab" with description "c" gives other
    // input than "a" with "bc".
    extra.push_back('\0');
    extra.append(description);
    key = DZ_TRY(Key(binding_, kKeyStartGoal, "", extra));
  }
  if (!KeyLengthOK(key)) return errors::Fail(Invalid());
  const Instant stamped = StartGoalRequestInstant(key);

  core::CreateGoalCommand cmd;
  for (size_t i = 0; i < criteria.size(); ++i) {
    // Checked while the command is still being built, so one empty criterion rejects the request
    // before anything is sent.
    if (criteria[i].empty()) return errors::Fail(Invalid());
    domain::CompletionCriterion c;
    // The position is part of the id: the first criterion uses "criterion:0". Reordering the
    // criteria under the same key thus gives the ids to different descriptions.
    c.criterion_id = Entity(key, "criterion:" + std::to_string(i));
    c.description = criteria[i];
    c.required = true;
    c.evidence_required = true;
    c.status = "pending";
    c.updated_at = stamped;
    cmd.criteria.push_back(std::move(c));
  }
  cmd.goal_id = Entity(key, "goal");
  cmd.title = title;
  cmd.description = description;
  cmd.status = kStatusActive;
  cmd.tags = tags;
  cmd.constraints = constraints;
  cmd.required_for_parent = true;
  cmd.expected_stream_version = 0;
  cmd.stamp_criteria_at_creation = true;
  auto created = DZ_TRY(service_->CreateGoal(ctx, Meta(key), cmd));
  return std::move(created.value);
}

// Resumes a goal and, if it was a draft or paused, makes it active. With a supplied key, an
// earlier resume is looked up first; this comes before the terminal check, so a retry can still
// get its answer after the goal has been completed.
errors::Result<Continuation> Session::Continue(const core::CallContext& ctx,
                                               std::string_view goal_id,
                                               std::string_view supplied_key) const {
  std::string key(supplied_key);
  // The lookup and the command below use the same replay scope, so that one can find what the
  // other recorded.
  const core::RecoverResumeQuery recover{std::string(goal_id), std::nullopt,
                                         std::string(kContinueReplayScope)};
  std::optional<core::ResumeBundle> bundle;
  if (!key.empty()) {
    if (!KeyLengthOK(key)) return errors::Fail(Invalid());
    bundle = DZ_TRY(service_->RecoverResume(ctx, Meta(key), recover));
  }
  if (!bundle) {
    const domain::Goal goal = DZ_TRY(ReadGoal(ctx, goal_id));
    if (Terminal(goal)) return errors::Fail(core::ValidationError(std::string(kTerminalContinue)));
    if (key.empty()) {
      // The stream version is part of the derived key, so continuing again after the goal's stream
      // has moved counts as a new request.
      key = DZ_TRY(Key(binding_, kKeyContinueGoal, goal_id, std::to_string(goal.stream_version)));
    }
    core::ResumeGoalCommand cmd;
    cmd.goal_id = goal_id;
    cmd.replay_scope = std::string(kContinueReplayScope);
    cmd.expected_stream_version = goal.stream_version;
    auto resumed = service_->ResumeGoal(ctx, Meta(key), cmd);
    if (resumed) {
      bundle = std::move(resumed->value);
    } else {
      // Only a caller's own key earns a second lookup, which can find a resume recorded after the
      // first one. A conflict on a derived key, or another kind of error, is returned as it is.
      if (supplied_key.empty() || !IsFault(resumed.error(), core::kCodeIdempotencyConflict)) {
        return errors::Fail(resumed.error());
      }
      bundle = DZ_TRY(service_->RecoverResume(ctx, Meta(key), recover));
      // Nothing was found to replay, so the caller gets the original conflict.
      if (!bundle) return errors::Fail(resumed.error());
    }
  }

  Continuation out;
  // Copied, not moved, because the bundle's goal is still needed for the status and versions
  // below.
  out.goal = bundle->goal;
  if (bundle->goal.status == kStatusDraft || bundle->goal.status == kStatusPaused) {
    core::TransitionGoalCommand cmd;
    cmd.goal_id = goal_id;
    cmd.target_status = kStatusActive;
    cmd.reason = std::string(kContinueReason);
    cmd.expected_stream_version = bundle->goal.stream_version;
    cmd.expected_goal_version = bundle->goal.goal_version;
    // Built from the resume key, so a retry that recovers the same bundle repeats this activation
    // with the same key and the same expected versions.
    const std::string activate = DZ_TRY(Key(binding_, kKeyContinueActivate, goal_id, key));
    auto moved = DZ_TRY(service_->TransitionGoal(ctx, Meta(activate), cmd));
    out.goal = std::move(moved.value);
  }
  // Moved last, after the final use of the bundle. After an activation out.goal holds the new
  // state, while the goal inside the bundle keeps the state from before it.
  out.bundle = std::move(*bundle);
  return out;
}

// Pausing a paused goal returns it unchanged without a command. Otherwise the key covers the
// stream version and the reason, so a pause after a later resume is not mistaken for a repeat of
// the first.
errors::Result<domain::Goal> Session::Pause(const core::CallContext& ctx, std::string_view goal_id,
                                            const std::optional<std::string>& reason) const {
  domain::Goal goal = DZ_TRY(ReadGoal(ctx, goal_id));
  if (Terminal(goal)) return errors::Fail(core::ValidationError(std::string(kTerminalPause)));
  if (goal.status == kStatusPaused) return goal;
  std::string extra = std::to_string(goal.stream_version);
  extra.push_back('\0');
  extra.append(reason.value_or(""));
  const std::string key = DZ_TRY(Key(binding_, kKeyPause, goal_id, extra));
  core::TransitionGoalCommand cmd;
  cmd.goal_id = goal_id;
  cmd.target_status = kStatusPaused;
  cmd.reason = reason;
  cmd.expected_stream_version = goal.stream_version;
  cmd.expected_goal_version = goal.goal_version;
  auto moved = DZ_TRY(service_->TransitionGoal(ctx, Meta(key), cmd));
  return std::move(moved.value);
}

// Always fails. The read comes first so that a goal that cannot be read reports its own error;
// otherwise the refusal tells the caller that completion needs the handshake, which Complete
// carries out.
errors::Status Session::Finish(const core::CallContext& ctx, std::string_view goal_id) const {
  DZ_TRY(ReadGoal(ctx, goal_id));
  return errors::Fail(core::AsError(
      core::NewFault(std::string(kCodeHandshakeRequired), std::string(kFinishRefused))));
}

// Works in two steps, a checkpoint with the evidence and then the move to completed, under two
// keys made from the same attempt id. If the second step fails, a retry with that attempt id can
// recover the checkpoint instead of recording another. Goal status is not tested here, so a retry
// may also run on a goal that is already completed.
errors::Result<Completion> Session::Complete(const core::CallContext& ctx,
                                             const CompleteRequest& request) const {
  const domain::Goal goal = DZ_TRY(ReadGoal(ctx, request.goal_id));
  if (request.attempt_id.empty() || request.attempt_id.size() > kMaxAttemptID ||
      request.progress_summary.empty() || request.evidence.empty()) {
    return errors::Fail(Invalid());
  }
  // A set, so several pieces of evidence for one criterion count once.
  std::set<std::string> evidenced;
  for (const auto& e : request.evidence) evidenced.insert(e.criterion_id);
  int64_t required = 0;
  int64_t satisfied = 0;
  for (const domain::CompletionCriterion& c : goal.criteria) {
    if (!c.required) continue;
    ++required;
    // A criterion that is both satisfied and evidenced adds one, so the fraction stays the same on
    // a retry after the evidence has taken effect. With four required criteria, one satisfied, one
    // waived and one evidenced, it is 3 / 4 = 0.75. Evidence for an optional criterion adds
    // nothing.
    if (c.status == "satisfied" || c.status == "waived" || evidenced.contains(c.criterion_id)) {
      ++satisfied;
    }
  }
  domain::ProgressSnapshot progress;
  // A goal without required criteria counts as fully done, which also avoids dividing by zero.
  progress.fraction_complete =
      required == 0 ? 1.0 : static_cast<double>(satisfied) / static_cast<double>(required);
  progress.summary = request.progress_summary;
  const domain::WorkingState working_state;

  const std::string checkpoint_key =
      DZ_TRY(Key(binding_, kKeyCompletionCheckpoint, request.goal_id, request.attempt_id));
  // The query repeats the content of the checkpoint command below, so both describe the same
  // checkpoint.
  core::RecoverCompletionCheckpointQuery recover{request.goal_id, progress, working_state,
                                                 request.evidence};
  std::optional<core::CheckpointReceipt> receipt =
      DZ_TRY(service_->RecoverCompletionCheckpoint(ctx, Meta(checkpoint_key), recover));
  if (!receipt) {
    core::CheckpointCommand cmd;
    cmd.goal_id = request.goal_id;
    cmd.progress = progress;
    cmd.working_state = working_state;
    cmd.criterion_evidence = request.evidence;
    cmd.expected_stream_version = goal.stream_version;
    cmd.expected_goal_version = goal.goal_version;
    auto recorded = DZ_TRY(service_->Checkpoint(ctx, Meta(checkpoint_key), cmd));
    receipt = std::move(recorded.value);
  }
  // Refers into the receipt, which must stay untouched until the return.
  const domain::Checkpoint& checkpoint = receipt->checkpoint;

  const std::string finish_key =
      DZ_TRY(Key(binding_, kKeyCompletionFinish, request.goal_id, request.attempt_id));
  core::TransitionGoalCommand cmd;
  cmd.goal_id = request.goal_id;
  cmd.target_status = kStatusCompleted;
  cmd.reason = request.reason;
  cmd.required_checkpoint_id = checkpoint.checkpoint_id;
  cmd.required_criterion_evidence = request.evidence;
  // Versions come from the checkpoint and not from the goal read at the start, because recording
  // the checkpoint moves the stream on.
  cmd.expected_stream_version = checkpoint.stream_version;
  cmd.expected_goal_version = checkpoint.goal_version;
  auto moved = DZ_TRY(service_->TransitionGoal(ctx, Meta(finish_key), cmd));
  return Completion{GoalSummary{std::move(moved.value)}, checkpoint, request.evidence};
}

// Finds the note that an earlier, identical write left behind. An empty optional means that the
// query worked but the note was not among the results.
errors::Result<std::optional<domain::MemoryRecord>> Session::StoredNote(
    const core::CallContext& ctx, const domain::Goal& root,
    const domain::MemoryWrite& write) const {
  core::MemoryQuery query;
  query.root_goal_id = root.goal_id;
  query.goal_id = write.goal_id;
  query.visibility = write.visibility;
  query.owner_agent_id = write.owner_agent_id;
  query.kind = std::string(kKindWorking);
  query.query = write.memory_id;  // the note's key holds its id, so it ranks first
  // Later states are included, so a note that has since been superseded or retracted is still
  // found.
  query.statuses = {"active", "disputed", "superseded", "retracted"};
  query.limit = core::kRecordListMaxLimit;
  auto found = DZ_TRY(service_->QueryMemories(ctx, Meta(""), query));
  for (domain::MemoryRecord& m : found) {
    // The query is a search and may return other notes, so the exact id decides.
    if (m.memory_id == write.memory_id) return std::optional<domain::MemoryRecord>(std::move(m));
  }
  return std::optional<domain::MemoryRecord>();
}

// Stores a text as a working memory of the goal, private unless a visibility is given. The key is
// made from the goal id and the text, and the memory id from that key, so sending the same text
// again names the same note.
errors::Result<Remembered> Session::Remember(const core::CallContext& ctx, std::string_view goal_id,
                                             std::string_view text, std::string_view kind,
                                             std::string_view visibility) const {
  const domain::Goal goal = DZ_TRY(ReadGoal(ctx, goal_id));
  if (text.empty()) return errors::Fail(Invalid());
  const std::string vis =
      visibility.empty() ? std::string(kVisibilityPrivate) : std::string(visibility);
  if (!kind.empty() && kind != kKindWorking) {
    return errors::Fail(core::ValidationError(std::string(kWorkingOnly)));
  }
  const domain::Goal root = DZ_TRY(RootGoal(ctx, goal));
  // One reading of the clock serves the capture, validity and transaction times, so they agree
  // exactly.
  const Instant now = clock_->Now().TruncateToMicros();
  const std::string key = DZ_TRY(Key(binding_, kKeyRemember, goal_id, text));
  const std::string memory_id = Entity(key, "memory");

  domain::MemoryWrite write;
  write.memory_id = memory_id;
  write.goal_id = std::string(goal_id);
  if (vis == kVisibilityPrivate) write.owner_agent_id = binding_.actor.actor_id;
  write.visibility = vis;
  domain::WorkingMemoryPayload payload;
  payload.key = std::string(kNotePrefix) + memory_id;
  payload.value = canonical::Value(text);
  write.payload = domain::MemoryPayload{std::move(payload)};
  write.provenance.kind = "agent";
  write.provenance.actor_id = binding_.actor.actor_id;
  write.provenance.captured_at = now;
  write.temporal.valid_from = now;
  write.temporal.transaction_from = now;
  write.revision = 1;

  core::WriteMemoryCommand cmd;
  cmd.root_goal_id = root.goal_id;
  cmd.writes = {write};
  cmd.expected_stream_version = goal.stream_version;
  auto written = service_->WriteMemory(ctx, Meta(key), cmd);
  if (!written) {
    // The same note sent again (a retry after a lost answer) carries a later time and stream
    // version, so the Core refuses its key; the note stored under it is the answer.
    if (!IsFault(written.error(), core::kCodeIdempotencyConflict)) {
      return errors::Fail(written.error());
    }
    std::optional<domain::MemoryRecord> stored = DZ_TRY(StoredNote(ctx, root, write));
    if (!stored) return errors::Fail(written.error());
    return Remembered{std::move(*stored), std::string(text), false};
  }
  // One write was sent, so exactly one record must come back; this also guards the front() call
  // below.
  if (written->value.size() != 1) {
    return errors::Fail("agentsession: Core returned no memory receipt");
  }
  return Remembered{std::move(written->value.front()), std::string(text), false};
}

// Without an intent the result is an unchecked Track, but the goal is still read, so a failing
// read is reported either way.
errors::Result<Track> Session::AmIOnTrack(const core::CallContext& ctx, std::string_view goal_id,
                                          const std::optional<domain::ActionIntent>& intent) const {
  const domain::Goal goal = DZ_TRY(ReadGoal(ctx, goal_id));
  if (!intent) return Track{};
  core::CheckDriftCommand cmd;
  cmd.goal_id = goal_id;
  cmd.action = *intent;
  cmd.expected_stream_version = goal.stream_version;
  const std::string key = DZ_TRY(Key(binding_, kKeyOnTrack, goal_id, intent->action_id));
  auto checked = service_->CheckDrift(ctx, Meta(key), cmd);
  if (!checked && IsFault(checked.error(), core::kCodeIdempotencyConflict)) {
    // The same action checked again once the stream has moved (or with other details) is a new
    // check: it runs under a key of its own stream version and intent.
    const canonical::Value intent_value = DZ_TRY(domain::Canonical(*intent));
    const std::string intent_digest = DZ_TRY(canonical::Sum(intent_value));
    std::string extra = intent->action_id;
    extra.push_back('\0');
    extra += std::to_string(goal.stream_version);
    extra.push_back('\0');
    extra += intent_digest;
    const std::string again = DZ_TRY(Key(binding_, kKeyOnTrack, goal_id, extra));
    // Sent once more with the same command. A second conflict is not retried and is returned as an
    // error below.
    checked = service_->CheckDrift(ctx, Meta(again), cmd);
  }
  if (!checked) return errors::Fail(checked.error());
  return Track{true, std::move(checked->value)};
}

}  // namespace darovidiz::agentsession
