// Switch-target preparations: the one row per committed switch that binds a target session
// prepared ahead of the first target turn to its lease, plan and selection, and moves it from
// "reserved" through "dispatched" and "ready" to "claimed" and "consumed", or to "failed",
// "unknown" or "retired".
#include <string>

#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_rows.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost {

using sql::Param;

namespace {

// The largest receipt a row keeps, in bytes.
constexpr size_t kMaxTargetReceiptBytes = 16384;

// The order is a contract: ScanPreparation reads these nineteen columns by position, so a column
// added, dropped or moved here needs the same change in its Scan call. Both SELECTs are built from
// this list, which keeps them in step.
constexpr std::string_view kPreparationColumns =
    "preparation_id, session_id, transition_id, host_id, generation, ordinal, lease_id, "
    "lease_generation, config_revision, owner_id, selection_digest, plan_digest, status, "
    "receipt, claimed_turn_key, claimed_turn_fingerprint, reason_code, created_at_ms, "
    "updated_at_ms";

// Turns "no row" into an empty optional instead of an error, so callers decide what absence means:
// reserving goes on to insert, the switch cancel has nothing to do, and the other transitions
// answer kErrNotFound.
Result<std::optional<TargetPreparation>> ScanPreparation(const sql::Row& row) {
  TargetPreparation p;
  if (!DZ_TRY(ScanFound(row, [&] {
        return row.Scan(&p.id, &p.session_id, &p.transition_id, &p.host_id, &p.generation,
                        &p.ordinal, &p.lease_id, &p.lease_generation, &p.config_revision,
                        &p.owner_id, &p.selection_digest, &p.plan_digest, &p.status, &p.receipt,
                        &p.claimed_turn_key, &p.claimed_turn_fingerprint, &p.reason_code,
                        &p.created_at_ms, &p.updated_at_ms);
      })))
    return std::optional<TargetPreparation>();
  // The row is moved, not copied, since it carries several strings and possibly a receipt of many
  // kilobytes.
  return std::optional<TargetPreparation>(std::move(p));
}

// Takes a Querier, so a caller that passes its open transaction reads the row under the same
// transaction as the checks and the update that follow.
Result<std::optional<TargetPreparation>> PreparationByID(sql::Querier& q, std::string_view id) {
  // Built once on first use and then shared; only the bound id differs from call to call.
  static const std::string kQuery = "SELECT " + std::string(kPreparationColumns) +
                                    " FROM runtime_target_preparations WHERE preparation_id=?";
  return ScanPreparation(q.QueryRow(kQuery, {Param(id)}));
}

// Finds the row by the pair its id is made from, for callers that know the switch but not the
// preparation id. Reserving looks here before inserting, which keeps a switch to one row.
Result<std::optional<TargetPreparation>> PreparationOf(sql::Querier& q, std::string_view session_id,
                                                       std::string_view transition_id) {
  static const std::string kQuery = "SELECT " + std::string(kPreparationColumns) +
                                    " FROM runtime_target_preparations WHERE session_id=? AND "
                                    "transition_id=?";
  return ScanPreparation(q.QueryRow(kQuery, {Param(session_id), Param(transition_id)}));
}

// Whether exactly one join of the row's session, its segment at the row's ordinal ("target"),
// the row's transition ("t") and the transition's source segment ("source") meets the
// condition; ?4 is the row's generation and ?5 its host.
Result<bool> SwitchJoin(sql::Querier& q, const TargetPreparation& row, std::string_view condition) {
  // The condition is spliced into the SQL as text, so it must be a fixed literal; values that vary
  // belong in the numbered parameters, which a condition may use more than once. A missing segment
  // or transition makes the inner joins yield nothing, so the count is 0 and the answer is false,
  // not an error.
  return DZ_TRY(Count(q,
                      "SELECT COUNT(*) FROM runtime_sessions s "
                      "JOIN runtime_segments target ON target.session_id=s.session_id AND "
                      " target.ordinal=?3 "
                      "JOIN runtime_transitions t ON t.session_id=s.session_id AND "
                      " t.transition_id=?2 "
                      "JOIN runtime_segments source ON source.session_id=s.session_id AND "
                      " source.ordinal=t.from_ordinal "
                      "WHERE s.session_id=?1 AND " +
                          std::string(condition),
                      {Param(row.session_id), Param(row.transition_id), Param(row.ordinal),
                       Param(row.generation), Param(row.host_id)})) == 1;
}

// Whether the session holds no policy revision, continuity pause or unfinished MCP
// reconfiguration, and with turn_work also no turn preparation or admission.
Result<bool> QuietSession(sql::Querier& q, std::string_view session_id, bool turn_work) {
  // The two counts are added so that one query answers for both tables. A sum above 0 settles the
  // matter, and the reconfiguration lookup is then skipped.
  if (DZ_TRY(Count(q,
                   "SELECT (SELECT COUNT(*) FROM runtime_policy_revisions WHERE session_id=?1) + "
                   "(SELECT COUNT(*) FROM runtime_continuity_pauses WHERE session_id=?1)",
                   {Param(session_id)})) > 0 ||
      DZ_TRY(ReconfigurationPending(q, session_id)))
    return false;
  // Callers that expect a turn to be admitted already stop here; counting its admission would make
  // the session look busy because of the very turn they serve.
  if (!turn_work) return true;
  return DZ_TRY(Count(q,
                      "SELECT (SELECT COUNT(*) FROM runtime_turn_preparations WHERE "
                      "session_id=?1) + (SELECT COUNT(*) FROM runtime_turn_admissions WHERE "
                      "session_id=?1)",
                      {Param(session_id)})) == 0;
}

// Whether the row's switch still packages its target: the session at the row's generation, the
// target segment preparing at it on the row's host without a handle, the transition packaging
// onto that segment from a quiescing source of its own host; and the session quiet. Strictly,
// also without turn work (no turn preparation or admission).
Result<bool> TargetPackaging(sql::Querier& q, const TargetPreparation& row, bool strict) {
  // The generations must line up. With a row at generation 5, the session and the target segment
  // are at 5 and the transition expected 4, since 4+1=5. Once the switch commits or fails the
  // session is at 6 and this turns false. The null handle says that the target has not taken over
  // yet. The session's quiet is queried only if the join holds.
  return DZ_TRY(SwitchJoin(q, row,
                           "s.generation=?4 AND target.generation=?4 AND target.host_id=?5 AND "
                           " target.status='preparing' AND target.provider_handle IS NULL AND "
                           " t.stage='packaging' AND t.target_ordinal=target.ordinal AND "
                           " t.target_host_id=target.host_id AND "
                           " t.expected_generation+1=s.generation AND "
                           " source.status='quiescing' AND source.host_id=t.from_host_id")) &&
         DZ_TRY(QuietSession(q, row.session_id, strict));
}

// Whether the turn of key and fingerprint holds the row's admission: on its session, transition,
// host, generation and ordinal, and (when prepared_only) not yet dispatching.
Result<bool> TargetAdmission(sql::Querier& q, const TargetPreparation& row, std::string_view key,
                             std::string_view fingerprint, bool prepared_only) {
  // Key and fingerprint must both match, so a turn that reuses a key with different content does
  // not count as the admitted one. The optional suffix is a literal, which leaves the seven bound
  // values the same in both forms.
  return DZ_TRY(Count(
             q,
             std::string("SELECT COUNT(*) FROM runtime_turn_admissions WHERE "
                         "session_id=? AND transition_id=? AND host_id=? AND "
                         "generation=? AND ordinal=? AND idempotency_key=? AND "
                         "request_fingerprint=?") +
                 (prepared_only ? " AND dispatch_state='prepared'" : ""),
             {Param(row.session_id), Param(row.transition_id), Param(row.host_id),
              Param(row.generation), Param(row.ordinal), Param(key), Param(fingerprint)})) == 1;
}

// Whether the switch committed onto the row's target: the session one generation on, its segment
// at the row's ordinal active at that generation on the row's host with a handle, the transition
// verifying or acknowledged.
Result<bool> CommittedTarget(sql::Querier& q, const TargetPreparation& row) {
  // Uses its own join because the source segment no longer matters after the commit. For a row at
  // generation 5 the session and the target segment must both be at 6, and the handle that had to
  // be null while packaging must now be set.
  return DZ_TRY(Count(q,
                      "SELECT COUNT(*) FROM runtime_sessions s "
                      "JOIN runtime_segments g ON g.session_id=s.session_id AND g.ordinal=?3 "
                      "JOIN runtime_transitions t ON t.session_id=s.session_id AND "
                      " t.transition_id=?2 "
                      "WHERE s.session_id=?1 AND s.generation=?4+1 AND "
                      " g.generation=s.generation AND g.host_id=?5 AND g.status='active' AND "
                      " g.provider_handle IS NOT NULL AND t.target_ordinal=g.ordinal AND "
                      " t.stage IN ('verifying','acknowledged')",
                      {Param(row.session_id), Param(row.transition_id), Param(row.ordinal),
                       Param(row.generation), Param(row.host_id)})) == 1;
}

// Whether the row's switch failed before the target took over: the session one generation on,
// the target segment failed at the row's generation on its host without a handle for the
// transition's failure reason, the transition failed onto it, the source active again on its
// host, and the session quiet without turn work.
Result<bool> FailedSwitch(sql::Querier& q, const TargetPreparation& row) {
  // Here the session and the target segment part ways. For a row at generation 5 the session has
  // moved to 6, the target segment stays at 5 and the transition's expected generation is 4. In
  // SQL a null never equals a null, so a match on the reason needs one recorded on both the
  // segment and the transition.
  return DZ_TRY(SwitchJoin(q, row,
                           "s.generation=?4+1 AND target.generation=?4 AND target.host_id=?5 AND "
                           " target.status='failed' AND target.provider_handle IS NULL AND "
                           " target.reason_code IS NOT NULL AND "
                           " target.reason_code=t.failure_reason AND t.stage='failed' AND "
                           " t.target_ordinal=target.ordinal AND "
                           " t.target_host_id=target.host_id AND "
                           " t.expected_generation+1=target.generation AND "
                           " source.status='active' AND source.host_id=t.from_host_id")) &&
         DZ_TRY(QuietSession(q, row.session_id, true));
}

bool ValidPreparationRequest(const TargetPreparationRequest& r) {
  // Generations and the ordinal count from 1, so a field left at zero is refused. The config
  // revision must equal the one constant this code works with; an older or newer one is invalid,
  // not a conflict.
  return ValidSessionID(r.session_id) && ValidKey(r.transition_id) && ValidHostID(r.host_id) &&
         r.generation >= 1 && r.ordinal >= 1 && ValidKey(r.lease_id) && r.lease_generation >= 1 &&
         r.config_revision == kTargetPreparationConfigRevision && ValidKey(r.owner_id) &&
         ValidFingerprint(r.selection_digest) && ValidFingerprint(r.plan_digest);
}

// The owner is left out on purpose of the comparison's result: a repeat under another owner id
// still counts as the same request and gets the stored row, which keeps its first owner. The steps
// that check the owner will then refuse that second caller.
bool SameRequest(const TargetPreparation& row, const TargetPreparationRequest& r) {
  return row.session_id == r.session_id && row.transition_id == r.transition_id &&
         row.host_id == r.host_id && row.generation == r.generation && row.ordinal == r.ordinal &&
         row.lease_id == r.lease_id && row.lease_generation == r.lease_generation &&
         row.config_revision == r.config_revision && row.selection_digest == r.selection_digest &&
         row.plan_digest == r.plan_digest;
}

// Sets the row's status and reason (and the update time) where it still has status from.
Result<int64_t> MoveStatus(sql::Querier& q, std::string_view id, std::string_view from,
                           std::string_view to, std::string_view reason, int64_t now) {
  // The old status in the WHERE clause makes this a compare-and-set: a row that has moved on is
  // left alone and the returned count is 0. The reason is written whatever it is, so a caller that
  // wants to keep the stored one must pass it back in.
  return q.Exec(
      "UPDATE runtime_target_preparations SET status=?, reason_code=?, updated_at_ms=? "
      "WHERE preparation_id=? AND status=?",
      {Param(to), Param(reason), Param(now), Param(id), Param(from)});
}

}  // namespace

std::string TargetPreparationID(std::string_view session_id, std::string_view transition_id) {
  // Only the session and transition go into the id. Lease, plan and owner do not, so a changed
  // plan for the same switch meets the existing row instead of getting an id of its own.
  return Opaque("wp_", {session_id, transition_id});
}

// Creates the row in "reserved", or hands back the one already there, with the flag in the result
// telling the two apart. Lookup, switch check and insert share one transaction, so the switch
// state that was checked is the state the row is inserted under.
Result<TargetPreparationReservation> SQLiteRuntimeStore::ReserveTargetPreparation(
    const Context& ctx, const TargetPreparationRequest& request) {
  // A host id can be well formed and still not be known here, so both are checked, before the
  // clock is read or a transaction opened.
  if (!ValidPreparationRequest(request) || !KnownHost(request.host_id))
    return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  const std::string_view session = request.session_id;
  sql::Tx tx = DZ_TRY(Begin(ctx));
  // The repeat is answered before the packaging check. A caller that lost the first reply
  // therefore gets its row back in whatever status it has reached, even when the switch has moved
  // on since. A request that differs in lease, plan or another compared field is a conflict.
  if (auto stored = DZ_TRY(PreparationOf(tx, session, request.transition_id))) {
    if (!SameRequest(*stored, request)) return errors::Fail(kErrConflict);
    // Nothing was written on this path, so there is nothing to commit.
    return TargetPreparationReservation{std::move(*stored), false};
  }
  // The row is filled in before it is stored because the packaging check works on a row, and the
  // same object is returned afterwards without reading it back.
  TargetPreparation row;
  row.id = TargetPreparationID(session, request.transition_id);
  row.session_id = request.session_id;
  row.transition_id = request.transition_id;
  row.host_id = request.host_id;
  row.generation = request.generation;
  row.ordinal = request.ordinal;
  row.lease_id = request.lease_id;
  row.lease_generation = request.lease_generation;
  row.config_revision = request.config_revision;
  row.owner_id = request.owner_id;
  row.selection_digest = request.selection_digest;
  row.plan_digest = request.plan_digest;
  // Must agree with the literal status in the INSERT below, as the caller sees this copy and not
  // the stored one.
  row.status = "reserved";
  row.created_at_ms = now;
  row.updated_at_ms = now;
  // The switch must package exactly the target the request names, with no turn work begun.
  if (!DZ_TRY(TargetPackaging(tx, row, true))) return errors::Fail(kErrConflict);
  // Receipt, claimed turn and reason are not named and so take their column defaults; later steps
  // fill them in.
  DZ_TRY(tx.Exec(
      "INSERT INTO runtime_target_preparations(preparation_id, session_id, transition_id, "
      "host_id, generation, ordinal, lease_id, lease_generation, config_revision, owner_id, "
      "selection_digest, plan_digest, status, created_at_ms, updated_at_ms) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,'reserved',?,?)",
      {Param(row.id), Param(row.session_id), Param(row.transition_id), Param(row.host_id),
       Param(row.generation), Param(row.ordinal), Param(row.lease_id), Param(row.lease_generation),
       Param(row.config_revision), Param(row.owner_id), Param(row.selection_digest),
       Param(row.plan_digest), Param(now), Param(now)}));
  DZ_TRY(tx.Commit());
  // True tells the caller that this call made the reservation. It is returned only after the
  // commit has succeeded.
  return TargetPreparationReservation{std::move(row), true};
}

Result<TargetPreparation> SQLiteRuntimeStore::LookupTargetPreparation(
    const Context& ctx, std::string_view session_id, std::string_view transition_id) {
  if (!ValidSessionID(session_id) || !ValidKey(transition_id))
    return errors::Fail(kErrInvalidRequest);
  // A context that has already ended stops the call before the database is touched.
  DZ_TRY(ctx.Err());
  // One SELECT needs no transaction, so the read goes straight through the database handle bound
  // to the context.
  sql::Scoped reads = db_.With(ctx);
  auto row = DZ_TRY(PreparationOf(reads, session_id, transition_id));
  if (!row) return errors::Fail(kErrNotFound);
  return std::move(*row);
}

// Records that the work is about to leave the store's control. The step matters for failures:
// FailTargetPreparation turns a "reserved" row into "failed" but a "dispatched" one into
// "unknown". It is not repeatable; a second call finds "dispatched" and gets a conflict.
Status SQLiteRuntimeStore::MarkTargetPreparationDispatched(const Context& ctx,
                                                           std::string_view preparation_id,
                                                           std::string_view owner_id,
                                                           std::string_view plan_digest) {
  if (!ValidKey(preparation_id) || !ValidKey(owner_id) || !ValidFingerprint(plan_digest))
    return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const auto row = DZ_TRY(PreparationByID(tx, preparation_id));
  if (!row) return errors::Fail(kErrNotFound);
  // The comparisons on the loaded row come first, so the packaging queries run only for the right
  // owner, plan and status. The check is strict: a turn prepared or admitted before the dispatch
  // blocks it.
  if (row->owner_id != owner_id || row->plan_digest != plan_digest || row->status != "reserved" ||
      !DZ_TRY(TargetPackaging(tx, *row, true)))
    return errors::Fail(kErrConflict);
  // The status is tested again in the UPDATE, and exactly one changed row is required before the
  // commit, so success means this call made the move.
  if (DZ_TRY(tx.Exec("UPDATE runtime_target_preparations SET status='dispatched', "
                     "updated_at_ms=? WHERE preparation_id=? AND status='reserved'",
                     {Param(now), Param(preparation_id)})) != 1)
    return errors::Fail(kErrConflict);
  return tx.Commit();
}

// Stores the receipt and moves "dispatched" to "ready". The same receipt may be delivered again
// while the switch is still packaging; a different one is refused, so a receipt once kept is not
// replaced.
Status SQLiteRuntimeStore::CompleteTargetPreparation(const Context& ctx,
                                                     std::string_view preparation_id,
                                                     std::string_view owner_id,
                                                     std::string_view plan_digest,
                                                     std::string_view receipt) {
  // An empty receipt is invalid because later steps take a filled receipt as proof of completion.
  // The limit is inclusive: 16384 bytes pass, 16385 do not.
  if (!ValidKey(preparation_id) || !ValidKey(owner_id) || !ValidFingerprint(plan_digest) ||
      receipt.empty() || receipt.size() > kMaxTargetReceiptBytes)
    return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const auto row = DZ_TRY(PreparationByID(tx, preparation_id));
  if (!row) return errors::Fail(kErrNotFound);
  // The check is not strict, since a turn may be prepared or admitted while the target is still
  // being made ready. It comes before the repeat test, so even an identical receipt is a conflict
  // once the switch has left packaging.
  if (row->owner_id != owner_id || row->plan_digest != plan_digest ||
      !DZ_TRY(TargetPackaging(tx, *row, false)))
    return errors::Fail(kErrConflict);
  if (row->status == "ready" && row->receipt && *row->receipt == receipt) return {};
  if (row->status != "dispatched" || (row->receipt && !row->receipt->empty()))
    return errors::Fail(kErrConflict);
  // Bound as a blob, so the receipt is stored as raw bytes and the equality test on a repeat
  // compares bytes.
  if (DZ_TRY(tx.Exec("UPDATE runtime_target_preparations SET status='ready', receipt=?, "
                     "updated_at_ms=? WHERE preparation_id=? AND status='dispatched'",
                     {Param::Blob(std::string(receipt)), Param(now), Param(preparation_id)})) != 1)
    return errors::Fail(kErrConflict);
  return tx.Commit();
}

// Binds a "ready" row to one admitted turn. It finds the row by session and transition and asks
// for no owner; the generation, ordinal and lease named in the claim must match the row instead.
Status SQLiteRuntimeStore::ClaimTargetPreparation(const Context& ctx,
                                                  const TargetPreparationClaim& c) {
  if (!ValidSessionID(c.session_id) || !ValidKey(c.transition_id) || c.generation < 1 ||
      c.ordinal < 1 || !ValidKey(c.lease_id) || c.lease_generation < 1 || !ValidKey(c.turn_key) ||
      !ValidFingerprint(c.turn_fingerprint))
    return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const auto row = DZ_TRY(PreparationOf(tx, c.session_id, c.transition_id));
  if (!row) return errors::Fail(kErrNotFound);
  // A lease that was renewed under a new generation no longer matches: a row at lease generation 2
  // refuses a claim that names 3.
  if (row->generation != c.generation || row->ordinal != c.ordinal || row->lease_id != c.lease_id ||
      row->lease_generation != c.lease_generation)
    return errors::Fail(kErrConflict);
  // The strict form could not succeed here, because it allows no admission while the next check
  // demands one. The admission may have gone past "prepared", so a repeated claim still passes
  // after the turn starts dispatching.
  if (!DZ_TRY(TargetPackaging(tx, *row, false)) ||
      !DZ_TRY(TargetAdmission(tx, *row, c.turn_key, c.turn_fingerprint, false)))
    return errors::Fail(kErrConflict);
  // The same turn claiming again succeeds without a write. Another turn falls through to the next
  // test and gets a conflict, as the row is no longer "ready".
  if (row->status == "claimed" && row->claimed_turn_key == c.turn_key &&
      row->claimed_turn_fingerprint == c.turn_fingerprint)
    return {};
  if (row->status != "ready" || !row->receipt || row->receipt->empty())
    return errors::Fail(kErrConflict);
  // The key and fingerprint stored here are what consuming or retiring the claimed row must
  // present later.
  DZ_TRY(tx.Exec(
      "UPDATE runtime_target_preparations SET status='claimed', claimed_turn_key=?, "
      "claimed_turn_fingerprint=?, updated_at_ms=? WHERE preparation_id=? AND status='ready'",
      {Param(c.turn_key), Param(c.turn_fingerprint), Param(now), Param(row->id)}));
  return tx.Commit();
}

// Closes the normal path once the switch has committed onto the target. The caller proves its
// right with the claimed turn, not with the owner id.
Status SQLiteRuntimeStore::ConsumeTargetPreparation(const Context& ctx,
                                                    std::string_view preparation_id,
                                                    std::string_view turn_key,
                                                    std::string_view turn_fingerprint) {
  if (!ValidKey(preparation_id) || !ValidKey(turn_key) || !ValidFingerprint(turn_fingerprint))
    return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const auto row = DZ_TRY(PreparationByID(tx, preparation_id));
  if (!row) return errors::Fail(kErrNotFound);
  // Tested before the status, so a turn that did not claim the row gets a conflict even when the
  // row is already consumed.
  if (row->claimed_turn_key != turn_key || row->claimed_turn_fingerprint != turn_fingerprint)
    return errors::Fail(kErrConflict);
  // A repeat returns before the admission and the switch are looked at, so it still succeeds after
  // those have changed or gone.
  if (row->status == "consumed") return {};
  // The turn must still hold its admission, and the switch must have taken over: a row at
  // generation 5 needs the session at 6. While the switch is still packaging, the claim stays as
  // it is.
  if (row->status != "claimed" ||
      !DZ_TRY(TargetAdmission(tx, *row, turn_key, turn_fingerprint, false)) ||
      !DZ_TRY(CommittedTarget(tx, *row)))
    return errors::Fail(kErrConflict);
  // Passes the row's own reason back in, because MoveStatus overwrites that column.
  DZ_TRY(MoveStatus(tx, preparation_id, "claimed", "consumed", row->reason_code, now));
  return tx.Commit();
}

// Gives up a "ready" row that the admitted turn has not claimed. A repeat finds "retired" and gets
// a conflict.
Status SQLiteRuntimeStore::RetireTargetPreparationForTurn(const Context& ctx,
                                                          std::string_view preparation_id,
                                                          std::string_view turn_key,
                                                          std::string_view turn_fingerprint,
                                                          std::string_view reason_code) {
  if (!ValidKey(preparation_id) || !ValidKey(turn_key) || !ValidFingerprint(turn_fingerprint) ||
      !ValidReasonCode(reason_code))
    return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const auto row = DZ_TRY(PreparationByID(tx, preparation_id));
  if (!row) return errors::Fail(kErrNotFound);
  // The admission must still be "prepared", so a turn that has begun to dispatch can no longer
  // drop the target. The packaging check is not strict because that same admission would count as
  // turn work.
  if (row->status != "ready" || !DZ_TRY(TargetPackaging(tx, *row, false)) ||
      !DZ_TRY(TargetAdmission(tx, *row, turn_key, turn_fingerprint, true)))
    return errors::Fail(kErrConflict);
  DZ_TRY(MoveStatus(tx, preparation_id, "ready", "retired", reason_code, now));
  return tx.Commit();
}

// Gives up a claimed row. Both accepted switch states demand a session without turn preparations
// or admissions, so the claiming turn's admission must be gone before this is called; in
// RetireTargetPreparationForTurn it must still be there.
Status SQLiteRuntimeStore::RetireClaimedTargetPreparation(const Context& ctx,
                                                          std::string_view preparation_id,
                                                          std::string_view turn_key,
                                                          std::string_view turn_fingerprint,
                                                          std::string_view reason_code) {
  if (!ValidKey(preparation_id) || !ValidKey(turn_key) || !ValidFingerprint(turn_fingerprint) ||
      !ValidReasonCode(reason_code))
    return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const auto row = DZ_TRY(PreparationByID(tx, preparation_id));
  if (!row) return errors::Fail(kErrNotFound);
  if (row->claimed_turn_key != turn_key || row->claimed_turn_fingerprint != turn_fingerprint)
    return errors::Fail(kErrConflict);
  // Asked before the switch is queried. A repeat after success also ends here with a conflict, as
  // the row is then "retired".
  if (row->status != "claimed") return errors::Fail(kErrConflict);
  // The switch still packaging and quiet, or failed with the target never taken.
  if (!DZ_TRY(TargetPackaging(tx, *row, true)) && !DZ_TRY(FailedSwitch(tx, *row)))
    return errors::Fail(kErrConflict);
  DZ_TRY(MoveStatus(tx, preparation_id, "claimed", "retired", reason_code, now));
  return tx.Commit();
}

// Records the owner's failure. It does not look at the switch, so a failure can be noted even
// after the switch has moved on.
Status SQLiteRuntimeStore::FailTargetPreparation(const Context& ctx,
                                                 std::string_view preparation_id,
                                                 std::string_view owner_id,
                                                 std::string_view reason_code) {
  if (!ValidKey(preparation_id) || !ValidKey(owner_id) || !ValidReasonCode(reason_code))
    return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const auto row = DZ_TRY(PreparationByID(tx, preparation_id));
  if (!row) return errors::Fail(kErrNotFound);
  if (row->owner_id != owner_id) return errors::Fail(kErrConflict);
  // Reporting the same reason again succeeds without a write; another reason is a conflict, so the
  // first one stands.
  if ((row->status == "failed" || row->status == "unknown") && row->reason_code == reason_code)
    return {};
  // A "reserved" row was never dispatched, so its failure is certain. After the dispatch a target
  // session may exist or not, hence "unknown". The empty string marks statuses that cannot fail
  // here, among them "ready" and "claimed".
  const std::string_view to = row->status == "reserved"     ? "failed"
                              : row->status == "dispatched" ? "unknown"
                                                            : "";
  if (to.empty()) return errors::Fail(kErrConflict);
  DZ_TRY(MoveStatus(tx, preparation_id, row->status, to, reason_code, now));
  return tx.Commit();
}

// Runs on the caller's Querier and neither begins nor commits, so inside a transaction the
// retirement stands or falls with the rest of the cancel. An error must make the caller abandon
// the cancel.
Status RetireTargetPreparationForSwitchCancel(sql::Querier& q, std::string_view session_id,
                                              std::string_view transition_id,
                                              std::string_view owner_id, int64_t now_ms) {
  const auto row = DZ_TRY(PreparationOf(q, session_id, transition_id));
  // A switch for which nothing was reserved has nothing to retire and does not hold up the cancel.
  if (!row) return {};
  // An "unknown" row of another owner is what recovery left of a process that is gone: its
  // prepared session went with it, so the cancel retires it. The own process's "unknown" row,
  // and a dispatched, claimed or consumed one, may still stand for a live session.
  const bool foreign_unknown = row->status == "unknown" && row->owner_id != owner_id;
  // Apart from the "unknown" case the owner does not matter: a "reserved", "ready" or "failed" row
  // is retired whoever made it.
  if (row->status != "reserved" && row->status != "ready" && row->status != "failed" &&
      row->status != "retired" && !foreign_unknown)
    return errors::Fail(kErrConflict);
  // Even a row retired already holds the cancel only while its switch packages exactly its
  // target, with no turn work, fence or reconfiguration on the session.
  if (!DZ_TRY(TargetPackaging(q, *row, true))) return errors::Fail(kErrConflict);
  // Placed after the packaging check, so a row retired earlier needs no write but still has to
  // pass that check.
  if (row->status == "retired") return {};
  // Replaces a reason stored earlier: a row "failed" for some other cause reads "user_cancelled"
  // from here on.
  DZ_TRY(MoveStatus(q, row->id, row->status, "retired", "user_cancelled", now_ms));
  return {};
}

}  // namespace darovidiz::sessionhost
