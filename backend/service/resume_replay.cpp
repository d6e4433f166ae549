// A stored resume bundle handed out again, on the replay of its command or through
// RecoverResume: proved against the database and filtered for the calling actor first.
#include <utility>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "service/checkpoint.h"
#include "service/drift.h"
#include "service/event_rows.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/goal_rows.h"
#include "service/history.h"
#include "service/memory_conflict.h"
#include "service/memory_rows.h"
#include "service/resume.h"
#include "service/resume_goal.h"
#include "service/session.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// Used where stored data contradicts the bundle or is absent: the whole replay then fails with an
// integrity error, and no partial bundle is returned.
errors::Error Refused(std::string_view detail) { return IntegrityError(std::string(detail)); }

// RecoverResume answers this in two cases: the key's receipt belongs to another operation, or it
// is a resume receipt whose request hash differs from the recomputed one.
errors::Error KeyReused() {
  return core::AsError(Fault("idempotency_conflict",
                             "The idempotency key was already used for a different command."));
}

// The text member of an object, or "" when it is missing or no text.
std::string TextMember(const canonical::Object& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string();
}

// An encoding failure on either side counts as unequal, so two values that both fail to encode do
// not pass as a match.
bool CanonicalEqual(const errors::Result<canonical::Value>& a,
                    const errors::Result<canonical::Value>& b) {
  return a && b && canonical::Equal(*a, *b);
}

// Proves each cached memory against its stored revision, then keeps those the actor may see. The
// two outcomes differ on purpose: a mismatch fails the whole replay, while a proven memory that is
// not visible is dropped without a trace. The cached order is kept.
errors::Result<std::vector<domain::MemoryRecord>> KeptMemories(
    store::Tx& tx, const ResumeReplayInput& input, const core::CommandMeta& meta,
    const std::vector<domain::MemoryRecord>& cached) {
  std::vector<domain::MemoryRecord> kept;
  for (const domain::MemoryRecord& m : cached) {
    errors::Result<std::optional<sql::Value>> snapshot = StreamMemoryRevisionSnapshot(
        tx, meta.workspace.workspace_id, m.memory_id, m.revision, input.root_goal_id);
    // A failed lookup and an absent row end in the same refusal, so a store error at this point is
    // reported as an integrity error.
    if (!snapshot || !*snapshot) {
      return errors::Fail(Refused("cached resume memory is missing or outside the goal stream"));
    }
    const std::string json = DZ_TRY(RawJSON(**snapshot));
    const canonical::Value value = DZ_TRY(canonical::Decode(json));
    errors::Result<domain::MemoryRecord> stored = domain::DecodeMemoryRecord("memory", value);
    // The comparison is between canonical forms, so the member order or spacing of the stored JSON
    // cannot cause a mismatch.
    if (!stored || !CanonicalEqual(domain::Canonical(*stored), domain::Canonical(m))) {
      return errors::Fail(Refused("cached resume memory does not match its immutable revision"));
    }
    // Visibility is judged on the memory's current record, not on the cached revision. If revision
    // 2 was cached and the current record is revision 4, revision 4 decides whether the memory
    // stays, but revision 2 is what is returned.
    const domain::MemoryRecord current = DZ_TRY(MemoryCurrent(tx, m.memory_id));
    if (MemoryVisibleTo(current, meta.actor)) kept.push_back(m);
  }
  return kept;
}

// Follows the same pattern as KeptMemories: a contradiction fails the replay, and a conflict whose
// members the actor may not see is left out.
errors::Result<std::vector<domain::Conflict>> KeptConflicts(
    store::Tx& tx, const ResumeReplayInput& input, const core::CommandMeta& meta,
    const std::vector<domain::Conflict>& cached) {
  std::vector<domain::Conflict> kept;
  for (const domain::Conflict& c : cached) {
    errors::Result<ConflictRow> row = ConflictByID(tx, meta.workspace.workspace_id, c.conflict_id);
    if (!row)
      return errors::Fail(Refused("cached resume conflict is missing or outside the goal stream"));
    // The row was found by workspace and conflict id alone, so its goal stream has to be compared
    // separately.
    if (row->root_id != input.root_goal_id) {
      return errors::Fail(Refused("cached resume conflict is outside the goal stream"));
    }
    ConflictWithMembers built = DZ_TRY(ConflictDomain(tx, *row));
    // Only the claim identity and the member ids are compared here. Differences in the other
    // fields of the cached conflict do not refuse the replay.
    if (built.conflict.claim_identity != c.claim_identity ||
        built.conflict.memory_ids != c.memory_ids) {
      return errors::Fail(Refused("cached resume conflict does not match immutable revisions"));
    }
    if (MembersVisibleTo(built.members, meta.actor)) kept.push_back(c);
  }
  return kept;
}

// Differs from the memory and conflict filters in what it returns: the cached event supplies only
// its id, and the result is a fresh projection of the stored row for this actor.
errors::Result<std::vector<domain::DriftEvent>> KeptDrift(
    const core::CallContext& ctx, store::Tx& tx, const ResumeReplayInput& input,
    const core::CommandMeta& meta, const std::vector<domain::DriftEvent>& cached) {
  std::vector<domain::DriftEvent> kept;
  for (const domain::DriftEvent& d : cached) {
    errors::Result<DriftRow> row =
        DriftLoad(ctx, tx, meta.workspace.workspace_id, d.drift_event_id);
    if (!row) {
      return errors::Fail(
          Refused("cached resume drift event is missing or outside the goal stream"));
    }
    if (row->root_goal_id != input.root_goal_id) {
      return errors::Fail(Refused("cached resume drift event is outside the goal stream"));
    }
    // An event hidden from the actor is skipped, while a failure of the visibility check itself
    // ends the replay, so an undecided case is not treated as either visible or hidden.
    if (!DZ_TRY(DriftVisibleToActor(ctx, tx, *row, meta.actor))) continue;
    kept.push_back(DZ_TRY(DriftProjectForActor(ctx, tx, *row, meta.actor)));
  }
  return kept;
}

}  // namespace

// Proves that a goal in the bundle equals the snapshot stored for the same goal id and goal
// version. Goals are only verified, not filtered by actor, so the result is a plain status.
errors::Status VerifyCachedGoalRevision(store::Tx& tx, std::string_view workspace_id,
                                        const domain::Goal& cached) {
  errors::Result<std::optional<std::string>> snapshot =
      FindGoalSnapshot(tx, workspace_id, cached.goal_id, cached.goal_version);
  if (!snapshot || !*snapshot) {
    return errors::Fail(Refused("cached resume goal references a missing immutable revision"));
  }
  domain::Goal stored = DZ_TRY(DecodeGoal(**snapshot));
  // These two fields are taken from the cached goal before the comparison, so they cannot cause a
  // mismatch. A snapshot of goal version 3 with stream version 5 still matches a cached version 3
  // carrying stream version 9, provided that every other field agrees.
  stored.stream_version = cached.stream_version;
  stored.updated_at = cached.updated_at;
  const canonical::Value a = DZ_TRY(domain::Canonical(stored));
  const canonical::Value b = DZ_TRY(domain::Canonical(cached));
  if (!canonical::Equal(a, b)) {
    return errors::Fail(Refused("cached resume goal does not match its immutable revision"));
  }
  return {};
}

// Rebuilds the event list from the stored payloads. The cached records supply the ids and the
// order; the content returned is decoded from the store and projected for the actor, so cached
// event text does not reach the caller from here.
errors::Result<std::vector<domain::EventRecord>> FilterCachedEvents(
    const core::CallContext& ctx, store::Tx& tx, std::string_view root_goal_id,
    const std::vector<domain::EventRecord>& cached, const core::CommandMeta& meta) {
  std::vector<domain::EventRecord> out;
  for (const domain::EventRecord& e : cached) {
    errors::Result<std::optional<sql::Value>> payload =
        StreamEventPayload(tx, meta.workspace.workspace_id, root_goal_id, e.event_id);
    if (!payload || !*payload) {
      return errors::Fail(Refused("cached resume event is missing or outside the goal stream"));
    }
    canonical::Object stored = DZ_TRY(DecodeCanonicalObject(**payload));
    const canonical::Value* member = stored.Find("event");
    // A payload without an "event" member hands the decoder a default value instead of
    // dereferencing a null pointer; the decoder then decides the outcome.
    const domain::EventRecord event = DZ_TRY(
        domain::DecodeEventRecord("event", member != nullptr ? *member : canonical::Value()));
    // The check receives the whole stored payload as well as the decoded event, because the
    // payload can hold members beside "event".
    if (!DZ_TRY(AuditEventVisible(ctx, tx, root_goal_id, stored, meta, event))) continue;
    out.push_back(DZ_TRY(HistoryEventProjection(ctx, tx, meta, event)));
  }
  return out;
}

// Works in a fixed order: command context, session, event anchor, manifest, then each carried
// resource, and finally a new manifest. The bundle is taken by value because its lists are
// replaced by their filtered versions. The caller must set input.record, which is dereferenced
// without a null check, and must keep the record alive during the call.
errors::Result<core::ResumeBundle> SanitizeResumeReplay(const core::CallContext& ctx, store::Tx& tx,
                                                        const ResumeReplayInput& input,
                                                        const core::CommandMeta& meta,
                                                        core::ResumeBundle cached) {
  const std::string& workspace = meta.workspace.workspace_id;
  // The command the bundle answered.
  if (cached.context.workspace.workspace_id != workspace ||
      cached.context.session.actor.actor_id != meta.actor.actor_id ||
      cached.context.session.session_id != meta.session_id ||
      cached.goal.goal_id != input.goal_id) {
    return errors::Fail(Refused("cached resume bundle does not match its command context"));
  }
  // The session is loaded for this caller and must equal the one in the bundle in its full
  // canonical form, so a session that has changed since the bundle was stored refuses the replay.
  const SessionRow session = DZ_TRY(OwnedContinuitySession(ctx, tx, meta.session_id, meta));
  const domain::SessionContext durable = DZ_TRY(SessionContextOf(session));
  const canonical::Value durable_form = DZ_TRY(domain::Canonical(durable));
  const canonical::Value cached_form = DZ_TRY(domain::Canonical(cached.context.session));
  if (!canonical::Equal(durable_form, cached_form)) {
    return errors::Fail(
        Refused("cached resume session context does not match its durable identity"));
  }

  // Its one anchored event.
  const std::vector<std::pair<int64_t, sql::Value>> anchors =
      DZ_TRY(ResumedEventRows(tx, workspace, input.root_goal_id, meta.idempotency_key));
  // The resume event must directly follow the version the command expected. With an expected
  // version of 41, the single row found under the key must have sequence 42; no row, two rows or
  // any other sequence is refused.
  if (anchors.size() != 1 || anchors.front().first != input.expected_stream_version + 1) {
    return errors::Fail(
        Refused("cached resume bundle does not have one authoritative manifest anchor"));
  }
  const canonical::Object anchor_payload = DZ_TRY(DecodeCanonicalObject(anchors.front().second));
  // The anchor is recomputed from the receipt's own hash and response together with the event's
  // sequence, then compared with the one kept in the event payload. This ties the receipt to the
  // event, so neither is accepted on its own.
  const std::string anchor = DZ_TRY(ResumeCacheAnchor(
      ResumeAnchorInput{input.record->request_hash, workspace, input.root_goal_id, input.goal_id,
                        anchors.front().first, input.record->response}));
  if (TextMember(anchor_payload, kResumeCacheAnchorKey) != anchor ||
      TextMember(anchor_payload, kResumeGoalIDKey) != input.goal_id ||
      TextMember(anchor_payload, kResumeActorIDKey) != meta.actor.actor_id ||
      TextMember(anchor_payload, kResumeSessionIDKey) != meta.session_id ||
      input.current_request_hash != input.record->request_hash) {
    return errors::Fail(
        Refused("cached resume bundle is missing its authoritative manifest anchor"));
  }

  // What it carries.
  const domain::ResumeManifest rebuilt = DZ_TRY(BuildResumeManifest(
      cached.ancestor_goals, cached.subgoals, cached.memories, cached.goal, cached.conflicts,
      cached.drift_events, cached.events, cached.checkpoint, cached.manifest.generated_at));
  // This must run while the cached lists are still complete, because the filters below may remove
  // entries and the stored manifest would then no longer match. Reusing generated_at keeps the
  // build time out of the comparison.
  if (!ManifestEqual(rebuilt, cached.manifest)) {
    return errors::Fail(Refused("cached resume manifest does not match its carried resources"));
  }
  // A checkpoint is demanded only when the command named one. Without a requested id, a bundle
  // passes this step with or without a checkpoint.
  if (input.checkpoint_id &&
      (!cached.checkpoint || cached.checkpoint->checkpoint_id != *input.checkpoint_id)) {
    return errors::Fail(
        Refused("cached resume bundle omitted its explicitly requested checkpoint"));
  }
  DZ_TRY(VerifyCachedGoalRevision(tx, workspace, cached.goal));
  for (const domain::Goal& g : cached.ancestor_goals)
    DZ_TRY(VerifyCachedGoalRevision(tx, workspace, g));
  for (const domain::Goal& g : cached.subgoals) DZ_TRY(VerifyCachedGoalRevision(tx, workspace, g));
  cached.memories = DZ_TRY(KeptMemories(tx, input, meta, cached.memories));
  cached.conflicts = DZ_TRY(KeptConflicts(tx, input, meta, cached.conflicts));
  cached.drift_events = DZ_TRY(KeptDrift(ctx, tx, input, meta, cached.drift_events));
  cached.events = DZ_TRY(FilterCachedEvents(ctx, tx, input.root_goal_id, cached.events, meta));
  // The checkpoint is all or nothing: it must lie in the goal stream and equal the persisted,
  // verified one, or the replay fails. Unlike the lists above, it is not dropped quietly.
  if (cached.checkpoint) {
    const CheckpointRow row =
        DZ_TRY(LoadCheckpoint(ctx, tx, workspace, cached.checkpoint->checkpoint_id));
    if (row.root_id != input.root_goal_id) {
      return errors::Fail(Refused("cached resume checkpoint is outside the goal stream"));
    }
    const domain::Checkpoint persisted = DZ_TRY(VerifyCheckpoint(ctx, tx, row));
    if (!CheckpointEqual(persisted, *cached.checkpoint)) {
      return errors::Fail(Refused("cached resume checkpoint does not match persisted checkpoint"));
    }
  }
  // The manifest is built again so that it describes the lists as they are returned. If one of
  // three memories was filtered out, it is built from the remaining two. The original generated_at
  // is carried over.
  cached.manifest = DZ_TRY(BuildResumeManifest(
      cached.ancestor_goals, cached.subgoals, cached.memories, cached.goal, cached.conflicts,
      cached.drift_events, cached.events, cached.checkpoint, cached.manifest.generated_at));
  return cached;
}

// Looks up a finished resume by its idempotency key without running the command again. An empty
// optional means that the key has no receipt; a receipt that exists is either proved and returned
// or reported as an error. All lookups share one read transaction.
errors::Result<std::optional<core::ResumeBundle>> Service::RecoverResume(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::RecoverResumeQuery& query) {
  DZ_TRY(ValidateMeta(meta, true));
  if (query.replay_scope.empty()) {
    return errors::Fail(ValidationError("resume replay scope is required"));
  }
  const std::string& workspace = meta.workspace.workspace_id;
  std::optional<core::ResumeBundle> out;
  errors::Status read = repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    std::optional<store::IdempotencyRecord> record =
        DZ_TRY(FindStoredReceipt(tx, workspace, meta.idempotency_key));
    if (!record) return {};
    // Receipts of all operations are found by the same key, so the stored name has to be checked
    // before the response is decoded as a resume bundle.
    if (record->operation != core::ResponseModelName(core::kOpResumeGoal)) {
      return errors::Fail(KeyReused());
    }
    errors::Result<core::ResumeBundle> cached = DecodeResumeBundle(record->response);
    if (!cached) return errors::Fail(Refused("cached resume receipt is invalid"));
    const auto [count, sequence] = DZ_TRY(ResumedEventCount(tx, workspace, meta.idempotency_key));
    if (count != 1 || sequence < 1) {
      return errors::Fail(
          Refused("cached resume receipt does not have one authoritative event anchor"));
    }
    // The query does not carry the stream version the command expected, so it is derived from the
    // event. Sequence 42 gives 41, which goes into the request below and is checked again as 41 +
    // 1 in SanitizeResumeReplay.
    const int64_t expected = sequence - 1;
    const canonical::Object request = DZ_TRY(
        ResumeRequest(query.goal_id, query.checkpoint_id, query.replay_scope, expected, meta));
    const std::string hash =
        DZ_TRY(CommandRequestHash(core::kOpResumeGoal, canonical::Value(request)));
    // The hash covers the goal, checkpoint, replay scope and derived version, so a query that
    // differs from the original command in one of them is answered as a reused key, before the
    // goal is loaded.
    if (hash != record->request_hash) return errors::Fail(KeyReused());
    const LoadedGoal authorized = DZ_TRY(AuthorizeGoal(ctx, tx, query.goal_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(ctx, tx, authorized.root_goal_id, meta));
    ResumeReplayInput input;
    input.goal_id = query.goal_id;
    input.checkpoint_id = query.checkpoint_id;
    input.expected_stream_version = expected;
    input.root_goal_id = authorized.root_goal_id;
    // Points into the local optional, which outlives the call below.
    input.record = &*record;
    input.current_request_hash = hash;
    out = DZ_TRY(SanitizeResumeReplay(ctx, tx, input, meta, std::move(*cached)));
    return {};
  });
  if (!read) return errors::Fail(TranslateStoreError(read.error()));
  return out;
}

}  // namespace darovidiz::service
