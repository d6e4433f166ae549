// The per-host lifecycle slot and the clean-up of a failed connect: connects of one host run one
// after another while another host's runs beside them, the slot map forgets a host nobody holds,
// and a connect that started its runtime and failed never leaves it running unmarked.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "sessionhost/host/host_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

using testing::CodeOf;
using testing::DetailOf;

// A provider whose capability discovery of one host waits for the test, and whose runtime stop
// records the deadline it was given.
class GatedDiscoveryProvider : public testing::FullTestProvider {
 public:
  Result<Capability> Capabilities(const sync::Context& ctx, std::string_view host_id) override {
    {
      std::unique_lock lock(gate_mu);
      ++entered[std::string(host_id)];
      gate_cv.notify_all();
      if (host_id == gated) gate_cv.wait(lock, [&] { return open; });
    }
    return FullTestProvider::Capabilities(ctx, host_id);
  }
  Status DisconnectRuntime(const sync::Context& ctx, std::string_view host_id) override {
    {
      std::lock_guard lock(gate_mu);
      stop_deadlines.push_back(ctx.Deadline());
    }
    return FullTestProvider::DisconnectRuntime(ctx, host_id);
  }
  int Entered(const std::string& host) {
    std::lock_guard lock(gate_mu);
    return entered[host];
  }
  void WaitEntered(const std::string& host, int n) {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return entered[host] >= n; });
  }
  void Open() {
    std::lock_guard lock(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  std::map<std::string, int> entered;
  std::string gated;
  bool open = false;
  std::vector<std::optional<sync::TimePoint>> stop_deadlines;
};

class Lifecycle : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Build(BaseOptions(), &provider_);
  }
  GatedDiscoveryProvider provider_;
};

TEST_F(Lifecycle, OneHostsConnectsRunInTurnTwoHostsAtOnce) {
  provider_.gated = "codex";
  auto first = std::async(std::launch::async, [&] { return host_->Connect(ctx_, "codex", false); });
  provider_.WaitEntered("codex", 1);
  auto second =
      std::async(std::launch::async, [&] { return host_->Connect(ctx_, "codex", false); });
  while (host_->LifecycleHolders("codex") < 2) std::this_thread::yield();
  // The other host connects while the first connect still holds codex's slot.
  auto other = host_->Connect(ctx_, "claude_code", false);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(host_->LifecycleHolders("claude_code"), 0);
  // The second connect of codex waits for the slot: it has not begun its discovery.
  EXPECT_EQ(provider_.Entered("codex"), 1);
  EXPECT_EQ(host_->LifecycleHolders("codex"), 2);
  provider_.Open();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(provider_.Entered("codex"), 2);
  EXPECT_EQ(b->receipt.generation, a->receipt.generation + 1);
  // Nobody holds the slot any more: the map forgets it, and a later connect makes a fresh one.
  EXPECT_EQ(host_->LifecycleHolders("codex"), 0);
  ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
  EXPECT_EQ(host_->LifecycleHolders("codex"), 0);
}

// What a failed connect leaves of the runtime, by what was running before it and what the stop
// achieves.
TEST_F(Lifecycle, AFailedConnectNeverLeavesItsRuntimeRunningUnmarked) {
  struct Case {
    const char* name;
    bool connected_before;
    bool operation_running;  // another runtime operation of the host runs meanwhile
    bool stop_fails;
    bool stays_connected;
    // Expected: the runtime stop tried, still connected, the fault code ("" for the connect's
    // own error unchanged), the host marked as tearing down.
    int stops;
    bool connected_after;
    std::string code;
    bool tearing_down;
  };
  const std::vector<Case> cases = {
      {"connected before", true, false, false, false, 0, true, "", false},
      {"started and stopped", false, false, false, false, 1, false, "", false},
      {"operation running", false, true, false, false, 0, true, "", false},
      {"stop fails", false, false, true, false, 1, true, "runtime_teardown_uncertain", true},
      {"still connected", false, false, false, true, 1, true, "runtime_teardown_uncertain", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.reset();
    GatedDiscoveryProvider provider;
    Build(BaseOptions(), &provider);
    if (c.operation_running) {
      ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
      ASSERT_TRUE(host_->BeginRuntimeOperation("codex"));
    }
    provider.SetConnected("codex", c.connected_before);
    provider.before_capabilities = [&](const std::string& host) {
      provider.SetConnected(host, true);  // discovery started the runtime, then failed
      provider.capability_error = errors::Error("discovery broke");
    };
    if (c.stop_fails) provider.disconnect_error = errors::Error("stop broke");
    provider.stay_connected = c.stays_connected;
    const int stops_before = provider.disconnects;
    auto up = host_->Connect(ctx_, "codex", false);
    ASSERT_FALSE(up);
    EXPECT_EQ(provider.disconnects - stops_before, c.stops);
    EXPECT_EQ(provider.IsConnected("codex"), c.connected_after);
    EXPECT_EQ(host_->TearingDown("codex"), c.tearing_down);
    EXPECT_EQ(CodeOf(up), c.code);
    const std::string text = up.error().Message();
    if (c.code.empty()) {
      EXPECT_EQ(text, "discovery broke");
    } else {
      // The fault first, then the connect's own failure, then the stop's.
      EXPECT_EQ(AsFault(up.error())->status, 409);
      EXPECT_EQ(DetailOf(up),
                "The runtime has not been confirmed stopped. Retry its disconnect before starting "
                "more work.");
      const size_t own = text.find("discovery broke");
      const size_t stop = text.find("failed activation cleanup: ");
      EXPECT_NE(own, std::string::npos) << text;
      EXPECT_NE(stop, std::string::npos) << text;
      EXPECT_LT(own, stop) << text;
      EXPECT_TRUE(errors::Is(up.error(), *provider.capability_error));
    }
    if (c.stops > 0) {
      // The stop runs under a deadline of its own, at most 5 s.
      std::lock_guard lock(provider.gate_mu);
      ASSERT_FALSE(provider.stop_deadlines.empty());
      ASSERT_TRUE(provider.stop_deadlines.back().has_value());
      EXPECT_LE(*provider.stop_deadlines.back() - sync::Clock::now(), std::chrono::seconds(5));
    }
    if (c.operation_running) host_->EndRuntimeOperation("codex");
    EXPECT_EQ(host_->LifecycleHolders("codex"), 0);
    host_.reset();
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
