// Multi-agent mode of a host (records in multi_agent.h): whether a session's policy may be
// revised and its application, the proved models of a harness host, the five tools the private
// bridge calls, and the child interactions of a parent.
#pragma once

#include "sessionhost/host/host.h"
#include "sessionhost/host/multiagent/multi_agent.h"

namespace darovidiz::sessionhost::host {

class MultiAgentWork {
 public:
  explicit MultiAgentWork(Host& host) : host_(host) {}
  MultiAgentWork(const MultiAgentWork&) = delete;
  MultiAgentWork& operator=(const MultiAgentWork&) = delete;

  // Multi-agent mode (its records in multi_agent.h). Whether the session's policy may be revised
  // now: no pending work of the parent or of any of its at most 256 children, and none of them
  // running multi-agent work. Errors come with a negative answer.
  Result<bool> MultiAgentCanRevise(const sync::Context& ctx, std::string_view parent_session_id);
  // Applies a stored revision: the session continues on a fresh native conversation under the
  // revision's operation id (a recorded operation is finished, a completed one left alone); a
  // session without a runtime needs nothing, one without a segment is a conflict.
  Status ApplyMultiAgentPolicy(const sync::Context& ctx, std::string_view session_id,
                               std::string_view idempotency_key);
  // The proved models of a connected harness host, freshly asked of the provider under the
  // host's lifecycle slot and recorded as its capability.
  Result<std::vector<ModelCapability>> MultiAgentModels(const sync::Context& ctx,
                                                        std::string_view host_id);
  // The multi-agent tools: the scope the host's identity, multi-agent mode in force for the
  // policy session (the parent of a child), the arguments decoded strictly, the service's answer.
  Result<canonical::Value> MultiAgentDelegate(const sync::Context& ctx,
                                              const mcpserver::Scope& scope,
                                              const canonical::Object& arguments);
  Result<canonical::Value> MultiAgentFindModels(const sync::Context& ctx,
                                                const mcpserver::Scope& scope,
                                                const canonical::Object& arguments);
  Result<canonical::Value> MultiAgentList(const sync::Context& ctx, const mcpserver::Scope& scope,
                                          const canonical::Object& arguments);
  Result<canonical::Value> MultiAgentMessage(const sync::Context& ctx,
                                             const mcpserver::Scope& scope,
                                             const canonical::Object& arguments);
  Result<canonical::Value> MultiAgentStop(const sync::Context& ctx, const mcpserver::Scope& scope,
                                          const canonical::Object& arguments);
  // The parent's child sessions as the Core lists them (at most 257).
  Result<std::vector<core::SessionChildRelationReceipt>> ChildSessionsOf(
      const sync::Context& ctx, std::string_view parent_session_id);
  // The child interactions of a parent (records in multi_agent.h). The session's open turn on
  // its current segment on host_id with pending interactions (none without), under task_id;
  // kErrConflict for two open turns or more than 8 interactions.
  Result<std::optional<ChildInteractionScope>> CurrentInteractionScope(const sync::Context& ctx,
                                                                       std::string_view session_id,
                                                                       std::string_view host_id,
                                                                       std::string_view task_id);
  // The scopes of the parent's direct children on host_id, in the Core's order, each under its
  // child interaction task id; kErrInvalidRequest beyond 256 children, kErrConflict for a
  // relation of another parent or a ninth scope.
  Result<std::vector<ChildInteractionScope>> DirectChildInteractionScopes(
      const sync::Context& ctx, std::string_view parent_session_id, std::string_view host_id);
  // What a parent's interaction routes serve: the session's own scope first (when it has one),
  // then its direct children's; kErrConflict when the total passes 8.
  Result<std::vector<ChildInteractionScope>> InteractionScopesOf(const sync::Context& ctx,
                                                                 std::string_view session_id,
                                                                 std::string_view host_id);
  // The step of an attach, run while the provider holds the scope's turn pending: the parent's
  // lease still the retained one of parent_host_id and unexpired, the child's host authenticated
  // with a runtime operation and the scope's exact live turn carrying its private MCP server;
  // then the child host's lease renewed one TTL from now. kErrConflict otherwise.
  Result<Lease> AttachChildInteraction(const Lease& parent_lease, std::string_view parent_host_id,
                                       const ChildInteractionScope& scope);

 private:
  // Whether multi-agent work of the session is running: a child task not ended, a live turn on
  // any of its segments, or a runtime operation on the host of its active or pending segment.
  bool MultiAgentBusy(const sync::Context& ctx, std::string_view session_id);
  // The admission of a multi-agent tool call.
  Status MultiAgentScope(const sync::Context& ctx, const mcpserver::Scope& scope);

  Host& host_;
};

}  // namespace darovidiz::sessionhost::host
