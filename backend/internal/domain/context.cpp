/*
 * Decodes JSON values into actor, workspace, session and execution records. Each Table() ties a
 * record's members to their JSON keys and limits, and is built once, on first use. The Decode
 * functions pass the value to the shared Decode template, and Model fields bring in the inner
 * record's table, so an execution context is read right down to its actor. The Check functions add
 * the rules that span two fields and report through the same Reader.
 */
#include "internal/domain/context.h"

namespace darovidiz::domain {

namespace {

// Absent reads as "UTC"; null is refused; any other text is kept as read (no bound).
void ReadTimezone(Reader& r, std::string_view key, std::string& timezone) {
  timezone = "UTC";
  const canonical::Value* v = r.Take(key);
  if (v == nullptr) return;
  if (v->IsNull()) {
    r.Fail(key, "field must not be null");
    return;
  }
  // Zero limits mean no bound, so blank text is accepted and gives an empty timezone, not "UTC".
  timezone = r.TextValue(key, *v, 0, 0);
}

}  // namespace

const Fields<ActorContext>& ActorContext::Table() {
  static const Fields<ActorContext> table{
      Text<&ActorContext::actor_id>("actor_id", 1, 160),
      Enum<&ActorContext::kind>("kind", "ActorKind"),
      OptionalText<&ActorContext::display_name>("display_name"),
      OptionalText<&ActorContext::agent_id>("agent_id", 1, 160),
      StringList<&ActorContext::roles>("roles"),
  };
  return table;
}

void ActorContext::Check(Reader& r, const ActorContext& a) {
  // A null agent_id counts as none: {"kind":"agent","agent_id":null} fails just as a missing key
  // does.
  if (a.kind == "agent" && !a.agent_id) r.Fail("agent_id", "agent actors require agent_id");
}

const Fields<WorkspaceContext>& WorkspaceContext::Table() {
  static const Fields<WorkspaceContext> table{
      Text<&WorkspaceContext::workspace_id>("workspace_id", 1, 160),
      OptionalText<&WorkspaceContext::name>("name"),
      Custom<&WorkspaceContext::timezone>("timezone", &ReadTimezone),
      OptionalText<&WorkspaceContext::policy_version>("policy_version"),
  };
  return table;
}

const Fields<SessionContext>& SessionContext::Table() {
  static const Fields<SessionContext> table{
      Text<&SessionContext::session_id>("session_id", 1, 160),
      Text<&SessionContext::workspace_id>("workspace_id", 1, 160),
      Model<&SessionContext::actor>("actor"),
      Timestamp<&SessionContext::started_at>("started_at"),
      OptionalText<&SessionContext::correlation_id>("correlation_id", 1, 160),
      OptionalText<&SessionContext::parent_session_id>("parent_session_id", 1, 160),
  };
  return table;
}

void SessionContext::Check(Reader& r, const SessionContext& s) {
  // Both ids are already trimmed here, so "  s1 " equals "s1".
  if (s.parent_session_id && *s.parent_session_id == s.session_id) {
    r.Fail("parent_session_id", "session parent_session_id cannot equal session_id");
  }
}

const Fields<ExecutionContext>& ExecutionContext::Table() {
  static const Fields<ExecutionContext> table{
      Model<&ExecutionContext::workspace>("workspace"),
      Model<&ExecutionContext::session>("session"),
  };
  return table;
}

void ExecutionContext::Check(Reader& r, const ExecutionContext& e) {
  // This also runs after a nested record has failed, and such a record holds an empty
  // workspace_id. A workspace "w1" beside a failed session compares "w1" with "" and adds a second
  // error.
  if (e.workspace.workspace_id != e.session.workspace_id) {
    r.Fail("session", "workspace and session workspace_id values must match");
  }
}

Result<ActorContext> DecodeActorContext(std::string_view path, const canonical::Value& v) {
  return Decode<ActorContext>(path, v);
}

Result<WorkspaceContext> DecodeWorkspaceContext(std::string_view path, const canonical::Value& v) {
  return Decode<WorkspaceContext>(path, v);
}

Result<SessionContext> DecodeSessionContext(std::string_view path, const canonical::Value& v) {
  return Decode<SessionContext>(path, v);
}

Result<ExecutionContext> DecodeExecutionContext(std::string_view path, const canonical::Value& v) {
  return Decode<ExecutionContext>(path, v);
}

}  // namespace darovidiz::domain
