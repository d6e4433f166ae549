/*
 * Runs one session result through both ParseConfigOptions and CodexSessionModels, since the pairs
 * are checked against the rows of the same text. The first part checks grouping, default efforts
 * and merged context; the two loops then check that bad pairs and catalogs of the wrong type are
 * refused.
 */
#include "acp/config/codex_models.h"

#include <gtest/gtest.h>

namespace darovidiz::acp {
namespace {

// The Codex catalog: one model per base in element order, efforts in element order, the
// current pair's effort the default, and each element's context report merged into its model.
TEST(CodexSessionModels, PairsAndTheirContexts) {
  // Model a reports 1000 in its row and again in a pair, which agrees. Model b has no window in
  // its row, so its two pairs contradict each other.
  const std::string raw =
      R"({"configOptions":[{"id":"model","name":"M","type":"select","currentValue":"a",)"
      R"("options":[{"value":"a","_meta":{"contextLimit":1000}},{"value":"b"},{"value":"c"}]}],)"
      R"("models":{"currentModelId":"a[high]","availableModels":[)"
      R"({"modelId":"a[low]","_meta":{"contextLimit":1000}},{"modelId":"a[high]"},)"
      R"({"modelId":"b[low]","_meta":{"contextLimit":500}},)"
      R"({"modelId":"b[high]","_meta":{"contextLimit":700}},)"
      R"({"modelId":"c[low]","_meta":{"vantorel_model_context_v1":{"resolved_model_id":"c-1"}}}]}})";
  const std::vector<ConfigOption> rows = ParseConfigOptions(raw).value();
  auto models = CodexSessionModels(raw, rows);
  ASSERT_TRUE(models.has_value()) << models.error().Message();
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ((*models)[0].default_effort, "high");
  EXPECT_EQ((*models)[0].context_window_tokens, 1000);
  EXPECT_FALSE((*models)[0].context_metadata_invalid);
  // The current pair belongs to a, so b keeps the effort of its first pair.
  EXPECT_EQ((*models)[1].default_effort, "low");
  EXPECT_TRUE((*models)[1].context_metadata_invalid);  // 500 and 700
  EXPECT_EQ((*models)[1].context_window_tokens, 0);
  EXPECT_EQ((*models)[2].resolved_model_id, "c-1");
  // In order: two ids without an opening bracket, an empty effort, and a base that the model row
  // does not list.
  for (const char* bad : {R"("x]")", R"("]")", R"("a[]")", R"("z[low]")"}) {
    const std::string r =
        R"({"configOptions":[{"id":"model","name":"M","currentValue":"a",)"
        R"("options":[{"value":"a"}]}],"models":{"availableModels":[{"modelId":)" +
        std::string(bad) + "}]}}";
    EXPECT_FALSE(CodexSessionModels(r, ParseConfigOptions(r).value()).has_value()) << bad;
  }
  // A catalog that is not an object is no catalog at all.
  for (const char* bad : {R"("a[low]")", "[]", "1", "true"}) {
    // The first value is a well-formed pair, but it stands where the catalog object belongs.
    const std::string r = R"({"configOptions":[{"id":"model","name":"M","currentValue":"a",)"
                          R"("options":[{"value":"a"}]}],"models":)" +
                          std::string(bad) + "}";
    auto got = CodexSessionModels(r, ParseConfigOptions(r).value());
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "acp: malformed Codex model catalog") << bad;
  }
}

}  // namespace
}  // namespace darovidiz::acp
