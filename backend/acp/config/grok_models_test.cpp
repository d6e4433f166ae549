/*
 * Checks how GrokNativeModels turns a decoded model state into a list of models, and how
 * ReportedContextInteger reads single numbers. Small builders assemble the JSON text, Exact
 * decodes it, and the tests compare either the error message or the resulting models. One table
 * runs through limits and malformed states, a second test compares model fields, and a third
 * covers the forms a capacity can take. Error messages are matched in full, so rewording one in
 * the parser breaks the table.
 */
#include "acp/config/grok_models.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

// Turning numbers_as_float off keeps numbers from being decoded as doubles, which could round a
// capacity before it is checked. The result is unwrapped without a check, so the text must decode
// even where a case expects the model parser to refuse it.
canonical::Value Exact(const std::string& text) {
  canonical::LenientOptions exact;
  exact.numbers_as_float = false;
  return canonical::DecodeLenient(text, exact).value();
}

// The ids run from m0 to m(n-1) without repeats, so in the 128 and 129 cases the count alone
// decides. Zero gives an empty string, which State turns into an empty list.
std::string Entries(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += std::string(i ? "," : "") + R"({"modelId":"m)" + std::to_string(i) + R"("})";
  return s;
}

// The entries go in as raw JSON text, so a case can pass something that is not an object, such as
// "m0" in quotes. The default current id matches the first id Entries makes; a case with other ids
// must pass its own when it expects to get past the current-model check.
std::string State(const std::string& entries, const std::string& current = "m0") {
  return R"({"currentModelId":")" + current + R"(","availableModels":[)" + entries + "]}";
}

// Windows(3) gives [1000,2000,3000]. The values are distinct and far below the largest capacity,
// so 16 against 17 windows tests the count alone.
std::string Windows(int n) {
  std::string s = "[";
  for (int i = 1; i <= n; ++i) s += std::string(i > 1 ? "," : "") + std::to_string(i * 1000);
  return s + "]";
}

// An empty error means the state must be accepted, and only then is the model count compared. Some
// cases also fix the order of checks: the 161-character id is not the current model m0 either, yet
// the identity message is expected, so identities are judged before the current model.
TEST(GrokNativeModels, CatalogTable) {
  const std::string efforts =
      R"("supportsReasoningEffort":true,"reasoningEfforts":[{"value":"low"},{"value":"high"}])";
  struct Case {
    std::string name, state, error;
    // Refused cases leave this out, as it is not read for them.
    size_t models = 0;
  } cases[] = {
      {"128 entries", State(Entries(128)), "", 128},
      {"129 entries", State(Entries(129)), "acp: invalid Grok native model catalog"},
      {"no entries", State(""), "acp: invalid Grok native model catalog"},
      {"not an object", "[]", "acp: missing Grok native model state"},
      {"catalog not a list", R"({"currentModelId":"m0","availableModels":{}})",
       "acp: invalid Grok native model catalog"},
      {"repeated id", State(R"({"modelId":"m0"},{"modelId":"m0"})"),
       "acp: invalid Grok native model identity"},
      {"entry not an object", State(R"("m0")"), "acp: invalid Grok native model identity"},
      {"161-character id", State(R"({"modelId":"m)" + std::string(160, 'a') + R"("})"),
       "acp: invalid Grok native model identity"},
      {"160-character id",
       State(R"({"modelId":"m)" + std::string(159, 'a') + R"("})", "m" + std::string(159, 'a')), "",
       1},
      {"id beginning with a dot", State(R"({"modelId":".m0"})", ".m0"),
       "acp: invalid Grok native model identity"},
      {"current model not listed", State(Entries(2), "m9"),
       "acp: unproved Grok native current model"},
      {"current model not a string", R"({"currentModelId":1,"availableModels":[{"modelId":"1"}]})",
       "acp: unproved Grok native current model"},
      {"efforts on without options",
       State(R"({"modelId":"m0","_meta":{"supportsReasoningEffort":true}})"),
       "acp: missing Grok native effort options"},
      {"default effort not offered",
       State(R"({"modelId":"m0","_meta":{)" + efforts + R"(,"reasoningEffort":"medium"}})"),
       "acp: unproved Grok native default effort"},
      {"no default effort", State(R"({"modelId":"m0","_meta":{)" + efforts + "}}"),
       "acp: unproved Grok native default effort"},
      {"repeated effort",
       State(R"({"modelId":"m0","_meta":{"supportsReasoningEffort":true,"reasoningEfforts":[)"
             R"({"value":"low"},{"value":"low"}],"reasoningEffort":"low"}})"),
       "acp: invalid Grok native effort option"},
      {"effort entry not an object",
       State(R"({"modelId":"m0","_meta":{"supportsReasoningEffort":true,"reasoningEfforts":[)"
             R"("low"],"reasoningEffort":"low"}})"),
       "acp: invalid Grok native effort option"},
      {"17 efforts",
       State(R"({"modelId":"m0","_meta":{"supportsReasoningEffort":true,"reasoningEfforts":[)" +
             [] {
               std::string s;
               // Makes e0 to e16, all distinct and with the default e0 among them, so the count of
               // 17 is the one thing wrong. The expected message is the same as for a model with
               // no options.
               for (int i = 0; i < 17; ++i)
                 s += std::string(i ? "," : "") + R"({"value":"e)" + std::to_string(i) + R"("})";
               return s;
             }() +
             R"(],"reasoningEffort":"e0"}})"),
       "acp: missing Grok native effort options"},
      {"malformed entry meta", State(R"({"modelId":"m0","_meta":5})"),
       "acp: malformed model context metadata"},
      {"conflicting capacities",
       State(R"({"modelId":"m0","_meta":{"totalContextTokens":1000,"contextLimit":2000}})"),
       "acp: invalid or conflicting reported model context capacity"},
      {"capacity 0", State(R"({"modelId":"m0","_meta":{"contextLimit":0}})"),
       "acp: invalid or conflicting reported model context capacity"},
      {"versioned metadata not an object",
       State(R"({"modelId":"m0","_meta":{"vantorel_model_context_v1":[]}})"),
       "acp: malformed versioned model context metadata"},
      {"default window not listed",
       State(R"({"modelId":"m0","_meta":{"contextLimit":5000,"contextWindows":[1000,2000]}})"),
       "acp: Grok context default is not advertised"},
      {"window 0", State(R"({"modelId":"m0","_meta":{"contextWindows":[0]}})"),
       "acp: invalid Grok context option"},
      {"window over the bound",
       State(R"({"modelId":"m0","_meta":{"contextWindows":[2000000001]}})"),
       "acp: invalid Grok context option"},
      {"window repeated", State(R"({"modelId":"m0","_meta":{"contextWindows":[1000,1000]}})"),
       "acp: invalid Grok context option"},
      {"window not a number", State(R"({"modelId":"m0","_meta":{"contextWindows":["1000"]}})"),
       "acp: invalid Grok context option"},
      {"no windows", State(R"({"modelId":"m0","_meta":{"contextWindows":[]}})"),
       "acp: invalid Grok context options"},
      {"16 windows", State(R"({"modelId":"m0","_meta":{"contextWindows":)" + Windows(16) + "}}"),
       "", 1},
      {"17 windows", State(R"({"modelId":"m0","_meta":{"contextWindows":)" + Windows(17) + "}}"),
       "acp: invalid Grok context options"},
  };
  for (const Case& c : cases) {
    // A default window must be among the advertised ones: contextLimit 5000 with windows 1000 and
    // 2000 is refused here, while grok-mini in the next test reports 64000 and lists it.
    errors::Result<std::vector<Model>> got = GrokNativeModels(Exact(c.state));
    if (!c.error.empty()) {
      // Stops the whole test, since the next line reads an error that an accepted state does not
      // have.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a success.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->size(), c.models) << c.name;
  }
}

// The three entries differ on purpose: one fully described, one with wrongly typed fields that
// must be ignored, and one whose window comes from the versioned record alone. The first two are
// compared as whole models, so a field filled in unexpectedly fails too.
TEST(GrokNativeModels, FieldsOfEachModel) {
  const std::string state = R"({"currentModelId":"grok-4","availableModels":[)"
                            R"({"modelId":"grok-4","name":"Grok 4","_meta":{)"
                            R"("totalContextTokens":256000,"contextWindows":[128000,256000],)"
                            R"("supportsReasoningEffort":true,"reasoningEffort":"high",)"
                            R"("reasoningEfforts":[{"value":"low"},{"value":"high"}]}},)"
                            R"({"modelId":"grok-code","name":7,"_meta":{)"
                            R"("supportsReasoningEffort":"true","reasoningEfforts":"x"}},)"
                            R"({"modelId":"grok-mini","_meta":{"contextWindows":[64000,32000],)"
                            R"("vantorel_model_context_v1":{"context_window_tokens":64000.0}}}]})";
  errors::Result<std::vector<Model>> got = GrokNativeModels(Exact(state));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  Model want0;
  want0.id = "grok-4";
  want0.display_name = "Grok 4";
  want0.efforts = {"low", "high"};
  want0.default_effort = "high";
  // The capacity is the second window listed, so the default need not be the first option.
  want0.context_window_tokens = 256000;
  want0.context_window_options = {128000, 256000};
  EXPECT_EQ((*got)[0], want0);
  // Efforts are on only for the boolean true; a name that is not a text is no display name.
  Model want1;
  want1.id = "grok-code";
  // A model without effort support still offers one effort, "none", which is also its default. The
  // text "true" does not switch support on, and the malformed reasoningEfforts beside it raises no
  // error.
  want1.efforts = {"none"};
  want1.default_effort = "none";
  EXPECT_EQ((*got)[1], want1);
  // Options keep their order; with no reported capacity besides the versioned one it must be
  // among them.
  EXPECT_EQ((*got)[2].context_window_tokens, 64000);
  EXPECT_EQ((*got)[2].context_window_options, (std::vector<int64_t>{64000, 32000}));
}

// Zero can stand for a refusal because an accepted capacity is at least 1. The pairs sit on either
// side of a rule: 2000000000 passes and 2000000001 does not, 1000.0 passes and 1000.5 does not.
TEST(GrokNativeModels, ContextCapacityForms) {
  const struct {
    std::string text;
    int64_t want;  // 0: refused
  } cases[] = {
      {"1", 1},          {"2000000000", 2000000000},
      {"2000000001", 0}, {"0", 0},
      {"-5", 0},         {"1000.0", 1000},
      {"1e3", 1000},     {"1000.5", 0},
      {"\"1000\"", 0},   {"true", 0},
      {"null", 0},       {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReportedContextInteger(Exact(c.text)).value_or(0), c.want) << c.text;
  }
}

}  // namespace
}  // namespace darovidiz::acp
