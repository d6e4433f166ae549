// Turn preparations: the durable claim one turn request holds on a session while the host
// prepares the turn (claim, lookup, release for retry, cancel, finish, start-up recovery).
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_rows.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "sessionhost/runtimestore/turn_rows.h"

namespace darovidiz::sessionhost {

namespace {

using Preparation = sessionhost::TurnPreparation;

}  // namespace

// Claims the session for one turn, or takes up again the claim this same turn already has. The
// checks run in one transaction with the insert: first what blocks the session, then an existing
// claim, then generation and segment. A refusal returns before Commit, so a session row inserted
// or a reason cleared on the way is not kept.
Result<Preparation> SQLiteRuntimeStore::BeginTurnPreparation(const Context& ctx,
                                                             const BeginPreparationRequest& request,
                                                             Preparation* running) {
  // Generation 0 is valid and stands for a first turn, so just negative values are refused.
  if (!ValidSessionID(request.session_id) || !KnownHost(request.host_id) ||
      !ValidKey(request.idempotency_key) || !ValidFingerprint(request.request_fingerprint) ||
      request.expected_generation < 0 || !ValidKey(request.owner_id)) {
    return errors::Fail(kErrInvalidRequest);
  }
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const std::string_view session = request.session_id;
  const bool fenced = !request.continuity_fence_id.empty();

  // With a fence id the permit check decides, and the policy revision and pause checks below are
  // skipped. Without one, either kind of row is enough to refuse the turn.
  if (fenced) {
    DZ_TRY(RequireTurnPermit(tx, session, request.continuity_fence_id, request.idempotency_key,
                             request.request_fingerprint));
  }
  if (!fenced && DZ_TRY(rows::PolicyRevisionCount(tx, session)) > 0) {
    return errors::Fail(kErrConflict);
  }
  if (!fenced && DZ_TRY(rows::ContinuityPauseCount(tx, session)) > 0) {
    return errors::Fail(ContinuityPausedFault(true));
  }
  DZ_TRY(RefuseUnconfirmedReconnect(tx, session));
  // A rejection recorded for this session and turn key blocks the same key from being claimed
  // again. FrontGoalRejectionFence reads the record of such a turn.
  if (DZ_TRY(rows::FrontGoalRejectionCount(tx, session, request.idempotency_key)) > 0) {
    return errors::Fail(kErrAmbiguous);
  }
  if (DZ_TRY(rows::TurnAdmissionCount(tx, session)) > 0) {
    // The collision names the turn whose admission holds the session.
    Status named = RefuseUnresolvedTurn(tx, session);
    // Success means that no unresolved turn could be named, so the collision is reported alone.
    if (named) return errors::Fail(kErrAdmissionCollision);
    // An error of another kind is a failure of the lookup itself and is passed on unchanged, not
    // presented as a collision.
    if (errors::As<UnresolvedTurnFault>(named.error()) == nullptr)
      return errors::Fail(named.error());
    // Joining keeps both errors, so the caller can test for the collision and also learn which
    // turn holds the session.
    return errors::Fail(*errors::Join({kErrAdmissionCollision, named.error()}));
  }

  if (std::optional<Preparation> held = DZ_TRY(rows::PreparationOfSession(tx, session)); held) {
    // Another turn holds the session: it is named, so that its client (or another) can settle
    // it.
    if (held->idempotency_key != request.idempotency_key) {
      return errors::Fail(UnresolvedTurn(held->idempotency_key,
                                         Opaque("turn_", {session, held->idempotency_key}),
                                         held->generation, PreparationPhase(held->status)));
    }
    // The same key must come with the same host, fingerprint and expected generation; otherwise
    // the key is being used again for a different request.
    if (held->host_id != request.host_id ||
        held->request_fingerprint != request.request_fingerprint ||
        held->expected_generation != request.expected_generation) {
      return errors::Fail(kErrConflict);
    }
    if (held->status == kPreparationRunning) {
      // The error result cannot carry the preparation, so the running claim goes out through this
      // pointer, which may be null. In the other outcomes it is left untouched.
      if (running != nullptr) *running = *held;
      return errors::Fail(kErrPreparationRunning);
    }
    // A claim released for retry keeps its id and row and gets the new owner. Generation and
    // segment are not checked again on this path.
    if (held->status == kPreparationRetryable) {
      const int64_t taken =
          DZ_TRY(rows::RetakePreparation(tx, session, held->id, request.owner_id, now));
      // Anything but one changed row means the claim was not taken over, so no success may be
      // reported.
      if (taken != 1) return errors::Fail(kErrConflict);
      DZ_TRY(tx.Commit());
      // The copy read earlier is brought into line with the updated row, which saves reading it
      // again.
      held->owner_id = request.owner_id;
      held->status = std::string(kPreparationRunning);
      held->reason_code.clear();
      held->updated_at_ms = now;
      return *held;
    }
    // Other states, such as cancelled, cannot be resumed under the same key.
    return errors::Fail(kErrConflict);
  }

  int64_t generation = 0;
  if (std::optional<int64_t> stored = DZ_TRY(rows::SessionGeneration(tx, session)); stored) {
    generation = *stored;
  } else {
    // A session that does not exist yet has no generation to expect, so a caller who names one,
    // say 2, is refused before anything is inserted.
    if (request.expected_generation != 0) return errors::Fail(kErrConflict);
    DZ_TRY(rows::InsertSession(tx, session, request.host_id, now));
    generation = 1;
  }
  // Expecting 0 also matches a session at generation 1, whether it was just inserted or was there
  // before. With 3 stored, 3 passes while 0 and 2 are conflicts.
  const bool first_turn = request.expected_generation == 0 && generation == 1;
  if (request.expected_generation != generation && !first_turn) {
    return errors::Fail(kErrConflict);
  }

  // Read after the possible insert, so that the rows of a new session are seen as well.
  std::optional<rows::CurrentSegmentRow> current = DZ_TRY(rows::CurrentSegment(tx, session));
  if (!current) return errors::Fail(kErrNotFound);
  const int64_t ordinal = current->ordinal;
  const std::string& status = current->status;
  // A reference into current and not a copy, so the reset below is what the first-turn check then
  // sees.
  std::optional<std::string>& reason = current->reason_code;
  if (current->host_id != request.host_id) return errors::Fail(kErrConflict);
  // FinishPreparation marks the first segment when an initial turn was cancelled. The mark is
  // cleared here so that the session can be started again; if it stayed, the first-turn check
  // would refuse the segment for having a reason.
  if (generation == 1 && ordinal == 1 && status == kSegmentPreparing &&
      reason == kInitialPreparationCancelled) {
    const int64_t cleared = DZ_TRY(rows::ClearInitialCancellation(tx, session));
    if (cleared != 1) return errors::Fail(kErrConflict);
    reason.reset();
  }
  if (first_turn) {
    // A first turn needs an untouched first segment: ordinal 1, still preparing and without a
    // reason. A caller who expects generation 1 outright does not go through these checks.
    if (ordinal != 1 || status != kSegmentPreparing || reason) return errors::Fail(kErrConflict);
    if (DZ_TRY(rows::OpenTransitionCount(tx, session)) > 0) return errors::Fail(kErrConflict);
  }

  // The id is derived from session and idempotency key, so the same turn gets the same id again.
  // For a first turn expected_generation stays 0 while generation is 1; CancelTurnPreparation
  // accepts either.
  Preparation preparation{
      .id = Opaque("tp_", {request.session_id, request.idempotency_key}),
      .session_id = request.session_id,
      .host_id = request.host_id,
      .idempotency_key = request.idempotency_key,
      .request_fingerprint = request.request_fingerprint,
      .expected_generation = request.expected_generation,
      .generation = generation,
      .ordinal = ordinal,
      .owner_id = request.owner_id,
      .status = std::string(kPreparationRunning),
      .reason_code = "",
      .created_at_ms = now,
      .updated_at_ms = now,
  };
  DZ_TRY(rows::InsertPreparation(tx, preparation));
  DZ_TRY(tx.Commit());
  return preparation;
}

// A plain read outside a transaction that returns the claim of this turn in whatever state the
// lookup finds it.
Result<Preparation> SQLiteRuntimeStore::TurnPreparation(const Context& ctx,
                                                        std::string_view session_id,
                                                        std::string_view idempotency_key) {
  if (!ValidSessionID(session_id) || !ValidKey(idempotency_key)) {
    return errors::Fail(kErrInvalidRequest);
  }
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  std::optional<Preparation> found =
      DZ_TRY(rows::PreparationOfTurn(reads, session_id, idempotency_key));
  if (!found) return errors::Fail(kErrNotFound);
  return *found;
}

Result<int64_t> SQLiteRuntimeStore::FrontGoalRejectionFence(const Context& ctx,
                                                            std::string_view session_id,
                                                            std::string_view host_id,
                                                            std::string_view turn_key,
                                                            std::string_view fingerprint) {
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  std::optional<rows::FrontGoalRejectionRow> row =
      DZ_TRY(rows::FrontGoalRejection(reads, session_id, turn_key));
  // With no rejection recorded the answer is -1, which is a result and not an error. A record for
  // another host or fingerprint is a conflict.
  if (!row) return int64_t{-1};
  if (row->host_id != host_id || row->request_fingerprint != fingerprint)
    return errors::Fail(kErrConflict);
  return row->settled;
}

Status SQLiteRuntimeStore::RetryTurnPreparation(const Context& ctx, std::string_view preparation_id,
                                                std::string_view owner_id,
                                                std::string_view reason_code) {
  if (!ValidKey(preparation_id) || !ValidKey(owner_id) || !ValidReasonCode(reason_code)) {
    return errors::Fail(kErrInvalidRequest);
  }
  const int64_t now = DZ_TRY(NowMS());
  DZ_TRY(ctx.Err());
  sql::Scoped writes = db_.With(ctx);
  // The release is a single write, so it runs without a transaction of its own. The owner is
  // passed along with the id, and a count other than one becomes kErrConflict.
  const int64_t released =
      DZ_TRY(rows::ReleasePreparation(writes, preparation_id, owner_id, reason_code, now));
  if (released != 1) return errors::Fail(kErrConflict);
  return {};
}

Result<Preparation> SQLiteRuntimeStore::CancelTurnPreparation(const Context& ctx,
                                                              std::string_view session_id,
                                                              std::string_view host_id,
                                                              std::string_view idempotency_key,
                                                              int64_t generation) {
  if (!ValidSessionID(session_id) || !KnownHost(host_id) || !ValidKey(idempotency_key) ||
      generation < 0) {
    return errors::Fail(kErrInvalidRequest);
  }
  sql::Tx tx = DZ_TRY(Begin(ctx));
  std::optional<Preparation> found =
      DZ_TRY(rows::PreparationOfTurn(tx, session_id, idempotency_key));
  if (!found) return errors::Fail(kErrNotFound);
  Preparation preparation = std::move(*found);
  // Either generation is accepted because a client may know just the one it sent. After a first
  // turn, for example, both 0 and 1 name the same claim.
  if (preparation.host_id != host_id ||
      (generation != preparation.expected_generation && generation != preparation.generation)) {
    return errors::Fail(kErrConflict);
  }
  // Cancelling twice succeeds: a claim already cancelled is returned as stored, with its time
  // unchanged.
  if (preparation.status != kPreparationCancelled) {
    const int64_t now = DZ_TRY(NowMS());
    const int64_t cancelled = DZ_TRY(rows::CancelPreparation(tx, preparation.id, now));
    if (cancelled != 1) return errors::Fail(kErrConflict);
    // These assignments keep the returned copy in step with the update. The row itself stays until
    // FinishPreparation deletes it.
    preparation.status = std::string(kPreparationCancelled);
    preparation.owner_id.clear();
    preparation.reason_code = "user_cancelled";
    preparation.updated_at_ms = now;
  }
  DZ_TRY(tx.Commit());
  return preparation;
}

// Ends a cancelled claim and leaves a fence that belongs to it unsettled, which is the one
// difference from FinishCancelledPreparation.
Status SQLiteRuntimeStore::FinishTurnPreparation(const Context& ctx,
                                                 std::string_view preparation_id) {
  return FinishPreparation(ctx, preparation_id, /*settle_fence=*/false);
}

Status SQLiteRuntimeStore::FinishCancelledPreparation(const Context& ctx,
                                                      std::string_view preparation_id) {
  return FinishPreparation(ctx, preparation_id, /*settle_fence=*/true);
}

// Works on cancelled claims; for others the lookup finds nothing and the answer is kErrNotFound.
// Settling the fence, marking the segment and deleting the claim share one transaction, so a
// failure on the way keeps the claim for another attempt.
Status SQLiteRuntimeStore::FinishPreparation(const Context& ctx, std::string_view preparation_id,
                                             bool settle_fence) {
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const std::optional<Preparation> cancelled =
      DZ_TRY(rows::CancelledPreparation(tx, preparation_id));
  if (!cancelled) return errors::Fail(kErrNotFound);
  const Preparation& p = *cancelled;

  if (settle_fence) {
    // Having no fence to settle is normal, and the claim is still finished. Where there is one,
    // the policy revision is recorded before the fence is deleted, and both are committed
    // together.
    if (std::optional<std::string> fence_id = DZ_TRY(rows::SettlingFence(tx, p)); fence_id) {
      const int64_t now = DZ_TRY(NowMS());
      DZ_TRY(RecordPolicyRevision(tx, p.session_id, *fence_id, p.generation, now));
      DZ_TRY(rows::DeleteFence(tx, p.session_id, *fence_id));
    }
  }

  // Applies to the very first segment of a session, for a caller who expected generation 0 or 1.
  // BeginTurnPreparation looks for this mark and clears it when the next turn starts.
  if (p.generation == 1 && p.ordinal == 1 && p.expected_generation <= 1) {
    DZ_TRY(rows::MarkInitialCancellation(tx, p.session_id, p.host_id));
  }

  // The delete comes last because the steps above work from the claim. A second finish of the same
  // claim gets kErrNotFound.
  const int64_t deleted = DZ_TRY(rows::DeleteCancelledPreparation(tx, p.id));
  if (deleted != 1) return errors::Fail(kErrNotFound);
  return tx.Commit();
}

// Removes a claim directly, without the cancelled state that FinishPreparation requires and
// without touching fence or segment. The owner must be named, and deleting no row is reported as
// kErrNotFound.
Status SQLiteRuntimeStore::DropSettledPreparation(const Context& ctx,
                                                  std::string_view preparation_id,
                                                  std::string_view owner_id) {
  if (!ValidKey(preparation_id) || !ValidKey(owner_id)) return errors::Fail(kErrInvalidRequest);
  sql::Tx tx = DZ_TRY(Begin(ctx));
  const int64_t deleted = DZ_TRY(rows::DeleteRunningPreparation(tx, preparation_id, owner_id));
  if (deleted != 1) return errors::Fail(kErrNotFound);
  return tx.Commit();
}

Result<std::vector<Preparation>> SQLiteRuntimeStore::RecoverTurnPreparations(const Context& ctx) {
  const int64_t now = DZ_TRY(NowMS());
  DZ_TRY(ctx.Err());
  sql::Scoped db = db_.With(ctx);
  // Released before the list is read, so the result shows the claims in their state after
  // recovery.
  DZ_TRY(rows::ReleaseRunningPreparations(db, now));
  return rows::AllPreparations(db);
}

// Takes the current owner's id and, unlike RecoverTurnPreparations, returns no list. Finding
// nothing to end is not an error, since no row count is checked.
Status SQLiteRuntimeStore::RecoverTargetPreparations(const Context& ctx,
                                                     std::string_view owner_id) {
  if (!ValidKey(owner_id)) return errors::Fail(kErrInvalidRequest);
  const int64_t now = DZ_TRY(NowMS());
  sql::Tx tx = DZ_TRY(Begin(ctx));
  DZ_TRY(rows::EndForeignTargetPreparations(tx, owner_id, now));
  return tx.Commit();
}

}  // namespace darovidiz::sessionhost
