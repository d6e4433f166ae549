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

// A permission card says what will run, with a credential in it marked in place; a form's
// message and labels pass the same rule.
TEST(ParseInteraction, ACredentialTheOwnerWouldReadIsMarkedInPlace) {
  auto got = ParseInteraction(
      "session/request_permission",
      Permission(
          R"([{"optionId":"a","name":"Allow sk-proj-Zx81Qw72Er63Vb54","kind":"allow_once"}])",
          R"("git push https://x:ghp_Nq81Lw72Er63Ty54Ui45@git.example.org/r.git")"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->interaction.message,
            "git push https://x:[credential redacted]@git.example.org/r.git");
  EXPECT_EQ(got->interaction.options[0].label, "Allow [credential redacted]");
  auto user = ParseInteraction("session/request_permission",
                               Permission(Options(1), R"("curl https://deploy:s3cretXq9@h/x")"));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->interaction.message, "curl https://[credential redacted]@h/x");
  // Paths stay: the card must say what runs.
  auto path = ParseInteraction("session/request_permission",
                               Permission(Options(1), R"("rm -rf /home/alice/build")"));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->interaction.message, "rm -rf /home/alice/build");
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

// What the owner decides on is shown as it is: no controls but tab, line feed and carriage
// return, no bidirectional formatting, valid UTF-8. A bad title, option name or message refuses
// the request; a bad optional label falls back.
TEST(ParseInteraction, OwnerTextsAreChecked) {
  struct Case {
    std::string name, text;  // a JSON string
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain", R"("Run ls")", true},
      {"tab, line feed and carriage return", R"("a\tb\nc\rd")", true},
      {"non-ASCII", R"("Löschen – ok?")", true},
      {"a bell", R"("a\u0007b")", false},
      {"DEL", R"("a\u007fb")", false},
      {"a C1 control", R"("a\u0085b")", false},
      {"U+061C", R"("a\u061cb")", false},
      {"U+200E", R"("a\u200eb")", false},
      {"U+200F", R"("a\u200fb")", false},
      {"U+202A", R"("a\u202ab")", false},
      {"U+202E", R"("a\u202eb")", false},
      {"U+2066", R"("a\u2066b")", false},
      {"U+2069", R"("a\u2069b")", false},
      {"U+2070 is fine", R"("a\u2070b")", true},
      {"invalid UTF-8, read as U+FFFD", "\"a\xff\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        ParseInteraction("session/request_permission", Permission(Options(1), c.text)).has_value(),
        c.ok);
    const std::string option = R"([{"optionId":"o","name":)" + c.text + R"(,"kind":"allow_once"}])";
    EXPECT_EQ(ParseInteraction("session/request_permission", Permission(option)).has_value(), c.ok);
    const std::string form =
        R"({"sessionId":"s-1","mode":"form","message":)" + c.text +
        R"(,"requestedSchema":{"type":"object","properties":{"n":{"type":"string","title":)" +
        c.text + "}}}}";
    EXPECT_EQ(ParseInteraction("elicitation/create", form).has_value(), c.ok);
    // The field's title alone falls back to its name.
    const std::string titled =
        R"({"sessionId":"s-1","mode":"form","message":"m","requestedSchema":{"type":"object","properties":{"n":{"type":"string","title":)" +
        c.text + "}}}}";
    auto parsed = ParseInteraction("elicitation/create", titled);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->interaction.fields.size(), 1u);
    EXPECT_EQ(parsed->interaction.fields[0].label == "n", !c.ok);
    // An id the owner would see in place of a missing label must be an owner text too: a field
    // named, or an option valued, with what a title may not hold refuses the request.
    const std::string key = c.text.substr(1, c.text.size() - 2);
    const std::string named =
        R"({"sessionId":"s-1","mode":"form","message":"m","requestedSchema":{"type":"object","properties":{")" +
        key + R"(":{"type":"string"}}}})";
    EXPECT_EQ(ParseInteraction("elicitation/create", named).has_value(), c.ok);
    const std::string valued =
        R"({"sessionId":"s-1","mode":"form","message":"m","requestedSchema":{"type":"object","properties":{"n":{"type":"string","enum":["x",)" +
        c.text + "]}}}}";
    EXPECT_EQ(ParseInteraction("elicitation/create", valued).has_value(), c.ok);
    const std::string choice =
        R"({"sessionId":"s-1","mode":"form","message":"m","requestedSchema":{"type":"object","properties":{"n":{"type":"string","oneOf":[{"const":)" +
        c.text + "}]}}}}";
    EXPECT_EQ(ParseInteraction("elicitation/create", choice).has_value(), c.ok);
  }
}

TEST(InteractionResponse, DecodedStrictly) {
  struct Case {
    std::string name, json;
    bool ok;
    std::string option_id, content;
  };
  const std::vector<Case> cases = {
      {"a selection", R"({"request_id":"interaction_1","action":"select","option_id":"allow"})",
       true, "allow", ""},
      {"an accepted form",
       R"({"request_id":"interaction_1","action":"accept","content":{"branch":"main"}})", true, "",
       R"({"branch":"main"})"},
      {"a cancel", R"({"request_id":"interaction_1","action":"cancel"})", true, "", ""},
      {"an unknown member", R"({"request_id":"interaction_1","action":"cancel","x":1})", false, "",
       ""},
      {"no request id", R"({"action":"cancel"})", false, "", ""},
      {"an empty option id", R"({"request_id":"i","action":"select","option_id":""})", false, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeInteractionResponse("response", JSON(c.json));
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->option_id, c.option_id);
    EXPECT_EQ(got->content.IsAbsent() || got->content.IsNull()
                  ? ""
                  : canonical::Encode(got->content).value(),
              c.content);
    // Written back in the table's order, empty members left out.
    EXPECT_EQ(domain::TaggedJSON(*got).value(), c.json);
  }
}

}  // namespace
}  // namespace darovidiz::acp
