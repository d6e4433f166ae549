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
      for (const auto& [counter, value] : run.counters) {
        counters_[run.benchmark_name()][counter] = value.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The wall-clock milliseconds per iteration of the run whose name starts with prefix (such as
  // "BM_History/1000/"), its median over repetitions when the run was repeated; 0 when no such
  // run was reported.
  double MsPerIteration(std::string_view prefix) const {
    const Rates* plain = nullptr;
    for (const auto& [name, rates] : rates_) {
      if (!name.starts_with(prefix)) continue;
      if (name.ends_with("_median")) return 1000.0 / rates.real;
      if (plain == nullptr && !IsAggregate(name)) plain = &rates;
    }
    return plain == nullptr ? 0 : 1000.0 / plain->real;
  }

  // The rates of the run named name, its median over repetitions when it was repeated; null
  // when no such run was reported.
  const Rates* Find(const std::string& name) const {
    if (auto it = rates_.find(name + "_median"); it != rates_.end()) return &it->second;
    if (auto it = rates_.find(name); it != rates_.end()) return &it->second;
    return nullptr;
  }

  // The counter of the run named name (its median over repetitions when it was repeated), or
  // null.
  const double* Counter(const std::string& name, const std::string& counter) const {
    for (const std::string& key : {name + "_median", name}) {
      auto run = counters_.find(key);
      if (run == counters_.end()) continue;
      auto it = run->second.find(counter);
      if (it != run->second.end()) return &it->second;
    }
    return nullptr;
  }

  static bool IsAggregate(std::string_view name) {
    for (std::string_view suffix : {"_mean", "_median", "_stddev", "_cv"}) {
      if (name.ends_with(suffix)) return true;
    }
    return false;
  }

  std::map<std::string, Rates> rates_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace darovidiz::bench
