// Completion blockers of open conflicts and drift, over rows put in by SQL: only what the caller
// may see blocks, and drift of another goal of the stream does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "service/goal.h"
#include "service/memory_rows_testing.h"

namespace darovidiz::service {
namespace {

// Seeds a goal that has no blockers of its own, then adds conflict and drift rows that each differ
// from a blocking one in goal, visibility, status or severity. The Blockers helper loads the goal
// and collects its blockers in one read, turning them into text lines. The test compares the whole
// list for three callers, so a row too many, a row too few and a wrong order all fail.
class GoalBlockersTest : public MemoryRowsTest {
 protected:
  void SetUp() override {
    MemoryRowsTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that method, so this check
    // keeps the inserts below from running against a database that was not prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    AddGoal("root-1");
    AddGoal("other", "root-1");
    // The revision holds the clear goal from GoalSnapshot, so whatever the test finds blocking
    // comes from the conflict and drift rows.
    MustExec(
        "INSERT INTO goal_revisions (id, workspace, goal_id, revision, snapshot, session_id, "
        "created_at) VALUES ('root-1-r1', 'ws-1', 'root-1', 1, " +
        Lit(GoalSnapshot()) + ", NULL, " + Lit(AtText(0)) + ")");

    // Conflicts: two shared memories; one shared and one private to agent-x; resolved.
    AddMemoryWithRevision(Record("m-shared-1"), "root-1", AtText(1));
    AddMemoryWithRevision(Record("m-shared-2"), "root-1", AtText(1));
    AddMemoryWithRevision(Record("m-private", std::nullopt, "agent-x"), "root-1", AtText(1));
    // Inserted before conf-a-private but expected after it, so the expected order is not the
    // insertion order.
    AddConflict(Conflict("conf-b-shared", "m-shared-1-r1", "m-shared-2-r1", AtText(3)));
    // One private side is enough to hide a conflict: m-shared-1 is shared, yet the plain caller in
    // the test does not get this row.
    AddConflict(Conflict("conf-a-private", "m-shared-1-r1", "m-private-r1", AtText(2)));
    AddConflict(
        Conflict("conf-closed", "m-shared-1-r1", "m-shared-2-r1", AtText(1)).Status("resolved"));

    // Drift: visible ones of this goal, of no goal and of another goal; a private one; a
    // resolved one; an informational one.
    Drift("d-goalless", std::nullopt, "warn", "open", R"({"_conflict_visibility":"shared"})", 6);
    // Drift is expected by time, not by insertion: this row at 5 comes before d-goalless at 6,
    // which was inserted first, and d-private at 7 comes last.
    Drift("d-own-block", "root-1", "block", "open", R"({"_conflict_visibility":"shared"})", 5);
    // At time 4 this row would head the drift entries if drift of another goal counted.
    Drift("d-other-goal", "other", "warn", "open", R"({"_conflict_visibility":"shared"})", 4);
    Drift("d-private", "root-1", "block", "open", R"({"_private_conflict_owner_ids":["agent-x"]})",
          7);
    Drift("d-resolved", "root-1", "block", "resolved", R"({"_conflict_visibility":"shared"})", 8);
    // Open, shared and without a goal just like d-goalless, so its absence from the expected lists
    // comes down to the severity.
    Drift("d-info", std::nullopt, "info", "open", R"({"_conflict_visibility":"shared"})", 9);
  }

  // A clear goal: its one criterion satisfied with evidence.
  static std::string GoalSnapshot() {
    domain::Goal g;
    g.goal_id = "root-1";
    g.workspace_id = "ws-1";
    g.owner_agent_id = "user-1";
    g.title = "A goal";
    g.description = "d";
    g.status = "active";
    domain::CompletionCriterion c;
    c.criterion_id = "c-1";
    c.description = "done";
    c.status = "satisfied";
    c.updated_at = kNow;
    domain::Evidence e;
    e.evidence_id = "e-1";
    e.kind = "observation";
    e.summary = "seen";
    e.captured_at = kNow;
    // Needed for a clear goal: a satisfied criterion with no evidence would put evidence_missing
    // for c-1 in front of every expected list.
    c.evidence = {e};
    g.criteria = {c};
    g.created_at = kNow;
    g.updated_at = kNow;
    auto bytes = EncodeProjector(g);
    EXPECT_TRUE(bytes) << bytes.error().Message();
    // A failed encoding is already recorded by the check above; the empty object only gives this
    // non-void function something to return.
    return bytes.value_or("{}");
  }

  // Severity, status and time go into the columns, while the visibility markers go into the
  // payload. Each call can therefore vary one property and leave the others alone.
  void Drift(const std::string& id, const std::optional<std::string>& goal,
             const std::string& severity, const std::string& status, const std::string& markers,
             int64_t at) {
    domain::DriftEvent e;
    e.drift_event_id = id;
    e.workspace_id = "ws-1";
    // The event inside the payload names root-1 even when the row has no goal; only the goal_id
    // column shows that the goal is absent.
    e.goal_id = goal.value_or("root-1");
    e.goal_version = 1;
    e.action.action_id = "act-1";
    e.action.action_type = "edit";
    e.action.requested_by = "agent-1";
    e.action.requested_at = kNow;
    e.kind = "evidence";
    e.outcome = "warn";
    e.explanation = "scope widened";
    e.detected_at = kNow;
    auto v = domain::Canonical(e);
    ASSERT_TRUE(v) << v.error().Message();
    auto extra = canonical::Decode(markers);
    ASSERT_TRUE(extra) << markers;
    // Starting from the decoded markers puts them at the top level of the payload, beside
    // drift_event and not inside it.
    canonical::Object payload(extra->AsObject());
    payload.Set("drift_event", *v);
    MustExec(
        "INSERT INTO drift_events (id, workspace, root_goal_id, goal_id, session_id, kind, "
        "severity, status, payload, occurred_at, created_at, resolved_at) VALUES (" +
        Lit(id) + ", 'ws-1', 'root-1', " + Lit(goal) + ", NULL, 'evidence', " + Lit(severity) +
        ", " + Lit(status) + ", " + Lit(canonical::Encode(canonical::Value(payload)).value_or("")) +
        ", " + Lit(AtText(at)) + ", " + Lit(AtText(at)) + ", NULL)");
  }

  std::vector<std::string> Blockers(const core::CommandMeta& meta) {
    std::vector<std::string> out;
    // The ASSERT checks in the lambda leave only the lambda. After such a failure the method still
    // returns, with an empty list, and the caller's comparison fails too.
    InRead([&](store::Tx& tx) {
      auto loaded = LoadGoal(core::CallContext{}, tx, "ws-1", "root-1");
      ASSERT_TRUE(loaded) << FaultText(loaded);
      auto blockers = CompletionBlockers(core::CallContext{}, tx, meta, *loaded);
      ASSERT_TRUE(blockers) << FaultText(blockers);
      for (const auto& b : *blockers) out.push_back(b.kind + " " + b.resource_id + ": " + b.detail);
    });
    return out;
  }
};

constexpr const char* kConflictDetail = ": an unresolved memory conflict is open";
constexpr const char* kDriftDetail = ": an unresolved drift signal is open";

TEST_P(GoalBlockersTest, OnlyWhatTheCallerMaySee) {
  EXPECT_EQ(Blockers(Meta("")), (std::vector<std::string>{
                                    std::string("open_conflict conf-b-shared") + kConflictDetail,
                                    std::string("open_drift d-own-block") + kDriftDetail,
                                    std::string("open_drift d-goalless") + kDriftDetail,
                                }));
  // The actor id is runner-1 and matches none of the private rows. What opens them is agent_id,
  // which equals the agent-x named in the memory and in the drift marker.
  core::CommandMeta owner = Meta("", "", "runner-1");
  owner.actor.kind = "agent";
  owner.actor.agent_id = "agent-x";
  core::CommandMeta admin = Meta("");
  // Unlike the owner above, this caller is given no agent id: the role alone brings in the private
  // conflict and the private drift.
  admin.actor.roles = {"admin"};
  const std::vector<std::string> all = {
      std::string("open_conflict conf-a-private") + kConflictDetail,
      std::string("open_conflict conf-b-shared") + kConflictDetail,
      std::string("open_drift d-own-block") + kDriftDetail,
      std::string("open_drift d-goalless") + kDriftDetail,
      std::string("open_drift d-private") + kDriftDetail,
  };
  EXPECT_EQ(Blockers(owner), all);
  EXPECT_EQ(Blockers(admin), all);
}

INSTANTIATE_TEST_SUITE_P(Dialects, GoalBlockersTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
