// Interactions of a running turn with 8 pending permission requests on a daemon-owned Grok Build
// session (its permission action derived again for each, under the supervisor lock) with 1 and
// 32 supplied MCP servers, beside SHA-256 of the same 8 pre-encoded wire-digest inputs; the two
// alternate. Reports each per listing, their ratio (goal: within 1.5 of the reference) and how
// long a listing holds the supervisor lock (the whole listing runs under it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "acp/artifacts/grok_releases.h"
#include "acp/connection/direct_paths.h"
#include "acp/route/framework_prompt.h"
#include "acp/supervisor/supervisor.h"
#include "agent_peer.h"
#include "brief.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/tempdir.h"

namespace {

using namespace darovidiz;
using bench::NodePath;
namespace sync = platform::sync;
using Clock = std::chrono::steady_clock;

// Sums for one benchmark name. Google Benchmark may call a benchmark function several times while
// it settles the iteration count, and the sums run on across those calls; main divides by runs, so
// the mean covers all of them.
struct Totals {
  double seconds = 0;
  int64_t runs = 0;
  // One sample per listing, in microseconds, because quantiles need the single durations and not
  // just their sum.
  bench::Latencies held;
};
// Keyed by kind and server count, such as "interactions/32" and "sha256/32". It outlives the
// benchmark function so that main can read it after the run.
std::map<std::string, Totals> totals;

// Builds one scripted action: a permission request frame, encoded a second time as a JSON string
// under "stdout". Each id from 1 to 8 gives a request of its own, so they can all be pending
// together.
std::string Permission(int id) {
  const std::string frame =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
      R"(,"method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{"toolCallId":"c","title":"Use a tool","rawInput":{"variant":"UseTool","tool_name":"vantorel__vantorel_get_timeline","tool_input":{"request":{"goal_id":"g","limit":5}}}},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]}})";
  return R"({"stdout":)" + canonical::Encode(canonical::Value(frame)).value() + "}";
}

// Starts one turn that stays open on its permission requests, then times listings against that
// fixed state. Setup, warm-up and teardown lie outside the measured loop.
void BM_InteractionsBesideDigests(benchmark::State& state) {
  const int n_servers = static_cast<int>(state.range(0));
  auto dir = platform::fs::TempDir::Create("dz-acp-interactions-bench");
  const std::string node = NodePath();
  auto digest = acp::HashFile(node);
  if (!dir || node.empty() || !digest) {
    state.SkipWithError("no temporary directory or node");
    return;
  }
  // Static because the table is handed over by address and has to stay valid after the statement
  // that installs it; the contents are assigned afresh on each call.
  static std::string pinned;
  pinned = *digest;
  static std::vector<acp::GrokRelease> releases;
  releases = {{"9.9.9", "abcdef012345", acp::kGrokSessionRulesTransport, true, false, false, pinned,
               false}};
  acp::SetGrokReleasesForTesting(&releases);
  const std::string end = dir->path() + "/end";
  std::string actions;
  for (int i = 1; i <= 8; ++i) actions += Permission(i) + ",";
  // The script ends by waiting for a file that does not exist yet. This keeps the turn running,
  // with its questions unanswered, until the file is written below.
  actions += R"({"awaitFile":")" + end + R"("})";
  const std::string scenario = dir->path() + "/scenario.json";
  std::ofstream(scenario)
      << R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"grok","version":"9.9.9"}}},"session/new":{"echoReceipts":true},"session/prompt":{"actions":[)"
      << actions << R"(],"result":{"stopReason":"end_turn"}}}})";
  acp::Route route;
  route.provider = "grok";
  route.launch.provider = "grok";
  route.launch.argv = {
      node, std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/acp-agent/agent.mjs",
      scenario, "--no-subagents", "--no-leader"};
  route.launch.dir = dir->path();
  route.launch.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir->path()};
  // The program launched is node itself, so the hash of the node binary appears in the release
  // table, here and in the identity's two artifact digests. A change to one has to be made in all
  // of them.
  route.launch.executable_sha256 = pinned;
  route.launch.framework_prompt_transport = std::string(acp::kGrokSessionRulesTransport);
  acp::DurableRouteIdentity id;
  id.schema_version = 3;
  id.host = "grok_build";
  id.adapter_family = "grok-build-native-acp";
  id.adapter_version = "1.0.0";
  id.adapter_artifact_digest = pinned;
  id.provider_runtime_family = "grok-build";
  id.provider_runtime_version = "9.9.9";
  id.provider_runtime_artifact_digest = pinned;
  id.workspace_authority_digest = id.os_principal_authority_digest =
      id.provider_home_authority_digest = id.mcp_authority_digest = std::string(64, 'a');
  id.launch_policy_revision = "grok-launch-v1";
  id.auth_policy_revision = "grok-auth-v1";
  route.identity = id;

  std::vector<acp::MCPServerStdio> servers;
  acp::MCPServerStdio daemon;
  daemon.name = "vantorel";
  daemon.command = node;
  daemon.args = {"mcp", "--session", "rt-1"};
  daemon.authority_digest = std::string(64, 'd');
  servers.push_back(daemon);
  // Starts at 1 because the daemon's own entry already counts as one server. With 32 servers it
  // adds server-1 to server-31 on ports 9001 to 9031; with 1 it adds nothing.
  for (int i = 1; i < n_servers; ++i) {
    acp::MCPServerStdio s = daemon;
    s.name = "server-" + std::to_string(i);
    s.args = {"serve", "--port", std::to_string(9000 + i)};
    servers.push_back(s);
  }
  // The reference: SHA-256 of the wire-digest input each listing derives, 8 times.
  canonical::Array wire_servers, authorities;
  // Names, commands and arguments go into one array and authority digests into another, in the
  // same order, so that position ties a digest to its server.
  for (const acp::MCPServerStdio& s : servers) {
    canonical::Array args(s.args.begin(), s.args.end());
    wire_servers.push_back(canonical::Object{{"name", s.name},
                                             {"command", s.command},
                                             {"args", std::move(args)},
                                             {"env", canonical::Array{}}});
    authorities.push_back(canonical::Value(s.authority_digest));
  }
  // Encoded once, before the loop, so the reference pays for hashing alone.
  const std::string wire_input =
      canonical::Encode(canonical::Object{{"servers", std::move(wire_servers)},
                                          {"authorities", std::move(authorities)}})
          .value();

  auto sup = acp::Supervisor::New({});
  if (!sup) {
    state.SkipWithError(sup.error().Message().c_str());
    return;
  }
  acp::SubmitRequest req;
  req.turn_key = "turn-1";
  req.route = route;
  req.prompt = "go";
  // The explicit length keeps the zero byte inside the string: 10 characters, the zero, then 4
  // more make 15. Without it the string would stop at the zero.
  req.runtime_scope = std::string("grok_build\0rt-1", 15);
  const std::string text = "House rules.";
  req.framework = {1, "v1", platform::crypto::SHA256Hex(text), text};
  req.mcp_servers = servers;
  // Submit returns only when the turn ends, so it runs on a thread of its own. The lambda holds
  // sup and req by reference; both must stay alive and unchanged until running.get() returns.
  auto running =
      std::async(std::launch::async, [&] { return (*sup)->Submit(sync::Background(), req); });
  bool ready = false;
  // Polls for up to 3000 waits of 10 ms, about 30 seconds. Eight entries are not enough: the first
  // must also carry its derived action, or the loop would measure a cheaper listing.
  for (int i = 0; i < 3000 && !ready; ++i) {
    std::vector<acp::Interaction> listed = (*sup)->Interactions("turn-1");
    ready = listed.size() == 8 && listed[0].action.has_value();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ready) {
    // The file has to be written before get(), since the agent is still waiting for it and the
    // turn could not end otherwise.
    std::ofstream(end) << "go";
    acp::SubmitOutcome out = running.get();
    state.SkipWithError(out.error ? out.error->Message().c_str() : "no pending questions");
    acp::SetGrokReleasesForTesting(nullptr);
    return;
  }
  Totals& listing = totals["interactions/" + std::to_string(n_servers)];
  Totals& reference = totals["sha256/" + std::to_string(n_servers)];
  size_t sink = 0;
  for (int warm = 0; warm < 100; ++warm) sink += (*sup)->Interactions("turn-1").size();
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::vector<acp::Interaction> listed = (*sup)->Interactions("turn-1");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    listing.seconds += s;
    // Seconds to microseconds: 0.00025 s is stored as 250.
    listing.held.us.push_back(s * 1e6);
    ++listing.runs;
    sink += listed.size();
    t0 = Clock::now();
    for (int i = 0; i < 8; ++i) sink += platform::crypto::SHA256Hex(wire_input).size();
    reference.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++reference.runs;
  }
  benchmark::DoNotOptimize(sink);
  // Order matters: let the agent finish, collect the turn, close the supervisor, and only then
  // take away the release table it was started with.
  std::ofstream(end) << "go";
  static_cast<void>(running.get());
  static_cast<void>((*sup)->Close());
  acp::SetGrokReleasesForTesting(nullptr);
}

BENCHMARK(BM_InteractionsBesideDigests)
    ->Arg(1)
    ->Arg(32)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(2.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int n : {1, 32}) {
    Totals& l = totals["interactions/" + std::to_string(n)];
    const Totals& r = totals["sha256/" + std::to_string(n)];
    // The lookup creates an empty entry for a size that was skipped or filtered out; passing over
    // it avoids a division by zero.
    if (l.runs == 0 || r.runs == 0) continue;
    // Both are times for a whole group of 8, so the ratio compares like with like and lower is
    // better: 30 us against 20 us prints 1.50.
    const double lu = l.seconds / l.runs * 1e6, ru = r.seconds / r.runs * 1e6;
    std::printf(
        "servers=%d: Interactions %.1f us, 8 x SHA-256 %.1f us; ratio %.2f (goal 1.5); lock held "
        "p50 %.1f us, p99 %.1f us\n",
        n, lu, ru, lu / ru, l.held.Quantile(0.5), l.held.Quantile(0.99));
  }
  return 0;
}
