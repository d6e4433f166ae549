/*
 * Contexts form a tree of shared states in which an end travels from parent to child as a
 * callback. A derived state owns its parent, while the parent, the timer and the cancel function
 * hold the child only weakly. A cancel call, a passed deadline and a parent's end all meet in
 * `End`, where the first caller fixes the reason, wakes the waiters and runs the callbacks. One
 * thread serves the deadlines, but `Done`, `Err` and the waits also check the clock themselves.
 */
#include "platform/sync/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace darovidiz::platform::sync {

namespace detail {

namespace {

// One thread that ends contexts at their deadlines. It starts with the first deadline and is
// stopped and joined when the program exits.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  // The id keeps equal deadlines apart as keys, and `Cancel` needs both parts back. Ids start at
  // 1, so a `timer` of 0 can mean that none was scheduled.
  uint64_t Schedule(TimePoint at, std::function<void()> fn) {
    bool wake = false;
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      id = ++next_id_;
      queue_.emplace(std::make_pair(at, id), std::move(fn));
      // The thread wakes by wake_at_ anyway (a cancelled deadline is not taken out of its
      // sleep): only a deadline before that needs it woken now.
      if (at < wake_at_) {
        // With the thread due at 10 s, a deadline of 12 s leaves it asleep, while one of 8 s moves
        // the wake time to 8 and notifies.
        wake_at_ = at;
        wake = true;
      }
    }
    if (wake) cv_.notify_one();
    return id;
  }

  void Cancel(TimePoint at, uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(std::make_pair(at, id));
  }

  // Deadlines still queued are dropped without their callbacks. The lock is released before the
  // join because `Loop` needs it to see `stop_` and leave.
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeadlineTimer() = default;

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        wake_at_ = TimePoint::max();
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      const TimePoint at = first->first.first;  // a copy: the entry may go while we wait
      if (Clock::now() < at) {
        wake_at_ = at;
        cv_.wait_until(lock, at);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      queue_.erase(first);
      // The callback ends a context, which calls `Cancel` and so takes `mu_`; running it under the
      // lock would deadlock.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> queue_;
  uint64_t next_id_ = 0;
  // The latest time the thread is sure to look at the queue again.
  TimePoint wake_at_ = TimePoint::max();
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// `mu` guards `done`, `reason`, `callbacks`, `next_id` and `timer`. The deadline, key, value and
// parent are set before the state is handed out and then read without a lock, so they must not
// change later.
struct ContextState {
  // Held while the end callbacks run, so that a registration dropped meanwhile waits for its
  // callback to finish; recursive because a callback may drop registrations of this context.
  std::recursive_mutex run_mu;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  errors::Error reason = kErrCanceled;
  std::optional<TimePoint> deadline;
  const void* key = nullptr;
  std::any value;
  bool has_value = false;
  std::shared_ptr<ContextState> parent;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // This context's entry in its parent's callbacks, dropped with the context.
  Context::Registration parent_link;
  uint64_t timer = 0;

  ~ContextState() {
    if (timer != 0 && deadline && !done) DeadlineTimer::Get().Cancel(*deadline, timer);
  }
};

namespace {

// `run_mu` is held to the last callback, so a second caller on another thread returns only once
// they have all run. Waiters can wake earlier, as `done` is set first.
void End(const std::shared_ptr<ContextState>& state, const errors::Error& reason) {
  std::lock_guard run(state->run_mu);
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state->mu);
    if (state->done) return;
    state->done = true;
    state->reason = reason;
    // Taken out so that they run without `mu`: a callback may query this context or drop a
    // registration, and both lock it.
    callbacks.swap(state->callbacks);
    if (state->timer != 0 && state->deadline) {
      DeadlineTimer::Get().Cancel(*state->deadline, state->timer);
    }
  }
  state->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

// Ends a context whose deadline has passed (the timer may not have run yet).
void CheckDeadline(const std::shared_ptr<ContextState>& state) {
  // Callers must not hold `mu`, which `End` locks. A derived context has its own copy of the
  // inherited deadline, so it can end here before its parent does.
  if (state->deadline && Clock::now() >= *state->deadline) End(state, kErrDeadlineExceeded);
}

const std::shared_ptr<ContextState>& BackgroundState() {
  static const std::shared_ptr<ContextState> state = std::make_shared<ContextState>();
  return state;
}

}  // namespace
}  // namespace detail

Context::Context() : state_(detail::BackgroundState()) {}

Context Background() { return Context(); }

bool Context::CanEnd() const { return state_ != detail::BackgroundState(); }

bool Context::Done() const {
  detail::CheckDeadline(state_);
  std::lock_guard lock(state_->mu);
  return state_->done;
}

errors::Status Context::Err() const {
  detail::CheckDeadline(state_);
  std::lock_guard lock(state_->mu);
  if (!state_->done) return {};
  return errors::Fail(state_->reason);
}

std::optional<TimePoint> Context::Deadline() const { return state_->deadline; }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  while (!state_->done) {
    if (state_->deadline) {
      if (state_->cv.wait_until(lock, *state_->deadline) == std::cv_status::timeout &&
          !state_->done) {
        lock.unlock();
        detail::CheckDeadline(state_);
        lock.lock();
      }
    } else {
      state_->cv.wait(lock);
    }
  }
}

bool Context::WaitUntil(TimePoint t) const {
  std::unique_lock lock(state_->mu);
  while (!state_->done) {
    TimePoint until = t;
    // For t at 5 s and a deadline at 3 s, the wait stops at 3, the context is ended and the result
    // is true; with a deadline at 8 s it stops at 5 and returns false.
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    if (state_->cv.wait_until(lock, until) == std::cv_status::timeout && !state_->done) {
      lock.unlock();
      detail::CheckDeadline(state_);
      lock.lock();
      if (!state_->done && Clock::now() >= t) return false;
    }
  }
  return true;
}

const std::any* Context::Value(const void* key) const {
  for (const detail::ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    // Waits for callbacks running on another thread, so the caller must not hold a lock that one
    // of them needs, such as the `mu` given to `WakeOnDone`.
    std::lock_guard run(state->run_mu);
    std::function<void()> dropped;
    {
      std::lock_guard lock(state->mu);
      auto it = state->callbacks.find(id_);
      if (it != state->callbacks.end()) {
        dropped = std::move(it->second);
        state->callbacks.erase(it);
      }
    }
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration registration;
  {
    std::lock_guard lock(state_->mu);
    // Checked and added under one lock: an end either finds the callback in the map or is seen
    // here, and then fn runs below without the lock.
    if (!state_->done) {
      registration.state_ = state_;
      registration.id_ = state_->next_id++;
      state_->callbacks.emplace(registration.id_, std::move(fn));
      return registration;
    }
  }
  fn();
  return registration;
}

struct Derive {
  static std::shared_ptr<detail::ContextState> Child(const Context& parent) {
    auto state = std::make_shared<detail::ContextState>();
    state->parent = parent.state_;
    state->deadline = parent.state_->deadline;
    return state;
  }

  // Links the child to its parent's end; the child ends at once when the parent has ended.
  static void Link(const Context& parent, const std::shared_ptr<detail::ContextState>& child) {
    std::weak_ptr<detail::ContextState> weak = child;
    if (parent.state_ == detail::BackgroundState()) return;  // never ends
    // A raw pointer, because a shared one would make the parent's callbacks own the parent. It is
    // valid once `c` is locked, since the child owns its parent.
    detail::ContextState* p = parent.state_.get();
    Context::Registration link = parent.OnDone([weak, p] {
      if (auto c = weak.lock()) {
        errors::Error reason = kErrCanceled;
        {
          std::lock_guard lock(p->mu);
          reason = p->reason;
        }
        detail::End(c, reason);
      }
    });
    std::lock_guard lock(child->mu);
    child->parent_link = std::move(link);
  }

  // A child that reaches its parent for values only: never linked to its end, no deadline.
  static std::shared_ptr<detail::ContextState> Detached(const Context& parent) {
    auto state = std::make_shared<detail::ContextState>();
    state->parent = parent.state_;
    return state;
  }

  static Context Make(std::shared_ptr<detail::ContextState> state) {
    return Context(std::move(state));
  }

  static CancelFunc Cancel(const std::shared_ptr<detail::ContextState>& state) {
    std::weak_ptr<detail::ContextState> weak = state;
    return [weak] {
      if (auto s = weak.lock()) detail::End(s, kErrCanceled);
    };
  }
};

WithCancelResult WithCancel(const Context& parent) {
  auto state = Derive::Child(parent);
  Derive::Link(parent, state);
  return {Derive::Make(state), Derive::Cancel(state)};
}

WithCancelResult WithDeadline(const Context& parent, TimePoint deadline) {
  auto state = Derive::Child(parent);
  // With an inherited deadline of 10 s, a request for 4 s gets its own timer, while one for 15 s
  // keeps 10 and relies on the parent's end.
  if (!state->deadline || deadline < *state->deadline) {
    state->deadline = deadline;
    std::weak_ptr<detail::ContextState> weak = state;
    const uint64_t timer = detail::DeadlineTimer::Get().Schedule(deadline, [weak] {
      if (auto s = weak.lock()) detail::End(s, kErrDeadlineExceeded);
    });
    // The timer may already have fired; `End` then saw 0 and had nothing to cancel.
    std::lock_guard lock(state->mu);
    state->timer = timer;
  }
  Derive::Link(parent, state);
  // A deadline already passed ends the context before it is returned, so a zero timeout yields one
  // that is done.
  detail::CheckDeadline(state);
  return {Derive::Make(state), Derive::Cancel(state)};
}

Context WithoutCancel(const Context& parent) { return Derive::Make(Derive::Detached(parent)); }

WithCancelResult WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto state = Derive::Child(parent);
  state->key = key;
  state->value = std::move(value);
  state->has_value = true;
  Derive::Link(parent, state);
  return Derive::Make(state);
}

}  // namespace darovidiz::platform::sync
