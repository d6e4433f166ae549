/*
 * Exercises goal loading, authorization by membership and session, the refresh of parent links,
 * membership creation, and the builders of faults and requests. GoalSeeder puts rows straight into
 * the tables, a fixture helper then runs the function under test inside a read or command
 * transaction, and the test compares fields or fault text. The second fixture derives from the
 * first and starts from a three-level goal tree, so its tests can follow a change from child to
 * ancestors and read it back through the same load. Both fixtures run against the dialects of
 * CoreDialects(), while the plain tests near the end touch no database.
 */
#include "service/goal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "service/goal_testing.h"
#include "service/service_fixture.h"

namespace darovidiz::service {
namespace {

using goal_testing::kCreated;
using goal_testing::SampleGoal;

// Runs LoadGoal and AuthorizeMembership inside a read transaction and returns their own result, so
// a test can compare the fault rather than the state of the transaction.
class GoalLoadTest : public CoreTest {
 protected:
  errors::Result<LoadedGoal> Load(std::string_view id, std::string_view workspace = "ws-1") {
    // The starting value is a failure, so a transaction that never reaches the callback cannot
    // pass for a loaded goal.
    errors::Result<LoadedGoal> out = errors::Fail("not run");
    auto ran = InRead([&](store::Tx& tx) -> errors::Status {
      // The callback returns success even when the load fails: the fault travels out through this
      // variable, and ran speaks for the transaction alone.
      out = LoadGoal(core::CallContext{}, tx, workspace, id);
      return {};
    });
    EXPECT_TRUE(ran) << ran.error().Message();
    return out;
  }

  errors::Status Member(const core::CommandMeta& meta, std::string_view root) {
    // Starts as a failure for the same reason as in Load: an unset status would otherwise read as
    // "allowed".
    errors::Status out = errors::Fail("not run");
    auto ran = InRead([&](store::Tx& tx) -> errors::Status {
      out = AuthorizeMembership(core::CallContext{}, tx, root, meta);
      return {};
    });
    EXPECT_TRUE(ran) << ran.error().Message();
    return out;
  }

  // Keeps a reference to the base fixture's db_, which is constructed before this member and
  // outlives it.
  goal_testing::GoalSeeder seed{db_};
};

// The stream version of a subgoal is that of its root's row. Here sub has 0 in its row and 3 in
// its snapshot, yet the load must answer 7.
TEST_P(GoalLoadTest, SubgoalTakesRowFieldsAndTheRootStreamVersion) {
  domain::Goal root = SampleGoal("root");
  ASSERT_NO_FATAL_FAILURE(seed.Goal(root, std::nullopt, 7, "s-1"));
  domain::Goal sub = SampleGoal("sub", "root");
  sub.stream_version = 3;  // the snapshot's own value must not show
  sub.goal_version = 2;
  ASSERT_NO_FATAL_FAILURE(seed.Goal(sub, "root", 0, std::nullopt));
  // Adds an older revision 1 beside revision 2. The row names 2, so that is the version the load
  // must report.
  sub.goal_version = 1;
  ASSERT_NO_FATAL_FAILURE(seed.Revision(sub, 1));
  // Changes the row and leaves the snapshot at "active" and kCreated, so "paused" and 11:30 below
  // can come from nowhere but the row.
  MustExec(
      "UPDATE goals SET status = 'paused', updated_at = '2024-05-01T11:30:00.000001Z' "
      "WHERE id = 'sub'");

  auto loaded = Load("sub");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->root_goal_id, "root");
  EXPECT_EQ(loaded->goal.stream_version, 7);
  EXPECT_EQ(loaded->goal.goal_version, 2);
  EXPECT_EQ(loaded->goal.status, "paused");
  EXPECT_EQ(FormatRFC3339Micros(loaded->goal.updated_at), "2024-05-01T11:30:00.000001Z");
  EXPECT_EQ(loaded->goal.created_at, kCreated);
  EXPECT_EQ(loaded->goal.parent_goal_id, "root");
  EXPECT_FALSE(loaded->goal.origin_session_id.has_value());

  // A root has NULL in root_goal_id, and the load reports the goal's own id in its place.
  auto top = Load("root");
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(top->root_goal_id, "root");
  EXPECT_EQ(top->goal.stream_version, 7);
  EXPECT_EQ(top->goal.origin_session_id, "s-1");
}

// Row and snapshot can each name the creating session. If one is silent the other's value is used,
// and two different values are an integrity error rather than a choice between them.
TEST_P(GoalLoadTest, OriginSessionOfRowAndSnapshot) {
  struct Case {
    const char* name;
    std::optional<std::string> snapshot;
    std::optional<std::string> row;
    std::string want;  // the origin session, "-" for none, or the fault
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, "-"},
      {"row only", std::nullopt, "s-1", "s-1"},
      {"snapshot only", "s-2", std::nullopt, "s-2"},
      {"both equal", "s-1", "s-1", "s-1"},
      {"both differ", "s-2", "s-1",
       "integrity_error 422: goal creation identity does not match its revision"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case, g-1 to g-5, lets the rows of earlier cases stay in the table without
    // colliding.
    const std::string id = "g-" + std::to_string(++n);
    domain::Goal g = SampleGoal(id);
    g.origin_session_id = c.snapshot;
    // The snapshot carries c.snapshot through g, while c.row goes into created_session_id; passing
    // them separately is what lets them disagree.
    ASSERT_NO_FATAL_FAILURE(seed.Goal(g, std::nullopt, 1, c.row));
    auto loaded = Load(id);
    // A case that expected a session but failed to load is caught here too, because its want is
    // then no fault text.
    if (!loaded) {
      EXPECT_EQ(FaultText(loaded), c.want);
      continue;
    }
    EXPECT_EQ(loaded->goal.origin_session_id.value_or("-"), c.want);
  }
}

// A revision read again (its text decoded before) is checked against its row as on the first
// read, and what the load sets from the row is the row's of this read.
TEST_P(GoalLoadTest, ARevisionReadAgainTakesItsRowAsItIsNow) {
  domain::Goal g = SampleGoal("g-1");
  g.origin_session_id = "s-1";
  ASSERT_NO_FATAL_FAILURE(seed.Goal(g, std::nullopt, 4, "s-1"));
  // This read decodes the revision once. The cases below change the goals row and leave the
  // revision alone, so a reused decoding must still meet the new row values.
  auto first = Load("g-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->goal.origin_session_id, "s-1");
  EXPECT_EQ(first->goal.stream_version, 4);

  struct Case {
    const char* name;
    std::string sql;
    std::string want;  // the status and the stream version, or the fault
  };
  const std::vector<Case> cases = {
      {"as stored", "", "active 4"},
      {"status of the row", "UPDATE goals SET status = 'paused' WHERE id = 'g-1'", "paused 4"},
      {"stream of the row", "UPDATE goals SET stream_version = 9 WHERE id = 'g-1'", "active 9"},
      {"another creating session", "UPDATE goals SET created_session_id = 's-2' WHERE id = 'g-1'",
       "integrity_error 422: goal creation identity does not match its revision"},
      {"unreadable updated_at", "UPDATE goals SET updated_at = 'yesterday' WHERE id = 'g-1'",
       "integrity_error 422: persisted timestamp is invalid"},
      {"as stored again", "", "active 4"},
  };
  // The closing "as stored again" case follows two refused reads and shows that a refusal does not
  // stick once the row is back in order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the four columns that the cases change, so each case differs from "active 4" by its
    // own statement and not by what an earlier one left.
    MustExec(
        "UPDATE goals SET status = 'active', stream_version = 4, created_session_id = 's-1', "
        "updated_at = '" +
        FormatRFC3339Micros(kCreated) + "' WHERE id = 'g-1'");
    if (!c.sql.empty()) MustExec(c.sql);
    auto loaded = Load("g-1");
    if (!loaded) {
      EXPECT_EQ(FaultText(loaded), c.want);
      continue;
    }
    // Status and stream version are joined into one text to match want: a row paused at stream 4
    // gives "paused 4".
    EXPECT_EQ(loaded->goal.status + " " + std::to_string(loaded->goal.stream_version), c.want);
    EXPECT_EQ(loaded->goal.origin_session_id, "s-1");
    // The title was not touched in either place and must survive the repeated reads.
    EXPECT_EQ(loaded->goal.title, g.title);
  }
}

// A snapshot that does not decode is refused on every read, and a good one stored after it
// under the same version reads well.
TEST_P(GoalLoadTest, AnUndecodableRevisionIsRefusedEveryTime) {
  // Row and revision are written separately because seed.Goal would store a properly encoded
  // snapshot.
  ASSERT_NO_FATAL_FAILURE(seed.Row(SampleGoal("bad"), std::nullopt, 1, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(seed.RawRevision("bad", 1, R"({"goal_id":"bad"})"));
  // The second pass checks that the failed decoding of the first was not kept as a usable result.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(FaultText(Load("bad")), "integrity_error 422: persisted goal snapshot is invalid");
  }
  // The replacement uses the same goal id, revision number and row id "rev-bad-1", so the old row
  // has to go first. Anything remembered for that revision must not answer in place of the new
  // text.
  MustExec("DELETE FROM goal_revisions WHERE goal_id = 'bad'");
  ASSERT_NO_FATAL_FAILURE(seed.Revision(SampleGoal("bad"), 1));
  auto good = Load("bad");
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->goal.goal_id, "bad");
}

// Each case damages one thing that LoadGoal relies on and expects the integrity fault belonging to
// it, not a missing goal or a partly filled one.
TEST_P(GoalLoadTest, BrokenProjectionsAreIntegrityErrors) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // leaves a goal "bad" in ws-1
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing exact revision",
       [&] {
         // Leaves revisions 1 and 2 while the row says 3. Neither the newest nor an older revision
         // may be used in place of the exact one.
         domain::Goal g = SampleGoal("bad");
         g.goal_version = 2;
         ASSERT_NO_FATAL_FAILURE(seed.Goal(g, std::nullopt, 2, std::nullopt));
         g.goal_version = 1;
         ASSERT_NO_FATAL_FAILURE(seed.Revision(g, 1));
         MustExec("UPDATE goals SET goal_version = 3 WHERE id = 'bad'");
       },
       "integrity_error 422: goal projection references a missing exact revision"},
      {"snapshot is not a goal",
       [&] {
         // The stored text is well-formed JSON holding a goal_id alone, so what is refused is its
         // content as a goal and not its syntax.
         ASSERT_NO_FATAL_FAILURE(seed.Row(SampleGoal("bad"), std::nullopt, 1, std::nullopt));
         ASSERT_NO_FATAL_FAILURE(seed.RawRevision("bad", 1, R"({"goal_id":"bad"})"));
       },
       "integrity_error 422: persisted goal snapshot is invalid"},
      {"root row in another workspace",
       [&] {
         // The subgoal lives in ws-1 but names a root whose row is in ws-2. The root is looked up
         // within the workspace, so an existing row elsewhere counts as missing.
         domain::Goal root = SampleGoal("other-root");
         root.workspace_id = "ws-2";
         ASSERT_NO_FATAL_FAILURE(seed.Row(root, std::nullopt, 1, std::nullopt));
         MustExec("UPDATE goals SET workspace = 'ws-2' WHERE id = 'other-root'");
         ASSERT_NO_FATAL_FAILURE(
             seed.Goal(SampleGoal("bad", "other-root"), "other-root", 0, std::nullopt));
       },
       "integrity_error 422: goal root projection is missing"},
      {"unreadable updated_at",
       [&] {
         ASSERT_NO_FATAL_FAILURE(seed.Goal(SampleGoal("bad"), std::nullopt, 1, std::nullopt));
         // Broken after seeding because the seeder formats updated_at from an Instant and cannot
         // write such a text itself.
         MustExec("UPDATE goals SET updated_at = 'yesterday' WHERE id = 'bad'");
       },
       "integrity_error 422: persisted timestamp is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the id "bad", so the tables are emptied each time: revisions first, then
    // subgoals, then the remaining roots, so that no row outlives one it refers to.
    MustExec("DELETE FROM goal_revisions");
    MustExec("DELETE FROM goals WHERE root_goal_id IS NOT NULL");
    MustExec("DELETE FROM goals");
    // A fatal assertion inside the lambda leaves just the lambda; this wrapper is what stops the
    // test instead of loading a half-arranged goal.
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    EXPECT_EQ(FaultText(Load("bad")), c.want);
  }
}

// A goal of ws-1 asked for through ws-2 gives the plain not-found fault, with the requested id in
// the metadata and no hint that the goal exists elsewhere.
TEST_P(GoalLoadTest, MissingGoalIsNotFoundInItsWorkspace) {
  ASSERT_NO_FATAL_FAILURE(seed.Goal(SampleGoal("g-1"), std::nullopt, 1, std::nullopt));
  auto missing = Load("g-1", "ws-2");
  EXPECT_EQ(FaultText(missing), "not_found 404: goal \"g-1\" was not found.");
  const core::Fault* f = core::FindFault(missing.error());
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->metadata.Find("resource_id"), nullptr);
  EXPECT_EQ(f->metadata.Find("resource_id")->AsString(), "g-1");
  EXPECT_EQ(f->metadata.Find("resource_type")->AsString(), "goal");
}

// What counts is an active membership of the root goal in the command's workspace, held by the
// actor id or the agent id, or else an admin role. The rows below each miss one of these
// conditions except for user-1 and agent-7.
TEST_P(GoalLoadTest, MembershipOfTheRootGoalOrAnAdminRole) {
  ASSERT_NO_FATAL_FAILURE(seed.Goal(SampleGoal("root"), std::nullopt, 2, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(seed.Goal(SampleGoal("sub", "root"), "root", 0, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(seed.Membership("root", "user-1"));
  ASSERT_NO_FATAL_FAILURE(seed.Membership("root", "agent-7"));
  ASSERT_NO_FATAL_FAILURE(seed.Membership("root", "user-gone", "removed"));
  // Membership of a subgoal gives no access to the stream: user-sub is refused when the check is
  // made against "root".
  ASSERT_NO_FATAL_FAILURE(seed.Membership("sub", "user-sub"));
  ASSERT_NO_FATAL_FAILURE(seed.Membership("root", "user-elsewhere", "active", "ws-2"));

  struct Case {
    const char* name;
    std::string actor;
    std::optional<std::string> agent;
    std::vector<std::string> roles;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"active member", "user-1", std::nullopt, {}, true},
      {"agent id holds the membership", "runner-3", "agent-7", {}, true},
      {"agent id without membership", "runner-3", "agent-8", {}, false},
      {"inactive membership", "user-gone", std::nullopt, {}, false},
      {"member of the subgoal only", "user-sub", std::nullopt, {}, false},
      {"member in another workspace", "user-elsewhere", std::nullopt, {}, false},
      {"admin", "stranger", std::nullopt, {"reader", "admin"}, true},
      {"product admin", "stranger", std::nullopt, {"vantorel:admin"}, true},
      {"roles compare exactly",
       "stranger",
       std::nullopt,
       {"Admin", "admin ", "vantorel:Admin"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::CommandMeta meta = Meta("", "", c.actor);
    // For runner-3 with agent-7 the actor id has no membership and the agent id does, which is
    // enough; with agent-8 neither has one.
    meta.actor.agent_id = c.agent;
    if (c.agent) meta.actor.kind = "agent";
    meta.actor.roles = c.roles;
    // Among the allowed cases, those with roles are the admin ones. "active member" is allowed
    // with no roles, so IsAdmin must be false there, and the misspelt roles are neither admin nor
    // allowed.
    EXPECT_EQ(IsAdmin(meta.actor), c.allowed && c.roles.size() > 0);
    auto r = Member(meta, "root");
    EXPECT_EQ(FaultText(r), c.allowed ? "ok"
                                      : "authorization_denied 403: actor is not an active member "
                                        "of the goal stream");
  }
}

// Each case runs two checks on the same stream: Authorize, which includes membership, and
// ValidateExistingSessionRoot, which looks at the session's tie to the stream.
TEST_P(GoalLoadTest, SessionChecksOfTheStream) {
  ASSERT_NO_FATAL_FAILURE(seed.Goal(SampleGoal("r-none"), std::nullopt, 1, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(seed.Goal(SampleGoal("r-s1"), std::nullopt, 1, "session-1"));
  // Both users are members of both streams, so the refusals they get below come from the session
  // and not from a lack of membership.
  for (const char* root : {"r-none", "r-s1"}) {
    ASSERT_NO_FATAL_FAILURE(seed.Membership(root, "user-1"));
    ASSERT_NO_FATAL_FAILURE(seed.Membership(root, "user-2"));
  }
  ASSERT_NO_FATAL_FAILURE(seed.Session("session-1", "user-1", "r-s1"));
  // Session-2 belongs to user-2 but has no root goal, which makes it a valid session that is bound
  // to neither stream.
  ASSERT_NO_FATAL_FAILURE(seed.Session("session-2", "user-2"));
  // A child task session of session-1, admitted for r-s1.
  MustExec(
      "INSERT INTO sessions (id, workspace, root_goal_id, parent_session_id, actor_id, status, "
      "version, rsi_policy_revision, context, started_at, created_at, updated_at) VALUES "
      "('session-child', 'ws-1', 'r-s1', 'session-1', 'user-1', 'open', 1, 1, '{}', "
      "'2024-05-01T09:00:00.000000Z', '2024-05-01T09:00:00.000000Z', "
      "'2024-05-01T09:00:00.000000Z')");
  const std::string h(64, 'a');
  // The child session has the same actor and root as session-1, so ownership and binding alone
  // would not refuse it. Being a child task session does, and ValidateExistingSessionRoot has a
  // fault of its own for that.
  MustExec(
      "INSERT INTO session_child_admissions (id, workspace, parent_session_id, child_session_id, "
      "root_goal_id, parent_policy_revision, parent_policy_content_hash, "
      "parent_policy_admission_hash, child_policy_revision, child_policy_content_hash, "
      "child_policy_admission_hash, runtime_generation, runtime_lease_id, "
      "runtime_policy_authority_digest, admission_guard_digest, admitted_at) VALUES ('adm-1', "
      "'ws-1', 'session-1', 'session-child', 'r-s1', 1, '" +
      h + "', '" + h + "', 1, '" + h + "', '" + h + "', 1, 'lease', '" + h + "', '" + h +
      "', '2024-05-01T09:00:00.000000Z')");

  // Authorize uses this text when the session is not a continuity session of the actor: user-1
  // naming session-2, an unknown id, or a child session. The next text is for an owned session
  // that did not create the stream, such as session-1 on r-none.
  const std::string owned =
      "authorization_denied 403: session goal access requires its owned continuity session";
  const std::string other = "authorization_denied 403: this goal belongs to another session";
  struct Case {
    const char* name;
    std::string session;
    std::string actor;
    std::vector<std::string> roles;
    std::string root;
    std::string authorize;  // Authorize
    std::string bound;      // ValidateExistingSessionRoot
  };
  // An unknown session and another actor's session get the same fault, apart from the id, so the
  // answer does not reveal which ids exist. The admin case shows that the role replaces membership
  // but not ownership of the session.
  const std::vector<Case> cases = {
      {"no session: membership alone", "", "user-1", {}, "r-none", "ok", "-"},
      {"creating session", "session-1", "user-1", {}, "r-s1", "ok", "ok"},
      {"stream created by no session",
       "session-1",
       "user-1",
       {},
       "r-none",
       other,
       "authorization_denied 403: session is not bound to this goal stream"},
      {"own session of another stream",
       "session-2",
       "user-2",
       {},
       "r-s1",
       other,
       "authorization_denied 403: session is not bound to this goal stream"},
      {"another actor's session",
       "session-2",
       "user-1",
       {},
       "r-s1",
       owned,
       "not_found 404: session \"session-2\" was not found."},
      {"unknown session",
       "session-x",
       "user-1",
       {},
       "r-s1",
       owned,
       "not_found 404: session \"session-x\" was not found."},
      {"child task session",
       "session-child",
       "user-1",
       {},
       "r-s1",
       owned,
       "authorization_denied 403: RSI child task sessions cannot use generic continuity "
       "operations"},
      {"admin in a session not its own",
       "session-1",
       "auditor",
       {"admin"},
       "r-s1",
       owned,
       "not_found 404: session \"session-1\" was not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::CommandMeta meta = Meta("", c.session, c.actor);
    meta.actor.roles = c.roles;
    // The dash stays when a case names no session, since the second check is then not run.
    std::string authorize, bound = "-";
    auto ran = InRead([&](store::Tx& tx) -> errors::Status {
      // The fault is turned into text instead of being returned, so a refusal here does not keep
      // the second check from running in the same transaction.
      authorize = FaultText(Authorize(core::CallContext{}, tx, c.root, meta));
      if (!c.session.empty()) {
        bound = FaultText(ValidateExistingSessionRoot(core::CallContext{}, tx, c.root, meta));
      }
      return {};
    });
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(authorize, c.authorize);
    EXPECT_EQ(bound, c.bound);
  }
}

// Covers the tests declared on GoalLoadTest itself. The derived fixture below is a suite of its
// own and needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Dialects, GoalLoadTest, CoreDialects(), sql::DialectLabel);

// Starts each test from a tree with the root at stream 4 and its goals at version 1, and drives
// RefreshParentLinks over it. Tests change a goal in memory, refresh, and read the ancestors back.
class GoalRowsTest : public GoalLoadTest {
 protected:
  void SetUp() override {
    GoalLoadTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before anything is seeded.
    if (IsSkipped() || HasFatalFailure()) return;
    // root -> mid -> leaf, with the links each parent holds.
    domain::Goal root = SampleGoal("root");
    // No row exists for "other". Its link stands before mid's to show that a refresh leaves
    // unrelated links and their order alone.
    root.subgoals = {Link("other", 1), Link("mid", 1)};
    domain::Goal mid = SampleGoal("mid", "root");
    mid.subgoals = {Link("leaf", 1)};
    ASSERT_NO_FATAL_FAILURE(seed.Goal(root, std::nullopt, 4, "session-1"));
    ASSERT_NO_FATAL_FAILURE(seed.Goal(mid, "root", 0, "session-1"));
    // The parent is mid but the root is "root"; from the third level on the two differ, so a walk
    // upward has to follow parents and not jump to the root.
    ASSERT_NO_FATAL_FAILURE(seed.Goal(SampleGoal("leaf", "mid"), "root", 0, "session-1"));
    ASSERT_NO_FATAL_FAILURE(seed.Session("session-1", "user-1", "root"));
  }

  // The stream version is 1, so a 5 found in a link later proves that a refresh wrote it.
  static domain::SubgoalLink Link(std::string id, int64_t version) {
    domain::SubgoalLink l;
    l.goal_id = std::move(id);
    l.status = "active";
    l.goal_version = version;
    l.stream_version = 1;
    return l;
  }

  // Passes stream version 5, one above the seeded 4. The changed goal is given in memory and its
  // own row is not written, so the tests see the effect on ancestors alone.
  errors::Status Refresh(const domain::Goal& changed, bool creating) {
    return InCommand([&](store::Tx& tx) -> errors::Status {
      return RefreshParentLinks(core::CallContext{}, service(), tx, 5, "session-1", creating,
                                changed, kNow);
    });
  }

  domain::Goal Loaded(std::string_view id) {
    auto g = Load(id);
    EXPECT_TRUE(g) << g.error().Message();
    // A failed load is recorded above and an empty goal returned, so the caller's comparisons go
    // on without reading an absent result.
    return g ? g->goal : domain::Goal{};
  }

  int64_t Int(std::string_view statement) {
    auto n = db_.With(platform::sync::Background()).QueryRow(statement).Int64(0);
    EXPECT_TRUE(n) << statement;
    // A failed read gives -1, which matches none of the counts or versions expected here.
    return n.value_or(-1);
  }
};

// The change climbs one parent at a time. Leaf at 2 is copied into mid's link and takes mid from 1
// to 2; that new mid is then copied into root's link and takes root from 1 to 2.
TEST_P(GoalRowsTest, AChangeTwoLevelsDeepRaisesEveryAncestor) {
  domain::Goal leaf = Loaded("leaf");
  leaf.goal_version = 2;
  leaf.status = "paused";
  // Copied into the link as its required flag, so the link has to follow this field as well as
  // status and versions.
  leaf.required_for_parent = false;
  ASSERT_TRUE(Refresh(leaf, false));

  domain::Goal mid = Loaded("mid");
  EXPECT_EQ(mid.goal_version, 2);
  ASSERT_EQ(mid.subgoals.size(), 1u);
  EXPECT_EQ(mid.subgoals[0].goal_id, "leaf");
  EXPECT_EQ(mid.subgoals[0].status, "paused");
  EXPECT_EQ(mid.subgoals[0].goal_version, 2);
  EXPECT_EQ(mid.subgoals[0].stream_version, 5);
  EXPECT_FALSE(mid.subgoals[0].required);
  EXPECT_EQ(mid.updated_at, kNow);

  domain::Goal root = Loaded("root");
  EXPECT_EQ(root.goal_version, 2);
  ASSERT_EQ(root.subgoals.size(), 2u);
  EXPECT_EQ(root.subgoals[0], Link("other", 1));  // untouched, order kept
  EXPECT_EQ(root.subgoals[1].goal_id, "mid");
  EXPECT_EQ(root.subgoals[1].goal_version, 2);
  EXPECT_EQ(root.subgoals[1].stream_version, 5);

  // One new revision per ancestor, stamped by the session; the leaf's own row is not touched.
  EXPECT_EQ(Int("SELECT count(*) FROM goal_revisions WHERE session_id = 'session-1'"), 2);
  EXPECT_EQ(Int("SELECT goal_version FROM goals WHERE id = 'leaf'"), 1);
  EXPECT_EQ(QueryText("SELECT updated_at FROM goals WHERE id = 'mid'"),
            "2024-05-01T10:00:00.000250Z");
  // The stored snapshot's own stream version is the one given.
  auto snapshot = DecodeGoal(
      QueryText("SELECT snapshot FROM goal_revisions WHERE goal_id = 'root' AND revision = 2"));
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  EXPECT_EQ(snapshot->stream_version, 5);
}

// With creating set, the direct parent may lack the link and gets it at the end of its list. Any
// ancestor above must already hold its link, because the goal it points to is not new.
TEST_P(GoalRowsTest, MissingLinksAreAppendedOnlyForTheFirstParentOfANewGoal) {
  struct Case {
    const char* name;
    std::string id;
    std::string parent;
    bool creating;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"new goal under mid", "new", "mid", true, "ok"},
      {"unknown child of mid, not creating", "stray", "mid", false,
       "integrity_error 422: parent goal snapshot is missing its direct-child link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Goal g = SampleGoal(c.id, c.parent);
    EXPECT_EQ(FaultText(Refresh(g, c.creating)), c.want);
  }
  domain::Goal mid = Loaded("mid");
  // The two links are leaf and the appended new; the refused stray left none.
  ASSERT_EQ(mid.subgoals.size(), 2u);
  EXPECT_EQ(mid.subgoals[0].goal_id, "leaf");
  EXPECT_EQ(mid.subgoals[1].goal_id, "new");
  EXPECT_EQ(mid.goal_version, 2);  // the failed walk left nothing

  // A grandparent without the link fails even for a new goal, and rolls the parent back.
  domain::Goal root = SampleGoal("root");  // no links at all
  // The first case already took root to version 2, so 3 is the next free revision. Row and
  // revision both move to 3, since a load needs exactly the revision that the row names.
  root.goal_version = 3;
  ASSERT_NO_FATAL_FAILURE(seed.Revision(root, 3));
  MustExec("UPDATE goals SET goal_version = 3 WHERE id = 'root'");
  EXPECT_EQ(FaultText(Refresh(SampleGoal("new2", "mid"), true)),
            "integrity_error 422: parent goal snapshot is missing its direct-child link");
  // The walk had already appended new2 to mid when root failed. The rollback undoes that, so mid
  // keeps version 2 and two links.
  EXPECT_EQ(Loaded("mid").goal_version, 2);
  EXPECT_EQ(Loaded("mid").subgoals.size(), 2u);
}

TEST_P(GoalRowsTest, AncestorVersionsMoveByCompareAndSwap) {
  // A stale projection of mid (its row says 1, but someone else moved it meanwhile) is caught
  // by the swap and nothing is written.
  auto ran = InCommand([&](store::Tx& tx) -> errors::Status {
    // Moves mid's row from 1 to 2, and the revision inserted below carries the same number;
    // without it the next load would find no exact revision.
    DZ_TRY(tx.CASVersion(store::kVersionTargetGoal, "ws-1", "mid", 1, 2, kNow));
    domain::Goal mid = SampleGoal("mid", "root");
    mid.subgoals = {Link("leaf", 1)};
    mid.goal_version = 2;
    return InsertGoalRevision(service(), tx, "session-1", mid, kNow);
  });
  ASSERT_TRUE(ran) << ran.error().Message();
  domain::Goal leaf = Loaded("leaf");
  ASSERT_TRUE(Refresh(leaf, false));
  // The walk starts from mid's current version, 2, and takes it to 3. Root was not moved
  // beforehand and goes from 1 to 2.
  EXPECT_EQ(Loaded("mid").goal_version, 3);
  EXPECT_EQ(Loaded("root").goal_version, 2);
}

// On the goal itself both owner and actor become "owner". When the goal is a subgoal, whoever
// lacks a row on the root is added there as "member", as agent-9 is here.
TEST_P(GoalRowsTest, MembershipsOfOwnerAndActor) {
  // The closing query reads the whole table, so the test begins with the one suspended row and
  // nothing else.
  MustExec("DELETE FROM goal_memberships");
  ASSERT_NO_FATAL_FAILURE(seed.Membership("root", "user-1", "suspended"));
  struct Case {
    const char* name;
    std::string goal;
    std::string owner;
  };
  const std::vector<Case> cases = {
      {"root goal, owner is the actor", "root", "user-1"},
      {"subgoal, owner is the agent", "leaf", "agent-9"},
      {"again: nothing new", "leaf", "agent-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = InCommand([&](store::Tx& tx) -> errors::Status {
      return EnsureMemberships(core::CallContext{}, service(), tx, c.goal, "root", Meta(), c.owner,
                               kNow);
    });
    ASSERT_TRUE(ran) << ran.error().Message();
  }
  std::vector<std::string> rows;
  auto q = db_.With(platform::sync::Background())
               .Query(
                   "SELECT goal_id, member_id, role, status FROM goal_memberships ORDER BY "
                   "goal_id, member_id");
  ASSERT_TRUE(q);
  // An error from Next ends the loop just as the last row does; the comparison below then fails on
  // the missing rows.
  while (q->Next().value_or(false)) {
    rows.push_back(q->Text(0).value_or("") + " " + q->Text(1).value_or("") + " " +
                   q->Text(2).value_or("") + " " + q->Text(3).value_or(""));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "leaf agent-9 owner active", "leaf user-1 owner active",
                      "root agent-9 member active",
                      "root user-1 owner suspended",  // the existing row stays as it was
                  }));
}

// The arguments are the expected stream version, the current stream version and the current goal
// version. The expected one goes into the metadata, the current ones into current_versions, and an
// absent goal version is left out instead of reported as 0.
TEST(GoalFaults, VersionAndTransitionFaults) {
  core::Fault v = VersionFault(3, 5, 7);
  EXPECT_EQ(v.code, "version_conflict");
  EXPECT_EQ(v.status, 409);
  EXPECT_EQ(v.detail, "The stream or aggregate version has changed.");
  EXPECT_EQ(v.current_versions, (domain::VersionMap{{"goal_version", 7}, {"stream_version", 5}}));
  ASSERT_NE(v.metadata.Find("expected_stream_version"), nullptr);
  EXPECT_EQ(canonical::Encode(canonical::Value(v.metadata)).value_or(""),
            R"({"expected_stream_version":3})");
  EXPECT_EQ(VersionFault(1, 0, std::nullopt).current_versions,
            (domain::VersionMap{{"stream_version", 0}}));

  // The quote inside the target is escaped in the detail, while the metadata keeps the raw text
  // and is escaped when encoded as JSON.
  core::Fault t = InvalidTransitionFault("active", "dr\"aft");
  EXPECT_EQ(t.code, "invalid_goal_transition");
  EXPECT_EQ(t.status, 409);
  EXPECT_EQ(t.detail, R"(Goal cannot transition from "active" to "dr\"aft".)");
  EXPECT_EQ(canonical::Encode(canonical::Value(t.metadata)).value_or(""),
            R"({"current_status":"active","target_status":"dr\"aft"})");
}

// The request holds an anchor key only if the target is "completed" and the command supplies that
// anchor. For "paused" both are dropped, although TransitionGoal refuses such a command before it
// builds a request.
TEST(GoalRequests, TransitionAnchorsOnlyForACompletionThatNamesThem) {
  core::CommandMeta meta;
  meta.workspace.workspace_id = "ws-1";
  meta.actor.actor_id = "user-1";
  meta.actor.kind = "human";
  meta.session_id = "s-1";
  domain::CriterionEvidenceDraft draft;
  draft.criterion_id = "c-1";
  draft.summary = "green";
  struct Case {
    std::string target;
    std::optional<std::string> checkpoint;
    bool evidence;
    std::string keys;  // the anchor keys present
  };
  const std::vector<Case> cases = {
      {"completed", "cp-1", true, "required_checkpoint_id required_criterion_evidence"},
      {"completed", std::nullopt, true, "required_criterion_evidence"},
      {"completed", "cp-1", false, "required_checkpoint_id"},
      {"paused", "cp-1", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.keys);
    core::TransitionGoalCommand cmd;
    cmd.goal_id = "g-1";
    cmd.target_status = c.target;
    cmd.required_checkpoint_id = c.checkpoint;
    if (c.evidence) cmd.required_criterion_evidence = {draft};
    auto r = TransitionGoalRequest(meta, cmd);
    ASSERT_TRUE(r) << r.error().Message();
    std::string keys;
    for (const auto& [k, v] : r->AsObject()) {
      if (!k.starts_with("required_")) continue;
      if (!keys.empty()) keys += ' ';
      keys += k;
    }
    EXPECT_EQ(keys, c.keys);
    // Seven keys are present in each request. A space in the expected text means two anchors, so
    // the first case has 9 keys, the next two 8 and the last 7.
    EXPECT_EQ(r->AsObject().size(),
              7u + (c.keys.empty() ? 0 : (c.keys.find(' ') != std::string::npos ? 2 : 1)));
    // An absent reason is still a key, with null as its value, so the number of keys does not
    // depend on it.
    EXPECT_TRUE(r->AsObject().Find("reason")->IsNull());
  }
  // Empty lists are written as "[]" and not as null or an empty text.
  EXPECT_EQ(StringArray({}), "[]");
  EXPECT_EQ(ProjectList(std::vector<domain::CompletionCriterion>{}).value_or("?"), "[]");
}

INSTANTIATE_TEST_SUITE_P(Dialects, GoalRowsTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
