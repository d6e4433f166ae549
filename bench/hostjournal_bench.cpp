// The host's journal adapter beside the session journal it wraps: turn events appended per
// second through the adapter's AppendTurnEvent (an assistant delta of 100 bytes under a known
// request fingerprint, so no identity resolution) and through the journal's own
// AppendPublicEvent, the same events in the same run, on two turns:
//   - a new turn;
//   - a turn already holding 64 KiB of assistant text and 128 activities.
// The run ends with the adapter's rate as a share of the journal's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "sessionhost/host/turns/journal.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionjournal/sessionjournal.h"

#include "bench_support.h"
#include "brief.h"

namespace {

using namespace darovidiz::bench;
namespace sj = darovidiz::sessionjournal;
namespace host = darovidiz::sessionhost::host;

const std::string kDelta(100, 'd');

sj::Identity Turn() {
  return sj::Identity{sj::Scope{"ws_1", "agent_1", "codex"}, "rs_session_1_1", "turn-1",
                      std::string(64, 'a')};
}

// A journal with the turn begun; full: holding 64 KiB of text and 128 activities.
std::unique_ptr<sj::Journal> Prepared(const Dir& dir, bool full) {
  auto j = sj::Journal::New(dir.path() + "/session-journal.db");
  if (!j) return nullptr;
  darovidiz::platform::sync::Context ctx;
  if (!(*j)->Begin(ctx, Turn(), std::nullopt, std::nullopt)) return nullptr;
  if (!full) return std::move(*j);
  sj::PublicEvent text;
  text.kind = std::string(sj::kAssistantDelta);
  text.text = std::string(4096, 't');
  for (int i = 0; i < 16; ++i) {
    if (auto s = (*j)->AppendPublicEvent(ctx, Turn(), text); !s) {
      std::fprintf(stderr, "text: %s\n", s.error().Message().c_str());
      return nullptr;
    }
  }
  for (int i = 0; i < 128; ++i) {
    sj::PublicEvent provider;
    provider.kind = "execution";
    provider.execution.emplace();
    provider.execution->stage = "provider";
    darovidiz::publicactivity::Activity a;
    a.id = "activity-" + std::to_string(i + 1);
    a.kind = "read";
    a.title = "Read";
    a.status = "completed";
    provider.execution->activities.push_back(a);
    if (auto s = (*j)->AppendPublicEvent(ctx, Turn(), provider); !s) {
      std::fprintf(stderr, "activities: %s\n", s.error().Message().c_str());
      return nullptr;
    }
  }
  return std::move(*j);
}

void BM_AdapterAppend(benchmark::State& state) {
  Dir dir("hostjournal-bench");
  auto journal = Prepared(dir, state.range(0) == 1);
  if (!journal) {
    state.SkipWithError("prepare failed");
    return;
  }
  host::JournalAdapter adapter(journal.get());
  darovidiz::platform::sync::Context ctx;
  host::TurnJournalEvent event;
  event.kind = "assistant_delta";
  event.text = kDelta;
  for (int i = 0; i < 100; ++i) (void)adapter.AppendTurnEvent(ctx, Turn(), event);
  for (auto _ : state) {
    if (!adapter.AppendTurnEvent(ctx, Turn(), event)) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdapterAppend)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

void BM_JournalAppend(benchmark::State& state) {
  Dir dir("hostjournal-bench");
  auto journal = Prepared(dir, state.range(0) == 1);
  if (!journal) {
    state.SkipWithError("prepare failed");
    return;
  }
  darovidiz::platform::sync::Context ctx;
  sj::PublicEvent event;
  event.kind = std::string(sj::kAssistantDelta);
  event.text = kDelta;
  for (int i = 0; i < 100; ++i) (void)journal->AppendPublicEvent(ctx, Turn(), event);
  for (auto _ : state) {
    if (!journal->AppendPublicEvent(ctx, Turn(), event)) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalAppend)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

void Share(const RateReporter& reporter, const char* what, const std::string& arg) {
  const RateReporter::Rates* ours = nullptr;
  const RateReporter::Rates* ref = nullptr;
  for (const auto& [name, rates] : reporter.rates_) {
    if (name.starts_with("BM_AdapterAppend/" + arg + "/")) ours = &rates;
    if (name.starts_with("BM_JournalAppend/" + arg + "/")) ref = &rates;
  }
  if (ours == nullptr || ref == nullptr) return;
  std::printf("%s: adapter %.0f/s, journal %.0f/s, adapter/journal = %.1f%%\n", what, ours->real,
              ref->real, 100.0 * ours->real / ref->real);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  Share(reporter, "100-byte delta, new turn", "0");
  Share(reporter, "100-byte delta, turn of 64 KiB and 128 activities", "1");
  return 0;
}
