// Fingerprint JSON throughput: documents per second through the host's raw-JSON reader into the
// canonical model, the canonical encoding and SHA-256, beside RapidJSON's DOM parse and compact
// write plus SHA-256 of the same bytes, in the same run. Documents of 1 KiB (a policy intent),
// 64 KiB and 1 MiB (a large turn request) show that the cost grows linearly with the size.
//
// Both sides are taken in turn within one benchmark, each timed on its own, so that a slow
// spell of the shared machine meets them alike; the ratio is ours as a percentage of the
// reference's documents per second.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "rate_reporter.h"
#include "sessionhost/host/fingerprint.h"

namespace {

namespace canonical = darovidiz::canonical;
namespace host = darovidiz::sessionhost::host;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

const char* const kWords[] = {"alpha",   "beta",    "résumé",     "goal",  "memory",   "日志",
                              "граница", "session", "checkpoint", "tab\t", "quote\"d", "intent"};

std::string Sentence(std::mt19937_64& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i > 0) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

// One request-like record: the kinds fingerprints take (strings, integers, booleans, null,
// nested objects and arrays), members written in no particular order.
void WriteRecord(Writer& w, std::mt19937_64& rng, int index) {
  w.StartObject();
  w.Key("input");
  const std::string input = Sentence(rng, 8 + static_cast<int>(rng() % 24));
  w.String(input.data(), static_cast<unsigned>(input.size()));
  w.Key("model");
  w.String(index % 2 ? "gpt-5-codex" : "claude-opus-4[1m]");
  w.Key("expected_generation");
  w.Int64(static_cast<int64_t>(rng() % 100000));
  w.Key("fast");
  w.Bool(rng() % 2 == 0);
  w.Key("mode");
  if (rng() % 3 == 0) {
    w.Null();
  } else {
    w.String("plan");
  }
  w.Key("policy_intent");
  w.StartObject();
  w.Key("max_session_tokens");
  w.Int64(static_cast<int64_t>(rng() % 2000000));
  w.Key("max_api_cost_micro_usd");
  w.Int64(static_cast<int64_t>(rng() % 9000000000000000000ULL));
  w.Key("scopes");
  w.StartArray();
  for (int i = 0; i < 3; ++i) w.String(kWords[rng() % std::size(kWords)]);
  w.EndArray();
  w.EndObject();
  w.Key("attachments");
  w.StartArray();
  const int n = static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    w.StartObject();
    w.Key("type");
    w.String("text");
    w.Key("name");
    const std::string name = "notes_" + std::to_string(i) + ".md";
    w.String(name.data(), static_cast<unsigned>(name.size()));
    w.Key("text");
    const std::string text = Sentence(rng, 12);
    w.String(text.data(), static_cast<unsigned>(text.size()));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// A document of about bytes bytes: one record, or an array of them.
std::string Document(size_t bytes) {
  std::mt19937_64 rng(20261216 + bytes);
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("idempotency_key");
  w.String("turn-key-1");
  w.Key("records");
  w.StartArray();
  for (int i = 0; buf.GetSize() < bytes - 300 || i == 0; ++i) WriteRecord(w, rng, i);
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

const std::map<size_t, std::string>& Documents() {
  static const std::map<size_t, std::string> docs = {
      {1024, Document(1024)}, {65536, Document(65536)}, {1 << 20, Document(1 << 20)}};
  return docs;
}

bool Ours(const std::string& doc, std::string& text, std::string& digest) {
  auto v = host::CanonicalRawJSON(doc);
  if (!v) return false;
  text.clear();
  if (!canonical::EncodeInto(text, *v)) return false;
  digest = darovidiz::platform::crypto::SHA256Hex(text);
  return true;
}

bool Reference(const std::string& doc, rapidjson::StringBuffer& buf, std::string& digest) {
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  if (d.HasParseError()) return false;
  buf.Clear();
  Writer w(buf);
  if (!d.Accept(w)) return false;
  digest = darovidiz::platform::crypto::SHA256Hex(std::string_view(buf.GetString(), buf.GetSize()));
  return true;
}

void BM_FingerprintsInTurn(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& doc = Documents().at(static_cast<size_t>(state.range(0)));
  std::string text, ours_digest, theirs_digest;
  rapidjson::StringBuffer buf;
  // Warm-up, and the check that both sides read the document.
  for (int i = 0; i < 3; ++i) {
    if (!Ours(doc, text, ours_digest) || !Reference(doc, buf, theirs_digest)) {
      state.SkipWithError("the document does not read");
      return;
    }
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool theirs_ok = Reference(doc, buf, theirs_digest);
    const auto middle = Clock::now();
    const bool ours_ok = Ours(doc, text, ours_digest);
    const auto end = Clock::now();
    if (!theirs_ok || !ours_ok) {
      state.SkipWithError("the document does not read");
      break;
    }
    benchmark::DoNotOptimize(ours_digest.data());
    benchmark::DoNotOptimize(theirs_digest.data());
    theirs += std::chrono::duration<double>(middle - start).count();
    ours += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (state.iterations() == 0 || ours <= 0) return;
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(doc.size());
  state.counters["ours_docs_per_s"] = n / ours;
  state.counters["reference_docs_per_s"] = n / theirs;
  state.counters["ours_us_per_kib"] = 1e6 * ours / n / (static_cast<double>(doc.size()) / 1024);
  state.counters["ours_pct"] = 100 * theirs / ours;
}
BENCHMARK(BM_FingerprintsInTurn)
    ->Arg(1024)
    ->Arg(65536)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)Documents();
  darovidiz::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int size : {1024, 65536, 1 << 20}) {
    const std::string name = "BM_FingerprintsInTurn/" + std::to_string(size) + "/manual_time";
    const double* pct = reporter.Counter(name, "ours_pct");
    const double* per_kib = reporter.Counter(name, "ours_us_per_kib");
    if (pct != nullptr && per_kib != nullptr) {
      std::printf(
          "fingerprint JSON %7d bytes: %.1f%% of RapidJSON parse+write+SHA-256 (%.2f us/KiB)\n",
          size, *pct, *per_kib);
    }
  }
  return 0;
}
