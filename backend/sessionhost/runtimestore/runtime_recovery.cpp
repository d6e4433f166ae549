// The forced reset of a stuck turn: one transaction that records the interruption, moves the
// session to a new generation with a fresh preparing segment on the interrupted turn's host,
// and drops the turn's admission, the continuity pause and any open transition.
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_rows.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost {

using sql::Param;

// Each check that can refuse the call comes before the first write, so a refused reset has nothing
// to undo. The writes then share one transaction and become visible together at the commit. A
// session at generation 4 with next ordinal 3 ends at generation 5 with next ordinal 4, and its
// fresh segment has ordinal 3.
Result<sessionhost::ForcedInterruption> SQLiteRuntimeStore::ForceReset(
    const Context& ctx, std::string_view session_id, std::string_view turn_key,
    int64_t expected_generation) {
  if (!ValidSessionID(session_id) || !ValidKey(turn_key) || expected_generation < 1) {
    return errors::Fail(kErrInvalidRequest);
  }
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  std::optional<sessionhost::ForcedInterruption> prior =
      DZ_TRY(rows::ForcedInterruptionOf(tx, session_id, turn_key));
  // The repeat check must precede the generation check. The first reset already moved the session
  // from 4 to 5, so a retry that still names 4 would otherwise be refused instead of getting its
  // stored record back.
  if (prior) {
    if (prior->previous_generation != expected_generation) return errors::Fail(kErrConflict);
    prior->reconciliation_required = true;
    return *prior;
  }
  int64_t generation = 0, next_ordinal = 0;
  {
    sql::Row row =
        tx.QueryRow("SELECT generation, next_ordinal FROM runtime_sessions WHERE session_id=?",
                    {Param(session_id)});
    DZ_TRY(row.Scan(&generation, &next_ordinal));
  }
  if (generation != expected_generation) return errors::Fail(kErrConflict);
  std::string admitted_key, host_id;
  {
    sql::Row row = tx.QueryRow(
        "SELECT idempotency_key, host_id FROM runtime_turn_admissions WHERE session_id=?",
        {Param(session_id)});
    // A session without an admission and one whose admission belongs to another turn are both a
    // conflict. The key match keeps a late reset from interrupting a turn that was admitted
    // afterwards.
    if (!row.Scan(&admitted_key, &host_id) || admitted_key != turn_key) {
      return errors::Fail(kErrConflict);
    }
  }
  sessionhost::ForcedInterruption record;
  record.turn_key = std::string(turn_key);
  record.previous_generation = generation;
  record.generation = generation + 1;
  record.interrupted_at_ms = now;
  record.reconciliation_required = true;

  DZ_TRY(tx.Exec(
      "INSERT INTO runtime_forced_interruptions(session_id, turn_key, previous_generation, "
      "generation, interrupted_at_ms) VALUES(?,?,?,?,?)",
      {Param(session_id), Param(turn_key), Param(generation), Param(generation + 1), Param(now)}));
  DZ_TRY(
      tx.Exec("UPDATE runtime_sessions SET generation=?, next_ordinal=?, updated_at_ms=? "
              "WHERE session_id=?",
              {Param(generation + 1), Param(next_ordinal + 1), Param(now), Param(session_id)}));
  // This must run before the insert below. The fresh segment is also 'preparing', so the reversed
  // order would suspend it at once. Sealed and failed segments keep their status.
  DZ_TRY(
      tx.Exec("UPDATE runtime_segments SET status='suspended', reason_code='forced_interruption', "
              "updated_at_ms=? WHERE session_id=? AND status IN ('active','preparing','quiescing')",
              {Param(now), Param(session_id)}));
  // The host comes from the deleted turn's admission, not from the segment that was current, and
  // the two can differ. The provider handle is left unset.
  DZ_TRY(
      tx.Exec("INSERT INTO runtime_segments(session_id, ordinal, generation, host_id, status, "
              "reason_code, created_at_ms, updated_at_ms) "
              "VALUES(?,?,?,?,'preparing','forced_interruption',?,?)",
              {Param(session_id), Param(next_ordinal), Param(generation + 1), Param(host_id),
               Param(now), Param(now)}));
  DZ_TRY(tx.Exec("DELETE FROM runtime_turn_admissions WHERE session_id=? AND idempotency_key=?",
                 {Param(session_id), Param(turn_key)}));
  DZ_TRY(tx.Exec("DELETE FROM runtime_continuity_pauses WHERE session_id=?", {Param(session_id)}));
  // Finished transitions are excluded, so an acknowledged switch keeps its outcome.
  DZ_TRY(
      tx.Exec("UPDATE runtime_transitions SET stage='failed', phase='failed', "
              "failure_reason='forced_interruption', updated_at_ms=? WHERE session_id=? AND stage "
              "NOT IN ('acknowledged','failed')",
              {Param(now), Param(session_id)}));
  DZ_TRY(tx.Commit());
  return record;
}

}  // namespace darovidiz::sessionhost
