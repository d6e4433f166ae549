// tools/call round trips of a read tool (vantorel_get_goal) through the MCP server over an OS
// pipe, beside the same Core read (GetGoal and its canonical text) called in-process, in the
// same run over the same database; the closing line gives the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "core_fixture.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "mcpserver/protocol.h"
#include "mcpserver/server.h"

namespace {

using namespace darovidiz;

using bench::AgentMeta;
using Core = bench::SeededCore;

Core& TheCore() {
  static Core core("mcpserver-bench");
  return core;
}

void BM_ToolsCallOverPipe(benchmark::State& state) {
  Core& core = TheCore();
  mcpserver::ServerOptions options;
  options.scope.workspace.workspace_id = "ws-1";
  options.scope.actor = AgentMeta("").actor;
  options.scope.session_id = "sess-1";
  auto server = mcpserver::New(core.service, options);
  if (!server) std::abort();
  int to_server[2], from_server[2];
  if (pipe(to_server) != 0 || pipe(from_server) != 0) std::abort();
  std::thread serving([&] {
    (void)mcpserver::Serve(core::CallContext(), **server, to_server[0], from_server[1]);
    close(from_server[1]);
  });
  FILE* in = fdopen(from_server[0], "r");
  auto send = [&](const std::string& line) {
    if (write(to_server[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::abort();
    }
  };
  char* buf = nullptr;
  size_t cap = 0;
  send(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
       "\n");
  if (getline(&buf, &cap, in) < 0) std::abort();
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vantorel_get_goal",)"
      R"("arguments":{"request":{"goal_id":"goal-root"}}}})"
      "\n";
  for (auto _ : state) {
    send(call);
    const ssize_t n = getline(&buf, &cap, in);
    if (n <= 0 || std::string_view(buf, n).find("\"isError\":false") == std::string_view::npos) {
      state.SkipWithError("tools/call failed");
      break;
    }
  }
  close(to_server[1]);
  serving.join();
  fclose(in);
  close(to_server[0]);
  free(buf);
}
BENCHMARK(BM_ToolsCallOverPipe)->UseRealTime();

void BM_CoreReadInProcess(benchmark::State& state) {
  bench::ReadRootGoalInProcess(state, *TheCore().service);
}
BENCHMARK(BM_CoreReadInProcess)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& r = reporter.rates_;
  auto pipe_it = r.find("BM_ToolsCallOverPipe/real_time");
  auto core_it = r.find("BM_CoreReadInProcess/real_time");
  if (pipe_it != r.end() && core_it != r.end()) {
    std::printf(
        "tools/call over the pipe: %.0f calls/s; in-process Core read: %.0f reads/s; "
        "ratio %.3f\n",
        pipe_it->second.real, core_it->second.real, pipe_it->second.real / core_it->second.real);
  }
  benchmark::Shutdown();
  return 0;
}
