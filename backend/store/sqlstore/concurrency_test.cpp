// Commands racing on one stream and on one idempotency key, on both engines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <thread>

#include "store/sqlstore/internal.h"
#include "store/sqlstore/store_fixture.h"

namespace darovidiz::store::sqlstore {
namespace {

using sql::Dialect;

// Polls until pred holds or ten seconds pass; gives whether it held.
bool WaitFor(const std::function<bool()>& pred) {
  // A steady clock keeps the limit at ten seconds even if the system's wall clock is set forward
  // or back meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more check after the deadline, so a condition that came true during the last sleep still
  // counts.
  return pred();
}

using ConcurrencyTest = StoreTest;

// Each racer uses its own idempotency key, "race-0" to "race-7", so no racer replays another's
// receipt and only the version swap from 1 to 2 decides who wins.
TEST_P(ConcurrencyTest, TwoConnectionsRacingOnOneStreamLetExactlyOneWin) {
  ASSERT_NO_FATAL_FAILURE(InsertGoal("g1"));
  // Two stores, so the commands really come from two connections (on SQLite two writers of the
  // same file, serialised by their immediate transactions).
  auto second = New(OpenAgain(), sql::DialectName(GetParam()));
  ASSERT_TRUE(second) << second.error().Message();
  Store* stores[] = {store_.get(), second->get()};

  // With i % 2 choosing the store, eight racers put four commands on each. On PostgreSQL all eight
  // transactions must be open together before the latch lets go, so each pool has to give out four
  // connections at once.
  constexpr int kRacers = 8;
  // On PostgreSQL every racer holds its transaction open until all have begun, so the swaps
  // meet on the row lock; SQLite's write lock would make that wait forever.
  std::latch all_in(kRacers);
  // Sized before the threads start and written at a different index by each, so the vector needs
  // no lock. The "not run" filler is no VersionConflictError, so a slot left unwritten fails the
  // check below.
  std::vector<Result<CommandResult>> results(kRacers, errors::Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      CommandCallbacks cb;
      cb.replay = [](store::Tx&, const IdempotencyRecord&) -> Result<std::string> { return "{}"; };
      cb.execute = [&](store::Tx& tx) -> Result<IdempotencyRecord> {
        if (!sqlite()) all_in.arrive_and_wait();
        // Every caller saw version 1 before its command.
        DZ_TRY(tx.CASVersion(kVersionTargetRootStream, "ws", "g1", 1, 2, kT1));
        return Receipt();
      };
      results[i] = stores[i % 2]->Command(sync::Background(),
                                          {"ws", "Append", "race-" + std::to_string(i), "h"}, cb);
    });
  }
  for (auto& t : threads) t.join();

  int won = 0;
  for (int i = 0; i < kRacers; ++i) {
    if (results[i]) {
      ++won;
      continue;
    }
    // Losing must show up as the typed conflict; another failure, such as a busy database, gives
    // null here and fails the test. A loser reports current 2 and expected 1 because it meets the
    // winner's new version.
    const auto* conflict = errors::As<VersionConflictError>(results[i].error());
    ASSERT_NE(conflict, nullptr) << i << ": " << results[i].error().Message();
    EXPECT_EQ(conflict->current, 2) << i;
    EXPECT_EQ(conflict->expected, 1) << i;
  }
  EXPECT_EQ(won, 1);
  // If the query itself fails, value_or gives -1, which cannot be mistaken for the expected 2.
  EXPECT_EQ(db_.With(platform::sync::Background())
                .QueryRow("SELECT stream_version FROM goals")
                .Int64(0)
                .value_or(-1),
            2);
  EXPECT_EQ(Count("idempotency_records"), 1) << "the losers leave no record";
  ASSERT_TRUE((*second)->Close());
}

TEST_P(ConcurrencyTest, CommandsUnderOneKeyQueueAndReplay) {
  constexpr int kCallers = 8;
  // Taking the store out of the fixture lets the PostgreSQL branch replace it with one on a wider
  // pool, while the rest of the test uses the same variable on both engines.
  std::unique_ptr<Store> store = std::move(store_);
  // A handle of its own for watching pg_locks, so the watcher does not compete with the callers
  // for the store's connections. On SQLite it stays unopened and is never queried.
  sql::Db side;
  if (!sqlite()) {
    // Enough connections for every caller to wait on the lock at once.
    auto wide = New(OpenAgain({.max_open = kCallers + 1, .max_idle = 2}), "postgresql");
    ASSERT_TRUE(wide) << wide.error().Message();
    store = std::move(*wide);
    side = OpenAgain();
  }
  // PostgreSQL shows a lock taken on one 64-bit key as two halves in pg_locks: the high 32 bits in
  // classid, the low 32 in objid. The key can be negative, so it is made unsigned before the shift
  // to bring in zeros, not copies of the sign bit. A key of -2 gives classid 4294967295 and objid
  // 4294967294.
  const int64_t key = AdvisoryLockID("ws", "same-key");
  const auto classid = static_cast<int64_t>(static_cast<uint64_t>(key) >> 32);
  const auto objid = static_cast<int64_t>(static_cast<uint64_t>(key) & 0xFFFFFFFFu);
  auto lock_holders = [&](bool granted) -> int64_t {
    // objsubid = 1 marks a lock taken with a single 64-bit key; locks taken with two 32-bit keys
    // carry 2 and must not be counted.
    const char* sql = granted ? "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                                "granted AND classid::bigint = $1 AND objid::bigint = $2 AND "
                                "objsubid = 1"
                              : "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                                "NOT granted AND classid::bigint = $1 AND objid::bigint = $2 AND "
                                "objsubid = 1";
    auto n = side.With(platform::sync::Background()).QueryRow(sql, {classid, objid}).Int64(0);
    // A failed query counts as -1, which equals neither of the numbers the body looks for, so it
    // reads as "not yet".
    return n.value_or(-1);
  };

  std::atomic<int> executes = 0;
  std::atomic<int> replays = 0;
  // SQLite has no advisory locks to watch, so there the flag starts out true and the final check
  // on it passes by itself.
  std::atomic<bool> saw_queue = sqlite();
  std::vector<Result<CommandResult>> results(kCallers, errors::Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      CommandCallbacks cb;
      cb.replay = [&](store::Tx&, const IdempotencyRecord& stored) -> Result<std::string> {
        ++replays;
        return stored.response;
      };
      cb.execute = [&](store::Tx& tx) -> Result<IdempotencyRecord> {
        ++executes;
        // For eight callers this means seven ungranted entries and one granted. If the queue does
        // not form within ten seconds the body goes on with saw_queue false, so the test fails
        // with a message and does not hang.
        if (!sqlite()) {
          // Holding the lock, the body sees every other caller queued behind it.
          saw_queue = WaitFor([&] { return lock_holders(false) == kCallers - 1; }) &&
                      lock_holders(true) == 1;
        }
        DZ_TRY(
            tx.Exec("INSERT INTO goals (id, workspace, goal_version, stream_version, "
                    "updated_at) VALUES ('g1', 'ws', 1, 1, 'now')"));
        return Receipt();
      };
      results[i] = store->Command(sync::Background(), {"ws", "CreateGoal", "same-key", "h"}, cb);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_TRUE(results[i]) << i << ": " << results[i].error().Message();
  }
  // One execution and seven replays account for all eight callers, so none ran the body twice and
  // none was turned away.
  EXPECT_EQ(executes, 1);
  EXPECT_EQ(replays, kCallers - 1);
  EXPECT_TRUE(saw_queue) << "the other callers were not waiting on the advisory lock";
  EXPECT_EQ(Count("goals"), 1);
  (void)side.Close();
  ASSERT_TRUE(store->Close());
}

TEST_P(ConcurrencyTest, OnPostgreSQLOtherKeysRunSideBySide) {
  if (sqlite()) GTEST_SKIP() << "SQLite runs one command at a time by design";
  std::latch both_in(2);
  std::atomic<int> met = 0;
  auto run = [&](const std::string& key, std::string goal) {
    CommandCallbacks cb;
    cb.replay = [](store::Tx&, const IdempotencyRecord&) -> Result<std::string> { return "{}"; };
    cb.execute = [&, goal](store::Tx& tx) -> Result<IdempotencyRecord> {
      both_in.count_down();
      // Polling, not wait(), keeps the test finite if the two keys did block each other: the first
      // body would give up after ten seconds with met at 0, then the second would find the latch
      // at zero at once and leave met at 1, not 2.
      if (WaitFor([&] { return both_in.try_wait(); })) ++met;
      DZ_TRY(
          tx.Exec("INSERT INTO goals (id, workspace, goal_version, stream_version, "
                  "updated_at) VALUES ($1, 'ws', 1, 1, 'now')",
                  {goal}));
      return Receipt();
    };
    return store_->Command(sync::Background(), {"ws", "CreateGoal", key, "h"}, cb);
  };
  Result<CommandResult> other = errors::Fail("not run");
  // The thread writes other and this one reads it only after join, which orders the two accesses.
  std::thread t([&] { other = run("key-b", "g2"); });
  auto mine = run("key-a", "g1");
  t.join();
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(met, 2) << "both bodies ran at the same time";
}

// An ended call context is refused before any transaction begins: neither callback runs and no
// receipt is kept, so the key stays free.
TEST_P(ConcurrencyTest, AnEndedContextBeginsNothing) {
  sync::WithCancelResult canceled = sync::WithCancel(sync::Background());
  canceled.cancel();
  // The deadline already lies one second in the past, so the context has expired before its first
  // use and the test need not sleep.
  sync::WithCancelResult expired =
      sync::WithDeadline(sync::Background(), sync::Clock::now() - std::chrono::seconds(1));
  struct Case {
    const char* name;
    sync::Context ctx;
    errors::Error want;
  } cases[] = {{"canceled", canceled.ctx, sync::kErrCanceled},
               {"expired", expired.ctx, sync::kErrDeadlineExceeded}};
  for (const Case& c : cases) {
    // One counter serves replay, execute and the Read callback, so a single zero at the end of the
    // case covers all three.
    int calls = 0;
    CommandCallbacks cb;
    cb.replay = [&](store::Tx&, const IdempotencyRecord&) -> Result<std::string> {
      ++calls;
      return "{}";
    };
    cb.execute = [&](store::Tx&) -> Result<IdempotencyRecord> {
      ++calls;
      return Receipt();
    };
    auto got = store_->Command(c.ctx, {"ws", "CreateGoal", "key-1", "h"}, cb);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
    Status read = store_->Read(c.ctx, [&](store::Tx&) -> Status {
      ++calls;
      return {};
    });
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(errors::Is(read.error(), c.want)) << c.name;
    EXPECT_EQ(calls, 0) << c.name;
  }
  int executed = 0;
  CommandCallbacks cb;
  cb.replay = [](store::Tx&, const IdempotencyRecord&) -> Result<std::string> { return "{}"; };
  cb.execute = [&](store::Tx&) -> Result<IdempotencyRecord> {
    ++executed;
    return Receipt();
  };
  // The same key again, now with a live context. Had a refused attempt left a receipt behind, this
  // call would replay it and executed would stay 0.
  auto fresh = store_->Command(sync::Background(), {"ws", "CreateGoal", "key-1", "h"}, cb);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_FALSE(fresh->replayed);
  EXPECT_EQ(executed, 1);
  expired.cancel();
}

// On SQLite every command takes the one writer connection: a command waiting for it while
// another holds it ends with its context, and the holder finishes untouched.
TEST_P(ConcurrencyTest, ACanceledCommandStopsWaitingForTheWriter) {
  if (!sqlite()) GTEST_SKIP() << "PostgreSQL commands do not share one connection";
  // holding reports that the first command is inside its body, and release keeps it there until
  // the second command has been refused.
  std::latch holding(1);
  std::latch release(1);
  CommandCallbacks holder;
  holder.replay = [](store::Tx&, const IdempotencyRecord&) -> Result<std::string> { return "{}"; };
  holder.execute = [&](store::Tx&) -> Result<IdempotencyRecord> {
    holding.count_down();
    release.wait();
    return Receipt();
  };
  Result<CommandResult> held = errors::Fail("not run");
  std::thread t([&] {
    held = store_->Command(sync::Background(), {"ws", "CreateGoal", "key-a", "h"}, holder);
  });
  // Without this wait the second command could reach the writer first and simply succeed.
  holding.wait();
  sync::WithCancelResult call = sync::WithCancel(sync::Background());
  bool executed = false;
  CommandCallbacks waiter;
  waiter.replay = [](store::Tx&, const IdempotencyRecord&) -> Result<std::string> { return "{}"; };
  waiter.execute = [&](store::Tx&) -> Result<IdempotencyRecord> {
    executed = true;
    return Receipt();
  };
  // Command blocks this thread, so the cancel has to come from another one. It may land before or
  // during the wait for the writer; the outcome must be kErrCanceled either way.
  std::thread canceler([&] { call.cancel(); });
  auto refused = store_->Command(call.ctx, {"ws", "CreateGoal", "key-b", "h"}, waiter);
  canceler.join();
  // Let go only after the second command has returned, so that command cannot have ended because
  // the writer became free.
  release.count_down();
  t.join();
  // The assertions come after both joins because a fatal one returns from the test, and destroying
  // a thread that is still joinable ends the process.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), sync::kErrCanceled)) << refused.error().Message();
  EXPECT_FALSE(executed);
  ASSERT_TRUE(held) << held.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Dialects, ConcurrencyTest,
                         testing::Values(Dialect::kSQLite, Dialect::kPostgreSQL),
                         sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::store::sqlstore
