/*
 * Runs the reconnect operations of the runtime store against a real schema, with rows seeded by
 * plain SQL and results read back the same way. One test follows a reconnect from its first call
 * through confirmation to replay; the others cover refusals, the kinds of work that block a
 * session, and a return transition that the reconnect cuts off. Refusals and replays are checked
 * by comparing a snapshot of the store from before the call with one from after it, so a stray
 * write shows up even in a table the test doesn't name. Time comes from a clock the tests set,
 * which makes the stored timestamps exact.
 */
#include <gtest/gtest.h>

#include "platform/oracle/oracle.h"
#include "sessionhost/fault.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost {
namespace {

// Holds the seeds the tests share. The default request expects generation 3, which is where
// SeedSession puts the session, so it succeeds unless a test adds something that stands in its
// way.
class ReconnectTest : public RuntimeStoreTest {
 protected:
  // Session s1 at generation 3, next ordinal 3: segment 1 sealed, segment 2 active on codex.
  void SeedSession() {
    Exec("INSERT INTO runtime_sessions VALUES('s1', 3, 3, 1)");
    Exec("INSERT INTO runtime_segments VALUES('s1', 1, 1, 'codex', 'sealed', NULL, NULL, 1, 1)");
    Exec("INSERT INTO runtime_segments VALUES('s1', 2, 3, 'codex', 'active', 'h2', NULL, 1, 1)");
  }
  // Inserts a transition of s1 at version 1, expecting generation 3. Stage and target are the
  // parameters because they decide whether Reconnect counts it as unresolved work.
  void Transition(const std::string& id, const std::string& stage, int64_t target_ordinal,
                  const std::string& target_host) {
    Exec(
        "INSERT INTO runtime_transitions(transition_id, session_id, idempotency_key, "
        "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
        "target_ordinal, target_host_id, expected_generation, force_allowed, created_at_ms, "
        "updated_at_ms) VALUES(?, 's1', ?, ?, 1, 'switch', ?, 'p', 2, 'codex', ?, ?, 3, 0, 1, 1)",
        {sql::Param(id), sql::Param("key_" + id), sql::Param(kFingerprintA), sql::Param(stage),
         sql::Param(target_ordinal), sql::Param(target_host)});
  }
  // Every row gone, children first.
  void Clear() {
    const auto& tables = SQLiteRuntimeStore::TableNames();
    for (auto it = tables.rbegin(); it != tables.rend(); ++it)
      Exec("DELETE FROM " + std::string(*it));
  }
  ReconnectRequest Request(std::string key = "rc1", int64_t generation = 3) {
    return ReconnectRequest{generation, std::move(key), true};
  }
};

// Follows one reconnect through its whole life: the move from generation 3 to 4, the pending
// retirement, the confirmation, and the answers to the same key afterwards.
TEST_F(ReconnectTest, RecordsTheReconnectThenConfirmsItOnce) {
  SeedSession();
  clock_.Set(kStartMS + 5);
  auto replay = store_->Reconnect(kCtx, "s1", "codex", Request());
  ASSERT_TRUE(replay) << replay.error().Message();
  // False means that this call made the move; a replay would give true.
  EXPECT_FALSE(*replay);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=2 AND status='sealed'"),
            1);
  // The new segment takes the session's next ordinal, 3, and the raised generation, 4. It has no
  // provider handle yet, unlike the segment it replaces.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE ordinal=3 AND generation=4 AND "
                    "host_id='codex' AND status='preparing' AND "
                    "reason_code='mcp_reconfiguration' AND provider_handle IS NULL"),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_sessions WHERE generation=4 AND next_ordinal=4"),
            1);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_legacy_operations WHERE session_id='s1' AND "
                    "operation_id='rc1' AND kind='mcp_reconfiguration' AND request_ordinal=2 AND "
                    "request_host_id='codex' AND expected_generation=3 AND result_ordinal=3 AND "
                    "result_generation=4 AND completed_at_ms=0"),
            1);
  // The fingerprint, as Python computes it.
  auto want = platform::oracle::RunPython(
      "import hashlib\nprint(hashlib.sha256(b's1\\0codex\\0rc1\\0' + b'3').hexdigest())", {});
  ASSERT_TRUE(want);
  // The table holds one row at this point, so the query needs no filter.
  sql::Row row = raw_.With(platform::sync::Background())
                     .QueryRow("SELECT request_fingerprint FROM runtime_legacy_operations");
  std::string stored;
  ASSERT_TRUE(row.Scan(&stored));
  // Python's print ends its output with a newline, which the stored fingerprint doesn't have.
  EXPECT_EQ(stored + "\n", *want);

  auto pending = store_->ReconnectRetirementPending(kCtx, "s1", Request());
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_TRUE(*pending);
  auto op = store_->MultiAgentReconnectOperation(kCtx, "s1", "rc1");
  ASSERT_TRUE(op);
  EXPECT_TRUE(op->found);
  EXPECT_FALSE(op->completed);
  EXPECT_EQ(op->host_id, "codex");
  EXPECT_EQ(op->request.expected_generation, 3);

  // A time other than that of the reconnect, so the completion stamp below can only come from the
  // confirmation.
  clock_.Set(kStartMS + 9);
  ASSERT_TRUE(store_->ConfirmReconnectRetirement(kCtx, "s1", Request()));
  EXPECT_EQ(CountOf("SELECT completed_at_ms FROM runtime_legacy_operations"), kStartMS + 9);
  // The row's completion time is no longer 0, so the second confirmation changes nothing and is
  // refused.
  EXPECT_TRUE(
      errors::Is(store_->ConfirmReconnectRetirement(kCtx, "s1", Request()).error(), kErrConflict));
  EXPECT_FALSE(*store_->ReconnectRetirementPending(kCtx, "s1", Request()));
  EXPECT_TRUE(store_->MultiAgentReconnectOperation(kCtx, "s1", "rc1")->completed);
  EXPECT_FALSE(store_->MultiAgentReconnectOperation(kCtx, "s1", "never")->found);

  // The same request replays without writing; the key under another generation conflicts.
  const std::string before = Snapshot();
  auto again = store_->Reconnect(kCtx, "s1", "codex", Request());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(Snapshot(), before);
  // Generation 4 is the session's current one, so the generation check would let this pass. The
  // conflict comes from the stored fingerprint, which was made with generation 3.
  auto other = store_->Reconnect(kCtx, "s1", "codex", Request("rc1", 4));
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), kErrConflict));
  EXPECT_EQ(Snapshot(), before);
}

// Goes through the refusals in the order Reconnect reaches them, from malformed requests to a host
// that isn't the session's.
TEST_F(ReconnectTest, RefusalsWriteNothing) {
  SeedSession();
  struct Case {
    const char* name;
    std::string session, host;
    ReconnectRequest request;
    const errors::Error* want;
  };
  // The first four fail validation before a transaction is opened. The unknown session has no
  // counters, generation 2 is behind the seeded 3, and the last case passes those checks and fails
  // only because the current segment runs on codex.
  const Case cases[] = {
      {"generation 0", "s1", "codex", {0, "rc1", true}, &kErrInvalidRequest},
      {"no native replacement", "s1", "codex", {3, "rc1", false}, &kErrInvalidRequest},
      {"bad key", "s1", "codex", {3, "r c", true}, &kErrInvalidRequest},
      {"bad host", "s1", "Codex", {3, "rc1", true}, &kErrInvalidRequest},
      {"unknown session", "s9", "codex", {3, "rc1", true}, &kErrNotFound},
      {"stale generation", "s1", "codex", {2, "rc1", true}, &kErrConflict},
      {"other host", "s1", "claude_code", {3, "rc1", true}, &kErrConflict},
  };
  const std::string before = Snapshot();
  for (const Case& c : cases) {
    auto got = store_->Reconnect(kCtx, c.session, c.host, c.request);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
  // The refused calls recorded no operation under rc1, so there is nothing to be pending.
  EXPECT_TRUE(
      errors::Is(store_->ReconnectRetirementPending(kCtx, "s1", Request()).error(), kErrNotFound));
}

// Each source of unresolved work makes the session busy; a turn or an earlier reconnect that
// holds it is named by the refusal ("<key> <generation> <phase>" of the turn, "<key>
// <expected generation>" of the reconnect), so that its client can settle it.
TEST_F(ReconnectTest, UnresolvedWorkIsBusy) {
  // An empty `named` means that the fault names neither a turn nor a reconnect.
  struct Source {
    const char* name;
    std::string seed;
    const char* code;
    std::string named;
  };
  // The unconfirmed reconnect would also be counted as unresolved work, but it is checked earlier
  // and so gets its own code instead of "runtime_busy". Its result generation, 3, is the one the
  // session is seeded at.
  const Source sources[] = {
      {"admission",
       "INSERT INTO runtime_turn_admissions(session_id, admission_id, idempotency_key, "
       "request_fingerprint, ordinal, generation, host_id, admitted_at_ms) "
       "VALUES('s1','a1','k1','" +
           kFingerprintA + "',2,3,'codex',1)",
       "runtime_turn_unresolved", "k1 3 running"},
      {"preparation",
       "INSERT INTO runtime_turn_preparations VALUES('s1','p1','codex','k1','" + kFingerprintA +
           "',3,3,2,'o1','running',NULL,1,1)",
       "runtime_turn_unresolved", "k1 3 preparing"},
      {"fence",
       "INSERT INTO runtime_policy_revisions VALUES('s1','f1','k1','" + kFingerprintA + "',3,1)",
       "runtime_busy", ""},
      {"unconfirmed reconnect",
       "INSERT INTO runtime_legacy_operations VALUES('s1','old','mcp_reconfiguration',1,'codex','" +
           kFingerprintA + "',2,2,3,0)",
       "runtime_teardown_uncertain", "old 2"},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    // Each source has to block by itself; a row left from the round before could cause the refusal
    // in its place.
    Clear();
    SeedSession();
    Exec(source.seed);
    const std::string before = Snapshot();
    auto got = store_->Reconnect(kCtx, "s1", "codex", Request());
    ASSERT_FALSE(got);
    const Fault* f = AsFault(got.error());
    ASSERT_NE(f, nullptr) << got.error().Message();
    EXPECT_EQ(f->code, source.code);
    std::string named;
    // The type of the fault decides what can be named. One that is neither of the two must carry
    // the general text about unresolved work.
    if (const auto* turn = errors::As<UnresolvedTurnFault>(got.error())) {
      named = turn->idempotency_key + " " + std::to_string(turn->generation) + " " + turn->phase;
      EXPECT_EQ(turn->turn_id, Opaque("turn_", {"s1", "k1"}));
    } else if (const auto* reconnect = errors::As<UnconfirmedReconnectFault>(got.error())) {
      named = reconnect->idempotency_key + " " + std::to_string(reconnect->expected_generation);
    } else {
      EXPECT_EQ(f->detail,
                "The session has unresolved work. Finish the turn or force reset it before "
                "reconnecting.");
    }
    EXPECT_EQ(named, source.named);
    EXPECT_EQ(Snapshot(), before);
  }
  Clear();
  SeedSession();
  // A transition in stage 'verifying' is open, and the exception for returns covers only
  // 'packaging', so it blocks.
  Transition("open", "verifying", 3, "codex");
  EXPECT_EQ(AsFault(store_->Reconnect(kCtx, "s1", "codex", Request()).error())->code,
            "runtime_busy");
}

// A packaging transition onto a preparing "native_session_return" segment is no unresolved work,
// and fails when that segment is the one replaced.
TEST_F(ReconnectTest, APackagingReturnToTheReplacedSegmentFails) {
  // The active segment 1 and the preparing segment 2 are both open. Reconnect takes 2 as current
  // for its higher ordinal, and the transition seeded below targets exactly that one.
  Exec("INSERT INTO runtime_sessions VALUES('s1', 3, 3, 1)");
  Exec("INSERT INTO runtime_segments VALUES('s1', 1, 2, 'codex', 'active', 'h1', NULL, 1, 1)");
  Exec(
      "INSERT INTO runtime_segments VALUES('s1', 2, 3, 'codex', 'preparing', NULL, "
      "'native_session_return', 1, 1)");
  Transition("back", "packaging", 2, "codex");
  auto got = store_->Reconnect(kCtx, "s1", "codex", Request());
  ASSERT_TRUE(got) << got.error().Message();
  // The transition was seeded at version 1 and is written once, hence version 2.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_transitions WHERE stage='failed' AND "
                    "phase='failed' AND failure_reason='native_session_replaced' AND version=2"),
            1);
  // Both open segments are sealed, not just the current one; the new segment 3 is still preparing.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM runtime_segments WHERE status='sealed'"), 2);
}

}  // namespace
}  // namespace darovidiz::sessionhost
