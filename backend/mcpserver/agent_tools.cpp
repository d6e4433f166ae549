// The plain-language agent tools: start, continue, pause, finish and complete a goal, remember a
// note, and ask whether a planned action is on track. Each checks its request object and calls
// the agent session facade, bound to the call's Core service and the server's scope; the facade
// derives the idempotency keys itself, so no tool takes one from the agent.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentsession/session.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/checkpoint.h"
#include "internal/domain/drift.h"
#include "internal/domain/enums.h"
#include "internal/domain/goal.h"
#include "mcpserver/read_tools.h"
#include "mcpserver/results.h"
#include "mcpserver/typed_lists.h"
#include "mcpserver/write_fields.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Object;
using canonical::Value;

// The single refusal for bad arguments: the agent gets the same code, status and text whichever
// member failed, so the detailed errors of the field readers are dropped here.
ToolResult Invalid() {
  return ToolError("domain_validation_failed", 422, "Request validation failed.");
}

// Whether every member of request is one of names.
bool Only(const Object& request, std::initializer_list<std::string_view> names) {
  // Checks names only, not presence or type: an empty object passes, so each required member still
  // needs its own reader. With names {"goal_id", "text"}, a request holding "goal_id" and "note"
  // stops at "note" and returns false.
  for (const auto& [key, value] : request) {
    bool known = false;
    for (std::string_view n : names) known = known || key == n;
    if (!known) return false;
  }
  return true;
}

// The id must be there, with a length from 1 to 160. Callers test the result and answer Invalid(),
// so the error's own text goes no further.
errors::Result<std::string> GoalID(const Object& request) {
  return StringRequired(request, "goal_id", 1, 160);
}

// A string member of 1 to 32 bytes, or none when absent or null; "" for none.
errors::Result<std::string> ShortChoice(const Object& request, std::string_view name) {
  // Absent and null both become "", so callers must test empty() before comparing with the allowed
  // values. A failed read leaves through DZ_TRY as an error and is never mistaken for "none".
  auto v = DZ_TRY(OptionalString(request, name, 32));
  return v ? std::move(*v) : std::string();
}

// The tool value of a facade record's canonical form, or the fault of the facade's error.
template <class R>
ToolResult AgentValue(const errors::Result<R>& record) {
  if (!record) return Fault(record.error());
  // Chosen at compile time: a record whose Canonical() returns exactly a Value cannot fail here
  // and is wrapped at once. Any other return type, such as a result around a Value, takes the else
  // branch, where its error is also turned into a fault.
  if constexpr (requires {
                  { record->Canonical() } -> std::same_as<Value>;
                }) {
    return ToolValue(record->Canonical());
  } else {
    auto value = record->Canonical();
    if (!value) return Fault(value.error());
    return ToolValue(*value);
  }
}

// Wraps a goal in the record type whose canonical form AgentValue returns. The result is taken by
// value so that the goal or the error can be moved out; an error passes through unchanged and
// becomes a fault in AgentValue.
errors::Result<agentsession::GoalSummary> Summary(errors::Result<domain::Goal> goal) {
  if (!goal) return errors::Fail(std::move(goal).error());
  return agentsession::GoalSummary{std::move(*goal)};
}

// The intent of an on-track check: structured (action_type with an optional target and
// parameters), free text (a non-blank intent), or none. The texts stay in the server.
errors::Result<std::optional<domain::ActionIntent>> TrackAction(
    const Object& request, const Scope& scope, const platform::time::Clock& clock) {
  // goal_id is accepted here though it isn't read: the caller has already taken it from the same
  // request object.
  if (!Only(request, {"goal_id", "intent", "action_type", "target", "parameters"})) {
    return errors::Fail("unknown action field");
  }
  const std::optional<std::string> intent = DZ_TRY(OptionalString(request, "intent", 10000));
  const std::optional<std::string> action_type =
      DZ_TRY(OptionalString(request, "action_type", 300));
  const std::optional<std::string> target = DZ_TRY(OptionalString(request, "target", 10000));
  Object parameters;
  bool has_parameters = false;
  // An explicit null is found and is not an object, so it is refused, unlike an absent member. An
  // empty object counts as no parameters: {"parameters":{}} without an action_type is still
  // accepted and yields no intent.
  if (const Value* p = request.Find("parameters")) {
    if (!p->IsObject()) return errors::Fail("parameters must be an object");
    parameters = Object(p->AsObject());
    has_parameters = !parameters.empty();
  }
  // Tests presence, not content: the two forms clash even if the intent is blank, since trimming
  // happens only further down.
  if (intent && action_type) return errors::Fail("invalid intent form");
  domain::ActionIntent action;
  if (action_type) {
    action.action_type = *action_type;
    action.target = target;
    action.parameters = std::move(parameters);
  } else {
    if (target || has_parameters) return errors::Fail("structured fields require action_type");
    // The trimmed view borrows from intent, which outlives it, and is copied into the target
    // below. For example, "  ship it " gives the target "ship it" under the action type
    // "agent.intent".
    const std::string_view text = intent ? platform::text::TrimSpace(*intent) : std::string_view();
    // A blank or absent text is a success holding an empty optional, not an error: the check then
    // goes ahead without a planned action.
    if (text.empty()) return std::optional<domain::ActionIntent>();
    action.action_type = "agent.intent";
    action.target = std::string(text);
    action.parameters = Object{};
  }
  // Reached only once the form is accepted. 16 random bytes give an id of 32 hex digits; if they
  // can't be drawn, the whole action fails rather than going out without an id.
  const std::string id = DZ_TRY(platform::crypto::RandomBytes(16));
  action.action_id = platform::crypto::HexEncode(id);
  // The requester comes from the server's scope, never from the request, so an agent can't name
  // another actor.
  action.requested_by = scope.actor.actor_id;
  action.requested_at = clock.Now().TruncateToMicros();
  return std::optional<domain::ActionIntent>(std::move(action));
}

// vantorel_complete: a closed set of members, checked in order.
ToolResult AgentComplete(const CallContext& ctx, const agentsession::Session& session,
                         const Object& request) {
  if (!Only(request, {"goal_id", "attempt_id", "progress_summary", "evidence", "reason"})) {
    return Invalid();
  }
  agentsession::CompleteRequest req;
  auto goal_id = GoalID(request);
  if (!goal_id) return Invalid();
  req.goal_id = std::move(*goal_id);
  auto attempt = StringRequired(request, "attempt_id", 8, 128);
  if (!attempt) return Invalid();
  req.attempt_id = std::move(*attempt);
  auto summary = RequiredText(request, "progress_summary", 1, 5000);
  // The one member whose refusal has its own message, telling the agent the allowed length. Keep
  // the numbers in that text in step with the bounds passed here.
  if (!summary) {
    return ToolError(
        "domain_validation_failed", 422,
        "request.progress_summary must be a string containing 1\u20135000 characters.");
  }
  req.progress_summary = std::move(*summary);
  const Value* evidence = request.Find("evidence");
  // Takes 1 to 100 items: a missing member, null, an empty array or 101 items are all refused.
  if (evidence == nullptr || !evidence->IsArray() || evidence->AsArray().empty() ||
      evidence->AsArray().size() > 100) {
    return Invalid();
  }
  // One item that doesn't decode refuses the whole request. The facade is called only after the
  // loop, so no partial evidence reaches it.
  for (const Value& item : evidence->AsArray()) {
    auto draft = domain::DecodeCriterionEvidenceDraft("evidence", item);
    if (!draft) return Invalid();
    req.evidence.push_back(std::move(*draft));
  }
  auto reason = OptionalString(request, "reason", 5000);
  if (!reason) return Invalid();
  req.reason = std::move(*reason);
  return AgentValue(session.Complete(ctx, req));
}

}  // namespace

ToolResult Handlers::AgentTool(const CallContext& ctx, const Server& s, std::string_view name,
                               const Object& request) {
  // Static, so the fallback clock outlives every session that is handed a pointer to it.
  static const platform::time::SystemClock system;
  const platform::time::Clock& clock = s.clock_ != nullptr ? *s.clock_ : system;
  const Scope& scope = s.scope();
  // The facade refuses an incomplete identity before any argument is looked at.
  auto made = agentsession::Session::New(&Service(ctx, s), scope.workspace, scope.actor,
                                         scope.session_id, &clock);
  if (!made) return Fault(made.error());
  // Refers into made, so the session lives only for this call and must not be kept beyond it.
  const agentsession::Session& session = *made;

  if (name == "vantorel_start_goal") {
    if (!Only(request, {"title", "description", "criteria", "constraints", "tags"})) {
      return Invalid();
    }
    auto title = RequiredText(request, "title", 1, 300);
    auto description = RequiredText(request, "description", 1, 10000);
    if (!title || !description) return Invalid();
    const Value* criteria = request.Find("criteria");
    if (criteria == nullptr || !criteria->IsArray() || criteria->AsArray().empty()) {
      return Invalid();
    }
    std::vector<std::string> texts;
    for (const Value& c : criteria->AsArray()) {
      if (!c.IsString() || c.AsString().empty()) return Invalid();
      texts.emplace_back(c.AsString());
    }
    // Two layers: a failed result is a malformed list and is refused, while a success holding
    // nothing means no list was given and becomes an empty vector below.
    auto constraints = OptionalModels<domain::GoalConstraint>(request, "constraints", false,
                                                              &domain::DecodeGoalConstraint);
    if (!constraints) return Invalid();
    auto tags = OptionalModels<std::string>(request, "tags", false, &DecodeTag);
    if (!tags) return Invalid();
    return AgentValue(
        Summary(session.StartGoal(ctx, *title, *description, texts,
                                  constraints->value_or(std::vector<domain::GoalConstraint>{}),
                                  tags->value_or(std::vector<std::string>{}), "")));
  }
  if (name == "vantorel_continue") {
    auto goal_id = GoalID(request);
    if (!goal_id) return Invalid();
    return AgentValue(session.Continue(ctx, *goal_id, ""));
  }
  if (name == "vantorel_pause") {
    auto goal_id = GoalID(request);
    if (!goal_id) return Invalid();
    auto reason = OptionalString(request, "reason", 5000);
    if (!reason) return Invalid();
    return AgentValue(Summary(session.Pause(ctx, *goal_id, *reason)));
  }
  if (name == "vantorel_finish") {
    auto goal_id = GoalID(request);
    if (!goal_id) return Invalid();
    // The facade always refuses: a durable completion goes through vantorel_complete.
    auto st = session.Finish(ctx, *goal_id);
    if (!st) return Fault(st.error());
    // Reached only if Finish reports success. The agent then gets an internal error, so this tool
    // never claims that a goal was completed.
    return ToolError("internal_error", 500, kInternalDetail);
  }
  if (name == "vantorel_complete") return AgentComplete(ctx, session, request);
  if (name == "vantorel_remember") {
    if (!Only(request, {"goal_id", "text", "visibility", "kind"})) return Invalid();
    auto goal_id = GoalID(request);
    if (!goal_id) return Invalid();
    auto text = RequiredText(request, "text", 1, 5000);
    if (!text) return Invalid();
    auto visibility = ShortChoice(request, "visibility");
    // "" means the agent made no choice and is passed on as it is; a value such as "public" is
    // refused.
    if (!visibility ||
        (!visibility->empty() && *visibility != "shared" && *visibility != "agent_private")) {
      return Invalid();
    }
    auto kind = ShortChoice(request, "kind");
    if (!kind || (!kind->empty() && !domain::ValidateEnumMember("MemoryKind", *kind))) {
      return Invalid();
    }
    // Kind goes before visibility, the reverse of the order they are read in. Both are strings, so
    // swapping them would still compile.
    return AgentValue(session.Remember(ctx, *goal_id, *text, *kind, *visibility));
  }
  if (name == "vantorel_am_i_on_track") {
    auto goal_id = GoalID(request);
    if (!goal_id) return Invalid();
    // Unknown members are refused inside TrackAction, which is why this branch has no Only check
    // of its own.
    auto intent = TrackAction(request, scope, clock);
    if (!intent) return Invalid();
    return AgentValue(session.AmIOnTrack(ctx, *goal_id, *intent));
  }
  // Each branch above returns, so only a name that matched none of them gets here.
  return ToolError("not_found", 404, "Unknown or unavailable Vantorel tool.");
}

// This and the handlers below only bind a fixed name to AgentTool. The name must match a branch
// there exactly, or the tool answers 404.
ToolResult Handlers::StartGoal(const CallContext& ctx, const Server& s, const Object& request) {
  return AgentTool(ctx, s, "vantorel_start_goal", request);
}
ToolResult Handlers::Continue(const CallContext& ctx, const Server& s, const Object& request) {
  return AgentTool(ctx, s, "vantorel_continue", request);
}
ToolResult Handlers::Pause(const CallContext& ctx, const Server& s, const Object& request) {
  return AgentTool(ctx, s, "vantorel_pause", request);
}
ToolResult Handlers::Finish(const CallContext& ctx, const Server& s, const Object& request) {
  return AgentTool(ctx, s, "vantorel_finish", request);
}
ToolResult Handlers::Complete(const CallContext& ctx, const Server& s, const Object& request) {
  return AgentTool(ctx, s, "vantorel_complete", request);
}
ToolResult Handlers::Remember(const CallContext& ctx, const Server& s, const Object& request) {
  return AgentTool(ctx, s, "vantorel_remember", request);
}
ToolResult Handlers::AmIOnTrack(const CallContext& ctx, const Server& s, const Object& request) {
  return AgentTool(ctx, s, "vantorel_am_i_on_track", request);
}

}  // namespace darovidiz::mcpserver
