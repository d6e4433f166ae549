/*
 * Drives the controller's budget calls against a SQLite ledger and reads the ledger's tables back,
 * so a test checks both the answer and the rows left behind. The usual path is a session receipt
 * from SessionWith, a request from PrepareRequest, then Prepare and one of the closing calls.
 * Receipt and request share their session id and must stay in step, since Prepare refuses a
 * mismatch. Rows persist within a test, so a case that needs a fresh reservation uses a turn id of
 * its own. Refusals are mostly compared by message text, and the row checks show that a refused
 * call changed nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtimepolicy/controller/controller_testing.h"

namespace darovidiz::runtimepolicy::controller {
namespace {

using namespace controller_testing;
using testing_guard::TextOf;

const core::CallContext kCtx;
// The two texts separate a refusal for lack of proof from one by clock or ledger; TextOf gives
// "ok" for success, so one comparison covers both outcomes.
constexpr char kCapabilityText[] = "runtime capability is unavailable or retired";
constexpr char kBlockedText[] = "runtime budget blocks this admission";

// Answers with the same capability whatever is asked and remembers the last host and model, which
// shows that Prepare reached the resolver and passed on the request's own values.
class FixedCapability : public BudgetCapabilityResolver {
 public:
  explicit FixedCapability(budget::Capability c) : capability_(std::move(c)) {}
  Result<budget::Capability> Capability(const core::CallContext&, std::string_view host,
                                        std::string_view model) override {
    last_host = std::string(host);
    last_model = std::string(model);
    return capability_;
  }
  std::string last_host, last_model;

 private:
  budget::Capability capability_;
};

// A Core session receipt of session-1 started at kStart whose policy has the given budget.
core::SessionReceipt SessionWith(const BudgetPolicy& budget, int64_t revision = 2) {
  core::SessionReceipt s;
  s.session.session.session_id = "session-1";
  s.session.session.workspace_id = "ws-1";
  // The start is set here and again on the receipt below, because Prepare falls back from the
  // receipt's start to this one. The wall-clock test clears them separately.
  s.session.session.started_at = kStart;
  s.workspace.workspace_id = "ws-1";
  s.actor.actor_id = "user-1";
  s.version = 3;
  // The budget must have a canonical form, as the result is dereferenced unchecked. Building the
  // receipt from it lets the hashes pass ValidateReceipt.
  s.rsi_policy = testing_guard::ReceiptOf(testing_guard::BaseBehavior(), *budget.Canonical(),
                                          testing_guard::BaseExecution(), revision);
  s.started_at = kStart;
  return s;
}

BudgetPolicy Tokens(int64_t cap) {
  BudgetPolicy b;
  b.max_session_tokens = cap;
  return b;
}

class BudgetTest : public ControllerTest {
 protected:
  BudgetPrepareRequest PrepareRequest(const core::SessionReceipt& session,
                                      std::string turn = "turn-1") {
    // The session id matches SessionWith. The 64-character fingerprint merely has to be non-empty
    // for Prepare.
    return BudgetPrepareRequest{"codex", "session-1", std::move(turn), std::string(64, 'e'),
                                session, "gpt-5",     "high"};
  }
  std::string Turns() {
    // quote() makes a missing settlement print as NULL instead of an empty column, and the
    // ordering keeps the expected text stable. An empty table gives an empty string.
    return Sqlite(LedgerPath(),
                  "SELECT turn_id, status, quote(settlement_json) FROM "
                  "rsi_budget_turn ORDER BY turn_id");
  }
};

TEST_F(BudgetTest, RequiresPreparation) {
  BudgetPolicy wall;
  // Wall time and children are limits, yet neither is a token or cost cap, so this budget needs no
  // preparation.
  wall.max_wall_seconds = 60;
  wall.max_children = 2;
  BudgetPolicy cost;
  cost.max_api_cost_micro_usd = 5;
  core::RSIPolicyReceipt broken = SessionWith(Tokens(5)).rsi_policy;
  // Flipping one bit of the hash makes it disagree with the budget it stands for, so the receipt
  // no longer validates.
  broken.budget_policy_hash[0] ^= 1;
  EXPECT_FALSE(controller_->RequiresPreparation(SessionWith(BudgetPolicy{}).rsi_policy));
  EXPECT_FALSE(controller_->RequiresPreparation(SessionWith(wall).rsi_policy));
  EXPECT_TRUE(controller_->RequiresPreparation(SessionWith(Tokens(5)).rsi_policy));
  EXPECT_TRUE(controller_->RequiresPreparation(SessionWith(cost).rsi_policy));
  // An invalid receipt asks for preparation and is then refused by Prepare in the loop below, so
  // it does not pass as an unbudgeted session.
  EXPECT_TRUE(controller_->RequiresPreparation(broken));

  for (const core::RSIPolicyReceipt& receipt :
       {SessionWith(BudgetPolicy{}).rsi_policy, SessionWith(wall).rsi_policy, broken}) {
    core::SessionReceipt s = SessionWith(BudgetPolicy{});
    s.rsi_policy = receipt;
    EXPECT_EQ(TextOf(controller_->Prepare(kCtx, PrepareRequest(s))), kCapabilityText);
  }
  // The refusals came before Configure and Admit, so no turn was written.
  EXPECT_EQ(Turns(), "");
}

TEST_F(BudgetTest, PrepareReservesARootTurnAndReplays) {
  const core::SessionReceipt session = SessionWith(Tokens(1000));
  auto prepared = controller_->Prepare(kCtx, PrepareRequest(session));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_TRUE(budget::ValidDigest(prepared->reservation_token));
  EXPECT_EQ(prepared->runtime_behavior_fingerprint, session.rsi_policy.behavior_policy_hash);
  EXPECT_EQ(prepared->policy_receipt_id,
            *authority_.PolicyReceiptID("ws-1", "session-1", 2, session.rsi_policy.content_hash));
  EXPECT_EQ(prepared->core_policy_revision, 2);
  EXPECT_EQ(prepared->core_policy_content_hash, session.rsi_policy.content_hash);
  // Joins turn and policy to check the whole reservation at once: the token is the binding id, the
  // lineage is the session, the turn is its own root, and the unset cost cap is NULL.
  EXPECT_EQ(Sqlite(LedgerPath(),
                   "SELECT t.binding_id, t.lineage_id, t.role, t.root_turn_id, t.status, "
                   "p.revision, p.policy_hash, p.max_total_tokens, "
                   "quote(p.max_api_cost_micro_usd), p.enforcement FROM rsi_budget_turn t JOIN "
                   "rsi_budget_policy p ON p.revision = t.policy_revision"),
            prepared->reservation_token + "|session-1|root|turn-1|reserved|rsi-budget-core-v1-2-" +
                session.rsi_policy.content_hash + "|" + session.rsi_policy.budget_policy_hash +
                "|1000|NULL|display_only\n");

  auto again = controller_->Prepare(kCtx, PrepareRequest(session));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *prepared);
  // Another turn under the same Core revision gets its own token but shares the policy row, hence
  // one policy and two turns in the counts below.
  auto second = controller_->Prepare(kCtx, PrepareRequest(session, "turn-2"));
  ASSERT_TRUE(second);
  EXPECT_NE(second->reservation_token, prepared->reservation_token);
  EXPECT_EQ(Sqlite(LedgerPath(), "SELECT count(*) FROM rsi_budget_policy"), "1\n");
  EXPECT_EQ(Sqlite(LedgerPath(), "SELECT count(*) FROM rsi_budget_turn"), "2\n");

  // Settled, held and released as the host reports; each replays.
  ASSERT_TRUE(controller_->Settle(kCtx, *prepared,
                                  BudgetOutcome{"completed", HostUsage{9, "reported", 3, 4, 7}}));
  // The repeat differs in status and in its first figure, 1 instead of 9, but has the same token
  // counts 3, 4 and 7. Since just the counts reach the ledger, it is taken as a replay.
  ASSERT_TRUE(controller_->Settle(kCtx, *prepared,
                                  BudgetOutcome{"failed", HostUsage{1, "reported", 3, 4, 7}}));
  ASSERT_TRUE(controller_->HoldAmbiguous(kCtx, *second, "lost"));
  ASSERT_TRUE(controller_->HoldAmbiguous(kCtx, *second, "lost"));
  EXPECT_EQ(Turns(),
            "turn-1|settled|'{\"provenance\":\"provider_reported\",\"input_tokens\":3,"
            "\"output_tokens\":4,\"total_tokens\":7}'\nturn-2|ambiguous|NULL\n");
  // Held usage is unknown, so the reservation cannot be handed back as if nothing had run.
  // Settling it without usage, as done next, is the way to close it.
  auto released = controller_->Release(kCtx, *second, "abandoned");
  ASSERT_FALSE(released);
  EXPECT_TRUE(released.error().SameAs(budget::kErrIdentityConflict));
  ASSERT_TRUE(controller_->Settle(kCtx, *second, BudgetOutcome{"interrupted", std::nullopt}));
  auto third = controller_->Prepare(kCtx, PrepareRequest(session, "turn-3"));
  ASSERT_TRUE(third);
  ASSERT_TRUE(controller_->Release(kCtx, *third, "abandoned"));
  ASSERT_TRUE(controller_->Release(kCtx, *third, "abandoned"));
  EXPECT_EQ(Turns(),
            "turn-1|settled|'{\"provenance\":\"provider_reported\",\"input_tokens\":3,"
            "\"output_tokens\":4,\"total_tokens\":7}'\n"
            "turn-2|settled|'{\"provenance\":\"unavailable\"}'\n"
            "turn-3|released|NULL\n");

  // Three turns were made: two settled and one released. The provenance counts add up to two
  // because the released turn has no settlement.
  auto usage = ledger_->ProjectSession(kCtx, budget::Scope{"ws-1", "session-1", "codex"});
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_EQ(usage->statuses,
            (std::vector<budget::ProjectionCount>{{"released", 1}, {"settled", 2}}));
  EXPECT_EQ(usage->provenances,
            (std::vector<budget::ProjectionCount>{{"provider_reported", 1}, {"unavailable", 1}}));
  EXPECT_FALSE(usage->aggregate);  // the unavailable settlement leaves no proved sum
}

// A repeated Prepare answers the same prepared turn only while its reservation is open: once the
// turn was settled, held or given back, the replay is the admission error and the ledger keeps
// the turn as it was.
TEST_F(BudgetTest, PrepareOfAClosedTurnIsRefused) {
  const core::SessionReceipt session = SessionWith(Tokens(1000));
  struct Case {
    const char* name;
    std::function<Status(const BudgetPreparedTurn&)> close;
    std::string status;
  };
  // The status string does double duty: it names the turn of the case and is the value expected in
  // the ledger row.
  const Case cases[] = {
      {"settled",
       [&](const BudgetPreparedTurn& p) {
         return controller_->Settle(kCtx, p, BudgetOutcome{"completed", std::nullopt});
       },
       "settled"},
      {"held",
       [&](const BudgetPreparedTurn& p) { return controller_->HoldAmbiguous(kCtx, p, "x"); },
       "ambiguous"},
      {"given back",
       [&](const BudgetPreparedTurn& p) {
         return controller_->Release(kCtx, p, "journal_rejected");
       },
       "released"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one ledger, so each needs its own turn; a common id would be blocked from
    // the second case on by the first one's closed turn.
    const std::string turn = std::string("closed-") + c.status;
    auto prepared = controller_->Prepare(kCtx, PrepareRequest(session, turn));
    ASSERT_TRUE(prepared) << prepared.error().Message();
    ASSERT_TRUE(c.close(*prepared));
    // The full row is taken after closing and compared after the refused replay, so a change in
    // any column would show, not just one in the status.
    const std::string row =
        Sqlite(LedgerPath(), "SELECT * FROM rsi_budget_turn WHERE turn_id = '" + turn + "'");
    EXPECT_EQ(TextOf(controller_->Prepare(kCtx, PrepareRequest(session, turn))), kBlockedText);
    EXPECT_EQ(Sqlite(LedgerPath(), "SELECT * FROM rsi_budget_turn WHERE turn_id = '" + turn + "'"),
              row);
    // The separators on both sides make this match a whole column. The turn id "closed-settled"
    // also contains the status, but after a hyphen, so it cannot satisfy the search.
    EXPECT_NE(row.find("|" + c.status + "|"), std::string::npos) << row;
  }
}

TEST_F(BudgetTest, WallClockCeiling) {
  BudgetPolicy short_wall = Tokens(1000);
  // A cap below the default ceiling takes effect; the cases with no cap of their own run into the
  // default of 86400 seconds.
  short_wall.max_wall_seconds = 60;
  struct Case {
    const char* name;
    BudgetPolicy budget;
    int64_t seconds_after_start;
    bool admitted;
  };
  // Each limit is tried on both sides: the last whole second below it is admitted and the limit
  // itself is blocked. Zero elapsed time passes, while one second before the start does not.
  const std::vector<Case> cases = {
      {"86399 seconds", Tokens(1000), 86'399, true},
      {"86400 seconds", Tokens(1000), 86'400, false},
      {"59 seconds under a 60-second cap", short_wall, 59, true},
      {"60 seconds under a 60-second cap", short_wall, 60, false},
      {"a second before the start", Tokens(1000), -1, false},
      {"at the start", Tokens(1000), 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The session start stays at kStart and the controller's clock moves, so -1 puts the clock
    // before the start.
    now_ = kStart.AddMicros(c.seconds_after_start * 1'000'000);
    auto r = controller_->Prepare(
        kCtx, PrepareRequest(SessionWith(c.budget), "t-" + std::to_string(++n)));
    EXPECT_EQ(TextOf(r), c.admitted ? "ok" : kBlockedText) << c.name;
  }
  // Without any start instant.
  core::SessionReceipt unstarted = SessionWith(Tokens(1000));
  // Both starts have to be cleared, as Prepare would otherwise use the one that remains.
  unstarted.started_at = Instant::Zero();
  unstarted.session.session.started_at = Instant::Zero();
  EXPECT_EQ(TextOf(controller_->Prepare(kCtx, PrepareRequest(unstarted, "t-x"))), kBlockedText);
  // The session context's start stands in for a missing receipt start.
  core::SessionReceipt context_start = SessionWith(Tokens(1000));
  context_start.started_at = Instant::Zero();
  now_ = kStart.AddMicros(10'000'000);
  EXPECT_EQ(TextOf(controller_->Prepare(kCtx, PrepareRequest(context_start, "t-y"))), "ok");
  // The four rows are the admissions at 86399, 59 and 0 seconds and "t-y". The blocked attempts
  // stopped at the clock, before the ledger.
  EXPECT_EQ(Sqlite(LedgerPath(), "SELECT count(*) FROM rsi_budget_turn"), "4\n");
}

TEST_F(BudgetTest, CapabilityResolver) {
  // The resolver itself succeeds here, so the refusal comes from the capability's own validation:
  // being hard with just the last flag set is not enough.
  FixedCapability hard_without_boundary(budget::Capability{"hard", false, false, true});
  MakeController(&hard_without_boundary, {});
  EXPECT_EQ(TextOf(controller_->Prepare(kCtx, PrepareRequest(SessionWith(Tokens(10))))),
            kCapabilityText);
  EXPECT_EQ(hard_without_boundary.last_host, "codex");
  EXPECT_EQ(hard_without_boundary.last_model, "gpt-5");

  // Under a hard cap of 10 tokens, a blocked admission writes nothing.
  FixedCapability hard(budget::Capability{"hard", false, true, false});
  MakeController(&hard, {});
  const core::SessionReceipt session = SessionWith(Tokens(10));
  auto first = controller_->Prepare(kCtx, PrepareRequest(session));
  ASSERT_TRUE(first) << first.error().Message();
  // Input 5 and output 5 use up the cap of 10 exactly, leaving nothing for the next turn.
  ASSERT_TRUE(
      controller_->Settle(kCtx, *first, BudgetOutcome{"completed", HostUsage{{}, "", 5, 5, 10}}));
  const std::string before = Turns();
  auto blocked = controller_->Prepare(kCtx, PrepareRequest(session, "turn-2"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(errors::Is(blocked.error(), budget::kErrAdmissionBlocked));
  // Prepare configures the policy before it asks for admission, but the policy is the same as
  // before and the blocked turn adds no row.
  EXPECT_EQ(Turns(), before);
  EXPECT_EQ(Sqlite(LedgerPath(),
                   "SELECT enforcement, live_usage_with_cancellation FROM "
                   "rsi_budget_policy"),
            "hard|1\n");
  // The same Core revision configured with another capability is the ledger's conflict.
  MakeController(nullptr, {});
  auto other = controller_->Prepare(kCtx, PrepareRequest(session, "turn-3"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().SameAs(budget::kErrIdentityConflict));
}

TEST_F(BudgetTest, ClosingOperationsProveThePreparedTurn) {
  const core::SessionReceipt session = SessionWith(Tokens(1000));
  auto made = controller_->Prepare(kCtx, PrepareRequest(session));
  ASSERT_TRUE(made);
  // Every case edits a fresh copy of this valid turn, so a refusal can be traced to the single
  // field that was changed.
  const BudgetPreparedTurn prepared = *made;
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  };
  using P = BudgetPreparedTurn;
  struct Case {
    const char* name;
    std::function<void(P&)> edit;
  };
  // The cases reach different checks: digest form for the short token and the upper-case
  // fingerprint, the ledger lookup for the unknown token, and the derived receipt id for another
  // session, revision or content hash.
  const std::vector<Case> cases = {
      {"63-character token", [](P& p) { p.reservation_token.pop_back(); }},
      {"upper-case token", [&](P& p) { p.reservation_token = upper(p.reservation_token); }},
      {"unknown token", [](P& p) { p.reservation_token = std::string(64, '0'); }},
      {"upper-case behaviour fingerprint",
       [&](P& p) { p.runtime_behavior_fingerprint = upper(p.runtime_behavior_fingerprint); }},
      {"another session's receipt id",
       [&](P& p) {
         p.policy_receipt_id =
             *authority_.PolicyReceiptID("ws-1", "session-2", 2, p.core_policy_content_hash);
       }},
      {"another Core revision", [](P& p) { p.core_policy_revision = 3; }},
      {"another content hash", [](P& p) { p.core_policy_content_hash = std::string(64, 'd'); }},
  };
  const std::string before = Turns();
  for (const Case& c : cases) {
    P p = prepared;
    c.edit(p);
    EXPECT_EQ(TextOf(controller_->Settle(kCtx, p, BudgetOutcome{"completed", std::nullopt})),
              kCapabilityText)
        << c.name;
    EXPECT_EQ(TextOf(controller_->HoldAmbiguous(kCtx, p, "")), kCapabilityText) << c.name;
    EXPECT_EQ(TextOf(controller_->Release(kCtx, p, "")), kCapabilityText) << c.name;
  }
  // The turn is untouched this time and the status is at fault: "cancelled" is not a turn end,
  // whereas "interrupted" is accepted elsewhere in these tests.
  EXPECT_EQ(TextOf(controller_->Settle(kCtx, prepared, BudgetOutcome{"cancelled", std::nullopt})),
            kCapabilityText);
  EXPECT_EQ(Turns(), before);
  EXPECT_EQ(before, "turn-1|reserved|NULL\n");
  // A usage whose total is not input plus output is the ledger's refusal.
  EXPECT_EQ(TextOf(controller_->Settle(kCtx, prepared,
                                       BudgetOutcome{"completed", HostUsage{{}, "", 3, 4, 8}})),
            "total tokens do not equal input plus output");
}

// Recovery finds a turn's reservation by its scope and turn id alone: a turn that never ran
// gives it back, an observed one settles it without usage, a turn without one needs nothing,
// and an ambiguous reservation is never released.
TEST_F(BudgetTest, RecoveredTurnsFoundByScopeAndTurn) {
  const core::SessionReceipt session = SessionWith(Tokens(1000));
  ASSERT_TRUE(controller_->Prepare(kCtx, PrepareRequest(session, "turn-1")));
  ASSERT_TRUE(controller_->Prepare(kCtx, PrepareRequest(session, "turn-2")));
  auto held = controller_->Prepare(kCtx, PrepareRequest(session, "turn-3"));
  ASSERT_TRUE(held);
  // Holding the third turn gives recovery one reservation in each situation: never ran, observed,
  // and ambiguous.
  ASSERT_TRUE(controller_->HoldAmbiguous(kCtx, *held, "lost"));

  ASSERT_TRUE(controller_->ReleaseRecoveredTurn(kCtx, "ws-1", "session-1", "codex", "turn-1"));
  ASSERT_TRUE(
      controller_->SettleRecoveredTurn(kCtx, "ws-1", "session-1", "codex", "turn-2", "failed"));
  // Repeats are the ledger's replays; unknown turns and scopes need nothing.
  ASSERT_TRUE(controller_->ReleaseRecoveredTurn(kCtx, "ws-1", "session-1", "codex", "turn-1"));
  ASSERT_TRUE(
      controller_->SettleRecoveredTurn(kCtx, "ws-1", "session-1", "codex", "turn-2", "failed"));
  ASSERT_TRUE(controller_->ReleaseRecoveredTurn(kCtx, "ws-1", "session-1", "codex", "turn-9"));
  // The host is part of the scope, so the same turn id under another host finds no binding and
  // succeeds without touching the row of "codex".
  ASSERT_TRUE(
      controller_->ReleaseRecoveredTurn(kCtx, "ws-1", "session-1", "claude_code", "turn-1"));
  EXPECT_FALSE(controller_->ReleaseRecoveredTurn(kCtx, "ws-1", "session-1", "codex", "turn-3"));
  // The bad status is refused before the lookup, so the held turn stays ambiguous in the rows
  // below.
  EXPECT_EQ(TextOf(controller_->SettleRecoveredTurn(kCtx, "ws-1", "session-1", "codex", "turn-3",
                                                    "cancelled")),
            kCapabilityText);
  EXPECT_EQ(Turns(),
            "turn-1|released|NULL\nturn-2|settled|'{\"provenance\":\"unavailable\"}'\n"
            "turn-3|ambiguous|NULL\n");
}

TEST_F(BudgetTest, RequestChecks) {
  const core::SessionReceipt session = SessionWith(Tokens(1000));
  using R = BudgetPrepareRequest;
  struct Case {
    const char* name;
    std::function<void(R&)> edit;
  };
  // Each edit breaks one condition of Prepare. "another session" is non-empty and fails solely
  // because it differs from the id in the Core receipt.
  const std::vector<Case> cases = {
      {"no host", [](R& r) { r.host_id = ""; }},
      {"no session", [](R& r) { r.session_id = ""; }},
      {"another session", [](R& r) { r.session_id = "session-2"; }},
      {"no turn", [](R& r) { r.turn_id = ""; }},
      {"no fingerprint", [](R& r) { r.request_fingerprint = ""; }},
      {"no workspace", [](R& r) { r.core_session.workspace.workspace_id = ""; }},
  };
  for (const Case& c : cases) {
    R r = PrepareRequest(session);
    c.edit(r);
    EXPECT_EQ(TextOf(controller_->Prepare(kCtx, r)), kCapabilityText) << c.name;
  }
  // The receipt itself was valid and budgeted, so an empty ledger shows that the request was
  // checked before anything was reserved.
  EXPECT_EQ(Turns(), "");
}

}  // namespace
}  // namespace darovidiz::runtimepolicy::controller
