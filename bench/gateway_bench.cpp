// GET /health over loopback HTTP with keep-alive through the whole desktop gateway (Host rule,
// desktop token, fetch-metadata same-origin rule, security headers, route table), beside the same
// HTTP server with a handler that answers the same bytes without the gateway, in one run; each
// with 8 and with 64 request header lines. Each benchmark reports its p50 and p99 latency; the
// closing lines give the ratio of the gateway's rate to the raw rate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gateway/routes.h"
#include "platform/fs/tempdir.h"
#include "platform/http/http.h"
#include "rate_reporter.h"

namespace {

using namespace darovidiz;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;

const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

// A server serving on its own thread while the benchmark runs.
class Serving {
 public:
  explicit Serving(std::shared_ptr<http::Handler> handler) {
    auto listened = http::Server::Listen("127.0.0.1", 0, std::move(handler));
    if (!listened) std::abort();
    server_ = std::move(*listened);
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~Serving() {
    (void)server_->Shutdown(std::chrono::seconds(5));
    serving_.wait();
  }
  uint16_t port() const { return server_->Port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::future<platform::errors::Status> serving_;
};

// One keep-alive connection: sends a request and reads one answer by its Content-Length.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
  ~Client() { ::close(fd_); }

  // The status of the answer, 0 when the connection failed; body holds the answer's body and
  // head its status line and header fields.
  int RoundTrip(const std::string& request, std::string& head, std::string& body) {
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += static_cast<size_t>(n);
    }
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    head.assign(buffer_, 0, end);
    buffer_.erase(0, end + 4);
    const int status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    const size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
    while (buffer_.size() < length) {
      if (!Fill()) return 0;
    }
    body.assign(buffer_, 0, length);
    buffer_.erase(0, length);
    return status;
  }

 private:
  bool Fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

// Records each iteration's latency and reports the percentiles as counters (microseconds).
class Latencies {
 public:
  void Add(Clock::duration d) { samples_.push_back(d); }
  void Report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) {
      const size_t i = std::min(samples_.size() - 1, static_cast<size_t>(q * samples_.size()));
      return std::chrono::duration<double, std::micro>(samples_[i]).count();
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<Clock::duration> samples_;
};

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
