// The update path of a turn's public activity: each recorded session/update line decoded and
// projected (assistant text, tool activity, session activity, usage, Codex subagent tasks),
// beside RapidJSON's DOM parse alone of the same lines, in the same run. Turns of 1,000 and
// 10,000 updates, each of about 1 KiB or 64 KiB; a turn cycles through 64 distinct lines, and
// every set the projection keeps is bounded, so the cost per update stays flat.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "acp/projection/projector.h"
#include "internal/canonical/canonical.h"

#include "rate_reporter.h"

namespace {

namespace canonical = darovidiz::canonical;
namespace acp = darovidiz::acp;

constexpr int kDistinct = 64;
const std::string kHex(64, 'a');
const std::string kProfile = "codex-acp:internal-dev:operational:" + kHex + ":semantic:" + kHex;

std::string Padding(size_t bytes, int seed) {
  std::string s;
  static const char* const kWords[] = {"parse", "session", "résumé", "update", "tool", "日志"};
  while (s.size() < bytes) {
    s += kWords[(seed + s.size()) % 6];
    s += ' ';
  }
  return s;
}

// One recorded update line (the whole params object of a session/update).
std::string Line(int i, size_t bytes) {
  const std::string text = Padding(bytes, i);
  const std::string id = "call-" + std::to_string(i % 32);
  std::string update;
  switch (i % 8) {
    case 0:
    case 1:
      update = R"({"sessionUpdate":"agent_message_chunk","messageId":"m)" + std::to_string(i % 3) +
               R"(","content":{"type":"text","text":")" + text + R"("}})";
      break;
    case 2:
      update =
          R"({"sessionUpdate":"tool_call","toolCallId":")" + id +
          R"(","kind":"read","title":"Read file","status":"pending","rawInput":{"path":"src/a.cc"},"locations":[{"path":"src/a.cc"}]})";
      break;
    case 3:
      update =
          R"({"sessionUpdate":"tool_call_update","toolCallId":")" + id +
          R"(","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" +
          text + R"("}}]})";
      break;
    case 4:
      update =
          R"({"sessionUpdate":"usage_update","used":12000,"size":200000,"_meta":{"vantorel_usage_v1":{"context_observed_at_ms":1700000000000,"session_tokens":{"input_tokens":10,"output_tokens":5,"total_tokens":15}}},"pad":")" +
          text + R"("})";
      break;
    case 5:
      update =
          R"({"sessionUpdate":"tool_call","toolCallId":"sub-)" + std::to_string(i % 16) +
          R"(","title":"Start subagent Reviewer","_meta":{"codex":{"subagent":{"threadId":"th-)" +
          std::to_string(i % 16) +
          R"(","path":"workers/reviewer","activity":"started"}}},"pad":")" + text + R"("})";
      break;
    case 6:
      update = R"({"sessionUpdate":"session_info_update","title":"Refactor the parser","pad":")" +
               text + R"("})";
      break;
    default:
      update =
          R"({"sessionUpdate":"tool_call","toolCallId":")" + id +
          R"(","kind":"edit","title":"Edit","content":[{"type":"diff","path":"src/b.cc","oldText":")" +
          text.substr(0, text.size() / 2) + R"(","newText":")" + text.substr(text.size() / 2) +
          R"("}]})";
  }
  return R"({"sessionId":"s-1","update":)" + update + "}";
}

const std::vector<std::string>& Lines(size_t bytes) {
  static std::map<size_t, std::vector<std::string>> cache;
  auto& lines = cache[bytes];
  if (lines.empty()) {
    for (int i = 0; i < kDistinct; ++i) lines.push_back(Line(i, bytes));
  }
  return lines;
}

void BM_ProjectionUpdates(benchmark::State& state) {
  const int64_t updates = state.range(0);
  const std::vector<std::string>& lines = Lines(static_cast<size_t>(state.range(1)));
  auto projector =
      std::move(acp::PublicTaskProjector::New(acp::kCodexSubagentPolicy, kProfile, 0).value());
  size_t events = 0, bytes = 0;
  for (auto _ : state) {
    projector->BeginTurn("s-1");
    for (int64_t i = 0; i < updates; ++i) {
      const std::string& line = lines[static_cast<size_t>(i) % lines.size()];
      bytes += line.size();
      auto params = canonical::DecodeLenient(line);
      if (!params || !params->IsObject()) continue;
      const canonical::Value* update = params->AsObject().Find("update");
      if (update == nullptr) continue;
      events += projector->Project("s-1", *update).size();
    }
    events += projector->EndTurn("s-1").size();
  }
  benchmark::DoNotOptimize(events);
  state.SetItemsProcessed(state.iterations() * updates);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_RapidJSONParse(benchmark::State& state) {
  const int64_t updates = state.range(0);
  const std::vector<std::string>& lines = Lines(static_cast<size_t>(state.range(1)));
  size_t members = 0, bytes = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < updates; ++i) {
      const std::string& line = lines[static_cast<size_t>(i) % lines.size()];
      bytes += line.size();
      rapidjson::Document d;
      d.Parse(line.data(), line.size());
      if (!d.HasParseError() && d.IsObject()) members += d.MemberCount();
    }
  }
  benchmark::DoNotOptimize(members);
  state.SetItemsProcessed(state.iterations() * updates);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t updates : {1000, 10000}) {
    for (int64_t bytes : {1024, 65536}) b->Args({updates, bytes});
  }
}
BENCHMARK(BM_ProjectionUpdates)->Apply(Sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSONParse)->Apply(Sizes)->Unit(benchmark::kMillisecond);

using darovidiz::bench::RateReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (size_t bytes : {1024, 65536}) (void)Lines(bytes);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Both sides read the same lines: their rates compare as updates per second.
  for (const char* size : {"1000/1024", "1000/65536", "10000/1024", "10000/65536"}) {
    const RateReporter::Rates* ours = reporter.Find(std::string("BM_ProjectionUpdates/") + size);
    const RateReporter::Rates* theirs = reporter.Find(std::string("BM_RapidJSONParse/") + size);
    if (ours != nullptr && theirs != nullptr) {
      std::printf("update path / RapidJSON parse, %s = %.1f%% (by CPU time: %.1f%%)\n", size,
                  100.0 * ours->real / theirs->real, 100.0 * ours->cpu / theirs->cpu);
    }
  }
  return 0;
}
