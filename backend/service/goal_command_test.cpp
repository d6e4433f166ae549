// Goal creation, reads, lists and updates through the Service, on both dialects.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "service/goal.h"
#include "service/goal_testing.h"
#include "service/service_fixture.h"

namespace darovidiz::service {
namespace {

namespace oracle = platform::oracle;

// Drives goal creation, reads, lists and updates through the Service and checks both the returned
// outcome and the rows left in the tables. The helpers build a valid command that a test then
// changes in one place, and metadata whose key, session and actor decide who is asking. Tests that
// need an existing goal create it first and pass on the stream version it left, because each
// accepted write moves that version by one. GoalUpdateTest builds on the same helpers with a
// three-level tree. Refusals are compared as text, usually followed by counts showing that nothing
// was written.
class GoalCommandTest : public CoreTest {
 protected:
  static domain::CompletionCriterion Criterion(std::string id) {
    domain::CompletionCriterion c;
    c.criterion_id = std::move(id);
    c.description = "It works";
    c.updated_at = goal_testing::kCreated;
    return c;
  }

  // An empty id leaves the choice to the service; the retry test relies on this and gets id-1.
  static core::CreateGoalCommand Root(std::string id = "root") {
    core::CreateGoalCommand cmd;
    cmd.goal_id = std::move(id);
    cmd.title = "Ship the release";
    cmd.description = "Everything needed for the release";
    cmd.status = "active";
    cmd.tags = {"release"};
    cmd.criteria = {Criterion("c-1")};
    return cmd;
  }

  // The expected version is that of the whole stream, not of the parent: a leaf under mid is
  // created with 2 because root and mid have each advanced the root's stream once.
  static core::CreateGoalCommand Sub(std::string id, std::string parent, int64_t expected) {
    core::CreateGoalCommand cmd = Root(std::move(id));
    cmd.parent_goal_id = std::move(parent);
    cmd.expected_stream_version = expected;
    cmd.required_for_parent = true;
    return cmd;
  }

  errors::Result<core::Outcome<domain::Goal>> Create(const core::CreateGoalCommand& cmd,
                                                     const core::CommandMeta& meta) {
    return service().CreateGoal(core::CallContext{}, meta, cmd);
  }

  // A root goal created in its own session, and the key counter moved on.
  void MustCreate(const core::CreateGoalCommand& cmd, const core::CommandMeta& meta) {
    // A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    auto r = Create(cmd, meta);
    ASSERT_TRUE(r) << FaultText(r);
  }

  // An empty key stays empty: reads are called that way, with no idempotency key at all. The
  // defaults make the caller user-1 in session-1, so a test names only what differs.
  core::CommandMeta Key(std::string key, std::string session = "session-1",
                        std::string actor = "user-1") {
    // A prefix makes every non-empty key long enough for the events the goal writes.
    return Meta(key.empty() ? key : "goal-command-" + key, std::move(session), std::move(actor));
  }

  // The fallback of -1 cannot be mistaken for a result, since the counts and versions read here
  // start at 0.
  int64_t Int(const std::string& statement) {
    auto n = db_.With(platform::sync::Background()).QueryRow(Q(statement)).Int64(0);
    EXPECT_TRUE(n) << statement << ": " << n.error().Message();
    return n.value_or(-1);
  }

  errors::Result<domain::Goal> Get(std::string id, const core::CommandMeta& meta) {
    return service().GetGoal(core::CallContext{}, meta, core::GoalQuery{std::move(id)});
  }

  // The ids listed, joined by spaces, or the fault.
  std::string List(const core::CommandMeta& meta, core::GoalListQuery query = {}) {
    // Returning a fault as text lets one comparison cover both outcomes: "a a-1 b" for a list,
    // "not_found 404: ..." for a refusal, and an empty string when nothing is visible.
    auto r = service().ListGoals(core::CallContext{}, meta, query);
    if (!r) return FaultText(r);
    std::string out;
    for (const domain::Goal& g : *r) out += (out.empty() ? "" : " ") + g.goal_id;
    return out;
  }
};

TEST_P(GoalCommandTest, RootCreationWritesItsRowsAndBindsTheSession) {
  auto r = Create(Root(), Key("key-1"));
  ASSERT_TRUE(r) << FaultText(r);
  EXPECT_EQ(r->http_status, 201);
  EXPECT_EQ(r->stream_version, 1);
  EXPECT_FALSE(r->replayed);
  EXPECT_EQ(r->value.goal_id, "root");
  EXPECT_EQ(r->value.stream_version, 1);
  EXPECT_EQ(r->value.goal_version, 1);
  EXPECT_EQ(r->value.origin_session_id, "session-1");
  EXPECT_EQ(r->value.owner_agent_id, "user-1");
  EXPECT_EQ(r->value.created_at, kNow);

  EXPECT_EQ(QueryText("SELECT root_goal_id FROM goals WHERE id = 'root'"), "root");
  EXPECT_EQ(Int("SELECT stream_version FROM goals WHERE id = 'root'"), 1);
  EXPECT_EQ(QueryText("SELECT created_session_id FROM goals WHERE id = 'root'"), "session-1");
  EXPECT_EQ(QueryText("SELECT status_changed_at FROM goals WHERE id = 'root'"),
            "2024-05-01T10:00:00.000250Z");
  EXPECT_EQ(QueryText("SELECT tags FROM goals WHERE id = 'root'"), R"(["release"])");
  EXPECT_EQ(QueryText("SELECT metadata FROM goals WHERE id = 'root'"), "{}");
  EXPECT_EQ(Count("goal_revisions"), 1);
  // The stored snapshot, the stored idempotency response and the receipt must be the same text,
  // not merely equal documents.
  EXPECT_EQ(QueryText("SELECT snapshot FROM goal_revisions WHERE goal_id = 'root'"),
            r->canonical_json);
  EXPECT_EQ(QueryText("SELECT member_id || ' ' || role || ' ' || status FROM goal_memberships"),
            "user-1 owner active");
  // With a single row in the table, the unfiltered query above cannot have picked one of several
  // memberships.
  EXPECT_EQ(Count("goal_memberships"), 1);
  EXPECT_EQ(QueryText("SELECT event_type || ' ' || sequence || ' ' || aggregate_id FROM "
                      "continuity_events"),
            "goal.created 1 root");
  EXPECT_EQ(QueryText("SELECT operation || ' ' || response_status FROM idempotency_records"),
            "Goal 201");
  EXPECT_EQ(QueryText("SELECT response FROM idempotency_records"), r->canonical_json);
  EXPECT_EQ(QueryText("SELECT root_goal_id FROM sessions WHERE id = 'session-1'"), "root");

  // The event's goal is the receipt's goal; Python compares the two documents.
  const std::string payload = QueryText("SELECT payload FROM continuity_events");
  // Both texts are parsed before they are compared, so key order and spacing do not matter but
  // each value does. The event sits one level down in the payload, under "event".
  auto same = oracle::RunPython(
      "import json,sys\n"
      "e=json.loads(sys.argv[1])['event']\n"
      "print(e['payload']['goal']==json.loads(sys.argv[2]), e['stream_version'], "
      "e['payload']['goal']['created_at'])\n",
      {payload, r->canonical_json});
  // A Python run that fails gives an empty string and so fails here; the final newline comes from
  // print.
  EXPECT_EQ(same.value_or(""), "True 1 2024-05-01T10:00:00.000250Z\n");
}

TEST_P(GoalCommandTest, RetryWithoutAGoalIdReplaysTheFirstGoal) {
  core::CreateGoalCommand cmd = Root("");
  auto first = Create(cmd, Key("key-1"));
  ASSERT_TRUE(first) << FaultText(first);
  EXPECT_EQ(first->value.goal_id, "id-1");
  // Five seconds pass, so a goal built anew would carry a later created_at. The equality checks
  // below hold only if the first receipt is returned.
  clock_ = clock_.AddMicros(5000000);
  auto again = Create(cmd, Key("key-1"));
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->http_status, 201);
  EXPECT_EQ(again->value, first->value);
  EXPECT_EQ(again->canonical_json, first->canonical_json);
  EXPECT_EQ(again->stream_version, 1);
  EXPECT_EQ(Count("goals"), 1);
  EXPECT_EQ(Count("continuity_events"), 1);

  // The replay re-authorizes on the current state: a caller in another session is refused.
  auto other = Create(cmd, Key("key-1", "session-2"));
  // The session counts as part of the command: the same fields under the same key, sent from
  // session-2, are answered as a different command.
  EXPECT_EQ(FaultText(other),
            "idempotency_conflict 409: The idempotency key was already used for "
            "a different command.");
  // Only the membership changes and the idempotency record stays, so the refusal shows that a
  // stored receipt is not handed out before the actor is authorized again.
  MustExec("UPDATE goal_memberships SET status = 'removed'");
  EXPECT_EQ(FaultText(Create(cmd, Key("key-1"))),
            "authorization_denied 403: actor is not an active member of the goal stream");
}

TEST_P(GoalCommandTest, RefusalsBeforeTheRunnerInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(core::CreateGoalCommand&, core::CommandMeta&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"paused and no key: the status is reported",
       [](auto& c, auto& m) {
         // Two things are wrong at once here, the status and the missing key. Getting the status
         // message shows that this check runs before the metadata check.
         c.status = "paused";
         m.idempotency_key.clear();
       },
       "domain_validation_failed 422: new goals must start in draft or active status"},
      {"no title", [](auto& c, auto&) { c.title.clear(); },
       "domain_validation_failed 422: title, description and at least one criterion are "
       "required"},
      {"no criteria", [](auto& c, auto&) { c.criteria.clear(); },
       "domain_validation_failed 422: title, description and at least one criterion are "
       "required"},
      {"negative expected version", [](auto& c, auto&) { c.expected_stream_version = -1; },
       "domain_validation_failed 422: expected_stream_version cannot be negative"},
      {"owner is someone else", [](auto& c, auto&) { c.owner_id = "user-2"; },
       "authorization_denied 403: v0.1 goal creation cannot grant ownership or membership to "
       "another actor"},
      {"goal decoder refuses", [](auto& c, auto&) { c.title = std::string(301, 'x'); },
       "domain_validation_failed 422: goal.title: string is longer than 300 characters"},
      {"then the metadata", [](auto&, auto& m) { m.idempotency_key.clear(); },
       "domain_validation_failed 422: session identity and idempotency_key are required"},
      {"no session: the metadata reports", [](auto&, auto& m) { m.session_id.clear(); },
       "domain_validation_failed 422: session identity and idempotency_key are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Command and metadata are built afresh for each case, so one case's change does not leak into
    // the next. Reusing key-1 works because a refused command leaves no idempotency record.
    core::CreateGoalCommand cmd = Root();
    core::CommandMeta meta = Key("key-1");
    c.change(cmd, meta);
    EXPECT_EQ(FaultText(Create(cmd, meta)), c.want);
  }
  // The clock stays at zero for the rest of the test, so this case has to follow the table.
  clock_ = Instant{};
  EXPECT_EQ(FaultText(Create(Root(), Key("key-1"))),
            "domain_validation_failed 422: clock returned a zero timestamp");
  // Counted after all nine refusals: none of them left a goal, a session or an idempotency record.
  EXPECT_EQ(Count("goals"), 0);
  EXPECT_EQ(Count("sessions"), 0);
  EXPECT_EQ(Count("idempotency_records"), 0);
}

TEST_P(GoalCommandTest, RootStreamStartsAtVersionOne) {
  core::CreateGoalCommand cmd = Root();
  cmd.expected_stream_version = 1;
  auto r = Create(cmd, Key("key-1"));
  EXPECT_EQ(FaultText(r), "version_conflict 409: The stream or aggregate version has changed.");
  const core::Fault* f = core::FindFault(r.error());
  ASSERT_NE(f, nullptr);
  // The fault carries both sides of the conflict: the actual version here, 0 because the stream
  // does not exist yet, and the caller's expected 1 in the metadata below.
  EXPECT_EQ(f->current_versions, (domain::VersionMap{{"stream_version", 0}}));
  EXPECT_EQ(canonical::Encode(canonical::Value(f->metadata)).value_or(""),
            R"({"expected_stream_version":1})");
  EXPECT_EQ(Count("goals"), 0);
}

TEST_P(GoalCommandTest, SubgoalAdvancesTheRootStreamAndRevisesItsParent) {
  ASSERT_NO_FATAL_FAILURE(MustCreate(Root(), Key("key-1")));
  core::CreateGoalCommand sub = Sub("sub", "root", 1);
  // Sub sets this to true; turning it off lets the check on the root's subgoal entry show that the
  // flag is carried through.
  sub.required_for_parent = false;
  auto r = Create(sub, Key("key-2"));
  ASSERT_TRUE(r) << FaultText(r);
  EXPECT_EQ(r->stream_version, 2);
  EXPECT_EQ(r->value.stream_version, 2);
  // Only the root's row holds the stream version. The subgoal's own row stays at 0, while the 2 in
  // the returned goal is the version of the root's stream.
  EXPECT_EQ(Int("SELECT stream_version FROM goals WHERE id = 'sub'"), 0);
  EXPECT_EQ(QueryText("SELECT root_goal_id FROM goals WHERE id = 'sub'"), "root");
  EXPECT_EQ(Int("SELECT stream_version FROM goals WHERE id = 'root'"), 2);
  // The parent's goal version moves too, because the subgoal list is part of the parent: 1 at
  // creation, 2 after sub, 3 after sub-2.
  EXPECT_EQ(Int("SELECT goal_version FROM goals WHERE id = 'root'"), 2);
  EXPECT_EQ(QueryText("SELECT event_type || ' ' || sequence || ' ' || aggregate_id FROM "
                      "continuity_events WHERE sequence = 2"),
            "goal.created 2 root");

  ASSERT_NO_FATAL_FAILURE(MustCreate(Sub("sub-2", "root", 2), Key("key-3")));
  auto root = Get("root", Key(""));
  ASSERT_TRUE(root) << FaultText(root);
  EXPECT_EQ(root->goal_version, 3);
  EXPECT_EQ(root->stream_version, 3);
  ASSERT_EQ(root->subgoals.size(), 2u);
  EXPECT_EQ(root->subgoals[0].goal_id, "sub");
  EXPECT_FALSE(root->subgoals[0].required);
  EXPECT_EQ(root->subgoals[0].status, "active");
  EXPECT_EQ(root->subgoals[0].goal_version, 1);
  // The entry keeps the stream version of the child's own write: sub stays at 2 although the
  // stream has reached 3 with sub-2.
  EXPECT_EQ(root->subgoals[0].stream_version, 2);
  EXPECT_EQ(root->subgoals[1].goal_id, "sub-2");  // the newest last
  EXPECT_EQ(root->subgoals[1].stream_version, 3);

  // The actor already owns the root: the subgoal adds its owner row and nothing on the root.
  EXPECT_EQ(Count("goal_memberships"), 3);
  EXPECT_EQ(Int("SELECT count(*) FROM goal_memberships WHERE goal_id = 'root'"), 1);

  // A stale expected version is the runner's translated conflict, and leaves nothing.
  auto stale = Create(Sub("sub-3", "root", 2), Key("key-4"));
  EXPECT_EQ(FaultText(stale), "version_conflict 409: The stream or aggregate version has changed.");
  // The fault reports 3, the version the caller needs for another try; the 2 it sent was used up
  // by sub-2.
  EXPECT_EQ(core::FindFault(stale.error())->current_versions,
            (domain::VersionMap{{"stream_version", 3}}));
  EXPECT_EQ(Count("goals"), 3);
  EXPECT_EQ(Count("continuity_events"), 3);
}

TEST_P(GoalCommandTest, SubgoalsByParentStatusAndOtherRefusals) {
  ASSERT_NO_FATAL_FAILURE(MustCreate(Root(), Key("key-1")));
  struct Case {
    const char* name;
    std::string parent_status;
    std::string parent;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"paused parent", "paused", "root", "ok"},
      {"blocked parent", "blocked", "root", "ok"},
      {"completed parent", "completed", "root",
       "domain_validation_failed 422: cannot create a subgoal under a terminal parent goal"},
      {"abandoned parent", "abandoned", "root",
       "domain_validation_failed 422: cannot create a subgoal under a terminal parent goal"},
      {"missing parent", "active", "nope", "not_found 404: goal \"nope\" was not found."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing the status straight into the row puts the parent in a terminal state without going
    // through the rules for completing a goal.
    MustExec("UPDATE goals SET status = '" + c.parent_status + "' WHERE id = 'root'");
    // Read again for each case because an accepted subgoal advances the stream. A fixed number
    // would make later cases fail on the version instead of on the parent's status.
    const int64_t stream = Int("SELECT stream_version FROM goals WHERE id = 'root'");
    ++n;
    EXPECT_EQ(FaultText(Create(Sub("sub-" + std::to_string(n), c.parent, stream),
                               Key("key-s" + std::to_string(n)))),
              c.want);
  }
  MustExec("UPDATE goals SET status = 'active' WHERE id = 'root'");

  // An id taken in any workspace.
  core::CommandMeta elsewhere = Key("key-x", "session-x");
  // Another workspace, session and key leave the id as the only clash with the existing root, so
  // goal ids are unique across workspaces.
  elsewhere.workspace.workspace_id = "ws-2";
  EXPECT_EQ(FaultText(Create(Root("root"), elsewhere)),
            "domain_validation_failed 422: goal_id already exists");

  // One session, one root goal.
  const int64_t goals = Count("goals");
  EXPECT_EQ(FaultText(Create(Root("second"), Key("key-2"))),
            "domain_validation_failed 422: session is already bound to a different root goal; "
            "create a new session");
  EXPECT_EQ(Count("goals"), goals);
  EXPECT_EQ(Int("SELECT count(*) FROM goals WHERE id = 'second'"), 0);

  // A subgoal from another session of the same actor: the stream belongs to session-1.
  const int64_t stream = Int("SELECT stream_version FROM goals WHERE id = 'root'");
  // session-2 does not exist at this point, so the refusal concerns the session itself and not the
  // goal it asks for.
  EXPECT_EQ(FaultText(Create(Sub("sub-z", "root", stream), Key("key-z", "session-2"))),
            "authorization_denied 403: session goal access requires its owned continuity session");
  // Creating a root in session-2 gives the actor a session of its own. The same subgoal command
  // then gets past the session check and is refused because the goal belongs to session-1.
  ASSERT_NO_FATAL_FAILURE(MustCreate(Root("other"), Key("key-o", "session-2")));
  EXPECT_EQ(FaultText(Create(Sub("sub-z", "root", stream), Key("key-z", "session-2"))),
            "authorization_denied 403: this goal belongs to another session");
}

TEST_P(GoalCommandTest, OwnerIsTheAgentAndCriteriaStamped) {
  core::CommandMeta meta = Key("key-1");
  meta.actor.kind = "agent";
  meta.actor.agent_id = "agent-1";
  core::CreateGoalCommand cmd = Root();
  // Accepted because it names the acting agent; the refusal test shows that naming someone else is
  // denied.
  cmd.owner_id = "agent-1";
  cmd.stamp_criteria_at_creation = true;
  cmd.criteria.push_back(Criterion("c-2"));
  auto r = Create(cmd, meta);
  ASSERT_TRUE(r) << FaultText(r);
  EXPECT_EQ(r->value.owner_agent_id, "agent-1");
  EXPECT_EQ(QueryText("SELECT owner_id FROM goals"), "agent-1");
  std::vector<std::string> members;
  auto rows = db_.With(platform::sync::Background())
                  .Query("SELECT member_id, role FROM goal_memberships ORDER BY member_id");
  ASSERT_TRUE(rows);
  // A read error ends the loop like the end of the rows does, and the shortened list then fails
  // the comparison below.
  while (rows->Next().value_or(false)) {
    members.push_back(rows->Text(0).value_or("") + " " + rows->Text(1).value_or(""));
  }
  // The goal's owner is the agent, yet the user behind it gets an owner row as well, so one
  // creation leaves two memberships.
  EXPECT_EQ(members, (std::vector<std::string>{"agent-1 owner", "user-1 owner"}));
  for (const domain::CompletionCriterion& c : r->value.criteria) EXPECT_EQ(c.updated_at, kNow);
  // The stamp is not part of the request: a repeat without it replays.
  cmd.stamp_criteria_at_creation = false;
  // If the stamp counted as part of the request, this call would end in idempotency_conflict, as a
  // changed command under a used key does.
  auto again = Create(cmd, meta);
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
}

// Also covers the GoalCommandTest cases further down, because GoogleTest combines tests and
// parameters at start-up and not at this line.
INSTANTIATE_TEST_SUITE_P(Dialects, GoalCommandTest, CoreDialects(), sql::DialectLabel);

// Starts each test from root, mid and leaf, one below the other, all owned by user-1 in session-1.
// The stream is then at 3 and the goal versions are 3 for root, 2 for mid and 1 for leaf, the
// numbers the tests pass to Change.
class GoalUpdateTest : public GoalCommandTest {
 protected:
  void SetUp() override {
    GoalCommandTest::SetUp();
    // Without this check the creations below would run even when the base SetUp had skipped the
    // test or failed.
    if (IsSkipped() || HasFatalFailure()) return;
    // root (v3 after its two descendants) -> mid -> leaf, stream version 3.
    ASSERT_NO_FATAL_FAILURE(MustCreate(Root(), Key("key-1")));
    // The expected versions follow the stream: root leaves it at 1, mid takes it to 2, and leaf
    // takes it to 3.
    ASSERT_NO_FATAL_FAILURE(MustCreate(Sub("mid", "root", 1), Key("key-2")));
    ASSERT_NO_FATAL_FAILURE(MustCreate(Sub("leaf", "mid", 2), Key("key-3")));
  }

  errors::Result<core::Outcome<domain::Goal>> Update(const core::UpdateGoalCommand& cmd,
                                                     std::string key) {
    return service().UpdateGoal(core::CallContext{}, Key(std::move(key)), cmd);
  }

  // Sets only the target and the two expected versions. Sent as it is, the command is refused for
  // containing no changes, so a test fills in at least one field.
  static core::UpdateGoalCommand Change(std::string id, int64_t stream, int64_t goal) {
    core::UpdateGoalCommand cmd;
    cmd.goal_id = std::move(id);
    cmd.expected_stream_version = stream;
    cmd.expected_goal_version = goal;
    return cmd;
  }
};

TEST_P(GoalUpdateTest, TwoLevelsDeepEveryAncestorMovesByOne) {
  auto before_root = Get("root", Key(""));
  auto before_mid = Get("mid", Key(""));
  ASSERT_TRUE(before_root && before_mid);
  // Creating the leaf two levels down revised both ancestors.
  EXPECT_EQ(before_mid->goal_version, 2);
  EXPECT_EQ(before_root->goal_version, 3);
  ASSERT_EQ(before_root->subgoals.size(), 1u);
  EXPECT_EQ(before_root->subgoals[0].goal_version, 2);
  EXPECT_EQ(before_root->subgoals[0].stream_version, 3);
  const int64_t revisions = Count("goal_revisions");
  // Each creation writes a revision for the new goal and for each of its ancestors: 1 for root, 2
  // for mid, 3 for leaf, together 6.
  EXPECT_EQ(revisions, 6);

  core::UpdateGoalCommand cmd = Change("leaf", 3, 1);
  cmd.title = "  Renamed  ";
  // An empty list is a change of its own and clears the tags, which end up as [] in the row;
  // leaving the field unset would say nothing about tags.
  cmd.tags = std::vector<std::string>{};
  // Moving the clock makes the new updated_at differ from the creation time, so the check against
  // clock_ shows that the update set it.
  clock_ = clock_.AddMicros(1000);
  auto r = Update(cmd, "key-u1");
  ASSERT_TRUE(r) << FaultText(r);
  EXPECT_EQ(r->http_status, 200);
  EXPECT_EQ(r->stream_version, 4);
  EXPECT_EQ(r->value.title, "Renamed");  // decoded back: trimmed
  EXPECT_TRUE(r->value.tags.empty());
  EXPECT_EQ(r->value.goal_version, 2);
  EXPECT_EQ(r->value.status, "active");
  EXPECT_EQ(r->value.updated_at, clock_);
  EXPECT_EQ(QueryText("SELECT title FROM goals WHERE id = 'leaf'"), "Renamed");
  EXPECT_EQ(QueryText("SELECT tags FROM goals WHERE id = 'leaf'"), "[]");
  // Three more revisions: the leaf itself, mid and root.
  EXPECT_EQ(Count("goal_revisions"), revisions + 3);

  auto mid = Get("mid", Key(""));
  auto root = Get("root", Key(""));
  ASSERT_TRUE(mid && root);
  EXPECT_EQ(mid->goal_version, before_mid->goal_version + 1);
  EXPECT_EQ(root->goal_version, before_root->goal_version + 1);
  EXPECT_EQ(root->stream_version, 4);
  ASSERT_EQ(mid->subgoals.size(), 1u);
  EXPECT_EQ(mid->subgoals[0].goal_version, 2);
  EXPECT_EQ(mid->subgoals[0].stream_version, 4);
  ASSERT_EQ(root->subgoals.size(), 1u);
  // The change climbs one level at a time: root's entry for mid must show the version that mid got
  // from the leaf's update.
  EXPECT_EQ(root->subgoals[0].goal_version, mid->goal_version);
  EXPECT_EQ(QueryText("SELECT event_type || ' ' || sequence FROM continuity_events WHERE "
                      "sequence = 4"),
            "goal.updated 4");

  // An update of the root writes no ancestor revision.
  core::UpdateGoalCommand top = Change("root", 4, root->goal_version);
  top.description = "Now with notes";
  ASSERT_TRUE(Update(top, "key-u2"));
  // One more than after the leaf's update, since root has no ancestor to revise.
  EXPECT_EQ(Count("goal_revisions"), revisions + 4);
}

TEST_P(GoalUpdateTest, CriteriaAreTakenAsGiven) {
  domain::CompletionCriterion done = Criterion("c-9");
  done.status = "satisfied";
  domain::Evidence e;
  e.evidence_id = "e-1";
  e.kind = "observation";
  e.summary = "seen";
  e.captured_at = goal_testing::kCreated;
  done.evidence = {e};
  core::UpdateGoalCommand cmd = Change("root", 3, 3);
  // The given list replaces the old one instead of being merged with it: c-1 from the creation is
  // gone and one criterion is left.
  cmd.criteria = std::vector<domain::CompletionCriterion>{done};
  auto r = Update(cmd, "key-u1");
  ASSERT_TRUE(r) << FaultText(r);
  ASSERT_EQ(r->value.criteria.size(), 1u);
  EXPECT_EQ(r->value.criteria[0], done);  // nothing stamped
}

TEST_P(GoalUpdateTest, RefusalsAndTheirOrder) {
  struct Case {
    const char* name;
    core::UpdateGoalCommand cmd;
    std::string want;
    domain::VersionMap versions;
  };
  auto titled = [](core::UpdateGoalCommand c) {
    c.title = "x";
    return c;
  };
  // The leaf really stands at stream version 3 and goal version 1. Each case departs from that in
  // the versions, the id or the lack of a changed field.
  const std::vector<Case> cases = {
      {"no changes",
       Change("leaf", 3, 1),
       "domain_validation_failed 422: goal update contains no changes or unsupported metadata",
       {}},
      {"both versions stale: the goal check reports",
       titled(Change("leaf", 1, 7)),
       "version_conflict 409: The stream or aggregate version has changed.",
       {{"goal_version", 1}, {"stream_version", 3}}},
      {"stream stale only",
       titled(Change("leaf", 2, 1)),
       "version_conflict 409: The stream or aggregate version has changed.",
       {{"stream_version", 3}}},
      {"missing goal",
       titled(Change("nope", 3, 1)),
       "not_found 404: goal \"nope\" was not found.",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same key serves each case: a refusal does not bind it, so a different command under it
    // does not end in idempotency_conflict.
    auto r = Update(c.cmd, "key-r");
    EXPECT_EQ(FaultText(r), c.want);
    // An empty map means that the case expects no version conflict, so there are no versions to
    // compare.
    if (!c.versions.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(core::FindFault(r.error())->current_versions, c.versions);
    }
  }
  MustExec("UPDATE goals SET status = 'completed' WHERE id = 'leaf'");
  EXPECT_EQ(FaultText(Update(titled(Change("leaf", 3, 1)), "key-r")),
            "domain_validation_failed 422: terminal goals are immutable");
  // The three events are those of the creations in SetUp; the refused updates added none.
  EXPECT_EQ(Count("continuity_events"), 3);
}

TEST_P(GoalUpdateTest, ReplayGivesTheFirstReceiptAfterReauthorizing) {
  core::UpdateGoalCommand cmd = Change("leaf", 3, 1);
  cmd.title = "First";
  auto first = Update(cmd, "key-u1");
  ASSERT_TRUE(first) << FaultText(first);
  // A second update changes the current title, so a replay that says "First" must come from the
  // stored receipt and not from the goal as it is now.
  core::UpdateGoalCommand later = Change("leaf", 4, 2);
  later.title = "Second";
  ASSERT_TRUE(Update(later, "key-u2"));

  // The command still expects versions 3 and 1, while the stream is now at 5 and the leaf at 3. It
  // succeeds because a replay is not held to the current versions.
  auto again = Update(cmd, "key-u1");
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->http_status, 200);
  EXPECT_EQ(again->value.title, "First");
  EXPECT_EQ(again->canonical_json, first->canonical_json);
  // The version in the first receipt, not the 5 the stream has reached since.
  EXPECT_EQ(again->stream_version, 4);
  EXPECT_EQ(Count("continuity_events"), 5);

  // Only root's membership is removed and the leaf's own owner row stays, yet updating the leaf is
  // refused: membership is checked on the root of the stream.
  MustExec("UPDATE goal_memberships SET status = 'removed' WHERE goal_id = 'root'");
  EXPECT_EQ(FaultText(Update(cmd, "key-u1")),
            "authorization_denied 403: actor is not an active member of the goal stream");
}

TEST_P(GoalCommandTest, ReadsAndListsFollowSessionAndMembership) {
  // user-1 roots "a" (session-1) and "b" (session-2); user-2 roots "c" (session-3).
  ASSERT_NO_FATAL_FAILURE(MustCreate(Root("a"), Key("k-1", "session-1")));
  // One microsecond between creations gives each goal its own time, so the expected order does not
  // rest on ties.
  clock_ = clock_.AddMicros(1);
  ASSERT_NO_FATAL_FAILURE(MustCreate(Sub("a-1", "a", 1), Key("k-2", "session-1")));
  clock_ = clock_.AddMicros(1);
  ASSERT_NO_FATAL_FAILURE(MustCreate(Root("b"), Key("k-3", "session-2")));
  clock_ = clock_.AddMicros(1);
  ASSERT_NO_FATAL_FAILURE(MustCreate(Root("c"), Key("k-4", "session-3", "user-2")));

  const core::CommandMeta no_session = Key("", "");
  // Without a session, membership alone decides: user-1 sees both of its trees but not c, which
  // belongs to user-2.
  EXPECT_EQ(List(no_session), "a a-1 b");
  // Naming a session narrows the list to the tree bound to it, subgoals included.
  EXPECT_EQ(List(Key("", "session-1")), "a a-1");
  EXPECT_EQ(List(Key("", "session-2")), "b");
  core::GoalListQuery children;
  children.parent_goal_id = "a";
  EXPECT_EQ(List(no_session, children), "a-1");
  core::GoalListQuery paused;
  paused.status = "paused";
  EXPECT_EQ(List(no_session, paused), "");
  core::GoalListQuery odd;
  // The status is matched exactly, and a value that matches nothing gives an empty list instead of
  // a fault.
  odd.status = "Active";
  EXPECT_EQ(List(no_session, odd), "");
  // session-3 exists but belongs to user-2; a list asked for through it answers not_found and not
  // authorization_denied.
  EXPECT_EQ(List(Key("", "session-3")), "not_found 404: session \"session-3\" was not found.");
  EXPECT_EQ(List(Key("", "", "user-2")), "c");
  core::CommandMeta admin = Key("", "", "auditor");
  admin.actor.roles = {"admin"};
  EXPECT_EQ(List(admin), "a a-1 b c");
  core::GoalListQuery two;
  two.limit = 2;
  EXPECT_EQ(List(admin, two), "a a-1");
  // An actor with no membership gets an empty list, not a refusal, whereas Get on a single goal
  // does refuse.
  EXPECT_EQ(List(Key("", "", "stranger")), "");

  EXPECT_TRUE(Get("a-1", no_session));
  EXPECT_EQ(FaultText(Get("a-1", Key("", "session-2"))),
            "authorization_denied 403: this goal belongs to another session");
  EXPECT_EQ(FaultText(Get("c", no_session)),
            "authorization_denied 403: actor is not an active member of the goal stream");
  // An administrator still needs the session check.
  EXPECT_EQ(FaultText(Get("c",
                          [&] {
                            core::CommandMeta m = Key("", "session-1");
                            m.actor.roles = {"admin"};
                            return m;
                          }())),
            "authorization_denied 403: this goal belongs to another session");
  // user-2 is a member of c, but session-1 belongs to user-1. The session's ownership fails even
  // though the membership would pass.
  EXPECT_EQ(FaultText(Get("c", Key("", "session-1", "user-2"))),
            "authorization_denied 403: session goal access requires its owned continuity session");
  EXPECT_EQ(FaultText(Get("a", Key("", "", ""))),
            "domain_validation_failed 422: workspace and actor identity are required");
}

TEST_P(GoalCommandTest, ListLimitsApplyToRowsRead) {
  goal_testing::GoalSeeder seed{db_};
  for (int i = 0; i < 120; ++i) {
    // The zero-padded number makes the order of the ids the same as the order of the loop, from
    // g-000 to g-119.
    char id[16];
    std::snprintf(id, sizeof id, "g-%03d", i);
    domain::Goal g = goal_testing::SampleGoal(id);
    ASSERT_NO_FATAL_FAILURE(seed.Goal(g, std::nullopt, 1, std::nullopt));
    // Every second goal gets a membership, 60 of the 120, so the number of rows read and the
    // number returned differ visibly.
    if (i % 2 == 0) {
      ASSERT_NO_FATAL_FAILURE(seed.Membership(id, "user-1"));
    }
  }
  auto count = [&](int64_t limit) {
    core::GoalListQuery q;
    q.limit = limit;
    auto r = service().ListGoals(core::CallContext{}, Key("", ""), q);
    EXPECT_TRUE(r) << FaultText(r);
    return r ? r->size() : 0u;
  };
  EXPECT_EQ(count(0), 50u);  // 100 rows read, every other one authorized
  // A negative limit is treated like 0: both fall back to reading 100 rows.
  EXPECT_EQ(count(-3), 50u);
  // A limit of 500 reads all 120 rows, of which 60 are authorized.
  EXPECT_EQ(count(500), 60u);
  // Seven rows are read, g-000 to g-006, and the even ones 0, 2, 4 and 6 remain. A limit applied
  // after the authorization would have given 7.
  EXPECT_EQ(count(7), 4u);
}

// The derived fixture is a suite of its own and needs its own instantiation; it inherits the
// helpers but not the tests of GoalCommandTest.
INSTANTIATE_TEST_SUITE_P(Dialects, GoalUpdateTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
