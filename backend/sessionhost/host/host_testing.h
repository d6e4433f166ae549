// Test helpers of the host: scripted test providers meeting the provider contract (one with
// every optional interface, one with the required operations only), a Core that counts its
// session reads, a runtime store wrapper that counts pending-work queries, and a fixture with a
// real runtime store and journal in a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/testing_service.h"
#include "sessionhost/host/host.h"
#include "sessionhost/runtimestore/runtime_store.h"
#include "sessionjournal/sessionjournal.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionhost::host {

// The tests' way into the host state: fn runs under the state lock with its marks and maps.
struct HostStateTestPeer {
  template <typename Fn>
  static void Edit(Host& host, Fn fn) {
    std::unique_lock lock(host.state_.mu);
    fn(host.state_.closed, host.state_.quiescing, host.state_.tearing_down, host.state_.activating,
       host.state_.leases, host.state_.capabilities, host.state_.runtime_ops);
  }
  // Registers a running turn of host_id under turn_key (held) or removes it.
  static void SetLiveTurn(Host& host, const std::string& turn_key, const std::string& host_id,
                          bool held) {
    std::unique_lock lock(host.state_.mu);
    if (!held) {
      host.state_.live_turns.erase(turn_key);
      return;
    }
    auto live = std::make_shared<LiveTurn>();
    live->identity.scope.host_id = host_id;
    live->cancel = [] {};
    host.state_.live_turns[turn_key] = live;
  }
  // Registers a running turn preparation under id (held) or removes it.
  static void SetPreparation(Host& host, const std::string& id, bool held) {
    std::unique_lock lock(host.state_.mu);
    if (held) {
      host.state_.preparation_cancels[id] = [] {};
    } else {
      host.state_.preparation_cancels.erase(id);
    }
  }
  // Keeps an outcome as one whose writes wait for space.
  static bool AddUnrecorded(Host& host, UnrecordedOutcome outcome) {
    return host.unrecorded_->Add(std::move(outcome));
  }
  // Sets the "MCP servers handed over" mark of a live turn; false when no such turn runs.
  static bool SetLiveTurnMCPActive(Host& host, std::string_view turn_key, bool active) {
    std::unique_lock lock(host.state_.mu);
    auto it = host.state_.live_turns.find(turn_key);
    if (it == host.state_.live_turns.end()) return false;
    it->second->mcp_active = active;
    return true;
  }
};

}  // namespace darovidiz::sessionhost::host

namespace darovidiz::sessionhost::host::testing {

inline constexpr int64_t kStartMS = 1760000000000;

// The required operations, scripted: Capabilities marks the host's runtime connected.
class TestProvider : public Provider {
 public:
  Result<Capability> Capabilities(const sync::Context&, std::string_view host_id) override {
    ++capability_calls;
    if (before_capabilities) before_capabilities(std::string(host_id));
    std::lock_guard lock(mu);
    if (capability_error) return errors::Fail(*capability_error);
    connected.insert(std::string(host_id));
    if (auto it = capabilities.find(std::string(host_id)); it != capabilities.end())
      return it->second;
    Capability cap;
    cap.host_id = std::string(host_id);
    cap.authenticated = true;
    return cap;
  }
  Result<ProviderOutcome> Submit(const sync::Context&, ProviderRequest) override {
    return errors::Fail(kErrUnsupported);
  }
  Result<ProviderOutcome> Observe(const sync::Context&, std::string_view) override {
    return errors::Fail(kErrUnsupported);
  }
  Result<bool> Cancel(const sync::Context&, std::string_view) override { return false; }
  Status Close(const sync::Context&) override {
    closed = true;
    return {};
  }

  bool IsConnected(const std::string& host) {
    std::lock_guard lock(mu);
    return connected.contains(host);
  }
  void SetConnected(const std::string& host, bool up) {
    std::lock_guard lock(mu);
    if (up) {
      connected.insert(host);
    } else {
      connected.erase(host);
    }
  }

  std::mutex mu;
  std::map<std::string, Capability> capabilities;
  std::optional<errors::Error> capability_error;
  std::set<std::string> connected;
  std::function<void(const std::string&)> before_capabilities;
  std::atomic<int> capability_calls{0};
  std::atomic<bool> closed{false};
};

// Every optional interface the lifecycle and readiness use.
class FullTestProvider : public TestProvider,
                         public ConfiguredProvider,
                         public AttestationProvider,
                         public MCPRequiredProvider,
                         public ProviderCapabilityRefresher,
                         public ProviderRuntimeReadiness,
                         public ProviderRuntimeStatus,
                         public ProviderRuntimeDisconnector,
                         public ProviderAccountStateReporter {
 public:
  bool Configured(std::string_view host_id) const override {
    return configured.contains(std::string(host_id));
  }
  std::pair<std::string, bool> AttestationStatus(std::string_view) const override {
    return attestation;
  }
  void RetryAttestation(std::string_view) override { ++retries; }
  bool RequiresSessionMCP() const override { return requires_mcp; }
  Result<Capability> RefreshCapabilities(const sync::Context& ctx,
                                         std::string_view host_id) override {
    ++refreshes;
    return Capabilities(ctx, host_id);
  }
  bool RuntimeReady(const sync::Context&, std::string_view) override {
    if (on_ready) on_ready();
    return ready;
  }
  bool RuntimeConnected(std::string_view host_id) override {
    return IsConnected(std::string(host_id));
  }
  Status DisconnectRuntime(const sync::Context&, std::string_view host_id) override {
    ++disconnects;
    if (disconnect_error) return errors::Fail(*disconnect_error);
    if (!stay_connected) SetConnected(std::string(host_id), false);
    return {};
  }
  std::pair<std::string, bool> ProviderAccountState(std::string_view) override { return account; }

  std::set<std::string> configured{"codex", "claude_code"};
  std::pair<std::string, bool> attestation{"", false};
  bool requires_mcp = false;
  std::atomic<bool> ready{true};
  // Run at each readiness check, before it answers.
  std::function<void()> on_ready;
  std::optional<errors::Error> disconnect_error;
  std::atomic<bool> stay_connected{false};
  std::pair<std::string, bool> account{"", false};
  std::atomic<int> retries{0}, refreshes{0}, disconnects{0};
};

// A disconnector that cannot tell whether the runtime runs.
class BlindTestProvider : public TestProvider, public ProviderRuntimeDisconnector {
 public:
  Status DisconnectRuntime(const sync::Context&, std::string_view) override { return {}; }
};

// A Core whose session read is counted; every other operation refuses.
class CountingCore : public core::fakes::RefusingService {
 public:
  errors::Result<core::SessionReceipt> GetSession(const core::CallContext&,
                                                  const core::CommandMeta& meta,
                                                  std::string_view session_id) override {
    ++calls;
    last_meta = meta;
    if (during_get) during_get();
    core::SessionReceipt r;
    r.session.session.session_id = std::string(session_id);
    return r;
  }
  std::atomic<int> calls{0};
  core::CommandMeta last_meta;
  std::function<void()> during_get;  // runs inside each session read
};

// The real store, with its pending-work query counted.
class CountingStore : public RuntimeStore, public DesktopPendingWorkStore {
 public:
  explicit CountingStore(SQLiteRuntimeStore* inner) : inner_(inner) {}
  Result<Session> Activate(const Context& ctx, const ActivateRequest& r) override {
    return inner_->Activate(ctx, r);
  }
  Result<TurnAdmission> AdmitTurn(const Context& ctx, const TurnAdmissionRequest& r) override {
    return inner_->AdmitTurn(ctx, r);
  }
  Result<Session> Ensure(const Context& ctx, std::string_view s, std::string_view h,
                         std::string_view o) override {
    return inner_->Ensure(ctx, s, h, o);
  }
  Result<Session> FailPreparing(const Context& ctx, const FailSegmentRequest& r) override {
    return inner_->FailPreparing(ctx, r);
  }
  Result<Session> Get(const Context& ctx, std::string_view s) override {
    return inner_->Get(ctx, s);
  }
  Result<Transition> AcknowledgeSwitch(const Context& ctx, std::string_view t, int64_t v) override {
    return inner_->AcknowledgeSwitch(ctx, t, v);
  }
  Result<std::optional<Transition>> GetTransition(const Context& ctx, std::string_view s,
                                                  std::string_view t) override {
    return inner_->GetTransition(ctx, s, t);
  }
  Result<std::string> ProviderHandle(const Context& ctx, std::string_view s, int64_t g) override {
    return inner_->ProviderHandle(ctx, s, g);
  }
  Result<std::vector<TurnAdmission>> RecoverTurnAdmissions(
      const Context& ctx, const std::function<bool(const TurnAdmission&)>& keep) override {
    return inner_->RecoverTurnAdmissions(ctx, keep);
  }
  Status ReleaseTurn(const Context& ctx, std::string_view s, std::string_view a) override {
    return inner_->ReleaseTurn(ctx, s, a);
  }
  Result<bool> HasPendingDesktopWork(const Context& ctx) override {
    ++queries;
    if (pending_error) return errors::Fail(*pending_error);
    return inner_->HasPendingDesktopWork(ctx);
  }
  std::atomic<int> queries{0};
  std::optional<errors::Error> pending_error;

 private:
  SQLiteRuntimeStore* inner_;
};

class HostFixture : public ::testing::Test {
 public:
  void SetUp() override {
    auto store = OpenRuntimeStore(sync::Background(), dir_.Join("runtime/session-runtime.db"),
                                  {"codex", "claude_code"});
    ASSERT_TRUE(store) << store.error().Message();
    sqlite_store_ = std::move(*store);
    store_ = std::make_unique<CountingStore>(sqlite_store_.get());
    auto journal = sessionjournal::Journal::New(dir_.Join("runtime/session-journal.db"));
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    journal_ = std::make_unique<JournalAdapter>(raw_journal_.get());
    clock_.Set(platform::time::Instant::FromUnixMillis(kStartMS));
  }
  void TearDown() override {
    host_.reset();
    if (raw_journal_) (void)raw_journal_->Close();
    if (sqlite_store_) (void)sqlite_store_->Close();
  }

  Options BaseOptions() {
    Options o;
    o.workspace.workspace_id = "ws_1";
    o.actor.actor_id = "actor_1";
    o.default_host_id = "codex";
    o.enforce_browser_headers = false;
    o.clock = &clock_;
    o.runtime_store = store_.get();
    return o;
  }
  // Builds the host over provider (the fixture's full provider by default).
  void Build(Options o, Provider* provider = nullptr) {
    auto host = Host::New(&core_, journal_.get(), provider ? provider : &provider_, std::move(o));
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
  }
  void Build() { Build(BaseOptions()); }
  void AdvanceMS(int64_t ms) { clock_.Advance(ms * 1'000'000); }

  testutil::TempDir dir_;
  platform::time::FixedClock clock_;
  std::unique_ptr<SQLiteRuntimeStore> sqlite_store_;
  std::unique_ptr<CountingStore> store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<JournalAdapter> journal_;
  CountingCore core_;
  FullTestProvider provider_;
  std::unique_ptr<Host> host_;
  sync::Context ctx_ = sync::Background();
};

// The fault code of a result's error, or "" when it holds no host fault.
template <class T>
std::string CodeOf(const Result<T>& r) {
  if (r) return "";
  const Fault* f = AsFault(r.error());
  return f ? f->code : "";
}
template <class T>
std::string DetailOf(const Result<T>& r) {
  if (r) return "";
  const Fault* f = AsFault(r.error());
  return f ? f->detail : "";
}

// What an outcome is: "ok"; "invalid", "conflict" or "ambiguous" for the host's sentinels; a
// host fault's code; else the error's message.
inline std::string KindOfError(const std::optional<errors::Error>& e) {
  if (!e) return "ok";
  if (errors::Is(*e, kErrInvalidRequest)) return "invalid";
  if (errors::Is(*e, kErrConflict)) return "conflict";
  if (errors::Is(*e, kErrAmbiguous)) return "ambiguous";
  if (const Fault* f = AsFault(*e)) return f->code;
  return e->Message();
}
template <class R>
std::string KindOf(const R& r) {
  return r ? "ok" : KindOfError(std::optional<errors::Error>(r.error()));
}

}  // namespace darovidiz::sessionhost::host::testing
