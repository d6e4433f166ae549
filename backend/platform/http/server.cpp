// The server on Boost.Beast and Asio. One I/O thread runs every socket operation and timer (so
// the connection table and each connection's state need no lock); handlers run on a worker
// pool, whose worker sends the answer itself and hands the rest of the connection's work back
// to the I/O thread. The accept loop's thread takes new connections from the kernel's queue and
// hands them to the I/O thread, or tells them busy itself past the room the I/O thread gives it.
#include <malloc.h>

#include "platform/http/server_internal.h"

namespace darovidiz::platform::http {

thread_local WorkerPool::Worker* WorkerPool::current_ = nullptr;

void Server::Impl::Handed(std::vector<AcceptLoop::Taken>& taken) {
  bool post;
  {
    std::lock_guard lock(handed_mu);
    handed.insert(handed.end(), taken.begin(), taken.end());
    post = !take_posted;
    take_posted = true;
  }
  taken.clear();
  if (post) net::post(ioc, [this] { TakeHanded(); });
}

void Server::Impl::Accept() {
  {
    std::lock_guard lock(handed_mu);
    if (take_posted || handed.empty()) return;
    take_posted = true;
  }
  net::post(ioc, [this] { TakeHanded(); });
}

void Server::Impl::TakeHanded() {
  const bool bounded_wait = options.at_bound_wait > Duration::zero();
  // A connection taken on in this round has not been read yet, so it never gives way to make
  // room for the next one (see MakeRoom). The round takes those handed over before it began: one
  // handed over meanwhile (a client whose request has come, handed on first) finds the places of
  // this round's connections among those that can give way, in the next.
  round_began = std::chrono::steady_clock::now();
  size_t count;
  {
    std::lock_guard lock(handed_mu);
    count = std::min(handed.size(), kAcceptRound);
  }
  for (size_t i = 0;; ++i) {
    AcceptLoop::Taken next;
    {
      std::lock_guard lock(handed_mu);
      if (handed.empty() || shutting_down || (waiting && !bounded_wait)) {
        // Taken on again by Accept, once the wait or the stop has run its course.
        take_posted = false;
        round_began.reset();
        return;
      }
      if (i == count) break;
      next = handed.front();
      handed.pop_front();
    }
    if (std::optional<tcp::socket> socket = Adopt(next.fd))
      (void)Take(std::move(*socket), next.since);
  }
  round_began.reset();
  // More are there: the next round comes after the other work queued meanwhile.
  net::post(ioc, [this] { TakeHanded(); });
}

std::optional<tcp::socket> Server::Impl::Adopt(int fd) {
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (!ec) return socket;
  ::close(fd);
  return std::nullopt;
}

void Server::Impl::BeginWait(tcp::socket socket) {
  waiting.emplace(std::move(socket));
  client_waits.store(true, std::memory_order_release);
  RoomChanged();
}

std::optional<tcp::socket> Server::Impl::EndWait() {
  std::optional<tcp::socket> ended = std::move(waiting);
  waiting.reset();
  client_waits.store(false, std::memory_order_release);
  RoomChanged();
  return ended;
}

void Server::Impl::RoomChanged() {
  at_bound.store(open >= options.max_connections);
  if (options.at_bound_wait <= Duration::zero()) {
    const bool hold = waiting.has_value();
    if (hold != holding_accepts) {
      holding_accepts = hold;
      accept_loop->Hold(hold);
    }
    return;
  }
  // Room is what is free and what can be made: the connections that give way to a new client (see
  // MakeRoom) count as room, so that a newcomer among clients that hold their places without
  // finishing a request is handed on and takes one of theirs rather than being told busy here.
  const size_t room =
      (open < options.max_connections ? options.max_connections - open : 0) + GivingWay();
  size_t pending;
  {
    std::lock_guard lock(handed_mu);
    pending = handed.size();
  }
  // Those handed over and not taken on yet come first.
  accept_loop->SetAllowance(static_cast<int64_t>(room) + (waiting ? 0 : 1) -
                            static_cast<int64_t>(pending));
}

size_t Server::Impl::GivingWay() const {
  size_t n = 0;
  if (in_header >= options.max_header_phase) n += in_header - options.max_header_phase + 1;
  if (in_body >= options.max_body_phase) n += in_body - options.max_body_phase + 1;
  // The idle ones and the stalled writers are in order of their time in that phase: only the
  // first few of each are looked at.
  const auto now = std::chrono::steady_clock::now();
  auto since = [](const Order& order, std::chrono::steady_clock::time_point until) {
    size_t counted = 0;
    for (auto it = order.begin();
         it != order.end() && it->first <= until && counted < kGivingWayIdleLook; ++it)
      ++counted;
    return counted;
  };
  n += since(idle_order, now - options.eviction_min_idle);
  n += since(writing_order, now - kStalledWrite);
  return std::min(n, kAcceptRound);
}

bool Server::Impl::Take(tcp::socket socket, std::chrono::steady_clock::time_point since) {
  if (shutting_down) {
    // Accepted before the stop began: its request, if it has come, is answered.
    if (RequestArrived(socket)) TakeAtStop(std::move(socket));
    return false;
  }
  if (open < options.max_connections || MakeRoom()) {
    Start(std::move(socket));
    return true;
  }
  if (options.at_bound_wait <= Duration::zero()) {
    // Accepting resumes once this one has its slot.
    BeginWait(std::move(socket));
    RetryWhenIdleLongEnough();
    return false;
  }
  // One client waits for room here, for a while; one handed on meanwhile (for room that the
  // waiting one took) is parked again, first among the parked.
  if (waiting) {
    beast::error_code ec;
    const int fd = socket.release(ec);
    if (!ec) accept_loop->ParkAgain({fd, since});
    return true;
  }
  // The wait is bounded from when the client was taken: a client parked by the accept loop
  // meanwhile has waited that long already.
  BeginWait(std::move(socket));
  const uint64_t number = ++waiting_number;
  wait_timer.expires_at(since + options.at_bound_wait);
  wait_timer.async_wait([this, number](beast::error_code ec) {
    if (ec || !waiting || waiting_number != number) return;
    RefuseBusy(std::move(*EndWait()));
  });
  RetryWhenIdleLongEnough();
  return true;
}

void Server::Impl::RefuseBusy(tcp::socket socket) {
  beast::error_code ec;
  const int fd = socket.release(ec);
  if (!ec) accept_loop->Refuse(fd);
}

void Server::Impl::Enter(Slot& slot, Phase phase,
                         std::optional<std::chrono::steady_clock::time_point> since) {
  if (Order* order = OrderOf(slot.phase)) order->erase({slot.since, slot.id});
  slot.since = since.value_or(std::chrono::steady_clock::now());
  if (slot.phase == Phase::kClosing || slot.phase == phase) {
    if (Order* order = OrderOf(slot.phase)) order->insert({slot.since, slot.id});
    return;
  }
  if (slot.phase == Phase::kHeader) --in_header;
  if (slot.phase == Phase::kBody) --in_body;
  slot.phase = phase;
  if (Order* order = OrderOf(phase)) order->insert({slot.since, slot.id});
  if (phase == Phase::kHeader) ++in_header;
  if (phase == Phase::kBody) ++in_body;
  if (phase == Phase::kClosing) {
    --open;
    if (peak_open >= kTrimAfterPeak && open * 4 <= peak_open) {
      peak_open = open;
      ::malloc_trim(0);
    }
    RoomChanged();
  } else if (at_bound.load(std::memory_order_relaxed) && phase != Phase::kBusy) {
    // At the bound, a connection entering a reading phase or going idle may give way.
    RoomChanged();
  }
  // Each of these may give a waiting client its room.
  if (waiting && phase != Phase::kBusy) net::post(ioc, [this] { TryStartWaiting(); });
}

void Server::Impl::TryStartWaiting() {
  if (!waiting) return;
  if (shutting_down) {
    beast::error_code ignored;
    EndWait()->close(ignored);
    return;
  }
  if (open >= options.max_connections && !MakeRoom()) return RetryWhenIdleLongEnough();
  tcp::socket socket = std::move(*EndWait());
  wait_timer.cancel();
  Start(std::move(socket));
  Accept();
}

void Server::Impl::RetryWhenIdleLongEnough() {
  // A connection that ends or changes phase tries again.
  std::optional<std::chrono::steady_clock::time_point> at;
  if (!idle_order.empty()) at = idle_order.begin()->first + options.eviction_min_idle;
  if (!writing_order.empty() && (!at || writing_order.begin()->first + kStalledWrite < *at))
    at = writing_order.begin()->first + kStalledWrite;
  if (!at) return;
  room_timer.expires_at(*at);
  room_timer.async_wait([this](beast::error_code ec) {
    if (!ec) TryStartWaiting();
  });
}

void Server::Impl::OnConnectionEnd(uint64_t id) {
  // May run on a worker thread when the handler held the last reference. The count drops
  // before the slot is freed on the I/O thread, which would otherwise still see the bound
  // reached and stop accepting for good.
  {
    std::lock_guard lock(mu);
    --live;
  }
  cv.notify_all();
  net::post(ioc, [this, id] {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    Enter(it->second, Phase::kClosing);
    connections.erase(it);
    if (shutting_down) return;
    TryStartWaiting();
    Accept();
  });
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, int port,
                                               std::shared_ptr<Handler> handler, Options options) {
  if (handler == nullptr) return errors::Fail("http: nil handler");
  if (port < 0 || port > 65535) return errors::Fail("http: invalid port " + std::to_string(port));
  beast::error_code ec;
  const net::ip::address_v4 ip = net::ip::make_address_v4(std::string(address), ec);
  if (ec) return errors::Fail("http: invalid IPv4 address " + errors::Quote(address));
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
  const tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(Impl::kBacklog, ec);
  // The accept loop takes what the queue holds until it would wait.
  if (!ec) impl->acceptor.non_blocking(true, ec);
  if (ec) {
    return errors::Fail("http: listen tcp " + std::string(address) + ":" + std::to_string(port) +
                        ": " + ec.message());
  }
  const tcp::endpoint bound = impl->acceptor.local_endpoint(ec);
  if (ec) return errors::Fail("http: listener address: " + ec.message());
  impl->address = bound.address().to_string();
  impl->port = bound.port();
  impl->accept_loop = std::make_unique<AcceptLoop>(
      impl->acceptor.native_handle(),
      AcceptLoop::Bounds{impl->options.write_timeout, impl->options.at_bound_wait,
                         impl->options.max_parked, impl->options.max_lingering,
                         AcceptLoop::BusyBytes(impl->options.busy)},
      [impl = impl.get()](std::vector<AcceptLoop::Taken>& taken) { impl->Handed(taken); });
  DZ_TRY(impl->accept_loop->Start());
  impl->RoomChanged();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // Nothing a connection's handler throws may end the I/O thread, and with it the process: the
  // connection whose handler threw is gone with that handler (its socket closes), and the others
  // go on.
  impl_->io_thread = std::thread([impl = impl_.get()] {
    while (true) {
      try {
        impl->ioc.run();
        return;
      } catch (...) {
      }
    }
  });
}

Server::~Server() {
  Close();
  // Handlers still running finish first: they hold the handler and their connections. Then
  // every closed connection's pending operations complete on the I/O thread and let it go.
  impl_->pool.Join();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->live == 0; });
  }
  impl_->work.reset();
  net::post(impl_->ioc, [impl = impl_.get()] { impl->ioc.stop(); });
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
}

std::string Server::Address() const { return impl_->address; }
uint16_t Server::Port() const { return impl_->port; }

Status Server::Serve() {
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->serving) return errors::Fail("http: Serve called twice");
    impl_->serving = true;
    if (impl_->stopped) return errors::Fail(kErrServerClosed);
  }
  net::post(impl_->ioc, [impl = impl_.get()] {
    if (!impl->shutting_down) impl->accept_loop->Serving();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
  return errors::Fail(kErrServerClosed);
}

Status Server::Shutdown(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
  std::promise<void> begun;
  std::future<void> begun_done = begun.get_future();
  net::post(impl_->ioc, [impl = impl_.get(), &begun] {
    impl->BeginShutdown();
    begun.set_value();
  });
  begun_done.wait();
  std::unique_lock lock(impl_->mu);
  const bool drained = impl_->cv.wait_until(lock, deadline, [&] { return impl_->live == 0; });
  lock.unlock();
  if (drained) return {};
  Close();
  return errors::Fail(kErrShutdownDeadline);
}

void Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
  std::promise<void> done;
  std::future<void> closed = done.get_future();
  net::post(impl_->ioc, [impl = impl_.get(), &done] {
    impl->CloseAll();
    done.set_value();
  });
  closed.wait();
}

}  // namespace darovidiz::platform::http
