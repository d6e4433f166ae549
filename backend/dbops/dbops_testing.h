// Test helpers of this folder: Core databases in temporary directories.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dbops/internal.h"
#include "migrations/migrations.h"
#include "platform/sql/sql.h"
#include "store/sqlite/sqlite.h"
#include "testutil/testutil.h"

namespace darovidiz::dbops {

// Creates a Core SQLite database at path, migrated to the revision (the head by default).
inline void MakeCoreDatabase(const std::string& path,
                             std::string_view revision = migrations::kHeadRevision) {
  namespace sql = platform::sql;
  auto db = sql::Db::Open(sql::Dialect::kSQLite,
                          "file:" + path + "?_txlock=immediate&_pragma=foreign_keys(1)");
  ASSERT_TRUE(db) << db.error().Message();
  auto migrated = migrations::MigrateTo(*db, sql::Dialect::kSQLite, revision);
  ASSERT_TRUE(migrated) << migrated.error().Message();
  ASSERT_TRUE(db->Close());
}

}  // namespace darovidiz::dbops
