// The model-capabilities digest of a catalog observation over 256 and 4096 models, beside the
// least the same answer needs: the models ordered by id, written as the same compact JSON array
// by RapidJSON (the inputs hold no character whose escape differs) and hashed with SHA-256.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "rate_reporter.h"
#include "sessionhost/host/host.h"

namespace {

using darovidiz::bench::RateReporter;
using darovidiz::sessionhost::host::ModelCapabilitiesDigest;
using darovidiz::sessionhost::host::ModelCapability;

// Builds the models for one size on the first call and returns that same vector afterwards, so the
// check in main and both benchmarks read identical input. The reference stays valid when another
// size is added, because std::map does not move its elements on insertion.
const std::vector<ModelCapability>& Models(int n) {
  static std::map<int, std::vector<ModelCapability>> cache;
  auto& out = cache[n];
  if (out.empty()) {
    // The ids are distinct at both sizes: 7919 is odd and the sizes are powers of two, so the
    // product modulo n visits each number below n once. With n = 256 the first ids are model-0,
    // model-239 and model-222.
    for (int i = 0; i < n; ++i) {
      ModelCapability m;
      // Ids in an order unlike their sorted one.
      m.id = "model-" + std::to_string((i * 7919) % n);
      m.label = "Model number " + std::to_string(i);
      m.efforts = {"low", "medium", "high"};
      m.default_effort = "medium";
      m.fast = i % 2 == 0;
      m.context_window_tokens = 200000;
      m.context_window_options = {200000, 400000};
      out.push_back(std::move(m));
    }
  }
  return out;
}

// An empty list is written as null, not as []. The generated models all have three efforts and so
// take the array path.
void WriteStrings(rapidjson::Writer<rapidjson::StringBuffer>& w,
                  const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.StartArray();
  for (const std::string& s : list) w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  w.EndArray();
}

// The hash covers the exact bytes, so the order of the keys, the omitted members and the number
// format all have to match what ModelCapabilitiesDigest hashes; one differing byte changes the
// whole digest.
std::string Reference(const std::vector<ModelCapability>& models) {
  std::vector<const ModelCapability*> order;
  order.reserve(models.size());
  for (const ModelCapability& m : models) order.push_back(&m);
  // Sorts pointers, which leaves the shared models untouched. The comparison is by characters, not
  // by number: model-10 comes before model-2. Distinct ids matter here, as std::sort gives equal
  // ones no fixed order.
  std::sort(order.begin(), order.end(),
            [](const ModelCapability* a, const ModelCapability* b) { return a->id < b->id; });
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartArray();
  for (const ModelCapability* m : order) {
    w.StartObject();
    w.Key("id");
    w.String(m->id.data(), static_cast<rapidjson::SizeType>(m->id.size()));
    w.Key("label");
    w.String(m->label.data(), static_cast<rapidjson::SizeType>(m->label.size()));
    w.Key("efforts");
    WriteStrings(w, m->efforts);
    w.Key("default_effort");
    w.String(m->default_effort.data(), static_cast<rapidjson::SizeType>(m->default_effort.size()));
    w.Key("fast");
    w.Bool(m->fast);
    // A zero window drops the key altogether, as does an empty options list below, whereas empty
    // efforts keep their key with null.
    if (m->context_window_tokens != 0) {
      w.Key("context_window_tokens");
      w.Int64(m->context_window_tokens);
    }
    if (!m->context_window_options.empty()) {
      w.Key("context_window_options");
      w.StartArray();
      for (int64_t v : m->context_window_options) w.Int64(v);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(buf.GetString(), buf.GetSize(), digest, &size, EVP_sha256(), nullptr);
  // Only the first size bytes of the buffer are set: 32 for SHA-256, giving 64 hex digits.
  return darovidiz::platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), size));
}

void BM_ModelCapabilitiesDigest(benchmark::State& state) {
  // Fetched ahead of the loop, so building the models is not timed.
  const auto& models = Models(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ModelCapabilitiesDigest(models));
  // Items are models, not digests: one iteration at 4096 counts as 4096 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ModelCapabilitiesDigest)->Arg(256)->Arg(4096);

void BM_DigestReference(benchmark::State& state) {
  const auto& models = Models(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Reference(models));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DigestReference)->Arg(256)->Arg(4096);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Runs before any timing, since a ratio means something only if both sides compute the same
  // answer. It also fills the cache for both sizes.
  for (int n : {256, 4096}) {
    if (ModelCapabilitiesDigest(Models(n)) != Reference(Models(n))) {
      std::fprintf(stderr, "the digest and the reference differ at %d models\n", n);
      return 1;
    }
  }
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* n : {"256", "4096"}) {
    const RateReporter::Rates* ours = reporter.Find(std::string("BM_ModelCapabilitiesDigest/") + n);
    const RateReporter::Rates* raw = reporter.Find(std::string("BM_DigestReference/") + n);
    // A benchmark filter can leave one of the pair out; its line is then skipped.
    if (ours != nullptr && raw != nullptr) {
      std::printf("%s models: digest / reference = %.2f (by CPU time: %.2f)\n", n,
                  ours->real / raw->real, ours->cpu / raw->cpu);
    }
  }
  // Small is divided by large because the figures act as runs per second: 16 times the models at
  // linear cost gives a sixteenth of the rate, so the quotient is 16.
  const RateReporter::Rates* small = reporter.Find("BM_ModelCapabilitiesDigest/256");
  const RateReporter::Rates* large = reporter.Find("BM_ModelCapabilitiesDigest/4096");
  if (small != nullptr && large != nullptr) {
    std::printf("4096 models / 256 models time = %.2f (16 when linear)\n",
                small->real / large->real);
  }
  return 0;
}
