#include "testutil/testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

namespace darovidiz::testutil {

std::string ReadFile(const std::string& path) {
  // Plain reads: a stream's read throws when the file goes away meanwhile (a /proc file of a
  // process that ends while it is read).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : out;
}

std::string PostgresURL() {
  const char* url = std::getenv(std::string(kPostgresURLVariable).c_str());
  if (url == nullptr || *url == '\0') {
    [] {
      GTEST_SKIP() << "PostgreSQL cases skipped: DAROVIDIZ_TEST_POSTGRES_URL is unset (run "
                      "the tests through scripts/with-postgres.sh to include them)";
    }();
    return "";
  }
  return url;
}

TempDir::TempDir() {
  errors::Result<platform::fs::TempDir> made = platform::fs::TempDir::Create("darovidiz-test");
  if (!made) {
    ADD_FAILURE() << "TempDir: " << made.error().Message();
    return;
  }
  dir_.emplace(std::move(*made));
}

const std::string& TempDir::path() const {
  static const std::string kNone;
  return dir_ ? dir_->path() : kNone;
}

std::string TempDir::Join(std::string_view name) const {
  std::string out = path();
  out += '/';
  out += name;
  return out;
}

std::string RandomName(std::string_view prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out(prefix);
  for (int i = 0; i < 16; ++i) out += kHex[rd() % 16];
  return out;
}

namespace {

// Runs one statement on the base database through a connection of its own.
errors::Status Admin(const std::string& base_url, const std::string& statement) {
  auto db =
      DZ_TRY(sql::Db::Open(sql::Dialect::kPostgreSQL, base_url, {.max_open = 1, .max_idle = 0}));
  auto done = db.With(platform::sync::Background()).Exec(statement);
  (void)db.Close();
  if (!done) return errors::Fail(done.error());
  return {};
}

}  // namespace

errors::Result<PostgresSchema> PostgresSchema::Create(const std::string& base_url) {
  PostgresSchema schema;
  schema.base_url_ = base_url;
  schema.name_ = RandomName("dz_test_");
  schema.url_ =
      DZ_TRY(sql::ConnInfoWith(base_url, {{"options", "-c search_path=" + schema.name_}}));
  DZ_TRY(Admin(base_url, "CREATE SCHEMA " + schema.name_));
  return schema;
}

PostgresSchema::PostgresSchema(PostgresSchema&& other) noexcept
    : base_url_(std::move(other.base_url_)),
      name_(std::exchange(other.name_, std::string())),
      url_(std::move(other.url_)) {}

PostgresSchema::~PostgresSchema() {
  if (name_.empty()) return;
  auto dropped = Admin(base_url_, "DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
  if (!dropped) ADD_FAILURE() << "drop schema " << name_ << ": " << dropped.error().Message();
}

errors::Result<PostgresDatabase> PostgresDatabase::Create(const std::string& base_url) {
  PostgresDatabase database;
  database.base_url_ = base_url;
  database.name_ = RandomName("dz_test_");
  database.url_ = DZ_TRY(sql::ConnInfoWith(base_url, {{"dbname", database.name_}}));
  DZ_TRY(Admin(base_url, "CREATE DATABASE " + database.name_));
  return database;
}

PostgresDatabase::PostgresDatabase(PostgresDatabase&& other) noexcept
    : base_url_(std::move(other.base_url_)),
      name_(std::exchange(other.name_, std::string())),
      url_(std::move(other.url_)) {}

PostgresDatabase::~PostgresDatabase() {
  if (name_.empty()) return;
  auto dropped = Admin(base_url_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  if (!dropped) ADD_FAILURE() << "drop database " << name_ << ": " << dropped.error().Message();
}

}  // namespace darovidiz::testutil
