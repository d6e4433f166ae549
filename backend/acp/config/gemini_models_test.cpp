/*
 * Drives GeminiSessionModels with literal session results, passing the same text through
 * ParseConfigOptions where rows are needed, as both views of one answer must agree. Accepted
 * results are checked for row content, model order and the fallback between row and state. Refused
 * ones are checked by exact message, so rewording an error or reordering the checks can break a
 * case here.
 */
#include "acp/config/gemini_models.h"

#include <gtest/gtest.h>

namespace darovidiz::acp {
namespace {

// Wraps the entries in a session result whose current model is "a" by default, so a case that
// omits "a" from its entries tests the missing current model. The arguments are pasted in
// unescaped and must already be valid JSON.
std::string State(const std::string& entries, const std::string& current = "a") {
  return R"({"sessionId":"s","models":{"currentModelId":")" + current + R"(","availableModels":[)" +
         entries + "]}}";
}

// A model state becomes the synthetic selector, in the runtime's order, current model first
// among the models.
TEST(GeminiModels, SelectorFromTheModelState) {
  // The current model "a" is put second, so the test can tell the advertised order from the order
  // with the current model first.
  const std::string raw =
      State(R"({"modelId":"b","name":"  Bee  "},{"modelId":"a","description":"first",)"
            R"("_meta":{"contextLimit":1000000}},{"modelId":"c"})");
  auto got = GeminiSessionModels(raw, ParseConfigOptions(raw).value(), "gemini");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->rows.size(), 1u);
  const ConfigOption& selector = got->rows[0];
  EXPECT_EQ(selector.id, "acp-gemini-session-model");
  EXPECT_EQ(selector.transport, "session/set_model");
  EXPECT_EQ(selector.category, "model");
  // The row keeps the advertised order b, a, c, while the models below are a, b, c.
  EXPECT_EQ(selector.values, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(selector.current, ConfigCurrent(std::string("a")));
  // The padding of "  Bee  " is trimmed from the label.
  EXPECT_EQ(selector.choices[0].label, "Bee");
  // "c" has no name, so its id serves as the label.
  EXPECT_EQ(selector.choices[2].label, "c");
  ASSERT_EQ(got->models.size(), 3u);
  EXPECT_EQ(got->models[0].id, "a");
  EXPECT_EQ(got->models[0].description, "first");
  // Comes from "contextLimit" under the entry's "_meta", carried from the choice to the model.
  EXPECT_EQ(got->models[0].context_window_tokens, 1'000'000);
  EXPECT_TRUE(got->models[0].efforts.empty());
  EXPECT_EQ(got->models[1].id, "b");
  EXPECT_EQ(got->models[2].id, "c");
  // ModelRow must find the synthetic row too, although its id is not "model".
  EXPECT_EQ(ModelRow(got->rows), &got->rows[0]);
}

// Gemini CLI 0.72.0's session/new model state as recorded, with ~/.gemini/settings.json naming
// the model "gemini-2.5-pro": its current model is that name, listed among its own. A name it
// does not list (a user's "my-model") is its current model too, but absent from the list it
// advertises, so the session is refused.
TEST(GeminiModels, RecordedGeminiCli) {
  const std::string available =
      R"({"modelId":"auto","name":"Auto","description":"Let Gemini CLI decide the best model for )"
      R"(the task: gemini-3.1-pro-preview, gemini-3.8-flash"},)"
      R"({"modelId":"gemini-3.1-pro-preview-customtools","name":"gemini-3.1-pro-preview"},)"
      R"({"modelId":"gemini-3-flash-preview","name":"gemini-3-flash-preview"},)"
      R"({"modelId":"gemini-2.5-pro","name":"gemini-2.5-pro"},)"
      R"({"modelId":"gemini-3.8-flash","name":"gemini-3.8-flash"},)"
      R"({"modelId":"gemini-3.5-flash-lite","name":"gemini-3.5-flash-lite"})";
  // Here "availableModels" precedes "currentModelId", the reverse of State; members are looked up
  // by key, so their order must not matter.
  auto result = [&](const std::string& current) {
    return R"({"sessionId":"01444413-01ce-4fc5-84af-3ddd6bef2117","modes":{"availableModes":[)"
           R"({"id":"default","name":"Default","description":"Prompts for approval"},)"
           R"({"id":"yolo","name":"YOLO","description":"Auto-approves all tools"}],)"
           R"("currentModeId":"default"},"models":{"availableModels":[)" +
           available + R"(],"currentModelId":")" + current + R"("}})";
  };
  const std::string listed = result("gemini-2.5-pro");
  auto got = GeminiSessionModels(listed, ParseConfigOptions(listed).value(), "gemini");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->models.size(), 6u);
  // The fourth advertised model moves to the front, and "auto", first in the list, follows it.
  EXPECT_EQ(got->models[0].id, "gemini-2.5-pro");
  EXPECT_EQ(got->models[1].id, "auto");
  const std::string custom = result("my-model");
  auto refused = GeminiSessionModels(custom, ParseConfigOptions(custom).value(), "gemini");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "acp: Gemini current model is absent from its advertised catalog");
}

TEST(GeminiModels, RowsAndOtherProviders) {
  // Row and state disagree on purpose: the state's current "q" is no option of the row and the
  // state lists no models. Success shows that a valid row wins and the state is not checked.
  const std::string row =
      R"({"configOptions":[{"id":"model","name":"M","type":"select","currentValue":"x",)"
      R"("options":[{"value":"x"},{"value":"y"}]}],"models":{"currentModelId":"q"}})";
  const std::vector<ConfigOption> rows = ParseConfigOptions(row).value();
  auto got = GeminiSessionModels(row, rows, "gemini");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->rows, rows);
  ASSERT_EQ(got->models.size(), 2u);
  EXPECT_EQ(got->models[0].id, "x");
  // Neither a row nor a "models" member: accepted with both lists empty, not refused.
  auto none = GeminiSessionModels(R"({"sessionId":"s"})", {}, "gemini");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->rows.empty());
  EXPECT_TRUE(none->models.empty());
  const std::string state = State(R"({"modelId":"a"})");
  // Another provider's model state adds no selector row, even though the same state would be valid
  // for Gemini.
  auto other = GeminiSessionModels(state, {}, "opencode");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->rows.empty());
}

TEST(GeminiModels, Refusals) {
  // One byte over the 512 allowed for a name.
  const std::string name513(513, 'n');
  // Each case breaks one rule and is otherwise well formed, so an earlier check does not hide the
  // one meant. In the raw literals, the \n of "two\nlines" is a JSON escape that becomes a line
  // feed only on decoding, whereas " null\n" is an ordinary literal holding a real one.
  const struct {
    std::string raw;
    std::string message;
  } cases[] = {
      {State(R"({"modelId":"a","name":")" + name513 + R"("})"),
       "acp: invalid Gemini model display metadata"},
      {State(R"({"modelId":"a","name":"two\nlines"})"),
       "acp: unsafe Gemini model display metadata"},
      {State(R"({"modelId":"a","name":5})"), "acp: invalid Gemini model display metadata"},
      {State(R"({"modelId":"a b"})"), "acp: invalid or duplicate Gemini model ID"},
      {State(R"({"modelId":"a"},{"modelId":"a"})"), "acp: invalid or duplicate Gemini model ID"},
      {State(R"(1)"), "acp: malformed Gemini model entry"},
      {State(R"({"modelId":"b"})"),
       "acp: Gemini current model is absent from its advertised catalog"},
      {State(R"({"modelId":"a"})", "a b"), "acp: Gemini current model is unavailable"},
      {R"({"models":{"currentModelId":"a","availableModels":[]}})",
       "acp: invalid Gemini model catalog"},
      {R"({"models":[]})", "acp: malformed Gemini model state"},
      {"null", "acp: malformed Gemini session acknowledgement"},
      {" null\n", "acp: malformed Gemini session acknowledgement"},
      {R"({"configOptions":[{"id":"model","name":"M","type":"select","currentValue":"z",)"
       R"("options":[{"value":"x"}]}]})",
       "acp: Gemini current model is absent from config catalog"},
      {R"({"configOptions":[{"id":"model","name":"M","type":"boolean","currentValue":true}]})",
       "acp: invalid Gemini model config selector"},
      {R"({"configOptions":[{"id":"model","name":"M","type":"select","currentValue":"x",)"
       R"("options":[{"value":"x"},{"value":"y z"}]}]})",
       "acp: invalid Gemini model config catalog"},
      {R"({"configOptions":[{"id":"p","name":"P","category":"model","currentValue":"x"},)"
       R"({"id":"q","name":"Q","category":"model","currentValue":"x"}]})",
       "acp: Gemini model config selector is ambiguous"},
  };
  for (const auto& c : cases) {
    auto rows = ParseConfigOptions(c.raw);
    // The rows must parse, even for null, so that the refusal comes from GeminiSessionModels and
    // not from the parser.
    ASSERT_TRUE(rows.has_value()) << c.raw << rows.error().Message();
    auto got = GeminiSessionModels(c.raw, *rows, "gemini");
    ASSERT_FALSE(got.has_value()) << c.raw;
    EXPECT_EQ(got.error().Message(), c.message) << c.raw;
  }
  // The selector's id taken by a row the caller holds, even beside a valid model row.
  ConfigOption taken;
  // Only the id is set, as the collision check compares nothing else. The state passed with it
  // would be accepted without this row.
  taken.id = "acp-gemini-session-model";
  auto collision = GeminiSessionModels(State(R"({"modelId":"a"})"), {taken}, "gemini");
  ASSERT_FALSE(collision.has_value());
  EXPECT_EQ(collision.error().Message(), "acp: reserved Gemini model selector collision");
}

}  // namespace
}  // namespace darovidiz::acp
