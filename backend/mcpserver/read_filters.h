// The read tools' request objects read into Core queries, through the queries' request tables
// (internal/domain/requests.h) as the MCP server reads them. A member counts as present when the
// object holds its name, whatever its value; only the integer kind of number counts as an
// integer (10.0 and 1e2 are floats). The error texts stay inside the server: every failure is
// answered with the one validation fault.
#pragma once

#include "core/commands.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::mcpserver {

namespace errors = platform::errors;
using RequestObject = canonical::Object;

errors::Result<core::GoalQuery> DecodeGoal(const RequestObject& request);
errors::Result<core::GoalListQuery> DecodeGoalList(const RequestObject& request);
// after_stream_version and goal_id; the limit is always 500.
errors::Result<core::HistoryQuery> DecodeHistory(const RequestObject& request);
// goal_id and limit, from stream version 0.
errors::Result<core::HistoryQuery> DecodeTimeline(const RequestObject& request);
errors::Result<core::ConflictQuery> DecodeConflicts(const RequestObject& request);
errors::Result<core::MemoryQuery> DecodeMemoryQuery(const RequestObject& request);

}  // namespace darovidiz::mcpserver
