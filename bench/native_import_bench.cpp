// Two steps of importing a harness's own session.
//
// The snapshot: bounding (redaction, cuts, the newest that fit, drop-oldest by a running size),
// validating and encoding a history of 100 or 512 escape-heavy messages ("<" and control
// characters), beside one encoding of the final history with the host's JSON writer: the work
// the stored bytes need at least. The drop-oldest step must keep a running size, so the rate
// stays a fixed share of the encoding's at both sizes.
//
// The store: the write of a new import (its session, segment, snapshot and request rows in one
// transaction), beside a raw replay of the statements it executes (captured with SQLite's trace
// hook) on a copy of the file with the store's pragmas.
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
#include "sessionhost/host/native/native_import.h"
#include "sessionhost/runtimestore/native_imports.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "statement_replay.h"

namespace {

namespace sh = darovidiz::sessionhost;
namespace host = darovidiz::sessionhost::host;
namespace sync = darovidiz::platform::sync;
using darovidiz::bench::CapturedStatement;
using darovidiz::bench::CaptureStatements;
using darovidiz::bench::OpenReplay;
using darovidiz::bench::RateReporter;
using darovidiz::bench::RawReplay;
using darovidiz::bench::Tag;

// A history of n messages of 1500 bytes, a third of them "<" and control characters.
host::NativeImportHistory EscapeHeavy(int64_t n) {
  host::NativeImportHistory h;
  h.metadata.title = "Parser <work> & more";
  h.metadata.workspace = "/work/project";
  h.continuation_mode = "history_continuation";
  for (int64_t i = 0; i < n; ++i) {
    host::NativeImportMessage m;
    m.id = "import_message_" + std::to_string(i);
    m.role = i % 2 == 0 ? "user" : "assistant";
    std::string text;
    while (text.size() < 1500) text += "fix the <parser> now\x01\x02 ok ";
    m.content = text.substr(0, 1500);
    m.created_at_ms = 1700000000000 + i;
    h.messages.push_back(std::move(m));
  }
  return h;
}

void BM_Snapshot(benchmark::State& state) {
  const host::NativeImportHistory source = EscapeHeavy(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    // The history as the provider hands it over, owned by the step: its copy is no part of it.
    state.PauseTiming();
    host::NativeImportHistory h = source;
    state.ResumeTiming();
    const std::vector<std::string> encoded = host::BoundNativeImportHistory(h);
    if (!host::ValidateNativeImportHistory(h)) {
      state.SkipWithError("history refused");
      return;
    }
    const std::string text = host::EncodeNativeImportHistory(h, encoded);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Snapshot)->Arg(100)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The least the answer needs: one encoding of the final history.
void BM_EncodeOnly(benchmark::State& state) {
  host::NativeImportHistory final = EscapeHeavy(state.range(0));
  host::BoundNativeImportHistory(final);
  for (auto _ : state) {
    const std::string text = host::EncodeNativeImportHistory(final);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_EncodeOnly)->Arg(100)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct World {
  World() {
    dir = std::filesystem::temp_directory_path() /
          ("native-import-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = sh::OpenRuntimeStore(sync::Background(), Path(), {"grok_build"}, [this] {
      return darovidiz::platform::time::Instant::FromUnixMillis(1700000000000 + ++ticks);
    });
    if (!opened) {
      error = opened.error().Message();
      return;
    }
    store = std::move(*opened);
    store->SetNativeHandleDecoder([](std::string_view) { return std::nullopt; });
    snapshot = host::EncodeNativeImportHistory(EscapeHeavy(8));
  }
  ~World() {
    if (store) (void)store->Close();
    std::filesystem::remove_all(dir);
  }
  std::string Path() const { return (dir / "session-runtime.db").string(); }
  bool Save(const std::string& tag) {
    sh::NativeImportSave save;
    save.row = {"native_source_" + tag, "session-" + tag, "grok_build", snapshot};
    save.continuation_mode = "history_continuation";
    save.idempotency_key = "key-" + tag;
    save.token_hash = sh::Opaque("", {tag}).substr(0, 64);
    auto saved = store->SaveNativeImport(sync::Background(), save);
    if (!saved) {
      error = saved.error().Message();
      return false;
    }
    return true;
  }
  std::filesystem::path dir;
  std::unique_ptr<sh::SQLiteRuntimeStore> store;
  std::atomic<int64_t> ticks{0};
  std::string snapshot, error;
};

struct Captured {
  std::unique_ptr<World> world;
  std::pair<std::vector<CapturedStatement>, std::vector<CapturedStatement>> statements;
  std::string copy;
  int64_t next = 2;
  std::string error;
};

Captured& Store() {
  static Captured s;
  static bool made = false;
  if (made) return s;
  made = true;
  darovidiz::bench::TraceNewConnections();
  s.world = std::make_unique<World>();
  darovidiz::bench::StopTracingNewConnections();
  s.error = s.world->error;
  if (!s.error.empty()) return s;
  s.copy = s.world->Path() + ".replay";
  if (!darovidiz::bench::CopyDatabase(s.world->Path(), s.copy)) s.error = "copy failed";
  const std::string file = "/session-runtime.db";
  // A first write prepares what every later one reuses; the captured two are steady ones.
  s.world->Save("warm");
  s.statements.first = CaptureStatements([&] { s.world->Save(Tag(0)); }, file);
  s.statements.second = CaptureStatements([&] { s.world->Save(Tag(1)); }, file);
  if (!s.world->error.empty()) s.error = s.world->error;
  return s;
}

constexpr int64_t kSaves = 300;

void BM_SaveImport(benchmark::State& state) {
  Captured& s = Store();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!s.world->Save(Tag(s.next++))) {
      state.SkipWithError(s.world->error.c_str());
      break;
    }
  }
}
BENCHMARK(BM_SaveImport)->Iterations(kSaves)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SaveReplay(benchmark::State& state) {
  Captured& s = Store();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  static std::unique_ptr<RawReplay> replay;
  static int64_t next = 2;
  if (!replay) {
    replay = std::make_unique<RawReplay>(OpenReplay(s.copy, darovidiz::bench::RuntimeStorePragmas(),
                                                    s.statements.first, s.statements.second, 0));
  }
  if (!replay->replay) {
    state.SkipWithError(replay->error.c_str());
    return;
  }
  std::string error;
  for (auto _ : state) {
    if (!replay->replay->Run(next++, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["statements"] = static_cast<double>(replay->replay->statements());
}
BENCHMARK(BM_SaveReplay)->Iterations(kSaves)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = darovidiz::bench::InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const int64_t n : {100, 512}) {
    const std::string at = "/" + std::to_string(n) + "/";
    const double ours = reporter.MsPerIteration("BM_Snapshot" + at);
    const double raw = reporter.MsPerIteration("BM_EncodeOnly" + at);
    if (ours > 0 && raw > 0) {
      std::printf(
          "snapshot of %lld escape-heavy messages: %.3f ms, one encoding %.3f ms, rate %.2f of "
          "the encoding's (goal 0.5)\n",
          static_cast<long long>(n), ours, raw, raw / ours);
    }
  }
  const double ours = reporter.MsPerIteration("BM_SaveImport");
  const double raw = reporter.MsPerIteration("BM_SaveReplay");
  if (ours > 0 && raw > 0) {
    std::printf(
        "new import write: %.3f ms, raw replay of its statements %.3f ms, rate %.2f of the "
        "replay's (goal 0.7)\n",
        ours, raw, raw / ours);
  }
  return 0;
}
