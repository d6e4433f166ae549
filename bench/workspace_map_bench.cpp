// The workspace map's capture of an unchanged workspace (five git runs, eleven manifests, the
// facts' evidence files, two verifications of the current revision) beside, in the same run, the
// least work its answer needs: the same git commands run directly, SHA-256 of the same files and
// a RapidJSON parse plus SHA-256 of the stored snapshot for each verification. At 8 and 256
// facts, one evidence file each (four files in turn).
//
// And the capture of a workspace that changed (one manifest rewritten before each capture, so
// that each appends a revision) beside that least work plus a raw replay of the statements the
// capture's own connection ran, captured from two of its captures.
#include <fcntl.h>
#include <rapidjson/document.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bench_support.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "sessionhost/workspacemap/workspacemap.h"
#include "statement_replay.h"

namespace {

namespace wm = darovidiz::sessionhost::workspacemap;
namespace process = darovidiz::platform::process;
namespace sync = darovidiz::platform::sync;
using darovidiz::bench::RateReporter;

constexpr const char* kEvidence[] = {"src/a.txt", "src/b.txt", "src/c.txt", "src/d.txt"};

bool Run(const std::string& dir, std::vector<std::string> args) {
  process::SpawnOptions o;
  o.argv = {"git", "-C", dir, "-c", "user.name=B", "-c", "user.email=b@example.invalid"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = process::OwnEnvironment();
  auto child = process::Spawn(sync::Background(), o);
  if (!child) return false;
  (void)process::ReadAll(sync::Background(), (*child)->Stdout());
  auto st = (*child)->Wait(sync::Background());
  return st && st->Success();
}

struct World {
  std::unique_ptr<darovidiz::bench::Dir> dir;
  std::string root, db, snapshot, error;
  std::unique_ptr<wm::WorkspaceMapCapture> capture;
  wm::GitRunner git;
};

// The world of facts facts; a changed one (its own files) has its capture's connection traced.
World& WorldOf(int64_t facts, bool changed = false) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<World>> worlds;
  auto& w = worlds[{facts, changed}];
  if (w) return *w;
  w = std::make_unique<World>();
  w->dir = std::make_unique<darovidiz::bench::Dir>("workspace-map-bench");
  w->root = w->dir->path() + "/ws";
  std::filesystem::create_directories(w->root + "/src");
  for (std::string_view m : wm::kManifests) {
    std::ofstream(w->root + "/" + std::string(m)) << std::string(4096, 'm') << m << "\n";
  }
  for (const char* e : kEvidence) std::ofstream(w->root + "/" + e) << std::string(16384, 'e');
  if (!Run(w->root, {"init", "-q", "-b", "main"}) || !Run(w->root, {"add", "."}) ||
      !Run(w->root, {"commit", "-q", "-m", "bench"})) {
    w->error = "git setup failed";
    return *w;
  }
  w->db = w->dir->path() + "/state/workspace-map.sqlite3";
  if (changed) darovidiz::bench::TraceNewConnections();
  auto capture = wm::WorkspaceMapCapture::Open(sync::Background(), w->db, w->root);
  if (changed) darovidiz::bench::StopTracingNewConnections();
  if (!capture) {
    w->error = capture.error().Message();
    return *w;
  }
  w->capture = std::move(*capture);
  const char* path = std::getenv("PATH");
  const char* home = std::getenv("HOME");
  w->git = wm::GitRunner::Find(path ? path : "", home ? home : "");
  // Revision 1 with the facts, written as the map's own writer writes it.
  auto fp = wm::CaptureWorkspaceFingerprint(sync::Background(), w->root, w->git);
  if (!fp) {
    w->error = fp.error().Message();
    return *w;
  }
  darovidiz::canonical::Array list;
  for (int64_t i = 0; i < facts; ++i) {
    const char* e = kEvidence[i % 4];
    const std::string hash = *wm::BoundedFileHash(w->root + "/" + e);
    list.push_back(wm::Value(darovidiz::canonical::Object{
        {"evidence", wm::Value(darovidiz::canonical::Array{wm::Value(darovidiz::canonical::Object{
                         {"content_hash", wm::Value(hash)}, {"path", wm::Value(e)}})})},
        {"state", wm::Value("confirmed")},
        {"summary", wm::Value("fact " + std::to_string(i))}}));
  }
  const wm::Value f(list), root(w->root), null(darovidiz::canonical::Null{});
  const std::string ch = wm::DigestJSON(wm::Value(
      darovidiz::canonical::Object{{"facts", f}, {"fingerprint", *fp}, {"workspace_root", root}}));
  const wm::Value created("2026-01-01T00:00:00.000000+00:00");
  const std::string rh = wm::DigestJSON(
      wm::Value(darovidiz::canonical::Object{{"created_at", created},
                                             {"parent_content_hash", null},
                                             {"sequence", wm::Value(1)},
                                             {"snapshot_content_hash", wm::Value(ch)}}));
  w->snapshot = *wm::PythonCanonicalJSON(wm::Value(darovidiz::canonical::Object{
      {"content_hash", wm::Value(ch)},
      {"facts", f},
      {"fingerprint", *fp},
      {"revision",
       wm::Value(darovidiz::canonical::Object{{"content_hash", wm::Value(rh)},
                                              {"created_at", created},
                                              {"parent_content_hash", null},
                                              {"sequence", wm::Value(1)},
                                              {"snapshot_content_hash", wm::Value(ch)}})},
      {"workspace_root", root}}));
  sqlite3* raw = nullptr;
  sqlite3_open(w->db.c_str(), &raw);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "INSERT INTO workspace_map_revision VALUES (1, ?, ?, ?)", -1, &st,
                     nullptr);
  sqlite3_bind_text(st, 1, ch.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, rh.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, w->snapshot.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  sqlite3_exec(raw, "INSERT INTO workspace_map_current VALUES (1, 1)", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  if (rc != SQLITE_DONE) w->error = "seeding the map failed";
  return *w;
}

void BM_Capture(benchmark::State& state) {
  World& w = WorldOf(state.range(0));
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = w.capture->Capture(sync::Background());
    if (!r || r->revision != 1) {
      state.SkipWithError(r ? "the capture wrote a revision" : r.error().Message().c_str());
      return;
    }
  }
  state.counters["facts"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Capture)->Arg(8)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// One file's SHA-256 through plain reads into one buffer.
std::string Sha(const std::string& path) {
  static std::string buf(64 * 1024, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  darovidiz::platform::crypto::SHA256Stream sha;
  ssize_t n = 0;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  const auto d = sha.Finish();
  return darovidiz::platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The reads a capture cannot avoid: the git commands, the manifests' and the evidence files'
// SHA-256, and a parse plus SHA-256 of the snapshot for each of its two verifications.
size_t RawReads(const World& w, int64_t facts) {
  static const std::vector<std::vector<std::string>> commands = {
      {"rev-parse", "--is-inside-work-tree"},
      {"rev-parse", "HEAD"},
      {"rev-parse", "HEAD^{tree}"},
      {"symbolic-ref", "--quiet", "--short", "HEAD"},
      {"status", "--porcelain=v1", "--untracked-files=normal"}};
  size_t sink = 0;
  for (const auto& c : commands) sink += w.git.Read(sync::Background(), w.root, c).size();
  for (std::string_view m : wm::kManifests) sink += Sha(w.root + "/" + std::string(m)).size();
  for (int64_t i = 0; i < facts; ++i) sink += Sha(w.root + "/" + kEvidence[i % 4]).size();
  for (int verification = 0; verification < 2; ++verification) {
    rapidjson::Document d;
    d.Parse(w.snapshot.data(), w.snapshot.size());
    sink += d.IsObject() ? 1 : 0;
    sink += darovidiz::platform::crypto::SHA256Hex(w.snapshot).size();
  }
  return sink;
}

void BM_Raw(benchmark::State& state) {
  World& w = WorldOf(state.range(0));
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  size_t sink = 0;
  for (auto _ : state) sink += RawReads(w, state.range(0));
  benchmark::DoNotOptimize(sink);
  state.counters["facts"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Raw)->Arg(8)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rewrites the first manifest with the iteration's tag: the same size, another content.
void Touch(const World& w, int64_t n) {
  std::ofstream(w.root + "/" + std::string(wm::kManifests[0]))
      << std::string(4096, 'm') << darovidiz::bench::Tag(n) << "\n";
}

// The changed world's replay: the statements of two captures (tags 1 and 2) on a copy of its
// database taken before them, so that the replay's rows never meet the capture's.
struct Changed {
  darovidiz::bench::RawReplay replay;
  std::string error;
  int64_t next = 3;         // the next iteration tag of the capture
  int64_t replay_next = 3;  // and of the replay
};
Changed& ChangedOf(int64_t facts) {
  static std::map<int64_t, std::unique_ptr<Changed>> all;
  auto& c = all[facts];
  if (c) return *c;
  c = std::make_unique<Changed>();
  World& w = WorldOf(facts, true);
  if (!w.error.empty()) {
    c->error = w.error;
    return *c;
  }
  const std::string copy = w.db + ".replay";
  std::filesystem::copy_file(w.db, copy, std::filesystem::copy_options::overwrite_existing);
  std::vector<darovidiz::bench::CapturedStatement> runs[2];
  for (int64_t n = 1; n <= 2; ++n) {
    Touch(w, n);
    runs[n - 1] = darovidiz::bench::CaptureStatements(
        [&] {
          auto r = w.capture->Capture(sync::Background());
          if (!r) c->error = r.error().Message();
        },
        "/workspace-map.sqlite3");
  }
  if (!c->error.empty()) return *c;
  c->replay = darovidiz::bench::OpenReplay(copy, {"PRAGMA foreign_keys=ON"}, runs[0], runs[1], 1);
  if (!c->replay.replay) c->error = c->replay.error;
  return *c;
}

void BM_ChangedCapture(benchmark::State& state) {
  World& w = WorldOf(state.range(0), true);
  Changed& c = ChangedOf(state.range(0));
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  for (auto _ : state) {
    const int64_t n = c.next++;
    Touch(w, n);
    auto r = w.capture->Capture(sync::Background());
    if (!r || r->revision != n + 1) {
      state.SkipWithError(r ? "the capture wrote no revision" : r.error().Message().c_str());
      return;
    }
  }
  state.counters["facts"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ChangedCapture)->Arg(8)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChangedRaw(benchmark::State& state) {
  World& w = WorldOf(state.range(0), true);
  Changed& c = ChangedOf(state.range(0));
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  size_t sink = 0;
  std::string error;
  for (auto _ : state) {
    const int64_t n = c.replay_next++;
    Touch(w, n);
    sink += RawReads(w, state.range(0));
    if (!c.replay.replay->Run(n, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["facts"] = static_cast<double>(state.range(0));
  state.counters["statements"] = static_cast<double>(c.replay.replay->statements());
}
BENCHMARK(BM_ChangedRaw)->Arg(8)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = darovidiz::bench::InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const int64_t facts : {8, 256}) {
    const std::string at = "/" + std::to_string(facts) + "/";
    const double ours = reporter.MsPerIteration("BM_Capture" + at);
    const double raw = reporter.MsPerIteration("BM_Raw" + at);
    if (ours > 0 && raw > 0) {
      std::printf(
          "unchanged capture with %lld facts: %.3f ms, raw git, hashes and parses %.3f ms, "
          "rate %.2f of the raw rate (goal 0.85)\n",
          static_cast<long long>(facts), ours, raw, raw / ours);
    }
    const double changed = reporter.MsPerIteration("BM_ChangedCapture" + at);
    const double replayed = reporter.MsPerIteration("BM_ChangedRaw" + at);
    if (changed > 0 && replayed > 0) {
      std::printf(
          "changed capture with %lld facts: %.3f ms, raw reads and a replay of its statements "
          "%.3f ms, rate %.2f of the raw rate (goal 0.7)\n",
          static_cast<long long>(facts), changed, replayed, replayed / changed);
    }
  }
  return 0;
}
