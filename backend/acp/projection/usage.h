// Token usage as agents report it: the fill of a session's context window (with the Codex and
// Claude adapters' addenda), the tokens of a finished turn (Codex and Grok prompt results, the
// Grok turn completion update), and the account's rate-limit windows. A report is read only
// when its figures are bounded whole numbers whose totals add up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/projection/public_event.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

inline constexpr int64_t kMaxUsageTokens = 2000000000;
inline constexpr int64_t kMaxUsageInstantMS = 9000000000000;
inline constexpr int64_t kMaxUsageCostTicks = 9000000000000000;
inline constexpr int64_t kMaxWindowMinutes = 525600;
inline constexpr size_t kMaxAccountWindows = 16;
inline constexpr std::string_view kGrokPromptUsageContract = "grok-prompt-usage-v1";

// A model the connection advertises, as the Grok prompt usage reads it.
struct AdvertisedModel {
  std::string id;
  int64_t context_window_tokens = 0;
};

std::optional<AccountUsageWindow> ParseAccountUsageWindow(const canonical::Value& v);
std::optional<ProviderTurnUsage> ParseGrokPromptTurnUsage(const canonical::Value& v,
                                                          int64_t observed_at_ms);

// The reading of a "usage_update" for a projector of the policy; none when it breaks a rule.
std::optional<ContextUsage> UsageUpdateReading(std::string_view policy,
                                               const canonical::Value& update, int64_t now_ms);
// The turn usage of a Codex prompt result ending its turn.
std::optional<ProviderTurnUsage> CodexPromptUsage(const canonical::Value& result, int64_t now_ms);

// What a Grok prompt result tells under the usage contract: a context reading against the
// advertised models, the turn's usage, either or both.
struct GrokPromptUsage {
  std::optional<ContextUsage> context;
  std::optional<ProviderTurnUsage> turn;
};
GrokPromptUsage ReadGrokPromptUsage(std::string_view contract, const canonical::Value& result,
                                    const std::vector<AdvertisedModel>& models, int64_t now_ms);

}  // namespace darovidiz::acp
