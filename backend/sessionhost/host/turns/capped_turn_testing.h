// The fixture of turns on each Core dialect: the real Core (SQLite, and PostgreSQL when the
// test database is given), the real policy controller with its budget ledger and intent
// journal, real runtime store and journal files, the recording test provider fake, and children
// admitted under a guard the runtime policy issued.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/oracle/oracle.h"
#include "runtimepolicy/controller/controller.h"
#include "runtimepolicy/guard_issuer.h"
#include "runtimepolicy/testing_guard.h"
#include "service/service_fixture.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/turns/turn_testing.h"

namespace darovidiz::sessionhost::host {

namespace controller = runtimepolicy::controller;

// Reads one column of a SQLite file with the sqlite3 shell, as an operator would.
inline std::string SqliteText(const std::string& path, const std::string& statement) {
  auto out = platform::oracle::RunCommand({"sqlite3", path, statement});
  EXPECT_TRUE(out) << statement;
  return out.value_or("");
}

// The real controller as the budget port, with each call logged together with the status the
// ledger holds for the turn right after it ("prepare:reserved", "release(journal_rejected):
// released"); a release can be refused once, as a ledger that was briefly unavailable.
class LedgerTrail : public controller::BudgetPort {
 public:
  LedgerTrail(controller::BudgetPort* real, std::string ledger_path)
      : real_(real), path_(std::move(ledger_path)) {}
  bool RequiresPreparation(const core::RSIPolicyReceipt& r) const override {
    return real_->RequiresPreparation(r);
  }
  Result<controller::BudgetPreparedTurn> Prepare(
      const core::CallContext& ctx, const controller::BudgetPrepareRequest& r) override {
    turn_id_ = r.turn_id;
    auto got = real_->Prepare(ctx, r);
    Log("prepare", got.has_value());
    return got;
  }
  Status Settle(const core::CallContext& ctx, const controller::BudgetPreparedTurn& p,
                const controller::BudgetOutcome& o) override {
    Status s = real_->Settle(ctx, p, o);
    Log("settle", s.has_value());
    return s;
  }
  Status HoldAmbiguous(const core::CallContext& ctx, const controller::BudgetPreparedTurn& p,
                       std::string_view reason) override {
    Status s = real_->HoldAmbiguous(ctx, p, reason);
    Log("hold", s.has_value());
    return s;
  }
  Status Release(const core::CallContext& ctx, const controller::BudgetPreparedTurn& p,
                 std::string_view reason) override {
    const std::string what = "release(" + std::string(reason) + ")";
    if (refuse_next_release) {
      refuse_next_release = false;
      Log(what, false);
      return errors::Fail(errors::Error("budget ledger unavailable"));
    }
    Status s = real_->Release(ctx, p, reason);
    Log(what, s.has_value());
    return s;
  }
  std::vector<std::string> trail;
  bool refuse_next_release = false;

 private:
  void Log(const std::string& what, bool ok) {
    std::string status =
        SqliteText(path_, "SELECT status FROM rsi_budget_turn WHERE turn_id = '" + turn_id_ + "'");
    if (!status.empty() && status.back() == '\n') status.pop_back();
    trail.push_back(what + (ok ? "" : " refused") + ":" + (status.empty() ? "none" : status));
  }
  controller::BudgetPort* real_;
  std::string path_;
  std::string turn_id_;
};

// A journal fake over the real one whose next begin is written but answered with an error, as
// when the reply of a committed write is lost.
class ReplyLosingJournal : public testing::FailingJournal {
 public:
  using FailingJournal::FailingJournal;
  Result<sessionjournal::BeginResult> Begin(
      const sync::Context& ctx, const sessionjournal::Identity& id,
      const std::optional<sessionjournal::BehaviorReceipt>& behavior,
      const std::optional<std::string>& input) override {
    auto begun = FailingJournal::Begin(ctx, id, behavior, input);
    if (begun && lose_next_reply) {
      lose_next_reply = false;
      return errors::Fail(errors::Error("journal begin reply lost"));
    }
    return begun;
  }
  bool lose_next_reply = false;
};

// The fault of a refused submission as "code status detail", else the error's message; "" when
// it succeeded.
inline std::string Code(const SubmitResult& r) {
  if (!r.error) return "";
  const Fault* f = AsFault(*r.error);
  return f ? f->code + " " + std::to_string(f->status) + " " + f->detail : r.error->Message();
}

class CappedTurn : public service::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    authority_ = runtimepolicy::testing_guard::MustAuthority(runtimepolicy::testing_guard::KeyA());
    ASSERT_NO_FATAL_FAILURE(
        MakeService(std::make_shared<runtimepolicy::GuardVerifier>(authority_, &clock_source_)));
    ASSERT_EQ(::mkdir(dir_.Join("rsi").c_str(), 0700), 0);
    auto ledger = runtimepolicy::budget::Ledger::New(LedgerPath(), [this] { return clock_; });
    ASSERT_TRUE(ledger) << ledger.error().Message();
    ledger_ = std::move(*ledger);
    auto intents = runtimepolicy::PolicyIntentStore::New(dir_.Join("rsi/policy-intents.db"),
                                                         [this] { return clock_; });
    ASSERT_TRUE(intents) << intents.error().Message();
    intents_ = std::move(*intents);
    issuer_.emplace(authority_, &clock_source_);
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
    journal_ = std::make_unique<JournalAdapter>(raw_journal_.get());
    provider_.capabilities["codex"] = testing::ModelsCapability("codex");
    provider_.requires_mcp = true;
    trail_.emplace(controller_.get(), LedgerPath());
    ASSERT_NO_FATAL_FAILURE(BuildHost(HostOptions()));
  }

  Options HostOptions() {
    Options o;
    const core::CommandMeta meta = Meta();
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.default_host_id = "codex";
    o.clock = &clock_source_;
    o.runtime_store = runtime_store_.get();
    o.budget = &*trail_;
    o.policy_resolver = controller_.get();
    o.mcp_descriptor_factory = &factory_;
    return o;
  }
  // A host over the given options and journal (the real one when none), connected to "codex".
  void BuildHost(Options o, Journal* journal = nullptr, Provider* provider = nullptr) {
    if (host_) (void)host_->Close(sync::Background());
    host_.reset();
    auto host = Host::New(&service(), journal ? journal : journal_.get(),
                          provider ? provider : &provider_, std::move(o));
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    auto up = host_->Connect(sync::Background(), "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
  }
  void TearDown() override {
    if (host_) (void)host_->Close(sync::Background());
    host_.reset();
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    controller_.reset();
    CoreTest::TearDown();
  }

  std::string LedgerPath() const { return dir_.Join("rsi/budget.db"); }
  std::string RuntimePath() const { return dir_.Join("session-runtime.db"); }
  std::string JournalPath() const { return dir_.Join("session-journal.db"); }
  std::string Sqlite(const std::string& path, const std::string& statement) {
    return SqliteText(path, statement);
  }
  std::string RuntimeSQL(const std::string& q) { return Sqlite(RuntimePath(), q); }
  std::string JournalSQL(const std::string& q) { return Sqlite(JournalPath(), q); }
  std::string LedgerSQL(const std::string& q) { return Sqlite(LedgerPath(), q); }
  // The journal's status of a turn on the session's first segment and its receipt's status,
  // "status:receipt status\n", or "" without an entry.
  std::string Outcome(const std::string& session, const std::string& key) {
    return JournalSQL(
        "SELECT status || ':' || coalesce(json_extract(CAST(receipt AS TEXT), '$.status'), '') "
        "FROM session_turn_journal WHERE session_handle = '" +
        RuntimeSegmentJournalKey(session, 1) + "' AND idempotency_key = '" + key + "'");
  }

  // A session bound to a new active root goal; the goal is returned.
  domain::Goal BoundSession(const std::string& session) {
    core::CreateGoalCommand goal;
    goal.title = "Ship the parser";
    goal.description = "Make the parser fast";
    goal.status = "active";
    domain::CompletionCriterion criterion;
    criterion.criterion_id = "c-1";
    criterion.description = "benchmarks pass";
    criterion.updated_at = clock_;
    goal.criteria = {criterion};
    auto made = service().CreateGoal(core::CallContext(), Meta("goal-" + session, session), goal);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value : domain::Goal{};
  }
  // A session of the Core without a root goal (its id drawn by the Core).
  std::string UnboundSession(const std::string& key) {
    auto created =
        service().CreateSession(core::CallContext(), Meta(key, ""), core::CreateSessionCommand{});
    EXPECT_TRUE(created) << created.error().Message();
    return created ? created->value.session.session.session_id : "";
  }
  // A Side session of a new unbound Main session.
  std::string SideSession(const std::string& key) {
    const std::string main = UnboundSession(key + "-main");
    const core::SessionReceipt read = ReadSession(main);
    core::CreateSideContextSessionCommand create{main, read.version};
    auto side = service().CreateSideContextSession(core::CallContext(), Meta(key, main), create);
    EXPECT_TRUE(side) << side.error().Message();
    return side ? side->value.session.session.session.session_id : "";
  }
  // A child session admitted under a bound parent, with a guard the runtime policy issued.
  std::string ChildSession(const std::string& parent, const std::string& key) {
    const std::string multi_agent_hash = std::string(32, 'c') + std::string(32, 'd');
    const core::CommandMeta meta = Meta("", parent);
    auto authority = service().GetRSIPolicyAuthority(core::CallContext(), meta);
    auto policy = service().GetRSIPolicy(core::CallContext(), meta);
    EXPECT_TRUE(authority && policy);
    if (!authority || !policy) return "";
    runtimepolicy::ExplicitChildGuardRequest request{
        *authority, *policy, 2, "lease-2",
        runtimepolicy::ExplicitChildNoncePrefix(multi_agent_hash) + key};
    auto guard = issuer_->IssueExplicitChild(core::CallContext(), request);
    EXPECT_TRUE(guard) << guard.error().Message();
    if (!guard) return "";
    core::AdmitExplicitChildCommand admit;
    admit.parent_session_id = parent;
    admit.expected_parent_session_version = guard->claims.expected_session_version;
    admit.expected_stream_version = guard->claims.expected_stream_version;
    admit.runtime_guard = std::move(*guard);
    admit.multi_agent_policy_revision = 1;
    admit.multi_agent_policy_content_hash = multi_agent_hash;
    auto admitted = service().AdmitExplicitChild(core::CallContext(), Meta(key, parent), admit);
    EXPECT_TRUE(admitted) << FaultText(admitted);
    return admitted ? admitted->value.child.session.session.session_id : "";
  }
  core::SessionReceipt ReadSession(const std::string& session) {
    auto read = service().GetSession(core::CallContext(), Meta("", session), session);
    EXPECT_TRUE(read) << read.error().Message();
    return read.value_or(core::SessionReceipt{});
  }

  // The runtime session's generation, as a client reads it before its next turn.
  int64_t ReadRuntimeGeneration(const std::string& session) {
    auto got = runtime_store_->Get(sync::Background(), session);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? got->generation : 0;
  }

  TurnRequest Request(std::string key) {
    TurnRequest r;
    r.idempotency_key = std::move(key);
    r.input = "Fix the parser";
    r.model = "gpt-5";
    return r;
  }
  // The journal identity of a turn on the session's first segment.
  sessionjournal::Identity FirstSegmentIdentity(const std::string& session, const TurnRequest& r) {
    sessionjournal::Identity id;
    id.scope = {"ws-1", "user-1", "codex"};
    id.session_handle = RuntimeSegmentJournalKey(session, 1);
    id.idempotency_key = r.idempotency_key;
    id.request_fingerprint = RequestFingerprint(r).value_or("");
    return id;
  }
  // The journal's events of a turn as kind, execution stage or phase, in order.
  std::vector<std::string> Events(const sessionjournal::Identity& id) {
    auto progress = raw_journal_->Progress(sync::Background(), id, 0);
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
  std::optional<LedgerTrail> trail_;
  std::unique_ptr<Host> host_;
};

}  // namespace darovidiz::sessionhost::host
