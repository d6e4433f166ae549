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
#include "service/meta.h"
#include "service/runner.h"
#include "service/session.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

errors::Error Integrity(std::string detail) {
  return core::AsError(Fault("integrity_error", std::move(detail)));
}

// The statement in the transaction's placeholder form.
std::string Stmt(store::Tx& tx, std::string_view text) { return Bind(tx.Dialect(), text); }

// The text of a scanned JSON column as the canonical decoder takes it.
errors::Result<canonical::Value> DecodeColumn(const sql::Value& value, std::string_view invalid) {
  std::string json = DZ_TRY(RawJSON(value));
  errors::Result<canonical::Value> v = canonical::Decode(json);
  if (!v) return errors::Fail(Integrity(std::string(invalid)));
  return std::move(*v);
}

// A memory record from a snapshot column: raw JSON, canonical JSON, then the strict decoder.
errors::Result<domain::MemoryRecord> SnapshotRecord(const sql::Value& snapshot) {
  constexpr std::string_view kInvalid = "persisted memory snapshot is invalid";
  canonical::Value v = DZ_TRY(DecodeColumn(snapshot, kInvalid));
  errors::Result<domain::MemoryRecord> record = domain::DecodeMemoryRecord("memory", v);
  if (!record) return errors::Fail(Integrity(std::string(kInvalid)));
  return std::move(*record);
}

// Reads every row of the cursor with read, closing it on every way out.
template <class T, class ReadFn>
errors::Result<std::vector<T>> ReadAll(sql::Rows& rows, ReadFn read) {
  std::vector<T> out;
  for (;;) {
    errors::Result<bool> more = rows.Next();
    if (!more) {
      rows.Close();
      return errors::Fail(more.error());
    }
    if (!*more) break;
    errors::Result<T> item = read(static_cast<const sql::RowReader&>(rows));
    if (!item) {
      rows.Close();
      return errors::Fail(item.error());
    }
    out.push_back(std::move(*item));
  }
  rows.Close();
  return out;
}

errors::Result<std::vector<std::string>> ReadTexts(sql::Rows& rows) {
  return ReadAll<std::string>(rows, [](const sql::RowReader& r) { return r.Text(0); });
}

// Whether a single-row probe found a row: no row is false, any other error comes back.
errors::Result<bool> Found(const sql::Row& row) {
  errors::Status err = row.Err();
  if (err) return true;
  if (errors::Is(err.error(), sql::kErrNoRows)) return false;
  return errors::Fail(err.error());
}

}  // namespace

errors::Result<MemoryRow> MemoryScan(const sql::RowReader& row) {
  MemoryRow m;
  std::string valid_from;
  std::optional<std::string> valid_to;
  DZ_TRY(row.Scan(&m.id, &m.workspace, &m.root_id, &m.goal_id, &m.revision, &m.kind, &m.visibility,
                  &m.owner_id, &m.status, &m.canonical_key, &m.value_hash, &valid_from, &valid_to,
                  &m.superseded_by));
  m.valid_from = DZ_TRY(ParseTime(valid_from));
  m.valid_to = DZ_TRY(OptionalTime(valid_to));
  return m;
}

errors::Result<ConflictRow> ConflictScan(const sql::RowReader& row) {
  ConflictRow c;
  std::string created_at;
  DZ_TRY(row.Scan(&c.id, &c.workspace, &c.root_id, &c.goal_id, &c.canonical_key, &c.kind,
                  &c.incumbent_revision_id, &c.challenger_revision_id, &c.status, &c.version,
                  &c.resolution, &created_at));
  c.created_at = DZ_TRY(ParseTime(created_at));
  return c;
}

errors::Result<MemoryRow> MemoryByID(const core::CallContext&, store::Tx& tx,
                                     std::string_view workspace, std::string_view memory_id) {
  const std::string q = Stmt(tx, "SELECT " + std::string(kMemoryColumns) +
                                     " FROM memories WHERE workspace = ? AND id = ?");
  sql::Row row = tx.QueryRow(q, {workspace, memory_id});
  if (!DZ_TRY(Found(row))) return errors::Fail(core::AsError(NotFound("memory", memory_id)));
  return MemoryScan(row);
}

errors::Result<std::vector<MemoryRow>> MemoryRows(const core::CallContext&, store::Tx& tx,
                                                  std::string_view workspace,
                                                  std::string_view root_goal_id,
                                                  const core::MemoryQuery& query, Instant as_of) {
  std::string q = "SELECT " + std::string(kMemoryColumns) +
                  " FROM memories WHERE workspace = ? AND root_goal_id = ? AND created_at <= ?";
  std::vector<sql::Param> args{workspace, root_goal_id, TimeText(as_of)};
  auto filter = [&](const std::optional<std::string>& value, std::string_view clause) {
    if (!value) return;
    q += clause;
    args.emplace_back(*value);
  };
  filter(query.goal_id, " AND goal_id = ?");
  filter(query.visibility, " AND visibility = ?");
  filter(query.owner_agent_id, " AND owner_id = ?");
  filter(query.kind, " AND kind = ?");
  filter(query.canonical_identity, " AND canonical_key = ?");
  sql::Rows rows = DZ_TRY(tx.Query(Stmt(tx, q), args));
  return ReadAll<MemoryRow>(rows, MemoryScan);
}

errors::Result<domain::MemoryRecord> MemoryCurrent(const core::CallContext&, store::Tx& tx,
                                                   std::string_view memory_id,
                                                   std::optional<Instant> as_of) {
  std::string q = "SELECT snapshot FROM memory_revisions WHERE memory_id = ?";
  std::vector<sql::Param> args{memory_id};
  if (as_of) {
    q += " AND created_at <= ?";
    args.emplace_back(TimeText(*as_of));
  }
  q += " ORDER BY revision DESC LIMIT 1";
  sql::Row row = tx.QueryRow(Stmt(tx, q), args);
  if (!DZ_TRY(Found(row))) {
    return errors::Fail(core::AsError(NotFound("memory revision", memory_id)));
  }
  sql::Value snapshot = DZ_TRY(row.Get(0));
  return SnapshotRecord(snapshot);
}

errors::Result<domain::MemoryRecord> MemoryFromRevision(const core::CallContext&, store::Tx& tx,
                                                        std::string_view revision_id) {
  sql::Row row =
      tx.QueryRow(Stmt(tx, "SELECT snapshot FROM memory_revisions WHERE id = ?"), {revision_id});
  if (!DZ_TRY(Found(row))) {
    return errors::Fail(Integrity("conflict is missing an underlying memory revision"));
  }
  sql::Value snapshot = DZ_TRY(row.Get(0));
  return SnapshotRecord(snapshot);
}

errors::Result<ConflictRow> ConflictByID(const core::CallContext&, store::Tx& tx,
                                         std::string_view workspace, std::string_view conflict_id) {
  const std::string q = Stmt(tx, "SELECT " + std::string(kConflictColumns) +
                                     " FROM conflicts WHERE workspace = ? AND id = ?");
  sql::Row row = tx.QueryRow(q, {workspace, conflict_id});
  if (!DZ_TRY(Found(row))) return errors::Fail(core::AsError(NotFound("conflict", conflict_id)));
  return ConflictScan(row);
}

errors::Result<ConflictWithMembers> ConflictDomain(const core::CallContext& ctx, store::Tx& tx,
                                                   const ConflictRow& row) {
  ConflictWithMembers out;
  out.members.push_back(DZ_TRY(MemoryFromRevision(ctx, tx, row.incumbent_revision_id)));
  out.members.push_back(DZ_TRY(MemoryFromRevision(ctx, tx, row.challenger_revision_id)));
  const domain::MemoryRecord& incumbent = out.members[0];
  const domain::MemoryRecord& challenger = out.members[1];

  domain::Conflict& c = out.conflict;
  if (row.resolution) {
    constexpr std::string_view kInvalid = "persisted conflict resolution is invalid";
    errors::Result<canonical::Value> v = canonical::Decode(*row.resolution);
    if (!v) return errors::Fail(Integrity(std::string(kInvalid)));
    errors::Result<domain::ConflictResolution> resolution =
        domain::DecodeConflictResolution("resolution", *v);
    if (!resolution) return errors::Fail(Integrity(std::string(kInvalid)));
    c.resolution = std::move(*resolution);
  }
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

errors::Result<domain::Conflict> MemoryDecodeConflict(std::string_view bytes) {
  constexpr std::string_view kInvalid = "persisted conflict receipt is invalid";
  errors::Result<canonical::Value> v = canonical::Decode(bytes);
  if (!v) return errors::Fail(Integrity(std::string(kInvalid)));
  errors::Result<domain::Conflict> conflict = domain::DecodeConflict("conflict", *v);
  if (!conflict) return errors::Fail(Integrity(std::string(kInvalid)));
  return std::move(*conflict);
}

errors::Result<std::set<std::string>> MemoryOpenConflictIDs(const core::CallContext&, store::Tx& tx,
                                                            std::string_view workspace,
                                                            std::string_view root_goal_id,
                                                            Instant as_of) {
  const std::string at = TimeText(as_of);
  sql::Rows rows = DZ_TRY(tx.Query(
      Stmt(tx,
           "SELECT mr.memory_id FROM conflicts c JOIN memory_revisions mr ON mr.id = "
           "c.incumbent_memory_revision_id OR mr.id = c.challenger_memory_revision_id WHERE "
           "c.workspace = ? AND c.root_goal_id = ? AND c.created_at <= ? AND (c.resolved_at IS "
           "NULL OR c.resolved_at > ?)"),
      {workspace, root_goal_id, at, at}));
  std::vector<std::string> ids = DZ_TRY(ReadTexts(rows));
  return std::set<std::string>(ids.begin(), ids.end());
}

errors::Result<bool> ConflictExists(const core::CallContext&, store::Tx& tx,
                                    std::string_view workspace, std::string_view root_goal_id,
                                    std::string_view revision_a, std::string_view revision_b) {
  sql::Row row = tx.QueryRow(
      Stmt(tx,
           "SELECT id FROM conflicts WHERE workspace = ? AND root_goal_id = ? AND status = ? AND "
           "((incumbent_memory_revision_id = ? AND challenger_memory_revision_id = ?) OR "
           "(incumbent_memory_revision_id = ? AND challenger_memory_revision_id = ?)) LIMIT 1"),
      {workspace, root_goal_id, "open", revision_a, revision_b, revision_b, revision_a});
  return Found(row);
}

errors::Result<bool> MemoryOtherOpenConflict(const core::CallContext&, store::Tx& tx,
                                             std::string_view workspace, std::string_view memory_id,
                                             std::string_view except_conflict_id) {
  sql::Row row = tx.QueryRow(
      Stmt(tx,
           "SELECT id FROM conflicts WHERE workspace = ? AND id <> ? AND status = ? AND "
           "(incumbent_memory_revision_id IN (SELECT id FROM memory_revisions WHERE memory_id = "
           "?) OR challenger_memory_revision_id IN (SELECT id FROM memory_revisions WHERE "
           "memory_id = ?)) LIMIT 1"),
      {workspace, except_conflict_id, "open", memory_id, memory_id});
  return Found(row);
}

errors::Result<std::vector<std::string>> DriftDecodeStrings(const canonical::Value& value) {
  if (value.IsAbsent() || !value.IsArray()) {
    return errors::Fail(Integrity("persisted drift receipt is invalid"));
  }
  std::vector<std::string> out;
  out.reserve(value.AsArray().size());
  for (const canonical::Value& item : value.AsArray()) {
    if (!item.IsString()) return errors::Fail(Integrity("persisted drift receipt is invalid"));
    out.push_back(item.AsString());
  }
  return out;
}

bool MemoryVisibleTo(const domain::MemoryRecord& record, const domain::ActorContext& actor) {
  if (record.visibility != "agent_private") return true;
  if (IsAdmin(actor)) return true;
  if (!record.owner_agent_id) return false;
  if (*record.owner_agent_id == actor.actor_id) return true;
  return actor.agent_id && *actor.agent_id == *record.owner_agent_id;
}

bool MembersVisibleTo(const std::vector<domain::MemoryRecord>& members,
                      const domain::ActorContext& actor) {
  for (const domain::MemoryRecord& m : members) {
    if (!MemoryVisibleTo(m, actor)) return false;
  }
  return true;
}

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

errors::Result<std::vector<MemoryRow>> MemoryCandidates(const core::CallContext&, store::Tx& tx,
                                                        std::string_view workspace,
                                                        std::string_view root_goal_id,
                                                        const std::optional<std::string>& owner,
                                                        std::string_view canonical_key,
                                                        std::string_view visibility) {
  std::string q = "SELECT " + std::string(kMemoryColumns) +
                  " FROM memories WHERE workspace = ? AND root_goal_id = ? AND canonical_key = ? "
                  "AND superseded_by IS NULL AND status IN (?, ?) AND visibility = ?";
  std::vector<sql::Param> args{workspace, root_goal_id, canonical_key,
                               "active",  "disputed",   visibility};
  if (visibility == "agent_private") {
    q += " AND owner_id = ?";
    args.emplace_back(owner);
  } else {
    q += " AND owner_id IS NULL";
  }
  sql::Rows rows = DZ_TRY(tx.Query(Stmt(tx, q), args));
  return ReadAll<MemoryRow>(rows, MemoryScan);
}

errors::Status MemoryInsertRevision(const core::CallContext&, store::Tx& tx,
                                    std::string_view revision_id, std::string_view workspace,
                                    const domain::MemoryRecord& record, std::string_view session_id,
                                    Instant now) {
  std::string snapshot = DZ_TRY(EncodeProjector(record));
  DZ_TRY(tx.Exec(Stmt(tx,
                      "INSERT INTO memory_revisions (id, workspace, memory_id, revision, snapshot, "
                      "session_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                 {revision_id, workspace, record.memory_id, record.revision,
                  JSONArgument(tx.Dialect(), snapshot), session_id, TimeText(now)}));
  return {};
}

namespace {

// Moves the memory of row to status at revision + 1.
errors::Status MoveStatus(const core::CallContext& ctx, const Service& service, store::Tx& tx,
                          const MemoryRow& row, std::string_view status,
                          const core::CommandMeta& meta, Instant now) {
  const std::string& workspace = meta.workspace.workspace_id;
  domain::MemoryRecord record = DZ_TRY(MemoryCurrent(ctx, tx, row.id));
  DZ_TRY(tx.CASVersion(store::kVersionTargetMemory, workspace, row.id, row.revision,
                       row.revision + 1, now));
  DZ_TRY(tx.Exec(
      Stmt(tx,
           "UPDATE memories SET status = ?, updated_at = ? WHERE workspace = ? AND id = ? AND "
           "revision = ?"),
      {status, TimeText(now), workspace, row.id, row.revision + 1}));
  record.revision = row.revision + 1;
  record.status = std::string(status);
  std::string revision_id = DZ_TRY(service.NewID());
  return MemoryInsertRevision(ctx, tx, revision_id, workspace, record, meta.session_id, now);
}

}  // namespace

errors::Status MemorySetStatus(const core::CallContext& ctx, const Service& service, store::Tx& tx,
                               std::string_view memory_id, std::string_view status,
                               const core::CommandMeta& meta, Instant now) {
  MemoryRow row = DZ_TRY(MemoryByID(ctx, tx, meta.workspace.workspace_id, memory_id));
  return MoveStatus(ctx, service, tx, row, status, meta, now);
}

errors::Status MemoryMarkDisputed(const core::CallContext& ctx, const Service& service,
                                  store::Tx& tx, std::string_view memory_id,
                                  const core::CommandMeta& meta, Instant now) {
  MemoryRow row = DZ_TRY(MemoryByID(ctx, tx, meta.workspace.workspace_id, memory_id));
  if (row.status != "active") return {};
  return MoveStatus(ctx, service, tx, row, "disputed", meta, now);
}

errors::Result<std::string> MemoryRevisionID(const core::CallContext&, store::Tx& tx,
                                             std::string_view memory_id, int64_t revision) {
  sql::Row row =
      tx.QueryRow(Stmt(tx, "SELECT id FROM memory_revisions WHERE memory_id = ? AND revision = ?"),
                  {memory_id, revision});
  if (!DZ_TRY(Found(row))) {
    return errors::Fail(Integrity("memory projection references a missing exact revision"));
  }
  return row.Text(0);
}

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

bool MemoryIntervalsOverlap(Instant from_a, const std::optional<Instant>& to_a, Instant from_b,
                            const std::optional<Instant>& to_b) {
  return (!to_b || from_a < *to_b) && (!to_a || from_b < *to_a);
}

bool MemoryValidAt(Instant at, const domain::MemoryRecord& record) {
  if (at < record.temporal.valid_from) return false;
  return !record.temporal.valid_to || at < *record.temporal.valid_to;
}

errors::Result<std::string> MemoryEncodeBatch(const std::vector<domain::MemoryRecord>& records) {
  canonical::Array items;
  items.reserve(records.size());
  for (const domain::MemoryRecord& r : records) items.push_back(DZ_TRY(domain::Canonical(r)));
  return EncodeCanonical(
      canonical::Value(canonical::Object{{"memories", canonical::Value(items)}}));
}

errors::Result<std::vector<domain::MemoryRecord>> MemoryDecodeBatch(std::string_view bytes) {
  auto invalid = [] { return errors::Fail(Integrity("persisted memory receipt is invalid")); };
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

errors::Result<bool> ConflictVisible(const core::CallContext& ctx, store::Tx& tx,
                                     std::string_view conflict_id, const core::CommandMeta& meta) {
  ConflictRow row = DZ_TRY(ConflictByID(ctx, tx, meta.workspace.workspace_id, conflict_id));
  ConflictWithMembers built = DZ_TRY(ConflictDomain(ctx, tx, row));
  return MembersVisibleTo(built.members, meta.actor);
}

namespace {

errors::Error Denied(std::string detail) {
  return core::AsError(Fault("authorization_denied", std::move(detail)));
}

errors::Error Invalid(std::string detail) {
  return core::AsError(ValidationFault(std::move(detail)));
}

// Whether the actor may hold a private memory of owner: an administrator, or the owner by actor
// id or agent id.
bool MayHoldPrivate(const std::optional<std::string>& owner, const domain::ActorContext& actor) {
  if (IsAdmin(actor)) return true;
  if (!owner) return false;
  if (*owner == actor.actor_id) return true;
  return actor.agent_id && *actor.agent_id == *owner;
}

// Whether err is a not-found answer: the store's sentinel or a "not_found" fault.
bool IsNotFound(const errors::Error& err) {
  if (errors::Is(err, store::kErrNotFound)) return true;
  const core::Fault* f = core::FindFault(err);
  return f != nullptr && f->code == "not_found";
}

// Inserts the memories row of a new record.
errors::Status InsertMemoryRow(store::Tx& tx, std::string_view root_goal_id,
                               const domain::MemoryRecord& record, const MemoryClaimDigests& claim,
                               Instant now) {
  const domain::MemoryPayload& payload = *record.payload;
  canonical::Value payload_value = DZ_TRY(domain::MemoryPayload::ToCanonical(payload));
  std::string payload_json = DZ_TRY(EncodeCanonical(payload_value));
  canonical::Value provenance_value = DZ_TRY(domain::Canonical(record.provenance));
  std::string provenance_json = DZ_TRY(EncodeCanonical(provenance_value));
  double confidence = 1.0;
  if (const auto* semantic = payload.As<domain::SemanticMemoryPayload>()) {
    confidence = semantic->confidence;
  }
  const std::optional<std::string> valid_to =
      record.temporal.valid_to ? std::optional<std::string>(TimeText(*record.temporal.valid_to))
                               : std::nullopt;
  const std::string at = TimeText(now);
  const store::Dialect d = tx.Dialect();
  DZ_TRY(tx.Exec(
      Stmt(tx,
           "INSERT INTO memories (id, workspace, root_goal_id, goal_id, revision, kind, "
           "visibility, owner_id, status, canonical_key, text, payload, canonical_value_hash, "
           "valid_from, valid_to, observed_at, recorded_at, provenance, confidence, importance, "
           "superseded_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
           "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      {record.memory_id,
       record.workspace_id,
       root_goal_id,
       record.goal_id,
       record.revision,
       payload.Kind(),
       record.visibility,
       record.owner_agent_id,
       record.status,
       claim.canonical_key,
       payload_json,
       JSONArgument(d, payload_json),
       claim.value_hash,
       TimeText(record.temporal.valid_from),
       valid_to,
       TimeText(record.provenance.captured_at),
       at,
       JSONArgument(d, provenance_json),
       confidence,
       0.0,
       nullptr,
       at,
       at}));
  return {};
}

// The supersession checks of a write naming a target.
errors::Status CheckSupersession(const core::CallContext& ctx, store::Tx& tx,
                                 std::string_view workspace, std::string_view root_goal_id,
                                 const domain::MemoryWrite& write,
                                 const MemoryClaimDigests& claim) {
  const std::string& target_id = *write.supersedes_memory_id;
  MemoryRow target = DZ_TRY(MemoryByID(ctx, tx, workspace, target_id));
  if (target.root_id != root_goal_id) {
    return errors::Fail(core::AsError(NotFound("memory", target_id)));
  }
  if (!write.expected_prior_revision || *write.expected_prior_revision != target.revision ||
      target.superseded_by) {
    return errors::Fail(store::AsError(
        store::VersionConflictError(store::kVersionTargetMemory, target_id,
                                    write.expected_prior_revision.value_or(0), target.revision)));
  }
  if (target.status == "disputed") {
    return errors::Fail(Invalid("resolve a disputed memory before explicitly superseding it"));
  }
  if (target.visibility != write.visibility || target.owner_id != write.owner_agent_id) {
    return errors::Fail(Invalid("supersession cannot cross a memory visibility boundary"));
  }
  if (target.canonical_key != claim.canonical_key) {
    return errors::Fail(
        Invalid("supersession must preserve the memory's canonical claim identity"));
  }
  return {};
}

// Marks the target superseded by successor_id at its next revision.
errors::Status Supersede(const core::CallContext& ctx, const Service& service, store::Tx& tx,
                         const core::CommandMeta& meta, std::string_view target_id,
                         std::string_view successor_id, Instant now) {
  const std::string& workspace = meta.workspace.workspace_id;
  MemoryRow row = DZ_TRY(MemoryByID(ctx, tx, workspace, target_id));
  domain::MemoryRecord record = DZ_TRY(MemoryCurrent(ctx, tx, target_id));
  const int64_t next = row.revision + 1;
  DZ_TRY(tx.CASVersion(store::kVersionTargetMemory, workspace, target_id, row.revision, next, now));
  DZ_TRY(tx.Exec(
      Stmt(tx,
           "UPDATE memories SET status = ?, superseded_by = ?, updated_at = ? WHERE workspace = ? "
           "AND id = ? AND revision = ?"),
      {"superseded", successor_id, TimeText(now), workspace, target_id, next}));
  record.revision = next;
  record.status = "superseded";
  record.superseded_by_memory_id = std::string(successor_id);
  if (now > record.temporal.transaction_from) record.temporal.transaction_to = now;
  std::string revision_id = DZ_TRY(service.NewID());
  return MemoryInsertRevision(ctx, tx, revision_id, workspace, record, meta.session_id, now);
}

}  // namespace

errors::Result<domain::MemoryRecord> MemoryWriteInTx(const core::CallContext& ctx,
                                                     const Service& service, store::Tx& tx,
                                                     std::string_view root_goal_id,
                                                     const core::CommandMeta& meta,
                                                     const domain::MemoryWrite& write,
                                                     Instant now) {
  const std::string& workspace = meta.workspace.workspace_id;
  if (write.revision != 1) return errors::Fail(Invalid("new memory revision must be 1"));
  if (write.provenance.actor_id != meta.actor.actor_id) {
    return errors::Fail(
        Denied("memory provenance actor_id must match the capturing command actor."));
  }
  if (write.goal_id) {
    LoadedGoal goal = DZ_TRY(LoadGoal(ctx, tx, workspace, *write.goal_id));
    if (goal.root_goal_id != root_goal_id) {
      return errors::Fail(Invalid("memory goal is outside the selected root stream"));
    }
  }
  if (write.visibility == "agent_private" && !MayHoldPrivate(write.owner_agent_id, meta.actor)) {
    return errors::Fail(Denied("actor cannot write another agent's private memory"));
  }
  if (write.visibility == "shared" && write.owner_agent_id) {
    return errors::Fail(Invalid("shared memory cannot have a private owner"));
  }
  const MemoryClaimDigests claim = DZ_TRY(MemoryClaim(write.payload));
  const std::vector<MemoryRow> candidates =
      DZ_TRY(MemoryCandidates(ctx, tx, workspace, root_goal_id, write.owner_agent_id,
                              claim.canonical_key, write.visibility));

  for (const MemoryRow& candidate : candidates) {
    domain::MemoryRecord current = DZ_TRY(MemoryCurrent(ctx, tx, candidate.id));
    if (candidate.value_hash == claim.value_hash && MemorySameWrite(current, write)) {
      return current;
    }
  }

  if (write.supersedes_memory_id) {
    DZ_TRY(CheckSupersession(ctx, tx, workspace, root_goal_id, write, claim));
  }

  errors::Result<MemoryRow> existing = MemoryByID(ctx, tx, workspace, write.memory_id);
  if (existing) return errors::Fail(Invalid("memory_id already exists with a different value"));
  if (!IsNotFound(existing.error())) return errors::Fail(existing.error());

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
  const std::string challenger = DZ_TRY(service.NewID());
  DZ_TRY(MemoryInsertRevision(ctx, tx, challenger, workspace, record, meta.session_id, now));

  if (write.supersedes_memory_id) {
    DZ_TRY(Supersede(ctx, service, tx, meta, *write.supersedes_memory_id, record.memory_id, now));
  }

  for (const MemoryRow& candidate : candidates) {
    if (write.supersedes_memory_id && candidate.id == *write.supersedes_memory_id) continue;
    domain::MemoryRecord current = DZ_TRY(MemoryCurrent(ctx, tx, candidate.id));
    if (candidate.value_hash == claim.value_hash) continue;
    if (!MemoryIntervalsOverlap(current.temporal.valid_from, current.temporal.valid_to,
                                record.temporal.valid_from, record.temporal.valid_to)) {
      continue;
    }
    const std::string incumbent =
        DZ_TRY(MemoryRevisionID(ctx, tx, candidate.id, candidate.revision));
    if (DZ_TRY(ConflictExists(ctx, tx, workspace, root_goal_id, incumbent, challenger))) continue;
    const std::string conflict_id = DZ_TRY(service.NewID());
    DZ_TRY(tx.Exec(
        Stmt(tx,
             "INSERT INTO conflicts (id, workspace, root_goal_id, goal_id, canonical_key, kind, "
             "severity, incumbent_memory_revision_id, challenger_memory_revision_id, status, "
             "version, resolution, resolved_session_id, created_at, resolved_at) VALUES (?, ?, ?, "
             "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        {conflict_id, workspace, root_goal_id, record.goal_id, claim.canonical_key, "value",
         "blocking", incumbent, challenger, "open", int64_t{1}, nullptr, nullptr, TimeText(now),
         nullptr}));
    DZ_TRY(MemoryMarkDisputed(ctx, service, tx, candidate.id, meta, now));
    DZ_TRY(MemoryMarkDisputed(ctx, service, tx, record.memory_id, meta, now));
  }
  return MemoryCurrent(ctx, tx, record.memory_id);
}

errors::Status ConflictApplyResolution(const core::CallContext& ctx, const Service& service,
                                       store::Tx& tx,
                                       const std::vector<domain::MemoryRecord>& members,
                                       const core::CommandMeta& meta,
                                       const domain::Conflict& conflict, const ConflictRow& row,
                                       const domain::ConflictResolution& resolution, Instant now) {
  const std::string& workspace = meta.workspace.workspace_id;
  auto member = [&](std::string_view id) {
    return std::any_of(members.begin(), members.end(),
                       [&](const domain::MemoryRecord& m) { return m.memory_id == id; });
  };
  for (const std::string& id : resolution.selected_memory_ids) {
    if (!member(id)) return errors::Fail(Invalid("selected memories must belong to the conflict"));
  }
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
    if (member(merged_id)) {
      return errors::Fail(Invalid("merged memory must be distinct from the conflict members"));
    }
    MemoryRow merged = DZ_TRY(MemoryByID(ctx, tx, workspace, merged_id));
    if (members.size() != 2) {
      return errors::Fail(Integrity("conflict is missing an underlying memory revision"));
    }
    const domain::MemoryRecord& incumbent = members[0];
    const domain::MemoryRecord& challenger = members[1];
    if (incumbent.visibility != challenger.visibility ||
        incumbent.owner_agent_id != challenger.owner_agent_id) {
      return errors::Fail(core::AsError(
          Fault("integrity_error", "conflict members cross a memory visibility boundary")));
    }
    if (merged.root_id != row.root_id || merged.canonical_key != row.canonical_key ||
        merged.visibility != incumbent.visibility || merged.owner_id != incumbent.owner_agent_id) {
      return errors::Fail(Invalid(
          "merged memory must share the conflict workspace, root, claim, visibility, and owner"));
    }
    if (merged.superseded_by || merged.status == "superseded" || merged.status == "retracted") {
      return errors::Fail(Invalid("merged memory must be current and unretracted"));
    }
  }
  for (const domain::MemoryRecord& m : members) {
    MemoryRow current = DZ_TRY(MemoryByID(ctx, tx, workspace, m.memory_id));
    const bool keep = kept.contains(m.memory_id);
    if (!keep && (current.status == "active" || current.status == "disputed")) {
      DZ_TRY(MemorySetStatus(ctx, service, tx, m.memory_id, "retracted", meta, now));
    } else if (keep && current.status == "disputed" &&
               !DZ_TRY(MemoryOtherOpenConflict(ctx, tx, workspace, m.memory_id,
                                               conflict.conflict_id))) {
      DZ_TRY(MemorySetStatus(ctx, service, tx, m.memory_id, "active", meta, now));
    }
  }
  return {};
}

namespace {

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
    if (r.visibility != "agent_private" || !r.owner_agent_id || r.owner_agent_id->empty()) continue;
    if (std::find(out.begin(), out.end(), *r.owner_agent_id) == out.end()) {
      out.push_back(*r.owner_agent_id);
    }
  }
  return out;
}

}  // namespace

errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> Service::WriteMemory(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::WriteMemoryCommand& cmd) {
  using Records = std::vector<domain::MemoryRecord>;
  if (cmd.writes.empty()) {
    return errors::Fail(Invalid("at least one memory write is required"));
  }
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
  canonical::Array forms;
  std::vector<domain::MemoryWrite> writes;
  for (const domain::MemoryWrite& w : cmd.writes) {
    errors::Result<canonical::Value> form = domain::Canonical(w);
    if (!form) return errors::Fail(Invalid(form.error().Message()));
    errors::Result<domain::MemoryWrite> decoded = domain::DecodeMemoryWrite("write", *form);
    if (!decoded) return errors::Fail(Invalid(decoded.error().Message()));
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
  const int64_t next = cmd.expected_stream_version + 1;
  const std::string& workspace = meta.workspace.workspace_id;

  CommandExecute<Records> execute = [&](const core::CallContext& c,
                                        store::Tx& tx) -> errors::Result<CommandValue<Records>> {
    LoadedGoal goal = DZ_TRY(AuthorizeGoal(c, tx, cmd.root_goal_id, meta));
    if (goal.root_goal_id != cmd.root_goal_id) {
      return errors::Fail(Invalid("root_goal_id must identify the selected root goal stream"));
    }
    const Instant now = DZ_TRY(CommandTime(*this));
    DZ_TRY(EnsureSession(c, *this, tx, cmd.root_goal_id, now, meta));
    DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, workspace, cmd.root_goal_id,
                         cmd.expected_stream_version, next, now));
    Records records;
    for (const domain::MemoryWrite& w : writes) {
      records.push_back(DZ_TRY(MemoryWriteInTx(c, *this, tx, cmd.root_goal_id, meta, w, now)));
    }
    const std::vector<std::string> owners = PrivateOwnerIDs(records);
    for (domain::MemoryRecord& r : records) r = DZ_TRY(MemoryCurrent(c, tx, r.memory_id));
    const canonical::Object payload{{"write_count", static_cast<int64_t>(writes.size())}};
    DZ_TRY(AppendEvent(c, *this, tx, cmd.root_goal_id, next, payload, meta,
                       domain::kEventMemoryWritten, now, owners));
    std::string json = DZ_TRY(MemoryEncodeBatch(records));
    return CommandValue<Records>{std::move(records), std::move(json), core::kStatusCreated, next};
  };
  CommandReplay<Records> replay =
      [&](const core::CallContext& c, store::Tx& tx,
          const store::IdempotencyRecord& stored) -> errors::Result<CommandValue<Records>> {
    Records records = DZ_TRY(MemoryDecodeBatch(stored.Response));
    LoadedGoal goal = DZ_TRY(LoadGoal(c, tx, workspace, cmd.root_goal_id));
    DZ_TRY(Authorize(c, tx, goal.root_goal_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(c, tx, goal.root_goal_id, meta));
    for (const domain::MemoryRecord& r : records) {
      if (r.visibility == "agent_private" && !MayHoldPrivate(r.owner_agent_id, meta.actor)) {
        return errors::Fail(Denied("actor cannot replay a private memory write"));
      }
    }
    return CommandValue<Records>{std::move(records), stored.Response, core::kStatusCreated, next};
  };
  return RunCommand<Records>(ctx, *this, core::kOpWriteMemories, canonical::Value(request), replay,
                             execute, meta);
}

errors::Result<std::vector<domain::Conflict>> Service::ListConflicts(
    const core::CallContext& ctx, const core::CommandMeta& meta, const core::ConflictQuery& query) {
  DZ_TRY(ValidateMeta(meta, false));
  if (query.goal_id.empty()) return errors::Fail(Invalid("goal_id is required"));
  std::vector<domain::Conflict> out;
  errors::Status read = repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    LoadedGoal goal = DZ_TRY(AuthorizeGoal(ctx, tx, query.goal_id, meta));
    std::string q = "SELECT " + std::string(kConflictColumns) +
                    " FROM conflicts WHERE workspace = ? AND root_goal_id = ?";
    std::vector<sql::Param> args{meta.workspace.workspace_id, goal.root_goal_id};
    if (query.status) {
      q += " AND status = ?";
      args.emplace_back(*query.status);
    }
    q += " ORDER BY created_at, id";
    sql::Rows rows = DZ_TRY(tx.Query(Stmt(tx, q), args));
    std::vector<ConflictRow> found = DZ_TRY(ReadAll<ConflictRow>(rows, ConflictScan));
    for (const ConflictRow& row : found) {
      ConflictWithMembers built = DZ_TRY(ConflictDomain(ctx, tx, row));
      if (MembersVisibleTo(built.members, meta.actor)) out.push_back(std::move(built.conflict));
    }
    return {};
  });
  if (!read) return errors::Fail(TranslateStoreError(read.error()));
  const auto limit = static_cast<size_t>(query.EffectiveLimit());
  if (out.size() > limit) out.resize(limit);
  return out;
}

errors::Result<core::Outcome<domain::Conflict>> Service::ResolveConflict(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::ResolveConflictCommand& cmd) {
  if (cmd.resolution.resolved_by != meta.actor.actor_id) {
    return errors::Fail(Denied("resolution.resolved_by must be the calling actor"));
  }
  errors::Result<canonical::Value> form = domain::Canonical(cmd.resolution);
  if (!form) return errors::Fail(Invalid(form.error().Message()));
  errors::Result<domain::ConflictResolution> decoded =
      domain::DecodeConflictResolution("resolution", *form);
  if (!decoded) return errors::Fail(Invalid(decoded.error().Message()));
  const domain::ConflictResolution resolution = std::move(*decoded);
  canonical::Value actor = DZ_TRY(domain::Canonical(meta.actor));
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

  CommandExecute<domain::Conflict> execute =
      [&](const core::CallContext& c,
          store::Tx& tx) -> errors::Result<CommandValue<domain::Conflict>> {
    ConflictRow row = DZ_TRY(ConflictByID(c, tx, workspace, cmd.conflict_id));
    if (row.status != "open") {
      return errors::Fail(core::AsError(
          Fault("conflict_already_resolved", "the conflict has already been resolved")));
    }
    if (row.version != cmd.expected_conflict_revision) {
      return errors::Fail(store::AsError(store::VersionConflictError(
          store::kVersionTargetConflict, row.id, cmd.expected_conflict_revision, row.version)));
    }
    DZ_TRY(Authorize(c, tx, row.root_id, meta));
    ConflictWithMembers built = DZ_TRY(ConflictDomain(c, tx, row));
    if (!MembersVisibleTo(built.members, meta.actor)) {
      return errors::Fail(Denied("actor cannot resolve a private conflict they do not own"));
    }
    const Instant now = DZ_TRY(CommandTime(*this));
    DZ_TRY(EnsureSession(c, *this, tx, row.root_id, now, meta));
    DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, workspace, row.root_id,
                         cmd.expected_stream_version, next, now));
    DZ_TRY(tx.CASVersion(store::kVersionTargetConflict, workspace, row.id, row.version,
                         row.version + 1, now));
    DZ_TRY(ConflictApplyResolution(c, *this, tx, built.members, meta, built.conflict, row,
                                   resolution, now));
    canonical::Value stored_resolution = DZ_TRY(domain::Canonical(resolution));
    std::string resolution_json = DZ_TRY(EncodeCanonical(stored_resolution));
    DZ_TRY(tx.Exec(Stmt(tx,
                        "UPDATE conflicts SET status = ?, resolution = ?, resolved_session_id = ?, "
                        "resolved_at = ? WHERE workspace = ? AND id = ? AND version = ?"),
                   {"resolved", JSONArgument(tx.Dialect(), resolution_json), meta.session_id,
                    TimeText(now), workspace, row.id, row.version + 1}));
    ConflictRow updated = DZ_TRY(ConflictByID(c, tx, workspace, row.id));
    ConflictWithMembers resolved = DZ_TRY(ConflictDomain(c, tx, updated));
    const std::vector<std::string> owners = PrivateOwnerIDs(resolved.members);
    DZ_TRY(AppendEvent(c, *this, tx, row.root_id, next, canonical::Object{{"outcome", "resolved"}},
                       meta, domain::kEventConflictResolved, now, owners));
    std::string json = DZ_TRY(EncodeProjector(resolved.conflict));
    return CommandValue<domain::Conflict>{std::move(resolved.conflict), std::move(json), 0, next};
  };
  CommandReplay<domain::Conflict> replay = [&](const core::CallContext& c, store::Tx& tx,
                                               const store::IdempotencyRecord& stored)
      -> errors::Result<CommandValue<domain::Conflict>> {
    domain::Conflict conflict = DZ_TRY(MemoryDecodeConflict(stored.Response));
    ConflictRow row = DZ_TRY(ConflictByID(c, tx, workspace, conflict.conflict_id));
    DZ_TRY(Authorize(c, tx, row.root_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(c, tx, row.root_id, meta));
    ConflictWithMembers built = DZ_TRY(ConflictDomain(c, tx, row));
    if (!MembersVisibleTo(built.members, meta.actor)) {
      return errors::Fail(Denied("actor cannot replay a private conflict resolution"));
    }
    return CommandValue<domain::Conflict>{std::move(conflict), stored.Response, 0, next};
  };
  return RunCommand<domain::Conflict>(ctx, *this, core::kOpResolveConflict,
                                      canonical::Value(request), replay, execute, meta);
}

}  // namespace darovidiz::service
