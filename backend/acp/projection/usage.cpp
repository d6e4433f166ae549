/*
 * Turns usage figures in agents' JSON into typed readings, and yields nothing when a required
 * figure is missing, out of range or inconsistent. The helpers check single numbers, and the token
 * readers share one sum check. UsageUpdateReading uses the policy to choose between the Claude
 * breakdown and the Codex addendum, while the two prompt readers work on a prompt's result. No
 * reading is kept between calls: the caller supplies the time, which stamps readings that bring
 * none of their own.
 */
#include "acp/projection/usage.h"

#include <re2/re2.h>

#include <cmath>

#include "acp/projection/context_breakdown.h"
#include "acp/projection/json_members.h"
#include "acp/projection/projector.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;
using json::BoundedCount;
using json::Member;
using json::StringMember;

// Gives nothing for a string, a bool, NaN, infinity or an integer beyond 64 bits, so range checks
// on the result see only ordinary numbers.
std::optional<double> Number(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->IsInt()) {
    auto [n, ok] = v->AsInt().Int64();
    if (!ok) return std::nullopt;
    return static_cast<double>(n);
  }
  if (v->IsFloat() && std::isfinite(v->AsFloat())) return v->AsFloat();
  return std::nullopt;
}

struct Tokens {
  int64_t input, output, total;
};
// Three token counts that add up.
std::optional<Tokens> TokenTriple(const Value* v, std::string_view in, std::string_view out,
                                  std::string_view total) {
  if (v == nullptr || !v->IsObject()) return std::nullopt;
  const auto i = BoundedCount(Member(*v, in), kMaxUsageTokens);
  const auto o = BoundedCount(Member(*v, out), kMaxUsageTokens);
  const auto t = BoundedCount(Member(*v, total), kMaxUsageTokens);
  // Each count is at most 2000000000, so the sum cannot overflow. 10 and 5 pass with 15 and fail
  // with 16.
  if (!i || !o || !t || *i + *o != *t) return std::nullopt;
  return Tokens{*i, *o, *t};
}

// An explicit null is neither absent nor false, so a flag sent as null counts as raised.
bool FalseOrAbsent(const Value* v) { return v == nullptr || (v->IsBool() && !v->AsBool()); }

}  // namespace

std::optional<AccountUsageWindow> ParseAccountUsageWindow(const Value& v) {
  if (!v.IsObject() || StringMember(v, "unit") != "percent") return std::nullopt;
  const std::optional<double> used = Number(Member(v, "used"));
  if (!used || *used < 0 || *used > 100) return std::nullopt;
  const auto limit = BoundedCount(Member(v, "limit"), 100);
  const auto observed = BoundedCount(Member(v, "observed_at_ms"), kMaxUsageInstantMS);
  const auto reset = BoundedCount(Member(v, "reset_at_ms"), kMaxUsageInstantMS);
  if (!limit || *limit != 100 || !observed || !reset) return std::nullopt;
  // Absent and null are both fine here, but any other value, even a number, refuses the whole
  // window.
  if (const Value* after = Member(v, "reset_after_ms"); after != nullptr && !after->IsNull()) {
    return std::nullopt;
  }
  AccountUsageWindow w{
      .used = *used, .limit = 100, .observed_at_ms = *observed, .reset_at_ms = *reset};
  // Optional, yet once present it must hold 1 to 525600; a null refuses the window instead of
  // counting as absent.
  if (const Value* mins = Member(v, "window_duration_mins"); mins != nullptr) {
    const auto m = BoundedCount(mins, kMaxWindowMinutes);
    if (!m || *m < 1) return std::nullopt;
    w.window_duration_mins = *m;
  }
  return w;
}

std::optional<ProviderTurnUsage> ParseGrokPromptTurnUsage(const Value& v, int64_t observed) {
  if (!v.IsObject() || !FalseOrAbsent(Member(v, "usageIsIncomplete"))) return std::nullopt;
  const std::optional<Tokens> t = TokenTriple(&v, "inputTokens", "outputTokens", "totalTokens");
  if (!t) return std::nullopt;
  ProviderTurnUsage u{.input_tokens = t->input,
                      .output_tokens = t->output,
                      .total_tokens = t->total,
                      .cost_usd_ticks = std::nullopt,
                      .observed_at_ms = observed};
  // A partial or out-of-range cost loses only the cost; the token counts still stand.
  if (FalseOrAbsent(Member(v, "costIsPartial"))) {
    u.cost_usd_ticks = BoundedCount(Member(v, "costUsdTicks"), kMaxUsageCostTicks);
  }
  return u;
}

std::optional<ContextUsage> UsageUpdateReading(std::string_view policy, const Value& update,
                                               int64_t now_ms) {
  const auto used = BoundedCount(Member(update, "used"), kMaxUsageTokens);
  const auto size = BoundedCount(Member(update, "size"), kMaxUsageTokens);
  // A size of 0 is refused, but used may exceed size: 300 of 100 is a valid reading.
  if (!used || !size || *size == 0) return std::nullopt;
  const Value* meta = Member(update, "_meta");
  // Presence alone decides, even with a null value. From here the estimate is the sole answer, so
  // a bad one yields nothing and never falls back to the plain figures.
  if (const Value* breakdown = Member(meta, "vantorel_context_breakdown_v1");
      breakdown != nullptr) {
    if (policy != kClaudeAgentTaskPolicy) return std::nullopt;
    return ParseClaudeContextEstimate(*breakdown, *used, *size);
  }
  ContextUsage r{.used = *used, .limit = *size, .observed_at_ms = now_ms};
  const Value* extra = Member(meta, "vantorel_usage_v1");
  if (policy != kCodexSubagentPolicy || extra == nullptr || !extra->IsObject()) return r;
  // An unusable time leaves now_ms in place; 0 is a usable one.
  if (const auto at = BoundedCount(Member(*extra, "context_observed_at_ms"), kMaxUsageInstantMS)) {
    r.observed_at_ms = *at;
  }
  if (const auto t = TokenTriple(Member(*extra, "session_tokens"), "input_tokens", "output_tokens",
                                 "total_tokens")) {
    r.session_tokens = SessionTokenUsage{t->input, t->output, t->total};
  }
  if (const Value* w = Member(*extra, "provider_window"); w != nullptr) {
    r.account_window = ParseAccountUsageWindow(*w);
  }
  // A list of more than 16 is dropped whole, while a bad entry in a shorter one is skipped alone
  // and the rest keep their order.
  if (const Value* ws = Member(*extra, "provider_windows");
      ws != nullptr && ws->IsArray() && ws->AsArray().size() <= kMaxAccountWindows) {
    for (const Value& w : ws->AsArray()) {
      if (std::optional<AccountUsageWindow> window = ParseAccountUsageWindow(w)) {
        r.account_windows.push_back(*window);
      }
    }
  }
  return r;
}

std::optional<ProviderTurnUsage> CodexPromptUsage(const Value& result, int64_t now_ms) {
  if (StringMember(result, "stopReason") != "end_turn") return std::nullopt;
  const std::optional<Tokens> t =
      TokenTriple(Member(Member(result, "_meta"), "vantorel_prompt_usage_v1"), "input_tokens",
                  "output_tokens", "total_tokens");
  if (!t) return std::nullopt;
  return ProviderTurnUsage{.input_tokens = t->input,
                           .output_tokens = t->output,
                           .total_tokens = t->total,
                           .cost_usd_ticks = std::nullopt,
                           .observed_at_ms = now_ms};
}

// The two halves are read independently, so a failed model match still lets the turn's usage
// through.
GrokPromptUsage ReadGrokPromptUsage(std::string_view contract, const Value& result,
                                    const std::vector<AdvertisedModel>& models, int64_t now_ms) {
  GrokPromptUsage out;
  const Value* meta = Member(result, "_meta");
  if (contract != kGrokPromptUsageContract || meta == nullptr || !meta->IsObject()) return out;
  static const RE2 kModel("[A-Za-z0-9][A-Za-z0-9._:@+/-]{0,159}");
  const std::string_view model = StringMember(*meta, "modelId");
  const auto total = BoundedCount(Member(*meta, "totalTokens"), kMaxUsageTokens);
  if (total && *total > 0 && RE2::FullMatch(model, kModel)) {
    for (const AdvertisedModel& m : models) {
      // An id may be listed more than once: entries with no window, or one smaller than the total,
      // are passed over and the first that fits gives the limit. With 80 tokens, windows of 0 and
      // 100 give 100.
      if (m.id == model && m.context_window_tokens > 0 && m.context_window_tokens >= *total) {
        out.context = ContextUsage{.used = *total,
                                   .limit = m.context_window_tokens,
                                   .observed_at_ms = now_ms,
                                   .provenance = "provider_reported",
                                   .model_id = std::string(model)};
        break;
      }
    }
  }
  if (const Value* usage = Member(*meta, "usage"); usage != nullptr) {
    out.turn = ParseGrokPromptTurnUsage(*usage, now_ms);
  }
  return out;
}

}  // namespace darovidiz::acp
