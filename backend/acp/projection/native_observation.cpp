/*
 * Measures a lifecycle in whole milliseconds on the steady clock: Finish fixes the time once, and
 * ObservedNativeTiming reports that fixed time for a finished observation, the time so far for a
 * live one in progress, or none.
 */
#include "acp/projection/native_observation.h"

namespace darovidiz::acp {
namespace {

int64_t WholeMS(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

void NativeLifecycleClock::Finish(std::chrono::steady_clock::time_point at) {
  // The first valid finish wins; a later one cannot change the time.
  if (!started || elapsed_ms || invalid) return;
  const int64_t ms = WholeMS(at - *started);
  if (ms >= 0) elapsed_ms = ms;
}

NativeSubagentObservation ObservedNativeTiming(bool live, std::chrono::steady_clock::time_point now,
                                               const NativeSubagentObservation& o) {
  NativeSubagentObservation out = o;
  // Cleared first, so that a time copied from the input does not survive the early return.
  out.observed_elapsed_ms.reset();
  if (o.clock.invalid || !o.clock.started) return out;
  if (o.reported_lifecycle == "finished") {
    out.observed_elapsed_ms = o.clock.elapsed_ms;
  } else if (live && o.status == "in_progress" && !o.clock.elapsed_ms) {
    const int64_t ms = WholeMS(now - *o.clock.started);
    if (ms >= 0) out.observed_elapsed_ms = ms;
  }
  return out;
}

}  // namespace darovidiz::acp
