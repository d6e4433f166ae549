// Session start on the supervisor (session/new with 1 or 32 stdio MCP servers, then a one-key
// configuration applied with session/set_config_option) against the scripted ACP agent, beside the
// same two frames sent with Connection::Call on a connection of its own, alternating: the
// difference is what the supervisor adds (route resolution, the connection lookup, the MCP
// payload and its digest, the receipts, registration and the acknowledgement checks). Reports
// p50 and mean latency of each and their ratios (goal: within 1.25x at both sizes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "acp/connection/connection.h"
#include "acp/route/mcp.h"
#include "acp/supervisor/supervisor.h"
#include "agent_peer.h"
#include "brief.h"
#include "platform/fs/tempdir.h"

namespace {

using namespace darovidiz;
using bench::Latencies;
using bench::NodePath;
namespace sync = platform::sync;
using Clock = std::chrono::steady_clock;

// By benchmark and server count.
std::map<std::string, Latencies> latencies;

struct Agent {
  platform::fs::TempDir dir;
  acp::LaunchSpec spec;
};

// The scripted agent with a configuration table of one effort row; nullopt when it cannot run.
std::optional<Agent> MakeAgent() {
  auto made = platform::fs::TempDir::Create("dz-acp-session-bench");
  if (!made) return std::nullopt;
  Agent a{std::move(*made), {}};
  const std::string scenario = a.dir.path() + "/scenario.json";
  std::ofstream(scenario) << R"({"config":{"configOptions":[{"id":"effort","type":"select",
      "currentValue":"low","options":[{"value":"low"},{"value":"high"}]}]}})";
  a.spec.provider = "opencode";
  a.spec.argv = {NodePath(),
                 std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/acp-agent/agent.mjs",
                 scenario};
  a.spec.dir = a.dir.path();
  a.spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + a.dir.path()};
  return a;
}

std::vector<acp::MCPServerStdio> Servers(int n) {
  std::vector<acp::MCPServerStdio> out;
  for (int i = 0; i < n; ++i) {
    const std::string name = (i < 10 ? "s0" : "s") + std::to_string(i);
    out.push_back({name, "/usr/bin/env", {"--serve", name}, {{"TOKEN_FILE", "/run/t"}}, ""});
  }
  return out;
}

// One iteration: a supervisor start and the raw pair, each on an agent of its own; the two
// alternate so that both meet the same machine.
void BM_StartBesideRawPair(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::optional<Agent> sup_agent = MakeAgent(), raw_agent = MakeAgent();
  if (!sup_agent || !raw_agent) {
    state.SkipWithError("no temporary directory");
    return;
  }
  acp::Route route;
  route.provider = "opencode";
  route.launch = sup_agent->spec;
  auto sup = acp::Supervisor::New({});
  const std::vector<acp::MCPServerStdio> servers = Servers(n);
  const acp::Config config{{"effort", "high"}};
  auto conn = acp::Connection::Start(sync::Background(), raw_agent->spec, {});
  if (!sup || !(*sup)->Capability(sync::Background(), route) || !conn ||
      !(*conn)->Initialize(sync::Background())) {
    state.SkipWithError("the scripted agent did not start");
    return;
  }
  // The frames the supervisor's start sends, built once for the raw pair.
  acp::Route raw_route = route;
  raw_route.launch = raw_agent->spec;
  auto payload = acp::MCPServerPayloadForRoute(servers, raw_route);
  canonical::Object params{{"cwd", raw_agent->spec.dir}};
  params.Set("mcpServers", *payload->Wire());
  const canonical::Value session_new(params);
  const canonical::Value set_config(
      canonical::Object{{"configId", "effort"}, {"sessionId", "s-1"}, {"value", "high"}});
  Latencies& started = latencies["start/" + std::to_string(n)];
  Latencies& raw = latencies["raw/" + std::to_string(n)];
  started.us.clear();
  raw.us.clear();
  // Each goes first every other iteration, so that neither always meets the other's wake-up.
  bool start_first = true;
  for (auto _ : state) {
    platform::errors::Result<acp::Session> s = platform::errors::Fail("not run");
    bool pair_ok = true;
    auto run_start = [&] {
      const auto t0 = Clock::now();
      s = (*sup)->Start(sync::Background(), route, {}, config, servers);
      started.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    };
    auto run_raw = [&] {
      const auto t0 = Clock::now();
      auto a = (*conn)->Call(sync::Background(), "session/new", session_new);
      auto b = (*conn)->Call(sync::Background(), "session/set_config_option", set_config);
      raw.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      pair_ok = a && b;
    };
    if (start_first) {
      run_start();
      run_raw();
    } else {
      run_raw();
      run_start();
    }
    start_first = !start_first;
    if (!s || !pair_ok) {
      state.SkipWithError(s ? "a raw request failed" : s.error().Message().c_str());
      break;
    }
  }
  state.counters["start_p50_us"] = started.Quantile(0.5);
  state.counters["raw_p50_us"] = raw.Quantile(0.5);
  static_cast<void>((*conn)->Close());
}

// The part of a start that grows with its servers: the payload proved, sorted and digested, and
// its wire form.
void BM_Payload(benchmark::State& state) {
  const std::vector<acp::MCPServerStdio> servers = Servers(static_cast<int>(state.range(0)));
  acp::Route route;
  route.provider = "opencode";
  for (auto _ : state) {
    auto payload = acp::MCPServerPayloadForRoute(servers, route);
    benchmark::DoNotOptimize(payload->Wire());
  }
}

BENCHMARK(BM_Payload)->Arg(1)->Arg(32);
BENCHMARK(BM_StartBesideRawPair)
    ->Arg(1)
    ->Arg(32)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(3.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int n : {1, 32}) {
    Latencies& start = latencies["start/" + std::to_string(n)];
    Latencies& raw = latencies["raw/" + std::to_string(n)];
    const double s50 = start.Quantile(0.5), r50 = raw.Quantile(0.5);
    std::printf(
        "%2d servers: start p50 %.1f us (mean %.1f), raw pair p50 %.1f us (mean %.1f); "
        "ratio p50 %.2fx, mean %.2fx (goal: within 1.25x)\n",
        n, s50, start.Mean(), r50, raw.Mean(), r50 > 0 ? s50 / r50 : 0.0,
        raw.Mean() > 0 ? start.Mean() / raw.Mean() : 0.0);
  }
  return 0;
}
