// The session journal's SQL: its entries, expired identities, progress rows and public events,
// one typed function per statement family, each run inside the journal transaction its caller
// holds. The schema is in schema.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"
#include "sessionjournal/records.h"
#include "sessionjournal/sessionjournal.h"

namespace darovidiz::sessionjournal::rows {

namespace sql = platform::sql;

// The entry of the turn key, its behaviour receipt validated; none without a row.
Result<std::optional<Entry>> EntryOf(sql::Tx& tx, const Scope& scope, std::string_view handle,
                                     std::string_view key);
// The scope's entries, newest update first, at most limit.
Result<std::vector<Entry>> ScopeEntries(sql::Tx& tx, const Scope& scope, int64_t limit);
// The outcomes of ScopeEntries' rows under the handles, read by the same statement and checked as
// it checks them, until a row holds a value ScopeEntries would convert or refuse (a column of
// another kind than its own, a behaviour receipt it refuses), for the caller to read ScopeEntries
// instead in the same transaction.
// The walk sees each of them in turn, as views into the row; false (after the rows before it) at
// the first row ScopeEntries would convert or refuse.
Result<bool> WalkScopeOutcomes(sql::Tx& tx, const Scope& scope, int64_t limit,
                               std::span<const std::string> handles, OutcomeWalk& walk);
// The entries of one session handle of the scope, newest update first (as ScopeEntries orders
// them), at most limit.
Result<std::vector<Entry>> HandleEntries(sql::Tx& tx, const Scope& scope, std::string_view handle,
                                         int64_t limit);
// HandleEntries' entries, each with the task list of its progress row (none without a row).
struct EntryWithTasks {
  Entry entry;
  std::optional<std::string> tasks_json;
};
Result<std::vector<EntryWithTasks>> HandleEntriesWithTasks(sql::Tx& tx, const Scope& scope,
                                                           std::string_view handle, int64_t limit);
// The entries still pending or accepted.
Result<std::vector<Entry>> OpenEntries(sql::Tx& tx);
// The session's entries, newest first, at most limit.
Result<std::vector<Entry>> SessionEntries(sql::Tx& tx, const Scope& scope, std::string_view handle,
                                          int64_t limit);
// Whether the session has an entry or an expired identity.
Result<bool> SessionHistoryExists(sql::Tx& tx, const Scope& scope, std::string_view handle);
Result<int64_t> EntryCount(sql::Tx& tx);

// The first stored fingerprint of an expired turn key; none when the key was never expired.
Result<std::optional<std::string>> ExpiredFingerprint(sql::Tx& tx, const Scope& scope,
                                                      std::string_view handle,
                                                      std::string_view key);
// Expires the terminal entries last updated before cutoff_ms (their identities stay known).
Status ExpireStaleEntries(sql::Tx& tx, int64_t cutoff_ms);
// Expires the `count` oldest settled entries (their identities stay known); the entries removed.
Result<int64_t> ExpireOldestEntries(sql::Tx& tx, int64_t count);

// Writes a pending entry of the identity with its behaviour receipt (or none) and public input.
Status InsertEntry(sql::Tx& tx, const Identity& identity,
                   const std::optional<BehaviorReceipt>& behavior,
                   const std::optional<std::string>& public_input, int64_t now_ms);
// Whether a cancel was asked for the turn.
Result<bool> CancelRequested(sql::Tx& tx, const Identity& identity);
// The entry is removed with its events and progress.
Status DeleteEntry(sql::Tx& tx, const Identity& identity);
// A pending entry becomes accepted.
Status AcceptEntry(sql::Tx& tx, const Identity& identity, int64_t now_ms);
// The entry becomes completed with the receipt (its ambiguity reason cleared).
Status CompleteEntry(sql::Tx& tx, const Identity& identity, std::string_view receipt,
                     int64_t now_ms);
// An open entry becomes ambiguous for reason.
Status MarkEntryAmbiguous(sql::Tx& tx, const Identity& identity, std::string_view reason,
                          int64_t now_ms);
// An open entry becomes ambiguous for reason with its receipt cleared.
Status SettleOpenEntry(sql::Tx& tx, const Identity& identity, std::string_view reason,
                       int64_t now_ms);

// The held progress row of a turn.
struct ProgressRow {
  int64_t cursor = 0;
  std::string assistant_text;
  std::string tasks_json;
  std::optional<std::string> phase;
  std::string execution_json;
  int64_t cancel_requested = 0;
  std::optional<std::string> terminal_json;
  int64_t updated_at_ms = 0;
};
// The turn's progress row; none without one.
Result<std::optional<ProgressRow>> ProgressOf(sql::Tx& tx, const Identity& identity);
// Only the task list of the turn's progress row; none without a row.
Result<std::optional<std::string>> TasksJSONOf(sql::Tx& tx, const Identity& identity);
// Writes the empty progress row of a new turn.
Status InsertProgress(sql::Tx& tx, const Identity& identity, int64_t now_ms);
Status UpdateProgress(sql::Tx& tx, const Identity& identity, ProgressRow row);

// One stored public event.
struct EventRow {
  int64_t cursor = 0;
  std::string payload_json;
  int64_t created_at_ms = 0;
};
// The turn's public events after cursor, oldest first.
Result<std::vector<EventRow>> EventsAfter(sql::Tx& tx, const Identity& identity, int64_t cursor);
Status InsertEvent(sql::Tx& tx, const Identity& identity, EventRow event);
// Removes the turn's public events at or below cursor.
Status DeleteEventsThrough(sql::Tx& tx, const Identity& identity, int64_t cursor);

// The import ledger of predecessor journals; created by the first import.
Status CreateImportLedger(sql::Tx& tx);
Result<bool> ImportLedgerExists(sql::Querier& q);
Result<bool> ImportLedgerHasDigest(sql::Tx& tx, std::string_view digest);
Result<bool> ImportLedgerHasPath(sql::Tx& tx, std::string_view path);
// Whether the ledger holds any import.
Result<bool> ImportLedgerHasAny(sql::Tx& tx);
// Whether the journal holds a turn under the identity's key (whatever its fingerprint).
Result<bool> HoldsTurnKey(sql::Tx& tx, const Identity& id);
Status InsertImportLedger(sql::Tx& tx, const ImportResult& result, int64_t now_ms);
// Writes an imported turn with its status, receipt and times as they were.
Status InsertImportedEntry(sql::Tx& tx, const Entry& entry);

// The turns the daemon's own stop held ambiguous, each kept beside its own reason so that the
// next start's recovery may end it; the table is made by the first such hold.
Status CreateStopHolds(sql::Tx& tx);
Result<bool> StopHoldsExist(sql::Querier& q);
Status InsertStopHold(sql::Tx& tx, const Identity& identity, int64_t now_ms);
Result<bool> HeldAtStop(sql::Tx& tx, const Identity& identity);

// Whether the database holds the predecessor runtime's journal table.
Result<bool> HasPredecessorJournal(sql::Querier& q);

}  // namespace darovidiz::sessionjournal::rows
