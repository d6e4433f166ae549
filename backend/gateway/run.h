// Serving the desktop gateway: a dynamic loopback port, the readiness line that tells the
// desktop application where to connect, and a bounded shutdown when the command's context ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>

#include "gateway/gateway.h"
#include "platform/http/http.h"
#include "platform/sync/context.h"

namespace darovidiz::gateway {

// The longest wait for running requests once the context has ended.
inline constexpr auto kShutdownBound = std::chrono::seconds(5);

// Most connections the gateway holds open at once, where the descriptors the process may hold
// allow it (see BoundsFor).
inline constexpr size_t kMaxConnections = 2048;
// How long a client past that bound waits for a slot (a kept-alive connection idle long enough, or
// one still reading a request past its phase's share, to give way; a client whose request has
// come first; a connection that finishes an answer while clients wait) before it is answered 503;
// and, while the bound is held, how long a request waits for a handler thread behind the others
// before it is answered 503 (as a handler thread takes it): on a machine with cores to spare, a
// client past the bound has its answer within about two seconds either way. The first is long
// enough for the places to turn over once among the 8,000 clients past the bound of a storm of
// 10,000 that keep asking (0.5-1 s at 12,000-18,000 answers a second on a shared machine).
inline constexpr auto kAtBoundWait = std::chrono::milliseconds(1500);
inline constexpr auto kAtBoundQueueWait = std::chrono::milliseconds(750);

// What the gateway's server may hold of the descriptors the process may have: its connections,
// the clients parked for room and those told busy whose close waits. The rest (an eighth, 192 at
// least and 1,024 at most) stays for the daemon's own: its databases, agents and pipes.
struct ConnectionBounds {
  size_t connections;
  size_t parked;
  size_t lingering;
};
ConnectionBounds BoundsFor(uint64_t descriptors);

// The options of the gateway's HTTP server: its deadlines, header and body bounds, and the
// connection bounds within the process's descriptor limit as it is now.
platform::http::Options ServerOptions();
// What a client the gateway has no room for now is told, whatever it asked for: 503 with
// "Retry-After: 1" and the JSON body of the routes' refusals, code "gateway_busy".
platform::http::Response BusyAnswer();

// Listens on 127.0.0.1 with a port the system picks (preferred_port first, when it is not 0 and
// is free: a restarted daemon may keep its origin), writes
// {"status":"ready","origin":"http://127.0.0.1:PORT"} and a line feed to ready in one write,
// then serves handler until ctx ends or stop (optional) fires. It then shuts the server down
// within kShutdownBound, not waiting past it for a request still running (that request's
// context ends and the server is released once it returns). Ok after an orderly stop; the
// listen error, the write error or a serving failure otherwise.
errors::Status Run(const platform::sync::Context& ctx,
                   std::shared_ptr<platform::http::Handler> handler, std::ostream* ready,
                   const StopSignal* stop = nullptr, uint16_t preferred_port = 0);

}  // namespace darovidiz::gateway
