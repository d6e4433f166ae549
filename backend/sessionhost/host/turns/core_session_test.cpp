// The Core session of a turn, read from the real Core service on a migrated database of either
// dialect (the PostgreSQL case skips without a test database).
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/fault.h"
#include "platform/oracle/oracle.h"
#include "service/service_fixture.h"
#include "sessionhost/host/legacy/legacy.h"
#include "sessionhost/host/legacy/legacy_api.h"
#include "sessionhost/host/runtime_listings.h"
#include "sessionhost/host/turns/turn_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

class RealCore : public service::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto store = OpenRuntimeStore(sync::Background(), dir_.Join("session-runtime.db"), {"codex"});
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    auto journal = sessionjournal::Journal::New(dir_.Join("session-journal.db"));
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    journal_ = std::make_unique<JournalAdapter>(raw_journal_.get());
    Options o;
    const core::CommandMeta meta = Meta();
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.default_host_id = "codex";
    o.runtime_store = runtime_store_.get();
    provider_.capabilities["codex"] = testing::ModelsCapability("codex");
    auto host = Host::New(&service(), journal_.get(), &provider_, o);
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
  }
  void TearDown() override {
    host_.reset();
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    CoreTest::TearDown();
  }

  testutil::TempDir dir_;
  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<JournalAdapter> journal_;
  testing::RecordingTestProvider provider_;
  std::unique_ptr<Host> host_;
};

TEST_P(RealCore, ReadsTheSessionOfItsWorkspaceAndActor) {
  auto created = service().CreateSession(core::CallContext(), Meta("create-1", ""),
                                         core::CreateSessionCommand{});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string id = created->value.session.session.session_id;
  auto read = host_->CoreSession(sync::Background(), id);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->session.session.session_id, id);
  EXPECT_EQ(read->workspace.workspace_id, "ws-1");
  // An unknown session is the Core's own answer, passed on unchanged.
  auto unknown = host_->CoreSession(sync::Background(), "no-such-session");
  ASSERT_FALSE(unknown);
  const core::Fault* fault = core::FindFault(unknown.error());
  ASSERT_NE(fault, nullptr) << unknown.error().Message();
  EXPECT_EQ(DiagnosticCode(unknown.error()), fault->code);
}

// A turn of an unbound Base session through the real Core of each dialect, then its replay.
TEST_P(RealCore, SubmitsAndReplaysATurn) {
  auto created = service().CreateSession(core::CallContext(), Meta("create-2", ""),
                                         core::CreateSessionCommand{});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string id = created->value.session.session.session_id;
  ASSERT_TRUE(host_->Connect(sync::Background(), "codex", false));
  TurnRequest r;
  r.idempotency_key = "turn-1";
  r.input = "hello";
  SubmitResult done = host_->Submit(sync::Background(), "codex", id, r, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(done.status.status, "completed");
  SubmitResult again = host_->Submit(sync::Background(), "codex", id, r, false);
  ASSERT_FALSE(again.error) << again.error->Message();
  EXPECT_EQ(again.status.status, "completed");
  EXPECT_EQ(provider_.Requests().size(), 1u);
  EXPECT_NE(provider_.Requests()[0].application_prompt.find("\"binding_state\":\"unbound\""),
            std::string::npos);
}

// The runtime diagnostics of a Core session on each dialect: the connect's catalog observation,
// matching the capability the host holds; a session the Core does not know is its own answer.
TEST_P(RealCore, RuntimeDiagnosticsOfACoreSession) {
  auto created = service().CreateSession(core::CallContext(), Meta("create-3", ""),
                                         core::CreateSessionCommand{});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string id = created->value.session.session.session_id;
  auto up = host_->Connect(sync::Background(), "codex", false);
  ASSERT_TRUE(up) << up.error().Message();
  const Lease lease = up->receipt;
  auto read = host_->ReadRuntimeDiagnostics(sync::Background(), "codex", id, lease.lease_id,
                                            lease.generation);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->session_id, id);
  ASSERT_TRUE(read->catalog);
  EXPECT_EQ(read->catalog->revision, 1);
  EXPECT_EQ(read->catalog->source, "connection_catalog");
  EXPECT_TRUE(read->catalog_matches_cache);
  auto unknown = host_->ReadRuntimeDiagnostics(sync::Background(), "codex", "no-such-session",
                                               lease.lease_id, lease.generation);
  ASSERT_FALSE(unknown);
  EXPECT_NE(core::FindFault(unknown.error()), nullptr) << unknown.error().Message();
  auto commands = host_->RuntimeListing().SessionRuntimeCommands(sync::Background(), "codex", id);
  ASSERT_TRUE(commands) << commands.error().Message();
  EXPECT_TRUE(commands->empty());
}

// A version-1 session moved onto a canonical one, on each dialect: an id the Core does not know
// gets a new Core session (once: the repeat answers the same), an open Core session keeps its
// id; the store's rows and every refusal.
TEST_P(RealCore, AdoptsVersionOneSessions) {
  ASSERT_TRUE(host_->Connect(sync::Background(), "codex", false));
  const auto ctx = sync::Background();
  auto fresh = host_->Legacy().AdoptLegacy(ctx, "codex", "v1-session:7", "adopt-1", true);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->previous_session_id, "v1-session:7");
  EXPECT_TRUE(fresh->native_session_replaced);
  const std::string canonical_id = fresh->session.id;
  EXPECT_NE(canonical_id, "v1-session:7");
  ASSERT_TRUE(fresh->core_session.IsObject());
  EXPECT_EQ(fresh->session.generation, 1);
  EXPECT_FALSE(fresh->session.active);
  ASSERT_TRUE(fresh->session.pending);
  EXPECT_EQ(fresh->session.pending->ordinal, 1);
  EXPECT_EQ(fresh->session.pending->status, "preparing");
  EXPECT_EQ(fresh->session.pending->reason_code.value_or(""), "legacy_explicit_replacement");
  EXPECT_EQ(fresh->session.pending->host_id, "codex");
  EXPECT_TRUE(fresh->session.pending->provider_handle.empty());
  // The Core session is of the host's workspace and actor.
  auto core_read = host_->CoreSession(ctx, canonical_id);
  ASSERT_TRUE(core_read) << core_read.error().Message();
  EXPECT_EQ(core_read->status, "open");

  // The same adoption again (another key too): the same canonical session, nothing new.
  auto again = host_->Legacy().AdoptLegacy(ctx, "codex", "v1-session:7", "adopt-2", true);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->session.id, canonical_id);
  EXPECT_EQ(again->session.generation, 1);
  EXPECT_EQ(again->session.pending->created_at_ms, fresh->session.pending->created_at_ms);

  // An open Core session keeps its id.
  auto created = service().CreateSession(core::CallContext(), Meta("create-adopt", ""),
                                         core::CreateSessionCommand{});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string open_id = created->value.session.session.session_id;
  auto kept = host_->Legacy().AdoptLegacy(ctx, "codex", open_id, "adopt-3", true);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->session.id, open_id);

  // A Core session bound to a root goal keeps its id once the binding confirms the root.
  core::CreateGoalCommand goal;
  goal.title = "Ship the parser";
  goal.description = "Make the parser fast";
  goal.status = "active";
  domain::CompletionCriterion criterion;
  criterion.criterion_id = "c-1";
  criterion.description = "benchmarks pass";
  criterion.updated_at = *platform::time::ParseRFC3339("2026-01-02T03:04:05Z");
  goal.criteria = {criterion};
  auto rooted = service().CreateGoal(core::CallContext(), Meta("goal-bound", "v1-bound"), goal);
  ASSERT_TRUE(rooted) << rooted.error().Message();
  auto bound = host_->Legacy().AdoptLegacy(ctx, "codex", "v1-bound", "adopt-5", true);
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->session.id, "v1-bound");

  struct Case {
    const char* name;
    std::string host, previous, key;
    bool replace;
    const errors::Error* want;  // null: any refusal
  };
  const Case cases[] = {
      {"replace flag false", "codex", "v1-other", "k", false, &kErrInvalidRequest},
      {"malformed previous id", "codex", "-v1", "k", true, &kErrInvalidRequest},
      {"malformed key", "codex", "v1-other", "bad key", true, &kErrInvalidRequest},
      // The previous id adopted on another host: refused (a host never connected is refused
      // before anything is read).
      {"host not connected", "claude_code", "v1-session:7", "k", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = host_->Legacy().AdoptLegacy(ctx, c.host, c.previous, c.key, c.replace);
    ASSERT_FALSE(refused);
    if (c.want != nullptr) {
      EXPECT_TRUE(errors::Is(refused.error(), *c.want)) << refused.error().Message();
    }
  }
  // The canonical id that already has a runtime session without an adoption row.
  auto second = service().CreateSession(core::CallContext(), Meta("create-adopt-2", ""),
                                        core::CreateSessionCommand{});
  ASSERT_TRUE(second) << second.error().Message();
  const std::string run_id = second->value.session.session.session_id;
  ASSERT_TRUE(runtime_store_->Ensure(ctx, run_id, "codex", "op-run"));
  auto taken = host_->Legacy().AdoptLegacy(ctx, "codex", run_id, "adopt-4", true);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(errors::Is(taken.error(), kErrConflict)) << taken.error().Message();

  // A closed Core session of the id is not adopted, and no runtime session is made for it.
  auto third = service().CreateSession(core::CallContext(), Meta("create-adopt-3", ""),
                                       core::CreateSessionCommand{});
  ASSERT_TRUE(third) << third.error().Message();
  const std::string closed_id = third->value.session.session.session_id;
  ASSERT_TRUE(db_.With(sync::Background())
                  .Exec(platform::sql::Rebind(GetParam(),
                                              "UPDATE sessions SET status = 'closed' WHERE "
                                              "id = ?"),
                        {platform::sql::Param(closed_id)}));
  auto closed = host_->Legacy().AdoptLegacy(ctx, "codex", closed_id, "adopt-6", true);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(errors::Is(closed.error(), kErrConflict)) << closed.error().Message();
  auto none = runtime_store_->Get(ctx, closed_id);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), kErrNotFound)) << none.error().Message();
}

// While a version-1 turn of the previous id is in flight its adoption is refused and writes
// nothing, while another id is adopted; once the turn is done the same adoption goes through.
TEST_P(RealCore, AVersionOneTurnInFlightRefusesTheAdoptionOfItsSession) {
  ASSERT_TRUE(host_->Connect(sync::Background(), "codex", false));
  const auto ctx = sync::Background();
  provider_.answer = "slow";
  LegacyTurnRequest request;
  request.session_id = "v1-busy";
  request.idempotency_key = "turn-1";
  request.input = "hello";
  std::optional<Result<LegacyTurnResponse>> turn;
  std::thread running([&] { turn = host_->Legacy().SubmitLegacy(ctx, "codex", request); });
  provider_.WaitSubmitted(1);
  auto rows = [&] {
    auto out = platform::oracle::RunCommand(
        {"sqlite3", dir_.Join("session-runtime.db"),
         "SELECT previous_session_id FROM runtime_legacy_adoptions ORDER BY 1; SELECT COUNT(*) "
         "FROM runtime_sessions;"});
    EXPECT_TRUE(out);
    return out.value_or("");
  };
  auto refused = host_->Legacy().AdoptLegacy(ctx, "codex", "v1-busy", "adopt-busy", true);
  const std::string during = rows();
  auto other = host_->Legacy().AdoptLegacy(ctx, "codex", "v1-idle", "adopt-idle", true);
  provider_.answer = "";
  provider_.Release();
  running.join();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrConflict)) << refused.error().Message();
  EXPECT_EQ(during, "0\n");
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_TRUE(turn && *turn) << (turn ? turn->error().Message() : "no turn");

  auto adopted = host_->Legacy().AdoptLegacy(ctx, "codex", "v1-busy", "adopt-busy", true);
  ASSERT_TRUE(adopted) << adopted.error().Message();
  EXPECT_EQ(adopted->previous_session_id, "v1-busy");
  EXPECT_EQ(rows(), "v1-busy\nv1-idle\n2\n");
}

INSTANTIATE_TEST_SUITE_P(Dialects, RealCore, service::CoreDialects(), platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::host
