/*
 * Carries the host's turn operations to the session journal and hands back its answers with
 * journal errors turned into the host's own. Operations on an existing turn, such as Complete or
 * AppendEvent, first go through ResolveIdentity, then make one journal call and translate its
 * error; Begin and DropPending pass the identity as given. The base-class defaults are built on
 * the virtual primitives: turn events are mapped to public events before AppendEvent, AppendEvents
 * or AcceptWithEvent runs, and WalkEntryOutcomes rests on EntryOutcomes, which filters Entries.
 * The adapter's one piece of state is the journal pointer, which it borrows.
 */
#include "sessionhost/host/turns/journal.h"

#include <algorithm>
#include <set>

#include "sessionhost/fault.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {

namespace errors = platform::errors;

// Tests the expired receipt first, then the table in order, so an error that matches several
// sentinels takes the first. The original error is always joined in, so errors::Is can still find
// the journal's own sentinel behind the host's.
errors::Error TranslateJournalError(const errors::Error& err) {
  if (errors::Is(err, sessionjournal::kErrReceiptExpired)) {
    return *errors::Join(
        {MakeFault("turn_receipt_expired", 409,
                   "This operation was already admitted, but its receipt has expired. It "
                   "cannot be executed again."),
         err});
  }
  // Holds pointers to the sentinels, so building the table on each call copies no error objects.
  const std::pair<const errors::Error*, const errors::Error*> table[] = {
      {&sessionjournal::kErrTurnNotFound, &kErrNotFound},
      {&sessionjournal::kErrIdempotencyConflict, &kErrConflict},
      {&sessionjournal::kErrTurnUnresolved, &kErrUnresolved},
      {&sessionjournal::kErrTurnAmbiguous, &kErrAmbiguous},
  };
  for (const auto& [from, to] : table) {
    if (errors::Is(err, *from)) return *errors::Join({*to, err});
  }
  // An error that matches nothing above reaches the caller unchanged, without a host sentinel.
  return err;
}

// The pattern of the single-turn operations below: an error from ResolveIdentity is already
// translated and is passed on as it is, while an error from the journal call is translated here.
// Translating the first one again would join a second host error to it.
errors::Result<sessionjournal::Progress> JournalAdapter::Progress(
    const platform::sync::Context& ctx, const sessionjournal::Identity& identity, int64_t cursor) {
  auto resolved = ResolveIdentity(ctx, identity);
  if (!resolved) return errors::Fail(resolved.error());
  auto progress = journal_->Progress(ctx, *resolved, cursor);
  if (!progress) return errors::Fail(TranslateJournalError(progress.error()));
  return progress;
}

errors::Status JournalAdapter::MarkAmbiguous(const platform::sync::Context& ctx,
                                             const sessionjournal::Identity& identity,
                                             std::string_view reason) {
  auto resolved = ResolveIdentity(ctx, identity);
  if (!resolved) return errors::Fail(resolved.error());
  auto marked = journal_->MarkAmbiguous(ctx, *resolved, reason);
  if (!marked) return errors::Fail(TranslateJournalError(marked.error()));
  return marked;
}

// Replaces the base default, which would fall back to a plain MarkAmbiguous and lose the stop's
// mark that HeldAtStop asks about.
errors::Status JournalAdapter::MarkAmbiguousAtStop(const platform::sync::Context& ctx,
                                                   const sessionjournal::Identity& identity,
                                                   std::string_view reason) {
  auto resolved = ResolveIdentity(ctx, identity);
  if (!resolved) return errors::Fail(resolved.error());
  auto marked = journal_->MarkAmbiguousAtStop(ctx, *resolved, reason);
  if (!marked) return errors::Fail(TranslateJournalError(marked.error()));
  return marked;
}

// Replaces the default that answers false, so here a false comes from the journal itself; a
// failure to find the turn is an error, not false.
errors::Result<bool> JournalAdapter::HeldAtStop(const platform::sync::Context& ctx,
                                                const sessionjournal::Identity& identity) {
  auto resolved = ResolveIdentity(ctx, identity);
  if (!resolved) return errors::Fail(resolved.error());
  auto held = journal_->HeldAtStop(ctx, *resolved);
  if (!held) return errors::Fail(TranslateJournalError(held.error()));
  return held;
}

// The identity goes to the journal as given, without ResolveIdentity: an empty fingerprint is not
// filled in from a stored entry, and a key with no entry yet does not fail with kErrNotFound
// before Begin is even tried.
errors::Result<sessionjournal::BeginResult> JournalAdapter::Begin(
    const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
    const std::optional<sessionjournal::BehaviorReceipt>& behavior,
    const std::optional<std::string>& public_input) {
  auto begun = journal_->Begin(ctx, identity, behavior, public_input);
  if (!begun) return errors::Fail(TranslateJournalError(begun.error()));
  return begun;
}

// Receipt and status are handed on unchecked; rules about their content are left to the journal's
// CompleteOutcome.
errors::Status JournalAdapter::Complete(const platform::sync::Context& ctx,
                                        const sessionjournal::Identity& identity,
                                        std::string_view receipt, std::string_view status) {
  auto resolved = ResolveIdentity(ctx, identity);
  if (!resolved) return errors::Fail(resolved.error());
  auto done = journal_->CompleteOutcome(ctx, *resolved, receipt, status);
  if (!done) return errors::Fail(TranslateJournalError(done.error()));
  return done;
}

errors::Status JournalAdapter::AppendEvent(const platform::sync::Context& ctx,
                                           const sessionjournal::Identity& identity,
                                           const sessionjournal::PublicEvent& event) {
  auto resolved = ResolveIdentity(ctx, identity);
  if (!resolved) return errors::Fail(resolved.error());
  auto appended = journal_->AppendPublicEvent(ctx, *resolved, event);
  if (!appended) return errors::Fail(TranslateJournalError(appended.error()));
  return appended;
}

// Resolves the identity once for the whole batch and makes a single journal call, where the base
// default would go through AppendEvent, and so through the resolution, for each event.
errors::Status JournalAdapter::AppendEvents(const platform::sync::Context& ctx,
                                            const sessionjournal::Identity& identity,
                                            std::span<const sessionjournal::PublicEvent> events) {
  auto resolved = ResolveIdentity(ctx, identity);
  if (!resolved) return errors::Fail(resolved.error());
  auto appended = journal_->AppendPublicEvents(ctx, *resolved, events);
  if (!appended) return errors::Fail(TranslateJournalError(appended.error()));
  return appended;
}

// An empty span succeeds without calling AppendEvent. With three events of which the second fails,
// DZ_TRY returns that error at once and the third is not tried.
errors::Status Journal::AppendEvents(const platform::sync::Context& ctx,
                                     const sessionjournal::Identity& identity,
                                     std::span<const sessionjournal::PublicEvent> events) {
  for (const sessionjournal::PublicEvent& event : events) DZ_TRY(AppendEvent(ctx, identity, event));
  return {};
}

// Takes scope, handle and key instead of an identity, since the fingerprint is what a caller may
// not know yet; it is read from the entry that comes back.
errors::Result<sessionjournal::Entry> JournalAdapter::Resolve(const platform::sync::Context& ctx,
                                                              const sessionjournal::Scope& scope,
                                                              std::string_view session_handle,
                                                              std::string_view idempotency_key) {
  auto entry = journal_->Resolve(ctx, scope, session_handle, idempotency_key);
  if (!entry) return errors::Fail(TranslateJournalError(entry.error()));
  return entry;
}

// A failed Resolve does not fail the call: it is stored as an element of entries, so callers must
// check each element. One element is pushed per address tried, which keeps entries[i] in step with
// addresses[i]. For three addresses where only the second has an entry, entries ends with three
// elements, found is 1, the count is 1, and progress is read for the second address if a cursor
// was given.
errors::Result<sessionjournal::Lookup> Journal::ResolveEach(
    const platform::sync::Context& ctx, std::span<const sessionjournal::Address> addresses,
    std::string_view idempotency_key, std::optional<int64_t> progress_cursor) {
  sessionjournal::Lookup out;
  std::optional<size_t> found;
  size_t entries = 0;
  for (size_t i = 0; i < addresses.size(); ++i) {
    auto entry = Resolve(ctx, addresses[i].scope, addresses[i].session_handle, idempotency_key);
    if (!entry) {
      // Must be worked out before the push, because the push moves entry away and its error could
      // no longer be read reliably.
      const bool missing = errors::Is(entry.error(), kErrNotFound);
      out.entries.push_back(std::move(entry));
      // Any error other than a missing entry ends the search with that error as the last element.
      // Later addresses stay untried and progress stays unset, since an unread address could hold
      // a second entry.
      if (!missing) return out;
      continue;
    }
    out.entries.push_back(std::move(entry));
    found = i;
    // Two entries already show that the key is not unique among the addresses, so the rest are not
    // read and no progress is chosen between them.
    if (++entries == 2) return out;
  }
  // Reached only when every address was tried, with a count of 0 or 1. A count of 1 means found is
  // set and points at a successful element, which makes the dereferences below valid.
  if (entries == 1 && progress_cursor) {
    // Takes the fingerprint from the entry just found, so Progress is asked about that very entry
    // and not about whatever the address may hold by then.
    const sessionjournal::Identity identity{
        addresses[*found].scope, addresses[*found].session_handle, std::string(idempotency_key),
        out.entries[*found]->identity.request_fingerprint};
    // A Progress error is kept inside out.progress; the entries already found are still returned.
    out.progress = Progress(ctx, identity, *progress_cursor);
  }
  return out;
}

// Errors can sit at three levels: the call itself, each entry and the progress. All three need
// translating, or a caller testing an element for kErrNotFound, as the base version does, would
// miss the journal's own not-found error.
errors::Result<sessionjournal::Lookup> JournalAdapter::ResolveEach(
    const platform::sync::Context& ctx, std::span<const sessionjournal::Address> addresses,
    std::string_view idempotency_key, std::optional<int64_t> progress_cursor) {
  auto lookup = journal_->ResolveEach(ctx, addresses, idempotency_key, progress_cursor);
  if (!lookup) return errors::Fail(TranslateJournalError(lookup.error()));
  for (auto& entry : lookup->entries) {
    if (!entry) entry = errors::Fail(TranslateJournalError(entry.error()));
  }
  // The first test asks whether progress was read at all, the second whether that read failed; an
  // unset progress stays unset.
  if (lookup->progress && !*lookup->progress)
    *lookup->progress = errors::Fail(TranslateJournalError(lookup->progress->error()));
  return lookup;
}

errors::Status JournalAdapter::MarkAccepted(const platform::sync::Context& ctx,
                                            const sessionjournal::Identity& identity) {
  auto resolved = ResolveIdentity(ctx, identity);
  if (!resolved) return errors::Fail(resolved.error());
  auto marked = journal_->MarkAccepted(ctx, *resolved);
  if (!marked) return errors::Fail(TranslateJournalError(marked.error()));
  return marked;
}

// Overrides the base version that fails with kErrUnsupported. With an empty fingerprint the
// resolution is a separate read before the joined commit, so only the accept and the event are
// atomic together.
errors::Status JournalAdapter::AcceptWithEvent(const platform::sync::Context& ctx,
                                               const sessionjournal::Identity& identity,
                                               const sessionjournal::PublicEvent& event) {
  auto resolved = ResolveIdentity(ctx, identity);
  if (!resolved) return errors::Fail(resolved.error());
  auto done = journal_->AcceptWithEvent(ctx, *resolved, event);
  if (!done) return errors::Fail(TranslateJournalError(done.error()));
  return done;
}

errors::Status JournalAdapter::RequestCancel(const platform::sync::Context& ctx,
                                             const sessionjournal::Identity& identity) {
  auto resolved = ResolveIdentity(ctx, identity);
  if (!resolved) return errors::Fail(resolved.error());
  auto requested = journal_->RequestCancel(ctx, *resolved);
  if (!requested) return errors::Fail(TranslateJournalError(requested.error()));
  return requested;
}

// Skips ResolveIdentity on purpose of the check it relies on: the journal refuses another
// fingerprint, and filling an empty one from the stored entry would make that comparison match by
// construction.
errors::Result<bool> JournalAdapter::DropPending(const platform::sync::Context& ctx,
                                                 const sessionjournal::Identity& identity) {
  auto dropped = journal_->DropPending(ctx, identity);
  if (!dropped) return errors::Fail(TranslateJournalError(dropped.error()));
  return dropped;
}

// The adapter keeps a raw pointer and does not own it, so the journal must outlive the adapter.
// The methods use that pointer without a null check, which is why a null journal yields no adapter
// here.
std::unique_ptr<JournalAdapter> JournalAdapter::Adapt(sessionjournal::Journal* journal) {
  if (journal == nullptr) return nullptr;
  return std::make_unique<JournalAdapter>(journal);
}

// With an empty fingerprint this returns the stored entry's whole identity, not the given one with
// a field patched in. A missing entry ends the caller's operation here, before its own journal
// call. The error is translated in this place so that callers can pass it straight on.
errors::Result<sessionjournal::Identity> JournalAdapter::ResolveIdentity(
    const platform::sync::Context& ctx, const sessionjournal::Identity& identity) {
  if (!identity.request_fingerprint.empty()) return identity;
  auto entry =
      journal_->Resolve(ctx, identity.scope, identity.session_handle, identity.idempotency_key);
  if (!entry) return errors::Fail(TranslateJournalError(entry.error()));
  return entry->identity;
}

// Not virtual: implementations supply AppendEvent, and the mapping in PublicEventOf stays the same
// for all of them.
errors::Status Journal::AppendTurnEvent(const platform::sync::Context& ctx,
                                        const sessionjournal::Identity& identity,
                                        const TurnJournalEvent& event) {
  auto public_event = PublicEventOf(event);
  if (!public_event) return errors::Fail(public_event.error());
  return AppendEvent(ctx, identity, *public_event);
}

errors::Status Journal::AcceptWithEvent(const platform::sync::Context&,
                                        const sessionjournal::Identity&,
                                        const sessionjournal::PublicEvent&) {
  return errors::Fail(kErrUnsupported);
}

// Fails instead of answering false, because false would claim that no pending entry exists, which
// this default has not looked up.
errors::Result<bool> Journal::DropPending(const platform::sync::Context&,
                                          const sessionjournal::Identity&) {
  return errors::Fail(kErrUnsupported);
}

errors::Status Journal::AcceptWithTurnEvent(const platform::sync::Context& ctx,
                                            const sessionjournal::Identity& identity,
                                            const TurnJournalEvent& event) {
  auto public_event = PublicEventOf(event);
  if (!public_event) return errors::Fail(public_event.error());
  return AcceptWithEvent(ctx, identity, *public_event);
}

// Maps first and appends once, so a journal that overrides AppendEvents receives the events as one
// batch. With five events of which the third does not map, the first two are appended together,
// the third's error is returned, and the last two are not looked at.
errors::Status Journal::AppendTurnEvents(const platform::sync::Context& ctx,
                                         const sessionjournal::Identity& identity,
                                         std::span<const TurnJournalEvent> events) {
  // The events up to the first that does not map are appended, then its error answers.
  std::vector<sessionjournal::PublicEvent> mapped;
  // Keeps a copy of the error, since public_event is gone once the loop is left and the append
  // comes before the answer.
  std::optional<errors::Error> refused;
  for (const TurnJournalEvent& event : events) {
    auto public_event = PublicEventOf(event);
    if (!public_event) {
      refused = public_event.error();
      break;
    }
    mapped.push_back(std::move(*public_event));
  }
  // Skipped when the span is empty or the first event is refused, so the journal is not touched
  // then. If the append itself fails, DZ_TRY returns that error and the mapping error is dropped,
  // as the failed append comes earlier in the order of events.
  if (!mapped.empty()) DZ_TRY(AppendEvents(ctx, identity, mapped));
  if (refused) return errors::Fail(*refused);
  return {};
}

// With an empty fingerprint the entry is read twice, by Resolve and then by Get, and the answer is
// the state seen by the second read.
errors::Result<sessionjournal::Entry> JournalAdapter::Lookup(
    const platform::sync::Context& ctx, const sessionjournal::Identity& identity) {
  auto resolved = ResolveIdentity(ctx, identity);
  if (!resolved) return errors::Fail(resolved.error());
  auto entry = journal_->Get(ctx, *resolved);
  if (!entry) return errors::Fail(TranslateJournalError(entry.error()));
  return entry;
}

errors::Result<std::vector<sessionjournal::Entry>> JournalAdapter::Entries(
    const platform::sync::Context& ctx, const sessionjournal::Identity& identity) {
  auto entries = journal_->ListScope(ctx, identity.scope);
  if (!entries) return errors::Fail(TranslateJournalError(entries.error()));
  return entries;
}

errors::Result<std::vector<sessionjournal::Entry>> JournalAdapter::EntriesOf(
    const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
    std::span<const std::string> handles, size_t limit) {
  // No handles or a zero limit can select nothing, so the answer is an empty list without a
  // journal call; a zero is therefore never left for the journal to interpret.
  if (handles.empty() || limit == 0) return std::vector<sessionjournal::Entry>{};
  // The cap is applied while the value is still a size_t, because the largest size_t would turn
  // negative when cast to int64_t. A limit of 50 stays 50, and the largest possible one becomes
  // 1073741824.
  auto entries = journal_->ListHandles(ctx, identity.scope, handles,
                                       static_cast<int64_t>(std::min(limit, size_t{1} << 30)));
  if (!entries) return errors::Fail(TranslateJournalError(entries.error()));
  return entries;
}

// Unlike EntriesOf, an empty handle list is passed on to the journal, so its errors still surface.
errors::Result<std::vector<sessionjournal::EntryOutcome>> JournalAdapter::EntryOutcomes(
    const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
    std::span<const std::string> handles) {
  auto outcomes = journal_->ListScopeOutcomes(ctx, identity.scope, handles);
  if (!outcomes) return errors::Fail(TranslateJournalError(outcomes.error()));
  return outcomes;
}

// The journal calls the walk directly, so rows may have been visited before an error comes back; a
// caller should use what the walk gathered only after success.
errors::Status JournalAdapter::WalkEntryOutcomes(const platform::sync::Context& ctx,
                                                 const sessionjournal::Identity& identity,
                                                 std::span<const std::string> handles,
                                                 sessionjournal::OutcomeWalk& walk) {
  errors::Status walked = journal_->WalkScopeOutcomes(ctx, identity.scope, handles, walk);
  if (!walked) return errors::Fail(TranslateJournalError(walked.error()));
  return {};
}

// On success the optional is always set, even around an empty list, because nullopt tells the
// caller that the journal lacks this read. The identities go through as given, with no fingerprint
// filled in.
errors::Result<std::optional<std::vector<std::vector<sessionjournal::Task>>>>
JournalAdapter::TaskLists(const platform::sync::Context& ctx,
                          std::span<const sessionjournal::Identity> identities) {
  auto tasks = journal_->TaskLists(ctx, identities);
  if (!tasks) return errors::Fail(TranslateJournalError(tasks.error()));
  return std::optional<std::vector<std::vector<sessionjournal::Task>>>(std::move(*tasks));
}

errors::Result<std::optional<std::vector<sessionjournal::EntryTasks>>>
JournalAdapter::EntriesWithTasks(const platform::sync::Context& ctx,
                                 const sessionjournal::Identity& identity,
                                 std::span<const std::string> handles, size_t limit) {
  // Returns a set optional holding an empty list. A bare nullopt would wrongly say that the
  // combined read is not offered and send the caller to EntriesOf and TaskLists.
  if (handles.empty() || limit == 0)
    return std::optional<std::vector<sessionjournal::EntryTasks>>(
        std::vector<sessionjournal::EntryTasks>{});
  auto read = journal_->ListHandleTasks(ctx, identity.scope, handles,
                                        static_cast<int64_t>(std::min(limit, size_t{1} << 30)));
  if (!read) return errors::Fail(TranslateJournalError(read.error()));
  return std::optional<std::vector<sessionjournal::EntryTasks>>(std::move(*read));
}

// Reads the whole scope and then filters, so the cost follows the size of the scope and not the
// limit. The set holds views into handles, which stay valid for the call, and repeated handles
// collapse into one.
errors::Result<std::vector<sessionjournal::Entry>> JournalEntries::EntriesOf(
    const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
    std::span<const std::string> handles, size_t limit) {
  const std::set<std::string_view> wanted(handles.begin(), handles.end());
  std::vector<sessionjournal::Entry> out;
  for (sessionjournal::Entry& e : DZ_TRY(Entries(ctx, identity))) {
    // Checked before the entry is considered, so a limit of 0 yields an empty list. As entries
    // arrive newest update first, the limit keeps the newest matches.
    if (out.size() == limit) break;
    if (wanted.contains(e.identity.session_handle)) out.push_back(std::move(e));
  }
  return out;
}

// Each entry is tested once against the list, so a handle given twice does not duplicate its rows,
// and an empty list matches nothing.
errors::Result<std::vector<sessionjournal::EntryOutcome>> JournalEntries::EntryOutcomes(
    const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
    std::span<const std::string> handles) {
  std::vector<sessionjournal::EntryOutcome> out;
  for (sessionjournal::Entry& e : DZ_TRY(Entries(ctx, identity))) {
    if (std::find(handles.begin(), handles.end(), e.identity.session_handle) == handles.end())
      continue;
    // The values are matched to EntryOutcome's members by position, so this order must follow the
    // order of that type's members. Moving is fine because the entry is not used again after its
    // handle was compared above.
    out.push_back({std::move(e.identity.session_handle), std::move(e.identity.idempotency_key),
                   std::move(e.identity.request_fingerprint), std::move(e.status),
                   std::move(e.receipt)});
  }
  return out;
}

// Collects every outcome before touching the walk, so in this version a failed read returns with
// the walk neither restarted nor shown any row.
errors::Status JournalEntries::WalkEntryOutcomes(const platform::sync::Context& ctx,
                                                 const sessionjournal::Identity& identity,
                                                 std::span<const std::string> handles,
                                                 sessionjournal::OutcomeWalk& walk) {
  const std::vector<sessionjournal::EntryOutcome> outcomes =
      DZ_TRY(EntryOutcomes(ctx, identity, handles));
  // Called once before the first row, and also when there are no rows, so that a walk used earlier
  // does not keep its old results.
  walk.Restart();
  for (const sessionjournal::EntryOutcome& e : outcomes)
    walk.Visit({e.session_handle, e.idempotency_key, e.request_fingerprint, e.status, e.receipt});
  return {};
}

// The identities are passed on without resolving fingerprints, so callers should give the ones the
// entries were stored with.
errors::Result<std::vector<std::optional<sessionjournal::ExecutionState>>>
JournalAdapter::Executions(const platform::sync::Context& ctx,
                           std::span<const sessionjournal::Identity> identities) {
  auto states = journal_->Executions(ctx, identities);
  if (!states) return errors::Fail(TranslateJournalError(states.error()));
  return states;
}

errors::Result<std::vector<sessionjournal::Entry>> JournalAdapter::Recover(
    const platform::sync::Context& ctx,
    const std::function<bool(const sessionjournal::Entry&)>& live) {
  // Calling an empty std::function throws std::bad_function_call, so it is refused before the
  // journal starts its recovery. The sentinel is the host's own and needs no translation.
  if (!live) return errors::Fail(kErrInvalidRequest);
  auto entries = journal_->Recover(ctx, live);
  if (!entries) return errors::Fail(TranslateJournalError(entries.error()));
  return entries;
}

// Passes only workspace, agent, host and session handle, so the result spans the turns of that
// session whatever key the identity carries. The limit is not clamped here as it is in EntriesOf;
// callers must keep it in range.
errors::Result<std::vector<sessionjournal::Entry>> JournalAdapter::ContextHistory(
    const platform::sync::Context& ctx, const sessionjournal::Identity& identity, int64_t limit) {
  auto entries =
      journal_->ListSessionHistory(ctx, identity.scope.workspace_id, identity.scope.agent_id,
                                   identity.scope.host_id, identity.session_handle, limit);
  if (!entries) return errors::Fail(TranslateJournalError(entries.error()));
  return entries;
}

// A failed read is an error and must not be taken as false, which means that the journal was read
// and holds nothing.
errors::Result<bool> JournalAdapter::HasSessionHistory(const platform::sync::Context& ctx,
                                                       const sessionjournal::Identity& identity) {
  auto held = journal_->HasSessionHistory(ctx, identity.scope.workspace_id, identity.scope.agent_id,
                                          identity.scope.host_id, identity.session_handle);
  if (!held) return errors::Fail(TranslateJournalError(held.error()));
  return held;
}

}  // namespace darovidiz::sessionhost::host
