// The forced reset of a turn that is still running: the real Core, the real policy controller
// over its budget ledger, real runtime store and journal files, and a provider fake whose turn
// runs until it is cancelled.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/host/turns/turn_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

using namespace runtimepolicy::controller::controller_testing;

// A provider whose turns run until cancelled and which records its session resets with the
// deadline each one was given.
class ResettingRecordingProvider : public testing::RecordingTestProvider,
                                   public ProviderSessionResetter {
 public:
  Status ForceResetSession(const sync::Context& ctx, std::string_view host_id,
                           std::string_view session_id, std::string_view turn_id) override {
    // The reset's clean-up calls this from a detached thread while the test thread waits, so the
    // records change under reset_mu.
    std::lock_guard lock(reset_mu);
    resets.push_back(std::string(host_id) + "/" + std::string(session_id) + "/" +
                     std::string(turn_id));
    reset_deadlines.push_back(ctx.Deadline());
    // Taken after the deadline was set, so the recorded deadline minus this time is what was left
    // of the limit, never more than the limit itself.
    reset_calls_at.push_back(sync::Clock::now());
    reset_cv.notify_all();
    return {};
  }
  // Blocks without a timeout until n resets are recorded. The predicate looks at the stored count,
  // so a reset that came before the call is not missed.
  void WaitResets(size_t n) {
    std::unique_lock lock(reset_mu);
    reset_cv.wait(lock, [&] { return resets.size() >= n; });
  }
  // Guards the three vectors below, which grow together: index i describes the same call in each.
  std::mutex reset_mu;
  std::condition_variable reset_cv;
  std::vector<std::string> resets;
  std::vector<std::optional<sync::TimePoint>> reset_deadlines;
  std::vector<sync::TimePoint> reset_calls_at;
};

// Wires one Host over files in the fixture's directory. The Host gets raw pointers to the stores,
// the controller and the provider, and the fixture keeps them alive until the Host is gone.
class ForceResetLiveTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it is checked here
    // before service_ and controller_ are used.
    if (HasFatalFailure()) return;
    auto store = OpenRuntimeStore(sync::Background(), RuntimePath(), {"codex"});
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    auto journal = sessionjournal::Journal::New(JournalPath());
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    journal_ = std::make_unique<JournalAdapter>(raw_journal_.get());
    provider_.capabilities["codex"] = testing::ModelsCapability("codex");
    provider_.requires_mcp = true;
    provider_.answer = "slow";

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
    auto host = Host::New(&*service_, journal_.get(), &provider_, std::move(o));
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    auto up = host_->Connect(sync::Background(), "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
  }
  void TearDown() override {
    // The provider is released and the Host closed before the journal and the store close, because
    // the Host uses both through raw pointers. The null checks cover a SetUp that stopped at an
    // assertion.
    provider_.Release();
    if (host_) (void)host_->Close(sync::Background());
    host_.reset();
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    ControllerTest::TearDown();
  }

  std::string RuntimePath() const { return dir_.Join("runtime/session-runtime.db"); }
  std::string JournalPath() const { return dir_.Join("runtime/session-journal.db"); }
  // These helpers query the database files by path, so the assertions see the stored rows and not
  // what the live objects hold in memory.
  std::string LedgerSQL(const std::string& q) { return Sqlite(LedgerPath(), q); }
  std::string JournalSQL(const std::string& q) { return Sqlite(JournalPath(), q); }
  std::string RuntimeSQL(const std::string& q) { return Sqlite(RuntimePath(), q); }

  // A session bound to an active root goal.
  std::string BoundSession() {
    core::CreateGoalCommand cmd;
    cmd.title = "Ship the parser";
    cmd.description = "Make the parser fast";
    cmd.status = "active";
    domain::CompletionCriterion c;
    c.criterion_id = "c-1";
    c.description = "benchmarks pass";
    c.updated_at = now_;
    cmd.criteria = {c};
    auto made = service_->CreateGoal(core::CallContext(), Meta("goal-session-1", "session-1"), cmd);
    EXPECT_TRUE(made) << made.error().Message();
    return "session-1";
  }

  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<JournalAdapter> journal_;
  ResettingRecordingProvider provider_;
  testing::TestDescriptorFactory factory_;
  std::unique_ptr<Host> host_;
};

// The running turn is cancelled, its reservation is held as ambiguous in the ledger, and the
// provider's session is reset under a deadline of at most two seconds.
TEST_F(ForceResetLiveTest, ARunningTurnIsCancelledAndItsReservationHeld) {
  const std::string session = BoundSession();
  TurnRequest request;
  request.idempotency_key = "turn-1";
  request.input = "Fix the parser";
  request.model = "gpt-5";
  request.policy_intent.text =
      R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
  SubmitResult started = host_->Submit(sync::Background(), "codex", session, request, true);
  ASSERT_FALSE(started.error) << started.error->Message();
  // The reset has to meet a turn that is already with the provider; without this wait it could run
  // before there is a call to cancel.
  provider_.WaitSubmitted(1);
  const std::string turn_id = CanonicalTurnID(session, "turn-1");
  ASSERT_EQ(LedgerSQL("SELECT turn_id, status FROM rsi_budget_turn"), turn_id + "|reserved\n");
  const int64_t generation = started.status.session.generation;

  // Lower bound for the deadline. Suppose this is 0 ms, the clean-up takes its limit at 10 ms and
  // the provider is called at 12 ms: the deadline is 2010 ms, past 2000, and 1998 ms remain at the
  // call.
  const sync::TimePoint before = sync::Clock::now();
  auto reset = host_->Resets().ForceResetCanonicalTurn(sync::Background(), "codex", session,
                                                       "turn-1", generation);
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ(reset->generation, generation + 1);
  ASSERT_TRUE(reset->forced_interruption);
  EXPECT_EQ(reset->forced_interruption->previous_generation, generation);

  // The reset returns while its clean-up may still be running on another thread, so the test waits
  // before it reads the records.
  provider_.WaitResets(1);
  provider_.WaitReturned(1);  // the turn's context was cancelled
  {
    std::lock_guard lock(provider_.reset_mu);
    EXPECT_EQ(provider_.resets, std::vector<std::string>{"codex/" + session + "/" + turn_id});
    ASSERT_TRUE(provider_.reset_deadlines[0].has_value());
    // The clean-up runs under a limit of two seconds that it took after the reset began.
    EXPECT_GE(*provider_.reset_deadlines[0], before + std::chrono::seconds(2));
    EXPECT_GT(*provider_.reset_deadlines[0], provider_.reset_calls_at[0]);
    EXPECT_LE(*provider_.reset_deadlines[0] - provider_.reset_calls_at[0], std::chrono::seconds(2));
  }
  EXPECT_TRUE(provider_.Requests()[0].on_event != nullptr);
  EXPECT_TRUE(provider_.contexts[0].Done());
  (void)host_->Close(sync::Background());  // waits for the turn and the clean-up

  // The reset moved the reservation out of the live turn under the state mutex and the clean-up
  // held it, so the cancelled turn has none left there to settle as something else.
  EXPECT_EQ(LedgerSQL("SELECT turn_id, status FROM rsi_budget_turn"), turn_id + "|ambiguous\n");
  EXPECT_EQ(JournalSQL("SELECT status, ambiguity_reason FROM session_turn_journal"),
            "ambiguous|forced_interruption\n");
  EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions"), "0\n");
  // The record keeps both sides of the step: a turn reset at generation 1 reads 1|2.
  EXPECT_EQ(RuntimeSQL("SELECT previous_generation, generation FROM runtime_forced_interruptions"),
            std::to_string(generation) + "|" + std::to_string(generation + 1) + "\n");
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
