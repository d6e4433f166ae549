/*
 * Drives a session journal through its fixture's `journal_` and pins what each call leaves behind:
 * a turn is begun, perhaps accepted, and then completed or held as ambiguous. Time moves when a
 * test advances it, so update times, ties and retention cutoffs are exact numbers. Tests reopen
 * the journal to change its limits or to play a restart, and go round it with a raw SQL connection
 * where its own calls cannot show or produce a row. Expected errors are matched either by sentinel
 * or by their full text, which makes the wording part of the contract.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sessionjournal/sessionjournal.h"
#include "sessionjournal/sessionjournal_testing.h"

namespace darovidiz::sessionjournal {
namespace {

// Valid as it stands: two 64-character lowercase hex strings and a positive revision. Tests copy
// it and change the revision alone, to 5 for a receipt that is valid but different, and to 0 for
// one that is refused outright.
const BehaviorReceipt kBehavior{std::string(64, 'c'), "rsi_receipt_1", 4, std::string(64, 'd')};

// Compares the whole message, prefix included, so an error that came back bare or was wrapped
// twice does not match. Argument errors carry no such prefix, and this is how the tests tell the
// two kinds apart.
bool IsStorageFailure(const Error& err, const std::string& inner) {
  return err.Message() == "session journal storage failure: " + inner;
}

// Walks one identity through pending, accepted and completed, trying at each stage the calls that
// must be harmless repeats and those that must be refused. The order matters, since each block
// relies on the status the one before it left.
TEST_F(JournalTest, TurnLifecycle) {
  const Identity id = TurnIdentity();
  auto begun = journal_->Begin(ctx_, id, kBehavior, std::string("fix the build"));
  ASSERT_TRUE(begun.has_value()) << begun.error().Message();
  EXPECT_EQ(begun->disposition, kExecute);
  EXPECT_EQ(begun->entry.status, kPending);
  EXPECT_EQ(begun->entry.public_input, "fix the build");
  EXPECT_EQ(begun->entry.behavior_receipt, kBehavior);
  EXPECT_EQ(begun->entry.created_at, clock_.Now());

  // Again while pending or accepted: unresolved with the status.
  auto again = journal_->Begin(ctx_, id, kBehavior, std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), kErrTurnUnresolved));
  EXPECT_EQ(again.error().Message(), "session journal turn is unresolved: pending");
  Advance(5);
  ASSERT_TRUE(journal_->MarkAccepted(ctx_, id).has_value());
  // Accepting twice is a success and not a state error, so a caller that is unsure whether its
  // first call landed can repeat it.
  ASSERT_TRUE(journal_->MarkAccepted(ctx_, id).has_value());
  again = journal_->Begin(ctx_, id, kBehavior, std::nullopt);
  EXPECT_EQ(again.error().Message(), "session journal turn is unresolved: accepted");

  // Another behaviour receipt, or none, is a conflict.
  BehaviorReceipt changed = kBehavior;
  // One differing field is enough: revision 5 against the stored 4, with both hashes and the
  // receipt id unchanged. The turn is accepted by now, yet the answer is a conflict and not
  // "unresolved", so the receipt comparison takes precedence over the status.
  changed.core_policy_revision = 5;
  EXPECT_TRUE(errors::Is(journal_->Begin(ctx_, id, changed, std::nullopt).error(),
                         kErrIdempotencyConflict));
  EXPECT_TRUE(errors::Is(journal_->Begin(ctx_, id, std::nullopt, std::nullopt).error(),
                         kErrIdempotencyConflict));

  ASSERT_TRUE(journal_->CompleteOutcome(ctx_, id, "receipt-bytes", "completed").has_value());
  // The receipt bytes decide whether a repeat is the same completion. With equal bytes the call
  // succeeds even under another status, but the first status stands: the terminal read below is
  // still "completed". Different bytes are refused.
  ASSERT_TRUE(journal_->CompleteOutcome(ctx_, id, "receipt-bytes", "failed").has_value());
  auto changed_receipt = journal_->CompleteOutcome(ctx_, id, "other", "completed");
  EXPECT_TRUE(IsStorageFailure(changed_receipt.error(), "completed receipt cannot change"));
  auto progress = journal_->Progress(ctx_, id, 0);
  ASSERT_TRUE(progress.has_value());
  ASSERT_EQ(progress->events.size(), 1u);  // one terminal event only
  EXPECT_EQ(progress->terminal, (Terminal{"completed", ""}));

  // A completed turn replays, whatever the public input.
  auto replay = journal_->Begin(ctx_, id, kBehavior, std::string("another input"));
  // The replay hands back the stored receipt and the input of the first admission; the new input
  // is neither compared nor saved.
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->disposition, kReplay);
  EXPECT_EQ(replay->entry.receipt, "receipt-bytes");
  EXPECT_EQ(replay->entry.public_input, "fix the build");

  EXPECT_TRUE(IsStorageFailure(journal_->MarkAccepted(ctx_, id).error(),
                               "completed turn cannot change state"));
  // Unlike accepting or cancelling, marking a completed turn ambiguous reports success, but it
  // changes nothing. A late report of a lost connection therefore cannot undo a recorded outcome.
  EXPECT_TRUE(journal_->MarkAmbiguous(ctx_, id, "lost_connection").has_value());
  EXPECT_EQ(journal_->Get(ctx_, id)->status, kCompleted);
  EXPECT_TRUE(IsStorageFailure(journal_->RequestCancel(ctx_, id).error(),
                               "terminal turn cannot be cancelled"));
  // The fingerprint is checked on reads as well: the same key and handle with another fingerprint
  // is a conflict, not a missing turn.
  EXPECT_TRUE(errors::Is(
      journal_->Get(ctx_, TurnIdentity("turn-1", "rs_session_1_1", kOtherFingerprint)).error(),
      kErrIdempotencyConflict));
}

// A turn the daemon's stop held keeps its own reason beside the stop's mark; the mark alone lets
// it be completed afterwards (a turn held for any other reason stays held), it survives a
// reopen, the journal's tables still verify as its own, and it is pruned with its entry.
TEST_F(JournalTest, AStopsHoldKeepsItsReasonAndCanBeCompleted) {
  const Identity stopped = TurnIdentity("turn-stop");
  const Identity held = TurnIdentity("turn-held");
  Begin(stopped);
  Begin(held);
  EXPECT_FALSE(*journal_->HeldAtStop(ctx_, stopped));  // no hold yet, no table yet
  // Both turns get the same reason, so the stop's mark is the one thing that can explain why they
  // are treated differently from here on.
  ASSERT_TRUE(journal_->MarkAmbiguousAtStop(ctx_, stopped, "provider_terminal_unproved"));
  ASSERT_TRUE(journal_->MarkAmbiguous(ctx_, held, "provider_terminal_unproved"));
  Reopen();
  ASSERT_TRUE(journal_->VerifyDatabaseOwnership(ctx_));
  EXPECT_EQ(journal_->Get(ctx_, stopped)->ambiguity_reason, "provider_terminal_unproved");
  EXPECT_TRUE(*journal_->HeldAtStop(ctx_, stopped));
  EXPECT_FALSE(*journal_->HeldAtStop(ctx_, held));

  // A refused completion leaves the hold in place, which the later call on the same turn relies
  // on.
  auto refused = journal_->CompleteOutcome(ctx_, held, "receipt", "interrupted");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), kErrTurnAmbiguous));
  ASSERT_TRUE(journal_->CompleteOutcome(ctx_, stopped, "receipt", "interrupted"));
  EXPECT_EQ(journal_->Get(ctx_, stopped)->status, kCompleted);
  // A completed turn is not held again.
  ASSERT_TRUE(journal_->MarkAmbiguousAtStop(ctx_, stopped, "provider_terminal_unproved"));
  EXPECT_EQ(journal_->Get(ctx_, stopped)->status, kCompleted);
  // The reason is validated although this turn is already ambiguous, so malformed text is reported
  // even where a valid reason would have nothing to change.
  EXPECT_EQ(journal_->MarkAmbiguousAtStop(ctx_, held, "not a reason").error().Message(),
            "invalid ambiguity reason");

  // Pruned with its entry: the next admission past the retention removes both.
  Reopen(Options{.retention = std::chrono::milliseconds(1000)});
  // The turn was completed 2000 ms ago and retention is 1000 ms, so it is well past the cutoff.
  // Pruning runs as part of an admission, which is why a new turn has to begin before the old one
  // reads as expired.
  Advance(2000);
  Begin(TurnIdentity("turn-next"));
  EXPECT_TRUE(errors::Is(journal_->Get(ctx_, stopped).error(), kErrReceiptExpired));
  // The journal is closed before the file is opened directly. The count needs raw SQL because
  // `Get` answers "expired" for the turn whether or not its row in the holds table went with it.
  ASSERT_TRUE(journal_->Close());
  journal_.reset();
  platform::sql::Db db = RawDB(path_);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM session_turn_stop_holds"), 0);
}

// Contrasts the two ways a turn becomes ambiguous. A hold placed by a caller is final, while one
// placed by recovery after a restart is provisional and can still be replaced by a real outcome.
TEST_F(JournalTest, AmbiguousTurns) {
  const Identity by_caller = TurnIdentity("turn-a");
  const Identity recovered = TurnIdentity("turn-b");
  const Identity live = TurnIdentity("turn-c");
  Begin(by_caller);
  Begin(recovered);
  Begin(live);
  ASSERT_TRUE(journal_->MarkAccepted(ctx_, recovered).has_value());
  ASSERT_TRUE(journal_->MarkAmbiguous(ctx_, by_caller, "lost_connection").has_value());
  // The second reason is accepted without an error but not stored; the first one explains the hold
  // for good.
  ASSERT_TRUE(journal_->MarkAmbiguous(ctx_, by_caller, "other_reason").has_value());
  EXPECT_EQ(journal_->Get(ctx_, by_caller)->ambiguity_reason, "lost_connection");

  // A restart: the journal is opened again and recovery settles what is not live.
  Reopen();
  Advance(10);
  // The predicate names the turns that are still running, and recovery leaves those alone. Of the
  // three turns, `live` is spared by the predicate and `by_caller` is already ambiguous, so the
  // result holds just the accepted one. Turns that were settled earlier are not reported again.
  auto settled = journal_->Recover(
      ctx_, [&](const Entry& e) { return e.identity.idempotency_key == live.idempotency_key; });
  ASSERT_TRUE(settled.has_value()) << settled.error().Message();
  ASSERT_EQ(settled->size(), 1u);
  EXPECT_EQ((*settled)[0].identity, recovered);
  EXPECT_EQ((*settled)[0].status, kAmbiguous);
  EXPECT_EQ((*settled)[0].ambiguity_reason, kProcessRecovery);
  // Recovery stamps the turn with its own time, 10 ms after the turn began, and pruning later
  // measures the turn's age from that stamp.
  EXPECT_EQ((*settled)[0].updated_at, clock_.Now());
  EXPECT_EQ(journal_->Get(ctx_, recovered)->ambiguity_reason, kProcessRecovery);
  EXPECT_EQ(journal_->Get(ctx_, live)->status, kPending);
  auto none = journal_->Recover(ctx_, [](const Entry&) { return true; });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A missing predicate is an error. Reading it as "nothing is live" would settle turns that are
  // still running.
  EXPECT_EQ(journal_->Recover(ctx_, nullptr).error().Message(), "live predicate is required");

  // Begin and accept of ambiguous turns name the reason.
  auto begin = journal_->Begin(ctx_, by_caller, std::nullopt, std::nullopt);
  EXPECT_TRUE(errors::Is(begin.error(), kErrTurnAmbiguous));
  EXPECT_EQ(begin.error().Message(), "session journal turn is ambiguous: lost_connection");
  EXPECT_EQ(journal_->MarkAccepted(ctx_, recovered).error().Message(),
            "session journal turn is ambiguous: process_recovery");

  // A recovered turn can still complete; one made ambiguous by a caller cannot.
  EXPECT_TRUE(journal_->CompleteOutcome(ctx_, recovered, "late", "interrupted").has_value());
  // Completion clears the ambiguity reason as well as changing the status, so a completed entry
  // does not carry a leftover explanation.
  auto entry = journal_->Get(ctx_, recovered);
  EXPECT_EQ(entry->status, kCompleted);
  EXPECT_EQ(entry->ambiguity_reason, "");
  EXPECT_TRUE(errors::Is(journal_->CompleteOutcome(ctx_, by_caller, "x", "failed").error(),
                         kErrTurnAmbiguous));
}

// A cancel request is taken only while the turn can still run: a pending or accepted turn gets
// one "cancel requested" event, a completed or ambiguous one is refused and gets no event.
TEST_F(JournalTest, CancelByStatus) {
  struct Case {
    const char* key;
    std::string status;
    bool refused;
  } cases[] = {
      {"turn-pending", std::string(kPending), false},
      {"turn-accepted", std::string(kAccepted), false},
      {"turn-completed", std::string(kCompleted), true},
      {"turn-ambiguous", std::string(kAmbiguous), true},
  };
  // Each row uses its own key, so the events of one case cannot be counted in another.
  for (const Case& c : cases) {
    const Identity id = TurnIdentity(c.key);
    Begin(id);
    if (c.status == kAccepted) {
      ASSERT_TRUE(journal_->MarkAccepted(ctx_, id).has_value());
    }
    if (c.status == kCompleted) {
      ASSERT_TRUE(journal_->CompleteOutcome(ctx_, id, "receipt", "completed").has_value());
    }
    if (c.status == kAmbiguous) {
      ASSERT_TRUE(journal_->MarkAmbiguous(ctx_, id, "lost_connection").has_value());
    }
    ASSERT_EQ(journal_->Get(ctx_, id)->status, c.status) << c.key;
    // Counted after the turn has reached its status, because completing it already wrote a
    // terminal event. The test is then about growth: a pending turn goes from 0 events to 1, a
    // completed one stays at 1.
    const size_t before = journal_->Progress(ctx_, id, 0)->events.size();
    Status cancelled = journal_->RequestCancel(ctx_, id);
    const auto after = journal_->Progress(ctx_, id, 0);
    ASSERT_TRUE(after.has_value()) << c.key;
    if (c.refused) {
      ASSERT_FALSE(cancelled.has_value()) << c.key;
      EXPECT_TRUE(IsStorageFailure(cancelled.error(), "terminal turn cannot be cancelled"))
          << c.key << ": " << cancelled.error().Message();
      EXPECT_EQ(after->events.size(), before) << c.key;
      EXPECT_FALSE(after->cancel_requested) << c.key;
    } else {
      ASSERT_TRUE(cancelled.has_value()) << c.key << ": " << cancelled.error().Message();
      ASSERT_EQ(after->events.size(), before + 1) << c.key;
      EXPECT_EQ(after->events.back().event.kind, kCancelRequested) << c.key;
      EXPECT_TRUE(after->cancel_requested) << c.key;
    }
    // A cancel request is recorded as an event and does not move the turn. Even where it is taken
    // the status stays pending or accepted until an outcome is written.
    EXPECT_EQ(journal_->Get(ctx_, id)->status, c.status) << c.key;
  }
}

// Only a pending entry with no cancel asked is dropped, its events with it: the key then
// begins afresh. An entry past pending (the runtime may have the turn), one whose cancel was
// asked or one of another fingerprint stays as it was.
TEST_F(JournalTest, DropPendingByStatus) {
  struct Case {
    const char* key;
    std::string status;
    bool cancel;
    bool dropped;
  } cases[] = {
      {"drop-pending", std::string(kPending), false, true},
      {"drop-cancelled", std::string(kPending), true, false},
      {"drop-accepted", std::string(kAccepted), false, false},
      {"drop-completed", std::string(kCompleted), false, false},
      {"drop-ambiguous", std::string(kAmbiguous), false, false},
  };
  for (const Case& c : cases) {
    const Identity id = TurnIdentity(c.key);
    Begin(id);
    // Taken straight after the admission, before any setup step adds events. It is the baseline
    // that a key begun again after a drop must return to.
    const size_t fresh = journal_->Progress(ctx_, id, 0)->events.size();
    if (c.status == kAccepted) {
      ASSERT_TRUE(journal_->MarkAccepted(ctx_, id).has_value());
    }
    if (c.status == kCompleted) {
      ASSERT_TRUE(journal_->CompleteOutcome(ctx_, id, "receipt", "completed").has_value());
    }
    if (c.status == kAmbiguous) {
      ASSERT_TRUE(journal_->MarkAmbiguous(ctx_, id, "lost_connection").has_value());
    }
    if (c.cancel) {
      ASSERT_TRUE(journal_->RequestCancel(ctx_, id).has_value());
    }
    // The same key under another fingerprint is tried first, in every state. It must answer with a
    // conflict even where the status alone would refuse the drop, and it must leave the entry for
    // the real attempt that follows.
    Identity other = id;
    other.request_fingerprint = std::string(64, 'b');
    auto conflicting = journal_->DropPending(ctx_, other);
    ASSERT_FALSE(conflicting.has_value()) << c.key;
    EXPECT_TRUE(errors::Is(conflicting.error(), kErrIdempotencyConflict)) << c.key;
    auto dropped = journal_->DropPending(ctx_, id);
    // Refusal has one sentinel, "unresolved", for all four rows, the completed and ambiguous ones
    // included. It means the entry was not dropped, not that the turn is still open.
    if (!c.dropped) {
      ASSERT_FALSE(dropped.has_value()) << c.key;
      EXPECT_TRUE(errors::Is(dropped.error(), kErrTurnUnresolved)) << c.key;
      EXPECT_EQ(journal_->Get(ctx_, id)->status, c.status) << c.key;
      continue;
    }
    ASSERT_TRUE(dropped.has_value()) << c.key << ": " << dropped.error().Message();
    // The value separates two kinds of success: true when an entry was removed, false when there
    // was none to remove. The repeated drop below gives false and no error, so a caller may retry
    // it.
    EXPECT_TRUE(*dropped) << c.key;
    EXPECT_FALSE(journal_->Get(ctx_, id).has_value()) << c.key;
    auto again = journal_->DropPending(ctx_, id);
    ASSERT_TRUE(again.has_value()) << c.key;
    EXPECT_FALSE(*again) << c.key;
    // Begun again under another fingerprint, nothing of the dropped entry is left.
    ASSERT_EQ(Begin(other).identity.request_fingerprint, other.request_fingerprint) << c.key;
    // The admission under the other fingerprint would have been a conflict had the entry survived.
    // An equal event count shows further that events of the dropped entry were not inherited by
    // the new one.
    EXPECT_EQ(journal_->Progress(ctx_, other, 0)->events.size(), fresh) << c.key;
  }
}

// Checks malformed arguments and the limits just inside and just outside the accepted range. These
// errors are compared by full text with no storage prefix, since they describe the call and not
// the database.
TEST_F(JournalTest, ArgumentErrorsComeBackBare) {
  const Identity id = TurnIdentity();
  Identity bad_host = id;
  // Host ids are case-sensitive and lowercase: "codex" is accepted elsewhere in these tests,
  // "Codex" is not. The same holds for the fingerprint below, where 64 letters have the right
  // length but the wrong case.
  bad_host.scope.host_id = "Codex";
  Identity bad_fp = id;
  bad_fp.request_fingerprint = std::string(64, 'A');
  Identity dot_ws = id;
  dot_ws.scope.workspace_id = ".ws";
  Identity long_ws = id;
  long_ws.scope.workspace_id = std::string(161, 'w');
  Identity edge_ws = id;
  edge_ws.scope.workspace_id = std::string(160, 'w');
  EXPECT_EQ(journal_->Get(ctx_, bad_host).error().Message(),
            "invalid trusted session journal scope");
  EXPECT_EQ(journal_->Get(ctx_, dot_ws).error().Message(), "invalid trusted session journal scope");
  EXPECT_EQ(journal_->Get(ctx_, long_ws).error().Message(),
            "invalid trusted session journal scope");
  // "Not found" is the passing answer here. It shows that a workspace id of 160 characters got
  // through validation and was looked up, where 161 characters were stopped before that.
  EXPECT_TRUE(errors::Is(journal_->Get(ctx_, edge_ws).error(), kErrTurnNotFound));
  EXPECT_EQ(journal_->Get(ctx_, bad_fp).error().Message(), "invalid session journal identity");

  struct InputCase {
    std::string input;
    bool ok;
  };
  // The length limit is 32000, with 32001 refused. The other refusals are a byte that is not valid
  // UTF-8, text that assigns an API key, and a line break written with a carriage return. An empty
  // string is a legitimate input and is stored as such, distinct from giving none.
  const std::vector<InputCase> inputs = {
      {std::string(32000, 'p'), true},
      {std::string(32001, 'p'), false},
      {"bad \xff", false},
      {"API_KEY=abc", false},
      {"a\r\nb", false},
      {"", true},
  };
  int n = 0;
  for (const InputCase& c : inputs) {
    // Every input gets a fresh key. With a shared one, the inputs after the first accepted one
    // would meet an existing turn and the result would no longer depend on the text.
    auto r =
        journal_->Begin(ctx_, TurnIdentity("input-" + std::to_string(n++)), std::nullopt, c.input);
    EXPECT_EQ(r.has_value(), c.ok) << c.input.substr(0, 20);
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), "invalid public thread input");
    } else {
      EXPECT_EQ(r->entry.public_input, c.input);
    }
  }
  BehaviorReceipt bad = kBehavior;
  bad.core_policy_revision = 0;
  EXPECT_EQ(journal_->Begin(ctx_, TurnIdentity("b"), bad, std::nullopt).error().Message(),
            "invalid runtime behavior receipt");

  // The turn has to exist so that the receipt, status and reason checks are what refuses the calls
  // below, not a missing entry. None of them may alter it, because the last line still completes
  // it.
  Begin(id);
  EXPECT_EQ(journal_->CompleteOutcome(ctx_, id, "", "completed").error().Message(),
            "invalid redacted terminal receipt");
  // One byte over the limit of 2 MiB (2 * 1024 * 1024 = 2097152). The final call of the test uses
  // exactly that many bytes and succeeds.
  EXPECT_EQ(
      journal_->CompleteOutcome(ctx_, id, std::string(2097153, 'r'), "completed").error().Message(),
      "invalid redacted terminal receipt");
  // A turn cannot end as "cancelled"; the outcomes accepted in these tests are completed, failed
  // and interrupted.
  EXPECT_EQ(journal_->CompleteOutcome(ctx_, id, "r", "cancelled").error().Message(),
            "invalid terminal status");
  EXPECT_EQ(journal_->MarkAmbiguous(ctx_, id, "Bad-Reason").error().Message(),
            "invalid ambiguity reason");
  EXPECT_EQ(journal_->Resolve(ctx_, id.scope, "-handle", "k").error().Message(),
            "invalid session journal address");
  EXPECT_TRUE(journal_->CompleteOutcome(ctx_, id, std::string(2097152, 'r'), "completed"));
}

// Retention is a full second and the clock moves by 1 ms in total, so the removals here come from
// the cap alone. Open turns are not eligible, which the last block uses to fill the journal.
TEST_F(JournalTest, PruningByCapAndRetention) {
  Reopen(Options{.max_records = 3, .retention = std::chrono::milliseconds(1000)});
  // Three completed turns; the second and third share an update time, the second has the
  // smaller key.
  Begin(TurnIdentity("k-c"));
  Complete(TurnIdentity("k-c"));
  Advance(1);
  Begin(TurnIdentity("k-b"));
  Begin(TurnIdentity("k-a"));
  // `k-b` is completed before `k-a` at the same clock time. If ties went by completion order `k-b`
  // would be removed first, so the expectation further down can tell that rule from ordering by
  // key.
  Complete(TurnIdentity("k-b"));
  Complete(TurnIdentity("k-a"));
  // A fourth admission removes exactly the oldest.
  Begin(TurnIdentity("k-d"));
  // A removed turn is remembered, fingerprint included. The same identity reads as expired and not
  // as unknown, and the same key with another fingerprint is still a conflict, so a pruned key
  // cannot be reused for a different request.
  EXPECT_TRUE(errors::Is(journal_->Get(ctx_, TurnIdentity("k-c")).error(), kErrReceiptExpired));
  EXPECT_TRUE(
      errors::Is(journal_->Resolve(ctx_, TurnIdentity().scope, "rs_session_1_1", "k-c").error(),
                 kErrReceiptExpired));
  EXPECT_TRUE(errors::Is(
      journal_->Get(ctx_, TurnIdentity("k-c", "rs_session_1_1", kOtherFingerprint)).error(),
      kErrIdempotencyConflict));
  EXPECT_TRUE(
      errors::Is(journal_->MarkAccepted(ctx_, TurnIdentity("k-c")).error(), kErrReceiptExpired));
  EXPECT_TRUE(errors::Is(journal_
                             ->Begin(ctx_, TurnIdentity("k-c", "rs_session_1_1", kOtherFingerprint),
                                     std::nullopt, std::nullopt)
                             .error(),
                         kErrIdempotencyConflict));
  // Ties go by key: the next removal takes k-a before k-b.
  Begin(TurnIdentity("k-e"));
  EXPECT_TRUE(errors::Is(journal_->Get(ctx_, TurnIdentity("k-a")).error(), kErrReceiptExpired));
  EXPECT_TRUE(journal_->Get(ctx_, TurnIdentity("k-b")).has_value());

  // Three open turns fill the cap: nothing can be pruned and nothing changes.
  Begin(TurnIdentity("k-f"));  // removes k-b
  // `k-d`, `k-e` and `k-f` are all pending by now, so a fourth turn finds no entry that may be
  // removed. It is refused, and the listing still holds the three.
  auto full = journal_->Begin(ctx_, TurnIdentity("k-g"), std::nullopt, std::nullopt);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().SameAs(kErrCapacityExhausted));
  EXPECT_EQ(journal_->ListScope(ctx_, TurnIdentity().scope)->size(), 3u);
}

// Guards against pruning one status before another. `k-1` settles at time 0, `k-2` at 1 and `k-3`
// at 2; if completed entries were taken first, `k-3` would go before the ambiguous `k-2`.
TEST_F(JournalTest, PruningByCapTakesTheOldestAcrossSettledStatuses) {
  Reopen(Options{.max_records = 3, .retention = std::chrono::hours(1)});
  // An ambiguous turn settled between two completed ones.
  Begin(TurnIdentity("k-1"));
  Complete(TurnIdentity("k-1"));
  Advance(1);
  Begin(TurnIdentity("k-2"));
  // The predicate calls nothing live, so recovery settles `k-2`, the one open turn, as ambiguous.
  // `k-1` is already completed and keeps its earlier time.
  ASSERT_TRUE(journal_->Recover(ctx_, [](const Entry&) { return false; }));
  Advance(1);
  Begin(TurnIdentity("k-3"));
  Complete(TurnIdentity("k-3"));
  Advance(1);
  // Each admission removes the oldest settled entry, whichever its status.
  for (const char* key : {"k-1", "k-2", "k-3"}) {
    SCOPED_TRACE(key);
    Begin(TurnIdentity(std::string("n-") + key));
    // Completed at time 3, the newcomer becomes prunable but is newer than all the original
    // entries, so the next round still takes one of those.
    Complete(TurnIdentity(std::string("n-") + key));
    auto expired = journal_->Get(ctx_, TurnIdentity(key));
    ASSERT_FALSE(expired.has_value());
    EXPECT_TRUE(errors::Is(expired.error(), kErrReceiptExpired));
    auto listed = journal_->ListScope(ctx_, TurnIdentity().scope);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 3u);
  }
}

// Covers the exact edge of retention, then shows that pruning and admission are one transaction.
// With "old" settled at time 0 and "edge" at 1, the clock at 1001 puts the cutoff at 1: 0 is
// before it and removed, 1 is on it and kept.
TEST_F(JournalTest, RetentionCutoffAndRolledBackPruning) {
  Reopen(Options{.max_records = 2, .retention = std::chrono::milliseconds(1000)});
  Begin(TurnIdentity("old"));
  Complete(TurnIdentity("old"));
  Advance(1);
  Begin(TurnIdentity("edge"));
  Complete(TurnIdentity("edge"));
  Advance(1000);  // "edge" is exactly at the cutoff, "old" a millisecond past it
  // The cap is raised to 3 so that "old", "edge" and "new" all fit. Under the earlier cap of 2 the
  // admission would need a removal anyway, and the test could not tell which rule made it.
  Reopen(Options{.max_records = 3, .retention = std::chrono::milliseconds(1000)});
  Begin(TurnIdentity("new"));
  EXPECT_TRUE(errors::Is(journal_->Get(ctx_, TurnIdentity("old")).error(), kErrReceiptExpired));
  EXPECT_TRUE(journal_->Get(ctx_, TurnIdentity("edge")).has_value());

  // When the cap cannot be met the admission rolls back, the pruning with it.
  Reopen(Options{.max_records = 1, .retention = std::chrono::milliseconds(1000)});
  Advance(5000);
  // "edge" is now far past retention and could go, but "new" is still open and fills the cap of 1
  // by itself. The admission fails after all, and "edge" must still be readable, so its removal
  // may not be committed separately.
  auto full = journal_->Begin(ctx_, TurnIdentity("later"), std::nullopt, std::nullopt);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(errors::Is(full.error(), kErrCapacityExhausted));
  EXPECT_TRUE(journal_->Get(ctx_, TurnIdentity("edge")).has_value());
}

// A handle's history is bounded by workspace, agent and host as well as by the handle. The same
// handle under another host is set up to show that it stays out.
TEST_F(JournalTest, SessionHistory) {
  const Scope scope = TurnIdentity().scope;
  Begin(TurnIdentity("k1", "handle-a"));
  Advance(1);
  Begin(TurnIdentity("k2", "handle-a"));
  Begin(TurnIdentity("k3", "handle-a"));
  Begin(TurnIdentity("k9", "handle-b"));
  Identity other_host = TurnIdentity("k5", "handle-a");
  other_host.scope.host_id = "claude_code";
  Begin(other_host);

  // The limit cuts after ordering. `k2` and `k3` share the newest time and come first, so `k1`, 1
  // ms older, is the one left out.
  auto two = journal_->ListSessionHistory(ctx_, scope.workspace_id, scope.agent_id, scope.host_id,
                                          "handle-a", 2);
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].identity.idempotency_key, "k3");  // same time: greater key first
  EXPECT_EQ((*two)[1].identity.idempotency_key, "k2");
  auto all = journal_->ListSessionHistory(ctx_, scope.workspace_id, scope.agent_id, scope.host_id,
                                          "handle-a", 128);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_TRUE(journal_
                  ->ListSessionHistory(ctx_, scope.workspace_id, scope.agent_id, scope.host_id,
                                       "handle-z", 1)
                  ->empty());
  // A handle that never had a turn answers false. The end of the test sets this against a handle
  // whose turns were all pruned, which lists nothing either but answers true.
  EXPECT_FALSE(*journal_->HasSessionHistory(ctx_, scope.workspace_id, scope.agent_id, scope.host_id,
                                            "handle-z"));

  struct Case {
    std::string host, handle;
    int64_t limit;
  };
  // Limits run from 1 to 128 and handles up to 128 characters. A handle may not start with a
  // hyphen or an underscore, nor contain a dot. Each row breaks a single rule, so a refusal points
  // at that rule.
  const std::vector<Case> refused = {
      {"codex", "handle-a", 0},
      {"codex", "handle-a", 129},
      {"Codex", "handle-a", 1},
      {"codex", "-handle", 1},
      {"codex", "_handle", 1},
      {"codex", "han.dle", 1},
      {"codex", std::string(129, 'h'), 1},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(journal_
                  ->ListSessionHistory(ctx_, scope.workspace_id, scope.agent_id, c.host, c.handle,
                                       c.limit)
                  .error()
                  .Message(),
              "invalid history scope")
        << c.host << " " << c.handle << " " << c.limit;
    // `HasSessionHistory` takes no limit, so the two rows that are wrong only in their limit would
    // be valid calls to it and are skipped. It words its refusal differently from the listing.
    if (c.limit >= 1 && c.limit <= 128) {
      EXPECT_EQ(
          journal_->HasSessionHistory(ctx_, scope.workspace_id, scope.agent_id, c.host, c.handle)
              .error()
              .Message(),
          "invalid reference history scope");
    }
  }
  EXPECT_TRUE(journal_->ListSessionHistory(ctx_, scope.workspace_id, scope.agent_id, scope.host_id,
                                           std::string(128, 'h'), 1));

  // After retention removed every turn of a handle, history is empty but still known.
  Reopen(Options{.retention = std::chrono::milliseconds(10)});
  // Pruning needs a settled turn, so `k9` is completed first. The admission of `k10`, 100 ms later
  // and under a retention of 10 ms, then removes the only entry that `handle-b` had.
  Complete(TurnIdentity("k9", "handle-b"));
  Advance(100);
  Begin(TurnIdentity("k10", "handle-c"));
  EXPECT_TRUE(journal_
                  ->ListSessionHistory(ctx_, scope.workspace_id, scope.agent_id, scope.host_id,
                                       "handle-b", 5)
                  ->empty());
  EXPECT_TRUE(*journal_->HasSessionHistory(ctx_, scope.workspace_id, scope.agent_id, scope.host_id,
                                           "handle-b"));
}

// The listing by handles gives exactly the scope listing's entries of those handles, in its
// order (newest update first, then handle, then key), cut at the limit; the listing with tasks
// gives the same entries, each with the tasks TaskLists reads for it.
TEST_F(JournalTest, ListingByHandlesIsTheScopeListingFiltered) {
  const Scope scope = TurnIdentity().scope;
  // Twelve turns over four handles and five key names. The pair (i % 4, i % 5) repeats only after
  // 20 turns, so no identity occurs twice, while key names do recur across handles and a listing
  // has to keep them apart.
  for (int i = 0; i < 12; ++i) {
    const std::string handle = std::string("handle-") + static_cast<char>('a' + i % 4);
    const Identity id = TurnIdentity("k" + std::to_string(i % 5), handle);
    Begin(id);
    for (int t = 0; t < i % 3; ++t) {
      PublicEvent e;
      e.kind = "task_upsert";
      e.task = Task{"t-" + std::to_string(i) + "-" + std::to_string(t),
                    "Task",
                    "in_progress",
                    "",
                    "subagent",
                    ""};
      ASSERT_TRUE(journal_->AppendPublicEvent(ctx_, id, e));
    }
    if (i % 3 == 0) Complete(id);
    // Moving the clock on even turns only makes neighbours share a time: turns 1 and 2, then 3 and
    // 4, and so on. Without such ties the ordering by handle and key would go untested.
    if (i % 2 == 0) Advance(1);
  }
  // Same handle and workspace but another host. It must appear in none of the listings, and a
  // query that left the host out would return it under `handle-a`.
  Identity other_host = TurnIdentity("k1", "handle-a");
  other_host.scope.host_id = "claude_code";
  Begin(other_host);
  auto all = journal_->ListScope(ctx_, scope);
  ASSERT_TRUE(all.has_value());
  const auto keys = [](const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) {
      out.push_back(e.identity.session_handle + "/" + e.identity.idempotency_key);
    }
    return out;
  };
  // A handle named twice must not double its rows, and the order of the handles must not affect
  // the result. `handle-b` has three entries (turns 1, 5 and 9), so a limit of 2 really cuts. An
  // empty handle list means no rows, not all of them.
  struct Case {
    std::vector<std::string> handles;
    int64_t limit;
  } cases[] = {
      {{"handle-a", "handle-c"}, 100},
      {{"handle-c", "handle-a", "handle-c"}, 100},
      {{"handle-b"}, 2},
      {{"handle-a", "handle-b", "handle-c", "handle-d"}, 5},
      {{"handle-z"}, 10},
      {{}, 10},
  };
  for (const Case& c : cases) {
    std::vector<Entry> want;
    for (const Entry& e : *all) {
      // The limit counts matching entries, so it is applied after the filter. Cutting the scope
      // listing first would lose matches that stand behind entries of other handles.
      if (want.size() == static_cast<size_t>(c.limit)) break;
      if (std::find(c.handles.begin(), c.handles.end(), e.identity.session_handle) !=
          c.handles.end()) {
        want.push_back(e);
      }
    }
    auto got = journal_->ListHandles(ctx_, scope, c.handles, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(keys(*got), keys(want)) << c.handles.size() << " " << c.limit;
    auto with_tasks = journal_->ListHandleTasks(ctx_, scope, c.handles, c.limit);
    ASSERT_TRUE(with_tasks.has_value()) << with_tasks.error().Message();
    std::vector<Entry> listed;
    std::vector<Identity> identities;
    for (const EntryTasks& e : *with_tasks) {
      listed.push_back(e.entry);
      identities.push_back(e.entry.identity);
    }
    EXPECT_EQ(keys(listed), keys(want)) << c.handles.size() << " " << c.limit;
    // `TaskLists` answers by position: its nth list belongs to the nth identity passed in. That is
    // why the identities are collected in listing order.
    auto tasks = journal_->TaskLists(ctx_, identities);
    ASSERT_TRUE(tasks.has_value()) << tasks.error().Message();
    // Bounded by both lengths because the comparison of keys above is an EXPECT, which lets the
    // test run on after a mismatch in size.
    for (size_t n = 0; n < listed.size() && n < want.size(); ++n) {
      EXPECT_EQ((*with_tasks)[n].tasks, (*tasks)[n]) << keys(listed)[n];
      EXPECT_EQ((*with_tasks)[n].entry.receipt, want[n].receipt);
    }
  }
  const std::vector<std::string> bad = {"-handle"};
  const std::vector<std::string> one = {"handle-a"};
  EXPECT_EQ(journal_->ListHandles(ctx_, scope, bad, 1).error().Message(), "invalid handle listing");
  EXPECT_EQ(journal_->ListHandles(ctx_, scope, one, 0).error().Message(), "invalid handle listing");
  EXPECT_EQ(journal_->ListHandleTasks(ctx_, scope, bad, 1).error().Message(),
            "invalid handle listing");
  EXPECT_EQ(journal_->ListHandleTasks(ctx_, scope, one, 0).error().Message(),
            "invalid handle listing");
}

// The outcomes of ListScopeOutcomes against ListScope's entries filtered by handle: the same
// rows, order, cap and errors, whatever the rows hold (the kinds a column may hold behind the
// journal's back included).
TEST_F(JournalTest, ScopeOutcomesAreTheScopeListingFiltered) {
  const Scope scope = TurnIdentity().scope;
  // Turns a result into one string, rows or error alike, so that a single comparison covers
  // contents, order and failure. Each entry adds exactly one newline, which the check on the cap
  // later uses for counting.
  auto render = [](const Result<std::vector<EntryOutcome>>& r) {
    if (!r) return "error: " + r.error().Message();
    std::string out;
    for (const EntryOutcome& e : *r) {
      out += e.session_handle + "|" + e.idempotency_key + "|" + e.request_fingerprint.substr(0, 2) +
             "|" + e.status + "|" + e.receipt + "\n";
    }
    return out;
  };
  // The reference answer: the full scope listing, filtered here. Errors pass through unchanged, so
  // a row the scope listing cannot decode makes the expectation an error even if that row belongs
  // to a handle nobody asked for.
  auto want = [&](const std::vector<std::string>& handles) {
    auto all = journal_->ListScope(ctx_, scope);
    if (!all) return Result<std::vector<EntryOutcome>>(std::unexpected(all.error()));
    std::vector<EntryOutcome> out;
    for (const Entry& e : *all) {
      if (std::find(handles.begin(), handles.end(), e.identity.session_handle) == handles.end())
        continue;
      out.push_back({e.identity.session_handle, e.identity.idempotency_key,
                     e.identity.request_fingerprint, e.status, e.receipt});
    }
    return Result<std::vector<EntryOutcome>>(std::move(out));
  };
  struct Case {
    const char* name;
    std::vector<std::string> handles;
    std::string shape;        // raw SQL run on the rows first, or ""
    int64_t max_records = 0;  // the cap the journal is opened with (0: the default)
    bool fails = false;       // both reads fail alike
  };
  const std::string receipt_a = "UPDATE session_turn_journal SET receipt = ";
  // The altered rows fall into two groups. A fingerprint stored as a blob or a receipt stored as a
  // number still reads, while a fractional or textual time, a bad revision or a bad behaviour
  // fingerprint fails the whole read, whichever handle it sits under. A narrower query that
  // skipped decoding those columns would wrongly succeed.
  const std::vector<Case> cases = {
      {"two handles", {"handle-a", "handle-c"}, ""},
      {"a handle twice", {"handle-c", "handle-a", "handle-c"}, ""},
      {"no handle of the scope", {"handle-z"}, ""},
      {"no handles", {}, ""},
      {"every handle", {"handle-a", "handle-b", "handle-c"}, ""},
      {"under a cap below the scope's entries", {"handle-a", "handle-b"}, "", 4},
      {"a blob in a text column",
       {"handle-a"},
       "UPDATE session_turn_journal SET request_fingerprint = CAST(request_fingerprint AS BLOB)"},
      {"an integer receipt", {"handle-a", "handle-b"}, receipt_a + "5 WHERE receipt IS NOT NULL"},
      {"a real receipt", {"handle-a"}, receipt_a + "2.5 WHERE receipt IS NOT NULL"},
      {"an integer receipt on the oldest entry alone, behind the rest",
       {"handle-a", "handle-b", "handle-c"},
       receipt_a + "5 WHERE idempotency_key = 'k0'"},
      {"a real update time",
       {"handle-a"},
       "UPDATE session_turn_journal SET updated_at_ms = updated_at_ms + 0.5 WHERE "
       "idempotency_key = 'k3'",
       0,
       true},
      {"a text creation time under another handle",
       {"handle-a"},
       "UPDATE session_turn_journal SET created_at_ms = '12abc' WHERE session_handle = 'handle-b'",
       0,
       true},
      {"a text policy revision",
       {"handle-b"},
       "UPDATE session_turn_journal SET core_policy_revision = 'four' WHERE "
       "core_policy_revision IS NOT NULL",
       0,
       true},
      {"a behaviour receipt that no longer validates, under another handle",
       {"handle-c"},
       "UPDATE session_turn_journal SET runtime_behavior_fingerprint = 'x' WHERE "
       "runtime_behavior_fingerprint IS NOT NULL",
       0,
       true},
      {"a non-positive policy revision",
       {"handle-a"},
       "UPDATE session_turn_journal SET core_policy_revision = 0 WHERE "
       "core_policy_revision IS NOT NULL",
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reopened without the case's cap before any rows are written. A limit of 4 left over from the
    // capped case could prune or refuse some of the ten turns admitted below.
    Reopen();
    {
      platform::sql::Db db = RawDB(path_);
      // Deleted behind the journal's back and not through pruning, so the same keys can be begun
      // again in the next case instead of being remembered as expired.
      RawExec(db, "DELETE FROM session_turn_journal");
      (void)db.Close();
    }
    for (int i = 0; i < 9; ++i) {
      const std::string handle = std::string("handle-") + static_cast<char>('a' + i % 3);
      const Identity id = TurnIdentity("k" + std::to_string(i), handle,
                                       i % 2 == 0 ? kFingerprint : kOtherFingerprint);
      // The remainders decide which rows a case's SQL touches. The behaviour receipt goes to `k1`
      // (`handle-b`) and `k5` (`handle-c`), so breaking the policy revision leaves the rows of
      // `handle-a` intact, yet a read of `handle-a` must still fail. `handle-b` stays pending and
      // has no receipt, so updates limited to non-null receipts pass it by.
      auto begun = journal_->Begin(ctx_, id, i % 4 == 1 ? std::optional(kBehavior) : std::nullopt,
                                   i % 3 == 2 ? std::optional<std::string>("input") : std::nullopt);
      ASSERT_TRUE(begun.has_value()) << begun.error().Message();
      if (i % 3 != 1) Complete(id, "{\"turn\":" + std::to_string(i) + "}");
      // Gives the nine turns nine different times, so the order is fixed: `k8` first, `k0` last.
      // The case that alters the oldest entry depends on this.
      Advance(1);
    }
    Identity other_host = TurnIdentity("k1", "handle-a");
    other_host.scope.host_id = "claude_code";
    Begin(other_host);
    if (!c.shape.empty()) {
      platform::sql::Db db = RawDB(path_);
      RawExec(db, c.shape);
      (void)db.Close();
    }
    // The cap comes in only now, over rows that already exceed it, so it limits what a read
    // returns and not what could be written.
    Reopen(Options{.max_records = c.max_records});
    const std::string expected = render(want(c.handles));
    EXPECT_EQ(render(journal_->ListScopeOutcomes(ctx_, scope, c.handles)), expected);
    // Equal strings alone would also pass if both reads failed by accident or both accepted a row
    // they should refuse. This ties each case to the outcome its table row states.
    EXPECT_EQ(expected.starts_with("error: session journal storage failure: "), c.fails)
        << expected;
    if (c.max_records > 0) {
      // The cap drops entries of these handles that a read by handle still gives.
      auto whole = journal_->ListHandles(ctx_, scope, c.handles, 100);
      ASSERT_TRUE(whole.has_value());
      // `handle-a` and `handle-b` hold six entries. With a cap of 4 the scope listing reaches `k8`
      // to `k5`, of which just `k7` and `k6` match, so two lines stand against six. The cap
      // therefore applies before the filter by handle.
      EXPECT_LT(std::count(expected.begin(), expected.end(), '\n'),
                static_cast<std::ptrdiff_t>(whole->size()));
    }
  }
  Scope invalid = scope;
  invalid.host_id = "-";
  const std::vector<std::string> one = {"handle-a"};
  EXPECT_EQ(journal_->ListScopeOutcomes(ctx_, invalid, one).error().Message(),
            journal_->ListScope(ctx_, invalid).error().Message());
}

// Writes rows that the journal's own calls would not produce and checks how they are read back.
// The raw connection is open beside the journal, so `Get` has to see changes made by someone else.
TEST_F(JournalTest, StoredRowsDecode) {
  const Identity id = TurnIdentity();
  Begin(id);
  platform::sql::Db db = RawDB(path_);
  // An empty blob is not NULL. It has to decode as an empty receipt and must not trip the read,
  // even on an accepted turn that has no outcome yet.
  RawExec(db, "UPDATE session_turn_journal SET status = 'accepted', receipt = X''");
  auto e = journal_->Get(ctx_, id);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->receipt, "");
  EXPECT_FALSE(e->public_input.has_value());

  // Half a behaviour receipt cannot be written through the table check; one that no longer
  // validates is refused on reading.
  RawExec(db,
          "UPDATE session_turn_journal SET runtime_behavior_fingerprint = 'x', "
          "rsi_policy_receipt_id = 'r', core_policy_revision = 1, "
          "core_policy_content_hash = 'y'");
  auto broken = journal_->Get(ctx_, id);
  ASSERT_FALSE(broken.has_value());
  // The same complaint comes back bare when a caller passes a bad receipt to `Begin`. Here the bad
  // value was already stored, so it is reported as a storage failure.
  EXPECT_EQ(broken.error().Message(),
            "session journal storage failure: invalid runtime behavior receipt");
  (void)db.Close();
}

// The acceptance and the first event in one commit leave what MarkAccepted then
// AppendPublicEvent leave; where either step refuses, its error answers and nothing is written.
TEST_F(JournalTest, AcceptingWithTheFirstEventIsTheTwoStepsInOne) {
  PublicEvent text;
  text.kind = std::string(kAssistantDelta);
  text.text = "Hello";
  PublicEvent refused = text;
  refused.kind = "not_a_kind";
  // `before` brings a turn to its starting state, and an empty function leaves it pending. It
  // takes the identity as a parameter because it is run on two turns per case.
  struct Case {
    const char* name;
    std::function<void(const Identity&)> before;
    bool refused_event;
  } cases[] = {
      {"pending", nullptr, false},
      {"accepted",
       [&](const Identity& id) { ASSERT_TRUE(journal_->MarkAccepted(ctx_, id).has_value()); },
       false},
      {"completed",
       [&](const Identity& id) {
         ASSERT_TRUE(journal_->CompleteOutcome(ctx_, id, "r", "failed").has_value());
       },
       false},
      {"ambiguous",
       [&](const Identity& id) {
         ASSERT_TRUE(journal_->MarkAmbiguous(ctx_, id, "lost_connection").has_value());
       },
       false},
      {"a refused event", nullptr, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two turns with the same history: one takes the combined call, the other the two separate
    // steps. The separate steps serve as the reference, so the test states no expected result of
    // its own for the successful cases.
    const Identity joined = TurnIdentity("joined-" + std::to_string(++n));
    const Identity stepped = TurnIdentity("stepped-" + std::to_string(n));
    Begin(joined);
    Begin(stepped);
    if (c.before) {
      c.before(joined);
      c.before(stepped);
    }
    const Entry before = *journal_->Get(ctx_, joined);
    const PublicEvent& event = c.refused_event ? refused : text;
    Status one = journal_->AcceptWithEvent(ctx_, joined, event);
    Status accepted = journal_->MarkAccepted(ctx_, stepped);
    // Runs even if the acceptance was refused; the comparison below then uses the acceptance's
    // error, since that step comes first.
    Status appended = journal_->AppendPublicEvent(ctx_, stepped, event);
    auto progress_of = [&](const Identity& id) { return journal_->Progress(ctx_, id, 0).value(); };
    if (accepted && appended) {
      ASSERT_TRUE(one.has_value()) << one.error().Message();
      EXPECT_EQ(journal_->Get(ctx_, joined)->status, journal_->Get(ctx_, stepped)->status);
      EXPECT_EQ(progress_of(joined).assistant_text, progress_of(stepped).assistant_text);
      EXPECT_EQ(progress_of(joined).events.size(), progress_of(stepped).events.size());
      continue;
    }
    ASSERT_FALSE(one.has_value());
    // Where both steps could refuse, the combined call must report the acceptance's error. For the
    // refused event the acceptance succeeds, and the error to match is that of the append.
    EXPECT_EQ(one.error().Message(), (!accepted ? accepted : appended).error().Message());
    const Entry after = *journal_->Get(ctx_, joined);
    // This is where the two ways differ on purpose. With a refused event the stepped turn has
    // already become accepted, while the joined one must still be pending, because its acceptance
    // is undone along with the event.
    EXPECT_EQ(after.status, before.status);
    // The completed turn has the terminal event its setup wrote, and the other refused cases have
    // none. The name is wrapped in a string because comparing two `const char*` would compare
    // addresses and not text.
    EXPECT_EQ(progress_of(joined).events.size(),
              c.before && std::string(c.name) == "completed" ? 1u : 0u);
  }
}

}  // namespace
}  // namespace darovidiz::sessionjournal
