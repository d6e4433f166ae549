// The Claude adapter's estimate of how a context window is divided: the fixed category table,
// the checks of a breakdown and of a context report's model id, and the reader of the
// adapter's addendum.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "acp/projection/public_event.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

inline constexpr size_t kMaxContextCategories = 32;

// The kind the category table gives a label; empty for a label outside it.
std::string_view ContextCategoryKind(std::string_view label);
bool ValidContextBreakdown(const std::optional<ContextBreakdown>& breakdown);
bool ValidContextReportModel(std::string_view model_id);
// The estimated reading an addendum makes with the update's used and size; none when any part
// of it breaks a rule.
std::optional<ContextUsage> ParseClaudeContextEstimate(const canonical::Value& addendum,
                                                       int64_t used, int64_t size);

}  // namespace darovidiz::acp
