// tools/call round trips through the aggregating bridge to a scripted MCP server, beside the
// same calls sent straight to that server, with a 4 KiB and a 256 KiB profile catalog (the
// bridge checks the catalog for every request), and beside two relays that check nothing: one
// thread with plain reads, and the bridge's own two line threads over the stream layer. Each
// reports the CPU time of the whole process per call (not the server's). And a registry PUT
// beside the raw atomic write of the same bytes (temporary file, fsync, rename).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "brief.h"
#include "mcpregistry/line_reader.h"
#include "mcpregistry/registry.h"
#include "mcpregistry/vantbridge.h"
#include "platform/fs/tempdir.h"
#include "platform/process/process.h"
#include "rate_reporter.h"

namespace darovidiz {
namespace {

namespace process = platform::process;
namespace sync = platform::sync;
namespace errors = platform::errors;
using mcpregistry::Status;

const std::string kScripted = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/mcp-server/server.mjs";

platform::fs::TempDir& Dir() {
  static platform::fs::TempDir dir = *platform::fs::TempDir::Create("mcpregistry-bench");
  return dir;
}

// A catalog of about bytes, its one cross-provider server the scripted one; the rest is padding
// in servers no scope selects.
std::string WriteCatalog(size_t bytes) {
  const std::string scenario = Dir().path() + "/scenario.json";
  std::ofstream(scenario) << R"({"pages":[["echo"]]})";
  std::string servers = R"({"id":"scripted","name":"scripted","command":")" DAROVIDIZ_NODE
                        R"(","args":[")" +
                        kScripted + R"(",")" + scenario +
                        R"("],"enabled":true,"harnesses":["codex"],"allowCrossProvider":true})";
  int n = 0;
  // Padding servers of up to 60 arguments of 4000 bytes each, until the file is about bytes long.
  const size_t kWrapper = 140;
  while (servers.size() + kWrapper + 40 < bytes && n < 23) {
    std::string args;
    for (int a = 0; a < 60 && servers.size() + args.size() + kWrapper + 4003 < bytes; ++a) {
      args += std::string(args.empty() ? "\"" : ",\"") + std::string(4000, 'a') + "\"";
    }
    if (args.empty()) {
      args = "\"" + std::string(bytes - servers.size() - kWrapper, 'a') + "\"";
    }
    servers += R"(,{"id":"pad)" + std::to_string(n++) +
               R"(","name":"pad","command":"/usr/bin/env","args":[)" + args +
               R"(],"enabled":true,"harnesses":["other"]})";
  }
  const std::string path = Dir().path() + "/catalog-" + std::to_string(bytes) + ".json";
  std::ofstream(path, std::ios::trunc) << R"({"revision":1,"servers":[)" << servers << "]}";
  return path;
}

// One agent-side line channel: writes to a pipe, answers collected line by line.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  void Add(std::string_view d) {
    std::lock_guard lock(mu);
    buf += d;
    cv.notify_all();
  }
  std::string Next() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return buf.find('\n') != std::string::npos; });
    const size_t nl = buf.find('\n');
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    return line;
  }
};

void WriteLine(int fd, const std::string& line) {
  const std::string d = line + "\n";
  if (::write(fd, d.data(), d.size()) != static_cast<ssize_t>(d.size())) std::abort();
}

// The CPU time of this whole process (the bench's thread and every thread of a bridge or relay
// in it; not the server's), in microseconds.
double ProcessCPUMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Runs one call per iteration and reports the process's CPU time per call beside the time.
template <typename F>
void TimedCalls(benchmark::State& state, F call) {
  const double before = ProcessCPUMicros();
  for (auto _ : state) call();
  state.counters["process_cpu_us"] =
      (ProcessCPUMicros() - before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

std::string Call(int id, const std::string& name) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":{"text":"x"}}})";
}

// The catalog of about bytes, written once, and settled: a second old, as a catalog is between
// the edits of a real session (a catalog written within the last second is read again at every
// check).
std::string SettledCatalog(size_t bytes) {
  static std::map<size_t, std::string> written;
  auto it = written.find(bytes);
  if (it != written.end()) return it->second;
  const std::string path = WriteCatalog(bytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  return written.emplace(bytes, path).first->second;
}

// The scripted server answering every call with its echo tool.
std::unique_ptr<process::Child> EchoServer() {
  const std::string scenario = Dir().path() + "/scenario.json";
  std::ofstream(scenario) << R"({"pages":[["echo"]]})";
  process::SpawnOptions so;
  so.argv = {DAROVIDIZ_NODE, kScripted, scenario};
  so.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  return *process::Spawn(sync::Background(), so);
}

// An agent's session through a relay to the echo server: the handshake, then one call per
// iteration written on agent_fd and its answer read from out.
void RelayedCalls(benchmark::State& state, int agent_fd, Lines& out) {
  WriteLine(
      agent_fd,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  out.Next();
  int id = 2;
  TimedCalls(state, [&] {
    WriteLine(agent_fd, Call(id++, "echo"));
    benchmark::DoNotOptimize(out.Next());
  });
}

void BM_VantbridgeCall(benchmark::State& state) {
  const std::string catalog = SettledCatalog(static_cast<size_t>(state.range(0)));
  mcpregistry::VantbridgeOptions o;
  o.catalog = catalog;
  o.scope = {"codex", "session-1", "project-1", true, {}};
  auto config = mcpregistry::VantbridgeConfig(catalog, o.scope);
  if (!config) {
    state.SkipWithError(config.error().Message().c_str());
    return;
  }
  o.digest = config->digest;
  o.environment = {"PATH=/usr/bin:/bin"};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  process::Stream in(fds[0]);
  Lines out;
  std::thread bridge([&] {
    (void)mcpregistry::RunVantbridge(sync::Background(), o, in, [&](std::string_view d) -> Status {
      out.Add(d);
      return {};
    });
  });
  int id = 1;
  WriteLine(fds[1], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  out.Next();
  WriteLine(fds[1], R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  const std::string listed = out.Next();
  const size_t at = listed.find("vb_echo_");
  const std::string alias = listed.substr(at, listed.find('"', at) - at);
  id = 3;
  TimedCalls(state, [&] {
    WriteLine(fds[1], Call(id++, alias));
    benchmark::DoNotOptimize(out.Next());
  });
  ::close(fds[1]);
  bridge.join();
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectCall(benchmark::State& state) {
  auto child = EchoServer();
  std::string buf;
  auto next = [&] {
    for (;;) {
      const size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const size_t n = *child->Stdout().Read(sync::Background(), chunk, sizeof chunk);
      if (n == 0) std::abort();
      buf.append(chunk, n);
    }
  };
  auto send = [&](const std::string& line) {
    (void)child->Stdin().WriteAll(sync::Background(), line + "\n");
  };
  send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  next();
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  int id = 2;
  TimedCalls(state, [&] {
    send(Call(id++, "echo"));
    benchmark::DoNotOptimize(next());
  });
  child->Stdin().Close();
  (void)child->Wait(sync::Background());
  state.SetItemsProcessed(state.iterations());
}

// The least any bridge in the agent's process does for a call: one thread reads the agent's
// line, writes it to the server, reads the server's line and hands it to the agent's output;
// nothing checked, nothing rewritten. Its distance to the direct call is the floor of the
// bridge's two extra thread wake-ups.
void BM_RawRelayCall(benchmark::State& state) {
  auto child = EchoServer();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  Lines out;
  std::thread relay([&] {
    std::string from_agent, from_server;
    char chunk[65536];
    for (;;) {
      size_t nl;
      while ((nl = from_agent.find('\n')) == std::string::npos) {
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0) return;
        from_agent.append(chunk, static_cast<size_t>(n));
      }
      (void)child->Stdin().WriteAll(sync::Background(), from_agent.substr(0, nl + 1));
      from_agent.erase(0, nl + 1);
      while ((nl = from_server.find('\n')) == std::string::npos) {
        errors::Result<size_t> n = child->Stdout().Read(sync::Background(), chunk, sizeof chunk);
        if (!n || *n == 0) return;
        from_server.append(chunk, *n);
      }
      out.Add(std::string_view(from_server).substr(0, nl + 1));
      from_server.erase(0, nl + 1);
    }
  });
  RelayedCalls(state, fds[1], out);
  ::close(fds[1]);
  child->Stdin().Close();
  relay.join();
  ::close(fds[0]);
  (void)child->Wait(sync::Background());
  state.SetItemsProcessed(state.iterations());
}

// The bridge's own way of moving lines with nothing checked: one thread reads the agent's lines
// and writes them to the server, another reads the server's lines and hands them to the agent's
// output, each read through the stream layer (a read that a close from another thread ends).
void BM_StreamRelayCall(benchmark::State& state) {
  auto child = EchoServer();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  process::Stream in(fds[0]);
  Lines out;
  std::thread to_server([&] {
    mcpregistry::LineReader lines(sync::Background(), in, mcpregistry::kMaxVantbridgeLine);
    for (;;) {
      errors::Result<std::optional<std::string>> line = lines.Next();
      if (!line || !*line) return;
      (void)child->Stdin().WriteAll(sync::Background(), **line + "\n");
    }
  });
  std::thread to_agent([&] {
    mcpregistry::LineReader lines(sync::Background(), child->Stdout(),
                                  mcpregistry::kMaxVantbridgeLine);
    for (;;) {
      errors::Result<std::optional<std::string>> line = lines.Next();
      if (!line || !*line) return;
      out.Add(**line + "\n");
    }
  });
  RelayedCalls(state, fds[1], out);
  ::close(fds[1]);
  to_server.join();
  child->Stdin().Close();
  to_agent.join();
  (void)child->Wait(sync::Background());
  state.SetItemsProcessed(state.iterations());
}

mcpregistry::Snapshot Servers(uint64_t revision) {
  mcpregistry::Snapshot s;
  s.revision = revision;
  std::vector<mcpregistry::Server> list;
  for (int i = 0; i < 12; ++i) {
    mcpregistry::Server r;
    r.id = "server-" + std::to_string(i);
    r.name = "server";
    r.command = "/usr/bin/env";
    r.args = std::vector<std::string>{"--flag", std::string(200, 'a')};
    r.env_refs = std::map<std::string, std::string>{{"TOKEN", "secret:token"}};
    r.enabled = true;
    r.harness = "codex";
    r.scope = "session";
    r.scope_id = "session-" + std::to_string(i);
    list.push_back(r);
  }
  s.servers = list;
  return s;
}

void BM_RegistryPut(benchmark::State& state) {
  auto registry = *mcpregistry::Registry::Open(Dir().path() + "/ws/mcp-servers.json");
  uint64_t revision = registry->Snapshot().revision;
  for (auto _ : state) {
    if (!registry->Replace(Servers(revision++))) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawAtomicWrite(benchmark::State& state) {
  const std::string bytes = *mcpregistry::EncodeFile(Servers(1));
  const std::string dir = Dir().path() + "/raw";
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/mcp-servers.json";
  const std::string tmp = dir + "/mcp-registry-raw.tmp";
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
      std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_VantbridgeCall)
    ->Arg(4096)
    ->Arg(258048)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(2));
BENCHMARK(BM_DirectCall)->UseRealTime()->MinTime(::darovidiz::bench::MinTimeOr(2));
BENCHMARK(BM_RawRelayCall)->UseRealTime()->MinTime(::darovidiz::bench::MinTimeOr(2));
BENCHMARK(BM_StreamRelayCall)->UseRealTime()->MinTime(::darovidiz::bench::MinTimeOr(2));
BENCHMARK(BM_RegistryPut)->UseRealTime();
BENCHMARK(BM_RawAtomicWrite)->UseRealTime();

}  // namespace
}  // namespace darovidiz

int main(int argc, char** argv) {
  std::vector<char*> args = darovidiz::bench::InterleavedArguments(argc, argv);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  darovidiz::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto* direct = reporter.Find("BM_DirectCall/min_time:2.000/real_time");
  for (const char* size : {"4096", "258048"}) {
    const auto* bridged =
        reporter.Find(std::string("BM_VantbridgeCall/") + size + "/min_time:2.000/real_time");
    if (bridged == nullptr || direct == nullptr) continue;
    std::printf(
        "tools/call with a %s-byte catalog: %.0f calls/s through vantbridge, %.0f direct; "
        "ratio %.3f\n",
        size, bridged->real, direct->real, bridged->real / direct->real);
    if (const auto* relay = reporter.Find("BM_RawRelayCall/min_time:2.000/real_time")) {
      std::printf("  against a bare relay thread (%.0f calls/s): ratio %.3f\n", relay->real,
                  bridged->real / relay->real);
    }
    if (const auto* lines = reporter.Find("BM_StreamRelayCall/min_time:2.000/real_time")) {
      std::printf(
          "  against its own two line threads checking nothing (%.0f calls/s): ratio %.3f\n",
          lines->real, bridged->real / lines->real);
    }
  }
  const auto* relay = reporter.Find("BM_RawRelayCall/min_time:2.000/real_time");
  if (relay != nullptr && direct != nullptr) {
    std::printf("tools/call through a bare relay thread: %.0f calls/s, %.0f direct; ratio %.3f\n",
                relay->real, direct->real, relay->real / direct->real);
  }
  const auto* streams = reporter.Find("BM_StreamRelayCall/min_time:2.000/real_time");
  if (streams != nullptr && direct != nullptr) {
    std::printf(
        "tools/call through the bridge's two line threads, nothing checked: %.0f calls/s, %.0f "
        "direct; ratio %.3f\n",
        streams->real, direct->real, streams->real / direct->real);
  }
  const auto* put = reporter.Find("BM_RegistryPut/real_time");
  const auto* raw = reporter.Find("BM_RawAtomicWrite/real_time");
  if (put != nullptr && raw != nullptr) {
    std::printf("registry PUT: %.0f writes/s, raw atomic write %.0f/s; ratio %.3f\n", put->real,
                raw->real, put->real / raw->real);
  }
  benchmark::Shutdown();
  return 0;
}
