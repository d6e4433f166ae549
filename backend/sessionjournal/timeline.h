// The progress timeline inside a turn's execution state: its own bounded copy of the assistant
// text and, at offsets into it (UTF-16 units), the tool activities and subagent tasks that
// appeared when the text had that length. Nothing here fails: what does not fit is left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sessionjournal/records.h"

namespace darovidiz::sessionjournal::internal {

inline constexpr int64_t kTimelineTextUnits = 32000;
inline constexpr size_t kTimelineBatches = 128;
inline constexpr size_t kTimelineAnchors = 128;

// The UTF-16 length of text; an invalid byte counts one unit.
int64_t UTF16Length(std::string_view text);

// Before each fold: a state without a timeline is disabled when the turn already shows
// progress, and otherwise gets an empty one.
void StartOrDisableTimeline(ExecutionState& state, std::string_view assistant_text,
                            const std::vector<Task>& tasks);
void AppendTimelineText(ExecutionState& state, std::string_view text);
void AnchorTimelineActivity(ExecutionState& state, std::string_view id);
void AnchorTimelineTask(ExecutionState& state, std::string_view host_id, const Task& task);
// "finished", "started" or "observed".
std::string_view TimelineTaskEventKey(std::string_view host_id, const Task& task);

}  // namespace darovidiz::sessionjournal::internal
