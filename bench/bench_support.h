// What the benchmark programs share: the daemon's allocator settings, a throw-away directory,
// the Core database's SQLite settings (as URI parameters for the SQL layer and as the pragmas a
// raw reference runs), small helpers over the sqlite3 C API for those references, and a reporter
// that keeps each run's rates.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "internal/sqliteuri/sqliteuri.h"
#include "platform/fs/tempdir.h"
#include "platform/process/process.h"
#include "rate_reporter.h"

namespace darovidiz::bench {

// The programs allocate as the daemon does (its main sets the same), both sides of each pair.
inline const bool kRetainsFreedMemory = (platform::process::RetainFreedMemory(), true);

// A fresh directory named after the prefix, removed with its files afterwards
// (platform::fs::TempDir). A benchmark cannot run without one: failing to make it ends the
// program.
class Dir : public platform::fs::TempDir {
 public:
  explicit Dir(const std::string& prefix) : TempDir(Make(prefix)) {}

 private:
  static platform::fs::TempDir Make(const std::string& prefix) {
    auto made = platform::fs::TempDir::Create(prefix);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().Message().c_str());
      std::abort();
    }
    return std::move(*made);
  }
};

// The Core database's write-handle parameters (sqliteuri::CoreWriteParams), with
// synchronous(NORMAL) added on request.
inline sqliteuri::Params CoreParams(bool normal_sync) {
  sqliteuri::Params params = sqliteuri::CoreWriteParams(0);
  if (normal_sync) params["_pragma"].push_back("synchronous(NORMAL)");
  return params;
}

// The URI the SQL layer opens the Core database at path with.
inline std::string CoreURI(const std::string& path, bool normal_sync) {
  return sqliteuri::File(path, CoreParams(normal_sync));
}

// The session runtime store's own connection settings, as pragmas for a raw reference.
inline std::vector<std::string> RuntimeStorePragmas() {
  return {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = 1", "PRAGMA journal_mode = WAL",
          "PRAGMA synchronous = FULL"};
}

// The same settings as pragmas for a raw reference, in the order the SQL layer runs them: the
// busy time-out first, then the others in the bytewise order of their text.
inline std::vector<std::string> Pragmas(bool normal_sync) {
  std::vector<std::string> texts = CoreParams(normal_sync).at("_pragma");
  std::sort(texts.begin(), texts.end());
  std::stable_partition(texts.begin(), texts.end(),
                        [](const std::string& t) { return t.starts_with("busy_timeout"); });
  for (std::string& t : texts) t = "PRAGMA " + t;
  return texts;
}

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

inline bool Exec(sqlite3* db, const char* text) {
  return sqlite3_exec(db, text, nullptr, nullptr, nullptr) == SQLITE_OK;
}

inline Stmt Prepare(sqlite3* db, const char* text) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, text, -1, &s, nullptr);
  return Stmt(s);
}

inline void BindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// Steps a statement to its end; true when it ran.
inline bool Run(sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc == SQLITE_DONE;
}

// Prints the ratio of the rates of two benchmarks found by their name prefixes, ours beside the
// raw SQLite reference: "<what>: <ours_label> N/s, raw SQLite M/s, <ours_label>/raw = P% (by
// CPU time: ...)". Prints nothing when either did not run.
inline void PrintRatio(const RateReporter& reporter, const char* what, const char* ours_label,
                       const std::string& ours_prefix, const std::string& raw_prefix) {
  RateReporter::Rates ours, raw;
  for (const auto& [name, rates] : reporter.rates_) {
    if (name.starts_with(ours_prefix)) ours = rates;
    if (name.starts_with(raw_prefix)) raw = rates;
  }
  if (ours.real <= 0 || raw.real <= 0) return;
  std::printf(
      "%s: %s %.0f/s, raw SQLite %.0f/s, %s/raw = %.1f%% (by CPU time: %.0f and %.0f per CPU "
      "second, %.1f%%)\n",
      what, ours_label, ours.real, raw.real, ours_label, 100.0 * ours.real / raw.real, ours.cpu,
      raw.cpu, 100.0 * ours.cpu / raw.cpu);
}

}  // namespace darovidiz::bench
