/*
 * Raises real signals in the test process and checks that the watch receives them in order,
 * refuses a second watch while it runs, and gives SIGTERM back its default action once stopped,
 * after which a new watch can start.
 */
#include "platform/sync/signal.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace darovidiz::platform::sync {
namespace {

TEST(SignalWatchTest, DeliveriesReachTheWatchAndStopRestoresTheDisposition) {
  // Declared before watch, so they outlive it: the callback holds them by reference and runs on
  // the watch's thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  auto watch = SignalWatch::Start({SIGTERM, SIGINT}, [&](int sig) {
    std::lock_guard lock(mu);
    seen.push_back(sig);
    cv.notify_all();
  });
  ASSERT_TRUE(watch);
  // One watch at a time.
  EXPECT_FALSE(SignalWatch::Start({SIGTERM}, [](int) {}));

  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen.size() == 2; });
  }
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
  (*watch)->Stop();
  (*watch)->Stop();

  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  // A later watch may start once the first has stopped.
  auto again = SignalWatch::Start({SIGTERM}, [](int) {});
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace darovidiz::platform::sync
