/*
 * Records a checkpoint of a goal and later reads its stored receipt back. Service::Checkpoint
 * normalizes and checks a command, builds its canonical request, and gives RunCommand an execute
 * step for new work and a replay step for a stored response. Execute puts the goal change, memory
 * writes, checkpoint rows and event through one store transaction under one new stream version.
 * RecoverCompletionCheckpoint looks a receipt up by idempotency key and returns it only after
 * matching it with its event, row, goal and request hash. Both paths must normalize alike and use
 * CheckpointRequest, or that hash would not match.
 */
#include "service/checkpoint.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

#include "core/contract.h"
#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "service/checkpoint_rows.h"
#include "service/event.h"
#include "service/event_rows.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/goal_rows.h"
#include "service/memory_conflict.h"
#include "service/meta.h"
#include "service/normalize.h"
#include "service/resume.h"
#include "service/runner.h"
#include "service/session.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

// Sends the value through its canonical object and back through the decoder, so the decoder's
// rules serve as the validation. A decoding error is the caller's bad input here and is returned
// as a validation fault.
errors::Result<domain::ProgressSnapshot> NormalizeProgress(
    const domain::ProgressSnapshot& progress) {
  errors::Result<domain::ProgressSnapshot> decoded =
      domain::DecodeProgressSnapshot("progress", CheckpointProgressObject(progress));
  if (!decoded) return errors::Fail(core::AsError(ValidationFault(decoded.error().Message())));
  return std::move(*decoded);
}

// Works like NormalizeProgress, but making the canonical form can itself fail, so both steps turn
// their error into a validation fault.
errors::Result<domain::WorkingState> NormalizeWorkingState(const domain::WorkingState& state) {
  errors::Result<canonical::Value> canonical_state = domain::Canonical(state);
  if (!canonical_state) {
    return errors::Fail(core::AsError(ValidationFault(canonical_state.error().Message())));
  }
  errors::Result<domain::WorkingState> decoded =
      domain::DecodeWorkingState("working_state", *canonical_state);
  if (!decoded) return errors::Fail(core::AsError(ValidationFault(decoded.error().Message())));
  return std::move(*decoded);
}

// Builds the object that is hashed to tell whether two commands under one idempotency key are the
// same. RecoverInRead rebuilds it from a query, so a changed key or value here makes receipts
// stored earlier fail their hash comparison.
errors::Result<canonical::Object> CheckpointRequest(const core::CommandMeta& meta,
                                                    const core::CheckpointCommand& cmd) {
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
  canonical::Value working = DZ_TRY(domain::Canonical(cmd.working_state));
  canonical::Array writes = DZ_TRY(CanonicalRecords(cmd.memory_writes));
  canonical::Array updates = DZ_TRY(CanonicalRecords(cmd.criterion_updates));
  canonical::Array drafts = DZ_TRY(CanonicalRecords(cmd.criterion_evidence));
  canonical::Object o;
  o.Set("goal_id", canonical::Value(cmd.goal_id));
  // A missing id is written as an explicit null. Recovery rebuilds the request without an id, so a
  // checkpoint made under a caller's own id hashes differently there and ends in a conflict.
  o.Set("checkpoint_id", cmd.checkpoint_id ? canonical::Value(*cmd.checkpoint_id)
                                           : canonical::Value(canonical::Null{}));
  o.Set("progress", CheckpointProgressObject(cmd.progress));
  o.Set("working_state", std::move(working));
  o.Set("memory_writes", canonical::Value(std::move(writes)));
  o.Set("criterion_updates", canonical::Value(std::move(updates)));
  // The key is left out when there are no drafts, unlike memory_writes and criterion_updates,
  // which appear even as empty arrays. Writing an empty array here would change the hash of
  // commands without drafts.
  if (!drafts.empty()) o.Set("criterion_evidence", canonical::Value(std::move(drafts)));
  // Constant, because Checkpoint refuses a command with subgoal completions before it builds the
  // request.
  o.Set("subgoal_completions", canonical::Value(canonical::Array{}));
  o.Set("actor", std::move(actor));
  o.Set("session_id", canonical::Value(meta.session_id));
  o.Set("expected_stream_version", canonical::Value(cmd.expected_stream_version));
  o.Set("expected_goal_version", canonical::Value(cmd.expected_goal_version));
  return o;
}

// Returns a changed copy of the goal and stores nothing; the caller persists it. Updates are
// applied first, then drafts, and both versions and updated_at move on even when the two lists are
// empty.
errors::Result<domain::Goal> ApplyCriterionChanges(
    const Service& service, const std::vector<domain::CriterionUpdate>& updates,
    const std::vector<domain::CriterionEvidenceDraft>& drafts, int64_t stream,
    const domain::Goal& goal, Instant now) {
  std::vector<domain::CompletionCriterion> criteria = goal.criteria;
  // Maps a criterion id to its position in the copied list, so that the loop below can edit the
  // entry in place.
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < criteria.size(); ++i) index.emplace(criteria[i].criterion_id, i);
  auto unknown = [](std::string_view id) {
    return errors::Fail(
        core::AsError(ValidationFault(fmt::format("unknown criterion {}", errors::Quote(id)))));
  };

  // Each draft becomes an ordinary update with status "satisfied" and one evidence record under a
  // new id, so that a single loop applies both kinds.
  std::vector<domain::CriterionUpdate> work = updates;
  for (const domain::CriterionEvidenceDraft& d : drafts) {
    // Checked before an id is made for the draft. The lookup in the next loop covers the caller's
    // own updates, so an unknown draft criterion is reported ahead of an unknown update.
    if (!index.contains(d.criterion_id)) return unknown(d.criterion_id);
    domain::Evidence e;
    e.evidence_id = DZ_TRY(service.NewID());
    e.kind = d.kind;
    e.summary = d.summary;
    e.source_uri = d.source_uri;
    e.content_hash = d.content_hash;
    e.captured_at = now;
    domain::CriterionUpdate u;
    u.criterion_id = d.criterion_id;
    u.status = "satisfied";
    u.evidence.push_back(std::move(e));
    work.push_back(std::move(u));
  }
  // Several updates to one criterion apply in list order: their evidence accumulates and the last
  // status stands.
  for (const domain::CriterionUpdate& u : work) {
    auto found = index.find(u.criterion_id);
    if (found == index.end()) return unknown(u.criterion_id);
    domain::CompletionCriterion& c = criteria[found->second];
    std::vector<domain::Evidence> evidence;
    std::set<std::string, std::less<>> ids;
    // Stored evidence goes in first, so on a shared id the stored record wins. With e1 and e2
    // stored and e2 and e3 arriving, the result is e1, the stored e2, then e3.
    for (const domain::Evidence& e : c.evidence) {
      if (ids.insert(e.evidence_id).second) evidence.push_back(e);
    }
    for (const domain::Evidence& e : u.evidence) {
      if (ids.insert(e.evidence_id).second) evidence.push_back(e);
    }
    c.evidence = std::move(evidence);
    c.status = u.status;
    c.updated_at = now;
  }
  domain::Goal changed = goal;
  changed.criteria = std::move(criteria);
  // Agrees with the version execute has just set in the store, because execute first checks that
  // goal.goal_version equals the expected one.
  changed.goal_version = goal.goal_version + 1;
  changed.stream_version = stream;
  changed.updated_at = now;
  return changed;
}

// Writes the checkpoint row and then one item row per memory record. The records must already be
// written in this transaction, since their revision ids are looked up here. On an error it returns
// at once and undoes nothing itself.
errors::Status InsertCheckpoint(const Service& service, store::Tx& tx,
                                std::string_view root_goal_id, const core::CommandMeta& meta,
                                const domain::Checkpoint& checkpoint,
                                const canonical::Value& checkpoint_value,
                                const std::vector<domain::MemoryRecord>& memories,
                                const std::vector<domain::CriterionEvidenceDraft>& drafts,
                                Instant now) {
  const std::string payload = DZ_TRY(EncodeCanonical(checkpoint_value));
  // The manifest keeps the drafts as submitted, not the evidence records with new ids that
  // ApplyCriterionChanges made from them.
  canonical::Array evidence = DZ_TRY(CanonicalRecords(drafts));
  canonical::Object manifest;
  manifest.Set("state_hash", canonical::Value(checkpoint.state_hash));
  manifest.Set("completed_subgoals", canonical::Value(canonical::Array{}));
  manifest.Set("completion_evidence", canonical::Value(std::move(evidence)));
  const std::string manifest_text =
      DZ_TRY(canonical::Encode(canonical::Value(std::move(manifest))));
  const std::string created_at = FormatRFC3339Micros(now);
  // Only drafts make a completion checkpoint. A command that marks criteria through
  // criterion_updates alone is still stored as continuity.
  const std::string_view kind =
      drafts.empty() ? kCheckpointKindContinuity : kCheckpointKindCompletion;
  // A caller's id that a checkpoint already has (here or in another workspace) is refused as a
  // request fault, never met as the table's key conflict.
  if (DZ_TRY(CheckpointIDTaken(tx, checkpoint.checkpoint_id)))
    return errors::Fail(ValidationError("checkpoint_id is already in use"));
  DZ_TRY(InsertCheckpointRow(tx, checkpoint.checkpoint_id, checkpoint.workspace_id, root_goal_id,
                             checkpoint.goal_id, meta.session_id, kind, checkpoint.stream_version,
                             checkpoint.state_hash, payload, manifest_text, created_at));

  // Items are numbered from 0 in the order of the command's memory writes, so three writes get 0,
  // 1 and 2.
  int64_t ordinal = 0;
  for (const domain::MemoryRecord& record : memories) {
    errors::Result<std::string> revision_id =
        MemoryRevisionID(tx, record.memory_id, record.revision);
    // The record was written earlier in the same transaction, so a failed lookup is reported as an
    // integrity error and not as a fault in the request.
    if (!revision_id) {
      return errors::Fail(IntegrityError("checkpoint memory revision is missing before commit"));
    }
    canonical::Value snapshot = DZ_TRY(domain::Canonical(record));
    // The hash is taken over the NormalizeRequestJSON form of the snapshot, not over the snapshot
    // itself; code that recomputes it has to apply the same step.
    const std::string content_hash = DZ_TRY(canonical::Sum(NormalizeRequestJSON(snapshot)));
    const std::string item_id = DZ_TRY(service.NewID());
    canonical::Object item;
    item.Set("resource_kind", canonical::Value("memory"));
    item.Set("revision", canonical::Value(record.revision));
    item.Set("content_hash", canonical::Value(content_hash));
    const std::string item_text = DZ_TRY(canonical::Encode(canonical::Value(std::move(item))));
    DZ_TRY(InsertMemoryItemRow(tx, item_id, checkpoint.checkpoint_id, ordinal, record.memory_id,
                               *revision_id, item_text, created_at));
    ++ordinal;
  }
  return {};
}

// For callers that have no canonical checkpoint at hand; it makes one and passes it to the
// overload below.
errors::Result<std::string> EncodeCheckpointReceipt(const core::CheckpointReceipt& receipt) {
  return EncodeCheckpointReceipt(receipt, DZ_TRY(domain::Canonical(receipt.checkpoint)));
}

// The checkpoint text comes from the second argument and is not compared with receipt.checkpoint,
// so the caller must pass the canonical form of that same checkpoint.
errors::Result<std::string> EncodeCheckpointReceipt(const core::CheckpointReceipt& receipt,
                                                    canonical::Value checkpoint) {
  canonical::Array memories = DZ_TRY(CanonicalRecords(receipt.memories));
  canonical::Array ids;
  for (const std::string& id : receipt.completed_subgoal_ids) ids.emplace_back(id);
  canonical::Object o;
  o.Set("checkpoint", std::move(checkpoint));
  o.Set("memories", canonical::Value(std::move(memories)));
  o.Set("completed_subgoal_ids", canonical::Value(std::move(ids)));
  return EncodeCanonical(canonical::Value(std::move(o)));
}

// Reverses EncodeCheckpointReceipt. The bytes come from the store, so text that does not parse to
// an object is an integrity error, while errors inside single records come back as their decoders
// report them.
errors::Result<core::CheckpointReceipt> DecodeCheckpointReceipt(std::string_view bytes) {
  errors::Result<canonical::Value> parsed = canonical::Decode(bytes);
  if (!parsed || !parsed->IsObject()) {
    return errors::Fail(IntegrityError("cached checkpoint receipt is invalid"));
  }
  const canonical::ObjectView o = parsed->AsObject();
  // A missing key reads as a default Value instead of failing here, which leaves the refusal to
  // the check or decoder that uses it.
  auto member = [&](std::string_view key) {
    const canonical::Value* v = o.Find(key);
    return v != nullptr ? *v : canonical::Value();
  };
  core::CheckpointReceipt receipt;
  receipt.checkpoint = DZ_TRY(domain::DecodeCheckpoint("checkpoint", member("checkpoint")));
  const canonical::Value memories = member("memories");
  if (memories.IsAbsent() || !memories.IsArray()) {
    return errors::Fail(IntegrityError("cached checkpoint receipt is invalid"));
  }
  size_t index = 0;
  for (const canonical::Value& m : memories.AsArray()) {
    // The path carries the position, so an error in the third record names memories[2].
    receipt.memories.push_back(
        DZ_TRY(domain::DecodeMemoryRecord(fmt::format("memories[{}]", index), m)));
    ++index;
  }
  receipt.completed_subgoal_ids = DZ_TRY(DriftDecodeStrings(member("completed_subgoal_ids")));
  return receipt;
}

// Compares canonical forms instead of fields. If either side has no canonical form the answer is
// false, which both callers report as a mismatch with stored state.
bool CheckpointEqual(const domain::Checkpoint& a, const domain::Checkpoint& b) {
  errors::Result<canonical::Value> left = domain::Canonical(a);
  errors::Result<canonical::Value> right = domain::Canonical(b);
  return left && right && canonical::Equal(*left, *right);
}

namespace {

constexpr std::string_view kSubgoalCompletionDetail =
    "A checkpoint cannot complete a subgoal. Complete each subgoal with vantorel_complete and "
    "explicit criterion evidence.";

errors::Error Validation(std::string detail) {
  return core::AsError(ValidationFault(std::move(detail)));
}

// The drafts name each criterion at most once.
errors::Status UniqueEvidence(const std::vector<domain::CriterionEvidenceDraft>& drafts) {
  // The views borrow the ids from drafts, which outlives the set.
  std::set<std::string_view> seen;
  for (const auto& d : drafts) {
    if (!seen.insert(d.criterion_id).second) {
      return errors::Fail(Validation("completion evidence criterion_id values must be unique"));
    }
  }
  return {};
}

}  // namespace

errors::Result<core::Outcome<core::CheckpointReceipt>> Service::Checkpoint(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::CheckpointCommand& command) {
  // A copy, so that the request hash and the stored checkpoint are both built from the normalized
  // values.
  core::CheckpointCommand cmd = command;
  cmd.progress = DZ_TRY(NormalizeProgress(cmd.progress));
  cmd.working_state = DZ_TRY(NormalizeWorkingState(cmd.working_state));
  if (!cmd.subgoal_completions.empty()) {
    return errors::Fail(CompletionHandshakeFault(kSubgoalCompletionDetail));
  }
  // The limit is inclusive: exactly kMaxMemoryWrites writes are accepted.
  if (cmd.memory_writes.size() > core::kMaxMemoryWrites) {
    return errors::Fail(Validation(fmt::format(
        "at most {} memory writes are allowed in one checkpoint", core::kMaxMemoryWrites)));
  }
  // Each draft gets its own new evidence id, so two drafts for one criterion would both be kept;
  // the merge by id could not drop the second.
  DZ_TRY(UniqueEvidence(cmd.criterion_evidence));
  {
    // Drafts are applied after updates and set "satisfied", so a draft would silently override the
    // status of an update to the same criterion. Repeated updates to one criterion are not refused
    // here.
    std::set<std::string_view> drafted;
    for (const auto& d : cmd.criterion_evidence) drafted.insert(d.criterion_id);
    for (const auto& u : cmd.criterion_updates) {
      if (drafted.contains(u.criterion_id)) {
        return errors::Fail(Validation(
            "criterion updates and completion evidence must not target the same criterion"));
      }
    }
  }
  canonical::Object request = DZ_TRY(CheckpointRequest(meta, cmd));

  const Service& service = *this;
  // Captures cmd, meta and service by reference, as replay does, so both are valid only while this
  // function runs.
  CommandExecute<core::CheckpointReceipt> execute =
      [&](const core::CallContext& c,
          store::Tx& tx) -> errors::Result<CommandValue<core::CheckpointReceipt>> {
    // One clock reading serves the whole command, so the goal, memories, checkpoint and event
    // carry the same time.
    errors::Result<Instant> clock = service.Now();
    if (!clock) return errors::Fail(Validation(clock.error().Message()));
    const Instant now = *clock;
    LoadedGoal loaded = DZ_TRY(AuthorizeGoal(c, tx, cmd.goal_id, meta));
    // Refers into loaded, which has to stay alive and unmoved for the rest of the step.
    const domain::Goal& goal = loaded.goal;
    DZ_TRY(EnsureSession(c, &service, tx, loaded.root_goal_id, now, meta,
                         loaded.session ? &*loaded.session : nullptr));
    if (domain::IsTerminalGoalStatus(goal.status)) {
      return errors::Fail(Validation("terminal goals are immutable"));
    }
    // Compared before the stored versions are touched, so that the fault can carry the goal's
    // current stream and goal versions.
    if (goal.goal_version != cmd.expected_goal_version) {
      return errors::Fail(core::AsError(
          VersionFault(cmd.expected_stream_version, goal.stream_version, goal.goal_version)));
    }
    const std::string& workspace = meta.workspace.workspace_id;
    // The stream version is kept per root goal and the goal version per goal; both must still be
    // the expected ones. With 7 and 3 expected, they become 8 and 4, and the goal, checkpoint and
    // event are all written with stream 8.
    DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, workspace, loaded.root_goal_id,
                         cmd.expected_stream_version, cmd.expected_stream_version + 1, now));
    DZ_TRY(tx.CASVersion(store::kVersionTargetGoal, workspace, goal.goal_id,
                         cmd.expected_goal_version, cmd.expected_goal_version + 1, now));
    const int64_t stream = cmd.expected_stream_version + 1;

    domain::Goal changed = DZ_TRY(ApplyCriterionChanges(service, cmd.criterion_updates,
                                                        cmd.criterion_evidence, stream, goal, now));
    DZ_TRY(UpdateGoalProjection(tx, now, changed));
    DZ_TRY(InsertGoalRevision(service, tx, meta.session_id, changed, now));
    DZ_TRY(RefreshParentLinks(c, service, tx, stream, meta.session_id, false, changed, now));

    std::vector<domain::MemoryRecord> records;
    // The order of the writes is kept, because it sets the item ordinals and the order of the
    // memories in the receipt.
    records.reserve(cmd.memory_writes.size());
    for (const domain::MemoryWrite& write : cmd.memory_writes) {
      records.push_back(
          DZ_TRY(MemoryWriteInTx(c, service, tx, loaded.root_goal_id, meta, write, now)));
    }

    // Covers the changed goal and the stored memory records, so it can only be computed after the
    // criterion changes and memory writes above.
    const std::string state_hash =
        DZ_TRY(CheckpointStateHash(changed, records, {}, cmd.progress, cmd.working_state));
    domain::Checkpoint checkpoint;
    checkpoint.checkpoint_id = cmd.checkpoint_id ? *cmd.checkpoint_id : DZ_TRY(service.NewID());
    checkpoint.workspace_id = workspace;
    checkpoint.goal_id = goal.goal_id;
    checkpoint.goal_version = changed.goal_version;
    checkpoint.stream_version = stream;
    checkpoint.created_at = now;
    checkpoint.progress = cmd.progress;
    checkpoint.working_state = cmd.working_state;
    checkpoint.state_hash = state_hash;
    // One canonical form serves the row, the event and the receipt.
    const canonical::Value checkpoint_value = DZ_TRY(domain::Canonical(checkpoint));
    DZ_TRY(InsertCheckpoint(service, tx, loaded.root_goal_id, meta, checkpoint, checkpoint_value,
                            records, cmd.criterion_evidence, now));

    canonical::Object payload;
    payload.Set("checkpoint", checkpoint_value);
    // The event takes the checkpoint's own stream version; RecoverInRead relies on the two being
    // equal.
    DZ_TRY(AppendEvent(c, service, tx, loaded.root_goal_id, stream, payload, meta,
                       "checkpoint.created", now, {}));

    core::CheckpointReceipt receipt;
    receipt.checkpoint = std::move(checkpoint);
    receipt.memories = std::move(records);
    // Encoded before the receipt is moved into the result. The checkpoint's canonical form was
    // made earlier, so moving the checkpoint away did not affect it.
    std::string json = DZ_TRY(EncodeCheckpointReceipt(receipt, checkpoint_value));
    return CommandValue<core::CheckpointReceipt>{std::move(receipt), std::move(json),
                                                 core::kStatusCreated, stream};
  };

  // Authorizes the actor again and checks the session's root before it reads the stored receipt,
  // then compares that receipt with the checkpoint rebuilt from its row.
  CommandReplay<core::CheckpointReceipt> replay = [&](const core::CallContext& c, store::Tx& tx,
                                                      const store::IdempotencyRecord& record)
      -> errors::Result<CommandValue<core::CheckpointReceipt>> {
    LoadedGoal loaded = DZ_TRY(AuthorizeGoal(c, tx, cmd.goal_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(c, tx, loaded.root_goal_id, meta));
    core::CheckpointReceipt receipt = DZ_TRY(DecodeCheckpointReceipt(record.response));
    CheckpointRow row = DZ_TRY(
        LoadCheckpoint(c, tx, meta.workspace.workspace_id, receipt.checkpoint.checkpoint_id));
    domain::Checkpoint verified = DZ_TRY(VerifyCheckpoint(c, tx, row));
    if (!CheckpointEqual(verified, receipt.checkpoint)) {
      return errors::Fail(IntegrityError("cached checkpoint receipt does not match durable state"));
    }
    // Visibility is checked for the actor who replays. One memory hidden from that actor refuses
    // the whole replay; nothing is filtered out of the receipt.
    for (const domain::MemoryRecord& m : receipt.memories) {
      if (!MemoryVisibleTo(m, meta.actor)) {
        return errors::Fail(core::AsError(
            Fault("authorization_denied", "actor cannot replay a private checkpoint memory")));
      }
    }
    // Read before the receipt is moved out below. The stored response is returned as it is, not
    // encoded anew, so a replay gives the same bytes as the first run.
    const int64_t stream = receipt.checkpoint.stream_version;
    return CommandValue<core::CheckpointReceipt>{std::move(receipt), record.response,
                                                 core::kStatusCreated, stream};
  };

  return RunCommand<core::CheckpointReceipt>(ctx, service, core::kOpCheckpoint,
                                             canonical::Value(std::move(request)), replay, execute,
                                             meta);
}

namespace {

// The recovery read of RecoverCompletionCheckpoint, inside one read transaction.
errors::Result<std::optional<core::CheckpointReceipt>> RecoverInRead(
    const core::CallContext& ctx, store::Tx& tx, const core::CommandMeta& meta,
    const core::RecoverCompletionCheckpointQuery& query) {
  const std::string& workspace = meta.workspace.workspace_id;
  // Used both for a key that belongs to another operation and for a checkpoint whose request hash
  // differs.
  const auto conflict = [] {
    return errors::Fail(core::AsError(Fault(
        "idempotency_conflict", "The idempotency key was already used for a different command.")));
  };

  const std::optional<store::IdempotencyRecord> stored =
      DZ_TRY(FindStoredReceipt(tx, workspace, meta.idempotency_key));
  // No record under the key is a normal answer, not an error: the caller gets an empty optional.
  if (!stored) return std::optional<core::CheckpointReceipt>();
  if (stored->operation != ResponseModelName(core::kOpCheckpoint)) return conflict();
  errors::Result<core::CheckpointReceipt> decoded = DecodeCheckpointReceipt(stored->response);
  if (!decoded)
    return errors::Fail(IntegrityError("cached completion checkpoint receipt is invalid"));
  core::CheckpointReceipt receipt = std::move(*decoded);
  const domain::Checkpoint& cached = receipt.checkpoint;
  // A checkpoint raises both versions by one, and the expected versions are recovered below by
  // subtracting it. These bounds keep the results at no less than 1 for the goal and 0 for the
  // stream.
  if (cached.workspace_id != workspace || cached.goal_id != query.goal_id ||
      cached.goal_version < 2 || cached.stream_version < 1) {
    return errors::Fail(IntegrityError("cached completion checkpoint does not match its request"));
  }

  // The one "checkpoint.created" event stored under the key.
  const std::vector<EventAnchorRow> anchors =
      DZ_TRY(CheckpointCreatedAnchors(tx, workspace, meta.idempotency_key));
  // The event must carry the caller's actor and session and the checkpoint's stream version. The
  // size test comes first, since the other tests read element 0.
  if (anchors.size() != 1 || anchors[0].sequence != cached.stream_version ||
      anchors[0].actor_id != meta.actor.actor_id || !anchors[0].session_id ||
      *anchors[0].session_id != meta.session_id) {
    return errors::Fail(IntegrityError(
        "cached completion checkpoint does not have one authoritative event anchor"));
  }
  // The root comes from the event; the row and the authorized goal are then both held to it.
  const std::string root = anchors[0].root_goal_id;

  errors::Result<CheckpointRow> loaded_row =
      LoadCheckpoint(ctx, tx, workspace, cached.checkpoint_id);
  if (!loaded_row) return errors::Fail(IntegrityError("cached completion checkpoint is missing"));
  const CheckpointRow& row = *loaded_row;
  if (row.root_id != root || !row.goal_id || *row.goal_id != query.goal_id || !row.session_id ||
      *row.session_id != meta.session_id) {
    return errors::Fail(
        IntegrityError("cached completion checkpoint has a foreign session or root anchor"));
  }

  LoadedGoal goal = DZ_TRY(AuthorizeGoal(ctx, tx, query.goal_id, meta));
  if (goal.root_goal_id != root) {
    return errors::Fail(IntegrityError("cached completion checkpoint has a foreign root anchor"));
  }
  DZ_TRY(ValidateExistingSessionRoot(ctx, tx, root, meta));

  // Describes the completion that would follow this checkpoint, only so that
  // VerifyCompletionCheckpoint can check it; no goal is changed. It expects the checkpoint's own
  // versions, for example stream 8 and goal 4, because the checkpoint has already raised them.
  core::TransitionGoalCommand transition;
  transition.goal_id = query.goal_id;
  transition.target_status = "completed";
  transition.required_checkpoint_id = cached.checkpoint_id;
  transition.required_criterion_evidence = query.criterion_evidence;
  transition.expected_stream_version = cached.stream_version;
  transition.expected_goal_version = cached.goal_version;
  DZ_TRY(VerifyCompletionCheckpoint(ctx, tx, CompletionCheck{meta, goal.goal, root, transition}));

  domain::Checkpoint verified = DZ_TRY(VerifyCheckpoint(ctx, tx, row));
  if (!CheckpointEqual(verified, cached)) {
    return errors::Fail(IntegrityError("cached completion checkpoint projection has drifted"));
  }
  // The query has no memory writes or subgoals to compare with, so a receipt that holds either
  // cannot be confirmed by it.
  if (!receipt.memories.empty() || !receipt.completed_subgoal_ids.empty()) {
    return errors::Fail(
        IntegrityError("agent-native completion checkpoint contains unexpected side effects"));
  }

  // Rebuilds the command that made the checkpoint. A cached stream 8 and goal 4 give expected
  // versions 7 and 3. Memory writes, criterion updates and the checkpoint id stay unset, so a
  // checkpoint saved with updates or its own id does not match.
  core::CheckpointCommand rebuilt;
  rebuilt.goal_id = query.goal_id;
  rebuilt.progress = query.progress;
  rebuilt.working_state = query.working_state;
  rebuilt.criterion_evidence = query.criterion_evidence;
  rebuilt.expected_stream_version = cached.stream_version - 1;
  rebuilt.expected_goal_version = cached.goal_version - 1;
  canonical::Object request = DZ_TRY(CheckpointRequest(meta, rebuilt));
  const std::string hash =
      DZ_TRY(CommandRequestHash(core::kOpCheckpoint, canonical::Value(std::move(request))));
  // The hash also covers progress, working state, evidence, actor and session, so a query that
  // differs in one of them is a conflict, even though the stored checkpoint passed the checks
  // above.
  if (hash != stored->request_hash) return conflict();
  return std::optional<core::CheckpointReceipt>(std::move(receipt));
}

}  // namespace

// Normalizes the query as Checkpoint does its command, so that equal input yields an equal request
// hash. An empty optional means that nothing is stored under the key.
errors::Result<std::optional<core::CheckpointReceipt>> Service::RecoverCompletionCheckpoint(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::RecoverCompletionCheckpointQuery& q) {
  DZ_TRY(ValidateMeta(meta, true));
  core::RecoverCompletionCheckpointQuery query = q;
  query.progress = DZ_TRY(NormalizeProgress(query.progress));
  query.working_state = DZ_TRY(NormalizeWorkingState(query.working_state));
  // Only a checkpoint with evidence drafts can back a completion, so an empty list is refused
  // before the store is read.
  if (query.criterion_evidence.empty()) return errors::Fail(CompletionHandshakeRequired());
  DZ_TRY(UniqueEvidence(query.criterion_evidence));

  std::optional<core::CheckpointReceipt> found;
  // The callback returns only a status, so the receipt leaves through found, which is used only
  // once the read has succeeded.
  errors::Status done = repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    found = DZ_TRY(RecoverInRead(ctx, tx, meta, query));
    return {};
  });
  if (!done) return errors::Fail(done.error());
  return found;
}

}  // namespace darovidiz::service
