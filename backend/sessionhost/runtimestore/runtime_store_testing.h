// Test helpers of the runtime store: a store in a fresh directory with a clock the test sets,
// and a second raw connection to its file for seeding rows and reading them back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/sqliteuri/sqliteuri.h"
#include "platform/sql/sql.h"
#include "platform/time/time.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionhost {

inline const Context kCtx;

// A clock the test moves; shared by the store and the test.
class TestClock {
 public:
  explicit TestClock(int64_t ms) : ms_(ms) {}
  StoreClock Fn() {
    return [this] {
      std::lock_guard lock(mu_);
      return ms_ == 0 ? platform::time::Instant::Zero()
                      : platform::time::Instant::FromUnixMillis(ms_);
    };
  }
  void Set(int64_t ms) {
    std::lock_guard lock(mu_);
    ms_ = ms;
  }
  int64_t Get() {
    std::lock_guard lock(mu_);
    return ms_;
  }

 private:
  std::mutex mu_;
  int64_t ms_;
};

inline constexpr int64_t kStartMS = 1760000000000;
inline const std::string kFingerprintA(64, 'a');
inline const std::string kFingerprintB(64, 'b');

// A raw connection to a store file, beside the store's own.
inline sql::Db RawDb(const std::string& path) {
  auto db =
      sql::Db::Open(sql::Dialect::kSQLite,
                    sqliteuri::File(path, {{"_pragma", {"busy_timeout(5000)", "foreign_keys(1)"}}}),
                    {.max_readers = 0});
  EXPECT_TRUE(db) << db.error().Message();
  return *db;
}

class RuntimeStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    path_ = dir_.Join("runtime/session-runtime.db");
    auto store = OpenRuntimeStore(kCtx, path_, {"codex", "claude_code"}, clock_.Fn());
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    raw_ = RawDb(path_);
  }
  void TearDown() override {
    (void)raw_.Close();
    if (store_) (void)store_->Close();
  }

  // Runs statements on the raw connection; fails the test on error.
  void Exec(std::string_view statement, std::initializer_list<sql::Param> params = {}) {
    auto done = raw_.With(platform::sync::Background()).Exec(statement, params);
    ASSERT_TRUE(done) << statement << ": " << done.error().Message();
  }
  int64_t CountOf(std::string_view statement, std::initializer_list<sql::Param> params = {}) {
    sql::Row row = raw_.With(platform::sync::Background()).QueryRow(statement, params);
    int64_t n = -1;
    auto scanned = row.Scan(&n);
    EXPECT_TRUE(scanned) << statement << ": " << scanned.error().Message();
    return n;
  }
  // Every row of every table as text, for telling that a refused call wrote nothing.
  std::string Snapshot() {
    std::string out;
    for (std::string_view table : SQLiteRuntimeStore::TableNames()) {
      auto rows = raw_.With(platform::sync::Background())
                      .Query("SELECT * FROM " + std::string(table) + " ORDER BY 1");
      EXPECT_TRUE(rows) << rows.error().Message();
      if (!rows) continue;
      out += std::string(table) + "\n";
      while (true) {
        auto next = rows->Next();
        if (!next || !*next) break;
        for (size_t i = 0; i < rows->Columns().size(); ++i) {
          auto v = rows->Get(i);
          out += v ? (v->kind == sql::Kind::kNull    ? std::string("NULL")
                      : v->kind == sql::Kind::kInt64 ? std::to_string(v->int64)
                                                     : v->bytes)
                   : "?";
          out += '|';
        }
        out += '\n';
      }
    }
    return out;
  }

  testutil::TempDir dir_;
  TestClock clock_{kStartMS};
  std::string path_;
  std::unique_ptr<SQLiteRuntimeStore> store_;
  sql::Db raw_;
};

}  // namespace darovidiz::sessionhost
