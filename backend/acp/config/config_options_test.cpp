/*
 * Feeds literal JSON to the row parser and the selectors built on it, and checks rows, models,
 * digests and exact error texts. Text goes through DecodeLenient into ParseConfigMap, or straight
 * into ParseConfigOptions, which also adds the mode row; the rows then feed ModelsFromConfig,
 * EffortCapability, DevinSpeedSelection and the other selectors. The Qwen model tests use one raw
 * result twice, for its rows and again beside those rows in QwenSessionModels. The digest tests
 * hash an equivalent row in Python and compare, so they need that interpreter. Tests share
 * constant fixtures and small helpers, not mutable state, so their order does not matter.
 */
#include "acp/config/config_options.h"
#include "acp/config/model_context.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::acp {
namespace {

// Unwraps the decode result without a check, so it suits fixtures that are valid JSON. Text meant
// to fail decoding goes to ParseConfigOptions, ParseSessionResult or DecodeModelCatalog, which
// hand the error back.
canonical::Value JSON(const std::string& text) { return canonical::DecodeLenient(text).value(); }

// A bare row object, with no list or result around it, so that a test can splice it into a list
// for ParseConfigMap or into "configOptions" for a whole result. Several tests index its two
// choices by position, so adding or reordering choices changes their expectations.
const char* kModelRow =
    R"({"id":"model","name":"Model","category":"model","type":"select","currentValue":"gpt-5",
        "options":[{"value":"gpt-5","name":"GPT-5","description":"big"},{"value":"o3","name":"o3"}]})";

// Covers three row forms in one list: a flat select, a select with grouped choices, and a boolean
// without "options".
TEST(ConfigMap, Rows) {
  auto rows = ParseConfigMap(JSON(std::string("[") + kModelRow + R"(,
      {"id":"effort","name":"Effort","category":"thought_level","type":"select","currentValue":"high",
       "options":[{"group":"g1","name":"Low","options":[{"value":"low","name":"Low"}]},
                  {"group":"g2","name":"High","options":[{"value":"high","name":"High"}]}]},
      {"id":"fast","name":"Fast","type":"boolean","currentValue":false}])"));
  // An ASSERT, because the lines below dereference rows; its message reads error(), which gtest
  // evaluates just when the check fails.
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, "model");
  EXPECT_EQ((*rows)[0].category, "model");
  EXPECT_EQ((*rows)[0].transport, "");  // rows the runtime sent are set by their id
  // The literal becomes the string alternative: the variant's converting constructor does not turn
  // a pointer into a bool, since that would narrow.
  EXPECT_EQ((*rows)[0].current, (ConfigCurrent("gpt-5")));
  EXPECT_EQ((*rows)[0].values, (std::vector<std::string>{"gpt-5", "o3"}));
  EXPECT_EQ((*rows)[0].choices[1].id, "o3");
  // This label is the name as sent, not a fallback to the value, although the two read the same
  // here.
  EXPECT_EQ((*rows)[0].choices[1].label, "o3");
  EXPECT_EQ((*rows)[0].choices[1].description, "");
  // The groups leave no trace in the values: "low" from g1 and "high" from g2 end up in one flat
  // list, in the order sent.
  EXPECT_EQ((*rows)[1].values, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ((*rows)[2].type, "boolean");
  EXPECT_EQ((*rows)[2].current, (ConfigCurrent(false)));
  EXPECT_TRUE(ParseConfigMap(JSON("[]")).value().empty());
}

// The first choice settles the form of the list, so mixing gives two texts: a group after a flat
// choice is "nested config choice group", a flat choice after a group is "malformed or mixed
// config choice group".
TEST(ConfigMap, RefusedRowLists) {
  // Repeats are tried side by side and apart. The values c, a, d, b, a repeat at the second and
  // fifth place, and the ids c, a, b, a at the second and fourth, so comparing neighbours in the
  // order sent would miss them. The same value in two groups is a repeat too, because the groups
  // feed one value list.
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
      {R"([{"id":"m","name":"M","currentValue":"a",
            "options":[{"group":"g","name":"G","options":[{"value":"a"}]},
                       {"group":"g","name":"H","options":[{"value":"b"}]}]}])",
       "acp: malformed or mixed config choice group"},
      {R"([{"id":"m","name":"M","currentValue":"a",
            "options":[{"value":"c"},{"value":"a"},{"value":"d"},{"value":"b"},{"value":"a"}]}])",
       "acp: malformed or duplicate config choice"},
      {R"([{"id":"c","name":"C"},{"id":"a","name":"A"},{"id":"b","name":"B"},{"id":"a","name":"D"}])",
       "acp: malformed config option"},
      {R"([{"id":"m","name":"M","currentValue":"a","options":[2]}])",
       "acp: malformed config choice"},
      {R"([{"id":"m","name":"M","currentValue":"a","options":[{"group":"g","name":"G","options":[]},3]}])",
       "acp: malformed config choice group"},
  };
  for (const auto& [list, message] : cases) {
    auto got = ParseConfigMap(JSON(list));
    // Stops the test at the first list that is accepted, since error() below needs a failed
    // result. A wrong message is merely recorded, and the loop goes on to the next case.
    ASSERT_FALSE(got.has_value()) << list;
    EXPECT_EQ(got.error().Message(), message) << list;
  }
}

// KiloCode 7.7.7 lists 384 models in its model row (its gateway's catalog beside the user's
// provider); a row is refused only past the bound.
TEST(ConfigMap, ALongModelRow) {
  // Builds a list of one select row with n choices, "kilo/m-0" to "kilo/m-(n-1)". The current
  // value is "kilo/m-0", so n must be at least 1 for it to be among the choices.
  auto row = [](size_t n) {
    std::string options;
    for (size_t i = 0; i < n; ++i) {
      // The comma goes before a choice and is left out for i = 0, so the list has no trailing
      // comma. The std::string around the conditional is needed because its arms are plain
      // literals, which + cannot join.
      options += std::string(i > 0 ? "," : "") + R"({"value":"kilo/m-)" + std::to_string(i) +
                 R"(","name":"Kilo Gateway/M )" + std::to_string(i) + "\"}";
    }
    return R"([{"id":"model","name":"Model","category":"model","type":"select",)"
           R"("currentValue":"kilo/m-0","options":[)" +
           options + "]}]";
  };
  auto kilo = ParseConfigMap(JSON(row(384)));
  ASSERT_TRUE(kilo.has_value()) << kilo.error().Message();
  EXPECT_EQ((*kilo)[0].values.size(), 384u);
  // Numbering starts at 0, so the last of 384 values is 383; this also shows that the order sent
  // is kept.
  EXPECT_EQ((*kilo)[0].values.back(), "kilo/m-383");
  // The bound is inclusive: 2048 values pass, and the next case with 2049 is refused.
  EXPECT_TRUE(ParseConfigMap(JSON(row(kMaxConfigValues))).has_value());
  auto over = ParseConfigMap(JSON(row(kMaxConfigValues + 1)));
  ASSERT_FALSE(over.has_value());
  // A row that is too long gets the row's error, the same text as for a missing name or a repeated
  // id, and not one of the choice errors.
  EXPECT_EQ(over.error().Message(), "acp: malformed config option");
}

// The raw string needs its delimiter J: the value ending in c(d) is followed by a quote, and that
// pair of characters would end an undelimited raw string.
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
  // A null "currentValue" counts as absent, so the value is taken from "current_value" instead of
  // becoming a null OtherValue.
  EXPECT_EQ((*rows)[0].current, (ConfigCurrent("a b|c(d)")));
  EXPECT_EQ((*rows)[0].values, (std::vector<std::string>{"a b|c(d)", "$x"}));
  // An "options" object is ignored rather than refused, so the row survives without values even
  // though it has the current value "z".
  EXPECT_TRUE((*rows)[1].values.empty());
  // A "configOptions" value that is not a list means no rows, not an error. Contrast [1] in
  // RefusedRowLists, which is a list with a bad row in it.
  for (const char* empty : {"null", "{}", R"("rows")"}) {
    EXPECT_TRUE(ParseConfigMap(JSON(empty)).value().empty()) << empty;
  }
}

// The model row has neither the id nor the category "mode", so a row is built from "modes" and
// appended after the runtime's own rows, hence index 1.
TEST(ConfigOptions, SessionResults) {
  auto rows = ParseConfigOptions(std::string(R"({"sessionId":"s","configOptions":[)") + kModelRow +
                                 R"(],"modes":{"currentModeId":"ask","availableModes":[
      {"id":"ask","name":"Ask"},{"id":"code","name":"Code","description":"writes"}]}})");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  const ConfigOption& mode = (*rows)[1];
  EXPECT_EQ(mode.id, kSessionModeRowID);
  // The built row names the method that sets it, whereas the rows read from "configOptions" leave
  // transport empty, as the Rows test shows.
  EXPECT_EQ(mode.transport, "session/set_mode");
  EXPECT_EQ(mode.category, "mode");
  EXPECT_EQ(mode.values, (std::vector<std::string>{"ask", "code"}));
  EXPECT_EQ(mode.current, (ConfigCurrent("ask")));

  // Nothing to report is a success with no rows: absent members, a null "modes", a null result and
  // a "configOptions" that is not a list.
  EXPECT_TRUE(ParseConfigOptions(R"({"sessionId":"s"})").value().empty());
  EXPECT_TRUE(ParseConfigOptions(R"({"modes":null})").value().empty());
  EXPECT_TRUE(ParseConfigOptions("null").value().empty());
  EXPECT_TRUE(ParseConfigOptions(R"({"configOptions":{}})").value().empty());
  // A wrong top-level type, a second value after the first and a truncated object share one error
  // text, so a caller cannot tell these causes apart.
  for (const char* bad : {"[]", "{} {}", "{"}) {
    auto got = ParseConfigOptions(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "acp: malformed config acknowledgement");
  }
  // Modes m0 to m16, one more than the 16 a mode selector may hold. The case below makes m0
  // current, which is in the list, so the count is what gets it refused and not an unproved
  // current mode.
  std::string seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
  }
  // The size of the mode list is judged before the current mode: the empty list with current "x"
  // reports an invalid catalog, not an unproved mode. The last case shows that a runtime row may
  // not take the built row's id even when the result has no "modes".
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

// A session/new result keeps its id only as a string, reads its rows as an acknowledgement does
// and refuses trailing data with the catalog decoder's own text, not the acknowledgement's.
TEST(ConfigOptions, SessionNewResults) {
  auto got = ParseSessionResult(std::string(R"({"sessionId":"s-1","configOptions":[)") + kModelRow +
                                R"(],"modes":{"currentModeId":"ask","availableModes":[
      {"id":"ask","name":"Ask"}]}})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->session_id, "s-1");
  ASSERT_EQ(got->rows.size(), 2u);
  EXPECT_EQ(got->rows[1].id, kSessionModeRowID);
  // A number, a null, a missing member and a null result each give an empty id and still succeed,
  // so a caller that needs an id has to test for the empty string.
  for (const char* no_id : {R"({"sessionId":5})", R"({"sessionId":null})", "{}", "null"}) {
    auto empty = ParseSessionResult(no_id);
    ASSERT_TRUE(empty.has_value()) << no_id << ": " << empty.error().Message();
    EXPECT_EQ(empty->session_id, "") << no_id;
    EXPECT_TRUE(empty->rows.empty()) << no_id;
  }
  // Faults in the rows and modes keep the texts that the row parsers give them; the trailing data
  // in the first case is where this function differs from ParseConfigOptions.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"sessionId":"s"} {})", "acp: trailing model catalog data"},
      {R"({"sessionId":"s","configOptions":[1]})", "acp: malformed config option row"},
      {R"({"sessionId":"s","modes":"ask"})", "acp: malformed session modes"},
  };
  for (const auto& [result, message] : refused) {
    auto bad = ParseSessionResult(result);
    ASSERT_FALSE(bad.has_value()) << result;
    EXPECT_EQ(bad.error().Message(), message) << result;
  }
  for (const char* undecodable : {"[]", "{", R"({"sessionId":"a","sessionId":"b"})"}) {
    auto bad = ParseSessionResult(undecodable);
    ASSERT_FALSE(bad.has_value()) << undecodable;
    // Compares with the decoder's own message instead of a literal, so this pins that the error is
    // passed on and not how it is worded. DecodeModelCatalog must fail on the same text, since its
    // error is read without a check.
    EXPECT_EQ(bad.error().Message(), DecodeModelCatalog(undecodable).error().Message())
        << undecodable;
  }
}

// Answers recorded from Qwen Code 0.23.4 (npm @qwen-code/qwen-code@0.23.4) run with --acp against
// a loopback OpenAI-compatible server serving "stub-model".
const std::string kQwenSessionNew =
    R"JSON({"sessionId": "2ec632b7-e871-4430-a06a-7264ccdea40b", "models": {"currentModelId": "$runtime|openai|stub-model(openai)", "availableModels": [{"modelId": "$runtime|openai|stub-model(openai)", "name": "stub-model", "description": null, "_meta": {"contextLimit": 200000}}]}, "modes": {"currentModeId": "auto", "availableModes": [{"id": "plan", "name": "Plan", "description": "Analyze only, do not modify files or execute commands"}, {"id": "default", "name": "Default", "description": "Require approval for file edits or shell commands"}, {"id": "auto-edit", "name": "Auto Edit", "description": "Automatically approve file edits"}, {"id": "auto", "name": "Auto", "description": "LLM classifier auto-approves safe actions, blocks risky ones"}, {"id": "yolo", "name": "YOLO", "description": "Automatically approve all tools"}]}, "configOptions": [{"id": "mode", "name": "Mode", "description": "Session permission mode", "category": "mode", "type": "select", "currentValue": "auto", "options": [{"value": "plan", "name": "Plan", "description": "Analyze only, do not modify files or execute commands"}, {"value": "default", "name": "Default", "description": "Require approval for file edits or shell commands"}, {"value": "auto-edit", "name": "Auto Edit", "description": "Automatically approve file edits"}, {"value": "auto", "name": "Auto", "description": "LLM classifier auto-approves safe actions, blocks risky ones"}, {"value": "yolo", "name": "YOLO", "description": "Automatically approve all tools"}]}, {"id": "model", "name": "Model", "description": "AI model to use", "category": "model", "type": "select", "currentValue": "$runtime|openai|stub-model(openai)", "options": [{"value": "$runtime|openai|stub-model(openai)", "name": "stub-model", "description": ""}]}]})JSON";
// Holds the same two rows as kQwenSessionNew with the current mode moved from "auto" to "default".
// The model row must stay equal to the one there, because the test below compares the two rows as
// a whole.
const std::string kQwenModeAck =
    R"JSON({"configOptions": [{"id": "mode", "name": "Mode", "description": "Session permission mode", "category": "mode", "type": "select", "currentValue": "default", "options": [{"value": "plan", "name": "Plan", "description": "Analyze only, do not modify files or execute commands"}, {"value": "default", "name": "Default", "description": "Require approval for file edits or shell commands"}, {"value": "auto-edit", "name": "Auto Edit", "description": "Automatically approve file edits"}, {"value": "auto", "name": "Auto", "description": "LLM classifier auto-approves safe actions, blocks risky ones"}, {"value": "yolo", "name": "YOLO", "description": "Automatically approve all tools"}]}, {"id": "model", "name": "Model", "description": "AI model to use", "category": "model", "type": "select", "currentValue": "$runtime|openai|stub-model(openai)", "options": [{"value": "$runtime|openai|stub-model(openai)", "name": "stub-model", "description": ""}]}]})JSON";

TEST(ConfigOptions, QwenReportsItsModesAsARowOfItsOwn) {
  // Its "mode" row and its "modes" list describe the same modes: no synthetic row beside it, so
  // a full acknowledgement of a selection is the whole snapshot.
  auto rows = ParseConfigOptions(kQwenSessionNew);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "mode");
  EXPECT_EQ((*rows)[0].current, (ConfigCurrent("auto")));
  EXPECT_EQ((*rows)[1].id, "model");
  EXPECT_EQ((*rows)[1].values, (std::vector<std::string>{"$runtime|openai|stub-model(openai)"}));
  // The selector comes from the runtime's row, so its id is "mode" and not kSessionModeRowID, and
  // its five choices fall within the 16 allowed.
  const ModeSelector modes = ModeCapability(*rows);
  EXPECT_EQ(modes.id, "mode");
  EXPECT_EQ(modes.options.size(), 5u);
  auto ack = ParseConfigOptions(kQwenModeAck);
  ASSERT_TRUE(ack) << ack.error().Message();
  ASSERT_EQ(ack->size(), 2u);
  EXPECT_EQ((*ack)[0].current, (ConfigCurrent("default")));
  // The defaulted operator== takes in the digests, choices and plain mark as well as the current
  // value, so a change of mode must leave nothing different in the model row.
  EXPECT_EQ((*ack)[1], (*rows)[1]);
}

TEST(QwenModels, FromTheRecordedSessionResult) {
  auto rows = ParseConfigOptions(kQwenSessionNew);
  ASSERT_TRUE(rows);
  // Both arguments must come from the same result: the raw text proves the current model and holds
  // its metadata, while the rows say which models can be selected.
  auto models = QwenSessionModels(kQwenSessionNew, *rows);
  ASSERT_TRUE(models) << models.error().Message();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].id, "$runtime|openai|stub-model(openai)");
  EXPECT_EQ((*models)[0].display_name, "stub-model");
  // The window is read from "contextLimit" in the "availableModels" entry, because the model row's
  // choice has no "_meta" to report one.
  EXPECT_EQ((*models)[0].context_window_tokens, 200000);
  EXPECT_FALSE((*models)[0].context_metadata_invalid);
}

TEST(QwenModels, Refusals) {
  // A sound model row, current "a" with choices "a" and "b". Cases that use it therefore fail
  // because of their "models" part.
  const std::string row =
      R"({"id":"model","name":"Model","type":"select","currentValue":"a","options":[{"value":"a"},{"value":"b","name":"B"}]})";
  // Pastes both arguments in as raw JSON: models is a whole value, while rows is the inside of a
  // list and may be empty. For example, with("{}", "") gives {"models":{},"configOptions":[]}.
  auto with = [](const std::string& models, const std::string& rows) {
    return R"({"models":)" + models + R"(,"configOptions":[)" + rows + "]}";
  };
  // The order of the checks shows here: two spellings that disagree are reported although there is
  // no model row. An id with a space counts as no current model at all. Current "b" is one of the
  // row's choices but still refused, since the row itself says "a". A row with id "model_id" is
  // not accepted here, although ModelRow would take it.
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
    // The rows must parse in each case, so that the refusal checked below comes from the model
    // rules and not from the row parser.
    ASSERT_TRUE(rows) << result;
    auto got = QwenSessionModels(result, *rows);
    ASSERT_FALSE(got) << result;
    EXPECT_EQ(got.error().Message(), message) << result;
  }
  // Current first, names from the row's choices, then from the entries; a blank name is ignored.
  const std::string ok = with(
      R"({"current_model_id":"b","availableModels":[{"modelId":"a","name":"  "},{"modelId":"b","name":"Bee","description":"d"},{"modelId":"z"}]})",
      R"({"id":"model","name":"Model","type":"select","currentValue":"b","options":[{"value":"a"},{"value":"b","name":"B"}]})");
  // The current model is read from "current_model_id" here, since "currentModelId" is absent, and
  // it moves "b" ahead of "a" although the row lists "a" first.
  auto models = QwenSessionModels(ok, ParseConfigOptions(ok).value());
  ASSERT_TRUE(models) << models.error().Message();
  // The entry "z" adds no model, because the row does not offer it: entries describe choices but
  // do not create them.
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].id, "b");
  // The choice's name "B" wins over the entry's "Bee". The description on the next line comes from
  // the entry, as the choice has none.
  EXPECT_EQ((*models)[0].display_name, "B");
  EXPECT_EQ((*models)[0].description, "d");
  // The choice for "a" has no name and the entry's two spaces trim to nothing, so the id serves as
  // the name.
  EXPECT_EQ((*models)[1].display_name, "a");
}

TEST(QwenModels, IDForms) {
  EXPECT_TRUE(ValidQwenModelID("$runtime|openai|stub-model(openai)"));
  EXPECT_TRUE(ValidQwenModelID("qwen3-coder-plus"));
  // Exactly 16 characters, A to P, follow the second colon. The next two lines drop one and add
  // one, and both fail.
  EXPECT_TRUE(ValidQwenModelID("qwen-route:v1:ABCDEFGHIJKLMNOP"));
  EXPECT_FALSE(ValidQwenModelID("qwen-route:v1:ABCDEFGHIJKLMNO"));
  EXPECT_FALSE(ValidQwenModelID("qwen-route:v1:ABCDEFGHIJKLMNOPQ"));
  // An id that begins with "qwen-route:" must have the v1 form; it gets no second try as an
  // ordinary model name.
  EXPECT_FALSE(ValidQwenModelID("qwen-route:v2:ABCDEFGHIJKLMNOP"));
  EXPECT_TRUE(ValidQwenModelID(std::string(160, 'q')));
  EXPECT_FALSE(ValidQwenModelID(std::string(161, 'q')));
  EXPECT_FALSE(ValidQwenModelID(""));
  EXPECT_EQ(QwenModelText("  a b  "), "a b");
  // An inner control character empties the whole text instead of being dropped or replaced.
  EXPECT_EQ(QwenModelText("a\tb"), "");
  // Text over the 512-byte bound is emptied, not cut short, so a partial name cannot appear.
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
  // Relies on the category having been cleared above. With the category still "model", the row
  // would be found by category whatever its id.
  rows[0].id = "other";
  EXPECT_TRUE(ModelsFromConfig(rows).empty());

  // The effort row describes the current model only.
  auto with_effort = ParseConfigMap(JSON(std::string("[") + kModelRow + R"(,
      {"id":"effort","name":"effort","type":"select","currentValue":"high",
       "options":[{"value":"low"},{"value":"high"}]}])"))
                         .value();
  // Moves the current value from "gpt-5" to "o3" after parsing, so the efforts must follow the
  // row's current value and not simply go to the first model.
  with_effort[0].current = std::string("o3");
  const std::vector<Model> efforts = ModelsFromConfig(with_effort);
  ASSERT_EQ(efforts.size(), 2u);
  EXPECT_TRUE(efforts[0].efforts.empty());
  EXPECT_EQ(efforts[0].default_effort, "");
  EXPECT_EQ(efforts[1].efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(efforts[1].default_effort, "high");

  // Devin windows from the "-<N>m" suffix of the id.
  struct Case {
    const char* id;
    int64_t reported;  // what the choice already reports
    // The window expected after routing: for an id ending in "-Nm" it is N times 1'000'000, so
    // 1000 gives 1'000'000'000. N runs from 1 to 2000; 0 and 2001 are refused, and so is the
    // twenty-digit N, which does not fit in 64 bits and must not wrap to a plausible number. A
    // refused window is expected as 0.
    int64_t want;
    // Set when the suffix is out of range or contradicts the reported window, as 200000 does
    // against 1'000'000. An id outside the suffix form is no error and keeps what it reported:
    // "swe-1-m" has no digits, "-5m" has nothing before the suffix, and "swe-1-5k" keeps its 7.
    bool invalid;
  } cases[] = {
      {"swe-1-1000m", 0, 1'000'000'000, false},
      {"swe-1-2000m", 0, 2'000'000'000, false},
      {"swe-1-1m", 1'000'000, 1'000'000, false},
      {"swe-1-1m", 200000, 0, true},  // conflicts with its suffix
      {"swe-1-0m", 0, 0, true},
      {"swe-1-2001m", 0, 0, true},
      {"swe-1-99999999999999999999m", 0, 0, true},
      {"swe-1-m", 0, 0, false},
      {"swe-1-5k", 7, 7, false},
      {"-5m", 0, 0, false},
      {"swe-1", 0, 0, false},
      {"fusion-1-5m", 0, 0, false},
      {"swe 1-5m", 0, 0, false},  // not a safe value
  };
  std::vector<Model> models;
  for (const Case& c : cases) {
    // The reference is used before the next emplace_back, which may move the elements and leave it
    // dangling.
    Model& m = models.emplace_back();
    m.id = c.id;
    m.context_window_tokens = c.reported;
  }
  const std::vector<Model> devin = RouteModelContexts("devin", models);
  // One index serves the results and the cases, so routing must keep both the number and the order
  // of the models.
  for (size_t i = 0; i < models.size(); ++i) {
    EXPECT_EQ(devin[i].context_window_tokens, cases[i].want) << cases[i].id;
    EXPECT_EQ(devin[i].context_metadata_invalid, cases[i].invalid) << cases[i].id;
  }
  // The suffix rule belongs to the "devin" route: under another route the same ids, with bad and
  // conflicting suffixes among them, come back unchanged.
  EXPECT_EQ(RouteModelContexts("codex", models), models);
}

}  // namespace
}  // namespace darovidiz::acp

namespace darovidiz::acp {
namespace {

// Parses a result that is expected to be good. It uses EXPECT because a gtest ASSERT cannot be
// used in a function that returns a value; after a failure it returns no rows, so a caller that
// indexes the result needs a fixture that parses.
std::vector<ConfigOption> RowsOf(const std::string& result) {
  auto rows = ParseConfigOptions(result);
  EXPECT_TRUE(rows.has_value()) << result << ": " << rows.error().Message();
  return rows.value_or(std::vector<ConfigOption>{});
}

// Every member of a row is read: its name, description, any current value, and the digests
// and plain mark of its shape.
TEST(ConfigRows, MembersAndCurrentValues) {
  // Variants are equal just when they hold the same alternative, so a case also checks the kind:
  // true must arrive as a boolean and "x" as a string, while the object and 1.5 stay OtherValue. A
  // row with neither member ends up with a null OtherValue.
  struct Case {
    std::string row;
    ConfigCurrent current;
  } cases[] = {
      {R"({"id":"a","name":"A","currentValue":"x"})", std::string("x")},
      {R"({"id":"a","name":"A","currentValue":null,"current_value":"y"})", std::string("y")},
      {R"({"id":"a","name":"A","current_value":true})", true},
      {R"({"id":"a","name":"A"})", OtherValue{canonical::Value(canonical::Null{})}},
      {R"({"id":"a","name":"A","currentValue":{"k":[1,2]}})",
       OtherValue{canonical::DecodeLenient(R"({"k":[1,2]})", {false}).value()}},
      {R"({"id":"a","name":"A","currentValue":1.5})", OtherValue{canonical::Value(1.5)}},
  };
  for (const Case& c : cases) {
    const std::vector<ConfigOption> rows = RowsOf(R"({"configOptions":[)" + c.row + "]}");
    ASSERT_EQ(rows.size(), 1u) << c.row;
    EXPECT_EQ(rows[0].current, c.current) << c.row;
    EXPECT_EQ(rows[0].display_name, "A");
    // A SHA-256 is 32 bytes, so 64 hex digits. The digest is there even for these rows, which have
    // no type and no options.
    EXPECT_EQ(rows[0].availability_sha256.size(), 64u);
  }
  const std::vector<ConfigOption> rows = RowsOf(
      R"({"configOptions":[{"id":"e","name":"Effort","description":"How hard","type":"select",)"
      R"("category":"effort","currentValue":"low","options":[{"value":"low"}]}]})");
  EXPECT_EQ(rows[0].description, "How hard");
  // The row qualifies because its members are the standard ones with string values, it has one
  // spelling of the current value, and its single choice is plain.
  EXPECT_TRUE(rows[0].plain_control_row);
}

// The digests: equal for copies that differ only in the current value, or (context-independent)
// only in the context their choices report; the digest is SHA-256 over the sorted compact JSON.
TEST(ConfigRows, ShapeDigests) {
  // The argument current is the text of one or more whole members, so a case can give either
  // spelling or both; limit is a bare JSON number.
  auto row = [](const std::string& current, const std::string& limit) {
    return R"({"configOptions":[{"id":"model","name":"Model","type":"select",)" + current +
           R"(,"options":[{"value":"a","name":"A","_meta":{"contextLimit":)" + limit +
           R"(,"other":"<&>"}},{"value":"b"}]}]})";
  };
  const ConfigOption a = RowsOf(row(R"("currentValue":"a")", "1000"))[0];
  const ConfigOption b = RowsOf(row(R"("currentValue":"b")", "1000"))[0];
  const ConfigOption c = RowsOf(row(R"("currentValue":"a")", "2000"))[0];
  const ConfigOption both = RowsOf(row(R"("currentValue":"a","current_value":"a")", "1000"))[0];
  const ConfigOption both_b = RowsOf(row(R"("currentValue":"b","current_value":"a")", "1000"))[0];
  EXPECT_EQ(a.availability_sha256, b.availability_sha256);
  EXPECT_EQ(a.context_independent_sha256, b.context_independent_sha256);
  // A contextLimit of 1000 against 2000 changes the availability digest, while the next line shows
  // the context-independent one unmoved.
  EXPECT_NE(a.availability_sha256, c.availability_sha256);
  EXPECT_EQ(a.context_independent_sha256, c.context_independent_sha256);
  // With both spellings of the current value, both count.
  EXPECT_NE(both.availability_sha256, both_b.availability_sha256);
  // The two digests differ because the contextLimit is in the hashed text of one and not the
  // other; the "other" member beside it stays in both.
  EXPECT_NE(a.availability_sha256, a.context_independent_sha256);

  // An independent digest of the same form.
  const std::optional<std::string> want = platform::oracle::RunPython(R"(
import hashlib, json
row = {"id":"model","name":"Model","type":"select",
       "options":[{"value":"a","name":"A","_meta":{"contextLimit":1000,"other":"<&>"}},{"value":"b"}]}
text = json.dumps(row, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
print(hashlib.sha256(text.encode()).hexdigest(), end="")
)");
  // Without an answer from Python the test fails here instead of passing with the digest
  // unchecked.
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(a.availability_sha256, *want);
}

// The context-independent digest against an independent one: the row without its current value,
// each choice (grouped or flat) without the capacities and resolved model its "_meta" reports,
// emptied objects left out.
TEST(ConfigRows, ContextIndependentDigestOracle) {
  // Shows how far the stripping goes. Choice a keeps "other" and the "note" inside its context
  // object. Choice b's "_meta" holds nothing but a capacity, so the whole "_meta" disappears.
  // Choice c loses its emptied context object and keeps "x".
  const std::string grouped =
      R"({"id":"model","name":"Model","type":"select","currentValue":"a","options":[)"
      R"({"group":"g1","name":"G1","options":[{"value":"a","name":"A","_meta":{"contextLimit":1000,)"
      R"("totalContextTokens":1000,"other":"<x>","vantorel_model_context_v1":)"
      R"({"context_window_tokens":1000,"resolved_model_id":"r-a","note":"n"}}},)"
      R"({"value":"b","_meta":{"contextLimit":5}}]},)"
      R"({"group":"g2","name":"G2","options":[{"value":"c","_meta":{"vantorel_model_context_v1":)"
      R"({"resolved_model_id":"r-c"},"x":1.5}}]}]})";
  // Uses the "current_value" spelling, which is dropped as well when it stands alone.
  // "contextWindows" stays in the hashed text, unlike "contextLimit", and a "_meta" or context
  // member that is not an object is left as it is. The U+2028 in the name must be written as an
  // escape.
  const std::string flat =
      R"({"id":"model","name":"Model \u2028 & more","type":"select","current_value":"a",)"
      R"("extra":[1,{"k":null}],"options":[{"value":"a","_meta":{"contextLimit":1000,)"
      R"("contextWindows":[1000,2000]}},{"value":"b","_meta":"text"},)"
      R"({"value":"c","_meta":{"vantorel_model_context_v1":5}}]})";
  // Keys that need escapes (a quote, a backslash, a control byte), others beyond ASCII or
  // escaped only in the digested text, on the row, a choice and its "_meta".
  const std::string keyed =
      R"({"id":"k","name":"K","type":"select","currentValue":"a","q\"k":1,"\u0001c":"x",)"
      R"("ключ":"v","a<b":2,"options":[{"value":"a","n\\e":"y","_meta":{"m\"x":1,)"
      R"("\t":[true],"contextLimit":5}}]})";
  for (const std::string& row : {grouped, flat, keyed}) {
    // Names the row in the output of a failure below, including one reported inside RowsOf.
    SCOPED_TRACE(row);
    const ConfigOption parsed = RowsOf(R"({"configOptions":[)" + row + "]}")[0];
    const std::optional<std::string> want = platform::oracle::RunPython(R"(
import hashlib, json, sys
row = json.loads(sys.argv[1])
if ("currentValue" in row) != ("current_value" in row):
    row.pop("currentValue", None); row.pop("current_value", None)
def strip(choice):
    meta = choice.get("_meta")
    if not isinstance(meta, dict): return choice
    meta = {k: v for k, v in meta.items() if k not in ("totalContextTokens", "contextLimit")}
    v1 = meta.get("vantorel_model_context_v1")
    if isinstance(v1, dict):
        v1 = {k: v for k, v in v1.items() if k not in ("context_window_tokens", "resolved_model_id")}
        if v1: meta["vantorel_model_context_v1"] = v1
        else: del meta["vantorel_model_context_v1"]
    choice = dict(choice)
    if meta: choice["_meta"] = meta
    else: del choice["_meta"]
    return choice
out = []
for item in row["options"]:
    if isinstance(item, dict) and "group" in item and isinstance(item.get("options"), list):
        item = dict(item); item["options"] = [strip(c) if isinstance(c, dict) else c for c in item["options"]]
        out.append(item)
    elif isinstance(item, dict):
        out.append(strip(item))
    else:
        out.append(item)
row["options"] = out
text = json.dumps(row, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
text = text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")
print(hashlib.sha256(text.encode()).hexdigest(), end="")
)",
                                                                        {row});
    ASSERT_TRUE(want.has_value());
    // Python decodes the same row text, passed as an argument, and writes it out again, so fixture
    // numbers must survive that unchanged. A 2.50 would come back as 2.5, while the digest takes
    // numbers as written, and the two would differ.
    EXPECT_EQ(parsed.context_independent_sha256, *want);
  }
}

// Numbers keep their text where they are read as capacities and wherever no binary64 holds them.
TEST(ConfigRows, ExactNumbers) {
  const canonical::Value decoded =
      DecodeModelCatalog(R"({"big":1e400,"f":2.50,"_meta":{"contextLimit":2.0e9,"x":1.0}})")
          .value();
  // Before normalization the numbers come back exactly as written, 2.50 with its final zero. The
  // members are sorted by byte, which puts "_meta" before "big".
  EXPECT_EQ(canonical::Encode(decoded).value(),
            R"({"_meta":{"contextLimit":2.0e9,"x":1.0},"big":1e400,"f":2.50})");
  const canonical::Value normal = NormalizeCatalogNumbers(decoded);
  // Just "f" changes its text: 2.50 becomes a float, written as 2.5. "contextLimit" is a capacity
  // and keeps 2.0e9, and 1e400 is beyond the largest binary64, about 1.8e308, so it remains text.
  EXPECT_EQ(canonical::Encode(normal).value(),
            R"({"_meta":{"contextLimit":2.0e9,"x":1.0},"big":1e400,"f":2.5})");
  // The encoded text of "big" is the same before and after, so the kind of the value is checked
  // directly.
  EXPECT_TRUE(normal.AsObject().Find("big")->IsNumberText());
  EXPECT_TRUE(normal.AsObject().Find("f")->IsFloat());
  // A row's choice reports its window from the exact text.
  const std::vector<ConfigOption> rows =
      RowsOf(R"({"configOptions":[{"id":"model","name":"M","currentValue":"a","x":1e400,)"
             R"("options":[{"value":"a","_meta":{"contextLimit":2.0e9}}]}]})");
  // 2.0e9 is read as a whole number of tokens in spite of its point and exponent. The 1e400
  // elsewhere on the row does not get the row refused.
  EXPECT_EQ(rows[0].choices[0].context_window_tokens, 2'000'000'000);
}

// What a result may not be: a repeated member name, data after it, not an object.
TEST(ConfigRows, RefusedResults) {
  // A name repeated inside a row is a fault of the whole result, so it gets the acknowledgement
  // error and not the "acp: malformed config option" of the row rules.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"configOptions":[],"configOptions":[]})", "acp: malformed config acknowledgement"},
      {R"({"configOptions":[{"id":"a","name":"A","name":"B"}]})",
       "acp: malformed config acknowledgement"},
      {R"({} [])", "acp: malformed config acknowledgement"},
      {R"({"configOptions":[{"id":"grok-prompt-mode","name":"G","currentValue":"default"}]})",
       "acp: reserved Host configuration identifier"},
      {R"({"configOptions":[{"id":"acp-gemini-session-model","name":"G","currentValue":"a"}]})",
       "acp: reserved Host configuration identifier"},
  };
  for (const auto& [result, message] : cases) {
    auto got = ParseConfigOptions(result);
    ASSERT_FALSE(got.has_value()) << result;
    EXPECT_EQ(got.error().Message(), message) << result;
  }
  auto trailing = DecodeModelCatalog("{} x");
  ASSERT_FALSE(trailing.has_value());
  // The "x" after the object is not JSON itself, yet it is reported as trailing data and not as a
  // syntax error.
  EXPECT_EQ(trailing.error().Message(), "acp: trailing model catalog data");
  // A null result becomes an empty object, so callers can look members up without testing for null
  // first.
  EXPECT_TRUE(DecodeModelCatalog("null").value().IsObject());
  EXPECT_FALSE(DecodeModelCatalog(R"({"a":1,"a":2})").has_value());
}

// An acknowledgement holds a selection only with its type: false is not "false".
TEST(ConfigRows, AcknowledgementTypes) {
  const std::vector<ConfigOption> rows = RowsOf(
      R"({"configOptions":[{"id":"b","name":"B","type":"boolean","currentValue":false},)"
      R"({"id":"s","name":"S","currentValue":"false"},{"id":"n","name":"N","currentValue":0}]})");
  // Rows that the config does not name are not judged: {"b": false} passes whatever "s" and "n"
  // hold. The number 0 does not match the string "0", and a key without a row fails instead of
  // being ignored.
  struct Case {
    Config config;
    bool ok;
  } cases[] = {
      {{{"b", false}}, true},
      {{{"b", std::string("false")}}, false},
      {{{"s", std::string("false")}}, true},
      {{{"s", false}}, false},
      {{{"n", std::string("0")}}, false},
      {{{"missing", true}}, false},
      {{{"b", false}, {"s", std::string("false")}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(AssertConfigAck(rows, c.config).has_value(), c.ok);
  std::vector<ConfigOption> twice = rows;
  twice.push_back(rows[0]);
  // The wanted config is empty, so the repeated id alone must make the check fail.
  auto dup = AssertConfigAck(twice, {});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "acp: duplicate config option");
  // A copy is the rows' own.
  std::vector<ConfigOption> copy = CloneConfigOptions(rows);
  EXPECT_EQ(copy, rows);
  // If the copy shared storage with rows, this write would show in both and they would still
  // compare equal.
  copy[0].values.push_back("x");
  EXPECT_NE(copy, rows);
}

// The effort selector passes a failing candidate over.
TEST(ConfigRows, EffortCandidatesPassedOver) {
  // Sends the rows through the parser first, so this helper can try just those faults that the
  // parser lets through.
  auto effort = [](const std::string& rows) {
    return EffortCapability(RowsOf(R"({"configOptions":[)" + rows + "]}"));
  };
  const std::string repeated = R"({"id":"effort","name":"E","type":"select","currentValue":"low",)"
                               R"("options":[{"group":"a","name":"A","options":[{"value":"low"}]},)"
                               R"({"group":"b","name":"B","options":[{"value":"high"}]}]})";
  const std::string valid =
      R"({"id":"reasoning_effort","name":"R","type":"select","currentValue":"high",)"
      R"("options":[{"value":"low"},{"value":"high"}]})";
  // The parser takes "low " as sent, but a space lies outside U+0021 to U+007E, so the selector
  // does not accept it as a safe value.
  const std::string spaced = R"({"id":"effort","name":"E","type":"select","currentValue":"low ",)"
                             R"("options":[{"value":"low "}]})";
  const std::string boolean = R"({"id":"effort","name":"E","type":"boolean","currentValue":true})";
  // Grouped choices are no obstacle: their values flatten to "low" and "high", and the first row
  // is taken.
  EXPECT_EQ(effort(repeated).id, "effort");
  EXPECT_EQ(effort(spaced + "," + valid).id, "reasoning_effort");
  EXPECT_EQ(effort(boolean + "," + valid).current, "high");
  // With no candidate left the id is empty, which is how a caller learns that there is no effort
  // row.
  EXPECT_EQ(effort(spaced).id, "");
  // Two effort rows whose values repeat inside each row: the first is passed over.
  std::vector<ConfigOption> rows = RowsOf(R"({"configOptions":[)" + valid + "]}");
  ConfigOption bad = rows[0];
  bad.id = "effort";
  // Set by hand after parsing, because the parser refuses a row with repeated values.
  bad.values = {"low", "low"};
  // Placed in front so that the bad row is met first; after the valid row it would not be reached.
  rows.insert(rows.begin(), bad);
  EXPECT_EQ(EffortCapability(rows).id, "reasoning_effort");
}

// The Devin speed row rule.
TEST(ConfigRows, DevinSpeed) {
  auto rows = [](const std::string& row) { return RowsOf(R"({"configOptions":[)" + row + "]}"); };
  // Builds a speed row from a letter code for its values: s is "standard", f is "fast" and another
  // letter is "turbo". For example, "sft" gives three choices, one of them outside the permitted
  // pair.
  auto speed = [](const std::string& category, const std::string& values,
                  const std::string& current) {
    std::string options;
    for (char v : values)
      options += std::string(options.empty() ? "" : ",") + (v == 's'   ? R"({"value":"standard"})"
                                                            : v == 'f' ? R"({"value":"fast"})"
                                                                       : R"({"value":"turbo"})");
    return R"({"id":"speed","name":"Speed","type":"select","category":")" + category +
           R"(","currentValue":")" + current + R"(","options":[)" + options + "]}";
  };
  struct Case {
    std::string rows;
    // Whether the switch is offered, which takes both values: the row with "s" alone is well
    // formed and still expects false.
    bool capability;
    // Whether a selection succeeds with the switch off and with it on. Without a row, or with "s"
    // alone, off succeeds because there is nothing to change, and on fails. A malformed row, such
    // as one of another category, without "standard" or with current "turbo", fails both ways.
    bool off_ok, on_ok;
    bool twice = false;  // the row listed twice
  } cases[] = {
      {"", false, true, false},
      {speed("model_config", "sf", "standard"), true, true, true},
      {speed("model_config", "s", "standard"), false, true, false},
      {speed("other", "sf", "standard"), false, false, false},
      {speed("model_config", "sft", "standard"), false, false, false},
      {speed("model_config", "f", "fast"), false, false, false},
      {speed("model_config", "sf", "turbo"), false, false, false},
      {speed("model_config", "sf", "standard"), false, false, false, true},
  };
  for (const Case& c : cases) {
    std::vector<ConfigOption> r = c.rows.empty() ? std::vector<ConfigOption>{} : rows(c.rows);
    // Repeated after parsing, because the parser itself refuses two rows with one id.
    if (c.twice) r.push_back(r[0]);
    EXPECT_EQ(DevinSpeedCapability(r), c.capability) << c.rows;
    EXPECT_EQ(DevinSpeedSelection(r, false).has_value(), c.off_ok) << c.rows;
    auto on = DevinSpeedSelection(r, true);
    EXPECT_EQ(on.has_value(), c.on_ok) << c.rows;
    // Two questions in one: on says whether the selection succeeded, and *on whether it names
    // something to set.
    if (on && *on) {
      EXPECT_EQ(**on, (std::pair<std::string, std::string>{"speed", "fast"}));
    }
    if (!on) {
      EXPECT_EQ(on.error().Message(), "acp: selected Devin model speed is unavailable");
    }
  }
}

}  // namespace
}  // namespace darovidiz::acp
