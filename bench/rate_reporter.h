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
      const std::string name = run.run_name.str();
      rates_[name] = {unit / real, unit / cpu};
      for (const auto& [counter, value] : run.counters) counters_[name][counter] = value.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The wall-clock milliseconds per iteration of the run whose name starts with prefix (such as
  // "BM_History/1000/"), its median when the run was repeated; 0 when no such run was reported.
  double MsPerIteration(std::string_view prefix) const {
    for (const auto& [name, rates] : rates_) {
      if (name.starts_with(prefix)) return 1000.0 / rates.real;
    }
    return 0;
  }

  // The rates of the run named name, its median when it was repeated; null when no such run was
  // reported.
  const Rates* Find(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? nullptr : &it->second;
  }

  // The counter of the run named name (its median when the run was repeated), or null.
  const double* Counter(const std::string& name, const std::string& counter) const {
    auto run = counters_.find(name);
    if (run == counters_.end()) return nullptr;
    auto it = run->second.find(counter);
    return it == run->second.end() ? nullptr : &it->second;
  }

  std::map<std::string, Rates> rates_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

// The program's arguments for benchmark::Initialize, with five repetitions of every benchmark
// run in random interleaved order unless the command line says otherwise: on a shared machine a
// benchmark and its reference then meet the same load, and each stands by its median. The
// pointers stay valid for the program's life.
inline std::vector<char*> InterleavedArguments(int argc, char** argv) {
  static std::string repetitions = "--benchmark_repetitions=5";
  static std::string interleaving = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  auto given = [&](std::string_view flag) {
    for (int i = 1; i < argc; ++i)
      if (std::string_view(argv[i]).starts_with(flag)) return true;
    return false;
  };
  if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleaving.data());
  return args;
}

// Runs the program's benchmarks into reporter with InterleavedArguments; false when the command
// line holds an argument the library does not know.
inline bool RunInterleaved(int argc, char** argv, RateReporter& reporter) {
  std::vector<char*> args = InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return true;
}

}  // namespace darovidiz::bench
