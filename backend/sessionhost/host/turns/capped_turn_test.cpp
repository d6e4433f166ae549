// A capped first turn end to end on each Core dialect: the real Core (SQLite, and PostgreSQL
// when the test database is given), the real policy controller with its budget ledger and
// intent journal, real runtime store and journal files, and the recording test provider fake.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/oracle/oracle.h"
#include "runtimepolicy/controller/controller.h"
#include "runtimepolicy/guard_issuer.h"
#include "runtimepolicy/testing_guard.h"
#include "service/service_fixture.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/turns/capped_turn_testing.h"
#include "sessionhost/host/turns/turn_resets.h"

namespace darovidiz::sessionhost::host {
namespace {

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
  auto made = service().CreateGoal(core::CallContext(), Meta("create-goal-1", "session-1"), goal);
  ASSERT_TRUE(made) << made.error().Message();

  TurnRequest r;
  r.idempotency_key = "turn-1";
  r.input = "Fix the parser";
  r.model = "gpt-5";
  r.policy_intent.text =
      R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
  SubmitResult done = host_->Submit(sync::Background(), "codex", "session-1", r, false);
  ASSERT_FALSE(done.error) << done.error->Message();
  EXPECT_EQ(done.status.status, "completed");
  ASSERT_EQ(provider_.Requests().size(), 1u);
  const ProviderRequest sent = provider_.Requests()[0];
  EXPECT_NE(sent.application_prompt.find("<vantorel_core_binding>{"), std::string::npos);
  EXPECT_EQ(sent.framework.version, "vantorel-framework-5");

  auto read = service().GetSession(core::CallContext(), Meta("", "session-1"), "session-1");
  ASSERT_TRUE(read) << read.error().Message();
  const canonical::Value* cap = read->rsi_policy.budget.Find("max_session_tokens");
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(canonical::Encode(*cap).value_or(""), "1000");
  EXPECT_EQ(Sqlite(LedgerPath(), "SELECT turn_id, status FROM rsi_budget_turn"),
            CanonicalTurnID("session-1", "turn-1") + "|settled\n");

  sessionjournal::Identity id;
  id.scope = {"ws-1", "user-1", "codex"};
  id.session_handle = RuntimeSegmentJournalKey("session-1", 1);
  id.idempotency_key = "turn-1";
  id.request_fingerprint = *RequestFingerprint(r);
  auto progress = raw_journal_->Progress(sync::Background(), id, 0);
  ASSERT_TRUE(progress) << progress.error().Message();
  std::vector<std::string> kinds;
  for (const auto& e : progress->events)
    kinds.push_back(e.event.execution ? e.event.execution->stage : e.event.phase);
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
            (std::vector<std::string>{"ownership", "admitted", "admission"}));

  const std::string ledger = Sqlite(LedgerPath(), "SELECT * FROM rsi_budget_turn");
  SubmitResult again = host_->Submit(sync::Background(), "codex", "session-1", r, false);
  ASSERT_FALSE(again.error) << again.error->Message();
  EXPECT_EQ(again.status.status, "completed");
  EXPECT_EQ(provider_.Requests().size(), 1u);
  EXPECT_EQ(Sqlite(LedgerPath(), "SELECT * FROM rsi_budget_turn"), ledger);
}

// Each kind of session a turn can run on, with and without a token cap: what the provider is
// handed, what the journal and the runtime store keep, and what the ledger saw, call by call.
// A paused root goal lets the turn be admitted and then fences it: the entry fails, the admission
// goes, a reservation is given back.
TEST_P(CappedTurn, SessionKindsAndCaps) {
  const std::string cap =
      R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
  const std::string no_cap =
      R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":null})";
  const std::string paused =
      "continuity_paused 409 Resume the paused Vantorel goal before starting provider work.";
  const std::vector<std::string> reserved_then_settled = {"prepare:reserved", "settle:settled"};
  struct Case {
    const char* name;
    // Makes the session; may set the request's intent.
    std::function<std::string(TurnRequest&)> setup;
    std::string error;  // "" when the turn completes
    std::vector<std::string> trail;
    std::string framework;
    SessionMCPRole role;
    bool side_frame;
    std::string journal;  // the entry's status and receipt status
  };
  auto pause = [&](const std::string& session) {
    const domain::Goal goal = BoundSession(session);
    core::TransitionGoalCommand cmd;
    cmd.goal_id = goal.goal_id;
    cmd.target_status = "paused";
    cmd.expected_stream_version = goal.stream_version;
    cmd.expected_goal_version = goal.goal_version;
    auto done =
        service().TransitionGoal(core::CallContext(), Meta("pause-" + session, session), cmd);
    EXPECT_TRUE(done) << FaultText(done);
    return session;
  };
  // A parent whose first turn set the cap, so that its child is admitted under that policy.
  auto capped_parent = [&](const std::string& session) {
    BoundSession(session);
    TurnRequest first = Request("parent-turn");
    first.policy_intent.text = cap;
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, first, false);
    EXPECT_FALSE(done.error) << done.error->Message();
    trail_->trail.clear();
    return session;
  };
  const Case cases[] = {
      {"bound, capped",
       [&](TurnRequest& r) {
         r.policy_intent.text = cap;
         BoundSession("bound-capped");
         return std::string("bound-capped");
       },
       "", reserved_then_settled, "vantorel-framework-5", SessionMCPRole::kParent, false,
       "completed:completed"},
      {"bound, null cap",
       [&](TurnRequest& r) {
         r.policy_intent.text = no_cap;
         BoundSession("bound-null");
         return std::string("bound-null");
       },
       "",
       {},
       "vantorel-framework-5",
       SessionMCPRole::kParent,
       false,
       "completed:completed"},
      {"bound, no intent",
       [&](TurnRequest&) {
         BoundSession("bound-plain");
         return std::string("bound-plain");
       },
       "",
       {},
       "vantorel-framework-5",
       SessionMCPRole::kParent,
       false,
       "completed:completed"},
      {"unbound, capped",
       [&](TurnRequest& r) {
         r.policy_intent.text = cap;
         return UnboundSession("unbound-capped");
       },
       "", reserved_then_settled, "vantorel-framework-5", SessionMCPRole::kParent, false,
       "completed:completed"},
      {"unbound, no intent",
       [&](TurnRequest&) { return UnboundSession("unbound-plain"); },
       "",
       {},
       "vantorel-framework-5",
       SessionMCPRole::kParent,
       false,
       "completed:completed"},
      {"child of an uncapped parent",
       [&](TurnRequest&) {
         BoundSession("parent-plain");
         return ChildSession("parent-plain", "child-plain");
       },
       "",
       {},
       "vantorel-child-framework-1",
       SessionMCPRole::kChild,
       false,
       "completed:completed"},
      {"child of a capped parent",
       [&](TurnRequest&) { return ChildSession(capped_parent("parent-capped"), "child-capped"); },
       "", reserved_then_settled, "vantorel-child-framework-1", SessionMCPRole::kChild, false,
       "completed:completed"},
      {"side, no intent",
       [&](TurnRequest&) { return SideSession("side-plain"); },
       "",
       {},
       "vantorel-framework-5",
       SessionMCPRole::kParent,
       true,
       "completed:completed"},
      {"side, capped",
       [&](TurnRequest& r) {
         r.policy_intent.text = cap;
         return SideSession("side-capped");
       },
       "", reserved_then_settled, "vantorel-framework-5", SessionMCPRole::kParent, false,
       "completed:completed"},
      {"paused root goal, capped",
       [&](TurnRequest& r) {
         r.policy_intent.text = cap;
         return pause("paused-capped");
       },
       paused,
       {"prepare:reserved", "release(continuity_paused):released"},
       "",
       {},
       false,
       "completed:failed"},
      {"paused root goal, no intent",
       [&](TurnRequest&) { return pause("paused-plain"); },
       paused,
       {},
       "",
       {},
       false,
       "completed:failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRequest r = Request("kinds-1");
    const std::string session = c.setup(r);
    ASSERT_FALSE(session.empty());
    trail_->trail.clear();
    const size_t sent_before = provider_.Requests().size();
    SubmitResult done = host_->Submit(sync::Background(), "codex", session, r, false);
    EXPECT_EQ(Code(done), c.error);
    EXPECT_EQ(trail_->trail, c.trail);
    const std::string where = " WHERE session_id = '" + session + "'";
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions" + where), "0\n");
    EXPECT_EQ(Outcome(session, "kinds-1"), c.journal + "\n");
    if (!c.error.empty()) {
      EXPECT_EQ(provider_.Requests().size(), sent_before);
      // Refused after its transfer: neither the preparation nor the admission is left.
      EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations" + where), "0\n");
      continue;
    }
    EXPECT_EQ(done.status.status, "completed");
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations" + where), "0\n");
    ASSERT_EQ(provider_.Requests().size(), sent_before + 1);
    const ProviderRequest sent = provider_.Requests().back();
    EXPECT_EQ(sent.framework.version, c.framework);
    EXPECT_EQ(sent.session_mcp_role, c.role);
    ASSERT_EQ(sent.mcp_servers.size(), 1u);
    EXPECT_EQ(sent.mcp_servers[0].name, "vantorel");
    EXPECT_TRUE(sent.application_prompt.starts_with(
        "Vantorel Core binding snapshot.\n<vantorel_core_binding>{"))
        << sent.application_prompt.substr(0, 200);
    EXPECT_EQ(sent.application_prompt.find("<vantorel_side_context>") != std::string::npos,
              c.side_frame);
    const std::vector<std::string> events = Events(FirstSegmentIdentity(session, r));
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(events.begin(), events.begin() + 3),
        (std::vector<std::string>{"execution:ownership", "phase:admitted", "execution:admission"}));
  }
}

// A failure after the claim and before the transfer leaves the preparation retryable and a
// begun journal entry pending; the same request again takes the preparation over and finishes
// the turn on that entry, unless the reservation it held was given back meanwhile. A refused
// transfer instead settles the entry as failed and drops the preparation; the same request then
// replays the failure. Afterwards the session takes its next turn.
TEST_P(CappedTurn, RetryAfterAFailureBetweenClaimAndTransfer) {
  ReplyLosingJournal journal(journal_.get());
  ASSERT_NO_FATAL_FAILURE(BuildHost(HostOptions(), &journal));
  const std::string pause_fence = "A durable pause intent fences new provider work.";
  struct Case {
    const char* name;
    bool capped;
    std::function<void(const std::string& session)> arm;  // the fault of the first attempt
    std::string error;                                    // of the first attempt
    std::vector<std::string> trail;                       // of the first attempt
    std::string entry;                                    // after the first attempt
    std::string preparation;                              // after the first attempt
    std::string retry_error;
    std::vector<std::string> retry_trail;
    std::string retry_entry;
    bool retry_runs;  // whether the retry reaches the provider
  };
  const Case cases[] = {
      {"begin written, its reply lost",
       false,
       [&](const std::string&) { journal.lose_next_reply = true; },
       "journal begin reply lost",
       {},
       "pending:",
       "retryable|preparation_retryable",
       "",
       {},
       "completed:completed",
       true},
      // The reservation was given back, so the same turn can no longer run on it: the retry is
      // refused before any provider work and the turn stays pending until it is cancelled.
      {"begin written, its reply lost, the reservation given back",
       true,
       [&](const std::string&) { journal.lose_next_reply = true; },
       "journal begin reply lost",
       {"prepare:reserved", "release(journal_rejected):released"},
       "pending:",
       "retryable|preparation_retryable",
       "runtime budget blocks this admission",
       {"prepare refused:released"},
       "pending:",
       false},
      {"begin written, its reply and the release lost",
       true,
       [&](const std::string&) {
         journal.lose_next_reply = true;
         trail_->refuse_next_release = true;
       },
       "journal begin reply lost",
       {"prepare:reserved", "release(journal_rejected) refused:reserved"},
       "pending:",
       "retryable|preparation_retryable",
       "",
       {"prepare:reserved", "settle:settled"},
       "completed:completed",
       true},
      {"transfer fenced by a durable pause",
       true,
       [&](const std::string& session) {
         journal.after_begin = [this, session](const sessionjournal::Identity&) {
           RuntimeSQL("INSERT INTO runtime_continuity_pauses VALUES('" + session + "')");
         };
       },
       "continuity_paused 409 " + pause_fence,
       {"prepare:reserved", "release(turn_admission_rejected):released"},
       "completed:failed",
       "",
       "",
       {},
       "completed:failed",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "retry-" + std::to_string(++n);
    BoundSession(session);
    TurnRequest r = Request("retry-turn");
    if (c.capped)
      r.policy_intent.text =
          R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
    const std::string where = " WHERE session_id = '" + session + "'";
    const size_t sent_before = provider_.Requests().size();
    trail_->trail.clear();
    c.arm(session);
    SubmitResult first = host_->Submit(sync::Background(), "codex", session, r, false);
    journal.after_begin = nullptr;
    RuntimeSQL("DELETE FROM runtime_continuity_pauses");
    EXPECT_EQ(Code(first), c.error);
    EXPECT_EQ(trail_->trail, c.trail);
    EXPECT_EQ(Outcome(session, r.idempotency_key), c.entry + "\n");
    EXPECT_EQ(RuntimeSQL("SELECT status, reason_code FROM runtime_turn_preparations" + where),
              c.preparation.empty() ? "" : c.preparation + "\n");
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions" + where), "0\n");
    EXPECT_EQ(provider_.Requests().size(), sent_before);
    const sessionjournal::Identity identity = FirstSegmentIdentity(session, r);
    const std::string entry_before = JournalSQL(
        "SELECT session_handle, created_at_ms, public_input FROM session_turn_journal WHERE "
        "idempotency_key = 'retry-turn' AND session_handle = '" +
        identity.session_handle + "'");
    const std::vector<std::string> events_before = Events(identity);

    trail_->trail.clear();
    SubmitResult retry = host_->Submit(sync::Background(), "codex", session, r, false);
    EXPECT_EQ(Code(retry), c.retry_error);
    if (c.retry_error.empty()) {
      EXPECT_EQ(retry.status.status, "completed");
    }
    EXPECT_EQ(trail_->trail, c.retry_trail);
    EXPECT_EQ(Outcome(session, r.idempotency_key), c.retry_entry + "\n");
    // The same entry, one of it, its events continued.
    EXPECT_EQ(JournalSQL("SELECT session_handle, created_at_ms, public_input FROM "
                         "session_turn_journal WHERE idempotency_key = 'retry-turn' AND "
                         "session_handle = '" +
                         identity.session_handle + "'"),
              entry_before);
    EXPECT_EQ(JournalSQL("SELECT count(*) FROM session_turn_journal WHERE idempotency_key = "
                         "'retry-turn'"),
              std::to_string(n) + "\n");
    const std::vector<std::string> events = Events(identity);
    ASSERT_GE(events.size(), events_before.size());
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + events_before.size()),
              events_before);
    if (c.retry_runs) {
      ASSERT_GE(events.size(), 3u);
      EXPECT_EQ(events[0], "execution:ownership");
      EXPECT_EQ(events[1], "phase:admitted");
      EXPECT_EQ(provider_.Requests().size(), sent_before + 1);
    } else {
      EXPECT_EQ(events, events_before);
      EXPECT_EQ(provider_.Requests().size(), sent_before);
    }
    // Nothing left open: no reservation, preparation or admission of the turn.
    EXPECT_EQ(LedgerSQL("SELECT count(*) FROM rsi_budget_turn WHERE session_id = '" + session +
                        "' AND status = 'reserved'"),
              "0\n");
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions" + where), "0\n");

    // The session goes on with its next turn (once a turn that cannot finish is cancelled).
    if (!c.retry_error.empty()) {
      auto cancelled = host_->Resets().RequestCanonicalCancel(sync::Background(), "codex", session,
                                                              r.idempotency_key, 0);
      EXPECT_TRUE(cancelled) << cancelled.error().Message();
      EXPECT_EQ(Outcome(session, r.idempotency_key), "completed:interrupted\n");
    }
    TurnRequest next = Request("retry-next");
    next.expected_generation = ReadRuntimeGeneration(session);
    SubmitResult later = host_->Submit(sync::Background(), "codex", session, next, false);
    EXPECT_EQ(Code(later), "");
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations" + where), "0\n");
  }
}

// Refusals before the claim, on the real stores of each dialect's Core: no runtime session,
// journal entry or ledger record is written, and the ledger was not asked.
TEST_P(CappedTurn, EarlyRefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(Options&, TurnRequest&)> setup;
    bool core_session;  // whether the Core knows the session
    std::string want;
  };
  const Case cases[] = {
      {"blank input", [](Options&, TurnRequest& r) { r.input = " \t"; }, true,
       "invalid session host request"},
      {"retired intent",
       [](Options&, TurnRequest& r) {
         r.policy_intent.text = R"({"schema_version":2,"mode":"rsi_auto"})";
       },
       true, "rsi_retired 410 RSI behavior and kernel execution were retired."},
      {"duplicate intent keys",
       [](Options&, TurnRequest& r) {
         r.policy_intent.text =
             R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1,"max_session_tokens":2})";
       },
       true, "invalid session host request"},
      {"session unknown to the Core", [](Options&, TurnRequest&) {}, false, "?"},
      {"no descriptor factory",
       [](Options& o, TurnRequest&) { o.mcp_descriptor_factory = nullptr; }, true,
       "runtime_capability_rejected 503 The session-bound Vantorel MCP bridge is unavailable."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = HostOptions();
    TurnRequest r = Request("early-1");
    r.policy_intent.text =
        R"({"schema_version":2,"mode":"base","max_api_cost_micro_usd":null,"max_session_tokens":1000})";
    c.setup(o, r);
    provider_.requires_mcp = o.mcp_descriptor_factory != nullptr;  // connect first
    ASSERT_NO_FATAL_FAILURE(BuildHost(o));
    provider_.requires_mcp = true;
    const std::string session = "early-" + std::to_string(++n);
    if (c.core_session) BoundSession(session);
    trail_->trail.clear();
    const std::string got = Code(host_->Submit(sync::Background(), "codex", session, r, false));
    if (c.want == "?") {
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_sessions"), "0\n");
    EXPECT_EQ(RuntimeSQL("SELECT count(*) FROM runtime_turn_preparations"), "0\n");
    EXPECT_EQ(JournalSQL("SELECT count(*) FROM session_turn_journal"), "0\n");
    EXPECT_EQ(LedgerSQL("SELECT count(*) FROM rsi_budget_turn"), "0\n");
    EXPECT_EQ(LedgerSQL("SELECT count(*) FROM rsi_budget_policy"), "0\n");
    EXPECT_EQ(trail_->trail, std::vector<std::string>{});
    EXPECT_EQ(provider_.Requests().size(), 0u);
    EXPECT_EQ(host_->RuntimeOps("codex"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, CappedTurn, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::host
