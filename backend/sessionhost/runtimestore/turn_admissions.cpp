// Turn admissions (the one turn of a session that may run on its runtime) and the history of
// completed policy revisions that an admission through a continuity fence records.
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_rows.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "sessionhost/runtimestore/turn_rows.h"

namespace darovidiz::sessionhost {

using rows::StoredAdmission;

// Both messages carry the same code and status, so a caller that branches on the code cannot tell
// preparation from provider work. AdmitTurn passes false.
errors::Error ContinuityPausedFault(bool preparation) {
  return MakeFault("continuity_paused", 409,
                   preparation ? "A durable pause intent fences new provider preparation."
                               : "A durable pause intent fences new provider work.");
}

// A status that is neither running nor retryable is reported as "stopping", so a newly added
// status would also land there.
std::string PreparationPhase(std::string_view status) {
  return status == kPreparationRunning     ? "preparing"
         : status == kPreparationRetryable ? "preparation_retryable"
                                           : "stopping";
}

// Succeeds only when the session holds neither a preparation nor an admission. The preparation is
// looked up first, so a session with both is reported by its preparation.
errors::Status RefuseUnresolvedTurn(sql::Querier& q, std::string_view session_id) {
  if (std::optional<TurnPreparation> held = DZ_TRY(rows::PreparationOfSession(q, session_id))) {
    // The turn id is derived from session and key alone, so a turn keeps the same id here whether
    // it is found as a preparation or as an admission.
    return errors::Fail(UnresolvedTurn(held->idempotency_key,
                                       Opaque("turn_", {session_id, held->idempotency_key}),
                                       held->generation, PreparationPhase(held->status)));
  }
  if (std::optional<rows::StoredAdmission> held = DZ_TRY(rows::AdmissionOfSession(q, session_id))) {
    const TurnAdmission& a = held->admission;
    const std::optional<std::string> state = DZ_TRY(rows::DispatchState(q, session_id, a.id));
    // Only the state "prepared" counts as admitted. Any other state, and a dispatch row that is
    // absent, gives "running".
    return errors::Fail(UnresolvedTurn(a.idempotency_key,
                                       Opaque("turn_", {session_id, a.idempotency_key}),
                                       a.generation, state == "prepared" ? "admitted" : "running"));
  }
  return {};
}

errors::Status RefuseUnconfirmedReconnect(sql::Querier& q, std::string_view session_id) {
  const std::optional<rows::PendingReconnectRow> pending =
      DZ_TRY(rows::PendingReconnect(q, session_id));
  if (!pending) return {};
  return errors::Fail(UnconfirmedReconnect(pending->idempotency_key, pending->expected_generation));
}

errors::Error LegacyReceiptCoverageFault() {
  return MakeFault("runtime_legacy_receipt_coverage", 409,
                   "This session predates durable operation identity retention. An unseen "
                   "operation cannot safely run in its old generation. Start a fresh session or "
                   "explicitly reconnect this session before submitting new work; unresolved "
                   "work must first be reconciled or force reset.");
}

// Copies the revision held by the fence into the history and trims it, all inside the caller's
// transaction. The caller commits. A fence without a revision gives kErrNotFound and writes
// nothing.
Status SQLiteRuntimeStore::RecordPolicyRevision(sql::Tx& tx, std::string_view session_id,
                                                std::string_view fence_id,
                                                int64_t result_generation,
                                                int64_t completed_at_ms) {
  const std::optional<rows::PolicyRevisionRow> revision =
      DZ_TRY(rows::PolicyRevision(tx, session_id, fence_id));
  if (!revision) return errors::Fail(kErrNotFound);
  DZ_TRY(
      rows::InsertRevisionHistory(tx, session_id, *revision, result_generation, completed_at_ms));
  // Trimming after the insert counts the new row too: a full history grows by one row and then
  // loses its oldest.
  DZ_TRY(rows::TrimRevisionHistory(tx, kPolicyRevisionHistoryCap));
  return {};
}

// The revision must be recorded before the delete, because the history row is built from what the
// delete removes. The delete is keyed by session only, not by fence_id.
Status SQLiteRuntimeStore::ConsumeContinuityFence(sql::Tx& tx, std::string_view session_id,
                                                  std::string_view fence_id,
                                                  int64_t result_generation,
                                                  int64_t completed_at_ms) {
  DZ_TRY(RecordPolicyRevision(tx, session_id, fence_id, result_generation, completed_at_ms));
  return rows::DeleteContinuityFence(tx, session_id);
}

// Only looks the admission up and returns it. The row stays in place until ReleaseTurn deletes it.
Result<TurnAdmission> SQLiteRuntimeStore::CancelAdmission(const Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view host_id,
                                                          std::string_view idempotency_key,
                                                          int64_t generation) {
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  std::optional<TurnAdmission> found =
      DZ_TRY(rows::CancellableAdmission(reads, session_id, host_id, idempotency_key, generation));
  if (!found) return errors::Fail(kErrConflict);
  return std::move(*found);
}

// Checks run in a fixed order and the first failure decides the error. They share one transaction
// with the insert, and a refusal returns before Commit, so it leaves no rows behind.
Result<TurnAdmission> SQLiteRuntimeStore::AdmitTurn(const Context& ctx,
                                                    const TurnAdmissionRequest& request) {
  if (!ValidSessionID(request.session_id) || !KnownHost(request.host_id) || request.ordinal < 1 ||
      request.expected_generation < 1 || !ValidKey(request.idempotency_key) ||
      !ValidFingerprint(request.request_fingerprint)) {
    return errors::Fail(kErrInvalidRequest);
  }
  const int64_t now = DZ_TRY(NowMS());
  // Derived from session and key, so a repeated request arrives at the same id and can be
  // recognised as a replay.
  const std::string admission_id = Opaque("ta_", {request.session_id, request.idempotency_key});
  const bool fenced = !request.continuity_fence_id.empty();
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const std::string_view session = request.session_id;

  // Comes before the replay check, so even a turn that is already admitted is refused while a
  // reconnect is unconfirmed.
  DZ_TRY(RefuseUnconfirmedReconnect(tx, session));
  if (fenced) {
    // The permit ties the fence to one key and fingerprint. A request that passes here skips the
    // pause and revision checks below, since its admission is what ends them.
    DZ_TRY(RequireTurnPermit(tx, session, request.continuity_fence_id, request.idempotency_key,
                             request.request_fingerprint));
  }
  // Tested before the revision count, so a session with both a pause and a revision reports
  // continuity_paused and not a bare conflict.
  if (!fenced && DZ_TRY(rows::ContinuityPauseCount(tx, session)) > 0) {
    return errors::Fail(ContinuityPausedFault(false));
  }
  if (!fenced && DZ_TRY(rows::PolicyRevisionCount(tx, session)) > 0) {
    return errors::Fail(kErrConflict);
  }

  // A session has one admission at a time. Once a row is found the call ends here, either as a
  // replay or as a conflict.
  if (std::optional<StoredAdmission> existing = DZ_TRY(rows::AdmissionOfSession(tx, session));
      existing) {
    StoredAdmission& stored = *existing;
    const TurnAdmission& a = stored.admission;
    // The id covers only session and key, so the other fields are compared as well: the same key
    // with another fingerprint is a conflict.
    if (a.id == admission_id && a.idempotency_key == request.idempotency_key &&
        a.request_fingerprint == request.request_fingerprint && a.ordinal == request.ordinal &&
        a.generation == request.expected_generation && a.host_id == request.host_id &&
        a.transition_id == request.bootstrap_transition_id) {
      stored.admission.replayed = true;
      // Nothing has been written on this path, so it returns without a commit.
      return stored.admission;
    }
    return errors::Fail(kErrConflict);
  }

  const std::optional<int64_t> stored_generation = DZ_TRY(rows::SessionGeneration(tx, session));
  if (!stored_generation) return errors::Fail(kErrNotFound);
  const int64_t generation = *stored_generation;
  if (generation != request.expected_generation) return errors::Fail(kErrConflict);

  DZ_TRY(CheckTurnTarget(tx, session, request.ordinal, request.host_id,
                         request.bootstrap_transition_id));

  const TurnAdmission admission{
      .id = admission_id,
      .idempotency_key = request.idempotency_key,
      .session_id = request.session_id,
      .ordinal = request.ordinal,
      .generation = request.expected_generation,
      .host_id = request.host_id,
      .transition_id = request.bootstrap_transition_id,
      .replayed = false,
      .request_fingerprint = request.request_fingerprint,
  };
  DZ_TRY(rows::InsertAdmission(tx, admission, now));
  if (fenced) {
    // Shares the transaction with the insert, so the turn is admitted and its fence consumed
    // together or not at all. The session's current generation is recorded as the revision's
    // result.
    DZ_TRY(ConsumeContinuityFence(tx, request.session_id, request.continuity_fence_id, generation,
                                  now));
  }
  DZ_TRY(tx.Commit());
  return admission;
}

// The count of deleted rows is the answer: a second release of the same admission deletes 0 rows
// and returns kErrNotFound.
Status SQLiteRuntimeStore::ReleaseTurn(const Context& ctx, std::string_view session_id,
                                       std::string_view admission_id) {
  DZ_TRY(ctx.Err());
  sql::Scoped writes = db_.With(ctx);
  const int64_t deleted = DZ_TRY(rows::DeleteAdmission(writes, session_id, admission_id));
  if (deleted != 1) return errors::Fail(kErrNotFound);
  return {};
}

// Reads the admissions and asks keep about them before any transaction is open, so keep may itself
// call the store. Rows can change meanwhile, which is why the deletes match the exact row that was
// read.
Result<std::vector<TurnAdmission>> SQLiteRuntimeStore::RecoverTurnAdmissions(
    const Context& ctx, const std::function<bool(const TurnAdmission&)>& keep) {
  if (!keep) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  std::vector<StoredAdmission> all = DZ_TRY(rows::AllAdmissions(reads));
  std::vector<StoredAdmission> release;
  for (StoredAdmission& stored : all) {
    if (!keep(stored.admission)) release.push_back(std::move(stored));
  }
  std::vector<TurnAdmission> released;
  if (release.empty()) return released;
  sql::Tx tx = DZ_TRY(Begin(ctx));
  for (const StoredAdmission& stored : release) {
    const int64_t deleted = DZ_TRY(rows::DeleteExactAdmission(tx, stored));
    // A count of 0 means the row was released or replaced after the read, so it is not reported as
    // released here.
    if (deleted == 1) released.push_back(stored.admission);
  }
  DZ_TRY(tx.Commit());
  return released;
}

// A fence covers its own generation and the ones below: with a fence at 3, generations 1 and 3 are
// refused and 4 passes. A session without a fence passes at any generation.
Status SQLiteRuntimeStore::CheckLegacyIdentityCoverage(const Context& ctx,
                                                       std::string_view session_id,
                                                       int64_t generation) {
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  const std::optional<int64_t> fence = DZ_TRY(rows::LegacyIdentityFence(reads, session_id));
  if (!fence) return {};
  if (*fence >= generation) return errors::Fail(LegacyReceiptCoverageFault());
  return {};
}

}  // namespace darovidiz::sessionhost
