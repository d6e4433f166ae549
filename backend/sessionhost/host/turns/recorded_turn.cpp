// Whether exactly this turn request was already recorded for a session, and its status: read
// from the journal through the session's segments, or from the session's turn preparation.
#include "internal/canonical/canonical.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

// Whether a completed status carries an accepted turn of this session and input fingerprint.
bool RecordsThisTurn(const TurnStatus& status, std::string_view session_id,
                     std::string_view fingerprint) {
  // A receipt that does not decode, or is no object, counts as another turn's, so the caller
  // answers with a conflict instead of the status.
  auto receipt = canonical::Decode(status.turn_receipt);
  if (!receipt || !receipt->IsObject()) return false;
  const canonical::Value* session = receipt->AsObject().Find("session_id");
  const canonical::Value* input = receipt->AsObject().Find("input_fingerprint");
  return session != nullptr && session->IsString() && session->AsString() == session_id &&
         input != nullptr && input->IsString() && input->AsString() == fingerprint;
}

}  // namespace

// The journal is asked first and the preparation only when the journal has no entry. The
// idempotency key finds the record; host and fingerprint then decide whether it is this request,
// and a mismatch is kErrConflict, not kErrNotFound.
Result<TurnStatus> Host::RecordedTurnStatus(const sync::Context& ctx, std::string_view host_id,
                                            std::string_view session_id,
                                            const TurnRequest& request) {
  // Checked first, so a malformed host id is refused before the core is asked for the session.
  if (!Matches(Patterns().host_id, host_id)) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(ValidateTurnRequest(host_id, request));
  DZ_TRY(CoreSession(ctx, session_id));
  const std::string fingerprint = DZ_TRY(RequestFingerprint(request));
  const Session session = DZ_TRY(store_->Get(ctx, session_id));
  const std::string& key = request.idempotency_key;
  auto found = FindJournal(ctx, key, session);
  if (found) {
    const sessionjournal::Identity& identity = found->second;
    if (identity.scope.host_id != host_id || identity.request_fingerprint != fingerprint)
      return errors::Fail(kErrConflict);
    TurnStatus status = DZ_TRY(Progress(ctx, session_id, key, 0));
    // Only a completed status is held against its receipt; any other, such as accepted, rests on
    // the identity check above.
    if (status.status != "completed") return status;
    if (!RecordsThisTurn(status, session_id, fingerprint)) return errors::Fail(kErrConflict);
    return status;
  }
  // Any failure but not-found is returned as it is; falling through could report a recorded turn
  // as never recorded.
  if (!errors::Is(found.error(), kErrNotFound)) return errors::Fail(found.error());
  auto* preparations = dynamic_cast<TurnPreparationStore*>(store_);
  if (preparations == nullptr) return errors::Fail(kErrNotFound);
  const TurnPreparation preparation = DZ_TRY(preparations->TurnPreparation(ctx, session_id, key));
  // A preparation is also compared by expected generation: one made for generation 2 conflicts
  // with a request that expects 1.
  if (preparation.host_id != host_id || preparation.request_fingerprint != fingerprint ||
      preparation.expected_generation != request.expected_generation)
    return errors::Fail(kErrConflict);
  // Without a journal entry the status comes from the preparation, for example pending in phase
  // preparing.
  return Progress(ctx, session_id, key, 0);
}

}  // namespace darovidiz::sessionhost::host
