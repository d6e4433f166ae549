#include "platform/sync/runners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace darovidiz::platform::sync {
namespace {

using namespace std::chrono_literals;

// Waits for what the runners report, yielding: each step the runners take ends in a state these
// counts show.
template <typename F>
void Until(F done) {
  while (!done()) std::this_thread::yield();
}

TEST(RunnersTest, EveryTaskRunsAtOnceBesideTheOthersStillRunning) {
  Runners runners(2, 1h);
  constexpr int kTasks = 5;
  // Each task waits for all of them to have started: a task queued behind another never starts.
  std::latch started(kTasks);
  std::atomic<int> ended{0};
  for (int i = 0; i < kTasks; ++i) {
    runners.Run([&] {
      started.arrive_and_wait();
      ended.fetch_add(1);
    });
  }
  started.wait();
  Until([&] { return ended.load() == kTasks; });
  // At most the kept number waits for more; the others end.
  Until([&] { return runners.Threads() == 2; });
  EXPECT_EQ(runners.Idle(), 2u);
}

TEST(RunnersTest, AThreadWhoseTaskReturnedTakesTheNextWithoutAStart) {
  Runners runners(1, 1h);
  std::promise<std::thread::id> first, second;
  runners.Run([&] { first.set_value(std::this_thread::get_id()); });
  const std::thread::id ran = first.get_future().get();
  Until([&] { return runners.Idle() == 1; });
  runners.Run([&] { second.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(second.get_future().get(), ran);
  Until([&] { return runners.Idle() == 1; });
  EXPECT_EQ(runners.Threads(), 1u);
}

TEST(RunnersTest, AnIdleThreadEndsAfterItsTimeAndATaskAfterThatStartsOne) {
  Runners runners(4, 1ms);
  std::promise<void> first, second;
  runners.Run([&] { first.set_value(); });
  first.get_future().get();
  Until([&] { return runners.Threads() == 0; });
  runners.Run([&] { second.set_value(); });
  second.get_future().get();
}

TEST(RunnersTest, TheEndWaitsForTheTasksStillRunningAndEndsTheIdleOnes) {
  std::atomic<bool> returned{false};
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::promise<void> running;
  std::thread releaser;
  {
    Runners runners(4, 1h);
    runners.Run([] {});
    Until([&] { return runners.Idle() == 1; });
    runners.Run([&] {
      running.set_value();
      go.wait();
      returned.store(true);
    });
    running.get_future().get();
    releaser = std::thread([&] { release.set_value(); });
  }
  releaser.join();
  // The destructor joined the running task's thread, so its last write is seen.
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace darovidiz::platform::sync
