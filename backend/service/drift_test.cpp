/*
 * Checks who gets to see a drift event and how much of its explanation, on real rows in each core
 * dialect. The fixture writes goals, memories, receipts, stream events, conflicts and drift rows
 * directly, then asks the drift functions to load a row, attribute it to owners and project it for
 * an actor. A row is judged by its stored markers when it has usable ones, and otherwise by the
 * conflicts that were open when the drift was detected. Most tests reuse the drift id "d1", so
 * they delete the old row before adding the next.
 */
#include "service/drift.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "service/memory_rows_testing.h"
#include "store/store_testing.h"

namespace darovidiz::service {
namespace {

// The match is on a whole clause with exact text: one more letter at the end, or a capital at the
// start, makes it an ordinary clause that is kept.
constexpr std::string_view kClause = "goal stream has an unresolved memory conflict";

// The tests look for this error with errors::Is, so it has to survive as the cause of whatever the
// drift functions return.
inline const errors::Error kErrFailingTx = errors::Error("failing tx: context canceled");

// A transaction whose receipt reads fail, as they do once its context was cancelled; the rest
// goes to the real transaction.
class FailingTx final : public store::ForwardingTx {
 public:
  using ForwardingTx::ForwardingTx;
  errors::Result<std::optional<store::IdempotencyRecord>> FindReceipt(std::string_view,
                                                                      std::string_view) override {
    return errors::Fail(kErrFailingTx);
  }
};

// The kind is "agent" for administrators too; the cases differ only in actor id, agent id and
// roles.
domain::ActorContext Actor(std::string id, std::optional<std::string> agent = std::nullopt,
                           std::vector<std::string> roles = {}) {
  domain::ActorContext a;
  a.actor_id = std::move(id);
  a.kind = "agent";
  a.agent_id = std::move(agent);
  a.roles = std::move(roles);
  return a;
}

// The default kind and outcome are the one pair under which these tests expect the conflict clause
// to count as a conflict signal. The event's own id stays "d1" even when a test stores it in a row
// with another id.
domain::DriftEvent Event(std::string explanation, std::string kind = "evidence",
                         std::string outcome = "warn") {
  domain::DriftEvent e;
  e.drift_event_id = "d1";
  e.workspace_id = "ws-1";
  e.goal_id = "root-1";
  e.goal_version = 1;
  e.action.action_id = "act-1";
  e.action.action_type = "edit";
  e.action.requested_by = "agent-1";
  e.action.requested_at = MemoryRowsTest::kNow;
  e.kind = std::move(kind);
  e.outcome = std::move(outcome);
  e.explanation = std::move(explanation);
  e.detected_at = MemoryRowsTest::kNow;
  return e;
}

// A failed conversion is recorded by EXPECT and gives a null value, so the caller does not read a
// missing result.
canonical::Value EventValue(const domain::DriftEvent& e) {
  auto v = domain::Canonical(e);
  EXPECT_TRUE(v) << v.error().Message();
  return v.value_or(canonical::Value(canonical::Null{}));
}

// The stored payload: the event under "drift_event", with the extra members of the JSON object
// `markers` beside it.
std::string Payload(const domain::DriftEvent& e, std::string_view markers = "{}") {
  auto extra = canonical::Decode(markers);
  EXPECT_TRUE(extra && extra->IsObject()) << markers;
  canonical::Object o(extra->AsObject());
  o.Set("drift_event", EventValue(e));
  return canonical::Encode(canonical::Value(o)).value_or("");
}

// The goal "root-1" of workspace "ws-1" is the tree that the helpers below write to; tests add
// other goals only to show separation.
class DriftTest : public MemoryRowsTest {
 protected:
  void SetUp() override {
    MemoryRowsTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it has to be
    // checked here before a goal is added.
    if (IsSkipped() || HasFatalFailure()) return;
    AddGoal("root-1");
  }

  // What the actor gets of drift "d1": "hidden", or "visible: " and the explanation shown.
  std::string Seen(const domain::ActorContext& actor) {
    std::string out;
    InRead([&](store::Tx& tx) {
      auto row = DriftLoad(ctx_, tx, "ws-1", "d1");
      if (!row) {
        out = FaultText(row);
        return;
      }
      // Both calls run even for a hidden row. The text after "hidden: " is therefore what the
      // projection alone would give this actor, which shows that it strips the conflict clause by
      // itself.
      auto visible = DriftVisibleToActor(ctx_, tx, *row, actor);
      auto shown = DriftProjectForActor(ctx_, tx, *row, actor);
      if (!visible || !shown) {
        out = !visible ? FaultText(visible) : FaultText(shown);
        return;
      }
      out = *visible ? "visible: " + shown->explanation : "hidden: " + shown->explanation;
    });
    return out;
  }

  DriftAttribution Attribution() {
    DriftAttribution out;
    // The ASSERT macros return only from the lambda, so after a failure the caller gets a default
    // attribution and the test goes on with the failure recorded.
    InRead([&](store::Tx& tx) {
      auto row = DriftLoad(ctx_, tx, "ws-1", "d1");
      ASSERT_TRUE(row) << row.error().Message();
      auto a = DriftLegacyAttribution(ctx_, tx, *row);
      ASSERT_TRUE(a) << a.error().Message();
      out = *a;
    });
    return out;
  }

  // A memory "id" of root-1 private to owner (shared when empty), with its revision "<id>-r1".
  void Member(const std::string& id, const std::string& owner) {
    // The memory is created at time 0, before the conflicts and drifts of these tests. Conflicts
    // name the revision, as in "x1-r1", not the memory.
    AddMemoryWithRevision(
        Record(id, std::nullopt, owner.empty() ? std::nullopt : std::optional<std::string>(owner)),
        "root-1", AtText(0));
  }
  // A command event of root-1 at sequence whose stored receipt lists the memories.
  void Written(int64_t sequence, const std::vector<std::string>& memories) {
    // The key joins the event to its receipt. The event itself carries only a count, so the memory
    // ids can be found only through the receipt. Written(2, {"x2", "z2"}) stores under "k2" the
    // list {"memory_id":"x2"},{"memory_id":"z2"}.
    const std::string key = "k" + std::to_string(sequence);
    std::string list;
    for (const std::string& m : memories) {
      list += (list.empty() ? "" : ",") + std::string(R"({"memory_id":")") + m + "\"}";
    }
    AddReceipt(key, R"({"memories":[)" + list + "]}");
    AddEvent("e" + std::to_string(sequence), "root-1", sequence, "memory.written",
             R"({"event":{"payload":{"write_count":1}}})", key);
  }
  // The detection event of d1 at sequence.
  void Detected(int64_t sequence) {
    // Unlike the other stream helpers this one stores no receipt: the drift id stands in the event
    // payload itself.
    AddEvent("e" + std::to_string(sequence), "root-1", sequence, "drift.detected",
             R"({"event":{"payload":{"drift_event":{"drift_event_id":"d1"}}}})",
             "k" + std::to_string(sequence));
  }
  // The resolution of conflict at sequence.
  void Resolved(int64_t sequence, const std::string& conflict) {
    // The event payload gives only the outcome, so which conflict was resolved is known only from
    // the receipt under the same key.
    const std::string key = "k" + std::to_string(sequence);
    AddReceipt(key, R"({"conflict_id":")" + conflict + "\"}");
    AddEvent("e" + std::to_string(sequence), "root-1", sequence, "conflict.resolved",
             R"({"event":{"payload":{"outcome":"resolved"}}})", key);
  }

  // Both have the same actor id and no agent id, so a difference between their results comes from
  // the role alone.
  const domain::ActorContext stranger_ = Actor("user-9");
  const domain::ActorContext admin_ = Actor("user-9", std::nullopt, {"admin"});
};

TEST_P(DriftTest, LoadsRowsAndRefusesDamagedOnes) {
  AddGoal("root-x", std::nullopt, "ws-2");
  const domain::DriftEvent e = Event("scope widened");
  AddDrift("d1", "root-1", Payload(e, R"({"_conflict_visibility":"shared"})"), AtText(7),
           "resolved");
  // The event stored as the whole payload.
  auto whole = canonical::Encode(EventValue(Event("bare")));
  ASSERT_TRUE(whole);
  AddDrift("d2", "root-1", *whole, AtText(8));
  // This row is sound but belongs to "ws-2", so asking for it in "ws-1" must give the same answer
  // as an id that does not exist.
  AddDrift("d-other", "root-x", Payload(e), AtText(7), "open", "ws-2");
  // Each of these four rows breaks one step of loading: a payload that is no object, a repeated
  // key, an event without its required members, and a time text that does not parse. The first two
  // share one message.
  AddDrift("d-array", "root-1", "[1]", AtText(7));
  AddDrift("d-dup", "root-1", R"({"a":1,"a":2})", AtText(7));
  AddDrift("d-event", "root-1", R"({"drift_event":{"drift_event_id":"d1"}})", AtText(7));
  AddDrift("d-time", "root-1", Payload(e), "soon");
  InRead([&](store::Tx& tx) {
    auto row = DriftLoad(ctx_, tx, "ws-1", "d1");
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->id, "d1");
    EXPECT_EQ(row->root_goal_id, "root-1");
    EXPECT_EQ(row->status, "resolved");
    EXPECT_EQ(row->occurred_at, At(7));
    EXPECT_EQ(row->event.explanation, "scope widened");
    ASSERT_NE(row->payload.Find("_conflict_visibility"), nullptr);
    auto bare = DriftLoad(ctx_, tx, "ws-1", "d2");
    ASSERT_TRUE(bare) << bare.error().Message();
    EXPECT_EQ(bare->event.explanation, "bare");

    struct Case {
      std::string id;
      std::string want;
    } cases[] = {
        {"d-other", R"(not_found 404: drift event "d-other" was not found.)"},
        {"d-array", "integrity_error 422: persisted drift payload is invalid"},
        {"d-dup", "integrity_error 422: persisted drift payload is invalid"},
        {"d-event", "integrity_error 422: persisted drift event is invalid"},
        {"d-time", "integrity_error 422: persisted timestamp is invalid"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(FaultText(DriftLoad(ctx_, tx, "ws-1", c.id)), c.want) << c.id;
    }
  });
  if (sqlite()) {  // PostgreSQL's json column refuses this text itself
    AddDrift("d-text", "root-1", "not json", AtText(7));
    InRead([&](store::Tx& tx) {
      // Text that is no JSON has its own message, distinct from the one for JSON of the wrong
      // shape.
      EXPECT_EQ(FaultText(DriftLoad(ctx_, tx, "ws-1", "d-text")),
                "integrity_error 422: persisted JSON is invalid");
    });
  }
}

// The shared marker opens the row to everyone, even beside an owner list. Otherwise every listed
// owner must equal the actor id or the agent id: with owners a1 and a2, actor a1 alone is refused,
// while actor a1 with agent a2 passes. An empty list leaves nobody to match, so everyone passes. A
// list with a non-string entry gives the results of a row without a marker. Role names count only
// in their exact letter case.
TEST_P(DriftTest, MarkedRowsByActor) {
  // The first clause is an independent signal. It keeps an unmarked row visible, but a row with a
  // private owner list stays hidden from others in spite of it.
  const std::string both = "action predates the current goal revision; " + std::string(kClause);
  const std::string stripped = "action predates the current goal revision";
  struct Case {
    const char* markers;
    domain::ActorContext actor;
    std::string want;
  } cases[] = {
      {R"({"_conflict_visibility":"shared","_private_conflict_owner_ids":["a1"]})", Actor("user-9"),
       "visible: " + both},
      // Another letter case is no marker: the row goes to legacy attribution, which finds no
      // conflict; the other clause keeps it visible, without the conflict clause.
      {R"({"_conflict_visibility":"Shared"})", Actor("user-9"), "visible: " + stripped},
      {R"({"_conflict_visibility":"Shared"})", Actor("user-9", std::nullopt, {"admin"}),
       "visible: " + both},
      {R"({"_private_conflict_owner_ids":["a1","a2"]})", Actor("a1"), "hidden: " + stripped},
      {R"({"_private_conflict_owner_ids":["a1","a2"]})", Actor("a1", "a2"), "visible: " + both},
      {R"({"_private_conflict_owner_ids":["a1","a2"]})", Actor("x", std::nullopt, {"admin"}),
       "visible: " + both},
      {R"({"_private_conflict_owner_ids":["a1","a2"]})",
       Actor("x", std::nullopt, {"vantorel:admin"}), "visible: " + both},
      {R"({"_private_conflict_owner_ids":["a1","a2"]})", Actor("x", std::nullopt, {"ADMIN"}),
       "hidden: " + stripped},
      {R"({"_private_conflict_owner_ids":[]})", Actor("user-9"), "visible: " + both},
      {R"({"_private_conflict_owner_ids":[7]})", Actor("a1"), "visible: " + stripped},
      {R"({"_private_conflict_owner_ids":[7]})", Actor("a1", std::nullopt, {"admin"}),
       "visible: " + both},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case stores its row under "d1" again, so the previous one has to go first.
    MustExec("DELETE FROM drift_events");
    AddDrift("d1", "root-1", Payload(Event(both), c.markers), AtText(10));
    EXPECT_EQ(Seen(c.actor), c.want) << n << " " << c.markers << " " << c.actor.actor_id;
    ++n;
  }
}

// No conflict exists in this test, so kind, outcome and clauses alone decide. In the last case the
// explanation splits at the semicolon into "scope widened" and the conflict clause; the first
// keeps the row visible, and only the administrator gets the second.
TEST_P(DriftTest, UnmarkedRowsWithoutConflicts) {
  struct Case {
    domain::DriftEvent event;
    std::string stranger, admin;
  } cases[] = {
      // Not raised by the conflict signal alone: attributed to nobody, whole for everyone.
      {Event(std::string(kClause), "objective"), "visible: " + std::string(kClause),
       "visible: " + std::string(kClause)},
      {Event(std::string(kClause), "evidence", "block"), "visible: " + std::string(kClause),
       "visible: " + std::string(kClause)},
      // Conflict-only, with no conflict of the stream at the time: for administrators only.
      {Event(std::string(kClause)), "hidden: legacy drift requires review",
       "visible: " + std::string(kClause)},
      {Event("scope widened ;" + std::string(kClause)), "visible: scope widened",
       "visible: scope widened ;" + std::string(kClause)},
  };
  int n = 0;
  for (const Case& c : cases) {
    MustExec("DELETE FROM drift_events");
    AddDrift("d1", "root-1", Payload(c.event), AtText(10));
    EXPECT_EQ(Seen(stranger_), c.stranger) << n;
    EXPECT_EQ(Seen(admin_), c.admin) << n;
    ++n;
  }
}

// A plain TEST, as these functions work on text and events and need no database.
TEST(DriftClauses, StrippingAndSignals) {
  struct Case {
    std::string explanation;
    std::string stripped;
    // True when a non-blank clause other than the conflict clause is left.
    bool independent;
    bool conflict_only;  // as kind "evidence", outcome "warn"
  } cases[] = {
      {"a ;; b", "a; b", true, false},
      {std::string(kClause), "legacy drift requires review", false, true},
      {"", "legacy drift requires review", false, false},
      {" ; ;", "legacy drift requires review", false, false},
      {"  x ;" + std::string(kClause) + ";\u00a0y\u3000", "x; y", true, true},
      {"\t" + std::string(kClause) + " \n", "legacy drift requires review", false, true},
      {std::string(kClause) + "s", std::string(kClause) + "s", true, true},
      {"Goal stream has an unresolved memory conflict",
       "Goal stream has an unresolved memory conflict", true, false},
  };
  // The text is split at semicolons, each part trimmed, blank parts and the conflict clause
  // dropped, and the rest joined with "; ". Trimming covers the no-break and ideographic spaces,
  // so the fifth case gives "x; y". When nothing is left, a fixed sentence takes its place. That
  // same case is both independent and conflict-only: the latter asks whether the clause is
  // present, not whether it stands alone.
  for (const Case& c : cases) {
    EXPECT_EQ(DriftStripConflictClause(c.explanation), c.stripped) << c.explanation;
    EXPECT_EQ(DriftLegacyHasIndependentSignal(Event(c.explanation)), c.independent)
        << c.explanation;
    EXPECT_EQ(DriftLegacyConflictOnly(Event(c.explanation)), c.conflict_only) << c.explanation;
  }
  // The clause is not enough: another kind, or another outcome with the right kind, makes the
  // answer false.
  EXPECT_FALSE(DriftLegacyConflictOnly(Event(std::string(kClause), "scope")));
  EXPECT_FALSE(DriftLegacyConflictOnly(Event(std::string(kClause), "evidence", "block")));
}

// With a detection event, each conflict counts when it was open at the detection's sequence.
TEST_P(DriftTest, AttributionAtTheDetectionSequence) {
  // Each agent owns two memories, named after its letter. All are created at time 0, so only the
  // receipts tell which came before the detection.
  for (const auto& [id, owner] :
       std::vector<std::pair<std::string, std::string>>{{"x1", "agent-x"},
                                                        {"x2", "agent-x"},
                                                        {"y1", "agent-y"},
                                                        {"y2", "agent-y"},
                                                        {"z1", "agent-z"},
                                                        {"z2", "agent-z"},
                                                        {"w1", "agent-w"},
                                                        {"w2", "agent-w"}}) {
    Member(id, owner);
  }
  // The detection is at sequence 4. By then x1, y1 and z1 exist from 1, and x2, z2 and w2 from 2,
  // while y2 arrives at 5 and w1 is in no receipt at all.
  Written(1, {"x1", "y1", "z1"});
  Written(2, {"x2", "z2", "w2"});
  Resolved(3, "cz");
  Detected(4);
  Written(5, {"y2"});
  Written(6, {"x2"});  // a later receipt listing a memory again changes nothing
  // Open, both members created before the detection.
  AddConflict(Conflict("cx", "x1-r1", "x2-r1", AtText(5)));
  // Its challenger came after the detection: not open then.
  AddConflict(Conflict("cy", "y1-r1", "y2-r1", AtText(5)));
  // Resolved before the detection (at the drift's own instant, so still a candidate by time).
  AddConflict(
      Conflict("cz", "z1-r1", "z2-r1", AtText(5)).Status("resolved").ResolvedAt(AtText(10)));
  // Its challenger is in no receipt: undecided, so its owners count.
  AddConflict(Conflict("cw", "w2-r1", "w1-r1", AtText(5)));
  // Resolved before the drift occurred: no candidate at all.
  AddConflict(Conflict("cv", "y1-r1", "z1-r1", AtText(5)).Status("resolved").ResolvedAt(AtText(9)));
  // The drift occurs at time 10. Times pick the candidates first, which drops cv, resolved at 9;
  // the sequences then judge the rest.
  AddDrift("d1", "root-1", Payload(Event(std::string(kClause))), AtText(10));

  // Of the candidates, cx was open and adds agent-x, and cw is undecided and adds agent-w. For cy
  // the challenger came at 5, and cz was resolved at 3, so neither agent-y nor agent-z is listed.
  DriftAttribution a = Attribution();
  EXPECT_TRUE(a.attributed);
  EXPECT_FALSE(a.independent_signal);
  EXPECT_EQ(a.owners, (std::vector<std::string>{"agent-w", "agent-x"}));
  InRead([&](store::Tx& tx) {
    auto seq = DriftDetectionSequence(ctx_, tx, *DriftLoad(ctx_, tx, "ws-1", "d1"));
    ASSERT_TRUE(seq) << seq.error().Message();
    EXPECT_EQ(*seq, 4);
    // The first receipt that lists the memory gives its creation: x2 is listed at 2 and again at
    // 6, and the answer is 2.
    auto created = DriftMemoryCreationSequence(ctx_, tx, "ws-1", "root-1", "x2");
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, 2);
    // At sequence 4 the challenger z2 already exists from 2, but the resolution at 3 has closed
    // the conflict. The decided flag tells this answer from one where the records do not place the
    // challenger.
    auto open =
        DriftConflictOpenAtSequence(ctx_, tx, "ws-1", "root-1", 4, "cz", "z2-r1", "resolved");
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->open);
    EXPECT_TRUE(open->decided);
    // Resolved only after the detection: it was open then.
    open = DriftConflictOpenAtSequence(ctx_, tx, "ws-1", "root-1", 2, "cz", "x1-r1", "resolved");
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->open && open->decided);
  });
  // The owners of every listed conflict must all match.
  EXPECT_EQ(Seen(Actor("agent-x")), "hidden: legacy drift requires review");
  // The two owners are covered by the actor id and the agent id together.
  EXPECT_EQ(Seen(Actor("agent-w", "agent-x")), "visible: " + std::string(kClause));
  EXPECT_EQ(Seen(admin_), "visible: " + std::string(kClause));
  EXPECT_EQ(Seen(stranger_), "hidden: legacy drift requires review");

  // An independent signal makes it visible to everyone, stripped for those who do not match.
  MustExec("DELETE FROM drift_events");
  // The same conflicts and detection still apply; only the explanation has changed, so the owners
  // to match remain agent-w and agent-x.
  AddDrift("d1", "root-1", Payload(Event("scope widened; " + std::string(kClause))), AtText(10));
  EXPECT_EQ(Seen(stranger_), "visible: scope widened");
  EXPECT_EQ(Seen(Actor("agent-w", "agent-x")), "visible: scope widened; " + std::string(kClause));
}

TEST_P(DriftTest, SharedConflictsAtTheDetectionSequence) {
  Member("s1", "");
  Member("s2", "");
  Member("p1", "agent-x");
  Member("p2", "agent-x");
  // Only the private memories get a receipt here, which leaves the creation of s1 and s2 unknown
  // for the first half of the test.
  Written(1, {"p1", "p2"});
  Detected(2);
  // Shared but undecided (its challenger is in no receipt): adds nobody.
  AddConflict(Conflict("cs", "s1-r1", "s2-r1", AtText(5)));
  AddDrift("d1", "root-1", Payload(Event(std::string(kClause))), AtText(10));
  // An undecided private conflict adds its owners, but an undecided shared one must not open the
  // row to everyone. With nothing else to go by, the drift stays unattributed and only
  // administrators see it.
  DriftAttribution a = Attribution();
  EXPECT_FALSE(a.attributed);
  EXPECT_EQ(Seen(stranger_), "hidden: legacy drift requires review");
  EXPECT_EQ(Seen(admin_), "visible: " + std::string(kClause));

  // A shared conflict open at the detection makes the drift everyone's, whatever else is open.
  Written(0, {"s1", "s2"});
  // The receipt at sequence 0 now places s2 before the detection at 2, although its row was
  // written later: the sequence counts, not the order of insertion. That settles cs as open.
  AddConflict(Conflict("cp", "p1-r1", "p2-r1", AtText(5)));
  a = Attribution();
  // Attributed with no owners means shared with everyone. Unattributed also has no owners but
  // hides the row, so both fields have to be checked.
  EXPECT_TRUE(a.attributed);
  EXPECT_TRUE(a.owners.empty());
  EXPECT_EQ(Seen(stranger_), "visible: " + std::string(kClause));
}

// With no drift.detected event in the stream there is no sequence to compare, so the times of
// conflict and drift decide alone.
TEST_P(DriftTest, AttributionWithoutADetectionEvent) {
  Member("s1", "");
  Member("s2", "");
  Member("p1", "agent-x");
  Member("p2", "agent-x");
  struct Case {
    const char* name;
    std::vector<ConflictSpec> conflicts;
    bool attributed;
    std::vector<std::string> owners;
  };
  // The drift occurs at 10 in every case. A shared conflict created at 9 counts and one created at
  // 10 does not. A private conflict resolved at 10 still counts, one resolved at 9 does not, nor
  // does one created at 11. One shared conflict outweighs a private one, and in a conflict of
  // mixed members only the private member has an owner to add.
  const std::vector<Case> cases = {
      {"shared before", {Conflict("c1", "s1-r1", "s2-r1", AtText(9))}, true, {}},
      {"shared at the instant", {Conflict("c1", "s1-r1", "s2-r1", AtText(10))}, false, {}},
      {"private", {Conflict("c1", "p1-r1", "p2-r1", AtText(9))}, true, {"agent-x"}},
      {"private resolved at the instant",
       {Conflict("c1", "p1-r1", "p2-r1", AtText(9)).Status("resolved").ResolvedAt(AtText(10))},
       true,
       {"agent-x"}},
      {"private resolved before",
       {Conflict("c1", "p1-r1", "p2-r1", AtText(9)).Status("resolved").ResolvedAt(AtText(9))},
       false,
       {}},
      {"private created after", {Conflict("c1", "p1-r1", "p2-r1", AtText(11))}, false, {}},
      {"private then shared",
       {Conflict("c1", "p1-r1", "p2-r1", AtText(1)), Conflict("c2", "s2-r1", "s1-r1", AtText(2))},
       true,
       {}},
      {"mixed members", {Conflict("c1", "s1-r1", "p1-r1", AtText(1))}, true, {"agent-x"}},
  };
  for (const Case& c : cases) {
    // Both tables are emptied, since the cases reuse the ids "d1" and "c1" and a conflict left
    // behind would change the next attribution.
    MustExec("DELETE FROM drift_events");
    MustExec("DELETE FROM conflicts");
    for (const ConflictSpec& spec : c.conflicts) AddConflict(spec);
    AddDrift("d1", "root-1", Payload(Event(std::string(kClause))), AtText(10));
    DriftAttribution a = Attribution();
    EXPECT_EQ(a.attributed, c.attributed) << c.name;
    EXPECT_EQ(a.owners, c.owners) << c.name;
  }
  // Attributed to agent-x: visible by actor id or agent id, and to administrators.
  EXPECT_EQ(Seen(Actor("agent-x")), "visible: " + std::string(kClause));
  // These checks read the rows left by the last case of the list, whose only owner is agent-x. A
  // case added after it with other owners would change what they see.
  EXPECT_EQ(Seen(Actor("user-2", "agent-x")), "visible: " + std::string(kClause));
  EXPECT_EQ(Seen(Actor("user-2", std::nullopt, {"vantorel:admin"})),
            "visible: " + std::string(kClause));
  EXPECT_EQ(Seen(stranger_), "hidden: legacy drift requires review");
}

// Damaged records must surface as an error and not as "hidden" or "visible". The steps build on
// each other: each one repairs or bypasses the damage before it, so that the next kind is reached.
TEST_P(DriftTest, DamageFailsTheDecision) {
  Member("p1", "agent-x");
  Member("p2", "agent-x");
  AddConflict(Conflict("c1", "p1-r1", "p2-r1", AtText(9)));
  AddDrift("d1", "root-1", Payload(Event(std::string(kClause))), AtText(10));
  // A detection event whose payload repeats a key.
  AddEvent("e1", "root-1", 1, "drift.detected", R"({"event":{},"event":{}})", "k1");
  EXPECT_EQ(Seen(stranger_), "integrity_error 422: continuity event payload is invalid");
  MustExec("DELETE FROM continuity_events");
  // A sound detection event sends the decision along the sequence path, which needs the
  // challenger's revision.
  Detected(1);
  // The update below points the conflict at a revision that does not exist, so the revision keys
  // are switched off before it.
  DisableRevisionKeys();
  MustExec("UPDATE conflicts SET challenger_memory_revision_id = 'gone'");
  EXPECT_EQ(Seen(stranger_),
            "integrity_error 422: conflict is missing its challenger memory revision");
  MustExec("DELETE FROM continuity_events");
  // Without a detection event the decision goes by time and meets the same missing revision at
  // another point, hence the other message.
  EXPECT_EQ(Seen(stranger_),
            "integrity_error 422: conflict is missing an underlying memory revision");
  MustExec("UPDATE conflicts SET challenger_memory_revision_id = 'p2-r1'");
  // The revision can be found again, but its snapshot lacks the rest of the memory, so the failure
  // moves from the lookup to the decoding.
  MustExec("UPDATE memory_revisions SET snapshot = '{\"memory_id\":\"p2\"}' WHERE id = 'p2-r1'");
  EXPECT_EQ(Seen(stranger_), "integrity_error 422: memory revision snapshot is invalid");
  // Marked rows never look at the conflicts.
  MustExec("DELETE FROM drift_events");
  // The snapshot of p2-r1 is still damaged here, so a visible result shows that the marker alone
  // decided.
  AddDrift("d1", "root-1",
           Payload(Event(std::string(kClause)), R"({"_private_conflict_owner_ids":["agent-x"]})"),
           AtText(10));
  EXPECT_EQ(Seen(Actor("agent-x")), "visible: " + std::string(kClause));
}

// A receipt whose content does not fit answers false, while a receipt that could not be read gives
// an error.
TEST_P(DriftTest, ReceiptProbesReadContentButReturnReadErrors) {
  // In the first receipt the stray 7 in the list is passed over and m1 still found. The others
  // must not match: an array at the top, a repeated key even though both values are "c1", and a
  // number and a lone object where a string and a list are needed.
  AddReceipt("k-obj", R"({"conflict_id":"c1","memories":[{"memory_id":"m1"},7]})");
  AddReceipt("k-arr", R"([{"conflict_id":"c1"}])");
  AddReceipt("k-dup", R"({"conflict_id":"c1","conflict_id":"c1"})");
  AddReceipt("k-num", R"({"conflict_id":1,"memories":{"memory_id":"m1"}})");
  InRead([&](store::Tx& tx) {
    struct Case {
      std::string key;
      bool conflict, memory;
    } cases[] = {
        {"k-obj", true, true},   {"k-arr", false, false},  {"k-dup", false, false},
        {"k-num", false, false}, {"k-none", false, false},
    };
    // "k-none" was never stored; a missing receipt answers false like one without the value.
    for (const Case& c : cases) {
      auto conflict =
          DriftIdempotencyResponseContains(ctx_, tx, "ws-1", c.key, "conflict_id", "c1");
      ASSERT_TRUE(conflict) << c.key << ": " << conflict.error().Message();
      EXPECT_EQ(*conflict, c.conflict) << c.key;
      auto memory = DriftIdempotencyResponseContainsMemory(ctx_, tx, "ws-1", c.key, "m1");
      ASSERT_TRUE(memory) << c.key << ": " << memory.error().Message();
      EXPECT_EQ(*memory, c.memory) << c.key;
    }
    // The key and the value would match, but the receipt belongs to another workspace. The check
    // after it keeps the workspace and changes only the value.
    EXPECT_FALSE(
        DriftIdempotencyResponseContains(ctx_, tx, "ws-2", "k-obj", "conflict_id", "c1").value());
    EXPECT_FALSE(
        DriftIdempotencyResponseContains(ctx_, tx, "ws-1", "k-obj", "conflict_id", "c2").value());
  });
  // A read that fails (here: a cancelled transaction) is no answer about the content: the error
  // comes back with its cause, so a visibility decision is never taken on it.
  InRead([&](store::Tx& tx) {
    // The wrapped transaction holds "k-obj", which answered true above, so the failures below come
    // only from the overridden read.
    FailingTx failing(tx);
    auto conflict =
        DriftIdempotencyResponseContains(ctx_, failing, "ws-1", "k-obj", "conflict_id", "c1");
    ASSERT_FALSE(conflict);
    EXPECT_TRUE(errors::Is(conflict.error(), kErrFailingTx));
    auto memory = DriftIdempotencyResponseContainsMemory(ctx_, failing, "ws-1", "k-obj", "m1");
    ASSERT_FALSE(memory);
    EXPECT_TRUE(errors::Is(memory.error(), kErrFailingTx));
  });
}

// Repeats each TEST_P once per core dialect; the plain DriftClauses test runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, DriftTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
