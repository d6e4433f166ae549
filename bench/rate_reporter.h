// The console reporter the benchmark programs share: it keeps each benchmark's rates so that a
// program can print its closing ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace darovidiz::bench {

// The console reporter, keeping each benchmark's rates (by wall-clock and by CPU time) for the
// closing ratios and times.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  struct Rates {
    double real = 0;
    double cpu = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions a benchmark's median stands for it, under the benchmark's own name;
      // the other aggregates are left out.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (run.iterations == 0 || run.error_occurred) continue;
      const double real = run.GetAdjustedRealTime();
      const double cpu = run.GetAdjustedCPUTime();
      if (real <= 0 || cpu <= 0) continue;
      const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
      rates_[run.run_name.str()] = {unit / real, unit / cpu};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The wall-clock milliseconds per iteration of the run whose name starts with prefix (such as
  // "BM_History/1000/"); 0 when no such run was reported.
  double MsPerIteration(std::string_view prefix) const {
    for (const auto& [name, rates] : rates_) {
      if (name.starts_with(prefix)) return 1000.0 / rates.real;
    }
    return 0;
  }

  std::map<std::string, Rates> rates_;
};

}  // namespace darovidiz::bench
