// The multi-agent list round trip through the private client and bridge to a host answering
// fixed bytes, beside a bare loopback POST to a platform/http server answering the same bytes,
// decoded once. Both run on fresh connections per exchange, as the client does. And the check of
// a computer result holding one 1 MiB PNG, beside the least the answer needs: its base64
// decoded, its raster decoded by libpng, and one copy of the reply; beside the same reference,
// the computer bridge's acknowledgement of an observation holding that PNG, with nothing and
// with 48 MiB of earlier results retained.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "internal/canonical/canonical.h"
#include "mcpbridge/clients.h"
#include "mcpbridge/computer_bridge.h"
#include "mcpbridge/computer_content.h"
#include "mcpbridge/private_bridge.h"
#include "platform/crypto/crypto.h"
#include "platform/http/client.h"
#include "platform/http/http.h"
#include "platform/image/image.h"
#include "rate_reporter.h"

namespace darovidiz {
namespace {

namespace http = platform::http;
namespace errors = platform::errors;
using namespace std::chrono_literals;

// The reply value of about n bytes once encoded.
canonical::Value Reply(size_t n) {
  // The message is padded so that the whole reply encodes to about n bytes: n = 1024 gives 928
  // letters, the other 96 standing for the keys and fixed values around them. For n of 96 or less
  // a single letter is used, because the unsigned subtraction would otherwise give zero or wrap to
  // a huge length.
  canonical::Object task{{"id", "child-1"},
                         {"status", "running"},
                         {"latest_message", std::string(n > 96 ? n - 96 : 1, 'm')}};
  return canonical::Value(canonical::Object{
      {"configured", true}, {"schema_version", 1}, {"tasks", canonical::Array{task}}});
}

// Returns a default Status for each grant whatever its arguments, so the host and scope used below
// need no real lease or session behind them.
class AcceptingVerifier : public mcpbridge::MultiAgentGrantVerifier {
 public:
  errors::Status VerifyMultiAgentGrant(const mcpserver::CallContext&, const mcpserver::Scope&, bool,
                                       std::string_view, int64_t, std::string_view) override {
    return {};
  }
};

// Answers each method with the value given at construction and ignores scope and arguments, so the
// host side does no work beyond handing the value back. The list benchmark below calls only
// MultiAgentList.
class FixedHost : public mcpserver::MultiAgentHost {
 public:
  explicit FixedHost(canonical::Value v) : value_(std::move(v)) {}
  using R = errors::Result<canonical::Value>;
  R MultiAgentDelegate(const mcpserver::CallContext&, const mcpserver::Scope&,
                       const canonical::Object&) override {
    return value_;
  }
  R MultiAgentFindModels(const mcpserver::CallContext&, const mcpserver::Scope&,
                         const canonical::Object&) override {
    return value_;
  }
  R MultiAgentList(const mcpserver::CallContext&, const mcpserver::Scope&,
                   const canonical::Object&) override {
    return value_;
  }
  R MultiAgentMessage(const mcpserver::CallContext&, const mcpserver::Scope&,
                      const canonical::Object&) override {
    return value_;
  }
  R MultiAgentStop(const mcpserver::CallContext&, const mcpserver::Scope&,
                   const canonical::Object&) override {
    return value_;
  }

 private:
  canonical::Value value_;
};

// Sends the same body for any path or method. The body is copied into each response and never
// changed after construction, so serving needs no lock around it.
class BytesHandler : public http::Handler {
 public:
  explicit BytesHandler(std::string body) : body_(std::move(body)) {}
  void Serve(const http::Request&, http::Response& res) override {
    res.SetHeader("Content-Type", "application/json");
    res.body = body_;
  }

 private:
  std::string body_;
};

void BM_PrivateBridgeList(benchmark::State& state) {
  // The bare POST benchmark builds its body from the same Reply call, so for equal arguments both
  // carry the same content.
  const canonical::Value value = Reply(static_cast<size_t>(state.range(0)));
  auto bridge = mcpbridge::PrivateBridge::NewWithVerifier(std::make_shared<FixedHost>(value),
                                                          std::make_shared<AcceptingVerifier>());
  if (!bridge) return state.SkipWithError("bridge");
  mcpserver::Scope scope;
  scope.workspace.workspace_id = "local";
  scope.actor.actor_id = "dashboard-browser";
  scope.session_id = "sess-parent";
  scope.host_id = "codex";
  // The grant yields both the address and the capability that the client below is built from, so
  // it has to come before the client. The same scope is then passed with every list call.
  auto grant = (*bridge)->GrantMultiAgentStable(platform::sync::Background(), std::string(64, 'a'),
                                                false, 1, "lease-1", scope, 600s);
  if (!grant) return state.SkipWithError("grant");
  auto client = mcpbridge::PrivateClient::New(grant->url, grant->capability);
  if (!client) return state.SkipWithError("client");
  // These calls run before the state loop, so they are not timed; they also stop the benchmark
  // early if the round trip does not work at all.
  for (int i = 0; i < 20; ++i) {  // warm-up
    if (!(*client)->MultiAgentList(platform::sync::Background(), scope, {})) {
      return state.SkipWithError("list");
    }
  }
  for (auto _ : state) {
    auto v = (*client)->MultiAgentList(platform::sync::Background(), scope, {});
    if (!v) return state.SkipWithError("list");
    benchmark::DoNotOptimize(v);
  }
}
// Real time is used because part of the work may happen on threads other than the one the
// benchmark runs on, which CPU time of this thread would miss. It also adds "/real_time" to the
// reported name, and main looks the results up by that full name.
BENCHMARK(BM_PrivateBridgeList)->Arg(1024)->Arg(512 * 1024)->UseRealTime();

void BM_BareLoopbackPost(benchmark::State& state) {
  // Encoded once, ahead of the loop, so the server side spends no time on encoding during the
  // measurement.
  const std::string body = *canonical::Encode(Reply(static_cast<size_t>(state.range(0))));
  // Port 0 lets the system pick a free port; the real one is read back through Port() for the
  // request.
  auto server = http::Server::Listen("127.0.0.1", 0, std::make_shared<BytesHandler>(body));
  if (!server) return state.SkipWithError("listen");
  // Serve occupies this thread while the benchmark thread posts. At the end Close comes before
  // join, since join waits for Serve to return.
  std::thread serving([&] { (void)(*server)->Serve(); });
  http::Client client;
  http::ClientRequest r;
  r.host = "127.0.0.1";
  r.port = (*server)->Port();
  r.target = "/multiagent/list";
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = "{}";
  for (int i = 0; i < 20; ++i) {  // warm-up
    if (!client.Do(platform::sync::Background(), r, 1 << 20)) return state.SkipWithError("post");
  }
  for (auto _ : state) {
    auto res = client.Do(platform::sync::Background(), r, 1 << 20);
    if (!res || res->status != 200) return state.SkipWithError("post");
    // Decoding is inside the timed loop so that an exchange here ends with a parsed value, as a
    // list call does.
    auto v = canonical::Decode(res->body);
    benchmark::DoNotOptimize(v);
  }
  (*server)->Close();
  serving.join();
}
// The sizes must stay equal to those of BM_PrivateBridgeList and to the "1024" and "524288" in
// main, or the pairs are not found and no ratio is printed.
BENCHMARK(BM_BareLoopbackPost)->Arg(1024)->Arg(512 * 1024)->UseRealTime();

// A PNG of noise (it does not compress) of about 1 MiB, in base64.
const std::string& NoisePNG() {
  // A function-local static, so the image is built on first use and every benchmark shares the
  // same string by reference.
  static const std::string png = [] {
    // 600 by 600 pixels at three bytes each are 1,080,000 bytes of raster. Base64 turns three
    // bytes into four characters, so the string returned is about a third longer than the PNG.
    constexpr uint32_t side = 600;
    std::string rgb(size_t{side} * side * 3, '\0');
    // A xorshift generator with a fixed seed, which makes the same image in every run. The seed
    // must not be zero, since shifts and xors of zero stay zero and the image would then compress
    // to almost nothing.
    uint32_t x = 2463534242u;
    for (char& c : rgb) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return platform::crypto::Base64Encode(*platform::image::EncodePNG(side, side, rgb));
  }();
  return png;
}

void BM_ComputerResultCheck(benchmark::State& state) {
  const std::vector<mcpbridge::ComputerContentBlock> blocks = {
      {"text", "captured", "", ""}, {"image", "", "image/png", NoisePNG()}};
  for (auto _ : state) {
    if (!mcpbridge::ValidateComputerContent(blocks)) return state.SkipWithError("check");
    // The copy is timed on purpose: the raw decode benchmark also copies its base64 string once
    // per iteration, so the two stay comparable.
    std::vector<mcpbridge::ComputerContentBlock> kept = blocks;
    benchmark::DoNotOptimize(kept);
  }
  // Counts base64 characters, not PNG or raster bytes; the other image benchmarks count the same
  // way.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(NoisePNG().size()));
}
BENCHMARK(BM_ComputerResultCheck)->UseRealTime();

// A computer verifier that lets every grant and request stand, in one turn.
class AcceptingComputerVerifier : public mcpbridge::ComputerVerifier {
 public:
  // The same turn for every call, so all requests of a run belong to one turn.
  errors::Result<std::string> ComputerTurnBinding(const mcpserver::CallContext&,
                                                  const mcpserver::Scope&, int64_t,
                                                  std::string_view, std::string_view) override {
    return std::string("turn-1");
  }
  errors::Status VerifyComputerBinding(const mcpserver::CallContext&, const mcpserver::Scope&,
                                       int64_t, std::string_view) override {
    return {};
  }
  errors::Status VerifyComputerGrant(const mcpserver::CallContext&, const mcpserver::Scope&,
                                     int64_t, std::string_view, std::string_view) override {
    return {};
  }
};

// The acknowledgement of a completed "playwright" observation holding one 1 MiB PNG, with
// state.range(0) MiB of earlier results retained beside it. Each observation is posted and
// claimed outside the timing; the earlier results are settled later on the clock than the
// measured ones, so that moving the clock on forgets only the measured ones.
void BM_ComputerAck(benchmark::State& state) {
  using platform::time::Instant;
  const Instant now = Instant::FromUnixMillis(1'700'000'000'000);
  // One million seconds, about eleven and a half days, after now.
  const Instant later = now.AddNanos(int64_t{1'000'000} * 1'000'000'000);
  // The clock starts at the later instant, so results settled by the filling loop carry that time.
  // It is declared before the bridge, which holds its address, and so is destroyed after it.
  platform::time::FixedClock clock(later);
  auto bridge = mcpbridge::ComputerBridge::New(std::make_shared<AcceptingComputerVerifier>(),
                                               {.clock = &clock});
  if (!bridge) return state.SkipWithError("bridge");
  mcpserver::Scope scope;
  scope.workspace.workspace_id = "local";
  scope.actor.actor_id = "dashboard-browser";
  scope.session_id = "sess-1";
  scope.host_id = "codex";
  const mcpserver::CallContext ctx = platform::sync::Background();
  auto capability = (*bridge)->GrantStable(ctx, std::string(64, 'a'), 1, "lease-1", scope);
  if (!capability) return state.SkipWithError("grant");
  auto frame = mcpbridge::ClientFrame::Parse((*bridge)->URL(), *capability);
  if (!frame) return state.SkipWithError("frame");
  mcpbridge::ComputerAckRecord ack;
  ack.status = "completed";
  ack.content = {{"image", "", "image/png", NoisePNG()}};
  // Gives each observation its own request id: obs-100000, obs-100001 and so on, across both the
  // filling loop and the measured one.
  int serial = 0;
  // Posts one observation through the client frame and claims it directly on the bridge, using the
  // request id from the reply. An empty result means that one of these steps failed.
  auto claimed = [&]() -> std::optional<mcpbridge::ComputerRequestRecord> {
    const std::string body = R"({"kind":"observe","request_id":"obs-)" +
                             std::to_string(100000 + serial++) + R"(","route":"playwright"})";
    auto res = frame->Send(ctx, "POST", "/execute", body, 65536);
    if (!res || res->status != 200) return std::nullopt;
    auto v = canonical::Decode(res->body);
    if (!v || !v->IsObject()) return std::nullopt;
    auto c = (*bridge)->Claim(ctx, v->AsObject().Find("request_id")->AsString());
    if (!c) return std::nullopt;
    return *c;
  };
  // The argument is in MiB: 48 becomes 50,331,648 bytes, and 0 skips the filling loop altogether.
  const size_t retain = static_cast<size_t>(state.range(0)) << 20;
  while ((*bridge)->RetainedBytes() < retain) {
    auto c = claimed();
    if (!c) return state.SkipWithError("claim");
    // Only the token changes between acknowledgements; status and content are reused, so the PNG
    // is not rebuilt.
    ack.claim_token = c->claim_token;
    if (!(*bridge)->Ack(ctx, c->request_id, ack)) return state.SkipWithError("retain");
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Back to the early instant before posting, so that the measured request is settled at now and
    // not beside the retained ones.
    clock.Set(now);
    auto c = claimed();
    if (!c) return state.SkipWithError("claim");
    ack.claim_token = c->claim_token;
    state.ResumeTiming();
    // The only bridge call made while the timer runs.
    auto done = (*bridge)->Ack(ctx, c->request_id, ack);
    if (!done) return state.SkipWithError(done.error().Message().c_str());
    benchmark::DoNotOptimize(done);
    state.PauseTiming();
    // One second beyond the keep time counted from now, so the measured result has expired.
    // Without this step each iteration would leave another PNG behind and the retained amount
    // would drift away from the argument.
    clock.Set(now.AddNanos(mcpbridge::kComputerSettledKeepNanos + 1'000'000'000));
    (void)(*bridge)->Pending(ctx);  // forgets the measured request
    // The loop must come round with the timer running, because the next iteration begins by
    // pausing it.
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(NoisePNG().size()));
}
BENCHMARK(BM_ComputerAck)->Arg(0)->Arg(48)->UseRealTime();

void BM_RawImageDecode(benchmark::State& state) {
  const std::string& data = NoisePNG();
  for (auto _ : state) {
    auto bytes = platform::crypto::Base64Decode(data);
    if (!bytes || !platform::image::DecodeRaster(*bytes, "png")) {
      return state.SkipWithError("decode");
    }
    // Stands for the one copy of the reply that the checked path makes as well.
    std::string kept = data;
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_RawImageDecode)->UseRealTime();

}  // namespace
}  // namespace darovidiz

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever is left is a mistake on the
  // command line.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  darovidiz::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& r = reporter.rates_;
  for (const char* size : {"1024", "524288"}) {
    auto b = r.find(std::string("BM_PrivateBridgeList/") + size + "/real_time");
    auto raw = r.find(std::string("BM_BareLoopbackPost/") + size + "/real_time");
    // A benchmark left out by a filter has no entry, and its summary line is skipped.
    if (b == r.end() || raw == r.end()) continue;
    std::printf(
        "multi-agent list at %s bytes: %.0f calls/s through the bridge, %.0f bare; "
        "ratio %.3f\n",
        size, b->second.real, raw->second.real, b->second.real / raw->second.real);
  }
  auto check = r.find("BM_ComputerResultCheck/real_time");
  auto decode = r.find("BM_RawImageDecode/real_time");
  if (check != r.end() && decode != r.end()) {
    // The ratio is a rate over a rate: 0.5 would mean that a check takes twice as long as the bare
    // decode.
    std::printf(
        "computer result with one 1 MiB PNG: %.1f checks/s, %.1f raw decodes/s; ratio %.3f\n",
        check->second.real, decode->second.real, check->second.real / decode->second.real);
  }
  for (const char* retained : {"0", "48"}) {
    auto a = r.find(std::string("BM_ComputerAck/") + retained + "/real_time");
    if (a == r.end() || decode == r.end()) continue;
    std::printf(
        "computer acknowledgement with one 1 MiB PNG, %s MiB retained: %.1f acks/s, %.1f raw "
        "decodes/s; ratio %.3f\n",
        retained, a->second.real, decode->second.real, a->second.real / decode->second.real);
  }
  benchmark::Shutdown();
  return 0;
}
