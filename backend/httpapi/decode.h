// The continuity API's inputs: request bodies (one canonical JSON object each) and the query
// parameters of the list routes, read into Core commands and queries through their request
// tables (internal/domain/requests.h) as the continuity API reads them. Each decoder refuses the
// first fault it meets with a short text naming the key; the texts stay in the process (the API
// answers every decoding failure with one fixed validation error).
//
// A body decoder first refuses any key outside its table, then reads its keys in table order;
// nested records go to the domain record decoders with their path ("criteria.0"). String lengths
// are counted in bytes, integers are accepted only as JSON integers that fit in 64 signed bits
// (in a query parameter: decimal text). A member that the route's path names is the argument of
// the same name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "internal/canonical/value.h"
#include "internal/domain/memory.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace darovidiz::httpapi {

namespace errors = platform::errors;
using canonical::ObjectView;
using errors::Result;

// The parts of a memory write body: the root goal, the writes in order, the expected stream
// version, and whether the body used the single form ("write") rather than the list ("writes").
struct MemoryWriteBody {
  std::string root_goal_id;
  std::vector<domain::MemoryWrite> writes;
  int64_t expected_stream_version = 0;
  bool single = false;
};

Result<core::CreateGoalCommand> DecodeCreateGoal(ObjectView body);
Result<core::UpdateGoalCommand> DecodeUpdateGoal(ObjectView body, std::string_view goal_id);
Result<core::TransitionGoalCommand> DecodeTransition(ObjectView body, std::string_view goal_id);
Result<MemoryWriteBody> DecodeMemoryWriteBody(ObjectView body);
Result<core::ResumeGoalCommand> DecodeResume(ObjectView body);
Result<core::ResolveConflictCommand> DecodeConflict(ObjectView body, std::string_view conflict_id);
Result<core::CheckDriftCommand> DecodeDrift(ObjectView body);
Result<core::ResolveDriftCommand> DecodeResolveDrift(ObjectView body,
                                                     std::string_view drift_event_id);
Result<core::CheckpointCommand> DecodeCheckpoint(ObjectView body, std::string_view goal_id);
// One element of a checkpoint's subgoal_completions, at path ("subgoal_completions.2").
Result<core::SubgoalCompletion> DecodeSubgoal(std::string_view path, const canonical::Value& v);
Result<core::MemoryQuery> DecodeMemoryQuery(ObjectView body);
Result<core::GoalListQuery> DecodeGoalList(const platform::http::Request& request);
Result<core::HistoryQuery> DecodeHistory(const platform::http::Request& request,
                                         std::string_view goal_id);
Result<core::HistoryQuery> DecodeTimeline(const platform::http::Request& request,
                                          std::string_view goal_id);
Result<core::ConflictQuery> DecodeConflicts(const platform::http::Request& request,
                                            std::string_view goal_id);

// The first value of the query parameter name as an integer: absent or empty gives def;
// otherwise an optional sign and decimal digits, at least min and, when max is above 0, at most
// max. Every fault is "%s range" (as a request table's decimal text reads it).
Result<int64_t> QueryInt(const platform::http::Request& request, std::string_view name, int64_t def,
                         int64_t min, int64_t max);

}  // namespace darovidiz::httpapi
