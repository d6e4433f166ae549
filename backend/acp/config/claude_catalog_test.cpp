/*
 * These tests pin how a model row becomes a catalog and how a context window is settled from a
 * report and an id suffix. Small builders paste JSON text together, Rows sends it through
 * ParseConfigOptions, and ClaudeReportedCatalog then reads the parsed rows, so parsing is
 * exercised as well. Faults in the metadata are written into the JSON, while faults in the row
 * itself are made by changing a parsed row. The context and suffix tables skip the JSON and call
 * their functions on a ModeOption or a bare id.
 */
#include "acp/config/claude_catalog.h"

#include <gtest/gtest.h>

#include <functional>

namespace darovidiz::acp {
namespace {

// A model choice whose "_meta" carries the adapter's controls (a member text; empty: none) and
// more "_meta" members.
std::string Choice(const std::string& value, const std::string& controls,
                   const std::string& more_meta = "", const std::string& name = "") {
  // The texts are pasted in without escaping, so a value or name must hold nothing JSON would
  // escape. With both metadata arguments empty the choice has no "_meta" at all; with both given,
  // a comma joins them.
  std::string meta;
  if (!controls.empty()) meta = R"("vantorel_claude_model_controls_v1":)" + controls;
  if (!more_meta.empty()) meta += (meta.empty() ? "" : ",") + more_meta;
  std::string out = R"({"value":")" + value + R"(")";
  if (!name.empty()) out += R"(,"name":")" + name + R"(","description":"About )" + name + R"(")";
  if (!meta.empty()) out += R"(,"_meta":{)" + meta + "}";
  return out + "}";
}

// The efforts are the inner text of a JSON list and bring their own quotes, while the default is
// bare and quoted here. Controls("", "") therefore gives an empty list and an empty default: valid
// controls for a model that offers no efforts, which is not the same as a choice without controls.
std::string Controls(const std::string& efforts, const std::string& fallback) {
  return R"({"efforts":[)" + efforts + R"(],"default_effort":")" + fallback + R"("})";
}

// Nothing here checks that the current value is among the choices, so a caller that wants a
// consistent row has to pass a matching one.
std::string ModelRowJSON(const std::string& current, const std::vector<std::string>& choices) {
  std::string options;
  for (const std::string& c : choices) options += (options.empty() ? "" : ",") + c;
  return R"({"id":"model","name":"Model","type":"select","currentValue":")" + current +
         R"(","options":[)" + options + "]}";
}

// Cases that use this row depend on its exact content: the current model's controls agree with it
// when they list low then high, in that order, with high as the default.
const std::string kEffortRow =
    R"({"id":"effort","name":"Effort","type":"select","currentValue":"high",)"
    R"("options":[{"value":"low"},{"value":"high"}]})";

// A parse failure is recorded but does not stop the test. The empty list returned then would read
// as an unclaimed catalog, so look at this failure first when both appear.
std::vector<ConfigOption> Rows(const std::vector<std::string>& rows) {
  std::string list;
  for (const std::string& r : rows) list += (list.empty() ? "" : ",") + r;
  Result<std::vector<ConfigOption>> parsed =
      ParseConfigOptions(R"({"configOptions":[)" + list + "]}");
  EXPECT_TRUE(parsed.has_value()) << parsed.error().Message();
  return parsed.value_or(std::vector<ConfigOption>{});
}

// The catalog of a reporting adapter: the current model's controls are the effort row's.
std::vector<ConfigOption> Reporting() {
  // The model row must stay first, because the tests change it as rows[0]. Its three choices cover
  // a model with everything reported, one whose window comes from its id suffix, and one with
  // controls but no efforts. The current model is the first, whose controls match kEffortRow.
  return Rows(
      {ModelRowJSON(
           "claude-opus-4-1",
           {Choice("claude-opus-4-1", Controls(R"("low","high")", "high"),
                   R"("vantorel_model_context_v1":{"resolved_model_id":"claude-opus-4-1-x"},)"
                   R"("contextLimit":200000)",
                   "Opus"),
            Choice("claude-sonnet-4-5[1m]", Controls(R"("medium")", "medium")),
            Choice("claude-haiku", Controls("", ""))}),
       kEffortRow});
}

TEST(ClaudeReportedCatalog, AReportingSelectorIsTheCatalogWhole) {
  // Sonnet's single effort, medium, is not in the effort row, and the catalog is still accepted:
  // the selector is compared with the current model's controls and not with those of the other
  // models.
  Result<std::optional<std::vector<Model>>> got = ClaudeReportedCatalog(Reporting());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  const std::vector<Model>& models = **got;
  ASSERT_EQ(models.size(), 3u);
  // The expected models are compared whole, so a field left at its default here is checked too.
  // Haiku, for example, must come back without efforts, a default effort or a resolved id.
  Model opus;
  opus.id = "claude-opus-4-1";
  opus.display_name = "Opus";
  opus.description = "About Opus";
  opus.efforts = {"low", "high"};
  opus.default_effort = "high";
  opus.context_window_tokens = 200000;
  opus.resolved_model_id = "claude-opus-4-1-x";
  EXPECT_EQ(models[0], opus);
  // Shown under its value; the suffix supplies the window; the efforts are the model's own.
  Model sonnet;
  sonnet.id = "claude-sonnet-4-5[1m]";
  sonnet.display_name = "claude-sonnet-4-5[1m]";
  sonnet.efforts = {"medium"};
  sonnet.default_effort = "medium";
  sonnet.context_window_tokens = 1000000;
  EXPECT_EQ(models[1], sonnet);
  Model haiku;
  haiku.id = "claude-haiku";
  haiku.display_name = "claude-haiku";
  EXPECT_EQ(models[2], haiku);
}

// Without any choice reporting controls the catalog is not claimed: the models are proved
// otherwise.
TEST(ClaudeReportedCatalog, ASelectorWithoutControlsIsNotClaimed) {
  // The cases cover a model row without controls, one with context metadata alone, rows without a
  // model row, and no rows.
  const std::vector<std::vector<ConfigOption>> cases = {
      Rows(
          {ModelRowJSON("claude-a", {Choice("claude-a", ""), Choice("claude-b", "")}), kEffortRow}),
      // Context metadata alone claims nothing.
      Rows({ModelRowJSON("claude-a", {Choice("claude-a", "", R"("contextLimit":200000)")})}),
      Rows({kEffortRow}),
      {},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Result<std::optional<std::vector<Model>>> got = ClaudeReportedCatalog(cases[i]);
    // Success with an empty optional means "not claimed", which differs from an error and from a
    // claimed catalog. Both layers are checked so that the three outcomes cannot be confused.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_FALSE(got->has_value());
  }
}

TEST(ClaudeReportedCatalog, AClaimedCatalogFailsWhole) {
  const std::string ok = Controls(R"("low","high")", "high");
  // Every call starts from a fresh Reporting() and changes its model row alone, so one case cannot
  // leak into the next and the rest of the catalog stays valid.
  auto with = [](std::function<void(ConfigOption&)> change) {
    std::vector<ConfigOption> rows = Reporting();
    change(rows[0]);
    return rows;
  };
  const struct {
    const char* name;
    std::vector<ConfigOption> rows;
    const char* error;
  } cases[] = {
      {"one malformed member claims and fails it",
       Rows({ModelRowJSON("claude-a",
                          {Choice("claude-a", ""), Choice("claude-b", R"({"efforts":1})")})}),
       "acp: Claude per-model controls metadata is incomplete or malformed"},
      {"a default that is not among the efforts",
       Rows({ModelRowJSON("claude-a", {Choice("claude-a", Controls("", "")),
                                       Choice("claude-b", Controls(R"("low")", "high"))})}),
       "acp: Claude per-model controls metadata is incomplete or malformed"},
      {"a model without controls beside one with them",
       Rows({ModelRowJSON("claude-opus-4-1",
                          {Choice("claude-opus-4-1", ok), Choice("claude-b", "")}),
             kEffortRow}),
       "acp: Claude per-model controls metadata is incomplete or malformed"},
      {"the current efforts in another order",
       Rows({ModelRowJSON("claude-a", {Choice("claude-a", Controls(R"("high","low")", "high"))}),
             kEffortRow}),
       "acp: Claude current effort selector contradicts reported model metadata"},
      {"the selector's current effort not the model's default",
       Rows({ModelRowJSON("claude-a", {Choice("claude-a", Controls(R"("low","high")", "low"))}),
             kEffortRow}),
       "acp: Claude current effort selector contradicts reported model metadata"},
      {"efforts reported where the rows have no effort selector",
       Rows({ModelRowJSON("claude-a", {Choice("claude-a", ok)})}),
       "acp: Claude current effort selector contradicts reported model metadata"},
      {"an effort row that is no selector",
       Rows({ModelRowJSON("claude-a", {Choice("claude-a", Controls("", ""))}),
             R"({"id":"reasoning_effort","name":"Effort","type":"boolean","currentValue":true})"}),
       "acp: Claude current effort selector contradicts reported model metadata"},
      {"a row of another type", with([](ConfigOption& r) { r.type = "list"; }),
       "acp: Claude reported model catalog is malformed or exceeds its metadata bound"},
      {"more values than choices", with([](ConfigOption& r) { r.values.push_back("claude-x"); }),
       "acp: Claude reported model catalog is malformed or exceeds its metadata bound"},
      {"257 values", with([](ConfigOption& r) {
         // The first choice is copied to fill the row so that each entry has valid controls, and
         // values and choices get the same distinct ids in step. That leaves the count, 257
         // against a limit of 256, as the departure under test.
         r.values.clear();
         r.choices.resize(257, r.choices[0]);
         for (int i = 0; i < 257; ++i) {
           r.values.push_back("claude-" + std::to_string(i));
           r.choices[i].id = r.values.back();
         }
       }),
       "acp: Claude reported model catalog is malformed or exceeds its metadata bound"},
      {"a current model that is no catalog id",
       with([](ConfigOption& r) { r.current = std::string("vendor/opus"); }),
       "acp: Claude reported current model is malformed"},
      {"a current model that is no string", with([](ConfigOption& r) { r.current = true; }),
       "acp: Claude reported current model is malformed"},
      {"a choice id that is no catalog id", with([](ConfigOption& r) {
         // The value and its choice are changed together. Changing one alone would make a value
         // without its choice, which is a different case below with a different message.
         r.values[2] = "vendor/haiku";
         r.choices[2].id = "vendor/haiku";
       }),
       "acp: Claude reported model identity is malformed"},
      {"two choices of one id", with([](ConfigOption& r) { r.choices[2].id = r.choices[1].id; }),
       "acp: Claude reported model metadata is ambiguous"},
      {"a value listed twice", with([](ConfigOption& r) { r.values[2] = r.values[1]; }),
       "acp: Claude per-model controls metadata is incomplete or malformed"},
      {"a value without its choice", with([](ConfigOption& r) { r.values[2] = "claude-other"; }),
       "acp: Claude per-model controls metadata is incomplete or malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<std::vector<Model>>> got = ClaudeReportedCatalog(c.rows);
    ASSERT_FALSE(got.has_value());
    // Comparing the exact message shows which check refused the row. Reordering the checks in the
    // reader can therefore fail a case here even though the row is still refused.
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// 256 reported models are within the bound.
TEST(ClaudeReportedCatalog, TwoHundredFiftySixModels) {
  // The models have no efforts and the rows have no effort selector, so the current model claude-0
  // agrees with the rows and the size of the catalog is what gets tested.
  std::vector<std::string> choices;
  for (int i = 0; i < 256; ++i) {
    choices.push_back(Choice("claude-" + std::to_string(i), Controls("", "")));
  }
  Result<std::optional<std::vector<Model>>> got =
      ClaudeReportedCatalog(Rows({ModelRowJSON("claude-0", choices)}));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->size(), 256u);
}

// A resolved model id that is no catalog model id is dropped, not refused.
TEST(ClaudeReportedCatalog, AResolvedIdOutsideThePatternIsDropped) {
  std::vector<ConfigOption> rows = Reporting();
  // The id is one byte over the 160-byte limit. The model stays in the catalog and loses just its
  // resolved id.
  rows[0].choices[0].resolved_model_id = std::string(161, 'c');
  Result<std::optional<std::vector<Model>>> got = ClaudeReportedCatalog(rows);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((**got)[0].resolved_model_id, "");
}

TEST(ClaudeContextMetadata, WindowsFromReportsAndSuffixes) {
  // A window of 0 stands for none reported. The id and the resolved id can each bring a suffix,
  // and all the windows found must agree: "[1m]" means 1,000,000, so a report of 1,000,000 passes,
  // while 200,000 gives 0 and the invalid mark.
  struct Case {
    const char* name;
    std::string id, resolved;
    int64_t window;
    bool invalid_before;
    int64_t want;
    bool invalid;
  } cases[] = {
      {"a reported window", "claude-m1", "", 200000, false, 200000, false},
      {"a suffix supplies the window", "claude-m1[1m]", "", 0, false, 1000000, false},
      {"an upper-case suffix", "claude-m1[1M]", "", 0, false, 1000000, false},
      {"a suffix with leading zeros", "claude-m1[0001m]", "", 0, false, 1000000, false},
      {"a resolved id's suffix", "claude-m1", "claude-m1-20250101[2m]", 0, false, 2000000, false},
      {"a suffix that agrees", "claude-m1[1m]", "", 1000000, false, 1000000, false},
      {"a suffix that disagrees", "claude-m1[1m]", "", 200000, false, 0, true},
      {"two suffixes that disagree", "claude-m1[1m]", "x[2m]", 0, false, 0, true},
      {"a zero suffix", "claude-m1[0m]", "", 0, false, 0, true},
      {"the bound", "claude-m1", "", 2000000000, false, 2000000000, false},
      {"above the bound", "claude-m1", "", 2000000001, false, 0, true},
      {"a negative window", "claude-m1", "", -1, false, 0, true},
      {"the largest suffix", "claude-m1[2000m]", "", 0, false, 2000000000, false},
      {"a suffix above the bound", "claude-m1[2001m]", "", 0, false, 0, true},
      {"marked invalid already", "claude-m1", "", 200000, true, 0, true},
      {"an id that is no model id", "claude/m1", "", 200000, false, 0, true},
      {"a resolved id that is no model id", "claude-m1", "a b", 0, false, 0, true},
      {"an id of 161 bytes", std::string(161, 'c'), "", 200000, false, 0, true},
      {"an id of 160 bytes", std::string(160, 'c'), "", 200000, false, 200000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModeOption choice;
    choice.id = c.id;
    choice.resolved_model_id = c.resolved;
    choice.context_window_tokens = c.window;
    choice.context_metadata_invalid = c.invalid_before;
    // The pair is compared whole because a refused choice must give both a zero window and the
    // mark; a zero alone could also mean that no window is known.
    EXPECT_EQ(ClaudeContextMetadata(choice), (std::pair<int64_t, bool>{c.want, c.invalid}));
  }
}

TEST(ClaudeContextSuffixTokens, Suffixes) {
  // The largest suffix, 2000, gives 2,000,000,000 tokens, and 2001 gives 0. Thirty nines would not
  // fit in 64 bits, so the digits must be bounded before they are multiplied. "[1m]" alone gives 0
  // because an id has to start with a letter or digit before its suffix.
  const struct {
    std::string id;
    int64_t want;
  } cases[] = {
      {"claude-m1[1m]", 1000000},
      {"claude-m1[1M]", 1000000},
      {"claude-m1[0001m]", 1000000},
      {"claude-m1[2000m]", 2000000000},
      {"claude-m1[2001m]", 0},
      {"claude-m1[0m]", 0},
      {"claude-m1", 0},
      {"[1m]", 0},
      {"claude-m1[1k]", 0},
      {"claude-m1[" + std::string(30, '9') + "m]", 0},
      {"claude/m1[1m]", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClaudeContextSuffixTokens(c.id), c.want) << c.id;
  }
}

}  // namespace
}  // namespace darovidiz::acp
