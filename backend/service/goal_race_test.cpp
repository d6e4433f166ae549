// Two writers racing on one goal stream, each through its own service and store over the same
// database (one SQLite file, or one PostgreSQL schema): one wins, the other gets version_conflict
// and leaves no row.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

#include "service/service_fixture.h"

namespace darovidiz::service {
namespace {

// Sets up one root goal, then lets two services on separate stores write against it from two
// threads. SetUp builds the second service and the root, Race starts both writers together and
// returns their outcomes, and the tests compare these with the rows left behind. Both writers
// expect stream version 1, which only one of them can still find. The write callback runs on both
// threads at once, so it may read root_ but must not change shared state.
class GoalRaceTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked again before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(OpenSecondStore());
    Options options;
    options.clock = &clock_source_;
    options.new_id = [this]() -> errors::Result<std::string> {
      return "alt-" + std::to_string(++other_ids_);
    };
    auto second = NewWithOptions(second_store_.get(), options);
    ASSERT_TRUE(second) << second.error().Message();
    other_.emplace(std::move(*second));

    core::CreateGoalCommand root;
    root.goal_id = "root";
    root.title = "Race";
    root.description = "Two writers";
    root.status = "active";
    domain::CompletionCriterion c;
    c.criterion_id = "c-1";
    c.description = "done";
    c.updated_at = kNow;
    root.criteria = {c};
    auto made_root = service().CreateGoal(core::CallContext{}, Meta("idem-key-0"), root);
    ASSERT_TRUE(made_root) << FaultText(made_root);
    root_ = root;
  }

  // The second service was built on second_store_, so it is destroyed before the base class tears
  // down.
  void TearDown() override {
    other_.reset();
    CoreTest::TearDown();
  }

  // Runs both writers at once; gives the outcome of each as FaultText.
  template <class Fn>
  std::pair<std::string, std::string> Race(Fn write) {
    // Neither thread passes the latch until both have arrived, so thread start-up time does not
    // decide the race.
    std::latch start(2);
    std::string a, b;
    std::thread first([&] {
      start.arrive_and_wait();
      a = write(service(), 1);
    });
    std::thread second([&] {
      start.arrive_and_wait();
      b = write(*other_, 2);
    });
    // Each thread writes its own string, and both are read only after the joins.
    first.join();
    second.join();
    return {a, b};
  }

  std::optional<Service> other_;
  std::atomic<int> other_ids_ = 0;
  core::CreateGoalCommand root_;
};

constexpr const char* kConflict =
    "version_conflict 409: The stream or aggregate version has changed.";

TEST_P(GoalRaceTest, TwoSubgoalsOnOneStreamVersion) {
  auto [a, b] = Race([&](Service& s, int n) {
    core::CreateGoalCommand sub = root_;
    sub.goal_id = "sub-" + std::to_string(n);
    sub.parent_goal_id = "root";
    sub.expected_stream_version = 1;
    return FaultText(s.CreateGoal(core::CallContext{}, Meta("idem-key-" + std::to_string(n)), sub));
  });
  EXPECT_TRUE((a == "ok" && b == kConflict) || (a == kConflict && b == "ok")) << a << " / " << b;
  // SetUp left one row in each of these tables, so 2 means that just the winner's row was added.
  EXPECT_EQ(Count("goals"), 2);
  EXPECT_EQ(Count("continuity_events"), 2);
  EXPECT_EQ(Count("idempotency_records"), 2);
  EXPECT_EQ(QueryText("SELECT CAST(stream_version AS VARCHAR(8)) FROM goals WHERE id = 'root'"),
            "2");
  // Writer 1 reports in a and writer 2 in b, so when a is "ok" the losing key is idem-key-2.
  const std::string loser = a == "ok" ? "idem-key-2" : "idem-key-1";
  EXPECT_EQ(QueryText("SELECT CAST(count(*) AS VARCHAR(8)) FROM continuity_events WHERE "
                      "idempotency_key = '" +
                      loser + "'"),
            "0");
}

TEST_P(GoalRaceTest, TwoUpdatesOfOneGoal) {
  auto [a, b] = Race([&](Service& s, int n) {
    core::UpdateGoalCommand cmd;
    cmd.goal_id = "root";
    cmd.title = "Title " + std::to_string(n);
    cmd.expected_stream_version = 1;
    cmd.expected_goal_version = 1;
    return FaultText(s.UpdateGoal(core::CallContext{}, Meta("idem-key-" + std::to_string(n)), cmd));
  });
  EXPECT_TRUE((a == "ok" && b == kConflict) || (a == kConflict && b == "ok")) << a << " / " << b;
  // Revision 1 comes from SetUp and the other from the winning update.
  EXPECT_EQ(Count("goal_revisions"), 2);
  EXPECT_EQ(Count("continuity_events"), 2);
  EXPECT_EQ(QueryText("SELECT title FROM goals"), a == "ok" ? "Title 1" : "Title 2");
}

INSTANTIATE_TEST_SUITE_P(Dialects, GoalRaceTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
