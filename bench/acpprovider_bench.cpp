// Route resolutions of the provider's resolvers that prove their files on disk each time, beside
// reading and SHA-256 hashing the same files in the same run (one pass each, with
// 64 KiB reads through one SHA-256 stream, as a plain program would):
//   - the Qwen Code route of a bundle of 1 MiB and of 64 MiB (half of it the archive, half a
//     module of the unpacked tree, beside a small node and lib/cli-entry.js);
//   - the generic package route of a Node agent whose module tree holds 1 MiB or 64 MiB.
// Each bundle or package is made once for a resolver and its reference; every benchmark runs five
// times, interleaved at random with the others (unless the command line says otherwise), and
// stands by its median. The run ends with each resolver's rate as a share of its reference's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "acp/artifacts/generic.h"
#include "acp/artifacts/module_tree.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/provider/generic_resolver.h"
#include "sessionhost/provider/qwen_resolver.h"

#include "bench_support.h"

namespace {

using namespace darovidiz::bench;
namespace provider = darovidiz::sessionhost::provider;
namespace acp = darovidiz::acp;
namespace crypto = darovidiz::platform::crypto;
namespace sync = darovidiz::platform::sync;

void Write(const std::string& path, const std::string& bytes, bool executable = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  if (executable) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
}

std::string Bytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Reads the file in 64 KiB pieces through one SHA-256 stream.
std::string FileSHA(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  crypto::SHA256Stream sum;
  std::vector<char> buf(1 << 16);
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) sum.Update({buf.data(), n});
  std::fclose(f);
  const auto d = sum.Finish();
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

class Authority : public provider::ACPAuthorityResolver {
 public:
  darovidiz::platform::errors::Result<provider::RouteAuthority> ResolveACPAuthority(
      const sync::Context&, std::string_view, std::string_view) override {
    provider::RouteAuthority a;
    a.workspace_authority_digest = std::string(64, '1');
    a.os_principal_authority_digest = std::string(64, '2');
    a.provider_home_authority_digest = std::string(64, '3');
    a.mcp_authority_digest = std::string(64, '4');
    return a;
  }
};

// A bundle (or package) on disk and the files a plain program would read to prove it.
struct Fixture {
  std::unique_ptr<Dir> dir;
  std::vector<std::string> files;
  acp::QwenBundle qwen;
  acp::GenericOptions generic;
};

Fixture QwenFixture(size_t total) {
  Fixture f;
  f.dir = std::make_unique<Dir>("acpprovider-bench");
  const std::string root = f.dir->path() + "/bundle";
  Write(f.dir->path() + "/qwen.tgz", Bytes(total / 2));
  Write(root + "/node/node.exe", "#!/bin/sh\nexit 1\n", true);
  Write(root + "/lib/cli-entry.js", "console.log('qwen');\n");
  Write(root + "/lib/node_modules/m/index.js", Bytes(total / 2));
  f.files = {f.dir->path() + "/qwen.tgz", root + "/node/node.exe", root + "/lib/cli-entry.js",
             root + "/lib/node_modules/m/index.js"};
  f.qwen.root = root;
  f.qwen.archive = f.dir->path() + "/qwen.tgz";
  f.qwen.archive_sha256 = FileSHA(f.qwen.archive);
  f.qwen.tree_sha256 = acp::ModuleTreeDigest(root).value();
  f.qwen.node_sha256 = FileSHA(root + "/node/node.exe");
  f.qwen.entry_sha256 = FileSHA(root + "/lib/cli-entry.js");
  return f;
}

Fixture GenericFixture(size_t total) {
  Fixture f;
  f.dir = std::make_unique<Dir>("acpprovider-bench");
  const std::string exe = f.dir->path() + "/bin/node";
  const std::string root = f.dir->path() + "/pkg";
  Write(exe, "#!/bin/sh\n", true);
  Write(root + "/agent.mjs", "console.log(1)\n");
  Write(root + "/node_modules/dep/index.js", Bytes(total));
  std::filesystem::create_directories(f.dir->path() + "/work");
  f.files = {exe, root + "/agent.mjs", root + "/node_modules/dep/index.js"};
  acp::GenericOptions& o = f.generic;
  o.profile = *acp::GenericProfileForHost("opencode");
  o.executable = exe;
  o.cwd = f.dir->path() + "/work";
  o.version = "1.2.3";
  o.artifact_digest = FileSHA(exe);
  o.entry = root + "/agent.mjs";
  o.entry_digest = FileSHA(o.entry);
  o.module_root = root;
  o.module_tree_digest = acp::ModuleTreeDigest(root).value();
  o.environment = std::vector<std::string>{"HOME=/h"};
  return f;
}

// Each fixture is made once per size: a resolver and its reference read the same files in
// every run.
const Fixture& SharedQwen(size_t total) {
  static std::map<size_t, Fixture> made;
  auto it = made.find(total);
  if (it == made.end()) it = made.emplace(total, QwenFixture(total)).first;
  return it->second;
}

const Fixture& SharedGeneric(size_t total) {
  static std::map<size_t, Fixture> made;
  auto it = made.find(total);
  if (it == made.end()) it = made.emplace(total, GenericFixture(total)).first;
  return it->second;
}

acp::RuntimeDescriptor QwenDescriptor() {
  acp::RuntimeDescriptor d;
  d.host_id = "qwen_code";
  d.runtime_kind = "external_cli_acp";
  d.family = "qwen-code-acp";
  d.package_name = "@qwen-code/qwen-code";
  d.version = "0.23.4";
  d.launch_policy_revision = "qwen-code-acp-launch-v1";
  d.auth_policy_revision = "qwen-code-external-auth-v1";
  d.framework_prompt_transport = "qwen-code-0.23.4-append-system-prompt-v1";
  return d;
}

size_t Size(int64_t mib) { return static_cast<size_t>(mib) << 20; }

void Reference(benchmark::State& state, const Fixture& f) {
  for (auto _ : state) {
    for (const std::string& path : f.files) benchmark::DoNotOptimize(FileSHA(path));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QwenResolve(benchmark::State& state) {
  const Fixture& f = SharedQwen(Size(state.range(0)));
  Authority authority;
  auto r = provider::QwenRouteResolver::New(f.dir->path(), {"HOME=/h"}, &authority,
                                            QwenDescriptor(), f.qwen);
  if (!r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  const provider::ACPRouteRequest request{"qwen_code", "ses_1", "", "", "", false};
  for (auto _ : state) {
    auto config = (*r)->ResolveACPRoute(sync::Background(), request);
    if (!config) {
      state.SkipWithError(config.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(config);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QwenResolve)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QwenHashFiles(benchmark::State& state) {
  Reference(state, SharedQwen(Size(state.range(0))));
}
BENCHMARK(BM_QwenHashFiles)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenericResolve(benchmark::State& state) {
  const Fixture& f = SharedGeneric(Size(state.range(0)));
  Authority authority;
  auto r = provider::GenericACPRouteResolver::New(&authority, f.generic.profile, f.generic);
  if (!r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  const provider::ACPRouteRequest request{"opencode", "ses_1", "", "", "", false};
  for (auto _ : state) {
    auto config = (*r)->ResolveACPRoute(sync::Background(), request);
    if (!config) {
      state.SkipWithError(config.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(config);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenericResolve)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenericHashFiles(benchmark::State& state) {
  Reference(state, SharedGeneric(Size(state.range(0))));
}
BENCHMARK(BM_GenericHashFiles)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void Share(const RateReporter& reporter, const char* what, const std::string& ours_name,
           const std::string& ref_name) {
  const RateReporter::Rates* ours = nullptr;
  const RateReporter::Rates* ref = nullptr;
  for (const auto& [name, rates] : reporter.rates_) {
    if (name.starts_with(ours_name)) ours = &rates;
    if (name.starts_with(ref_name)) ref = &rates;
  }
  if (ours == nullptr || ref == nullptr) return;
  std::printf("%s: resolutions %.1f/s, read and hash %.1f/s, resolver/raw = %.1f%%\n", what,
              ours->real, ref->real, 100.0 * ours->real / ref->real);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  Share(reporter, "Qwen bundle of 1 MiB", "BM_QwenResolve/1/", "BM_QwenHashFiles/1/");
  Share(reporter, "Qwen bundle of 64 MiB", "BM_QwenResolve/64/", "BM_QwenHashFiles/64/");
  Share(reporter, "generic package of 1 MiB", "BM_GenericResolve/1/", "BM_GenericHashFiles/1/");
  Share(reporter, "generic package of 64 MiB", "BM_GenericResolve/64/", "BM_GenericHashFiles/64/");
  return 0;
}
