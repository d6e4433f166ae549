/*
 * Tests the start-up coordinator with its real threads and short timings against two fakes: a
 * runtime that follows a script of connect outcomes and a manager that logs the changes applied to
 * it. A test sets eligibility and scripts, starts the tasks, waits until all three have cleared
 * their pending marks, and then compares the logs of connects, disconnects and applied changes.
 * Tests of a disable during an attempt skip that wait and act once the connect has begun. The
 * fakes lock their own state, since tasks and test call them at the same time.
 */
#include "sessionhost/startup/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <thread>

namespace darovidiz::sessionhost::host {
namespace {

using namespace std::chrono_literals;

// A fake session host: per host an optional current lease and a connected flag, and a script
// of connect outcomes (an empty script connects).
class FakeRuntime final : public StartupRuntime, public StartupMarks {
 public:
  // Logs the call before deciding, so refused stops are counted too. A refusal leaves the lease in
  // place, which makes the runtime still look present afterwards.
  Result<DisconnectedResponse> Disconnect(const sync::Context&, std::string_view host_id,
                                          std::string_view lease_id, int64_t) override {
    std::lock_guard lock(mu_);
    disconnects.push_back(std::string(host_id) + ":" + std::string(lease_id));
    if (refuse_disconnect) return errors::Fail(MakeFault("runtime_busy", 409, "busy"));
    leases_.erase(std::string(host_id));
    return DisconnectedResponse{};
  }
  // Takes the host's next scripted step, or grants "lease_" plus the host id when it has no
  // script.
  Result<RuntimeResponse> EnsureConnected(const sync::Context& ctx,
                                          std::string_view host_id) override {
    std::function<Result<RuntimeResponse>(const sync::Context&)> step;
    {
      std::lock_guard lock(mu_);
      connects.push_back(std::string(host_id));
      auto& script = scripts_[std::string(host_id)];
      if (!script.empty()) {
        step = script.front();
        // The last step stays in the script and repeats, so a script of one step answers every
        // attempt the same way.
        if (script.size() > 1) script.pop_front();
      }
    }
    // Runs without mu_, because a step may block until its context ends or call Grant, which takes
    // mu_ itself.
    if (step) return step(ctx);
    return Grant(host_id, "lease_" + std::string(host_id));
  }
  // Absent without a lease, exact when both id and generation match, and other in the remaining
  // cases. An empty lease therefore never gives exact while a runtime is present.
  StartupLeaseVerdict StartupLeaseState(std::string_view host_id, const Lease& lease) override {
    std::lock_guard lock(mu_);
    auto it = leases_.find(std::string(host_id));
    if (it != leases_.end()) {
      if (lease.lease_id.empty()) return StartupLeaseVerdict::kOther;
      return it->second.lease_id == lease.lease_id && it->second.generation == lease.generation
                 ? StartupLeaseVerdict::kExact
                 : StartupLeaseVerdict::kOther;
    }
    return StartupLeaseVerdict::kAbsent;
  }
  Status StartupWithAbsentRuntime(const sync::Context& ctx, std::string_view host_id,
                                  const std::function<Status()>& fn) override {
    DZ_TRY(ctx.Err());
    // The state call releases mu_ before fn runs, so fn may ask this fake for the lease state
    // again.
    if (StartupLeaseState(host_id, Lease{}) != StartupLeaseVerdict::kAbsent)
      return errors::Fail(StartupTeardownUncertain());
    return fn();
  }
  StartupMarks* Marks() override { return this; }
  // Keeps the marks in the order they came, as "codex+" when set and "codex-" when cleared.
  void SetStartupPending(std::string_view host_id, bool pending) override {
    std::lock_guard lock(mu_);
    marks.push_back(std::string(host_id) + (pending ? "+" : "-"));
  }

  // Gives the host a lease of generation 1 and replaces the one it had. Tests also call it
  // directly to play a connection made by someone else.
  RuntimeResponse Grant(std::string_view host_id, const std::string& lease_id) {
    std::lock_guard lock(mu_);
    RuntimeResponse r;
    r.receipt.host_id = std::string(host_id);
    r.receipt.lease_id = lease_id;
    r.receipt.generation = 1;
    leases_[std::string(host_id)] = r.receipt;
    return r;
  }
  void Script(const std::string& host,
              std::deque<std::function<Result<RuntimeResponse>(const sync::Context&)>> steps) {
    std::lock_guard lock(mu_);
    scripts_[host] = std::move(steps);
  }
  std::vector<std::string> Connects() {
    std::lock_guard lock(mu_);
    return connects;
  }
  std::vector<std::string> Disconnects() {
    std::lock_guard lock(mu_);
    return disconnects;
  }
  // How many start-up tasks have ended (each clears its host's pending mark).
  size_t Ended() {
    std::lock_guard lock(mu_);
    return std::count_if(marks.begin(), marks.end(),
                         [](const std::string& m) { return m.back() == '-'; });
  }

  std::mutex mu_;
  std::map<std::string, Lease> leases_;
  std::map<std::string, std::deque<std::function<Result<RuntimeResponse>(const sync::Context&)>>>
      scripts_;
  // Logs in call order, where a disconnect reads "host:lease".
  std::vector<std::string> connects, disconnects, marks;
  bool refuse_disconnect = false;
};

// A fake saved-connection manager: eligibility per host and a log of the mutations applied.
class FakeManager final : public LifecycleManager,
                          public StartupIntentSource,
                          public MutationValidator {
 public:
  Result<HostConnection> Connect(const sync::Context&, const StartupMutation& m) override {
    return Log("connect", m);
  }
  Result<std::vector<HostConnection>> Connections(const sync::Context&) override {
    return std::vector<HostConnection>{{"codex", "{}"}};
  }
  Result<HostConnection> Disconnect(const sync::Context&, const StartupMutation& m) override {
    return Log("disconnect", m);
  }
  Result<HostConnection> SetEnabled(const sync::Context&, const StartupMutation& m) override {
    // A mutation without a value is logged as "enable", in line with the coordinator forwarding
    // it.
    return Log(m.enabled.value_or(true) ? "enable" : "disable", m);
  }
  Result<bool> StartupEligible(const sync::Context& ctx, std::string_view host_id) override {
    // A cancelled context gives an error rather than false; the coordinator treats both as not
    // eligible.
    DZ_TRY(ctx.Err());
    std::lock_guard lock(mu);
    const int checks = ++eligibility_checks[std::string(host_id)];
    // With a limit of 1, the check before the connect passes and the one after it fails. That
    // plays a saved connection that changed during the connect.
    if (eligible_after_checks > 0 && checks > eligible_after_checks) return false;
    return eligible.contains(std::string(host_id));
  }
  Status ValidateMutation(const sync::Context&, const StartupMutation& m,
                          std::string_view) override {
    // One host id is refused, which is enough to show that validation comes before anything else
    // in a disable or disconnect.
    if (m.host_id == "unknown")
      return errors::Fail(
          MakeFault("unknown_host", 404, "The requested local host is not allow-listed."));
    return {};
  }
  Result<HostConnection> Log(const std::string& what, const StartupMutation& m) {
    // Called before mu is taken, so the hook may use this fake or the runtime freely.
    if (before_apply) before_apply(m);
    std::lock_guard lock(mu);
    applied.push_back(what + ":" + m.host_id);
    return HostConnection{m.host_id, "{}"};
  }
  std::vector<std::string> Applied() {
    std::lock_guard lock(mu);
    return applied;
  }

  std::mutex mu;
  std::set<std::string> eligible;
  std::map<std::string, int> eligibility_checks;
  // Each host's saved connection stops being eligible after this many checks (0: never).
  int eligible_after_checks = 0;
  std::vector<std::string> applied;
  // Run as a mutation is applied, before it is logged.
  std::function<void(const StartupMutation&)> before_apply;
};

// Keeps the relations the tests rely on: the wait for a task (300 ms) is longer than an attempt
// (200 ms) and than a stop (200 ms), and the proof limit of 80 ms leaves room for about eight
// polls of 10 ms.
StartupTimings Fast() {
  StartupTimings t;
  t.retry_delay = 5ms;
  t.attempt_limit = 200ms;
  t.proof_wait_limit = 80ms;
  t.proof_poll_delay = 10ms;
  t.stop_timeout = 200ms;
  t.wait_timeout = 300ms;
  return t;
}

// A fault with the given code; the coordinator decides on a retry by the code, so status and
// detail do not matter here.
Result<RuntimeResponse> Fails(const char* code) { return errors::Fail(MakeFault(code, 503, "x")); }

class StartupTest : public ::testing::Test {
 protected:
  void Build(StartupTimings t = Fast()) {
    auto c = StartupCoordinator::New(sync::Background(), &runtime_, &manager_, t);
    ASSERT_TRUE(c) << c.error().Message();
    coordinator_ = std::move(*c);
  }
  // Starts the tasks and waits for all three to end.
  void StartAndSettle() {
    // Expects three ended tasks, one for each entry of kStartupHosts. The 10 s limit keeps a stuck
    // task from hanging the test; the checks after it then fail instead.
    coordinator_->Start();
    auto [ctx, cancel] = sync::WithTimeout(sync::Background(), 10s);
    // Close would suppress the slots; wait for the tasks through the pending marks instead.
    while (!ctx.Done() && runtime_.Ended() < 3) ctx.WaitFor(2ms);
    cancel();
  }
  static StartupMutation Mutation(std::string host, std::optional<bool> enabled = std::nullopt) {
    StartupMutation m;
    m.host_id = std::move(host);
    m.enabled = enabled;
    return m;
  }

  FakeRuntime runtime_;
  FakeManager manager_;
  // Declared after the fakes, so it is destroyed first and joins its tasks while the fakes they
  // use still exist.
  std::unique_ptr<StartupCoordinator> coordinator_;
};

// Each manager gets one check further than the one before: null fails at once, the plain one lacks
// both extra interfaces, and the last one lacks only the validator.
TEST_F(StartupTest, ConstructionNeedsRuntimeAndAStrictManager) {
  struct Plain final : LifecycleManager {
    Result<HostConnection> Connect(const sync::Context&, const StartupMutation&) override {
      return HostConnection{};
    }
    Result<std::vector<HostConnection>> Connections(const sync::Context&) override {
      return std::vector<HostConnection>{};
    }
    Result<HostConnection> Disconnect(const sync::Context&, const StartupMutation&) override {
      return HostConnection{};
    }
    Result<HostConnection> SetEnabled(const sync::Context&, const StartupMutation&) override {
      return HostConnection{};
    }
  } plain;
  struct Intents final : LifecycleManager, StartupIntentSource {
    Result<HostConnection> Connect(const sync::Context&, const StartupMutation&) override {
      return HostConnection{};
    }
    Result<std::vector<HostConnection>> Connections(const sync::Context&) override {
      return std::vector<HostConnection>{};
    }
    Result<HostConnection> Disconnect(const sync::Context&, const StartupMutation&) override {
      return HostConnection{};
    }
    Result<HostConnection> SetEnabled(const sync::Context&, const StartupMutation&) override {
      return HostConnection{};
    }
    Result<bool> StartupEligible(const sync::Context&, std::string_view) override { return false; }
  } intents;
  const std::pair<LifecycleManager*, std::string> cases[] = {
      {nullptr, "session host startup requires runtime and companion lifecycle"},
      {&plain, "session host startup requires strict saved-intent inspection"},
      {&intents, "session host startup requires read-only mutation validation"},
  };
  for (const auto& [manager, want] : cases) {
    // Uses the default timings, since no coordinator is built and no task starts.
    auto c = StartupCoordinator::New(sync::Background(), &runtime_, manager);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), want);
  }
}

TEST_F(StartupTest, OnlyEligibleStartupHostsConnectAndKeepTheirLease) {
  // The second host is eligible but not among the start-up hosts, so it must not be connected.
  manager_.eligible = {"codex", "opencode"};
  Build();
  StartAndSettle();
  coordinator_->Start();  // a second start starts nothing
  EXPECT_EQ(runtime_.Connects(), std::vector<std::string>{"codex"});
  // The answer "other" to an empty lease shows that the runtime is still there after its task
  // ended.
  EXPECT_EQ(runtime_.StartupLeaseState("codex", {}), StartupLeaseVerdict::kOther);
  // Three hosts with one set and one cleared mark each give six. Hosts that are not eligible are
  // marked as well, because the mark is set before eligibility is read.
  EXPECT_EQ(runtime_.marks.size(), 6u);
  EXPECT_EQ(runtime_.marks[0], "codex+");
  // Disabling the kept runtime stops it first, then changes the configuration.
  auto disabled = coordinator_->SetEnabled(sync::Background(), Mutation("codex", false));
  ASSERT_TRUE(disabled) << disabled.error().Message();
  // The lease in the log comes from the receipt the task stored in its slot.
  EXPECT_EQ(runtime_.Disconnects(), std::vector<std::string>{"codex:lease_codex"});
  EXPECT_EQ(manager_.Applied(), std::vector<std::string>{"disable:codex"});
  ASSERT_TRUE(coordinator_->Close(sync::Background()));
  // A repeated Close is allowed and finds the tasks already ended.
  ASSERT_TRUE(coordinator_->Close(sync::Background()));
}

// Each case fails every attempt in the same way, so the number of connects shows whether the
// coordinator took the failure as worth a retry.
TEST_F(StartupTest, RetriesFollowTheFailureAndTheRuntimeState) {
  struct Case {
    const char* name;
    std::deque<std::function<Result<RuntimeResponse>(const sync::Context&)>> script;
    bool runtime_present;
    size_t want_attempts;
  };
  std::vector<Case> cases;
  // A busy runtime is tried at counts 0, 1 and 2 and then given up, which makes three connects.
  cases.push_back(
      {"busy three times", {[](const sync::Context&) { return Fails("runtime_busy"); }}, false, 3});
  // The code alone would allow a retry; the runtime that is present forbids it.
  cases.push_back({"unavailable while a runtime is not proved absent",
                   {[](const sync::Context&) { return Fails("runtime_unavailable"); }},
                   true,
                   1});
  cases.push_back({"a non-transient failure",
                   {[](const sync::Context&) { return Fails("acp_protocol"); }},
                   false,
                   1});
  // The step waits until the 200 ms attempt limit ends its context and returns that error. Three
  // such attempts and two delays of 5 ms take a little over 600 ms.
  cases.push_back({"an attempt out of its own time",
                   {[](const sync::Context& ctx) -> Result<RuntimeResponse> {
                     ctx.Wait();
                     return errors::Fail(ctx.Err().error());
                   }},
                   false,
                   3});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case keep the connect counts apart. The coordinator is declared after
    // them, so it joins its tasks before they go.
    FakeRuntime runtime;
    FakeManager manager;
    manager.eligible = {"codex"};
    runtime.Script("codex", std::move(c.script));
    // The blank lease is never matched against a receipt; its presence alone makes the state
    // "other" instead of absent.
    if (c.runtime_present) runtime.leases_["codex"] = Lease{};
    auto coordinator = StartupCoordinator::New(sync::Background(), &runtime, &manager, Fast());
    ASSERT_TRUE(coordinator);
    (*coordinator)->Start();
    auto [ctx, cancel] = sync::WithTimeout(sync::Background(), 10s);
    while (!ctx.Done() && runtime.Ended() < 3) ctx.WaitFor(2ms);
    cancel();
    EXPECT_EQ(runtime.Connects().size(), c.want_attempts);
  }
}

TEST_F(StartupTest, PendingAttestationIsWaitedForWithoutUsingAttempts) {
  manager_.eligible = {"claude_code"};
  // The single step repeats, so the attestation stays pending and the task ends when the proof
  // limit runs out.
  runtime_.Script("claude_code",
                  {[](const sync::Context&) { return Fails("provider_attestation_pending"); }});
  // 3 s of waiting at 10 ms a poll: well above the three transient attempts, even when a loaded
  // machine lets only a few of the polls run.
  StartupTimings t = Fast();
  t.proof_wait_limit = 3s;
  Build(t);
  StartAndSettle();
  // Transient failures stop at three connects, so a fourth shows that polls are not counted as
  // attempts.
  EXPECT_GT(runtime_.Connects().size(), 3u);
}

TEST_F(StartupTest, ALeaseNoLongerEligibleIsStoppedAtOnce) {
  manager_.eligible = {"codex"};
  // The task connects after its first check, fails the second and must then stop the lease it just
  // got.
  manager_.eligible_after_checks = 1;
  Build();
  StartAndSettle();
  EXPECT_EQ(runtime_.Disconnects(), std::vector<std::string>{"codex:lease_codex"});
  EXPECT_EQ(runtime_.StartupLeaseState("codex", {}), StartupLeaseVerdict::kAbsent);
}

TEST_F(StartupTest, AStopThatCannotBeProvedKeepsTheReceiptForTheNextDisable) {
  manager_.eligible = {"codex"};
  manager_.eligible_after_checks = 1;
  // The task's own stop is refused too, so it ends with the receipt kept in its slot.
  runtime_.refuse_disconnect = true;
  Build();
  StartAndSettle();
  // Tries the kept lease again and is refused again. The runtime's own code "runtime_busy" must
  // not reach the caller, who gets the coordinator's fault instead.
  auto refused = coordinator_->Disconnect(sync::Background(), Mutation("codex"));
  ASSERT_FALSE(refused);
  const Fault* f = AsFault(refused.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code, "runtime_teardown_uncertain");
  EXPECT_EQ(f->status, 409);
  EXPECT_TRUE(manager_.Applied().empty());
  runtime_.refuse_disconnect = false;
  // The same receipt now leads to a stop that works, which would not be possible had the failed
  // attempt dropped it.
  ASSERT_TRUE(coordinator_->Disconnect(sync::Background(), Mutation("codex")));
  EXPECT_EQ(manager_.Applied(), std::vector<std::string>{"disconnect:codex"});
}

TEST_F(StartupTest, ARuntimeUnderTheUsersOwnLeaseBlocksTheDisable) {
  manager_.eligible = {"codex"};
  Build();
  StartAndSettle();
  // Replaces the lease the task recorded. The receipt no longer matches, so the runtime counts as
  // someone else's.
  runtime_.Grant("codex", "lease_user");
  auto refused = coordinator_->SetEnabled(sync::Background(), Mutation("codex", false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsFault(refused.error())->code, "runtime_teardown_uncertain");
  // The coordinator must not even try to stop a runtime it did not start.
  EXPECT_TRUE(runtime_.Disconnects().empty());
  EXPECT_TRUE(manager_.Applied().empty());
}

TEST_F(StartupTest, ForwardedAndDirectMutations) {
  // Start is not called, so there are no slots and the start-up hosts take the path without a task
  // to wait for.
  Build();
  // Enabling is forwarded; a host outside the start-up hosts is applied without a runtime
  // check; a start-up host without a slot needs its runtime proved absent.
  ASSERT_TRUE(coordinator_->SetEnabled(sync::Background(), Mutation("codex", true)));
  ASSERT_TRUE(coordinator_->SetEnabled(sync::Background(), Mutation("codex")));
  // This host has a live runtime and its disconnect is still applied, because it is not a start-up
  // host.
  runtime_.Grant("opencode", "lease_o");
  ASSERT_TRUE(coordinator_->Disconnect(sync::Background(), Mutation("opencode")));
  // The same situation for a start-up host is refused, as its runtime must be absent before the
  // change.
  runtime_.Grant("grok_build", "lease_g");
  auto held = coordinator_->Disconnect(sync::Background(), Mutation("grok_build"));
  ASSERT_FALSE(held);
  EXPECT_EQ(AsFault(held.error())->code, "runtime_teardown_uncertain");
  // The fault comes from validation, before slots or runtimes are looked at.
  auto unknown = coordinator_->Disconnect(sync::Background(), Mutation("unknown"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(AsFault(unknown.error())->code, "unknown_host");
  // The two refused changes are missing from the log. Both enables appear, also the one without a
  // value.
  EXPECT_EQ(manager_.Applied(),
            (std::vector<std::string>{"enable:codex", "enable:codex", "disconnect:opencode"}));
}

// A disable that arrives while a connect attempt runs cancels the attempt first; whatever the
// attempt left is stopped by the task itself, and the configuration changes only once the
// runtime is proved absent.
TEST_F(StartupTest, ADisableMidAttemptStopsWhatTheAttemptLeft) {
  struct Case {
    const char* name;
    bool attempt_succeeds;  // after its cancellation, as a connect that finished anyway
    bool refuse_disconnect;
    std::vector<std::string> want_disconnects;
    bool want_applied;
  };
  const Case cases[] = {
      {"the attempt still connects", true, false, {"codex:lease_codex"}, true},
      // The task's own stop, then the disable's retry of the kept receipt.
      {"the attempt still connects and cannot be stopped",
       true,
       true,
       {"codex:lease_codex", "codex:lease_codex"},
       false},
      {"the attempt ends with its cancellation", false, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime runtime;
    FakeManager manager;
    manager.eligible = {"codex"};
    runtime.refuse_disconnect = c.refuse_disconnect;
    // Set inside the connect, so the disable below is sent while the attempt is surely running and
    // not before it.
    std::atomic<bool> entered{false};
    runtime.Script("codex", {[&](const sync::Context& ctx) -> Result<RuntimeResponse> {
                     entered = true;
                     ctx.Wait();  // until the disable cancels the slot
                     // Grants a lease after the cancellation. The task finds its slot suppressed
                     // and has to stop that lease itself.
                     if (c.attempt_succeeds) return runtime.Grant("codex", "lease_codex");
                     return errors::Fail(ctx.Err().error());
                   }});
    std::optional<StartupLeaseVerdict> at_apply;
    // Records the runtime's state at the moment the change is applied, which the logs alone could
    // not show.
    manager.before_apply = [&](const StartupMutation& m) {
      at_apply = runtime.StartupLeaseState(m.host_id, Lease{});
    };
    auto coordinator = StartupCoordinator::New(sync::Background(), &runtime, &manager, Fast());
    ASSERT_TRUE(coordinator);
    (*coordinator)->Start();
    auto [ctx, cancel] = sync::WithTimeout(sync::Background(), 10s);
    while (!ctx.Done() && !entered) ctx.WaitFor(1ms);
    cancel();
    // Returns after the task has ended, so the logs can be compared right away without waiting.
    auto disabled = (*coordinator)->SetEnabled(sync::Background(), Mutation("codex", false));
    EXPECT_EQ(runtime.Connects(), std::vector<std::string>{"codex"});  // never retried
    // When stops are refused, the task tries once and keeps the receipt, then the disable tries
    // once more: two entries for the same lease. When the attempt ends with its cancellation there
    // is no lease and no entry.
    EXPECT_EQ(runtime.Disconnects(), c.want_disconnects);
    if (c.want_applied) {
      ASSERT_TRUE(disabled) << disabled.error().Message();
      EXPECT_EQ(manager.Applied(), std::vector<std::string>{"disable:codex"});
      // Proves the order: the runtime was already gone when the saved configuration changed.
      EXPECT_EQ(at_apply, std::optional(StartupLeaseVerdict::kAbsent));
    } else {
      ASSERT_FALSE(disabled);
      const Fault* f = AsFault(disabled.error());
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->code, "runtime_teardown_uncertain");
      EXPECT_EQ(f->detail,
                "The saved host connection was retained because its startup runtime could not "
                "be proved stopped.");
      EXPECT_TRUE(manager.Applied().empty());
    }
    ASSERT_TRUE((*coordinator)->Close(sync::Background()));
  }
}

// Covers the time limit of the wait: the slot is cancelled, but its task does not react.
TEST_F(StartupTest, ATaskThatDoesNotEndInTimeKeepsTheConfiguration) {
  manager_.eligible = {"codex"};
  std::atomic<bool> release{false};
  runtime_.Script("codex", {[&](const sync::Context&) -> Result<RuntimeResponse> {
                    // Ignores its context, as a stuck connect would.
                    while (!release) std::this_thread::sleep_for(1ms);
                    return Fails("runtime_busy");
                  }});
  Build();
  coordinator_->Start();
  while (runtime_.Connects().empty()) std::this_thread::sleep_for(1ms);
  // Waits the full 300 ms. The caller's own context is still live, so the answer is the uncertain
  // fault and not a context error.
  auto refused = coordinator_->Disconnect(sync::Background(), Mutation("codex"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsFault(refused.error())->code, "runtime_teardown_uncertain");
  EXPECT_TRUE(manager_.Applied().empty());
  // Lets the connect return. The task then finds its slot cancelled and ends without using
  // "runtime_busy" for a retry.
  release = true;
  // Must come before the test returns, because the task reads the local flag by reference.
  ASSERT_TRUE(coordinator_->Close(sync::Background()));
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
