// Test support for commands over whole goal streams: root goals and subgoals created through the
// service (so that their streams hold every event), each root in a session of its own, planned
// actions against them, and the memory writes that raise conflicts in them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "service/memory_write_stream_testing.h"

namespace darovidiz::service {

class StreamCommandTest : public MemoryStreamTest {
 protected:
  // user-1 acting for agent-1 in the session, under the key (prefixed to be long enough).
  core::CommandMeta As(const std::string& key, const std::string& session,
                       const std::string& actor = "user-1",
                       std::optional<std::string> agent = "agent-1") const {
    core::CommandMeta meta = Meta("stream-command-" + key, session, actor);
    meta.actor.agent_id = std::move(agent);
    return meta;
  }

  // A constraint on the action's parameters.path, failing for the paths Action gives.
  static domain::GoalConstraint PathRule(std::string id, std::string kind) {
    domain::GoalConstraint c;
    c.constraint_id = std::move(id);
    c.description = "stay in src";
    c.kind = std::move(kind);
    c.field = "parameters.path";
    c.operator_ = "equals";
    c.value = canonical::Value("src/main.cc");
    return c;
  }

  // A root goal created in its own session; its stream then stands at 1.
  void NewRoot(const std::string& id, const std::string& session,
               std::vector<domain::GoalConstraint> constraints = {}) {
    core::CreateGoalCommand cmd;
    cmd.goal_id = id;
    cmd.title = "Ship " + id;
    cmd.description = "Everything for " + id;
    cmd.status = "active";
    domain::CompletionCriterion c;
    c.criterion_id = "c-1";
    c.description = "It works";
    c.updated_at = goal_testing::kCreated;
    cmd.criteria = {c};
    cmd.constraints = std::move(constraints);
    auto r = service().CreateGoal(ctx_, As("create-" + id, session), cmd);
    ASSERT_TRUE(r) << FaultText(r);
  }

  // A subgoal of parent in the parent's session, moving the root stream by one.
  void NewSub(const std::string& id, const std::string& parent, const std::string& root,
              const std::string& session) {
    core::CreateGoalCommand cmd;
    cmd.goal_id = id;
    cmd.parent_goal_id = parent;
    cmd.title = "Part " + id;
    cmd.description = "A part";
    cmd.status = "active";
    domain::CompletionCriterion c;
    c.criterion_id = "c-1";
    c.description = "Done";
    c.updated_at = goal_testing::kCreated;
    cmd.criteria = {c};
    cmd.expected_stream_version = StreamVersion(root);
    auto r = service().CreateGoal(ctx_, As("create-" + id, session), cmd);
    ASSERT_TRUE(r) << FaultText(r);
  }

  // An action of user-1 editing the path, requested at the instant.
  static domain::ActionIntent Action(std::string path = "docs/readme.md", Instant at = kNow) {
    domain::ActionIntent a;
    a.action_id = "act-1";
    a.action_type = "edit_file";
    a.parameters.Set("path", canonical::Value(std::move(path)));
    a.requested_by = "user-1";
    a.requested_at = at;
    return a;
  }

  // Memories written into the root's stream in its session.
  void WriteInto(const std::string& root, const std::string& session,
                 std::vector<domain::MemoryWrite> writes) {
    core::WriteMemoryCommand cmd;
    cmd.root_goal_id = root;
    cmd.writes = std::move(writes);
    cmd.expected_stream_version = StreamVersion(root);
    auto r = service().WriteMemory(ctx_, As("write-" + std::to_string(++keys_), session), cmd);
    ASSERT_TRUE(r) << FaultText(r);
  }

  errors::Result<core::Outcome<core::DriftCheckReceipt>> Check(
      const std::string& goal, const core::CommandMeta& meta, domain::ActionIntent action,
      std::optional<int64_t> expected = std::nullopt) {
    core::CheckDriftCommand cmd;
    cmd.goal_id = goal;
    cmd.action = std::move(action);
    cmd.expected_stream_version = expected ? *expected : StreamVersion(RootOf(goal));
    return service().CheckDrift(ctx_, meta, cmd);
  }

  std::string RootOf(const std::string& goal) {
    const std::string root =
        QueryText("SELECT COALESCE(root_goal_id, id) FROM goals WHERE id = '" + goal + "'");
    return root;
  }

  int64_t Count(const std::string& table, const std::string& where) {
    return Int("SELECT count(*) FROM " + table + " WHERE " + where);
  }
};

}  // namespace darovidiz::service
