/*
 * Answers the read tools: each handler checks its request, asks the Core service and turns the
 * result into a tool value, stopping at the first failure. A request that does not decode becomes
 * one fixed validation fault, while a Core error goes out through Fault. Plain lists share one
 * template; the timeline, the memories and the session binding have steps of their own. The Core
 * is reached through Service(ctx, s), so a wrapper carried by the call context takes the read.
 */
#include "mcpserver/read_tools.h"

#include <utility>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "mcpserver/read_filters.h"
#include "mcpserver/results.h"
#include "mcpserver/typed_lists.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Object;
using canonical::Value;

// Takes no error, so what the decoder found wrong does not reach the caller.
ToolResult Invalid() {
  return ToolError("domain_validation_failed", 422, "Request validation failed.");
}

// The tool value of a built value, or the fault of the error that kept it from being built.
ToolResult Answer(errors::Result<Value> value) {
  // Building the value can fail after the Core read succeeded; that failure is reported the same
  // way as a Core error.
  if (!value) return Fault(value.error());
  return ToolValue(*value);
}

// A list read: the query Decode reads, sent to the Core by the Service member Send, answered as
// the items object of the canonical records.
template <auto Decode, auto Send>
ToolResult ListAnswer(const CallContext& ctx, core::Service& service, const core::CommandMeta& meta,
                      const Object& request) {
  // Decode and Send are template arguments, so each list tool is a fixed pair; the query Decode
  // returns has to be one that Send accepts, or the instantiation does not compile.
  auto query = Decode(request);
  if (!query) return Invalid();
  auto records = (service.*Send)(ctx, meta, *query);
  if (!records) return Fault(records.error());
  return Answer(CanonicalItems(*records));
}

}  // namespace

ToolResult Handlers::GetGoal(const CallContext& ctx, const Server& s, const Object& request) {
  auto query = DecodeGoal(request);
  if (!query) return Invalid();
  auto goal = Service(ctx, s).GetGoal(ctx, Meta(s), *query);
  if (!goal) return Fault(goal.error());
  return Answer(domain::Canonical(*goal));
}

ToolResult Handlers::ListGoals(const CallContext& ctx, const Server& s, const Object& request) {
  return ListAnswer<&DecodeGoalList, &core::Service::ListGoals>(ctx, Service(ctx, s), Meta(s),
                                                                request);
}

ToolResult Handlers::History(const CallContext& ctx, const Server& s, const Object& request) {
  return ListAnswer<&DecodeHistory, &core::Service::History>(ctx, Service(ctx, s), Meta(s),
                                                             request);
}

ToolResult Handlers::Timeline(const CallContext& ctx, const Server& s, const Object& request) {
  auto query = DecodeTimeline(request);
  if (!query) return Invalid();
  auto entries = Service(ctx, s).Timeline(ctx, Meta(s), *query);
  if (!entries) return Fault(entries.error());
  canonical::Array items;
  items.reserve(entries->size());
  for (const core::TimelineItem& e : *entries) {
    // An instant finer than a microsecond has no canonical timestamp; the Core never hands
    // one back, and one that did would be answered as an internal error.
    auto at = canonical::Timestamp(e.occurred_at);
    // One item that cannot be written fails the whole call; the items gathered so far are not
    // returned.
    if (!at) return Fault(at.error());
    // A missing stream version is written as an explicit null, so the member is in every item and
    // a version of 0 stays distinct from none.
    items.emplace_back(Object{
        {"source_kind", e.source_kind},
        {"resource_id", e.resource_id},
        {"occurred_at", std::move(*at)},
        {"stream_version", e.stream_version ? Value(*e.stream_version) : Value(canonical::Null{})},
        {"payload", e.payload},
    });
  }
  return ToolValue(Object{{"items", std::move(items)}});
}

ToolResult Handlers::Conflicts(const CallContext& ctx, const Server& s, const Object& request) {
  return ListAnswer<&DecodeConflicts, &core::Service::ListConflicts>(ctx, Service(ctx, s), Meta(s),
                                                                     request);
}

ToolResult Handlers::Memories(const CallContext& ctx, const Server& s, const Object& request) {
  auto query = DecodeMemoryQuery(request);
  if (!query) return Invalid();
  auto records = Service(ctx, s).QueryMemories(ctx, Meta(s), *query);
  if (!records) return Fault(records.error());
  // The Core reads an empty status list as "active only"; an agent that asked for no status
  // gets no memories.
  if (query->statuses.empty()) {
    // The Core read has already run, so its errors are still reported, but its records are
    // dropped. The envelope, when the call has one, is given the count 0 to match the empty
    // answer.
    if (MemoryEnvelope* envelope = MemoryEnvelope::Of(ctx)) envelope->ReadCount(0);
    return ToolValue(Object{{"items", canonical::Array{}}});
  }
  return Answer(CanonicalItems(*records));
}

errors::Result<Value> Handlers::BindingValue(const domain::SessionContext& session,
                                             const domain::WorkspaceContext& workspace,
                                             const domain::ActorContext& actor,
                                             const domain::Goal* root, int64_t schema_version,
                                             platform::time::Instant started_at) {
  Value session_v = DZ_TRY(domain::Canonical(session));
  Value workspace_v = DZ_TRY(domain::Canonical(workspace));
  Value actor_v = DZ_TRY(domain::Canonical(actor));
  // A null root still gets its member, with the value null, so bound and unbound answers have the
  // same shape.
  Value root_v = root == nullptr ? Value(canonical::Null{}) : DZ_TRY(domain::Canonical(*root));
  std::string started = DZ_TRY(canonical::Timestamp(started_at));
  return Value(Object{{"schema_version", schema_version},
                      {"session", std::move(session_v)},
                      {"workspace", std::move(workspace_v)},
                      {"actor", std::move(actor_v)},
                      {"root", std::move(root_v)},
                      {"started_at", std::move(started)}});
}

ToolResult Handlers::Binding(const CallContext& ctx, const Server& s, const Object& request) {
  if (!request.empty()) return Invalid();
  auto receipt = Service(ctx, s).GetSessionBinding(ctx, Meta(s));
  if (receipt) {
    return Answer(BindingValue(receipt->session, receipt->workspace, receipt->actor, &receipt->root,
                               receipt->schema_version, receipt->started_at));
  }
  // A session of this scope that is bound to no root goal yet is answered as unbound.
  const core::Fault* f = core::FindFault(receipt.error());
  const Value* resource = f == nullptr ? nullptr : f->metadata.Find("resource_type");
  // Only a not_found fault about the session binding itself leads on to the fallback; any other
  // error, another missing resource included, is returned as it came. The null tests come first
  // because the later ones dereference f and resource.
  if (f == nullptr || f->code != "not_found" || resource == nullptr || !resource->IsString() ||
      resource->AsString() != "session binding") {
    return Fault(receipt.error());
  }
  auto session = Service(ctx, s).GetSession(ctx, Meta(s), s.scope().session_id);
  if (!session) return Fault(session.error());
  // The session has to be without a root and be the one in the scope. Otherwise the binding read's
  // own error is the answer, since the session does not bear out that it is unbound.
  if (session->root_goal_id || session->root ||
      session->session.session.session_id != s.scope().session_id) {
    return Fault(receipt.error());
  }
  // There is no receipt to take a schema version from, so it is fixed at 1; the null root marks
  // the answer as unbound.
  return Answer(BindingValue(session->session.session, session->workspace, session->actor, nullptr,
                             1, session->started_at));
}
}  // namespace darovidiz::mcpserver
