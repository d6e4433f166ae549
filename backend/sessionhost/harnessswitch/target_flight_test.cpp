// The background task that prepares a switch target, and the total timing stage of a switch, over
// the real host, Core (each dialect), runtime store and journal files and the scripted agent as the
// Grok Build target, with the fake session preparer holding the task where a case needs it: the
// host closing during the creation, the target's lease replaced before and after the dispatch mark,
// a cancel while the row is still reserved, and a failure that the store cannot record.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sessionhost/harnessswitch/harnessswitch_testing.h"
#include "sessionhost/host/host_testing.h"

namespace darovidiz::sessionhost::harnessswitch {
namespace {

using testing::Code;

class FlightTest : public testing::SwitchFixture {
 protected:
  void SetUp() override {
    prepare_ = true;
    SwitchFixture::SetUp();
  }
  // Replaces the target host's lease by one of the next generation, as a reconnect would.
  void ReplaceTargetLease() {
    host::HostStateTestPeer::Edit(*host_, [](auto&, auto&, auto&, auto&, auto& leases, auto&,
                                             auto&) { leases["grok_build"].generation += 1; });
  }
  void AwaitFlights() {
    while (switches_->Flights() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A gate the preparation task waits at right before its mark, until opened.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false, open = false;
    void Wait() {
      std::unique_lock lock(mu);
      reached = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    void AwaitReached() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return reached; });
    }
    void Open() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
  };
};

// The target's lease replaced while the task runs, and what the row records: before the mark
// the mark is refused and no request reaches the agent; after it the prepared session is
// dropped and the row is unknown.
TEST_P(FlightTest, AFlightThatCannotFinishRecordsWhy) {
  struct Case {
    std::string name;
    bool hold_after_mark;
    std::string row;
    bool agent_asked;
  };
  const std::vector<Case> cases = {
      {"lease-before-mark", false, "failed|native_lifecycle_unproved", false},
      {"lease-after-mark", true, "unknown|lifecycle_scope_changed", true},
  };
  int n = 0, dispatches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "session-" + std::to_string(++n);
    const int64_t generation = RanOnce(session);
    Gate gate;
    if (c.hold_after_mark) {
      preparer_->Hold();
    } else {
      preparer_->before_mark = [&] { gate.Wait(); };
    }
    const size_t asked = agent_.RequestParams("session/new").size();
    auto r = Switch(PreparedBody("sw-1", generation), session);
    ASSERT_TRUE(r) << r.error().Message();
    if (c.hold_after_mark) {
      preparer_->AwaitDispatches(++dispatches);
    } else {
      gate.AwaitReached();
    }
    ReplaceTargetLease();
    gate.Open();
    preparer_->Release();
    AwaitFlights();
    preparer_->before_mark = nullptr;
    EXPECT_EQ(Runtime("SELECT status || '|' || reason_code FROM runtime_target_preparations "
                      "WHERE session_id='" +
                      session + "'"),
              c.row + "\n");
    EXPECT_EQ(agent_.RequestParams("session/new").size() > asked, c.agent_asked);
    // The lease moved on: the next case reconnects.
    ASSERT_TRUE(host_->Connect(sync::Background(), "grok_build", false));
  }
}

// The host closing while the creation is held after its mark cancels the task: the prepared
// session is retired and the row becomes unknown.
TEST_P(FlightTest, TheHostClosingCancelsTheFlight) {
  const int64_t generation = RanOnce("session-1");
  preparer_->Hold();
  auto r = Switch(PreparedBody("sw-1", generation));
  ASSERT_TRUE(r) << r.error().Message();
  preparer_->AwaitDispatches(1);
  ASSERT_TRUE(host_->Close(sync::Background()));
  EXPECT_EQ(switches_->Flights(), 0u);
  EXPECT_EQ(Preparation(), "unknown|native_lifecycle_unproved");
  EXPECT_GE(preparer_->retirements.load(), 1);
}

// A cancel while the row is still reserved retires it and ends the task; the task's mark and
// failure record are refused, and the row stays retired.
TEST_P(FlightTest, ACancelWhileReservedEndsTheFlight) {
  const int64_t generation = RanOnce("session-1");
  Gate gate;
  preparer_->before_mark = [&] { gate.Wait(); };
  const size_t asked = agent_.RequestParams("session/new").size();
  auto r = Switch(PreparedBody("sw-1", generation));
  ASSERT_TRUE(r) << r.error().Message();
  gate.AwaitReached();
  EXPECT_EQ(Preparation(), "reserved|");
  auto cancelled = Cancel(*r, "opencode");
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(Preparation(), "retired|user_cancelled");
  gate.Open();
  AwaitFlights();
  EXPECT_EQ(Preparation(), "retired|user_cancelled");
  EXPECT_EQ(agent_.RequestParams("session/new").size(), asked);
}

// A flight's context ends with the flight, whichever way it ended, long before its deadline.
TEST_P(FlightTest, AFlightEndsItsOwnContext) {
  struct Case {
    const char* name;
    bool fail;
    std::string row;
  };
  const Case cases[] = {{"ready", false, "ready|"},
                        {"refused", true, "failed|native_lifecycle_unproved"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "session-" + std::to_string(++n);
    const int64_t generation = RanOnce(session);
    preparer_->fail = c.fail;
    auto r = Switch(PreparedBody("sw-1", generation), session);
    ASSERT_TRUE(r) << r.error().Message();
    AwaitFlights();
    preparer_->fail = false;
    EXPECT_EQ(Runtime("SELECT status || '|' || reason_code FROM runtime_target_preparations "
                      "WHERE session_id='" +
                      session + "'"),
              c.row + "\n");
    std::optional<sync::Context> ctx = preparer_->LastContext();
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(ctx->Done());
    const errors::Status err = ctx->Err();
    ASSERT_FALSE(err);
    EXPECT_TRUE(errors::Is(err.error(), sync::kErrCanceled)) << err.error().Message();
  }
}

// A failure the store cannot record leaves the row dispatched: the first target turn cannot
// trust it, and the start-up recovery of the next process settles it as unknown.
TEST_P(FlightTest, AnUnrecordedFailureIsSettledByTheNextStart) {
  const int64_t generation = RanOnce("session-1");
  preparer_->Hold();
  auto r = Switch(PreparedBody("sw-1", generation));
  ASSERT_TRUE(r) << r.error().Message();
  preparer_->AwaitDispatches(1);
  ASSERT_NO_FATAL_FAILURE(RuntimeExec(
      "CREATE TRIGGER refuse_unknown BEFORE UPDATE OF status ON runtime_target_preparations "
      "WHEN NEW.status='unknown' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ReplaceTargetLease();
  preparer_->Release();
  AwaitFlights();
  EXPECT_EQ(Preparation(), "dispatched|");
  ASSERT_TRUE(host_->Connect(sync::Background(), "grok_build", false));
  host::SubmitResult turn = host_->Submit(sync::Background(), "grok_build", "session-1",
                                          TargetTurn("target-1", r->session.generation), false);
  ASSERT_TRUE(turn.error);
  EXPECT_EQ(Code(*turn.error), "target_preparation_uncertain 409");
  ASSERT_NO_FATAL_FAILURE(RuntimeExec("DROP TRIGGER refuse_unknown"));
  // The next process's start-up recovery, under its own owner id.
  auto* recovery = dynamic_cast<TargetPreparationRecoveryStore*>(runtime_store_.get());
  ASSERT_NE(recovery, nullptr);
  ASSERT_TRUE(recovery->RecoverTargetPreparations(sync::Background(), "next-process"));
  EXPECT_EQ(Preparation(), "unknown|owner_restarted");
}

// A host whose supervisor times stages.
class TimedSwitchTest : public testing::SwitchFixture {
 protected:
  void SetUp() override {
    debug_timings_ = true;
    SwitchFixture::SetUp();
  }
};

// With timings on, every switch reports its total stage once, a refused one with its failure.
TEST_P(TimedSwitchTest, ASwitchReportsItsTotalStage) {
  const int64_t generation = RanOnce("session-1");
  auto refused = Switch(Body("sw-0", generation, "kilocode"));
  ASSERT_FALSE(refused);
  auto r = Switch(Body("sw-1", generation));
  ASSERT_TRUE(r) << r.error().Message();
  const std::vector<std::string> lines = TimingLines("host_switch_total");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(timing_lines_);
  EXPECT_NE(lines[0].find("acp_framework_unsupported"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find("acp_framework_unsupported"), std::string::npos) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(Dialects, TimedSwitchTest, service::CoreDialects(), sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, FlightTest, service::CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::harnessswitch
