// Two writers racing with the same expected versions, each through its own service and store over
// the same database (one SQLite file, or one PostgreSQL schema), for every command family that
// moves a root stream: one wins, the other gets the answer the command gives against the
// winner's committed rows, never a database error. Commands on a goal race on its versions in
// the goal's own session; root goals created in one new session, or under one goal id, race on
// the rows they both insert: on PostgreSQL the later insert waits for the earlier commit and
// then breaks the uniqueness of the session or goal, before any compare-and-swap.
// Many rounds per family; run it with a CPU-burning loop per core beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/stream_command_testing.h"

namespace darovidiz::service {
namespace {

constexpr int kRounds = 12;
constexpr const char* kConflict =
    "version_conflict 409: The stream or aggregate version has changed.";

class CommandRaceTest : public StreamCommandTest {
 protected:
  void SetUp() override {
    StreamCommandTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(OpenSecondStore());
    // Both racers draw identifiers from one counter that two threads may share.
    Options options;
    options.clock = &clock_source_;
    options.new_id = [this]() -> errors::Result<std::string> {
      return "race-" + std::to_string(++race_ids_);
    };
    for (store::Repository* repository : {static_cast<store::Repository*>(store_.get()),
                                          static_cast<store::Repository*>(second_store_.get())}) {
      auto racer = NewWithOptions(repository, options);
      ASSERT_TRUE(racer) << racer.error().Message();
      racers_.push_back(std::move(*racer));
    }
  }

  void TearDown() override {
    racers_.clear();
    StreamCommandTest::TearDown();
  }

  // Runs both racers at once; gives the outcome of each as FaultText.
  std::pair<std::string, std::string> Race(
      const std::function<std::string(Service&, const core::CommandMeta&, int)>& write,
      const std::string& round, const std::function<std::string(int)>& session) {
    std::latch start(2);
    std::string outcome[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        const std::string name = round + "-" + std::to_string(i);
        const core::CommandMeta meta = As("race-" + name, session(i));
        start.arrive_and_wait();
        outcome[i] = write(racers_[i], meta, i);
      });
    }
    for (std::thread& t : threads) t.join();
    return {outcome[0], outcome[1]};
  }

  static core::CreateGoalCommand RootCommand(std::string id) {
    core::CreateGoalCommand cmd;
    cmd.goal_id = std::move(id);
    cmd.title = "Race";
    cmd.description = "Two writers";
    cmd.status = "active";
    domain::CompletionCriterion c;
    c.criterion_id = "c-1";
    c.description = "done";
    c.updated_at = goal_testing::kCreated;
    cmd.criteria = {c};
    return cmd;
  }

  std::vector<Service> racers_;
  std::atomic<int> race_ids_ = 0;
  std::map<std::string, std::string> drift_ids_;  // root goal -> its open drift event
};

TEST_P(CommandRaceTest, EveryStreamCommandFamilyLeavesOneWinner) {
  struct Family {
    std::string name;
    // Writes what the round races on, in the round's root goal (its stream stands at 1).
    std::function<void(const std::string& root)> prepare;
    std::function<std::string(Service&, const core::CommandMeta&, const std::string& root, int)>
        write;
    // What the loser may answer; empty when both must win.
    std::set<std::string> losers;
    // The racers' sessions: the root's own, one new session for both, or one each.
    enum { kRootSession, kOneNewSession, kNewSessions } sessions = kRootSession;
  };
  const core::CallContext ctx;
  const std::vector<Family> families = {
      {"subgoal",
       nullptr,
       [&](Service& s, const core::CommandMeta& meta, const std::string& root, int i) {
         core::CreateGoalCommand sub = RootCommand(root + "-sub-" + std::to_string(i));
         sub.parent_goal_id = root;
         sub.expected_stream_version = 1;
         return FaultText(s.CreateGoal(ctx, meta, sub));
       },
       {kConflict}},
      {"update",
       nullptr,
       [&](Service& s, const core::CommandMeta& meta, const std::string& root, int i) {
         core::UpdateGoalCommand cmd;
         cmd.goal_id = root;
         cmd.title = "Title " + std::to_string(i);
         cmd.expected_stream_version = 1;
         cmd.expected_goal_version = 1;
         return FaultText(s.UpdateGoal(ctx, meta, cmd));
       },
       {kConflict}},
      {"transition",
       nullptr,
       [&](Service& s, const core::CommandMeta& meta, const std::string& root, int) {
         core::TransitionGoalCommand cmd;
         cmd.goal_id = root;
         cmd.target_status = "paused";
         cmd.expected_stream_version = 1;
         cmd.expected_goal_version = 1;
         return FaultText(s.TransitionGoal(ctx, meta, cmd));
       },
       {kConflict}},
      {"checkpoint",
       nullptr,
       [&](Service& s, const core::CommandMeta& meta, const std::string& root, int i) {
         core::CheckpointCommand cmd;
         cmd.goal_id = root;
         cmd.progress = {0.5, "half " + std::to_string(i), {}};
         cmd.expected_stream_version = 1;
         cmd.expected_goal_version = 1;
         return FaultText(s.Checkpoint(ctx, meta, cmd));
       },
       {kConflict}},
      {"resume",
       nullptr,
       [&](Service& s, const core::CommandMeta& meta, const std::string& root, int) {
         core::ResumeGoalCommand cmd;
         cmd.goal_id = root;
         cmd.expected_stream_version = 1;
         return FaultText(s.ResumeGoal(ctx, meta, cmd));
       },
       {kConflict}},
      {"memory write",
       nullptr,
       [&](Service& s, const core::CommandMeta& meta, const std::string& root, int i) {
         core::WriteMemoryCommand cmd;
         cmd.root_goal_id = root;
         cmd.writes = {About(root + "-m-" + std::to_string(i), "service", 8080 + i)};
         cmd.expected_stream_version = 1;
         return FaultText(s.WriteMemory(ctx, meta, cmd));
       },
       {kConflict}},
      {"drift check that warns",
       nullptr,
       [&](Service& s, const core::CommandMeta& meta, const std::string& root, int) {
         core::CheckDriftCommand cmd;
         cmd.goal_id = root;
         cmd.action = Action();
         cmd.expected_stream_version = 1;
         return FaultText(s.CheckDrift(ctx, meta, cmd));
       },
       {kConflict}},
      // An allowed action moves no version: both only bind their new sessions, and both win.
      {"drift check that allows",
       nullptr,
       [&](Service& s, const core::CommandMeta& meta, const std::string& root, int) {
         core::CheckDriftCommand cmd;
         cmd.goal_id = root;
         cmd.action = Action("src/main.cc");
         cmd.expected_stream_version = 1;
         return FaultText(s.CheckDrift(ctx, meta, cmd));
       },
       {}},
      // The loser either meets the winner's version or, starting after its commit, the event
      // already resolved.
      {"drift resolution",
       [&](const std::string& root) {
         auto warned = Check(root, As("warn-" + root, "s-" + root), Action());
         ASSERT_TRUE(warned) << FaultText(warned);
         drift_ids_[root] = warned->value.drift_events.at(0).drift_event_id;
       },
       [&](Service& s, const core::CommandMeta& meta, const std::string& root, int) {
         core::ResolveDriftCommand cmd{drift_ids_.at(root), "accepted", 2};
         return FaultText(s.ResolveDrift(ctx, meta, cmd));
       },
       {kConflict, "drift_already_resolved 409: The drift event has already been resolved."}},
  };
  for (const Family& family : families) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string root =
          "r" + std::to_string(round) + "-" + std::to_string(&family - families.data());
      SCOPED_TRACE(family.name + ", round " + std::to_string(round));
      ASSERT_NO_FATAL_FAILURE(NewRoot(root, "s-" + root, {PathRule("soft-1", "soft")}));
      if (family.prepare) {
        ASSERT_NO_FATAL_FAILURE(family.prepare(root));
      }
      const int64_t before = StreamVersion(root);
      auto [a, b] = Race([&](Service& s, const core::CommandMeta& meta,
                             int i) { return family.write(s, meta, root, i); },
                         root,
                         [&](int i) {
                           switch (family.sessions) {
                             case Family::kOneNewSession:
                               return "session-" + root;
                             case Family::kNewSessions:
                               return "session-" + root + "-" + std::to_string(i);
                             default:
                               return "s-" + root;
                           }
                         });
      if (family.sessions != Family::kRootSession) {
        EXPECT_TRUE((a == "ok") != (b == "ok")) << a << " / " << b;
        EXPECT_TRUE(family.losers.count(a == "ok" ? b : a) == 1) << a << " / " << b;
        EXPECT_EQ(StreamVersion(root), before);
        continue;
      }
      if (family.losers.empty()) {
        EXPECT_EQ(a, "ok");
        EXPECT_EQ(b, "ok");
        EXPECT_EQ(StreamVersion(root), before);
        continue;
      }
      EXPECT_TRUE((a == "ok") != (b == "ok")) << a << " / " << b;
      const std::string& lost = a == "ok" ? b : a;
      EXPECT_TRUE(family.losers.count(lost) == 1) << lost;
      EXPECT_EQ(StreamVersion(root), before + 1);
      // The loser left nothing: one event of the race, from the winner's key.
      EXPECT_EQ(Count("continuity_events",
                      "root_goal_id = '" + root + "' AND sequence > " + std::to_string(before)),
                1);
      EXPECT_EQ(Count("continuity_events", "idempotency_key = 'stream-command-race-" + root + "-" +
                                               (a == "ok" ? "1" : "0") + "'"),
                0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, CommandRaceTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
