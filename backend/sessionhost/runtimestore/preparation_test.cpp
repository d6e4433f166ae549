/*
 * Exercises the life of a turn preparation in the runtime store: a claim by an owner, then retry
 * and take-over, cancel and finish, or transfer into a turn admission that is dispatched and
 * released. The fixture builds requests that match each other by default and writes rows with raw
 * SQL, so that a test can put the database into a state first and then call the store. Refusals
 * are compared by sentinel error or by fault code, and the table-driven tests also compare a
 * snapshot from before the call with one from after it. Time comes from a settable clock, which
 * lets the tests tell rewritten rows from untouched ones. Cases in one test share a database, so
 * their loops clear the tables before or after each round.
 */
#include <gtest/gtest.h>

#include "platform/oracle/oracle.h"
#include "sessionhost/fault.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

using sql::Param;

// The members are public because the case tables hold lambdas that take a PreparationTest& and
// call Exec, AddFence and AddPermit on it from outside the class.
class PreparationTest : public RuntimeStoreTest {
 public:
  // The defaults describe turn-1 of owner-1 on codex with fingerprint A, so two calls with the
  // same session and generation give the same request. An expected generation of 0 stands for the
  // first turn of a session, whether or not its row exists yet.
  BeginPreparationRequest Request(const std::string& session, int64_t expected,
                                  const std::string& key = "turn-1",
                                  const std::string& owner = "owner-1") {
    return {.session_id = session,
            .host_id = "codex",
            .idempotency_key = key,
            .request_fingerprint = kFingerprintA,
            .expected_generation = expected,
            .owner_id = owner,
            .continuity_fence_id = ""};
  }
  // Copies each identifying value from the preparation, because a transfer refuses an admission
  // request that differs from it in generation, host, ordinal, key, fingerprint or session. Tests
  // change one field of the result to provoke that refusal, or fill in the fence and bootstrap
  // ids, which start empty.
  TurnAdmissionRequest AdmissionFor(const TurnPreparation& p) {
    return {.continuity_fence_id = "",
            .session_id = p.session_id,
            .expected_generation = p.generation,
            .host_id = p.host_id,
            .ordinal = p.ordinal,
            .idempotency_key = p.idempotency_key,
            .bootstrap_transition_id = "",
            .request_fingerprint = p.request_fingerprint};
  }
  // Session "s" at generation 2 with segment 1 active on codex.
  void ActiveSession() {
    // The values after the id are generation 2 and next ordinal 2, so a request has to expect
    // generation 2 to be claimed on this session.
    Exec("INSERT INTO runtime_sessions VALUES('s', 2, 2, 1)");
    Exec("INSERT INTO runtime_segments VALUES('s', 1, 2, 'codex', 'active', 'h1', NULL, 1, 1)");
  }
  // The fence gets its own key and fingerprint B, unlike the turn, which uses fingerprint A. For
  // fence "f1" the key is "key-f1", which the history check looks for once the fence is settled.
  void AddFence(const std::string& fence, int64_t generation) {
    Exec("INSERT INTO runtime_policy_revisions VALUES('s', ?, ?, ?, ?, 5)",
         {Param(fence), Param("key-" + fence), Param(kFingerprintB), Param(generation)});
  }
  // A permit lets one turn through a fence: its key has to be that of the request. Fingerprint A
  // is used because Request sends it by default.
  void AddPermit(const std::string& fence, const std::string& key) {
    Exec("INSERT INTO runtime_continuity_turn_permits VALUES('s', ?, ?, ?)",
         {Param(fence), Param(key), Param(kFingerprintA)});
  }
  // The transition is always rt_1 of session "s", from ordinal 1 at expected generation 2, and the
  // stage text is stored as the phase too. Session "s" has to exist with the meaning the test
  // needs before this is called.
  void AddTransition(const std::string& stage, int64_t target) {
    Exec(
        "INSERT INTO runtime_transitions(transition_id, session_id, idempotency_key, "
        "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
        "target_ordinal, target_host_id, expected_generation, force_allowed, created_at_ms, "
        "updated_at_ms) VALUES('rt_1', 's', 'k', ?, 1, 'normal', ?, ?, 1, 'codex', ?, 'codex', "
        "2, 0, 1, 1)",
        {Param(kFingerprintA), Param(stage), Param(stage), Param(target)});
  }
};

// Describes a refusal in one of two ways: by sentinel, or by fault code with an optional detail. A
// Want with neither is only for admitted cases, which never reach ExpectRefusal.
struct Want {
  const errors::Error* sentinel = nullptr;
  const char* fault = nullptr;
  const char* detail = nullptr;
};

// A sentinel takes precedence and ends the check, so a code given beside it would not be compared.
// The function returns void because ASSERT_NE needs that; a failed assertion leaves only this
// helper, and the calling test goes on to its snapshot comparison.
void ExpectRefusal(const errors::Error& err, const Want& want) {
  if (want.sentinel != nullptr) {
    EXPECT_TRUE(errors::Is(err, *want.sentinel)) << err.Message();
    return;
  }
  const Fault* fault = AsFault(err);
  ASSERT_NE(fault, nullptr) << err.Message();
  EXPECT_EQ(fault->code, want.fault);
  EXPECT_EQ(fault->status, 409);
  // The detail is optional because the code alone identifies the fault; where it is given, the
  // whole text has to match.
  if (want.detail != nullptr) {
    EXPECT_EQ(fault->detail, want.detail);
  }
}

// Follows one turn from claim to release on a session that does not exist at the start, checking
// after each step what the other queries of the store report.
TEST_F(PreparationTest, FirstTurnClaimsTransfersDispatchesAndReleases) {
  // Only expected generation 0 may create a session. With 1 the claim is a conflict, and the count
  // below shows that the refused call left no session row behind.
  auto unknown = store_->BeginTurnPreparation(kCtx, Request("fresh", 1));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), kErrConflict));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_sessions"), 0);

  auto claimed = store_->BeginTurnPreparation(kCtx, Request("fresh", 0));
  ASSERT_TRUE(claimed) << claimed.error().Message();
  // The id is derived from session and key, not drawn at random, so a later claim of the same turn
  // arrives at the same id.
  EXPECT_EQ(claimed->id, Opaque("tp_", {"fresh", "turn-1"}));
  EXPECT_EQ(claimed->generation, 1);
  EXPECT_EQ(claimed->ordinal, 1);
  EXPECT_EQ(claimed->status, kPreparationRunning);
  EXPECT_EQ(claimed->owner_id, "owner-1");
  EXPECT_EQ(claimed->created_at_ms, kStartMS);
  auto session = store_->Get(kCtx, "fresh");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->generation, 1);
  // A claim alone already shows up as pending work on the session, before any admission exists.
  ASSERT_TRUE(session->pending);
  EXPECT_EQ(session->pending->host_id, "codex");
  // The claim created the segment with ordinal 1, so the next one to be handed out is 2.
  EXPECT_EQ(CountOf("SELECT next_ordinal FROM runtime_sessions"), 2);
  auto stored = store_->TurnPreparation(kCtx, "fresh", "turn-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *claimed);

  // The transfer replaces the preparation by an admission: afterwards the preparation is not
  // found, the dispatch state is prepared, and the session still counts as having pending work,
  // now because of the admission.
  auto admission =
      store_->TransferTurnPreparation(kCtx, *claimed, "owner-1", AdmissionFor(*claimed));
  ASSERT_TRUE(admission) << admission.error().Message();
  EXPECT_EQ(admission->id, Opaque("ta_", {"fresh", "turn-1"}));
  EXPECT_FALSE(admission->replayed);
  EXPECT_EQ(admission->generation, 1);
  auto gone = store_->TurnPreparation(kCtx, "fresh", "turn-1");
  EXPECT_TRUE(!gone && errors::Is(gone.error(), kErrNotFound));
  EXPECT_EQ(*store_->TurnDispatchState(kCtx, "fresh", admission->id), kDispatchPrepared);
  EXPECT_TRUE(*store_->HasPendingSessionWork(kCtx, "fresh"));

  ASSERT_TRUE(store_->MarkTurnDispatching(kCtx, "fresh", admission->id));
  EXPECT_EQ(*store_->TurnDispatchState(kCtx, "fresh", admission->id), kDispatchDispatching);
  // Marking an admission that is already dispatching succeeds again, so a repeated call does no
  // harm. A state that the store does not expect, such as 'odd', is a conflict instead.
  EXPECT_TRUE(store_->MarkTurnDispatching(kCtx, "fresh", admission->id));
  Exec("UPDATE runtime_turn_admissions SET dispatch_state='odd'");
  auto odd = store_->MarkTurnDispatching(kCtx, "fresh", admission->id);
  EXPECT_TRUE(!odd && errors::Is(odd.error(), kErrConflict));
  // Puts back the state that the marking had left, so that the release below starts from a regular
  // admission.
  Exec("UPDATE runtime_turn_admissions SET dispatch_state='dispatching'");

  // After the release the admission can no longer be found by id, and neither the session nor the
  // desktop has pending work.
  ASSERT_TRUE(store_->ReleaseTurn(kCtx, "fresh", admission->id));
  EXPECT_FALSE(*store_->HasPendingSessionWork(kCtx, "fresh"));
  EXPECT_FALSE(*store_->HasPendingDesktopWork(kCtx));
  auto missing = store_->MarkTurnDispatching(kCtx, "fresh", admission->id);
  EXPECT_TRUE(!missing && errors::Is(missing.error(), kErrNotFound));
  auto no_state = store_->TurnDispatchState(kCtx, "fresh", admission->id);
  EXPECT_TRUE(!no_state && errors::Is(no_state.error(), kErrNotFound));

  // The session is untouched by the turn: the next first turn claims it again.
  auto next = store_->BeginTurnPreparation(kCtx, Request("fresh", 0, "turn-2"));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->ordinal, 1);
}

// At start-up the switch-target preparations of other owners end: reserved ones fail, those that
// went further become unknown, all "owner_restarted" at the store's time; this owner's and the
// finished ones are left. The rows are written and read back with sqlite3.
TEST_F(PreparationTest, TargetPreparationsOfOtherOwnersEndAtStartUp) {
  // The order of this list fixes the expected output below: each owner gets one row for each
  // status in this order, numbered tp1 to tp8 for old-owner and tp9 to tp16 for this-owner.
  const char* statuses[] = {"reserved", "dispatched", "ready",    "unknown",
                            "claimed",  "failed",     "consumed", "retired"};
  std::string insert = "PRAGMA foreign_keys=OFF;";
  int n = 0;
  for (const char* owner : {"old-owner", "this-owner"}) {
    for (const char* status : statuses) {
      const std::string id = "tp" + std::to_string(++n);
      insert +=
          "INSERT INTO runtime_target_preparations (preparation_id, session_id, "
          "transition_id, host_id, generation, ordinal, lease_id, lease_generation, "
          "config_revision, owner_id, selection_digest, plan_digest, status, created_at_ms, "
          "updated_at_ms) VALUES ('" +
          id + "', 's1', 'tr-" + id + "', 'codex', 1, 1, 'lease-1', 1, " +
          "'switch-target-lifecycle-v1', '" + owner + "', 'sel', 'plan', '" + status + "', 5, 5);";
    }
  }
  ASSERT_TRUE(platform::oracle::RunCommand({"sqlite3", path_, insert}));
  // Moves the clock away from the 5 written as updated_at_ms, so that a row changed by the
  // recovery can be told from one left as it was.
  clock_.Set(kStartMS + 7);
  // The space makes the owner id malformed, which is refused as an invalid request before the
  // valid call is made.
  Status refused = store_->RecoverTargetPreparations(kCtx, "bad owner");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrInvalidRequest));
  Status done = store_->RecoverTargetPreparations(kCtx, "this-owner");
  ASSERT_TRUE(done) << done.error().Message();
  // All rows share created_at_ms 5, so the number in the id decides the order within an owner.
  // substr from position 3 turns "tp10" into 10; compared as text, tp10 would come before tp9.
  auto rows = platform::oracle::RunCommand(
      {"sqlite3", path_,
       "SELECT owner_id, status, reason_code, updated_at_ms FROM runtime_target_preparations "
       "ORDER BY owner_id, created_at_ms, CAST(substr(preparation_id, 3) AS INTEGER)"});
  ASSERT_TRUE(rows);
  const std::string t = std::to_string(kStartMS + 7);
  // Of the old owner's rows, reserved becomes failed, and dispatched, ready and claimed become
  // unknown. The row that was already unknown keeps its empty reason and its time 5, so it is not
  // written again.
  EXPECT_EQ(*rows, "old-owner|failed|owner_restarted|" + t +
                       "\n"
                       "old-owner|unknown|owner_restarted|" +
                       t +
                       "\n"
                       "old-owner|unknown|owner_restarted|" +
                       t +
                       "\n"
                       "old-owner|unknown||5\n"
                       "old-owner|unknown|owner_restarted|" +
                       t +
                       "\n"
                       "old-owner|failed||5\n"
                       "old-owner|consumed||5\n"
                       "old-owner|retired||5\n"
                       "this-owner|reserved||5\n"
                       "this-owner|dispatched||5\n"
                       "this-owner|ready||5\n"
                       "this-owner|unknown||5\n"
                       "this-owner|claimed||5\n"
                       "this-owner|failed||5\n"
                       "this-owner|consumed||5\n"
                       "this-owner|retired||5\n");
}

// Each case starts from the active session "s" at generation 2 and a request that would be
// admitted, then adds an obstacle through setup or change. Cases with two obstacles show which
// check comes first, since only the earlier one decides the error. A refused claim must leave the
// snapshot as it was.
TEST_F(PreparationTest, OrderedChecks) {
  struct Case {
    std::string name;
    std::function<void(PreparationTest&)> setup;
    std::function<void(BeginPreparationRequest&)> change;
    Want want;
    // When set, want is ignored and the claim has to succeed on the existing segment 1 at
    // generation 2.
    bool admitted = false;
  };
  auto none = [](PreparationTest&) {};
  auto same = [](BeginPreparationRequest&) {};
  const Want kInvalid{&kErrInvalidRequest};
  const Want kConflict{&kErrConflict};
  // The admission belongs to turn-0 while the request is for turn-1, so an admission of another
  // turn in the session is already enough for the collision.
  auto admission = [](PreparationTest& t) {
    t.Exec(
        "INSERT INTO runtime_turn_admissions VALUES('s', 'ta_1', 'turn-0', ?, 1, 2, "
        "'codex', NULL, 'dispatching', 1)",
        {Param(kFingerprintA)});
  };
  // Returns a setup function for a preparation with the given key and status. The inner lambda
  // captures by copy because it runs after this call has returned; the copied pointers stay valid
  // as they point to string literals.
  auto preparation = [](const char* key, const char* status) {
    return [=](PreparationTest& t) {
      t.Exec(
          "INSERT INTO runtime_turn_preparations VALUES('s', ?, 'codex', ?, ?, 2, 2, 1, "
          "NULL, ?, 'x', 1, 1)",
          {Param(Opaque("tp_", {"s", key})), Param(key), Param(kFingerprintA), Param(status)});
    };
  };
  // The session is at generation 2, so an expected 1 is stale, and an expected 0 is refused as
  // well because it is accepted only while a session is in its first generation. The malformed
  // requests come first and need no setup.
  const std::vector<Case> cases{
      {"bad session", none, [](auto& r) { r.session_id = ".s"; }, kInvalid},
      {"unknown host", none, [](auto& r) { r.host_id = "gemini"; }, kInvalid},
      {"bad key", none, [](auto& r) { r.idempotency_key = "k/1"; }, kInvalid},
      {"short fingerprint", none, [](auto& r) { r.request_fingerprint.pop_back(); }, kInvalid},
      {"negative generation", none, [](auto& r) { r.expected_generation = -1; }, kInvalid},
      {"bad owner", none, [](auto& r) { r.owner_id = ""; }, kInvalid},
      {"permit mismatch before the pause",
       [](PreparationTest& t) {
         // Two obstacles at once: the session is paused, and the permit is for turn-9 while the
         // request is for turn-1. The plain conflict shows that the permit is checked first;
         // otherwise the error would be continuity_paused.
         t.Exec("INSERT INTO runtime_continuity_pauses VALUES('s')");
         t.AddFence("f1", 2);
         t.AddPermit("f1", "turn-9");
       },
       [](auto& r) { r.continuity_fence_id = "f1"; }, kConflict},
      {"fence without fence id", [](PreparationTest& t) { t.AddFence("f1", 2); }, same, kConflict},
      {"pause",
       [](PreparationTest& t) { t.Exec("INSERT INTO runtime_continuity_pauses VALUES('s')"); },
       same,
       {nullptr, "continuity_paused", "A durable pause intent fences new provider preparation."}},
      {"unconfirmed reconnect",
       [](PreparationTest& t) {
         // The kind matters here: an open operation of this kind blocks a claim with a fault of
         // its own, which tells the caller to repeat the reconnect.
         t.Exec(
             "INSERT INTO runtime_legacy_operations VALUES('s', 'op', 'mcp_reconfiguration', "
             "NULL, NULL, ?, NULL, 2, 3, 0)",
             {Param(kFingerprintA)});
       },
       same,
       {nullptr, "runtime_teardown_uncertain",
        "Reconnect retirement is not confirmed. Retry the same reconnect before starting new "
        "work."}},
      {"front-goal rejection of the turn",
       [](PreparationTest& t) {
         // The rejection has the key of the requested turn, so its outcome is ambiguous and the
         // claim is refused. The next case has the same row for turn-0, which does not concern
         // turn-1, and is admitted.
         t.Exec("INSERT INTO runtime_front_goal_rejections VALUES('s', 'turn-1', 'codex', ?, 0)",
                {Param(kFingerprintA)});
       },
       same,
       {&kErrAmbiguous}},
      {"front-goal rejection of another turn",
       [](PreparationTest& t) {
         t.Exec("INSERT INTO runtime_front_goal_rejections VALUES('s', 'turn-0', 'codex', ?, 0)",
                {Param(kFingerprintA)});
       },
       same,
       {},
       true},
      {"admitted turn", admission, same, {&kErrAdmissionCollision}},
      {"admitted turn beside a matching preparation",
       [&](PreparationTest& t) {
         // A retryable preparation of the same turn could otherwise be taken over, as
         // RepeatRetryAndTakeOver shows. With the admission beside it the claim collides, so
         // admissions are looked at before the preparation is reused.
         admission(t);
         preparation("turn-1", "retryable")(t);
       },
       same,
       {&kErrAdmissionCollision}},
      {"another request's preparation", preparation("turn-0", "retryable"), same, kConflict},
      {"cancelled preparation of the same request", preparation("turn-1", "cancelled"), same,
       kConflict},
      {"stale generation", none, [](auto& r) { r.expected_generation = 1; }, kConflict},
      {"expected 0 past the first generation", none, [](auto& r) { r.expected_generation = 0; },
       kConflict},
      {"segment of another host",
       [](PreparationTest& t) { t.Exec("UPDATE runtime_segments SET host_id='claude_code'"); },
       same, kConflict},
      {"no current segment",
       [](PreparationTest& t) { t.Exec("UPDATE runtime_segments SET status='sealed'"); },
       same,
       {&kErrNotFound}},
      {"exact permit under fence and pause",
       [](PreparationTest& t) {
         // The pause and the fence would each refuse an ordinary turn. The request names fence f1
         // and the permit has its key turn-1, which lets it through both.
         t.Exec("INSERT INTO runtime_continuity_pauses VALUES('s')");
         t.AddFence("f1", 2);
         t.AddPermit("f1", "turn-1");
       },
       [](auto& r) { r.continuity_fence_id = "f1"; },
       {},
       true},
  };
  // Clears the tables that the cases write to, with the rows that belong to a session removed
  // before the session itself. A case that writes to a further table has to add it to this list,
  // or its rows leak into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table :
         {"runtime_turn_preparations", "runtime_turn_admissions", "runtime_legacy_operations",
          "runtime_continuity_pauses", "runtime_continuity_turn_permits",
          "runtime_policy_revisions", "runtime_front_goal_rejections", "runtime_segments",
          "runtime_sessions"}) {
      Exec("DELETE FROM " + std::string(table));
    }
    ActiveSession();
    // Runs after ActiveSession because several setups update the segment it inserts.
    c.setup(*this);
    BeginPreparationRequest request = Request("s", 2);
    c.change(request);
    // Taken after the setup, so that the comparison covers only what the claim itself writes.
    const std::string before = Snapshot();
    auto got = store_->BeginTurnPreparation(kCtx, request);
    if (c.admitted) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->ordinal, 1);
      EXPECT_EQ(got->generation, 2);
    } else {
      ASSERT_FALSE(got);
      ExpectRefusal(got.error(), c.want);
      EXPECT_EQ(Snapshot(), before);
    }
  }
}

// Another turn's preparation holds the session, in each of its states: the refusal names that
// turn (its key, turn id, generation and phase), so that a client can settle it, and stays a
// conflict for the host.
TEST_F(PreparationTest, AnotherTurnsPreparationIsNamedByTheRefusal) {
  // Pairs the stored status of the preparation with the phase that the refusal reports; the two
  // vocabularies differ, for example cancelled is reported as stopping until the preparation is
  // finished.
  for (const auto& [status, phase] :
       std::vector<std::pair<std::string, std::string>>{{"running", "preparing"},
                                                        {"retryable", "preparation_retryable"},
                                                        {"cancelled", "stopping"}}) {
    SCOPED_TRACE(status);
    Exec("DELETE FROM runtime_turn_preparations");
    Exec("DELETE FROM runtime_segments");
    Exec("DELETE FROM runtime_sessions");
    ActiveSession();
    Exec(
        "INSERT INTO runtime_turn_preparations VALUES('s', ?, 'codex', 'turn-0', ?, 2, 2, 1, "
        "NULL, ?, 'x', 1, 1)",
        {Param(Opaque("tp_", {"s", "turn-0"})), Param(kFingerprintA), Param(status)});
    const std::string before = Snapshot();
    auto got = store_->BeginTurnPreparation(kCtx, Request("s", 2));
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), kErrConflict));
    // One error answers three questions: it is a conflict by sentinel, it can be read as the
    // specific fault with the turn's data, and AsFault gives that same object rather than a second
    // one.
    const auto* named = errors::As<UnresolvedTurnFault>(got.error());
    ASSERT_NE(named, nullptr) << got.error().Message();
    EXPECT_EQ(AsFault(got.error()), named);
    EXPECT_EQ(named->code, "runtime_turn_unresolved");
    EXPECT_EQ(named->status, 409);
    EXPECT_EQ(named->idempotency_key, "turn-0");
    // The turn id is derived from session and key like the preparation id, only with the prefix
    // "turn_", so a client can be told of it although the turn has not been admitted.
    EXPECT_EQ(named->turn_id, Opaque("turn_", {"s", "turn-0"}));
    EXPECT_EQ(named->generation, 2);
    EXPECT_EQ(named->phase, phase);
    EXPECT_EQ(Snapshot(), before);
  }
}

// Both segments are on codex at generation 2, so either would fit the request. The claim has to
// take ordinal 2, the one being prepared, and not the active ordinal 1.
TEST_F(PreparationTest, PreparingSegmentComesBeforeActive) {
  ActiveSession();
  Exec(
      "INSERT INTO runtime_segments VALUES('s', 2, 2, 'codex', 'preparing', NULL, "
      "'policy_route_rebind', 1, 1)");
  auto got = store_->BeginTurnPreparation(kCtx, Request("s", 2));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ordinal, 2);
}

// The rows have the shape that a first claim leaves behind: generation 1, next ordinal 2 and one
// preparing segment without a handle or reason. Expected generation 0 would be accepted on them,
// so it is the open transition that causes the conflict.
TEST_F(PreparationTest, FirstTurnNeedsAPristineSegmentWithoutOpenTransition) {
  Exec("INSERT INTO runtime_sessions VALUES('s', 1, 2, 1)");
  Exec("INSERT INTO runtime_segments VALUES('s', 1, 1, 'codex', 'preparing', NULL, NULL, 1, 1)");
  AddTransition("preparing", 2);
  auto open = store_->BeginTurnPreparation(kCtx, Request("s", 0));
  EXPECT_TRUE(!open && errors::Is(open.error(), kErrConflict));
  // The same session claimed with its generation is not the first-turn case.
  EXPECT_TRUE(store_->BeginTurnPreparation(kCtx, Request("s", 1)));
}

// Covers a repeated claim while the first is running, the owner's handing back through a retry,
// and the take-over by a second owner.
TEST_F(PreparationTest, RepeatRetryAndTakeOver) {
  auto first = store_->BeginTurnPreparation(kCtx, Request("s", 0));
  ASSERT_TRUE(first);
  // The optional third argument receives the preparation that is already running, so that a caller
  // refused with kErrPreparationRunning can still see who holds the turn.
  TurnPreparation running;
  auto repeat = store_->BeginTurnPreparation(kCtx, Request("s", 0, "turn-1", "owner-2"), &running);
  ASSERT_FALSE(repeat);
  EXPECT_TRUE(errors::Is(repeat.error(), kErrPreparationRunning));
  EXPECT_EQ(repeat.error().Message(), "turn preparation is already running");
  EXPECT_EQ(running, *first);
  // Each change makes the request a different one, which is a conflict and not a repeat. That
  // includes expected generation 1: the session is at 1 by now, but the claim was made with 0, and
  // a repeat has to send the same value.
  for (auto change : std::vector<std::function<void(BeginPreparationRequest&)>>{
           [](auto& r) { r.idempotency_key = "turn-2"; },
           [](auto& r) { r.request_fingerprint = kFingerprintB; },
           [](auto& r) { r.host_id = "claude_code"; },
           [](auto& r) { r.expected_generation = 1; }}) {
    BeginPreparationRequest other = Request("s", 0);
    change(other);
    auto refused = store_->BeginTurnPreparation(kCtx, other);
    EXPECT_TRUE(!refused && errors::Is(refused.error(), kErrConflict));
  }

  // Only the current owner may hand a preparation back, and the reason has to be well formed:
  // "Retry" is refused as an invalid request.
  auto wrong_owner =
      store_->RetryTurnPreparation(kCtx, first->id, "owner-2", "preparation_retryable");
  EXPECT_TRUE(!wrong_owner && errors::Is(wrong_owner.error(), kErrConflict));
  auto bad_reason = store_->RetryTurnPreparation(kCtx, first->id, "owner-1", "Retry");
  EXPECT_TRUE(!bad_reason && errors::Is(bad_reason.error(), kErrInvalidRequest));
  clock_.Set(kStartMS + 10);
  ASSERT_TRUE(store_->RetryTurnPreparation(kCtx, first->id, "owner-1", "preparation_retryable"));
  auto retryable = store_->TurnPreparation(kCtx, "s", "turn-1");
  ASSERT_TRUE(retryable);
  EXPECT_EQ(retryable->status, kPreparationRetryable);
  EXPECT_EQ(retryable->owner_id, "");
  EXPECT_EQ(retryable->reason_code, "preparation_retryable");
  // The first retry cleared the owner and ended the running state, so the former owner cannot hand
  // the preparation back again.
  auto twice = store_->RetryTurnPreparation(kCtx, first->id, "owner-1", "preparation_retryable");
  EXPECT_TRUE(!twice && errors::Is(twice.error(), kErrConflict));

  // The stale copy of the first owner cannot be transferred once another takes over.
  clock_.Set(kStartMS + 20);
  auto taken = store_->BeginTurnPreparation(kCtx, Request("s", 0, "turn-1", "owner-2"));
  ASSERT_TRUE(taken) << taken.error().Message();
  // A take-over continues the same preparation: id and creation time stay, while owner and update
  // time change and the reason is cleared.
  EXPECT_EQ(taken->id, first->id);
  EXPECT_EQ(taken->owner_id, "owner-2");
  EXPECT_EQ(taken->status, kPreparationRunning);
  EXPECT_EQ(taken->reason_code, "");
  EXPECT_EQ(taken->created_at_ms, kStartMS);
  EXPECT_EQ(taken->updated_at_ms, kStartMS + 20);
  EXPECT_EQ(*store_->TurnPreparation(kCtx, "s", "turn-1"), *taken);
  // Even with the owner corrected, the old copy differs from the stored row, for instance in
  // updated_at_ms, kStartMS against kStartMS + 20. A transfer therefore needs the copy returned by
  // the latest claim.
  TurnPreparation stale = *first;
  stale.owner_id = "owner-2";
  auto transfer = store_->TransferTurnPreparation(kCtx, stale, "owner-2", AdmissionFor(stale));
  EXPECT_TRUE(!transfer && errors::Is(transfer.error(), kErrConflict));
  // The reverse case: the copy is current, but owner-1 no longer owns the preparation.
  auto other_owner = store_->TransferTurnPreparation(kCtx, *taken, "owner-1", AdmissionFor(*taken));
  EXPECT_TRUE(!other_owner && errors::Is(other_owner.error(), kErrConflict));
  EXPECT_TRUE(store_->TransferTurnPreparation(kCtx, *taken, "owner-2", AdmissionFor(*taken)));
}

// Ending a turn takes two steps. Cancel stops the preparation but keeps its hold on the session;
// finish removes it, and on an untouched first session leaves a mark on the segment that the next
// claim clears.
TEST_F(PreparationTest, CancelFinishAndThePristineMark) {
  auto claimed = store_->BeginTurnPreparation(kCtx, Request("s", 0));
  ASSERT_TRUE(claimed);
  // Finish acts only on a cancelled preparation; a running one is reported as not found and stays
  // as it is.
  auto running_finish = store_->FinishTurnPreparation(kCtx, claimed->id);
  EXPECT_TRUE(!running_finish && errors::Is(running_finish.error(), kErrNotFound));
  // Generation 2 is neither the expected 0 nor the recorded 1. A wrong generation or host for an
  // existing key is a conflict, while an unknown key is not found.
  auto wrong_generation = store_->CancelTurnPreparation(kCtx, "s", "codex", "turn-1", 2);
  EXPECT_TRUE(!wrong_generation && errors::Is(wrong_generation.error(), kErrConflict));
  auto wrong_host = store_->CancelTurnPreparation(kCtx, "s", "claude_code", "turn-1", 0);
  EXPECT_TRUE(!wrong_host && errors::Is(wrong_host.error(), kErrConflict));
  auto none = store_->CancelTurnPreparation(kCtx, "s", "codex", "turn-9", 0);
  EXPECT_TRUE(!none && errors::Is(none.error(), kErrNotFound));

  clock_.Set(kStartMS + 5);
  // The generation recorded at the claim (1) is accepted as well as the expected one (0).
  auto cancelled = store_->CancelTurnPreparation(kCtx, "s", "codex", "turn-1", 1);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->status, kPreparationCancelled);
  EXPECT_EQ(cancelled->reason_code, "user_cancelled");
  EXPECT_EQ(cancelled->owner_id, "");
  EXPECT_EQ(cancelled->updated_at_ms, kStartMS + 5);
  // Moves the clock on so that a second write would show: the repeated cancel has to return the
  // row with the time kStartMS + 5 of the first.
  clock_.Set(kStartMS + 9);
  auto again = store_->CancelTurnPreparation(kCtx, "s", "codex", "turn-1", 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *cancelled);
  // Until it is finished, the cancelled preparation keeps other turns out, cannot be transferred
  // and counts as pending work.
  auto blocked = store_->BeginTurnPreparation(kCtx, Request("s", 0, "turn-2"));
  EXPECT_TRUE(!blocked && errors::Is(blocked.error(), kErrConflict));
  auto transfer =
      store_->TransferTurnPreparation(kCtx, *cancelled, "owner-1", AdmissionFor(*cancelled));
  EXPECT_TRUE(!transfer && errors::Is(transfer.error(), kErrConflict));
  EXPECT_TRUE(*store_->HasPendingSessionWork(kCtx, "s"));

  // Removes the preparation and records on the segment that its initial preparation was cancelled,
  // which frees the session for another turn.
  ASSERT_TRUE(store_->FinishTurnPreparation(kCtx, claimed->id));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE reason_code="
                    "'initial_preparation_cancelled'"),
            1);
  EXPECT_FALSE(*store_->HasPendingSessionWork(kCtx, "s"));
  auto second = store_->FinishTurnPreparation(kCtx, claimed->id);
  EXPECT_TRUE(!second && errors::Is(second.error(), kErrNotFound));
  // The row no longer exists, so the transfer is not found. Before the finish the same attempt was
  // a conflict, because the cancelled row was still there.
  auto finished_transfer =
      store_->TransferTurnPreparation(kCtx, *claimed, "owner-1", AdmissionFor(*claimed));
  EXPECT_TRUE(!finished_transfer && errors::Is(finished_transfer.error(), kErrNotFound));

  auto next = store_->BeginTurnPreparation(kCtx, Request("s", 1, "turn-2"));
  ASSERT_TRUE(next) << next.error().Message();
  // The new claim has reset the segment's reason to NULL, so the mark does not outlive the
  // cancelled turn.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE reason_code IS NULL"), 1);
}

// The mark says that nothing but the cancelled preparation ever happened on the session. Each
// statement here breaks that in one way, and finish then has to succeed without marking the
// segment.
TEST_F(PreparationTest, PristineMarkOnlyOnAnUntouchedSession) {
  // The statements rely on what a first claim creates: generation 1, segment 1 and next ordinal 2.
  // The transition is in the failed stage, so even one that is over counts as a touch, and next
  // ordinal 3 means that a second segment was handed out.
  const std::vector<std::pair<std::string, std::string>> touches{
      {"dispatch selection",
       "INSERT INTO runtime_dispatch_selections VALUES('s', 'codex', 1, 'm', '', '', 0, 0, NULL, "
       "'')"},
      {"transition",
       "INSERT INTO runtime_transitions(transition_id, session_id, idempotency_key, "
       "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
       "expected_generation, force_allowed, created_at_ms, updated_at_ms) VALUES('rt', 's', 'k', "
       "'f', 1, 'normal', 'failed', 'failed', 1, 'codex', 1, 0, 1, 1)"},
      {"provider handle", "UPDATE runtime_segments SET provider_handle='h'"},
      {"second ordinal", "UPDATE runtime_sessions SET next_ordinal=3"},
  };
  for (const auto& [name, statement] : touches) {
    SCOPED_TRACE(name);
    // Deleting the session is relied on to remove its dependent rows too, so that the claim below
    // starts again from expected generation 0.
    Exec("DELETE FROM runtime_sessions");
    auto claimed = store_->BeginTurnPreparation(kCtx, Request("s", 0));
    ASSERT_TRUE(claimed) << claimed.error().Message();
    ASSERT_TRUE(store_->CancelTurnPreparation(kCtx, "s", "codex", "turn-1", 0));
    // Applied after the cancel and before the finish, since it is the finish that decides about
    // the mark.
    Exec(statement);
    ASSERT_TRUE(store_->FinishTurnPreparation(kCtx, claimed->id));
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE reason_code IS NOT NULL"), 0);
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_turn_preparations"), 0);
  }
}

// Compares the two ways to finish a cancelled turn that came in through a fence.
// FinishTurnPreparation leaves the fence and its permit in place; FinishCancelledPreparation also
// removes both and writes the fence to the history.
TEST_F(PreparationTest, FinishingACancelledFencedTurnSettlesItsFence) {
  ActiveSession();
  Exec("INSERT INTO runtime_continuity_pauses VALUES('s')");
  // The round without settling has to come first. The history is not cleared between rounds, so an
  // entry from a settling round would still be there when the other round expects none.
  for (bool settle : {false, true}) {
    SCOPED_TRACE(settle);
    AddFence("f1", 2);
    AddPermit("f1", "turn-1");
    BeginPreparationRequest request = Request("s", 2);
    request.continuity_fence_id = "f1";
    auto claimed = store_->BeginTurnPreparation(kCtx, request);
    ASSERT_TRUE(claimed) << claimed.error().Message();
    ASSERT_TRUE(store_->CancelTurnPreparation(kCtx, "s", "codex", "turn-1", 2));
    ASSERT_TRUE(settle ? store_->FinishCancelledPreparation(kCtx, claimed->id)
                       : store_->FinishTurnPreparation(kCtx, claimed->id));
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revisions"), settle ? 0 : 1);
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_continuity_turn_permits"), settle ? 0 : 1);
    // Settling does not move the generation: the history entry has 2 both as the expected and as
    // the resulting generation.
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revision_history WHERE "
                      "expected_generation=2 AND result_generation=2 AND "
                      "idempotency_key='key-f1'"),
              settle ? 1 : 0);
    // The pause stays either way.
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_continuity_pauses"), 1);
    // The first round leaves the permit and the fence behind, and the next round inserts rows with
    // the same ids.
    Exec("DELETE FROM runtime_continuity_turn_permits");
    Exec("DELETE FROM runtime_policy_revisions");
  }
}

// The sessions are claimed in the order c, a, b at kStartMS + 1, + 2 and + 3, so the expected
// order can only come from the creation time and not from the names.
TEST_F(PreparationTest, RecoveryMakesRunningRetryableOldestFirst) {
  for (const char* s : {"c", "a", "b"}) {
    clock_.Set(clock_.Get() + 1);
    ASSERT_TRUE(store_->BeginTurnPreparation(kCtx, Request(s, 0)));
  }
  ASSERT_TRUE(store_->CancelTurnPreparation(kCtx, "a", "codex", "turn-1", 0));
  // Only c is still running after this. Recovery returns the cancelled and the retryable
  // preparation too, but leaves their reasons and times alone.
  ASSERT_TRUE(store_->RetryTurnPreparation(kCtx, Opaque("tp_", {"b", "turn-1"}), "owner-1",
                                           "preparation_retryable"));
  clock_.Set(kStartMS + 100);
  auto recovered = store_->RecoverTurnPreparations(kCtx);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  ASSERT_EQ(recovered->size(), 3u);
  const auto& all = *recovered;
  EXPECT_EQ(all[0].session_id, "c");
  EXPECT_EQ(all[0].status, kPreparationRetryable);
  EXPECT_EQ(all[0].reason_code, "process_recovery");
  EXPECT_EQ(all[0].owner_id, "");
  EXPECT_EQ(all[0].updated_at_ms, kStartMS + 100);
  EXPECT_EQ(all[1].session_id, "a");
  EXPECT_EQ(all[1].status, kPreparationCancelled);
  EXPECT_EQ(all[1].reason_code, "user_cancelled");
  EXPECT_EQ(all[2].session_id, "b");
  EXPECT_EQ(all[2].reason_code, "preparation_retryable");
  // The preparation of b was last written at kStartMS + 3; a value of kStartMS + 100 would mean
  // that the recovery had written it again.
  EXPECT_LT(all[2].updated_at_ms, kStartMS + 100);
}

// First come requests that do not match the preparation, which are invalid whatever the database
// holds. Then come changes to the database between claim and transfer, which show that the
// transfer checks the session again and does not rely on the claim.
TEST_F(PreparationTest, TransferChecks) {
  ActiveSession();
  auto claimed = store_->BeginTurnPreparation(kCtx, Request("s", 2));
  ASSERT_TRUE(claimed);
  // These refusals leave the preparation unharmed, so one claim serves all the changes.
  for (auto change : std::vector<std::function<void(TurnAdmissionRequest&)>>{
           [](auto& r) { r.expected_generation = 1; }, [](auto& r) { r.host_id = "claude_code"; },
           [](auto& r) { r.ordinal = 2; }, [](auto& r) { r.idempotency_key = "turn-2"; },
           [](auto& r) { r.request_fingerprint = kFingerprintB; },
           [](auto& r) { r.session_id = "t"; }}) {
    TurnAdmissionRequest request = AdmissionFor(*claimed);
    change(request);
    auto refused = store_->TransferTurnPreparation(kCtx, *claimed, "owner-1", request);
    EXPECT_TRUE(!refused && errors::Is(refused.error(), kErrInvalidRequest));
  }
  auto bad_owner =
      store_->TransferTurnPreparation(kCtx, *claimed, "owner 1", AdmissionFor(*claimed));
  EXPECT_TRUE(!bad_owner && errors::Is(bad_owner.error(), kErrInvalidRequest));

  struct Case {
    std::string name;
    std::string setup;
    std::string fence;
    Want want;
  };
  // The obstacles resemble those of a claim, but the errors are not all the same: an unconfirmed
  // reconnect is a plain conflict here, and the pause speaks of provider work instead of
  // preparation. The fence is refused both when the request does not name it and when it names it
  // without a permit.
  const std::vector<Case> cases{
      {"generation moved", "UPDATE runtime_sessions SET generation=3", "", {&kErrConflict}},
      {"unconfirmed reconnect",
       "INSERT INTO runtime_legacy_operations VALUES('s', 'op', 'mcp_reconfiguration', NULL, "
       "NULL, 'f', NULL, 2, 3, 0)",
       "",
       {&kErrConflict}},
      {"admission",
       "INSERT INTO runtime_turn_admissions VALUES('s', 'ta_0', 'turn-0', 'f', 1, 2, 'codex', "
       "NULL, 'dispatching', 1)",
       "",
       {&kErrConflict}},
      {"fence",
       "INSERT INTO runtime_policy_revisions VALUES('s', 'f1', 'k', 'f', 2, 1)",
       "",
       {&kErrConflict}},
      {"pause",
       "INSERT INTO runtime_continuity_pauses VALUES('s')",
       "",
       {nullptr, "continuity_paused", "A durable pause intent fences new provider work."}},
      {"fence id without permit",
       "INSERT INTO runtime_policy_revisions VALUES('s', 'f1', 'k', 'f', 2, 1)",
       "f1",
       {&kErrConflict}},
      {"segment gone", "DELETE FROM runtime_segments", "", {&kErrNotFound}},
      {"segment of another host",
       "UPDATE runtime_segments SET host_id='claude_code'",
       "",
       {&kErrConflict}},
      {"segment suspended", "UPDATE runtime_segments SET status='suspended'", "", {&kErrConflict}},
      {"open transition",
       "INSERT INTO runtime_transitions(transition_id, session_id, idempotency_key, "
       "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
       "expected_generation, force_allowed, created_at_ms, updated_at_ms) VALUES('rt', 's', 'k', "
       "'f', 1, 'normal', 'quiescing', 'quiescing', 1, 'codex', 2, 0, 1, 1)",
       "",
       {&kErrConflict}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table :
         {"runtime_turn_preparations", "runtime_turn_admissions", "runtime_legacy_operations",
          "runtime_continuity_pauses", "runtime_policy_revisions", "runtime_transitions",
          "runtime_segments", "runtime_sessions"}) {
      Exec("DELETE FROM " + std::string(table));
    }
    ActiveSession();
    // The claim is made before the setup runs, since most of these obstacles would already stop
    // the claim. It is repeated in each round because the clearing above removes the previous
    // preparation.
    claimed = store_->BeginTurnPreparation(kCtx, Request("s", 2));
    ASSERT_TRUE(claimed) << claimed.error().Message();
    Exec(c.setup);
    TurnAdmissionRequest request = AdmissionFor(*claimed);
    request.continuity_fence_id = c.fence;
    const std::string before = Snapshot();
    auto got = store_->TransferTurnPreparation(kCtx, *claimed, "owner-1", request);
    ASSERT_FALSE(got);
    ExpectRefusal(got.error(), c.want);
    EXPECT_EQ(Snapshot(), before);
  }
  // The last case leaves an open transition and its preparation behind. Deleting the session is
  // relied on to take them and the segment along, so that ActiveSession can insert segment 1 again
  // and the transfer meets no obstacle.
  Exec("DELETE FROM runtime_sessions");
  ActiveSession();
  claimed = store_->BeginTurnPreparation(kCtx, Request("s", 2));
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(store_->TransferTurnPreparation(kCtx, *claimed, "owner-1", AdmissionFor(*claimed)));
}

// Shows which turns may enter a segment that is still being prepared while the previous one winds
// down, and what an admitted turn does to the fence it passes.
TEST_F(PreparationTest, TransferOntoPreparingSegmentsAndThroughFences) {
  ActiveSession();
  // Runs before segment 2 is inserted, so it changes segment 1 only.
  Exec("UPDATE runtime_segments SET status='quiescing'");
  Exec(
      "INSERT INTO runtime_segments VALUES('s', 2, 2, 'codex', 'preparing', NULL, "
      "'forced_interruption', 1, 1)");
  auto claimed = store_->BeginTurnPreparation(kCtx, Request("s", 2));
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->ordinal, 2);
  // The reason was there for the claim and is removed before the transfer. Without a reason and
  // without a bootstrap transition, the preparing segment does not take the turn.
  Exec("UPDATE runtime_segments SET reason_code=NULL WHERE ordinal=2");
  auto plain = store_->TransferTurnPreparation(kCtx, *claimed, "owner-1", AdmissionFor(*claimed));
  EXPECT_TRUE(!plain && errors::Is(plain.error(), kErrConflict));

  // A switch target in packaging takes its bootstrap turn while the switch is open.
  AddTransition("packaging", 2);
  // The bootstrap request names the transition whose target ordinal 2 is the ordinal of the claim.
  TurnAdmissionRequest bootstrap = AdmissionFor(*claimed);
  bootstrap.bootstrap_transition_id = "rt_1";
  // The same transition in the verifying stage no longer takes a bootstrap turn, which is a
  // conflict; an id without a row is not found. Both refusals keep the preparation, so the
  // transfer below can still use it.
  Exec("UPDATE runtime_transitions SET stage='verifying'");
  auto late = store_->TransferTurnPreparation(kCtx, *claimed, "owner-1", bootstrap);
  EXPECT_TRUE(!late && errors::Is(late.error(), kErrConflict));
  Exec("UPDATE runtime_transitions SET stage='packaging'");
  bootstrap.bootstrap_transition_id = "rt_9";
  auto unknown = store_->TransferTurnPreparation(kCtx, *claimed, "owner-1", bootstrap);
  EXPECT_TRUE(!unknown && errors::Is(unknown.error(), kErrNotFound));
  bootstrap.bootstrap_transition_id = "rt_1";

  // Through the continuity fence: the pause, permit and fence go, the history remembers it.
  Exec("INSERT INTO runtime_continuity_pauses VALUES('s')");
  AddFence("f1", 2);
  AddPermit("f1", "turn-1");
  bootstrap.continuity_fence_id = "f1";
  // Only here are all conditions met together: a transition in packaging, its right id, and a
  // permit for this key. Unlike FinishCancelledPreparation, which keeps the pause, a successful
  // transfer removes the pause as well.
  auto admitted = store_->TransferTurnPreparation(kCtx, *claimed, "owner-1", bootstrap);
  ASSERT_TRUE(admitted) << admitted.error().Message();
  EXPECT_EQ(admitted->transition_id, "rt_1");
  EXPECT_EQ(admitted->ordinal, 2);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_turn_admissions WHERE transition_id='rt_1' "
                    "AND dispatch_state='prepared'"),
            1);
  // Counts cannot be negative, so a sum of 0 means that each of the tables is empty.
  EXPECT_EQ(CountOf("SELECT (SELECT COUNT(*) FROM runtime_continuity_pauses) + "
                    "(SELECT COUNT(*) FROM runtime_continuity_turn_permits) + "
                    "(SELECT COUNT(*) FROM runtime_policy_revisions)"),
            0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_policy_revision_history WHERE "
                    "result_generation=2"),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_turn_preparations"), 0);
}

// The two probes do not look at the same things: one answers for a single session, the other for
// the whole desktop, and some work is visible only to the second.
TEST_F(PreparationTest, PendingWorkProbes) {
  EXPECT_FALSE(*store_->HasPendingDesktopWork(kCtx));
  auto bad = store_->HasPendingSessionWork(kCtx, "");
  EXPECT_TRUE(!bad && errors::Is(bad.error(), kErrInvalidRequest));
  ActiveSession();
  // Acknowledged and failed are final stages, so a transition in either is not pending work.
  for (const char* stage : {"acknowledged", "failed"}) {
    Exec("DELETE FROM runtime_transitions");
    AddTransition(stage, 2);
    EXPECT_FALSE(*store_->HasPendingSessionWork(kCtx, "s")) << stage;
    EXPECT_FALSE(*store_->HasPendingDesktopWork(kCtx)) << stage;
  }
  // An open operation of another kind than a reconnect keeps the desktop busy but does not count
  // for its own session. Once completed_at_ms is set it no longer counts at all.
  Exec(
      "INSERT INTO runtime_legacy_operations VALUES('s', 'op', 'other_kind', NULL, NULL, 'f', "
      "NULL, 1, 1, 0)");
  EXPECT_TRUE(*store_->HasPendingDesktopWork(kCtx));
  EXPECT_FALSE(*store_->HasPendingSessionWork(kCtx, "s"));
  Exec("UPDATE runtime_legacy_operations SET completed_at_ms=5");
  EXPECT_FALSE(*store_->HasPendingDesktopWork(kCtx));
  // A fence counts for both probes, but only for the session it is on: the probe for "other" stays
  // false.
  AddFence("f1", 2);
  EXPECT_TRUE(*store_->HasPendingSessionWork(kCtx, "s"));
  EXPECT_TRUE(*store_->HasPendingDesktopWork(kCtx));
  EXPECT_FALSE(*store_->HasPendingSessionWork(kCtx, "other"));
}

// The rejection fence of a turn key: the row's settled flag for exactly that host and
// fingerprint, -1 without a row (also for another key or session), a conflict for a row of the
// key that names another host or fingerprint. A row needs no runtime session.
TEST_F(PreparationTest, FrontGoalRejectionFence) {
  // The last value is the settled flag: 0 for turn-1 and 1 for turn-2. No session is inserted, so
  // the rows have to stand on their own.
  Exec("INSERT INTO runtime_front_goal_rejections VALUES('s', 'turn-1', 'codex', ?, 0)",
       {Param(kFingerprintA)});
  Exec("INSERT INTO runtime_front_goal_rejections VALUES('s', 'turn-2', 'codex', ?, 1)",
       {Param(kFingerprintA)});
  struct Case {
    const char* name;
    const char* session;
    const char* host;
    const char* key;
    const std::string& fingerprint;
    // The value is not looked at in conflict cases. Otherwise 0 and -1 have to be told apart: 0 is
    // a rejection that is reserved but not settled, -1 means that there is none.
    int64_t fence;  // when no conflict
    bool conflict;
  };
  const Case cases[] = {
      {"reserved", "s", "codex", "turn-1", kFingerprintA, 0, false},
      {"settled", "s", "codex", "turn-2", kFingerprintA, 1, false},
      {"no row for the key", "s", "codex", "turn-3", kFingerprintA, -1, false},
      {"no row in the session", "t", "codex", "turn-2", kFingerprintA, -1, false},
      {"another fingerprint", "s", "codex", "turn-2", kFingerprintB, 0, true},
      {"another host", "s", "claude_code", "turn-2", kFingerprintA, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fence = store_->FrontGoalRejectionFence(kCtx, c.session, c.host, c.key, c.fingerprint);
    if (c.conflict) {
      ASSERT_FALSE(fence);
      EXPECT_TRUE(errors::Is(fence.error(), kErrConflict)) << fence.error().Message();
      // A refused call has no value, so the checks below, which read it, are skipped.
      continue;
    }
    ASSERT_TRUE(fence) << fence.error().Message();
    EXPECT_EQ(*fence, c.fence);
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost
