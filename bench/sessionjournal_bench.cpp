// The session journal's hot paths beside raw SQLite doing the same statements with the same
// pragmas (busy time-out, foreign keys, WAL) on the journal's own schema:
//   - events appended per second to one open turn (an assistant delta of 64 bytes): the entry
//     lookup, the progress row read, the event insert, the progress update and the pruning of
//     events past the newest 256, in one BEGIN IMMEDIATE transaction; both sides start from a
//     turn already at its steady size (65536 bytes of assistant text, a full timeline text);
//   - progress reads per second of a turn holding 256 kept events: the entry, the progress row
//     and every kept event, in one transaction.
// The raw side runs the SQL alone; the journal also validates, sanitises, folds and encodes.
// The run ends with the ratios of the rates.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "sessionjournal/sessionjournal.h"

#include "bench_support.h"
#include "brief.h"

namespace {

using namespace darovidiz::bench;
namespace sj = darovidiz::sessionjournal;

// This text goes into JSON unescaped in BM_RawSQLiteAppend, so it must stay free of quotes,
// backslashes and control characters.
const std::string kDelta =
    "The build passes now; next I will look at the failing lint step. ";  // 64 bytes

// Every call gives an equal identity, which is how Begin, the appends and the raw key bindings all
// reach the same turn. The 64-character string is not among the five key values that BindKey
// binds.
sj::Identity Turn() {
  return sj::Identity{sj::Scope{"ws_1", "agent_1", "codex"}, "rs_session_1_1", "turn-1",
                      std::string(64, 'a')};
}

// Gives null when the journal cannot be opened, which the callers test before using it. The file
// name must match the one in OpenRaw, which opens the same file.
std::unique_ptr<sj::Journal> OpenJournal(const Dir& dir) {
  auto j = sj::Journal::New(dir.path() + "/session-journal.db");
  if (!j) return nullptr;
  return std::move(*j);
}

sj::PublicEvent Delta() {
  sj::PublicEvent e;
  e.kind = std::string(sj::kAssistantDelta);
  e.text = kDelta;
  return e;
}

// Times the append alone: opening, Begin and the filling of the turn happen before the state loop,
// which is the only timed part.
void BM_JournalAppend(benchmark::State& state) {
  // Declared before the journal and so destroyed after it: the journal goes first while its
  // directory object still exists.
  Dir dir("journal-bench");
  std::unique_ptr<sj::Journal> journal = OpenJournal(dir);
  darovidiz::platform::sync::Context ctx;
  if (!journal || !journal->Begin(ctx, Turn(), std::nullopt, std::nullopt)) {
    state.SkipWithError("open or begin failed");
    return;
  }
  const sj::PublicEvent event = Delta();
  // Fills the turn untimed. 1100 deltas come to more than 65536 bytes of text and far more than
  // 256 events, so the timed appends already pay for trimming and pruning.
  for (int i = 0; i < 1100; ++i) (void)journal->AppendPublicEvent(ctx, Turn(), event);
  for (auto _ : state) {
    if (!journal->AppendPublicEvent(ctx, Turn(), event)) {
      state.SkipWithError("append failed");
      break;
    }
  }
  // One item is one append, so items per second reads as appends per second.
  state.SetItemsProcessed(state.iterations());
}
// Real time is used because a transaction may wait on the disk, which CPU time does not count.
BENCHMARK(BM_JournalAppend)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

// Times reading one turn back whole; the turn is filled once beforehand and does not change during
// the loop.
void BM_JournalProgress(benchmark::State& state) {
  Dir dir("journal-bench");
  std::unique_ptr<sj::Journal> journal = OpenJournal(dir);
  darovidiz::platform::sync::Context ctx;
  if (!journal || !journal->Begin(ctx, Turn(), std::nullopt, std::nullopt)) {
    state.SkipWithError("open or begin failed");
    return;
  }
  // 300 appends are 44 more than the 256 kept, so the turn is full whichever way the count is
  // reached, and the size check in the loop holds.
  for (int i = 0; i < 300; ++i) (void)journal->AppendPublicEvent(ctx, Turn(), Delta());
  for (auto _ : state) {
    // The 0 asks for events from the start, as the raw side does with "cursor > 0".
    auto p = journal->Progress(ctx, Turn(), 0);
    if (!p || p->events.size() != 256) {
      state.SkipWithError("progress failed");
      break;
    }
    // Using the last event's cursor keeps the compiler from dropping the result; back() is valid
    // because the size was just checked to be 256.
    benchmark::DoNotOptimize(p->events.back().cursor);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalProgress)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

// The raw reference: the journal's file (made by the journal, so the schema is identical),
// opened with sqlite3 and the same pragmas.
struct Raw {
  // Members are destroyed in reverse order, so the statements below are released before the
  // connection closes. Keep db first.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db{nullptr, sqlite3_close_v2};
  Stmt begin, commit, entry, progress, insert, update, prune, events;
};

// Holds five placeholders in the order BindKey fills them. A condition appended after it therefore
// takes parameter 6 when nothing precedes the key.
constexpr const char* kKey =
    "workspace_id = ? AND agent_id = ? AND host_id = ? AND session_handle = ? AND "
    "idempotency_key = ?";

// Binds the key to five parameters in a row starting at first: 1 to 5 for most statements, 9 to 13
// for the update, whose SET list takes 1 to 8. The strings belong to the local id, so a binding
// has to outlive it.
void BindKey(sqlite3_stmt* s, int first) {
  const sj::Identity id = Turn();
  BindText(s, first, id.scope.workspace_id);
  BindText(s, first + 1, id.scope.agent_id);
  BindText(s, first + 2, id.scope.host_id);
  BindText(s, first + 3, id.session_handle);
  BindText(s, first + 4, id.idempotency_key);
}

// Needs the journal to have created the file and its tables already: sqlite3_open would make an
// empty database for a missing file, and preparing statements against absent tables would then
// fail.
bool OpenRaw(const Dir& dir, Raw& raw) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path() + "/session-journal.db").c_str(), &db) != SQLITE_OK) return false;
  raw.db.reset(db);
  for (const std::string& pragma : Pragmas(false)) Exec(db, pragma.c_str());
  const std::string key = kKey;
  // IMMEDIATE takes the write lock at the start rather than at the first write.
  raw.begin = Prepare(db, "BEGIN IMMEDIATE");
  raw.commit = Prepare(db, "COMMIT");
  raw.entry = Prepare(db, ("SELECT workspace_id, agent_id, host_id, session_handle, "
                           "idempotency_key, request_fingerprint, runtime_behavior_fingerprint, "
                           "rsi_policy_receipt_id, core_policy_revision, "
                           "core_policy_content_hash, status, receipt, ambiguity_reason, "
                           "created_at_ms, updated_at_ms, public_input FROM session_turn_journal "
                           "WHERE " +
                           key)
                              .c_str());
  raw.progress = Prepare(db, ("SELECT cursor, assistant_text, tasks_json, phase, execution_json, "
                              "cancel_requested, terminal_json, updated_at_ms FROM "
                              "session_turn_progress WHERE " +
                              key)
                                 .c_str());
  raw.insert = Prepare(db,
                       "INSERT INTO session_turn_public_events (workspace_id, agent_id, host_id, "
                       "session_handle, idempotency_key, cursor, payload_json, created_at_ms) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  raw.update = Prepare(db, ("UPDATE session_turn_progress SET cursor = ?, assistant_text = ?, "
                            "tasks_json = ?, phase = ?, execution_json = ?, cancel_requested = ?, "
                            "terminal_json = ?, updated_at_ms = ? WHERE " +
                            key)
                               .c_str());
  raw.prune = Prepare(
      db, ("DELETE FROM session_turn_public_events WHERE " + key + " AND cursor <= ?").c_str());
  raw.events = Prepare(db, ("SELECT cursor, payload_json, created_at_ms FROM "
                            "session_turn_public_events WHERE " +
                            key + " AND cursor > ? ORDER BY cursor")
                               .c_str());
  // A statement that could not be prepared is null, so this one test covers all eight.
  return raw.begin && raw.commit && raw.entry && raw.progress && raw.insert && raw.update &&
         raw.prune && raw.events;
}

// Reads every row of s, touching each column.
int64_t ReadAll(sqlite3_stmt* s) {
  // Adds up bytes, not rows; the sum only gives the reads a result that depends on every column.
  int64_t n = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      // For an integer column SQLite converts the value to text here, so the count is the length
      // of its digits.
      n += sqlite3_column_bytes(s, c);
      benchmark::DoNotOptimize(sqlite3_column_text(s, c));
    }
  }
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
  // iteration's BindKey depends on this.
  sqlite3_reset(s);
  return n;
}

void BM_RawSQLiteAppend(benchmark::State& state) {
  Dir dir("journal-bench");
  darovidiz::platform::sync::Context ctx;
  {
    // The journal creates the schema and the turn, then is destroyed at the end of this block,
    // before the raw connection opens.
    std::unique_ptr<sj::Journal> journal = OpenJournal(dir);
    if (!journal || !journal->Begin(ctx, Turn(), std::nullopt, std::nullopt)) {
      state.SkipWithError("open or begin failed");
      return;
    }
  }
  Raw raw;
  if (!OpenRaw(dir, raw)) {
    state.SkipWithError("raw open failed");
    return;
  }
  const std::string payload = R"({"kind":"assistant_delta","text":")" + kDelta + R"("})";
  // The steady state the journal reaches: the assistant text at its cap and the timeline (its
  // own copy of the text) full, stored in the execution state.
  std::string assistant;
  while (assistant.size() < 65536) assistant += kDelta;
  // The loop above stops at the first whole number of deltas that reaches 65536, so any excess is
  // cut from the front and the newest text stays.
  assistant.erase(0, assistant.size() - 65536);
  const std::string execution = R"({"timeline":{"version":1,"text":")" +
                                assistant.substr(0, 32000) +
                                R"(","batches":[]},"timeline_anchors_closed":true})";
  // Continues from the 1100 events the journal benchmark appends first, though this table starts
  // with none of them. Pruning first deletes a row at cursor 1357, where the limit is 1101.
  int64_t cursor = 1100;
  for (auto _ : state) {
    ++cursor;
    assistant += kDelta;
    // The size was exactly 65536 before the append, so this removes as many bytes from the front
    // as were just added and the subtraction cannot wrap.
    assistant.erase(0, assistant.size() - 65536);
    bool ok = Run(raw.begin.get());
    BindKey(raw.entry.get(), 1);
    ReadAll(raw.entry.get());
    BindKey(raw.progress.get(), 1);
    ReadAll(raw.progress.get());
    BindKey(raw.insert.get(), 1);
    sqlite3_bind_int64(raw.insert.get(), 6, cursor);
    BindText(raw.insert.get(), 7, payload);
    sqlite3_bind_int64(raw.insert.get(), 8, 1700000000000 + cursor);
    // The && chain skips the remaining writes and the commit once one has failed; the open
    // transaction is then rolled back when the connection closes.
    ok = ok && Run(raw.insert.get());
    sqlite3_bind_int64(raw.update.get(), 1, cursor);
    BindText(raw.update.get(), 2, assistant);
    BindText(raw.update.get(), 3, "[]");
    sqlite3_bind_null(raw.update.get(), 4);
    BindText(raw.update.get(), 5, execution);
    sqlite3_bind_int64(raw.update.get(), 6, 0);
    sqlite3_bind_null(raw.update.get(), 7);
    sqlite3_bind_int64(raw.update.get(), 8, 1700000000000 + cursor);
    BindKey(raw.update.get(), 9);
    ok = ok && Run(raw.update.get());
    BindKey(raw.prune.get(), 1);
    // With cursor 2000 this deletes up to 1744 and keeps 1745 to 2000, which is 256 events.
    sqlite3_bind_int64(raw.prune.get(), 6, cursor - 256);
    ok = ok && Run(raw.prune.get());
    // The commit is inside the timed loop, since each append is its own transaction.
    ok = ok && Run(raw.commit.get());
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(raw.db.get()));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSQLiteAppend)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

void BM_RawSQLiteProgress(benchmark::State& state) {
  Dir dir("journal-bench");
  darovidiz::platform::sync::Context ctx;
  {
    std::unique_ptr<sj::Journal> journal = OpenJournal(dir);
    if (!journal || !journal->Begin(ctx, Turn(), std::nullopt, std::nullopt)) {
      state.SkipWithError("open or begin failed");
      return;
    }
    // The journal writes the events, so both progress benchmarks read rows of the same form.
    for (int i = 0; i < 300; ++i) (void)journal->AppendPublicEvent(ctx, Turn(), Delta());
  }
  Raw raw;
  if (!OpenRaw(dir, raw)) {
    state.SkipWithError("raw open failed");
    return;
  }
  for (auto _ : state) {
    // The same BEGIN IMMEDIATE as the append, although nothing is written here.
    bool ok = Run(raw.begin.get());
    BindKey(raw.entry.get(), 1);
    ReadAll(raw.entry.get());
    BindKey(raw.progress.get(), 1);
    ReadAll(raw.progress.get());
    BindKey(raw.events.get(), 1);
    sqlite3_bind_int64(raw.events.get(), 6, 0);
    benchmark::DoNotOptimize(ReadAll(raw.events.get()));
    ok = ok && Run(raw.commit.get());
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(raw.db.get()));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSQLiteProgress)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  struct Pair {
    const char* what;
    const char* ours;
    const char* raw;
  };
  for (const Pair& p :
       {Pair{"append to one open turn", "BM_JournalAppend", "BM_RawSQLiteAppend"},
        Pair{"progress read at 256 kept events", "BM_JournalProgress", "BM_RawSQLiteProgress"}}) {
    RateReporter::Rates ours, raw;
    for (const auto& [name, rates] : reporter.rates_) {
      // Matches by prefix because the library adds suffixes for options such as the minimum time
      // and real time to the registered name. No name in the table may therefore be the prefix of
      // another benchmark's name.
      if (name.starts_with(p.ours)) ours = rates;
      if (name.starts_with(p.raw)) raw = rates;
    }
    // A benchmark left out by a filter has no rate, so its pair is not printed. For 8000/s against
    // 10000/s the line shows 80.0%.
    if (ours.real > 0 && raw.real > 0) {
      std::printf(
          "%s: journal %.0f/s, raw SQLite %.0f/s, journal/raw = %.1f%% (by CPU time: %.0f and "
          "%.0f per CPU second, %.1f%%)\n",
          p.what, ours.real, raw.real, 100.0 * ours.real / raw.real, ours.cpu, raw.cpu,
          100.0 * ours.cpu / raw.cpu);
    }
  }
  return 0;
}
