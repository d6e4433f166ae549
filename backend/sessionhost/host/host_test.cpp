#include "sessionhost/host/host.h"

#include <gtest/gtest.h>

#include <thread>

#include <future>

#include <condition_variable>

#include "sessionhost/host/host_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

using testing::HostFixture;

class HostNew : public HostFixture {};

TEST_F(HostNew, ConstructionTable) {
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    bool null_core;
    std::string error;  // "" accepted
    bool invalid_request;
  };
  const std::vector<Case> cases = {
      {"missing core", [](Options&) {}, true,
       "session host requires Core, runtime store, journal, and provider", false},
      {"missing store", [](Options& o) { o.runtime_store = nullptr; }, false,
       "session host requires Core, runtime store, journal, and provider", false},
      {"workspace 160", [](Options& o) { o.workspace.workspace_id = std::string(160, 'w'); }, false,
       "", false},
      {"workspace 161", [](Options& o) { o.workspace.workspace_id = std::string(161, 'w'); }, false,
       "invalid session host request: host identity", true},
      {"actor leading dot", [](Options& o) { o.actor.actor_id = ".a"; }, false,
       "invalid session host request: host identity", true},
      {"default host upper", [](Options& o) { o.default_host_id = "Codex"; }, false,
       "invalid session host request: host identity", true},
      {"ttl 60s", [](Options& o) { o.lease_ttl = std::chrono::seconds(60); }, false, "", false},
      {"ttl 60s+1ns",
       [](Options& o) { o.lease_ttl = std::chrono::seconds(60) + std::chrono::nanoseconds(1); },
       false, "invalid session host request: lease TTL exceeds 60 seconds", true},
  };
  for (const Case& c : cases) {
    Options o = BaseOptions();
    c.edit(o);
    auto host = Host::New(c.null_core ? nullptr : &core_, journal_.get(), &provider_, o);
    if (c.error.empty()) {
      EXPECT_TRUE(host) << c.name << ": " << host.error().Message();
      continue;
    }
    ASSERT_FALSE(host) << c.name;
    EXPECT_EQ(host.error().Message(), c.error) << c.name;
    EXPECT_EQ(errors::Is(host.error(), kErrInvalidRequest), c.invalid_request) << c.name;
  }
}

TEST_F(HostNew, NonPositiveTTLGivesSixtySecondLeases) {
  for (auto ttl : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    Options o = BaseOptions();
    o.lease_ttl = ttl;
    Build(o);
    auto up = host_->Connect(ctx_, "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_EQ(up->receipt.expires_at_ms - up->receipt.issued_at_ms, 60000);
    host_.reset();
  }
}

TEST_F(HostNew, LeaseCarriesAgentIdentity) {
  Build();
  auto up = host_->Connect(ctx_, "codex", false);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->receipt.agent_id, "actor_1");
  EXPECT_EQ(up->receipt.workspace_id, "ws_1");
  host_.reset();
  Options o = BaseOptions();
  o.actor.agent_id = "agent_7";
  Build(o);
  up = host_->Connect(ctx_, "codex", false);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->receipt.agent_id, "agent_7");
}

TEST_F(HostNew, RandomIDsAreLowerHex) {
  auto a = RandomID();
  auto b = RandomID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

class HostReadiness : public HostFixture {};

TEST_F(HostReadiness, Table) {
  struct Case {
    const char* name;
    std::function<void(HostFixture&)> setup;
    std::string status;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"configured and ready", [](HostFixture&) {}, "ready", true},
      {"not configured", [](HostFixture& f) { f.provider_.configured.clear(); }, "ready", false},
      {"checking",
       [](HostFixture& f) {
         f.provider_.attestation = {"checking", true};
       },
       "checking", false},
      {"unknown status ignored",
       [](HostFixture& f) {
         f.provider_.attestation = {"failed", false};
       },
       "ready", true},
      {"mcp required without factory", [](HostFixture& f) { f.provider_.requires_mcp = true; },
       "ready", false},
  };
  for (const Case& c : cases) {
    provider_.configured = {"codex"};
    provider_.attestation = {"", false};
    provider_.requires_mcp = false;
    c.setup(*this);
    Build();
    auto r = host_->ReadinessOf(ctx_);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.ready, c.ready) << c.name;
    EXPECT_FALSE(r.rsi_base_available || r.rsi_auto_available) << c.name;
    host_.reset();
  }
}

TEST_F(HostReadiness, ProviderWithoutConfiguredIsNotReady) {
  testing::TestProvider bare;
  Build(BaseOptions(), &bare);
  auto r = host_->ReadinessOf(ctx_);
  EXPECT_EQ(r.status, "ready");
  EXPECT_FALSE(r.ready);
  EXPECT_TRUE(host_->PreflightAttestation(ctx_, "codex"));
}

TEST_F(HostReadiness, AfterCloseNotReady) {
  Build();
  EXPECT_TRUE(host_->ReadinessOf(ctx_).ready);
  ASSERT_TRUE(host_->Close(ctx_));
  EXPECT_FALSE(host_->ReadinessOf(ctx_).ready);
  EXPECT_TRUE(provider_.closed);
}

TEST_F(HostReadiness, PreflightFaults) {
  struct Case {
    std::pair<std::string, bool> status;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{"ready", true}, "", ""},
      {{"", true}, "", ""},
      {{"failed", false}, "", ""},
      {{"failed", true},
       "provider_attestation_failed",
       "The bundled runtime failed verification. Retry its connection after restoring the "
       "installed files."},
      {{"checking", true},
       "provider_attestation_pending",
       "The bundled runtime is being verified."},
      {{"odd", true},
       "runtime_unavailable",
       "The bundled runtime verification state is unavailable."},
  };
  Build();
  for (const Case& c : cases) {
    provider_.attestation = c.status;
    Status s = host_->PreflightAttestation(ctx_, "codex");
    EXPECT_EQ(testing::CodeOf(s), c.code) << c.status.first;
    EXPECT_EQ(testing::DetailOf(s), c.detail) << c.status.first;
    if (!c.code.empty()) {
      EXPECT_EQ(AsFault(s.error())->status, 503);
    }
  }
  Status bad = host_->PreflightAttestation(ctx_, "Codex");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), kErrInvalidRequest));
  auto ended = sync::WithCancel(ctx_);
  ended.cancel();
  provider_.attestation = {"ready", true};
  Status cancelled = host_->PreflightAttestation(ended.ctx, "codex");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), sync::kErrCanceled));
}

TEST_F(HostReadiness, StartupMarks) {
  Build();
  EXPECT_FALSE(host_->StartupPendingWithoutLease("codex"));  // no mark, no lease
  host_->SetStartupPending("codex", true);
  EXPECT_TRUE(host_->StartupPendingWithoutLease("codex"));
  ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
  EXPECT_FALSE(host_->StartupPendingWithoutLease("codex"));  // a live lease
  AdvanceMS(60000);
  EXPECT_TRUE(host_->StartupPendingWithoutLease("codex"));  // expired at the exact millisecond
  host_->SetStartupPending("codex", false);
  EXPECT_FALSE(host_->StartupPendingWithoutLease("codex"));
  ASSERT_TRUE(host_->Close(ctx_));
  host_->SetStartupPending("claude_code", true);
  EXPECT_FALSE(host_->StartupPendingWithoutLease("claude_code"));
}

// A provider whose close waits for the test and fails while told to.
class GatedCloseProvider : public testing::FullTestProvider {
 public:
  Status Close(const sync::Context&) override {
    ++closes;
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
    if (fail_close) return errors::Fail("provider close failed");
    return {};
  }
  void Open() {
    std::lock_guard lock(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
  std::atomic<int> closes{0};
  std::atomic<bool> fail_close{true};
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
};

// Two Close calls share one attempt; a failed attempt is replaced by the next Close; after a
// success Close returns at once.
TEST_F(HostReadiness, CloseSharesOneAttemptAndRetriesAFailedOne) {
  GatedCloseProvider provider;
  Build(BaseOptions(), &provider);
  auto first = std::async(std::launch::async, [&] { return host_->Close(ctx_); });
  auto second = std::async(std::launch::async, [&] { return host_->Close(ctx_); });
  for (int i = 0; i < 6000 && host_->ShutdownWaiters() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(host_->ShutdownWaiters(), 2);
  provider.Open();
  auto a = first.get();
  auto b = second.get();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().Message(), "provider close failed");
  EXPECT_EQ(b.error().Message(), "provider close failed");
  EXPECT_EQ(provider.closes, 1);
  provider.fail_close = false;
  ASSERT_TRUE(host_->Close(ctx_));
  EXPECT_EQ(provider.closes, 2);
  ASSERT_TRUE(host_->Close(ctx_));
  EXPECT_EQ(provider.closes, 2);
}

// A provider close longer than Close's bound (7 s against 5 s; here the bound is shortened
// through its option and the provider's close waits for the test): the first Close returns the
// deadline error while the shutdown goes on; a second Close joins that attempt and returns the
// provider's own result; the failed attempt is retried by the next Close, which succeeds.
TEST_F(HostReadiness, ACloseLongerThanItsBoundGivesTheDeadlineThenJoins) {
  GatedCloseProvider provider;
  std::atomic<int64_t> wait_ns{std::chrono::nanoseconds(std::chrono::milliseconds(1)).count()};
  Options o = BaseOptions();
  o.shutdown_wait = [&] { return std::chrono::nanoseconds(wait_ns.load()); };
  Build(std::move(o), &provider);
  Status first = host_->Close(ctx_);
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), sync::kErrDeadlineExceeded)) << first.error().Message();
  EXPECT_TRUE(host_->Closed());
  // The shutdown goes on after the caller left: the provider's close is under way.
  while (provider.closes < 1) std::this_thread::yield();
  wait_ns = std::chrono::nanoseconds(std::chrono::hours(1)).count();
  auto second = std::async(std::launch::async, [&] { return host_->Close(ctx_); });
  while (host_->ShutdownWaiters() < 1) std::this_thread::yield();
  provider.Open();
  Status joined = second.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().Message(), "provider close failed");
  EXPECT_EQ(provider.closes, 1);
  Status waited = host_->WaitShutdown(ctx_);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "provider close failed");
  provider.fail_close = false;
  ASSERT_TRUE(host_->Close(ctx_));
  EXPECT_EQ(provider.closes, 2);
  EXPECT_TRUE(host_->WaitShutdown(ctx_));
}

// The provider is closed once the runtime operations have drained or once the drain wait is
// over, whichever comes first; the attempt ends only when the operations have.
TEST_F(HostReadiness, TheProviderClosesWhenOperationsDrainOrTheDrainWaitEnds) {
  struct Case {
    const char* name;
    bool operation;
    std::chrono::nanoseconds drain;
    bool closed_before_the_operation_ends;
  };
  const Case cases[] = {
      {"nothing in flight, a drain wait of an hour", false, std::chrono::hours(1), true},
      {"an operation in flight, a drain wait of an hour", true, std::chrono::hours(1), false},
      {"an operation in flight, a drain wait of a millisecond", true, std::chrono::milliseconds(1),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedCloseProvider provider;
    provider.fail_close = false;
    provider.Open();
    Options o = BaseOptions();
    o.shutdown_drain_wait = c.drain;
    Build(std::move(o), &provider);
    ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
    if (!c.operation) {
      // Nothing to drain: the provider is closed at once, not after the hour.
      ASSERT_TRUE(host_->Close(ctx_));
      EXPECT_EQ(provider.closes, 1);
      host_.reset();
      continue;
    }
    ASSERT_TRUE(host_->BeginRuntimeOperation("codex"));
    auto gone = sync::WithCancel(ctx_);
    gone.cancel();
    Status first = host_->Close(gone.ctx);
    ASSERT_FALSE(first);
    EXPECT_TRUE(errors::Is(first.error(), sync::kErrCanceled)) << first.error().Message();
    auto waiting = std::async(std::launch::async, [&] { return host_->WaitShutdown(ctx_); });
    while (host_->ShutdownWaiters() < 1) std::this_thread::yield();
    if (c.closed_before_the_operation_ends) {
      while (provider.closes < 1) std::this_thread::yield();
    } else {
      EXPECT_EQ(provider.closes, 0);
    }
    // Either way the attempt is still waiting for the operation.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    host_->EndRuntimeOperation("codex");
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(provider.closes, 1);
    host_.reset();
  }
}

// Before any Close there is no shutdown to wait for.
TEST_F(HostReadiness, WaitShutdownBeforeCloseFails) {
  Build();
  Status s = host_->WaitShutdown(ctx_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), kErrShutdownNotStarted));
  EXPECT_EQ(s.error().Message(), "session host shutdown has not started");
  ASSERT_TRUE(host_->Close(ctx_));
  EXPECT_TRUE(host_->WaitShutdown(ctx_));
}

// With a runtime operation in flight the provider is still closed (after the short drain wait),
// but the attempt ends only once the operation has ended.
TEST_F(HostReadiness, ShutdownEndsOnlyWithTheOperationInFlight) {
  GatedCloseProvider provider;
  provider.fail_close = false;
  provider.Open();
  Build(BaseOptions(), &provider);
  ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
  ASSERT_TRUE(host_->BeginRuntimeOperation("codex"));
  auto gone = sync::WithCancel(ctx_);
  gone.cancel();
  Status first = host_->Close(gone.ctx);
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), sync::kErrCanceled));
  while (provider.closes < 1) std::this_thread::yield();
  // The provider is closed, yet the attempt waits for the operation.
  Status still = host_->WaitShutdown(gone.ctx);
  ASSERT_FALSE(still);
  EXPECT_TRUE(errors::Is(still.error(), sync::kErrCanceled));
  auto waiting = std::async(std::launch::async, [&] { return host_->WaitShutdown(ctx_); });
  while (host_->ShutdownWaiters() < 1) std::this_thread::yield();
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  host_->EndRuntimeOperation("codex");
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(host_->Close(ctx_));
  EXPECT_EQ(provider.closes, 1);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
