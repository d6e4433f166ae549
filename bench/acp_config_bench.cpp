// A session/new result of 16 and 64 configuration rows (16 choices each, every choice with a
// "_meta" of context metadata) read the way a session start reads it: decoded with its numbers as
// written, normalised, every row digested twice and read with its choices, and the models taken
// from the model row. Beside it, in the same run, the least work the answer needs: RapidJSON
// parsing the same bytes plus, per row, two compact encodes and two OpenSSL SHA-256 digests.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>

#include "acp/config/config_options.h"
#include "acp/config/model_context.h"
#include "rate_reporter.h"

namespace {

using darovidiz::bench::RateReporter;

std::string Result(int rows) {
  std::string out = R"({"sessionId":"s-1","configOptions":[)";
  for (int r = 0; r < rows; ++r) {
    const std::string id = r == 0 ? "model" : "option-" + std::to_string(r);
    out += (r ? "," : "") + std::string(R"({"id":")") + id + R"(","name":"Option )" +
           std::to_string(r) + R"(","description":"A control of the session",)" +
           R"("category":")" + (r == 0 ? "model" : "other") +
           R"(","type":"select","currentValue":"v0","options":[)";
    for (int c = 0; c < 16; ++c) {
      out += (c ? "," : "") + std::string(R"({"value":"v)") + std::to_string(c) +
             R"(","name":"Value )" + std::to_string(c) +
             R"(","description":"One choice","_meta":{"contextLimit":)" +
             std::to_string(100000 + c) +
             R"(,"vantorel_model_context_v1":{"resolved_model_id":"m-)" + std::to_string(c) +
             R"("}}})";
    }
    out += "]}";
  }
  return out + "]}";
}

const std::string& Input(int rows) {
  static const std::string small = Result(16), large = Result(64);
  return rows == 16 ? small : large;
}

void BM_ConfigRead(benchmark::State& state) {
  const std::string& raw = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto decoded = darovidiz::acp::DecodeModelCatalog(raw);
    if (!decoded) state.SkipWithError("decode");
    const darovidiz::canonical::Value normal = darovidiz::acp::NormalizeCatalogNumbers(*decoded);
    benchmark::DoNotOptimize(normal);
    auto rows = darovidiz::acp::ParseConfigMap(*decoded->AsObject().Find("configOptions"));
    if (!rows) state.SkipWithError("rows");
    auto models = darovidiz::acp::ModelsFromConfig(*rows);
    benchmark::DoNotOptimize(models);
  }
}
BENCHMARK(BM_ConfigRead)->Arg(16)->Arg(64);

// The least the same answer needs: a parse, and per row two encodes and two digests.
void BM_ConfigReference(benchmark::State& state) {
  const std::string& raw = Input(static_cast<int>(state.range(0)));
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(raw.data(), raw.size());
    if (d.HasParseError()) state.SkipWithError("parse");
    for (const auto& row : d["configOptions"].GetArray()) {
      for (int k = 0; k < 2; ++k) {
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        row.Accept(w);
        EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
        EVP_DigestUpdate(sha, buf.GetString(), buf.GetSize());
        EVP_DigestFinal_ex(sha, digest, &size);
        benchmark::DoNotOptimize(digest);
      }
    }
  }
  EVP_MD_CTX_free(sha);
}
BENCHMARK(BM_ConfigReference)->Arg(16)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)Input(16);
  (void)Input(64);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* rows : {"16", "64"}) {
    const RateReporter::Rates* ours = reporter.Find(std::string("BM_ConfigRead/") + rows);
    const RateReporter::Rates* theirs = reporter.Find(std::string("BM_ConfigReference/") + rows);
    if (ours != nullptr && theirs != nullptr) {
      std::printf("%s rows: config read / reference = %.2f (by CPU time: %.2f)\n", rows,
                  ours->real / theirs->real, ours->cpu / theirs->cpu);
    }
  }
  const RateReporter::Rates* small = reporter.Find("BM_ConfigRead/16");
  const RateReporter::Rates* large = reporter.Find("BM_ConfigRead/64");
  if (small != nullptr && large != nullptr) {
    std::printf("64 rows / 16 rows time = %.2f\n", small->real / large->real);
  }
  return 0;
}
