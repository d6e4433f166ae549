#include "service/goal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "service/goal_testing.h"
#include "service/service_fixture.h"

namespace darovidiz::service {
namespace {

using testing_goals::kCreated;
using testing_goals::SampleGoal;

class GoalLoadTest : public CoreTest {
 protected:
  errors::Result<LoadedGoal> Load(std::string_view id, std::string_view workspace = "ws-1") {
    errors::Result<LoadedGoal> out = errors::Fail("not run");
    auto ran = InRead([&](store::Tx& tx) -> errors::Status {
      out = LoadGoal(core::CallContext{}, tx, workspace, id);
      return {};
    });
    EXPECT_TRUE(ran) << ran.error().Message();
    return out;
  }

  errors::Status Member(const core::CommandMeta& meta, std::string_view root) {
    errors::Status out = errors::Fail("not run");
    auto ran = InRead([&](store::Tx& tx) -> errors::Status {
      out = AuthorizeMembership(core::CallContext{}, tx, root, meta);
      return {};
    });
    EXPECT_TRUE(ran) << ran.error().Message();
    return out;
  }

  testing_goals::GoalSeeder seed{db_};
};

TEST_P(GoalLoadTest, SubgoalTakesRowFieldsAndTheRootStreamVersion) {
  domain::Goal root = SampleGoal("root");
  ASSERT_NO_FATAL_FAILURE(seed.Goal(root, std::nullopt, 7, "s-1"));
  domain::Goal sub = SampleGoal("sub", "root");
  sub.stream_version = 3;  // the snapshot's own value must not show
  sub.goal_version = 2;
  ASSERT_NO_FATAL_FAILURE(seed.Goal(sub, "root", 0, std::nullopt));
  sub.goal_version = 1;
  ASSERT_NO_FATAL_FAILURE(seed.Revision(sub, 1));
  MustExec(
      "UPDATE goals SET status = 'paused', updated_at = '2024-05-01T11:30:00.000001Z' "
      "WHERE id = 'sub'");

  auto loaded = Load("sub");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->root_goal_id, "root");
  EXPECT_EQ(loaded->goal.stream_version, 7);
  EXPECT_EQ(loaded->goal.goal_version, 2);
  EXPECT_EQ(loaded->goal.status, "paused");
  EXPECT_EQ(TimeText(loaded->goal.updated_at), "2024-05-01T11:30:00.000001Z");
  EXPECT_EQ(loaded->goal.created_at, kCreated);
  EXPECT_EQ(loaded->goal.parent_goal_id, "root");
  EXPECT_FALSE(loaded->goal.origin_session_id.has_value());

  auto top = Load("root");
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(top->root_goal_id, "root");
  EXPECT_EQ(top->goal.stream_version, 7);
  EXPECT_EQ(top->goal.origin_session_id, "s-1");
}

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
    const std::string id = "g-" + std::to_string(++n);
    domain::Goal g = SampleGoal(id);
    g.origin_session_id = c.snapshot;
    ASSERT_NO_FATAL_FAILURE(seed.Goal(g, std::nullopt, 1, c.row));
    auto loaded = Load(id);
    if (!loaded) {
      EXPECT_EQ(FaultText(loaded), c.want);
      continue;
    }
    EXPECT_EQ(loaded->goal.origin_session_id.value_or("-"), c.want);
  }
}

TEST_P(GoalLoadTest, BrokenProjectionsAreIntegrityErrors) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // leaves a goal "bad" in ws-1
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing exact revision",
       [&] {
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
         ASSERT_NO_FATAL_FAILURE(seed.Row(SampleGoal("bad"), std::nullopt, 1, std::nullopt));
         ASSERT_NO_FATAL_FAILURE(seed.RawRevision("bad", 1, R"({"goal_id":"bad"})"));
       },
       "integrity_error 422: persisted goal snapshot is invalid"},
      {"root row in another workspace",
       [&] {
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
         MustExec("UPDATE goals SET updated_at = 'yesterday' WHERE id = 'bad'");
       },
       "integrity_error 422: persisted timestamp is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec("DELETE FROM goal_revisions");
    MustExec("DELETE FROM goals WHERE root_goal_id IS NOT NULL");
    MustExec("DELETE FROM goals");
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    EXPECT_EQ(FaultText(Load("bad")), c.want);
  }
}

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

TEST_P(GoalLoadTest, MembershipOfTheRootGoalOrAnAdminRole) {
  ASSERT_NO_FATAL_FAILURE(seed.Goal(SampleGoal("root"), std::nullopt, 2, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(seed.Goal(SampleGoal("sub", "root"), "root", 0, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(seed.Membership("root", "user-1"));
  ASSERT_NO_FATAL_FAILURE(seed.Membership("root", "agent-7"));
  ASSERT_NO_FATAL_FAILURE(seed.Membership("root", "user-gone", "removed"));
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
    meta.actor.agent_id = c.agent;
    if (c.agent) meta.actor.kind = "agent";
    meta.actor.roles = c.roles;
    EXPECT_EQ(IsAdmin(meta.actor), c.allowed && c.roles.size() > 0);
    auto r = Member(meta, "root");
    EXPECT_EQ(FaultText(r), c.allowed ? "ok"
                                      : "authorization_denied 403: actor is not an active member "
                                        "of the goal stream");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, GoalLoadTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
