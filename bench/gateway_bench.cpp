// GET /health over loopback HTTP with keep-alive through the whole desktop gateway (Host rule,
// desktop token, fetch-metadata same-origin rule, security headers, route table), beside the same
// HTTP server with a handler that answers the same bytes without the gateway, in one run; each
// with 8 and with 64 request header lines. Each benchmark reports its p50 and p99 latency; the
// closing lines give the ratio of the gateway's rate to the raw rate.
//
// Beside them, a goal read as the dashboard page makes it (GET /continuity-api/v1/goals with the
// page's headers) through the gateway and the dashboard bridge over a seeded Core, the same Core
// read made in-process, and a bare TCP echo of the request over loopback in the same run; the
// closing line gives the goal read's p50 beside the echo's and the in-process read's.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "dashboardbridge/bridge.h"
#include "gateway/routes.h"
#include "http_loopback.h"
#include "platform/fs/tempdir.h"
#include "platform/http/http.h"
#include "rate_reporter.h"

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

std::shared_ptr<http::Handler> Gateway(std::shared_ptr<http::Handler> core = nullptr) {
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
  auto handler = gateway::New(o);
  if (!handler) std::abort();
  return *handler;
}

void OverHTTP(benchmark::State& state, std::shared_ptr<http::Handler> handler) {
  Serving serving(std::move(handler));
  Client client(serving.port());
  const std::string request = Request(static_cast<int>(state.range(0)));
  Latencies latencies;
  std::string head, body;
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

void BM_GatewayHealth(benchmark::State& state) { OverHTTP(state, Gateway()); }
BENCHMARK(BM_GatewayHealth)->Arg(8)->Arg(64)->UseRealTime();

void BM_RawHealth(benchmark::State& state) { OverHTTP(state, std::make_shared<RawHealth>()); }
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
    core::CreateGoalCommand goal;
    goal.goal_id = "goal-dashboard";
    goal.title = "Ship the release";
    goal.description = "Everything the release needs";
    goal.status = "active";
    goal.criteria.push_back(bench::TestsPassCriterion());
    goal.stamp_criteria_at_creation = true;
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

std::shared_ptr<http::Handler> GatewayWithBridge() {
  auto bridge = dashboardbridge::New(TheCore().core.service.get(), "ws-1", "agent-1");
  if (!bridge) std::abort();
  return Gateway(*bridge);
}

void BM_GatewayGoalRead(benchmark::State& state) {
  Serving serving(GatewayWithBridge());
  Client client(serving.port());
  const std::string request = GoalReadRequest();
  Latencies latencies;
  std::string head, body;
  for (int i = 0; i < 200; ++i) (void)client.RoundTrip(request, head, body);  // warm-up
  for (auto _ : state) {
    const auto start = Clock::now();
    const int status = client.RoundTrip(request, head, body);
    latencies.Add(Clock::now() - start);
    if (status != 200 || body.find("goal-dashboard") == std::string::npos) {
      state.SkipWithError(("HTTP status " + std::to_string(status) + ": " + body).c_str());
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  latencies.Report(state);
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

// The Core read the bridge makes, and the canonical text of its goals, in-process.
void BM_GoalListInProcess(benchmark::State& state) {
  service::Service& service = *TheCore().core.service;
  core::CommandMeta meta = bench::AgentMeta("");
  meta.session_id = TheCore().session;
  core::GoalListQuery query;
  query.limit = 200;
  Latencies latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto goals = service.ListGoals({}, meta, query);
    if (!goals || goals->empty()) {
      state.SkipWithError("ListGoals failed");
      break;
    }
    std::string text;
    for (const domain::Goal& g : *goals) {
      auto value = domain::Canonical(g);
      if (!value) {
        state.SkipWithError("canonical form failed");
        break;
      }
      auto encoded = canonical::Encode(*value);
      if (encoded) text += *encoded;
    }
    latencies.Add(Clock::now() - start);
    benchmark::DoNotOptimize(text);
  }
  latencies.Report(state);
}
BENCHMARK(BM_GoalListInProcess)->UseRealTime();

// The floor: the goal read's request echoed by a bare TCP server on plain sockets.
void BM_BareTCPEcho(benchmark::State& state) {
  const std::string request = GoalReadRequest();
  bench::BareEcho echo;
  Latencies latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = echo.RoundTrip(request);
    latencies.Add(Clock::now() - start);
    if (!ok) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  latencies.Report(state);
}
BENCHMARK(BM_BareTCPEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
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
  benchmark::Shutdown();
  return 0;
}
