// The fence cycle of a pause on the runtime store: the policy-revision fence reserved, the pause
// marker set, the fence completed into the revision history (which is pruned to its cap), on a
// store whose history holds 10 or 4096 rows before the run (the small history grows by one row
// per cycle, and a fixed number of iterations keeps it far below the cap, where no cycle trims
// it; the large one stays at the cap, each cycle trimming its oldest row). Beside it, in the same
// run and interleaved, the same statements captured with SQLite's trace hook and replayed raw on a
// copy of the file with the store's pragmas: what the store adds over the statements it runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.h"
#include "rate_reporter.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "statement_replay.h"

namespace {

namespace sh = darovidiz::sessionhost;
namespace sync = darovidiz::platform::sync;
using darovidiz::bench::CapturedStatement;
using darovidiz::bench::CaptureStatements;
using darovidiz::bench::OpenReplay;
using darovidiz::bench::RateReporter;
using darovidiz::bench::RawReplay;
using darovidiz::bench::Tag;

// A store of its own directory, its clock one millisecond on per reading.
struct World {
  explicit World(int64_t history) {
    dir = std::filesystem::temp_directory_path() /
          ("continuity-bench-" + std::to_string(::getpid()) + "-" + std::to_string(history));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = sh::OpenRuntimeStore(sync::Background(), Path(), {"opencode"}, [this] {
      return darovidiz::platform::time::Instant::FromUnixMillis(1700000000000 + ++ticks);
    });
    if (!opened) {
      error = opened.error().Message();
      return;
    }
    store = std::move(*opened);
    for (int64_t i = 0; i < history && error.empty(); ++i) Cycle("seed-" + std::to_string(i));
  }
  ~World() {
    if (store) (void)store->Close();
    std::filesystem::remove_all(dir);
  }
  std::string Path() const { return (dir / "session-runtime.db").string(); }
  // One pause's fence cycle on a session of its own.
  bool Cycle(const std::string& tag) {
    const std::string session = "s-" + tag;
    sh::PolicyRevisionFenceRequest request;
    request.session_id = session;
    request.idempotency_key = sh::Opaque("continuity_", {"pause", tag});
    request.request_fingerprint = sh::Opaque("", {tag});
    auto fence = store->ReservePolicyRevision(sync::Background(), request);
    if (!fence) return Fail(fence.error());
    if (auto s = store->SetContinuityPause(sync::Background(), session, true); !s)
      return Fail(s.error());
    if (auto s = store->CompletePolicyRevision(sync::Background(), session, fence->id); !s)
      return Fail(s.error());
    return true;
  }
  bool Fail(const darovidiz::platform::errors::Error& e) {
    error = e.Message();
    return false;
  }

  std::filesystem::path dir;
  std::unique_ptr<sh::SQLiteRuntimeStore> store;
  std::atomic<int64_t> ticks{0};
  std::string error;
};

struct Sized {
  std::unique_ptr<World> world;
  std::pair<std::vector<CapturedStatement>, std::vector<CapturedStatement>> captured;
  std::string copy;  // the replay's file, a copy of the seeded store
  int64_t next = 2;  // the tag of the store's next cycle
  std::string error;
};

Sized& SizedWorld(int64_t history) {
  static std::map<int64_t, Sized> all;
  auto [it, added] = all.try_emplace(history);
  Sized& s = it->second;
  if (!added) return s;
  darovidiz::bench::TraceNewConnections();
  s.world = std::make_unique<World>(history);
  darovidiz::bench::StopTracingNewConnections();
  s.error = s.world->error;
  if (!s.error.empty()) return s;
  // The copy holds the same rows as the store before its captured cycles.
  s.copy = s.world->Path() + ".replay";
  if (!darovidiz::bench::CopyDatabase(s.world->Path(), s.copy)) s.error = "copy failed";
  const std::string file = "/session-runtime.db";
  s.captured.first = CaptureStatements([&] { s.world->Cycle(Tag(0)); }, file);
  s.captured.second = CaptureStatements([&] { s.world->Cycle(Tag(1)); }, file);
  if (!s.world->error.empty()) s.error = s.world->error;
  return s;
}

void BM_PauseFenceCycle(benchmark::State& state) {
  Sized& s = SizedWorld(state.range(0));
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!s.world->Cycle(Tag(s.next++))) {
      state.SkipWithError(s.world->error.c_str());
      break;
    }
  }
  state.counters["history"] = static_cast<double>(state.range(0));
}
// Cycles per repetition: the small history stays below the cap over every repetition.
constexpr int64_t kCycles = 200;

BENCHMARK(BM_PauseFenceCycle)
    ->Arg(10)
    ->Arg(4096)
    ->Iterations(kCycles)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The raw replay of one cycle's statements on the copy, tagged as the store's own cycles are.
void BM_Replay(benchmark::State& state) {
  Sized& s = SizedWorld(state.range(0));
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  static std::map<int64_t, std::unique_ptr<RawReplay>> replays;
  static std::map<int64_t, int64_t> next;
  auto& replay = replays[state.range(0)];
  if (!replay) {
    replay = std::make_unique<RawReplay>(OpenReplay(s.copy, darovidiz::bench::RuntimeStorePragmas(),
                                                    s.captured.first, s.captured.second, 0));
    next[state.range(0)] = 2;
  }
  if (!replay->replay) {
    state.SkipWithError(replay->error.c_str());
    return;
  }
  std::string error;
  int64_t& n = next[state.range(0)];
  for (auto _ : state) {
    if (!replay->replay->Run(n++, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["statements"] = static_cast<double>(replay->replay->statements());
}
BENCHMARK(BM_Replay)
    ->Arg(10)
    ->Arg(4096)
    ->Iterations(kCycles)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = darovidiz::bench::InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const int64_t history : {10, 4096}) {
    const std::string at = "/" + std::to_string(history) + "/";
    const double ours = reporter.MsPerIteration("BM_PauseFenceCycle" + at);
    const double raw = reporter.MsPerIteration("BM_Replay" + at);
    if (ours > 0 && raw > 0) {
      std::printf(
          "pause fence cycle over %lld history rows: %.3f ms, raw replay of its statements "
          "%.3f ms, rate %.2f of the replay's (goal 0.8)\n",
          static_cast<long long>(history), ours, raw, raw / ours);
    }
  }
  return 0;
}
