#include "agentsession/results.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"

namespace darovidiz::agentsession {
namespace {

using platform::time::Instant;

// Encoding gives one string to compare, with object keys sorted whatever order the input had. A
// failed encode is recorded as a test failure and yields an empty string, so the comparison that
// follows fails too.
std::string Text(const canonical::Value& v) {
  auto t = canonical::Encode(v);
  EXPECT_TRUE(t) << t.error().Message();
  return t.value_or("");
}

// Text that does not decode records a failure and turns into null, which keeps the caller from
// dereferencing an empty result.
canonical::Value Json(std::string_view text) {
  auto v = canonical::Decode(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : canonical::Value(canonical::Null{});
}

// Returns a reference into v, or to a static string when the key is absent. That string is not
// null, so an IsNull check on a missing member fails instead of passing by accident. The reference
// is valid only while v lives: callers use it within the same statement or keep the value in a
// named variable.
const canonical::Value& Member(const canonical::Value& v, std::string_view key) {
  const canonical::Value* m = v.AsObject().Find(key);
  static const canonical::Value kMissing("<missing>");
  return m != nullptr ? *m : kMissing;
}

// Plain notation covers decimal exponents from -4 to 5: 0.0001 stays plain but 1e-05 does not, and
// 999999.5 stays plain while 1e6 becomes 1e+06. The digits are the fewest that read back as the
// same double, which is why 0.1 + 0.2 needs seventeen of them.
TEST(FormatG, ShortestWithExponentOutsideMinus4To5) {
  struct Case {
    double x;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0.85, "0.85"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1.5e-07, "1.5e-07"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {999999.5, "999999.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {-0.5, "-0.5"},
      {0, "0"},
      {2, "2"},
      {-3e-300, "-3e-300"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatG(c.x), c.want) << c.want;
}

domain::MemoryPayload WorkingPayload(std::string key, canonical::Value value) {
  domain::WorkingMemoryPayload p;
  p.key = std::move(key);
  p.value = std::move(value);
  return {p};
}

// Confidence 1 and empty qualifiers both leave no trace in the rendered text, so
// SemanticPayload(1) gives just subject, predicate and object. Other values add a part in
// parentheses.
domain::MemoryPayload SemanticPayload(double confidence, std::string qualifiers = "{}") {
  domain::SemanticMemoryPayload p;
  p.subject = "db";
  p.predicate = "engine";
  p.object = canonical::Value("postgres");
  p.confidence = confidence;
  p.qualifiers = canonical::Object(Json(qualifiers).AsObject());
  return {p};
}

TEST(MemoryText, EveryKind) {
  domain::ProceduralMemoryPayload proc;
  proc.procedure = "release";
  proc.applicability = "main branch";
  // Step 1 has no condition and step 2 an empty one; both must print without a "[when: ...]" part,
  // which only step 3 gets.
  proc.steps = {{1, "build", std::nullopt}, {2, "tag", ""}, {3, "push", "tests pass"}};
  domain::EpisodicMemoryPayload ep;
  ep.episode_id = "e";
  ep.summary = "Shipped v2";
  // The second number counts nanoseconds: 250000000 prints as .250000, while the zero used in
  // ep_full drops the fraction altogether.
  ep.occurred_at = Instant{1741064767, 250000000};
  domain::EpisodicMemoryPayload ep_full = ep;
  ep_full.occurred_at = Instant{1741064767, 0};
  ep_full.participants = {"ann", "bob"};
  // The keys are given as pr, b and expected back as b, pr, which shows that details are listed in
  // key order and not in input order.
  ep_full.details = canonical::Object(Json(R"({"pr":12,"b":"x"})").AsObject());
  struct Case {
    std::string name;
    domain::MemoryPayload payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"working string", WorkingPayload("agent-note:1", canonical::Value("hello")),
       "agent-note:1 = hello"},
      {"working object", WorkingPayload("k", Json(R"({"b":[1,2.5],"a":null})")),
       R"(k = {"a":null,"b":[1,2.5]})"},
      {"working absent value", WorkingPayload("k", canonical::Value()), "k = null"},
      {"semantic confidence 1", SemanticPayload(1), "db: engine → postgres"},
      {"semantic confidence 0.85", SemanticPayload(0.85),
       "db: engine → postgres (confidence: 0.85)"},
      {"semantic tiny confidence", SemanticPayload(1e-05),
       "db: engine → postgres (confidence: 1e-05)"},
      {"semantic qualifiers", SemanticPayload(1, R"({"region":"eu","n":2})"),
       "db: engine → postgres (qualifiers: n=2; region=eu)"},
      {"procedural", {proc}, "release (main branch): 1. build; 2. tag; 3. push [when: tests pass]"},
      {"episodic", {ep}, "Shipped v2; occurred: 2025-03-04T05:06:07.250000+00:00"},
      {"episodic full",
       {ep_full},
       "Shipped v2; occurred: 2025-03-04T05:06:07+00:00; participants: ann, bob; details: b=x; "
       "pr=12"},
  };
  for (const Case& c : cases) {
    auto got = MemoryText(c.payload);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // An absent payload is an error and not an empty text. This message has no colon before <nil>,
  // unlike the one the briefing gives for the same condition, and both are compared exactly.
  auto none = MemoryText(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "unsupported memory payload <nil>");
}

// The five criteria cover the ways one can count as open. Only c1 and c5 are both required and
// still pending; c2 is satisfied, c3 waived and c4 optional. That is why open_criteria comes out
// as "Tests pass" and "Docs", with the first of them as the fallback focus.
domain::Goal BriefGoal(std::string status = "active") {
  domain::Goal g;
  g.goal_id = "g";
  g.workspace_id = "ws";
  g.title = "Ship";
  g.description = "Ship it";
  g.status = std::move(status);
  g.tags = {"t1"};
  auto crit = [](std::string id, std::string desc, bool required, std::string status) {
    domain::CompletionCriterion c;
    c.criterion_id = std::move(id);
    c.description = std::move(desc);
    c.required = required;
    c.status = std::move(status);
    return c;
  };
  g.criteria = {crit("c1", "Tests pass", true, "pending"), crit("c2", "Done", true, "satisfied"),
                crit("c3", "Waived", true, "waived"), crit("c4", "Optional", false, "pending"),
                crit("c5", "Docs", true, "pending")};
  // Only the second constraint is switched off, so the briefing must list "No prod" and leave out
  // "Disabled".
  domain::GoalConstraint on, off;
  on.description = "No prod";
  off.description = "Disabled";
  off.enabled = false;
  g.constraints = {on, off};
  return g;
}

// The recorded argument is an offset in seconds on the transaction time, and a larger one means a
// newer note. Validity starts at 1700000000, well before the bundle time in Base, so a note is
// current unless a test moves valid_from.
domain::MemoryRecord Note(std::string id, std::optional<std::string> goal, int64_t recorded) {
  domain::MemoryRecord m;
  m.memory_id = std::move(id);
  m.workspace_id = "ws";
  m.goal_id = std::move(goal);
  m.visibility = "shared";
  m.payload = WorkingPayload("agent-note:" + m.memory_id, canonical::Value("text " + m.memory_id));
  m.temporal.valid_from = Instant{1700000000, 0};
  m.temporal.transaction_from = Instant{1700000000 + recorded, 0};
  return m;
}

// The bundle time of 1800000000 is the moment against which memory validity is judged. The actor
// has both an actor id and an agent id, and the agent id is the one that decides which private
// memories are readable.
Continuation Base() {
  Continuation c;
  c.goal = BriefGoal();
  c.bundle.goal = c.goal;
  c.bundle.created_at = Instant{1800000000, 0};
  c.bundle.context.session.actor.actor_id = "actor-1";
  c.bundle.context.session.actor.agent_id = "agent-1";
  return c;
}

// A failed rendering is recorded and replaced by an empty object, so later lookups find
// "<missing>" instead of touching an empty result.
canonical::Value Brief(const Continuation& c) {
  auto v = c.Canonical();
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : canonical::Value(canonical::Object{});
}

// With no checkpoint the progress falls back to 0.0 and a fixed summary, and the focus to the
// first open criterion.
TEST(Briefing, WithoutCheckpoint) {
  const canonical::Value b = Brief(Base());
  EXPECT_EQ(
      Text(b),
      R"({"blockers":[],"constraints":["No prod"],"goal":{"criteria":["Tests pass","Done",)"
      R"("Waived","Optional","Docs"],"description":"Ship it","goal_id":"g","status":"active",)"
      R"("tags":["t1"],"title":"Ship"},"hard_warning":null,"memories":[],"memories_truncated":)"
      R"(false,"memory_limit":20,"memory_warnings":[],"next_actions":[],"open_conflicts":[],)"
      R"("open_criteria":["Tests pass","Docs"],"open_drift_signals":[],"progress_fraction":0.0,)"
      R"("progress_summary":"No checkpoint yet","suggested_focus":"Tests pass"})");
  // With no criteria left there is nothing to suggest, so the focus must be present and null.
  Continuation none = Base();
  none.goal.criteria.clear();
  EXPECT_TRUE(Member(Brief(none), "suggested_focus").IsNull());
}

// The focus comes from a ranked list of sources, and the rows check neighbours in that ranking. A
// blocked goal beats a drift signal, a blocker beats a next action, and a next action beats the
// checkpoint focus. Base has open criteria, so the other sources are also shown to beat that
// fallback.
TEST(Briefing, FocusAndHardWarningRules) {
  domain::DriftEvent drift;
  drift.explanation = "touches prod";
  domain::Conflict open;
  open.conflict_id = "cf";
  open.workspace_id = "ws";
  open.kind = "value";
  open.status = "open";
  domain::Conflict closed = open;
  closed.status = "resolved";
  auto with_checkpoint = [](std::optional<std::string> focus, std::vector<std::string> next,
                            std::vector<std::string> blockers) {
    // Captures by copy because the returned function runs after the outer lambda's parameters are
    // gone.
    return [=](Continuation& c) {
      domain::Checkpoint cp;
      cp.progress.fraction_complete = 0.5;
      cp.progress.summary = "half";
      cp.working_state.focus = focus;
      cp.working_state.next_actions = next;
      cp.working_state.blockers = blockers;
      c.bundle.checkpoint = cp;
    };
  };
  struct Case {
    std::string name;
    std::function<void(Continuation&)> edit;
    std::string focus;  // "null" for none
    std::string hard_warning;
  };
  const std::string blocked_warn(kHardWarningBlocked), integrity_warn(kHardWarningIntegrity);
  // An empty checkpoint focus is kept as an empty string, while an absent one falls through to
  // "Tests pass"; the two rows hold that difference in place. With two drift signals or two
  // blockers, the first is used.
  const std::vector<Case> cases = {
      {"blocked wins over drift",
       [&](Continuation& c) {
         c.goal.status = "blocked";
         c.bundle.drift_events = {drift};
       },
       std::string(kFocusBlocked), blocked_warn},
      {"drift",
       [&](Continuation& c) {
         c.bundle.drift_events = {drift, drift};
       },
       "Resolve drift signal: touches prod", "null"},
      {"open conflict",
       [&](Continuation& c) {
         c.bundle.conflicts = {closed, open};
       },
       std::string(kFocusConflict), "null"},
      {"resolved conflict only", [&](Continuation& c) { c.bundle.conflicts = {closed}; },
       "Tests pass", "null"},
      {"blocker", with_checkpoint("f", {"n1"}, {"b1", "b2"}), "Address blocker: b1", "null"},
      {"next action", with_checkpoint("f", {"n1", "n2"}, {}), "n1", "null"},
      {"checkpoint focus", with_checkpoint("focus here", {}, {}), "focus here", "null"},
      {"empty checkpoint focus", with_checkpoint("", {}, {}), "", "null"},
      {"checkpoint without focus", with_checkpoint(std::nullopt, {}, {}), "Tests pass", "null"},
      {"integrity replaces blocked",
       [&](Continuation& c) {
         // The integrity warning takes over hard_warning but leaves the focus alone, so this row
         // expects the blocked focus next to the integrity text.
         c.goal.status = "blocked";
         c.bundle.integrity_warnings = {domain::IntegrityWarning{}};
       },
       std::string(kFocusBlocked), integrity_warn},
  };
  for (const Case& c : cases) {
    Continuation cont = Base();
    c.edit(cont);
    const canonical::Value b = Brief(cont);
    // The focus and warning references point into b, which therefore has to stay a named variable.
    // Null is mapped to the word "null" so that one string column can hold both outcomes.
    const canonical::Value& focus = Member(b, "suggested_focus");
    EXPECT_EQ(focus.IsNull() ? "null" : focus.AsString(), c.focus) << c.name;
    const canonical::Value& hard = Member(b, "hard_warning");
    EXPECT_EQ(hard.IsNull() ? "null" : hard.AsString(), c.hard_warning) << c.name;
  }

  // An integrity warning on a goal that is not blocked must also appear among the memory warnings.
  Continuation integrity = Base();
  integrity.bundle.integrity_warnings = {domain::IntegrityWarning{}};
  EXPECT_EQ(Text(Member(Brief(integrity), "memory_warnings")),
            R"(["The verified continuation contains integrity warnings."])");

  // Signals, conflicts, blockers and next actions are reported side by side, even though only one
  // of them can supply the focus.
  Continuation cp = Base();
  with_checkpoint("f", {"n1"}, {"b1"})(cp);
  cp.bundle.drift_events = {drift};
  cp.bundle.conflicts = {open};
  const canonical::Value b = Brief(cp);
  EXPECT_EQ(Member(b, "progress_fraction").AsFloat(), 0.5);
  EXPECT_EQ(Member(b, "progress_summary").AsString(), "half");
  EXPECT_EQ(Text(Member(b, "next_actions")), R"(["n1"])");
  EXPECT_EQ(Text(Member(b, "blockers")), R"(["b1"])");
  EXPECT_EQ(Text(Member(b, "open_drift_signals")), R"(["touches prod"])");
  EXPECT_EQ(Text(Member(b, "open_conflicts")),
            R"([{"conflict_id":"cf","goal_id":null,"kind":"value"}])");
}

// Eight memories go in and three come out. Dropped are the one of another goal, the disputed one,
// the one named by an open conflict, another agent's private one and the one not yet valid. A
// memory without a goal stays.
TEST(Briefing, Memories) {
  Continuation c = Base();
  c.bundle.memories.push_back(Note("subgoal-note", "other-goal", 50));
  c.bundle.memories.push_back(Note("no-goal", std::nullopt, 40));
  domain::MemoryRecord disputed = Note("disputed", "g", 45);
  disputed.status = "disputed";
  c.bundle.memories.push_back(disputed);
  c.bundle.memories.push_back(Note("in-conflict", "g", 46));
  domain::MemoryRecord foreign = Note("foreign-private", "g", 47);
  foreign.visibility = "agent_private";
  foreign.owner_agent_id = "agent-2";
  c.bundle.memories.push_back(foreign);
  domain::MemoryRecord own = Note("own-private", "g", 30);
  own.visibility = "agent_private";
  own.owner_agent_id = "agent-1";  // the actor's agent id is the reader
  c.bundle.memories.push_back(own);
  domain::MemoryRecord semantic = Note("semantic", "g", 60);
  semantic.payload = SemanticPayload(0.85);
  c.bundle.memories.push_back(semantic);
  // Valid from 1900000000, which lies after the bundle time of 1800000000, so it is left out
  // although it was recorded long before.
  domain::MemoryRecord later = Note("not-yet-valid", "g", 1);
  later.temporal.valid_from = Instant{1900000000, 0};
  c.bundle.memories.push_back(later);
  domain::Conflict open;
  open.workspace_id = "ws";
  open.status = "open";
  open.kind = "value";
  open.conflict_id = "cf";
  open.memory_ids = {"in-conflict"};
  c.bundle.conflicts = {open};
  const canonical::Value b = Brief(c);
  // The semantic memory has the latest record time, 60, yet comes after the working notes, which
  // are newest first among themselves (40, then 30). The last raw string uses its own delimiter
  // because its text contains a closing parenthesis followed by a quote, which would end a plain
  // one.
  EXPECT_EQ(Text(Member(b, "memories")),
            R"([{"goal_id":null,"kind":"working","memory_id":"no-goal","status":"active",)"
            R"("text":"agent-note:no-goal = text no-goal","visibility":"shared"},)"
            R"({"goal_id":"g","kind":"working","memory_id":"own-private","status":"active",)"
            R"("text":"agent-note:own-private = text own-private","visibility":"agent_private"},)"
            R"({"goal_id":"g","kind":"semantic","memory_id":"semantic","status":"active",)"
            R"js("text":"db: engine → postgres (confidence: 0.85)","visibility":"shared"}])js");
  EXPECT_FALSE(Member(b, "memories_truncated").AsBool());
  EXPECT_EQ(Text(Member(b, "memory_warnings")), "[]");

  // Twenty-five eligible memories: twenty listed, newest first.
  Continuation many = Base();
  // Ids m100 to m124 are recorded at offsets 0 to 24, so the highest id is the newest. A limit of
  // 20 keeps m124 down to m105 and drops the five oldest.
  for (int i = 0; i < 25; ++i) {
    many.bundle.memories.push_back(Note("m" + std::to_string(100 + i), "g", i));
  }
  const canonical::Value mb = Brief(many);
  const canonical::ArrayView listed = Member(mb, "memories").AsArray();
  // The size check is fatal because front and back below need a filled list.
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_EQ(Member(listed.front(), "memory_id").AsString(), "m124");
  EXPECT_EQ(Member(listed.back(), "memory_id").AsString(), "m105");
  EXPECT_TRUE(Member(mb, "memories_truncated").AsBool());
  EXPECT_EQ(Text(Member(mb, "memory_warnings")), R"(["settled results truncated by limit"])");
}

// When the agent id is absent the actor id stands in as the reader, so a private note owned by
// "actor-1" becomes visible.
TEST(Briefing, ReaderIsTheActorWithoutAgentID) {
  Continuation c = Base();
  c.bundle.context.session.actor.agent_id.reset();
  domain::MemoryRecord own = Note("own", "g", 1);
  own.visibility = "agent_private";
  own.owner_agent_id = "actor-1";
  c.bundle.memories = {own};
  EXPECT_EQ(Member(Brief(c), "memories").AsArray().size(), 1u);
}

// A memory that cannot be rendered makes the whole briefing fail; it is not skipped or replaced by
// a warning.
TEST(Briefing, UnreadableMemoryFailsTheBriefing) {
  Continuation c = Base();
  domain::MemoryRecord broken = Note("broken", "g", 1);
  broken.payload.reset();
  c.bundle.memories = {broken};
  auto got = c.Canonical();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unsupported memory payload: <nil>");
}

TEST(ResultForms, CompletionRememberedTrack) {
  Completion done;
  done.goal_summary.goal = BriefGoal("completed");
  done.checkpoint.checkpoint_id = "cp";
  done.checkpoint.state_hash = "hash";
  done.checkpoint.goal_version = 3;
  done.checkpoint.stream_version = 9;
  // The evidence order c5, c1 differs from the goal's criteria order and must come back unchanged
  // in satisfied_criterion_ids.
  domain::CriterionEvidenceDraft e1, e2;
  e1.criterion_id = "c5";
  e2.criterion_id = "c1";
  done.evidence = {e1, e2};
  EXPECT_EQ(Text(done.Canonical()),
            R"({"checkpoint_goal_version":3,"checkpoint_id":"cp","checkpoint_state_hash":"hash",)"
            R"("checkpoint_stream_version":9,"goal":{"criteria":["Tests pass","Done","Waived",)"
            R"("Optional","Docs"],"description":"Ship it","goal_id":"g","status":"completed",)"
            R"("tags":["t1"],"title":"Ship"},"satisfied_criterion_ids":["c5","c1"]})");

  // The stored payload holds "text m1", but the result must repeat the text field, so the two are
  // made different on purpose.
  Remembered note;
  note.record = Note("m1", "g", 0);
  note.record.visibility = "agent_private";
  note.text = "as supplied";
  EXPECT_EQ(Text(note.Canonical()),
            R"({"auto_checkpoint_warning":null,"auto_checkpointed":false,"kind":"working",)"
            R"("memory_id":"m1","suggested_focus":null,"text":"as supplied",)"
            R"("visibility":"agent_private"})");

  // Without a check on_track is null and not false, and a warning explains why no verdict exists.
  EXPECT_EQ(
      Text(Track{}.Canonical()),
      R"({"advisories":[],"checked":false,"on_track":null,"open_conflicts":[],)"
      R"("open_drift_signals":[],"outcome":null,"suggested_focus":null,"violated_constraint_ids":[],)"
      R"("warning":"No action intent was supplied, so Vantorel did not run a drift check."})");
  core::DriftCheckReceipt allow;
  allow.result.outcome = "allow";
  EXPECT_EQ(Text(Track{true, allow}.Canonical()),
            R"({"advisories":[],"checked":true,"on_track":true,"open_conflicts":[],)"
            R"("open_drift_signals":[],"outcome":"allow","suggested_focus":null,)"
            R"("violated_constraint_ids":[],"warning":null})");
  // A blocked action turns on_track to false and lists both constraint ids, but only the first
  // signal becomes the warning.
  core::DriftCheckReceipt deny;
  deny.result.outcome = "block";
  deny.result.violated_constraint_id = {"no-prod", "no-friday"};
  deny.signals = {"first signal", "second"};
  EXPECT_EQ(Text(Track{true, deny}.Canonical()),
            R"({"advisories":[],"checked":true,"on_track":false,"open_conflicts":[],)"
            R"("open_drift_signals":[],"outcome":"block","suggested_focus":null,)"
            R"("violated_constraint_ids":["no-prod","no-friday"],"warning":"first signal"})");
}

}  // namespace
}  // namespace darovidiz::agentsession
