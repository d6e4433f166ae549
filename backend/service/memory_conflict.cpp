// Memory conflicts: their domain form and visibility, the status moves of their members, the
// resolution and the conflict commands.
#include "service/memory_conflict.h"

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

// Builds the conflict from the two revisions its row names, not from the current state of the
// memories. The members come back incumbent first and challenger second, and
// ConflictApplyResolution and the listing tests rely on that order. A member that does not load
// fails the call.
errors::Result<ConflictWithMembers> ConflictDomain(store::Tx& tx, const ConflictRow& row) {
  ConflictWithMembers out;
  out.members.push_back(DZ_TRY(MemoryFromRevision(tx, row.incumbent_revision_id)));
  out.members.push_back(DZ_TRY(MemoryFromRevision(tx, row.challenger_revision_id)));
  const domain::MemoryRecord& incumbent = out.members[0];
  const domain::MemoryRecord& challenger = out.members[1];

  domain::Conflict& c = out.conflict;
  // A row without a stored resolution leaves the field empty. One that is stored must decode
  // completely; whatever is wrong with it, the caller gets the same integrity error without the
  // decoder's details.
  if (row.resolution) {
    constexpr std::string_view kInvalid = "persisted conflict resolution is invalid";
    errors::Result<canonical::Value> v = canonical::Decode(*row.resolution);
    if (!v) return errors::Fail(IntegrityError(std::string(kInvalid)));
    errors::Result<domain::ConflictResolution> resolution =
        domain::DecodeConflictResolution("resolution", *v);
    if (!resolution) return errors::Fail(IntegrityError(std::string(kInvalid)));
    c.resolution = std::move(*resolution);
  }
  // The conflict belongs to a goal when both members name the same one. Two members of "sub-1"
  // give "sub-1"; if one names another goal or none, the field stays empty.
  if (incumbent.goal_id && challenger.goal_id && *incumbent.goal_id == *challenger.goal_id) {
    c.goal_id = incumbent.goal_id;
  }
  c.conflict_id = row.id;
  c.workspace_id = row.workspace;
  c.kind = row.kind;
  c.claim_identity = row.canonical_key;
  c.memory_ids = {incumbent.memory_id, challenger.memory_id};
  c.detected_at = row.created_at;
  c.status = row.status;
  c.revision = row.version;
  return out;
}

// Reads back the receipt that ResolveConflict stored. Broken JSON and a well-formed value that is
// no conflict, such as {}, give the same integrity error.
errors::Result<domain::Conflict> MemoryDecodeConflict(std::string_view bytes) {
  constexpr std::string_view kInvalid = "persisted conflict receipt is invalid";
  errors::Result<canonical::Value> v = canonical::Decode(bytes);
  if (!v) return errors::Fail(IntegrityError(std::string(kInvalid)));
  errors::Result<domain::Conflict> conflict = domain::DecodeConflict("conflict", *v);
  if (!conflict) return errors::Fail(IntegrityError(std::string(kInvalid)));
  return std::move(*conflict);
}

// An empty array gives an empty list. An absent value, a value that is no array, or a single item
// that is no string fails the whole call, so no partial list is returned.
errors::Result<std::vector<std::string>> DriftDecodeStrings(const canonical::Value& value) {
  if (value.IsAbsent() || !value.IsArray()) {
    return errors::Fail(IntegrityError("persisted drift receipt is invalid"));
  }
  std::vector<std::string> out;
  out.reserve(value.AsArray().size());
  for (const canonical::Value& item : value.AsArray()) {
    if (!item.IsString()) return errors::Fail(IntegrityError("persisted drift receipt is invalid"));
    out.emplace_back(item.AsString());
  }
  return out;
}

// A private record is open to administrators and to its owner, who may appear as the actor itself
// or as the agent the actor works through. For the owner "agent-1" either actor_id or agent_id may
// match. A private record without an owner is left to administrators.
bool MemoryVisibleTo(const domain::MemoryRecord& record, const domain::ActorContext& actor) {
  if (!domain::IsAgentPrivate(record.visibility)) return true;
  if (IsAdmin(actor)) return true;
  if (!record.owner_agent_id) return false;
  if (*record.owner_agent_id == actor.actor_id) return true;
  return actor.agent_id && *actor.agent_id == *record.owner_agent_id;
}

// One hidden member hides the whole conflict. An empty list counts as visible.
bool MembersVisibleTo(const std::vector<domain::MemoryRecord>& members,
                      const domain::ActorContext& actor) {
  for (const domain::MemoryRecord& m : members) {
    if (!MemoryVisibleTo(m, actor)) return false;
  }
  return true;
}

// Returns two digests: one of the payload's identity alone, and one of that first digest together
// with the full payload. Two payloads with the same identity but different content therefore share
// the first and differ in the second. Whatever fails on the way is reported as a validation fault
// with its own message.
errors::Result<MemoryClaimDigests> MemoryClaim(
    const std::optional<domain::MemoryPayload>& payload) {
  if (!payload) return errors::Fail(core::AsError(ValidationFault("payload is required")));
  auto invalid = [](const errors::Error& err) {
    return errors::Fail(core::AsError(ValidationFault(err.Message())));
  };
  errors::Result<canonical::Object> identity = payload->Identity();
  if (!identity) return invalid(identity.error());
  errors::Result<std::string> key = canonical::Sum(canonical::Value(*identity));
  if (!key) return invalid(key.error());
  errors::Result<canonical::Value> value = domain::MemoryPayload::ToCanonical(*payload);
  if (!value) return invalid(value.error());
  errors::Result<std::string> hash =
      canonical::Sum(canonical::Value(canonical::Object{{"identity", *key}, {"payload", *value}}));
  if (!hash) return invalid(hash.error());
  return MemoryClaimDigests{std::move(*key), std::move(*hash)};
}

namespace {

// Moves the memory of row to status at revision + 1.
errors::Status MoveStatus(const Service& service, store::Tx& tx, const MemoryRow& row,
                          std::string_view status, const core::CommandMeta& meta, Instant now) {
  const std::string& workspace = meta.workspace.workspace_id;
  // The record is read before the row changes, so its revision and status are set by hand below.
  domain::MemoryRecord record = DZ_TRY(MemoryCurrent(tx, row.id));
  // Moves the version if it still stands where row was read, for example from 2 to 3. It comes
  // before the other writes, so a row read too early stops the move here.
  DZ_TRY(tx.CASVersion(store::kVersionTargetMemory, workspace, row.id, row.revision,
                       row.revision + 1, now));
  DZ_TRY(UpdateMemoryStatusRow(tx, workspace, row.id, status, row.revision + 1, now));
  record.revision = row.revision + 1;
  record.status = std::string(status);
  // The new state is added as a revision of its own under a new id. Conflicts point to revisions
  // by id, so the earlier one has to stay as it was.
  std::string revision_id = DZ_TRY(service.NewID());
  return MemoryInsertRevision(tx, revision_id, workspace, record, meta.session_id, now);
}

}  // namespace

// Moves the memory whatever its status is now; setting the status it already has would still add a
// revision. Callers test the status first.
errors::Status MemorySetStatus(const Service& service, store::Tx& tx, std::string_view memory_id,
                               std::string_view status, const core::CommandMeta& meta,
                               Instant now) {
  MemoryRow row = DZ_TRY(MemoryByID(tx, meta.workspace.workspace_id, memory_id));
  return MoveStatus(service, tx, row, status, meta, now);
}

// Does nothing unless the memory is active. A memory drawn into a second conflict is already
// disputed and keeps its revision: the first conflict takes it from active@1 to disputed@2, and
// the next leaves it there. Superseded and retracted memories are not brought back either.
errors::Status MemoryMarkDisputed(const Service& service, store::Tx& tx, std::string_view memory_id,
                                  const core::CommandMeta& meta, Instant now) {
  MemoryRow row = DZ_TRY(MemoryByID(tx, meta.workspace.workspace_id, memory_id));
  if (row.status != "active") return {};
  return MoveStatus(service, tx, row, "disputed", meta, now);
}

// Compares the goal, the validity interval and the payload. Payloads are compared by their
// canonical bytes, so equal content gives equal text. A missing payload on either side, or one
// that does not encode, counts as different.
bool MemorySameWrite(const domain::MemoryRecord& record, const domain::MemoryWrite& write) {
  if (record.goal_id != write.goal_id) return false;
  if (record.temporal.valid_from != write.temporal.valid_from) return false;
  if (record.temporal.valid_to != write.temporal.valid_to) return false;
  if (!record.payload || !write.payload) return false;
  errors::Result<canonical::Value> a = domain::MemoryPayload::ToCanonical(*record.payload);
  errors::Result<canonical::Value> b = domain::MemoryPayload::ToCanonical(*write.payload);
  if (!a || !b) return false;
  errors::Result<std::string> ea = canonical::Encode(*a);
  errors::Result<std::string> eb = canonical::Encode(*b);
  return ea && eb && *ea == *eb;
}

// Intervals include their start and exclude their end, and a missing end never closes. [1,5) and
// [5,9) do not overlap: 1 < 9 holds but 5 < 5 does not. With no end on the first, they would.
bool MemoryIntervalsOverlap(Instant from_a, const std::optional<Instant>& to_a, Instant from_b,
                            const std::optional<Instant>& to_b) {
  return (!to_b || from_a < *to_b) && (!to_a || from_b < *to_a);
}

// The same half-open rule for one instant: a record valid from 10 to 20 holds at 10 and no longer
// at 20.
bool MemoryValidAt(Instant at, const domain::MemoryRecord& record) {
  if (at < record.temporal.valid_from) return false;
  return !record.temporal.valid_to || at < *record.temporal.valid_to;
}

// The order of the records is kept, and no records give an empty "memories" array. The bytes serve
// as both the response and the stored receipt, so a change of form here must also be readable by
// MemoryDecodeBatch.
errors::Result<std::string> MemoryEncodeBatch(const std::vector<domain::MemoryRecord>& records) {
  canonical::Array items;
  items.reserve(records.size());
  for (const domain::MemoryRecord& r : records) items.push_back(DZ_TRY(domain::Canonical(r)));
  return EncodeCanonical(
      canonical::Value(canonical::Object{{"memories", canonical::Value(items)}}));
}

// The inverse of MemoryEncodeBatch. An empty array is accepted; a missing or differently typed
// "memories", or one record that does not decode, makes the whole receipt invalid.
errors::Result<std::vector<domain::MemoryRecord>> MemoryDecodeBatch(std::string_view bytes) {
  auto invalid = [] { return errors::Fail(IntegrityError("persisted memory receipt is invalid")); };
  errors::Result<canonical::Value> v = canonical::Decode(bytes);
  if (!v || !v->IsObject()) return invalid();
  const canonical::Value* memories = v->AsObject().Find("memories");
  if (memories == nullptr || !memories->IsArray()) return invalid();
  std::vector<domain::MemoryRecord> out;
  out.reserve(memories->AsArray().size());
  for (const canonical::Value& item : memories->AsArray()) {
    errors::Result<domain::MemoryRecord> record = domain::DecodeMemoryRecord("memories", item);
    if (!record) return invalid();
    out.push_back(std::move(*record));
  }
  return out;
}

// A conflict that does not load gives an error, not false, so the caller has to decide what a
// damaged row means for the reader.
errors::Result<bool> ConflictVisible(store::Tx& tx, std::string_view conflict_id,
                                     const core::CommandMeta& meta) {
  ConflictRow row = DZ_TRY(ConflictByID(tx, meta.workspace.workspace_id, conflict_id));
  ConflictWithMembers built = DZ_TRY(ConflictDomain(tx, row));
  return MembersVisibleTo(built.members, meta.actor);
}

// Works in three steps: check the selection, choose the members to keep, then move the statuses.
// It neither closes the conflict row nor checks who is calling; ResolveConflict does both around
// it, in the same transaction.
errors::Status ConflictApplyResolution(const Service& service, store::Tx& tx,
                                       const std::vector<domain::MemoryRecord>& members,
                                       const core::CommandMeta& meta,
                                       const domain::Conflict& conflict, const ConflictRow& row,
                                       const domain::ConflictResolution& resolution, Instant now) {
  const std::string& workspace = meta.workspace.workspace_id;
  auto member = [&](std::string_view id) {
    return std::any_of(members.begin(), members.end(),
                       [&](const domain::MemoryRecord& m) { return m.memory_id == id; });
  };
  // Applies to every strategy, although the selection decides what is kept for "manual" alone.
  for (const std::string& id : resolution.selected_memory_ids) {
    if (!member(id))
      return errors::Fail(ValidationError("selected memories must belong to the conflict"));
  }
  // Whoever is not put in here gets retracted. A strategy that adds nothing, such as
  // "retract_both", a merge, or "manual" without a selection, therefore retracts both members.
  std::set<std::string> kept;
  const std::string& strategy = resolution.strategy;
  if (strategy == "keep_existing" && !members.empty()) {
    kept.insert(members[0].memory_id);
  } else if (strategy == "accept_incoming" && members.size() > 1) {
    kept.insert(members[1].memory_id);
  } else if (strategy == "manual") {
    kept.insert(resolution.selected_memory_ids.begin(), resolution.selected_memory_ids.end());
  } else if (strategy == "merge") {
    const std::string merged_id = resolution.merged_memory_id.value_or("");
    // A merge retracts both members, so a merged memory that is one of them would be retracted
    // along with the other.
    if (member(merged_id)) {
      return errors::Fail(
          ValidationError("merged memory must be distinct from the conflict members"));
    }
    MemoryRow merged = DZ_TRY(MemoryByID(tx, workspace, merged_id));
    // Has to come before the two members are taken by index.
    if (members.size() != 2) {
      return errors::Fail(IntegrityError("conflict is missing an underlying memory revision"));
    }
    const domain::MemoryRecord& incumbent = members[0];
    const domain::MemoryRecord& challenger = members[1];
    // The members must agree with each other first. After that, comparing the merged memory with
    // the incumbent covers the challenger as well.
    if (incumbent.visibility != challenger.visibility ||
        incumbent.owner_agent_id != challenger.owner_agent_id) {
      return errors::Fail(core::AsError(
          Fault("integrity_error", "conflict members cross a memory visibility boundary")));
    }
    if (merged.root_id != row.root_id || merged.canonical_key != row.canonical_key ||
        merged.visibility != incumbent.visibility || merged.owner_id != incumbent.owner_agent_id) {
      return errors::Fail(ValidationError(
          "merged memory must share the conflict workspace, root, claim, visibility, and owner"));
    }
    // A merged memory that is itself disputed passes; one that was superseded or retracted does
    // not.
    if (merged.superseded_by || merged.status == "superseded" || merged.status == "retracted") {
      return errors::Fail(ValidationError("merged memory must be current and unretracted"));
    }
  }
  // The members carry the status of the revisions they were loaded from, which may be older than
  // the memory's present one. The present status is read again here.
  for (const domain::MemoryRecord& m : members) {
    MemoryRow current = DZ_TRY(MemoryByID(tx, workspace, m.memory_id));
    const bool keep = kept.contains(m.memory_id);
    // Superseded and already retracted members are left alone, so they gain no further revision.
    if (!keep && (current.status == "active" || current.status == "disputed")) {
      DZ_TRY(MemorySetStatus(service, tx, m.memory_id, "retracted", meta, now));
    } else if (keep && current.status == "disputed" &&
               !DZ_TRY(MemoryOtherOpenConflict(tx, workspace, m.memory_id, conflict.conflict_id))) {
      // A kept memory becomes active again if no other open conflict holds it. This conflict's id
      // is passed so that it does not count itself, as its row is still open at this point. A
      // memory in ten conflicts stays disputed until the last one is resolved.
      DZ_TRY(MemorySetStatus(service, tx, m.memory_id, "active", meta, now));
    }
  }
  return {};
}

// The command time: the service clock, a zero instant refused as a validation fault.
errors::Result<Instant> CommandTime(const Service& service) {
  errors::Result<Instant> now = service.Now();
  if (!now) return errors::Fail(core::AsError(ValidationFault(now.error().Message())));
  return *now;
}

// The owners of the private records among records, each once, in first-seen order.
std::vector<std::string> PrivateOwnerIDs(const std::vector<domain::MemoryRecord>& records) {
  std::vector<std::string> out;
  for (const domain::MemoryRecord& r : records) {
    // A private record without an owner adds no name, so the list can be empty even when a private
    // record is present.
    if (!domain::IsAgentPrivate(r.visibility) || !r.owner_agent_id || r.owner_agent_id->empty())
      continue;
    if (std::find(out.begin(), out.end(), *r.owner_agent_id) == out.end()) {
      out.push_back(*r.owner_agent_id);
    }
  }
  return out;
}

// Any goal of a stream may be named; the conflicts listed are those of its root. Reading, building
// and filtering share one transaction, and the limit is applied afterwards.
errors::Result<std::vector<domain::Conflict>> Service::ListConflicts(
    const core::CallContext& ctx, const core::CommandMeta& meta, const core::ConflictQuery& query) {
  DZ_TRY(ValidateMeta(meta, false));
  if (query.goal_id.empty()) return errors::Fail(ValidationError("goal_id is required"));
  std::vector<domain::Conflict> out;
  errors::Status read = repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    LoadedGoal goal = DZ_TRY(AuthorizeGoal(ctx, tx, query.goal_id, meta));
    const std::vector<ConflictRow> found =
        DZ_TRY(ListConflictRows(tx, meta.workspace.workspace_id, goal.root_goal_id, query.status));
    // Every matching row is built before any cut, so a damaged conflict fails the listing even if
    // it would be hidden from the reader or lie beyond the limit.
    for (const ConflictRow& row : found) {
      ConflictWithMembers built = DZ_TRY(ConflictDomain(tx, row));
      if (MembersVisibleTo(built.members, meta.actor)) out.push_back(std::move(built.conflict));
    }
    return {};
  });
  // Conflicts collected before the failure are dropped with it.
  if (!read) return errors::Fail(TranslateStoreError(read.error()));
  // The cut counts visible conflicts, so hidden ones use up no places. The cast needs a limit that
  // is not negative, which EffectiveLimit has to provide.
  const auto limit = static_cast<size_t>(query.EffectiveLimit());
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Checks the resolver and the resolution's form, then gives RunCommand the request and two ways to
// answer it: execute does the work once, and replay answers a repeated key from the stored
// receipt.
errors::Result<core::Outcome<domain::Conflict>> Service::ResolveConflict(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::ResolveConflictCommand& cmd) {
  if (cmd.resolution.resolved_by != meta.actor.actor_id) {
    return errors::Fail(DeniedError("resolution.resolved_by must be the calling actor"));
  }
  // Encoding and then decoding sends the caller's value through the same strict rules as stored
  // data. A merge without merged_memory_id is refused here, before any transaction starts.
  errors::Result<canonical::Value> form = domain::Canonical(cmd.resolution);
  if (!form) return errors::Fail(ValidationError(form.error().Message()));
  errors::Result<domain::ConflictResolution> decoded =
      domain::DecodeConflictResolution("resolution", *form);
  if (!decoded) return errors::Fail(ValidationError(decoded.error().Message()));
  const domain::ConflictResolution resolution = std::move(*decoded);
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
  // Everything that makes two commands the same. A change to any of these under a used key is an
  // idempotency conflict, including a different agent or session.
  const canonical::Object request{
      {"conflict_id", cmd.conflict_id},
      {"resolution", *form},
      {"actor", actor},
      {"session_id", meta.session_id},
      {"expected_stream_version", cmd.expected_stream_version},
      {"expected_conflict_revision", cmd.expected_conflict_revision},
  };
  const int64_t next = cmd.expected_stream_version + 1;
  const std::string& workspace = meta.workspace.workspace_id;

  // Captures by reference, as replay does too. Both run inside the RunCommand call below, while
  // the locals they use still exist.
  CommandExecute<domain::Conflict> execute =
      [&](const core::CallContext& c,
          store::Tx& tx) -> errors::Result<CommandValue<domain::Conflict>> {
    ConflictRow row = DZ_TRY(ConflictByID(tx, workspace, cmd.conflict_id));
    if (row.status != "open") {
      return errors::Fail(core::AsError(
          Fault("conflict_already_resolved", "the conflict has already been resolved")));
    }
    // Compared here, before authorization and any write, so the fault can name both versions. The
    // move further down uses the same row version.
    if (row.version != cmd.expected_conflict_revision) {
      return errors::Fail(store::AsError(store::VersionConflictError(
          store::kVersionTargetConflict, row.id, cmd.expected_conflict_revision, row.version)));
    }
    // The command names no goal, so the root to authorize against comes from the conflict row,
    // which has to be read first.
    DZ_TRY(Authorize(c, tx, row.root_id, meta));
    ConflictWithMembers built = DZ_TRY(ConflictDomain(tx, row));
    if (!MembersVisibleTo(built.members, meta.actor)) {
      return errors::Fail(DeniedError("actor cannot resolve a private conflict they do not own"));
    }
    const Instant now = DZ_TRY(CommandTime(*this));
    DZ_TRY(EnsureSession(c, *this, tx, row.root_id, now, meta));
    // Moves the stream from the expected version to the next. A command built on an older stream
    // stops here, before any memory is changed.
    DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, workspace, row.root_id,
                         cmd.expected_stream_version, next, now));
    DZ_TRY(tx.CASVersion(store::kVersionTargetConflict, workspace, row.id, row.version,
                         row.version + 1, now));
    // Has to run before the conflict row is closed, because it looks for other open conflicts
    // while leaving this one out by id.
    DZ_TRY(ConflictApplyResolution(*this, tx, built.members, meta, built.conflict, row, resolution,
                                   now));
    // Stores the decoded resolution, including the caller's own resolved_at. The command time goes
    // separately to the row.
    canonical::Value stored_resolution = DZ_TRY(domain::Canonical(resolution));
    std::string resolution_json = DZ_TRY(EncodeCanonical(stored_resolution));
    DZ_TRY(ResolveConflictRow(tx, workspace, row.id, row.version + 1, resolution_json,
                              meta.session_id, now));
    // Read back so that the response and the receipt show what was stored: the new version, the
    // status and the resolution.
    ConflictRow updated = DZ_TRY(ConflictByID(tx, workspace, row.id));
    ConflictWithMembers resolved = DZ_TRY(ConflictDomain(tx, updated));
    // The owners go with the event, whose payload says no more than the outcome, so that history
    // can limit it to those who may see the members.
    const std::vector<std::string> owners = PrivateOwnerIDs(resolved.members);
    DZ_TRY(AppendEvent(c, *this, tx, row.root_id, next, canonical::Object{{"outcome", "resolved"}},
                       meta, domain::kEventConflictResolved, now, owners));
    // These bytes are returned now and also kept as the receipt that replay decodes.
    std::string json = DZ_TRY(EncodeProjector(resolved.conflict));
    return CommandValue<domain::Conflict>{std::move(resolved.conflict), std::move(json), 0, next};
  };
  CommandReplay<domain::Conflict> replay = [&](const core::CallContext& c, store::Tx& tx,
                                               const store::IdempotencyRecord& stored)
      -> errors::Result<CommandValue<domain::Conflict>> {
    // Decoding comes first because the receipt names the conflict to load. A damaged receipt is
    // therefore reported before any check of access.
    domain::Conflict conflict = DZ_TRY(MemoryDecodeConflict(stored.response));
    ConflictRow row = DZ_TRY(ConflictByID(tx, workspace, conflict.conflict_id));
    // Membership, the session's root and the members are all checked as they are stored now. A
    // caller who lost access since the first call does not get the old answer.
    DZ_TRY(Authorize(c, tx, row.root_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(c, tx, row.root_id, meta));
    ConflictWithMembers built = DZ_TRY(ConflictDomain(tx, row));
    if (!MembersVisibleTo(built.members, meta.actor)) {
      return errors::Fail(DeniedError("actor cannot replay a private conflict resolution"));
    }
    // Returns the stored bytes unchanged rather than encoding them again. next matches the first
    // call's version, since the expected stream version is part of the request the key stands for.
    return CommandValue<domain::Conflict>{std::move(conflict), stored.response, 0, next};
  };
  return RunCommand<domain::Conflict>(ctx, *this, core::kOpResolveConflict,
                                      canonical::Value(request), replay, execute, meta);
}

}  // namespace darovidiz::service
