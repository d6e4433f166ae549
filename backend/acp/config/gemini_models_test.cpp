#include "acp/config/gemini_models.h"

#include <gtest/gtest.h>

namespace darovidiz::acp {
namespace {

std::string State(const std::string& entries, const std::string& current = "a") {
  return R"({"sessionId":"s","models":{"currentModelId":")" + current + R"(","availableModels":[)" +
         entries + "]}}";
}

// A model state becomes the synthetic selector, in the runtime's order, current model first
// among the models.
TEST(GeminiModels, SelectorFromTheModelState) {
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
  EXPECT_EQ(selector.values, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(selector.current, ConfigCurrent(std::string("a")));
  EXPECT_EQ(selector.choices[0].label, "Bee");
  EXPECT_EQ(selector.choices[2].label, "c");
  ASSERT_EQ(got->models.size(), 3u);
  EXPECT_EQ(got->models[0].id, "a");
  EXPECT_EQ(got->models[0].description, "first");
  EXPECT_EQ(got->models[0].context_window_tokens, 1'000'000);
  EXPECT_TRUE(got->models[0].efforts.empty());
  EXPECT_EQ(got->models[1].id, "b");
  EXPECT_EQ(got->models[2].id, "c");
  EXPECT_EQ(ModelRow(got->rows), &got->rows[0]);
}

TEST(GeminiModels, RowsAndOtherProviders) {
  const std::string row =
      R"({"configOptions":[{"id":"model","name":"M","type":"select","currentValue":"x",)"
      R"("options":[{"value":"x"},{"value":"y"}]}],"models":{"currentModelId":"q"}})";
  const std::vector<ConfigOption> rows = ParseConfigOptions(row).value();
  auto got = GeminiSessionModels(row, rows, "gemini");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->rows, rows);
  ASSERT_EQ(got->models.size(), 2u);
  EXPECT_EQ(got->models[0].id, "x");
  auto none = GeminiSessionModels(R"({"sessionId":"s"})", {}, "gemini");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->rows.empty());
  EXPECT_TRUE(none->models.empty());
  const std::string state = State(R"({"modelId":"a"})");
  auto other = GeminiSessionModels(state, {}, "opencode");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->rows.empty());
}

TEST(GeminiModels, Refusals) {
  const std::string name513(513, 'n');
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
    ASSERT_TRUE(rows.has_value()) << c.raw << rows.error().Message();
    auto got = GeminiSessionModels(c.raw, *rows, "gemini");
    ASSERT_FALSE(got.has_value()) << c.raw;
    EXPECT_EQ(got.error().Message(), c.message) << c.raw;
  }
  // The selector's id taken by a row the caller holds, even beside a valid model row.
  ConfigOption taken;
  taken.id = "acp-gemini-session-model";
  auto collision = GeminiSessionModels(State(R"({"modelId":"a"})"), {taken}, "gemini");
  ASSERT_FALSE(collision.has_value());
  EXPECT_EQ(collision.error().Message(), "acp: reserved Gemini model selector collision");
}

}  // namespace
}  // namespace darovidiz::acp
