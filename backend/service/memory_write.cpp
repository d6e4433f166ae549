// Memory writes: the checks of a write, supersession, the conflicts a new record raises and
// the write_memory command.
#include "service/memory_conflict.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/contract.h"
#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "service/event.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/memory_rows.h"
#include "service/meta.h"
#include "service/runner.h"
#include "service/session.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// Whether the actor may hold a private memory of owner: an administrator, or the owner by actor
// id or agent id.
bool MayHoldPrivate(const std::optional<std::string>& owner, const domain::ActorContext& actor) {
  // An administrator passes whatever the owner is, even when it is missing. Other actors need a
  // named owner, so the missing case is refused before the dereference below.
  if (IsAdmin(actor)) return true;
  if (!owner) return false;
  if (*owner == actor.actor_id) return true;
  return actor.agent_id && *actor.agent_id == *owner;
}

// Whether err is a not-found answer: the store's sentinel or a "not_found" fault.
bool IsNotFound(const errors::Error& err) {
  // MemoryWriteInTx uses this to tell a free id from a failed read, so an error that matches
  // neither form must come out as false.
  if (errors::Is(err, store::kErrNotFound)) return true;
  const core::Fault* f = core::FindFault(err);
  return f != nullptr && f->code == "not_found";
}

// The supersession checks of a write naming a target.
errors::Status CheckSupersession(store::Tx& tx, std::string_view workspace,
                                 std::string_view root_goal_id, const domain::MemoryWrite& write,
                                 const MemoryClaimDigests& claim) {
  // Dereferenced unchecked: the caller must have seen that supersedes_memory_id is set.
  const std::string& target_id = *write.supersedes_memory_id;
  MemoryRow target = DZ_TRY(MemoryByID(tx, workspace, target_id));
  // A target in another root stream gets a not-found answer, not a validation error.
  if (target.root_id != root_goal_id) {
    return errors::Fail(core::AsError(NotFound("memory", target_id)));
  }
  // The writer must name the revision it saw. With the target at revision 3, an expected 2 fails
  // and reports 2 against 3, and a missing expectation is reported as 0. A target that already has
  // a successor fails even when the revision matches.
  if (!write.expected_prior_revision || *write.expected_prior_revision != target.revision ||
      target.superseded_by) {
    return errors::Fail(store::AsError(
        store::VersionConflictError(store::kVersionTargetMemory, target_id,
                                    write.expected_prior_revision.value_or(0), target.revision)));
  }
  // Supersede sets the status to superseded, which would replace the disputed mark without any
  // resolution.
  if (target.status == "disputed") {
    return errors::Fail(
        ValidationError("resolve a disputed memory before explicitly superseding it"));
  }
  // Visibility and owner must both stay the same, so a shared memory cannot be replaced by a
  // private one, nor one owner's memory by another's. Two missing owners count as equal.
  if (target.visibility != write.visibility || target.owner_id != write.owner_agent_id) {
    return errors::Fail(ValidationError("supersession cannot cross a memory visibility boundary"));
  }
  // Just the key is compared. The value hash may differ, which lets a successor carry a new value
  // for the same claim.
  if (target.canonical_key != claim.canonical_key) {
    return errors::Fail(
        ValidationError("supersession must preserve the memory's canonical claim identity"));
  }
  return {};
}

// Marks the target superseded by successor_id at its next revision.
errors::Status Supersede(const Service& service, store::Tx& tx, const core::CommandMeta& meta,
                         std::string_view target_id, std::string_view successor_id, Instant now) {
  const std::string& workspace = meta.workspace.workspace_id;
  // The row supplies the revision to step from, and the record supplies the content for the new
  // snapshot.
  MemoryRow row = DZ_TRY(MemoryByID(tx, workspace, target_id));
  domain::MemoryRecord record = DZ_TRY(MemoryCurrent(tx, target_id));
  const int64_t next = row.revision + 1;
  // The version moves from the revision just read to the next one, say 3 to 4, before the row is
  // marked. The row, the version and the snapshot below must all carry the same number.
  DZ_TRY(tx.CASVersion(store::kVersionTargetMemory, workspace, target_id, row.revision, next, now));
  DZ_TRY(SupersedeMemoryRow(tx, workspace, target_id, successor_id, next, now));
  record.revision = next;
  record.status = "superseded";
  record.superseded_by_memory_id = std::string(successor_id);
  // Closes the transaction interval only if it has a positive length. A target written at this
  // same instant, as happens when one batch writes a memory and then supersedes it, keeps its
  // transaction_to unchanged.
  if (now > record.temporal.transaction_from) record.temporal.transaction_to = now;
  std::string revision_id = DZ_TRY(service.NewID());
  return MemoryInsertRevision(tx, revision_id, workspace, record, meta.session_id, now);
}

}  // namespace

errors::Result<domain::MemoryRecord> MemoryWriteInTx(const core::CallContext& ctx,
                                                     const Service& service, store::Tx& tx,
                                                     std::string_view root_goal_id,
                                                     const core::CommandMeta& meta,
                                                     const domain::MemoryWrite& write,
                                                     Instant now) {
  const std::string& workspace = meta.workspace.workspace_id;
  if (write.revision != 1) return errors::Fail(ValidationError("new memory revision must be 1"));
  // Administrators get no exemption here: even they must record themselves as the capturing actor.
  if (write.provenance.actor_id != meta.actor.actor_id) {
    return errors::Fail(
        DeniedError("memory provenance actor_id must match the capturing command actor."));
  }
  // The goal may be a subgoal, since its root is what gets compared with the stream.
  if (write.goal_id) {
    LoadedGoal goal = DZ_TRY(LoadGoal(ctx, tx, workspace, *write.goal_id));
    if (goal.root_goal_id != root_goal_id) {
      return errors::Fail(ValidationError("memory goal is outside the selected root stream"));
    }
  }
  if (domain::IsAgentPrivate(write.visibility) &&
      !MayHoldPrivate(write.owner_agent_id, meta.actor)) {
    return errors::Fail(DeniedError("actor cannot write another agent's private memory"));
  }
  if (write.visibility == "shared" && write.owner_agent_id) {
    return errors::Fail(ValidationError("shared memory cannot have a private owner"));
  }
  const MemoryClaimDigests claim = DZ_TRY(MemoryClaim(write.payload));
  // Read before the new row is inserted, so the new record is not among the candidates and cannot
  // conflict with itself.
  const std::vector<MemoryRow> candidates = DZ_TRY(MemoryCandidates(
      tx, workspace, root_goal_id, write.owner_agent_id, claim.canonical_key, write.visibility));

  // A repeated write returns the stored memory and adds no row, revision or conflict. This must
  // come before the checks below, which a repeat could fail because its id is taken or its target
  // already has a successor.
  for (const MemoryRow& candidate : candidates) {
    domain::MemoryRecord current = DZ_TRY(MemoryCurrent(tx, candidate.id));
    if (candidate.value_hash == claim.value_hash && MemorySameWrite(current, write)) {
      return current;
    }
  }

  if (write.supersedes_memory_id) {
    DZ_TRY(CheckSupersession(tx, workspace, root_goal_id, write, claim));
  }

  // Success of this lookup is the refusal case. Errors other than not-found are passed on, so a
  // failed read is not mistaken for a free id.
  errors::Result<MemoryRow> existing = MemoryByID(tx, workspace, write.memory_id);
  if (existing)
    return errors::Fail(ValidationError("memory_id already exists with a different value"));
  if (!IsNotFound(existing.error())) return errors::Fail(existing.error());
  // Ids are unique across workspaces: another workspace's memory id is refused as in use, never
  // met as the table's key conflict.
  if (DZ_TRY(MemoryIDTaken(tx, write.memory_id)))
    return errors::Fail(ValidationError("memory_id is already in use"));

  // The valid interval comes from the write, while transaction_from, status and revision are set
  // here and not copied from it.
  domain::MemoryRecord record;
  record.memory_id = write.memory_id;
  record.workspace_id = workspace;
  record.goal_id = write.goal_id;
  record.owner_agent_id = write.owner_agent_id;
  record.visibility = write.visibility;
  record.payload = write.payload;
  record.provenance = write.provenance;
  record.temporal.valid_from = write.temporal.valid_from;
  record.temporal.valid_to = write.temporal.valid_to;
  record.temporal.transaction_from = now;
  record.status = "active";
  record.revision = 1;
  record.supersedes_memory_id = write.supersedes_memory_id;
  record.claim_hash = claim.value_hash;
  DZ_TRY(InsertMemoryRow(tx, root_goal_id, record, claim, now));
  // Conflicts name revisions, not memories, so the id of this first revision is kept as the
  // challenger for the loop below.
  const std::string challenger = DZ_TRY(service.NewID());
  DZ_TRY(MemoryInsertRevision(tx, challenger, workspace, record, meta.session_id, now));

  // Runs after the insert, so the successor id put on the target names a memory that is already
  // stored.
  if (write.supersedes_memory_id) {
    DZ_TRY(Supersede(service, tx, meta, *write.supersedes_memory_id, record.memory_id, now));
  }

  // Compares the new record with the memories found earlier under the same key. The superseded
  // target is skipped because replacing a value is not a dispute, and an equal value hash means
  // the two agree.
  for (const MemoryRow& candidate : candidates) {
    if (write.supersedes_memory_id && candidate.id == *write.supersedes_memory_id) continue;
    domain::MemoryRecord current = DZ_TRY(MemoryCurrent(tx, candidate.id));
    if (candidate.value_hash == claim.value_hash) continue;
    // Different values may both hold at different times: one valid from January to March does not
    // dispute one valid from June.
    if (!MemoryIntervalsOverlap(current.temporal.valid_from, current.temporal.valid_to,
                                record.temporal.valid_from, record.temporal.valid_to)) {
      continue;
    }
    // Looked up before the candidate is marked disputed, using the revision read at the start, so
    // the conflict names the revision that the challenger met.
    const std::string incumbent = DZ_TRY(MemoryRevisionID(tx, candidate.id, candidate.revision));
    if (DZ_TRY(ConflictExists(tx, workspace, root_goal_id, incumbent, challenger))) continue;
    const std::string conflict_id = DZ_TRY(service.NewID());
    DZ_TRY(InsertConflictRow(tx, conflict_id, workspace, root_goal_id, record.goal_id,
                             claim.canonical_key, incumbent, challenger, now));
    DZ_TRY(MemoryMarkDisputed(service, tx, candidate.id, meta, now));
    // Called once for each conflict raised. With two disagreeing candidates, the second call meets
    // a new record that was already marked by the first.
    DZ_TRY(MemoryMarkDisputed(service, tx, record.memory_id, meta, now));
  }
  // Read again because the local record still says active even if the loop has marked the stored
  // one disputed.
  return MemoryCurrent(tx, record.memory_id);
}

errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> Service::WriteMemory(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::WriteMemoryCommand& cmd) {
  using Records = std::vector<domain::MemoryRecord>;
  if (cmd.writes.empty()) {
    return errors::Fail(ValidationError("at least one memory write is required"));
  }
  if (cmd.writes.size() > core::kMaxMemoryWrites) {
    return errors::Fail(ValidationError(
        fmt::format("at most {} memory writes are allowed in one batch", core::kMaxMemoryWrites)));
  }
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
  canonical::Array forms;
  std::vector<domain::MemoryWrite> writes;
  // Each write goes through its canonical form and back, and the decoded copy is the one stored.
  // What is written therefore matches what the request value below contains, and a write that
  // fails either step is refused before a transaction starts.
  for (const domain::MemoryWrite& w : cmd.writes) {
    errors::Result<canonical::Value> form = domain::Canonical(w);
    if (!form) return errors::Fail(ValidationError(form.error().Message()));
    errors::Result<domain::MemoryWrite> decoded = domain::DecodeMemoryWrite("write", *form);
    if (!decoded) return errors::Fail(ValidationError(decoded.error().Message()));
    forms.push_back(std::move(*form));
    writes.push_back(std::move(*decoded));
  }
  const canonical::Object request{
      {"root_goal_id", cmd.root_goal_id},
      {"writes", canonical::Value(std::move(forms))},
      {"actor", actor},
      {"session_id", meta.session_id},
      {"expected_stream_version", cmd.expected_stream_version},
  };
  // The stream advances by one for the whole batch: three writes at expected version 7 lead to
  // version 8 and a single event.
  const int64_t next = cmd.expected_stream_version + 1;
  const std::string& workspace = meta.workspace.workspace_id;

  // Both callbacks capture locals such as writes, next and workspace by reference, so they must
  // not outlive this call.
  CommandExecute<Records> execute = [&](const core::CallContext& c,
                                        store::Tx& tx) -> errors::Result<CommandValue<Records>> {
    LoadedGoal goal = DZ_TRY(AuthorizeGoal(c, tx, cmd.root_goal_id, meta));
    // The command must name the root itself; the id of a subgoal is refused even though it belongs
    // to the stream.
    if (goal.root_goal_id != cmd.root_goal_id) {
      return errors::Fail(
          ValidationError("root_goal_id must identify the selected root goal stream"));
    }
    // One instant serves the whole batch, so its records share the same transaction_from.
    const Instant now = DZ_TRY(CommandTime(*this));
    DZ_TRY(EnsureSession(c, *this, tx, cmd.root_goal_id, now, meta));
    // The stream version is claimed before any memory is written, so a stale expected version ends
    // the command here.
    DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, workspace, cmd.root_goal_id,
                         cmd.expected_stream_version, next, now));
    Records records;
    // Writes run in order in the same transaction, so a later one can repeat, supersede or dispute
    // an earlier one. The first error ends the batch.
    for (const domain::MemoryWrite& w : writes) {
      records.push_back(DZ_TRY(MemoryWriteInTx(c, *this, tx, cmd.root_goal_id, meta, w, now)));
    }
    const std::vector<std::string> owners = PrivateOwnerIDs(records);
    // A later write may have changed an earlier record. If the second write disputes the first,
    // the copy taken after the first write still says active, so the records are read again before
    // they are encoded and returned.
    for (domain::MemoryRecord& r : records) r = DZ_TRY(MemoryCurrent(tx, r.memory_id));
    const canonical::Object payload{{"write_count", static_cast<int64_t>(writes.size())}};
    DZ_TRY(AppendEvent(c, *this, tx, cmd.root_goal_id, next, payload, meta,
                       domain::kEventMemoryWritten, now, owners));
    // Encoded before the records are moved into the result below.
    std::string json = DZ_TRY(MemoryEncodeBatch(records));
    return CommandValue<Records>{std::move(records), std::move(json), core::kStatusCreated, next};
  };
  CommandReplay<Records> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& stored) -> errors::Result<CommandValue<Records>> {
    // A replay answers from the stored response and writes no memories, so it shows the records as
    // they were when the command ran, not their present state.
    Records records = DZ_TRY(MemoryDecodeBatch(stored.response));
    LoadedGoal goal = DZ_TRY(LoadGoal(c, tx, workspace, cmd.root_goal_id));
    // Access is checked again for the present caller, because a stored response alone does not
    // prove the right to read it.
    DZ_TRY(Authorize(c, tx, goal.root_goal_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(c, tx, goal.root_goal_id, meta));
    for (const domain::MemoryRecord& r : records) {
      if (domain::IsAgentPrivate(r.visibility) && !MayHoldPrivate(r.owner_agent_id, meta.actor)) {
        return errors::Fail(DeniedError("actor cannot replay a private memory write"));
      }
    }
    // The stored text is returned unchanged, and the version is derived from the request's
    // expected version, not read from the stream, which may have moved on since.
    return CommandValue<Records>{std::move(records), stored.response, core::kStatusCreated, next};
  };
  return RunCommand<Records>(ctx, *this, core::kOpWriteMemories, canonical::Value(request), replay,
                             execute, meta);
}

}  // namespace darovidiz::service
