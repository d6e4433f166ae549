#include "acp/connection/interactions.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"

namespace darovidiz::acp {
namespace {

canonical::Value JSON(const std::string& text) { return canonical::DecodeLenient(text).value(); }

std::string Options(int n, const std::string& kind = "allow_once") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"optionId":"o)") + std::to_string(i) +
           R"(","name":"Option )" + std::to_string(i) + R"(","kind":")" + kind + "\"}";
  }
  return out + "]";
}

std::string Permission(const std::string& options, const std::string& title = "\"Run ls\"") {
  return R"({"sessionId":"s-1","toolCall":{"toolCallId":"c1","title":)" + title +
         R"(},"options":)" + options + "}";
}

TEST(ParseInteraction, Permissions) {
  for (const char* method : {"session/request_permission", "session/requestPermission"}) {
    auto got = ParseInteraction(method, Permission(Options(16)));
    ASSERT_TRUE(got.has_value()) << method;
    EXPECT_EQ(got->session_id, "s-1");
    EXPECT_EQ(got->interaction.kind, "permission");
    EXPECT_EQ(got->interaction.message, "Run ls");
    ASSERT_EQ(got->interaction.options.size(), 16u);
    EXPECT_EQ(got->interaction.options[3], (InteractionOption{"o3", "Option 3", "allow_once", ""}));
  }
  const std::string refused[] = {
      Permission(Options(17)),
      Permission(Options(0)),
      Permission(Options(1, "allow_never")),
      Permission(
          R"([{"optionId":"a","name":"A","kind":"allow_once"},{"optionId":"a","name":"B","kind":"reject_once"}])"),
      Permission(R"([{"optionId":"","name":"A","kind":"allow_once"}])"),
      Permission(Options(1), "\"\""),
      Permission(Options(1), "\"esc\\u001b\""),
      Permission(Options(1), "1"),
      R"({"sessionId":"","toolCall":{"title":"t"},"options":)" + Options(1) + "}",
      R"({"toolCall":{"title":"t"},"options":)" + Options(1) + "}",
      R"({"sessionId":")" + std::string(1025, 's') + R"(","toolCall":{"title":"t"},"options":)" +
          Options(1) + "}",
      "[]",
  };
  for (const std::string& p : refused) {
    auto got = ParseInteraction("session/request_permission", p);
    ASSERT_FALSE(got.has_value()) << p.substr(0, 120);
    EXPECT_TRUE(errors::Is(got.error(), kErrInvalidInteractionResponse));
  }
  EXPECT_FALSE(ParseInteraction("session/prompt", Permission(Options(1))).has_value());
  std::string huge = Permission(Options(1), "\"" + std::string(70000, 'x') + "\"");
  EXPECT_FALSE(ParseInteraction("session/request_permission", huge).has_value());
}

std::string Form(const std::string& schema, const std::string& mode = R"("mode":"form",)") {
  return R"({"sessionId":"s-1",)" + mode + R"("message":"Pick","requestedSchema":)" + schema + "}";
}

TEST(ParseInteraction, FormFields) {
  auto got = ParseInteraction("elicitation/create", Form(R"({"type":"object",
      "additionalProperties":false,"required":["b"],"_meta":{"x":1},"properties":{
      "b":{"type":"string","title":"Colour","description":"pick one","oneOf":[
        {"const":"red","title":"Red"},{"const":"blue","description":"Blue sky"}],"default":"red"},
      "a":{"type":"boolean","title":"","default":false},
      "c":{"type":"array","items":{"type":"string","enum":["x","y"],"enumNames":["Ex","Why"]}},
      "d":{"type":"string","enum":["p","q"],"enumNames":"ignored"},
      "e":{"type":"string","default":""}}})"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->interaction.kind, "form");
  EXPECT_EQ(got->interaction.message, "Pick");
  const std::vector<InteractionField> want{
      {"a", "a", "", "boolean", false, {}},
      {"b",
       "Colour",
       "pick one",
       "string",
       true,
       {{"red", "Red", "", ""}, {"blue", "blue", "", "Blue sky"}}},
      {"c", "c", "", "array", false, {{"x", "Ex", "", ""}, {"y", "Why", "", ""}}},
      {"d", "d", "", "string", false, {{"p", "p", "", ""}, {"q", "q", "", ""}}},
      {"e", "e", "", "string", false, {}},
  };
  EXPECT_EQ(got->interaction.fields, want);
  auto empty = ParseInteraction("elicitation/create", Form(R"({"type":"object","properties":{}})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->interaction.fields.empty());
}

TEST(ParseInteraction, RefusedForms) {
  auto schema = [](const std::string& props, const std::string& extra = "") {
    return R"({"type":"object")" + extra + R"(,"properties":{"p":)" + props + "}}";
  };
  const std::string refused[] = {
      Form(schema(R"({"type":"string"})"), ""),                  // no mode
      Form(schema(R"({"type":"string"})"), R"("mode":"url",)"),  // another mode
      Form(schema(R"({"type":"string","oneOf":[{"const":"a"}],"enum":["a"]})")),
      Form(schema(R"({"type":"boolean","enum":["a"]})")),
      Form(schema(R"({"type":"integer"})")),
      Form(schema(R"({"type":"string","items":{"type":"string"}})")),
      Form(schema(R"({"type":"array","items":{"type":"string"}})")),
      Form(schema(R"({"type":"string","format":"email"})")),
      Form(schema(R"({"type":"string","enum":["a","b"],"enumNames":["A"]})")),
      Form(schema(R"({"type":"string","enum":["a"],"default":""})")),
      Form(schema(R"({"type":"array","items":{"enum":["a"]},"default":["a"]})")),
      Form(schema(R"({"type":"array","items":{"type":"number","enum":["a"]}})")),
      Form(schema(R"({"type":"string","enum":["a","a"]})")),
      Form(schema(R"({"type":"string","enum":[]})")),
      Form(schema(R"({"type":"string","oneOf":[{"const":"a","extra":1}]})")),
      Form(schema(R"({"type":"boolean","default":"yes"})")),
      Form(schema(R"({"type":"string"})", R"(,"additionalProperties":true)")),
      Form(schema(R"({"type":"string"})", R"(,"additionalProperties":null)")),
      Form(schema(R"({"type":"string"})", R"(,"required":null)")),
      Form(schema(R"({"type":"string"})", R"(,"required":["p","p"])")),
      Form(schema(R"({"type":"string"})", R"(,"required":["q"])")),
      Form(schema(R"({"type":"string"})", R"(,"title":"x")")),
      Form(R"({"type":"array","properties":{}})"),
      Form(R"({"type":"object"})"),
  };
  for (const std::string& p : refused) {
    EXPECT_FALSE(ParseInteraction("elicitation/create", p).has_value()) << p;
  }
}

TEST(InteractionResult, Table) {
  Interaction perm;
  perm.kind = "permission";
  perm.options = {{"yes", "Yes", "allow_once", ""}};
  Interaction form = ParseInteraction("elicitation/create", Form(R"({"type":"object",
      "required":["c","t"],"properties":{
      "c":{"type":"array","items":{"enum":["x","y"]}},
      "t":{"type":"string"},
      "b":{"type":"boolean"},
      "k":{"type":"string","enum":["p","q"]}}})"))
                         ->interaction;
  struct Case {
    const Interaction* in;
    std::string action, option, content;  // content: JSON text, "" for none
    std::string want;                     // the result's JSON, "" for a refusal
  } cases[] = {
      {&perm, "cancel", "", "", R"({"outcome":{"outcome":"cancelled"}})"},
      {&perm, "select", "yes", "", R"({"outcome":{"optionId":"yes","outcome":"selected"}})"},
      {&perm, "select", "yes", "{}", R"({"outcome":{"optionId":"yes","outcome":"selected"}})"},
      {&perm, "select", "no", "", ""},
      {&perm, "select", "", "", ""},
      {&perm, "cancel", "yes", "", ""},
      {&perm, "select", "yes", R"({"a":1})", ""},
      {&perm, "accept", "", "", ""},
      {&form, "decline", "", "", R"({"action":"decline"})"},
      {&form, "cancel", "", "{}", R"({"action":"cancel"})"},
      {&form, "decline", "", R"({"t":"x"})", ""},
      {&form, "accept", "x", R"({"c":[],"t":""})", ""},
      {&form, "select", "", "", ""},
      {&form, "accept", "", R"({"c":[],"t":""})",
       R"({"action":"accept","content":{"c":[],"t":""}})"},
      {&form, "accept", "", R"({"c":["y","x"],"t":"hi","b":true,"k":"q"})",
       R"({"action":"accept","content":{"b":true,"c":["y","x"],"k":"q","t":"hi"}})"},
      {&form, "accept", "", R"({"c":[]})", ""},                    // t is required
      {&form, "accept", "", R"({"c":[],"t":"","z":1})", ""},       // unknown field
      {&form, "accept", "", R"({"c":[],"t":"","b":1})", ""},       // number for boolean
      {&form, "accept", "", R"({"c":["x","x"],"t":""})", ""},      // repeated item
      {&form, "accept", "", R"({"c":["x","y","x"],"t":""})", ""},  // more than options
      {&form, "accept", "", R"({"c":["z"],"t":""})", ""},          // not an option
      {&form, "accept", "", R"({"c":[],"t":"","k":"r"})", ""},     // not an option
  };
  for (const Case& c : cases) {
    const canonical::Value content = c.content.empty() ? canonical::Value() : JSON(c.content);
    auto got = InteractionResult(c.action, c.option, content, *c.in);
    const std::string label = c.in->kind + " " + c.action + " " + c.option + " " + c.content;
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_TRUE(errors::Is(got.error(), kErrInvalidInteractionResponse)) << label;
    } else {
      ASSERT_TRUE(got.has_value()) << label;
      EXPECT_EQ(jsonrpc::Encode(*got).value(), c.want) << label;
    }
  }
  EXPECT_EQ(jsonrpc::Encode(CancelResult(perm)).value(), R"({"outcome":{"outcome":"cancelled"}})");
  EXPECT_EQ(jsonrpc::Encode(CancelResult(form)).value(), R"({"action":"cancel"})");
}

}  // namespace
}  // namespace darovidiz::acp
