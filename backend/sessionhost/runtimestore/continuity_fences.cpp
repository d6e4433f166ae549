// Goal continuity in the runtime store: the pause marker, the boundary and fence readiness
// reads, the one turn permit of a policy-revision fence, and the pause-renewal boundary.
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_rows.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "sessionhost/runtimestore/turn_rows.h"

namespace darovidiz::sessionhost {

// The checks and the insert share one transaction, so the marker is written against the same state
// that was checked. Every refusal returns ahead of the insert and of Commit.
Status SQLiteRuntimeStore::BeginContinuityPause(const Context& ctx, std::string_view session_id,
                                                int64_t expected_generation,
                                                std::string_view turn_key) {
  if (!ValidSessionID(session_id) || expected_generation < 0)
    return errors::Fail(kErrInvalidRequest);
  sql::Tx tx = DZ_TRY(Begin(ctx));
  // A session without a row counts as generation 0, so expected_generation 0 passes the comparison
  // there; the admission count below then refuses with kErrConflict when the key has no admission.
  const int64_t generation = DZ_TRY(rows::SessionGeneration(tx, session_id)).value_or(0);
  // Compared before the other checks so that a caller holding an old generation gets its own
  // fault: with 2 stored and 1 expected the answer is runtime_generation_stale, even when a fence
  // exists too.
  if (generation != expected_generation) {
    return errors::Fail(
        MakeFault("runtime_generation_stale", 409, "The runtime generation changed before pause."));
  }
  if (DZ_TRY(rows::PolicyRevisionCount(tx, session_id)) > 0) return errors::Fail(kErrConflict);
  if (DZ_TRY(rows::OpenTransitionCount(tx, session_id)) > 0) return errors::Fail(kErrConflict);
  if (DZ_TRY(rows::AdmissionCountOfTurn(tx, session_id, turn_key)) != 1)
    return errors::Fail(kErrConflict);
  // An existing marker is left alone, so repeating the call in an unchanged state succeeds again.
  DZ_TRY(rows::InsertContinuityPause(tx, session_id));
  DZ_TRY(tx.Commit());
  return {};
}

// Takes the id unchecked, unlike SetContinuityPause: an id without a marker row reads as false,
// not as an error.
Result<bool> SQLiteRuntimeStore::ContinuityPaused(const Context& ctx, std::string_view session_id) {
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  return DZ_TRY(rows::ContinuityPauseCount(reads, session_id)) != 0;
}

// Writes or removes the marker without looking at generation, fences, transitions or admissions;
// BeginContinuityPause is the entry that checks them. Either direction is a single statement, so
// no transaction is opened, and repeating it succeeds.
Status SQLiteRuntimeStore::SetContinuityPause(const Context& ctx, std::string_view session_id,
                                              bool paused) {
  if (!ValidSessionID(session_id)) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  sql::Scoped writes = db_.With(ctx);
  if (paused) return rows::InsertContinuityPause(writes, session_id);
  return rows::DeleteContinuityPause(writes, session_id);
}

Result<bool> SQLiteRuntimeStore::ContinuityBoundaryReady(const Context& ctx,
                                                         std::string_view session_id,
                                                         int64_t generation) {
  if (!ValidSessionID(session_id) || generation < 0) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  const rows::BoundaryRow b = DZ_TRY(rows::ContinuityBoundary(reads, session_id));
  // Here open_work also counts the session's policy revisions, so a fence alone makes the boundary
  // unready. A session without a row has generation 0 and is ready at 0 when nothing is open.
  return b.generation == generation && b.open_work == 0;
}

Result<bool> SQLiteRuntimeStore::ContinuityFenceReady(const Context& ctx,
                                                      std::string_view session_id,
                                                      std::string_view fence_id,
                                                      int64_t generation) {
  // The negative check also protects the comparison below: the query reports fence_generation -1
  // for an absent fence, and no accepted generation can equal that.
  if (!ValidSessionID(session_id) || !ValidKey(fence_id) || generation < 0)
    return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  const rows::FenceBoundaryRow b =
      DZ_TRY(rows::ContinuityFenceBoundary(reads, session_id, fence_id));
  // Session and fence must both stand at the asked generation. The fence is counted in fences and
  // not in open_work, otherwise its own row would keep this read false.
  return b.generation == generation && b.fence_generation == generation && b.fences == 1 &&
         b.open_work == 0;
}

// Inserts first and verifies afterwards: the insert skips silently when the session already holds
// a permit, so only the exact count tells a harmless repeat from a permit given to another turn.
Status SQLiteRuntimeStore::AuthorizeContinuityTurn(const Context& ctx, std::string_view session_id,
                                                   std::string_view fence_id,
                                                   std::string_view turn_key,
                                                   std::string_view fingerprint) {
  if (!ValidSessionID(session_id) || !ValidKey(fence_id) || !ValidKey(turn_key) ||
      !ValidFingerprint(fingerprint))
    return errors::Fail(kErrInvalidRequest);
  sql::Tx tx = DZ_TRY(Begin(ctx));
  if (DZ_TRY(rows::PolicyRevisionCountOfFence(tx, session_id, fence_id)) != 1)
    return errors::Fail(kErrConflict);
  DZ_TRY(rows::InsertTurnPermit(tx, session_id, fence_id, turn_key, fingerprint));
  // A repeat with the same four values counts 1 and passes. With turn-1 stored and turn-2 asked,
  // the insert does nothing, the count is 0 and the call ends in kErrConflict without a commit.
  if (DZ_TRY(rows::ExactTurnPermitCount(tx, session_id, fence_id, turn_key, fingerprint)) != 1)
    return errors::Fail(kErrConflict);
  DZ_TRY(tx.Commit());
  return {};
}

// Validates none of its arguments: a malformed id matches no row and gives false. The whole
// condition is one SELECT, so its parts are judged against the same database state without a
// transaction.
Result<bool> SQLiteRuntimeStore::PauseRenewalBoundary(const Context& ctx,
                                                      std::string_view session_id,
                                                      std::string_view idempotency_key,
                                                      std::string_view host_id,
                                                      std::string_view provider_handle) {
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  return rows::PauseRenewalBoundary(reads, session_id, idempotency_key, host_id, provider_handle);
}

}  // namespace darovidiz::sessionhost
