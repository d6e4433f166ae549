// History and resume of one goal stream of 1,000 and 10,000 events through the Core service on a
// SQLite file, beside a raw sqlite3 reference that reads the same event rows (id and payload, in
// sequence order) in the same run.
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
#include <string>

#include "bench_support.h"
#include "core_fixture.h"
#include "internal/canonical/canonical.h"
#include "service/service.h"
#include "store/sqlite/sqlite.h"

namespace {

using namespace darovidiz::bench;

namespace core = darovidiz::core;
namespace service = darovidiz::service;

// A seeded Core whose root stream holds `events` events.
struct Stream {
  explicit Stream(int64_t events) : seeded("darovidiz-resume-bench") {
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
      const std::string payload =
          R"({"event":{"actor":{"actor_id":"agent-1","agent_id":"agent-1","display_name":null,)"
          R"("kind":"agent","roles":[]},"causation_id":null,"correlation_id":null,"event_id":")" +
          id +
          R"(","event_type":"goal.updated","idempotency_key":null,)"
          R"("occurred_at":"2024-05-01T10:00:00.000250Z","payload":{"goal_id":"goal-root",)"
          R"("note":"a routine update of the goal stream"},)"
          R"("recorded_at":"2024-05-01T10:00:00.000250Z","schema_version":1,)"
          R"("stream_id":"goal-root","stream_version":)" +
          std::to_string(seq) + R"(,"workspace_id":"ws-1"}})";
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
  int64_t n = 0;
  size_t carried = 0;
  for (auto _ : state) {
    core::ResumeGoalCommand cmd;
    cmd.goal_id = "goal-root";
    cmd.replay_scope = "bench";
    cmd.expected_stream_version = stream.version;
    auto r =
        stream.seeded.service->ResumeGoal({}, AgentMeta("resume-key-" + std::to_string(++n)), cmd);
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

// The time per call of the run of name over the given number of events.
double Ms(const RateReporter& reporter, const char* name, int64_t events) {
  return reporter.MsPerIteration(std::string(name) + "/" + std::to_string(events) + "/");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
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
  }
  for (const char* name : {"BM_History", "BM_ResumeGoal", "BM_RawEventRows"}) {
    const double small = Ms(reporter, name, 1000);
    const double large = Ms(reporter, name, 10000);
    if (small > 0 && large > 0) {
      std::printf("%s: x%.1f from 1,000 to 10,000 events\n", name, large / small);
    }
  }
  return 0;
}
