// What the server's own .cpp files share (no other file includes it, so Boost stays among them):
// the worker pool that runs handlers and the server's state, which the I/O thread owns.
#pragma once

#include <utility>  // before Asio, whose awaitable header uses std::exchange

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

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

// The thread that takes connections from the listener's queue in the kernel, so that taking
// them never waits behind the work of the connections already open: a queue left full makes the
// kernel drop the next client's connection request, which its system sends again only after 1 s,
// then 3 s. It takes whatever the kernel holds, a little at a time between the answers it gives,
// into a queue of its own; the descriptors bound that queue (at the bound of open descriptors a
// descriptor kept aside takes one more connection, which is told busy at once). What it takes goes
// on to the server's I/O thread, as many as the server says it has room for (and one more, to wait
// for room). Past that room a connection is parked, for a while at most: the room the server gives
// next goes first to the parked ones whose request's header block has come whole (a client asking
// now, not one that trickles its header block or has sent nothing yet), then to the other parked
// ones in the order they came, and only then to new ones. While one whose header block has come
// is parked the server's connections give their places up after their answers, so the parked are
// served in turn. Past the
// parked bound nothing more is taken: the kernel's queue holds the clients, in order too. A parked
// connection that has no room when its while is up is told busy here: 503 with "Retry-After: 1"
// written without reading the request, then what the client sends is read until it ends its side
// (or for a while at most) before the close, so that the close does not reset the answer away.
class AcceptLoop {
 public:
  // A connection handed on, and when this loop took it from the kernel's queue: its wait for room
  // began then, whether it was parked here or not.
  struct Taken {
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  // Called on the loop's thread with connections taken, in the order they came.
  using Handoff = std::function<void(std::vector<Taken>& taken)>;

  // listener is a listening socket in non-blocking mode, which the loop does not own; a client
  // told busy is closed at linger after its answer if it has not gone by then (max_lingering of
  // them at most); a connection parked for want of room is told busy once it has waited park
  // (max_parked of them at most).
  struct Bounds {
    Duration linger;
    Duration park;
    size_t max_parked;
    size_t max_lingering;
    // The busy answer as written, framed whole (BusyBytes).
    std::string busy;
  };
  AcceptLoop(int listener, Bounds bounds, Handoff handoff);
  // Closes what it still holds, and ends the thread.
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Starts the thread, which takes nothing until Serving.
  Status Start();
  // From any thread. Connections are taken from now on.
  void Serving();
  // From any thread: while held, nothing more is taken (the kernel's queue holds the clients).
  void Hold(bool held);
  // From any thread: how many more connections may be handed on (the rest are told busy here)
  // until the next call; kNoBound hands on every one.
  static constexpr int64_t kNoBound = std::numeric_limits<int64_t>::max();
  void SetAllowance(int64_t allowance);
  // From any thread: tells the client of fd busy and closes it (the loop owns fd from now on).
  void Refuse(int fd);
  // From any thread: a connection handed on that found no room after all (the room it was handed
  // on for was taken meanwhile) is parked again, before every other parked one, its wait still
  // counted from when it was taken (the loop owns fd from now on).
  void ParkAgain(Taken taken);
  // From any thread: once it returns, nothing more is taken; the connections taken and not yet
  // handed on are returned, in the order they came.
  std::vector<int> StopTaking();
  // From any thread: closes the connections told busy at once (and those told later).
  void CloseRefused();
  // From any thread: how many clients parked for room have sent their request's header block
  // whole.
  size_t ReadyCount() const { return ready_count_.load(std::memory_order_acquire); }

  // The answer a client is told busy with, framed: its status line, its headers (the server's
  // options give it "Retry-After") with "Connection: close", and its body.
  static std::string BusyBytes(const Response& busy);

 private:
  using Clock = std::chrono::steady_clock;
  struct Lingering {
    int fd;
    Clock::time_point until;
  };
  // A connection waiting for room, until its deadline.
  struct Parked {
    int fd;
    Clock::time_point until;
  };
  // The most connections taken in one go, and the most told busy or handed on between two looks
  // at the kernel's queue: the queue is looked at again long before it can fill.
  static constexpr size_t kTakeBatch = 1024;
  static constexpr size_t kAnswerBatch = 64;
  // The most clients told busy whose close waits for them to go (past it the oldest is closed)
  // and the most parked: max_parked in all, half of them at most whose request has not come
  // whole. Past either the oldest whose request has not come whole, the likeliest to trickle, is
  // told busy, or else the oldest of all. The places turn over while clients are parked (a
  // connection that finishes an answer gives its place up), so a client whose request is in
  // waits its turn among as many others.
  const size_t max_lingering_;
  const size_t max_parked_;
  // The busy answer, framed.
  const std::string busy_;
  size_t MaxUnready() const { return std::max<size_t>(max_parked_ / 2, 1); }
  // Makes room for one more parked connection, whose request has not come whole yet, by telling
  // the oldest busy.
  void RoomToPark();
  // Under take_mu_: how many more connections may be taken before the parked bound is reached
  // (those taken and not yet handed on or parked count as parked).
  size_t ParkRoom() const {
    const size_t held = ready_.size() + unready_.size() + taken_.size();
    return held < max_parked_ ? max_parked_ - held : 0;
  }
  // What is looked at of a parked connection's first bytes: a header block this long has not come
  // a byte at a time.
  static constexpr size_t kPeekBytes = 16384;
  // How long the loop waits before it tries again after the system was short of memory or of
  // descriptors with none kept aside.
  static constexpr auto kShortOfResources = std::chrono::milliseconds(10);

  void Run();
  // Takes what the kernel's queue holds, up to a batch or the parked bound; false when it holds
  // no more.
  bool Take();
  // The listener's queue still holds a connection while the process has no descriptor free: the
  // descriptor kept aside takes it, and it is told busy and closed at once. False when none is
  // kept aside.
  bool ShedOne();
  void Answer();
  // Whether the room the server gave takes one more connection (and counts it).
  bool Allowed();
  // Parks a connection taken that has no room yet; number and since for one parked again.
  void Park(int fd, std::optional<uint64_t> number = std::nullopt,
            std::optional<Clock::time_point> since = std::nullopt);
  // Tells the oldest of parked busy.
  void TellOldestBusy(std::map<uint64_t, Parked>& parked);
  // The parked connection of the number sent bytes or went away: a header block come whole moves
  // it among the ready ones; a client gone is closed.
  void LookAtParked(uint64_t number, bool lock_taking = true);
  // fd out of the loop's epoll set (a parked connection handed on or told busy).
  void Unwatch(int fd);
  void ExpireParked(Clock::time_point now);
  // Under take_mu_: parked_ made the count of ready_ and unready_ again.
  void CountParked() {
    parked_.store(ready_.size() + unready_.size(), std::memory_order_release);
    ready_count_.store(ready_.size(), std::memory_order_release);
  }
  void TellBusy(int fd);
  void Linger(int fd);
  // The client of the lingering number sent more or went away: what came is read, and once the
  // client has ended its side it is closed.
  void EndLinger(uint64_t number);
  void ExpireLingering(Clock::time_point now);
  void CloseAllLingering();
  // Whether the listener's readiness is watched, and the change when it should be otherwise.
  void Watch(bool on);
  void Wake();

  const int listener_;
  const Duration linger_;
  const Duration park_;
  const Handoff handoff_;
  int epoll_ = -1;
  int wake_ = -1;
  int reserve_ = -1;
  std::thread thread_;
  std::atomic<int64_t> allowance_ = kNoBound;

  // Guarded by mu_: what other threads ask of the loop.
  std::mutex mu_;
  std::vector<int> to_refuse_;
  std::vector<Taken> to_park_again_;
  bool serving_ = false;
  bool held_ = false;
  bool close_refused_ = false;
  bool ending_ = false;

  // Guarded by take_mu_, which the loop holds while it takes or hands on: whether taking has
  // stopped for good, the connections taken and not yet answered, handed on or parked, and the
  // parked ones by number (the order they came in, and so of their deadlines), those whose request
  // has come apart from the rest; parked counts both, for the threads that give room.
  std::mutex take_mu_;
  bool stopped_ = false;
  std::deque<int> taken_;
  std::map<uint64_t, Parked> ready_;
  std::map<uint64_t, Parked> unready_;
  std::atomic<size_t> parked_ = 0;
  std::atomic<size_t> ready_count_ = 0;

  // The loop's thread only (the listener's watch also under take_mu_, as the listener may be
  // closed once taking has stopped).
  bool watching_ = false;
  bool listener_ready_ = false;
  bool closing_refused_ = false;
  std::optional<Clock::time_point> resume_at_;
  static constexpr uint64_t kListenerKey = 0;
  static constexpr uint64_t kWakeKey = 1;
  // Parked and lingering connections are numbered upward from kFirstNumber; one parked again
  // (handed on, and given back for want of room) downward below it, as it came before them all.
  static constexpr uint64_t kFirstNumber = uint64_t{1} << 62;
  uint64_t next_number_ = kFirstNumber;
  uint64_t next_again_number_ = kFirstNumber;
  // The clients told busy whose close waits, by number (the order they were told in, and so of
  // their deadlines); the number is their key in the epoll set, as a parked connection's is.
  std::map<uint64_t, Lingering> lingering_;
};

}  // namespace detail

using detail::AcceptLoop;
using detail::WorkerPool;

struct Server::Impl {
  // Where a connection is: reading a header block (from its start or a later request's first
  // byte), reading a body, running or answering a request, waiting for its client to take the
  // rest of an answer the system would not take at once, waiting idle for a next request, or
  // closed and on its way out.
  enum class Phase { kHeader, kBody, kBusy, kWriting, kIdle, kClosing };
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
        stop_grace_timer(ioc),
        work(net::make_work_guard(ioc)),
        pool(options.handler_threads == 0 ? 1 : options.handler_threads) {
    auto cancel = sync::WithCancel(sync::Background());
    base_ctx = cancel.ctx;
    cancel_requests = cancel.cancel;
  }

  // On the accept loop's thread: connections taken, for the I/O thread to take on in turn.
  void Handed(std::vector<AcceptLoop::Taken>& taken);
  // I/O thread only. Takes on a round of the connections handed over, unless a client waits for
  // room with no bound on its wait (the rest then wait their turn); another round follows after
  // the I/O thread's other work while more are there.
  void TakeHanded();
  // The connection of fd as a socket of the I/O thread's; none when that fails (fd is closed).
  std::optional<tcp::socket> Adopt(int fd);
  // Takes on the connections handed over once more, after a wait for room ended or a connection.
  void Accept();
  // What becomes of an accepted connection: started, waiting for room, refused busy or closed;
  // false when accepting stops for now (it waits for room with no bound, or the server closes).
  // Its bounded wait for room began at since (when the accept loop took it, which may have
  // parked it for part of that wait already).
  bool Take(tcp::socket socket,
            std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
  // The most connections the I/O thread takes on in one round, between its other work.
  static constexpr size_t kAcceptRound = 4096;
  // The listen backlog asked for: the system holds it to its own bound (net.core.somaxconn).
  static constexpr int kBacklog = 65535;
  // A client that waits for room, and its end.
  void BeginWait(tcp::socket socket);
  std::optional<tcp::socket> EndWait();
  // Tells the accept loop, after open, waiting or a reading phase changed, how many new clients to
  // hand over: with a bounded wait, those there is room for (free places and those that would give
  // way) and one more to wait, while none waits (the rest are told busy at once); without one, all,
  // but none while one waits (the clients behind it wait in the kernel's queue).
  void RoomChanged();
  // How many connections would give way to new clients now (MakeRoom's choices: the reading
  // phases past their shares, the connections idle for the eviction minimum), bounded.
  size_t GivingWay() const;
  // The most idle connections GivingWay looks at.
  static constexpr size_t kGivingWayIdleLook = 64;
  void Start(tcp::socket socket);
  // Moves slot into phase (a connection that enters the phase it is in starts it anew), begun
  // now or at since.
  void Enter(Slot& slot, Phase phase,
             std::optional<std::chrono::steady_clock::time_point> since = std::nullopt);
  // At the bound: closes the longest-idle connection when it has been idle for the eviction
  // minimum, or else the one whose answer has waited longest for its client, kStalledWrite or
  // more, or else tells busy the one longest in the header or body phase among the phases at
  // or past their share (its request may have come, and not been read yet); false when none is
  // either. A connection in the header phase whose header block has come and waits to be read
  // is passed over.
  bool MakeRoom();
  std::optional<Order::value_type> OldestUnfinishedHeader();
  // While a client waits for a slot: tries again once the connection idle the longest has been
  // idle for the eviction minimum.
  void RetryWhenIdleLongEnough();
  // Starts the accepted connection that waits for a slot, when there is room or room can be made.
  void TryStartWaiting();
  // Answers 503 on a connection no room was made for, and closes it (the accept loop does).
  void RefuseBusy(tcp::socket socket);
  // The connections taken before the stop (by the accept loop or handed over, and those still in
  // the kernel's queue): one whose request has come is served or told busy, the others closed.
  void TakeBeforeStop();
  void OnConnectionEnd(uint64_t id);
  Order* OrderOf(Phase phase) {
    switch (phase) {
      case Phase::kIdle:
        return &idle_order;
      case Phase::kHeader:
        return &header_order;
      case Phase::kBody:
        return &body_order;
      case Phase::kWriting:
        return &writing_order;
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
  // An orderly stop closes the kept-alive connections that wait for a request a moment after it
  // begins, not at once: a request their clients sent as the stop began (right after the answer
  // before it) is read and answered then, with "Connection: close". I/O thread only.
  net::steady_timer stop_grace_timer;
  bool stop_grace_over = false;
  net::executor_work_guard<net::io_context::executor_type> work;
  WorkerPool pool;
  sync::Context base_ctx;
  sync::CancelFunc cancel_requests;
  std::string address;
  uint16_t port = 0;

  // I/O thread only. open counts the connections not closing, in_header and in_body those in
  // the two reading phases; waiting is an accepted connection for which no room could be made.
  std::map<uint64_t, Slot> connections;
  Order idle_order, header_order, body_order, writing_order;
  // How long the rest of an answer may wait for its client (one that pipelines requests and
  // never reads) before the connection gives way to a new client at the bound.
  static constexpr std::chrono::seconds kStalledWrite{3};
  size_t open = 0;
  // The most connections open at once since memory was last given back: once a storm of many
  // has gone (a quarter of them left), what their buffers held goes back to the system, else
  // the allocator's arenas keep it.
  size_t peak_open = 0;
  static constexpr size_t kTrimAfterPeak = 256;
  size_t in_header = 0;
  size_t in_body = 0;
  std::optional<tcp::socket> waiting;
  uint64_t waiting_number = 0;  // counts the clients that have waited
  uint64_t next_id = 0;
  bool holding_accepts = false;  // what the accept loop was last told of a wait without a bound
  // While a round of accepts runs: when it began (what started since then is not made room of).
  std::optional<std::chrono::steady_clock::time_point> round_began;
  // Read by the worker threads too, as they frame an answer.
  std::atomic<bool> shutting_down = false;
  // Whether open has reached max_connections; written on the I/O thread, read by the workers.
  std::atomic<bool> at_bound = false;
  // Whether a client waits at the server for room (waiting holds it); read by the workers.
  std::atomic<bool> client_waits = false;
  // Whether a client waits for room with its request in (parked by the accept loop with its
  // header block whole, or here): a connection that finishes an answer then gives its place up.
  // Clients parked that trickle their header blocks, or have sent nothing, take no working
  // connection's place. From any thread.
  bool NewcomersWait() const {
    return client_waits.load(std::memory_order_acquire) ||
           (accept_loop != nullptr && accept_loop->ReadyCount() > 0);
  }

  // Takes connections from the kernel's queue (set by Listen).
  std::unique_ptr<AcceptLoop> accept_loop;
  // Guarded by handed_mu: the connections the accept loop handed over and the I/O thread has not
  // taken on yet, in order, and whether a round of TakeHanded is posted.
  std::mutex handed_mu;
  std::deque<AcceptLoop::Taken> handed;
  bool take_posted = false;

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
