/*
 * Carries turns through their states, from pending through accepted to completed or ambiguous, and
 * reads them back. Begin opens a turn or replays a completed one, CompleteOutcome and Hold end it,
 * and Recover settles the open turns that nobody claims as live. Arguments are checked before the
 * database is touched, except in ResolveEach, and the stored state is read in the same transaction
 * as the write that depends on it. Row functions do the SQL, while errors leaving a transaction go
 * through MapError. State changes after Begin are announced through Changed once the transaction
 * has returned.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"
#include "sessionjournal/journal_rows.h"
#include "sessionjournal/lookup.h"
#include "sessionjournal/patterns.h"
#include "sessionjournal/sessionjournal.h"

namespace darovidiz::sessionjournal {

namespace {

namespace sql = platform::sql;
using internal::GetEntry;

// Counted in bytes, not characters, so multi-byte text reaches it sooner.
constexpr size_t kMaxPublicInputBytes = 32000;
// 2 MiB; a receipt of exactly this size is still accepted.
constexpr size_t kMaxReceiptBytes = 2097152;

// Bodies return row errors as they are, and the whole transaction's result is mapped once here, so
// errors from opening or committing are covered too.
Status Mapped(Status s) {
  if (!s) return std::unexpected(MapError(s.error()));
  return s;
}

// "%w: %s" of a sentinel and a stored text.
Error With(const Error& sentinel, std::string_view detail) {
  return errors::WrapText(sentinel.Message() + ": " + std::string(detail), sentinel);
}

// Ambiguous counts as ended for Hold and RequestCancel, although CompleteOutcome can still
// complete some ambiguous turns.
bool IsTerminal(std::string_view status) { return status == kCompleted || status == kAmbiguous; }

}  // namespace

// Makes room for one more entry inside the caller's transaction, first by age and then by count.
// It must run before the insert, because it counts the entries without the new one.
Status Journal::PruneForInsert(sql::Tx& tx, Instant now) {
  // Subtracted from a millisecond time, so retention_ has to count milliseconds.
  const int64_t cutoff = now.UnixMillis() - retention_.count();
  // Identities of the removed entries stay known (their first stored fingerprint wins).
  DZ_TRY(rows::ExpireStaleEntries(tx, cutoff));
  // Counted only after the stale entries are gone, so a younger entry is not expired for room that
  // age has already freed.
  int64_t n = DZ_TRY(rows::EntryCount(tx));
  // The extra one is the place of the new entry: with max_records_ 100 and 100 entries, one is
  // asked for, leaving 99; with 103 entries, four are.
  if (n >= max_records_) {
    n -= DZ_TRY(rows::ExpireOldestEntries(tx, n - max_records_ + 1));
  }
  // Only settled entries can be expired, so fewer than asked may go. When open turns fill the
  // journal, the new turn is refused rather than an open one lost.
  if (n >= max_records_) return errors::Fail(kErrCapacityExhausted);
  return {};
}

// The request fingerprint is left out, so identities that differ only in it share one change key.
std::string Journal::TurnChangeKey(const Identity& identity) {
  // None of the fields can hold a line break.
  const Scope& scope = identity.scope;
  // The separators keep neighbouring fields apart: without them, workspace "a" with agent "bc"
  // would give the same text as workspace "ab" with agent "c".
  return scope.workspace_id + '\n' + scope.agent_id + '\n' + scope.host_id + '\n' +
         identity.session_handle + '\n' + identity.idempotency_key;
}

// Answers kExecute with a new pending entry, or kReplay with the stored entry of a completed turn.
// A turn that is already pending, accepted or ambiguous gives an error, so a repeated request does
// not start the work twice.
Result<BeginResult> Journal::Begin(const sync::Context& ctx, const Identity& identity,
                                   const std::optional<BehaviorReceipt>& behavior,
                                   const std::optional<std::string>& public_input) {
  DZ_TRY(identity.Validate());
  // The input must already equal its sanitized form; it is refused, not rewritten, so the stored
  // text is exactly what the caller passed. The size is tested first, which spares oversized text
  // the other two checks.
  if (public_input &&
      (public_input->size() > kMaxPublicInputBytes || !platform::text::ValidUTF8(*public_input) ||
       publicactivity::Sanitize(*public_input, kMaxPublicInputBytes) != *public_input)) {
    return errors::Fail("invalid public thread input");
  }
  if (behavior) {
    DZ_TRY(behavior->Validate());
  }
  BeginResult result;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    Result<Entry> held = GetEntry(tx, identity);
    if (held) {
      // Compared before the status, so a completed turn is not replayed to a caller with another
      // behaviour receipt. A receipt on one side and none on the other also conflicts.
      if (held->behavior_receipt != behavior) return errors::Fail(kErrIdempotencyConflict);
      if (held->status == kCompleted) {
        result = BeginResult{std::string(kReplay), std::move(*held)};
        return {};
      }
      if (held->status == kAmbiguous) {
        return errors::Fail(With(kErrTurnAmbiguous, held->ambiguity_reason));
      }
      // Pending and accepted turns end here: their outcome is still open, and the error carries
      // the stored status.
      return errors::Fail(With(kErrTurnUnresolved, held->status));
    }
    // Only a turn that was not found may be created; every other lookup error ends the call before
    // anything is written.
    if (!errors::Is(held.error(), kErrTurnNotFound)) return std::unexpected(held.error());

    // One clock reading serves the pruning cutoff and both new rows, so the entry and its progress
    // row carry the same time.
    const Instant now = Now();
    const int64_t ms = now.UnixMillis();
    if (Status p = PruneForInsert(tx, now); !p) return p;
    DZ_TRY(rows::InsertEntry(tx, identity, behavior, public_input, ms));
    DZ_TRY(rows::InsertProgress(tx, identity, ms));
    // Read back so that the caller gets the entry as stored, not one assembled from the arguments.
    Entry created = DZ_TRY(GetEntry(tx, identity));
    result = BeginResult{std::string(kExecute), std::move(created)};
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return result;
}

// Moves a pending turn to accepted. Repeating it on an accepted turn succeeds without a write, so
// its update time stays as it was.
Status Journal::MarkAccepted(const sync::Context& ctx, const Identity& identity) {
  if (Status s = identity.Validate(); !s) return s;
  Status done = Mapped(Tx(ctx, [&](sql::Tx& tx) -> Status {
    Entry held = DZ_TRY(GetEntry(tx, identity));
    if (held.status == kAccepted) return {};
    if (held.status == kCompleted) return errors::Fail("completed turn cannot change state");
    if (held.status == kAmbiguous) {
      return errors::Fail(With(kErrTurnAmbiguous, held.ambiguity_reason));
    }
    return rows::AcceptEntry(tx, identity, Now().UnixMillis());
  }));
  // Reached whether the transaction succeeded, failed or wrote nothing, so a change signal does
  // not prove that the turn changed. Only an invalid identity returns before it.
  Changed(identity);
  return done;
}

// Removes a turn that has not been accepted. The result is true when an entry was deleted and
// false when there was none; a turn that has moved on or has a cancel request is an error.
Result<bool> Journal::DropPending(const sync::Context& ctx, const Identity& identity) {
  if (Status s = identity.Validate(); !s) return std::unexpected(s.error());
  bool dropped = false;
  Status done = Mapped(Tx(ctx, [&](sql::Tx& tx) -> Status {
    // Read by key alone, so that a missing entry is an empty value and not an error. The
    // fingerprint therefore has to be compared by hand below.
    std::optional<Entry> held = DZ_TRY(
        rows::EntryOf(tx, identity.scope, identity.session_handle, identity.idempotency_key));
    if (!held) return {};
    if (held->identity.request_fingerprint != identity.request_fingerprint)
      return errors::Fail(kErrIdempotencyConflict);
    // A pending turn with a cancel request is kept, since deleting it would also delete the record
    // of that request. The request is looked up only when the status is pending.
    if (held->status != kPending || DZ_TRY(rows::CancelRequested(tx, identity)))
      return errors::Fail(kErrTurnUnresolved);
    DZ_TRY(rows::DeleteEntry(tx, identity));
    dropped = true;
    return {};
  }));
  // Checked before dropped is used: the flag is set inside the body, and the transaction can still
  // fail after that.
  if (!done) return std::unexpected(done.error());
  if (dropped) Changed(identity);
  return dropped;
}

// Completes a turn and appends its terminal event in one transaction, so neither is stored without
// the other. Pending and accepted turns both qualify, as do ambiguous turns held by recovery or by
// the daemon's stop.
Status Journal::CompleteOutcome(const sync::Context& ctx, const Identity& identity,
                                std::string_view receipt, std::string_view status) {
  if (Status s = identity.Validate(); !s) return s;
  if (receipt.empty() || receipt.size() > kMaxReceiptBytes) {
    return errors::Fail("invalid redacted terminal receipt");
  }
  if (!publicactivity::IsTurnEnd(status)) {
    return errors::Fail("invalid terminal status");
  }
  Status done = Mapped(Tx(ctx, [&](sql::Tx& tx) -> Status {
    Entry held = DZ_TRY(GetEntry(tx, identity));
    // A repeat with the same receipt succeeds without a second terminal event; a different receipt
    // is refused, so the first one stands.
    if (held.status == kCompleted) {
      if (held.receipt == receipt) return {};
      return errors::Fail("completed receipt cannot change");
    }
    // An ambiguous turn stays closed unless its reason is one of recovery's or a stop hold exists
    // for it. The hold is looked up only when the reason alone does not settle the question.
    if (held.status == kAmbiguous && !SettledByRecovery(held.ambiguity_reason) &&
        !DZ_TRY(rows::HeldAtStop(tx, identity))) {
      return errors::Fail(With(kErrTurnAmbiguous, held.ambiguity_reason));
    }
    const Instant now = Now();
    DZ_TRY(rows::CompleteEntry(tx, identity, receipt, now.UnixMillis()));
    PublicEvent terminal;
    terminal.kind = std::string(kTerminal);
    terminal.terminal = sessionjournal::Terminal{std::string(status), ""};
    EventRecord appended = DZ_TRY(AppendEvent(tx, now, identity, terminal));
    return {};
  }));
  Changed(identity);
  return done;
}

Status Journal::MarkAmbiguous(const sync::Context& ctx, const Identity& identity,
                              std::string_view reason) {
  return Hold(ctx, identity, reason, false);
}

Status Journal::MarkAmbiguousAtStop(const sync::Context& ctx, const Identity& identity,
                                    std::string_view reason) {
  return Hold(ctx, identity, reason, true);
}

// Shared by both ways of marking a turn ambiguous; at_stop decides whether a stop hold is kept
// beside the entry.
Status Journal::Hold(const sync::Context& ctx, const Identity& identity, std::string_view reason,
                     bool at_stop) {
  if (Status s = identity.Validate(); !s) return s;
  if (!internal::IsReason(reason)) return errors::Fail("invalid ambiguity reason");
  Status done = Mapped(Tx(ctx, [&](sql::Tx& tx) -> Status {
    Entry held = DZ_TRY(GetEntry(tx, identity));
    // The first ending wins: a completed or ambiguous turn keeps its state and reason, the call
    // still succeeds, and no stop hold is added.
    if (IsTerminal(held.status)) return {};
    const int64_t now = Now().UnixMillis();
    DZ_TRY(rows::MarkEntryAmbiguous(tx, identity, reason, now));
    // Written in the same transaction as the status, because CompleteOutcome relies on this hold
    // to let the turn be completed later.
    if (at_stop) DZ_TRY(rows::InsertStopHold(tx, identity, now));
    return {};
  }));
  Changed(identity);
  return done;
}

Result<bool> Journal::HeldAtStop(const sync::Context& ctx, const Identity& identity) {
  if (Status s = identity.Validate(); !s) return std::unexpected(s.error());
  bool held = false;
  Status read = ReadTx(ctx, [&](sql::Tx& tx) -> Status {
    held = DZ_TRY(rows::HeldAtStop(tx, identity));
    return {};
  });
  if (!read) return std::unexpected(MapError(read.error()));
  return held;
}

// Records the request as a public event and leaves the entry's status alone; the turn still ends
// through CompleteOutcome or Hold.
Status Journal::RequestCancel(const sync::Context& ctx, const Identity& identity) {
  if (Status s = identity.Validate(); !s) return s;
  Status done = Mapped(Tx(ctx, [&](sql::Tx& tx) -> Status {
    Entry held = DZ_TRY(GetEntry(tx, identity));
    if (IsTerminal(held.status)) return errors::Fail("terminal turn cannot be cancelled");
    PublicEvent cancel;
    cancel.kind = std::string(kCancelRequested);
    EventRecord appended = DZ_TRY(AppendEvent(tx, Now(), identity, cancel));
    return {};
  }));
  Changed(identity);
  return done;
}

// Needs the full identity, fingerprint included; Resolve finds a turn by its address and key
// alone.
Result<Entry> Journal::Get(const sync::Context& ctx, const Identity& identity) {
  DZ_TRY(identity.Validate());
  Entry out;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    Entry e = DZ_TRY(GetEntry(tx, identity));
    out = std::move(e);
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return out;
}

Result<Entry> Journal::Resolve(const sync::Context& ctx, const Scope& scope,
                               std::string_view session_handle, std::string_view idempotency_key) {
  DZ_TRY(scope.Validate());
  if (!internal::IsHandle(session_handle) || !internal::IsHandle(idempotency_key)) {
    return errors::Fail("invalid session journal address");
  }
  Entry out;
  // Only reads: one snapshot that never waits for (or holds) the write lock.
  Status s = ReadTx(ctx, [&](sql::Tx& tx) -> Status {
    std::optional<Entry> e = DZ_TRY(rows::EntryOf(tx, scope, session_handle, idempotency_key));
    if (!e) {
      // A missing row always ends in an error, and ExpiredIdentity picks which one, so that an
      // expired key can be told from an unknown one.
      return errors::Fail(
          internal::ExpiredIdentity(tx, scope, session_handle, idempotency_key, ""));
    }
    out = std::move(*e);
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return out;
}

// Looks up one key at several addresses in a single snapshot, and reads progress when exactly one
// entry turns up. Results follow the order of the addresses but may stop early. If the first two
// of three addresses hold the key, entries has two items and the third is not read; if only the
// first does, it has three, two of them errors.
Result<Lookup> Journal::ResolveEach(const sync::Context& ctx, std::span<const Address> addresses,
                                    std::string_view idempotency_key,
                                    std::optional<int64_t> progress_cursor) {
  Lookup out;
  Status s = ReadTx(ctx, [&](sql::Tx& tx) -> Status {
    // Indexes both addresses and out.entries, which works because each address handled adds
    // exactly one result.
    std::optional<size_t> found;  // the address of the one entry
    size_t entries = 0;
    const bool key_valid = internal::IsHandle(idempotency_key);  // the same at every address
    for (size_t i = 0; i < addresses.size(); ++i) {
      const Address& a = addresses[i];
      // Resolve's argument checks, their errors as they are.
      if (Status valid = a.scope.Validate(); !valid) {
        out.entries.push_back(errors::Fail(valid.error()));
        return {};
      }
      if (!internal::IsHandle(a.session_handle) || !key_valid) {
        out.entries.push_back(errors::Fail("invalid session journal address"));
        return {};
      }
      std::optional<Entry> e =
          DZ_TRY(rows::EntryOf(tx, a.scope, a.session_handle, idempotency_key));
      if (!e) {
        // Mapped here because it is stored in the result, and so does not pass the mapping at the
        // end.
        const Error missing =
            MapError(internal::ExpiredIdentity(tx, a.scope, a.session_handle, idempotency_key, ""));
        out.entries.push_back(errors::Fail(missing));
        // Only "not found" lets the search go on. Any other error ends it and skips the progress,
        // even when an earlier address had an entry.
        if (!errors::Is(missing, kErrTurnNotFound)) return {};
        continue;
      }
      out.entries.push_back(std::move(*e));
      found = i;
      if (++entries == 2) return {};
    }
    // With no entry there is nothing to read, and with two it is unclear which turn is meant, so
    // progress stays unset.
    if (entries != 1 || !progress_cursor) return {};
    // The entry was read in this transaction under the identity's own fingerprint, so the
    // progress follows without reading it again; the checks of Progress's arguments stay.
    const Identity identity{addresses[*found].scope, addresses[*found].session_handle,
                            std::string(idempotency_key),
                            out.entries[*found]->identity.request_fingerprint};
    if (Status valid = identity.Validate(); !valid) {
      out.progress = errors::Fail(valid.error());
      return {};
    }
    if (*progress_cursor < 0) {
      out.progress = errors::Fail("invalid progress cursor");
      return {};
    }
    sessionjournal::Progress progress;
    // A failure goes into out.progress alone, so the caller still gets the entries that were
    // found.
    if (Status read = ReadProgress(tx, identity, *progress_cursor, progress); !read) {
      out.progress = errors::Fail(MapError(read.error()));
      return {};
    }
    out.progress = std::move(progress);
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return out;
}

Result<std::vector<Entry>> Journal::ListScope(const sync::Context& ctx, const Scope& scope) {
  DZ_TRY(scope.Validate());
  std::vector<Entry> out;
  // Only reads: one snapshot that never waits for (or holds) the write lock.
  Status s = ReadTx(ctx, [&](sql::Tx& tx) -> Status {
    std::vector<Entry> entries = DZ_TRY(rows::ScopeEntries(tx, scope, max_records_));
    out = std::move(entries);
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return out;
}

// Feeds the matching outcomes to walk, which may see rows, then a Restart, then rows again from
// the beginning. A walk must drop what it gathered at each Restart, and its contents count only
// when this call succeeds.
Status Journal::WalkScopeOutcomes(const sync::Context& ctx, const Scope& scope,
                                  std::span<const std::string> handles, OutcomeWalk& walk) {
  DZ_TRY(scope.Validate());
  Status s = ReadTx(ctx, [&](sql::Tx& tx) -> Status {
    walk.Restart();
    // A false result can come after some rows were visited, hence the second Restart before the
    // slower read begins again.
    if (DZ_TRY(rows::WalkScopeOutcomes(tx, scope, max_records_, handles, walk))) return {};
    // A row ListScope converts or refuses: its own read, in the same snapshot, decides.
    walk.Restart();
    // The limit applies to the scope's rows before the handles are filtered, so fewer than
    // max_records_ matches may be visited.
    for (const Entry& e : DZ_TRY(rows::ScopeEntries(tx, scope, max_records_))) {
      if (std::find(handles.begin(), handles.end(), e.identity.session_handle) == handles.end())
        continue;
      walk.Visit({e.identity.session_handle, e.identity.idempotency_key,
                  e.identity.request_fingerprint, e.status, e.receipt});
    }
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return {};
}

Result<std::vector<EntryOutcome>> Journal::ListScopeOutcomes(const sync::Context& ctx,
                                                             const Scope& scope,
                                                             std::span<const std::string> handles) {
  // Copies every field, because the views it is given point into a row that does not outlive the
  // visit.
  struct Collect final : OutcomeWalk {
    std::vector<EntryOutcome> out;
    void Restart() override { out.clear(); }
    void Visit(const EntryOutcomeView& row) override {
      out.push_back({std::string(row.session_handle), std::string(row.idempotency_key),
                     std::string(row.request_fingerprint), std::string(row.status),
                     std::string(row.receipt)});
    }
  } collect;
  DZ_TRY(WalkScopeOutcomes(ctx, scope, handles, collect));
  return std::move(collect.out);
}

namespace {

// These two overloads let one sort order both kinds of row.
const Entry& EntryOf(const Entry& e) { return e; }
const Entry& EntryOf(const rows::EntryWithTasks& e) { return e.entry; }

// The scope's rows under the handles (each handle once, read by read_handle), newest update
// first, then by handle and key, at most limit; refused as ListHandles refuses its arguments.
template <class Row, class ReadHandle, class InTx>
Result<std::vector<Row>> ReadHandles(const sync::Context& ctx, const Scope& scope,
                                     std::span<const std::string> handles, int64_t limit,
                                     int64_t max_records, const InTx& in_tx,
                                     const ReadHandle& read_handle) {
  DZ_TRY(scope.Validate());
  // An empty handle list passes and gives an empty result; a limit below 1 is refused, while one
  // above max_records is lowered to it.
  if (handles.size() > 4096 || limit < 1) return errors::Fail("invalid handle listing");
  limit = std::min(limit, max_records);
  for (const std::string& h : handles) {
    if (!internal::IsHandle(h)) return errors::Fail("invalid handle listing");
  }
  std::vector<Row> out;
  // Only reads: one snapshot that never waits for (or holds) the write lock.
  Status s = in_tx(ctx, [&](sql::Tx& tx) -> Status {
    out.clear();
    // Holds views into handles, which outlives the transaction. A handle given twice is read once,
    // so its entries are not listed twice.
    std::set<std::string_view> seen;
    for (const std::string& h : handles) {
      if (!seen.insert(h).second) continue;
      // Each handle is read up to the full limit, since the newest entries may all belong to one.
      // With limit 2, handle a updated at 9, 8 and 1 and handle b at 7, this gathers 9, 8 and 7,
      // and the cut below keeps 9 and 8.
      for (Row& e : DZ_TRY(read_handle(tx, h, limit))) out.push_back(std::move(e));
    }
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  // Handle and key break ties between equal times, so the order, and with it the cut at limit,
  // does not depend on the order of the handles.
  std::sort(out.begin(), out.end(), [](const Row& x, const Row& y) {
    const Entry& a = EntryOf(x);
    const Entry& b = EntryOf(y);
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    if (a.identity.session_handle != b.identity.session_handle) {
      return a.identity.session_handle < b.identity.session_handle;
    }
    return a.identity.idempotency_key < b.identity.idempotency_key;
  });
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace

Result<std::vector<Entry>> Journal::ListHandles(const sync::Context& ctx, const Scope& scope,
                                                std::span<const std::string> handles,
                                                int64_t limit) {
  // ReadHandles is a free function, so the member ReadTx reaches it through a lambda that captures
  // this.
  return ReadHandles<Entry>(
      ctx, scope, handles, limit, max_records_,
      [this](const sync::Context& c, const std::function<Status(sql::Tx&)>& body) {
        return ReadTx(c, body);
      },
      [&](sql::Tx& tx, std::string_view h, int64_t n) {
        return rows::HandleEntries(tx, scope, h, n);
      });
}

Result<std::vector<EntryTasks>> Journal::ListHandleTasks(const sync::Context& ctx,
                                                         const Scope& scope,
                                                         std::span<const std::string> handles,
                                                         int64_t limit) {
  std::vector<rows::EntryWithTasks> read = DZ_TRY(ReadHandles<rows::EntryWithTasks>(
      ctx, scope, handles, limit, max_records_,
      [this](const sync::Context& c, const std::function<Status(sql::Tx&)>& body) {
        return ReadTx(c, body);
      },
      [&](sql::Tx& tx, std::string_view h, int64_t n) {
        return rows::HandleEntriesWithTasks(tx, scope, h, n);
      }));
  // Only the entries kept have their tasks decoded.
  std::vector<EntryTasks> out;
  out.reserve(read.size());
  for (rows::EntryWithTasks& e : read) {
    // One entry without a progress row, or with tasks that do not decode, fails the whole listing
    // instead of being left out.
    if (!e.tasks_json) {
      return std::unexpected(MapError(errors::Error("session journal progress row is missing")));
    }
    Result<std::vector<Task>> tasks = DecodeTasks(*e.tasks_json);
    if (!tasks) return std::unexpected(MapError(tasks.error()));
    out.push_back({std::move(e.entry), std::move(*tasks)});
  }
  return out;
}

// Ends every pending or accepted turn that live does not claim, marking it ambiguous with
// kProcessRecovery, and returns the turns it ended. CompleteOutcome can still complete such a turn
// if its real outcome arrives later.
Result<std::vector<Entry>> Journal::Recover(const sync::Context& ctx,
                                            const std::function<bool(const Entry&)>& live) {
  // Calling an empty std::function would throw, so it is refused before the transaction starts.
  if (!live) return errors::Fail("live predicate is required");
  std::vector<Entry> changed;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    Result<std::vector<Entry>> open = rows::OpenEntries(tx);
    if (!open) return std::unexpected(open.error());
    std::vector<Entry> settle;
    // live is called once per open entry while the transaction is open, and all the answers are in
    // before the first row is written.
    for (Entry& e : *open) {
      if (!live(e)) settle.push_back(std::move(e));
    }
    for (Entry& e : settle) {
      const Instant now = Now();
      DZ_TRY(rows::SettleOpenEntry(tx, e.identity, kProcessRecovery, now.UnixMillis()));
      // The copy in memory is brought in line with the row just written, using the same clock
      // reading, which saves reading it again.
      e.status = std::string(kAmbiguous);
      e.receipt.clear();
      e.ambiguity_reason = std::string(kProcessRecovery);
      e.updated_at = now;
      changed.push_back(std::move(e));
    }
    return {};
  });
  for (const Entry& e : changed) Changed(e.identity);
  if (!s) return std::unexpected(MapError(s.error()));
  return changed;
}

// The limit must lie between 1 and 128; unlike in ListHandles, a larger one is refused and not
// lowered.
Result<std::vector<Entry>> Journal::ListSessionHistory(
    const sync::Context& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view host_id, std::string_view session_handle, int64_t limit) {
  const Scope scope{std::string(workspace_id), std::string(agent_id), std::string(host_id)};
  if (!scope.Validate() || !internal::IsHandle(session_handle) || limit < 1 || limit > 128) {
    return errors::Fail("invalid history scope");
  }
  std::vector<Entry> out;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    std::vector<Entry> entries = DZ_TRY(rows::SessionEntries(tx, scope, session_handle, limit));
    out = std::move(entries);
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return out;
}

// Expired identities count as history too, so this can be true while ListSessionHistory returns no
// entries.
Result<bool> Journal::HasSessionHistory(const sync::Context& ctx, std::string_view workspace_id,
                                        std::string_view agent_id, std::string_view host_id,
                                        std::string_view session_handle) {
  const Scope scope{std::string(workspace_id), std::string(agent_id), std::string(host_id)};
  if (!scope.Validate() || !internal::IsHandle(session_handle)) {
    return errors::Fail("invalid reference history scope");
  }
  bool found = false;
  Status s = Tx(ctx, [&](sql::Tx& tx) -> Status {
    found = DZ_TRY(rows::SessionHistoryExists(tx, scope, session_handle));
    return {};
  });
  if (!s) return std::unexpected(MapError(s.error()));
  return found;
}

}  // namespace darovidiz::sessionjournal
