// The resume of a goal: one "goal.resumed" event on the root stream and the bundle of everything
// the calling actor needs to go on with the goal, stored as the command's receipt and anchored
// to that event.
#include "service/resume_goal.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/enums.h"
#include "service/checkpoint.h"
#include "service/drift_rows.h"
#include "service/event.h"
#include "service/event_rows.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/goal_rows.h"
#include "service/history.h"
#include "service/memory_conflict.h"
#include "service/memory_rows.h"
#include "service/resume.h"
#include "service/runner.h"
#include "service/session.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// Whether the record is current at now on both its time axes.
bool CurrentAt(const domain::MemoryRecord& m, Instant now) {
  // Both windows are half-open: the start belongs to the window, the end does not. With valid_from
  // 10 and valid_to 20, a record is current at 10 and at 19 but no longer at 20. A missing end
  // leaves that axis open, and failing on either axis is enough to drop the record.
  const domain::BitemporalWindow& t = m.temporal;
  if (now < t.valid_from) return false;
  if (t.valid_to && !(now < *t.valid_to)) return false;
  if (now < t.transaction_from) return false;
  if (t.transaction_to && !(now < *t.transaction_to)) return false;
  return true;
}

// Sort key for ResumeMemories. A record without a payload yields the empty string and so sorts
// before every named kind.
std::string PayloadKind(const domain::MemoryRecord& m) {
  return m.payload ? std::string(m.payload->Kind()) : std::string();
}

}  // namespace

errors::Status AssertContiguousEventStream(store::Tx& tx, std::string_view workspace_id,
                                           std::string_view root_goal_id, int64_t version) {
  // One aggregate read replaces a walk over the stream: for distinct sequences, a count of n with
  // minimum 1 and maximum n leaves no room for a gap. With version 3, sequences 1, 2, 4 have the
  // right count but fail on the maximum, and 1, 3 fail on the count.
  const StreamSpan span = DZ_TRY(StreamEventSpan(tx, workspace_id, root_goal_id));
  // Version 0 is judged by the count alone, because an empty stream has no first or last sequence
  // to compare.
  const bool ok = version == 0 ? span.count == 0
                               : span.count == version && span.min_sequence == 1 &&
                                     span.max_sequence == version;
  if (!ok) return errors::Fail(IntegrityError("continuity event stream is not contiguous"));
  return {};
}

errors::Result<std::vector<domain::Goal>> ResumeAncestors(const core::CallContext& ctx,
                                                          store::Tx& tx, const domain::Goal& goal) {
  // Seeding the set with the goal itself catches a goal that is its own parent on the first step.
  // For A with parent B whose parent is A, B is inserted and loaded, then the second A is refused.
  std::set<std::string> seen{goal.goal_id};
  std::vector<domain::Goal> out;
  std::optional<std::string> parent = goal.parent_goal_id;
  while (parent) {
    // The check comes before the load, so no goal is loaded twice and the loop ends even on
    // damaged parent links.
    if (!seen.insert(*parent).second) {
      return errors::Fail(IntegrityError("goal ancestry contains a cycle"));
    }
    LoadedGoal loaded = DZ_TRY(LoadGoal(ctx, tx, goal.workspace_id, *parent));
    // The next parent must be copied out before the goal is moved into the result, since a
    // moved-from goal no longer holds a dependable value.
    parent = loaded.goal.parent_goal_id;
    out.push_back(std::move(loaded.goal));
  }
  return out;
}

errors::Result<std::vector<domain::Goal>> ResumeChildren(const core::CallContext& ctx,
                                                         store::Tx& tx,
                                                         std::string_view workspace_id,
                                                         std::string_view goal_id) {
  const std::vector<std::string> ids = DZ_TRY(ChildGoalIDs(tx, workspace_id, goal_id));
  std::vector<domain::Goal> out;
  out.reserve(ids.size());
  // A child that fails to load fails the whole call; the list is never returned with a child
  // silently missing.
  for (const std::string& id : ids) out.push_back(DZ_TRY(LoadGoal(ctx, tx, workspace_id, id)).goal);
  // Unfinished goals come first and the id settles the rest, so active c, completed a and active b
  // come out as b, c, a. The id also keeps the order independent of the one the query returned.
  std::sort(out.begin(), out.end(), [](const domain::Goal& a, const domain::Goal& b) {
    const bool a_done = domain::IsTerminalGoalStatus(a.status);
    const bool b_done = domain::IsTerminalGoalStatus(b.status);
    if (a_done != b_done) return !a_done;
    return a.goal_id < b.goal_id;
  });
  return out;
}

errors::Result<std::vector<domain::MemoryRecord>> ResumeMemories(store::Tx& tx,
                                                                 std::string_view root_goal_id,
                                                                 std::string_view goal_id,
                                                                 const core::CommandMeta& meta,
                                                                 Instant now) {
  const std::vector<std::string> ids =
      DZ_TRY(GoalCurrentMemoryIDs(tx, meta.workspace.workspace_id, root_goal_id, goal_id));
  std::vector<domain::MemoryRecord> out;
  for (const std::string& id : ids) {
    domain::MemoryRecord record = DZ_TRY(MemoryCurrent(tx, id));
    // A record that is hidden from the actor or out of its time window is skipped without an
    // error, so the caller cannot tell from the result that something was left out.
    if (!MemoryVisibleTo(record, meta.actor) || !CurrentAt(record, now)) continue;
    out.push_back(std::move(record));
  }
  // The order has to be reproducible because the list ends up in the encoded bundle, from which
  // the cache anchor is calculated. The id decides between records of the same kind.
  std::sort(out.begin(), out.end(),
            [](const domain::MemoryRecord& a, const domain::MemoryRecord& b) {
              const std::string ka = PayloadKind(a);
              const std::string kb = PayloadKind(b);
              if (ka != kb) return ka < kb;
              return a.memory_id < b.memory_id;
            });
  return out;
}

errors::Result<std::vector<domain::Conflict>> ResumeConflicts(store::Tx& tx,
                                                              std::string_view root_goal_id,
                                                              const core::CommandMeta& meta) {
  const std::vector<ConflictRow> rows =
      DZ_TRY(ListConflictRows(tx, meta.workspace.workspace_id, root_goal_id, std::nullopt));
  std::vector<domain::Conflict> out;
  for (const ConflictRow& row : rows) {
    if (row.status != "open") continue;
    ConflictWithMembers built = DZ_TRY(ConflictDomain(tx, row));
    // The members are needed only for this visibility test; the conflict alone goes into the
    // result.
    if (MembersVisibleTo(built.members, meta.actor)) out.push_back(std::move(built.conflict));
  }
  return out;
}

// Applies no filter of its own; ResumeDrift narrows the rows by status, outcome and actor.
errors::Result<std::vector<DriftRow>> AllDriftRows(const core::CallContext& ctx, store::Tx& tx,
                                                   std::string_view workspace_id,
                                                   std::string_view root_goal_id) {
  return DriftLoadTree(ctx, tx, workspace_id, root_goal_id);
}

errors::Result<std::vector<domain::DriftEvent>> ResumeDrift(const core::CallContext& ctx,
                                                            store::Tx& tx,
                                                            std::string_view root_goal_id,
                                                            const core::CommandMeta& meta) {
  const std::vector<DriftRow> rows =
      DZ_TRY(AllDriftRows(ctx, tx, meta.workspace.workspace_id, root_goal_id));
  std::vector<domain::DriftEvent> out;
  for (const DriftRow& row : rows) {
    // The tests on fields already in memory run first, so the visibility check and the projection,
    // which both take the transaction, are spent only on rows that can still qualify.
    if (row.status != "open") continue;
    if (row.event.outcome != "warn" && row.event.outcome != "block") continue;
    // A failed visibility check ends the call with its error rather than counting as "not
    // visible".
    if (!DZ_TRY(DriftVisibleToActor(ctx, tx, row, meta.actor))) continue;
    out.push_back(DZ_TRY(DriftProjectForActor(ctx, tx, row, meta.actor)));
  }
  return out;
}

errors::Status UpdateResumeAnchor(store::Tx& tx, std::string_view event_id,
                                  std::string_view goal_id, const core::CommandMeta& meta,
                                  std::string_view manifest_hash, std::string_view cache_anchor) {
  // The result is inspected by hand instead of through DZ_TRY so that a failed read and an absent
  // row both give the same integrity error.
  errors::Result<std::optional<sql::Value>> read = EventPayloadByID(tx, event_id);
  if (!read || !*read) return errors::Fail(IntegrityError("resume event was not persisted"));
  // The stored payload is decoded and extended, not built anew, so the other members written when
  // the event was appended are kept.
  canonical::Object payload = DZ_TRY(DecodeCanonicalObject(**read));
  payload.Set(std::string(kResumeManifestHashKey), canonical::Value(manifest_hash));
  payload.Set(std::string(kResumeGoalIDKey), canonical::Value(goal_id));
  payload.Set(std::string(kResumeActorIDKey), canonical::Value(meta.actor.actor_id));
  payload.Set(std::string(kResumeSessionIDKey), canonical::Value(meta.session_id));
  payload.Set(std::string(kResumeCacheAnchorKey), canonical::Value(cache_anchor));
  const std::string json = DZ_TRY(canonical::Encode(canonical::Value(std::move(payload))));
  return UpdateEventPayload(tx, event_id, json);
}

errors::Result<core::Outcome<core::ResumeBundle>> Service::ResumeGoal(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::ResumeGoalCommand& cmd) {
  // The request and its hash are made once, outside both callbacks: execute puts the hash into the
  // cache anchor, and replay passes the same calculation as the current hash to check a stored
  // receipt against.
  const canonical::Object request = DZ_TRY(ResumeRequest(
      cmd.goal_id, cmd.checkpoint_id, cmd.replay_scope, cmd.expected_stream_version, meta));
  const std::string request_hash =
      DZ_TRY(CommandRequestHash(core::kOpResumeGoal, canonical::Value(request)));
  const std::string& workspace = meta.workspace.workspace_id;
  const int64_t expected = cmd.expected_stream_version;
  // The stream version this command produces. With expected 7, the version is swapped from 7 to 8,
  // the event is appended with 8, the stream must then hold 1 to 8, and the result reports 8.
  const int64_t next = expected + 1;

  CommandExecute<core::ResumeBundle> execute =
      [&](const core::CallContext& c,
          store::Tx& tx) -> errors::Result<CommandValue<core::ResumeBundle>> {
    // A single instant serves the session, the version swap, the event, the memory windows, the
    // manifest and created_at, so the parts of one bundle cannot disagree about the time.
    const Instant now = DZ_TRY(CommandTime(*this));
    const LoadedGoal authorized = DZ_TRY(AuthorizeGoal(c, tx, cmd.goal_id, meta));
    const std::string& root = authorized.root_goal_id;
    DZ_TRY(EnsureSession(c, *this, tx, root, now, meta));
    if (errors::Status contiguous =
            AssertContiguousEventStream(tx, workspace, root, authorized.goal.stream_version);
        !contiguous) {
      // A damaged stream is told as such, whatever version the caller expected. Only a writer
      // that committed after the goal was read (the stream's version moved meanwhile) makes the
      // count differ from an intact stream: its version conflict is then the answer.
      const LoadedGoal reread = DZ_TRY(LoadGoal(c, tx, workspace, cmd.goal_id));
      // If the goal was read at version 5 and another writer then committed 6, the span counts 6
      // events against 5 and the reread shows 6, so the swap is tried for its conflict error.
      // Should the swap succeed, control still falls through to the integrity error.
      if (reread.goal.stream_version != authorized.goal.stream_version)
        DZ_TRY(
            tx.CASVersion(store::kVersionTargetRootStream, workspace, root, expected, next, now));
      return std::unexpected(contiguous.error());
    }
    // The swap precedes the append, so a stale expected version ends the command before any event
    // is written.
    DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, workspace, root, expected, next, now));
    // The payload starts with just these two members because the manifest hash and anchor depend
    // on the bundle gathered below; UpdateResumeAnchor adds them at the end.
    const domain::EventRecord resumed = DZ_TRY(
        AppendEvent(c, *this, tx, root, next,
                    canonical::Object{{"goal_id", cmd.goal_id}, {"session_id", meta.session_id}},
                    meta, domain::kEventGoalResumed, now, {}));
    // Repeats the check at the new version, which proves that the appended event continued the
    // sequence.
    DZ_TRY(AssertContiguousEventStream(tx, workspace, root, next));

    core::ResumeBundle bundle;
    // Loaded again because authorized.goal was read before the swap and still carries the old
    // stream version.
    bundle.goal = DZ_TRY(LoadGoal(c, tx, workspace, cmd.goal_id)).goal;
    bundle.ancestor_goals = DZ_TRY(ResumeAncestors(c, tx, bundle.goal));
    bundle.subgoals = DZ_TRY(ResumeChildren(c, tx, workspace, cmd.goal_id));
    bundle.memories = DZ_TRY(ResumeMemories(tx, root, cmd.goal_id, meta, now));
    bundle.conflicts = DZ_TRY(ResumeConflicts(tx, root, meta));
    bundle.drift_events = DZ_TRY(ResumeDrift(c, tx, root, meta));
    // The events, and beside each the text and digest its decoding keeps (where the projection
    // is the same for every reader).
    std::vector<HistoryEvent> history =
        DZ_TRY(HistoryEventsInTx(c, tx, root, 0, std::nullopt, meta, event_cache_.get()));
    // Both vectors run parallel to bundle.events and start out as null pointers; an entry stays
    // null where the projection depends on the reader. The others point into the decoded part of
    // history, so history must stay alive and unchanged until the bundle is encoded.
    std::vector<const std::string*> event_texts(history.size());
    std::vector<const std::string*> event_digests(history.size());
    bundle.events.reserve(history.size());
    for (size_t i = 0; i < history.size(); ++i) {
      if (history[i].decoded->fixed_projection) {
        event_texts[i] = &history[i].decoded->projection_text;
        event_digests[i] = &history[i].decoded->projection_digest;
      }
      // Only the event is moved out; the decoded part, which the pointers refer to, stays in
      // history.
      bundle.events.push_back(std::move(history[i].event));
    }

    if (cmd.checkpoint_id) {
      errors::Result<CheckpointRow> row = LoadCheckpoint(c, tx, workspace, *cmd.checkpoint_id);
      if (!row) return errors::Fail(row.error());
      // A checkpoint of another stream, of another goal or of no goal is answered exactly like one
      // that does not exist.
      if (row->root_id != root || !row->goal_id || *row->goal_id != cmd.goal_id) {
        return errors::Fail(core::AsError(NotFound("checkpoint", *cmd.checkpoint_id)));
      }
      bundle.checkpoint = DZ_TRY(VerifyCheckpoint(c, tx, *row));
    } else if (std::optional<CheckpointRow> latest =
                   DZ_TRY(LatestCheckpoint(c, tx, workspace, root, cmd.goal_id))) {
      // Without a requested id the latest checkpoint is used, and having none is no error: the
      // bundle's checkpoint then stays empty.
      bundle.checkpoint = DZ_TRY(VerifyCheckpoint(c, tx, *latest));
    }

    const SessionRow session = DZ_TRY(OwnedContinuitySession(c, tx, meta.session_id, meta));
    bundle.context.workspace = meta.workspace;
    bundle.context.session = DZ_TRY(SessionContextOf(session));
    // The manifest is built from the gathered parts, so every one of them must be final by now.
    bundle.manifest = DZ_TRY(BuildResumeManifest(
        bundle.ancestor_goals, bundle.subgoals, bundle.memories, bundle.goal, bundle.conflicts,
        bundle.drift_events, bundle.events, bundle.checkpoint, now, event_digests));
    bundle.bundle_id = DZ_TRY(NewID());
    bundle.created_at = now;
    // This exact text is both anchored and returned as the receipt, so the bundle must not change
    // after this point or the two would no longer agree.
    std::string json = DZ_TRY(EncodeResumeBundle(bundle, event_texts));
    const std::string anchor = DZ_TRY(CanonicalResumeCacheAnchor(
        ResumeAnchorInput{request_hash, workspace, root, cmd.goal_id, next, json}));
    // The anchor is calculated from the JSON and therefore cannot be contained in it; the event
    // row carries it instead.
    DZ_TRY(UpdateResumeAnchor(tx, resumed.event_id, cmd.goal_id, meta,
                              bundle.manifest.manifest_hash, anchor));
    return CommandValue<core::ResumeBundle>{std::move(bundle), std::move(json), 200, next};
  };

  CommandReplay<core::ResumeBundle> replay = [&](const core::CallContext& c, store::Tx& tx,
                                                 const store::IdempotencyRecord& stored)
      -> errors::Result<CommandValue<core::ResumeBundle>> {
    // Access is checked again for the present call; the stored receipt alone does not entitle the
    // actor to the bundle. Nothing here swaps a version or appends an event.
    const LoadedGoal authorized = DZ_TRY(AuthorizeGoal(c, tx, cmd.goal_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(c, tx, authorized.root_goal_id, meta));
    core::ResumeBundle cached = DZ_TRY(DecodeResumeBundle(stored.response));
    ResumeReplayInput input;
    input.goal_id = cmd.goal_id;
    input.checkpoint_id = cmd.checkpoint_id;
    input.expected_stream_version = expected;
    input.root_goal_id = authorized.root_goal_id;
    // A borrowed pointer: input must not outlive the stored record handed to this callback.
    input.record = &stored;
    input.current_request_hash = request_hash;
    core::ResumeBundle bundle = DZ_TRY(SanitizeResumeReplay(c, tx, input, meta, std::move(cached)));
    // Encoded afresh because filtering for the actor may have removed entries, so the stored text
    // can no longer stand for this bundle.
    std::string json = DZ_TRY(EncodeResumeBundle(bundle));
    // The version comes from the command, not from the stream: a replay with expected 7 reports 8
    // even if the stream has since moved on to 12.
    return CommandValue<core::ResumeBundle>{std::move(bundle), std::move(json), 200, next};
  };
  // Both callbacks capture this function's locals by reference, so they may run only during this
  // call.
  return RunCommand<core::ResumeBundle>(ctx, *this, core::kOpResumeGoal, canonical::Value(request),
                                        replay, execute, meta);
}

}  // namespace darovidiz::service
