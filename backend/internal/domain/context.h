// In whose name and where the Core acts: the acting party, its workspace, its session, and the
// two together.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"

namespace darovidiz::domain {

// The acting party (a human, an agent, a service or the system) with its roles. An agent actor
// names the agent it works for.
struct ActorContext {
  std::string actor_id;
  ActorKind kind;
  std::optional<std::string> display_name;
  std::optional<std::string> agent_id;
  std::vector<std::string> roles;

  static const Fields<ActorContext>& Table();
  static void Check(Reader& r, const ActorContext& a);
  friend bool operator==(const ActorContext&, const ActorContext&) = default;
};

// The workspace in which the actor works. Timezone and policy version are carried, never
// interpreted.
struct WorkspaceContext {
  std::string workspace_id;
  std::optional<std::string> name;
  std::string timezone = "UTC";
  std::optional<std::string> policy_version;

  static const Fields<WorkspaceContext>& Table();
  friend bool operator==(const WorkspaceContext&, const WorkspaceContext&) = default;
};

// The session in which the actor works; a side or child session names its parent, never itself.
struct SessionContext {
  std::string session_id;
  std::string workspace_id;
  ActorContext actor;
  Instant started_at;
  std::optional<std::string> correlation_id;
  std::optional<std::string> parent_session_id;

  static const Fields<SessionContext>& Table();
  static void Check(Reader& r, const SessionContext& s);
  friend bool operator==(const SessionContext&, const SessionContext&) = default;
};

// A workspace and a session of that workspace.
struct ExecutionContext {
  WorkspaceContext workspace;
  SessionContext session;

  static const Fields<ExecutionContext>& Table();
  static void Check(Reader& r, const ExecutionContext& e);
  friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
};

Result<ActorContext> DecodeActorContext(std::string_view path, const canonical::Value& v);
Result<WorkspaceContext> DecodeWorkspaceContext(std::string_view path, const canonical::Value& v);
Result<SessionContext> DecodeSessionContext(std::string_view path, const canonical::Value& v);
Result<ExecutionContext> DecodeExecutionContext(std::string_view path, const canonical::Value& v);

}  // namespace darovidiz::domain
