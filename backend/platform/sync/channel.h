// Channels in the manner of Go's: a queue of values between threads with an optional bound,
// closed once by the sender side, and a select over the receiving ends of several channels and
// a context. A Channel is a handle to shared state; copies share it.
//
//   Channel<int> results(1);
//   Select select;
//   select.Recv(results, [&](std::optional<int> v) { ... });   // nullopt: closed and drained
//   int chosen = select.Wait(ctx);                              // -1: the context ended
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "platform/sync/context.h"

namespace darovidiz::platform::sync {

namespace detail {

// What a blocked Select sleeps on; channels signal every registered waiter when they change.
// Shared, so that a channel may signal it after letting go of its own lock: the woken Select
// then detaches without waiting for that lock.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;

  void Signal() {
    {
      std::lock_guard lock(mu);
      signaled = true;
    }
    cv.notify_all();
  }
};

// What a channel's change must wake (its blocked senders and receivers, and the Selects waiting
// on it), woken once the channel's lock is released: a thread woken while the lock is still held
// would only block on it again. Declared before the lock it follows, so that it outlives it.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() { Signal(); }

  // cv belongs to the channel's state, which the calling handle keeps alive.
  void Add(std::condition_variable& cv, const std::set<std::shared_ptr<Waiter>>& waiters) {
    cv_ = &cv;
    waiters_.insert(waiters_.end(), waiters.begin(), waiters.end());
  }
  void Signal() {
    if (cv_ != nullptr) cv_->notify_all();
    cv_ = nullptr;
    for (const std::shared_ptr<Waiter>& w : waiters_) w->Signal();
    waiters_.clear();
  }

 private:
  std::condition_variable* cv_ = nullptr;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// A generator for a Select's choice among ready cases, seeded once per thread: seeding from
// the system's entropy on every wait would cost more than the wait's own work.
inline std::minstd_rand& ThreadRandom() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng;
}

}  // namespace detail

template <class T>
class Channel {
 public:
  // capacity 0: a send completes only once a receiver has taken its value.
  explicit Channel(size_t capacity = 0) : state_(std::make_shared<State>(capacity)) {}

  // Blocks until the value is queued (and, without capacity, taken); false when the channel
  // is closed or the context ends first (the value is then dropped).
  bool Send(T value, const Context& ctx = Context()) const {
    State& s = *state_;
    bool stop = false;  // the context ended; set under s.mu
    auto wake = WakeOnDone(ctx, s.mu, s.cv, stop);
    detail::Wakes wakes;  // declared first: signalled after the lock below is released
    std::unique_lock lock(s.mu);
    const size_t room = s.capacity == 0 ? 1 : s.capacity;
    s.cv.wait(lock, [&] { return s.closed || s.queue.size() < room || stop; });
    if (s.closed || stop) return false;
    const uint64_t ticket = ++s.sent;
    s.queue.push_back(std::move(value));
    NotifyLocked(s, wakes);
    if (s.capacity > 0) return true;
    // A receiver must hear of the value before this send waits for it to be taken.
    lock.unlock();
    wakes.Signal();
    lock.lock();
    s.cv.wait(lock, [&] { return s.taken >= ticket || stop; });
    if (s.taken >= ticket) return true;
    // Given up before a receiver came: take the value back.
    s.queue.pop_back();
    --s.sent;
    s.cv.notify_all();
    return false;
  }

  // Blocks until a value comes; nullopt when the channel is closed and drained or the context
  // ends first.
  std::optional<T> Recv(const Context& ctx = Context()) const {
    State& s = *state_;
    bool stop = false;  // the context ended; set under s.mu
    auto wake = WakeOnDone(ctx, s.mu, s.cv, stop);
    detail::Wakes wakes;
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.queue.empty() || s.closed || stop; });
    if (s.queue.empty()) return std::nullopt;
    return PopLocked(s, wakes);
  }

  // A value when one is queued; otherwise nothing, with closed set when no value will come.
  std::optional<T> TryRecv(bool* closed = nullptr) const {
    State& s = *state_;
    detail::Wakes wakes;
    std::lock_guard lock(s.mu);
    if (closed != nullptr) *closed = s.queue.empty() && s.closed;
    if (s.queue.empty()) return std::nullopt;
    return PopLocked(s, wakes);
  }

  // Refuses further sends; queued values can still be received. Closing twice does nothing.
  void Close() const {
    State& s = *state_;
    detail::Wakes wakes;
    std::lock_guard lock(s.mu);
    s.closed = true;
    NotifyLocked(s, wakes);
  }

  bool Closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }

 private:
  friend class Select;

  struct State {
    explicit State(size_t c) : capacity(c) {}
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    size_t capacity;
    bool closed = false;
    uint64_t sent = 0;   // values ever queued
    uint64_t taken = 0;  // values ever received
    std::set<std::shared_ptr<detail::Waiter>> waiters;
  };

  // Leaves the blocked senders and receivers and the Select waiters to wakes, which wakes them
  // after s.mu is released.
  static void NotifyLocked(State& s, detail::Wakes& wakes) { wakes.Add(s.cv, s.waiters); }

  static T PopLocked(State& s, detail::Wakes& wakes) {
    T value = std::move(s.queue.front());
    s.queue.pop_front();
    ++s.taken;
    NotifyLocked(s, wakes);
    return value;
  }

  std::shared_ptr<State> state_;
};

// A wait for the first of several channels to yield a value (or to be closed and drained).
class Select {
 public:
  // Adds a case; the handler gets the value, or nullopt for a closed and drained channel.
  template <class T>
  Select& Recv(const Channel<T>& channel, std::function<void(std::optional<T>)> handler) {
    auto state = channel.state_;
    Case c;
    c.try_take = [state, handler = std::move(handler)]() -> bool {
      std::optional<T> value;
      {
        detail::Wakes wakes;
        std::lock_guard lock(state->mu);
        if (state->queue.empty() && !state->closed) return false;
        if (!state->queue.empty()) value = Channel<T>::PopLocked(*state, wakes);
      }
      handler(std::move(value));
      return true;
    };
    c.attach = [state](const std::shared_ptr<detail::Waiter>& w, bool on) {
      std::lock_guard lock(state->mu);
      if (on) {
        state->waiters.insert(w);
      } else {
        state->waiters.erase(w);
      }
    };
    cases_.push_back(std::move(c));
    return *this;
  }

  // Runs the handler of one ready case, chosen at random among the ready ones, and gives its
  // index (in the order added); -1 when the context ends first.
  int Wait(const Context& ctx = Context()) {
    for (;;) {
      if (int i = TryOnce(); i >= 0) return i;
      if (ctx.Done()) return -1;
      auto waiter = std::make_shared<detail::Waiter>();
      for (Case& c : cases_) c.attach(waiter, true);
      auto wake = ctx.OnDone([w = waiter.get()] { w->Signal(); });
      int chosen = TryOnce();
      if (chosen < 0 && !ctx.Done()) {
        std::unique_lock lock(waiter->mu);
        waiter->cv.wait(lock, [&] { return waiter->signaled; });
      }
      for (Case& c : cases_) c.attach(waiter, false);
      if (chosen >= 0) return chosen;
    }
  }

  // One ready case without blocking, as Wait; -1 when none is ready.
  int TryOnce() {
    if (cases_.empty()) return -1;
    const size_t start =
        std::uniform_int_distribution<size_t>(0, cases_.size() - 1)(detail::ThreadRandom());
    for (size_t k = 0; k < cases_.size(); ++k) {
      const size_t i = (start + k) % cases_.size();
      if (cases_[i].try_take()) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  struct Case {
    std::function<bool()> try_take;
    std::function<void(const std::shared_ptr<detail::Waiter>&, bool)> attach;
  };
  std::vector<Case> cases_;
};

}  // namespace darovidiz::platform::sync
