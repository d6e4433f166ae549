// A Side session's projection and its frame in a Side turn, through the real host, the real
// Core, the journal and the scripted agent.
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"
#include "sessionhost/sessioncontext/sessioncontext_testing.h"

namespace darovidiz::sessionhost::sessioncontext {
namespace {

class ProjectionTest : public testing::ContextFixture {};

// A Main with one completed, uncaptured turn: the Side reads it as its recent public turn, and
// the Side turn's prompt carries the frame of exactly that projection.
TEST_P(ProjectionTest, ASideReadsItsMainsRecentPublicTurn) {
  const std::string main = NewSession("make-main");
  Turn(main, "turn-1");
  const std::string side = NewSide(main, "side-1");
  ASSERT_FALSE(side.empty());
  auto p = contexts_.Projection(sync::Background(), side);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->status, "recent_public_turn");
  EXPECT_EQ(p->source, "session_host_context");
  EXPECT_EQ(p->scope, "parent_read_only");
  EXPECT_EQ(p->parent_session_id, main);
  ASSERT_EQ(p->observations.size(), 1u);
  const core::SessionContextObservation& o = p->observations[0];
  EXPECT_TRUE(o.untrusted);
  EXPECT_EQ(o.kind, "assistant_report");
  EXPECT_EQ(o.text, "Done.");
  EXPECT_EQ(o.source.turn_id, "turn-1");
  EXPECT_EQ(o.outcome, "completed");
  EXPECT_FALSE(o.truncated);
  auto frame = host::RenderSideContextApplicationFrame(side, *p);
  ASSERT_TRUE(frame) << frame.error().Message();
  std::string application;
  capture_.before = [&](const host::PreparedTurn& turn, std::string_view) {
    application = turn.application_prompt;
  };
  Turn(side, "side-turn-1");
  EXPECT_NE(application.find("\n\n" + *frame), std::string::npos) << application;
  // The runtime reads the same projection between its own tags.
  const std::string json = domain::TaggedJSON(*p).value();
  ASSERT_EQ(PromptCount(), 2u);
  EXPECT_NE(PromptStrings(1).find("<vantorel_side_context>" + json + "</vantorel_side_context>"),
            std::string::npos)
      << PromptStrings(1);
}

// Once the Main's turn is captured, the Side reads the Core's own projection.
TEST_P(ProjectionTest, ACapturedMainIsTheCoresProjection) {
  const std::string main = NewSession("make-main");
  SetPolicy(main, true, "policy-1");
  Turn(main, "turn-1");
  const std::string side = NewSide(main, "side-1");
  auto captured = contexts_.Projection(sync::Background(), side);
  ASSERT_TRUE(captured) << captured.error().Message();
  EXPECT_EQ(captured->source, "core_session_context");
  EXPECT_EQ(captured->status, "last_captured_turn");
  EXPECT_FALSE(captured->observations.empty());
}

// The parents whose latest turn is no context: no supplement, the Core's projection as it is.
TEST_P(ProjectionTest, NoSupplementWhereTheMainHasNoPublicTurn) {
  struct Case {
    const char* name;
    std::function<void(const std::string& main)> arrange;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"policy disabled at revision 3",
       [&](const std::string& main) {
         SetPolicy(main, false, "p-1");
         SetPolicy(main, true, "p-2");
         SetPolicy(main, false, "p-3");
         ASSERT_EQ(CoreProjection(main).capture_policy.revision, 3);
         Turn(main, "turn-1");
       },
       "capture_suppressed"},
      {"a turn that forbade memory writes",
       [&](const std::string& main) { Turn(main, "turn-1", "Do it, no memory writes"); },
       "capture_suppressed"},
      {"a newer entry still pending",
       [&](const std::string& main) {
         Turn(main, "turn-1");
         const Session s = runtime_store_->Get(sync::Background(), main).value();
         const sessionjournal::Identity id = host_->JournalIdentityOf(
             "opencode", main, s.active->ordinal, "turn-2", std::string(64, 'c'));
         ASSERT_TRUE(journal_->Begin(sync::Background(), id, std::nullopt, std::nullopt));
       },
       "capture_suppressed"},
      {"no runtime session", [&](const std::string&) {}, "capture_suppressed"},
      {"a pending segment (a switch under way)",
       [&](const std::string& main) {
         Turn(main, "turn-1");
         sql::Db raw = RawDb(dir_.Join("session-runtime.db"));
         auto done = raw.With(sync::Background())
                         .Exec(
                             "INSERT INTO runtime_segments VALUES(?, 2, 1, 'opencode', "
                             "'preparing', NULL, NULL, 1, 1)",
                             {sql::Param(main)});
         ASSERT_TRUE(done) << done.error().Message();
         (void)raw.Close();
         ASSERT_TRUE(runtime_store_->Get(sync::Background(), main).value().pending);
       },
       "capture_suppressed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string main = NewSession("make-main-" + std::to_string(++n));
    c.arrange(main);
    const std::string side = NewSide(main, "side-" + std::to_string(n));
    auto p = contexts_.Projection(sync::Background(), side);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->source, "core_session_context");
    EXPECT_EQ(p->status, c.status);
    EXPECT_TRUE(p->observations.empty());
  }
}

// A session's own projection is the Core's, never supplemented.
TEST_P(ProjectionTest, AnOwnSessionIsTheCoresProjection) {
  const std::string main = NewSession("make-main");
  Turn(main, "turn-1");
  auto p = contexts_.Projection(sync::Background(), main);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->scope, "own_session");
  EXPECT_EQ(p->source, "core_session_context");
  EXPECT_TRUE(p->observations.empty());
}

class LongReport : public testing::ContextFixture {
 protected:
  LongReport() {
    answer_.clear();
    while (answer_.size() < 5000) answer_ += "report ";
  }
};

// A report of 5000 bytes: an observation of at most 1024 bytes with the sanitiser's cut.
TEST_P(LongReport, IsCutTo1024Bytes) {
  const std::string main = NewSession("make-main");
  Turn(main, "turn-1");

  const std::string side = NewSide(main, "side-1");
  auto p = contexts_.Projection(sync::Background(), side);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->observations.size(), 1u);
  EXPECT_LE(p->observations[0].text.size(), 1024u);
  EXPECT_TRUE(p->observations[0].truncated);
  EXPECT_TRUE(p->truncated);
  EXPECT_EQ(p->observations[0].text, publicactivity::Sanitize(answer_, kRecentReportBytes));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ProjectionTest, service::CoreDialects(),
                         platform::sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, LongReport, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::sessioncontext
