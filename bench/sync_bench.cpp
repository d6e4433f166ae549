// A reply handed from one thread to a caller waiting for it, the way a connection's reader hands
// an answer to its caller: the caller takes a deadline, sends its request to the other thread
// and waits in a Select on the reply's one-place channel and a closing channel. Beside it the
// least such a hand-over needs: two threads taking turns under one mutex and two condition
// variables. Both pay for two wake-ups per round trip; the ratio is the Select's own cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "brief.h"
#include "platform/sync/channel.h"
#include "platform/sync/context.h"
#include "rate_reporter.h"

namespace {

using namespace darovidiz::platform;
using darovidiz::bench::RateReporter;
using namespace std::chrono_literals;

void BM_SelectRoundTrip(benchmark::State& state) {
  sync::Channel<sync::Channel<int>> requests(1);
  sync::Channel<int> closing;
  std::thread replier([&] {
    while (std::optional<sync::Channel<int>> slot = requests.Recv()) slot->Send(1);
  });
  for (auto _ : state) {
    auto [ctx, cancel] = sync::WithTimeout(sync::Background(), 30s);
    sync::Channel<int> slot(1);
    requests.Send(slot);
    std::optional<int> reply;
    sync::Select select;
    select.Recv<int>(slot, [&](std::optional<int> r) { reply = r; });
    select.Recv<int>(closing, [](std::optional<int>) {});
    if (select.Wait(ctx) != 0 || !reply) {
      state.SkipWithError("no reply");
      break;
    }
    cancel();
  }
  requests.Close();
  replier.join();
}
BENCHMARK(BM_SelectRoundTrip)->UseRealTime()->MinTime(::darovidiz::bench::MinTimeOr(1.0));

void BM_RawCondvarRoundTrip(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable to_replier, to_caller;
  int turn = 0;  // 1: a request waits; 2: its reply waits; -1: stop
  std::thread replier([&] {
    std::unique_lock lock(mu);
    for (;;) {
      to_replier.wait(lock, [&] { return turn != 0 && turn != 2; });
      if (turn < 0) return;
      turn = 2;
      lock.unlock();
      to_caller.notify_one();
      lock.lock();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mu);
    turn = 1;
    lock.unlock();
    to_replier.notify_one();
    lock.lock();
    to_caller.wait(lock, [&] { return turn == 2; });
    turn = 0;
  }
  {
    std::lock_guard lock(mu);
    turn = -1;
  }
  to_replier.notify_one();
  replier.join();
}
BENCHMARK(BM_RawCondvarRoundTrip)->UseRealTime()->MinTime(::darovidiz::bench::MinTimeOr(1.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const RateReporter::Rates* ours = reporter.Find("BM_SelectRoundTrip/min_time:1.000/real_time");
  const RateReporter::Rates* raw = reporter.Find("BM_RawCondvarRoundTrip/min_time:1.000/real_time");
  if (ours != nullptr && raw != nullptr) {
    std::printf(
        "reply hand-over through a Select with a deadline %.1f us; two threads taking turns on "
        "condition variables %.1f us; ratio %.2f\n",
        1e6 / ours->real, 1e6 / raw->real, raw->real / ours->real);
  }
  return 0;
}
