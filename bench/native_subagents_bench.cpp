// Native subagent task lists per second of a session with 16 recorded turns (two subagent tasks
// each) among N journal entries of the host's scope (N = 64 and 1024; the others belong to other
// sessions). Beside it, on the same files, the raw reference reads what the list must read with
// SQLite and RapidJSON: the session's entries by session handle, then each one's progress row with
// its tasks parsed. The run ends with the ratios and the growth from 64 to 1024 entries.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/testing_service.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/native_subagents.h"
#include "sessionhost/host/turn.h"
#include "sessionjournal/sessionjournal.h"

#include "bench_support.h"
#include "idle_provider.h"
#include "rate_reporter.h"

namespace {

using namespace darovidiz::bench;
namespace host = darovidiz::sessionhost::host;
namespace sh = darovidiz::sessionhost;
namespace sync = darovidiz::platform::sync;
namespace journal = darovidiz::sessionjournal;

const std::string kSession = "session_1";
constexpr int64_t kRecordedTurns = 16;

// The session on one codex segment with its 16 recorded turns, and the other sessions' entries
// of the scope up to N.
struct Rig {
  Rig(const Dir& dir, int64_t entries) {
    auto s = sh::OpenRuntimeStore(sync::Background(), dir.path() + "/session-runtime.db",
                                  {"grok_build"});
    if (!s) return;
    store = std::move(*s);
    auto j = journal::Journal::New(dir.path() + "/session-journal.db");
    if (!j) return;
    raw_journal = std::move(*j);
    adapter = std::make_unique<host::JournalAdapter>(raw_journal.get());
    host::Options o;
    o.workspace.workspace_id = "ws_1";
    o.actor.actor_id = "actor_1";
    o.default_host_id = "grok_build";
    o.runtime_store = store.get();
    auto h = host::Host::New(&core, adapter.get(), &provider, o);
    if (!h) return;
    auto ensured = store->Ensure(sync::Background(), kSession, "grok_build", "op_1");
    if (!ensured) return;
    if (!store->Activate(sync::Background(), {.session_id = kSession,
                                              .ordinal = 1,
                                              .expected_generation = ensured->generation,
                                              .operation_id = "op_2",
                                              .provider_handle = "acph_x"}))
      return;
    for (int64_t t = 0; t < entries; ++t) {
      const bool ours = t % (entries / kRecordedTurns) == 0;
      const std::string key = "turn-" + std::to_string(1000 + t);
      journal::Identity id;
      id.scope = {"ws_1", "actor_1", "grok_build"};
      id.session_handle = ours ? host::RuntimeSegmentJournalKey(kSession, 1)
                               : host::RuntimeSegmentJournalKey("other-" + std::to_string(t), 1);
      id.idempotency_key = key;
      id.request_fingerprint = std::string(64, 'a');
      if (!raw_journal->Begin(sync::Background(), id, std::nullopt, std::nullopt)) return;
      for (int k = 0; k < 2; ++k) {
        journal::PublicEvent e;
        e.kind = "task_upsert";
        e.task = journal::Task{
            "local-" + std::to_string(k), "Grok subagent", "in_progress", "start", "subagent", ""};
        if (!raw_journal->AppendPublicEvent(sync::Background(), id, e)) return;
      }
      if (!raw_journal->CompleteOutcome(sync::Background(), id, R"({"status":"completed"})",
                                        "completed"))
        return;
    }
    h_ = std::move(*h);
  }
  ~Rig() {
    if (h_) (void)h_->Close(sync::Background());
    h_.reset();
    if (raw_journal) (void)raw_journal->Close();
    if (store) (void)store->Close();
  }

  darovidiz::core::fakes::RefusingService core;
  IdleProvider provider;
  std::unique_ptr<sh::SQLiteRuntimeStore> store;
  std::unique_ptr<journal::Journal> raw_journal;
  std::unique_ptr<host::JournalAdapter> adapter;
  std::unique_ptr<host::Host> h_;
};

void BM_TaskList(benchmark::State& state) {
  Dir dir("native-subagents-bench");
  Rig rig(dir, state.range(0));
  if (!rig.h_) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    auto list = rig.h_->ProjectNativeSubagents(sync::Background(), kSession, "grok_build");
    if (!list || list->tasks.size() != 2 * kRecordedTurns) {
      state.SkipWithError(list ? "wrong task count" : list.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(list->tasks);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskList)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct Raw {
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> journal{nullptr, sqlite3_close_v2};
  Stmt entries, progress;
  bool Open(const std::string& dir) {
    sqlite3* j = nullptr;
    if (sqlite3_open((dir + "/session-journal.db").c_str(), &j) != SQLITE_OK) return false;
    journal.reset(j);
    entries = Prepare(j,
                      "SELECT idempotency_key, created_at_ms FROM session_turn_journal WHERE "
                      "workspace_id=? AND agent_id=? AND host_id=? AND session_handle=?");
    progress = Prepare(j,
                       "SELECT tasks_json FROM session_turn_progress WHERE workspace_id=? "
                       "AND agent_id=? AND host_id=? AND session_handle=? AND idempotency_key=?");
    return entries && progress;
  }
  // One list's reads; the number of tasks seen.
  size_t Read(const std::string& handle) {
    BindText(entries.get(), 1, "ws_1");
    BindText(entries.get(), 2, "actor_1");
    BindText(entries.get(), 3, "grok_build");
    BindText(entries.get(), 4, handle);
    std::vector<std::string> keys;
    while (sqlite3_step(entries.get()) == SQLITE_ROW)
      keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(entries.get(), 0)));
    sqlite3_reset(entries.get());
    size_t tasks = 0;
    for (const std::string& key : keys) {
      BindText(progress.get(), 1, "ws_1");
      BindText(progress.get(), 2, "actor_1");
      BindText(progress.get(), 3, "grok_build");
      BindText(progress.get(), 4, handle);
      BindText(progress.get(), 5, key);
      if (sqlite3_step(progress.get()) == SQLITE_ROW) {
        rapidjson::Document doc;
        doc.Parse(reinterpret_cast<const char*>(sqlite3_column_text(progress.get(), 0)));
        if (!doc.HasParseError() && doc.IsArray()) tasks += doc.Size();
      }
      sqlite3_reset(progress.get());
    }
    return tasks;
  }
};

void BM_RawTaskList(benchmark::State& state) {
  Dir dir("native-subagents-bench");
  {
    Rig rig(dir, state.range(0));  // the same files, made by their owners
    if (!rig.h_) {
      state.SkipWithError("set-up failed");
      return;
    }
  }
  Raw raw;
  if (!raw.Open(dir.path())) {
    state.SkipWithError("open failed");
    return;
  }
  const std::string handle = host::RuntimeSegmentJournalKey(kSession, 1);
  for (auto _ : state) {
    if (raw.Read(handle) != static_cast<size_t>(2 * kRecordedTurns)) {
      state.SkipWithError("wrong task count");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawTaskList)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatio(reporter, "task list, 16 recorded turns among 64 entries", "host", "BM_TaskList/64/",
             "BM_RawTaskList/64/");
  PrintRatio(reporter, "task list, 16 recorded turns among 1024 entries", "host",
             "BM_TaskList/1024/", "BM_RawTaskList/1024/");
  return 0;
}
