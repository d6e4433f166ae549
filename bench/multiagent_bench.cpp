// The relation projection of the message store (the count and the latest message of a parent
// and its child, as every listed child task reads it) for 256 parent/child pairs over 1,000 and
// 100,000 messages, beside raw SQLite running the same two statements, prepared once, on the
// same file and index. Each iteration projects all 256 pairs; the run ends with the ratio of the
// rates and the time per pair at both sizes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.h"
#include "brief.h"
#include "runtimepolicy/delegation/message.h"

namespace {

using namespace darovidiz::bench;
namespace delegation = darovidiz::runtimepolicy::delegation;

// Both message counts leave no pair empty: 1,000 messages give pairs 0 to 231 four each and the
// rest three, and 100,000 give 391 or 390 each. The loops below count a pair without a latest
// message as a failure, so a size under 256 would end the run.
constexpr int kPairs = 256;

// Fill and both benchmarks build the ids through these two functions; a query finds its rows only
// while the spelling is the same on both sides.
std::string ParentOf(int pair) { return "parent-" + std::to_string(pair); }
std::string ChildOf(int pair) { return "multiagent-child-" + std::to_string(pair); }

// A message file made by the store, filled with messages spread over the pairs, both ways.
struct Fixture {
  // Declared first, so it is destroyed last, after the store that has its file in this directory.
  Dir dir{"multiagent-bench"};
  std::string path;
  std::unique_ptr<delegation::MessageStore> store;

  // Makes the schema through the store, then inserts the rows over a second connection while the
  // store stays open. Returns false at the first failed step it tests; rows not yet committed are
  // rolled back when that connection closes.
  bool Fill(int64_t messages) {
    path = dir.path() + "/messages.sqlite3";
    auto made = delegation::MessageStore::New(path);
    if (!made) return false;
    store = std::move(*made);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(db, sqlite3_close_v2);
    // One transaction around all inserts; otherwise each of up to 100,000 rows would be a commit
    // of its own.
    Exec(db, "BEGIN IMMEDIATE");
    Stmt insert = Prepare(db,
                          "INSERT INTO rsi_messages (message_id, source_session_id, "
                          "target_session_id, kind, body_digest, status, created_at_ms, "
                          "updated_at_ms) VALUES (?, ?, ?, ?, ?, 'delivered', ?, ?)");
    const std::string digest(64, 'a');
    for (int64_t i = 0; i < messages; ++i) {
      const int pair = static_cast<int>(i % kPairs);
      // The direction flips after each full round of pairs. Message 300 belongs to pair 44 (300 %
      // 256) in round 1, so it goes from child to parent as a result; message 44, in round 0, was
      // the instruction to that child.
      const bool down = (i / kPairs) % 2 == 0;
      const std::string source = down ? ParentOf(pair) : ChildOf(pair);
      sqlite3_stmt* s = insert.get();
      BindText(s, 1, delegation::StoredMessageID(source, "m-" + std::to_string(i)));
      BindText(s, 2, source);
      BindText(s, 3, down ? ChildOf(pair) : ParentOf(pair));
      BindText(s, 4, down ? "instruction" : "result");
      BindText(s, 5, digest);
      // The time grows by 1 ms per message, so the latest message of a pair is the one with the
      // highest i. With 1,000 messages that is number 768 for pair 0, a result from the child.
      sqlite3_bind_int64(s, 6, 1'700'000'000'000 + i);
      sqlite3_bind_int64(s, 7, 1'700'000'000'000 + i);
      if (!Run(s)) return false;
    }
    Exec(db, "COMMIT");
    return true;
  }
};

// Filling happens before the timed loop, so only the projections are measured.
void BM_ProjectRelation(benchmark::State& state) {
  Fixture f;
  if (!f.Fill(state.range(0))) {
    state.SkipWithError("fill failed");
    return;
  }
  const darovidiz::platform::sync::Context ctx;
  int64_t seen = 0;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      // The two ids are built inside the timed loop here and in the raw benchmark, so their cost
      // falls on both sides of the ratio.
      auto got = f.store->ProjectRelation(ctx, ParentOf(pair), ChildOf(pair));
      if (!got || !got->latest) {
        state.SkipWithError("projection failed");
        return;
      }
      seen += got->count;
      benchmark::DoNotOptimize(got->latest->body_digest.data());
    }
  }
  benchmark::DoNotOptimize(seen);
  // An item is one pair, not one pass over all 256, so the reported rate is pairs per second.
  state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_ProjectRelation)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(1.0))
    ->UseRealTime();

void BM_RawRelation(benchmark::State& state) {
  Fixture f;
  if (!f.Fill(state.range(0))) {
    state.SkipWithError("fill failed");
    return;
  }
  // Closes the store first, so the raw connection works on the file without it.
  f.store.reset();
  sqlite3* db = nullptr;
  if (sqlite3_open(f.path.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(db, sqlite3_close_v2);
  // The busy timeout and the synchronous level belong to a connection and not to the file, so this
  // new connection has to set them itself.
  Exec(db, "PRAGMA busy_timeout = 5000");
  Exec(db, "PRAGMA journal_mode = WAL");
  Exec(db, "PRAGMA synchronous = FULL");
  Stmt count = Prepare(db,
                       "SELECT count(*) FROM rsi_messages WHERE ((source_session_id = ? AND "
                       "target_session_id = ?) OR (source_session_id = ? AND target_session_id "
                       "= ?)) AND status <> 'rejected'");
  // The message id breaks ties between equal times so that the order is total; in this data the
  // times all differ.
  Stmt latest = Prepare(db,
                        "SELECT source_session_id, target_session_id, kind, body_digest, status, "
                        "created_at_ms, updated_at_ms FROM rsi_messages WHERE "
                        "((source_session_id = ? AND target_session_id = ?) OR "
                        "(source_session_id = ? AND target_session_id = ?)) AND status <> "
                        "'rejected' ORDER BY created_at_ms DESC, message_id DESC LIMIT 1");
  if (!count || !latest) {
    state.SkipWithError("prepare failed");
    return;
  }
  // The four parameters cover both directions of the OR: parent to child, then child to parent.
  auto bind = [](sqlite3_stmt* s, const std::string& parent, const std::string& child) {
    BindText(s, 1, parent);
    BindText(s, 2, child);
    BindText(s, 3, child);
    BindText(s, 4, parent);
  };
  int64_t seen = 0;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      const std::string parent = ParentOf(pair), child = ChildOf(pair);
      bind(count.get(), parent, child);
      if (sqlite3_step(count.get()) != SQLITE_ROW) {
        state.SkipWithError("count failed");
        return;
      }
      seen += sqlite3_column_int64(count.get(), 0);
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next pair depends on this.
      sqlite3_reset(count.get());
      bind(latest.get(), parent, child);
      if (sqlite3_step(latest.get()) != SQLITE_ROW) {
        state.SkipWithError("latest failed");
        return;
      }
      // Reads all seven columns before the reset, which ends the life of the returned pointers.
      for (int c = 0; c < 7; ++c) benchmark::DoNotOptimize(sqlite3_column_text(latest.get(), c));
      sqlite3_reset(latest.get());
    }
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_RawRelation)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(1.0))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = InterleavedArguments(argc, argv);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* size : {"1000", "100000"}) {
    const std::string what =
        std::string("relation projections of 256 pairs over ") + size + " messages";
    PrintRatio(reporter, what.c_str(), "ProjectRelation",
               std::string("BM_ProjectRelation/") + size + "/",
               std::string("BM_RawRelation/") + size + "/");
    const double ms = reporter.MsPerIteration(std::string("BM_ProjectRelation/") + size + "/");
    // The time is for a pass over all pairs: 0.512 ms becomes 1000 * 0.512 / 256 = 2.00 us per
    // pair.
    if (ms > 0) std::printf("  %.2f us per pair\n", 1000.0 * ms / kPairs);
  }
  return 0;
}
