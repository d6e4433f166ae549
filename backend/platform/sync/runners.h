// Runners: threads that each run one long task at a time, taken at once. A task handed over
// never waits behind another: an idle thread takes it when there is one (a wake-up, not a thread
// start, which on a busy machine waits for a scheduler slice), else a thread is started for it.
// A thread whose task has returned waits for another up to the idle time, at most `keep` of them
// at once, and then ends. The destructor ends the idle threads and joins every thread once its
// task has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace darovidiz::platform::sync {

class Runners {
 public:
  Runners(size_t keep, std::chrono::nanoseconds idle);
  ~Runners();
  Runners(const Runners&) = delete;
  Runners& operator=(const Runners&) = delete;

  // Runs task on a thread of its own, starting now.
  void Run(std::function<void()> task);

  // The threads waiting for a task, and all the threads not yet joined (for tests).
  size_t Idle() const;
  size_t Threads() const;

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;
  };
  void Loop(uint64_t id, std::shared_ptr<Worker> self);
  void JoinEndedLocked();

  const size_t keep_;
  const std::chrono::nanoseconds idle_time_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  // Waiting for a task, the latest to wait last (taken first, so that the others time out).
  std::vector<std::shared_ptr<Worker>> idle_;
  std::map<uint64_t, std::thread> threads_;
  // Threads that have left Loop (or are leaving it) and wait to be joined.
  std::vector<uint64_t> ended_;
};

}  // namespace darovidiz::platform::sync
