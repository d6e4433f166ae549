#include "acp/connection/config_options.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

canonical::Value JSON(const std::string& text) { return canonical::DecodeLenient(text).value(); }

const char* kModelRow =
    R"({"id":"model","name":"Model","category":"model","type":"select","currentValue":"gpt-5",
        "options":[{"value":"gpt-5","name":"GPT-5","description":"big"},{"value":"o3","name":"o3"}]})";

TEST(ConfigMap, Rows) {
  auto rows = ParseConfigMap(JSON(std::string("[") + kModelRow + R"(,
      {"id":"effort","name":"Effort","category":"thought_level","type":"select","currentValue":"high",
       "options":[{"group":"g1","name":"Low","options":[{"value":"low","name":"Low"}]},
                  {"group":"g2","name":"High","options":[{"value":"high","name":"High"}]}]},
      {"id":"fast","name":"Fast","type":"boolean","currentValue":false}])"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, "model");
  EXPECT_EQ((*rows)[0].category, "model");
  EXPECT_EQ((*rows)[0].transport, "session/set_config_option");
  EXPECT_EQ((*rows)[0].current, (std::variant<std::string, bool>("gpt-5")));
  EXPECT_EQ((*rows)[0].values, (std::vector<std::string>{"gpt-5", "o3"}));
  EXPECT_EQ((*rows)[0].choices[1].id, "o3");
  EXPECT_EQ((*rows)[0].choices[1].label, "o3");
  EXPECT_EQ((*rows)[0].choices[1].description, "");
  EXPECT_EQ((*rows)[1].values, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ((*rows)[2].type, "boolean");
  EXPECT_EQ((*rows)[2].current, (std::variant<std::string, bool>(false)));
  EXPECT_TRUE(ParseConfigMap(JSON("[]")).value().empty());
}

TEST(ConfigMap, RefusedRowLists) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([1])", "acp: malformed config option row"},
      {R"([{"name":"M","currentValue":"a"}])", "acp: malformed config option"},
      {R"([{"id":"m","currentValue":"a"}])", "acp: malformed config option"},
      {R"([{"id":"m","name":"","currentValue":"a"}])", "acp: malformed config option"},
      {R"([{"id":"m","name":"M","currentValue":"a"},{"id":"m","name":"N","currentValue":"b"}])",
       "acp: malformed config option"},
      {R"([{"id":"_vantorel_native_model","name":"M","currentValue":"a"}])",
       "acp: reserved Host configuration identifier"},
      {R"([{"id":"grok-context-window","name":"M","currentValue":"a"}])",
       "acp: reserved Host configuration identifier"},
      {R"([{"id":"m","name":"M","currentValue":"a","options":[1]}])",
       "acp: malformed config choice"},
      {R"([{"id":"m","name":"M","currentValue":"a","options":[{"value":"a"},{"value":"a"}]}])",
       "acp: malformed or duplicate config choice"},
      {R"([{"id":"m","name":"M","currentValue":"a","options":[{"value":""}]}])",
       "acp: malformed or duplicate config choice"},
      {R"([{"id":"m","name":"M","currentValue":"a",
            "options":[{"value":"a"},{"group":"g","name":"G","options":[]}]}])",
       "acp: nested config choice group"},
      {R"([{"id":"m","name":"M","currentValue":"a",
            "options":[{"group":"g","name":"G","options":[]},{"value":"a"}]}])",
       "acp: malformed or mixed config choice group"},
      {R"([{"id":"m","name":"M","currentValue":"a",
            "options":[{"group":"g","name":"G","options":[{"value":"a"}]},
                       {"group":"h","name":"H","options":[{"value":"a"}]}]}])",
       "acp: malformed or duplicate config choice"},
      {R"([{"id":"m","name":"M","currentValue":"a","options":[2]}])",
       "acp: malformed config choice"},
      {R"([{"id":"m","name":"M","currentValue":"a","options":[{"group":"g","name":"G","options":[]},3]}])",
       "acp: malformed config choice group"},
      // Only strings and booleans can be selected, so only they are current values here.
      {R"([{"id":"m","name":"M","currentValue":1}])", "acp: malformed config option"},
  };
  for (const auto& [list, message] : cases) {
    auto got = ParseConfigMap(JSON(list));
    ASSERT_FALSE(got.has_value()) << list;
    EXPECT_EQ(got.error().Message(), message) << list;
  }
}

TEST(ConfigMap, ValuesAreTakenAsSent) {
  // No value pattern: the selector rules judge values, the parser only reads them. A row
  // without a type, with its current value under "current_value", with an "options" that is not
  // a list, is read as it stands.
  auto rows = ParseConfigMap(JSON(R"J([
      {"id":"m","name":"M","currentValue":null,"current_value":"a b|c(d)",
       "options":[{"value":"a b|c(d)"},{"value":"$x"}]},
      {"id":"n","name":"N","currentValue":"z","options":{"value":"z"}}])J"));
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ((*rows)[0].type, "");
  EXPECT_EQ((*rows)[0].current, (std::variant<std::string, bool>("a b|c(d)")));
  EXPECT_EQ((*rows)[0].values, (std::vector<std::string>{"a b|c(d)", "$x"}));
  EXPECT_TRUE((*rows)[1].values.empty());
  for (const char* empty : {"null", "{}", R"("rows")"}) {
    EXPECT_TRUE(ParseConfigMap(JSON(empty)).value().empty()) << empty;
  }
}

TEST(ConfigOptions, SessionResults) {
  auto rows = ParseConfigOptions(std::string(R"({"sessionId":"s","configOptions":[)") + kModelRow +
                                 R"(],"modes":{"currentModeId":"ask","availableModes":[
      {"id":"ask","name":"Ask"},{"id":"code","name":"Code","description":"writes"}]}})");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  const ConfigOption& mode = (*rows)[1];
  EXPECT_EQ(mode.id, kSessionModeRowID);
  EXPECT_EQ(mode.transport, "session/set_mode");
  EXPECT_EQ(mode.category, "mode");
  EXPECT_EQ(mode.values, (std::vector<std::string>{"ask", "code"}));
  EXPECT_EQ(mode.current, (std::variant<std::string, bool>("ask")));

  EXPECT_TRUE(ParseConfigOptions(R"({"sessionId":"s"})").value().empty());
  EXPECT_TRUE(ParseConfigOptions(R"({"modes":null})").value().empty());
  EXPECT_TRUE(ParseConfigOptions("null").value().empty());
  EXPECT_TRUE(ParseConfigOptions(R"({"configOptions":{}})").value().empty());
  for (const char* bad : {"[]", "{} {}", "{"}) {
    auto got = ParseConfigOptions(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "acp: malformed config acknowledgement");
  }
  std::string seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
  }
  const std::pair<std::string, std::string> refused[] = {
      {R"({"modes":{"currentModeId":"x","availableModes":[]}})",
       "acp: invalid session mode catalog"},
      {R"({"modes":{"currentModeId":"m0","availableModes":[)" + seventeen + "]}}",
       "acp: invalid session mode catalog"},
      {R"({"modes":"ask"})", "acp: malformed session modes"},
      {R"({"modes":{"currentModeId":"a","availableModes":[1]}})", "acp: malformed session mode"},
      {R"({"modes":{"currentModeId":"b","availableModes":[{"id":"a"}]}})",
       "acp: unproved session mode"},
      {R"({"modes":{"availableModes":[{"id":"a"}]}})", "acp: unproved session mode"},
      {R"({"configOptions":[{"id":"acp-session-mode","name":"M","currentValue":"a"}]})",
       "acp: reserved mode selector collision"},
  };
  for (const auto& [result, message] : refused) {
    auto got = ParseConfigOptions(result);
    ASSERT_FALSE(got.has_value()) << result;
    EXPECT_EQ(got.error().Message(), message) << result;
  }
}

// Answers recorded from Qwen Code 0.23.4 (npm @qwen-code/qwen-code@0.23.4) run with --acp against
// a loopback OpenAI-compatible server serving "stub-model".
const std::string kQwenSessionNew =
    R"JSON({"sessionId": "2ec632b7-e871-4430-a06a-7264ccdea40b", "models": {"currentModelId": "$runtime|openai|stub-model(openai)", "availableModels": [{"modelId": "$runtime|openai|stub-model(openai)", "name": "stub-model", "description": null, "_meta": {"contextLimit": 200000}}]}, "modes": {"currentModeId": "auto", "availableModes": [{"id": "plan", "name": "Plan", "description": "Analyze only, do not modify files or execute commands"}, {"id": "default", "name": "Default", "description": "Require approval for file edits or shell commands"}, {"id": "auto-edit", "name": "Auto Edit", "description": "Automatically approve file edits"}, {"id": "auto", "name": "Auto", "description": "LLM classifier auto-approves safe actions, blocks risky ones"}, {"id": "yolo", "name": "YOLO", "description": "Automatically approve all tools"}]}, "configOptions": [{"id": "mode", "name": "Mode", "description": "Session permission mode", "category": "mode", "type": "select", "currentValue": "auto", "options": [{"value": "plan", "name": "Plan", "description": "Analyze only, do not modify files or execute commands"}, {"value": "default", "name": "Default", "description": "Require approval for file edits or shell commands"}, {"value": "auto-edit", "name": "Auto Edit", "description": "Automatically approve file edits"}, {"value": "auto", "name": "Auto", "description": "LLM classifier auto-approves safe actions, blocks risky ones"}, {"value": "yolo", "name": "YOLO", "description": "Automatically approve all tools"}]}, {"id": "model", "name": "Model", "description": "AI model to use", "category": "model", "type": "select", "currentValue": "$runtime|openai|stub-model(openai)", "options": [{"value": "$runtime|openai|stub-model(openai)", "name": "stub-model", "description": ""}]}]})JSON";
const std::string kQwenModeAck =
    R"JSON({"configOptions": [{"id": "mode", "name": "Mode", "description": "Session permission mode", "category": "mode", "type": "select", "currentValue": "default", "options": [{"value": "plan", "name": "Plan", "description": "Analyze only, do not modify files or execute commands"}, {"value": "default", "name": "Default", "description": "Require approval for file edits or shell commands"}, {"value": "auto-edit", "name": "Auto Edit", "description": "Automatically approve file edits"}, {"value": "auto", "name": "Auto", "description": "LLM classifier auto-approves safe actions, blocks risky ones"}, {"value": "yolo", "name": "YOLO", "description": "Automatically approve all tools"}]}, {"id": "model", "name": "Model", "description": "AI model to use", "category": "model", "type": "select", "currentValue": "$runtime|openai|stub-model(openai)", "options": [{"value": "$runtime|openai|stub-model(openai)", "name": "stub-model", "description": ""}]}]})JSON";

TEST(ConfigOptions, QwenReportsItsModesAsARowOfItsOwn) {
  // Its "mode" row and its "modes" list describe the same modes: no synthetic row beside it, so
  // a full acknowledgement of a selection is the whole snapshot.
  auto rows = ParseConfigOptions(kQwenSessionNew);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "mode");
  EXPECT_EQ((*rows)[0].current, (std::variant<std::string, bool>("auto")));
  EXPECT_EQ((*rows)[1].id, "model");
  EXPECT_EQ((*rows)[1].values, (std::vector<std::string>{"$runtime|openai|stub-model(openai)"}));
  const ModeSelector modes = ModeCapability(*rows);
  EXPECT_EQ(modes.id, "mode");
  EXPECT_EQ(modes.options.size(), 5u);
  auto ack = ParseConfigOptions(kQwenModeAck);
  ASSERT_TRUE(ack) << ack.error().Message();
  ASSERT_EQ(ack->size(), 2u);
  EXPECT_EQ((*ack)[0].current, (std::variant<std::string, bool>("default")));
  EXPECT_EQ((*ack)[1], (*rows)[1]);
}

TEST(QwenModels, FromTheRecordedSessionResult) {
  auto rows = ParseConfigOptions(kQwenSessionNew);
  ASSERT_TRUE(rows);
  auto models = QwenSessionModels(kQwenSessionNew, *rows);
  ASSERT_TRUE(models) << models.error().Message();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].id, "$runtime|openai|stub-model(openai)");
  EXPECT_EQ((*models)[0].display_name, "stub-model");
  EXPECT_EQ((*models)[0].context_window_tokens, 200000);
  EXPECT_FALSE((*models)[0].context_metadata_invalid);
}

TEST(QwenModels, Refusals) {
  const std::string row =
      R"({"id":"model","name":"Model","type":"select","currentValue":"a","options":[{"value":"a"},{"value":"b","name":"B"}]})";
  auto with = [](const std::string& models, const std::string& rows) {
    return R"({"models":)" + models + R"(,"configOptions":[)" + rows + "]}";
  };
  const std::pair<std::string, std::string> cases[] = {
      {with("{}", ""), "acp: Qwen session did not prove a current model"},
      {with(R"({"currentModelId":"a b"})", ""), "acp: Qwen session did not prove a current model"},
      {with(R"({"currentModelId":"a","current_model_id":"b"})", ""),
       "acp: Qwen current model observations disagree"},
      {with(R"({"currentModelId":"b"})", row),
       "acp: Qwen model selector is unavailable or inconsistent"},
      {with(
           R"({"currentModelId":"a"})",
           R"({"id":"model_id","name":"M","type":"select","currentValue":"a","options":[{"value":"a"}]})"),
       "acp: Qwen model selector is unavailable or inconsistent"},
      {with(
           R"({"currentModelId":"a"})",
           R"({"id":"model","name":"M","type":"select","currentValue":"a","options":[{"value":"a"},{"value":"x y"}]})"),
       "acp: Qwen selectable model catalog is malformed"},
      {with(R"({"currentModelId":"a","availableModels":[{"modelId":"a"},{"modelId":"a"}]})", row),
       "acp: Qwen model metadata is ambiguous"},
  };
  for (const auto& [result, message] : cases) {
    auto rows = ParseConfigOptions(result);
    ASSERT_TRUE(rows) << result;
    auto got = QwenSessionModels(result, *rows);
    ASSERT_FALSE(got) << result;
    EXPECT_EQ(got.error().Message(), message) << result;
  }
  // Current first, names from the row's choices, then from the entries; a blank name is ignored.
  const std::string ok = with(
      R"({"current_model_id":"b","availableModels":[{"modelId":"a","name":"  "},{"modelId":"b","name":"Bee","description":"d"},{"modelId":"z"}]})",
      R"({"id":"model","name":"Model","type":"select","currentValue":"b","options":[{"value":"a"},{"value":"b","name":"B"}]})");
  auto models = QwenSessionModels(ok, ParseConfigOptions(ok).value());
  ASSERT_TRUE(models) << models.error().Message();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].id, "b");
  EXPECT_EQ((*models)[0].display_name, "B");
  EXPECT_EQ((*models)[0].description, "d");
  EXPECT_EQ((*models)[1].display_name, "a");
}

TEST(QwenModels, IDForms) {
  EXPECT_TRUE(ValidQwenModelID("$runtime|openai|stub-model(openai)"));
  EXPECT_TRUE(ValidQwenModelID("qwen3-coder-plus"));
  EXPECT_TRUE(ValidQwenModelID("qwen-route:v1:ABCDEFGHIJKLMNOP"));
  EXPECT_FALSE(ValidQwenModelID("qwen-route:v1:ABCDEFGHIJKLMNO"));
  EXPECT_FALSE(ValidQwenModelID("qwen-route:v1:ABCDEFGHIJKLMNOPQ"));
  EXPECT_FALSE(ValidQwenModelID("qwen-route:v2:ABCDEFGHIJKLMNOP"));
  EXPECT_TRUE(ValidQwenModelID(std::string(160, 'q')));
  EXPECT_FALSE(ValidQwenModelID(std::string(161, 'q')));
  EXPECT_FALSE(ValidQwenModelID(""));
  EXPECT_EQ(QwenModelText("  a b  "), "a b");
  EXPECT_EQ(QwenModelText("a\tb"), "");
  EXPECT_EQ(QwenModelText(std::string(600, 'n')), "");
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
  rows[0].id = "other";
  EXPECT_TRUE(ModelsFromConfig(rows).empty());

  // The effort row describes the current model only.
  auto with_effort = ParseConfigMap(JSON(std::string("[") + kModelRow + R"(,
      {"id":"effort","name":"effort","type":"select","currentValue":"high",
       "options":[{"value":"low"},{"value":"high"}]}])"))
                         .value();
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
  models[4].context_window_tokens = 200000;  // conflicts with its suffix
  const std::vector<Model> devin = RouteModelContexts("devin", models);
  EXPECT_EQ(devin[0].context_window_tokens, 1000000);
  EXPECT_EQ(devin[1].context_window_tokens, 0);
  EXPECT_EQ(devin[2].context_window_tokens, 2000000);
  EXPECT_EQ(devin[3].context_window_tokens, 0);
  EXPECT_EQ(devin[4].context_window_tokens, 0);
  EXPECT_TRUE(devin[4].context_metadata_invalid);
  EXPECT_EQ(RouteModelContexts("codex", models), models);
}

}  // namespace
}  // namespace darovidiz::acp
