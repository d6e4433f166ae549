/*
 * Checks the usage parsers against small JSON fixtures, then runs some of the same figures through
 * PublicTaskProjector to see which events come out. The builders write a valid document and append
 * members to it, so a case can differ from a passing one in a single member. Tables hold accepted
 * and refused inputs, and whole results are compared where the field values matter. The breakdown
 * parser, to which UsageUpdateReading hands the Claude addendum, and the model id check are
 * covered here too.
 */
#include "acp/projection/usage.h"

#include <gtest/gtest.h>

#include "acp/projection/context_breakdown.h"
#include "acp/projection/projector.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

// The result is unwrapped unchecked, so fixtures must be decodable text. A wrong shape such as []
// is fine, because refusing it is the parser's work.
canonical::Value JSON(std::string_view text) { return canonical::DecodeLenient(text).value(); }

// The profile strings below are built from this at startup, in order of declaration, so it must
// stay above them.
const std::string kHex64(64, 'a');
const std::string kCodexProfile =
    "codex-acp:internal-dev:operational:" + kHex64 + ":semantic:" + kHex64;
const std::string kClaudeProfile =
    "claude-agent-acp:internal-dev:operational:" + kHex64 + ":semantic:" + kHex64;
// Lies inside the accepted instant range and differs from the times in the fixtures, such as 0, 5
// and 12, so an expected time shows whether it came from the caller or the document.
constexpr int64_t kNow = 1700000000000;

// Changes follow the defaults, so overriding a member makes a duplicate key, and the cases count
// on the decoder keeping the later value. With limit 99 added, the text holds both 100 and 99, and
// the refusal shows that 99 was read.
std::string Window(std::string_view changes = "") {
  std::string w = R"({"unit":"percent","used":37.5,"limit":100,"observed_at_ms":5,"reset_at_ms":9)";
  if (!changes.empty()) w += "," + std::string(changes);
  return w + "}";
}

// Several refusals sit just past a bound: 525601 minutes against 525600, 100.5 percent against
// 100, and a reset one millisecond over the maximum. Null is accepted for reset_after_ms but not
// for window_duration_mins.
TEST(AccountUsageWindow, Rules) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Window(), true},
      {Window(R"("window_duration_mins":300)"), true},
      {Window(R"("reset_after_ms":null)"), true},
      {Window(R"("limit":99)"), false},
      {Window(R"("unit":"tokens")"), false},
      {Window(R"("reset_after_ms":5)"), false},
      {Window(R"("window_duration_mins":0)"), false},
      {Window(R"("window_duration_mins":null)"), false},
      {Window(R"("window_duration_mins":525601)"), false},
      {Window(R"("used":100.5)"), false},
      {Window(R"("used":"1")"), false},
      {Window(R"("reset_at_ms":9000000000001)"), false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    std::optional<AccountUsageWindow> w = ParseAccountUsageWindow(JSON(c.text));
    EXPECT_EQ(w.has_value(), c.ok) << c.text;
  }
  // The table would not notice swapped fields, so one window is compared whole; 5 and 9 tell the
  // two instants apart.
  std::optional<AccountUsageWindow> w =
      ParseAccountUsageWindow(JSON(Window(R"("window_duration_mins":300)")));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (AccountUsageWindow{.window_duration_mins = 300,
                                    .used = 37.5,
                                    .limit = 100,
                                    .observed_at_ms = 5,
                                    .reset_at_ms = 9}));
}

// Members not set here keep their defaults, so comparing a whole reading with this also shows that
// no tokens, windows or breakdown slipped in.
ContextUsage Plain(int64_t used, int64_t limit, int64_t at) {
  ContextUsage u;
  u.used = used;
  u.limit = limit;
  u.observed_at_ms = at;
  return u;
}
ContextUsage WithTokens(ContextUsage u, SessionTokenUsage t) {
  u.session_tokens = t;
  return u;
}

TEST(UsageUpdate, PlainReadingsAndTheCodexAddendum) {
  std::string sixteen, seventeen;
  // In sixteen, the windows at indexes 1, 6 and 11 are bad. In seventeen all are valid, so only
  // the length of the list can cause its refusal.
  for (int i = 0; i < 17; ++i) {
    const std::string w = (i % 5 == 1) ? Window(R"("limit":99)") : Window();
    if (i < 16) sixteen += (i ? "," : "") + w;
    seventeen += (i ? "," : "") + Window();
  }
  // The body must be a complete JSON value, since the two closing braces end only _meta and the
  // update.
  auto meta = [](std::string_view body) {
    return R"({"sessionUpdate":"usage_update","used":10,"size":100,"_meta":{"vantorel_usage_v1":)" +
           std::string(body) + "}}";
  };
  // A want of nullopt means the whole update is refused; a want of Plain beside a bad addendum
  // means only the faulty part is dropped.
  struct Case {
    std::string name;
    std::string_view policy;
    std::string update;
    std::optional<ContextUsage> want;
  } cases[] = {
      {"plain", "", R"({"used":10,"size":100})", Plain(10, 100, kNow)},
      {"above its window", "", R"({"used":300,"size":100})", Plain(300, 100, kNow)},
      {"size 0", "", R"({"used":10,"size":0})", std::nullopt},
      {"used 1.5", "", R"({"used":1.5,"size":100})", std::nullopt},
      {"used -1", "", R"({"used":-1,"size":100})", std::nullopt},
      {"used a string", "", R"({"used":"5","size":100})", std::nullopt},
      {"breakdown off Claude", kCodexSubagentPolicy,
       R"({"used":10,"size":100,"_meta":{"vantorel_context_breakdown_v1":null}})", std::nullopt},
      {"breakdown on an unpoliced projector", "",
       R"({"used":10,"size":100,"_meta":{"vantorel_context_breakdown_v1":{}}})", std::nullopt},
      {"invalid breakdown on Claude: no fallback", kClaudeAgentTaskPolicy,
       R"({"used":10,"size":100,"_meta":{"vantorel_context_breakdown_v1":{}}})", std::nullopt},
      {"addendum read only for Codex", "", meta(R"({"context_observed_at_ms":0})"),
       Plain(10, 100, kNow)},
      {"observed at 0", kCodexSubagentPolicy, meta(R"({"context_observed_at_ms":0})"),
       Plain(10, 100, 0)},
      {"observed too late keeps now", kCodexSubagentPolicy,
       meta(R"({"context_observed_at_ms":9000000000001})"), Plain(10, 100, kNow)},
      {"session tokens", kCodexSubagentPolicy,
       meta(R"({"session_tokens":{"input_tokens":10,"output_tokens":5,"total_tokens":15}})"),
       WithTokens(Plain(10, 100, kNow), {10, 5, 15})},
      {"session tokens 10+5 vs 16 are left out", kCodexSubagentPolicy,
       meta(R"({"session_tokens":{"input_tokens":10,"output_tokens":5,"total_tokens":16}})"),
       Plain(10, 100, kNow)},
      {"a bad provider window is left out", kCodexSubagentPolicy,
       meta(R"({"provider_window":)" + Window(R"("limit":99)") + "}"), Plain(10, 100, kNow)},
      {"17 windows add none", kCodexSubagentPolicy,
       meta(R"({"provider_windows":[)" + seventeen + "]}"), Plain(10, 100, kNow)},
  };
  for (const Case& c : cases) {
    canonical::Value update = JSON(c.update);
    EXPECT_EQ(UsageUpdateReading(c.policy, update, kNow), c.want) << c.name;
  }
  // The single window fills account_window and does not join the list, so the list holds 13 and
  // not 14.
  std::optional<ContextUsage> r = UsageUpdateReading(
      kCodexSubagentPolicy,
      JSON(meta(R"({"provider_windows":[)" + sixteen + R"(],"provider_window":)" + Window() + "}")),
      kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->account_windows.size(), 13u);  // three of the sixteen are refused
  ASSERT_TRUE(r->account_window);
  EXPECT_EQ(r->account_window->used, 37.5);
}

TEST(PromptUsage, CodexAndGrok) {
  // The second row breaks only the sum and the third only the stop reason.
  struct Codex {
    std::string result;
    bool event;
  } codex[] = {
      {R"({"stopReason":"end_turn","_meta":{"vantorel_prompt_usage_v1":{"input_tokens":10,"output_tokens":5,"total_tokens":15}}})",
       true},
      {R"({"stopReason":"end_turn","_meta":{"vantorel_prompt_usage_v1":{"input_tokens":10,"output_tokens":5,"total_tokens":16}}})",
       false},
      {R"({"stopReason":"cancelled","_meta":{"vantorel_prompt_usage_v1":{"input_tokens":10,"output_tokens":5,"total_tokens":15}}})",
       false},
  };
  for (const Codex& c : codex) {
    EXPECT_EQ(CodexPromptUsage(JSON(c.result), kNow).has_value(), c.event) << c.result;
  }

  // grok-4 appears twice, first without a window. A total of 80 must pass over that entry and
  // settle on 100, while 101 fits neither, and the larger window of grok-3 must not be borrowed.
  const std::vector<AdvertisedModel> models = {{"grok-4", 0}, {"grok-4", 100}, {"grok-3", 50000}};
  // Bare members without braces, so the same text can be spliced into a prompt result's _meta and
  // into a turn update.
  const std::string usage =
      R"("usage":{"inputTokens":7,"outputTokens":3,"totalTokens":10,"costUsdTicks":42})";
  struct Grok {
    std::string name, contract, result;
    bool context, turn;
    std::optional<int64_t> cost;
  } grok[] = {
      {"matching model and usage", "grok-prompt-usage-v1",
       R"({"_meta":{"modelId":"grok-4","totalTokens":80,)" + usage + "}}", true, true, 42},
      {"window too small", "grok-prompt-usage-v1",
       R"({"_meta":{"modelId":"grok-4","totalTokens":101,)" + usage + "}}", false, true, 42},
      {"model not advertised", "grok-prompt-usage-v1",
       R"({"_meta":{"modelId":"grok-9","totalTokens":80,)" + usage + "}}", false, true, 42},
      {"context alone", "grok-prompt-usage-v1",
       R"({"_meta":{"modelId":"grok-3","totalTokens":80}})", true, false, std::nullopt},
      {"usage incomplete null", "grok-prompt-usage-v1",
       R"({"_meta":{"usage":{"usageIsIncomplete":null,"inputTokens":7,"outputTokens":3,"totalTokens":10}}})",
       false, false, std::nullopt},
      {"usage incomplete false", "grok-prompt-usage-v1",
       R"({"_meta":{"usage":{"usageIsIncomplete":false,"inputTokens":7,"outputTokens":3,"totalTokens":10}}})",
       false, true, std::nullopt},
      {"cost partial", "grok-prompt-usage-v1",
       R"({"_meta":{"usage":{"costIsPartial":true,"costUsdTicks":42,"inputTokens":7,"outputTokens":3,"totalTokens":10}}})",
       false, true, std::nullopt},
      {"cost too high", "grok-prompt-usage-v1",
       R"({"_meta":{"usage":{"costUsdTicks":9000000000000001,"inputTokens":7,"outputTokens":3,"totalTokens":10}}})",
       false, true, std::nullopt},
      {"no contract", "", R"({"_meta":{"modelId":"grok-4","totalTokens":80,)" + usage + "}}", false,
       false, std::nullopt},
  };
  for (const Grok& g : grok) {
    GrokPromptUsage got = ReadGrokPromptUsage(g.contract, JSON(g.result), models, kNow);
    EXPECT_EQ(got.context.has_value(), g.context) << g.name;
    EXPECT_EQ(got.turn.has_value(), g.turn) << g.name;
    if (got.context) {
      EXPECT_EQ(got.context->provenance, "provider_reported") << g.name;
      EXPECT_EQ(got.context->observed_at_ms, kNow);
    }
    if (got.turn) {
      EXPECT_EQ(got.turn->cost_usd_ticks, g.cost) << g.name;
    }
  }

  // Through the projector: a context reading carries the turn usage too.
  auto p = std::move(PublicTaskProjector::New("", "grok:native:" + kHex64, 0).value());
  // 80 tokens fit the window of 100, so both halves are present, and they leave as one event, not
  // two.
  auto both = p->ProjectGrokPromptUsageContract(
      "grok-prompt-usage-v1",
      JSON(R"({"_meta":{"modelId":"grok-4","totalTokens":80,)" + usage + "}}"), models);
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].type, "context_usage");
  EXPECT_TRUE(both[0].context_usage && both[0].provider_turn_usage);
  // The same usage in a turn update has no context reading to travel with, so it becomes an event
  // of its own.
  auto turn = p->ProjectGrokTurnUsage("grok-prompt-usage-v1",
                                      JSON(R"({"sessionUpdate":"turn_completed",)" + usage + "}"));
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0].type, "provider_usage");
  // The numbering runs across both calls, so this event directly follows the context event.
  EXPECT_EQ(turn[0].sequence, both[0].sequence + 1);
  EXPECT_TRUE(
      p->ProjectGrokTurnUsage("", JSON(R"({"sessionUpdate":"turn_completed",)" + usage + "}"))
          .empty());
  // The contract is right here, but the snake_case spelling is not taken for sessionUpdate.
  EXPECT_TRUE(p->ProjectGrokTurnUsage("grok-prompt-usage-v1",
                                      JSON(R"({"session_update":"turn_completed",)" + usage + "}"))
                  .empty());
}

// categories goes in as raw JSON, so a case can also pass null or a list of wrong entries. Later
// members override the defaults through duplicate keys, as in Window.
std::string Estimate(std::string_view categories, std::string_view changes = "") {
  std::string s =
      R"({"schema_version":1,"provenance":"estimated","model_id":"claude-opus-4[1m]","observed_at_ms":12,)"
      R"("source":"claude_sdk_context_usage","window_semantics":"reported_context_window","categories":)" +
      std::string(categories);
  if (!changes.empty()) s += "," + std::string(changes);
  return s + "}";
}

TEST(ContextBreakdown, Estimates) {
  std::string thirty_three;
  for (int i = 0; i < 33; ++i) {
    thirty_three +=
        (i ? "," : "") + std::string(R"({"label":"Messages","tokens":1,"kind":"used"})");
  }
  // Labels are matched with their case and tied to a kind: "free space" is refused, and so is
  // Messages marked as free.
  struct Case {
    std::string name, addendum;
    bool ok;
  } cases[] = {
      {"two categories",
       Estimate(
           R"([{"label":"Messages","tokens":5,"kind":"used"},{"label":"Free space","tokens":95,"kind":"free"}])"),
       true},
      {"empty list", Estimate("[]"), true},
      {"duplicate label",
       Estimate(
           R"([{"label":"Messages","tokens":5,"kind":"used"},{"label":"Messages","tokens":1,"kind":"used"}])"),
       false},
      {"wrong kind", Estimate(R"([{"label":"Messages","tokens":5,"kind":"free"}])"), false},
      {"label case", Estimate(R"([{"label":"free space","tokens":5,"kind":"free"}])"), false},
      {"tokens 2000000001", Estimate(R"([{"label":"Messages","tokens":2000000001,"kind":"used"}])"),
       false},
      {"33 entries", Estimate("[" + thirty_three + "]"), false},
      {"list null", Estimate("null"), false},
      {"schema as a string", Estimate("[]", R"("schema_version":"1")"), false},
      {"observed 0", Estimate("[]", R"("observed_at_ms":0)"), false},
      {"observed 1.5", Estimate("[]", R"("observed_at_ms":1.5)"), false},
      {"model missing", Estimate("[]", R"("model_id":null)"), false},
      {"another source", Estimate("[]", R"("source":"sdk")"), false},
      {"entry not an object", Estimate("[1]"), false},
  };
  // 40 and 1000 are the used and size an update would carry. The categories need not agree with
  // them: the first case adds up to 100 and the empty list to 0, yet both are accepted.
  for (const Case& c : cases) {
    std::optional<ContextUsage> got = ParseClaudeContextEstimate(JSON(c.addendum), 40, 1000);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
  std::optional<ContextUsage> got = ParseClaudeContextEstimate(
      JSON(Estimate(R"([{"label":"Messages","tokens":5,"kind":"used"}])")), 40, 1000);
  ASSERT_TRUE(got);
  // 40 and 1000 come from the arguments and the instant 12 from the addendum; the parser is given
  // no clock.
  ContextUsage want = Plain(40, 1000, 12);
  want.provenance = "estimated";
  want.model_id = "claude-opus-4[1m]";
  want.breakdown = ContextBreakdown{
      "claude_sdk_context_usage", "reported_context_window", {{"Messages", 5, "used"}}};
  EXPECT_EQ(*got, want);
  // On the Claude projector the estimate is the reading.
  auto p = std::move(PublicTaskProjector::New(kClaudeAgentTaskPolicy, kClaudeProfile, 0).value());
  // An empty category list is enough for an event, and its provenance shows that the figures came
  // by way of the estimate.
  auto events = p->Project("s", JSON(R"({"sessionUpdate":"usage_update","used":40,"size":1000,)"
                                     R"("_meta":{"vantorel_context_breakdown_v1":)" +
                                     Estimate("[]") + "}}"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].context_usage->provenance, "estimated");
  EXPECT_FALSE(ValidContextBreakdown(std::nullopt));
}

// An id may have 160 characters but not 161. One [1m] suffix is allowed and a repeated one is not.
// Before a colon, a lone digit 1 passes where a lone letter c is refused.
TEST(ContextBreakdown, ReportModels) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"claude-sonnet-4-5[1m]", true},
      {"vendor/model:tag", true},
      {"1:x", true},
      {"c:x", false},
      {"a..b", false},
      {"", false},
      {std::string(160, 'm'), true},
      {std::string(161, 'm'), false},
      {"has space", false},
      {"x[1m][1m]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidContextReportModel(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace darovidiz::acp
