// Canonical JSON throughput on a ~1 MB document of goal-like records, beside RapidJSON's DOM
// parse + write of the same bytes and SHA-256 alone over the canonical text.
//
// Each iteration allocates and frees megabytes, so what the heap looks like when a benchmark
// starts (glibc's trimming and mmap thresholds adapt to what was freed before) decides how many
// pages are faulted in afresh, and page faults are dear on virtual machines. So the shared
// inputs are built before the first benchmark whichever are selected, and the round trips keep
// their output buffers from one iteration to the next: the figures then measure the work, not
// the heap's history.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"

#include "rate_reporter.h"

namespace {

namespace canonical = darovidiz::canonical;

const char* const kTitles[] = {
    "Refactor the session store",
    "Überprüfung der Schnittstelle für Sitzungen",
    "Réécrire le module de reprise — étape 2",
    "日本語のドキュメントを更新する",
    "Добавить проверку контрольных точек",
    "Ship the resume bundle 🚀 before Friday",
    "Fix \"quoted\" paths in C:\\work\\tmp and /var/tmp",
    "Migrar la base de datos a la versión 7",
};

const char* const kWords[] = {"alpha",  "beta",     "gamma",    "checkpoint", "memory", "drift",
                              "résumé", "naïve",    "façade",   "日志",       "検証",   "граница",
                              "goal",   "criteria", "evidence", "session",    "tab\t",  "line\n"};

std::string Sentence(std::mt19937_64& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i > 0) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

std::string HexId(std::mt19937_64& rng, int bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < bytes; ++i) {
    const unsigned b = rng() & 0xFF;
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Str(Writer& w, const std::string& s) { w.String(s.data(), static_cast<unsigned>(s.size())); }

// Keys are written in the order a client would write them, not sorted.
void WriteGoal(Writer& w, std::mt19937_64& rng, int index) {
  const int64_t base_us = 1709622489000000 + static_cast<int64_t>(rng() % 100000000000);
  auto ts = [&](int64_t offset_us) {
    return darovidiz::platform::time::FormatRFC3339Micros(
        darovidiz::platform::time::Instant::FromUnixMicros(base_us + offset_us));
  };
  w.StartObject();
  w.Key("id");
  Str(w, "goal-" + HexId(rng, 16));
  w.Key("workspace_id");
  Str(w, "ws-" + std::to_string(index % 7));
  w.Key("title");
  w.String(kTitles[rng() % std::size(kTitles)]);
  w.Key("status");
  w.String((rng() % 3 == 0) ? "completed" : "active");
  w.Key("priority");
  w.Int64(static_cast<int64_t>(rng() % 5));
  w.Key("version");
  w.Int64(static_cast<int64_t>(rng() % 1000000));
  w.Key("score");
  w.Double(static_cast<double>(rng() % 1000000) / 997.0);
  w.Key("created_at");
  Str(w, ts(0));
  w.Key("updated_at");
  Str(w, ts(static_cast<int64_t>(rng() % 86400000000)));
  w.Key("active_ms");
  w.Int64(static_cast<int64_t>(rng() % 100000000000));
  w.Key("parent_id");
  if (rng() % 2 == 0) {
    w.Null();
  } else {
    Str(w, "goal-" + HexId(rng, 16));
  }
  w.Key("criteria");
  w.StartArray();
  const int criteria = 2 + static_cast<int>(rng() % 5);
  for (int c = 0; c < criteria; ++c) {
    w.StartObject();
    w.Key("id");
    Str(w, "crit-" + std::to_string(c));
    w.Key("text");
    Str(w, Sentence(rng, 6 + static_cast<int>(rng() % 10)));
    w.Key("satisfied");
    w.Bool(rng() % 2 == 0);
    w.Key("weight");
    w.Double(0.05 * static_cast<double>(1 + rng() % 20));
    w.EndObject();
  }
  w.EndArray();
  w.Key("evidence");
  w.StartArray();
  const int evidence = static_cast<int>(rng() % 4);
  for (int e = 0; e < evidence; ++e) {
    w.StartObject();
    w.Key("kind");
    w.String(e % 2 == 0 ? "file" : "command");
    w.Key("path");
    Str(w, "src/module_" + std::to_string(rng() % 100) + "/file_" + std::to_string(e) + ".cpp");
    w.Key("sha256");
    Str(w, HexId(rng, 32));
    w.Key("lines");
    w.StartArray();
    for (int l = 0; l < 4; ++l) w.Int64(static_cast<int64_t>(rng() % 5000));
    w.EndArray();
    w.Key("recorded_at");
    Str(w, ts(static_cast<int64_t>(rng() % 1000000000)));
    w.EndObject();
  }
  w.EndArray();
  w.Key("tags");
  w.StartArray();
  for (int t = 0; t < 3; ++t) w.String(kWords[rng() % std::size(kWords)]);
  w.EndArray();
  w.Key("metadata");
  w.StartObject();
  w.Key("source");
  w.String("agent:codex");
  w.Key("revision");
  w.Int64(static_cast<int64_t>(rng()));  // up to 2^64: exercises big integers
  w.Key("ratio");
  w.Double(1.0 / static_cast<double>(1 + rng() % 1000));
  w.Key("note");
  Str(w, Sentence(rng, 4));
  w.EndObject();
  w.EndObject();
}

const std::string& Document() {
  static const std::string doc = [] {
    std::mt19937_64 rng(20240305);
    rapidjson::StringBuffer buf;
    Writer w(buf);
    w.StartObject();
    w.Key("schema_version");
    w.Int(1);
    w.Key("goals");
    w.StartArray();
    for (int i = 0; buf.GetSize() < (1u << 20); ++i) WriteGoal(w, rng, i);
    w.EndArray();
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
  }();
  return doc;
}

const canonical::Value& Decoded() {
  static const canonical::Value v = [] {
    auto r = canonical::Decode(Document());
    if (!r) {
      std::fprintf(stderr, "decode failed: %s\n", r.error().Message().c_str());
      std::abort();
    }
    return *r;
  }();
  return v;
}

const std::string& Encoded() {
  static const std::string text = *canonical::Encode(Decoded());
  return text;
}

// The round trips below compare like with like: the same document (built before any benchmark
// runs, whichever are selected), one untimed round trip each before timing, and each side's
// output written into its own buffer kept from one call to the next (cleared, not freed).

// Our round trip of doc into text; false when it fails.
bool CanonicalRoundTrip(const std::string& doc, std::string& text) {
  auto v = canonical::Decode(doc);
  text.clear();
  return v && canonical::EncodeInto(text, *v);
}

// RapidJSON's DOM parse and compact write of doc into buf; false when it fails.
bool RapidJSONRoundTrip(const std::string& doc, rapidjson::StringBuffer& buf) {
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  buf.Clear();
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  return !d.HasParseError() && d.Accept(w);
}

void BM_CanonicalRoundTrip(benchmark::State& state) {
  const std::string& doc = Document();
  std::string text;
  if (!CanonicalRoundTrip(doc, text)) {
    state.SkipWithError("the document does not round-trip");
    return;
  }
  for (auto _ : state) {
    if (!CanonicalRoundTrip(doc, text)) {
      state.SkipWithError("the document does not round-trip");
      break;
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CanonicalRoundTrip)->Unit(benchmark::kMillisecond);

void BM_CanonicalDecode(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = canonical::Decode(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CanonicalDecode)->Unit(benchmark::kMillisecond);

void BM_CanonicalEncode(benchmark::State& state) {
  const canonical::Value& v = Decoded();
  for (auto _ : state) {
    auto text = canonical::Encode(v);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Encoded().size()));
}
BENCHMARK(BM_CanonicalEncode)->Unit(benchmark::kMillisecond);

void BM_CanonicalSum(benchmark::State& state) {
  const canonical::Value& v = Decoded();
  for (auto _ : state) {
    auto sum = canonical::Sum(v);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Encoded().size()));
}
BENCHMARK(BM_CanonicalSum)->Unit(benchmark::kMillisecond);

// Reference: RapidJSON's DOM parse and compact write of the same bytes.
void BM_RapidJSONRoundTrip(benchmark::State& state) {
  const std::string& doc = Document();
  rapidjson::StringBuffer buf;
  if (!RapidJSONRoundTrip(doc, buf)) {
    state.SkipWithError("the document does not round-trip");
    return;
  }
  for (auto _ : state) {
    if (!RapidJSONRoundTrip(doc, buf)) {
      state.SkipWithError("the document does not round-trip");
      break;
    }
    benchmark::DoNotOptimize(buf.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RapidJSONRoundTrip)->Unit(benchmark::kMillisecond);

// Both round trips in turn, each timed on its own, within one benchmark. On a shared machine a
// slow spell (another process on a sibling hardware thread, say) can make one whole benchmark
// run half again as slow as the next; taken in turn, both sides meet it alike, so their ratio
// holds. Reports each side's milliseconds and ours as a percentage of RapidJSON's throughput.
void BM_RoundTripsInTurn(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& doc = Document();
  std::string text;
  rapidjson::StringBuffer buf;
  if (!CanonicalRoundTrip(doc, text) || !RapidJSONRoundTrip(doc, buf)) {
    state.SkipWithError("the document does not round-trip");
    return;
  }
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool theirs_ok = RapidJSONRoundTrip(doc, buf);
    const auto middle = Clock::now();
    const bool ours_ok = CanonicalRoundTrip(doc, text);
    const auto end = Clock::now();
    if (!theirs_ok || !ours_ok) {
      state.SkipWithError("the document does not round-trip");
      break;
    }
    benchmark::DoNotOptimize(buf.GetString());
    benchmark::DoNotOptimize(text.data());
    theirs += std::chrono::duration<double>(middle - start).count();
    ours += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (state.iterations() == 0 || ours <= 0) return;
  const double n = static_cast<double>(state.iterations());
  state.counters["canonical_ms"] = 1000 * ours / n;
  state.counters["rapidjson_ms"] = 1000 * theirs / n;
  state.counters["canonical_pct"] = 100 * theirs / ours;
}
BENCHMARK(BM_RoundTripsInTurn)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reference: SHA-256 alone over the canonical text.
void BM_SHA256(benchmark::State& state) {
  const std::string& text = Encoded();
  for (auto _ : state) {
    auto hex = darovidiz::platform::crypto::SHA256Hex(text);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SHA256)->Unit(benchmark::kMillisecond);

using darovidiz::bench::RateReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The shared inputs exist before the first benchmark, so that every selection of benchmarks
  // starts from the same heap.
  (void)Encoded();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Both round trips read the same document: their rates compare as their throughputs (medians
  // when repeated).
  const RateReporter::Rates* ours = reporter.Find("BM_CanonicalRoundTrip");
  const RateReporter::Rates* theirs = reporter.Find("BM_RapidJSONRoundTrip");
  if (ours != nullptr && theirs != nullptr) {
    std::printf("canonical round trip / RapidJSON parse+write = %.1f%% (by CPU time: %.1f%%)\n",
                100.0 * ours->real / theirs->real, 100.0 * ours->cpu / theirs->cpu);
  }
  if (const double* in_turn =
          reporter.Counter("BM_RoundTripsInTurn/manual_time", "canonical_pct")) {
    std::printf("canonical round trip / RapidJSON parse+write, taken in turn = %.1f%%\n", *in_turn);
  }
  return 0;
}
