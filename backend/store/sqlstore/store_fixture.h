// Test support: a store over a fresh database of either dialect holding idempotency_records as
// the Core schema declares it and the versioned tables cut down to the columns the store uses.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/sql/dialect_fixture.h"
#include "store/sqlstore/schema_testing.h"
#include "store/sqlstore/sqlstore.h"

namespace darovidiz::store::sqlstore {

inline constexpr const char* kStoreTables = R"(
CREATE TABLE goals (
  id VARCHAR(160) NOT NULL PRIMARY KEY,
  workspace VARCHAR(255) NOT NULL,
  title VARCHAR(300) NOT NULL DEFAULT '',
  goal_version INTEGER NOT NULL,
  stream_version INTEGER NOT NULL,
  updated_at VARCHAR(32) NOT NULL
);
CREATE TABLE memories (
  id VARCHAR(160) NOT NULL PRIMARY KEY,
  workspace VARCHAR(255) NOT NULL,
  revision INTEGER NOT NULL,
  updated_at VARCHAR(32) NOT NULL
);
CREATE TABLE conflicts (
  id VARCHAR(160) NOT NULL PRIMARY KEY,
  workspace VARCHAR(255) NOT NULL,
  version INTEGER NOT NULL
);
CREATE TABLE sessions (
  id VARCHAR(160) NOT NULL PRIMARY KEY,
  workspace VARCHAR(255) NOT NULL,
  version INTEGER NOT NULL,
  updated_at VARCHAR(32) NOT NULL
);
)";

// The instant 2025-01-31T09:05:07.123456789Z.
inline constexpr Instant kT1{1738314307, 123456789};

class StoreTest : public sql::DialectTest {
 protected:
  void SetUp() override {
    sql::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto receipts = CreateReceiptsTable(db_);
    ASSERT_TRUE(receipts) << receipts.error().Message();
    ASSERT_NO_FATAL_FAILURE(MustExec(kStoreTables));
    auto made = New(db_, sql::DialectName(GetParam()));
    ASSERT_TRUE(made) << made.error().Message();
    store_ = std::move(*made);
  }

  // A second pool on the same database, for a second store or a side connection.
  sql::Db OpenAgain(const sql::Options& options = {}) {
    auto db = sql::Db::Open(GetParam(), dsn_, options);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : sql::Db();
  }

  // A goal row of workspace "ws" at version 1 of both counters.
  void InsertGoal(std::string_view id, std::string_view workspace = "ws") {
    auto done = db_.With(platform::sync::Background())
                    .Exec(Q("INSERT INTO goals (id, workspace, goal_version, stream_version, "
                            "updated_at) VALUES (?, ?, 1, 1, 'before')"),
                          {id, workspace});
    ASSERT_TRUE(done) << done.error().Message();
  }

  // A receipt body that the admission completes.
  static IdempotencyRecord Receipt(std::string response = R"({"ok":true})") {
    IdempotencyRecord r;
    r.operation = "GoalReceipt";
    r.response = std::move(response);
    r.created_at = kT1;
    return r;
  }

  std::unique_ptr<Store> store_;
};

}  // namespace darovidiz::store::sqlstore
