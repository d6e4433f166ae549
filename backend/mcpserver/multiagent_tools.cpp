// The child session's task context and the multi-agent tools. A child reads the facts of the root
// goal it works for, as the Core projects them for a child; the multi-agent tools pass their
// request objects unchanged to the multi-agent host, whose checks and faults are the daemon's.
#include <string_view>
#include <utility>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "mcpserver/read_tools.h"
#include "mcpserver/results.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Array;
using canonical::Object;
using canonical::Value;

// The canonical forms of records, in order.
template <class T>
errors::Result<Array> CanonicalList(const std::vector<T>& records) {
  Array out;
  out.reserve(records.size());
  // The first record that has no canonical form ends the function with its error, and the part
  // already built is dropped. No records give an empty array, not null.
  for (const T& r : records) out.push_back(DZ_TRY(domain::Canonical(r)));
  return out;
}

// The members are picked by hand, so this list is what a child gets to see: a field added to the
// context stays hidden until it is named here.
errors::Result<Value> ChildTaskValue(const core::RSIChildTaskContext& c) {
  const core::RSIChildTaskGoalContext& g = c.root;
  Array criteria;
  criteria.reserve(g.criteria.size());
  for (const core::RSIChildTaskCriterion& k : g.criteria) {
    criteria.emplace_back(Object{{"criterion_id", k.criterion_id},
                                 {"description", k.description},
                                 {"status", std::string(k.status)}});
  }
  Array tags;
  for (const std::string& t : g.tags) tags.emplace_back(t);
  Object root{{"goal_id", g.goal_id},
              {"title", g.title},
              {"description", g.description},
              {"status", std::string(g.status)},
              {"constraints", DZ_TRY(CanonicalList(g.constraints))},
              {"criteria", std::move(criteria)},
              {"subgoals", DZ_TRY(CanonicalList(g.subgoals))},
              {"goal_version", g.goal_version},
              {"stream_version", g.stream_version},
              {"tags", std::move(tags)}};
  return Value(Object{{"schema_version", c.schema_version},
                      {"capability", std::string(c.capability)},
                      {"root", std::move(root)}});
}

}  // namespace

// The order matters: authority first, then the request, then the Core, so a refused call reads
// nothing.
ToolResult Handlers::ChildTask(const CallContext& ctx, const Server& s, const Object& request) {
  if (!Child(s)) return ToolError("authorization_denied", 403, "Child task authority is required.");
  // The tool has no parameters, so any member, even a plausible goal_id, is refused and not
  // ignored.
  if (!request.empty()) {
    return ToolError("domain_validation_failed", 422, "Request validation failed.");
  }
  auto context = Service(ctx, s).GetRSIChildTaskContext(ctx, Meta(s));
  if (!context) return Fault(context.error());
  // A second place to fail after a good read, as a constraint or subgoal may not convert.
  auto value = ChildTaskValue(*context);
  if (!value) return Fault(value.error());
  return ToolValue(*value);
}

// Chooses the host operation by tool name and hands over the caller's scope with the request,
// without looking into it.
ToolResult Handlers::CallMultiAgent(const CallContext& ctx, const Server& s, std::string_view name,
                                    const Object& request) {
  // Null when the server was made without a host; the handler then answers 503 before any
  // dispatch.
  MultiAgentHost* host = MultiAgent(s);
  if (host == nullptr) {
    return ToolError("not_available", 503, "Multi-Agent Session Host extension is disabled.");
  }
  const Scope& scope = ScopeOf(s);
  // Starts as a failure, so a name that matches no branch ends in the error path below.
  errors::Result<Value> reply = errors::Fail("no such multi-agent operation");
  if (name == "vantorel_multiagent_list") {
    reply = host->MultiAgentList(ctx, scope, request);
  } else if (name == "vantorel_multiagent_stop") {
    reply = host->MultiAgentStop(ctx, scope, request);
  } else if (name == "vantorel_multiagent_message") {
    reply = host->MultiAgentMessage(ctx, scope, request);
  } else if (name == "vantorel_multiagent_delegate") {
    reply = host->MultiAgentDelegate(ctx, scope, request);
  } else if (name == "vantorel_multiagent_find_models") {
    reply = host->MultiAgentFindModels(ctx, scope, request);
  }
  // A fault that the host marks as public keeps its code and status, while a plain error becomes a
  // general internal error.
  if (!reply) return Fault(reply.error());
  return ToolValue(*reply);
}

}  // namespace darovidiz::mcpserver
