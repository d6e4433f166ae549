// The session turn journal: the durable record of prompt turns per session handle in its own
// SQLite file (session-journal.db), with each turn's public events, folded progress, retention
// and recovery after a restart.
//
// Every operation checks its arguments first (those errors come back as they are), then runs as
// one immediate transaction on the journal's single connection; an error from inside the
// transaction comes back as one of the sentinels below, unchanged, or behind
// "session journal storage failure: ". Any error leaves the journal unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/sidestore/sidestore.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/sync/changes.h"
#include "platform/sync/context.h"
#include "platform/time/time.h"
#include "sessionjournal/records.h"

namespace darovidiz::sessionjournal {

namespace sync = platform::sync;

inline const Error kErrReceiptExpired =
    Error("session journal receipt expired; operation cannot be executed again");
inline const Error kErrTurnNotFound = Error("session journal turn not found");
inline const Error kErrIdempotencyConflict = Error("session journal idempotency conflict");
inline const Error kErrTurnUnresolved = Error("session journal turn is unresolved");
inline const Error kErrTurnAmbiguous = Error("session journal turn is ambiguous");
inline const Error kErrCapacityExhausted = Error("session journal capacity exhausted");
// The file is (or holds the tables of) the predecessor runtime's journal.
inline const Error kErrPredecessorJournal =
    Error("Python runtime turn journal requires explicit import");

// The journal's schema version.
inline constexpr std::string_view kSchemaVersion = "6";
// The reason recovery gives the turns it settles.
inline constexpr std::string_view kProcessRecovery = "process_recovery";
// The reasons with which the daemon's own stop holds the turns it ended: one that reached its
// runtime after the stop began, and one the stop cancelled before it proved an end. Their
// runtime goes with the stopping process, as a crashed process's does, so the next start's
// recovery completes them as it completes the turns a crash left open.
inline constexpr std::string_view kHostShutdownBeforeDispatch = "host_shutdown_before_dispatch";
inline constexpr std::string_view kHostShutdownUnresolved = "host_shutdown_unresolved";
// Whether an ambiguous entry with this reason may still be completed: it was held by the
// daemon's own end (a crash's recovery or a stop), never by a fault of a live runtime.
inline bool SettledByRecovery(std::string_view reason) {
  return reason == kProcessRecovery || reason == kHostShutdownBeforeDispatch ||
         reason == kHostShutdownUnresolved;
}

// The settings of New; zero or negative values take the defaults.
struct Options {
  std::chrono::nanoseconds busy_timeout{0};      // default 5 s
  int64_t max_records = 0;                       // default 1024
  std::chrono::milliseconds retention{0};        // default 30 days
  int64_t max_public_events = 0;                 // default 256
  const platform::time::Clock* clock = nullptr;  // default: the system clock
};

// "execute": a new pending entry was created and the caller runs the turn; "replay": the turn
// completed before and the caller returns the stored outcome.
inline constexpr std::string_view kExecute = "execute";
inline constexpr std::string_view kReplay = "replay";

struct BeginResult {
  std::string disposition;
  Entry entry;
};

// The file name of the predecessor runtime's journal, beside session-journal.db.
inline constexpr std::string_view kPredecessorJournalFileName = "turn-journal.sqlite3";

// What an import of a predecessor journal read and wrote.
struct ImportResult {
  std::string source_path;
  int64_t schema_version = 0;
  // Rows read from the source.
  int64_t entries = 0;
  int64_t events = 0;
  int64_t progress_rows = 0;
  std::string source_digest;
  // Rows written by this call.
  int64_t imported_entries = 0;
  int64_t imported_events = 0;
  int64_t imported_progress_rows = 0;
  // Rows left out because the journal could not read them back (a turn's receipt above its
  // bound with its events and progress, an event its reads refuse).
  int64_t skipped_rows = 0;
  // The ledger already held this content (under any path): nothing was written.
  bool already_imported = false;
  // The ledger holds this path with other content, or holds an earlier import and the journal
  // already holds (or has let expire) one of this source's turns (the predecessor imported
  // before, changed and reached through another path): nothing was written.
  bool source_changed = false;
};

class Journal {
 public:
  // Opens (creating or migrating) the journal file at path, which must be absolute and must be
  // neither a symbolic link nor reached through one; missing directories are made 0700 and the
  // file ends 0600.
  static Result<std::unique_ptr<Journal>> New(std::string_view path, const Options& options = {});
  ~Journal();

  Status Close();

  // Whether the file holds exactly the tables and columns of this schema version.
  Status VerifyDatabaseOwnership(const sync::Context& ctx);

  // Admits a turn: "execute" with the new pending entry, or "replay" with the completed one.
  Result<BeginResult> Begin(const sync::Context& ctx, const Identity& identity,
                            const std::optional<BehaviorReceipt>& behavior,
                            const std::optional<std::string>& public_input);
  Status MarkAccepted(const sync::Context& ctx, const Identity& identity);
  // Removes the pending entry of a turn that never reached its runtime, with its events and
  // progress, so that the turn may begin again under another identity: true when it was
  // removed, false when there is none; kErrIdempotencyConflict for another fingerprint,
  // kErrTurnUnresolved for an entry past pending or one whose cancel was asked.
  Result<bool> DropPending(const sync::Context& ctx, const Identity& identity);
  // MarkAccepted, then AppendPublicEvent of the turn's first event, in one transaction: either
  // both are written or neither is, and the error is the first step's that refused.
  Status AcceptWithEvent(const sync::Context& ctx, const Identity& identity,
                         const PublicEvent& event);
  // Completes the turn with its redacted receipt (1 byte to 2 MiB) and appends its terminal
  // event; status is "completed", "failed" or "interrupted".
  Status CompleteOutcome(const sync::Context& ctx, const Identity& identity,
                         std::string_view receipt, std::string_view status);
  Status MarkAmbiguous(const sync::Context& ctx, const Identity& identity, std::string_view reason);
  // MarkAmbiguous, with the mark that the daemon's own stop held the turn kept beside its
  // reason in the same commit: the runtime that ran it goes with the stopping process, so the
  // next start's recovery may still complete it (CompleteOutcome takes it).
  Status MarkAmbiguousAtStop(const sync::Context& ctx, const Identity& identity,
                             std::string_view reason);
  // Whether the turn was held by the daemon's own stop (MarkAmbiguousAtStop).
  Result<bool> HeldAtStop(const sync::Context& ctx, const Identity& identity);
  Status RequestCancel(const sync::Context& ctx, const Identity& identity);
  Result<Entry> Get(const sync::Context& ctx, const Identity& identity);
  // The entry of a turn key whatever its fingerprint.
  Result<Entry> Resolve(const sync::Context& ctx, const Scope& scope,
                        std::string_view session_handle, std::string_view idempotency_key);
  // Resolve of one turn key under each address in order, all in one transaction: an entry or
  // Resolve's error per address, up to the first error that is not kErrTurnNotFound or the
  // second entry. With progress_cursor, when exactly one entry was found and nothing failed,
  // also that turn's Progress after the cursor, read in the same transaction (a read-only one).
  Result<Lookup> ResolveEach(const sync::Context& ctx, std::span<const Address> addresses,
                             std::string_view idempotency_key,
                             std::optional<int64_t> progress_cursor);
  // The scope's entries, newest update first, at most the record cap.
  Result<std::vector<Entry>> ListScope(const sync::Context& ctx, const Scope& scope);
  // The entries of ListScope under the given session handles, in its order and under its cap
  // (unlike ListHandles, which reads each handle whole), with only the members of EntryOutcome.
  // The same rows are read and checked as ListScope checks them, so it refuses and fails exactly
  // as ListScope does; rows under other handles are not copied.
  Result<std::vector<EntryOutcome>> ListScopeOutcomes(const sync::Context& ctx, const Scope& scope,
                                                      std::span<const std::string> handles);
  // ListScopeOutcomes' rows shown to the walk one by one as views into the row being read, with
  // no copy; it fails exactly as ListScopeOutcomes does (whatever the walk saw before).
  Status WalkScopeOutcomes(const sync::Context& ctx, const Scope& scope,
                           std::span<const std::string> handles, OutcomeWalk& walk);
  // The scope's entries under the given session handles (at most 4,096 of them), newest update
  // first as ListScope orders them, at most limit (at least 1; above the record cap, the cap);
  // each handle is read by
  // its own key range, so the cost follows the entries asked for, not the scope.
  Result<std::vector<Entry>> ListHandles(const sync::Context& ctx, const Scope& scope,
                                         std::span<const std::string> handles, int64_t limit);
  // ListHandles' entries, each with its current tasks (as TaskLists reads them), in one snapshot.
  Result<std::vector<EntryTasks>> ListHandleTasks(const sync::Context& ctx, const Scope& scope,
                                                  std::span<const std::string> handles,
                                                  int64_t limit);
  // Marks every pending or accepted entry that live rejects as ambiguous ("process_recovery")
  // and returns those. live runs inside the transaction and must not call the journal.
  Result<std::vector<Entry>> Recover(const sync::Context& ctx,
                                     const std::function<bool(const Entry&)>& live);

  // The newest entries of one session handle (created time, then key, descending); limit 1..128.
  Result<std::vector<Entry>> ListSessionHistory(const sync::Context& ctx,
                                                std::string_view workspace_id,
                                                std::string_view agent_id, std::string_view host_id,
                                                std::string_view session_handle, int64_t limit);
  // Whether the session handle ever had a turn, pruned ones included.
  Result<bool> HasSessionHistory(const sync::Context& ctx, std::string_view workspace_id,
                                 std::string_view agent_id, std::string_view host_id,
                                 std::string_view session_handle);

  // Validates, numbers, stores and folds one public event of a pending or accepted turn.
  Status AppendPublicEvent(const sync::Context& ctx, const Identity& identity,
                           const PublicEvent& event);
  // AppendPublicEvent of each event in order, in one transaction, stopping at the first that
  // fails: the events before it stay appended and its error is returned.
  Status AppendPublicEvents(const sync::Context& ctx, const Identity& identity,
                            std::span<const PublicEvent> events);
  // The turn's snapshot and its kept events with a cursor above cursor.
  // The current tasks of each turn, in the identities' order, read in one snapshot (without the
  // events, text and state Progress also reads).
  Result<std::vector<std::vector<Task>>> TaskLists(const sync::Context& ctx,
                                                   std::span<const Identity> identities);
  Result<sessionjournal::Progress> Progress(const sync::Context& ctx, const Identity& identity,
                                            int64_t cursor);
  // The execution state of each turn, in their order (none while it is empty), read in one
  // read-only transaction; a turn not found, or a progress row or event of one that no longer
  // decodes, fails the read as Progress does.
  Result<std::vector<std::optional<ExecutionState>>> Executions(
      const sync::Context& ctx, std::span<const Identity> identities);

  // Moves the turns, public events and progress rows of the predecessor journal at
  // source_path (absolute) into this journal once, in one transaction with a row of the import
  // ledger; the source is opened read-only. A repeat on unchanged content writes nothing.
  Result<ImportResult> ImportPythonJournal(const sync::Context& ctx, std::string_view source_path);

  // Notices of change by turn: each write of a turn names the turn's TurnChangeKey once its
  // transaction has ended (whatever its outcome), so that a reader following the turn wakes at
  // once rather than at its next poll.
  const sync::Changes& TurnChanges() const { return changes_; }
  static std::string TurnChangeKey(const Identity& identity);

  int64_t max_records() const { return max_records_; }
  int64_t max_public_events() const { return max_public_events_; }
  std::chrono::milliseconds retention() const { return retention_; }

 private:
  Journal() = default;
  void Changed(const Identity& identity) { changes_.Notify(TurnChangeKey(identity)); }
  sync::Changes changes_;
  Status Tx(const sync::Context& ctx, const std::function<Status(platform::sql::Tx&)>& body);
  // A deferred read-only transaction: a read that writes nothing takes no write lock.
  Status ReadTx(const sync::Context& ctx, const std::function<Status(platform::sql::Tx&)>& body);
  Instant Now() const;
  // AppendPublicEvent, with the turn accepted first in its transaction when accept is set.
  Status AppendOne(const sync::Context& ctx, const Identity& identity, const PublicEvent& event,
                   bool accept);
  Result<EventRecord> AppendEvent(platform::sql::Tx& tx, Instant now, const Identity& identity,
                                  const PublicEvent& event);
  Status PruneForInsert(platform::sql::Tx& tx, Instant now);
  // MarkAmbiguous, with the stop's mark when at_stop.
  Status Hold(const sync::Context& ctx, const Identity& identity, std::string_view reason,
              bool at_stop);

  // Stored event texts already read and validated, by their exact text: a text always reads as
  // the same event, so a progress read decodes each kept event once. Cleared whole when it
  // holds kDecodedEvents texts or kDecodedBytes bytes of them.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  static constexpr size_t kDecodedEvents = 4096;
  static constexpr size_t kDecodedBytes = size_t{4} << 20;
  Result<PublicEvent> DecodeEvent(std::string_view payload_json);
  // The body of Progress inside its transaction, once the entry is known to be the identity's.
  Status ReadProgress(platform::sql::Tx& tx, const Identity& identity, int64_t cursor,
                      sessionjournal::Progress& out);
  // Stored execution states the same way: by their exact text, read and checked once, cleared
  // whole at kDecodedStates texts or kDecodedStateBytes bytes.
  static constexpr size_t kDecodedStates = 512;
  static constexpr size_t kDecodedStateBytes = size_t{16} << 20;
  Result<ExecutionState> DecodeExecution(std::string_view execution_json);
  std::mutex decoded_mu_;
  std::unordered_map<std::string, PublicEvent, TextHash, std::equal_to<>> decoded_;
  size_t decoded_bytes_ = 0;
  std::unordered_map<std::string, ExecutionState, TextHash, std::equal_to<>> decoded_states_;
  size_t decoded_state_bytes_ = 0;

  sidestore::Store store_;
  int64_t max_records_ = 0;
  std::chrono::milliseconds retention_{0};
  int64_t max_public_events_ = 0;
  const platform::time::Clock* clock_ = nullptr;
  std::unique_ptr<platform::time::Clock> own_clock_;
};

// The journal's error mapping: nil stays nil, the six operation sentinels pass unchanged,
// anything else comes back behind "session journal storage failure: ".
Error MapError(const Error& err);

}  // namespace darovidiz::sessionjournal
