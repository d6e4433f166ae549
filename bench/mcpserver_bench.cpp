// tools/call round trips through the MCP server over an OS pipe, beside the same Core operation
// called in-process, in the same run over the same database: a read tool (vantorel_get_goal
// beside GetGoal and its canonical text) and the memory write tool (vantorel_write_memory beside
// WriteMemory) at 1 and 100 writes per call, and the read's request line echoed over the same
// kind of pipes by a bare thread (the floor), and answered by a bare thread that makes the same
// Core read per line. The closing lines give the ratios, the read's time beside the floor plus
// one and a half times the in-process read, and beside the bare thread's read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// One MCP server over the Core, served on a thread of its own over two OS pipes, initialised.
class PipeSession {
 public:
  explicit PipeSession(Core& core, std::string session_id = "sess-1") {
    mcpserver::ServerOptions options;
    options.scope.workspace.workspace_id = "ws-1";
    options.scope.actor = AgentMeta("").actor;
    options.scope.session_id = std::move(session_id);
    auto server = mcpserver::New(core.service, options);
    if (!server) std::abort();
    server_ = std::move(*server);
    if (pipe(to_server_) != 0 || pipe(from_server_) != 0) std::abort();
    serving_ = std::thread([this] {
      (void)mcpserver::Serve(core::CallContext(), *server_, to_server_[0], from_server_[1]);
      close(from_server_[1]);
    });
    in_ = fdopen(from_server_[0], "r");
    if (Call(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
             "\n")
            .empty()) {
      std::abort();
    }
  }
  ~PipeSession() {
    close(to_server_[1]);
    serving_.join();
    fclose(in_);
    close(to_server_[0]);
    free(buf_);
  }
  PipeSession(const PipeSession&) = delete;
  PipeSession& operator=(const PipeSession&) = delete;

  // Sends one line and reads the answer line; empty when the server ended.
  std::string_view Call(const std::string& line) {
    if (write(to_server_[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::abort();
    }
    const ssize_t n = getline(&buf_, &cap_, in_);
    return n <= 0 ? std::string_view() : std::string_view(buf_, n);
  }

 private:
  std::unique_ptr<mcpserver::Server> server_;
  int to_server_[2], from_server_[2];
  std::thread serving_;
  FILE* in_ = nullptr;
  char* buf_ = nullptr;
  size_t cap_ = 0;
};

bool Succeeded(std::string_view answer) {
  return answer.find("\"isError\":false") != std::string_view::npos;
}

void BM_ToolsCallOverPipe(benchmark::State& state) {
  PipeSession session(TheCore());
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vantorel_get_goal",)"
      R"("arguments":{"request":{"goal_id":"goal-root"}}}})"
      "\n";
  for (auto _ : state) {
    if (!Succeeded(session.Call(call))) {
      state.SkipWithError("tools/call failed");
      break;
    }
  }
}
BENCHMARK(BM_ToolsCallOverPipe)->UseRealTime();

void BM_CoreReadInProcess(benchmark::State& state) {
  bench::ReadRootGoalInProcess(state, *TheCore().service);
}
BENCHMARK(BM_CoreReadInProcess)->UseRealTime();

// The request line of the read, answered over two OS pipes by a thread that reads each line off
// one and writes answer(line) to the other (ending the pipe when it returns nothing), read the way
// the session reads answers.
void OverBarePipes(benchmark::State& state,
                   const std::function<std::string(std::string_view)>& answer) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vantorel_get_goal",)"
      R"("arguments":{"request":{"goal_id":"goal-root"}}}})"
      "\n";
  int to_echo[2], from_echo[2];
  if (pipe(to_echo) != 0 || pipe(from_echo) != 0) std::abort();
  std::thread echo([&] {
    FILE* in = fdopen(to_echo[0], "r");
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in)) > 0) {
      const std::string out = answer(std::string_view(line, static_cast<size_t>(n)));
      if (out.empty()) break;  // the work failed: the reader sees the pipe end
      if (write(from_echo[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
    }
    free(line);
    fclose(in);
    close(from_echo[1]);
  });
  FILE* in = fdopen(from_echo[0], "r");
  char* buf = nullptr;
  size_t cap = 0;
  for (auto _ : state) {
    if (write(to_echo[1], call.data(), call.size()) != static_cast<ssize_t>(call.size()) ||
        getline(&buf, &cap, in) <= 0) {
      state.SkipWithError("bare pipe failed");
      break;
    }
  }
  close(to_echo[1]);
  echo.join();
  free(buf);
  fclose(in);
}

// The floor of the read over the pipe: its request line echoed back.
void BM_BarePipeEcho(benchmark::State& state) {
  OverBarePipes(state, [](std::string_view line) { return std::string(line); });
}
BENCHMARK(BM_BarePipeEcho)->UseRealTime();

// The same Core read made by the thread at the other end of the pipes for each line it reads,
// its canonical text written back as one line: the pipes and the work with no MCP server, the
// work run between pipe waits as a served call runs (not in a tight loop).
void BM_BarePipeCoreRead(benchmark::State& state) {
  service::Service& service = *TheCore().service;
  OverBarePipes(state, [&](std::string_view) {
    const std::string text = bench::RootGoalText(service);
    return text.empty() ? text : text + "\n";
  });
}
BENCHMARK(BM_BarePipeCoreRead)->UseRealTime();

// Memory writes: every call writes new working memories (a claim of its own each) into the root
// stream at its current version under a fresh key.
constexpr std::string_view kAt = "2024-05-01T10:00:00Z";
int64_t next_write = 0;

// A root goal of its own, created by a session of its own (a session is bound to one root), so
// that each run writes into a stream that starts empty and grows the same way on both sides: the
// cost of a memory write grows with the memories of its stream.
struct Stream {
  std::string session;
  std::string root;
  int64_t version = 0;
};

Stream FreshStream() {
  const std::string n = std::to_string(++next_write);
  Stream s{"bench-session-" + n, "bench-root-" + n, 0};
  core::CommandMeta meta = AgentMeta("bench-root-key-" + n);
  meta.session_id = s.session;
  core::CreateGoalCommand goal;
  goal.goal_id = s.root;
  goal.title = "Bench root";
  goal.description = "A stream of memory writes";
  goal.status = "active";
  goal.criteria.push_back(bench::TestsPassCriterion());
  goal.stamp_criteria_at_creation = true;
  auto created = TheCore().service->CreateGoal({}, meta, goal);
  if (!created) std::abort();
  s.version = created->stream_version;
  return s;
}

std::string WriteLine(const Stream& stream, const std::string& key, int64_t writes) {
  std::string line = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{)"
                     R"("name":"vantorel_write_memory","arguments":{"request":{)"
                     R"("idempotency_key":")" +
                     key + R"(","expected_stream_version":)" + std::to_string(stream.version) +
                     R"(,"root_goal_id":")" + stream.root + R"(","writes":[)";
  for (int64_t i = 0; i < writes; ++i) {
    const std::string id = key + "-" + std::to_string(i);
    if (i > 0) line += ",";
    line += R"({"memory_id":")" + id + R"(","goal_id":")" + stream.root +
            R"(","visibility":"shared","payload":{"kind":"working","key":")" + id +
            R"(","value":"v"},"provenance":{"kind":"agent","actor_id":"agent-1",)" +
            R"("captured_at":")" + std::string(kAt) + R"("},"temporal":{"valid_from":")" +
            std::string(kAt) + R"(","transaction_from":")" + std::string(kAt) + R"("}})";
  }
  line += "]}}}}\n";
  return line;
}

core::WriteMemoryCommand WriteCommand(const Stream& stream, const std::string& key,
                                      int64_t writes) {
  static const platform::time::Instant at = *platform::time::ParseRFC3339(kAt);
  core::WriteMemoryCommand cmd;
  cmd.root_goal_id = stream.root;
  cmd.expected_stream_version = stream.version;
  for (int64_t i = 0; i < writes; ++i) {
    domain::MemoryWrite w;
    w.memory_id = key + "-" + std::to_string(i);
    w.goal_id = stream.root;
    w.visibility = "shared";
    domain::WorkingMemoryPayload p;
    p.key = w.memory_id;
    p.value = canonical::Value("v");
    w.payload = domain::MemoryPayload{p};
    w.provenance.kind = "agent";
    w.provenance.actor_id = "agent-1";
    w.provenance.captured_at = at;
    w.temporal.valid_from = at;
    w.temporal.transaction_from = at;
    cmd.writes.push_back(std::move(w));
  }
  return cmd;
}

// A few calls before the timed ones, so that both sides start from a warm cache and database.
constexpr int kWarmUp = 5;

// The timed writes of one run: the same number on both sides, into a fresh stream each.
void Writes(benchmark::State& state, const std::function<bool(const std::string& key)>& one) {
  for (int i = 0; i < kWarmUp; ++i) {
    if (!one("warm-key-" + std::to_string(++next_write))) {
      return state.SkipWithError("warm-up write failed");
    }
  }
  for (auto _ : state) {
    if (!one("bench-key-" + std::to_string(++next_write))) {
      state.SkipWithError("memory write failed");
      break;
    }
  }
  state.counters["memories/s"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WriteMemoryOverPipe(benchmark::State& state) {
  Stream stream = FreshStream();
  PipeSession session(TheCore(), stream.session);
  Writes(state, [&](const std::string& key) {
    const std::string_view answer = session.Call(WriteLine(stream, key, state.range(0)));
    if (!Succeeded(answer)) {
      std::fprintf(stderr, "vantorel_write_memory: %.*s\n", static_cast<int>(answer.size()),
                   answer.data());
      return false;
    }
    ++stream.version;
    return true;
  });
}

void BM_WriteMemoryInProcess(benchmark::State& state) {
  Stream stream = FreshStream();
  service::Service& svc = *TheCore().service;
  Writes(state, [&](const std::string& key) {
    core::CommandMeta meta = AgentMeta(key);
    meta.session_id = stream.session;
    auto done = svc.WriteMemory({}, meta, WriteCommand(stream, key, state.range(0)));
    if (!done) {
      std::fprintf(stderr, "WriteMemory: %s\n", done.error().Message().c_str());
      return false;
    }
    stream.version = done->stream_version;
    benchmark::DoNotOptimize(done->canonical_json);
    return true;
  });
}

// A fixed number of calls per run, the same on both sides: a write's cost grows with its stream.
BENCHMARK(BM_WriteMemoryOverPipe)->Arg(1)->Iterations(300)->UseRealTime();
BENCHMARK(BM_WriteMemoryInProcess)->Arg(1)->Iterations(300)->UseRealTime();
BENCHMARK(BM_WriteMemoryOverPipe)->Arg(100)->Iterations(10)->UseRealTime();
BENCHMARK(BM_WriteMemoryInProcess)->Arg(100)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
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
  auto echo_it = r.find("BM_BarePipeEcho/real_time");
  if (pipe_it != r.end() && core_it != r.end() && echo_it != r.end()) {
    const double piped = 1e6 / pipe_it->second.real, core = 1e6 / core_it->second.real,
                 echo = 1e6 / echo_it->second.real;
    std::printf(
        "tools/call over the pipe %.1f us; bare pipe echo %.1f us + 1.5 x in-process read %.1f us "
        "= %.1f us (goal: the call within it)\n",
        piped, echo, core, echo + 1.5 * core);
  }
  auto bare_read_it = r.find("BM_BarePipeCoreRead/real_time");
  if (pipe_it != r.end() && bare_read_it != r.end()) {
    const double piped = 1e6 / pipe_it->second.real, bare = 1e6 / bare_read_it->second.real;
    std::printf(
        "tools/call over the pipe %.1f us; a bare pipe thread making the same Core read per line "
        "%.1f us; the MCP server adds %.1f us\n",
        piped, bare, piped - bare);
  }
  // The run of a benchmark and argument, whatever its iteration suffix.
  auto find = [&](const std::string& prefix) -> const bench::RateReporter::Rates* {
    for (const auto& [name, rates] : r) {
      if (name.starts_with(prefix) && name.ends_with("/real_time")) return &rates;
    }
    return nullptr;
  };
  for (const char* n : {"1", "100"}) {
    const auto* piped = find(std::string("BM_WriteMemoryOverPipe/") + n + "/");
    const auto* direct = find(std::string("BM_WriteMemoryInProcess/") + n + "/");
    if (piped == nullptr || direct == nullptr) continue;
    std::printf(
        "vantorel_write_memory of %s over the pipe: %.1f calls/s; in-process WriteMemory: %.1f "
        "calls/s; ratio %.3f\n",
        n, piped->real, direct->real, piped->real / direct->real);
  }
  benchmark::Shutdown();
  return 0;
}
