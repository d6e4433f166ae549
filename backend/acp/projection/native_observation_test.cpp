/*
 * Checks elapsed times two ways: a table of clock states read through ObservedNativeTiming at one
 * fixed instant, then a lone clock that is finished twice.
 */
#include "acp/projection/native_observation.h"

#include <gtest/gtest.h>

namespace darovidiz::acp {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

TEST(NativeObservationTiming, ClockAndSnapshots) {
  const Steady::time_point t0 = Steady::time_point(std::chrono::hours(1));
  struct Case {
    std::string name;
    std::string lifecycle, status;
    bool started, invalid;
    std::optional<int64_t> finish_after_ms;  // Finish at t0 + this
    bool live;
    std::optional<int64_t> want;  // elapsed in a snapshot at t0 + 900 ms
  } cases[] = {
      {"finished keeps its time", "finished", "unknown", true, false, 250, true, 250},
      {"finished, not live, same time", "finished", "unknown", true, false, 250, false, 250},
      {"finished before it started records nothing", "finished", "unknown", true, false, -5, true,
       std::nullopt},
      {"running and live: time so far", "started", "in_progress", true, false, std::nullopt, true,
       900},
      {"running, not live: none", "started", "in_progress", true, false, std::nullopt, false,
       std::nullopt},
      {"running with status unknown: none", "started", "unknown", true, false, std::nullopt, true,
       std::nullopt},
      {"back from finished: invalid for good", "started", "in_progress", true, true, 250, true,
       std::nullopt},
      {"never started", "finished", "unknown", false, false, 250, true, std::nullopt},
  };
  for (const Case& c : cases) {
    NativeSubagentObservation o;
    o.reported_lifecycle = c.lifecycle;
    o.status = c.status;
    if (c.started) o.clock.started = t0;
    if (c.finish_after_ms) o.clock.Finish(t0 + milliseconds(*c.finish_after_ms));
    // Set after Finish so that the invalid row already holds a recorded 250 ms; its expected empty
    // result shows that the flag wins over a recorded time, not just that Finish refused to
    // record.
    o.clock.invalid = c.invalid;
    o.observed_elapsed_ms = 12345;  // a stale figure never survives
    // Every row is read 900 ms after the start, so the live running row gives 900 while a finished
    // row stays at 250, live or not.
    NativeSubagentObservation got = ObservedNativeTiming(c.live, t0 + milliseconds(900), o);
    EXPECT_EQ(got.observed_elapsed_ms, c.want) << c.name;
  }
  // A clock finishes once.
  NativeLifecycleClock clock;
  clock.started = t0;
  clock.Finish(t0 + milliseconds(10));
  // The second finish must not move the figure: 10 ms stays, 99 ms is ignored.
  clock.Finish(t0 + milliseconds(99));
  EXPECT_EQ(clock.elapsed_ms, 10);
}

}  // namespace
}  // namespace darovidiz::acp
