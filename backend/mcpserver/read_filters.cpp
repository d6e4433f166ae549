/*
 * Turns a tool's request object into a typed Core query. Each public function only picks a request
 * table; the shared template does the reading, with the transport fixed to MCP, so the rules for a
 * query live in its table.
 */
#include "mcpserver/read_filters.h"

#include "internal/domain/request_fields.h"

namespace darovidiz::mcpserver {

namespace {

template <class R>
errors::Result<R> Read(const domain::RequestFields<R>& table, const RequestObject& request) {
  const canonical::Value object(request);
  return domain::DecodeRequest(table, domain::Transport::kMCP, object.AsObject());
}

}  // namespace

errors::Result<core::GoalQuery> DecodeGoal(const RequestObject& request) {
  return Read(core::GoalQuery::Request(), request);
}

errors::Result<core::GoalListQuery> DecodeGoalList(const RequestObject& request) {
  return Read(core::GoalListQuery::Request(), request);
}

errors::Result<core::HistoryQuery> DecodeHistory(const RequestObject& request) {
  return Read(core::HistoryQuery::Request(), request);
}

// Yields the same query type as DecodeHistory but through another table, so the two accept
// different members.
errors::Result<core::HistoryQuery> DecodeTimeline(const RequestObject& request) {
  return Read(core::HistoryQuery::TimelineRequest(), request);
}

errors::Result<core::ConflictQuery> DecodeConflicts(const RequestObject& request) {
  return Read(core::ConflictQuery::Request(), request);
}

errors::Result<core::MemoryQuery> DecodeMemoryQuery(const RequestObject& request) {
  return Read(core::MemoryQuery::Request(), request);
}

}  // namespace darovidiz::mcpserver
