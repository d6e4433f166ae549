// The settlement of a front-goal claim refused for good before dispatch: the turn's own journal
// entry closed as failed, its budget reservation released, the rejection row reserved, the
// rejection entry written, and the row settled together with the removal of what the turn had
// reserved in the runtime store. Only the last step makes the rejection readable as settled.
#include <shared_mutex>

#include "sessionhost/frontgoal/frontgoal.h"
#include "sessionhost/frontgoal/frontgoal_internal.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::frontgoal {

const domain::Fields<FrontGoalAdmissionRejection>& FrontGoalAdmissionRejection::Table() {
  using F = FrontGoalAdmissionRejection;
  // Built once, on the first call; the language makes that initialisation thread-safe, and the
  // static lifetime keeps the returned reference valid.
  static const domain::Fields<F> table{
      domain::Integer<&F::schema_version>("schema_version", 1),
      domain::Text<&F::session_id>("session_id", 1, 160),
      domain::Text<&F::idempotency_key>("idempotency_key", 1, 128),
      domain::Text<&F::input_fingerprint>("input_fingerprint", 64, 64),
      // Absent, they read as a turn that may have run.
      domain::Boolean<&F::provider_dispatched>("provider_dispatched", true),
      domain::Boolean<&F::host_settled>("host_settled", false),
  };
  return table;
}

// The entry shares the turn's idempotency key, so the handle, derived from the session id under
// its own prefix, is what marks it as a rejection. Settling and reading both build it here; a
// change to scope or handle would leave entries already written unreachable.
sessionjournal::Identity Settlement::RejectionIdentity(std::string_view host_id,
                                                       std::string_view session_id,
                                                       std::string_view turn_key,
                                                       std::string_view fingerprint) const {
  sessionjournal::Identity id;
  id.scope = JournalScope(*deps_->host, host_id);
  id.session_handle = Opaque("front_rejection_", {session_id});
  id.idempotency_key = std::string(turn_key);
  id.request_fingerprint = std::string(fingerprint);
  return id;
}

// Reads the rejection back and accepts it only when journal entry, receipt and store row agree.
// Unreadable or contradictory evidence gives kErrAmbiguous, while a sound record of a different
// request gives kErrConflict.
Result<FrontGoalAdmissionRejection> Settlement::ReadRejection(const sync::Context& ctx,
                                                              std::string_view host_id,
                                                              std::string_view session_id,
                                                              std::string_view turn_key,
                                                              std::string_view fingerprint) {
  // The fingerprint stays empty because the lookup below uses only scope, handle and key; the
  // stored one is compared afterwards.
  const sessionjournal::Identity id = RejectionIdentity(host_id, session_id, turn_key, "");
  const sessionjournal::Entry entry =
      DZ_TRY(deps_->journal->Resolve(ctx, id.scope, id.session_handle, turn_key));
  auto value = canonical::Decode(entry.receipt);
  Result<FrontGoalAdmissionRejection> record =
      value ? domain::Decode<FrontGoalAdmissionRejection>("", *value)
            : Result<FrontGoalAdmissionRejection>(errors::Fail(kErrAmbiguous));
  // The record must be bound to this session, this key and the entry's own fingerprint. A receipt
  // lacking provider_dispatched decodes as true and is therefore refused here, never taken as
  // proof that nothing ran.
  if (entry.status != "completed" || !record || record->schema_version != 1 ||
      record->session_id != session_id || record->idempotency_key != turn_key ||
      record->input_fingerprint != entry.identity.request_fingerprint ||
      record->provider_dispatched || !record->host_settled)
    return errors::Fail(kErrAmbiguous);
  // An empty fingerprint means the caller has none to compare, so this check is skipped. It comes
  // after the integrity checks, so a conflict is reported only for a record that is itself
  // consistent.
  if (!fingerprint.empty() && fingerprint != record->input_fingerprint)
    return errors::Fail(kErrConflict);
  auto* rows = dynamic_cast<FrontGoalRejectionStore*>(deps_->store);
  if (rows == nullptr) return errors::Fail(kErrUnsupported);
  // Asks with the record's fingerprint rather than the argument, which may be empty. The journal
  // entry is written before the row is settled, so the entry alone is not enough.
  const int64_t fence = DZ_TRY(
      rows->FrontGoalRejectionFence(ctx, session_id, host_id, turn_key, record->input_fingerprint));
  if (fence != 1) return errors::Fail(kErrAmbiguous);
  return std::move(*record);
}

Result<std::string> Settlement::ReadFrontGoalRejection(const sync::Context& ctx,
                                                       std::string_view host_id,
                                                       std::string_view session_id,
                                                       std::string_view idempotency_key,
                                                       std::string_view fingerprint) {
  const FrontGoalAdmissionRejection record =
      DZ_TRY(ReadRejection(ctx, host_id, session_id, idempotency_key, fingerprint));
  // Encodes the checked record anew instead of handing out the stored receipt text.
  return domain::TaggedJSON(record);
}

// Begins a turn preparation for a refusal and returns it only if the turn has no journal entry. On
// any other journal result the preparation is cancelled and finished before the error is returned.
Result<TurnPreparation> Settlement::AcquireFrontGoalRejection(const sync::Context& ctx,
                                                              std::string_view host_id,
                                                              std::string_view session_id,
                                                              const host::TurnRequest& request) {
  auto* preparations = dynamic_cast<TurnPreparationStore*>(deps_->store);
  if (preparations == nullptr) return errors::Fail(kErrUnsupported);
  // A session that does not exist yet is expected at generation 0; one read at generation 7 is
  // expected at 7.
  int64_t expected_generation = 0;
  if (auto got = deps_->store->Get(ctx, session_id)) {
    expected_generation = got->generation;
  } else if (!errors::Is(got.error(), kErrNotFound)) {
    // Only a missing session may count as generation 0; another read failure must not pass for
    // one.
    return errors::Fail(got.error());
  }
  auto owner = deps_->host->DrawOwnerID();
  if (!owner) return errors::Fail(kErrConflict);
  const std::string fingerprint = DZ_TRY(host::RequestFingerprint(request));
  // The values are positional and several neighbours are strings, so a swapped pair would still
  // compile; keep them in the order of the struct's fields.
  BeginPreparationRequest begin{std::string(session_id),
                                std::string(host_id),
                                request.idempotency_key,
                                fingerprint,
                                expected_generation,
                                *owner,
                                ""};
  const TurnPreparation preparation = DZ_TRY(preparations->BeginTurnPreparation(ctx, begin));
  // Read again once the preparation has begun, because the journal lookup needs a session; not
  // found is an error from here on.
  const Session session = DZ_TRY(deps_->store->Get(ctx, session_id));
  auto entry = deps_->host->FindJournal(ctx, request.idempotency_key, session);
  // Not found is the success path. An entry that exists, or a lookup that failed for another
  // reason, falls through to the cleanup.
  if (!entry && errors::Is(entry.error(), kErrNotFound)) return preparation;
  // The turn has a journal entry of its own: this is no fresh refusal to carry.
  DZ_TRY(preparations->CancelTurnPreparation(ctx, session_id, host_id, request.idempotency_key,
                                             preparation.generation));
  DZ_TRY(preparations->FinishTurnPreparation(ctx, preparation.id));
  // A failed lookup keeps its own error; an entry that was found becomes kErrAmbiguous.
  if (!entry) return errors::Fail(entry.error());
  return errors::Fail(kErrAmbiguous);
}

// Runs the settlement in a fixed order, each failing step returning at once and leaving the later
// ones undone. A repeated call can pass the turn's own entry again, since an entry already
// completed as failed is accepted without a second write.
Status Settlement::SettleFrontGoalRejectedClaim(
    const sync::Context& caller, std::string_view host_id, std::string_view session_id,
    const std::optional<TurnPreparation>& preparation,
    const std::optional<runtimepolicy::controller::BudgetPreparedTurn>& budget,
    const host::TurnRequest& request, bool began_journal) {
  if (!preparation) return errors::Fail(kErrAmbiguous);
  auto* rows = dynamic_cast<FrontGoalRejectionStore*>(deps_->store);
  if (rows == nullptr) return errors::Fail(kErrUnsupported);
  const std::string fingerprint = DZ_TRY(host::RequestFingerprint(request));
  const std::string& key = request.idempotency_key;
  // What is settled stays settled: the caller going away does not stop it.
  auto finishing = host::FinishingContext(caller);
  const sync::Context& ctx = finishing.ctx;
  // Calls the cancel function on every return path. Locals are destroyed in reverse order, so the
  // shared lock is released before the context is cancelled.
  struct Cancel {
    sync::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel{finishing.cancel};
  auto lock = deps_->host->ResetLock(session_id);
  // Held shared until return, so no exclusive holder of this session's lock can run between the
  // steps.
  std::shared_lock reset(*lock);

  // The turn's own entry, when it began one, ends failed; anything else there stops the
  // settlement before its first write.
  if (auto session = deps_->store->Get(ctx, session_id); session) {
    auto found = deps_->host->FindJournal(ctx, key, *session);
    if (found) {
      const auto& [entry, identity] = *found;
      // Even with an equal fingerprint, an entry this claim did not begin belongs to someone else
      // and must not be closed here.
      if (entry.identity.request_fingerprint != fingerprint || !began_journal)
        return errors::Fail(kErrConflict);
      if (entry.status == "pending") {
        // Id, session, status and fingerprint are the four values the completed branch below
        // compares, so both must change together.
        host::AcceptedTurn failed;
        failed.id = host::CanonicalTurnID(session_id, key);
        failed.session_id = std::string(session_id);
        failed.segment_ordinal = preparation->ordinal;
        failed.status = "failed";
        failed.input_fingerprint = fingerprint;
        // Taken from the entry rather than the clock, so a repeat after a failed write carries the
        // same time.
        failed.created_at_ms = entry.created_at.UnixMillis();
        const std::string receipt = DZ_TRY(domain::TaggedJSON(failed));
        DZ_TRY(deps_->journal->Complete(ctx, identity, receipt, "failed"));
      } else if (entry.status == "completed") {
        // Already completed: nothing is written, but the receipt must show this very turn as
        // failed. A turn that ended any other way cannot be settled as rejected.
        const std::optional<TurnReceipt> turn = DecodeTurnReceipt(entry.receipt);
        if (!turn || turn->status != "failed" ||
            turn->id != host::CanonicalTurnID(session_id, key) || turn->session_id != session_id ||
            turn->input_fingerprint != fingerprint)
          return errors::Fail(kErrAmbiguous);
      } else {
        return errors::Fail(kErrAmbiguous);
      }
    } else if (!errors::Is(found.error(), kErrNotFound)) {
      return errors::Fail(found.error());
    }
  } else if (!errors::Is(session.error(), kErrNotFound)) {
    return errors::Fail(session.error());
  }
  // Released only after the turn's own entry has passed the checks above, so a conflicting or
  // ambiguous turn keeps its reservation.
  if (budget)
    DZ_TRY(deps_->host->ReleaseBudgetPreparation(ctx, "front_goal_admission_rejected", *budget));
  DZ_TRY(rows->ReserveFrontGoalRejection(ctx, session_id, host_id, key, fingerprint, preparation));
  const sessionjournal::Identity identity =
      RejectionIdentity(host_id, session_id, key, fingerprint);
  const sessionjournal::BeginResult begun =
      DZ_TRY(deps_->journal->Begin(ctx, identity, std::nullopt, std::nullopt));
  if (begun.entry.status == "completed") return errors::Fail(kErrAmbiguous);
  // Only the three identifying fields are set; the rest keep the type's initial values, which must
  // satisfy ReadRejection: version 1, not dispatched, settled.
  FrontGoalAdmissionRejection record;
  record.session_id = std::string(session_id);
  record.idempotency_key = key;
  record.input_fingerprint = fingerprint;
  const std::string json = DZ_TRY(domain::TaggedJSON(record));
  DZ_TRY(deps_->journal->Complete(ctx, identity, json, "failed"));
  return rows->SettleFrontGoalRejection(ctx, session_id, host_id, key, fingerprint, preparation);
}

}  // namespace darovidiz::sessionhost::frontgoal
