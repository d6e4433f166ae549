/*
 * Stores memories, revisions and conflicts through fixture helpers, reads them back with the
 * loaders and compares each result, or its fault text, with an expected string. The database tests
 * first write their rows and then do their loads inside an InRead callback, once per dialect.
 * Conflicts name revisions rather than memories, so a memory and its revision are stored before a
 * conflict that refers to them. The visibility rule and the receipt decoders work on plain values,
 * so their tests are not run per dialect.
 */
#include "service/memory_conflict.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "service/memory_rows_testing.h"

namespace darovidiz::service {
namespace {

// Gives each test two streams in one workspace: root-1 with the goals goal-a and goal-b under it,
// and root-2, which serves to show that a load keeps to its own stream.
class MemoryLoadTest : public MemoryRowsTest {
 protected:
  void SetUp() override {
    MemoryRowsTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the goals would be added to a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    AddGoal("root-1");
    AddGoal("goal-a", "root-1");
    AddGoal("goal-b", "root-1");
    AddGoal("root-2");
  }

  // Joins the ids through a set, so the text is sorted and free of repeats: rows m-shared,
  // m-private give "m-private,m-shared". Expectations therefore do not depend on row order, and a
  // row listed twice does not show.
  static std::string Ids(const std::vector<MemoryRow>& rows) {
    std::set<std::string> ids;
    for (const MemoryRow& r : rows) ids.insert(r.id);
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
  }
};

TEST_P(MemoryLoadTest, CurrentRevisionAsOfAnInstant) {
  domain::MemoryRecord r1 = Record("m1");
  domain::MemoryRecord r2 = r1;
  r2.revision = 2;
  r2.status = "disputed";
  // The memory row already stands at revision 2 and dates from instant 0, before either revision
  // was recorded. An as-of read must therefore take its answer from the revisions: at 15 it gives
  // revision 1 although the row says 2, and at 9 it faults although the row exists.
  AddMemory(r2, "root-1", AtText(0));
  AddRevision("rev-1", r1, AtText(10));
  AddRevision("rev-2", r2, AtText(20));

  struct Case {
    std::optional<Instant> as_of;
    std::string want;  // revision number, or the fault
  } cases[] = {
      {std::nullopt, "2"}, {At(15), "1"},
      {At(10), "1"},  // a revision recorded at the instant itself counts
      {At(20), "2"},       {At(9), R"(not_found 404: memory revision "m1" was not found.)"},
  };
  InRead([&](store::Tx& tx) {
    for (const Case& c : cases) {
      auto got = MemoryCurrent(tx, "m1", c.as_of);
      // Success and fault are both turned into text, so one comparison covers the two outcomes.
      EXPECT_EQ(got ? std::to_string(got->revision) : FaultText(got), c.want)
          << (c.as_of ? FormatRFC3339Micros(*c.as_of) : "latest");
    }
  });
}

TEST_P(MemoryLoadTest, RowsOfAStreamWithEachFilter) {
  // The stream lives in ws-2 so that m-other-ws below differs from the listed memories in its
  // workspace as well as its root.
  AddGoal("root-x", std::nullopt, "ws-2");
  domain::MemoryRecord shared = Record("m-shared", "goal-a");
  // A retracted memory still belongs in the listing; status is not among the things that hide a
  // row here.
  shared.status = "retracted";
  AddMemory(shared, "root-1", AtText(0), "key-1");
  // The third argument of Record sets the owner and makes the memory agent_private. With its own
  // key and the kind "working", this row differs from m-shared in each filtered field, so each
  // single filter picks exactly one of the two.
  AddMemory(Record("m-private", std::nullopt, "agent-1"), "root-1", AtText(5), "key-2",
            std::nullopt, "working");
  // One past the instant 60 used by the listing, so it must stay out of every result.
  AddMemory(Record("m-late"), "root-1", AtText(61));
  AddMemory(Record("m-other-root"), "root-2", AtText(0));
  domain::MemoryRecord elsewhere = Record("m-other-ws");
  elsewhere.workspace_id = "ws-2";
  AddMemory(elsewhere, "root-x", AtText(0));

  struct Case {
    const char* name;
    core::MemoryQuery query;
    std::string want;
  };
  // Builds a query with just the fields the callback sets, leaving the others at their defaults,
  // so each case shows its filter alone.
  auto q = [](auto set) {
    core::MemoryQuery query;
    set(query);
    return query;
  };
  const Case cases[] = {
      {"none", {}, "m-private,m-shared"},
      {"goal", q([](auto& x) { x.goal_id = "goal-a"; }), "m-shared"},
      {"visibility", q([](auto& x) { x.visibility = "agent_private"; }), "m-private"},
      {"owner", q([](auto& x) { x.owner_agent_id = "agent-1"; }), "m-private"},
      {"kind", q([](auto& x) { x.kind = "semantic"; }), "m-shared"},
      {"claim", q([](auto& x) { x.canonical_identity = "key-2"; }), "m-private"},
      {"all", q([](auto& x) {
         // The filters must hold together: goal-a matches m-shared alone and "working" matches
         // m-private alone, so the listing is empty. If either were enough, both rows would
         // appear.
         x.goal_id = "goal-a";
         x.kind = "working";
       }),
       ""},
  };
  InRead([&](store::Tx& tx) {
    for (const Case& c : cases) {
      auto rows = MemoryRows(tx, "ws-1", "root-1", c.query, At(60));
      ASSERT_TRUE(rows) << c.name << ": " << rows.error().Message();
      EXPECT_EQ(Ids(*rows), c.want) << c.name;
    }
  });
}

TEST_P(MemoryLoadTest, RowColumnsAndMissingMemory) {
  domain::MemoryRecord r = Record("m1", "goal-a", "agent-1");
  r.temporal.valid_to = At(100);
  AddMemory(r, "root-1", AtText(0), "key-9");
  // The last argument fills superseded_by, so m2 has a successor and m1 has none; both share
  // key-9. The pair covers optional columns in both states, since m1 has a valid_to and m2 does
  // not.
  AddMemory(Record("m2"), "root-1", AtText(0), "key-9", "m1");
  InRead([&](store::Tx& tx) {
    auto row = MemoryByID(tx, "ws-1", "m1");
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->root_id, "root-1");
    EXPECT_EQ(row->goal_id, "goal-a");
    EXPECT_EQ(row->owner_id, "agent-1");
    EXPECT_EQ(row->visibility, "agent_private");
    EXPECT_EQ(row->canonical_key, "key-9");
    EXPECT_EQ(row->value_hash, "hash-m1");
    EXPECT_EQ(row->valid_from, kNow);
    EXPECT_EQ(row->valid_to, At(100));
    EXPECT_EQ(row->superseded_by, std::nullopt);
    auto second = MemoryByID(tx, "ws-1", "m2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->superseded_by, "m1");
    EXPECT_EQ(second->valid_to, std::nullopt);

    // m1 exists, but in ws-1. Asked for in ws-2 it gives an ordinary not_found, with nothing in
    // the fault to say that the id is in use elsewhere.
    auto elsewhere = MemoryByID(tx, "ws-2", "m1");
    EXPECT_EQ(FaultText(elsewhere), R"(not_found 404: memory "m1" was not found.)");
    const core::Fault* f = core::FindFault(elsewhere.error());
    ASSERT_NE(f, nullptr);
    // Canonical encoding orders the keys, so the metadata can be compared as text. A failed
    // encoding becomes an empty string and fails the comparison.
    EXPECT_EQ(canonical::Encode(canonical::Value(f->metadata)).value_or(""),
              R"({"resource_id":"m1","resource_type":"memory"})");
  });
}

// Covers damage at separate levels: JSON that is not a full memory record, a timestamp that does
// not parse, a revision id that matches nothing, and text that is not JSON. Each must come back as
// integrity_error with its own message.
TEST_P(MemoryLoadTest, DamagedSnapshotsAndRows) {
  AddMemory(Record("m1"), "root-1", AtText(0));
  AddRevisionText("rev-1", "m1", 1, R"({"memory_id":"m1"})", AtText(0));
  AddMemory(Record("m2"), "root-1", AtText(0));
  domain::MemoryRecord bad_time = Record("m3");
  AddMemory(bad_time, "root-1", AtText(0));
  MustExec("UPDATE memories SET valid_from = 'yesterday' WHERE id = 'm3'");
  InRead([&](store::Tx& tx) {
    EXPECT_EQ(FaultText(MemoryCurrent(tx, "m1")),
              "integrity_error 422: persisted memory snapshot is invalid");
    EXPECT_EQ(FaultText(MemoryFromRevision(tx, "rev-1")),
              "integrity_error 422: persisted memory snapshot is invalid");
    // The message speaks of a conflict because this loader serves conflict members; ConflictDomain
    // passes the same fault on in StoredResolutionAndDamage.
    EXPECT_EQ(FaultText(MemoryFromRevision(tx, "rev-none")),
              "integrity_error 422: conflict is missing an underlying memory revision");
    EXPECT_EQ(FaultText(MemoryByID(tx, "ws-1", "m3")),
              "integrity_error 422: persisted timestamp is invalid");
    // One damaged row fails the whole listing.
    EXPECT_EQ(FaultText(MemoryRows(tx, "ws-1", "root-1", {}, At(0))),
              "integrity_error 422: persisted timestamp is invalid");
  });
  if (sqlite()) {  // PostgreSQL's json columns refuse such text themselves
    // m2 has had no revision until now, so this text is what MemoryCurrent has to read.
    AddRevisionText("rev-2", "m2", 1, "{not json", AtText(0));
    InRead([&](store::Tx& tx) {
      EXPECT_EQ(FaultText(MemoryCurrent(tx, "m2")),
                "integrity_error 422: persisted JSON is invalid");
    });
  }
}

// Adds two memories with one revision each and a conflict between them.
class ConflictLoadTest : public MemoryLoadTest {
 protected:
  // Each memory gets a first revision whose id is the memory id followed by "-r1", so memory "a"
  // is named "a-r1" in a conflict.
  void AddPair(const domain::MemoryRecord& a, const domain::MemoryRecord& b) {
    AddMemoryWithRevision(a, "root-1", AtText(0));
    AddMemoryWithRevision(b, "root-1", AtText(1));
  }
};

TEST_P(ConflictLoadTest, DomainConflictGoalFromItsMembers) {
  struct Case {
    std::optional<std::string> goal_a, goal_b;
    std::optional<std::string> want;
  } cases[] = {
      {"goal-a", "goal-a", "goal-a"},
      {"goal-a", "goal-b", std::nullopt},
      {"goal-a", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  int n = 0;
  // Each case has its own memories and conflict, such as a1, b1 and c1 for the second, so all can
  // be stored together and read in one transaction. After the loop n is the number of cases and
  // bounds the reads below.
  for (const Case& c : cases) {
    const std::string a = "a" + std::to_string(n), b = "b" + std::to_string(n);
    AddPair(Record(a, c.goal_a), Record(b, c.goal_b));
    // The row's own goal column never decides.
    AddConflict(Conflict("c" + std::to_string(n), a + "-r1", b + "-r1", AtText(2))
                    .Version(3)
                    .Goal("goal-b"));
    ++n;
  }
  InRead([&](store::Tx& tx) {
    for (int i = 0; i < n; ++i) {
      auto row = ConflictByID(tx, "ws-1", "c" + std::to_string(i));
      ASSERT_TRUE(row) << row.error().Message();
      auto built = ConflictDomain(tx, *row);
      ASSERT_TRUE(built) << built.error().Message();
      EXPECT_EQ(built->conflict.goal_id, cases[i].want) << i;
      EXPECT_EQ(built->conflict.memory_ids,
                (std::vector<std::string>{"a" + std::to_string(i), "b" + std::to_string(i)}));
      EXPECT_EQ(built->conflict.revision, 3);
      EXPECT_EQ(built->conflict.detected_at, At(2));
      EXPECT_EQ(built->conflict.claim_identity, "key-1");
      EXPECT_EQ(built->conflict.kind, "value");
      EXPECT_FALSE(built->conflict.resolution.has_value());
      // Stops here on a wrong size, before the members are indexed. The incumbent comes first.
      ASSERT_EQ(built->members.size(), 2u);
      EXPECT_EQ(built->members[0].memory_id, "a" + std::to_string(i));
    }
  });
}

TEST_P(ConflictLoadTest, StoredResolutionAndDamage) {
  AddPair(Record("a"), Record("b"));
  const std::string resolution =
      R"({"merged_memory_id":null,"rationale":"why","resolved_at":"2024-05-01T10:00:00Z",)"
      R"("resolved_by":"user-1","selected_memory_ids":["a"],"strategy":"manual"})";
  AddConflict(Conflict("c-ok", "a-r1", "b-r1", AtText(2))
                  .Status("resolved")
                  .Version(2)
                  .Resolution(resolution)
                  .ResolvedAt(AtText(3)));
  // This parses as JSON but does not form a resolution, so the fault has to come from decoding it,
  // not from reading the row.
  AddConflict(Conflict("c-bad-resolution", "a-r1", "b-r1", AtText(2))
                  .Resolution(R"({"strategy":"coin_toss"})"));
  // Has to come before the next conflict, which names a revision that was never stored.
  DisableRevisionKeys();
  AddConflict(Conflict("c-missing", "rev-none", "b-r1", AtText(2)));
  InRead([&](store::Tx& tx) {
    auto row = ConflictByID(tx, "ws-1", "c-ok");
    ASSERT_TRUE(row);
    auto built = ConflictDomain(tx, *row);
    ASSERT_TRUE(built) << built.error().Message();
    ASSERT_TRUE(built->conflict.resolution.has_value());
    EXPECT_EQ(built->conflict.resolution->strategy, "manual");
    EXPECT_EQ(built->conflict.resolution->selected_memory_ids, std::vector<std::string>{"a"});
    EXPECT_EQ(built->conflict.status, "resolved");

    // ConflictByID still succeeds on the damaged row; the resolution is decoded in ConflictDomain,
    // which is where the fault appears. The conflict without its revision below behaves the same
    // way.
    auto bad = ConflictByID(tx, "ws-1", "c-bad-resolution");
    ASSERT_TRUE(bad);
    EXPECT_EQ(FaultText(ConflictDomain(tx, *bad)),
              "integrity_error 422: persisted conflict resolution is invalid");
    EXPECT_EQ(FaultText(ConflictByID(tx, "ws-2", "c-ok")),
              R"(not_found 404: conflict "c-ok" was not found.)");
    auto missing = ConflictByID(tx, "ws-1", "c-missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(FaultText(ConflictDomain(tx, *missing)),
              "integrity_error 422: conflict is missing an underlying memory revision");
  });
}

// The kind is "agent" for every actor built here, even "user-9", so differences between cases come
// from the id, the agent id and the roles alone.
domain::ActorContext Actor(std::string id, std::optional<std::string> agent = std::nullopt,
                           std::vector<std::string> roles = {}) {
  domain::ActorContext a;
  a.actor_id = std::move(id);
  a.kind = "agent";
  a.agent_id = std::move(agent);
  a.roles = std::move(roles);
  return a;
}

TEST(MemoryVisibilityRule, PrivateMemoriesByOwnerAndRole) {
  const domain::MemoryRecord shared = MemoryRowsTest::Record("m1");
  const domain::MemoryRecord owned = MemoryRowsTest::Record("m2", std::nullopt, "agent-1");
  domain::MemoryRecord ownerless = owned;
  // Clears the owner but leaves the memory private, which is the case that no id can match and a
  // role must open.
  ownerless.owner_agent_id.reset();
  struct Case {
    const char* name;
    domain::ActorContext actor;
    bool shared, owned, ownerless;
  } cases[] = {
      {"stranger", Actor("user-9"), true, false, false},
      {"owner by actor id", Actor("agent-1"), true, true, false},
      {"owner by agent id", Actor("user-9", "agent-1"), true, true, false},
      {"admin", Actor("user-9", std::nullopt, {"admin"}), true, true, true},
      {"vantorel admin", Actor("user-9", std::nullopt, {"reader", "vantorel:admin"}), true, true,
       true},
      {"role in other case", Actor("user-9", std::nullopt, {"Admin", "VANTOREL:ADMIN"}), true,
       false, false},
      {"owner id in other case", Actor("Agent-1"), true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryVisibleTo(shared, c.actor), c.shared) << c.name;
    EXPECT_EQ(MemoryVisibleTo(owned, c.actor), c.owned) << c.name;
    EXPECT_EQ(MemoryVisibleTo(ownerless, c.actor), c.ownerless) << c.name;
    // The shared member is visible to every actor here, so the answer for the pair must equal the
    // answer for the owned memory.
    EXPECT_EQ(MembersVisibleTo({shared, owned}, c.actor), c.owned) << c.name;
  }
}

// Member a is shared and b is private to agent-1. user-1 can see a but not b, and that one hidden
// member is enough to hide the conflict; acting as agent-1 or holding the admin role opens it.
TEST_P(ConflictLoadTest, ConflictVisibleNeedsEveryMember) {
  AddPair(Record("a"), Record("b", std::nullopt, "agent-1"));
  AddConflict(Conflict("c1", "a-r1", "b-r1", AtText(2)));
  struct Case {
    domain::ActorContext actor;
    std::string want;
  } cases[] = {
      {Actor("user-1"), "false"},
      {Actor("agent-1"), "true"},
      {Actor("user-1", "agent-1"), "true"},
      {Actor("user-1", std::nullopt, {"vantorel:admin"}), "true"},
  };
  InRead([&](store::Tx& tx) {
    for (const Case& c : cases) {
      core::CommandMeta meta = Meta();
      meta.actor = c.actor;
      auto visible = ConflictVisible(tx, "c1", meta);
      // Keeps three outcomes apart as text: visible, hidden and fault. An unknown conflict id is a
      // fault, not "false".
      EXPECT_EQ(visible ? (*visible ? "true" : "false") : FaultText(visible), c.want)
          << c.actor.actor_id;
    }
    EXPECT_EQ(FaultText(ConflictVisible(tx, "c-none", Meta())),
              R"(not_found 404: conflict "c-none" was not found.)");
  });
}

TEST_P(ConflictLoadTest, OpenConflictMembersAtAnInstant) {
  AddPair(Record("a"), Record("b"));
  AddPair(Record("c"), Record("d"));
  // The stored status is already "resolved", yet the conflict must be listed for instants from 10
  // up to but not including 20. The times decide, not the status: 19 gives "a,b" and 20 gives
  // nothing.
  AddConflict(Conflict("c1", "a-r1", "b-r1", AtText(10)).Status("resolved").ResolvedAt(AtText(20)));
  // Still open, in another stream: never listed for root-1.
  AddMemoryWithRevision(Record("e"), "root-2", AtText(0));
  // Memory c belongs to root-1 but its conflict to root-2. The conflict is open from instant 0, so
  // c would turn up in each case if the listing went by the member's stream instead of the
  // conflict's.
  AddConflict(Conflict("c2", "c-r1", "e-r1", AtText(0)).Root("root-2"));
  struct Case {
    int64_t at;
    std::string want;
  } cases[] = {{9, ""}, {10, "a,b"}, {19, "a,b"}, {20, ""}, {30, ""}};
  InRead([&](store::Tx& tx) {
    for (const Case& c : cases) {
      auto ids = MemoryOpenConflictIDs(tx, "ws-1", "root-1", At(c.at));
      ASSERT_TRUE(ids) << ids.error().Message();
      std::string got;
      for (const std::string& id : *ids) got += (got.empty() ? "" : ",") + id;
      EXPECT_EQ(got, c.want) << c.at;
    }
  });
}

// The two probes ask different things. ConflictExists looks for an open conflict between two exact
// revisions in one stream, while MemoryOtherOpenConflict goes by memory id across its revisions
// and leaves out one conflict.
TEST_P(ConflictLoadTest, ExistenceProbes) {
  AddPair(Record("a"), Record("b"));
  AddMemoryWithRevision(Record("c"), "root-1", AtText(0));
  domain::MemoryRecord a2 = Record("a");
  a2.revision = 2;
  // A second revision of a lets the cases tell a match on the revision from a match on the memory.
  AddRevision("a-r2", a2, AtText(3));
  AddConflict(Conflict("c-open", "a-r1", "b-r1", AtText(2)));
  AddConflict(Conflict("c-done", "a-r2", "c-r1", AtText(2)).Status("resolved"));
  AddConflict(Conflict("c-dismissed", "c-r1", "b-r1", AtText(2)).Status("dismissed"));
  AddGoal("root-x", std::nullopt, "ws-2");
  InRead([&](store::Tx& tx) {
    // The open pair is found in either order, but not under root-2. The pairs a-r2 with c-r1 and
    // c-r1 with b-r1 have conflicts that are no longer open, and a-r1 with c-r1 has none, although
    // another revision of a does.
    struct Exists {
      std::string root, a, b;
      bool want;
    } exists[] = {
        {"root-1", "a-r1", "b-r1", true},  {"root-1", "b-r1", "a-r1", true},
        {"root-2", "a-r1", "b-r1", false}, {"root-1", "a-r2", "c-r1", false},
        {"root-1", "c-r1", "b-r1", false}, {"root-1", "a-r1", "c-r1", false},
    };
    for (const Exists& e : exists) {
      auto got = ConflictExists(tx, "ws-1", e.root, e.a, e.b);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, e.want) << e.root << " " << e.a << " " << e.b;
    }
    // "c-none" is no stored conflict, so naming it excepts nothing. For b, excepting c-open leaves
    // just the dismissed conflict, so the answer is false.
    struct Other {
      std::string memory, except;
      bool want;
    } others[] = {
        {"a", "c-none", true},   // any revision of the memory counts
        {"a", "c-open", false},  // the only open one is excepted
        {"b", "c-open", false},  // dismissed is not open
        {"c", "c-none", false},  // resolved and dismissed only
    };
    for (const Other& o : others) {
      auto got = MemoryOtherOpenConflict(tx, "ws-1", o.memory, o.except);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, o.want) << o.memory << " except " << o.except;
    }
    // The same question in ws-1 is answered true above, so the workspace alone makes the
    // difference.
    auto other_ws = MemoryOtherOpenConflict(tx, "ws-2", "a", "c-none");
    ASSERT_TRUE(other_ws);
    EXPECT_FALSE(*other_ws);
  });
}

TEST(MemoryReceiptReaders, ConflictReceiptAndStringArrays) {
  domain::Conflict c;
  c.conflict_id = "c1";
  c.workspace_id = "ws-1";
  c.kind = "value";
  c.claim_identity = std::string(64, 'a');
  c.memory_ids = {"a", "b"};
  c.detected_at = MemoryRowsTest::At(0);
  c.revision = 2;
  // The receipt is written with the encoder and read back, and the whole conflict is compared, so
  // a field lost on either side would show.
  auto bytes = EncodeProjector(c);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  auto back = MemoryDecodeConflict(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
  // Empty text, the wrong JSON type and objects without the needed fields all give one and the
  // same fault.
  for (std::string_view bad : {"", "{}", "[1]", R"({"conflict_id":"c1"})"}) {
    EXPECT_EQ(MemoryRowsTest::FaultText(MemoryDecodeConflict(bad)),
              "integrity_error 422: persisted conflict receipt is invalid")
        << bad;
  }

  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"([])", ""},
      {R"(["a","b"])", "a,b"},
      {R"(["a",1])", "integrity_error 422: persisted drift receipt is invalid"},
      {R"("a")", "integrity_error 422: persisted drift receipt is invalid"},
      {R"(null)", "integrity_error 422: persisted drift receipt is invalid"},
      {R"({"a":"b"})", "integrity_error 422: persisted drift receipt is invalid"},
  };
  for (const Case& k : cases) {
    // Each case is valid JSON, so a fault can only come from its shape. One element that is not a
    // string refuses the whole array: ["a",1] does not give "a".
    auto v = canonical::Decode(k.json);
    ASSERT_TRUE(v);
    auto got = DriftDecodeStrings(*v);
    // An empty array leaves this empty, which cannot be confused with a refusal because a fault
    // always has text.
    std::string text;
    if (got) {
      for (const std::string& s : *got) text += (text.empty() ? "" : ",") + s;
    } else {
      text = MemoryRowsTest::FaultText(got);
    }
    EXPECT_EQ(text, k.want) << k.json;
  }
  EXPECT_EQ(MemoryRowsTest::FaultText(DriftDecodeStrings(canonical::Value())),
            "integrity_error 422: persisted drift receipt is invalid");
}

// Parameterised tests run only for a suite that is instantiated, and a derived fixture is a suite
// of its own. ConflictLoadTest therefore needs its own line, and does not run the tests of
// MemoryLoadTest again.
INSTANTIATE_TEST_SUITE_P(Dialects, MemoryLoadTest, CoreDialects(), sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, ConflictLoadTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
