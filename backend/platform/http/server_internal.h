// What the server's own .cpp files share (no other file includes it, so Boost stays among them):
// the worker pool that runs handlers and the server's state, which the I/O thread owns.
#pragma once

#include <utility>  // before Asio, whose awaitable header uses std::exchange

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/reader.h"
#include "platform/text/text.h"

namespace darovidiz::platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

class Connection;

// Whether bytes have come on the socket that nothing has read yet: a client's request.
inline bool RequestArrived(tcp::socket& socket) {
  boost::system::error_code ec;
  return socket.available(ec) > 0 && !ec;
}

namespace detail {

// The threads that run handlers. A worker that has just finished a task looks for the next one
// for a short while before it sleeps (one worker at a time), so that a client asking again at
// once has its request taken without a thread wake-up; an idle pool sleeps.
//
// A task that is going to wait long (an event stream, a request that waits for a turn's end)
// leaves the pool: a new thread takes its place among the pool's, so that the requests behind
// it are taken as if it were not there, and its own thread, once the task ends, rejoins the pool
// when a place is free or else ends. The number of threads is so bounded by the pool's size plus
// the tasks that wait, which the connection bound bounds.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads) : size_(threads) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < threads; ++i) SpawnLocked();
  }
  ~WorkerPool() { Join(); }

  void Post(std::function<void()> task) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      queued_.store(tasks_.size(), std::memory_order_release);
      // A spinning worker takes the task without being woken.
      wake = sleeping_ > 0 && spinning_.load(std::memory_order_acquire) == 0;
    }
    if (wake) cv_.notify_one();
  }

  // Called by a task on its own worker: the rest of the task does not hold one of the pool's
  // places. A call from a thread that is not this pool's worker, or again, does nothing.
  void Leave() {
    if (current_ == nullptr || current_->pool != this || current_->left) return;
    current_->left = true;
    std::lock_guard lock(mu_);
    --resident_;
    if (!stopping_ && resident_ < size_) SpawnLocked();
  }

  // Runs every task posted, also those posted meanwhile, and ends the threads.
  void Join() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    while (true) {
      std::thread t;
      {
        std::lock_guard lock(mu_);
        if (threads_.empty()) return;
        t = std::move(threads_.begin()->second);
        threads_.erase(threads_.begin());
      }
      if (t.joinable()) t.join();
    }
  }

 private:
  // How long a worker looks for a next task before it sleeps.
  static constexpr auto kSpin = std::chrono::microseconds(50);

  struct Worker {
    WorkerPool* pool = nullptr;
    bool left = false;
  };
  static thread_local Worker* current_;

  // Whether a thread other than self has ended and waits to be joined.
  bool HasEndedLocked(uint64_t self) const {
    return std::any_of(ended_.begin(), ended_.end(), [&](uint64_t id) { return id != self; });
  }
  // Joins the threads that have ended (never self): each has left Run and lets go of nothing
  // the caller holds but the lock, which it released on its way out.
  void JoinEndedLocked(std::optional<uint64_t> self = std::nullopt) {
    for (auto e = ended_.begin(); e != ended_.end();) {
      if (self && *e == *self) {
        ++e;
        continue;
      }
      auto it = threads_.find(*e);
      if (it != threads_.end()) {
        if (it->second.joinable()) it->second.join();  // it has returned from Run
        threads_.erase(it);
      }
      e = ended_.erase(e);
    }
  }

  // Starts a thread in the pool, after joining those that have ended.
  void SpawnLocked() {
    JoinEndedLocked();
    ++resident_;
    const uint64_t id = next_thread_++;
    threads_.emplace(id, std::thread([this, id] { Run(id); }));
  }

  void Run(uint64_t id) {
    Worker self{this, false};
    current_ = &self;
    std::unique_lock lock(mu_);
    while (true) {
      if (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(tasks_.size(), std::memory_order_release);
        lock.unlock();
        task();
        task = nullptr;
        if (self.left) {
          lock.lock();
          if (resident_ >= size_ && !stopping_) {
            // Its place was taken while it waited: the thread ends, and a worker of the pool
            // joins it at once (a thread not joined keeps its stack), woken for it.
            ended_.push_back(id);
            current_ = nullptr;
            cv_.notify_one();
            return;
          }
          self.left = false;
          ++resident_;
          lock.unlock();
        }
        Spin();
        lock.lock();
        continue;
      }
      if (stopping_) {
        current_ = nullptr;
        return;
      }
      JoinEndedLocked(id);
      ++sleeping_;
      cv_.wait(lock, [&] { return !tasks_.empty() || stopping_ || HasEndedLocked(id); });
      --sleeping_;
      JoinEndedLocked(id);
    }
  }

  // Waits a little for a task without sleeping, when no other worker does.
  void Spin() {
    size_t none = 0;
    if (!spinning_.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) return;
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (queued_.load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    spinning_.store(0, std::memory_order_release);
  }

  const size_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t sleeping_ = 0;                      // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  // Guarded by mu_: the threads that hold one of the pool's places, every thread by its number,
  // and those that have ended and wait to be joined.
  size_t resident_ = 0;
  uint64_t next_thread_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> ended_;
  std::atomic<size_t> queued_ = 0;
  std::atomic<size_t> spinning_ = 0;
};

}  // namespace detail

using detail::WorkerPool;

struct Server::Impl {
  // Where a connection is: reading a header block (from its start or a later request's first
  // byte), reading a body, running or answering a request, waiting idle for a next request, or
  // closed and on its way out.
  enum class Phase { kHeader, kBody, kBusy, kIdle, kClosing };
  struct Slot {
    std::weak_ptr<Connection> conn;
    Phase phase = Phase::kHeader;
    std::chrono::steady_clock::time_point since;
    uint64_t id = 0;
  };
  // The connections of one phase by how long they have been in it (then by number), so that the
  // longest in a phase is found without looking at the others.
  using Order = std::set<std::pair<std::chrono::steady_clock::time_point, uint64_t>>;

  Impl(std::shared_ptr<Handler> h, Options o)
      : handler(std::move(h)),
        options(Narrowed(std::move(o))),
        acceptor(ioc),
        room_timer(ioc),
        wait_timer(ioc),
        work(net::make_work_guard(ioc)),
        pool(options.handler_threads == 0 ? 1 : options.handler_threads) {
    auto cancel = sync::WithCancel(sync::Background());
    base_ctx = cancel.ctx;
    cancel_requests = cancel.cancel;
  }

  // I/O thread only.
  void Accept();
  // What becomes of an accepted connection: started, waiting for room, refused busy or closed;
  // false when accepting stops for now (it waits for room with no bound, or the server closes).
  bool Take(tcp::socket socket);
  // The most connections taken from the kernel's queue in one round of the I/O thread: the
  // whole queue (its length is the system's bound, 4096 by default). A queue left full drops
  // the next client's connection request, which its system sends again only after 1 s, then 3 s.
  static constexpr size_t kAcceptRound = 4096;
  void Start(tcp::socket socket);
  // Moves slot into phase (a connection that enters the phase it is in starts it anew), begun
  // now or at since.
  void Enter(Slot& slot, Phase phase,
             std::optional<std::chrono::steady_clock::time_point> since = std::nullopt);
  // At the bound: closes the longest-idle connection when it has been idle for the eviction
  // minimum, or else the one longest in the header or body phase among the phases at or past
  // their share; false when none is either.
  bool MakeRoom();
  // While a client waits for a slot: tries again once the connection idle the longest has been
  // idle for the eviction minimum.
  void RetryWhenIdleLongEnough();
  // Starts the accepted connection that waits for a slot, when there is room or room can be made.
  void TryStartWaiting();
  // Answers 503 on a connection no room was made for, and closes it.
  void RefuseBusy(tcp::socket socket);
  void OnConnectionEnd(uint64_t id);
  Order* OrderOf(Phase phase) {
    switch (phase) {
      case Phase::kIdle:
        return &idle_order;
      case Phase::kHeader:
        return &header_order;
      case Phase::kBody:
        return &body_order;
      default:
        return nullptr;
    }
  }
  void BeginShutdown();
  // A connection made before the stop whose request has come: served, or told busy at the bound.
  void TakeAtStop(tcp::socket socket);
  void CloseAll();

  std::shared_ptr<Handler> handler;
  Options options;
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer room_timer;  // RetryWhenIdleLongEnough's; I/O thread only
  net::steady_timer wait_timer;  // the bound of a waiting client's wait; I/O thread only
  net::executor_work_guard<net::io_context::executor_type> work;
  WorkerPool pool;
  sync::Context base_ctx;
  sync::CancelFunc cancel_requests;
  std::string address;
  uint16_t port = 0;

  // I/O thread only. open counts the connections not closing, in_header and in_body those in
  // the two reading phases; waiting is an accepted connection for which no room could be made.
  std::map<uint64_t, Slot> connections;
  Order idle_order, header_order, body_order;
  size_t open = 0;
  size_t in_header = 0;
  size_t in_body = 0;
  std::optional<tcp::socket> waiting;
  uint64_t waiting_number = 0;  // counts the clients that have waited
  uint64_t next_id = 0;
  bool accepting = false;  // an accept is pending
  // While a round of accepts runs: when it began (what started since then is not made room of).
  std::optional<std::chrono::steady_clock::time_point> round_began;
  // Read by the worker threads too, as they frame an answer.
  std::atomic<bool> shutting_down = false;
  // Whether open has reached max_connections; written on the I/O thread, read by the workers.
  std::atomic<bool> at_bound = false;

  // Guarded by mu: the number of live connections, whether the server stopped, and whether
  // Serve runs.
  std::mutex mu;
  std::condition_variable cv;
  size_t live = 0;
  bool stopped = false;
  bool serving = false;
  std::thread io_thread;
};

}  // namespace darovidiz::platform::http
