// The composition of the daemon and its shutdown per second: ComposeBase (the state directories,
// the Core store verified at its head revision, the runtime policy authority, the budget ledger,
// the policy intents and the controller, the disabled provider with its supervisor, the runtime
// store, the journal, the private bridge with its descriptor factory and the session host) and
// Close, on a home prepared by a first composition. Beside it the raw reference opens the same
// five SQLite files with the same pragmas (busy time-out, foreign keys, WAL, synchronous FULL
// where the store sets it), reads each schema once and closes them. Both run with an empty Core
// and with 10,000 goals in it. A second reference adds what the composition must also do once:
// read and SHA-256 hash the running executable (the private descriptor factory records its
// digest), which dominates when the executable is large. The run ends with the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "cmd/darovidiz/compose.h"
#include "core/contract.h"
#include "platform/crypto/crypto.h"
#include "platform/sync/context.h"

#include "bench_support.h"
#include "brief.h"

namespace {

using namespace darovidiz::bench;
namespace cmd = darovidiz::cmd;
namespace core = darovidiz::core;
namespace sync = darovidiz::platform::sync;

struct Home {
  explicit Home(int goals) : dir("compose-bench") {
    std::string root = dir.path() + "/ws";
    std::string home = dir.path() + "/home";
    (void)std::system(("mkdir -p " + root).c_str());
    getenv = [home](std::string_view name) -> std::string {
      return name == "VANTOREL_HOME" ? home : std::string();
    };
    config.workspace_root = root;
    config.workspace_id = "local";
    config.agent_id = "dashboard-browser";
    auto composed = Compose();
    if (!composed) return;
    if (!Seed(*(*composed)->Core(), goals)) return;
    paths = (*composed)->Paths();
    ok = (*composed)->Close().has_value();
  }
  darovidiz::platform::errors::Result<std::unique_ptr<cmd::Composed>> Compose() {
    std::ostringstream err;
    return cmd::ComposeBase(sync::Background(), getenv, false, config, err);
  }
  static core::CommandMeta Meta(std::string key, std::string session = "bench-session") {
    core::CommandMeta m;
    m.workspace.workspace_id = "local";
    m.workspace.timezone = "UTC";
    m.actor.actor_id = "dashboard-browser";
    m.actor.kind = "agent";
    m.actor.agent_id = "dashboard-browser";
    m.session_id = std::move(session);
    m.idempotency_key = std::move(key);
    return m;
  }
  static bool Seed(core::Service& core, int goals) {
    if (goals == 0) return true;
    for (int i = 0; i < goals; ++i) {
      core::CreateGoalCommand goal;
      goal.goal_id = "goal-" + std::to_string(i);
      goal.title = "Goal " + std::to_string(i);
      goal.description = "A goal of the benchmark's Core";
      goal.status = "active";
      darovidiz::domain::CompletionCriterion c;
      c.criterion_id = "crit-1";
      c.description = "Tests pass";
      goal.criteria.push_back(c);
      goal.stamp_criteria_at_creation = true;
      // A session binds one root goal: each goal gets a session of its own.
      const std::string session = "bench-session-" + std::to_string(i);
      if (!core.CreateSession({}, Meta("session-key-" + std::to_string(i), session), {})) {
        return false;
      }
      auto made = core.CreateGoal({}, Meta("goal-key-" + std::to_string(i), session), goal);
      if (!made) {
        std::fprintf(stderr, "seed: %s\n", made.error().Message().c_str());
        return false;
      }
    }
    return true;
  }

  Dir dir;
  cmd::Getenv getenv;
  cmd::Config config;
  darovidiz::statepaths::Paths paths;
  bool ok = false;
};

void BM_ComposeAndClose(benchmark::State& state) {
  Home home(static_cast<int>(state.range(0)));
  if (!home.ok) {
    state.SkipWithError("home setup failed");
    return;
  }
  for (auto _ : state) {
    auto composed = home.Compose();
    if (!composed || !(*composed)->Close()) {
      state.SkipWithError("compose or close failed");
      break;
    }
  }
}
BENCHMARK(BM_ComposeAndClose)
    ->Arg(0)
    ->Arg(::darovidiz::bench::Sized(10000, 1000))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

bool OpenRead(const std::string& path, const char* const* pragmas, size_t n) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return false;
  }
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    ok = sqlite3_exec(db, pragmas[i], nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ok = ok && sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
                 SQLITE_OK;
  sqlite3_close_v2(db);
  return ok;
}

void BM_RawOpenAndClose(benchmark::State& state) {
  Home home(static_cast<int>(state.range(0)));
  if (!home.ok) {
    state.SkipWithError("home setup failed");
    return;
  }
  static const char* const core[] = {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON",
                                     "PRAGMA journal_mode = WAL"};
  static const char* const full[] = {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON",
                                     "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"};
  const std::string rsi = home.paths.runtime_dir + "/rsi/";
  for (auto _ : state) {
    bool ok = OpenRead(home.paths.core_database, core, 3) && OpenRead(rsi + "budget.db", core, 3) &&
              OpenRead(rsi + "policy-intents.db", full, 4) &&
              OpenRead(home.paths.runtime_dir + "/session-runtime.db", full, 4) &&
              OpenRead(home.paths.runtime_dir + "/session-journal.db", full, 4);
    if (!ok) {
      state.SkipWithError("open failed");
      break;
    }
  }
}
BENCHMARK(BM_RawOpenAndClose)
    ->Arg(0)
    ->Arg(::darovidiz::bench::Sized(10000, 1000))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

// Reads the running executable and hashes it with SHA-256 alone, in blocks.
bool HashExecutable() {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  darovidiz::platform::crypto::SHA256Stream digest;
  static std::string block(1 << 20, '\0');
  ssize_t n = 0;
  while ((n = ::read(fd, block.data(), block.size())) > 0) {
    digest.Update(std::string_view(block.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  benchmark::DoNotOptimize(digest.Finish());
  return n == 0;
}

void BM_RawOpenHashAndClose(benchmark::State& state) {
  Home home(static_cast<int>(state.range(0)));
  if (!home.ok) {
    state.SkipWithError("home setup failed");
    return;
  }
  static const char* const core[] = {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON",
                                     "PRAGMA journal_mode = WAL"};
  static const char* const full[] = {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON",
                                     "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"};
  const std::string rsi = home.paths.runtime_dir + "/rsi/";
  for (auto _ : state) {
    bool ok = OpenRead(home.paths.core_database, core, 3) && OpenRead(rsi + "budget.db", core, 3) &&
              OpenRead(rsi + "policy-intents.db", full, 4) &&
              OpenRead(home.paths.runtime_dir + "/session-runtime.db", full, 4) &&
              OpenRead(home.paths.runtime_dir + "/session-journal.db", full, 4) && HashExecutable();
    if (!ok) {
      state.SkipWithError("open or hash failed");
      break;
    }
  }
}
BENCHMARK(BM_RawOpenHashAndClose)
    ->Arg(0)
    ->Arg(::darovidiz::bench::Sized(10000, 1000))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatio(reporter, "compose and close, empty Core", "compose", "BM_ComposeAndClose/0/",
             "BM_RawOpenAndClose/0/");
  PrintRatio(reporter, "compose and close, 10000 goals", "compose", "BM_ComposeAndClose/10000/",
             "BM_RawOpenAndClose/10000/");
  PrintRatio(reporter, "compose and close, empty Core, beside SQLite and the executable's SHA-256",
             "compose", "BM_ComposeAndClose/0/", "BM_RawOpenHashAndClose/0/");
  PrintRatio(reporter, "compose and close, 10000 goals, beside SQLite and the executable's SHA-256",
             "compose", "BM_ComposeAndClose/10000/", "BM_RawOpenHashAndClose/10000/");
  return 0;
}
