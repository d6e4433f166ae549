// Checkpoint verification: the state hash, the loaders of checkpoint rows, the re-derivation
// of a stored checkpoint's hash from the revisions it references, and the completion check a
// goal's move to completed must pass.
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

namespace {

// The stored JSON of a scanned column decoded as one canonical value; both failures come back
// as they are.
errors::Result<canonical::Value> DecodeColumn(const sql::Value& column) {
  std::string bytes = DZ_TRY(RawJSON(column));
  return canonical::Decode(bytes);
}

// The text of a member; empty when it is missing or not a text.
std::string StringOf(const canonical::Value* v) {
  return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string();
}

using canonical::StringMember;

// An integer member that fits in 64 bits, else 0.
int64_t IntMember(const canonical::Object& o, std::string_view key) {
  const canonical::Value* v = o.Find(key);
  if (v == nullptr || !v->IsInt()) return 0;
  auto [n, ok] = v->AsInt().Int64();
  return ok ? n : 0;
}

// Builds the one value whose canonical digest is the state hash. CheckpointStateHash and
// VerifyCheckpoint both go through it, so they agree on member names and shape; renaming or adding
// a member here changes the digest and makes checkpoints already stored fail verification.
canonical::Object StateObject(canonical::Value goal, canonical::Array memories,
                              canonical::Array completed_subgoals, canonical::Value progress,
                              canonical::Value working_state) {
  canonical::Object o;
  o.Set("goal", std::move(goal));
  o.Set("memories", canonical::Value(std::move(memories)));
  o.Set("completed_subgoals", canonical::Value(std::move(completed_subgoals)));
  o.Set("progress", std::move(progress));
  o.Set("working_state", std::move(working_state));
  return o;
}

// Used when the checkpoint id is missing, the checkpoint is not of the completion kind, or the
// command brings no evidence. The next text is for evidence that was supplied but differs from
// what the checkpoint recorded.
constexpr std::string_view kHandshakeDetail =
    "Goal completion requires explicit current criterion evidence and its exact verified "
    "completion checkpoint; use vantorel_complete.";
constexpr std::string_view kEvidenceMismatchDetail =
    "The supplied completion evidence does not match the exact required checkpoint; retry "
    "vantorel_complete with the original attempt_id and evidence.";

// One checkpoint item with its manifest decoded.
struct ItemRow {
  // All four ids are optional because an item names either a memory revision or a goal revision.
  // Nothing in this type enforces that; VerifyItem does.
  std::optional<std::string> memory_id;
  std::optional<std::string> memory_revision_id;
  std::optional<std::string> goal_id;
  std::optional<std::string> goal_revision_id;
  canonical::Object manifest;
};

// Keeps the order of the rows, on which the state hash depends. One manifest that doesn't decode
// to an object fails the whole load, so a caller never gets a partial list.
errors::Result<std::vector<ItemRow>> LoadItems(store::Tx& tx, std::string_view checkpoint_id) {
  std::vector<CheckpointItemRow> rows = DZ_TRY(CheckpointItemRows(tx, checkpoint_id));
  std::vector<ItemRow> items;
  items.reserve(rows.size());
  for (CheckpointItemRow& row : rows) {
    ItemRow item;
    item.memory_id = std::move(row.memory_id);
    item.memory_revision_id = std::move(row.memory_revision_id);
    item.goal_id = std::move(row.goal_id);
    item.goal_revision_id = std::move(row.goal_revision_id);
    item.manifest = DZ_TRY(DecodeCanonicalObject(row.manifest));
    items.push_back(std::move(item));
  }
  return items;
}

// The referenced revision of one item: its owner's id, its number and its decoded snapshot.
struct RevisionRow {
  std::string owner_id;
  int64_t revision = 0;
  canonical::Value snapshot;
};

// The revision row by id, or nothing when there is none; other failures come back as they are.
errors::Result<std::optional<RevisionRow>> LoadRevision(store::Tx& tx, bool memory,
                                                        std::string_view id) {
  std::optional<ItemRevisionRow> row = DZ_TRY(FindItemRevision(tx, memory, id));
  if (!row) return std::optional<RevisionRow>();
  RevisionRow out;
  out.owner_id = std::move(row->owner_id);
  out.revision = row->revision;
  // A snapshot that can't be decoded is an error, not an empty optional, so VerifyItem doesn't
  // report it as a missing revision.
  out.snapshot = DZ_TRY(DecodeColumn(row->snapshot));
  return std::optional<RevisionRow>(std::move(out));
}

// Checks one item against its revision and gives the revision's snapshot.
errors::Result<canonical::Value> VerifyItem(store::Tx& tx, const ItemRow& item) {
  // The memory revision id alone decides the item's kind. The comparison below is true when both
  // revision ids are set or neither is, so one test refuses both cases; past it, the id
  // dereferenced for the chosen kind is present.
  const bool memory = item.memory_revision_id.has_value();
  if (memory == item.goal_revision_id.has_value()) {
    return errors::Fail(IntegrityError("checkpoint item does not reference exactly one revision"));
  }
  const std::string_view kind = memory ? "memory" : "goal";
  errors::Result<std::optional<RevisionRow>> revision =
      LoadRevision(tx, memory, memory ? *item.memory_revision_id : *item.goal_revision_id);
  if (!revision) return errors::Fail(revision.error());
  if (!*revision) {
    return errors::Fail(IntegrityError(memory
                                           ? "checkpoint memory revision is missing"
                                           : "checkpoint completed subgoal revision is missing"));
  }
  // The digest is taken over the snapshot as stored, with no request normalisation. The manifest's
  // content_hash must have been computed the same way to match.
  const std::string digest = DZ_TRY(canonical::Sum((*revision)->snapshot));
  const std::optional<std::string>& owner = memory ? item.memory_id : item.goal_id;
  // The item has to agree with its revision on owner, kind, revision number and content hash. For
  // example, an item recorded with revision 3 fails if the row it names holds revision 4, even
  // when the owner is the same. The presence of the owner is tested first because the next
  // comparison dereferences it.
  const bool matches = owner.has_value() && *owner == (*revision)->owner_id &&
                       StringMember(item.manifest, "resource_kind") == kind &&
                       IntMember(item.manifest, "revision") == (*revision)->revision &&
                       StringMember(item.manifest, "content_hash") == digest;
  if (!matches) {
    return errors::Fail(
        IntegrityError(memory ? "checkpoint memory revision checksum does not match"
                              : "checkpoint subgoal revision checksum does not match"));
  }
  // Moving the snapshot out is possible only now, after the digest has been computed from it.
  return std::move((*revision)->snapshot);
}

}  // namespace

// Gives progress the form it has inside the state hash. Milestones keep their order, so the same
// names in another order count as a different state.
canonical::Value CheckpointProgressObject(const domain::ProgressSnapshot& progress) {
  canonical::Array milestones;
  milestones.reserve(progress.milestones_completed.size());
  for (const std::string& m : progress.milestones_completed) milestones.emplace_back(m);
  canonical::Object o;
  o.Set("fraction_complete", canonical::Value(progress.fraction_complete));
  o.Set("summary", canonical::Value(progress.summary));
  o.Set("milestones_completed", canonical::Value(std::move(milestones)));
  return canonical::Value(std::move(o));
}

// Builds the 422 refusal for a completion that skipped or broke the handshake. The metadata names
// the operation and the two fields needed, the same for each cause; only the detail differs.
errors::Error CompletionHandshakeFault(std::string_view detail) {
  core::Fault f("completion_handshake_required", 422, std::string(detail));
  f.metadata.Set("required_operation", canonical::Value("vantorel_complete"));
  f.metadata.Set("required_fields", canonical::Value(canonical::Array{
                                        canonical::Value("required_checkpoint_id"),
                                        canonical::Value("required_criterion_evidence")}));
  return core::AsError(std::move(f));
}

errors::Error CompletionHandshakeRequired() { return CompletionHandshakeFault(kHandshakeDetail); }

// Computes the hash from records in memory, whereas VerifyCheckpoint derives it from stored
// revisions. The order of memories and of subgoals counts, so callers must pass them in the order
// in which the checkpoint's items are numbered.
errors::Result<std::string> CheckpointStateHash(const domain::Goal& goal,
                                                const std::vector<domain::MemoryRecord>& memories,
                                                const std::vector<domain::Goal>& completed_subgoals,
                                                const domain::ProgressSnapshot& progress,
                                                const domain::WorkingState& working_state) {
  canonical::Value goal_value = DZ_TRY(domain::Canonical(goal));
  canonical::Array memory_values = DZ_TRY(CanonicalRecords(memories));
  canonical::Array subgoal_values = DZ_TRY(CanonicalRecords(completed_subgoals));
  canonical::Value working = DZ_TRY(domain::Canonical(working_state));
  canonical::Object state =
      StateObject(std::move(goal_value), std::move(memory_values), std::move(subgoal_values),
                  CheckpointProgressObject(progress), std::move(working));
  // Normalisation comes before the digest: under the timestamp keys a time ending in "05.000000Z"
  // becomes "05Z". VerifyCheckpoint sums stored snapshots without this step, so the two digests
  // agree only if those snapshots already have the normalised form.
  return canonical::Sum(NormalizeRequestJSON(canonical::Value(std::move(state))));
}

// Loads a row without checking its hash. Payload and manifest stay JSON text for VerifyCheckpoint
// to decode, but created_at is parsed here, so a malformed time already fails the load. An absent
// checkpoint is a not-found fault rather than an empty result.
errors::Result<CheckpointRow> LoadCheckpoint(const core::CallContext&, store::Tx& tx,
                                             std::string_view workspace_id,
                                             std::string_view checkpoint_id) {
  std::optional<CheckpointRecordRow> row =
      DZ_TRY(FindCheckpointRecord(tx, workspace_id, checkpoint_id));
  if (!row) return errors::Fail(core::AsError(NotFound("checkpoint", checkpoint_id)));
  CheckpointRow out;
  out.id = std::move(row->id);
  out.workspace = std::move(row->workspace);
  out.root_id = std::move(row->root_id);
  out.goal_id = std::move(row->goal_id);
  out.session_id = std::move(row->session_id);
  out.kind = std::move(row->kind);
  out.stream = row->stream;
  out.state_hash = std::move(row->state_hash);
  out.payload = DZ_TRY(RawJSON(row->payload));
  out.manifest = DZ_TRY(RawJSON(row->manifest));
  out.created_at = DZ_TRY(ParseTime(row->created_at));
  return out;
}

errors::Result<std::optional<CheckpointRow>> LatestCheckpoint(const core::CallContext& ctx,
                                                              store::Tx& tx,
                                                              std::string_view workspace_id,
                                                              std::string_view root_goal_id,
                                                              std::string_view goal_id) {
  const std::optional<std::string> id =
      DZ_TRY(LatestCheckpointID(tx, workspace_id, root_goal_id, goal_id));
  // A goal without checkpoints is an ordinary outcome and gives an empty optional. The lookup of
  // the id and the load share one transaction; a row missing at the load would surface as not
  // found.
  if (!id) return std::optional<CheckpointRow>();
  CheckpointRow loaded = DZ_TRY(LoadCheckpoint(ctx, tx, workspace_id, *id));
  return std::optional<CheckpointRow>(std::move(loaded));
}

// Recomputes the state hash from the goal revision, the item revisions and the payload's own
// progress and working state, then compares it with the recorded copies. The envelope is checked
// first because the goal id and version taken from the payload choose which revision is read. A
// row without a goal id is refused. On success the decoded payload is returned.
errors::Result<domain::Checkpoint> VerifyCheckpoint(const core::CallContext&, store::Tx& tx,
                                                    const CheckpointRow& row) {
  // The payload as a checkpoint.
  errors::Result<canonical::Value> payload_value = canonical::Decode(row.payload);
  // Text that isn't JSON and JSON that isn't a checkpoint give the same integrity fault; the
  // decoder's own message is dropped.
  if (!payload_value) return errors::Fail(IntegrityError("checkpoint payload is invalid"));
  errors::Result<domain::Checkpoint> decoded =
      domain::DecodeCheckpoint("checkpoint", *payload_value);
  if (!decoded) return errors::Fail(IntegrityError("checkpoint payload is invalid"));
  domain::Checkpoint checkpoint = std::move(*decoded);

  // The payload's envelope against the row.
  if (!row.goal_id || checkpoint.checkpoint_id != row.id ||
      checkpoint.workspace_id != row.workspace || checkpoint.goal_id != *row.goal_id ||
      checkpoint.stream_version != row.stream) {
    return errors::Fail(
        IntegrityError("checkpoint envelope does not match its persisted projection"));
  }

  // The goal at the checkpoint's goal version.
  errors::Result<std::optional<std::string>> goal_snapshot =
      FindGoalSnapshot(tx, row.workspace, checkpoint.goal_id, checkpoint.goal_version);
  // Only an error that carries a fault is passed on. An error without one falls through to the
  // next test and is reported as a missing goal revision, as an absent row is.
  if (!goal_snapshot && core::FindFault(goal_snapshot.error()) != nullptr) {
    return errors::Fail(goal_snapshot.error());  // the stored bytes are not JSON
  }
  if (!goal_snapshot || !*goal_snapshot) {
    return errors::Fail(IntegrityError("checkpoint goal revision is missing"));
  }
  // The goal stays a canonical value and isn't turned into a domain::Goal, so the digest covers
  // the stored members exactly as they are.
  canonical::Value goal = DZ_TRY(canonical::Decode(**goal_snapshot));

  // The items, all read before any revision is.
  std::vector<ItemRow> items = DZ_TRY(LoadItems(tx, row.id));
  // Items are split by kind, each list keeping the items' order: memory A, goal B, memory C gives
  // memories [A, C] and completed_subgoals [B].
  canonical::Array memories;
  canonical::Array completed_subgoals;
  for (const ItemRow& item : items) {
    // VerifyItem has refused items with both or neither revision id by the time it returns, so
    // testing the memory id alone is enough to choose the array.
    canonical::Value snapshot = DZ_TRY(VerifyItem(tx, item));
    (item.memory_revision_id ? memories : completed_subgoals).push_back(std::move(snapshot));
  }

  // Progress and working state have no revision row of their own here; they are taken from the
  // payload, so altering them there changes the digest.
  canonical::Value working = DZ_TRY(domain::Canonical(checkpoint.working_state));
  canonical::Object state =
      StateObject(std::move(goal), std::move(memories), std::move(completed_subgoals),
                  CheckpointProgressObject(checkpoint.progress), std::move(working));
  const std::string digest = DZ_TRY(canonical::Sum(canonical::Value(std::move(state))));

  // Text that can't be decoded returns the decoder's error. The integrity fault below is for valid
  // JSON of another kind, such as [].
  canonical::Value manifest = DZ_TRY(canonical::Decode(row.manifest));
  if (!manifest.IsObject()) {
    return errors::Fail(IntegrityError("checkpoint retrieval manifest is invalid"));
  }
  // The hash is recorded in the payload, in the row and in the manifest, and all three must equal
  // the recomputed digest. A manifest without the member reads as an empty text and ends up as a
  // mismatch.
  if (digest != checkpoint.state_hash || digest != row.state_hash ||
      digest != StringOf(manifest.AsObject().Find("state_hash"))) {
    return errors::Fail(IntegrityError("checkpoint state hash does not match its exact revisions"));
  }
  return checkpoint;
}

// Decides whether a transition to completed may rest on the checkpoint it names. It only reads: an
// empty status means that each check held, and the caller makes the transition. The checks run
// from identity to integrity, versions, kind, recorded evidence and finally the goal revision, so
// the first one that fails determines the fault the client sees.
errors::Status VerifyCompletionCheckpoint(const core::CallContext& ctx, store::Tx& tx,
                                          const CompletionCheck& check) {
  const core::TransitionGoalCommand& command = check.command;
  if (!command.required_checkpoint_id)
    return errors::Fail(CompletionHandshakeFault(kHandshakeDetail));
  const std::string& required = *command.required_checkpoint_id;

  // The workspace comes from the call's metadata, so a checkpoint id from another workspace ends
  // as not found here.
  CheckpointRow row = DZ_TRY(LoadCheckpoint(ctx, tx, check.meta.workspace.workspace_id, required));
  // Another stream's, goal's or session's checkpoint is as good as unknown.
  if (row.root_id != check.root_goal_id || !row.goal_id || *row.goal_id != command.goal_id ||
      !row.session_id || *row.session_id != check.meta.session_id) {
    return errors::Fail(core::AsError(NotFound("checkpoint", required)));
  }

  // Verification has to precede the version comparison, which reads goal_version and
  // stream_version from the payload; until then nothing has tied the payload to its row or to the
  // stored revisions.
  domain::Checkpoint checkpoint = DZ_TRY(VerifyCheckpoint(ctx, tx, row));

  if (checkpoint.goal_version != command.expected_goal_version ||
      checkpoint.stream_version != command.expected_stream_version) {
    // Two different versions are reported. With a checkpoint at stream version 12, a command
    // expecting 11 and check.goal at 14, current_versions carries stream_version 14 and the
    // metadata carries expected_stream_version 12.
    core::Fault f("version_conflict", 409, "The stream or aggregate version has changed.");
    f.current_versions["stream_version"] = check.goal.stream_version;
    f.current_versions["goal_version"] = check.goal.goal_version;
    f.metadata.Set("expected_stream_version", canonical::Value(checkpoint.stream_version));
    return errors::Fail(core::AsError(std::move(f)));
  }

  // Empty evidence must be refused at this point. An empty list could equal an empty recorded
  // array, and the loop over drafts below would then have nothing to check.
  if (row.kind != kCheckpointKindCompletion || command.required_criterion_evidence.empty()) {
    return errors::Fail(CompletionHandshakeFault(kHandshakeDetail));
  }

  // VerifyCheckpoint decoded this same text but returns only the checkpoint, so the manifest is
  // decoded again to reach completion_evidence.
  errors::Result<canonical::Value> manifest = canonical::Decode(row.manifest);
  if (!manifest || !manifest->IsObject()) {
    return errors::Fail(IntegrityError("checkpoint retrieval manifest is invalid"));
  }
  // The drafts are brought into canonical form so that they can be compared as a whole with the
  // recorded array. A missing member, a member that isn't an array and a differing array all get
  // the mismatch detail.
  canonical::Array drafts = DZ_TRY(CanonicalRecords(command.required_criterion_evidence));
  const canonical::Value* recorded = manifest->AsObject().Find("completion_evidence");
  if (recorded == nullptr || !recorded->IsArray() ||
      !canonical::Equal(*recorded, canonical::Value(std::move(drafts)))) {
    return errors::Fail(CompletionHandshakeFault(kEvidenceMismatchDetail));
  }

  // The checkpoint's goal version equals the command's expected one by now, so this reads the
  // revision that both refer to.
  const std::optional<std::string> snapshot =
      DZ_TRY(FindGoalSnapshotText(tx, row.workspace, command.goal_id, checkpoint.goal_version));
  if (!snapshot) {
    return errors::Fail(IntegrityError("completion checkpoint goal revision is missing"));
  }
  // Unlike the hash check, this step needs typed criteria and evidence, hence the decoding into a
  // domain::Goal.
  domain::Goal revision = DZ_TRY(DecodeGoal(*snapshot));

  // Keys and pointers refer into revision.criteria, so revision must stay alive and unchanged
  // while the map is used. If two criteria shared an id, the later one would replace the earlier.
  std::map<std::string_view, const domain::CompletionCriterion*> criteria;
  for (const domain::CompletionCriterion& c : revision.criteria) criteria[c.criterion_id] = &c;
  for (const domain::CriterionEvidenceDraft& draft : command.required_criterion_evidence) {
    auto found = criteria.find(draft.criterion_id);
    if (found == criteria.end()) {
      return errors::Fail(
          IntegrityError("completion checkpoint evidence references an unknown criterion"));
    }
    // Evidence is searched only within the criterion the draft names, so a matching entry under
    // another criterion doesn't count.
    bool present = false;
    for (const domain::Evidence& e : found->second->evidence) {
      // The capture time must equal the checkpoint's creation time, which ties the evidence to
      // this completion attempt: the same kind, summary, source and hash captured earlier is no
      // match. evidence_id takes no part in the comparison.
      if (e.kind == draft.kind && e.summary == draft.summary && e.source_uri == draft.source_uri &&
          e.content_hash == draft.content_hash && e.captured_at == checkpoint.created_at) {
        present = true;
        break;
      }
    }
    // One draft without a match fails the whole check, however many others were found.
    if (!present) {
      return errors::Fail(IntegrityError(
          "completion checkpoint evidence is not present in its exact goal revision"));
    }
  }
  return {};
}

}  // namespace darovidiz::service
