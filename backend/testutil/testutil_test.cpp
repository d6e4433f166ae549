/*
 * Tests that a temporary directory, a PostgreSQL schema and a PostgreSQL database each give a
 * separate place to work in and are gone once their owner leaves scope. These tests share one
 * shape: an inner block copies the path or name out, its end destroys the owner, and the code
 * after it looks for leftovers. The two database tests return early when PostgresURL gives an
 * empty address.
 */
#include "testutil/testutil.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace darovidiz::testutil {
namespace {

TEST(TempDir, IsARealDirectoryAndGoesAway) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_FALSE(path.empty());
    char real[PATH_MAX];
    ASSERT_NE(realpath(path.c_str(), real), nullptr);
    EXPECT_EQ(path, real);  // no symbolic link on the way
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Nested content makes the cleanup a recursive removal, since a plain rmdir fails on a
    // directory that is not empty.
    std::filesystem::create_directories(dir.Join("a/b"));
    std::ofstream(dir.Join("a/b/f")) << "x";
    TempDir other;
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PostgresURL, SkipsWithoutTheVariable) {
  if (std::getenv(std::string(kPostgresURLVariable).c_str()) != nullptr) {
    GTEST_SKIP() << "the variable is set in this run";
  }
  EXPECT_EQ(PostgresURL(), "");
  // PostgresURL itself marks the running test as skipped, so its callers only need to return on an
  // empty result.
  EXPECT_TRUE(IsSkipped());
}

TEST(PostgresSchema, IsolatesAndCleansUp) {
  const std::string url = PostgresURL();
  if (url.empty()) return;
  std::string name;
  {
    auto a = PostgresSchema::Create(url);
    auto b = PostgresSchema::Create(url);
    ASSERT_TRUE(a && b);
    name = a->name();
    auto da = sql::Db::Open(sql::Dialect::kPostgreSQL, a->url());
    auto db = sql::Db::Open(sql::Dialect::kPostgreSQL, b->url());
    ASSERT_TRUE(da && db);
    ASSERT_TRUE(da->With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER)"));
    EXPECT_TRUE(da->With(platform::sync::Background()).QueryRow("SELECT count(*) FROM t").Err());
    // The same unqualified name must not resolve through the second URL, although both schemas
    // come from one server address.
    EXPECT_FALSE(db->With(platform::sync::Background()).QueryRow("SELECT count(*) FROM t").Err());
    (void)da->Close();
    (void)db->Close();
  }
  auto admin = sql::Db::Open(sql::Dialect::kPostgreSQL, url);
  ASSERT_TRUE(admin);
  auto row = admin->With(platform::sync::Background())
                 .QueryRow("SELECT count(*) FROM pg_namespace WHERE nspname = $1", {name});
  // count(*) yields one row even when nothing matches, so zero means the schema is gone, not that
  // a row is missing.
  EXPECT_EQ(row.Int64(0).value(), 0);
}

TEST(PostgresDatabase, IsFreshAndDropped) {
  const std::string url = PostgresURL();
  if (url.empty()) return;
  std::string name;
  {
    auto d = PostgresDatabase::Create(url);
    ASSERT_TRUE(d) << d.error().Message();
    name = d->name();
    auto db = sql::Db::Open(sql::Dialect::kPostgreSQL, d->url());
    ASSERT_TRUE(db);
    // The server names the database it is serving, which shows that the URL leads to the new one.
    EXPECT_EQ(db->With(platform::sync::Background())
                  .QueryRow("SELECT current_database()")
                  .Text(0)
                  .value(),
              name);
    // An open connection does not keep the database alive.
    ASSERT_TRUE(db->Ping(platform::sync::Background()));
  }
  auto admin = sql::Db::Open(sql::Dialect::kPostgreSQL, url);
  ASSERT_TRUE(admin);
  auto row = admin->With(platform::sync::Background())
                 .QueryRow("SELECT count(*) FROM pg_database WHERE datname = $1", {name});
  EXPECT_EQ(row.Int64(0).value(), 0);
}

}  // namespace
}  // namespace darovidiz::testutil
