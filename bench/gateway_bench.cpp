// GET /health over loopback HTTP with keep-alive through the whole desktop gateway (Host rule,
// desktop token, fetch-metadata same-origin rule, security headers, route table), beside the same
// HTTP server with a handler that answers the same bytes without the gateway, in one run; each
// with 8 and with 64 request header lines. Each benchmark reports its p50 and p99 latency; the
// closing lines give the ratio of the gateway's rate to the raw rate.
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

std::shared_ptr<http::Handler> Gateway() {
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
  o.core = std::make_shared<NoCore>();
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* lines : {"8", "64"}) {
    const auto* g = reporter.Find(std::string("BM_GatewayHealth/") + lines + "/real_time");
    const auto* r = reporter.Find(std::string("BM_RawHealth/") + lines + "/real_time");
    if (g == nullptr || r == nullptr) continue;
    std::printf("GET /health, %s header lines: gateway %.0f requests/s, raw %.0f; ratio %.3f\n",
                lines, g->real, r->real, g->real / r->real);
  }
  benchmark::Shutdown();
  return 0;
}
