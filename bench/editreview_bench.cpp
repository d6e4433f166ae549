// Edit reviews per second of a session with N journalled turns of 16 verified receipts each
// (N = 10 and 50). Beside it, on the same files, the raw reference reads what the review must
// read with SQLite and RapidJSON: the scope's journal entries, then each turn's progress row with
// its execution state parsed. The run ends with the ratios and the growth from 10 to 50 turns.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/testing_service.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host/history/edit_review.h"
#include "sessionhost/host/history/history_reads.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionjournal/sessionjournal.h"

#include "bench_support.h"
#include "brief.h"
#include "idle_provider.h"

namespace {

using namespace darovidiz::bench;
namespace host = darovidiz::sessionhost::host;
namespace sh = darovidiz::sessionhost;
namespace sync = darovidiz::platform::sync;
namespace errors = darovidiz::platform::errors;
namespace core = darovidiz::core;
namespace journal = darovidiz::sessionjournal;
namespace publicedit = darovidiz::publicedit;

// Measures how long the host takes to build an edit review of one session, against plain SQLite
// and RapidJSON reads of the same database files. Rig writes the session through the real runtime
// store and journal and holds a host over them; BM_ReviewEdits times that host. BM_RawReview lets
// a Rig write the files and close them, then opens them again through Raw and times its queries.
// The workspace, actor, host and session ids are literals repeated across the fake core, Rig and
// Raw, and they have to agree, or the queries find no rows.
const std::string kSession = "session_1";

// Every session is one of the host's workspace and actor.
class ScopedCore : public core::fakes::RefusingService {
 public:
  // Echoes whatever id was asked for, with the ws_1 and actor_1 that Rig also puts in
  // host::Options and in the journal scope.
  errors::Result<core::SessionReceipt> GetSession(const core::CallContext&,
                                                  const core::CommandMeta&,
                                                  std::string_view session_id) override {
    core::SessionReceipt r;
    r.session.session.session_id = std::string(session_id);
    r.session.session.workspace_id = "ws_1";
    r.session.session.actor.actor_id = "actor_1";
    r.workspace.workspace_id = "ws_1";
    r.actor.actor_id = "actor_1";
    return r;
  }
};

// Receipt("turn-100", 3) has the id edit_turn-100_3 and the path src/turn-100_3.cpp, so no two
// receipts of a session share either.
publicedit::Receipt Receipt(const std::string& key, int64_t sequence) {
  publicedit::Receipt r;
  r.id = "edit_" + key + "_" + std::to_string(sequence);
  r.sequence = sequence;
  r.workspace_id = "ws_1";
  r.session_id = kSession;
  r.turn_id = host::CanonicalTurnID(kSession, key);
  r.host_id = "codex";
  r.generation = 2;
  r.goal_id = "goal_1";
  r.path = "src/" + key + "_" + std::to_string(sequence) + ".cpp";
  r.kind = "modify";
  r.old_exists = true;
  r.new_exists = true;
  r.old_text = "int f() { return 1; }\n";
  r.new_text = "int f() { return 2; }\n";
  // Both digests are computed from the texts above, so an edited sample text keeps a matching
  // hash.
  r.before_sha256 = darovidiz::platform::crypto::SHA256Hex(r.old_text);
  r.after_sha256 = darovidiz::platform::crypto::SHA256Hex(r.new_text);
  r.verification = std::string(publicedit::kVerification);
  r.provenance = std::string(publicedit::kProvenance);
  r.evidence_state = std::string(publicedit::kEvidenceComplete);
  return r;
}

// A session of one segment on codex at generation 2 with N completed turns, each journalled
// with its ownership and its 16 verified receipts.
struct Rig {
  // A failed step simply returns and leaves h_ null, which is the only sign of failure the
  // benchmarks test. The host therefore stays in a local until every turn is journalled, and is
  // moved into h_ last.
  Rig(const Dir& dir, int64_t turns) {
    auto s =
        sh::OpenRuntimeStore(sync::Background(), dir.path() + "/session-runtime.db", {"codex"});
    if (!s) return;
    store = std::move(*s);
    auto j = journal::Journal::New(dir.path() + "/session-journal.db");
    if (!j) return;
    raw_journal = std::move(*j);
    adapter = std::make_unique<host::JournalAdapter>(raw_journal.get());
    host::Options o;
    o.workspace.workspace_id = "ws_1";
    o.actor.actor_id = "actor_1";
    o.default_host_id = "codex";
    o.runtime_store = store.get();
    auto h = host::Host::New(&core, adapter.get(), &provider, o);
    if (!h) return;
    auto ensured = store->Ensure(sync::Background(), kSession, "codex", "op_1");
    if (!ensured) return;
    if (!store->Activate(sync::Background(), {.session_id = kSession,
                                              .ordinal = 1,
                                              .expected_generation = ensured->generation,
                                              .operation_id = "op_2",
                                              .provider_handle = "acph_x"}))
      return;
    for (int64_t t = 0; t < turns; ++t) {
      // Counting from 100 keeps the keys equally long: 50 turns run from turn-100 to turn-149, so
      // they also sort as text in the order they were made.
      const std::string key = "turn-" + std::to_string(100 + t);
      journal::Identity id;
      id.scope = {"ws_1", "actor_1", "codex"};
      // Ordinal 1 is the segment activated above; the turns are filed under that segment's key,
      // not under the bare session id.
      id.session_handle = host::RuntimeSegmentJournalKey(kSession, 1);
      id.idempotency_key = key;
      id.request_fingerprint = std::string(64, 'a');
      if (!raw_journal->Begin(sync::Background(), id, std::nullopt, std::nullopt)) return;
      journal::PublicEvent ownership;
      ownership.kind = "execution";
      ownership.execution = journal::Execution{};
      ownership.execution->stage = "ownership";
      // The same generation is written in Receipt() and in the completion receipt below; change
      // the three together.
      ownership.execution->generation = 2;
      if (!raw_journal->AppendPublicEvent(sync::Background(), id, ownership)) return;
      journal::PublicEvent edits;
      edits.kind = "execution";
      edits.execution = journal::Execution{};
      edits.execution->stage = "edits";
      edits.execution->edits = publicedit::Projection{};
      // Sequences run from 1 to 16. BM_RawReview multiplies by the same 16 when it checks its
      // count.
      for (int64_t r = 1; r <= 16; ++r) edits.execution->edits->receipts.push_back(Receipt(key, r));
      if (!raw_journal->AppendPublicEvent(sync::Background(), id, edits)) return;
      // The JSON is joined without escaping, so the ids put into it must need none. Its id comes
      // from the same CanonicalTurnID call as the turn_id of the edit receipts, which ties the two
      // together.
      const std::string receipt = R"({"id":")" + host::CanonicalTurnID(kSession, key) +
                                  R"(","session_id":")" + kSession +
                                  R"(","generation":2,"status":"completed"})";
      if (!raw_journal->CompleteOutcome(sync::Background(), id, receipt, "completed")) return;
    }
    h_ = std::move(*h);
  }
  // The host goes first because it was built on raw pointers to the adapter, the provider and the
  // store. The tests for null cover a constructor that stopped half way.
  ~Rig() {
    if (h_) (void)h_->Close(sync::Background());
    h_.reset();
    if (raw_journal) (void)raw_journal->Close();
    if (store) (void)store->Close();
  }

  ScopedCore core;
  IdleProvider provider;
  std::unique_ptr<sh::SQLiteRuntimeStore> store;
  std::unique_ptr<journal::Journal> raw_journal;
  std::unique_ptr<host::JournalAdapter> adapter;
  std::unique_ptr<host::Host> h_;
};

// The benchmark library may call this several times while it settles the iteration count, and each
// call builds a new session outside the timed loop. dir is declared before rig, so the databases
// are closed before dir is destroyed.
void BM_ReviewEdits(benchmark::State& state) {
  Dir dir("editreview-bench");
  Rig rig(dir, state.range(0));
  if (!rig.h_) {
    state.SkipWithError("set-up failed");
    return;
  }
  // Twenty untimed reviews let caches fill before the clock starts. Their results are dropped,
  // since a lasting failure shows up in the loop below.
  for (int i = 0; i < 20; ++i)
    (void)rig.h_->History().ReviewEdits(sync::Background(), kSession, "");
  for (auto _ : state) {
    auto review = rig.h_->History().ReviewEdits(sync::Background(), kSession, "");
    // At 50 turns the review shows those that fit its bounds.
    if (!review || review->turns.empty()) {
      state.SkipWithError(review ? "no turns" : review.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(review->edits);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReviewEdits)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(1.0))
    ->UseRealTime();

struct Raw {
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> runtime{nullptr, sqlite3_close_v2};
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> journal{nullptr, sqlite3_close_v2};
  // Declared after the connections, so the statements are destroyed before the databases they were
  // prepared on.
  Stmt segments, entries, progress;
  bool Open(const std::string& dir) {
    sqlite3* r = nullptr;
    sqlite3* j = nullptr;
    // SQLite creates a database that does not exist, so a wrong directory is not noticed here but
    // when a statement names a table that is not there.
    if (sqlite3_open((dir + "/session-runtime.db").c_str(), &r) != SQLITE_OK) return false;
    runtime.reset(r);
    if (sqlite3_open((dir + "/session-journal.db").c_str(), &j) != SQLITE_OK) return false;
    journal.reset(j);
    segments = Prepare(r,
                       "SELECT ordinal, generation, host_id, status FROM runtime_segments WHERE "
                       "session_id=? ORDER BY ordinal");
    entries = Prepare(j,
                      "SELECT session_handle, idempotency_key, status, receipt, created_at_ms "
                      "FROM session_turn_journal WHERE workspace_id=? AND agent_id=? AND "
                      "host_id=? ORDER BY updated_at_ms DESC");
    progress = Prepare(j,
                       "SELECT execution_json FROM session_turn_progress WHERE workspace_id=? "
                       "AND agent_id=? AND host_id=? AND session_handle=? AND idempotency_key=?");
    return segments && entries && progress;
  }
  // One review's reads; the number of receipts seen.
  size_t Read() {
    BindText(segments.get(), 1, kSession);
    // The rows are only stepped through; no column is read.
    while (sqlite3_step(segments.get()) == SQLITE_ROW) {
    }
    // A statement must be reset before it can be bound again, which the next Read does.
    sqlite3_reset(segments.get());
    BindText(entries.get(), 1, "ws_1");
    BindText(entries.get(), 2, "actor_1");
    BindText(entries.get(), 3, "codex");
    std::vector<std::pair<std::string, std::string>> turns;
    while (sqlite3_step(entries.get()) == SQLITE_ROW) {
      // Copied into strings because SQLite's column pointers last only until the next step.
      turns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(entries.get(), 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(entries.get(), 1)));
      rapidjson::Document receipt;
      // A blob carries no terminating zero, so its length is passed along. The parsed document is
      // thrown away: only the cost of parsing matters here.
      receipt.Parse(static_cast<const char*>(sqlite3_column_blob(entries.get(), 3)),
                    sqlite3_column_bytes(entries.get(), 3));
    }
    sqlite3_reset(entries.get());
    size_t receipts = 0;
    for (const auto& [handle, key] : turns) {
      BindText(progress.get(), 1, "ws_1");
      BindText(progress.get(), 2, "actor_1");
      BindText(progress.get(), 3, "codex");
      BindText(progress.get(), 4, handle);
      BindText(progress.get(), 5, key);
      if (sqlite3_step(progress.get()) == SQLITE_ROW) {
        rapidjson::Document state;
        state.Parse(reinterpret_cast<const char*>(sqlite3_column_text(progress.get(), 0)));
        // The parse error is tested first because HasMember may only be asked of a JSON object,
        // which a failed parse does not give.
        if (!state.HasParseError() && state.HasMember("edits"))
          receipts += state["edits"]["receipts"].Size();
      }
      sqlite3_reset(progress.get());
    }
    return receipts;
  }
};

void BM_RawReview(benchmark::State& state) {
  Dir dir("editreview-bench");
  {
    // The inner block ends before Raw opens anything, so Rig's destructor has by then closed the
    // host, the journal and the store.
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
  for (int i = 0; i < 20; ++i) (void)raw.Read();
  for (auto _ : state) {
    // 10 turns must give 160 receipts and 50 turns 800; any other number means the queries did not
    // read what Rig wrote.
    if (raw.Read() != static_cast<size_t>(state.range(0) * 16)) {
      state.SkipWithError("wrong receipt count");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawReview)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(1.0))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatio(reporter, "edit review, 10 turns x 16 receipts", "host", "BM_ReviewEdits/10/",
             "BM_RawReview/10/");
  PrintRatio(reporter, "edit review, 50 turns x 16 receipts", "host", "BM_ReviewEdits/50/",
             "BM_RawReview/50/");
  // Zero stands for a size that did not run, for instance because of a filter on the command line;
  // the growth line is then left out.
  double ten = 0, fifty = 0;
  for (const auto& [name, rates] : reporter.rates_) {
    if (name.starts_with("BM_ReviewEdits/10/")) ten = rates.real;
    if (name.starts_with("BM_ReviewEdits/50/")) fifty = rates.real;
  }
  // These are rates, so the smaller session's goes on top to give a ratio of times: 1000 reviews
  // per second against 200 prints 5.00x.
  if (ten > 0 && fifty > 0)
    std::printf("edit review growth from 10 to 50 turns: %.2fx the time (5.00x is linear)\n",
                ten / fifty);
  return 0;
}
