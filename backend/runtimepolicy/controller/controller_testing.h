// Test support for the controller: a real Core database (SQLite, migrated) with the Core service
// over it, guarded by the verifier of the controller's authority, the budget ledger and the
// policy intent journal as real files, clocks the test moves, and a Core that counts its calls.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "core/testing_service.h"
#include "platform/oracle/oracle.h"
#include "runtimepolicy/controller/controller.h"
#include "runtimepolicy/testing_guard.h"
#include "service/service.h"
#include "store/sqlite/sqlite.h"
#include "testutil/testutil.h"

namespace darovidiz::runtimepolicy::controller::controller_testing {

// The real Core service behind the two operations the controller calls, counted.
class CountingCore : public core::fakes::RefusingService {
 public:
  explicit CountingCore(core::Service* real) : real_(real) {}
  Result<core::SessionReceipt> GetSession(const core::CallContext& ctx,
                                          const core::CommandMeta& meta,
                                          std::string_view session_id) override {
    ++get_session_calls;
    return real_->GetSession(ctx, meta, session_id);
  }
  Result<core::Outcome<core::SessionReceipt>> ReviseRSIPolicy(
      const core::CallContext& ctx, const core::CommandMeta& meta,
      const core::ReviseRSIPolicyCommand& cmd) override {
    ++revise_calls;
    return real_->ReviseRSIPolicy(ctx, meta, cmd);
  }
  int get_session_calls = 0;
  int revise_calls = 0;

 private:
  core::Service* real_;
};

// 2024-05-01T10:00:00Z.
inline constexpr Instant kStart{1714557600, 0};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority_ = testing_guard::MustAuthority(testing_guard::KeyA());
    auto store = store::sqlite::Open(dir_.Join("vantorel.db"), 0, /*migrate=*/true);
    ASSERT_TRUE(store) << store.error().Message();
    core_store_ = std::move(*store);
    service::Options options;
    options.guard = std::make_shared<GuardVerifier>(authority_, &core_clock_);
    options.clock = &core_clock_;
    auto made = service::NewWithOptions(core_store_.get(), options);
    ASSERT_TRUE(made) << made.error().Message();
    service_.emplace(std::move(*made));
    counting_ = std::make_unique<CountingCore>(&*service_);

    ASSERT_EQ(::mkdir(dir_.Join("rsi").c_str(), 0700), 0);
    auto ledger = budget::Ledger::New(LedgerPath(), [this] { return now_; });
    ASSERT_TRUE(ledger) << ledger.error().Message();
    ledger_ = std::move(*ledger);
    auto intents = PolicyIntentStore::New(IntentsPath(), [this] { return now_; });
    ASSERT_TRUE(intents) << intents.error().Message();
    intents_ = std::move(*intents);
    issuer_.emplace(authority_, &clock_);
    MakeController(nullptr, {});
  }

  void TearDown() override {
    controller_.reset();
    service_.reset();
    if (core_store_) (void)core_store_->Close();
  }

  void MakeController(BudgetCapabilityResolver* capabilities, ReliabilityCeilings ceilings) {
    auto c = NewController(
        authority_, capabilities, ledger_.get(), counting_.get(), &*issuer_, intents_.get(),
        [this] { return now_; }, ceilings);
    ASSERT_TRUE(c) << c.error().Message();
    controller_ = std::move(*c);
  }

  std::string LedgerPath() const { return dir_.Join("rsi/budget.db"); }
  std::string IntentsPath() const { return dir_.Join("rsi/policy-intents.db"); }
  std::string CorePath() const { return dir_.Join("vantorel.db"); }

  core::CommandMeta Meta(std::string key, std::string session = "session-1") const {
    core::CommandMeta meta;
    meta.workspace.workspace_id = "ws-1";
    meta.actor.actor_id = "user-1";
    meta.actor.kind = "human";
    meta.session_id = std::move(session);
    meta.idempotency_key = std::move(key);
    return meta;
  }

  // Opens a session in the Core (its id drawn by the Core) and reads it back.
  core::SessionReceipt OpenSession(const std::string& key = "create-1") {
    auto created =
        service_->CreateSession(core::CallContext(), Meta(key, ""), core::CreateSessionCommand{});
    EXPECT_TRUE(created) << created.error().Message();
    if (!created) return core::SessionReceipt{};
    return ReadSession(created->value.session.session.session_id);
  }
  core::SessionReceipt ReadSession(const std::string& session) {
    auto read = service_->GetSession(core::CallContext(), Meta("", session), session);
    EXPECT_TRUE(read) << read.error().Message();
    return read.value_or(core::SessionReceipt{});
  }

  // A request for the current session under a lease issued a second ago for a minute.
  PolicyIntentRequest IntentRequest(const core::SessionReceipt& current, std::string intent,
                                    std::string key = "intent-1") const {
    PolicyIntentRequest r;
    r.host_id = "codex";
    r.session_id = current.session.session.session_id;
    r.current = current;
    r.intent = std::move(intent);
    r.idempotency_key = std::move(key);
    r.request_fingerprint = std::string(64, 'f');
    r.runtime_generation = 0;
    r.lease = Lease{"ws-1",
                    "agent-1",
                    "codex",
                    "lease-1",
                    1,
                    now_.UnixMillis() - 1000,
                    now_.UnixMillis() + 60'000};
    return r;
  }

  std::string Sqlite(const std::string& path, const std::string& statement) {
    auto out = platform::oracle::RunCommand({"sqlite3", path, statement});
    EXPECT_TRUE(out) << statement;
    return out.value_or("");
  }

  testutil::TempDir dir_;
  Authority authority_;
  Instant now_ = kStart;
  Instant core_now_ = kStart;
  testutil::VariableClock clock_{&now_};            // reads now_
  testutil::VariableClock core_clock_{&core_now_};  // reads core_now_
  std::unique_ptr<store::sqlstore::Store> core_store_;
  std::optional<service::Service> service_;
  std::unique_ptr<CountingCore> counting_;
  std::unique_ptr<budget::Ledger> ledger_;
  std::unique_ptr<PolicyIntentStore> intents_;
  std::optional<GuardIssuer> issuer_;
  std::unique_ptr<Controller> controller_;
};

}  // namespace darovidiz::runtimepolicy::controller::controller_testing
