/*
 * Drives the store's turn admission calls against SQL tables that are seeded with raw inserts,
 * then checks the returned value, the error and the rows left behind. The fixture supplies one
 * session with two segments and a request that fits them, and the tests vary one or the other. A
 * case table walks AdmitTurn through its refusals, and snapshots of the database show that
 * refusals and replays write nothing. The remaining tests cover cancelling, replay, fenced turns,
 * the history cap, recovery and legacy fences.
 */
#include <gtest/gtest.h>

#include "sessionhost/fault.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

using sql::Param;

// What a refused call gives: a sentinel, or a fault code.
struct Want {
  const errors::Error* sentinel = nullptr;
  // Looked at only when sentinel is null, so a refusal case sets one of the two.
  const char* fault = nullptr;
};

// Needs one of the two members of want to be set. The ASSERT leaves only this helper, so the
// calling test goes on after a failure here.
void ExpectRefusal(const errors::Error& err, const Want& want, const std::string& name) {
  if (want.sentinel != nullptr) {
    EXPECT_TRUE(errors::Is(err, *want.sentinel)) << name << ": " << err.Message();
    // A sentinel must not also be readable as a fault, which keeps the two kinds of refusal apart
    // for callers.
    EXPECT_EQ(AsFault(err), nullptr) << name;
  } else {
    const Fault* fault = AsFault(err);
    ASSERT_NE(fault, nullptr) << name << ": " << err.Message();
    EXPECT_EQ(fault->code, want.fault) << name;
    EXPECT_EQ(fault->status, 409) << name;
    // The message is built from the fault's parts, as in "continuity_paused: A durable pause
    // intent fences new provider work."
    EXPECT_EQ(err.Message(), fault->code + ": " + fault->detail) << name;
  }
}

// The helpers are public because the case table calls them through an AdmissionsTest reference,
// which protected access from a TEST_F body would not allow.
class AdmissionsTest : public RuntimeStoreTest {
 public:
  // Session "s" at generation 2: segment 1 active on codex, segment 2 preparing on codex.
  void SetUp() override {
    RuntimeStoreTest::SetUp();
    Exec("INSERT INTO runtime_sessions VALUES('s', 2, 3, 1)");
    Exec(
        "INSERT INTO runtime_segments VALUES('s', 1, 1, 'codex', 'active', 'h1', NULL, 1, 1), "
        "('s', 2, 2, 'codex', 'preparing', NULL, NULL, 1, 1)");
  }
  // Admitted as it stands against the rows of SetUp, so a test that changes one field knows which
  // field caused the refusal.
  TurnAdmissionRequest Base() {
    return {.continuity_fence_id = "",
            .session_id = "s",
            .expected_generation = 2,
            .host_id = "codex",
            .ordinal = 1,
            .idempotency_key = "turn-1",
            .bootstrap_transition_id = "",
            .request_fingerprint = kFingerprintA};
  }
  // Adds a transition of session "s" that leaves segment 1 on codex at generation 2. The stage is
  // written to the phase column too, and the key is built from the id, so rt_1 and rt_2 get the
  // distinct keys k-rt_1 and k-rt_2.
  void AddTransition(const std::string& id, const std::string& stage, int64_t target,
                     const std::string& host) {
    Exec(
        "INSERT INTO runtime_transitions(transition_id, session_id, idempotency_key, "
        "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
        "target_ordinal, target_host_id, expected_generation, force_allowed, created_at_ms, "
        "updated_at_ms) VALUES(?, 's', ?, ?, 1, 'normal', ?, ?, 1, 'codex', ?, ?, 2, 0, 1, 1)",
        {Param(id), Param("k-" + id), Param(kFingerprintA), Param(stage), Param(stage),
         Param(target), Param(host)});
  }
  // The revision carries fingerprint B while the turns use A, so a history row with B must have
  // come from the revision and not from the turn.
  void AddFence(const std::string& session, const std::string& fence, int64_t generation) {
    Exec("INSERT INTO runtime_policy_revisions VALUES(?, ?, ?, ?, ?, 5)",
         {Param(session), Param(fence), Param("key-" + fence), Param(kFingerprintB),
          Param(generation)});
  }
  // Does not add the fence itself, which lets a case set up a permit whose fence does not exist.
  void AddPermit(const std::string& session, const std::string& fence, const std::string& key,
                 const std::string& fingerprint) {
    Exec("INSERT INTO runtime_continuity_turn_permits VALUES(?, ?, ?, ?)",
         {Param(session), Param(fence), Param(key), Param(fingerprint)});
  }
};

// The cases share one database and one session. Each one seeds the tables, alters the base request
// and expects either an admission or one particular refusal.
TEST_F(AdmissionsTest, OrderedChecks) {
  struct Case {
    std::string name;
    // Runs before the snapshot is taken, so its rows are part of the state that a refusal must
    // leave untouched.
    std::function<void(AdmissionsTest&)> setup;
    std::function<void(TurnAdmissionRequest&)> change;
    Want want;  // none: admitted
  };
  auto none = [](AdmissionsTest&) {};
  auto same = [](TurnAdmissionRequest&) {};
  const Want kInvalid{&kErrInvalidRequest};
  const Want kConflict{&kErrConflict};
  const Want kNotFound{&kErrNotFound};
  const Want kAdmitted{};
  // The final 0 is what leaves the reconnect unconfirmed: the "confirmed reconnect" case inserts
  // the same row ending in 9 and is admitted.
  auto reconnect = [](AdmissionsTest& t) {
    t.Exec(
        "INSERT INTO runtime_legacy_operations VALUES('s', 'reconnect_1', "
        "'mcp_reconfiguration', NULL, NULL, ?, NULL, 3, 3, 0)",
        {Param(kFingerprintA)});
  };
  // Broadly follows the order of the checks in AdmitTurn. Where two checks could both refuse, the
  // expected error shows which one ran first.
  const std::vector<Case> cases{
      {"bad session", none, [](auto& r) { r.session_id = "s s"; }, kInvalid},
      {"unknown host", none, [](auto& r) { r.host_id = "grok_build"; }, kInvalid},
      {"ordinal 0", none, [](auto& r) { r.ordinal = 0; }, kInvalid},
      {"expected 0", none, [](auto& r) { r.expected_generation = 0; }, kInvalid},
      {"bad key", none, [](auto& r) { r.idempotency_key = "_k"; }, kInvalid},
      {"long key", none, [](auto& r) { r.idempotency_key = std::string(129, 'k'); }, kInvalid},
      {"upper fingerprint", none, [](auto& r) { r.request_fingerprint = std::string(64, 'A'); },
       kInvalid},
      {"unconfirmed reconnect", reconnect, same, {nullptr, "runtime_teardown_uncertain"}},
      {"unconfirmed reconnect before a replay",
       [&](AdmissionsTest& t) {
         // The admission added next matches the base request in every compared field and would be
         // replayed, so the fault proves that the reconnect check comes first.
         reconnect(t);
         t.Exec(
             "INSERT INTO runtime_turn_admissions VALUES('s', ?, 'turn-1', ?, 1, 2, "
             "'codex', NULL, 'dispatching', 1)",
             {Param(Opaque("ta_", {"s", "turn-1"})), Param(kFingerprintA)});
       },
       same,
       {nullptr, "runtime_teardown_uncertain"}},
      {"confirmed reconnect",
       [](AdmissionsTest& t) {
         t.Exec(
             "INSERT INTO runtime_legacy_operations VALUES('s', 'reconnect_1', "
             "'mcp_reconfiguration', NULL, NULL, ?, NULL, 3, 3, 9)",
             {Param(kFingerprintA)});
       },
       same, kAdmitted},
      {"fence id without permit", [](AdmissionsTest& t) { t.AddFence("s", "f1", 2); },
       [](auto& r) { r.continuity_fence_id = "f1"; }, kConflict},
      {"permit for another key",
       [](AdmissionsTest& t) {
         // Fence and permit both exist, but the permit names turn-2 while the request is turn-1.
         t.AddFence("s", "f1", 2);
         t.AddPermit("s", "f1", "turn-2", kFingerprintA);
       },
       [](auto& r) { r.continuity_fence_id = "f1"; }, kConflict},
      {"permit for another fingerprint",
       [](AdmissionsTest& t) {
         // Here the key matches and only the fingerprint differs, so a permit cannot be spent on
         // changed content under the same key.
         t.AddFence("s", "f1", 2);
         t.AddPermit("s", "f1", "turn-1", kFingerprintB);
       },
       [](auto& r) { r.continuity_fence_id = "f1"; }, kConflict},
      {"permit whose fence is gone",
       [](AdmissionsTest& t) { t.AddPermit("s", "f1", "turn-1", kFingerprintA); },
       [](auto& r) { r.continuity_fence_id = "f1"; }, kConflict},
      {"pause",
       [](AdmissionsTest& t) { t.Exec("INSERT INTO runtime_continuity_pauses VALUES('s')"); },
       same,
       {nullptr, "continuity_paused"}},
      {"pause before fence",
       [](AdmissionsTest& t) {
         // The fence alone would give a plain conflict for this unfenced request. Getting the
         // pause fault shows that the pause is looked at first.
         t.Exec("INSERT INTO runtime_continuity_pauses VALUES('s')");
         t.AddFence("s", "f1", 2);
       },
       same,
       {nullptr, "continuity_paused"}},
      {"fence without fence id", [](AdmissionsTest& t) { t.AddFence("s", "f1", 2); }, same,
       kConflict},
      {"another admitted turn",
       [](AdmissionsTest& t) {
         // A different turn holds the session's single place, although it has the same segment,
         // host and generation.
         t.Exec(
             "INSERT INTO runtime_turn_admissions VALUES('s', 'ta_other', 'turn-0', ?, 1, 2, "
             "'codex', NULL, 'dispatching', 1)",
             {Param(kFingerprintA)});
       },
       same, kConflict},
      {"same key, other fingerprint",
       [](AdmissionsTest& t) {
         // The stored id equals the one the request derives, so only the fingerprint comparison
         // can tell the two turns apart.
         t.Exec(
             "INSERT INTO runtime_turn_admissions VALUES('s', ?, 'turn-1', ?, 1, 2, "
             "'codex', NULL, 'dispatching', 1)",
             {Param(Opaque("ta_", {"s", "turn-1"})), Param(kFingerprintB)});
       },
       same, kConflict},
      {"stale generation", none, [](auto& r) { r.expected_generation = 1; }, kConflict},
      {"no session", none, [](auto& r) { r.session_id = "ghost"; }, kNotFound},
      {"no segment", none, [](auto& r) { r.ordinal = 3; }, kNotFound},
      {"segment of another host", none, [](auto& r) { r.host_id = "claude_code"; }, kConflict},
      {"preparing segment 2 without reason", none, [](auto& r) { r.ordinal = 2; }, kConflict},
      {"preparing segment 2 after a forced reset",
       [](AdmissionsTest& t) {
         // Without a bootstrap transition, a preparing segment takes a turn only for certain
         // reason codes. This case and the next two cover the accepted ones.
         t.Exec("UPDATE runtime_segments SET reason_code='forced_interruption' WHERE ordinal=2");
       },
       [](auto& r) { r.ordinal = 2; }, kAdmitted},
      {"preparing segment 2 after a policy rebind",
       [](AdmissionsTest& t) {
         t.Exec("UPDATE runtime_segments SET reason_code='policy_route_rebind' WHERE ordinal=2");
       },
       [](auto& r) { r.ordinal = 2; }, kAdmitted},
      {"preparing segment 2 after a reconnect",
       [](AdmissionsTest& t) {
         t.Exec("UPDATE runtime_segments SET reason_code='mcp_reconfiguration' WHERE ordinal=2");
       },
       [](auto& r) { r.ordinal = 2; }, kAdmitted},
      {"preparing segment 2 with another reason",
       [](AdmissionsTest& t) {
         // Having some reason is not enough: this code is refused just like the NULL in the case
         // without a reason.
         t.Exec("UPDATE runtime_segments SET reason_code='user_cancelled' WHERE ordinal=2");
       },
       [](auto& r) { r.ordinal = 2; }, kConflict},
      {"suspended segment",
       [](AdmissionsTest& t) {
         // Ordinal and host still match the request, so the status alone causes the conflict.
         t.Exec("UPDATE runtime_segments SET status='suspended' WHERE ordinal=1");
       },
       same, kConflict},
      {"open transition",
       [](AdmissionsTest& t) { t.AddTransition("rt_1", "packaging", 2, "codex"); }, same,
       kConflict},
      {"acknowledged and failed transitions",
       [](AdmissionsTest& t) {
         // Finished transitions do not block a plain turn, in contrast to the packaging one in the
         // case above.
         t.AddTransition("rt_1", "acknowledged", 2, "codex");
         t.AddTransition("rt_2", "failed", 2, "codex");
       },
       same, kAdmitted},
      {"bootstrap transition missing", none,
       [](auto& r) {
         // The request names a transition that has no row, which is reported as not found and not
         // as a conflict.
         r.bootstrap_transition_id = "rt_1";
         r.ordinal = 2;
       },
       kNotFound},
      {"bootstrap into the packaging target",
       [](AdmissionsTest& t) { t.AddTransition("rt_1", "packaging", 2, "codex"); },
       [](auto& r) {
         // The same transition refuses a plain turn in the "open transition" case. Naming it and
         // aiming at its target, segment 2, is what gets this turn admitted.
         r.bootstrap_transition_id = "rt_1";
         r.ordinal = 2;
       },
       kAdmitted},
      {"bootstrap before packaging",
       [](AdmissionsTest& t) { t.AddTransition("rt_1", "quiescing", 2, "codex"); },
       [](auto& r) {
         // Target ordinal and host are both right, so the refusal comes from the stage: quiescing
         // is too early for a bootstrap turn.
         r.bootstrap_transition_id = "rt_1";
         r.ordinal = 2;
       },
       kConflict},
      {"bootstrap targeting another host",
       [](AdmissionsTest& t) { t.AddTransition("rt_1", "packaging", 2, "claude_code"); },
       [](auto& r) {
         // Segment and request both say codex, and only the transition's target host disagrees.
         r.bootstrap_transition_id = "rt_1";
         r.ordinal = 2;
       },
       kConflict},
      {"bootstrap onto an active segment",
       [](AdmissionsTest& t) { t.AddTransition("rt_1", "packaging", 1, "codex"); },
       [](auto& r) { r.bootstrap_transition_id = "rt_1"; }, kConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows left by an earlier case would decide this one: a leftover admission, for example, would
    // turn the next expected admission into a conflict. The session row needs no reset because no
    // setup changes it.
    Exec("DELETE FROM runtime_turn_admissions");
    Exec("DELETE FROM runtime_transitions");
    Exec("DELETE FROM runtime_legacy_operations");
    Exec("DELETE FROM runtime_continuity_pauses");
    Exec("DELETE FROM runtime_continuity_turn_permits");
    Exec("DELETE FROM runtime_policy_revisions");
    // Undoes the reason codes and the suspended status set by some cases, giving segment 1 active
    // and segment 2 preparing again.
    Exec(
        "UPDATE runtime_segments SET reason_code=NULL, status=CASE ordinal WHEN 1 THEN "
        "'active' ELSE 'preparing' END");
    c.setup(*this);
    TurnAdmissionRequest request = Base();
    c.change(request);
    // Taken after the setup, so the later comparison covers only what AdmitTurn itself did.
    const std::string before = Snapshot();
    auto got = store_->AdmitTurn(kCtx, request);
    if (c.want.sentinel == nullptr && c.want.fault == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_FALSE(got->replayed);
      // Holds for every admitted case, because none of them changes the session or the key from
      // which the id is derived.
      EXPECT_EQ(got->id, Opaque("ta_", {"s", "turn-1"}));
      EXPECT_EQ(got->ordinal, request.ordinal);
      EXPECT_EQ(got->transition_id, request.bootstrap_transition_id);
      // The admissions table was emptied above, so unless a setup added a row, a count of 1 can
      // only be the new one. The clock has not moved, hence kStartMS.
      EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_turn_admissions WHERE dispatch_state="
                        "'dispatching' AND admitted_at_ms=? AND generation=2",
                        {Param(kStartMS)}),
                1);
    } else {
      ASSERT_FALSE(got);
      ExpectRefusal(got.error(), c.want, c.name);
      // A refused turn must leave the database as it was, including refusals that happen after the
      // transaction has begun.
      EXPECT_EQ(Snapshot(), before);
    }
  }
}

// A cancel finds the admission of exactly its session, host, key and generation, while the
// session is still at that generation; anything else is a conflict, never "not found".
TEST_F(AdmissionsTest, CancelAdmissionFindsOnlyTheCurrentAdmission) {
  auto admitted = store_->AdmitTurn(kCtx, Base());
  ASSERT_TRUE(admitted) << admitted.error().Message();
  auto found = store_->CancelAdmission(kCtx, "s", "codex", "turn-1", 2);
  ASSERT_TRUE(found) << found.error().Message();
  // Compares the whole admission, so a field lost between insert and lookup would fail here. The
  // empty transition id must come back as an empty string.
  EXPECT_EQ(*found, (TurnAdmission{.id = admitted->id,
                                   .idempotency_key = "turn-1",
                                   .session_id = "s",
                                   .ordinal = 1,
                                   .generation = 2,
                                   .host_id = "codex",
                                   .transition_id = "",
                                   .replayed = false,
                                   .request_fingerprint = kFingerprintA}));
  struct Case {
    const char* name;
    std::string session, host, key;
    int64_t generation;
  };
  // Each case departs from the stored admission in one argument. Session "t" has no row at all and
  // still gives a conflict.
  const Case cases[] = {
      {"another session", "t", "codex", "turn-1", 2},
      {"another host", "s", "claude_code", "turn-1", 2},
      {"another key", "s", "codex", "turn-2", 2},
      {"another generation", "s", "codex", "turn-1", 1},
  };
  for (const Case& c : cases) {
    auto refused = store_->CancelAdmission(kCtx, c.session, c.host, c.key, c.generation);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(errors::Is(refused.error(), kErrConflict))
        << c.name << ": " << refused.error().Message();
    EXPECT_FALSE(errors::Is(refused.error(), kErrNotFound)) << c.name;
  }
  // The session moved on past the admission's generation: the join refuses it.
  Exec("UPDATE runtime_sessions SET generation = 3 WHERE session_id = 's'");
  auto moved = store_->CancelAdmission(kCtx, "s", "codex", "turn-1", 2);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(errors::Is(moved.error(), kErrConflict)) << moved.error().Message();
  // No admission at all.
  ASSERT_TRUE(store_->ReleaseTurn(kCtx, "s", admitted->id));
  // Puts the session back at the admission's generation, so that the released row is the only
  // reason left for the refusal.
  Exec("UPDATE runtime_sessions SET generation = 2 WHERE session_id = 's'");
  auto gone = store_->CancelAdmission(kCtx, "s", "codex", "turn-1", 2);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), kErrConflict)) << gone.error().Message();
}

TEST_F(AdmissionsTest, ReplayComparesEveryFieldWithNullAsEmpty) {
  auto first = store_->AdmitTurn(kCtx, Base());
  ASSERT_TRUE(first) << first.error().Message();
  // The empty transition id is stored as NULL. The replay below has to read it back as empty, or
  // its comparison with the request would fail.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_turn_admissions WHERE transition_id IS NULL"), 1);
  // Moves the time on, so a replay that wrote the row again with a new admission time would no
  // longer match the snapshot.
  clock_.Set(kStartMS + 10);
  const std::string before = Snapshot();
  auto replay = store_->AdmitTurn(kCtx, Base());
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_TRUE(replay->replayed);
  // The replay must equal the first answer in everything but the flag.
  TurnAdmission expected = *first;
  expected.replayed = true;
  EXPECT_EQ(*replay, expected);
  EXPECT_EQ(Snapshot(), before);

  // Any field that differs is another turn.
  std::vector<std::function<void(TurnAdmissionRequest&)>> changes{
      [](auto& r) { r.request_fingerprint = kFingerprintB; },
      [](auto& r) { r.idempotency_key = "turn-2"; },
      [](auto& r) { r.bootstrap_transition_id = "rt_1"; },
      [](auto& r) { r.ordinal = 2; },
  };
  // Transition rt_1 does not exist and would be "not found" in the target check, so the conflict
  // shows that the existing admission is compared before the target is examined.
  for (auto& change : changes) {
    TurnAdmissionRequest request = Base();
    change(request);
    auto refused = store_->AdmitTurn(kCtx, request);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), kErrConflict)) << refused.error().Message();
  }
  // A generation moved on since the admission: no replay either.
  Exec("UPDATE runtime_sessions SET generation=3");
  TurnAdmissionRequest newer = Base();
  // The request now agrees with the session at 3, but the stored admission is still from
  // generation 2, so the comparison fails.
  newer.expected_generation = 3;
  auto moved = store_->AdmitTurn(kCtx, newer);
  EXPECT_TRUE(!moved && errors::Is(moved.error(), kErrConflict));

  ASSERT_TRUE(store_->ReleaseTurn(kCtx, "s", first->id));
  // The first release removed the row, so this one deletes nothing and has to say so.
  auto again = store_->ReleaseTurn(kCtx, "s", first->id);
  EXPECT_TRUE(!again && errors::Is(again.error(), kErrNotFound));
}

// A turn that names its fence gets past the pause, and its admission removes the pause, the permit
// and the revision together.
TEST_F(AdmissionsTest, FencedTurnConsumesPauseFenceAndPermit) {
  Exec("INSERT INTO runtime_continuity_pauses VALUES('s')");
  // The revision expects generation 1 while the session is at 2, so the two generations in the
  // history row can be told apart.
  AddFence("s", "policyfence_1", 1);
  AddPermit("s", "policyfence_1", "turn-1", kFingerprintA);
  TurnAdmissionRequest request = Base();
  request.continuity_fence_id = "policyfence_1";
  auto admitted = store_->AdmitTurn(kCtx, request);
  ASSERT_TRUE(admitted) << admitted.error().Message();
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_continuity_pauses"), 0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_continuity_turn_permits"), 0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revisions"), 0);
  // Key, fingerprint and expected generation come from the revision. The result generation is the
  // session's 2, and the completion time is the time of the admission.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revision_history WHERE session_id='s' "
                    "AND idempotency_key='key-policyfence_1' AND request_fingerprint=? "
                    "AND expected_generation=1 AND result_generation=2 AND completed_at_ms=?",
                    {Param(kFingerprintB), Param(kStartMS)}),
            1);
  // The permit went with the first admission, so the identical request stops at the permit check
  // and never reaches the replay comparison.
  auto repeated = store_->AdmitTurn(kCtx, request);
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(errors::Is(repeated.error(), kErrConflict));
}

TEST_F(AdmissionsTest, HistoryKeepsTheNewest4096WithTies) {
  // 4093 rows with distinct times, and three tied at the oldest time.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4093) "
      "INSERT INTO runtime_policy_revision_history SELECT 'bulk', 'k' || i, ?, 0, 0, 1000+i "
      "FROM n",
      {Param(kFingerprintA)});
  // The bulk rows have times 1001 to 5093, so these three at time 1 are the first to go. 4093 and
  // 3 make 4096, which fills the history exactly.
  Exec(
      "INSERT INTO runtime_policy_revision_history VALUES('s-b', 'k1', ?, 0, 0, 1), "
      "('s-a', 'k2', ?, 0, 0, 1), ('s-a', 'k1', ?, 0, 0, 1)",
      {Param(kFingerprintA), Param(kFingerprintA), Param(kFingerprintA)});
  ASSERT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revision_history"), 4096);
  // Lists the tied rows that are left as session/key in sorted order. Each entry is followed by a
  // space, which is why the expected strings end in one.
  auto tied = [&] {
    auto rows = raw_.With(platform::sync::Background())
                    .Query(
                        "SELECT session_id || '/' || idempotency_key FROM "
                        "runtime_policy_revision_history WHERE completed_at_ms=1 ORDER BY 1");
    std::string out;
    while (rows && *rows->Next()) out += *rows->Text(0) + " ";
    return out;
  };
  // Two sessions, each with its own fence and permit, give two fenced admissions that each add one
  // history row.
  for (const char* session : {"p1", "p2"}) {
    Exec("INSERT INTO runtime_sessions VALUES(?, 1, 2, 1)", {Param(session)});
    Exec("INSERT INTO runtime_segments VALUES(?, 1, 1, 'codex', 'active', 'h', NULL, 1, 1)",
         {Param(session)});
    AddFence(session, std::string("fence-") + session, 1);
    AddPermit(session, std::string("fence-") + session, "turn-1", kFingerprintA);
  }
  TurnAdmissionRequest request = Base();
  request.session_id = "p1";
  // These sessions are at generation 1, unlike the 2 that Base fills in.
  request.expected_generation = 1;
  request.continuity_fence_id = "fence-p1";
  ASSERT_TRUE(store_->AdmitTurn(kCtx, request));
  // The new row makes 4097 and the trim takes one away.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revision_history"), 4096);
  // Among equal times the row with the highest session went first: s-b/k1 is gone and both s-a
  // rows remain.
  EXPECT_EQ(tied(), "s-a/k1 s-a/k2 ");
  request.session_id = "p2";
  request.continuity_fence_id = "fence-p2";
  ASSERT_TRUE(store_->AdmitTurn(kCtx, request));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revision_history"), 4096);
  // Within one session the higher key goes next, so s-a/k2 is dropped and s-a/k1 stays.
  EXPECT_EQ(tied(), "s-a/k1 ");
  // Both newly recorded revisions survive, so the trim did not remove the rows that caused it.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revision_history WHERE session_id "
                    "IN ('p1','p2')"),
            2);
}

// The keep callback changes the table while recovery is running, to check that recovery deletes
// and reports only rows that are still as it read them.
TEST_F(AdmissionsTest, RecoveryReleasesOnlyWhatItRead) {
  for (const char* session : {"r1", "r2", "r3", "r4"}) {
    Exec("INSERT INTO runtime_sessions VALUES(?, 1, 2, 1)", {Param(session)});
    Exec("INSERT INTO runtime_segments VALUES(?, 1, 1, 'codex', 'active', 'h', NULL, 1, 1)",
         {Param(session)});
  }
  int64_t t = 0;
  // Admitted in an order that differs from the order of the names, one millisecond apart, so the
  // order in which keep is asked can be checked further down.
  for (const char* session : {"r3", "r1", "r2", "r4"}) {
    clock_.Set(kStartMS + ++t);
    TurnAdmissionRequest request = Base();
    request.session_id = session;
    request.expected_generation = 1;
    ASSERT_TRUE(store_->AdmitTurn(kCtx, request));
  }
  // Keeping everything needs no transaction: it succeeds while another connection holds the
  // write lock.
  {
    auto conn = raw_.Connection(platform::sync::Background());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec("BEGIN IMMEDIATE"));
    auto kept = store_->RecoverTurnAdmissions(kCtx, [](const TurnAdmission&) { return true; });
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_TRUE(kept->empty());
    // Gives up the write lock, which the recovery below needs for its deletes.
    ASSERT_TRUE(conn->Exec("ROLLBACK"));
  }
  std::vector<std::string> asked;
  // The callback can write through the same store because recovery opens its transaction only
  // after it has asked about all the rows.
  auto released = store_->RecoverTurnAdmissions(kCtx, [&](const TurnAdmission& a) {
    asked.push_back(a.session_id);
    if (a.session_id == "r1") {
      // Released by another task between the read and the delete.
      EXPECT_TRUE(store_->ReleaseTurn(kCtx, "r1", a.id));
    }
    if (a.session_id == "r2") {
      // Replaced by another admission of the same turn, admitted later.
      EXPECT_TRUE(store_->ReleaseTurn(kCtx, "r2", a.id));
      // The replacement has the same id, key and fingerprint as the row that was read. The later
      // admission time is what sets it apart, so the exact delete leaves it alone.
      clock_.Set(kStartMS + 50);
      TurnAdmissionRequest again = Base();
      again.session_id = "r2";
      again.expected_generation = 1;
      EXPECT_TRUE(store_->AdmitTurn(kCtx, again));
    }
    // Keeps only r3, so r1, r2 and r4 are all marked for release.
    return a.session_id == "r3";
  });
  ASSERT_TRUE(released) << released.error().Message();
  EXPECT_EQ(asked, (std::vector<std::string>{"r3", "r1", "r2", "r4"}));
  // Only r4 was still as read: the delete for r1 found no row and the one for r2 found a different
  // one.
  ASSERT_EQ(released->size(), 1u);
  EXPECT_EQ((*released)[0].session_id, "r4");
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_turn_admissions WHERE session_id='r2' AND "
                    "admitted_at_ms=?",
                    {Param(kStartMS + 50)}),
            1);
  // What remains is r3, which was kept, and the replacement for r2.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_turn_admissions"), 2);

  // A null callback makes an empty function, which is refused before anything is read.
  auto missing = store_->RecoverTurnAdmissions(kCtx, nullptr);
  EXPECT_TRUE(!missing && errors::Is(missing.error(), kErrInvalidRequest));
}

TEST_F(AdmissionsTest, LegacyIdentityCoverage) {
  Exec("INSERT INTO runtime_legacy_identity_fences VALUES('s', 3)");
  // One generation below the fence and one exactly at it, since the fence includes its own
  // generation.
  for (int64_t generation : {1, 3}) {
    auto covered = store_->CheckLegacyIdentityCoverage(kCtx, "s", generation);
    ASSERT_FALSE(covered);
    ExpectRefusal(covered.error(), {nullptr, "runtime_legacy_receipt_coverage"}, "fenced");
  }
  // The first generation above the fence, so work may run again after the session has moved on.
  EXPECT_TRUE(store_->CheckLegacyIdentityCoverage(kCtx, "s", 4));
  // Without a fence row even the lowest generation passes.
  EXPECT_TRUE(store_->CheckLegacyIdentityCoverage(kCtx, "unfenced", 1));
}

}  // namespace
}  // namespace darovidiz::sessionhost
