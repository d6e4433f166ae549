#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/changes.h"
#include "platform/sync/channel.h"
#include "platform/sync/context.h"
#include "platform/sync/memo.h"
#include "platform/sync/waitgroup.h"

namespace darovidiz::platform::sync {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsTheContextAndItsDescendantsOnce) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  const Context grandchild = WithValue(child, &kErrCanceled, std::string("v"));
  EXPECT_FALSE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err());
  int calls = 0;
  auto reg = grandchild.OnDone([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(errors::Is(grandchild.Err().error(), kErrCanceled));
  EXPECT_EQ(calls, 1);
  // A registration on an ended context runs at once.
  auto late = child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  cancel_child();
}

TEST(ContextTest, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  ctx.Wait();
  EXPECT_GE(Clock::now(), *ctx.Deadline());
  EXPECT_TRUE(errors::Is(ctx.Err().error(), kErrDeadlineExceeded));
  // A child inherits the earlier deadline; a later one of its own does not move it.
  auto [child, cancel_child] = WithDeadline(ctx, Clock::now() + 1h);
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  EXPECT_TRUE(child.Done());
  cancel();
  cancel_child();
}

// Deadlines taken in any order each end their context: one sooner than every deadline already
// waiting, and ones later than it.
TEST(ContextTest, DeadlinesEndTheirContextsWhateverTheOrderTheyCameIn) {
  auto [late, cancel_late] = WithTimeout(Background(), 1h);
  auto [later, cancel_later] = WithTimeout(Background(), 2h);
  // Time for the deadline thread to go to sleep until the hour is up.
  std::this_thread::sleep_for(20ms);
  auto [soon, cancel_soon] = WithTimeout(Background(), 20ms);
  auto [after, cancel_after] = WithTimeout(Background(), 40ms);
  // Waited for by their ends alone, which only the deadline thread brings.
  std::promise<void> soon_ended, after_ended;
  auto soon_reg = soon.OnDone([&] { soon_ended.set_value(); });
  auto after_reg = after.OnDone([&] { after_ended.set_value(); });
  soon_ended.get_future().wait();
  after_ended.get_future().wait();
  EXPECT_TRUE(errors::Is(soon.Err().error(), kErrDeadlineExceeded));
  EXPECT_TRUE(errors::Is(after.Err().error(), kErrDeadlineExceeded));
  EXPECT_FALSE(late.Done());
  EXPECT_FALSE(later.Done());
  cancel_late();
  cancel_later();
  cancel_soon();
  cancel_after();
}

// The deadline thread is not woken for a deadline later than the one it sleeps until, even
// when that one was cancelled meanwhile: it must still come back for the later one, and for one
// taken once it has nothing left to wait for.
TEST(ContextTest, ADeadlineAfterACancelledOneStillEndsItsContext) {
  auto [first, cancel_first] = WithTimeout(Background(), 30ms);
  // Time for the deadline thread to go to sleep until the first deadline.
  std::this_thread::sleep_for(10ms);
  cancel_first();
  auto [second, cancel_second] = WithTimeout(Background(), 60ms);
  std::promise<void> second_ended;
  auto second_reg = second.OnDone([&] { second_ended.set_value(); });
  second_ended.get_future().wait();
  EXPECT_TRUE(errors::Is(second.Err().error(), kErrDeadlineExceeded));
  EXPECT_TRUE(errors::Is(first.Err().error(), kErrCanceled));
  // Nothing is left to wait for now; a new deadline must wake the thread again.
  std::this_thread::sleep_for(10ms);
  auto [third, cancel_third] = WithTimeout(Background(), 20ms);
  std::promise<void> third_ended;
  auto third_reg = third.OnDone([&] { third_ended.set_value(); });
  third_ended.get_future().wait();
  EXPECT_TRUE(errors::Is(third.Err().error(), kErrDeadlineExceeded));
  cancel_second();
  cancel_third();
}

TEST(ContextTest, CancelBeforeDeadlineKeepsTheCancelReason) {
  auto [ctx, cancel] = WithTimeout(Background(), 1h);
  cancel();
  EXPECT_TRUE(errors::Is(ctx.Err().error(), kErrCanceled));
  EXPECT_FALSE(ctx.WaitFor(1ms) == false);
}

TEST(ContextTest, WaitForTimesOutOnARunningContext) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

TEST(ContextTest, ValuesAreFoundThroughAncestorsByKey) {
  static const int key_a = 0, key_b = 0;
  const Context a = WithValue(Background(), &key_a, 1);
  const Context b = WithValue(a, &key_b, std::string("two"));
  auto [c, cancel] = WithCancel(b);
  ASSERT_NE(c.Value(&key_a), nullptr);
  EXPECT_EQ(std::any_cast<int>(*c.Value(&key_a)), 1);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value(&key_b)), "two");
  EXPECT_EQ(a.Value(&key_b), nullptr);
  cancel();
}

TEST(ContextTest, WithoutCancelKeepsTheValuesButNotTheEndOrDeadline) {
  static const int key = 0;
  auto [parent, cancel] =
      WithTimeout(WithValue(Background(), &key, std::string("span-7")), std::chrono::hours(1));
  Context detached = WithoutCancel(parent);
  auto [child, cancel_child] = WithTimeout(detached, std::chrono::milliseconds(20));
  cancel();
  ASSERT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_TRUE(detached.Err().has_value());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*detached.Value(&key)), "span-7");
  // A deadline of its own still ends a child of it.
  child.Wait();
  EXPECT_TRUE(errors::Is(child.Err().error(), kErrDeadlineExceeded));
  EXPECT_FALSE(detached.Done());
  cancel_child();
}

TEST(ContextTest, DroppedRegistrationDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0;
  {
    auto reg = ctx.OnDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(ContextTest, ManyShortLivedChildrenAndConcurrentCancel) {
  auto [root, cancel] = WithCancel(Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, r = root] {
      for (int i = 0; i < 200; ++i) {
        auto [c, cc] = WithTimeout(r, 50ms);
        if (i % 2 == 0) cc();
        if (c.Done()) ended.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(1ms);
  cancel();
  for (auto& t : threads) t.join();
  EXPECT_GE(ended.load(), 800);
}

TEST(ChannelTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  bool closed = false;
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(ChannelTest, UnbufferedSendWaitsForTheReceiver) {
  Channel<std::string> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send("x"));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), "x");
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, UnbufferedSendGivesUpWithItsContext) {
  Channel<int> ch;
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_FALSE(ch.Send(7, ctx));
  EXPECT_EQ(ch.Size(), 0u);
  bool closed = true;
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_FALSE(closed);
  cancel();
}

TEST(ChannelTest, RecvEndsWithTheContext) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  t.join();
}

TEST(ChannelTest, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch(4);
  WaitGroup wg;
  constexpr int kProducers = 6, kEach = 500;
  wg.Add(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ch.Send(p * kEach + i);
      wg.Done();
    });
  }
  std::thread closer([&] {
    wg.Wait();
    ch.Close();
  });
  std::vector<int> seen(kProducers * kEach, 0);
  while (auto v = ch.Recv()) ++seen[*v];
  for (auto& t : producers) t.join();
  closer.join();
  for (int n : seen) EXPECT_EQ(n, 1);
}

TEST(SelectTest, TakesFromWhicheverChannelIsReady) {
  Channel<int> a(1);
  Channel<std::string> b(1);
  std::string got;
  Select select;
  select.Recv(a, std::function<void(std::optional<int>)>(
                     [&](std::optional<int> v) { got = "a" + std::to_string(*v); }));
  select.Recv(b, std::function<void(std::optional<std::string>)>(
                     [&](std::optional<std::string> v) { got = "b" + v.value_or("closed"); }));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    b.Send("1");
  });
  EXPECT_EQ(select.Wait(), 1);
  EXPECT_EQ(got, "b1");
  t.join();
  b.Close();
  EXPECT_EQ(select.Wait(), 1);
  EXPECT_EQ(got, "bclosed");
}

// Selects come and go on several threads while values are sent: a sender signals the waiters
// after letting go of the channel's lock, when a Select may already have ended; no value is
// lost or taken twice.
TEST(SelectTest, ShortLivedSelectsOnManyThreadsTakeEveryValueOnce) {
  Channel<int> values(1);
  Channel<int> never(1);
  constexpr int kValues = 4000, kReceivers = 4;
  std::vector<std::atomic<int>> seen(kValues);
  std::atomic<int> received{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      for (;;) {
        bool closed = false;
        Select select;
        select.Recv(values, std::function<void(std::optional<int>)>([&](std::optional<int> v) {
                      if (!v) {
                        closed = true;
                        return;
                      }
                      seen[*v].fetch_add(1);
                      received.fetch_add(1);
                    }));
        select.Recv(never, std::function<void(std::optional<int>)>([](std::optional<int>) {}));
        select.Wait();
        if (closed) return;
      }
    });
  }
  for (int i = 0; i < kValues; ++i) ASSERT_TRUE(values.Send(i));
  values.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(received.load(), kValues);
  for (int i = 0; i < kValues; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
}

TEST(SelectTest, EndsWithTheContextWhenNothingComes) {
  Channel<int> a(1);
  Select select;
  bool ran = false;
  select.Recv(a, std::function<void(std::optional<int>)>([&](std::optional<int>) { ran = true; }));
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_EQ(select.Wait(ctx), -1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(select.TryOnce(), -1);
  cancel();
}

TEST(WaitGroupTest, WaitReturnsWhenAllAreDoneOrTheContextEnds) {
  WaitGroup wg;
  wg.Add(2);
  std::thread t([&] {
    wg.Done();
    wg.Done();
  });
  wg.Wait();
  t.join();
  wg.Add(1);
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_FALSE(wg.Wait(ctx));
  wg.Done();
  EXPECT_TRUE(wg.Wait(Background()));
  cancel();
}

TEST(OnceTest, RunsOnceAcrossThreads) {
  Once once;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { once.Do([&] { ++calls; }); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}

// A reader waiting past the stamp it saw wakes on a notice of its key only; a notice before
// the wait is not lost; the time and the context end a wait too; and a key let go never
// repeats a stamp a reader still holds.
TEST(ChangesTest, AReaderWakesOnANoticeOfItsKey) {
  Changes changes;
  const uint64_t seen = changes.Stamp("turn-a");
  EXPECT_EQ(seen, 0u);
  std::promise<bool> woke;
  std::thread reader(
      [&] { woke.set_value(changes.WaitPast("turn-a", seen, Clock::now() + 1h, Background())); });
  while (changes.Watching("turn-a") == 0) std::this_thread::sleep_for(1ms);
  changes.Notify("turn-b");
  EXPECT_EQ(changes.Watching("turn-a"), 1u);
  changes.Notify("turn-a");
  EXPECT_TRUE(woke.get_future().get());
  reader.join();
  EXPECT_EQ(changes.Watching("turn-a"), 0u);

  const uint64_t now = changes.Stamp("turn-a");
  changes.Notify("turn-a");
  EXPECT_TRUE(changes.WaitPast("turn-a", now, Clock::now() + 1h, Background()));
  EXPECT_FALSE(
      changes.WaitPast("turn-a", changes.Stamp("turn-a"), Clock::now() + 1ms, Background()));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    while (changes.Watching("turn-c") == 0) std::this_thread::sleep_for(1ms);
    cancel();
  });
  EXPECT_FALSE(changes.WaitPast("turn-c", 0, Clock::now() + 1h, ctx));
  canceller.join();

  // Enough keys to let the unwatched ones go: turn-a comes back with a stamp it never had.
  const uint64_t held = changes.Stamp("turn-a");
  for (int i = 0; i < 5000; ++i) changes.Notify("other-" + std::to_string(i));
  EXPECT_EQ(changes.Stamp("turn-a"), 0u);
  changes.Notify("turn-a");
  EXPECT_GT(changes.Stamp("turn-a"), held);
}

// A memory answers only for the exact key it kept, keeps a key's first answer, and past either
// bound starts again whole.
TEST(BoundedMemoTest, AnswersTheExactKeyWithinItsBounds) {
  BoundedMemo<int> memo(3, 40);
  memo.Remember("alpha", 1, 0);
  memo.Remember("alpha", 2, 0);
  EXPECT_EQ(memo.Find("alpha"), 1);
  for (const std::string& other : {std::string("alph"), std::string("alphaa"), std::string("Alpha"),
                                   std::string("alpha\0", 6), std::string()}) {
    EXPECT_FALSE(memo.Find(other)) << other;
  }
  memo.Remember("beta", 2, 0);
  memo.Remember("gamma", 3, 0);
  EXPECT_EQ(memo.size(), 3u);
  memo.Remember("delta", 4, 0);  // a fourth entry: started again
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_FALSE(memo.Find("alpha"));
  EXPECT_EQ(memo.Find("delta"), 4);
  memo.Remember("epsilon", 5, 30);  // 5 + 7 + 30 bytes pass the 40 of the bound
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.Find("epsilon"), 5);
  EXPECT_FALSE(memo.Find("delta"));
  memo.Remember(std::string(41, 'k'), 6, 0);  // never kept
  EXPECT_FALSE(memo.Find(std::string(41, 'k')));
  EXPECT_EQ(memo.Find("epsilon"), 5);
}

}  // namespace
}  // namespace darovidiz::platform::sync
