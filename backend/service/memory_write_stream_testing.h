// Test support for memory writes: goal streams seeded by SQL (root-1 with its subgoal sub-1,
// and root-2, each with user-1's membership and session), sample writes, and the states of the
// memory rows.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/goal_testing.h"
#include "service/memory_conflict.h"
#include "service/memory_rows_testing.h"

namespace darovidiz::service {

class MemoryStreamTest : public MemoryRowsTest {
 protected:
  void SetUp() override {
    MemoryRowsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    goal_testing::GoalSeeder seed(db_);
    ASSERT_NO_FATAL_FAILURE(
        seed.Goal(goal_testing::SampleGoal("root-1"), std::nullopt, 1, "session-1"));
    ASSERT_NO_FATAL_FAILURE(
        seed.Goal(goal_testing::SampleGoal("sub-1", "root-1"), "root-1", 1, "session-1"));
    ASSERT_NO_FATAL_FAILURE(
        seed.Goal(goal_testing::SampleGoal("root-2"), std::nullopt, 1, "session-2"));
    ASSERT_NO_FATAL_FAILURE(seed.Session("session-1", "user-1", "root-1"));
    ASSERT_NO_FATAL_FAILURE(seed.Session("session-2", "user-1", "root-2"));
    ASSERT_NO_FATAL_FAILURE(seed.Membership("root-1", "user-1"));
    ASSERT_NO_FATAL_FAILURE(seed.Membership("root-2", "user-1"));
  }

  // A shared semantic write of subject "service", predicate "port" with object port, valid
  // from `from` seconds after kNow (open, or up to `to`).
  static domain::MemoryWrite Write(std::string id, int64_t port = 8080, int64_t from = 0,
                                   std::optional<int64_t> to = std::nullopt) {
    domain::MemoryRecord r = Record(id);
    domain::MemoryWrite w;
    w.memory_id = std::move(id);
    w.visibility = "shared";
    auto p = *r.payload->As<domain::SemanticMemoryPayload>();
    p.object = canonical::Value(port);
    w.payload = domain::MemoryPayload{p};
    w.provenance = r.provenance;
    w.temporal.valid_from = At(from);
    if (to) w.temporal.valid_to = At(*to);
    w.temporal.transaction_from = kNow;
    return w;
  }
  // The same about another subject.
  static domain::MemoryWrite About(std::string id, std::string subject, int64_t port) {
    domain::MemoryWrite w = Write(std::move(id), port);
    auto p = *w.payload->As<domain::SemanticMemoryPayload>();
    p.subject = std::move(subject);
    w.payload = domain::MemoryPayload{p};
    return w;
  }
  static domain::MemoryWrite Private(domain::MemoryWrite w, std::string owner) {
    w.visibility = "agent_private";
    w.owner_agent_id = std::move(owner);
    return w;
  }

  // The writer: user-1 acting for agent-1, in session-1, under the key with a prefix that
  // makes every non-empty key long enough for the events it writes.
  core::CommandMeta Writer(std::string key) const {
    core::CommandMeta meta = Meta(key.empty() ? key : "memory-write-" + key);
    meta.actor.agent_id = "agent-1";
    return meta;
  }

  static std::string States(const std::vector<domain::MemoryRecord>& records) {
    std::string out;
    for (const domain::MemoryRecord& m : records) {
      out += (out.empty() ? "" : ", ") + m.memory_id + " " + m.status + "@" +
             std::to_string(m.revision);
    }
    return out;
  }

  int64_t Int(const std::string& statement) {
    auto n = db_.With(platform::sync::Background()).QueryRow(statement).Int64(0);
    EXPECT_TRUE(n) << statement << ": " << (n ? "" : n.error().Message());
    return n.value_or(-1);
  }
  int64_t StreamVersion(const std::string& root) {
    return Int("SELECT stream_version FROM goals WHERE id = '" + root + "'");
  }
  // The live row's status and revision.
  std::string RowState(const std::string& id) {
    return QueryText("SELECT status FROM memories WHERE id = '" + id + "'") + "@" +
           std::to_string(Int("SELECT revision FROM memories WHERE id = '" + id + "'"));
  }
  // The id of the conflict between the two memories (incumbent first).
  std::string ConflictOf(const std::string& a, const std::string& b) {
    return QueryText(
        "SELECT c.id FROM conflicts c JOIN memory_revisions i ON i.id = "
        "c.incumbent_memory_revision_id JOIN memory_revisions h ON h.id = "
        "c.challenger_memory_revision_id WHERE i.memory_id = '" +
        a + "' AND h.memory_id = '" + b + "'");
  }

  int keys_ = 0;
};

}  // namespace darovidiz::service
