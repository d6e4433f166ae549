// One configuration update of a session under the connection's model-control proof, at 8 and 64
// rows of 16 choices: the update moves the effort row's current value to another listed one (a
// neutral update), so the proof compares the full shapes of the snapshot and the update and
// stores the update as the new snapshot. Beside it, in the same run, the least work the answer
// needs: one plain deep comparison of the same two row lists.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "acp/connection/model_control_proof.h"
#include "rate_reporter.h"

namespace {

using darovidiz::acp::ConfigOption;
using darovidiz::acp::ModeOption;
using darovidiz::bench::RateReporter;

std::vector<ConfigOption> Rows(int count, const std::string& effort) {
  std::vector<ConfigOption> rows;
  for (int r = 0; r < count; ++r) {
    ConfigOption row;
    row.id = r == 0 ? "model" : r == 1 ? "effort" : "option-" + std::to_string(r);
    row.display_name = "Option " + std::to_string(r);
    row.description = "A control of the session";
    row.type = "select";
    row.category = r == 0 ? "model" : r == 1 ? "thought_level" : "other";
    row.availability_sha256 = std::string(64, 'a');
    row.context_independent_sha256 = std::string(64, 'b');
    row.plain_control_row = r == 1;
    for (int c = 0; c < 16; ++c) {
      ModeOption choice;
      choice.id = "v" + std::to_string(c);
      choice.label = "Value " + std::to_string(c);
      choice.description = "One choice";
      choice.context_window_tokens = r == 0 ? 100000 + c : 0;
      row.values.push_back(choice.id);
      row.choices.push_back(std::move(choice));
    }
    row.current = r == 1 ? effort : std::string("v0");
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_ProofUpdate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<ConfigOption> a = Rows(n, "v0"), b = Rows(n, "v1");
  darovidiz::acp::ModelControlProof proof;
  proof.BindSnapshot("s-1", a, nullptr);
  bool flip = false;
  for (auto _ : state) {
    proof.ObserveUpdate("s-1", flip ? a : b);
    flip = !flip;
  }
  if (proof.Revision() != 0) state.SkipWithError("the update was not neutral");
}
BENCHMARK(BM_ProofUpdate)->Arg(8)->Arg(64);

// The least the same answer needs: two row lists compared field by field, all the way (the
// update's own rows differ early, in the effort row, so the comparison is of equal lists).
void BM_DeepCompare(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<ConfigOption> a = Rows(n, "v0"), b = Rows(n, "v0");
  for (auto _ : state) {
    bool same = a == b;
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_DeepCompare)->Arg(8)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* rows : {"8", "64"}) {
    const RateReporter::Rates* ours = reporter.Find(std::string("BM_ProofUpdate/") + rows);
    const RateReporter::Rates* theirs = reporter.Find(std::string("BM_DeepCompare/") + rows);
    if (ours != nullptr && theirs != nullptr) {
      std::printf("%s rows: proof update rate / deep comparison rate = %.2f (by CPU time: %.2f)\n",
                  rows, ours->real / theirs->real, ours->cpu / theirs->cpu);
    }
  }
  const RateReporter::Rates* small = reporter.Find("BM_ProofUpdate/8");
  const RateReporter::Rates* large = reporter.Find("BM_ProofUpdate/64");
  if (small != nullptr && large != nullptr) {
    std::printf("64 rows / 8 rows time = %.2f\n", small->real / large->real);
  }
  return 0;
}
