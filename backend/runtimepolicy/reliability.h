// The daemon's reliability ceilings: upper limits on a session's tokens, wall time,
// continuations and delegation that hold whatever a session's budget says, and the effective
// ceilings once a budget's own caps are taken into account.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtimepolicy/policy.h"

namespace darovidiz::runtimepolicy {

inline const Error kErrReliabilityCeilingsInvalid =
    Error("runtime budget reliability ceilings are invalid");

struct ReliabilityCeilings {
  int64_t max_session_tokens = 0;
  int64_t max_wall_seconds = 0;
  int64_t max_continuations = 0;
  int64_t max_children = 0;
  int64_t max_depth = 0;
  int64_t max_concurrency = 0;

  // Each ceiling in [1, the bound of the budget cap of the same name].
  Status Validate() const;
  // Each ceiling lowered to the budget's cap of the same name where that cap is present and
  // smaller; the cost cap plays no part. Not validated again.
  ReliabilityCeilings Effective(const BudgetPolicy& budget) const;
  bool AllZero() const { return *this == ReliabilityCeilings{}; }

  friend bool operator==(const ReliabilityCeilings&, const ReliabilityCeilings&) = default;
};

// 2e9 tokens, a day of wall time, 100000 continuations, 4 children, depth 2, concurrency 4.
inline constexpr ReliabilityCeilings kDefaultReliabilityCeilings{
    2'000'000'000, 86'400, 100'000, 4, 2, 4};

}  // namespace darovidiz::runtimepolicy
