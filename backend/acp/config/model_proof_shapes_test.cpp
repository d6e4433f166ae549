/*
 * Exercises the shape comparisons and the two update classifiers on small option lists. The row
 * helpers return JSON text, List joins them into an array, and Rows decodes and parses it, so the
 * shapes are built from parsed rows. The session-mode test instead fills one ConfigOption by hand,
 * because it depends on the transport field set there.
 */
#include "acp/config/model_proof_shapes.h"

#include <gtest/gtest.h>

#include "acp/config/config_rows_testing.h"

#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

// A list that ParseConfigMap refuses records a failure and yields no rows, so the test runs on.
// The error is read only on failure, since gtest evaluates the streamed operands on that branch
// alone.
std::vector<ConfigOption> Rows(const std::string& json) {
  auto rows = ParseConfigMap(canonical::DecodeLenient(json).value());
  EXPECT_TRUE(rows.has_value()) << rows.error().Message();
  return rows.value_or(std::vector<ConfigOption>{});
}

// Only choice "a" carries context metadata, so passing another a_window changes the metadata and
// leaves the id, the choices and the current value alone.
std::string ModelRowJSON(const std::string& current, const std::string& a_window = "200000") {
  return R"({"id":"model","name":"Model","type":"select","currentValue":")" + current +
         R"(","options":[{"value":"a","name":"A","_meta":{"totalContextTokens":)" + a_window +
         R"(}},{"value":"b","name":"B"}]})";
}
using testing::EffortRowJSON;
// This row is neither an effort, speed nor mode row, so its current value counts in the
// comparisons; the tests use it as the change that must be noticed.
std::string ToolRowJSON(const std::string& current) {
  return R"({"id":"tools","name":"Tools","type":"select","currentValue":")" + current +
         R"(","options":[{"value":"on","name":"On"},{"value":"off","name":"Off"}]})";
}
std::vector<ConfigOption> List(std::initializer_list<std::string> rows) {
  std::string json = "[";
  // The text holds just the opening bracket before the first row, so its size is 1 and no comma is
  // written; later rows each get one in front.
  for (const std::string& r : rows) json += (json.size() > 1 ? "," : "") + r;
  return Rows(json + "]");
}

TEST(ModelProofShapes, UpdatesClassified) {
  struct Case {
    const char* name;
    std::vector<ConfigOption> before, after;
    bool neutral, context_preserving;
  };
  // Each update is put to both classifiers because their answers differ: switching the model with
  // rewritten efforts is not neutral but preserves context. The case that only reorders rows
  // passes both, as shapes are sorted by id before they are compared.
  const Case cases[] = {
      {"effort moves to a listed value", List({ModelRowJSON("a"), EffortRowJSON("low")}),
       List({ModelRowJSON("a"), EffortRowJSON("high")}), true, true},
      {"effort current not listed", List({ModelRowJSON("a"), EffortRowJSON("low")}),
       List({ModelRowJSON("a"), EffortRowJSON("max")}), false, false},
      {"model switches, efforts rewritten", List({ModelRowJSON("a"), EffortRowJSON("low")}),
       List({ModelRowJSON("b"), EffortRowJSON("mid", "mid,max")}), false, true},
      {"model switches, another row moves",
       List({ModelRowJSON("a"), ToolRowJSON("on"), EffortRowJSON("low")}),
       List({ModelRowJSON("b"), ToolRowJSON("off"), EffortRowJSON("low")}), false, false},
      {"context metadata of a choice changes", List({ModelRowJSON("a")}),
       List({ModelRowJSON("a", "100000")}), false, false},
      {"nothing before", {}, List({ModelRowJSON("a")}), false, false},
      {"row order only", List({EffortRowJSON("low"), ModelRowJSON("a")}),
       List({ModelRowJSON("a"), EffortRowJSON("low")}), true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeutralModelControlUpdate(c.before, c.after), c.neutral) << c.name;
    EXPECT_EQ(ContextPreservingControlUpdate(c.before, c.after), c.context_preserving) << c.name;
  }
}

TEST(ModelProofShapes, PerModelAndNeutralShapes) {
  const auto a = List({ModelRowJSON("a"), EffortRowJSON("low"), ToolRowJSON("on")});
  // Differs from the first list in the current model and the current effort, the two values the
  // next comparisons must ignore.
  const auto b = List({ModelRowJSON("b"), EffortRowJSON("high"), ToolRowJSON("on")});
  // The per-model shape holds the effort row only, its current value left out.
  ASSERT_EQ(PerModelShape(a).size(), 1u);
  EXPECT_EQ(PerModelShape(a)[0].row.id, "effort");
  EXPECT_EQ(PerModelShape(a), PerModelShape(b));
  // The model-neutral shape leaves the model's current value out, keeps the other rows'.
  EXPECT_EQ(ModelNeutralShape(a), ModelNeutralShape(b));
  // This list has no effort row, but the model-neutral shape holds no per-model rows anyway, so
  // "off" against "on" in the tools row is what makes the shapes differ.
  EXPECT_NE(ModelNeutralShape(a), ModelNeutralShape(List({ModelRowJSON("a"), ToolRowJSON("off")})));
  // A neutralised current never equals a kept one, even an empty string.
  ShapeRow kept{a[2], false};
  kept.row.current = std::string();
  const ControlShape shape = ModelNeutralShape(a);
  // The effort row is dropped and the rest sorted by id, so "model" comes before "tools" and
  // stands first.
  ASSERT_TRUE(shape[0].neutral_current);  // the model row
  ShapeRow neutral = shape[0];
  // Both sides now hold the same row, which leaves the flag as the only difference.
  kept.row = neutral.row;
  EXPECT_NE(kept, neutral);
}

TEST(ModelProofShapes, ModelRowFoundByIDBesideCategoryRows) {
  auto rows = Rows(R"([{"id":"modelId","name":"M","type":"select","currentValue":"a",
      "options":[{"value":"a","name":"A"}]},
      {"id":"family","name":"F","category":"model","type":"select","currentValue":"x",
      "options":[{"value":"x","name":"X"}]}])");
  // An assertion that ends the test, since the next line dereferences the pointer.
  ASSERT_NE(ModelRow(rows), nullptr);
  EXPECT_EQ(ModelRow(rows)->id, "modelId");
  // Either row would be a model row on its own: both are neutralised in the model-neutral
  // shape, but the invariant shape gives "family" its value back.
  const ControlShape neutral = ModelNeutralShape(rows);
  ASSERT_EQ(neutral.size(), 2u);
  EXPECT_TRUE(neutral[0].neutral_current && neutral[1].neutral_current);
  const ControlShape invariant = ContextControlInvariantShape(rows);
  // The shape is sorted by id, so "family" comes first although the list names "modelId" first.
  EXPECT_FALSE(invariant[0].neutral_current);  // "family"
  EXPECT_TRUE(invariant[1].neutral_current);   // "modelId"
}

// Retention depends on the earlier row counting as host-built and on the later rows having no mode
// row of their own; the three sizes cover both conditions.
TEST(ModelProofShapes, SessionModeRowRetained) {
  ConfigOption mode;
  mode.id = std::string(kSessionModeRowID);
  mode.transport = "session/set_mode";
  mode.type = "select";
  const auto after = List({ModelRowJSON("a")});
  EXPECT_EQ(RetainSessionModes({mode}, after).size(), 2u);
  // This row's id is not the host's; it counts as a mode row through its category.
  auto own = List({ModelRowJSON("a"), R"({"id":"m","name":"M","category":"mode","type":"select",
      "currentValue":"x","options":[{"value":"x","name":"X"}]})"});
  EXPECT_EQ(RetainSessionModes({mode}, own).size(), 2u);  // the runtime's own mode row stands
  mode.transport.clear();
  // With the transport cleared the row no longer counts as host-built, so only the model row is
  // left.
  EXPECT_EQ(RetainSessionModes({mode}, after).size(), 1u);
}

}  // namespace
}  // namespace darovidiz::acp
