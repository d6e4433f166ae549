// The continuity API's request path over loopback HTTP with keep-alive: a goal read
// (GET /v1/goals/{id}) and a goal write (POST /v1/goals, a new subgoal each time) through the
// HTTP server and the API handler, beside the same Core calls made in-process in the same run
// over the same database, and beside the server with a handler that answers a fixed body (the
// network and HTTP cost alone), and beside the API handler called directly (its own cost, without
// the network and the server), and beside a bare TCP echo of the request over loopback (the
// floor: what the wire alone costs), and beside a bare TCP server making the same read for each
// request it receives (the wire and the work, with no HTTP). The writes add their subgoals below
// a subgoal of the root, so the root's read is the same read however many writes ran before.
// Each loopback benchmark reports its p50 and p99 latency; the closing lines give the ratios, the
// fixed answer's p50 beside the echo's, and the goal read's beside the bare server's. Then a
// request on a new connection each time, through the accept loop: answered by the fixed handler,
// and told busy at once past the connection bound, each beside a bare listener on plain sockets
// giving the same answer to each connection it takes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core_fixture.h"
#include "http_loopback.h"
#include "httpapi/httpapi.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "platform/http/http.h"

namespace {

using namespace darovidiz;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;

using bench::AgentMeta;
using Core = bench::SeededCore;

// The root goal's stream version, which every new subgoal advances; both write benchmarks
// expect it and take the new one from each answer.
int64_t root_version = 1;

// The goal the write benchmarks add their subgoals to: a subgoal of the root, so that the root
// the read benchmarks read keeps one subgoal link however many writes ran before (the runs are
// interleaved), and its read stays the same read.
constexpr const char* kWriteParent = "goal-writes";

Core& TheCore() {
  static Core core("http-bench");
  static const bool seeded = [] {
    core::CreateGoalCommand goal =
        bench::ActiveGoal(kWriteParent, "Writes", "The subgoals the write benchmarks add");
    goal.parent_goal_id = "goal-root";
    goal.expected_stream_version = root_version;
    auto created = core.service->CreateGoal({}, AgentMeta("write-parent-key"), goal);
    if (!created) {
      std::fprintf(stderr, "creating the writes' parent goal: %s\n",
                   created.error().Message().c_str());
      std::abort();
    }
    root_version = created->stream_version;
    return true;
  }();
  static_cast<void>(seeded);
  return core;
}

// Names of the goals and keys the write benchmarks create, unique across the run.
std::string Next(const char* prefix) {
  static int64_t n = 0;
  return std::string(prefix) + std::to_string(++n);
}

using bench::Client;
using bench::Latencies;
using bench::Serving;

std::string Headers() {
  return "Host: 127.0.0.1\r\nX-Vantorel-Workspace: ws-1\r\nX-Vantorel-Agent: agent-1\r\n"
         "X-Vantorel-Session: sess-1\r\n";
}

// Runs request() over one keep-alive connection per iteration; expect is the wanted status.
template <class MakeRequest>
void OverHTTP(benchmark::State& state, std::shared_ptr<http::Handler> handler,
              MakeRequest make_request, int expect, bool advances_root = false) {
  Serving serving(std::move(handler));
  Client client(serving.port());
  Latencies latencies;
  std::string head;
  std::string body;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string request = make_request();
    state.ResumeTiming();
    const auto start = Clock::now();
    const int status = client.RoundTrip(request, head, body);
    latencies.Add(Clock::now() - start);
    if (status != expect) {
      state.SkipWithError(("HTTP status " + std::to_string(status) + ": " + body).c_str());
      break;
    }
    if (advances_root) {
      const size_t at = head.find("X-Vantorel-Stream-Version: ");
      if (at != std::string::npos) root_version = std::atoll(head.c_str() + at + 27);
    }
    benchmark::DoNotOptimize(body);
  }
  latencies.Report(state);
}

void BM_GoalReadOverHTTP(benchmark::State& state) {
  const std::string request = "GET /v1/goals/goal-root HTTP/1.1\r\n" + Headers() + "\r\n";
  OverHTTP(
      state, httpapi::New(*TheCore().service), [&] { return request; }, 200);
}
BENCHMARK(BM_GoalReadOverHTTP)->UseRealTime();

void BM_GoalReadInProcess(benchmark::State& state) {
  bench::ReadRootGoalInProcess(state, *TheCore().service);
}
BENCHMARK(BM_GoalReadInProcess)->UseRealTime();

// The API handler called directly with a request read off the wire: the handler's own cost,
// without the network and the server.
void BM_GoalReadHandlerDirect(benchmark::State& state) {
  std::shared_ptr<http::Handler> handler = httpapi::New(*TheCore().service);
  http::Request req;
  req.method = "GET";
  req.target = req.path = "/v1/goals/goal-root";
  req.headers = {{"Host", "127.0.0.1"},
                 {"X-Vantorel-Workspace", "ws-1"},
                 {"X-Vantorel-Agent", "agent-1"},
                 {"X-Vantorel-Session", "sess-1"}};
  for (auto _ : state) {
    http::Response res;
    handler->Serve(req, res);
    if (res.status != 200) {
      state.SkipWithError(("HTTP status " + std::to_string(res.status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(res.body);
  }
}
BENCHMARK(BM_GoalReadHandlerDirect)->UseRealTime();

void BM_GoalWriteOverHTTP(benchmark::State& state) {
  OverHTTP(
      state, httpapi::New(*TheCore().service),
      [] {
        const std::string body =
            R"({"expected_stream_version":)" + std::to_string(root_version) + R"(,"goal_id":")" +
            Next("http-goal-") + R"(","parent_goal_id":")" + kWriteParent +
            R"(","title":"Step","description":"One step",)"
            R"("status":"active","criteria":[{"criterion_id":"crit-1","description":)"
            R"("Tests pass","updated_at":"2024-05-01T12:00:00Z"}]})";
        return "POST /v1/goals HTTP/1.1\r\n" + Headers() + "Idempotency-Key: " + Next("http-key-") +
               "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
      },
      201, /*advances_root=*/true);
}
BENCHMARK(BM_GoalWriteOverHTTP)->UseRealTime();

void BM_GoalWriteInProcess(benchmark::State& state) {
  Core& core = TheCore();
  for (auto _ : state) {
    state.PauseTiming();
    core::CreateGoalCommand goal;
    goal.goal_id = Next("core-goal-");
    goal.parent_goal_id = kWriteParent;
    goal.title = "Step";
    goal.description = "One step";
    goal.status = "active";
    goal.expected_stream_version = root_version;
    domain::CompletionCriterion c = bench::TestsPassCriterion();
    auto at = platform::time::ParseRFC3339("2024-05-01T12:00:00Z");
    if (at) c.updated_at = *at;
    goal.criteria.push_back(c);
    const core::CommandMeta meta = AgentMeta(Next("core-key-"));
    state.ResumeTiming();
    auto created = core.service->CreateGoal({}, meta, goal);
    if (!created) {
      state.SkipWithError(("CreateGoal failed: " + created.error().Message()).c_str());
      break;
    }
    root_version = created->stream_version;
    benchmark::DoNotOptimize(created->canonical_json);
  }
}
BENCHMARK(BM_GoalWriteInProcess)->UseRealTime();

// The server alone: a handler that answers a fixed body of a goal's size.
class FixedHandler : public http::Handler {
 public:
  void Serve(const http::Request&, http::Response& res) override {
    res.SetHeader("Content-Type", "application/json");
    res.body = body_;
  }

 private:
  const std::string body_ = std::string(700, 'x');
};

void BM_FixedAnswerOverHTTP(benchmark::State& state) {
  const std::string request = "GET /v1/goals/goal-root HTTP/1.1\r\n" + Headers() + "\r\n";
  OverHTTP(
      state, std::make_shared<FixedHandler>(), [&] { return request; }, 200);
}
BENCHMARK(BM_FixedAnswerOverHTTP)->UseRealTime();

// The floor: the same request echoed by a bare TCP server on plain sockets.
void BM_BareTCPEcho(benchmark::State& state) {
  bench::EchoIterations(state, "GET /v1/goals/goal-root HTTP/1.1\r\n" + Headers() + "\r\n");
}
BENCHMARK(BM_BareTCPEcho)->UseRealTime();

// The goal read made by a bare TCP server on plain sockets for each request it receives, the
// canonical text sent back as it is: the wire and the work with no HTTP server or API handler,
// the work run between network waits as a served read runs (not in a tight loop).
void BM_GoalReadBareTCP(benchmark::State& state) {
  service::Service& service = *TheCore().service;
  bench::BareServerIterations(state, "GET /v1/goals/goal-root HTTP/1.1\r\n" + Headers() + "\r\n",
                              [&] { return bench::RootGoalText(service); });
}
BENCHMARK(BM_GoalReadBareTCP)->UseRealTime();

// A new connection to port with request sent on it; -1 when either failed.
int Sent(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bench::WithTimeouts(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size()))
    return fd;
  ::close(fd);
  return -1;
}

// One request on a new connection to port, its answer read to the connection's end: true when
// the answer has the status.
bool OnNewConnection(uint16_t port, const std::string& request, std::string_view status) {
  const int fd = Sent(port, request);
  if (fd < 0) return false;
  std::string in;
  char chunk[16384];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    in.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return in.starts_with(status);
}

// Iterations of one request each on a new connection to port, answered with status.
void NewConnectionIterations(benchmark::State& state, uint16_t port, std::string_view status) {
  const std::string request =
      "GET /v1/goals/goal-root HTTP/1.1\r\nConnection: close\r\n" + Headers() + "\r\n";
  bench::Latencies latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = OnNewConnection(port, request, status);
    latencies.Add(std::chrono::steady_clock::now() - start);
    if (!ok) {
      state.SkipWithError("no answer with the expected status");
      break;
    }
  }
  latencies.Report(state);
}

// A new connection taken by the server's accept loop, handed to its I/O thread and answered by
// the fixed handler.
void BM_NewConnectionOverHTTP(benchmark::State& state) {
  bench::Serving serving(std::make_shared<FixedHandler>());
  NewConnectionIterations(state, serving.port(), "HTTP/1.1 200 ");
}
BENCHMARK(BM_NewConnectionOverHTTP)->UseRealTime();

// Its reference: the same answer from a bare listener.
void BM_NewConnectionBareTCP(benchmark::State& state) {
  bench::BareAnswering bare(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: 700\r\n\r\n" +
      std::string(700, 'x'));
  NewConnectionIterations(state, bare.port(), "HTTP/1.1 200 ");
}
BENCHMARK(BM_NewConnectionBareTCP)->UseRealTime();

// Holds the connection it serves until released.
class HeldHandler : public http::Handler {
 public:
  void Serve(const http::Request& req, http::Response& res) override {
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ || req.context.Done(); });
    res.body = "released";
  }
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// A new connection past the bound, parked by the accept loop and told busy by it once its wait
// for room (a millisecond here) is up: the server's one connection runs a held request and
// another client waits for room, as in a storm of clients. The reference answers at once, so the
// ratio counts that wait.
void BM_BusyAnswerOverHTTP(benchmark::State& state) {
  auto held = std::make_shared<HeldHandler>();
  http::Options options;
  options.max_connections = 1;
  options.at_bound_wait = std::chrono::milliseconds(1);
  auto serving = std::make_unique<bench::Serving>(held, options);
  const std::string hold = "GET /hold HTTP/1.1\r\n\r\n";
  const int holder = Sent(serving->port(), hold);
  held->WaitHeld();
  const int waiter = Sent(serving->port(), hold);
  // The waiter has been taken on once a client after it is told busy.
  const std::string request = "GET /v1/goals/goal-root HTTP/1.1\r\n" + Headers() + "\r\n";
  while (!OnNewConnection(serving->port(), request, "HTTP/1.1 503 ")) {
  }
  NewConnectionIterations(state, serving->port(), "HTTP/1.1 503 ");
  held->Release();
  serving.reset();
  for (int fd : {holder, waiter}) {
    if (fd >= 0) ::close(fd);
  }
}
BENCHMARK(BM_BusyAnswerOverHTTP)->UseRealTime();

// Its reference: the same answer from a bare listener.
void BM_BusyAnswerBareTCP(benchmark::State& state) {
  bench::BareAnswering bare(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 1\r\nConnection: close\r\nContent-Length: 24\r\n\r\n"
      "503 Service Unavailable\n");
  NewConnectionIterations(state, bare.port(), "HTTP/1.1 503 ");
}
BENCHMARK(BM_BusyAnswerBareTCP)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& r = reporter.rates_;
  auto ratio = [&](const char* label, const char* http_name, const char* core_name) {
    auto h = r.find(http_name);
    auto c = r.find(core_name);
    if (h == r.end() || c == r.end()) return;
    std::printf("%s: %.0f requests/s over HTTP, %.0f calls/s in-process; ratio %.3f\n", label,
                h->second.real, c->second.real, h->second.real / c->second.real);
  };
  ratio("goal read", "BM_GoalReadOverHTTP/real_time", "BM_GoalReadInProcess/real_time");
  ratio("goal write", "BM_GoalWriteOverHTTP/real_time", "BM_GoalWriteInProcess/real_time");
  ratio("goal read, handler called directly", "BM_GoalReadHandlerDirect/real_time",
        "BM_GoalReadInProcess/real_time");
  ratio("fixed answer vs in-process read", "BM_FixedAnswerOverHTTP/real_time",
        "BM_GoalReadInProcess/real_time");
  const double* fixed = reporter.Counter("BM_FixedAnswerOverHTTP/real_time", "p50_us");
  const double* echo = reporter.Counter("BM_BareTCPEcho/real_time", "p50_us");
  const double* read = reporter.Counter("BM_GoalReadOverHTTP/real_time", "p50_us");
  if (fixed != nullptr && echo != nullptr) {
    std::printf(
        "fixed answer p50 %.1f us, bare TCP echo p50 %.1f us; ratio %.2f (goal: 2 or less)\n",
        *fixed, *echo, *fixed / *echo);
  }
  if (read != nullptr && echo != nullptr) {
    std::printf("goal read p50 %.1f us over HTTP, bare TCP echo p50 %.1f us\n", *read, *echo);
  }
  const double* bare = reporter.Counter("BM_GoalReadBareTCP/real_time", "p50_us");
  if (read != nullptr && bare != nullptr) {
    std::printf(
        "goal read p50 %.1f us over HTTP, %.1f us from a bare TCP server making the same read per "
        "request; the HTTP server and the API handler add %.1f us\n",
        *read, *bare, *read - *bare);
  }
  auto against = [&](const char* label, const char* ours, const char* bare) {
    auto o = r.find(ours);
    auto b = r.find(bare);
    if (o == r.end() || b == r.end()) return;
    std::printf(
        "%s: %.0f connections/s through the server, %.0f/s from a bare listener; ratio "
        "%.3f\n",
        label, o->second.real, b->second.real, o->second.real / b->second.real);
  };
  against("new connection answered", "BM_NewConnectionOverHTTP/real_time",
          "BM_NewConnectionBareTCP/real_time");
  against("new connection told busy", "BM_BusyAnswerOverHTTP/real_time",
          "BM_BusyAnswerBareTCP/real_time");
  benchmark::Shutdown();
  return 0;
}
