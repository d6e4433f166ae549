// Prompt turns through Supervisor::Submit on a live session whose scripted agent streams N chunks
// before it answers (N = 1 and 1000), beside the same session/prompt sent with Connection::Call
// on a connection of its own whose updates reach a bare update callback; the two alternate. Reports
// turns/s at N = 1 and events/s at N = 1000 and their ratios (goal: 0.8 of the reference).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "acp/connection/connection.h"
#include "acp/supervisor/supervisor.h"
#include "agent_peer.h"
#include "brief.h"
#include "platform/fs/tempdir.h"

namespace {

using namespace darovidiz;
using bench::NodePath;
namespace sync = platform::sync;
using Clock = std::chrono::steady_clock;

// Time, turns and events are summed over all iterations and over repeated calls of the benchmark
// function, so the rates in main are totals divided by totals.
struct Totals {
  double seconds = 0;
  int64_t turns = 0, events = 0;
};
std::map<std::string, Totals> totals;

// Keeps the directory together with the launch settings that point into it. The agent reads its
// scenario from there, so this object must outlive the process started from it.
struct Agent {
  platform::fs::TempDir dir;
  acp::LaunchSpec spec;
};

std::optional<Agent> MakeAgent(int chunks) {
  auto made = platform::fs::TempDir::Create("dz-acp-turn-bench");
  if (!made) return std::nullopt;
  Agent a{std::move(*made), {}};
  const std::string scenario = a.dir.path() + "/scenario.json";
  // The chunk count is spliced in as "repeat": with 1000, one prompt yields 1000 message updates
  // and then a single end_turn result. The line breaks inside the literal fall between JSON
  // tokens, where they are plain whitespace.
  std::ofstream(scenario) << R"({"methods":{"session/prompt":{"actions":[{"notify":{
      "method":"session/update","params":{"sessionId":"s-1","update":{
      "sessionUpdate":"agent_message_chunk","messageId":"m","content":{"type":"text",
      "text":"a short piece of the answer "}}}},"repeat":)"
                          << chunks << R"(}],"result":{"stopReason":"end_turn"}}}})";
  a.spec.provider = "opencode";
  a.spec.argv = {NodePath(),
                 std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/acp-agent/agent.mjs",
                 scenario};
  a.spec.dir = a.dir.path();
  a.spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + a.dir.path()};
  return a;
}

void BM_SubmitBesideRawPrompt(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Two agents with the same script, so the supervisor and the bare connection never share a
  // process.
  std::optional<Agent> sup_agent = MakeAgent(n), raw_agent = MakeAgent(n);
  if (!sup_agent || !raw_agent) {
    state.SkipWithError("no temporary directory");
    return;
  }
  acp::Route route;
  route.provider = "opencode";
  route.launch = sup_agent->spec;
  auto sup = acp::Supervisor::New({});
  // Declared before conn, so it is destroyed after it; the update callback refers to it for as
  // long as the connection lives.
  std::atomic<int64_t> raw_events{0};
  acp::ConnectionOptions raw_options;
  raw_options.on_session_update = [&](const acp::SessionUpdate&) { ++raw_events; };
  auto conn = acp::Connection::Start(sync::Background(), raw_agent->spec, std::move(raw_options));
  // The checks short-circuit from left to right, so nothing is dereferenced before it is tested,
  // and session/new is sent only after initialization succeeded.
  if (!sup || !conn || !(*conn)->Initialize(sync::Background()) ||
      !(*conn)->Call(sync::Background(), "session/new", canonical::Object{})) {
    state.SkipWithError("the scripted agent did not start");
    return;
  }
  // Opens the session ahead of the loop, which keeps the cost of starting it out of the first
  // timed turn.
  auto session = (*sup)->Start(sync::Background(), route, {}, {}, {});
  if (!session) {
    state.SkipWithError(session.error().Message().c_str());
    return;
  }
  const canonical::Value params(canonical::Object{
      {"sessionId", "s-1"},
      {"prompt", canonical::Array{canonical::Object{{"type", "text"}, {"text", "go"}}}}});
  Totals& submit = totals["submit/" + std::to_string(n)];
  Totals& raw = totals["raw/" + std::to_string(n)];
  int64_t turn = 0;
  bool submit_first = true;
  for (auto _ : state) {
    std::atomic<int64_t> events{0};
    bool ok = true;
    auto run_submit = [&] {
      acp::SubmitRequest r;
      // Gives each turn a new key: turn-1, turn-2 and so on through the loop.
      r.turn_key = "turn-" + std::to_string(++turn);
      r.route = route;
      r.session_id = "s-1";
      r.prompt = "go";
      r.on_event = [&](const acp::PublicEvent&) { ++events; };
      // The clock starts after the request is built, so only Submit is timed, with its event
      // callbacks.
      const auto t0 = Clock::now();
      acp::SubmitOutcome out = (*sup)->Submit(sync::Background(), std::move(r));
      submit.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      ++submit.turns;
      submit.events += events.load();
      ok = ok && !out.error;
    };
    auto run_raw = [&] {
      // The counter runs on across turns, so a turn's share is a difference: from 3000 to 4000
      // adds 1000.
      const int64_t before = raw_events.load();
      const auto t0 = Clock::now();
      auto reply = (*conn)->Call(sync::Background(), "session/prompt", params);
      raw.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      ++raw.turns;
      raw.events += raw_events.load() - before;
      ok = ok && reply.has_value();
    };
    // Swapping the order each iteration keeps either side from always running second, on a machine
    // the other has just warmed.
    if (submit_first) {
      run_submit();
      run_raw();
    } else {
      run_raw();
      run_submit();
    }
    submit_first = !submit_first;
    if (!ok) {
      state.SkipWithError("a turn failed");
      break;
    }
  }
  static_cast<void>((*conn)->Close());
  static_cast<void>((*sup)->Close());
}

// One chunk shows the fixed cost of a turn; 1000 chunks make the cost per event dominate. Wall
// time is used because much of the work happens in other threads and in the agent process.
BENCHMARK(BM_SubmitBesideRawPrompt)
    ->Arg(1)
    ->Arg(1000)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(3.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int n : {1, 1000}) {
    const Totals& s = totals["submit/" + std::to_string(n)];
    const Totals& r = totals["raw/" + std::to_string(n)];
    // A size that did not run has zero seconds and would give a meaningless rate.
    if (s.seconds <= 0 || r.seconds <= 0) continue;
    if (n == 1) {
      // These are rates, so higher is better: 80 turns/s against 100 gives 0.80, just at the goal.
      const double st = s.turns / s.seconds, rt = r.turns / r.seconds;
      std::printf("N=1: Submit %.1f turns/s, raw %.1f turns/s; ratio %.2f (goal 0.8)\n", st, rt,
                  st / rt);
    } else {
      const double se = s.events / s.seconds, re = r.events / r.seconds;
      std::printf("N=1000: Submit %.0f events/s, raw %.0f events/s; ratio %.2f (goal 0.8)\n", se,
                  re, se / re);
    }
  }
  return 0;
}
