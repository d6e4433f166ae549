/*
 * Feeds a ModelControlProof directly with bound snapshots, observed updates, and requests that
 * begin, complete or are abandoned, and checks what it still holds proved afterwards. Rows are
 * written as JSON text and parsed with ParseConfigMap, so a test varies just the current values or
 * choices it is about. The main measure is the revision: a switch between listed efforts leaves it
 * alone, while a change that nothing explains advances it. A request and its answer are paired by
 * id, and a context marks the request as a probe or an owned call.
 */
#include "acp/connection/model_control_proof.h"

#include <gtest/gtest.h>

#include "acp/config/config_rows_testing.h"

#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

// extra_choice is spliced in right after choice b, so it must bring its own leading comma. Neither
// argument is escaped.
std::string ModelRowJSON(const std::string& current, const std::string& extra_choice = "") {
  return R"({"id":"model","name":"Model","type":"select","currentValue":")" + current +
         R"(","options":[{"value":"a","name":"A"},{"value":"b","name":"B"})" + extra_choice + "]}";
}
using testing::EffortRowJSON;
// A size above 1 means a row already follows the bracket, so commas go between rows only; no rows
// gives [].
std::string Array(std::initializer_list<std::string> rows) {
  std::string json = "[";
  for (const std::string& r : rows) json += (json.size() > 1 ? "," : "") + r;
  return json + "]";
}
// Both results are unwrapped with value(), so the rows must decode and parse. A test that needs
// rows that did not parse passes an empty list instead.
std::vector<ConfigOption> List(std::initializer_list<std::string> rows) {
  return ParseConfigMap(canonical::DecodeLenient(Array(rows)).value()).value();
}
// A session result carrying the rows.
std::string Result(std::initializer_list<std::string> rows) {
  return R"({"configOptions":)" + Array(rows) + "}";
}
// The row is fixed to model. Where a request is meant to be tracked, the tests put the same
// session and value in the context's triple.
canonical::Value Selection(const std::string& session, const std::string& value) {
  return canonical::Value(
      canonical::Object{{"sessionId", session}, {"configId", "model"}, {"value", value}});
}
// Accepts every string, so no bind in these tests is limited by the predicate.
auto Everywhere() {
  return [](const std::string&) { return true; };
}

// The revision is read after each step, so a step that advanced twice would show: it stays 0 for
// low to high, then goes to 1, 2 and 3 for the updates that do not count as neutral.
TEST(ModelControlProof, NeutralUpdateKeepsTheRevisionOtherChangesAdvance) {
  ModelControlProof p;
  p.BindSnapshot("s", List({ModelRowJSON("a"), EffortRowJSON("low")}), Everywhere());
  p.ObserveUpdate("s", List({ModelRowJSON("a"), EffortRowJSON("high")}));
  EXPECT_EQ(p.Revision(), 0u);
  p.ObserveUpdate("s", List({ModelRowJSON("a"), EffortRowJSON("max")}));  // not listed
  EXPECT_EQ(p.Revision(), 1u);
  // A session without a snapshot has nothing to compare the rows with, so the update counts as a
  // change, and its rows are not adopted as a baseline.
  p.ObserveUpdate("other", List({ModelRowJSON("a"), EffortRowJSON("low")}));  // no baseline
  EXPECT_EQ(p.Revision(), 2u);
  EXPECT_FALSE(p.HasSnapshotForTesting("other"));
  p.ObserveUpdate("s", {});  // rows that did not parse
  EXPECT_EQ(p.Revision(), 3u);
}

// A neutral update becomes the snapshot as the runtime listed it: its current values, its row
// order, and the session-mode row the host built kept when the update carries none.
TEST(ModelControlProof, ANeutralUpdateIsTheNewSnapshot) {
  const std::string mode = R"({"id":"mode","name":"Mode","type":"select","currentValue":"ask",)"
                           R"("options":[{"value":"ask"},{"value":"code"}]})";
  const std::string mode_code =
      R"({"id":"mode","name":"Mode","type":"select","currentValue":"code",)"
      R"("options":[{"value":"ask"},{"value":"code"}]})";
  // The cases differ in the order of the update's rows. A snapshot that kept the bound order would
  // pass the first and fail the second.
  const struct {
    const char* name;
    std::vector<ConfigOption> before, update;
  } cases[] = {
      {"in the same order", List({ModelRowJSON("a"), EffortRowJSON("low"), mode}),
       List({ModelRowJSON("a"), EffortRowJSON("high"), mode_code})},
      {"in another order", List({ModelRowJSON("a"), EffortRowJSON("low"), mode}),
       List({mode_code, EffortRowJSON("high"), ModelRowJSON("a")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelControlProof p;
    p.BindSnapshot("s", c.before, Everywhere());
    p.ObserveUpdate("s", c.update);
    EXPECT_EQ(p.Revision(), 0u);
    EXPECT_EQ(p.SnapshotForTesting("s"), c.update);
  }
  // The host's session-mode row stays at the end of an update that has no mode row.
  ModelControlProof p;
  std::vector<ConfigOption> before = List({ModelRowJSON("a"), EffortRowJSON("low")});
  ConfigOption synthetic;
  synthetic.id = std::string(kSessionModeRowID);
  synthetic.display_name = "Mode";
  synthetic.type = "select";
  synthetic.category = "mode";
  synthetic.transport = "session/set_mode";
  synthetic.values = {"ask", "code"};
  synthetic.choices = {{"ask", "Ask", ""}, {"code", "Code", ""}};
  synthetic.current = std::string("ask");
  before.push_back(synthetic);
  p.BindSnapshot("s", before, Everywhere());
  const std::vector<ConfigOption> update = List({ModelRowJSON("a"), EffortRowJSON("high")});
  p.ObserveUpdate("s", update);
  EXPECT_EQ(p.Revision(), 0u);
  // The kept row is expected whole, its current value ask included, behind the two rows of the
  // update.
  std::vector<ConfigOption> want = update;
  want.push_back(synthetic);
  EXPECT_EQ(p.SnapshotForTesting("s"), want);
}

// The limit is 1024 remembered shapes, here one for each current model: m0 to m1022 make 1023 and
// a is the last. Past the limit a new model is not stored and costs no revision, but a stored one
// is still compared.
TEST(ModelControlProof, ShapesAreBoundedButKnownModelsStillUpdate) {
  ModelControlProof p;
  auto rows_for = [&](const std::string& current, const std::string& effort) {
    std::vector<ConfigOption> rows = List({ModelRowJSON("a"), EffortRowJSON(effort)});
    // Many choices are more than one row may carry: grow the values by hand.
    for (int i = 0; i < 1100; ++i) rows[0].values.push_back("m" + std::to_string(i));
    // Set after parsing, because the row's JSON lists just a and b; a name such as m5 exists only
    // in the grown values.
    rows[0].current = current;
    return rows;
  };
  for (int i = 0; i < 1023; ++i)
    p.BindSnapshot("s", rows_for("m" + std::to_string(i), "low"), Everywhere());
  p.BindSnapshot("s", rows_for("a", "low"), Everywhere());
  EXPECT_EQ(p.ShapeCountForTesting(), 1024u);
  const uint64_t before = p.Revision();
  p.BindSnapshot("s", rows_for("m1099", "low"), Everywhere());  // the 1025th: not remembered
  EXPECT_EQ(p.ShapeCountForTesting(), 1024u);
  EXPECT_EQ(p.Revision(), before);
  // A remembered model with other per-model rows advances.
  std::vector<ConfigOption> changed = rows_for("m5", "low");
  // m5 was bound in the loop with the plain effort choices, so the added max differs from what was
  // remembered for it and costs one revision.
  changed[1].values.push_back("max");
  p.BindSnapshot("s", changed, Everywhere());
  EXPECT_EQ(p.Revision(), before + 1);
}

// After the wrap the revision is 0, the number a fresh proof starts with, so something proved at
// the start would look current again. Exhaustion prevents that: ContextProofCurrent(0, 0) answers
// false although the numbers agree.
TEST(ModelControlProof, CounterWrapExhaustsTheProof) {
  ModelControlProof p;
  p.SetRevisionForTesting(UINT64_MAX);
  EXPECT_FALSE(p.ProofState().uncertain);
  p.ObserveUpdate("s", {});
  EXPECT_EQ(p.Revision(), 0u);
  EXPECT_TRUE(p.ProofState().uncertain);
  EXPECT_TRUE(p.Exhausted());
  EXPECT_FALSE(p.ContextProofCurrent(0, 0));
}

// The first argument is the revision the context was proved at, the second the revision reached
// now. A proof from 0 outlives the advance to 1 but not the one to 2, where a new proof can start.
TEST(ModelControlProof, ContextProofSurvivesOnlyContextPreservingAdvances) {
  ModelControlProof p;
  p.BindSnapshot("s", List({ModelRowJSON("a"), EffortRowJSON("low")}), Everywhere());
  EXPECT_TRUE(p.ContextProofCurrent(0, 0));
  // The model switches and its efforts change: controls move, context metadata stays proved.
  p.ObserveUpdate("s", List({ModelRowJSON("b"), EffortRowJSON("mid", "mid,max")}));
  EXPECT_EQ(p.Revision(), 1u);
  EXPECT_TRUE(p.ContextProofCurrent(0, 1));
  // A new model choice changes what the model row offers.
  p.ObserveUpdate("s", List({ModelRowJSON("b", R"(,{"value":"c","name":"C"})"),
                             EffortRowJSON("mid", "mid,max")}));
  // Choice c is added to the model row itself and not to a per-model row, which is why this
  // advance ends the proof from revision 0.
  EXPECT_FALSE(p.ContextProofCurrent(0, 2));
  EXPECT_TRUE(p.ContextProofCurrent(2, 2));
}

// The three selections build on each other: a is known from the bind, b becomes known through the
// probe, and the last answer contradicts what was remembered for b.
TEST(ModelControlProof, ProbeProvedRemembersTheShape) {
  ModelControlProof p;
  p.BindSnapshot("s", List({ModelRowJSON("a"), EffortRowJSON("low")}), Everywhere());
  const sync::Context ctx = WithModelControlProbeCall(sync::Background(), {"s", "model", "b"});
  p.BeginRequest(7, ctx, "session/set_config_option", Selection("s", "b"));
  EXPECT_EQ(p.TrackedCountForTesting(), 1u);
  EXPECT_FALSE(p.ProofState().uncertain);
  auto got = p.CompleteRequest(7, Result({ModelRowJSON("b"), EffortRowJSON("x", "x,y")}), false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);  // only per-model rows changed
  EXPECT_EQ(p.ShapeCountForTesting(), 2u);
  // An owned switch back to a remembered shape keeps every proof.
  const sync::Context owned = WithOwnedModelControlCall(sync::Background(), {"s", "model", "a"});
  p.BeginRequest(8, owned, "session/set_config_option", Selection("s", "a"));
  EXPECT_EQ(p.TrackedCountForTesting(), 1u);
  // The effort is high instead of low, but the choices are those remembered for a, so the shape is
  // the same and the revision stays 0.
  got = p.CompleteRequest(8, Result({ModelRowJSON("a"), EffortRowJSON("high")}), false);
  EXPECT_EQ(got.value(), 0u);
  // An owned switch whose answer shows other per-model rows moves the revision, silently.
  const sync::Context owned_b = WithOwnedModelControlCall(sync::Background(), {"s", "model", "b"});
  p.BeginRequest(9, owned_b, "session/set_config_option", Selection("s", "b"));
  EXPECT_EQ(p.TrackedCountForTesting(), 1u);
  // b was remembered with the efforts x and y, and this answer has the default ones. The request
  // still succeeds and returns the new revision 1, but the session is left without a snapshot.
  got = p.CompleteRequest(9, Result({ModelRowJSON("b"), EffortRowJSON("low")}), false);
  EXPECT_EQ(got.value(), 1u);
  EXPECT_FALSE(p.HasSnapshotForTesting("s"));
}

// A failed connection keeps nothing it proved: with a probe outstanding the revision and the
// context epoch advance; with only an owned selection or none, the revision stays; the
// snapshots, shapes and tracked requests go either way.
TEST(ModelControlProof, AFailedConnectionForgetsWhatItProved) {
  struct Case {
    const char* name;
    bool probe, owned;
    uint64_t revision;
  };
  for (const Case& c : {Case{"a probe outstanding", true, false, 1},
                        Case{"an owned selection outstanding", false, true, 0},
                        Case{"nothing outstanding", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    ModelControlProof p;
    p.BindSnapshot("s", List({ModelRowJSON("a"), EffortRowJSON("low")}), Everywhere());
    // Makes sure there is a shape to forget, so the count of 0 below means something.
    ASSERT_GT(p.ShapeCountForTesting(), 0u);
    if (c.probe)
      p.BeginRequest(7, WithModelControlProbeCall(sync::Background(), {"s", "model", "b"}),
                     "session/set_config_option", Selection("s", "b"));
    if (c.owned)
      p.BeginRequest(8, WithOwnedModelControlCall(sync::Background(), {"s", "model", "b"}),
                     "session/set_config_option", Selection("s", "b"));
    p.ForgetForFailedConnection();
    EXPECT_EQ(p.Revision(), c.revision);
    // Asks for a context proof from revision 0 at the revision reached. It holds while that is
    // still 0 and fails at 1, which shows that the context epoch moved along with the revision.
    EXPECT_EQ(p.ContextProofCurrent(0, p.Revision()), c.revision == 0);
    EXPECT_EQ(p.TrackedCountForTesting(), 0u);
    EXPECT_EQ(p.ShapeCountForTesting(), 0u);
    EXPECT_EQ(p.LifecycleCountForTesting(), 0u);
    EXPECT_FALSE(p.HasSnapshotForTesting("s"));
  }
}

// The answers fail for different reasons but must end alike: the same error, no snapshot, and one
// advance. In the first the agent still reports a although b was selected; in the last a tools row
// has taken the place of the effort row.
TEST(ModelControlProof, ProbeRefusals) {
  struct Case {
    const char* name;
    std::string answer;
    bool failed;
  };
  const Case cases[] = {
      {"another model", Result({ModelRowJSON("a"), EffortRowJSON("low")}), false},
      {"error answer", "", true},
      {"rows that do not parse", R"({"configOptions":[{"id":""}]})", false},
      {"another row changed",
       Result(
           {ModelRowJSON("b"),
            R"({"id":"tools","name":"T","type":"select","currentValue":"on","options":[{"value":"on","name":"On"}]})"}),
       false},
  };
  for (const Case& c : cases) {
    ModelControlProof p;
    p.BindSnapshot("s", List({ModelRowJSON("a"), EffortRowJSON("low")}), Everywhere());
    const sync::Context ctx = WithModelControlProbeCall(sync::Background(), {"s", "model", "b"});
    p.BeginRequest(1, ctx, "session/set_config_option", Selection("s", "b"));
    auto got = p.CompleteRequest(1, c.answer, c.failed);
    // Has to stop the test on failure, because error() may be read only when there is no value.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), kErrLiveCatalogUnavailable)) << c.name;
    EXPECT_FALSE(p.HasSnapshotForTesting("s")) << c.name;
    EXPECT_EQ(p.Revision(), 1u) << c.name;
  }
}

// Each request lacks something that tracking needs, and none leaves a trace: the count and the
// revision both stay 0.
TEST(ModelControlProof, UntrackedSelections) {
  ModelControlProof p;
  p.BindSnapshot("s", List({ModelRowJSON("a"), EffortRowJSON("low")}), Everywhere());
  const sync::Context ctx = WithModelControlProbeCall(sync::Background(), {"s", "model", "b"});
  // Session, row and value match the context, so the additional type member is what keeps this
  // request untracked.
  canonical::Object o{
      {"sessionId", "s"}, {"configId", "model"}, {"value", "b"}, {"type", "boolean"}};
  p.BeginRequest(1, ctx, "session/set_config_option", canonical::Value(o));
  p.BeginRequest(2, ctx, "session/set_config_option", Selection("s", "c"));  // not a value
  p.BeginRequest(3, sync::Background(), "session/set_config_option", Selection("s", "b"));
  const sync::Context none = WithModelControlProbeCall(sync::Background(), {"t", "model", "b"});
  p.BeginRequest(4, none, "session/set_config_option", Selection("t", "b"));  // no snapshot
  // An owned selection to a model without a remembered shape.
  p.BeginRequest(5, WithOwnedModelControlCall(sync::Background(), {"s", "model", "b"}),
                 "session/set_config_option", Selection("s", "b"));
  EXPECT_EQ(p.TrackedCountForTesting(), 0u);
  // An id that is not tracked completes with the current revision, and its answer is not held to
  // carry rows: {} has none and is no error.
  EXPECT_EQ(p.CompleteRequest(1, "{}", false).value(), 0u);
}

// Each block has its own proof and starts from a snapshot on a with a probe for b under id 1.
TEST(ModelControlProof, UpdatesWhileASelectionIsInFlight) {
  auto start = [](ModelControlProof& p) {
    p.BindSnapshot("s", List({ModelRowJSON("a"), EffortRowJSON("low")}), Everywhere());
    p.BeginRequest(1, WithModelControlProbeCall(sync::Background(), {"s", "model", "b"}),
                   "session/set_config_option", Selection("s", "b"));
  };
  {  // The expected update is buffered: the proof is uncertain until the answer.
    ModelControlProof p;
    start(p);
    p.ObserveUpdate("s", List({ModelRowJSON("b"), EffortRowJSON("x", "x,y")}));
    EXPECT_TRUE(p.ProofState().uncertain);
    EXPECT_TRUE(
        p.CompleteRequest(1, Result({ModelRowJSON("b"), EffortRowJSON("x", "x,y")}), false));
    EXPECT_FALSE(p.ProofState().uncertain);
  }
  {  // The ninth buffered update makes it unprovable.
    ModelControlProof p;
    start(p);
    // i runs from 0 to 8, so the effort alternates from y to x and ends on y. Each update names b,
    // the selected model; it is their number that passes the limit of eight.
    for (int i = 0; i < 9; ++i) {
      p.ObserveUpdate("s", List({ModelRowJSON("b"), EffortRowJSON(i % 2 ? "x" : "y", "x,y")}));
    }
    EXPECT_FALSE(
        p.CompleteRequest(1, Result({ModelRowJSON("b"), EffortRowJSON("x", "x,y")}), false));
  }
  {  // Two selections in flight for one session: an update matches neither.
    ModelControlProof p;
    start(p);
    // Both selections ask for b, so even identical requests leave it open which one an update
    // belongs to.
    p.BeginRequest(2, WithModelControlProbeCall(sync::Background(), {"s", "model", "b"}),
                   "session/set_config_option", Selection("s", "b"));
    p.ObserveUpdate("s", List({ModelRowJSON("b"), EffortRowJSON("x", "x,y")}));
    // The update advances the revision at once instead of waiting for an answer, and the answer to
    // id 1 then proves nothing.
    EXPECT_EQ(p.Revision(), 1u);
    EXPECT_FALSE(
        p.CompleteRequest(1, Result({ModelRowJSON("b"), EffortRowJSON("x", "x,y")}), false));
  }
  {  // A requester that gives up forgets the snapshot and advances.
    ModelControlProof p;
    start(p);
    p.AbandonRequest(1);
    EXPECT_EQ(p.Revision(), 1u);
    EXPECT_FALSE(p.HasSnapshotForTesting("s"));
    EXPECT_EQ(p.CompleteRequest(1, "{}", false).value(), 1u);  // a late answer finds nothing
  }
}

// Lifecycle requests have a count and a revision of their own. 64 may be outstanding; the 65th is
// not stored, so the proof is exhausted and the lifecycle revision goes to 1.
TEST(ModelControlProof, LifecycleRequests) {
  ModelControlProof p;
  for (int64_t id = 1; id <= 64; ++id) p.BeginRequest(id, sync::Background(), "session/new", {});
  EXPECT_EQ(p.LifecycleCountForTesting(), 64u);
  EXPECT_FALSE(p.Exhausted());
  p.BeginRequest(65, sync::Background(), "session/load", {});
  EXPECT_EQ(p.LifecycleCountForTesting(), 64u);
  EXPECT_TRUE(p.Exhausted());
  EXPECT_EQ(p.LifecycleRevision(), 1u);
  // Given up, then answered late: the lifecycle revision advances twice.
  p.AbandonRequest(1);
  EXPECT_EQ(p.LifecycleRevision(), 2u);
  // Giving up counts once for an id, so this call leaves the revision at 2. The id must still be
  // known afterwards, since its late answer moves the revision to 3.
  p.AbandonRequest(1);  // already given up
  EXPECT_EQ(p.LifecycleRevision(), 2u);
  p.ReceiveAnswer(1);
  EXPECT_EQ(p.LifecycleRevision(), 3u);
  EXPECT_EQ(p.LifecycleCountForTesting(), 63u);
  // A prompt is no lifecycle request and takes no slot.
  p.BeginRequest(100, sync::Background(), "session/prompt", {});
  EXPECT_EQ(p.LifecycleCountForTesting(), 63u);
}

// An owned selection is not tracked while a session/new is unanswered; after the answer the same
// selection is tracked under a new id.
TEST(ModelControlProof, OwnedSelectionWaitsForLifecycleRequests) {
  ModelControlProof p;
  p.BindSnapshot("s", List({ModelRowJSON("a"), EffortRowJSON("low")}), Everywhere());
  p.BindSnapshot("s", List({ModelRowJSON("b"), EffortRowJSON("low")}), Everywhere());
  // With both shapes remembered, a missing shape cannot be the reason for the count of 0 below.
  ASSERT_EQ(p.ShapeCountForTesting(), 2u);
  p.BeginRequest(1, sync::Background(), "session/new", {});
  const sync::Context owned = WithOwnedModelControlCall(sync::Background(), {"s", "model", "a"});
  p.BeginRequest(2, owned, "session/set_config_option", Selection("s", "a"));
  EXPECT_EQ(p.TrackedCountForTesting(), 0u);
  p.ReceiveAnswer(1);
  p.BeginRequest(3, owned, "session/set_config_option", Selection("s", "a"));
  EXPECT_EQ(p.TrackedCountForTesting(), 1u);
}

}  // namespace
}  // namespace darovidiz::acp
