// What the files of this folder share: the archive records, the file-safety rules and the two
// engines. Not for use outside the folder (its tests aside).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbops/dbops.h"
#include "internal/domain/fields.h"
#include "platform/fs/file.h"
#include "platform/fs/lock.h"
#include "platform/sql/sql.h"

namespace darovidiz::dbops {

inline constexpr std::string_view kManifestFormat = "vantorel-core-database-backup-v1";
inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kSQLitePayload = "core.sqlite3";
inline constexpr int64_t kManifestSchemaVersion = 1;

inline constexpr int64_t kMinArchiveEntries = 2;
inline constexpr int64_t kMaxArchiveEntries = 25002;
inline constexpr int64_t kMaxPayloads = 25001;
inline constexpr uint64_t kMaxEntryBytes = uint64_t{1} << 40;  // 1 TiB
inline constexpr uint64_t kMaxManifestBytes = uint64_t{4} << 20;

// "<sentinel text>: <detail>", wrapping the sentinel.
Error Refusal(const Error& kind, std::string_view detail);

// --- records and reports --------------------------------------------------------------------

// engine, path and DSN of a request: SQLite wants only a path, PostgreSQL only a DSN.
Status ValidateDatabase(std::string_view engine, std::string_view path, std::string_view dsn);
// The clock's reading, or the wall clock's, in UTC.
platform::time::Instant BackupTime(const std::function<platform::time::Instant()>& now);
// The report of what an inspection found.
CheckReport NewCheck(std::string_view engine, std::string_view revision, std::string_view marker,
                     bool empty);

// --- the archive ----------------------------------------------------------------------------

struct Payload {
  std::string path;
  std::string sha256;
  int64_t size = 0;

  static const domain::Fields<Payload>& Table();
  friend bool operator==(const Payload&, const Payload&) = default;
};

struct TablePayload {
  std::string name;
  std::string path;
  std::string sha256;
  int64_t size = 0;
  int64_t rows = 0;
  std::vector<std::string> columns;
  std::vector<std::string> primary_key;

  static const domain::Fields<TablePayload>& Table();
  friend bool operator==(const TablePayload&, const TablePayload&) = default;
};

struct Manifest {
  int64_t schema_version = 0;
  std::string format;
  std::string engine;
  std::string scope;
  std::string created_at;
  std::string revision;
  std::string schema_marker;
  std::string head_revision;
  std::vector<std::string> known_revisions;
  std::vector<Payload> payloads;
  std::vector<TablePayload> tables;
  bool runtime_state_included = false;
  bool quiescent_workspace_snapshot_required_for_runtime_rollback = false;

  static const domain::Fields<Manifest>& Table();
};

// A payload and the local file holding its bytes.
struct StagedPayload {
  Payload payload;
  std::string file;
};

// What an engine backup hands to the flow.
struct BackupSnapshot {
  std::vector<StagedPayload> payloads;
  std::vector<TablePayload> tables;
  CheckReport report;
};

// What the archive reader hands to an engine restore.
struct ExtractedBackup {
  Manifest manifest;
  std::map<std::string, std::string> files;  // payload path -> unpacked file
};

// The Core revisions of the migration chain, oldest first.
const std::vector<std::string>& KnownRevisions();
// The last of them.
std::string_view MigrationsHead();
// The schema marker a revision requires; none for a text that is no revision.
std::optional<std::string> ExpectedMarker(std::string_view revision);

// The manifest as compact JSON (tables left out when there are none).
std::string ManifestJSON(const Manifest& manifest);
// Strict decoding of a manifest text.
Result<Manifest> DecodeManifest(std::string_view text);

Status ValidateManifest(const Manifest& manifest);
bool KnownBackupRevisionRegistry(const Manifest& manifest);
bool SafeEntry(std::string_view name);
bool SafeIdentifier(std::string_view name);
bool ValidDigest(std::string_view text);

// Writes a new archive (created exclusively, 0600): the manifest, then each payload in the
// order given, each proved against its digest and size first. A failure deletes the archive.
Status WriteBackupArchive(const platform::sync::Context& ctx, const std::string& archive,
                          const std::vector<StagedPayload>& payloads, const Manifest& manifest);
// Unpacks the archive into payload_dir (created, 0700; it must not exist), proving every byte
// against the manifest.
Result<ExtractedBackup> ExtractBackupArchive(const platform::sync::Context& ctx,
                                             const std::string& archive,
                                             const std::string& payload_dir);

// --- file safety ----------------------------------------------------------------------------

Result<std::string> AbsolutePath(std::string_view path);
Status RejectIndirection(std::string_view absolute);
Result<std::string> SecureExistingFile(std::string_view path);
Result<std::string> SecureExistingDirectory(std::string_view path);
Result<std::string> SecureMissingLeaf(std::string_view path);
bool PathsOverlap(std::string_view a, std::string_view b);
Result<std::string> SHA256File(const std::string& path);
struct CopiedFile {
  std::string sha256;
  int64_t size = 0;
};
Result<CopiedFile> CopyFileExclusive(const std::string& source, const std::string& destination,
                                     uint32_t mode);
Status AtomicPublishFile(const std::string& work_file, const std::string& final_path,
                         uint32_t mode);
// A fresh directory dir/<prefix><random hex>, mode exactly 0700.
Result<std::string> MakeWorkDirectory(const std::string& dir, std::string_view prefix);
// Removes path and everything below it, links not followed; errors are ignored.
void RemoveAll(const std::string& path);
// Holds a work directory in use for as long as the lock lives (a flock on the directory itself),
// so that SweepLeftBehind never takes it for one a killed run left.
Result<platform::fs::FileLock> HoldWorkDirectory(const std::string& path);
// Removes from dir what runs killed outright (SIGKILL, a power cut) left there: the work
// directories dir/<prefix><hex> of this user that nobody holds, and, with locks_too, the lock
// files (*.lock holding exactly kLockMarker) of this user whose flock nobody holds. Only entries
// untouched for kLeftBehindAge are taken, so a run that has just made one and not yet locked it
// keeps it (its modification time says so). Errors are ignored: what cannot be removed stays.
inline constexpr auto kLeftBehindAge = std::chrono::seconds(10);
void SweepLeftBehind(const std::string& dir, std::string_view prefix, bool locks_too);

// --- the operation lock ------------------------------------------------------------------------

inline constexpr std::string_view kLockMarker = "Vantorel database operation lock\n";

// A held operation lock: the open lock file, on which the holder keeps an exclusive flock for as
// long as it holds the lock, and its path. Close (also on destruction) deletes the path, then
// closes the file; it is safe to call on an empty lock and more than once.
class FileLock {
 public:
  FileLock() = default;
  FileLock(platform::fs::File file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock() { Close(); }
  void Close();
  bool Held() const { return file_.IsOpen(); }

 private:
  platform::fs::File file_;
  std::string path_;
};

// Takes the lock at path: creates the lock file exclusively (0600) with the marker line, synced.
// A lock file left by a holder that is gone (no process holds its flock, and it holds exactly
// the marker line) is taken over; any other existing file refuses the lock and stays untouched.
Result<FileLock> AcquireLock(const std::string& path);

// --- SQLite ---------------------------------------------------------------------------------

std::string SQLiteURI(std::string_view path, std::string_view mode);
Result<CheckReport> CheckSQLite(const platform::sync::Context& ctx, const CheckOptions& options);
Result<BackupSnapshot> BackupSQLite(const platform::sync::Context& ctx, const CheckOptions& options,
                                    const std::string& work_dir);
Status RestoreSQLite(const platform::sync::Context& ctx, const CheckOptions& destination,
                     const ExtractedBackup& backup);
Result<std::string> SQLiteRestoreStage(const std::string& destination);
// The revision and schema marker of a database file put in place from a copy whose checks
// passed (RestoreSQLite): read without its integrity and foreign key checks again.
Result<CheckReport> RestoredSQLiteRevision(const platform::sync::Context& ctx,
                                           const std::string& path);
bool SameSQLiteRevision(const CheckReport& a, const CheckReport& b);

// --- PostgreSQL -----------------------------------------------------------------------------

Result<CheckReport> CheckPostgres(const platform::sync::Context& ctx, const CheckOptions& options);
Result<BackupSnapshot> BackupPostgres(const platform::sync::Context& ctx,
                                      const CheckOptions& options, const std::string& work_dir);
Status RestorePostgres(const platform::sync::Context& ctx, const CheckOptions& destination,
                       const ExtractedBackup& backup);
// One table of schema public: columns in attribute order, primary-key columns in key order.
struct PostgresTable {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::string> primary_key;
  friend bool operator==(const PostgresTable&, const PostgresTable&) = default;
};
// The tables of schema public in restore order (see PostgresRestoreOrder), inside tx.
Result<std::vector<PostgresTable>> PostgresTables(platform::sql::Tx& tx);
// The tables reordered so that every foreign-key parent comes before its children; tables that
// become ready together come in bytewise name order.
Result<std::vector<PostgresTable>> PostgresRestoreOrder(platform::sql::Tx& tx,
                                                        std::vector<PostgresTable> tables);
// Proves every foreign key of schema public (MATCH SIMPLE or FULL) has no orphan rows.
Status VerifyPostgresForeignKeys(const platform::sync::Context& ctx, platform::sql::Db& db);
// The identifier rule of PostgreSQL names: \A[a-z_][a-z0-9_]{0,62}\z.
bool PostgresIdentifier(std::string_view name);
bool SafePostgresDatabaseName(std::string_view name);
std::string QuotePostgresIdentifier(std::string_view name);
std::string PostgresQualifiedTable(std::string_view table);
std::string QuotePostgresColumns(const std::vector<std::string>& columns);
std::string PostgresCopyOut(std::string_view table, const std::vector<std::string>& columns,
                            const std::vector<std::string>& primary_key);
std::string PostgresCopyIn(std::string_view table, const std::vector<std::string>& columns);

}  // namespace darovidiz::dbops
