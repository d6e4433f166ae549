#include "gateway/run.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "internal/jsonwriter/jsonwriter.h"

namespace darovidiz::gateway {

namespace http = platform::http;
namespace sync = platform::sync;

namespace {

constexpr size_t kMaxReadinessLine = 512;

}  // namespace

ConnectionBounds BoundsFor(uint64_t descriptors) {
  const uint64_t reserve = std::clamp<uint64_t>(descriptors / 8, 192, 1024);
  const uint64_t room = descriptors > reserve + 64 ? descriptors - reserve : 64;
  ConnectionBounds b{};
  // A quarter for connections, an eighth for the clients told busy whose close waits, the rest
  // for the parked: while clients are parked places turn over, and a client parked is served in
  // its turn among as many others as the parked places hold.
  b.connections = static_cast<size_t>(std::min<uint64_t>(kMaxConnections, room / 4));
  b.lingering = static_cast<size_t>(std::min<uint64_t>(8192, room / 8));
  b.parked = static_cast<size_t>(std::min<uint64_t>(16384, room - b.connections - b.lingering));
  return b;
}

http::Response BusyAnswer() {
  http::Response r;
  r.status = 503;
  r.SetHeader("Content-Type", "application/json");
  r.SetHeader("Retry-After", "1");
  r.SetHeader("Cache-Control", "no-store");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body = R"({"code":"gateway_busy","detail":"The daemon serves as many clients as it can )"
           R"(hold now: ask again after Retry-After.","status":503})";
  r.body += "\n";
  return r;
}

http::Options ServerOptions() {
  http::Options options;
  options.busy = BusyAnswer();
  options.read_header_timeout = std::chrono::seconds(5);
  options.idle_timeout = std::chrono::seconds(30);
  options.max_header_bytes = 0x8000;
  // The gateway reads no cookie, but a browser sends it every cookie of the loopback host, which
  // any page on any loopback port may set: as many as a browser keeps for one host (Chromium:
  // 180 of up to 4 KiB each) never keep the page from an answer.
  options.max_cookie_bytes = 1 << 20;
  // Each endpoint bounds its own body; the largest bound (a computer-use acknowledgement,
  // 12 MiB plus 8 KiB) and one byte more must reach it to be told apart.
  options.max_body_bytes = 12591104 + 1;
  // A body past every endpoint's bound is refused before any of them runs.
  options.refuse_oversized_bodies = true;
  // Room for a thousand and more kept-alive clients at once (every open page, the companion and
  // the session host's streams) before a new one has to wait for a slot.
  rlimit limit{};
  const uint64_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) != 0 ? 1024
                               : limit.rlim_cur == RLIM_INFINITY
                                   ? std::numeric_limits<uint64_t>::max()
                                   : static_cast<uint64_t>(limit.rlim_cur);
  const ConnectionBounds bounds = BoundsFor(descriptors);
  options.max_connections = bounds.connections;
  options.max_parked = bounds.parked;
  options.max_lingering = bounds.lingering;
  // Past the bound, with every connection at work, a client is told so rather than held.
  options.at_bound_wait = kAtBoundWait;
  options.at_bound_queue_wait = kAtBoundQueueWait;
  return options;
}

errors::Status Run(const sync::Context& ctx, std::shared_ptr<http::Handler> handler,
                   std::ostream* ready, const StopSignal* stop, uint16_t preferred_port) {
  if (!handler) return errors::Fail("gateway: nil handler");
  if (ready == nullptr) return errors::Fail("gateway: readiness writer is required");

  std::unique_ptr<http::Server> server;
  if (preferred_port != 0) {
    // Taken meanwhile (or not ours to take): the system picks another, as without a preference.
    if (auto listened = http::Server::Listen("127.0.0.1", preferred_port, handler, ServerOptions()))
      server = std::move(*listened);
  }
  if (!server)
    server = DZ_TRY(http::Server::Listen("127.0.0.1", 0, std::move(handler), ServerOptions()));

  std::string line = R"({"status":"ready","origin":)";
  jsonwriter::AppendString(line, "http://127.0.0.1:" + std::to_string(server->Port()));
  line += "}\n";
  if (line.size() > kMaxReadinessLine) {
    server->Close();
    return errors::Fail("gateway: invalid readiness record");
  }
  ready->write(line.data(), static_cast<std::streamsize>(line.size()));
  ready->flush();
  if (!*ready) {
    server->Close();
    return errors::Fail("gateway: readiness line could not be written");
  }

  // The server is shared with the serving thread; a detached thread releases it at the end, as
  // a request still running past the shutdown bound holds its release until it returns.
  std::shared_ptr<http::Server> shared(std::move(server));
  sync::Channel<errors::Status> served(1);
  std::thread([shared, served] { (void)served.Send(shared->Serve()); }).detach();

  std::optional<errors::Status> result;
  sync::Select select;
  select.Recv<errors::Status>(served,
                              [&](std::optional<errors::Status> s) { result = std::move(s); });
  if (stop != nullptr) select.Recv<std::monostate>(*stop, [](std::optional<std::monostate>) {});
  const int chosen = select.Wait(ctx);
  if (chosen != 0) {
    (void)shared->Shutdown(kShutdownBound);
    result = served.Recv();
  }
  // Releasing the server waits for requests still running; that wait is not Run's.
  std::thread([server = std::move(shared)]() mutable { server.reset(); }).detach();
  if (!result || *result || errors::Is(result->error(), http::kErrServerClosed)) return {};
  return errors::Fail(result->error());
}

}  // namespace darovidiz::gateway
