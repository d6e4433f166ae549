// The engine-neutral flows: check, backup (lock, work directory, manifest, archive, publish)
// and restore (private copy, extraction, engine restore, final comparison).
#include <errno.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "dbops/internal.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace darovidiz::dbops {

namespace fs = platform::fs;
namespace sync = platform::sync;

namespace {

// Removes a directory tree when the scope ends.
struct TreeRemover {
  std::string path;
  ~TreeRemover() {
    if (!path.empty()) RemoveAll(path);
  }
};

Error LockRefusal(const Error& cause) {
  return errors::Wrap(cause, "database operation lock is active or unsafe");
}

// Takes over the lock file at path when its holder is gone: it must be a direct regular file
// holding exactly the marker line, or nothing at all (its maker died before writing it), whose
// flock nobody holds, and still be the file at path once this process holds the flock. Anything
// else refuses with cause.
Result<FileLock> TakeOverLock(const std::string& path, const Error& cause) {
  Result<fs::File> file = fs::OpenReadOnly(path, /*follow_links=*/false);
  if (!file) return errors::Fail(LockRefusal(cause));
  Result<fs::FileInfo> opened = file->Stat();
  if (!opened || !opened->IsRegular()) return errors::Fail(LockRefusal(cause));
  int rc;
  do {
    rc = ::flock(file->Fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::Fail(LockRefusal(cause));  // held by a live operation
  Result<std::string> content = file->ReadAll(kLockMarker.size());
  Result<fs::FileInfo> now = fs::Lstat(path);
  const bool left = content && (content->empty() || *content == kLockMarker);
  if (!left || !now || !fs::SameFile(*now, *opened)) {
    return errors::Fail(LockRefusal(cause));
  }
  return FileLock(std::move(*file), path);
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Close();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
  }
  return *this;
}

void FileLock::Close() {
  if (!file_.IsOpen()) return;
  // The name goes while the flock is still held, so nobody takes over a lock being released.
  (void)fs::Remove(path_);
  (void)file_.Close();
}

Result<FileLock> AcquireLock(const std::string& path) {
  Result<std::string> missing = SecureMissingLeaf(path);
  if (!missing) {
    if (errors::Is(missing.error(), kErrRestoreTargetExists)) {
      if (Status direct = RejectIndirection(fs::Dir(path)); !direct) {
        return errors::Fail(LockRefusal(direct.error()));
      }
      return TakeOverLock(path, missing.error());
    }
    return errors::Fail(LockRefusal(missing.error()));
  }
  fs::File file = DZ_TRY(fs::CreateExclusive(*missing, 0600));
  // Until its flock is held the new file is empty and looks left behind: another run that got
  // its flock first has taken it over (and holds it, or has removed it again).
  int rc;
  do {
    rc = ::flock(file.Fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  Result<fs::FileInfo> made = file.Stat();
  Result<fs::FileInfo> now = fs::Lstat(*missing);
  if (rc != 0 || !made || !now || !fs::SameFile(*now, *made)) {
    (void)file.Close();
    return errors::Fail(LockRefusal(kErrRestoreTargetExists));
  }
  if (!file.WriteAll(kLockMarker) || !file.Sync()) {
    (void)file.Close();
    (void)fs::Remove(*missing);
    return errors::Fail("database operation lock could not be persisted");
  }
  return FileLock(std::move(file), *missing);
}

Result<CheckReport> Check(const sync::Context& ctx, const CheckOptions& options) {
  if (options.engine == kEngineSQLite) return CheckSQLite(ctx, options);
  if (options.engine == kEnginePostgreSQL) return CheckPostgres(ctx, options);
  return errors::Fail(
      Refusal(kErrInvalidInput, "unsupported engine " + errors::Quote(options.engine)));
}

Result<BackupReport> Backup(const sync::Context& ctx, const BackupOptions& options) {
  DZ_TRY(ctx.Err());
  DZ_TRY(ValidateDatabase(options.engine, options.path, options.dsn));
  const std::string output = DZ_TRY(SecureMissingLeaf(options.output));
  if (options.engine == kEngineSQLite) {
    Result<std::string> source = AbsolutePath(options.path);
    if (!source || PathsOverlap(*source, output)) {
      return errors::Fail(Refusal(kErrUnsafePath, "source and backup overlap"));
    }
  }
  FileLock lock = DZ_TRY(AcquireLock(output + ".lock"));
  DZ_TRY(SecureMissingLeaf(output));
  SweepLeftBehind(fs::Dir(output), ".vantorel-db-backup-", /*locks_too=*/true);
  const std::string work = DZ_TRY(MakeWorkDirectory(fs::Dir(output), ".vantorel-db-backup-"));
  TreeRemover remover{work};
  const fs::FileLock in_use = DZ_TRY(HoldWorkDirectory(work));

  const CheckOptions source{options.engine, options.path, options.dsn};
  BackupSnapshot snapshot = options.engine == kEngineSQLite
                                ? DZ_TRY(BackupSQLite(ctx, source, work))
                                : DZ_TRY(BackupPostgres(ctx, source, work));
  if (snapshot.report.empty || snapshot.report.current_revision.empty()) {
    return errors::Fail(Refusal(kErrIntegrity, "empty databases are not backup authority"));
  }
  std::sort(snapshot.payloads.begin(), snapshot.payloads.end(),
            [](const StagedPayload& a, const StagedPayload& b) {
              return a.payload.path < b.payload.path;
            });
  Manifest manifest;
  manifest.schema_version = kManifestSchemaVersion;
  manifest.format = std::string(kManifestFormat);
  manifest.engine = options.engine;
  manifest.scope = std::string(kScope);
  manifest.created_at = platform::time::FormatRFC3339Nano(BackupTime(options.now));
  manifest.revision = snapshot.report.current_revision;
  manifest.schema_marker = snapshot.report.schema_marker;
  manifest.head_revision = std::string(MigrationsHead());
  manifest.known_revisions = KnownRevisions();
  for (const StagedPayload& staged : snapshot.payloads) manifest.payloads.push_back(staged.payload);
  manifest.tables = snapshot.tables;
  manifest.runtime_state_included = false;
  manifest.quiescent_workspace_snapshot_required_for_runtime_rollback = true;
  DZ_TRY(ValidateManifest(manifest));

  const std::string partial = fs::Join(work, "backup.partial");
  DZ_TRY(WriteBackupArchive(ctx, partial, snapshot.payloads, manifest));
  const std::string sha256 = DZ_TRY(SHA256File(partial));
  const fs::FileInfo info = DZ_TRY(fs::Lstat(partial));
  // The last moment to stop: once published, the archive is whole and stays.
  DZ_TRY(ctx.Err());
  DZ_TRY(AtomicPublishFile(partial, output, 0400));

  BackupReport report;
  report.engine = options.engine;
  report.output = output;
  report.sha256 = sha256;
  report.size = info.size;
  report.revision = manifest.revision;
  report.scope = std::string(kScope);
  report.runtime_state_included = false;
  return report;
}

Result<RestoreReport> Restore(const sync::Context& ctx, const RestoreOptions& options) {
  DZ_TRY(ctx.Err());
  DZ_TRY(ValidateDatabase(options.engine, options.path, options.dsn));
  const std::string archive = DZ_TRY(SecureExistingFile(options.archive));
  std::string work_parent = fs::Dir(archive);
  if (options.engine == kEngineSQLite) {
    const std::string target = DZ_TRY(SecureMissingLeaf(options.path));
    if (PathsOverlap(archive, target)) {
      return errors::Fail(Refusal(kErrUnsafePath, "backup and restore target overlap"));
    }
    work_parent = fs::Dir(target);
  }
  SweepLeftBehind(work_parent, ".vantorel-db-restore-", /*locks_too=*/false);
  const std::string work = DZ_TRY(MakeWorkDirectory(work_parent, ".vantorel-db-restore-"));
  TreeRemover remover{work};
  const fs::FileLock in_use = DZ_TRY(HoldWorkDirectory(work));

  // The private copy is what is read from here on; the archive read again after it proves that
  // the copy is the archive as it stands.
  const std::string input = fs::Join(work, "input.backup");
  Result<CopiedFile> copied = CopyFileExclusive(archive, input, 0600);
  if (!copied) return errors::Fail(Refusal(kErrIntegrity, "backup changed while copied"));
  const std::string digest = copied->sha256;
  Result<std::string> again = SHA256File(archive);
  if (!again || *again != digest) {
    return errors::Fail(Refusal(kErrIntegrity, "backup changed while copied"));
  }
  DZ_TRY(ctx.Err());
  const ExtractedBackup extracted =
      DZ_TRY(ExtractBackupArchive(ctx, input, fs::Join(work, "payload")));
  if (extracted.manifest.engine != options.engine) {
    return errors::Fail(Refusal(kErrInvalidInput, "backup engine and destination differ"));
  }
  const CheckOptions destination{options.engine, options.path, options.dsn};
  if (options.engine == kEngineSQLite) {
    DZ_TRY(RestoreSQLite(ctx, destination, extracted));
  } else {
    DZ_TRY(RestorePostgres(ctx, destination, extracted));
  }
  // The new database is in place: it is checked whatever becomes of ctx, so that a late stop
  // never reports a good restore as a mismatch.
  // The SQLite file in place is the checked stage itself, so its revision is what is left to
  // read.
  Result<CheckReport> restored = options.engine == kEngineSQLite
                                     ? RestoredSQLiteRevision(sync::Background(), options.path)
                                     : Check(sync::Background(), destination);
  if (!restored || restored->current_revision != extracted.manifest.revision ||
      restored->schema_marker != extracted.manifest.schema_marker) {
    return errors::Fail(Refusal(kErrIntegrity, "restored database does not match manifest"));
  }
  RestoreReport report;
  report.engine = extracted.manifest.engine;
  report.revision = extracted.manifest.revision;
  report.backup_sha256 = digest;
  report.scope = std::string(kScope);
  report.runtime_state_included = false;
  return report;
}

}  // namespace darovidiz::dbops
