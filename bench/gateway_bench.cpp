// GET /health over loopback HTTP with keep-alive through the whole desktop gateway (Host rule,
// desktop token, fetch-metadata same-origin rule, security headers, route table), beside the same
// HTTP server with a handler that answers the same bytes without the gateway, in one run; each
// with 8 and with 64 request header lines. Each benchmark reports its p50 and p99 latency; the
// closing lines give the ratio of the gateway's rate to the raw rate.
//
// Beside them, a goal read as the dashboard page makes it (GET /continuity-api/v1/goals with the
// page's headers) through the gateway and the dashboard bridge over a seeded Core, the same Core
// read made in-process, a bare TCP echo of the request over loopback, and a bare TCP server that
// makes the same Core read for each request it receives, in the same run; the closing lines give
// the goal read's p50 beside the echo's and the in-process read's, and beside the bare server's
// (a read run between network waits costs more than the same read in a tight loop).
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "brief.h"
#include "core_fixture.h"
#include "dashboardbridge/bridge.h"
#include "gateway/routes.h"
#include "gateway/run.h"
#include "http_loopback.h"
#include "newcomers.h"
#include "platform/fs/tempdir.h"
#include "platform/http/http.h"
#include "rate_reporter.h"
#include "storm_clients.h"

namespace {

using namespace darovidiz;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;

const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

using bench::Client;
using bench::Latencies;
using bench::Serving;

// The request with lines header lines in all (the five the gateway reads among them).
std::string Request(int lines) {
  std::string r = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  r += "X-Vantorel-Desktop-Token: " + kToken + "\r\n";
  r += "Sec-Fetch-Site: same-origin\r\nReferer: http://127.0.0.1:8080/\r\n";
  r += "Sec-Fetch-Mode: cors\r\n";
  for (int i = 5; i < lines; ++i) r += "X-Filler-" + std::to_string(i) + ": some value here\r\n";
  return r + "\r\n";
}

// The gateway's answer to GET /health, byte for byte, without the gateway.
class RawHealth : public http::Handler {
 public:
  void Serve(const http::Request&, http::Response& res) override {
    res.SetHeader("Cache-Control", "no-store");
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.SetHeader("Referrer-Policy", "same-origin");
    res.SetHeader("Cross-Origin-Opener-Policy", "same-origin");
    res.SetHeader("Cross-Origin-Resource-Policy", "same-origin");
    res.SetHeader("Permissions-Policy", "geolocation=(), microphone=(), camera=()");
    res.SetHeader("Content-Security-Policy", csp_);
    res.SetHeader("Content-Type", "application/json");
    res.body = "{\"status\":\"ok\"}\n";
  }

 private:
  const std::string csp_ = gateway::ContentSecurityPolicy();
};

class NoCore : public http::Handler {
 public:
  void Serve(const http::Request&, http::Response& res) override { res = http::NotFound(); }
};

std::shared_ptr<http::Handler> Gateway(std::shared_ptr<http::Handler> core = nullptr,
                                       std::shared_ptr<http::Handler> session_host = nullptr) {
  static auto dir = platform::fs::TempDir::Create("gateway-bench");
  if (!dir) std::abort();
  const std::string dash = dir->Join("dashboard");
  ::mkdir(dash.c_str(), 0700);
  std::ofstream(dash + "/index.html") << "<p>bench</p>\n";
  gateway::Options o;
  o.dashboard_dir = dash;
  o.workspace_root = dir->path();
  o.token = kToken;
  o.workspace_id = "ws-1";
  o.agent_id = "agent-1";
  o.core = core != nullptr ? std::move(core) : std::make_shared<NoCore>();
  if (session_host != nullptr) o.session_host = std::move(session_host);
  auto handler = gateway::New(o);
  if (!handler) std::abort();
  return *handler;
}

// Sends request over one keep-alive connection per iteration; an answer other than 200, or
// without want in its body, fails the run.
void OverHTTP(benchmark::State& state, std::shared_ptr<http::Handler> handler,
              const std::string& request, std::string_view want = {}) {
  Serving serving(std::move(handler));
  Client client(serving.port());
  Latencies latencies;
  std::string head, body;
  for (int i = 0; i < 200; ++i) (void)client.RoundTrip(request, head, body);  // warm-up
  for (auto _ : state) {
    const auto start = Clock::now();
    const int status = client.RoundTrip(request, head, body);
    latencies.Add(Clock::now() - start);
    if (status != 200 || body.find(want) == std::string::npos) {
      state.SkipWithError(("HTTP status " + std::to_string(status) + ": " + body).c_str());
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  latencies.Report(state);
}

std::string HealthRequest(benchmark::State& state) {
  return Request(static_cast<int>(state.range(0)));
}

void BM_GatewayHealth(benchmark::State& state) { OverHTTP(state, Gateway(), HealthRequest(state)); }
BENCHMARK(BM_GatewayHealth)->Arg(8)->Arg(64)->UseRealTime();

void BM_RawHealth(benchmark::State& state) {
  OverHTTP(state, std::make_shared<RawHealth>(), HealthRequest(state));
}
BENCHMARK(BM_RawHealth)->Arg(8)->Arg(64)->UseRealTime();

// The Core of the goal reads, the session the dashboard's requests name, and the one goal
// created in it.
struct BridgeCore {
  bench::SeededCore core{"gateway-bench-core"};
  std::string session;
  BridgeCore() {
    auto created = core.service->CreateSession({}, bench::AgentMeta("bench-session-key"), {});
    if (!created) std::abort();
    session = created->value.session.session.session_id;
    // The goal the session reads: one created in it.
    core::CommandMeta meta = bench::AgentMeta("bench-goal-key");
    meta.session_id = session;
    const core::CreateGoalCommand goal =
        bench::ActiveGoal("goal-dashboard", "Ship the release", "Everything the release needs");
    if (!core.service->CreateGoal({}, meta, goal)) std::abort();
  }
};

BridgeCore& TheCore() {
  static BridgeCore core;
  return core;
}

// The goal read as the dashboard page sends it: the page's fetch from its own origin, with the
// desktop token, the bridge's client and session headers and a browser's usual fields.
std::string GoalReadRequest() {
  return "GET /continuity-api/v1/goals HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
         "Connection: keep-alive\r\n"
         "sec-ch-ua-platform: \"Linux\"\r\n"
         "X-Vantorel-Desktop-Token: " +
         kToken +
         "\r\n"
         "X-Vantorel-Bridge-Client: dashboard-v1\r\n"
         "X-Vantorel-Bridge-Session: " +
         TheCore().session +
         "\r\n"
         "sec-ch-ua: \"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\"\r\n"
         "sec-ch-ua-mobile: ?0\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/131.0.0.0 Safari/537.36\r\n"
         "Accept: */*\r\n"
         "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n"
         "Referer: http://127.0.0.1:8080/\r\n"
         "Accept-Encoding: gzip, deflate, br, zstd\r\n"
         "Accept-Language: en-US,en;q=0.9\r\n\r\n";
}

std::shared_ptr<http::Handler> GatewayWithBridge(
    std::shared_ptr<http::Handler> session_host = nullptr) {
  auto bridge = dashboardbridge::New(TheCore().core.service.get(), "ws-1", "agent-1");
  if (!bridge) std::abort();
  return Gateway(*bridge, std::move(session_host));
}

void BM_GatewayGoalRead(benchmark::State& state) {
  OverHTTP(state, GatewayWithBridge(), GoalReadRequest(), "goal-dashboard");
}
BENCHMARK(BM_GatewayGoalRead)->UseRealTime();

// The gateway and the bridge called directly with the goal read's request as the server reads
// it: their own cost, without the network and the server.
void BM_GatewayGoalReadHandlerDirect(benchmark::State& state) {
  std::shared_ptr<http::Handler> handler = GatewayWithBridge();
  http::Request req;
  req.method = "GET";
  req.target = req.path = "/continuity-api/v1/goals";
  const std::string raw = GoalReadRequest();
  for (size_t at = raw.find("\r\n") + 2; raw.compare(at, 2, "\r\n") != 0;) {
    const size_t end = raw.find("\r\n", at);
    const size_t colon = raw.find(':', at);
    req.headers.push_back({raw.substr(at, colon - at), raw.substr(colon + 2, end - colon - 2)});
    at = end + 2;
  }
  Latencies latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    http::Response res;
    handler->Serve(req, res);
    latencies.Add(Clock::now() - start);
    if (res.status != 200) {
      state.SkipWithError(("HTTP status " + std::to_string(res.status) + ": " + res.body).c_str());
      break;
    }
    benchmark::DoNotOptimize(res.body);
  }
  latencies.Report(state);
}
BENCHMARK(BM_GatewayGoalReadHandlerDirect)->UseRealTime();

// Many keep-alive clients at once, each reading the goal as the page does: every client sends a
// request, waits for the whole answer, waits its think time (the argument, milliseconds; 0: asks
// again at once) and asks again, for three seconds once every client is connected and has had
// one answer. Reports the latency percentiles, the rate and the errors (a refused connection,
// one closed, an answer other than 200), which end the run as failed.
class ManyClients {
 public:
  // Measuring starts once every client has had an answer, or after settle (clients beyond the
  // server's connection bound may wait for a slot all along).
  ManyClients(uint16_t port, int clients, int threads, std::chrono::milliseconds think,
              std::chrono::milliseconds settle = std::chrono::hours(1))
      : port_(port), think_(think), settle_(settle) {
    for (int t = 0; t < threads; ++t) {
      const int count = clients / threads + (t < clients % threads ? 1 : 0);
      workers_.emplace_back([this, count] { Drive(count); });
    }
  }
  void Join() {
    for (std::thread& w : workers_) w.join();
  }
  std::vector<Clock::duration> samples;
  int errors = 0;
  std::string first_error;

 private:
  struct Conn {
    int fd = -1;
    std::string in;
    Clock::time_point sent;
    Clock::time_point next;  // when it asks again, while it thinks
    bool waiting = false;    // an answer is due
    int answers = 0;
  };

  void Drive(int count) {
    const std::string request = GoalReadRequest();
    const int ep = ::epoll_create1(0);
    std::vector<Conn> conns(static_cast<size_t>(count));
    std::vector<Clock::duration> mine;
    int failed = 0;
    std::string why;
    auto fail = [&](Conn& c, std::string what) {
      ++failed;
      if (why.empty()) why = std::move(what);
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
      c.waiting = false;
    };
    auto send = [&](Conn& c) {
      c.sent = Clock::now();
      c.waiting = true;
      if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size()))
        fail(c, "send failed");
    };
    // A connection of its own for conns[i]; false when it could not be made.
    auto open = [&](size_t i) {
      Conn& c = conns[i];
      c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bench::WithTimeouts(c.fd);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fail(c, "connect failed");
        return false;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      return true;
    };
    for (size_t i = 0; i < conns.size(); ++i) {
      if (open(i)) send(conns[i]);
    }
    // Every client is connected and asking: the others start together once all have had an
    // answer.
    bool measuring = false;
    Clock::time_point end = Clock::time_point::max();
    const Clock::time_point settled = Clock::now() + settle_;
    epoll_event events[256];
    while (Clock::now() < end) {
      if (!measuring) {
        bool all = true;
        for (const Conn& c : conns) all = all && (c.fd < 0 || c.answers > 0);
        if (all || Clock::now() >= settled) {
          const int before = ready_.fetch_add(1) + 1;
          (void)before;
          while (ready_.load() < static_cast<int>(workers_.size())) std::this_thread::yield();
          measuring = true;
          mine.clear();
          end = Clock::now() + std::chrono::seconds(3);
        }
      }
      const auto now = Clock::now();
      int timeout_ms = 5;
      for (Conn& c : conns) {
        if (c.fd < 0 || c.waiting) continue;
        if (c.next <= now) {
          send(c);
        } else {
          timeout_ms = std::min<int>(
              timeout_ms,
              static_cast<int>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(c.next - now).count()));
        }
      }
      const int n = ::epoll_wait(ep, events, 256, timeout_ms);
      for (int e = 0; e < n; ++e) {
        Conn& c = conns[events[e].data.u64];
        if (c.fd < 0) continue;
        char chunk[16384];
        const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          fail(c, "connection closed by the server");
          continue;
        }
        c.in.append(chunk, static_cast<size_t>(got));
        const size_t head_end = c.in.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const size_t cl = c.in.find("Content-Length: ");
        if (cl == std::string::npos || cl > head_end) {
          fail(c, "answer without a length");
          continue;
        }
        const size_t length = std::stoul(c.in.substr(cl + 16));
        if (c.in.size() < head_end + 4 + length) continue;
        const int status = std::atoi(c.in.c_str() + 9);
        // While clients wait for room the server gives the place of a connection up after its
        // answer: the client opens another, as a browser does.
        const bool closing = c.in.find("\r\nConnection: close\r\n") < head_end;
        c.in.erase(0, head_end + 4 + length);
        c.waiting = false;
        ++c.answers;
        if (closing) {
          ::close(c.fd);
          c.fd = -1;
          c.in.clear();
          if (!open(events[e].data.u64)) continue;
        }
        if (status != 200) {
          fail(c, "HTTP status " + std::to_string(status));
          continue;
        }
        const auto done = Clock::now();
        if (measuring) mine.push_back(done - c.sent);
        c.next = done + think_;
      }
    }
    for (Conn& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(ep);
    std::lock_guard lock(mu_);
    samples.insert(samples.end(), mine.begin(), mine.end());
    errors += failed;
    if (first_error.empty()) first_error = why;
  }

  uint16_t port_;
  std::chrono::milliseconds think_;
  std::chrono::milliseconds settle_;
  std::vector<std::thread> workers_;
  std::atomic<int> ready_{0};
  std::mutex mu_;
};

// The latency percentiles, the rate over the three measured seconds and the errors of a run.
void ReportClients(benchmark::State& state, ManyClients& clients) {
  std::sort(clients.samples.begin(), clients.samples.end());
  auto at = [&](double q) {
    const size_t i =
        std::min(clients.samples.size() - 1, static_cast<size_t>(q * clients.samples.size()));
    return std::chrono::duration<double, std::milli>(clients.samples[i]).count();
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["reads_per_s"] = static_cast<double>(clients.samples.size()) / 3.0;
  state.counters["errors"] = clients.errors;
}

void BM_GatewayGoalReadThousandClients(benchmark::State& state) {
  Serving serving(GatewayWithBridge(), gateway::ServerOptions());
  for (auto _ : state) {
    ManyClients clients(serving.port(), 1000, 4, std::chrono::milliseconds(state.range(0)));
    clients.Join();
    if (clients.errors > 0 || clients.samples.empty()) {
      state.SkipWithError(
          (std::to_string(clients.errors) + " clients failed: " + clients.first_error).c_str());
      break;
    }
    ReportClients(state, clients);
  }
}
BENCHMARK(BM_GatewayGoalReadThousandClients)
    ->Arg(0)
    ->Arg(100)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Clients at and beyond the gateway's connection bound, each asking again at once: the rate
// and latency with 1,000 and with 2,500 (452 of them waiting for a place at every moment, which
// turns over while they wait: a connection gives its place up after its answer, and its client
// opens another). The waiting clients' accepts must not make each change of a connection cost
// the I/O thread a walk over all of them.
void BM_GatewayGoalReadClientsAtTheBound(benchmark::State& state) {
  Serving serving(GatewayWithBridge(), gateway::ServerOptions());
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ManyClients clients(serving.port(), count, 4, std::chrono::milliseconds(0),
                        std::chrono::seconds(5));
    clients.Join();
    if (clients.samples.empty()) {
      state.SkipWithError(("no answer: " + clients.first_error).c_str());
      break;
    }
    ReportClients(state, clients);
  }
}
BENCHMARK(BM_GatewayGoalReadClientsAtTheBound)
    ->Arg(1000)
    ->Arg(2500)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A stand-in of the session host whose every request is an open event stream: a keep-alive
// comment each second until the client leaves or the server stops.
class OpenStreams : public http::Handler {
 public:
  void Serve(const http::Request& req, http::Response& res) override {
    res.SetHeader("Content-Type", "text/event-stream");
    if (res.stream == nullptr || !res.stream->Begin(res)) return;
    while (!req.context.WaitFor(std::chrono::seconds(1))) {
      if (!res.stream->Write(": keep-alive\n\n")) return;
    }
  }
};

// Connections held open beside the measured client: streams (each its event stream's head read)
// or kept-alive connections idle after one goal read.
class HeldConnections {
 public:
  HeldConnections(uint16_t port, int count, bool streams) {
    const std::string stream =
        "GET /session-host-api/v2/sessions/s-1/turns/t-1/events HTTP/1.1\r\n"
        "Host: 127.0.0.1:8080\r\nX-Vantorel-Desktop-Token: " +
        kToken +
        "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n"
        "Referer: http://127.0.0.1:8080/\r\n"
        "X-Vantorel-Session-Host-Client: dashboard-v1\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<Client>(port);
      std::string head, body;
      // A stream's answer has no length: the round trip ends with its head.
      if (client->RoundTrip(streams ? stream : GoalReadRequest(), head, body) != 200) failed = true;
      held_.push_back(std::move(client));
    }
  }
  bool failed = false;

 private:
  std::vector<std::unique_ptr<Client>> held_;
};

// The goal read's latency alone (0), beside 200 open event streams (1) and beside 2,000
// kept-alive idle connections (2), each in the same run; the closing lines give each p99 against
// the read alone.
void BM_GatewayGoalReadBeside(benchmark::State& state) {
  Serving serving(GatewayWithBridge(std::make_shared<OpenStreams>()), gateway::ServerOptions());
  const int64_t beside = state.range(0);
  HeldConnections held(serving.port(), beside == 1 ? 200 : beside == 2 ? 2000 : 0, beside == 1);
  if (held.failed) {
    state.SkipWithError("a held connection was not answered");
    return;
  }
  Client client(serving.port());
  Latencies latencies;
  std::string head, body;
  const std::string request = GoalReadRequest();
  for (int i = 0; i < 200; ++i) (void)client.RoundTrip(request, head, body);  // warm-up
  for (auto _ : state) {
    const auto start = Clock::now();
    const int status = client.RoundTrip(request, head, body);
    latencies.Add(Clock::now() - start);
    if (status != 200) {
      state.SkipWithError(("HTTP status " + std::to_string(status) + ": " + body).c_str());
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  latencies.Report(state);
}
BENCHMARK(BM_GatewayGoalReadBeside)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The Core read the bridge makes, and the canonical text of its goals; empty when it failed.
std::string GoalListText() {
  service::Service& service = *TheCore().core.service;
  core::CommandMeta meta = bench::AgentMeta("");
  meta.session_id = TheCore().session;
  core::GoalListQuery query;
  query.limit = 200;
  auto goals = service.ListGoals({}, meta, query);
  if (!goals || goals->empty()) return {};
  std::string text;
  for (const domain::Goal& g : *goals) {
    auto value = domain::Canonical(g);
    if (!value) return {};
    auto encoded = canonical::Encode(*value);
    if (!encoded) return {};
    text += *encoded;
  }
  return text;
}

// The same read in-process.
void BM_GoalListInProcess(benchmark::State& state) {
  Latencies latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string text = GoalListText();
    latencies.Add(Clock::now() - start);
    if (text.empty()) {
      state.SkipWithError("ListGoals failed");
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  latencies.Report(state);
}
BENCHMARK(BM_GoalListInProcess)->UseRealTime();

// The same read made by a bare TCP server on plain sockets for each request it receives, the
// canonical text sent back as it is: the wire and the work with no HTTP, gateway or bridge, the
// work run between network waits as a served read runs (not in a tight loop).
void BM_GoalListBareTCP(benchmark::State& state) {
  bench::BareServerIterations(state, GoalReadRequest(), GoalListText);
}
BENCHMARK(BM_GoalListBareTCP)->UseRealTime();

// The floor: the goal read's request echoed by a bare TCP server on plain sockets.
void BM_BareTCPEcho(benchmark::State& state) { bench::EchoIterations(state, GoalReadRequest()); }
BENCHMARK(BM_BareTCPEcho)->UseRealTime();

// A newcomer among storms of other clients, through the gateway's server as serve runs it: 20
// new clients one after another, each timed from its connection to its answer's status line, in
// turn a page load (GET /), a goal list (the page's read) and a turn post (the page's POST to the
// session host, answered by a stand-in that takes it); among 2,500 slow writers (a byte a second
// of a header block or of a body, over as many connections, more than the 2,048 places), among
// 10,000 clients that each keep a goal read outstanding at every moment on a kept-alive
// connection (alone, and beside the 2,500 slow writers), and among 16,000 and 30,000 such
// clients; beside the same newcomers answered by a bare listener with no storm, the raw
// reference. Each newcomer must be answered 200 within 2 s in 19 of 20 (among 16,000 and 30,000
// connecting clients, 200 or 503 with Retry-After: past the descriptors this machine allows, the
// kernel's accept queue drops connection requests, whose clients send them again after 1 s, then
// 3 s; the kernel's count of those drops is reported beside the figure). The storms' own answers
// per second are reported too. Each storm runs in processes of their own (5,000 connections each,
// each from a source address of its own); the newcomers come once the storm has run long enough
// for every slow writer's deadlines to have passed once. A brief run uses small storms.
constexpr int kNewcomers = 20;

// The stand-in of the session host: every turn post taken.
class TurnsTaken : public http::Handler {
 public:
  void Serve(const http::Request&, http::Response& res) override {
    res.SetHeader("Content-Type", "application/json");
    res.body = R"({"turn":{"key":"turn-1","state":"accepted"}})";
  }
};

std::string PageLoadRequest() {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nSec-Fetch-Site: none\r\n"
         "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"
         "Accept: text/html\r\n\r\n";
}

std::string TurnPostRequest() {
  const std::string body = R"({"prompt":"Summarise the open goals"})";
  return "POST /session-host-api/v1/sessions/session-1/turns HTTP/1.1\r\n"
         "Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n"
         "Sec-Fetch-Site: same-origin\r\nX-Vantorel-Desktop-Token: " +
         kToken +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The newcomers' requests, in turn.
const std::vector<std::string>& NewcomerRequests() {
  static const std::vector<std::string> requests = {PageLoadRequest(), GoalReadRequest(),
                                                    TurnPostRequest()};
  return requests;
}

std::shared_ptr<http::Handler> GatewayForNewcomers() {
  return GatewayWithBridge(std::make_shared<TurnsTaken>());
}

void BM_NewcomerAmongSlowWriters(benchmark::State& state) {
  Serving serving(GatewayForNewcomers(), gateway::ServerOptions());
  // The header read's and the body's grace are 5 s: by 7 s each slow writer has met its own.
  bench::NewcomersAmong(state, serving.port(), {{"slow", static_cast<int>(state.range(0))}},
                        std::chrono::seconds(bench::Sized(7, 1)), GoalReadRequest(),
                        NewcomerRequests(), kNewcomers);
}
BENCHMARK(BM_NewcomerAmongSlowWriters)
    ->Arg(bench::Sized(2500, 100))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_NewcomerAmongConnectingClients(benchmark::State& state) {
  Serving serving(GatewayForNewcomers(), gateway::ServerOptions());
  bench::NewcomersAmong(state, serving.port(), {{"asking", static_cast<int>(state.range(0))}},
                        std::chrono::seconds(bench::Sized(4, 1)), GoalReadRequest(),
                        NewcomerRequests(), kNewcomers);
}
BENCHMARK(BM_NewcomerAmongConnectingClients)
    ->Arg(bench::Sized(10000, 200))
    ->Arg(bench::Sized(16000, 300))
    ->Arg(bench::Sized(30000, 400))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 10,000 connecting clients beside 2,500 slow writers.
void BM_NewcomerAmongConnectingClientsAndSlowWriters(benchmark::State& state) {
  Serving serving(GatewayForNewcomers(), gateway::ServerOptions());
  bench::NewcomersAmong(
      state, serving.port(),
      {{"asking", static_cast<int>(state.range(0))}, {"slow", static_cast<int>(state.range(1))}},
      std::chrono::seconds(bench::Sized(7, 1)), GoalReadRequest(), NewcomerRequests(), kNewcomers);
}
BENCHMARK(BM_NewcomerAmongConnectingClientsAndSlowWriters)
    ->Args({bench::Sized(10000, 200), bench::Sized(2500, 100)})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The reference: the same newcomers answered by a bare listener (its thread reads each request's
// header block and writes a fixed 200), with no storm.
void BM_NewcomerBareListener(benchmark::State& state) {
  bench::BareAnswering bare("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  for (auto _ : state) {
    std::vector<bench::Probe> probes;
    for (int i = 0; i < kNewcomers; ++i)
      probes.push_back(bench::ProbeOnce(bare.port(), NewcomerRequests()[static_cast<size_t>(i) % 3],
                                        bench::NewSocket()));
    bench::ReportNewcomers(state, probes);
  }
}
BENCHMARK(BM_NewcomerBareListener)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == bench::kStormFlag)
    return bench::StormMain(argc, argv);
  bench::RaiseOwnDescriptorLimit();
  std::vector<char*> args = bench::InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* lines : {"8", "64"}) {
    const auto* g = reporter.Find(std::string("BM_GatewayHealth/") + lines + "/real_time");
    const auto* r = reporter.Find(std::string("BM_RawHealth/") + lines + "/real_time");
    if (g == nullptr || r == nullptr) continue;
    std::printf("GET /health, %s header lines: gateway %.0f requests/s, raw %.0f; ratio %.3f\n",
                lines, g->real, r->real, g->real / r->real);
  }
  const double* read = reporter.Counter("BM_GatewayGoalRead/real_time", "p50_us");
  const double* in_process = reporter.Counter("BM_GoalListInProcess/real_time", "p50_us");
  const double* echo = reporter.Counter("BM_BareTCPEcho/real_time", "p50_us");
  if (read != nullptr && in_process != nullptr && echo != nullptr) {
    std::printf(
        "goal read over the gateway p50 %.1f us; bare TCP echo %.1f us + in-process read %.1f us "
        "= %.1f us; the server, the gateway and the bridge add %.1f us (goal: 15 or less)\n",
        *read, *echo, *in_process, *echo + *in_process, *read - *echo - *in_process);
  }
  const double* bare = reporter.Counter("BM_GoalListBareTCP/real_time", "p50_us");
  if (read != nullptr && bare != nullptr) {
    std::printf(
        "goal read over the gateway p50 %.1f us; a bare TCP server making the same Core read per "
        "request p50 %.1f us; the HTTP server, the gateway and the bridge add %.1f us\n",
        *read, *bare, *read - *bare);
  }
  const double* alone = reporter.Counter("BM_GatewayGoalReadBeside/0/real_time", "p99_us");
  for (const auto& [arg, what] : {std::pair<const char*, const char*>{"1", "200 open streams"},
                                  {"2", "2,000 kept-alive idle connections"}}) {
    const double* beside =
        reporter.Counter(std::string("BM_GatewayGoalReadBeside/") + arg + "/real_time", "p99_us");
    if (alone == nullptr || beside == nullptr) continue;
    std::printf("goal read p99 beside %s %.1f us, alone %.1f us: ratio %.2f (goal: 2 or less)\n",
                what, *beside, *alone, *beside / *alone);
  }
  const double* thousand = reporter.Counter(
      "BM_GatewayGoalReadClientsAtTheBound/1000/iterations:1/repeats:1/real_time", "reads_per_s");
  const double* past = reporter.Counter(
      "BM_GatewayGoalReadClientsAtTheBound/2500/iterations:1/repeats:1/real_time", "reads_per_s");
  if (thousand != nullptr && past != nullptr) {
    std::printf(
        "goal reads with 1,000 clients %.0f/s, with 2,500 %.0f/s: 1,000 is %.2f times 2,500 "
        "(goal: 1.5 or less)\n",
        *thousand, *past, *thousand / *past);
  }
  const double* bare_p50 =
      reporter.Counter("BM_NewcomerBareListener/iterations:1/real_time", "p50_s");
  for (const auto& [name, what, wanted] :
       {std::tuple<const char*, const char*, const char*>{
            "BM_NewcomerAmongSlowWriters/2500/iterations:1/real_time", "2,500 slow writers",
            "ok_200_within_2s"},
        {"BM_NewcomerAmongConnectingClients/10000/iterations:1/real_time",
         "10,000 connecting clients", "ok_200_within_2s"},
        {"BM_NewcomerAmongConnectingClientsAndSlowWriters/10000/2500/iterations:1/real_time",
         "10,000 connecting clients and 2,500 slow writers", "ok_200_within_2s"},
        {"BM_NewcomerAmongConnectingClients/16000/iterations:1/real_time",
         "16,000 connecting clients", "answered_within_2s"},
        {"BM_NewcomerAmongConnectingClients/30000/iterations:1/real_time",
         "30,000 connecting clients", "answered_within_2s"}}) {
    const double* in_time = reporter.Counter(name, wanted);
    const double* p50 = reporter.Counter(name, "p50_s");
    const double* longest = reporter.Counter(name, "max_s");
    const double* ok = reporter.Counter(name, "ok_200");
    const double* busy = reporter.Counter(name, "busy_503_retry_after");
    if (in_time == nullptr || p50 == nullptr || longest == nullptr || ok == nullptr ||
        busy == nullptr)
      continue;
    std::printf(
        "a newcomer among %s: %.0f of %d %s within 2 s (200: %.0f, 503 with Retry-After: %.0f), "
        "p50 %.3f s, longest %.3f s; bare listener p50 %.4f s, ratio %.1f (goal: 19 of 20 or "
        "more)\n",
        what, *in_time, kNewcomers,
        std::string_view(wanted) == "ok_200_within_2s" ? "answered 200" : "answered", *ok, *busy,
        *p50, *longest, bare_p50 != nullptr ? *bare_p50 : 0.0,
        bare_p50 != nullptr && *bare_p50 > 0 ? *p50 / *bare_p50 : 0.0);
    const double* rate = reporter.Counter(name, "storm_answers_per_s");
    const double* rate_ok = reporter.Counter(name, "storm_200_per_s");
    if (rate != nullptr && rate_ok != nullptr && *rate > 0)
      std::printf("  the storm's clients had %.0f answers/s (%.0f of them 200)\n", *rate, *rate_ok);
    const double* overflows = reporter.Counter(name, "listen_overflows");
    if (overflows != nullptr)
      std::printf("  connection requests the kernel's listen queues dropped meanwhile: %.0f\n",
                  *overflows);
    const double* held = reporter.Counter(name, "descriptors_held_most");
    const double* bound = reporter.Counter(name, "descriptor_limit");
    if (held != nullptr && bound != nullptr)
      std::printf("  the server's process held %.0f descriptors at most, of its %.0f\n", *held,
                  *bound);
  }
  benchmark::Shutdown();
  return 0;
}
