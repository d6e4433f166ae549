/*
 * Reads and writes the memories, memory_revisions and conflicts tables through the caller's
 * transaction. Queries either go through Stmt, which rebinds their finished text to the dialect,
 * or are fixed statements handed to the transaction's QueryAll and QueryOptional. Rows come back
 * through the shared scans MemoryScan and ConflictScan, and stored snapshots through
 * SnapshotRecord, which decodes them into records. A memory lives as one current row plus revision
 * rows that hold its snapshots, and conflicts point at revision ids, so going from a conflict to a
 * memory passes through memory_revisions. Functions differ in how they report a missing row: an
 * error, an empty optional or false.
 */
#include "service/memory_rows.h"

#include <set>
#include <utility>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "service/faults.h"
#include "service/memory_conflict.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

// Memories with no goal are returned for whichever goal of the stream is asked for. Liveness is
// judged by status alone here, while MemoryCandidates also tests superseded_by.
const sql::Statement kSelectGoalCurrentMemoryIDs(
    "SELECT id FROM memories WHERE workspace = ? AND root_goal_id = ? AND (goal_id = ? OR goal_id "
    "IS NULL) AND status IN ('active','disputed') ORDER BY kind, id");
const sql::Statement kSelectAllMemoryIDs(
    "SELECT id FROM memories WHERE workspace = ? AND root_goal_id = ? ORDER BY created_at, id");
// The revision row has no root goal, so the join to memories is what ties the snapshot to the
// stream. A revision that exists under another root goal gives no row.
const sql::Statement kSelectStreamMemoryRevision(
    "SELECT mr.snapshot FROM memory_revisions mr JOIN memories m ON m.id = mr.memory_id WHERE "
    "mr.workspace = ? AND mr.memory_id = ? AND mr.revision = ? AND m.root_goal_id = ?");

const sql::Statement kSelectOpenConflictIDs(
    "SELECT id FROM conflicts WHERE workspace = ? AND root_goal_id = ? AND status = 'open' "
    "ORDER BY created_at, id");

// Both time bounds are inclusive: a conflict created or resolved exactly at the bound instant is
// returned. Status is selected but not filtered on, so conflicts resolved since then still appear.
const sql::Statement kSelectConflictsOpenAt(
    "SELECT id, incumbent_memory_revision_id, challenger_memory_revision_id, status, "
    "created_at, resolved_at FROM conflicts\nWHERE workspace = ? AND root_goal_id = ? AND "
    "created_at <= ? AND (resolved_at IS NULL OR resolved_at >= ?)");
const sql::Statement kSelectRevisionMemoryID("SELECT memory_id FROM memory_revisions WHERE id = ?");
const sql::Statement kSelectRevisionSnapshots(
    "SELECT snapshot FROM memory_revisions WHERE id IN (?, ?)");

// The statement in the transaction's placeholder form.
std::string Stmt(store::Tx& tx, std::string_view text) { return sql::Rebind(tx.Dialect(), text); }

// The text of a scanned JSON column as the canonical decoder takes it.
errors::Result<canonical::Value> DecodeColumn(const sql::Value& value, std::string_view invalid) {
  // A failure of RawJSON goes back unchanged; the caller's message replaces only the error of the
  // canonical decoder.
  std::string json = DZ_TRY(RawJSON(value));
  errors::Result<canonical::Value> v = canonical::Decode(json);
  if (!v) return errors::Fail(IntegrityError(std::string(invalid)));
  return std::move(*v);
}

// A memory record from a snapshot column: raw JSON, canonical JSON, then the strict decoder.
errors::Result<domain::MemoryRecord> SnapshotRecord(const sql::Value& snapshot) {
  constexpr std::string_view kInvalid = "persisted memory snapshot is invalid";
  canonical::Value v = DZ_TRY(DecodeColumn(snapshot, kInvalid));
  // Text that is not canonical JSON and JSON that is not a memory record end in the same integrity
  // error, so callers can't tell the two apart by message.
  errors::Result<domain::MemoryRecord> record = domain::DecodeMemoryRecord("memory", v);
  if (!record) return errors::Fail(IntegrityError(std::string(kInvalid)));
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
    // The reader is given the row view and not the cursor, which lets MemoryScan and ConflictScan
    // serve both these lists and the single-row lookups.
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
  // Only the no-rows error may become false. If other errors did too, a failed query would look
  // like absence, and ConflictExists would answer that no conflict joins the pair.
  if (errors::Is(err.error(), sql::kErrNoRows)) return false;
  return errors::Fail(err.error());
}

}  // namespace
errors::Result<MemoryRow> MemoryScan(const sql::RowReader& row) {
  MemoryRow m;
  std::string valid_from;
  std::optional<std::string> valid_to;
  // The targets follow kMemoryColumns position by position. Several neighbours are strings, such
  // as kind and visibility, so swapping two of them would still compile and put values in the
  // wrong fields. Change the column list and this call together.
  DZ_TRY(row.Scan(&m.id, &m.workspace, &m.root_id, &m.goal_id, &m.revision, &m.kind, &m.visibility,
                  &m.owner_id, &m.status, &m.canonical_key, &m.value_hash, &valid_from, &valid_to,
                  &m.superseded_by));
  m.valid_from = DZ_TRY(ParseTime(valid_from));
  // An end time that is absent stays absent, which marks the memory as open-ended; one that is
  // present is parsed like the start time.
  m.valid_to = DZ_TRY(OptionalTime(valid_to));
  return m;
}

errors::Result<ConflictRow> ConflictScan(const sql::RowReader& row) {
  ConflictRow c;
  std::string created_at;
  // Twelve targets in the order of kConflictColumns. The id, key and status fields are all
  // strings, so a changed order would not be caught by the compiler.
  DZ_TRY(row.Scan(&c.id, &c.workspace, &c.root_id, &c.goal_id, &c.canonical_key, &c.kind,
                  &c.incumbent_revision_id, &c.challenger_revision_id, &c.status, &c.version,
                  &c.resolution, &created_at));
  c.created_at = DZ_TRY(ParseTime(created_at));
  return c;
}

errors::Result<MemoryRow> MemoryByID(store::Tx& tx, std::string_view workspace,
                                     std::string_view memory_id) {
  const std::string q = Stmt(tx, "SELECT " + std::string(kMemoryColumns) +
                                     " FROM memories WHERE workspace = ? AND id = ?");
  sql::Row row = tx.QueryRow(q, {workspace, memory_id});
  // The probe comes before the scan so that a missing row becomes not_found with the id, and not a
  // scan error. A memory that exists in another workspace is reported the same way.
  if (!DZ_TRY(Found(row))) return errors::Fail(core::AsError(NotFound("memory", memory_id)));
  return MemoryScan(row);
}

errors::Result<std::vector<MemoryRow>> MemoryRows(store::Tx& tx, std::string_view workspace,
                                                  std::string_view root_goal_id,
                                                  const core::MemoryQuery& query, Instant as_of) {
  std::string q = "SELECT " + std::string(kMemoryColumns) +
                  " FROM memories WHERE workspace = ? AND root_goal_id = ? AND created_at <= ?";
  std::vector<sql::Param> args{workspace, root_goal_id, FormatRFC3339Micros(as_of)};
  // Adds the clause and its argument in one step, so the placeholders and the argument list can't
  // drift apart. With only goal_id and kind set, the text gains two clauses and the arguments are
  // workspace, root goal, as_of, goal, kind. An absent value turns a filter off; a present but
  // empty string still filters.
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
  // Rebinding waits until the last filter is appended, so that it covers the placeholders of the
  // optional clauses as well as the fixed ones.
  sql::Rows rows = DZ_TRY(tx.Query(Stmt(tx, q), args));
  return ReadAll<MemoryRow>(rows, MemoryScan);
}

errors::Result<std::vector<MemoryStreamRow>> MemoryStreamRows(store::Tx& tx,
                                                              std::string_view workspace,
                                                              std::string_view root_goal_id) {
  // Built once, on the first call, since the text depends only on constants. The extra created_at
  // column must stay after kMemoryColumns, because MemoryScan reads the leading columns by
  // position.
  static const sql::Statement kSelect("SELECT " + std::string(kMemoryColumns) +
                                      ", created_at FROM memories WHERE workspace = ? AND "
                                      "root_goal_id = ?");
  return tx.QueryAll(kSelect, {workspace, root_goal_id},
                     [](const sql::RowReader& r) -> errors::Result<MemoryStreamRow> {
                       MemoryStreamRow m;
                       m.row = DZ_TRY(MemoryScan(r));
                       // Columns count from zero: MemoryScan takes 0 to 13, so 14 is the appended
                       // created_at. Adding a column to kMemoryColumns moves this index. The time
                       // is kept as stored text and is not parsed.
                       m.created_at = DZ_TRY(r.Text(14));
                       return m;
                     });
}

errors::Result<std::vector<MemoryStreamRevision>> MemoryStreamRevisions(
    store::Tx& tx, std::string_view workspace, std::string_view root_goal_id) {
  // Workspace and root goal are both tested on the joined memories row, and there is no ORDER BY,
  // so a caller that needs the revisions in sequence must sort them.
  static const sql::Statement kSelect(
      "SELECT mr.memory_id, mr.revision, mr.created_at, mr.snapshot FROM memory_revisions mr "
      "JOIN memories m ON m.id = mr.memory_id WHERE m.workspace = ? AND m.root_goal_id = ?");
  return tx.QueryAll(kSelect, {workspace, root_goal_id},
                     [](const sql::RowReader& r) -> errors::Result<MemoryStreamRevision> {
                       MemoryStreamRevision m;
                       sql::Value snapshot;
                       DZ_TRY(r.Scan(&m.memory_id, &m.revision, &m.created_at, &snapshot));
                       // Taken out by hand: DZ_TRY would copy the record.
                       errors::Result<domain::MemoryRecord> record = SnapshotRecord(snapshot);
                       if (!record) return errors::Fail(record.error());
                       m.record = std::move(*record);
                       return m;
                     });
}

// Picks by highest revision number among the rows that pass the time bound. With revisions 1, 2
// and 3 recorded at 10:00, 11:00 and 12:00, an as_of of 11:30 gives revision 2, one of exactly
// 12:00 gives 3, and one of 09:00 gives not_found although the memory exists now.
errors::Result<domain::MemoryRecord> MemoryCurrent(store::Tx& tx, std::string_view memory_id,
                                                   std::optional<Instant> as_of) {
  std::string q = "SELECT snapshot FROM memory_revisions WHERE memory_id = ?";
  std::vector<sql::Param> args{memory_id};
  if (as_of) {
    q += " AND created_at <= ?";
    args.emplace_back(FormatRFC3339Micros(*as_of));
  }
  q += " ORDER BY revision DESC LIMIT 1";
  sql::Row row = tx.QueryRow(Stmt(tx, q), args);
  if (!DZ_TRY(Found(row))) {
    return errors::Fail(core::AsError(NotFound("memory revision", memory_id)));
  }
  sql::Value snapshot = DZ_TRY(row.Get(0));
  return SnapshotRecord(snapshot);
}

errors::Result<domain::MemoryRecord> MemoryFromRevision(store::Tx& tx,
                                                        std::string_view revision_id) {
  sql::Row row =
      tx.QueryRow(Stmt(tx, "SELECT snapshot FROM memory_revisions WHERE id = ?"), {revision_id});
  if (!DZ_TRY(Found(row))) {
    // The revision id is expected to come from a stored conflict, so a missing row means that the
    // stored data disagrees with itself. That is why this is an integrity error, where
    // MemoryCurrent answers not_found.
    return errors::Fail(IntegrityError("conflict is missing an underlying memory revision"));
  }
  sql::Value snapshot = DZ_TRY(row.Get(0));
  return SnapshotRecord(snapshot);
}

errors::Result<ConflictRow> ConflictByID(store::Tx& tx, std::string_view workspace,
                                         std::string_view conflict_id) {
  const std::string q = Stmt(tx, "SELECT " + std::string(kConflictColumns) +
                                     " FROM conflicts WHERE workspace = ? AND id = ?");
  sql::Row row = tx.QueryRow(q, {workspace, conflict_id});
  if (!DZ_TRY(Found(row))) return errors::Fail(core::AsError(NotFound("conflict", conflict_id)));
  return ConflictScan(row);
}

errors::Result<std::set<std::string>> MemoryOpenConflictIDs(store::Tx& tx,
                                                            std::string_view workspace,
                                                            std::string_view root_goal_id,
                                                            Instant as_of) {
  // Formatted once and bound to both bounds, with the formatter that InsertConflictRow and
  // ResolveConflictRow use for the stored times. The creation bound is inclusive and the
  // resolution bound is strict: a conflict resolved exactly at as_of no longer counts, whereas
  // ConflictsOpenAt still returns it.
  const std::string at = FormatRFC3339Micros(as_of);
  sql::Rows rows = DZ_TRY(tx.Query(
      Stmt(tx,
           "SELECT mr.memory_id FROM conflicts c JOIN memory_revisions mr ON mr.id = "
           "c.incumbent_memory_revision_id OR mr.id = c.challenger_memory_revision_id WHERE "
           "c.workspace = ? AND c.root_goal_id = ? AND c.created_at <= ? AND (c.resolved_at IS "
           "NULL OR c.resolved_at > ?)"),
      {workspace, root_goal_id, at, at}));
  std::vector<std::string> ids = DZ_TRY(ReadTexts(rows));
  // The join yields a row for each side of a conflict, so a memory in several conflicts repeats.
  // Conflicts A-B and A-C give A, B, A, C, and the set keeps A, B and C.
  return std::set<std::string>(ids.begin(), ids.end());
}

errors::Result<bool> ConflictExists(store::Tx& tx, std::string_view workspace,
                                    std::string_view root_goal_id, std::string_view revision_a,
                                    std::string_view revision_b) {
  sql::Row row = tx.QueryRow(
      Stmt(tx,
           "SELECT id FROM conflicts WHERE workspace = ? AND root_goal_id = ? AND status = ? AND "
           "((incumbent_memory_revision_id = ? AND challenger_memory_revision_id = ?) OR "
           "(incumbent_memory_revision_id = ? AND challenger_memory_revision_id = ?)) LIMIT 1"),
      {workspace, root_goal_id, "open", revision_a, revision_b, revision_b, revision_a});
  return Found(row);
}

// Conflicts store revision ids, not memory ids, so each side is tested against all revisions of
// the memory. A conflict opened on revision 1 still counts when the memory has moved on to
// revision 3. The memory id is bound twice, once for each subquery.
errors::Result<bool> MemoryOtherOpenConflict(store::Tx& tx, std::string_view workspace,
                                             std::string_view memory_id,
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

errors::Result<std::vector<MemoryRow>> MemoryCandidates(store::Tx& tx, std::string_view workspace,
                                                        std::string_view root_goal_id,
                                                        const std::optional<std::string>& owner,
                                                        std::string_view canonical_key,
                                                        std::string_view visibility) {
  std::string q = "SELECT " + std::string(kMemoryColumns) +
                  " FROM memories WHERE workspace = ? AND root_goal_id = ? AND canonical_key = ? "
                  "AND superseded_by IS NULL AND status IN (?, ?) AND visibility = ?";
  std::vector<sql::Param> args{workspace, root_goal_id, canonical_key,
                               "active",  "disputed",   visibility};
  // Keeps private and shared claims apart: a private memory is compared only with those of the
  // same owner, and for other visibilities the owner argument is ignored and the row must have
  // none. The owner placeholder is the last in the text, so its argument is appended last.
  if (domain::IsAgentPrivate(visibility)) {
    q += " AND owner_id = ?";
    args.emplace_back(owner);
  } else {
    q += " AND owner_id IS NULL";
  }
  sql::Rows rows = DZ_TRY(tx.Query(Stmt(tx, q), args));
  return ReadAll<MemoryRow>(rows, MemoryScan);
}

errors::Status MemoryInsertRevision(store::Tx& tx, std::string_view revision_id,
                                    std::string_view workspace, const domain::MemoryRecord& record,
                                    std::string_view session_id, Instant now) {
  // The record is encoded before the insert, so a record that can't be encoded writes nothing.
  // Memory id and revision number are taken from the record itself, which keeps those columns in
  // step with the snapshot they describe.
  std::string snapshot = DZ_TRY(EncodeProjector(record));
  DZ_TRY(tx.Exec(Stmt(tx,
                      "INSERT INTO memory_revisions (id, workspace, memory_id, revision, snapshot, "
                      "session_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                 {revision_id, workspace, record.memory_id, record.revision,
                  JSONArgument(tx.Dialect(), snapshot), session_id, FormatRFC3339Micros(now)}));
  return {};
}

errors::Result<std::string> MemoryRevisionID(store::Tx& tx, std::string_view memory_id,
                                             int64_t revision) {
  sql::Row row =
      tx.QueryRow(Stmt(tx, "SELECT id FROM memory_revisions WHERE memory_id = ? AND revision = ?"),
                  {memory_id, revision});
  if (!DZ_TRY(Found(row))) {
    // Callers ask for a revision number they already hold, so its absence is treated as broken
    // stored data and not as an ordinary miss.
    return errors::Fail(IntegrityError("memory projection references a missing exact revision"));
  }
  return row.Text(0);
}

// Inserts the memories row of a new record.
errors::Result<bool> MemoryIDTaken(store::Tx& tx, std::string_view memory_id) {
  // The lookup has no workspace condition, so an id used in one workspace counts as taken in all
  // others too.
  static const sql::Statement kSelectMemoryID("SELECT id FROM memories WHERE id = ?");
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(kSelectMemoryID, {memory_id}));
  return r.has_value();
}

// Fills the current-state row from the record, the caller's digests and the caller's root goal. It
// writes no revision row; that is the work of MemoryInsertRevision, and MemoryRevisionID and
// MemoryCurrent fail for the memory until such a row exists.
errors::Status InsertMemoryRow(store::Tx& tx, std::string_view root_goal_id,
                               const domain::MemoryRecord& record, const MemoryClaimDigests& claim,
                               Instant now) {
  // The record must carry a payload: the kind, both stored payload columns and the confidence are
  // derived from it.
  const domain::MemoryPayload& payload = *record.payload;
  canonical::Value payload_value = DZ_TRY(domain::MemoryPayload::ToCanonical(payload));
  std::string payload_json = DZ_TRY(EncodeCanonical(payload_value));
  canonical::Value provenance_value = DZ_TRY(domain::Canonical(record.provenance));
  std::string provenance_json = DZ_TRY(EncodeCanonical(provenance_value));
  // Only semantic payloads carry a confidence of their own. A semantic memory with 0.7 is stored
  // with 0.7, and every other kind with 1.0.
  double confidence = 1.0;
  if (const auto* semantic = payload.As<domain::SemanticMemoryPayload>()) {
    confidence = semantic->confidence;
  }
  // An open-ended memory is stored with no end time, which MemoryScan reads back as an absent
  // valid_to.
  const std::optional<std::string> valid_to =
      record.temporal.valid_to
          ? std::optional<std::string>(FormatRFC3339Micros(*record.temporal.valid_to))
          : std::nullopt;
  // One formatted instant serves recorded_at, created_at and updated_at, so the three are equal on
  // a new row. The observation time is separate and comes from the provenance's captured_at.
  const std::string at = FormatRFC3339Micros(now);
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
       FormatRFC3339Micros(record.temporal.valid_from),
       valid_to,
       FormatRFC3339Micros(record.provenance.captured_at),
       at,
       JSONArgument(d, provenance_json),
       confidence,
       0.0,
       nullptr,
       at,
       at}));
  return {};
}

errors::Status UpdateMemoryStatusRow(store::Tx& tx, std::string_view workspace,
                                     std::string_view memory_id, std::string_view status,
                                     int64_t revision, Instant now) {
  DZ_TRY(tx.Exec(Stmt(tx,
                      "UPDATE memories SET status = ?, updated_at = ? WHERE workspace = ? AND id = "
                      "? AND revision = ?"),
                 {status, FormatRFC3339Micros(now), workspace, memory_id, revision}));
  return {};
}

// Status and successor are set by one statement, so the row can't be marked superseded without
// naming what replaced it. Either change alone already takes it out of MemoryCandidates.
errors::Status SupersedeMemoryRow(store::Tx& tx, std::string_view workspace,
                                  std::string_view memory_id, std::string_view successor_id,
                                  int64_t revision, Instant now) {
  DZ_TRY(tx.Exec(
      Stmt(tx,
           "UPDATE memories SET status = ?, superseded_by = ?, updated_at = ? WHERE "
           "workspace = ? AND id = ? AND revision = ?"),
      {"superseded", successor_id, FormatRFC3339Micros(now), workspace, memory_id, revision}));
  return {};
}

// Incumbent and challenger are revision ids, not memory ids; the readers join them to
// memory_revisions.id. Resolution, resolving session and resolved_at start as null, and the null
// resolved_at is what the time-based readers take as still open.
errors::Status InsertConflictRow(store::Tx& tx, std::string_view conflict_id,
                                 std::string_view workspace, std::string_view root_goal_id,
                                 const std::optional<std::string>& goal_id,
                                 std::string_view canonical_key, std::string_view incumbent,
                                 std::string_view challenger, Instant now) {
  DZ_TRY(tx.Exec(
      Stmt(tx,
           "INSERT INTO conflicts (id, workspace, root_goal_id, goal_id, canonical_key, kind, "
           "severity, incumbent_memory_revision_id, challenger_memory_revision_id, status, "
           "version, resolution, resolved_session_id, created_at, resolved_at) VALUES (?, ?, ?, "
           "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      {conflict_id, workspace, root_goal_id, goal_id, canonical_key, "value", "blocking", incumbent,
       challenger, "open", int64_t{1}, nullptr, nullptr, FormatRFC3339Micros(now), nullptr}));
  return {};
}

errors::Result<std::vector<ConflictRow>> ListConflictRows(
    store::Tx& tx, std::string_view workspace, std::string_view root_goal_id,
    const std::optional<std::string>& status) {
  std::string q = "SELECT " + std::string(kConflictColumns) +
                  " FROM conflicts WHERE workspace = ? AND root_goal_id = ?";
  std::vector<sql::Param> args{workspace, root_goal_id};
  // No status lists conflicts in every state; a given one is matched as stored, without checking
  // that it is a known status.
  if (status) {
    q += " AND status = ?";
    args.emplace_back(*status);
  }
  q += " ORDER BY created_at, id";
  sql::Rows rows = DZ_TRY(tx.Query(Stmt(tx, q), args));
  return ReadAll<ConflictRow>(rows, ConflictScan);
}

// Status and resolved_at have to change together. ConflictExists, MemoryOtherOpenConflict and
// OpenConflictIDs decide by status, while MemoryOpenConflictIDs and ConflictsOpenAt decide by
// resolved_at, so setting just one would make them disagree about the same conflict.
errors::Status ResolveConflictRow(store::Tx& tx, std::string_view workspace,
                                  std::string_view conflict_id, int64_t version,
                                  std::string_view resolution_json, std::string_view session_id,
                                  Instant now) {
  DZ_TRY(tx.Exec(Stmt(tx,
                      "UPDATE conflicts SET status = ?, resolution = ?, resolved_session_id = ?, "
                      "resolved_at = ? WHERE workspace = ? AND id = ? AND version = ?"),
                 {"resolved", JSONArgument(tx.Dialect(), resolution_json), session_id,
                  FormatRFC3339Micros(now), workspace, conflict_id, version}));
  return {};
}

errors::Result<std::vector<ConflictSpanRow>> ConflictsOpenAt(store::Tx& tx,
                                                             std::string_view workspace_id,
                                                             std::string_view root_goal_id,
                                                             std::string_view at) {
  // The same instant is bound twice, for the creation bound and the resolution bound. It is used
  // as given, so it must be in the text form that the stored times have.
  return tx.QueryAll(kSelectConflictsOpenAt, {workspace_id, root_goal_id, at, at},
                     [](const sql::RowReader& r) -> errors::Result<ConflictSpanRow> {
                       ConflictSpanRow c;
                       DZ_TRY(r.Scan(&c.id, &c.incumbent_revision_id, &c.challenger_revision_id,
                                     &c.status, &c.created_at, &c.resolved_at));
                       return c;
                     });
}

errors::Result<std::optional<std::string>> FindRevisionMemoryID(store::Tx& tx,
                                                                std::string_view revision_id) {
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(kSelectRevisionMemoryID, {revision_id}));
  // A missing revision is an empty optional, not an error, which leaves its meaning to the caller.
  // A failed query or an unreadable column still comes back as an error.
  if (!r) return std::optional<std::string>();
  return std::optional<std::string>(DZ_TRY(r->Text(0)));
}

errors::Result<std::vector<sql::Value>> RevisionSnapshots(store::Tx& tx,
                                                          std::string_view revision_a,
                                                          std::string_view revision_b) {
  // The result doesn't say which snapshot belongs to which argument: there is no ORDER BY and no
  // id is selected. One element may mean that a revision is missing or that both arguments were
  // the same id. The values are raw columns, not decoded as SnapshotRecord would do.
  return tx.QueryAll(kSelectRevisionSnapshots, {revision_a, revision_b},
                     [](const sql::RowReader& r) -> errors::Result<sql::Value> {
                       sql::Value v;
                       DZ_TRY(r.Scan(&v));
                       return v;
                     });
}

errors::Result<std::vector<std::string>> OpenConflictIDs(store::Tx& tx,
                                                         std::string_view workspace_id,
                                                         std::string_view root_goal_id) {
  return tx.QueryAll(kSelectOpenConflictIDs, {workspace_id, root_goal_id},
                     [](const sql::RowReader& r) { return r.Text(0); });
}

errors::Result<std::vector<std::string>> GoalCurrentMemoryIDs(store::Tx& tx,
                                                              std::string_view workspace,
                                                              std::string_view root_goal_id,
                                                              std::string_view goal_id) {
  return tx.QueryAll(kSelectGoalCurrentMemoryIDs, {workspace, root_goal_id, goal_id},
                     [](const sql::RowReader& r) { return r.Text(0); });
}

errors::Result<std::vector<std::string>> AllMemoryIDs(store::Tx& tx, std::string_view workspace,
                                                      std::string_view root_goal_id) {
  return tx.QueryAll(kSelectAllMemoryIDs, {workspace, root_goal_id},
                     [](const sql::RowReader& r) { return r.Text(0); });
}

errors::Result<std::optional<sql::Value>> StreamMemoryRevisionSnapshot(
    store::Tx& tx, std::string_view workspace, std::string_view memory_id, int64_t revision,
    std::string_view root_goal_id) {
  std::optional<sql::Row> r = DZ_TRY(tx.QueryOptional(
      kSelectStreamMemoryRevision, {workspace, memory_id, revision, root_goal_id}));
  // No row covers several cases alike: an unknown memory, an unknown revision, another workspace
  // or another root goal. The snapshot of a row that is found is handed back undecoded.
  if (!r) return std::optional<sql::Value>();
  sql::Value snapshot;
  DZ_TRY(r->Scan(&snapshot));
  return std::optional<sql::Value>(std::move(snapshot));
}

}  // namespace darovidiz::service
