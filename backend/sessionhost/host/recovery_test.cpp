// Start-up recovery over real runtime store and journal files: each kind of work an earlier
// process left behind, seeded through the store's and the journal's own operations, and what
// recovery leaves of it, read back with the sqlite3 tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/oracle/oracle.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/startup_recovery.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::host {
namespace {

// A provider whose observation answers per turn key; ambiguous for every other key.
class ObservingProvider : public testing::FullTestProvider {
 public:
  Result<ProviderOutcome> Observe(const sync::Context&, std::string_view turn_id) override {
    std::lock_guard lock(observe_mu);
    observed.emplace_back(turn_id);
    if (failing.contains(std::string(turn_id))) return errors::Fail(errors::Error("unobservable"));
    if (auto it = outcomes.find(std::string(turn_id)); it != outcomes.end()) return it->second;
    ProviderOutcome unknown;
    unknown.ambiguous = true;
    unknown.reason_code = "acp_observation_unavailable";
    return unknown;
  }
  std::mutex observe_mu;
  std::map<std::string, ProviderOutcome> outcomes;
  std::set<std::string> failing;  // turns whose observation fails
  std::vector<std::string> observed;
};

// Switch targets that record their recovery and may fail it.
class RecoveringTargets : public SwitchTargets, public SwitchTargetRecovery {
 public:
  Result<TargetClaim> ClaimPreparedTarget(const sync::Context&, const Lease&,
                                          const PreparedTurn&) override {
    return TargetClaim{};
  }
  Status ConsumeTargetPreparation(const sync::Context&, std::string_view, std::string_view,
                                  std::string_view) override {
    return {};
  }
  Status RetireFailedTargetPreparationClaim(const sync::Context&, std::string_view,
                                            std::string_view, std::string_view,
                                            std::string_view) override {
    return {};
  }
  Status RecoverTargetPreparations(const sync::Context&, std::string_view owner) override {
    owners.emplace_back(owner);
    if (fail) return errors::Fail(errors::Error("target preparations unreadable"));
    return {};
  }
  std::vector<std::string> owners;
  bool fail = false;
};

// A budget that records what recovery gives back or settles, by turn.
class RecordingRecoveredBudget : public runtimepolicy::controller::BudgetPort,
                                 public runtimepolicy::controller::RecoveredTurnBudget {
 public:
  bool RequiresPreparation(const core::RSIPolicyReceipt&) const override { return false; }
  Result<runtimepolicy::controller::BudgetPreparedTurn> Prepare(
      const core::CallContext&, const runtimepolicy::controller::BudgetPrepareRequest&) override {
    return errors::Fail(kErrUnsupported);
  }
  Status Settle(const core::CallContext&, const runtimepolicy::controller::BudgetPreparedTurn&,
                const runtimepolicy::controller::BudgetOutcome&) override {
    return errors::Fail(kErrUnsupported);
  }
  Status HoldAmbiguous(const core::CallContext&,
                       const runtimepolicy::controller::BudgetPreparedTurn&,
                       std::string_view) override {
    return errors::Fail(kErrUnsupported);
  }
  Status Release(const core::CallContext&, const runtimepolicy::controller::BudgetPreparedTurn&,
                 std::string_view) override {
    return errors::Fail(kErrUnsupported);
  }
  Status ReleaseRecoveredTurn(const core::CallContext&, std::string_view workspace,
                              std::string_view session, std::string_view host,
                              std::string_view turn) override {
    calls.push_back("release " + std::string(workspace) + "/" + std::string(session) + "/" +
                    std::string(host) + "/" + std::string(turn));
    return errors::Fail(errors::Error("ledger unavailable"));  // never fails recovery
  }
  Status SettleRecoveredTurn(const core::CallContext&, std::string_view workspace,
                             std::string_view session, std::string_view host, std::string_view turn,
                             std::string_view status) override {
    calls.push_back("settle " + std::string(workspace) + "/" + std::string(session) + "/" +
                    std::string(host) + "/" + std::string(turn) + " " + std::string(status));
    return {};
  }
  std::vector<std::string> calls;
};

class RecoveryTest : public testing::HostFixture {
 protected:
  // The host over the real store itself, so that its preparation facility is offered.
  void BuildRecovering(SwitchTargets* targets = nullptr) {
    Options o = BaseOptions();
    o.runtime_store = sqlite_store_.get();
    o.switch_targets = targets;
    o.budget = &budget_;
    Build(std::move(o), &provider_);
  }

  static std::string Fingerprint(char c) { return std::string(64, c); }

  sessionjournal::Identity IdentityOf(const std::string& session, int64_t ordinal,
                                      const std::string& key, const std::string& fingerprint) {
    sessionjournal::Identity id;
    id.scope = {"ws_1", "actor_1", "codex"};
    id.session_handle = RuntimeSegmentJournalKey(session, ordinal);
    id.idempotency_key = key;
    id.request_fingerprint = fingerprint;
    return id;
  }

  // A session with a running preparation of key "k" and its pending journal entry.
  struct Seeded {
    TurnPreparation preparation;
    sessionjournal::Identity identity;
  };
  Seeded Prepare(const std::string& session, char fp) {
    auto ensured = sqlite_store_->Ensure(ctx_, session, "codex", "op-" + session);
    EXPECT_TRUE(ensured) << ensured.error().Message();
    BeginPreparationRequest req;
    req.session_id = session;
    req.host_id = "codex";
    req.idempotency_key = "k";
    req.request_fingerprint = Fingerprint(fp);
    req.expected_generation = ensured ? ensured->generation : 0;
    req.owner_id = "owner_before";
    auto begun = sqlite_store_->BeginTurnPreparation(ctx_, req);
    EXPECT_TRUE(begun) << begun.error().Message();
    Seeded s;
    if (!begun) return s;
    s.preparation = *begun;
    s.identity = IdentityOf(session, begun->ordinal, "k", Fingerprint(fp));
    auto entry = raw_journal_->Begin(ctx_, s.identity, std::nullopt, std::nullopt);
    EXPECT_TRUE(entry) << entry.error().Message();
    return s;
  }
  // The same, moved on into a turn admission (dispatch state "prepared").
  Seeded Admit(const std::string& session, char fp) {
    Seeded s = Prepare(session, fp);
    TurnAdmissionRequest r;
    r.session_id = session;
    r.expected_generation = s.preparation.generation;
    r.host_id = "codex";
    r.ordinal = s.preparation.ordinal;
    r.idempotency_key = "k";
    r.request_fingerprint = Fingerprint(fp);
    auto admitted = sqlite_store_->TransferTurnPreparation(ctx_, s.preparation, "owner_before", r);
    EXPECT_TRUE(admitted) << admitted.error().Message();
    if (admitted) admission_of[session] = admitted->id;
    return s;
  }
  Seeded Dispatch(const std::string& session, char fp) {
    Seeded s = Admit(session, fp);
    EXPECT_TRUE(sqlite_store_->MarkTurnDispatching(ctx_, session, admission_of[session]));
    EXPECT_TRUE(raw_journal_->MarkAccepted(ctx_, s.identity));
    return s;
  }

  std::string RuntimeSQL(const std::string& q) {
    auto out =
        platform::oracle::RunCommand({"sqlite3", dir_.Join("runtime/session-runtime.db"), q});
    EXPECT_TRUE(out) << q;
    return out.value_or("");
  }
  std::string JournalSQL(const std::string& q) {
    auto out =
        platform::oracle::RunCommand({"sqlite3", dir_.Join("runtime/session-journal.db"), q});
    EXPECT_TRUE(out) << q;
    return out.value_or("");
  }
  // "status|ambiguity reason|receipt status|receipt assistant_text" of the session's entry.
  std::string Entry(const std::string& session) {
    return JournalSQL(
        "SELECT status || '|' || coalesce(ambiguity_reason, '') || '|' || "
        "coalesce(json_extract(CAST(receipt AS TEXT), '$.status'), '') || '|' || "
        "coalesce(json_extract(CAST(receipt AS TEXT), '$.assistant_text'), '') "
        "FROM session_turn_journal WHERE session_handle = '" +
        RuntimeSegmentJournalKey(session, 1) + "'");
  }
  std::string Admissions(const std::string& session) {
    return RuntimeSQL("SELECT count(*) FROM runtime_turn_admissions WHERE session_id = '" +
                      session + "'");
  }
  std::string PreparationRow(const std::string& session) {
    return RuntimeSQL(
        "SELECT status || '|' || coalesce(reason_code, '') || '|' || coalesce(owner_id, '') "
        "FROM runtime_turn_preparations WHERE session_id = '" +
        session + "'");
  }

  ObservingProvider provider_;
  RecordingRecoveredBudget budget_;
  std::map<std::string, std::string> admission_of;
};

// Every row of what a crash leaves behind, and what recovery makes of it.
TEST_F(RecoveryTest, SettlesWhatTheEarlierProcessLeft) {
  RecoveringTargets targets;
  ASSERT_NO_FATAL_FAILURE(BuildRecovering(&targets));

  Prepare("s-running", 'a');
  Seeded cancelled = Prepare("s-cancelled", 'b');
  ASSERT_TRUE(sqlite_store_->CancelTurnPreparation(ctx_, "s-cancelled", "codex", "k",
                                                   cancelled.preparation.generation));
  {
    ASSERT_TRUE(sqlite_store_->Ensure(ctx_, "s-orphan", "codex", "op-orphan"));
    ASSERT_TRUE(raw_journal_->Begin(ctx_, IdentityOf("s-orphan", 1, "k", Fingerprint('c')),
                                    std::nullopt, std::nullopt));
  }
  Admit("s-prepared", 'd');
  Dispatch("s-dispatching", 'e');
  Seeded held = Dispatch("s-held", 'f');
  ASSERT_TRUE(raw_journal_->MarkAmbiguous(ctx_, held.identity, "forced_interruption"));
  Seeded done = Dispatch("s-done", '1');
  {
    AcceptedTurn t;
    t.id = CanonicalTurnID("s-done", "k");
    t.session_id = "s-done";
    t.segment_ordinal = 1;
    t.status = "completed";
    t.assistant = {"earlier"};
    t.input_fingerprint = Fingerprint('1');
    ASSERT_TRUE(journal_->Complete(ctx_, done.identity, *domain::TaggedJSON(t), "completed"));
  }
  Dispatch("s-observed", '2');
  Dispatch("s-unreadable", '3');
  {
    std::lock_guard lock(provider_.observe_mu);
    provider_.failing.insert(CanonicalTurnID("s-unreadable", "k"));
    ProviderOutcome proved{"failed", "acph_x", {std::string("  proved\0", 9), "  "}, false, "", ""};
    provider_.outcomes[CanonicalTurnID("s-observed", "k")] = proved;
    // A proved outcome of the held turn cannot complete it: the journal keeps its reason.
    provider_.outcomes[CanonicalTurnID("s-held", "k")] = proved;
  }

  ASSERT_TRUE(host_->Recovery().Recover(ctx_));
  EXPECT_EQ(targets.owners, std::vector<std::string>{host_->TargetPreparationOwner()});

  struct Row {
    const char* session;
    std::string preparation;  // the row, "" when finished
    std::string entry;
    std::string admissions;
  };
  const std::vector<Row> rows = {
      {"s-running", "retryable|process_recovery|\n", "pending|||\n", "0\n"},
      {"s-cancelled", "", "completed||interrupted|[]\n", "0\n"},
      {"s-orphan", "", "ambiguous|process_recovery||\n", "0\n"},
      {"s-prepared", "", "completed||interrupted|[]\n", "0\n"},
      // Dispatched by the earlier process and not observable: its runtime went with that
      // process, so it ended interrupted and its session takes turns again.
      {"s-dispatching", "", "completed||interrupted|[]\n", "0\n"},
      {"s-held", "", "ambiguous|forced_interruption||\n", "1\n"},
      {"s-done", "", "completed||completed|[\"earlier\"]\n", "0\n"},
      {"s-observed", "", "completed||failed|[\"proved\"]\n", "0\n"},
      // An observation that fails proves nothing about the runtime: kept for a later start.
      {"s-unreadable", "", "ambiguous|process_recovery||\n", "1\n"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(PreparationRow(r.session), r.preparation) << r.session;
    EXPECT_EQ(Entry(r.session), r.entry) << r.session;
    EXPECT_EQ(Admissions(r.session), r.admissions) << r.session;
  }
  // Only dispatched turns are observed; a completed entry or one never dispatched is not.
  {
    std::lock_guard lock(provider_.observe_mu);
    std::set<std::string> observed(provider_.observed.begin(), provider_.observed.end());
    EXPECT_EQ(observed,
              (std::set<std::string>{
                  CanonicalTurnID("s-dispatching", "k"), CanonicalTurnID("s-held", "k"),
                  CanonicalTurnID("s-observed", "k"), CanonicalTurnID("s-unreadable", "k")}));
  }
  // The receipt of a turn that never ran names it exactly.
  auto receipt = JournalSQL(
      "SELECT json_extract(CAST(receipt AS TEXT), '$.id') || '|' || "
      "json_extract(CAST(receipt AS TEXT), '$.input_fingerprint') || '|' || "
      "json_extract(CAST(receipt AS TEXT), '$.segment_ordinal') FROM session_turn_journal "
      "WHERE session_handle = '" +
      RuntimeSegmentJournalKey("s-prepared", 1) + "'");
  EXPECT_EQ(receipt, CanonicalTurnID("s-prepared", "k") + "|" + Fingerprint('d') + "|1\n");

  // The reservations of the turns it ended: given back for those that never ran, settled for
  // the dispatched ones; none for a turn it kept or one completed before.
  std::sort(budget_.calls.begin(), budget_.calls.end());
  EXPECT_EQ(budget_.calls,
            (std::vector<std::string>{
                "release ws_1/s-cancelled/codex/" + CanonicalTurnID("s-cancelled", "k"),
                "release ws_1/s-prepared/codex/" + CanonicalTurnID("s-prepared", "k"),
                "settle ws_1/s-dispatching/codex/" + CanonicalTurnID("s-dispatching", "k") +
                    " interrupted",
                "settle ws_1/s-observed/codex/" + CanonicalTurnID("s-observed", "k") + " failed",
            }));

  // A second recovery changes nothing more: what is kept stays kept.
  const std::string journal = JournalSQL("SELECT * FROM session_turn_journal ORDER BY 1, 2, 3, 4");
  const std::string admissions = RuntimeSQL("SELECT * FROM runtime_turn_admissions ORDER BY 1");
  ASSERT_TRUE(host_->Recovery().Recover(ctx_));
  EXPECT_EQ(JournalSQL("SELECT * FROM session_turn_journal ORDER BY 1, 2, 3, 4"), journal);
  EXPECT_EQ(RuntimeSQL("SELECT * FROM runtime_turn_admissions ORDER BY 1"), admissions);
}

// The turns the daemon's own stop held, dispatched or not and under the stop's reasons or their
// own, are completed as interrupted like those a crash left open, and release their admissions;
// one held for a fault of its runtime stays. A
// cancelled preparation whose entry already holds the turn's own failed end only finishes.
TEST_F(RecoveryTest, TurnsTheDaemonsStopHeldEndInterrupted) {
  ASSERT_NO_FATAL_FAILURE(BuildRecovering());
  Seeded stopped = Dispatch("s-stopped", 'a');
  ASSERT_TRUE(raw_journal_->MarkAmbiguous(ctx_, stopped.identity, "host_shutdown_unresolved"));
  Seeded early = Admit("s-early", 'b');
  ASSERT_TRUE(raw_journal_->MarkAmbiguous(ctx_, early.identity, "host_shutdown_before_dispatch"));
  Seeded faulted = Dispatch("s-faulted", 'c');
  ASSERT_TRUE(raw_journal_->MarkAmbiguous(ctx_, faulted.identity, "acp_timeout"));
  // Held by the stop under the runtime's own reason: the stop's mark beside it is what counts.
  Seeded own = Dispatch("s-own", 'e');
  ASSERT_TRUE(raw_journal_->MarkAmbiguousAtStop(ctx_, own.identity, "provider_terminal_unproved"));
  Seeded failed = Prepare("s-failed", 'd');
  {
    AcceptedTurn t;
    t.id = CanonicalTurnID("s-failed", "k");
    t.session_id = "s-failed";
    t.segment_ordinal = failed.preparation.ordinal;
    t.generation = failed.preparation.generation;
    t.status = "failed";
    t.input_fingerprint = Fingerprint('d');
    ASSERT_TRUE(journal_->Complete(ctx_, failed.identity, *domain::TaggedJSON(t), "failed"));
  }
  ASSERT_TRUE(sqlite_store_->CancelTurnPreparation(ctx_, "s-failed", "codex", "k",
                                                   failed.preparation.generation));

  ASSERT_TRUE(host_->Recovery().Recover(ctx_));
  EXPECT_EQ(Entry("s-stopped"), "completed||interrupted|[]\n");
  EXPECT_EQ(Admissions("s-stopped"), "0\n");
  EXPECT_EQ(Entry("s-early"), "completed||interrupted|[]\n");
  EXPECT_EQ(Admissions("s-early"), "0\n");
  EXPECT_EQ(Entry("s-own"), "completed||interrupted|[]\n");
  EXPECT_EQ(Admissions("s-own"), "0\n");
  EXPECT_EQ(Entry("s-faulted"), "ambiguous|acp_timeout||\n");
  EXPECT_EQ(Admissions("s-faulted"), "1\n");
  EXPECT_EQ(PreparationRow("s-failed"), "");
  EXPECT_EQ(Entry("s-failed"), "completed||failed|[]\n");
}

// A failing target-preparation recovery stops recovery before anything else. A cancelled
// preparation that cannot be settled (the journal shows the runtime took the turn) does not: the
// other sessions are recovered, the row stays with its journal entry, and the session's next
// turn is refused naming it.
TEST_F(RecoveryTest, AFailedStepStopsRecoveryAndOneSessionsRowDoesNot) {
  RecoveringTargets targets;
  ASSERT_NO_FATAL_FAILURE(BuildRecovering(&targets));
  Seeded taken = Prepare("s-taken", 'a');
  ASSERT_TRUE(raw_journal_->MarkAccepted(ctx_, taken.identity));
  ASSERT_TRUE(sqlite_store_->CancelTurnPreparation(ctx_, "s-taken", "codex", "k",
                                                   taken.preparation.generation));
  ASSERT_TRUE(sqlite_store_->Ensure(ctx_, "s-orphan", "codex", "op-orphan"));
  ASSERT_TRUE(raw_journal_->Begin(ctx_, IdentityOf("s-orphan", 1, "k", Fingerprint('c')),
                                  std::nullopt, std::nullopt));
  Admit("s-prepared", 'd');

  targets.fail = true;
  Status first = host_->Recovery().Recover(ctx_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "target preparations unreadable");
  EXPECT_EQ(PreparationRow("s-taken"), "cancelled|user_cancelled|\n");
  EXPECT_EQ(Entry("s-orphan"), "pending|||\n");

  targets.fail = false;
  Status second = host_->Recovery().Recover(ctx_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(PreparationRow("s-taken"), "cancelled|user_cancelled|\n");
  EXPECT_EQ(Entry("s-taken"), "accepted|||\n");
  EXPECT_EQ(Entry("s-orphan"), "ambiguous|process_recovery||\n");
  EXPECT_EQ(Entry("s-prepared"), "completed||interrupted|[]\n");
  EXPECT_EQ(Admissions("s-prepared"), "0\n");
  BeginPreparationRequest next;
  next.session_id = "s-taken";
  next.host_id = "codex";
  next.idempotency_key = "k2";
  next.request_fingerprint = Fingerprint('e');
  next.expected_generation = taken.preparation.generation;
  next.owner_id = "owner_after";
  auto refused = sqlite_store_->BeginTurnPreparation(ctx_, next);
  ASSERT_FALSE(refused);
  const auto* named = errors::As<UnresolvedTurnFault>(refused.error());
  ASSERT_NE(named, nullptr) << refused.error().Message();
  EXPECT_EQ(named->idempotency_key, "k");
  EXPECT_EQ(named->phase, "stopping");
}

// Without the store's preparation facility, every admission is observed, whatever its dispatch
// state: an unproved observation of a turn the earlier process left open ends it interrupted.
TEST_F(RecoveryTest, WithoutPreparationsEveryAdmissionIsObserved) {
  Build(BaseOptions(), &provider_);  // over the counting store: no preparation facility
  Admit("s-prepared", 'd');
  ASSERT_TRUE(host_->Recovery().Recover(ctx_));
  EXPECT_EQ(Admissions("s-prepared"), "0\n");
  EXPECT_EQ(Entry("s-prepared"), "completed||interrupted|[]\n");
  std::lock_guard lock(provider_.observe_mu);
  EXPECT_EQ(provider_.observed, std::vector<std::string>{CanonicalTurnID("s-prepared", "k")});
}

// Without switch targets of its own the host ends the other owners' target preparations in its
// store; its own are left.
TEST_F(RecoveryTest, TargetPreparationsEndInTheStoreWithoutSwitchTargets) {
  ASSERT_NO_FATAL_FAILURE(BuildRecovering());
  std::string insert = "PRAGMA foreign_keys=OFF;";
  for (const std::string& owner :
       {std::string("an-earlier-process"), host_->TargetPreparationOwner()}) {
    insert +=
        "INSERT INTO runtime_target_preparations (preparation_id, session_id, "
        "transition_id, host_id, generation, ordinal, lease_id, lease_generation, "
        "config_revision, owner_id, selection_digest, plan_digest, status, created_at_ms, "
        "updated_at_ms) VALUES ('tp-" +
        owner + "', 's1', 'tr-" + owner + "', 'codex', 1, 1, 'lease-1', 1, " +
        "'switch-target-lifecycle-v1', '" + owner + "', 'sel', 'plan', 'ready', 5, 5);";
  }
  ASSERT_TRUE(platform::oracle::RunCommand({"sqlite3", sqlite_store_->path(), insert}));
  ASSERT_TRUE(host_->Recovery().Recover(ctx_));
  auto rows = platform::oracle::RunCommand(
      {"sqlite3", sqlite_store_->path(),
       "SELECT owner_id = 'an-earlier-process', status, reason_code FROM "
       "runtime_target_preparations ORDER BY 1"});
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, "0|ready|\n1|unknown|owner_restarted\n");
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
