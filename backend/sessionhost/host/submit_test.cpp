// Turn submission end to end: the real Core on SQLite, the real policy controller with its
// budget ledger and intent journal, real runtime store and journal files, and a test provider
// fake that records what the host hands it.
#include <gtest/gtest.h>

#include "platform/oracle/oracle.h"
#include "sessionhost/host/turn_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

using namespace runtimepolicy::controller::controller_testing;
using testing::CodeOf;

class SubmitTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    auto store = OpenRuntimeStore(sync::Background(), RuntimePath(), {"codex", "claude_code"});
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
  void BuildHost(Options o) {
    auto host = Host::New(&*service_, journal_.get(), &provider_, std::move(o));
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
  request.policy_intent.text = R"({"max_session_tokens":1000})";
  SubmitResult done = host_->Submit(sync::Background(), "codex", session, request, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(done.status.status, "completed");
  ASSERT_TRUE(done.status.turn);
  EXPECT_EQ(done.status.turn->id, CanonicalTurnID(session, "turn-1"));

  ASSERT_EQ(provider_.Requests().size(), 1u);
  const ProviderRequest sent = provider_.Requests()[0];
  EXPECT_NE(
      sent.application_prompt.find("Vantorel Core binding snapshot.\n<vantorel_core_binding>{"),
      std::string::npos);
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
  ASSERT_TRUE(host_->Close(sync::Background()));
  EXPECT_EQ(JournalSQL("SELECT status FROM session_turn_journal"), "completed\n");
  EXPECT_EQ(host_->RuntimeOps("codex"), 0);
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
