// An HTTP/1.1 server on one TCP listener: requests are read whole under bounds (request line,
// header block, body) and deadlines (header read, body read with a minimum rate, answer write,
// idle keep-alive wait), handed to a Handler on a pool of worker threads, and answered over
// keep-alive connections. The number of live connections is bounded, and no phase can take
// every slot: at the bound a new client takes the place of the longest-idle kept-alive
// connection once it has been idle a while, or of one still reading its header or body past
// that phase's share; while a client waits for room, a connection that finishes an answer gives
// its place up. The answers a client has not taken are bounded per connection. A transfer coding
// other than chunked is refused (501), as are a folded header line and a second Host field (400);
// the trailer section of a chunked body is held to the header block's bound (431). Shutdown stops
// accepting, closes idle connections and lets running requests finish within a deadline.
//
// Nothing here knows a product word, and no type of the underlying network library appears in
// this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::platform::http {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;
using Duration = std::chrono::steady_clock::duration;

// What Serve returns once Shutdown or Close has stopped the server.
inline const Error kErrServerClosed = Error("http: Server closed");
// What Shutdown returns when its deadline passed before every request had finished; the
// remaining connections are then closed and the contexts of their requests cancelled.
inline const Error kErrShutdownDeadline = Error("http: shutdown deadline exceeded");

// One header field as received or to be sent.
struct HeaderField {
  std::string name;
  std::string value;
};

// A request, read whole before the handler sees it.
struct Request {
  std::string method;     // as sent (case kept)
  std::string target;     // the request target as sent
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the text after the first "?", undecoded; empty when none
  int version_major = 1;
  int version_minor = 1;
  std::vector<HeaderField> headers;  // in the order received
  // Whether the request declared a body (Content-Length, even 0, or chunked transfer coding).
  bool has_body = false;
  std::string body;
  // The declared or received body exceeded the server's max_body_bytes: body holds nothing and
  // the connection is closed after the answer.
  bool body_too_large = false;
  std::string remote_address;
  // Ends when the server gives up on the request (shutdown deadline, Close).
  sync::Context context;

  // The first value of the header name (compared without regard to ASCII case), or none.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The first value of the query parameter name, decoded as a form value ("+" is a blank,
  // percent escapes); none when the parameter is absent. Malformed pairs are skipped.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

// What Stream's writes return once the client has gone, the request's context ended or a write
// failed; every later write returns it too.
struct Response;

inline const Error kErrStreamClosed = Error("http: stream closed");

// A reply written while the handler runs (an event stream and the like). Begin sends the status
// line and the response's headers (the body then goes chunked over HTTP/1.1, and is ended by the
// connection's close over HTTP/1.0); each Write sends its bytes and returns once they are written
// to the socket. The body ends when the handler returns; the response's status, headers and body
// are not looked at again once Begin has run. Used by the handler's thread only.
//
// A streamed reply waits between its writes, and a handler may wait long before it answers (for
// the end of work it started): Begin, and Waits before such a wait, take the handler's thread out
// of the server's handler pool, whose other threads go on taking requests as if this one were not
// running. Shutdown ends a begun stream first: its request's context ends.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status Begin(const Response& head) = 0;
  virtual Status Write(std::string_view data) = 0;
  virtual bool Begun() const = 0;
  // The handler is about to wait for its answer for longer than a request takes.
  virtual void Waits() {}
};

// An answer. The server adds Content-Length; a HEAD request is answered without the body.
struct Response {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;
  // Set by the server before the handler runs; null where the reply cannot be streamed (a
  // handler called directly, a HEAD request).
  Stream* stream = nullptr;

  // Replaces every field named name (ASCII case ignored) by one with value.
  void SetHeader(std::string_view name, std::string value);
  std::optional<std::string_view> Header(std::string_view name) const;
};

// Serves requests; called from several worker threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Serve(const Request& request, Response& response) = 0;
};

// The standard not-found answer: 404, "text/plain; charset=utf-8", "404 page not found\n".
Response NotFound();

// The default busy answer of a server with no room for a request now: 503, "Retry-After: 1",
// "text/plain; charset=utf-8", "503 Service Unavailable\n" (see Options::busy).
Response Busy();

// Every phase of a request has a deadline, on by default: the header read, the body read (a
// whole-body deadline and a minimum rate), the write of the answer and the idle wait between
// kept-alive requests. A caller can only narrow them: zero, or a value past the default, gives
// the default (and a rate below the default minimum rate gives the default rate).
struct Options {
  // Longest request target, in bytes (414 beyond).
  size_t max_target_bytes = 8192;
  // Largest header block, request line included, in bytes (431 beyond); also the largest
  // trailer section of a chunked body, and the largest chunk line.
  size_t max_header_bytes = 32768;
  // Above zero: Cookie field lines count apart, up to this many bytes in all, and are dropped
  // before the handler (which then never sees a Cookie header); the other lines keep to
  // max_header_bytes. For a server that reads no cookie and must answer a browser whatever
  // cookies of its host (every port's pages) it sends along.
  size_t max_cookie_bytes = 0;
  // Largest body, in bytes; a larger one reaches the handler as body_too_large, or is answered
  // 413 by the server before any handler runs when refuse_oversized_bodies is set.
  size_t max_body_bytes = 1 << 20;
  bool refuse_oversized_bodies = false;
  // From the connection's start, or from the first byte of a later request, until its header
  // block is complete.
  Duration read_header_timeout = std::chrono::seconds(5);
  // Longest wait for the next request on a kept-alive connection.
  Duration idle_timeout = std::chrono::seconds(30);
  // Longest read of one body, from the end of its header block.
  Duration body_read_timeout = std::chrono::seconds(30);
  // A body must come at least this fast once body_rate_grace has passed: by any moment t after
  // the header block, at least (t - grace) * rate bytes must be in, or the connection is closed.
  size_t body_min_bytes_per_second = 16384;
  Duration body_rate_grace = std::chrono::seconds(5);
  // Longest write of one answer: a client that stops reading is dropped.
  Duration write_timeout = std::chrono::seconds(10);
  // Most connections open at once. At the bound, a new client takes the place of the
  // longest-idle kept-alive connection when it has been idle for eviction_min_idle or more, or
  // else of the connection longest in its header or body phase when that phase holds its share
  // or more; otherwise it waits (its accept held, not refused) until one of these holds or a
  // connection ends.
  size_t max_connections = 256;
  // Above zero: a client at the bound for which no room can be made waits this long at most, and
  // is then answered 503 with "Retry-After: 1". Clients that come while no room is left wait as
  // long at most, apart: room goes first to those whose request's header block has come whole,
  // then to the others in the order they came, so that clients trickling their header blocks or
  // sending nothing do not take the room of one that asks. Zero: it waits until room is made, and
  // the clients behind it in the listen backlog.
  Duration at_bound_wait = Duration::zero();
  // Above zero: while the server holds max_connections, a request that has waited longer than
  // this for a handler thread (behind the requests of the connections that fill the bound) is
  // answered 503 with "Retry-After: 1" and its connection closed, rather than handled later
  // still; below the bound every request waits its turn.
  Duration at_bound_queue_wait = Duration::zero();
  // While a client whose request's header block has come whole is parked for room (at the bound,
  // see at_bound_wait), a connection that finishes an answer closes ("Connection: close") rather
  // than keep its place, so that places turn over among the clients that keep asking and the
  // parked ones are served in the order they came.
  // The most clients parked for room at once, and the most told busy whose close waits for them to
  // go: with max_connections they bound the descriptors the server holds. Zero gives the default
  // (4,160 and 8,192). At most half of the parked places go to clients whose request has not come
  // whole.
  // The answer every client told busy gets (past the bound, out of descriptors, or waiting too
  // long for a handler), with "Retry-After" and "Connection: close" whatever it says: its status,
  // headers and body. Busy() unless set.
  Response busy = Busy();
  size_t max_parked = 0;
  size_t max_lingering = 0;
  // The most bytes of answers written to a connection that its client has not taken yet (a client
  // that pipelines requests and never reads their answers): past it the connection's answer waits
  // to be written, and no further request of it is read, until the client takes what was sent,
  // within write_timeout. Zero gives the default (64 KiB).
  size_t max_unsent_bytes = 0;
  // Zero or less gives the default.
  Duration eviction_min_idle = std::chrono::seconds(1);
  // The shares of the header phase (from the connection's start or a later request's first
  // byte until its header block is complete) and of the body phase. Zero: half of
  // max_connections (at least one).
  size_t max_header_phase = 0;
  size_t max_body_phase = 0;
  // Threads that run the handler; requests beyond them wait in turn. A handler that streams its
  // reply or waits (Stream::Waits) does not hold one of them.
  size_t handler_threads = 8;
};

class Server {
 public:
  // Binds and listens on the IPv4 address (dotted quad) and port (0: the system picks one).
  // Clients that connect before Serve wait in the listen backlog.
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, int port,
                                                std::shared_ptr<Handler> handler,
                                                Options options = {});
  // Closes everything and waits for handlers still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address and port.
  std::string Address() const;
  uint16_t Port() const;

  // Serves until Shutdown or Close, then returns kErrServerClosed; other failures are
  // returned as they are. Called at most once.
  Status Serve();
  // Stops accepting, closes idle connections, closes every other connection once its running
  // request is answered, and waits for that up to timeout. Ok when every connection ended in
  // time, else kErrShutdownDeadline (after closing the rest). Callable from any thread, also
  // before Serve.
  Status Shutdown(Duration timeout);
  // Closes the listener and every connection at once.
  void Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace darovidiz::platform::http
