/*
 * Checks the context metadata code from single numbers up to whole sessions. Catalog decodes the
 * JSON through DecodeModelCatalog, and tables of cases then compare capacities, choice metadata
 * and Claude controls with what is expected. The last test runs rows and catalog entries through
 * SessionModelContexts and goes on merging into its models, so its later steps depend on the
 * earlier ones.
 */
#include "acp/config/model_context.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

canonical::Value Catalog(const std::string& text) { return DecodeModelCatalog(text).value(); }

// Capacities read from the exact text the runtime wrote.
TEST(ModelContext, CapacityTexts) {
  // Several cases sit on either side of a limit: the exponent 64 is well formed but gives far too
  // large a number, while 65 is refused as an exponent. The last text equals 1 in value and is
  // refused for its length alone.
  const struct {
    std::string text;
    int64_t want;  // 0: refused
  } cases[] = {
      {"2e9", 2'000'000'000},
      {"2.0e9", 2'000'000'000},
      {"2000000000", 2'000'000'000},
      {"2000000001", 0},
      {"0", 0},
      {"1.5", 0},
      {"1e65", 0},
      {"1e64", 0},
      {"200000", 200000},
      {"2.00000e5", 200000},
      {"20e-1", 2},
      {"1e-65", 0},
      {"0.0", 0},
      {"-1e3", 0},
      {"2000000000.0000000001", 0},
      {"1" + std::string(70, '0') + "e-70", 0},  // longer than 64 characters
  };
  for (const auto& c : cases) {
    // Find returns a pointer, and [0] reads the value behind it. It is copied because the decoded
    // document is a temporary that ends with this statement.
    const canonical::Value v = Catalog(R"({"n":)" + c.text + "}").AsObject().Find("n")[0];
    EXPECT_EQ(ReportedContextInteger(v).value_or(0), c.want) << c.text;
  }
}

// The metadata of one choice: window, resolved model, invalid mark, Claude controls.
TEST(ModelContext, ChoiceMetadata) {
  // An empty resolved id that is written out is malformed and marks the choice, unlike one that is
  // left out. An empty "_meta" object is valid and simply reports nothing.
  const struct {
    std::string meta;
    int64_t window;
    std::string resolved;
    bool invalid;
  } cases[] = {
      {R"({"totalContextTokens":200000,"contextLimit":200000})", 200000, "", false},
      {R"({"totalContextTokens":200000,"contextLimit":100000})", 0, "", true},
      {R"({"vantorel_model_context_v1":{"context_window_tokens":2e9,"resolved_model_id":"m-1"}})",
       2'000'000'000, "m-1", false},
      {R"({"vantorel_model_context_v1":{"resolved_model_id":""}})", 0, "", true},
      {R"({"vantorel_model_context_v1":{"resolved_model_id":"a b"}})", 0, "", true},
      {R"({"vantorel_model_context_v1":5})", 0, "", true},
      {R"("text")", 0, "", true},
      {R"({"contextLimit":1.5})", 0, "", true},
      {R"({})", 0, "", false},
  };
  for (const auto& c : cases) {
    const ModeOption m = ModelChoiceMetadata(Catalog(R"({"value":"a","_meta":)" + c.meta + "}"));
    EXPECT_EQ(m.context_window_tokens, c.window) << c.meta;
    EXPECT_EQ(m.resolved_model_id, c.resolved) << c.meta;
    EXPECT_EQ(m.context_metadata_invalid, c.invalid) << c.meta;
  }
}

TEST(ModelContext, ClaudeControls) {
  // An empty text leaves the member out altogether, which must give no record at all; malformed
  // controls must give a record that is present but not valid.
  const struct {
    std::string controls;
    bool present, valid;
  } cases[] = {
      {"", false, false},
      {R"({"efforts":["low","high"],"default_effort":"high"})", true, true},
      {R"({"efforts":[],"default_effort":""})", true, true},
      {R"({"efforts":["low","high"],"default_effort":"medium"})", true, false},
      {R"({"efforts":[],"default_effort":"low"})", true, false},
      {R"({"efforts":["low","low"],"default_effort":"low"})", true, false},
      {R"({"efforts":[".low"],"default_effort":".low"})", true, false},
      {R"("x")", true, false},
  };
  for (const auto& c : cases) {
    const std::string choice =
        c.controls.empty()
            ? R"({"value":"a"})"
            : R"({"value":"a","_meta":{"vantorel_claude_model_controls_v1":)" + c.controls + "}}";
    const std::optional<ClaudeModelControls> got = ParseClaudeModelControls(Catalog(choice));
    EXPECT_EQ(got.has_value(), c.present) << c.controls;
    if (got) {
      EXPECT_EQ(got->valid, c.valid) << c.controls;
    }
  }
}

// A catalog that lists a model twice marks it; one entry merges into the row's choice.
TEST(ModelContext, SessionContexts) {
  // Model a has the same window in both places and gains its resolved id from the catalog. Model b
  // appears twice, the second time without metadata. Model c has no window in its row and takes 7
  // from the catalog.
  const std::string raw =
      R"({"configOptions":[{"id":"model","name":"M","currentValue":"a","options":[)"
      R"({"value":"a","_meta":{"contextLimit":1000}},{"value":"b"},{"value":"c"}]}],)"
      R"("models":{"availableModels":[{"modelId":"a","_meta":{"totalContextTokens":1000,)"
      R"("vantorel_model_context_v1":{"resolved_model_id":"a-1"}}},)"
      R"({"modelId":"b","_meta":{"contextLimit":5}},{"modelId":"b"},)"
      R"({"modelId":"c","_meta":{"contextLimit":7}}]}})";
  const std::vector<ConfigOption> rows = ParseConfigOptions(raw).value();
  std::vector<Model> models = SessionModelContexts(raw, rows, ModelsFromConfig(rows));
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].context_window_tokens, 1000);
  EXPECT_EQ(models[0].resolved_model_id, "a-1");
  EXPECT_TRUE(models[1].context_metadata_invalid);
  EXPECT_EQ(models[1].context_window_tokens, 0);
  EXPECT_EQ(models[2].context_window_tokens, 7);
  // Once invalid, a model stays invalid.
  ModeOption agreeing;
  agreeing.context_window_tokens = 5;
  // The 5 equals the window in b's first catalog entry, so the mark alone keeps it from being
  // accepted.
  MergeModelContext(models[1], agreeing);
  EXPECT_TRUE(models[1].context_metadata_invalid);
  EXPECT_EQ(models[1].context_window_tokens, 0);
  // A resolved id that conflicts marks the model and keeps its id.
  ModeOption other;
  other.resolved_model_id = "a-2";
  // Model a already resolves to a-1, so a-2 is a conflict even though this report carries no
  // window.
  MergeModelContext(models[0], other);
  EXPECT_TRUE(models[0].context_metadata_invalid);
  EXPECT_EQ(models[0].resolved_model_id, "a-1");
}

}  // namespace
}  // namespace darovidiz::acp
