// The host's interface to the turn journal, and its adapter over the session journal: journal
// errors become the host's sentinels (kept joined with the journal's own error) or the fault
// "turn_receipt_expired".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "sessionjournal/sessionjournal.h"

namespace darovidiz::sessionhost::host {

struct TurnJournalEvent;

class Journal {
 public:
  virtual ~Journal() = default;
  virtual platform::errors::Result<sessionjournal::Progress> Progress(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      int64_t cursor) = 0;
  virtual platform::errors::Status MarkAmbiguous(const platform::sync::Context& ctx,
                                                 const sessionjournal::Identity& identity,
                                                 std::string_view reason) = 0;
  // MarkAmbiguous of a turn the daemon's own stop held, its reason its own, with the stop's mark
  // kept beside it so that the next start's recovery may end it. By default a plain
  // MarkAmbiguous: a journal without the mark keeps the turn held as any other.
  virtual platform::errors::Status MarkAmbiguousAtStop(const platform::sync::Context& ctx,
                                                       const sessionjournal::Identity& identity,
                                                       std::string_view reason) {
    return MarkAmbiguous(ctx, identity, reason);
  }
  virtual platform::errors::Result<sessionjournal::BeginResult> Begin(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      const std::optional<sessionjournal::BehaviorReceipt>& behavior,
      const std::optional<std::string>& public_input) = 0;
  virtual platform::errors::Status Complete(const platform::sync::Context& ctx,
                                            const sessionjournal::Identity& identity,
                                            std::string_view receipt, std::string_view status) = 0;
  virtual platform::errors::Status AppendEvent(const platform::sync::Context& ctx,
                                               const sessionjournal::Identity& identity,
                                               const sessionjournal::PublicEvent& event) = 0;
  // The entry of a turn key under one session handle, whatever its fingerprint.
  virtual platform::errors::Result<sessionjournal::Entry> Resolve(
      const platform::sync::Context& ctx, const sessionjournal::Scope& scope,
      std::string_view session_handle, std::string_view idempotency_key) = 0;
  // Resolve of one turn key under each address in order, up to the first answer that is not
  // kErrNotFound or the second entry; with progress_cursor, when exactly one entry was found
  // and nothing failed, also Progress after the cursor under that entry's identity. By default
  // one Resolve per address and one Progress; the adapter reads it all in one transaction.
  virtual platform::errors::Result<sessionjournal::Lookup> ResolveEach(
      const platform::sync::Context& ctx, std::span<const sessionjournal::Address> addresses,
      std::string_view idempotency_key, std::optional<int64_t> progress_cursor);
  // AppendEvent of each event in order, stopping at the first that fails (the ones before it
  // stay appended) with its error. By default one AppendEvent each; the adapter appends them
  // in one transaction.
  virtual platform::errors::Status AppendEvents(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      std::span<const sessionjournal::PublicEvent> events);
  // The provider took the turn: a pending entry becomes accepted.
  virtual platform::errors::Status MarkAccepted(const platform::sync::Context& ctx,
                                                const sessionjournal::Identity& identity) = 0;
  // MarkAccepted and AppendEvent of the turn's first event in one commit, or an error with
  // nothing written (the caller then takes the two steps). By default it writes nothing and
  // fails: a journal without the joined commit is always asked for the two steps.
  virtual platform::errors::Status AcceptWithEvent(const platform::sync::Context& ctx,
                                                   const sessionjournal::Identity& identity,
                                                   const sessionjournal::PublicEvent& event);
  // Records a cancel request; progress then reports cancel_requested.
  virtual platform::errors::Status RequestCancel(const platform::sync::Context& ctx,
                                                 const sessionjournal::Identity& identity) = 0;
  // Removes the pending entry of a turn that never reached its runtime (true), or finds none
  // (false); refused for an entry past pending, one whose cancel was asked or another
  // fingerprint. By default it removes nothing and fails: such a journal keeps every entry.
  virtual platform::errors::Result<bool> DropPending(const platform::sync::Context& ctx,
                                                     const sessionjournal::Identity& identity);
  // The change notices of the turns, keyed by TurnChangeKey; none from a journal that gives
  // none, whose readers then only poll.
  virtual const platform::sync::Changes* TurnChanges() const { return nullptr; }

  // Maps the turn event to its public event (refused with kErrInvalidRequest before the journal
  // is touched), then appends it. Every event of a turn goes in through here.
  platform::errors::Status AppendTurnEvent(const platform::sync::Context& ctx,
                                           const sessionjournal::Identity& identity,
                                           const TurnJournalEvent& event);
  // AcceptWithEvent of the turn event's public event (refused before the journal is touched).
  platform::errors::Status AcceptWithTurnEvent(const platform::sync::Context& ctx,
                                               const sessionjournal::Identity& identity,
                                               const TurnJournalEvent& event);
  // AppendTurnEvent of each event in order, stopping at the first that fails.
  platform::errors::Status AppendTurnEvents(const platform::sync::Context& ctx,
                                            const sessionjournal::Identity& identity,
                                            std::span<const TurnJournalEvent> events);
};

// The entries of one journal scope: the optional capability the edit review asks its journal
// for.
class JournalEntries {
 public:
  virtual ~JournalEntries() = default;
  // The entries of the identity's scope (its other fields are not used), newest update first.
  virtual platform::errors::Result<std::vector<sessionjournal::Entry>> Entries(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity) = 0;
  // The entries of the identity's scope under the given session handles, in Entries' order, at
  // most limit. This one filters Entries; a journal that can read by handle does so instead.
  virtual platform::errors::Result<std::vector<sessionjournal::Entry>> EntriesOf(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      std::span<const std::string> handles, size_t limit);
  // The entries of Entries under the given session handles, in its order and under its cap
  // (EntriesOf reads each handle whole instead), with only the members of EntryOutcome; its
  // errors as Entries gives them. This one filters Entries; a journal that can read only those
  // members does so instead.
  virtual platform::errors::Result<std::vector<sessionjournal::EntryOutcome>> EntryOutcomes(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      std::span<const std::string> handles);
  // EntryOutcomes' rows shown to the walk one by one, its errors as EntryOutcomes gives them
  // (whatever the walk saw before). This one walks EntryOutcomes' copies; a journal that can show
  // its rows in place does so instead.
  virtual platform::errors::Status WalkEntryOutcomes(const platform::sync::Context& ctx,
                                                     const sessionjournal::Identity& identity,
                                                     std::span<const std::string> handles,
                                                     sessionjournal::OutcomeWalk& walk);
  // The current tasks of each turn in one read, in the identities' order; nullopt from a journal
  // that reads them only through Progress.
  virtual platform::errors::Result<std::optional<std::vector<std::vector<sessionjournal::Task>>>>
  TaskLists(const platform::sync::Context&, std::span<const sessionjournal::Identity>) {
    return std::optional<std::vector<std::vector<sessionjournal::Task>>>();
  }
  // EntriesOf's entries, each with its current tasks, in one read; nullopt from a journal that
  // reads them only through EntriesOf and TaskLists.
  virtual platform::errors::Result<std::optional<std::vector<sessionjournal::EntryTasks>>>
  EntriesWithTasks(const platform::sync::Context&, const sessionjournal::Identity&,
                   std::span<const std::string>, size_t) {
    return std::optional<std::vector<sessionjournal::EntryTasks>>();
  }
  // The execution state of each entry, in their order (none while it is empty), in one read.
  virtual platform::errors::Result<std::vector<std::optional<sessionjournal::ExecutionState>>>
  Executions(const platform::sync::Context& ctx,
             std::span<const sessionjournal::Identity> identities) = 0;
};

// Start-up recovery of the journal: the optional capability the host's recovery asks its
// journal for.
class JournalRecovery {
 public:
  virtual ~JournalRecovery() = default;
  // Marks the pending and accepted entries for which live answers false as ambiguous
  // ("process_recovery", receipt cleared) and gives those; live must be set and must not call
  // the journal.
  virtual platform::errors::Result<std::vector<sessionjournal::Entry>> Recover(
      const platform::sync::Context& ctx,
      const std::function<bool(const sessionjournal::Entry&)>& live) = 0;
  // Whether the daemon's own stop held the entry (MarkAmbiguousAtStop); false from a journal
  // that keeps no such mark.
  virtual platform::errors::Result<bool> HeldAtStop(const platform::sync::Context&,
                                                    const sessionjournal::Identity&) {
    return false;
  }
};

// The journal error as the host reports it.
//
// The adapter's operations on one turn take an identity whose request fingerprint may be empty:
// the entry of that address is then resolved first and the operation acts on it under its
// stored fingerprint (two journal transactions). A given fingerprint is used as it is.
platform::errors::Error TranslateJournalError(const platform::errors::Error& err);

// The key of a turn's change notices.
inline std::string TurnChangeKey(const sessionjournal::Identity& identity) {
  return sessionjournal::Journal::TurnChangeKey(identity);
}

class JournalAdapter final : public Journal, public JournalEntries, public JournalRecovery {
 public:
  explicit JournalAdapter(sessionjournal::Journal* journal) : journal_(journal) {}
  // An adapter over the journal, or none without one.
  static std::unique_ptr<JournalAdapter> Adapt(sessionjournal::Journal* journal);
  platform::errors::Result<sessionjournal::Progress> Progress(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      int64_t cursor) override;
  platform::errors::Status MarkAmbiguous(const platform::sync::Context& ctx,
                                         const sessionjournal::Identity& identity,
                                         std::string_view reason) override;
  platform::errors::Status MarkAmbiguousAtStop(const platform::sync::Context& ctx,
                                               const sessionjournal::Identity& identity,
                                               std::string_view reason) override;
  platform::errors::Result<bool> HeldAtStop(const platform::sync::Context& ctx,
                                            const sessionjournal::Identity& identity) override;
  platform::errors::Result<sessionjournal::BeginResult> Begin(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      const std::optional<sessionjournal::BehaviorReceipt>& behavior,
      const std::optional<std::string>& public_input) override;
  platform::errors::Status Complete(const platform::sync::Context& ctx,
                                    const sessionjournal::Identity& identity,
                                    std::string_view receipt, std::string_view status) override;
  platform::errors::Status AppendEvent(const platform::sync::Context& ctx,
                                       const sessionjournal::Identity& identity,
                                       const sessionjournal::PublicEvent& event) override;
  platform::errors::Status AppendEvents(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      std::span<const sessionjournal::PublicEvent> events) override;
  platform::errors::Result<sessionjournal::Entry> Resolve(
      const platform::sync::Context& ctx, const sessionjournal::Scope& scope,
      std::string_view session_handle, std::string_view idempotency_key) override;
  platform::errors::Result<sessionjournal::Lookup> ResolveEach(
      const platform::sync::Context& ctx, std::span<const sessionjournal::Address> addresses,
      std::string_view idempotency_key, std::optional<int64_t> progress_cursor) override;
  platform::errors::Status MarkAccepted(const platform::sync::Context& ctx,
                                        const sessionjournal::Identity& identity) override;
  platform::errors::Status AcceptWithEvent(const platform::sync::Context& ctx,
                                           const sessionjournal::Identity& identity,
                                           const sessionjournal::PublicEvent& event) override;
  platform::errors::Status RequestCancel(const platform::sync::Context& ctx,
                                         const sessionjournal::Identity& identity) override;
  platform::errors::Result<bool> DropPending(const platform::sync::Context& ctx,
                                             const sessionjournal::Identity& identity) override;
  const platform::sync::Changes* TurnChanges() const override { return &journal_->TurnChanges(); }

  // The entry of the identity.
  platform::errors::Result<sessionjournal::Entry> Lookup(const platform::sync::Context& ctx,
                                                         const sessionjournal::Identity& identity);
  // The entries of the identity's scope (its other fields are not used), newest update first.
  platform::errors::Result<std::vector<sessionjournal::Entry>> Entries(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity) override;
  platform::errors::Result<std::vector<sessionjournal::Entry>> EntriesOf(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      std::span<const std::string> handles, size_t limit) override;
  platform::errors::Result<std::vector<sessionjournal::EntryOutcome>> EntryOutcomes(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      std::span<const std::string> handles) override;
  platform::errors::Status WalkEntryOutcomes(const platform::sync::Context& ctx,
                                             const sessionjournal::Identity& identity,
                                             std::span<const std::string> handles,
                                             sessionjournal::OutcomeWalk& walk) override;
  platform::errors::Result<std::optional<std::vector<std::vector<sessionjournal::Task>>>> TaskLists(
      const platform::sync::Context& ctx,
      std::span<const sessionjournal::Identity> identities) override;
  platform::errors::Result<std::optional<std::vector<sessionjournal::EntryTasks>>> EntriesWithTasks(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity,
      std::span<const std::string> handles, size_t limit) override;
  platform::errors::Result<std::vector<std::optional<sessionjournal::ExecutionState>>> Executions(
      const platform::sync::Context& ctx,
      std::span<const sessionjournal::Identity> identities) override;
  platform::errors::Result<std::vector<sessionjournal::Entry>> Recover(
      const platform::sync::Context& ctx,
      const std::function<bool(const sessionjournal::Entry&)>& live) override;
  // The newest entries of the identity's session handle; limit 1 to 128.
  platform::errors::Result<std::vector<sessionjournal::Entry>> ContextHistory(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity, int64_t limit);
  // Whether the journal holds any entry, or any expired identity, under the identity's
  // workspace, agent, host and session handle (its key and fingerprint are not used).
  platform::errors::Result<bool> HasSessionHistory(const platform::sync::Context& ctx,
                                                   const sessionjournal::Identity& identity);

 private:
  // The identity with its stored fingerprint when the given one is empty.
  platform::errors::Result<sessionjournal::Identity> ResolveIdentity(
      const platform::sync::Context& ctx, const sessionjournal::Identity& identity);

  sessionjournal::Journal* journal_;
};

}  // namespace darovidiz::sessionhost::host
