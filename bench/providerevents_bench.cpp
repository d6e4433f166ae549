// Provider events per second of one prompt turn: each public event goes from the callback the
// ACP provider's Submit hands the supervisor (ProviderEventCallback) through its mapping, the
// live usage store and the turn's usage observer, to the host's event callback (the forced-turn
// check, the event's validation) and the journal's append (the insert, the progress fold and the
// pruning past the newest 256 kept events). Every 16th event is a turn usage report, which also
// reaches the host as the observer's "usage" event; the others are assistant text deltas of 64
// bytes. Only the events are timed, not the turn around them.
//
// Beside it, in the same run and on the same journal file (made by the journal), two references:
// - raw inserts of the same rows (the journal's own payloads, read back from a journal that keeps
//   every event) into a table of the same columns, one BEGIN IMMEDIATE transaction each;
// - a replay of the journal's own statements: those the journal's connection ran for the events
//   of two consecutive turns, captured with SQLite's trace hook, run again with raw prepared
//   statements and the same bound values (statement_replay.h), each later turn under a key of
//   its own. Its turn around the events (entry, phases, completion) is replayed too, untimed.
//   Since each append reads and rewrites the turn's whole progress row, this is the reference
//   for the storage work the journal's format asks for; the raw inserts are the floor.
// A fourth run times the journal's appends of the same events alone. All at 256 and 4096 events
// in one turn; the run ends with the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/testing_service.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/journal.h"
#include "sessionhost/host/turns/journal_events.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/provider/live_usage.h"
#include "sessionhost/provider/provider_events.h"
#include "sessionjournal/sessionjournal.h"

#include "bench_support.h"
#include "brief.h"
#include "statement_replay.h"

namespace {

using namespace darovidiz::bench;
namespace host = darovidiz::sessionhost::host;
namespace sh = darovidiz::sessionhost;
namespace provider = darovidiz::sessionhost::provider;
namespace sync = darovidiz::platform::sync;
namespace errors = darovidiz::platform::errors;
namespace core = darovidiz::core;
namespace acp = darovidiz::acp;

const std::string kDelta = "The build passes now; next I will look at the failing lint step. ";

// The turn's public events as the supervisor hands them over.
std::vector<acp::PublicEvent> Events(int64_t n) {
  std::vector<acp::PublicEvent> events;
  events.reserve(n);
  for (int64_t i = 1; i <= n; ++i) {
    acp::PublicEvent e;
    if (i % 16 == 0) {
      e.type = "provider_usage";
      e.provider_turn_usage = acp::ProviderTurnUsage{.input_tokens = 100 * i,
                                                     .output_tokens = 10 * i,
                                                     .total_tokens = 110 * i,
                                                     .cost_usd_ticks = std::nullopt};
    } else {
      e.type = "assistant_text";
      e.text = kDelta;
    }
    e.sequence = static_cast<uint64_t>(i);
    events.push_back(std::move(e));
  }
  return events;
}

// An unbound Base session of the workspace.
class BaseCore : public core::fakes::RefusingService {
 public:
  errors::Result<core::SessionReceipt> GetSession(const core::CallContext&,
                                                  const core::CommandMeta& meta,
                                                  std::string_view session_id) override {
    core::SessionReceipt r;
    r.session.session.session_id = std::string(session_id);
    r.session.session.workspace_id = meta.workspace.workspace_id;
    r.workspace = meta.workspace;
    r.actor = meta.actor;
    r.rsi_policy.mode = "base";
    r.rsi_policy.revision = 1;
    return r;
  }
};

// A provider fake around the ACP provider's own event path: its Submit clears and fences the
// session's live usage as the ACP provider does, makes the turn's observer and callback with
// ProviderEventCallback and hands the events to it as a supervisor would, timing only that.
class EventProvider : public host::Provider {
 public:
  explicit EventProvider(int64_t n) : events_(Events(n)) {}
  errors::Result<host::Capability> Capabilities(const sync::Context&,
                                                std::string_view host_id) override {
    host::Capability c;
    c.host_id = std::string(host_id);
    c.authenticated = true;
    c.mcp_stdio = true;
    host::ModelCapability m;
    m.id = "gpt-5";
    m.efforts = {"low"};
    m.default_effort = "low";
    c.models = {m};
    return c;
  }
  errors::Result<host::ProviderOutcome> Submit(const sync::Context&,
                                               host::ProviderRequest r) override {
    usage_.Clear(r.host_id, r.session_id);
    auto observer = std::make_shared<provider::PromptUsageObserver>(r.on_event);
    provider::LiveUsageFenceRef fence = usage_.Fence(r.host_id, r.session_id);
    auto on_event = provider::ProviderEventCallback(&usage_, r.host_id, r.session_id, fence,
                                                    observer, r.on_event);
    events_begin = CapturedSoFar();
    const auto start = std::chrono::steady_clock::now();
    for (const acp::PublicEvent& e : events_) on_event(e);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    events_end = CapturedSoFar();
    return host::ProviderOutcome{"completed", "acph_bench", {"done"}, false, "", ""};
  }
  errors::Result<host::ProviderOutcome> Observe(const sync::Context&, std::string_view) override {
    return errors::Fail(sh::kErrUnsupported);
  }
  errors::Result<bool> Cancel(const sync::Context&, std::string_view) override { return false; }
  errors::Status Close(const sync::Context&) override { return {}; }

  double seconds = 0;
  // Where the statements of a capture running around the turn stood when the events began and
  // when they ended.
  size_t events_begin = 0;
  size_t events_end = 0;

 private:
  std::vector<acp::PublicEvent> events_;
  provider::LiveUsageStore usage_;
};

class Descriptors : public host::MCPDescriptorFactory {
 public:
  errors::Result<acp::MCPServerStdio> Descriptor(const sync::Context&,
                                                 const host::MCPDescriptorRequest& r) override {
    acp::MCPServerStdio d;
    d.name = "vantorel";
    d.command = "/usr/bin/env";
    d.args = {"vantorel-mcp", "--session", r.session_id};
    d.authority_digest = darovidiz::platform::crypto::SHA256Hex(r.session_id);
    return d;
  }
};

// The host over the runtime store and the journal in dir, with the event provider.
struct HostRig {
  HostRig(const Dir& dir, int64_t events, int64_t max_public_events = 0) : provider(events) {
    auto s =
        sh::OpenRuntimeStore(sync::Background(), dir.path() + "/session-runtime.db", {"codex"});
    if (!s) return;
    store = std::move(*s);
    auto j = darovidiz::sessionjournal::Journal::New(dir.path() + "/session-journal.db",
                                                     {.max_public_events = max_public_events});
    if (!j) return;
    raw_journal = std::move(*j);
    journal = std::make_unique<host::JournalAdapter>(raw_journal.get());
    host::Options o;
    o.workspace.workspace_id = "ws_1";
    o.actor.actor_id = "actor_1";
    o.default_host_id = "codex";
    o.runtime_store = store.get();
    o.mcp_descriptor_factory = &descriptors;
    auto h = host::Host::New(&core, journal.get(), &provider, o);
    if (!h) return;
    h_ = std::move(*h);
    if (!h_->Connect(sync::Background(), "codex", false)) h_.reset();
  }
  ~HostRig() {
    if (h_) (void)h_->Close(sync::Background());
    h_.reset();
    if (raw_journal) (void)raw_journal->Close();
    if (store) (void)store->Close();
  }
  // One synchronous turn, keyed by its number's replay tag; false when it did not complete.
  bool Turn() {
    host::TurnRequest r;
    r.idempotency_key = "turn-" + Tag(++n);
    r.input = "Summarise the failing test and fix it.";
    r.model = "gpt-5";
    r.expected_generation = generation;
    host::SubmitResult done = h_->Submit(sync::Background(), "codex", "session_1", r, false);
    if (done.error || done.status.status != "completed") {
      std::fprintf(stderr, "turn failed: %s\n",
                   done.error ? done.error->Message().c_str() : done.status.status.c_str());
      return false;
    }
    generation = done.status.session.generation;
    return true;
  }

  BaseCore core;
  EventProvider provider;
  Descriptors descriptors;
  std::unique_ptr<sh::SQLiteRuntimeStore> store;
  std::unique_ptr<darovidiz::sessionjournal::Journal> raw_journal;
  std::unique_ptr<host::JournalAdapter> journal;
  std::unique_ptr<host::Host> h_;
  int64_t n = 0;
  int64_t generation = 0;
};

void BM_ProviderEvents(benchmark::State& state) {
  Dir dir("providerevents-bench");
  HostRig rig(dir, state.range(0));
  if (!rig.h_ || !rig.Turn()) {
    state.SkipWithError("host setup failed");
    return;
  }
  for (auto _ : state) {
    if (!rig.Turn()) {
      state.SkipWithError("turn failed");
      break;
    }
    state.SetIterationTime(rig.provider.seconds);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // What each append rewrites besides its event row: the turn's progress row at its end.
  sqlite3* d = nullptr;
  if (sqlite3_open((dir.path() + "/session-journal.db").c_str(), &d) == SQLITE_OK) {
    Stmt sizes = Prepare(d,
                         "SELECT length(assistant_text), length(execution_json), "
                         "length(tasks_json) FROM session_turn_progress WHERE idempotency_key=?");
    BindText(sizes.get(), 1, "turn-" + Tag(rig.n));
    if (sizes && sqlite3_step(sizes.get()) == SQLITE_ROW) {
      state.counters["assistant_bytes"] = sqlite3_column_double(sizes.get(), 0);
      state.counters["execution_bytes"] = sqlite3_column_double(sizes.get(), 1);
      state.counters["tasks_bytes"] = sqlite3_column_double(sizes.get(), 2);
    }
  }
  sqlite3_close_v2(d);
  std::error_code ec;
  state.counters["wal_bytes"] =
      static_cast<double>(std::filesystem::file_size(dir.path() + "/session-journal.db-wal", ec));
}
BENCHMARK(BM_ProviderEvents)
    ->Arg(256)
    ->Arg(::darovidiz::bench::Sized(4096, 1024))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseManualTime();

// The same turn's journal appends alone, for the share of the time that is the journal's: the
// provider events the callback makes of the public events (collected once, untimed), appended
// through the host's journal adapter to a begun and accepted turn, without the provider's
// mapping and the host's per-event checks.
void BM_JournalOnly(benchmark::State& state) {
  std::vector<host::ProviderEvent> mapped;
  {
    provider::LiveUsageStore usage;
    auto collect = [&](const host::ProviderEvent& e) { mapped.push_back(e); };
    auto observer = std::make_shared<provider::PromptUsageObserver>(collect);
    auto on_event = provider::ProviderEventCallback(
        &usage, "codex", "session_1", usage.Fence("codex", "session_1"), observer, collect);
    for (const acp::PublicEvent& e : Events(state.range(0))) on_event(e);
  }
  Dir dir("providerevents-bench");
  auto j = darovidiz::sessionjournal::Journal::New(dir.path() + "/session-journal.db");
  if (!j) {
    state.SkipWithError("journal failed");
    return;
  }
  host::JournalAdapter adapter(j->get());
  const sync::Context ctx = sync::Background();
  int64_t turn = 0;
  for (auto _ : state) {
    const darovidiz::sessionjournal::Identity id{{"ws_1", "actor_1", "codex"},
                                                 "rs_session_1_1",
                                                 "turn-" + std::to_string(++turn),
                                                 std::string(64, 'a')};
    if (!adapter.Begin(ctx, id, std::nullopt, std::nullopt) || !adapter.MarkAccepted(ctx, id)) {
      state.SkipWithError("begin failed");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (const host::ProviderEvent& e : mapped) {
      if (!adapter.AppendTurnEvent(ctx, id, host::JournalEventOf(e))) {
        state.SkipWithError("append failed");
        return;
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::error_code ec;
  state.counters["wal_bytes"] =
      static_cast<double>(std::filesystem::file_size(dir.path() + "/session-journal.db-wal", ec));
  (void)(*j)->Close();
}
BENCHMARK(BM_JournalOnly)
    ->Arg(256)
    ->Arg(::darovidiz::bench::Sized(4096, 1024))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseManualTime();

// The rows one turn of n events journals: a turn on a journal that keeps every event, read
// back in cursor order. Empty when it failed.
std::vector<std::string> JournalRows(int64_t n) {
  Dir dir("providerevents-rows");
  std::vector<std::string> rows;
  {
    HostRig rig(dir, n, 1 << 20);
    if (!rig.h_ || !rig.Turn()) return {};
  }
  sqlite3* d = nullptr;
  if (sqlite3_open((dir.path() + "/session-journal.db").c_str(), &d) != SQLITE_OK) return {};
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(d, sqlite3_close_v2);
  Stmt select = Prepare(d, "SELECT payload_json FROM session_turn_public_events ORDER BY cursor");
  while (select && sqlite3_step(select.get()) == SQLITE_ROW)
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0)));
  return rows;
}

// The raw reference: the journal's file with a table of the events' columns, written by plain
// transactions at the journal's pragmas.
struct RawJournal {
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db{nullptr, sqlite3_close_v2};
  Stmt begin, insert, commit;
  bool Open(const std::string& path) {
    sqlite3* d = nullptr;
    if (sqlite3_open(path.c_str(), &d) != SQLITE_OK) return false;
    db.reset(d);
    Exec(d, "PRAGMA busy_timeout = 5000");
    Exec(d, "PRAGMA foreign_keys = ON");
    Exec(d, "PRAGMA journal_mode = WAL");
    Exec(d, "PRAGMA synchronous = FULL");
    Exec(d,
         "CREATE TABLE IF NOT EXISTS bench_public_events (workspace_id TEXT NOT NULL, agent_id "
         "TEXT NOT NULL, host_id TEXT NOT NULL, session_handle TEXT NOT NULL, idempotency_key "
         "TEXT NOT NULL, cursor INTEGER NOT NULL, payload_json TEXT NOT NULL, created_at_ms "
         "INTEGER NOT NULL, PRIMARY KEY (workspace_id, agent_id, host_id, session_handle, "
         "idempotency_key, cursor))");
    begin = Prepare(d, "BEGIN IMMEDIATE");
    insert = Prepare(d,
                     "INSERT INTO bench_public_events VALUES ('ws_1', 'actor_1', 'codex', "
                     "'rs_bench', ?, ?, ?, 1)");
    commit = Prepare(d, "COMMIT");
    return begin && insert && commit;
  }
  bool Write(const std::string& key, int64_t cursor, const std::string& payload) {
    BindText(insert.get(), 1, key);
    sqlite3_bind_int64(insert.get(), 2, cursor);
    BindText(insert.get(), 3, payload);
    return Run(begin.get()) && Run(insert.get()) && Run(commit.get());
  }
};

void BM_RawEvents(benchmark::State& state) {
  const std::vector<std::string> rows = JournalRows(state.range(0));
  if (rows.empty()) {
    state.SkipWithError("journal rows failed");
    return;
  }
  Dir dir("providerevents-bench");
  {
    HostRig rig(dir, state.range(0));  // the files, made by their owners
    if (!rig.h_ || !rig.Turn()) {
      state.SkipWithError("host setup failed");
      return;
    }
  }
  RawJournal raw;
  if (!raw.Open(dir.path() + "/session-journal.db")) {
    state.SkipWithError("open failed");
    return;
  }
  int64_t turn = 0;
  for (auto _ : state) {
    const std::string key = "turn-" + std::to_string(++turn);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!raw.Write(key, static_cast<int64_t>(i + 1), rows[i])) {
        state.SkipWithError("write failed");
        return;
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["rows_per_turn"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_RawEvents)
    ->Arg(256)
    ->Arg(::darovidiz::bench::Sized(4096, 1024))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseManualTime();

// The journal's statements of one turn: those before its events, those the events ran, and those
// after them.
struct TurnStatements {
  std::vector<CapturedStatement> before, events, after;
};

// The connection's one reading of its query_only setting (the SQL layer's, once per connection)
// is left out, so that consecutive turns run the same statements.
std::optional<TurnStatements> CaptureTurn(HostRig& rig) {
  // A fresh lease: a traced turn of many events can take longer than one lasts.
  if (!rig.h_->Connect(sync::Background(), "codex", false)) return std::nullopt;
  bool ok = false;
  std::vector<CapturedStatement> all =
      CaptureStatements([&] { ok = rig.Turn(); }, "/session-journal.db");
  const size_t begin = rig.provider.events_begin, end = rig.provider.events_end;
  if (!ok || begin > end || end > all.size()) return std::nullopt;
  TurnStatements out;
  auto keep = [](std::vector<CapturedStatement>& to, auto from, auto to_end) {
    for (; from != to_end; ++from)
      if (from->sql != "PRAGMA query_only") to.push_back(std::move(*from));
  };
  keep(out.before, all.begin(), all.begin() + begin);
  keep(out.events, all.begin() + begin, all.begin() + end);
  keep(out.after, all.begin() + end, all.end());
  return out;
}

void BM_ReplayEvents(benchmark::State& state) {
  Dir dir("providerevents-bench");
  std::optional<TurnStatements> first, second;
  constexpr int64_t kFirst = 2;  // the captured turns: the second and third of the session
  TraceNewConnections();
  {
    HostRig rig(dir, state.range(0));
    if (rig.h_ && rig.Turn()) {
      first = CaptureTurn(rig);
      second = CaptureTurn(rig);
    }
  }
  StopTracingNewConnections();
  if (!first || !second) {
    state.SkipWithError("capture failed");
    return;
  }
  sqlite3* d = nullptr;
  if (sqlite3_open_v2((dir.path() + "/session-journal.db").c_str(), &d, SQLITE_OPEN_READWRITE,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(d);
    state.SkipWithError("open failed");
    return;
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(d, sqlite3_close_v2);
  for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON",
                             "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"})
    Exec(d, pragma);
  std::string error;
  std::optional<StatementReplay> before =
      StatementReplay::Make(d, first->before, second->before, kFirst, &error);
  std::optional<StatementReplay> events =
      before ? StatementReplay::Make(d, first->events, second->events, kFirst, &error)
             : std::nullopt;
  std::optional<StatementReplay> after =
      events ? StatementReplay::Make(d, first->after, second->after, kFirst, &error) : std::nullopt;
  if (!after) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The journal reads what it selects (the entry and the progress row it folds into).
  before->ReadRows(true);
  events->ReadRows(true);
  after->ReadRows(true);
  int64_t n = kFirst + 1;
  for (auto _ : state) {
    ++n;
    if (!before->Run(n, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    events->Stage(n);
    const auto start = std::chrono::steady_clock::now();
    const bool ran = events->Run(n, &error);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ran || !after->Run(n, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["statements_per_event"] =
      static_cast<double>(events->statements()) / static_cast<double>(state.range(0));
  benchmark::DoNotOptimize(events->read_bytes());
}
BENCHMARK(BM_ReplayEvents)
    ->Arg(256)
    ->Arg(::darovidiz::bench::Sized(4096, 1024))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseManualTime();

// Events per second of each side (each iteration is one turn of n events), by the timed events'
// wall-clock time and by the whole iteration's CPU time (which for the provider also holds the
// turn around the events). On a shared disk the wall-clock rates move with others' writes; the
// CPU rates do not.
void Share(const RateReporter& reporter, int64_t n) {
  const std::string arg = std::to_string(n);
  auto find = [&](const std::string& prefix) -> const RateReporter::Rates* {
    for (const auto& [name, rates] : reporter.rates_)
      if (name.starts_with(prefix + "/" + arg + "/")) return &rates;
    return nullptr;
  };
  const RateReporter::Rates* ours = find("BM_ProviderEvents");
  const RateReporter::Rates* raw = find("BM_RawEvents");
  const RateReporter::Rates* journal = find("BM_JournalOnly");
  if (ours == nullptr || raw == nullptr) return;
  std::printf(
      "%s events in one turn: provider %.0f events/s, raw SQLite %.0f/s, provider/raw = %.1f%% "
      "(by CPU time: %.0f and %.0f per CPU second, %.1f%%)\n",
      arg.c_str(), ours->real * n, raw->real * n, 100.0 * ours->real / raw->real, ours->cpu * n,
      raw->cpu * n, 100.0 * ours->cpu / raw->cpu);
  const RateReporter::Rates* replay = find("BM_ReplayEvents");
  if (replay != nullptr) {
    std::printf("  the journal's statements replayed: %.0f events/s, provider/replay = %.1f%%",
                replay->real * n, 100.0 * ours->real / replay->real);
    if (journal != nullptr)
      std::printf(", journal/replay = %.1f%%", 100.0 * journal->real / replay->real);
    std::printf("\n");
  }
  if (journal == nullptr) return;
  std::printf(
      "  the journal's appends alone: %.0f events/s (%.0f per CPU second), provider/journal = "
      "%.1f%% (by CPU time %.1f%%), journal/raw = %.1f%% (by CPU time %.1f%%)\n",
      journal->real * n, journal->cpu * n, 100.0 * ours->real / journal->real,
      100.0 * ours->cpu / journal->cpu, 100.0 * journal->real / raw->real,
      100.0 * journal->cpu / raw->cpu);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  Share(reporter, 256);
  Share(reporter, 4096);
  return 0;
}
