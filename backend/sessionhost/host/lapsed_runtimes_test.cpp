// The end of runtimes whose lease lapsed with nobody disconnecting: what keeps a runtime, how it
// is ended (as Disconnect ends it), an unconfirmed stop, and the host's sweeper.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "sessionhost/host/host.h"
#include "sessionhost/host/host_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

using testing::CodeOf;
using testing::DetailOf;
using testing::HostFixture;

constexpr std::chrono::nanoseconds kGrace = std::chrono::minutes(10);
constexpr int64_t kGraceMS = 600000;
constexpr int64_t kTTLMS = 60000;

class LapsedRuntimes : public HostFixture {
 protected:
  // A new host at the start time whose runtime is connected; its lease.
  Lease FreshHost() {
    provider_.disconnects = 0;
    clock_.Set(platform::time::Instant::FromUnixMillis(testing::kStartMS));
    Build();
    return Up();
  }
  Lease Up() {
    auto up = host_->Connect(ctx_, "codex", false);
    EXPECT_TRUE(up) << up.error().Message();
    return up ? up->receipt : Lease{};
  }
  // The runtime of the lease is still there: its lease kept (expired), its generation, the
  // provider's process.
  void ExpectKept(const Lease& lease) {
    EXPECT_EQ(host_->GenerationOf("codex"), lease.generation);
    EXPECT_TRUE(provider_.IsConnected("codex"));
    EXPECT_EQ(provider_.disconnects, 0);
    HostStateTestPeer::Edit(*host_, [&](bool&, bool&, auto&, auto&, auto& leases, auto&, auto&) {
      ASSERT_TRUE(leases.contains("codex"));
      EXPECT_EQ(leases.at("codex"), lease);
    });
  }
  // The runtime was ended as a Disconnect ends it: stopped once, lease and capability gone, the
  // generation past the lease's; a refresh then says to connect, and a connect starts afresh.
  void ExpectEnded(const Lease& lease) {
    EXPECT_EQ(host_->GenerationOf("codex"), lease.generation + 1);
    EXPECT_FALSE(provider_.IsConnected("codex"));
    EXPECT_EQ(provider_.disconnects, 1);
    EXPECT_FALSE(host_->TearingDown("codex"));
    EXPECT_EQ(CodeOf(host_->CapabilityOf("codex")), "runtime_lease_required");
    auto refreshed = host_->RefreshRuntimeLease(ctx_, "codex", "", 0);
    EXPECT_EQ(CodeOf(refreshed), "runtime_not_connected");
    EXPECT_EQ(DetailOf(refreshed), "Connect the selected runtime before using this operation.");
    EXPECT_EQ(CodeOf(host_->BeginRuntimeOperation("codex")), "runtime_not_connected");
    const Lease again = Up();
    EXPECT_EQ(again.generation, lease.generation + 2);
    EXPECT_TRUE(provider_.IsConnected("codex"));
  }
};

// Each row holds the runtime whose lease has stayed expired past the grace; once the row's hold
// is let go, the next sweep ends it. A row without a hold is ended at once.
TEST_F(LapsedRuntimes, WhatKeepsARuntimeWhoseLeaseLapsed) {
  struct Case {
    const char* name;
    std::function<void()> hold;     // before the lease lapses
    std::function<void()> release;  // empty: nothing holds the runtime
  };
  auto marks = [this](auto fn) {
    return [this, fn] {
      HostStateTestPeer::Edit(
          *host_, [&](bool& closed, bool& quiescing, auto& tearing, auto& activating, auto&, auto&,
                      auto&) { fn(closed, quiescing, tearing, activating); });
    };
  };
  using Marks = std::map<std::string, bool, std::less<>>;
  const std::vector<Case> cases = {
      {"nothing", [] {}, {}},
      {"a live turn on the host",
       [this] { HostStateTestPeer::SetLiveTurn(*host_, "turn_1", "codex", true); },
       [this] { HostStateTestPeer::SetLiveTurn(*host_, "turn_1", "codex", false); }},
      {"a live turn on another host only",
       [this] { HostStateTestPeer::SetLiveTurn(*host_, "turn_1", "claude_code", true); },
       {}},
      {"a runtime operation in flight",
       [this] { ASSERT_TRUE(host_->BeginRuntimeOperation("codex")); },
       [this] { host_->EndRuntimeOperation("codex"); }},
      {"a turn preparation", [this] { HostStateTestPeer::SetPreparation(*host_, "prep_1", true); },
       [this] { HostStateTestPeer::SetPreparation(*host_, "prep_1", false); }},
      {"the host quiescing", marks([](bool&, bool& q, Marks&, Marks&) { q = true; }),
       marks([](bool&, bool& q, Marks&, Marks&) { q = false; })},
      {"the runtime activating", marks([](bool&, bool&, Marks&, Marks& a) { a["codex"] = true; }),
       marks([](bool&, bool&, Marks&, Marks& a) { a.erase("codex"); })},
      {"the runtime being torn down",
       marks([](bool&, bool&, Marks& t, Marks&) { t["codex"] = true; }),
       marks([](bool&, bool&, Marks& t, Marks&) { t.erase("codex"); })},
      {"the runtime starting up", [this] { host_->SetStartupPending("codex", true); },
       [this] { host_->SetStartupPending("codex", false); }},
      {"the host closed", marks([](bool& c, bool&, Marks&, Marks&) { c = true; }),
       marks([](bool& c, bool&, Marks&, Marks&) { c = false; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lease lease = FreshHost();
    c.hold();
    AdvanceMS(kTTLMS + kGraceMS);
    if (!c.release) {
      EXPECT_EQ(host_->EndLapsedRuntimes(kGrace), std::vector<std::string>{"codex"});
      ExpectEnded(lease);
      continue;
    }
    EXPECT_TRUE(host_->EndLapsedRuntimes(kGrace).empty());
    ExpectKept(lease);
    c.release();
    EXPECT_EQ(host_->EndLapsedRuntimes(kGrace), std::vector<std::string>{"codex"});
    ExpectEnded(lease);
  }
}

// The grace counts from the lease's expiry, and a refresh of the expired lease (the page back)
// starts it again.
TEST_F(LapsedRuntimes, TheGraceCountsFromTheLeasesLastExpiry) {
  Build();
  const Lease lease = Up();
  AdvanceMS(kTTLMS + kGraceMS - 1);
  EXPECT_TRUE(host_->EndLapsedRuntimes(kGrace).empty());
  ExpectKept(lease);
  auto renewed = host_->RefreshRuntimeLease(ctx_, "codex", lease.lease_id, lease.generation);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  AdvanceMS(kTTLMS + kGraceMS - 1);
  EXPECT_TRUE(host_->EndLapsedRuntimes(kGrace).empty());
  ExpectKept(renewed->receipt);
  AdvanceMS(1);
  EXPECT_EQ(host_->EndLapsedRuntimes(kGrace), std::vector<std::string>{"codex"});
  ExpectEnded(renewed->receipt);
}

// A stop the provider cannot confirm (the process still runs, or the stop fails) leaves the lease
// and the teardown mark, as a failed Disconnect does: the refresh says so, the sweep leaves it,
// and a Disconnect of the lease retires it.
TEST_F(LapsedRuntimes, AnUnconfirmedStopLeavesTheTeardownMark) {
  struct Case {
    const char* name;
    std::function<void(bool)> fail;
  };
  const std::vector<Case> cases = {
      {"still connected", [this](bool on) { provider_.stay_connected = on; }},
      {"stop failed",
       [this](bool on) {
         provider_.disconnect_error =
             on ? std::optional<errors::Error>(errors::Error("stop failed")) : std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lease lease = FreshHost();
    c.fail(true);
    AdvanceMS(kTTLMS + kGraceMS);
    EXPECT_TRUE(host_->EndLapsedRuntimes(kGrace).empty());
    EXPECT_TRUE(host_->TearingDown("codex"));
    EXPECT_EQ(host_->GenerationOf("codex"), lease.generation);
    EXPECT_EQ(CodeOf(host_->RefreshRuntimeLease(ctx_, "codex", "", 0)),
              "runtime_teardown_uncertain");
    EXPECT_EQ(CodeOf(host_->Connect(ctx_, "codex", false)), "runtime_teardown_uncertain");
    EXPECT_TRUE(host_->EndLapsedRuntimes(kGrace).empty());
    EXPECT_EQ(provider_.disconnects, 1);
    c.fail(false);
    auto down = host_->Disconnect(ctx_, "codex", lease.lease_id, lease.generation);
    ASSERT_TRUE(down) << down.error().Message();
    EXPECT_EQ(host_->GenerationOf("codex"), lease.generation + 1);
    EXPECT_FALSE(host_->TearingDown("codex"));
    EXPECT_FALSE(provider_.IsConnected("codex"));
  }
}

// A connect, refresh or disconnect of the host in progress holds the runtime too: the sweep does
// not wait for it and leaves the runtime to it.
TEST_F(LapsedRuntimes, ALifecycleCallInProgressKeepsTheRuntime) {
  Build();
  const Lease lease = Up();
  AdvanceMS(kTTLMS + kGraceMS);
  std::promise<void> inside, leave;
  std::shared_future<void> left = leave.get_future().share();
  // The refresh holds the lifecycle slot while the provider answers.
  provider_.before_capabilities = [&](const std::string&) {
    inside.set_value();
    left.wait();
  };
  std::thread refresh(
      [&] { (void)host_->RefreshRuntimeLease(ctx_, "codex", lease.lease_id, lease.generation); });
  inside.get_future().wait();
  EXPECT_TRUE(host_->EndLapsedRuntimes(kGrace).empty());
  EXPECT_EQ(provider_.disconnects, 0);
  leave.set_value();
  refresh.join();
  provider_.before_capabilities = nullptr;
  EXPECT_EQ(host_->GenerationOf("codex"), lease.generation);
  EXPECT_EQ(host_->LifecycleHolders("codex"), 0);
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// With a grace in its options the host ends a lapsed runtime by itself, and its sweeper goes
// with it: after Close and the host's end this process runs the threads it ran before.
TEST_F(LapsedRuntimes, TheHostsSweeperEndsALapsedRuntimeAndGoesWithTheHost) {
  const size_t before = Threads();
  Options o = BaseOptions();
  o.lapsed_runtime_grace = std::chrono::milliseconds(40);
  Build(std::move(o));
  const Lease lease = Up();
  AdvanceMS(kTTLMS + 40);
  // The sweeper looks every 10 ms; the wait is bounded far beyond that.
  for (int i = 0; i < 1200 && host_->GenerationOf("codex") == lease.generation; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host_->GenerationOf("codex"), lease.generation + 1);
  EXPECT_FALSE(provider_.IsConnected("codex"));
  ASSERT_TRUE(host_->Close(ctx_));
  host_.reset();
  size_t after = Threads();
  for (int i = 0; i < 200 && after != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = Threads();
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
