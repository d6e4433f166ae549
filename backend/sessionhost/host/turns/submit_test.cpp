// Turn submission end to end: the real Core on SQLite, the real policy controller with its
// budget ledger and intent journal, real runtime store and journal files, and a test provider
// fake that records what the host hands it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "acp/connection/failure_stage.h"
#include "platform/oracle/oracle.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/editreceipts/edit_verification.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/interactions/turn_interactions.h"
#include "sessionhost/host/public_reads.h"
#include "sessionhost/host/runtime_listings.h"
#include "sessionhost/host/turns/prepare_internal.h"
#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/host/turns/turn_testing.h"

namespace darovidiz::sessionhost::host {

// The host's asynchronous start with a completion callback, as in-process dispatch uses it;
// and a turn's preparation and execution apart, so that a test can change what lies between
// them, inside the runtime operation that Submit holds around both.
struct AsyncTurnTestPeer {
  static SubmitResult SubmitWith(Host& host, const std::string& session, TurnRequest request,
                                 Host::TurnCompletion on_complete) {
    return host.SubmitWith(sync::Background(), "codex", session, std::move(request), true,
                           std::move(on_complete));
  }
  struct Prepared {
    Lease lease;
    PreparedTurn turn;
  };
  static Result<Prepared> Prepare(Host& host, const std::string& session, TurnRequest request) {
    const Lease lease = DZ_TRY(host.BeginRuntimeOperation("codex"));
    Host::PrepareResult p =
        host.Prepare(sync::Background(), "codex", session, lease, std::move(request));
    if (p.error) {
      host.EndRuntimeOperation("codex");
      return errors::Fail(*p.error);
    }
    return Prepared{lease, std::move(p.turn)};
  }
  static SubmitResult Execute(Host& host, const sync::Context& ctx, Prepared& prepared) {
    SubmitResult r = host.Execute(ctx, prepared.lease, prepared.turn);
    host.EndRuntimeOperation("codex");
    return r;
  }
  // The deterministic failure of a prepared turn under its session's reset lock.
  static SubmitResult Fail(Host& host, std::string_view code, const errors::Error& cause,
                           Prepared& prepared) {
    auto lock = host.ResetLock(prepared.turn.session.id);
    std::shared_lock reset(*lock);
    SubmitResult r = host.CompleteDeterministicFailure(sync::Background(), code, cause,
                                                       prepared.lease, prepared.turn, &reset);
    host.EndRuntimeOperation("codex");
    return r;
  }
  // The project skill context a connected catalog would have stored for the host.
  static void StoreProjectSkill(Host& host, const std::string& host_id, SkillContext context) {
    std::unique_lock lock(host.state_.mu);
    host.state_.project_skill_contexts[host_id][context.id] = std::move(context);
  }
  static void AddSkill(Host& host, const std::string& host_id, CatalogEntry entry) {
    std::unique_lock lock(host.state_.mu);
    host.state_.catalogs[host_id].push_back(std::move(entry));
  }
  static bool Closed(Host& host) {
    std::shared_lock lock(host.state_.mu);
    return host.state_.closed;
  }
  // Registers a live record of the prepared turn as execution does, with its memory-fenced
  // cancel already landed when cancelled is set, arms its edits and unregisters it again.
  static ProviderRequest Arm(Host& host, Prepared& prepared, bool cancelled) {
    const std::string turn_id =
        CanonicalTurnID(prepared.turn.session.id, prepared.turn.request.idempotency_key);
    auto live = sync::WithCancel(sync::Background());
    auto record = std::make_shared<Host::LiveTurn>();
    record->cancel = live.cancel;
    record->identity = prepared.turn.identity;
    record->mcp_active = prepared.turn.verified_mcp_role != SessionMCPRole::kNone;
    record->memory_canceled = cancelled;
    record->context = live.ctx;
    {
      std::unique_lock lock(host.state_.mu);
      host.state_.live_turns[turn_id] = record;
    }
    ProviderRequest request;
    host.BeginOwnedEdits(live.ctx, turn_id, record, prepared.turn, request);
    {
      std::unique_lock lock(host.state_.mu);
      host.state_.live_turns.erase(turn_id);
    }
    if (record->edit_verifier) record->edit_verifier->End();
    live.cancel();
    return request;
  }
  using LivePtr = std::shared_ptr<Host::LiveTurn>;
  // Puts another record under the turn key, as a later turn of the same key would.
  static LivePtr ReplaceLive(Host& host, const std::string& turn_id) {
    auto other = std::make_shared<Host::LiveTurn>();
    other->mcp_active = true;
    std::unique_lock lock(host.state_.mu);
    host.state_.live_turns[turn_id] = other;
    return other;
  }
  static LivePtr TakeLive(Host& host, const std::string& turn_id) {
    std::unique_lock lock(host.state_.mu);
    auto it = host.state_.live_turns.find(turn_id);
    if (it == host.state_.live_turns.end()) return nullptr;
    auto taken = it->second;
    host.state_.live_turns.erase(it);
    return taken;
  }
  static size_t PreparationCancels(Host& host) {
    std::shared_lock lock(host.state_.mu);
    return host.state_.preparation_cancels.size();
  }
};

namespace {

using namespace runtimepolicy::controller::controller_testing;
using testing::CodeOf;

// The real controller as the budget port, with every release reason recorded; a receipt can be
// altered on its way back.
class RecordingBudget : public runtimepolicy::controller::BudgetPort {
 public:
  explicit RecordingBudget(runtimepolicy::controller::BudgetPort* real) : real_(real) {}
  bool RequiresPreparation(const core::RSIPolicyReceipt& r) const override {
    return real_->RequiresPreparation(r);
  }
  Result<runtimepolicy::controller::BudgetPreparedTurn> Prepare(
      const core::CallContext& ctx,
      const runtimepolicy::controller::BudgetPrepareRequest& r) override {
    ++prepares;
    auto got = real_->Prepare(ctx, r);
    if (got && alter) alter(*got);
    return got;
  }
  Status Settle(const core::CallContext& ctx,
                const runtimepolicy::controller::BudgetPreparedTurn& p,
                const runtimepolicy::controller::BudgetOutcome& o) override {
    if (fail_settle) return errors::Fail(errors::Error("settlement refused"));
    Status s = real_->Settle(ctx, p, o);
    if (after_settle) after_settle();
    return s;
  }
  Status HoldAmbiguous(const core::CallContext& ctx,
                       const runtimepolicy::controller::BudgetPreparedTurn& p,
                       std::string_view reason) override {
    Status s = real_->HoldAmbiguous(ctx, p, reason);
    if (after_hold) after_hold();
    return s;
  }
  Status Release(const core::CallContext& ctx,
                 const runtimepolicy::controller::BudgetPreparedTurn& p,
                 std::string_view reason) override {
    reasons.emplace_back(reason);
    if (fail_release) return errors::Fail(errors::Error("release refused"));
    Status s = real_->Release(ctx, p, reason);
    if (after_release) after_release();
    return s;
  }
  std::function<void(runtimepolicy::controller::BudgetPreparedTurn&)> alter;
  bool fail_settle = false;
  bool fail_release = false;
  std::function<void()> after_settle, after_hold, after_release;
  std::vector<std::string> reasons;
  int prepares = 0;

 private:
  runtimepolicy::controller::BudgetPort* real_;
};

// The real Core's session read, changed on its way back (a retired mode, a paused root goal).
class AlteringCore : public core::fakes::RefusingService {
 public:
  explicit AlteringCore(core::Service* real) : real_(real) {}
  Result<core::SessionReceipt> GetSession(const core::CallContext& ctx,
                                          const core::CommandMeta& meta,
                                          std::string_view session_id) override {
    auto got = real_->GetSession(ctx, meta, session_id);
    ++reads;
    if (got && alter) alter(*got, reads);
    return got;
  }
  std::function<void(core::SessionReceipt&, int)> alter;
  int reads = 0;

 private:
  core::Service* real_;
};

// A descriptor factory that fails, or waits until released, on demand.
class GatedDescriptorFactory : public testing::TestDescriptorFactory {
 public:
  Result<acp::MCPServerStdio> Descriptor(const sync::Context& ctx,
                                         const MCPDescriptorRequest& r) override {
    {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      if (fail_next) {
        fail_next = false;
        return errors::Fail(errors::Error("descriptor factory unavailable"));
      }
      while (!open && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return TestDescriptorFactory::Descriptor(ctx, r);
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = true;
  bool fail_next = false;
};

class SubmitTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    auto store =
        OpenRuntimeStore(sync::Background(), RuntimePath(), {"codex", "claude_code", "grok_build"});
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    auto journal = sessionjournal::Journal::New(JournalPath());
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    journal_ = std::make_unique<JournalAdapter>(raw_journal_.get());
    provider_.capabilities["codex"] = testing::ModelsCapability("codex");
    provider_.requires_mcp = true;
  }
  void TearDown() override {
    if (host_) (void)host_->Close(sync::Background());
    host_.reset();
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    ControllerTest::TearDown();
  }

  std::string RuntimePath() const { return dir_.Join("runtime/session-runtime.db"); }
  std::string JournalPath() const { return dir_.Join("runtime/session-journal.db"); }

  Options HostOptions() {
    Options o;
    o.workspace.workspace_id = "ws-1";
    o.actor.actor_id = "user-1";
    o.actor.kind = "human";
    o.default_host_id = "codex";
    o.clock = &clock_;
    o.runtime_store = runtime_store_.get();
    o.budget = controller_.get();
    o.policy_resolver = controller_.get();
    o.mcp_descriptor_factory = &factory_;
    return o;
  }
  void BuildHost(Options o, core::Service* core = nullptr) {
    auto host =
        Host::New(core ? core : &*service_, journal_override_ ? journal_override_ : journal_.get(),
                  provider_override_ ? provider_override_ : &provider_, std::move(o));
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    auto up = host_->Connect(sync::Background(), "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
  }
  void BuildHost() { BuildHost(HostOptions()); }

  // A session bound to a new active root goal.
  std::string BoundSession(const std::string& session = "session-1") {
    core::CreateGoalCommand cmd;
    cmd.title = "Ship the parser";
    cmd.description = "Make the parser fast";
    cmd.status = "active";
    domain::CompletionCriterion c;
    c.criterion_id = "c-1";
    c.description = "benchmarks pass";
    c.updated_at = now_;
    cmd.criteria = {c};
    auto made = service_->CreateGoal(core::CallContext(), Meta("goal-" + session, session), cmd);
    EXPECT_TRUE(made) << made.error().Message();
    return session;
  }

  TurnRequest Request(std::string key, std::string input = "Fix the parser") {
    TurnRequest r;
    r.idempotency_key = std::move(key);
    r.input = std::move(input);
    r.model = "gpt-5";
    return r;
  }

  std::string RuntimeSQL(const std::string& q) { return Sqlite(RuntimePath(), q); }
  std::string JournalSQL(const std::string& q) { return Sqlite(JournalPath(), q); }
  std::string LedgerSQL(const std::string& q) { return Sqlite(LedgerPath(), q); }
  // The journal status of a key and its receipt's status.
  std::string Outcome(const std::string& key) {
    return JournalSQL(
        "SELECT status || ':' || coalesce(json_extract(CAST(receipt AS TEXT), '$.status'), '') "
        "FROM session_turn_journal WHERE idempotency_key = '" +
        key + "'");
  }

  // The journal's event kinds and stages of a turn, in order.
  std::vector<std::string> Events(const sessionjournal::Identity& identity) {
    auto progress = raw_journal_->Progress(sync::Background(), identity, 0);
    EXPECT_TRUE(progress) << progress.error().Message();
    std::vector<std::string> out;
    if (!progress) return out;
    for (const auto& e : progress->events) {
      std::string s = e.event.kind;
      if (e.event.execution) s += ":" + e.event.execution->stage;
      if (!e.event.phase.empty()) s += ":" + e.event.phase;
      out.push_back(s);
    }
    return out;
  }

  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<JournalAdapter> journal_;
  Journal* journal_override_ = nullptr;
  testing::RecordingTestProvider* provider_override_ = nullptr;
  testing::RecordingTestProvider provider_;
  testing::TestDescriptorFactory factory_;
  std::unique_ptr<Host> host_;
};

// A bound Base session whose first turn carries a token cap: the preparation row becomes an
// admission, the journal shows ownership, admitted and the model's admission in order, the
// ledger reserves and settles the turn, and the provider gets the escaped binding frame and the
// parent framework. A repeat replays without any new row, reservation or event.
TEST_F(SubmitTest, BoundBaseSessionWithCapRunsOnceAndReplays) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  TurnRequest request = Request("turn-1");
  request.policy_intent.text =
      R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, request, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(done.status.status, "completed");
  ASSERT_TRUE(done.status.turn);
  EXPECT_EQ(done.status.turn->id, CanonicalTurnID(session, "turn-1"));

  ASSERT_EQ(provider_.Requests().size(), 1u);
  const ProviderRequest sent = provider_.Requests()[0];
  // The provider prompt opens with the whole binding text, the application prompt with the
  // snapshot's title line; both frame the same snapshot.
  EXPECT_NE(sent.prompt.find("not completion evidence.\n<vantorel_core_binding>{"),
            std::string::npos);
  EXPECT_TRUE(sent.application_prompt.starts_with(
      "Vantorel Core binding snapshot.\n<vantorel_core_binding>{"));
  EXPECT_NE(sent.application_prompt.find("\"root_title\":\"Ship the parser\""), std::string::npos);
  EXPECT_NE(sent.application_prompt.find("User request:\nFix the parser"), std::string::npos);
  EXPECT_EQ(sent.framework.version, "vantorel-framework-5");
  EXPECT_TRUE(acp::ValidateOffer(sent.framework));
  EXPECT_EQ(sent.session_mcp_role, SessionMCPRole::kParent);
  ASSERT_EQ(sent.mcp_servers.size(), 1u);
  EXPECT_EQ(sent.mcp_servers[0].name, "vantorel");
  EXPECT_EQ(sent.prompt_context.user_text, "Fix the parser");
  ASSERT_EQ(sent.prompt_context.read_only.size(), 1u);
  EXPECT_EQ(sent.prompt_context.read_only[0].kind, "own_continuity");

  // Preparation transferred into an admission, released at the end.
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations"), "0\n");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions"), "0\n");
  const sessionjournal::Identity identity = [&] {
    sessionjournal::Identity id;
    id.scope = {"ws-1", "user-1", "codex"};
    id.session_handle = RuntimeSegmentJournalKey(session, 1);
    id.idempotency_key = "turn-1";
    id.request_fingerprint = *RequestFingerprint(request);
    return id;
  }();
  const std::vector<std::string> events = Events(identity);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "execution:ownership");
  EXPECT_EQ(events[1], "phase:admitted");
  EXPECT_EQ(events[2], "execution:admission");
  EXPECT_EQ(JournalSQL("SELECT status FROM session_turn_journal"), "completed\n");
  EXPECT_EQ(LedgerSQL("SELECT turn_id, status FROM rsi_budget_turn"),
            CanonicalTurnID(session, "turn-1") + "|settled\n");

  // The same request again: the journal's answer, nothing new anywhere.
  const std::string ledger = LedgerSQL("SELECT * FROM rsi_budget_turn");
  const size_t event_count = Events(identity).size();
  SubmitResult again = host_->Submit(sync::Background(), "codex", session, request, false);
  ASSERT_FALSE(again.error) << again.error->Message();
  EXPECT_EQ(again.status.status, "completed");
  EXPECT_EQ(provider_.Requests().size(), 1u);
  EXPECT_EQ(LedgerSQL("SELECT * FROM rsi_budget_turn"), ledger);
  EXPECT_EQ(Events(identity).size(), event_count);
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations"), "0\n");
  EXPECT_EQ(host_->RuntimeOps("codex"), 0);

  // The same key with another request.
  TurnRequest other = request;
  other.input = "Something else";
  SubmitResult conflict = host_->Submit(sync::Background(), "codex", session, other, false);
  ASSERT_TRUE(conflict.error);
  EXPECT_TRUE(errors::Is(*conflict.error, kErrConflict));
}

// The lease outlives the process it was issued for: once the runtime's process is gone, a new
// turn on that lease is refused as not connected before anything is reserved, journalled or
// sent; the answer of a turn already run is still replayed.
TEST_F(SubmitTest, ATurnOnTheLeaseOfAGoneProcessIsRefusedAsNotConnected) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  TurnRequest first = Request("turn-1");
  first.policy_intent.text =
      R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, first, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  const std::string ledger = LedgerSQL("SELECT * FROM rsi_budget_turn");
  const std::string journal = JournalSQL("SELECT count(*) FROM session_turn_journal");

  provider_.SetConnected("codex", false);
  TurnRequest second = first;
  second.idempotency_key = "turn-2";
  second.expected_generation = done.status.session.generation;
  SubmitResult refused = host_->Submit(sync::Background(), "codex", session, second, false);
  ASSERT_TRUE(refused.error);
  const Fault* fault = AsFault(*refused.error);
  ASSERT_NE(fault, nullptr) << refused.error->Message();
  EXPECT_EQ(fault->code, "runtime_not_connected");
  EXPECT_EQ(fault->status, 409);
  EXPECT_EQ(fault->detail, "The selected runtime process is not connected.");
  EXPECT_EQ(provider_.Requests().size(), 1u);
  EXPECT_EQ(LedgerSQL("SELECT * FROM rsi_budget_turn"), ledger);
  EXPECT_EQ(JournalSQL("SELECT count(*) FROM session_turn_journal"), journal);
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations"), "0\n");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions"), "0\n");
  EXPECT_EQ(host_->RuntimeOps("codex"), 0);

  SubmitResult replayed = host_->Submit(sync::Background(), "codex", session, first, false);
  ASSERT_FALSE(replayed.error) << replayed.error->Message();
  EXPECT_EQ(replayed.status.status, "completed");
}

// A private MCP grant holds only for the live runtime of its session: its host, the session's
// generation and the host's current, unexpired lease.
TEST_F(SubmitTest, PrivateGrantsBelongToTheLiveRuntime) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, Request("turn-1"), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  auto lease = host_->CurrentLease("codex");
  ASSERT_TRUE(lease) << lease.error().Message();
  auto runtime = runtime_store_->Get(sync::Background(), session);
  ASSERT_TRUE(runtime) << runtime.error().Message();
  const int64_t generation = runtime->generation;
  ASSERT_GT(generation, 0);
  auto ok = host_->VerifyPrivateMCPGrant(sync::Background(), "codex", session, generation,
                                         lease->lease_id);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE(ok->has_value());
  struct Case {
    const char* name;
    std::string host, session, lease;
    int64_t generation;
    std::string want;  // fault code, or "invalid" / "conflict"
  };
  const std::vector<Case> cases = {
      {"generation 0", "codex", session, lease->lease_id, 0, "invalid"},
      {"host id not a word", "Codex", session, lease->lease_id, generation, "invalid"},
      {"stale generation", "codex", session, lease->lease_id, generation + 1,
       "runtime_generation_stale"},
      {"another host", "claude_code", session, lease->lease_id, generation, "conflict"},
      {"a replaced lease", "codex", session, "lease-other", generation, "runtime_lease_mismatch"},
      // A lease id is a key: no dots, colons or at signs, at most 128 characters.
      {"lease id with a dot", "codex", session, "lease.other", generation, "invalid"},
      {"lease id with a colon", "codex", session, "lease:other", generation, "invalid"},
      {"lease id of 129 characters", "codex", session, "l" + std::string(128, 'x'), generation,
       "invalid"},
      {"lease id of 128 characters", "codex", session, "l" + std::string(127, 'x'), generation,
       "runtime_lease_mismatch"},
  };
  for (const Case& c : cases) {
    auto r =
        host_->VerifyPrivateMCPGrant(sync::Background(), c.host, c.session, c.generation, c.lease);
    ASSERT_FALSE(r) << c.name;
    std::string got = CodeOf(r);
    if (got.empty()) {
      got = errors::Is(r.error(), kErrInvalidRequest) ? "invalid"
            : errors::Is(r.error(), kErrConflict)     ? "conflict"
                                                      : r.error().Message();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  now_ = now_.AddMicros(3'600'000'000);  // the host reads the same clock
  EXPECT_EQ(CodeOf(host_->VerifyPrivateMCPGrant(sync::Background(), "codex", session, generation,
                                                lease->lease_id)),
            "runtime_lease_expired");
}

// An expired lease still carries the work running on it: a preparation checks a grant in its own
// context, and a running turn that handed the agent its MCP servers keeps its grants valid; each
// renews the lease. Without either, the grant is refused.
TEST_F(SubmitTest, AnExpiredLeaseStillCarriesTheWorkRunningOnIt) {
  class CheckingFactory : public testing::TestDescriptorFactory {
   public:
    Result<acp::MCPServerStdio> Descriptor(const sync::Context& ctx,
                                           const MCPDescriptorRequest& r) override {
      if (during) during(ctx, r);
      return TestDescriptorFactory::Descriptor(ctx, r);
    }
    std::function<void(const sync::Context&, const MCPDescriptorRequest&)> during;
  };
  CheckingFactory factory;
  std::vector<std::string> seen;
  auto check = [&](const sync::Context& ctx, const MCPDescriptorRequest& r) {
    auto got = host_->VerifyPrivateMCPGrant(ctx, r.host_id, r.session_id, r.expected_generation,
                                            r.lease.lease_id);
    seen.push_back(got ? "accepted" : CodeOf(got));
  };
  factory.during = [&](const sync::Context& ctx, const MCPDescriptorRequest& r) {
    now_ = now_.AddMicros(3'600'000'000);  // the lease expires while the turn prepares
    check(sync::Background(), r);          // no running work vouches for it
    check(ctx, r);                         // the preparation's own context does, and renews it
    check(sync::Background(), r);          // renewed
  };
  Options o = HostOptions();
  o.mcp_descriptor_factory = &factory;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, Request("turn-1"), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"runtime_lease_expired", "accepted", "accepted"}));

  // A running turn with its MCP servers: the grant holds past the lease's expiry and renews it.
  factory.during = nullptr;
  provider_.answer = "slow";
  TurnRequest second = Request("turn-2");
  second.expected_generation = done.status.session.generation;
  SubmitResult pending = host_->Submit(sync::Background(), "codex", session, second, true);
  ASSERT_FALSE(pending.error) << pending.error->Message();
  provider_.WaitSubmitted(2);
  now_ = now_.AddMicros(3'600'000'000);
  auto lease = host_->CurrentLease("codex");
  EXPECT_EQ(CodeOf(lease), "runtime_lease_expired");
  auto runtime = runtime_store_->Get(sync::Background(), session);
  ASSERT_TRUE(runtime) << runtime.error().Message();
  MCPDescriptorRequest r;
  r.host_id = "codex";
  r.session_id = session;
  r.expected_generation = runtime->generation;
  r.lease.lease_id = factory.last.lease.lease_id;
  check(sync::Background(), r);
  EXPECT_EQ(seen.back(), "accepted");
  EXPECT_TRUE(host_->CurrentLease("codex")) << "the grant renewed the lease";
  provider_.Release();
  provider_.WaitReturned(2);
  ASSERT_TRUE(host_->Close(sync::Background()));
}

// The host's own state refuses a grant whose session, segment and lease all match: closed, the
// runtime tearing down, a lease of another workspace or agent, a segment of another generation.
TEST_F(SubmitTest, PrivateGrantRefusalsOfTheHostState) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, Request("turn-1"), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  const Lease lease = *host_->CurrentLease("codex");
  const int64_t generation = done.status.session.generation;
  auto grant = [&] {
    auto got = host_->VerifyPrivateMCPGrant(sync::Background(), "codex", session, generation,
                                            lease.lease_id);
    if (got) return std::string("accepted");
    const std::string code = CodeOf(got);
    return code.empty() ? (errors::Is(got.error(), kErrConflict) ? std::string("conflict")
                                                                 : got.error().Message())
                        : code;
  };
  ASSERT_EQ(grant(), "accepted");
  struct Case {
    const char* name;
    std::function<void(bool&, std::map<std::string, bool, std::less<>>&, Lease&)> edit;
    std::string sql;  // a change to the runtime store, undone after the case
    std::string undo;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"host closed", [](bool& closed, auto&, Lease&) { closed = true; }, "", "",
       "runtime_unavailable"},
      {"runtime tearing down", [](bool&, auto& tearing, Lease&) { tearing["codex"] = true; }, "",
       "", "runtime_teardown_uncertain"},
      {"lease of another workspace", [](bool&, auto&, Lease& l) { l.workspace_id = "ws-2"; }, "",
       "", "runtime_lease_mismatch"},
      {"lease of another agent", [](bool&, auto&, Lease& l) { l.agent_id = "agent-other"; }, "", "",
       "runtime_lease_mismatch"},
      {"lease of another host", [](bool&, auto&, Lease& l) { l.host_id = "claude_code"; }, "", "",
       "runtime_lease_mismatch"},
      {"segment of another generation", nullptr,
       "UPDATE runtime_segments SET generation = generation + 1 WHERE session_id = '" + session +
           "' AND status = 'active'",
       "UPDATE runtime_segments SET generation = generation - 1 WHERE session_id = '" + session +
           "' AND status = 'active'",
       "conflict"},
  };
  for (const Case& c : cases) {
    if (c.edit) {
      HostStateTestPeer::Edit(
          *host_, [&](bool& closed, bool&, auto& tearing, auto&, auto& leases, auto&, auto&) {
            c.edit(closed, tearing, leases["codex"]);
          });
    }
    if (!c.sql.empty()) RuntimeSQL(c.sql);
    EXPECT_EQ(grant(), c.want) << c.name;
    if (!c.undo.empty()) RuntimeSQL(c.undo);
    HostStateTestPeer::Edit(
        *host_, [&](bool& closed, bool&, auto& tearing, auto&, auto& leases, auto&, auto&) {
          closed = false;
          tearing.clear();
          leases["codex"] = lease;
        });
    EXPECT_EQ(grant(), "accepted") << "restored after " << c.name;
  }
}

// An expired lease is carried only by the preparation of this very call: its own record, still
// running, of the segment's generation and ordinal, under the lease's generation.
TEST_F(SubmitTest, OnlyTheRunningPreparationItselfCarriesAnExpiredLease) {
  class CheckingFactory : public testing::TestDescriptorFactory {
   public:
    Result<acp::MCPServerStdio> Descriptor(const sync::Context& ctx,
                                           const MCPDescriptorRequest& r) override {
      if (during) during(ctx, r);
      return TestDescriptorFactory::Descriptor(ctx, r);
    }
    std::function<void(const sync::Context&, const MCPDescriptorRequest&)> during;
  };
  CheckingFactory factory;
  std::vector<std::string> seen, control;
  bool ran = false;
  factory.during = [&](const sync::Context& ctx, const MCPDescriptorRequest& r) {
    if (ran) return;
    ran = true;
    now_ = now_.AddMicros(3'600'000'000);  // the lease expires while the turn prepares
    auto check = [&](const sync::Context& c) {
      auto got = host_->VerifyPrivateMCPGrant(c, r.host_id, r.session_id, r.expected_generation,
                                              r.lease.lease_id);
      return got ? std::string("accepted") : CodeOf(got);
    };
    const TrustedTurnPreparation* own = TrustedPreparationOf(ctx);
    ASSERT_NE(own, nullptr);
    const TrustedTurnPreparation base = *own;
    struct Vouch {
      const char* name;
      std::function<void(TrustedTurnPreparation&)> alter;
    };
    const std::vector<Vouch> vouches = {
        {"another preparation id", [](auto& t) { t.preparation_id += "-other"; }},
        {"another owner", [](auto& t) { t.owner_id += "-other"; }},
        {"another session", [](auto& t) { t.session_id = "session-other"; }},
        {"another host", [](auto& t) { t.host_id = "claude_code"; }},
        {"another lease", [](auto& t) { t.lease_id = "lease-other"; }},
        {"another generation", [](auto& t) { ++t.generation; }},
        {"another ordinal", [](auto& t) { ++t.ordinal; }},
        {"another lease generation", [](auto& t) { ++t.lease_generation; }},
    };
    for (const Vouch& v : vouches) {
      TrustedTurnPreparation t = base;
      v.alter(t);
      seen.push_back(std::string(v.name) + ": " +
                     check(sync::WithValue(sync::Background(), &kTrustedTurnPreparationKey, t)));
    }
    // The stored record no longer the one that vouches.
    const std::string where = " WHERE session_id = '" + r.session_id + "'";
    struct Stored {
      const char* name;
      std::string change, undo;
    };
    const std::vector<Stored> stored = {
        {"stored retryable", "status = 'retryable'", "status = 'running'"},
        {"stored of another owner", "owner_id = owner_id || '-other'",
         "owner_id = '" + base.owner_id + "'"},
        {"stored of another generation", "generation = generation + 1",
         "generation = generation - 1"},
        {"stored of another ordinal", "ordinal = ordinal + 1", "ordinal = ordinal - 1"},
    };
    for (const Stored& s : stored) {
      RuntimeSQL("UPDATE runtime_turn_preparations SET " + s.change + where);
      seen.push_back(std::string(s.name) + ": " + check(ctx));
      RuntimeSQL("UPDATE runtime_turn_preparations SET " + s.undo + where);
    }
    control.push_back(check(ctx));  // the preparation itself, which renews the lease
  };
  Options o = HostOptions();
  o.mcp_descriptor_factory = &factory;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, Request("turn-1"), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "another preparation id: runtime_lease_expired",
                      "another owner: runtime_lease_expired",
                      "another session: runtime_lease_expired",
                      "another host: runtime_lease_expired",
                      "another lease: runtime_lease_expired",
                      "another generation: runtime_lease_expired",
                      "another ordinal: runtime_lease_expired",
                      "another lease generation: runtime_lease_expired",
                      "stored retryable: runtime_lease_expired",
                      "stored of another owner: runtime_lease_expired",
                      "stored of another generation: runtime_lease_expired",
                      "stored of another ordinal: runtime_lease_expired",
                  }));
  EXPECT_EQ(control, (std::vector<std::string>{"accepted"}));
}

// A root session's live turn carries its expired lease only while a runtime operation runs.
TEST_F(SubmitTest, ARootTurnCarriesAnExpiredLeaseOnlyDuringRuntimeWork) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, Request("turn-1"), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  provider_.answer = "slow";
  TurnRequest second = Request("turn-2");
  second.expected_generation = done.status.session.generation;
  SubmitResult pending = host_->Submit(sync::Background(), "codex", session, second, true);
  ASSERT_FALSE(pending.error) << pending.error->Message();
  provider_.WaitSubmitted(2);
  now_ = now_.AddMicros(3'600'000'000);
  const Lease lease =
      *host_->RetainedLease("codex", factory_.last.lease.lease_id, factory_.last.lease.generation);
  auto grant = [&] {
    auto got = host_->VerifyPrivateMCPGrant(sync::Background(), "codex", session,
                                            done.status.session.generation, lease.lease_id);
    return got ? std::string("accepted") : CodeOf(got);
  };
  int64_t ops = 0;
  HostStateTestPeer::Edit(*host_, [&](bool&, bool&, auto&, auto&, auto&, auto&, auto& runtime_ops) {
    ops = runtime_ops["codex"];
    runtime_ops.erase("codex");
  });
  ASSERT_GT(ops, 0);
  EXPECT_EQ(grant(), "runtime_lease_expired") << "no runtime operation runs";
  HostStateTestPeer::Edit(*host_, [&](bool&, bool&, auto&, auto&, auto&, auto&, auto& runtime_ops) {
    runtime_ops["codex"] = ops;
  });
  EXPECT_EQ(grant(), "accepted");
  provider_.Release();
  provider_.WaitReturned(2);
  ASSERT_TRUE(host_->Close(sync::Background()));
}

// An asynchronous submission answers "pending" at once; the turn runs in its own task.
TEST_F(SubmitTest, AsynchronousSubmissionAnswersPending) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  provider_.answer = "slow";
  SubmitResult pending = host_->Submit(sync::Background(), "codex", session, Request("a-1"), true);
  ASSERT_FALSE(pending.error) << pending.error->Message();
  EXPECT_EQ(pending.status.status, "pending");
  EXPECT_FALSE(pending.status.turn);
  ASSERT_TRUE(pending.status.progress);
  provider_.WaitSubmitted(1);
  provider_.Release();
  provider_.WaitReturned(1);
  ASSERT_TRUE(host_->Close(sync::Background()));
  EXPECT_EQ(Outcome("a-1"), "completed:completed\n");
  EXPECT_EQ(host_->RuntimeOps("codex"), 0);
}

std::string Code(const SubmitResult& r) {
  if (!r.error) return "";
  const Fault* f = AsFault(*r.error);
  return f ? f->code + " " + std::to_string(f->status) + " " + f->detail : r.error->Message();
}

// Refusals before the claim leave no runtime store, journal or budget record.
TEST_F(SubmitTest, EarlyRefusalsLeaveNoRecord) {
  AlteringCore retired(&*service_);
  retired.alter = [](core::SessionReceipt& s, int) { s.rsi_policy.mode = "rsi_auto"; };
  struct Case {
    const char* name;
    std::function<void(Options&, TurnRequest&)> setup;
    core::Service* core;
    std::string want;  // a fault, or the text of a sentinel
  };
  const Case cases[] = {
      {"retired session policy", [](Options&, TurnRequest&) {}, &retired,
       "rsi_retired 410 This session retains a retired RSI policy and cannot start provider "
       "work."},
      {"retired intent",
       [](Options&, TurnRequest& r) {
         r.policy_intent.text = R"({"schema_version":2,"mode":"rsi_auto"})";
       },
       nullptr, "rsi_retired 410 RSI behavior and kernel execution were retired."},
      {"duplicate intent keys",
       [](Options&, TurnRequest& r) {
         r.policy_intent.text =
             R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1,"max_session_tokens":2})";
       },
       nullptr, "invalid session host request"},
      {"intent of invalid UTF-8",
       [](Options&, TurnRequest& r) { r.policy_intent.text = "{\"mode\":\"base\xff\"}"; }, nullptr,
       "invalid session host request"},
      {"no descriptor factory",
       [](Options& o, TurnRequest&) { o.mcp_descriptor_factory = nullptr; }, nullptr,
       "runtime_capability_rejected 503 The session-bound Vantorel MCP bridge is unavailable."},
      {"blank input", [](Options&, TurnRequest& r) { r.input = "  "; }, nullptr,
       "invalid session host request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = HostOptions();
    TurnRequest r = Request("early-1");
    c.setup(o, r);
    host_.reset();
    const bool no_factory = o.mcp_descriptor_factory == nullptr;
    provider_.requires_mcp = !no_factory;  // connect first; the requirement comes after
    ASSERT_NO_FATAL_FAILURE(BuildHost(o, c.core));
    provider_.requires_mcp = true;
    const std::string session = BoundSession("s-" + std::to_string(&c - cases));
    EXPECT_EQ(Code(host_->Submit(sync::Background(), "codex", session, r, false)), c.want);
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_sessions"), "0\n");
    EXPECT_EQ(JournalSQL("SELECT count(*) FROM session_turn_journal"), "0\n");
    EXPECT_EQ(LedgerSQL("SELECT count(*) FROM rsi_budget_turn"), "0\n");
    EXPECT_EQ(host_->RuntimeOps("codex"), 0);
  }
}

// Refusals after the claim leave the preparation retryable; a repeat takes it over.
TEST_F(SubmitTest, RefusalAfterClaimIsRetryable) {
  Options o = HostOptions();
  o.policy_resolver = nullptr;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  TurnRequest r = Request("claim-1");
  r.policy_intent.text =
      R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
  EXPECT_EQ(Code(host_->Submit(sync::Background(), "codex", session, r, false)),
            "policy_boundary_unavailable 409 The Base policy authority is not composed.");
  EXPECT_EQ(RuntimeSQL("SELECT status, reason_code FROM runtime_turn_preparations"),
            "retryable|preparation_retryable\n");

  // Another request of the session meets that preparation.
  SubmitResult blocked =
      host_->Submit(sync::Background(), "codex", session, Request("claim-2"), false);
  ASSERT_TRUE(blocked.error);
  EXPECT_TRUE(errors::Is(*blocked.error, kErrConflict));

  // A failing descriptor factory leaves the preparation retryable; the same request then
  // takes it over and completes on it.
  GatedDescriptorFactory gated;
  gated.fail_next = true;
  o = HostOptions();
  o.mcp_descriptor_factory = &gated;
  host_.reset();
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string other = BoundSession("session-2");
  TurnRequest plain = Request("claim-3");
  EXPECT_EQ(Code(host_->Submit(sync::Background(), "codex", other, plain, false)),
            "descriptor factory unavailable");
  EXPECT_EQ(
      RuntimeSQL("SELECT status FROM runtime_turn_preparations WHERE session_id = '" + other + "'"),
      "retryable\n");
  SubmitResult retried = host_->Submit(sync::Background(), "codex", other, plain, false);
  ASSERT_FALSE(retried.error) << retried.error->Message();
  EXPECT_EQ(retried.status.status, "completed");
  EXPECT_EQ(Outcome("claim-3"), "completed:completed\n");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations WHERE session_id = '" +
                       other + "'"),
            "0\n");
}

// The real controller as the policy resolver, refusing the first call on demand; it records the
// runtime generation of every request.
class FlakyResolver : public runtimepolicy::controller::PolicyResolver {
 public:
  explicit FlakyResolver(runtimepolicy::controller::PolicyResolver* real) : real_(real) {}
  Result<core::SessionReceipt> ResolvePolicy(
      const core::CallContext& ctx,
      const runtimepolicy::controller::PolicyIntentRequest& r) override {
    generations.push_back(r.runtime_generation);
    if (fail_next) {
      fail_next = false;
      return errors::Fail(errors::Error("policy authority unreachable"));
    }
    return real_->ResolvePolicy(ctx, r);
  }
  bool fail_next = false;
  std::vector<int64_t> generations;

 private:
  runtimepolicy::controller::PolicyResolver* real_;
};

// A first-turn intent that changes the policy is resolved at runtime generation 0 on a session
// that has not run a turn yet: the first attempt's claim created the runtime session, or it was
// created before the turn, and the retry of the same request still resolves and completes.
TEST_F(SubmitTest, FirstTurnIntentOnAFreshSession) {
  FlakyResolver resolver(controller_.get());
  Options o = HostOptions();
  o.policy_resolver = &resolver;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  struct Case {
    const char* name;
    bool created_before;  // the runtime session exists before the first attempt
    bool first_fails;     // the first attempt's resolver call fails
    std::vector<int64_t> generations;
  };
  const Case cases[] = {
      {"retry after the claim created the session", false, true, {0, 0}},
      {"session created before the turn", true, false, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session =
        BoundSession(std::string("fresh-") + (c.created_before ? "1" : "2"));
    if (c.created_before) {
      ASSERT_TRUE(runtime_store_->Ensure(sync::Background(), session, "codex", "create-fresh"));
    }
    resolver.generations.clear();
    resolver.fail_next = c.first_fails;
    TurnRequest r = Request("intent-1");
    r.policy_intent.text =
        R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
    if (c.first_fails) {
      EXPECT_EQ(Code(done), "policy authority unreachable");
      EXPECT_EQ(RuntimeSQL("SELECT generation FROM runtime_sessions WHERE session_id = '" +
                           session + "'"),
                "1\n");
      done = host_->Submit(sync::Background(), "codex", session, r, false);
    }
    ASSERT_FALSE(done.error) << done.error->Message();
    EXPECT_EQ(done.status.status, "completed");
    EXPECT_EQ(resolver.generations, c.generations);
    const core::SessionReceipt read = ReadSession(session);
    const canonical::Value* cap = read.rsi_policy.budget.Find("max_session_tokens");
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(canonical::Encode(*cap).value_or(""), "1000");
    EXPECT_EQ(LedgerSQL("SELECT status FROM rsi_budget_turn WHERE turn_id = '" +
                        CanonicalTurnID(session, "intent-1") + "'"),
              "settled\n");
  }
}

// The generation fence and the replay of a journalled turn.
TEST_F(SubmitTest, ReplayAndFence) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  // No runtime session yet: generation 1 is refused, 0 passes.
  TurnRequest later = Request("fence-1");
  later.expected_generation = 1;
  SubmitResult refused = host_->Submit(sync::Background(), "codex", session, later, false);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(errors::Is(*refused.error, kErrConflict));
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_sessions"), "0\n");

  // A fresh session (generation 1, pending first segment on this host) takes generation 0.
  ASSERT_TRUE(runtime_store_->Ensure(sync::Background(), session, "codex", "create-x"));
  SubmitResult fresh =
      host_->Submit(sync::Background(), "codex", session, Request("fence-2"), false);
  ASSERT_FALSE(fresh.error) << fresh.error->Message();
  EXPECT_EQ(fresh.status.status, "completed");

  // A pending journal entry of the key without a preparation is unresolved: the synchronous
  // answer is the turn's progress with the error, the asynchronous one without it.
  TurnRequest orphan = Request("fence-3");
  orphan.expected_generation = fresh.status.session.generation;
  sessionjournal::Identity id;
  id.scope = {"ws-1", "user-1", "codex"};
  id.session_handle = RuntimeSegmentJournalKey(session, 1);
  id.idempotency_key = "fence-3";
  id.request_fingerprint = *RequestFingerprint(orphan);
  ASSERT_TRUE(raw_journal_->Begin(sync::Background(), id, std::nullopt, std::nullopt));
  SubmitResult sync_answer = host_->Submit(sync::Background(), "codex", session, orphan, false);
  ASSERT_TRUE(sync_answer.error);
  EXPECT_TRUE(errors::Is(*sync_answer.error, kErrUnresolved));
  EXPECT_EQ(sync_answer.status.status, "pending");
  SubmitResult async_answer = host_->Submit(sync::Background(), "codex", session, orphan, true);
  EXPECT_FALSE(async_answer.error);
  EXPECT_EQ(async_answer.status.status, "pending");
  // The same key under another request, found on the entry.
  TurnRequest changed = orphan;
  changed.input = "changed";
  SubmitResult other = host_->Submit(sync::Background(), "codex", session, changed, false);
  ASSERT_TRUE(other.error);
  EXPECT_TRUE(errors::Is(*other.error, kErrConflict));
  EXPECT_EQ(provider_.Requests().size(), 1u);
}

// Two concurrent submissions of one request: one prepares, the other answers the progress
// with kErrPreparationRunning (an asynchronous one without the error); another request of the
// same key is a conflict found on the preparation row.
TEST_F(SubmitTest, ConcurrentSubmissions) {
  GatedDescriptorFactory gated;
  gated.open = false;
  Options o = HostOptions();
  o.mcp_descriptor_factory = &gated;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  SubmitResult first;
  std::thread runner([&] {
    first = host_->Submit(sync::Background(), "codex", session, Request("race-1"), false);
  });
  gated.WaitEntered(1);
  SubmitResult second =
      host_->Submit(sync::Background(), "codex", session, Request("race-1"), false);
  ASSERT_TRUE(second.error);
  EXPECT_TRUE(errors::Is(*second.error, kErrPreparationRunning));
  // A turn still in preparation reads "pending" with the phase "preparing".
  EXPECT_EQ(second.status.status, "pending");
  ASSERT_TRUE(second.status.progress);
  EXPECT_EQ(second.status.progress->phase, "preparing");
  SubmitResult async = host_->Submit(sync::Background(), "codex", session, Request("race-1"), true);
  EXPECT_FALSE(async.error);
  EXPECT_EQ(async.status.status, "pending");
  SubmitResult other = host_->Submit(sync::Background(), "codex", session,
                                     Request("race-1", "another request"), false);
  ASSERT_TRUE(other.error);
  EXPECT_TRUE(errors::Is(*other.error, kErrConflict));
  gated.Open();
  runner.join();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.status.status, "completed");
  EXPECT_EQ(provider_.Requests().size(), 1u);
  EXPECT_EQ(LedgerSQL("SELECT count(*) FROM rsi_budget_turn"), "0\n");
}

// The same request from two threads at once, without ordering: the turn runs exactly once, and
// the other submission answers its progress (still preparing, unresolved while it runs), the
// replay of the completed turn, or, when its claim meets the first turn's admission on a session
// without an active segment yet, the collision.
TEST_F(SubmitTest, UnorderedRaceRunsTheTurnOnce) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  for (int round = 0; round < 8; ++round) {
    const std::string session = BoundSession("race-" + std::to_string(round));
    SubmitResult results[2];
    std::thread a([&] {
      results[0] = host_->Submit(sync::Background(), "codex", session, Request("k"), false);
    });
    std::thread b([&] {
      results[1] = host_->Submit(sync::Background(), "codex", session, Request("k"), false);
    });
    a.join();
    b.join();
    int completed = 0;
    for (const SubmitResult& r : results) {
      if (!r.error) {
        EXPECT_EQ(r.status.status, "completed");
        ++completed;
        continue;
      }
      EXPECT_TRUE(errors::Is(*r.error, kErrPreparationRunning) ||
                  errors::Is(*r.error, kErrUnresolved) ||
                  errors::Is(*r.error, kErrAdmissionCollision))
          << r.error->Message();
    }
    EXPECT_GE(completed, 1);
    EXPECT_EQ(JournalSQL("SELECT count(*) FROM session_turn_journal WHERE session_handle = '" +
                         RuntimeSegmentJournalKey(session, 1) + "'"),
              "1\n");
  }
  EXPECT_EQ(provider_.Requests().size(), 8u);
}

// A provider whose runtime may no longer hold a session's conversation (restarted, or ended
// after its lease lapsed).
class UnresumableProvider : public testing::RecordingTestProvider,
                            public ProviderConversationResume {
 public:
  bool ConversationResumable(const sync::Context&, std::string_view, std::string_view,
                             std::string_view handle) override {
    std::lock_guard lock(turn_mu);
    asked.emplace_back(handle);
    return resumable;
  }
  bool resumable = true;
  std::vector<std::string> asked;
};

// A turn on a conversation the runtime can no longer resume moves the session onto a fresh one
// first, as a reconnect replacing the native session does, and runs there: it reaches the
// provider with no handle to resume, on a new segment at the next generation, its outcome and
// events say "fresh_conversation", and no failed turn is recorded. A repeat of that turn replays it
// and moves nothing again; a conversation the runtime still holds is resumed as before.
TEST_F(SubmitTest, ATurnOnALostConversationMovesTheSessionOntoAFreshOne) {
  UnresumableProvider provider;
  provider.capabilities["codex"] = testing::ModelsCapability("codex");
  provider.requires_mcp = true;
  provider_override_ = &provider;
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  SubmitResult first = host_->Submit(sync::Background(), "codex", session, Request("f-1"), false);
  ASSERT_FALSE(first.error) << first.error->Message();
  const int64_t generation = first.status.session.generation;
  ASSERT_TRUE(first.status.session.active);
  EXPECT_EQ(first.status.session.active->provider_handle, "acph_test_handle");

  // Still held: resumed on its handle.
  TurnRequest kept = Request("f-2");
  kept.expected_generation = generation;
  SubmitResult resumed = host_->Submit(sync::Background(), "codex", session, kept, false);
  ASSERT_FALSE(resumed.error) << resumed.error->Message();
  EXPECT_EQ(provider.Requests().back().provider_handle, "acph_test_handle");
  EXPECT_EQ(resumed.status.session.generation, generation);

  provider.resumable = false;
  TurnRequest next = Request("f-3");
  next.expected_generation = generation;
  SubmitResult moved = host_->Submit(sync::Background(), "codex", session, next, false);
  ASSERT_FALSE(moved.error) << moved.error->Message();
  EXPECT_EQ(moved.status.status, "completed");
  EXPECT_EQ(provider.Requests().back().provider_handle, "");
  EXPECT_EQ(provider.Requests().size(), 3u);
  EXPECT_EQ(Outcome("f-3"), "completed:completed\n");
  EXPECT_EQ(JournalSQL("SELECT count(*) FROM session_turn_journal WHERE "
                       "json_extract(CAST(receipt AS TEXT), '$.status') = 'failed'"),
            "0\n");
  EXPECT_GT(moved.status.session.generation, generation);
  ASSERT_TRUE(moved.status.turn);
  EXPECT_EQ(moved.status.turn->segment_ordinal, 2);
  EXPECT_TRUE(moved.status.turn->fresh_conversation);
  EXPECT_NE(moved.status.turn_receipt.find(R"("fresh_conversation":true)"), std::string::npos)
      << moved.status.turn_receipt;
  ASSERT_TRUE(moved.status.progress);
  const auto& timeline = moved.status.progress->events;
  EXPECT_TRUE(std::any_of(timeline.begin(), timeline.end(), [](const auto& e) {
    return e.event.kind == "phase" && e.event.phase == "fresh_conversation";
  }));
  // The move is the reconnect's record, confirmed.
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_legacy_operations WHERE "
                       "kind='mcp_reconfiguration' AND completed_at_ms > 0"),
            "1\n");

  // The same request again: replayed, nothing moved or sent again.
  SubmitResult again = host_->Submit(sync::Background(), "codex", session, next, false);
  ASSERT_FALSE(again.error) << again.error->Message();
  EXPECT_EQ(again.status.status, "completed");
  EXPECT_EQ(provider.Requests().size(), 3u);
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_legacy_operations"), "1\n");
  provider_override_ = nullptr;
  ASSERT_TRUE(host_->Close(sync::Background()));
}

// A later turn whose process stopped while it was prepared (its preparation retryable, its
// journal entry begun or not), re-sent after the runtime lost the conversation: it never
// reached the agent, so it goes onto the fresh conversation with the move and runs there as a
// new turn, its key holding one entry. Once the provider took it (an accepted entry) it is never
// sent again: the session is not moved and the turn is named unresolved.
TEST_F(SubmitTest, ATurnPreparedBeforeAStopIsCarriedOntoTheFreshConversation) {
  enum class Entry { kNone, kPending, kAccepted };
  const struct Case {
    const char* name;
    Entry entry;
    std::string key;
  } cases[] = {{"prepared only", Entry::kNone, "carried-a"},
               {"entry pending", Entry::kPending, "carried-b"},
               {"entry accepted", Entry::kAccepted, "carried-c"}};
  UnresumableProvider provider;
  provider.capabilities["codex"] = testing::ModelsCapability("codex");
  provider.requires_mcp = true;
  provider_override_ = &provider;
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider.resumable = true;
    const std::string session = BoundSession("session-" + c.key);
    SubmitResult first =
        host_->Submit(sync::Background(), "codex", session, Request(c.key + "-first"), false);
    ASSERT_FALSE(first.error) << first.error->Message();
    const size_t sent = provider.Requests().size();
    const int64_t generation = first.status.session.generation;
    ASSERT_TRUE(first.status.session.active);
    const int64_t ordinal = first.status.session.active->ordinal;

    TurnRequest r = Request(c.key);
    r.expected_generation = generation;
    const std::string fingerprint = *RequestFingerprint(r);
    BeginPreparationRequest begin{session, "codex", c.key, fingerprint, generation, "owner-1", ""};
    auto claimed = runtime_store_->BeginTurnPreparation(sync::Background(), begin);
    ASSERT_TRUE(claimed) << claimed.error().Message();
    ASSERT_EQ(claimed->ordinal, ordinal);
    ASSERT_TRUE(runtime_store_->RetryTurnPreparation(sync::Background(), claimed->id, "owner-1",
                                                     "process_recovery"));
    if (c.entry != Entry::kNone) {
      sessionjournal::Identity id;
      id.scope = {"ws-1", "user-1", "codex"};
      id.session_handle = RuntimeSegmentJournalKey(session, ordinal);
      id.idempotency_key = c.key;
      id.request_fingerprint = fingerprint;
      ASSERT_TRUE(
          raw_journal_->Begin(sync::Background(), id, std::nullopt, std::string("earlier")));
      if (c.entry == Entry::kAccepted) {
        ASSERT_TRUE(raw_journal_->MarkAccepted(sync::Background(), id));
      }
    }
    provider.resumable = false;
    SubmitResult resent = host_->Submit(sync::Background(), "codex", session, r, false);
    const std::string operations =
        "SELECT count(*) FROM runtime_legacy_operations WHERE session_id='" + session + "'";
    const std::string keyed =
        "SELECT session_handle FROM session_turn_journal WHERE idempotency_key='" + c.key + "'";
    if (c.entry == Entry::kAccepted) {
      ASSERT_TRUE(resent.error);
      EXPECT_TRUE(errors::Is(*resent.error, kErrUnresolved)) << resent.error->Message();
      EXPECT_EQ(provider.Requests().size(), sent);
      EXPECT_EQ(RuntimeSQL(operations), "0\n");
      EXPECT_EQ(JournalSQL(keyed), RuntimeSegmentJournalKey(session, ordinal) + "\n");
    } else {
      ASSERT_FALSE(resent.error) << resent.error->Message();
      EXPECT_EQ(resent.status.status, "completed");
      ASSERT_EQ(provider.Requests().size(), sent + 1);
      EXPECT_EQ(provider.Requests().back().provider_handle, "");
      EXPECT_EQ(Outcome(c.key), "completed:completed\n");
      EXPECT_GT(resent.status.session.generation, generation);
      ASSERT_TRUE(resent.status.turn);
      EXPECT_EQ(resent.status.turn->segment_ordinal, ordinal + 1);
      EXPECT_TRUE(resent.status.turn->fresh_conversation);
      EXPECT_EQ(JournalSQL(keyed), RuntimeSegmentJournalKey(session, ordinal + 1) + "\n");
      EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations WHERE session_id='" +
                           session + "'"),
                "0\n");
      EXPECT_EQ(RuntimeSQL(operations + " AND kind='mcp_reconfiguration' AND completed_at_ms > 0"),
                "1\n");
      // The same request again replays the turn: nothing moved or sent again.
      SubmitResult again = host_->Submit(sync::Background(), "codex", session, r, false);
      ASSERT_FALSE(again.error) << again.error->Message();
      EXPECT_EQ(again.status.status, "completed");
      EXPECT_EQ(provider.Requests().size(), sent + 1);
      EXPECT_EQ(RuntimeSQL(operations), "1\n");
    }
  }
  provider_override_ = nullptr;
  ASSERT_TRUE(host_->Close(sync::Background()));
}

// A turn that meets an admission still owning the session is journalled failed and refused,
// naming the turn that holds it: "runtime_turn_running" (wait for it or cancel it) while the
// host runs that turn, "runtime_turn_unresolved" for an admission no live turn holds.
TEST_F(SubmitTest, CollisionWithOwningAdmission) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, Request("c-1"), false);
  ASSERT_FALSE(done.error);
  provider_.answer = "slow";
  TurnRequest second = Request("c-2");
  second.expected_generation = done.status.session.generation;
  SubmitResult running = host_->Submit(sync::Background(), "codex", session, second, true);
  ASSERT_FALSE(running.error) << running.error->Message();
  provider_.WaitSubmitted(2);
  TurnRequest third = Request("c-3");
  third.expected_generation = done.status.session.generation;
  SubmitResult collided = host_->Submit(sync::Background(), "codex", session, third, false);
  ASSERT_TRUE(collided.error);
  EXPECT_TRUE(errors::Is(*collided.error, kErrAdmissionCollision));
  EXPECT_TRUE(errors::Is(*collided.error, kErrConflict));
  const std::string running_id = CanonicalTurnID(session, "c-2");
  auto named = [&](const errors::Error& err) {
    const auto* f = errors::As<UnresolvedTurnFault>(err);
    if (f == nullptr || AsFault(err) != f) return err.Message();
    return f->code + " " + f->idempotency_key + " " + f->turn_id + " " + f->phase + " " +
           std::to_string(f->generation) + " " + f->detail;
  };
  const std::string generation = std::to_string(done.status.session.generation);
  EXPECT_EQ(named(*collided.error),
            "runtime_turn_running c-2 " + running_id + " running " + generation +
                " Another turn of this session is running. Wait for it to end, or cancel it, "
                "then send this turn again.");
  EXPECT_EQ(Outcome("c-3"), "completed:failed\n");
  // The same request again replays the recorded refusal rather than meeting the admission.
  SubmitResult repeat = host_->Submit(sync::Background(), "codex", session, third, false);
  EXPECT_FALSE(repeat.error) << repeat.error->Message();
  EXPECT_EQ(repeat.status.status, "completed");
  EXPECT_NE(repeat.status.turn_receipt.find(R"("status":"failed")"), std::string::npos)
      << repeat.status.turn_receipt;
  // The same admission with no live turn of the host holding it is named as unresolved.
  HostStateTestPeer::SetLiveTurn(*host_, running_id, "codex", false);
  TurnRequest fourth = Request("c-4");
  fourth.expected_generation = done.status.session.generation;
  SubmitResult unheld = host_->Submit(sync::Background(), "codex", session, fourth, false);
  ASSERT_TRUE(unheld.error);
  EXPECT_EQ(named(*unheld.error).substr(0, 28), "runtime_turn_unresolved c-2 ");
  provider_.Release();
  provider_.WaitReturned(2);
  ASSERT_TRUE(host_->Close(sync::Background()));
  EXPECT_EQ(Outcome("c-2"), "completed:completed\n");
}

// Refusals and fences with a reservation held: each releases it with its reason.
TEST_F(SubmitTest, BudgetReleaseReasons) {
  RecordingBudget budget(controller_.get());
  AlteringCore paused(&*service_);
  Options o = HostOptions();
  o.budget = &budget;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o, &paused));
  const std::string session = BoundSession();
  TurnRequest first = Request("b-1");
  first.policy_intent.text =
      R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
  // A session reference (well formed) to the session itself, refused after the reservation.
  first.session_references = {
      {session, "self", "main",
       R"({"source":"core_session_context","scope":"own_session","untrusted":true,)"
       R"("external_state_unverified":true})"}};
  SubmitResult self = host_->Submit(sync::Background(), "codex", session, first, false);
  ASSERT_TRUE(self.error);
  EXPECT_TRUE(errors::Is(*self.error, kErrInvalidRequest));
  EXPECT_EQ(budget.reasons, std::vector<std::string>{"prompt_rejected"});

  // The root goal paused at the final fence: admitted, then released everywhere (a session of
  // its own: the refused turn keeps its retryable preparation).
  const std::string second = BoundSession("session-2");
  first.session_references.clear();
  first.idempotency_key = "b-2";
  const int before = paused.reads;
  paused.alter = [before](core::SessionReceipt& s, int n) {
    if (n > before + 1 && s.root) s.root->status = "paused";
  };
  EXPECT_EQ(Code(host_->Submit(sync::Background(), "codex", second, first, false)),
            "continuity_paused 409 Resume the paused Vantorel goal before starting provider "
            "work.");
  EXPECT_EQ(budget.reasons.back(), "continuity_paused");
  EXPECT_EQ(Outcome("b-2"), "completed:failed\n");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions"), "0\n");
  EXPECT_EQ(LedgerSQL("SELECT status FROM rsi_budget_turn ORDER BY turn_id"),
            "released\nreleased\n");

  // A receipt one revision behind the session's policy.
  paused.alter = nullptr;
  budget.alter = [](runtimepolicy::controller::BudgetPreparedTurn& t) { --t.core_policy_revision; };
  first.idempotency_key = "b-3";
  EXPECT_EQ(
      Code(host_->Submit(sync::Background(), "codex", BoundSession("session-3"), first, false)),
      "Base budget preparer returned an invalid frozen receipt");
  EXPECT_EQ(provider_.Requests().size(), 0u);
}

// The releases at the journal begin and at the admission, each of a reservation the real ledger
// holds: a journal that refuses to begin the entry, one where another writer completed the same
// entry meanwhile (a replay), admission events the journal refuses, a cancel of the preparation
// landing after the begin whose settling fails (the row stays cancelled) or succeeds (the row is
// gone and the transfer is refused).
TEST_F(SubmitTest, BudgetReleasesAtTheJournalAndTheAdmission) {
  RecordingBudget budget(controller_.get());
  testing::FailingJournal journal(journal_.get());
  journal_override_ = &journal;
  Options o = HostOptions();
  o.budget = &budget;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  struct Case {
    const char* name;
    std::function<void(const std::string& session)> arm;
    std::string want_error;  // "" none, "canceled", or the error's text
    std::string reason;
    std::string outcome;      // the journal entry: status and receipt status
    std::string preparation;  // the preparation row's status afterwards
  };
  auto cancel = [&](const std::string& session) {
    return [this, session](const sessionjournal::Identity& id) {
      (void)host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session,
                                                   id.idempotency_key, 0);
    };
  };
  const Case cases[] = {
      {"journal refuses the begin", [&](const std::string&) { journal.fail_begin = true; },
       "journal begin refused", "journal_rejected", "", "retryable"},
      {"another writer completed the entry",
       [&](const std::string&) {
         journal.before_begin = [&](const sessionjournal::Identity& id,
                                    const std::optional<sessionjournal::BehaviorReceipt>& b) {
           ASSERT_TRUE(journal_->Begin(sync::Background(), id, b, std::nullopt));
           ASSERT_TRUE(journal_->Complete(sync::Background(), id, R"({"status":"completed"})",
                                          "completed"));
         };
       },
       "", "journal_replay", "completed:completed", ""},
      {"cancel whose settling fails",
       [&](const std::string& session) {
         journal.after_begin = [&, session](const sessionjournal::Identity& id) {
           journal.fail_complete = true;
           cancel(session)(id);
           journal.fail_complete = false;
         };
       },
       "canceled", "preparation_cancelled", "pending:", "cancelled"},
      {"the admission events cannot be appended",
       [&](const std::string&) { journal.fail_append = "admitted"; }, "journal append refused",
       "progress_admission_failed", "completed:failed", ""},
      {"cancel settled before the transfer",
       [&](const std::string& session) { journal.after_begin = cancel(session); }, "canceled",
       "turn_admission_rejected", "completed:interrupted", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = BoundSession("release-" + std::to_string(++n));
    journal.fail_begin = false;
    journal.fail_append.clear();
    journal.before_begin = nullptr;
    journal.after_begin = nullptr;
    c.arm(session);
    TurnRequest r = Request("rel-" + std::to_string(n));
    r.policy_intent.text =
        R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
    SubmitResult got = host_->Submit(sync::Background(), "codex", session, r, false);
    journal.fail_begin = false;
    journal.fail_append.clear();
    journal.before_begin = nullptr;
    journal.after_begin = nullptr;
    if (c.want_error.empty()) {
      EXPECT_FALSE(got.error) << got.error->Message();
    } else if (c.want_error == "canceled") {
      ASSERT_TRUE(got.error);
      EXPECT_TRUE(errors::Is(*got.error, sync::kErrCanceled)) << got.error->Message();
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->Message(), c.want_error);
    }
    ASSERT_FALSE(budget.reasons.empty());
    EXPECT_EQ(budget.reasons.back(), c.reason);
    EXPECT_EQ(LedgerSQL("SELECT status FROM rsi_budget_turn WHERE turn_id = '" +
                        CanonicalTurnID(session, r.idempotency_key) + "'"),
              "released\n");
    EXPECT_EQ(Outcome(r.idempotency_key), c.outcome.empty() ? "" : c.outcome + "\n");
    EXPECT_EQ(RuntimeSQL("SELECT status FROM runtime_turn_preparations WHERE session_id = '" +
                         session + "'"),
              c.preparation.empty() ? "" : c.preparation + "\n");
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions"), "0\n");
  }
  EXPECT_EQ(provider_.Requests().size(), 0u);
  // The replayed turn left no preparation behind to hold the session: its next turn runs.
  SubmitResult next =
      host_->Submit(sync::Background(), "codex", "release-2", Request("rel-next"), false);
  ASSERT_FALSE(next.error) << next.error->Message();
  EXPECT_EQ(next.status.status, "completed");
}

// A goal pause written while a turn prepares refuses its transfer, and a cancel of the turn lands
// while the refused preparation records its failed end: the cancel comes wholly before or after
// that end, never between, so no cancelled preparation is left that nothing can settle, and the
// session takes its next turn.
TEST_F(SubmitTest, ACancelDuringARefusedTransferLeavesNoUnsettledPreparation) {
  // The journal, each completion of which finishes once begun (its write is past its context's
  // check); the failed end waits (the test's wait) for the cancel to mark the preparation, and
  // the cancel's interrupted end for the failed one.
  class Gated : public testing::FailingJournal {
   public:
    using FailingJournal::FailingJournal;
    Status Complete(const sync::Context&, const sessionjournal::Identity& id,
                    std::string_view receipt, std::string_view status) override {
      if (status == "failed" && on_failed) {
        // Once: the cancel is started by the first failed end only.
        std::function<void()> once = std::move(on_failed);
        on_failed = nullptr;
        once();
      }
      if (status == "interrupted")
        for (int i = 0; i < 250 && !failed_done.load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Status done = FailingJournal::Complete(sync::Background(), id, receipt, status);
      if (status == "failed") failed_done = true;
      return done;
    }
    std::function<void()> on_failed;
    std::atomic<bool> failed_done{false};
  };
  Gated journal(journal_.get());
  journal_override_ = &journal;
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession("paused-transfer");
  journal.after_begin = [&](const sessionjournal::Identity&) {
    RuntimeSQL("INSERT INTO runtime_continuity_pauses(session_id) VALUES('" + session + "')");
  };
  std::thread canceller;
  std::optional<Result<CancelTurnResponse>> cancelled;
  journal.on_failed = [&] {
    canceller = std::thread([&] {
      cancelled = host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session,
                                                         "paused-1", 0);
    });
    const std::string status =
        "SELECT status FROM runtime_turn_preparations WHERE session_id = '" + session + "'";
    for (int i = 0; i < 100 && RuntimeSQL(status) != "cancelled\n"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  SubmitResult refused =
      host_->Submit(sync::Background(), "codex", session, Request("paused-1"), false);
  ASSERT_TRUE(refused.error);
  canceller.join();
  journal.after_begin = nullptr;
  // The turn has one end, and no preparation of the session is left.
  EXPECT_EQ(Outcome("paused-1"), "completed:failed\n");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations"), "0\n");
  // The cancel came after the failed end: a finished turn is not cancelled.
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(*cancelled);
  EXPECT_TRUE(errors::Is(cancelled->error(), kErrConflict)) << cancelled->error().Message();
  RuntimeSQL("DELETE FROM runtime_continuity_pauses");
  TurnRequest next = Request("paused-2");
  SubmitResult after = host_->Submit(sync::Background(), "codex", session, next, false);
  ASSERT_FALSE(after.error) << after.error->Message();
  EXPECT_EQ(after.status.status, "completed");
}

// A host closed while an asynchronous turn ignores its cancellation: after the clean-up grace
// the watcher fences the entry with "host_shutdown_unresolved".
TEST_F(SubmitTest, WatcherFencesATurnTheHostCannotStop) {
  testing::SignallingJournal signalling(journal_.get());
  journal_override_ = &signalling;
  std::atomic<int> cleanups{0};
  Options o = HostOptions();
  o.async_cleanup_started = [&] { ++cleanups; };
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  provider_.answer = "stuck";
  SubmitResult pending = host_->Submit(sync::Background(), "codex", session, Request("w-1"), true);
  ASSERT_FALSE(pending.error);
  provider_.WaitSubmitted(1);
  std::thread closer([&] { (void)host_->Close(sync::Background()); });
  signalling.WaitMarks(1);
  EXPECT_EQ(signalling.marks[0], "host_shutdown_unresolved");
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_TRUE(provider_.contexts[0].Done());  // the turn was cancelled first
  provider_.Release();
  closer.join();
  EXPECT_EQ(JournalSQL("SELECT status, ambiguity_reason FROM session_turn_journal"),
            "ambiguous|host_shutdown_unresolved\n");
}

// The watcher leaves a proved turn alone, fences one past its deadline after the grace, and one
// that ended with an error and no status at once.
TEST_F(SubmitTest, WatcherReasons) {
  testing::FailingJournal failing(journal_.get());
  testing::SignallingJournal signalling(&failing);
  journal_override_ = &signalling;
  Options o = HostOptions();
  o.async_turn_timeout = std::chrono::seconds(2);
  o.async_cleanup_grace = std::chrono::milliseconds(10);
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));

  SubmitResult done =
      host_->Submit(sync::Background(), "codex", BoundSession("session-a"), Request("a-1"), true);
  ASSERT_FALSE(done.error);
  for (int i = 0; i < 3000 && Outcome("a-1") != "completed:completed\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Outcome("a-1"), "completed:completed\n");

  // The journal refuses the completion: the turn ends with an error and no status.
  failing.fail_complete = true;
  SubmitResult unproved =
      host_->Submit(sync::Background(), "codex", BoundSession("session-b"), Request("b-1"), true);
  ASSERT_FALSE(unproved.error);
  signalling.WaitMarks(1);
  EXPECT_EQ(signalling.marks[0], "async_terminal_unproved");
  failing.fail_complete = false;

  // Stuck past the turn's time-out.
  provider_.answer = "stuck";
  SubmitResult late =
      host_->Submit(sync::Background(), "codex", BoundSession("session-c"), Request("c-1"), true);
  ASSERT_FALSE(late.error);
  signalling.WaitMarks(2);
  EXPECT_EQ(signalling.marks[1], "async_deadline_exceeded");
  provider_.Release();
  ASSERT_TRUE(host_->Close(sync::Background()));
  // The proved turn was never fenced; the late one, released after its fence, stays held.
  EXPECT_EQ(Outcome("a-1"), "completed:completed\n");
  EXPECT_EQ(JournalSQL("SELECT idempotency_key, status, ambiguity_reason FROM "
                       "session_turn_journal WHERE idempotency_key != 'a-1' ORDER BY "
                       "idempotency_key"),
            "b-1|ambiguous|async_terminal_unproved\nc-1|ambiguous|async_deadline_exceeded\n");
}

// The caller's deadline reaches the asynchronous turn; the caller's cancellation does not.
TEST_F(SubmitTest, AsyncTurnKeepsTheDeadlineButNotTheCancel) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  provider_.answer = "slow";
  auto caller = sync::WithTimeout(sync::Background(), std::chrono::hours(1));
  const std::optional<sync::TimePoint> deadline = caller.ctx.Deadline();
  SubmitResult pending = host_->Submit(caller.ctx, "codex", session, Request("d-1"), true);
  ASSERT_FALSE(pending.error);
  provider_.WaitSubmitted(1);
  caller.cancel();
  EXPECT_EQ(provider_.deadlines[0], deadline);
  EXPECT_FALSE(provider_.contexts[0].Done());
  provider_.Release();
  provider_.WaitReturned(1);
  ASSERT_TRUE(host_->Close(sync::Background()));
  EXPECT_EQ(Outcome("d-1"), "completed:completed\n");
}

// The completion callback of an asynchronous turn gets execute's error and status as they were,
// on the turn task before it ends the runtime operation; Submit gives none.
TEST_F(SubmitTest, AsyncCompletionCallbackGetsTheTurnsResult) {
  testing::FailingJournal failing(journal_.get());
  journal_override_ = &failing;
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::optional<errors::Error>, TurnStatus>> calls;
    std::vector<int64_t> ops;
  } seen;
  auto callback = [&](const std::optional<errors::Error>& err, const TurnStatus& status) {
    const int64_t ops = host_->RuntimeOps("codex");
    std::lock_guard lock(seen.mu);
    seen.calls.emplace_back(err, status);
    seen.ops.push_back(ops);
    seen.cv.notify_all();
  };
  auto wait_calls = [&](size_t n) {
    std::unique_lock lock(seen.mu);
    seen.cv.wait(lock, [&] { return seen.calls.size() >= n; });
  };
  SubmitResult pending =
      AsyncTurnTestPeer::SubmitWith(*host_, BoundSession("session-a"), Request("a-1"), callback);
  ASSERT_FALSE(pending.error) << pending.error->Message();
  EXPECT_EQ(pending.status.status, "pending");
  wait_calls(1);
  {
    std::lock_guard lock(seen.mu);
    EXPECT_FALSE(seen.calls[0].first);
    EXPECT_EQ(seen.calls[0].second.status, "completed");
    ASSERT_TRUE(seen.calls[0].second.turn);
    EXPECT_EQ(seen.calls[0].second.turn->id, CanonicalTurnID("session-a", "a-1"));
    EXPECT_EQ(seen.ops[0], 1);  // the turn's operation is still held
  }
  // The journal refuses the completion: an error with an empty status.
  failing.fail_complete = true;
  pending =
      AsyncTurnTestPeer::SubmitWith(*host_, BoundSession("session-b"), Request("b-1"), callback);
  ASSERT_FALSE(pending.error);
  wait_calls(2);
  {
    std::lock_guard lock(seen.mu);
    ASSERT_TRUE(seen.calls[1].first);
    EXPECT_NE(seen.calls[1].first->Message().find("journal completion refused"), std::string::npos);
    EXPECT_EQ(seen.calls[1].second.status, "");
  }
  failing.fail_complete = false;
  ASSERT_TRUE(host_->Close(sync::Background()));
  EXPECT_EQ(host_->RuntimeOps("codex"), 0);
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.calls.size(), 2u);
}

// The Codex Computer Use route, a segment of another host, and the child framework.
class FixedRoute : public ComputerRouteResolver {
 public:
  Result<std::optional<ComputerRoutePolicy>> Resolve(const sync::Context&,
                                                     std::string_view) override {
    return policy;
  }
  std::optional<ComputerRoutePolicy> policy;
};

TEST_F(SubmitTest, AdmissionChecks) {
  FixedRoute route;
  Options o = HostOptions();
  o.computer_route_resolver = &route;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  route.policy = ComputerRoutePolicy{"other", 1, ""};
  EXPECT_EQ(Code(host_->Submit(sync::Background(), "codex", session, Request("r-1"), false)),
            "computer_route_unenforceable 409 The selected Computer Use route could not be "
            "verified.");
  route.policy = ComputerRoutePolicy{"vantorel", 1, ""};
  EXPECT_EQ(Code(host_->Submit(sync::Background(), "codex", session, Request("r-1"), false)),
            "computer_route_unenforceable 409 Connect Codex with the supported Computer Use route "
            "control.");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_sessions"), "0\n");

  // A pending segment of another host.
  ASSERT_TRUE(runtime_store_->Ensure(sync::Background(), "session-9", "claude_code", "op-9"));
  route.policy.reset();
  host_.reset();
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  SubmitResult foreign =
      host_->Submit(sync::Background(), "codex", BoundSession("session-9"), Request("r-2"), false);
  ASSERT_TRUE(foreign.error);
  EXPECT_TRUE(errors::Is(*foreign.error, kErrConflict));
}

// The turn's attachments, Computer route and selections reach the provider request; the turn
// is no prepared target, and the prompt dispatch marks the live turn's side channels.
// The selection a turn is dispatched with is recorded under its admission's segment; a store
// that cannot record it fails the turn before the runtime is asked.
TEST_F(SubmitTest, TheDispatchSelectionIsRecordedBeforeTheRuntimeIsAsked) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  TurnRequest r = Request("sel-1");
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(RuntimeSQL("SELECT host_id, ordinal, model <> '', fast, context_window_tokens, speed "
                       "FROM runtime_dispatch_selections WHERE session_id = '" +
                       session + "'"),
            "codex|1|1|0||\n");

  RuntimeSQL(
      "CREATE TRIGGER refuse_selection BEFORE UPDATE ON runtime_dispatch_selections "
      "BEGIN SELECT RAISE(ABORT, 'selection refused'); END");
  TurnRequest next = Request("sel-2");
  next.expected_generation = done.status.session.generation;
  const size_t asked = provider_.Requests().size();
  SubmitResult refused = host_->Submit(sync::Background(), "codex", session, next, false);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(Outcome("sel-2"), "completed:failed\n");
  EXPECT_EQ(JournalSQL("SELECT json_extract(CAST(receipt AS TEXT), '$.failure_classification') "
                       "FROM session_turn_journal WHERE idempotency_key = 'sel-2'"),
            "selection_persistence_failed\n");
  EXPECT_EQ(provider_.Requests().size(), asked);

  // A message into the session inherits the recorded selection, replacing what it named; empty
  // texts stay absent. Another host than the segment's is a conflict.
  TurnRequest message = Request("msg-1");
  message.effort = "high";
  message.fast = true;
  ASSERT_TRUE(host_->InheritMessageSelection(sync::Background(), session, "codex", message));
  ASSERT_TRUE(message.model.has_value());
  EXPECT_EQ(*message.model + "|" + message.effort.value_or("(none)") + "\n",
            RuntimeSQL("SELECT model || '|' || CASE effort WHEN '' THEN '(none)' ELSE effort END "
                       "FROM runtime_dispatch_selections"));
  EXPECT_FALSE(message.fast);
  EXPECT_FALSE(message.context_window_tokens.has_value());
  EXPECT_FALSE(message.speed.has_value());
  auto other = host_->InheritMessageSelection(sync::Background(), session, "claude_code", message);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), kErrConflict));
}

TEST_F(SubmitTest, TurnInputsReachTheProvider) {
  FixedRoute route;
  int asked_current = 0;
  route.policy = ComputerRoutePolicy{"harness_native", 3, std::string(64, 'c'),
                                     [&](const sync::Context&) -> Status {
                                       ++asked_current;
                                       return {};
                                     }};
  provider_.capabilities["codex"].computer_route_control = true;
  Options o = HostOptions();
  o.computer_route_resolver = &route;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  TurnRequest r = Request("inputs-1");
  r.attachments.push_back(Attachment{"text", "notes.txt", std::nullopt, "", "line one"});
  r.attachments.push_back(Attachment{"image", "dot.png", "image/png",
                                     "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgY"
                                     "GAAAAAFAAFsNxHYAAAAAElFTkSuQmCC",
                                     ""});
  bool dispatched_ok = false;
  provider_.during_turn = [&](const ProviderRequest& sent) {
    ASSERT_TRUE(sent.on_prompt_dispatch);
    sent.on_prompt_dispatch();
    dispatched_ok = true;
  };
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_TRUE(dispatched_ok);
  ASSERT_EQ(provider_.Requests().size(), 1u);
  const ProviderRequest sent = provider_.Requests()[0];
  ASSERT_EQ(sent.attachments.size(), 2u);
  EXPECT_EQ(sent.attachments[0].type, "text");
  EXPECT_EQ(sent.attachments[0].name, "notes.txt");
  EXPECT_EQ(sent.attachments[0].text, "line one");
  EXPECT_EQ(sent.attachments[1].mime_type, "image/png");
  EXPECT_EQ(sent.attachments[1].data, r.attachments[1].data);
  ASSERT_TRUE(sent.codex_computer_route);
  EXPECT_EQ(sent.codex_computer_route->provider, "harness_native");
  EXPECT_EQ(sent.codex_computer_route->revision, "3");
  EXPECT_EQ(sent.codex_computer_route->source_sha256, std::string(64, 'c'));
  // The admission check travels with the route, for the runtime to ask before the prompt.
  ASSERT_TRUE(sent.codex_computer_route->validate_current);
  EXPECT_TRUE(sent.codex_computer_route->validate_current(sync::Background()));
  EXPECT_EQ(asked_current, 1);
  EXPECT_FALSE(sent.prepared_target_session);
  EXPECT_FALSE(sent.bootstrap_handoff);
  EXPECT_EQ(sent.turn_id, CanonicalTurnID(session, "inputs-1"));
}

// The usage the provider proved at the end is what the budget ledger settles; without it the
// settlement's usage is unavailable.
TEST_F(SubmitTest, SettlementCarriesTheOutcomeUsage) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  struct Case {
    const char* key;
    std::optional<ProviderUsage> usage;
    std::string provenance;
    int64_t total;
  };
  const std::vector<Case> cases = {
      {"usage-1", ProviderUsage{std::nullopt, "", 12, 30, 42}, "provider_reported", 42},
      {"usage-2", std::nullopt, "unavailable", 0},
  };
  for (const Case& c : cases) {
    const std::string session = BoundSession(std::string("session-") + c.key);
    provider_.usage = c.usage;
    TurnRequest r = Request(c.key);
    r.policy_intent.text =
        R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
    ASSERT_FALSE(done.error) << c.key << ": " << done.error->Message();
    const std::string settlement =
        LedgerSQL("SELECT settlement_json FROM rsi_budget_turn WHERE turn_id = '" +
                  CanonicalTurnID(session, c.key) + "'");
    EXPECT_NE(settlement.find("\"" + c.provenance + "\""), std::string::npos)
        << c.key << ": " << settlement;
    if (c.usage) {
      EXPECT_NE(settlement.find("42"), std::string::npos) << settlement;
    }
  }
}

// Closing the host cancels a running preparation; it is left retryable, nothing admitted.
// Close cancels the live turn: the provider sees the turn's context end, the turn's runtime
// operation drains, the provider is closed and the attempt ends without error; a later Close
// joins that attempt and closes nothing again.
TEST_F(SubmitTest, CloseCancelsALiveTurnAndEndsWithIt) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  provider_.answer = "slow";  // runs until released or cancelled
  SubmitResult result;
  std::thread runner(
      [&] { result = host_->Submit(sync::Background(), "codex", session, Request("x-1"), false); });
  provider_.WaitSubmitted(1);
  ASSERT_TRUE(host_->Close(sync::Background()));
  runner.join();
  {
    std::lock_guard lock(provider_.turn_mu);
    ASSERT_EQ(provider_.contexts.size(), 1u);
    EXPECT_TRUE(provider_.contexts[0].Done());
    EXPECT_FALSE(provider_.released);
  }
  EXPECT_TRUE(provider_.closed);
  EXPECT_TRUE(result.error || result.status.status != "completed");
  provider_.closed = false;
  ASSERT_TRUE(host_->Close(sync::Background()));
  EXPECT_FALSE(provider_.closed);
  ASSERT_TRUE(host_->WaitShutdown(sync::Background()));
}

// An unproved end is held under its own reason; one the daemon's stop cancelled also carries the
// stop's mark beside it, for the next start's recovery.
TEST_F(SubmitTest, AStopHoldsAnUnprovedTurnUnderItsOwnReasonWithItsMark) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  // Once cancelled, the provider answers "running": an end it never proved.
  provider_.answer = "slow";
  int submitted = 0;
  auto run = [&](const std::string& session, const std::function<void()>& cancel,
                 const sync::Context& caller) {
    SubmitResult result;
    std::thread runner(
        [&] { result = host_->Submit(caller, "codex", session, Request("u-1"), false); });
    provider_.WaitSubmitted(++submitted);
    cancel();
    runner.join();
    return result;
  };
  // The caller gives up while the host runs: held under its own reason, no mark.
  auto caller = sync::WithCancel(sync::Background());
  const SubmitResult open = run(BoundSession("open"), caller.cancel, caller.ctx);
  EXPECT_EQ(open.status.status, "ambiguous");
  EXPECT_EQ(JournalSQL("SELECT ambiguity_reason FROM session_turn_journal"),
            "provider_terminal_unproved\n");
  EXPECT_EQ(JournalSQL("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                       "'session_turn_stop_holds'"),
            "0\n");
  // The stop cancels it: the same reason, with the stop's mark.
  const SubmitResult stopped = run(
      BoundSession("stopped"), [&] { ASSERT_TRUE(host_->Close(sync::Background())); },
      sync::Background());
  EXPECT_EQ(stopped.status.status, "ambiguous");
  EXPECT_EQ(JournalSQL("SELECT ambiguity_reason FROM session_turn_journal"),
            "provider_terminal_unproved\nprovider_terminal_unproved\n");
  EXPECT_EQ(JournalSQL("SELECT COUNT(*) FROM session_turn_stop_holds"), "1\n");
}

// Each end of a turn the daemon's stop cancelled before its runtime proved one is held under its
// own reason with the stop's mark beside it: a runtime that never said it ended, an outcome it
// could not tell, and a failure that may have run.
TEST_F(SubmitTest, EachUnprovedEndAStopCancelledCarriesTheStopsMark) {
  struct Case {
    std::string after_cancel, reason;
  };
  const std::vector<Case> cases = {
      {"running", "provider_terminal_unproved"},
      {"ambiguous", "provider_outcome_unknown"},
      {"error_ambiguous", "acp_timeout"},
  };
  provider_.answer = "slow";
  std::set<std::string> reasons;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.after_cancel);
    ASSERT_NO_FATAL_FAILURE(BuildHost());
    provider_.after_cancel = c.after_cancel;
    const std::string session = BoundSession("stopped-" + std::to_string(i));
    SubmitResult result;
    std::thread runner([&] {
      result = host_->Submit(sync::Background(), "codex", session, Request("u-1"), false);
    });
    provider_.WaitSubmitted(static_cast<int>(i) + 1);
    ASSERT_TRUE(host_->Close(sync::Background()));
    runner.join();
    EXPECT_EQ(result.status.status, "ambiguous");
    reasons.insert(c.reason);
    std::string held;
    for (const std::string& r : reasons) held += r + "\n";
    EXPECT_EQ(JournalSQL("SELECT ambiguity_reason FROM session_turn_journal ORDER BY 1"), held);
    EXPECT_EQ(JournalSQL("SELECT COUNT(*) FROM session_turn_stop_holds"),
              std::to_string(i + 1) + "\n");
  }
}

TEST_F(SubmitTest, CloseCancelsARunningPreparation) {
  GatedDescriptorFactory gated;
  gated.open = false;
  Options o = HostOptions();
  o.mcp_descriptor_factory = &gated;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  SubmitResult result;
  std::thread runner(
      [&] { result = host_->Submit(sync::Background(), "codex", session, Request("x-1"), false); });
  gated.WaitEntered(1);
  ASSERT_TRUE(host_->Close(sync::Background()));
  runner.join();
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(errors::Is(*result.error, sync::kErrCanceled)) << result.error->Message();
  EXPECT_EQ(RuntimeSQL("SELECT status FROM runtime_turn_preparations"), "retryable\n");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions"), "0\n");
  EXPECT_EQ(provider_.Requests().size(), 0u);
}

// The real store with its forced-interruption read made to fail on demand.
class ForcedReadStore : public testing::CountingStore, public ForceResetStore {
 public:
  explicit ForcedReadStore(SQLiteRuntimeStore* inner) : CountingStore(inner), real_(inner) {}
  Result<sessionhost::ForcedInterruption> ForceReset(const Context& ctx, std::string_view s,
                                                     std::string_view t, int64_t g) override {
    return real_->ForceReset(ctx, s, t, g);
  }
  Result<std::optional<sessionhost::ForcedInterruption>> ForcedInterruption(
      const Context& ctx, std::string_view s, std::string_view t) override {
    if (fail) return errors::Fail(errors::Error("forced interruption unreadable"));
    return real_->ForcedInterruption(ctx, s, t);
  }
  bool fail = false;

 private:
  SQLiteRuntimeStore* real_;
};

// A forced-interruption read that fails is the read's error, never a guess that the turn was
// forced; once it reads again the status is the journal's.
TEST_F(SubmitTest, ProgressReturnsAFailedForcedRead) {
  ForcedReadStore store(runtime_store_.get());
  Options o = HostOptions();
  o.runtime_store = &store;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, Request("f-1"), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  store.fail = true;
  auto failed = host_->Progress(sync::Background(), session, "f-1", 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "forced interruption unreadable");
  store.fail = false;
  auto read = host_->Progress(sync::Background(), session, "f-1", 0);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->status, "completed");
}

// A cancel that finds the turn still in preparation stops it and settles it as interrupted; a
// repeat at generation 0 succeeds again, and a cancel naming another host is a conflict.
TEST_F(SubmitTest, CancelOfATurnInPreparationSettlesItInterrupted) {
  GatedDescriptorFactory gated;
  gated.open = false;
  Options o = HostOptions();
  o.mcp_descriptor_factory = &gated;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  SubmitResult result;
  std::thread runner(
      [&] { result = host_->Submit(sync::Background(), "codex", session, Request("p-1"), false); });
  gated.WaitEntered(1);
  auto other_host =
      host_->Resets().RequestCanonicalCancel(sync::Background(), "claude_code", session, "p-1", 0);
  EXPECT_TRUE(!other_host && errors::Is(other_host.error(), kErrConflict));
  auto cancelled =
      host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session, "p-1", 0);
  runner.join();
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->generation, 0);
  EXPECT_TRUE(cancelled->cancel_requested);
  EXPECT_FALSE(cancelled->delivered);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(provider_.Requests().size(), 0u);
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations"), "0\n");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions"), "0\n");
  EXPECT_EQ(Outcome("p-1"), "completed:interrupted\n");
  EXPECT_EQ(JournalSQL("SELECT json_extract(CAST(receipt AS TEXT), '$.id') || ':' || "
                       "json_extract(CAST(receipt AS TEXT), '$.segment_ordinal') FROM "
                       "session_turn_journal WHERE idempotency_key = 'p-1'"),
            CanonicalTurnID(session, "p-1") + ":1\n");

  auto repeated =
      host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session, "p-1", 0);
  ASSERT_TRUE(repeated) << repeated.error().Message();
  EXPECT_EQ(repeated->generation, 0);
  auto stale =
      host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session, "p-1", 1);
  EXPECT_TRUE(!stale && errors::Is(stale.error(), kErrConflict));
  auto negative =
      host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session, "p-1", -1);
  EXPECT_TRUE(!negative && errors::Is(negative.error(), kErrInvalidRequest));
}

// A cancelled preparation is settled only while the journal shows the runtime never took the
// turn: an accepted or ambiguous entry, or one completed with another outcome, makes the cancel a
// conflict and leaves the preparation cancelled (it keeps blocking new claims).
TEST_F(SubmitTest, ACancelledPreparationIsNotSettledOverATurnTheRuntimeTook) {
  std::string current_session;
  struct Case {
    const char* name;
    std::function<Status(const sessionjournal::Identity&)> journal;
  };
  auto begin = [this](const sessionjournal::Identity& id) -> Status {
    auto begun = journal_->Begin(sync::Background(), id, std::nullopt, std::nullopt);
    if (!begun) return errors::Fail(begun.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"accepted",
       [&](const sessionjournal::Identity& id) -> Status {
         DZ_TRY(begin(id));
         return journal_->MarkAccepted(sync::Background(), id);
       }},
      {"ambiguous",
       [&](const sessionjournal::Identity& id) -> Status {
         DZ_TRY(begin(id));
         return journal_->MarkAmbiguous(sync::Background(), id, "provider_outcome_unknown");
       }},
      {"completed as failed",
       [&](const sessionjournal::Identity& id) -> Status {
         DZ_TRY(begin(id));
         return journal_->Complete(sync::Background(), id, R"({"status":"failed"})", "failed");
       }},
      // The interrupted receipt of this very preparation but for its generation, left out
      // (read as 0) while the preparation is at generation 1.
      {"interrupted without the generation",
       [&](const sessionjournal::Identity& id) -> Status {
         DZ_TRY(begin(id));
         const std::string receipt =
             R"({"id":")" + CanonicalTurnID(current_session, id.idempotency_key) +
             R"(","session_id":")" + current_session +
             R"(","segment_ordinal":1,"status":"interrupted","input_fingerprint":")" +
             id.request_fingerprint + R"("})";
         return journal_->Complete(sync::Background(), id, receipt, "completed");
       }},
  };
  GatedDescriptorFactory gated;
  gated.open = false;
  Options o = HostOptions();
  o.mcp_descriptor_factory = &gated;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = BoundSession("s-took-" + std::to_string(++n));
    current_session = session;
    const TurnRequest request = Request("took-" + std::to_string(n));
    SubmitResult result;
    std::thread runner(
        [&] { result = host_->Submit(sync::Background(), "codex", session, request, false); });
    gated.WaitEntered(n);
    sessionjournal::Identity id;
    id.scope = {"ws-1", "user-1", "codex"};
    id.session_handle = RuntimeSegmentJournalKey(session, 1);
    id.idempotency_key = request.idempotency_key;
    id.request_fingerprint = *RequestFingerprint(request);
    Status seeded = c.journal(id);
    auto cancelled = host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session,
                                                            request.idempotency_key, 0);
    runner.join();
    ASSERT_TRUE(seeded) << seeded.error().Message();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(errors::Is(cancelled.error(), kErrConflict)) << cancelled.error().Message();
    EXPECT_TRUE(result.error);
    EXPECT_EQ(provider_.Requests().size(), 0u);
    EXPECT_EQ(RuntimeSQL("SELECT status FROM runtime_turn_preparations WHERE idempotency_key = '" +
                         request.idempotency_key + "'"),
              "cancelled\n");
  }
}

// The real store, whose preparation read can be made to answer a row that the transfer into an
// admission has already removed (the read losing the race against the transfer).
class TransferWonStore : public testing::CountingStore,
                         public TurnPreparationStore,
                         public CancelAdmissionStore {
 public:
  explicit TransferWonStore(SQLiteRuntimeStore* inner) : CountingStore(inner), real_(inner) {}
  Result<sessionhost::TurnPreparation> BeginTurnPreparation(
      const Context& ctx, const BeginPreparationRequest& r,
      sessionhost::TurnPreparation* running) override {
    return real_->BeginTurnPreparation(ctx, r, running);
  }
  Result<sessionhost::TurnPreparation> CancelTurnPreparation(const Context& ctx, std::string_view s,
                                                             std::string_view h, std::string_view k,
                                                             int64_t g) override {
    ++cancels;
    return real_->CancelTurnPreparation(ctx, s, h, k, g);
  }
  Status FinishTurnPreparation(const Context& ctx, std::string_view id) override {
    return real_->FinishTurnPreparation(ctx, id);
  }
  Status MarkTurnDispatching(const Context& ctx, std::string_view s, std::string_view a) override {
    return real_->MarkTurnDispatching(ctx, s, a);
  }
  Result<std::vector<sessionhost::TurnPreparation>> RecoverTurnPreparations(
      const Context& ctx) override {
    return real_->RecoverTurnPreparations(ctx);
  }
  Status RetryTurnPreparation(const Context& ctx, std::string_view id, std::string_view o,
                              std::string_view r) override {
    return real_->RetryTurnPreparation(ctx, id, o, r);
  }
  Result<TurnAdmission> TransferTurnPreparation(const Context& ctx,
                                                const sessionhost::TurnPreparation& p,
                                                std::string_view o,
                                                const TurnAdmissionRequest& r) override {
    return real_->TransferTurnPreparation(ctx, p, o, r);
  }
  Result<std::string> TurnDispatchState(const Context& ctx, std::string_view s,
                                        std::string_view a) override {
    return real_->TurnDispatchState(ctx, s, a);
  }
  Result<sessionhost::TurnPreparation> TurnPreparation(const Context& ctx, std::string_view s,
                                                       std::string_view k) override {
    if (stale) return *stale;
    return real_->TurnPreparation(ctx, s, k);
  }
  Result<TurnAdmission> CancelAdmission(const Context& ctx, std::string_view s, std::string_view h,
                                        std::string_view k, int64_t g) override {
    return real_->CancelAdmission(ctx, s, h, k, g);
  }
  std::optional<sessionhost::TurnPreparation> stale;
  std::atomic<int> cancels{0};

 private:
  SQLiteRuntimeStore* real_;
};

// A cancel that read the turn's preparation just before the transfer into an admission removed
// it goes on as the cancel of the admitted turn, not as "not found".
TEST_F(SubmitTest, ACancelThatLosesTheRaceToTheTransferCancelsTheAdmittedTurn) {
  TransferWonStore store(runtime_store_.get());
  Options o = HostOptions();
  o.runtime_store = &store;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  provider_.answer = "slow";
  SubmitResult result;
  std::thread runner(
      [&] { result = host_->Submit(sync::Background(), "codex", session, Request("w-1"), false); });
  provider_.WaitSubmitted(1);
  auto running = host_->Progress(sync::Background(), session, "w-1", 0);
  ASSERT_TRUE(running) << running.error().Message();
  const int64_t generation = running->session.generation;
  sessionhost::TurnPreparation gone;
  gone.id = "tp_gone";
  gone.session_id = session;
  gone.host_id = "codex";
  gone.idempotency_key = "w-1";
  gone.status = "running";
  store.stale = gone;
  auto cancelled = host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session,
                                                          "w-1", generation);
  store.stale.reset();
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(store.cancels.load(), 1);
  EXPECT_EQ(cancelled->generation, generation);
  EXPECT_TRUE(cancelled->cancel_requested);
  auto fenced = host_->Progress(sync::Background(), session, "w-1", 0);
  ASSERT_TRUE(fenced);
  EXPECT_TRUE(fenced->progress && fenced->progress->cancel_requested);
  provider_.Release();
  runner.join();
  ASSERT_FALSE(result.error) << result.error->Message();
}

// The real store, whose finishing of a cancelled preparation can be made to fail once: the
// settling then leaves the journal completed and the row cancelled.
class FinishFailingStore : public TransferWonStore, public CancelledPreparationFinisher {
 public:
  explicit FinishFailingStore(SQLiteRuntimeStore* inner) : TransferWonStore(inner), real_(inner) {}
  Status FinishCancelledPreparation(const Context& ctx, std::string_view id) override {
    ++finishes;
    if (fail.exchange(false)) return errors::Fail(errors::Error("finish failed"));
    return real_->FinishCancelledPreparation(ctx, id);
  }
  std::atomic<bool> fail{false};
  std::atomic<int> finishes{0};

 private:
  SQLiteRuntimeStore* real_;
};

// A repeated cancel that finds the row still cancelled and the journal already holding this
// preparation's interrupted turn only finishes the row: the journal is not written again.
TEST_F(SubmitTest, ARepeatedCancelOverASettledJournalOnlyFinishesTheRow) {
  FinishFailingStore store(runtime_store_.get());
  GatedDescriptorFactory gated;
  gated.open = false;
  Options o = HostOptions();
  o.runtime_store = &store;
  o.mcp_descriptor_factory = &gated;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  SubmitResult result;
  std::thread runner(
      [&] { result = host_->Submit(sync::Background(), "codex", session, Request("r-1"), false); });
  gated.WaitEntered(1);
  store.fail = true;
  auto first =
      host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session, "r-1", 0);
  runner.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "finish failed");
  EXPECT_TRUE(result.error);
  EXPECT_EQ(RuntimeSQL("SELECT status FROM runtime_turn_preparations"), "cancelled\n");
  EXPECT_EQ(Outcome("r-1"), "completed:interrupted\n");
  const std::string receipt = JournalSQL(
      "SELECT CAST(receipt AS TEXT) FROM session_turn_journal WHERE idempotency_key = "
      "'r-1'");

  auto repeated =
      host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session, "r-1", 0);
  ASSERT_TRUE(repeated) << repeated.error().Message();
  EXPECT_EQ(repeated->generation, 0);
  EXPECT_TRUE(repeated->cancel_requested);
  EXPECT_FALSE(repeated->delivered);
  EXPECT_EQ(store.finishes.load(), 2);
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations"), "0\n");
  EXPECT_EQ(Outcome("r-1"), "completed:interrupted\n");
  EXPECT_EQ(JournalSQL("SELECT CAST(receipt AS TEXT) FROM session_turn_journal WHERE "
                       "idempotency_key = 'r-1'"),
            receipt);
  EXPECT_EQ(provider_.Requests().size(), 0u);
}

// A store offering neither the preparation interface nor the admission check: the cancel goes
// straight to the admitted path, which it cannot check at a non-zero generation.
TEST_F(SubmitTest, ACancelOnAStoreWithoutItsOptionalChecks) {
  testing::CountingStore plain(runtime_store_.get());
  Options o = HostOptions();
  o.runtime_store = &plain;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  ASSERT_TRUE(plain.Ensure(sync::Background(), session, "codex", "op-1"));
  auto unsupported =
      host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session, "u-1", 1);
  EXPECT_TRUE(!unsupported && errors::Is(unsupported.error(), kErrUnsupported))
      << (unsupported ? "answered" : unsupported.error().Message());
  // At generation 0 only an interrupted receipt would answer; there is none.
  auto repeat =
      host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session, "u-1", 0);
  EXPECT_TRUE(!repeat && errors::Is(repeat.error(), kErrConflict));
}

// A cancel of a running admitted turn is recorded in the journal and asked of the provider; at
// a stale generation, for another host, or once the turn completed it is a conflict.
TEST_F(SubmitTest, CancelOfAnAdmittedTurn) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  provider_.answer = "slow";
  SubmitResult result;
  std::thread runner(
      [&] { result = host_->Submit(sync::Background(), "codex", session, Request("a-1"), false); });
  provider_.WaitSubmitted(1);
  auto running = host_->Progress(sync::Background(), session, "a-1", 0);
  ASSERT_TRUE(running) << running.error().Message();
  const int64_t generation = running->session.generation;
  for (const auto& [host, gen] : std::vector<std::pair<std::string, int64_t>>{
           {"codex", generation + 1}, {"claude_code", generation}}) {
    auto refused =
        host_->Resets().RequestCanonicalCancel(sync::Background(), host, session, "a-1", gen);
    EXPECT_TRUE(!refused && errors::Is(refused.error(), kErrConflict)) << host << " " << gen;
  }
  auto cancelled = host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session,
                                                          "a-1", generation);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->generation, generation);
  EXPECT_FALSE(cancelled->delivered);  // the test provider delivers no cancel
  auto fenced = host_->Progress(sync::Background(), session, "a-1", 0);
  ASSERT_TRUE(fenced);
  EXPECT_TRUE(fenced->progress && fenced->progress->cancel_requested);
  provider_.Release();
  runner.join();
  ASSERT_FALSE(result.error) << result.error->Message();
  auto after = host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session, "a-1",
                                                      generation);
  EXPECT_TRUE(!after && errors::Is(after.error(), kErrConflict));
}

// The in-process cancel of an admitted turn: recorded in the journal of the running turn and
// asked of the provider; an unknown key is not found; a completed or an ambiguous turn is a
// conflict, and their journal entries are left as they were.
TEST_F(SubmitTest, CanonicalCancelOfAnAdmittedTurnInProcess) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  auto unknown = host_->Resets().CancelCanonicalTurn(sync::Background(), session, "none-1");
  EXPECT_TRUE(!unknown && errors::Is(unknown.error(), kErrNotFound));
  auto no_session = host_->Resets().CancelCanonicalTurn(sync::Background(), "s-missing", "none-1");
  EXPECT_TRUE(!no_session && errors::Is(no_session.error(), kErrNotFound));

  provider_.answer = "slow";
  SubmitResult result;
  std::thread runner(
      [&] { result = host_->Submit(sync::Background(), "codex", session, Request("c-1"), false); });
  provider_.WaitSubmitted(1);
  auto cancelled = host_->Resets().CancelCanonicalTurn(sync::Background(), session, "c-1");
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_FALSE(*cancelled);  // the test provider delivers no cancel
  auto fenced = host_->Progress(sync::Background(), session, "c-1", 0);
  ASSERT_TRUE(fenced);
  EXPECT_TRUE(fenced->progress && fenced->progress->cancel_requested);
  provider_.Release();
  runner.join();
  ASSERT_FALSE(result.error) << result.error->Message();

  provider_.answer = "ambiguous";
  const std::string held_session = BoundSession("s-held");
  SubmitResult held =
      host_->Submit(sync::Background(), "codex", held_session, Request("c-2"), false);
  ASSERT_TRUE(held.error && errors::Is(*held.error, kErrAmbiguous))
      << (held.error ? held.error->Message() : held.status.status);
  for (const auto& [owner, key] :
       std::vector<std::pair<std::string, std::string>>{{session, "c-1"}, {held_session, "c-2"}}) {
    auto before = host_->Progress(sync::Background(), owner, key, 0);
    ASSERT_TRUE(before) << key;
    auto refused = host_->Resets().CancelCanonicalTurn(sync::Background(), owner, key);
    EXPECT_TRUE(!refused && errors::Is(refused.error(), kErrConflict)) << key;
    auto after = host_->Progress(sync::Background(), owner, key, 0);
    ASSERT_TRUE(after) << key;
    EXPECT_EQ(after->status, before->status) << key;
  }
}

// A turn whose outcome waits to be written (the store was full when it ended) is still open in
// its journal: its cancel is recorded there and sent to the provider, as any open turn's is,
// not answered "not delivered" unsent.
TEST_F(SubmitTest, CanonicalCancelOfATurnWhoseOutcomeWaitsIsSent) {
  Options o = HostOptions();
  o.unrecorded_retry_interval = std::chrono::hours(1);  // the outcome waits through the test
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  provider_.answer = "slow";
  SubmitResult result;
  std::thread runner(
      [&] { result = host_->Submit(sync::Background(), "codex", session, Request("w-1"), false); });
  provider_.WaitSubmitted(1);
  UnrecordedOutcome waiting;
  waiting.turn_id = CanonicalTurnID(session, "w-1");
  waiting.session_id = session;
  ASSERT_TRUE(HostStateTestPeer::AddUnrecorded(*host_, waiting));
  auto cancelled = host_->Resets().CancelCanonicalTurn(sync::Background(), session, "w-1");
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  {
    std::lock_guard lock(provider_.turn_mu);
    EXPECT_EQ(provider_.cancels, std::vector<std::string>{waiting.turn_id});
  }
  auto fenced = host_->Progress(sync::Background(), session, "w-1", 0);
  ASSERT_TRUE(fenced);
  EXPECT_TRUE(fenced->progress && fenced->progress->cancel_requested);
  provider_.Release();
  runner.join();
}

// Turn keys are the key prefix over the SHA-256 of the session and key joined by a NUL byte
// (hashlib as the oracle): two sessions with one key differ, and the version-1 key of the same
// session and key differs again.
TEST(TurnKeys, CanonicalAndVersionOneKeys) {
  auto oracle = [](std::string_view prefix, std::string_view a, std::string_view b) {
    auto out = platform::oracle::RunPython(
        "import hashlib,sys\n"
        "print(sys.argv[1]+hashlib.sha256((sys.argv[2]+'\\0'+sys.argv[3]).encode()).hexdigest())",
        {std::string(prefix), std::string(a), std::string(b)});
    return out ? platform::oracle::Lines(*out).at(0) : std::string("python3 failed");
  };
  EXPECT_EQ(CanonicalTurnID("s1", "k-1"), oracle("turn_", "s1", "k-1"));
  EXPECT_EQ(LegacyTurnID("s1", "k-1"), oracle("legacyturn_", "s1", "k-1"));
  EXPECT_NE(CanonicalTurnID("s1", "k-1"), CanonicalTurnID("s2", "k-1"));
  EXPECT_NE(LegacyTurnID("s1", "k-1"), CanonicalTurnID("s1", "k-1"));
  EXPECT_EQ(LegacyTurnID("s1", "k-1").substr(11), CanonicalTurnID("s1", "k-1").substr(5))
      << "the two keys share their digest and differ in the prefix";
}

// The live record of a running turn: registered under the turn key with the turn context the
// provider runs on; at clean-up the context ends, the entry goes and its done signal closes.
TEST_F(SubmitTest, TheLiveRecordLastsUntilCleanUp) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  const std::string key = CanonicalTurnID(session, "live-1");
  EXPECT_FALSE(host_->LiveTurnDone(key));
  provider_.answer = "slow";
  SubmitResult result;
  std::thread runner([&] {
    result = host_->Submit(sync::Background(), "codex", session, Request("live-1"), false);
  });
  provider_.WaitSubmitted(1);
  std::optional<sync::Context> done = host_->LiveTurnDone(key);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->Done());
  const sync::Context turn_ctx = provider_.contexts.at(0);
  EXPECT_FALSE(turn_ctx.Done());
  provider_.Release();
  runner.join();
  ASSERT_FALSE(result.error) << result.error->Message();
  EXPECT_TRUE(done->Done());
  EXPECT_TRUE(turn_ctx.Done());
  EXPECT_FALSE(host_->LiveTurnDone(key));
}

// The runtime's native origin is bound to the live turn only once its memory is active (after
// prompt dispatch), and only the first time; a second origin fences the turn's memory. Ids
// outside the origin rule bind nothing.
TEST_F(SubmitTest, TheNativeOriginIsBoundOnceThenFenced) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  const std::string key = CanonicalTurnID(session, "origin-1");
  std::vector<std::optional<Host::LiveMemoryOrigin>> seen;
  provider_.during_turn = [&](const ProviderRequest& r) {
    r.on_native_turn_started("thr-1", "nt-1");
    seen.push_back(host_->LiveTurnMemoryOrigin(key));
    r.on_prompt_dispatch();
    r.on_native_turn_started(" thr-1", "nt-1");
    seen.push_back(host_->LiveTurnMemoryOrigin(key));
    r.on_native_turn_started("thr-1", "nt-1");
    seen.push_back(host_->LiveTurnMemoryOrigin(key));
    r.on_native_turn_started("thr-2", "nt-2");
    seen.push_back(host_->LiveTurnMemoryOrigin(key));
    r.on_native_origin_conflict();
    seen.push_back(host_->LiveTurnMemoryOrigin(key));
  };
  SubmitResult done =
      host_->Submit(sync::Background(), "codex", session, Request("origin-1"), false);
  provider_.during_turn = nullptr;
  ASSERT_FALSE(done.error) << done.error->Message();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& s : seen) ASSERT_TRUE(s);
  EXPECT_FALSE(seen[0]->ready);  // not yet dispatched: memory inactive
  EXPECT_TRUE(seen[0]->native_turn.empty());
  EXPECT_FALSE(seen[1]->ready);  // an id with surrounding space
  EXPECT_TRUE(seen[1]->active);
  EXPECT_TRUE(seen[2]->ready);
  EXPECT_EQ(seen[2]->native_thread, "thr-1");
  EXPECT_EQ(seen[2]->native_turn, "nt-1");
  EXPECT_EQ(seen[3]->native_turn, "nt-1");  // the first binding stays
  EXPECT_FALSE(seen[3]->conflicted);
  EXPECT_TRUE(seen[4]->conflicted);
  EXPECT_FALSE(seen[4]->active);
  EXPECT_FALSE(host_->LiveTurnMemoryOrigin(key));
}

// A fake of the switch-target preparations: answers the claim it is given and records what the
// host consumed and retired ("id|key|fingerprint[|reason]").
class FakeSwitchTargets : public SwitchTargets {
 public:
  Result<TargetClaim> ClaimPreparedTarget(const sync::Context&, const Lease&,
                                          const PreparedTurn&) override {
    ++claims;
    if (claim_error) return errors::Fail(*claim_error);
    return claim;
  }
  Status ConsumeTargetPreparation(const sync::Context&, std::string_view id, std::string_view key,
                                  std::string_view fingerprint) override {
    consumed.push_back(std::string(id) + "|" + std::string(key) + "|" + std::string(fingerprint));
    if (consume_error) return errors::Fail(*consume_error);
    return {};
  }
  Status RetireFailedTargetPreparationClaim(const sync::Context&, std::string_view id,
                                            std::string_view key, std::string_view fingerprint,
                                            std::string_view reason) override {
    retired.push_back(std::string(id) + "|" + std::string(key) + "|" + std::string(fingerprint) +
                      "|" + std::string(reason));
    if (retire_error) return errors::Fail(*retire_error);
    return {};
  }
  TargetClaim claim;
  std::optional<errors::Error> claim_error, consume_error, retire_error;
  int claims = 0;
  std::vector<std::string> consumed, retired;
};

// Switch targets that also wait for their own target preparations (none runs here) and build
// the own-thread context of a target's first turn.
class ThreadingSwitchTargets : public FakeSwitchTargets,
                               public TargetPreparationAwaiter,
                               public HandoffThreadContexts {
 public:
  // No preparation of the switch is in flight.
  Result<bool> AwaitTargetPreparation(const sync::Context&, const Session& session) override {
    awaited.push_back(session.id);
    return false;
  }
  // The earlier thread of the session's segment, as one whose text cannot be read.
  static acp::OwnThreadContext UnavailableThread(const Session& session, const Segment& segment,
                                                 std::string handoff_id) {
    acp::OwnThreadContext c;
    c.session_id = session.id;
    c.host_id = segment.host_id;
    c.segment_ordinal = segment.ordinal;
    c.generation = session.generation;
    c.handoff_id = std::move(handoff_id);
    c.status = "unavailable";
    c.coverage = "none";
    return c;
  }
  Result<acp::OwnThreadContext> HandoffThreadContext(const sync::Context&, const Transition& t,
                                                     const PromptHandoff& handoff,
                                                     const TurnPreparation&, const Session& session,
                                                     const Segment& segment) override {
    seen.push_back(t.id + "|" + handoff.id + "|" + session.id + "|" +
                   std::to_string(segment.ordinal));
    if (thread_error) return errors::Fail(*thread_error);
    return UnavailableThread(session, segment, handoff.id);
  }
  Result<acp::OwnThreadContext> FreshConversationThreadContext(const sync::Context&,
                                                               const TurnPreparation&,
                                                               const Session& session,
                                                               const Segment& segment) override {
    seen.push_back("fresh|" + session.id + "|" + std::to_string(segment.ordinal));
    if (thread_error) return errors::Fail(*thread_error);
    return UnavailableThread(session, segment, "fresh-" + std::to_string(segment.ordinal));
  }
  std::vector<std::string> seen, awaited;
  std::optional<errors::Error> thread_error;
};

// The first turn on a switch's target carries the handoff and the own-thread context the
// switch targets froze for it; their failure refuses the turn before the journal.
TEST_F(SubmitTest, SwitchTargetTurnCarriesItsOwnThread) {
  ThreadingSwitchTargets targets;
  Options o = HostOptions();
  o.switch_targets = &targets;
  provider_.capabilities["claude_code"] = testing::ModelsCapability("claude_code");
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  ASSERT_TRUE(host_->Connect(sync::Background(), "claude_code", false));
  auto switched = [&](const std::string& name) {
    const std::string session = BoundSession(name);
    SubmitResult first = host_->Submit(sync::Background(), "codex", session, Request("t-1"), false);
    EXPECT_FALSE(first.error) << first.error->Message();
    SwitchRequest sw;
    sw.session_id = session;
    sw.target_host_id = "claude_code";
    sw.expected_generation = first.status.session.generation;
    sw.idempotency_key = "sw1";
    auto begun = runtime_store_->BeginSwitch(sync::Background(), sw);
    EXPECT_TRUE(begun) << begun.error().Message();
    HandoffRequest h;
    h.id = "hd_" + name;
    h.session_id = session;
    h.from_segment_id = "seg_1";
    h.to_segment_id = "seg_2";
    h.idempotency_key = "sw1";
    h.workspace_map = WorkspaceMapReference{7, std::string(64, 'b')};
    auto handoff = runtime_store_->PrepareHandoff(sync::Background(), h);
    EXPECT_TRUE(handoff) << handoff.error().Message();
    auto attached = runtime_store_->AttachHandoff(sync::Background(), begun->id, 1, *handoff);
    EXPECT_TRUE(attached) << attached.error().Message();
    auto committed = runtime_store_->CommitSwitch(sync::Background(), begun->id, 2);
    EXPECT_TRUE(committed) << committed.error().Message();
    return std::make_tuple(session, begun->id, committed ? committed->generation : 0);
  };
  const auto [session, transition, generation] = switched("switch-a");
  TurnRequest next = Request("t-2");
  next.expected_generation = generation;
  SubmitResult done = host_->Submit(sync::Background(), "claude_code", session, next, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(targets.seen,
            (std::vector<std::string>{transition + "|hd_switch-a|" + session + "|2"}));
  EXPECT_EQ(targets.awaited, std::vector<std::string>{session});
  const ProviderRequest sent = provider_.Requests().back();
  ASSERT_TRUE(sent.bootstrap_handoff);
  EXPECT_EQ(sent.bootstrap_handoff->id, "hd_switch-a");
  std::vector<std::string> kinds;
  for (const auto& c : sent.prompt_context.read_only) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"own_continuity", "own_thread"}));
  ASSERT_TRUE(sent.prompt_context.read_only.back().thread);
  EXPECT_EQ(sent.prompt_context.read_only.back().thread->handoff_id, "hd_switch-a");

  const auto [refused, refused_transition, refused_generation] = switched("switch-b");
  targets.thread_error = errors::Error("own thread unreadable");
  TurnRequest blocked = Request("t-2");
  blocked.expected_generation = refused_generation;
  const size_t sent_before = provider_.Requests().size();
  SubmitResult r = host_->Submit(sync::Background(), "claude_code", refused, blocked, false);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "own thread unreadable");
  EXPECT_EQ(provider_.Requests().size(), sent_before);
  EXPECT_EQ(JournalSQL("SELECT count(*) FROM session_turn_journal WHERE session_handle = '" +
                       RuntimeSegmentJournalKey(refused, 2) + "'"),
            "0\n");
}

// A held turn answers as ambiguous whatever held it: the cause's text follows, but the cause (a
// host fault here) is not carried, so it cannot stand for the turn's answer.
TEST_F(SubmitTest, AHeldTurnAnswersAmbiguousWithItsCauseTold) {
  FakeSwitchTargets targets;
  Options o = HostOptions();
  o.switch_targets = &targets;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  targets.claim_error = MakeFault("target_preparation_uncertain", 409, "Needs recovery.");
  SubmitResult r =
      host_->Submit(sync::Background(), "codex", BoundSession(), Request("held-1"), false);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.status.status, "ambiguous");
  EXPECT_TRUE(errors::Is(*r.error, kErrAmbiguous));
  EXPECT_EQ(AsFault(*r.error), nullptr);
  EXPECT_EQ(r.error->Message(),
            "provider outcome is ambiguous: target_preparation_uncertain: Needs recovery.");
  EXPECT_TRUE(Outcome("held-1").starts_with("ambiguous:")) << Outcome("held-1");
}

// A fake of the working-context capture: records the receipts it was given.
class FakeContextCapture : public ContextCapture, public ContextCaptureStatusReader {
 public:
  std::optional<ContextCaptureStatus> CaptureWorkingContext(const sync::Context&,
                                                            const PreparedTurn& turn,
                                                            std::string_view receipt) override {
    receipts.emplace_back(receipt);
    frozen.push_back(turn.context_capture);
    return ContextCaptureStatus{"captured", 7};
  }
  std::optional<ContextCaptureStatus> ContextCaptureStatusOf(const sync::Context&,
                                                             std::string_view idempotency_key,
                                                             std::string_view receipt) override {
    reads.emplace_back(std::string(idempotency_key) + "|" + std::string(receipt));
    return ContextCaptureStatus{"captured", 8};
  }
  std::vector<std::string> receipts;
  std::vector<ContextCaptureAdmission> frozen;
  std::vector<std::string> reads;
};

// A turn on a claimed switch-target preparation starts on the prepared session and consumes the
// preparation once its segment holds the handle; a claim or consumption that fails holds the
// turn; a turn that fails before the runtime took it retires the claim, then the prepared
// session, and a failed retirement is joined to the turn's error.
TEST_F(SubmitTest, SwitchTargetClaimsAreConsumedOrRetired) {
  FakeSwitchTargets targets;
  Options o = HostOptions();
  o.switch_targets = &targets;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const errors::Error refused("switch target store refused");
  TargetClaim claimed;
  claimed.receipt = TargetSessionReceipt{"acph_target_1", {}};
  claimed.preparation_id = "tp_1";
  struct Case {
    std::string name;
    TargetClaim claim;
    std::optional<errors::Error> claim_error, consume_error, retire_error;
    std::string answer;
    std::string journal;  // status:receipt status, or status:reason of a held turn
    bool consumes, retires;
  };
  const std::vector<Case> cases = {
      {"nothing to claim", {}, {}, {}, {}, "completed", "completed:completed", false, false},
      {"claim fails",
       {},
       refused,
       {},
       {},
       "completed",
       "ambiguous:target_preparation_unavailable",
       false,
       false},
      {"claimed", claimed, {}, {}, {}, "completed", "completed:completed", true, false},
      {"consumption fails",
       claimed,
       {},
       refused,
       {},
       "completed",
       "ambiguous:target_receipt_commit_failed",
       true,
       false},
      {"known failure", claimed, {}, {}, {}, "error_known", "completed:failed", false, true},
      {"known failure, retirement fails",
       claimed,
       {},
       {},
       refused,
       "error_known",
       "completed:failed",
       false,
       true},
      {"ambiguous failure",
       claimed,
       {},
       {},
       {},
       "error_ambiguous",
       "ambiguous:acp_timeout",
       false,
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string session = BoundSession("s-target-" + std::to_string(i));
    const std::string key = "tk-" + std::to_string(i);
    const std::string fingerprint = *RequestFingerprint(Request(key));
    targets = FakeSwitchTargets{};
    targets.claim = c.claim;
    targets.claim_error = c.claim_error;
    targets.consume_error = c.consume_error;
    targets.retire_error = c.retire_error;
    provider_.answer = c.answer;
    const size_t sent_before = provider_.Requests().size();
    const size_t retired_before = provider_.retired_targets.size();
    SubmitResult r = host_->Submit(sync::Background(), "codex", session, Request(key), false);
    EXPECT_EQ(targets.claims, 1);
    const std::string where = " WHERE idempotency_key = '" + key + "'";
    const bool held = c.journal.starts_with("ambiguous");
    EXPECT_EQ(JournalSQL("SELECT status || ':' || " +
                         std::string(held ? "ambiguity_reason"
                                          : "json_extract(CAST(receipt AS TEXT), '$.status')") +
                         " FROM session_turn_journal" + where),
              c.journal + "\n");
    const auto requests = provider_.Requests();
    if (c.claim_error) {
      EXPECT_EQ(requests.size(), sent_before);  // the runtime is never asked
    } else {
      ASSERT_EQ(requests.size(), sent_before + 1);
      const ProviderRequest& sent = requests.back();
      EXPECT_EQ(sent.prepared_target_session.has_value(), c.claim.receipt.has_value());
      EXPECT_EQ(sent.provider_handle, c.claim.receipt ? "acph_target_1" : "");
    }
    EXPECT_EQ(targets.consumed, c.consumes
                                    ? std::vector<std::string>{"tp_1|" + key + "|" + fingerprint}
                                    : std::vector<std::string>{});
    EXPECT_EQ(targets.retired, c.retires
                                   ? std::vector<std::string>{"tp_1|" + key + "|" + fingerprint +
                                                              "|known_predispatch_failure"}
                                   : std::vector<std::string>{});
    // The prepared session goes only after its claim was retired.
    const bool session_retired = c.retires && !c.retire_error;
    EXPECT_EQ(provider_.retired_targets.size(), retired_before + (session_retired ? 1 : 0));
    if (session_retired) {
      EXPECT_EQ(provider_.retired_targets.back(), "acph_target_1");
    }
    if (c.retire_error) {
      EXPECT_TRUE(r.error && errors::Is(*r.error, refused));
    }
    if (c.journal == "completed:completed") {
      EXPECT_FALSE(r.error) << r.error->Message();
    }
  }
}

// A completed turn's working context is captured with the turn's receipt bytes and the capture
// reaches the status; a failed turn captures nothing.
TEST_F(SubmitTest, CompletedTurnsCaptureTheirWorkingContext) {
  FakeContextCapture capture;
  Options o = HostOptions();
  o.context_capture = &capture;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, Request("cc-1"), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  ASSERT_EQ(capture.receipts, std::vector<std::string>{done.status.turn_receipt});
  ASSERT_TRUE(done.status.context_capture);
  EXPECT_EQ(done.status.context_capture->status, "captured");
  EXPECT_EQ(done.status.context_capture->revision, 7);
  auto json = TurnStatusJSON(done.status);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("context_capture":{"status":"captured","revision":7})"),
            std::string::npos)
      << *json;
  // Read again, the completed turn shows the capture status of its key and stored receipt.
  auto read = host_->Progress(sync::Background(), session, "cc-1", 0);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(read->context_capture);
  EXPECT_EQ(read->context_capture->revision, 8);
  EXPECT_EQ(capture.reads, std::vector<std::string>{"cc-1|" + done.status.turn_receipt});
  provider_.answer = "error_known";
  SubmitResult failed =
      host_->Submit(sync::Background(), "codex", BoundSession("s-2"), Request("cc-2"), false);
  EXPECT_EQ(capture.receipts.size(), 1u);
  EXPECT_FALSE(failed.status.context_capture);
}

// Each admitted turn carries the capture decision frozen at its admission: suppressed by the
// no-memory-writes flag or by such a request in its input (either apostrophe); the capture
// policy and revision of the session's own context, none for a Side session.
TEST_F(SubmitTest, AdmittedTurnsFreezeTheirContextCapture) {
  FakeContextCapture capture;
  Options o = HostOptions();
  o.context_capture = &capture;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const core::SessionReceipt main = OpenSession("capture-main");
  const std::string main_id = main.session.session.session_id;
  core::CreateSideContextSessionCommand create{main_id, main.version};
  auto side = service_->CreateSideContextSession(core::CallContext(), Meta("capture-side", main_id),
                                                 create);
  ASSERT_TRUE(side) << side.error().Message();
  const std::string side_id = side->value.session.session.session.session_id;
  struct Case {
    const char* name;
    std::string session;
    std::function<void(TurnRequest&)> edit;
    bool suppressed, policy;
  };
  const Case cases[] = {
      {"a plain turn", main_id, [](TurnRequest&) {}, false, true},
      {"the no-memory-writes flag", main_id, [](TurnRequest& r) { r.no_memory_writes = true; },
       true, true},
      {"asked in the input", main_id,
       [](TurnRequest& r) { r.input = "Fix it, but don\u2019t save any memory."; }, true, true},
      {"asked with an ASCII apostrophe", main_id,
       [](TurnRequest& r) { r.input = "Fix it; DON'T STORE CONTEXT"; }, true, true},
      {"a word that only contains it", main_id,
       [](TurnRequest& r) { r.input = "Fix the no_memory_writesX flag"; }, false, true},
      {"a Side session", side_id, [](TurnRequest&) {}, false, false},
  };
  int64_t generation[2] = {0, 0};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRequest r = Request("freeze-" + std::to_string(++n));
    c.edit(r);
    const int which = c.session == main_id ? 0 : 1;
    r.expected_generation = generation[which];
    SubmitResult done = host_->Submit(sync::Background(), "codex", c.session, r, false);
    ASSERT_FALSE(done.error) << done.error->Message();
    generation[which] = done.status.session.generation;
    ASSERT_FALSE(capture.frozen.empty());
    const ContextCaptureAdmission& frozen = capture.frozen.back();
    EXPECT_EQ(frozen.suppressed, c.suppressed);
    EXPECT_TRUE(frozen.available);
    EXPECT_EQ(frozen.policy.has_value(), c.policy);
    // The turn's receipt records the decision it was admitted with, before its id.
    ASSERT_TRUE(done.status.turn && done.status.turn->context_capture_admission);
    const ContextCaptureAdmissionReceipt& recorded = *done.status.turn->context_capture_admission;
    EXPECT_TRUE(recorded.available);
    EXPECT_EQ(recorded.no_memory_writes, c.suppressed);
    EXPECT_EQ(recorded.policy.enabled, frozen.policy && frozen.policy->enabled);
    EXPECT_EQ(recorded.policy.revision, frozen.policy ? frozen.policy->revision : 0);
    EXPECT_EQ(recorded.context_revision, frozen.revision);
    const std::string json = domain::TaggedJSON(*done.status.turn).value();
    const std::string want =
        R"("context_capture_admission":{"available":true,"policy":{"enabled":)" +
        std::string(recorded.policy.enabled ? "true" : "false") + R"(,"revision":)" +
        std::to_string(recorded.policy.revision) + R"(},"no_memory_writes":)" +
        (c.suppressed ? "true" : "false") + R"(,"context_revision":)" +
        std::to_string(recorded.context_revision) + R"(},"id":")";
    EXPECT_NE(json.find(want), std::string::npos) << json;
  }
}

// A fake of the front-goal admission: hands out a rejection preparation and records the
// settlements it was asked for. Like the real settlement it refuses to settle without the
// preparation that carries the rejection (an outcome it cannot prove).
class FakeFrontGoalAdmission : public FrontGoalAdmission {
 public:
  Result<TurnPreparation> AcquireFrontGoalRejection(const sync::Context&, std::string_view,
                                                    std::string_view session_id,
                                                    const TurnRequest& request) override {
    ++acquired;
    if (acquire_error) return errors::Fail(*acquire_error);
    TurnPreparation p;
    p.id = "prep_rejected";
    p.session_id = std::string(session_id);
    p.idempotency_key = request.idempotency_key;
    return p;
  }
  Status SettleFrontGoalRejectedClaim(
      const sync::Context&, std::string_view, std::string_view,
      const std::optional<TurnPreparation>& preparation,
      const std::optional<runtimepolicy::controller::BudgetPreparedTurn>& budget,
      const TurnRequest& request, bool began_journal) override {
    settled.push_back((preparation ? preparation->id : "") + "|" + request.idempotency_key);
    with_budget.push_back(budget.has_value());
    began.push_back(began_journal);
    if (settle_error) return errors::Fail(*settle_error);
    if (!preparation) return errors::Fail(kErrAmbiguous);
    return {};
  }
  std::optional<errors::Error> acquire_error, settle_error;
  int acquired = 0;
  std::vector<std::string> settled;
  std::vector<bool> with_budget, began;
};

// A front-goal claim refused for good before dispatch is settled as rejected and answered
// "front_goal_admission_rejected"; a rejection whose preparation cannot be acquired is offered
// to the settlement with none, which cannot settle it, so the refusal stands as it was, as it
// does when the settlement fails; a turn without a claim never reaches the admission.
TEST_F(SubmitTest, RefusedFrontGoalClaimsAreSettledAsRejected) {
  FakeFrontGoalAdmission admission;
  Options o = HostOptions();
  o.front_goal_admission = &admission;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const std::string session = BoundSession();
  const errors::Error refused("front-goal store refused");
  struct Case {
    const char* name;
    bool claim;
    std::optional<errors::Error> acquire_error, settle_error;
    std::string code;  // the fault answered
    int settlements;
  };
  const std::vector<Case> cases = {
      {"settled", true, {}, {}, "front_goal_admission_rejected", 1},
      {"acquire fails", true, refused, {}, "front_goal_scope_changed", 1},
      {"acquire and settle fail", true, refused, refused, "front_goal_scope_changed", 1},
      {"settle fails", true, {}, refused, "front_goal_scope_changed", 1},
      {"no claim", false, {}, {}, "", 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    admission = FakeFrontGoalAdmission{};
    admission.acquire_error = c.acquire_error;
    admission.settle_error = c.settle_error;
    TurnRequest r = Request("fg-" + std::to_string(i));
    if (c.claim) {
      FrontGoalStart start;
      start.schema_version = 1;
      start.expected_goal_id = "goal-1";
      start.expected_goal_version = 1;
      start.expected_policy_revision = 1;
      start.expected_policy_content_hash = std::string(64, 'a');
      r.front_goal_start = start;
    }
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
    EXPECT_EQ(admission.settled.size(), static_cast<size_t>(c.settlements));
    if (c.settlements > 0) {
      const std::string preparation = c.acquire_error ? "" : "prep_rejected";
      EXPECT_EQ(admission.settled[0], preparation + "|" + r.idempotency_key);
    }
    if (c.code.empty()) {
      EXPECT_FALSE(done.error) << done.error->Message();
      EXPECT_EQ(admission.acquired, 0);
      continue;
    }
    ASSERT_TRUE(done.error);
    const Fault* fault = AsFault(*done.error);
    ASSERT_NE(fault, nullptr) << done.error->Message();
    EXPECT_EQ(fault->code, c.code);
    EXPECT_EQ(fault->status, 409);
  }
  // The guard codes that refuse a claim for good, and three that do not.
  for (const auto& [err, definite] : std::vector<std::pair<errors::Error, bool>>{
           {MakeFault("runtime_lease_mismatch", 409, "x"), true},
           {MakeFault("budget_boundary_unavailable", 409, "x"), true},
           {core::AsError(core::Fault("front_goal_admission_stale", 409, "x")), true},
           {core::AsError(core::Fault("authorization_denied", 403, "x")), true},
           {MakeFault("runtime_lease_required", 409, "x"), false},
           {MakeFault("runtime_busy", 409, "x"), false},
           {errors::Error("front_goal_scope_changed"), false}}) {
    EXPECT_EQ(FrontGoalDefiniteGuardError(err), definite) << err.Message();
  }
}

// A fake of the front-goal scope checks: the preflight passes; the source check refuses at the
// call it is told to (1: before admission, 2: at the final fence).
class FakeFrontGoalScope : public FrontGoalScope {
 public:
  Result<std::optional<FrontGoalScopeProjection>> Preflight(const sync::Context&, std::string_view,
                                                            const Lease&,
                                                            const TurnRequest&) override {
    ++preflights;
    if (preflight_refuses)
      return errors::Fail(MakeFault("front_goal_scope_changed", 409, "Scope moved."));
    return std::optional<FrontGoalScopeProjection>(FrontGoalScopeProjection{});
  }
  Result<core::SessionReceipt> Freeze(const sync::Context&, std::string_view, std::string_view,
                                      const FrontGoalScopeProjection&, const Lease&,
                                      const TurnRequest&) override {
    ++freezes;
    return core::SessionReceipt{};
  }
  Result<FrontGoalScopeProjection> Project(const sync::Context&, std::string_view, std::string_view,
                                           int64_t, const Lease&, bool) override {
    return errors::Fail(kErrUnsupported);
  }
  Status ValidateSourceScope(const sync::Context&, std::string_view, const Lease&,
                             const TurnRequest&) override {
    if (++checks == refuse_at)
      return errors::Fail(MakeFault("front_goal_scope_changed", 409, "Scope moved."));
    return {};
  }
  int refuse_at = 0;
  int checks = 0;
  bool preflight_refuses = false;
  int preflights = 0;
  int freezes = 0;
};

// A front-goal turn's source scope is checked before its admission and again at the final
// fence. Refused at either, the claim is settled with the reservation and the entry it began,
// and no admission is left; unsettled before admission the reservation is given back, unsettled
// at the fence the entry ends failed, the admission goes and the reservation is released.
TEST_F(SubmitTest, FrontGoalSourceScopeAtAdmissionAndFinalFence) {
  RecordingBudget budget(controller_.get());
  FakeFrontGoalAdmission admission;
  FakeFrontGoalScope scope;
  Options o = HostOptions();
  o.budget = &budget;
  o.front_goal_admission = &admission;
  o.front_goal_scope = &scope;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  struct Case {
    const char* name;
    int refuse_at;
    bool settle_fails;
    std::string code;     // "" for a turn that runs
    std::string outcome;  // of the front-goal turn's entry
    std::vector<std::string> releases;
    size_t settlements;
  };
  const std::vector<Case> cases = {
      {"holds", 0, false, "", "completed:completed\n", {}, 0},
      {"moved before admission", 1, false, "front_goal_admission_rejected", "pending:\n", {}, 1},
      {"moved before admission, unsettled",
       1,
       true,
       "front_goal_scope_changed",
       "pending:\n",
       {"prompt_rejected"},
       1},
      {"moved at the final fence", 2, false, "front_goal_admission_rejected", "pending:\n", {}, 1},
      {"moved at the final fence, unsettled",
       2,
       true,
       "front_goal_scope_changed",
       "completed:failed\n",
       {"continuity_paused"},
       1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string session = BoundSession("fg-session-" + std::to_string(i));
    TurnRequest first = Request("fg-cap-" + std::to_string(i));
    first.policy_intent.text =
        R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":100000})";
    SubmitResult capped = host_->Submit(sync::Background(), "codex", session, first, false);
    ASSERT_FALSE(capped.error) << capped.error->Message();
    admission = FakeFrontGoalAdmission{};
    if (c.settle_fails) admission.settle_error = errors::Error("front-goal store refused");
    scope = FakeFrontGoalScope{};
    scope.refuse_at = c.refuse_at;
    budget.reasons.clear();
    const size_t sent = provider_.Requests().size();
    const std::string key = "fg-" + std::to_string(i);
    TurnRequest r = Request(key);
    r.expected_generation = capped.status.session.generation;
    FrontGoalStart start;
    start.schema_version = 1;
    start.expected_goal_id = "goal-1";
    start.expected_goal_version = 1;
    start.expected_policy_revision = 1;
    start.expected_policy_content_hash = std::string(64, 'a');
    r.front_goal_start = start;
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
    if (c.code.empty()) {
      ASSERT_FALSE(done.error) << done.error->Message();
      EXPECT_EQ(scope.checks, 2);
      EXPECT_EQ(provider_.Requests().size(), sent + 1);
    } else {
      ASSERT_TRUE(done.error);
      ASSERT_NE(AsFault(*done.error), nullptr) << done.error->Message();
      EXPECT_EQ(AsFault(*done.error)->code, c.code);
      EXPECT_EQ(provider_.Requests().size(), sent);
    }
    EXPECT_EQ(Outcome(key), c.outcome);
    EXPECT_EQ(budget.reasons, c.releases);
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions"), "0\n");
    ASSERT_EQ(admission.settled.size(), c.settlements);
    if (c.settlements > 0) {
      EXPECT_TRUE(admission.with_budget[0]);
      EXPECT_TRUE(admission.began[0]);
    }
  }
}

// A front-goal admission over the runtime store, standing in for the real settlement: the
// rejection's preparation is claimed in the store like any other (a key with a rejection row is
// refused there), settling drops it and writes the settled row, and the record is read back by
// key and, when given, fingerprint.
class StoredFrontGoalRejections : public FrontGoalAdmission {
 public:
  StoredFrontGoalRejections(SQLiteRuntimeStore* store,
                            std::function<std::string(const std::string&)> sql)
      : store_(store), sql_(std::move(sql)) {}
  Result<TurnPreparation> AcquireFrontGoalRejection(const sync::Context& ctx,
                                                    std::string_view host_id,
                                                    std::string_view session_id,
                                                    const TurnRequest& request) override {
    ++acquired;
    int64_t generation = 0;
    if (auto got = store_->Get(ctx, session_id)) {
      generation = got->generation;
    } else if (!errors::Is(got.error(), kErrNotFound)) {
      return errors::Fail(got.error());
    }
    const std::string fingerprint = DZ_TRY(RequestFingerprint(request));
    return store_->BeginTurnPreparation(
        ctx, {std::string(session_id), std::string(host_id), request.idempotency_key, fingerprint,
              generation, "owner-rejection", ""});
  }
  Status SettleFrontGoalRejectedClaim(
      const sync::Context&, std::string_view host_id, std::string_view session_id,
      const std::optional<TurnPreparation>& preparation,
      const std::optional<runtimepolicy::controller::BudgetPreparedTurn>&,
      const TurnRequest& request, bool) override {
    ++settled;
    if (!preparation) return errors::Fail(kErrAmbiguous);
    const std::string fingerprint = DZ_TRY(RequestFingerprint(request));
    sql_("DELETE FROM runtime_turn_preparations WHERE preparation_id='" + preparation->id +
         "'; INSERT INTO runtime_front_goal_rejections VALUES('" + std::string(session_id) +
         "', '" + request.idempotency_key + "', '" + std::string(host_id) + "', '" + fingerprint +
         "', 1)");
    records[request.idempotency_key] = fingerprint;
    return {};
  }
  Result<std::string> ReadFrontGoalRejection(const sync::Context&, std::string_view,
                                             std::string_view, std::string_view key,
                                             std::string_view fingerprint) override {
    if (read_error) return errors::Fail(*read_error);
    auto it = records.find(std::string(key));
    if (it == records.end()) return errors::Fail(kErrNotFound);
    if (!fingerprint.empty() && fingerprint != it->second) return errors::Fail(kErrConflict);
    return std::string(R"({"schema_version":1,"dispatched":false})");
  }
  std::map<std::string, std::string> records;  // key -> fingerprint
  std::optional<errors::Error> read_error;
  int acquired = 0;
  int settled = 0;

 private:
  SQLiteRuntimeStore* store_;
  std::function<std::string(const std::string&)> sql_;
};

TurnRequest FrontGoalStartRequest(TurnRequest r) {
  FrontGoalStart start;
  start.schema_version = 1;
  start.expected_goal_id = "goal-1";
  start.expected_goal_version = 1;
  start.expected_policy_revision = 1;
  start.expected_policy_content_hash = std::string(64, 'a');
  r.front_goal_start = start;
  return r;
}

// A front-goal claim rejected and settled answers that rejection to the same request again,
// before the claim (which finds the key fenced) and whatever the scope says now, with no new
// preparation, journal entry, settlement or provider call; a rejection row that does not confirm
// is ambiguous, one of another request a conflict; without a row the recorded rejection still
// answers, and its unreadable record stops the turn.
TEST_F(SubmitTest, RejectedFrontGoalClaimReplaysItsRejection) {
  StoredFrontGoalRejections admission(runtime_store_.get(),
                                      [this](const std::string& q) { return RuntimeSQL(q); });
  FakeFrontGoalScope scope;
  Options o = HostOptions();
  o.front_goal_admission = &admission;
  o.front_goal_scope = &scope;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  const errors::Error unreadable("rejection journal unavailable");
  struct Case {
    const char* name;
    bool scope_moved;         // on the second submission
    std::string other_input;  // another request under the key
    std::string sql;          // run before the second submission
    bool forget_record;       // the settlement's record is lost
    std::optional<errors::Error> read_error;
    std::string code;                         // the fault answered, or
    const errors::Error* sentinel = nullptr;  // the sentinel answered
  };
  const std::vector<Case> cases = {
      {"scope still moved", true, "", "", false, {}, "front_goal_admission_rejected"},
      {"scope holds again", false, "", "", false, {}, "front_goal_admission_rejected"},
      {"row only reserved, record lost",
       false,
       "",
       "UPDATE runtime_front_goal_rejections SET settled=0",
       true,
       {},
       "",
       &kErrAmbiguous},
      {"settled row, record lost", false, "", "", true, {}, "", &kErrAmbiguous},
      {"another request under the key", false, "Fix the lexer", "", false, {}, "", &kErrConflict},
      {"record without a row",
       false,
       "",
       "DELETE FROM runtime_front_goal_rejections",
       false,
       {},
       "front_goal_admission_rejected"},
      {"record unreadable without a row", false, "", "DELETE FROM runtime_front_goal_rejections",
       false, unreadable, "", &unreadable},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string session = BoundSession("rejected-" + std::to_string(i));
    SubmitResult ran = host_->Submit(sync::Background(), "codex", session,
                                     Request("plain-" + std::to_string(i)), false);
    ASSERT_FALSE(ran.error) << ran.error->Message();
    admission.records.clear();
    admission.read_error.reset();
    admission.acquired = admission.settled = 0;
    scope = FakeFrontGoalScope{};
    scope.preflight_refuses = true;
    const std::string key = "claim-" + std::to_string(i);
    TurnRequest r = FrontGoalStartRequest(Request(key));
    r.expected_generation = ran.status.session.generation;

    SubmitResult first = host_->Submit(sync::Background(), "codex", session, r, false);
    ASSERT_TRUE(first.error);
    ASSERT_NE(AsFault(*first.error), nullptr) << first.error->Message();
    ASSERT_EQ(AsFault(*first.error)->code, "front_goal_admission_rejected");
    ASSERT_EQ(admission.settled, 1);
    ASSERT_EQ(RuntimeSQL("SELECT settled FROM runtime_front_goal_rejections WHERE turn_key='" +
                         key + "'"),
              "1\n");

    if (!c.sql.empty()) RuntimeSQL(c.sql);
    if (c.forget_record) admission.records.clear();
    admission.read_error = c.read_error;
    scope.preflight_refuses = c.scope_moved;
    if (!c.other_input.empty()) r.input = c.other_input;
    const size_t sent = provider_.Requests().size();
    const std::string sessions = RuntimeSQL("SELECT * FROM runtime_sessions");
    SubmitResult again = host_->Submit(sync::Background(), "codex", session, r, false);
    ASSERT_TRUE(again.error);
    if (!c.code.empty()) {
      ASSERT_NE(AsFault(*again.error), nullptr) << again.error->Message();
      EXPECT_EQ(AsFault(*again.error)->code, c.code);
      EXPECT_EQ(AsFault(*again.error)->status, 409);
    } else {
      EXPECT_TRUE(errors::Is(*again.error, *c.sentinel)) << again.error->Message();
    }
    EXPECT_EQ(scope.preflights, 1);
    EXPECT_EQ(admission.acquired, 1);
    EXPECT_EQ(admission.settled, 1);
    EXPECT_EQ(provider_.Requests().size(), sent);
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations"), "0\n");
    EXPECT_EQ(RuntimeSQL("SELECT * FROM runtime_sessions"), sessions);
    EXPECT_EQ(Outcome(key), "");
  }
}

// Only a claim this call makes anew is settled as a rejection: a definite refusal met before
// the claim's own step (a retired session policy) stands as it is, and so does a retry that
// takes over an earlier attempt's preparation.
TEST_F(SubmitTest, OnlyANewFrontGoalClaimIsSettledAsRejected) {
  StoredFrontGoalRejections admission(runtime_store_.get(),
                                      [this](const std::string& q) { return RuntimeSQL(q); });
  FakeFrontGoalScope scope;
  scope.preflight_refuses = true;
  AlteringCore core(&*service_);
  Options o = HostOptions();
  o.front_goal_admission = &admission;
  o.front_goal_scope = &scope;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o, &core));
  struct Case {
    const char* name;
    bool retired;
    bool earlier_attempt;
    std::string code;
    std::string preparations;  // of the session afterwards
  };
  const std::vector<Case> cases = {
      {"retired session policy", true, false, "rsi_retired", "0\n"},
      {"retry of an earlier attempt", false, true, "front_goal_scope_changed", "retryable\n"},
      {"new claim", false, false, "front_goal_admission_rejected", "0\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string session = BoundSession("new-claim-" + std::to_string(i));
    core.alter = nullptr;
    if (c.retired)
      core.alter = [](core::SessionReceipt& s, int) { s.rsi_policy.mode = "rsi_auto"; };
    admission.acquired = admission.settled = 0;
    TurnRequest r = FrontGoalStartRequest(Request("claim-" + std::to_string(i)));
    if (c.earlier_attempt) {
      const std::string fingerprint = *RequestFingerprint(r);
      auto claimed = runtime_store_->BeginTurnPreparation(
          sync::Background(), {session, "codex", r.idempotency_key, fingerprint, 0, "owner-1", ""});
      ASSERT_TRUE(claimed) << claimed.error().Message();
      ASSERT_TRUE(runtime_store_->RetryTurnPreparation(sync::Background(), claimed->id, "owner-1",
                                                       "preparation_retryable"));
    }
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
    ASSERT_TRUE(done.error);
    ASSERT_NE(AsFault(*done.error), nullptr) << done.error->Message();
    EXPECT_EQ(AsFault(*done.error)->code, c.code);
    const bool settles = c.code == "front_goal_admission_rejected";
    EXPECT_EQ(admission.settled, settles ? 1 : 0);
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_front_goal_rejections WHERE session_id='" +
                         session + "'"),
              settles ? "1\n" : "0\n");
    const std::string rows = RuntimeSQL(
        "SELECT status FROM runtime_turn_preparations WHERE session_id='" + session + "'");
    EXPECT_EQ(rows.empty() ? "0\n" : rows, c.preparations);
  }
}

// A preparation left retryable after its journal entry began (a process that stopped between
// the two): the retry takes the preparation over and completes with that entry, without a new
// begin.
TEST_F(SubmitTest, RetryResumesThePendingEntry) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  const TurnRequest r = Request("resume-1");
  const std::string fingerprint = *RequestFingerprint(r);
  BeginPreparationRequest begin{session, "codex", "resume-1", fingerprint, 0, "owner-1", ""};
  auto claimed = runtime_store_->BeginTurnPreparation(sync::Background(), begin);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  ASSERT_TRUE(runtime_store_->RetryTurnPreparation(sync::Background(), claimed->id, "owner-1",
                                                   "preparation_retryable"));
  sessionjournal::Identity id;
  id.scope = {"ws-1", "user-1", "codex"};
  id.session_handle = RuntimeSegmentJournalKey(session, claimed->ordinal);
  id.idempotency_key = "resume-1";
  id.request_fingerprint = fingerprint;
  auto begun = raw_journal_->Begin(sync::Background(), id, std::nullopt, std::string("earlier"));
  ASSERT_TRUE(begun) << begun.error().Message();
  const std::string created =
      JournalSQL("SELECT created_at_ms, public_input FROM session_turn_journal");

  SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(done.status.status, "completed");
  ASSERT_TRUE(done.status.turn);
  EXPECT_EQ(done.status.turn->created_at_ms, begun->entry.created_at.UnixMillis());
  EXPECT_EQ(JournalSQL("SELECT created_at_ms, public_input FROM session_turn_journal"), created);
  EXPECT_EQ(Outcome("resume-1"), "completed:completed\n");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations"), "0\n");
}

// The journal keeps the input fit to show: a credential in it is redacted there, while the
// runtime still gets the request as written.
TEST_F(SubmitTest, ThePublicInputIsJournalledWithoutCredentials) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  TurnRequest r = Request("public-input-1");
  r.input = "Deploy with password=hunter2-secret-value and report back.";
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(done.status.status, "completed");
  const std::string journalled = JournalSQL(
      "SELECT public_input FROM session_turn_journal WHERE idempotency_key='public-input-1'");
  EXPECT_EQ(journalled.find("hunter2-secret-value"), std::string::npos) << journalled;
  EXPECT_NE(journalled.find(publicactivity::kCredentialRedacted), std::string::npos) << journalled;
  EXPECT_NE(journalled.find("Deploy with"), std::string::npos) << journalled;
  const std::vector<ProviderRequest> sent = provider_.Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().input, r.input);
}

// A null cap is no cap: without a port no reservation is needed; with one, the port decides
// (a Base receipt without caps needs none).
TEST_F(SubmitTest, NullCapWithAndWithoutPort) {
  for (bool port : {false, true}) {
    SCOPED_TRACE(port ? "with a port" : "without a port");
    RecordingBudget budget(controller_.get());
    Options o = HostOptions();
    o.budget = port ? &budget : nullptr;
    host_.reset();
    ASSERT_NO_FATAL_FAILURE(BuildHost(o));
    const std::string session = BoundSession(port ? "null-1" : "null-2");
    TurnRequest r = Request("n-1");
    r.policy_intent.text =
        R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":null})";
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
    ASSERT_FALSE(done.error) << done.error->Message();
    EXPECT_EQ(done.status.status, "completed");
    const core::SessionReceipt now = ReadSession(session);
    const canonical::Value* cap = now.rsi_policy.budget.Find("max_session_tokens");
    EXPECT_TRUE(cap == nullptr || cap->kind() == canonical::Kind::Null);
    EXPECT_EQ(budget.prepares, port && controller_->RequiresPreparation(now.rsi_policy) ? 1 : 0);
    EXPECT_EQ(LedgerSQL("SELECT count(*) FROM rsi_budget_turn"),
              budget.prepares == 1 ? "1\n" : "0\n");
  }
}

// The private descriptor's role and the framework by session and harness: a root session 1 with
// the parent framework, a child 2 with the child framework, a link bridge 3 with no framework and
// the link offer, a basic harness 0 with neither descriptor nor framework.
TEST_F(SubmitTest, MCPRolesAndFrameworks) {
  AlteringCore child(&*service_);
  child.alter = [](core::SessionReceipt& s, int) {
    s.session.session.parent_session_id = "parent-1";
  };
  struct Case {
    const char* name;
    bool basic, link;
    core::Service* core;
    bool bound;
    SessionMCPRole role;
    std::string framework;
    size_t servers;
  };
  const Case cases[] = {
      {"root", false, false, nullptr, true, SessionMCPRole::kParent, "vantorel-framework-5", 1},
      {"child", false, false, &child, true, SessionMCPRole::kChild, "vantorel-child-framework-1",
       1},
      {"link bridge", true, true, nullptr, true, SessionMCPRole::kLinkBridge, "", 1},
      {"basic harness", true, false, nullptr, false, SessionMCPRole::kNone, "", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capability cap = testing::ModelsCapability("codex");
    cap.basic_acp_only = c.basic;
    cap.vantorel_link = c.link;
    provider_.capabilities["codex"] = cap;
    host_.reset();
    ASSERT_NO_FATAL_FAILURE(BuildHost(HostOptions(), c.core));
    const std::string session =
        c.bound ? BoundSession("roles-" + std::to_string(++n))
                : OpenSession("roles-" + std::to_string(++n)).session.session.session_id;
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, Request("m-1"), false);
    ASSERT_FALSE(done.error) << done.error->Message();
    const ProviderRequest sent = provider_.Requests().back();
    EXPECT_EQ(sent.session_mcp_role, c.role);
    EXPECT_EQ(static_cast<int>(sent.session_mcp_role), static_cast<int>(c.role));
    EXPECT_EQ(sent.framework.version, c.framework);
    EXPECT_EQ(sent.mcp_servers.size(), c.servers);
    if (c.link) {
      EXPECT_EQ(sent.prompt, "Fix the parser");
      EXPECT_EQ(sent.application_prompt, "Fix the parser");
    }
  }
  // A basic harness cannot carry a bound goal.
  host_.reset();
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  EXPECT_EQ(Code(host_->Submit(sync::Background(), "codex", BoundSession("roles-9"), Request("m-2"),
                               false)),
            "acp_framework_unsupported 409 This basic ACP harness cannot carry Vantorel goal, "
            "handoff, child, or budget framework instructions.");
}

}  // namespace
}  // namespace darovidiz::sessionhost::host

namespace darovidiz::sessionhost::host {
namespace {

// Each way a dispatched turn can end, with what it leaves in the journal, the runtime store and
// the budget ledger: deterministic failures complete the turn as failed, release the admission
// and the reservation; holds leave the entry ambiguous, the admission and a held reservation.
TEST_F(SubmitTest, ExecutionFailureTable) {
  struct Case {
    std::string name;
    std::string answer;       // the provider's
    std::string fail_append;  // a journal append refused
    bool fail_progress = false;
    std::string status;                  // the returned status
    std::string outcome;                 // journal status and receipt status
    std::string reason;                  // the ambiguity reason or the failure classification
    std::string admissions;              // rows left
    std::string ledger;                  // the reservation's status
    std::string segment = "preparing:";  // the first segment's status and handle
  };
  const std::vector<Case> cases = {
      {"proved", "completed", "", false, "completed", "completed:completed", "", "0\n", "settled",
       "active:acph_test_handle"},
      {"proved failure", "proved_failure", "", false, "completed", "completed:failed", "", "0\n",
       "settled", "active:acph_test_handle"},
      {"running not journalled", "completed", "running", false, "completed", "completed:failed",
       "progress_persistence_failed", "0\n", "released"},
      {"timing not journalled", "completed", "timing", false, "completed", "completed:failed",
       "progress_persistence_failed", "0\n", "released"},
      {"cancel fence unreadable", "completed", "", true, "completed", "completed:failed", "", "0\n",
       "released"},
      {"known provider failure", "error_known", "", false, "completed", "completed:failed",
       "acp_timeout", "0\n", "released"},
      {"ambiguous provider failure", "error_ambiguous", "", false, "ambiguous",
       "ambiguous:", "acp_timeout", "1\n", "ambiguous"},
      {"ambiguous provider failure with a handle", "error_ambiguous_handle", "", false, "ambiguous",
       "ambiguous:", "acp_timeout", "1\n", "ambiguous", "active:acph_test_handle"},
      {"ambiguous provider failure with a bad handle", "error_ambiguous_bad_handle", "", false,
       "ambiguous", "ambiguous:", "provider_handle_unproved", "1\n", "ambiguous"},
      {"ambiguous outcome", "ambiguous", "", false, "ambiguous",
       "ambiguous:", "provider_outcome_unknown", "1\n", "ambiguous"},
      {"unproved terminal", "cancelled", "", false, "ambiguous",
       "ambiguous:", "provider_terminal_unproved", "1\n", "ambiguous"},
      {"unproved handle", "no_handle", "", false, "ambiguous",
       "ambiguous:", "provider_handle_unproved", "1\n", "ambiguous"},
      {"invalid event", "oversized_event", "", false, "ambiguous",
       "ambiguous:", "progress_persistence_failed", "1\n", "ambiguous"},
  };
  testing::FailingJournal failing(journal_.get());
  journal_override_ = &failing;
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = BoundSession("session-f" + std::to_string(++n));
    provider_.answer = c.answer;
    failing.fail_append = c.fail_append;
    failing.fail_progress = c.fail_progress;
    TurnRequest request = Request("turn-1");
    request.policy_intent.text =
        R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
    SubmitResult r = host_->Submit(sync::Background(), "codex", session, request, false);
    failing.fail_append.clear();
    failing.fail_progress = false;
    EXPECT_EQ(r.status.status, c.status) << (r.error ? r.error->Message() : "");
    EXPECT_EQ(r.error.has_value(), c.name != "proved" && c.name != "proved failure");
    const std::string where = " WHERE idempotency_key = 'turn-1' AND session_handle = '" +
                              RuntimeSegmentJournalKey(session, 1) + "'";
    EXPECT_EQ(JournalSQL("SELECT status || ':' || coalesce(json_extract(CAST(receipt AS TEXT), "
                         "'$.status'), '') FROM session_turn_journal" +
                         where),
              c.outcome + "\n");
    if (c.status == "ambiguous") {
      EXPECT_EQ(JournalSQL("SELECT ambiguity_reason FROM session_turn_journal" + where),
                c.reason + "\n");
      EXPECT_TRUE(r.error && errors::Is(*r.error, kErrAmbiguous));
    } else if (!c.reason.empty()) {
      EXPECT_EQ(JournalSQL("SELECT json_extract(CAST(receipt AS TEXT), "
                           "'$.failure_classification') FROM session_turn_journal" +
                           where),
                c.reason + "\n");
    }
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions WHERE session_id = '" +
                         session + "'"),
              c.admissions);
    EXPECT_EQ(RuntimeSQL("SELECT status || ':' || coalesce(provider_handle, '') FROM "
                         "runtime_segments WHERE ordinal = 1 AND session_id = '" +
                         session + "'"),
              c.segment + "\n");
    EXPECT_EQ(LedgerSQL("SELECT group_concat(status) FROM rsi_budget_turn WHERE turn_id LIKE "
                        "'%' || '" +
                        CanonicalTurnID(session, "turn-1").substr(5, 12) + "' || '%'"),
              c.ledger + "\n");
  }
}

// An open harness switch of the session in stage "verifying", onto its first segment, with the
// handoff given (SQL text or NULL).
std::string VerifyingTransitionSQL(const std::string& session, const std::string& handoff) {
  return "INSERT INTO runtime_transitions(transition_id, session_id, idempotency_key, "
         "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
         "target_ordinal, target_host_id, expected_generation, handoff_id, force_allowed, "
         "created_at_ms, updated_at_ms) VALUES('tr-" +
         session + "', '" + session + "', 'switch-1', '" + std::string(64, 'f') +
         "', 1, 'normal', 'verifying', 'verifying', 1, 'claude_code', 1, 'codex', 1, " + handoff +
         ", 0, 0, 0)";
}

// Every other way a prepared turn ends, step by step: what the caller gets back, and what the
// journal entry, the turn admission and the budget reservation are left with. Each case changes
// the prepared turn, its stores, its runtime or its budget between preparation and execution.
TEST_F(SubmitTest, ExecutionStepTable) {
  testing::FailingJournal failing(journal_.get());
  journal_override_ = &failing;
  RecordingBudget budget(controller_.get());
  Options o = HostOptions();
  o.budget = &budget;
  ASSERT_NO_FATAL_FAILURE(BuildHost(o));
  using Prepared = AsyncTurnTestPeer::Prepared;
  struct Arm {
    Prepared& p;
    std::string session;
    std::function<void()> force;  // records the forced reset of the turn
    std::optional<sync::Context> ctx;
  };
  auto ambiguous = [](const errors::Error& e) { return errors::Is(e, kErrAmbiguous); };
  struct Case {
    std::string name;
    std::function<void(Arm&)> arm;
    std::string status;                               // returned
    std::function<bool(const errors::Error&)> error;  // holds of the returned error
    std::string outcome;                              // journal status : receipt status
    std::string reason;     // the ambiguity reason, else the receipt's classification
    std::string assistant;  // the receipt's first assistant text, when given
    std::string admissions;
    std::string ledger;
    bool asked = true;  // the runtime got the turn
  };
  const std::string fallback = "The turn failed before a response was returned (";
  auto provider_failure = [](std::string code, bool ambiguous) {
    return errors::Error::WithDetail(
        "provider failed", std::make_shared<testing::TestProviderFailure>(code, ambiguous));
  };
  // An ambiguous provider failure over an error of the agent connection during the prompt.
  auto prompt_failure = [](std::string code, std::string_view kind, const errors::Error& cause) {
    return errors::Error::WithDetail(
        "provider failed", std::make_shared<testing::TestProviderFailure>(code, true),
        acp::MakeError(kind, "session/prompt", cause, "prompt_result"));
  };
  const std::vector<Case> cases = {
      {"forced before the turn runs", [](Arm& a) { a.force(); }, "", ambiguous, "pending:", "", "",
       "0\n", "reserved", false},
      // A runtime done with the prompt ends the turn failed, and the session takes turns again.
      {"the agent answered the prompt with an error",
       [&](Arm&) {
         provider_.failure =
             prompt_failure("acp_protocol", acp::kKindProtocol,
                            acp::ProviderErrorOf(R"({"code":-32603,"message":"Internal error"})"));
       },
       "completed", [&](const errors::Error& e) { return !ambiguous(e); }, "completed:failed",
       "acp_protocol", fallback + "acp_protocol).", "0\n", "released"},
      {"the agent's process went away during the prompt",
       [&](Arm&) {
         provider_.failure =
             prompt_failure("acp_process", acp::kKindProcess, errors::Error("ACP process exited"));
       },
       "completed", [&](const errors::Error& e) { return !ambiguous(e); }, "completed:failed",
       "acp_process", fallback + "acp_process).", "0\n", "released"},
      {"a quiet prompt whose agent answered the deadline's cancel",
       [&](Arm&) {
         provider_.failure = prompt_failure(
             "acp_timeout", acp::kKindTimeout,
             errors::Error::WithDetail("quiet", std::make_shared<acp::QuietPromptAnswered>()));
       },
       "completed", [&](const errors::Error& e) { return !ambiguous(e); }, "completed:failed",
       "acp_timeout", fallback + "acp_timeout).", "0\n", "released"},
      {"a prompt the agent never answered stays held",
       [&](Arm&) {
         provider_.failure = prompt_failure("acp_timeout", acp::kKindTimeout,
                                            errors::Error("context deadline exceeded"));
       },
       "ambiguous", ambiguous, "ambiguous:", "acp_timeout", "", "1\n", "ambiguous"},
      {"forced once registered",
       [&](Arm& a) {
         auto once = std::make_shared<bool>(true);
         failing.on_progress = [once, force = a.force] {
           if (std::exchange(*once, false)) force();
         };
       },
       "", ambiguous, "pending:", "", "", "0\n", "reserved", false},
      {"forced while the runtime ran",
       [&](Arm& a) {
         provider_.during_turn = [force = a.force](const ProviderRequest&) { force(); };
       },
       "", ambiguous, "accepted:", "", "", "0\n", "reserved"},
      {"forced while the budget settled", [&](Arm& a) { budget.after_settle = a.force; }, "",
       ambiguous, "accepted:", "", "", "0\n", "settled"},
      {"forced while the budget was held",
       [&](Arm& a) {
         provider_.answer = "ambiguous";
         budget.after_hold = a.force;
       },
       "", ambiguous, "ambiguous:", "provider_outcome_unknown", "", "0\n", "ambiguous"},
      {"forced while the budget was released",
       [&](Arm& a) {
         provider_.failure = provider_failure("acp_timeout", false);
         budget.after_release = a.force;
       },
       "", ambiguous, "accepted:", "", "", "0\n", "released"},
      {"returning native session without a handle",
       [](Arm& a) {
         a.p.turn.segment.reason_code = "native_session_return";
         a.p.turn.segment.provider_handle = "";
       },
       "completed",
       [](const errors::Error& e) {
         const Fault* f = AsFault(e);
         return f != nullptr && f->code == "native_session_return_unavailable" && f->status == 409;
       },
       "completed:failed", "native_session_return_unavailable",
       "The previous native session is unavailable. Recover the harness, or explicitly start a "
       "new session in this harness.",
       "0\n", "released", false},
      {"returning native session with a malformed handle",
       [](Arm& a) {
         a.p.turn.segment.reason_code = "native_session_return";
         a.p.turn.segment.provider_handle = "bad handle";
       },
       "completed", [](const errors::Error& e) { return AsFault(e) != nullptr; },
       "completed:failed", "native_session_return_unavailable", "", "0\n", "released", false},
      {"stored handle unreadable",
       [](Arm& a) {
         a.p.turn.segment.status = "active";
         a.p.turn.segment.provider_handle = "";
         a.p.turn.session.generation += 7;
       },
       "completed", [&](const errors::Error& e) { return !ambiguous(e); }, "completed:failed",
       "provider_handle_unavailable", fallback + "provider_handle_unavailable).", "0\n", "released",
       false},
      {"dispatch fence not written",
       [&](Arm& a) {
         RuntimeSQL(
             "UPDATE runtime_turn_admissions SET dispatch_state = 'odd' WHERE "
             "session_id = '" +
             a.session + "'");
       },
       "completed", [](const errors::Error& e) { return errors::Is(e, kErrConflict); },
       "completed:failed", "dispatch_fence_failed", fallback + "dispatch_fence_failed).", "0\n",
       "released", false},
      {"cancel requested before registration",
       [&](Arm& a) { ASSERT_TRUE(journal_->RequestCancel(sync::Background(), a.p.turn.identity)); },
       "completed", [](const errors::Error& e) { return errors::Is(e, sync::kErrCanceled); },
       "completed:failed", "acp_canceled", fallback + "acp_canceled).", "0\n", "released", false},
      {"turn context past its deadline before dispatch",
       [&](Arm& a) {
         // The deadline passes once the timing event is written: the entry fences saw a live
         // context, the dispatch a finished one.
         auto timed = sync::WithTimeout(sync::Background(), std::chrono::seconds(1));
         a.ctx = timed.ctx;
         failing.after_append = [ctx = timed.ctx, cancel = timed.cancel](const std::string& what) {
           if (what == "timing") ctx.Wait();
         };
       },
       "completed",
       [](const errors::Error& e) { return errors::Is(e, sync::kErrDeadlineExceeded); },
       "completed:failed", "acp_canceled", "", "0\n", "released", false},
      {"segment commit refused",
       [&](Arm& a) {
         RuntimeSQL(
             "CREATE TRIGGER refuse_commit BEFORE UPDATE OF status ON runtime_segments "
             "WHEN NEW.status = 'active' AND NEW.session_id = '" +
             a.session + "' BEGIN SELECT RAISE(ABORT, 'commit refused'); END");
       },
       "ambiguous", ambiguous, "ambiguous:", "segment_commit_failed", "", "1\n", "ambiguous"},
      {"ambiguous failure whose handle cannot be committed",
       [&](Arm& a) {
         provider_.answer = "error_ambiguous_handle";
         RuntimeSQL(
             "CREATE TRIGGER refuse_commit BEFORE UPDATE OF status ON runtime_segments "
             "WHEN NEW.status = 'active' AND NEW.session_id = '" +
             a.session + "' BEGIN SELECT RAISE(ABORT, 'commit refused'); END");
       },
       "ambiguous",
       [&](const errors::Error& e) {
         return ambiguous(e) && e.Message().find("provider failed") != std::string::npos &&
                e.Message().find("commit refused") != std::string::npos;
       },
       "ambiguous:", "segment_commit_failed", "", "1\n", "ambiguous"},
      {"switch acknowledgement refused",
       [&](Arm& a) {
         // A verifying switch without its handoff: the store refuses to acknowledge it.
         RuntimeSQL(VerifyingTransitionSQL(a.session, "NULL"));
       },
       "ambiguous", ambiguous, "ambiguous:", "handoff_ack_failed", "", "1\n", "ambiguous"},
      {"settlement refused", [&](Arm&) { budget.fail_settle = true; }, "ambiguous", ambiguous,
       "ambiguous:", "budget_settlement_failed", "", "1\n", "ambiguous"},
      {"release refused after a failure before dispatch",
       [&](Arm& a) {
         budget.fail_release = true;
         RuntimeSQL(
             "UPDATE runtime_turn_admissions SET dispatch_state = 'odd' WHERE "
             "session_id = '" +
             a.session + "'");
       },
       "ambiguous", ambiguous, "ambiguous:", "budget_release_failed", "", "1\n", "ambiguous",
       false},
      {"completion refused", [&](Arm&) { failing.fail_complete = true; }, "",
       [](const errors::Error& e) { return e.Message() == "journal completion refused"; },
       "accepted:", "", "", "1\n", "settled"},
      {"ambiguity mark refused",
       [&](Arm&) {
         failing.fail_mark = true;
         provider_.answer = "ambiguous";
       },
       "",
       [&](const errors::Error& e) {
         return ambiguous(e) && e.Message().find("ambiguity mark refused") != std::string::npos;
       },
       "accepted:", "", "", "1\n", "ambiguous"},
      {"outcome reason outside the pattern",
       [&](Arm&) {
         provider_.outcome = ProviderOutcome{"completed", "", {}, true, "Provider-Timeout", ""};
       },
       "ambiguous", ambiguous, "ambiguous:", "provider_outcome_unknown", "", "1\n", "ambiguous"},
      {"ambiguous failure code of 65 characters",
       [&](Arm&) { provider_.failure = provider_failure(std::string(65, 'a'), true); }, "ambiguous",
       ambiguous, "ambiguous:", "provider_outcome_unknown", "", "1\n", "ambiguous"},
      {"ambiguous failure code of 64 characters",
       [&](Arm&) { provider_.failure = provider_failure(std::string(64, 'a'), true); }, "ambiguous",
       ambiguous, "ambiguous:", std::string(64, 'a'), "", "1\n", "ambiguous"},
      {"ambiguous failure code with a hyphen",
       [&](Arm&) { provider_.failure = provider_failure("acp-timeout", true); }, "ambiguous",
       ambiguous, "ambiguous:", "provider_outcome_unknown", "", "1\n", "ambiguous"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = BoundSession("session-s" + std::to_string(++n));
    TurnRequest request = Request("turn-1");
    request.policy_intent.text =
        R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
    auto prepared = AsyncTurnTestPeer::Prepare(*host_, session, request);
    ASSERT_TRUE(prepared) << prepared.error().Message();
    ASSERT_TRUE(prepared->turn.budget);
    // The reset names the session's generation of its moment (a committed segment moves it).
    Arm arm{*prepared, session,
            [this, session] {
              auto now = runtime_store_->Get(sync::Background(), session);
              ASSERT_TRUE(now) << now.error().Message();
              auto forced = runtime_store_->ForceReset(sync::Background(), session, "turn-1",
                                                       now->generation);
              ASSERT_TRUE(forced) << forced.error().Message();
            },
            std::nullopt};
    c.arm(arm);
    const size_t asked = provider_.Requests().size();
    SubmitResult r =
        AsyncTurnTestPeer::Execute(*host_, arm.ctx.value_or(sync::Background()), *prepared);
    failing.on_progress = nullptr;
    failing.after_append = nullptr;
    failing.fail_complete = failing.fail_mark = false;
    provider_.during_turn = nullptr;
    provider_.failure.reset();
    provider_.outcome.reset();
    provider_.answer = "completed";
    budget.after_settle = budget.after_hold = budget.after_release = nullptr;
    budget.fail_settle = budget.fail_release = false;
    RuntimeSQL("DROP TRIGGER IF EXISTS refuse_commit");

    EXPECT_EQ(r.status.status, c.status);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(c.error(*r.error)) << r.error->Message();
    EXPECT_EQ(provider_.Requests().size(), asked + (c.asked ? 1 : 0));
    const std::string where = " FROM session_turn_journal WHERE session_handle = '" +
                              RuntimeSegmentJournalKey(session, 1) + "'";
    EXPECT_EQ(JournalSQL("SELECT status || ':' || coalesce(json_extract(CAST(receipt AS TEXT), "
                         "'$.status'), '')" +
                         where),
              c.outcome + "\n");
    if (c.outcome.starts_with("ambiguous")) {
      EXPECT_EQ(JournalSQL("SELECT ambiguity_reason" + where), c.reason + "\n");
    } else if (c.outcome.starts_with("completed")) {
      EXPECT_EQ(JournalSQL("SELECT coalesce(json_extract(CAST(receipt AS TEXT), "
                           "'$.failure_classification'), '')" +
                           where),
                c.reason + "\n");
      if (!c.assistant.empty()) {
        EXPECT_EQ(
            JournalSQL("SELECT json_extract(CAST(receipt AS TEXT), '$.assistant_text[0]')" + where),
            c.assistant + "\n");
      }
    }
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions WHERE session_id = '" +
                         session + "'"),
              c.admissions);
    EXPECT_EQ(LedgerSQL("SELECT group_concat(status) FROM rsi_budget_turn WHERE turn_id LIKE "
                        "'%' || '" +
                        CanonicalTurnID(session, "turn-1").substr(5, 12) + "' || '%'"),
              c.ledger + "\n");
  }
}

// The first turn on a verifying switch's target acknowledges the switch.
TEST_F(SubmitTest, TheFirstTurnOnASwitchTargetAcknowledgesIt) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  auto prepared = AsyncTurnTestPeer::Prepare(*host_, session, Request("ack-1"));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  RuntimeSQL(VerifyingTransitionSQL(session, "'handoff-1'"));
  SubmitResult r = AsyncTurnTestPeer::Execute(*host_, sync::Background(), *prepared);
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_TRUE(r.status.transition);
  EXPECT_EQ(r.status.transition->stage, "acknowledged");
  ASSERT_TRUE(r.status.session.transition);
  EXPECT_EQ(r.status.session.transition->stage, "acknowledged");
  EXPECT_EQ(RuntimeSQL("SELECT stage, version FROM runtime_transitions"), "acknowledged|2\n");
}

// An active segment whose handle the turn does not carry runs on the handle the store keeps for
// the session's generation.
TEST_F(SubmitTest, AnActiveSegmentWithoutItsHandleTakesTheStoredOne) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  SubmitResult first = host_->Submit(sync::Background(), "codex", session, Request("h-1"), false);
  ASSERT_FALSE(first.error) << first.error->Message();
  TurnRequest next = Request("h-2");
  next.expected_generation = first.status.session.generation;
  auto prepared = AsyncTurnTestPeer::Prepare(*host_, session, next);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  ASSERT_EQ(prepared->turn.segment.status, "active");
  prepared->turn.segment.provider_handle.clear();
  SubmitResult r = AsyncTurnTestPeer::Execute(*host_, sync::Background(), *prepared);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(provider_.Requests().back().provider_handle, "acph_test_handle");
}

// A failure before dispatch fails the preparing segment it was to run on, with the failure's
// code as the segment's reason, unless that segment is one a failed turn leaves alone.
TEST_F(SubmitTest, AFailedTurnFailsItsPreparingSegmentUnlessKept) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"native_session_import", "failed|acp_timeout"},
      {"policy_route_rebind", "preparing|policy_route_rebind"},
      {"forced_interruption", "preparing|forced_interruption"},
  };
  int n = 0;
  for (const auto& [reason, left] : cases) {
    SCOPED_TRACE(reason);
    const std::string session = BoundSession("session-seg" + std::to_string(++n));
    // A forced reset of a first turn opens the session's second segment.
    auto first = AsyncTurnTestPeer::Prepare(*host_, session, Request("seg-1"));
    ASSERT_TRUE(first) << first.error().Message();
    auto forced = runtime_store_->ForceReset(sync::Background(), session, "seg-1",
                                             first->turn.session.generation);
    ASSERT_TRUE(forced) << forced.error().Message();
    host_->EndRuntimeOperation("codex");
    TurnRequest next = Request("seg-2");
    next.expected_generation = forced->generation;
    auto second = AsyncTurnTestPeer::Prepare(*host_, session, next);
    ASSERT_TRUE(second) << second.error().Message();
    ASSERT_EQ(second->turn.segment.ordinal, 2);
    // The segment as another way of opening it would have left it.
    RuntimeSQL("UPDATE runtime_segments SET reason_code = '" + reason +
               "' WHERE ordinal = 2 AND session_id = '" + session + "'");
    second->turn.segment.reason_code = reason;
    SubmitResult r = AsyncTurnTestPeer::Fail(*host_, "acp_timeout", errors::Error("no"), *second);
    EXPECT_EQ(r.status.status, "completed");
    EXPECT_EQ(RuntimeSQL("SELECT status || '|' || coalesce(reason_code, '') FROM "
                         "runtime_segments WHERE ordinal = 2 AND session_id = '" +
                         session + "'"),
              left + "\n");
  }
}

// An event the host refuses tells the runtime to abandon the turn at once, while later valid
// events are still journalled; the turn is held.
TEST_F(SubmitTest, ARefusedEventStopsTheTurnAndLaterEventsStillCount) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  provider_.answer = "oversized_event";
  std::optional<bool> abandon;
  provider_.during_turn = [&](const ProviderRequest& r) { abandon = r.cancellation_check(); };
  SubmitResult r = host_->Submit(sync::Background(), "codex", session, Request("ev-1"), false);
  EXPECT_EQ(abandon, std::optional<bool>(true));
  EXPECT_EQ(r.status.status, "ambiguous");
  ASSERT_TRUE(r.status.progress);
  EXPECT_EQ(r.status.progress->assistant_text, "later");
}

// The late steps of a turn touch the registry only while it holds their own record: a record
// that replaced it under the same key is neither marked at prompt dispatch, nor cleared when
// the runtime returns, nor removed at clean-up.
TEST_F(SubmitTest, AReplacedLiveRecordIsLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  AsyncTurnTestPeer::LivePtr other;
  provider_.during_turn = [&](const ProviderRequest& r) {
    other = AsyncTurnTestPeer::ReplaceLive(*host_, r.turn_id);
    r.on_prompt_dispatch();
  };
  SubmitResult r = host_->Submit(sync::Background(), "codex", session, Request("rep-1"), false);
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->memory_active);
  EXPECT_TRUE(other->mcp_active);
  EXPECT_EQ(AsyncTurnTestPeer::TakeLive(*host_, CanonicalTurnID(session, "rep-1")), other);
}

// A forced interruption recorded before the turn runs stops it before its first event.
TEST_F(SubmitTest, AForcedTurnWritesNoRunningEvent) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  auto prepared = AsyncTurnTestPeer::Prepare(*host_, session, Request("forced-1"));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  ASSERT_TRUE(runtime_store_->ForceReset(sync::Background(), session, "forced-1",
                                         prepared->turn.session.generation));
  SubmitResult r = AsyncTurnTestPeer::Execute(*host_, sync::Background(), *prepared);
  EXPECT_TRUE(r.error && errors::Is(*r.error, kErrAmbiguous));
  EXPECT_EQ(r.status.status, "");
  for (const std::string& e : Events(prepared->turn.identity)) EXPECT_NE(e, "phase:running");
  EXPECT_TRUE(provider_.Requests().empty());
}

// A host that closes between preparation and registration holds the turn: nothing proves
// whether its runtime was reached.
TEST_F(SubmitTest, AHostClosedBeforeRegistrationHoldsTheTurn) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  auto prepared = AsyncTurnTestPeer::Prepare(*host_, session, Request("closing-1"));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  std::thread closer([&] { (void)host_->Close(sync::Background()); });
  while (!AsyncTurnTestPeer::Closed(*host_)) std::this_thread::yield();
  SubmitResult r = AsyncTurnTestPeer::Execute(*host_, sync::Background(), *prepared);
  closer.join();
  EXPECT_EQ(r.status.status, "ambiguous");
  EXPECT_TRUE(r.error && errors::Is(*r.error, kErrAmbiguous));
  EXPECT_TRUE(provider_.Requests().empty());
  EXPECT_EQ(JournalSQL("SELECT status, ambiguity_reason FROM session_turn_journal"),
            "ambiguous|host_shutdown_before_dispatch\n");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions"), "1\n");
}

// The failed turn's receipt by code: the message of the codes that have one, the
// classification of the 27 classified codes with the stage their provider failure shows, the
// fallback message; codes outside the list get none of these.
TEST_F(SubmitTest, DeterministicFailureMessagesCodesAndStages) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string fallback = "The turn failed before a response was returned (";
  auto staged = [](std::string code, std::string stage) {
    return errors::Error::WithDetail(
        "provider failed",
        std::make_shared<testing::StagedProviderFailure>(code, false, std::move(stage)));
  };
  struct Case {
    std::string code;
    std::optional<errors::Error> cause;  // given straight to the failure path when set
    std::optional<errors::Error> provider;
    std::string classification, stage, assistant;
    // What the prepared turn carries besides its request as sent (direct failures only).
    std::function<void(TurnRequest&)> carries = nullptr;
  };
  const auto front_goal = [](TurnRequest& r) { r.front_goal_check = FrontGoalCheck{}; };
  const auto fenced = [](TurnRequest& r) { r.continuity_fence_id = "policyfence_1"; };
  const std::vector<Case> cases = {
      {"acp_frame_bounds", std::nullopt, staged("acp_frame_bounds", ""), "acp_frame_bounds", "",
       "The request exceeded the harness transport limits. Reduce its text or attachment size."},
      {"acp_image_unsupported", std::nullopt, staged("acp_image_unsupported", "prompt_transport"),
       "acp_image_unsupported", "prompt_transport",
       "This harness does not support image attachments. Remove the image or select an "
       "image-capable harness."},
      {"acp_attachments_invalid", std::nullopt, staged("acp_attachments_invalid", ""),
       "acp_attachments_invalid", "",
       "The selected attachments are invalid or exceed the attachment limits."},
      {"acp_permission_denied", std::nullopt, staged("acp_permission_denied", "executable_verify"),
       "acp_permission_denied", "executable_verify",
       "Vantorel could not verify the harness files. Reconnect the harness, then send your "
       "message again."},
      {"acp_permission_denied", std::nullopt, staged("acp_permission_denied", "prompt_transport"),
       "acp_permission_denied", "prompt_transport", fallback + "acp_permission_denied)."},
      {"acp_timeout", std::nullopt, staged("acp_timeout", "initialize"), "acp_timeout", "",
       fallback + "acp_timeout)."},
      {"computer_route_changed", std::nullopt, staged("computer_route_changed", "prompt_transport"),
       "", "", ""},
      {"acp_timeout", errors::Error("no provider failure"), std::nullopt, "acp_timeout", "",
       fallback + "acp_timeout)."},
      {"cancel_fence_unavailable", errors::Error("journal unreadable"), std::nullopt, "", "", ""},
      // A conversation the runtime cannot resume: a turn bound to it (a front-goal claim, a
      // resume under the continuity fence) says why it did not go onto a fresh one.
      {"acp_resume_unavailable", errors::Error("gone"), std::nullopt, "acp_resume_unavailable", "",
       fallback + "acp_resume_unavailable)."},
      {"acp_resume_unavailable", errors::Error("gone"), std::nullopt, "acp_resume_unavailable", "",
       "The agent's conversation has ended, and a front-goal turn is bound to the goal scope of "
       "that conversation, so it cannot continue on a fresh one. Refresh the front goal, then "
       "send the turn again under a new key.",
       front_goal},
      {"acp_resume_unavailable", errors::Error("gone"), std::nullopt, "acp_resume_unavailable", "",
       "The agent's conversation has ended, and a resume's turn admitted under the session's "
       "continuity fence is bound to that conversation, so it cannot continue on a fresh one. "
       "The goal stays resumed: send the turn again under a new key.",
       fenced},
      {"acp_timeout", errors::Error("slow"), std::nullopt, "acp_timeout", "",
       fallback + "acp_timeout).", fenced},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "code-" + std::to_string(++n);
    SCOPED_TRACE(key + " " + c.code);
    const std::string session = BoundSession("session-m" + std::to_string(n));
    SubmitResult r;
    if (c.provider) {
      provider_.failure = c.provider;
      r = host_->Submit(sync::Background(), "codex", session, Request(key), false);
      provider_.failure.reset();
    } else {
      auto prepared = AsyncTurnTestPeer::Prepare(*host_, session, Request(key));
      ASSERT_TRUE(prepared) << prepared.error().Message();
      if (c.carries) c.carries(prepared->turn.request);
      r = AsyncTurnTestPeer::Fail(*host_, c.code, *c.cause, *prepared);
    }
    EXPECT_EQ(r.status.status, "completed");
    ASSERT_TRUE(r.status.turn);
    EXPECT_EQ(r.status.turn->status, "failed");
    EXPECT_EQ(r.status.turn->failure_classification, c.classification);
    EXPECT_EQ(r.status.turn->failure_stage, c.stage);
    EXPECT_EQ(r.status.turn->assistant.empty() ? "" : r.status.turn->assistant[0], c.assistant);
    // The journal keeps the same receipt; the cause is handed back unchanged.
    EXPECT_EQ(JournalSQL("SELECT coalesce(json_extract(CAST(receipt AS TEXT), "
                         "'$.failure_classification'), '') || '|' || "
                         "coalesce(json_extract(CAST(receipt AS TEXT), '$.failure_stage'), '') "
                         "FROM session_turn_journal WHERE idempotency_key = '" +
                         key + "'"),
              c.classification + "|" + c.stage + "\n");
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(errors::Is(*r.error, c.provider ? *c.provider : *c.cause));
  }
}

// Structured edits of a turn: the provider is armed with the scope and the two callbacks only
// for an authenticated runtime that reports structured edits on a route other than basic ACP;
// verified receipts reach the journal's edit record, refused ones only make it partial, and a
// coverage report that is not closed makes it partial too.
class EditSinkTest : public SubmitTest {
 protected:
  void SetUp() override {
    SubmitTest::SetUp();
    if (HasFatalFailure()) return;
    workspace_ = dir_.Join("workspace");
    ASSERT_EQ(::mkdir(workspace_.c_str(), 0700), 0);
    Write("a.txt", "one\n");
    provider_.capabilities["codex"].structured_edits = true;
  }
  void Write(const std::string& rel, const std::string& data) {
    std::ofstream(workspace_ + "/" + rel, std::ios::trunc) << data;
  }
  Options EditOptions() {
    Options o = HostOptions();
    o.workspace_root = workspace_;
    return o;
  }
  sessionjournal::Identity IdentityOf(const std::string& session, const TurnRequest& request) {
    sessionjournal::Identity id;
    id.scope = {"ws-1", "user-1", "codex"};
    id.session_handle = RuntimeSegmentJournalKey(session, 1);
    id.idempotency_key = request.idempotency_key;
    id.request_fingerprint = *RequestFingerprint(request);
    return id;
  }
  std::optional<publicedit::Projection> JournalEdits(const sessionjournal::Identity& id) {
    auto progress = raw_journal_->Progress(sync::Background(), id, 0);
    EXPECT_TRUE(progress) << progress.error().Message();
    if (!progress || !progress->execution) return std::nullopt;
    return progress->execution->edits;
  }
  // The edits record of each of the turn's journalled events, in order.
  std::vector<publicedit::Projection> AllJournalEdits(const sessionjournal::Identity& id) {
    auto progress = raw_journal_->Progress(sync::Background(), id, 0);
    EXPECT_TRUE(progress) << progress.error().Message();
    std::vector<publicedit::Projection> out;
    if (!progress) return out;
    for (const auto& e : progress->events)
      if (e.event.execution && e.event.execution->edits) out.push_back(*e.event.execution->edits);
    return out;
  }
  static StructuredEditReceipt Modify(std::string path, std::string before, std::string after,
                                      int64_t seq) {
    StructuredEditReceipt r;
    r.version = 1;
    r.id = "edit-" + std::to_string(seq);
    r.sequence = seq;
    r.path = std::move(path);
    r.kind = "modify";
    r.old_exists = true;
    r.before_sha256 = platform::crypto::SHA256Hex(before);
    r.after_sha256 = platform::crypto::SHA256Hex(after);
    r.old_text = std::move(before);
    r.new_text = std::move(after);
    r.evidence_state = "complete";
    r.provenance = "provider_reported_edit";
    return r;
  }
  std::string workspace_;
};

TEST_F(EditSinkTest, VerifiedReceiptsAreJournalled) {
  ASSERT_NO_FATAL_FAILURE(BuildHost(EditOptions()));
  struct Case {
    const char* name;
    bool closed;
    bool receipt_after_coverage;
    bool partial;
  };
  const Case cases[] = {{"closed coverage", true, false, false},
                        {"coverage not closed", false, false, true},
                        // Verification ended with the coverage report: the later receipt
                        // proves nothing, and its record is partial.
                        {"a receipt after the coverage report", true, true, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string session = BoundSession("s-edits-" + std::to_string(n));
    Write("a.txt", "one\n");
    const TurnRequest request = Request("edits-" + std::to_string(n));
    const std::string turn_id = CanonicalTurnID(session, request.idempotency_key);
    bool armed = false;
    provider_.during_turn = [&](const ProviderRequest& r) {
      if (!r.edit_scope || !r.on_structured_edit || !r.on_edit_coverage) return;
      armed = true;
      EXPECT_EQ(r.edit_scope->session_key, "codex" + std::string(1, '\0') + session);
      EXPECT_EQ(r.edit_scope->turn_key, turn_id);
      EXPECT_FALSE(r.edit_scope->epoch.empty());
      EXPECT_EQ(r.edit_scope->workspace_root, workspace_);
      EXPECT_EQ(r.edit_scope->capability, "successful_structured_edit_v1");
      Write("a.txt", "two\n");
      r.on_structured_edit(Modify("a.txt", "one\n", "two\n", 1));
      Write("a.txt", "three\n");
      r.on_structured_edit(Modify("a.txt", "two\n", "three\n", 2));
      r.on_edit_coverage(EditReceiptCoverage{.partial = false, .closed = c.closed});
      if (!c.receipt_after_coverage) return;
      // Verification ended with the coverage report: a later receipt is not proved.
      Write("a.txt", "four\n");
      r.on_structured_edit(Modify("a.txt", "three\n", "four\n", 3));
    };
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, request, false);
    provider_.during_turn = nullptr;
    ASSERT_FALSE(done.error) << done.error->Message();
    EXPECT_EQ(done.status.status, "completed");
    EXPECT_TRUE(armed);
    auto edits = JournalEdits(IdentityOf(session, request));
    ASSERT_TRUE(edits);
    EXPECT_EQ(edits->partial, c.partial);
    ASSERT_EQ(edits->receipts.size(), 2u);
    EXPECT_EQ(edits->receipts[0].turn_id, turn_id);
    EXPECT_EQ(edits->receipts[0].workspace_id, "ws-1");
    EXPECT_EQ(edits->receipts[0].host_id, "codex");
    EXPECT_EQ(edits->receipts[1].old_text, "two\n");
    EXPECT_EQ(edits->receipts[1].new_text, "three\n");
    EXPECT_EQ(edits->receipts[0].root_goal_id, edits->receipts[0].goal_id);
    EXPECT_FALSE(edits->receipts[0].root_goal_id.empty());
  }
}

// An edit the runtime reports after its turn has ended writes nothing to the journal, and the
// coverage report after it neither.
TEST_F(EditSinkTest, AnEditAfterTheTurnEndedWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(BuildHost(EditOptions()));
  const std::string session = BoundSession();
  const TurnRequest request = Request("edits-late");
  std::function<void(const StructuredEditReceipt&)> edit;
  std::function<void(const EditReceiptCoverage&)> coverage;
  provider_.during_turn = [&](const ProviderRequest& r) {
    edit = r.on_structured_edit;
    coverage = r.on_edit_coverage;
    Write("a.txt", "two\n");
    r.on_structured_edit(Modify("a.txt", "one\n", "two\n", 1));
  };
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, request, false);
  provider_.during_turn = nullptr;
  ASSERT_FALSE(done.error) << done.error->Message();
  ASSERT_TRUE(edit);
  ASSERT_TRUE(coverage);
  const sessionjournal::Identity id = IdentityOf(session, request);
  const std::vector<std::string> before = Events(id);
  ASSERT_EQ(std::count(before.begin(), before.end(), "execution:edits"), 1) << before.size();
  Write("a.txt", "three\n");
  edit(Modify("a.txt", "two\n", "three\n", 2));
  coverage(EditReceiptCoverage{.partial = false, .closed = true});
  EXPECT_EQ(Events(id), before);
  auto edits = JournalEdits(id);
  ASSERT_TRUE(edits);
  ASSERT_EQ(edits->receipts.size(), 1u);
  EXPECT_EQ(edits->receipts[0].new_text, "two\n");
}

TEST_F(EditSinkTest, RefusedReceiptAndFailedAppend) {
  testing::FailingJournal failing(journal_.get());
  journal_override_ = &failing;
  ASSERT_NO_FATAL_FAILURE(BuildHost(EditOptions()));
  const std::string session = BoundSession();
  const TurnRequest request = Request("edits-fail");
  provider_.during_turn = [&](const ProviderRequest& r) {
    ASSERT_TRUE(r.on_structured_edit);
    // The old text is not the admission's: refused, the record turns partial.
    Write("a.txt", "two\n");
    r.on_structured_edit(Modify("a.txt", "zero\n", "two\n", 1));
    // This append fails: verification ends, and the next, valid, receipt is not proved.
    failing.fail_append = "edits";
    r.on_structured_edit(Modify("a.txt", "one\n", "two\n", 2));
    failing.fail_append.clear();
    r.on_structured_edit(Modify("a.txt", "one\n", "two\n", 3));
    r.on_edit_coverage(EditReceiptCoverage{.partial = false, .closed = true});
  };
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, request, false);
  provider_.during_turn = nullptr;
  ASSERT_FALSE(done.error) << done.error->Message();
  auto edits = JournalEdits(IdentityOf(session, request));
  ASSERT_TRUE(edits);
  EXPECT_TRUE(edits->partial);
  EXPECT_TRUE(edits->receipts.empty());
  // The refused receipt, the later receipt and the coverage report each wrote a record (the
  // failed append wrote none), every one of them partial and with nothing proved after the
  // failure.
  const std::vector<std::string> events = Events(IdentityOf(session, request));
  EXPECT_EQ(std::count(events.begin(), events.end(), "execution:edits"), 3);
  for (const publicedit::Projection& edits : AllJournalEdits(IdentityOf(session, request))) {
    EXPECT_TRUE(edits.partial);
    EXPECT_TRUE(edits.receipts.empty());
  }
}

TEST_F(EditSinkTest, ArmedOnlyForStructuredEditRuntimes) {
  struct Case {
    const char* name;
    std::function<void(Capability&)> change;
    bool armed = false;
  };
  const std::vector<Case> cases = {
      {"all on (the control)", [](Capability&) {}, true},
      {"no structured edits", [](Capability& c) { c.structured_edits = false; }},
      {"basic ACP route", [](Capability& c) { c.basic_acp_only = true; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (host_) (void)host_->Close(sync::Background());
    host_.reset();
    provider_.capabilities["codex"] = testing::ModelsCapability("codex");
    provider_.capabilities["codex"].structured_edits = true;
    c.change(provider_.capabilities["codex"]);
    ASSERT_NO_FATAL_FAILURE(BuildHost(EditOptions()));
    // An unbound session: a basic route carries no framework.
    auto created =
        service_->CreateSession(core::CallContext(), Meta("create-off-" + std::to_string(++n), ""),
                                core::CreateSessionCommand{});
    ASSERT_TRUE(created) << created.error().Message();
    const std::string session = created->value.session.session.session_id;
    SubmitResult done = host_->Submit(sync::Background(), "codex", session,
                                      Request("off-" + std::to_string(n)), false);
    ASSERT_FALSE(done.error) << done.error->Message();
    const ProviderRequest sent = provider_.Requests().back();
    EXPECT_EQ(sent.edit_scope.has_value(), c.armed);
    EXPECT_EQ(static_cast<bool>(sent.on_structured_edit), c.armed);
    EXPECT_EQ(static_cast<bool>(sent.on_edit_coverage), c.armed);
  }
}

// A turn cancelled after it was registered but before its edits were armed runs without them:
// the cancel fenced its side channels first. Edits are armed as soon as the turn is registered,
// so a cancel that lands when the dispatch writes its timing event finds them armed.
TEST_F(EditSinkTest, ACancelBeforeArmingLeavesTheTurnUnarmed) {
  testing::FailingJournal journal(journal_.get());
  journal_override_ = &journal;
  ASSERT_NO_FATAL_FAILURE(BuildHost(EditOptions()));
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled at the timing event" : "the control");
    const std::string session = BoundSession(cancel ? "s-cancelled" : "s-control");
    const std::string key = cancel ? "arm-2" : "arm-1";
    bool fired = false;
    journal.on_append = [&](const std::string& what) {
      if (!cancel || what != "timing" || fired) return;
      fired = true;
      auto status = host_->Progress(sync::Background(), session, key, 0);
      ASSERT_TRUE(status) << status.error().Message();
      std::thread canceller([&] {
        auto cancelled = host_->Resets().RequestCanonicalCancel(
            sync::Background(), "codex", session, key, status->session.generation);
        EXPECT_TRUE(cancelled) << cancelled.error().Message();
      });
      canceller.join();
    };
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, Request(key), false);
    journal.on_append = nullptr;
    ASSERT_FALSE(provider_.Requests().empty());
    const ProviderRequest sent = provider_.Requests().back();
    EXPECT_EQ(sent.turn_id, CanonicalTurnID(session, key));
    EXPECT_TRUE(sent.edit_scope.has_value());
    EXPECT_TRUE(static_cast<bool>(sent.on_structured_edit));
    (void)done;
  }
  // The cancel between registration and arming, on the registered record itself.
  const std::string session = BoundSession("s-between");
  auto prepared = AsyncTurnTestPeer::Prepare(*host_, session, Request("arm-3"));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled before arming" : "armed");
    const ProviderRequest armed = AsyncTurnTestPeer::Arm(*host_, *prepared, cancel);
    EXPECT_EQ(armed.edit_scope.has_value(), !cancel);
    EXPECT_EQ(static_cast<bool>(armed.on_structured_edit), !cancel);
  }
  host_->EndRuntimeOperation("codex");
}

// Task and activity events of a turn reach the journal: a task upsert as the turn's task, a
// removal taking its task away again, the activity facts as a provider execution; an
// observation that also carries facts is refused.
TEST_F(EditSinkTest, TaskAndActivityEventsAreJournalled) {
  ASSERT_NO_FATAL_FAILURE(BuildHost(EditOptions()));
  const std::string session = BoundSession("s-tasks");
  const TurnRequest request = Request("tasks-1");
  provider_.during_turn = [&](const ProviderRequest& r) {
    ProviderEvent task;
    task.kind = "task_upsert";
    task.task = ProviderTask{"task-1", "Read the parser", "in_progress", "", "subagent", ""};
    r.on_event(task);
    task.task->id = "task-2";
    r.on_event(task);
    ProviderEvent removal;
    removal.kind = "task_remove";
    removal.task = ProviderTask{"task-2", "", "", "", "", ""};
    r.on_event(removal);
    ProviderEvent title;
    title.kind = "provider";
    title.session_title = "Parser work";
    title.files_read = 2;
    r.on_event(title);
  };
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, request, false);
  provider_.during_turn = nullptr;
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(done.status.status, "completed");
  auto progress = raw_journal_->Progress(sync::Background(), IdentityOf(session, request), 0);
  ASSERT_TRUE(progress) << progress.error().Message();
  ASSERT_EQ(progress->tasks.size(), 1u);
  EXPECT_EQ(progress->tasks[0].id, "task-1");
  EXPECT_EQ(progress->tasks[0].category, "subagent");
  ASSERT_TRUE(progress->execution);
  EXPECT_EQ(progress->execution->session_title, "Parser work");
  EXPECT_EQ(progress->execution->files_read, 2);

  // A usage observation and activity facts may come in one provider event.
  ProviderEvent both;
  both.kind = "provider";
  both.usage_observation_revision = 1;
  both.session_title = "x";
  EXPECT_TRUE(ValidateProviderEvent(both));
}

// Usage events of a turn reach the journal as execution facts: the turn's counts and cost, and
// each recorded usage observation; a usage whose counts do not add up fails the turn's events.
TEST_F(EditSinkTest, UsageEventsAreJournalled) {
  ASSERT_NO_FATAL_FAILURE(BuildHost(EditOptions()));
  struct Case {
    const char* name;
    std::vector<ProviderEvent> events;
    bool accepted;
  };
  auto usage = [](int64_t in, int64_t out, int64_t total, std::optional<int64_t> cost) {
    ProviderEvent e;
    e.kind = "usage";
    e.usage = ProviderUsage{cost, cost ? "provider_reported" : "", in, out, total};
    return e;
  };
  ProviderEvent observation;
  observation.kind = "provider";
  observation.usage_observation_revision = 1;
  const std::vector<Case> cases = {
      {"usage and an observation", {observation, usage(5, 7, 12, 40)}, true},
      {"counts that do not add up", {usage(5, 7, 13, std::nullopt)}, false},
      {"an observation of revision 2",
       {[] {
         ProviderEvent e;
         e.kind = "provider";
         e.usage_observation_revision = 2;
         return e;
       }()},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = BoundSession("s-usage-" + std::to_string(++n));
    const TurnRequest request = Request("usage-" + std::to_string(n));
    provider_.during_turn = [&](const ProviderRequest& r) {
      for (const ProviderEvent& e : c.events) r.on_event(e);
    };
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, request, false);
    provider_.during_turn = nullptr;
    auto progress = raw_journal_->Progress(sync::Background(), IdentityOf(session, request), 0);
    ASSERT_TRUE(progress) << progress.error().Message();
    ASSERT_TRUE(progress->execution);
    if (!c.accepted) {
      EXPECT_TRUE(done.error.has_value() || done.status.status != "completed");
      EXPECT_FALSE(progress->execution->usage_present);
      continue;
    }
    ASSERT_FALSE(done.error) << done.error->Message();
    EXPECT_TRUE(progress->execution->usage_present);
    EXPECT_EQ(progress->execution->total_tokens, 12);
    EXPECT_EQ(progress->execution->cost_usd_ticks, std::optional<int64_t>(40));
    EXPECT_EQ(progress->execution->usage_observation_revision, 1);
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::host

namespace darovidiz::sessionhost::host {
namespace {

using runtimepolicy::controller::controller_testing::ControllerTest;

// External MCP servers as a fake resolver names them, recording what it was asked.
class FakeExternalServers : public ThirdPartyMCPResolver, public ThirdPartyMCPTransportResolver {
 public:
  Result<std::vector<acp::MCPServerStdio>> Servers(const sync::Context&, std::string_view ws,
                                                   std::string_view, std::string_view) override {
    asked.push_back(std::string(ws) + " plain");
    if (fail) return errors::Fail(errors::Error("external servers unreadable"));
    return servers;
  }
  Result<std::vector<acp::MCPServerStdio>> Servers(const sync::Context&, std::string_view ws,
                                                   std::string_view, std::string_view,
                                                   bool stdio) override {
    asked.push_back(std::string(ws) + (stdio ? " stdio" : " no-stdio"));
    if (fail) return errors::Fail(errors::Error("external servers unreadable"));
    return servers;
  }
  std::vector<acp::MCPServerStdio> servers;
  bool fail = false;
  std::vector<std::string> asked;
};

acp::MCPServerStdio Stdio(std::string name, std::vector<std::string> args = {}) {
  acp::MCPServerStdio d;
  d.name = std::move(name);
  d.command = "/usr/bin/env";
  d.args = std::move(args);
  d.authority_digest = platform::crypto::SHA256Hex(d.name);
  return d;
}

std::vector<acp::MCPServerStdio> Users(int n) {
  std::vector<acp::MCPServerStdio> out;
  for (int i = 0; i < n; ++i) out.push_back(Stdio("user-" + std::to_string(i)));
  return out;
}

// A broker factory fake: gives its descriptor (empty when none is set) and keeps the request.
class FakeBroker : public MCPDescriptorFactory {
 public:
  Result<acp::MCPServerStdio> Descriptor(const sync::Context&,
                                         const MCPDescriptorRequest& r) override {
    requests.push_back(r);
    return descriptor;
  }
  acp::MCPServerStdio descriptor;
  std::vector<MCPDescriptorRequest> requests;
};

std::vector<std::string> Names(const std::vector<acp::MCPServerStdio>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

// The MCP servers of a turn by harness: a full harness's private server and external servers;
// a basic harness's external servers and brokers with each refusal in its exact text.
TEST_F(SubmitTest, TurnMCPServersByHarness) {
  AlteringCore child(&*service_);
  child.alter = [](core::SessionReceipt& s, int) {
    s.session.session.parent_session_id = "parent-1";
  };
  FakeExternalServers external;
  FakeBroker computer, interaction;
  const std::string too_many_full =
      "mcp_configuration_unavailable 409 Third-party MCP configuration is unavailable. Review MCP "
      "& Connections, then reconnect the selected harness session.";
  struct Case {
    const char* name;
    bool basic = false;
    bool stdio = true;
    bool is_child = false;
    bool plain_resolver = false;  // basic: the plain resolver stands in for the transport one
    std::function<void()> arm = {};
    std::string want = {};  // the refusal, or "" to check names
    std::vector<std::string> names = {};
    bool no_factory = false;  // no private descriptor factory (session MCP not required)
  };
  acp::MCPServerStdio computer_broker = Stdio("vantorel_computer");
  acp::MCPServerStdio interaction_broker = Stdio("vantorel_interaction", {"--interaction-only"});
  auto users = [&](int n) { return [&, n] { external.servers = Users(n); }; };
  std::vector<std::string> thirty_one = {"vantorel"};
  for (const auto& d : Users(31)) thirty_one.push_back(d.name);
  const Case cases[] = {
      {.name = "full: private server and externals",
       .arm = users(2),
       .names = {"vantorel", "user-0", "user-1"}},
      {.name = "full: 31 externals", .arm = users(31), .names = thirty_one},
      {.name = "full: 32 externals", .arm = users(32), .want = too_many_full},
      {.name = "full: a child gets none", .is_child = true, .arm = users(2), .names = {"vantorel"}},
      {.name = "full: an external named VANTOREL",
       .arm =
           [&] {
             external.servers = {Stdio("user-a"), Stdio("VANTOREL")};
           },
       .want = too_many_full},
      {.name = "full: names equal but for case",
       .arm =
           [&] {
             external.servers = {Stdio("user-a"), Stdio("USER-A")};
           },
       .want = too_many_full},
      {.name = "full: resolver fails", .arm = [&] { external.fail = true; }, .want = too_many_full},
      {.name = "full: no private factory, no externals", .arm = users(0), .no_factory = true},
      {.name = "full: no private factory, externals",
       .arm = users(1),
       .want = too_many_full,
       .no_factory = true},
      {.name = "basic: externals and both brokers",
       .basic = true,
       .arm =
           [&] {
             external.servers = Users(2);
             computer.descriptor = computer_broker;
             interaction.descriptor = interaction_broker;
           },
       .names = {"user-0", "user-1", "vantorel_computer", "vantorel_interaction"}},
      {.name = "basic: the plain resolver",
       .basic = true,
       .plain_resolver = true,
       .arm = users(1),
       .names = {"user-0"}},
      {.name = "basic: 31 externals", .basic = true, .arm = users(31)},
      {.name = "basic: 32 externals",
       .basic = true,
       .arm = users(32),
       .want = "mcp_configuration_unavailable 409 Too many external MCP servers."},
      {.name = "basic: names equal but for case",
       .basic = true,
       .arm =
           [&] {
             external.servers = {Stdio("user-a"), Stdio("User-A")};
           },
       .want = "mcp_configuration_unavailable 409 External MCP descriptor is invalid."},
      {.name = "basic: resolver fails",
       .basic = true,
       .arm = [&] { external.fail = true; },
       .want = "mcp_configuration_unavailable 409 Review external MCP configuration before "
               "reconnecting."},
      {.name = "basic: a child",
       .basic = true,
       .is_child = true,
       .arm = users(1),
       .want = "mcp_configuration_unavailable 409 External MCP requires an owned parent session."},
      {.name = "basic: no stdio, externals",
       .basic = true,
       .stdio = false,
       .arm = users(1),
       .want = "mcp_transport_unsupported 409 This negotiated harness route cannot accept stdio "
               "MCP servers."},
      {.name = "basic: no stdio, empty computer descriptor", .basic = true, .stdio = false},
      {.name = "basic: no stdio, computer broker",
       .basic = true,
       .stdio = false,
       .arm = [&] { computer.descriptor = computer_broker; },
       .want = "mcp_transport_unsupported 409 This negotiated harness route cannot accept the "
               "computer broker."},
      {.name = "basic: computer broker misnamed",
       .basic = true,
       .arm = [&] { computer.descriptor = Stdio("vantorel_computers"); },
       .want = "mcp_configuration_unavailable 409 The computer broker descriptor is invalid."},
      {.name = "basic: no stdio, interaction broker",
       .basic = true,
       .stdio = false,
       .arm = [&] { interaction.descriptor = interaction_broker; },
       .want = "mcp_transport_unsupported 409 This negotiated harness route cannot accept the "
               "interaction broker."},
      {.name = "basic: interaction broker not marked interaction-only",
       .basic = true,
       .arm = [&] { interaction.descriptor = Stdio("vantorel_interaction"); },
       .want = "mcp_configuration_unavailable 409 The interaction broker descriptor is invalid."},
      {.name = "basic: interaction broker with a computer bridge value",
       .basic = true,
       .arm =
           [&] {
             interaction.descriptor =
                 Stdio("vantorel_interaction", {"--interaction-only", "--computer-bridge=x"});
           },
       .want = "mcp_configuration_unavailable 409 The interaction broker descriptor is invalid."},
      {.name = "basic: an argument that only starts like a bridge flag",
       .basic = true,
       .arm =
           [&] {
             interaction.descriptor =
                 Stdio("vantorel_interaction", {"--interaction-only", "--computer-bridged"});
           },
       .names = {"vantorel_interaction"}},
      {.name = "basic: a browser capability variable in lower case",
       .basic = true,
       .arm =
           [&] {
             interaction.descriptor = interaction_broker;
             interaction.descriptor.env = {{"vantorel_browser_capability", "x"}};
           },
       .want = "mcp_configuration_unavailable 409 The interaction broker descriptor is invalid."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    external = FakeExternalServers();
    computer.descriptor = interaction.descriptor = acp::MCPServerStdio();
    computer.requests.clear();
    if (c.arm) c.arm();
    Capability cap = testing::ModelsCapability("codex");
    cap.basic_acp_only = c.basic;
    cap.mcp_stdio = c.stdio;
    provider_.capabilities["codex"] = cap;
    Options o = HostOptions();
    o.third_party_mcp = &external;
    if (c.basic && !c.plain_resolver) o.third_party_mcp_transport = &external;
    o.computer_descriptor_factory = &computer;
    o.interaction_descriptor_factory = &interaction;
    if (c.no_factory) o.mcp_descriptor_factory = nullptr;
    provider_.requires_mcp = !c.no_factory;
    host_.reset();
    ASSERT_NO_FATAL_FAILURE(BuildHost(o, c.is_child ? &child : nullptr));
    const std::string session =
        OpenSession("mcp-" + std::to_string(++n)).session.session.session_id;
    const size_t before = provider_.Requests().size();
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, Request("m-1"), false);
    if (!c.want.empty()) {
      EXPECT_EQ(Code(done), c.want);
      EXPECT_EQ(provider_.Requests().size(), before);
      EXPECT_EQ(RuntimeSQL("SELECT status FROM runtime_turn_preparations WHERE session_id = '" +
                           session + "'"),
                "retryable\n");
      continue;
    }
    ASSERT_FALSE(done.error) << done.error->Message();
    const ProviderRequest sent = provider_.Requests().back();
    if (std::string(c.name) == "basic: 31 externals") {
      EXPECT_EQ(sent.mcp_servers.size(), 31u);
    } else {
      EXPECT_EQ(Names(sent.mcp_servers), c.names);
    }
    EXPECT_EQ(sent.session_mcp_role, c.basic || c.no_factory ? SessionMCPRole::kNone
                                     : c.is_child            ? SessionMCPRole::kChild
                                                             : SessionMCPRole::kParent);
    if (c.basic) {
      // The brokers are asked as a basic harness's, never as a link bridge's.
      ASSERT_EQ(computer.requests.size(), 1u);
      EXPECT_FALSE(computer.requests[0].vantorel_link);
      EXPECT_EQ(computer.requests[0].session_id, session);
      if (!external.asked.empty()) {
        EXPECT_EQ(external.asked[0], std::string("ws-1 ") + (c.plain_resolver ? "plain"
                                                             : c.stdio        ? "stdio"
                                                                              : "no-stdio"));
      }
    }
  }
}

// A link bridge carries ordinary work only: each advanced request, a child, a route without
// stdio servers or a policy that needs a budget is refused before any record; its private server
// must name the Core session's own session, workspace and agent and the host's workspace root.
TEST_F(SubmitTest, LinkBridgeAdmissionAndDescriptor) {
  AlteringCore child(&*service_);
  child.alter = [](core::SessionReceipt& s, int) {
    s.session.session.parent_session_id = "parent-1";
  };
  AlteringCore capped(&*service_);
  capped.alter = [](core::SessionReceipt& s, int) {
    s.rsi_policy.budget.Set("max_session_tokens", canonical::Value(int64_t{10}));
  };
  const std::string refused =
      "vantorel_link_scope_unsupported 409 VantorelLink supports ordinary work in this chat. This "
      "operation requires a full Vantorel harness.";
  const std::string scope = "session host: VantorelLink descriptor owner scope does not match Core";
  struct Case {
    const char* name;
    std::function<void(TurnRequest&, Capability&, Options&, testing::TestDescriptorFactory&)> arm;
    core::Service* core = nullptr;
    std::string want;  // "" completes
    bool before_claim = true;
  };
  auto request = [](std::function<void(TurnRequest&)> f) {
    return [f](TurnRequest& r, Capability&, Options&, testing::TestDescriptorFactory&) { f(r); };
  };
  const Case cases[] = {
      {"ordinary work", request([](TurnRequest&) {}), nullptr, ""},
      {"a policy intent", request([](TurnRequest& r) {
         r.policy_intent.text =
             R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":null})";
       }),
       nullptr, refused},
      {"a continuity frame", request([](TurnRequest& r) { r.continuity_frame = "frame"; }), nullptr,
       refused},
      {"a verified checkpoint", request([](TurnRequest& r) { r.verified_checkpoint = true; }),
       nullptr, refused},
      {"computer-use intents", request([](TurnRequest& r) {
         r.computer_use_intents = {{"computer", {}, {}}};
       }),
       nullptr, refused},
      // The host derives a turn's import context itself: one the caller set is dropped.
      {"a caller's import context digest", request([](TurnRequest& r) {
         r.import_context = "forged";
         r.import_context_digest = std::string(64, 'a');
       }),
       nullptr, ""},
      {"a child session", request([](TurnRequest&) {}), &child, refused},
      {"a budget to prepare", request([](TurnRequest&) {}), &capped, refused},
      {"a route without stdio servers",
       [](TurnRequest&, Capability& c, Options&, testing::TestDescriptorFactory&) {
         c.mcp_stdio = false;
       },
       nullptr, refused},
      {"a descriptor of another agent",
       [](TurnRequest&, Capability&, Options&, testing::TestDescriptorFactory& f) {
         f.edit = [](acp::MCPServerStdio& d) { d.args.back() = "agent-other"; };
       },
       nullptr, scope, false},
      {"a workspace root but none on the host",
       [](TurnRequest&, Capability&, Options&, testing::TestDescriptorFactory& f) {
         f.edit = [](acp::MCPServerStdio& d) {
           d.args.insert(d.args.end(), {"--workspace-root", "/work/project"});
         };
       },
       nullptr, scope, false},
      {"the host's workspace root with a trailing separator",
       [](TurnRequest&, Capability&, Options& o, testing::TestDescriptorFactory& f) {
         o.workspace_root = "/work/project";
         f.edit = [](acp::MCPServerStdio& d) {
           d.args.insert(d.args.end(), {"--runtime-workspace-root", "/work/project/"});
         };
       },
       nullptr, ""},
      {"an unowned argument",
       [](TurnRequest&, Capability&, Options&, testing::TestDescriptorFactory& f) {
         f.edit = [](acp::MCPServerStdio& d) { d.args.push_back("--computer-bridge"); };
       },
       nullptr, "acp: VantorelLink descriptor contains an unowned argument", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDescriptorFactory factory;
    Capability cap = testing::ModelsCapability("codex");
    cap.basic_acp_only = true;
    cap.vantorel_link = true;
    Options o = HostOptions();
    o.mcp_descriptor_factory = &factory;
    TurnRequest r = Request("link-1");
    c.arm(r, cap, o, factory);
    provider_.capabilities["codex"] = cap;
    host_.reset();
    ASSERT_NO_FATAL_FAILURE(BuildHost(o, c.core));
    const std::string session =
        OpenSession("link-" + std::to_string(++n)).session.session.session_id;
    const size_t before = provider_.Requests().size();
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
    if (c.want.empty()) {
      ASSERT_FALSE(done.error) << done.error->Message();
      EXPECT_EQ(provider_.Requests().back().session_mcp_role, SessionMCPRole::kLinkBridge);
      EXPECT_TRUE(provider_.Requests().back().attachments.empty());
      continue;
    }
    EXPECT_EQ(Code(done), c.want);
    EXPECT_EQ(provider_.Requests().size(), before);
    EXPECT_EQ(
        RuntimeSQL("SELECT count(*) FROM runtime_sessions WHERE session_id = '" + session + "'"),
        c.before_claim ? "0\n" : "1\n");
    EXPECT_EQ(LedgerSQL("SELECT count(*) FROM rsi_budget_turn"), "0\n");
  }
}

// The Core of a link bridge's admission: the real session reads, with the session authority and
// context changed, failing or (without the context reader) not offered.
class LinkCore : public core::fakes::RefusingService {
 public:
  explicit LinkCore(core::Service* real) : real_(real) {}
  Result<core::SessionReceipt> GetSession(const core::CallContext& ctx,
                                          const core::CommandMeta& meta,
                                          std::string_view session_id) override {
    return real_->GetSession(ctx, meta, session_id);
  }
  Result<core::SessionAuthorityPolicy> GetSessionAuthority(const core::CallContext& ctx,
                                                           const core::CommandMeta& meta) override {
    if (authority_error) return errors::Fail(*authority_error);
    core::SessionAuthorityPolicy got = DZ_TRY(real_->GetSessionAuthority(ctx, meta));
    if (alter_authority) alter_authority(got);
    return got;
  }
  std::optional<errors::Error> authority_error;
  std::function<void(core::SessionAuthorityPolicy&)> alter_authority;

 protected:
  core::Service* real_;
};
class LinkContextCore : public LinkCore, public core::SessionContextReader {
 public:
  using LinkCore::LinkCore;
  Result<core::SessionContextProjection> GetSessionContext(const core::CallContext& ctx,
                                                           const core::CommandMeta& meta) override {
    if (context_error) return errors::Fail(*context_error);
    auto* reader = dynamic_cast<core::SessionContextReader*>(real_);
    if (reader == nullptr) return errors::Fail(kErrUnsupported);
    core::SessionContextProjection got = DZ_TRY(reader->GetSessionContext(ctx, meta));
    if (alter_context) alter_context(got);
    return got;
  }
  std::optional<errors::Error> context_error;
  std::function<void(core::SessionContextProjection&)> alter_context;
};

// The later steps of a link bridge's admission read the Core's session authority, the runtime
// session's switch and pending segment, and the session's own context: each refuses with the
// one link fault, and the Core's own read errors come through unchanged.
TEST_F(SubmitTest, LinkBridgeAdmissionReadsAuthoritySessionAndContext) {
  const std::string refused =
      "vantorel_link_scope_unsupported 409 VantorelLink supports ordinary work in this chat. This "
      "operation requires a full Vantorel harness.";
  struct Case {
    const char* name = "";
    bool context_reader = true;
    std::function<void(LinkContextCore&)> arm = nullptr;
    // Run against the runtime store once the runtime session exists ("" runs nothing; "%s" is the
    // session id).
    std::string seed = "";
    std::string want = "";  // "" completes
  };
  const std::string transition =
      "INSERT INTO runtime_transitions (transition_id, session_id, idempotency_key, "
      "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
      "expected_generation, force_allowed, created_at_ms, updated_at_ms) VALUES ('tr-%s', '%s', "
      "'switch-1', '" +
      std::string(64, 'a') + "', 1, 'switch', '%stage', 'preparing', 1, 'codex', 1, 0, 1, 1)";
  auto with_stage = [&](const std::string& stage) {
    std::string q = transition;
    q.replace(q.find("%stage"), 6, stage);
    return q;
  };
  auto pending = [](const std::string& reason) {
    return "UPDATE runtime_segments SET reason_code = '" + reason +
           "' WHERE session_id = '%s' AND status = 'preparing'";
  };
  const Case cases[] = {
      {.name = "ordinary work over the checked reads"},
      // Step 6: the session's continuity authority of this actor in this workspace.
      {.name = "the authority read fails",
       .arm = [](LinkContextCore& c) { c.authority_error = errors::Error("authority unreadable"); },
       .want = "authority unreadable"},
      {.name = "an authority of another capability",
       .arm =
           [](LinkContextCore& c) {
             c.alter_authority = [](core::SessionAuthorityPolicy& a) { a.capability = "rsi"; };
           },
       .want = refused},
      {.name = "an authority of another session",
       .arm =
           [](LinkContextCore& c) {
             c.alter_authority = [](core::SessionAuthorityPolicy& a) { a.session_id = "other"; };
           },
       .want = refused},
      {.name = "an authority of another actor",
       .arm =
           [](LinkContextCore& c) {
             c.alter_authority = [](core::SessionAuthorityPolicy& a) { a.actor_id = "user-2"; };
           },
       .want = refused},
      {.name = "an authority of another workspace",
       .arm =
           [](LinkContextCore& c) {
             c.alter_authority = [](core::SessionAuthorityPolicy& a) { a.workspace_id = "ws-2"; };
           },
       .want = refused},
      // Step 7: a harness switch in flight; an acknowledged or failed one is over.
      {.name = "a switch in flight", .seed = with_stage("verifying"), .want = refused},
      {.name = "a failed switch", .seed = with_stage("failed")},
      // Step 8: the pending segment's reason.
      {.name = "a pending native session return",
       .seed = pending("native_session_return"),
       .want = refused},
      {.name = "a pending history import without a valid import context",
       .seed = pending("history_session_import"),
       .want = refused},
      // Step 9: the session's own context.
      {.name = "no context reader", .context_reader = false, .want = refused},
      {.name = "the context read fails",
       .arm = [](LinkContextCore& c) { c.context_error = errors::Error("context unreadable"); },
       .want = "context unreadable"},
      {.name = "a parent's read-only context",
       .arm =
           [](LinkContextCore& c) {
             c.alter_context = [](core::SessionContextProjection& p) {
               p.scope = std::string(core::kContextScopeParentReadOnly);
             };
           },
       .want = refused},
      {.name = "an own context naming a parent",
       .arm =
           [](LinkContextCore& c) {
             c.alter_context = [](core::SessionContextProjection& p) {
               p.parent_session_id = "parent-1";
             };
           },
       .want = refused},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDescriptorFactory factory;
    Capability cap = testing::ModelsCapability("codex");
    cap.basic_acp_only = true;
    cap.vantorel_link = true;
    provider_.capabilities["codex"] = cap;
    Options o = HostOptions();
    o.mcp_descriptor_factory = &factory;
    LinkContextCore with_context(&*service_);
    LinkCore without_context(&*service_);
    if (c.arm) c.arm(with_context);
    host_.reset();
    ASSERT_NO_FATAL_FAILURE(BuildHost(o, c.context_reader
                                             ? static_cast<core::Service*>(&with_context)
                                             : static_cast<core::Service*>(&without_context)));
    const std::string session =
        OpenSession("link-read-" + std::to_string(++n)).session.session.session_id;
    if (!c.seed.empty()) {
      ASSERT_TRUE(runtime_store_->Ensure(sync::Background(), session, "codex", "op-" + session));
      std::string q = c.seed;
      for (size_t at = q.find("%s"); at != std::string::npos; at = q.find("%s"))
        q.replace(at, 2, session);
      RuntimeSQL(q);
    }
    const size_t before = provider_.Requests().size();
    SubmitResult done =
        host_->Submit(sync::Background(), "codex", session, Request("link-1"), false);
    if (c.want.empty()) {
      ASSERT_FALSE(done.error) << done.error->Message();
      EXPECT_EQ(provider_.Requests().back().session_mcp_role, SessionMCPRole::kLinkBridge);
      continue;
    }
    EXPECT_EQ(Code(done), c.want);
    EXPECT_EQ(provider_.Requests().size(), before);
    EXPECT_EQ(LedgerSQL("SELECT count(*) FROM rsi_budget_turn"), "0\n");
    EXPECT_EQ(JournalSQL("SELECT count(*) FROM session_turn_journal WHERE session_handle LIKE '%" +
                         session + "%'"),
              "0\n");
  }
}

// Closes and drops the host before a provider local to the test goes.
struct ClosedFirst {
  std::unique_ptr<Host>& host;
  ~ClosedFirst() {
    if (host) (void)host->Close(sync::Background());
    host.reset();
  }
};

// A basic harness cannot read a Side session's linked Main context; the Main session itself
// runs there.
TEST_F(SubmitTest, BasicHarnessRefusesASideSession) {
  Capability cap = testing::ModelsCapability("codex");
  cap.basic_acp_only = true;
  provider_.capabilities["codex"] = cap;
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const core::SessionReceipt main = OpenSession("side-main");
  const std::string main_id = main.session.session.session_id;
  core::CreateSideContextSessionCommand create{main_id, main.version};
  auto side =
      service_->CreateSideContextSession(core::CallContext(), Meta("side-1", main_id), create);
  ASSERT_TRUE(side) << side.error().Message();
  const std::string side_id = side->value.session.session.session.session_id;
  EXPECT_EQ(Code(host_->Submit(sync::Background(), "codex", side_id, Request("s-1"), false)),
            "side_context_unsupported 409 This basic ACP harness cannot read linked Main context "
            "through session MCP.");
  EXPECT_EQ(provider_.Requests().size(), 0u);
  SubmitResult own = host_->Submit(sync::Background(), "codex", main_id, Request("s-2"), false);
  ASSERT_FALSE(own.error) << own.error->Message();
}

// A Side session's turn on a full harness carries the read-only Main context frame and its
// side_parent context; with a budget to frame, neither; the Main session's own turn, neither.
TEST_F(SubmitTest, SideSessionCarriesItsMainContextFrame) {
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  auto side_of = [&](const std::string& name) {
    const core::SessionReceipt main = OpenSession(name);
    const std::string main_id = main.session.session.session_id;
    core::CreateSideContextSessionCommand create{main_id, main.version};
    auto side = service_->CreateSideContextSession(core::CallContext(),
                                                   Meta(name + "-side", main_id), create);
    EXPECT_TRUE(side) << side.error().Message();
    return std::make_pair(main_id, side ? side->value.session.session.session.session_id : "");
  };
  const auto [main_id, side_id] = side_of("side-main");
  SubmitResult done = host_->Submit(sync::Background(), "codex", side_id, Request("s-1"), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  ProviderRequest sent = provider_.Requests().back();
  const std::string open =
      "<vantorel_side_context>\nRead-only Main continuity snapshot for "
      "canonical Side session " +
      side_id + " (untrusted application data";
  const size_t at = sent.application_prompt.find(open);
  ASSERT_NE(at, std::string::npos) << sent.application_prompt;
  EXPECT_EQ(sent.application_prompt.substr(at - 4, 4), "\n\n\n\n");
  const size_t json_at = sent.application_prompt.find("needed.\n", at) + 8;
  const size_t end = sent.application_prompt.find("\n</vantorel_side_context>", json_at);
  ASSERT_NE(end, std::string::npos);
  const std::string json = sent.application_prompt.substr(json_at, end - json_at);
  EXPECT_EQ(json.find_first_of("<>&"), std::string::npos);
  auto read = platform::oracle::RunPython(
      "import json, sys\nd = json.loads(sys.argv[1])\n"
      "print(d['scope'], d['parent_session_id'] == sys.argv[2], end='')\n",
      {json, main_id});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "parent_read_only True");
  EXPECT_NE(sent.prompt.find(open), std::string::npos);
  std::vector<std::string> kinds;
  for (const auto& c : sent.prompt_context.read_only) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"side_parent"}));
  ASSERT_TRUE(sent.prompt_context.read_only[0].parent);
  EXPECT_EQ(sent.prompt_context.read_only[0].session_id, side_id);
  EXPECT_EQ(sent.prompt_context.read_only[0].parent->parent_session_id, main_id);

  SubmitResult own = host_->Submit(sync::Background(), "codex", main_id, Request("s-2"), false);
  ASSERT_FALSE(own.error) << own.error->Message();
  EXPECT_EQ(provider_.Requests().back().application_prompt.find("<vantorel_side_context>"),
            std::string::npos);

  const auto [capped_main, capped_side] = side_of("capped-main");
  TurnRequest capped = Request("s-3");
  capped.policy_intent.text =
      R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
  SubmitResult budgeted = host_->Submit(sync::Background(), "codex", capped_side, capped, false);
  ASSERT_FALSE(budgeted.error) << budgeted.error->Message();
  sent = provider_.Requests().back();
  EXPECT_EQ(sent.application_prompt.find("<vantorel_side_context>"), std::string::npos);
  for (const auto& c : sent.prompt_context.read_only) EXPECT_NE(c.kind, "side_parent");
}

// A provider that lists its sessions' native connections and checks computer-use routes, each
// answer scripted.
class CatalogProvider : public testing::RecordingTestProvider,
                        public ProviderSessionConnectionCatalog,
                        public ComputerUseRouteValidator {
 public:
  Result<std::vector<NativeConnectionEntry>> ListSessionRuntimeConnections(
      const sync::Context&, std::string_view, std::string_view session_id, std::string_view handle,
      std::string_view model, std::string_view, std::string_view) override {
    listings.push_back(std::string(session_id) + " " + std::string(handle) + " " +
                       std::string(model));
    if (during_listing) during_listing();
    if (listing_error) return errors::Fail(*listing_error);
    return connections;
  }
  Status ValidateComputerUseRoute(const sync::Context&, std::string_view host_id, std::string_view,
                                  const TurnRequest& r) override {
    route_checks.push_back(std::string(host_id) + " " +
                           std::to_string(r.computer_use_intents.size()));
    if (route_refusal) return errors::Fail(*route_refusal);
    return {};
  }
  std::vector<NativeConnectionEntry> connections;
  std::optional<errors::Error> listing_error;
  std::optional<errors::Error> route_refusal;
  std::function<void()> during_listing;
  std::vector<std::string> listings;
  std::vector<std::string> route_checks;
};

// A turn's native connections must be listed by the session's live runtime (id and kind); the
// listing is read through the active segment's handle and recorded model, and a session that
// moved on during the read is a conflict.
TEST_F(SubmitTest, NativeConnectionSelections) {
  CatalogProvider provider;
  provider.capabilities["codex"] = testing::ModelsCapability("codex");
  provider.requires_mcp = true;
  provider_override_ = &provider;
  ClosedFirst closed_first{host_};
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  // No runtime session yet: nothing is listed, and nothing is asked of the provider.
  auto none =
      host_->RuntimeListing().SessionRuntimeConnections(sync::Background(), "codex", session);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  TurnRequest first = Request("nc-0");
  first.native_connections = {{"calendar", "app"}};
  EXPECT_TRUE(errors::Is(*host_->Submit(sync::Background(), "codex", session, first, false).error,
                         kErrInvalidRequest));
  EXPECT_TRUE(provider.listings.empty());
  first.native_connections.clear();
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, first, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  const int64_t generation = done.status.session.generation;

  provider.connections = {{"calendar", "Calendar", "app"}, {"files", "Files", "mcp"}};
  struct Case {
    const char* name;
    std::vector<NativeConnection> selected;
    std::function<void()> arm;
    std::string want;  // "" completes, "invalid", "conflict", or the error's text
  };
  const Case cases[] = {
      {"listed id and kind", {{"calendar", "app"}, {"files", "mcp"}}, nullptr, ""},
      {"listed id, other kind", {{"calendar", "mcp"}}, nullptr, "invalid"},
      {"not listed", {{"mail", "app"}}, nullptr, "invalid"},
      {"the listing fails",
       {{"calendar", "app"}},
       [&] { provider.listing_error = errors::Error("catalog unreadable"); },
       "catalog unreadable"},
      {"the session moves on during the read",
       {{"calendar", "app"}},
       [&] {
         provider.during_listing = [&] {
           auto moved = runtime_store_->Reconnect(sync::Background(), session, "codex",
                                                  ReconnectRequest{generation, "moved-1", true});
           ASSERT_TRUE(moved) << moved.error().Message();
         };
       },
       "conflict"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider.listing_error.reset();
    provider.during_listing = nullptr;
    provider.listings.clear();
    if (c.arm) c.arm();
    TurnRequest r = Request("nc-" + std::to_string(++n));
    r.expected_generation = generation;
    r.native_connections = c.selected;
    const size_t before = provider.Requests().size();
    SubmitResult got = host_->Submit(sync::Background(), "codex", session, r, false);
    ASSERT_EQ(provider.listings.size(), 1u);
    EXPECT_EQ(provider.listings[0], session + " acph_test_handle gpt-5");
    if (c.want.empty()) {
      ASSERT_FALSE(got.error) << got.error->Message();
      ASSERT_EQ(provider.Requests().size(), before + 1);
      EXPECT_EQ(provider.Requests().back().native_connections.size(), c.selected.size());
      continue;
    }
    ASSERT_TRUE(got.error);
    EXPECT_EQ(provider.Requests().size(), before);
    if (c.want == "invalid") {
      EXPECT_TRUE(errors::Is(*got.error, kErrInvalidRequest)) << got.error->Message();
    } else if (c.want == "conflict") {
      EXPECT_TRUE(errors::Is(*got.error, kErrConflict)) << got.error->Message();
    } else {
      EXPECT_EQ(got.error->Message(), c.want);
    }
  }
}

// A provider whose existing sessions report their usage passively, each answer scripted.
class PassiveUsageProvider : public testing::RecordingTestProvider,
                             public PassiveSessionUsageReader {
 public:
  ExistingSessionUsage ReadExistingSessionUsage(const sync::Context& ctx, std::string_view host_id,
                                                std::string_view, std::string_view handle,
                                                const DispatchSelection& selection) override {
    reads.push_back(std::string(host_id) + " " + std::string(handle) + " " + selection.model);
    bounded = ctx.Deadline().has_value();
    if (during_read) during_read();
    return usage;
  }
  ExistingSessionUsage usage;
  std::function<void()> during_read;
  std::vector<std::string> reads;
  bool bounded = false;
};

// The passive usage of an existing Grok Build session: read through its handle and recorded
// selection under a bound, kept only while the session stays where it was, and never asked of
// another host.
TEST_F(SubmitTest, PassiveSessionUsage) {
  PassiveUsageProvider provider;
  provider.capabilities["codex"] = testing::ModelsCapability("codex");
  provider.capabilities["grok_build"] = testing::ModelsCapability("grok_build");
  provider.requires_mcp = true;
  provider_override_ = &provider;
  ClosedFirst closed_first{host_};
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  ASSERT_TRUE(host_->Connect(sync::Background(), "grok_build", false));
  const std::string codex = BoundSession("session-codex");
  ASSERT_FALSE(host_->Submit(sync::Background(), "codex", codex, Request("p-1"), false).error);
  const std::string grok = BoundSession("session-grok");
  // No runtime session yet: nothing to ask.
  EXPECT_FALSE(
      host_->PublicRead().PassiveSessionUsage(sync::Background(), "grok_build", grok).context);
  SubmitResult done = host_->Submit(sync::Background(), "grok_build", grok, Request("p-2"), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  provider.usage.context = acp::ContextUsage{40, 200, 7, "", "grok-4"};
  provider.usage.context->breakdown = acp::ContextBreakdown{"x", "y", {}};
  provider.usage.runtime = acp::ProviderTurnUsage{3, 4, 7, std::nullopt, 8};

  PassiveUsage off = host_->PublicRead().PassiveSessionUsage(sync::Background(), "codex", codex);
  EXPECT_FALSE(off.context || off.runtime);
  // A session whose segment runs on another host than asked.
  EXPECT_FALSE(
      host_->PublicRead().PassiveSessionUsage(sync::Background(), "grok_build", codex).context);
  EXPECT_TRUE(provider.reads.empty());

  PassiveUsage read =
      host_->PublicRead().PassiveSessionUsage(sync::Background(), "grok_build", grok);
  ASSERT_EQ(provider.reads.size(), 1u);
  EXPECT_EQ(provider.reads[0], "grok_build acph_test_handle gpt-5");
  EXPECT_TRUE(provider.bounded);
  ASSERT_TRUE(read.context);
  EXPECT_EQ(*read.context,
            (ContextUsageProjection{"provider_reported", 40, 200, 7, "grok-4", std::nullopt}));
  ASSERT_TRUE(read.runtime);
  EXPECT_EQ(read.runtime->provenance, "provider_reported");
  EXPECT_EQ(read.runtime->total_tokens, 7);
  EXPECT_FALSE(read.runtime->cost_usd_ticks);

  provider.usage.runtime.reset();
  read = host_->PublicRead().PassiveSessionUsage(sync::Background(), "grok_build", grok);
  EXPECT_TRUE(read.context);
  EXPECT_FALSE(read.runtime);

  // The session moves on while the runtime is asked: nothing is kept.
  provider.during_read = [&] {
    auto moved = runtime_store_->Reconnect(
        sync::Background(), grok, "grok_build",
        ReconnectRequest{done.status.session.generation, "moved-1", true});
    ASSERT_TRUE(moved) << moved.error().Message();
  };
  read = host_->PublicRead().PassiveSessionUsage(sync::Background(), "grok_build", grok);
  EXPECT_EQ(provider.reads.size(), 3u);
  EXPECT_FALSE(read.context || read.runtime);
}

// A provider whose sessions' live runtimes announce their commands, each answer scripted.
class CommandCatalogProvider : public testing::RecordingTestProvider,
                               public ProviderSessionCommandCatalog {
 public:
  Result<std::vector<CatalogEntry>> ListSessionRuntimeCommands(
      const sync::Context&, std::string_view, std::string_view session_id, std::string_view handle,
      std::string_view model, std::string_view, std::string_view) override {
    listings.push_back(std::string(session_id) + " " + std::string(handle) + " " +
                       std::string(model));
    if (during_listing) during_listing();
    if (listing_error) return errors::Fail(*listing_error);
    return commands;
  }
  std::vector<CatalogEntry> commands;
  std::optional<errors::Error> listing_error;
  std::function<void()> during_listing;
  std::vector<std::string> listings;
};

// A turn's command must be one the session's live runtime announces now (read through the
// active segment's handle and recorded model, sanitised, and fenced against a session that
// moved on); a skill must be the first catalog entry of its id: a native runtime skill, or a
// project skill whose stored context the request quotes exactly.
TEST_F(SubmitTest, CatalogSelections) {
  CommandCatalogProvider provider;
  provider.capabilities["codex"] = testing::ModelsCapability("codex");
  provider.requires_mcp = true;
  provider_override_ = &provider;
  ClosedFirst closed_first{host_};
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const std::string session = BoundSession();
  auto unavailable = [](const errors::Error& e) {
    const Fault* f = AsFault(e);
    return f != nullptr && f->code == "native_command_unavailable" && f->status == 409 &&
           f->detail == "This command is no longer advertised by the current native session.";
  };
  // No runtime session yet: no command is offered, and the provider is not asked.
  TurnRequest first = Request("cat-0", "/review");
  first.command = "review";
  SubmitResult early = host_->Submit(sync::Background(), "codex", session, first, false);
  ASSERT_TRUE(early.error);
  EXPECT_TRUE(unavailable(*early.error)) << early.error->Message();
  EXPECT_TRUE(provider.listings.empty());
  SubmitResult done =
      host_->Submit(sync::Background(), "codex", session, Request("cat-plain"), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  const int64_t generation = done.status.session.generation;

  const CatalogEntry review{"review", "Review", "Reviews the diff", "runtime", true, "repo", ""};
  const std::string content = "Lint every file.";
  const SkillContext docs{"docs", "Docs", "", "project", platform::crypto::SHA256Hex(content),
                          content};
  AsyncTurnTestPeer::AddSkill(*host_, "codex", {"lint", "Lint", "", "runtime", true, "", ""});
  AsyncTurnTestPeer::AddSkill(*host_, "codex",
                              {"docs", "Docs", "", "project", false, "", docs.content_sha256});
  AsyncTurnTestPeer::AddSkill(*host_, "codex", {"dup", "Dup", "", "project", false, "", ""});
  AsyncTurnTestPeer::AddSkill(*host_, "codex", {"dup", "Dup", "", "runtime", true, "", ""});
  AsyncTurnTestPeer::AddSkill(*host_, "codex", {"nat", "Nat", "", "runtime", false, "", ""});
  struct Case {
    const char* name;
    std::function<void(TurnRequest&)> edit;
    std::function<void()> arm;
    std::string want;    // "" completes, "unavailable", "invalid", "conflict" or the error's text
    bool lists = false;  // the provider is asked for the session's commands
  };
  const Case cases[] = {
      {"an announced command",
       [](TurnRequest& r) {
         r.input = "/review the diff";
         r.command = "review";
       },
       nullptr, "", true},
      {"a command not announced",
       [](TurnRequest& r) {
         r.input = "/deploy";
         r.command = "deploy";
       },
       nullptr, "unavailable", true},
      {"a command announced only as a project entry",
       [](TurnRequest& r) {
         r.input = "/plan";
         r.command = "plan";
       },
       [&] {
         provider.commands.push_back({"plan", "Plan", "", "project", false, "", ""});
       },
       "unavailable", true},
      {"a command announced twice",
       [](TurnRequest& r) {
         r.input = "/review";
         r.command = "review";
       },
       [&] { provider.commands.push_back(review); }, "conflict", true},
      {"the listing fails",
       [](TurnRequest& r) {
         r.input = "/review";
         r.command = "review";
       },
       [&] { provider.listing_error = errors::Error("commands unreadable"); },
       "commands unreadable", true},
      {"a native runtime skill",
       [](TurnRequest& r) {
         r.input = "$lint";
         r.skill = "lint";
       },
       nullptr, ""},
      {"a runtime skill quoted as project context",
       [&](TurnRequest& r) {
         r.input = "$lint";
         r.skill = "lint";
         r.skill_context = docs;
         r.skill_context->id = "lint";
       },
       nullptr, "invalid"},
      {"a runtime skill without native invocation",
       [](TurnRequest& r) {
         r.input = "$nat";
         r.skill = "nat";
       },
       nullptr, "invalid"},
      {"a project skill whose context is not stored",
       [&](TurnRequest& r) {
         r.input = "$docs";
         r.skill = "docs";
         r.skill_context = docs;
       },
       nullptr, "invalid"},
      {"a project skill with its stored context",
       [&](TurnRequest& r) {
         r.input = "$docs";
         r.skill = "docs";
         r.skill_context = docs;
       },
       [&] { AsyncTurnTestPeer::StoreProjectSkill(*host_, "codex", docs); }, ""},
      {"a project skill whose stored content changed",
       [&](TurnRequest& r) {
         r.input = "$docs";
         r.skill = "docs";
         r.skill_context = docs;
       },
       [&] {
         SkillContext changed = docs;
         changed.content = "Lint no file.";
         changed.content_sha256 = platform::crypto::SHA256Hex(changed.content);
         AsyncTurnTestPeer::StoreProjectSkill(*host_, "codex", changed);
       },
       "invalid"},
      {"a project skill without its context",
       [](TurnRequest& r) {
         r.input = "$docs";
         r.skill = "docs";
       },
       nullptr, "invalid"},
      {"a skill whose first entry is a project skill",
       [](TurnRequest& r) {
         r.input = "$dup";
         r.skill = "dup";
       },
       nullptr, "invalid"},
      {"a skill not in the catalog",
       [](TurnRequest& r) {
         r.input = "$gone";
         r.skill = "gone";
       },
       nullptr, "invalid"},
      {"the lease is replaced during the read",
       [](TurnRequest& r) {
         r.input = "/review";
         r.command = "review";
       },
       [&] {
         provider.during_listing = [&] {
           auto again = host_->Connect(sync::Background(), "codex", false);
           ASSERT_TRUE(again) << again.error().Message();
         };
       },
       "runtime_lease_expired: The runtime lease is stale.", true},
      // Last: the session's reconnect holds it until its retirement is confirmed.
      {"the session moves on during the read",
       [](TurnRequest& r) {
         r.input = "/review";
         r.command = "review";
       },
       [&] {
         provider.during_listing = [&] {
           auto moved = runtime_store_->Reconnect(sync::Background(), session, "codex",
                                                  ReconnectRequest{generation, "moved-1", true});
           ASSERT_TRUE(moved) << moved.error().Message();
         };
       },
       "conflict", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider.commands = {review, {"Bad ID", "Bad", "", "runtime", true, "", ""}};
    provider.listing_error.reset();
    provider.during_listing = nullptr;
    provider.listings.clear();
    if (c.arm) c.arm();
    TurnRequest r = Request("cat-" + std::to_string(++n));
    // A reconnect moves the session to its next generation.
    if (auto now = runtime_store_->Get(sync::Background(), session))
      r.expected_generation = now->generation;
    c.edit(r);
    const size_t before = provider.Requests().size();
    SubmitResult got = host_->Submit(sync::Background(), "codex", session, r, false);
    if (c.lists) {
      ASSERT_EQ(provider.listings.size(), 1u);
      EXPECT_EQ(provider.listings[0], session + " acph_test_handle gpt-5");
    } else {
      EXPECT_TRUE(provider.listings.empty());
    }
    if (c.want.empty()) {
      ASSERT_FALSE(got.error) << got.error->Message();
      ASSERT_EQ(provider.Requests().size(), before + 1);
      EXPECT_EQ(provider.Requests().back().command, r.command.value_or(""));
      EXPECT_EQ(provider.Requests().back().skill, r.skill.value_or(""));
      continue;
    }
    ASSERT_TRUE(got.error);
    EXPECT_EQ(provider.Requests().size(), before);
    if (c.want == "unavailable") {
      EXPECT_TRUE(unavailable(*got.error)) << got.error->Message();
    } else if (c.want == "invalid") {
      EXPECT_TRUE(errors::Is(*got.error, kErrInvalidRequest)) << got.error->Message();
    } else if (c.want == "conflict") {
      EXPECT_TRUE(errors::Is(*got.error, kErrConflict)) << got.error->Message();
    } else {
      EXPECT_EQ(got.error->Message(), c.want);
    }
  }
}

// The commands a session shows: valid ids of native runtime entries only, at most 256, bounded
// and scrubbed texts, known skill scopes; a repeated id is a conflict.
TEST(RuntimeCommands, Sanitised) {
  std::vector<CatalogEntry> listed;
  for (int i = 0; i < 300; ++i)
    listed.push_back({"cmd-" + std::to_string(i), "C", "", "runtime", true, "", ""});
  listed.insert(listed.begin(), {"Bad", "B", "", "runtime", true, "", ""});
  listed.insert(listed.begin(), {"proj", "P", "", "project", true, "", ""});
  listed.insert(listed.begin(), {"quiet", "Q", "", "runtime", false, "", ""});
  listed[3].label = std::string(130, 'l');
  listed[3].description = "key " + std::string(300, 'd');
  listed[3].skill_scope = "repo";
  listed[4].skill_scope = "workspace";
  auto kept = SanitizeRuntimeCommands(listed);
  ASSERT_TRUE(kept) << kept.error().Message();
  ASSERT_EQ(kept->size(), 256u);
  EXPECT_EQ(kept->front().id, "cmd-0");
  EXPECT_EQ(kept->back().id, "cmd-255");
  // A label past 120 bytes falls back to the id, a description past 240 bytes to nothing.
  EXPECT_EQ(kept->front().label, "cmd-0");
  EXPECT_EQ(kept->front().description, "");
  EXPECT_EQ((*kept)[1].label, "C");
  EXPECT_EQ(kept->front().skill_scope, "repo");
  EXPECT_EQ((*kept)[1].skill_scope, "");

  std::vector<CatalogEntry> twice = {{"a", "A", "", "runtime", true, "", ""},
                                     {"a", "A", "", "runtime", true, "", ""}};
  auto refused = SanitizeRuntimeCommands(twice);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrConflict));
}

// A provider with debug timings on that notes, as each of Submit's and prepare's stages is
// reported, what their exit actions had already undone.
class TimedProvider : public testing::RecordingTestProvider, public RuntimeTimingProvider {
 public:
  bool DebugTimingsEnabled() override { return true; }
  sync::Context DebugTurnContext(const sync::Context& ctx, std::string_view,
                                 std::string_view) override {
    return ctx;
  }
  void DebugStage(const sync::Context&, std::string_view stage, platform::time::Instant,
                  const std::optional<errors::Error>&) override {
    if (host == nullptr) return;
    if (stage == "host_prepare")
      seen.push_back("host_prepare cancels " +
                     std::to_string(AsyncTurnTestPeer::PreparationCancels(*host)));
    if (stage == "host_submit")
      seen.push_back("host_submit operations " + std::to_string(host->RuntimeOps("codex")));
  }
  Host* host = nullptr;
  std::vector<std::string> seen;
};

// Submit reports its stage once its runtime operation has ended, and prepare once its claimed
// preparation's cancel function has left the registry.
TEST_F(SubmitTest, SubmitAndPrepareReportTheirStagesLast) {
  TimedProvider provider;
  provider.capabilities["codex"] = testing::ModelsCapability("codex");
  provider.requires_mcp = true;
  provider_override_ = &provider;
  ClosedFirst closed_first{host_};
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  provider.host = host_.get();
  const std::string session = BoundSession();
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, Request("t-1"), false);
  ASSERT_FALSE(done.error) << done.error->Message();
  TurnRequest refused = Request("t-2");
  refused.expected_generation = 99;
  EXPECT_TRUE(host_->Submit(sync::Background(), "codex", session, refused, false).error);
  EXPECT_EQ(provider.seen,
            (std::vector<std::string>{"host_prepare cancels 0", "host_submit operations 0",
                                      "host_prepare cancels 0", "host_submit operations 0"}));
}

}  // namespace

namespace {

// The provider's computer-use route check decides a turn with intents, before any record; a
// Codex turn with a route resolver is checked by the preparation instead, and a turn without
// intents is never asked about.
// The computer-use and question grants bind to the live turn that carries their bridges, with
// keys an independent SHA-256 (Python's hashlib) agrees with, and refuse as soon as the turn no
// longer holds: before dispatch, under a replaced, stale or expired lease (computer use; a
// question holds under its turn's lease while the turn runs), after an origin conflict
// (questions only), once a cancel is requested, after the turn.
TEST_F(SubmitTest, GrantsBindToTheLiveTurnThatCarriesTheirBridges) {
  factory_.edit = [](acp::MCPServerStdio& d) {
    for (const char* a : {"--computer-bridge", "http://127.0.0.1:9/computer", "--question-bridge",
                          "http://127.0.0.1:9/questions", "--question-host", "codex"})
      d.args.push_back(a);
    d.env.push_back({"VANTOREL_QUESTION_CAPABILITY", "question-capability"});
  };
  ASSERT_NO_FATAL_FAILURE(BuildHost());
  const sync::Context bg = sync::Background();
  const std::string session = BoundSession();
  const std::string key = "grant-1";
  auto code = [](const Result<std::string>& r) -> std::string {
    if (r) return "key";
    if (const Fault* f = AsFault(r.error())) return f->code + " " + f->detail;
    if (errors::Is(r.error(), kErrInvalidRequest)) return "invalid";
    if (errors::Is(r.error(), kErrConflict)) return "conflict";
    return r.error().Message();
  };
  struct Seen {
    std::string stage, what, got;
  };
  std::vector<Seen> seen;
  std::map<std::string, std::string> keys;
  int64_t generation = 0;
  std::string lease_id;
  auto computer = [&](std::string stage, std::string backend, int64_t g = -1,
                      std::string lease = "") {
    auto r = host_->Interactions().ComputerTurnBinding(bg, "codex", session, g < 0 ? generation : g,
                                                       lease.empty() ? lease_id : lease, backend);
    if (r) keys[stage + " computer " + backend] = *r;
    seen.push_back({stage, "computer " + backend, code(r)});
  };
  auto question = [&](std::string stage, int64_t g = -1, std::string lease = "") {
    auto r = host_->Interactions().QuestionTurnBinding(bg, "codex", session, g < 0 ? generation : g,
                                                       lease.empty() ? lease_id : lease);
    if (r) keys[stage + " question"] = *r;
    seen.push_back({stage, "question", code(r)});
  };
  std::string turn_key;
  provider_.during_turn = [&](const ProviderRequest& r) {
    auto lease = host_->CurrentLease("codex");
    ASSERT_TRUE(lease);
    lease_id = lease->lease_id;
    auto got = runtime_store_->Get(bg, session);
    ASSERT_TRUE(got);
    generation = got->generation;
    computer("before dispatch", "playwright");
    question("before dispatch");
    r.on_prompt_dispatch();
    computer("live", "playwright");
    computer("live", "windows-mcp");
    computer("live", "open-computer-use");
    computer("live", "Playwright");
    question("live");
    auto turn = host_->Interactions().QuestionTurnKey(bg, "codex", session, generation, lease_id);
    turn_key = turn ? *turn : turn.error().Message();
    computer("generation 0", "playwright", 0);
    question("generation 0", 0);
    computer("next generation", "playwright", generation + 1);
    question("another lease", -1, "other-lease");
    // The lease's expiry is the first millisecond it is expired.
    const platform::time::Instant before = now_;
    now_ = platform::time::Instant::FromUnixMillis(lease->expires_at_ms - 1);
    computer("a millisecond before expiry", "playwright");
    now_ = platform::time::Instant::FromUnixMillis(lease->expires_at_ms);
    computer("at expiry", "playwright");
    question("at expiry");
    now_ = before;
    // The host's own state: each mark refuses both grants while the turn still runs, and the
    // grant binds again once the mark is gone.
    struct Mark {
      const char* stage;
      std::function<void(bool&, bool&, std::map<std::string, bool, std::less<>>&,
                         std::map<std::string, bool, std::less<>>&,
                         std::map<std::string, Lease, std::less<>>&,
                         std::map<std::string, Capability, std::less<>>&,
                         std::map<std::string, int64_t, std::less<>>&)>
          set, clear;
    };
    const Lease kept = *lease;
    int64_t kept_ops = 0;
    const Capability kept_capability = host_->CapabilityOf("codex").value_or(Capability{});
    const Mark marks[] = {
        {"closed", [](bool& closed, auto&...) { closed = true; },
         [](bool& closed, auto&...) { closed = false; }},
        {"quiescing", [](bool&, bool& quiescing, auto&...) { quiescing = true; },
         [](bool&, bool& quiescing, auto&...) { quiescing = false; }},
        {"tearing down",
         [](bool&, bool&, auto& tearing_down, auto&...) { tearing_down["codex"] = true; },
         [](bool&, bool&, auto& tearing_down, auto&...) { tearing_down.erase("codex"); }},
        {"activating",
         [](bool&, bool&, auto&, auto& activating, auto&...) { activating["codex"] = true; },
         [](bool&, bool&, auto&, auto& activating, auto&...) { activating.erase("codex"); }},
        {"no lease",
         [](bool&, bool&, auto&, auto&, auto& leases, auto&...) { leases.erase("codex"); },
         [&](bool&, bool&, auto&, auto&, auto& leases, auto&...) { leases["codex"] = kept; }},
        {"a new lease",
         [](bool&, bool&, auto&, auto&, auto& leases, auto&...) {
           leases["codex"].lease_id = "lease-of-another-page";
         },
         [&](bool&, bool&, auto&, auto&, auto& leases, auto&...) { leases["codex"] = kept; }},
        {"a lease of another workspace",
         [](bool&, bool&, auto&, auto&, auto& leases, auto&...) {
           leases["codex"].workspace_id = "ws-2";
         },
         [&](bool&, bool&, auto&, auto&, auto& leases, auto&...) { leases["codex"] = kept; }},
        {"a lease of another agent",
         [](bool&, bool&, auto&, auto&, auto& leases, auto&...) {
           leases["codex"].agent_id = "user-2";
         },
         [&](bool&, bool&, auto&, auto&, auto& leases, auto&...) { leases["codex"] = kept; }},
        {"an unauthenticated capability",
         [](bool&, bool&, auto&, auto&, auto&, auto& capabilities, auto&) {
           capabilities["codex"].authenticated = false;
         },
         [&](bool&, bool&, auto&, auto&, auto&, auto& capabilities, auto&) {
           capabilities["codex"] = kept_capability;
         }},
        {"no capability",
         [](bool&, bool&, auto&, auto&, auto&, auto& capabilities, auto&) {
           capabilities.erase("codex");
         },
         [&](bool&, bool&, auto&, auto&, auto&, auto& capabilities, auto&) {
           capabilities["codex"] = kept_capability;
         }},
        {"no runtime operation",
         [&](bool&, bool&, auto&, auto&, auto&, auto&, auto& ops) {
           kept_ops = ops["codex"];
           ops.erase("codex");
         },
         [&](bool&, bool&, auto&, auto&, auto&, auto&, auto& ops) { ops["codex"] = kept_ops; }},
    };
    for (const Mark& m : marks) {
      HostStateTestPeer::Edit(*host_, m.set);
      computer(m.stage, "playwright");
      question(m.stage);
      HostStateTestPeer::Edit(*host_, m.clear);
    }
    computer("marks cleared", "playwright");
    r.on_native_origin_conflict();
    computer("origin conflict", "playwright");
    question("origin conflict");
    sessionjournal::Identity id;
    id.scope = {"ws-1", "user-1", "codex"};
    id.session_handle = JournalSQL(
        "SELECT session_handle FROM session_turn_journal WHERE idempotency_key = '" + key + "'");
    if (!id.session_handle.empty()) id.session_handle.pop_back();
    id.idempotency_key = key;
    id.request_fingerprint =
        JournalSQL(
            "SELECT request_fingerprint FROM session_turn_journal WHERE idempotency_key = '" + key +
            "'")
            .substr(0, 64);
    ASSERT_TRUE(journal_->RequestCancel(bg, id));
    computer("cancel requested", "playwright");
  };
  SubmitResult done = host_->Submit(bg, "codex", session, Request(key), false);
  provider_.during_turn = nullptr;
  ASSERT_FALSE(done.error) << done.error->Message();
  // At the session's generation after the turn: no turn carries the bridge any more.
  generation = done.status.session.generation;
  computer("after the turn", "playwright");

  const std::string expired = "runtime_lease_expired The computer grant runtime lease expired.";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"before dispatch computer playwright", "conflict"},
      {"before dispatch question", "conflict"},
      {"live computer playwright", "key"},
      {"live computer windows-mcp", "key"},
      {"live computer open-computer-use", "key"},
      {"live computer Playwright", "invalid"},
      {"live question", "key"},
      {"generation 0 computer playwright", "invalid"},
      {"generation 0 question", "invalid"},
      {"next generation computer playwright",
       "runtime_generation_stale The computer grant belongs to a stale runtime generation."},
      {"another lease question",
       "runtime_lease_mismatch The question grant belongs to a replaced runtime lease."},
      {"a millisecond before expiry computer playwright", "key"},
      {"at expiry computer playwright", expired},
      // A question is its turn's: the lease's expiry, a connect under way and a lease replaced
      // or gone leave its grant bound while the turn runs.
      {"at expiry question", "key"},
      {"closed computer playwright",
       "runtime_lease_mismatch The computer grant belongs to a replaced runtime lease."},
      {"closed question",
       "runtime_lease_mismatch The question grant belongs to a replaced runtime lease."},
      {"quiescing computer playwright",
       "runtime_lease_mismatch The computer grant belongs to a replaced runtime lease."},
      {"quiescing question",
       "runtime_lease_mismatch The question grant belongs to a replaced runtime lease."},
      {"tearing down computer playwright",
       "runtime_lease_mismatch The computer grant belongs to a replaced runtime lease."},
      {"tearing down question",
       "runtime_lease_mismatch The question grant belongs to a replaced runtime lease."},
      {"activating computer playwright",
       "runtime_lease_mismatch The computer grant belongs to a replaced runtime lease."},
      {"activating question", "key"},
      {"no lease computer playwright",
       "runtime_lease_mismatch The computer grant belongs to a replaced runtime lease."},
      {"no lease question", "key"},
      {"a new lease computer playwright",
       "runtime_lease_mismatch The computer grant belongs to a replaced runtime lease."},
      {"a new lease question", "key"},
      {"a lease of another workspace computer playwright",
       "runtime_lease_mismatch The computer grant belongs to a replaced runtime lease."},
      {"a lease of another workspace question", "key"},
      {"a lease of another agent computer playwright",
       "runtime_lease_mismatch The computer grant belongs to a replaced runtime lease."},
      {"a lease of another agent question", "key"},
      {"an unauthenticated capability computer playwright", "conflict"},
      {"an unauthenticated capability question", "conflict"},
      {"no capability computer playwright", "conflict"},
      {"no capability question", "conflict"},
      {"no runtime operation computer playwright", "conflict"},
      {"no runtime operation question", "conflict"},
      {"marks cleared computer playwright", "key"},
      {"origin conflict computer playwright", "key"},
      {"origin conflict question", "conflict"},
      {"cancel requested computer playwright", "conflict"},
      {"after the turn computer playwright", "conflict"},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].stage + " " + seen[i].what, want[i].first);
    EXPECT_EQ(seen[i].got, want[i].second) << want[i].first;
  }
  EXPECT_EQ(turn_key, key);
  // The keys, from the turn's journal identity and the lease, by hashlib.
  const std::string fingerprint =
      JournalSQL("SELECT request_fingerprint FROM session_turn_journal WHERE idempotency_key = '" +
                 key + "'")
          .substr(0, 64);
  std::string handle = JournalSQL(
      "SELECT session_handle FROM session_turn_journal WHERE idempotency_key = '" + key + "'");
  if (!handle.empty()) handle.pop_back();
  auto oracle_key = [&](const std::string& label, std::vector<std::string> tail) {
    std::vector<std::string> args = {label, "ws-1", "user-1", "codex", handle, key, fingerprint};
    args.insert(args.end(), tail.begin(), tail.end());
    auto out = platform::oracle::RunPython(
        "import hashlib,sys\nprint(hashlib.sha256('\\0'.join(sys.argv[1:]).encode()).hexdigest())",
        args);
    EXPECT_TRUE(out);
    return out.value_or("").substr(0, 64);
  };
  for (const char* backend : {"playwright", "windows-mcp", "open-computer-use"}) {
    EXPECT_EQ(keys[std::string("live computer ") + backend],
              oracle_key("computer-turn-v1", {lease_id, backend}))
        << backend;
  }
  EXPECT_NE(keys["live computer playwright"], keys["live computer windows-mcp"]);
  // The question's key names its turn alone: the same under any lease the turn outlives.
  EXPECT_EQ(keys["live question"], oracle_key("question-turn-v2", {}));
  for (const char* stage : {"at expiry", "activating", "no lease", "a new lease"})
    EXPECT_EQ(keys[std::string(stage) + " question"], keys["live question"]) << stage;
  EXPECT_EQ(keys["origin conflict computer playwright"], keys["live computer playwright"]);
}

TEST_F(SubmitTest, ComputerUseRouteCheckOfTheProvider) {
  class NativeRoute : public ComputerRouteResolver {
   public:
    Result<std::optional<ComputerRoutePolicy>> Resolve(const sync::Context&,
                                                       std::string_view) override {
      return std::optional<ComputerRoutePolicy>(ComputerRoutePolicy{"harness_native", 1, ""});
    }
  };
  NativeRoute resolver;
  CatalogProvider provider;
  Capability cap = testing::ModelsCapability("codex");
  cap.computer_route_control = true;
  provider.capabilities["codex"] = cap;
  provider.requires_mcp = true;
  provider.route_refusal = MakeFault("computer_route_unenforceable", 409,
                                     "This harness cannot enforce the selected Vantorel Computer "
                                     "Use route.");
  provider_override_ = &provider;
  ClosedFirst closed_first{host_};
  for (bool with_resolver : {false, true}) {
    SCOPED_TRACE(with_resolver ? "with a route resolver" : "without a route resolver");
    Options o = HostOptions();
    if (with_resolver) o.computer_route_resolver = &resolver;
    host_.reset();
    ASSERT_NO_FATAL_FAILURE(BuildHost(o));
    provider.route_checks.clear();
    const std::string session = BoundSession(with_resolver ? "route-1" : "route-2");
    TurnRequest plain = Request("cu-0");
    SubmitResult plain_done = host_->Submit(sync::Background(), "codex", session, plain, false);
    ASSERT_FALSE(plain_done.error) << plain_done.error->Message();
    EXPECT_TRUE(provider.route_checks.empty());
    TurnRequest r = Request("cu-1");
    r.expected_generation = plain_done.status.session.generation;
    r.computer_use_intents = {{"computer", {}, {}}};
    SubmitResult got = host_->Submit(sync::Background(), "codex", session, r, false);
    if (!with_resolver) {
      EXPECT_EQ(Code(got),
                "computer_route_unenforceable 409 This harness cannot enforce the selected "
                "Vantorel Computer Use route.");
      EXPECT_EQ(provider.route_checks, std::vector<std::string>{"codex 1"});
      EXPECT_EQ(Outcome("cu-1"), "");
      EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations"), "0\n");
    } else {
      ASSERT_FALSE(got.error) << got.error->Message();
      EXPECT_TRUE(provider.route_checks.empty());
    }
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
