/*
 * Builds a store in stages: a write handle is pinged, optionally migrated and verified, and then a
 * read handle is opened and joined to it. A failure on the way closes the handles opened so far,
 * since no store exists yet to close them. The core opening looks first at whether the file
 * exists, to decide on migrating, and updates the ownership marker last, so that the marker
 * records a verified database.
 */
#include "store/sqlite/sqlite.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/sync/context.h"
#include "platform/text/text.h"
#include "statepaths/marker.h"

namespace darovidiz::store::sqlite {

namespace {

namespace fs = platform::fs;
namespace sync = platform::sync;
namespace sql = platform::sql;

Result<std::string> Absolute(std::string_view path) {
  // An absolute path needs no working directory, so it still resolves when getcwd would fail.
  if (fs::IsAbs(path)) return fs::Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return errors::Fail(fs::SysError("getwd", ".", errno));
  return fs::Join(buf, path);
}

// Closes the handles in the order given, read before write; their errors are of no use here.
void CloseAll(std::initializer_list<sql::Db*> dbs) {
  for (sql::Db* db : dbs) (void)db->Close();
}

}  // namespace

Result<std::unique_ptr<sqlstore::Store>> Open(std::string_view path, int64_t busy_timeout_ms,
                                              bool migrate, const migrations::Options& options) {
  if (platform::text::TrimSpace(path).empty()) return errors::Fail("SQLite path is required");
  const std::string absolute = DZ_TRY(Absolute(path));

  // No readers on this handle: reads get a handle of their own below.
  sql::Db write = DZ_TRY(sql::Db::Open(
      sql::Dialect::kSQLite, sqliteuri::File(absolute, sqliteuri::CoreWriteParams(busy_timeout_ms)),
      {.max_readers = 0}));
  // Opening and migrating run to completion once begun.
  const sync::Context background = sync::Background();
  // The first connection runs the pragmas.
  if (Status pinged = write.Ping(background); !pinged) {
    CloseAll({&write});
    return errors::Fail(pinged.error());
  }
  if (migrate) {
    if (Status migrated = migrations::MigrateToUnchecked(background, write, sql::Dialect::kSQLite,
                                                         migrations::kHeadRevision, options);
        !migrated) {
      CloseAll({&write});
      return errors::Fail(migrated.error());
    }
  }
  // Runs with or without a migration, so a database that was merely opened meets the same check as
  // one just migrated.
  if (Status verified = migrations::VerifyCurrent(background, write, sql::Dialect::kSQLite);
      !verified) {
    CloseAll({&write});
    return errors::Fail(verified.error());
  }

  // Opened after verification, so that no reader sees a schema that is still being migrated.
  auto read = sql::Db::Open(sql::Dialect::kSQLite,
                            sqliteuri::File(absolute, sqliteuri::CoreReadParams(busy_timeout_ms)),
                            {.max_readers = 4});
  if (!read) {
    CloseAll({&write});
    return errors::Fail(read.error());
  }
  // The ping forces a first connection, so a failing read handle is reported by Open and not by
  // the first query.
  if (Status pinged = read->Ping(background); !pinged) {
    CloseAll({&*read, &write});
    return errors::Fail(pinged.error());
  }
  auto store = sqlstore::NewSplit(write, *read, "sqlite");
  if (!store) {
    CloseAll({&*read, &write});
    return errors::Fail(store.error());
  }
  return std::move(*store);
}

Result<std::unique_ptr<sqlstore::Store>> OpenCoreDatabase(const statepaths::Paths& paths,
                                                          bool upgrade,
                                                          const migrations::Options& options) {
  bool exists = true;
  if (auto info = fs::Lstat(paths.core_database); !info) {
    // An error other than "not found" says nothing about whether the file exists. Taking it for a
    // missing file would migrate a database without being asked.
    if (!fs::IsNotExist(info.error())) return errors::Fail(info.error());
    exists = false;
  }
  auto store = DZ_TRY(
      Open(paths.core_database, sqliteuri::kDefaultBusyTimeoutMillis, !exists || upgrade, options));
  if (Status marked = statepaths::MarkVerifiedCoreDatabase(paths); !marked) {
    (void)store->Close();
    return errors::Fail(marked.error());
  }
  return store;
}

}  // namespace darovidiz::store::sqlite
