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
      if (run.iterations == 0 || run.error_occurred || run.real_accumulated_time <= 0 ||
          run.cpu_accumulated_time <= 0) {
        continue;
      }
      const double n = static_cast<double>(run.iterations);
      rates_[run.benchmark_name()] = {n / run.real_accumulated_time, n / run.cpu_accumulated_time};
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
