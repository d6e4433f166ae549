// The own-thread context of a switch target's first turn over the real host, Core (each dialect),
// runtime store and journal files and the scripted agent as the OpenCode source and the Grok
// Build target; earlier turns a case needs beyond what the agent answers are written straight
// into the journal.
#include <thread>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/harnessswitch/harnessswitch_testing.h"
#include "sessionhost/host/history/history_reads.h"

namespace darovidiz::sessionhost::harnessswitch {
namespace {

class HandoffTest : public testing::SwitchFixture {
 protected:
  // A session that ran its first turn on opencode and switched to grok_build, and the claimed
  // preparation of the target's first turn.
  struct Switched {
    Session session;
    host::PromptHandoff handoff;
    TurnPreparation preparation;
  };
  Switched SwitchedSession(const std::string& session) {
    Switched out;
    const int64_t generation = RanOnce(session);
    auto r = Switch(Body("sw-1", generation), session);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return out;
    out.handoff.id = r->handoff->id;
    auto read = runtime_store_->Get(sync::Background(), session);
    EXPECT_TRUE(read) << read.error().Message();
    if (read) out.session = *read;
    BeginPreparationRequest begin;
    begin.session_id = session;
    begin.host_id = "grok_build";
    begin.idempotency_key = "target-1";
    begin.request_fingerprint = platform::crypto::SHA256Hex("target-1");
    begin.expected_generation = out.session.generation;
    begin.owner_id = "owner-1";
    auto claimed = runtime_store_->BeginTurnPreparation(sync::Background(), begin);
    EXPECT_TRUE(claimed) << claimed.error().Message();
    if (claimed) out.preparation = *claimed;
    return out;
  }
  Result<acp::OwnThreadContext> Handoff(const Switched& s) {
    return switches_->HandoffThreadContext(sync::Background(), *s.session.transition, s.handoff,
                                           s.preparation, s.session, *s.session.pending);
  }
  // A completed turn of the key on the session's segment, written into the journal with its
  // request (absent when none) and report.
  void Journalled(const std::string& session, int64_t ordinal, const std::string& host_id,
                  const std::string& key, const std::optional<std::string>& input,
                  const std::string& report) {
    sessionjournal::Identity id;
    id.scope = {Meta().workspace.workspace_id, host_->ActorAgentID(), host_id};
    id.session_handle = host::RuntimeSegmentJournalKey(session, ordinal);
    id.idempotency_key = key;
    id.request_fingerprint = platform::crypto::SHA256Hex(key);
    host::AcceptedTurn t;
    t.id = host::CanonicalTurnID(session, key);
    t.session_id = session;
    t.segment_ordinal = ordinal;
    t.generation = ordinal;
    t.status = "completed";
    t.assistant = {report};
    t.input_fingerprint = id.request_fingerprint;
    host::ContextCaptureAdmissionReceipt admission;
    admission.available = true;
    t.context_capture_admission = admission;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later creation time
    ASSERT_TRUE(raw_journal_->Begin(sync::Background(), id, std::nullopt, input));
    ASSERT_TRUE(raw_journal_->CompleteOutcome(sync::Background(), id, domain::TaggedJSON(t).value(),
                                              "completed"));
  }
  std::string FrozenRows() {
    return Runtime("SELECT count(*) FROM runtime_preparation_thread_context");
  }
};

// The cases of one earlier turn each, as the context carries them: a request of 1000 bytes cut
// to 888 and the cut mark, a turn without a request carrying no report, the target segment's
// own turn left out; a context above 8192 bytes halved until it fits; a history that cannot be
// read leaves the context unavailable without turns.
TEST_P(HandoffTest, TheContextCarriesTheEarlierTurnsBounded) {
  struct Case {
    std::string name;
    std::function<void(const std::string& session)> arrange;
    std::function<void(const acp::OwnThreadContext&)> check;
  };
  const std::vector<Case> cases = {
      {"long-request",
       [&](const std::string& s) {
         Journalled(s, 1, "opencode", "long", std::string(1000, 'a'), "Report.");
       },
       [](const acp::OwnThreadContext& c) {
         ASSERT_EQ(c.turns.size(), 2u);
         EXPECT_EQ(c.turns[0].user_request, std::string(888, 'a') + "\n[truncated]");
         EXPECT_TRUE(c.turns[0].truncated);
         EXPECT_EQ(c.turns[0].assistant_report, "Report.");
         EXPECT_EQ(c.turns[1].user_request, "Work on the goal");
         EXPECT_EQ(c.turns[1].assistant_report, "Done.");
         EXPECT_FALSE(c.turns[1].truncated);
         EXPECT_FALSE(c.truncated);
       }},
      {"no-request",
       [&](const std::string& s) {
         Journalled(s, 1, "opencode", "quiet", std::nullopt, "Hidden.");
       },
       [](const acp::OwnThreadContext& c) {
         ASSERT_EQ(c.turns.size(), 2u);
         EXPECT_FALSE(c.turns[0].user_request);
         EXPECT_EQ(c.turns[0].assistant_report, "");
         EXPECT_EQ(c.turns[0].content_status, "legacy_unavailable");
         EXPECT_TRUE(c.turns[0].truncated);
       }},
      {"own-segment",
       [&](const std::string& s) {
         Journalled(s, 2, "grok_build", "on-target", std::string("Target"), "Target report.");
       },
       [](const acp::OwnThreadContext& c) {
         ASSERT_EQ(c.turns.size(), 1u);
         EXPECT_EQ(c.turns[0].segment_ordinal, 1);
         EXPECT_EQ(c.turns[0].user_request, "Work on the goal");
       }},
      {"halved",
       [&](const std::string& s) {
         for (const std::string key : {"big-1", "big-2", "big-3"})
           Journalled(s, 1, "opencode", key, std::string(1000, 'q'), std::string(2200, 'r'));
       },
       [](const acp::OwnThreadContext& c) {
         ASSERT_EQ(c.turns.size(), 3u);
         EXPECT_TRUE(c.truncated);
         for (const acp::OwnThreadTurn& t : c.turns) {
           EXPECT_TRUE(t.truncated);
           EXPECT_LT(t.assistant_report.size(), 1800u);
           EXPECT_LT(t.user_request->size(), 900u);
         }
         EXPECT_LE(domain::TaggedJSON(c).value().size(), 8192u);
       }},
      {"unreadable",
       [&](const std::string&) { FileExec(JournalPath(), "DROP TABLE session_turn_journal"); },
       [](const acp::OwnThreadContext& c) {
         EXPECT_EQ(c.status, "unavailable");
         EXPECT_TRUE(c.turns.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "session-" + c.name;
    const Switched s = SwitchedSession(session);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(c.arrange(session));
    auto context = Handoff(s);
    ASSERT_TRUE(context) << context.error().Message();
    EXPECT_EQ(context->session_id, session);
    EXPECT_EQ(context->host_id, "grok_build");
    EXPECT_EQ(context->segment_ordinal, 2);
    EXPECT_EQ(context->generation, s.session.generation);
    EXPECT_EQ(context->handoff_id, s.handoff.id);
    EXPECT_TRUE(context->untrusted && context->external_state_unverified);
    ASSERT_NO_FATAL_FAILURE(c.check(*context));
  }
}

// The first freeze of a preparation wins: a second attempt after the history changed carries
// the same bytes. A preparation no longer running, or of another owner, reaches no context.
TEST_P(HandoffTest, OnePreparationFreezesOnce) {
  const Switched s = SwitchedSession("session-1");
  ASSERT_FALSE(HasFailure());
  auto first = Handoff(s);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NO_FATAL_FAILURE(
      Journalled("session-1", 1, "opencode", "later", std::string("Later"), "Later report."));
  auto second = Handoff(s);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(domain::TaggedJSON(*second).value(), domain::TaggedJSON(*first).value());
  ASSERT_EQ(first->turns.size(), 1u);
  EXPECT_EQ(FrozenRows(), "1\n");
  // The history itself moved on.
  auto fresh = host_->History().ReadThread(
      sync::Background(), 3, {Meta().workspace.workspace_id, Meta().actor.actor_id, "session-1"});
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->AsObject().Find("turns")->AsArray().size(), 2u);

  auto* threads = dynamic_cast<PreparationThreadStore*>(runtime_store_.get());
  ASSERT_NE(threads, nullptr);
  TurnPreparation other = s.preparation;
  other.owner_id = "owner-2";
  auto foreign = threads->PreparationThread(sync::Background(), other);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(errors::Is(foreign.error(), kErrNotFound)) << foreign.error().Message();
  auto oversized =
      threads->FreezePreparationThread(sync::Background(), s.preparation, std::string(8193, 'x'));
  ASSERT_FALSE(oversized);
  EXPECT_TRUE(errors::Is(oversized.error(), kErrInvalidRequest));
  ASSERT_NO_FATAL_FAILURE(RuntimeExec(
      "UPDATE runtime_turn_preparations SET status='retryable' WHERE session_id='session-1'"));
  auto stopped = Handoff(s);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(errors::Is(stopped.error(), kErrNotFound)) << stopped.error().Message();
}

// Identities that do not belong together are refused before anything is read or frozen.
TEST_P(HandoffTest, MismatchedIdentitiesAreConflicts) {
  const Switched s = SwitchedSession("session-1");
  ASSERT_FALSE(HasFailure());
  struct Case {
    std::string name;
    std::function<void(Switched&)> edit;
  };
  const std::vector<Case> cases = {
      {"handoff", [](Switched& x) { x.handoff.id = "handoff_other"; }},
      {"stage", [](Switched& x) { x.session.transition->stage = "verifying"; }},
      {"generation", [](Switched& x) { x.session.transition->session_generation += 1; }},
      {"preparation-host", [](Switched& x) { x.preparation.host_id = "opencode"; }},
      {"preparation-owner", [](Switched& x) { x.preparation.owner_id.clear(); }},
      {"segment", [](Switched& x) { x.session.pending->ordinal = 3; }},
  };
  for (const Case& c : cases) {
    Switched edited = s;
    c.edit(edited);
    auto refused = switches_->HandoffThreadContext(sync::Background(), *edited.session.transition,
                                                   edited.handoff, edited.preparation,
                                                   edited.session, *s.session.pending);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(errors::Is(refused.error(), kErrConflict)) << c.name << refused.error().Message();
  }
  EXPECT_EQ(FrozenRows(), "0\n");
}

// A reconnect's fresh conversation: its first turn's preparation gets the earlier segment's
// turns, named by the new segment's journal key; a switch target's segment, or one the session
// no longer has pending, is no fresh conversation and is refused before anything is frozen.
TEST_P(HandoffTest, AReconnectsFreshConversationCarriesTheEarlierThread) {
  const int64_t generation = RanOnce("session-1");
  ASSERT_FALSE(HasFailure());
  Journalled("session-1", 1, "opencode", "second", std::string("Say two."), "Two.");
  const ReconnectRequest reconnect{generation, "reconnect-1", true};
  ASSERT_TRUE(runtime_store_->Reconnect(sync::Background(), "session-1", "opencode", reconnect));
  ASSERT_TRUE(
      runtime_store_->ConfirmReconnectRetirement(sync::Background(), "session-1", reconnect));
  auto session = runtime_store_->Get(sync::Background(), "session-1");
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(session->pending);
  BeginPreparationRequest begin;
  begin.session_id = "session-1";
  begin.host_id = "opencode";
  begin.idempotency_key = "fresh-1";
  begin.request_fingerprint = platform::crypto::SHA256Hex("fresh-1");
  begin.expected_generation = session->generation;
  begin.owner_id = "owner-1";
  auto preparation = runtime_store_->BeginTurnPreparation(sync::Background(), begin);
  ASSERT_TRUE(preparation) << preparation.error().Message();

  auto thread = switches_->FreshConversationThreadContext(sync::Background(), *preparation,
                                                          *session, *session->pending);
  ASSERT_TRUE(thread) << thread.error().Message();
  EXPECT_EQ(thread->handoff_id,
            host::RuntimeSegmentJournalKey("session-1", session->pending->ordinal));
  EXPECT_EQ(thread->segment_ordinal, 2);
  EXPECT_EQ(thread->status, "available");
  ASSERT_EQ(thread->turns.size(), 2u);
  EXPECT_EQ(thread->turns[0].user_request, "Say two.");
  EXPECT_EQ(thread->turns[0].assistant_report, "Two.");
  EXPECT_EQ(thread->turns[1].user_request, "Work on the goal");
  EXPECT_EQ(FrozenRows(), "1\n");

  const Switched s = SwitchedSession("session-2");
  ASSERT_FALSE(HasFailure());
  auto other = switches_->FreshConversationThreadContext(sync::Background(), s.preparation,
                                                         s.session, *s.session.pending);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), kErrConflict)) << other.error().Message();
  Session sealed = *session;
  sealed.pending->status = "sealed";
  auto gone = switches_->FreshConversationThreadContext(sync::Background(), *preparation, sealed,
                                                        *sealed.pending);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), kErrConflict)) << gone.error().Message();
  EXPECT_EQ(FrozenRows(), "1\n");
}

// A host that prepares switch targets.
class PreparedHandoffTest : public HandoffTest {
 protected:
  void SetUp() override {
    prepare_ = true;
    HandoffTest::SetUp();
  }
};

// A prepared switch to grok_build: the agent has the target session before the first turn,
// which claims and consumes it and carries the session's own earlier thread.
TEST_P(PreparedHandoffTest, APreparedTargetsFirstTurnCarriesTheOwnThread) {
  const int64_t generation = RanOnce("session-1");
  auto r = Switch(PreparedBody("sw-1", generation));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->target_preparation);
  while (switches_->Flights() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Preparation(), "ready|");
  const size_t sessions_before = agent_.RequestParams("session/new").size();
  const size_t prompts_before = agent_.RequestParams("session/prompt").size();
  host::SubmitResult turn = host_->Submit(sync::Background(), "grok_build", "session-1",
                                          TargetTurn("target-1", r->session.generation), false);
  ASSERT_FALSE(turn.error) << turn.error->Message();
  EXPECT_EQ(turn.status.status, "completed");
  EXPECT_EQ(Preparation(), "consumed|");
  // The turn ran on the prepared session: no new one.
  EXPECT_EQ(agent_.RequestParams("session/new").size(), sessions_before);
  const std::vector<canonical::Value> prompts = agent_.RequestParams("session/prompt");
  ASSERT_EQ(prompts.size(), prompts_before + 1);
  const std::string sent = canonical::Encode(prompts.back()).value();
  const size_t open = sent.find("<vantorel_own_thread>");
  ASSERT_NE(open, std::string::npos) << sent;
  EXPECT_NE(sent.find("Work on the goal", open), std::string::npos) << sent;
  EXPECT_EQ(FrozenRows(), "0\n") << "the frozen context goes with its preparation";
}

INSTANTIATE_TEST_SUITE_P(Dialects, HandoffTest, service::CoreDialects(), sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, PreparedHandoffTest, service::CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::harnessswitch
