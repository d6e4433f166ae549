// Progress polls per second of a running turn after its cursor: what each event stream does
// every 50 ms. The session has S segments at generation G, so the turn's journal entry (under
// the last segment's handle of suffix G) is looked for under S x G handles. Beside it, on the
// same two files, two raw references do the reads with SQLite and RapidJSON:
// - the lookups alone, each statement on its own: the session row and its segments, the S x G
//   journal lookups (their handles hashed the same way), the forced-interruption row, the
//   progress row with its JSON members parsed and the events after the cursor;
// - the same lookups as the host makes them: also the session's newest transition and newest
//   forced interruption (which the session it reports carries), a missing entry's look at the
//   expired identities, the session's rows in one read transaction and the journal's in another
//   (each read one snapshot), with the same columns.
// Run at 1 x 1 and 16 x 16; the run ends with the ratios.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/testing_service.h"
#include "platform/crypto/crypto.h"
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

// The rig writes its turn under these two values and both raw readers bind the same ones, so a
// reader given another value finds no turn and its poll returns false.
const std::string kSession = "session_1";
const std::string kKey = "turn-1";

// A running turn on a session of S segments at generation G, with 8 events journalled.
struct Rig {
  // Each step that fails returns early, and h_ is assigned at the very end. A null h_ is thus the
  // sign that some part of the set-up failed, and the benchmarks test it before they use the rig.
  Rig(const Dir& dir, int64_t segments, int64_t generation) {
    // Raw::Open builds the same two file names from the directory, so a rename here has to be made
    // there too.
    const std::string runtime_path = dir.path() + "/session-runtime.db";
    auto s = sh::OpenRuntimeStore(sync::Background(), runtime_path, {"codex"});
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
    if (!(*h)->Connect(sync::Background(), "codex", false)) return;
    // Ensure comes before the direct SQL below, which updates the session's rows and does not
    // create the session row itself.
    if (!store->Ensure(sync::Background(), kSession, "codex", "op_1")) return;
    // The session's history: earlier sealed segments, the last one active, at generation G.
    sqlite3* db = nullptr;
    if (sqlite3_open(runtime_path.c_str(), &db) != SQLITE_OK) return;
    // The store still has this file open on its own connection, so this second one waits up to 5
    // seconds for a lock instead of failing at once. The UPDATE has no WHERE clause, as the rig
    // makes a single session.
    bool ok = Exec(db, "PRAGMA busy_timeout = 5000") &&
              Exec(db, "UPDATE runtime_segments SET status='sealed'");
    // Ordinal 1 is already there, so S = 16 inserts the 15 rows 2 to 16 and S = 1 inserts none.
    for (int64_t n = 2; ok && n <= segments; ++n) {
      const std::string sql =
          "INSERT INTO runtime_segments (session_id, ordinal, generation, host_id, status, "
          "provider_handle, reason_code, created_at_ms, updated_at_ms) VALUES ('" +
          kSession + "', " + std::to_string(n) + ", 1, 'codex', 'sealed', NULL, NULL, 1, 1)";
      ok = Exec(db, sql.c_str());
    }
    // The last segment becomes the active one. With S = 1 this is the very row that the UPDATE
    // above has just sealed.
    ok = ok && Exec(db, ("UPDATE runtime_segments SET status='active', provider_handle='acph_x' "
                         "WHERE ordinal=" +
                         std::to_string(segments))
                            .c_str());
    // The session row has to agree with the segments: for S = 16 the next free ordinal is 17. The
    // generation written here is what the raw readers take as the upper bound of their suffix
    // loop.
    ok = ok && Exec(db, ("UPDATE runtime_sessions SET generation=" + std::to_string(generation) +
                         ", next_ordinal=" + std::to_string(segments + 1))
                            .c_str());
    sqlite3_close(db);
    if (!ok) return;
    journal::Identity id;
    id.scope = {"ws_1", "actor_1", "codex"};
    // The handle comes from the host's own key function and not from Handle() below, so the raw
    // readers find the entry only while the two derive the same text.
    id.session_handle = host::RuntimeSegmentJournalKeys(kSession, segments, generation).back();
    id.idempotency_key = kKey;
    id.request_fingerprint = std::string(64, 'a');
    if (!raw_journal->Begin(sync::Background(), id, std::nullopt, std::nullopt)) return;
    // The entry must begin before it can be accepted, and BM_Progress later requires the status
    // "accepted" of each poll.
    if (!raw_journal->MarkAccepted(sync::Background(), id)) return;
    for (int i = 0; i < 8; ++i) {
      journal::PublicEvent e;
      e.kind = "assistant_delta";
      e.text = "A few words of the answer, chunk " + std::to_string(i) + ". ";
      if (!raw_journal->AppendPublicEvent(sync::Background(), id, e)) return;
    }
    // Reading from 0 after the last append gives the turn's cursor at that point. Nothing is
    // journalled afterwards, so a poll that passes this cursor has no newer events to fetch.
    auto progress = raw_journal->Progress(sync::Background(), id, 0);
    if (!progress) return;
    cursor = progress->cursor;
    h_ = std::move(*h);
  }
  // A constructor that returned early still leaves a complete object, so this runs after a failed
  // set-up too and each pointer needs its test. The host goes first because it was given pointers
  // to the adapter and the store, and the adapter holds the journal's.
  ~Rig() {
    if (h_) (void)h_->Close(sync::Background());
    h_.reset();
    if (raw_journal) (void)raw_journal->Close();
    if (store) (void)store->Close();
  }

  // Members are destroyed in reverse order, so what the host was given by address (core, provider,
  // store, adapter) is declared before it and outlives it.
  core::fakes::RefusingService core;
  IdleProvider provider;
  std::unique_ptr<sh::SQLiteRuntimeStore> store;
  std::unique_ptr<journal::Journal> raw_journal;
  std::unique_ptr<host::JournalAdapter> adapter;
  std::unique_ptr<host::Host> h_;
  int64_t cursor = 0;
};

void BM_Progress(benchmark::State& state) {
  // dir is declared before rig, so the rig closes its databases while the directory object still
  // exists.
  Dir dir("turnevents-bench");
  Rig rig(dir, state.range(0), state.range(1));
  if (!rig.h_) {
    state.SkipWithError("set-up failed");
    return;
  }
  // Untimed warm-up. These polls start from cursor 0 and so ask for the journalled events as well,
  // unlike the timed ones.
  for (int i = 0; i < 50; ++i) (void)rig.h_->Progress(sync::Background(), kSession, kKey, 0);
  for (auto _ : state) {
    auto s = rig.h_->Progress(sync::Background(), kSession, kKey, rig.cursor);
    // Without this check a poll that fails or reports another state would still be timed as if it
    // had done the full work.
    if (!s || s->status != "accepted") {
      state.SkipWithError(s ? s->status.c_str() : s.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s->progress);
  }
  // One iteration is one poll, so the items per second reported are polls per second.
  state.SetItemsProcessed(state.iterations());
}
// The arguments are S and G: 1 x 1 gives one candidate handle and 16 x 16 gives 256. main looks
// the results up by names holding these numbers, so the two have to change together.
BENCHMARK(BM_Progress)
    ->Args({1, 1})
    ->Args({16, 16})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(1.0))
    ->UseRealTime();

// The zero bytes keep the fields apart: without them ordinal 1 with suffix 16 and ordinal 11 with
// suffix 6 would both end in "116" and share a handle. They are added with push_back because
// appending the literal "\0" as a C string would add nothing.
std::string Handle(const std::string& session, int64_t ordinal, int64_t suffix) {
  std::string joined = session;
  joined.push_back('\0');
  joined += std::to_string(ordinal);
  joined.push_back('\0');
  joined += std::to_string(suffix);
  return "rs_" + darovidiz::platform::crypto::SHA256Hex(joined);
}

// Holds one connection per database and statements prepared once, so a poll pays for binding,
// stepping and resetting but not for compiling SQL. The connections are declared first and so are
// closed after the statement members are destroyed.
struct Raw {
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> runtime{nullptr, sqlite3_close_v2};
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> journal{nullptr, sqlite3_close_v2};
  Stmt session, segments, forced, entry, progress, events;
  // The files must already hold their tables: sqlite3_open would create a missing file without
  // complaint, but preparing a SELECT on an absent table fails. The last line turns any such null
  // statement into false.
  bool Open(const std::string& dir) {
    sqlite3* r = nullptr;
    sqlite3* j = nullptr;
    if (sqlite3_open((dir + "/session-runtime.db").c_str(), &r) != SQLITE_OK) return false;
    runtime.reset(r);
    if (sqlite3_open((dir + "/session-journal.db").c_str(), &j) != SQLITE_OK) return false;
    journal.reset(j);
    Exec(r, "PRAGMA busy_timeout = 5000");
    Exec(j, "PRAGMA busy_timeout = 5000");
    session =
        Prepare(r, "SELECT generation, next_ordinal FROM runtime_sessions WHERE session_id=?");
    segments = Prepare(r,
                       "SELECT ordinal, generation, host_id, status, provider_handle, "
                       "reason_code, created_at_ms, updated_at_ms FROM runtime_segments WHERE "
                       "session_id=? ORDER BY ordinal");
    forced = Prepare(r,
                     "SELECT generation FROM runtime_forced_interruptions WHERE session_id=? AND "
                     "turn_key=?");
    entry = Prepare(j,
                    "SELECT status, request_fingerprint, receipt, created_at_ms FROM "
                    "session_turn_journal WHERE workspace_id=? AND agent_id=? AND host_id=? AND "
                    "session_handle=? AND idempotency_key=?");
    // The polls read this row by position: 1 is the text, 2 the tasks and 4 the execution.
    // RawSnapshot's wider query keeps those three places, so a column may be added after them but
    // not before.
    progress = Prepare(j,
                       "SELECT cursor, assistant_text, tasks_json, phase, execution_json, "
                       "cancel_requested, updated_at_ms FROM session_turn_progress WHERE "
                       "workspace_id=? AND agent_id=? AND host_id=? AND session_handle=? AND "
                       "idempotency_key=?");
    // Parameters 1 to 5 are the turn's identity, bound by BindTurn, and the sixth is the cursor,
    // which each poll binds itself.
    events = Prepare(j,
                     "SELECT cursor, payload_json FROM session_turn_public_events WHERE "
                     "workspace_id=? AND agent_id=? AND host_id=? AND session_handle=? AND "
                     "idempotency_key=? AND cursor>? ORDER BY cursor");
    return session && segments && forced && entry && progress && events;
  }
  // Fits any statement whose first five parameters are workspace, agent, host, session handle and
  // key, in that order. The first three values repeat the scope that Rig put in its journal
  // identity.
  void BindTurn(sqlite3_stmt* s, const std::string& handle) {
    BindText(s, 1, "ws_1");
    BindText(s, 2, "actor_1");
    BindText(s, 3, "codex");
    BindText(s, 4, handle);
    BindText(s, 5, kKey);
  }
  // One poll; false when the turn was not found once.
  bool Poll(int64_t cursor) {
    BindText(session.get(), 1, kSession);
    if (sqlite3_step(session.get()) != SQLITE_ROW) return false;
    const int64_t generation = sqlite3_column_int64(session.get(), 0);
    // Outside an explicit transaction the reset also ends the statement's read, so each lookup in
    // this poll sees the database on its own.
    sqlite3_reset(session.get());
    std::vector<int64_t> ordinals;
    BindText(segments.get(), 1, kSession);
    while (sqlite3_step(segments.get()) == SQLITE_ROW)
      ordinals.push_back(sqlite3_column_int64(segments.get(), 0));
    sqlite3_reset(segments.get());
    std::string found;
    int hits = 0;
    // The loop goes on after a hit, so each poll makes all S x G lookups, wherever the entry lies,
    // and a second match is noticed too. At 16 x 16 that is 256 hashes and 256 lookups for one
    // hit.
    for (int64_t ordinal : ordinals) {
      // A generation of 0 still tries suffix 1, so each segment has at least one candidate handle.
      for (int64_t g = 1; g <= std::max<int64_t>(generation, 1); ++g) {
        const std::string handle = Handle(kSession, ordinal, g);
        BindTurn(entry.get(), handle);
        if (sqlite3_step(entry.get()) == SQLITE_ROW) {
          found = handle;
          ++hits;
        }
        // SQLite refuses new bindings on a statement that was stepped and not reset, so this has
        // to come before the next handle is bound.
        sqlite3_reset(entry.get());
      }
    }
    // Zero hits means the turn is not there, and more than one leaves it unclear which entry is
    // meant. Both fail the poll.
    if (hits != 1) return false;
    BindText(forced.get(), 1, kSession);
    BindText(forced.get(), 2, kKey);
    const bool is_forced = sqlite3_step(forced.get()) == SQLITE_ROW;
    sqlite3_reset(forced.get());
    // A forced-interruption row means the turn is no longer simply running, so the poll does not
    // go on to its progress.
    if (is_forced) return false;
    BindTurn(progress.get(), found);
    if (sqlite3_step(progress.get()) != SQLITE_ROW) return false;
    rapidjson::Document tasks, execution;
    tasks.Parse(reinterpret_cast<const char*>(sqlite3_column_text(progress.get(), 2)));
    execution.Parse(reinterpret_cast<const char*>(sqlite3_column_text(progress.get(), 4)));
    // SQLite's column pointers last only until the statement is stepped or reset, so the text is
    // copied here. The two documents keep their own copies as well, which is why their parse
    // errors can be checked after the reset.
    std::string text(reinterpret_cast<const char*>(sqlite3_column_text(progress.get(), 1)));
    benchmark::DoNotOptimize(text);
    sqlite3_reset(progress.get());
    if (tasks.HasParseError() || execution.HasParseError()) return false;
    BindTurn(events.get(), found);
    sqlite3_bind_int64(events.get(), 6, cursor);
    // With the rig's cursor this finds no rows and the cost is that of an empty range query. The
    // warm-up's cursor 0 walks through all eight events.
    while (sqlite3_step(events.get()) == SQLITE_ROW) {
      rapidjson::Document e;
      e.Parse(reinterpret_cast<const char*>(sqlite3_column_text(events.get(), 1)));
    }
    sqlite3_reset(events.get());
    return true;
  }
};

// The host's lookups, statement for statement and in the same read transactions.
struct RawSnapshot : Raw {
  // BEGIN and COMMIT are prepared once per connection like the lookups, so the transactions add no
  // SQL compilation to a poll.
  Stmt begin_runtime, commit_runtime, begin_journal, commit_journal, transition, newest_forced,
      expired;
  // Open runs first for the connections and the events statement, which is kept as it is. The
  // other inherited statements are then replaced by versions with the host's columns, under the
  // same member names, so BindTurn works on them unchanged.
  bool OpenAll(const std::string& dir) {
    if (!Open(dir)) return false;
    sqlite3* r = runtime.get();
    sqlite3* j = journal.get();
    segments = Prepare(r,
                       "SELECT ordinal, generation, host_id, status, provider_handle, "
                       "reason_code, created_at_ms, updated_at_ms FROM runtime_segments WHERE "
                       "session_id=? ORDER BY ordinal");
    session = Prepare(r, "SELECT generation FROM runtime_sessions WHERE session_id=?");
    transition = Prepare(
        r,
        "SELECT transition_id, session_id, idempotency_key, request_fingerprint, version, mode, "
        "stage, phase, from_ordinal, from_host_id, target_ordinal, target_host_id, "
        "expected_generation, handoff_id, map_revision, map_hash, risk_code, blocking_reason, "
        "failure_reason, consistency_code, force_allowed, force_block_reason, created_at_ms, "
        "updated_at_ms, display_until_ms FROM runtime_transitions WHERE session_id=? ORDER BY "
        "created_at_ms DESC LIMIT 1");
    newest_forced = Prepare(r,
                            "SELECT turn_key, previous_generation, generation, "
                            "interrupted_at_ms FROM runtime_forced_interruptions WHERE "
                            "session_id=? ORDER BY generation DESC LIMIT 1");
    forced = Prepare(r,
                     "SELECT turn_key, previous_generation, generation, interrupted_at_ms FROM "
                     "runtime_forced_interruptions WHERE session_id=? AND turn_key=? ORDER BY "
                     "generation DESC LIMIT 1");
    entry = Prepare(j,
                    "SELECT workspace_id, agent_id, host_id, session_handle, idempotency_key, "
                    "request_fingerprint, runtime_behavior_fingerprint, rsi_policy_receipt_id, "
                    "core_policy_revision, core_policy_content_hash, status, receipt, "
                    "ambiguity_reason, created_at_ms, updated_at_ms, public_input FROM "
                    "session_turn_journal WHERE workspace_id = ? AND agent_id = ? AND host_id = ? "
                    "AND session_handle = ? AND idempotency_key = ?");
    // Takes the same five parameters as the entry lookup, so one BindTurn call with the same
    // handle serves either.
    expired = Prepare(j,
                      "SELECT request_fingerprint FROM session_turn_expired_identities WHERE "
                      "workspace_id = ? AND agent_id = ? AND host_id = ? AND session_handle = ? "
                      "AND idempotency_key = ?");
    progress = Prepare(j,
                       "SELECT cursor, assistant_text, tasks_json, phase, execution_json, "
                       "cancel_requested, terminal_json, updated_at_ms FROM session_turn_progress "
                       "WHERE workspace_id = ? AND agent_id = ? AND host_id = ? AND "
                       "session_handle = ? AND idempotency_key = ?");
    // A plain BEGIN is deferred in SQLite: the snapshot is fixed by the first read after it and
    // holds until COMMIT.
    begin_runtime = Prepare(r, "BEGIN");
    commit_runtime = Prepare(r, "COMMIT");
    begin_journal = Prepare(j, "BEGIN");
    commit_journal = Prepare(j, "COMMIT");
    return session && segments && transition && newest_forced && forced && entry && expired &&
           progress && begin_runtime && commit_runtime && begin_journal && commit_journal;
  }
  // Steps a statement, reading every column of each row it gives.
  static int64_t ReadAll(sqlite3_stmt* s) {
    // The count tells the caller whether a row was there: the entry lookup expects 1, the expired
    // and forced lookups 0. The reset before returning leaves the statement ready to be bound
    // again.
    int64_t rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++rows;
      for (int c = 0, n = sqlite3_column_count(s); c < n; ++c)
        benchmark::DoNotOptimize(sqlite3_column_blob(s, c));
    }
    sqlite3_reset(s);
    return rows;
  }
  bool PollSnapshot(int64_t cursor) {
    // The session, its segments, the newest transition and the newest forced interruption are read
    // inside one transaction, so the generation and the ordinals that make up the handles belong
    // to the same state.
    Run(begin_runtime.get());
    BindText(session.get(), 1, kSession);
    if (sqlite3_step(session.get()) != SQLITE_ROW) return false;
    const int64_t generation = sqlite3_column_int64(session.get(), 0);
    sqlite3_reset(session.get());
    std::vector<int64_t> ordinals;
    BindText(segments.get(), 1, kSession);
    while (sqlite3_step(segments.get()) == SQLITE_ROW) {
      ordinals.push_back(sqlite3_column_int64(segments.get(), 0));
      // Column 0 was read as the ordinal just above, so this touches the remaining seven of the
      // query's eight columns.
      for (int c = 1; c < 8; ++c) benchmark::DoNotOptimize(sqlite3_column_blob(segments.get(), c));
    }
    sqlite3_reset(segments.get());
    BindText(transition.get(), 1, kSession);
    ReadAll(transition.get());
    BindText(newest_forced.get(), 1, kSession);
    ReadAll(newest_forced.get());
    // The runtime transaction ends before the journal's begins, so the two databases are not read
    // at one common instant.
    Run(commit_runtime.get());
    Run(begin_journal.get());
    std::string found;
    int hits = 0;
    for (int64_t ordinal : ordinals) {
      for (int64_t g = 1; g <= std::max<int64_t>(generation, 1); ++g) {
        const std::string handle = Handle(kSession, ordinal, g);
        BindTurn(entry.get(), handle);
        if (ReadAll(entry.get()) == 1) {
          found = handle;
          ++hits;
          // A found entry skips the look at the expired identities. At 16 x 16 one poll thus makes
          // 256 entry lookups and 255 expired ones, and at 1 x 1 one and none.
          continue;
        }
        BindTurn(expired.get(), handle);
        // An expired identity under any candidate handle ends the poll as failed, even if the
        // entry was already found under an earlier one.
        if (ReadAll(expired.get()) != 0) return false;
      }
    }
    if (hits != 1) return false;
    BindTurn(progress.get(), found);
    if (sqlite3_step(progress.get()) != SQLITE_ROW) return false;
    rapidjson::Document tasks, execution;
    tasks.Parse(reinterpret_cast<const char*>(sqlite3_column_text(progress.get(), 2)));
    execution.Parse(reinterpret_cast<const char*>(sqlite3_column_text(progress.get(), 4)));
    std::string text(reinterpret_cast<const char*>(sqlite3_column_text(progress.get(), 1)));
    benchmark::DoNotOptimize(text);
    sqlite3_reset(progress.get());
    if (tasks.HasParseError() || execution.HasParseError()) return false;
    BindTurn(events.get(), found);
    sqlite3_bind_int64(events.get(), 6, cursor);
    while (sqlite3_step(events.get()) == SQLITE_ROW) {
      rapidjson::Document e;
      e.Parse(reinterpret_cast<const char*>(sqlite3_column_text(events.get(), 1)));
    }
    sqlite3_reset(events.get());
    // The transaction stays open through progress and events, so the entry, its cursor and the
    // events after it come from one snapshot.
    Run(commit_journal.get());
    // This lookup is on the runtime database, whose transaction was committed earlier, so it runs
    // as a read of its own. Poll makes the same check before it reads the progress.
    BindText(forced.get(), 1, kSession);
    BindText(forced.get(), 2, kKey);
    return ReadAll(forced.get()) == 0;
  }
};

// Polls a raw reader of the rig's files after the rig's cursor, once the files were made by
// their owners and the reader warmed up; open and poll are the reader's own calls.
template <typename Reader, typename Open, typename Poll>
void RawPolls(benchmark::State& state, Open open, Poll poll) {
  Dir dir("turnevents-bench");
  int64_t cursor = 0;
  {
    // The inner scope destroys the rig, and with it the host and both stores, before the reader
    // opens the files. The reader then has them to itself, without locks or writes from the
    // owners.
    Rig rig(dir, state.range(0), state.range(1));  // the same files, made by their owners
    if (!rig.h_) {
      state.SkipWithError("set-up failed");
      return;
    }
    // Copied out because the rig is gone by the time the timed polls need it.
    cursor = rig.cursor;
  }
  Reader raw;
  if (!open(raw, dir.path())) {
    state.SkipWithError("open failed");
    return;
  }
  // As in BM_Progress, 50 untimed polls from cursor 0 come first, so both sides enter their timed
  // loop equally warmed up.
  for (int i = 0; i < 50; ++i) (void)poll(raw, 0);
  for (auto _ : state) {
    if (!poll(raw, cursor)) {
      state.SkipWithError("poll failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawSnapshotProgress(benchmark::State& state) {
  // The reader's calls are passed in because RawSnapshot also inherits Open and Poll. Using those
  // here would time the plain lookups and leave the transaction statements unprepared.
  RawPolls<RawSnapshot>(
      state, [](RawSnapshot& r, const std::string& path) { return r.OpenAll(path); },
      [](RawSnapshot& r, int64_t cursor) { return r.PollSnapshot(cursor); });
}
BENCHMARK(BM_RawSnapshotProgress)
    ->Args({1, 1})
    ->Args({16, 16})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(1.0))
    ->UseRealTime();

void BM_RawProgress(benchmark::State& state) {
  RawPolls<Raw>(
      state, [](Raw& r, const std::string& path) { return r.Open(path); },
      [](Raw& r, int64_t cursor) { return r.Poll(cursor); });
}
BENCHMARK(BM_RawProgress)
    ->Args({1, 1})
    ->Args({16, 16})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(1.0))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left by now is unknown, and
  // the run stops with exit code 1 before any benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The trailing slash is there because the library appends the minimum time and the real-time
  // mark to the name after the arguments.
  PrintRatio(reporter, "progress poll, 1 segment x generation 1", "host", "BM_Progress/1/1/",
             "BM_RawProgress/1/1/");
  PrintRatio(reporter, "progress poll, 16 segments x generation 16", "host", "BM_Progress/16/16/",
             "BM_RawProgress/16/16/");
  // The same host result is set against the second reference here. The first pair shows the
  // distance to the bare lookups, this one what the host adds to the queries and transactions it
  // makes itself.
  PrintRatio(reporter, "progress poll, 1 x 1, beside the host's own lookups", "host",
             "BM_Progress/1/1/", "BM_RawSnapshotProgress/1/1/");
  PrintRatio(reporter, "progress poll, 16 x 16, beside the host's own lookups", "host",
             "BM_Progress/16/16/", "BM_RawSnapshotProgress/16/16/");
  return 0;
}
