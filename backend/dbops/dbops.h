// Core database maintenance: checking, backing up and restoring the workspace's Core database
// on SQLite or PostgreSQL.
//
// A backup is one zip archive: "manifest.json" (what the archive holds, under which revision,
// with the SHA-256 and size of every payload) followed by the payloads, one SQLite file
// "core.sqlite3" or one binary COPY file per PostgreSQL table under "tables/". Every entry is
// stored uncompressed with mode 0600 and the time 1980-01-01 00:00:00.
//
// Nothing here ever overwrites: paths are absolute and free of symbolic links, new files are
// created exclusively and published under their final names by a hard link that fails when the
// name exists, and every operation works in a private work directory that it removes when it
// returns. A restore never writes into an existing database: SQLite restores create a new file,
// PostgreSQL restores create a new database.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "platform/time/time.h"

namespace darovidiz::domain {
template <class R>
class Fields;
}  // namespace darovidiz::domain

namespace darovidiz::dbops {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;

// The engines, compared byte for byte.
inline constexpr std::string_view kEngineSQLite = "sqlite";
inline constexpr std::string_view kEnginePostgreSQL = "postgresql";

inline constexpr std::string_view kScope = "core_database_only";

// Every refusal of this folder that is not a plain system error wraps one of these; its text is
// the sentinel's, ": " and the detail. Test the kind with errors::Is.
// Wrong engine, selector or path syntax; an archive of another engine than the request's.
inline const Error kErrInvalidInput = Error("invalid database operation input");
// A file-safety refusal, an overlap, a staging path.
inline const Error kErrUnsafePath = Error("unsafe database operation path");
// A path that must be new exists already (also returned bare).
inline const Error kErrRestoreTargetExists = Error("restore target already exists");
// A check, archive, manifest, payload or comparison failure.
inline const Error kErrIntegrity = Error("database backup failed integrity checks");

struct CheckOptions {
  std::string engine;
  std::string path;  // SQLite: the database file; PostgreSQL: empty
  std::string dsn;   // PostgreSQL: the connection string; SQLite: empty
};

struct BackupOptions {
  std::string engine;
  std::string path;
  std::string dsn;
  std::string output;  // the new archive
  // The backup instant; the wall clock when absent.
  std::function<platform::time::Instant()> now;
};

struct RestoreOptions {
  std::string archive;
  std::string engine;  // of the destination
  std::string path;    // SQLite: the new database file; PostgreSQL: empty
  std::string dsn;     // PostgreSQL: the new database's connection string; SQLite: empty
};

// What a PostgreSQL restore lets a test change: how long the drop of a failed restore's fresh
// database may take (whatever became of the caller's context), and a hook called with "load"
// just before the fresh database is loaded and with "cleanup" just before a failed one is
// dropped (tests stop the restore or stall the server there).
struct PostgresRestoreSeams {
  std::chrono::milliseconds cleanup_timeout{15000};
  std::function<void(std::string_view stage)> stage;
};
// Replaces the defaults until called again with nullptr; tests only.
void SetPostgresRestoreSeamsForTesting(const PostgresRestoreSeams* seams);

struct CheckReport {
  std::string engine;
  std::string status;  // "current" or "migration_required"
  std::string current_revision;
  std::string head_revision;
  std::string schema_marker;
  bool is_current = false;
  bool empty = false;
  bool integrity_ok = false;
  bool foreign_keys_ok = false;
  std::string scope;

  static const domain::Fields<CheckReport>& Table();
  friend bool operator==(const CheckReport&, const CheckReport&) = default;
};

struct BackupReport {
  std::string engine;
  std::string output;  // absolute, clean path of the published archive
  std::string sha256;  // of the archive file
  int64_t size = 0;
  std::string revision;
  std::string scope;
  bool runtime_state_included = false;

  static const domain::Fields<BackupReport>& Table();
};

struct RestoreReport {
  std::string engine;
  std::string revision;
  std::string backup_sha256;
  std::string scope;
  bool runtime_state_included = false;

  static const domain::Fields<RestoreReport>& Table();
};

// The reports as one compact JSON object each (keys in declaration order, "<", ">" and "&"
// escaped); CheckReport leaves out current_revision and schema_marker when they are empty.
std::string ReportJSON(const CheckReport& report);
std::string ReportJSON(const BackupReport& report);
std::string ReportJSON(const RestoreReport& report);

// Each operation stops with the context's error once ctx ends (between its steps, and while it
// copies tables and archive members); whatever it made by then is removed, its clean-up never
// waits on ctx, and a cancelled backup or restore publishes nothing.

// The state of a Core database: revision, marker, integrity and foreign keys. A failed test is
// an error, never a report.
Result<CheckReport> Check(const platform::sync::Context& ctx, const CheckOptions& options);

// Turns the Core database into a new archive at options.output, published read-only (0400).
// While it runs, the file options.output + ".lock" excludes other backups to the same output.
Result<BackupReport> Backup(const platform::sync::Context& ctx, const BackupOptions& options);

// Turns an archive into a new Core database: a new SQLite file or a new PostgreSQL database.
Result<RestoreReport> Restore(const platform::sync::Context& ctx, const RestoreOptions& options);

}  // namespace darovidiz::dbops
