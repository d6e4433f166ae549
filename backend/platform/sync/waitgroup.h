// WaitGroup and Once in the manner of Go's sync package.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/sync/context.h"

namespace darovidiz::platform::sync {

// Counts running tasks; Wait blocks until the count is back at zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  // Waits at most until the context ends; true when the count reached zero.
  bool Wait(const Context& ctx) {
    bool stop = false;  // the context ended; set under mu_
    auto wake = WakeOnDone(ctx, mu_, cv_, stop);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0 || stop; });
    return count_ == 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// Runs a function once, however many threads ask; later callers wait for the first to finish.
class Once {
 public:
  void Do(const std::function<void()>& fn) { std::call_once(flag_, fn); }

 private:
  std::once_flag flag_;
};

}  // namespace darovidiz::platform::sync
