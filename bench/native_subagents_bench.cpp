// Native subagent task lists per second of a session with 16 recorded turns (two subagent tasks
// each) among N journal entries of the host's scope (N = 64 and 1024; the others belong to other
// sessions). Beside it, on the same files, the raw reference reads what the list must read with
// SQLite and RapidJSON: the session's entries by session handle, then each one's progress row with
// its tasks parsed. The run ends with the ratios and the growth from 64 to 1024 entries.
//
// The one-time import of a predecessor runtime pair (1,000 sessions, one segment each, and an
// empty handoff store) into a new runtime store, beside a raw replay of the statements the import
// executes on the store and on both source files (captured with SQLite's trace hook), each on a
// fresh copy of the empty store with the store's pragmas.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/testing_service.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/native/native_subagent_reads.h"
#include "sessionhost/host/native/native_subagents.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionjournal/sessionjournal.h"

#include "bench_support.h"
#include "idle_provider.h"
#include "rate_reporter.h"
#include "statement_replay.h"

namespace {

using namespace darovidiz::bench;
namespace host = darovidiz::sessionhost::host;
namespace sh = darovidiz::sessionhost;
namespace sync = darovidiz::platform::sync;
namespace journal = darovidiz::sessionjournal;

const std::string kSession = "session_1";
// The rig spaces these turns evenly, so the number of entries has to be a multiple of 16 to give
// exactly 16 of them; fewer than 16 entries would make the spacing zero and the modulo below
// invalid.
constexpr int64_t kRecordedTurns = 16;

// The session on one codex segment with its 16 recorded turns, and the other sessions' entries
// of the scope up to N.
struct Rig {
  // Each failed step returns early and leaves h_ null. h_ is set only at the very end, so a
  // non-null h_ tells the benchmarks that every step, including the journal entries, succeeded.
  Rig(const Dir& dir, int64_t entries) {
    auto s = sh::OpenRuntimeStore(sync::Background(), dir.path() + "/session-runtime.db",
                                  {"grok_build"});
    if (!s) return;
    store = std::move(*s);
    auto j = journal::Journal::New(dir.path() + "/session-journal.db");
    if (!j) return;
    raw_journal = std::move(*j);
    // The adapter gets a plain pointer to the journal, and the host below gets plain pointers to
    // the core, adapter, provider and store. The rig owns them all and has to keep them alive
    // longer than the host.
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
    // The activation passes on the generation that Ensure just returned, so the two calls have to
    // stay in this order. Ordinal 1 is also the segment number in the journal keys below.
    if (!store->Activate(sync::Background(), {.session_id = kSession,
                                              .ordinal = 1,
                                              .expected_generation = ensured->generation,
                                              .operation_id = "op_2",
                                              .provider_handle = "acph_x"}))
      return;
    for (int64_t t = 0; t < entries; ++t) {
      // With 64 entries the spacing is 4, so turns 0, 4, up to 60 are the session's; with 1024 it
      // is 64, so 0, 64, up to 960. Either way that is 16 turns, spread among the others rather
      // than in one block.
      const bool ours = t % (entries / kRecordedTurns) == 0;
      // Starting at 1000 keeps the number at four digits for both sizes (up to turn-2023), so the
      // keys sort as text in the order they were made.
      const std::string key = "turn-" + std::to_string(1000 + t);
      journal::Identity id;
      id.scope = {"ws_1", "actor_1", "grok_build"};
      // The other entries share the scope and differ in the session handle, each with a session of
      // its own. A read that filtered by scope alone would therefore pick up all N entries.
      id.session_handle = ours ? host::RuntimeSegmentJournalKey(kSession, 1)
                               : host::RuntimeSegmentJournalKey("other-" + std::to_string(t), 1);
      id.idempotency_key = key;
      id.request_fingerprint = std::string(64, 'a');
      if (!raw_journal->Begin(sync::Background(), id, std::nullopt, std::nullopt)) return;
      // Two tasks with different local ids per turn, which makes the 32 tasks that both benchmarks
      // expect for the session.
      for (int k = 0; k < 2; ++k) {
        journal::PublicEvent e;
        e.kind = "task_upsert";
        e.task = journal::Task{
            "local-" + std::to_string(k), "Grok subagent", "in_progress", "start", "subagent", ""};
        if (!raw_journal->AppendPublicEvent(sync::Background(), id, e)) return;
      }
      // The turn is completed while its tasks still stand as in_progress, since no later event
      // updates them.
      if (!raw_journal->CompleteOutcome(sync::Background(), id, R"({"status":"completed"})",
                                        "completed"))
        return;
    }
    h_ = std::move(*h);
  }
  // The host goes first because it still points to the adapter, journal and store. Only after it
  // is closed and destroyed are the journal and then the store closed.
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
  // The directory is declared before the rig, so the rig closes its databases before the directory
  // object is destroyed.
  Dir dir("native-subagents-bench");
  Rig rig(dir, state.range(0));
  if (!rig.h_) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    auto list =
        rig.h_->NativeSubagent().ProjectNativeSubagents(sync::Background(), kSession, "grok_build");
    // 16 turns with two tasks each must give 32. The check runs in every iteration, so a list that
    // is fast because it is incomplete ends the run with an error instead of a rate.
    if (!list || list->tasks.size() != 2 * kRecordedTurns) {
      state.SkipWithError(list ? "wrong task count" : list.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(list->tasks);
  }
  // One list is one item, so the reported rate is lists per second, whatever the number of
  // entries.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskList)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct Raw {
  // Declared before the statements so that they are finalized before the connection is closed.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> journal{nullptr, sqlite3_close_v2};
  Stmt entries, progress;
  bool Open(const std::string& dir) {
    sqlite3* j = nullptr;
    if (sqlite3_open((dir + "/session-journal.db").c_str(), &j) != SQLITE_OK) return false;
    journal.reset(j);
    entries = Prepare(j,
                      "SELECT idempotency_key, created_at_ms FROM session_turn_journal WHERE "
                      "workspace_id=? AND agent_id=? AND host_id=? AND session_handle=?");
    // The first four conditions repeat those of the entries query; the key from that query is the
    // fifth and picks one turn's row.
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
    // The keys are copied out because the text of a column is valid only until the next step or
    // reset. It also lets the first query finish before the lookups start.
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
      // A missing row, broken JSON or a value that is not an array adds nothing to the sum. The
      // caller notices, because the total then falls short of 32.
      if (sqlite3_step(progress.get()) == SQLITE_ROW) {
        rapidjson::Document doc;
        doc.Parse(reinterpret_cast<const char*>(sqlite3_column_text(progress.get(), 0)));
        if (!doc.HasParseError() && doc.IsArray()) tasks += doc.Size();
      }
      // Comes after the parse, as the reset invalidates the JSON text, and before the next key is
      // bound, as SQLite requires.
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
  // The rig ended with the block above, so the host, journal and store are closed by now. The
  // directory was declared outside that block, so their files are still there to open.
  Raw raw;
  if (!raw.Open(dir.path())) {
    state.SkipWithError("open failed");
    return;
  }
  // The same key the rig used for the session's own entries. It is computed once, outside the
  // timed loop.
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

// ---- the predecessor runtime import ------------------------------------------------------

constexpr int64_t kPredecessorSegments = 1000;

// The predecessor's two files as it left them: n sessions with one active segment each, and a
// handoff store without envelopes.
bool WritePredecessor(const std::string& segments, const std::string& handoffs, int64_t n) {
  // This variable is used again for the second file. Ownership lies with the two smart pointers,
  // so the first connection stays open until the function returns.
  sqlite3* db = nullptr;
  if (sqlite3_open(segments.c_str(), &db) != SQLITE_OK) return false;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> seg(db, sqlite3_close_v2);
  // The batch ends with a BEGIN that stays open, so the inserts below join one transaction, closed
  // by the COMMIT after the loop.
  bool ok =
      Exec(db,
           "CREATE TABLE runtime_segment_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
           "CREATE TABLE runtime_segment_sessions (vantorel_session_id TEXT PRIMARY KEY,"
           " current_generation INTEGER NOT NULL, next_ordinal INTEGER NOT NULL,"
           " updated_at_ms INTEGER NOT NULL);"
           "CREATE TABLE runtime_segments (vantorel_session_id TEXT NOT NULL, ordinal INTEGER"
           " NOT NULL, generation INTEGER NOT NULL, host_id TEXT NOT NULL, status TEXT NOT"
           " NULL, provider_handle TEXT, reason_code TEXT, created_at_ms INTEGER NOT NULL,"
           " updated_at_ms INTEGER NOT NULL, PRIMARY KEY (vantorel_session_id, ordinal));"
           "CREATE TABLE runtime_segment_operations (vantorel_session_id TEXT NOT NULL,"
           " operation_id TEXT NOT NULL, kind TEXT NOT NULL, request_ordinal INTEGER,"
           " request_host_id TEXT, request_fingerprint TEXT NOT NULL, expected_generation"
           " INTEGER, result_ordinal INTEGER NOT NULL, result_generation INTEGER NOT NULL,"
           " completed_at_ms INTEGER NOT NULL, PRIMARY KEY (vantorel_session_id,"
           " operation_id));"
           "CREATE TABLE runtime_harness_transitions (transition_id TEXT PRIMARY KEY,"
           " vantorel_session_id TEXT NOT NULL, idempotency_key TEXT NOT NULL,"
           " request_fingerprint TEXT NOT NULL, version INTEGER NOT NULL, mode TEXT NOT NULL,"
           " stage TEXT NOT NULL, risk_code TEXT, from_ordinal INTEGER NOT NULL, from_host_id"
           " TEXT NOT NULL, target_ordinal INTEGER, target_host_id TEXT, expected_generation"
           " INTEGER NOT NULL, handoff_id TEXT, map_revision INTEGER, map_hash TEXT,"
           " blocking_reason TEXT, failure_reason TEXT, created_at_ms INTEGER NOT NULL,"
           " updated_at_ms INTEGER NOT NULL, display_until_ms INTEGER);"
           "CREATE TABLE runtime_segment_turn_admissions (vantorel_session_id TEXT PRIMARY"
           " KEY, admission_id TEXT NOT NULL, request_fingerprint TEXT NOT NULL, ordinal"
           " INTEGER NOT NULL, generation INTEGER NOT NULL, host_id TEXT NOT NULL,"
           " bootstrap_transition_id TEXT, created_at_ms INTEGER NOT NULL);"
           "INSERT INTO runtime_segment_metadata VALUES ('schema_version', '3');"
           "BEGIN;");
  // The fixed values of the two inserts have to agree: the session stands at generation 1 with
  // next ordinal 2, and its single segment has ordinal 1 and generation 1.
  Stmt session = Prepare(db, "INSERT INTO runtime_segment_sessions VALUES (?, 1, 2, ?)");
  Stmt segment = Prepare(
      db, "INSERT INTO runtime_segments VALUES (?, 1, 1, 'codex', 'active', NULL, NULL, ?, ?)");
  // The first failed insert clears ok and ends the loop. The ids run from rs_100000 to rs_100999
  // for 1,000 sessions, and the times rise by 1 ms per session.
  for (int64_t i = 0; ok && i < n; ++i) {
    const std::string id = "rs_" + std::to_string(100000 + i);
    const int64_t at = 1700000000000 + i;
    BindText(session.get(), 1, id);
    sqlite3_bind_int64(session.get(), 2, at);
    BindText(segment.get(), 1, id);
    sqlite3_bind_int64(segment.get(), 2, at);
    sqlite3_bind_int64(segment.get(), 3, at);
    ok = Run(session.get()) && Run(segment.get());
  }
  // Both statements are finalized here so that none can still be running when the COMMIT comes.
  session.reset();
  segment.reset();
  // After a failure the COMMIT is skipped, and closing the connection rolls the inserts back. The
  // second file is still opened, but its tables are not written and the function returns false.
  ok = ok && Exec(db, "COMMIT;");
  if (sqlite3_open(handoffs.c_str(), &db) != SQLITE_OK) return false;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> ho(db, sqlite3_close_v2);
  return ok &&
         Exec(db,
              "CREATE TABLE handoff_envelope_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
              "CREATE TABLE handoff_envelopes (envelope_id TEXT PRIMARY KEY, session_id TEXT NOT"
              " NULL, from_segment_id TEXT NOT NULL, to_segment_id TEXT NOT NULL, idempotency_key"
              " TEXT NOT NULL, content_hash TEXT NOT NULL, payload_json BLOB NOT NULL, status TEXT"
              " NOT NULL, failure_reason TEXT, created_at_ms INTEGER NOT NULL, updated_at_ms"
              " INTEGER NOT NULL);"
              "INSERT INTO handoff_envelope_metadata VALUES ('schema_version', '1');");
}

// The predecessor pair, an empty store made by its owner (the template every run copies) and the
// statements one import executes on the store and on each source file.
struct Predecessor {
  Predecessor() : dir("python-runtime-import-bench") {
    segments = dir.path() + "/segments.sqlite3";
    handoffs = dir.path() + "/handoffs.sqlite3";
    empty = dir.path() + "/empty-runtime.db";
    store_path = dir.path() + "/session-runtime.db";
    if (!WritePredecessor(segments, handoffs, kPredecessorSegments)) {
      error = "the predecessor files were not written";
      return;
    }
    {
      // The store is opened once only to create its schema and is closed again before anything
      // copies the file.
      auto s = sh::OpenRuntimeStore(sync::Background(), empty, {"codex", "claude_code"});
      if (!s || !(*s)->Close()) {
        error = "the empty store was not made";
        return;
      }
    }
    // Each pass runs a whole import but keeps only the statements on the file with this suffix, so
    // three imports give the three lists. Each needs a fresh store, because an import into one
    // that already holds the data would not repeat the work.
    for (const char* suffix : {"/session-runtime.db", "/segments.sqlite3", "/handoffs.sqlite3"}) {
      if (!Fresh()) return;
      darovidiz::bench::TraceNewConnections();
      // Declared outside the captured function so that the store is still open when the capture
      // ends. Its closing further down then adds no statements to the list.
      std::unique_ptr<sh::SQLiteRuntimeStore> store;
      std::vector<darovidiz::bench::CapturedStatement> statements =
          darovidiz::bench::CaptureStatements(
              [&] {
                auto s =
                    sh::OpenRuntimeStore(sync::Background(), store_path, {"codex", "claude_code"});
                if (!s) return;
                store = std::move(*s);
                // Only the import's own statements count, not the store's opening.
                statements_before_import = darovidiz::bench::CapturedSoFar();
                if (!store->ImportPythonRuntime(sync::Background(), segments, handoffs)) {
                  error = "the captured import failed";
                }
              },
              suffix);
      darovidiz::bench::StopTracingNewConnections();
      if (store) (void)store->Close();
      // Only the store's list begins with statements from its opening. If 40 of 100 were captured
      // before the import began, the first 40 are removed and 60 remain; the min keeps the end of
      // the range inside the list.
      if (std::string_view(suffix) == "/session-runtime.db") {
        statements.erase(statements.begin(),
                         statements.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                  statements_before_import, statements.size())));
      }
      captured.push_back(std::move(statements));
    }
  }
  // A fresh copy of the empty store at store_path.
  bool Fresh() {
    std::error_code ec;
    // The side files must go together with the main file, since SQLite could otherwise apply an
    // old write-ahead log to the new copy. A file that does not exist is no error for remove.
    for (const char* extra : {"", "-wal", "-shm"}) std::filesystem::remove(store_path + extra, ec);
    if (!darovidiz::bench::CopyDatabase(empty, store_path)) {
      error = "the empty store was not copied";
      return false;
    }
    return true;
  }
  Dir dir;
  std::string segments, handoffs, empty, store_path, error;
  size_t statements_before_import = 0;
  std::vector<std::vector<darovidiz::bench::CapturedStatement>>
      captured;  // store, segments, handoffs
};

// Built on first use and shared by both benchmarks, so the files are written and the imports
// captured once per process. A set-up error stays in the object, and each benchmark reports it.
Predecessor& ThePredecessor() {
  static Predecessor p;
  return p;
}

void BM_PythonRuntimeImport(benchmark::State& state) {
  Predecessor& p = ThePredecessor();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (!p.Fresh()) break;
    // Copying and opening happen while the clock is stopped. This matches the captured list, which
    // leaves the opening out too, so both sides measure the import alone.
    auto s = sh::OpenRuntimeStore(sync::Background(), p.store_path, {"codex", "claude_code"});
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    state.ResumeTiming();
    auto imported = (*s)->ImportPythonRuntime(sync::Background(), p.segments, p.handoffs);
    state.PauseTiming();
    (void)(*s)->Close();
    // An answer that says already imported counts as a failure: the store was then not fresh, and
    // the time would be that of an import with nothing to do.
    if (!imported || imported->already_imported) {
      state.SkipWithError(imported ? "already imported" : imported.error().Message().c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PythonRuntimeImport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawPythonRuntimeImport(benchmark::State& state) {
  Predecessor& p = ThePredecessor();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  // The order has to match that of the captured lists (store, segments, handoffs), because one
  // index selects both the path and its statements.
  const std::string paths[] = {p.store_path, p.segments, p.handoffs};
  for (auto _ : state) {
    state.PauseTiming();
    if (!p.Fresh()) break;
    std::vector<darovidiz::bench::RawReplay> replays;
    for (size_t k = 0; k < 3; ++k) {
      replays.push_back(darovidiz::bench::OpenReplay(
          paths[k], k == 0 ? darovidiz::bench::RuntimeStorePragmas() : std::vector<std::string>{},
          p.captured[k], p.captured[k], 0));
      if (!replays.back().replay) {
        state.SkipWithError(replays.back().error.c_str());
        return;
      }
      replays.back().replay->ReadRows(true);
    }
    state.ResumeTiming();
    std::string error;
    // The sources are read, then the store written, then the sources read again, as the import
    // orders its work; the replays keep each file's own order.
    for (auto& r : replays) {
      // The loop stops at the first failed replay. The error is examined only after the clock has
      // stopped and the replays are gone.
      if (!r.replay->Run(0, &error)) break;
    }
    state.PauseTiming();
    // The replays are dropped before the next iteration, where Fresh deletes and replaces the
    // store file they work on.
    replays.clear();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPythonRuntimeImport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The size is part of the benchmark's name, and the real-time setting adds another part after
  // it, hence the closing slash. The import benchmarks take no size, so their names are given
  // without one.
  PrintRatio(reporter, "task list, 16 recorded turns among 64 entries", "host", "BM_TaskList/64/",
             "BM_RawTaskList/64/");
  PrintRatio(reporter, "task list, 16 recorded turns among 1024 entries", "host",
             "BM_TaskList/1024/", "BM_RawTaskList/1024/");
  PrintRatio(reporter, "predecessor import, 1000 segments", "store", "BM_PythonRuntimeImport",
             "BM_RawPythonRuntimeImport");
  return 0;
}
