/*
 * Passes turn operations through to the session journal and rewrites only what fails. Each adapter
 * method makes one journal call, returns a success exactly as it came, and sends a failure through
 * the shared translation before handing it on. The adapter keeps no state beyond a raw pointer it
 * does not own, so the journal must outlive it. No call is retried or reordered here, so ordering
 * between operations is left to the callers and the journal.
 */
#include "sessionhost/host/journal.h"

#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {

namespace errors = platform::errors;

// Call this only with the error of a failed result. The expired receipt is tested before the table
// because it becomes a complete fault with its own code and 409 status, while the table's rows
// become plain host sentinels.
errors::Error TranslateJournalError(const errors::Error& err) {
  if (errors::Is(err, sessionjournal::kErrReceiptExpired)) {
    return *errors::Join(
        {MakeFault("turn_receipt_expired", 409,
                   "This operation was already admitted, but its receipt has expired. It "
                   "cannot be executed again."),
         err});
  }
  // The first matching row wins, so row order matters for an error that matches more than one. For
  // example, an error matching kErrTurnUnresolved comes back as kErrUnresolved joined with that
  // error, and a caller can still test for either.
  const std::pair<const errors::Error*, const errors::Error*> table[] = {
      {&sessionjournal::kErrTurnNotFound, &kErrNotFound},
      {&sessionjournal::kErrIdempotencyConflict, &kErrConflict},
      {&sessionjournal::kErrTurnUnresolved, &kErrUnresolved},
      {&sessionjournal::kErrTurnAmbiguous, &kErrAmbiguous},
  };
  for (const auto& [from, to] : table) {
    if (errors::Is(err, *from)) return *errors::Join({*to, err});
  }
  // An error outside the mapping keeps its identity, so callers must be ready for errors that are
  // not host sentinels.
  return err;
}

errors::Result<sessionjournal::Progress> JournalAdapter::Progress(
    const platform::sync::Context& ctx, const sessionjournal::Identity& identity, int64_t cursor) {
  auto progress = journal_->Progress(ctx, identity, cursor);
  if (!progress) return errors::Fail(TranslateJournalError(progress.error()));
  return progress;
}

errors::Status JournalAdapter::MarkAmbiguous(const platform::sync::Context& ctx,
                                             const sessionjournal::Identity& identity,
                                             std::string_view reason) {
  auto marked = journal_->MarkAmbiguous(ctx, identity, reason);
  if (!marked) return errors::Fail(TranslateJournalError(marked.error()));
  return marked;
}

errors::Result<sessionjournal::BeginResult> JournalAdapter::Begin(
    const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
    const std::optional<sessionjournal::BehaviorReceipt>& behavior,
    const std::optional<std::string>& public_input) {
  auto begun = journal_->Begin(ctx, identity, behavior, public_input);
  if (!begun) return errors::Fail(TranslateJournalError(begun.error()));
  return begun;
}

// Maps to the journal's CompleteOutcome; receipt and status are forwarded unchecked, so any rule
// about their values is the journal's to enforce.
errors::Status JournalAdapter::Complete(const platform::sync::Context& ctx,
                                        const sessionjournal::Identity& identity,
                                        std::string_view receipt, std::string_view status) {
  auto done = journal_->CompleteOutcome(ctx, identity, receipt, status);
  if (!done) return errors::Fail(TranslateJournalError(done.error()));
  return done;
}

errors::Status JournalAdapter::AppendEvent(const platform::sync::Context& ctx,
                                           const sessionjournal::Identity& identity,
                                           const sessionjournal::PublicEvent& event) {
  auto appended = journal_->AppendPublicEvent(ctx, identity, event);
  if (!appended) return errors::Fail(TranslateJournalError(appended.error()));
  return appended;
}

// Finds an entry by scope, session handle and idempotency key, for a caller that has no full
// Identity to present.
errors::Result<sessionjournal::Entry> JournalAdapter::Resolve(const platform::sync::Context& ctx,
                                                              const sessionjournal::Scope& scope,
                                                              std::string_view session_handle,
                                                              std::string_view idempotency_key) {
  auto entry = journal_->Resolve(ctx, scope, session_handle, idempotency_key);
  if (!entry) return errors::Fail(TranslateJournalError(entry.error()));
  return entry;
}

errors::Status JournalAdapter::MarkAccepted(const platform::sync::Context& ctx,
                                            const sessionjournal::Identity& identity) {
  auto marked = journal_->MarkAccepted(ctx, identity);
  if (!marked) return errors::Fail(TranslateJournalError(marked.error()));
  return marked;
}

errors::Status JournalAdapter::RequestCancel(const platform::sync::Context& ctx,
                                             const sessionjournal::Identity& identity) {
  auto requested = journal_->RequestCancel(ctx, identity);
  if (!requested) return errors::Fail(TranslateJournalError(requested.error()));
  return requested;
}

}  // namespace darovidiz::sessionhost::host
