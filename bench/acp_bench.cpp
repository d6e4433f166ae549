// Round trips of a small request through the agent connection to the scripted ACP agent (a Node
// process on the official SDK), beside the same bytes echoed through a pipe by /bin/cat and by a
// bare Node process (the floor for a Node agent: the same kind of process over the same kind of
// pipes) in the same run: the difference is what the connection layer and the agent's SDK add.
// Beside them, the same calls through the connection to a bare Node agent without the SDK, which
// parts the two.
// Reports round trips per second and p50/p99 latency of each, and the added p50 latency.
//
// Staging a turn's images for an agent without image input (decode, confined exclusive create,
// write, re-read and hash, removal) beside the same steps in plain POSIX calls, in the same run,
// for one 4 KiB image and for four images that fill the 716800-character bound: the reported
// ratio is the reference's p50 over ours (goal: 0.8 or more).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acp/connection/connection.h"
#include "acp/supervisor/image_staging.h"
#include "agent_peer.h"
#include "brief.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/tempdir.h"
#include "platform/process/process.h"

namespace {

using namespace darovidiz;
using bench::Latencies;
using bench::NodePath;
namespace sync = platform::sync;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

Latencies acp_latency, bare_agent_latency, raw_latency, node_latency;
const std::string kText(64, 'x');

void Report(benchmark::State& state, Latencies& l) {
  state.counters["p50_us"] = l.Quantile(0.50);
  state.counters["p99_us"] = l.Quantile(0.99);
  state.counters["round_trips"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Calls x/echo through the agent connection to the agent that argv(dir) starts, dir being a
// directory of this run's own.
template <class Argv>
void ConnectionRoundTrips(benchmark::State& state, Argv argv, Latencies& latency) {
  // A directory of this run's own, so that runs side by side never share a scenario.
  auto made = platform::fs::TempDir::Create("dz-acp-bench");
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  const std::string dir = made->path();
  acp::LaunchSpec spec;
  spec.provider = "opencode";
  spec.argv = argv(dir);
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir};
  auto conn = acp::Connection::Start(sync::Background(), spec, {});
  if (!conn || !(*conn)->Initialize(sync::Background())) {
    state.SkipWithError("the scripted agent did not start");
    return;
  }
  const canonical::Value params = canonical::Object{{"text", kText}};
  latency.us.clear();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = (*conn)->Call(sync::Background(), "x/echo", params);
    latency.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  Report(state, latency);
  static_cast<void>((*conn)->Close());
}

// The scripted agent on the official SDK, answering x/echo from its scenario.
void BM_AcpRoundTrip(benchmark::State& state) {
  ConnectionRoundTrips(
      state,
      [](const std::string& dir) {
        const std::string scenario = dir + "/scenario.json";
        std::ofstream(scenario) << R"({"methods":{"x/echo":{"result":{"ok":true}}}})";
        return std::vector<std::string>{
            NodePath(),
            std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/acp-agent/agent.mjs",
            scenario};
      },
      acp_latency);
}

// The least a Node agent can do: a bare Node process that parses each request line and writes
// its answer (the initialize result, else {"ok":true}), with no SDK. Our connection's share of
// the round trip, beside the Node pipe echo.
constexpr const char* kBareNodeAgent = R"(let rest = '';
process.stdin.on('data', (d) => {
  rest += d;
  let nl;
  while ((nl = rest.indexOf('\n')) >= 0) {
    const m = JSON.parse(rest.slice(0, nl));
    rest = rest.slice(nl + 1);
    if (m.id === undefined || m.method === undefined) continue;
    const result = m.method === 'initialize'
        ? {protocolVersion: 1, agentCapabilities: {}, authMethods: []} : {ok: true};
    process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id, result}) + '\n');
  }
});)";

void BM_AcpBareNodeAgent(benchmark::State& state) {
  ConnectionRoundTrips(
      state,
      [](const std::string&) {
        return std::vector<std::string>{NodePath(), "-e", kBareNodeAgent};
      },
      bare_agent_latency);
}

// The connection's frame sent to the process of argv, which echoes it back, through its pipes.
void PipeEcho(benchmark::State& state, std::vector<std::string> argv, Latencies& latency) {
  process::SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::vector<std::string>{};
  auto child = process::Spawn(sync::Background(), o);
  if (!child) {
    state.SkipWithError("the echo did not start");
    return;
  }
  // The same frame the connection writes, echoed back line by line.
  const std::string line =
      R"({"id":1,"jsonrpc":"2.0","method":"x/echo","params":{"text":")" + kText + "\"}}\n";
  std::string got;
  char buf[4096];
  latency.us.clear();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!(*child)->Stdin().WriteAll(sync::Background(), line)) break;
    got.clear();
    while (got.size() < line.size()) {
      auto n = (*child)->Stdout().Read(sync::Background(), buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    latency.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, latency);
  (*child)->Stdin().Close();
  static_cast<void>((*child)->Wait(sync::Background()));
}

void BM_RawPipeEcho(benchmark::State& state) { PipeEcho(state, {"/bin/cat"}, raw_latency); }

// A Node process that writes back each chunk it reads from standard input.
void BM_NodePipeEcho(benchmark::State& state) {
  PipeEcho(state, {NodePath(), "-e", "process.stdin.on('data', (d) => process.stdout.write(d));"},
           node_latency);
}

BENCHMARK(BM_AcpRoundTrip)->UseRealTime()->MinTime(::darovidiz::bench::MinTimeOr(2.0));
BENCHMARK(BM_AcpBareNodeAgent)->UseRealTime()->MinTime(::darovidiz::bench::MinTimeOr(2.0));
BENCHMARK(BM_RawPipeEcho)->UseRealTime()->MinTime(::darovidiz::bench::MinTimeOr(2.0));
BENCHMARK(BM_NodePipeEcho)->UseRealTime()->MinTime(::darovidiz::bench::MinTimeOr(2.0));

// The image cases: the image count and each image's size in bytes.
struct ImageCase {
  int images;
  size_t bytes;
};
constexpr ImageCase kImageCases[] = {{1, 4096}, {4, 716800 / 4 / 4 * 3}};
Latencies staging_latency[2], posix_latency[2];

std::vector<acp::Attachment> ImageAttachments(const ImageCase& c) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (size_t i = bytes.size(); i < c.bytes; ++i) bytes.push_back(static_cast<char>(i * 131));
  const std::string data = platform::crypto::Base64Encode(bytes);
  std::vector<acp::Attachment> out;
  for (int i = 0; i < c.images; ++i) {
    out.push_back(acp::Attachment{"image", "shot.png", "image/png", data, ""});
  }
  return out;
}

void BM_StageImages(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const std::vector<acp::Attachment> attachments = ImageAttachments(kImageCases[k]);
  acp::ImagePathRegistry registry(nullptr);
  const int conn = 0;
  const std::function<bool()> open = [] { return true; };
  staging_latency[k].us.clear();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto staged = registry.Stage(&conn, open, attachments);
    if (!staged) {
      state.SkipWithError(staged.error().Message().c_str());
      break;
    }
    registry.Release(staged->set);
    staging_latency[k].us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (registry.Count() != 0) state.SkipWithError("staged images were left behind");
}

// The reference: the same decode, then mkdtemp, openat(O_CREAT|O_EXCL), write, close, open, read,
// SHA-256, close, unlinkat and rmdir, without the identity checks.
void BM_StageImagesPOSIX(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const std::vector<acp::Attachment> attachments = ImageAttachments(kImageCases[k]);
  const char* base = std::getenv("TMPDIR");
  const std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dz-images-XXXXXX";
  posix_latency[k].us.clear();
  std::string buf;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string dir = pattern;
    if (::mkdtemp(dir.data()) == nullptr) {
      state.SkipWithError("mkdtemp failed");
      break;
    }
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> names;
    bool ok = dfd >= 0;
    for (size_t i = 0; ok && i < attachments.size(); ++i) {
      auto bytes = platform::crypto::Base64Decode(attachments[i].data);
      const std::string name = "image-" + std::to_string(i + 1) + ".png";
      const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ok = bytes && fd >= 0;
      if (fd >= 0) names.push_back(name);
      if (!ok) break;
      const auto sum = platform::crypto::SHA256(*bytes);
      ok = ::write(fd, bytes->data(), bytes->size()) == static_cast<ssize_t>(bytes->size());
      ok = ::close(fd) == 0 && ok;
      const int rfd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      buf.resize(bytes->size() + 1);
      const ssize_t n = rfd >= 0 ? ::read(rfd, buf.data(), buf.size()) : -1;
      if (rfd >= 0) ::close(rfd);
      ok = ok && n == static_cast<ssize_t>(bytes->size()) &&
           platform::crypto::SHA256(std::string_view(buf.data(), static_cast<size_t>(n))) == sum;
    }
    for (const std::string& name : names) ::unlinkat(dfd, name.c_str(), 0);
    if (dfd >= 0) ::close(dfd);
    ::rmdir(dir.c_str());
    if (!ok) {
      state.SkipWithError("the reference staging failed");
      break;
    }
    posix_latency[k].us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

BENCHMARK(BM_StageImages)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(1.0));
BENCHMARK(BM_StageImagesPOSIX)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(1.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double acp50 = acp_latency.Quantile(0.5), raw50 = raw_latency.Quantile(0.5);
  std::printf("acp round trip p50 %.1f us, p99 %.1f us; raw pipe echo p50 %.1f us, p99 %.1f us\n",
              acp50, acp_latency.Quantile(0.99), raw50, raw_latency.Quantile(0.99));
  std::printf("added p50 latency %.1f us (goal: under 2000 us); p50 ratio %.1fx\n", acp50 - raw50,
              raw50 > 0 ? acp50 / raw50 : 0.0);
  const double node50 = node_latency.Quantile(0.5);
  std::printf(
      "acp round trip p50 %.1f us beside a Node pipe echo p50 %.1f us: %.1f us more (goal: "
      "under 100 us)\n",
      acp50, node50, acp50 - node50);
  const double bare50 = bare_agent_latency.Quantile(0.5);
  std::printf(
      "acp round trip p50 %.1f us; to a bare Node agent without the SDK p50 %.1f us (the SDK's "
      "share %.1f us), %.1f us more than the Node pipe echo (our connection's share)\n",
      acp50, bare50, acp50 - bare50, bare50 - node50);
  for (size_t k = 0; k < 2; ++k) {
    const double ours = staging_latency[k].Quantile(0.5), ref = posix_latency[k].Quantile(0.5);
    std::printf(
        "image staging, %d image(s) of %zu bytes: p50 %.1f us, POSIX reference p50 %.1f us; "
        "ratio %.2f (goal: 0.8 or more)\n",
        kImageCases[k].images, kImageCases[k].bytes, ours, ref, ours > 0 ? ref / ours : 0.0);
  }
  return 0;
}
