// The SQLite side: checking a Core database file, taking a consistent copy of it with VACUUM
// INTO, and turning an archive's payload into a new database file.
#include <errno.h>

#include <fmt/format.h>

#include "dbops/internal.h"
#include "internal/sqliteuri/sqliteuri.h"
#include "migrations/migrations.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/sql/sql.h"

namespace darovidiz::dbops {

namespace fs = platform::fs;
namespace sql = platform::sql;
namespace sync = platform::sync;
namespace crypto = platform::crypto;

std::string SQLiteURI(std::string_view path, std::string_view mode) {
  return sqliteuri::File(path,
                         {{"_pragma", {"busy_timeout(5000)"}}, {"mode", {std::string(mode)}}});
}

namespace {

// A handle with one connection on the file, which must answer.
Result<sql::Db> OpenSQLite(const sync::Context& ctx, std::string_view path, std::string_view mode) {
  sql::Options options;
  options.max_readers = 0;
  sql::Db db = DZ_TRY(sql::Db::Open(sql::Dialect::kSQLite, SQLiteURI(path, mode), options));
  // The ping makes an unusable file fail here and not at the caller's first query. The handle is
  // closed by hand on this path because the caller gets only the error and has nothing to close.
  if (Status ping = db.Ping(ctx); !ping) {
    (void)db.Close();
    return errors::Fail(ping.error());
  }
  return db;
}

// Closes the handle when the scope ends.
struct DbCloser {
  // Holds a reference, so a closer must be declared after its handle: locals are destroyed in
  // reverse order, and the close then runs while the handle still exists.
  sql::Db& db;
  ~DbCloser() { (void)db.Close(); }
};

Status SQLiteIntegrityCheck(const sync::Context& ctx, sql::Db& db) {
  int64_t ok = 0;
  DZ_TRY(db.With(ctx).EachRow("PRAGMA integrity_check", [&](const sql::RowReader& row) -> Status {
    const std::string text = DZ_TRY(row.Text(0));
    if (text != "ok") return errors::Fail("integrity_check: " + text);
    ++ok;
    return {};
  }));
  if (ok != 1) return errors::Fail(fmt::format("integrity_check returned {} rows", ok));
  return {};
}

Status SQLiteForeignKeyCheck(const sync::Context& ctx, sql::Db& db) {
  sql::Rows rows = DZ_TRY(db.With(ctx).Query("PRAGMA foreign_key_check"));
  const bool any = DZ_TRY(rows.Next());
  if (!any) return {};
  const std::string table = DZ_TRY(rows.Text(0));
  const std::string parent = DZ_TRY(rows.Text(2));
  const int64_t index = DZ_TRY(rows.Int64(3));
  return errors::Fail(
      fmt::format("foreign_key_check: table={} parent={} foreign_key={}", table, parent, index));
}

Result<CheckReport> InspectSQLite(const sync::Context& ctx, sql::Db& db) {
  const migrations::State state = DZ_TRY(migrations::Inspect(ctx, db, sql::Dialect::kSQLite));
  if (Status s = SQLiteIntegrityCheck(ctx, db); !s) {
    return errors::Fail(Refusal(kErrIntegrity, s.error().Message()));
  }
  if (Status s = SQLiteForeignKeyCheck(ctx, db); !s) {
    return errors::Fail(Refusal(kErrIntegrity, s.error().Message()));
  }
  return NewCheck(kEngineSQLite, state.revision, state.marker, state.empty);
}

struct Digest {
  std::string sha256;
  int64_t size = 0;
};

Result<Digest> SQLitePayloadDigest(const std::string& path) {
  const std::string sha256 = DZ_TRY(SHA256File(path));
  const fs::FileInfo info = DZ_TRY(fs::Stat(path));
  if (!info.IsRegular()) {
    return errors::Fail(Refusal(kErrUnsafePath, "SQLite payload is not a regular file"));
  }
  return Digest{sha256, info.size};
}

// Compares the findings about two files, not their rows. BackupSQLite uses it on the source and
// the snapshot, so rows committed between the two checks do not matter, but a change of revision,
// marker or emptiness does.
bool SameChecks(const CheckReport& a, const CheckReport& b) {
  return SameSQLiteRevision(a, b) && a.empty == b.empty && a.integrity_ok == b.integrity_ok &&
         a.foreign_keys_ok == b.foreign_keys_ok;
}

// Succeeds only if the database path and both companion names are free. SQLite would take a
// leftover "-wal" file as belonging to the new database, so "new.db-wal" alone is enough to refuse
// "new.db".
Result<std::string> SQLiteRestoreDestination(const std::string& path) {
  Result<std::string> destination = SecureMissingLeaf(path);
  if (!destination)
    return errors::Fail(errors::Wrap(destination.error(), "SQLite restore destination"));
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const std::string companion = *destination + std::string(suffix);
    // Lstat looks at the name itself, so a symlink with a missing target still counts as taken.
    Result<fs::FileInfo> info = fs::Lstat(companion);
    if (info) {
      return errors::Fail(
          Refusal(kErrRestoreTargetExists, "SQLite companion already exists: " + companion));
    }
    // Only a definite "does not exist" counts as free; an error such as denied access stops the
    // restore.
    if (!fs::IsNotExist(info.error())) {
      return errors::Fail(errors::Wrap(info.error(), "inspect SQLite companion " + companion));
    }
  }
  return destination;
}

// Removes a file (and the companions a connection may have left) when the scope ends, unless
// kept.
struct FileRemover {
  std::string path;
  bool keep = false;
  ~FileRemover() {
    if (keep || path.empty()) return;
    (void)fs::Remove(path);
    (void)fs::Remove(path + "-wal");
    (void)fs::Remove(path + "-shm");
  }
};

}  // namespace

bool SameSQLiteRevision(const CheckReport& a, const CheckReport& b) {
  return a.engine == b.engine && a.current_revision == b.current_revision &&
         a.schema_marker == b.schema_marker;
}

// Opens the database with mode "ro" and runs the full inspection. BackupSQLite and RestoreSQLite
// also call it on their own copies, so a source, a snapshot and a restore stage are held to the
// same checks.
Result<CheckReport> CheckSQLite(const sync::Context& ctx, const CheckOptions& options) {
  DZ_TRY(ctx.Err());
  DZ_TRY(ValidateDatabase(options.engine, options.path, options.dsn));
  Result<std::string> path = SecureExistingFile(options.path);
  if (!path) return errors::Fail(errors::Wrap(path.error(), "SQLite database"));
  sql::Db db = DZ_TRY(OpenSQLite(ctx, *path, "ro"));
  DbCloser closer{db};
  return InspectSQLite(ctx, db);
}

Result<CheckReport> RestoredSQLiteRevision(const sync::Context& ctx, const std::string& path) {
  Result<std::string> file = SecureExistingFile(path);
  if (!file) return errors::Fail(errors::Wrap(file.error(), "SQLite database"));
  sql::Db db = DZ_TRY(OpenSQLite(ctx, *file, "ro"));
  DbCloser closer{db};
  const migrations::State state = DZ_TRY(migrations::Inspect(ctx, db, sql::Dialect::kSQLite));
  return NewCheck(kEngineSQLite, state.revision, state.marker, state.empty);
}

Result<BackupSnapshot> BackupSQLite(const sync::Context& ctx, const CheckOptions& options,
                                    const std::string& work_dir) {
  DZ_TRY(ValidateDatabase(options.engine, options.path, options.dsn));
  Result<std::string> source = SecureExistingFile(options.path);
  if (!source) return errors::Fail(errors::Wrap(source.error(), "SQLite database"));
  Result<std::string> work = SecureExistingDirectory(work_dir);
  if (!work) return errors::Fail(errors::Wrap(work.error(), "backup work directory"));
  // VACUUM INTO refuses a target file that already has content, so the payload name must be free
  // in the work directory.
  Result<std::string> snapshot = SecureMissingLeaf(fs::Join(*work, kSQLitePayload));
  if (!snapshot) return errors::Fail(errors::Wrap(snapshot.error(), "backup payload"));
  // With the source at /d/core.db, the work directory /d is refused, while /d/.work beside the
  // source is accepted.
  if (PathsOverlap(*source, *work) || PathsOverlap(*source, *snapshot)) {
    return errors::Fail(Refusal(kErrUnsafePath, "SQLite source and backup work paths overlap"));
  }
  const CheckReport before = DZ_TRY(CheckSQLite(ctx, options));

  // Armed before the snapshot is written, so a failed or cancelled step below also removes a
  // partly written file.
  FileRemover remover{*snapshot};
  {
    sql::Db db = DZ_TRY(OpenSQLite(ctx, *source, "rw"));
    Result<int64_t> vacuum = db.With(ctx).Exec("VACUUM INTO ?", {sql::Param(*snapshot)});
    // Closed explicitly, before either result is looked at, so that the handle is released on both
    // paths and a close error can be reported. A failed VACUUM takes precedence over a failed
    // close.
    Status closed = db.Close();
    if (!vacuum) return errors::Fail(errors::Wrap(vacuum.error(), "create SQLite snapshot"));
    if (!closed) {
      return errors::Fail(errors::Wrap(closed.error(), "close SQLite source after snapshot"));
    }
  }
  DZ_TRY(ctx.Err());
  Result<CheckReport> after =
      CheckSQLite(ctx, CheckOptions{std::string(kEngineSQLite), *snapshot, ""});
  if (!after) {
    DZ_TRY(ctx.Err());
    return errors::Fail(Refusal(kErrIntegrity, "snapshot validation: " + after.error().Message()));
  }
  if (!SameChecks(before, *after)) {
    return errors::Fail(Refusal(kErrIntegrity, "source revision changed while taking snapshot"));
  }
  const Digest digest = DZ_TRY(SQLitePayloadDigest(*snapshot));
  // The last step that can refuse has passed, so the file now stays on disk for the caller, who
  // finds its path in the staged payload.
  remover.keep = true;
  BackupSnapshot out;
  out.payloads.push_back(
      StagedPayload{Payload{std::string(kSQLitePayload), digest.sha256, digest.size}, *snapshot});
  out.report = *after;
  return out;
}

// Picks a free name and creates nothing. The stage sits in the destination's own folder, which
// keeps both on one file system for the publish. For "fresh.db" the name is ".fresh.db.restore-"
// followed by 32 hex digits from 16 random bytes.
Result<std::string> SQLiteRestoreStage(const std::string& destination) {
  const std::string dir = fs::Dir(destination);
  const std::string base = fs::Base(destination);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string random = DZ_TRY(crypto::RandomBytes(16));
    const std::string stage = fs::Join(dir, "." + base + ".restore-" + crypto::HexEncode(random));
    Result<std::string> free = SecureMissingLeaf(stage);
    if (free) return *free;
    // Only a taken name is worth another draw; other errors concern the folder or path and would
    // come back each time.
    if (errors::Is(free.error(), kErrRestoreTargetExists)) continue;
    return errors::Fail(errors::Wrap(free.error(), "SQLite restore staging path"));
  }
  return errors::Fail(Refusal(kErrUnsafePath, "unable to reserve a SQLite restore staging path"));
}

Status RestoreSQLite(const sync::Context& ctx, const CheckOptions& destination,
                     const ExtractedBackup& backup) {
  DZ_TRY(ValidateDatabase(destination.engine, destination.path, destination.dsn));
  if (!destination.path.starts_with("/")) {
    return errors::Fail(Refusal(kErrUnsafePath, "SQLite restore destination must be absolute"));
  }
  const auto unpacked = backup.files.find(std::string(kSQLitePayload));
  if (unpacked == backup.files.end()) {
    return errors::Fail(
        Refusal(kErrIntegrity, fmt::format("backup is missing {}", kSQLitePayload)));
  }
  Result<std::string> payload = SecureExistingFile(unpacked->second);
  if (!payload) return errors::Fail(errors::Wrap(payload.error(), "backup SQLite payload"));
  const std::string target = DZ_TRY(SQLiteRestoreDestination(destination.path));
  if (PathsOverlap(*payload, target)) {
    return errors::Fail(Refusal(kErrUnsafePath, "backup and restore destination overlap"));
  }
  // The payload is copied to the stage first and the checks read the copy: what they pass is
  // what the publish puts in place, and the file is read once by them.
  const std::string stage = DZ_TRY(SQLiteRestoreStage(target));
  // Stays armed on success too: keep is not set here, so any stage name or companion file left
  // after the publish is removed as well.
  FileRemover remover{stage};
  const CopiedFile copied = DZ_TRY(CopyFileExclusive(*payload, stage, 0600));
  // Compares the digest and size measured during the copy with the manifest, before SQLite opens
  // the stage.
  for (const Payload& p : backup.manifest.payloads) {
    if (p.path == kSQLitePayload && (p.sha256 != copied.sha256 || p.size != copied.size)) {
      return errors::Fail(Refusal(kErrIntegrity, "staged SQLite copy differs from backup"));
    }
  }
  Result<CheckReport> stage_report =
      CheckSQLite(ctx, CheckOptions{std::string(kEngineSQLite), stage, ""});
  if (!stage_report) {
    DZ_TRY(ctx.Err());
    return errors::Fail(
        Refusal(kErrIntegrity, "backup SQLite validation: " + stage_report.error().Message()));
  }
  const Manifest& m = backup.manifest;
  // An empty manifest revision must go with an empty database, and a named revision with one that
  // is not empty. A manifest naming a revision for an empty payload is thus refused.
  if (stage_report->current_revision != m.revision ||
      stage_report->schema_marker != m.schema_marker || stage_report->empty != m.revision.empty()) {
    return errors::Fail(Refusal(kErrIntegrity, "backup manifest does not match SQLite payload"));
  }
  // The stage was written by the copy just checked: only its kind is left to prove.
  const fs::FileInfo staged = DZ_TRY(fs::Stat(stage));
  if (!staged.IsRegular()) {
    return errors::Fail(Refusal(kErrUnsafePath, "SQLite payload is not a regular file"));
  }
  // Copying and checking take time, so the target and its companion names are looked at once more
  // before publishing.
  DZ_TRY(SQLiteRestoreDestination(target));
  // The last moment to stop: the publish puts the whole database in place in one step.
  DZ_TRY(ctx.Err());
  Status published = AtomicPublishFile(stage, target, 0600);
  if (!published) {
    // The target can still appear after that last look. Both forms of "already exists" become the
    // same refusal, so callers need to test for one kind only.
    if (errors::Is(published.error(), kErrRestoreTargetExists) || fs::IsExist(published.error())) {
      return errors::Fail(Refusal(kErrRestoreTargetExists, target));
    }
    return errors::Fail(errors::Wrap(published.error(), "atomically publish SQLite restore"));
  }
  return {};
}

}  // namespace darovidiz::dbops
