/*
 * Hands each task to the thread that went idle last, or to a new one. `mu_` guards the shared
 * lists and is free while a task runs; a finished thread lists itself in `ended_` to be joined
 * later.
 */
#include "platform/sync/runners.h"

#include <algorithm>
#include <utility>

namespace darovidiz::platform::sync {

Runners::Runners(size_t keep, std::chrono::nanoseconds idle) : keep_(keep), idle_time_(idle) {}

Runners::~Runners() {
  std::map<uint64_t, std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& w : idle_) w->cv.notify_one();
    all = std::move(threads_);
    threads_.clear();
    ended_.clear();
  }
  // Joined without the lock, which `Loop` needs to finish. A task just handed over still runs,
  // because `Loop` looks for a task before it looks at `stopping_`.
  for (auto& [id, t] : all) {
    if (t.joinable()) t.join();
  }
}

void Runners::Run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  JoinEndedLocked();
  if (!idle_.empty()) {
    std::shared_ptr<Worker> w = std::move(idle_.back());
    idle_.pop_back();
    w->task = std::move(task);
    w->cv.notify_one();
    return;
  }
  const uint64_t id = next_id_++;
  auto w = std::make_shared<Worker>();
  w->task = std::move(task);
  threads_.emplace(id, std::thread([this, id, w] { Loop(id, w); }));
}

size_t Runners::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t Runners::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - ended_.size();
}

void Runners::Loop(uint64_t id, std::shared_ptr<Worker> self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (self->task) {
      std::function<void()> task = std::move(self->task);
      // A moved-from function has an unspecified state, and the test above must read it as empty.
      self->task = nullptr;
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the thread waits again
      lock.lock();
      continue;
    }
    // With `keep_` at 2 and five tasks returning, the first two wait and the other three end.
    if (stopping_ || idle_.size() >= keep_) break;
    idle_.push_back(self);
    self->cv.wait_for(lock, idle_time_, [&] { return self->task != nullptr || stopping_; });
    // A task handed over took it out of the idle list.
    if (self->task) continue;
    std::erase(idle_, self);
    break;
  }
  // Joined by the next Run or the destructor: nothing here touches the lock after this.
  ended_.push_back(id);
}

void Runners::JoinEndedLocked() {
  for (uint64_t id : ended_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    // Joining under `mu_` does not deadlock: a thread lists its id under the lock and does not
    // take it again.
    if (it->second.joinable()) it->second.join();
    threads_.erase(it);
  }
  ended_.clear();
}

}  // namespace darovidiz::platform::sync
