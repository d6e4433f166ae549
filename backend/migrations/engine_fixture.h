// Test fixture: a fresh, empty database on each engine (a SQLite file in a temporary directory,
// or a fresh schema of the PostgreSQL test database), and a python3 runner for oracles.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/sqliteuri/sqliteuri.h"
#include "migrations/migrations.h"
#include "testutil/testutil.h"

namespace darovidiz::migrations::engine_testing {

namespace sql = platform::sql;

inline std::string DialectLabel(const ::testing::TestParamInfo<Dialect>& info) {
  return info.param == Dialect::kPostgreSQL ? "PostgreSQL" : "SQLite";
}

// The URI the Core database is opened with (its write handle's pragmas and immediate write
// transactions).
inline std::string SQLiteURI(const std::string& path) {
  return sqliteuri::File(path, sqliteuri::CoreWriteParams(0));
}

class EngineTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override { Fresh(); }

  // Replaces the database by a fresh, empty one.
  void Fresh() {
    if (db_) (void)db_->Close();
    db_.reset();
    if (GetParam() == Dialect::kPostgreSQL) {
      const std::string url = testutil::PostgresURL();
      if (url.empty()) return;  // skipped
      schema_.reset();
      auto schema = testutil::PostgresSchema::Create(url);
      ASSERT_TRUE(schema) << schema.error().Message();
      schema_.emplace(std::move(*schema));
      dsn_ = schema_->url();
    } else {
      path_ =
          dir_.Join(++fresh_ == 1 ? "vantorel.db" : "vantorel-" + std::to_string(fresh_) + ".db");
      dsn_ = SQLiteURI(path_);
    }
    db_ = Open();
  }

  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  Dialect dialect() const { return GetParam(); }
  bool sqlite() const { return GetParam() == Dialect::kSQLite; }
  sql::Db& db() { return *db_; }
  // The SQLite file (empty on PostgreSQL).
  const std::string& path() const { return path_; }

  // Another pool on the same database.
  std::optional<sql::Db> Open() {
    auto db = sql::Db::Open(GetParam(), dsn_);
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return std::nullopt;
    return std::move(*db);
  }

  // Runs one statement, failing the test when it fails.
  void Exec(const std::string& statement) {
    auto done = db().With(platform::sync::Background()).Exec(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().Message();
  }

  Status Migrate(std::string_view target, platform::time::Instant now = {1700000000, 123456789}) {
    return MigrateTo(platform::sync::Background(), db(), dialect(), target,
                     Options{.now = [now] { return now; }});
  }

  // The first column of every row, as text.
  std::vector<std::string> Column(const std::string& query) {
    std::vector<std::string> out;
    auto rows = db().With(platform::sync::Background()).Query(query);
    EXPECT_TRUE(rows) << query << ": " << rows.error().Message();
    if (!rows) return out;
    while (true) {
      auto next = rows->Next();
      EXPECT_TRUE(next) << next.error().Message();
      if (!next || !*next) break;
      auto text = rows->OptionalText(0);
      EXPECT_TRUE(text) << text.error().Message();
      out.push_back(text && *text ? **text : "NULL");
    }
    return out;
  }

  std::string One(const std::string& query) {
    const std::vector<std::string> values = Column(query);
    EXPECT_EQ(values.size(), 1u) << query;
    return values.empty() ? "" : values.front();
  }

 private:
  testutil::TempDir dir_;
  std::optional<testutil::PostgresSchema> schema_;
  std::string path_;
  std::string dsn_;
  std::optional<sql::Db> db_;
  int fresh_ = 0;
};

// Runs python3 with the script and the input on standard input; gives standard output.
inline std::string Python(const std::string& script, const std::string& input = "") {
  testutil::TempDir dir;
  const std::string script_path = dir.Join("oracle.py");
  const std::string input_path = dir.Join("input");
  std::ofstream(script_path) << script;
  std::ofstream(input_path, std::ios::binary) << input;
  const std::string command = "python3 " + script_path + " < " + input_path;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  EXPECT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  size_t n = 0;
  while (pipe && (n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  return out;
}

}  // namespace darovidiz::migrations::engine_testing
