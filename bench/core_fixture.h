// The Core the request-path benchmarks share: a SQLite Core database in a throw-away directory
// with one agent session ("sess-1" in workspace "ws-1") and one active root goal ("goal-root")
// with a single criterion, created once per process.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "bench_support.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "platform/sql/process_setup.h"
#include "service/service.h"
#include "store/sqlite/sqlite.h"

namespace darovidiz::bench {

// The Core's connections allocate as the daemon's do (its main sets the same).
inline const bool kSkipsSQLiteMemoryStatistics = platform::sql::SkipSQLiteMemoryStatistics();

// The metadata of a command by the benchmark's agent in its session.
inline core::CommandMeta AgentMeta(std::string key) {
  core::CommandMeta m;
  m.workspace.workspace_id = "ws-1";
  m.workspace.timezone = "UTC";
  m.actor.actor_id = "agent-1";
  m.actor.kind = "agent";
  m.actor.agent_id = "agent-1";
  m.session_id = "sess-1";
  m.idempotency_key = std::move(key);
  return m;
}

inline domain::CompletionCriterion TestsPassCriterion() {
  domain::CompletionCriterion c;
  c.criterion_id = "crit-1";
  c.description = "Tests pass";
  return c;
}

// The stored payload of "goal.updated" event seq of the root stream, as the service writes one.
inline std::string BenchEventPayload(const std::string& id, int64_t seq) {
  return R"({"event":{"actor":{"actor_id":"agent-1","agent_id":"agent-1","display_name":null,)"
         R"("kind":"agent","roles":[]},"causation_id":null,"correlation_id":null,"event_id":")" +
         id +
         R"(","event_type":"goal.updated","idempotency_key":null,)"
         R"("occurred_at":"2024-05-01T10:00:00.000250Z","payload":{"goal_id":"goal-root",)"
         R"("note":"a routine update of the goal stream"},)"
         R"("recorded_at":"2024-05-01T10:00:00.000250Z","schema_version":1,)"
         R"("stream_id":"goal-root","stream_version":)" +
         std::to_string(seq) + R"(,"workspace_id":"ws-1"}})";
}

// The resume of the root goal at the stream version.
inline core::ResumeGoalCommand RootResume(int64_t expected_stream_version) {
  core::ResumeGoalCommand cmd;
  cmd.goal_id = "goal-root";
  cmd.replay_scope = "bench";
  cmd.expected_stream_version = expected_stream_version;
  return cmd;
}

// An active goal to create, with the one criterion stamped at its creation.
inline core::CreateGoalCommand ActiveGoal(std::string id, std::string title,
                                          std::string description) {
  core::CreateGoalCommand goal;
  goal.goal_id = std::move(id);
  goal.title = std::move(title);
  goal.description = std::move(description);
  goal.status = "active";
  goal.criteria.push_back(TestsPassCriterion());
  goal.stamp_criteria_at_creation = true;
  return goal;
}

// The root goal and session every Core benchmark starts from, created through the service.
inline bool SeedRootGoal(service::Service& service) {
  if (!service.CreateSession({}, AgentMeta("session-key-1"), {})) return false;
  const core::CreateGoalCommand goal =
      ActiveGoal("goal-root", "Ship the release", "Everything the release needs");
  return service.CreateGoal({}, AgentMeta("goal-key-1"), goal).has_value();
}

struct SeededCore {
  Dir dir;
  std::unique_ptr<store::sqlstore::Store> store;
  std::shared_ptr<service::Service> service;

  explicit SeededCore(const std::string& prefix, service::Options options = {}) : dir(prefix) {
    auto s = store::sqlite::Open(dir.path() + "/core.db", 0, true);
    if (!s) std::abort();
    store = std::move(*s);
    auto made = service::NewWithOptions(store.get(), std::move(options));
    if (!made) std::abort();
    service = std::make_shared<service::Service>(std::move(*made));
    if (!SeedRootGoal(*service)) std::abort();
  }
  ~SeededCore() {
    service.reset();
    (void)store->Close();
  }
  SeededCore(const SeededCore&) = delete;
  SeededCore& operator=(const SeededCore&) = delete;
};

// The root goal read and its canonical text; empty when either failed.
inline std::string RootGoalText(service::Service& service) {
  const core::CommandMeta meta = AgentMeta("");
  auto goal = service.GetGoal({}, meta, core::GoalQuery{"goal-root"});
  if (!goal) return {};
  auto value = domain::Canonical(*goal);
  if (!value) return {};
  auto text = canonical::Encode(*value);
  return text ? std::move(*text) : std::string();
}

// The in-process reference of the read benchmarks: the root goal read and its canonical text.
inline void ReadRootGoalInProcess(benchmark::State& state, service::Service& service) {
  for (auto _ : state) {
    std::string text = RootGoalText(service);
    if (text.empty()) {
      state.SkipWithError("GetGoal or its canonical text failed");
      break;
    }
    benchmark::DoNotOptimize(text);
  }
}

}  // namespace darovidiz::bench
