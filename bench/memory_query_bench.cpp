// Memory recall over one root goal stream of 1,000 and of 10,000 memories in a Core SQLite
// database: QueryMemories with a four-word query (BM25 over every candidate, near-duplicate
// suppression, the default limit of 50), and without query text (loading and ordering only);
// beside SQLite's own full-text ranking, FTS5's bm25(), over the same texts in a table of its
// own in the same run (MATCH on the four words, ORDER BY bm25, LIMIT 50).
//
// The memories are short texts of all four kinds drawn deterministically from small word lists.
// The run ends with each query's time at both sizes and how it grows from 1,000 to 10,000.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/goal.h"
#include "internal/domain/memory.h"
#include "service/memory_rank.h"
#include "service/normalize.h"
#include "service/service.h"
#include "service/sqlcodec.h"
#include "store/sqlite/sqlite.h"

#include "bench_support.h"

namespace {

using namespace darovidiz::bench;

namespace domain = darovidiz::domain;
namespace canonical = darovidiz::canonical;
namespace service = darovidiz::service;
namespace store = darovidiz::store;
namespace errors = darovidiz::platform::errors;
using darovidiz::platform::time::Instant;

constexpr const char* kQuery = "deploy staging database migration";
// The same words as an FTS5 query: any of them.
constexpr const char* kFTSQuery = "deploy OR staging OR database OR migration";
// 2026-01-01T00:00:00Z.
constexpr int64_t kBaseSeconds = 1767225600;

// A small deterministic generator (64-bit LCG, high bits), the same on every platform.
class Words {
 public:
  explicit Words(uint64_t seed) : state_(seed) {}
  uint64_t Next(uint64_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state_ >> 33) % bound;
  }
  template <size_t N>
  std::string Pick(const char* const (&list)[N]) {
    return list[Next(N)];
  }

 private:
  uint64_t state_;
};

constexpr const char* kServices[] = {"api gateway",     "billing service", "search index",
                                     "session host",    "auth proxy",      "job runner",
                                     "staging cluster", "database",        "web client",
                                     "mobile app",      "cache layer",     "build pipeline"};
constexpr const char* kPredicates[] = {"uses",        "depends on", "deploys to", "runs on",
                                       "is owned by", "logs to",    "reads from", "writes to"};
constexpr const char* kObjects[] = {"postgres 15",   "redis",           "the blue-green rollout",
                                    "kubernetes",    "team platform",   "s3 bucket logs",
                                    "port 8443",     "nightly backups", "the staging region",
                                    "feature flags", "a canary deploy", "schema migration v42"};
constexpr const char* kVerbs[] = {"Deployed", "Rolled back", "Migrated", "Debugged",
                                  "Reviewed", "Tested",      "Profiled", "Restarted"};
constexpr const char* kPeople[] = {"ana", "bo", "chen", "dara", "eli", "fay", "deploy-bot"};
constexpr const char* kSteps[] = {
    "run the test suite",   "tag the release",     "back up the database", "drain the old pods",
    "check the error rate", "apply the migration", "notify the channel"};

domain::MemoryPayload Payload(Words& w, int i) {
  switch (w.Next(4)) {
    case 0: {
      domain::EpisodicMemoryPayload p;
      p.episode_id = "ep-" + std::to_string(i);
      p.summary = w.Pick(kVerbs) + " the " + w.Pick(kServices) + " after " + w.Pick(kObjects);
      p.occurred_at = Instant{kBaseSeconds + i * 60, 0};
      p.participants = {w.Pick(kPeople), w.Pick(kPeople)};
      p.details = canonical::Object{{"ticket", "OPS-" + std::to_string(1000 + w.Next(9000))}};
      return {p};
    }
    case 1: {
      domain::ProceduralMemoryPayload p;
      p.procedure = "Release the " + w.Pick(kServices);
      p.applicability = "when " + w.Pick(kObjects) + " changes";
      for (int64_t s = 1; s <= 3; ++s) {
        domain::ProcedureStep step;
        step.ordinal = s;
        step.instruction = w.Pick(kSteps);
        p.steps.push_back(step);
      }
      return {p};
    }
    case 2: {
      domain::WorkingMemoryPayload p;
      p.key = "note-" + std::to_string(i);
      p.value = canonical::Value(w.Pick(kVerbs) + " " + w.Pick(kServices) + " next");
      p.purpose = "keep track of " + w.Pick(kObjects);
      return {p};
    }
    default: {
      domain::SemanticMemoryPayload p;
      p.subject = w.Pick(kServices);
      p.predicate = w.Pick(kPredicates);
      p.object = canonical::Value(w.Pick(kObjects));
      p.confidence = 0.5 + 0.05 * static_cast<double>(w.Next(10));
      return {p};
    }
  }
}

domain::MemoryRecord Memory(Words& w, int i) {
  domain::MemoryRecord r;
  r.memory_id = "mem-" + std::to_string(i);
  r.workspace_id = "ws-1";
  r.visibility = "shared";
  r.payload = Payload(w, i);
  r.provenance.kind = "agent";
  r.provenance.actor_id = "agent-1";
  r.provenance.captured_at = Instant{kBaseSeconds + i * 60, 0};
  r.temporal.valid_from = r.provenance.captured_at;
  r.temporal.transaction_from = r.provenance.captured_at;
  return r;
}

// The text of a memory as the ranking reads it, for the FTS5 table.
std::string MemoryText(const domain::MemoryRecord& r) {
  auto object = domain::MemoryPayload::ToCanonical(*r.payload);
  std::string text;
  if (object) service::CollectMemoryText(service::NormalizeRequestJSON(*object), text);
  return text;
}

// A clock that always reads the same instant.
class FixedClock final : public darovidiz::platform::time::Clock {
 public:
  explicit FixedClock(Instant at) : at_(at) {}
  Instant Now() const override { return at_; }

 private:
  Instant at_;
};

errors::Status Exec(store::Tx& tx, std::string_view statement,
                    std::initializer_list<darovidiz::platform::sql::Param> args) {
  auto done = tx.Exec(darovidiz::platform::sql::Rebind(tx.Dialect(), statement), args);
  if (!done) return errors::Fail(done.error());
  return {};
}

// The root goal "root-1" with user-1 as a member, and n memories in its stream, written in one
// transaction.
errors::Status Seed(store::Repository& repo, int n) {
  store::CommandCallbacks callbacks;
  callbacks.replay = [](store::Tx&,
                        const store::IdempotencyRecord& r) -> errors::Result<std::string> {
    return r.response;
  };
  callbacks.execute = [&](store::Tx& tx) -> errors::Result<store::IdempotencyRecord> {
    const Instant created{kBaseSeconds, 0};
    const std::string at = darovidiz::platform::time::FormatRFC3339Micros(created);
    domain::Goal goal;
    goal.goal_id = "root-1";
    goal.workspace_id = "ws-1";
    goal.owner_agent_id = "user-1";
    goal.title = "Run the platform";
    goal.description = "Keep the services deployed";
    goal.status = "active";
    goal.created_at = created;
    goal.updated_at = created;
    domain::CompletionCriterion criterion;
    criterion.criterion_id = "c-1";
    criterion.description = "Every service deployed";
    criterion.updated_at = created;
    goal.criteria.push_back(criterion);
    std::string snapshot = DZ_TRY(service::EncodeProjector(goal));
    const auto json = [&](std::string_view text) {
      return service::JSONArgument(tx.Dialect(), text);
    };
    DZ_TRY(Exec(tx,
                "INSERT INTO goals (id, workspace, root_goal_id, parent_goal_id, owner_id, "
                "created_session_id, title, description, required_for_parent, status, "
                "constraints, criteria, tags, metadata, goal_version, stream_version, created_at, "
                "updated_at, status_changed_at) VALUES ('root-1', 'ws-1', NULL, NULL, 'user-1', "
                "NULL, ?, ?, 1, 'active', ?, ?, ?, ?, 1, 1, ?, ?, ?)",
                {goal.title, goal.description, json("[]"), json("[]"), json("[]"), json("{}"), at,
                 at, at}));
    DZ_TRY(Exec(tx,
                "INSERT INTO goal_revisions (id, workspace, goal_id, revision, snapshot, "
                "session_id, created_at) VALUES ('rev-root-1-1', 'ws-1', 'root-1', 1, ?, NULL, ?)",
                {json(snapshot), at}));
    DZ_TRY(Exec(tx,
                "INSERT INTO goal_memberships (id, workspace, goal_id, member_id, role, status, "
                "metadata, created_at, updated_at) VALUES ('m-1', 'ws-1', 'root-1', 'user-1', "
                "'owner', 'active', ?, ?, ?)",
                {json("{}"), at, at}));
    Words words(42);
    for (int i = 0; i < n; ++i) {
      domain::MemoryRecord r = Memory(words, i);
      std::string record = DZ_TRY(service::EncodeProjector(r));
      canonical::Value object = DZ_TRY(domain::MemoryPayload::ToCanonical(*r.payload));
      std::string payload = DZ_TRY(service::EncodeCanonical(object));
      const std::string from =
          darovidiz::platform::time::FormatRFC3339Micros(r.temporal.valid_from);
      DZ_TRY(Exec(tx,
                  "INSERT INTO memories (id, workspace, root_goal_id, goal_id, revision, kind, "
                  "visibility, owner_id, status, canonical_key, text, payload, "
                  "canonical_value_hash, valid_from, valid_to, observed_at, recorded_at, "
                  "provenance, confidence, importance, superseded_by, created_at, updated_at) "
                  "VALUES (?, 'ws-1', 'root-1', NULL, 1, ?, 'shared', NULL, 'active', ?, ?, ?, "
                  "?, ?, NULL, NULL, ?, ?, 1.0, 0.0, NULL, ?, ?)",
                  {r.memory_id, r.payload->Kind(), "key-" + r.memory_id, MemoryText(r),
                   json(payload), "hash-" + r.memory_id, from, from, json("{}"), from, from}));
      DZ_TRY(Exec(tx,
                  "INSERT INTO memory_revisions (id, workspace, memory_id, revision, snapshot, "
                  "session_id, created_at) VALUES (?, 'ws-1', ?, 1, ?, NULL, ?)",
                  {r.memory_id + "-r1", r.memory_id, json(record), from}));
    }
    store::IdempotencyRecord receipt;
    receipt.workspace_id = "ws-1";
    receipt.operation = "seed";
    receipt.idempotency_key = "seed";
    receipt.request_hash = "seed";
    receipt.response = "{}";
    receipt.created_at = created;
    return receipt;
  };
  auto done = repo.Command(store::sync::Background(), {"ws-1", "seed", "seed", "seed"}, callbacks);
  if (!done) return errors::Fail(done.error());
  return {};
}

void QueryBench(benchmark::State& state, bool with_text) {
  Dir dir("darovidiz-memory-bench");
  const int n = static_cast<int>(state.range(0));
  auto opened = store::sqlite::Open(dir.path() + "/core.db", 0, /*migrate=*/true);
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  std::unique_ptr<store::sqlstore::Store> repo = std::move(*opened);
  if (auto seeded = Seed(*repo, n); !seeded) {
    state.SkipWithError(seeded.error().Message().c_str());
    (void)repo->Close();
    return;
  }
  service::Options options;
  // After every memory's validity start.
  const FixedClock clock(Instant{kBaseSeconds + 365LL * 86400, 0});
  options.clock = &clock;
  auto made = service::NewWithOptions(repo.get(), options);
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    (void)repo->Close();
    return;
  }
  service::Service& svc = *made;
  darovidiz::core::CommandMeta meta;
  meta.workspace.workspace_id = "ws-1";
  meta.actor.actor_id = "user-1";
  meta.actor.kind = "human";
  darovidiz::core::MemoryQuery query;
  query.root_goal_id = "root-1";
  if (with_text) query.query = kQuery;
  const darovidiz::core::CallContext ctx;
  size_t returned = 0;
  // The first query reads the whole stream (and builds the service's recall index); the timed
  // ones after it are the queries an agent makes turn after turn on an unchanged stream.
  const auto first_start = std::chrono::steady_clock::now();
  if (auto first = svc.QueryMemories(ctx, meta, query); !first) {
    state.SkipWithError(first.error().Message().c_str());
    (void)repo->Close();
    return;
  }
  state.counters["first_query_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start)
          .count();
  for (auto _ : state) {
    auto got = svc.QueryMemories(ctx, meta, query);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    returned = got->size();
    benchmark::DoNotOptimize(got->data());
  }
  state.counters["returned"] = static_cast<double>(returned);
  state.SetItemsProcessed(state.iterations());
  (void)repo->Close();
}

void BM_QueryMemories(benchmark::State& state) { QueryBench(state, true); }
void BM_QueryMemoriesNoText(benchmark::State& state) { QueryBench(state, false); }
BENCHMARK(BM_QueryMemories)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryMemoriesNoText)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FTS5BM25(benchmark::State& state) {
  if (sqlite3_compileoption_used("ENABLE_FTS5") == 0) {
    state.SkipWithError("the system SQLite lacks FTS5");
    return;
  }
  Dir dir("darovidiz-memory-bench");
  const int n = static_cast<int>(state.range(0));
  const std::string path = dir.path() + "/fts.db";
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    state.SkipWithError("cannot open the database");
    sqlite3_close_v2(raw);
    return;
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  if (sqlite3_exec(raw, "CREATE VIRTUAL TABLE memory_text USING fts5(id UNINDEXED, body)", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(raw));
    return;
  }
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  {
    Stmt insert = Prepare(raw, "INSERT INTO memory_text (id, body) VALUES (?, ?)");
    Words words(42);
    for (int i = 0; i < n; ++i) {
      domain::MemoryRecord r = Memory(words, i);
      const std::string text = MemoryText(r);
      sqlite3_bind_text(insert.get(), 1, r.memory_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert.get(), 2, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert.get());
      sqlite3_reset(insert.get());
    }
  }
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  Stmt query = Prepare(raw,
                       "SELECT id, bm25(memory_text) FROM memory_text WHERE memory_text MATCH ? "
                       "ORDER BY bm25(memory_text) LIMIT 50");
  int64_t returned = 0;
  for (auto _ : state) {
    sqlite3_bind_text(query.get(), 1, kFTSQuery, -1, SQLITE_STATIC);
    int64_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_double(query.get(), 1));
      ++rows;
    }
    sqlite3_reset(query.get());
    if (rc != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(raw));
      break;
    }
    returned = rows;
  }
  state.counters["returned"] = static_cast<double>(returned);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FTS5BM25)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* name : {"BM_QueryMemories", "BM_QueryMemoriesNoText", "BM_FTS5BM25"}) {
    const double small = reporter.MsPerIteration(std::string(name) + "/1000/");
    const double large = reporter.MsPerIteration(std::string(name) + "/10000/");
    if (small > 0 && large > 0) {
      std::printf("%s: %.3f ms per query over 1,000 memories, %.3f ms over 10,000 (x%.1f)\n", name,
                  small, large, large / small);
    }
  }
  // Recall against FTS5's bm25() at each size: the time of ours over theirs.
  const std::pair<const char*, const char*> sizes[] = {{"/1000/", "1,000"}, {"/10000/", "10,000"}};
  for (const auto& [size, label] : sizes) {
    const double ours = reporter.MsPerIteration(std::string("BM_QueryMemories") + size);
    const double fts = reporter.MsPerIteration(std::string("BM_FTS5BM25") + size);
    if (ours > 0 && fts > 0) {
      std::printf("QueryMemories/FTS5 bm25() over %s memories: %.2f times its time\n", label,
                  ours / fts);
    }
  }
  return 0;
}
