// What the benchmarks of the agent connection share: the Node program that runs the scripted ACP
// agent, and latencies kept per iteration with their quantiles.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace darovidiz::bench {

// The first node on PATH; empty when there is none.
inline std::string NodePath() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (::access((d + "/node").c_str(), X_OK) == 0) return d + "/node";
  }
  return "";
}

struct Latencies {
  std::vector<double> us;
  double Quantile(double q) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
  }
  double Mean() const {
    return us.empty() ? 0
                      : std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  }
};

}  // namespace darovidiz::bench
