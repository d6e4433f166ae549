// Route resolutions of the provider's resolvers that prove their files on disk each time, beside
// reading and SHA-256 hashing the same files in the same run (one pass each, with
// 64 KiB reads through one SHA-256 stream, as a plain program would):
//   - the Qwen Code route of a bundle of 1 MiB and of 64 MiB (half of it the archive, half a
//     module of the unpacked tree, beside a small node and lib/cli-entry.js);
//   - the generic package route of a Node agent whose module tree holds 1 MiB or 64 MiB;
//   - the start-up proof of the packaged Qwen Code bundle (the resolver's construction, as serve
//     makes it once a start), on a fresh copy of the build's bundle each time so that nothing is
//     known of its files, beside reading and hashing every file of the same copy.
// Each bundle or package is made once for a resolver and its reference; every benchmark runs five
// times, interleaved at random with the others (unless the command line says otherwise), and
// stands by its median. The run ends with each resolver's rate as a share of its reference's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The build's packaged runtime folder: DAROVIDIZ_BENCH_RUNTIME, else beside the daemon of the
// same build tree.
std::string PackagedRuntime() {
  if (const char* set = std::getenv("DAROVIDIZ_BENCH_RUNTIME"); set != nullptr && *set != '\0')
    return set;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path().parent_path() / "backend/cmd/darovidiz/runtime").string();
}

// A fresh copy of the packaged bundle (new files, so no digest of them is remembered), and the
// regular files a plain program would read to prove it.
struct PackagedCopy {
  std::unique_ptr<Dir> dir;
  acp::QwenBundle qwen;
  std::vector<std::string> files;
};

bool CopyPackaged(const std::string& runtime, PackagedCopy& out) {
  namespace stdfs = std::filesystem;
  out.dir = std::make_unique<Dir>("acpprovider-packaged");
  std::error_code ec;
  const std::string root = out.dir->path() + "/qwen_code";
  const std::string archive = out.dir->path() + "/qwen-code-qwen-code-0.23.4.tgz";
  stdfs::copy(runtime + "/qwen_code", root,
              stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks, ec);
  if (ec) return false;
  stdfs::copy_file(runtime + "/qwen-code-qwen-code-0.23.4.tgz", archive, ec);
  if (ec) return false;
  out.files = {archive};
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) out.files.push_back(e.path().string());
  }
  out.qwen.root = root;
  out.qwen.archive = archive;
  return true;
}

struct PackagedDigests {
  bool ok = false;
  std::string archive, tree, node, entry;
};

const PackagedDigests& ReviewedPackaged() {
  static const PackagedDigests d = [] {
    PackagedDigests out;
    const std::string runtime = PackagedRuntime();
    auto tree = acp::ModuleTreeDigest(runtime + "/qwen_code");
    if (!tree) return out;
    out.archive = FileSHA(runtime + "/qwen-code-qwen-code-0.23.4.tgz");
    out.tree = *tree;
    out.node = FileSHA(runtime + "/qwen_code/node/node.exe");
    out.entry = FileSHA(runtime + "/qwen_code/lib/cli-entry.js");
    out.ok = !out.archive.empty() && !out.node.empty() && !out.entry.empty();
    return out;
  }();
  return d;
}

// One copy made per iteration, outside the timing.
template <typename Work>
void OnFreshCopies(benchmark::State& state, Work work) {
  const PackagedDigests& d = ReviewedPackaged();
  if (!d.ok) {
    state.SkipWithError("no packaged Qwen Code bundle in this build");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    PackagedCopy copy;
    const bool made = CopyPackaged(PackagedRuntime(), copy);
    copy.qwen.archive_sha256 = d.archive;
    copy.qwen.tree_sha256 = d.tree;
    copy.qwen.node_sha256 = d.node;
    copy.qwen.entry_sha256 = d.entry;
    state.ResumeTiming();
    if (!made) {
      state.SkipWithError("the packaged bundle could not be copied");
      break;
    }
    if (!work(state, copy)) break;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QwenPackagedProof(benchmark::State& state) {
  Authority authority;
  OnFreshCopies(state, [&](benchmark::State& st, const PackagedCopy& copy) {
    auto r = provider::QwenRouteResolver::New(copy.dir->path(), {"HOME=/h"}, &authority,
                                              QwenDescriptor(), copy.qwen);
    if (!r) {
      st.SkipWithError(r.error().Message().c_str());
      return false;
    }
    benchmark::DoNotOptimize(r);
    return true;
  });
}
BENCHMARK(BM_QwenPackagedProof)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QwenPackagedHashFiles(benchmark::State& state) {
  OnFreshCopies(state, [](benchmark::State&, const PackagedCopy& copy) {
    for (const std::string& path : copy.files) benchmark::DoNotOptimize(FileSHA(path));
    return true;
  });
}
BENCHMARK(BM_QwenPackagedHashFiles)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  Share(reporter, "packaged Qwen Code bundle, start-up proof", "BM_QwenPackagedProof/",
        "BM_QwenPackagedHashFiles/");
  return 0;
}
