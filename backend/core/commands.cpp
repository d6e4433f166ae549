/*
 * Turns the raw limits and statuses of a query into effective values, leaving the query's own
 * fields unchanged.
 */
#include "core/commands.h"

#include <algorithm>

namespace darovidiz::core {

// Positive values pass through with no upper cap.
int64_t GoalListQuery::EffectiveLimit() const { return limit <= 0 ? kGoalListDefaultLimit : limit; }

// Zero or a negative limit gives nullopt, not a default count.
std::optional<int64_t> HistoryQuery::HistoryLimit() const {
  if (limit <= 0) return std::nullopt;
  return limit;
}

int64_t HistoryQuery::TimelineLimit() const {
  if (limit <= 0) return kTimelineDefaultLimit;
  // Only the upper end is clamped here, since non-positive limits have already returned.
  return std::min(limit, kTimelineMaxLimit);
}

namespace {

// 0 means the default, a negative value none, and the bound caps the rest.
int64_t RecordListLimit(int64_t limit) {
  if (limit == 0) return kRecordListDefaultLimit;
  if (limit < 0) return 0;
  return std::min(limit, kRecordListMaxLimit);
}

}  // namespace

int64_t MemoryQuery::EffectiveLimit() const { return RecordListLimit(limit); }

// An empty list means active only, not every status.
std::vector<domain::MemoryStatus> MemoryQuery::EffectiveStatuses() const {
  if (statuses.empty()) return {"active"};
  return statuses;
}

int64_t ConflictQuery::EffectiveLimit() const { return RecordListLimit(limit); }

}  // namespace darovidiz::core
