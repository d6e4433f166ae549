// A capped first turn end to end on each Core dialect: the real Core (SQLite, and PostgreSQL
// when the test database is given), the real policy controller with its budget ledger and
// intent journal, real runtime store and journal files, and the recording test provider fake.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/oracle/oracle.h"
#include "runtimepolicy/controller/controller.h"
#include "runtimepolicy/testing_guard.h"
#include "service/service_fixture.h"
#include "sessionhost/host/turn_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

namespace controller = runtimepolicy::controller;

// Drives one capped turn through a real service, controller, ledger, intent store, runtime store
// and journal, faking just the provider and the descriptor factory. SetUp builds the parts in
// dependency order, because the controller and the host are handed raw pointers to parts made
// before them, and TearDown takes the host away first. The test body submits one request twice,
// then checks the outcome from outside the host: through the Core's session read, the ledger file
// queried with sqlite3, and the journal read directly.
class CappedTurn : public service::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal assertion or skip in the base SetUp returns from that function alone, so it has to
    // be tested here before anything uses the service. TearDown still runs after this early
    // return.
    if (IsSkipped() || HasFatalFailure()) return;
    authority_ = runtimepolicy::testing_guard::MustAuthority(runtimepolicy::testing_guard::KeyA());
    // The verifier given to the Core and the issuer given to the controller below share one
    // authority and one clock source.
    ASSERT_NO_FATAL_FAILURE(
        MakeService(std::make_shared<runtimepolicy::GuardVerifier>(authority_, &clock_source_)));
    // The ledger and the intent store both open files under this directory, so it must exist
    // before either is created.
    ASSERT_EQ(::mkdir(dir_.Join("rsi").c_str(), 0700), 0);
    // The lambda captures the fixture and reads clock_ at each call, so a later change of clock_
    // reaches the ledger as well.
    auto ledger = runtimepolicy::budget::Ledger::New(LedgerPath(), [this] { return clock_; });
    ASSERT_TRUE(ledger) << ledger.error().Message();
    ledger_ = std::move(*ledger);
    auto intents = runtimepolicy::PolicyIntentStore::New(dir_.Join("rsi/policy-intents.db"),
                                                         [this] { return clock_; });
    ASSERT_TRUE(intents) << intents.error().Message();
    intents_ = std::move(*intents);
    issuer_.emplace(authority_, &clock_source_);
    // The controller receives plain pointers to the ledger, service, issuer and intent store; all
    // four must stay in place for as long as it is used.
    auto made = controller::NewController(authority_, nullptr, ledger_.get(), &service(), &*issuer_,
                                          intents_.get(), [this] { return clock_; }, {});
    ASSERT_TRUE(made) << made.error().Message();
    controller_ = std::move(*made);

    auto store = OpenRuntimeStore(sync::Background(), dir_.Join("session-runtime.db"), {"codex"});
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    auto journal = sessionjournal::Journal::New(dir_.Join("session-journal.db"));
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    // The host writes through the adapter, while the raw journal stays in the fixture so that the
    // test can read the events back itself.
    journal_ = std::make_unique<JournalAdapter>(raw_journal_.get());
    provider_.capabilities["codex"] = testing::ModelsCapability("codex");
    provider_.requires_mcp = true;
    Options o;
    // Workspace and actor come from the same Meta() helper the test uses for its own Core calls,
    // so the host and the test address the same session.
    const core::CommandMeta meta = Meta();
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.default_host_id = "codex";
    o.clock = &clock_source_;
    o.runtime_store = runtime_store_.get();
    // One controller fills both roles, budget and policy resolver, so the cap resolved for a turn
    // and its ledger entry come from the same object.
    o.budget = controller_.get();
    o.policy_resolver = controller_.get();
    o.mcp_descriptor_factory = &factory_;
    auto host = Host::New(&service(), journal_.get(), &provider_, o);
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    auto up = host_->Connect(sync::Background(), "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
  }
  // The host goes first because it holds pointers to the journal adapter, provider, runtime store
  // and controller. The controller is dropped before the base teardown because it holds the
  // address of service(). The null checks cover a SetUp that stopped halfway.
  void TearDown() override {
    if (host_) (void)host_->Close(sync::Background());
    host_.reset();
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    controller_.reset();
    CoreTest::TearDown();
  }

  std::string LedgerPath() const { return dir_.Join("rsi/budget.db"); }
  // Returns the program's text output, with columns split by "|" and a newline after each row. A
  // failed run records a non-fatal failure and yields an empty string.
  std::string Sqlite(const std::string& path, const std::string& statement) {
    auto out = platform::oracle::RunCommand({"sqlite3", path, statement});
    EXPECT_TRUE(out) << statement;
    return out.value_or("");
  }

  // Members are destroyed in reverse order of declaration, so the directory object outlives the
  // stores whose files lie in it.
  testutil::TempDir dir_;
  runtimepolicy::Authority authority_;
  std::unique_ptr<runtimepolicy::budget::Ledger> ledger_;
  std::unique_ptr<runtimepolicy::PolicyIntentStore> intents_;
  std::optional<runtimepolicy::GuardIssuer> issuer_;
  std::unique_ptr<controller::Controller> controller_;
  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<JournalAdapter> journal_;
  testing::RecordingTestProvider provider_;
  testing::TestDescriptorFactory factory_;
  std::unique_ptr<Host> host_;
};

// A bound session's first turn with a token cap: the Core revises the policy, the ledger
// reserves and settles the turn, the journal shows ownership, admitted and the model's
// admission in order, the provider gets the binding frame and the parent framework; the same
// request again replays with nothing new.
TEST_P(CappedTurn, BoundSessionWithACapRunsOnceAndReplays) {
  core::CreateGoalCommand goal;
  goal.title = "Ship the parser";
  goal.description = "Make the parser fast";
  goal.status = "active";
  domain::CompletionCriterion criterion;
  criterion.criterion_id = "c-1";
  criterion.description = "benchmarks pass";
  criterion.updated_at = clock_;
  goal.criteria = {criterion};
  // The goal is created under "session-1", the session the turn is later submitted to; this is
  // what makes the turn a bound one.
  auto made = service().CreateGoal(core::CallContext(), Meta("create-goal-1", "session-1"), goal);
  ASSERT_TRUE(made) << made.error().Message();

  TurnRequest r;
  r.idempotency_key = "turn-1";
  r.input = "Fix the parser";
  r.model = "gpt-5";
  r.policy_intent.text = R"({"max_session_tokens":1000})";
  SubmitResult done = host_->Submit(sync::Background(), "codex", "session-1", r, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(done.status.status, "completed");
  // Must be fatal, since the next line indexes the first request.
  ASSERT_EQ(provider_.Requests().size(), 1u);
  const ProviderRequest sent = provider_.Requests()[0];
  EXPECT_NE(sent.application_prompt.find("<vantorel_core_binding>{"), std::string::npos);
  EXPECT_EQ(sent.framework.version, "vantorel-framework-5");

  auto read = service().GetSession(core::CallContext(), Meta("", "session-1"), "session-1");
  ASSERT_TRUE(read) << read.error().Message();
  const canonical::Value* cap = read->rsi_policy.budget.Find("max_session_tokens");
  ASSERT_NE(cap, nullptr);
  // Compares encoded text; value_or turns an encoding failure into a mismatch instead of a bad
  // dereference.
  EXPECT_EQ(canonical::Encode(*cap).value_or(""), "1000");
  // The query has no WHERE clause and the whole output is compared, so this also proves that the
  // ledger holds exactly one row.
  EXPECT_EQ(Sqlite(LedgerPath(), "SELECT turn_id, status FROM rsi_budget_turn"),
            CanonicalTurnID("session-1", "turn-1") + "|settled\n");

  // The identity has to be rebuilt from the values of the submitted turn: the same host id,
  // session, idempotency key and a fingerprint of the same request r.
  sessionjournal::Identity id;
  id.scope = {"ws-1", "user-1", "codex"};
  id.session_handle = RuntimeSegmentJournalKey("session-1", 1);
  id.idempotency_key = "turn-1";
  id.request_fingerprint = *RequestFingerprint(r);
  auto progress = raw_journal_->Progress(sync::Background(), id, 0);
  ASSERT_TRUE(progress) << progress.error().Message();
  std::vector<std::string> kinds;
  // Each event is reduced to one word: its execution stage when it has an execution part,
  // otherwise its phase.
  for (const auto& e : progress->events)
    kinds.push_back(e.event.execution ? e.event.execution->stage : e.event.phase);
  // Guards the iterator arithmetic below, which would run past the end with fewer than three
  // events. Events after the third are left unchecked.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
            (std::vector<std::string>{"ownership", "admitted", "admission"}));

  // Takes every column, so a replay that altered any value in the row, and not just one that added
  // a row, would fail the last comparison.
  const std::string ledger = Sqlite(LedgerPath(), "SELECT * FROM rsi_budget_turn");
  SubmitResult again = host_->Submit(sync::Background(), "codex", "session-1", r, false);
  ASSERT_FALSE(again.error) << again.error->Message();
  EXPECT_EQ(again.status.status, "completed");
  EXPECT_EQ(provider_.Requests().size(), 1u);
  EXPECT_EQ(Sqlite(LedgerPath(), "SELECT * FROM rsi_budget_turn"), ledger);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CappedTurn, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::host
