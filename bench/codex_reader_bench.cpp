// The Codex read client's lineage read of a thread from the fake Codex app server (one process
// per read: handshake, thread/read, every history page, thread/read again), beside a raw
// exchange with the same server and the same bytes: the same lines written, each reply parsed
// with RapidJSON, nothing checked. Sizes: a 1,024-turn thread (21 pages) and a 50-turn one.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "acp/readers/codex_app_server.h"
#include "acp/readers/codex_testing.h"
#include "platform/process/process.h"
#include "rate_reporter.h"

namespace darovidiz {
namespace {

namespace process = platform::process;
namespace sync = platform::sync;

// The first of the two paths that exists wins, so /usr/bin/node is taken when both do. With
// neither present the result is empty and goes to the bundle as it is.
std::string NodePath() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (std::filesystem::exists(p)) return p;
  return "";
}

struct Fixture {
  explicit Fixture(int turns) : bundle(NodePath()) {
    // The scenario answers for thread "th-b", the id that both benchmarks ask for, and sets how
    // many turns the history has.
    bundle.Scenario(R"({"answers":{"thread/read":[{"result":{"thread":{"id":"th-b","cwd":")" +
                    bundle.workspace() +
                    R"(","name":"B"}}}],"thread/turns/list":[{"turns":{"total":)" +
                    std::to_string(turns) + R"(,"items":1}}]}})");
    client = std::move(*bundle.Client());
    // Rounds up to pages of 50, the limit sent by the raw exchange: 1,024 turns give 1073 / 50 =
    // 21, and 50 turns give 99 / 50 = 1.
    pages = (turns + 49) / 50;
  }
  // Declared before client, so the client is destroyed first.
  acp::testing::FakeCodexBundle bundle;
  std::unique_ptr<acp::CodexAppServerClient> client;
  int pages = 0;
};

Fixture& TheFixture(int turns) {
  // The first call builds both fixtures, whichever size it asks for. Callers fetch theirs before
  // the timed loop, which keeps that cost out of the measurement.
  static Fixture big(1024), small(50);
  return turns == 1024 ? big : small;
}

void BM_LineageRead(benchmark::State& state) {
  Fixture& f = TheFixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto read = acp::ReadThreadContext(*f.client, sync::Background(), "th-b", 32, false, true);
    if (!read) state.SkipWithError(read.error().Message().c_str());
    benchmark::DoNotOptimize(read);
  }
}
// TheFixture tells only 1024 apart, so another size here would run on the 50-turn thread. Wall
// time is used because much of the work happens in the child process; it also adds the
// "/real_time" that main looks up.
BENCHMARK(BM_LineageRead)->Arg(1024)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// One line in, one reply out, parsed and dropped.
std::string Exchange(process::Child& child, std::string& pending, const std::string& line) {
  (void)child.Stdin().WriteAll(sync::Background(), line);
  for (;;) {
    // Buffered bytes are searched before reading, since one read may bring the end of one reply
    // and the start of the next. What follows the newline stays in pending for the next call.
    const size_t lf = pending.find('\n');
    if (lf != std::string::npos) {
      std::string reply = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      return reply;
    }
    char buf[4096];
    auto n = child.Stdout().Read(sync::Background(), buf, sizeof buf);
    // A failed read or end of stream gives an empty reply, even if part of a line has arrived.
    if (!n || *n == 0) return "";
    pending.append(buf, *n);
  }
}

void BM_RawExchange(benchmark::State& state) {
  Fixture& f = TheFixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    process::SpawnOptions o;
    o.argv = {f.client->exe(), "app-server"};
    o.dir = f.client->cwd;
    o.env = f.client->env;
    auto child = process::Spawn(sync::Background(), o);
    if (!child) {
      state.SkipWithError("spawn");
      break;
    }
    // Belongs to one child and outlives each request, so that bytes read past a reply are kept.
    std::string pending;
    int64_t id = 0;
    auto request = [&](const std::string& method, const std::string& params) {
      rapidjson::Document doc;
      const std::string reply =
          Exchange(**child, pending,
                   R"({"id":)" + std::to_string(++id) + R"(,"jsonrpc":"2.0","method":")" + method +
                       R"(","params":)" + params + "}\n");
      doc.Parse(reply.c_str(), reply.size());
      return doc;
    };
    request(
        "initialize",
        R"({"capabilities":{"experimentalApi":true,"requestAttestation":false},"clientInfo":{"name":"vantorel","title":"Vantorel local companion","version":"0.1.2"}})");
    (void)(*child)->Stdin().WriteAll(sync::Background(),
                                     "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n");
    request("thread/read", R"({"threadId":"th-b"})");
    // Holds JSON text, not a bare value: null asks for the first page, and later cursors carry
    // their own quotes.
    std::string cursor = "null";
    for (int p = 0; p < f.pages; ++p) {
      rapidjson::Document page = request(
          "thread/turns/list",
          R"({"cursor":)" + cursor +
              R"(,"itemsView":"full","limit":50,"sortDirection":"desc","threadId":"th-b"})");
      // The member is tested first because RapidJSON's operator[] asserts on a missing name.
      // Without a string cursor the old one stays, as the page count ends the loop.
      if (page.HasMember("result") && page["result"]["nextCursor"].IsString())
        cursor = std::string("\"") + page["result"]["nextCursor"].GetString() + "\"";
    }
    request("thread/read", R"({"threadId":"th-b"})");
    (*child)->Stdin().Close();
    (void)(*child)->KillGroup();
    (void)(*child)->Wait(sync::Background());
  }
}
BENCHMARK(BM_RawExchange)->Arg(1024)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace darovidiz

int main(int argc, char** argv) {
  std::vector<char*> args = darovidiz::bench::InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  // Initialize removes the flags it knows and lowers count, so whatever remains is unrecognized.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  darovidiz::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int turns : {1024, 50}) {
    // Must match the registered names, as in "BM_LineageRead/1024/real_time".
    const std::string suffix = "/" + std::to_string(turns) + "/real_time";
    const auto* ours = reporter.Find("BM_LineageRead" + suffix);
    const auto* raw = reporter.Find("BM_RawExchange" + suffix);
    // Both results are needed for a ratio; above 1, the lineage read completes more reads per
    // second than the raw exchange.
    if (ours != nullptr && raw != nullptr)
      std::printf("lineage read of %d turns: %.2f/s beside the raw exchange's %.2f/s; ratio %.3f\n",
                  turns, ours->real, raw->real, ours->real / raw->real);
  }
  benchmark::Shutdown();
  return 0;
}
