// The server on Boost.Beast and Asio. One I/O thread runs every socket operation and timer (so
// the connection table and each connection's state need no lock); handlers run on a worker
// pool, whose worker sends the answer itself and hands the rest of the connection's work back
// to the I/O thread.
#include "platform/http/server_internal.h"

namespace darovidiz::platform::http {

thread_local WorkerPool::Worker* WorkerPool::current_ = nullptr;

void Server::Impl::Accept() {
  const bool bounded_wait = options.at_bound_wait > Duration::zero();
  if (accepting || (waiting && !bounded_wait) || !acceptor.is_open()) return;
  accepting = true;
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    accepting = false;
    if (ec) {
      if (!acceptor.is_open()) return;
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { Accept(); });
      return;
    }
    // Every other connection the kernel has queued is taken now too, up to a round's bound.
    // Accepting one per round would put each behind a round of every open connection's
    // handlers: while thousands connect at once, a newcomer then waits seconds in the kernel's
    // queue before it is even told the server is busy. A connection taken in this round has
    // not been read yet, so it never gives way to make room for the next one (see MakeRoom).
    round_began = std::chrono::steady_clock::now();
    bool more = Take(std::move(socket));
    for (size_t i = 1; more && i < kAcceptRound && acceptor.is_open(); ++i) {
      tcp::socket next(ioc);
      acceptor.accept(next, ec);
      if (ec) break;  // nothing more is queued (or the error is met again by the next accept)
      more = Take(std::move(next));
    }
    round_began.reset();
    if (more) Accept();
  });
}

bool Server::Impl::Take(tcp::socket socket) {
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
    waiting.emplace(std::move(socket));
    RetryWhenIdleLongEnough();
    return false;
  }
  // One client waits for room, for a while; those that come meanwhile are told at once.
  if (waiting) {
    RefuseBusy(std::move(socket));
    return true;
  }
  waiting.emplace(std::move(socket));
  const uint64_t number = ++waiting_number;
  wait_timer.expires_after(options.at_bound_wait);
  wait_timer.async_wait([this, number](beast::error_code ec) {
    if (ec || !waiting || waiting_number != number) return;
    tcp::socket refused = std::move(*waiting);
    waiting.reset();
    RefuseBusy(std::move(refused));
  });
  RetryWhenIdleLongEnough();
  return true;
}

void Server::Impl::RefuseBusy(tcp::socket socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 1\r\nConnection: close\r\nContent-Length: 24\r\n\r\n"
      "503 Service Unavailable\n";
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  // Bounded like any answer's write: a client that reads nothing is closed.
  auto deadline = std::make_shared<net::steady_timer>(ioc, options.write_timeout);
  deadline->async_wait([s](beast::error_code ec) {
    beast::error_code ignored;
    if (!ec) s->close(ignored);
  });
  net::async_write(*s, net::buffer(kBusy.data(), kBusy.size()),
                   [s, deadline](beast::error_code ec, size_t) {
                     beast::error_code ignored;
                     if (ec) {
                       deadline->cancel();
                       s->close(ignored);
                       return;
                     }
                     // What the client sent is read before the close, so that the close does
                     // not reset the answer away.
                     s->shutdown(tcp::socket::shutdown_send, ignored);
                     auto drained = std::make_shared<std::array<char, 4096>>();
                     s->async_read_some(net::buffer(*drained),
                                        [s, deadline, drained](beast::error_code, size_t) {
                                          beast::error_code unused;
                                          deadline->cancel();
                                          s->close(unused);
                                        });
                   });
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
    at_bound.store(open >= options.max_connections);
  }
  // Each of these may give a waiting client its room.
  if (waiting && phase != Phase::kBusy) net::post(ioc, [this] { TryStartWaiting(); });
}

void Server::Impl::TryStartWaiting() {
  if (!waiting) return;
  if (shutting_down) {
    beast::error_code ignored;
    waiting->close(ignored);
    waiting.reset();
    return;
  }
  if (open >= options.max_connections && !MakeRoom()) return RetryWhenIdleLongEnough();
  tcp::socket socket = std::move(*waiting);
  waiting.reset();
  wait_timer.cancel();
  Start(std::move(socket));
  Accept();
}

void Server::Impl::RetryWhenIdleLongEnough() {
  if (idle_order.empty()) return;  // a connection that ends or changes phase tries again
  room_timer.expires_at(idle_order.begin()->first + options.eviction_min_idle);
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
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  // The accepts after a round's first are tried without waiting (see Accept).
  if (!ec) impl->acceptor.non_blocking(true, ec);
  if (ec) {
    return errors::Fail("http: listen tcp " + std::string(address) + ":" + std::to_string(port) +
                        ": " + ec.message());
  }
  const tcp::endpoint bound = impl->acceptor.local_endpoint(ec);
  if (ec) return errors::Fail("http: listener address: " + ec.message());
  impl->address = bound.address().to_string();
  impl->port = bound.port();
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
    if (!impl->shutting_down) impl->Accept();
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
