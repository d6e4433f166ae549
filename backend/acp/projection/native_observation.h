// What the daemon observes of an agent's native subagents: one record per child with its
// public task id, name, status, reported lifecycle, requested model and effort, and a lifecycle
// clock that times the child from its start to its first finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace darovidiz::acp {

// An instant as both clocks read it: the wall clock for the record, the monotonic clock for
// timing.
struct ObservedTime {
  int64_t wall_ms = 0;
  std::chrono::steady_clock::time_point steady{};
};

// A child's timing: started once, finished once; going back from finished to started makes
// it invalid for good.
struct NativeLifecycleClock {
  std::optional<std::chrono::steady_clock::time_point> started;
  std::optional<int64_t> elapsed_ms;
  bool invalid = false;
  // Records the elapsed time once, when started, not invalid and not negative.
  void Finish(std::chrono::steady_clock::time_point at);
};

struct NativeSubagentObservation {
  std::string id;
  std::string name;
  std::string status;              // the public task status that last updated it
  std::string reported_lifecycle;  // "started" or "finished"
  int64_t observed_at_ms = 0;
  bool thread_available = false;
  bool observation_live = false;
  std::string requested_model;
  std::string requested_effort;
  std::optional<int64_t> observed_elapsed_ms;
  NativeLifecycleClock clock;
};

// A Codex child: the observation and the child's thread id.
struct CodexObservedChild {
  NativeSubagentObservation observation;
  std::string thread;
};

struct NativeSubagentSnapshot {
  bool live = false;
  std::string read_state;
  std::vector<NativeSubagentObservation> tasks;
};

// The observation with its elapsed time for a snapshot: a finished child's recorded time; a
// live, running child's time so far; none for an invalid or never started clock.
NativeSubagentObservation ObservedNativeTiming(bool live, std::chrono::steady_clock::time_point now,
                                               const NativeSubagentObservation& o);

}  // namespace darovidiz::acp
