// One connection of the server: reading requests, handing them to the worker pool, sending
// the answers and streams, and its place in the server's table of connections.
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/http/server_internal.h"

namespace darovidiz::platform::http {

namespace {

std::string_view ReasonText(int status) {
  const auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return {text.data(), text.size()};
}

// A field longer than an answer may carry: the answer cannot be sent.
constexpr size_t kMaxFieldBytes = 65533;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  return v;
}

// Whether the server writes the field itself (the framing of the answer), or the field would
// break the header block; either way the handler's copy is left out.
bool LeftOut(const HeaderField& f) {
  return beast::iequals(f.name, "Content-Length") || beast::iequals(f.name, "Transfer-Encoding") ||
         beast::iequals(f.name, "Connection") ||
         f.name.find_first_of("\r\n:") != std::string::npos ||
         f.value.find_first_of("\r\n") != std::string::npos;
}

void AppendDecimal(std::string& out, size_t n) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(at, end);
}

// The bytes of a whole answer in one buffer: the status line, the handler's fields, the close
// when the connection ends, the length, and the body unless the request was HEAD. An answer with
// a field too long to carry becomes a bare 500.
std::string FrameAnswer(Response& response, bool close, bool head) {
  for (const HeaderField& f : response.headers) {
    if (f.name.size() > kMaxFieldBytes || f.value.size() > kMaxFieldBytes) {
      response = Response{};
      response.status = 500;
      break;
    }
  }
  const size_t length = response.body.size();
  size_t size = 64 + (head ? 0 : length);
  for (const HeaderField& f : response.headers) size += f.name.size() + f.value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 ";
  AppendDecimal(out, static_cast<size_t>(response.status));
  out += ' ';
  out += ReasonText(response.status);
  out += "\r\n";
  for (const HeaderField& f : response.headers) {
    if (LeftOut(f)) continue;
    out += f.name;
    out += ": ";
    out += TrimBlanks(f.value);
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "Content-Length: ";
  AppendDecimal(out, length);
  out += "\r\n\r\n";
  if (!head) out += response.body;
  return out;
}

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket, uint64_t id, Server::Impl::Slot& slot)
      : server_(server), stream_(std::move(socket)), id_(id), slot_(slot), reader_(server.options) {
    beast::error_code ec;
    const tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = remote.address().to_string() + ":" + std::to_string(remote.port());
    // The system takes an answer's bytes only while those it holds unsent stay under the bound:
    // a client that never reads holds at most that much of its answers here (and the one being
    // written), and the next request is read only once the answer before it is taken.
    const int unsent = static_cast<int>(std::min<size_t>(server.options.max_unsent_bytes, 1 << 30));
    (void)::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent,
                       sizeof unsent);
  }
  ~Connection() { server_.OnConnectionEnd(id_); }

  // A new connection counts as idle until its first byte comes, which must come, and its header
  // block be complete, within the header time-out.
  void Start() { WaitIdle(true); }

  // On the I/O thread: the running request streams its reply. Shutdown ends a stream first (its
  // request's context ends), as nothing bounds how long it would go on.
  void StreamBegun() {
    streaming_ = true;
    if (server_.shutting_down) EndStreamForShutdown();
  }
  void EndStreamForShutdown() {
    if (streaming_ && cancel_request_) cancel_request_();
  }

  // Closes the connection when it waits for a request and none has come: a request whose bytes
  // came before the stop is answered. The wait's read may have taken them already (its handler
  // not run yet), so the wait is cancelled rather than the socket closed, and its handler
  // decides.
  void CloseIfIdle() {
    if (!idle_) return;
    stopping_idle_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }
  // Gives this connection's place to a new client. One idle after an answer is closed, as any
  // kept-alive connection may be; one in a reading phase is told busy (503 with Retry-After): its
  // request may have come, whole or in part, even when its read has not been handled yet, and it
  // must not end with no answer at all.
  void GiveWay() {
    if (slot_.phase == Phase::kIdle || slot_.phase == Phase::kWriting) return Close();
    server_.Enter(slot_, Phase::kClosing);
    std::lock_guard lock(socket_mu_);
    closed_ = true;
    // Releasing the descriptor cancels the pending read, whose handler then finds the socket
    // gone; the accept loop answers and lingers as for any client told busy.
    beast::error_code ec;
    const int fd = stream_.socket().release(ec);
    if (!ec) return server_.accept_loop->Refuse(fd);
    stream_.socket().close(ec);
  }
  // Whether the end of a header block has come on the socket and waits there to be read.
  bool HeaderBlockPending() {
    std::lock_guard lock(socket_mu_);
    if (closed_) return false;
    std::array<char, 4096> head;
    ssize_t n;
    do {
      n = ::recv(stream_.socket().native_handle(), head.data(), head.size(),
                 MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0 && std::string_view(head.data(), static_cast<size_t>(n)).find("\r\n\r\n") !=
                        std::string_view::npos;
  }
  void Close() {
    server_.Enter(slot_, Phase::kClosing);
    std::lock_guard lock(socket_mu_);
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  using Phase = Server::Impl::Phase;
  using Clock = std::chrono::steady_clock;

  void Expire(Duration d) { stream_.expires_after(d); }

  // Waits for the first byte of the next request.
  void WaitIdle(bool first = false) {
    reader_.Begin();
    if (buffer_.size() > 0) {
      server_.Enter(slot_, Phase::kHeader);
      Expire(server_.options.read_header_timeout);
      ReadHeader();
      return;
    }
    // Once the stop's moment of grace is over, a connection that has no request waiting closes;
    // during it, it waits like the others, for the grace's end to close it.
    if (server_.shutting_down && server_.stop_grace_over && !RequestArrived(stream_.socket()))
      return Close();
    idle_ = true;
    // Idle since its answer went out, whenever this thread comes to it: connections answered
    // one after another are idle in that order.
    if (first) {
      server_.Enter(slot_, Phase::kHeader);
    } else {
      server_.Enter(slot_, Phase::kIdle, answered_at_);
    }
    const auto header_deadline =
        std::chrono::steady_clock::now() + server_.options.read_header_timeout;
    Expire(first ? server_.options.read_header_timeout : server_.options.idle_timeout);
    stream_.async_read_some(
        buffer_.prepare(4096),
        [self = shared_from_this(), first, header_deadline](beast::error_code ec, size_t n) {
          self->idle_ = false;
          if (ec == net::error::operation_aborted && self->stopping_idle_) {
            // Ended by the stop with nothing read: waits again only for a request that came.
            self->stopping_idle_ = false;
            return self->WaitIdle(first);
          }
          if (ec) return self->Close();
          self->buffer_.commit(n);
          if (!first) self->server_.Enter(self->slot_, Phase::kHeader);
          if (first) {
            self->stream_.expires_at(header_deadline);
          } else {
            self->Expire(self->server_.options.read_header_timeout);
          }
          self->ReadHeader();
        });
  }

  // Reads the next request's header block; the reader has begun it.
  void ReadHeader() {
    const RequestReader::Result r = reader_.Put(Pending());
    buffer_.consume(r.used);
    switch (r.step) {
      case RequestReader::Step::kMore:
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                  if (ec) return self->Close();
                                  self->buffer_.commit(n);
                                  self->ReadHeader();
                                });
        return;
      case RequestReader::Step::kRefused:
        return Refuse(reader_.refusal());
      case RequestReader::Step::kRequest:
        return Read();
      case RequestReader::Step::kHeader:
        break;
    }
    server_.Enter(slot_, Phase::kBody);
    body_start_ = Clock::now();
    body_received_ = 0;
    // A client that asks before sending its body is told to go on.
    if (reader_.ExpectsContinue()) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      ExpireBody();
      net::async_write(stream_, net::buffer(*cont),
                       [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                         if (wec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  // The bytes received and not yet taken by the reader.
  std::string_view Pending() const {
    return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  }

  // The body's deadline: its whole-body bound, or sooner when what came so far falls behind the
  // minimum rate once the grace has passed.
  void ExpireBody() {
    const Options& o = server_.options;
    const auto whole = body_start_ + o.body_read_timeout;
    const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(body_received_) / static_cast<double>(o.body_min_bytes_per_second)));
    stream_.expires_at(std::min(whole, body_start_ + o.body_rate_grace + earned));
  }

  void ReadBody() {
    const RequestReader::Result r = reader_.Put(Pending());
    buffer_.consume(r.used);
    switch (r.step) {
      case RequestReader::Step::kRefused:
        return Refuse(reader_.refusal());
      case RequestReader::Step::kRequest:
        return Read();
      case RequestReader::Step::kMore:
      case RequestReader::Step::kHeader:
        break;
    }
    ExpireBody();
    // A time-out, the end of the stream or a reset: the body never came whole.
    stream_.async_read_some(buffer_.prepare(kBodyReadBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->body_received_ += n;
                              self->ReadBody();
                            });
  }
  static constexpr size_t kBodyReadBytes = 16384;

  // The request is read: it goes to the handler, unless its body was over the bound and the
  // server answers that itself.
  void Read() {
    request_ = std::move(reader_.request());
    request_.remote_address = remote_;
    keep_alive_ = reader_.KeepAlive();
    if (request_.body_too_large && server_.options.refuse_oversized_bodies) return Refuse(413);
    Dispatch();
  }

  // Runs the handler on the worker pool, whose worker sends its answer.
  void Dispatch() {
    server_.Enter(slot_, Phase::kBusy);
    stream_.expires_never();
    if (request_.body_too_large) request_.body.clear();
    auto cancel = sync::WithCancel(server_.base_ctx);
    request_.context = cancel.ctx;
    cancel_request_ = cancel.cancel;
    WatchForHangUp();
    server_.pool.Post([self = shared_from_this(), posted = Clock::now()] {
      // At the bound, a request that waited too long behind the others is told so at once.
      const Duration queue_bound = self->server_.options.at_bound_queue_wait;
      if (queue_bound > Duration::zero() && self->server_.at_bound.load() &&
          Clock::now() - posted > queue_bound) {
        return self->Answer(self->server_.options.busy, true);
      }
      auto response = std::make_shared<Response>();
      ReplyStream stream(self);
      if (self->request_.method != "HEAD") response->stream = &stream;
      try {
        self->server_.handler->Serve(self->request_, *response);
      } catch (const std::exception&) {
        *response = Response{};
        response->status = 500;
        response->SetHeader("Content-Type", "text/plain; charset=utf-8");
        response->body = "Internal Server Error\n";
      } catch (...) {
        *response = Response{};
        response->status = 500;
      }
      response->stream = nullptr;
      if (stream.Begun()) {
        const bool usable = !stream.Failed();
        const bool chunked = stream.Chunked();
        net::post(self->server_.ioc, [self, usable, chunked] { self->EndStream(usable, chunked); });
        return;
      }
      self->Answer(std::move(*response));
    });
  }

  // On the worker that ran the handler: sends the answer straight away, as far as the socket
  // takes it without waiting, and leaves the rest, and what follows the answer, to the I/O
  // thread. The client has its answer without waiting for the I/O thread to wake.
  void Answer(Response response, bool close_after = false) {
    const bool close =
        close_after || !keep_alive_ || server_.shutting_down || server_.NewcomersWait();
    auto bytes =
        std::make_shared<std::string>(FrameAnswer(response, close, request_.method == "HEAD"));
    size_t sent = 0;
    bool failed = false;
    // Read on the I/O thread after the post below.
    answered_at_ = Clock::now();
    {
      std::lock_guard lock(socket_mu_);
      if (closed_) {
        failed = true;
      } else {
        const int fd = stream_.socket().native_handle();
        while (sent < bytes->size()) {
          const ssize_t n =
              ::send(fd, bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            sent += static_cast<size_t>(n);
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else {
            failed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            break;
          }
        }
      }
    }
    net::post(server_.ioc, [self = shared_from_this(), bytes, sent, close, failed] {
      self->EndAnswer();
      if (failed) return self->Close();
      self->SendRest(bytes, sent, close);
    });
  }

  // The streamed reply of the running request. Its writes are made on the I/O thread; the
  // handler's thread waits for each one, or for the end of the request's context.
  class ReplyStream final : public Stream {
   public:
    explicit ReplyStream(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

    Status Begin(const Response& head) override {
      if (begun_) return errors::Fail(kErrStreamClosed);
      begun_ = true;
      Waits();
      net::post(conn_->server_.ioc, [self = conn_] { self->StreamBegun(); });
      chunked_ = conn_->request_.version_major > 1 ||
                 (conn_->request_.version_major == 1 && conn_->request_.version_minor >= 1);
      std::string out = "HTTP/1.1 " + std::to_string(head.status) + " " +
                        std::string(ReasonText(head.status)) + "\r\n";
      for (const HeaderField& f : head.headers) {
        if (LeftOut(f)) continue;
        out += f.name + ": " + f.value + "\r\n";
      }
      out += chunked_ ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n";
      out += "\r\n";
      return Send(std::move(out));
    }

    Status Write(std::string_view data) override {
      if (!begun_ || failed_) return errors::Fail(kErrStreamClosed);
      if (data.empty()) return {};
      if (!chunked_) return Send(std::string(data));
      std::string out = fmt_hex(data.size()) + "\r\n";
      out.append(data);
      out += "\r\n";
      return Send(std::move(out));
    }

    bool Begun() const override { return begun_; }
    void Waits() override { conn_->server_.pool.Leave(); }
    bool Failed() const { return failed_; }
    bool Chunked() const { return chunked_; }

   private:
    static std::string fmt_hex(size_t n) {
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string out;
      do {
        out.insert(out.begin(), kDigits[n % 16]);
        n /= 16;
      } while (n != 0);
      return out;
    }

    struct Pending {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      bool ok = false;
    };

    Status Send(std::string bytes) {
      const sync::Context ctx = conn_->request_.context;
      if (failed_ || ctx.Done()) {
        failed_ = true;
        return errors::Fail(kErrStreamClosed);
      }
      auto pending = std::make_shared<Pending>();
      auto buffer = std::make_shared<std::string>(std::move(bytes));
      net::post(conn_->server_.ioc, [self = conn_, buffer, pending] {
        self->Expire(self->server_.options.write_timeout);
        net::async_write(self->stream_, net::buffer(*buffer),
                         [self, buffer, pending](beast::error_code ec, size_t) {
                           self->stream_.expires_never();
                           std::lock_guard lock(pending->mu);
                           pending->done = true;
                           pending->ok = !ec;
                           pending->cv.notify_all();
                         });
      });
      auto wake = ctx.OnDone([pending] {
        std::lock_guard lock(pending->mu);
        pending->cv.notify_all();
      });
      std::unique_lock lock(pending->mu);
      pending->cv.wait(lock, [&] { return pending->done || ctx.Done(); });
      if (!pending->done || !pending->ok) {
        failed_ = true;
        return errors::Fail(kErrStreamClosed);
      }
      return {};
    }

    std::shared_ptr<Connection> conn_;
    bool begun_ = false;
    bool failed_ = false;
    bool chunked_ = true;
  };

  // After a streamed reply: the last chunk and the next request, or the close that ends a body
  // without chunks (and any reply whose writing failed).
  void EndStream(bool usable, bool chunked) {
    streaming_ = false;
    StopWatching();
    if (cancel_request_) {
      cancel_request_();
      cancel_request_ = nullptr;
    }
    if (!usable || !chunked) return Close();
    const bool close =
        !keep_alive_ || server_.shutting_down || request_.body_too_large || server_.NewcomersWait();
    auto last = std::make_shared<std::string>("0\r\n\r\n");
    answered_at_ = Clock::now();
    Expire(server_.options.write_timeout);
    net::async_write(stream_, net::buffer(*last),
                     [self = shared_from_this(), last, close](beast::error_code ec, size_t) {
                       if (ec || close) return self->Close();
                       self->WaitIdle();
                     });
  }

  void Refuse(int status) {
    server_.Enter(slot_, Phase::kBusy);
    keep_alive_ = false;
    Response r;
    r.status = status;
    r.SetHeader("Content-Type", "text/plain; charset=utf-8");
    r.body = std::to_string(status) + " " + std::string(ReasonText(status));
    request_.method.clear();
    refused_ = true;
    Write(std::move(r));
  }

  // While the handler runs nothing reads the socket; a wait for it to become readable tells
  // whether the client went away (end of stream or an error, with no byte to read), which
  // cancels the request's context. A byte that comes instead is the next request: it stays
  // unread for the parser, and the watch ends.
  void WatchForHangUp() {
    const uint64_t watch = ++watch_;
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), watch](beast::error_code ec) {
          if (watch != self->watch_ || !self->watching_) return;  // the answer came first
          self->watching_ = false;
          if (!ec) {
            char byte;
            const ssize_t n =
                ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) return;  // the next request is coming
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              return self->WatchForHangUp();  // woken with nothing to read after all
            }
          }
          if (self->cancel_request_) self->cancel_request_();
        });
  }

  void StopWatching() {
    if (!watching_) return;
    watching_ = false;
    ++watch_;
    // Only the wait is pending on the socket now: the request is read and the answer not yet
    // being written.
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  // The request is answered: its hang-up watch and its context end.
  void EndAnswer() {
    StopWatching();
    if (cancel_request_) {
      cancel_request_();
      cancel_request_ = nullptr;
    }
  }

  // Writes an answer the server makes itself, on the I/O thread.
  void Write(Response response) {
    EndAnswer();
    answered_at_ = Clock::now();
    const bool close = !keep_alive_ || server_.shutting_down || server_.NewcomersWait();
    auto bytes =
        std::make_shared<std::string>(FrameAnswer(response, close, request_.method == "HEAD"));
    SendRest(bytes, 0, close);
  }

  // Writes what is left of an answer from sent on, then goes on with the connection.
  void SendRest(std::shared_ptr<std::string> bytes, size_t sent, bool close) {
    auto done = [self = shared_from_this(), close](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      // Bytes of the request may still come: closing at once would reset the connection, and
      // the client could lose the answer.
      if (close && (self->request_.body_too_large || self->refused_)) return self->LingerClose();
      if (close) return self->Close();
      self->WaitIdle();
    };
    if (sent == bytes->size()) return done({}, 0);
    server_.Enter(slot_, Phase::kWriting);
    Expire(server_.options.write_timeout);
    net::async_write(
        stream_, net::buffer(bytes->data() + sent, bytes->size() - sent),
        [bytes, done = std::move(done)](beast::error_code ec, size_t n) mutable { done(ec, n); });
  }

  // After answering a request whose body was left unread, ends the sending side and reads and
  // drops what the client still sends, for a bounded time and amount, before closing. Closing
  // with unread bytes would reset the connection, and a client still sending its body could lose
  // the answer.
  void LingerClose() {
    if (server_.shutting_down) return Close();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(kLingerTime);
    drained_ = 0;
    Drain();
  }
  void Drain() {
    stream_.async_read_some(net::buffer(discard_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }
  static constexpr std::chrono::seconds kLingerTime{2};
  static constexpr size_t kLingerBytes = size_t{8} << 20;
  std::array<char, 16384> discard_{};
  size_t drained_ = 0;

  Server::Impl& server_;
  beast::tcp_stream stream_;
  uint64_t id_;
  Server::Impl::Slot& slot_;
  Clock::time_point body_start_;
  size_t body_received_ = 0;
  std::string remote_;
  beast::flat_buffer buffer_;
  RequestReader reader_;
  Request request_;
  bool keep_alive_ = true;
  bool refused_ = false;  // the request was refused unread, and the connection ends
  bool idle_ = false;
  bool stopping_idle_ = false;  // the stop cancelled the wait for a request
  bool streaming_ = false;      // I/O thread only
  // When the last answer began to go out.
  Clock::time_point answered_at_;
  sync::CancelFunc cancel_request_;
  // The hang-up watch of the running request: whether it is pending, and its number, so that
  // a wait completed after the answer began is ignored.
  bool watching_ = false;
  uint64_t watch_ = 0;
  // Held while the socket is closed on the I/O thread and while a worker sends an answer on it,
  // so that no send reaches a descriptor closed (and perhaps reused) under it.
  std::mutex socket_mu_;
  bool closed_ = false;
};

void Server::Impl::Start(tcp::socket socket) {
  {
    std::lock_guard lock(mu);
    ++live;
  }
  const uint64_t id = next_id++;
  Slot& slot = connections[id];
  slot.phase = Phase::kBusy;
  slot.id = id;
  ++open;
  peak_open = std::max(peak_open, open);
  RoomChanged();
  auto conn = std::make_shared<Connection>(*this, std::move(socket), id, slot);
  slot.conn = conn;
  conn->Start();
}

bool Server::Impl::MakeRoom() {
  const bool headers_over = in_header >= options.max_header_phase;
  const bool bodies_over = in_body >= options.max_body_phase;
  // A client between two requests of its work is not pushed out: only a connection idle for
  // the minimum gives way.
  const auto idle_since = std::chrono::steady_clock::now() - options.eviction_min_idle;
  std::optional<Order::value_type> pick;
  if (!idle_order.empty() && idle_order.begin()->first <= idle_since) pick = *idle_order.begin();
  // Then a client that does not take its answers: nothing is lost by closing it, as it reads
  // nothing.
  const auto stalled_since = std::chrono::steady_clock::now() - kStalledWrite;
  if (!pick && !writing_order.empty() && writing_order.begin()->first <= stalled_since)
    pick = *writing_order.begin();
  if (!pick) {
    if (headers_over) pick = OldestUnfinishedHeader();
    if (bodies_over && !body_order.empty() && (!pick || *body_order.begin() < *pick))
      pick = *body_order.begin();
  }
  if (!pick) return false;
  // A connection the running round of accepts started has not been read yet.
  if (round_began && pick->first >= *round_began) return false;
  auto found = connections.find(pick->second);
  if (found == connections.end()) return false;
  Slot* victim = &found->second;
  if (auto conn = victim->conn.lock()) {
    conn->GiveWay();
  } else {
    Enter(*victim, Phase::kClosing);
  }
  return true;
}

std::optional<Server::Impl::Order::value_type> Server::Impl::OldestUnfinishedHeader() {
  // A connection whose header block has come whole while its read waits for the I/O thread (a
  // newcomer started just before a busy moment) is no slow client: the one after it gives way.
  size_t looked = 0;
  for (auto it = header_order.begin(); it != header_order.end() && looked < kGivingWayIdleLook;
       ++it, ++looked) {
    auto found = connections.find(it->second);
    if (found == connections.end()) continue;
    auto conn = found->second.conn.lock();
    if (conn == nullptr || !conn->HeaderBlockPending()) return *it;
  }
  return std::nullopt;
}

void Server::Impl::BeginShutdown() {
  TakeBeforeStop();
  shutting_down = true;
  room_timer.cancel();
  wait_timer.cancel();
  beast::error_code ignored;
  acceptor.close(ignored);
  if (waiting) EndWait()->close(ignored);
  for (auto& [id, slot] : connections) {
    if (auto conn = slot.conn.lock()) conn->EndStreamForShutdown();
  }
  stop_grace_timer.expires_after(options.stop_grace);
  stop_grace_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    stop_grace_over = true;
    for (auto& [id, slot] : connections) {
      if (auto conn = slot.conn.lock()) conn->CloseIfIdle();
    }
  });
}

void Server::Impl::TakeBeforeStop() {
  if (!acceptor.is_open()) return;
  // Taken first by the accept loop and handed over, then taken and not yet handed over, then
  // still in the kernel's queue: in the order they came.
  // Once taking has stopped nothing more is handed over.
  const std::vector<int> taken = accept_loop->StopTaking();
  std::deque<int> before;
  {
    std::lock_guard lock(handed_mu);
    for (const AcceptLoop::Taken& t : handed) before.push_back(t.fd);
    handed.clear();
  }
  before.insert(before.end(), taken.begin(), taken.end());
  auto take = [this](tcp::socket socket) {
    if (RequestArrived(socket)) TakeAtStop(std::move(socket));
  };
  for (int fd : before) {
    if (std::optional<tcp::socket> socket = Adopt(fd)) take(std::move(*socket));
  }
  for (int i = 0; i < kBacklog; ++i) {
    tcp::socket next(ioc);
    beast::error_code ec;
    acceptor.accept(next, ec);
    if (ec) break;
    take(std::move(next));
  }
}

void Server::Impl::TakeAtStop(tcp::socket socket) {
  if (open < options.max_connections || MakeRoom()) {
    Start(std::move(socket));
  } else {
    RefuseBusy(std::move(socket));
  }
}

void Server::Impl::CloseAll() {
  shutting_down = true;
  room_timer.cancel();
  wait_timer.cancel();
  stop_grace_timer.cancel();
  stop_grace_over = true;
  for (int fd : accept_loop->StopTaking()) ::close(fd);
  {
    std::lock_guard lock(handed_mu);
    for (const AcceptLoop::Taken& t : handed) ::close(t.fd);
    handed.clear();
  }
  accept_loop->CloseRefused();
  beast::error_code ignored;
  acceptor.close(ignored);
  if (waiting) EndWait()->close(ignored);
  for (auto& [id, slot] : connections) {
    if (auto conn = slot.conn.lock()) conn->Close();
  }
  cancel_requests();
}

}  // namespace darovidiz::platform::http
