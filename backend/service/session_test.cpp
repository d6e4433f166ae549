/*
 * Runs the session functions against a real database, once per SQL dialect, and checks both their
 * results and the rows they leave. Writes go through a command transaction that rolls back when
 * its body fails, so a refusal can be checked by counting rows afterwards. Digests and the session
 * context are compared with values computed separately in Python from the inputs alone. Several
 * tests edit rows with plain SQL or add triggers to reach states that the service calls do not
 * produce themselves. Steps within a test build on each other, and each command in a test uses its
 * own idempotency key.
 */
#include "service/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "service/session_testing.h"

namespace darovidiz::service {
namespace {

using canonical::Null;
using canonical::Object;
using canonical::Value;

// The two command helpers have different default keys, so a test can call each once without naming
// a key. A further call to the same helper must pass its own, because InCommand treats a repeated
// key as a replay and answers with a failure.
class SessionRowsTest : public SessionTestBase {
 protected:
  // Runs EnsureSession as the only step of one command. The key argument replaces the idempotency
  // key in meta for the command itself, while the body still sees meta as the caller passed it.
  errors::Status Ensure(std::optional<std::string> root, core::CommandMeta meta,
                        std::string key = "tx-key") {
    return InCommand(
        [&](store::Tx& tx) {
          return EnsureSession(core::CallContext{}, service(), tx, root, clock_, meta);
        },
        key, meta);
  }
  // An unbound session with its bootstrap revision, as session creation makes it.
  errors::Status CreateUnbound(const core::CommandMeta& meta, std::string key = "create-key") {
    // Needs three steps in one transaction: the row is inserted, read back, and only then given
    // its policy, because EnsureInitialPolicy works from the loaded SessionRow. If a step fails,
    // DZ_TRY returns at once and the whole command is rolled back.
    return InCommand(
        [&](store::Tx& tx) -> errors::Status {
          // The two empty options are the root goal and the parent session, so the row is neither
          // bound nor a child.
          DZ_TRY(InsertSession(core::CallContext{}, tx, std::nullopt, std::nullopt, meta, clock_));
          SessionRow row = DZ_TRY(
              LoadSession(core::CallContext{}, tx, meta.workspace.workspace_id, meta.session_id));
          return EnsureInitialPolicy(core::CallContext{}, &service(), tx, clock_, row);
        },
        key, meta);
  }
  // Builds the JSON that PythonBaseDigests reads for a first revision. An empty root becomes a
  // JSON null rather than an empty string, since the admission digest covers the value itself: ""
  // gives "root":null and "goal-1" gives "root":"goal-1". The order of the keys does not matter,
  // because the script parses the object and sorts keys before hashing.
  std::string BootstrapInputs(std::string_view root, std::string_view session = "session-1") {
    return std::string(R"({"source":"core_bootstrap","workspace":"ws-1","session":")") +
           std::string(session) + R"(","root":)" +
           (root.empty() ? std::string("null") : "\"" + std::string(root) + "\"") +
           R"(,"expected_session_version":1,"expected_stream_version":null,)"
           R"("previous_revision":null,"previous_content_hash":null,"runtime_generation":0,)"
           R"("runtime_lease_id":"core-bootstrap"})";
  }
};

// When a session is created together with its root, one revision is enough: revision 1 carries the
// root directly, and the session stays at version 1 with no binding step after it.
TEST_P(SessionRowsTest, NewSessionWithRootGetsABootstrapRevisionCarryingTheRoot) {
  ASSERT_NO_FATAL_FAILURE(InsertGoal("goal-1"));
  ASSERT_TRUE(Ensure("goal-1", Meta()));

  auto s = SessionRowText("session-1");
  EXPECT_EQ(s["workspace"], "ws-1");
  EXPECT_EQ(s["root_goal_id"], "goal-1");
  EXPECT_EQ(s["parent_session_id"], "NULL");
  EXPECT_EQ(s["actor_id"], "user-1");
  EXPECT_EQ(s["status"], "open");
  EXPECT_EQ(s["version"], "1");
  EXPECT_EQ(s["rsi_policy_revision"], "1");
  EXPECT_EQ(s["started_at"], "2024-05-01T10:00:00.000250Z");
  EXPECT_EQ(s["created_at"], "2024-05-01T10:00:00.000250Z");
  EXPECT_EQ(s["updated_at"], "2024-05-01T10:00:00.000250Z");
  EXPECT_EQ(s["ended_at"], "NULL");
  // The stored context is the canonical session context, byte for byte.
  auto want = platform::oracle::RunPython(R"PY(
import json
print(json.dumps({"session_id": "session-1", "workspace_id": "ws-1",
  "actor": {"actor_id": "user-1", "kind": "human", "display_name": None, "agent_id": None,
            "roles": []},
  "started_at": "2024-05-01T10:00:00.000250Z", "correlation_id": None,
  "parent_session_id": None}, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
)PY");
  ASSERT_TRUE(want);
  // The stored column is decoded and encoded again before the comparison, so spacing or key order
  // in the column cannot fail the test, while any differing field or value does. An encoding
  // failure becomes an empty string, which cannot equal the Python line.
  EXPECT_EQ(canonical::Encode(*canonical::Decode(s["context"])).value_or(""),
            platform::oracle::Lines(*want)[0]);

  EXPECT_EQ(Count("session_rsi_policy_revisions"), 1);
  auto r = Revision("session-1", 1);
  EXPECT_EQ(r["root_goal_id"], "goal-1");
  EXPECT_EQ(r["actor_id"], "user-1");
  EXPECT_EQ(r["expected_session_version"], "1");
  // Stays NULL although the goal row has a stream version of 1: a bootstrap revision does not
  // record the goal's stream. Only the later first-root binding does.
  EXPECT_EQ(r["expected_stream_version"], "NULL");
  EXPECT_EQ(r["receipt_schema_version"], "2");
  EXPECT_EQ(r["mode"], "base");
  EXPECT_EQ(r["previous_revision"], "NULL");
  EXPECT_EQ(r["runtime_generation"], "0");
  EXPECT_EQ(r["runtime_lease_id"], "core-bootstrap");
  EXPECT_EQ(r["runtime_guard_source"], "core_bootstrap");
  EXPECT_EQ(r["runtime_guard_observed_at"], "2024-05-01T10:00:00.000250Z");
  // Recomputes all seven digest columns, so a change to any hashed field, its name or its kind
  // string shows up here.
  ExpectBaseRevision(r, BootstrapInputs("goal-1"));

  // Read back, every digest re-verified.
  auto read = InRead([&](store::Tx& tx) -> errors::Status {
    // Goes through the ownership and capability checks first, as LoadRSIPolicy takes the row they
    // return. A failure in either call ends the body early and surfaces in the check after the
    // read.
    SessionRow row = DZ_TRY(OwnedContinuitySession(core::CallContext{}, tx, "session-1", Meta()));
    EXPECT_EQ(row.capability, "continuity");
    core::RSIPolicyReceipt p = DZ_TRY(LoadRSIPolicy(core::CallContext{}, tx, row));
    EXPECT_EQ(p.schema_version, 2);
    EXPECT_EQ(p.revision, 1);
    EXPECT_EQ(p.mode, "base");
    EXPECT_EQ(p.content_hash, r["content_hash"]);
    EXPECT_EQ(p.created_at, clock_);
    return {};
  });
  // The message is streamed only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(read) << read.error().Message();
}

// Ensuring a session without a root defers its policy, so a root that arrives later in the same
// transaction goes straight into revision 1. The version staying at 1 shows that this does not
// count as a first-root binding, which would have moved it to 2.
TEST_P(SessionRowsTest, RootlessEnsureThenRootInOneTransactionMakesOneRevision) {
  ASSERT_NO_FATAL_FAILURE(InsertGoal("goal-1"));
  auto done = InCommand([&](store::Tx& tx) -> errors::Status {
    DZ_TRY(EnsureSession(core::CallContext{}, service(), tx, std::nullopt, clock_, Meta()));
    EXPECT_EQ(Count("session_rsi_policy_revisions"), 0) << "a bare row only";
    return EnsureSession(core::CallContext{}, service(), tx, std::string("goal-1"), clock_, Meta());
  });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(Count("session_rsi_policy_revisions"), 1);
  EXPECT_EQ(Revision("session-1", 1)["root_goal_id"], "goal-1");
  EXPECT_EQ(SessionRowText("session-1")["version"], "1");
}

TEST_P(SessionRowsTest, FirstRootOfAnUnboundSessionReissuesItsPolicy) {
  // Stream version 7 differs from every other number in the row, so a mix-up with the session
  // version or the revision number would be noticed.
  ASSERT_NO_FATAL_FAILURE(InsertGoal("goal-1", "ws-1", std::nullopt, 7));
  ASSERT_TRUE(CreateUnbound(Meta()));
  auto first = Revision("session-1", 1);
  ExpectBaseRevision(first, BootstrapInputs(""));
  EXPECT_EQ(first["root_goal_id"], "NULL");

  // Moves the clock from .000250 to .000255, which lets updated_at show that the binding, and not
  // the creation, wrote it.
  clock_ = clock_.AddMicros(5);
  ASSERT_TRUE(Ensure("goal-1", Meta()));
  auto s = SessionRowText("session-1");
  EXPECT_EQ(s["root_goal_id"], "goal-1");
  EXPECT_EQ(s["version"], "2");
  EXPECT_EQ(s["rsi_policy_revision"], "2");
  EXPECT_EQ(s["updated_at"], "2024-05-01T10:00:00.000255Z");
  // Compares every column of the row. Binding appends revision 2 and moves the session's pointer,
  // leaving the earlier receipt as it was.
  EXPECT_EQ(Revision("session-1", 1), first) << "revision 1 never changes";

  auto second = Revision("session-1", 2);
  EXPECT_EQ(second["root_goal_id"], "goal-1");
  EXPECT_EQ(second["previous_revision"], "1");
  EXPECT_EQ(second["previous_content_hash"], first["content_hash"]);
  // Records the version the binding started from, not the one it produced: the session was at 1
  // when revision 2 was made and stands at 2 afterwards.
  EXPECT_EQ(second["expected_session_version"], "1");
  EXPECT_EQ(second["expected_stream_version"], "7");
  EXPECT_EQ(second["runtime_guard_source"], "core_first_root_binding");
  EXPECT_EQ(second["runtime_lease_id"], "core-bootstrap");
  // Revision 2 is chained to revision 1 through two hashes. The previous content hash goes into
  // the admission digest, and the previous admission hash goes into the guard digest, so altering
  // either in revision 1 would break the digests of revision 2.
  ExpectBaseRevision(second,
                     R"({"source":"core_first_root_binding","workspace":"ws-1",)"
                     R"("session":"session-1","root":"goal-1",)"
                     R"("expected_session_version":1,"expected_stream_version":7,)"
                     R"("stream_version":7,"previous_revision":1,"previous_content_hash":")" +
                         first["content_hash"] + R"(","previous_admission_hash":")" +
                         first["admission_hash"] +
                         R"(","runtime_generation":0,"runtime_lease_id":"core-bootstrap"})");

  // Binding the same root again changes nothing.
  ASSERT_TRUE(Ensure("goal-1", Meta(), "again"));
  EXPECT_EQ(Count("session_rsi_policy_revisions"), 2);
  EXPECT_EQ(SessionRowText("session-1")["version"], "2");
}

// What triggers a reissue is the session row being unbound, not a difference between the row's
// root and its revision's root. Here the row is bound by hand while revision 1 still has a NULL
// root, and ensuring that same root leaves both version and revision count alone.
TEST_P(SessionRowsTest, BoundSessionWithUnboundRevisionStaysSo) {
  ASSERT_NO_FATAL_FAILURE(InsertGoal("goal-1"));
  ASSERT_TRUE(CreateUnbound(Meta()));
  MustExec("UPDATE sessions SET root_goal_id = 'goal-1'");
  ASSERT_TRUE(Ensure("goal-1", Meta()));
  EXPECT_EQ(Count("session_rsi_policy_revisions"), 1);
  EXPECT_EQ(SessionRowText("session-1")["version"], "1");
}

// Each case breaks one rule and must fail with its exact fault, and the row counts afterwards must
// equal those taken before the loop. The sessions and goals set up first are otherwise valid, so
// the named rule is what causes the refusal.
TEST_P(SessionRowsTest, RefusalsLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(InsertGoal("goal-1"));
  ASSERT_NO_FATAL_FAILURE(InsertGoal("goal-2"));
  ASSERT_NO_FATAL_FAILURE(InsertGoal("sub-1", "ws-1", std::string("goal-2")));
  ASSERT_NO_FATAL_FAILURE(InsertGoal("goal-9", "ws-9"));
  core::CommandMeta other_ws = Meta();
  other_ws.workspace.workspace_id = "ws-9";
  ASSERT_TRUE(Ensure("goal-9", other_ws, "other-ws"));  // session-1 now lives in ws-9
  ASSERT_TRUE(Ensure("goal-1", Meta("k", "bound")));
  ASSERT_TRUE(CreateUnbound(Meta("k", "unbound"), "unbound-key"));
  // A second unbound session keeps the two invalid-root cases apart, so one binding by mistake
  // could not change the outcome of the other.
  ASSERT_TRUE(CreateUnbound(Meta("k", "unbound-2"), "unbound-key-2"));
  // A child session of "bound" with its durable admission.
  core::CommandMeta child_meta = Meta("k", "child");
  // Inserts the row directly because EnsureSession has no parameter for a parent session.
  ASSERT_TRUE(InCommand(
      [&](store::Tx& tx) {
        return InsertSession(core::CallContext{}, tx, std::string("goal-1"), std::string("bound"),
                             child_meta, clock_);
      },
      "child-insert"));
  ASSERT_NO_FATAL_FAILURE(InsertChildAdmission("bound", "child", "goal-1"));

  struct Case {
    std::string name;
    core::CommandMeta meta;
    std::optional<std::string> root;
    std::string want;
  };
  // The goal "sub-1" exists in the right workspace but has goal-2 as its parent, and "goal-9" is a
  // root but belongs to ws-9. Both get the same fault, so a first root must be a top-level goal of
  // the session's own workspace. In the "another root" case goal-2 is a valid root, which leaves
  // the existing binding as the only obstacle.
  const std::vector<Case> cases = {
      {"another workspace's id", Meta("k", "session-1"), "goal-1",
       "domain_validation_failed 422: session_id is already in use"},
      {"another actor", Meta("k", "bound", "user-2"), "goal-1",
       "authorization_denied 403: session does not belong to this workspace and actor"},
      {"child session", child_meta, "goal-1",
       "authorization_denied 403: RSI child task sessions cannot mutate durable continuity"},
      {"another root", Meta("k", "bound"), "goal-2",
       "domain_validation_failed 422: session is already bound to a different root goal; create "
       "a new session"},
      {"a subgoal as first root", Meta("k", "unbound"), "sub-1",
       "integrity_error 422: session first-root binding references an invalid root"},
      {"another workspace's root", Meta("k", "unbound-2"), "goal-9",
       "integrity_error 422: session first-root binding references an invalid root"},
  };
  const auto sessions_before = Count("sessions");
  const auto revisions_before = Count("session_rsi_policy_revisions");
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives every case its own key, "refused-1" to "refused-6", so no case can be
    // answered as a replay of an earlier one.
    EXPECT_EQ(FaultText(Ensure(c.root, c.meta, "refused-" + std::to_string(++n))), c.want)
        << c.name;
  }
  EXPECT_EQ(Count("sessions"), sessions_before);
  EXPECT_EQ(Count("session_rsi_policy_revisions"), revisions_before);
  EXPECT_EQ(SessionRowText("unbound")["root_goal_id"], "NULL");
}

// Simulates losing the race to bind a session. The triggers silently skip the row, so the update
// reports zero changed rows without a database error, and the code must turn that count into a
// fault instead of going on to write revision 2.
TEST_P(SessionRowsTest, ALostRootBindingSwapIsAnIntegrityError) {
  ASSERT_NO_FATAL_FAILURE(InsertGoal("goal-1"));
  ASSERT_TRUE(CreateUnbound(Meta()));
  // The guarded update finds no row to change while the session still reads unbound.
  if (sqlite()) {
    // In SQLite, RAISE(IGNORE) abandons the change to the current row and lets the statement
    // finish normally.
    MustExec(
        "CREATE TRIGGER skip_bind BEFORE UPDATE OF root_goal_id ON sessions BEGIN SELECT "
        "RAISE(IGNORE); END");
  } else {
    // In PostgreSQL, a BEFORE row trigger that returns NULL has the same effect. The function must
    // exist before the trigger that names it.
    MustExec(
        "CREATE FUNCTION skip_bind() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; "
        "END $$");
    MustExec(
        "CREATE TRIGGER skip_bind BEFORE UPDATE OF root_goal_id ON sessions FOR EACH ROW EXECUTE "
        "FUNCTION skip_bind()");
  }
  EXPECT_EQ(FaultText(Ensure("goal-1", Meta(), "bind")),
            "integrity_error 422: session root binding compare-and-swap failed");
  // Only the bootstrap revision remains, so the failed swap left no second revision.
  EXPECT_EQ(Count("session_rsi_policy_revisions"), 1);
}

// A stored policy in a retired mode can still be written and kept, but it cannot be carried into a
// new revision. Since first-root binding reissues the current policy, it is refused, and the
// session stays unbound at revision 1.
TEST_P(SessionRowsTest, RetiredCurrentModeRefusesTheFirstRootBinding) {
  ASSERT_NO_FATAL_FAILURE(InsertGoal("goal-1"));
  core::CommandMeta meta = Meta();
  // A session whose revision 1 is a stored RSI-mode policy (valid for stored rows).
  ASSERT_TRUE(InCommand([&](store::Tx& tx) -> errors::Status {
    DZ_TRY(InsertSession(core::CallContext{}, tx, std::nullopt, std::nullopt, meta, clock_));
    SessionRow row = DZ_TRY(LoadSession(core::CallContext{}, tx, "ws-1", "session-1"));
    // Starts from the Base policies and changes only the fields that make this an RSI-mode policy,
    // leaving the budget as it is.
    Object behavior = BaseBehaviorPolicy();
    behavior.Set("mode", Value("rsi_auto"));
    behavior.Set("rlm_framework", Value("prime_rlm_v1"));
    Object execution = BaseExecutionPolicy();
    execution.Set("kernel_isolation", Value("mxc_appcontainer_v1"));
    return InsertPolicy(core::CallContext{}, service(), tx, 1, behavior, BaseBudgetPolicy(),
                        execution, HostInsertion(row));
  }));
  EXPECT_EQ(FaultText(Ensure("goal-1", meta, "bind")),
            "rsi_retired 410: RSI execution has been removed. Ordinary Base policy and explicit "
            "Multi-Agent Mode remain separate.");
  EXPECT_EQ(SessionRowText("session-1")["root_goal_id"], "NULL");
  EXPECT_EQ(Count("session_rsi_policy_revisions"), 1);
}

// Covers two paths without a service. With no session row, creation stops because no ids can be
// generated. With a bare row, the row is found, but its pointer to revision 1 has no revision
// behind it and none can be made.
TEST_P(SessionRowsTest, WithoutAServiceNothingIsCreated) {
  auto done = InCommand([&](store::Tx& tx) {
    // The cast gives the null a type, selecting the form of EnsureSession that takes a pointer;
    // the other tests pass a reference.
    return EnsureSession(core::CallContext{}, static_cast<const Service*>(nullptr), tx,
                         std::nullopt, clock_, Meta());
  });
  EXPECT_EQ(FaultText(done), "integrity_error 422: service identity generator is unavailable");
  ASSERT_TRUE(InCommand(
      [&](store::Tx& tx) {
        // Writes the session row alone, with its policy pointer at 1 and no revision row, which is
        // the state the next call must reject.
        return InsertSession(core::CallContext{}, tx, std::nullopt, std::nullopt, Meta(), clock_);
      },
      "bare"));
  done = InCommand(
      [&](store::Tx& tx) {
        return EnsureSession(core::CallContext{}, static_cast<const Service*>(nullptr), tx,
                             std::nullopt, clock_, Meta());
      },
      "bare-2");
  EXPECT_EQ(FaultText(done),
            "integrity_error 422: session RSI policy pointer has no immutable revision");
}

// Separates two levels of access. OwnedSession checks only that the session exists and belongs to
// the caller, so it accepts children and even an orphan. OwnedContinuitySession also works out the
// capability from the parent and the durable admission, and refuses both.
TEST_P(SessionRowsTest, OwnershipAndCapability) {
  ASSERT_NO_FATAL_FAILURE(InsertGoal("goal-1"));
  ASSERT_TRUE(Ensure("goal-1", Meta("k", "parent")));
  core::CommandMeta child_meta = Meta("k", "child");
  ASSERT_TRUE(InCommand(
      [&](store::Tx& tx) {
        return InsertSession(core::CallContext{}, tx, std::string("goal-1"), std::string("parent"),
                             child_meta, clock_);
      },
      "child-insert"));
  // A row naming a parent without its durable admission.
  ASSERT_TRUE(InCommand(
      [&](store::Tx& tx) {
        return InsertSession(core::CallContext{}, tx, std::string("goal-1"), std::string("parent"),
                             Meta("k", "orphan"), clock_);
      },
      "orphan"));
  ASSERT_NO_FATAL_FAILURE(InsertChildAdmission("parent", "child", "goal-1"));

  struct Case {
    std::string session;
    std::string actor;
    std::string owned;       // OwnedSession
    std::string continuity;  // OwnedContinuitySession
  };
  // A session of another actor gives the same 404 text as a missing one, so the caller cannot tell
  // the two apart. The child is refused as a known child with 403, while the orphan is an
  // integrity fault, because its row names a parent that no admission confirms.
  const std::vector<Case> cases = {
      {"parent", "user-1", "ok", "ok"},
      {"parent", "user-2", "not_found 404: session \"parent\" was not found.",
       "not_found 404: session \"parent\" was not found."},
      {"missing", "user-1", "not_found 404: session \"missing\" was not found.",
       "not_found 404: session \"missing\" was not found."},
      {"child", "user-1", "ok",
       "authorization_denied 403: RSI child task sessions cannot use generic continuity "
       "operations"},
      {"orphan", "user-1", "ok",
       "integrity_error 422: RSI child session has no matching durable admission"},
  };
  for (const Case& c : cases) {
    // The faults are compared inside the body and not returned, so the read itself succeeds even
    // when both calls are refused.
    auto read = InRead([&](store::Tx& tx) -> errors::Status {
      const core::CommandMeta meta = Meta("", c.session, c.actor);
      auto owned = OwnedSession(core::CallContext{}, tx, c.session, meta);
      EXPECT_EQ(FaultText(owned), c.owned) << c.session << " " << c.actor;
      auto continuity = OwnedContinuitySession(core::CallContext{}, tx, c.session, meta);
      EXPECT_EQ(FaultText(continuity), c.continuity) << c.session << " " << c.actor;
      return {};
    });
    EXPECT_TRUE(read);
  }
  // The lineage must match the admission.
  MustExec("UPDATE session_child_admissions SET parent_session_id = 'orphan'");
  // The admission now names "orphan" as the parent while the child's row still names "parent".
  // Ownership still passes, since it does not look at the admission, and the mismatch appears only
  // when the capability is worked out.
  auto read = InRead([&](store::Tx& tx) -> errors::Status {
    auto row = OwnedSession(core::CallContext{}, tx, "child", Meta("", "child"));
    EXPECT_TRUE(row);
    EXPECT_EQ(FaultText(SessionCapabilityOf(core::CallContext{}, tx, *row)),
              "integrity_error 422: RSI child session does not retain its admitted parent lineage");
    return {};
  });
  EXPECT_TRUE(read);
}

// The context column repeats facts that the row also holds, and SessionContextOf accepts it only
// if they agree. The cases change one side at a time: the row's start time, the context's parent,
// the row's actor.
TEST_P(SessionRowsTest, StoredContextMustMatchItsRow) {
  ASSERT_TRUE(CreateUnbound(Meta()));
  const std::string good = SessionRowText("session-1")["context"];
  struct Case {
    std::string name;
    std::string sql;
    std::string want;
  };
  // The last case is valid JSON but lacks most of the fields, so it fails as an invalid context
  // before any comparison with the row. The parent case uses a complete context, so that it fails
  // on the comparison instead.
  const std::vector<Case> cases = {
      {"as stored", "", "ok"},
      {"started_at differs", "UPDATE sessions SET started_at = '2024-05-01T10:00:01.000250Z'",
       "integrity_error 422: persisted session context does not match its authority record"},
      {"parent only in the context",
       "UPDATE sessions SET context = '" +
           std::string(R"({"actor":{"actor_id":"user-1","agent_id":null,"display_name":null,)"
                       R"("kind":"human","roles":[]},"correlation_id":null,)"
                       R"("parent_session_id":"p","session_id":"session-1",)"
                       R"("started_at":"2024-05-01T10:00:00.000250Z","workspace_id":"ws-1"})") +
           "'",
       "integrity_error 422: persisted session context does not match its authority record"},
      {"another actor in the row", "UPDATE sessions SET actor_id = 'user-2'",
       "integrity_error 422: persisted session context does not match its authority record"},
      {"not a session context", "UPDATE sessions SET context = '{\"session_id\":\"session-1\"}'",
       "integrity_error 422: persisted session context is invalid"},
  };
  for (const Case& c : cases) {
    // Restores all three columns that the cases touch, so each case starts from the good row
    // whatever the one before it changed.
    MustExec("UPDATE sessions SET context = '" + good +
             "', started_at = '2024-05-01T10:00:00.000250Z', actor_id = 'user-1'");
    // The first case has no statement and checks that the restored row itself is accepted.
    if (!c.sql.empty()) MustExec(c.sql);
    auto read = InRead([&](store::Tx& tx) -> errors::Status {
      // Loading must succeed even for a mismatched row, since the context is checked only when
      // SessionContextOf is called on it.
      SessionRow row = DZ_TRY(LoadSession(core::CallContext{}, tx, "ws-1", "session-1"));
      EXPECT_EQ(FaultText(SessionContextOf(row)), c.want) << c.name;
      return {};
    });
    EXPECT_TRUE(read) << c.name;
  }
}

// Two faults are told apart: text that cannot be parsed, including an object with a repeated key,
// is "invalid", while anything that is not an object, such as NULL, a number or an array, is "not
// an object". Text and bytes are both accepted as carriers of the JSON.
TEST_P(SessionRowsTest, DecodeCanonicalObjectOfStoredColumns) {
  struct Case {
    std::string name;
    sql::Value value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"object text", {sql::Kind::kText, 0, 0, R"({"b":1,"a":[true]})"}, R"({"a":[true],"b":1})"},
      {"object bytes", {sql::Kind::kBlob, 0, 0, "{ \"a\" : null }"}, R"({"a":null})"},
      {"NULL column",
       {sql::Kind::kNull, 0, 0, ""},
       "integrity_error 422: persisted JSON is not an object"},
      {"array",
       {sql::Kind::kText, 0, 0, "[1]"},
       "integrity_error 422: persisted JSON is not an object"},
      {"number column",
       {sql::Kind::kInt64, 5, 0, ""},
       "integrity_error 422: persisted JSON is not an object"},
      {"broken",
       {sql::Kind::kText, 0, 0, "{\"a\":"},
       "integrity_error 422: persisted JSON is invalid"},
      {"duplicate key",
       {sql::Kind::kText, 0, 0, R"({"a":1,"a":2})"},
       "integrity_error 422: persisted JSON is invalid"},
  };
  for (const Case& c : cases) {
    auto got = DecodeCanonicalObject(c.value);
    // Folds both outcomes into one string to compare: canonical text on success, so
    // {"b":1,"a":[true]} comes back with its keys sorted, and the fault text otherwise. A "?"
    // stands for a failed encoding and matches no case.
    const std::string text = got ? canonical::Encode(Value(*got)).value_or("?") : FaultText(got);
    EXPECT_EQ(text, c.want) << c.name;
  }
}

// Runs every test above once for each dialect that CoreDialects gives, with the dialect's label in
// the test name. Statements in these tests must therefore work in each of them, or branch on
// sqlite() as the trigger test does.
INSTANTIATE_TEST_SUITE_P(Dialects, SessionRowsTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
