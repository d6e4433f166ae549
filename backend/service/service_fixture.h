// Test support for Core operations: a fresh database of either dialect migrated to the head
// schema, the SQL store over it and a service with a settable clock and counted identifiers.
//
//   class GoalTest : public service::CoreTest {};
//   TEST_P(GoalTest, ...) { auto r = service().CreateGoal(Meta("key-1"), command); ... }
//   INSTANTIATE_TEST_SUITE_P(Dialects, GoalTest, CoreDialects(), sql::DialectLabel);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fault.h"
#include "core/meta.h"
#include "platform/sql/dialect_fixture.h"
#include "service/service.h"
#include "store/sqlstore/schema_testing.h"
#include "store/sqlstore/sqlstore.h"
#include "testutil/testutil.h"

namespace darovidiz::service {

namespace sql = platform::sql;

// Both dialects; the PostgreSQL cases skip when no test database is configured.
inline auto CoreDialects() {
  return testing::Values(sql::Dialect::kSQLite, sql::Dialect::kPostgreSQL);
}

class CoreTest : public sql::DialectTest {
 protected:
  // 2024-05-01T10:00:00.000250Z.
  static constexpr Instant kNow{1714557600, 250000};

  void SetUp() override {
    sql::DialectTest::SetUp();
    if (HasFatalFailure()) return;
    if (dsn_.empty()) GTEST_SKIP() << "no PostgreSQL test database";
    auto migrated = store::sqlstore::MigrateToHead(db_, GetParam());
    ASSERT_TRUE(migrated) << migrated.error().Message();
    auto made = store::sqlstore::New(db_, sql::DialectName(GetParam()));
    ASSERT_TRUE(made) << made.error().Message();
    store_ = std::move(*made);
    ASSERT_NO_FATAL_FAILURE(MakeService(nullptr));
  }

  void TearDown() override {
    service_.reset();
    if (second_store_) (void)second_store_->Close();
    (void)second_db_.Close();
    if (store_) (void)store_->Close();
    sql::DialectTest::TearDown();
  }

  // A pool and a store of their own over the same database (second_db_, second_store_), as
  // another process holds them; TearDown closes them.
  void OpenSecondStore() {
    auto db = sql::Db::Open(GetParam(), dsn_);
    ASSERT_TRUE(db) << db.error().Message();
    second_db_ = std::move(*db);
    auto made = store::sqlstore::New(second_db_, sql::DialectName(GetParam()));
    ASSERT_TRUE(made) << made.error().Message();
    second_store_ = std::move(*made);
  }

  // Rebuilds the service with the given guard verifier (null for none), over the same store or
  // over a repository that stands in front of it.
  void MakeService(std::shared_ptr<const core::RuntimeGuardVerifier> guard,
                   store::Repository* repository = nullptr) {
    Options options;
    options.guard = std::move(guard);
    options.clock = &clock_source_;
    options.new_id = [this]() -> errors::Result<std::string> {
      return "id-" + std::to_string(++ids_);
    };
    auto made = NewWithOptions(repository != nullptr ? repository : store_.get(), options);
    ASSERT_TRUE(made) << made.error().Message();
    service_.emplace(std::move(*made));
  }

  Service& service() { return *service_; }

  // A human actor "user-1" in workspace "ws-1", session "session-1", under the given key.
  core::CommandMeta Meta(std::string key = "key-1", std::string session = "session-1",
                         std::string actor = "user-1") const {
    core::CommandMeta meta;
    meta.workspace.workspace_id = "ws-1";
    meta.actor.actor_id = std::move(actor);
    meta.actor.kind = "human";
    meta.session_id = std::move(session);
    meta.idempotency_key = std::move(key);
    return meta;
  }

  // The fault of a failed call as "code status: detail", "ok" for success, "plain: message"
  // for an error that carries no fault.
  template <class R>
  static std::string FaultText(const R& r) {
    if (r) return "ok";
    const core::Fault* f = core::FindFault(r.error());
    if (f == nullptr) return "plain: " + r.error().Message();
    return f->code + " " + std::to_string(f->status) + ": " + f->detail;
  }

  // One text column of the first row of a query, or "" (with a test failure) when unreadable.
  std::string QueryText(std::string_view statement) {
    auto row = db_.With(platform::sync::Background()).QueryRow(statement);
    auto text = row.Text(0);
    EXPECT_TRUE(text) << statement << ": " << text.error().Message();
    return text.value_or("");
  }

  // Runs fn in one command transaction of the store under a fresh idempotency key: its writes
  // stay (beside a receipt of the operation "fixture") when it succeeds, none when it fails.
  errors::Status InCommand(const std::function<errors::Status(store::Tx&)>& fn) {
    const std::string key = "fixture-tx-" + std::to_string(++fixture_commands_);
    const store::Admission admission{"ws-1", "fixture", key, "fixture-hash"};
    store::CommandCallbacks callbacks;
    callbacks.replay = [](store::Tx&,
                          const store::IdempotencyRecord& r) -> errors::Result<std::string> {
      return r.response;
    };
    callbacks.execute = [&](store::Tx& tx) -> errors::Result<store::IdempotencyRecord> {
      if (auto ok = fn(tx); !ok) return errors::Fail(ok.error());
      store::IdempotencyRecord record;
      record.id = key;
      record.workspace_id = "ws-1";
      record.operation = "fixture";
      record.idempotency_key = key;
      record.request_hash = "fixture-hash";
      record.response = "{}";
      record.created_at = kNow;
      return record;
    };
    auto done = store_->Command(core::CallContext(), admission, callbacks);
    if (!done) return errors::Fail(done.error());
    return {};
  }

  // Runs fn in one read transaction of the store.
  errors::Status InRead(const std::function<errors::Status(store::Tx&)>& fn) {
    return store_->Read(core::CallContext(), fn);
  }

  std::unique_ptr<store::sqlstore::Store> store_;
  sql::Db second_db_;
  std::unique_ptr<store::sqlstore::Store> second_store_;
  std::optional<Service> service_;
  Instant clock_ = kNow;
  testutil::VariableClock clock_source_{&clock_};  // reads clock_
  int ids_ = 0;
  int fixture_commands_ = 0;
};

}  // namespace darovidiz::service
