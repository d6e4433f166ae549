// Call contexts in the manner of Go's context package: a context ends when it is cancelled,
// when its deadline passes or when its parent ends, and carries values keyed by address.
// Contexts are cheap handles to shared state; copying one shares it. All operations are safe
// for concurrent use.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/errors/errors.h"

namespace darovidiz::platform::sync {

namespace errors = platform::errors;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The reason of a context cancelled by its cancel function (or its parent's).
inline const errors::Error kErrCanceled = errors::Error("context canceled");
// The reason of a context whose deadline passed.
inline const errors::Error kErrDeadlineExceeded = errors::Error("context deadline exceeded");

namespace detail {
struct ContextState;
}

class Context {
 public:
  // The empty context: never ends, no deadline, no values.
  Context();

  // Whether the context has ended.
  bool Done() const;
  // Whether the context can end at all: false for the empty context and Background, whose
  // waits need no watching.
  bool CanEnd() const;
  // Ok while the context runs; afterwards kErrCanceled or kErrDeadlineExceeded (the reason of
  // the first end, which never changes).
  errors::Status Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the time comes; true when the context ended.
  bool WaitUntil(TimePoint t) const;
  bool WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

  // The value stored under key by this context or the nearest ancestor, or null.
  const std::any* Value(const void* key) const;

  // Calls fn once when the context ends (at once, on this thread, when it already has). The
  // returned handle removes the call when destroyed before it ran; keep it alive as long as fn
  // is wanted. fn must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend struct Derive;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// For a wait on a condition variable: when the context ends, stop is set under mu and every
// waiter on cv woken. Keep the registration alive for as long as the wait.
template <class Mutex, class CondVar>
[[nodiscard]] Context::Registration WakeOnDone(const Context& ctx, Mutex& mu, CondVar& cv,
                                               bool& stop) {
  return ctx.OnDone([&mu, &cv, &stop] {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  });
}

// Ends a derived context with kErrCanceled; calling it again does nothing. Destroying it does
// not cancel: call it when the work is done, as in Go.
using CancelFunc = std::function<void()>;

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

Context Background();
WithCancelResult WithCancel(const Context& parent);
// Ends with kErrDeadlineExceeded at the deadline (or earlier with the parent).
WithCancelResult WithDeadline(const Context& parent, TimePoint deadline);
WithCancelResult WithTimeout(const Context& parent, Duration timeout);
// A child that carries value under key; it ends with its parent.
Context WithValue(const Context& parent, const void* key, std::any value);
// A child that keeps the parent's values but neither its deadline nor its end: for work that
// must finish (a release, a clean-up) after the caller has given up.
Context WithoutCancel(const Context& parent);

}  // namespace darovidiz::platform::sync
