/*
 * Runs Service::QueryMemories against a database, once for each SQL dialect of the suite. SetUp
 * seeds goals, sessions and memberships; a test then writes memory, revision and conflict rows by
 * SQL, sets clock_ where the default will not do, and reads back, as a rule through Run, which
 * turns a result or a fault into one string to compare. Times are offsets in seconds from kNow,
 * negative for the past. Each memory has two that matter: when it was recorded, checked against
 * the knowledge time, and when it becomes valid, checked against the validity time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/goal_testing.h"
#include "service/memory_conflict.h"
#include "service/memory_rank.h"
#include "service/memory_rows_testing.h"

namespace darovidiz::service {
namespace {

using goal_testing::GoalSeeder;
using goal_testing::SampleGoal;

// Queries over root-1 (with subgoal goal-2; user-1 and agent-7 active members; root-9 a stream
// they do not belong to), memories put in by SQL.
class MemoryQueryTest : public MemoryRowsTest {
 protected:
  void SetUp() override {
    MemoryRowsTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so both must be
    // checked here before db_ is used. The ASSERT_NO_FATAL_FAILURE wrappers below do the same for
    // each seeding step.
    if (IsSkipped() || HasFatalFailure()) return;
    GoalSeeder seed(db_);
    // root-1 was created in user-1's session-1; session-2 is another session of user-1.
    ASSERT_NO_FATAL_FAILURE(seed.Session("session-1", "user-1"));
    ASSERT_NO_FATAL_FAILURE(seed.Session("session-2", "user-1"));
    domain::Goal root = SampleGoal("root-1");
    root.origin_session_id = "session-1";
    ASSERT_NO_FATAL_FAILURE(seed.Goal(root, std::nullopt, 1, "session-1"));
    // goal-2 hangs under root-1: its memories belong to root-1's stream, yet the goal itself is
    // refused as the root of a query.
    ASSERT_NO_FATAL_FAILURE(seed.Goal(SampleGoal("goal-2", "root-1"), "root-1", 1, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(seed.Goal(SampleGoal("root-9"), std::nullopt, 1, std::nullopt));
    // Only root-1 gets members. root-9 has none, so a query on it reaches the membership check and
    // fails there unless the actor is an administrator.
    ASSERT_NO_FATAL_FAILURE(seed.Membership("root-1", "user-1"));
    ASSERT_NO_FATAL_FAILURE(seed.Membership("root-1", "agent-7"));
  }

  // A read meta of user-1 without a session.
  static core::CommandMeta ReadMeta(std::string actor = "user-1") {
    core::CommandMeta meta;
    meta.workspace.workspace_id = "ws-1";
    meta.actor.actor_id = std::move(actor);
    meta.actor.kind = "human";
    return meta;
  }

  static core::MemoryQuery Query(std::string root = "root-1") {
    core::MemoryQuery q;
    q.root_goal_id = std::move(root);
    return q;
  }

  // A semantic record whose payload text is subject; valid from `from` seconds after kNow.
  static domain::MemoryRecord Memory(const std::string& id, const std::string& subject,
                                     int64_t from = 0) {
    domain::MemoryRecord r = Record(id);
    // The subject is the part of the payload that tells test memories apart. std::get throws if
    // Record ever stops building a semantic payload.
    std::get<domain::SemanticMemoryPayload>(r.payload->value).subject = subject;
    r.temporal.valid_from = At(from);
    return r;
  }

  // The row and one revision of the record, both recorded `created` seconds after kNow.
  void Put(const domain::MemoryRecord& r, int64_t created = -100,
           const std::string& key = "key-1") {
    // The kind column comes from the payload, so a test that swaps the payload must do so before
    // Put. Records put without a key share key-1; a test that filters by claim identity has to
    // pass distinct keys.
    AddMemory(r, "root-1", AtText(created), key, std::nullopt, r.payload->Kind());
    // Revision ids have the form "a-r1": memory id, then revision number. Conflict rows name their
    // members by these ids.
    AddRevision(r.memory_id + "-r" + std::to_string(r.revision), r, AtText(created));
  }

  // Returns the fault text on failure, otherwise the memory ids in result order, separated by
  // spaces. A revision other than 1 is marked, as in "m-1@2". An empty string therefore means that
  // the query succeeded and found nothing.
  std::string Run(const core::MemoryQuery& q, const core::CommandMeta& meta) {
    // The rows went in by SQL, which leaves the stream version alone: advance it as a write
    // would, so that the query reads the rows as they are now.
    MustExec("UPDATE goals SET stream_version = stream_version + 1 WHERE id = 'root-1'");
    auto got = service().QueryMemories(ctx_, meta, q);
    if (!got) return FaultText(got);
    std::string out;
    for (const domain::MemoryRecord& r : *got) {
      out += (out.empty() ? "" : " ") + r.memory_id;
      if (r.revision != 1) out += "@" + std::to_string(r.revision);
    }
    return out;
  }
  std::string Run(const core::MemoryQuery& q) { return Run(q, ReadMeta()); }
};

// Several cases spoil more than one input at once, and the message that comes back shows which
// check runs first: identity, then root id, then clock, then goal lookup. Moving a check in the
// service changes which message wins.
TEST_P(MemoryQueryTest, RefusalsInOrder) {
  // One visible memory lets a granted query answer "m-1", which tells it apart from a granted
  // query that returns nothing.
  Put(Memory("m-1", "alpha"));
  struct Case {
    std::string name;
    std::function<void(core::CommandMeta&, core::MemoryQuery&, Instant&)> change;
    std::string want;
  } cases[] = {
      {"no workspace",
       [](auto& meta, auto& q, auto& clock) {
         // All three inputs are bad here, so getting the identity message proves that this check
         // precedes the other two.
         meta.workspace.workspace_id.clear();
         q.root_goal_id.clear();
         clock = Instant{};
       },
       "domain_validation_failed 422: workspace and actor identity are required"},
      {"no root before the clock",
       [](auto&, auto& q, auto& clock) {
         q.root_goal_id.clear();
         clock = Instant{};
       },
       "domain_validation_failed 422: root_goal_id is required"},
      {"zero clock before the goal",
       [](auto&, auto& q, auto& clock) {
         q.root_goal_id = "missing";
         clock = Instant{};
       },
       "domain_validation_failed 422: clock returned a zero timestamp"},
      {"unknown goal", [](auto&, auto& q, auto&) { q.root_goal_id = "missing"; },
       R"(not_found 404: goal "missing" was not found.)"},
      {"subgoal", [](auto&, auto& q, auto&) { q.root_goal_id = "goal-2"; },
       "domain_validation_failed 422: root_goal_id must identify the selected root goal stream"},
      {"not a member", [](auto&, auto& q, auto&) { q.root_goal_id = "root-9"; },
       "authorization_denied 403: actor is not an active member of the goal stream"},
      {"not a member, no limit",
       [](auto&, auto& q, auto&) {
         // A negative limit asks for no records, but it must not short-cut the membership check:
         // the refusal still has to come back.
         q.root_goal_id = "root-9";
         q.limit = -1;
       },
       "authorization_denied 403: actor is not an active member of the goal stream"},
      {"a missing goal still fails without a limit",
       [](auto&, auto& q, auto&) {
         q.root_goal_id = "missing";
         q.limit = -1;
       },
       R"(not_found 404: goal "missing" was not found.)"},
      {"unknown session", [](auto& meta, auto&, auto&) { meta.session_id = "session-9"; },
       "authorization_denied 403: session goal access requires its owned continuity session"},
      {"another session of the actor",
       [](auto& meta, auto&, auto&) { meta.session_id = "session-2"; },
       "authorization_denied 403: this goal belongs to another session"},
      {"the stream's session", [](auto& meta, auto&, auto&) { meta.session_id = "session-1"; },
       "m-1"},
      {"no limit", [](auto&, auto& q, auto&) { q.limit = -1; }, ""},
      {"admin of another stream",
       [](auto& meta, auto& q, auto&) {
         // root-9 has no members and no memories, so the empty result shows that the admin role
         // got past the membership check.
         q.root_goal_id = "root-9";
         meta.actor.roles = {"admin"};
       },
       ""},
      {"member", [](auto&, auto&, auto&) {}, "m-1"},
  };
  for (const Case& c : cases) {
    core::CommandMeta meta = ReadMeta();
    core::MemoryQuery q = Query();
    // The change below receives clock_ itself, not a copy, and some cases zero it. Without this
    // reset the next case would fail on the clock.
    clock_ = kNow;
    c.change(meta, q, clock_);
    EXPECT_EQ(Run(q, meta), c.want) << c.name;
  }
}

// Which memories come back, by statuses, filters, visibility and validity. Without query text
// the order is the latest validity start first, then the memory id.
TEST_P(MemoryQueryTest, FiltersStatusesVisibilityAndValidity) {
  // The starts differ from memory to memory, so each expected list has one possible order:
  // m-active at -40 comes before m-shared at -50, m-window at -60 and m-episode at -70.
  domain::MemoryRecord shared = Memory("m-shared", "alpha", -50);
  shared.goal_id = "goal-2";
  Put(shared, -100, "key-shared");
  Put(Memory("m-active", "beta", -40), -100, "key-active");
  domain::MemoryRecord retracted = Memory("m-retracted", "gamma", -30);
  retracted.status = "retracted";
  Put(retracted);
  domain::MemoryRecord superseded = Memory("m-superseded", "delta", -20);
  superseded.status = "superseded";
  superseded.superseded_by_memory_id = "m-active";
  Put(superseded);
  // The third argument makes the record private to agent-7. The next one belongs to agent-8, so a
  // test can tell an owner's view from an administrator's.
  domain::MemoryRecord mine = Record("m-private-agent", std::nullopt, "agent-7");
  mine.temporal.valid_from = At(-10);
  Put(mine);
  domain::MemoryRecord theirs = Record("m-private-other", std::nullopt, "agent-8");
  theirs.temporal.valid_from = At(-5);
  Put(theirs);
  domain::MemoryRecord window = Memory("m-window", "epsilon", -60);
  // Together with the start at -60 this gives a half-open window: a validity time of -60 finds the
  // memory, a validity time of 60 does not.
  window.temporal.valid_to = At(60);
  Put(window);
  domain::MemoryRecord episode = Record("m-episode");
  domain::EpisodicMemoryPayload ep;
  ep.episode_id = "ep-1";
  ep.summary = "the alpha launch";
  ep.occurred_at = At(-70);
  // Replacing the payload changes what Put writes as the kind, which the "kind" case filters on.
  episode.payload = domain::MemoryPayload{ep};
  episode.temporal.valid_from = At(-70);
  Put(episode, -100, "key-episode");
  // Starts 10 seconds after kNow: absent from the default cases, first in the list once valid_at
  // is 10 or later.
  Put(Memory("m-future", "zeta", 10), -100, "key-future");

  // Leaves out the retracted, superseded, private and not yet valid memories. Cases whose filter
  // should change nothing reuse it.
  const std::string everyone_active = "m-active m-shared m-window m-episode";
  struct Case {
    std::string name;
    std::function<void(core::CommandMeta&, core::MemoryQuery&)> change;
    std::string want;
  } cases[] = {
      {"active only by default", [](auto&, auto&) {}, everyone_active},
      {"statuses",
       [](auto&, auto& q) {
         // The order of the result comes from the validity starts, -20 before -30, not from the
         // order of the statuses.
         q.statuses = {"superseded", "retracted"};
       },
       "m-superseded m-retracted"},
      {"an unknown status matches nothing", [](auto&, auto& q) { q.statuses = {"bogus"}; }, ""},
      {"goal", [](auto&, auto& q) { q.goal_id = "goal-2"; }, "m-shared"},
      {"kind", [](auto&, auto& q) { q.kind = "episodic"; }, "m-episode"},
      {"an unknown kind matches nothing", [](auto&, auto& q) { q.kind = "nonsense"; }, ""},
      {"claim identity", [](auto&, auto& q) { q.canonical_identity = "key-active"; }, "m-active"},
      {"visibility shared", [](auto&, auto& q) { q.visibility = "shared"; }, everyone_active},
      {"private memories of others stay hidden",
       [](auto&, auto& q) { q.visibility = "agent_private"; }, ""},
      // Roles that only look like the administrator's do not count.
      {"owner by actor id",
       [](auto& meta, auto& q) {
         // If either look-alike role counted as an administrator's, m-private-other would be
         // listed as well.
         meta.actor.actor_id = "agent-7";
         meta.actor.roles = {"admin-ish", "Admin"};
         q.visibility = "agent_private";
       },
       "m-private-agent"},
      {"owner by agent id",
       [](auto& meta, auto& q) {
         // actor_id stays user-1, so ownership is found through agent_id alone.
         meta.actor.agent_id = "agent-7";
         q.visibility = "agent_private";
       },
       "m-private-agent"},
      {"owner filter",
       [](auto& meta, auto& q) {
         meta.actor.agent_id = "agent-7";
         q.owner_agent_id = "agent-7";
       },
       "m-private-agent"},
      {"owner filter on a memory hidden from the actor",
       [](auto&, auto& q) { q.owner_agent_id = "agent-7"; }, ""},
      {"vantorel admin sees every private memory",
       [](auto& meta, auto& q) {
         // Both owners' memories appear, the one starting at -5 before the one starting at -10.
         meta.actor.roles = {"vantorel:admin"};
         q.visibility = "agent_private";
       },
       "m-private-other m-private-agent"},
      {"valid at a window's end excludes it", [](auto&, auto& q) { q.valid_at = At(60); },
       "m-future m-active m-shared m-episode"},
      {"valid at a start includes it", [](auto&, auto& q) { q.valid_at = At(-60); },
       "m-window m-episode"},
      {"valid before every start", [](auto&, auto& q) { q.valid_at = At(-71); }, ""},
      {"valid later", [](auto&, auto& q) { q.valid_at = At(10); },
       "m-future m-active m-shared m-window m-episode"},
      {"known before every memory", [](auto&, auto& q) { q.known_at = At(-101); }, ""},
      {"known at the creation instant", [](auto&, auto& q) { q.known_at = At(-100); },
       everyone_active},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh meta and query because its change edits them in place. The
    // rows are shared by all cases.
    core::CommandMeta meta = ReadMeta();
    core::MemoryQuery q = Query();
    c.change(meta, q);
    EXPECT_EQ(Run(q, meta), c.want) << c.name;
  }
}

TEST_P(MemoryQueryTest, RecordsAsKnownAtTheKnowledgeTime) {
  // Active at revision 1 (t=-100), retracted at revision 2 (t=10).
  domain::MemoryRecord first = Memory("m-1", "alpha", -100);
  // Both revisions describe the same memory and the same validity start, so only the knowledge
  // time decides which one a query sees.
  domain::MemoryRecord second = first;
  second.revision = 2;
  second.status = "retracted";
  // The memory row holds the latest state, revision 2, though it was created at -100. What was
  // known earlier can only come from the revisions below.
  AddMemory(second, "root-1", AtText(-100));
  AddRevision("m-1-r1", first, AtText(-100));
  AddRevision("m-1-r2", second, AtText(10));
  // Created after kNow: absent unless known later.
  Put(Memory("m-later", "beta", -100), 30);

  // Later than every recorded time in this test, so a query without known_at sees revision 2 and
  // m-later.
  clock_ = At(100);
  core::MemoryQuery q = Query();
  EXPECT_EQ(Run(q), "m-later");
  // At 0, revision 2 (recorded at 10) and m-later (created at 30) are not yet known, so m-1 counts
  // as active.
  q.known_at = At(0);
  EXPECT_EQ(Run(q), "m-1");
  // Asking for retracted as well still gives revision 1: the status is matched on the revision
  // known at that time, not on the row.
  q.statuses = {"retracted", "active"};
  EXPECT_EQ(Run(q), "m-1");
  q.known_at = std::nullopt;
  // Both memories are valid from -100, so the tie falls to the memory id, and "m-1" sorts before
  // "m-later".
  EXPECT_EQ(Run(q), "m-1@2 m-later");
}

TEST_P(MemoryQueryTest, MembersOfOpenConflicts) {
  // a and b were active, then disputed by a conflict detected at t=0; c is active throughout.
  // r is retracted but still a member of the open conflict it shares with b.
  for (const char* id : {"a", "b"}) {
    // a and b share the start -100, the earliest here, so they come last in the lists, in id
    // order.
    domain::MemoryRecord active = Memory(id, std::string("claim ") + id, -100);
    domain::MemoryRecord disputed = active;
    disputed.revision = 2;
    disputed.status = "disputed";
    AddMemory(disputed, "root-1", AtText(-100));
    // Revision 1 is active from -100 and revision 2 disputed from 0, the instant at which the
    // conflict is detected. A knowledge time of -1 therefore sees neither the dispute nor the
    // conflict.
    AddRevision(std::string(id) + "-r1", active, AtText(-100));
    AddRevision(std::string(id) + "-r2", disputed, AtText(0));
  }
  Put(Memory("c", "claim c", -90));
  // Being retracted, r would match a query for that status. Only its part in conflict-2 keeps it
  // out of the list that holds e.
  domain::MemoryRecord r = Memory("r", "claim r", -80);
  r.status = "retracted";
  Put(r);
  AddConflict(Conflict("conflict-1", "a-r1", "b-r1", AtText(0)));
  AddConflict(Conflict("conflict-2", "b-r2", "r-r1", AtText(0)));
  // A conflict resolved at t=-20 no longer holds its member back afterwards.
  Put(Memory("d", "claim d", -70));
  // e is retracted so that conflict-3 has a second member that stays out of the active lists.
  domain::MemoryRecord e = Memory("e", "claim e", -60);
  e.status = "retracted";
  Put(e);
  AddConflict(Conflict("conflict-3", "d-r1", "e-r1", AtText(-50))
                  .Status("resolved")
                  .ResolvedAt(AtText(-20)));

  clock_ = At(10);
  struct Case {
    std::vector<std::string> statuses;
    std::optional<Instant> known_at;
    std::string want;
  } cases[] = {
      {{}, std::nullopt, "d c"},
      // Asking for disputed memories returns the disputed members of open conflicts.
      {{"disputed"}, std::nullopt, "a@2 b@2"},
      {{"active", "disputed"}, std::nullopt, "d c a@2 b@2"},
      // A member of an open conflict that is not disputed stays out.
      {{"retracted", "disputed"}, std::nullopt, "e a@2 b@2"},
      // Before the conflicts: a and b are active.
      {{}, At(-1), "d c a b"},
      {{"disputed"}, At(-1), ""},
      // While the later resolved conflict was open, it held d back.
      {{}, At(-30), "c a b"},
  };
  // An unset known_at falls back to the clock at 10, when conflict-1 and conflict-2 are open and
  // conflict-3 is resolved. At -30 it is the other way round, which hides d and shows a and b.
  for (const Case& c : cases) {
    core::MemoryQuery q = Query();
    q.statuses = c.statuses;
    q.known_at = c.known_at;
    EXPECT_EQ(Run(q), c.want) << ::testing::PrintToString(c.statuses)
                              << (c.known_at ? FormatRFC3339Micros(*c.known_at) : "");
  }
}

TEST_P(MemoryQueryTest, RankingSuppressionAndLimit) {
  // m-1 and m-2 are near-duplicates (m-2 adds one token to nine); m-3 matches less well.
  Put(Memory("m-1", "deploy staging blue green rollout canary fleet", 0));
  // With nine tokens shared out of ten, the similarity is exactly 0.9, enough for suppression. The
  // extra token also makes this payload longer, so it scores below m-1 despite its later start.
  Put(Memory("m-2", "deploy staging blue green rollout canary fleet now", 10));
  Put(Memory("m-3", "staging database", 5));
  // Holds neither query term, so its zero score drops it from the ranked result although it is the
  // latest.
  Put(Memory("m-4", "unrelated words", 20));
  // Past the latest start, 20, so that all four memories are valid.
  clock_ = At(30);
  std::vector<domain::MemoryRecord> records;
  InRead([&](store::Tx& tx) {
    for (const char* id : {"m-1", "m-2", "m-3", "m-4"}) {
      auto got = MemoryCurrent(tx, id);
      // A failed ASSERT leaves only this lambda. The test goes on with fewer records and then
      // fails on the comparison of ranked.
      ASSERT_TRUE(got) << got.error().Message();
      records.push_back(*got);
    }
  });
  std::string ranked;
  for (const auto& r : RankMemories(records, "Deploy staging")) {
    ranked += (ranked.empty() ? "" : " ") + r.memory_id;
  }
  // The direct ranking is pinned to fixed ids first; otherwise the query could agree with a
  // ranking that is itself wrong.
  ASSERT_EQ(ranked, "m-1 m-3");

  core::MemoryQuery q = Query();
  q.query = "Deploy staging";
  EXPECT_EQ(Run(q), ranked);
  // The limit cuts after suppression, so the second entry is m-3, not m-2.
  q.limit = 2;
  EXPECT_EQ(Run(q), "m-1 m-3");
  q.limit = 1;
  EXPECT_EQ(Run(q), "m-1");
  // No query text: everything, latest validity start first.
  q.query = std::nullopt;
  q.limit = 0;
  // Without scores nothing is suppressed, so m-2 and m-1 are both listed, ordered by their starts
  // 20, 10, 5 and 0.
  EXPECT_EQ(Run(q), "m-4 m-2 m-3 m-1");
  q.query = "";
  EXPECT_EQ(Run(q), "m-4 m-2 m-3 m-1");
}

TEST_P(MemoryQueryTest, LimitBounds) {
  // 520 memories in one transaction.
  ASSERT_TRUE(InCommand([&](store::Tx& tx) -> errors::Status {
    for (int i = 0; i < 520; ++i) {
      char id[16];
      // Zero padding makes the byte order of the ids equal to their numeric order, which the check
      // of the last id relies on.
      std::snprintf(id, sizeof id, "m-%03d", i);
      domain::MemoryRecord r = Memory(id, "note", 0);
      const std::string at = AtText(-100);
      // The row's own payload is an empty object. The full record is stored only in the revision's
      // snapshot, inserted next in the same transaction.
      DZ_TRY(tx.Exec(
          sql::Rebind(
              tx.Dialect(),
              "INSERT INTO memories (id, workspace, root_goal_id, goal_id, revision, kind, "
              "visibility, owner_id, status, canonical_key, text, payload, "
              "canonical_value_hash, valid_from, valid_to, observed_at, recorded_at, "
              "provenance, confidence, importance, superseded_by, created_at, updated_at) "
              "VALUES (?, 'ws-1', 'root-1', NULL, 1, 'semantic', 'shared', NULL, 'active', ?, "
              "'', ?, 'hash', ?, NULL, NULL, ?, ?, 1.0, 0.0, NULL, ?, ?)"),
          {std::string(id), std::string("key-") + id, JSONArgument(tx.Dialect(), "{}"),
           FormatRFC3339Micros(r.temporal.valid_from), at, JSONArgument(tx.Dialect(), "{}"), at,
           at}));
      DZ_TRY(tx.Exec(
          sql::Rebind(tx.Dialect(),
                      "INSERT INTO memory_revisions (id, workspace, memory_id, revision, snapshot, "
                      "session_id, created_at) VALUES (?, 'ws-1', ?, 1, ?, NULL, ?)"),
          {std::string(id) + "-r1", std::string(id), JSONArgument(tx.Dialect(), Snapshot(r)), at}));
    }
    return {};
  }));
  // A limit of 0 means the default of 50, anything above 500 is cut to 500, and a negative limit
  // returns nothing without an error. The 520 rows exceed the cap, so the cut is visible.
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 50}, {3, 3}, {500, 500}, {501, 500}, {-1, 0}, {-500, 0}};
  for (const Case& c : cases) {
    core::MemoryQuery q = Query();
    q.limit = c.limit;
    // Equal validity starts: memory id ascending, so the first n ids.
    auto got = service().QueryMemories(ctx_, ReadMeta(), q);
    ASSERT_TRUE(got) << FaultText(got);
    ASSERT_EQ(got->size(), c.want) << c.limit;
    // front and back are undefined on an empty vector, so the negative limits stop at the size
    // check.
    if (c.want > 0) {
      EXPECT_EQ(got->front().memory_id, "m-000");
      char last[16];
      // Ids count from zero: three records end at m-002 and 500 at m-499.
      std::snprintf(last, sizeof last, "m-%03zu", c.want - 1);
      EXPECT_EQ(got->back().memory_id, last);
    }
  }
}

TEST_P(MemoryQueryTest, DamagedOrMissingRevisionsFailTheWholeQuery) {
  Put(Memory("m-ok", "alpha"));
  // A row whose only revision is recorded after the knowledge time.
  domain::MemoryRecord late = Memory("m-late", "beta");
  // The row is known from -100 but its revision only from 50, so at kNow there is a memory with
  // nothing to read.
  AddMemory(late, "root-1", AtText(-100), "key-late");
  AddRevision("m-late-r1", late, AtText(50));
  // The healthy m-ok is not returned either: one unreadable memory fails the query instead of
  // being left out silently.
  EXPECT_EQ(Run(Query()), R"(not_found 404: memory revision "m-late" was not found.)");

  clock_ = At(60);
  // Once the clock passes 50 the revision is known and the query recovers. Both memories start at
  // 0, so the id decides the order.
  EXPECT_EQ(Run(Query()), "m-late m-ok");
  AddMemory(Memory("m-bad", "gamma"), "root-1", AtText(-100), "key-bad");
  // Valid JSON that holds only the memory id, so the failure comes from the missing parts of the
  // snapshot, not from a syntax error.
  AddRevisionText("m-bad-r1", "m-bad", 1, R"({"memory_id":"m-bad"})", AtText(-100));
  EXPECT_EQ(Run(Query()), "integrity_error 422: persisted memory snapshot is invalid");
}

// Repeats every test above for each dialect CoreDialects gives, with DialectLabel naming the
// variant in the output.
INSTANTIATE_TEST_SUITE_P(Dialects, MemoryQueryTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
