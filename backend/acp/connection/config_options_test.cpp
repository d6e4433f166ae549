/*
 * Feeds JSON text to the configuration parsers and compares the rows and models that come out. A
 * shared model row is spliced into larger documents, which pass through ParseConfigMap, or through
 * ParseConfigOptions when a whole session result is under test. Parsed rows then go on to
 * ModelsFromConfig, some after being edited in place to reach another selection rule.
 * RouteModelContexts is checked on hand-built models instead. The tests share no mutable state, so
 * their order does not matter.
 */
#include "acp/connection/config_options.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

// Calls value() on the decoded result, so a fixture that does not decode throws and fails its test
// instead of passing for a row list the parser refused.
canonical::Value JSON(const std::string& text) { return canonical::DecodeLenient(text).value(); }

// A bare object without enclosing brackets, so that a test can put it alone in an array or join
// further rows to it with a comma.
const char* kModelRow =
    R"({"id":"model","name":"Model","category":"model","type":"select","currentValue":"gpt-5",
        "options":[{"value":"gpt-5","name":"GPT-5","description":"big"},{"value":"o3","name":"o3"}]})";

TEST(ConfigMap, Rows) {
  // The second row offers its values in two groups, the third has neither options nor a category;
  // both forms must parse beside the flat model row.
  auto rows = ParseConfigMap(JSON(std::string("[") + kModelRow + R"(,
      {"id":"effort","name":"Effort","category":"thought_level","type":"select","currentValue":"high",
       "options":[{"group":"g1","name":"Low","options":[{"value":"low","name":"Low"}]},
                  {"group":"g2","name":"High","options":[{"value":"high","name":"High"}]}]},
      {"id":"fast","name":"Fast","type":"boolean","currentValue":false}])"));
  // ASSERT rather than EXPECT: the lines below dereference rows, which is undefined when parsing
  // failed.
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, "model");
  EXPECT_EQ((*rows)[0].category, "model");
  // The fixture has no such field; the parser fills in the method by the row's origin, and a row
  // built from "modes" gets another one.
  EXPECT_EQ((*rows)[0].transport, "session/set_config_option");
  // The literal selects the string alternative, since variant's converting constructor rejects a
  // pointer-to-bool conversion.
  EXPECT_EQ((*rows)[0].current, (std::variant<std::string, bool>("gpt-5")));
  EXPECT_EQ((*rows)[0].values, (std::vector<std::string>{"gpt-5", "o3"}));
  EXPECT_EQ((*rows)[0].choices[1].id, "o3");
  EXPECT_EQ((*rows)[0].choices[1].label, "o3");  // no name: the value
  EXPECT_EQ((*rows)[0].choices[1].description, "");
  // Groups are flattened in document order: g1 gives "low", then g2 gives "high".
  EXPECT_EQ((*rows)[1].values, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ((*rows)[2].type, "boolean");
  EXPECT_EQ((*rows)[2].current, (std::variant<std::string, bool>(false)));
  EXPECT_TRUE(ParseConfigMap(JSON("[]")).value().empty());
}

TEST(ConfigMap, RefusedRowLists) {
  // Both arguments are raw JSON, so a string current value carries its own quotes and a plain 1
  // makes a number.
  auto select = [](const std::string& current, const std::string& options) {
    return R"([{"id":"m","type":"select","currentValue":)" + current + R"(,"options":)" + options +
           "}]";
  };
  // Builds v0 to v256, which is 257 unique values and one above kMaxConfigValues. The case using
  // it has v0 as its current value, so the count alone is left to refuse it.
  std::string many = "[";
  for (int i = 0; i < 257; ++i)
    many += (i ? "," : "") + std::string(R"({"value":"v)") + std::to_string(i) + "\"}";
  many += "]";
  const std::string cases[] = {
      R"({"id":"m"})",
      R"([{"type":"select"}])",
      R"([{"id":"-bad","type":"boolean","currentValue":true}])",
      R"([{"id":"m","type":"number","currentValue":1}])",
      R"([{"id":"m","type":"boolean","currentValue":"true"}])",
      select(R"("a")", R"([])"),
      select(R"("a")", R"([{"value":"b"}])"),  // the current value is not offered
      select(R"("a")", R"([{"value":"a"},{"value":"a"}])"),
      select(R"("a")", R"([{"value":"a b"}])"),
      select(R"("a")", R"([{"value":"a","name":1}])"),
      select("1", R"([{"value":"a"}])"),
      select(R"("v0")", many),
  };
  for (const std::string& c : cases) {
    EXPECT_FALSE(ParseConfigMap(JSON(c)).has_value()) << c.substr(0, 100);
  }
}

TEST(ConfigOptions, SessionResults) {
  auto rows = ParseConfigOptions(std::string(R"({"sessionId":"s","configOptions":[)") + kModelRow +
                                 R"(],"modes":{"currentModeId":"ask","availableModes":[
      {"id":"ask","name":"Ask"},{"id":"code","name":"Code","description":"writes"}]}})");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  // The mode row follows the "configOptions" rows, hence index 1.
  const ConfigOption& mode = (*rows)[1];
  EXPECT_EQ(mode.id, kSessionModeRowID);
  EXPECT_EQ(mode.transport, "session/set_mode");
  EXPECT_EQ(mode.category, "mode");
  EXPECT_EQ(mode.values, (std::vector<std::string>{"ask", "code"}));
  EXPECT_EQ(mode.current, (std::variant<std::string, bool>("ask")));

  // A result without rows is valid: absent "modes" and a null one both give an empty list, not an
  // error.
  EXPECT_TRUE(ParseConfigOptions(R"({"sessionId":"s"})").value().empty());
  EXPECT_TRUE(ParseConfigOptions(R"({"modes":null})").value().empty());
  // In turn: valid JSON that is no object, a second value after the first, a truncated object, and
  // null.
  for (const char* bad : {"[]", "{} {}", "{", "null"}) {
    auto got = ParseConfigOptions(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "acp: malformed config acknowledgement");
  }
  // Here the result itself is an object, but "x" is not among the zero modes offered. The error is
  // that of the row, so its text is not compared with the one above.
  EXPECT_FALSE(ParseConfigOptions(R"({"modes":{"currentModeId":"x","availableModes":[]}})"));
  EXPECT_FALSE(ParseConfigOptions(R"({"configOptions":{}})"));
}

TEST(Models, FromTheModelRowAndDevinContexts) {
  auto rows = ParseConfigMap(JSON(std::string("[") + kModelRow + "]")).value();
  const std::vector<Model> models_of_row = ModelsFromConfig(rows);
  ASSERT_EQ(models_of_row.size(), 2u);
  EXPECT_EQ(models_of_row[0].id, "gpt-5");
  EXPECT_EQ(models_of_row[0].display_name, "GPT-5");
  EXPECT_EQ(models_of_row[0].description, "big");
  EXPECT_EQ(models_of_row[1].display_name, "o3");
  // Without a model category, the row named "model".
  rows[0].category = "";
  EXPECT_EQ(ModelsFromConfig(rows).size(), 2u);
  // Now neither the id nor the category marks a model row, which yields an empty list rather than
  // an error.
  rows[0].id = "other";
  EXPECT_TRUE(ModelsFromConfig(rows).empty());

  // The effort row describes the current model only.
  auto with_effort = ParseConfigMap(JSON(std::string("[") + kModelRow + R"(,
      {"id":"effort","type":"select","currentValue":"high",
       "options":[{"value":"low"},{"value":"high"}]}])"))
                         .value();
  // Moves the current value from the first model to the second, so the checks show that efforts
  // follow the current value and not the position.
  with_effort[0].current = std::string("o3");
  const std::vector<Model> efforts = ModelsFromConfig(with_effort);
  ASSERT_EQ(efforts.size(), 2u);
  EXPECT_TRUE(efforts[0].efforts.empty());
  EXPECT_EQ(efforts[0].default_effort, "");
  EXPECT_EQ(efforts[1].efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(efforts[1].default_effort, "high");

  std::vector<Model> models;
  for (const char* id : {"swe-1[1m]", "swe-1", "swe-2[2m]", "swe-3[0m]", "x[1m]"}) {
    models.emplace_back().id = id;
  }
  // The suffix says 1000000 while the model reports 200000. Neither figure is kept: the window
  // becomes 0 and the model is marked invalid.
  models[4].context_window_tokens = 200000;  // conflicts with its suffix
  const std::vector<Model> devin = RouteModelContexts("devin", models);
  EXPECT_EQ(devin[0].context_window_tokens, 1000000);
  EXPECT_EQ(devin[1].context_window_tokens, 0);
  // The number in the brackets multiplies a million, so [2m] gives 2000000; [0m] below sets no
  // window.
  EXPECT_EQ(devin[2].context_window_tokens, 2000000);
  EXPECT_EQ(devin[3].context_window_tokens, 0);
  EXPECT_EQ(devin[4].context_window_tokens, 0);
  EXPECT_TRUE(devin[4].context_metadata_invalid);
  // The models are passed by value, so the "devin" call left this vector as built; equality also
  // covers the 200000 window that conflicts with its suffix.
  EXPECT_EQ(RouteModelContexts("codex", models), models);
}

}  // namespace
}  // namespace darovidiz::acp
