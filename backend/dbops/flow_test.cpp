#include <gtest/gtest.h>

#include "dbops/dbops_testing.h"

namespace darovidiz::dbops {
namespace {

TEST(FlowTest, SQLiteRoundTrip) {
  testutil::TempDir dir;
  const std::string db = dir.Join("core.db");
  MakeCoreDatabase(db);
  auto backup = Backup(BackupOptions{"sqlite", db, "", dir.Join("out.zip"), nullptr});
  ASSERT_TRUE(backup) << backup.error().Message();
  auto restore = Restore(RestoreOptions{dir.Join("out.zip"), "sqlite", dir.Join("new.db"), ""});
  ASSERT_TRUE(restore) << restore.error().Message();
}

}  // namespace
}  // namespace darovidiz::dbops
