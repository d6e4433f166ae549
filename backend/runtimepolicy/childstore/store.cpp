/*
 * Keeps child reservations in a SQL table and moves them from reserved through admission and
 * dispatch to an end status. Changes run in serializable transactions that read the row, check
 * that it is still the caller's reservation, and then write, so a decision rests on the status it
 * replaces. Repeating a call whose effect is already stored succeeds without a write, while a call
 * that does not fit the stored status is a conflict. Rows are validated again as they are read.
 * Two listings serve callers: the direct children of a parent, and the facts of admitted children.
 */
#include "runtimepolicy/childstore/store.h"

#include <optional>

#include "internal/canonical/canonical.h"
#include "platform/text/text.h"
#include "runtimepolicy/guard.h"

namespace darovidiz::runtimepolicy::childstore {

namespace sql = platform::sql;
namespace host = sessionhost::host;

namespace {

// The return type is left to Fail because the same helper is returned from functions yielding a
// Status and from ones yielding various Results.
auto Invalid() { return errors::Fail(kErrChildInvalid); }
auto Conflict() { return errors::Fail(kErrChildConflict); }

// Runs on every preparation of the schema, so it must tolerate an existing table. It comes first
// because the version lookup reads from it.
constexpr std::string_view kCreateMetadata =
    "CREATE TABLE IF NOT EXISTS rsi_child_reservation_metadata ("
    "key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID";
constexpr std::string_view kSelectVersion =
    "SELECT value FROM rsi_child_reservation_metadata WHERE key = 'schema_version'";
constexpr std::string_view kInsertVersion =
    "INSERT INTO rsi_child_reservation_metadata (key, value) VALUES ('schema_version', '1')";
// Has no IF NOT EXISTS because it runs only when no version is recorded. The CHECKs repeat the
// lifecycle in the database: a reserved row has neither marker nor admission time, a tombstoned
// one may or may not, and the other statuses need both. A status added to the code must also be
// added here, and tables already created keep the old list.
constexpr std::string_view kCreateTable =
    "CREATE TABLE rsi_child_reservation ("
    "child_id TEXT PRIMARY KEY NOT NULL, parent_session_id TEXT NOT NULL, "
    "policy_receipt_id TEXT NOT NULL, host_id TEXT NOT NULL, model_id TEXT NOT NULL, "
    "selector TEXT NOT NULL, name TEXT NOT NULL, prompt_digest TEXT NOT NULL, "
    "effort TEXT NOT NULL, depth INTEGER NOT NULL, request_fingerprint TEXT NOT NULL, "
    "status TEXT NOT NULL, core_admission_marker TEXT, core_admitted_at_ms INTEGER, "
    "created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
    "UNIQUE (parent_session_id, request_fingerprint), "
    "CHECK (status IN ('reserved','core_admitted','dispatching','running','completed',"
    "'rejected','ambiguous','tombstoned')), "
    "CHECK ((status = 'reserved' AND core_admission_marker IS NULL AND core_admitted_at_ms IS "
    "NULL) OR (status IN ('core_admitted','dispatching','running','completed','rejected',"
    "'ambiguous') AND core_admission_marker IS NOT NULL AND core_admitted_at_ms IS NOT NULL) OR "
    "status = 'tombstoned')) WITHOUT ROWID";
// Matches the filter and sort order of ListDirect, with child_id as the tie-breaker for children
// created in the same millisecond.
constexpr std::string_view kCreateIndex =
    "CREATE INDEX rsi_child_reservation_direct ON rsi_child_reservation "
    "(parent_session_id, created_at_ms, child_id)";

// ScanRow reads these columns by position, so the two lists must change together.
constexpr std::string_view kColumns =
    "SELECT child_id, parent_session_id, policy_receipt_id, host_id, model_id, selector, name, "
    "prompt_digest, effort, depth, status, request_fingerprint, core_admission_marker "
    "FROM rsi_child_reservation ";
// The status and the empty admission columns are literals, which leaves 13 placeholders: ten
// record fields, the fingerprint and two times.
constexpr std::string_view kInsert =
    "INSERT INTO rsi_child_reservation (child_id, parent_session_id, policy_receipt_id, host_id, "
    "model_id, selector, name, prompt_digest, effort, depth, request_fingerprint, status, "
    "core_admission_marker, core_admitted_at_ms, created_at_ms, updated_at_ms) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'reserved', NULL, NULL, ?, ?)";
// Sets status, marker and admission time in one statement, since the table's CHECK refuses a row
// that has only some of them.
constexpr std::string_view kAdmit =
    "UPDATE rsi_child_reservation SET status = 'core_admitted', core_admission_marker = ?, "
    "core_admitted_at_ms = ?, updated_at_ms = ? WHERE child_id = ? AND status = 'reserved'";
// The last condition names the status the caller saw, so a row that has moved on is not changed
// and the count shows it.
constexpr std::string_view kMove =
    "UPDATE rsi_child_reservation SET status = ?, updated_at_ms = ? "
    "WHERE child_id = ? AND status = ?";
// Leaves the marker and admission time in place, so a child tombstoned after admission still
// appears among the projection facts.
constexpr std::string_view kTombstone =
    "UPDATE rsi_child_reservation SET status = 'tombstoned', updated_at_ms = ? WHERE child_id = ?";
// Filtering on the marker leaves out children that were never admitted, including those tombstoned
// while still reserved.
constexpr std::string_view kFacts =
    "SELECT child_id, parent_session_id, status, core_admission_marker, name, host_id, "
    "core_admitted_at_ms, created_at_ms, updated_at_ms FROM rsi_child_reservation "
    "WHERE parent_session_id = ? AND core_admission_marker IS NOT NULL "
    "ORDER BY core_admitted_at_ms, child_id LIMIT ?";

bool ValidFingerprint(std::string_view f) { return ValidChildText(f, 256); }

struct StoredRow {
  ChildRecord record;
  std::string fingerprint;
  // Empty for a NULL column: the child is still reserved, or was tombstoned before admission.
  std::optional<std::string> marker;
};

Status PrepareSchema(sql::Tx& tx) {
  DZ_TRY(tx.Exec(kCreateMetadata));
  sql::Row row = tx.QueryRow(kSelectVersion);
  if (Status found = row.Err(); !found) {
    // Only a missing row means a new database. Any other failure is passed on, so a read error
    // does not lead to creating tables.
    if (!errors::Is(found.error(), sql::kErrNoRows)) return errors::Fail(found.error());
    DZ_TRY(tx.Exec(kCreateTable));
    DZ_TRY(tx.Exec(kCreateIndex));
    // Written last, once the table and index exist, because this row is what later openings take
    // as proof of them.
    DZ_TRY(tx.Exec(kInsertVersion));
    return {};
  }
  Result<std::string> version = row.Text(0);
  if (!version) return errors::Fail(version.error());
  // Another version is refused; there is no migration step here.
  if (*version != "1") return errors::Fail(kErrChildSchema);
  return {};
}

Result<StoredRow> ScanRow(const sql::RowReader& row) {
  StoredRow out;
  ChildRecord& r = out.record;
  if (!row.Scan(&r.child_id, &r.parent_session_id, &r.policy_receipt_id, &r.host_id, &r.model_id,
                &r.selector, &r.name, &r.prompt_digest, &r.effort, &r.depth, &r.status,
                &out.fingerprint, &out.marker)) {
    return Invalid();
  }
  // Stored data is held to the same rules as a caller's record, so a row changed outside this code
  // is reported as invalid and not passed on.
  if (!r.Valid() || !ValidFingerprint(out.fingerprint)) return Invalid();
  return out;
}

// The one row of a key; kErrChildNotFound without one.
Result<StoredRow> ReadOne(sql::Tx& tx, std::string_view where,
                          std::initializer_list<sql::Param> params) {
  // Only the fixed condition text is appended to the query; the values travel as parameters.
  std::string query(kColumns);
  query += where;
  std::optional<StoredRow> found;
  DZ_TRY(tx.EachRow(query, params, [&](const sql::RowReader& row) -> Status {
    // Would keep the last row if several came back, but both conditions used below match a primary
    // key or a UNIQUE pair, so there is at most one.
    found = DZ_TRY(ScanRow(row));
    return {};
  }));
  if (!found) return errors::Fail(kErrChildNotFound);
  return std::move(*found);
}

Result<StoredRow> ByChild(sql::Tx& tx, std::string_view child_id) {
  return ReadOne(tx, "WHERE child_id = ?", {child_id});
}

Result<StoredRow> ByFingerprint(sql::Tx& tx, std::string_view parent, std::string_view f) {
  return ReadOne(tx, "WHERE parent_session_id = ? AND request_fingerprint = ?", {parent, f});
}

// The row of the record's child, which must be the same reservation.
Result<StoredRow> SameRow(sql::Tx& tx, const ChildRecord& record) {
  StoredRow stored = DZ_TRY(ByChild(tx, record.child_id));
  // A known child id is not enough: if, say, the prompt digest or depth differs, the caller means
  // another reservation.
  if (!stored.record.SameReservation(record)) return Conflict();
  return stored;
}

// The session id and status of the turn a completed status carries: its record, or the stored
// receipt of a replayed turn.
std::optional<std::pair<std::string, std::string>> TurnOf(const host::TurnStatus& status) {
  // The live turn record wins; the receipt is decoded only when there is none.
  if (status.turn) return std::pair(status.turn->session_id, status.turn->status);
  if (status.turn_receipt.empty()) return std::nullopt;
  // A receipt that cannot be decoded, is not an object, or lacks either string counts as no turn,
  // which makes the outcome inapplicable.
  auto receipt = canonical::Decode(status.turn_receipt);
  if (!receipt || !receipt->IsObject()) return std::nullopt;
  const canonical::Value* session = receipt->AsObject().Find("session_id");
  const canonical::Value* turn_status = receipt->AsObject().Find("status");
  if (session == nullptr || !session->IsString() || turn_status == nullptr ||
      !turn_status->IsString()) {
    return std::nullopt;
  }
  return std::pair(std::string(session->AsString()), std::string(turn_status->AsString()));
}

struct Move {
  std::string_view target;
  // The statuses the row may be in for this move to be allowed.
  std::vector<std::string_view> from;
};

// The move an outcome asks for; none for an outcome that cannot be applied.
std::optional<Move> MoveOf(const ChildRecord& record, const host::TrustedDispatchOutcome& o) {
  if (o.trusted_class == host::kTrustedAccepted) return Move{kChildRunning, {kChildDispatching}};
  if (o.trusted_class == host::kTrustedAmbiguous) return Move{kChildAmbiguous, {kChildRunning}};
  if (o.trusted_class == host::kTrustedNotStarted) {
    return Move{kChildRejected, {kChildDispatching}};
  }
  // This is the status of the dispatch answer, not of the turn. A completed answer can still carry
  // a failed turn, which is sorted out below.
  if (o.trusted_class != host::kTrustedTerminal || o.status.status != "completed") {
    return std::nullopt;
  }
  const auto turn = TurnOf(o.status);
  // Prevents another session's turn from finishing this child.
  if (!turn || turn->first != record.child_id) return std::nullopt;
  // A first turn that finished before the dispatcher recorded it running moves on directly.
  if (turn->second == "completed") return Move{kChildCompleted, {kChildRunning, kChildDispatching}};
  // The record has no status of its own for a failed or interrupted turn; both end as rejected.
  if (turn->second == "failed" || turn->second == "interrupted") {
    return Move{kChildRejected, {kChildRunning, kChildDispatching}};
  }
  return std::nullopt;
}

bool OneOf(std::string_view status, const std::vector<std::string_view>& set) {
  for (std::string_view s : set) {
    if (s == status) return true;
  }
  return false;
}

// Moves the row from its stored status to target; exactly one row must change.
Status MoveRow(sql::Tx& tx, std::string_view child_id, std::string_view from,
               std::string_view target, int64_t now) {
  // Zero changed rows means the status was no longer the one read, and that is reported instead of
  // being taken as success.
  const int64_t changed = DZ_TRY(tx.Exec(kMove, {target, now, child_id, from}));
  if (changed != 1) return Conflict();
  return {};
}

}  // namespace

Result<std::unique_ptr<ChildReservationStore>> ChildReservationStore::New(std::string_view path,
                                                                          ChildClock clock) {
  // Describes how the database is opened: up to 5000 ms of waiting on a busy database, a missing
  // parent directory created, and the schema prepared as part of opening.
  const sidestore::Spec spec{
      .profile = sidestore::Profile::kRollbackForeignKeys,
      .busy_timeout_ms = 5000,
      .clean_path = true,
      .parent = sidestore::Parent::kCreate,
      .init = [](sql::Tx& tx) { return PrepareSchema(tx); },
      .refuse = [](sidestore::Step step, const Error& cause) -> Error {
        // Turns the opening step that failed into this store's own error. A relative path or an
        // unsuitable leaf gets a fixed error without the cause; the other steps wrap the cause
        // with what was being attempted.
        switch (step) {
          case sidestore::Step::kNotAbsolute:
            return kErrChildPathNotAbsolute;
          case sidestore::Step::kLeafUnsafe:
          case sidestore::Step::kLeafChanged:
            return kErrChildPathIrregular;
          case sidestore::Step::kInspectLeaf:
            return errors::Wrap(cause, "inspect Child reservation path");
          case sidestore::Step::kParent:
          case sidestore::Step::kIndirection:
            return errors::Wrap(cause, "create Child reservation directory");
          default:
            return errors::Wrap(cause, "open Child reservation");
        }
      },
  };
  std::unique_ptr<ChildReservationStore> store(new ChildReservationStore());
  // On failure the half-built store is destroyed by its unique_ptr, so the destructor also runs
  // for one that was never opened.
  store->store_ = DZ_TRY(sidestore::Store::Open(path, spec));
  // An empty clock falls back to the system clock; passing one in makes the stored times
  // predictable.
  store->clock_ =
      clock ? std::move(clock) : ChildClock([] { return platform::time::SystemClock().Now(); });
  return store;
}

// A destructor cannot report an error, so a caller who needs the result must call Close first.
ChildReservationStore::~ChildReservationStore() { (void)store_.Close(); }

Status ChildReservationStore::Close() { return store_.Close(); }

int64_t ChildReservationStore::NowMS() const { return clock_().UnixMillis(); }

// Serializable isolation keeps the reads of a body valid until its writes. With a weaker level,
// two calls could both see a status or a free id and both act on it.
Status ChildReservationStore::InTx(const Context& ctx,
                                   const std::function<Status(sql::Tx&)>& body) {
  return store_.InTx(ctx, body, {.isolation = sql::Isolation::kSerializable});
}

// The fingerprint identifies the request within its parent, so a repeated request returns the
// stored row instead of adding one. That row may have moved on, so a replayed record can carry a
// later status than reserved.
Result<ChildReservationAuthority::Reserved> ChildReservationStore::Reserve(
    const Context& ctx, const ChildRecord& record, std::string_view fingerprint) {
  if (record.status != kChildReserved || !record.Valid() || !ValidFingerprint(fingerprint)) {
    return Invalid();
  }
  Reserved out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    // Looked up before the child id, since a replay also finds its own child id taken and would
    // otherwise end as a conflict.
    Result<StoredRow> same = ByFingerprint(tx, record.parent_session_id, fingerprint);
    if (same) {
      if (!same->record.SameReservation(record)) return Conflict();
      out = Reserved{std::move(same->record), true};
      return {};
    }
    // Only "not found" lets the insert go ahead; a failed read or an invalid stored row ends the
    // call.
    if (!errors::Is(same.error(), kErrChildNotFound)) return errors::Fail(same.error());
    Result<StoredRow> taken = ByChild(tx, record.child_id);
    // The id belongs to a request with another fingerprint or parent, so even an otherwise equal
    // record is refused.
    if (taken) return Conflict();
    if (!errors::Is(taken.error(), kErrChildNotFound)) return errors::Fail(taken.error());
    // Read once and used for both times, so a new row has equal creation and update times.
    const int64_t now = NowMS();
    DZ_TRY(tx.Exec(kInsert,
                   {record.child_id, record.parent_session_id, record.policy_receipt_id,
                    record.host_id, record.model_id, record.selector, record.name,
                    record.prompt_digest, record.effort, record.depth, fingerprint, now, now}));
    out = Reserved{record, false};
    return {};
  }));
  return out;
}

Status ChildReservationStore::MarkCoreAdmitted(const Context& ctx, const ChildRecord& record,
                                               const core::SessionChildAdmissionReceipt& receipt) {
  if (!record.Valid()) return Invalid();
  // Computed before the transaction starts, so an unusable receipt fails without touching the
  // database.
  const std::string marker = DZ_TRY(ChildAdmissionMarker(receipt));
  // The marker only proves that the receipt is well formed; this check ties it to the parent and
  // child of the record.
  if (receipt.relation.parent_session_id != record.parent_session_id ||
      receipt.relation.child_session_id != record.child_id) {
    return Conflict();
  }
  return InTx(ctx, [&](sql::Tx& tx) -> Status {
    const StoredRow stored = DZ_TRY(SameRow(tx, record));
    if (stored.record.status == kChildReserved) {
      const int64_t admitted = NowMS();
      const int64_t updated = NowMS();
      DZ_TRY(tx.Exec(kAdmit, {marker, admitted, updated, record.child_id}));
      return {};
    }
    // The same admission may be repeated at any later status, because the marker stays on the row.
    // A different marker is a second admission, and a row tombstoned before admission has none, so
    // both are conflicts.
    if (stored.marker && *stored.marker == marker) return {};
    return Conflict();
  });
}

// Moves a row one step. It accepts a row already at the target, or at one of the settled statuses
// the step was overtaken by, and refuses any status other than the expected one.
Status ChildReservationStore::Transition(const Context& ctx, const ChildRecord& record,
                                         std::string_view from, std::string_view to,
                                         std::vector<std::string_view> settled) {
  if (!record.Valid()) return Invalid();
  return InTx(ctx, [&](sql::Tx& tx) -> Status {
    const StoredRow stored = DZ_TRY(SameRow(tx, record));
    const std::string& status = stored.record.status;
    // Checked before the expected status, so a retry after a lost answer succeeds and does not
    // change the update time.
    if (status == to || OneOf(status, settled)) return {};
    if (status != from) return Conflict();
    return MoveRow(tx, record.child_id, from, to, NowMS());
  });
}

Status ChildReservationStore::MarkDispatching(const Context& ctx, const ChildRecord& record) {
  return Transition(ctx, record, kChildCoreAdmitted, kChildDispatching);
}

// A short turn can finish before this call arrives: the outcome moves the row from dispatching
// straight to completed or rejected. The late call then succeeds and leaves the end status as it
// is.
Status ChildReservationStore::MarkRunning(const Context& ctx, const ChildRecord& record) {
  return Transition(ctx, record, kChildDispatching, kChildRunning,
                    {kChildCompleted, kChildRejected});
}

Status ChildReservationStore::MarkRejected(const Context& ctx, const ChildRecord& record) {
  return Transition(ctx, record, kChildDispatching, kChildRejected);
}

Status ChildReservationStore::MarkAmbiguous(const Context& ctx, const ChildRecord& record) {
  return Transition(ctx, record, kChildDispatching, kChildAmbiguous);
}

Result<ChildRecord> ChildReservationStore::ApplyDispatchOutcome(
    const Context& ctx, const ChildRecord& record, const host::TrustedDispatchOutcome& outcome) {
  // The outcome must name the same session as the record before its class is looked at.
  if (!record.Valid() || outcome.session_id != record.child_id ||
      !ValidIdentifier(outcome.session_id)) {
    return Invalid();
  }
  // Depends only on the outcome and the child id, not on the record's status, which may be out of
  // date. The stored status is checked inside the transaction.
  const std::optional<Move> move = MoveOf(record, outcome);
  if (!move) return Invalid();
  ChildRecord out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    StoredRow stored = DZ_TRY(SameRow(tx, record));
    out = std::move(stored.record);
    // Applying the same outcome again returns the stored record unchanged.
    if (out.status == move->target) return {};
    if (!OneOf(out.status, move->from)) return Conflict();
    // Uses the status just read, since a move can have two permitted origins: completion may come
    // from running or from dispatching.
    DZ_TRY(MoveRow(tx, record.child_id, out.status, move->target, NowMS()));
    // The row was read before the update, so the returned copy has to be brought up to date by
    // hand.
    out.status = std::string(move->target);
    return {};
  }));
  return out;
}

Result<ChildRecord> ChildReservationStore::Tombstone(const Context& ctx, std::string_view parent,
                                                     std::string_view child) {
  if (!ValidIdentifier(parent) || !ValidIdentifier(child)) return Invalid();
  ChildRecord out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    StoredRow stored = DZ_TRY(ByChild(tx, child));
    // A child of another parent gives the same answer as a child that does not exist.
    if (stored.record.parent_session_id != parent) return errors::Fail(kErrChildNotFound);
    out = std::move(stored.record);
    // Completed is the one status that refuses a tombstone; reserved, running, rejected and the
    // rest accept it.
    if (out.status == kChildCompleted) return Conflict();
    // A second call returns the record without moving its update time.
    if (out.status == kChildTombstoned) return {};
    DZ_TRY(tx.Exec(kTombstone, {NowMS(), child}));
    out.status = std::string(kChildTombstoned);
    return {};
  }));
  return out;
}

Result<ChildRecord> ChildReservationStore::RecordByChildID(const Context& ctx,
                                                           std::string_view child_id) {
  if (!ValidIdentifier(child_id)) return Invalid();
  ChildRecord out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    out = DZ_TRY(ByChild(tx, child_id)).record;
    return {};
  }));
  return out;
}

Result<std::vector<ChildRecord>> ChildReservationStore::ListDirect(const Context& ctx,
                                                                   std::string_view parent) {
  if (!ValidIdentifier(parent)) return Invalid();
  std::vector<ChildRecord> out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    std::string query(kColumns);
    // One row more than the bound is requested, so a full listing can be told from one that is too
    // long.
    query += "WHERE parent_session_id = ? ORDER BY created_at_ms, child_id LIMIT ?";
    return tx.EachRow(query, {parent, kChildListingBound + 1},
                      [&](const sql::RowReader& row) -> Status {
                        // The extra row turns the listing into an error: exactly the bound is
                        // returned whole, one more returns nothing, and the caller never gets a
                        // shortened list as if it were complete.
                        if (static_cast<int64_t>(out.size()) == kChildListingBound) {
                          return errors::Fail(kErrChildListingBound);
                        }
                        out.push_back(DZ_TRY(ScanRow(row)).record);
                        return {};
                      });
  }));
  return out;
}

// Reads with one query outside InTx, as nothing is written and no second read has to agree with
// it. Children come in admission order, with the child id breaking ties.
Result<std::vector<ProjectionFact>> ChildReservationStore::ListProjectionFacts(
    const Context& ctx, std::string_view parent) {
  if (!ValidIdentifier(parent)) return Invalid();
  std::vector<ProjectionFact> out;
  DZ_TRY(store_.db().With(ctx).EachRow(
      kFacts, {parent, kChildListingBound + 1}, [&](const sql::RowReader& row) -> Status {
        if (static_cast<int64_t>(out.size()) == kChildListingBound) {
          return errors::Fail(kErrChildListingBound);
        }
        ProjectionFact f;
        // The targets follow the column order of kFacts, which differs from that of kColumns.
        if (!row.Scan(&f.child_id, &f.parent_session_id, &f.status, &f.core_admission_marker,
                      &f.display_name, &f.source_host_id, &f.admitted_at_ms, &f.created_at_ms,
                      &f.updated_at_ms)) {
          return Invalid();
        }
        // Checks the selected columns directly, because the query does not fetch enough to fill a
        // ChildRecord. The marker must be a full digest, the times must not be negative, and an
        // update may not precede the creation.
        const bool valid =
            ValidIdentifier(f.child_id) && f.parent_session_id == parent &&
            IsLowerDigest(f.core_admission_marker) && ValidChildText(f.display_name, 128) &&
            ValidIdentifier(f.source_host_id) && f.admitted_at_ms >= 0 && f.created_at_ms >= 0 &&
            f.updated_at_ms >= f.created_at_ms && IsChildStatus(f.status);
        // One invalid row fails the whole listing, so it is not silently left out.
        if (!valid) return Invalid();
        out.push_back(std::move(f));
        return {};
      }));
  return out;
}

}  // namespace darovidiz::runtimepolicy::childstore
