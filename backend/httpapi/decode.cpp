/*
 * Turns what a client sent into Core commands and queries, leaving every per-key rule to the
 * request tables of the domain layer, read for the HTTP transport. A body decoder hands the JSON
 * object straight to DecodeRequest; a query decoder goes through FromQuery, which first builds an
 * equivalent object out of the parameters' texts. Ids named by the path are written into the
 * result only after decoding succeeded, as DZ_TRY returns the first error to the caller. Nothing
 * here keeps state between calls.
 */
#include "httpapi/decode.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/domain/request_fields.h"

namespace darovidiz::httpapi {

namespace {

using canonical::Value;
using domain::DecodeRequest;
using domain::Transport;

// Serves both as the index into a field's rules and as the transport given to DecodeRequest. The
// two must agree, or QueryObject would collect other keys than the decoder reads.
constexpr Transport kHTTP = Transport::kHTTP;

// The query parameters that table reads, as a request object of their texts; an empty
// parameter is absent.
template <class R>
canonical::Value QueryObject(const domain::RequestFields<R>& table,
                             const platform::http::Request& request) {
  // Built from the table and not from the query string, so a parameter the table does not read
  // over HTTP is ignored, whereas an unknown key in a body is refused.
  canonical::Object out;
  for (const domain::RequestField<R>& f : table) {
    if (f.key.empty() || !f.rules[static_cast<size_t>(kHTTP)].read) continue;
    std::string value = request.QueryValue(f.key).value_or("");
    // Values stay text: "limit=5" becomes the string "5", not the integer 5, and the table's own
    // reading turns it into a number. "limit=" leaves the key out, so it behaves like a missing
    // parameter.
    if (!value.empty()) out.Set(std::string(f.key), Value(std::move(value)));
  }
  return Value(std::move(out));
}

// The request of table read from the query parameters.
template <class R>
Result<R> FromQuery(const domain::RequestFields<R>& table, const platform::http::Request& request) {
  const Value object = QueryObject(table, request);
  return DecodeRequest(table, kHTTP, object.AsObject());
}

}  // namespace

Result<core::CreateGoalCommand> DecodeCreateGoal(ObjectView body) {
  // No id comes from the path on this route; a goal_id can only come from the body.
  return DecodeRequest<core::CreateGoalCommand>(kHTTP, body);
}

Result<core::UpdateGoalCommand> DecodeUpdateGoal(ObjectView body, std::string_view goal_id) {
  core::UpdateGoalCommand cmd = DZ_TRY(DecodeRequest<core::UpdateGoalCommand>(kHTTP, body));
  // Set last, so the path decides the id whatever decoding left there. The handler has already
  // made sure that the segment is non-empty and valid UTF-8.
  cmd.goal_id = std::string(goal_id);
  return cmd;
}

Result<core::TransitionGoalCommand> DecodeTransition(ObjectView body, std::string_view goal_id) {
  core::TransitionGoalCommand cmd = DZ_TRY(DecodeRequest<core::TransitionGoalCommand>(kHTTP, body));
  cmd.goal_id = std::string(goal_id);
  return cmd;
}

Result<MemoryWriteBody> DecodeMemoryWriteBody(ObjectView body) {
  core::WriteMemoryCommand cmd = DZ_TRY(DecodeRequest<core::WriteMemoryCommand>(kHTTP, body));
  // Both forms end up in cmd.writes, so a list of one looks the same as a single write. The body
  // is asked again which form it used, as the handler answers the two differently; "write":null
  // counts as not given.
  const Value* write = body.Find("write");
  // Filled by position: the order must follow the fields of MemoryWriteBody.
  return MemoryWriteBody{std::move(cmd.root_goal_id), std::move(cmd.writes),
                         cmd.expected_stream_version, write != nullptr && !write->IsNull()};
}

Result<core::ResumeGoalCommand> DecodeResume(ObjectView body) {
  return DecodeRequest<core::ResumeGoalCommand>(kHTTP, body);
}

Result<core::ResolveConflictCommand> DecodeConflict(ObjectView body, std::string_view conflict_id) {
  core::ResolveConflictCommand cmd =
      DZ_TRY(DecodeRequest<core::ResolveConflictCommand>(kHTTP, body));
  cmd.conflict_id = std::string(conflict_id);
  return cmd;
}

Result<core::CheckDriftCommand> DecodeDrift(ObjectView body) {
  return DecodeRequest<core::CheckDriftCommand>(kHTTP, body);
}

Result<core::ResolveDriftCommand> DecodeResolveDrift(ObjectView body,
                                                     std::string_view drift_event_id) {
  core::ResolveDriftCommand cmd = DZ_TRY(DecodeRequest<core::ResolveDriftCommand>(kHTTP, body));
  cmd.drift_event_id = std::string(drift_event_id);
  return cmd;
}

Result<core::CheckpointCommand> DecodeCheckpoint(ObjectView body, std::string_view goal_id) {
  core::CheckpointCommand cmd = DZ_TRY(DecodeRequest<core::CheckpointCommand>(kHTTP, body));
  cmd.goal_id = std::string(goal_id);
  return cmd;
}

Result<core::SubgoalCompletion> DecodeSubgoal(std::string_view path, const canonical::Value& v) {
  // Checked before AsObject is called. Only this refusal carries the path; a fault inside the
  // element names just its own key, as DecodeRequest is not told the path.
  if (!v.IsObject()) return errors::Fail(fmt::format("{} object", path));
  return DecodeRequest<core::SubgoalCompletion>(kHTTP, v.AsObject());
}

Result<core::MemoryQuery> DecodeMemoryQuery(ObjectView body) {
  return DecodeRequest<core::MemoryQuery>(kHTTP, body);
}

Result<int64_t> QueryInt(const platform::http::Request& request, std::string_view name, int64_t def,
                         int64_t min, int64_t max) {
  const std::optional<std::string> value = request.QueryValue(name);
  // The default is returned as it is, without being held against min and max.
  if (!value || value->empty()) return def;
  const std::optional<int64_t> n = domain::ParseDecimal(*value);
  // A max of 0 or below means no upper bound. With min 1 and max 500, "501" and "5x" both give
  // "limit range"; with max 0 any parsed value from min up passes.
  if (!n || *n < min || (max > 0 && *n > max)) return errors::Fail(fmt::format("{} range", name));
  return *n;
}

Result<core::GoalListQuery> DecodeGoalList(const platform::http::Request& request) {
  return FromQuery(core::GoalListQuery::Request(), request);
}

Result<core::HistoryQuery> DecodeHistory(const platform::http::Request& request,
                                         std::string_view goal_id) {
  core::HistoryQuery q = DZ_TRY(FromQuery(core::HistoryQuery::Request(), request));
  q.goal_id = std::string(goal_id);
  return q;
}

Result<core::HistoryQuery> DecodeTimeline(const platform::http::Request& request,
                                          std::string_view goal_id) {
  // Same query type as DecodeHistory but another table, so the rules of the two routes can differ.
  core::HistoryQuery q = DZ_TRY(FromQuery(core::HistoryQuery::TimelineRequest(), request));
  q.goal_id = std::string(goal_id);
  return q;
}

Result<core::ConflictQuery> DecodeConflicts(const platform::http::Request& request,
                                            std::string_view goal_id) {
  core::ConflictQuery q = DZ_TRY(FromQuery(core::ConflictQuery::Request(), request));
  q.goal_id = std::string(goal_id);
  return q;
}

}  // namespace darovidiz::httpapi
