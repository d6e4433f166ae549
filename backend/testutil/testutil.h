// Shared helpers of the tests: real temporary directories, the PostgreSQL test database and a
// clock that reads a test's own variable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/fs/tempdir.h"
#include "platform/sql/sql.h"
#include "platform/time/time.h"

namespace darovidiz::testutil {

namespace errors = platform::errors;
namespace sql = platform::sql;

// The environment variable that names the PostgreSQL test database (set by .ci/run and
// scripts/with-postgres.sh).
inline constexpr std::string_view kPostgresURLVariable = "DAROVIDIZ_TEST_POSTGRES_URL";

// The URL of the PostgreSQL test database. When the variable is unset it skips the running test
// (GTEST_SKIP, saying why) and gives an empty text: call it from a test body or from SetUp, and
// return at once when it gives "" (a skip in SetUp already stops the test body).
std::string PostgresURL();

// A fresh temporary directory whose path holds no symbolic link; removed with everything in it
// when the object goes (platform::fs::TempDir). A failure to create it fails the running test
// and leaves path() empty.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const;
  // path() + "/" + name.
  std::string Join(std::string_view name) const;

 private:
  std::optional<platform::fs::TempDir> dir_;
};

// A fresh schema in the test database, dropped with everything in it when the object goes.
// url() connects with the schema as the search path, so unqualified names land in it.
class PostgresSchema {
 public:
  static errors::Result<PostgresSchema> Create(const std::string& base_url);
  PostgresSchema(PostgresSchema&& other) noexcept;
  PostgresSchema& operator=(PostgresSchema&&) = delete;
  ~PostgresSchema();

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }

 private:
  PostgresSchema() = default;
  std::string base_url_;
  std::string name_;
  std::string url_;
};

// A fresh database on the test server, dropped (connections and all) when the object goes.
class PostgresDatabase {
 public:
  static errors::Result<PostgresDatabase> Create(const std::string& base_url);
  PostgresDatabase(PostgresDatabase&& other) noexcept;
  PostgresDatabase& operator=(PostgresDatabase&&) = delete;
  ~PostgresDatabase();

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }

 private:
  PostgresDatabase() = default;
  std::string base_url_;
  std::string name_;
  std::string url_;
};

// The whole content of the file at path, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A lower-case name with the prefix and random hex digits, for schemas and databases.
std::string RandomName(std::string_view prefix);

// A clock that shows whatever instant the test keeps in its own variable, so a test moves time
// by assigning to it. Reads are as safe as reads of that variable.
class VariableClock final : public platform::time::Clock {
 public:
  explicit VariableClock(const platform::time::Instant* now) : now_(now) {}
  platform::time::Instant Now() const override { return *now_; }

 private:
  const platform::time::Instant* now_;
};

// A Db's own statements under a context that never ends, passed on as a Querier for the length
// of one full expression: Verify(testutil::Statements(db), ...).
struct Statements {
  explicit Statements(const sql::Db& db) : scoped(db.With(platform::sync::Background())) {}
  operator sql::Querier&() { return scoped; }
  sql::Scoped scoped;
};

}  // namespace darovidiz::testutil
