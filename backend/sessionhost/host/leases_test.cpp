/*
 * Drives the host's runtime leases through connect, refresh, disconnect and expiry, with a
 * scripted provider and a clock the tests move by hand. A test usually sets fields or hooks on the
 * provider, calls the host, then reads back the lease, the generation, the operation count and the
 * teardown mark. The rule behind most expectations is that a new lease or a confirmed disconnect
 * moves the generation up by one, a refresh keeps it, and a refused call leaves the earlier lease
 * in place. Options and the provider are given to the host at Build, so tests that need others
 * drop the host and build it again.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/domain/fields.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/turns/turn_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

using testing::CodeOf;
using testing::DetailOf;
using testing::HostFixture;

// Starts each test with a host already built on the default options and the fixture's provider,
// and with no runtime connected.
class Leases : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Build();
  }
  // Connects with reuse turned off, so a second call yields a new lease and generation, not the
  // live one. A failure is recorded without stopping the test, and the caller then gets an empty
  // Lease.
  Lease Up(std::string_view host = "codex") {
    auto up = host_->Connect(ctx_, host, false);
    EXPECT_TRUE(up) << up.error().Message();
    return up ? up->receipt : Lease{};
  }
};

// A disconnect takes a generation of its own and returns a receipt with a fresh lease id. The
// count therefore runs 1 for the connect, 2 for the disconnect and 3 for the next connect, and a
// receipt from before the stop cannot match afterwards.
TEST_F(Leases, GenerationsAcrossConnectDisconnectConnect) {
  Lease first = Up();
  EXPECT_EQ(first.generation, 1);
  EXPECT_EQ(first.issued_at_ms, testing::kStartMS);
  EXPECT_EQ(first.expires_at_ms, testing::kStartMS + 60000);
  auto down = host_->Disconnect(ctx_, "codex", first.lease_id, 1);
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->state, "disconnected");
  EXPECT_EQ(down->receipt.generation, 2);
  EXPECT_NE(down->receipt.lease_id, first.lease_id);
  EXPECT_EQ(host_->GenerationOf("codex"), 2);
  EXPECT_FALSE(provider_.IsConnected("codex"));
  EXPECT_EQ(Up().generation, 3);
}

TEST_F(Leases, IdempotentConnectReusesLiveReadyLease) {
  Lease first = Up();
  // Moving the clock makes a reissued lease visible: its issued_at_ms would be 1000 later than the
  // one in first.
  AdvanceMS(1000);
  auto again = host_->Connect(ctx_, "codex", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->receipt, first);
  // Still the one call made by Up: reusing a live lease does not ask the provider for its
  // capability again.
  EXPECT_EQ(provider_.capability_calls, 1);
  provider_.ready = false;  // not ready: a new lease
  auto replaced = host_->Connect(ctx_, "codex", true);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->receipt.generation, 2);
  auto fresh = host_->Connect(ctx_, "codex", false);  // no reuse asked
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->receipt.generation, 3);
}

// Pins the wire form that clients parse, including member order and null for a host with no
// models, where the commands and skills are empty arrays. The text is checked in two pieces
// because the generated lease id lies between them.
TEST_F(Leases, ResponseJSONOfHostWithoutModels) {
  Lease lease = Up();
  auto again = host_->RefreshRuntimeLease(ctx_, "codex", lease.lease_id, lease.generation);
  ASSERT_TRUE(again);
  auto json = domain::TaggedJSON(*again);
  ASSERT_TRUE(json);
  const std::string want_prefix =
      R"({"receipt":{"workspace_id":"ws_1","agent_id":"actor_1","host_id":"codex","lease_id":")";
  // rfind with position 0 can match only at the start of the text, so this is a prefix test.
  EXPECT_EQ(json->rfind(want_prefix, 0), 0u) << *json;
  EXPECT_NE(
      json->find(
          R"("state":"connected","models":null,"basic_acp_only":false,"mcp_stdio":false,"vantorel_link":false,"commands":[],"skills":[],"actions":["turns:send","runtime:disconnect"],"rsi_base_available":false,"rsi_auto_available":false})"),
      std::string::npos)
      << *json;
}

TEST_F(Leases, ReplyActionsAccountStateAndClaude) {
  Capability cap;
  cap.host_id = "claude_code";
  cap.authenticated = true;
  cap.supports_claude_explicit_model = true;
  cap.computer_route_control = true;
  ModelCapability model;
  model.id = "m1";
  model.label = "M1";
  model.efforts = {"low"};
  cap.models = {model};
  provider_.capabilities["claude_code"] = cap;
  // A state the host does not know is reported as "unknown" and not passed through, while the
  // supported flag beside it is kept.
  provider_.account = {"something_else", true};
  auto up = host_->Connect(ctx_, "claude_code", false);
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->supports_claude_explicit_model);
  EXPECT_EQ(up->provider_account_state, "unknown");
  EXPECT_TRUE(up->provider_account_state_supported);
  // The order is part of the expectation: route control comes last, added for a capability with
  // computer_route_control set.
  EXPECT_EQ(up->actions, (std::vector<std::string>{"turns:send", "runtime:disconnect",
                                                   "computer:route-control"}));
  ASSERT_TRUE(up->models);
  EXPECT_EQ(up->models->size(), 1u);
  // The same capability, basic ACP only: no explicit model.
  cap.basic_acp_only = true;
  // The provider's map holds its own copy of the capability, so the changed cap has to be stored
  // again before the next connect can see it.
  provider_.capabilities["claude_code"] = cap;
  up = host_->Connect(ctx_, "claude_code", false);
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->supports_claude_explicit_model);
}

// Runs each refusal against the same host, which works because a refused connect leaves nothing
// behind. The host id case fails with a plain error that has no fault code, so its message is
// compared instead.
TEST_F(Leases, ConnectRefusals) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string code;
    std::string message;  // checked when code is empty
  };
  const std::vector<Case> cases = {
      {"host id", [] {}, "", "invalid session host request"},
      {"other host capability",
       [this] {
         // The capability is authenticated but names another host than the one asked for. It is
         // refused just like one that is not authenticated.
         Capability c;
         c.host_id = "claude_code";
         c.authenticated = true;
         provider_.capabilities["codex"] = c;
       },
       "runtime_authentication_required", ""},
      {"unauthenticated",
       [this] {
         Capability c;
         c.host_id = "codex";
         provider_.capabilities["codex"] = c;
       },
       "runtime_authentication_required", ""},
      {"session mcp unavailable", [this] { provider_.requires_mcp = true; },
       "runtime_capability_rejected", ""},
  };
  for (const Case& c : cases) {
    // Undoes the previous case's setup, so that each refusal has one cause.
    provider_.capabilities.clear();
    provider_.requires_mcp = false;
    c.setup();
    // Only the first case sends "Codex"; its capital letter makes the host id invalid.
    auto up = host_->Connect(ctx_, std::string(c.name) == "host id" ? "Codex" : "codex", false);
    ASSERT_FALSE(up) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(CodeOf(up), c.code) << c.name;
    } else {
      EXPECT_EQ(up.error().Message(), c.message) << c.name;
    }
  }
  // Four refused connects later the generation is still 0: a number is taken only when a connect
  // succeeds.
  EXPECT_EQ(host_->GenerationOf("codex"), 0);
}

// Because the runtime was up before the call, a failed discovery does not stop it, and its lease
// stays current. The two activation cleanup tests below cover a runtime that the failed call
// itself started.
TEST_F(Leases, FailedConnectKeepsEarlierLease) {
  Lease first = Up();
  provider_.capability_error = errors::Error("discovery broke");
  auto up = host_->Connect(ctx_, "codex", false);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "discovery broke");  // the runtime was connected before
  auto current = host_->CurrentLease("codex");
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, first);
}

// Lease ids from the generator are checked before use: one with a dot, an empty one and one of 129
// characters each fail the connect, and no lease is recorded. The generator is part of the
// options, so each value gets its own host.
TEST_F(Leases, UnsafeGeneratorValueRefused) {
  host_.reset();
  for (const std::string& bad : std::vector<std::string>{"has.dot", "", std::string(129, 'a')}) {
    Options o = BaseOptions();
    o.new_id = [bad]() -> Result<std::string> { return bad; };
    Build(o);
    auto up = host_->Connect(ctx_, "codex", false);
    ASSERT_FALSE(up);
    EXPECT_TRUE(errors::Is(up.error(), kErrUnsafeID)) << up.error().Message();
    EXPECT_FALSE(host_->CurrentLease("codex"));
    host_.reset();
  }
}

// A disconnect needs a new id for its receipt, and that id must be drawn and checked before the
// provider is told to stop. Otherwise a bad id would leave a stopped runtime with no receipt to
// report it.
TEST_F(Leases, UnsafeReceiptIDRefusedBeforeAnythingChanges) {
  host_.reset();
  int draws = 0;
  Options o = BaseOptions();
  o.new_id = [&draws]() -> Result<std::string> {
    // The first draw serves the connect. The second, which contains a space, goes to the
    // disconnect's receipt and is refused.
    return ++draws == 1 ? std::string("lease_1") : std::string("not safe");
  };
  Build(o);
  auto up = host_->Connect(ctx_, "codex", false);
  ASSERT_TRUE(up);
  auto down = host_->Disconnect(ctx_, "codex", "lease_1", 1);
  ASSERT_FALSE(down);
  EXPECT_TRUE(errors::Is(down.error(), kErrUnsafeID));
  EXPECT_EQ(provider_.disconnects, 0);
  EXPECT_FALSE(host_->TearingDown("codex"));
  EXPECT_EQ(*host_->CurrentLease("codex"), up->receipt);
}

// Covers a connect that starts the runtime, fails in discovery and then cannot stop what it
// started. The reply joins both errors under the teardown code, and the teardown mark stays set
// because the runtime may still be running.
TEST_F(Leases, FailedActivationCleanup) {
  provider_.before_capabilities = [this](const std::string& host) {
    provider_.SetConnected(host, true);  // discovery started the runtime, then failed
  };
  provider_.capability_error = errors::Error("discovery broke");
  provider_.disconnect_error = errors::Error("stop broke");
  auto up = host_->Connect(ctx_, "codex", false);
  ASSERT_FALSE(up);
  EXPECT_EQ(CodeOf(up), "runtime_teardown_uncertain");
  const std::string text = up.error().Message();
  EXPECT_NE(text.find("discovery broke"), std::string::npos) << text;
  EXPECT_NE(text.find("failed activation cleanup: stop broke"), std::string::npos) << text;
  EXPECT_TRUE(host_->TearingDown("codex"));
  // With the stop working again, the stop is repeated before the next connect.
  provider_.disconnect_error.reset();
  provider_.capability_error.reset();
  provider_.before_capabilities = nullptr;
  auto again = host_->Connect(ctx_, "codex", false);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(host_->TearingDown("codex"));
}

// The same failed discovery with a working stop: one disconnect is made, the caller sees the
// discovery error alone, and no teardown mark is left.
TEST_F(Leases, ActivationCleanupStopsRuntimeItStarted) {
  provider_.before_capabilities = [this](const std::string& host) {
    provider_.SetConnected(host, true);
  };
  provider_.capability_error = errors::Error("discovery broke");
  auto up = host_->Connect(ctx_, "codex", false);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "discovery broke");
  EXPECT_EQ(provider_.disconnects, 1);
  EXPECT_FALSE(provider_.IsConnected("codex"));
  EXPECT_FALSE(host_->TearingDown("codex"));
}

// Malformed arguments are told apart from a lease that does not match. An id of 129 characters, a
// generation of 0 and an id with a dot are invalid requests; a well-formed generation 2 against
// the current 1 is a mismatch.
TEST_F(Leases, DisconnectArgumentsAndMismatch) {
  Lease lease = Up();
  for (auto [id, gen] : std::vector<std::pair<std::string, int64_t>>{
           {std::string(129, 'a'), 1}, {lease.lease_id, 0}, {"a.b", 1}}) {
    auto down = host_->Disconnect(ctx_, "codex", id, gen);
    ASSERT_FALSE(down);
    EXPECT_TRUE(errors::Is(down.error(), kErrInvalidRequest));
  }
  auto stale = host_->Disconnect(ctx_, "codex", lease.lease_id, 2);
  EXPECT_EQ(CodeOf(stale), "runtime_lease_mismatch");
  EXPECT_EQ(DetailOf(stale), "The selected runtime lease was replaced.");
  EXPECT_TRUE(host_->CurrentLease("codex"));
}

// With a provider that offers no disconnect, the call is refused as unsupported. The connect reply
// says so beforehand by leaving "runtime:disconnect" out of its actions.
TEST_F(Leases, DisconnectWithoutDisconnectorUnsupported) {
  testing::TestProvider bare;
  host_.reset();
  Build(BaseOptions(), &bare);
  auto up = host_->Connect(ctx_, "codex", false);
  ASSERT_TRUE(up);
  auto down = host_->Disconnect(ctx_, "codex", up->receipt.lease_id, 1);
  ASSERT_FALSE(down);
  EXPECT_TRUE(errors::Is(down.error(), kErrUnsupported));
  EXPECT_EQ(up->actions, std::vector<std::string>{"turns:send"});
}

// Work in progress blocks a disconnect. The refusal comes before the teardown mark is set, so the
// lease stays usable and the same call succeeds once the operation has ended.
TEST_F(Leases, DisconnectWhileOperationRuns) {
  Lease lease = Up();
  ASSERT_TRUE(host_->BeginRuntimeOperation("codex"));
  auto down = host_->Disconnect(ctx_, "codex", lease.lease_id, 1);
  EXPECT_EQ(CodeOf(down), "runtime_busy");
  EXPECT_EQ(DetailOf(down), "The selected runtime has provider work in progress.");
  EXPECT_TRUE(host_->CurrentLease("codex"));
  EXPECT_FALSE(host_->TearingDown("codex"));
  host_->EndRuntimeOperation("codex");
  EXPECT_TRUE(host_->Disconnect(ctx_, "codex", lease.lease_id, 1));
}

// Here the provider's stop reports no error, yet the runtime still shows as connected. The host
// goes by what it observes, so the lease is not retired until the runtime is seen to be down.
TEST_F(Leases, StopStillConnectedThenRepeat) {
  Lease lease = Up();
  provider_.stay_connected = true;
  auto down = host_->Disconnect(ctx_, "codex", lease.lease_id, 1);
  EXPECT_EQ(CodeOf(down), "runtime_teardown_uncertain");
  EXPECT_EQ(DetailOf(down),
            "The runtime has not been confirmed stopped. Retry its disconnect before starting "
            "more work.");
  EXPECT_TRUE(host_->TearingDown("codex"));
  // The mark and the lease stay: connect is refused, every use too.
  EXPECT_EQ(CodeOf(host_->Connect(ctx_, "codex", true)), "runtime_teardown_uncertain");
  EXPECT_EQ(CodeOf(host_->BeginRuntimeOperation("codex")), "runtime_teardown_uncertain");
  EXPECT_EQ(CodeOf(host_->CurrentLease("codex")), "runtime_teardown_uncertain");
  // An unconfirmed stop takes no generation, so the client can repeat the disconnect with the same
  // lease id and generation 1. The repeat that succeeds moves it to 2.
  EXPECT_EQ(host_->GenerationOf("codex"), 1);
  provider_.stay_connected = false;
  auto repeated = host_->Disconnect(ctx_, "codex", lease.lease_id, 1);
  ASSERT_TRUE(repeated) << repeated.error().Message();
  EXPECT_EQ(repeated->receipt.generation, 2);
  EXPECT_FALSE(host_->TearingDown("codex"));
}

// The provider's own error is joined to the teardown fault, so the code tells clients what to do
// and the message keeps the cause.
TEST_F(Leases, FailedStopJoinsItsError) {
  Lease lease = Up();
  provider_.disconnect_error = errors::Error("kill failed");
  auto down = host_->Disconnect(ctx_, "codex", lease.lease_id, 1);
  EXPECT_EQ(CodeOf(down), "runtime_teardown_uncertain");
  EXPECT_NE(down.error().Message().find("kill failed"), std::string::npos);
  EXPECT_TRUE(host_->CurrentLease("codex").error().Message().find("teardown") != std::string::npos);
}

// Without a lease the fault depends on what can be known of the runtime: known to be down asks for
// a connect, up without a lease is an uncertain teardown, and a state that cannot be read is
// unavailable with status 503.
TEST_F(Leases, MissingLeaseFaults) {
  EXPECT_EQ(DetailOf(host_->CurrentLease("codex")),
            "Connect the selected runtime before using this operation.");
  provider_.SetConnected("codex", true);  // up without a lease
  EXPECT_EQ(CodeOf(host_->CurrentLease("codex")), "runtime_teardown_uncertain");
  testing::BlindTestProvider blind;
  host_.reset();
  Build(BaseOptions(), &blind);
  auto missing = host_->BeginRuntimeOperation("codex");
  EXPECT_EQ(CodeOf(missing), "runtime_unavailable");
  EXPECT_EQ(DetailOf(missing), "The runtime's stopped state cannot be verified.");
  EXPECT_EQ(AsFault(missing.error())->status, 503);
}

// A lease issued at time 0 with expiry 60000 is good at 59999 and expired at 60000, so the expiry
// millisecond itself is already outside.
TEST_F(Leases, ExpiryAtTheExactMillisecond) {
  Lease lease = Up();
  AdvanceMS(59999);
  EXPECT_TRUE(host_->CurrentLease("codex"));
  AdvanceMS(1);
  EXPECT_EQ(DetailOf(host_->CurrentLease("codex")),
            "The selected runtime lease expired. Connect it again.");
  EXPECT_EQ(CodeOf(host_->BeginRuntimeOperation("codex")), "runtime_lease_expired");
  // A begin refused for expiry must not be counted, since its caller makes no matching end and the
  // count would block later disconnects.
  EXPECT_EQ(host_->RuntimeOps("codex"), 0);
  (void)lease;
}

// Stale and lapsed leases share one code, so only the detail separates them. Both the id and the
// generation must match the current lease.
TEST_F(Leases, ValidateLeaseStale) {
  Lease lease = Up();
  EXPECT_TRUE(host_->ValidateLease("codex", lease.lease_id, lease.generation));
  // A lease another has replaced is stale; the detail tells it from one that lapsed.
  auto stale = host_->ValidateLease("codex", lease.lease_id, lease.generation - 1);
  EXPECT_EQ(CodeOf(stale), "runtime_lease_expired");
  EXPECT_EQ(DetailOf(stale), "The runtime lease is stale.");
  // The right generation does not make another lease id current.
  auto other = host_->ValidateLease("codex", lease.lease_id + "x", lease.generation);
  EXPECT_EQ(CodeOf(other), "runtime_lease_expired");
  EXPECT_EQ(DetailOf(other), "The runtime lease is stale.");
}

TEST_F(Leases, RetainedLeaseMatchesIdAndGeneration) {
  Lease lease = Up();
  EXPECT_TRUE(host_->RetainedLease("codex", lease.lease_id, lease.generation));
  for (const auto& [id, generation] :
       std::vector<std::pair<std::string, int64_t>>{{lease.lease_id + "x", lease.generation},
                                                    {lease.lease_id, lease.generation + 1},
                                                    {"", lease.generation}}) {
    // An empty id is a mismatch here. It does not stand for the current lease, as it does in a
    // refresh with an empty id and generation 0.
    auto replaced = host_->RetainedLease("codex", id, generation);
    EXPECT_EQ(CodeOf(replaced), "runtime_lease_mismatch") << id << " " << generation;
    EXPECT_EQ(DetailOf(replaced), "The retained runtime lease was replaced.");
  }
}

// Holds a second connect inside discovery to see what others get meanwhile: new operations are
// refused as busy, while the first lease can still be read. If the host kept a lock needed by
// these calls across discovery, the test would hang here.
TEST_F(Leases, BeginDuringDiscovery) {
  Lease first = Up();
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  provider_.before_capabilities = [&](const std::string&) {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    // The wait gives up mu while blocked, so the main thread can take it to set release. The
    // predicate covers spurious wakeups and a release set before the wait begins.
    cv.wait(lock, [&] { return release; });
  };
  std::thread connect([&] { EXPECT_TRUE(host_->Connect(ctx_, "codex", false)); });
  {
    std::unique_lock lock(mu);
    // Nothing is asked of the host until the connect is known to be inside the provider call;
    // otherwise the begin could run first and succeed.
    cv.wait(lock, [&] { return inside; });
  }
  auto begun = host_->BeginRuntimeOperation("codex");
  EXPECT_EQ(CodeOf(begun), "runtime_busy");
  EXPECT_EQ(DetailOf(begun), "The selected runtime is connecting.");
  auto current = host_->CurrentLease("codex");
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, first);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  connect.join();
  // The lease is replaced only when discovery finishes, so generation 2 appears after the join.
  EXPECT_EQ(host_->CurrentLease("codex")->generation, 2);
}

// Operations are counted, not flagged: two begins need two ends before the count is back at 0 and
// a disconnect is allowed.
TEST_F(Leases, TwoBeginsTwoEnds) {
  Lease lease = Up();
  ASSERT_TRUE(host_->BeginRuntimeOperation("codex"));
  ASSERT_TRUE(host_->BeginRuntimeOperation("codex"));
  EXPECT_EQ(host_->RuntimeOps("codex"), 2);
  host_->EndRuntimeOperation("codex");
  host_->EndRuntimeOperation("codex");
  EXPECT_EQ(host_->RuntimeOps("codex"), 0);
  EXPECT_TRUE(host_->Disconnect(ctx_, "codex", lease.lease_id, 1));
}

TEST_F(Leases, RefreshRenewsAndRefusals) {
  Lease lease = Up();
  AdvanceMS(1000);
  // An empty id with generation 0 refreshes whichever lease is current. The id and generation stay
  // the same and only the times move, so clients holding the lease need not reconnect.
  auto renewed = host_->RefreshRuntimeLease(ctx_, "codex", "", 0);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->receipt.lease_id, lease.lease_id);
  EXPECT_EQ(renewed->receipt.generation, 1);
  EXPECT_EQ(renewed->receipt.issued_at_ms, testing::kStartMS + 1000);
  EXPECT_EQ(provider_.refreshes, 1);
  // An expired lease of a runtime still up is renewed with the same id and generation.
  AdvanceMS(120000);
  // The clock is now 121000 past the start and the last renewal was at 1000, well beyond the 60000
  // a lease lasts.
  auto revived = host_->RefreshRuntimeLease(ctx_, "codex", lease.lease_id, 1);
  ASSERT_TRUE(revived) << revived.error().Message();
  EXPECT_EQ(revived->receipt.lease_id, lease.lease_id);
  EXPECT_EQ(revived->receipt.generation, 1);
  EXPECT_EQ(CodeOf(host_->RefreshRuntimeLease(ctx_, "codex", lease.lease_id, 2)),
            "runtime_lease_mismatch");
  // A failed refresh leaves the lease as it was.
  const Lease before = *host_->CurrentLease("codex");
  provider_.capability_error = errors::Error("refresh broke");
  EXPECT_FALSE(host_->RefreshRuntimeLease(ctx_, "codex", "", 0));
  EXPECT_EQ(*host_->CurrentLease("codex"), before);
  provider_.capability_error.reset();
  provider_.SetConnected("codex", false);
  auto down = host_->RefreshRuntimeLease(ctx_, "codex", "", 0);
  EXPECT_EQ(DetailOf(down), "The selected runtime process is not connected.");
  // The lease is still returned although the provider reports the runtime down: reading the
  // current lease does not look at the connection, while a refresh does.
  EXPECT_EQ(*host_->CurrentLease("codex"), before);
}

// What changes the host while the provider refreshes the capability keeps the lease as it was.
TEST_F(Leases, RefreshRefusedWhenTheHostChangedMeanwhile) {
  Lease lease = Up();
  AdvanceMS(1000);
  const Lease before = *host_->CurrentLease("codex");
  bool once = false;
  // The hook runs while the host is waiting for the capability, which puts the quiescence exactly
  // between the refresh's first check and its commit. The once flag keeps it from starting a
  // second time.
  provider_.before_capabilities = [&](const std::string&) {
    if (once) return;
    once = true;
    ASSERT_TRUE(host_->BeginDesktopQuiescence(ctx_));
  };
  auto r = host_->RefreshRuntimeLease(ctx_, "codex", lease.lease_id, lease.generation);
  // Proves that the hook ran, so the mismatch below comes from the change made during the refresh.
  ASSERT_TRUE(once);
  EXPECT_EQ(CodeOf(r), "runtime_lease_mismatch");
  EXPECT_EQ(DetailOf(r), "The runtime lease was replaced during capability refresh.");
  EXPECT_EQ(*host_->CurrentLease("codex"), before);
  provider_.before_capabilities = nullptr;
  // Once the quiescence is aborted, the same id and generation can be refreshed, so the refusal
  // did not use up the lease.
  ASSERT_TRUE(host_->AbortDesktopQuiescence(ctx_));
  EXPECT_TRUE(host_->RefreshRuntimeLease(ctx_, "codex", lease.lease_id, lease.generation));
}

// No lease exists in this test, yet the replies name the pending startup and the pending
// attestation. Both checks come ahead of the one for a missing lease, so a client is told to wait
// and not to connect.
TEST_F(Leases, RefreshWhileStartupPending) {
  host_->SetStartupPending("codex", true);
  auto r = host_->RefreshRuntimeLease(ctx_, "codex", "", 0);
  EXPECT_EQ(CodeOf(r), "runtime_activation_pending");
  EXPECT_EQ(AsFault(r.error())->status, 503);
  host_->SetStartupPending("codex", false);
  provider_.attestation = {"checking", true};
  EXPECT_EQ(CodeOf(host_->RefreshRuntimeLease(ctx_, "codex", "", 0)),
            "provider_attestation_pending");
}

// A trusted connect starts a host that was never connected and reuses a live lease. After a
// disconnect the generation is 2 with no lease, and it refuses, so delivering a message does not
// bring back a runtime that was deliberately stopped.
TEST_F(Leases, TrustedConnect) {
  auto none = host_->ConnectTrusted(ctx_, "codex");  // generation 0: an ordinary connect
  ASSERT_TRUE(none);
  auto again = host_->ConnectTrusted(ctx_, "codex");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->receipt, none->receipt);
  ASSERT_TRUE(host_->Disconnect(ctx_, "codex", none->receipt.lease_id, 1));
  auto retired = host_->ConnectTrusted(ctx_, "codex");
  EXPECT_EQ(DetailOf(retired), "Reconnect the recipient runtime before delivering this message.");
}

// Each entry point reports a closed host in its own way: connect with a plain error, begin with a
// fault, and the capability read as a missing lease.
TEST_F(Leases, ClosedHost) {
  ASSERT_TRUE(host_->Close(ctx_));
  auto up = host_->Connect(ctx_, "codex", false);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "session host is closed");
  EXPECT_EQ(DetailOf(host_->BeginRuntimeOperation("codex")), "The Session Host is closed.");
  EXPECT_EQ(CodeOf(host_->CapabilityOf("codex")), "runtime_lease_required");
}

// The reply's link flag needs a basic-ACP-only host with stdio MCP and a descriptor factory;
// a provider that reads legacy sessions of the host adds the two session actions first.
TEST_F(Leases, ReplyLinkFlagAndLegacyActions) {
  struct Case {
    const char* name;
    bool link, basic, stdio, factory;
    bool want;
  };
  // The first row has all four conditions and each later row drops one, so a failing row names the
  // condition that was not checked.
  const Case cases[] = {
      {"all four", true, true, true, true, true},
      {"link offered, not basic ACP only", true, false, true, true, false},
      {"no stdio MCP", true, true, false, true, false},
      {"no descriptor factory", true, true, true, false, false},
      {"link not offered", false, true, true, true, false},
  };
  testing::TestDescriptorFactory factory;
  for (const Case& c : cases) {
    Options o = BaseOptions();
    if (c.factory) o.mcp_descriptor_factory = &factory;
    Capability cap;
    cap.host_id = "codex";
    cap.authenticated = true;
    cap.vantorel_link = c.link;
    cap.basic_acp_only = c.basic;
    cap.mcp_stdio = c.stdio;
    provider_.capabilities["codex"] = cap;
    host_.reset();
    Build(o);
    auto up = host_->Connect(ctx_, "codex", false);
    ASSERT_TRUE(up) << c.name << ": " << up.error().Message();
    EXPECT_EQ(up->vantorel_link, c.want) << c.name;
    // The provider outlives each host built in this loop, so its runtime is stopped here and the
    // next host does not find one running without a lease.
    ASSERT_TRUE(host_->Disconnect(ctx_, "codex", up->receipt.lease_id, up->receipt.generation));
  }

  // Reads legacy sessions for codex only. The connect replies depend on SupportsLegacyRead; the
  // list and read methods return empty results to complete the interface.
  class LegacyProvider : public testing::FullTestProvider, public ProviderLegacyReader {
   public:
    bool SupportsLegacyRead(std::string_view host_id) override { return host_id == "codex"; }
    Result<LegacySessionPage> ListLegacySessions(const sync::Context&, std::string_view, int,
                                                 std::string_view) override {
      return LegacySessionPage{};
    }
    Result<LegacySessionDetail> ReadLegacySession(const sync::Context&, std::string_view,
                                                  std::string_view, int) override {
      return LegacySessionDetail{};
    }
    Result<std::vector<CatalogEntry>> ListLegacySkills(const sync::Context&,
                                                       std::string_view) override {
      return std::vector<CatalogEntry>{};
    }
  };
  LegacyProvider legacy;
  legacy.capabilities = provider_.capabilities;
  legacy.capabilities["claude_code"] = provider_.capabilities["codex"];
  // The copied capability still names codex, and a capability that names another host is refused
  // at connect.
  legacy.capabilities["claude_code"].host_id = "claude_code";
  host_.reset();
  Build(BaseOptions(), &legacy);
  auto codex = host_->Connect(ctx_, "codex", false);
  ASSERT_TRUE(codex) << codex.error().Message();
  EXPECT_EQ(codex->actions, (std::vector<std::string>{"sessions:list", "sessions:read",
                                                      "turns:send", "runtime:disconnect"}));
  auto claude = host_->Connect(ctx_, "claude_code", false);
  ASSERT_TRUE(claude) << claude.error().Message();
  EXPECT_EQ(claude->actions, (std::vector<std::string>{"turns:send", "runtime:disconnect"}));
}

// The daemon's own lease of a host: only for a connected, authenticated host whose runtime the
// provider calls ready, on an open host.
TEST_F(Leases, InternalLeaseRefusals) {
  // Before a first connect there is nothing to lend: an internal lease does not start a runtime by
  // itself.
  EXPECT_TRUE(errors::Is(host_->InternalLease(ctx_, "codex").error(), kErrTrustedUnavailable))
      << "never connected";
  Lease lease = Up();
  auto internal = host_->InternalLease(ctx_, "codex");
  ASSERT_TRUE(internal) << internal.error().Message();
  // The daemon gets the same lease the client holds, not one of its own, so no generation is used
  // up.
  EXPECT_EQ(*internal, lease);
  provider_.ready = false;
  EXPECT_TRUE(errors::Is(host_->InternalLease(ctx_, "codex").error(), kErrTrustedUnavailable))
      << "runtime not ready";
  // Restored so that the later refusals cannot be put down to the runtime not being ready.
  provider_.ready = true;

  Capability unauthenticated;
  unauthenticated.host_id = "claude_code";
  unauthenticated.authenticated = false;
  provider_.capabilities["claude_code"] = unauthenticated;
  // The connect itself is refused, so no lease is there to lend.
  ASSERT_FALSE(host_->Connect(ctx_, "claude_code", false));
  EXPECT_TRUE(errors::Is(host_->InternalLease(ctx_, "claude_code").error(), kErrTrustedUnavailable))
      << "unauthenticated";

  ASSERT_TRUE(host_->Close(ctx_));
  EXPECT_TRUE(errors::Is(host_->InternalLease(ctx_, "codex").error(), kErrTrustedUnavailable))
      << "closed host";
}

// Connects of one host run one after the other; a disconnect and a begin never both win.
TEST_F(Leases, ConcurrentLifecycleHoldsUnderLoad) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads with 20 connects each make 160. Each must succeed and take its own generation,
  // so a lost update would show as a final number below 160.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        if (host_->Connect(ctx_, "codex", false)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(ok, 160);
  EXPECT_EQ(host_->GenerationOf("codex"), 160);
  Lease lease = *host_->CurrentLease("codex");
  std::atomic<int> begun{0};
  std::atomic<bool> disconnected{false};
  threads.emplace_back([&] {
    for (int j = 0; j < 200; ++j) {
      if (host_->BeginRuntimeOperation("codex")) {
        ++begun;
        EXPECT_FALSE(host_->TearingDown("codex") && disconnected);
        host_->EndRuntimeOperation("codex");
      }
    }
  });
  threads.emplace_back([&] {
    // Stops at the first success, since the lease is then retired. Attempts that land while an
    // operation is open are refused as busy and tried again.
    for (int j = 0; j < 200 && !disconnected; ++j) {
      auto down = host_->Disconnect(ctx_, "codex", lease.lease_id, lease.generation);
      if (down) disconnected = true;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(host_->RuntimeOps("codex"), 0);
  // The disconnect may lose the race in all 200 attempts, so the outcome is checked only if it
  // won: one more generation, 160 to 161.
  if (disconnected) {
    EXPECT_EQ(host_->GenerationOf("codex"), 161);
  }
}

// The session records the host returns show the Grok mode the provider reads back, when the
// provider offers to read it.
TEST_F(Leases, SessionsShowTheGrokModeTheProviderReadsBack) {
  Session session;
  session.id = "ses_1";
  Build();
  host_->ShowGrokRequestedMode(session);
  // The fixture's provider does not offer to read the mode, so the session's field is left as it
  // was.
  EXPECT_EQ(session.grok_requested_mode, "");
  // Answers for ses_1 alone, so the value "auto" shows that the host passed this session to the
  // provider.
  class ModeProvider : public testing::FullTestProvider, public ProviderGrokModeReader {
   public:
    std::string GrokRequestedMode(const Session& s) override {
      return s.id == "ses_1" ? "auto" : "";
    }
  };
  ModeProvider modes;
  host_.reset();
  Build(BaseOptions(), &modes);
  host_->ShowGrokRequestedMode(session);
  EXPECT_EQ(session.grok_requested_mode, "auto");
  // If encoding fails, value_or gives an empty text and the search fails the test without touching
  // a missing value.
  EXPECT_NE(domain::TaggedJSON(session).value_or("").find(R"("grok_requested_mode":"auto")"),
            std::string::npos);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
