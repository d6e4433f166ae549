// The admission inventory of a workspace, per second, for trees of 512 and 4096 entries (small
// text files spread over directories). Beside it, on the same tree in the same run, the raw
// reference walks it with readdir, fstatat, read and SHA-256 (OpenSSL) and checks nothing. Each
// tree is made once for both; every benchmark runs five times, interleaved at random with the
// others (unless the command line says otherwise), and stands by its median. The run ends with
// the ratios and the growth from 512 to 4096 entries.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sessionhost/editreceipts/edit_verification.h"

#include "bench_support.h"
#include "brief.h"

namespace {

using namespace darovidiz::bench;
namespace host = darovidiz::sessionhost::host;
namespace sync = darovidiz::platform::sync;

// A tree of exactly `entries` directory entries: directories of 63 files each (a directory and
// its files are 64 entries), every file a few lines of source text.
std::string MakeTree(const Dir& dir, int64_t entries) {
  const std::string root = dir.path() + "/workspace";
  ::mkdir(root.c_str(), 0700);
  const std::string text =
      "#include <cstdio>\n\nint main() {\n  std::printf(\"hello\\n\");\n  return 0;\n}\n";
  for (int64_t d = 0; d < entries / 64; ++d) {
    const std::string sub = root + "/dir" + std::to_string(100 + d);
    ::mkdir(sub.c_str(), 0700);
    for (int f = 0; f < 63; ++f) {
      std::ofstream(sub + "/file" + std::to_string(100 + f) + ".cpp")
          << text << "// " << d << f << "\n";
    }
  }
  return root;
}

// The tree of `entries` entries, made once: the inventory and the raw walk go over the same files
// in every run.
const std::string& Tree(int64_t entries) {
  static std::map<int64_t, std::pair<std::unique_ptr<Dir>, std::string>> trees;
  auto& [dir, root] = trees[entries];
  if (!dir) {
    dir = std::make_unique<Dir>("editinventory-bench");
    root = MakeTree(*dir, entries);
  }
  return root;
}

darovidiz::publicedit::Receipt Scope() {
  darovidiz::publicedit::Receipt r;
  r.workspace_id = "ws_1";
  r.session_id = "session_1";
  r.turn_id = "turn_1";
  r.host_id = "codex";
  r.generation = 1;
  return r;
}

void BM_Inventory(benchmark::State& state) {
  const std::string& root = Tree(state.range(0));
  for (auto _ : state) {
    auto v = host::EditVerification::Capture(sync::Background(), root, {}, Scope());
    if (!v->InventoryComplete()) {
      state.SkipWithError("inventory incomplete");
      break;
    }
    v->End();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Inventory)
    ->Arg(512)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(1.0))
    ->UseRealTime();

// The raw walk: every entry listed, stated without following links, every file read whole and
// hashed; the number of entries seen.
int64_t RawWalk(int dirfd, std::vector<unsigned char>& buffer, EVP_MD_CTX* sha) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    ::close(dirfd);
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && !e->d_name[2])))
      continue;
    names.emplace_back(e->d_name);
  }
  int64_t seen = 0;
  for (const std::string& name : names) {
    ++seen;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (sub >= 0) seen += RawWalk(sub, buffer, sha);
      continue;
    }
    const int fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) continue;
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
      EVP_DigestUpdate(sha, buffer.data(), static_cast<size_t>(n));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(sha, digest, &size);
    benchmark::DoNotOptimize(digest);
    ::close(fd);
  }
  ::closedir(d);
  return seen;
}

void BM_RawWalk(benchmark::State& state) {
  const std::string& root = Tree(state.range(0));
  std::vector<unsigned char> buffer(65536);
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  for (auto _ : state) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    if (RawWalk(fd, buffer, sha) != state.range(0)) {
      state.SkipWithError("wrong entry count");
      break;
    }
  }
  EVP_MD_CTX_free(sha);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawWalk)
    ->Arg(512)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(::darovidiz::bench::MinTimeOr(1.0))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* size : {"512", "4096"}) {
    const RateReporter::Rates* ours = nullptr;
    const RateReporter::Rates* raw = nullptr;
    for (const auto& [name, rates] : reporter.rates_) {
      if (name.starts_with(std::string("BM_Inventory/") + size + "/")) ours = &rates;
      if (name.starts_with(std::string("BM_RawWalk/") + size + "/")) raw = &rates;
    }
    if (ours == nullptr || raw == nullptr) continue;
    std::printf(
        "admission inventory, %s entries: host %.0f/s, raw walk %.0f/s, host/raw = %.1f%% "
        "(by CPU time %.1f%%)\n",
        size, ours->real, raw->real, 100.0 * ours->real / raw->real, 100.0 * ours->cpu / raw->cpu);
  }
  double small = 0, large = 0;
  for (const auto& [name, rates] : reporter.rates_) {
    if (name.starts_with("BM_Inventory/512/")) small = rates.real;
    if (name.starts_with("BM_Inventory/4096/")) large = rates.real;
  }
  if (small > 0 && large > 0)
    std::printf(
        "admission inventory growth from 512 to 4096 entries: %.2fx the time (8.00x is "
        "linear)\n",
        small / large);
  return 0;
}
