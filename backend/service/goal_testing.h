// Test support for goal streams: goals, sessions and memberships written straight into the Core
// schema, so that loading and authorization can be tried on states that no command produces.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/goal.h"
#include "platform/sql/sql.h"
#include "service/sqlcodec.h"

namespace darovidiz::service::goal_testing {

namespace sql = platform::sql;

// 2024-05-01T09:00:00Z.
inline constexpr Instant kCreated{1714554000, 0};

// A valid goal of workspace "ws-1", owned by "user-1", with one pending criterion.
inline domain::Goal SampleGoal(std::string id, std::optional<std::string> parent = std::nullopt) {
  domain::Goal g;
  g.goal_id = std::move(id);
  g.workspace_id = "ws-1";
  g.parent_goal_id = std::move(parent);
  g.owner_agent_id = "user-1";
  g.title = "Ship the release";
  g.description = "Everything needed for the release";
  g.status = "active";
  domain::CompletionCriterion c;
  c.criterion_id = "c-1";
  c.description = "Tests pass";
  c.updated_at = kCreated;
  g.criteria.push_back(c);
  g.created_at = kCreated;
  g.updated_at = kCreated;
  return g;
}

class GoalSeeder {
 public:
  explicit GoalSeeder(sql::Db& db) : db_(db) {}

  // A goals row for goal (root_goal_id NULL for a root) and its revision at goal.goal_version
  // holding goal's snapshot. The row takes its status, goal version and updated_at from goal
  // unless overridden afterwards by SQL.
  void Goal(const domain::Goal& goal, std::optional<std::string> root_goal_id,
            int64_t stream_version, std::optional<std::string> created_session) {
    ASSERT_NO_FATAL_FAILURE(Row(goal, root_goal_id, stream_version, created_session));
    ASSERT_NO_FATAL_FAILURE(Revision(goal, goal.goal_version));
  }

  void Row(const domain::Goal& goal, std::optional<std::string> root_goal_id,
           int64_t stream_version, std::optional<std::string> created_session) {
    const std::string at = FormatRFC3339Micros(goal.updated_at);
    auto done =
        db_.With(platform::sync::Background())
            .Exec(
                Q("INSERT INTO goals (id, workspace, root_goal_id, parent_goal_id, owner_id, "
                  "created_session_id, title, description, required_for_parent, status, "
                  "constraints, "
                  "criteria, tags, metadata, goal_version, stream_version, created_at, updated_at, "
                  "status_changed_at, terminal_at, terminal_reason) VALUES (?, ?, ?, ?, ?, ?, ?, "
                  "?, ?, "
                  "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL)"),
                {goal.goal_id, goal.workspace_id, root_goal_id, goal.parent_goal_id,
                 goal.owner_agent_id, created_session, goal.title, goal.description,
                 Bool(goal.required_for_parent), goal.status, Json("[]"), Json("[]"), Json("[]"),
                 Json("{}"), goal.goal_version, stream_version,
                 FormatRFC3339Micros(goal.created_at), at, at});
    ASSERT_TRUE(done) << done.error().Message();
  }

  // A revision row of goal numbered revision holding goal's snapshot.
  void Revision(const domain::Goal& goal, int64_t revision) {
    auto snapshot = EncodeProjector(goal);
    ASSERT_TRUE(snapshot) << snapshot.error().Message();
    RawRevision(goal.goal_id, revision, *snapshot);
  }

  void RawRevision(const std::string& goal_id, int64_t revision, const std::string& snapshot) {
    auto done = db_.With(platform::sync::Background())
                    .Exec(Q("INSERT INTO goal_revisions (id, workspace, goal_id, revision, "
                            "snapshot, session_id, created_at) VALUES (?, 'ws-1', ?, ?, ?, NULL, "
                            "'2024-05-01T09:00:00.000000Z')"),
                          {"rev-" + goal_id + "-" + std::to_string(revision), goal_id, revision,
                           Json(snapshot)});
    ASSERT_TRUE(done) << done.error().Message();
  }

  void Membership(const std::string& goal_id, const std::string& member,
                  std::string_view status = "active", std::string_view workspace = "ws-1") {
    auto done =
        db_.With(platform::sync::Background())
            .Exec(Q("INSERT INTO goal_memberships (id, workspace, goal_id, member_id, role, "
                    "status, metadata, created_at, updated_at) VALUES (?, ?, ?, ?, 'owner', "
                    "?, ?, '2024-05-01T09:00:00.000000Z', '2024-05-01T09:00:00.000000Z')"),
                  {"m-" + goal_id + "-" + member + "-" + std::string(workspace), workspace, goal_id,
                   member, status, Json("{}")});
    ASSERT_TRUE(done) << done.error().Message();
  }

  // A bare sessions row (no policy revision): enough for the rows that refer to a session.
  void Session(const std::string& id, const std::string& actor,
               std::optional<std::string> root = std::nullopt) {
    auto done = db_.With(platform::sync::Background())
                    .Exec(Q("INSERT INTO sessions (id, workspace, root_goal_id, actor_id, status, "
                            "version, rsi_policy_revision, context, started_at, created_at, "
                            "updated_at) VALUES (?, 'ws-1', ?, ?, 'open', 1, 1, ?, "
                            "'2024-05-01T09:00:00.000000Z', '2024-05-01T09:00:00.000000Z', "
                            "'2024-05-01T09:00:00.000000Z')"),
                          {id, root, actor, Json("{}")});
    ASSERT_TRUE(done) << done.error().Message();
  }

 private:
  std::string Q(std::string_view statement) const { return sql::Rebind(db_.dialect(), statement); }
  sql::Param Json(std::string text) const { return JSONArgument(db_.dialect(), text); }
  sql::Param Bool(bool b) const {
    if (db_.dialect() == sql::Dialect::kPostgreSQL) return sql::Param(b ? "true" : "false");
    return sql::Param(b ? 1 : 0);
  }

  sql::Db& db_;
};

}  // namespace darovidiz::service::goal_testing
