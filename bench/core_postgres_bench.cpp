// History and resume of one goal stream of 1,000 and 10,000 events through the Core service on
// PostgreSQL, beside a raw libpq read of the same event rows (id and payload, in sequence order)
// on the same server in the same run. The server is the one DAROVIDIZ_TEST_POSTGRES_URL names
// (scripts/with-postgres.sh starts a throw-away one); without it the program says so and runs
// nothing. Each stream lives in a schema of its own, dropped at the end.
//
// As in the SQLite benchmark, the stream is one root goal created through the service followed
// by "goal.updated" events written straight into continuity_events; every resume appends one.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench_support.h"
#include "core_fixture.h"
#include "migrations/migrations.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"
#include "service/service.h"
#include "store/sqlstore/sqlstore.h"

namespace {

using namespace darovidiz::bench;

namespace core = darovidiz::core;
namespace service = darovidiz::service;
namespace sql = darovidiz::platform::sql;
namespace store = darovidiz::store;

// Times the Core service's history and resume calls against PostgreSQL and sets them beside a
// plain libpq query for the same rows. A benchmark function builds a PostgresStream, which
// migrates a private schema, creates the root goal through the service and inserts the remaining
// events over a connection of its own. Warmed then checks the stream's error and reads it once
// before a service loop starts. After the runs, main looks times up by benchmark name, so the
// names there must match the registered functions.
std::string BaseURL() {
  const char* url = std::getenv("DAROVIDIZ_TEST_POSTGRES_URL");
  return url == nullptr ? std::string() : std::string(url);
}

using Conn = std::unique_ptr<PGconn, void (*)(PGconn*)>;
// The PGconn exists even when connecting failed, so PQstatus tells whether it can be used;
// PQfinish as the deleter releases it in both cases.
Conn Connect(const std::string& url) { return Conn(PQconnectdb(url.c_str()), PQfinish); }

// Accepts statements with and without rows, since libpq reports success with a different status
// for each. The result is cleared on both paths because libpq leaves that to the caller.
bool Exec(PGconn* c, const std::string& statement) {
  PGresult* r = PQexec(c, statement.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s", statement.c_str(), PQerrorMessage(c));
  PQclear(r);
  return ok;
}

// A migrated Core in a schema of its own whose root stream holds `events` events.
struct PostgresStream {
  // A failed step is kept in error rather than thrown; svc is still empty then, so callers check
  // error first.
  explicit PostgresStream(int64_t events) {
    schema = "dz_bench_" + std::to_string(getpid()) + "_" + std::to_string(events);
    Conn admin = Connect(BaseURL());
    if (PQstatus(admin.get()) != CONNECTION_OK) {
      error = PQerrorMessage(admin.get());
      return;
    }
    // Streams of one size share this name within the process, and each benchmark call builds a new
    // one, so a leftover schema is dropped first, with its tables.
    if (!Exec(admin.get(), "DROP SCHEMA IF EXISTS " + schema + " CASCADE") ||
        !Exec(admin.get(), "CREATE SCHEMA " + schema)) {
      error = "cannot create the schema";
      return;
    }
    // search_path travels in the connection options, so connections opened from url resolve
    // unqualified table names in this schema. The raw INSERT and SELECT depend on it, as they name
    // no schema.
    auto with = sql::ConnInfoWith(BaseURL(), {{"options", "-c search_path=" + schema}});
    if (!with) {
      error = with.error().Message();
      return;
    }
    url = *with;
    auto opened = sql::Db::Open(sql::Dialect::kPostgreSQL, url);
    if (!opened) {
      error = opened.error().Message();
      return;
    }
    db = *opened;
    auto migrated = darovidiz::migrations::MigrateTo(darovidiz::platform::sync::Background(), db,
                                                     sql::Dialect::kPostgreSQL,
                                                     darovidiz::migrations::kHeadRevision);
    if (!migrated) {
      error = migrated.error().Message();
      return;
    }
    auto made = store::sqlstore::New(db, "postgresql");
    if (!made) {
      error = made.error().Message();
      return;
    }
    st = std::move(*made);
    auto s = service::New(st.get());
    if (!s) {
      error = s.error().Message();
      return;
    }
    svc.emplace(std::move(*s));
    if (!SeedRootGoal(*svc)) {
      error = "cannot create the root goal";
      return;
    }
    Conn c = Connect(url);
    if (!Exec(c.get(), "BEGIN")) return;
    const char* insert =
        "INSERT INTO continuity_events (id, workspace, root_goal_id, sequence, event_type, "
        "aggregate_type, aggregate_id, aggregate_version, payload, actor_id, idempotency_key, "
        "session_id, occurred_at, created_at) VALUES ($1, 'ws-1', 'goal-root', $2, "
        "'goal.updated', 'goal', 'goal-root', $2, $3, 'agent-1', NULL, 'sess-1', "
        "'2024-05-01T10:00:00.000250Z', '2024-05-01T10:00:00.000250Z')";
    PGresult* prepared = PQprepare(c.get(), "insert", insert, 0, nullptr);
    PQclear(prepared);
    // Starts at 2 because sequence 1 belongs to the goal's creation: for 1,000 events the loop
    // inserts 999 rows, 2 to 1000.
    for (int64_t seq = 2; seq <= events; ++seq) {
      const std::string id = "bench-event-" + std::to_string(seq);
      const std::string number = std::to_string(seq);
      const std::string payload = BenchEventPayload(id, seq);
      // Parameters go as text and the server converts them; $2 fills both sequence and
      // aggregate_version. The strings must live until PQexecPrepared returns, as values holds
      // bare pointers.
      const char* values[] = {id.c_str(), number.c_str(), payload.c_str()};
      PGresult* r = PQexecPrepared(c.get(), "insert", 3, values, nullptr, nullptr, 0);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) {
        error = PQerrorMessage(c.get());
        return;
      }
    }
    // Moves the goal's version to the last inserted sequence in the same transaction as the rows,
    // so both become visible together. The first resume expects this number.
    if (!Exec(c.get(), "UPDATE goals SET stream_version = " + std::to_string(events) +
                           " WHERE id = 'goal-root'") ||
        !Exec(c.get(), "COMMIT")) {
      error = "cannot seed the stream";
      return;
    }
    version = events;
  }
  ~PostgresStream() {
    // The service goes first, since it was given a plain pointer to the store. The schema goes
    // last, over a fresh connection, after the store and database handle are closed.
    svc.reset();
    if (st) (void)st->Close();
    (void)db.Close();
    Conn admin = Connect(BaseURL());
    if (PQstatus(admin.get()) == CONNECTION_OK) {
      (void)Exec(admin.get(), "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    }
  }
  // A copy's destructor would drop the schema under the stream that still uses it.
  PostgresStream(const PostgresStream&) = delete;
  PostgresStream& operator=(const PostgresStream&) = delete;

  std::string schema, url, error;
  sql::Db db;
  std::unique_ptr<store::sqlstore::Store> st;
  std::optional<service::Service> svc;
  int64_t version = 0;
};

// Whether the stream is ready and read once, as a daemon that has read it before; skips the
// benchmark otherwise.
bool Warmed(benchmark::State& state, PostgresStream& stream) {
  if (!stream.error.empty()) {
    state.SkipWithError(stream.error.c_str());
    return false;
  }
  if (!stream.svc->History({}, AgentMeta(""), core::HistoryQuery{"goal-root", 0, 0})) {
    state.SkipWithError("the first read failed");
    return false;
  }
  return true;
}

void BM_PostgresHistory(benchmark::State& state) {
  PostgresStream stream(state.range(0));
  if (!Warmed(state, stream)) return;
  size_t read = 0;
  for (auto _ : state) {
    auto events = stream.svc->History({}, AgentMeta(""), core::HistoryQuery{"goal-root", 0, 0});
    if (!events) {
      state.SkipWithError(events.error().Message().c_str());
      break;
    }
    read = events->size();
  }
  state.counters["events"] = static_cast<double>(read);
}
// Wall time, because the server works in another process whose CPU time this one's clock doesn't
// count.
BENCHMARK(BM_PostgresHistory)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PostgresResumeGoal(benchmark::State& state) {
  PostgresStream stream(state.range(0));
  if (!Warmed(state, stream)) return;
  // Restarting at 1 repeats no key within a stream, because each call of this function builds a
  // new schema.
  int64_t n = 0;
  for (auto _ : state) {
    auto r = stream.svc->ResumeGoal({}, AgentMeta("resume-key-" + std::to_string(++n)),
                                    RootResume(stream.version));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    // A resume appends an event, so the version just returned is the one the next resume must
    // expect.
    stream.version = r->stream_version;
  }
  state.counters["events"] = static_cast<double>(stream.version);
}
BENCHMARK(BM_PostgresResumeGoal)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The raw reference: the same rows, id and payload, read in sequence order with libpq.
void BM_PostgresRawEventRows(benchmark::State& state) {
  PostgresStream stream(state.range(0));
  if (!stream.error.empty()) {
    state.SkipWithError(stream.error.c_str());
    return;
  }
  Conn c = Connect(stream.url);
  PGresult* prepared = PQprepare(c.get(), "rows",
                                 "SELECT id, payload FROM continuity_events WHERE workspace = $1 "
                                 "AND root_goal_id = $2 AND sequence > $3 ORDER BY sequence",
                                 0, nullptr);
  PQclear(prepared);
  size_t read = 0, bytes = 0;
  for (auto _ : state) {
    // Sequence above 0 takes in the whole stream, whose first event has sequence 1.
    const char* values[] = {"ws-1", "goal-root", "0"};
    PGresult* r = PQexecPrepared(c.get(), "rows", 3, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      state.SkipWithError(PQerrorMessage(c.get()));
      PQclear(r);
      break;
    }
    read = static_cast<size_t>(PQntuples(r));
    for (int i = 0; i < PQntuples(r); ++i) {
      // Handing the values to the benchmark library keeps the compiler from dropping this walk.
      // They live inside the result, so it comes before PQclear.
      bytes += static_cast<size_t>(PQgetlength(r, i, 0) + PQgetlength(r, i, 1));
      benchmark::DoNotOptimize(PQgetvalue(r, i, 1));
    }
    PQclear(r);
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["events"] = static_cast<double>(read);
}
BENCHMARK(BM_PostgresRawEventRows)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Checked after the arguments, so an unrecognized flag still exits with 1, while a missing
  // server URL ends the run with 0.
  if (BaseURL().empty()) {
    std::printf(
        "PostgreSQL benchmarks skipped: DAROVIDIZ_TEST_POSTGRES_URL is unset (run them through "
        "scripts/with-postgres.sh)\n");
    return 0;
  }
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const int64_t events : {1000, 10000}) {
    // The closing slash keeps the sizes apart: /1000 begins /10000 too, /1000/ does not.
    const std::string arg = "/" + std::to_string(events) + "/";
    const double raw = reporter.MsPerIteration("BM_PostgresRawEventRows" + arg);
    for (const char* name : {"BM_PostgresHistory", "BM_PostgresResumeGoal"}) {
      const double ms = reporter.MsPerIteration(name + arg);
      // A time of 0 leaves the line out, which also guards the division. With 12 ms for the
      // service and 4 ms for the raw rows it ends in x3.0.
      if (ms > 0 && raw > 0) {
        std::printf("%s over %lld events: %.3f ms, raw libpq rows %.3f ms, ratio x%.1f\n", name,
                    static_cast<long long>(events), ms, raw, ms / raw);
      }
    }
  }
  for (const char* name :
       {"BM_PostgresHistory", "BM_PostgresResumeGoal", "BM_PostgresRawEventRows"}) {
    const double small = reporter.MsPerIteration(std::string(name) + "/1000/");
    const double large = reporter.MsPerIteration(std::string(name) + "/10000/");
    if (small > 0 && large > 0) {
      std::printf("%s: x%.1f from 1,000 to 10,000 events (x10 is linear)\n", name, large / small);
    }
  }
  return 0;
}
