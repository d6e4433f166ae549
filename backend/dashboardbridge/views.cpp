// The JSON views of Core records that the bridge's answers are made of.
#include "dashboardbridge/internal.h"
#include "sessionhost/public_receipt.h"

namespace darovidiz::dashboardbridge {

namespace {

// Turns Core records into JSON values for the route handlers, copying fields one by one so that a
// field added to a record stays out of the answers until it is named here. The small helpers
// settle how times, optional texts and lists look, and the larger views nest the smaller ones: a
// binding holds a session context, an actor and a full goal. The functions keep no state and
// change no argument. SessionView is the one that can return an error, so its callers must test
// the result before they answer.
Value Int(int64_t v) { return Value(canonical::Int::NewInt(v)); }

}  // namespace

Value Time(Instant t) { return Value(platform::time::FormatRFC3339Nano(t)); }

// Absent and empty stay apart: no text gives null, an empty text gives "".
Value TextOrNull(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value(canonical::Null{});
}

// An empty list gives an empty array, never null; a view that wants null has to test for it first,
// as ActorView does.
Value Texts(const std::vector<std::string>& items) {
  canonical::Array out;
  for (const std::string& s : items) out.emplace_back(s);
  return Value(std::move(out));
}

// The short form used in goal lists. Criteria carry no evidence, constraints only their identifier
// and description, and subgoals only identifier and status; GoalFull gives the rest.
Value GoalView(const domain::Goal& g) {
  canonical::Array criteria, constraints, subgoals;
  for (const auto& c : g.criteria) {
    criteria.emplace_back(canonical::Object{{"criterion_id", Value(c.criterion_id)},
                                            {"description", Value(c.description)},
                                            {"status", Value(c.status)}});
  }
  for (const auto& c : g.constraints) {
    constraints.emplace_back(canonical::Object{{"constraint_id", Value(c.constraint_id)},
                                               {"description", Value(c.description)}});
  }
  for (const auto& l : g.subgoals) {
    subgoals.emplace_back(
        canonical::Object{{"goal_id", Value(l.goal_id)}, {"status", Value(l.status)}});
  }
  // The arrays are moved into the object, so they are spent after this statement and must be
  // filled before it.
  return Value(canonical::Object{
      {"goal_id", Value(g.goal_id)},
      {"parent_goal_id", TextOrNull(g.parent_goal_id)},
      {"origin_session_id", TextOrNull(g.origin_session_id)},
      {"title", Value(g.title)},
      {"description", Value(g.description)},
      {"status", Value(g.status)},
      {"goal_version", Int(g.goal_version)},
      {"stream_version", Int(g.stream_version)},
      {"criteria", Value(std::move(criteria))},
      {"constraints", Value(std::move(constraints))},
      {"tags", Texts(g.tags)},
      {"subgoals", Value(std::move(subgoals))},
  });
}

// The long form, used for the root goal of a binding. It adds owner, workspace, times, the rule
// parts of constraints, and the evidence of each criterion. A member that both forms should show
// has to be added in both functions.
Value GoalFull(const domain::Goal& g) {
  canonical::Array constraints, criteria, subgoals;
  // A constraint without a value is written with "value" null, because an absent value is not a
  // JSON value; the member is therefore present in each constraint.
  for (const auto& c : g.constraints) {
    constraints.emplace_back(canonical::Object{
        {"constraint_id", Value(c.constraint_id)},
        {"description", Value(c.description)},
        {"kind", Value(c.kind)},
        {"field", Value(c.field)},
        {"operator", Value(c.operator_)},
        {"value", c.value.IsAbsent() ? Value(canonical::Null{}) : c.value},
        {"enabled", Value(c.enabled)},
    });
  }
  for (const auto& c : g.criteria) {
    // Declared inside the loop so that each criterion starts with an empty list; it is moved into
    // its criterion below.
    canonical::Array evidence;
    for (const auto& e : c.evidence) {
      evidence.emplace_back(canonical::Object{
          {"evidence_id", Value(e.evidence_id)},
          {"kind", Value(e.kind)},
          {"summary", Value(e.summary)},
          {"captured_at", Time(e.captured_at)},
          {"source_uri", TextOrNull(e.source_uri)},
          {"source_id", TextOrNull(e.source_id)},
          {"content_hash", TextOrNull(e.content_hash)},
          {"data", Value(e.data)},
      });
    }
    criteria.emplace_back(canonical::Object{
        {"criterion_id", Value(c.criterion_id)},
        {"description", Value(c.description)},
        {"required", Value(c.required)},
        {"evidence_required", Value(c.evidence_required)},
        {"status", Value(c.status)},
        {"evidence", Value(std::move(evidence))},
        {"updated_at", Time(c.updated_at)},
    });
  }
  // Unlike the short form, each link also carries the required flag and both versions of the
  // subgoal.
  for (const auto& l : g.subgoals) {
    subgoals.emplace_back(canonical::Object{
        {"goal_id", Value(l.goal_id)},
        {"required", Value(l.required)},
        {"status", Value(l.status)},
        {"goal_version", Int(l.goal_version)},
        {"stream_version", Int(l.stream_version)},
    });
  }
  return Value(canonical::Object{
      {"goal_id", Value(g.goal_id)},
      {"workspace_id", Value(g.workspace_id)},
      {"parent_goal_id", TextOrNull(g.parent_goal_id)},
      {"owner_agent_id", Value(g.owner_agent_id)},
      {"origin_session_id", TextOrNull(g.origin_session_id)},
      {"required_for_parent", Value(g.required_for_parent)},
      {"title", Value(g.title)},
      {"description", Value(g.description)},
      {"status", Value(g.status)},
      {"constraints", Value(std::move(constraints))},
      {"criteria", Value(std::move(criteria))},
      {"subgoals", Value(std::move(subgoals))},
      {"goal_version", Int(g.goal_version)},
      {"stream_version", Int(g.stream_version)},
      {"created_at", Time(g.created_at)},
      {"updated_at", Time(g.updated_at)},
      {"tags", Texts(g.tags)},
  });
}

// Empty roles are written as null, not as an empty array, so a reader of this view must accept
// null there.
Value ActorView(const domain::ActorContext& a) {
  return Value(canonical::Object{
      {"actor_id", Value(a.actor_id)},
      {"kind", Value(a.kind)},
      {"display_name", TextOrNull(a.display_name)},
      {"agent_id", TextOrNull(a.agent_id)},
      {"roles", a.roles.empty() ? Value(canonical::Null{}) : Texts(a.roles)},
  });
}

// The policy revision is a parameter because the session context is given without it: Children
// passes the one from the child's receipt, BindingView passes 0.
Value SessionContextView(const domain::SessionContext& c, int64_t policy_revision) {
  return Value(canonical::Object{
      {"session_id", Value(c.session_id)},
      {"workspace_id", Value(c.workspace_id)},
      {"actor", ActorView(c.actor)},
      {"started_at", Time(c.started_at)},
      {"correlation_id", TextOrNull(c.correlation_id)},
      {"parent_session_id", TextOrNull(c.parent_session_id)},
      {"rsi_policy_revision", Int(policy_revision)},
  });
}

// Here "rsi_policy_revision" inside "session" is always 0, so it tells nothing about the session's
// policy. The actor appears twice, once within the session and once beside it, each taken from its
// own field of the receipt.
Value BindingView(const core::SessionBindingReceipt& b) {
  return Value(canonical::Object{
      {"schema_version", Int(b.schema_version)},
      {"session", SessionContextView(b.session, 0)},
      {"workspace", Value(canonical::Object{
                        {"workspace_id", Value(b.workspace.workspace_id)},
                        {"name", TextOrNull(b.workspace.name)},
                        {"timezone", Value(b.workspace.timezone)},
                        {"policy_version", TextOrNull(b.workspace.policy_version)},
                    })},
      {"actor", ActorView(b.actor)},
      {"root", GoalFull(b.root)},
      {"started_at", Time(b.started_at)},
  });
}

// Leaves the form of the receipt to sessionhost, so changes to that form are made there.
// OneSession and CreateSession both answer with it and send its error to Fault.
errors::Result<Value> SessionView(const core::SessionReceipt& r) {
  return sessionhost::PublicSessionReceiptValue(r);
}

}  // namespace darovidiz::dashboardbridge
