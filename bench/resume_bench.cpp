// History and resume of one goal stream of 1,000 and 10,000 events through the Core service on a
// SQLite file, beside two raw sqlite3 references in the same run: a read of the event rows alone
// (id and payload, in sequence order), and the replay of the very statements each call executes
// (captured on a probe database, replayed with raw prepared statements that read every column of
// every row; see statement_replay.h).
//
// The stream is one root goal created through the service, followed by "goal.updated" events
// written straight into continuity_events with the root's stream version set to match (the
// service would take minutes to write 10,000 commands, and what is measured is the read). Every
// resume appends one more event, so the stream grows by one per iteration; the history read sees
// the stream as it is. The run ends with the cost per event of each and its ratio to the raw read.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "core_fixture.h"
#include "internal/canonical/canonical.h"
#include "probe_service.h"
#include "service/service.h"
#include "statement_replay.h"
#include "store/sqlite/sqlite.h"

namespace {

using namespace darovidiz::bench;

namespace core = darovidiz::core;
namespace service = darovidiz::service;
namespace errors = darovidiz::platform::errors;

// A seeded Core whose root stream holds `events` events.
struct Stream {
  explicit Stream(int64_t events, service::Options options = {})
      : seeded("darovidiz-resume-bench", std::move(options)) {
    path = seeded.dir.path() + "/core.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    std::string sql = "BEGIN IMMEDIATE;";
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) std::abort();
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO continuity_events (id, workspace, root_goal_id, sequence, "
                           "event_type, aggregate_type, aggregate_id, aggregate_version, payload, "
                           "actor_id, idempotency_key, session_id, occurred_at, created_at) VALUES "
                           "(?, 'ws-1', 'goal-root', ?, 'goal.updated', 'goal', 'goal-root', ?, ?, "
                           "'agent-1', NULL, 'sess-1', '2024-05-01T10:00:00.000250Z', "
                           "'2024-05-01T10:00:00.000250Z')",
                           -1, &insert, nullptr) != SQLITE_OK) {
      std::abort();
    }
    for (int64_t seq = 2; seq <= events; ++seq) {
      const std::string id = "bench-event-" + std::to_string(seq);
      const std::string payload = BenchEventPayload(id, seq);
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, seq);
      sqlite3_bind_int64(insert, 3, seq);
      sqlite3_bind_text(insert, 4, payload.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sql = "UPDATE goals SET stream_version = " + std::to_string(events) +
          " WHERE id = 'goal-root'; COMMIT;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    version = events;
  }

  SeededCore seeded;
  std::string path;
  int64_t version = 0;
};

void BM_History(benchmark::State& state) {
  Stream stream(state.range(0));
  const core::CommandMeta meta = AgentMeta("");
  // The reads of a daemon that has read the stream before: the first read decodes every event.
  if (!stream.seeded.service->History({}, meta, core::HistoryQuery{"goal-root", 0, 0})) {
    state.SkipWithError("the first read failed");
    return;
  }
  size_t read = 0;
  for (auto _ : state) {
    auto events = stream.seeded.service->History({}, meta, core::HistoryQuery{"goal-root", 0, 0});
    if (!events) {
      state.SkipWithError(events.error().Message().c_str());
      break;
    }
    read = events->size();
  }
  state.counters["events"] = static_cast<double>(read);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(read));
}
BENCHMARK(BM_History)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResumeGoal(benchmark::State& state) {
  Stream stream(state.range(0));
  // A daemon that has read the stream before.
  if (!stream.seeded.service->History({}, AgentMeta(""), core::HistoryQuery{"goal-root", 0, 0})) {
    state.SkipWithError("the first read failed");
    return;
  }
  int64_t n = 0;
  size_t carried = 0;
  for (auto _ : state) {
    auto r = stream.seeded.service->ResumeGoal({}, AgentMeta("resume-key-" + std::to_string(++n)),
                                               RootResume(stream.version));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    stream.version = r->stream_version;
    carried = r->value.events.size();
  }
  state.counters["events"] = static_cast<double>(carried);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(carried));
}
BENCHMARK(BM_ResumeGoal)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The raw reference: the same rows, id and payload, read in sequence order.
void BM_RawEventRows(benchmark::State& state) {
  Stream stream(state.range(0));
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(stream.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, payload FROM continuity_events WHERE workspace = ? AND "
                     "root_goal_id = ? AND sequence > ? ORDER BY sequence",
                     -1, &select, nullptr);
  size_t read = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(select, 1, "ws-1", -1, SQLITE_STATIC);
    sqlite3_bind_text(select, 2, "goal-root", -1, SQLITE_STATIC);
    sqlite3_bind_int64(select, 3, 0);
    read = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      bytes += static_cast<size_t>(sqlite3_column_bytes(select, 0));
      bytes += static_cast<size_t>(sqlite3_column_bytes(select, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
      ++read;
    }
    sqlite3_reset(select);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  benchmark::DoNotOptimize(bytes);
  state.counters["events"] = static_cast<double>(read);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(read));
}
BENCHMARK(BM_RawEventRows)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The least a resume must do, done raw: in one write transaction on the Core's own settings, the
// same event rows read, one appended event and the receipt the command keeps (its answer, of the
// size ResumeGoal's answer has on this stream) inserted, then the commit. The receipt and the
// commit are what the stored answer costs; a resume can come no nearer than this.
void BM_RawResumeFloor(benchmark::State& state) {
  Stream stream(state.range(0));
  size_t receipt_bytes = 0;
  {
    auto r = stream.seeded.service->ResumeGoal({}, AgentMeta("resume-floor-size"),
                                               RootResume(stream.version));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    stream.version = r->stream_version;
    receipt_bytes = r->canonical_json.size();
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(stream.path.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  for (const std::string& pragma : Pragmas(false)) Exec(db, pragma.c_str());
  Exec(db,
       "CREATE TABLE IF NOT EXISTS floor_receipts (id INTEGER PRIMARY KEY, key TEXT NOT NULL, "
       "response TEXT NOT NULL)");
  Stmt select = Prepare(db,
                        "SELECT id, payload FROM continuity_events WHERE workspace = ? AND "
                        "root_goal_id = ? AND sequence > ? ORDER BY sequence");
  Stmt event = Prepare(db, "INSERT INTO floor_receipts (key, response) VALUES (?, ?)");
  Stmt receipt = Prepare(db, "INSERT INTO floor_receipts (key, response) VALUES (?, ?)");
  const std::string event_payload = BenchEventPayload("bench-floor-event", 1);
  std::string response(receipt_bytes, 'x');
  size_t bytes = 0;
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    Exec(db, "BEGIN IMMEDIATE");
    sqlite3_bind_text(select.get(), 1, "ws-1", -1, SQLITE_STATIC);
    sqlite3_bind_text(select.get(), 2, "goal-root", -1, SQLITE_STATIC);
    sqlite3_bind_int64(select.get(), 3, 0);
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
      bytes += static_cast<size_t>(sqlite3_column_bytes(select.get(), 0));
      bytes += static_cast<size_t>(sqlite3_column_bytes(select.get(), 1));
      benchmark::DoNotOptimize(sqlite3_column_text(select.get(), 1));
    }
    sqlite3_reset(select.get());
    const std::string key = "floor-" + std::to_string(n);
    sqlite3_bind_text(event.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(event.get(), 2, event_payload.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(event.get());
    sqlite3_reset(event.get());
    response[0] = static_cast<char>('a' + n % 26);
    sqlite3_bind_text(receipt.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(receipt.get(), 2, response.data(), static_cast<int>(response.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(receipt.get()) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(receipt.get());
    if (!Exec(db, "COMMIT")) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  select.reset();
  event.reset();
  receipt.reset();
  sqlite3_close(db);
  benchmark::DoNotOptimize(bytes);
  state.counters["receipt_bytes"] = static_cast<double>(receipt_bytes);
}
BENCHMARK(BM_RawResumeFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The statements of calls 2 and 3 (after call 1) of History or ResumeGoal on a probe stream of
// the given size.
struct Captures {
  std::vector<CapturedStatement> first, second;
  std::string error;
};

// ResumeGoal call n on the stream: its key carries the iteration tag, so that a replay gives each
// iteration its own receipt.
errors::Status Resume(Stream& stream, int64_t n) {
  auto r = stream.seeded.service->ResumeGoal({}, AgentMeta("resume-" + Tag(n)),
                                             RootResume(stream.version));
  if (!r) return errors::Fail(r.error());
  stream.version = r->stream_version;
  return {};
}

errors::Status HistoryCall(Stream& stream, int64_t) {
  auto events =
      stream.seeded.service->History({}, AgentMeta(""), core::HistoryQuery{"goal-root", 0, 0});
  if (!events) return errors::Fail(events.error());
  return {};
}

using Call = errors::Status (*)(Stream&, int64_t);

const Captures& CallCaptures(Call call, int64_t events) {
  static std::map<std::pair<Call, int64_t>, Captures> all;
  auto [it, added] = all.try_emplace(std::make_pair(call, events));
  if (!added) return it->second;
  Captures& c = it->second;
  TraceNewConnections();
  ProbeIDs ids;
  Stream probe(events, ProbeOptions(&ids));
  errors::Status status;
  for (int64_t n = 1; status && n <= 3; ++n) {
    ids.command = n;
    std::vector<CapturedStatement> got = CaptureStatements([&] { status = call(probe, n); });
    if (n == 2) c.first = std::move(got);
    if (n == 3) c.second = std::move(got);
  }
  if (!status) c.error = status.error().Message();
  return c;
}

// The raw replay of the captured statements of the call (History: 0, ResumeGoal: 1) on a stream
// of the same size, after the call's first run there.
void BM_Replay(benchmark::State& state) {
  const Call call = state.range(1) == 0 ? HistoryCall : Resume;
  const Captures& captures = CallCaptures(call, state.range(0));
  if (!captures.error.empty()) {
    state.SkipWithError(("capture failed: " + captures.error).c_str());
    return;
  }
  ProbeIDs ids;
  Stream stream(state.range(0), ProbeOptions(&ids));
  ids.command = 1;
  if (errors::Status first = call(stream, 1); !first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  RawReplay raw = OpenReplay(stream.path, Pragmas(false), captures.first, captures.second, 2);
  if (!raw.replay) {
    state.SkipWithError(raw.error.c_str());
    return;
  }
  std::optional<StatementReplay>& replay = raw.replay;
  std::string error;
  replay->ReadRows(true);
  int64_t n = 1;
  for (auto _ : state) {
    state.PauseTiming();
    replay->Stage(++n);
    state.ResumeTiming();
    if (!replay->Run(n, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  benchmark::DoNotOptimize(replay->read_bytes());
  state.counters["statements"] = static_cast<double>(replay->statements());
}
BENCHMARK(BM_Replay)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The time per call of the run of name over the given number of events.
double Ms(const RateReporter& reporter, const char* name, int64_t events) {
  return reporter.MsPerIteration(std::string(name) + "/" + std::to_string(events) + "/");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const int64_t events : {1000, 10000}) {
    const double raw = Ms(reporter, "BM_RawEventRows", events);
    for (const char* name : {"BM_History", "BM_ResumeGoal"}) {
      const double ms = Ms(reporter, name, events);
      if (ms > 0 && raw > 0) {
        std::printf("%s over %lld events: %.3f ms, raw rows %.3f ms, ratio x%.1f\n", name,
                    static_cast<long long>(events), ms, raw, ms / raw);
      }
    }
    for (int which = 0; which < 2; ++which) {
      const char* name = which == 0 ? "BM_History" : "BM_ResumeGoal";
      const double ms = Ms(reporter, name, events);
      const double replay = reporter.MsPerIteration("BM_Replay/" + std::to_string(events) + "/" +
                                                    std::to_string(which) + "/");
      if (ms > 0 && replay > 0) {
        std::printf(
            "%s over %lld events: %.3f ms, raw replay of its statements %.3f ms, "
            "ratio x%.1f\n",
            name, static_cast<long long>(events), ms, replay, ms / replay);
      }
    }
    const double floor = Ms(reporter, "BM_RawResumeFloor", events);
    const double resume = Ms(reporter, "BM_ResumeGoal", events);
    if (floor > 0 && resume > 0) {
      std::printf(
          "BM_ResumeGoal over %lld events: %.3f ms, raw read with its receipt and commit %.3f ms, "
          "ratio x%.1f\n",
          static_cast<long long>(events), resume, floor, resume / floor);
    }
  }
  for (const char* name : {"BM_History", "BM_ResumeGoal", "BM_RawEventRows"}) {
    const double small = Ms(reporter, name, 1000);
    const double large = Ms(reporter, name, 10000);
    if (small > 0 && large > 0) {
      std::printf("%s: x%.1f from 1,000 to 10,000 events (x10 is linear)\n", name, large / small);
    }
  }
  return 0;
}
