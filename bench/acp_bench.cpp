// Round trips of a small request through the agent connection to the scripted ACP agent (a Node
// process on the official SDK), beside the same bytes echoed through a pipe by /bin/cat in the
// same run: the difference is what the connection layer and the agent's SDK add. Reports round
// trips per second and p50/p99 latency of each, and the added p50 latency.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acp/connection/connection.h"
#include "agent_peer.h"
#include "platform/fs/tempdir.h"
#include "platform/process/process.h"

namespace {

using namespace darovidiz;
using bench::Latencies;
using bench::NodePath;
namespace sync = platform::sync;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

Latencies acp_latency, raw_latency;
const std::string kText(64, 'x');

void Report(benchmark::State& state, Latencies& l) {
  state.counters["p50_us"] = l.Quantile(0.50);
  state.counters["p99_us"] = l.Quantile(0.99);
  state.counters["round_trips"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AcpRoundTrip(benchmark::State& state) {
  // A directory of this run's own, so that runs side by side never share a scenario.
  auto made = platform::fs::TempDir::Create("dz-acp-bench");
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  const std::string dir = made->path();
  const std::string scenario = dir + "/scenario.json";
  std::ofstream(scenario) << R"({"methods":{"x/echo":{"result":{"ok":true}}}})";
  acp::LaunchSpec spec;
  spec.provider = "opencode";
  spec.argv = {NodePath(),
               std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/acp-agent/agent.mjs",
               scenario};
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir};
  auto conn = acp::Connection::Start(sync::Background(), spec, {});
  if (!conn || !(*conn)->Initialize(sync::Background())) {
    state.SkipWithError("the scripted agent did not start");
    return;
  }
  const canonical::Value params = canonical::Object{{"text", kText}};
  acp_latency.us.clear();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = (*conn)->Call(sync::Background(), "x/echo", params);
    acp_latency.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  Report(state, acp_latency);
  static_cast<void>((*conn)->Close());
}

void BM_RawPipeEcho(benchmark::State& state) {
  process::SpawnOptions o;
  o.argv = {"/bin/cat"};
  o.env = std::vector<std::string>{};
  auto child = process::Spawn(sync::Background(), o);
  if (!child) {
    state.SkipWithError("cat did not start");
    return;
  }
  // The same frame the connection writes, echoed back line by line.
  const std::string line =
      R"({"id":1,"jsonrpc":"2.0","method":"x/echo","params":{"text":")" + kText + "\"}}\n";
  std::string got;
  char buf[4096];
  raw_latency.us.clear();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!(*child)->Stdin().WriteAll(sync::Background(), line)) break;
    got.clear();
    while (got.size() < line.size()) {
      auto n = (*child)->Stdout().Read(sync::Background(), buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    raw_latency.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, raw_latency);
  (*child)->Stdin().Close();
  static_cast<void>((*child)->Wait(sync::Background()));
}

BENCHMARK(BM_AcpRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawPipeEcho)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double acp50 = acp_latency.Quantile(0.5), raw50 = raw_latency.Quantile(0.5);
  std::printf("acp round trip p50 %.1f us, p99 %.1f us; raw pipe echo p50 %.1f us, p99 %.1f us\n",
              acp50, acp_latency.Quantile(0.99), raw50, raw_latency.Quantile(0.99));
  std::printf("added p50 latency %.1f us (goal: under 2000 us); p50 ratio %.1fx\n", acp50 - raw50,
              raw50 > 0 ? acp50 / raw50 : 0.0);
  return 0;
}
