// The companion's two hot paths beside the least work their answers need, with host files of
// 4 KiB and of 1 MiB:
//   Connections (six hosts: checked reads, HMAC revisions, entry recognition) beside a raw read
//     of the same six files with HMAC-SHA-256 over each;
//   a TOML Connect (admission, the checked read again, the block cut and appended, the atomic
//     replace) beside a raw atomic write (temporary file, fsync, rename) of the same bytes, and
//     beside a raw durable edit (the read and revision HMAC before it, the directory sync after).
// Connect over a file that already holds the daemon's block writes the same bytes again, so the
// revision stays valid from one iteration to the next.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "companion/manager.h"
#include "platform/crypto/crypto.h"
#include "rate_reporter.h"

namespace darovidiz::bench {
namespace {

namespace companion = darovidiz::companion;
namespace crypto = darovidiz::platform::crypto;
namespace stdfs = std::filesystem;

const std::string kKey(32, 'k');

struct Fixture {
  std::string dir, home, cwd;
  std::vector<std::string> files;  // the six host files
  std::unique_ptr<companion::FileManager> manager;
  std::string codex_bytes;
};

std::string Padding(size_t n, std::string_view comment) {
  std::string out;
  while (out.size() + 80 < n) {
    out += comment;
    out += std::string(76 - comment.size(), 'x');
    out += "\n";
  }
  return out;
}

Fixture& Make(size_t size) {
  static std::map<size_t, Fixture> made;
  auto [it, fresh] = made.try_emplace(size);
  Fixture& f = it->second;
  if (!fresh) return f;
  char tmpl[] = "/tmp/companion-bench-XXXXXX";
  f.dir = ::mkdtemp(tmpl);
  f.home = f.dir + "/home";
  f.cwd = f.dir + "/work";
  stdfs::create_directories(f.cwd);
  companion::Launch launch{
      "/opt/vantorel/darovidiz",
      std::vector<std::string>{"mcp", "--runtime-workspace-root", "/w", "--workspace", "local",
                               "--agent", "dashboard-browser"},
      {{"VANTOREL_HOME", "/home/u/.vantorel"}}};
  f.manager = std::move(*companion::NewFileManager("local", "dashboard-browser", f.home, f.cwd,
                                                   nullptr, launch, kKey));
  auto put = [&](const std::string& rel, const std::string& text) {
    const std::string path = f.home + "/" + rel;
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    f.files.push_back(path);
  };
  const std::string json_pad = "\"" + std::string(size > 200 ? size - 200 : 1, 'x') + "\"";
  put(".codex/config.toml", Padding(size - 400, "# ") + f.manager->TOMLBlock(true));
  put(".config/Claude/claude_desktop_config.json", "{\"notes\":" + json_pad + "}\n");
  put(".claude.json", "{\"notes\":" + json_pad + "}\n");
  put(".config/opencode/opencode.json", "{\"notes\":" + json_pad + "}\n");
  put(".openclaw/openclaw.json", "{\"notes\":" + json_pad + "}\n");
  put(".grok/config.toml", Padding(size, "# "));
  std::ifstream in(f.files[0], std::ios::binary);
  f.codex_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return f;
}

std::string ReadWhole(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}

void BM_Connections(benchmark::State& state) {
  Fixture& f = Make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto all = f.manager->Connections(darovidiz::platform::sync::Background());
    if (!all || all->size() != 6) state.SkipWithError("connections failed");
    benchmark::DoNotOptimize(all);
  }
}

void BM_RawReadsAndHMAC(benchmark::State& state) {
  Fixture& f = Make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& path : f.files) {
      std::string data = "host";
      data.push_back('\0');
      data += ReadWhole(path);
      auto mac = crypto::HMACSHA256(kKey, data);
      benchmark::DoNotOptimize(mac);
    }
  }
}

void BM_ConnectTOML(benchmark::State& state) {
  Fixture& f = Make(static_cast<size_t>(state.range(0)));
  std::string data = "codex";
  data.push_back('\0');
  data += f.codex_bytes;
  auto mac = crypto::HMACSHA256(kKey, data);
  companion::Mutation m{
      "codex",
      crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), 32)),
      "bench-key-0001",
      "local",
      "dashboard-browser",
      std::nullopt};
  for (auto _ : state) {
    auto done = f.manager->Connect(darovidiz::platform::sync::Background(), m);
    if (!done || done->registration != "enabled") state.SkipWithError("connect failed");
  }
}

// The bytes written to a new temporary file, synced, and renamed over target; false when the
// temporary file cannot be made.
bool RawAtomicReplace(const std::string& temp, const std::string& target, std::string_view bytes) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), target.c_str());
  return true;
}

void BM_RawAtomicWrite(benchmark::State& state) {
  Fixture& f = Make(static_cast<size_t>(state.range(0)));
  const std::string target = f.files[0];
  const std::string temp = f.home + "/.codex/.raw-temp";
  for (auto _ : state) {
    if (!RawAtomicReplace(temp, target, f.codex_bytes)) {
      state.SkipWithError("open failed");
      break;
    }
  }
}

// What a durable edit of the file cannot do without: read it, check its revision (HMAC-SHA-256
// over the host and the bytes), write the new bytes to a temporary file, sync it, rename it over
// the file and sync the directory, so that the replace survives a crash.
void BM_RawDurableEdit(benchmark::State& state) {
  Fixture& f = Make(static_cast<size_t>(state.range(0)));
  const std::string target = f.files[0];
  const std::string temp = f.home + "/.codex/.raw-temp";
  const std::string dir = f.home + "/.codex";
  for (auto _ : state) {
    std::string data = "codex";
    data.push_back('\0');
    data += ReadWhole(target);
    auto mac = crypto::HMACSHA256(kKey, data);
    benchmark::DoNotOptimize(mac);
    if (!RawAtomicReplace(temp, target, f.codex_bytes)) {
      state.SkipWithError("open failed");
      break;
    }
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      ::fsync(d);
      ::close(d);
    }
  }
}

BENCHMARK(BM_Connections)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_RawReadsAndHMAC)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_ConnectTOML)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_RawAtomicWrite)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_RawDurableEdit)->Arg(4096)->Arg(1 << 20);

}  // namespace
}  // namespace darovidiz::bench

using darovidiz::bench::RateReporter;

int main(int argc, char** argv) {
  std::vector<char*> args = darovidiz::bench::InterleavedArguments(argc, argv);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* size : {"4096", "1048576"}) {
    const auto* ours = reporter.Find(std::string("BM_Connections/") + size);
    const auto* raw = reporter.Find(std::string("BM_RawReadsAndHMAC/") + size);
    if (ours != nullptr && raw != nullptr)
      std::printf("Connections / raw reads with HMAC, %s-byte files = %.2f (target 0.7)\n", size,
                  ours->real / raw->real);
    const auto* connect = reporter.Find(std::string("BM_ConnectTOML/") + size);
    const auto* write = reporter.Find(std::string("BM_RawAtomicWrite/") + size);
    if (connect != nullptr && write != nullptr)
      std::printf("TOML Connect / raw atomic write, %s-byte file = %.2f (target 0.7)\n", size,
                  connect->real / write->real);
    const auto* edit = reporter.Find(std::string("BM_RawDurableEdit/") + size);
    if (connect != nullptr && edit != nullptr)
      std::printf(
          "TOML Connect / raw durable edit (read, revision HMAC, atomic write, directory sync), "
          "%s-byte file = %.2f\n",
          size, connect->real / edit->real);
  }
  return 0;
}
