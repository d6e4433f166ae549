// Test support: a fresh database of either dialect (a SQLite file in a temporary directory, or a
// schema of its own in the PostgreSQL test database) and a way to run an outside tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/oracle/oracle.h"
#include "platform/sql/sql.h"
#include "testutil/testutil.h"

namespace darovidiz::platform::sql {

// The URI parameters every SQLite test database opens with unless a test says otherwise.
inline constexpr const char* kSQLiteParams =
    "_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_txlock="
    "immediate";

// "file:" + path + "?" + params (the paths of TempDir need no escaping).
inline std::string SQLiteURI(const std::string& path, const std::string& params = kSQLiteParams) {
  return params.empty() ? "file:" + path : "file:" + path + "?" + params;
}

inline std::string DialectLabel(const testing::TestParamInfo<Dialect>& info) {
  return std::string(DialectName(info.param));
}

using oracle::RunCommand;

// A fresh, empty database of the test's dialect.
class DialectTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::kSQLite) {
      path_ = dir_.Join("test.db");
      dsn_ = SQLiteURI(path_);
    } else {
      const std::string url = testutil::PostgresURL();
      if (url.empty()) return;
      auto schema = testutil::PostgresSchema::Create(url);
      ASSERT_TRUE(schema) << schema.error().Message();
      schema_.emplace(std::move(*schema));
      dsn_ = schema_->url();
    }
    auto db = Db::Open(GetParam(), dsn_);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }

  void TearDown() override { (void)db_.Close(); }

  bool sqlite() const { return GetParam() == Dialect::kSQLite; }
  // The statement with the dialect's placeholders.
  std::string Q(std::string_view statement) const { return Rebind(GetParam(), statement); }

  void MustExec(std::string_view statement) {
    auto done = db_.With(platform::sync::Background()).Exec(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().Message();
  }

  int64_t Count(std::string_view table) {
    auto row = db_.With(platform::sync::Background())
                   .QueryRow("SELECT count(*) FROM " + std::string(table));
    auto n = row.Int64(0);
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(-1);
  }

  testutil::TempDir dir_;
  std::string path_;  // SQLite only
  std::optional<testutil::PostgresSchema> schema_;
  std::string dsn_;
  Db db_;
};

}  // namespace darovidiz::platform::sql
